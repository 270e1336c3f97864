// Module power through the real driver substitute: the library writes its
// requests as three-byte records into the simulator's FIFO, and the module
// answers on the serial line only while powered and routed.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pseudo_terminal.h"
#include "sim_fixture.h"

namespace uhfit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Open file descriptors of this process.
int OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

class ModulePowerTest : public SimTest {
  protected:
    void Configure(uhfsim::ServerOptions& options) override {
        options.driverPath = testing::TempDir() + "uhf-mio1-" + std::to_string(getpid()) + ".fifo";
    }

    uhfsim::IoState Io() {
        return sim().With([](uhfsim::Module& m) { return m.state().io; });
    }
};

TEST_F(ModulePowerTest, InitPowersTheModuleAndFreeSilencesIt) {
    const int descriptors = OpenDescriptors();
    UHFInit();
    // The driver is opened and closed within each call.
    EXPECT_EQ(OpenDescriptors(), descriptors);

    // The handshake reaches the module only after the records before it
    // have been taken, so the answer proves the power-up arrived.
    Connect();
    const uhfsim::IoState io = Io();
    EXPECT_EQ(io.lines & 0x0003, 0x0003);
    EXPECT_EQ(io.channel, 1);
    // Three requests; the start-up request too when this process had not
    // reached the driver before.
    EXPECT_EQ(io.requests, io.started ? 4u : 3u);
    EXPECT_TRUE(sim().With([](uhfsim::Module& m) { return m.Powered(); }));

    std::uint8_t power = 0xEE;
    ASSERT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(power, 0x1E);

    UHFFree();
    EXPECT_EQ(OpenDescriptors(), descriptors + 1);  // only the serial port
    power = 0xEE;
    EXPECT_EQ(UHFGetPower(&power), 0);  // the module no longer answers
    EXPECT_EQ(power, 0xEE);
    const uhfsim::IoState off = Io();
    EXPECT_EQ(off.lines & 0x0003, 0x0001);  // line 0 stays on
    EXPECT_EQ(off.channel, 1);
    EXPECT_EQ(off.requests, io.requests + 1);
    EXPECT_FALSE(sim().With([](uhfsim::Module& m) { return m.Powered(); }));
}

TEST_F(ModulePowerTest, LinesAndChannelThroughTheDriver) {
    UHFInit();
    SerialPortSwitch_Ex(2);  // routed away: silent
    SerialPortSwitch_Ex(7);  // rejected: nothing sent
    SerialPortControl_Ex(16, 1);
    SerialPortControl_Ex(9, 1);
    SerialPortSwitch_Ex(1);  // routed back
    Connect();
    const uhfsim::IoState io = Io();
    EXPECT_EQ(io.requests, (io.started ? 4u : 3u) + 3u);
    EXPECT_EQ(io.lines & 0x0203, 0x0203);
    EXPECT_EQ(io.channel, 1);
    SerialPortControl_Ex(9, 0);
    UHFFree();
}

class AbsentDriverTest : public SimTest {};

TEST_F(AbsentDriverTest, CallsReturnAndTheLinkStillWorks) {
    const std::string missing = testing::TempDir() + "uhf-no-such-driver";
    unlink(missing.c_str());
    setenv("UHF_DEVICE_MIO1", missing.c_str(), 1);
    const int descriptors = OpenDescriptors();
    UHFInit();
    SerialPortControl_Ex(3, 1);
    SerialPortSwitch_Ex(2);
    UHFFree();
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);  // never created
    Connect();
}

// The exact requests, read by the test itself from a FIFO given as the
// driver, of a private copy of the library loaded for each test: a fresh
// library, whatever the tests before it did.
class DriverRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/uhf-driver-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fifo_ = dir_ + "/mio1";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        setenv("UHF_DEVICE_MIO1", fifo_.c_str(), 1);

        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&UHFInit), &info), 0);
        ASSERT_NE(info.dli_fname, nullptr);
        const std::string copy = dir_ + "/libuhf-fresh.so";
        std::filesystem::copy_file(info.dli_fname, copy);
        library_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        control_ = reinterpret_cast<ControlFn>(dlsym(library_, "SerialPortControl_Ex"));
        switch_ = reinterpret_cast<SwitchFn>(dlsym(library_, "SerialPortSwitch_Ex"));
        init_ = reinterpret_cast<VoidFn>(dlsym(library_, "UHFInit"));
        free_ = reinterpret_cast<VoidFn>(dlsym(library_, "UHFFree"));
        ASSERT_TRUE(control_ && switch_ && init_ && free_);
        ASSERT_NE(reinterpret_cast<void*>(init_), reinterpret_cast<void*>(&UHFInit));
    }

    void TearDown() override {
        StopReading();
        if (library_) dlclose(library_);
        unsetenv("UHF_DEVICE_MIO1");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

    // With a reader the driver is there; without one its open fails, as
    // an absent driver's does.
    void StartReading() {
        reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
    }
    void StopReading() {
        if (reader_ >= 0) close(reader_);
        reader_ = -1;
    }

    // The records written since the last call. The FIFO reads as ended only
    // when no writer holds it, so a handle left open after the call shows.
    Bytes Take() {
        Bytes out;
        std::uint8_t chunk[256];
        for (;;) {
            const ssize_t n = read(reader_, chunk, sizeof chunk);
            if (n > 0) {
                out.insert(out.end(), chunk, chunk + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            EXPECT_EQ(n, 0) << "a driver handle was left open";
            return out;
        }
    }

    using ControlFn = void (*)(std::uint8_t, std::uint8_t);
    using SwitchFn = void (*)(std::uint8_t);
    using VoidFn = void (*)();
    ControlFn control_ = nullptr;
    SwitchFn switch_ = nullptr;
    VoidFn init_ = nullptr;
    VoidFn free_ = nullptr;
    std::string dir_;
    std::string fifo_;

  private:
    void* library_ = nullptr;
    int reader_ = -1;
};

// Records: control code, input size, input byte (0 without input).
const Bytes kStartUp{0x04, 0x00, 0x00};
Bytes Record(std::uint8_t code, std::uint8_t input) {
    return {code, 0x01, input};
}
Bytes Join(std::initializer_list<Bytes> records) {
    Bytes out;
    for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST_F(DriverRecordsTest, LinesAndChannelsOnAFreshLibrary) {
    StartReading();
    control_(3, 1);
    EXPECT_EQ(Take(), Join({kStartUp, Record(10, 0xF8)}));
    control_(12, 0);
    EXPECT_EQ(Take(), Record(8, 0xE0));
    control_(16, 1);
    control_(0, 2);
    switch_(4);
    switch_(255);
    EXPECT_EQ(Take(), Bytes{});
    switch_(3);
    EXPECT_EQ(Take(), Record(6, 0x03));
    control_(12, 0);  // unchanged, sent again with its whole half
    EXPECT_EQ(Take(), Record(8, 0xE0));
}

TEST_F(DriverRecordsTest, ChannelFirstOnAFreshLibrary) {
    StartReading();
    switch_(3);
    EXPECT_EQ(Take(), Join({kStartUp, Record(6, 0x03)}));
}

TEST_F(DriverRecordsTest, PowerUpAndDown) {
    StartReading();
    init_();
    EXPECT_EQ(Take(), Join({kStartUp, Record(10, 0xF2), Record(10, 0xF3), Record(6, 0x01)}));
    free_();
    EXPECT_EQ(Take(), Record(10, 0xF1));
    free_();
    EXPECT_EQ(Take(), Record(10, 0xF1));
}

TEST_F(DriverRecordsTest, DriverAbsentThenAppearing) {
    // Nobody reads the FIFO: the open fails and nothing is sent, but the
    // shadow follows every change.
    control_(3, 1);   // F0F8
    control_(12, 0);  // E0F8
    switch_(2);
    init_();  // E0FB
    // A path that does not exist is absent too, and is never created.
    const std::string missing = dir_ + "/missing";
    setenv("UHF_DEVICE_MIO1", missing.c_str(), 1);
    control_(5, 1);  // E0FB
    EXPECT_FALSE(std::filesystem::exists(missing));
    setenv("UHF_DEVICE_MIO1", fifo_.c_str(), 1);

    // The first call that reaches the driver sends the start-up request,
    // and its byte carries what changed meanwhile.
    StartReading();
    control_(9, 1);  // E2FB
    EXPECT_EQ(Take(), Join({kStartUp, Record(8, 0xE2)}));
    control_(3, 0);  // E2F3
    EXPECT_EQ(Take(), Record(10, 0xF3));
}

TEST_F(DriverRecordsTest, ARegularFileIsNeverTakenForTheDriver) {
    const std::string file = dir_ + "/notes";
    std::ofstream(file) << "not a driver\n";
    setenv("UHF_DEVICE_MIO1", file.c_str(), 1);
    control_(3, 1);
    switch_(1);
    init_();
    free_();
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a driver\n");

    // Nothing reached a driver, so the start-up request is still due.
    setenv("UHF_DEVICE_MIO1", fifo_.c_str(), 1);
    StartReading();
    switch_(2);
    EXPECT_EQ(Take(), Join({kStartUp, Record(6, 0x02)}));
}

TEST_F(DriverRecordsTest, ATerminalAsTheDriverGetsExactRecordsAndItsSettingsBack) {
    // Left as a terminal starts: output processing turns 0x0A into 0D 0A.
    const uhftest::PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    const char* name = pty.path();
    const int master = pty.master();
    const int keeper = pty.slave();
    termios before{};
    ASSERT_EQ(tcgetattr(keeper, &before), 0);
    ASSERT_NE(before.c_oflag & OPOST, 0u);
    setenv("UHF_DEVICE_MIO1", name, 1);

    init_();
    free_();
    termios after{};
    ASSERT_EQ(tcgetattr(keeper, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    // A marker after the records shows where they end.
    ASSERT_EQ(write(keeper, "Z", 1), 1);
    Bytes got;
    std::uint8_t byte = 0;
    while (read(master, &byte, 1) == 1 && byte != 'Z') got.push_back(byte);
    EXPECT_EQ(got, Join({kStartUp, Record(10, 0xF2), Record(10, 0xF3), Record(6, 0x01),
                         Record(10, 0xF1)}));
}

}  // namespace
}  // namespace uhfit
