// The output lines, the port switch and the module's power sequences on the
// test double's recording driver: the exact requests of each call, the
// shadow of the line states, and the start-up request that goes out once.
#include "io/io_lines.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_link.h"

namespace uhftest {
namespace {

using Log = std::vector<std::string>;
using uhf::io::g_driverFirstUse;
using uhf::io::g_ioLineShadow;

class IoLinesTest : public FakeLinkTest {
  protected:
    // The driver requests since the last call, then forgets them. Every call
    // must have closed what it opened.
    Log Take() {
        EXPECT_EQ(fake::Get().driverOpenHandles, 0) << "a driver handle was left open";
        Log log = fake::DriverLog();
        fake::Get().events.clear();
        return log;
    }
};

TEST_F(IoLinesTest, FreshLibraryState) {
    EXPECT_EQ(g_ioLineShadow, 0xF0F0);
    EXPECT_EQ(g_driverFirstUse, 1);
}

TEST_F(IoLinesTest, FirstLineChangeSendsStartUpOnceThenTheWholeByte) {
    SerialPortControl_Ex(3, 1);
    EXPECT_EQ(g_ioLineShadow, 0xF0F8);
    EXPECT_EQ(Take(), (Log{"open", "4", "10:F8", "close"}));
    EXPECT_EQ(g_driverFirstUse, 0);

    SerialPortControl_Ex(12, 0);
    EXPECT_EQ(g_ioLineShadow, 0xE0F8);
    EXPECT_EQ(Take(), (Log{"open", "8:E0", "close"}));
}

TEST_F(IoLinesTest, EachLineGoesOutInItsHalfWithTheOthersAtTheirRecordedState) {
    struct Case {
        std::uint8_t line, state;
        const char* request;
        std::uint16_t shadow;
    };
    const Case cases[] = {
        {0, 1, "10:F1", 0xF0F1}, {0, 0, "10:F0", 0xF0F0},  // already off: sent anyway
        {7, 0, "10:70", 0xF070}, {7, 1, "10:F0", 0xF0F0},  // already on: sent anyway
        {4, 0, "10:E0", 0xF0E0}, {8, 1, "8:F1", 0xF1F0},  {11, 1, "8:F8", 0xF8F0},
        {12, 0, "8:E0", 0xE0F0}, {15, 0, "8:70", 0x70F0}, {15, 1, "8:F0", 0xF0F0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << int(c.line) << " state " << int(c.state));
        ResetLibrary();
        SerialPortControl_Ex(c.line, c.state);
        EXPECT_EQ(g_ioLineShadow, c.shadow);
        EXPECT_EQ(Take(), (Log{"open", "4", c.request, "close"}));
    }
}

TEST_F(IoLinesTest, RepeatedRequestsResendTheByte) {
    SerialPortControl_Ex(5, 1);
    Take();
    SerialPortControl_Ex(5, 1);
    SerialPortControl_Ex(5, 1);
    EXPECT_EQ(Take(), (Log{"open", "10:F0", "close", "open", "10:F0", "close"}));
}

TEST_F(IoLinesTest, OutOfRangeArgumentsDoNothing) {
    const std::pair<std::uint8_t, std::uint8_t> lines[] = {{16, 1}, {16, 0}, {255, 1},
                                                           {0, 2},  {15, 2}, {3, 255}};
    for (const auto& [line, state] : lines) {
        SCOPED_TRACE(testing::Message() << "line " << int(line) << " state " << int(state));
        SerialPortControl_Ex(line, state);
        EXPECT_EQ(g_ioLineShadow, 0xF0F0);
        EXPECT_TRUE(Take().empty());
    }
    for (std::uint8_t channel : {4, 5, 128, 255}) {
        SCOPED_TRACE(testing::Message() << "channel " << int(channel));
        SerialPortSwitch_Ex(channel);
        EXPECT_TRUE(Take().empty());
    }
    // None of them used up the start-up request.
    EXPECT_EQ(g_driverFirstUse, 1);
    SerialPortSwitch_Ex(0);
    EXPECT_EQ(Take(), (Log{"open", "4", "6:00", "close"}));
}

TEST_F(IoLinesTest, PortChannels) {
    SerialPortSwitch_Ex(3);
    EXPECT_EQ(Take(), (Log{"open", "4", "6:03", "close"}));
    for (std::uint8_t channel = 0; channel < 4; ++channel) {
        SCOPED_TRACE(int(channel));
        SerialPortSwitch_Ex(channel);
        char request[8];
        std::snprintf(request, sizeof request, "6:%02X", channel);
        EXPECT_EQ(Take(), (Log{"open", request, "close"}));
    }
    // The port switch leaves the line shadow alone.
    EXPECT_EQ(g_ioLineShadow, 0xF0F0);
}

TEST_F(IoLinesTest, StartUpGoesOutOnceWhicheverCallOpensFirst) {
    SerialPortSwitch_Ex(2);
    SerialPortControl_Ex(1, 1);
    SerialPortControl_Ex(9, 1);
    UHFInit();
    UHFFree();
    SerialPortSwitch_Ex(1);
    const Log log = Take();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "4");
    EXPECT_EQ(std::count(log.begin(), log.end(), "4"), 1);
}

TEST_F(IoLinesTest, PowerUpAndDown) {
    UHFInit();
    EXPECT_EQ(Take(), (Log{"open", "4", "10:F2", "close", "sleep 50", "open", "10:F3", "close",
                           "open", "6:01", "close"}));
    EXPECT_EQ(g_ioLineShadow, 0xF0F3);

    UHFFree();
    EXPECT_EQ(Take(), (Log{"open", "10:F1", "close"}));
    EXPECT_EQ(g_ioLineShadow, 0xF0F1);
    // Again: the same byte goes out again.
    UHFFree();
    EXPECT_EQ(Take(), (Log{"open", "10:F1", "close"}));
    EXPECT_EQ(g_ioLineShadow, 0xF0F1);

    // Power-up again: no start-up request any more.
    UHFInit();
    EXPECT_EQ(Take(), (Log{"open", "10:F3", "close", "sleep 50", "open", "10:F3", "close", "open",
                           "6:01", "close"}));
}

TEST_F(IoLinesTest, PowerSequencesLeaveTheSerialPortAlone) {
    UHFInit();
    UHFFree();
    for (const fake::Event& e : fake::Get().events) {
        EXPECT_NE(e.kind, fake::EventKind::OpenSerial);
        EXPECT_NE(e.kind, fake::EventKind::CloseSerial);
    }
    EXPECT_TRUE(Written().empty());
}

TEST_F(IoLinesTest, DriverAbsentThenAppearing) {
    fake::Get().driverPresent = false;
    SerialPortControl_Ex(3, 1);   // F0F8
    SerialPortControl_Ex(12, 0);  // E0F8
    SerialPortSwitch_Ex(2);
    UHFInit();  // E0FB
    EXPECT_EQ(Take(), (Log{"sleep 50"}));
    EXPECT_EQ(g_ioLineShadow, 0xE0FB);
    EXPECT_EQ(g_driverFirstUse, 1);

    // The first call that opens the driver sends the start-up request, and
    // its byte carries the changes made while the driver was away.
    fake::Get().driverPresent = true;
    SerialPortControl_Ex(9, 1);
    EXPECT_EQ(g_ioLineShadow, 0xE2FB);
    EXPECT_EQ(Take(), (Log{"open", "4", "8:E2", "close"}));
    SerialPortControl_Ex(3, 0);
    EXPECT_EQ(Take(), (Log{"open", "10:F3", "close"}));
    EXPECT_EQ(g_ioLineShadow, 0xE2F3);
}

TEST_F(IoLinesTest, DriverAbsentAfterStartUp) {
    SerialPortSwitch_Ex(1);
    Take();
    fake::Get().driverPresent = false;
    SerialPortControl_Ex(1, 1);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(g_ioLineShadow, 0xF0F2);
    fake::Get().driverPresent = true;
    SerialPortControl_Ex(0, 1);
    EXPECT_EQ(Take(), (Log{"open", "10:F3", "close"}));
}

}  // namespace
}  // namespace uhftest
