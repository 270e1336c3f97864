// Connecting and disconnecting on the platform test double: the handshake's
// exact bytes in both forms, the baud-rate table, every refusal with the
// port left closed and the status byte untouched, the CRC switches across
// connections, and the port held by a connection.
#include <cstdint>
#include <functional>
#include <string>

#include "canary.h"
#include "fake_link.h"
#include "link/link_state.h"

namespace uhftest {
namespace {

namespace link = uhf::link;
namespace os = uhf::platform;
using fake::EventKind;

// A frame runs from 0xAA to 0x55, and the length byte counts itself and the code but not those two
// markers. Here 0x02 covers the length and code 0x00 and nothing else, so the request carries no
// data.
const Bytes kHandshakePlain{0xAA, 0x02, 0x00, 0x55};
// The CRC form sets the top bit of the code, 0x00 becoming 0x80, and puts two CRC bytes before the
// end byte. The length grows with them: length, code and two CRC bytes make 0x04.
const Bytes kHandshakeCrc{0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55};

std::size_t Count(EventKind kind) {
    std::size_t n = 0;
    for (const auto& e : fake::Get().events) n += e.kind == kind;
    return n;
}

// Both sides must agree: the library holds a handle and the double's serial port is open.
bool PortOpen() {
    return link::CurrentLink().port != os::kNoHandle && fake::Get().serialOpen;
}
// This is not the opposite of PortOpen(). If the library dropped its handle while the double's
// port stayed open, both would return false, so a leaked port fails the tests that expect
// NoPort().
bool NoPort() {
    return link::CurrentLink().port == os::kNoHandle && !fake::Get().serialOpen;
}

class ConnectionTest : public FakeLinkTest {};

TEST_F(ConnectionTest, FreshlyLoadedLibraryHoldsNothing) {
    EXPECT_EQ(link::CurrentLink().port, os::kNoHandle);
    EXPECT_EQ(link::CurrentLink().crcMode, 0);
    UHFFlafCrcOff();
    EXPECT_EQ(link::CurrentLink().crcMode, 0);
    UHFCloseAndDisconnect();  // no port: nothing happens
    EXPECT_TRUE(fake::Get().events.empty());
}

TEST_F(ConnectionTest, ConnectsAtEachBaudRateOfTheTable) {
    const std::uint32_t bauds[] = {9600, 19200, 57600, 115200};
    for (std::uint8_t index = 0; index < 4; ++index) {
        SCOPED_TRACE(int(index));
        // Each rate starts from a reset, so the event indexes below count from this connect alone.
        ResetLibrary();
        // Length 0x03 covers itself, the echoed code 0x00 and the status 0x00 that accepts the
        // handshake.
        ReplyWire({0xAA, 0x03, 0x00, 0x00, 0x55});
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(index, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(PortOpen());
        EXPECT_EQ(Written(), kHandshakePlain);
        EXPECT_EQ(fake::Get().line.baudRate, bauds[index]);
        EXPECT_EQ(fake::Get().line.byteSize, 8);
        EXPECT_EQ(fake::Get().line.parity, 0);
        EXPECT_EQ(fake::Get().line.stopBits, 0);
        // Opened, configured, then the exchange.
        const auto& events = fake::Get().events;
        // An ASSERT, since the indexing below would run past the end of a shorter list.
        ASSERT_GE(events.size(), 5u);
        EXPECT_EQ(events[0].kind, EventKind::OpenSerial);
        EXPECT_EQ(events[1].kind, EventKind::SetupQueues);
        EXPECT_EQ(events[2].kind, EventKind::SetTimeouts);
        EXPECT_EQ(events[3].kind, EventKind::SetLineSettings);
        EXPECT_EQ(events[4].kind, EventKind::PurgeReceive);
    }
}

TEST_F(ConnectionTest, IndexOutsideTheTableSendsNothingAndClosesThePort) {
    for (int index : {4, 5, 128, 255}) {
        SCOPED_TRACE(index);
        ResetLibrary();
        // A good answer is ready, so the refusal can only come from the index and not from a
        // silent module.
        Reply(0x00, {0x00});
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(static_cast<std::uint8_t>(index), &status), 0);
        EXPECT_EQ(status, kCanary);
        EXPECT_TRUE(NoPort());
        EXPECT_TRUE(Written().empty());
        // The port is opened before the index is looked up. A bad index therefore shows one close
        // but no line settings, and the status keeps its canary.
        EXPECT_EQ(Count(EventKind::SetLineSettings), 0u);
        EXPECT_EQ(Count(EventKind::CloseSerial), 1u);
    }
}

TEST_F(ConnectionTest, RefusedHandshakeClosesThePortAndLeavesTheStatusAlone) {
    struct Case {
        const char* name = "";
        bool crc = false;
        std::function<void()> arrange;
        // Stays false for the rows whose writes fail. What was written before the failure is not
        // compared there, because it need not be the whole request.
        bool requestWritten = false;
    };
    const Case cases[] = {
        {.name = "status 01",
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x00, {0x01})); },
         .requestWritten = true},
        {.name = "status 80",
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x00, {0x80})); },
         .requestWritten = true},
        {.name = "no status byte",
         .arrange =
             [] {
                 // These bytes equal the plain request itself: length 2 leaves no room for a
                 // status. A line that merely echoes the handshake must not count as a connection.
                 fake::ReplyAfterTransmit(Bytes{0xAA, 0x02, 0x00, 0x55});
             },
         .requestWritten = true},
        {.name = "another code echoed",
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x01, {0x00})); },
         .requestWritten = true},
        {.name = "no answer", .arrange = [] {}, .requestWritten = true},
        {.name = "answer after the deadline",
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x00, {0x00}), 551); },
         .requestWritten = true},
        {.name = "write fails", .arrange = [] { fake::Get().failWritesFrom = 0; }},
        {.name = "write fails midway", .arrange = [] { fake::Get().failWritesFrom = 2; }},
        {.name = "plain answer in CRC mode",
         .crc = true,
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x00, {0x00})); },
         .requestWritten = true},
        {.name = "CRC answer in plain mode",
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x80, {0x00})); },
         .requestWritten = true},
        {.name = "CRC wrong",
         .crc = true,
         .arrange =
             [] {
                 Bytes raw = RawFrame(0x80, {0x00});
                 // The last byte is the end byte, so size - 2 is the final CRC byte. It is changed
                 // before stuffing, which keeps the escapes sound and leaves the CRC as the one
                 // thing wrong.
                 raw[raw.size() - 2] ^= 0x01;
                 fake::ReplyAfterTransmit(uhfsim::Stuff(raw));
             },
         .requestWritten = true},
        {.name = "CRC form status 01",
         .crc = true,
         .arrange = [] { fake::ReplyAfterTransmit(WireFrame(0x80, {0x01})); },
         .requestWritten = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        // The mode has to be set after ResetLibrary() and before the connect, which builds its
        // request from it.
        if (c.crc) UHFFlagCrcOn();
        c.arrange();
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
        EXPECT_EQ(status, kCanary);
        EXPECT_TRUE(NoPort());
        EXPECT_EQ(Count(EventKind::CloseSerial), 1u);
        const Bytes& request = c.crc ? kHandshakeCrc : kHandshakePlain;
        if (c.requestWritten) {
            EXPECT_EQ(Written(), request);
        }
        // A refused connect leaves the CRC mode as the caller set it. The retry below depends on
        // that, since it scripts its answer in the same form.
        EXPECT_EQ(link::CurrentLink().crcMode, c.crc ? 1 : 0);
        // The port is free again: the next connect opens it anew.
        fake::Get().failWritesFrom = -1;
        Reply(c.crc ? 0x80 : 0x00, {0x00});
        EXPECT_EQ(UHFOpenAndConnect(3, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(PortOpen());
    }
}

// With no device the open itself fails, so no close is expected. The bad baud index differs: there
// the port was already open and had to be closed once.
TEST_F(ConnectionTest, MissingPortIsRefused) {
    fake::Get().serialDevice.clear();
    Reply(0x00, {0x00});
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_TRUE(NoPort());
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(Count(EventKind::CloseSerial), 0u);
}

TEST_F(ConnectionTest, HandshakeAnswerInCrcFormSucceeds) {
    UHFFlagCrcOn();
    // Switching on twice equals switching on once: crcMode is a flag that stays 1, not a count.
    UHFFlagCrcOn();
    EXPECT_EQ(link::CurrentLink().crcMode, 1);
    EXPECT_TRUE(fake::Get().events.empty()) << "a switch touched the port";
    Reply(0x80, {0x00});
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(0, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Written(), kHandshakeCrc);
}

TEST_F(ConnectionTest, CrcModeLastsAcrossConnections) {
    struct Step {
        const char* name;
        std::function<void()> flip;
        Bytes request;
    };
    const Step steps[] = {
        {"fresh", [] {}, kHandshakePlain},
        {"switched on", [] { UHFFlagCrcOn(); }, kHandshakeCrc},
        {"still on", [] {}, kHandshakeCrc},
        {"switched off", [] { UHFFlafCrcOff(); }, kHandshakePlain},
        {"still off", [] {}, kHandshakePlain},
    };
    // The library is not reset between steps, because each one checks the mode left by the step
    // before. Changing the order of the rows changes what they expect.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.flip();
        ForgetWritten();
        // Byte 2 of the request is its code, after the start and length bytes. The answer must
        // echo it: 0x00 in plain form, 0x80 in CRC form.
        Reply(s.request[2], {0x00});
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(1, &status), 1);
        EXPECT_EQ(Written(), s.request);
        UHFCloseAndDisconnect();
        EXPECT_TRUE(NoPort());
    }
}

TEST_F(ConnectionTest, SwitchesWhileConnectedActOnTheNextRequest) {
    Connect(false);
    UHFFlagCrcOn();
    // The switch sends nothing itself; it only changes how the next request is built and which
    // code its answer must carry.
    EXPECT_TRUE(Written().empty());
    // The code for reading the power is 0x01, so the CRC form expects 0x81. Status 0x00 comes
    // first, then the power value 0x1E, which is 30.
    Reply(0x81, {0x00, 0x1E});
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 1);
    EXPECT_EQ(WrittenFrame(), RawFrame(0x81, {}));
    EXPECT_EQ(power, 0x1E);
}

TEST_F(ConnectionTest, ConnectWhileConnectedKeepsTheOpenPort) {
    Connect(false);
    // This answer would let a second handshake succeed, so the refusal must come from the port
    // already being held.
    Reply(0x00, {0x00});
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(0, &status), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_TRUE(PortOpen());
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(fake::Get().events.empty()) << "the port was touched";
    // The second call asked for index 0, which is 9600. The rate is still that of the first
    // connection, so the refusal came before any line settings.
    EXPECT_EQ(fake::Get().line.baudRate, 115200u);
}

TEST_F(ConnectionTest, DisconnectClosesOnceAndOperationsThenFailAtOnce) {
    Connect(false);
    UHFCloseAndDisconnect();
    EXPECT_TRUE(NoPort());
    EXPECT_EQ(Count(EventKind::CloseSerial), 1u);
    UHFCloseAndDisconnect();
    EXPECT_EQ(Count(EventKind::CloseSerial), 1u);
    // The tick and the read count are taken after the disconnect. If both are unchanged, the call
    // returned without polling the port or letting time pass.
    const std::uint32_t tick = fake::Get().tick;
    const std::uint32_t reads = fake::Get().reads;
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);
    EXPECT_EQ(power, kCanary);
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(fake::Get().reads, reads) << "waited for an answer without a port";
    EXPECT_EQ(fake::Get().tick, tick);
}

TEST_F(ConnectionTest, ThePortCanBeTakenAgainAfterEachDisconnect) {
    // Eight rounds use each of the four baud indexes twice; round 5, for example, takes index 1.
    // The library is not reset in between, so a handle left over from one round would make the
    // next connect fail.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const std::uint8_t index = static_cast<std::uint8_t>(round % 4);
        ForgetWritten();
        // Clearing the events makes the counts of one open and one close apply to this round
        // alone.
        fake::Get().events.clear();
        Reply(0x00, {0x00});
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(index, &status), 1);
        EXPECT_EQ(Written(), kHandshakePlain);
        EXPECT_EQ(Count(EventKind::OpenSerial), 1u);
        UHFCloseAndDisconnect();
        EXPECT_EQ(Count(EventKind::CloseSerial), 1u);
        EXPECT_TRUE(NoPort());
    }
}

}  // namespace
}  // namespace uhftest
