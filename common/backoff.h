// Capped exponential backoff with jitter, for reconnecting to a broker and
// reopening a lost reader: the n-th delay in a row is initial * factor^n,
// at most cap, spread by +/- jitter (a fraction) and kept within
// [initial, cap], so that many services that lost the same peer do not all
// come back at the same instant. Reset() after a success starts again at
// the initial delay.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace uhfcommon {

class Backoff {
  public:
    struct Options {
        std::chrono::milliseconds initial{1000};
        std::chrono::milliseconds cap{30000};
        double factor = 2.0;
        double jitter = 0.2;
    };

    explicit Backoff(Options options, std::uint64_t seed = std::random_device{}());

    // The delay before the next attempt; each call counts one failure.
    std::chrono::milliseconds Next();
    void Reset() { failures_ = 0; }
    // Failures since the last success: 0 while all is well, so that the
    // first failure of an outage (and only that one) can be logged.
    unsigned Failures() const { return failures_; }

  private:
    Options options_;
    unsigned failures_ = 0;
    std::mt19937_64 random_;
};

}  // namespace uhfcommon
