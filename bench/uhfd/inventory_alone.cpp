// The ideal client of uhfd's benchmark: the library's inventory on one
// reader handle and nothing else, counting the reports for a while, then
// its own CPU time. uhfd's CPU per report is measured against this one's in
// the same run (bench/uhfd/bench_uhfd.py).
//   uhfd-bench-alone DEVICE SECONDS   ->   "reports=N cpu_s=X"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "uhf.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: uhfd-bench-alone DEVICE SECONDS\n");
        return 2;
    }
    UHFReader* reader = nullptr;
    if (UHFReaderOpen(argv[1], UHF_BAUD_115200, 0, &reader, nullptr, nullptr) != UHF_OK) {
        std::fprintf(stderr, "uhfd-bench-alone: cannot open %s\n", argv[1]);
        return 1;
    }
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    unsigned long long reports = 0;
    // The same rounds as uhfd's reader thread: reports until the module
    // falls silent, then the next round.
    if (UHFReaderInventory(reader, 0, 0) != UHF_OK) return 1;
    while (std::chrono::steady_clock::now() < until) {
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX];
        const std::int32_t rc = UHFReaderGetReceived(reader, &length, block);
        if (rc == UHF_OK) {
            ++reports;
        } else if (rc == UHF_FAILURE_NO_ANSWER) {
            UHFReaderStopGet(reader);
            if (UHFReaderInventory(reader, 0, 0) != UHF_OK) return 1;
        } else if (rc == UHF_FAILURE_DEVICE) {
            return 1;
        }
    }
    for (int i = 0; i < 16 && UHFReaderStopGet(reader) == UHF_FAILURE_UNEXPECTED; ++i) {
    }
    UHFReaderClose(reader);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("reports=%llu cpu_s=%.6f\n", reports, cpu);
    return 0;
}
