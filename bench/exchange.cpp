// The command exchange: UHFGetPower round trips through libuhf.so against
// the simulator, next to an ideal client that exchanges the same bytes over
// the same kind of pseudo-terminal with one write and whole-block reads; the
// same for a 2,000-byte answer; the system calls one exchange costs, for a
// short and a 2,000-byte answer; and the drain of a request on a simulated
// UART's transmit queue.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "paired.h"
#include "sessions.h"
#include "syscalls.h"
#include "uhf.h"

namespace uhfbench {
namespace {

constexpr std::uint8_t kGetPower = 0x01;
// The long answer: UHFGetPower answered with a frame of 2,000 bytes on the
// wire (two-byte length field, status, 1,994 data bytes that need no escape).
constexpr std::size_t kLongAnswerWire = 2000;
constexpr std::size_t kLongAnswerData = kLongAnswerWire - 6;
constexpr std::uint8_t kFiller = 0x1E;
// The paired comparisons alternate blocks of this many round trips.
constexpr int kBlock = 50;
constexpr int kLongBlock = 20;
// The drain's simulated line.
constexpr unsigned kDrainBaud = 115200;

uhfsim::ServerOptions SimOptions() {
    uhfsim::ServerOptions options;
    options.module.tagCount = 1;
    return options;
}

Bytes GetPowerRequest() {
    uhfsim::Frame f;
    f.code = kGetPower;
    return uhfsim::Wire(f);
}

// Sets the counters of a run of exchanges that counted their system calls.
void ReportCalls(benchmark::State& state, const CallCounts& counts) {
    const double n = static_cast<double>(state.iterations());
    state.counters["calls"] = static_cast<double>(counts.Total()) / n;
    for (std::size_t i = 0; i < static_cast<std::size_t>(Call::kCount); ++i) {
        const Call c = static_cast<Call>(i);
        if (counts.Of(c)) state.counters[CallName(c)] = static_cast<double>(counts.Of(c)) / n;
    }
    state.counters["clock_reads"] = static_cast<double>(counts.clockReads) / n;
}

// Round trips of UHFGetPower; with `count`, the system calls they make.
void LibraryExchanges(benchmark::State& state, bool count) {
    std::uint8_t power = 0;
    if (count) StartCounting();
    for (auto _ : state) {
        if (UHFGetPower(&power) != 1) {
            StopCounting();
            state.SkipWithError("UHFGetPower failed");
            return;
        }
    }
    if (count) ReportCalls(state, StopCounting());
    benchmark::DoNotOptimize(power);
}

// A block of `count` UHFGetPower round trips through the library, each
// answered with `power`.
auto LibraryBlock(std::uint8_t power, int count) {
    return [power, count] {
        std::uint8_t value = 0;
        for (int i = 0; i < count; ++i)
            if (UHFGetPower(&value) != 1 || value != power) return false;
        return true;
    };
}

// A block of `count` of the ideal client's round trips on `fd`: one write of
// `request`, reads of whole blocks until the `answer` is in, compared.
auto IdealBlock(int fd, const Bytes& request, const Bytes& answer, int count) {
    return [fd, &request, &answer, count, in = Bytes(answer.size())]() mutable {
        for (int i = 0; i < count; ++i) {
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
                !ReadExactly(fd, in.data(), in.size()) || in != answer)
                return false;
        }
        return true;
    };
}

// The ideal client's round trips on `fd`, one per iteration; with `count`,
// the system calls they make.
void IdealExchanges(benchmark::State& state, int fd, const Bytes& request, const Bytes& answer,
                    bool count) {
    auto roundTrip = IdealBlock(fd, request, answer, 1);
    if (count) StartCounting();
    for (auto _ : state) {
        if (!roundTrip()) {
            StopCounting();
            state.SkipWithError("the ideal exchange failed");
            return;
        }
    }
    if (count) ReportCalls(state, StopCounting());
}

// True when the last request that `session`'s simulator received and the
// last answer it sent are `request` and `answer`: the library's round trips
// carried exactly the ideal client's bytes.
bool CarriedSameBytes(SimSession& session, const Bytes& request, const Bytes& answer) {
    const auto received = session.sim().received();
    const auto sent = session.sim().sent();
    return !received.empty() && received.back().wire == request && !sent.empty() &&
           sent.back().wire == answer;
}

Bytes GetPowerAnswer(SimSession& session) {
    const std::uint8_t power =
        session.sim().With([](uhfsim::Module& m) { return m.state().settings.power; });
    return WireFrame(kGetPower, 0x00, {power});
}

constexpr const char* kOtherBytes = "the library's frames differ from the ideal client's";

void LibraryAgainstSimulator(benchmark::State& state, bool count) {
    SimSession session(SimOptions());
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    LibraryExchanges(state, count);
    if (!CarriedSameBytes(session, GetPowerRequest(), GetPowerAnswer(session)))
        state.SkipWithError(kOtherBytes);
}

void IdealAgainstSimulator(benchmark::State& state, bool count) {
    SimSession session(SimOptions());
    if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
    const int fd = OpenRawClient(session.sim().devicePath());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    IdealExchanges(state, fd, GetPowerRequest(), GetPowerAnswer(session), count);
    close(fd);
}

// The library and the ideal client, each against a simulator of its own (the
// library holds its port exclusively), in alternating blocks of kBlock
// round trips, 200 pairs (see paired.h). The library's round trips are
// UHFGetPower; the ideal client's are the same request and answer bytes.
void BM_ExchangePaired(benchmark::State& state) {
    SimSession library(SimOptions());
    if (!library.Connect()) return state.SkipWithError(library.error().c_str());
    SimSession ideal(SimOptions());
    if (!ideal.error().empty()) return state.SkipWithError(ideal.error().c_str());
    const std::uint8_t power =
        ideal.sim().With([](uhfsim::Module& m) { return m.state().settings.power; });
    const int fd = OpenRawClient(ideal.sim().devicePath());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    const Bytes request = GetPowerRequest();
    const Bytes answer = GetPowerAnswer(ideal);

    Paired paired;
    const bool ok =
        paired.Run(state, LibraryBlock(power, kBlock), IdealBlock(fd, request, answer, kBlock));
    close(fd);
    if (!ok) return;
    if (!CarriedSameBytes(library, request, answer)) return state.SkipWithError(kOtherBytes);
    paired.SetCounters(state, kBlock);
}

Bytes LongAnswerData() {
    return Bytes(kLongAnswerData, kFiller);
}

void LibraryLongAnswer(benchmark::State& state) {
    PeerSession session(EchoAnswerer(LongAnswerData()));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    LibraryExchanges(state, true);
}

void IdealLongAnswer(benchmark::State& state) {
    PeerSession session(EchoAnswerer(LongAnswerData()));
    if (!session.error().empty()) return state.SkipWithError(session.error().c_str());
    const int fd = OpenRawClient(session.peer().path());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    const Bytes answer = WireFrame(kGetPower, 0x00, LongAnswerData());
    if (answer.size() != kLongAnswerWire) {
        close(fd);
        return state.SkipWithError("the long answer has the wrong size");
    }
    IdealExchanges(state, fd, GetPowerRequest(), answer, true);
    close(fd);
}

// The 2,000-byte answer side by side: UHFGetPower through the library
// against the benchmark's peer answering with a 2,000-byte frame, and the
// same bytes exchanged by the ideal client with a second such peer, in
// alternating blocks of kLongBlock round trips.
void BM_LongAnswerPaired(benchmark::State& state) {
    PeerSession session(EchoAnswerer(LongAnswerData()));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    std::string error;
    const auto idealPeer = PtyPeer::Launch(EchoAnswerer(LongAnswerData()), &error);
    if (!idealPeer) return state.SkipWithError(error.c_str());
    const int fd = OpenRawClient(idealPeer->path());
    if (fd < 0) return state.SkipWithError("cannot open the pseudo-terminal");
    const Bytes request = GetPowerRequest();
    const Bytes answer = WireFrame(kGetPower, 0x00, LongAnswerData());
    if (answer.size() != kLongAnswerWire) {
        close(fd);
        return state.SkipWithError("the long answer has the wrong size");
    }
    Paired paired;
    const bool ok = paired.Run(state, LibraryBlock(kFiller, kLongBlock),
                               IdealBlock(fd, request, answer, kLongBlock));
    close(fd);
    if (!ok) return;
    paired.SetCounters(state, kLongBlock);
    state.counters["answer_bytes"] = static_cast<double>(kLongAnswerWire);
}

// The drain against a simulated UART transmit queue (syscalls.h) that
// empties at 115200 baud: UHFGetPower round trips, each drain waiting for
// the 4 request bytes to leave the simulated line. How late after the last
// byte left each drain saw the queue empty, and the system calls it took.
void BM_DrainOnALine(benchmark::State& state) {
    PeerSession session(EchoAnswerer({kFiller}));
    if (!session.Connect()) return state.SkipWithError(session.error().c_str());
    StartLineSimulation(kDrainBaud);
    LibraryExchanges(state, true);
    const DrainEnds ends = StopLineSimulation();
    if (state.error_occurred()) return;
    if (ends.lateNs.size() != static_cast<std::size_t>(state.iterations()))
        return state.SkipWithError("not every request was drained on the simulated line");
    state.counters["late_us"] = Median(ends.lateNs) * 1e-3;
    state.counters["late_max_us"] =
        *std::max_element(ends.lateNs.begin(), ends.lateNs.end()) * 1e-3;
    state.counters["line_us"] = Median(ends.lineNs) * 1e-3;
}

void BM_CallsShortLibrary(benchmark::State& state) {
    LibraryAgainstSimulator(state, true);
}
void BM_CallsShortIdeal(benchmark::State& state) {
    IdealAgainstSimulator(state, true);
}
void BM_CallsLongLibrary(benchmark::State& state) {
    LibraryLongAnswer(state);
}
void BM_CallsLongIdeal(benchmark::State& state) {
    IdealLongAnswer(state);
}

}  // namespace

// 200 pairs of blocks of 50 round trips: 20,000 round trips.
BENCHMARK(BM_ExchangePaired)
    ->Name("exchange/paired")
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// 100 pairs of blocks of 20 round trips.
BENCHMARK(BM_LongAnswerPaired)
    ->Name("long/paired")
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainOnALine)
    ->Name("drain/line")
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsShortLibrary)
    ->Name("calls/short/library")
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsShortIdeal)
    ->Name("calls/short/ideal")
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsLongLibrary)
    ->Name("calls/long/library")
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsLongIdeal)
    ->Name("calls/long/ideal")
    ->Iterations(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace uhfbench
