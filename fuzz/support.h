// Shared pieces of the fuzz harnesses: a byte reader over the fuzzer's
// input, a fresh library on the platform test double for every input, and
// a reference receiver that says which frame the library must take from a
// stream of bytes (written from the frame rules, sharing nothing with the
// library's receiver), so that every accepted frame and every byte copied
// out of it can be checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "canary.h"

namespace uhffuzz {

using Bytes = std::vector<std::uint8_t>;

// Reports a broken promise of the library and stops the run, so that
// libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "uhf-fuzz: %s\n", what);
    std::abort();
}

inline void Check(bool ok, const char* what) {
    if (!ok) Fail(what);
}

// The input, copied into a heap block of exactly its size so that any read
// past its end is caught, and read front to back. Reading past the end
// gives zeros.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size)
        : bytes_(new std::uint8_t[size ? size : 1]), size_(size) {
        if (size) std::memcpy(bytes_.get(), data, size);
    }

    std::uint8_t Byte() { return at_ < size_ ? bytes_[at_++] : 0; }
    std::uint16_t Word() {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>(high << 8 | Byte());
    }
    std::size_t left() const { return size_ - at_; }
    // The next `count` bytes (fewer near the end).
    Bytes Take(std::size_t count) {
        if (count > left()) count = left();
        Bytes out(bytes_.get() + at_, bytes_.get() + at_ + count);
        at_ += count;
        return out;
    }
    Bytes Rest() { return Take(left()); }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A heap block of exactly `size` bytes (at least one, so that a zero-sized
// parameter still has an address that nothing may touch), filled with a
// canary.
class Block {
  public:
    static constexpr std::uint8_t kCanary = uhftest::kCanary;

    explicit Block(std::size_t size, std::uint8_t fill = kCanary)
        : bytes_(new std::uint8_t[size ? size : 1]), size_(size) {
        std::memset(bytes_.get(), fill, size ? size : 1);
    }

    std::uint8_t* get() { return bytes_.get(); }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    std::size_t size() const { return size_; }
    // Every byte from `from` on still holds the canary (for an empty block:
    // its one byte of address).
    bool UntouchedFrom(std::size_t from) const {
        for (std::size_t i = from; i < (size_ ? size_ : 1); ++i)
            if (bytes_[i] != kCanary) return false;
        return true;
    }
    bool Untouched() const { return UntouchedFrom(0); }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_;
};

// Back to a freshly loaded library on a fresh test double.
void ResetLibrary();

// For the length of one input: a freshly loaded library when it starts, and
// when it ends everything the test double holds on the heap given back, so
// that every input frees what it allocated. (libFuzzer runs a full leak
// check after each input whose allocations and frees do not balance.)
class FreshLibrary {
  public:
    FreshLibrary() { ResetLibrary(); }
    ~FreshLibrary() { ResetLibrary(); }
    FreshLibrary(const FreshLibrary&) = delete;
    FreshLibrary& operator=(const FreshLibrary&) = delete;
};

// CRC-16/GENIBUS, bit by bit, of `bytes`.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

// How the reference receiver's reads go: every read costs `tickPerRead`
// milliseconds; the bytes of `stream` from `splitAt` on arrive `gapMs`
// after the receiver started; the read with index `failRead` (if any)
// fails.
struct ReceiveTiming {
    std::uint32_t tickPerRead = 0;
    std::size_t splitAt = SIZE_MAX;
    std::uint32_t gapMs = 0;
    std::int64_t failRead = -1;
    // What the double's reads cost: the read time-out of a configured port,
    // and the pause after a failed read.
    std::uint32_t readTimeoutMs = 550;
    std::uint32_t failedReadMs = 50;
};

struct Received {
    bool ok = false;
    Bytes frame;  // start byte to end byte, unstuffed
    std::uint32_t lengthValue = 0;
    std::size_t bytesRead = 0;    // stream bytes consumed
    std::uint32_t elapsedMs = 0;  // on the double's clock
};

// The frame a receiver with a 2048-byte buffer and a `deadlineMs` deadline
// takes from `stream`: hunt for the start byte, unstuff, decode the length
// field (one byte, or two when bit 7 of the first is set), expect the end
// byte at position L + 1, and verify the CRC when the code byte carries the
// CRC flag. The receiver looks for that code at position 3 only when the
// length value exceeds 127, so a two-byte length field with a smaller value
// reaches the caller with its CRC unchecked.
Received ReferenceReceive(std::span<const std::uint8_t> stream, const ReceiveTiming& timing,
                          std::uint32_t deadlineMs = 500);

// Whether a received frame may be used: its code, found after the length
// field in whichever form bit 7 of its first byte gives, carries no CRC flag
// or a CRC that matches. Nothing else may reach an operation.
bool CrcHolds(const Received& r);

// The fields of a usable frame (nothing when it is not usable).
struct Fields {
    std::uint8_t shift = 0;  // 1 with the two-byte length field
    bool hasCode = false;
    bool hasStatus = false;
    std::uint8_t code = 0;
    std::uint8_t status = 0;
    Bytes data;  // after the status byte, before the CRC or the end byte
};
Fields FieldsOf(const Received& r);

}  // namespace uhffuzz
