// A tag's PC+EPC block as the URI of the GS1 tag data standard: the pure
// identity URI of the 96-bit GS1 schemes, the raw URI for everything else.
//
// Pure functions over the caller's bytes: no state, no allocation, nothing
// read past the block's length, the URI built on the stack and copied out
// only when it fits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "uhf.h"

namespace uhf::epc {
namespace {

constexpr std::size_t kEpc96Bytes = 12;

// The company prefix column of the partition table, shared by every
// partitioned scheme: its bits and its digits, by partition value. The
// reference after it takes the rest of the scheme's bits and digits.
struct Width {
    std::uint8_t bits;
    std::uint8_t digits;
};
constexpr Width kCompanyPrefix[] = {
    {40, 12}, {37, 11}, {34, 10}, {30, 9}, {27, 8}, {24, 7}, {20, 6},
};
constexpr std::size_t kPartitions = std::size(kCompanyPrefix);  // 7 is no partition

// How the reference after the company prefix is written: padded with
// zeros to its partition's digits (an item, serial, location or asset type
// reference), or as a plain integer (an individual asset reference).
enum class Reference : std::uint8_t { Padded, Integer };

struct Scheme {
    std::uint8_t header;
    char name[6];
    // Filter, partition, then company prefix and reference in `pairBits`,
    // `pairDigits` digits in all; GID has none of these.
    bool partitioned;
    std::uint8_t pairBits;
    std::uint8_t pairDigits;
    Reference reference;
    // The plain integers that follow (serial numbers, the GLN extension; the
    // three of GID), in bits; 0 where there is none. Bits left after them
    // are unallocated and not read (the 24 of SSCC-96).
    std::uint8_t integers[3];
};

constexpr Scheme kSchemes[] = {
    {.header = 0x30,
     .name = "sgtin",
     .partitioned = true,
     .pairBits = 44,
     .pairDigits = 13,
     .reference = Reference::Padded,
     .integers = {38}},
    {.header = 0x31,
     .name = "sscc",
     .partitioned = true,
     .pairBits = 58,
     .pairDigits = 17,
     .reference = Reference::Padded,
     .integers = {}},
    {.header = 0x32,
     .name = "sgln",
     .partitioned = true,
     .pairBits = 41,
     .pairDigits = 12,
     .reference = Reference::Padded,
     .integers = {41}},
    {.header = 0x33,
     .name = "grai",
     .partitioned = true,
     .pairBits = 44,
     .pairDigits = 12,
     .reference = Reference::Padded,
     .integers = {38}},
    {.header = 0x34,
     .name = "giai",
     .partitioned = true,
     .pairBits = 82,
     .pairDigits = 25,
     .reference = Reference::Integer,
     .integers = {}},
    {.header = 0x35,
     .name = "gid",
     .partitioned = false,
     .pairBits = 0,
     .pairDigits = 0,
     .reference = Reference::Integer,
     .integers = {28, 24, 36}},
};

constexpr unsigned UsedBits(const Scheme& s) {
    unsigned bits = 8 + (s.partitioned ? 3 + 3 + s.pairBits : 0);
    for (std::uint8_t b : s.integers) bits += b;
    return bits;
}
constexpr bool Fits96(const Scheme& s) {
    // Every field fits the 64 bits of a value, and the whole in 96.
    for (std::uint8_t b : s.integers)
        if (b > 64) return false;
    for (const Width& c : kCompanyPrefix)
        if (s.partitioned && (c.bits > s.pairBits || s.pairBits - c.bits > 64 ||
                              c.digits > s.pairDigits || s.pairDigits - c.digits > 19))
            return false;
    return UsedBits(s) <= 96;
}
static_assert([] {
    for (const Scheme& s : kSchemes)
        if (!Fits96(s) || (UsedBits(s) != 96 && s.header != 0x31)) return false;
    return UsedBits(kSchemes[1]) == 96 - 24;
}());
// Rows of the standard's partition tables, as the table above gives them:
// SGTIN-96 partition 5 (7 + 6 digits in 24 + 20 bits), SGLN-96 partition 0
// (a location reference of 1 bit and no digit), GRAI-96 partition 0 (an
// asset type of 4 bits and no digit), GIAI-96 partition 6 (62 bits).
static_assert(kSchemes[0].pairBits - kCompanyPrefix[5].bits == 20 &&
              kSchemes[0].pairDigits - kCompanyPrefix[5].digits == 6);
static_assert(kSchemes[2].pairBits - kCompanyPrefix[0].bits == 1 &&
              kSchemes[2].pairDigits - kCompanyPrefix[0].digits == 0);
static_assert(kSchemes[3].pairBits - kCompanyPrefix[0].bits == 4 &&
              kSchemes[3].pairDigits - kCompanyPrefix[0].digits == 0);
static_assert(kSchemes[4].pairBits - kCompanyPrefix[6].bits == 62);

constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
    std::array<std::uint64_t, 20> p{};
    std::uint64_t v = 1;
    for (std::uint64_t& e : p) {
        e = v;
        v *= 10;
    }
    return p;
}();

// Reads fields of an EPC from its most significant bit on. The caller
// checks that the bits it asks for are there.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t Take(unsigned bits) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < bits; ++i, ++at_)
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
        return value;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The URI as it is built: never longer than UHF_EPC_URI_MAX - 1.
class Text {
  public:
    void Append(std::string_view s) {
        for (char c : s) chars_[length_++] = c;
    }
    // `value` in decimal, padded with zeros to `digits`; with `digits` 0 a
    // plain integer (no leading zero, "0" for zero).
    void Decimal(std::uint64_t value, unsigned digits) {
        char reversed[20];
        unsigned n = 0;
        do {
            reversed[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (unsigned i = n; i < digits; ++i) chars_[length_++] = '0';
        while (n > 0) chars_[length_++] = reversed[--n];
    }
    // A partition's field of `digits` digits: none at all for 0 digits (the
    // grammar's empty component; the value is then 0).
    void Padded(std::uint64_t value, unsigned digits) {
        if (digits > 0) Decimal(value, digits);
    }
    void Hex(std::uint8_t byte) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        chars_[length_++] = kDigits[byte >> 4];
        chars_[length_++] = kDigits[byte & 0x0F];
    }
    std::string_view View() const { return {chars_.data(), length_}; }
    void Clear() { length_ = 0; }

  private:
    std::array<char, UHF_EPC_URI_MAX> chars_{};
    std::size_t length_ = 0;
};

const Scheme* SchemeOf(std::uint8_t header) {
    for (const Scheme& s : kSchemes)
        if (s.header == header) return &s;
    return nullptr;
}

// Writes the pure identity URI of a 96-bit EPC; false, with `text` as it
// may have been left, where the EPC is not a valid encoding of its scheme:
// an unknown header, partition 7, a company prefix or reference with more
// digits than its partition allows.
bool PureIdentity(std::span<const std::uint8_t, kEpc96Bytes> epc, Text& text) {
    BitReader bits(epc);
    const Scheme* scheme = SchemeOf(static_cast<std::uint8_t>(bits.Take(8)));
    if (scheme == nullptr) return false;
    text.Append("urn:epc:id:");
    text.Append(scheme->name);
    text.Append(":");
    const char* separator = "";
    if (scheme->partitioned) {
        bits.Take(3);  // the filter value is no part of the identity
        const std::uint64_t partition = bits.Take(3);
        if (partition >= kPartitions) return false;
        const Width company = kCompanyPrefix[partition];
        const Width reference{static_cast<std::uint8_t>(scheme->pairBits - company.bits),
                              static_cast<std::uint8_t>(scheme->pairDigits - company.digits)};
        const std::uint64_t prefix = bits.Take(company.bits);
        const std::uint64_t rest = bits.Take(reference.bits);
        if (prefix >= kPowersOfTen[company.digits] || rest >= kPowersOfTen[reference.digits])
            return false;
        text.Padded(prefix, company.digits);
        text.Append(".");
        if (scheme->reference == Reference::Padded)
            text.Padded(rest, reference.digits);
        else
            text.Decimal(rest, 0);
        separator = ".";
    }
    for (std::uint8_t width : scheme->integers) {
        if (width == 0) break;
        text.Append(separator);
        text.Decimal(bits.Take(width), 0);
        separator = ".";
    }
    return true;
}

// The raw URI: the EPC's length in bits, the AFI where the toggle bit says
// the EPC is an ISO identifier, and the EPC's bits in hex.
void Raw(std::span<const std::uint8_t> block, Text& text) {
    const std::span<const std::uint8_t> epc = block.subspan(2);
    text.Append("urn:epc:raw:");
    text.Decimal(epc.size() * 8, 0);
    text.Append(".x");
    if (block[0] & 0x01) {
        text.Hex(block[1]);
        text.Append(".x");
    }
    for (std::uint8_t b : epc) text.Hex(b);
}

// `block` is a PC and exactly the EPC words it announces.
void Describe(std::span<const std::uint8_t> block, Text& text) {
    const bool iso = block[0] & 0x01;
    if (!iso && block.size() == 2 + kEpc96Bytes &&
        PureIdentity(block.subspan<2, kEpc96Bytes>(), text))
        return;
    text.Clear();
    Raw(block, text);
}

}  // namespace
}  // namespace uhf::epc

extern "C" {

UHF_API int32_t UHFEpcToUri(const uint8_t* pcEpc, int32_t length, char* uri, int32_t size) {
    if (pcEpc == nullptr || length < 2) return -1;
    const std::size_t announced = UHFPcEpcLength(pcEpc[0]);
    if (static_cast<std::size_t>(length) < announced) return -1;
    uhf::epc::Text text;
    uhf::epc::Describe({pcEpc, announced}, text);
    const std::string_view written = text.View();
    if (uri != nullptr && size > 0 && written.size() < static_cast<std::size_t>(size)) {
        for (std::size_t i = 0; i < written.size(); ++i) uri[i] = written[i];
        uri[written.size()] = '\0';
    }
    return static_cast<int32_t>(written.size());
}

}  // extern "C"
