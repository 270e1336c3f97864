// Continuous, single and buffered inventory against the simulated module
// over a pseudo-terminal: every tag of the population arrives exactly as the
// module holds it, and the out-parameters carry exactly its bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "sim_fixture.h"

namespace uhfit {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kCanary = 0xC5;

// The blocks the module reports for its visible tags, in its order.
std::vector<Bytes> VisibleBlocks(uhfsim::Server& sim) {
    return sim.With([](uhfsim::Module& m) {
        std::vector<Bytes> blocks;
        for (std::size_t i : m.state().VisibleTags()) blocks.push_back(m.state().tags[i].PcEpc());
        return blocks;
    });
}

// One report collected with UHFGetReceived: the block and what the call
// wrote around it.
struct Report {
    std::int32_t length = -1;
    std::array<std::uint8_t, UHF_PC_EPC_MAX + 8> bytes;
    Report() { bytes.fill(kCanary); }
    Bytes Block() const { return Bytes(bytes.begin(), bytes.begin() + std::max(length, 0)); }
    bool TailUntouched() const {
        return std::all_of(bytes.begin() + std::max(length, 0), bytes.end(),
                           [](std::uint8_t b) { return b == kCanary; });
    }
};

class InventoryTest : public SimTest {
  protected:
    // Tags of every block length from the shortest to the longest.
    void Configure(uhfsim::ServerOptions& options) override {
        const std::size_t epcBytes[] = {0, 2, 12, 30, 62};
        for (std::size_t n = 0; n < std::size(epcBytes); ++n) {
            Bytes epc(epcBytes[n]);
            for (std::size_t i = 0; i < epc.size(); ++i)
                epc[i] = static_cast<std::uint8_t>(0x11 * (n + 1) + i);
            const Bytes tid{0xE2, 0x80, 0x11, 0x05, 0x00, static_cast<std::uint8_t>(n)};
            options.module.tags.push_back(uhfsim::Tag::Make(epc, tid, 4));
        }
    }
};

TEST_F(InventoryTest, ContinuousInventoryCollectsEveryTagUntilNoneIsLeft) {
    Connect();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(expected.size(), 5u);
    ASSERT_EQ(UHFInventory(0, 0x77), 1);

    std::vector<Bytes> collected;
    for (std::size_t i = 0; i <= expected.size(); ++i) {
        Report r;
        if (!UHFGetReceived(&r.length, r.bytes.data())) {
            EXPECT_EQ(r.length, -1);
            EXPECT_TRUE(r.TailUntouched());
            break;
        }
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(static_cast<std::size_t>(r.length), (r.bytes[0] >> 3) * 2u + 2u);
        EXPECT_TRUE(r.TailUntouched());
        collected.push_back(r.Block());
    }
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(UHFStopGet(), 1);
    sim().With([](uhfsim::Module& m) {
        EXPECT_FALSE(m.state().inventory.running);
        EXPECT_EQ(m.state().inventory.code, 0x10);
    });
}

TEST_F(InventoryTest, ContinuousInventoryWithArgumentInCrcForm) {
    Connect();
    UHFFlagCrcOn();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(UHFInventory(1, 0x05), 1);
    sim().With([](uhfsim::Module& m) {
        EXPECT_EQ(m.state().inventory.code, 0x91);
        EXPECT_EQ(m.state().inventory.argument, 0x05);
    });
    std::vector<Bytes> collected;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Report r;
        ASSERT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 1) << "report " << i;
        collected.push_back(r.Block());
    }
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(UHFStopGet(), 1);
}

TEST_F(InventoryTest, SingleInventoryReportsOneTagAndFailsWithoutTags) {
    Connect();
    const Bytes first = VisibleBlocks(sim()).front();
    std::array<std::uint8_t, UHF_PC_EPC_MAX + 8> block;
    block.fill(kCanary);
    std::uint8_t length[2] = {kCanary, kCanary};
    ASSERT_EQ(UHFInventorySingle(length, block.data()), 1);
    EXPECT_EQ(length[0], first.size());
    EXPECT_EQ(length[1], kCanary);
    Bytes expected = first;
    expected.resize(block.size(), kCanary);
    EXPECT_EQ(Bytes(block.begin(), block.end()), expected);

    sim().With([](uhfsim::Module& m) {
        for (auto& t : m.state().tags) t.killed = true;
    });
    block.fill(kCanary);
    length[0] = kCanary;
    EXPECT_EQ(UHFInventorySingle(length, block.data()), 0);
    EXPECT_EQ(length[0], kCanary);
    EXPECT_TRUE(
        std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == kCanary; }));
}

// The buffered inventory from the start to the end of the buffer: status
// frame, then one frame per tag, then the closing status-3 frame.
class BufferedInventoryTest : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    void Configure(uhfsim::ServerOptions& options) override { options.module.tagCount = 4; }
};

TEST_P(BufferedInventoryTest, CollectsTheBufferEndToEnd) {
    // In CRC form the module also sends its buffer frames with the two-byte
    // length field.
    const bool crcAndLongFrames = GetParam();
    Connect();
    if (crcAndLongFrames) {
        UHFFlagCrcOn();
        sim().With([](uhfsim::Module& m) { m.state().buffered.longLength = true; });
    }
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(expected.size(), 4u);

    ASSERT_EQ(UHFInventoryAdvanced(0x01, 0x02, 0x03, 0x04), 1);
    std::uint8_t status = kCanary;
    std::int32_t value = -1;
    ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 4);
    sim().With([](uhfsim::Module& m) {
        EXPECT_EQ(m.state().buffered.arguments, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    });

    status = kCanary;
    ASSERT_EQ(UHFReadBuffer(0, 0, &status), 1);
    EXPECT_EQ(status, 1);

    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        BufferRecord record;
        std::memset(&record, kCanary, sizeof record);
        status = kCanary;
        ASSERT_EQ(UHFGetBuffer(&record, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(record.leading, static_cast<std::int32_t>(i));
        EXPECT_EQ(record.bitCount, static_cast<std::int32_t>(expected[i].size() * 8));
        Bytes data(record.data, record.data + expected[i].size() + 4);
        Bytes want = expected[i];
        want.resize(data.size(), kCanary);
        EXPECT_EQ(data, want);
    }
    BufferRecord record;
    std::memset(&record, kCanary, sizeof record);
    status = kCanary;
    ASSERT_EQ(UHFGetBuffer(&record, &status), 1);
    EXPECT_EQ(status, 3);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof record, [](std::uint8_t b) { return b == kCanary; }));
}

TEST_P(BufferedInventoryTest, ReadsAPartOfTheBuffer) {
    Connect();
    if (GetParam()) UHFFlagCrcOn();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
    std::uint8_t status = kCanary;
    std::int32_t value = -1;
    ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    // Start index 2, two records; the high bits of either argument are not sent.
    ASSERT_EQ(UHFReadBuffer(0x70000 | 2, 0x10000 | 2, &status), 1);
    for (std::size_t i = 2; i < 4; ++i) {
        BufferRecord record{};
        ASSERT_EQ(UHFGetBuffer(&record, &status), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(record.leading, static_cast<std::int32_t>(i));
        EXPECT_EQ(Bytes(record.data, record.data + expected[i].size()), expected[i]);
    }
    BufferRecord record{};
    EXPECT_EQ(UHFGetBuffer(&record, &status), 1);
    EXPECT_EQ(status, 3);
}

INSTANTIATE_TEST_SUITE_P(Forms, BufferedInventoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Crc" : "Plain"; });

}  // namespace
}  // namespace uhfit
