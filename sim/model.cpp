/*
 * Models a tag as banks of 16-bit words with a lock for each lockable area, and answers reads,
 * writes, erases and lock commands as the tag would. Access() judges a password, while the bank
 * operations take only a `secured` flag and rely on the caller to have settled the rights. They
 * check everything before they change anything, so a refused operation leaves the tag as it was;
 * nullopt means success. The EPC bank holds CRC, PC and EPC in that order, and the CRC has to be
 * recomputed whenever the rest changes.
 */
#include "model.h"

#include <algorithm>

#include "protocol.h"

namespace uhfsim {
namespace {

// Word `i` of a byte string, high byte first. Missing bytes count as zero: of E2 80 11, word 1 is
// 1100.
std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t hi = 2 * i < bytes.size() ? bytes[2 * i] : 0;
    const std::uint8_t lo = 2 * i + 1 < bytes.size() ? bytes[2 * i + 1] : 0;
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

}  // namespace

// Words 0 and 1, high word first. A bank too short to hold the password reads as 0, which is the
// same as having none.
std::uint32_t Tag::KillPassword() const {
    const auto& r = banks[kReserved];
    return r.size() >= 2 ? (std::uint32_t{r[0]} << 16 | r[1]) : 0;
}

std::uint32_t Tag::AccessPassword() const {
    const auto& r = banks[kReserved];
    return r.size() >= 4 ? (std::uint32_t{r[2]} << 16 | r[3]) : 0;
}

// A window includes its start but not its end, so windows that touch leave no gap. A tag without
// windows is there all the time.
bool Tag::PresentAt(Clock::duration sinceStart) const {
    if (present.empty()) return true;
    for (const PresenceWindow& w : present)
        if (sinceStart >= w.from && sinceStart < w.until) return true;
    return false;
}

Bytes Tag::PcEpc() const {
    const auto& epc = banks[kEpcBank];
    Bytes out;
    if (epc.size() < 2) return Bytes{0, 0};
    // The top five bits of the PC give the EPC length in words: 3000 means 6, so 14 bytes with the
    // PC. The limit keeps the loop inside the bank, and the size check above keeps the subtraction
    // from wrapping.
    const std::size_t words = std::min<std::size_t>(epc[1] >> 11, epc.size() - 2);
    for (std::size_t i = 1; i < 2 + words; ++i) {
        out.push_back(static_cast<std::uint8_t>(epc[i] >> 8));
        out.push_back(static_cast<std::uint8_t>(epc[i]));
    }
    // A PC announcing more words than the bank holds still reports its
    // announced length, padded with zero words.
    while (out.size() < static_cast<std::size_t>((epc[1] >> 11) * 2 + 2)) out.push_back(0);
    return out;
}

// Covers the PC and the EPC words the bank really holds, without the zero padding PcEpc() adds.
// Code that changes the bank directly has to call this itself.
void Tag::UpdateCrc() {
    auto& epc = banks[kEpcBank];
    if (epc.size() < 2) return;
    const std::size_t words = std::min<std::size_t>(epc[1] >> 11, epc.size() - 2);
    Bytes covered;
    for (std::size_t i = 1; i < 2 + words; ++i) {
        covered.push_back(static_cast<std::uint8_t>(epc[i] >> 8));
        covered.push_back(static_cast<std::uint8_t>(epc[i]));
    }
    epc[0] = Crc16(covered);
}

// Sets the words directly, without regard to locks or ignoresWrites.
void Tag::SetPasswords(std::uint32_t kill, std::uint32_t access) {
    auto& r = banks[kReserved];
    if (r.size() < 4) r.resize(4, 0);
    r[0] = static_cast<std::uint16_t>(kill >> 16);
    r[1] = static_cast<std::uint16_t>(kill);
    r[2] = static_cast<std::uint16_t>(access >> 16);
    r[3] = static_cast<std::uint16_t>(access);
}

// A tag without a password is secured at once, and any password but 0 is refused. With one, 0
// leaves the session open, the right one secures it and another is refused.
Session Tag::Access(std::uint32_t accessPassword) const {
    const std::uint32_t own = AccessPassword();
    if (own == 0) return accessPassword == 0 ? Session::Secured : Session::Refused;
    if (accessPassword == 0) return Session::Open;
    return accessPassword == own ? Session::Secured : Session::Refused;
}

namespace {

// The lock that guards word `word` of bank `bank`, or nullopt when none.
std::optional<Area> AreaOf(std::uint8_t bank, std::size_t word) {
    switch (bank) {
        case kReserved:
            if (word < 2) return kKillPwArea;
            if (word < 4) return kAccessPwArea;
            return std::nullopt;
        case kEpcBank:
            return kEpcArea;
        case kTidBank:
            return kTidArea;
        case kUserBank:
            return kUserArea;
        default:
            return std::nullopt;
    }
}

bool Writable(Lock lock, bool secured) {
    switch (lock) {
        case Lock::Open:
        case Lock::PermaOpen:
            return true;
        case Lock::Secured:
            return secured;
        case Lock::PermaLocked:
            return false;
    }
    return false;
}

// Only the password areas lock reading; the other banks stay readable.
bool Readable(std::uint8_t bank, Lock lock, bool secured) {
    return bank != kReserved || Writable(lock, secured);
}

// The two lock bits of a state: pwd-write (or pwd-read/write), permalock.
unsigned LockBits(Lock lock) {
    switch (lock) {
        case Lock::Open:
            return 0b00;
        case Lock::PermaOpen:
            return 0b01;
        case Lock::Secured:
            return 0b10;
        case Lock::PermaLocked:
            return 0b11;
    }
    return 0;
}

Lock LockOfBits(unsigned bits) {
    return static_cast<Lock>(bits & 3);
}

}  // namespace

// A count of 0 reads to the end of the bank. One unreadable word refuses the whole read and leaves
// `words` untouched.
TagError Tag::Read(std::uint8_t bank, std::size_t pointer, std::size_t count, bool secured,
                   std::vector<std::uint16_t>* words) const {
    if (bank > kUserBank) return kErrMemoryOverrun;
    const auto& b = banks[bank];
    if (pointer >= b.size()) return kErrMemoryOverrun;
    const std::size_t n = count == 0 ? b.size() - pointer : count;
    // Compared by subtraction, since pointer + count could overflow.
    if (n > b.size() - pointer) return kErrMemoryOverrun;
    for (std::size_t i = pointer; i < pointer + n; ++i) {
        const auto area = AreaOf(bank, i);
        if (area && !Readable(bank, locks[*area], secured)) return kErrMemoryLocked;
    }
    words->assign(b.begin() + static_cast<std::ptrdiff_t>(pointer),
                  b.begin() + static_cast<std::ptrdiff_t>(pointer + n));
    return std::nullopt;
}

TagError Tag::Write(std::uint8_t bank, std::size_t pointer, std::span<const std::uint16_t> words,
                    bool secured) {
    if (bank > kUserBank) return kErrMemoryOverrun;
    auto& b = banks[bank];
    if (pointer > b.size() || words.size() > b.size() - pointer) return kErrMemoryOverrun;
    for (std::size_t i = pointer; i < pointer + words.size(); ++i) {
        // Word 0 is the CRC, which follows from the other words, so it cannot be written even when
        // the area is open.
        if (bank == kEpcBank && i == 0) return kErrMemoryLocked;
        const auto area = AreaOf(bank, i);
        if (area && !Writable(locks[*area], secured)) return kErrMemoryLocked;
    }
    // Placed after the checks, so such a tag still reports range and lock errors.
    if (ignoresWrites) return std::nullopt;
    std::copy(words.begin(), words.end(), b.begin() + static_cast<std::ptrdiff_t>(pointer));
    if (bank == kEpcBank) UpdateCrc();
    return std::nullopt;
}

// Unlike in Read(), a count of 0 means no words here.
TagError Tag::Erase(std::uint8_t bank, std::size_t pointer, std::size_t count, bool secured) {
    const std::vector<std::uint16_t> zeros(count, 0);
    return Write(bank, pointer, zeros, secured);
}

TagError Tag::ApplyLock(std::uint32_t payload) {
    // Built in a copy, so that a refusal at a later area does not leave earlier ones changed.
    std::array<Lock, 5> next = locks;
    for (std::size_t area = 0; area < next.size(); ++area) {
        // The upper ten bits are masks, the lower ten actions, two per area: area 0 uses bits
        // 19-18 and 9-8, area 4 bits 11-10 and 1-0.
        const unsigned shift = static_cast<unsigned>(8 - 2 * area);
        const unsigned mask = (payload >> (shift + 10)) & 3;
        const unsigned action = (payload >> shift) & 3;
        const unsigned current = LockBits(locks[area]);
        // Only masked bits change: from 00, mask 10 with action 11 gives 10.
        const unsigned bits = (current & ~mask) | (action & mask);
        // A permanent state stays as it is.
        if ((current & 1) && bits != current) return kErrMemoryLocked;
        next[area] = LockOfBits(bits);
    }
    locks = next;
    return std::nullopt;
}

// Odd byte counts are rounded up to whole words, the last one filled with a zero byte. Twelve EPC
// bytes make 6 words and the PC 3000.
Tag Tag::Make(std::span<const std::uint8_t> epc, std::span<const std::uint8_t> tid,
              std::size_t userWords) {
    Tag t;
    t.banks[kReserved].assign(4, 0);
    const std::size_t epcWords = (epc.size() + 1) / 2;
    auto& e = t.banks[kEpcBank];
    e.assign(2 + epcWords, 0);
    e[1] = static_cast<std::uint16_t>((epcWords & 0x1F) << 11);  // PC: length, no flags
    for (std::size_t i = 0; i < epcWords; ++i) e[2 + i] = Word(epc, i);
    t.UpdateCrc();
    auto& tb = t.banks[kTidBank];
    tb.resize((tid.size() + 1) / 2);
    for (std::size_t i = 0; i < tb.size(); ++i) tb[i] = Word(tid, i);
    t.banks[kUserBank].assign(userWords, 0);
    t.locks[kTidArea] = Lock::PermaLocked;
    return t;
}

// One draw per random byte in a fixed order, so a seed repeats its tags and a larger count only
// adds to them. Adding or moving a draw changes the tags of every seed.
std::vector<Tag> RandomTags(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Tag> tags;
    tags.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        Bytes epc(12), tid(12);
        for (auto& b : epc) b = static_cast<std::uint8_t>(rng());
        // A Gen-2 TID: class E2, a mask designer and model, then a serial.
        tid[0] = 0xE2;
        tid[1] = 0x80;
        tid[2] = 0x11;
        tid[3] = 0x05;
        for (std::size_t i = 4; i < tid.size(); ++i) tid[i] = static_cast<std::uint8_t>(rng());
        tags.push_back(Tag::Make(epc, tid, 32));
    }
    return tags;
}

}  // namespace uhfsim
