// UHFEpcToUri on the worked examples of the tag data standard, on every
// kind of EPC that has no pure identity, and on blocks that are none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "epc_blocks.h"
#include "uhf.h"

namespace {

using epctest::Block;
using epctest::Bytes;
using epctest::FromHex;
using epctest::UriOf;

// One EPC and the URI expected for it. The hex leaves out the PC; Block puts 30 00 in front, since
// 12 bytes are 6 words and 6 shifted left by 3 is 0x30.
struct Example {
    const char* what;
    const char* epc;  // 96 bits in hex, after a PC with the toggle bit clear
    const char* uri;
};

// The standard's examples of each scheme (filter 3, partition 5: a
// seven-digit company prefix), and the ends of the partition tables.
const Example kPureIdentities[] = {
    {"SGTIN-96", "3074257BF7194E4000001A85", "urn:epc:id:sgtin:0614141.812345.6789"},
    {"SSCC-96", "3174257BF4499602D2000000", "urn:epc:id:sscc:0614141.1234567890"},
    {"SGLN-96", "3274257BF460720000000190", "urn:epc:id:sgln:0614141.12345.400"},
    {"GRAI-96", "3374257BF40C0E4000000190", "urn:epc:id:grai:0614141.12345.400"},
    {"GIAI-96", "3474257BF40000000000162E", "urn:epc:id:giai:0614141.5678"},
    {"GID-96", "355AB1C60003039000000190", "urn:epc:id:gid:95100000.12345.400"},
    {"SGTIN-96 partition 0, largest values, serial 0", "3023A352943FFE4000000000",
     "urn:epc:id:sgtin:999999999999.9.0"},
    {"SGTIN-96 partition 6, zeros kept, largest serial", "3038789004B5A1FFFFFFFFFF",
     "urn:epc:id:sgtin:123456.1234567.274877906943"},
    {"SGTIN-96, another filter value", "3014257BF7194E4000001A85",
     "urn:epc:id:sgtin:0614141.812345.6789"},
    {"SSCC-96 partition 6, largest values", "311BD08FD74876E7FF000000",
     "urn:epc:id:sscc:999999.99999999999"},
    {"SSCC-96, unallocated bits set", "3174257BF4499602D2ABCDEF",
     "urn:epc:id:sscc:0614141.1234567890"},
    {"SGLN-96 partition 0: an empty location reference", "322039324330800000000000",
     "urn:epc:id:sgln:061414100000..0"},
    {"GRAI-96 partition 0: an empty asset type", "330039324330800000000001",
     "urn:epc:id:grai:061414100000..1"},
    {"GIAI-96 partition 6, the largest reference", "341878903FFFFFFFFFFFFFFF",
     "urn:epc:id:giai:123456.4611686018427387903"},
    {"GID-96, every field its largest", "35FFFFFFFFFFFFFFFFFFFFFF",
     "urn:epc:id:gid:268435455.16777215.68719476735"},
    {"GID-96, zeros", "350000000000000000000000", "urn:epc:id:gid:0.0.0"},
};

// In the first row, header 30 is followed by 74, whose bits 011 101 are filter 3 and partition 5.
// The next 24 bits are 614141, padded to seven digits as 0614141, then 20 bits give 812345 and the
// last 38 give 6789. UriOf repeats each conversion with several buffer sizes, so a row tests the
// buffer rules as well as the text.
TEST(EpcUri, PureIdentityOfEachScheme) {
    for (const Example& e : kPureIdentities) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(UriOf(Block(FromHex(e.epc))), e.uri);
    }
}

TEST(EpcUri, PcBitsBesideLengthAndToggleDoNotChangeTheIdentity) {
    // UMI and XPC indicator set, attribute bits all set.
    Bytes block = Block(FromHex(kPureIdentities[0].epc), false, 0xFF);
    // The first PC byte goes from 0x30 to 0x36. Its upper five bits still say 6 words and its
    // lowest bit, the toggle, is still clear, so only bits that must not matter have changed.
    block[0] |= 0x06;
    EXPECT_EQ(UriOf(block), kPureIdentities[0].uri);
}

// Unlike Example, this holds the whole block with its PC, because the toggle bit and the PC's
// second byte shape the result: with the toggle set, that byte appears as a field of its own
// between the bit count and the hex.
struct Raw {
    const char* what;
    Bytes block;
    // Null where the expected text is built in the test instead; UriOf still runs its buffer
    // checks on that row.
    const char* uri;
};

// Everything without a pure identity: the raw URI of its bits.
const std::vector<Raw> kRawUris = {
    {"toggle set: an ISO identifier after its AFI",
     Block(FromHex("3074257BF7194E4000001A85"), true, 0xA2),
     "urn:epc:raw:96.xA2.x3074257BF7194E4000001A85"},
    {"toggle set, AFI 0", Block(FromHex("0123456789ABCDEF"), true, 0x00),
     "urn:epc:raw:64.x00.x0123456789ABCDEF"},
    {"no EPC words", Block({}), "urn:epc:raw:0.x"},
    {"no EPC words, toggle set", Block({}, true, 0x9C), "urn:epc:raw:0.x9C.x"},
    {"header 00: not programmed", Block(FromHex("000000000000000000000000")),
     "urn:epc:raw:96.x000000000000000000000000"},
    {"a chip maker's EPC", Block(FromHex("E2801160600002054A6B1C10")),
     "urn:epc:raw:96.xE2801160600002054A6B1C10"},
    {"GSRN-96, a scheme not decoded", Block(FromHex("2D74257BF400000000000190")),
     "urn:epc:raw:96.x2D74257BF400000000000190"},
    {"an SGTIN header in 128 bits", Block(FromHex("3074257BF7194E4000001A8500000000")),
     "urn:epc:raw:128.x3074257BF7194E4000001A8500000000"},
    {"an SGTIN header in 64 bits", Block(FromHex("3074257BF7194E40")),
     "urn:epc:raw:64.x3074257BF7194E40"},
    {"SGTIN-96 partition 7", Block(FromHex("303C00004000008000000005")),
     "urn:epc:raw:96.x303C00004000008000000005"},
    {"SSCC-96 partition 7", Block(FromHex("317C00004000008000000000")),
     "urn:epc:raw:96.x317C00004000008000000000"},
    {"SGLN-96 partition 7", Block(FromHex("327C00004000008000000000")),
     "urn:epc:raw:96.x327C00004000008000000000"},
    {"GRAI-96 partition 7", Block(FromHex("337C00004000008000000000")),
     "urn:epc:raw:96.x337C00004000008000000000"},
    {"GIAI-96 partition 7", Block(FromHex("347C00004000008000000000")),
     "urn:epc:raw:96.x347C00004000008000000000"},
    {"SGTIN-96 partition 6, a company prefix of 1000000",
     Block(FromHex("303BD0900000008000000005")), "urn:epc:raw:96.x303BD0900000008000000005"},
    {"SGTIN-96 partition 0, an item reference of 10", Block(FromHex("302000000000068000000005")),
     "urn:epc:raw:96.x302000000000068000000005"},
    {"SSCC-96 partition 6, a serial reference of 12 digits",
     Block(FromHex("31180000574876E800000000")), "urn:epc:raw:96.x31180000574876E800000000"},
    {"SGLN-96 partition 0, its location bit set", Block(FromHex("32600000257BF60000000190")),
     "urn:epc:raw:96.x32600000257BF60000000190"},
    {"GRAI-96 partition 0, an asset type of 3", Block(FromHex("33600000257BF4C000000190")),
     "urn:epc:raw:96.x33600000257BF4C000000190"},
    {"GIAI-96 partition 0, a company prefix of 13 digits",
     Block(FromHex("3403FFFFFFFFFC0000000000")), "urn:epc:raw:96.x3403FFFFFFFFFC0000000000"},
    {"the longest: 31 words with an AFI", Block(Bytes(62, 0xAB), true, 0xFF), nullptr},
};

TEST(EpcUri, RawUriForEverythingElse) {
    for (const Raw& r : kRawUris) {
        SCOPED_TRACE(r.what);
        const std::string uri = UriOf(r.block);
        if (r.uri != nullptr) {
            EXPECT_EQ(uri, r.uri);
        }
    }
    // The longest URI there is fills UHF_EPC_URI_MAX with its NUL.
    const std::string longest = UriOf(kRawUris.back().block);
    // The word count has five bits, so 31 words, or 62 bytes and 496 bits, is the most a PC can
    // announce. The text is 21 characters up to the last x plus 124 hex digits, 145 in all, and
    // the NUL makes 146. The test takes this block with back(), so it must stay the last row of
    // kRawUris.
    std::string expected = "urn:epc:raw:496.xFF.x";
    for (int i = 0; i < 62; ++i) expected += "AB";
    EXPECT_EQ(longest, expected);
    EXPECT_EQ(longest.size() + 1, static_cast<std::size_t>(UHF_EPC_URI_MAX));
}

TEST(EpcUri, NoPcEpcBlockGivesMinusOneAndWritesNothing) {
    const Bytes sgtin = Block(FromHex("3074257BF7194E4000001A85"));
    struct Bad {
        const char* what;
        Bytes given;
        // Passed to the library as it stands, apart from the size of the bytes given, so that a
        // row can claim a negative length over a full block.
        std::int32_t length;
    };
    // A length counts the two PC bytes too: 6 announced words need 2 + 12 = 14, so 12 and 13 are
    // both short. In the last two rows 0xF8 announces 31 words, and 0x09 announces 1 with the
    // toggle bit set.
    const std::vector<Bad> cases = {
        {"length 0", {}, 0},
        {"length 1", {0x30}, 1},
        {"a negative length", sgtin, -14},
        {"a PC announcing 6 words, 5 given", Bytes(sgtin.begin(), sgtin.end() - 2), 12},
        {"a PC announcing 6 words, one byte short", Bytes(sgtin.begin(), sgtin.end() - 1), 13},
        {"a PC announcing 31 words, none given", {0xF8, 0x00}, 2},
        {"a PC announcing 1 word, none given, toggle set", {0x09, 0xA2}, 2},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        // Exactly the bytes given, on the heap: a read past them is found.
        std::vector<std::uint8_t> exact(b.given);
        char uri[UHF_EPC_URI_MAX];
        // The fill makes a stray write visible, even a lone NUL at the start of the buffer.
        std::fill(std::begin(uri), std::end(uri), static_cast<char>(uhftest::kCanary));
        EXPECT_EQ(UHFEpcToUri(exact.data(), b.length, uri, sizeof uri), -1);
        // Asking for the length alone must fail in the same way, or a caller would size a buffer
        // for a URI that does not exist.
        EXPECT_EQ(UHFEpcToUri(exact.data(), b.length, nullptr, 0), -1);
        for (char c : uri) EXPECT_EQ(c, static_cast<char>(uhftest::kCanary));
    }
    // The length here is right for a 96-bit EPC, so the null pointer alone must cause the refusal.
    EXPECT_EQ(UHFEpcToUri(nullptr, 14, nullptr, 0), -1);
}

TEST(EpcUri, BytesAfterTheAnnouncedEpcAreNotRead) {
    // A longer block with other bytes after the EPC its PC announces gives
    // the same URI; without them, on the heap, nothing past them is read.
    const Bytes exact = Block(FromHex("3074257BF7194E4000001A85"));
    Bytes longer = exact;
    // The block grows from 14 to 18 bytes while its PC still announces 6 words, so the EPC ends at
    // byte 14 and the four added bytes must not reach the URI.
    longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    char uri[UHF_EPC_URI_MAX];
    // The 36 characters are 17 of prefix, then 7, 6 and 4 digits with two dots between them. This
    // has to stop the test on failure, because uri is not initialised and is read next.
    ASSERT_EQ(UHFEpcToUri(longer.data(), static_cast<std::int32_t>(longer.size()), uri, sizeof uri),
              36);
    EXPECT_STREQ(uri, "urn:epc:id:sgtin:0614141.812345.6789");
    EXPECT_EQ(UriOf(exact), uri);
}

TEST(EpcUri, LeavesTheLastFailureAsItWas) {
    std::uint8_t power[2];
    // Sets a known last failure by asking for the power with no reader connected. Without a
    // recorded value to preserve, the final check could not show that the URI calls leave it
    // alone.
    ASSERT_EQ(UHFGetPower(power), 0);
    ASSERT_EQ(UHFLastFailure(), UHF_FAILURE_NOT_CONNECTED);
    const Bytes block = Block(FromHex("3074257BF7194E4000001A85"));
    char uri[UHF_EPC_URI_MAX];
    EXPECT_GT(UHFEpcToUri(block.data(), static_cast<std::int32_t>(block.size()), uri, sizeof uri),
              0);
    // One byte cannot hold a PC, so this call fails after the one above succeeded. Neither outcome
    // may replace the recorded failure.
    EXPECT_EQ(UHFEpcToUri(block.data(), 1, uri, sizeof uri), -1);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_NOT_CONNECTED);
}

}  // namespace
