// The background inventory: the CPU time each report costs on the library's
// own thread, side by side with a foreground UHFReaderGetReceived loop on
// the same reader and the same unpaced flood (the benchmark's writer,
// streaming report frames as fast as the pseudo-terminal takes them); and
// four readers flooding at once side by side with one, each module a
// simulator reporting one long round as fast as its pseudo-terminal takes
// it. Every block is a fresh start, `kBlockReports` reports measured, and a
// stop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "paired.h"
#include "pty_peer.h"
#include "server.h"
#include "sessions.h"
#include "uhf.h"

namespace uhfbench {
namespace {

// One round outlasts a block; the rest of it is what a stop reads through.
constexpr std::size_t kRoundTags = 12'000;
constexpr int kBlockReports = 10'000;
constexpr int kForegroundPairs = 20;
constexpr int kReadersPairs = 40;
constexpr int kReaders = 4;
constexpr auto kBlockLimit = std::chrono::seconds(30);

constexpr std::uint8_t kInventory = 0x10;
constexpr std::uint8_t kStopGet = 0x12;

// A reader handle on a flooding module: a simulator, or the benchmark's
// writer.
struct Station {
    std::unique_ptr<uhfsim::Server> sim;
    std::unique_ptr<PtyPeer> writer;
    UHFReader* reader = nullptr;

    ~Station() {
        UHFReaderClose(reader);
        if (sim) sim->Stop();
    }
    bool OpenSimulator(std::string* error) {
        uhfsim::ServerOptions options;
        options.module.tagCount = kRoundTags;
        options.module.reportPace = std::chrono::milliseconds(0);
        sim = uhfsim::Server::Launch(std::move(options), error);
        return sim && Open(sim->devicePath(), error);
    }
    // The writer acknowledges a start as a module does (status 0x01) and
    // answers everything else with status 0; it streams only when told.
    bool OpenWriter(std::string* error) {
        writer = PtyPeer::Launch(
            [](const uhfsim::Frame& request) {
                return WireFrame(request.code, request.plainCode() == kInventory ? 0x01 : 0x00,
                                 request.plainCode() == kStopGet ? Bytes{0, 0} : Bytes{});
            },
            error);
        return writer && Open(writer->path(), error);
    }

  private:
    bool Open(const std::string& path, std::string* error) {
        std::uint8_t status = 0;
        const std::int32_t r =
            UHFReaderOpen(path.c_str(), UHF_BAUD_115200, 0, &reader, &status, nullptr);
        if (r != UHF_OK) *error = std::string("UHFReaderOpen: ") + UHFFailureText(r);
        return r == UHF_OK;
    }
};

// The writer's flood: report frames of 256 tags, over and over.
Bytes Flood() {
    Bytes stream;
    for (const Bytes& pcEpc : ReportBlocks(256)) {
        const Bytes frame = WireFrame(kInventory, 0x00, pcEpc);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    return stream;
}

// Bytes a writer still had under way when its stream stopped may come ahead
// of the next answer: a start is sent again while what comes first is not
// its acknowledgement.
template <class Start>
std::int32_t Started(Start start) {
    std::int32_t r = UHF_FAILURE_UNEXPECTED;
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = start();
        if (r != UHF_FAILURE_UNEXPECTED && r != UHF_FAILURE_BAD_FRAME) break;
    }
    return r;
}

// One background inventory's reports, counted on the library's thread: the
// thread's CPU time from the first report to the one after the last counted.
class Counted {
  public:
    UHFInventoryCallbacks Callbacks() {
        return {.onTag = &Counted::Tag, .onRoundEnd = nullptr, .onEnd = nullptr, .user = this};
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, kBlockLimit, [&] { return finished_; });
    }
    double cpu() const { return cpuEnd_ - cpuStart_; }

  private:
    static void Tag(void* user, const std::uint8_t*, std::int32_t) {
        auto* c = static_cast<Counted*>(user);
        const int n = ++c->reports_;
        if (n == 1) c->cpuStart_ = ThreadCpuSeconds();
        if (n != kBlockReports + 1) return;
        c->cpuEnd_ = ThreadCpuSeconds();
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->finished_ = true;
        }
        c->done_.notify_all();
    }

    int reports_ = 0;
    double cpuStart_ = 0, cpuEnd_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
};

// Background inventories on the first `count` stations at once (a writer
// streams once its start is acknowledged, and stops before the stop): the
// CPU seconds of their threads per report; 0 when a block failed.
double BackgroundBlock(std::vector<std::unique_ptr<Station>>& stations, int count) {
    std::vector<Counted> counted(static_cast<std::size_t>(count));
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const UHFInventoryCallbacks callbacks = counted[i].Callbacks();
        UHFReader* r = stations[i]->reader;
        ok = Started([&] { return UHFReaderStartInventory(r, 0, 0, &callbacks); }) == UHF_OK && ok;
        if (stations[i]->writer) stations[i]->writer->Stream(Flood(), 0);
    }
    double cpu = 0;
    for (int i = 0; i < count; ++i) {
        ok = counted[i].Wait() && ok;
        cpu += counted[i].cpu();
    }
    for (int i = 0; i < count; ++i) {
        if (stations[i]->writer) stations[i]->writer->StopStream();
        ok = UHFReaderStopInventory(stations[i]->reader) == UHF_OK && ok;
    }
    return ok ? cpu / (static_cast<double>(count) * kBlockReports) : 0;
}

// A foreground loop on the same reader: the start, the reports collected
// with UHFReaderGetReceived (the calling thread's CPU per report, the first
// report left out as on the background side), and a stop.
double ForegroundBlock(Station& station) {
    UHFReader* r = station.reader;
    if (Started([&] { return UHFReaderInventory(r, 0, 0); }) != UHF_OK) return 0;
    station.writer->Stream(Flood(), 0);
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    // A frame cut where an earlier stream stopped is skipped, as the
    // background inventory skips it.
    const auto next = [&] {
        std::int32_t got = UHF_FAILURE_BAD_FRAME;
        while (got == UHF_FAILURE_BAD_FRAME || got == UHF_FAILURE_UNEXPECTED)
            got = UHFReaderGetReceived(r, &length, pcEpc);
        return got == UHF_OK;
    };
    bool ok = next();
    const double start = ThreadCpuSeconds();
    for (int i = 0; ok && i < kBlockReports; ++i) ok = next();
    const double cpu = ThreadCpuSeconds() - start;
    // The stream stops; the stop goes out until its answer comes ahead of
    // the reports still under way.
    station.writer->StopStream();
    bool stopped = false;
    for (int attempt = 0; !stopped && attempt < 1000; ++attempt)
        stopped = UHFReaderStopGet(r) == UHF_OK;
    return ok && stopped ? cpu / kBlockReports : 0;
}

// Median over the pairs of neighbouring blocks of a / b.
double PairRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    return Median(ratios);
}

bool OpenStations(benchmark::State& state, std::vector<std::unique_ptr<Station>>& stations,
                  int count, bool writers) {
    for (int i = 0; i < count; ++i) {
        std::string error;
        stations.push_back(std::make_unique<Station>());
        Station& s = *stations.back();
        if (!(writers ? s.OpenWriter(&error) : s.OpenSimulator(&error))) {
            state.SkipWithError(error.c_str());
            return false;
        }
    }
    return true;
}

// Alternating blocks of `first` and `second`, the first of a pair
// alternating; each gives CPU seconds per report (0: failed). Sets
// `<a>_cpu_us`, `<b>_cpu_us` and `ratio` (second / first).
template <class A, class B>
void RunPairs(benchmark::State& state, const char* a, A first, const char* b, B second) {
    std::vector<double> as, bs;
    bool firstFirst = true;
    for (auto _ : state) {
        double x = 0, y = 0;
        if (firstFirst) {
            x = first();
            y = second();
        } else {
            y = second();
            x = first();
        }
        if (x <= 0 || y <= 0) return state.SkipWithError("a block failed");
        as.push_back(x);
        bs.push_back(y);
        firstFirst = !firstFirst;
    }
    state.counters[std::string(a) + "_cpu_us"] = Median(as) * 1e6;
    state.counters[std::string(b) + "_cpu_us"] = Median(bs) * 1e6;
    state.counters["ratio"] = PairRatio(bs, as);
}

void BM_BackgroundPaired(benchmark::State& state) {
    std::vector<std::unique_ptr<Station>> stations;
    if (!OpenStations(state, stations, 1, true)) return;
    RunPairs(
        state, "foreground", [&] { return ForegroundBlock(*stations[0]); }, "background",
        [&] { return BackgroundBlock(stations, 1); });
}

void BM_ReadersPaired(benchmark::State& state) {
    std::vector<std::unique_ptr<Station>> stations;
    if (!OpenStations(state, stations, kReaders, false)) return;
    RunPairs(
        state, "one", [&] { return BackgroundBlock(stations, 1); }, "four",
        [&] { return BackgroundBlock(stations, kReaders); });
}

}  // namespace

BENCHMARK(BM_BackgroundPaired)
    ->Name("background/paired")
    ->Iterations(kForegroundPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersPaired)
    ->Name("background/readers")
    ->Iterations(kReadersPairs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace uhfbench
