// Continuous inventory: how fast a UHFGetReceived loop collects tag
// reports, with the CPU time each costs, from the simulator sending as fast
// as it can and from a writer of the benchmark's own that is faster than the
// simulator; and, on a line paced at 115200 baud, how much of the line's
// capacity for those report frames the collected reports fill.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// The PC+EPC blocks of the benchmark's writer, in the order it sends them.
const std::vector<Bytes>& StreamTags() {
    static const std::vector<Bytes> tags = ReportBlocks(kTags);
    return tags;
}

// The stream of the benchmark's writer: one report frame for each of kTags tags.
Bytes ReportStream() {
    Bytes block;
    for (const Bytes& pcEpc : StreamTags()) {
        const Bytes frame = WireFrame(kInventory, 0x00, pcEpc);
        block.insert(block.end(), frame.begin(), frame.end());
    }
    return block;
}

// Checks collected reports against the writer's stream, which repeats
// `tags` from the first: a report lost, cut or altered on the way makes the
// collected report differ from the one expected next. Without `tags`
// nothing is checked (the simulator's reports are checked against its own
// record of what it sent).
class Expected {
  public:
    explicit Expected(const std::vector<Bytes>* tags) : tags_(tags) {}
    void Check(const std::uint8_t* pcEpc, std::int32_t length) {
        if (!tags_) return;
        const Bytes& want = (*tags_)[next_];
        next_ = next_ + 1 == tags_->size() ? 0 : next_ + 1;
        if (static_cast<std::size_t>(length) != want.size() ||
            !std::equal(want.begin(), want.end(), pcEpc))
            ++wrong_;
    }
    std::uint64_t wrong() const { return wrong_; }

  private:
    const std::vector<Bytes>* tags_;
    std::size_t next_ = 0;
    std::uint64_t wrong_ = 0;
};

// Collects one report per iteration; counts failed collections, wrong
// reports and the system calls made. The rate and the CPU time per report
// count the collected reports only.
void Collect(benchmark::State& state, const std::vector<Bytes>* tags) {
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    std::uint64_t failed = 0;
    Expected expected(tags);
    StartCounting();
    for (auto _ : state) {
        if (UHFGetReceived(&length, pcEpc) != 1) {
            ++failed;
            continue;
        }
        expected.Check(pcEpc, length);
    }
    const CallCounts calls = StopCounting();
    const double reports = static_cast<double>(state.iterations() - failed);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["wrong"] = static_cast<double>(expected.wrong());
    state.counters["calls"] = reports > 0 ? static_cast<double>(calls.Total()) / reports : 0;
    state.counters["reports"] = reports;
    state.counters["reports_per_s"] = benchmark::Counter(reports, benchmark::Counter::kIsRate);
}

// What a paced collection saw: the wire bytes of every report collected and
// of those after the first.
struct PacedBytes {
    std::uint64_t all = 0;
    std::uint64_t afterFirst = 0;
};

// Collects one report per iteration and sets the fraction of the line's
// capacity that the reports after the first filled, from the first to the
// last report's arrival: their wire bytes against baud / 10 bytes a second
// over that time. Each report's wire bytes are those of the plain-form
// report frame that carried it, escapes included.
PacedBytes CollectPaced(benchmark::State& state, unsigned baud, const std::vector<Bytes>* tags) {
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    std::uint64_t failed = 0;
    PacedBytes bytes;
    Expected expected(tags);
    bool first = true;
    Clock::time_point start{}, last{};
    for (auto _ : state) {
        if (UHFGetReceived(&length, pcEpc) != 1) {
            ++failed;
            continue;
        }
        last = Clock::now();
        expected.Check(pcEpc, length);
        const std::size_t size = ReportWireSize(pcEpc, length);
        bytes.all += size;
        if (first) {
            start = last;
            first = false;
        } else {
            bytes.afterFirst += size;
        }
    }
    const double seconds = std::chrono::duration<double>(last - start).count();
    const double capacity = static_cast<double>(baud) / kBitsPerByte * seconds;
    const double reports = static_cast<double>(state.iterations() - failed);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["wrong"] = static_cast<double>(expected.wrong());
    state.counters["line_fraction"] =
        seconds > 0 ? static_cast<double>(bytes.afterFirst) / capacity : 0;
    state.counters["reports_per_s"] = seconds > 0 ? (reports - 1) / seconds : 0;
    return bytes;
}

// The wire bytes of the continuous reports that the simulator sent: frames
// of the inventory's code with status 0x00 and data.
std::uint64_t SimulatorReportBytes(SimSession& session) {
    std::uint64_t bytes = 0;
    for (const uhfsim::SentFrame& f : session.sim().sent()) {
        if (f.intended.plainCode() == kInventory && f.intended.payload.size() > 1 &&
            f.intended.payload[0] == 0x00 && f.complete)
            bytes += f.wire.size();
    }
    return bytes;
}

void BM_InventorySimulator(benchmark::State& state) {
    SimSession session(FastSimOptions(kSimulatorReports, 0));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    if (!StartSimInventory()) return state.SkipWithError("UHFInventory failed");
    Collect(state, nullptr);
    StopSimInventory(session);
}

void BM_InventoryWriter(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    session.peer().Stream(ReportStream(), 0);
    Collect(state, &StreamTags());
    session.peer().StopStream();
}

void BM_LineRateSimulator(benchmark::State& state) {
    SimSession session(FastSimOptions(kLineReports, kLineBaud));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    if (!StartSimInventory()) return state.SkipWithError("UHFInventory failed");
    const PacedBytes bytes = CollectPaced(state, kLineBaud, nullptr);
    StopSimInventory(session);
    // The reports collected are the simulator's: the same number of frames
    // with the same wire bytes, so the fraction counts what the line carried.
    if (bytes.all != SimulatorReportBytes(session))
        state.SkipWithError("the collected reports differ from the simulator's frames");
}

void BM_LineRateWriter(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    session.peer().Stream(ReportStream(), kLineBaud);
    CollectPaced(state, kLineBaud, &StreamTags());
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
