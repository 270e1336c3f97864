// The uncounted reads on the test double: answers that state their own byte
// count, in the one- and the two-byte length form, with the PC+EPC after the
// data for the single-tag read. Frames are written out by hand here, so the
// positions are checked independently of any encoder.
#include <array>
#include <string>

#include "fake_link.h"
#include "link/frame.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

using Outs = AccessOuts;

constexpr std::uint8_t kNone = 0xFF;

const Bytes kPassword{0x00, 0x00, 0x00, 0x00};

Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 3);
    return b;
}

// A frame from start to end byte, built by hand: `body` is the code, the
// status and the data; the length field takes the two-byte form when
// `longForm`; in CRC form the CRC follows the body.
Bytes Frame(const Bytes& body, bool longForm, bool crc) {
    const std::size_t length = (longForm ? 2 : 1) + body.size() + (crc ? 2 : 0);
    Bytes f{0xAA};
    if (longForm) {
        f.push_back(static_cast<std::uint8_t>(0x80 | (length >> 7)));
        f.push_back(static_cast<std::uint8_t>(length & 0x7F));
    } else {
        f.push_back(static_cast<std::uint8_t>(length));
    }
    f.insert(f.end(), body.begin(), body.end());
    if (crc) {
        std::uint8_t c[2];
        uhf::link::FrameCrc16(f.data() + 1, static_cast<std::uint32_t>(f.size() - 1), c);
        f.insert(f.end(), {c[0], c[1]});
    }
    f.push_back(0x55);
    return f;
}

class NoCntTest : public FakeLinkTest {
  protected:
    std::uint8_t ReadByEpc(Outs& o) {
        const Bytes pc{0x30, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        return UHFReadDataNoCnt(kPassword.data(), 3, 0, pc.data(), o.dataCount.data(),
                                o.data.data(), o.errorCode.data());
    }
    std::uint8_t ReadSingle(Outs& o) {
        return UHFReadDataSingleNoCnt(kPassword.data(), 3, 0, o.dataCount.data(), o.data.data(),
                                      o.pcEpc.data(), o.pcEpcLength.data(), o.errorCode.data());
    }
};

TEST_F(NoCntTest, OneByteFormCountFour) {
    Connect();
    // AA 09 13 00 | 00 04 | 4 data bytes | 55: data from position 6.
    const Bytes frame = Frame({0x13, 0x00, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}, false, false);
    ASSERT_EQ(frame[6], 0xDE);
    ReplyWire(uhfsim::Stuff(frame));
    Outs o;
    EXPECT_EQ(ReadByEpc(o), 1);
    ExpectHolds(o.dataCount, {0x00, 0x04}, "dataCount");
    ExpectHolds(o.data, {0xDE, 0xAD, 0xBE, 0xEF}, "data");
    ExpectHolds(o.errorCode, {kNone}, "errorCode");
    ExpectHolds(o.pcEpc, {}, "pcEpc");
}

// Length value 128 or more: code at 3, status at 4, count at 5 and 6, data
// from 7. Also a short answer that carries the two-byte form anyway.
TEST_F(NoCntTest, TwoByteFormFieldsLieOneByteLater) {
    Connect();
    for (std::size_t count : {std::size_t{4}, std::size_t{200}, std::size_t{600}}) {
        SCOPED_TRACE(count);
        const Bytes data = Pattern(count, 0x11);
        const Bytes frame = Frame(Cat({{0x13, 0x00, static_cast<std::uint8_t>(count >> 8),
                                        static_cast<std::uint8_t>(count)},
                                       data}),
                                  true, false);
        ASSERT_EQ(frame[3], 0x13);
        ASSERT_EQ(frame[7], data[0]);
        ReplyWire(uhfsim::Stuff(frame));
        Outs o;
        EXPECT_EQ(ReadByEpc(o), 1);
        ExpectHolds(o.dataCount,
                    {static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)},
                    "dataCount");
        ExpectHolds(o.data, data, "data");
        ExpectHolds(o.errorCode, {kNone}, "errorCode");
    }
}

TEST_F(NoCntTest, CountZero) {
    Connect();
    ReplyWire(uhfsim::Stuff(Frame({0x13, 0x00, 0x00, 0x00}, false, false)));
    Outs o;
    EXPECT_EQ(ReadByEpc(o), 1);
    ExpectHolds(o.dataCount, {0x00, 0x00}, "dataCount");
    ExpectHolds(o.data, {}, "data");
    ExpectHolds(o.errorCode, {kNone}, "errorCode");

    // The single read's PC+EPC then starts right after the count.
    const Bytes block{0x08, 0x00, 0xAB, 0xCD};
    for (bool longForm : {false, true}) {
        SCOPED_TRACE(longForm ? "long" : "short");
        ReplyWire(uhfsim::Stuff(Frame(Cat({{0x20, 0x00, 0x00, 0x00}, block}), longForm, false)));
        Outs s;
        EXPECT_EQ(ReadSingle(s), 1);
        ExpectHolds(s.dataCount, {0x00, 0x00}, "dataCount");
        ExpectHolds(s.data, {}, "data");
        ExpectHolds(s.pcEpc, block, "pcEpc");
        ExpectHolds(s.pcEpcLength, {4}, "pcEpcLength");
    }
}

// Count 00 08 and a PC+EPC whose first byte is 0x30: 8 data bytes, then 14
// block bytes from position 14 (15 in the two-byte form).
TEST_F(NoCntTest, SingleReadReportsThePcEpcAfterTheData) {
    for (bool crc : {false, true}) {
        ResetLibrary();
        Connect(crc);
        for (bool longForm : {false, true}) {
            SCOPED_TRACE(std::string(crc ? "crc " : "plain ") + (longForm ? "long" : "short"));
            const Bytes data = Pattern(8, 0x40);
            Bytes block = Pattern(14, 0x90);
            block[0] = 0x30;
            const std::uint8_t code = crc ? 0xA0 : 0x20;
            const Bytes frame =
                Frame(Cat({{code, 0x00, 0x00, 0x08}, data, block, {0x77}}), longForm, crc);
            ASSERT_EQ(frame[14 + (longForm ? 1 : 0)], 0x30);
            ReplyWire(uhfsim::Stuff(frame));
            Outs o;
            EXPECT_EQ(ReadSingle(o), 1);
            ExpectHolds(o.dataCount, {0x00, 0x08}, "dataCount");
            ExpectHolds(o.data, data, "data");
            ExpectHolds(o.pcEpc, block, "pcEpc");
            ExpectHolds(o.pcEpcLength, {14}, "pcEpcLength");
            ExpectHolds(o.errorCode, {kNone}, "errorCode");
        }
    }
}

// A tag error in the two-byte form reports the byte at position 5; status
// 0x80 reports none.
TEST_F(NoCntTest, TagErrorsInTheTwoByteForm) {
    Connect();
    const Bytes pad = Pattern(130, 0x01);  // long enough to need the two-byte form
    struct Case {
        std::uint8_t status;
        std::uint8_t errorCode;
    };
    for (const Case c :
         {Case{0x81, 0x04}, Case{0x83, 0x04}, Case{0x80, kNone}, Case{0x82, kNone}}) {
        SCOPED_TRACE(static_cast<int>(c.status));
        const Bytes frame = Frame(Cat({{0x13, c.status, 0x04}, pad}), true, false);
        ASSERT_EQ(frame[5], 0x04);
        ReplyWire(uhfsim::Stuff(frame));
        Outs o;
        EXPECT_EQ(ReadByEpc(o), 0);
        ExpectFailed(o, c.errorCode);

        ReplyWire(uhfsim::Stuff(Frame(Cat({{0x20, c.status, 0x04}, pad}), true, false)));
        Outs s;
        EXPECT_EQ(ReadSingle(s), 0);
        ExpectFailed(s, c.errorCode);
    }
}

// In CRC mode a long answer is taken when its CRC over L − 2 bytes from
// position 1 matches, and refused with one CRC byte changed.
TEST_F(NoCntTest, LongCrcAnswersAreVerified) {
    Connect(true);
    const Bytes data = Pattern(300, 0x21);
    const Bytes frame = Frame(Cat({{0x93, 0x00, 0x01, 0x2C}, data}), true, true);
    ReplyWire(uhfsim::Stuff(frame));
    Outs o;
    EXPECT_EQ(ReadByEpc(o), 1);
    ExpectHolds(o.dataCount, {0x01, 0x2C}, "dataCount");
    ExpectHolds(o.data, data, "data");
    ExpectHolds(o.errorCode, {kNone}, "errorCode");

    for (std::size_t at : {frame.size() - 3, frame.size() - 2}) {
        SCOPED_TRACE(at);
        Bytes bad = frame;
        bad[at] ^= 0x01;
        ReplyWire(uhfsim::Stuff(bad));
        Outs b;
        EXPECT_EQ(ReadByEpc(b), 0);
        ExpectFailed(b, kNone);
    }
    // The same answer in plain form does not echo the request's code.
    ReplyWire(uhfsim::Stuff(Frame(Cat({{0x13, 0x00, 0x01, 0x2C}, data}), true, false)));
    Outs p;
    EXPECT_EQ(ReadByEpc(p), 0);
    ExpectFailed(p, kNone);
}

// The largest answers a 2048-byte frame holds: 2040 data bytes in plain
// form, 2038 in CRC form; for the single read m bytes fewer.
TEST_F(NoCntTest, LargestAnswers) {
    for (bool crc : {false, true}) {
        ResetLibrary();
        Connect(crc);
        SCOPED_TRACE(crc ? "crc" : "plain");
        const std::size_t most = crc ? 2038 : 2040;
        const Bytes data = Pattern(most, 0x05);
        const std::uint8_t code = crc ? 0x93 : 0x13;
        const Bytes frame = Frame(Cat({{code, 0x00, static_cast<std::uint8_t>(most >> 8),
                                        static_cast<std::uint8_t>(most)},
                                       data}),
                                  true, crc);
        ASSERT_EQ(frame.size(), 2048u);
        ReplyWire(uhfsim::Stuff(frame));
        Outs o;
        EXPECT_EQ(ReadByEpc(o), 1);
        ExpectHolds(o.data, data, "data");

        const Bytes block{0x00, 0x00};
        const std::size_t fewer = most - block.size();
        const Bytes single =
            Frame(Cat({{static_cast<std::uint8_t>(crc ? 0xA0 : 0x20), 0x00,
                        static_cast<std::uint8_t>(fewer >> 8), static_cast<std::uint8_t>(fewer)},
                       Bytes(data.begin(), data.begin() + fewer),
                       block}),
                  true, crc);
        ASSERT_EQ(single.size(), 2048u);
        ReplyWire(uhfsim::Stuff(single));
        Outs s;
        EXPECT_EQ(ReadSingle(s), 1);
        ExpectHolds(s.data, Bytes(data.begin(), data.begin() + fewer), "data");
        ExpectHolds(s.pcEpc, block, "pcEpc");
        ExpectHolds(s.pcEpcLength, {2}, "pcEpcLength");
    }
}

}  // namespace
}  // namespace uhftest
