/*
 * Models in plain code which frame a receiver must take from a byte stream, so that results can be
 * compared with it. ReferenceReceive pulls bytes through Line, which charges each read to a
 * simulated clock, and unescapes them into a frame of start byte, length, body and end byte.
 * FieldsOf splits an accepted frame into code, status and data once CrcHolds has confirmed the CRC
 * that a code with its high bit set calls for. ResetLibrary puts the library's global state back
 * to its starting values.
 */
#include "support.h"

#include "io/io_lines.h"
#include "link/failure.h"
#include "link/link_state.h"
#include "platform/fake.h"

namespace uhffuzz {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0x55;
constexpr std::uint8_t kEscape = 0xFF;
constexpr std::size_t kBufferSize = 2048;
// The length value counts the unescaped bytes between start and end, its own included, so a frame
// takes length + 2 bytes and 2046 fills the buffer exactly.
constexpr std::uint32_t kLargestLength = kBufferSize - 2;

bool Special(std::uint8_t b) {
    return b == kStart || b == kEnd || b == kEscape;
}

enum class Outcome { Failure, Byte, NoByte };

// The test double's reads, as the timing describes them.
class Line {
  public:
    Line(std::span<const std::uint8_t> stream, const ReceiveTiming& timing)
        : stream_(stream), timing_(timing) {}

    // A failed or empty read costs time but leaves next_ alone, so the byte is still there for a
    // later read.
    Outcome Read(std::uint8_t* into) {
        const std::int64_t index = reads_++;
        now_ += timing_.tickPerRead;
        if (index == timing_.failRead) {
            now_ += timing_.failedReadMs;
            return Outcome::Failure;
        }
        if (next_ >= stream_.size()) {
            now_ += timing_.readTimeoutMs;
            return Outcome::NoByte;
        }
        const std::uint64_t arrival = next_ >= timing_.splitAt ? timing_.gapMs : 0;
        // A byte due just as the timeout runs out is still delivered: with now_ at 10 and a
        // timeout of 50, a gap of 60 yields the byte, a gap of 61 does not.
        if (arrival > now_ + timing_.readTimeoutMs) {
            now_ += timing_.readTimeoutMs;
            return Outcome::NoByte;
        }
        if (arrival > now_) now_ = arrival;
        *into = stream_[next_++];
        return Outcome::Byte;
    }

    std::uint64_t now() const { return now_; }
    std::size_t consumed() const { return next_; }

  private:
    std::span<const std::uint8_t> stream_;
    ReceiveTiming timing_;
    std::int64_t reads_ = 0;
    std::uint64_t now_ = 0;
    std::size_t next_ = 0;
};

// The CRC covers the length field up to the last payload byte and sits high byte first at length -
// 1 and length. A length below 2 would wrap the span's size.
bool CrcMatches(const std::uint8_t* frame, std::uint32_t length) {
    const std::uint16_t crc = Crc16(std::span<const std::uint8_t>(&frame[1], length - 2));
    return frame[length - 1] == (crc >> 8) && frame[length] == (crc & 0xFF);
}

}  // namespace

bool CrcHolds(const Received& r) {
    if (!r.ok) return false;
    const std::size_t codeAt = (r.frame[1] & 0x80) ? 3 : 2;
    // A two-byte length field holding 2 leaves no room for a code: codeAt is 3, the index of the
    // end byte.
    if (codeAt >= r.lengthValue + 1 || !(r.frame[codeAt] & 0x80)) return true;
    return CrcMatches(r.frame.data(), r.lengthValue);
}

void ResetLibrary() {
    uhf::platform::fake::Reset();
    uhf::link::CurrentLink() = uhf::link::LinkState{};
    uhf::io::g_ioLineShadow = uhf::io::kInitialIoLineShadow;
    uhf::io::g_driverFirstUse = 1;
    uhf::link::CurrentFailure() = uhf::link::FailureState{};
}

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

Received ReferenceReceive(std::span<const std::uint8_t> stream, const ReceiveTiming& timing,
                          std::uint32_t deadlineMs) {
    enum class State { Hunt, Body, Escaped, End };
    Line line(stream, timing);
    Received r;
    Bytes frame(kBufferSize, 0);
    std::size_t position = 0;
    std::uint32_t length = 0;
    State state = State::Hunt;
    auto finish = [&](bool ok) {
        r.ok = ok;
        r.bytesRead = line.consumed();
        r.elapsedMs = static_cast<std::uint32_t>(line.now());
        if (ok) {
            r.lengthValue = length;
            r.frame.assign(frame.begin(), frame.begin() + length + 2);
        }
        return r;
    };
    // Stores one frame byte; false when the length field cannot give a
    // frame that ends inside the buffer.
    auto store = [&](std::uint8_t b) {
        frame[position] = b;
        if (position == 2) {
            // Both length forms are settled at position 2: 0x81 0x05 gives 128 + 5 = 133, while in
            // the one-byte form frame[2] is already the code.
            length = (frame[1] & 0x80) ? (frame[1] & 0x7Fu) * 128u + frame[2] : frame[1];
            if (length < 2 || length > kLargestLength) return false;
        }
        ++position;
        state = (length != 0 && position == length + 1) ? State::End : State::Body;
        return true;
    };
    for (;;) {
        std::uint8_t b = 0;
        const Outcome outcome = line.Read(&b);
        // While hunting, failed reads and stray bytes are passed over; inside a frame a failed
        // read is final, but an empty one only spends time.
        if (state == State::Hunt) {
            if (outcome == Outcome::Byte && b == kStart) {
                frame[0] = b;
                position = 1;
                state = State::Body;
            }
        } else if (outcome == Outcome::Failure) {
            return finish(false);
        } else if (outcome == Outcome::Byte) {
            switch (state) {
                case State::Body:
                    // A bare start byte here ends the attempt; it does not open a new frame.
                    if (b == kStart || b == kEnd) return finish(false);
                    if (b == kEscape) {
                        state = State::Escaped;
                    } else if (!store(b)) {
                        return finish(false);
                    }
                    break;
                case State::Escaped:
                    if (!Special(b) || !store(b)) return finish(false);
                    break;
                case State::End: {
                    if (b != kEnd) return finish(false);
                    frame[position] = b;
                    // The receiver finds the code after a two-byte length
                    // field only when the length value needs one.
                    const std::size_t codeAt = length > 127 ? 3 : 2;
                    if ((frame[codeAt] & 0x80) && !CrcMatches(frame.data(), length))
                        return finish(false);
                    return finish(true);
                }
                case State::Hunt:
                    break;
            }
        }
        // Checked after the read, so a frame whose end byte arrives in a late read still counts.
        if (line.now() > deadlineMs) return finish(false);
    }
}

Fields FieldsOf(const Received& r) {
    Fields f;
    if (!CrcHolds(r)) return f;
    const Bytes& frame = r.frame;
    f.shift = (frame[1] & 0x80) ? 1 : 0;
    const std::size_t codeAt = 2u + f.shift;
    const std::size_t endAt = r.lengthValue + 1;
    if (codeAt >= endAt) return f;
    f.hasCode = true;
    f.code = frame[codeAt];
    // For AA 05 81 00 and two CRC bytes, endAt is 6 and payloadEnd 4: status at 3, no data.
    const std::size_t payloadEnd = (f.code & 0x80) ? endAt - 2 : endAt;
    const std::size_t statusAt = codeAt + 1;
    if (statusAt >= payloadEnd) return f;
    f.hasStatus = true;
    f.status = frame[statusAt];
    f.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(statusAt) + 1,
                  frame.begin() + static_cast<std::ptrdiff_t>(payloadEnd));
    return f;
}

}  // namespace uhffuzz
