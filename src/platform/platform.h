// The operating-system layer: every service the protocol core needs from the
// machine, as one table of operations. Exactly one backend defines `kBackend`
// and is linked in at build time:
//   posix.cpp - termios serial ports, the monotonic clock, a driver node
//               reached by path (the shipped library);
//   fake.cpp  - a scripted test double (unit tests and fuzzers).
// The protocol core calls only the inline wrappers below and never knows
// which backend it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace uhf::platform {

// An open serial port or driver handle; kNoHandle is "no port". Every
// operation on kNoHandle fails (reads and writes) or does nothing.
using Handle = int;
inline constexpr Handle kNoHandle = -1;

// Outcome of a receive.
enum class ReadOutcome : std::uint8_t {
    Failure,  // the read failed (device gone, I/O error, no port)
    Bytes,    // received bytes are shown
    NoByte,   // the read time-out ran out before a byte came
    // The read failed for good: the port can never bring another byte (a
    // network stream broken beyond repair), so nobody should wait for one.
    Broken,
    Woken,  // the port's wake came before a byte (see `wake`)
};

// The serial time-outs, in milliseconds. A receive waits at most
// readTotalMultiplier + readTotalConstant for a byte; a one-byte write gives
// up after writeTotalMultiplier + writeTotalConstant.
struct Timeouts {
    std::uint32_t readInterval;
    std::uint32_t readTotalMultiplier;
    std::uint32_t readTotalConstant;
    std::uint32_t writeTotalMultiplier;
    std::uint32_t writeTotalConstant;
};

// The line settings the link changes; everything else the port has stays.
struct LineSettings {
    std::uint32_t baudRate;
    std::uint8_t byteSize;  // data bits
    std::uint8_t parity;    // 0: none, 1: odd, 2: even
    std::uint8_t stopBits;  // 0: one stop bit, 2: two
};

enum class Queue : std::uint8_t { Receive, Transmit };

struct Backend {
    // Device names. `deviceName` is a DOS-style name such as "COM4:" or
    // "MIO1:"; the backend decides which device it reaches, unless the
    // caller named a path for it here (null: back to the backend's own
    // choice). False, changing nothing, for a path the backend cannot take.
    bool (*setDevicePath)(const char* deviceName, const char* path);

    // Serial port. The open is exclusive, for reading and writing, of an
    // existing device only. A backend holds one port per reader, each with
    // its own state: every operation below works on the port it is given.
    Handle (*openSerial)(const char* deviceName);
    // The same for a port named by the path the backend reaches (what a
    // device name resolves to), without a device name in between.
    Handle (*openSerialPath)(const char* path);
    void (*setupQueues)(Handle port, std::uint32_t receiveSize, std::uint32_t transmitSize);
    void (*setTimeouts)(Handle port, const Timeouts& timeouts);
    bool (*getLineSettings)(Handle port, LineSettings* settings);
    bool (*setLineSettings)(Handle port, const LineSettings& settings);
    // Discards received-and-unread bytes, or written-and-unsent bytes.
    void (*purge)(Handle port, Queue queue);
    // Receiving is in blocks: `receive` shows the received bytes not yet
    // taken, in arrival order, waiting for at most one read time-out when
    // there are none; `consume` takes the first `count` of them, and the
    // rest stay for the next receive. A backend that decodes what it reads
    // (a network port's own protocol) shows the decoded bytes. The bytes
    // shown stay valid until the next call on the port; with Bytes there
    // is at least one.
    ReadOutcome (*receive)(Handle port, std::span<const std::uint8_t>* bytes);
    void (*consume)(Handle port, std::size_t count);
    // How many received bytes the port holds that the next receive shows at
    // once, without asking the system or waiting (0: that receive may
    // wait). Asks the system nothing itself.
    std::size_t (*held)(Handle port);
    bool (*writeByte)(Handle port, std::uint8_t value);
    // Returns once every written byte has left; false if they could not.
    bool (*drain)(Handle port);
    // With the wake armed (`on`), a receive on the port that waits for
    // bytes also returns, with Woken, as soon as `wake` is called, from any
    // thread; a wake that comes while no receive waits makes the next one
    // return at once, and is used up by it. Disarmed, receives wait as
    // before and a wake is dropped. Arming can fail (false, errno).
    bool (*armWake)(Handle port, bool on);
    void (*wake)(Handle port);
    void (*closeSerial)(Handle port);

    // Milliseconds since some fixed moment, wrapping at 2^32.
    std::uint32_t (*tickCount)();
    void (*sleepMs)(std::uint32_t milliseconds);

    // The I/O control driver ("MIO1:"): open exclusively, send control
    // requests with no or one input byte and no output (false when the
    // request could not be delivered), close.
    Handle (*openDriver)(const char* deviceName);
    bool (*driverControl)(Handle driver, std::uint32_t code, const std::uint8_t* input,
                          std::uint32_t inputSize);
    void (*closeDriver)(Handle driver);

    // The system's error number (errno) of the last operation above that
    // failed on the calling thread: an open, a line setting, a read, a
    // write, a drain, a driver request. Never 0 after a failure.
    std::int32_t (*lastError)();
};

// Defined by the backend linked into this build.
extern const Backend kBackend;

inline bool SetDevicePath(const char* name, const char* path) {
    return kBackend.setDevicePath(name, path);
}
inline Handle OpenSerial(const char* name) {
    return kBackend.openSerial(name);
}
inline Handle OpenSerialPath(const char* path) {
    return kBackend.openSerialPath(path);
}
inline void SetupQueues(Handle h, std::uint32_t rx, std::uint32_t tx) {
    kBackend.setupQueues(h, rx, tx);
}
inline void SetTimeouts(Handle h, const Timeouts& t) {
    kBackend.setTimeouts(h, t);
}
inline bool GetLineSettings(Handle h, LineSettings* s) {
    return kBackend.getLineSettings(h, s);
}
inline bool SetLineSettings(Handle h, const LineSettings& s) {
    return kBackend.setLineSettings(h, s);
}
inline void Purge(Handle h, Queue q) {
    kBackend.purge(h, q);
}
inline ReadOutcome Receive(Handle h, std::span<const std::uint8_t>* bytes) {
    return kBackend.receive(h, bytes);
}
inline void Consume(Handle h, std::size_t count) {
    kBackend.consume(h, count);
}
inline std::size_t Held(Handle h) {
    return kBackend.held(h);
}
inline bool WriteByte(Handle h, std::uint8_t value) {
    return kBackend.writeByte(h, value);
}
inline bool Drain(Handle h) {
    return kBackend.drain(h);
}
inline bool ArmWake(Handle h, bool on) {
    return kBackend.armWake(h, on);
}
inline void Wake(Handle h) {
    kBackend.wake(h);
}
inline void CloseSerial(Handle h) {
    kBackend.closeSerial(h);
}
inline std::uint32_t TickCount() {
    return kBackend.tickCount();
}
inline void SleepMs(std::uint32_t ms) {
    kBackend.sleepMs(ms);
}
inline Handle OpenDriver(const char* name) {
    return kBackend.openDriver(name);
}
inline bool DriverControl(Handle h, std::uint32_t code, const std::uint8_t* input,
                          std::uint32_t size) {
    return kBackend.driverControl(h, code, input, size);
}
inline void CloseDriver(Handle h) {
    kBackend.closeDriver(h);
}
inline std::int32_t LastError() {
    return kBackend.lastError();
}

}  // namespace uhf::platform
