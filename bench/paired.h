// Two clients measured side by side in one benchmark: the library and an
// ideal client, each against a peer of its own, in alternating blocks of
// the same work. The figures are medians over the blocks, and the ratio is
// the median over the pairs of neighbouring blocks: a change of the
// machine's load falls on both blocks of a pair alike, and a pair that a
// burst of other work disturbed does not move the median. The system calls
// of each side are counted over all its blocks.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "syscalls.h"

namespace uhfbench {

// What one side's blocks cost.
struct Side {
    std::vector<double> real;  // seconds per block
    std::vector<double> cpu;   // seconds of the benchmark thread per block
    CallCounts calls;          // over all blocks
};

double Median(std::vector<double> v);
// Seconds of CPU time the calling thread has used.
double ThreadCpuSeconds();

// Times one block (a callable returning false on failure) into `side`.
template <class F>
bool TimedBlock(Side& side, F&& block) {
    const auto real = std::chrono::steady_clock::now();
    const double cpu = ThreadCpuSeconds();
    StartCounting();
    const bool ok = block();
    side.calls += StopCounting();
    side.cpu.push_back(ThreadCpuSeconds() - cpu);
    side.real.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real).count());
    return ok;
}

struct Paired {
    Side library;
    Side ideal;

    // One block of each per iteration of `state`, the first of the pair
    // alternating. False (after SkipWithError) when a block failed.
    template <class L, class I>
    bool Run(benchmark::State& state, L&& libraryBlock, I&& idealBlock) {
        bool libraryFirst = true;
        for (auto _ : state) {
            const bool ok =
                libraryFirst ? TimedBlock(library, libraryBlock) && TimedBlock(ideal, idealBlock)
                             : TimedBlock(ideal, idealBlock) && TimedBlock(library, libraryBlock);
            if (!ok) {
                state.SkipWithError("a block failed");
                return false;
            }
            libraryFirst = !libraryFirst;
        }
        return true;
    }

    // Median over the pairs of library / ideal real time, or CPU time.
    double RealRatio() const { return RatioOf(library.real, ideal.real); }
    double CpuRatio() const { return RatioOf(library.cpu, ideal.cpu); }

    // Sets the counters `prefix`_us (median real time per unit of work),
    // `prefix`_cpu_us and `prefix`_calls (system calls per unit) of both
    // sides, for blocks of `units` units of work.
    void SetCounters(benchmark::State& state, double units) const;

  private:
    static double RatioOf(const std::vector<double>& a, const std::vector<double>& b);
};

}  // namespace uhfbench
