// uhf-llrpd: how fast tag reports reach an LLRP client, against how fast
// the library's background inventory hands them over on the same module,
// in one run. The simulator reports a large population in one round with
// no pause between reports; each measurement times the round from the
// start until its last report arrives: at the library's onTag, or at the
// client as the TagReportData of an ROSpec whose reports go out one tag at
// a time (N = 1), the daemon's most demanding report trigger.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "peers.h"
#include "sessions.h"
#include "uhf.h"

namespace uhfbench {
namespace {

using Clock = std::chrono::steady_clock;
namespace codec = llrpd::codec;
namespace M = codec::M;
namespace P = codec::P;
using codec::Node;

constexpr std::size_t kTags = 20'000;

uhfsim::ServerOptions FloodOptions() {
    uhfsim::ServerOptions options;
    options.module.tagCount = kTags;
    options.module.reportPace = std::chrono::milliseconds(0);
    return options;
}

// Seconds from the start of the background inventory to its kTags-th report.
double BackgroundRound(const std::string& device, std::string* error) {
    UHFReader* reader = nullptr;
    if (UHFReaderOpen(device.c_str(), UHF_BAUD_115200, 0, &reader, nullptr, nullptr) != UHF_OK) {
        *error = "the reader does not open";
        return 0;
    }
    struct Count {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t reports = 0;
        Clock::time_point last;
    } count;
    UHFInventoryCallbacks callbacks{};
    callbacks.user = &count;
    callbacks.onTag = [](void* user, const std::uint8_t*, std::int32_t) {
        auto* c = static_cast<Count*>(user);
        std::lock_guard lock(c->mutex);
        if (++c->reports == kTags) {
            c->last = Clock::now();
            c->done.notify_one();
        }
    };
    const auto start = Clock::now();
    double seconds = 0;
    if (UHFReaderStartInventory(reader, 0, 0, &callbacks) == UHF_OK) {
        std::unique_lock lock(count.mutex);
        if (count.done.wait_for(lock, std::chrono::seconds(60),
                                [&] { return count.reports >= kTags; }))
            seconds = std::chrono::duration<double>(count.last - start).count();
    }
    UHFReaderStopInventory(reader);
    UHFReaderClose(reader);
    if (seconds == 0) *error = "the background inventory did not report every tag";
    return seconds;
}

// Seconds from ENABLE_ROSPEC (an immediate start) to the kTags-th
// TagReportData at the client.
double LlrpRound(llrpdtest::Client& client, std::uint32_t id, std::string* error) {
    Node selector(P::TagReportContentSelector, {0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 1u, 0u});
    Node rospec(
        P::ROSpec, {id, 0u, 0u},
        {Node(P::ROBoundarySpec, {},
              {Node(P::ROSpecStartTrigger, {1u}), Node(P::ROSpecStopTrigger, {0u, 0u})}),
         Node(P::AISpec, {std::vector<std::uint32_t>{1}},
              {Node(P::AISpecStopTrigger, {0u, 0u}), Node(P::InventoryParameterSpec, {1u, 1u})}),
         Node(P::ROReportSpec, {2u, 1u}, {selector})});
    if (client.Ask(Node(M::ADD_ROSPEC, {}, {rospec})) != 0) {
        *error = "ADD_ROSPEC refused";
        return 0;
    }
    const auto start = Clock::now();
    client.Send(Node(M::ENABLE_ROSPEC, {id}));
    std::size_t reports = 0;
    while (reports < kTags) {
        auto m = client.Next(std::chrono::seconds(60));
        if (!m) break;
        if (m->body.type == M::RO_ACCESS_REPORT) reports += m->body.children.size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client.Ask(Node(M::DELETE_ROSPEC, {id}));
    if (reports < kTags) {
        *error = "the client did not get every tag";
        return 0;
    }
    return seconds;
}

// Pairs of rounds, one of each kind after the other on the same module.
void BM_LlrpPaired(benchmark::State& state) {
    SimSession session(FloodOptions());
    if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
    const std::string device = session.sim().clientPath();
    std::string error;
    double background = 0, llrp = 0;
    std::uint32_t id = 0;
    for (auto _ : state) {
        background += BackgroundRound(device, &error);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        // The daemon holds the module while it runs: it is started for
        // each of its rounds and stopped after.
        llrpdtest::Daemon daemon({"--device", device});
        if (!llrpdtest::WaitUntil([&] { return daemon.Count("event=module-open") == 1; }))
            return state.SkipWithError("uhf-llrpd did not open the module");
        llrpdtest::Client client(daemon.port());
        if (!client.connected() || !client.Next()) return state.SkipWithError("no uhf-llrpd");
        llrp += LlrpRound(client, ++id, &error);
        if (!error.empty()) return state.SkipWithError(error.c_str());
        client.Close();
        daemon.Stop();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["background_per_s"] = kTags * rounds / background;
    state.counters["llrp_per_s"] = kTags * rounds / llrp;
    state.counters["ratio"] = background / llrp;
}

BENCHMARK(BM_LlrpPaired)
    ->Name("llrp/paired")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace uhfbench
