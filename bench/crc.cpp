// FrameCrc16, the library's own CRC routine, compiled from its source with
// the library's flags; next to it, for reference, the simulator's
// table-driven CRC of the same polynomial.
#include <benchmark/benchmark.h>

#include <vector>

#include "link/frame.h"
#include "protocol.h"

namespace uhfbench {
namespace {

std::vector<std::uint8_t> Data(std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return d;
}

void BM_Crc16Library(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    std::uint8_t out[2];
    for (auto _ : state) {
        uhf::link::FrameCrc16(data.data(), static_cast<std::uint32_t>(data.size()), out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc16Table(benchmark::State& state) {
    const auto data = Data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint16_t crc = uhfsim::Crc16(data);
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 2,044 bytes: the CRC span of the longest frame the receive buffer holds.
BENCHMARK(BM_Crc16Library)->Name("crc16/library")->Arg(2044);
BENCHMARK(BM_Crc16Table)->Name("crc16/table")->Arg(2044);

}  // namespace uhfbench
