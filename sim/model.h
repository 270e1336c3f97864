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

namespace uhfsim {

using Clock = std::chrono::steady_clock;

// Memory banks, numbered as in the Gen-2 air protocol.
enum Bank : std::uint8_t { kReserved = 0, kEpcBank = 1, kTidBank = 2, kUserBank = 3 };

// Gen-2 lock state of one lockable area.
enum class Lock : std::uint8_t {
    Open,           // writable (and readable, for passwords) without the access password
    Secured,        // needs the secured state (the right access password)
    PermaOpen,      // permanently writable; cannot be locked
    PermaLocked,    // never writable (passwords: never readable or writable)
};

// Lockable areas in the order of the Gen-2 lock payload.
enum Area : std::uint8_t { kKillPwArea = 0, kAccessPwArea = 1, kEpcArea = 2, kTidArea = 3, kUserArea = 4 };

// Gen-2 tag error codes.
inline constexpr std::uint8_t kErrOther = 0x00;
inline constexpr std::uint8_t kErrNotSupported = 0x01;
inline constexpr std::uint8_t kErrInsufficientPrivileges = 0x02;
inline constexpr std::uint8_t kErrMemoryOverrun = 0x03;
inline constexpr std::uint8_t kErrMemoryLocked = 0x04;
inline constexpr std::uint8_t kErrCryptoSuite = 0x05;
inline constexpr std::uint8_t kErrNotEncapsulated = 0x06;
inline constexpr std::uint8_t kErrBufferOverflow = 0x07;
inline constexpr std::uint8_t kErrSecurityTimeout = 0x08;
inline constexpr std::uint8_t kErrInsufficientPower = 0x0B;
inline constexpr std::uint8_t kErrNonSpecific = 0x0F;

struct Tag {
    // Word-addressed banks. Reserved: kill password (words 0, 1) and access
    // password (words 2, 3). EPC: StoredCRC (word 0), PC (word 1), EPC words.
    std::array<std::vector<std::uint16_t>, 4> banks;
    std::array<Lock, 5> locks{Lock::Open, Lock::Open, Lock::Open, Lock::Open, Lock::Open};
    bool killed = false;

    std::uint32_t KillPassword() const;
    std::uint32_t AccessPassword() const;
    // The PC word followed by the EPC words the PC announces, in wire order.
    Bytes PcEpc() const;
    // Recomputes the StoredCRC over the PC and EPC words.
    void UpdateCrc();

    // A tag with the given EPC bytes (an even number, at most 62), a TID and
    // `userWords` words of user memory, all passwords zero.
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
    std::uint8_t code = 0x10;       // code of the start request, CRC flag included
    std::uint8_t argument = 0;      // argument byte of code 0x11
    std::size_t cursor = 0;         // next tag to report
    Clock::time_point nextReport{};
    bool repeat = false;            // start over after the last tag, until stopped
    std::uint32_t reported = 0;     // reports sent since the start
};

struct BufferedState {
    std::vector<Bytes> records;     // one record per tag found, as handed out
    bool statusPending = false;
    Clock::time_point statusAt{};
    std::uint8_t code = 0x40;
    std::array<std::uint8_t, 4> arguments{};  // argument bytes of the last start
    bool longLength = false;        // buffer frames with the two-byte length field
};

struct IoState {
    std::uint16_t lines = 0;        // bit n: line n on
    std::uint8_t channel = 0;
    bool started = false;           // the start-up request (code 4) arrived
    std::uint32_t requests = 0;
};

struct ModuleConfig {
    std::size_t tagCount = 5;
    std::uint64_t seed = 1;
    std::vector<Tag> tags;                           // used instead when not empty
    std::chrono::milliseconds reportPace{10};        // between continuous reports
    bool requirePower = false;                       // answer only while powered and routed
};

struct ModelState {
    Settings settings;
    std::vector<Tag> tags;
    SelectState select;
    InventoryState inventory;
    BufferedState buffered;
    IoState io;
    ModuleConfig config;

    // The tags that answer now: alive and matching the chosen Select record.
    std::vector<std::size_t> VisibleTags() const;
};

}  // namespace uhfsim
