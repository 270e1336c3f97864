// The POSIX backend's failure paths: the library's core and backend, built
// with the fault-injecting system call seam (support/syscall_faults.h),
// against the simulated module on a pseudo-terminal and, for network ports,
// through ser2net. Each row makes one system call (or a few) fail with a
// chosen errno where an operation reaches it, and checks the result, the
// out-parameter, the failure reason and errno the library reports, what
// reached the module, that no descriptor is left open, and that the port is
// free and works again once the fault is gone.
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "canary.h"
#include "line_state.h"
#include "platform/network.h"
#include "platform/platform.h"
#include "pseudo_terminal.h"
#include "ser2net.h"
#include "sim_checks.h"
#include "sim_fixture.h"
#include "syscall_faults.h"
#include "tied_child.h"

namespace uhfit {
namespace {

namespace faults = uhftest::syscalls;
namespace os = uhf::platform;
using faults::Call;
using faults::Rule;
using Bytes = std::vector<std::uint8_t>;
using Port = uhftest::Ser2net::Port;

using uhftest::kCanary;
constexpr std::uint8_t kModulePower = 0x1E;  // the simulated module's output power
const Bytes kHandshake{0xAA, 0x02, 0x00, 0x55};
const Bytes kGetPower{0xAA, 0x02, 0x01, 0x55};

// What a row runs with its faults armed.
enum class Op : std::uint8_t {
    Connect,   // UHFOpenAndConnect
    Exchange,  // UHFGetPower on a port connected without faults
    Close,     // UHFCloseAndDisconnect of a port connected without faults
    Init,      // UHFInit through the driver
};

constexpr Op kConnect = Op::Connect;
constexpr Op kExchange = Op::Exchange;
constexpr Op kClose = Op::Close;
constexpr Op kInit = Op::Init;
constexpr std::int32_t kDevice = UHF_FAILURE_DEVICE;

struct Row {
    const char* name;
    std::vector<Rule> rules;
    Op op;
    std::uint8_t result;  // for Connect and Exchange
    std::int32_t failure;
    std::int32_t osError = 0;
    bool sent = true;  // the request reached the module
    bool refuseHandshake = false;
};

Rule Fail(Call call, int error, unsigned times = 1) {
    return Rule{.call = call, .error = error, .times = times};
}
Rule FailAfter(Call call, int error, unsigned after) {
    return Rule{.call = call, .error = error, .after = after};
}
// A call that succeeds with `result` without doing anything.
Rule Answer(Call call, int result) {
    return Rule{.call = call, .error = 0, .result = result};
}
Rule FailIoctl(unsigned long request, int error) {
    return Rule{.call = Call::Ioctl, .error = error, .request = request};
}
// A call that returns 0: a poll that timed out, a read at the end of the
// stream, isatty's "not a terminal".
Rule Zero(Call call, int error = 0, unsigned times = 1) {
    return Rule{.call = call, .error = error, .times = times, .result = 0};
}
constexpr unsigned kEvery = 0;

std::string Describe(const Row& r) {
    std::string s;
    for (const Rule& rule : r.rules) {
        s += std::string(faults::CallName(rule.call)) + " -> " +
             (rule.result == 0 ? std::string("0") : std::strerror(rule.error)) + "; ";
    }
    return s;
}

// Runs `steps` in a child process whose standard input, output and error
// are closed, as a program started without them has them. Each step
// returns 0 when it went as it should; the child exits with the number of
// the first that did not (from 1), or 100 + the lowest descriptor the
// library used when that was one of the three, else 0.
int WithStandardStreamsClosed(const std::vector<std::function<bool()>>& steps) {
    const pid_t child = uhftest::ForkTied();
    if (child == 0) {
        for (int fd = 0; fd < 3; ++fd) close(fd);
        faults::Reset();
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (!steps[i]()) _exit(static_cast<int>(i) + 1);
        const int lowest = faults::LowestDescriptorUsed();
        _exit(lowest >= 0 && lowest < 3 ? 100 + lowest : 0);
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool Connects() {
    std::uint8_t status = kCanary;
    std::uint8_t power = kCanary;
    const bool ok = UHFOpenAndConnect(3, &status) == 1 && UHFGetPower(&power) == 1 &&
                    power == kModulePower && faults::LowestOpenDescriptor() >= 3;
    UHFCloseAndDisconnect();
    return ok && faults::OpenDescriptors() == 0;
}

// A descriptor that cannot be moved fails the open with its errno and
// leaves nothing open.
bool MoveFailsTheConnect() {
    faults::Arm(Fail(Call::Fcntl, EMFILE));
    std::uint8_t status = kCanary;
    const bool refused = UHFOpenAndConnect(3, &status) == 0 && status == kCanary &&
                         UHFLastFailure() == UHF_FAILURE_DEVICE && UHFLastOsError() == EMFILE;
    const bool armed = faults::Failed() == 1;
    faults::Reset();
    return refused && armed && faults::OpenDescriptors() == 0;
}

class BackendFaultTest : public SimTest {
  protected:
    void Configure(uhfsim::ServerOptions& options) override { options.driver = true; }

    void SetUp() override {
        SimTest::SetUp();
        faults::Reset();
        // The module answers once powered up and routed.
        UHFInit();
        ASSERT_EQ(UHFLastFailure(), UHF_OK);
        ASSERT_TRUE(sim().WaitDriverIdle());
    }

    void TearDown() override {
        faults::Reset();
        SimTest::TearDown();
        EXPECT_EQ(faults::OpenDescriptors(), 0) << "a descriptor was left open";
    }

    void Mark() { mark_ = uhftest::LastReceived(sim()); }
    std::vector<Bytes> Wire() { return uhftest::ReceivedWire(sim(), mark_); }

    // Once the faults are gone the port is free and answers: a connect and
    // an exchange, and what the module received since the mark is what the
    // row sent and then these two.
    void ExpectTheLineWorks(std::vector<Bytes> before) {
        UHFCloseAndDisconnect();
        EXPECT_EQ(faults::OpenDescriptors(), 0) << "a descriptor was left open";
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1) << "the port is not free again";
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        EXPECT_EQ(power, kModulePower);
        before.push_back(kHandshake);
        before.push_back(kGetPower);
        EXPECT_EQ(Wire(), before);
        UHFCloseAndDisconnect();
    }

    std::uint64_t mark_ = 0;
};

class BackendFaultRowTest : public BackendFaultTest, public ::testing::WithParamInterface<Row> {};

TEST_P(BackendFaultRowTest, TheFailureIsReportedAndNothingIsLeftBehind) {
    const Row& row = GetParam();
    SCOPED_TRACE(Describe(row));
    if (row.op == Op::Exchange || row.op == Op::Close) Connect();
    if (row.refuseHandshake)
        sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x01; });
    Mark();
    faults::Reset();
    for (const Rule& r : row.rules) faults::Arm(r);

    std::uint8_t out = kCanary;
    std::uint8_t result = 0;
    bool portOpen = false;
    switch (row.op) {
        case Op::Connect:
            result = UHFOpenAndConnect(3, &out);
            EXPECT_EQ(out, result ? 0 : kCanary);
            portOpen = result == 1;
            break;
        case Op::Exchange:
            result = UHFGetPower(&out);
            EXPECT_EQ(out, result ? kModulePower : kCanary);
            portOpen = true;
            break;
        case Op::Close:
            UHFCloseAndDisconnect();
            break;
        case Op::Init:
            UHFInit();
            break;
    }
    const std::int32_t failure = UHFLastFailure();
    const std::int32_t osError = UHFLastOsError();
    const unsigned failed = faults::Failed();
    faults::Reset();

    EXPECT_GT(failed, 0u) << "no call the row names was reached";
    if (row.op == Op::Connect || row.op == Op::Exchange) {
        EXPECT_EQ(result, row.result);
    }
    EXPECT_EQ(failure, row.failure) << UHFFailureText(failure);
    EXPECT_EQ(osError, row.osError) << std::strerror(osError);
    EXPECT_EQ(faults::OpenDescriptors(), portOpen ? 1 : 0);
    if (row.refuseHandshake)
        sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x00; });
    ASSERT_TRUE(sim().WaitFinished());
    std::vector<Bytes> sent;
    if (row.sent && row.op == Op::Connect) sent.push_back(kHandshake);
    if (row.sent && row.op == Op::Exchange) sent.push_back(kGetPower);
    ExpectTheLineWorks(sent);
}

// One row per line: the table reads as a table.
// clang-format off
const Row kRows[] = {
    // Opening and taking the port: refused before anything is written.
    {"OpenFails", {Fail(Call::Open, EACCES)}, kConnect, 0, kDevice, EACCES, false},
    // A system call that fails without saying why is still a device failure with an errno.
    {"OpenFailsWithoutAReason", {Fail(Call::Open, 0)}, kConnect, 0, kDevice, EIO, false},
    {"NotATerminal", {Zero(Call::IsATty, ENOTTY)}, kConnect, 0, kDevice, ENOTTY, false},
    {"LockHeld", {Fail(Call::Flock, EWOULDBLOCK)}, kConnect, 0, kDevice, EBUSY, false},
    {"LockFails", {Fail(Call::Flock, ENOLCK)}, kConnect, 0, kDevice, ENOLCK, false},
    {"ExclusiveModeFails", {FailIoctl(TIOCEXCL, EIO)}, kConnect, 0, kDevice, EIO, false},
    // The port is the process's controlling terminal (tcgetsid answers).
    {"ControllingTerminal", {Answer(Call::TcGetSid, 1)}, kConnect, 0, kDevice, ENOTTY, false},
    // What the open cannot find out is not held against the port.
    {"DeviceNumberUnknown", {Fail(Call::Fstat, EIO)}, kConnect, 1, UHF_OK},
    // The line's settings (saved, read, read again and set): a connect
    // reports only what the handshake finds, unless the handshake fails too.
    {"SettingsNotSaved", {Fail(Call::TcGetAttr, EIO)}, kConnect, 1, UHF_OK},
    {"SettingsNotRead", {FailAfter(Call::TcGetAttr, EIO, 1)}, kConnect, 1, UHF_OK},
    {"SettingsNotWritten", {FailAfter(Call::TcGetAttr, EIO, 2)}, kConnect, 1, UHF_OK},
    {"SettingsNotSet", {Fail(Call::TcSetAttr, EINVAL)}, kConnect, 1, UHF_OK},
    {"SettingsNotSetAndHandshakeRefused", {Fail(Call::TcSetAttr, EINVAL)}, kConnect, 0, kDevice, EINVAL, true, true},
    // Writing the request.
    {"HandshakeWriteFails", {Fail(Call::Write, EIO)}, kConnect, 0, kDevice, EIO, false},
    {"WriteFails", {Fail(Call::Write, EIO)}, kExchange, 0, kDevice, EIO, false},
    {"WriteInterrupted", {Fail(Call::Write, EINTR)}, kExchange, 1, UHF_OK},
    {"WriteWaitsForRoom", {Fail(Call::Write, EAGAIN)}, kExchange, 1, UHF_OK},
    {"NoRoomBeforeTheTimeOut", {Fail(Call::Write, EAGAIN), Zero(Call::Poll)}, kExchange, 0, kDevice, ETIMEDOUT, false},
    {"PollForRoomFails", {Fail(Call::Write, EAGAIN), Fail(Call::Poll, ENOMEM)}, kExchange, 0, kDevice, ENOMEM, false},
    {"PollForRoomInterrupted", {Fail(Call::Write, EAGAIN), Fail(Call::Poll, EINTR)}, kExchange, 1, UHF_OK},
    // The drain and the purges: a queue the backend cannot ask about is
    // taken as sent or empty.
    {"OutputQueueUnknown", {FailIoctl(TIOCOUTQ, EIO)}, kExchange, 1, UHF_OK},
    {"ReceivePurgeFails", {Fail(Call::TcFlush, EIO)}, kExchange, 1, UHF_OK},
    // Receiving the answer.
    {"PollFails", {Fail(Call::Poll, ENOMEM, kEvery)}, kExchange, 0, kDevice, ENOMEM},
    {"PollInterrupted", {Fail(Call::Poll, EINTR)}, kExchange, 1, UHF_OK},
    {"PollTimesOut", {Zero(Call::Poll, 0, kEvery)}, kExchange, 0, UHF_FAILURE_NO_ANSWER},
    {"HandshakeReadFails", {Fail(Call::Read, EIO, kEvery)}, kConnect, 0, kDevice, EIO},
    {"ReadFailsWhileHunting", {Fail(Call::Read, EIO)}, kExchange, 1, UHF_OK},
    {"ReadFails", {Fail(Call::Read, EIO, kEvery)}, kExchange, 0, kDevice, EIO},
    {"ReadInterrupted", {Fail(Call::Read, EINTR)}, kExchange, 1, UHF_OK},
    {"ReadFindsNothing", {Fail(Call::Read, EAGAIN)}, kExchange, 1, UHF_OK},
    {"ReadNeverFindsAnything", {Fail(Call::Read, EAGAIN, kEvery)}, kExchange, 0, UHF_FAILURE_NO_ANSWER},
    {"LineGone", {Zero(Call::Read, 0, kEvery)}, kExchange, 0, kDevice, EIO},
    // Closing: the port is given up whatever fails.
    {"SettingsNotRestored", {Fail(Call::TcSetAttr, EIO)}, kClose, 0, UHF_OK},
    {"ExclusiveModeNotGivenBack", {FailIoctl(TIOCNXCL, EIO)}, kClose, 0, UHF_OK},
    {"CloseFails", {Fail(Call::Close, EIO)}, kClose, 0, UHF_OK},
    // The driver: each request is recorded as it fails, and the call goes on.
    {"DriverOpenFails", {Fail(Call::Open, ENXIO)}, kInit, 0, kDevice, ENXIO},
    {"DriverKindUnknown", {Fail(Call::Fstat, EIO)}, kInit, 0, kDevice, ENOTTY},
    {"DriverHeld", {Fail(Call::Flock, EWOULDBLOCK)}, kInit, 0, kDevice, EBUSY},
    {"DriverWriteFails", {Fail(Call::Write, EPIPE)}, kInit, 0, kDevice, EPIPE},
    {"DriverFull", {Fail(Call::Write, EAGAIN), Zero(Call::Poll)}, kInit, 0, kDevice, ETIMEDOUT},
    {"DriverCloseFails", {Fail(Call::Close, EIO)}, kInit, 0, UHF_OK},
    {"PowerUpPauseInterrupted", {Fail(Call::Nanosleep, EINTR)}, kInit, 0, UHF_OK},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, BackendFaultRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// A line whose other side holds it (hardware flow control, CTS low) takes
// nothing: the drain gives up, and what is still queued would make the
// kernel's close wait for the port's closing_wait. Closing discards it
// first, after a failed exchange and after a failed handshake alike.
TEST_F(BackendFaultTest, ClosingNeverWaitsForOutputTheLineHoldsBack) {
    for (const bool handshake : {false, true}) {
        SCOPED_TRACE(handshake ? "handshake" : "exchange");
        if (!handshake) Connect();
        faults::Reset();
        faults::HoldOutput(4);
        std::uint8_t out = kCanary;
        EXPECT_EQ(handshake ? UHFOpenAndConnect(3, &out) : UHFGetPower(&out), 0);
        EXPECT_EQ(out, kCanary);
        EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
        EXPECT_EQ(UHFLastOsError(), ETIMEDOUT);
        UHFCloseAndDisconnect();
        EXPECT_EQ(faults::ClosesWithOutputHeld(), 0u)
            << "the port was closed with output queued: the close waits on the line";
        EXPECT_EQ(faults::OpenDescriptors(), 0);
        faults::Reset();
        ASSERT_TRUE(sim().WaitFinished());
    }
    // Should the flush fail, the close is left to the kernel, and the port
    // is given up all the same.
    Connect();
    faults::HoldOutput(4);
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);
    faults::Arm(Fail(Call::TcFlush, EIO));
    UHFCloseAndDisconnect();
    EXPECT_EQ(faults::Failed(), 1u);
    EXPECT_EQ(faults::ClosesWithOutputHeld(), 1u);
    EXPECT_EQ(faults::OpenDescriptors(), 0);
}

// Every reception purges the transmit queue, but asks the driver what the
// queue holds only when bytes may wait there: not after a drain that saw it
// empty with nothing written since, so an exchange looks once (its drain)
// and a receive-only call not at all. After a drain that gave up on a line
// that took nothing, the next reception asks and throws the bytes away, and
// the exchange after it works.
TEST_F(BackendFaultTest, TheTransmitPurgeAsksTheDriverOnlyWhenBytesMayWait) {
    Connect();
    std::uint8_t power = kCanary;
    std::int32_t length = -1;
    std::uint8_t pcEpc[UHF_PC_EPC_MAX];
    faults::Reset();
    ASSERT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(faults::Calls(Call::Ioctl), 1u);
    faults::Reset();
    EXPECT_EQ(UHFGetReceived(&length, pcEpc), 0);  // nothing to collect
    EXPECT_EQ(faults::Calls(Call::Ioctl), 0u);

    faults::HoldOutput(4);
    EXPECT_EQ(UHFGetPower(&power), 0);
    EXPECT_EQ(UHFLastOsError(), ETIMEDOUT);
    const unsigned asked = faults::Calls(Call::Ioctl);
    const unsigned flushed = faults::Calls(Call::TcFlush);
    EXPECT_EQ(UHFGetReceived(&length, pcEpc), 0);  // the exchange's late answer is no report
    EXPECT_EQ(faults::Calls(Call::Ioctl), asked + 1);
    EXPECT_EQ(faults::Calls(Call::TcFlush), flushed + 1);
    power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(power, kModulePower);
    EXPECT_EQ(length, -1);
}

// The console and the virtual consoles, by their device numbers (played by
// the seam on the module's pseudo-terminal): refused as the port and as the
// driver before anything is written or set. Serial lines and other
// terminals beside them are taken.
TEST_F(BackendFaultTest, TheConsoleAndVirtualConsolesAreNeverTaken) {
    struct Case {
        unsigned major = 0, minor = 0;
        bool refused = false;
    };
    const Case cases[] = {
        {.major = 4, .minor = 0, .refused = true},   // tty0
        {.major = 4, .minor = 1, .refused = true},   // tty1
        {.major = 4, .minor = 63, .refused = true},  // tty63
        {.major = 4, .minor = 64},                   // ttyS0
        {.major = 5, .minor = 0, .refused = true},   // tty
        {.major = 5, .minor = 1, .refused = true},   // console
        {.major = 5, .minor = 2},                    // ptmx
        {.major = 136, .minor = 0},                  // pts/0
        {.major = 188, .minor = 0},                  // ttyUSB0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        const LineState before = LineOf(sim().devicePath());
        const std::uint32_t records =
            sim().With([](uhfsim::Module& m) { return m.state().io.requests; });
        Mark();
        faults::PretendDevice(c.major, c.minor);
        std::uint8_t status = kCanary;
        const std::uint8_t connected = UHFOpenAndConnect(3, &status);
        const std::int32_t connectFailure = UHFLastFailure();
        const std::int32_t connectError = UHFLastOsError();
        UHFCloseAndDisconnect();
        SerialPortSwitch_Ex(1);
        const std::int32_t driverFailure = UHFLastFailure();
        const std::int32_t driverError = UHFLastOsError();
        faults::PretendDevice(0, 0);
        ASSERT_TRUE(sim().WaitDriverIdle());
        ASSERT_TRUE(sim().WaitFinished());
        const std::uint32_t taken =
            sim().With([](uhfsim::Module& m) { return m.state().io.requests; }) - records;
        EXPECT_EQ(faults::OpenDescriptors(), 0);
        if (c.refused) {
            EXPECT_EQ(connected, 0);
            EXPECT_EQ(status, kCanary);
            EXPECT_EQ(connectFailure, UHF_FAILURE_DEVICE);
            EXPECT_EQ(connectError, ENOTTY);
            EXPECT_EQ(driverFailure, UHF_FAILURE_DEVICE);
            EXPECT_EQ(driverError, ENOTTY);
            EXPECT_TRUE(Wire().empty());
            EXPECT_EQ(taken, 0u);
            const LineState after = LineOf(sim().devicePath());
            EXPECT_EQ(after.ospeed, before.ospeed);
            EXPECT_EQ(after.lflag, before.lflag);
        } else {
            EXPECT_EQ(connected, 1);
            EXPECT_EQ(connectFailure, UHF_OK);
            EXPECT_EQ(driverFailure, UHF_OK);
            EXPECT_EQ(Wire(), std::vector<Bytes>{kHandshake});
            EXPECT_EQ(taken, 1u);
        }
    }
}

// The backend's own contract, called through its table as the core calls it.
TEST_F(BackendFaultTest, NamesAndPathsTheBackendCannotTakeAreRefused) {
    for (const char* name :
         {"", ":", "4:", "COM", "COM:", "COM4", "com4:", "COM4:x", "COM256:", "COMPORTS1:"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(os::SetDevicePath(name, "/dev/null"));
        EXPECT_EQ(os::OpenSerial(name), os::kNoHandle);
        EXPECT_EQ(os::LastError(), ENODEV);
        EXPECT_EQ(os::OpenDriver(name), os::kNoHandle);
        EXPECT_EQ(os::LastError(), ENODEV);
    }
    // Names of the right shape that reach no device of their own.
    for (const char* name : {"LPT1:", "COM0:"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(os::OpenSerial(name), os::kNoHandle);
        EXPECT_EQ(os::LastError(), ENODEV);
    }
    EXPECT_FALSE(os::SetDevicePath("COM4:", ""));
    EXPECT_FALSE(os::SetDevicePath("COM4:", std::string(PATH_MAX, 'x').c_str()));
    // Two names have a path of their own at a time.
    ASSERT_TRUE(os::SetDevicePath("COM4:", sim().clientPath().c_str()));
    ASSERT_TRUE(os::SetDevicePath("MIO1:", sim().driverPath().c_str()));
    EXPECT_FALSE(os::SetDevicePath("COM5:", "/dev/null"));
    EXPECT_TRUE(os::SetDevicePath("COM5:", nullptr));
    EXPECT_TRUE(os::SetDevicePath("COM4:", nullptr));
    EXPECT_TRUE(os::SetDevicePath("MIO1:", nullptr));
    // Named nowhere else, the driver is /dev/mio1.
    unsetenv("UHF_DEVICE_MIO1");
    if (access("/dev/mio1", F_OK) != 0) {
        EXPECT_EQ(os::OpenDriver("MIO1:"), os::kNoHandle);
        EXPECT_EQ(os::LastError(), ENOENT);
    }
    EXPECT_EQ(faults::OpenDescriptors(), 0);
    // Named nowhere, each name reaches its default path (the open itself
    // refused, so that no device of this machine is touched): COMn is
    // ttyS(n-1), MIOn is mion.
    unsetenv("UHF_DEVICE_COM4");
    const struct {
        const char* name;
        const char* path;
        bool driver;
    } defaults[] = {
        {"COM4:", "/dev/ttyS3", false},
        {"COM1:", "/dev/ttyS0", false},
        {"MIO1:", "/dev/mio1", true},
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.name);
        faults::Reset();
        faults::Arm(Fail(Call::Open, ENOENT));
        EXPECT_EQ(d.driver ? os::OpenDriver(d.name) : os::OpenSerial(d.name), os::kNoHandle);
        EXPECT_EQ(os::LastError(), ENOENT);
        EXPECT_STREQ(faults::LastOpenPath(), d.path);
    }
    faults::Reset();
    // And through the library's own calls.
    faults::Arm(Fail(Call::Open, ENOENT));
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    EXPECT_STREQ(faults::LastOpenPath(), "/dev/ttyS3");
    faults::Reset();
}

// Network paths at the bounds of their parts: a host of 255 characters is
// one (256 is not), a port of five digits is one even with leading zeros
// (six are not), and an IPv6 address must close its bracket.
TEST(NetworkPath, PartsAtTheirBoundsAreTakenOrRefused) {
    namespace net = uhf::platform::network;
    const std::string host255(255, 'h');
    const struct {
        std::string path;
        bool taken;
        const char* host;  // when taken
        const char* port;
    } cases[] = {
        {"tcp://" + host255 + ":4001", true, nullptr, "4001"},
        {"tcp://" + host255 + "h:4001", false, nullptr, nullptr},
        {"rfc2217://127.0.0.1:04001", true, "127.0.0.1", "04001"},
        {"rfc2217://127.0.0.1:00080", true, "127.0.0.1", "00080"},
        {"rfc2217://127.0.0.1:004001", false, nullptr, nullptr},
        {"tcp://127.0.0.1:000000", false, nullptr, nullptr},
        {"tcp://127.0.0.1:65535", true, "127.0.0.1", "65535"},
        {"tcp://[::1]:4001", true, "::1", "4001"},
        {"tcp://[::1:4001", false, nullptr, nullptr},
        {"tcp://[", false, nullptr, nullptr},
        // What lies past the end of the path is never read: here a port.
        {std::string("tcp://[::1\0:4001", 16), false, nullptr, nullptr},
        {"rfc2217://[fe80::1%eth0", false, nullptr, nullptr},
        {"tcp://[]:4001", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size() > 40
                         ? c.path.substr(0, 12) + "... " + std::to_string(c.path.size())
                         : c.path);
        net::Address address{};
        std::memset(&address, 0x5A, sizeof address);
        // On the heap in exactly its size (and what follows an embedded
        // terminator), so that the sanitizers see any read past its end.
        const std::unique_ptr<char[]> path(new char[c.path.size() + 1]);
        std::memcpy(path.get(), c.path.c_str(), c.path.size() + 1);
        errno = 0;
        EXPECT_EQ(net::ParsePath(path.get(), &address), c.taken);
        if (!c.taken) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        EXPECT_STREQ(address.host, c.host ? c.host : host255.c_str());
        EXPECT_STREQ(address.port, c.port);
    }
}

TEST_F(BackendFaultTest, HandlesThatAreNotThePortFailOrDoNothing) {
    const auto expectRefused = [](os::Handle h) {
        SCOPED_TRACE(h);
        os::LineSettings line{};
        std::span<const std::uint8_t> bytes;
        os::SetTimeouts(h, os::Timeouts{50, 50, 500, 50, 500});
        EXPECT_FALSE(os::GetLineSettings(h, &line));
        EXPECT_EQ(os::LastError(), EBADF);
        EXPECT_FALSE(os::SetLineSettings(h, os::LineSettings{9600, 8, 0, 0}));
        EXPECT_EQ(os::LastError(), EBADF);
        os::Purge(h, os::Queue::Receive);
        os::Purge(h, os::Queue::Transmit);
        EXPECT_EQ(os::Receive(h, &bytes), os::ReadOutcome::Failure);
        EXPECT_EQ(os::LastError(), EBADF);
        os::Consume(h, 1);
        EXPECT_FALSE(os::WriteByte(h, 0));
        EXPECT_EQ(os::LastError(), EBADF);
        EXPECT_FALSE(os::Drain(h));
        EXPECT_EQ(os::LastError(), EBADF);
        os::CloseSerial(h);
    };
    expectRefused(os::kNoHandle);
    const std::uint8_t channel = 1;
    EXPECT_FALSE(os::DriverControl(os::kNoHandle, 6, &channel, 1));
    EXPECT_EQ(os::LastError(), EBADF);
    os::CloseDriver(os::kNoHandle);

    // With the port open another handle is still not the port, and the
    // port is not opened twice.
    const os::Handle port = os::OpenSerial("COM4:");
    ASSERT_NE(port, os::kNoHandle);
    EXPECT_EQ(os::OpenSerial("COM4:"), os::kNoHandle);
    EXPECT_EQ(os::LastError(), EBUSY);
    expectRefused(port + 1);
    EXPECT_EQ(faults::OpenDescriptors(), 1);
    os::CloseSerial(port);
    EXPECT_EQ(faults::OpenDescriptors(), 0);
}

TEST_F(BackendFaultTest, LineSettingsOfTheTableAreSetAndReadBackAndOthersRefused) {
    const os::Handle port = os::OpenSerial("COM4:");
    ASSERT_NE(port, os::kNoHandle);
    for (const std::uint32_t baud : {9600u, 19200u, 57600u, 115200u}) {
        SCOPED_TRACE(baud);
        ASSERT_TRUE(os::SetLineSettings(port, os::LineSettings{baud, 8, 0, 0}));
        os::LineSettings line{};
        ASSERT_TRUE(os::GetLineSettings(port, &line));
        EXPECT_EQ(line.baudRate, baud);
        EXPECT_EQ(line.byteSize, 8);
        EXPECT_EQ(line.parity, 0);
        EXPECT_EQ(line.stopBits, 0);
    }
    const os::LineSettings refused[] = {
        {1200, 8, 0, 0}, {9600, 7, 0, 0}, {9600, 8, 2, 0}, {9600, 8, 0, 2}};
    for (const os::LineSettings& line : refused) {
        EXPECT_FALSE(os::SetLineSettings(port, line));
        EXPECT_EQ(os::LastError(), EINVAL);
    }
    os::CloseSerial(port);
}

TEST_F(BackendFaultTest, WritesBeyondTheTransmitQueueGoOutInPieces) {
    const os::Handle port = os::OpenSerial("COM4:");
    ASSERT_NE(port, os::kNoHandle);
    os::SetTimeouts(port, os::Timeouts{50, 50, 500, 50, 500});
    ASSERT_TRUE(os::SetLineSettings(port, os::LineSettings{115200, 8, 0, 0}));
    // Zero bytes: noise to the module, which waits for a start byte.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(os::WriteByte(port, 0x00));
    EXPECT_TRUE(os::Drain(port));
    EXPECT_GE(faults::Calls(Call::Write), 2u);
    // A piece that cannot be written fails the byte that needed room.
    faults::Arm(Fail(Call::Write, EIO));
    bool failed = false;
    for (int i = 0; i < 5000 && !failed; ++i) failed = !os::WriteByte(port, 0x00);
    EXPECT_TRUE(failed);
    EXPECT_EQ(os::LastError(), EIO);
    os::CloseSerial(port);
}

TEST_F(BackendFaultTest, ADrainOnALineNotYetSetGivesUpAtItsWriteTimeOut) {
    const os::Handle port = os::OpenSerial("COM4:");
    ASSERT_NE(port, os::kNoHandle);
    // Neither time-outs nor a baud rate set: the drain waits by the fastest
    // rate, and gives up as soon as the queue stops moving.
    faults::HoldOutput(4);
    ASSERT_TRUE(os::WriteByte(port, 0x00));
    EXPECT_FALSE(os::Drain(port));
    EXPECT_EQ(os::LastError(), ETIMEDOUT);
    os::CloseSerial(port);
    EXPECT_EQ(faults::ClosesWithOutputHeld(), 0u);
}

TEST_F(BackendFaultTest, ATerminalDriverWhoseSettingsCannotBeReadIsStillUsed) {
    const uhftest::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const char* name = pty.path();
    setenv("UHF_DEVICE_MIO1", name, 1);
    const LineState before = LineOf(name);
    faults::Arm(Fail(Call::TcGetAttr, EIO, kEvery));
    SerialPortSwitch_Ex(1);
    EXPECT_EQ(UHFLastFailure(), UHF_OK);
    faults::Reset();
    // Nothing was saved, so nothing was set.
    const LineState after = LineOf(name);
    EXPECT_EQ(after.lflag, before.lflag);
    EXPECT_EQ(after.oflag, before.oflag);
    EXPECT_EQ(faults::OpenDescriptors(), 0);
}

// Network ports through ser2net: the resolver, the socket, the connection,
// the Telnet negotiation, and the exchange's sends and reads.
// A program started with its standard streams closed: the port and the
// driver never take descriptor 0, 1 or 2, so that nothing the program
// prints can reach the module and no frame its terminal.
TEST_F(BackendFaultTest, ClosedStandardStreamsNeverGetTheDeviceOrTheDriver) {
    const auto powerUp = [] {
        UHFInit();
        return UHFLastFailure() == UHF_OK;
    };
    const int outcome = WithStandardStreamsClosed({Connects, powerUp, MoveFailsTheConnect});
    EXPECT_EQ(outcome, 0) << (outcome >= 100 ? "the library used a standard stream"
                                             : "a step failed");
}

struct NetRow {
    const char* name;
    std::vector<Rule> rules;
    uhftest::Ser2net::Port port;
    Op op;  // Connect or Exchange
    std::uint8_t result;
    std::int32_t failure;
    std::int32_t osError = 0;
};

Rule Resolver(int code, int error = 0) {
    return Rule{.call = Call::GetAddrInfo, .error = error, .result = code};
}

class NetworkPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(uhftest::Ser2net::Program().empty())
            << "ser2net is not installed (scripts/install-deps installs it)";
        faults::Reset();
        std::string error;
        sim_ = uhfsim::Server::Launch(uhfsim::ServerOptions{}, &error);
        ASSERT_TRUE(sim_) << error;
        ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
    }
    void TearDown() override {
        faults::Reset();
        UHFCloseAndDisconnect();
        unsetenv("UHF_DEVICE_COM4");
        server_.Stop();
        if (sim_) sim_->Stop();
        EXPECT_EQ(faults::OpenDescriptors(), 0) << "a descriptor was left open";
    }

    std::unique_ptr<uhfsim::Server> sim_;
    uhftest::Ser2net server_;
};

class NetworkFaultTest : public NetworkPortTest, public ::testing::WithParamInterface<NetRow> {};

// A network port checks the line settings as a terminal does; over RFC 2217
// the server sets them and confirms the rate, which is read back; a raw
// port's rate is the server's own, read back as 0. (One port per test:
// ser2net holds the device a moment after a client has gone.)
void ExpectLineSettingsChecked(const std::string& url, std::uint32_t readBack) {
    setenv("UHF_DEVICE_COM4", url.c_str(), 1);
    const os::Handle h = os::OpenSerial("COM4:");
    ASSERT_NE(h, os::kNoHandle) << std::strerror(os::LastError());
    EXPECT_FALSE(os::SetLineSettings(h, os::LineSettings{9600, 7, 0, 0}));
    EXPECT_EQ(os::LastError(), EINVAL);
    EXPECT_TRUE(os::SetLineSettings(h, os::LineSettings{57600, 8, 0, 0}));
    os::LineSettings line{};
    EXPECT_TRUE(os::GetLineSettings(h, &line));
    EXPECT_EQ(line.baudRate, readBack);
    EXPECT_EQ(line.byteSize, 8);
    os::CloseSerial(h);
}

TEST_F(NetworkPortTest, LineSettingsOutsideTheTableAreRefusedOnARawPort) {
    ExpectLineSettingsChecked(server_.Url(Port::Raw), 0);
}

TEST_F(NetworkPortTest, LineSettingsOutsideTheTableAreRefusedOverRfc2217) {
    ExpectLineSettingsChecked(server_.Url(Port::Rfc2217), 57600);
}

TEST_P(NetworkFaultTest, TheFailureIsReportedAndNothingIsLeftBehind) {
    const NetRow& row = GetParam();
    setenv("UHF_DEVICE_COM4", server_.Url(row.port).c_str(), 1);
    std::uint8_t out = kCanary;
    if (row.op == Op::Exchange) {
        ASSERT_EQ(UHFOpenAndConnect(3, &out), 1);
    }
    faults::Reset();
    for (const Rule& r : row.rules) faults::Arm(r);
    out = kCanary;
    const std::uint8_t result =
        row.op == Op::Exchange ? UHFGetPower(&out) : UHFOpenAndConnect(3, &out);
    const std::int32_t failure = UHFLastFailure();
    const std::int32_t osError = UHFLastOsError();
    const unsigned failed = faults::Failed();
    faults::Reset();
    EXPECT_GT(failed, 0u) << "no call the row names was reached";
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out, result == 0 ? kCanary : row.op == Op::Exchange ? kModulePower : 0);
    EXPECT_EQ(failure, row.failure) << UHFFailureText(failure);
    EXPECT_EQ(osError, row.osError) << std::strerror(osError);
    const bool portOpen = result == 1 || row.op == Op::Exchange;
    EXPECT_EQ(faults::OpenDescriptors(), portOpen ? 1 : 0);
    UHFCloseAndDisconnect();
    EXPECT_EQ(faults::OpenDescriptors(), 0);
    // The fault gone, the port connects and answers.
    ASSERT_TRUE(sim_->WaitFinished());
    ASSERT_EQ(UHFOpenAndConnect(3, &out), 1);
    out = kCanary;
    EXPECT_EQ(UHFGetPower(&out), 1);
    EXPECT_EQ(out, kModulePower);
}

// clang-format off
const NetRow kNetRows[] = {
    {"ResolverBusy", {Resolver(EAI_AGAIN)}, Port::Raw, kConnect, 0, kDevice, EAGAIN},
    {"ResolverOutOfMemory", {Resolver(EAI_MEMORY)}, Port::Raw, kConnect, 0, kDevice, ENOMEM},
    {"ResolverSystemError", {Resolver(EAI_SYSTEM, EMFILE)}, Port::Raw, kConnect, 0, kDevice, EMFILE},
    {"NoSuchHost", {Resolver(EAI_NONAME)}, Port::Raw, kConnect, 0, kDevice, ENXIO},
    {"SocketFails", {Fail(Call::Socket, EMFILE)}, Port::Raw, kConnect, 0, kDevice, EMFILE},
    {"ConnectRefused", {Fail(Call::Connect, ECONNREFUSED)}, Port::Raw, kConnect, 0, kDevice, ECONNREFUSED},
    {"ConnectTimesOut", {Fail(Call::Connect, EINPROGRESS), Zero(Call::Poll)}, Port::Raw, kConnect, 0, kDevice, ETIMEDOUT},
    {"ConnectPollFails", {Fail(Call::Connect, EINPROGRESS), Fail(Call::Poll, ENOMEM)}, Port::Raw, kConnect, 0, kDevice, ENOMEM},
    {"ConnectOutcomeUnreadable", {Fail(Call::Connect, EINPROGRESS), Fail(Call::GetSockOpt, EBADF)}, Port::Raw, kConnect, 0, kDevice, EBADF},
    {"OptionsRefused", {Fail(Call::SetSockOpt, ENOPROTOOPT, kEvery)}, Port::Raw, kConnect, 1, UHF_OK},
    {"NegotiationSendFails", {Fail(Call::Send, EPIPE)}, Port::Rfc2217, kConnect, 0, kDevice, EPIPE},
    {"NegotiationReadFails", {Fail(Call::Read, EIO, kEvery)}, Port::Rfc2217, kConnect, 0, kDevice, EIO},
    {"SendFails", {Fail(Call::Send, EPIPE, kEvery)}, Port::Raw, kExchange, 0, kDevice, EPIPE},
    {"ReadFails", {Fail(Call::Read, ECONNRESET, kEvery)}, Port::Raw, kExchange, 0, kDevice, ECONNRESET},
    {"ServerClosed", {Zero(Call::Read, 0, kEvery)}, Port::Raw, kExchange, 0, kDevice, ECONNRESET},
    {"UnsentUnknown", {FailIoctl(SIOCOUTQNSD, EIO)}, Port::Raw, kExchange, 1, UHF_OK},
    {"PurgeCannotCount", {FailIoctl(FIONREAD, EIO)}, Port::Rfc2217, kExchange, 1, UHF_OK},
    {"Rfc2217SendFails", {Fail(Call::Send, EPIPE, kEvery)}, Port::Rfc2217, kExchange, 0, kDevice, EPIPE},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Rows, NetworkFaultTest, ::testing::ValuesIn(kNetRows),
                         [](const ::testing::TestParamInfo<NetRow>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(NetworkPortTest, ClosedStandardStreamsNeverGetTheSocket) {
    for (const Port port : {Port::Raw, Port::Rfc2217}) {
        SCOPED_TRACE(server_.Url(port));
        setenv("UHF_DEVICE_COM4", server_.Url(port).c_str(), 1);
        const int outcome = WithStandardStreamsClosed({Connects, MoveFailsTheConnect});
        EXPECT_EQ(outcome, 0) << (outcome >= 100 ? "the library used a standard stream"
                                                 : "a step failed");
        ASSERT_TRUE(server_.WaitDeviceReleased());
    }
}

}  // namespace
}  // namespace uhfit
