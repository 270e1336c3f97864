// The test side of the POSIX backend's system call seam
// (src/platform/syscalls.h), linked in place of syscalls.cpp into the
// library that the backend's failure tests run (uhf_faults). Every call goes
// to the system unless a rule makes it fail; the library's own calls are the
// only ones that pass here, so the simulated module and the test itself are
// never touched by a rule.
//
// Beside failures it plays two things a pseudo-terminal cannot: a line whose
// output does not move (hardware flow control held off by the other side),
// and a node with another device number (the console, a virtual console).
#pragma once

#include <cstdint>

namespace uhftest::syscalls {

enum class Call : std::uint8_t {
    Open,
    Close,
    Fstat,
    IsATty,
    TcGetSid,
    Flock,
    Ioctl,
    TcGetAttr,
    TcSetAttr,
    TcFlush,
    Poll,
    Read,
    Write,
    Nanosleep,
    GetAddrInfo,
    Socket,
    Connect,
    GetSockOpt,
    SetSockOpt,
    Send,
    Shutdown,
    Fcntl,
    EventFd,
};
inline constexpr int kCalls = 23;

const char* CallName(Call call);

// Makes calls of one kind fail: the first `after` of them (of `request`
// only, for Ioctl, when it is not 0) go to the system, then `times` of them
// (0: every one from then on) return `result` with errno set to `error`,
// doing nothing. `result` 0 plays a poll that timed out, a read at the end
// of the stream, a write that took nothing, isatty's "not a terminal"; for
// GetAddrInfo it is the resolver's code (EAI_*).
struct Rule {
    Call call;
    int error;
    unsigned after = 0;
    unsigned times = 1;
    unsigned long request = 0;
    int result = -1;
};

// Adds a rule (at most eight at a time).
void Arm(const Rule& rule);
// No rules, no calls counted, the line's output moving, every node its own
// device number.
void Reset();

// Calls of one kind made since the last Reset, and how many of all kinds a
// rule made fail.
unsigned Calls(Call call);
unsigned Failed();

// Descriptors the library opened (open, socket, fcntl's duplicates) and has
// not closed, and the lowest of them (-1: none).
int OpenDescriptors();
int LowestOpenDescriptor();
// The lowest descriptor the library read, wrote, polled, locked or set a
// terminal through since the last Reset (-1: none).
int LowestDescriptorUsed();
// The path of the library's last open since the last Reset (empty: none).
const char* LastOpenPath();

// The line's output does not move: TIOCOUTQ (and SIOCOUTQNSD) report
// `bytes` waiting until the output queue is flushed (TCOFLUSH, TCIOFLUSH).
// A close while they wait is one the kernel would hold for the port's
// closing_wait (30 s by default): counted, and the descriptor closed.
void HoldOutput(int bytes);
unsigned ClosesWithOutputHeld();

// fstat reports every node as a character device with this number (0, 0:
// as it is).
void PretendDevice(unsigned major, unsigned minor);

}  // namespace uhftest::syscalls
