// PC+EPC blocks from hex, and the URI the library gives for one, checked
// with every buffer size that matters.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "canary.h"
#include "uhf.h"

namespace epctest {

using Bytes = std::vector<std::uint8_t>;

// Hex digits as bytes, two a byte.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The PC word of an EPC of `epcBytes` bytes (a whole number of words), with
// the toggle bit and the PC's second byte as given.
inline Bytes Pc(std::size_t epcBytes, bool toggle = false, std::uint8_t second = 0) {
    return {static_cast<std::uint8_t>((epcBytes / 2) << 3 | (toggle ? 1 : 0)), second};
}

// A PC for `epc` followed by it.
inline Bytes Block(const Bytes& epc, bool toggle = false, std::uint8_t second = 0) {
    Bytes block = Pc(epc.size(), toggle, second);
    block.insert(block.end(), epc.begin(), epc.end());
    return block;
}

// The library's URI for `block`, passed in a heap block of exactly its
// size, so that a read past it is the address sanitizer's finding. Checks
// the return value against the length of what it writes, and every size
// around it: one byte too small and 0 leave the buffer as it was, `uri`
// NULL with size 0 gives the length alone, a large buffer holds the URI and
// its NUL and nothing after them.
inline std::string UriOf(const Bytes& block) {
    const std::vector<std::uint8_t> exact(block);
    const auto* bytes = exact.empty() ? nullptr : exact.data();
    const std::int32_t length = static_cast<std::int32_t>(exact.size());
    const std::int32_t n = UHFEpcToUri(bytes, length, nullptr, 0);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, UHF_EPC_URI_MAX);
    if (n < 0 || n >= UHF_EPC_URI_MAX) return "(no URI)";
    char large[UHF_EPC_URI_MAX + 8];
    std::fill(std::begin(large), std::end(large), static_cast<char>(uhftest::kCanary));
    EXPECT_EQ(UHFEpcToUri(bytes, length, large, sizeof large), n);
    const std::string uri(large, static_cast<std::size_t>(n));
    EXPECT_EQ(large[n], '\0');
    for (std::size_t i = static_cast<std::size_t>(n) + 1; i < sizeof large; ++i)
        EXPECT_EQ(large[i], static_cast<char>(uhftest::kCanary)) << "byte " << i;
    EXPECT_EQ(uri.find('\0'), std::string::npos);
    // Exactly large enough, on the heap: the NUL is the block's last byte.
    std::vector<char> fits(static_cast<std::size_t>(n) + 1, static_cast<char>(uhftest::kCanary));
    EXPECT_EQ(UHFEpcToUri(bytes, length, fits.data(), n + 1), n);
    EXPECT_EQ(std::string(fits.data()), uri);
    // One byte too small, and sizes of nothing: nothing written.
    for (const std::int32_t small : {n, 0, -1}) {
        std::vector<char> buffer(static_cast<std::size_t>(n) + 1,
                                 static_cast<char>(uhftest::kCanary));
        EXPECT_EQ(UHFEpcToUri(bytes, length, buffer.data(), small), n) << "size " << small;
        for (char c : buffer) EXPECT_EQ(c, static_cast<char>(uhftest::kCanary)) << "size " << small;
    }
    return uri;
}

}  // namespace epctest
