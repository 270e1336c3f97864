// Continuous, single and buffered inventory against the simulated module
// over a pseudo-terminal: every tag of the population arrives exactly as the
// module holds it, and the out-parameters carry exactly its bytes.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim_checks.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhftest::AllCanary;
using uhftest::Bytes;
using uhftest::CanaryFilled;
using uhftest::kCanary;
using uhftest::VisibleBlocks;
using uhftest::WaitUntil;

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

// The blocks of `count` reports collected with UHFGetReceived, up to the
// first call that fails.
std::vector<Bytes> CollectReports(std::size_t count) {
    std::vector<Bytes> collected;
    for (std::size_t i = 0; i < count; ++i) {
        Report r;
        if (UHFGetReceived(&r.length, r.bytes.data()) != 1) {
            ADD_FAILURE() << "report " << i << " not collected";
            break;
        }
        collected.push_back(r.Block());
    }
    return collected;
}

// The frames the module produced so far with this plain code, oldest first.
std::vector<uhfsim::SentFrame> SentWithCode(uhfsim::Server& sim, std::uint8_t plainCode) {
    std::vector<uhfsim::SentFrame> out;
    for (const uhfsim::SentFrame& f : sim.sent())
        if (f.intended.plainCode() == plainCode) out.push_back(f);
    return out;
}

// The index of the last frame the module received (0: none yet).
std::uint64_t LastReceived(uhfsim::Server& sim) {
    const auto frames = sim.received();
    return frames.empty() ? 0 : frames.back().index;
}

// The wire bytes of every frame the module received after `mark`.
std::vector<Bytes> ReceivedWire(uhfsim::Server& sim, std::uint64_t mark) {
    std::vector<Bytes> out;
    for (const uhfsim::ReceivedFrame& f : sim.ReceivedSince(mark)) out.push_back(f.wire);
    return out;
}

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

// Every request of the inventories as it reached the module, escapes
// included, in the plain and then the CRC form.
TEST_F(InventoryTest, RequestsReachTheModuleAsTheirExactWireBytes) {
    Connect();
    // No report and no status frame comes in the way of an answer.
    sim().With([](uhfsim::Module& m) { m.state().config.reportPace = std::chrono::seconds(10); });
    const std::uint64_t mark = LastReceived(sim());
    std::uint8_t length = kCanary;
    std::array<std::uint8_t, UHF_PC_EPC_MAX> block;
    std::uint8_t status = kCanary;

    ASSERT_EQ(UHFInventory(0, 0x77), 1);
    ASSERT_EQ(UHFStopGet(), 1);
    ASSERT_EQ(UHFInventory(1, 0xAA), 1);
    ASSERT_EQ(UHFStopGet(), 1);
    ASSERT_EQ(UHFInventorySingle(&length, block.data()), 1);
    ASSERT_EQ(UHFInventoryAdvanced(0xAA, 0x55, 0xFF, 0x00), 1);
    // Start index 1 (the bits above 15 are not sent), every record after it.
    ASSERT_EQ(UHFReadBuffer(0x70001, 0xFFFF, &status), 1);
    EXPECT_EQ(status, 0x01);
    // The buffer frames follow the acknowledgement; let them all arrive,
    // so that the next request's purge takes them.
    ASSERT_TRUE(sim().WaitIdle());

    UHFFlagCrcOn();
    ASSERT_EQ(UHFInventory(0, 0x00), 1);
    // The buffered inventory's status frame follows this stop's answer.
    ASSERT_EQ(UHFStopGet(), 1);
    ASSERT_TRUE(sim().WaitIdle());
    ASSERT_EQ(UHFInventory(1, 0x00), 1);
    ASSERT_EQ(UHFStopGet(), 1);
    ASSERT_EQ(UHFInventorySingle(&length, block.data()), 1);
    ASSERT_EQ(UHFInventoryAdvanced(0x01, 0x02, 0x03, 0x04), 1);
    // Start index 300 lies past the five records: refused with the
    // module's status.
    status = kCanary;
    EXPECT_EQ(UHFReadBuffer(300, 16, &status), 0);
    EXPECT_EQ(status, 0x82);

    const std::vector<Bytes> expected = {
        {0xAA, 0x02, 0x10, 0x55},
        {0xAA, 0x02, 0x12, 0x55},
        {0xAA, 0x03, 0x11, 0xFF, 0xAA, 0x55},
        {0xAA, 0x02, 0x12, 0x55},
        {0xAA, 0x02, 0x18, 0x55},
        {0xAA, 0x06, 0x40, 0xFF, 0xAA, 0xFF, 0x55, 0xFF, 0xFF, 0x00, 0x55},
        {0xAA, 0x06, 0x42, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x55},
        {0xAA, 0x04, 0x90, 0xAD, 0x8D, 0x55},
        {0xAA, 0x04, 0x92, 0x8D, 0xCF, 0x55},
        {0xAA, 0x05, 0x91, 0x00, 0xF3, 0x49, 0x55},
        {0xAA, 0x04, 0x92, 0x8D, 0xCF, 0x55},
        {0xAA, 0x04, 0x98, 0x2C, 0x85, 0x55},
        {0xAA, 0x08, 0xC0, 0x01, 0x02, 0x03, 0x04, 0xC2, 0x16, 0x55},
        {0xAA, 0x08, 0xC2, 0x01, 0x2C, 0x00, 0x10, 0x1C, 0xB4, 0x55},
    };
    EXPECT_EQ(ReceivedWire(sim(), mark), expected);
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
    EXPECT_EQ(CollectReports(expected.size()), expected);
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

TEST_F(InventoryTest, ReportsNotCollectedAreLostToTheNextRequest) {
    Connect();
    ASSERT_EQ(UHFInventory(0, 0), 1);
    // Every report has gone out and waits in the receive queue.
    ASSERT_TRUE(WaitUntil([&] {
        return sim().With([](uhfsim::Module& m) { return m.state().inventory.reported; }) == 5;
    }));
    ASSERT_TRUE(sim().WaitIdle());
    std::uint8_t power = kCanary;
    ASSERT_EQ(UHFGetPower(&power), 1);
    Report r;
    EXPECT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 0);
    EXPECT_EQ(r.length, -1);
    EXPECT_TRUE(r.TailUntouched());
    EXPECT_EQ(UHFStopGet(), 1);
}

TEST_F(InventoryTest, StopJudgesAReportThatGoesOutBeforeItsAnswer) {
    Connect();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    // The fifth report leaves 400 ms late; the stop answer queues behind it.
    uhfsim::FaultPlan plan;
    plan.rules.push_back(
        uhfsim::FaultRule{uhfsim::Fault::Late, 0, 0.0, /*skip=*/5, /*times=*/1, /*value=*/400});
    sim().SetFaults(plan);
    ASSERT_EQ(UHFInventory(0, 0), 1);
    for (std::size_t i = 0; i < 4; ++i) {
        Report r;
        ASSERT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 1) << "report " << i;
        EXPECT_EQ(r.Block(), expected[i]);
    }
    // The fifth report has left the module but not yet reached the line
    // when the stop request goes out: it is the frame the stop judges.
    ASSERT_TRUE(WaitUntil([&] {
        return sim().With([](uhfsim::Module& m) { return m.state().inventory.reported; }) == 5;
    }));
    EXPECT_EQ(UHFStopGet(), 0);
    sim().With([](uhfsim::Module& m) { EXPECT_FALSE(m.state().inventory.running); });
    // Its answer came after it and is no tag report.
    Report r;
    EXPECT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 0);
    EXPECT_EQ(r.length, -1);
    EXPECT_TRUE(r.TailUntouched());
    EXPECT_EQ(UHFStopGet(), 1);
    const auto stops = SentWithCode(sim(), 0x12);
    ASSERT_EQ(stops.size(), 2u);
    const auto frames = SentWithCode(sim(), 0x10);  // the acknowledgement, then the reports
    ASSERT_EQ(frames.size(), 6u);
    Bytes lateReport = expected[4];
    lateReport.insert(lateReport.begin(), 0x00);  // status, then the block
    EXPECT_EQ(frames.back().intended.payload, lateReport);
    EXPECT_EQ(frames.back().faults, std::vector<uhfsim::Fault>{uhfsim::Fault::Late});
}

TEST_F(InventoryTest, RepeatingInventoryRunsUntilStopped) {
    sim().With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    Connect();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(UHFInventory(1, 0x20), 1);
    // Three rounds over the population, in the module's order.
    for (std::size_t i = 0; i < 3 * expected.size(); ++i) {
        Report r;
        ASSERT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 1) << "report " << i;
        EXPECT_EQ(r.Block(), expected[i % expected.size()]) << "report " << i;
        EXPECT_TRUE(r.TailUntouched());
    }
    // A report may still slip out between the stop request and its answer;
    // the module has stopped either way, and a second stop is answered.
    if (UHFStopGet() == 0) {
        sim().With([](uhfsim::Module& m) { EXPECT_FALSE(m.state().inventory.running); });
        EXPECT_EQ(UHFStopGet(), 1);
    }
    sim().With([](uhfsim::Module& m) { EXPECT_FALSE(m.state().inventory.running); });
    // Nothing follows the stop.
    Report r;
    EXPECT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 0);
    EXPECT_TRUE(r.TailUntouched());
}

TEST_F(InventoryTest, SingleInventoryInCrcForm) {
    Connect();
    UHFFlagCrcOn();
    const Bytes first = VisibleBlocks(sim()).front();
    std::array<std::uint8_t, UHF_PC_EPC_MAX + 8> block;
    block.fill(kCanary);
    std::uint8_t length = kCanary;
    ASSERT_EQ(UHFInventorySingle(&length, block.data()), 1);
    EXPECT_EQ(length, first.size());
    EXPECT_EQ(Bytes(block.begin(), block.begin() + first.size()), first);
    EXPECT_TRUE(std::all_of(block.begin() + first.size(), block.end(),
                            [](std::uint8_t b) { return b == kCanary; }));
    const auto answers = SentWithCode(sim(), 0x18);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].intended.code, 0x98);
}

TEST_F(InventoryTest, NothingToCollectWithoutAnInventory) {
    Connect();
    Report r;
    EXPECT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 0);
    EXPECT_EQ(r.length, -1);
    EXPECT_TRUE(r.TailUntouched());
}

// The simulator's own random population with tags whose bytes need escapes
// on the line, collected in full in both forms, once at a real line rate.
class PopulationTest : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    void Configure(uhfsim::ServerOptions& options) override {
        options.module.tags = uhfsim::RandomTags(24, 7);
        const Bytes epc{0xAA, 0x55, 0xFF, 0xAA, 0xFF, 0xFF, 0x55, 0x55, 0x00, 0xFF, 0xAA, 0x55};
        options.module.tags.push_back(uhfsim::Tag::Make(epc, Bytes{0xE2, 0x80}, 0));
        if (GetParam()) options.lineBaud = 115200;
    }
};

TEST_P(PopulationTest, ContinuousInventoryCollectsEveryTag) {
    Connect();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(expected.size(), 25u);
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "crc" : "plain");
        if (crc) UHFFlagCrcOn();
        ASSERT_EQ(UHFInventory(0, 0), 1);
        std::vector<Bytes> collected;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            Report r;
            ASSERT_EQ(UHFGetReceived(&r.length, r.bytes.data()), 1) << "report " << i;
            EXPECT_TRUE(r.TailUntouched());
            collected.push_back(r.Block());
        }
        EXPECT_EQ(collected, expected);
        Report none;
        EXPECT_EQ(UHFGetReceived(&none.length, none.bytes.data()), 0);
        EXPECT_EQ(UHFStopGet(), 1);
        // The reports came in the form of the start request.
        const auto reports = SentWithCode(sim(), 0x10);
        ASSERT_GE(reports.size(), expected.size());
        EXPECT_EQ(reports.back().intended.code, crc ? 0x90 : 0x10);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PopulationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Paced" : "Unpaced"; });

// A burst of reports larger than half of what one read from the terminal
// can bring, waiting whole in the kernel, and then a frame whose bytes
// trickle in 10 ms apart: the library takes the burst in one read, reaches
// the slow frame with none of its bytes left to read, waits there for the
// rest, and loses or cuts no report.
class BurstTest : public SimTest {
  protected:
    static constexpr std::size_t kTags = 300;
    static constexpr unsigned kSlowFrame = 160;  // the handshake's answer is frame 1

    void Configure(uhfsim::ServerOptions& options) override {
        options.module.tagCount = kTags;
        options.module.reportPace = std::chrono::milliseconds(0);
        options.faults.rules.push_back(uhfsim::FaultRule{
            .fault = uhfsim::Fault::Trickle, .skip = kSlowFrame - 1, .times = 1, .value = 10'000});
    }

    // True once the module has written every frame before the slow one and
    // the first byte of it.
    bool SlowFrameStarted() {
        std::uint64_t before = 0;
        for (const uhfsim::SentFrame& f : sim().sent()) {
            if (f.index == kSlowFrame) return sim().counters().bytesOut > before;
            before += f.wire.size();
        }
        return false;
    }
};

TEST_F(BurstTest, EveryReportArrivesWholeAndInOrder) {
    Connect();
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    ASSERT_EQ(expected.size(), kTags);
    ASSERT_EQ(UHFInventory(0, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return SlowFrameStarted(); }));
    EXPECT_EQ(CollectReports(expected.size()), expected);
    EXPECT_EQ(UHFStopGet(), 1);
    EXPECT_EQ(sim().counters().faults[static_cast<std::size_t>(uhfsim::Fault::Trickle)], 1u);
}

// The buffered inventory from the start to the end of the buffer: status
// frame, then one frame per tag, then the closing status-3 frame.
class BufferedInventoryTest : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    void Configure(uhfsim::ServerOptions& options) override { options.module.tagCount = 4; }

    // Connects in the form under test, starts a buffered inventory and waits
    // for its status frame: the buffer is then there to be read.
    void Collect() {
        Connect();
        if (GetParam()) UHFFlagCrcOn();
        ASSERT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
        std::uint8_t status = kCanary;
        std::int32_t value = -1;
        ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    }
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
        BufferRecord record = CanaryFilled<BufferRecord>();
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
    BufferRecord record = CanaryFilled<BufferRecord>();
    status = kCanary;
    ASSERT_EQ(UHFGetBuffer(&record, &status), 1);
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(AllCanary(record));
}

TEST_P(BufferedInventoryTest, ReadsAPartOfTheBuffer) {
    ASSERT_NO_FATAL_FAILURE(Collect());
    const std::vector<Bytes> expected = VisibleBlocks(sim());
    std::uint8_t status = kCanary;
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

TEST_P(BufferedInventoryTest, StopEndsTheCollectionAndTheStatusFrameCarriesTheStopCode) {
    Connect();
    if (GetParam()) UHFFlagCrcOn();
    // The status frame would only come after two seconds.
    sim().With([](uhfsim::Module& m) { m.state().config.reportPace = std::chrono::seconds(2); });
    ASSERT_EQ(UHFInventoryAdvanced(0x10, 0x20, 0x30, 0x40), 1);
    ASSERT_EQ(UHFStopGet(), 1);
    std::uint8_t status = kCanary;
    std::int32_t value = -1;
    ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(value, 4);
    const auto stops = SentWithCode(sim(), 0x12);
    ASSERT_EQ(stops.size(), 2u);  // the answer, then the status frame
    EXPECT_EQ(stops[1].intended.code, GetParam() ? 0x92 : 0x12);
    EXPECT_EQ(stops[1].intended.payload, (Bytes{0x00, 0x00, 0x04}));
    // No second status frame follows.
    status = kCanary;
    value = -1;
    EXPECT_EQ(UHFGetInventoryAdvancedStatus(&status, &value), 0);
    EXPECT_EQ(status, kCanary);
    EXPECT_EQ(value, -1);
    // The buffer is there to be read.
    ASSERT_EQ(UHFReadBuffer(3, 1, &status), 1);
    BufferRecord record{};
    ASSERT_EQ(UHFGetBuffer(&record, &status), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record.leading, 3);
}

TEST_P(BufferedInventoryTest, RefusedBufferRequestHandsBackTheModuleStatus) {
    ASSERT_NO_FATAL_FAILURE(Collect());
    // A start index past the four records: the module refuses with 0x82.
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFReadBuffer(5, 0, &status), 0);
    EXPECT_EQ(status, 0x82);
    // Nothing follows a refusal.
    BufferRecord record = CanaryFilled<BufferRecord>();
    status = kCanary;
    EXPECT_EQ(UHFGetBuffer(&record, &status), 0);
    EXPECT_EQ(status, 0xFF);
    EXPECT_TRUE(AllCanary(record));
    // Start index 4, the end of the buffer: only the closing frame.
    ASSERT_EQ(UHFReadBuffer(4, 0, &status), 1);
    EXPECT_EQ(UHFGetBuffer(&record, &status), 1);
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(AllCanary(record));
}

TEST_P(BufferedInventoryTest, BufferFramesAreLostToTheNextRequest) {
    ASSERT_NO_FATAL_FAILURE(Collect());
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFReadBuffer(0, 0, &status), 1);
    ASSERT_TRUE(sim().WaitIdle());
    std::uint8_t power = kCanary;
    ASSERT_EQ(UHFGetPower(&power), 1);
    BufferRecord record = CanaryFilled<BufferRecord>();
    status = kCanary;
    EXPECT_EQ(UHFGetBuffer(&record, &status), 0);
    EXPECT_EQ(status, 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Forms, BufferedInventoryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Crc" : "Plain"; });

}  // namespace
}  // namespace uhfit
