#include "backoff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace uhfcommon {

Backoff::Backoff(Options options, std::uint64_t seed) : options_(options), random_(seed) {}

std::chrono::milliseconds Backoff::Next() {
    const double initial = static_cast<double>(options_.initial.count());
    const double cap = static_cast<double>(std::max(options_.cap, options_.initial).count());
    // The exponent stops growing once the cap is reached, so that a long
    // outage never overflows.
    const double base =
        std::min(cap, initial * std::pow(options_.factor, std::min(failures_, 64u)));
    if (failures_ < std::numeric_limits<unsigned>::max()) ++failures_;
    std::uniform_real_distribution<double> spread(-options_.jitter, options_.jitter);
    const double delay = std::clamp(base * (1.0 + spread(random_)), initial, cap);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(delay)));
}

}  // namespace uhfcommon
