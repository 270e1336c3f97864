// The library over the POSIX backend against the simulated module with one
// fault on one frame the module sends: the operation fails cleanly (result
// 0, out-parameters untouched) or, where the fault leaves the frame intact
// or in a form the operation takes, succeeds with the right values; either
// way it sent its request exactly once, and the next exchange succeeds
// again (after an unplugged line, once the library has reconnected).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_checks.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhfsim::Fault;
using uhftest::Bytes;
using uhftest::Canary32;
using uhftest::ExpectHolds;
using uhftest::kCanary;
using uhftest::WaitUntil;
using uhftest::WordBytes;

constexpr std::uint8_t kNone = 0xFF;  // error-code and status out byte without a module value
const std::uint8_t kZeroPassword[4] = {0, 0, 0, 0};
constexpr std::uint8_t kTidBank = 2, kUserBank = 3;

// The operation under the fault. Those with a request have their answer
// hit; the receive-only ones the first frame they collect.
enum class Op {
    Handshake,      // UHFOpenAndConnect: zero rule, no data
    GetPower,       // high-bit rule, one data byte
    ReadData,       // tag-error rule, two TID words of the first tag
    ReadDataNoCnt,  // tag-error rule, the whole user bank; takes the two-byte length field
    GetReceived,    // receive only: a continuous inventory's first tag report
    GetBuffer,      // receive only: the first buffer frame; takes the two-byte length field
};

const char* OpName(Op op) {
    switch (op) {
        case Op::Handshake:
            return "Handshake";
        case Op::GetPower:
            return "GetPower";
        case Op::ReadData:
            return "ReadData";
        case Op::ReadDataNoCnt:
            return "ReadDataNoCnt";
        case Op::GetReceived:
            return "GetReceived";
        case Op::GetBuffer:
            return "GetBuffer";
    }
    return "?";
}

bool ReceiveOnly(Op op) {
    return op == Op::GetReceived || op == Op::GetBuffer;
}

struct Case {
    Op op = Op::Handshake;
    bool crc = false;  // requests (and so the answers) in CRC form
    Fault fault = Fault::Noise;
    unsigned value = 0;     // the fault's amount; 0: its default
    bool succeeds = false;  // the fault is harmless to this operation
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::string(OpName(info.param.op)) + "_" +
                       (info.param.crc ? "Crc" : "Plain") + "_" +
                       uhfsim::FaultName(info.param.fault);
    if (info.param.value) name += "_" + std::to_string(info.param.value);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Every fault, in both forms where the form matters, on an answer of each
// kind of rule and on frames the module sends of its own accord; the CRC
// faults only where a CRC is there to catch them.
// In plain form a flipped bit is caught only where every byte of the
// answer is judged, as in the handshake's code and status.
const Case kCases[] = {
    // Noise before the frame and bytes dribbling in are skipped or waited for.
    {.op = Op::Handshake, .fault = Fault::Noise, .succeeds = true},
    {.op = Op::GetPower, .fault = Fault::Noise, .succeeds = true},
    {.op = Op::GetPower, .crc = true, .fault = Fault::Noise, .value = 40, .succeeds = true},
    {.op = Op::ReadData, .crc = true, .fault = Fault::Noise, .succeeds = true},
    {.op = Op::GetReceived, .fault = Fault::Noise, .succeeds = true},
    {.op = Op::GetBuffer, .crc = true, .fault = Fault::Noise, .succeeds = true},
    {.op = Op::GetPower, .fault = Fault::Trickle, .succeeds = true},
    {.op = Op::ReadData, .crc = true, .fault = Fault::Trickle, .succeeds = true},
    {.op = Op::GetReceived, .crc = true, .fault = Fault::Trickle, .succeeds = true},
    // An answer late but within the 500 ms deadline is taken; after it, not.
    {.op = Op::GetPower, .fault = Fault::Late, .value = 200, .succeeds = true},
    {.op = Op::GetPower, .fault = Fault::Late},
    {.op = Op::GetPower, .crc = true, .fault = Fault::Late},
    {.op = Op::ReadData, .fault = Fault::Late, .value = 700},
    {.op = Op::Handshake, .crc = true, .fault = Fault::Late},
    // A flipped bit.
    {.op = Op::Handshake, .fault = Fault::CorruptByte},
    {.op = Op::Handshake, .crc = true, .fault = Fault::CorruptByte},
    {.op = Op::GetPower, .crc = true, .fault = Fault::CorruptByte},
    {.op = Op::ReadData, .crc = true, .fault = Fault::CorruptByte},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::CorruptByte},
    {.op = Op::GetReceived, .crc = true, .fault = Fault::CorruptByte},
    {.op = Op::Handshake, .crc = true, .fault = Fault::CorruptCrc},
    {.op = Op::GetPower, .crc = true, .fault = Fault::CorruptCrc},
    {.op = Op::ReadData, .crc = true, .fault = Fault::CorruptCrc},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::CorruptCrc},
    {.op = Op::GetReceived, .crc = true, .fault = Fault::CorruptCrc},
    {.op = Op::GetBuffer, .crc = true, .fault = Fault::CorruptCrc},
    // A byte missing, or the end byte.
    {.op = Op::Handshake, .fault = Fault::DropByte},
    {.op = Op::GetPower, .fault = Fault::DropByte},
    {.op = Op::GetPower, .crc = true, .fault = Fault::DropByte},
    {.op = Op::ReadData, .fault = Fault::DropByte},
    {.op = Op::ReadDataNoCnt, .fault = Fault::DropByte},
    {.op = Op::GetReceived, .fault = Fault::DropByte},
    {.op = Op::GetPower, .fault = Fault::NoEnd},
    {.op = Op::GetPower, .crc = true, .fault = Fault::NoEnd},
    {.op = Op::ReadData, .crc = true, .fault = Fault::NoEnd},
    // The other form: a request's answer must echo its code, CRC bit
    // included; the receive-only masks ignore the CRC bit.
    {.op = Op::Handshake, .fault = Fault::WrongForm},
    {.op = Op::Handshake, .crc = true, .fault = Fault::WrongForm},
    {.op = Op::GetPower, .fault = Fault::WrongForm},
    {.op = Op::GetPower, .crc = true, .fault = Fault::WrongForm},
    {.op = Op::ReadData, .fault = Fault::WrongForm},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::WrongForm},
    {.op = Op::GetReceived, .fault = Fault::WrongForm, .succeeds = true},
    {.op = Op::GetReceived, .crc = true, .fault = Fault::WrongForm, .succeeds = true},
    {.op = Op::GetBuffer, .fault = Fault::WrongForm, .succeeds = true},
    // A length field past the 2048-byte buffer, also far past it. The library
    // refuses such a frame after its length field and reads none of the rest,
    // which must still fit on the pseudo-terminal for the line to fall idle:
    // unread, it holds no less than about 13 KiB (more when the bytes come
    // in small writes), so the largest length (16383, a 16385-byte frame)
    // would fit only when the library happened to read part of it first.
    // 8191 fits whatever the library read; the unit tests take the largest
    // length on the test double.
    {.op = Op::GetPower, .fault = Fault::Oversize},
    {.op = Op::GetPower, .crc = true, .fault = Fault::Oversize},
    {.op = Op::ReadData, .fault = Fault::Oversize, .value = 8191},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::Oversize},
    // The two-byte length field on a short answer: every operation reads
    // the head after the length field in whichever form it comes (and, in
    // CRC form, still checks the CRC).
    {.op = Op::Handshake, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetPower, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetPower, .crc = true, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::ReadData, .crc = true, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::ReadDataNoCnt, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetReceived, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetReceived, .crc = true, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetBuffer, .fault = Fault::LongLength, .succeeds = true},
    {.op = Op::GetBuffer, .crc = true, .fault = Fault::LongLength, .succeeds = true},
    // Another command's code.
    {.op = Op::Handshake, .fault = Fault::WrongCode},
    {.op = Op::GetPower, .fault = Fault::WrongCode},
    {.op = Op::GetPower, .crc = true, .fault = Fault::WrongCode},
    {.op = Op::ReadData, .fault = Fault::WrongCode},
    {.op = Op::ReadDataNoCnt, .crc = true, .fault = Fault::WrongCode},
    {.op = Op::GetBuffer, .fault = Fault::WrongCode},
    // A report of inventory 0x10 flipped to 0x11 is still a report.
    {.op = Op::GetReceived, .fault = Fault::WrongCode, .succeeds = true},
    {.op = Op::GetBuffer, .crc = true, .fault = Fault::WrongCode},
    // The line closed in mid-frame and a new one opened.
    {.op = Op::Handshake, .fault = Fault::Unplug},
    {.op = Op::GetPower, .fault = Fault::Unplug},
    {.op = Op::GetPower, .crc = true, .fault = Fault::Unplug},
    {.op = Op::ReadData, .crc = true, .fault = Fault::Unplug},
    {.op = Op::ReadDataNoCnt, .fault = Fault::Unplug},
    {.op = Op::GetReceived, .fault = Fault::Unplug},
};

class FaultsTest : public SimTest, public ::testing::WithParamInterface<Case> {
  protected:
    void Configure(uhfsim::ServerOptions& options) override {
        // A stable link, so that a reconnect after an unplugged line finds
        // the new pseudo-terminal.
        options.link = true;
    }

    void SetUp() override {
        SimTest::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().crc) UHFFlagCrcOn();
        sim().With([&](uhfsim::Module& m) {
            power_ = m.state().settings.power;
            for (std::size_t i : m.state().VisibleTags())
                blocks_.push_back(m.state().tags[i].PcEpc());
            const uhfsim::Tag& first = m.state().tags[m.state().VisibleTags().front()];
            tid_ = WordBytes(first.banks[uhfsim::kTidBank], 0, 2);
            user_ =
                WordBytes(first.banks[uhfsim::kUserBank], 0, first.banks[uhfsim::kUserBank].size());
        });
        ASSERT_GE(blocks_.size(), 2u);
    }

    // The plan with the case's fault on one frame, after `skip` frames.
    void Arm(unsigned skip) {
        uhfsim::FaultRule rule;
        rule.fault = GetParam().fault;
        rule.skip = skip;
        rule.times = 1;
        rule.value = GetParam().value;
        uhfsim::FaultPlan plan;
        plan.rules.push_back(rule);
        sim().SetFaults(plan);
    }

    // Connects (unless the handshake is under test) and arms the fault so
    // that it hits the frame the operation takes first.
    void Prepare(Op op) {
        if (op == Op::Handshake) {
            Arm(0);
            return;
        }
        Connect();
        if (HasFatalFailure()) return;
        if (op == Op::GetReceived) {
            Arm(1);  // not the acknowledgement: the first report
            ASSERT_EQ(UHFInventory(0, 0), 1);
        } else if (op == Op::GetBuffer) {
            ASSERT_EQ(UHFInventoryAdvanced(0, 0, 0, 0), 1);
            std::uint8_t status = kCanary;
            std::int32_t count = Canary32();
            ASSERT_EQ(UHFGetInventoryAdvancedStatus(&status, &count), 1);
            ASSERT_EQ(count, static_cast<std::int32_t>(blocks_.size()));
            Arm(1);  // not the acknowledgement: the first buffer frame
            std::uint8_t readStatus = kCanary;
            ASSERT_EQ(UHFReadBuffer(0, 0, &readStatus), 1);
        } else {
            Arm(0);
        }
    }

    // Runs the operation once. On success its out-parameters must hold the
    // right values (`item`: which report or buffer record is due); on
    // failure nothing but the error-code or status byte may be written.
    // Returns the result byte.
    std::uint8_t RunOnce(Op op, bool succeed, std::size_t item) {
        const std::uint8_t want = succeed ? 1 : 0;
        switch (op) {
            case Op::Handshake: {
                std::uint8_t status[2] = {kCanary, kCanary};
                const std::uint8_t r = UHFOpenAndConnect(3, status);
                EXPECT_EQ(r, want);
                ExpectHolds(status, succeed ? Bytes{0x00} : Bytes{}, "handshakeStatus");
                return r;
            }
            case Op::GetPower: {
                std::uint8_t power[2] = {kCanary, kCanary};
                const std::uint8_t r = UHFGetPower(power);
                EXPECT_EQ(r, want);
                ExpectHolds(power, succeed ? Bytes{power_} : Bytes{}, "power");
                return r;
            }
            case Op::ReadData: {
                std::uint8_t data[16], error[2] = {kCanary, kCanary};
                std::memset(data, kCanary, sizeof data);
                const std::uint8_t r =
                    UHFReadData(kZeroPassword, kTidBank, 0, 2, blocks_[0].data(), data, error);
                EXPECT_EQ(r, want);
                ExpectHolds(data, succeed ? tid_ : Bytes{}, "data");
                ExpectHolds(error, {kNone}, "errorCode");
                return r;
            }
            case Op::ReadDataNoCnt: {
                std::uint8_t data[200], count[3] = {kCanary, kCanary, kCanary};
                std::uint8_t error[2] = {kCanary, kCanary};
                std::memset(data, kCanary, sizeof data);
                const std::uint8_t r = UHFReadDataNoCnt(kZeroPassword, kUserBank, 0,
                                                        blocks_[0].data(), count, data, error);
                EXPECT_EQ(r, want);
                const Bytes n{static_cast<std::uint8_t>(user_.size() >> 8),
                              static_cast<std::uint8_t>(user_.size())};
                ExpectHolds(count, succeed ? n : Bytes{}, "dataCount");
                ExpectHolds(data, succeed ? user_ : Bytes{}, "data");
                ExpectHolds(error, {kNone}, "errorCode");
                return r;
            }
            case Op::GetReceived: {
                std::int32_t length = Canary32();
                std::uint8_t pcEpc[80];
                std::memset(pcEpc, kCanary, sizeof pcEpc);
                const std::uint8_t r = UHFGetReceived(&length, pcEpc);
                EXPECT_EQ(r, want);
                EXPECT_EQ(length,
                          succeed ? static_cast<std::int32_t>(blocks_[item].size()) : Canary32());
                ExpectHolds(pcEpc, succeed ? blocks_[item] : Bytes{}, "pcEpc");
                return r;
            }
            case Op::GetBuffer: {
                auto record = std::make_unique<BufferRecord>();
                std::memset(record.get(), kCanary, sizeof *record);
                std::uint8_t status[2] = {kCanary, kCanary};
                const std::uint8_t r = UHFGetBuffer(record.get(), status);
                EXPECT_EQ(r, want);
                ExpectHolds(status, {succeed ? std::uint8_t{0x00} : kNone}, "status");
                BufferRecord expected;
                std::memset(&expected, kCanary, sizeof expected);
                if (succeed) {
                    expected.leading = static_cast<std::int32_t>(item);
                    expected.bitCount = static_cast<std::int32_t>(blocks_[item].size() * 8);
                    std::copy(blocks_[item].begin(), blocks_[item].end(), expected.data);
                }
                EXPECT_EQ(record->leading, expected.leading);
                EXPECT_EQ(record->bitCount, expected.bitCount);
                EXPECT_EQ(std::memcmp(record->data, expected.data, sizeof expected.data), 0)
                    << "data";
                return r;
            }
        }
        return 0xEE;
    }

    std::uint64_t LastReceived() {
        const auto frames = sim().received();
        return frames.empty() ? 0 : frames.back().index;
    }

    std::uint8_t power_ = 0;
    std::vector<Bytes> blocks_;  // the visible tags' PC+EPC, in the module's order
    Bytes tid_;                  // the first tag's first two TID words
    Bytes user_;                 // the first tag's whole user bank
};

TEST_P(FaultsTest, FailsCleanlyOrSucceedsAndTheNextExchangeSucceeds) {
    const Case& c = GetParam();
    Prepare(c.op);
    if (HasFatalFailure()) return;

    const std::uint64_t mark = LastReceived();
    const std::uint8_t result = RunOnce(c.op, c.succeeds, 0);
    // The fault hit the frame, and nothing was tried again: a request went
    // out once (a receive-only operation sends none).
    EXPECT_EQ(sim().counters().faults[static_cast<std::size_t>(c.fault)], 1u)
        << "the fault never hit a frame";
    const auto requests = sim().ReceivedSince(mark);
    ASSERT_EQ(requests.size(), ReceiveOnly(c.op) ? 0u : 1u);
    if (!requests.empty()) {
        ASSERT_TRUE(requests[0].frame) << requests[0].error;
        EXPECT_EQ(requests[0].frame->crcForm(), c.crc);
    }

    // A frame still under way (late, trickling, a long padded one) cannot be
    // purged by the next request: let it arrive first, as a client waiting
    // out a failed exchange would.
    ASSERT_TRUE(sim().WaitIdle());
    if (c.fault == Fault::Unplug) {
        // The old line is gone, and with it the frames not yet sent.
        UHFCloseAndDisconnect();
        if (ReceiveOnly(c.op)) {
            // The rest of the round goes to the new line unread; wait for it
            // so that it does not cross the next exchange.
            ASSERT_TRUE(WaitUntil([&] {
                return sim().With([](uhfsim::Module& m) { return m.state().inventory.reported; }) ==
                       blocks_.size();
            }));
            ASSERT_TRUE(sim().WaitIdle());
            Connect();
            RunOnce(Op::GetPower, true, 0);
            return;
        }
        if (c.op != Op::Handshake) Connect();
        RunOnce(c.op, true, 0);
        return;
    }
    if (c.op == Op::Handshake && result == 1) UHFCloseAndDisconnect();
    // The next frame of a receive-only operation, the same exchange again
    // for the others.
    RunOnce(c.op, true, ReceiveOnly(c.op) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultsTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace uhfit
