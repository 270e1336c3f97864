#include "parse.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gen2.h"
#include "uhf.h"

namespace uhftool {
namespace {

// Gives -1 for a character that is no hex digit; a caller must rule that out before it shifts the
// result into a byte.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a count of 1 goes without the "s": 0 gives "0 bytes", 1 gives "1 byte".
std::string Plural(std::size_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

Bytes ParseHex(const std::string& text, const std::string& what, std::size_t minBytes,
               std::size_t maxBytes, std::size_t multipleOf) {
    std::string s = text;
    // The prefix is cut from the copy, so errors can still quote `text` as it was given. A bare
    // "0x" leaves no digits and is judged by `minBytes` like any empty value.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
    Bytes out;
    // The first digit of a byte that waits for its second, or -1 between bytes. The separator test
    // and the odd-digit test both rely on it.
    int high = -1;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':' || c == ' ') {
            // A separator only stands between whole bytes.
            if (high >= 0 || out.empty() || i + 1 == s.size())
                throw UsageError(what + ": misplaced separator '" + std::string(1, c) + "' in \"" +
                                 text + "\"");
            continue;
        }
        const int d = HexDigit(c);
        if (d < 0) {
            throw UsageError(what + ": \"" + text + "\" is not hexadecimal (character '" +
                             std::string(1, c) + "')");
        }
        if (high < 0) {
            high = d;
        } else {
            // For "3C", `high` is 3 and `d` is 12, so 3 << 4 | 12 gives 0x3C.
            out.push_back(static_cast<std::uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // A digit still waiting means the last byte is half there: "ABC" gives 0xAB and leaves 12 in
    // `high`.
    if (high >= 0) throw UsageError(what + ": \"" + text + "\" has an odd number of hex digits");
    // The length is counted in decoded bytes, so neither the prefix nor separators count towards
    // it.
    if (out.size() < minBytes || out.size() > maxBytes) {
        std::string range = minBytes == maxBytes
                                ? Plural(minBytes, "byte")
                                : std::to_string(minBytes) + " to " + Plural(maxBytes, "byte");
        throw UsageError(what + ": " + Plural(out.size(), "byte") + " given, " + range +
                         " expected");
    }
    // Testing for more than 1 first also keeps a zero out of the modulo. With `multipleOf` 2,
    // three bytes are refused as not a whole number of 16-bit words.
    if (multipleOf > 1 && out.size() % multipleOf != 0) {
        throw UsageError(what + ": " + Plural(out.size(), "byte") + " is not a whole number of " +
                         std::to_string(multipleOf * 8) + "-bit words");
    }
    return out;
}

Bytes ParseHexExact(const std::string& text, const std::string& what, std::size_t count) {
    return ParseHex(text, what, count, count);
}

std::uint32_t ParseUnsigned(const std::string& text, const std::string& what, std::uint32_t lo,
                            std::uint32_t hi) {
    // Something must follow the prefix. A bare "0x" counts as decimal and then fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Ten characters are enough for 4294967295, and even ten hex digits stay below 2^40, so
    // `value` cannot overflow its 64 bits. Leading zeros count towards the ten.
    bool ok = !digits.empty() && digits.size() <= 10;
    std::uint64_t value = 0;
    for (char c : digits) {
        const int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0) {
            ok = false;
            break;
        }
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (!ok) throw UsageError(what + ": \"" + text + "\" is not a number");
    // Compared in 64 bits, so 4294967296 is refused instead of wrapping to 0. Since `hi` has 32
    // bits, the cast below loses nothing.
    if (value < lo || value > hi) {
        throw UsageError(what + ": " + text + " is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")");
    }
    return static_cast<std::uint32_t>(value);
}

double ParseSeconds(const std::string& text, const std::string& what, double max) {
    // Digits, at most one point, at least one digit: no signs, exponents,
    // "inf" or "nan", which strtod would take.
    std::size_t digits = 0, points = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else {
            // Dropping the digits counted so far makes the test below refuse the text: "1e3" ends
            // with 0 digits, not 1.
            digits = 0;
            break;
        }
    }
    // A lone "." has no digit and fails here, while "5." and ".5" pass.
    if (digits == 0 || points > 1 || text.size() > 12)
        throw UsageError(what + ": \"" + text + "\" is not a number of seconds");
    const double value = std::strtod(text.c_str(), nullptr);
    // Zero is well formed, so "0.0" gets this far and is refused here; `max` itself is allowed.
    if (value <= 0 || value > max) {
        char range[64];
        std::snprintf(range, sizeof range, " is out of range (more than 0, at most %g)", max);
        throw UsageError(what + ": " + text + range);
    }
    return value;
}

Bytes ParseTag(const std::string& epc, const std::string& pc) {
    if (epc.empty()) throw UsageError("--epc: no EPC given");
    // At least one word, and at most what leaves room for the two PC bytes within UHF_PC_EPC_MAX.
    const Bytes e = ParseHex(epc, "--epc", 2, UHF_PC_EPC_MAX - 2, 2);
    const std::size_t words = e.size() / 2;
    Bytes block;
    if (pc.empty()) {
        // An EPC of 12 bytes has 6 words, and 6 << 3 is 0x30, so its PC is 3000.
        block = {static_cast<std::uint8_t>(words << 3), 0x00};
    } else {
        block = ParseHexExact(pc, "--pc", 2);
        // The announced length includes the PC's own two bytes, hence the + 2 here and the - 1 in
        // the message: 14 bytes are 14 / 2 - 1 = 6 words. Only the first PC byte is checked; the
        // second is taken as given.
        if (UHFPcEpcLength(block[0]) != words * 2 + 2) {
            throw UsageError("--pc: " + Hex(block) + " announces " +
                             std::to_string(UHFPcEpcLength(block[0]) / 2 - 1) +
                             " EPC words, the EPC has " + std::to_string(words));
        }
    }
    block.insert(block.end(), e.begin(), e.end());
    return block;
}

std::uint8_t ParseBank(const std::string& text) {
    if (const auto bank = gen2::ValueOf(gen2::kBanks, text)) return *bank;
    // The number must be written just as to_string writes it, so "1" matches and "01" does not.
    for (const gen2::Name& b : gen2::kBanks)
        if (text == std::to_string(b.value)) return b.value;
    throw UsageError("--bank: \"" + text + "\" is not a memory bank (" + gen2::List(gen2::kBanks) +
                     " or 0..3)");
}

const char* BankName(std::uint8_t bank) {
    return gen2::NameOf(gen2::kBanks, bank, "?");
}

std::uint8_t ParseOnOff(const std::string& text, const std::string& what) {
    if (text == "on" || text == "1") return 1;
    if (text == "off" || text == "0") return 0;
    throw UsageError(what + ": \"" + text + "\" is neither on nor off");
}

namespace {

// The rates in the order of the library's baud indices.
constexpr std::uint32_t kRates[] = {9600, 19200, 57600, 115200};
// ParseBaud returns positions in kRates as the library's indices, so the build stops if the
// library's first or last index no longer fits the table.
static_assert(UHF_BAUD_9600 == 0 && UHF_BAUD_115200 == 3);

}  // namespace

std::uint8_t ParseBaud(const std::string& text) {
    for (std::uint8_t i = 0; i < std::size(kRates); ++i) {
        if (text == std::to_string(kRates[i])) return i;
    }
    throw UsageError("--baud: " + text + " is not one of 9600, 19200, 57600, 115200");
}

std::uint32_t BaudOfIndex(std::uint8_t index) {
    // An index past the table gives 0 instead of reading beyond its end.
    return index < std::size(kRates) ? kRates[index] : 0;
}

Bytes LoadPassword(const std::string& file, const char* envVariable) {
    std::string text;
    std::string source;
    // A named file wins over the environment. If it cannot be read that is an error, not a reason
    // to try the variable.
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            throw UsageError("--password-file: cannot read " + file + ": " + std::strerror(errno));
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        source = "--password-file " + file;
    } else if (const char* v = std::getenv(envVariable); v != nullptr && v[0] != '\0') {
        text = v;
        source = envVariable;
    } else {
        return Bytes(4, 0);
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    // The value is a secret: say what is wrong with it without showing it.
    std::size_t digits = 0;
    // Neither a "0x" prefix nor separators are accepted here. As each character is checked now,
    // the decoding below can use HexDigit without testing for -1.
    for (char c : text) {
        if (HexDigit(c) < 0) throw UsageError(source + ": the password is not hexadecimal");
        ++digits;
    }
    if (digits != 8) {
        throw UsageError(source + ": the password must be 8 hex digits (4 bytes), " +
                         std::to_string(digits) + " given");
    }
    Bytes out;
    for (std::size_t i = 0; i < 8; i += 2)
        out.push_back(static_cast<std::uint8_t>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1])));
    return out;
}

std::string PrintableText(const std::uint8_t* b, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes after the first zero are not looked at, so padding of any value there does no
        // harm.
        if (b[i] == 0) break;
        if (b[i] < 0x20 || b[i] > 0x7E) return "";
        s += static_cast<char>(b[i]);
    }
    return s;
}

std::string Fixed(double v, int decimals) {
    char buf[32];
    // snprintf cuts a result longer than 31 characters instead of running past the buffer.
    // Fixed(2.5, 2) gives "2.50".
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n, const char* separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += separator;
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 15];
    }
    return s;
}

TagName TagNameOf(const std::uint8_t* block, std::size_t n) {
    char uri[UHF_EPC_URI_MAX];
    const bool named = UHFEpcToUri(block, static_cast<std::int32_t>(n), uri, sizeof uri) >= 0;
    return {Hex(block, n < 2 ? n : 2), n > 2 ? Hex(block + 2, n - 2) : "", named ? uri : ""};
}

}  // namespace uhftool
