// Module power through the real driver substitute: the library writes its
// requests as three-byte records into the simulator's FIFO, and the module
// answers on the serial line only while powered and routed.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "sim_fixture.h"

namespace uhfit {
namespace {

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

}  // namespace
}  // namespace uhfit
