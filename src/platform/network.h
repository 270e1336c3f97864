// The POSIX backend's network transport: a reader's serial line reached
// through a serial device server, by a device path of the form
//   tcp://HOST:PORT       a raw TCP port; the server sets the line
//   rfc2217://HOST:PORT   Telnet with the Com Port option (RFC 2217); the
//                         library sets the line as on a terminal
// with HOST a name, an IPv4 address or an IPv6 address in brackets.
//
// The calls work on the socket like their system calls on a terminal, so
// that the backend's queues, deadlines and errors stay as they are: -1 (or
// false) with errno set on failure. Telnet is kept out of the data both
// ways: what `Receive` hands back are the line's bytes, and `Send` doubles
// every 0xFF. The transport keeps one connection's state per port the
// backend holds, found by its socket; every call takes the socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace uhf::platform::network {

// How long opening may take to connect, and then (RFC 2217) for the server
// to take up the Com Port option; and how long the server may take to
// answer the line settings.
inline constexpr int kConnectMs = 2000;
inline constexpr int kNegotiationMs = 2000;

// Whether `path` names a network port (by its scheme alone).
bool IsNetworkPath(const char* path);

struct Address {
    char host[256];  // without brackets
    char port[6];    // 1 to 65535, decimal
    bool rfc2217;
};
// Splits a network path; false (EINVAL) when it is not one of the two forms
// with a host and a port and nothing after them.
bool ParsePath(const char* path, Address* address);

// Resolves, connects with a bounded time and, for RFC 2217, negotiates the
// Com Port option. The socket, or -1 with errno: the resolver's or the
// connection's error, ETIMEDOUT when no address connected in time,
// EPROTONOSUPPORT when the server refused the Com Port option or did not
// answer.
int Open(const char* path);

// The line, which the backend has checked as for a terminal (a baud rate of
// the table, 8N1): over RFC 2217 sent to the server, whose answers must come
// within kNegotiationMs (else ETIMEDOUT) and match (else EINVAL). A raw port
// takes the line as the server has set it.
bool SetLine(int socket, const LineSettings& settings);
// The line as last confirmed: over RFC 2217 what the server answered to the
// last SetLine (0 for a setting it did not answer, the baud rate included);
// for a raw port a baud rate of 0, which the server's own configuration
// sets, and 8N1.
bool GetLine(int socket, LineSettings* settings);

// Like read(): the line's bytes, at most `size`. -1 with EAGAIN when only
// Telnet came, ECONNRESET when the server closed the connection, EPROTO
// when it broke the Telnet protocol, ETIMEDOUT when the Telnet answers due
// could not be sent by `deadline` (NowMs's clock).
ssize_t Receive(int socket, std::uint8_t* buffer, std::size_t size, std::int64_t deadline);
// Like write() of bytes that are already encoded (see `Encode`), without
// SIGPIPE when the server has gone.
ssize_t Send(int socket, const void* bytes, std::size_t size);
// How many bytes one data byte takes on the wire of `socket`'s connection,
// written to `out` (room for 2): doubled 0xFF over RFC 2217.
std::size_t Encode(int socket, std::uint8_t value, std::uint8_t* out);

// Discards what has arrived and not been read; over RFC 2217 also asks the
// server to purge what it has read from the line and not yet sent, and
// drops what still arrives until the server has answered, or for at most
// half a second (a server that skips an answer loses the line's bytes for
// no longer). What it sends goes out by `deadline`, or not at all.
void PurgeReceive(int socket, std::int64_t deadline);
// Bytes written and not yet sent by the kernel; false with errno.
bool Unsent(int socket, int* count);

void Close(int socket);

}  // namespace uhf::platform::network
