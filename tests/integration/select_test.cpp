// Select filters against the simulated module over a pseudo-terminal: records
// added, listed back and deleted, and a chosen record narrowing the
// inventories to the tags it selects, in the plain and the CRC form.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "sim_checks.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhftest::Bytes;
using uhftest::CanaryRecord;
using uhftest::kCanary;
using uhftest::LastReceived;
using uhftest::ReceivedWire;
using uhftest::RecordBytes;

constexpr std::uint8_t kNoStatus = 0xFF;

constexpr std::uint8_t kEpcBank = 1;
constexpr std::uint8_t kTidBank = 2;
constexpr std::uint8_t kUserBank = 3;

// A record as the simulated module reads it: slot, packed length, target,
// action, memory bank, then the EBV pointer (bit address), mask and the
// truncate flag. Byte 1 is left for the module to fill in.
SelectRecord Record(std::uint8_t slot, std::uint8_t action, std::uint8_t bank, Bytes pointer,
                    std::uint8_t bits, const Bytes& mask) {
    SelectRecord r = CanaryRecord();
    const std::uint8_t leading[5] = {slot, 0x00, 0x04, action, bank};
    std::memcpy(r.leading, leading, 5);
    r.pointer[0] = pointer[0];
    if (pointer.size() > 1) r.pointer[1] = pointer[1];
    r.maskBits = bits;
    std::copy(mask.begin(), mask.end(), r.mask);
    r.trailing = 0x00;
    return r;
}

// The packed form of `r` with byte 1 = the packed length: what the module
// keeps and lists.
Bytes Packed(const SelectRecord& r) {
    const std::size_t p = (r.pointer[0] & 0x80) ? 1 : 0;
    const std::size_t m = (r.maskBits + 7u) / 8u;
    Bytes out(r.leading, r.leading + 5);
    out[1] = static_cast<std::uint8_t>(8 + p + m);
    out.insert(out.end(), r.pointer, r.pointer + 1 + p);
    out.push_back(r.maskBits);
    out.insert(out.end(), r.mask, r.mask + m);
    out.push_back(r.trailing);
    return out;
}

// What collecting the listed `r` writes: the carried bytes, byte 1 the
// packed length, the rest as it was.
SelectRecord Listed(const SelectRecord& r) {
    SelectRecord want = CanaryRecord();
    const Bytes packed = Packed(r);
    std::memcpy(want.leading, packed.data(), 5);
    const std::size_t p = (r.pointer[0] & 0x80) ? 1 : 0;
    std::memcpy(want.pointer, r.pointer, 1 + p);
    want.maskBits = r.maskBits;
    std::memcpy(want.mask, r.mask, (r.maskBits + 7u) / 8u);
    want.trailing = r.trailing;
    return want;
}

// Four tags: EPCs 30 08 .. 01, E2 00 .. 02, 30 08 .. 03 and 30 09 .. 04; the
// last two with a TID starting E2 00 34 12; the second with 0xAB12 in user
// word 8.
std::vector<uhfsim::Tag> Population() {
    const Bytes epcs[] = {
        {0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01},
        {0xE2, 0x00, 0x00, 0x17, 0x22, 0x0A, 0x01, 0x52, 0x00, 0x00, 0x00, 0x02},
        {0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x03},
        {0x30, 0x09, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x04},
    };
    const Bytes tids[] = {
        {0xE2, 0x80, 0x11, 0x05, 0x00, 0x01},
        {0xE2, 0x80, 0x11, 0x05, 0x00, 0x02},
        {0xE2, 0x00, 0x34, 0x12, 0x00, 0x03},
        {0xE2, 0x00, 0x34, 0x12, 0x00, 0x04},
    };
    std::vector<uhfsim::Tag> tags;
    for (std::size_t i = 0; i < 4; ++i) tags.push_back(uhfsim::Tag::Make(epcs[i], tids[i], 16));
    tags[1].banks[uhfsim::kUserBank][8] = 0xAB12;
    return tags;
}

class SelectTest : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    void Configure(uhfsim::ServerOptions& options) override { options.module.tags = Population(); }

    void SetUp() override {
        SimTest::SetUp();
        if (HasFatalFailure()) return;
        Connect();
        if (GetParam()) UHFFlagCrcOn();
    }

    std::uint8_t Code(std::uint8_t plain) const {
        return GetParam() ? static_cast<std::uint8_t>(plain | 0x80) : plain;
    }

    void Add(const SelectRecord& r) {
        std::uint8_t status[2] = {kCanary, kCanary};
        ASSERT_EQ(UHFAddSelect(&r, status), 1);
        EXPECT_EQ(status[0], 0x00);
        EXPECT_EQ(status[1], kCanary);
    }

    void Choose(std::uint8_t slot) {
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFChooseSelect(slot, 1, &status), 1);
        EXPECT_EQ(status, 0x00);
    }

    // Lists the table and collects every record until none is left.
    std::vector<SelectRecord> List(std::uint8_t first = 0, std::uint8_t count = 0) {
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFGetSelect(first, count, &status), 1);
        EXPECT_EQ(status, 0x01);
        std::vector<SelectRecord> records;
        for (;;) {
            SelectRecord r = CanaryRecord();
            status = kCanary;
            if (!UHFGetSelectReceived(&status, &r)) {
                EXPECT_EQ(status, kNoStatus);
                EXPECT_EQ(RecordBytes(r), RecordBytes(CanaryRecord()));
                break;
            }
            EXPECT_EQ(status, 0x00);
            records.push_back(r);
        }
        return records;
    }

    // The blocks a continuous inventory reports, until no report is left.
    std::vector<Bytes> Inventory() { return uhftest::ContinuousInventory(); }

    // The blocks a buffered inventory puts into the module's buffer, read
    // back to the closing frame (no wait for a frame that does not come).
    std::vector<Bytes> BufferedInventory() {
        EXPECT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
        std::uint8_t status = kCanary;
        std::int32_t count = -1;
        EXPECT_EQ(UHFGetInventoryAdvancedStatus(&status, &count), 1);
        EXPECT_EQ(UHFReadBuffer(0, 0, &status), 1);
        std::vector<Bytes> blocks;
        for (;;) {
            BufferRecord record{};
            if (!UHFGetBuffer(&record, &status)) {
                ADD_FAILURE() << "no closing frame";
                break;
            }
            if (status == 3) break;
            blocks.push_back(Bytes(record.data, record.data + record.bitCount / 8));
        }
        EXPECT_EQ(static_cast<std::size_t>(count), blocks.size());
        return blocks;
    }

    std::vector<Bytes> Blocks(std::initializer_list<std::size_t> indices) {
        const std::vector<uhfsim::Tag> tags = Population();
        std::vector<Bytes> blocks;
        for (std::size_t i : indices) blocks.push_back(tags[i].PcEpc());
        return blocks;
    }

    uhfsim::SelectState Table() {
        return sim().With([](uhfsim::Module& m) { return m.state().select; });
    }
};

// EPC bank from bit 0x20 (the EPC's first bit), 16 bits 30 08: tags 0, 2.
const SelectRecord kByEpc = Record(0x00, 0, kEpcBank, {0x20}, 16, {0x30, 0x08});
// TID bank from bit 0, 32 bits E2 00 34 12: tags 2, 3.
const SelectRecord kByTid = Record(0x05, 0, kTidBank, {0x00}, 32, {0xE2, 0x00, 0x34, 0x12});

TEST_P(SelectTest, AddTwoListThemBackChooseOneAndDelete) {
    Add(kByEpc);
    Add(kByTid);
    {
        const uhfsim::SelectState s = Table();
        ASSERT_EQ(s.table.size(), 2u);
        EXPECT_EQ(s.table[0].packed, Packed(kByEpc));
        EXPECT_EQ(s.table[1].packed, Packed(kByTid));
        EXPECT_FALSE(s.chosen.has_value());
    }

    const std::vector<SelectRecord> listed = List();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(RecordBytes(listed[0]), RecordBytes(Listed(kByEpc)));
    EXPECT_EQ(RecordBytes(listed[1]), RecordBytes(Listed(kByTid)));
    // The record frames as the module sent them: the request's code, status 0
    // and the packed record.
    const std::vector<uhfsim::SentFrame> sent = sim().sent();
    ASSERT_GE(sent.size(), 3u);
    const uhfsim::SentFrame* frames = &sent[sent.size() - 3];
    EXPECT_EQ(frames[0].intended.code, Code(0x3A));
    EXPECT_EQ(frames[0].intended.payload, Bytes{0x01});
    for (std::size_t i = 0; i < 2; ++i) {
        Bytes payload{0x00};
        const Bytes packed = Packed(i == 0 ? kByEpc : kByTid);
        payload.insert(payload.end(), packed.begin(), packed.end());
        EXPECT_EQ(frames[1 + i].intended.code, Code(0x3A));
        EXPECT_EQ(frames[1 + i].intended.payload, payload);
        EXPECT_EQ(frames[1 + i].wire, frames[1 + i].intendedWire);
    }

    EXPECT_EQ(Inventory(), Blocks({0, 1, 2, 3}));
    Choose(0x00);
    EXPECT_EQ(Table().chosen, std::optional<std::size_t>(0x00));
    EXPECT_EQ(Inventory(), Blocks({0, 2}));
    Choose(0x05);
    EXPECT_EQ(Inventory(), Blocks({2, 3}));

    // Deleting the chosen record lifts the filter.
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFDeleteSelect(0x05, &status), 1);
    EXPECT_EQ(status, 0x00);
    EXPECT_FALSE(Table().chosen.has_value());
    EXPECT_EQ(Inventory(), Blocks({0, 1, 2, 3}));
    const std::vector<SelectRecord> left = List();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(RecordBytes(left[0]), RecordBytes(Listed(kByEpc)));

    ASSERT_EQ(UHFDeleteSelect(0x00, &status), 1);
    EXPECT_TRUE(List().empty());
}

// Every Select request as it reached the module: the packed records and
// the argument bytes, escapes included.
TEST_P(SelectTest, RequestsReachTheModuleAsTheirExactWireBytes) {
    // Slot 0x55 and byte 1 0xAA need escapes; byte 1 goes out as the caller
    // set it.
    SelectRecord twoByte = Record(0x55, 0, kUserBank, {0x81, 0x00}, 8, {0xAB});
    twoByte.leading[1] = 0xAA;
    twoByte.trailing = 0x01;
    const std::uint64_t mark = LastReceived(sim());

    Add(kByEpc);
    Add(twoByte);
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFGetSelect(0x55, 0x01, &status), 1);
    EXPECT_EQ(status, 0x01);
    // The record frame follows; the next request's purge takes it.
    ASSERT_TRUE(sim().WaitIdle());
    ASSERT_EQ(UHFChooseSelect(0x55, 0x01, &status), 1);
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(UHFDeleteSelect(0xAA, &status), 0);
    EXPECT_EQ(status, 0x83);
    ASSERT_EQ(UHFDeleteSelect(0xFF, &status), 1);
    EXPECT_EQ(status, 0x00);

    // Code and payload of each, written out by hand.
    const std::pair<std::uint8_t, Bytes> requests[] = {
        {0x38, {0x00, 0x00, 0x04, 0x00, 0x01, 0x20, 0x10, 0x30, 0x08, 0x00}},
        {0x38, {0x55, 0xAA, 0x04, 0x00, 0x03, 0x81, 0x00, 0x08, 0xAB, 0x01}},
        {0x3A, {0x55, 0x01}},
        {0x3B, {0x55, 0x01}},
        {0x39, {0xAA}},
        {0x39, {0xFF}},
    };
    std::vector<Bytes> expected;
    for (const auto& [code, payload] : requests) {
        uhfsim::Frame f;
        f.code = Code(code);
        f.payload = payload;
        expected.push_back(uhfsim::Wire(f));
    }
    const std::vector<Bytes> wire = ReceivedWire(sim(), mark);
    EXPECT_EQ(wire, expected);
    if (!GetParam()) {
        const std::vector<Bytes> plain = {
            {0xAA, 0x0C, 0x38, 0x00, 0x00, 0x04, 0x00, 0x01, 0x20, 0x10, 0x30, 0x08, 0x00, 0x55},
            {0xAA, 0x0C, 0x38, 0xFF, 0x55, 0xFF, 0xAA, 0x04, 0x00, 0x03, 0x81, 0x00, 0x08, 0xAB,
             0x01, 0x55},
            {0xAA, 0x04, 0x3A, 0xFF, 0x55, 0x01, 0x55},
            {0xAA, 0x04, 0x3B, 0xFF, 0x55, 0x01, 0x55},
            {0xAA, 0x03, 0x39, 0xFF, 0xAA, 0x55},
            {0xAA, 0x03, 0x39, 0xFF, 0xFF, 0x55},
        };
        EXPECT_EQ(wire, plain);
    }
}

TEST_P(SelectTest, ChosenRecordNarrowsSingleAndBufferedInventory) {
    Add(kByTid);
    Choose(0x05);
    std::uint8_t length = kCanary;
    std::array<std::uint8_t, UHF_PC_EPC_MAX> block;
    ASSERT_EQ(UHFInventorySingle(&length, block.data()), 1);
    const Bytes first = Blocks({2})[0];
    EXPECT_EQ(Bytes(block.begin(), block.begin() + length), first);

    ASSERT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
    std::uint8_t status = kCanary;
    std::int32_t value = -1;
    ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    EXPECT_EQ(value, 2);

    // Switch 0 lifts the filter.
    ASSERT_EQ(UHFChooseSelect(0x00, 0, &status), 1);
    EXPECT_EQ(status, 0x00);
    ASSERT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
    ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    EXPECT_EQ(value, 4);
}

TEST_P(SelectTest, ChosenRecordPicksTheTagOfSingleTagAccess) {
    const std::uint8_t password[4] = {0, 0, 0, 0};
    const std::vector<uhfsim::Tag> tags = Population();
    // Without a filter the first tag answers; with the TID record, tag 2.
    for (const auto& [choose, tag] : {std::pair{false, 0u}, std::pair{true, 2u}}) {
        SCOPED_TRACE(tag);
        if (choose) {
            Add(kByTid);
            Choose(0x05);
        }
        std::array<std::uint8_t, 6> tid;
        std::array<std::uint8_t, UHF_PC_EPC_MAX> pcEpc;
        std::uint8_t length = 0;
        std::uint8_t error = kCanary;
        ASSERT_EQ(
            UHFReadDataSingle(password, kTidBank, 0, 3, tid.data(), pcEpc.data(), &length, &error),
            1);
        EXPECT_EQ(Bytes(pcEpc.begin(), pcEpc.begin() + length), tags[tag].PcEpc());
        const auto& words = tags[tag].banks[uhfsim::kTidBank];
        EXPECT_EQ(tid[0] << 8 | tid[1], words[0]);
        EXPECT_EQ(tid[4] << 8 | tid[5], words[2]);
    }
}

TEST_P(SelectTest, MaskPlacementAndAction) {
    struct Case {
        const char* name;
        SelectRecord record;
        std::vector<std::size_t> tags;
    };
    const Case cases[] = {
        // 15 bits of 30 08 leave out the bit in which 30 09 differs.
        {"partial last mask byte", Record(1, 0, kEpcBank, {0x20}, 15, {0x30, 0x08}), {0, 2, 3}},
        // A mask that ends in the middle of a byte of the tag's memory.
        {"mask across bytes", Record(1, 0, kEpcBank, {0x20 + 4}, 12, {0x00, 0x80}), {0, 2}},
        // Two-byte pointer: bit 128, user word 8.
        {"two-byte pointer", Record(1, 0, kUserBank, {0x81, 0x00}, 8, {0xAB}), {1}},
        {"empty mask matches every tag", Record(1, 0, kEpcBank, {0x20}, 0, {}), {0, 1, 2, 3}},
        {"past the end of the bank", Record(1, 0, kTidBank, {0x20}, 32, {0, 0, 0, 0}), {}},
        {"action 4: the others", Record(1, 4, kEpcBank, {0x20}, 16, {0x30, 0x08}), {1, 3}},
        {"action 2: none", Record(1, 2, kEpcBank, {0x20}, 16, {0x30, 0x08}), {}},
        // The PC word: 96-bit EPCs, six words, 0x3000.
        {"PC word", Record(1, 0, kEpcBank, {0x10}, 16, {0x30, 0x00}), {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Add(c.record);  // replaces the record in slot 1, which stays chosen
        Choose(1);
        std::vector<Bytes> want;
        const std::vector<uhfsim::Tag> tags = Population();
        for (std::size_t i : c.tags) want.push_back(tags[i].PcEpc());
        EXPECT_EQ(BufferedInventory(), want);
    }
}

TEST_P(SelectTest, ListFromASlotAndByCount) {
    Add(kByTid);  // slot 5
    Add(kByEpc);  // slot 0: the table stays in slot order
    const SelectRecord third = Record(0x09, 0, kUserBank, {0x81, 0x00}, 8, {0xAB});
    Add(third);
    std::vector<SelectRecord> got = List(0x01, 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(RecordBytes(got[0]), RecordBytes(Listed(kByTid)));
    EXPECT_EQ(RecordBytes(got[1]), RecordBytes(Listed(third)));
    got = List(0x00, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].leading[0], 0x00);
    EXPECT_EQ(got[1].leading[0], 0x05);
    EXPECT_TRUE(List(0x0A, 0).empty());
}

TEST_P(SelectTest, RefusalsReportTheModulesStatus) {
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFChooseSelect(0x07, 1, &status), 0);
    EXPECT_EQ(status, 0x83);
    EXPECT_EQ(UHFDeleteSelect(0x07, &status), 0);
    EXPECT_EQ(status, 0x83);
    EXPECT_EQ(UHFChooseSelect(0x00, 2, &status), 0);
    EXPECT_EQ(status, 0x82);

    const SelectRecord reserved = Record(0x01, 0, 0, {0x00}, 8, {0x00});
    EXPECT_EQ(UHFAddSelect(&reserved, &status), 0);
    EXPECT_EQ(status, 0x82);
    SelectRecord truncate = kByEpc;
    truncate.trailing = 2;
    EXPECT_EQ(UHFAddSelect(&truncate, &status), 0);
    EXPECT_EQ(status, 0x82);
    EXPECT_TRUE(Table().table.empty());

    sim().With([](uhfsim::Module& m) { m.state().select.capacity = 1; });
    Add(kByEpc);
    EXPECT_EQ(UHFAddSelect(&kByTid, &status), 0);
    EXPECT_EQ(status, 0x84);
    // Replacing a record in a full table is fine.
    Add(kByEpc);
    EXPECT_EQ(Table().table.size(), 1u);

    // Nothing was listed, so no record frame comes.
    SelectRecord r = CanaryRecord();
    status = kCanary;
    EXPECT_EQ(UHFGetSelectReceived(&status, &r), 0);
    EXPECT_EQ(status, kNoStatus);
    EXPECT_EQ(RecordBytes(r), RecordBytes(CanaryRecord()));
}

TEST_P(SelectTest, RecordsNotCollectedAreLostToTheNextRequest) {
    Add(kByEpc);
    Add(kByTid);
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFGetSelect(0, 0, &status), 1);
    ASSERT_TRUE(sim().WaitIdle());
    ASSERT_EQ(UHFChooseSelect(0x00, 1, &status), 1);
    SelectRecord r = CanaryRecord();
    EXPECT_EQ(UHFGetSelectReceived(&status, &r), 0);
    EXPECT_EQ(status, kNoStatus);
    EXPECT_EQ(RecordBytes(r), RecordBytes(CanaryRecord()));
}

INSTANTIATE_TEST_SUITE_P(Forms, SelectTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Crc" : "Plain"; });

}  // namespace
}  // namespace uhfit
