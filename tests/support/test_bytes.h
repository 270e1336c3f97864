// Byte builders and canary checks shared by the unit and the integration
// tests. Header-only: the integration tests run the shipped library and do
// not link the support library of the test double.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "canary.h"
#include "uhf.h"

namespace uhftest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An answer's payload: the status byte, then the data.
inline Bytes Payload(std::uint8_t status, const Bytes& data) {
    Bytes p{status};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// A 32-bit password as it goes on the wire, high byte first.
inline Bytes Pw(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A word pointer in its EBV form, written out independently of the library:
// one byte below 128, else two.
inline Bytes Ebv(std::uint32_t pointer) {
    if (pointer < 128) return {static_cast<std::uint8_t>(pointer)};
    return {static_cast<std::uint8_t>(0x80 | (pointer >> 7)),
            static_cast<std::uint8_t>(pointer & 0x7F)};
}

// The three-byte Gen-2 lock payload that sets one area (0 kill password,
// 1 access password, 2 EPC, 3 TID, 4 user) to `bits` (pwd bit, permalock):
// mask and action pairs in place.
inline Bytes LockPayload(unsigned area, unsigned bits) {
    const unsigned shift = 8 - 2 * area;
    const std::uint32_t v = (3u << (shift + 10)) | (bits << shift);
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Word-addressed memory as bytes, high byte first: `count` words from `from`.
inline Bytes WordBytes(const std::vector<std::uint16_t>& words, std::size_t from = 0,
                       std::size_t count = SIZE_MAX) {
    Bytes out;
    for (std::size_t i = from; i < words.size() && i - from < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(words[i] >> 8));
        out.push_back(static_cast<std::uint8_t>(words[i]));
    }
    return out;
}

// A value of a plain type with every byte a canary.
template <class T>
T CanaryFilled() {
    T v;
    std::memset(&v, kCanary, sizeof v);
    return v;
}

// Every byte of `v` still a canary: nothing was written to it.
template <class T>
bool AllCanary(const T& v) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&v);
    return std::all_of(raw, raw + sizeof v, [](std::uint8_t b) { return b == kCanary; });
}

inline std::int32_t Canary32() {
    return CanaryFilled<std::int32_t>();
}

inline SelectRecord CanaryRecord() {
    return CanaryFilled<SelectRecord>();
}

inline Bytes RecordBytes(const SelectRecord& r) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

// A continuous inventory: started, its reports collected until none is
// left, stopped. The blocks in the order they came.
inline std::vector<Bytes> ContinuousInventory() {
    EXPECT_EQ(UHFInventory(0, 0), 1);
    std::vector<Bytes> blocks;
    for (;;) {
        std::int32_t length = -1;
        std::array<std::uint8_t, UHF_PC_EPC_MAX> block;
        if (!UHFGetReceived(&length, block.data())) break;
        blocks.push_back(Bytes(block.begin(), block.begin() + length));
    }
    EXPECT_EQ(UHFStopGet(), 1);
    return blocks;
}

// `buffer` holds `want`, then canaries only.
template <class Buffer>
void ExpectHolds(const Buffer& buffer, const Bytes& want, const char* what) {
    SCOPED_TRACE(what);
    Bytes expected = want;
    expected.resize(std::size(buffer), kCanary);
    EXPECT_EQ(Bytes(std::begin(buffer), std::end(buffer)), expected);
}

// The out-parameters of the tag memory operations, each in its own
// canary-filled buffer, each wider than the most an operation may write.
struct AccessOuts {
    std::array<std::uint8_t, 2100> data;
    std::array<std::uint8_t, 140> pcEpc;
    std::array<std::uint8_t, 4> pcEpcLength;
    std::array<std::uint8_t, 4> dataCount;
    std::array<std::uint8_t, 4> errorCode;
    AccessOuts() {
        data.fill(kCanary);
        pcEpc.fill(kCanary);
        pcEpcLength.fill(kCanary);
        dataCount.fill(kCanary);
        errorCode.fill(kCanary);
    }
    std::uint8_t* err() { return errorCode.data(); }
};

// A failed access: every out-parameter untouched but the error-code byte,
// which is `errorCode` with canaries after it.
inline void ExpectFailed(const AccessOuts& o, std::uint8_t errorCode) {
    ExpectHolds(o.data, {}, "data");
    ExpectHolds(o.pcEpc, {}, "pcEpc");
    ExpectHolds(o.pcEpcLength, {}, "pcEpcLength");
    ExpectHolds(o.dataCount, {}, "dataCount");
    ExpectHolds(o.errorCode, {errorCode}, "errorCode");
}

}  // namespace uhftest
