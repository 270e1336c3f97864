#include "link/frame.h"

#include <cstring>

namespace uhf::link {

void FrameCrc16(const std::uint8_t* first, std::uint32_t count, std::uint8_t* out) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint32_t i = 0; i < count; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool feedback = ((crc >> 15) ^ (first[i] >> bit)) & 1;
            crc = static_cast<std::uint16_t>(crc << 1);
            if (feedback) crc ^= 0x1021;
        }
    }
    crc ^= 0xFFFF;
    out[0] = static_cast<std::uint8_t>(crc >> 8);
    out[1] = static_cast<std::uint8_t>(crc & 0xFF);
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
