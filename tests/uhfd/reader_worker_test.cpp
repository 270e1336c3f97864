// One reader's worker thread against the stand-in of the library's reader
// calls (fake_reader_library.h): what it tells the main loop and which calls
// it makes when the background inventory keeps ending rounds, falls silent
// for good, or ends by itself, and what its progress counter shows the main
// loop's watchdog. The stall period is shortened to 300 ms and the reopen
// backoff's first delay to 100 ms.
#include "reader_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fake_reader_library.h"
#include "gtest/gtest.h"
#include "log.h"
#include "uhf.h"

namespace {

using namespace std::chrono_literals;
using uhfd::ReaderState;
using uhfdtest::Inventory;
using Steady = std::chrono::steady_clock;

constexpr uhfd::WorkerTiming kTiming{.stalledAfter = 300ms, .reopenAfter = 100ms};

struct Seen {
    ReaderState state;
    std::string reason;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << uhfd::StateName(s.state) << " \"" << s.reason << "\"";
}

// The worker's state events, as the main loop takes them from the channel:
// until `count` have come and then for `quiet` more (so that one too many
// shows), or until `limit` has passed.
std::vector<Seen> States(uhfd::EventChannel<uhfd::WorkerEvent>& channel, std::size_t count,
                         std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    std::vector<Seen> seen;
    std::vector<uhfd::WorkerEvent> events;
    auto until = Steady::now() + limit;
    bool counted = false;
    for (;;) {
        if (!counted && seen.size() >= count) {
            counted = true;
            until = std::min(until, Steady::now() + quiet);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now());
        if (left <= 0ms) return seen;
        pollfd p{.fd = channel.Fd(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        channel.Take(events);
        for (const auto& e : events)
            if (e.kind == uhfd::WorkerEvent::Kind::State) seen.push_back({e.state, e.reason});
    }
}

// The log lines of the test, through a pipe in place of stderr.
class LogCapture {
  public:
    LogCapture() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << std::strerror(errno);
        uhfcommon::SetLogOutput(fds_[1]);
    }
    ~LogCapture() {
        uhfcommon::SetLogOutput(2);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    std::string Text() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

  private:
    int fds_[2] = {-1, -1};
};

struct Case {
    const char* name;
    uhfdtest::FakeScript script;
    std::vector<Seen> states;
    std::vector<std::string> calls;  // until the worker has been destroyed
    bool stalled;                    // reader-stalled logged
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string DeviceLost() {
    return std::string(UHFFailureText(UHF_FAILURE_DEVICE)) + ": " + std::strerror(EIO);
}

class ReaderWorkerLifecycle : public testing::TestWithParam<Case> {};

// The worker is destroyed (stopping the inventory and closing the reader)
// once the states have come and the worker has kept quiet for three stall
// periods, so that a healthy inventory taken for a stalled one shows.
TEST_P(ReaderWorkerLifecycle, ReportsAndReopens) {
    const Case& c = GetParam();
    uhfdtest::FakeReset(c.script);
    LogCapture log;
    uhfd::EventChannel<uhfd::WorkerEvent> channel;
    uhfd::ReaderConfig reader;
    reader.name = "door";
    reader.device = "fake";
    std::vector<Seen> states;
    {
        uhfd::ReaderWorker worker(7, reader, channel, kTiming);
        states = States(channel, c.states.size(), 3 * kTiming.stalledAfter, 5s);
    }
    EXPECT_EQ(states, c.states);
    const std::vector<std::string> calls = uhfdtest::FakeCalls();
    EXPECT_EQ(calls, c.calls);
    // A failed open is tried again after the backoff's delay, not at once.
    const auto times = uhfdtest::FakeCallTimes();
    for (std::size_t i = 1; i < calls.size() && i < times.size(); ++i) {
        if (calls[i - 1] == "open-failed") {
            EXPECT_GE(times[i] - times[i - 1], kTiming.reopenAfter) << "call " << i;
        }
    }
    const std::string text = log.Text();
    if (c.stalled) {
        EXPECT_NE(text.find("event=reader-stalled reader=door reason=\"no report and no round "
                            "for 300 ms\""),
                  std::string::npos)
            << text;
    } else {
        EXPECT_EQ(text.find("reader-stalled"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ReaderWorker, ReaderWorkerLifecycle,
    testing::Values(
        // Rounds keep ending: one open, one inventory, running until the end.
        Case{.name = "Healthy",
             .script = {.opens = {true}, .inventories = {Inventory::Rounds}},
             .states = {{ReaderState::Online, ""}},
             .calls = {"open", "start", "stop", "close"},
             .stalled = false},
        // The first inventory falls silent: stopped, reported, the reader
        // closed and opened again, and the second one, healthy, runs on.
        Case{.name = "Stalled",
             .script = {.opens = {true}, .inventories = {Inventory::Stalls, Inventory::Rounds}},
             .states = {{ReaderState::Online, ""},
                        {ReaderState::Lost, "the inventory stalled"},
                        {ReaderState::Online, ""}},
             .calls = {"open", "start", "stop", "close", "open", "start", "stop", "close"},
             .stalled = true},
        // A lost reader ends the inventory itself: its reason is reported,
        // and the reader is opened again once the device is back.
        Case{.name = "EndedByItself",
             .script = {.opens = {true, false, true},
                        .inventories = {Inventory::EndsByItself, Inventory::Rounds}},
             .states = {{ReaderState::Online, ""},
                        {ReaderState::Lost, DeviceLost()},
                        {ReaderState::Online, ""}},
             .calls = {"open", "start", "close", "open-failed", "open", "start", "stop", "close"},
             .stalled = false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The worker's progress counter, which the main loop's watchdog reads: it
// keeps moving, slowly, while the thread waits (here for a start command),
// and stands still while the thread is caught in a library call that does
// not return (here the stop of a stalled inventory whose thread hangs).
// After that call returns, the stall is reported as ever.
TEST(ReaderWorker, ProgressShowsAWaitingThreadAliveAndAStuckOneStuck) {
    uhfdtest::FakeReset(
        {.opens = {true}, .inventories = {Inventory::Rounds, Inventory::Hangs, Inventory::Rounds}});
    LogCapture log;
    uhfd::EventChannel<uhfd::WorkerEvent> channel;
    uhfd::ReaderConfig reader;
    reader.name = "door";
    reader.device = "fake";
    uhfd::ReaderWorker worker(7, reader, channel, kTiming);
    // Whatever fails, a hanging stop returns before the worker is joined.
    struct Release {
        ~Release() { uhfdtest::FakeRelease(); }
    } release;
    ASSERT_EQ(States(channel, 1, 0ms, 5s), (std::vector<Seen>{{ReaderState::Online, ""}}));

    worker.Command({.kind = uhfd::WorkerCommand::Kind::Stop, .id = "1"});
    ASSERT_EQ(States(channel, 1, 0ms, 5s), (std::vector<Seen>{{ReaderState::Stopped, ""}}));
    // Longer than the worker's one-second slices of a wait.
    std::uint64_t before = worker.Progress();
    EXPECT_EQ(States(channel, 0, 1200ms, 1200ms), std::vector<Seen>{});
    const std::uint64_t moved = worker.Progress() - before;
    EXPECT_GE(moved, 1u);
    EXPECT_LE(moved, 10u) << "a waiting thread rests";

    worker.Command({.kind = uhfd::WorkerCommand::Kind::Start, .id = "2"});
    ASSERT_EQ(States(channel, 1, 0ms, 5s), (std::vector<Seen>{{ReaderState::Online, ""}}));
    // The second inventory hangs: the stall is seen, and its stop blocks.
    ASSERT_TRUE(uhfdtest::FakeWaitForCall("stop", 2, 5s));
    before = worker.Progress();
    const auto span = 2 * kTiming.stalledAfter;
    EXPECT_EQ(States(channel, 0, span, span), std::vector<Seen>{});
    EXPECT_EQ(worker.Progress(), before) << "a thread caught in a call stands still";

    uhfdtest::FakeRelease();
    EXPECT_EQ(States(channel, 2, 0ms, 5s),
              (std::vector<Seen>{{ReaderState::Lost, "the inventory stalled"},
                                 {ReaderState::Online, ""}}));
    worker.RequestQuit();
    worker.Join();
    EXPECT_EQ(uhfdtest::FakeCalls(),
              (std::vector<std::string>{"open", "start", "stop", "start", "stop", "close", "open",
                                        "start", "stop", "close"}));
}

}  // namespace
