// The simulated module's own reading of the frame protocol. It shares no
// code with the library on purpose: a fault in either shows up against the
// other. Frames are found by their delimiters on the wire and only then
// checked against their length field, the opposite order to the library.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace uhfsim {

using Bytes = std::vector<std::uint8_t>;

// CRC-16/GENIBUS, table-driven.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

// One frame as the module sees it: the code byte (CRC flag included) and
// the payload (for answers: the status byte, then the data).
struct Frame {
    std::uint8_t code = 0;
    Bytes payload;
    bool longLength = false;  // carried the two-byte length field

    bool crcForm() const { return (code & 0x80) != 0; }
    std::uint8_t plainCode() const { return code & 0x7F; }
};

struct EncodeOptions {
    bool forceLongLength = false;  // two-byte length field even when L < 128
};

// The frame from start to end byte, before stuffing.
Bytes Encode(const Frame& frame, EncodeOptions options = {});
// The bytes on the wire: escapes in front of AA, 55 and FF between the
// start and the end byte.
Bytes Stuff(std::span<const std::uint8_t> frame);
// Encode, then stuff.
Bytes Wire(const Frame& frame, EncodeOptions options = {});

// Collects wire bytes into frames. Bytes outside a frame are skipped; a
// frame that breaks the rules is reported once and dropped.
class Decoder {
  public:
    struct Result {
        std::optional<Frame> frame;  // a good frame
        std::string error;           // or why the bytes were dropped
        Bytes raw;                   // the unstuffed bytes from AA to 55
        Bytes wire;                  // the bytes as they came, escapes included
    };

    // Feeds one byte; returns a result when a frame ended (good or bad).
    std::optional<Result> Push(std::uint8_t byte);
    void Reset();

  private:
    bool inFrame_ = false;
    bool escaped_ = false;
    Bytes content_;  // unstuffed bytes after the start byte
    Bytes wire_;     // the same bytes as they came
};

// Takes apart an unstuffed frame from start to end byte.
Decoder::Result Parse(std::span<const std::uint8_t> frame);

std::string Hex(std::span<const std::uint8_t> bytes);

}  // namespace uhfsim
