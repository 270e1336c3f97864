#include <vector>

#include "messages.h"
#include "uhf.h"

namespace uhfd {
namespace {

// The pure-identity URI of the tag data standard where the EPC is in one
// of its schemes, else the raw one; empty for a block that is no PC+EPC.
std::string Uri(std::span<const std::uint8_t> pcEpc) {
    char uri[UHF_EPC_URI_MAX];
    const std::int32_t n =
        UHFEpcToUri(pcEpc.data(), static_cast<std::int32_t>(pcEpc.size()), uri, sizeof uri);
    if (n < 0 || n >= static_cast<std::int32_t>(sizeof uri)) return "";
    return std::string(uri, static_cast<std::size_t>(n));
}

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

TagIdentity IdentityOf(std::span<const std::uint8_t> pcEpc) {
    TagIdentity t;
    if (pcEpc.size() < 2) return t;
    t.pc = Hex(pcEpc.first(2));
    t.epc = Hex(pcEpc.subspan(2));
    t.uri = Uri(pcEpc);
    return t;
}

std::string UriOf(std::string_view pcHex, std::string_view epcHex) {
    const std::string hex = std::string(pcHex) + std::string(epcHex);
    std::vector<std::uint8_t> block;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = Digit(hex[i]), lo = Digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return "";
        block.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return Uri(block);
}

}  // namespace uhfd
