// The counting wrappers. This file declares the C library functions itself
// and includes none of the headers that declare them, so that its
// definitions need not match each header's attributes.
#include "syscalls.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdarg>
#include <utility>

// Forward declarations are enough here because the wrappers only pass these pointers on and never
// look inside them.
struct pollfd;
struct termios;
struct timespec;

namespace uhfbench {
namespace {

// Counting and simulation state is per thread, so a run records only calls made by the thread that
// started it, and no locking is needed.
thread_local bool t_counting = false;
thread_local CallCounts t_counts;

// The line simulation of the calling thread.
struct Line {
    bool on = false;
    unsigned baud = 0;
    std::int64_t freeAtNs = 0;    // when the last byte written leaves the line
    std::int64_t queuedAtNs = 0;  // when the queue last started to fill
    bool awaitingEmpty = false;   // written to, not yet seen empty
    DrainEnds ends;
};
thread_local Line t_line;

// The request numbers and queue selectors of the Linux terminal ioctls
// that the simulation answers (this file includes no header that has them).
constexpr unsigned long kTiocoutq = 0x5411;
constexpr int kTcoflush = 1;
constexpr int kTcioflush = 2;
constexpr clockid_t kClockMonotonic = 1;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kBitsPerByte = 10;

void Count(Call c) {
    // Calls made outside a StartCounting/StopCounting pair on this thread pass through uncounted.
    if (t_counting) ++t_counts.calls[static_cast<std::size_t>(c)];
}

// The C library's definition of `name`, looked up once.
template <class F>
F Next(F& slot, const char* name) {
    F f = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (f == nullptr) {
        // RTLD_NEXT skips the wrapper in this file and finds the next definition in search order;
        // a plain lookup could return the wrapper itself and recurse forever. Two threads may both
        // see null and look the name up twice, but they store the same address.
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

// Stands in for struct timespec, which is only forward declared here, so NowNs has a complete type
// to allocate and read.
struct Timespec {
    long tv_sec;
    long tv_nsec;
};
// Shared by NowNs and the clock_gettime wrapper. NowNs calls through it directly, so the
// simulation's own clock reads never show up in clockReads.
int (*g_clockGettime)(clockid_t, struct timespec*);

std::int64_t NowNs() {
    Timespec t{};
    Next(g_clockGettime, "clock_gettime")(kClockMonotonic, reinterpret_cast<struct timespec*>(&t));
    return static_cast<std::int64_t>(t.tv_sec) * kNsPerSecond + t.tv_nsec;
}

void LineWrote(std::int64_t bytes) {
    if (!t_line.on || bytes <= 0) return;
    const std::int64_t now = NowNs();
    // An idle line starts a new busy stretch now; a busy one keeps its start, and the new bytes go
    // out after those already queued.
    if (t_line.freeAtNs <= now) {
        t_line.freeAtNs = now;
        t_line.queuedAtNs = now;
    }
    // Each byte costs ten bit times: 12 bytes at 115200 baud add 120 * 1e9 / 115200 = 1,041,666
    // ns.
    t_line.freeAtNs += bytes * kBitsPerByte * kNsPerSecond / t_line.baud;
    t_line.awaitingEmpty = true;
}

// The bytes the simulated queue still holds.
int LinePending() {
    const std::int64_t now = NowNs();
    if (t_line.freeAtNs > now) {
        const std::int64_t bitsNs = (t_line.freeAtNs - now) * t_line.baud;
        // Rounds up, so a partly sent byte still counts as pending and zero means the line is
        // really empty. With 520,833 ns left at 115200 baud, 5.99 bytes become 6.
        return static_cast<int>((bitsNs + kBitsPerByte * kNsPerSecond - 1) /
                                (kBitsPerByte * kNsPerSecond));
    }
    // Only the first query that finds the line empty records a drain: how late that query came,
    // and how long the line was busy. Later queries just return 0.
    if (t_line.awaitingEmpty) {
        t_line.awaitingEmpty = false;
        t_line.ends.lateNs.push_back(static_cast<double>(now - t_line.freeAtNs));
        t_line.ends.lineNs.push_back(static_cast<double>(t_line.freeAtNs - t_line.queuedAtNs));
    }
    return 0;
}

void LineFlushed() {
    if (!t_line.on) return;
    // The discarded bytes no longer occupy the line, and clearing awaitingEmpty keeps the flush
    // from being recorded as a drain.
    t_line.freeAtNs = NowNs();
    t_line.awaitingEmpty = false;
}

}  // namespace

void StartLineSimulation(unsigned baud) {
    t_line = Line{};
    // A baud of 0 leaves the simulation off, which also keeps LineWrote from dividing by zero.
    t_line.on = baud != 0;
    t_line.baud = baud;
}

DrainEnds StopLineSimulation() {
    t_line.on = false;
    // Hands the samples over by move; a drain that no query has yet seen is not among them.
    return std::move(t_line.ends);
}

CallCounts& CallCounts::operator+=(const CallCounts& other) {
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i] += other.calls[i];
    clockReads += other.clockReads;
    return *this;
}

// Sums the wrapped calls only; clockReads is kept apart and not included.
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
    const ssize_t n = Next(real, "write")(fd, buffer, size);
    // Uses the count the real write returned, so a short write queues only the accepted bytes and
    // a failed one (-1) queues nothing.
    uhfbench::LineWrote(n);
    return n;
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
    // Answered from the simulation without asking the driver, but already counted, since the
    // caller did make the request.
    if (uhfbench::t_line.on && request == uhfbench::kTiocoutq) {
        *static_cast<int*>(argument) = uhfbench::LinePending();
        return 0;
    }
    return Next(real, "ioctl")(fd, request, argument);
}

int tcflush(int fd, int queue) {
    static int (*real)(int, int);
    Count(Call::Ioctl);
    // Only the selectors that discard output empty the simulated queue; the real flush runs in
    // every case.
    if (queue == uhfbench::kTcoflush || queue == uhfbench::kTcioflush) uhfbench::LineFlushed();
    return Next(real, "tcflush")(fd, queue);
}

int tcgetattr(int fd, struct termios* t) {
    static int (*real)(int, struct termios*);
    // The terminal helpers tcflush, tcgetattr, tcsetattr and isatty are all tallied under Ioctl.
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
    // Clock reads have their own counter rather than a Call entry, so they stay out of Total.
    if (uhfbench::t_counting) ++uhfbench::t_counts.clockReads;
    return Next(uhfbench::g_clockGettime, "clock_gettime")(clock, now);
}

}  // extern "C"
