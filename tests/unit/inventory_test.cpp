// Continuous and single inventory on the test double: the request frames,
// the acknowledgement rule of the start request, the code and status masks
// by which tag reports are taken, the block length that the PC announces,
// the order of queued reports and their loss to any request, and exactly
// what each call writes (only on success).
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

// A PcEpcBlock of the length its first byte announces, with distinct bytes
// (including ones that are stuffed on the wire).
Bytes Block(std::uint8_t pc0) {
    Bytes b((pc0 >> 3) * 2 + 2);
    b[0] = pc0;
    for (std::size_t i = 1; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA5 + 3 * i);
    return b;
}

// The out-parameters of UHFGetReceived and UHFInventorySingle, each followed
// by a guard, all prefilled with a canary, so that any byte written beyond
// an out-parameter's width shows up.
struct TagOut {
    std::int32_t length32[2];
    std::uint8_t length8[2];
    std::array<std::uint8_t, UHF_PC_EPC_MAX + 8> block;

    TagOut() {
        std::memset(length32, kCanary, sizeof length32);
        std::memset(length8, kCanary, sizeof length8);
        block.fill(kCanary);
    }
    std::uint8_t Received() { return UHFGetReceived(&length32[0], block.data()); }
    std::uint8_t Single() { return UHFInventorySingle(&length8[0], block.data()); }

    bool Untouched() const {
        return length32[0] == Canary32() && length32[1] == Canary32() && length8[0] == kCanary &&
               length8[1] == kCanary &&
               std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == kCanary; });
    }
    // The block holds exactly `want`, then canaries.
    void ExpectBlock(const Bytes& want) const {
        Bytes image = want;
        image.resize(block.size(), kCanary);
        EXPECT_EQ(Bytes(block.begin(), block.end()), image);
    }
    // UHFGetReceived wrote the block and its length as four bytes, nothing else.
    void ExpectReceived(const Bytes& want) const {
        EXPECT_EQ(length32[0], static_cast<std::int32_t>(want.size()));
        EXPECT_EQ(length32[1], Canary32());
        EXPECT_EQ(length8[0], kCanary);
        ExpectBlock(want);
    }
    // UHFInventorySingle wrote the block and its length as one byte.
    void ExpectSingle(const Bytes& want) const {
        EXPECT_EQ(length8[0], want.size());
        EXPECT_EQ(length8[1], kCanary);
        EXPECT_EQ(length32[0], Canary32());
        ExpectBlock(want);
    }
    // Calls UHFGetReceived: 1 and `want` written when `taken`, else 0 and
    // nothing written.
    void ReceiveAndExpect(bool taken, const Bytes& want) {
        EXPECT_EQ(Received(), taken ? 1 : 0);
        if (taken) {
            ExpectReceived(want);
        } else {
            EXPECT_TRUE(Untouched());
        }
    }
    // The same for UHFInventorySingle.
    void SingleAndExpect(bool taken, const Bytes& want) {
        EXPECT_EQ(Single(), taken ? 1 : 0);
        if (taken) {
            ExpectSingle(want);
        } else {
            EXPECT_TRUE(Untouched());
        }
    }
};

class InventoryTest : public FakeLinkTest {
  protected:
    // A tag report frame as the module sends it of its own accord.
    static Bytes Report(const Bytes& block, std::uint8_t code = 0x10, std::uint8_t status = 0x00) {
        return WireFrame(code, Payload(status, block));
    }
    bool Purged() const {
        const auto& ev = fake::Get().events;
        return std::any_of(ev.begin(), ev.end(), [](const fake::Event& e) {
            return e.kind == fake::EventKind::PurgeReceive;
        });
    }
};

// --- requests ----------------------------------------------------------------

TEST_F(InventoryTest, RequestFramesInBothForms) {
    struct Case {
        const char* name;
        std::function<std::uint8_t()> call;
        std::uint8_t code;
        Bytes plain;  // on the wire
        Bytes crc;    // on the wire
    };
    const Case cases[] = {
        {"inventory",
         [] { return UHFInventory(0, 0x00); },
         0x10,
         {0xAA, 0x02, 0x10, 0x55},
         {0xAA, 0x04, 0x90, 0xAD, 0x8D, 0x55}},
        // Without the argument form the argument byte is not sent.
        {"inventory, argument ignored",
         [] { return UHFInventory(0, 0x77); },
         0x10,
         {0xAA, 0x02, 0x10, 0x55},
         {0xAA, 0x04, 0x90, 0xAD, 0x8D, 0x55}},
        {"inventory with argument 00",
         [] { return UHFInventory(1, 0x00); },
         0x11,
         {0xAA, 0x03, 0x11, 0x00, 0x55},
         {0xAA, 0x05, 0x91, 0x00, 0xF3, 0x49, 0x55}},
        // Any non-zero selector picks the argument form; the argument goes
        // out unchanged, stuffed on the wire.
        {"inventory with argument AA",
         [] { return UHFInventory(0xFF, 0xAA); },
         0x11,
         {0xAA, 0x03, 0x11, 0xFF, 0xAA, 0x55},
         {0xAA, 0x05, 0x91, 0xFF, 0xAA, 0xE7, 0xE9, 0x55}},
        {"stop",
         [] { return UHFStopGet(); },
         0x12,
         {0xAA, 0x02, 0x12, 0x55},
         {0xAA, 0x04, 0x92, 0x8D, 0xCF, 0x55}},
        {"single",
         [] {
             TagOut o;
             return o.Single();
         },
         0x18,
         {0xAA, 0x02, 0x18, 0x55},
         {0xAA, 0x04, 0x98, 0x2C, 0x85, 0x55}},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            // Status 0x01 passes every rule of these requests; two data bytes
            // make a block for the single inventory.
            Reply(c.code | (crc ? kCrc : 0), {0x01, 0x00, 0x00});
            EXPECT_EQ(c.call(), 1);
            EXPECT_EQ(Written(), crc ? c.crc : c.plain);
        }
    }
}

TEST_F(InventoryTest, CollectingAReportSendsNothingAndKeepsTheQueue) {
    Connect();
    Arrive(Report(Block(0x08)));
    Arrive(Report(Block(0x10)));
    TagOut first, second;
    ASSERT_EQ(first.Received(), 1);
    ASSERT_EQ(second.Received(), 1);
    second.ExpectReceived(Block(0x10));
    EXPECT_TRUE(Written().empty());
    EXPECT_FALSE(Purged());
}

// --- the start acknowledgement --------------------------------------------------

TEST_F(InventoryTest, StartAcknowledgementNeedsStatusBit0SetAndBit7Clear) {
    struct Case {
        std::uint8_t status = 0;
        bool accepted = false;
    };
    const Case cases[] = {{.status = 0x01, .accepted = true},
                          {.status = 0x03, .accepted = true},
                          {.status = 0x7F, .accepted = true},
                          {.status = 0x00},
                          {.status = 0x02},
                          {.status = 0x80},
                          {.status = 0x81},
                          {.status = 0xFF}};
    for (const Case& c : cases) {
        for (std::uint8_t selector : {0, 1}) {
            for (bool crc : {false, true}) {
                SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " selector "
                                                << int(selector) << (crc ? " crc" : ""));
                ResetLibrary();
                Connect(crc);
                const std::uint8_t code = (selector ? 0x11 : 0x10) | (crc ? kCrc : 0);
                Reply(code, {c.status});
                EXPECT_EQ(UHFInventory(selector, 0x42), c.accepted ? 1 : 0);
            }
        }
    }
}

TEST_F(InventoryTest, StartAcknowledgementMustEchoTheRequestCode) {
    struct Case {
        bool crc = false;
        std::uint8_t selector = 0;
        std::uint8_t echoed = 0;
    };
    const Case cases[] = {
        {.selector = 0, .echoed = 0x11},               // the other start code
        {.selector = 1, .echoed = 0x10},               // the other start code
        {.selector = 0, .echoed = 0x90},               // CRC form to a plain request
        {.crc = true, .selector = 0, .echoed = 0x10},  // plain form to a CRC request
        {.crc = true, .selector = 1, .echoed = 0x11},  // plain form to a CRC request
        {.selector = 0, .echoed = 0x19},               // a report code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "echo " << int(c.echoed) << (c.crc ? " crc" : ""));
        ResetLibrary();
        Connect(c.crc);
        Reply(c.echoed, {0x01});
        EXPECT_EQ(UHFInventory(c.selector, 0x00), 0);
    }
}

TEST_F(InventoryTest, StopAndSingleAreJudgedByStatusBit7Only) {
    struct Case {
        std::uint8_t status = 0;
        bool accepted = false;
    };
    const Case cases[] = {{.status = 0x00, .accepted = true},
                          {.status = 0x01, .accepted = true},
                          {.status = 0x7F, .accepted = true},
                          {.status = 0x80},
                          {.status = 0x81},
                          {.status = 0xFF}};
    const Bytes block = Block(0x30);
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << "status " << int(c.status) << (crc ? " crc" : ""));
            ResetLibrary();
            Connect(crc);
            Reply(0x12 | (crc ? kCrc : 0), {c.status});
            EXPECT_EQ(UHFStopGet(), c.accepted ? 1 : 0);

            Reply(0x18 | (crc ? kCrc : 0), Payload(c.status, block));
            TagOut().SingleAndExpect(c.accepted, block);
        }
    }
}

TEST_F(InventoryTest, StopAndSingleMustEchoTheRequestCode) {
    struct Case {
        bool crc = false;
        std::uint8_t echoed = 0;
    };
    for (std::uint8_t code : {0x12, 0x18}) {
        const Case cases[] = {{.echoed = static_cast<std::uint8_t>(code | kCrc)},
                              {.crc = true, .echoed = code},
                              {.echoed = static_cast<std::uint8_t>(code == 0x12 ? 0x10 : 0x19)}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "request " << int(code) << " echo " << int(c.echoed)
                                            << (c.crc ? " crc" : ""));
            ResetLibrary();
            Connect(c.crc);
            Reply(c.echoed, Payload(0x00, Block(0x08)));
            TagOut o;
            EXPECT_EQ(code == 0x12 ? UHFStopGet() : o.Single(), 0);
            EXPECT_TRUE(o.Untouched());
        }
    }
}

// --- tag reports ------------------------------------------------------------------

TEST_F(InventoryTest, ReportCodesAreTakenByTheirMask) {
    // (code & 0x5F) is 0x10, 0x11 or 0x19: bit 7 (the CRC flag) and bit 5
    // do not count. Every other code is refused, the stop code 0x12 among them.
    const std::uint8_t accepted[] = {0x10, 0x11, 0x19, 0x30, 0x31, 0x39,
                                     0x90, 0x91, 0x99, 0xB0, 0xB1, 0xB9};
    const Bytes block = Block(0x08);
    Connect();
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(testing::Message() << "code " << code);
        const bool want = std::count(std::begin(accepted), std::end(accepted), code) > 0;
        Arrive(Report(block, static_cast<std::uint8_t>(code)));
        TagOut().ReceiveAndExpect(want, block);
        ASSERT_EQ(fake::PendingIncoming(), 0u);
    }
}

TEST_F(InventoryTest, ReportStatusMustHaveBits7And0Clear) {
    struct Case {
        std::uint8_t status = 0;
        bool accepted = false;
    };
    // Status 0x01 is what the start acknowledgement carries: a frame shaped
    // like it is never taken for a report.
    const Case cases[] = {{.status = 0x00, .accepted = true},
                          {.status = 0x02, .accepted = true},
                          {.status = 0x40, .accepted = true},
                          {.status = 0x7E, .accepted = true},
                          {.status = 0x01},
                          {.status = 0x03},
                          {.status = 0x7F},
                          {.status = 0x80},
                          {.status = 0x81},
                          {.status = 0xFE},
                          {.status = 0xFF}};
    const Bytes block = Block(0x30);
    Connect();
    for (const Case& c : cases) {
        for (std::uint8_t code : {0x10, 0x91}) {
            SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " code " << int(code));
            Arrive(Report(block, code, c.status));
            TagOut().ReceiveAndExpect(c.accepted, block);
        }
    }
}

TEST_F(InventoryTest, BlockLengthFollowsThePcFirstByte) {
    struct Case {
        std::uint8_t pc0;
        std::size_t length;
    };
    const Case cases[] = {{0x00, 2},  {0x07, 2},  {0x08, 4},  {0x30, 14},
                          {0x37, 14}, {0x78, 32}, {0xF8, 64}, {0xFF, 64}};
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(testing::Message() << "PC " << int(c.pc0) << (crc ? " crc" : ""));
            // The frame carries the longest block and more: only the bytes
            // the PC announces are copied.
            Bytes data(UHF_PC_EPC_MAX + 3);
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(0x40 + i);
            data[0] = c.pc0;
            const Bytes want(data.begin(), data.begin() + c.length);

            ResetLibrary();
            Connect(crc);
            Arrive(WireFrame(crc ? 0x90 : 0x10, Payload(0x00, data)));
            TagOut received;
            ASSERT_EQ(received.Received(), 1);
            received.ExpectReceived(want);

            Reply(crc ? 0x98 : 0x18, Payload(0x00, data));
            TagOut single;
            ASSERT_EQ(single.Single(), 1);
            single.ExpectSingle(want);
        }
    }
}

TEST_F(InventoryTest, BlockLongerThanTheFrameIsRefused) {
    // The PC announces more bytes than the frame carries: nothing is handed
    // out, and neither the CRC bytes nor the end byte stand in for the
    // missing ones.
    struct Case {
        const char* name = "";
        Bytes data;
        bool accepted = false;
    };
    const Bytes block14 = Block(0x30);
    const Bytes block64 = Block(0xF8);
    const Case cases[] = {
        {.name = "exact", .data = block14, .accepted = true},
        {.name = "one byte short", .data = Bytes(block14.begin(), block14.end() - 1)},
        {.name = "two bytes short", .data = Bytes(block14.begin(), block14.end() - 2)},
        {.name = "PC byte only", .data = {0x30}},
        {.name = "64 announced, 63 carried", .data = Bytes(block64.begin(), block64.end() - 1)},
        {.name = "no data", .data = {}},
    };
    for (const Case& c : cases) {
        for (bool crc : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (crc ? " (crc)" : " (plain)"));
            ResetLibrary();
            Connect(crc);
            Arrive(WireFrame(crc ? 0x90 : 0x10, Payload(0x00, c.data)));
            TagOut received;
            EXPECT_EQ(received.Received(), c.accepted ? 1 : 0);
            Reply(crc ? 0x98 : 0x18, Payload(0x00, c.data));
            TagOut single;
            EXPECT_EQ(single.Single(), c.accepted ? 1 : 0);
            if (c.accepted) {
                received.ExpectReceived(c.data);
                single.ExpectSingle(c.data);
            } else {
                EXPECT_TRUE(received.Untouched());
                EXPECT_TRUE(single.Untouched());
            }
        }
    }
}

TEST_F(InventoryTest, FrameWithoutAStatusByteIsRefused) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        Arrive(WireFrame(crc ? 0x90 : 0x10, {}));
        TagOut received;
        EXPECT_EQ(received.Received(), 0);
        EXPECT_TRUE(received.Untouched());
        Reply(crc ? 0x98 : 0x18, {});
        TagOut single;
        EXPECT_EQ(single.Single(), 0);
        EXPECT_TRUE(single.Untouched());
    }
}

TEST_F(InventoryTest, QueuedReportsAreTakenInArrivalOrder) {
    Connect();
    // Mixed forms and codes, stuffed bytes in the blocks, all waiting at once.
    struct Sent {
        std::uint8_t code;
        Bytes block;
    };
    const Sent sent[] = {
        {0x10, Block(0x30)}, {0x91, Bytes{0x08, 0x00, 0xAA, 0x55}},
        {0x19, Block(0x00)}, {0x10, Bytes{0x10, 0xFF, 0xFF, 0xAA, 0x55, 0x00}},
        {0xB9, Block(0xF8)},
    };
    Bytes wire;
    for (const Sent& s : sent) {
        const Bytes f = Report(s.block, s.code);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    Arrive(wire);
    for (std::size_t i = 0; i < std::size(sent); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        TagOut o;
        ASSERT_EQ(o.Received(), 1);
        o.ExpectReceived(sent[i].block);
    }
    TagOut none;
    EXPECT_EQ(none.Received(), 0);
    EXPECT_TRUE(none.Untouched());
    EXPECT_TRUE(Written().empty());
}

TEST_F(InventoryTest, RefusedFrameIsConsumedAndTheNextReportStillCounts) {
    Connect();
    Arrive(Report(Block(0x08), 0x12));        // not a report code
    Arrive(Report(Block(0x08), 0x10, 0x01));  // an acknowledgement's status
    Arrive(Report(Block(0x10)));
    TagOut a, b, c;
    EXPECT_EQ(a.Received(), 0);
    EXPECT_EQ(b.Received(), 0);
    EXPECT_EQ(c.Received(), 1);
    EXPECT_TRUE(a.Untouched());
    EXPECT_TRUE(b.Untouched());
    c.ExpectReceived(Block(0x10));
}

TEST_F(InventoryTest, AnyRequestDiscardsReportsNotYetCollected) {
    struct Case {
        const char* name;
        std::uint8_t code;
        std::function<std::uint8_t()> call;
    };
    const Case cases[] = {
        {"stop", 0x12, [] { return UHFStopGet(); }},
        {"inventory", 0x10, [] { return UHFInventory(0, 0); }},
        {"single", 0x18,
         [] {
             TagOut o;
             return o.Single();
         }},
        {"get power", 0x01,
         [] {
             std::uint8_t p;
             return UHFGetPower(&p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibrary();
        Connect();
        for (std::uint8_t pc0 : {0x08, 0x10, 0x18}) Arrive(Report(Block(pc0)));
        Reply(c.code, {0x01, 0x00, 0x00});
        EXPECT_EQ(c.call(), 1);
        // The answer was taken; the reports went with the purge before it.
        TagOut o;
        EXPECT_EQ(o.Received(), 0);
        EXPECT_TRUE(o.Untouched());
    }
}

TEST_F(InventoryTest, StopJudgesALateReportInsteadOfItsAnswer) {
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        const std::uint8_t form = crc ? kCrc : 0;
        // One more report goes out after the stop request and before its answer.
        Bytes wire = Report(Block(0x30), 0x10 | form);
        const Bytes answer = WireFrame(0x12 | form, {0x00});
        wire.insert(wire.end(), answer.begin(), answer.end());
        ReplyWire(wire);
        EXPECT_EQ(UHFStopGet(), 0);
        // The stop answer still waits; it is not a tag report.
        TagOut o;
        EXPECT_EQ(o.Received(), 0);
        EXPECT_TRUE(o.Untouched());
        EXPECT_EQ(fake::PendingIncoming(), 0u);
    }
}

TEST_F(InventoryTest, ReportAfterTheStopAnswerStaysForCollection) {
    Connect();
    Bytes wire = WireFrame(0x12, {0x00});
    const Bytes report = Report(Block(0x10));
    wire.insert(wire.end(), report.begin(), report.end());
    ReplyWire(wire);
    EXPECT_EQ(UHFStopGet(), 1);
    TagOut o;
    ASSERT_EQ(o.Received(), 1);
    o.ExpectReceived(Block(0x10));
}

TEST_F(InventoryTest, NoReportBeforeTheDeadline) {
    Connect();
    TagOut o;
    EXPECT_EQ(o.Received(), 0);
    EXPECT_TRUE(o.Untouched());

    // A report that arrives after the deadline is left for the next call;
    // one that arrives in time is taken.
    fake::IncomingAt(fake::Get().tick + 600, Report(Block(0x08)));
    EXPECT_EQ(o.Received(), 0);
    EXPECT_TRUE(o.Untouched());
    EXPECT_EQ(o.Received(), 1);
    o.ExpectReceived(Block(0x08));

    TagOut late;
    fake::IncomingAt(fake::Get().tick + 450, Report(Block(0x18)));
    EXPECT_EQ(late.Received(), 1);
    late.ExpectReceived(Block(0x18));
}

TEST_F(InventoryTest, ReportInTheTwoByteLengthFormIsReadOneByteLater) {
    // The module may send any answer with the two-byte length field; the
    // code, status and block then stand one byte further on.
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        ResetLibrary();
        Connect(crc);
        const Bytes block = Block(0x30);
        Arrive(WireFrame(crc ? 0x90 : 0x10, Payload(0x00, block), true));
        TagOut received;
        ASSERT_EQ(received.Received(), 1);
        received.ExpectReceived(block);

        fake::ReplyAfterTransmit(WireFrame(crc ? 0x98 : 0x18, Payload(0x00, block), true));
        TagOut single;
        ASSERT_EQ(single.Single(), 1);
        single.ExpectSingle(block);
    }
    // Second length byte 0x10 (length value 16, forced long): it must not be
    // taken for a report code. The frame's real code 0x12 is refused.
    ResetLibrary();
    Connect();
    const Bytes raw = RawFrame(0x12, Payload(0x00, Bytes(12, 0x00)), true);
    ASSERT_EQ(raw[2], 0x10);
    Arrive(uhfsim::Stuff(raw));
    TagOut o;
    EXPECT_EQ(o.Received(), 0);
    EXPECT_TRUE(o.Untouched());
}

TEST_F(InventoryTest, FailuresWriteNothing) {
    const Bytes block = Block(0x30);
    // No port: nothing is sent, nothing received.
    {
        TagOut o;
        EXPECT_EQ(UHFInventory(0, 0), 0);
        EXPECT_EQ(UHFStopGet(), 0);
        EXPECT_EQ(o.Single(), 0);
        EXPECT_EQ(o.Received(), 0);
        EXPECT_TRUE(o.Untouched());
        EXPECT_TRUE(Written().empty());
    }
    // The request cannot be written.
    ResetLibrary();
    Connect();
    fake::Get().failWritesFrom = fake::Get().writes;
    Reply(0x18, Payload(0x00, block));
    {
        TagOut o;
        EXPECT_EQ(o.Single(), 0);
        EXPECT_TRUE(o.Untouched());
        EXPECT_EQ(UHFInventory(0, 0), 0);
        EXPECT_EQ(UHFStopGet(), 0);
    }
    // No answer to a request.
    ResetLibrary();
    Connect();
    {
        TagOut o;
        EXPECT_EQ(o.Single(), 0);
        EXPECT_TRUE(o.Untouched());
        EXPECT_EQ(UHFInventory(1, 0), 0);
        EXPECT_EQ(UHFStopGet(), 0);
    }
    // A corrupted CRC, in a report and in a single-inventory answer.
    ResetLibrary();
    Connect(true);
    for (std::uint8_t code : {0x90, 0x98}) {
        Bytes raw = RawFrame(code, Payload(0x00, block));
        raw[raw.size() - 2] ^= 0x01;
        if (code == 0x90) {
            Arrive(uhfsim::Stuff(raw));
        } else {
            ReplyWire(uhfsim::Stuff(raw));
        }
    }
    {
        TagOut received, single;
        EXPECT_EQ(received.Received(), 0);
        EXPECT_TRUE(received.Untouched());
        EXPECT_EQ(single.Single(), 0);
        EXPECT_TRUE(single.Untouched());
    }
    // A read fails in the middle of a report.
    ResetLibrary();
    Connect();
    Arrive(Report(block));
    fake::Get().failReadAt = {fake::Get().reads + 5};
    {
        TagOut o;
        EXPECT_EQ(o.Received(), 0);
        EXPECT_TRUE(o.Untouched());
    }
}

// --- the simulated module's continuous and single inventory --------------------

class SimInventoryTest : public ::testing::Test {
  protected:
    using ms = std::chrono::milliseconds;
    static uhfsim::ModuleConfig Config(std::size_t tags, ms pace) {
        uhfsim::ModuleConfig c;
        c.tagCount = tags;
        c.reportPace = pace;
        return c;
    }
    static uhfsim::Frame Request(std::uint8_t code, Bytes payload = {}) {
        uhfsim::Frame f;
        f.code = code;
        f.payload = std::move(payload);
        return f;
    }
    // Polls until nothing more is due at `at`.
    static std::vector<uhfsim::Outgoing> PollAll(uhfsim::Module& m, uhfsim::Clock::time_point at) {
        std::vector<uhfsim::Outgoing> all;
        for (;;) {
            std::vector<uhfsim::Outgoing> out = m.Poll(at);
            if (out.empty()) return all;
            all.insert(all.end(), out.begin(), out.end());
        }
    }
    static Bytes Report(const uhfsim::Module& m, std::size_t tag) {
        return Payload(0x00, m.state().tags[tag].PcEpc());
    }
    const uhfsim::Clock::time_point t0 = uhfsim::Clock::now();
};

TEST_F(SimInventoryTest, StartIsAcknowledgedThenOneReportPerTagAtThePace) {
    uhfsim::Module m(Config(3, ms(10)));
    const auto ack = m.Handle(Request(0x10), t0);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].frame.code, 0x10);
    EXPECT_EQ(ack[0].frame.payload, Bytes{0x01});
    ASSERT_TRUE(m.NextDue().has_value());
    EXPECT_EQ(*m.NextDue(), t0 + ms(10));
    EXPECT_TRUE(m.Poll(t0 + ms(9)).empty());

    const auto first = m.Poll(t0 + ms(10));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].frame.code, 0x10);
    EXPECT_EQ(first[0].frame.payload, Report(m, 0));
    // Reports that fell due meanwhile come at once, in the module's order.
    const auto rest = PollAll(m, t0 + ms(35));
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].frame.payload, Report(m, 1));
    EXPECT_EQ(rest[1].frame.payload, Report(m, 2));
    // One round only: then nothing is planned, though it still runs.
    EXPECT_TRUE(PollAll(m, t0 + ms(1000)).empty());
    EXPECT_FALSE(m.NextDue().has_value());
    EXPECT_TRUE(m.state().inventory.running);
    EXPECT_EQ(m.state().inventory.reported, 3u);

    // The stop answer counts the reports sent.
    const auto stop = m.Handle(Request(0x12), t0 + ms(1000));
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].frame.code, 0x12);
    EXPECT_EQ(stop[0].frame.payload, (Bytes{0x00, 0x00, 0x03}));
    EXPECT_FALSE(m.state().inventory.running);
}

TEST_F(SimInventoryTest, ReportsComeInTheFormAndWithTheCodeOfTheStart) {
    uhfsim::Module m(Config(2, ms(5)));
    const auto ack = m.Handle(Request(0x91, {0xAB}), t0);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].frame.code, 0x91);
    EXPECT_EQ(ack[0].frame.payload, Bytes{0x01});
    EXPECT_EQ(m.state().inventory.argument, 0xAB);
    const auto reports = PollAll(m, t0 + ms(10));
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& r : reports) EXPECT_EQ(r.frame.code, 0x91);

    // The library takes the module's reports as they are.
    ResetLibrary();
    fake::ReplyAfterTransmit(WireFrame(0x00, {0x00}));
    std::uint8_t status;
    ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
    for (const auto& r : reports) fake::Incoming(uhfsim::Wire(r.frame, r.options));
    for (std::size_t i = 0; i < reports.size(); ++i) {
        TagOut o;
        ASSERT_EQ(o.Received(), 1);
        o.ExpectReceived(m.state().tags[i].PcEpc());
    }
    ResetLibrary();
}

TEST_F(SimInventoryTest, RepeatingInventoryStartsOverUntilStopped) {
    uhfsim::Module m(Config(3, ms(10)));
    m.state().inventory.repeat = true;
    m.Handle(Request(0x10), t0);
    const auto reports = PollAll(m, t0 + ms(70));
    ASSERT_EQ(reports.size(), 7u);
    for (std::size_t i = 0; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].frame.payload, Report(m, i % 3)) << "report " << i;
    ASSERT_TRUE(m.NextDue().has_value());
    EXPECT_EQ(*m.NextDue(), t0 + ms(80));
    m.Handle(Request(0x12), t0 + ms(75));
    EXPECT_TRUE(PollAll(m, t0 + ms(1000)).empty());
    EXPECT_FALSE(m.NextDue().has_value());
}

TEST_F(SimInventoryTest, RepeatingInventoryKeepsAPaceOfOneMillisecondAtLeast) {
    uhfsim::Module m(Config(2, ms(0)));
    m.state().inventory.repeat = true;
    m.Handle(Request(0x10), t0);
    ASSERT_TRUE(m.NextDue().has_value());
    EXPECT_EQ(*m.NextDue(), t0 + ms(1));
    EXPECT_EQ(PollAll(m, t0 + ms(5)).size(), 5u);

    // Without repeating, pace 0 sends the whole round at once.
    uhfsim::Module once(Config(4, ms(0)));
    once.Handle(Request(0x10), t0);
    EXPECT_EQ(PollAll(once, t0).size(), 4u);
}

TEST_F(SimInventoryTest, SingleInventoryAnswersWithTheFirstTagOrRefuses) {
    uhfsim::Module m(Config(3, ms(10)));
    const auto one = m.Handle(Request(0x98), t0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].frame.code, 0x98);
    EXPECT_EQ(one[0].frame.payload, Report(m, 0));
    m.state().tags[0].killed = true;
    EXPECT_EQ(m.Handle(Request(0x18), t0)[0].frame.payload, Report(m, 1));
    for (auto& t : m.state().tags) t.killed = true;
    EXPECT_EQ(m.Handle(Request(0x18), t0)[0].frame.payload, Bytes{0x84});
    EXPECT_TRUE(PollAll(m, t0 + ms(100)).empty());
}

TEST_F(SimInventoryTest, WrongPayloadLengthsAreRefused) {
    uhfsim::Module m(Config(3, ms(10)));
    const std::pair<std::uint8_t, Bytes> requests[] = {
        {0x10, {0x00}}, {0x11, {}}, {0x11, {0x01, 0x02}}, {0x12, {0x00}}, {0x18, {0x00}}};
    for (const auto& [code, payload] : requests) {
        SCOPED_TRACE(testing::Message() << "code " << int(code) << " " << payload.size());
        const auto out = m.Handle(Request(code, payload), t0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].frame.payload, Bytes{0x81});
        EXPECT_FALSE(m.state().inventory.running);
    }
}

}  // namespace
}  // namespace uhftest
