/*
 * Connects over a fake link with a scripted reply, then checks the returned status, the handshake
 * bytes written and the baud rate.
 */
#include "fake_link.h"

namespace uhftest {
namespace {

class SmokeTest : public FakeLinkTest {};

TEST_F(SmokeTest, HandshakeConnects) {
    Reply(0x00, {0x00});
    std::uint8_t status = 0xEE;
    EXPECT_EQ(UHFOpenAndConnect(2, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x02, 0x00, 0x55}));
    EXPECT_EQ(fake::Get().line.baudRate, 57600u);
}

}  // namespace
}  // namespace uhftest
