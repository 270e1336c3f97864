// The simulated module's tag memory, driven in-process through its command
// handlers: Gen-2 banks, passwords, lock payloads, and the answers and
// status bytes of the access commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module.h"
#include "test_bytes.h"

namespace {

using uhfsim::Bytes;
using uhfsim::Frame;
using uhfsim::Lock;
using uhfsim::Module;
using uhfsim::Tag;
using uhftest::Cat;
using uhftest::Ebv;
using uhftest::LockPayload;
using uhftest::Pw;

// A tag error and a refusal are followed by a second byte naming the error in these tests, while a
// bad request, a missing tag and an overlong answer come as the status byte alone. Comparisons
// therefore expect two bytes for 0x81 and 0x83 and one byte for 0x82, 0x84 and 0x86.
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kTagError = 0x81;
constexpr std::uint8_t kBadRequest = 0x82;
constexpr std::uint8_t kRefused = 0x83;
constexpr std::uint8_t kNoTag = 0x84;
constexpr std::uint8_t kTooLong = 0x86;

// On a freshly made tag, whose access password is zero, this password gives the secured state, so
// locks work with it. Once SetPasswords stores a nonzero access password, the same four bytes give
// only the open state.
const Bytes kZero{0, 0, 0, 0};

// GoogleTest builds a new fixture for each test, so a test may rewrite, lock or kill tags without
// undoing it.
class AccessSimTest : public ::testing::Test {
  protected:
    AccessSimTest() : module_(Config()) {}

    // The two tags differ where the tests need it: tag 0 has a 12-byte EPC and eight user words,
    // tag 1 a 4-byte EPC and no user memory at all. They share one TID, so only the PC+EPC tells
    // them apart. Their order matters too, because the single-tag commands take the first visible
    // one.
    static uhfsim::ModuleConfig Config() {
        uhfsim::ModuleConfig c;
        const Bytes epc1{0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01};
        const Bytes epc2{0xE2, 0x00, 0x00, 0x01};
        const Bytes tid{0xE2, 0x80, 0x11, 0x05, 0x20, 0x00, 0x41, 0x42};
        c.tags.push_back(Tag::Make(epc1, tid, 8));
        c.tags.push_back(Tag::Make(epc2, tid, 0));
        return c;
    }

    // Returns the live tag inside the module, so tests can both prepare its state and look at what
    // a command did to it.
    Tag& tag(std::size_t i) { return module_.state().tags[i]; }

    // Sends one request and returns the answer's payload (status, data).
    Bytes Send(std::uint8_t code, const Bytes& payload) {
        Frame f;
        f.code = code;
        f.payload = payload;
        auto out = module_.Handle(f, uhfsim::Clock::now());
        EXPECT_EQ(out.size(), 1u);
        // EXPECT_EQ does not stop the function, and the ASSERT macros cannot be used in one that
        // returns a value, so an empty answer list has to be caught here before out[0] is touched.
        if (out.empty()) return {};
        EXPECT_EQ(out[0].frame.code, code);
        return out[0].frame.payload;
    }

    // The PC+EPC is taken from the tag at the moment of the call, so the request still finds the
    // tag after its EPC was rewritten. Read(0, 2, 0, 2) sends 4 password bytes, bank 02, pointer
    // 00, count 02 and 14 bytes of PC+EPC, 21 in all.
    Bytes Read(std::size_t t, std::uint8_t bank, std::uint32_t pointer, std::uint8_t count,
               const Bytes& pw = kZero) {
        return Send(0x13, Cat({pw, {bank}, Ebv(pointer), {count}, tag(t).PcEpc()}));
    }
    Bytes Write(std::size_t t, std::uint8_t bank, std::uint32_t pointer, const Bytes& data,
                const Bytes& pw = kZero) {
        // The count is in words, so data must have an even number of bytes and at most 255 words.
        // Empty data sends count 0.
        return Send(0x14, Cat({pw,
                               {bank},
                               Ebv(pointer),
                               {static_cast<std::uint8_t>(data.size() / 2)},
                               data,
                               tag(t).PcEpc()}));
    }
    // The two bits choose the area's new state: 0b10 secures it, 0b01 leaves it open for good and
    // 0b11 locks it for good. Success needs the secured state, so pw must be the tag's own access
    // password.
    Bytes LockArea(std::size_t t, std::size_t area, unsigned bits, const Bytes& pw = kZero) {
        return Send(0x16, Cat({pw, LockPayload(area, bits), tag(t).PcEpc()}));
    }

    Module module_;
};

TEST_F(AccessSimTest, MakeLaysOutTheGen2Banks) {
    const Tag& t = tag(0);
    // These sizes are asserted, not just expected, because the lines below index into the EPC
    // bank. Four reserved words hold two passwords of two words each; eight EPC words are the
    // StoredCRC, the PC and six words of EPC.
    ASSERT_EQ(t.banks[uhfsim::kReserved].size(), 4u);
    ASSERT_EQ(t.banks[uhfsim::kEpcBank].size(), 8u);
    // The top five bits of the PC count the EPC's words: 12 bytes are 6 words, and 6 << 11 is
    // 0x3000.
    EXPECT_EQ(t.banks[uhfsim::kEpcBank][1], 0x3000);  // six EPC words, no flags
    EXPECT_EQ(t.banks[uhfsim::kEpcBank][2], 0x3008);
    EXPECT_EQ(t.PcEpc(),
              Cat({{0x30, 0x00},
                   {0x30, 0x08, 0x33, 0xB2, 0xDD, 0xD9, 0x01, 0x40, 0x00, 0x00, 0x00, 0x01}}));
    EXPECT_EQ(t.banks[uhfsim::kTidBank].size(), 4u);
    EXPECT_EQ(t.banks[uhfsim::kUserBank].size(), 8u);
    EXPECT_EQ(t.locks[uhfsim::kTidArea], Lock::PermaLocked);
    EXPECT_EQ(t.locks[uhfsim::kUserArea], Lock::Open);
}

TEST_F(AccessSimTest, ReadsWritesAndErasesByEpc) {
    EXPECT_EQ(Read(0, 2, 0, 2), (Bytes{kOk, 0xE2, 0x80, 0x11, 0x05}));
    EXPECT_EQ(Write(0, 3, 1, {0x12, 0x34, 0x56, 0x78}), (Bytes{kOk}));
    EXPECT_EQ(Read(0, 3, 0, 4), (Bytes{kOk, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0}));
    // Bank 3, pointer 2, count 1: only the word 56 78 is cleared, and the read that follows shows
    // its neighbour 12 34 still in place.
    EXPECT_EQ(Send(0x15, Cat({kZero, {3, 2, 1}, tag(0).PcEpc()})), (Bytes{kOk}));
    EXPECT_EQ(Read(0, 3, 1, 2), (Bytes{kOk, 0x12, 0x34, 0, 0}));
    // The other tag is untouched.
    EXPECT_EQ(Read(1, 3, 0, 1), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
}

TEST_F(AccessSimTest, WordCountZeroReadsToTheEndOfTheBank) {
    // With count 0 the answer puts a two-byte byte count before the data. The TID has four words,
    // so from pointer 1 three are left: 00 06 and six bytes.
    EXPECT_EQ(Read(0, 2, 1, 0), (Bytes{kOk, 0x00, 0x06, 0x11, 0x05, 0x20, 0x00, 0x41, 0x42}));
    // A single read adds the PC+EPC after the data.
    EXPECT_EQ(Send(0x20, Cat({kZero, {2, 3, 0}})),
              Cat({{kOk, 0x00, 0x02, 0x41, 0x42}, tag(0).PcEpc()}));
    // At or past the end there is nothing to read.
    EXPECT_EQ(Read(0, 2, 4, 0), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
    // Tag 1 has an empty user bank, so even pointer 0 is already at its end.
    EXPECT_EQ(Read(1, 3, 0, 0), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
}

TEST_F(AccessSimTest, LongBanksAnswerInTheTwoByteFormAndTooLongOnesAreRefused) {
    // 300 words are 600 bytes, or 0x0258, which the answer states as 02 58 after the status.
    tag(0).banks[uhfsim::kUserBank].assign(300, 0xABCD);
    Frame f;
    f.code = 0x13;
    f.payload = Cat({kZero, {3, 0, 0}, tag(0).PcEpc()});
    auto out = module_.Handle(f, uhfsim::Clock::now());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame.payload.size(), 1u + 2u + 600u);
    EXPECT_EQ(out[0].frame.payload[1], 0x02);
    EXPECT_EQ(out[0].frame.payload[2], 0x58);
    EXPECT_GT(uhfsim::Encode(out[0].frame).size(), 130u);
    // The byte after the start byte opens the length field, and its top bit marks the two-byte
    // form.
    EXPECT_EQ(uhfsim::Encode(out[0].frame)[1] & 0x80, 0x80);

    // All 1100 words would make 2200 bytes of data, which is refused with no error code. Starting
    // at word 100 leaves 1000 words, and those 2000 bytes are still answered.
    tag(0).banks[uhfsim::kUserBank].assign(1100, 0);
    EXPECT_EQ(Read(0, 3, 0, 0), (Bytes{kTooLong}));
    EXPECT_EQ(Read(0, 3, 100, 0).size(), 1u + 2u + 2000u);
}

TEST_F(AccessSimTest, OverrunAndBadRequests) {
    // User memory has eight words and the reserved bank four, so 7 + 2, 8 + 1 and 3 + 2 each end
    // one word too far.
    EXPECT_EQ(Read(0, 3, 7, 2), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
    EXPECT_EQ(Write(0, 3, 8, {1, 2}), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
    EXPECT_EQ(Read(0, 0, 3, 2), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
    EXPECT_EQ(Read(0, 4, 0, 1), (Bytes{kBadRequest}));
    // The PC+EPC must be exactly as long as its first byte says.
    Bytes block = tag(0).PcEpc();
    // The first byte 0x30 announces 6 words and the PC, 14 bytes. One byte more gives 15, and
    // cutting two from that gives 13; both are malformed, which is a different answer from a
    // well-formed block that matches no tag.
    block.push_back(0);
    EXPECT_EQ(Send(0x13, Cat({kZero, {3, 0, 1}, block})), (Bytes{kBadRequest}));
    block.resize(block.size() - 2);
    EXPECT_EQ(Send(0x13, Cat({kZero, {3, 0, 1}, block})), (Bytes{kBadRequest}));
    // In turn: a byte too many after the count, a write of two words with data for one, and a kill
    // request too short for a password.
    EXPECT_EQ(Send(0x20, Cat({kZero, {3, 0, 1, 0}})), (Bytes{kBadRequest}));
    EXPECT_EQ(Send(0x14, Cat({kZero, {3, 0, 2, 1, 2}})), (Bytes{kBadRequest}));
    EXPECT_EQ(Send(0x17, {1, 2, 3}), (Bytes{kBadRequest}));
    // An unknown PC+EPC.
    Bytes other = tag(0).PcEpc();
    other.back() ^= 1;
    EXPECT_EQ(Send(0x13, Cat({kZero, {3, 0, 1}, other})), (Bytes{kNoTag}));
}

TEST_F(AccessSimTest, EpcWritesKeepTheStoredCrcAndMoveThePcEpc) {
    // Word 0 of the EPC bank is the StoredCRC, which covers the PC and EPC. Rewriting the first
    // EPC word must therefore change it as well. Bytes 0 and 1 of the block are the PC, so the new
    // EPC starts at covered[2].
    const std::uint16_t before = tag(0).banks[uhfsim::kEpcBank][0];
    EXPECT_EQ(Write(0, 1, 2, {0x11, 0x22}), (Bytes{kOk}));
    EXPECT_NE(tag(0).banks[uhfsim::kEpcBank][0], before);
    Bytes covered = tag(0).PcEpc();
    EXPECT_EQ(tag(0).banks[uhfsim::kEpcBank][0], uhfsim::Crc16(covered));
    EXPECT_EQ(covered[2], 0x11);
    // The StoredCRC itself cannot be written.
    EXPECT_EQ(Write(0, 1, 0, {0, 0}), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
}

TEST_F(AccessSimTest, PasswordsGiveOpenSecuredOrRefused) {
    tag(0).SetPasswords(0x11223344, 0xCAFEF00D);
    EXPECT_EQ(tag(0).KillPassword(), 0x11223344u);
    EXPECT_EQ(tag(0).AccessPassword(), 0xCAFEF00Du);
    // Open state: user memory is open, so readable and writable.
    EXPECT_EQ(Read(0, 3, 0, 1), (Bytes{kOk, 0, 0}));
    EXPECT_EQ(Write(0, 3, 0, {1, 2}), (Bytes{kOk}));
    // A wrong password is refused for every command.
    EXPECT_EQ(Read(0, 3, 0, 1, Pw(0xCAFEF00E)),
              (Bytes{kRefused, uhfsim::kErrInsufficientPrivileges}));
    EXPECT_EQ(Write(0, 3, 0, {1, 2}, Pw(1)), (Bytes{kRefused, uhfsim::kErrInsufficientPrivileges}));
    // Lock needs the secured state.
    EXPECT_EQ(LockArea(0, uhfsim::kUserArea, 0b10),
              (Bytes{kRefused, uhfsim::kErrInsufficientPrivileges}));
    EXPECT_EQ(tag(0).locks[uhfsim::kUserArea], Lock::Open);
    EXPECT_EQ(LockArea(0, uhfsim::kUserArea, 0b10, Pw(0xCAFEF00D)), (Bytes{kOk}));
    EXPECT_EQ(tag(0).locks[uhfsim::kUserArea], Lock::Secured);
    // Now a write needs the password; a read does not.
    EXPECT_EQ(Write(0, 3, 0, {3, 4}), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(Write(0, 3, 0, {3, 4}, Pw(0xCAFEF00D)), (Bytes{kOk}));
    EXPECT_EQ(Read(0, 3, 0, 1), (Bytes{kOk, 3, 4}));
    // A zero access password on a tag whose own is zero: secured.
    EXPECT_EQ(Read(1, 1, 0, 1, Pw(5)), (Bytes{kRefused, uhfsim::kErrInsufficientPrivileges}));
}

TEST_F(AccessSimTest, ReservedBankIsGuardedForReadingByThePasswordLocks) {
    tag(0).SetPasswords(0x11223344, 0xCAFEF00D);
    EXPECT_EQ(Read(0, 0, 0, 4), (Bytes{kOk, 0x11, 0x22, 0x33, 0x44, 0xCA, 0xFE, 0xF0, 0x0D}));
    EXPECT_EQ(LockArea(0, uhfsim::kAccessPwArea, 0b10, Pw(0xCAFEF00D)), (Bytes{kOk}));
    EXPECT_EQ(Read(0, 0, 0, 2), (Bytes{kOk, 0x11, 0x22, 0x33, 0x44}));
    // Words 1 and 2 straddle the two passwords. The kill half is still open, but one guarded word
    // is enough to refuse the whole read.
    EXPECT_EQ(Read(0, 0, 1, 2), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(Read(0, 0, 2, 2, Pw(0xCAFEF00D)), (Bytes{kOk, 0xCA, 0xFE, 0xF0, 0x0D}));
    // Locked for good: not even with the password.
    EXPECT_EQ(LockArea(0, uhfsim::kKillPwArea, 0b11, Pw(0xCAFEF00D)), (Bytes{kOk}));
    EXPECT_EQ(Read(0, 0, 0, 1, Pw(0xCAFEF00D)), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(Write(0, 0, 0, {0, 0}, Pw(0xCAFEF00D)), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
}

// Lock payloads: each area's pair follows its mask; a permanent state
// cannot change, and a refused lock changes nothing at all.
TEST_F(AccessSimTest, LockPayloadSemantics) {
    using uhfsim::kEpcArea;
    using uhfsim::kUserArea;
    EXPECT_EQ(LockArea(0, kEpcArea, 0b01), (Bytes{kOk}));
    EXPECT_EQ(tag(0).locks[kEpcArea], Lock::PermaOpen);
    EXPECT_EQ(LockArea(0, kEpcArea, 0b10), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(LockArea(0, kEpcArea, 0b01), (Bytes{kOk}));  // the same state again
    // The TID came locked for good.
    EXPECT_EQ(LockArea(0, uhfsim::kTidArea, 0b00), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(Write(0, 2, 0, {0, 0}), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));

    // Two areas at once, one of them refused: neither changes.
    Bytes both = LockPayload(kUserArea, 0b10);
    const Bytes epc = LockPayload(kEpcArea, 0b11);
    for (std::size_t i = 0; i < 3; ++i) both[i] |= epc[i];
    EXPECT_EQ(Send(0x16, Cat({kZero, both, tag(0).PcEpc()})),
              (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(tag(0).locks[kUserArea], Lock::Open);

    // Action bits without their mask bits do nothing.
    EXPECT_EQ(Send(0x16, Cat({kZero, {0x00, 0x03, 0xFF}, tag(0).PcEpc()})), (Bytes{kOk}));
    EXPECT_EQ(tag(0).locks[kUserArea], Lock::Open);
    EXPECT_EQ(LockArea(0, kUserArea, 0b11), (Bytes{kOk}));
    EXPECT_EQ(Write(0, 3, 0, {0, 0}), (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    EXPECT_EQ(Read(0, 3, 0, 1), (Bytes{kOk, 0, 0}));
}

TEST_F(AccessSimTest, KillNeedsTheKillPassword) {
    const Bytes block = tag(0).PcEpc();
    // A tag whose kill password is zero cannot be killed, even though the password sent matches.
    // That is a tag error, whereas a wrong password is a refusal.
    EXPECT_EQ(Send(0x17, Cat({kZero, block})), (Bytes{kTagError, uhfsim::kErrOther}));
    tag(0).SetPasswords(0x0BADC0DE, 0);
    EXPECT_EQ(Send(0x17, Cat({Pw(0x0BADC0DF), block})),
              (Bytes{kRefused, uhfsim::kErrInsufficientPrivileges}));
    EXPECT_FALSE(tag(0).killed);
    EXPECT_EQ(Send(0x17, Cat({Pw(0x0BADC0DE), block})), (Bytes{kOk}));
    EXPECT_TRUE(tag(0).killed);
    EXPECT_EQ(module_.state().VisibleTags(), (std::vector<std::size_t>{1}));
    EXPECT_EQ(Send(0x13, Cat({kZero, {3, 0, 1}, block})), (Bytes{kNoTag}));
}

TEST_F(AccessSimTest, SingleCommandsActOnTheFirstVisibleTagAndReportItsPcEpc) {
    const Bytes first = tag(0).PcEpc();
    EXPECT_EQ(Send(0x20, Cat({kZero, {2, 0, 1}})), Cat({{kOk, 0xE2, 0x80}, first}));
    EXPECT_EQ(Send(0x21, Cat({kZero, {3, 0, 1, 0xAB, 0xCD}})), Cat({{kOk}, first}));
    EXPECT_EQ(tag(0).banks[uhfsim::kUserBank][0], 0xABCD);
    EXPECT_EQ(Send(0x22, Cat({kZero, {3, 0, 1}})), Cat({{kOk}, first}));
    EXPECT_EQ(tag(0).banks[uhfsim::kUserBank][0], 0);
    // Its access password is zero, so it is secured: lock the user memory for good.
    EXPECT_EQ(Send(0x23, Cat({kZero, LockPayload(uhfsim::kUserArea, 0b11)})), Cat({{kOk}, first}));
    EXPECT_EQ(Send(0x21, Cat({kZero, {3, 0, 1, 0xAB, 0xCD}})),
              (Bytes{kTagError, uhfsim::kErrMemoryLocked}));
    // A write that changes the EPC reports the block the tag had before.
    EXPECT_EQ(Send(0x21, Cat({kZero, {1, 2, 1, 0x77, 0x77}})), Cat({{kOk}, first}));
    EXPECT_NE(tag(0).PcEpc(), first);
    // The kill password must be nonzero for the kill to work, while the access password stays
    // zero.
    tag(0).SetPasswords(1, 0);
    const Bytes changed = tag(0).PcEpc();
    EXPECT_EQ(Send(0x24, Pw(1)), Cat({{kOk}, changed}));
    // Now the second tag answers, then none.
    tag(1).SetPasswords(2, 0);
    EXPECT_EQ(Send(0x24, Pw(2)), Cat({{kOk}, tag(1).PcEpc()}));
    EXPECT_EQ(Send(0x20, Cat({kZero, {2, 0, 1}})), (Bytes{kNoTag}));
}

TEST_F(AccessSimTest, FailedWritesChangeNothing) {
    // This is a copy, so it keeps the old contents for comparison. The write below would fit two
    // of its three words at 6 and 7, yet neither may be stored.
    const auto user = tag(0).banks[uhfsim::kUserBank];
    EXPECT_EQ(Write(0, 3, 6, {1, 1, 2, 2, 3, 3}), (Bytes{kTagError, uhfsim::kErrMemoryOverrun}));
    EXPECT_EQ(tag(0).banks[uhfsim::kUserBank], user);
    // Write count 0 and erase count 0 succeed and change nothing.
    EXPECT_EQ(Write(0, 3, 0, {}), (Bytes{kOk}));
    EXPECT_EQ(Send(0x15, Cat({kZero, {3, 0, 0}, tag(0).PcEpc()})), (Bytes{kOk}));
    EXPECT_EQ(tag(0).banks[uhfsim::kUserBank], user);
}

TEST_F(AccessSimTest, AnswersComeInTheFormOfTheRequest) {
    Frame f;
    // 0x93 is the read code 0x13 with the CRC flag 0x80. The answer must carry the flag too, while
    // the payload seen here holds no CRC bytes.
    f.code = 0x93;
    f.payload = Cat({kZero, {2, 0, 1}, tag(0).PcEpc()});
    auto out = module_.Handle(f, uhfsim::Clock::now());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame.code, 0x93);
    EXPECT_EQ(out[0].frame.payload, (Bytes{kOk, 0xE2, 0x80}));
}

}  // namespace
