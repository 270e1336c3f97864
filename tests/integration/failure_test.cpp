// Why a call failed, as the shipped library and its POSIX backend report it
// against the simulated module on a pseudo-terminal: the system's errors
// for devices that cannot serve (missing, not permitted, held, the wrong
// kind, a path too long), every fault the module can put on its answers,
// the module's and a tag's refusals, the driver's errors; long device paths;
// and UHFSetDevicePath ahead of the environment.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "canary.h"
#include "sim_fixture.h"
#include "tied_child.h"

namespace uhfit {
namespace {

using uhftest::kCanary;
constexpr std::uint8_t kZero[UHF_PASSWORD_SIZE] = {0, 0, 0, 0};

// `path` made exactly `length` bytes long with "/." steps after its first
// component: the same file, however long the name.
std::string Padded(const std::string& path, std::size_t length) {
    const std::size_t cut = path.find('/', 1);
    std::string head = path.substr(0, cut);
    const std::string tail = path.substr(cut);
    while (head.size() + tail.size() + 2 <= length) head += "/.";
    if (head.size() + tail.size() < length) head += "/";
    return head + tail;
}

struct Outcome {
    std::uint8_t result;
    std::int32_t failure;
    std::int32_t osError;
};

Outcome TryConnect() {
    std::uint8_t status = kCanary;
    const std::uint8_t result = UHFOpenAndConnect(UHF_BAUD_115200, &status);
    return {result, UHFLastFailure(), UHFLastOsError()};
}

Outcome TryGetPower() {
    std::uint8_t power = kCanary;
    const std::uint8_t result = UHFGetPower(&power);
    return {result, UHFLastFailure(), UHFLastOsError()};
}

Outcome TryInit() {
    UHFInit();
    return {0, UHFLastFailure(), UHFLastOsError()};
}

void ExpectFailure(const Outcome& o, std::int32_t failure, std::int32_t osError = 0) {
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.failure, failure) << UHFFailureText(o.failure);
    EXPECT_EQ(o.osError, osError) << std::strerror(o.osError);
}

class FailureTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        dir_ = testing::TempDir() + "uhf-failure-" + std::to_string(getpid());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The library outlives the test: its paths go back to the environment.
        UHFSetDevicePath("COM4:", nullptr);
        UHFSetDevicePath("MIO1:", nullptr);
        SimTest::TearDown();
        unsetenv("UHF_DEVICE_MIO1");
        std::filesystem::remove_all(dir_);
    }

    // Connects to the module through `path` given in the environment.
    Outcome ConnectThrough(const std::string& path) {
        setenv("UHF_DEVICE_COM4", path.c_str(), 1);
        const Outcome o = TryConnect();
        UHFCloseAndDisconnect();
        return o;
    }

    std::string Path(const char* name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(FailureTest, EveryPathTheSystemTakesReachesTheDevice) {
    for (const std::size_t length :
         {std::size_t{600}, std::size_t{2048}, std::size_t{PATH_MAX - 1}}) {
        SCOPED_TRACE(length);
        const std::string path = Padded(sim().devicePath(), length);
        ASSERT_EQ(path.size(), length);
        const Outcome o = ConnectThrough(path);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.failure, UHF_OK);
    }
    // One byte more than the system takes is refused before anything is opened.
    ExpectFailure(ConnectThrough(Padded(sim().devicePath(), PATH_MAX)), UHF_FAILURE_DEVICE,
                  ENAMETOOLONG);
}

TEST_F(FailureTest, DevicesThatCannotServeGiveTheSystemsReason) {
    const std::string text = Path("text");
    const std::string fifo = Path("fifo");
    std::ofstream(text) << "not a serial port\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int fifoReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);
    ExpectFailure(ConnectThrough(Path("missing")), UHF_FAILURE_DEVICE, ENOENT);
    ExpectFailure(ConnectThrough(text), UHF_FAILURE_DEVICE, ENOTTY);
    ExpectFailure(ConnectThrough(fifo), UHF_FAILURE_DEVICE, ENOTTY);
    close(fifoReader);

    // Held by another opener.
    const int held = open(sim().devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    ExpectFailure(ConnectThrough(sim().devicePath()), UHF_FAILURE_DEVICE, EBUSY);
    close(held);

    // No permission: a file nobody may open, tried without privileges.
    const std::string closed = Path("closed");
    std::ofstream(closed).close();
    ASSERT_EQ(chmod(closed.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const pid_t child = uhftest::ForkTied();
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(255);
        setenv("UHF_DEVICE_COM4", closed.c_str(), 1);
        const Outcome o = TryConnect();
        _exit(o.failure == UHF_FAILURE_DEVICE ? o.osError : 200 + o.failure);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES);

    // None of it left anything held: the module's line connects.
    const Outcome o = ConnectThrough(sim().clientPath());
    EXPECT_EQ(o.result, 1);
}

TEST_F(FailureTest, EachFaultOnTheAnswerGivesItsReason) {
    struct Case {
        uhfsim::Fault fault = uhfsim::Fault::Noise;
        bool crc = false;
        std::int32_t failure = UHF_OK;
        std::int32_t osError = 0;
    };
    const Case cases[] = {
        {.fault = uhfsim::Fault::Late, .failure = UHF_FAILURE_NO_ANSWER},
        {.fault = uhfsim::Fault::NoEnd, .failure = UHF_FAILURE_NO_ANSWER},
        {.fault = uhfsim::Fault::Oversize, .failure = UHF_FAILURE_BAD_FRAME},
        {.fault = uhfsim::Fault::CorruptCrc, .crc = true, .failure = UHF_FAILURE_BAD_FRAME},
        {.fault = uhfsim::Fault::WrongCode, .failure = UHF_FAILURE_UNEXPECTED},
        {.fault = uhfsim::Fault::WrongForm, .crc = true, .failure = UHF_FAILURE_UNEXPECTED},
        {.fault = uhfsim::Fault::Unplug, .failure = UHF_FAILURE_DEVICE, .osError = EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uhfsim::FaultName(c.fault));
        if (c.crc) UHFFlagCrcOn();
        ASSERT_EQ(TryConnect().result, 1);
        uhfsim::FaultRule rule;
        rule.fault = c.fault;
        rule.times = 1;
        sim().SetFaults(uhfsim::FaultPlan{{rule}});
        ExpectFailure(TryGetPower(), c.failure, c.osError);
        ASSERT_TRUE(sim().WaitIdle());
        sim().ClearFaults();
        UHFCloseAndDisconnect();
        UHFFlafCrcOff();
    }
}

TEST_F(FailureTest, TheModulesAndTheTagsRefusals) {
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x01; });
    ExpectFailure(TryConnect(), UHF_FAILURE_STATUS);
    sim().With([](uhfsim::Module& m) { m.state().settings.handshakeStatus = 0x00; });
    ASSERT_EQ(TryConnect().result, 1);

    const std::vector<std::uint8_t> block =
        sim().With([](uhfsim::Module& m) { return m.state().tags[0].PcEpc(); });
    std::uint8_t data[4] = {kCanary, kCanary, kCanary, kCanary};
    std::uint8_t errorCode = kCanary;
    // Past the end of the user bank.
    EXPECT_EQ(UHFReadData(kZero, UHF_BANK_USER, 1000, 2, block.data(), data, &errorCode), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_TAG);
    EXPECT_EQ(errorCode, UHF_TAG_ERROR_MEMORY_OVERRUN);
    EXPECT_STREQ(UHFTagErrorText(errorCode), "memory overrun");
    // Then a call that succeeds says so.
    EXPECT_EQ(TryGetPower().failure, UHF_OK);

    UHFCloseAndDisconnect();
    ExpectFailure(TryGetPower(), UHF_FAILURE_NOT_CONNECTED);
}

TEST_F(FailureTest, DriverThatCannotServeGivesTheSystemsReason) {
    const std::string text = Path("text");
    const std::string fifo = Path("fifo");
    std::ofstream(text) << "not a driver\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        std::int32_t osError;
    } cases[] = {
        {Path("missing"), ENOENT}, {text, ENOTTY}, {fifo, ENXIO},  // nobody reads it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        setenv("UHF_DEVICE_MIO1", c.path.c_str(), 1);
        ExpectFailure(TryInit(), UHF_FAILURE_DEVICE, c.osError);
    }
    std::ifstream in(text);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a driver\n");
}

class DevicePathTest : public FailureTest {
  protected:
    void Configure(uhfsim::ServerOptions& options) override { options.driver = true; }
};

TEST_F(DevicePathTest, ASetPathComesAheadOfTheEnvironmentUntilItIsTakenBack) {
    // The environment names nothing that exists; the set path the module.
    setenv("UHF_DEVICE_COM4", Path("missing").c_str(), 1);
    setenv("UHF_DEVICE_MIO1", Path("missing-driver").c_str(), 1);
    ASSERT_EQ(UHFSetDevicePath("COM4:", sim().clientPath().c_str()), 1);
    ASSERT_EQ(UHFSetDevicePath("MIO1:", sim().driverPath().c_str()), 1);
    EXPECT_EQ(TryInit().failure, UHF_OK);
    Outcome o = TryConnect();
    EXPECT_EQ(o.result, 1);
    UHFCloseAndDisconnect();

    // Refused paths and names change nothing.
    const std::string tooLong = Padded(sim().clientPath(), PATH_MAX);
    EXPECT_EQ(UHFSetDevicePath("COM4:", tooLong.c_str()), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_REFUSED);
    EXPECT_EQ(UHFSetDevicePath("COM4:", ""), 0);
    EXPECT_EQ(UHFSetDevicePath("COM5:", Path("missing").c_str()), 0);
    o = TryConnect();
    EXPECT_EQ(o.result, 1);
    UHFCloseAndDisconnect();
    // The longest path the system takes is copied whole.
    ASSERT_EQ(UHFSetDevicePath("COM4:", Padded(sim().devicePath(), PATH_MAX - 1).c_str()), 1);
    o = TryConnect();
    EXPECT_EQ(o.result, 1);
    UHFCloseAndDisconnect();

    // Taken back: the environment holds again.
    ASSERT_EQ(UHFSetDevicePath("COM4:", nullptr), 1);
    ASSERT_EQ(UHFSetDevicePath("MIO1:", nullptr), 1);
    ExpectFailure(TryConnect(), UHF_FAILURE_DEVICE, ENOENT);
    ExpectFailure(TryInit(), UHF_FAILURE_DEVICE, ENOENT);
}

}  // namespace
}  // namespace uhfit
