// Select filters: the module's table of Select records. A record travels
// between caller and library as the fixed 41-byte SelectRecord and between
// library and module packed to 8 + p + m bytes:
//
//   leading[0..4] | pointer[0] | pointer[1] if p | maskBits | m mask bytes | trailing
//
// p is 1 when bit 7 of pointer[0] is set (a two-byte EBV pointer), m is the
// mask length in bits rounded up to whole bytes. The library interprets
// nothing else in a record; the leading bytes, the trailing byte and the
// argument bytes of delete, query and choose mean what the module makes of
// them. Every operation hands back the module's status byte, or 0xFF where
// no usable frame arrived.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/exchange.h"
#include "link/failure.h"
#include "uhf.h"

namespace uhf::select {
namespace {

constexpr std::uint8_t kAddSelect = 0x38;
constexpr std::uint8_t kDeleteSelect = 0x39;
constexpr std::uint8_t kGetSelect = 0x3A;
constexpr std::uint8_t kChooseSelect = 0x3B;
// Record frames that follow a successful query carry the query's code.
constexpr std::uint8_t kRecordFrame = kGetSelect;

constexpr std::uint8_t kNoStatus = UHF_STATUS_NONE;
constexpr std::size_t kLeadingBytes = sizeof(SelectRecord::leading);
constexpr std::size_t kRecordSize = UHF_SELECT_RECORD_SIZE;
// A record frame's length byte (frame byte 1) must be at least this. With
// the two-byte length field that byte has bit 7 set and always passes; a
// frame too short for its record is then refused as unusable.
constexpr std::uint8_t kMinRecordLengthByte = 9;

static_assert(sizeof(SelectRecord) == kRecordSize);
static_assert(offsetof(SelectRecord, pointer) == 5 && offsetof(SelectRecord, maskBits) == 7 &&
              offsetof(SelectRecord, mask) == 8 && offsetof(SelectRecord, trailing) == 40);

using PackedRecord = std::array<std::uint8_t, kRecordSize>;

// Bytes the pointer takes, decided by bit 7 of its first byte alone.
constexpr std::size_t PointerBytes(std::uint8_t first) {
    return (first & 0x80) ? 2 : 1;
}

// Packs `r` into `out` and returns the packed length.
std::size_t Pack(const SelectRecord& r, PackedRecord& out) {
    std::size_t n = 0;
    for (std::uint8_t b : r.leading) out[n++] = b;
    const std::size_t pointerBytes = PointerBytes(r.pointer[0]);
    for (std::size_t i = 0; i < pointerBytes; ++i) out[n++] = r.pointer[i];
    out[n++] = r.maskBits;
    for (std::size_t i = 0; i < link::BytesForBits(r.maskBits); ++i) out[n++] = r.mask[i];
    out[n++] = r.trailing;
    return n;
}

// The status byte of a received frame; 0xFF when none arrived or the frame
// ended before its status byte.
std::uint8_t StatusOf(const link::Answer& a) {
    return a.received && a.hasStatus ? a.status : kNoStatus;
}

// Delete, query and choose: the argument bytes go out as they are, the
// status byte comes back whatever code the answer echoes, and `rule` decides
// the result.
bool RunSimple(std::uint8_t code, std::span<const std::uint8_t> arguments, link::Rule rule,
               std::uint8_t* status) {
    link::Exchange x;
    if (!x.Run(code, arguments)) {
        *status = kNoStatus;
        return false;
    }
    const link::Answer& a = x.answer();
    *status = StatusOf(a);
    return a.Passes(rule);
}

// Unpacks a record frame's data into `r`. False, writing nothing and
// recording an unexpected frame, when the frame ends before the leading
// bytes, the pointer, the bit count and the mask bytes it announces. The
// trailing byte is taken from the position that record byte 1 names.
bool Unpack(const link::Answer& a, SelectRecord& r) {
    const std::span<const std::uint8_t> d = a.data;
    if (!a.Carries(kLeadingBytes + 1)) return false;
    const std::size_t pointerBytes = PointerBytes(d[kLeadingBytes]);
    const std::size_t bitsAt = kLeadingBytes + pointerBytes;
    if (!a.Carries(bitsAt + 1)) return false;
    const std::uint8_t bits = d[bitsAt];
    const std::size_t maskAt = bitsAt + 1;
    const std::size_t maskBytes = link::BytesForBits(bits);
    if (!a.Carries(maskAt + maskBytes)) return false;

    for (std::size_t i = 0; i < kLeadingBytes; ++i) r.leading[i] = d[i];
    for (std::size_t i = 0; i < pointerBytes; ++i) r.pointer[i] = d[kLeadingBytes + i];
    r.maskBits = bits;
    for (std::size_t i = 0; i < maskBytes; ++i) r.mask[i] = d[maskAt + i];
    // Data byte (record byte 1) - 1, that is the byte (record byte 1)
    // positions after the status byte, in the frame or past it. Record byte
    // 1 = 0 names the status byte itself. With the two-byte length field the
    // status byte, and so this byte, lies one position later, like every
    // other field of the record.
    r.trailing = a.AfterStatus(r.leading[1]);
    return true;
}

}  // namespace
}  // namespace uhf::select

using namespace uhf;
using namespace uhf::select;

extern "C" {

UHF_API uint8_t UHFAddSelect(const SelectRecord* record, uint8_t* status) {
    PackedRecord packed;
    const std::size_t length = Pack(*record, packed);
    link::Exchange x;
    if (!x.Run(kAddSelect, std::span<const std::uint8_t>(packed.data(), length))) {
        *status = kNoStatus;
        return 0;
    }
    const link::Answer& a = x.answer();
    // Only an answer to this request reports the module's status; any other
    // frame counts as none.
    *status = a.Echoes() ? a.status : kNoStatus;
    return a.Passes(link::Rule::Zero) ? 1 : 0;
}

UHF_API uint8_t UHFDeleteSelect(uint8_t argument, uint8_t* status) {
    const std::uint8_t arguments[] = {argument};
    return RunSimple(kDeleteSelect, arguments, link::Rule::Zero, status) ? 1 : 0;
}

UHF_API uint8_t UHFGetSelect(uint8_t argument0, uint8_t argument1, uint8_t* status) {
    const std::uint8_t arguments[] = {argument0, argument1};
    return RunSimple(kGetSelect, arguments, link::Rule::One, status) ? 1 : 0;
}

UHF_API uint8_t UHFChooseSelect(uint8_t argument0, uint8_t argument1, uint8_t* status) {
    const std::uint8_t arguments[] = {argument0, argument1};
    return RunSimple(kChooseSelect, arguments, link::Rule::Zero, status) ? 1 : 0;
}

UHF_API uint8_t UHFGetSelectReceived(uint8_t* status, SelectRecord* record) {
    link::Exchange x;
    if (!x.Receive()) {
        *status = kNoStatus;
        return 0;
    }
    const link::Answer& a = x.answer();
    // Record frames come in either form, whatever the CRC mode, and hand
    // back their status byte even when they are refused.
    const bool ours = a.hasStatus && (a.code & 0x7F) == kRecordFrame;
    if (!a.Accepts(ours, a.status == 0x00)) {
        *status = ours ? a.status : kNoStatus;
        return 0;
    }
    if (a.LengthByte() < kMinRecordLengthByte) {
        *status = a.status;
        link::Fail(link::Failure::Unexpected);
        return 0;
    }
    if (!Unpack(a, *record)) {
        *status = kNoStatus;
        return 0;
    }
    *status = a.status;
    return 1;
}

}  // extern "C"
