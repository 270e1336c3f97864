/*
 * Turns the block times of two clients into benchmark counters. Times are reported as the median
 * block divided by its units of work, while system calls and clock reads are averaged over all
 * blocks.
 */
#include "paired.h"

#include <time.h>

#include <algorithm>

namespace uhfbench {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // {3, 1, 2} gives 2, {1, 2, 3, 10} gives 2.5, and an empty list gives 0.
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Entries with the same index come from the same iteration, whichever side ran first. Dividing
// before taking the median keeps one disturbed pair from moving the result.
double Paired::RatioOf(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    return Median(ratios);
}

void Paired::SetCounters(benchmark::State& state, double units) const {
    const auto set = [&](const char* side, const Side& s) {
        const std::string p(side);
        const double work = units * static_cast<double>(s.real.size());
        state.counters[p + "_us"] = Median(s.real) * 1e6 / units;
        state.counters[p + "_cpu_us"] = Median(s.cpu) * 1e6 / units;
        state.counters[p + "_calls"] = work > 0 ? static_cast<double>(s.calls.Total()) / work : 0;
        state.counters[p + "_clock_reads"] =
            work > 0 ? static_cast<double>(s.calls.clockReads) / work : 0;
    };
    set("library", library);
    set("ideal", ideal);
    state.counters["ratio"] = RealRatio();
    state.counters["cpu_ratio"] = CpuRatio();
}

}  // namespace uhfbench
