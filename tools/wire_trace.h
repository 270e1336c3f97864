// Reads frames off the bytes that pass between the library and a real
// module, for the relay's trace: start byte, stuffing, length field, code,
// CRC. One decoder per direction, sharing what the last request was, so
// that passwords are masked both in requests and in the answers that carry
// them (reads of the reserved bank).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uhftool {

// What the answers' decoder needs to know about the last request.
struct TraceContext {
    std::uint8_t lastPlain = 0xFF;  // plain code of the last request
    bool reservedBank = false;      // it was a memory access to the reserved bank
};

class WireDecoder {
  public:
    // `toModule`: the requests the library sends; otherwise the answers.
    WireDecoder(bool toModule, TraceContext* context) : toModule_(toModule), context_(context) {}

    // Feeds one byte as it went over the line; returns a trace line when a
    // frame (or a run of bytes outside any frame) has ended.
    std::optional<std::string> Push(std::uint8_t byte);
    // What is left half-way when the line falls silent.
    std::optional<std::string> Flush();

  private:
    std::string Describe(const std::vector<std::uint8_t>& frame) const;
    const char* Arrow() const { return toModule_ ? "-> " : "<- "; }

    bool toModule_;
    TraceContext* context_;
    bool inFrame_ = false;
    bool escaped_ = false;
    std::vector<std::uint8_t> frame_;  // unstuffed, from the start byte
    std::vector<std::uint8_t> stray_;  // bytes seen outside a frame
};

// The readable name of a command code (CRC bit ignored).
const char* CommandName(std::uint8_t code);

// CRC-16/GENIBUS over `n` bytes.
std::uint16_t FrameCrc(const std::uint8_t* bytes, std::size_t n);

}  // namespace uhftool
