// Tag memory access against the simulated module over a pseudo-terminal:
// reads, writes, erases, locks and kills on a tag named by its PC+EPC and on
// the first tag that answers, in plain and CRC form, with the error codes
// the module's tags report. Every out-parameter sits in a canary-filled
// buffer; the module's answers and tag memory are checked alongside.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sim_checks.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhftest::Bytes;
using uhftest::Cat;
using uhftest::ExpectFailed;
using uhftest::ExpectHolds;
using uhftest::kCanary;
using uhftest::LastReceived;
using uhftest::LockPayload;
using uhftest::Pw;
using uhftest::ReceivedWire;
using Outs = uhftest::AccessOuts;
using uhftest::WordBytes;

constexpr std::uint8_t kNone = 0xFF;

// Gen-2 error codes as the module reports them.
constexpr std::uint8_t kOther = 0x00;
constexpr std::uint8_t kInsufficientPrivileges = 0x02;
constexpr std::uint8_t kMemoryOverrun = 0x03;
constexpr std::uint8_t kMemoryLocked = 0x04;

constexpr std::uint8_t kReserved = 0, kEpc = 1, kTid = 2, kUser = 3;

constexpr std::uint32_t kAccessPassword = 0x12345678;
constexpr std::uint32_t kKillPassword = 0x8765ABCD;

const Bytes kZero{0, 0, 0, 0};

class AccessTest : public SimTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Tag 0: open, zero passwords. Tag 1: access and kill passwords. Tag 2:
    // a short EPC, no user memory. Tag 3: a long user bank.
    void Configure(uhfsim::ServerOptions& options) override {
        const Bytes tid{0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
        for (std::size_t n = 0; n < 4; ++n) {
            Bytes epc(n == 2 ? 4 : 12);
            for (std::size_t i = 0; i < epc.size(); ++i)
                epc[i] = static_cast<std::uint8_t>(0x30 + 0x11 * n + i);
            epc[1] = 0xAA;  // bytes that are stuffed on the wire
            epc[2] = 0x55;
            Bytes t = tid;
            t.back() = static_cast<std::uint8_t>(n);
            options.module.tags.push_back(
                uhfsim::Tag::Make(epc, t, n == 2 ? 0 : (n == 3 ? 400 : 16)));
        }
        options.module.tags[1].SetPasswords(kKillPassword, kAccessPassword);
    }

    void SetUp() override {
        SimTest::SetUp();
        if (GetParam()) UHFFlagCrcOn();
        Connect();
    }

    std::uint8_t Code(std::uint8_t plain) const {
        return GetParam() ? static_cast<std::uint8_t>(plain | 0x80) : plain;
    }

    Bytes Block(std::size_t tag) {
        return sim().With([&](uhfsim::Module& m) { return m.state().tags[tag].PcEpc(); });
    }
    std::vector<std::uint16_t> Bank(std::size_t tag, std::uint8_t bank) {
        return sim().With([&](uhfsim::Module& m) { return m.state().tags[tag].banks[bank]; });
    }
    bool Killed(std::size_t tag) {
        return sim().With([&](uhfsim::Module& m) { return m.state().tags[tag].killed; });
    }

    // The module's last answer: code and payload (status, data), and
    // whether it went out with the two-byte length field.
    uhfsim::Frame LastAnswer(bool* longForm = nullptr) {
        EXPECT_TRUE(sim().WaitIdle());
        const auto sent = sim().sent();
        if (sent.empty()) return {};
        if (longForm) *longForm = (sent.back().intendedWire[1] & 0x80) != 0;
        return sent.back().intended;
    }
    void ExpectAnswer(std::uint8_t plain, const Bytes& payload) {
        const uhfsim::Frame f = LastAnswer();
        EXPECT_EQ(f.code, Code(plain));
        EXPECT_EQ(f.payload, payload);
    }

    // A request of `plain` in the current form, as the module's own encoder
    // puts it on the wire.
    Bytes Request(std::uint8_t plain, const Bytes& payload) const {
        uhfsim::Frame f;
        f.code = Code(plain);
        f.payload = payload;
        return uhfsim::Wire(f);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, AccessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Crc" : "Plain"; });

// Inventory a tag, then read its TID by the PC+EPC the inventory gave.
TEST_P(AccessTest, InventoryThenReadTheTidByEpc) {
    std::array<std::uint8_t, 2> length;
    length.fill(kCanary);
    std::array<std::uint8_t, 70> block;
    block.fill(kCanary);
    ASSERT_EQ(UHFInventorySingle(length.data(), block.data()), 1);
    ASSERT_EQ(length[0], 14);
    const Bytes pcEpc(block.begin(), block.begin() + 14);
    EXPECT_EQ(pcEpc, Block(0));

    Outs o;
    ASSERT_EQ(UHFReadData(kZero.data(), kTid, 0, 6, pcEpc.data(), o.data.data(), o.err()), 1);
    const Bytes tid = WordBytes(Bank(0, kTid));
    ExpectHolds(o.data, tid, "data");
    ExpectHolds(o.errorCode, {kNone}, "errorCode");
    ExpectHolds(o.pcEpc, {}, "pcEpc");
    ExpectAnswer(0x13, Cat({{0x00}, tid}));

    // The EPC bank from the PC on: the block itself.
    Outs e;
    ASSERT_EQ(UHFReadData(kZero.data(), kEpc, 1, 7, pcEpc.data(), e.data.data(), e.err()), 1);
    ExpectHolds(e.data, pcEpc, "data");
}

TEST_P(AccessTest, WriteAndReadBackUserMemoryByEpc) {
    const Bytes block = Block(0);
    const Bytes words{0xAA, 0x55, 0xFF, 0x00, 0x12, 0x34};
    Outs w;
    ASSERT_EQ(UHFWriteData(kZero.data(), kUser, 4, 3, block.data(), words.data(), w.err()), 1);
    ExpectFailed(w, kNone);  // nothing but the error-code byte is written
    ExpectAnswer(0x14, {0x00});
    EXPECT_EQ(WordBytes(Bank(0, kUser), 4, 3), words);

    Outs r;
    ASSERT_EQ(UHFReadData(kZero.data(), kUser, 3, 5, block.data(), r.data.data(), r.err()), 1);
    ExpectHolds(r.data, Cat({{0, 0}, words, {0, 0}}), "data");
    ExpectHolds(r.errorCode, {kNone}, "errorCode");

    // Erase two of them again.
    Outs x;
    ASSERT_EQ(UHFEraseData(kZero.data(), kUser, 5, 2, block.data(), x.err()), 1);
    ExpectFailed(x, kNone);
    EXPECT_EQ(WordBytes(Bank(0, kUser), 4, 3), (Bytes{0xAA, 0x55, 0, 0, 0, 0}));
    // The other tags are untouched.
    EXPECT_EQ(WordBytes(Bank(1, kUser)), Bytes(32, 0));
}

TEST_P(AccessTest, WriteAndReadBackUserMemoryOnASingleTag) {
    const Bytes block = Block(0);  // the first tag answers
    const Bytes words{0x01, 0x02, 0x03, 0x04};
    Outs w;
    ASSERT_EQ(UHFWriteDataSingle(kZero.data(), kUser, 0, 2, words.data(), w.pcEpc.data(),
                                 w.pcEpcLength.data(), w.err()),
              1);
    ExpectHolds(w.pcEpc, block, "pcEpc");
    ExpectHolds(w.pcEpcLength, {14}, "pcEpcLength");
    ExpectHolds(w.errorCode, {kNone}, "errorCode");
    ExpectAnswer(0x21, Cat({{0x00}, block}));

    Outs r;
    ASSERT_EQ(UHFReadDataSingle(kZero.data(), kUser, 0, 3, r.data.data(), r.pcEpc.data(),
                                r.pcEpcLength.data(), r.err()),
              1);
    ExpectHolds(r.data, Cat({words, {0, 0}}), "data");
    ExpectHolds(r.pcEpc, block, "pcEpc");
    ExpectHolds(r.pcEpcLength, {14}, "pcEpcLength");
    ExpectHolds(r.errorCode, {kNone}, "errorCode");

    Outs x;
    ASSERT_EQ(UHFEraseDataSingle(kZero.data(), kUser, 0, 1, x.pcEpc.data(), x.err()), 1);
    ExpectHolds(x.pcEpc, block, "pcEpc");
    ExpectHolds(x.pcEpcLength, {}, "pcEpcLength");
    EXPECT_EQ(WordBytes(Bank(0, kUser), 0, 2), (Bytes{0, 0, 0x03, 0x04}));
}

// Write the EPC of a tag and find it under its new PC+EPC.
TEST_P(AccessTest, RewrittenEpcNamesTheTagAfterwards) {
    const Bytes before = Block(0);
    const Bytes epcWord{0x0E, 0x0F};
    Outs w;
    ASSERT_EQ(UHFWriteData(kZero.data(), kEpc, 2, 1, before.data(), epcWord.data(), w.err()), 1);
    Bytes after = before;
    after[2] = 0x0E;
    after[3] = 0x0F;
    EXPECT_EQ(Block(0), after);
    Outs old;
    EXPECT_EQ(UHFReadData(kZero.data(), kEpc, 2, 1, before.data(), old.data.data(), old.err()), 0);
    ExpectFailed(old, kNone);  // no tag answers to the old one
    Outs now;
    ASSERT_EQ(UHFReadData(kZero.data(), kEpc, 2, 1, after.data(), now.data.data(), now.err()), 1);
    ExpectHolds(now.data, epcWord, "data");
}

// Lock the user memory, see writes refused without the password and
// accepted with it; a wrong password is refused whatever it is for.
TEST_P(AccessTest, LockedMemoryAndPasswords) {
    const Bytes block = Block(1);
    const Bytes pw = Pw(kAccessPassword);
    const Bytes secured = LockPayload(4, 0b10);
    const Bytes words{0xBE, 0xEF};

    // Lock needs the secured state: no password, or a wrong one, is refused.
    Outs open;
    EXPECT_EQ(UHFLockMem(kZero.data(), secured.data(), block.data(), open.err()), 0);
    ExpectFailed(open, kInsufficientPrivileges);
    ExpectAnswer(0x16, {0x83, kInsufficientPrivileges});
    Outs wrong;
    EXPECT_EQ(UHFLockMem(Pw(kAccessPassword + 1).data(), secured.data(), block.data(), wrong.err()),
              0);
    ExpectFailed(wrong, kInsufficientPrivileges);

    Outs lock;
    ASSERT_EQ(UHFLockMem(pw.data(), secured.data(), block.data(), lock.err()), 1);
    ExpectFailed(lock, kNone);
    EXPECT_EQ(sim().With([](uhfsim::Module& m) { return m.state().tags[1].locks[4]; }),
              uhfsim::Lock::Secured);

    Outs refused;
    EXPECT_EQ(UHFWriteData(kZero.data(), kUser, 0, 1, block.data(), words.data(), refused.err()),
              0);
    ExpectFailed(refused, kMemoryLocked);
    ExpectAnswer(0x14, {0x81, kMemoryLocked});
    EXPECT_EQ(WordBytes(Bank(1, kUser), 0, 1), (Bytes{0, 0}));

    Outs erase;
    EXPECT_EQ(UHFEraseData(kZero.data(), kUser, 0, 1, block.data(), erase.err()), 0);
    ExpectFailed(erase, kMemoryLocked);

    Outs ok;
    ASSERT_EQ(UHFWriteData(pw.data(), kUser, 0, 1, block.data(), words.data(), ok.err()), 1);
    EXPECT_EQ(WordBytes(Bank(1, kUser), 0, 1), words);

    // Reading stays open; a wrong password is refused even for that.
    Outs read;
    ASSERT_EQ(UHFReadData(kZero.data(), kUser, 0, 1, block.data(), read.data.data(), read.err()),
              1);
    ExpectHolds(read.data, words, "data");
    Outs bad;
    EXPECT_EQ(UHFReadData(Pw(1).data(), kUser, 0, 1, block.data(), bad.data.data(), bad.err()), 0);
    ExpectFailed(bad, kInsufficientPrivileges);

    // The passwords themselves: readable until their lock says otherwise.
    Outs pwRead;
    ASSERT_EQ(
        UHFReadData(kZero.data(), kReserved, 0, 4, block.data(), pwRead.data.data(), pwRead.err()),
        1);
    ExpectHolds(pwRead.data, Cat({Pw(kKillPassword), pw}), "data");
    const Bytes hideAccess = LockPayload(1, 0b10);
    ASSERT_EQ(UHFLockMem(pw.data(), hideAccess.data(), block.data(), lock.err()), 1);
    Outs hidden;
    EXPECT_EQ(
        UHFReadData(kZero.data(), kReserved, 2, 2, block.data(), hidden.data.data(), hidden.err()),
        0);
    ExpectFailed(hidden, kMemoryLocked);
}

// On a single tag: lock its user memory for good and see the write refused.
TEST_P(AccessTest, PermalockOnASingleTag) {
    const Bytes block = Block(0);
    const Bytes perma = LockPayload(4, 0b11);
    Outs lock;
    ASSERT_EQ(UHFLockMemSingle(kZero.data(), perma.data(), lock.pcEpc.data(), lock.err()), 1);
    ExpectHolds(lock.pcEpc, block, "pcEpc");
    ExpectHolds(lock.errorCode, {kNone}, "errorCode");
    ExpectAnswer(0x23, Cat({{0x00}, block}));

    const Bytes words{0x11, 0x22};
    Outs w;
    EXPECT_EQ(UHFWriteDataSingle(kZero.data(), kUser, 0, 1, words.data(), w.pcEpc.data(),
                                 w.pcEpcLength.data(), w.err()),
              0);
    ExpectFailed(w, kMemoryLocked);
    // And it cannot be unlocked again.
    const Bytes open = LockPayload(4, 0b00);
    Outs unlock;
    EXPECT_EQ(UHFLockMemSingle(kZero.data(), open.data(), unlock.pcEpc.data(), unlock.err()), 0);
    ExpectFailed(unlock, kMemoryLocked);
    // The TID came locked for good.
    Outs tid;
    EXPECT_EQ(UHFWriteDataSingle(kZero.data(), kTid, 0, 1, words.data(), tid.pcEpc.data(),
                                 tid.pcEpcLength.data(), tid.err()),
              0);
    ExpectFailed(tid, kMemoryLocked);
}

TEST_P(AccessTest, MemoryOverrun) {
    const Bytes block = Block(0);
    Outs r;
    EXPECT_EQ(UHFReadData(kZero.data(), kUser, 15, 2, block.data(), r.data.data(), r.err()), 0);
    ExpectFailed(r, kMemoryOverrun);
    ExpectAnswer(0x13, {0x81, kMemoryOverrun});
    const Bytes words(6, 0x42);
    Outs w;
    EXPECT_EQ(UHFWriteDataSingle(kZero.data(), kUser, 14, 3, words.data(), w.pcEpc.data(),
                                 w.pcEpcLength.data(), w.err()),
              0);
    ExpectFailed(w, kMemoryOverrun);
    EXPECT_EQ(WordBytes(Bank(0, kUser), 14, 2), Bytes(4, 0));
    Outs n;
    EXPECT_EQ(UHFReadDataNoCnt(kZero.data(), kUser, 16, block.data(), n.dataCount.data(),
                               n.data.data(), n.err()),
              0);
    ExpectFailed(n, kMemoryOverrun);
    // A tag with no user memory at all.
    const Bytes small = Block(2);
    ASSERT_EQ(small.size(), 6u);
    Outs s;
    EXPECT_EQ(UHFReadData(kZero.data(), kUser, 0, 1, small.data(), s.data.data(), s.err()), 0);
    ExpectFailed(s, kMemoryOverrun);
}

// Kill by EPC: the wrong password is refused, the right one kills, and the
// tag is gone from access and inventory alike.
TEST_P(AccessTest, KillATagByEpcAndSeeItGone) {
    const Bytes block = Block(1);
    Outs wrong;
    EXPECT_EQ(UHFKillTag(Pw(kKillPassword ^ 1).data(), block.data(), wrong.err()), 0);
    ExpectFailed(wrong, kInsufficientPrivileges);
    EXPECT_FALSE(Killed(1));
    // A tag whose kill password is zero cannot be killed.
    Outs zero;
    EXPECT_EQ(UHFKillTag(kZero.data(), Block(0).data(), zero.err()), 0);
    ExpectFailed(zero, kOther);
    EXPECT_FALSE(Killed(0));

    Outs kill;
    ASSERT_EQ(UHFKillTag(Pw(kKillPassword).data(), block.data(), kill.err()), 1);
    ExpectFailed(kill, kNone);
    ExpectAnswer(0x17, {0x00});
    EXPECT_TRUE(Killed(1));

    Outs gone;
    EXPECT_EQ(UHFReadData(kZero.data(), kTid, 0, 1, block.data(), gone.data.data(), gone.err()), 0);
    ExpectFailed(gone, kNone);
    ExpectAnswer(0x13, {0x84});

    // A continuous inventory reports the three others only.
    ASSERT_EQ(UHFInventory(0, 0), 1);
    std::vector<Bytes> seen;
    for (int i = 0; i < 5; ++i) {
        std::int32_t length = -1;
        std::array<std::uint8_t, 70> b{};
        if (!UHFGetReceived(&length, b.data())) break;
        seen.emplace_back(b.begin(), b.begin() + length);
    }
    EXPECT_EQ(UHFStopGet(), 1);
    EXPECT_EQ(seen, (std::vector<Bytes>{Block(0), Block(2), Block(3)}));
}

TEST_P(AccessTest, KillTheFirstTagThatAnswers) {
    sim().With([](uhfsim::Module& m) { m.state().tags[0].SetPasswords(0x00C0FFEE, 0); });
    const Bytes first = Block(0);
    Outs kill;
    ASSERT_EQ(UHFKillTagSingle(Pw(0x00C0FFEE).data(), kill.pcEpc.data(), kill.err()), 1);
    ExpectHolds(kill.pcEpc, first, "pcEpc");
    ExpectHolds(kill.errorCode, {kNone}, "errorCode");
    EXPECT_TRUE(Killed(0));

    // The next tag answers now.
    std::array<std::uint8_t, 2> length{};
    std::array<std::uint8_t, 70> block{};
    ASSERT_EQ(UHFInventorySingle(length.data(), block.data()), 1);
    EXPECT_EQ(Bytes(block.begin(), block.begin() + length[0]), Block(1));
    Outs again;
    EXPECT_EQ(UHFKillTagSingle(Pw(0x00C0FFEE).data(), again.pcEpc.data(), again.err()), 0);
    ExpectFailed(again, kInsufficientPrivileges);  // tag 1 has a kill password of its own
}

// Counted reads refuse word count 0 without sending; the uncounted reads
// ask for it and get every word to the end of the bank.
TEST_P(AccessTest, WordCountZero) {
    const Bytes block = Block(0);
    const std::uint64_t before = sim().requests();
    Outs refused;
    EXPECT_EQ(
        UHFReadData(kZero.data(), kUser, 0, 0, block.data(), refused.data.data(), refused.err()),
        0);
    ExpectFailed(refused, kNone);
    Outs refusedSingle;
    EXPECT_EQ(UHFReadDataSingle(kZero.data(), kUser, 0, 0, refusedSingle.data.data(),
                                refusedSingle.pcEpc.data(), refusedSingle.pcEpcLength.data(),
                                refusedSingle.err()),
              0);
    ExpectFailed(refusedSingle, kNone);
    EXPECT_EQ(sim().requests(), before);

    // Erase with count 0 goes out and changes nothing.
    Outs erase;
    EXPECT_EQ(UHFEraseData(kZero.data(), kUser, 0, 0, block.data(), erase.err()), 1);
    EXPECT_EQ(sim().requests(), before + 1);

    const Bytes tid = WordBytes(Bank(0, kTid));
    Outs n;
    ASSERT_EQ(UHFReadDataNoCnt(kZero.data(), kTid, 2, block.data(), n.dataCount.data(),
                               n.data.data(), n.err()),
              1);
    ExpectHolds(n.dataCount, {0x00, 0x08}, "dataCount");
    ExpectHolds(n.data, Bytes(tid.begin() + 4, tid.end()), "data");
    ExpectHolds(n.errorCode, {kNone}, "errorCode");
    ExpectHolds(n.pcEpc, {}, "pcEpc");

    Outs s;
    ASSERT_EQ(UHFReadDataSingleNoCnt(kZero.data(), kEpc, 1, s.dataCount.data(), s.data.data(),
                                     s.pcEpc.data(), s.pcEpcLength.data(), s.err()),
              1);
    ExpectHolds(s.dataCount, {0x00, 0x0E}, "dataCount");
    ExpectHolds(s.data, block, "data");
    ExpectHolds(s.pcEpc, block, "pcEpc");
    ExpectHolds(s.pcEpcLength, {14}, "pcEpcLength");
}

// A bank long enough for the two-byte length field: 400 words.
TEST_P(AccessTest, UncountedReadsOfALongBank) {
    std::vector<std::uint16_t> words(400);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(i * 0x0101 + 0xAA);
    sim().With([&](uhfsim::Module& m) { m.state().tags[3].banks[kUser] = words; });
    const Bytes block = Block(3);
    Outs n;
    ASSERT_EQ(UHFReadDataNoCnt(kZero.data(), kUser, 0, block.data(), n.dataCount.data(),
                               n.data.data(), n.err()),
              1);
    ExpectHolds(n.dataCount, {0x03, 0x20}, "dataCount");
    ExpectHolds(n.data, WordBytes(words), "data");
    ExpectHolds(n.errorCode, {kNone}, "errorCode");
    bool longForm = false;
    const uhfsim::Frame f = LastAnswer(&longForm);
    EXPECT_TRUE(longForm);
    EXPECT_EQ(f.code, Code(0x13));

    // The single read of tag 3: make it the first to answer.
    sim().With([](uhfsim::Module& m) {
        for (std::size_t i = 0; i < 3; ++i) m.state().tags[i].killed = true;
    });
    Outs s;
    ASSERT_EQ(UHFReadDataSingleNoCnt(kZero.data(), kUser, 100, s.dataCount.data(), s.data.data(),
                                     s.pcEpc.data(), s.pcEpcLength.data(), s.err()),
              1);
    ExpectHolds(s.dataCount, {0x02, 0x58}, "dataCount");
    ExpectHolds(s.data, WordBytes(words, 100), "data");
    ExpectHolds(s.pcEpc, block, "pcEpc");
    ExpectHolds(s.pcEpcLength, {14}, "pcEpcLength");

    // A counted read of 100 words is answered in the long form too.
    Outs c;
    ASSERT_EQ(UHFReadDataSingle(kZero.data(), kUser, 7, 100, c.data.data(), c.pcEpc.data(),
                                c.pcEpcLength.data(), c.err()),
              1);
    ExpectHolds(c.data, WordBytes(words, 7, 100), "data");
    ExpectHolds(c.pcEpc, block, "pcEpc");
    LastAnswer(&longForm);
    EXPECT_TRUE(longForm);
}

// Every request as it reached the module: password, bank, the pointer in
// its one- and two-byte forms, the count, data and PC+EPC, escapes included;
// the calls refused before sending put nothing on the line.
TEST_P(AccessTest, RequestsReachTheModuleAsTheirExactWireBytes) {
    const Bytes block0 = Block(0);  // holds AA and 55, stuffed on the wire
    const Bytes block3 = Block(3);
    const Bytes data{0xAA, 0x55, 0xFF, 0x00};
    const Bytes pwStuffed{0xAA, 0x55, 0xFF, 0x01};
    const Bytes openUser = LockPayload(4, 0b00);
    const std::uint64_t mark = LastReceived(sim());
    std::vector<Bytes> expected;
    const auto sent = [&](std::uint8_t plain, std::initializer_list<Bytes> parts) {
        expected.push_back(Request(plain, Cat(parts)));
    };

    Outs o[12];
    EXPECT_EQ(UHFReadData(kZero.data(), kTid, 2, 4, block0.data(), o[0].data.data(), o[0].err()),
              1);
    sent(0x13, {kZero, {kTid, 0x02, 0x04}, block0});
    EXPECT_EQ(UHFWriteData(kZero.data(), kUser, 200, 2, block3.data(), data.data(), o[1].err()), 1);
    sent(0x14, {kZero, {kUser, 0x81, 0x48, 0x02}, data, block3});
    EXPECT_EQ(UHFEraseData(kZero.data(), kUser, 0, 0, block0.data(), o[2].err()), 1);
    sent(0x15, {kZero, {kUser, 0x00, 0x00}, block0});
    EXPECT_EQ(UHFLockMem(kZero.data(), openUser.data(), block0.data(), o[3].err()), 1);
    sent(0x16, {kZero, openUser, block0});
    EXPECT_EQ(UHFKillTag(kZero.data(), block0.data(), o[4].err()), 0);
    sent(0x17, {kZero, block0});
    ExpectFailed(o[4], kOther);

    EXPECT_EQ(UHFReadDataSingle(kZero.data(), kUser, 16383, 1, o[5].data.data(), o[5].pcEpc.data(),
                                o[5].pcEpcLength.data(), o[5].err()),
              0);
    sent(0x20, {kZero, {kUser, 0xFF, 0x7F, 0x01}});
    ExpectFailed(o[5], kMemoryOverrun);
    EXPECT_EQ(UHFWriteDataSingle(kZero.data(), kUser, 127, 2, data.data(), o[6].pcEpc.data(),
                                 o[6].pcEpcLength.data(), o[6].err()),
              0);
    sent(0x21, {kZero, {kUser, 0x7F, 0x02}, data});
    ExpectFailed(o[6], kMemoryOverrun);
    EXPECT_EQ(UHFEraseDataSingle(kZero.data(), kUser, 128, 1, o[7].pcEpc.data(), o[7].err()), 0);
    sent(0x22, {kZero, {kUser, 0x81, 0x00, 0x01}});
    EXPECT_EQ(UHFLockMemSingle(kZero.data(), openUser.data(), o[8].pcEpc.data(), o[8].err()), 1);
    sent(0x23, {kZero, openUser});
    EXPECT_EQ(UHFKillTagSingle(pwStuffed.data(), o[9].pcEpc.data(), o[9].err()), 0);
    sent(0x24, {pwStuffed});
    ExpectFailed(o[9], kOther);

    EXPECT_EQ(UHFReadDataNoCnt(kZero.data(), kTid, 0, block0.data(), o[10].dataCount.data(),
                               o[10].data.data(), o[10].err()),
              1);
    sent(0x13, {kZero, {kTid, 0x00, 0x00}, block0});
    EXPECT_EQ(
        UHFReadDataSingleNoCnt(kZero.data(), kEpc, 200, o[11].dataCount.data(), o[11].data.data(),
                               o[11].pcEpc.data(), o[11].pcEpcLength.data(), o[11].err()),
        0);
    sent(0x20, {kZero, {kEpc, 0x81, 0x48, 0x00}});
    ExpectFailed(o[11], kMemoryOverrun);

    // Refused before anything is sent: word count 0 of a counted read,
    // pointers the two forms cannot carry, a write past length value 127.
    const Bytes many(2 * 60, 0x11);
    Outs r;
    EXPECT_EQ(UHFReadData(kZero.data(), kUser, 0, 0, block0.data(), r.data.data(), r.err()), 0);
    EXPECT_EQ(UHFReadDataSingle(kZero.data(), kUser, -1, 1, r.data.data(), r.pcEpc.data(),
                                r.pcEpcLength.data(), r.err()),
              0);
    EXPECT_EQ(UHFEraseData(kZero.data(), kUser, 16384, 1, block0.data(), r.err()), 0);
    EXPECT_EQ(UHFWriteData(kZero.data(), kUser, 0, 60, block0.data(), many.data(), r.err()), 0);
    EXPECT_EQ(UHFWriteDataSingle(kZero.data(), kUser, 0, 60, many.data(), r.pcEpc.data(),
                                 r.pcEpcLength.data(), r.err()),
              0);
    ExpectFailed(r, kNone);

    EXPECT_EQ(ReceivedWire(sim(), mark), expected);
    // Two of them written out in full, as a check on the encoder.
    if (!GetParam()) {
        ASSERT_EQ(expected.size(), 12u);
        EXPECT_EQ(expected[9],
                  (Bytes{0xAA, 0x06, 0x24, 0xFF, 0xAA, 0xFF, 0x55, 0xFF, 0xFF, 0x01, 0x55}));
        EXPECT_EQ(expected[5], (Bytes{0xAA, 0x0A, 0x20, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF,
                                      0x7F, 0x01, 0x55}));
    }
}

// No tag in the field: the single operations fail without an error code.
TEST_P(AccessTest, NoTagAnswers) {
    sim().With([](uhfsim::Module& m) {
        for (auto& t : m.state().tags) t.killed = true;
    });
    Outs r;
    EXPECT_EQ(UHFReadDataSingle(kZero.data(), kUser, 0, 1, r.data.data(), r.pcEpc.data(),
                                r.pcEpcLength.data(), r.err()),
              0);
    ExpectFailed(r, kNone);
    ExpectAnswer(0x20, {0x84});
    Outs k;
    EXPECT_EQ(UHFKillTagSingle(kZero.data(), k.pcEpc.data(), k.err()), 0);
    ExpectFailed(k, kNone);
}

}  // namespace
}  // namespace uhfit
