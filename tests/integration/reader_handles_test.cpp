// Reader handles against several simulated modules in one process, each on
// its own pseudo-terminal: every reader's reports are exactly its own
// module's tags, also while all of them are driven at once from their own
// threads, and each module receives only its own reader's requests.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "sim_checks.h"
#include "test_bytes.h"
#include "uhf.h"

namespace uhfit {
namespace {

using uhftest::Bytes;

// A simulated module with its own population, and a handle on it.
struct Station {
    std::unique_ptr<uhfsim::Server> sim;
    UHFReader* reader = nullptr;

    std::vector<Bytes> Tags() const { return uhftest::VisibleBlocks(*sim); }
};

class ReaderHandlesTest : public ::testing::Test {
  protected:
    // Starts `count` modules, each with tags of its own seed and its own
    // number of them, and opens a handle on each.
    void Start(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            uhfsim::ServerOptions options;
            options.module.tagCount = 3 + i;
            options.module.seed = 100 + i;
            options.module.reportPace = std::chrono::milliseconds{1};
            std::string error;
            Station s;
            s.sim = uhfsim::Server::Launch(std::move(options), &error);
            ASSERT_TRUE(s.sim) << error;
            std::uint8_t status = 0xEE;
            ASSERT_EQ(UHFReaderOpen(s.sim->devicePath().c_str(), UHF_BAUD_115200, 0, &s.reader,
                                    &status, nullptr),
                      UHF_OK);
            EXPECT_EQ(status, 0);
            stations_.push_back(std::move(s));
        }
    }

    void TearDown() override {
        for (Station& s : stations_) {
            EXPECT_EQ(UHFReaderClose(s.reader), UHF_OK);
            s.sim->Stop();
        }
    }

    std::vector<Station> stations_;
};

// One foreground inventory round on `reader`: the start, `count` reports,
// the stop. The reports' blocks, in arrival order.
std::vector<Bytes> InventoryRound(UHFReader* reader, std::size_t count) {
    std::vector<Bytes> blocks;
    if (UHFReaderInventory(reader, 0, 0) != UHF_OK) return blocks;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t length = 0;
        std::uint8_t block[UHF_PC_EPC_MAX];
        if (UHFReaderGetReceived(reader, &length, block) != UHF_OK) break;
        blocks.emplace_back(block, block + length);
    }
    EXPECT_EQ(UHFReaderStopGet(reader), UHF_OK);
    return blocks;
}

TEST_F(ReaderHandlesTest, EachReaderReportsExactlyItsOwnModulesTags) {
    Start(3);
    for (Station& s : stations_) {
        const std::vector<Bytes> tags = s.Tags();
        EXPECT_EQ(InventoryRound(s.reader, tags.size()), tags);
    }
    // Tags of one module are none of another's.
    EXPECT_NE(stations_[0].Tags(), stations_[1].Tags());
}

TEST_F(ReaderHandlesTest, ReadersDrivenFromTheirOwnThreadsAtOnceKeepTheirOwnTags) {
    Start(4);
    constexpr int kRounds = 20;
    std::vector<std::vector<std::vector<Bytes>>> seen(stations_.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < stations_.size(); ++i) {
        const std::size_t count = stations_[i].Tags().size();
        threads.emplace_back([&, i, count] {
            for (int round = 0; round < kRounds; ++round) {
                seen[i].push_back(InventoryRound(stations_[i].reader, count));
                std::uint8_t power = 0;
                EXPECT_EQ(UHFReaderGetPower(stations_[i].reader, &power), UHF_OK);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < stations_.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<Bytes> tags = stations_[i].Tags();
        ASSERT_EQ(seen[i].size(), static_cast<std::size_t>(kRounds));
        for (const std::vector<Bytes>& round : seen[i]) EXPECT_EQ(round, tags);
        // Its module saw its reader's requests only: the open's stop and
        // handshake, then a start, a stop and a power query per round.
        const std::uint64_t requests = stations_[i].sim->counters().requests;
        EXPECT_EQ(requests, 2u + 3u * kRounds);
    }
    // The default reader was never touched.
    EXPECT_EQ(UHFLastFailure(), UHF_OK);
}

TEST_F(ReaderHandlesTest, ADeviceHeldByOneHandleIsNotOpenedByAnother) {
    Start(1);
    UHFReader* second = nullptr;
    std::int32_t osError = 0;
    EXPECT_EQ(UHFReaderOpen(stations_[0].sim->devicePath().c_str(), UHF_BAUD_115200, 0, &second,
                            nullptr, &osError),
              UHF_FAILURE_DEVICE);
    EXPECT_EQ(osError, EBUSY);
    EXPECT_EQ(second, nullptr);
    // The first handle still works.
    std::uint8_t power = 0;
    EXPECT_EQ(UHFReaderGetPower(stations_[0].reader, &power), UHF_OK);
}

}  // namespace
}  // namespace uhfit
