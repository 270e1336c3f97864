// The ideal client of uhfd's benchmark: the library's background inventory
// on one reader handle and nothing else, counting the reports for a while, then
// its own CPU time. uhfd's CPU per report is measured against this one's in
// the same run (bench/uhfd/bench_uhfd.py).
//   uhfd-bench-alone DEVICE SECONDS   ->   "reports=N cpu_s=X"
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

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
    // The library's background inventory, as uhfd's reader thread runs it:
    // a counter for each report, nothing else.
    std::atomic<unsigned long long> reports{0};
    const UHFInventoryCallbacks callbacks{
        .onTag =
            [](void* user, const std::uint8_t*, std::int32_t) {
                static_cast<std::atomic<unsigned long long>*>(user)->fetch_add(1);
            },
        .onRoundEnd = nullptr,
        .onEnd = nullptr,
        .user = &reports};
    if (UHFReaderStartInventory(reader, 0, 0, &callbacks) != UHF_OK) return 1;
    std::this_thread::sleep_until(until);
    UHFReaderStopInventory(reader);
    UHFReaderClose(reader);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("reports=%llu cpu_s=%.6f\n", reports.load(), cpu);
    return 0;
}
