// The serial link on the platform test double: port configuration, the
// stuffing transmitter with its purge and drain, and the receiver's step
// machine with its deadline, run on the scripted tick counter.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "fake_link.h"
#include "link/frame.h"
#include "link/link_state.h"
#include "link/serial.h"

namespace uhftest {
namespace {

namespace link = uhf::link;
namespace os = uhf::platform;
using fake::EventKind;

// Differs from the 00 that the receiver clears with, so an untouched byte can be told from a
// cleared one.
constexpr std::uint8_t kFill = 0xEE;

// A response buffer with guard bytes behind it, so that a store past the
// 2048 bytes shows.
struct GuardedBuffer {
    // The guard has to stay declared right behind the frame, since an overrun is noticed only if
    // it lands there.
    link::FrameBuffer frame;
    std::uint8_t guard[64];
    GuardedBuffer() {
        frame.fill(kFill);
        std::fill(std::begin(guard), std::end(guard), kFill);
    }
    bool GuardIntact() const {
        return std::all_of(std::begin(guard), std::end(guard), [](auto b) { return b == kFill; });
    }
};

// Reduces the recorded events to their kinds, in order, so that a whole sequence can be compared
// at once.
std::vector<EventKind> Kinds() {
    std::vector<EventKind> kinds;
    for (const auto& e : fake::Get().events) kinds.push_back(e.kind);
    return kinds;
}

// The port opened and configured directly, without a handshake.
class SerialTest : public FakeLinkTest {
  protected:
    // Tests also call this in their loops to begin each case anew, with empty queues, no faults
    // and the tick at 1000. The events of opening and configuring are dropped, so that a test sees
    // only its own.
    void SetUp() override {
        FakeLinkTest::SetUp();
        link::CurrentLink().port = os::OpenSerial("COM4:");
        ASSERT_NE(link::CurrentLink().port, os::kNoHandle);
        link::ConfigurePort(115200);
        fake::Get().events.clear();
    }

    // Receives with a 500 ms deadline and checks the guard every time, so that each reception in
    // these tests also tests the buffer limit.
    std::uint8_t Receive(GuardedBuffer& buffer) {
        const std::uint8_t result = link::ReceiveFrame(buffer.frame.data(), 500);
        EXPECT_TRUE(buffer.GuardIntact()) << "stored past the 2048-byte buffer";
        return result;
    }

    std::uint8_t Transmit(const Bytes& frame) {
        return link::TransmitFrame(frame.data(), static_cast<std::uint32_t>(frame.size()));
    }

    // What the buffer must hold after receiving `raw`: the frame, then the
    // cleared rest.
    static Bytes Expected(const Bytes& raw) {
        // Comparing all 2048 bytes, and not just the frame's, shows both a missing clear and stray
        // stores behind the end byte.
        Bytes want(raw);
        want.resize(link::kFrameBufferSize, 0x00);
        return want;
    }
    static Bytes Contents(const GuardedBuffer& b) { return Bytes(b.frame.begin(), b.frame.end()); }
};

// --- ConfigurePort ------------------------------------------------------------

TEST_F(SerialTest, ConfigureSetsQueuesTimeoutsAndLine) {
    for (std::uint32_t baud : {9600u, 19200u, 57600u, 115200u}) {
        SCOPED_TRACE(baud);
        // Starts from settings that are wrong in every field, so that a field ConfigurePort forgot
        // to set would show.
        fake::Get().line = os::LineSettings{1200, 7, 2, 2};
        fake::Get().events.clear();
        link::ConfigurePort(baud);
        EXPECT_EQ(Kinds(), (std::vector<EventKind>{EventKind::SetupQueues, EventKind::SetTimeouts,
                                                   EventKind::SetLineSettings}));
        EXPECT_EQ(fake::Get().receiveQueueSize, 1024u);
        EXPECT_EQ(fake::Get().transmitQueueSize, 1024u);
        const os::Timeouts& t = fake::Get().timeouts;
        EXPECT_EQ(t.readInterval, 50u);
        EXPECT_EQ(t.readTotalMultiplier, 50u);
        // The receiver reads single bytes, so one read waits at most 500 + 1 * 50 = 550 ms. The
        // timing cases below rest on this sum.
        EXPECT_EQ(t.readTotalConstant, 500u);
        EXPECT_EQ(t.writeTotalMultiplier, 50u);
        EXPECT_EQ(t.writeTotalConstant, 500u);
        const os::LineSettings& line = fake::Get().line;
        EXPECT_EQ(line.baudRate, baud);
        EXPECT_EQ(line.byteSize, 8);
        EXPECT_EQ(line.parity, 0);
        EXPECT_EQ(line.stopBits, 0);
        EXPECT_TRUE(Written().empty());
    }
}

// --- TransmitFrame ------------------------------------------------------------

TEST_F(SerialTest, TransmitStuffsExactlyTheBytesBetweenStartAndEnd) {
    // A frame of 87 bytes has the length value 85, which is 55 in hex. The length byte itself then
    // looks like an end byte and has to be escaped, which makes 88 bytes on the wire.
    Bytes length85{0xAA, 0x55, 0x01};
    length85.resize(86, 0x20);
    length85.push_back(0x55);
    Bytes length85Wire{0xAA, 0xFF, 0x55, 0x01};
    length85Wire.resize(87, 0x20);
    length85Wire.push_back(0x55);
    struct Case {
        const char* name;
        Bytes frame;
        Bytes wire;
    };
    const Case cases[] = {
        {"set power FF",
         {0xAA, 0x04, 0x02, 0x01, 0xFF, 0x55},
         {0xAA, 0x04, 0x02, 0x01, 0xFF, 0xFF, 0x55}},
        {"handshake", {0xAA, 0x02, 0x00, 0x55}, {0xAA, 0x02, 0x00, 0x55}},
        {"every special byte",
         {0xAA, 0x06, 0x01, 0xAA, 0x55, 0xFF, 0x55},
         {0xAA, 0x06, 0x01, 0xFF, 0xAA, 0xFF, 0x55, 0xFF, 0xFF, 0x55}},
        {"specials next to start and end",
         {0xAA, 0x04, 0xFF, 0x00, 0xAA, 0x55},
         {0xAA, 0x04, 0xFF, 0xFF, 0x00, 0xFF, 0xAA, 0x55}},
        {"shortest frame", {0xAA, 0x55, 0x55}, {0xAA, 0xFF, 0x55, 0x55}},
        {"length value 85", length85, length85Wire},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetWritten();
        // The counter is reset for each row, because it is compared with the length of that row's
        // wire bytes.
        fake::Get().writes = 0;
        EXPECT_EQ(Transmit(c.frame), 1);
        EXPECT_EQ(Written(), c.wire);
        // One platform write per byte on the wire.
        EXPECT_EQ(fake::Get().writes, c.wire.size());
    }
}

TEST_F(SerialTest, TransmitMatchesTheSimulatorsStuffingAndDecodesBack) {
    // A fixed seed keeps the frames the same from run to run, so a failure can be repeated.
    std::mt19937 random(3);
    int specialCrc = 0;
    for (bool crc : {false, true}) {
        for (int round = 0; round < 200; ++round) {
            Bytes payload(random() % 40);
            for (auto& b : payload) {
                // Three of the four choices are bytes that need an escape, which makes runs of
                // them, and specials next to the delimiters, common.
                const std::uint8_t pick[] = {0xAA, 0x55, 0xFF, static_cast<std::uint8_t>(random())};
                b = pick[random() % 4];
            }
            link::FrameBuffer frame;
            const std::uint32_t total = link::BuildRequest(frame, 0x13, payload, crc);
            ASSERT_NE(total, 0u);
            // In CRC form the two CRC bytes stand just before the end byte. They are counted when
            // they need an escape, because the transmitter has to stuff them like any other byte.
            if (crc && (link::NeedsEscape(frame[total - 3]) || link::NeedsEscape(frame[total - 2])))
                ++specialCrc;
            ForgetWritten();
            ASSERT_EQ(link::TransmitFrame(frame.data(), total), 1);
            EXPECT_EQ(Written(), uhfsim::Stuff(std::span(frame.data(), total)));
            uhfsim::Decoder decoder;
            std::optional<uhfsim::Decoder::Result> result;
            // Only the result of the last byte is kept, so the decoder must complete the frame
            // exactly at the end byte and not before it.
            for (std::uint8_t b : Written()) result = decoder.Push(b);
            ASSERT_TRUE(result && result->frame) << (result ? result->error : "no frame");
            EXPECT_EQ(result->frame->payload, payload);
        }
    }
    // Guards the test itself: without such a CRC, the escape of a CRC byte would go untested
    // without notice.
    EXPECT_GT(specialCrc, 0) << "no CRC byte needed an escape; pick another seed";
}

TEST_F(SerialTest, TransmitPurgesReceivedBytesFirstAndDrainsLast) {
    // A late answer and noise are waiting before the request goes out.
    Arrive(WireFrame(0x01, {0x00, 0x33}));
    Arrive({0x12, 0x34});
    const Bytes request{0xAA, 0x02, 0x01, 0x55};
    ASSERT_EQ(Transmit(request), 1);
    EXPECT_EQ(Kinds(), (std::vector<EventKind>{EventKind::PurgeReceive, EventKind::Drain}));
    // The value recorded with an event is the number of bytes written up to then, which shows its
    // place among the writes. A purge after the first byte could discard the start of a quick
    // answer.
    EXPECT_EQ(fake::Get().events.at(0).value, 0u);  // before the first byte
    EXPECT_EQ(fake::Get().events.at(1).value, 4u);  // after the last
    EXPECT_EQ(fake::PendingIncoming(), 0u);
    GuardedBuffer buffer;
    // Neither the late answer nor the noise survived the purge, so an old answer cannot be taken
    // for the one to this request.
    EXPECT_EQ(Receive(buffer), 0);
}

TEST_F(SerialTest, TransmitStopsAtTheFirstFailedWrite) {
    const Bytes frame{0xAA, 0x05, 0x02, 0xFF, 0x55, 0x55};
    const Bytes wire{0xAA, 0x05, 0x02, 0xFF, 0xFF, 0xFF, 0x55, 0x55};
    // Steps through every byte on the wire, escapes included: write 3 is the escape in front of
    // the FF, write 4 the FF itself.
    for (std::size_t k = 0; k < wire.size(); ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        ForgetWritten();
        fake::Get().events.clear();
        fake::Get().writes = 0;
        // All writes from number k on fail, so the count below tells whether the transmitter tried
        // again or went on.
        fake::Get().failWritesFrom = static_cast<std::int64_t>(k);
        EXPECT_EQ(Transmit(frame), 0);
        EXPECT_EQ(Written(), Bytes(wire.begin(), wire.begin() + k));
        EXPECT_EQ(fake::Get().writes, k + 1) << "written on after a failure";
        // There is no drain after a failed write; the function returns at once.
        EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::PurgeReceive});
    }
}

TEST_F(SerialTest, TransmitRefusesAFrameWithoutABody) {
    Arrive({0x12});  // waiting, must stay
    const Bytes frame{0xAA, 0x55};
    // A frame of two bytes is only a start and an end, with nothing between them. It has to be
    // refused before the purge, so that waiting bytes are kept.
    for (std::uint32_t length : {0u, 1u, 2u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(link::TransmitFrame(frame.data(), length), 0);
    }
    EXPECT_TRUE(Written().empty());
    EXPECT_TRUE(fake::Get().events.empty());
    EXPECT_EQ(fake::PendingIncoming(), 1u);
}

TEST_F(SerialTest, TransmitFailsWhenTheBytesCannotLeave) {
    // All four writes succeed here. The result still has to be 0, because accepted bytes count as
    // sent only once the drain confirms them.
    fake::Get().failDrain = true;
    EXPECT_EQ(Transmit({0xAA, 0x02, 0x00, 0x55}), 0);
}

TEST_F(SerialTest, WithoutAPortTransmitFailsAtItsFirstWrite) {
    link::ClosePort();
    EXPECT_EQ(link::CurrentLink().port, os::kNoHandle);
    fake::Get().writes = 0;
    EXPECT_EQ(Transmit({0xAA, 0x02, 0x00, 0x55}), 0);
    // The transmitter does not test the handle beforehand. It finds the missing port through its
    // first write, which fails and ends the call.
    EXPECT_EQ(fake::Get().writes, 1u);
    EXPECT_TRUE(Written().empty());
}

// --- ReceiveFrame: what it accepts -----------------------------------------------

TEST_F(SerialTest, ReceiveAcceptsValidFramesAndStoresThemUnstuffed) {
    // Payload 210 gives the length value 213 = 1 * 128 + 85, stored as 81 55: the top bit marks
    // the two-byte form, and each byte carries seven bits of the value. The second byte then needs
    // an escape on the wire.
    Bytes long213 = RawFrame(0x13, Bytes(210, 0x01));
    ASSERT_EQ(long213.size(), 215u);
    ASSERT_EQ(long213[1], 0x81);
    ASSERT_EQ(long213[2], 0x55);
    // The length value is 7, stored as 80 07. Position 2 therefore holds 07 and not the code 81,
    // and without a top bit there the frame is taken as plain.
    Bytes shortLongCrc = RawFrame(0x81, {0x00, 0x07}, true);
    shortLongCrc[shortLongCrc.size() - 2] ^= 0x01;  // not checked: code looked for at position 2
    Bytes shortLongCrcWire = uhfsim::Stuff(shortLongCrc);
    struct Case {
        const char* name;
        Bytes wire;
        Bytes raw;
        bool crcMode = false;
    };
    const Case cases[] = {
        {"handshake answer", {0xAA, 0x03, 0x00, 0x00, 0x55}, {0xAA, 0x03, 0x00, 0x00, 0x55}},
        {"handshake in CRC form",
         {0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55},
         {0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55}},
        {"noise before the start byte",
         {0x00, 0x55, 0xFF, 0x12, 0x55, 0xAA, 0x03, 0x00, 0x00, 0x55},
         {0xAA, 0x03, 0x00, 0x00, 0x55}},
        {"escaped 55, AA and FF",
         {0xAA, 0x07, 0x01, 0x00, 0xFF, 0x55, 0xFF, 0xAA, 0xFF, 0xFF, 0x10, 0x55},
         {0xAA, 0x07, 0x01, 0x00, 0x55, 0xAA, 0xFF, 0x10, 0x55}},
        {"escaped one-byte length", WireFrame(0x01, Bytes(83, 0x00)),
         RawFrame(0x01, Bytes(83, 0x00))},
        {"two-byte length 213, second byte escaped", uhfsim::Stuff(long213), long213},
        {"two-byte length in CRC form", WireFrame(0x93, Bytes(300, 0xAA)),
         RawFrame(0x93, Bytes(300, 0xAA))},
        {"two-byte length below 128: no CRC check", shortLongCrcWire, shortLongCrc},
        {"largest frame, length value 2046", WireFrame(0x42, Bytes(2043, 0x5A)),
         RawFrame(0x42, Bytes(2043, 0x5A))},
        {"plain answer while the CRC mode is on",
         {0xAA, 0x03, 0x00, 0x00, 0x55},
         {0xAA, 0x03, 0x00, 0x00, 0x55},
         true},
    };
    // These checks find their rows by index, so a row added above them shifts the numbers. They
    // confirm that the wire holds the escaped second length byte and that the largest frame fills
    // the 2048 bytes exactly.
    EXPECT_EQ(cases[5].wire.at(1), 0x81);
    EXPECT_EQ(cases[5].wire.at(2), 0xFF);
    EXPECT_EQ(cases[5].wire.at(3), 0x55);
    EXPECT_EQ(cases[8].raw.size(), 2048u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is set only to show that it has no influence: the receiver chooses the form by
        // the frame itself.
        link::CurrentLink().crcMode = c.crcMode ? 1 : 0;
        Arrive(c.wire);
        GuardedBuffer buffer;
        EXPECT_EQ(Receive(buffer), 1);
        EXPECT_EQ(Contents(buffer), Expected(c.raw));
        EXPECT_EQ(fake::PendingIncoming(), 0u);
    }
}

TEST_F(SerialTest, ReceiveTakesTheSimulatorsFramesBackUnchanged) {
    std::mt19937 random(5);
    for (int round = 0; round < 300; ++round) {
        // Odd rounds use the CRC form, every fifth forces the two-byte length and every seventh
        // allows payloads of up to 600 bytes, so the combinations of form and length all come up.
        const bool crc = round % 2;
        const bool forceLong = round % 5 == 0;
        Bytes payload(1 + random() % (round % 7 == 0 ? 600 : 60));
        for (auto& b : payload) {
            const std::uint8_t pick[] = {0xAA, 0x55, 0xFF, static_cast<std::uint8_t>(random())};
            b = pick[random() % 4];
        }
        const std::uint8_t code = static_cast<std::uint8_t>((random() & 0x7F) | (crc ? 0x80 : 0));
        const Bytes raw = RawFrame(code, payload, forceLong);
        SCOPED_TRACE(uhfsim::Hex(raw));
        Arrive(uhfsim::Stuff(raw));
        GuardedBuffer buffer;
        ASSERT_EQ(Receive(buffer), 1);
        EXPECT_EQ(Contents(buffer), Expected(raw));
    }
}

TEST_F(SerialTest, ReceiveClearsTheBufferOnEveryPath) {
    for (bool valid : {true, false}) {
        SCOPED_TRACE(valid ? "valid frame" : "refused frame");
        GuardedBuffer buffer;
        // The refused variant has an unescaped AA where the status belongs and breaks off there,
        // after part of the frame has been stored.
        Arrive({0xAA, 0x03, 0x00, static_cast<std::uint8_t>(valid ? 0x00 : 0xAA)});
        if (valid) Arrive({0x55});
        EXPECT_EQ(Receive(buffer), valid ? 1 : 0);
        EXPECT_TRUE(std::none_of(buffer.frame.begin(), buffer.frame.end(), [](auto b) {
            return b == kFill;
        })) << "bytes of the buffer's earlier content remain";
        // Starts over, so that nothing from the first round reaches the second.
        SetUp();
    }
}

// --- ReceiveFrame: what it refuses ------------------------------------------------

TEST_F(SerialTest, ReceiveRefusesBrokenFramesWhereTheyBreak) {
    // The flipped byte is the first CRC byte. The length value is at least 128 here, so unlike in
    // the short two-byte form the receiver does check the CRC.
    Bytes badLongCrc = RawFrame(0x93, Bytes(300, 0x01));
    badLongCrc[badLongCrc.size() - 3] ^= 0x40;
    Bytes noDelimiters{0xAA, 0x00};
    noDelimiters.resize(3002, 0x11);
    struct Case {
        const char* name;
        Bytes wire;
        // Shows where reception stopped. For the bad escape AA 03 00 FF 12 55 the receiver gives
        // up on reading 12 and leaves only the 55.
        std::size_t unread;  // bytes the receiver left in the queue
    };
    // An unescaped AA inside a frame ends reception and does not begin a new frame. Lengths are
    // judged before the body: 8F 7F is 15 * 128 + 127 = 2047, which with two delimiters would need
    // 2049 bytes, and values of 0 and 1 leave no room for a code. All are refused near the start,
    // whatever follows.
    const Case cases[] = {
        {"unescaped start byte inside, no fresh start",
         {0xAA, 0x03, 0xAA, 0x03, 0x00, 0x00, 0x55},
         4},
        {"unescaped end byte inside", {0xAA, 0x04, 0x00, 0x55, 0x00, 0x55}, 2},
        {"bad escape", {0xAA, 0x03, 0x00, 0xFF, 0x12, 0x55}, 1},
        {"escape before an ordinary length byte", {0xAA, 0xFF, 0x03, 0x00, 0x00, 0x55}, 3},
        {"wrong end byte", {0xAA, 0x03, 0x00, 0x00, 0x56, 0x55}, 1},
        {"escape at the end position", {0xAA, 0x03, 0x00, 0x00, 0xFF, 0x55, 0x55}, 2},
        {"start byte at the end position",
         {0xAA, 0x03, 0x00, 0x00, 0xAA, 0x03, 0x00, 0x00, 0x55},
         4},
        {"CRC high byte wrong", {0xAA, 0x04, 0x80, 0xBE, 0xBC, 0x55}, 0},
        {"CRC low byte wrong", {0xAA, 0x04, 0x80, 0xBF, 0xBD, 0x55}, 0},
        {"CRC wrong, two-byte length", uhfsim::Stuff(badLongCrc), 0},
        {"length value 2047", {0xAA, 0x8F, 0x7F, 0x42, 0x00, 0x00}, 3},
        {"length value 16383, first length byte escaped", {0xAA, 0xFF, 0xFF, 0x7F, 0x42, 0x00}, 2},
        {"first length byte an escaped AA: length value 5376",
         {0xAA, 0xFF, 0xAA, 0x00, 0x42, 0x00},
         2},
        {"length value 0", {0xAA, 0x00, 0x00, 0x55}, 1},
        {"length value 1", {0xAA, 0x01, 0x00, 0x00, 0x55}, 2},
        {"two-byte length value 1", {0xAA, 0x80, 0x01, 0x00, 0x00, 0x55}, 3},
        {"length value 0, then no delimiter for 3000 bytes", noDelimiters, 2999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Arrive(c.wire);
        GuardedBuffer buffer;
        EXPECT_EQ(Receive(buffer), 0);
        EXPECT_EQ(fake::PendingIncoming(), c.unread);
        // Refused at once, without waiting for the deadline.
        EXPECT_EQ(fake::Get().tick, 1000u);
    }
}

// --- ReceiveFrame: time -----------------------------------------------------------

struct Arrival {
    // Relative to the start, so that the same cases can be run from any tick reading.
    std::uint32_t offset;  // ms after the reception starts
    Bytes bytes;
};

struct TimingCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::uint8_t result;
    std::uint32_t elapsed;  // tick counter at the end, less the start
    // Counts platform reads. One read takes one byte, and a read that times out counts too.
    std::uint32_t reads;
};

// Shared by the byte-wise and the block-wise timing tests, which must come to the same results.
// The deadline of 500 ms is checked between reads and does not cut a read short. That is why an
// empty line takes 550 ms, and why an end byte at 549 still completes its frame. A body byte at
// 501 is read, but the passed deadline ends reception before the end byte is fetched.
const std::vector<TimingCase>& TimingCases() {
    static const std::vector<TimingCase> cases = {
        {"no byte at all", {}, 0, 550, 1},
        {"whole frame at once", {{0, {0xAA, 0x03, 0x00, 0x00, 0x55}}}, 1, 0, 5},
        {"end byte inside the last read before the deadline",
         {{0, {0xAA, 0x03, 0x00, 0x00}}, {549, {0x55}}},
         1,
         549,
         5},
        {"end byte after that read's time-out",
         {{0, {0xAA, 0x03, 0x00, 0x00}}, {551, {0x55}}},
         0,
         550,
         5},
        {"body byte just at the deadline",
         {{0, {0xAA, 0x03, 0x00}}, {500, {0x00, 0x55}}},
         1,
         500,
         5},
        {"body byte just past the deadline",
         {{0, {0xAA, 0x03, 0x00}}, {501, {0x00, 0x55}}},
         0,
         501,
         4},
        {"start byte past the deadline", {{501, {0xAA, 0x03, 0x00, 0x00, 0x55}}}, 0, 501, 1},
        {"noise until past the deadline",
         {{100, {0x11}},
          {200, {0x11}},
          {300, {0x11}},
          {400, {0x11}},
          {500, {0x11}},
          {600, {0x11}},
          {600, {0xAA, 0x03, 0x00, 0x00, 0x55}}},
         0,
         600,
         6},
    };
    return cases;
}

class ReceiveTimingTest : public SerialTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ReceiveTimingTest, DeadlineHoldsAtAnyTickReading) {
    const std::uint32_t start = GetParam();
    for (const TimingCase& c : TimingCases()) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Set after SetUp(), which puts the tick back to 1000.
        fake::Get().tick = start;
        fake::Get().reads = 0;
        // The sum may wrap, as the tick counter does: from FFFFFFFF, an offset of 500 arrives at
        // tick 499.
        for (const Arrival& a : c.arrivals) fake::IncomingAt(start + a.offset, a.bytes);
        GuardedBuffer buffer;
        EXPECT_EQ(Receive(buffer), c.result);
        // The unsigned difference stays right across the wrap. From FFFFFF00 the counter ends at
        // 294 after 550 ms, and 294 less the start gives 550 again.
        EXPECT_EQ(static_cast<std::uint32_t>(fake::Get().tick - start), c.elapsed);
        EXPECT_EQ(fake::Get().reads, c.reads);
    }
}

// A plain start, a start whose deadline falls past the wrap, and starts
// right at and after it.
INSTANTIATE_TEST_SUITE_P(TickReadings, ReceiveTimingTest,
                         ::testing::Values(1000u, 0xFFFFFF00u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu));

TEST_F(SerialTest, AReadWithoutAByteKeepsTheReceiverWhereItWas) {
    // Reads that give up after 150 ms, so that reception survives one.
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        Bytes raw;
        std::uint32_t reads;  // one more than the bytes on the wire
    };
    const Case cases[] = {
        {"in the hunt", {{200, {0xAA, 0x03, 0x00, 0x00, 0x55}}}, {0xAA, 0x03, 0x00, 0x00, 0x55}, 6},
        {"in the body",
         {{0, {0xAA, 0x03}}, {200, {0x00, 0x00, 0x55}}},
         {0xAA, 0x03, 0x00, 0x00, 0x55},
         6},
        {"after an escape",
         {{0, {0xAA, 0x03, 0x00, 0xFF}}, {200, {0x55, 0x55}}},
         {0xAA, 0x03, 0x00, 0x55, 0x55},
         7},
        {"before the end byte",
         {{0, {0xAA, 0x03, 0x00, 0x00}}, {200, {0x55}}},
         {0xAA, 0x03, 0x00, 0x00, 0x55},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // One read now gives up after 100 + 50 = 150 ms. Bytes arriving at 200 are met by the
        // second read, well before the deadline. This has to follow SetUp(), which configures 500
        // again.
        fake::Get().timeouts.readTotalConstant = 100;
        fake::Get().reads = 0;
        for (const Arrival& a : c.arrivals) fake::IncomingAt(1000 + a.offset, a.bytes);
        GuardedBuffer buffer;
        EXPECT_EQ(Receive(buffer), 1);
        // The frame has to be complete. A receiver that lost its step at the time-out, for example
        // the pending escape before 55, would refuse it or store something else.
        EXPECT_EQ(Contents(buffer), Expected(c.raw));
        EXPECT_EQ(fake::Get().reads, c.reads);
    }
}

// --- ReceiveFrame: failing reads --------------------------------------------------

TEST_F(SerialTest, FailedReadsWhileHuntingDoNotEndReception) {
    fake::Get().failReadAt = {0, 1, 2};
    fake::Get().reads = 0;
    Arrive({0xAA, 0x03, 0x00, 0x00, 0x55});
    GuardedBuffer buffer;
    EXPECT_EQ(Receive(buffer), 1);
    // Three failed reads and five for the frame's bytes. The failures cost 150 ms together, which
    // leaves the deadline standing.
    EXPECT_EQ(fake::Get().reads, 8u);
}

TEST_F(SerialTest, ReadsThatAlwaysFailEndAtTheDeadline) {
    fake::Get().failReadsFrom = 0;
    fake::Get().reads = 0;
    Arrive({0xAA, 0x03, 0x00, 0x00, 0x55});
    GuardedBuffer buffer;
    // A full frame is waiting, but no read delivers it, so only the deadline can end the hunt.
    EXPECT_EQ(Receive(buffer), 0);
    // Each failure costs 50 ms on the double's clock: the eleventh passes 500.
    EXPECT_EQ(fake::Get().reads, 11u);
    EXPECT_EQ(fake::Get().tick, 1550u);
}

TEST_F(SerialTest, AFailedReadInsideAFrameEndsReceptionAtOnce) {
    const Bytes wire{0xAA, 0x03, 0x02, 0xFF, 0x55, 0x55};
    // Starts at 1, because read 0 still belongs to the hunt for the start byte, where a failure is
    // tolerated.
    for (std::uint32_t i = 1; i < wire.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i) + " fails");
        SetUp();
        fake::Get().reads = 0;
        fake::Get().failReadAt = {i};
        Arrive(wire);
        GuardedBuffer buffer;
        EXPECT_EQ(Receive(buffer), 0);
        EXPECT_EQ(fake::Get().reads, i + 1);
        // The failed read takes nothing from the queue: if read 3 fails, three bytes are gone and
        // three of the six remain.
        EXPECT_EQ(fake::PendingIncoming(), wire.size() - i);
    }
}

TEST_F(SerialTest, WithoutAPortReceiveRunsToItsDeadline) {
    link::ClosePort();
    fake::Get().reads = 0;
    GuardedBuffer buffer;
    EXPECT_EQ(Receive(buffer), 0);
    // Reads without a port fail like those of a faulty one, and the hunt repeats them until the
    // time is up.
    EXPECT_EQ(fake::Get().reads, 11u);
}

// --- ReceiveFrame: the queues -----------------------------------------------------

TEST_F(SerialTest, ReceivePurgesOnlyTheTransmitQueueAndTakesFramesInOrder) {
    const Bytes first = WireFrame(0x10, {0x01, 0x30, 0x00});
    const Bytes second = WireFrame(0x3A, {0x00, 0xAA});
    Arrive(first);
    Arrive(second);
    GuardedBuffer buffer;
    ASSERT_EQ(Receive(buffer), 1);
    EXPECT_EQ(Contents(buffer), Expected(RawFrame(0x10, {0x01, 0x30, 0x00})));
    // Only the transmit queue is purged. Purging the receive queue here would lose the second
    // frame, which arrived together with the first.
    EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::PurgeTransmit});
    ASSERT_EQ(Receive(buffer), 1);
    EXPECT_EQ(Contents(buffer), Expected(RawFrame(0x3A, {0x00, 0xAA})));
    EXPECT_EQ(Kinds(),
              (std::vector<EventKind>{EventKind::PurgeTransmit, EventKind::PurgeTransmit}));
    EXPECT_TRUE(Written().empty());
}

// --- ReceiveFrame: bytes shown in blocks -------------------------------------------

// A port that shows what has arrived in blocks, as the POSIX backend shows
// its receive queue, must give exactly what one that reads byte by byte
// gives: the same frames in the same buffer, the same bytes left queued, the
// same outcome at the same tick. The reads' own cost is left at 0, since a
// block is one read where byte by byte are many.
TEST_P(ReceiveTimingTest, BlocksKeepTheDeadline) {
    const std::uint32_t start = GetParam();
    // Blocks of 2 and 3 split a frame at changing places, while 64 can hold a whole frame of these
    // cases at once.
    for (std::uint32_t block : {2u, 3u, 64u}) {
        for (const TimingCase& c : TimingCases()) {
            SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
            SetUp();
            fake::Get().tick = start;
            fake::Get().readBlock = block;
            for (const Arrival& a : c.arrivals) fake::IncomingAt(start + a.offset, a.bytes);
            GuardedBuffer buffer;
            // The number of reads is left out of the comparison, since it depends on the block
            // size.
            EXPECT_EQ(Receive(buffer), c.result);
            EXPECT_EQ(static_cast<std::uint32_t>(fake::Get().tick - start), c.elapsed);
        }
    }
}

// Frames that arrived together are taken from what the port holds: only a
// reception that may wait reads the clock, the ones after it take their
// frames without a clock read, and once the held bytes are gone the next
// one is timed again, its deadline whole.
TEST_F(SerialTest, FramesTheQueueHoldsAreTakenWithoutReadingTheClock) {
    const Bytes first = WireFrame(0x10, {0x00, 0x30, 0x00, 0x01});
    const Bytes second = WireFrame(0x10, {0x00, 0x30, 0x00, 0x02});
    const Bytes third = WireFrame(0x10, {0x00, 0x30, 0x00, 0x03});
    // Large enough for all that is waiting: two frames of 8 bytes and the 3 bytes of the third
    // make 19.
    fake::Get().readBlock = 64;
    Arrive(first);
    Arrive(second);
    // The third's first half with them, the rest within its deadline.
    const Bytes head(third.begin(), third.begin() + 3);
    const Bytes tail(third.begin() + 3, third.end());
    Arrive(head);
    // 400 ms is within the third reception's own deadline of 500.
    fake::IncomingAt(fake::Get().tick + 400, tail);
    GuardedBuffer buffer;
    ASSERT_EQ(Receive(buffer), 1);
    EXPECT_GT(fake::Get().tickReads, 0u);
    // Taken after the first reception, which may read the clock. The second must leave the count
    // as it is, and the third must raise it because it runs out of held bytes.
    const std::uint32_t clockReads = fake::Get().tickReads;
    ASSERT_EQ(Receive(buffer), 1);
    EXPECT_EQ(Contents(buffer), Expected(RawFrame(0x10, {0x00, 0x30, 0x00, 0x02})));
    EXPECT_EQ(fake::Get().tickReads, clockReads);
    const std::uint32_t tick = fake::Get().tick;
    ASSERT_EQ(Receive(buffer), 1);
    EXPECT_EQ(Contents(buffer), Expected(RawFrame(0x10, {0x00, 0x30, 0x00, 0x03})));
    EXPECT_GT(fake::Get().tickReads, clockReads);
    // The clock moved only while the third reception waited for the rest of its frame.
    EXPECT_EQ(fake::Get().tick - tick, 400u);
}

TEST_F(SerialTest, BlocksGiveTheFramesThatBytesGive) {
    // A stream of frames in both forms and lengths, broken frames and noise
    // between them, received to its end twice: byte by byte, and in blocks
    // of a random size that split frames anywhere.
    std::mt19937 random(11);
    Bytes stream;
    for (int i = 0; i < 120; ++i) {
        Bytes payload(1 + random() % (i % 9 == 0 ? 400 : 30));
        for (auto& b : payload) {
            const std::uint8_t pick[] = {0xAA, 0x55, 0xFF, static_cast<std::uint8_t>(random())};
            b = pick[random() % 4];
        }
        const std::uint8_t code = static_cast<std::uint8_t>(random());
        Bytes wire = WireFrame(code, payload, i % 7 == 0);
        // The index starts at 1, so the start byte is never the one changed and reception breaks
        // inside the frame.
        if (i % 5 == 0) wire[1 + random() % (wire.size() - 1)] ^= 0x40;  // broken somewhere
        // The noise holds no AA, so it cannot pass for the start of a frame.
        if (i % 3 == 0) wire.insert(wire.begin(), {0x12, 0x55, 0xFF});   // noise before it
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    struct Outcome {
        std::uint8_t result;
        Bytes contents;
        // Recorded after every reception. If blocks took a byte too many or too few, the two runs
        // would part here at once and not only at a later frame.
        std::size_t pending;
        bool operator==(const Outcome&) const = default;
    };
    const auto receiveAll = [&](bool blocks) {
        SetUp();
        // A generator of its own with a fixed seed, so the block sizes are the same in each run
        // and independent of the stream.
        std::mt19937 sizes(12);
        Arrive(stream);
        std::vector<Outcome> outcomes;
        // Ends when the queue is empty. Each pass takes at least one byte, so the loop comes to an
        // end even on a stream of broken frames.
        while (fake::PendingIncoming() != 0) {
            // A new size between 1 and 40 for each reception, so block borders fall anywhere in
            // the frames.
            if (blocks) fake::Get().readBlock = 1 + sizes() % 40;
            GuardedBuffer buffer;
            const std::uint8_t result = Receive(buffer);
            outcomes.push_back({result, Contents(buffer), fake::PendingIncoming()});
        }
        return outcomes;
    };
    const std::vector<Outcome> bytes = receiveAll(false);
    const std::vector<Outcome> blocks = receiveAll(true);
    // More than half of the 120 frames must come through, or the comparison would be mostly one of
    // refusals.
    EXPECT_GT(std::count_if(bytes.begin(), bytes.end(), [](auto& o) { return o.result == 1; }), 60);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(bytes.size(), blocks.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        SCOPED_TRACE("reception " + std::to_string(i));
        EXPECT_EQ(blocks[i].result, bytes[i].result);
        EXPECT_EQ(blocks[i].pending, bytes[i].pending);
        // The buffer is compared only for accepted frames; after a refusal, just the result and
        // the bytes left over have to agree.
        if (bytes[i].result == 1) {
            EXPECT_EQ(blocks[i].contents, bytes[i].contents);
        }
    }
}

TEST_F(SerialTest, ClosePortLeavesNoPort) {
    link::ClosePort();
    // Closing also resets the stored handle, so that later calls fail at the port and do not use a
    // closed one.
    EXPECT_EQ(link::CurrentLink().port, os::kNoHandle);
    EXPECT_FALSE(fake::Get().serialOpen);
    EXPECT_EQ(Kinds(), std::vector<EventKind>{EventKind::CloseSerial});
}

}  // namespace
}  // namespace uhftest
