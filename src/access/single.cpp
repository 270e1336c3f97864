// Read, write, erase, lock and kill on whichever single tag answers. The
// requests are those of the by-EPC operations without the PC+EPC; the
// answers report the PC+EPC of the tag that was accessed.
#include <cstring>

#include "access/access.h"
#include "link/failure.h"
#include "uhf.h"

namespace uhf::access {
namespace {

// The answers that carry nothing but the PC+EPC, whose length its first
// byte tells.
bool RunReportingPcEpc(std::uint8_t code, const Payload& p, std::uint8_t* pcEpc,
                       std::uint8_t* errorCode) {
    link::Exchange x;
    if (Run(x, code, p, errorCode) != Verdict::Success) return false;
    const link::Answer& a = x.answer();
    const std::size_t m = a.PcEpcAt(0);
    if (m == 0) return false;
    std::memcpy(pcEpc, a.data.data(), m);
    return true;
}

}  // namespace
}  // namespace uhf::access

using namespace uhf;
using namespace uhf::access;

extern "C" {

UHF_API uint8_t UHFReadDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                  int32_t wordPointer, uint8_t wordCount, uint8_t* data,
                                  uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode) {
    // A count of 0 asks for the whole bank: that is the uncounted read.
    if (wordCount == 0) return Refuse(errorCode);
    const Payload p(accessPassword, memBank, wordPointer, wordCount);
    link::Exchange x;
    if (Run(x, kReadDataSingle, p, errorCode) != Verdict::Success) return 0;
    const link::Answer& a = x.answer();
    const std::size_t bytes = std::size_t{wordCount} * 2;
    const std::size_t m = a.PcEpcAt(bytes);
    if (m == 0) return 0;
    std::memcpy(data, a.data.data(), bytes);
    std::memcpy(pcEpc, a.data.data() + bytes, m);
    *pcEpcLength = static_cast<std::uint8_t>(m);
    return 1;
}

UHF_API uint8_t UHFWriteDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, const uint8_t* data,
                                   uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode) {
    Payload p(accessPassword, memBank, wordPointer, wordCount);
    p.Append(data, std::size_t{wordCount} * 2);
    link::Exchange x;
    if (Run(x, kWriteDataSingle, p, errorCode) != Verdict::Success) return 0;
    // Everything after the status byte (and before the CRC) is the PC+EPC.
    // An answer with the two-byte length field may hold more than the
    // caller's buffer is sized for; it is refused.
    const auto answer = x.answer().data;
    if (answer.size() > kMaxReportedPcEpcLength) {
        link::Fail(link::Failure::Unexpected);
        return 0;
    }
    if (!answer.empty()) std::memcpy(pcEpc, answer.data(), answer.size());
    *pcEpcLength = static_cast<std::uint8_t>(answer.size());
    return 1;
}

UHF_API uint8_t UHFEraseDataSingle(const uint8_t* accessPassword, uint8_t memBank,
                                   int32_t wordPointer, uint8_t wordCount, uint8_t* pcEpc,
                                   uint8_t* errorCode) {
    return RunReportingPcEpc(kEraseDataSingle,
                             Payload(accessPassword, memBank, wordPointer, wordCount), pcEpc,
                             errorCode)
               ? 1
               : 0;
}

UHF_API uint8_t UHFLockMemSingle(const uint8_t* accessPassword, const uint8_t* lockPayload,
                                 uint8_t* pcEpc, uint8_t* errorCode) {
    Payload p(accessPassword);
    p.Append(lockPayload, kLockPayloadLength);
    return RunReportingPcEpc(kLockMemSingle, p, pcEpc, errorCode) ? 1 : 0;
}

UHF_API uint8_t UHFKillTagSingle(const uint8_t* killPassword, uint8_t* pcEpc, uint8_t* errorCode) {
    return RunReportingPcEpc(kKillTagSingle, Payload(killPassword), pcEpc, errorCode) ? 1 : 0;
}

}  // extern "C"
