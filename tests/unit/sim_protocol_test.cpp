// The simulator's own frame protocol (CRC, length field, stuffing, the
// decoder on noise and partial input) and its tag-file reader.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "model.h"
#include "protocol.h"
#include "tagfile.h"

namespace {

using uhfsim::Bytes;
using uhfsim::Decoder;
using uhfsim::Frame;

// The length leaves out the terminating NUL, so "123456789" gives nine bytes and the CRC is not
// taken over a tenth zero byte.
Bytes Ascii(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

// Feeds all of `wire` and collects every result.
std::vector<Decoder::Result> DecodeAll(const Bytes& wire, Decoder& d) {
    // The decoder belongs to the caller and keeps its state between calls. A frame still open at
    // the end of `wire` yields nothing here and stays pending in `d`, while broken frames are
    // collected as results just like good ones.
    std::vector<Decoder::Result> out;
    for (std::uint8_t b : wire)
        if (auto r = d.Push(b)) out.push_back(std::move(*r));
    return out;
}

// D64E is the published check value of CRC-16/GENIBUS. That variant starts from FFFF and inverts
// the result, so no input at all gives 0000. The third input is the length and code of the CRC
// handshake without its start byte, and BF BC is what that frame carries in the next test.
TEST(SimProtocol, Crc16IsGenibus) {
    EXPECT_EQ(uhfsim::Crc16(Ascii("123456789")), 0xD64E);
    EXPECT_EQ(uhfsim::Crc16({}), 0x0000);
    const Bytes handshake{0x04, 0x80};
    EXPECT_EQ(uhfsim::Crc16(handshake), 0xBFBC);
}

// Encode returns the frame before stuffing. The length byte counts itself, the code, the payload
// and any CRC, but neither delimiter: SetPower with CRC is 1 + 1 + 2 + 2 = 6. Bit 0x80 of the code
// decides whether a CRC is appended.
TEST(SimProtocol, EncodesTheWorkedFrames) {
    struct Case {
        const char* what;
        Frame frame;
        Bytes encoded;
    } cases[] = {
        {"handshake plain", {0x00, {}}, {0xAA, 0x02, 0x00, 0x55}},
        {"handshake crc", {0x80, {}}, {0xAA, 0x04, 0x80, 0xBF, 0xBC, 0x55}},
        {"get power crc", {0x81, {}}, {0xAA, 0x04, 0x81, 0xAF, 0x9D, 0x55}},
        {"set power crc", {0x82, {0x01, 0x1E}}, {0xAA, 0x06, 0x82, 0x01, 0x1E, 0xC9, 0x52, 0x55}},
        {"handshake answer", {0x00, {0x00}}, {0xAA, 0x03, 0x00, 0x00, 0x55}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uhfsim::Encode(c.frame), c.encoded);
    }
}

// Length values around the change of the length field's form.
TEST(SimProtocol, LengthFieldTakesTwoBytesFrom128) {
    struct Case {
        std::size_t payload;  // plain form: L = payload + 2, + 1 with the long field
        Bytes field;
    } cases[] = {
        {125, {0x7F}},         // L = 127
        {126, {0x81, 0x01}},   // 128 needs the long field, which makes it 129
        {2043, {0x8F, 0x7E}},  // 2046, the largest that fits the library's buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const Bytes f = uhfsim::Encode(Frame{0x13, Bytes(c.payload, 0x11)});
        // The field follows the start byte directly. In the long form the first byte has its top
        // bit set and carries the value's upper part, the second the low seven bits: 8F 7E is 15 *
        // 128 + 126 = 2046, which is the payload of 2043 plus one code byte and two field bytes.
        EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 1 + c.field.size()), c.field);
        // The 3 stands for the start byte, the code and the end byte; a plain frame has no CRC to
        // add.
        EXPECT_EQ(f.size(), c.payload + 3 + c.field.size());
        const auto parsed = uhfsim::Parse(f);
        ASSERT_TRUE(parsed.frame) << parsed.error;
        EXPECT_EQ(parsed.frame->longLength, c.field.size() == 2);
        EXPECT_EQ(parsed.frame->payload.size(), c.payload);
    }
    // Asked for, the long field on a short frame: 80 05 for L = 5.
    const Bytes forced = uhfsim::Encode(Frame{0x01, {0x00, 0x1E}}, {.forceLongLength = true});
    EXPECT_EQ(forced, (Bytes{0xAA, 0x80, 0x05, 0x01, 0x00, 0x1E, 0x55}));
    // The reader has to accept the long field even where the short one would do.
    EXPECT_TRUE(uhfsim::Parse(forced).frame);
}

TEST(SimProtocol, StuffsOnlyBetweenStartAndEnd) {
    // Length value 0x55, then payload bytes AA, 55, FF.
    Bytes payload(83, 0x00);
    // With 83 payload bytes the plain frame has L = 83 + 2 = 85 = 0x55, so the length byte itself
    // looks like an end byte and needs an escape too.
    payload[0] = 0xAA;
    payload[1] = 0x55;
    payload[2] = 0xFF;
    const Bytes encoded = uhfsim::Encode(Frame{0x14, payload});
    ASSERT_EQ(encoded[1], 0x55);
    const Bytes wire = uhfsim::Stuff(encoded);
    // Four escapes are added: one for the length byte and one for each of the first three payload
    // bytes. The start and end bytes must stay bare, or the decoder could not find the frame's
    // limits.
    EXPECT_EQ(wire.size(), encoded.size() + 4);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 10),
              (Bytes{0xAA, 0xFF, 0x55, 0x14, 0xFF, 0xAA, 0xFF, 0x55, 0xFF, 0xFF}));
    EXPECT_EQ(wire.back(), 0x55);
    // The last payload byte is 00, so an FF just before the end could only be a wrongly added
    // escape.
    EXPECT_NE(wire[wire.size() - 2], 0xFF);
    Decoder d;
    auto results = DecodeAll(wire, d);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].frame) << results[0].error;
    EXPECT_EQ(results[0].frame->payload, payload);
    // `raw` holds the frame with the escapes removed, `wire` the bytes as they arrived.
    EXPECT_EQ(results[0].raw, encoded);
    EXPECT_EQ(results[0].wire, wire);
}

// Random frames of both forms and both length fields survive the wire,
// whatever bytes they hold.
TEST(SimProtocol, RandomFramesRoundTrip) {
    // The fixed seed gives the same frames on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // One decoder serves all 300 frames, so state left over from one frame would spoil the next.
    Decoder d;
    for (int n = 0; n < 300; ++n) {
        Frame f;
        f.code = static_cast<std::uint8_t>(rng());
        f.payload.resize(rng() % 300);
        // Many delimiter and escape values among them.
        for (auto& b : f.payload)
            b = static_cast<std::uint8_t>(rng() % 4 ? rng() : (rng() % 2 ? 0xAA : 0xFF));
        const bool forceLong = rng() % 4 == 0;
        const auto results = DecodeAll(uhfsim::Wire(f, {.forceLongLength = forceLong}), d);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_TRUE(results[0].frame) << results[0].error;
        EXPECT_EQ(results[0].frame->code, f.code);
        EXPECT_EQ(results[0].frame->payload, f.payload);
        // This is the length with a one-byte field, which decides the form. A payload of 124 bytes
        // gives 126 plain and keeps the short field, but 128 with a CRC and needs the long one.
        const std::size_t length = f.payload.size() + 2 + (f.crcForm() ? 2 : 0);
        EXPECT_EQ(results[0].frame->longLength, forceLong || length > 127);
    }
}

TEST(SimProtocol, DecoderSkipsNoiseAndWaitsForTheEnd) {
    const Bytes frame = uhfsim::Wire(Frame{0x81, {0x00, 0x1E}});
    // The noise holds no AA, since that would open a frame. The FF in it must not count as an
    // escape while no frame is open.
    Bytes wire{0x00, 0x55, 0xFF, 0x12, 0x55};  // noise, end and escape bytes included
    wire.insert(wire.end(), frame.begin(), frame.end());
    Decoder d;
    // Nothing comes out until the end byte, however the bytes are split.
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) EXPECT_FALSE(d.Push(wire[i])) << i;
    auto r = d.Push(wire.back());
    ASSERT_TRUE(r && r->frame) << (r ? r->error : "nothing");
    EXPECT_EQ(r->frame->code, 0x81);
    EXPECT_EQ(r->frame->payload, (Bytes{0x00, 0x1E}));
    // And the decoder is ready for the next frame at once.
    const auto again = DecodeAll(frame, d);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].frame);
}

TEST(SimProtocol, DecoderReportsBrokenFramesOnceAndRecovers) {
    const Bytes good = uhfsim::Wire(Frame{0x81, {0x00, 0x1E}});
    Bytes badCrc = good;
    // Index 4 is the second payload byte, after start, length, code and 00. It turns from 1E to
    // 1F, neither of them a special value, so the framing stays intact and only the CRC check can
    // fail.
    badCrc[4] ^= 0x01;
    // Each wire is followed by a good frame and must give exactly two results, so the bytes left
    // after an early error, such as the 55 after the bad escape, may not raise a second one. The
    // case without an end byte relies on the good frame's AA both to end the broken frame and to
    // open the next.
    struct Case {
        const char* what;
        Bytes wire;
        const char* error;  // part of the reason given
    } cases[] = {
        {"crc", badCrc, "CRC"},
        {"length too short", {0xAA, 0x02, 0x01, 0x00, 0x55}, "length field"},
        {"length too long", {0xAA, 0x09, 0x01, 0x00, 0x55}, "length field"},
        {"bad escape", {0xAA, 0x03, 0x01, 0xFF, 0x00, 0x55}, "escape"},
        {"cut off by a start byte", {0xAA, 0x03, 0x01}, "start byte"},
        {"too short for a crc", {0xAA, 0x03, 0x81, 0x00, 0x55}, "too short"},
        {"lone delimiters", {0xAA, 0x55}, "not a frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoder d;
        Bytes wire = c.wire;
        wire.insert(wire.end(), good.begin(), good.end());
        const auto results = DecodeAll(wire, d);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_FALSE(results[0].frame);
        EXPECT_NE(results[0].error.find(c.error), std::string::npos) << results[0].error;
        ASSERT_TRUE(results[1].frame) << results[1].error;
        EXPECT_EQ(results[1].frame->payload, (Bytes{0x00, 0x1E}));
    }
}

TEST(SimProtocol, DecoderGivesUpOnARunawayFrame) {
    Decoder d;
    Bytes wire{0xAA};
    wire.insert(wire.end(), 5000, 0x11);
    const auto results = DecodeAll(wire, d);
    // The error comes once, not again for the rest of the 5000 bytes, and without an end byte ever
    // arriving.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].frame);
    EXPECT_NE(results[0].error.find("runaway"), std::string::npos);
    // What follows is skipped until the next start byte.
    const auto next = DecodeAll(uhfsim::Wire(Frame{0x00, {0x00}}), d);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_TRUE(next[0].frame);
}

// ---------------------------------------------------------------------
// Tag files

std::vector<std::uint16_t> Words(std::initializer_list<std::uint16_t> w) {
    // The commas of a bare braced list would split the arguments of EXPECT_EQ; a call in
    // parentheses keeps the list together and gives it the type of a bank.
    return w;
}

TEST(SimTagFile, ReadsEveryField) {
    const char* text =
        "# two tags and a dead one\n"
        "\n"
        "E2001122334455667788AABB\n"
        "  3008  tid=E2801105AABB  user=DEADBEEF user-words=4 access=12345678 kill=87654321 "
        "lock=user:secured,epc:permaopen   # trailing comment\r\n"
        "- pc=0800 killed ignores-writes\n";
    std::vector<uhfsim::Tag> tags;
    std::string error;
    ASSERT_TRUE(uhfsim::ParseTags(text, &tags, &error)) << error;
    // Comment and blank lines make no tag, and neither the indentation nor the carriage return of
    // the second tag's line may disturb it.
    ASSERT_EQ(tags.size(), 3u);

    const uhfsim::Tag& a = tags[0];
    // The top five bits of the PC count the EPC's words: six words give 6 << 11 = 0x3000, and the
    // single word of the next tag gives 0x0800.
    EXPECT_EQ(a.PcEpc(), (Bytes{0x30, 0x00, 0xE2, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0xAA, 0xBB}));
    // Without user or tid keys a tag gets 32 user words and a TID of six words.
    EXPECT_EQ(a.banks[uhfsim::kUserBank].size(), 32u);
    EXPECT_EQ(a.banks[uhfsim::kTidBank].size(), 6u);
    EXPECT_EQ(a.banks[uhfsim::kTidBank][0], 0xE280);
    EXPECT_EQ(a.KillPassword(), 0u);
    EXPECT_FALSE(a.killed);
    EXPECT_FALSE(a.ignoresWrites);

    const uhfsim::Tag& b = tags[1];
    EXPECT_EQ(b.PcEpc(), (Bytes{0x08, 0x00, 0x30, 0x08}));
    EXPECT_EQ(b.banks[uhfsim::kTidBank], Words({0xE280, 0x1105, 0xAABB}));
    // The data fills two words and user-words=4 sets the size, so the rest is zero.
    EXPECT_EQ(b.banks[uhfsim::kUserBank], Words({0xDEAD, 0xBEEF, 0, 0}));
    EXPECT_EQ(b.AccessPassword(), 0x12345678u);
    EXPECT_EQ(b.KillPassword(), 0x87654321u);
    EXPECT_EQ(b.locks[uhfsim::kUserArea], uhfsim::Lock::Secured);
    EXPECT_EQ(b.locks[uhfsim::kEpcArea], uhfsim::Lock::PermaOpen);
    // The StoredCRC covers the PC and the EPC.
    const Bytes pcEpc = b.PcEpc();
    EXPECT_EQ(b.banks[uhfsim::kEpcBank][0], uhfsim::Crc16(pcEpc));

    // The dash stands for an empty EPC, and the pc key overrides the PC that would follow from it.
    const uhfsim::Tag& c = tags[2];
    EXPECT_TRUE(c.killed);
    EXPECT_TRUE(c.ignoresWrites);
    // The PC announces a word the bank does not hold: reported as zero.
    EXPECT_EQ(c.PcEpc(), (Bytes{0x08, 0x00, 0x00, 0x00}));
    // Tags without a TID get distinct ones.
    EXPECT_NE(a.banks[uhfsim::kTidBank], c.banks[uhfsim::kTidBank]);
}

TEST(SimTagFile, RefusesWhatItCannotRead) {
    // The text of 128 digits is 32 words, one more than the PC's five-bit count can express. Lines
    // are counted from 1, and a window must end later than it starts, so 1-1 is refused as well as
    // 3-1.
    struct Case {
        std::string text;
        const char* error;  // part of the message
    } cases[] = {
        {"E20\n", "line 1: EPC \"E20\": an odd number of hex digits"},
        {"E2G0\n", "not a hex digit: 'G'"},
        {"E200AA\n", "whole 16-bit words"},
        {std::string(128, 'A') + "\n", "at most 31"},
        {"E200\nE200 tid=E28\n", "line 2: tid: an odd number"},
        {"E200 tid=E280AA\n", "tid: not a whole number of 16-bit words"},
        {"E200 access=1234\n", "access: needs exactly 8 hex digits"},
        {"E200 kill=1234567Z\n", "kill: not a hex digit"},
        {"E200 pc=30000\n", "pc: needs exactly 4 hex digits"},
        {"E200 lock=user\n", "is not area:state"},
        {"E200 lock=usr:secured\n", "unknown area \"usr\""},
        {"E200 lock=user:shut\n", "unknown lock state \"shut\""},
        {"E200 user-words=x\n", "user-words: needs a number"},
        {"E200 user=00112233 user-words=1\n", "user-words=1 is less than the 2 words"},
        {"E200 colour=red\n", "unknown key \"colour\""},
        {"E200 dead\n", "\"dead\" is not key=value"},
        {"E200 present=\n", "present: \"\" is not FROM-UNTIL"},
        {"E200 present=3-1\n", "present: \"3-1\" is not FROM-UNTIL"},
        {"E200 present=1-1\n", "\"1-1\" is not FROM-UNTIL"},
        {"E200 present=1-2,\n", "present: \"\" is not FROM-UNTIL"},
        {"E200 present=1\n", "\"1\" is not FROM-UNTIL"},
        {"E200 present=-1-2\n", "\"-1-2\" is not FROM-UNTIL"},
        {"E200 present=1-2x\n", "\"1-2x\" is not FROM-UNTIL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The list starts with one tag, so a failed read that cleared it or appended to it would
        // change the size.
        std::vector<uhfsim::Tag> tags(1);
        std::string error;
        EXPECT_FALSE(uhfsim::ParseTags(c.text, &tags, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(tags.size(), 1u);  // untouched
    }
}

TEST(SimTagFile, MissingFileIsNamed) {
    std::vector<uhfsim::Tag> tags;
    std::string error;
    EXPECT_FALSE(uhfsim::LoadTagFile("no/such/tags.txt", &tags, &error));
    EXPECT_NE(error.find("no/such/tags.txt"), std::string::npos);
}

// A population written out and read back is the same population.
TEST(SimTagFile, FormatReadsBackTheSame) {
    std::vector<uhfsim::Tag> tags = uhfsim::RandomTags(4, 3);
    tags[1].banks[uhfsim::kUserBank][5] = 0x1234;
    // The leading zero byte matters: passwords are read only as exactly eight hex digits, so it
    // has to be written out.
    tags[1].banks[uhfsim::kReserved][1] = 0x00AA;
    tags[2].locks[uhfsim::kAccessPwArea] = uhfsim::Lock::PermaLocked;
    // Three words differ from the default of 32, so the size has to survive in the text.
    tags[2].banks[uhfsim::kUserBank].resize(3);
    tags[3].killed = true;
    tags[3].ignoresWrites = true;
    tags[0].present = {
        {.from = std::chrono::milliseconds(1500), .until = std::chrono::seconds(3)},
        {.from = std::chrono::seconds(10), .until = std::chrono::milliseconds(10250)}};
    tags.push_back(uhfsim::Tag::Make({}, {}, 0));
    const std::string text = uhfsim::FormatTags(tags);
    std::vector<uhfsim::Tag> back;
    std::string error;
    ASSERT_TRUE(uhfsim::ParseTags(text, &back, &error)) << error << "\n" << text;
    ASSERT_EQ(back.size(), tags.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        SCOPED_TRACE(i);
        // The banks include the StoredCRC word, so the reader must arrive at the same CRC as well
        // as the same data.
        EXPECT_EQ(back[i].banks, tags[i].banks) << text;
        EXPECT_EQ(back[i].locks, tags[i].locks) << text;
        EXPECT_EQ(back[i].killed, tags[i].killed);
        EXPECT_EQ(back[i].ignoresWrites, tags[i].ignoresWrites);
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the original's size.
        ASSERT_EQ(back[i].present.size(), tags[i].present.size()) << text;
        for (std::size_t w = 0; w < tags[i].present.size(); ++w) {
            EXPECT_EQ(back[i].present[w].from, tags[i].present[w].from) << text;
            EXPECT_EQ(back[i].present[w].until, tags[i].present[w].until) << text;
        }
    }
}

}  // namespace
