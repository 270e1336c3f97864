// Reconnection delays: they grow from the initial delay to the cap, stay
// within both with jitter, differ between services, and start again after
// a success.
#include "backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;
using uhfcommon::Backoff;

std::vector<long> Delays(Backoff& b, int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<long>(b.Next().count()));
    return out;
}

TEST(Backoff, DoublesUpToTheCapAndStartsAgainAfterReset) {
    Backoff b({.initial = 1s, .cap = 30s, .factor = 2, .jitter = 0});
    EXPECT_EQ(b.Failures(), 0u);
    EXPECT_EQ(Delays(b, 8),
              (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    EXPECT_EQ(b.Failures(), 8u);
    b.Reset();
    EXPECT_EQ(b.Failures(), 0u);
    EXPECT_EQ(Delays(b, 2), (std::vector<long>{1000, 2000}));
    // A long outage neither overflows nor leaves the cap.
    EXPECT_EQ(Delays(b, 3), (std::vector<long>{4000, 8000, 16000}));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(b.Next(), 30s);
}

TEST(Backoff, JitterSpreadsTheDelaysWithinInitialAndCap) {
    std::set<long> firsts;
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        Backoff b({.initial = 1s, .cap = 30s, .factor = 2, .jitter = 0.2}, seed);
        const auto d = Delays(b, 12);
        firsts.insert(d[1]);
        for (std::size_t i = 0; i < d.size(); ++i) {
            const double base = std::min(30000.0, 1000.0 * (1 << std::min<std::size_t>(i, 20)));
            EXPECT_GE(d[i], std::max(1000.0, base * 0.8)) << "seed " << seed << " step " << i;
            EXPECT_LE(d[i], std::min(30000.0, base * 1.2)) << "seed " << seed << " step " << i;
        }
    }
    // Services that lost the same peer come back at different times.
    EXPECT_GT(firsts.size(), 40u);
}

}  // namespace
