// The simulator's trace lines: each command's fields as its row in the
// command table describes them, passwords and reserved-bank words hidden,
// answers read by the request they answer, and frames cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen2.h"
#include "protocol.h"
#include "test_bytes.h"
#include "trace.h"

namespace {

using uhfsim::Bytes;
using uhfsim::Frame;
using uhftest::Cat;

// Two bytes of protocol control, then twelve of EPC. The top five bits of 30 00 give the EPC
// length in words: 0x3000 >> 11 = 6 words, or 12 bytes.
const Bytes kPcEpc{0x30, 0x00, 0xE2, 0x00, 0x11, 0x22, 0x33,
                   0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB};

// Encode builds the whole frame, so the tests give only a code and a payload. With longField the
// length takes the two-byte form even for a short frame, as in AA 80 18.
Bytes Raw(std::uint8_t code, const Bytes& payload, bool longField = false) {
    return uhfsim::Encode(Frame{code, payload}, {.forceLongLength = longField});
}

// The direction belongs to the step because one code reads differently each way: 0x42 to the
// module asks "from record 1", while from the module it reports "record 1".
struct Step {
    bool toModule;
    Bytes raw;
    const char* line;
};

// A frame the module receives, and one it sends, with the line each makes.
Step ToModule(Bytes raw, const char* line) {
    return Step{.toModule = true, .raw = std::move(raw), .line = line};
}
Step FromModule(Bytes raw, const char* line) {
    return Step{.toModule = false, .raw = std::move(raw), .line = line};
}

// The steps of a case share a decoder, since an answer is read with the help of the request before
// it. Reordering them can change the expected lines.
struct Case {
    const char* what;
    std::vector<Step> steps;  // through one decoder, in order
    bool showPasswords = false;
};

TEST(SimTrace, LinesDescribeEveryFieldOfTheCommandTable) {
    // Four password bytes, bank 00, pointer 02, word count 02, then the tag. The two cases that
    // use it differ in showPasswords and so in what is masked.
    const Bytes readReserved = Cat({{0x12, 0x34, 0x56, 0x78, 0x00, 0x02, 0x02}, kPcEpc});
    // Some expected values take a calculation. 81 05 is a pointer in seven-bit groups, where a set
    // top bit means that another byte follows: 1 * 128 + 5 = 133. The lock bytes 00 0C 02 hold ten
    // bits of mask and ten of action: mask 3 selects the user area and action 2 secures it. A
    // hidden field prints as eight asterisks in both the text and the hex dump, and a password cut
    // to two bytes looks the same as a full one.
    const Case cases[] = {
        {.what = "a read of the reserved bank hides the password and the words",
         .steps =
             {ToModule(
                  Raw(0x93, readReserved),
                  "<- ReadData crc: password ********, bank 0 (reserved), pointer 2, 2 words, "
                  "tag 30 00 E200 1122 3344 5566 7788 AABB  | AA 19 93 ******** 00 02 02 30 00 "
                  "E2 00 11 22 33 44 55 66 77 88 AA BB 40 16 55"),
              FromModule(
                  Raw(0x93, {0x00, 0x11, 0x22, 0x33, 0x44}),
                  "-> ReadData crc: status 00, data ********  | AA 09 93 00 ******** F8 8A 55")}},
        {.what = "... and shows them when asked",
         .steps =
             {ToModule(
                  Raw(0x93, readReserved),
                  "<- ReadData crc: password 12 34 56 78, bank 0 (reserved), pointer 2, 2 "
                  "words, tag 30 00 E200 1122 3344 5566 7788 AABB  | AA 19 93 12 34 56 78 00 02 "
                  "02 30 00 E2 00 11 22 33 44 55 66 77 88 AA BB 40 16 55"),
              FromModule(
                  Raw(0x93, {0x00, 0x11, 0x22, 0x33, 0x44}),
                  "-> ReadData crc: status 00, data 1122 3344  | AA 09 93 00 11 22 33 44 F8 8A "
                  "55")},
         .showPasswords = true},
        {.what = "a read of all words answers with its byte count; single commands add the tag",
         .steps =
             {ToModule(
                  Raw(0x20, {0, 0, 0, 0, 0x03, 0x81, 0x05, 0x00}),
                  "<- ReadDataSingle plain: password ********, bank 3 (user), pointer 133, all "
                  "words  | AA 0A 20 ******** 03 81 05 00 55"),
              FromModule(
                  Raw(0x20, Cat({{0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, kPcEpc}), true),
                  "-> ReadDataSingle plain long: status 00, 4 bytes, data DEAD BEEF, tag 30 00 "
                  "E200 1122 3344 5566 7788 AABB  | AA 80 18 20 00 00 04 DE AD BE EF 30 00 E2 "
                  "00 11 22 33 44 55 66 77 88 AA BB 55"),
              FromModule(Raw(0x13, {0x00, 0x11, 0x22}),
                         "-> ReadData plain: status 00, then 11 22  | AA 05 13 00 11 22 55"),
              FromModule(
                  Raw(0x13, {0x81, 0x04}),
                  "-> ReadData plain: status 81, tag error 04 (memory locked)  | AA 04 13 81 04 "
                  "55")}},
        {.what = "a lock payload says what it changes",
         .steps = {ToModule(
             Raw(0x16, Cat({{0, 0, 0, 0, 0x00, 0x0C, 0x02}, kPcEpc})),
             "<- LockMem plain: password ********, lock 00 0C 02 (user:secured), tag 30 00 "
             "E200 1122 3344 5566 7788 AABB  | AA 17 16 ******** 00 0C 02 30 00 E2 00 11 "
             "22 33 44 55 66 77 88 AA BB 55")}},
        {.what = "SetPower's lead byte is said only when it is not the expected one",
         .steps = {ToModule(Raw(0x02, {0x01, 0x1A}),
                            "<- SetPower plain: power 1A  | AA 04 02 01 1A 55"),
                   ToModule(Raw(0x02, {0x02, 0x1A}),
                            "<- SetPower plain: lead 02, power 1A  | AA 04 02 02 1A 55")}},
        {.what = "the Select commands",
         .steps =
             {ToModule(
                  Raw(0x38, {0x01, 0x0A, 0x04, 0x02, 0x02, 0x81, 0x05, 0x10, 0x30, 0x08, 0x01}),
                  "<- AddSelect plain: slot 01, length 10, target SL, action 2, bank 2 (tid), "
                  "bit pointer 133, mask 16 bits 30 08, trailing 01  | AA 0D 38 01 0A 04 02 02 "
                  "81 05 10 30 08 01 55"),
              ToModule(Raw(0x3A, {0x00, 0x00}),
                       "<- GetSelect plain: from slot 00, all records  | AA 04 3A 00 00 55"),
              ToModule(Raw(0x3B, {0x01, 0x01}),
                       "<- ChooseSelect plain: slot 01, on  | AA 04 3B 01 01 55"),
              ToModule(Raw(0x39, {0xFF}), "<- DeleteSelect plain: every slot  | AA 03 39 FF 55")}},
        {.what = "inventories and the buffer",
         .steps =
             {ToModule(
                  Raw(0x42, {0x00, 0x01, 0x00, 0x00}),
                  "<- ReadBuffer plain: from record 1, all records  | AA 06 42 00 01 00 00 55"),
              FromModule(
                  Raw(0x42, {0x00, 0x00, 0x01, 0x00, 0x10, 0x30, 0x00}),
                  "-> ReadBuffer plain: status 00, record 1, 16 bits, data 30 00  | AA 09 42 00 "
                  "00 01 00 10 30 00 55"),
              FromModule(Raw(0x42, {0x03}),
                         "-> ReadBuffer plain: status 03, end of buffer  | AA 03 42 03 55"),
              FromModule(Raw(0x12, {0x00, 0x00, 0x05}),
                         "-> StopGet plain: status 00, 5 reports  | AA 05 12 00 00 05 55"),
              // The acknowledgement carries no count.
              FromModule(Raw(0x40, {0x01}),
                         "-> InventoryAdvanced plain: status 01  | AA 03 40 01 55"),
              FromModule(
                  Raw(0x40, {0x00, 0x00, 0x05}),
                  "-> InventoryAdvanced plain: status 00, 5 tags in the buffer  | AA 05 40 00 00 "
                  "05 55"),
              FromModule(Raw(0x10, {0x01}), "-> Inventory plain: status 01  | AA 03 10 01 55")}},
        {.what = "frames cut short stop at the first field their bytes do not reach",
         .steps =
             {ToModule(
                  {0xAA, 0x17, 0x13, 0, 0, 0, 0, 0x03, 0x00},
                  "<- ReadData plain: password ********, bank 3 (user), pointer 0, cut short  | "
                  "AA 17 13 ******** 03 00"),
              ToModule({0xAA, 0x17, 0x16, 0, 0},
                       "<- LockMem plain: password ********, cut short  | AA 17 16 ********"),
              ToModule({0xAA, 0x17, 0x16, 0, 0, 0, 0},
                       "<- LockMem plain: password ********, cut short  | AA 17 16 ********"),
              FromModule({0xAA, 0x04, 0x01}, "-> GetPower plain: cut short  | AA 04 01")}},
        {.what = "codes without a row, and bytes that are no frame",
         .steps = {ToModule(Raw(0x7F, {0x01}), "<- Unknown 7F plain: then 01  | AA 03 7F 01 55"),
                   FromModule({0x55, 0x01}, "-> (no frame)  | 55 01")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new decoder, so a request remembered from one case cannot shape the
        // answers of the next.
        uhfsim::TraceDecoder decoder(c.showPasswords);
        for (const Step& s : c.steps) EXPECT_EQ(decoder.Line(s.toModule, s.raw), s.line);
    }
}

TEST(SimTrace, NotesAndLongFrames) {
    uhfsim::TraceDecoder decoder;
    // The note comes last, in brackets after the hex dump. These bytes lack the leading AA, so
    // there is no command to name.
    EXPECT_EQ(decoder.Line(false, Bytes{0x55, 0x01}, "dropped: no start"),
              "-> (no frame)  | 55 01  [dropped: no start]");
    // LastHidSomething speaks for the latest line alone: false here, then true after the kill
    // command with its masked password.
    EXPECT_FALSE(decoder.LastHidSomething());
    const std::string kill = decoder.Line(true, Raw(0x17, Cat({{1, 2, 3, 4}, kPcEpc})));
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the line stays unchecked.
    EXPECT_EQ(kill.rfind("<- KillTag plain: kill password ********, tag 30 00 E200", 0), 0u)
        << kill;
    EXPECT_TRUE(decoder.LastHidSomething());
    // The 305 bytes are the start byte, two length bytes, the code, 300 bytes of payload and the
    // end byte.
    const std::string line = decoder.Line(false, Raw(0x11, Bytes(300, 0x00)));
    EXPECT_NE(line.find(" ... (305 bytes)"), std::string::npos) << line;
    // The frame itself ends in 00 00 00 00 55, so finding that in the line would mean the tail had
    // been printed.
    EXPECT_EQ(line.find(" 00 00 00 00 55"), std::string::npos) << "shown past the first 256 bytes";
}

// The Gen-2 names the simulator and the tool share: the tag error texts are
// the library's own, for every code it names.
TEST(Gen2Names, TagErrorsAreTheLibrarysAndListsReadAsMessages) {
    // The counter has to be wider than a byte: a std::uint8_t would wrap from 255 to 0 and the
    // loop would not end.
    for (unsigned code = 0; code < 0x100; ++code) {
        SCOPED_TRACE(code);
        const std::string library = UHFTagErrorText(static_cast<std::uint8_t>(code));
        // The nullptr is what comes back for a code without a row, which tells a missing name from
        // any text.
        const char* shared = gen2::NameOf(gen2::kTagErrors, code, nullptr);
        // Codes the library cannot name, and UHF_TAG_ERROR_NONE, must have no row in the shared
        // table. Trying all 256 values finds surplus rows as well as missing ones.
        if (code == UHF_TAG_ERROR_NONE || library == "unknown error code")
            EXPECT_EQ(shared, nullptr);
        else
            EXPECT_EQ(shared, library);
    }
    EXPECT_EQ(gen2::List(gen2::kLockAreas), "kill, access, epc, tid, user");
    // The second argument goes before the last name only; without it the last separator is a
    // comma, as above.
    EXPECT_EQ(gen2::List(gen2::kLockStates, " or "), "open, secured, permaopen or permalocked");
    EXPECT_EQ(gen2::ValueOf(gen2::kBanks, "tid"), UHF_BANK_TID);
    // Lookup by name is case-sensitive, and an unknown name gives nullopt, which cannot be
    // mistaken for a bank number.
    EXPECT_EQ(gen2::ValueOf(gen2::kBanks, "TID"), std::nullopt);
}

}  // namespace
