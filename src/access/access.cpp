/*
 * Builds a request's bytes in a fixed buffer, sends them through the exchange and turns the answer
 * into a verdict. A payload stays unusable from the first piece that does not fit, so appends can
 * be chained unchecked. Run tests that state once, before sending.
 */
#include "access/access.h"

#include <cstring>

#include "link/failure.h"

namespace uhf::access {

void EncodeEbvPointer(std::uint32_t wordPointer, std::uint8_t* out) {
    const std::uint32_t high = wordPointer / 128;
    if (high == 0) {
        out[0] = static_cast<std::uint8_t>(wordPointer);
        return;
    }
    // Address 300 is 2 * 128 + 44, giving 0x82 0x2C; above 16383 the high part would no longer fit
    // in seven bits.
    out[0] = static_cast<std::uint8_t>(0x80 | high);
    out[1] = static_cast<std::uint8_t>(wordPointer & 0x7F);
}

Payload::Payload(const std::uint8_t* password) {
    Append(password, 4);
}

Payload::Payload(const std::uint8_t* password, std::uint8_t memBank, std::int32_t wordPointer,
                 std::uint8_t wordCount)
    : Payload(password) {
    if (wordPointer < 0 || wordPointer > kMaxWordPointer) {
        usable_ = false;
        return;
    }
    std::uint8_t pointer[2];
    EncodeEbvPointer(static_cast<std::uint32_t>(wordPointer), pointer);
    // In the one-byte form pointer[1] was never written, so it must not be appended.
    const std::size_t pointerLength = (pointer[0] & 0x80) ? 2 : 1;
    Append(&memBank, 1);
    Append(pointer, pointerLength);
    Append(&wordCount, 1);
}

Payload& Payload::Append(const std::uint8_t* bytes, std::size_t count) {
    if (!usable_) return *this;
    // size_ never exceeds kCapacity, so this subtraction cannot wrap, while size_ + count could.
    if (count > kCapacity - size_) {
        usable_ = false;
        return *this;
    }
    // memcpy must not get a null pointer even for zero bytes.
    if (count != 0) std::memcpy(bytes_.data() + size_, bytes, count);
    size_ += count;
    return *this;
}

Payload& Payload::AppendPcEpc(const std::uint8_t* pcEpc) {
    return Append(pcEpc, link::PcEpcLength(pcEpc[0]));
}

Verdict Run(link::Exchange& x, std::uint8_t code, const Payload& payload, std::uint8_t* errorCode) {
    if (!payload.usable()) {
        Refuse(errorCode);
        return Verdict::Failure;
    }
    *errorCode = link::kNoErrorCode;
    if (!x.Run(code, payload.bytes())) return Verdict::Failure;
    const link::TagVerdict v = x.answer().JudgeTagError();
    *errorCode = v.errorCode;
    return v.success ? Verdict::Success : v.tagError ? Verdict::TagError : Verdict::Failure;
}

std::uint8_t Refuse(std::uint8_t* errorCode) {
    *errorCode = link::kNoErrorCode;
    link::Fail(link::Failure::Refused);
    return 0;
}

}  // namespace uhf::access
