// The command exchange and the judgement rules: how a received frame is
// taken apart, which answers each rule accepts, the tag-error rule's error
// code, and one attempt per exchange on the platform test double.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fake_link.h"
#include "link/exchange.h"
#include "link/link_state.h"
#include "link/serial.h"

namespace uhftest {
namespace {

namespace link = uhf::link;
using link::Rule;

// A received frame as the exchange takes it: `raw` through the receiver on
// the test double (which leaves the frame, then zeros), taken apart by the
// head the receiver decoded.
struct Received {
    link::FrameBuffer buffer{};
    link::Answer answer;
    // Runs the real receiver first, so ParseAnswer gets a buffer and head exactly as an exchange
    // would. The raw frame is stuffed here, which lets the tables hold plain unescaped bytes. The
    // receiver has to return 1 even for frames that ParseAnswer then turns down.
    Received(const Bytes& raw, std::uint8_t requestCode) {
        ResetLibrary();
        link::CurrentLink().port = uhf::platform::OpenSerial("COM4:");
        link::ConfigurePort(115200);
        fake::Incoming(uhfsim::Stuff(raw));
        link::FrameHead head;
        EXPECT_EQ(link::ReceiveFrame(buffer.data(), link::kReceiveDeadlineMs,
                                     link::kFrameBufferSize, &head),
                  1);
        // The answer's data is a view into the buffer above, not a copy. It stays readable after
        // the reset below only because this object owns that buffer; a copied Received would still
        // point into the original's buffer.
        answer = link::ParseAnswer(buffer.data(), head, requestCode);
        ResetLibrary();
    }
};

// Copies the view into a Bytes value, so that a mismatch can be compared and printed against the
// expected list.
Bytes Data(const link::Answer& a) {
    return Bytes(a.data.begin(), a.data.end());
}

// Builds a payload as it follows the code byte: status first, then data. WithStatus(0x00,
// Bytes(209, 0x33)) gives 210 bytes, which makes a frame of 215 and so needs the two-byte length.
Bytes WithStatus(std::uint8_t status, Bytes data = {}) {
    data.insert(data.begin(), status);
    return data;
}

TEST(ParseAnswerTest, FindsCodeStatusAndDataInBothLengthForms) {
    // The frame is AA 80 07 81 00 07, two CRC bytes and 55, with its length of 7 forced into two
    // bytes. The flip hits the second CRC byte. The receiver lets such a frame through, so
    // ParseAnswer has to check the CRC itself and report nothing received.
    Bytes badShortLong = RawFrame(0x81, {0x00, 0x07}, true);
    badShortLong[badShortLong.size() - 2] ^= 0x01;
    struct Case {
        const char* name = "";
        Bytes raw;
        bool received = false;
        bool hasStatus = false;
        std::uint8_t code = 0;
        std::uint8_t status = 0;
        Bytes data;
        // The number of bytes by which the length form moves everything behind it: 0 puts the code
        // at position 2, and 1 puts it at position 3.
        std::uint8_t shift = 0;
    };
    const Case cases[] = {
        {.name = "status only",
         .raw = {0xAA, 0x03, 0x00, 0x00, 0x55},
         .received = true,
         .hasStatus = true,
         .code = 0x00,
         .status = 0x00,
         .data = {},
         .shift = 0},
        {.name = "no status byte",
         .raw = {0xAA, 0x02, 0x01, 0x55},
         .received = true,
         .code = 0x01,
         .status = 0,
         .data = {},
         .shift = 0},
        {.name = "no status byte, CRC form",
         .raw = {0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55},
         .received = true,
         .code = 0x80,
         .status = 0,
         .data = {},
         .shift = 0},
        {.name = "plain with data",
         .raw = RawFrame(0x01, {0x00, 0x1E}),
         .received = true,
         .hasStatus = true,
         .code = 0x01,
         .status = 0x00,
         .data = {0x1E},
         .shift = 0},
        {.name = "CRC form: the CRC is not data",
         .raw = RawFrame(0x81, {0x00, 0x1E, 0xAA}),
         .received = true,
         .hasStatus = true,
         .code = 0x81,
         .status = 0x00,
         .data = {0x1E, 0xAA},
         .shift = 0},
        {.name = "two-byte length",
         .raw = RawFrame(0x13, WithStatus(0x00, Bytes(209, 0x33))),
         .received = true,
         .hasStatus = true,
         .code = 0x13,
         .status = 0x00,
         .data = Bytes(209, 0x33),
         .shift = 1},
        {.name = "two-byte length, CRC form",
         .raw = RawFrame(0x93, WithStatus(0x01, Bytes(300, 0x44))),
         .received = true,
         .hasStatus = true,
         .code = 0x93,
         .status = 0x01,
         .data = Bytes(300, 0x44),
         .shift = 1},
        {.name = "two-byte length below 128, plain",
         .raw = RawFrame(0x01, {0x00, 0x07}, true),
         .received = true,
         .hasStatus = true,
         .code = 0x01,
         .status = 0x00,
         .data = {0x07},
         .shift = 1},
        {.name = "two-byte length below 128, CRC matches",
         .raw = RawFrame(0x81, {0x00, 0x07}, true),
         .received = true,
         .hasStatus = true,
         .code = 0x81,
         .status = 0x00,
         .data = {0x07},
         .shift = 1},
        {.name = "two-byte length below 128, CRC wrong",
         .raw = badShortLong,
         .code = 0,
         .status = 0,
         .data = {},
         .shift = 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected code doubles as the request code, so that Echoes() below depends on the
        // status byte alone.
        const Received r(c.raw, c.code);
        const link::Answer& a = r.answer;
        EXPECT_EQ(a.received, c.received);
        EXPECT_EQ(a.hasStatus, c.hasStatus);
        EXPECT_EQ(a.code, c.code);
        // Without a status byte the value of the status field is left open, and callers must look
        // at hasStatus first.
        if (c.hasStatus) {
            EXPECT_EQ(a.status, c.status);
        }
        EXPECT_EQ(Data(a), c.data);
        EXPECT_EQ(a.shift, c.shift);
        if (c.received) {
            // The length value counts all but the start and end bytes, and includes the length
            // field itself: AA 03 00 00 55 is 5 bytes long and carries 3.
            EXPECT_EQ(a.lengthValue + 2, c.raw.size());
            EXPECT_EQ(a.Echoes(), c.hasStatus);
        }
        // Has() counts exactly the data bytes.
        EXPECT_TRUE(a.Has(c.data.size()));
        // One byte more than the data must be denied, because the byte behind the data is a CRC or
        // end byte that a caller would otherwise read as content.
        EXPECT_FALSE(a.Has(c.data.size() + 1));
    }
}

// HighBit accepts a status whose top bit is clear, 00 to 7F, while Zero and One each accept a
// single value. Status 01 therefore passes HighBit and One but fails Zero, and 80 passes none of
// them.
TEST(JudgementRulesTest, EachRuleAcceptsItsStatusBytes) {
    struct Case {
        std::uint8_t status = 0;
        bool highBit = false;
        bool zero = false;
        bool one = false;
    };
    const Case cases[] = {
        {.status = 0x00, .highBit = true, .zero = true},
        {.status = 0x01, .highBit = true, .one = true},
        {.status = 0x7F, .highBit = true},
        {.status = 0x02, .highBit = true},
        {.status = 0x80},
        {.status = 0x81},
        {.status = 0xFF},
    };
    for (bool crc : {false, true}) {
        const std::uint8_t code = crc ? 0x81 : 0x01;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(crc ? "CRC" : "plain") + " status " +
                         std::to_string(c.status));
            // The request code equals the answer's code, so the echo holds and only the status
            // decides. The extra data byte 10 must not influence any rule.
            const Received r(RawFrame(code, {c.status, 0x10}), code);
            EXPECT_EQ(r.answer.Passes(Rule::HighBit), c.highBit);
            EXPECT_EQ(r.answer.Passes(Rule::Zero), c.zero);
            EXPECT_EQ(r.answer.Passes(Rule::One), c.one);
        }
    }
}

// Echoing comes before any look at the status. The code has to match in all eight bits, so 01 does
// not answer 81, and a status byte must exist. These rows carry status 00 or 01, or none, so a
// rule that skipped the echo check would accept some of them.
TEST(JudgementRulesTest, NoRuleAcceptsAnAnswerThatDoesNotEcho) {
    struct Case {
        const char* name;
        Bytes raw;
        std::uint8_t requestCode;
    };
    const Case cases[] = {
        {"another code", RawFrame(0x02, {0x00}), 0x01},
        {"plain answer to a CRC-form request", RawFrame(0x01, {0x00}), 0x81},
        {"CRC-form answer to a plain request", RawFrame(0x81, {0x00}), 0x01},
        {"no status byte", {0xAA, 0x02, 0x01, 0x55}, 0x01},
        {"no status byte, CRC form", RawFrame(0x81, {}), 0x81},
        {"status 01 of another code", RawFrame(0x3B, {0x01}), 0x3A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Received r(c.raw, c.requestCode);
        EXPECT_FALSE(r.answer.Echoes());
        for (Rule rule : {Rule::HighBit, Rule::Zero, Rule::One})
            EXPECT_FALSE(r.answer.Passes(rule));
        // A foreign answer is a failure without a tag error code, which the verdict reports as FF.
        const link::TagVerdict v = r.answer.JudgeTagError();
        EXPECT_FALSE(v.success);
        EXPECT_EQ(v.errorCode, 0xFF);
    }
    // Nothing received at all.
    const link::Answer none;
    EXPECT_FALSE(none.Passes(Rule::HighBit));
    EXPECT_FALSE(none.JudgeTagError().success);
    EXPECT_EQ(none.JudgeTagError().errorCode, 0xFF);
}

// A status with its top bit clear is a success. Among the failures only 81 and 83 hand on the
// first data byte as the error code; 80, 82 and FE keep FF although a byte 0B follows. A status 81
// with no data behind it also keeps FF.
TEST(JudgementRulesTest, TagErrorRule) {
    struct Case {
        const char* name;
        Bytes raw;
        std::uint8_t requestCode;
        bool success;
        std::uint8_t errorCode;
    };
    const Case cases[] = {
        {"status 00", RawFrame(0x13, {0x00, 0x12, 0x34}), 0x13, true, 0xFF},
        {"status 01", RawFrame(0x13, {0x01, 0x12}), 0x13, true, 0xFF},
        {"status 7F", RawFrame(0x13, {0x7F}), 0x13, true, 0xFF},
        {"tag error 81", RawFrame(0x13, {0x81, 0x0B}), 0x13, false, 0x0B},
        {"tag error 83", RawFrame(0x13, {0x83, 0x04, 0x99}), 0x13, false, 0x04},
        {"tag error, CRC form", RawFrame(0x93, {0x81, 0x03}), 0x93, false, 0x03},
        {"tag error, two-byte length: the byte at position 5",
         RawFrame(0x93, WithStatus(0x81, Bytes(200, 0x0F))), 0x93, false, 0x0F},
        {"status 80", RawFrame(0x13, {0x80, 0x0B}), 0x13, false, 0xFF},
        {"status 82", RawFrame(0x13, {0x82, 0x0B}), 0x13, false, 0xFF},
        {"status FE", RawFrame(0x13, {0xFE, 0x0B}), 0x13, false, 0xFF},
        {"tag error without an error code", RawFrame(0x13, {0x81}), 0x13, false, 0xFF},
        {"tag error of another code", RawFrame(0x14, {0x81, 0x0B}), 0x13, false, 0xFF},
        {"tag error, plain answer to a CRC request", RawFrame(0x13, {0x81, 0x0B}), 0x93, false,
         0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary lives until the end of this statement, so its buffer is still there while
        // the rule reads the error code. The verdict holds plain values and may outlive it.
        const link::TagVerdict v = Received(c.raw, c.requestCode).answer.JudgeTagError();
        EXPECT_EQ(v.success, c.success);
        EXPECT_EQ(v.errorCode, c.errorCode);
    }
}

// --- the exchange on the test double ---------------------------------------------

class ExchangeTest : public FakeLinkTest {};

TEST_F(ExchangeTest, SendsTheRequestInTheFormOfTheFlagAndTakesTheAnswer) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "CRC" : "plain");
        ResetLibrary();
        Connect(crc);
        // Run() is given the plain code 06 and sets the top bit itself when the link is in CRC
        // mode. The scripted answer has to use the same form, or it would not echo.
        const std::uint8_t code = crc ? 0x86 : 0x06;
        Reply(code, {0x00, 0x55, 0xAA});
        auto x = std::make_unique<link::Exchange>();
        ASSERT_TRUE(x->Run(0x06, {0x01, 0xFF}));
        // The payload holds an FF, which goes out escaped. The comparison is with the raw frame,
        // so it covers the content and not the stuffing.
        EXPECT_EQ(WrittenFrame(), RawFrame(code, {0x01, 0xFF}));
        const link::Answer& a = x->answer();
        EXPECT_EQ(a.requestCode, code);
        EXPECT_TRUE(a.Passes(Rule::Zero));
        EXPECT_EQ(Data(a), (Bytes{0x55, 0xAA}));
    }
}

// After a failed Run() the answer must read as not received, whatever the cause, so that no caller
// can judge old or half-read bytes.
TEST_F(ExchangeTest, OneAttemptAndNoAnswerOnEveryFailure) {
    struct Case {
        const char* name;
        // Scripted answers are set to arrive after the transmission. Bytes queued earlier would be
        // lost to the purge that begins each one.
        std::function<void()> arrange;
        Bytes payload;
        bool anythingWritten;
    };
    Bytes badCrc = RawFrame(0x81, {0x00, 0x07}, true);
    // Flips a bit in the first of the two CRC bytes, the one at size - 3.
    badCrc[badCrc.size() - 3] ^= 0x10;
    const Case cases[] = {
        {"no answer", [] {}, {}, true},
        {"write fails", [] { fake::Get().failWritesFrom = 0; }, {}, false},
        {"drain fails", [] { fake::Get().failDrain = true; }, {}, true},
        {"answer broken",
         [] {
             // The raw bytes are fed in unstuffed on purpose: FF followed by 12 is no valid
             // escape.
             fake::ReplyAfterTransmit(Bytes{0xAA, 0x03, 0x01, 0xFF, 0x12, 0x55});
         },
         {},
         true},
        {"CRC of a short two-byte-length answer wrong",
         [badCrc] { fake::ReplyAfterTransmit(uhfsim::Stuff(badCrc)); },
         {},
         true},
        {"request too long for the one-byte length field", [] {}, Bytes(126, 0x01), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh library and link, because a write fault left over from one
        // row would decide the next.
        ResetLibrary();
        Connect(false);
        c.arrange();
        auto x = std::make_unique<link::Exchange>();
        EXPECT_FALSE(x->Run(0x01, c.payload));
        EXPECT_FALSE(x->answer().received);
        EXPECT_FALSE(x->answer().Passes(Rule::HighBit));
        // Comparing all that was written with a single frame also catches a second attempt, which
        // would leave more bytes behind.
        if (c.anythingWritten)
            EXPECT_EQ(WrittenFrame(), RawFrame(0x01, c.payload)) << "not exactly one request";
        else
            EXPECT_TRUE(Written().empty());
    }
}

TEST_F(ExchangeTest, TooLongARequestTouchesNothing) {
    Connect(true);
    Arrive(WireFrame(0x10, {0x01, 0x30, 0x00}));  // waiting, must stay
    auto x = std::make_unique<link::Exchange>();
    // In CRC form the length value is the payload plus 4, for length, code and two CRC bytes. 124
    // gives 128, one more than a one-byte length can hold; 123 gives 127, which fits.
    EXPECT_FALSE(x->Run(0x14, Bytes(124, 0x00)));
    EXPECT_TRUE(Written().empty());
    // Not even the purge may have run, or the waiting frame would be gone. The size check
    // therefore has to come before the first port operation.
    EXPECT_TRUE(fake::Get().events.empty());
    EXPECT_NE(fake::PendingIncoming(), 0u);
    // The longest that fits goes out.
    Reply(0x94, {0x00});
    EXPECT_TRUE(x->Run(0x14, Bytes(123, 0x00)));
    // The length value 127 plus the start and end bytes.
    EXPECT_EQ(WrittenFrame().size(), 129u);
}

TEST_F(ExchangeTest, ReceiveOnlySendsNothingAndTakesWaitingFramesInOrder) {
    Connect(false);
    // A CRC-form frame on a link in plain mode: the form is read from the frame's own code byte
    // and not from the link's flag.
    Arrive(WireFrame(0x90, {0x01, 0x30}));
    Arrive(WireFrame(0x3A, {0x00, 0x41}));
    auto x = std::make_unique<link::Exchange>();
    ASSERT_TRUE(x->Receive());
    EXPECT_EQ(x->answer().code, 0x90);
    // With no request sent there is no code to echo, and the field stays 0.
    EXPECT_EQ(x->answer().requestCode, 0x00);
    EXPECT_EQ(Data(x->answer()), Bytes{0x30});
    ASSERT_TRUE(x->Receive());
    EXPECT_EQ(x->answer().code, 0x3A);
    // The queue is empty now. The failed call must also drop the 3A answer, so that it is not
    // taken for a new one.
    EXPECT_FALSE(x->Receive());
    EXPECT_FALSE(x->answer().received);
    EXPECT_TRUE(Written().empty());
    // Purging the receive queue would have thrown away the second frame.
    for (const auto& e : fake::Get().events) EXPECT_NE(e.kind, fake::EventKind::PurgeReceive);
}

TEST_F(ExchangeTest, DataNeverReachesPastTheFrame) {
    Connect(false);
    auto x = std::make_unique<link::Exchange>();
    Reply(0x07, WithStatus(0x00, Bytes(40, 0x77)));
    ASSERT_TRUE(x->Run(0x07));
    EXPECT_EQ(x->answer().data.size(), 40u);
    // A shorter answer in the same buffers: only its own bytes.
    Reply(0x07, {0x00, 0x01});
    ASSERT_TRUE(x->Run(0x07));
    EXPECT_EQ(Data(x->answer()), Bytes{0x01});
    // Looks past the end of the view on purpose; the bytes there still belong to the exchange's
    // 2048-byte buffer.
    const std::uint8_t* end = x->answer().data.data() + x->answer().data.size();
    EXPECT_EQ(end[0], 0x55);
    // The first frame filled positions 0 to 44 and the second only 0 to 5. This range starts at
    // position 6, so any 77 left from the first answer would show.
    EXPECT_TRUE(std::all_of(end + 1, end + 60, [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace uhftest
