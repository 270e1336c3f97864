// The 96-bit GS1 schemes as the tag data standard's tables give them,
// written out row by row for the tests and the fuzzer (apart from the
// library's own tables), with the bit and hex helpers both use.
// Header-only and free of the test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace epctest {

struct Row {
    int companyBits, companyDigits, referenceBits, referenceDigits;
};
struct Scheme {
    const char* name;
    std::uint8_t header;
    // Filter and partition first, then company prefix and reference; GID
    // has none (no rows).
    std::vector<Row> partitions;
    bool plainReference;  // an integer, not padded (GIAI)
    std::vector<int> integers;
    int unallocated;
};
inline const std::vector<Scheme> kSchemes = {
    {"sgtin",
     0x30,
     {{40, 12, 4, 1},
      {37, 11, 7, 2},
      {34, 10, 10, 3},
      {30, 9, 14, 4},
      {27, 8, 17, 5},
      {24, 7, 20, 6},
      {20, 6, 24, 7}},
     false,
     {38},
     0},
    {"sscc",
     0x31,
     {{40, 12, 18, 5},
      {37, 11, 21, 6},
      {34, 10, 24, 7},
      {30, 9, 28, 8},
      {27, 8, 31, 9},
      {24, 7, 34, 10},
      {20, 6, 38, 11}},
     false,
     {},
     24},
    {"sgln",
     0x32,
     {{40, 12, 1, 0},
      {37, 11, 4, 1},
      {34, 10, 7, 2},
      {30, 9, 11, 3},
      {27, 8, 14, 4},
      {24, 7, 17, 5},
      {20, 6, 21, 6}},
     false,
     {41},
     0},
    {"grai",
     0x33,
     {{40, 12, 4, 0},
      {37, 11, 7, 1},
      {34, 10, 10, 2},
      {30, 9, 14, 3},
      {27, 8, 17, 4},
      {24, 7, 20, 5},
      {20, 6, 24, 6}},
     false,
     {38},
     0},
    {"giai",
     0x34,
     {{40, 12, 42, 13},
      {37, 11, 45, 14},
      {34, 10, 48, 15},
      {30, 9, 52, 16},
      {27, 8, 55, 17},
      {24, 7, 58, 18},
      {20, 6, 62, 19}},
     true,
     {},
     0},
    {"gid", 0x35, {}, true, {28, 24, 36}, 0},
};

// Bits laid down from the most significant on.
class BitWriter {
  public:
    void Put(std::uint64_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (at_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - at_ % 8));
            ++at_;
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    int at_ = 0;
};

// Bits read from the most significant on; the caller asks for no more
// than there are.
class BitReader {
  public:
    explicit BitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint64_t Take(int bits) {
        std::uint64_t value = 0;
        for (int i = 0; i < bits; ++i, ++at_)
            value =
                value << 1 | ((bytes_[static_cast<std::size_t>(at_ / 8)] >> (7 - at_ % 8)) & 1u);
        return value;
    }

  private:
    const std::vector<std::uint8_t>& bytes_;
    int at_ = 0;
};

// Bytes in upper-case hex, two digits a byte.
inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        s += two;
    }
    return s;
}

}  // namespace epctest
