// The state of the simulated reader module: its settings, its population of
// Gen-2 tags with their memory banks, the Select table, the inventories and
// the I/O lines of the terminal it sits on.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol.h"
#include "uhf.h"

namespace uhfsim {

using Clock = std::chrono::steady_clock;

// Memory banks, numbered as in the Gen-2 air protocol.
enum Bank : std::uint8_t {
    kReserved = UHF_BANK_RESERVED,
    kEpcBank = UHF_BANK_EPC,
    kTidBank = UHF_BANK_TID,
    kUserBank = UHF_BANK_USER,
};

// Gen-2 lock state of one lockable area, numbered by the action bits of the
// lock payload that put an area in it.
enum class Lock : std::uint8_t {
    Open = UHF_LOCK_OPEN,  // writable (and readable, for passwords) without the access password
    PermaOpen = UHF_LOCK_PERMA_OPEN,      // permanently writable; cannot be locked
    Secured = UHF_LOCK_SECURED,           // needs the secured state (the right access password)
    PermaLocked = UHF_LOCK_PERMA_LOCKED,  // never writable (passwords: never readable or writable)
};

// Lockable areas in the order of the Gen-2 lock payload.
enum Area : std::uint8_t {
    kKillPwArea = UHF_LOCK_KILL_PASSWORD,
    kAccessPwArea = UHF_LOCK_ACCESS_PASSWORD,
    kEpcArea = UHF_LOCK_EPC,
    kTidArea = UHF_LOCK_TID,
    kUserArea = UHF_LOCK_USER,
};

// The Gen-2 tag error codes the module answers with (their names: gen2.h).
inline constexpr std::uint8_t kErrOther = UHF_TAG_ERROR_OTHER;
inline constexpr std::uint8_t kErrInsufficientPrivileges = UHF_TAG_ERROR_INSUFFICIENT_PRIVILEGES;
inline constexpr std::uint8_t kErrMemoryOverrun = UHF_TAG_ERROR_MEMORY_OVERRUN;
inline constexpr std::uint8_t kErrMemoryLocked = UHF_TAG_ERROR_MEMORY_LOCKED;

// What a tag makes of a memory command: nullopt when it carried the command
// out, else the Gen-2 error code it backscatters.
using TagError = std::optional<std::uint8_t>;

// The state a tag reaches through the access password of a request.
enum class Session : std::uint8_t {
    Open,     // no password given (all zero) to a tag whose access password is not zero
    Secured,  // the right password, or any tag whose access password is zero
    Refused,  // a password that is not the tag's: the tag stops answering
};

// A time in which a tag is in the field, counted from the module's start:
// from `from` until just before `until`.
struct PresenceWindow {
    Clock::duration from{};
    Clock::duration until{};
};

struct Tag {
    // Word-addressed banks. Reserved: kill password (words 0, 1) and access
    // password (words 2, 3). EPC: StoredCRC (word 0), PC (word 1), EPC words.
    std::array<std::vector<std::uint16_t>, 4> banks;
    std::array<Lock, 5> locks{Lock::Open, Lock::Open, Lock::Open, Lock::Open, Lock::Open};
    bool killed = false;
    // The tag acknowledges every write and erase that it would carry out,
    // and keeps its old words all the same (a tag whose memory has worn out).
    bool ignoresWrites = false;
    // When the tag is in the field; empty: all the time.
    std::vector<PresenceWindow> present;

    std::uint32_t KillPassword() const;
    std::uint32_t AccessPassword() const;
    // In the field `sinceStart` after the module started.
    bool PresentAt(Clock::duration sinceStart) const;
    // The PC word followed by the EPC words the PC announces, in wire order.
    Bytes PcEpc() const;
    // Recomputes the StoredCRC over the PC and EPC words.
    void UpdateCrc();
    // Sets the passwords in the reserved bank.
    void SetPasswords(std::uint32_t kill, std::uint32_t access);

    // The state a request with `accessPassword` puts the tag in.
    Session Access(std::uint32_t accessPassword) const;

    // Memory commands on bank `bank` (0 to 3) from word `pointer`, in the
    // state `secured` says. They check the whole range first and change
    // nothing when they fail: memory overrun when it reaches past the bank,
    // memory locked when a word in it may not be read or written in that
    // state (words of the reserved bank under their password's lock, the
    // EPC, TID and user banks under theirs for writes; the StoredCRC is
    // never written, the tag keeps it itself).
    //
    // `count` 0 reads every word from the pointer to the end of the bank.
    TagError Read(std::uint8_t bank, std::size_t pointer, std::size_t count, bool secured,
                  std::vector<std::uint16_t>* words) const;
    TagError Write(std::uint8_t bank, std::size_t pointer, std::span<const std::uint16_t> words,
                   bool secured);
    // Block erase: sets `count` words to zero.
    TagError Erase(std::uint8_t bank, std::size_t pointer, std::size_t count, bool secured);
    // A Gen-2 lock payload (20 bits: five mask pairs, then five action
    // pairs, kill password first). Needs the secured state (the caller
    // checks); changing an area that is locked or open for good is refused
    // with memory locked, and then nothing changes.
    TagError ApplyLock(std::uint32_t payload);

    // A tag with the given EPC bytes (an even number, at most 62), a TID and
    // `userWords` words of user memory, all passwords zero. Its TID is
    // locked for good, as on tags from the factory; the rest is open.
    static Tag Make(std::span<const std::uint8_t> epc, std::span<const std::uint8_t> tid,
                    std::size_t userWords);
};

// `count` tags with random 96-bit EPCs and TIDs, reproducible by `seed`.
std::vector<Tag> RandomTags(std::size_t count, std::uint64_t seed);

struct Settings {
    std::uint8_t power = 0x1E;
    std::uint8_t maxPower = 0xFF;  // SetPower refuses values above this
    std::array<std::uint8_t, 7> frequency{0x00, 0x01, 0x69, 0x05, 0x10, 0x02, 0x00};
    std::array<std::uint8_t, 9> version{'U', 'H', 'F', 'S', 'I', 'M', 0x01, 0x00, 0x00};
    std::uint8_t commandByte = 0x00;
    std::uint8_t statusByte = 0x00;
    std::uint8_t handshakeStatus = 0x00;  // status of the handshake answer
};

struct SelectEntry {
    Bytes packed;  // the packed record as UHFAddSelect sent it
};

struct SelectState {
    std::vector<SelectEntry> table;
    std::optional<std::size_t> chosen;  // the record that filters the inventories
    std::size_t capacity = 16;          // records the table holds at most
};

struct InventoryState {
    bool running = false;
    std::uint8_t code = 0x10;   // code of the start request, CRC flag included
    std::uint8_t argument = 0;  // argument byte of code 0x11
    std::size_t cursor = 0;     // next tag to report
    Clock::time_point nextReport{};
    bool repeat = false;         // start over after the last tag, until stopped
    std::uint32_t reported = 0;  // reports sent since the start
};

struct BufferedState {
    std::vector<Bytes> records;  // one record per tag found, as handed out
    bool statusPending = false;
    Clock::time_point statusAt{};
    std::uint8_t code = 0x40;
    std::array<std::uint8_t, 4> arguments{};  // argument bytes of the last start
    bool longLength = false;                  // buffer frames with the two-byte length field
};

struct IoState {
    std::uint16_t lines = 0;  // bit n: line n on
    std::uint8_t channel = 0;
    bool started = false;  // the start-up request (code 4) arrived
    std::uint32_t requests = 0;
};

struct ModuleConfig {
    std::size_t tagCount = 5;
    std::uint64_t seed = 1;
    std::vector<Tag> tags;                     // used instead when not empty
    std::chrono::milliseconds reportPace{10};  // between continuous reports
    bool requirePower = false;                 // answer only while powered and routed
};

struct ModelState {
    Settings settings;
    std::vector<Tag> tags;
    SelectState select;
    InventoryState inventory;
    BufferedState buffered;
    IoState io;
    ModuleConfig config;
    // Since the module started, as of the request or poll being handled.
    Clock::duration elapsed{};

    // The tags that answer now: alive, in the field and matching the
    // chosen Select record.
    std::vector<std::size_t> VisibleTags() const;
};

}  // namespace uhfsim
