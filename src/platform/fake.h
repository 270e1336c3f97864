// The test double behind the platform table: a scripted serial line, a
// scripted tick counter and a recording I/O control driver. Unit tests and
// fuzzers link it in place of the POSIX backend, so deadlines, time-outs and
// the tick counter's wrap run instantly and every byte is observable.
//
// Time. The tick counter only moves when the double moves it: a read (a
// receive call) that finds no byte due advances it to the next scripted
// byte, or by the read time-out (550 ms) when none is due within that time,
// and reports NoByte in the latter case; a failed read costs `failedReadMs`.
// `tickPerRead` adds a fixed cost to every read.
//
// Blocks. A read shows one byte, as a port read byte by byte would; with
// `readBlock` set to n it shows up to n bytes that are due at once, as a
// port that reads its driver's queue in blocks does. The bytes of a block
// that the receiver did not consume are held: the next read shows them
// again at once, costing no time, as the POSIX backend's queue does.
//
// Receive queue. Scripted bytes "arrive" at their tick; a receive purge
// discards what has arrived by the current tick, never what is still to
// come. `ReplyAfterTransmit` schedules an answer to arrive right after the
// next drain (the end of the next transmitted request).
//
// Devices. Device 0 is the one Get() shows, opened by the name in its
// `serialDevice`; AddDevice adds more, each opened by its own name or path
// and with its own line, script and record. The clock, the driver, the
// device paths and the last error are device 0's for all of them.
//
// Memory. Everything the double keeps lives in growing containers that a
// Reset gives back: after one it holds nothing on the heap, so that a fuzz
// input that ends with a Reset frees all it allocated.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace uhf::platform::fake {

enum class EventKind : std::uint8_t {
    OpenSerial,
    CloseSerial,
    PurgeReceive,
    PurgeTransmit,
    Drain,
    SetupQueues,
    SetTimeouts,
    SetLineSettings,
    Sleep,
    DriverOpen,
    DriverControl,
    DriverClose,
};

struct Event {
    EventKind kind;
    std::uint32_t value = 0;          // sleep ms, control code, baud rate, write count at a purge
    std::vector<std::uint8_t> input;  // control input bytes
};

struct State {
    // Serial line.
    std::string serialDevice{"COM4:"};  // the name that opens (empty: none)
    bool serialOpen = false;
    std::vector<std::uint8_t> written;  // every byte written, in order
    std::vector<Event> events;
    Timeouts timeouts{0, 0, 0, 0, 0};
    std::uint32_t receiveQueueSize = 0;  // as the last SetupQueues asked
    std::uint32_t transmitQueueSize = 0;
    LineSettings line{9600, 7, 1, 2};       // what the port "had" before configuration
    std::uint32_t reads = 0;                // read (receive) calls so far
    std::uint32_t readBlock = 1;            // the most bytes one read shows
    std::uint32_t writes = 0;               // write calls so far
    std::int64_t failReadsFrom = -1;        // read calls with index >= this fail (-1: never)
    std::vector<std::uint32_t> failReadAt;  // read calls with these indices fail
    // What a failed read costs on the clock, like the POSIX backend's pause
    // after one, so that a receiver hunting through failures reaches its
    // deadline.
    std::uint32_t failedReadMs = 50;
    std::int64_t failWritesFrom = -1;  // write calls with index >= this fail
    bool failDrain = false;
    // The wake: armed, and wakes not yet used up by a receive.
    bool wakeArmed = false;
    std::uint32_t wakes = 0;
    // The errno each kind of failure reports (lastError).
    std::int32_t openErrno = ENOENT;  // a serial open of another name
    std::int32_t readErrno = EIO;
    std::int32_t writeErrno = EIO;
    std::int32_t drainErrno = ETIMEDOUT;
    // Non-zero: getting and setting line settings fail with this errno.
    std::int32_t lineSettingsErrno = 0;
    // Paths set through setDevicePath, by device name.
    std::map<std::string, std::string> devicePaths;

    // Clock.
    std::uint32_t tick = 1000;
    std::uint32_t tickPerRead = 0;
    std::uint32_t tickReads = 0;  // tickCount calls so far (device 0's)

    // Driver.
    bool driverPresent = true;
    std::int32_t driverOpenErrno = ENOENT;  // an open while the driver is absent
    std::int32_t driverControlErrno = 0;    // non-zero: every request fails with it
    int driverOpenHandles = 0;

    std::int32_t lastError = 0;
};

// Resets everything to a fresh double: COM4: exists and is the only device,
// the driver is present, tick 1000, nothing scripted, nothing recorded,
// nothing held on the heap.
void Reset();
State& Get();
// Adds a device opened by `name` (a path, for the handle interface); it is
// device 1, 2, ... in the order added.
State& AddDevice(const char* name);
State& GetDevice(std::size_t index);

// Scripts bytes that arrive at device `device` now, or at device 0 at the
// given tick.
void Incoming(std::span<const std::uint8_t> bytes, std::size_t device = 0);
void IncomingAt(std::uint32_t tick, std::span<const std::uint8_t> bytes);
// Scripts bytes that arrive `delayMs` after the device's next drain, that
// is right after its next request has gone out. Several calls queue several
// answers for successive requests.
void ReplyAfterTransmit(std::span<const std::uint8_t> bytes, std::uint32_t delayMs = 0,
                        std::size_t device = 0);

// Bytes scripted and not yet read (arrived or not).
std::size_t PendingIncoming(std::size_t device = 0);

// The driver requests recorded since the last Reset, as "open", "4", "10:F8",
// "close", ... for compact sequence assertions.
std::vector<std::string> DriverLog();

}  // namespace uhf::platform::fake
