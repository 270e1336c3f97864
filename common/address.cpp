/*
 * Turns the text of an address into a host and a port, and a line rate into a small index,
 * refusing malformed input by return value.
 */
#include "address.h"

#include <array>

namespace uhfcommon {

bool ParseHostPort(const std::string& text, int defaultPort, std::string* host, int* port,
                   bool allowZero) {
    std::string h = text;
    std::string p;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return false;
        // "[::1]:80" closes its bracket at 4, so the host is "::1" and the rest ":80"; "[::1]"
        // alone leaves the port text empty and defaultPort stands.
        h = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            p = rest.substr(1);
            if (p.empty()) return false;
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon) return false;  // a bare IPv6 address needs brackets
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (p.empty()) return false;
    }
    if (h.empty()) return false;
    int n = defaultPort;
    if (!p.empty()) {
        // At most five digits, and digits only, keep stoi from throwing: 99999 still converts and
        // then fails the range check.
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        n = std::stoi(p);
        if (n < (allowZero ? 0 : 1) || n > 65535) return false;
    }
    *host = h;
    *port = n;
    return true;
}

std::optional<std::uint8_t> BaudIndex(std::int64_t rate) {
    constexpr std::array<std::int64_t, 4> kBauds = {9600, 19200, 57600, 115200};
    for (std::size_t i = 0; i < kBauds.size(); ++i)
        if (kBauds[i] == rate) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

}  // namespace uhfcommon
