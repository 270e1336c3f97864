// The seam of src/platform/syscalls.h with faults: see syscall_faults.h.
#include "syscall_faults.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "platform/syscalls.h"

namespace uhftest::syscalls {
namespace {

// Puts the library's system calls through wrappers in uhf::platform::sys that can fail on demand.
// Each wrapper but FreeAddrInfo first hands its call to Fails, which counts it and looks for an
// armed rule; with no such rule the real call is made, and Close makes it even when a rule
// applies. Rules, counters, the held output and the pretended device number sit in g_state, which
// Reset replaces whole, while g_open keeps the open descriptors across a Reset. A test arms its
// rules, runs the library and reads the counts before the next Reset clears them.
constexpr int kMaxRules = 8;

// A rule counts the calls that reach it, and a call failed by an earlier rule does not reach the
// later ones. Two rules that each fail one read therefore fail the first read and then the second.
struct Armed {
    Rule rule;
    unsigned seen = 0;  // matching calls so far
};

struct State {
    Armed rules[kMaxRules]{};
    int ruleCount = 0;
    unsigned calls[kCalls]{};
    unsigned failed = 0;
    // Above 0 the output is stuck; 0 lets the queue requests go to the kernel.
    int heldBytes = 0;
    unsigned closesHeld = 0;
    unsigned pretendMajor = 0;
    unsigned pretendMinor = 0;
    char lastOpenPath[4096] = {};
    int lowestUsed = -1;
};

State g_state;
// Ordered, so that the first element is the lowest open descriptor. It stays outside State because
// a Reset closes nothing.
std::set<int> g_open;

// Counts the call; true when a rule makes it fail, with what it returns in
// `result` and errno set.
template <class R>
bool Fails(Call call, R* result, unsigned long request = 0) {
    // Counted before the rules are tried, so Calls includes the calls that a rule makes fail.
    ++g_state.calls[static_cast<int>(call)];
    for (int i = 0; i < g_state.ruleCount; ++i) {
        Armed& a = g_state.rules[i];
        // Ioctl alone passes a request; the others pass 0, so a rule with a request matches no
        // other kind of call.
        if (a.rule.call != call || (a.rule.request != 0 && a.rule.request != request)) continue;
        // With after 2 and times 1 the calls get index 0, 1, 2, 3: the first two go through, index
        // 2 fails, and index 3 has reached 2 + 1 and goes through.
        const unsigned index = a.seen++;
        if (index < a.rule.after) continue;
        if (a.rule.times != 0 && index >= a.rule.after + a.rule.times) continue;
        ++g_state.failed;
        *result = static_cast<R>(a.rule.result);
        errno = a.rule.error;
        return true;
    }
    // `result` is left unset here, so a wrapper may read its `r` only after true.
    return false;
}

// Takes the -1 of a failed call as well, which passes through unrecorded.
int Opened(int fd) {
    if (fd >= 0) g_open.insert(fd);
    return fd;
}

// Notes a descriptor the library acts on the device through.
void Used(int fd) {
    if (g_state.lowestUsed < 0 || fd < g_state.lowestUsed) g_state.lowestUsed = fd;
}

// TIOCOUTQ asks a terminal for its unsent bytes, SIOCOUTQNSD a socket.
bool IsOutputQueueRequest(unsigned long request) {
    return request == TIOCOUTQ || request == SIOCOUTQNSD;
}

}  // namespace

const char* CallName(Call call) {
    // Indexed by the value of Call, so the names must keep the enum's order: EventFd is 22 and
    // takes the last of the 23.
    static const char* const kNames[kCalls] = {
        "open",       "close",     "fstat",       "isatty",  "tcgetsid", "flock",
        "ioctl",      "tcgetattr", "tcsetattr",   "tcflush", "poll",     "read",
        "write",      "nanosleep", "getaddrinfo", "socket",  "connect",  "getsockopt",
        "setsockopt", "send",      "shutdown",    "fcntl",   "eventfd",
    };
    return kNames[static_cast<int>(call)];
}

void Arm(const Rule& rule) {
    if (g_state.ruleCount < kMaxRules) g_state.rules[g_state.ruleCount++] = Armed{rule};
}

void Reset() {
    g_state = State{};
}

unsigned Calls(Call call) {
    return g_state.calls[static_cast<int>(call)];
}

unsigned Failed() {
    return g_state.failed;
}

int OpenDescriptors() {
    return static_cast<int>(g_open.size());
}

int LowestOpenDescriptor() {
    return g_open.empty() ? -1 : *g_open.begin();
}

int LowestDescriptorUsed() {
    return g_state.lowestUsed;
}

const char* LastOpenPath() {
    return g_state.lastOpenPath;
}

void HoldOutput(int bytes) {
    g_state.heldBytes = bytes;
}

unsigned ClosesWithOutputHeld() {
    return g_state.closesHeld;
}

void PretendDevice(unsigned major, unsigned minor) {
    g_state.pretendMajor = major;
    g_state.pretendMinor = minor;
}

}  // namespace uhftest::syscalls

namespace uhf::platform::sys {

using uhftest::syscalls::Call;
using uhftest::syscalls::Fails;
using uhftest::syscalls::g_open;
using uhftest::syscalls::g_state;
using uhftest::syscalls::Used;

int Open(const char* path, int flags) {
    int r;
    // Noted before the rules, so that the path of a failed open shows as well; the buffer keeps at
    // most 4095 characters of it.
    std::snprintf(g_state.lastOpenPath, sizeof g_state.lastOpenPath, "%s", path);
    if (Fails(Call::Open, &r)) return r;
    return uhftest::syscalls::Opened(::open(path, flags));
}

int Fcntl(int fd, int command, int argument) {
    int r;
    if (Fails(Call::Fcntl, &r)) return r;
    const int got = ::fcntl(fd, command, argument);
    // Other commands return flags or a status, which must not be recorded as a descriptor.
    return command == F_DUPFD_CLOEXEC ? uhftest::syscalls::Opened(got) : got;
}

int Close(int fd) {
    int r;
    const bool fail = Fails(Call::Close, &r);
    // The calls below may change errno, so the rule's error is kept here and put back last.
    const int error = errno;
    if (g_state.heldBytes > 0) ++g_state.closesHeld;
    // The descriptor is gone afterwards, also when close reports an error.
    g_open.erase(fd);
    const int closed = ::close(fd);
    if (!fail) return closed;
    errno = error;
    return r;
}

int Fstat(int fd, struct stat* st) {
    int r;
    if (Fails(Call::Fstat, &r)) return r;
    const int got = ::fstat(fd, st);
    // A failed fstat has filled in no node to disguise.
    if (got == 0 && (g_state.pretendMajor != 0 || g_state.pretendMinor != 0)) {
        // The file type is replaced, the permission bits stay.
        st->st_mode = S_IFCHR | (st->st_mode & 07777);
        st->st_rdev = makedev(g_state.pretendMajor, g_state.pretendMinor);
    }
    return got;
}

int IsATty(int fd) {
    int r;
    if (Fails(Call::IsATty, &r)) return r;
    return ::isatty(fd);
}

pid_t TcGetSid(int fd) {
    pid_t r;
    if (Fails(Call::TcGetSid, &r)) return r;
    return ::tcgetsid(fd);
}

int Flock(int fd, int operation) {
    int r;
    // Recorded before the rule is tried, so a call that fails still counts as use of the
    // descriptor.
    Used(fd);
    if (Fails(Call::Flock, &r)) return r;
    return ::flock(fd, operation);
}

int Ioctl(int fd, unsigned long request, int* value) {
    int r;
    Used(fd);
    if (Fails(Call::Ioctl, &r, request)) return r;
    if (g_state.heldBytes > 0 && uhftest::syscalls::IsOutputQueueRequest(request)) {
        *value = g_state.heldBytes;
        return 0;
    }
    return ::ioctl(fd, request, value);
}

int TcGetAttr(int fd, termios* t) {
    int r;
    if (Fails(Call::TcGetAttr, &r)) return r;
    return ::tcgetattr(fd, t);
}

int TcSetAttr(int fd, int actions, const termios* t) {
    int r;
    Used(fd);
    if (Fails(Call::TcSetAttr, &r)) return r;
    return ::tcsetattr(fd, actions, t);
}

int TcFlush(int fd, int queue) {
    int r;
    if (Fails(Call::TcFlush, &r)) return r;
    // Reached only when no rule failed the flush, so a failed one keeps the output held. TCIFLUSH
    // drops input and leaves it held too.
    if (queue == TCOFLUSH || queue == TCIOFLUSH) g_state.heldBytes = 0;
    return ::tcflush(fd, queue);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs) {
    int r;
    for (nfds_t i = 0; i < count; ++i) Used(fds[i].fd);
    if (Fails(Call::Poll, &r)) return r;
    return ::poll(fds, count, timeoutMs);
}

ssize_t Read(int fd, void* buffer, std::size_t size) {
    ssize_t r;
    Used(fd);
    if (Fails(Call::Read, &r)) return r;
    return ::read(fd, buffer, size);
}

ssize_t Write(int fd, const void* bytes, std::size_t size) {
    ssize_t r;
    Used(fd);
    if (Fails(Call::Write, &r)) return r;
    return ::write(fd, bytes, size);
}

int Nanosleep(const timespec* duration, timespec* left) {
    int r;
    if (Fails(Call::Nanosleep, &r)) return r;
    return ::nanosleep(duration, left);
}

int EventFd(unsigned initial, int flags) {
    int r;
    if (Fails(Call::EventFd, &r)) return r;
    return uhftest::syscalls::Opened(::eventfd(initial, flags));
}

int GetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** found) {
    int r;
    // `found` is not written when a rule fails the call.
    if (Fails(Call::GetAddrInfo, &r)) return r;
    return ::getaddrinfo(host, service, hints, found);
}

// Has no Call value, so it is neither counted nor made to fail.
void FreeAddrInfo(addrinfo* found) {
    ::freeaddrinfo(found);
}

int Socket(int domain, int type, int protocol) {
    int r;
    if (Fails(Call::Socket, &r)) return r;
    return uhftest::syscalls::Opened(::socket(domain, type, protocol));
}

int Connect(int fd, const sockaddr* address, socklen_t length) {
    int r;
    if (Fails(Call::Connect, &r)) return r;
    return ::connect(fd, address, length);
}

int GetSockOpt(int fd, int level, int name, void* value, socklen_t* length) {
    int r;
    if (Fails(Call::GetSockOpt, &r)) return r;
    return ::getsockopt(fd, level, name, value, length);
}

int SetSockOpt(int fd, int level, int name, const void* value, socklen_t length) {
    int r;
    if (Fails(Call::SetSockOpt, &r)) return r;
    return ::setsockopt(fd, level, name, value, length);
}

ssize_t Send(int fd, const void* bytes, std::size_t size, int flags) {
    ssize_t r;
    Used(fd);
    if (Fails(Call::Send, &r)) return r;
    return ::send(fd, bytes, size, flags);
}

int Shutdown(int fd, int how) {
    int r;
    if (Fails(Call::Shutdown, &r)) return r;
    return ::shutdown(fd, how);
}

}  // namespace uhf::platform::sys
