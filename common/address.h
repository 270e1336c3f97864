// What the services take from their command lines and files alike: a
// network address as "HOST:PORT", "[V6]:PORT" or "HOST", and a serial
// line's rate as the library's baud index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace uhfcommon {

// Splits "HOST:PORT", "[V6]:PORT" or "HOST" (then defaultPort); a bare IPv6
// address needs its brackets. Ports run from 1 to 65535, or from 0 with
// allowZero (a listener on a port the kernel picks). False when malformed,
// and then host and port are unchanged.
bool ParseHostPort(const std::string& text, int defaultPort, std::string* host, int* port,
                   bool allowZero = false);

// 9600, 19200, 57600 or 115200 as UHF_BAUD_9600 .. UHF_BAUD_115200.
std::optional<std::uint8_t> BaudIndex(std::int64_t rate);

}  // namespace uhfcommon
