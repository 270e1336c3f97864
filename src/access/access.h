// Tag memory access: the pieces shared by the reads, writes, erases, locks
// and kills, on a tag named by its PC+EPC and on whichever tag answers.
//
// Every request starts with a four-byte password; the memory operations go
// on with the bank, the word pointer in extensible-bit-vector form and the
// word count. `Payload` builds that head and whatever follows it (data, lock
// payload, PC+EPC), and `Run` sends it and judges the answer by the
// tag-error rule, writing the error-code out byte on every path.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "link/exchange.h"
#include "link/frame.h"
#include "uhf.h"

namespace uhf::access {

// Command codes, plain form.
inline constexpr std::uint8_t kReadData = 0x13;
inline constexpr std::uint8_t kWriteData = 0x14;
inline constexpr std::uint8_t kEraseData = 0x15;
inline constexpr std::uint8_t kLockMem = 0x16;
inline constexpr std::uint8_t kKillTag = 0x17;
inline constexpr std::uint8_t kReadDataSingle = 0x20;
inline constexpr std::uint8_t kWriteDataSingle = 0x21;
inline constexpr std::uint8_t kEraseDataSingle = 0x22;
inline constexpr std::uint8_t kLockMemSingle = 0x23;
inline constexpr std::uint8_t kKillTagSingle = 0x24;

// The lock payload the module takes as it is.
inline constexpr std::size_t kLockPayloadLength = UHF_LOCK_PAYLOAD_SIZE;
// The largest word address the two-byte pointer form carries.
inline constexpr std::int32_t kMaxWordPointer = UHF_WORD_POINTER_MAX;
// The longest PC+EPC a one-byte length answer can carry after the status
// byte; callers of the single write size their buffer to it.
inline constexpr std::size_t kMaxReportedPcEpcLength = UHF_WRITE_SINGLE_PC_EPC_MAX;

// Writes the word address `wordPointer` (0 to 16383) as an extensible bit
// vector: one byte below 128, else 0x80 | (address >> 7) and address & 0x7F.
// out[1] is written only for the two-byte form.
void EncodeEbvPointer(std::uint32_t wordPointer, std::uint8_t* out);

// A request payload under construction. It holds at most what a request
// with the one-byte length field can carry; anything that would not fit, or
// a word pointer outside the range the pointer forms carry, leaves it
// unusable, and Run then sends nothing.
class Payload {
  public:
    // Password only (lock, kill).
    explicit Payload(const std::uint8_t* password);
    // Password, memory bank, word pointer, word count (read, write, erase).
    Payload(const std::uint8_t* password, std::uint8_t memBank, std::int32_t wordPointer,
            std::uint8_t wordCount);

    Payload& Append(const std::uint8_t* bytes, std::size_t count);
    // The caller's PC+EPC, as long as its first byte says.
    Payload& AppendPcEpc(const std::uint8_t* pcEpc);

    bool usable() const { return usable_; }
    std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

  private:
    // A request's length value counts at least the length byte and the code.
    static constexpr std::size_t kCapacity = link::kMaxRequestLengthValue - 2;
    std::array<std::uint8_t, kCapacity> bytes_;
    std::size_t size_ = 0;
    bool usable_ = true;
};

enum class Verdict : std::uint8_t {
    Success,   // echoed code equal, status bit 7 clear
    TagError,  // echoed code equal, status bits 7 and 0 set
    Failure,   // nothing sent, nothing (valid) received, wrong echo, other status
};

// Sends `payload` under `code` (in the form the CRC mode selects), receives
// the answer into `x` and judges it by the tag-error rule. Writes the
// error-code out byte on every path: the module's error code on a tag error
// (0xFF when the answer ends before it), 0xFF otherwise. An unusable payload
// is refused without sending anything.
Verdict Run(link::Exchange& x, std::uint8_t code, const Payload& payload, std::uint8_t* errorCode);

// Refuses a call before anything is sent: the error-code out byte is 0xFF.
std::uint8_t Refuse(std::uint8_t* errorCode);

}  // namespace uhf::access
