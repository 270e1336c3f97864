// The background inventory on reader handles against the simulated module:
// rounds with onRoundEnd between them, the stop from another thread, from
// inside onTag and by Close while reports flow, the calls refused as BUSY
// from other threads and from callbacks, a lost reader, a stop the module
// never acknowledges, a module left inventorying recovered by the next
// open (on a pseudo-terminal and through ser2net), and starts and stops
// from racing threads.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "server.h"
#include "sim_checks.h"
#include "test_bytes.h"
#include "uhf.h"

namespace uhfit {
namespace {

using uhftest::Bytes;
using namespace std::chrono_literals;

// What an inventory's callbacks saw: every report and round end in order,
// and its end. Waits are bounded by a generous limit, never a pause.
class Collector {
  public:
    // Runs inside onTag after the report is recorded (may be empty).
    std::function<void(std::size_t reports)> onTag;

    UHFInventoryCallbacks Callbacks() {
        return {.onTag = &Collector::Tag,
                .onRoundEnd = &Collector::RoundEnd,
                .onEnd = &Collector::End,
                .user = this};
    }

    // Waits until `done` holds for the events so far; false after 10 s.
    bool WaitFor(const std::function<bool(const Collector&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return done(*this); });
    }
    bool WaitForEnd() {
        return WaitFor([](const Collector& c) { return c.ended; });
    }

    // Under the collector's lock (inside WaitFor), or once it has ended.
    std::vector<Bytes> tags;        // every report's PC+EPC, in order
    std::vector<std::size_t> ends;  // how many reports had come at each round end
    bool ended = false;
    int endings = 0;
    std::int32_t reason = -1;
    int afterEnd = 0;  // callbacks after onEnd

    std::vector<Bytes> Round(std::size_t n) const {
        const std::size_t from = n == 0 ? 0 : ends[n - 1];
        return {tags.begin() + static_cast<std::ptrdiff_t>(from),
                tags.begin() + static_cast<std::ptrdiff_t>(ends[n])};
    }

  private:
    static void Tag(void* user, const std::uint8_t* pcEpc, std::int32_t length) {
        auto* c = static_cast<Collector*>(user);
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->afterEnd += c->ended;
            c->tags.emplace_back(pcEpc, pcEpc + length);
            count = c->tags.size();
        }
        c->changed_.notify_all();
        if (c->onTag) c->onTag(count);
    }
    static void RoundEnd(void* user) {
        auto* c = static_cast<Collector*>(user);
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->afterEnd += c->ended;
            c->ends.push_back(c->tags.size());
        }
        c->changed_.notify_all();
    }
    static void End(void* user, std::int32_t reason) {
        auto* c = static_cast<Collector*>(user);
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->afterEnd += c->ended;
            c->ended = true;
            ++c->endings;
            c->reason = reason;
        }
        c->changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
};

// The threads of this process.
std::size_t ThreadCount() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

struct Module {
    std::unique_ptr<uhfsim::Server> sim;

    // A module with `tags` tags, reporting every millisecond or, `flood`,
    // back to back as a 115200-baud line carries them; `repeat`: a round
    // never ends.
    static Module Launch(std::size_t tags, bool repeat, std::uint64_t seed = 1,
                         bool flood = false) {
        uhfsim::ServerOptions options;
        options.module.tagCount = tags;
        options.module.seed = seed;
        options.module.reportPace = flood ? 0ms : 1ms;
        if (flood) options.lineBaud = 115200;
        options.link = true;
        std::string error;
        Module m{uhfsim::Server::Launch(std::move(options), &error)};
        EXPECT_TRUE(m.sim) << error;
        if (m.sim && repeat)
            m.sim->With([](uhfsim::Module& s) { s.state().inventory.repeat = true; });
        return m;
    }

    std::vector<Bytes> Tags() const { return uhftest::VisibleBlocks(*sim); }
    bool Running() const {
        return sim->With([](uhfsim::Module& m) { return m.state().inventory.running; });
    }
    std::uint64_t Requests() const { return sim->counters().requests; }
};

UHFReader* Open(const std::string& path) {
    UHFReader* r = nullptr;
    std::uint8_t status = 0xEE;
    EXPECT_EQ(UHFReaderOpen(path.c_str(), UHF_BAUD_115200, 0, &r, &status, nullptr), UHF_OK);
    return r;
}

class BackgroundInventoryTest : public ::testing::Test {
  protected:
    void Use(std::size_t tags, bool repeat, bool flood = false) {
        module_ = Module::Launch(tags, repeat, 1, flood);
        ASSERT_TRUE(module_.sim);
        reader_ = Open(module_.sim->clientPath());
        ASSERT_NE(reader_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(UHFReaderClose(reader_), UHF_OK);
        if (module_.sim) module_.sim->Stop();
    }
    bool Reports(Collector& c, std::size_t n) {
        return c.WaitFor([n](const Collector& k) { return k.tags.size() >= n; });
    }
    // Starts the inventory with `c`'s callbacks and waits for `n` reports.
    void StartAndAwait(Collector& c, std::size_t n) {
        const UHFInventoryCallbacks callbacks = c.Callbacks();
        ASSERT_EQ(UHFReaderStartInventory(reader_, 0, 0, &callbacks), UHF_OK);
        ASSERT_TRUE(Reports(c, n));
    }

    Module module_;
    UHFReader* reader_ = nullptr;
};

TEST_F(BackgroundInventoryTest, EveryRoundReportsEachTagOnceWithRoundEndsBetween) {
    Use(3, false);
    Collector c;
    const UHFInventoryCallbacks callbacks = c.Callbacks();
    ASSERT_EQ(UHFReaderStartInventory(reader_, 0, 0, &callbacks), UHF_OK);
    ASSERT_TRUE(c.WaitFor([](const Collector& k) { return k.ends.size() >= 2; }));
    EXPECT_EQ(UHFReaderStopInventory(reader_), UHF_OK);
    // Stop returned after onEnd had.
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.endings, 1);
    EXPECT_EQ(c.reason, UHF_OK);
    EXPECT_EQ(c.afterEnd, 0);
    const std::vector<Bytes> tags = module_.Tags();
    EXPECT_EQ(c.Round(0), tags);
    EXPECT_EQ(c.Round(1), tags);
    EXPECT_FALSE(module_.Running());
}

TEST_F(BackgroundInventoryTest, StopFromAnotherThreadWhileReportsFlowReturnsAfterOnEnd) {
    Use(4, true, true);
    Collector c;
    const UHFInventoryCallbacks callbacks = c.Callbacks();
    ASSERT_EQ(UHFReaderStartInventory(reader_, 1, 0x22, &callbacks), UHF_OK);
    ASSERT_TRUE(Reports(c, 40));
    std::int32_t stopped = -1;
    bool endedWhenStopReturned = false;
    std::thread stopper([&] {
        stopped = UHFReaderStopInventory(reader_);
        endedWhenStopReturned = c.ended;
    });
    stopper.join();
    EXPECT_EQ(stopped, UHF_OK);
    EXPECT_TRUE(endedWhenStopReturned);
    EXPECT_EQ(c.endings, 1);
    EXPECT_EQ(c.afterEnd, 0);
    EXPECT_FALSE(module_.Running());
    // Every report the module sent reached onTag, those that came ahead of
    // the stop's answer too.
    EXPECT_EQ(c.tags.size(), module_.sim->With([](uhfsim::Module& m) {
        return static_cast<std::size_t>(m.state().inventory.reported);
    }));
    // The reports are the module's tags, round and round, in its order.
    const std::vector<Bytes> tags = module_.Tags();
    for (std::size_t i = 0; i < c.tags.size(); ++i)
        EXPECT_EQ(c.tags[i], tags[i % tags.size()]) << i;
    // The reader takes calls again.
    std::uint8_t power = 0;
    EXPECT_EQ(UHFReaderGetPower(reader_, &power), UHF_OK);
}

TEST_F(BackgroundInventoryTest, StopFromInsideOnTagReturnsAtOnceAndOnEndFollows) {
    Use(4, true);
    Collector c;
    std::atomic<int> stopResult{-1};
    std::atomic<bool> endedInsideStop{true};
    c.onTag = [&](std::size_t reports) {
        if (reports != 10) return;
        stopResult = UHFReaderStopInventory(reader_);
        endedInsideStop = c.ended;
    };
    const UHFInventoryCallbacks callbacks = c.Callbacks();
    ASSERT_EQ(UHFReaderStartInventory(reader_, 0, 0, &callbacks), UHF_OK);
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(stopResult.load(), UHF_OK);
    EXPECT_FALSE(endedInsideStop.load()) << "onEnd came inside the callback";
    EXPECT_EQ(c.reason, UHF_OK);
    EXPECT_EQ(c.afterEnd, 0);
    // The thread is joined by the next stop from outside; its reason is the
    // inventory's.
    EXPECT_EQ(UHFReaderStopInventory(reader_), UHF_OK);
    EXPECT_FALSE(module_.Running());
}

TEST_F(BackgroundInventoryTest, CloseWhileReportsFlowStopsTheInventoryFirst) {
    Use(4, true);
    Collector c;
    StartAndAwait(c, 20);
    if (HasFatalFailure()) return;
    EXPECT_EQ(UHFReaderClose(reader_), UHF_OK);
    reader_ = nullptr;
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.reason, UHF_OK);
    EXPECT_EQ(c.afterEnd, 0);
    EXPECT_FALSE(module_.Running());
}

TEST_F(BackgroundInventoryTest, CallsOnTheReaderAreBusyAndSendNothingWhileItRuns) {
    Use(4, true);
    Module other = Module::Launch(2, false, 7);
    ASSERT_TRUE(other.sim);
    UHFReader* second = Open(other.sim->clientPath());
    ASSERT_NE(second, nullptr);

    // Inside a callback: only Stop and LastOsError on this reader; other
    // readers, and the single-reader calls on the default reader, as ever.
    struct Inside {
        std::int32_t power = -1, close = -1, start = -1, crc = -1, lastOsError = -1, other = -1;
        std::uint8_t legacy = 0xEE;
        std::int32_t legacyReason = -1;
    } inside;
    Collector c;
    Collector unused;
    const UHFInventoryCallbacks unusedCallbacks = unused.Callbacks();
    c.onTag = [&](std::size_t reports) {
        if (reports != 1) return;
        std::uint8_t power = 0;
        inside.power = UHFReaderGetPower(reader_, &power);
        inside.close = UHFReaderClose(reader_);
        inside.start = UHFReaderStartInventory(reader_, 0, 0, &unusedCallbacks);
        inside.crc = UHFReaderSetCrc(reader_, 1);
        inside.lastOsError = UHFReaderLastOsError(reader_);
        inside.other = UHFReaderGetPower(second, &power);
        inside.legacy = UHFGetPower(&power);
        inside.legacyReason = UHFLastFailure();
    };
    const UHFInventoryCallbacks callbacks = c.Callbacks();
    ASSERT_EQ(UHFReaderStartInventory(reader_, 0, 0, &callbacks), UHF_OK);
    ASSERT_TRUE(Reports(c, 5));
    EXPECT_EQ(inside.power, UHF_FAILURE_BUSY);
    EXPECT_EQ(inside.close, UHF_FAILURE_BUSY);
    EXPECT_EQ(inside.start, UHF_FAILURE_BUSY);
    EXPECT_EQ(inside.crc, UHF_FAILURE_BUSY);
    EXPECT_EQ(inside.lastOsError, 0);
    EXPECT_EQ(inside.other, UHF_OK);
    EXPECT_EQ(inside.legacy, 0) << "a single-reader call reached the handle's reader";
    EXPECT_EQ(inside.legacyReason, UHF_FAILURE_NOT_CONNECTED);

    // From this thread: everything but Stop, Close and LastOsError.
    const std::uint64_t before = module_.Requests();
    std::uint8_t byte = 0xEE;
    std::int32_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX];
    EXPECT_EQ(UHFReaderGetPower(reader_, &byte), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderStopGet(reader_), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderGetReceived(reader_, &length, block), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderInventory(reader_, 0, 0), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderSetCrc(reader_, 1), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderStartInventory(reader_, 0, 0, &unusedCallbacks), UHF_FAILURE_BUSY);
    EXPECT_EQ(UHFReaderLastOsError(reader_), 0);
    EXPECT_EQ(byte, 0xEE);
    EXPECT_EQ(module_.Requests(), before) << "a refused call sent a request";
    EXPECT_EQ(UHFReaderStopInventory(reader_), UHF_OK);
    EXPECT_EQ(unused.tags.size(), 0u);
    EXPECT_FALSE(unused.ended);
    // The CRC form stayed off through the refusals.
    EXPECT_EQ(UHFReaderGetPower(reader_, &byte), UHF_OK);
    EXPECT_EQ(UHFReaderClose(second), UHF_OK);
    other.sim->Stop();
}

TEST_F(BackgroundInventoryTest, ALostReaderEndsWithDeviceAndANewOpenWorks) {
    Use(4, true);
    Collector c;
    StartAndAwait(c, 10);
    if (HasFatalFailure()) return;
    module_.sim->Unplug();
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(c.reason, UHF_FAILURE_DEVICE);
    EXPECT_NE(UHFReaderLastOsError(reader_), 0);
    EXPECT_EQ(c.afterEnd, 0);
    // The stop that joins the ended inventory gives its reason.
    EXPECT_EQ(UHFReaderStopInventory(reader_), UHF_FAILURE_DEVICE);
    EXPECT_EQ(UHFReaderClose(reader_), UHF_OK);
    reader_ = Open(module_.sim->clientPath());
    ASSERT_NE(reader_, nullptr);
    std::uint8_t power = 0;
    EXPECT_EQ(UHFReaderGetPower(reader_, &power), UHF_OK);
}

TEST_F(BackgroundInventoryTest, AStopTheModuleNeverAcknowledgesEndsWithNoAnswerWithinTheBound) {
    Use(4, true);
    Collector c;
    StartAndAwait(c, 10);
    if (HasFatalFailure()) return;
    // From now on every frame carries another code: reports still pass for
    // reports (0x11), the stop's answers are never its own (0x13).
    uhfsim::FaultPlan plan;
    plan.rules.push_back({.fault = uhfsim::Fault::WrongCode, .every = 1});
    module_.sim->SetFaults(plan);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UHFReaderStopInventory(reader_), UHF_FAILURE_NO_ANSWER);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(c.ended);
    EXPECT_EQ(c.reason, UHF_FAILURE_NO_ANSWER);
    EXPECT_EQ(c.afterEnd, 0);
    // "About 3 s": a few attempts, and never the open-ended wait of a stop
    // that is never answered.
    EXPECT_LT(took, 4500ms);
    EXPECT_GE(took, 2000ms);
    module_.sim->ClearFaults();
}

TEST_F(BackgroundInventoryTest, StartsAndStopsFromRacingThreadsLeaveNoThreadAndNoLateReport) {
    Use(3, true);
    const std::size_t threadsBefore = ThreadCount();
    constexpr int kThreads = 4;
    constexpr int kRounds = 600;
    std::atomic<int> started{0}, lateReports{0}, endings{0}, badEnds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Collector c;
                const UHFInventoryCallbacks callbacks = c.Callbacks();
                const std::int32_t r = UHFReaderStartInventory(reader_, 0, 0, &callbacks);
                if (r != UHF_OK && r != UHF_FAILURE_BUSY) ++badEnds;
                const std::int32_t s = UHFReaderStopInventory(reader_);
                if (s != UHF_OK) ++badEnds;
                if (r != UHF_OK) continue;
                ++started;
                // Whoever joined it, its onEnd has returned by now.
                if (!c.ended) ++badEnds;
                endings += c.endings;
                lateReports += c.afterEnd;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(endings.load(), started.load());
    EXPECT_EQ(lateReports.load(), 0);
    EXPECT_EQ(badEnds.load(), 0);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_FALSE(module_.Running());
}

// A module that a client left inventorying, with reports back to back, is
// stopped and quiet before the next open's handshake: on a
// pseudo-terminal, and through ser2net's raw and RFC 2217 ports.
enum class Line { Pty, Raw, Rfc2217 };

class LeftInventoryingTest : public ::testing::TestWithParam<Line> {
  protected:
    void SetUp() override {
        uhfsim::ServerOptions options;
        options.lineBaud = 115200;
        options.module.reportPace = 0ms;
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        sim_->With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
        path_ = sim_->devicePath();
        if (GetParam() != Line::Pty) {
            ASSERT_FALSE(uhftest::Ser2net::Program().empty())
                << "ser2net is not installed (scripts/install-deps installs it)";
            ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
            path_ = server_.Url(GetParam() == Line::Raw ? uhftest::Ser2net::Port::Raw
                                                        : uhftest::Ser2net::Port::Rfc2217);
        }
    }
    void TearDown() override {
        server_.Stop();
        if (sim_) sim_->Stop();
    }

    std::unique_ptr<uhfsim::Server> sim_;
    uhftest::Ser2net server_;
    std::string path_;
};

TEST_P(LeftInventoryingTest, TheNextOpenStopsItAndItsCallsTakeOnlyTheirAnswers) {
    UHFReader* first = Open(path_);
    ASSERT_NE(first, nullptr) << server_.Log();
    ASSERT_EQ(UHFReaderInventory(first, 0, 0), UHF_OK);
    std::int32_t length = 0;
    std::uint8_t block[UHF_PC_EPC_MAX];
    ASSERT_EQ(UHFReaderGetReceived(first, &length, block), UHF_OK);
    EXPECT_EQ(UHFReaderClose(first), UHF_OK);
    ASSERT_TRUE(sim_->With([](uhfsim::Module& m) { return m.state().inventory.running; }));

    UHFReader* next = Open(path_);
    ASSERT_NE(next, nullptr) << server_.Log();
    EXPECT_FALSE(sim_->With([](uhfsim::Module& m) { return m.state().inventory.running; }));
    const std::uint8_t expected =
        sim_->With([](uhfsim::Module& m) { return m.state().settings.power; });
    for (int i = 0; i < 5; ++i) {
        std::uint8_t power = 0xEE;
        EXPECT_EQ(UHFReaderGetPower(next, &power), UHF_OK);
        EXPECT_EQ(power, expected);
    }
    EXPECT_EQ(UHFReaderClose(next), UHF_OK);
}

INSTANTIATE_TEST_SUITE_P(Lines, LeftInventoryingTest,
                         ::testing::Values(Line::Pty, Line::Raw, Line::Rfc2217),
                         [](const ::testing::TestParamInfo<Line>& info) {
                             switch (info.param) {
                                 case Line::Pty:
                                     return std::string("Pty");
                                 case Line::Raw:
                                     return std::string("Raw");
                                 case Line::Rfc2217:
                                     break;
                             }
                             return std::string("Rfc2217");
                         });

}  // namespace
}  // namespace uhfit
