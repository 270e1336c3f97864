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
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "canary.h"
#include "ser2net.h"
#include "sim_checks.h"
#include "sim_fixture.h"
#include "syscall_faults.h"

namespace uhfit {
namespace {

namespace faults = uhftest::syscalls;
using faults::Call;
using faults::Rule;
using Bytes = std::vector<std::uint8_t>;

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

const Row kRows[] = {
    // Opening and taking the port: refused before anything is written.
    {"OpenFails", {Fail(Call::Open, EACCES)}, Op::Connect, 0, UHF_FAILURE_DEVICE, EACCES, false},
    {"NotATerminal",
     {Zero(Call::IsATty, ENOTTY)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     ENOTTY,
     false},
    {"LockHeld",
     {Fail(Call::Flock, EWOULDBLOCK)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EBUSY,
     false},
    {"LockFails", {Fail(Call::Flock, ENOLCK)}, Op::Connect, 0, UHF_FAILURE_DEVICE, ENOLCK, false},
    {"ExclusiveModeFails",
     {FailIoctl(TIOCEXCL, EIO)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EIO,
     false},
    // What the open cannot find out is not held against the port.
    {"DeviceNumberUnknown", {Fail(Call::Fstat, EIO)}, Op::Connect, 1, UHF_OK},
    // The line's settings: a connect reports only what the handshake finds,
    // unless the handshake fails too.
    {"SettingsNotSaved", {Fail(Call::TcGetAttr, EIO)}, Op::Connect, 1, UHF_OK},
    {"SettingsNotRead",
     {Rule{.call = Call::TcGetAttr, .error = EIO, .after = 1}},
     Op::Connect,
     1,
     UHF_OK},
    {"SettingsNotSet", {Fail(Call::TcSetAttr, EINVAL)}, Op::Connect, 1, UHF_OK},
    {"SettingsNotSetAndHandshakeRefused",
     {Fail(Call::TcSetAttr, EINVAL)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EINVAL,
     true,
     true},
    // Writing the request.
    {"HandshakeWriteFails",
     {Fail(Call::Write, EIO)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EIO,
     false},
    {"WriteFails", {Fail(Call::Write, EIO)}, Op::Exchange, 0, UHF_FAILURE_DEVICE, EIO, false},
    {"WriteInterrupted", {Fail(Call::Write, EINTR)}, Op::Exchange, 1, UHF_OK},
    {"WriteWaitsForRoom", {Fail(Call::Write, EAGAIN)}, Op::Exchange, 1, UHF_OK},
    {"NoRoomBeforeTheTimeOut",
     {Fail(Call::Write, EAGAIN), Zero(Call::Poll)},
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     ETIMEDOUT,
     false},
    {"PollForRoomFails",
     {Fail(Call::Write, EAGAIN), Fail(Call::Poll, ENOMEM)},
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     ENOMEM,
     false},
    {"PollForRoomInterrupted",
     {Fail(Call::Write, EAGAIN), Fail(Call::Poll, EINTR)},
     Op::Exchange,
     1,
     UHF_OK},
    // The drain and the purges: a queue the backend cannot ask about is taken
    // as sent or empty.
    {"OutputQueueUnknown", {FailIoctl(TIOCOUTQ, EIO)}, Op::Exchange, 1, UHF_OK},
    {"ReceivePurgeFails", {Fail(Call::TcFlush, EIO)}, Op::Exchange, 1, UHF_OK},
    // Receiving the answer.
    {"PollFails", {Fail(Call::Poll, ENOMEM, kEvery)}, Op::Exchange, 0, UHF_FAILURE_DEVICE, ENOMEM},
    {"PollInterrupted", {Fail(Call::Poll, EINTR)}, Op::Exchange, 1, UHF_OK},
    {"PollTimesOut", {Zero(Call::Poll, 0, kEvery)}, Op::Exchange, 0, UHF_FAILURE_NO_ANSWER},
    {"HandshakeReadFails",
     {Fail(Call::Read, EIO, kEvery)},
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EIO},
    {"ReadFailsWhileHunting", {Fail(Call::Read, EIO)}, Op::Exchange, 1, UHF_OK},
    {"ReadFails", {Fail(Call::Read, EIO, kEvery)}, Op::Exchange, 0, UHF_FAILURE_DEVICE, EIO},
    {"ReadInterrupted", {Fail(Call::Read, EINTR)}, Op::Exchange, 1, UHF_OK},
    {"ReadFindsNothing", {Fail(Call::Read, EAGAIN)}, Op::Exchange, 1, UHF_OK},
    {"LineGone", {Zero(Call::Read, 0, kEvery)}, Op::Exchange, 0, UHF_FAILURE_DEVICE, EIO},
    // Closing: the port is given up whatever fails.
    {"SettingsNotRestored", {Fail(Call::TcSetAttr, EIO)}, Op::Close, 0, UHF_OK},
    {"ExclusiveModeNotGivenBack", {FailIoctl(TIOCNXCL, EIO)}, Op::Close, 0, UHF_OK},
    {"CloseFails", {Fail(Call::Close, EIO)}, Op::Close, 0, UHF_OK},
    // The driver: each request is recorded as it fails, and the call goes
    // on.
    {"DriverOpenFails", {Fail(Call::Open, ENXIO)}, Op::Init, 0, UHF_FAILURE_DEVICE, ENXIO},
    {"DriverKindUnknown", {Fail(Call::Fstat, EIO)}, Op::Init, 0, UHF_FAILURE_DEVICE, ENOTTY},
    {"DriverHeld", {Fail(Call::Flock, EWOULDBLOCK)}, Op::Init, 0, UHF_FAILURE_DEVICE, EBUSY},
    {"DriverWriteFails", {Fail(Call::Write, EPIPE)}, Op::Init, 0, UHF_FAILURE_DEVICE, EPIPE},
    {"DriverFull",
     {Fail(Call::Write, EAGAIN), Zero(Call::Poll)},
     Op::Init,
     0,
     UHF_FAILURE_DEVICE,
     ETIMEDOUT},
    {"DriverCloseFails", {Fail(Call::Close, EIO)}, Op::Init, 0, UHF_OK},
};

INSTANTIATE_TEST_SUITE_P(Rows, BackendFaultRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// The settings of the module's line, read by the test itself.
termios LineOf(const std::string& path) {
    termios t{};
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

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
        unsigned major, minor;
        bool refused;
    };
    const Case cases[] = {
        {4, 0, true},    {4, 1, true},    {4, 63, true},
        {4, 64, false},                                   // tty0, tty1, tty63, ttyS0
        {5, 0, true},    {5, 1, true},    {5, 2, false},  // tty, console, ptmx
        {136, 0, false}, {188, 0, false},                 // pts/0, ttyUSB0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        const termios before = LineOf(sim().devicePath());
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
            const termios after = LineOf(sim().devicePath());
            EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
            EXPECT_EQ(after.c_lflag, before.c_lflag);
        } else {
            EXPECT_EQ(connected, 1);
            EXPECT_EQ(connectFailure, UHF_OK);
            EXPECT_EQ(driverFailure, UHF_OK);
            EXPECT_EQ(Wire(), std::vector<Bytes>{kHandshake});
            EXPECT_EQ(taken, 1u);
        }
    }
}

// Network ports through ser2net: the resolver, the socket, the connection,
// the Telnet negotiation, and the exchange's sends and reads.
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

class NetworkFaultTest : public ::testing::TestWithParam<NetRow> {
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

using Port = uhftest::Ser2net::Port;

const NetRow kNetRows[] = {
    {"ResolverBusy", {Resolver(EAI_AGAIN)}, Port::Raw, Op::Connect, 0, UHF_FAILURE_DEVICE, EAGAIN},
    {"ResolverOutOfMemory",
     {Resolver(EAI_MEMORY)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     ENOMEM},
    {"ResolverSystemError",
     {Resolver(EAI_SYSTEM, EMFILE)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EMFILE},
    {"NoSuchHost", {Resolver(EAI_NONAME)}, Port::Raw, Op::Connect, 0, UHF_FAILURE_DEVICE, ENXIO},
    {"SocketFails",
     {Fail(Call::Socket, EMFILE)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EMFILE},
    {"ConnectRefused",
     {Fail(Call::Connect, ECONNREFUSED)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     ECONNREFUSED},
    {"ConnectTimesOut",
     {Fail(Call::Connect, EINPROGRESS), Zero(Call::Poll)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     ETIMEDOUT},
    {"ConnectPollFails",
     {Fail(Call::Connect, EINPROGRESS), Fail(Call::Poll, ENOMEM)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     ENOMEM},
    {"ConnectOutcomeUnreadable",
     {Fail(Call::Connect, EINPROGRESS), Fail(Call::GetSockOpt, EBADF)},
     Port::Raw,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EBADF},
    {"OptionsRefused",
     {Fail(Call::SetSockOpt, ENOPROTOOPT, kEvery)},
     Port::Raw,
     Op::Connect,
     1,
     UHF_OK},
    {"NegotiationSendFails",
     {Fail(Call::Send, EPIPE)},
     Port::Rfc2217,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EPIPE},
    {"NegotiationReadFails",
     {Fail(Call::Read, EIO, kEvery)},
     Port::Rfc2217,
     Op::Connect,
     0,
     UHF_FAILURE_DEVICE,
     EIO},
    {"SendFails",
     {Fail(Call::Send, EPIPE, kEvery)},
     Port::Raw,
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     EPIPE},
    {"ReadFails",
     {Fail(Call::Read, ECONNRESET, kEvery)},
     Port::Raw,
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     ECONNRESET},
    {"ServerClosed",
     {Zero(Call::Read, 0, kEvery)},
     Port::Raw,
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     ECONNRESET},
    {"UnsentUnknown", {FailIoctl(SIOCOUTQNSD, EIO)}, Port::Raw, Op::Exchange, 1, UHF_OK},
    {"PurgeCannotCount", {FailIoctl(FIONREAD, EIO)}, Port::Rfc2217, Op::Exchange, 1, UHF_OK},
    {"Rfc2217SendFails",
     {Fail(Call::Send, EPIPE, kEvery)},
     Port::Rfc2217,
     Op::Exchange,
     0,
     UHF_FAILURE_DEVICE,
     EPIPE},
};

INSTANTIATE_TEST_SUITE_P(Rows, NetworkFaultTest, ::testing::ValuesIn(kNetRows),
                         [](const ::testing::TestParamInfo<NetRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace uhfit
