/*
 * Builds frames for the wire and finds them again in a stream of bytes. On the way out Encode lays
 * out the frame with its length and CRC, and Stuff then escapes the inner bytes. On the way in
 * Decoder::Push removes the escapes, collects bytes up to an unescaped end byte and lets Parse
 * check length and CRC. Both checks count unstuffed bytes, so stuffing comes last when sending and
 * is undone first when receiving.
 */
#include "protocol.h"

#include <array>
#include <cstdio>

namespace uhfsim {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0x55;
constexpr std::uint8_t kEsc = 0xFF;
// Longer than any frame the two-byte length field can announce and the
// library's buffers hold: the end byte was lost.
constexpr std::size_t kRunaway = 4096;

// Entry i is what eight shift steps make of byte i in the upper half of the register: entry 1 is
// 1021 and entry 2 is 2042.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k)
            v = static_cast<std::uint16_t>((v & 0x8000) ? (v << 1) ^ 0x1021 : (v << 1));
        table[i] = v;
    }
    return table;
}

constexpr auto kTable = MakeTable();

bool Special(std::uint8_t b) {
    return b == kStart || b == kEnd || b == kEsc;
}

}  // namespace

// The register starts at FFFF and is inverted at the end, so empty input gives 0000.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes)
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFF]);
    return static_cast<std::uint16_t>(~crc);
}

Bytes Encode(const Frame& frame, EncodeOptions options) {
    const std::size_t crcBytes = frame.crcForm() ? 2 : 0;
    // The length counts its own field, the code, the payload and the CRC, but not the start and
    // end bytes. A CRC frame with one payload byte has length 5.
    std::size_t length = 1 + 1 + frame.payload.size() + crcBytes;
    const bool longField = options.forceLongLength || length > 127;
    // The second length byte counts as well: a plain frame with 126 payload bytes comes to 128,
    // grows to 129 and is announced as 81 01.
    if (longField) length += 1;
    Bytes out;
    out.reserve(length + 2);
    out.push_back(kStart);
    if (longField) {
        out.push_back(static_cast<std::uint8_t>(0x80 | ((length >> 7) & 0x7F)));
        out.push_back(static_cast<std::uint8_t>(length & 0x7F));
    } else {
        out.push_back(static_cast<std::uint8_t>(length));
    }
    out.push_back(frame.code);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    if (crcBytes) {
        // Covers the length field, the code and the payload, so both length bytes must already be
        // in place.
        const std::uint16_t crc = Crc16(std::span(out).subspan(1));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
        out.push_back(static_cast<std::uint8_t>(crc));
    }
    out.push_back(kEnd);
    return out;
}

Bytes Stuff(std::span<const std::uint8_t> frame) {
    Bytes out;
    out.reserve(frame.size() * 2);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The first and last byte stay bare as delimiters. A 55 in the payload goes out as FF 55
        // and so cannot end the frame.
        const bool inner = i != 0 && i + 1 != frame.size();
        if (inner && Special(frame[i])) out.push_back(kEsc);
        out.push_back(frame[i]);
    }
    return out;
}

Bytes Wire(const Frame& frame, EncodeOptions options) {
    return Stuff(Encode(frame, options));
}

Decoder::Result Parse(std::span<const std::uint8_t> raw) {
    Decoder::Result r;
    r.raw.assign(raw.begin(), raw.end());
    if (raw.size() < 4 || raw.front() != kStart || raw.back() != kEnd) {
        r.error = "not a frame";
        return r;
    }
    const bool longField = (raw[1] & 0x80) != 0;
    const std::size_t head = longField ? 3 : 2;  // start byte and length field
    if (raw.size() < head + 2) {
        r.error = "too short";
        return r;
    }
    // Each byte of the long form carries seven bits: 81 01 means 1 * 128 + 1 = 129.
    const std::size_t length = longField ? (raw[1] & 0x7Fu) * 128u + raw[2] : raw[1];
    if (length + 2 != raw.size()) {
        r.error = "length field says " + std::to_string(length) + ", frame holds " +
                  std::to_string(raw.size() - 2);
        return r;
    }
    Frame f;
    f.longLength = longField;
    f.code = raw[head];
    std::size_t payloadEnd = raw.size() - 1;
    if (f.crcForm()) {
        if (raw.size() < head + 4) {
            r.error = "too short for a CRC";
            return r;
        }
        payloadEnd -= 2;
        // `payloadEnd` is now the index of the first CRC byte, so the range runs from the length
        // field to the last payload byte.
        const std::uint16_t want = Crc16(raw.subspan(1, payloadEnd - 1));
        const std::uint16_t got =
            static_cast<std::uint16_t>(raw[payloadEnd] << 8 | raw[payloadEnd + 1]);
        if (want != got) {
            char text[64];
            std::snprintf(text, sizeof text, "CRC %04X, expected %04X", got, want);
            r.error = text;
            return r;
        }
    }
    f.payload.assign(raw.begin() + static_cast<std::ptrdiff_t>(head) + 1,
                     raw.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
    r.frame = std::move(f);
    return r;
}

std::optional<Decoder::Result> Decoder::Push(std::uint8_t byte) {
    if (!inFrame_) {
        if (byte == kStart) {
            inFrame_ = true;
            escaped_ = false;
            content_.assign(1, kStart);
            wire_.assign(1, kStart);
        }
        return std::nullopt;
    }
    auto ended = [&](std::string error) {
        Result r;
        r.raw = content_;
        r.wire = wire_;
        r.error = std::move(error);
        inFrame_ = false;
        return r;
    };
    // An escaped AA is data and goes on below. A bare one ends the old frame and is also the first
    // byte of the next, so inFrame_ is set again after `ended` cleared it.
    if (byte == kStart && !escaped_) {  // a new frame starts: the old one was cut off
        Result r = ended("cut off by a start byte");
        inFrame_ = true;
        content_.assign(1, kStart);
        wire_.assign(1, kStart);
        return r;
    }
    wire_.push_back(byte);
    if (escaped_) {
        escaped_ = false;
        // Only AA, 55 and FF may follow an escape. Anything else drops the frame, and Push then
        // skips bytes up to the next start byte.
        if (!Special(byte)) return ended("bad escape");
        content_.push_back(byte);
        return std::nullopt;
    }
    if (byte == kEsc) {
        escaped_ = true;
        return std::nullopt;
    }
    content_.push_back(byte);
    if (byte == kEnd) {
        inFrame_ = false;
        Result r = Parse(content_);
        r.wire = wire_;
        return r;
    }
    if (content_.size() > kRunaway) return ended("runaway frame");
    return std::nullopt;
}

void Decoder::Reset() {
    inFrame_ = false;
    escaped_ = false;
    content_.clear();
    wire_.clear();
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace uhfsim
