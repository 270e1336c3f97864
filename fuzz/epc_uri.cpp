// UHFEpcToUri on arbitrary blocks.
//
// Input: the PC+EPC block itself, `length` its size, copied into a heap
// block of exactly that size. Checked:
//   - -1 exactly for a block shorter than 2 bytes or than its PC announces;
//     otherwise a length below UHF_EPC_URI_MAX, the same for every size;
//   - a buffer of exactly the length plus one (on the heap) gets the URI and
//     its NUL; one a byte shorter, and size 0, are left as they were;
//   - the URI read back: a pure identity URI, encoded again by the
//     standard's encoding rules (written here from the standard's tables,
//     tests/epc/epc_schemes.h, sharing nothing with the library), gives the
//     EPC's bits back, less the filter and SSCC-96's unallocated bits, with
//     every component in its grammar (digits, padding, no leading zeros);
//     a raw URI is exactly the EPC's length, AFI and bits, and is given only
//     where the EPC has no pure identity.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epc_schemes.h"
#include "support.h"
#include "uhf.h"

using namespace uhffuzz;
using epctest::BitReader;
using epctest::BitWriter;
using epctest::Hex;
using epctest::kSchemes;
using epctest::Row;
using epctest::Scheme;
using uhftest::kCanary;

namespace {

std::string RawUri(const Bytes& block) {
    std::string uri = "urn:epc:raw:" + std::to_string((block.size() - 2) * 8) + ".x";
    if (block[0] & 0x01) uri += Hex({block[1]}) + ".x";
    return uri + Hex(Bytes(block.begin() + 2, block.end()));
}

const Scheme* SchemeWithHeader(std::uint8_t header) {
    for (const Scheme& s : kSchemes)
        if (s.header == header) return &s;
    return nullptr;
}

std::uint64_t PowerOfTen(int digits) {
    std::uint64_t p = 1;
    while (digits-- > 0) p *= 10;
    return p;
}

// Whether a 96-bit EPC of a known header is a valid encoding: a partition
// of the table, each field within its digits.
bool Valid(const Scheme& scheme, const Bytes& epc) {
    if (scheme.partitions.empty()) return true;
    BitReader bits(epc);
    bits.Take(8 + 3);
    const std::uint64_t partition = bits.Take(3);
    if (partition >= scheme.partitions.size()) return false;
    const Row& row = scheme.partitions[partition];
    return bits.Take(row.companyBits) < PowerOfTen(row.companyDigits) &&
           bits.Take(row.referenceBits) < PowerOfTen(row.referenceDigits);
}

std::vector<std::string_view> Split(std::string_view s, char by) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = s.find(by);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// A component of digits only, as a value below 2^64.
std::optional<std::uint64_t> Digits(std::string_view s) {
    if (s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// A plain integer: digits, no leading zero but for "0" itself, below 2^bits.
std::uint64_t Integer(std::string_view s, int bits) {
    const std::optional<std::uint64_t> v = Digits(s);
    Check(v.has_value() && !s.empty(), "an integer component that is not digits");
    Check(s.size() == 1 || s[0] != '0', "an integer component with a leading zero");
    Check(bits == 64 || *v < (std::uint64_t{1} << bits), "an integer too large for its bits");
    return *v;
}

// Encodes the pure identity URI again as the standard's encoding procedure
// does, with the filter and unallocated bits taken from `epc`, and checks
// that it gives `epc` back.
void CheckPureIdentity(std::string_view uri, const Bytes& block) {
    Check(!(block[0] & 0x01), "a pure identity for an ISO identifier");
    Check(block.size() == 14, "a pure identity for an EPC of other than 96 bits");
    const Bytes epc(block.begin() + 2, block.end());
    const Scheme* scheme = SchemeWithHeader(epc[0]);
    Check(scheme != nullptr, "a pure identity for an unknown header");
    const std::string prefix = std::string("urn:epc:id:") + scheme->name + ":";
    Check(uri.substr(0, prefix.size()) == prefix, "a pure identity of another scheme");
    const std::vector<std::string_view> parts = Split(uri.substr(prefix.size()), '.');
    const std::size_t pair = scheme->partitions.empty() ? 0 : 2;
    Check(parts.size() == pair + scheme->integers.size(), "a pure identity of too many parts");

    BitReader original(epc);
    BitWriter bits;
    bits.Put(original.Take(8), 8);
    if (pair != 0) {
        bits.Put(original.Take(3), 3);  // the filter value
        // The company prefix's length selects the partition.
        std::size_t partition = 0;
        while (partition < scheme->partitions.size() &&
               static_cast<std::size_t>(scheme->partitions[partition].companyDigits) !=
                   parts[0].size())
            ++partition;
        Check(partition < scheme->partitions.size(), "a company prefix of no partition's length");
        const Row& row = scheme->partitions[partition];
        const std::optional<std::uint64_t> company = Digits(parts[0]);
        Check(company.has_value(), "a company prefix that is not digits");
        bits.Put(partition, 3);
        bits.Put(*company, row.companyBits);
        if (scheme->plainReference) {
            const std::uint64_t reference = Integer(parts[1], row.referenceBits);
            Check(reference < PowerOfTen(row.referenceDigits), "a reference of too many digits");
            bits.Put(reference, row.referenceBits);
        } else {
            const std::optional<std::uint64_t> reference = Digits(parts[1]);
            Check(reference.has_value() &&
                      parts[1].size() == static_cast<std::size_t>(row.referenceDigits),
                  "a padded reference of other than its partition's digits");
            bits.Put(*reference, row.referenceBits);
        }
    }
    for (std::size_t i = 0; i < scheme->integers.size(); ++i) {
        const int width = scheme->integers[i];
        bits.Put(Integer(parts[pair + i], width), width);
    }
    int used = 8 + (pair != 0 ? 6 : 0);
    if (pair != 0) used += scheme->partitions[0].companyBits + scheme->partitions[0].referenceBits;
    for (int w : scheme->integers) used += w;
    BitReader rest(epc);
    rest.Take(used);
    bits.Put(rest.Take(96 - used), 96 - used);  // the unallocated bits
    Check(bits.bytes() == epc, "the pure identity does not encode the EPC's bits");
}

void CheckUri(const std::string& uri, const Bytes& block) {
    if (uri.rfind("urn:epc:raw:", 0) == 0) {
        Check(uri == RawUri(block), "a raw URI that is not the EPC's length, AFI and bits");
        const bool iso = block[0] & 0x01;
        if (!iso && block.size() == 14) {
            const Bytes epc(block.begin() + 2, block.end());
            const Scheme* scheme = SchemeWithHeader(epc[0]);
            Check(scheme == nullptr || !Valid(*scheme, epc), "a raw URI for a valid EPC");
        }
        return;
    }
    CheckPureIdentity(uri, block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the bytes given, on the heap.
    const Bytes given(data, data + size);
    const std::uint8_t* block = given.data();
    const std::int32_t length = static_cast<std::int32_t>(size);
    const std::int32_t n = UHFEpcToUri(block, length, nullptr, 0);
    const bool pcEpc = size >= 2 && size >= UHFPcEpcLength(given[0]);
    if (!pcEpc) {
        Check(n == -1, "no -1 for a block that is no PC+EPC block");
        char uri[UHF_EPC_URI_MAX];
        std::memset(uri, kCanary, sizeof uri);
        Check(UHFEpcToUri(block, length, uri, sizeof uri) == -1, "-1 only without a buffer");
        for (char c : uri) Check(c == static_cast<char>(kCanary), "written for a bad block");
        return 0;
    }
    Check(n >= 0 && n < UHF_EPC_URI_MAX, "a length out of range");
    const std::size_t count = static_cast<std::size_t>(n);
    const std::unique_ptr<char[]> fits(new char[count + 1]);
    std::memset(fits.get(), kCanary, count + 1);
    Check(UHFEpcToUri(block, length, fits.get(), n + 1) == n, "another length with a buffer");
    Check(fits[count] == '\0' && std::strlen(fits.get()) == count, "not the NUL after the URI");
    const std::unique_ptr<char[]> small(new char[count + 1]);
    std::memset(small.get(), kCanary, count + 1);
    Check(UHFEpcToUri(block, length, small.get(), n) == n, "another length, too small");
    for (std::size_t i = 0; i <= count; ++i)
        Check(small[i] == static_cast<char>(kCanary), "written to a buffer too small");
    const Bytes announced(given.begin(), given.begin() + UHFPcEpcLength(given[0]));
    CheckUri(std::string(fits.get(), count), announced);
    return 0;
}
