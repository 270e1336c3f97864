// The command exchange: UHFGetPower round trips through libuhf.so against
// the simulator, next to an ideal client that exchanges the same bytes over
// the same kind of pseudo-terminal with one write and whole-block reads; and
// the system calls one exchange costs, for a short and a 2,000-byte answer.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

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
// The paired comparison alternates blocks of this many round trips.
constexpr int kBlock = 50;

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

// The ideal client's round trips on `fd`: one write of `request`, reads of
// whole blocks until the `answer` is in, compared.
void IdealExchanges(benchmark::State& state, int fd, const Bytes& request, const Bytes& answer,
                    bool count) {
    Bytes in(answer.size());
    if (count) StartCounting();
    for (auto _ : state) {
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !ReadExactly(fd, in.data(), in.size()) || in != answer) {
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

// Real and CPU time of each block of round trips.
struct Blocks {
    std::vector<double> real;  // seconds
    std::vector<double> cpu;   // seconds of this thread
};

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times `block` into `into`; false when it failed.
template <class F>
bool Timed(Blocks& into, F&& block) {
    const auto real = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    const bool ok = block();
    into.cpu.push_back(ThreadCpuSeconds() - cpu);
    into.real.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real).count());
    return ok;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The library and the ideal client, each against a simulator of its own (the
// library holds its port exclusively), in alternating blocks of kBlock
// round trips. The ratio is the median over the pairs of neighbouring
// blocks: a change of the machine's load falls on both blocks of a pair
// alike, and a pair that a burst of other work disturbed does not move the
// median. The library's round trips are UHFGetPower; the ideal client's
// are the same request and answer bytes.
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
    Bytes in(answer.size());

    auto libraryBlock = [&] {
        std::uint8_t value = 0;
        for (int i = 0; i < kBlock; ++i)
            if (UHFGetPower(&value) != 1 || value != power) return false;
        return true;
    };
    auto idealBlock = [&] {
        for (int i = 0; i < kBlock; ++i) {
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
                !ReadExactly(fd, in.data(), in.size()) || in != answer)
                return false;
        }
        return true;
    };

    Blocks lib, best;
    bool libraryFirst = true;
    for (auto _ : state) {
        const bool ok = libraryFirst ? Timed(lib, libraryBlock) && Timed(best, idealBlock)
                                     : Timed(best, idealBlock) && Timed(lib, libraryBlock);
        if (!ok) {
            close(fd);
            return state.SkipWithError("a round trip failed");
        }
        libraryFirst = !libraryFirst;
    }
    close(fd);
    if (!CarriedSameBytes(library, request, answer)) return state.SkipWithError(kOtherBytes);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < lib.real.size(); ++i) ratios.push_back(lib.real[i] / best.real[i]);
    constexpr double kUs = 1e6 / kBlock;  // seconds a block to microseconds a round trip
    state.counters["library_us"] = Median(lib.real) * kUs;
    state.counters["ideal_us"] = Median(best.real) * kUs;
    state.counters["ratio"] = Median(ratios);
    state.counters["library_cpu_us"] = Median(lib.cpu) * kUs;
    state.counters["ideal_cpu_us"] = Median(best.cpu) * kUs;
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
