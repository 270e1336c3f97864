// Continuous inventory: how fast a UHFGetReceived loop collects tag
// reports, with the CPU time each costs, from the simulator sending as fast
// as it can and from a writer of the benchmark's own that is faster than the
// simulator; the same flood of reports side by side with an ideal block
// receiver; and, on a line paced at 115200 baud, how much of the line's
// capacity for those report frames the collected reports fill.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>

#include "paired.h"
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
constexpr std::int64_t kWriterLineReports = 1500;  // some 2.5 s of the line
// The paired flood: blocks of this many reports, this many pairs of blocks.
constexpr int kFloodBlock = 20'000;
constexpr int kFloodPairs = 40;
constexpr unsigned kLineBaud = 115200;
constexpr unsigned kBitsPerByte = 10;  // start, eight data bits, stop
// How long the minimal reader waits for more bytes before it gives up.
constexpr int kIdealWaitMs = 2000;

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

// Checks collected reports against the reports sent, `tags` in order,
// repeated from the first: a report lost, cut or altered on the way makes
// the collected report differ from the one expected next. Without `tags`
// nothing is checked (the reports of the simulator's paced line are checked
// against its own record of the frames it sent).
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

// The arrivals of reports on a paced line: the wire bytes of every report
// and of those after the first, and the times of the first and the last.
class Arrivals {
  public:
    void Add(std::size_t wireBytes) {
        last_ = Clock::now();
        all_ += wireBytes;
        if (count_++ == 0) {
            first_ = last_;
        } else {
            afterFirst_ += wireBytes;
        }
    }
    std::uint64_t all() const { return all_; }

    // The fraction of the line's capacity that the reports after the first
    // filled, from the first to the last report's arrival: their wire bytes
    // against baud / 10 bytes a second over that time; and their rate.
    void SetCounters(benchmark::State& state, unsigned baud) const {
        const double seconds = std::chrono::duration<double>(last_ - first_).count();
        const double capacity = static_cast<double>(baud) / kBitsPerByte * seconds;
        state.counters["line_fraction"] =
            seconds > 0 ? static_cast<double>(afterFirst_) / capacity : 0;
        state.counters["reports_per_s"] =
            seconds > 0 ? static_cast<double>(count_ - 1) / seconds : 0;
    }

  private:
    std::uint64_t count_ = 0;
    std::uint64_t all_ = 0;
    std::uint64_t afterFirst_ = 0;
    Clock::time_point first_{}, last_{};
};

// Collects one report per iteration and sets the line's counters. Each
// report's wire bytes are those of the plain-form report frame that carried
// it, escapes included. Returns the wire bytes of all reports collected.
std::uint64_t CollectPaced(benchmark::State& state, unsigned baud, const std::vector<Bytes>* tags) {
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    std::uint64_t failed = 0;
    Arrivals arrivals;
    Expected expected(tags);
    for (auto _ : state) {
        if (UHFGetReceived(&length, pcEpc) != 1) {
            ++failed;
            continue;
        }
        arrivals.Add(ReportWireSize(pcEpc, length));
        expected.Check(pcEpc, length);
    }
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["wrong"] = static_cast<double>(expected.wrong());
    arrivals.SetCounters(state, baud);
    return arrivals.all();
}

// True for a continuous report: a frame of the inventory's code with
// status 0x00 and data.
bool IsReport(const uhfsim::Frame& f) {
    return f.plainCode() == kInventory && f.payload.size() > 1 && f.payload[0] == 0x00;
}

// The wire bytes of the continuous reports that the simulator sent: frames
// of the inventory's code with status 0x00 and data.
std::uint64_t SimulatorReportBytes(SimSession& session) {
    std::uint64_t bytes = 0;
    for (const uhfsim::SentFrame& f : session.sim().sent())
        if (IsReport(f.intended) && f.complete) bytes += f.wire.size();
    return bytes;
}

// The PC+EPC blocks of the simulator's visible tags, in the order it
// reports them.
std::vector<Bytes> SimulatorTags(SimSession& session) {
    return session.sim().With([](uhfsim::Module& m) {
        std::vector<Bytes> tags;
        for (std::size_t i : m.state().VisibleTags()) tags.push_back(m.state().tags[i].PcEpc());
        return tags;
    });
}

// The ideal block receiver: what a client that knows nothing but the report
// frames needs to take them off a flood. It reads whole blocks of up to
// 4 KB, blocking until at least one byte is there, unstuffs each frame in
// place and checks its length value, code and status, and hands out the
// PC+EPC block where it lies. No deadline, no CRC, nothing else of the
// protocol.
class BlockReceiver {
  public:
    explicit BlockReceiver(int fd) : fd_(fd) {}

    // The next report's PC+EPC block; false when the line failed.
    bool Next(const std::uint8_t** pcEpc, std::int32_t* length) {
        for (;;) {
            while (at_ < end_) {
                const std::uint8_t b = block_[at_++];
                if (Push(b)) {
                    *pcEpc = frame_ + 4;
                    *length = static_cast<std::int32_t>(size_ - 4);
                    return true;
                }
            }
            const ssize_t n = read(fd_, block_, sizeof block_);
            if (n <= 0) return false;
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
    }

  private:
    // True when `b` completed a report frame; frame_ then holds it from the
    // start byte to the last byte before the end byte, and size_ its bytes.
    bool Push(std::uint8_t b) {
        if (hunting_) {
            if (b == 0xAA) {
                hunting_ = false;
                size_ = 1;
            }
            return false;
        }
        if (escaped_) {
            escaped_ = false;
        } else if (b == 0xFF) {
            escaped_ = true;
            return false;
        } else if (b == 0x55) {
            hunting_ = true;
            return size_ >= 6 && frame_[1] == size_ - 1 && frame_[2] == kInventory &&
                   frame_[3] == 0x00 && size_ - 4 == (std::size_t{frame_[4]} >> 3) * 2 + 2;
        } else if (b == 0xAA) {
            size_ = 1;  // a fresh start
            return false;
        }
        if (size_ == sizeof frame_) {
            hunting_ = true;
            return false;
        }
        frame_[size_++] = b;
        return false;
    }

    int fd_;
    std::uint8_t block_[4096];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::uint8_t frame_[80] = {0xAA};
    std::size_t size_ = 0;
    bool hunting_ = true;
    bool escaped_ = false;
};

// The library and the ideal block receiver, each taking reports off a
// writer of its own that streams the same report frames as fast as the
// pseudo-terminal takes them, in alternating blocks of kFloodBlock reports.
// Both check every report against the one sent.
void BM_FloodPaired(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    std::string error;
    const auto idealPeer = PtyPeer::Launch(EchoAnswerer({}), &error);
    if (!idealPeer) return state.SkipWithError(error.c_str());
    const int fd = OpenRawClient(idealPeer->path());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    session.peer().Stream(ReportStream(), 0);
    idealPeer->Stream(ReportStream(), 0);

    Expected libraryExpected(&StreamTags());
    Expected idealExpected(&StreamTags());
    BlockReceiver receiver(fd);
    auto libraryBlock = [&] {
        std::int32_t length = 0;
        std::uint8_t pcEpc[UHF_PC_EPC_MAX];
        for (int i = 0; i < kFloodBlock; ++i) {
            if (UHFGetReceived(&length, pcEpc) != 1) return false;
            libraryExpected.Check(pcEpc, length);
        }
        return true;
    };
    auto idealBlock = [&] {
        const std::uint8_t* pcEpc = nullptr;
        std::int32_t length = 0;
        for (int i = 0; i < kFloodBlock; ++i) {
            if (!receiver.Next(&pcEpc, &length)) return false;
            idealExpected.Check(pcEpc, length);
        }
        return true;
    };
    Paired paired;
    const bool ok = paired.Run(state, libraryBlock, idealBlock);
    session.peer().StopStream();
    idealPeer->StopStream();
    close(fd);
    if (!ok) return;
    paired.SetCounters(state, kFloodBlock);
    state.counters["wrong"] = static_cast<double>(libraryExpected.wrong() + idealExpected.wrong());
}

void BM_InventorySimulator(benchmark::State& state) {
    SimSession session(FastSimOptions(kSimulatorReports, 0));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    const std::vector<Bytes> tags = SimulatorTags(session);
    if (!StartSimInventory()) return state.SkipWithError("UHFInventory failed");
    Collect(state, &tags);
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
    const std::uint64_t bytes = CollectPaced(state, kLineBaud, nullptr);
    StopSimInventory(session);
    // The reports collected are the simulator's: the same number of frames
    // with the same wire bytes, so the fraction counts what the line carried.
    if (bytes != SimulatorReportBytes(session))
        state.SkipWithError("the collected reports differ from the simulator's frames");
}

// A minimal client on a paced line instead of the library: it reads the
// pseudo-terminal `fd` in whole blocks and takes one report frame per
// iteration, and sets the same counters as CollectPaced.
void IdealCollect(benchmark::State& state, int fd, unsigned baud) {
    uhfsim::Decoder decoder;
    std::deque<std::size_t> pending;  // wire sizes of reports read, not yet taken
    std::uint64_t failed = 0;
    Arrivals arrivals;
    for (auto _ : state) {
        while (pending.empty()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kIdealWaitMs) <= 0) break;
            std::uint8_t buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                const auto result = decoder.Push(buffer[i]);
                if (result && result->frame && IsReport(*result->frame))
                    pending.push_back(result->wire.size());
            }
        }
        if (pending.empty()) {
            ++failed;
            continue;
        }
        arrivals.Add(pending.front());
        pending.pop_front();
    }
    state.counters["failed"] = static_cast<double>(failed);
    arrivals.SetCounters(state, baud);
}

// The simulator's paced line read by the minimal client, which starts the
// inventory with the request bytes UHFInventory sends: what the simulated
// line delivers by itself.
void BM_LineRateSimulatorIdeal(benchmark::State& state) {
    SimSession session(FastSimOptions(kLineReports, kLineBaud));
    if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
    const int fd = OpenRawClient(session.sim().devicePath());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    uhfsim::Frame start;
    start.code = kInventory;
    const Bytes request = uhfsim::Wire(start);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return state.SkipWithError("cannot write the inventory request");
    }
    IdealCollect(state, fd, kLineBaud);
    close(fd);
    StopSimInventory(session);
}

// The exactly paced line read by the minimal client: the CPU time a report
// costs at line rate when nothing but the reading is done.
void BM_LineRateWriterIdeal(benchmark::State& state) {
    PeerSession session(EchoAnswerer({}));
    if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
    const int fd = OpenRawClient(session.peer().path());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    session.peer().Stream(ReportStream(), kLineBaud);
    IdealCollect(state, fd, kLineBaud);
    session.peer().StopStream();
    close(fd);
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
BENCHMARK(BM_FloodPaired)
    ->Name("flood/paired")
    ->Iterations(kFloodPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// About 19 wire bytes a report: some 600 reports a second fill the line.
BENCHMARK(BM_LineRateSimulator)
    ->Name("line/simulator")
    ->Iterations(kLineReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRateSimulatorIdeal)
    ->Name("line/simulator/ideal")
    ->Iterations(kLineReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRateWriter)
    ->Name("line/writer")
    ->Iterations(kWriterLineReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineRateWriterIdeal)
    ->Name("line/writer/ideal")
    ->Iterations(kWriterLineReports)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace uhfbench
