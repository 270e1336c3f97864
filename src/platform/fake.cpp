/*
 * Simulates serial ports, a clock and an I/O driver in memory, and offers them as the table of
 * platform calls at the end. A test scripts bytes through Incoming, IncomingAt or
 * ReplyAfterTransmit, which end up in a device's tick-ordered `incoming` queue; Receive shows the
 * bytes that are due, and Consume then takes those the caller used. Drain is what turns a queued
 * reply into arrivals. The devices share one clock and one last error, both kept in device 0, so
 * time spent on one port passes for the others too. Calls and failures are noted in State for the
 * test to inspect.
 */
#include "platform/fake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace uhf::platform::fake {
namespace {

// Device i's port, once open, is kSerialHandle + i * kHandleStep.
constexpr Handle kSerialHandle = 3;
constexpr Handle kHandleStep = 16;
// Cannot clash with a port: device handles are 3, 19, 35 and so on, each 3 above a multiple of 16,
// and 7 is not.
constexpr Handle kDriverHandle = 7;

struct Arrival {
    std::uint32_t tick;
    std::uint8_t value;
};

struct Reply {
    std::vector<std::uint8_t> bytes;
    std::uint32_t delay;
};

// A queue in a vector: taken from the front by moving `head`, emptied
// (and its storage kept for the next items) once all are taken. Unlike a
// deque it holds no memory while it has never had an item.
template <class T>
struct FrontQueue {
    std::vector<T> items;
    // Either `head` is below items.size() or both are 0, so indexing and iteration start at the
    // first item not yet taken.
    std::size_t head = 0;

    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }
    T& front() { return items[head]; }
    T& operator[](std::size_t i) { return items[head + i]; }
    auto begin() { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() { return items.end(); }
    // Needs a non-empty queue: on an empty one `head` would pass the end and empty() would report
    // false.
    void pop_front() {
        if (++head == items.size()) {
            items.clear();
            head = 0;
        }
    }
};

// One scripted serial device: its state, its line's bytes and answers.
struct Device {
    State state;
    FrontQueue<Arrival> incoming;
    FrontQueue<Reply> replies;
    std::vector<std::uint8_t> shown;  // the bytes the last read showed
    // Of those, the ones not consumed: they are the port's own now, and the
    // next read shows them again without reading or waiting.
    std::size_t held = 0;
};

// Device 0 always exists: it holds the clock, the driver and the error of
// the last failure for all of them.
std::vector<Device> g_devices(1);

Device& Primary() {
    return g_devices.front();
}

std::uint32_t& Clock() {
    return Primary().state.tick;
}

// Device 0 gets 3 and device 2 gets 3 + 2 * 16 = 35. The handle depends on the index alone, so a
// device that is closed and reopened gets the same one again.
Handle HandleOf(std::size_t index) {
    return kSerialHandle + static_cast<Handle>(index) * kHandleStep;
}

// The device whose open port `port` is, or null.
Device* OpenDevice(Handle port) {
    for (std::size_t i = 0; i < g_devices.size(); ++i)
        if (HandleOf(i) == port && g_devices[i].state.serialOpen) return &g_devices[i];
    return nullptr;
}

// The device a call on `port` counts on: its own, or device 0 for a handle
// that is no open port.
Device& DeviceFor(Handle port) {
    Device* d = OpenDevice(port);
    return d != nullptr ? *d : Primary();
}

// Ticks compare by their distance from now, so scripts work across the wrap.
bool Due(std::uint32_t at, std::uint32_t now) {
    // The unsigned difference read as signed gives the distance: at = 5 with now = 0xFFFFFFFE is 7
    // ticks ahead and not due, while the reverse is -7 and due. This holds for distances below
    // 2^31 ticks.
    return static_cast<std::int32_t>(at - now) <= 0;
}

void Record(State& st, EventKind kind, std::uint32_t value = 0,
            std::vector<std::uint8_t> input = {}) {
    st.events.push_back(Event{kind, value, std::move(input)});
}

void Record(EventKind kind, std::uint32_t value = 0, std::vector<std::uint8_t> input = {}) {
    Record(Primary().state, kind, value, std::move(input));
}

// Inserts before the first arrival with a strictly later tick, so bytes for a tick that is already
// queued go behind the earlier ones. With ticks 1000 and 1005 waiting, a block for 1000 lands
// between them. Purge and Receive rely on this order, as they stop at the first arrival that is
// not due.
void Schedule(Device& d, std::uint32_t at, std::span<const std::uint8_t> bytes) {
    // Keep arrivals ordered by tick; bytes of one call keep their order.
    auto pos = std::find_if(d.incoming.begin(), d.incoming.end(), [&](const Arrival& a) {
        return static_cast<std::int32_t>(a.tick - at) > 0;
    });
    std::vector<Arrival> block;
    block.reserve(bytes.size());
    for (std::uint8_t b : bytes) block.push_back(Arrival{at, b});
    d.incoming.items.insert(pos, block.begin(), block.end());
}

// Reports a failure with `error`; returns `result`.
template <class T>
T Failed(T result, std::int32_t error) {
    // The error goes to device 0 whichever port failed, since LastSystemError takes no handle.
    // Successful calls leave the old value in place.
    Primary().state.lastError = error;
    return result;
}

bool SetDevicePath(const char* name, const char* path) {
    State& st = Primary().state;
    if (path == nullptr)
        st.devicePaths.erase(name);
    else
        st.devicePaths[name] = path;
    return true;
}

// Opens the device called `name` (device 0 first): a device name or a
// path, as the device was named.
Handle OpenSerial(const char* name) {
    // Recorded before the search and on device 0, so failed attempts and opens of other devices
    // show up there as well.
    Record(EventKind::OpenSerial);
    for (std::size_t i = 0; i < g_devices.size(); ++i) {
        State& st = g_devices[i].state;
        // A device with an empty name is skipped, so even an empty `name` cannot open it. Paths
        // stored by SetDevicePath play no part in the match.
        if (st.serialDevice.empty() || st.serialDevice != name) continue;
        if (st.serialOpen) return Failed(kNoHandle, EBUSY);  // exclusive
        st.serialOpen = true;
        return HandleOf(i);
    }
    return Failed(kNoHandle, Primary().state.openErrno);
}

void SetupQueues(Handle port, std::uint32_t rx, std::uint32_t tx) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return;
    d->state.receiveQueueSize = rx;
    d->state.transmitQueueSize = tx;
    Record(d->state, EventKind::SetupQueues, rx);
}

void SetTimeouts(Handle port, const Timeouts& t) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return;
    d->state.timeouts = t;
    Record(d->state, EventKind::SetTimeouts, t.readTotalConstant);
}

bool GetLineSettings(Handle port, LineSettings* s) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return Failed(false, EBADF);
    if (d->state.lineSettingsErrno != 0) return Failed(false, d->state.lineSettingsErrno);
    *s = d->state.line;
    return true;
}

bool SetLineSettings(Handle port, const LineSettings& s) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return Failed(false, EBADF);
    if (d->state.lineSettingsErrno != 0) return Failed(false, d->state.lineSettingsErrno);
    d->state.line = s;
    Record(d->state, EventKind::SetLineSettings, s.baudRate);
    return true;
}

void Purge(Handle port, Queue queue) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return;
    // The number of bytes written so far places the purge among the writes, so a test can tell
    // whether it came before or after a request.
    const auto count = static_cast<std::uint32_t>(d->state.written.size());
    if (queue == Queue::Receive) {
        Record(d->state, EventKind::PurgeReceive, count);
        d->shown.clear();
        // Held bytes are still in `incoming` and already due, so the loop below drops them too; a
        // count left standing would make the next Receive index bytes that are gone.
        d->held = 0;
        while (!d->incoming.empty() && Due(d->incoming.front().tick, Clock()))
            d->incoming.pop_front();
    } else {
        Record(d->state, EventKind::PurgeTransmit, count);
    }
}

// The checks run in a fixed order: held bytes, scripted failure, wake, then arrivals. Held bytes
// therefore win over a failure or a wake, and a wake wins over bytes that are due but not yet
// shown. The span handed out points into `shown`, so it must not be used after the next Receive,
// Consume or receive purge on this device.
ReadOutcome Receive(Handle port, std::span<const std::uint8_t>* bytes) {
    Device& d = DeviceFor(port);
    State& st = d.state;
    const bool open = OpenDevice(port) != nullptr;
    // Counted for every call, including those answered from held bytes, and this count is the
    // index that `failReadsFrom` and `failReadAt` refer to.
    const std::uint32_t index = st.reads++;
    std::uint32_t& tick = Clock();
    d.shown.clear();
    if (d.held > 0 && open) {
        for (std::size_t i = 0; i < d.held; ++i) d.shown.push_back(d.incoming[i].value);
        *bytes = d.shown;
        return ReadOutcome::Bytes;
    }
    tick += st.tickPerRead;
    const auto& failAt = st.failReadAt;
    if (!open || (st.failReadsFrom >= 0 && index >= st.failReadsFrom) ||
        std::find(failAt.begin(), failAt.end(), index) != failAt.end()) {
        tick += st.failedReadMs;
        return Failed(ReadOutcome::Failure, open ? st.readErrno : EBADF);
    }
    if (st.wakeArmed && st.wakes > 0) {
        // Several wakes since the last one was reported collapse into a single Woken.
        st.wakes = 0;
        return ReadOutcome::Woken;
    }
    // At least 1 tick, so that a read with all-zero time-outs still moves the clock and a polling
    // loop can reach its deadline.
    const std::uint32_t wait =
        std::max<std::uint32_t>(1, st.timeouts.readTotalMultiplier + st.timeouts.readTotalConstant);
    // With the clock at 1000 and a wait of 550, a byte due at 1550 is shown and the clock moves to
    // 1550; one due at 1551 gives NoByte, also at 1550.
    if (d.incoming.empty() || !Due(d.incoming.front().tick, tick + wait)) {
        tick += wait;
        return ReadOutcome::NoByte;
    }
    if (!Due(d.incoming.front().tick, tick)) tick = d.incoming.front().tick;
    // A `readBlock` of 0 counts as 1, because Bytes has to come with at least one byte.
    const std::size_t most = std::max<std::uint32_t>(1, st.readBlock);
    for (const Arrival& a : d.incoming) {
        if (d.shown.size() == most || !Due(a.tick, tick)) break;
        d.shown.push_back(a.value);
    }
    *bytes = d.shown;
    return ReadOutcome::Bytes;
}

// Meant to be called once after a Receive that showed bytes. If 4 were shown and `count` is 3,
// three leave `incoming` and one stays held for the next Receive. A `count` above the number shown
// is cut to it, so bytes the caller has not seen stay queued.
void Consume(Handle port, std::size_t count) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return;
    const std::size_t taken = count < d->shown.size() ? count : d->shown.size();
    for (std::size_t i = 0; i < taken; ++i) d->incoming.pop_front();
    d->held = d->shown.size() - taken;
    d->shown.clear();
}

std::size_t Held(Handle port) {
    const Device* d = OpenDevice(port);
    return d == nullptr ? 0 : d->held;
}

bool WriteByte(Handle port, std::uint8_t value) {
    Device& d = DeviceFor(port);
    State& st = d.state;
    // Failed writes count too. With `failWritesFrom` at 3, writes 0 to 2 reach `written` and each
    // later one fails.
    const std::uint32_t index = st.writes++;
    if (OpenDevice(port) == nullptr) return Failed(false, EBADF);
    if (st.failWritesFrom >= 0 && index >= st.failWritesFrom) return Failed(false, st.writeErrno);
    st.written.push_back(value);
    return true;
}

bool Drain(Handle port) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return Failed(false, EBADF);
    Record(d->state, EventKind::Drain, static_cast<std::uint32_t>(d->state.written.size()));
    if (!d->replies.empty()) {
        // Moved out before pop_front, which destroys the items when the last one is taken.
        Reply reply = std::move(d->replies.front());
        d->replies.pop_front();
        Schedule(*d, Clock() + reply.delay, reply.bytes);
    }
    // The reply above is scheduled even when the drain is scripted to fail. The right side runs
    // only in that case, so a good drain leaves the last error alone.
    return !d->state.failDrain || Failed(false, d->state.drainErrno);
}

bool ArmWake(Handle port, bool on) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return Failed(false, EBADF);
    d->state.wakeArmed = on;
    // Wakes from before this call are dropped, so a newly armed port does not report a stale one.
    d->state.wakes = 0;
    return true;
}

void Wake(Handle port) {
    if (Device* d = OpenDevice(port)) ++d->state.wakes;
}

void CloseSerial(Handle port) {
    Device* d = OpenDevice(port);
    if (d == nullptr) return;
    d->state.serialOpen = false;
    Record(d->state, EventKind::CloseSerial);
}

std::int32_t LastSystemError() {
    return Primary().state.lastError;
}

std::uint32_t TickCount() {
    // Counts only calls made through the table; the double's own code reads Clock() directly and
    // leaves the count alone.
    ++Primary().state.tickReads;
    return Clock();
}

void SleepMs(std::uint32_t ms) {
    Record(EventKind::Sleep, ms);
    Clock() += ms;
}

Handle OpenDriver(const char* name) {
    State& st = Primary().state;
    if (!st.driverPresent || std::strcmp(name, "MIO1:") != 0)
        return Failed(kNoHandle, st.driverOpenErrno);
    if (st.driverOpenHandles > 0) return Failed(kNoHandle, EBUSY);
    ++st.driverOpenHandles;
    Record(EventKind::DriverOpen);
    return kDriverHandle;
}

bool DriverControl(Handle driver, std::uint32_t code, const std::uint8_t* input,
                   std::uint32_t size) {
    const State& st = Primary().state;
    if (driver != kDriverHandle || st.driverOpenHandles == 0) return Failed(false, EBADF);
    // Refused requests return before Record, so DriverLog lists only those that succeeded.
    if (st.driverControlErrno != 0) return Failed(false, st.driverControlErrno);
    Record(EventKind::DriverControl, code,
           size ? std::vector<std::uint8_t>(input, input + size) : std::vector<std::uint8_t>{});
    return true;
}

void CloseDriver(Handle driver) {
    State& st = Primary().state;
    if (driver != kDriverHandle || st.driverOpenHandles == 0) return;
    --st.driverOpenHandles;
    Record(EventKind::DriverClose);
}

}  // namespace

void Reset() {
    // Assigned afresh, not cleared: the storage goes back too, and only
    // device 0 is left.
    g_devices = std::vector<Device>(1);
}

State& Get() {
    return Primary().state;
}

// Adding a device may move the vector's storage, so State references obtained earlier must be
// fetched again, as they must after Reset.
State& AddDevice(const char* name) {
    g_devices.emplace_back();
    State& st = g_devices.back().state;
    st.serialDevice = name;
    return st;
}

State& GetDevice(std::size_t index) {
    return g_devices.at(index).state;
}

// An index without a device throws std::out_of_range from at(), as in the other functions here
// that take one.
void Incoming(std::span<const std::uint8_t> bytes, std::size_t device) {
    Schedule(g_devices.at(device), Clock(), bytes);
}

void IncomingAt(std::uint32_t tick, std::span<const std::uint8_t> bytes) {
    Schedule(Primary(), tick, bytes);
}

void ReplyAfterTransmit(std::span<const std::uint8_t> bytes, std::uint32_t delayMs,
                        std::size_t device) {
    g_devices.at(device).replies.items.push_back(Reply{{bytes.begin(), bytes.end()}, delayMs});
}

// Bytes that a read has shown still count until Consume takes them.
std::size_t PendingIncoming(std::size_t device) {
    return g_devices.at(device).incoming.size();
}

std::vector<std::string> DriverLog() {
    std::vector<std::string> log;
    for (const Event& e : Primary().state.events) {
        switch (e.kind) {
            case EventKind::DriverOpen:
                log.emplace_back("open");
                break;
            case EventKind::DriverClose:
                log.emplace_back("close");
                break;
            case EventKind::DriverControl: {
                // The longest text, a ten-digit code with a colon and two hex digits, needs 14
                // characters with its terminator. Only the first input byte is printed.
                char text[16];
                if (e.input.empty())
                    std::snprintf(text, sizeof text, "%u", e.value);
                else
                    std::snprintf(text, sizeof text, "%u:%02X", e.value, e.input[0]);
                log.emplace_back(text);
                break;
            }
            case EventKind::Sleep:
                log.emplace_back("sleep " + std::to_string(e.value));
                break;
            default:
                break;
        }
    }
    return log;
}

}  // namespace uhf::platform::fake

namespace uhf::platform {

// Designated initializers must follow the order in which Backend declares its members. Opening by
// name and opening by path share one function, since a device matches on whatever string it was
// given.
const Backend kBackend = {
    .setDevicePath = fake::SetDevicePath,
    .openSerial = fake::OpenSerial,
    .openSerialPath = fake::OpenSerial,
    .setupQueues = fake::SetupQueues,
    .setTimeouts = fake::SetTimeouts,
    .getLineSettings = fake::GetLineSettings,
    .setLineSettings = fake::SetLineSettings,
    .purge = fake::Purge,
    .receive = fake::Receive,
    .consume = fake::Consume,
    .held = fake::Held,
    .writeByte = fake::WriteByte,
    .drain = fake::Drain,
    .armWake = fake::ArmWake,
    .wake = fake::Wake,
    .closeSerial = fake::CloseSerial,
    .tickCount = fake::TickCount,
    .sleepMs = fake::SleepMs,
    .openDriver = fake::OpenDriver,
    .driverControl = fake::DriverControl,
    .closeDriver = fake::CloseDriver,
    .lastError = fake::LastSystemError,
};

}  // namespace uhf::platform
