// The presence table as a function of reports and time: arrivals, departures
// after depart-after, re-arrivals, the counts and times the events carry,
// and no departure while frozen nor too soon after resuming.
#include "presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using uhfd::Instant;
using uhfd::PresenceEvent;
using uhfd::PresenceTable;

// A clock that starts at a fixed wall time; `at(ms)` is that many
// milliseconds later on both clocks.
struct TestClock {
    // The two clocks have unrelated origins but advance together, so a departure can be checked on
    // either: the monotonic one for when it is due, the wall one for the times an event carries.
    std::chrono::steady_clock::time_point mono0 = std::chrono::steady_clock::time_point(1000h);
    std::chrono::system_clock::time_point wall0 = std::chrono::system_clock::time_point(
        std::chrono::seconds(1798884000));  // 2027-01-02T10:00Z
    Instant at(int ms) const {
        return {mono0 + std::chrono::milliseconds(ms), wall0 + std::chrono::milliseconds(ms)};
    }
};

// What happens, as text, for a compact comparison: "+A@100" arrive,
// "-A@12000 reads=3 dwell=2.0".
struct Step {
    // Counted from the start of the clock, not from the previous step.
    int ms;
    const char* report;  // an EPC reported at ms, or nullptr: only the clock moves
    const char* action;  // "freeze", "resume" or nullptr
};

// Runs the steps through a fresh table. Within a step the action comes first, then Expire, then
// the report, all at the same instant: a tag already due departs before a report could renew it,
// and a resume is followed at once by an Expire that must find nothing due.
std::vector<std::string> Replay(const std::vector<Step>& steps,
                                std::chrono::milliseconds departAfter) {
    TestClock clock;
    PresenceTable table(departAfter);
    std::vector<std::string> out;
    auto text = [&](const PresenceEvent& e) {
        // Offsets from wall0, so the numbers in an expected string can be read against the ms of
        // the steps.
        const auto ms = [&](auto t) {
            return std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(t - clock.wall0).count());
        };
        if (e.kind == PresenceEvent::Kind::Arrive) return "+" + e.epc + "@" + ms(e.time);
        char dwell[32];
        // One decimal rounds small differences away: 19.998 s prints as 20.0.
        std::snprintf(dwell, sizeof dwell, "%.1f", e.dwellSeconds);
        return "-" + e.epc + "@" + ms(e.time) + " first=" + ms(e.firstSeen) +
               " last=" + ms(e.lastSeen) + " reads=" + std::to_string(e.reads) + " dwell=" + dwell;
    };
    for (const Step& s : steps) {
        const Instant now = clock.at(s.ms);
        // The null test must come first, since building a std::string from a null pointer is
        // undefined.
        if (s.action && std::string(s.action) == "freeze") table.Freeze();
        if (s.action && std::string(s.action) == "resume") table.Resume(now);
        for (const auto& e : table.Expire(now)) out.push_back(text(e));
        // The expected lists hold an event only for a report that makes a tag present; further
        // sightings raise its count and show up in the departure's reads.
        if (s.report)
            if (auto e = table.Report(s.report, "3000", now)) out.push_back(text(*e));
    }
    return out;
}

TEST(Presence, ArriveAndDepartAsReportsComeAndStop) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> events;
    };
    // With depart-after at 10 s, a tag last seen at 2000 is still present at 11999 and leaves at
    // 12000, the limit included. A departure carries the time of the Expire that found it: B, last
    // seen at 5000 and due at 15000, departs at 20000 because no step falls in between. Dwell runs
    // from first to last sighting, so a single report gives 0.0.
    const std::vector<Case> cases = {
        {"one tag seen three times, then gone for depart-after",
         {{0, "A", nullptr},
          {1000, "A", nullptr},
          {2000, "A", nullptr},
          {11999, nullptr, nullptr},
          {12000, nullptr, nullptr},
          {30000, nullptr, nullptr}},
         {"+A@0", "-A@12000 first=0 last=2000 reads=3 dwell=2.0"}},
        {"reported again after departing: a new arrival with fresh counts",
         {{0, "A", nullptr},
          {10000, nullptr, nullptr},
          {15000, "A", nullptr},
          {25000, nullptr, nullptr}},
         {"+A@0", "-A@10000 first=0 last=0 reads=1 dwell=0.0", "+A@15000",
          "-A@25000 first=15000 last=15000 reads=1 dwell=0.0"}},
        {"reports just inside depart-after keep a tag present",
         {{0, "A", nullptr},
          {9999, "A", nullptr},
          {19998, "A", nullptr},
          {29997, nullptr, nullptr},
          {29998, nullptr, nullptr}},
         {"+A@0", "-A@29998 first=0 last=19998 reads=3 dwell=20.0"}},
        {"two tags depart in the order they were last seen",
         {{0, "B", nullptr}, {100, "A", nullptr}, {5000, "B", nullptr}, {20000, nullptr, nullptr}},
         {"+B@0", "+A@100", "-A@20000 first=100 last=100 reads=1 dwell=0.0",
          "-B@20000 first=0 last=5000 reads=2 dwell=5.0"}},
        {"frozen: no departure however long, then depart-after from the resume",
         {{0, "A", nullptr},
          {1000, nullptr, "freeze"},
          {60000, nullptr, nullptr},
          {70000, nullptr, "resume"},
          {79999, nullptr, nullptr},
          {80000, nullptr, nullptr}},
         {"+A@0", "-A@80000 first=0 last=0 reads=1 dwell=0.0"}},
        {"seen again after the resume: stays, and its count goes on",
         {{0, "A", nullptr},
          {1000, nullptr, "freeze"},
          {60000, nullptr, "resume"},
          {61000, "A", nullptr},
          {71000, nullptr, nullptr}},
         {"+A@0", "-A@71000 first=0 last=61000 reads=2 dwell=61.0"}},
        {"reports while frozen (a stop's late ones) still count, and nothing departs",
         {{0, "A", nullptr},
          {500, nullptr, "freeze"},
          {600, "A", nullptr},
          {600, "B", nullptr},
          {50000, nullptr, nullptr},
          {50000, nullptr, "resume"},
          {60000, nullptr, nullptr}},
         {"+A@0", "+B@600", "-A@60000 first=0 last=600 reads=2 dwell=0.6",
          "-B@60000 first=600 last=600 reads=1 dwell=0.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Replay(c.steps, 10s), c.events);
    }
}

TEST(Presence, NextDepartureIsTheEarliestDueAndNoneWhileFrozen) {
    TestClock clock;
    PresenceTable table(10s);
    EXPECT_EQ(table.NextDeparture(), std::nullopt);
    (void)table.Report("A", "3000", clock.at(0));
    (void)table.Report("B", "3000", clock.at(3000));
    (void)table.Report("A", "3000", clock.at(4000));
    EXPECT_EQ(table.Present(), 2u);
    // A arrived first, but its report at 4000 moves it to 14000, so B, due at 3000 + 10000, is
    // next.
    EXPECT_EQ(table.NextDeparture(), clock.at(13000).mono);
    table.Freeze();
    EXPECT_EQ(table.NextDeparture(), std::nullopt);
    EXPECT_TRUE(table.Expire(clock.at(100000)).empty());
    // Both tags were long overdue at 100000; the resume gives each a full 10 s from that instant,
    // so they fall due together at 110000 and one Expire returns both.
    table.Resume(clock.at(100000));
    EXPECT_EQ(table.NextDeparture(), clock.at(110000).mono);
    EXPECT_EQ(table.Expire(clock.at(110000)).size(), 2u);
    EXPECT_EQ(table.Present(), 0u);
}

}  // namespace
