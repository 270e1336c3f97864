// The simulator's in-process life cycle: one call to start it on its own
// pseudo-terminal, one to stop it, and nothing left behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "protocol.h"
#include "server.h"

namespace {

using uhfsim::Bytes;
using uhfsim::Frame;
using uhfsim::Server;
using uhfsim::ServerOptions;

// lstat examines the name itself and does not follow a link, so a symbolic link whose target has
// gone still counts as existing. With stat, a link left behind by Stop could look removed.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::set<std::string> Entries(const char* dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

std::size_t OpenDescriptors() {
    return Entries("/proc/self/fd").size();
}
std::size_t Threads() {
    return Entries("/proc/self/task").size();
}

// A minimal client of the pty: writes a request, reads one answer frame.
class Client {
  public:
    explicit Client(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            termios t{};
            tcgetattr(fd_, &t);
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    void Send(const Frame& f) {
        const Bytes wire = uhfsim::Wire(f);
        ASSERT_EQ(write(fd_, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    }
    // The next frame, or nullopt after 2 s or a closed line.
    std::optional<uhfsim::Decoder::Result> Receive() {
        uhfsim::Decoder d;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) return std::nullopt;
            std::uint8_t b;
            if (read(fd_, &b, 1) != 1) return std::nullopt;
            if (auto r = d.Push(b)) return r;
        }
    }

  private:
    int fd_ = -1;
};

// Writes three-byte records into the driver substitute, each on its own.
void WriteRecords(const std::string& driver, const std::vector<Bytes>& records) {
    // Opening a FIFO for writing alone blocks until a reader has it open, so the server must
    // already be running.
    const int d = open(driver.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    for (const Bytes& r : records)
        ASSERT_EQ(write(d, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    close(d);
}

TEST(SimServer, LaunchAnswersAndStopLeavesNothingBehind) {
    const std::size_t fds = OpenDescriptors();
    const std::size_t threads = Threads();
    std::string device, link, driver, dir;
    {
        ServerOptions o;
        o.driver = true;
        o.link = true;
        std::string error;
        auto sim = Server::Launch(o, &error);
        ASSERT_TRUE(sim) << error;
        device = sim->devicePath();
        link = sim->linkPath();
        driver = sim->driverPath();
        // Takes the text before the last slash: "/a/b/link" gives "/a/b". The driver substitute
        // must share this directory, which must itself be gone after Stop.
        dir = link.substr(0, link.rfind('/'));
        EXPECT_EQ(sim->clientPath(), link);
        EXPECT_EQ(driver.substr(0, driver.rfind('/')), dir);
        // readlink adds no terminating zero. The zeroed buffer and the one byte held back keep
        // target a valid string.
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(device, target);
        struct stat st {};
        ASSERT_EQ(stat(driver.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(Threads(), threads + 1);

        // Powered by the driver substitute: lines on, port routed to channel 1.
        WriteRecords(driver, {{4, 0, 0}, {10, 1, 0x02}, {6, 1, 1}});
        // The records travel through the FIFO and the request through the terminal, with no order
        // between the two. Without this wait the request could be handled before the lines are on.
        ASSERT_TRUE(sim->WaitDriverIdle());
        Client c(link);
        ASSERT_TRUE(c.ok());
        c.Send(Frame{0x00, {}});
        const std::optional<uhfsim::Decoder::Result> answer = c.Receive();
        ASSERT_TRUE(answer && answer->frame);
        EXPECT_EQ(answer->frame->code, 0x00);
        EXPECT_EQ(answer->frame->payload, Bytes{0x00});

        sim->Stop();
        sim->Stop();  // idempotent
        EXPECT_FALSE(sim->running());
        EXPECT_FALSE(Exists(link));
        EXPECT_FALSE(Exists(driver));
        EXPECT_FALSE(Exists(dir));
    }
    // Compared only after the block has ended, when the client and the server object have been
    // destroyed too.
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(SimServer, DestructorStopsAndRestartKeepsTheModel) {
    const std::size_t fds = OpenDescriptors();
    {
        Server sim{ServerOptions{}};
        ASSERT_TRUE(sim.Start());
        EXPECT_TRUE(sim.Start());  // already running: nothing new
        // Changes the model to a value that the handshake answer exposes. A restart that built a
        // new model would lose it, and the 0x01 expected below would not come back.
        sim.With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x01; });
        sim.Stop();
        ASSERT_TRUE(sim.Start());
        Client c(sim.devicePath());
        c.Send(Frame{0x00, {}});
        auto answer = c.Receive();
        ASSERT_TRUE(answer && answer->frame);
        EXPECT_EQ(answer->frame->payload, Bytes{0x01});
    }
    EXPECT_EQ(OpenDescriptors(), fds);
}

TEST(SimServer, StartReportsWhatFailedAndLeavesNothing) {
    const std::size_t fds = OpenDescriptors();
    char dir[] = "/tmp/uhf-sim-test.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string taken = std::string(dir) + "/taken";
    {
        std::FILE* f = std::fopen(taken.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    struct Case {
        const char* what;
        std::string driver, link;
    } cases[] = {
        {"driver path is a plain file", taken, ""},
        {"link path is a plain file", "", taken},
        {"driver in a missing directory", std::string(dir) + "/no/such/MIO1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        o.driverPath = c.driver;
        o.linkPath = c.link;
        std::string error;
        EXPECT_EQ(Server::Launch(o, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(Exists(taken));  // never removed: it is not the server's
        EXPECT_EQ(OpenDescriptors(), fds);
    }
    unlink(taken.c_str());
    rmdir(dir);
}

TEST(SimServer, UnplugMovesTheLinkToANewLine) {
    ServerOptions o;
    o.link = true;
    auto sim = Server::Launch(o);
    ASSERT_TRUE(sim);
    // The link is resolved when it is opened, so this client stays on the first terminal after the
    // link has moved.
    Client old(sim->clientPath());
    ASSERT_TRUE(old.ok());
    sim->Unplug();
    // The old line is dead: its reads end.
    EXPECT_FALSE(old.Receive());
    EXPECT_TRUE(sim->WaitIdle());
    char target[256] = {};
    ASSERT_GT(readlink(sim->linkPath().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim->devicePath(), target);
    EXPECT_EQ(sim->counters().unplugs, 1u);
    Client fresh(sim->clientPath());
    ASSERT_TRUE(fresh.ok());
    fresh.Send(Frame{0x80, {}});
    auto answer = fresh.Receive();
    ASSERT_TRUE(answer && answer->frame);
    EXPECT_EQ(answer->frame->code, 0x80);
}

TEST(SimServer, WaitDriverIdleReturnsOnceEveryRecordIsApplied) {
    ServerOptions o;
    o.driver = true;
    auto sim = Server::Launch(o);
    ASSERT_TRUE(sim);
    // Far more records than the server takes in one read, the last ones
    // deciding the lines and the channel.
    std::vector<Bytes> records;
    // The cast keeps the low eight bits, so the last of these records (i = 399) carries 399 - 256
    // = 143 = 0x8F. The 0x5A sent after the loop becomes the high byte, which gives the 0x5A8F
    // expected below.
    for (int i = 0; i < 400; ++i) records.push_back({10, 1, static_cast<std::uint8_t>(i)});
    records.push_back({8, 1, 0x5A});
    records.push_back({6, 1, 2});
    WriteRecords(sim->driverPath(), records);
    ASSERT_TRUE(sim->WaitDriverIdle());
    const uhfsim::IoState io = sim->With([](uhfsim::Module& m) { return m.state().io; });
    // 400 records from the loop and two after it make 402, so a dropped record shows even where a
    // later one overwrote its value.
    EXPECT_EQ(io.requests, records.size());
    EXPECT_EQ(io.lines, 0x5A8F);
    EXPECT_EQ(io.channel, 2);

    sim->Stop();
    EXPECT_FALSE(sim->WaitDriverIdle(std::chrono::milliseconds(10)));
    auto plain = Server::Launch(ServerOptions{});
    ASSERT_TRUE(plain);
    EXPECT_TRUE(
        plain->WaitDriverIdle(std::chrono::milliseconds(0)));  // no driver: nothing to wait for
}

TEST(SimServer, WaitFinishedCoversFramesTheModuleSendsLater) {
    ServerOptions o;
    o.module.reportPace = std::chrono::milliseconds(60);
    auto sim = Server::Launch(o);
    ASSERT_TRUE(sim);
    Client c(sim->devicePath());
    ASSERT_TRUE(c.ok());
    // The buffered inventory: the acknowledgement now, the status frame a
    // pace later. Waiting for the request just written, then for the end.
    c.Send(Frame{0x40, {0, 0, 0, 0}});
    // The number counts the requests received since launch: 1 here, then 2 and 3 below. A wait
    // without it could succeed before the server has read the bytes just written.
    ASSERT_TRUE(sim->WaitFinished(1, std::chrono::seconds(5)));
    const auto frames = sim->sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].intended.payload, Bytes{0x01});
    EXPECT_EQ(frames[1].intended.payload, (Bytes{0x00, 0x00, 0x05}));
    for (const auto& f : frames) {
        EXPECT_TRUE(f.complete);
        EXPECT_LE(f.startedAt, f.completedAt);
    }
    // Measured from the end of the first frame to the start of the second, with 5 ms of slack
    // under the 60 ms pace.
    EXPECT_GE(frames[1].startedAt - frames[0].completedAt, std::chrono::milliseconds(55));
    const auto received = sim->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_LE(received[0].receivedAt, frames[0].startedAt);

    // A continuous inventory that starts over never finishes; once stopped
    // it has, with the stop's answer sent.
    sim->With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    c.Send(Frame{0x10, {}});
    // This wait has to run out: 300 ms is five paces of 60 ms, and the inventory keeps starting
    // over.
    EXPECT_FALSE(sim->WaitFinished(2, std::chrono::milliseconds(300)));
    c.Send(Frame{0x12, {}});
    ASSERT_TRUE(sim->WaitFinished(3, std::chrono::seconds(5)));
    EXPECT_EQ(sim->sent().back().intended.code, 0x12);
    EXPECT_TRUE(sim->sent().back().complete);

    sim->Stop();
    EXPECT_FALSE(sim->WaitFinished(std::chrono::milliseconds(10)));
}

// A simulator on a 115200-baud line whose continuous inventory starts over
// until stopped, a report due each `pace`.
constexpr unsigned kLineBaud = 115200;
std::unique_ptr<Server> LaunchRepeating(std::chrono::milliseconds pace) {
    ServerOptions o;
    o.module.reportPace = pace;
    o.lineBaud = kLineBaud;
    auto sim = Server::Launch(o);
    if (sim) sim->With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    return sim;
}

// A module keeps inventorying when its host lets go of the line, as a real
// one does: its reports go out at the line's pace all the same and are lost
// while nobody holds the line, and what the last holder left unread is gone
// for the next one.
TEST(SimServer, ReportsSentWhileNobodyHoldsTheLineAreLost) {
    auto sim = LaunchRepeating(std::chrono::milliseconds(2));
    ASSERT_TRUE(sim);
    using Counters = uhfsim::ServerCounters;
    {
        Client a(sim->devicePath());
        ASSERT_TRUE(a.ok());
        a.Send(Frame{0x10, {}});
        // A few reports wait unread in the line when it closes.
        ASSERT_TRUE(sim->WaitCounters([](const Counters& c) { return c.sent >= 4; }));
    }
    ASSERT_TRUE(sim->WaitCounters([](const Counters& c) { return c.bytesLost > 0; }));
    const Counters before = sim->counters();
    ASSERT_TRUE(
        sim->WaitCounters([&](const Counters& c) { return c.bytesLost > before.bytesLost + 100; }));
    const std::uint64_t out = sim->counters().bytesOut;
    EXPECT_EQ(out, before.bytesOut);

    // The next holder finds the module still reporting, unasked.
    Client b(sim->devicePath());
    ASSERT_TRUE(b.ok());
    const auto report = b.Receive();
    ASSERT_TRUE(report && report->frame);
    EXPECT_EQ(report->frame->code, 0x10);
    EXPECT_GT(sim->counters().bytesOut, out);
    // It too lets go with reports unread; the module goes quiet once that
    // has been seen.
    const std::uint64_t sent = sim->counters().sent;
    ASSERT_TRUE(sim->WaitCounters([&](const Counters& c) { return c.sent >= sent + 3; }));
    b.Close();
    const std::uint64_t lostNow = sim->counters().bytesLost;
    ASSERT_TRUE(sim->WaitCounters([&](const Counters& c) { return c.bytesLost > lostNow; }));
    sim->With([](uhfsim::Module& m) { m.state().inventory.running = false; });
    ASSERT_TRUE(sim->WaitIdle());

    Client c(sim->devicePath());
    ASSERT_TRUE(c.ok());
    int waiting = -1;
    ASSERT_EQ(ioctl(c.fd(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    // Frames that went out to nobody are not counted as sent.
    const auto frames = sim->sent();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const uhfsim::SentFrame& f) { return !f.complete; }));
}

// A module makes its reports no faster than its line carries them. With
// reports back to back on a 115200-baud line it holds at most a frame or
// two that wait for the line, however long the inventory has run, so a stop
// is answered within that much line time and the line is quiet after it.
TEST(SimServer, APacedLineBoundsTheReportsAheadOfAStop) {
    auto sim = LaunchRepeating(std::chrono::milliseconds(0));
    ASSERT_TRUE(sim);
    Client c(sim->devicePath());
    ASSERT_TRUE(c.ok());
    c.Send(Frame{0x10, {}});
    // Half a second of line time: reports made each millisecond would be
    // hundreds ahead of the line by now.
    for (int i = 0; i < 300; ++i) {
        const auto report = c.Receive();
        ASSERT_TRUE(report && report->frame) << i;
    }
    c.Send(Frame{0x12, {}});
    for (;;) {
        const auto frame = c.Receive();
        ASSERT_TRUE(frame && frame->frame) << "no answer to the stop";
        if (frame->frame->code == 0x12) break;
    }
    ASSERT_TRUE(sim->WaitFinished(2, std::chrono::seconds(5)));

    const auto received = sim->received();
    ASSERT_EQ(received.size(), 2u);
    const auto stopArrived = received.back().receivedAt;
    const auto frames = sim->sent();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().intended.code, 0x12);
    EXPECT_TRUE(frames.back().complete);
    // What went out on the line between the stop's arrival and its answer.
    std::size_t held = 0;
    std::size_t heldBytes = 0;
    for (auto f = frames.rbegin() + 1; f != frames.rend() && f->completedAt > stopArrived; ++f) {
        ++held;
        heldBytes += f->wire.size();
    }
    EXPECT_LE(held, Server::kTransmitAhead)
        << heldBytes * 10'000 / kLineBaud << " ms of line time ahead of the answer";
    // The line is quiet after the answer.
    int waiting = -1;
    ASSERT_EQ(ioctl(c.fd(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
}

}  // namespace
