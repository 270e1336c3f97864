// Continuous inventory: how fast a UHFGetReceived loop collects tag
// reports, with the CPU time each costs, from the simulator sending as fast
// as it can and from a writer of the benchmark's own that is faster than the
// simulator; and, on a line paced at 115200 baud, how much of the line's
// capacity for those report frames the collected reports fill.
#include <benchmark/benchmark.h>

#include <chrono>

#include "sessions.h"
#include "syscalls.h"
#include "uhf.h"

namespace uhfbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kInventory = 0x10;
constexpr std::size_t kTags = 256;  // in the benchmark's own stream
// The simulator reports every tag once per inventory; a repeating inventory
// is held to one report a millisecond. So its population is as large as the
// number of reports collected, and it reports them all at once.
constexpr std::int64_t kSimulatorReports = 100'000;
constexpr std::int64_t kLineReports = 200;
constexpr unsigned kLineBaud = 115200;
constexpr unsigned kBitsPerByte = 10;  // start, eight data bits, stop

// The wire size of the report frame that carried `pcEpc`.
std::size_t ReportWireSize(const std::uint8_t* pcEpc, std::int32_t length) {
    return WireFrame(kInventory, 0x00, Bytes(pcEpc, pcEpc + length)).size();
}

// Simulator with `tags` tags reported with no pause between them.
uhfsim::ServerOptions FastSimOptions(std::size_t tags, unsigned baud) {
    uhfsim::ServerOptions options;
    options.module.tagCount = tags;
    options.module.reportPace = std::chrono::milliseconds(0);
    options.lineBaud = baud;
    return options;
}

bool StartSimInventory() {
    return UHFInventory(0, 0) == 1;
}

void StopSimInventory(SimSession& session) {
    session.sim().With([](uhfsim::Module& m) { m.state().inventory.running = false; });
}

// The stream of the benchmark's writer: one report frame for each of kTags tags.
Bytes ReportStream() {
    Bytes block;
    for (const Bytes& pcEpc : ReportBlocks(kTags)) {
        const Bytes frame = WireFrame(kInventory, 0x00, pcEpc);
        block.insert(block.end(), frame.begin(), frame.end());
    }
    return block;
}

// Collects one report per iteration; counts failed collections and the
// system calls made.
void Collect(benchmark::State& state) {
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    std::uint64_t failed = 0;
    StartCounting();
    for (auto _ : state) {
        if (UHFGetReceived(&length, pcEpc) != 1) ++failed;
    }
    const CallCounts calls = StopCounting();
    const double n = static_cast<double>(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["calls"] = static_cast<double>(calls.Total()) / n;
    state.counters["reports_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() - failed), benchmark::Counter::kIsRate);
}

// Collects one report per iteration and sets the fraction of the line's
// capacity that the reports after the first filled, from the first to the
// last report's arrival.
void CollectPaced(benchmark::State& state, unsigned baud) {
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    std::uint64_t failed = 0;
    std::uint64_t bytes = 0;
    bool first = true;
    Clock::time_point start{}, last{};
    for (auto _ : state) {
        if (UHFGetReceived(&length, pcEpc) != 1) {
            ++failed;
            continue;
        }
        last = Clock::now();
        if (first) {
            start = last;
            first = false;
        } else {
            bytes += ReportWireSize(pcEpc, length);
        }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const double capacity = static_cast<double>(baud) / kBitsPerByte * seconds;
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["line_fraction"] = seconds > 0 ? static_cast<double>(bytes) / capacity : 0;
    state.counters["reports_per_s"] =
        seconds > 0 ? static_cast<double>(state.iterations() - 1 - failed) / seconds : 0;
}

void BM_InventorySimulator(benchmark::State& state) {
    SimSession session(FastSimOptions(kSimulatorReports, 0));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    if (!StartSimInventory()) return state.SkipWithError("UHFInventory failed");
    Collect(state);
    StopSimInventory(session);
}

void BM_InventoryWriter(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    session.peer().Stream(ReportStream(), 0);
    Collect(state);
    session.peer().StopStream();
}

void BM_LineRateSimulator(benchmark::State& state) {
    SimSession session(FastSimOptions(kLineReports, kLineBaud));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    if (!StartSimInventory()) return state.SkipWithError("UHFInventory failed");
    CollectPaced(state, kLineBaud);
    StopSimInventory(session);
}

void BM_LineRateWriter(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    session.peer().Stream(ReportStream(), kLineBaud);
    CollectPaced(state, kLineBaud);
    session.peer().StopStream();
}

}  // namespace

BENCHMARK(BM_InventorySimulator)
    ->Name("inventory/simulator")
    ->Iterations(kSimulatorReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InventoryWriter)
    ->Name("inventory/writer")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// About 19 wire bytes a report: some 600 reports a second fill the line.
BENCHMARK(BM_LineRateSimulator)
    ->Name("line/simulator")
    ->Iterations(kLineReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRateWriter)
    ->Name("line/writer")
    ->Iterations(1500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace uhfbench
