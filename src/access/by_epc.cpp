// Read, write, erase, lock and kill on the tag that the caller names by its
// PC+EPC, which travels at the end of every request.
#include <cstring>

#include "access/access.h"
#include "platform/platform.h"
#include "uhf.h"

namespace uhf::access {
namespace {

// The module needs this long to finish a tag write before the next request.
constexpr std::uint32_t kWriteSettleMs = 200;

}  // namespace
}  // namespace uhf::access

using namespace uhf;
using namespace uhf::access;

extern "C" {

UHF_API uint8_t UHFReadData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                            uint8_t wordCount, const uint8_t* pcEpc, uint8_t* data,
                            uint8_t* errorCode) {
    // A count of 0 asks for the whole bank: that is the uncounted read.
    if (wordCount == 0) return Refuse(errorCode);
    Payload p(accessPassword, memBank, wordPointer, wordCount);
    p.AppendPcEpc(pcEpc);
    link::Exchange x;
    if (Run(x, kReadData, p, errorCode) != Verdict::Success) return 0;
    const link::Answer& a = x.answer();
    const std::size_t bytes = std::size_t{wordCount} * 2;
    if (!a.Carries(bytes)) return 0;
    std::memcpy(data, a.data.data(), bytes);
    return 1;
}

UHF_API uint8_t UHFWriteData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, const uint8_t* data,
                             uint8_t* errorCode) {
    Payload p(accessPassword, memBank, wordPointer, wordCount);
    p.Append(data, std::size_t{wordCount} * 2).AppendPcEpc(pcEpc);
    link::Exchange x;
    const Verdict v = Run(x, kWriteData, p, errorCode);
    // The tag was reached: give it time to finish before anything else.
    if (v != Verdict::Failure) platform::SleepMs(kWriteSettleMs);
    return v == Verdict::Success ? 1 : 0;
}

UHF_API uint8_t UHFEraseData(const uint8_t* accessPassword, uint8_t memBank, int32_t wordPointer,
                             uint8_t wordCount, const uint8_t* pcEpc, uint8_t* errorCode) {
    Payload p(accessPassword, memBank, wordPointer, wordCount);
    p.AppendPcEpc(pcEpc);
    link::Exchange x;
    return Run(x, kEraseData, p, errorCode) == Verdict::Success ? 1 : 0;
}

UHF_API uint8_t UHFLockMem(const uint8_t* accessPassword, const uint8_t* lockPayload,
                           const uint8_t* pcEpc, uint8_t* errorCode) {
    Payload p(accessPassword);
    p.Append(lockPayload, kLockPayloadLength).AppendPcEpc(pcEpc);
    link::Exchange x;
    return Run(x, kLockMem, p, errorCode) == Verdict::Success ? 1 : 0;
}

UHF_API uint8_t UHFKillTag(const uint8_t* killPassword, const uint8_t* pcEpc, uint8_t* errorCode) {
    Payload p(killPassword);
    p.AppendPcEpc(pcEpc);
    link::Exchange x;
    return Run(x, kKillTag, p, errorCode) == Verdict::Success ? 1 : 0;
}

}  // extern "C"
