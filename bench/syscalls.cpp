// The counting wrappers. This file declares the C library functions itself
// and includes none of the headers that declare them, so that its
// definitions need not match each header's attributes.
#include "syscalls.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdarg>

struct pollfd;
struct termios;
struct timespec;

namespace uhfbench {
namespace {

thread_local bool t_counting = false;
thread_local CallCounts t_counts;

void Count(Call c) {
    if (t_counting) ++t_counts.calls[static_cast<std::size_t>(c)];
}

// The C library's definition of `name`, looked up once.
template <class F>
F Next(F& slot, const char* name) {
    F f = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

}  // namespace

std::uint64_t CallCounts::Total() const {
    std::uint64_t n = 0;
    for (std::uint64_t c : calls) n += c;
    return n;
}

const char* CallName(Call c) {
    switch (c) {
        case Call::Read:
            return "read";
        case Call::Write:
            return "write";
        case Call::Poll:
            return "poll";
        case Call::Ioctl:
            return "ioctl";
        case Call::Nanosleep:
            return "nanosleep";
        case Call::kCount:
            break;
    }
    return "?";
}

void StartCounting() {
    t_counts = CallCounts{};
    t_counting = true;
}

CallCounts StopCounting() {
    t_counting = false;
    return t_counts;
}

}  // namespace uhfbench

using uhfbench::Call;
using uhfbench::Count;
using uhfbench::Next;

extern "C" {

ssize_t read(int fd, void* buffer, size_t size) {
    static ssize_t (*real)(int, void*, size_t);
    Count(Call::Read);
    return Next(real, "read")(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    static ssize_t (*real)(int, const void*, size_t);
    Count(Call::Write);
    return Next(real, "write")(fd, buffer, size);
}

int poll(struct pollfd* fds, unsigned long count, int timeout) {
    static int (*real)(struct pollfd*, unsigned long, int);
    Count(Call::Poll);
    return Next(real, "poll")(fds, count, timeout);
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    Count(Call::Ioctl);
    return Next(real, "ioctl")(fd, request, argument);
}

int tcflush(int fd, int queue) {
    static int (*real)(int, int);
    Count(Call::Ioctl);
    return Next(real, "tcflush")(fd, queue);
}

int tcgetattr(int fd, struct termios* t) {
    static int (*real)(int, struct termios*);
    Count(Call::Ioctl);
    return Next(real, "tcgetattr")(fd, t);
}

int tcsetattr(int fd, int when, const struct termios* t) {
    static int (*real)(int, int, const struct termios*);
    Count(Call::Ioctl);
    return Next(real, "tcsetattr")(fd, when, t);
}

int isatty(int fd) {
    static int (*real)(int);
    Count(Call::Ioctl);
    return Next(real, "isatty")(fd);
}

int nanosleep(const struct timespec* wanted, struct timespec* left) {
    static int (*real)(const struct timespec*, struct timespec*);
    Count(Call::Nanosleep);
    return Next(real, "nanosleep")(wanted, left);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
    static int (*real)(clockid_t, struct timespec*);
    if (uhfbench::t_counting) ++uhfbench::t_counts.clockReads;
    return Next(real, "clock_gettime")(clock, now);
}

}  // extern "C"
