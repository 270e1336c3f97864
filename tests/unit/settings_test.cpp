// Output power, frequency record, version and status queries on the test
// double: the exact request frames, the judgement rules, and what each
// operation writes to its out-parameters (exactly its bytes, only on success).
#include <algorithm>
#include <array>
#include <functional>
#include <string>

#include "fake_link.h"
#include "settings_frames.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

// ORed into a plain request code to select the CRC form: 0x01 becomes 0x81, and the answer has to
// carry that same code.
constexpr std::uint8_t kCrc = 0x80;

// One buffer per out-parameter, prefilled with a canary, so that writes
// beyond an out-parameter's width show up.
struct Outs {
    // Six slots match the six out-parameters of UHFGetFrequency, the longest list here. The widest
    // result, the six version bytes, still leaves four canaries in a ten-byte slot to catch an
    // overrun.
    std::array<std::array<std::uint8_t, 10>, 6> slot;
    Outs() {
        for (auto& s : slot) s.fill(kCanary);
    }
    // Compares values only, so a byte written with the canary's own value goes unnoticed. Answer
    // data in this file should therefore differ from kCanary.
    bool Untouched() const {
        for (const auto& s : slot)
            for (std::uint8_t b : s)
                if (b != kCanary) return false;
        return true;
    }
};

// Each slot holds exactly `expected[i]`, then canaries.
void ExpectSlots(const Outs& o, const std::vector<Bytes>& expected) {
    // Walks all the slots, not just those listed: a slot beyond the end of `expected` must still
    // hold nothing but canaries. With an empty list this asserts that nothing was written at all.
    for (std::size_t i = 0; i < o.slot.size(); ++i) {
        SCOPED_TRACE("out-parameter " + std::to_string(i + 1));
        Bytes want = i < expected.size() ? expected[i] : Bytes{};
        // Pads the expected bytes with canaries to the full slot, so one comparison checks both
        // value and width. {0x03, 0x04} becomes those two bytes and eight canaries.
        want.resize(o.slot[i].size(), kCanary);
        EXPECT_EQ(Bytes(o.slot[i].begin(), o.slot[i].end()), want);
    }
}

// HighBit accepts a status whose bit 7 is clear, Zero accepts 0x00 alone. Status 0x01 tells them
// apart: it passes the first and fails the second.
enum class Rule { HighBit, Zero };

struct Op {
    const char* name;
    // Plain-form code; the tests OR in kCrc themselves when the connection uses the CRC form.
    std::uint8_t code;
    Rule rule;
    Bytes data;                  // answer data the module sends on success
    std::vector<Bytes> written;  // what each out-parameter then holds
    // Takes the slots by reference because the library writes straight into them and the test
    // inspects the same object afterwards. Returns the library's own result, 1 or 0.
    std::function<std::uint8_t(Outs&)> call;
};

// The table behind the answer tests below: an operation added here is put through all of them.
// `data` and `written` must agree, since `written` is `data` cut up by out-parameter.
const std::vector<Op>& Ops() {
    // Built once, at the first call, and then shared; the tests take the entries as const and copy
    // `data` before changing it.
    static const std::vector<Op> ops = {
        {"UHFGetPower",
         0x01,
         Rule::HighBit,
         {0x2A},
         {{0x2A}},
         [](Outs& o) { return UHFGetPower(o.slot[0].data()); }},
        {"UHFSetPower", 0x02, Rule::HighBit, {}, {}, [](Outs&) { return UHFSetPower(0x1E); }},
        {"UHFGetFrequency",
         0x05,
         Rule::HighBit,
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
         {{0x01}, {0x02}, {0x03, 0x04}, {0x05}, {0x06}, {0x07}},
         [](Outs& o) {
             // Seven data bytes go to six out-parameters because the third takes two of them. A
             // pair written one byte wide, or the fourth value read one position early, would fail
             // ExpectSlots.
             return UHFGetFrequency(o.slot[0].data(), o.slot[1].data(), o.slot[2].data(),
                                    o.slot[3].data(), o.slot[4].data(), o.slot[5].data());
         }},
        {"UHFSetFrequency",
         0x06,
         Rule::HighBit,
         {},
         {},
         [](Outs&) {
             // The values do not affect the tests that use this table, which look at the result
             // and the out-parameters. The bytes of the request are checked in the frame tests
             // further down.
             const std::uint8_t pair[2] = {0x69, 0x05};
             return UHFSetFrequency(0x00, 0x01, pair, 0x10, 0x02, 0x00);
         }},
        {"UHFSetFrequency_EX",
         0x06,
         Rule::HighBit,
         {},
         {},
         [](Outs&) { return UHFSetFrequency_EX(1); }},
        {"UHFGetVersion",
         0x07,
         Rule::HighBit,
         {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
         {{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, {0x16, 0x17, 0x18}},
         [](Outs& o) { return UHFGetVersion(o.slot[0].data(), o.slot[1].data()); }},
        {"UHFReadCommand",
         0x08,
         Rule::Zero,
         {0x42},
         {{0x42}},
         [](Outs& o) { return UHFReadCommand(o.slot[0].data()); }},
        {"UHFReadStatus",
         0x09,
         Rule::Zero,
         {0x37},
         {{0x37}},
         [](Outs& o) { return UHFReadStatus(o.slot[0].data()); }},
    };
    return ops;
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class SettingsTest : public FakeLinkTest {};

// --- requests ----------------------------------------------------------------

TEST_F(SettingsTest, WorkedFramesInBothForms) {
    for (const WorkedFrame& w : SettingsWorkedFrames()) {
        for (bool crc : {false, true}) {
            const Bytes& want = crc ? w.crc : w.plain;
            // An empty expected frame means that the worked example does not exist in this form,
            // so the pass is skipped rather than compared with nothing.
            if (want.empty()) continue;
            SCOPED_TRACE(std::string(w.name) + (crc ? " (crc)" : " (plain)"));
            // Each pass starts from a fresh library and connection, because the form is chosen in
            // Connect() and Written() must hold this one request only.
            ResetLibrary();
            Connect(crc);
            // A matching answer with enough data for any of the queries.
            Reply(w.code | (crc ? kCrc : 0), Payload(0x00, Bytes(9, 0x00)));
            EXPECT_EQ(w.call(), 1);
            EXPECT_EQ(Written(), want);
        }
    }
}

TEST_F(SettingsTest, PowerBytesAreStuffedOnTheWire) {
    // 0xAA, 0x55 and 0xFF are the start, end and escape bytes and must be escaped inside a frame;
    // 0x00 is the contrast that needs no escape.
    for (std::uint8_t power : {0xAA, 0x55, 0xFF, 0x00}) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << "power " << int(power) << (crc ? " crc" : ""));
            ResetLibrary();
            Connect(crc);
            Reply(crc ? 0x82 : 0x02, {0x00});
            EXPECT_EQ(UHFSetPower(power), 1);
            // Sent unchanged, neither scaled nor bounded.
            EXPECT_EQ(WrittenFrame(), RawFrame(crc ? 0x82 : 0x02, {0x01, power}));
            // The same request with its escapes. Power 0xFF in the plain form is the frame AA 04
            // 02 01 FF 55 and goes out as AA 04 02 01 FF FF 55.
            EXPECT_EQ(Written(), WireFrame(crc ? 0x82 : 0x02, {0x01, power}));
        }
    }
    // The worked frame of 0xFF, escape included, is one of SettingsWorkedFrames().
}

TEST_F(SettingsTest, RecordBytesAreStuffedOnTheWire) {
    const std::uint8_t pair[2] = {0xFF, 0xAA};
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        Reply(crc ? 0x86 : 0x06, {0x00});
        EXPECT_EQ(UHFSetFrequency(0xAA, 0x55, pair, 0x55, 0xFF, 0x00), 1);
        // The record is the arguments in order, with the pair in third and fourth place. Unlike
        // the power request it has no leading 0x01.
        const Bytes record{0xAA, 0x55, 0xFF, 0xAA, 0x55, 0xFF, 0x00};
        EXPECT_EQ(Written(), WireFrame(crc ? 0x86 : 0x06, record));
    }
    // Its worked frame in the plain form is one of SettingsWorkedFrames().
}

TEST_F(SettingsTest, PresetsSendTheFramesOfTheSameRecord) {
    // Indexed by plan number, which is also the first byte of each record.
    const std::uint8_t presets[4][7] = {
        {0x00, 0x01, 0x69, 0x05, 0x10, 0x02, 0x00},
        {0x01, 0x01, 0x73, 0x05, 0x10, 0x02, 0x00},
        {0x02, 0x00, 0x6C, 0x21, 0x0C, 0x04, 0x00},
        {0x03, 0x01, 0x72, 0x60, 0x01, 0x00, 0x00},
    };
    for (std::uint8_t plan = 0; plan < 4; ++plan) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << "plan " << int(plan) << (crc ? " crc" : ""));
            ResetLibrary();
            Connect(crc);
            Reply(crc ? 0x86 : 0x06, {0x00});
            // Two answers are queued because two requests follow, the preset and then the explicit
            // record; with one, the second call would find no answer.
            Reply(crc ? 0x86 : 0x06, {0x00});
            ASSERT_EQ(UHFSetFrequency_EX(plan), 1);
            const Bytes preset = Written();
            // The preset's frame was copied just before, so clearing the log leaves Written() with
            // the second request alone.
            ForgetWritten();
            const std::uint8_t* r = presets[plan];
            // `r + 2` passes the pair in place, as r[2] and r[3]; the arguments after it therefore
            // resume at r[4].
            ASSERT_EQ(UHFSetFrequency(r[0], r[1], r + 2, r[4], r[5], r[6]), 1);
            EXPECT_EQ(Written(), preset);
        }
    }
}

TEST_F(SettingsTest, UndefinedPlanSendsNothing) {
    Connect();
    // 4 is the first number past the last defined plan, 3. The larger values make sure that no
    // high or wrapped number is taken for a plan.
    for (int plan : {4, 5, 0x80, 0xFF}) {
        SCOPED_TRACE(plan);
        Reply(0x06, {0x00});  // would be taken if anything were sent
        EXPECT_EQ(UHFSetFrequency_EX(static_cast<std::uint8_t>(plan)), 0);
        EXPECT_TRUE(Written().empty());
        // Stricter than the check on the bytes: the refusal must leave no recorded event on the
        // double either.
        EXPECT_TRUE(fake::Get().events.empty());
    }
}

// --- answers -------------------------------------------------------------------

struct StatusCase {
    // The flags default to false, so a status that fails both rules is listed by its value alone.
    std::uint8_t status = 0;
    bool highBit = false;  // passes the high-bit rule
    bool zero = false;     // passes the zero rule
};

// 0x7F and 0x80 stand on either side of the high-bit boundary, and 0x00 is the one value that
// satisfies both rules.
constexpr StatusCase kStatuses[] = {
    {.status = 0x00, .highBit = true, .zero = true},
    {.status = 0x01, .highBit = true},
    {.status = 0x02, .highBit = true},
    {.status = 0x7F, .highBit = true},
    {.status = 0x80},
    {.status = 0x81},
    {.status = 0xC0},
    {.status = 0xFF},
};

TEST_F(SettingsTest, RuleTables) {
    for (const Op& op : Ops()) {
        for (const StatusCase& s : kStatuses) {
            for (bool crc : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << op.name << " status " << int(s.status) << (crc ? " crc" : ""));
                ResetLibrary();
                Connect(crc);
                // The answer carries complete data even with a failing status, so a refusal can
                // only come from the status, not from a short answer.
                Reply(op.code | (crc ? kCrc : 0), Payload(s.status, op.data));
                Outs o;
                const bool pass = op.rule == Rule::HighBit ? s.highBit : s.zero;
                EXPECT_EQ(op.call(o), pass ? 1 : 0);
                if (pass) {
                    ExpectSlots(o, op.written);
                } else {
                    EXPECT_TRUE(o.Untouched());
                }
            }
        }
    }
}

TEST_F(SettingsTest, AnswerMustEchoTheRequestCode) {
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        // A case that leaves out `crc` runs on a plain connection. For UHFGetPower the three
        // echoes are 0x01 to an 0x81 request, then 0x81 and 0x02 to an 0x01 request.
        struct {
            bool crc = false;
            std::uint8_t echoed = 0;
        } const cases[] = {
            {.crc = true, .echoed = op.code},  // plain code to a CRC-form request
            {.echoed = static_cast<std::uint8_t>(op.code | kCrc)},  // CRC code to a plain one
            {.echoed = static_cast<std::uint8_t>(op.code + 1)},     // another command
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "echo " << int(c.echoed));
            ResetLibrary();
            Connect(c.crc);
            // Status and data are those of a success, which leaves the code as the only reason to
            // refuse.
            Reply(c.echoed, Payload(0x00, op.data));
            Outs o;
            EXPECT_EQ(op.call(o), 0);
            EXPECT_TRUE(o.Untouched());
        }
    }
}

TEST_F(SettingsTest, AnswerTooShortForTheCopiedBytesFails) {
    for (const Op& op : Ops()) {
        // An operation without answer data has no shorter answer to try.
        if (op.data.empty()) continue;
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << op.name << (crc ? " crc" : ""));
            // Every length short of the fixed positions, down to no data at
            // all. In the CRC form the CRC bytes would stand where data is
            // missing; they must not be taken for it.
            for (std::size_t n = 0; n < op.data.size(); ++n) {
                ResetLibrary();
                Connect(crc);
                Reply(op.code | (crc ? kCrc : 0),
                      Payload(0x00, Bytes(op.data.begin(), op.data.begin() + n)));
                Outs o;
                EXPECT_EQ(op.call(o), 0) << n << " data bytes";
                // Nothing may be written even where the first out-parameters could be filled. With
                // eight of the nine version bytes the first six are all there, so the length has
                // to be judged before any copying starts.
                EXPECT_TRUE(o.Untouched()) << n << " data bytes";
            }
        }
    }
}

TEST_F(SettingsTest, LongerAnswerCopiesOnlyTheFixedPositions) {
    for (const Op& op : Ops()) {
        if (op.data.empty()) continue;
        SCOPED_TRACE(op.name);
        ResetLibrary();
        Connect();
        Bytes data = op.data;
        // Copying by the received length instead of the fixed width would put these bytes behind
        // the real ones: slot 0 of UHFGetPower would hold 2A EE EE EE.
        data.insert(data.end(), {0xEE, 0xEE, 0xEE});
        Reply(op.code, Payload(0x00, data));
        Outs o;
        EXPECT_EQ(op.call(o), 1);
        ExpectSlots(o, op.written);
    }
}

// An answer may carry the two-byte length field although it is short; its
// code, status and data then stand one byte later, and are taken from there.
TEST_F(SettingsTest, AnswerWithTheTwoByteLengthFieldIsReadAtItsOwnPositions) {
    for (const Op& op : Ops()) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << op.name << (crc ? " crc" : ""));
            ResetLibrary();
            Connect(crc);
            // The last argument asks for the two-byte length field. The plain power answer is then
            // AA 80 05 01 00 2A 55; a reader that assumes one length byte would take the 05 for
            // the code.
            ReplyWire(WireFrame(op.code | (crc ? kCrc : 0), Payload(0x00, op.data), true));
            Outs o;
            EXPECT_EQ(op.call(o), 1);
            ExpectSlots(o, op.written);
        }
    }
    // A CRC-form answer of that shape whose CRC does not match is refused.
    ResetLibrary();
    Connect(true);
    Bytes raw = RawFrame(0x81, {0x00, 0x2A}, true);
    // The byte before the end byte is the last CRC byte. It is changed before stuffing, so the
    // wire stays correctly escaped and only the CRC is wrong.
    raw[raw.size() - 2] ^= 0x01;
    ReplyWire(uhfsim::Stuff(raw));
    Outs o;
    EXPECT_EQ(UHFGetPower(o.slot[0].data()), 0);
    EXPECT_TRUE(o.Untouched());
}

TEST_F(SettingsTest, StuffedAnswerBytesArriveUnstuffed) {
    Connect(true);
    // On the wire the power byte travels as FF AA. If the escape were left in, power[0] would be
    // 0xFF.
    Reply(0x81, {0x00, 0xAA});
    std::uint8_t power[2] = {kCanary, kCanary};
    ASSERT_EQ(UHFGetPower(power), 1);
    EXPECT_EQ(power[0], 0xAA);
    EXPECT_EQ(power[1], kCanary);

    // Sent on the same connection as the first answer, with seven data bytes that all need an
    // escape. One escape counted as data would shift all the values after it.
    Reply(0x85, {0x00, 0xFF, 0x55, 0xAA, 0xFF, 0x55, 0xAA, 0xFF});
    Outs o;
    ASSERT_EQ(UHFGetFrequency(o.slot[0].data(), o.slot[1].data(), o.slot[2].data(),
                              o.slot[3].data(), o.slot[4].data(), o.slot[5].data()),
              1);
    ExpectSlots(o, {{0xFF}, {0x55}, {0xAA, 0xFF}, {0x55}, {0xAA}, {0xFF}});
}

TEST_F(SettingsTest, FrequencyPairKeepsWireOrderBothWays) {
    Connect();
    // The two bytes of the pair differ, so an exchange on reading shows up.
    Reply(0x05, {0x00, 0x03, 0x01, 0x12, 0x34, 0x01, 0x00, 0x00});
    std::uint8_t plan, f1, pair[2], f4, f5, f6;
    // ASSERT rather than EXPECT, because the variables are uninitialised and must not be read if
    // the call failed.
    ASSERT_EQ(UHFGetFrequency(&plan, &f1, pair, &f4, &f5, &f6), 1);
    EXPECT_EQ(pair[0], 0x12);
    EXPECT_EQ(pair[1], 0x34);
    // The values read back write the same record.
    ForgetWritten();
    Reply(0x06, {0x00});
    ASSERT_EQ(UHFSetFrequency(plan, f1, pair, f4, f5, f6), 1);
    EXPECT_EQ(WrittenFrame(), RawFrame(0x06, {0x03, 0x01, 0x12, 0x34, 0x01, 0x00, 0x00}));
}

TEST_F(SettingsTest, NoAnswerOrFailedTransmitFails) {
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        // No answer within the deadline.
        ResetLibrary();
        Connect();
        Outs o;
        EXPECT_EQ(op.call(o), 0);
        EXPECT_TRUE(o.Untouched());
        // The request cannot be written.
        ResetLibrary();
        Connect();
        // Set to the present write count, so that the very next write, the request itself, is the
        // first to fail.
        fake::Get().failWritesFrom = fake::Get().writes;
        // A good answer is queued all the same; the zero result must come from the failed write
        // and not from a missing answer.
        Reply(op.code, Payload(0x00, op.data));
        EXPECT_EQ(op.call(o), 0);
        EXPECT_TRUE(o.Untouched());
        // A corrupted CRC-form answer.
        ResetLibrary();
        Connect(true);
        // `o` is used again without a refill: the checks before this point have shown it still
        // holds only canaries.
        Bytes raw = RawFrame(op.code | kCrc, Payload(0x00, op.data));
        raw[raw.size() - 2] ^= 0x01;
        ReplyWire(uhfsim::Stuff(raw));
        EXPECT_EQ(op.call(o), 0);
        EXPECT_TRUE(o.Untouched());
    }
}

TEST_F(SettingsTest, WithoutAPortNothingIsSent) {
    for (const Op& op : Ops()) {
        SCOPED_TRACE(op.name);
        Outs o;
        // There is no Connect() before this call, so the operation has to fail by itself and
        // return 0 without writing a byte.
        EXPECT_EQ(op.call(o), 0);
        EXPECT_TRUE(o.Untouched());
        EXPECT_TRUE(Written().empty());
    }
}

}  // namespace
}  // namespace uhftest
