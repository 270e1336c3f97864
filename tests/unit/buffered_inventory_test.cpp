// Buffered inventory on the test double: the request frames, the one rule of
// the start and buffer requests, the status frame and its codes, the status
// out byte of UHFReadBuffer, and UHFGetBuffer's unpacking of buffer frames in
// both length-field forms, with exactly what each call writes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "fake_link.h"
#include "module.h"
#include "test_bytes.h"

namespace uhftest {
namespace {

constexpr std::uint8_t kCrc = 0x80;

// Distinct data bytes, stuffed ones among them.
Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xA9 + 7 * i);
    return b;
}

// A buffer frame's data: leading value, bit count, then the bytes.
Bytes BufferData(std::uint16_t leading, std::uint16_t bits, const Bytes& bytes) {
    Bytes d{static_cast<std::uint8_t>(leading >> 8), static_cast<std::uint8_t>(leading),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    d.insert(d.end(), bytes.begin(), bytes.end());
    return d;
}

// UHFGetBuffer's out-parameters, prefilled with a canary, with a guard
// after the status byte.
struct BufferOut {
    BufferRecord record;
    std::uint8_t status[2];

    BufferOut() {
        std::memset(&record, kCanary, sizeof record);
        status[0] = status[1] = kCanary;
    }
    std::uint8_t Get() { return UHFGetBuffer(&record, status); }

    bool RecordUntouched() const { return AllCanary(record); }
    // Status out byte as given, guard intact, record untouched.
    void ExpectOnlyStatus(std::uint8_t want) const {
        EXPECT_EQ(status[0], want);
        EXPECT_EQ(status[1], kCanary);
        EXPECT_TRUE(RecordUntouched());
    }
    // Calls UHFGetBuffer: 0, the status out byte as given, nothing else
    // written.
    void GetAndExpectFailure(std::uint8_t want) {
        EXPECT_EQ(Get(), 0);
        ExpectOnlyStatus(want);
    }
    // Both words and exactly `bytes` written, everything after them untouched.
    void ExpectRecord(std::uint8_t wantStatus, std::int32_t leading, std::int32_t bits,
                      const Bytes& bytes) const {
        EXPECT_EQ(status[0], wantStatus);
        EXPECT_EQ(status[1], kCanary);
        EXPECT_EQ(record.leading, leading);
        EXPECT_EQ(record.bitCount, bits);
        Bytes want = bytes;
        want.resize(sizeof record.data, kCanary);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), record.data))
            << "record bytes differ from the frame's";
    }
};

// UHFGetInventoryAdvancedStatus's out-parameters with guards.
struct StatusOut {
    std::uint8_t status[2] = {kCanary, kCanary};
    std::int32_t value[2] = {Canary32(), Canary32()};

    std::uint8_t Get() { return UHFGetInventoryAdvancedStatus(status, value); }
    bool Untouched() const {
        return status[0] == kCanary && status[1] == kCanary && value[0] == Canary32() &&
               value[1] == Canary32();
    }
    // Calls UHFGetInventoryAdvancedStatus: when `taken`, 1 with status 0 and
    // `want` written and the guards intact; else 0 and nothing written.
    void GetAndExpect(bool taken, std::int32_t want) {
        EXPECT_EQ(Get(), taken ? 1 : 0);
        if (taken) {
            EXPECT_EQ(status[0], 0);
            EXPECT_EQ(value[0], want);
            EXPECT_EQ(status[1], kCanary);
            EXPECT_EQ(value[1], Canary32());
        } else {
            EXPECT_TRUE(Untouched());
        }
    }
};

class BufferedInventoryTest : public FakeLinkTest {};

// An answer to the start or the buffer request: the form of the request,
// the code echoed, the status, and whether the call takes it.
struct AnswerCase {
    bool crc = false;
    std::uint8_t echoed = 0;
    std::uint8_t status = 0;
    bool accepted = false;

    std::string Name() const {
        return (testing::Message()
                << "echo " << int(echoed) << " status " << int(status) << (crc ? " crc" : ""))
            .GetString();
    }
};

// --- requests ----------------------------------------------------------------

TEST_F(BufferedInventoryTest, RequestFramesInBothForms) {
    struct Case {
        const char* name;
        std::function<std::uint8_t()> call;
        std::uint8_t code;
        Bytes plain;  // before stuffing
        Bytes crc;    // before stuffing
    };
    const Case cases[] = {
        {"advanced 01 02 03 04",
         [] { return UHFInventoryAdvanced(0x01, 0x02, 0x03, 0x04); },
         0x40,
         {0xAA, 0x06, 0x40, 0x01, 0x02, 0x03, 0x04, 0x55},
         {0xAA, 0x08, 0xC0, 0x01, 0x02, 0x03, 0x04, 0xC2, 0x16, 0x55}},
        {"read buffer 300 16",
         [] {
             std::uint8_t s;
             return UHFReadBuffer(300, 16, &s);
         },
         0x42,
         {0xAA, 0x06, 0x42, 0x01, 0x2C, 0x00, 0x10, 0x55},
         {0xAA, 0x08, 0xC2, 0x01, 0x2C, 0x00, 0x10, 0x1C, 0xB4, 0x55}},
        // Bits above bit 15 of either argument are not sent.
        {"read buffer, high bits",
         [] {
             std::uint8_t s;
             return UHFReadBuffer(0x7FFF0000 | 300, static_cast<std::int32_t>(0x80010010u), &s);
         },
         0x42,
         {0xAA, 0x06, 0x42, 0x01, 0x2C, 0x00, 0x10, 0x55},
         {0xAA, 0x08, 0xC2, 0x01, 0x2C, 0x00, 0x10, 0x1C, 0xB4, 0x55}},
        {"read buffer -1 -1",
         [] {
             std::uint8_t s;
             return UHFReadBuffer(-1, -1, &s);
         },
         0x42,
         {0xAA, 0x06, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x55},
         {0xAA, 0x08, 0xC2, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x59, 0x55}},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            Reply(c.code | (crc ? kCrc : 0), {0x01});
            EXPECT_EQ(c.call(), 1);
            EXPECT_EQ(WrittenFrame(), crc ? c.crc : c.plain);
            EXPECT_EQ(Written(), uhfsim::Stuff(crc ? c.crc : c.plain));
        }
    }
}

TEST_F(BufferedInventoryTest, ArgumentBytesAreStuffedOnTheWire) {
    Connect();
    Reply(0x40, {0x01});
    ASSERT_EQ(UHFInventoryAdvanced(0xAA, 0x55, 0xFF, 0x00), 1);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x06, 0x40, 0xFF, 0xAA, 0xFF, 0x55, 0xFF, 0xFF, 0x00, 0x55}));
    ForgetWritten();
    // With -1 the payload begins FF FF, each byte escaped on the line.
    Reply(0x42, {0x01});
    std::uint8_t s = kCanary;
    ASSERT_EQ(UHFReadBuffer(-1, 0x1234, &s), 1);
    EXPECT_EQ(Written(), (Bytes{0xAA, 0x06, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x55}));
}

TEST_F(BufferedInventoryTest, CollectingCallsSendNothing) {
    Connect();
    Arrive(WireFrame(0x40, {0x00, 0x00, 0x04}));
    Arrive(WireFrame(0x42, Payload(0x00, BufferData(0, 8, {0x01}))));
    StatusOut s;
    BufferOut b;
    EXPECT_EQ(s.Get(), 1);
    EXPECT_EQ(b.Get(), 1);
    EXPECT_TRUE(Written().empty());
    const auto& ev = fake::Get().events;
    EXPECT_TRUE(std::none_of(ev.begin(), ev.end(), [](const fake::Event& e) {
        return e.kind == fake::EventKind::PurgeReceive;
    }));
}

// --- the start request -------------------------------------------------------------

TEST_F(BufferedInventoryTest, StartIsJudgedByTheOneRule) {
    const AnswerCase cases[] = {
        {.echoed = 0x40, .status = 0x01, .accepted = true},
        {.crc = true, .echoed = 0xC0, .status = 0x01, .accepted = true},
        {.echoed = 0x40, .status = 0x00},
        {.echoed = 0x40, .status = 0x03},
        {.echoed = 0x40, .status = 0x81},
        {.crc = true, .echoed = 0xC0, .status = 0x00},
        {.echoed = 0xC0, .status = 0x01},               // CRC form to a plain request
        {.crc = true, .echoed = 0x40, .status = 0x01},  // plain form to a CRC request
        {.echoed = 0x42, .status = 0x01},               // another code
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.Name());
        ResetLibrary();
        Connect(c.crc);
        Reply(c.echoed, {c.status});
        EXPECT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), c.accepted ? 1 : 0);
    }
    // No answer, no port.
    ResetLibrary();
    EXPECT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 0);
    Connect();
    EXPECT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 0);
}

// --- the status frame ---------------------------------------------------------------

TEST_F(BufferedInventoryTest, StatusFrameCodes) {
    // (code & 0x7F) is 0x40 or 0x12, in either form, whatever the CRC mode.
    Connect();
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const bool want = (code & 0x7F) == 0x40 || (code & 0x7F) == 0x12;
        Arrive(WireFrame(static_cast<std::uint8_t>(code), {0x00, 0x01, 0x2C}));
        StatusOut().GetAndExpect(want, 300);
        ASSERT_EQ(fake::PendingIncoming(), 0u);
    }
}

TEST_F(BufferedInventoryTest, StatusFrameNeedsStatusZeroAndItsValue) {
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
        std::int32_t value;
    };
    const Case cases[] = {
        {"300", {0x00, 0x01, 0x2C}, true, 300},
        {"zero", {0x00, 0x00, 0x00}, true, 0},
        {"65535 stays positive", {0x00, 0xFF, 0xFF}, true, 65535},
        {"more data than the value", {0x00, 0x12, 0x34, 0x56}, true, 0x1234},
        {"status 1", {0x01, 0x01, 0x2C}, false, 0},
        {"status 3", {0x03, 0x01, 0x2C}, false, 0},
        {"status 0x80", {0x80, 0x01, 0x2C}, false, 0},
        {"status 0xFF", {0xFF, 0x01, 0x2C}, false, 0},
        // Too short to carry the value: refused, nothing read past the frame.
        {"one data byte", {0x00, 0x01}, false, 0},
        {"no data", {0x00}, false, 0},
        {"no status", {}, false, 0},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect();
            Arrive(WireFrame(crc ? 0xC0 : 0x40, c.payload));
            StatusOut().GetAndExpect(c.accepted, c.value);
        }
    }
    // Nothing arrives before the deadline.
    ResetLibrary();
    Connect();
    StatusOut s;
    EXPECT_EQ(s.Get(), 0);
    EXPECT_TRUE(s.Untouched());
}

TEST_F(BufferedInventoryTest, StatusFrameIsLostToAnyRequest) {
    Connect();
    Arrive(WireFrame(0x40, {0x00, 0x00, 0x05}));
    Reply(0x42, {0x01});
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFReadBuffer(0, 0, &status), 1);
    StatusOut s;
    EXPECT_EQ(s.Get(), 0);
    EXPECT_TRUE(s.Untouched());
}

// --- the buffer request ---------------------------------------------------------------

TEST_F(BufferedInventoryTest, ReadBufferHandsBackTheStatusOfAnyFrame) {
    const AnswerCase cases[] = {
        {.echoed = 0x42, .status = 0x01, .accepted = true},
        {.crc = true, .echoed = 0xC2, .status = 0x01, .accepted = true},
        {.echoed = 0x42, .status = 0x00},
        {.echoed = 0x42, .status = 0x03},
        {.echoed = 0x42, .status = 0x81},
        {.echoed = 0x42, .status = 0xFF},
        {.echoed = 0x40, .status = 0x01},  // another code: its status is still handed back
        {.echoed = 0x12, .status = 0x00},
        {.crc = true, .echoed = 0x42, .status = 0x01},  // plain form to a CRC request
        {.echoed = 0xC2, .status = 0x01},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.Name());
        ResetLibrary();
        Connect(c.crc);
        Reply(c.echoed, {c.status, 0x99});
        std::uint8_t status[2] = {kCanary, kCanary};
        EXPECT_EQ(UHFReadBuffer(0, 0, status), c.accepted ? 1 : 0);
        EXPECT_EQ(status[0], c.status);
        EXPECT_EQ(status[1], kCanary);
    }
}

TEST_F(BufferedInventoryTest, ReadBufferWithoutAStatusLeavesTheStatusByte) {
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"no port", [] { ResetLibrary(); }},
        {"no answer", [] {}},
        {"failed write",
         [] {
             fake::Get().failWritesFrom = fake::Get().writes + 2;
             fake::ReplyAfterTransmit(WireFrame(0x42, {0x00}));
         }},
        // A frame too short to carry a status byte.
        {"answer without status", [] { fake::ReplyAfterTransmit(WireFrame(0x42, {})); }},
        {"corrupted CRC",
         [] {
             Bytes raw = RawFrame(0xC2, {0x00});
             raw[raw.size() - 2] ^= 0x10;
             fake::ReplyAfterTransmit(uhfsim::Stuff(raw));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        Connect();
        c.script();
        std::uint8_t status[2] = {kCanary, kCanary};
        EXPECT_EQ(UHFReadBuffer(1, 2, status), 0);
        EXPECT_EQ(status[0], kCanary);
        EXPECT_EQ(status[1], kCanary);
    }
}

// --- buffer frames ----------------------------------------------------------------------

TEST_F(BufferedInventoryTest, BitCountGivesTheBytesCopied) {
    struct Case {
        std::uint16_t bits;
        std::size_t bytes;
    };
    const Case cases[] = {{0, 0},  {1, 1},  {7, 1},  {8, 1},    {9, 2},
                          {12, 2}, {16, 2}, {17, 3}, {512, 64}, {0x0100, 32}};
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            for (std::size_t extra : {0, 3}) {
                SCOPED_TRACE(testing::Message()
                             << "bits " << c.bits << " extra " << extra << (crc ? " crc" : ""));
                ResetLibrary();
                Connect();
                // The frame may carry more than the bit count asks for.
                const Bytes bytes = Pattern(c.bytes + extra);
                Arrive(
                    WireFrame(crc ? 0xC2 : 0x42, Payload(0x00, BufferData(0xBEEF, c.bits, bytes))));
                BufferOut b;
                ASSERT_EQ(b.Get(), 1);
                // With bit count 0 both words are still written.
                b.ExpectRecord(0x00, 0xBEEF, c.bits, Bytes(bytes.begin(), bytes.begin() + c.bytes));
            }
        }
    }
}

TEST_F(BufferedInventoryTest, WordsAreUnsigned16BitValues) {
    Connect();
    Arrive(WireFrame(0x42, Payload(0x00, BufferData(0xFFFF, 0x0000, {}))));
    Arrive(WireFrame(0x42, Payload(0x00, BufferData(0x0000, 0x0007, {0x7F}))));
    BufferOut a, b;
    ASSERT_EQ(a.Get(), 1);
    a.ExpectRecord(0x00, 65535, 0, {});
    ASSERT_EQ(b.Get(), 1);
    b.ExpectRecord(0x00, 0, 7, {0x7F});
}

TEST_F(BufferedInventoryTest, BufferFrameStatuses) {
    struct Case {
        std::uint8_t status = 0;
        std::uint8_t result = 0;
        bool recordWritten = false;
    };
    const Case cases[] = {
        {.status = 0x00, .result = 1, .recordWritten = true},
        // Bit 7 clear and not 3: a buffer frame like status 0.
        {.status = 0x01, .result = 1, .recordWritten = true},
        {.status = 0x02, .result = 1, .recordWritten = true},
        {.status = 0x7F, .result = 1, .recordWritten = true},
        {.status = 0x03, .result = 1},  // the end of the buffer: nothing to unpack
        {.status = 0x80, .result = 0},
        {.status = 0x81, .result = 0},
        {.status = 0x83, .result = 0},
        {.status = 0xFF, .result = 0},
    };
    const Bytes bytes = Pattern(2);
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << "status " << int(c.status) << (crc ? " crc" : ""));
            ResetLibrary();
            Connect();
            Arrive(WireFrame(crc ? 0xC2 : 0x42, Payload(c.status, BufferData(5, 16, bytes))));
            BufferOut b;
            EXPECT_EQ(b.Get(), c.result);
            if (c.recordWritten) {
                b.ExpectRecord(c.status, 5, 16, bytes);
            } else {
                b.ExpectOnlyStatus(c.status);
            }
        }
    }
    // Status 3 needs no data at all.
    ResetLibrary();
    Connect();
    Arrive(WireFrame(0x42, {0x03}));
    BufferOut end;
    EXPECT_EQ(end.Get(), 1);
    end.ExpectOnlyStatus(0x03);
}

TEST_F(BufferedInventoryTest, OtherCodesAreRefusedWithStatus0xFF) {
    Connect();
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const bool want = (code & 0x7F) == 0x42;
        // Status 0x81 shows which status byte is handed back: the frame's
        // only for the buffer code.
        Arrive(WireFrame(static_cast<std::uint8_t>(code), Payload(0x81, BufferData(1, 8, {0x01}))));
        BufferOut b;
        b.GetAndExpectFailure(want ? 0x81 : 0xFF);
        ASSERT_EQ(fake::PendingIncoming(), 0u);
    }
}

TEST_F(BufferedInventoryTest, NoFrameGivesStatus0xFF) {
    struct Case {
        const char* name;
        std::function<void()> script;
    };
    const Case cases[] = {
        {"no port", [] { ResetLibrary(); }},
        {"nothing arrives", [] {}},
        {"arrives after the deadline",
         [] { fake::IncomingAt(fake::Get().tick + 600, WireFrame(0x42, {0x03})); }},
        {"corrupted CRC",
         [] {
             Bytes raw = RawFrame(0xC2, Payload(0x00, BufferData(0, 8, {1})));
             raw[raw.size() - 2] ^= 0x01;
             fake::Incoming(uhfsim::Stuff(raw));
         }},
        {"a read fails",
         [] {
             fake::Incoming(WireFrame(0x42, Payload(0x00, BufferData(0, 8, {1}))));
             fake::Get().failReadAt = {fake::Get().reads + 4};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        Connect();
        c.script();
        BufferOut b;
        b.GetAndExpectFailure(0xFF);
    }
}

TEST_F(BufferedInventoryTest, TwoByteLengthFieldMovesEveryFieldOneByteOn) {
    // Forced two-byte form of a short frame, and frames whose length value
    // needs it, up to the largest that fits the 2048-byte buffer.
    struct Case {
        const char* name = "";
        std::size_t bytes = 0;
        bool force = false;
    };
    const Case cases[] = {
        {.name = "short frame, two-byte field", .bytes = 6, .force = true},
        {.name = "length value 128 and more", .bytes = 200},
        {.name = "largest plain frame", .bytes = 2038},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            // The CRC form carries two bytes fewer in the largest frame.
            const std::size_t n = c.bytes - (crc && c.bytes == 2038 ? 2 : 0);
            const Bytes bytes = Pattern(n);
            const Bytes raw = RawFrame(
                crc ? 0xC2 : 0x42,
                Payload(0x00, BufferData(0x0102, static_cast<std::uint16_t>(n * 8), bytes)),
                c.force);
            ASSERT_NE(raw[1] & 0x80, 0);
            ASSERT_LE(raw.size(), 2048u);
            ResetLibrary();
            Connect();
            Arrive(uhfsim::Stuff(raw));
            BufferOut b;
            ASSERT_EQ(b.Get(), 1);
            b.ExpectRecord(0x00, 0x0102, static_cast<std::int32_t>(n * 8), bytes);
        }
    }
}

TEST_F(BufferedInventoryTest, TwoByteLengthFieldStatusAndCodeComeFromTheirOwnBytes) {
    Connect();
    // Forced two-byte field: byte 3 is the code, byte 4 the status.
    Arrive(WireFrame(0x42, Payload(0x81, BufferData(0, 8, {1})), true));
    Arrive(WireFrame(0x42, {0x03}, true));
    BufferOut tagError, end;
    tagError.GetAndExpectFailure(0x81);
    EXPECT_EQ(end.Get(), 1);
    end.ExpectOnlyStatus(0x03);

    // A frame whose second length byte is 0x42 (length value 66) and whose
    // real code is 0x40: the length byte is not taken for the code.
    const Bytes raw = RawFrame(0x40, Payload(0x00, BufferData(0, 8, Pattern(58))), true);
    ASSERT_EQ(raw[2], 0x42);
    Arrive(uhfsim::Stuff(raw));
    BufferOut other;
    other.GetAndExpectFailure(0xFF);
}

TEST_F(BufferedInventoryTest, BitCountBeyondTheFrameMakesItUnusable) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"16 bits, one byte carried", BufferData(1, 16, {0x01})},
        {"9 bits, one byte carried", BufferData(1, 9, {0x01})},
        {"8 bits, none carried", BufferData(1, 8, {})},
        {"65535 bits", BufferData(1, 0xFFFF, Pattern(20))},
        // Fewer than the four leading bytes.
        {"three data bytes", {0x00, 0x01, 0x00}},
        {"no data", {}},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            for (bool force : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (crc ? " crc" : " plain") +
                             (force ? " two-byte field" : ""));
                ResetLibrary();
                Connect();
                // In the CRC form the CRC's two bytes stand right after the
                // data; they are not data.
                Arrive(WireFrame(crc ? 0xC2 : 0x42, Payload(0x00, c.data), force));
                BufferOut b;
                b.GetAndExpectFailure(0xFF);
            }
        }
    }
}

TEST_F(BufferedInventoryTest, BufferFramesAreTakenInOrderUpToTheEnd) {
    Connect(true);
    const Bytes records[] = {Pattern(14), Bytes{0x30, 0xAA, 0x55, 0xFF}, Pattern(64)};
    Bytes wire;
    for (std::size_t i = 0; i < std::size(records); ++i) {
        const Bytes f =
            WireFrame(0xC2,
                      Payload(0x00, BufferData(static_cast<std::uint16_t>(i),
                                               static_cast<std::uint16_t>(records[i].size() * 8),
                                               records[i])),
                      i == 1);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    const Bytes end = WireFrame(0xC2, {0x03});
    wire.insert(wire.end(), end.begin(), end.end());
    Arrive(wire);
    for (std::size_t i = 0; i < std::size(records); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        BufferOut b;
        ASSERT_EQ(b.Get(), 1);
        b.ExpectRecord(0x00, static_cast<std::int32_t>(i),
                       static_cast<std::int32_t>(records[i].size() * 8), records[i]);
    }
    BufferOut last;
    EXPECT_EQ(last.Get(), 1);
    last.ExpectOnlyStatus(0x03);
    BufferOut none;
    none.GetAndExpectFailure(0xFF);
    EXPECT_TRUE(Written().empty());
}

TEST_F(BufferedInventoryTest, BufferFramesAreLostToAnyRequest) {
    Connect();
    Arrive(WireFrame(0x42, Payload(0x00, BufferData(0, 8, {0x01}))));
    Arrive(WireFrame(0x42, {0x03}));
    // Asking for the buffer again discards what waited; only the new
    // acknowledgement and what follows it count.
    Bytes wire = WireFrame(0x42, {0x01});
    const Bytes end = WireFrame(0x42, {0x03});
    wire.insert(wire.end(), end.begin(), end.end());
    ReplyWire(wire);
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFReadBuffer(0, 0, &status), 1);
    EXPECT_EQ(status, 0x01);
    BufferOut b;
    EXPECT_EQ(b.Get(), 1);
    b.ExpectOnlyStatus(0x03);
    BufferOut none;
    none.GetAndExpectFailure(0xFF);
}

// --- the simulated module's buffered inventory ---------------------------------

class SimBufferedTest : public ::testing::Test {
  protected:
    using ms = std::chrono::milliseconds;
    static uhfsim::Frame Request(std::uint8_t code, Bytes payload = {}) {
        uhfsim::Frame f;
        f.code = code;
        f.payload = std::move(payload);
        return f;
    }
    uhfsim::Module Started(std::uint8_t code = 0x40, ms pace = ms(10)) {
        uhfsim::ModuleConfig c;
        c.tagCount = 3;
        c.reportPace = pace;
        uhfsim::Module m(c);
        const auto ack = m.Handle(Request(code, {0x01, 0x02, 0x03, 0x04}), t0);
        EXPECT_EQ(ack.size(), 1u);
        EXPECT_EQ(ack[0].frame.code, code);
        EXPECT_EQ(ack[0].frame.payload, Bytes{0x01});
        return m;
    }
    const uhfsim::Clock::time_point t0 = uhfsim::Clock::now();
};

TEST_F(SimBufferedTest, StatusFrameFollowsWithTheRecordCount) {
    for (std::uint8_t code : {0x40, 0xC0}) {
        SCOPED_TRACE(int(code));
        uhfsim::Module m = Started(code);
        EXPECT_EQ(m.state().buffered.arguments, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
        ASSERT_TRUE(m.NextDue().has_value());
        EXPECT_EQ(*m.NextDue(), t0 + ms(10));
        EXPECT_TRUE(m.Poll(t0 + ms(9)).empty());
        const auto status = m.Poll(t0 + ms(10));
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].frame.code, code);
        EXPECT_EQ(status[0].frame.payload, (Bytes{0x00, 0x00, 0x03}));
        EXPECT_TRUE(m.Poll(t0 + ms(100)).empty());
        EXPECT_FALSE(m.NextDue().has_value());
    }
    // A pace under 5 ms still leaves 5 ms before the status frame.
    uhfsim::Module quick = Started(0x40, ms(0));
    EXPECT_EQ(*quick.NextDue(), t0 + ms(5));
}

TEST_F(SimBufferedTest, StopSendsThePendingStatusFrameWithItsOwnCode) {
    for (std::uint8_t stop : {0x12, 0x92}) {
        SCOPED_TRACE(int(stop));
        uhfsim::Module m = Started();
        const auto out = m.Handle(Request(stop), t0 + ms(1));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].frame.code, stop);
        EXPECT_EQ(out[0].frame.payload, (Bytes{0x00, 0x00, 0x00}));  // no continuous reports
        EXPECT_EQ(out[1].frame.code, stop);
        EXPECT_EQ(out[1].frame.payload, (Bytes{0x00, 0x00, 0x03}));
        EXPECT_TRUE(m.Poll(t0 + ms(100)).empty());
        // Once the status frame is out, a stop sends only its answer.
        EXPECT_EQ(m.Handle(Request(stop), t0 + ms(100)).size(), 1u);
    }
}

TEST_F(SimBufferedTest, BufferFramesEndWithAStatus3Frame) {
    for (bool longLength : {false, true}) {
        SCOPED_TRACE(longLength ? "two-byte length field" : "one-byte length field");
        uhfsim::Module m = Started();
        m.state().buffered.longLength = longLength;
        // Start index 1, count 0: every record from there on.
        const auto out = m.Handle(Request(0xC2, {0x00, 0x01, 0x00, 0x00}), t0 + ms(20));
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0].frame.payload, Bytes{0x01});
        EXPECT_FALSE(out[0].options.forceLongLength);
        for (std::size_t i = 1; i <= 2; ++i) {
            const Bytes record = m.state().tags[i].PcEpc();
            const Bytes want =
                Payload(0x00, BufferData(static_cast<std::uint16_t>(i),
                                         static_cast<std::uint16_t>(record.size() * 8), record));
            EXPECT_EQ(out[i].frame.code, 0xC2);
            EXPECT_EQ(out[i].frame.payload, want);
            EXPECT_EQ(out[i].options.forceLongLength, longLength);
        }
        EXPECT_EQ(out[3].frame.code, 0xC2);
        EXPECT_EQ(out[3].frame.payload, Bytes{0x03});
        EXPECT_EQ(out[3].options.forceLongLength, longLength);

        // The library unpacks them as the module meant.
        ResetLibrary();
        fake::ReplyAfterTransmit(WireFrame(0x00, {0x00}));
        std::uint8_t status;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        for (const auto& o : out) fake::Incoming(uhfsim::Wire(o.frame, o.options));
        // The acknowledgement has the buffer code and status 1 but no
        // leading bytes: nothing usable to unpack.
        BufferOut ack;
        ack.GetAndExpectFailure(0xFF);
        for (std::size_t i = 1; i <= 2; ++i) {
            const Bytes record = m.state().tags[i].PcEpc();
            BufferOut b;
            ASSERT_EQ(b.Get(), 1);
            b.ExpectRecord(0x00, static_cast<std::int32_t>(i),
                           static_cast<std::int32_t>(record.size() * 8), record);
        }
        BufferOut end;
        EXPECT_EQ(end.Get(), 1);
        end.ExpectOnlyStatus(0x03);
        ResetLibrary();
    }
}

TEST_F(SimBufferedTest, BufferRangeAndRefusals) {
    uhfsim::Module m = Started();
    // Count 1 from index 2: one record.
    EXPECT_EQ(m.Handle(Request(0x42, {0x00, 0x02, 0x00, 0x01}), t0).size(), 3u);
    // A count past the end stops at the end.
    EXPECT_EQ(m.Handle(Request(0x42, {0x00, 0x01, 0x00, 0x09}), t0).size(), 4u);
    // Index 3, the end: the acknowledgement and the closing frame.
    const auto end = m.Handle(Request(0x42, {0x00, 0x03, 0x00, 0x00}), t0);
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(end[1].frame.payload, Bytes{0x03});
    // Past the end: refused, nothing follows.
    const auto past = m.Handle(Request(0x42, {0x00, 0x04, 0x00, 0x00}), t0);
    ASSERT_EQ(past.size(), 1u);
    EXPECT_EQ(past[0].frame.payload, Bytes{0x82});
    // Wrong payload lengths.
    for (const auto& [code, payload] : {std::pair<std::uint8_t, Bytes>{0x40, {0x01, 0x02, 0x03}},
                                        {0x42, {0x00, 0x00, 0x00}},
                                        {0x42, {}}}) {
        const auto out = m.Handle(Request(code, payload), t0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].frame.payload, Bytes{0x81});
    }
}

}  // namespace
}  // namespace uhftest
