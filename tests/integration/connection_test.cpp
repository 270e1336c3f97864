// Connecting over a real pseudo-terminal through the POSIX backend: the
// exact bytes the simulated module receives, the line settings, reconnects
// (also after the line was unplugged), how the device name is resolved,
// devices that are refused, and the exclusive hold on the port.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "canary.h"
#include "line_state.h"
#include "protocol.h"
#include "pseudo_terminal.h"
#include "sim_checks.h"
#include "sim_fixture.h"
#include "tied_child.h"

namespace uhfit {
namespace {

using Bytes = std::vector<std::uint8_t>;
using uhftest::kCanary;
const Bytes kHandshakePlain{0xAA, 0x02, 0x00, 0x55};
const Bytes kHandshakeCrc{0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55};

// A private directory for the files a test gives as the device.
class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/uhf-connection-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string Path(const char* name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

  private:
    std::string path_;
};

// Takes the advisory lock another opener would take; -1 when it is held.
int LockPort(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Puts the terminal into the state of a freshly opened line: canonical
// input with echo and signals, CR/LF translation, software flow control,
// output processing, 7 bits with parity at 1200 baud, and hardware flow
// control on, so that what the library sets and keeps shows afterwards.
void Cook(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag |= ICRNL | INLCR | IXON | IXOFF;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB | CRTSCTS;
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    // A pseudo-terminal keeps eight bits without parity whatever it is
    // asked, and the C library then reports EINVAL: what matters is that
    // the rest took.
    tcsetattr(fd, TCSANOW, &t);
    termios now{};
    ASSERT_EQ(tcgetattr(fd, &now), 0);
    close(fd);
    ASSERT_EQ(now.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    ASSERT_NE(now.c_cflag & CRTSCTS, 0u);
    ASSERT_EQ(cfgetospeed(&now), static_cast<speed_t>(B1200));
}

class ConnectionTest : public SimTest {
  protected:
    // A stable link that follows the line when it is unplugged.
    void Configure(uhfsim::ServerOptions& options) override { options.link = true; }

    void SetUp() override {
        SimTest::SetUp();
        if (const char* path = std::getenv("UHF_DEVICE_COM4")) devicePath_ = path;
    }

    // Forgets the frames received so far.
    void Mark() { mark_ = uhftest::LastReceived(sim()); }
    // The wire bytes of every frame the module received since Mark().
    std::vector<Bytes> Wire() { return uhftest::ReceivedWire(sim(), mark_); }

    std::uint8_t Open(std::uint8_t index, std::uint8_t* status) {
        return UHFOpenAndConnect(index, status);
    }

    // Points the library at `path` for one call, then back at the module.
    std::uint8_t OpenWith(const char* path, std::uint8_t* status) {
        if (path)
            setenv("UHF_DEVICE_COM4", path, 1);
        else
            unsetenv("UHF_DEVICE_COM4");
        const std::uint8_t result = UHFOpenAndConnect(3, status);
        setenv("UHF_DEVICE_COM4", devicePath_.c_str(), 1);
        return result;
    }

    // Connects once more and checks that only that handshake reached the
    // module since Mark(): a refused call before it sent nothing.
    void ExpectOnlyTheNextHandshake() {
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Wire(), std::vector<Bytes>{kHandshakePlain});
        UHFCloseAndDisconnect();
    }

    std::string devicePath_;

  private:
    std::uint64_t mark_ = 0;
};

TEST_F(ConnectionTest, HandshakeGoesOutExactlyAtEveryBaudRateAndInBothForms) {
    for (bool crc : {false, true}) {
        if (crc) UHFFlagCrcOn();
        for (std::uint8_t index = 0; index < 4; ++index) {
            SCOPED_TRACE(std::string(crc ? "CRC" : "plain") + " index " + std::to_string(index));
            Mark();
            std::uint8_t status = kCanary;
            ASSERT_EQ(Open(index, &status), 1);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(Wire(), std::vector<Bytes>{crc ? kHandshakeCrc : kHandshakePlain});
            UHFCloseAndDisconnect();
        }
    }
    UHFFlafCrcOff();
}

TEST_F(ConnectionTest, LineIsRawEightBitsNoParityOneStopBitAtTheChosenRate) {
    const speed_t speeds[] = {B9600, B19200, B57600, B115200};
    for (std::uint8_t index = 0; index < 4; ++index) {
        SCOPED_TRACE(int(index));
        Cook(devicePath_);
        std::uint8_t status = kCanary;
        ASSERT_EQ(Open(index, &status), 1);
        constexpr std::uint32_t kRates[] = {9600, 19200, 57600, 115200};
        std::uint32_t rate = 0xEEEEEEEE;
        EXPECT_EQ(UHFGetLineBaudRate(&rate), 1);
        EXPECT_EQ(rate, kRates[index]);
        // A second descriptor on the terminal: refused by exclusive mode to
        // anyone but a privileged opener, who may look at the settings.
        const int fd = open(devicePath_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (geteuid() != 0) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, EBUSY);
        } else {
            ASSERT_GE(fd, 0);
            termios t{};
            ASSERT_EQ(tcgetattr(fd, &t), 0);
            close(fd);
            EXPECT_EQ(cfgetospeed(&t), speeds[index]);
            EXPECT_EQ(cfgetispeed(&t), speeds[index]);
            EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
            EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
            EXPECT_EQ(t.c_oflag & OPOST, 0u);
            EXPECT_NE(t.c_cflag & CRTSCTS, 0u) << "hardware flow control was not kept";
        }
        UHFCloseAndDisconnect();
    }
}

TEST_F(ConnectionTest, ClosingGivesTheLineBackAsItWasAlsoAfterAFailedHandshake) {
    Cook(devicePath_);
    const LineState cooked = LineOf(devicePath_);
    Connect();
    if (geteuid() == 0) {
        EXPECT_NE(LineOf(devicePath_), cooked) << "the line was not set up";
    }
    UHFCloseAndDisconnect();
    EXPECT_EQ(LineOf(devicePath_), cooked) << "after a connection";

    // Handshakes that fail: refused by the module's status, and answered
    // with another command's code.
    std::uint8_t status = kCanary;
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x01; });
    EXPECT_EQ(UHFOpenAndConnect(1, &status), 0);
    EXPECT_EQ(LineOf(devicePath_), cooked) << "after a refused handshake";
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x00; });
    uhfsim::FaultRule wrong;
    wrong.fault = uhfsim::Fault::WrongCode;
    wrong.times = 1;
    sim().SetFaults(uhfsim::FaultPlan{{wrong}});
    EXPECT_EQ(UHFOpenAndConnect(2, &status), 0);
    ASSERT_TRUE(sim().WaitIdle());
    EXPECT_EQ(LineOf(devicePath_), cooked) << "after a wrong answer";
    EXPECT_EQ(status, kCanary);
}

TEST_F(ConnectionTest, BytesTheLineDisciplineWouldTouchCrossUnchanged) {
    Cook(devicePath_);
    Connect();
    for (bool crc : {false, true}) {
        if (crc) UHFFlagCrcOn();
        // XON, XOFF, CR, LF, interrupt, quit, suspend, erase, kill, end of
        // file, NUL, and the three bytes that are stuffed.
        for (std::uint8_t power :
             {0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1C, 0x1A, 0x7F, 0x15, 0x04, 0x00, 0xAA, 0x55, 0xFF}) {
            SCOPED_TRACE(std::string(crc ? "CRC " : "plain ") + std::to_string(power));
            Mark();
            ASSERT_EQ(UHFSetPower(power), 1);
            uhfsim::Frame request;
            request.code = crc ? 0x82 : 0x02;
            request.payload = {0x01, power};
            EXPECT_EQ(Wire(), std::vector<Bytes>{uhfsim::Wire(request)});
            std::uint8_t read[2] = {kCanary, kCanary};
            ASSERT_EQ(UHFGetPower(read), 1);
            EXPECT_EQ(read[0], power);
            EXPECT_EQ(read[1], kCanary);
        }
    }
    // The worked frames of the two forms.
    Mark();
    std::uint8_t read = kCanary;
    ASSERT_EQ(UHFGetPower(&read), 1);
    UHFFlafCrcOff();
    ASSERT_EQ(UHFSetPower(0xFF), 1);
    EXPECT_EQ(Wire(), (std::vector<Bytes>{{0xAA, 0x04, 0x81, 0xAF, 0x9D, 0x55},
                                          {0xAA, 0x04, 0x02, 0x01, 0xFF, 0xFF, 0x55}}));
}

TEST_F(ConnectionTest, ReconnectsKeepTheCrcMode) {
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        if (round == 4) UHFFlagCrcOn();
        if (round == 8) UHFFlafCrcOff();
        const bool crc = round >= 4 && round < 8;
        Mark();
        std::uint8_t status = kCanary;
        ASSERT_EQ(Open(static_cast<std::uint8_t>(round % 4), &status), 1);
        EXPECT_EQ(status, 0);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        const Bytes getPower =
            crc ? Bytes{0xAA, 0x04, 0x81, 0xAF, 0x9D, 0x55} : Bytes{0xAA, 0x02, 0x01, 0x55};
        EXPECT_EQ(Wire(), (std::vector<Bytes>{crc ? kHandshakeCrc : kHandshakePlain, getPower}));
        UHFCloseAndDisconnect();
    }
}

TEST_F(ConnectionTest, AfterAnUnpluggedLineTheNextConnectFindsTheNewOne) {
    Connect();
    const std::string before = sim().devicePath();
    sim().Unplug();
    ASSERT_TRUE(sim().WaitIdle());
    ASSERT_NE(sim().devicePath(), before);
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);  // the old line is gone
    EXPECT_EQ(power, kCanary);
    UHFCloseAndDisconnect();
    Mark();
    Connect();
    EXPECT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(Wire(), (std::vector<Bytes>{kHandshakePlain, {0xAA, 0x02, 0x01, 0x55}}));
}

TEST_F(ConnectionTest, DeviceNameResolvesThroughTheEnvironment) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The terminal itself instead of the link to it.
    std::uint8_t status = kCanary;
    Mark();
    ASSERT_EQ(OpenWith(sim().devicePath().c_str(), &status), 1);
    EXPECT_EQ(Wire(), std::vector<Bytes>{kHandshakePlain});
    UHFCloseAndDisconnect();

    status = kCanary;
    EXPECT_EQ(OpenWith(dir.Path("missing").c_str(), &status), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("missing"))) << "the device was created";

    // Unset or empty: the fixed device of port 4, /dev/ttyS3. Only where it
    // does not exist can the test tell that nothing else was opened.
    if (access("/dev/ttyS3", F_OK) != 0) {
        for (const char* value : {static_cast<const char*>(nullptr), ""}) {
            SCOPED_TRACE(value ? "empty" : "unset");
            setenv("UHF_DEVICE_COM3", devicePath_.c_str(), 1);  // another port's name
            EXPECT_EQ(OpenWith(value, &status), 0);
            unsetenv("UHF_DEVICE_COM3");
            EXPECT_EQ(status, kCanary);
        }
    }
    Mark();
    ExpectOnlyTheNextHandshake();
}

TEST_F(ConnectionTest, AnythingButATerminalIsRefusedUntouched) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string empty = dir.Path("empty");
    const std::string text = dir.Path("text");
    const std::string fifo = dir.Path("fifo");
    const std::string folder = dir.Path("folder");
    std::ofstream(empty).close();
    std::ofstream(text) << "not a serial port\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A reader on the FIFO, to see whether anything was written into it.
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);

    Mark();
    for (const std::string& path : {empty, text, fifo, folder, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        std::uint8_t status = kCanary;
        EXPECT_EQ(OpenWith(path.c_str(), &status), 0);
        EXPECT_EQ(status, kCanary);
    }
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
    std::ifstream in(text);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a serial port\n");
    char byte;
    EXPECT_LT(read(fifoReader, &byte, 1), 1);
    close(fifoReader);
    // Refusals leave no port held: the module's line connects at once.
    ExpectOnlyTheNextHandshake();
}

// In a session of its own, with a fresh pseudo-terminal as its controlling
// terminal, the library is pointed at that terminal by its own name and as
// /dev/tty, for the port and for the driver. Run in a child process, which
// exits with the number of the first check that failed (0: all held).
int TryTheControllingTerminal() {
    if (setsid() < 0) return 1;
    // Closing the terminal at the end hangs the session up.
    signal(SIGHUP, SIG_IGN);
    const uhftest::PseudoTerminal pty(/*controlling=*/true);
    if (!pty.ok()) return 2;
    const char* name = pty.path();
    const int terminal = pty.slave();
    const int master = pty.master();
    if (tcgetsid(terminal) != getsid(0)) return 3;
    termios before{};
    if (tcgetattr(terminal, &before) != 0) return 4;
    for (const char* path : {"/dev/tty", name}) {
        if (UHFSetDevicePath("COM4:", path) != 1 || UHFSetDevicePath("MIO1:", path) != 1) return 5;
        std::uint8_t status = kCanary;
        if (UHFOpenAndConnect(3, &status) != 0 || status != kCanary) return 6;
        if (UHFLastFailure() != UHF_FAILURE_DEVICE || UHFLastOsError() != ENOTTY) return 7;
        UHFInit();
        if (UHFLastFailure() != UHF_FAILURE_DEVICE || UHFLastOsError() != ENOTTY) return 8;
        SerialPortSwitch_Ex(1);
        if (UHFLastFailure() != UHF_FAILURE_DEVICE || UHFLastOsError() != ENOTTY) return 9;
    }
    termios after{};
    if (tcgetattr(terminal, &after) != 0 || !(StateOf(after) == StateOf(before))) return 10;
    // A marker written now is the first byte the other side sees, unless
    // the library wrote something before it.
    if (write(terminal, "Z", 1) != 1) return 11;
    std::uint8_t first = 0;
    if (read(master, &first, 1) != 1) return 12;
    return first == 'Z' ? 0 : 13;
}

TEST_F(ConnectionTest, TheUsersOwnTerminalIsNeverTakenUnderAnyName) {
    const pid_t child = uhftest::ForkTied();
    if (child == 0) _exit(TryTheControllingTerminal());
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const char* const checks[] = {
        "all held",
        "setsid",
        "a pseudo-terminal",
        "the terminal as the controlling terminal",
        "its settings",
        "UHFSetDevicePath",
        "UHFOpenAndConnect refused with the status untouched",
        "UHFOpenAndConnect's reason: a device failure, ENOTTY",
        "UHFInit's reason: a device failure, ENOTTY",
        "SerialPortSwitch_Ex's reason: a device failure, ENOTTY",
        "the terminal's settings unchanged",
        "a marker written",
        "the marker read",
        "nothing written to the terminal before the marker",
    };
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << "failed: " << (code < 14 ? checks[code] : "unknown check");
}

TEST_F(ConnectionTest, AnotherOpenerIsRefusedWhileThePortIsHeld) {
    Connect();
    EXPECT_LT(LockPort(devicePath_), 0) << "another opener could take the port";
    UHFCloseAndDisconnect();
    const int held = LockPort(devicePath_);
    ASSERT_GE(held, 0) << "the port stayed held after disconnecting";

    // Now the other opener holds it: the library must not get in.
    Mark();
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    EXPECT_EQ(status, kCanary);
    close(held);
    ExpectOnlyTheNextHandshake();
}

// How an unprivileged opener fares with the terminal: 0 opened, else the
// errno of the refusal. A privileged test runs the attempt in a child
// process that gives up its privileges first.
int UnprivilegedOpen(const std::string& path) {
    if (geteuid() != 0) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }
    const pid_t child = uhftest::ForkTied();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    if (child < 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(ConnectionTest, ExclusiveModeHoldsWhileConnectedAndEndsWithTheConnection) {
    // The terminal itself: the link to it lies in a private directory.
    const std::string pty = sim().devicePath();
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(pty.c_str(), 0666), 0);
    }
    // The library is the line's first holder: the simulated module clears a
    // holder's exclusive mode once it sees that holder let go, so an opener
    // ahead of the library could have it cleared under the library's feet.
    Connect();
    EXPECT_EQ(UnprivilegedOpen(pty), EBUSY);
    UHFCloseAndDisconnect();
    // The module's side keeps the terminal open, so the mode would outlive
    // the library's descriptor unless the library gives it up.
    EXPECT_EQ(UnprivilegedOpen(pty), 0) << "the line cannot be opened after the library let go";
}

// A second copy of the library in the same process, with its own state, is
// another opener like any other.
TEST_F(ConnectionTest, ASecondCopyOfTheLibraryIsRefusedWhileTheFirstHoldsThePort) {
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&UHFOpenAndConnect), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string copy = dir.Path("libuhf-copy.so");
    std::filesystem::copy_file(info.dli_fname, copy);
    void* second = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    using OpenFn = std::uint8_t (*)(std::uint8_t, std::uint8_t*);
    using CloseFn = void (*)();
    auto open2 = reinterpret_cast<OpenFn>(dlsym(second, "UHFOpenAndConnect"));
    auto close2 = reinterpret_cast<CloseFn>(dlsym(second, "UHFCloseAndDisconnect"));
    ASSERT_NE(open2, nullptr);
    ASSERT_NE(close2, nullptr);
    ASSERT_NE(reinterpret_cast<void*>(open2), reinterpret_cast<void*>(&UHFOpenAndConnect));

    Connect();
    Mark();
    std::uint8_t status = kCanary;
    EXPECT_EQ(open2(3, &status), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_TRUE(Wire().empty());
    UHFCloseAndDisconnect();

    // Disconnected, the port is free for the second copy, and back again.
    EXPECT_EQ(open2(3, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    close2();
    Connect();
    dlclose(second);
}

TEST_F(ConnectionTest, ConnectWhileConnectedKeepsTheConnection) {
    Connect();
    Mark();
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(0, &status), 0);
    EXPECT_EQ(status, kCanary);
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(Wire(), (std::vector<Bytes>{Bytes{0xAA, 0x02, 0x01, 0x55}}));
    EXPECT_LT(LockPort(devicePath_), 0);
}

TEST_F(ConnectionTest, RefusedHandshakeLeavesThePortFree) {
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x01; });
    Mark();
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_EQ(Wire(), std::vector<Bytes>{kHandshakePlain});
    const int lock = LockPort(devicePath_);
    EXPECT_GE(lock, 0) << "the port stayed held";
    if (lock >= 0) close(lock);
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x00; });
    Mark();
    ExpectOnlyTheNextHandshake();
}

TEST_F(ConnectionTest, IndexOutsideTheTableSendsNothing) {
    Mark();
    for (int index : {4, 255}) {
        SCOPED_TRACE(index);
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(static_cast<std::uint8_t>(index), &status), 0);
        EXPECT_EQ(status, kCanary);
        const int lock = LockPort(devicePath_);
        EXPECT_GE(lock, 0) << "the port stayed held";
        if (lock >= 0) close(lock);
    }
    ExpectOnlyTheNextHandshake();
}

// Interrupts the thread that creates it with a signal whose handler does
// not restart system calls, every few milliseconds, until it is destroyed.
class Interrupter {
  public:
    Interrupter() : target_(pthread_self()) {
        struct sigaction action {};
        action.sa_handler = [](int) { ++delivered_; };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
        sigaction(SIGUSR2, &action, &previous_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR2);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Interrupter() {
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR2, &previous_, nullptr);
    }
    static int delivered() { return delivered_; }

  private:
    static inline std::atomic<int> delivered_{0};
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ConnectionTest, SignalsDuringTheWaitsChangeNothing) {
    const int before = Interrupter::delivered();
    {
        Interrupter interrupter;
        Mark();
        Connect();
        // The answer comes well after the request and then byte by byte,
        // inside the deadline: the waits for its start and for each of its
        // bytes are interrupted many times over.
        uhfsim::FaultRule late;
        late.fault = uhfsim::Fault::Late;
        late.value = 150;
        late.times = 1;
        uhfsim::FaultRule trickle;
        trickle.fault = uhfsim::Fault::Trickle;
        trickle.value = 15000;  // microseconds between bytes
        trickle.times = 2;
        sim().SetFaults(uhfsim::FaultPlan{{late, trickle}});
        std::uint8_t power[2] = {kCanary, kCanary};
        EXPECT_EQ(UHFGetPower(power), 1);
        EXPECT_EQ(power[0], 0x1E);
        EXPECT_EQ(power[1], kCanary);
        EXPECT_EQ(UHFSetFrequency_EX(2), 1);
        EXPECT_EQ(Wire(), (std::vector<Bytes>{
                              kHandshakePlain,
                              {0xAA, 0x02, 0x01, 0x55},
                              {0xAA, 0x09, 0x06, 0x02, 0x00, 0x6C, 0x21, 0x0C, 0x04, 0x00, 0x55}}));
    }
    EXPECT_GT(Interrupter::delivered() - before, 20);
}

TEST_F(ConnectionTest, AfterDisconnectOperationsFailWithoutSending) {
    Connect();
    UHFCloseAndDisconnect();
    UHFCloseAndDisconnect();
    Mark();
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);
    EXPECT_EQ(power, kCanary);
    ExpectOnlyTheNextHandshake();
}

}  // namespace
}  // namespace uhfit
