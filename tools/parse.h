// Strict parsing of the tool's arguments: hexadecimal byte strings,
// integers with a range, memory banks, on/off states. Every bad value is a
// UsageError with one line that names the argument and what is wrong, so
// that nothing reaches the module before all arguments are known good.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors.h"

namespace uhftool {

using Bytes = std::vector<std::uint8_t>;

// Hexadecimal bytes: an even number of digits, optionally with a leading
// "0x" and with ':' or ' ' between bytes. `what` names the argument in
// errors. `minBytes`/`maxBytes` bound the length; `multipleOf` demands whole
// units (2 for 16-bit words).
Bytes ParseHex(const std::string& text, const std::string& what, std::size_t minBytes,
               std::size_t maxBytes, std::size_t multipleOf = 1);

// Exactly `count` bytes of hexadecimal.
Bytes ParseHexExact(const std::string& text, const std::string& what, std::size_t count);

// An unsigned integer, decimal or 0x-prefixed hexadecimal, in [lo, hi].
std::uint32_t ParseUnsigned(const std::string& text, const std::string& what, std::uint32_t lo,
                            std::uint32_t hi);

// A number of seconds, decimal with an optional fraction ("2", "0.5"), in
// (0, max].
double ParseSeconds(const std::string& text, const std::string& what, double max);

// A tag named by its EPC (hexadecimal, whole 16-bit words, at most 62
// bytes) and optionally its PC word (2 bytes). Without a PC the tool makes
// the one a plain tag reports: the EPC's word count in the top five bits,
// no flags. A given PC must announce the EPC's length. Returns the PC
// followed by the EPC, as the library names tags.
Bytes ParseTag(const std::string& epc, const std::string& pc);

// A memory bank: reserved|epc|tid|user or 0..3.
std::uint8_t ParseBank(const std::string& text);
const char* BankName(std::uint8_t bank);

// on|off|1|0.
std::uint8_t ParseOnOff(const std::string& text, const std::string& what);

// The baud rate 9600|19200|57600|115200 as the library's index 0..3.
std::uint8_t ParseBaud(const std::string& text);
std::uint32_t BaudOfIndex(std::uint8_t index);

// A password of four bytes from a file (hexadecimal, surrounding white
// space allowed) or from the named environment variable; zero when neither
// is given. The value itself never appears in an error message.
Bytes LoadPassword(const std::string& file, const char* envVariable);

// Bytes as text up to the first zero byte (a firmware version), or "" when
// any byte before it is not printable ASCII.
std::string PrintableText(const std::uint8_t* bytes, std::size_t n);

// `v` with `decimals` digits after the point.
std::string Fixed(double v, int decimals);

std::string Hex(const std::uint8_t* bytes, std::size_t n, const char* separator = "");
inline std::string Hex(const Bytes& b, const char* separator = "") {
    return Hex(b.data(), b.size(), separator);
}

// A PC+EPC block as the tool names a tag: its PC and its EPC in hex, each ""
// where a block too short lacks it.
struct TagName {
    std::string pc, epc;
    std::string uri;  // UHFEpcToUri's; empty for a block that is none
};
TagName TagNameOf(const std::uint8_t* block, std::size_t n);

}  // namespace uhftool
