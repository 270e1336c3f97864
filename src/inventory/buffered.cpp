// Buffered inventory: the module collects the tags it finds into a buffer,
// reports how far it got in a status frame, and hands the buffer out in
// frames on request. None of the argument or result values is interpreted
// here; they are the module's.
#include <cstddef>
#include <cstring>

#include "link/exchange.h"
#include "uhf.h"

namespace uhf::inventory {
namespace {

constexpr std::uint8_t kInventoryAdvanced = 0x40;
constexpr std::uint8_t kReadBuffer = 0x42;
// The status frame may also come with the code of the stop request.
constexpr std::uint8_t kStopGet = 0x12;

// Status of a buffer frame that marks the end of the buffer's contents.
constexpr std::uint8_t kEndOfBuffer = UHF_STATUS_BUFFER_END;
// Status out byte where no usable frame arrived.
constexpr std::uint8_t kNoStatus = UHF_STATUS_NONE;

// Leading value and bit count ahead of a buffer frame's bytes.
constexpr std::size_t kBufferHead = 4;

static_assert(offsetof(BufferRecord, leading) == 0 && offsetof(BufferRecord, bitCount) == 4 &&
              offsetof(BufferRecord, data) == 8);
// The bytes after the head start at frame byte 8 at the earliest and end
// before the end byte, at frame byte 2046 at the latest: the record's array
// holds every byte a frame in the buffer can carry.
static_assert(link::kMaxLengthValue - 8 + 1 <= UHF_BUFFER_DATA_MAX);

constexpr std::uint8_t PlainCode(std::uint8_t code) {
    return code & 0x7F;
}

constexpr std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

}  // namespace
}  // namespace uhf::inventory

using namespace uhf;
using namespace uhf::inventory;

extern "C" {

UHF_API uint8_t UHFInventoryAdvanced(uint8_t argument0, uint8_t argument1, uint8_t argument2,
                                     uint8_t argument3) {
    link::Exchange x;
    if (!x.Run(kInventoryAdvanced, {argument0, argument1, argument2, argument3})) return 0;
    return x.answer().Passes(link::Rule::One) ? 1 : 0;
}

UHF_API uint8_t UHFGetInventoryAdvancedStatus(uint8_t* status, int32_t* value) {
    link::Exchange x;
    if (!x.Receive()) return 0;
    const link::Answer& a = x.answer();
    const std::uint8_t code = PlainCode(a.code);
    if (!a.Accepts(code == kInventoryAdvanced || code == kStopGet, a.status == 0) || !a.Carries(2))
        return 0;
    *status = a.status;
    *value = Word(a.data[0], a.data[1]);
    return 1;
}

UHF_API uint8_t UHFReadBuffer(int32_t first, int32_t second, uint8_t* status) {
    const auto x1 = static_cast<std::uint8_t>(static_cast<std::uint32_t>(first) >> 8);
    const auto x0 = static_cast<std::uint8_t>(first);
    const auto y1 = static_cast<std::uint8_t>(static_cast<std::uint32_t>(second) >> 8);
    const auto y0 = static_cast<std::uint8_t>(second);
    link::Exchange x;
    if (!x.Run(kReadBuffer, {x1, x0, y1, y0})) return 0;
    const link::Answer& a = x.answer();
    // Any frame with a status byte hands it back, whatever its code; a frame
    // too short to carry one leaves the caller's byte as it was.
    if (a.hasStatus) *status = a.status;
    return a.Passes(link::Rule::One) ? 1 : 0;
}

UHF_API uint8_t UHFGetBuffer(BufferRecord* record, uint8_t* status) {
    link::Exchange x;
    if (!x.Receive()) {
        *status = kNoStatus;
        return 0;
    }
    // The answer's fields already lie one byte later when the frame carries
    // the two-byte length field.
    const link::Answer& a = x.answer();
    // A frame of this kind hands back its status byte even when it refuses.
    const bool ours = a.hasStatus && PlainCode(a.code) == kReadBuffer;
    if (!a.Accepts(ours, (a.status & 0x80) == 0)) {
        *status = ours ? a.status : kNoStatus;
        return 0;
    }
    if (a.status == kEndOfBuffer) {
        *status = a.status;
        return 1;
    }
    // A frame must carry its head and every byte its bit count announces;
    // one that does not is unusable, and nothing of it is handed out.
    if (!a.Carries(kBufferHead)) {
        *status = kNoStatus;
        return 0;
    }
    const std::uint16_t bitCount = Word(a.data[2], a.data[3]);
    const std::size_t count = link::BytesForBits(bitCount);
    if (!a.Carries(kBufferHead + count)) {
        *status = kNoStatus;
        return 0;
    }
    *status = a.status;
    record->leading = Word(a.data[0], a.data[1]);
    record->bitCount = bitCount;
    std::memcpy(record->data, a.data.data() + kBufferHead, count);
    return 1;
}

}  // extern "C"
