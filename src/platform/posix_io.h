// What the POSIX backend's files (posix.cpp, network.cpp) share: the
// monotonic clock in milliseconds, a poll against a deadline, and writing a
// whole buffer to a non-blocking descriptor, through the system calls of
// syscalls.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/syscalls.h"

namespace uhf::platform {

inline std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for `events` on fd for at most `timeoutMs`, retrying on EINTR
// against the same deadline. Returns the revents, 0 on time-out, -1 on error.
inline int PollFor(int fd, short events, int timeoutMs) {
    const std::int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        pollfd p{fd, events, 0};
        const std::int64_t left = deadline - NowMs();
        const int r = sys::Poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// The lowest descriptor the library keeps: 0, 1 and 2 are the standard
// input, output and error, and a caller that has closed one of them must
// never find a device there (its output would be written into the line).
inline constexpr int kLowestDescriptor = 3;

// Moves a descriptor just opened to kLowestDescriptor or above (closing it
// where it was), with close-on-exec. The descriptor to keep, or -1 with
// errno, nothing left open.
inline int AboveStandardStreams(int fd) {
    if (fd < 0 || fd >= kLowestDescriptor) return fd;
    const int moved = sys::Fcntl(fd, F_DUPFD_CLOEXEC, kLowestDescriptor);
    const int error = errno;
    sys::Close(fd);
    errno = error;
    return moved;
}

// A call that writes like write(2).
using WriteCall = ssize_t (*)(int fd, const void* bytes, std::size_t length);

// No deadline beyond the stall limit of WriteAll.
inline constexpr std::int64_t kNoDeadline = INT64_MAX;

// Milliseconds from now to `deadline` (NowMs's clock), at least 0.
inline int MsUntil(std::int64_t deadline) {
    if (deadline == kNoDeadline) return INT32_MAX;
    const std::int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Writes `length` bytes to a non-blocking `fd` with `put`, giving a stall in
// the progress `waitMs` to clear, and all of it until `deadline`. 0 when all
// went out, else the errno that stopped it (ETIMEDOUT for a stall or the
// deadline, EIO for a line that hung up).
inline int WriteAll(int fd, const std::uint8_t* bytes, std::size_t length, int waitMs,
                    std::size_t* sent, WriteCall put = sys::Write,
                    std::int64_t deadline = kNoDeadline) {
    while (*sent < length) {
        const ssize_t n = put(fd, bytes + *sent, length - *sent);
        if (n > 0) {
            *sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return errno;
        const int left = MsUntil(deadline);
        if (left == 0) return ETIMEDOUT;
        const int revents = PollFor(fd, POLLOUT, left < waitMs ? left : waitMs);
        if (revents < 0) return errno;
        if (revents == 0) return ETIMEDOUT;
        if (revents & (POLLERR | POLLHUP)) return EIO;
    }
    return 0;
}

}  // namespace uhf::platform
