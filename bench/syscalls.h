// Counts the system calls one thread makes. The benchmark executable defines
// the C library's system-call wrappers that libuhf.so imports (read, write,
// poll, ioctl and the termios calls: every call an exchange
// can make); the dynamic linker binds the
// library's calls to these definitions, which count and then forward to the
// C library. Only the thread that enabled counting is counted, so the
// simulator's thread in the same process does not disturb the figures.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace uhfbench {

enum class Call : std::uint8_t {
    Read,
    Write,
    Poll,
    Ioctl,  // tcflush, tcgetattr, tcsetattr and isatty are ioctls as well, counted as such
    Nanosleep,
    kCount,
};

struct CallCounts {
    std::array<std::uint64_t, static_cast<std::size_t>(Call::kCount)> calls{};
    std::uint64_t clockReads = 0;  // clock_gettime: served by the vDSO, no system call

    std::uint64_t Total() const;
    std::uint64_t Of(Call c) const { return calls[static_cast<std::size_t>(c)]; }
    CallCounts& operator+=(const CallCounts& other);
};

const char* CallName(Call c);

// Starts counting on the calling thread from zero.
void StartCounting();
// Stops counting on the calling thread and returns what was counted.
CallCounts StopCounting();

// A serial line's transmit queue, simulated for the calling thread: while
// it runs, every byte the thread writes takes 10 bits of `baud` on the line
// after the bytes written before it, TIOCOUTQ answers with the bytes not yet
// sent (rounded up) instead of asking the driver, and a transmit flush
// empties the simulated queue. A pseudo-terminal reports an empty transmit
// queue at once; this gives a drain the queue of a real UART to wait for.
void StartLineSimulation(unsigned baud);
struct DrainEnds {
    // For each write that the simulated queue held: nanoseconds from the
    // moment its last byte left the line to the first TIOCOUTQ that saw the
    // queue empty.
    std::vector<double> lateNs;
    // Nanoseconds of line time of each of those writes' queues.
    std::vector<double> lineNs;
};
DrainEnds StopLineSimulation();

}  // namespace uhfbench
