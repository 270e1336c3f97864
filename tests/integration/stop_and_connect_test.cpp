// UHFOpenStopAndConnect against the simulated module on a pseudo-terminal
// and through ser2net: the exact frames it sends to a quiet module, a module
// that a client left inventorying (it closed without a stop, was killed
// with SIGKILL, or lost its connection to the server), whose reports never
// stand in for a later answer, and a line that never falls quiet.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "canary.h"
#include "pseudo_terminal.h"
#include "ser2net.h"
#include "sim_checks.h"
#include "sim_fixture.h"
#include "tied_child.h"

namespace uhfit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using uhftest::kCanary;
const Bytes kStopPlain{0xAA, 0x02, 0x12, 0x55};
const Bytes kStopCrc{0xAA, 0x04, 0x92, 0x8D, 0xCF, 0x55};
const Bytes kHandshakePlain{0xAA, 0x02, 0x00, 0x55};
const Bytes kHandshakeCrc{0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55};

// Reports back to back, as a line at `Baud` carries them.
template <unsigned Baud>
class BackToBackTest : public SimTest {
  protected:
    void Configure(uhfsim::ServerOptions& options) override {
        options.lineBaud = Baud;
        options.module.reportPace = std::chrono::milliseconds(0);
    }
};
using StopAndConnectTest = BackToBackTest<115200>;

// Ten GetPower exchanges in a row, each answered with the module's power.
void ExpectPowerAnswers(uhfsim::Server& sim) {
    const std::uint8_t expected =
        sim.With([](uhfsim::Module& m) { return m.state().settings.power; });
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        std::uint8_t power = kCanary;
        ASSERT_EQ(UHFGetPower(&power), 1) << UHFFailureText(UHFLastFailure());
        EXPECT_EQ(power, expected);
    }
}

TEST_F(StopAndConnectTest, StopsAQuietModuleThenShakesHands) {
    struct Case {
        bool crc;
        std::vector<Bytes> wire;
    } cases[] = {
        {false, {kStopPlain, kHandshakePlain}},
        {true, {kStopCrc, kHandshakeCrc}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crc ? "CRC" : "plain");
        c.crc ? UHFFlagCrcOn() : UHFFlafCrcOff();
        const std::uint64_t mark = uhftest::LastReceived(sim());
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(UHFLastFailure(), UHF_OK);
        EXPECT_EQ(uhftest::ReceivedWire(sim(), mark), c.wire);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        UHFCloseAndDisconnect();
    }
}

TEST_F(StopAndConnectTest, RefusesWhatUHFOpenAndConnectRefuses) {
    const std::uint64_t mark = uhftest::LastReceived(sim());
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenStopAndConnect(4, &status), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_REFUSED);
    EXPECT_EQ(status, kCanary);
    ASSERT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 1);
    // A second connect keeps the port it has.
    status = kCanary;
    EXPECT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_REFUSED);
    EXPECT_EQ(status, kCanary);
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(uhftest::ReceivedWire(sim(), mark).size(), 3u);  // stop, handshake, GetPower
}

// A client that goes away during a continuous inventory (it closes the port
// without a stop, as a crash does) leaves the module reporting; the next
// client's connect stops it, and every exchange after it gets its own answer.
TEST_F(StopAndConnectTest, RecoversAModuleLeftInventorying) {
    sim().With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    Connect();
    ASSERT_EQ(UHFInventory(0, 0), 1);
    std::int32_t length = 0;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    ASSERT_EQ(UHFGetReceived(&length, pcEpc), 1);
    UHFCloseAndDisconnect();
    ASSERT_TRUE(
        sim().WaitCounters([](const uhfsim::ServerCounters& c) { return c.bytesLost > 0; }));
    ASSERT_TRUE(sim().With([](uhfsim::Module& m) { return m.state().inventory.running; }));

    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(sim().With([](uhfsim::Module& m) { return m.state().inventory.running; }));
    ExpectPowerAnswers(sim());
}

// A line that keeps bringing bytes whatever it is sent never counts as
// quiet: the connect gives up within its bound, sends no handshake and
// leaves no port open.
TEST(StopAndConnect, GivesUpOnALineThatNeverFallsQuiet) {
    uhftest::PseudoTerminal line;
    ASSERT_TRUE(line.ok());
    // Raw from the start: a terminal's echo would send the noise back.
    termios raw{};
    ASSERT_EQ(tcgetattr(line.slave(), &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(line.slave(), TCSANOW, &raw), 0);
    std::atomic<bool> done{false};
    std::thread noise([&] {
        const std::uint8_t byte = 0x5A;
        while (!done) {
            pollfd p{line.master(), POLLOUT, 0};
            if (poll(&p, 1, 5) == 1 && write(line.master(), &byte, 1) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    UHFSetDevicePath("COM4:", line.path());
    std::uint8_t status = kCanary;
    const auto start = std::chrono::steady_clock::now();
    const std::uint8_t result = UHFOpenStopAndConnect(UHF_BAUD_115200, &status);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::int32_t failure = UHFLastFailure();
    done = true;
    noise.join();
    UHFSetDevicePath("COM4:", nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(failure, UHF_FAILURE_UNEXPECTED);
    EXPECT_EQ(status, kCanary);
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_NOT_CONNECTED);
    // Only the stop went out.
    std::uint8_t sent[64];
    const ssize_t n = read(line.master(), sent, sizeof sent);
    EXPECT_EQ(Bytes(sent, sent + (n > 0 ? n : 0)), kStopPlain);
}

// --- a client that went away, on every kind of line ------------------------

enum class Line { Pty, Raw, Rfc2217 };
enum class Loss { Killed, ServerRestarted };

struct Recovery {
    Line line;
    Loss loss;
};

// A client process in the middle of a continuous inventory, killed with
// SIGKILL once it has taken `reports` reports: the port closes without a stop.
void KillClientDuringInventory(int reports = 1) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = uhftest::ForkTied();
    if (child == 0) {
        std::uint8_t status = 0;
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX];
        if (!UHFOpenAndConnect(UHF_BAUD_115200, &status) || !UHFInventory(0, 0)) _exit(1);
        for (int i = 0; i < reports; ++i)
            if (!UHFGetReceived(&length, block)) _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(2);
        for (;;) UHFGetReceived(&length, block);
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool inventorying = poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    const int status = uhftest::KillAndReap(child);
    ASSERT_TRUE(inventorying) << "the client never reported a tag; wait status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Reports back to back on a 9600-baud line, which they outrun the most: a
// client killed after 30 of them (0.6 s) leaves a module that made a report
// each millisecond meanwhile. A module makes them no faster than its line
// carries them, so the next client's stop is answered within a frame or two
// of line time, and its connect finds the line quiet.
using SlowLineTest = BackToBackTest<9600>;

TEST_F(SlowLineTest, TheNextConnectWorksAfterALongInventoryWasKilled) {
    sim().With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    KillClientDuringInventory(30);
    if (HasFatalFailure()) return;
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 1)
        << UHFFailureText(UHFLastFailure());
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(sim().With([](uhfsim::Module& m) { return m.state().inventory.running; }));
    ExpectPowerAnswers(sim());
}

class RecoveryTest : public ::testing::TestWithParam<Recovery> {
  protected:
    void SetUp() override {
        uhfsim::ServerOptions options;
        options.lineBaud = 115200;
        options.module.reportPace = std::chrono::milliseconds(0);
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        sim_->With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
        std::string path = sim_->devicePath();
        if (GetParam().line != Line::Pty) {
            ASSERT_FALSE(uhftest::Ser2net::Program().empty())
                << "ser2net is not installed (scripts/install-deps installs it)";
            ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
            path = server_.Url(GetParam().line == Line::Raw ? uhftest::Ser2net::Port::Raw
                                                            : uhftest::Ser2net::Port::Rfc2217);
        }
        setenv("UHF_DEVICE_COM4", path.c_str(), 1);
    }

    void TearDown() override {
        UHFCloseAndDisconnect();
        unsetenv("UHF_DEVICE_COM4");
        server_.Stop();
        if (sim_) sim_->Stop();
    }

    // The server goes and comes back in the middle of this process's own
    // continuous inventory; the connection it had is dead.
    void RestartServerDuringInventory() {
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(UHF_BAUD_115200, &status), 1) << server_.Log();
        ASSERT_EQ(UHFInventory(0, 0), 1);
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX];
        ASSERT_EQ(UHFGetReceived(&length, block), 1);
        server_.Stop();
        std::string error;
        ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
        UHFCloseAndDisconnect();
    }

    std::unique_ptr<uhfsim::Server> sim_;
    uhftest::Ser2net server_;
};

std::string NameOf(const ::testing::TestParamInfo<Recovery>& info) {
    constexpr const char* kLines[] = {"Pty", "Raw", "Rfc2217"};
    return std::string(kLines[static_cast<int>(info.param.line)]) +
           (info.param.loss == Loss::Killed ? "ClientKilled" : "ServerRestarted");
}

INSTANTIATE_TEST_SUITE_P(Lines, RecoveryTest,
                         ::testing::Values(Recovery{Line::Pty, Loss::Killed},
                                           Recovery{Line::Raw, Loss::Killed},
                                           Recovery{Line::Rfc2217, Loss::Killed},
                                           Recovery{Line::Raw, Loss::ServerRestarted},
                                           Recovery{Line::Rfc2217, Loss::ServerRestarted}),
                         NameOf);

// The module reports on unasked until the next client's connect stops it;
// after that every exchange gets its own answer.
TEST_P(RecoveryTest, TheNextClientsConnectStopsTheModule) {
    if (GetParam().loss == Loss::Killed)
        KillClientDuringInventory();
    else
        RestartServerDuringInventory();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim_->With([](uhfsim::Module& m) { return m.state().inventory.running; }));

    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFOpenStopAndConnect(UHF_BAUD_115200, &status), 1)
        << UHFFailureText(UHFLastFailure()) << "\n"
        << server_.Log();
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(sim_->With([](uhfsim::Module& m) { return m.state().inventory.running; }));
    ExpectPowerAnswers(*sim_);
}

}  // namespace
}  // namespace uhfit
