// Frame layout shared by requests and answers:
//   AA | length field (1 or 2 bytes) | code | payload | [CRC hi, lo] | 55
// The length value L counts the length field through the CRC; a frame holds
// L + 2 bytes. Bit 7 of the code marks the CRC form. On the wire every byte
// between start and end byte that is AA, 55 or FF is preceded by FF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace uhf::link {

inline constexpr std::uint8_t kStartByte = 0xAA;
inline constexpr std::uint8_t kEndByte = 0x55;
inline constexpr std::uint8_t kEscapeByte = 0xFF;
inline constexpr std::uint8_t kCrcFlag = 0x80;

inline constexpr std::size_t kFrameBufferSize = 2048;
// The largest length value whose frame fits the buffer.
inline constexpr std::uint32_t kMaxLengthValue = kFrameBufferSize - 2;
// The largest length value of the one-byte length field; a receiver takes a
// frame with a larger value as long (its code one byte later).
inline constexpr std::uint32_t kMaxShortLengthValue = 127;
// Requests use the one-byte length field only.
inline constexpr std::uint32_t kMaxRequestLengthValue = kMaxShortLengthValue;

using FrameBuffer = std::array<std::uint8_t, kFrameBufferSize>;

constexpr bool NeedsEscape(std::uint8_t b) {
    return b == kStartByte || b == kEndByte || b == kEscapeByte;
}

// The length of the PC+EPC block whose first byte is `pcFirstByte`: the PC's
// five-bit EPC word count times two, plus the two PC bytes (2 to 64).
constexpr std::size_t PcEpcLength(std::uint8_t pcFirstByte) {
    return static_cast<std::size_t>(pcFirstByte >> 3) * 2 + 2;
}

// The length of the PC+EPC block that starts at data[at], as its first byte
// says; 0 when the block, or its first byte, reaches past `data`.
constexpr std::size_t PcEpcAt(std::span<const std::uint8_t> data, std::size_t at) {
    if (at >= data.size()) return 0;
    const std::size_t m = PcEpcLength(data[at]);
    return data.size() - at < m ? 0 : m;
}

// The bytes that carry `bits` bits: whole bytes, the last one partly used.
constexpr std::size_t BytesForBits(std::uint32_t bits) {
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

// CRC-16/GENIBUS over `count` bytes from `first`; writes the high byte to
// out[0] and the low byte to out[1].
void FrameCrc16(const std::uint8_t* first, std::uint32_t count, std::uint8_t* out);

// Whether the CRC in frame bytes L - 1 and L, for a frame of length value L
// (at least 2), is that of frame bytes 1 to L - 2.
bool FrameCrcMatches(const std::uint8_t* frame, std::uint32_t lengthValue);

// Builds a request of `code` with `payload` in the plain or the CRC form and
// returns its total length, start and end byte included. Returns 0, building
// nothing usable, when the length value would not fit the one-byte field.
std::uint32_t BuildRequest(FrameBuffer& frame, std::uint8_t code,
                           std::span<const std::uint8_t> payload, bool crcForm);

}  // namespace uhf::link
