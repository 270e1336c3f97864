// Uncounted reads: the read requests with word count 0, which ask for every
// word from the pointer to the end of the bank. The answer states its own
// byte count (two bytes, high first) ahead of the data and may be long
// enough to need the two-byte length field; the Answer finds its fields one
// byte later then.
#include <cstring>

#include "access/access.h"
#include "uhf.h"

namespace uhf::access {
namespace {

constexpr std::uint8_t kNoCount = 0x00;
constexpr std::size_t kCountLength = 2;

// The byte count the answer states, or nothing (an unexpected frame) when
// the count or the data it announces reach past the answer.
bool CountedData(const link::Answer& a, std::size_t* count) {
    if (!a.Carries(kCountLength)) return false;
    *count = std::size_t{a.data[0]} << 8 | a.data[1];
    return a.Carries(kCountLength + *count);
}

}  // namespace
}  // namespace uhf::access

using namespace uhf;
using namespace uhf::access;

extern "C" {

UHF_API uint8_t UHFReadDataNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                 int32_t wordPointer, const uint8_t* pcEpc, uint8_t* dataCount,
                                 uint8_t* data, uint8_t* errorCode) {
    Payload p(accessPassword, memBank, wordPointer, kNoCount);
    p.AppendPcEpc(pcEpc);
    link::Exchange x;
    if (Run(x, kReadData, p, errorCode) != Verdict::Success) return 0;
    const auto answer = x.answer().data;
    std::size_t count = 0;
    if (!CountedData(x.answer(), &count)) return 0;
    std::memcpy(dataCount, answer.data(), kCountLength);
    if (count != 0) std::memcpy(data, answer.data() + kCountLength, count);
    return 1;
}

UHF_API uint8_t UHFReadDataSingleNoCnt(const uint8_t* accessPassword, uint8_t memBank,
                                       int32_t wordPointer, uint8_t* dataCount, uint8_t* data,
                                       uint8_t* pcEpc, uint8_t* pcEpcLength, uint8_t* errorCode) {
    const Payload p(accessPassword, memBank, wordPointer, kNoCount);
    link::Exchange x;
    if (Run(x, kReadDataSingle, p, errorCode) != Verdict::Success) return 0;
    const auto answer = x.answer().data;
    std::size_t count = 0;
    if (!CountedData(x.answer(), &count)) return 0;
    const std::size_t pcEpcAt = kCountLength + count;
    const std::size_t m = x.answer().PcEpcAt(pcEpcAt);
    if (m == 0) return 0;
    std::memcpy(dataCount, answer.data(), kCountLength);
    if (count != 0) std::memcpy(data, answer.data() + kCountLength, count);
    std::memcpy(pcEpc, answer.data() + pcEpcAt, m);
    *pcEpcLength = static_cast<std::uint8_t>(m);
    return 1;
}

}  // extern "C"
