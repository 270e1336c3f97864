#include "link/frame.h"

#include <cstring>

namespace uhf::link {

// A byte at a time without a table: x is the byte of feedback that the
// high byte of the register and the input byte give. Eight steps of the
// polynomial x^16 + x^12 + x^5 + 1 shift the register by eight and add x at
// bit 0, bit 5 and bit 12 of it; bits 4 to 7 of x shifted to bit 12 run past
// the top and come back through the polynomial as x >> 4, which is folded
// into x first.
void FrameCrc16(const std::uint8_t* first, std::uint32_t count, std::uint8_t* out) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t x = static_cast<std::uint8_t>((crc >> 8) ^ first[i]);
        x ^= x >> 4;
        crc = static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    crc ^= 0xFFFF;
    out[0] = static_cast<std::uint8_t>(crc >> 8);
    out[1] = static_cast<std::uint8_t>(crc & 0xFF);
}

bool FrameCrcMatches(const std::uint8_t* frame, std::uint32_t lengthValue) {
    std::uint8_t crc[2];
    FrameCrc16(&frame[1], lengthValue - 2, crc);
    return crc[0] == frame[lengthValue - 1] && crc[1] == frame[lengthValue];
}

std::uint32_t BuildRequest(FrameBuffer& frame, std::uint8_t code,
                           std::span<const std::uint8_t> payload, bool crcForm) {
    const std::uint32_t p = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t lengthValue = p + (crcForm ? 4 : 2);
    if (lengthValue > kMaxRequestLengthValue) return 0;
    frame[0] = kStartByte;
    frame[1] = static_cast<std::uint8_t>(lengthValue);
    frame[2] = crcForm ? static_cast<std::uint8_t>(code | kCrcFlag) : code;
    if (p != 0) std::memcpy(&frame[3], payload.data(), p);
    if (crcForm) FrameCrc16(&frame[1], p + 2, &frame[p + 3]);
    frame[lengthValue + 1] = kEndByte;
    return lengthValue + 2;
}

}  // namespace uhf::link
