/*
 * Simulates the serial port and the driver in memory, behind the same function table that the link
 * code calls. Scripted input waits in a queue ordered by tick, written bytes and notable calls are
 * kept in one shared state, and failures are injected from fields of that state. Time is a counter
 * that reads, sleeps and failed reads move forward, so nothing really waits. A reply queued
 * beforehand becomes input when the transmitter drains the port, which places it after the purge
 * that opens a transmission. Receive shows bytes without taking them; Consume must follow to
 * remove those used.
 */
#include "platform/fake.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace uhf::platform::fake {
namespace {

constexpr Handle kSerialHandle = 3;
constexpr Handle kDriverHandle = 7;

struct Arrival {
    std::uint32_t tick;
    std::uint8_t value;
};

struct Reply {
    // Held back until a Drain; `delay` counts from the tick of that Drain, not from when the reply
    // was queued.
    std::vector<std::uint8_t> bytes;
    std::uint32_t delay;
};

// A queue in a vector: taken from the front by moving `head`, emptied
// (and its storage kept for the next items) once all are taken. Unlike a
// deque it holds no memory while it has never had an item.
template <class T>
struct FrontQueue {
    std::vector<T> items;
    std::size_t head = 0;

    bool empty() const { return head == items.size(); }
    std::size_t size() const { return items.size() - head; }
    T& front() { return items[head]; }
    auto begin() { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    auto end() { return items.end(); }
    // Needs at least one item left. Taking the last one clears the vector, so references and
    // iterators into it end there.
    void pop_front() {
        if (++head == items.size()) {
            items.clear();
            head = 0;
        }
    }
};

State g_state;
FrontQueue<Arrival> g_incoming;
FrontQueue<Reply> g_replies;
std::vector<std::uint8_t> g_shown;  // the bytes the last read showed

// Ticks compare by their distance from now, so scripts work across the wrap.
bool Due(std::uint32_t at, std::uint32_t now) {
    // The unsigned difference read as signed: at 5 and now 0xFFFFFFFE give 7, not yet due; swapped
    // they give -7, due. This holds while the two ticks are less than 2^31 apart.
    return static_cast<std::int32_t>(at - now) <= 0;
}

void Record(EventKind kind, std::uint32_t value = 0, std::vector<std::uint8_t> input = {}) {
    g_state.events.push_back(Event{kind, value, std::move(input)});
}

void Schedule(std::uint32_t at, std::span<const std::uint8_t> bytes) {
    // Keep arrivals ordered by tick; bytes of one call keep their order.
    auto pos = std::find_if(g_incoming.begin(), g_incoming.end(), [&](const Arrival& a) {
        // Strictly later, so a new block goes behind bytes already queued for the same tick: with
        // 10, 10, 20 queued, a block for 10 lands before the 20.
        return static_cast<std::int32_t>(a.tick - at) > 0;
    });
    std::vector<Arrival> block;
    block.reserve(bytes.size());
    for (std::uint8_t b : bytes) block.push_back(Arrival{at, b});
    g_incoming.items.insert(pos, block.begin(), block.end());
}

bool SerialOk(Handle port) {
    // A handle kept after CloseSerial fails here too, since the number alone is not enough.
    return port == kSerialHandle && g_state.serialOpen;
}

// Reports a failure with `error`; returns `result`.
template <class T>
T Failed(T result, std::int32_t error) {
    // Like errno, the value stays until the next failure; a successful call does not clear it.
    g_state.lastError = error;
    return result;
}

bool SetDevicePath(const char* name, const char* path) {
    // A null path removes the entry. The map is only a record here: OpenSerial compares the name
    // with `serialDevice` and does not consult it.
    if (path == nullptr)
        g_state.devicePaths.erase(name);
    else
        g_state.devicePaths[name] = path;
    return true;
}

Handle OpenSerial(const char* name) {
    // Recorded before the checks, so refused attempts appear among the events as well.
    Record(EventKind::OpenSerial);
    if (g_state.serialOpen) return Failed(kNoHandle, EBUSY);  // exclusive
    if (g_state.serialDevice.empty() || g_state.serialDevice != name)
        return Failed(kNoHandle, g_state.openErrno);
    g_state.serialOpen = true;
    return kSerialHandle;
}

void SetupQueues(Handle port, std::uint32_t rx, std::uint32_t tx) {
    if (!SerialOk(port)) return;
    g_state.receiveQueueSize = rx;
    g_state.transmitQueueSize = tx;
    Record(EventKind::SetupQueues, rx);
}

void SetTimeouts(Handle port, const Timeouts& t) {
    if (!SerialOk(port)) return;
    g_state.timeouts = t;
    Record(EventKind::SetTimeouts, t.readTotalConstant);
}

bool GetLineSettings(Handle port, LineSettings* s) {
    if (!SerialOk(port)) return Failed(false, EBADF);
    // One errno serves both reading and setting the line, so ConfigurePort sees both calls fail.
    if (g_state.lineSettingsErrno != 0) return Failed(false, g_state.lineSettingsErrno);
    *s = g_state.line;
    return true;
}

bool SetLineSettings(Handle port, const LineSettings& s) {
    if (!SerialOk(port)) return Failed(false, EBADF);
    if (g_state.lineSettingsErrno != 0) return Failed(false, g_state.lineSettingsErrno);
    g_state.line = s;
    Record(EventKind::SetLineSettings, s.baudRate);
    return true;
}

void Purge(Handle port, Queue queue) {
    if (!SerialOk(port)) return;
    // The number of bytes written so far places the purge relative to the writes, which are not
    // events themselves.
    const auto count = static_cast<std::uint32_t>(g_state.written.size());
    if (queue == Queue::Receive) {
        Record(EventKind::PurgeReceive, count);
        g_shown.clear();
        // Drops what has arrived by now; bytes scheduled for a later tick survive the purge and
        // still arrive.
        while (!g_incoming.empty() && Due(g_incoming.front().tick, g_state.tick))
            g_incoming.pop_front();
    } else {
        Record(EventKind::PurgeTransmit, count);
    }
}

ReadOutcome Receive(Handle port, std::span<const std::uint8_t>* bytes) {
    // Counts failed reads too, from 0, so the indexes in `failReadAt` and `failReadsFrom` refer to
    // calls, not to bytes.
    const std::uint32_t index = g_state.reads++;
    g_state.tick += g_state.tickPerRead;
    g_shown.clear();
    const auto& failAt = g_state.failReadAt;
    if (!SerialOk(port) || (g_state.failReadsFrom >= 0 && index >= g_state.failReadsFrom) ||
        std::find(failAt.begin(), failAt.end(), index) != failAt.end()) {
        // While hunting, ReceiveFrame stops on failed reads only at its deadline, so if every read
        // fails, this or `tickPerRead` must be non-zero for the clock to get there.
        g_state.tick += g_state.failedReadMs;
        return Failed(ReadOutcome::Failure, SerialOk(port) ? g_state.readErrno : EBADF);
    }
    // At least 1, so that a read without a byte moves the clock. With the time-outs ConfigurePort
    // sets it is 50 + 500 = 550 ms, past a 500 ms deadline in one empty read.
    const std::uint32_t wait = std::max<std::uint32_t>(
        1, g_state.timeouts.readTotalMultiplier + g_state.timeouts.readTotalConstant);
    if (g_incoming.empty() || !Due(g_incoming.front().tick, g_state.tick + wait)) {
        g_state.tick += wait;
        return ReadOutcome::NoByte;
    }
    // The wait ends when the first byte arrives: at tick 1000 with a wait of 550, a byte due at
    // 1200 sets the clock to 1200, while one due at 1600 gives NoByte at 1550.
    if (!Due(g_incoming.front().tick, g_state.tick)) g_state.tick = g_incoming.front().tick;
    // A block size of 0 still shows one byte, because ReceiveFrame takes the first byte of any
    // Bytes outcome once it is late.
    const std::size_t most = std::max<std::uint32_t>(1, g_state.readBlock);
    for (const Arrival& a : g_incoming) {
        if (g_shown.size() == most || !Due(a.tick, g_state.tick)) break;
        g_shown.push_back(a.value);
    }
    *bytes = g_shown;
    return ReadOutcome::Bytes;
}

void Consume(Handle port, std::size_t count) {
    if (!SerialOk(port)) return;
    // The shown bytes are copies of the queue's front, so the limit keeps unseen arrivals in
    // place. With five shown and three used, the next Receive shows the other two again.
    for (std::size_t i = 0; i < count && i < g_shown.size(); ++i) g_incoming.pop_front();
    // Ends the span Receive handed out; the caller must have finished reading it.
    g_shown.clear();
}

bool WriteByte(Handle port, std::uint8_t value) {
    // Counts attempts, escape bytes included: `failWritesFrom` 2 lets two bytes out and fails from
    // the third on, and a negative value turns this off.
    const std::uint32_t index = g_state.writes++;
    if (!SerialOk(port)) return Failed(false, EBADF);
    if (g_state.failWritesFrom >= 0 && index >= g_state.failWritesFrom)
        return Failed(false, g_state.writeErrno);
    g_state.written.push_back(value);
    return true;
}

bool Drain(Handle port) {
    if (!SerialOk(port)) return Failed(false, EBADF);
    Record(EventKind::Drain, static_cast<std::uint32_t>(g_state.written.size()));
    if (!g_replies.empty()) {
        // Moved out before the pop, which may destroy the element.
        Reply reply = std::move(g_replies.front());
        g_replies.pop_front();
        // One reply per Drain, scheduled even when the Drain is then reported as failed.
        Schedule(g_state.tick + reply.delay, reply.bytes);
    }
    return !g_state.failDrain || Failed(false, g_state.drainErrno);
}

void CloseSerial(Handle port) {
    if (!SerialOk(port)) return;
    g_state.serialOpen = false;
    Record(EventKind::CloseSerial);
}

std::int32_t LastSystemError() {
    return g_state.lastError;
}

std::uint32_t TickCount() {
    return g_state.tick;
}

void SleepMs(std::uint32_t ms) {
    Record(EventKind::Sleep, ms);
    // Input scheduled within the slept time becomes due without any real delay.
    g_state.tick += ms;
}

Handle OpenDriver(const char* name) {
    if (!g_state.driverPresent || std::strcmp(name, "MIO1:") != 0)
        return Failed(kNoHandle, g_state.driverOpenErrno);
    // One handle at a time, so the count stays 0 or 1 through these functions.
    if (g_state.driverOpenHandles > 0) return Failed(kNoHandle, EBUSY);
    ++g_state.driverOpenHandles;
    Record(EventKind::DriverOpen);
    return kDriverHandle;
}

bool DriverControl(Handle driver, std::uint32_t code, const std::uint8_t* input,
                   std::uint32_t size) {
    if (driver != kDriverHandle || g_state.driverOpenHandles == 0) return Failed(false, EBADF);
    if (g_state.driverControlErrno != 0) return Failed(false, g_state.driverControlErrno);
    // The input is copied, so the caller's buffer may change afterwards; with size 0 the pointer
    // is not read.
    Record(EventKind::DriverControl, code,
           size ? std::vector<std::uint8_t>(input, input + size) : std::vector<std::uint8_t>{});
    return true;
}

void CloseDriver(Handle driver) {
    if (driver != kDriverHandle || g_state.driverOpenHandles == 0) return;
    --g_state.driverOpenHandles;
    Record(EventKind::DriverClose);
}

}  // namespace

// The state is replaced in place, so a reference from Get stays valid and sees the fresh values.
void Reset() {
    // Assigned afresh, not cleared: the storage goes back too.
    g_state = State{};
    g_incoming = {};
    g_replies = {};
    g_shown = {};
}

State& Get() {
    return g_state;
}

void Incoming(std::span<const std::uint8_t> bytes) {
    // Due at once, so the receive purge at the start of TransmitFrame discards these bytes; an
    // answer to a request belongs in ReplyAfterTransmit.
    Schedule(g_state.tick, bytes);
}

void IncomingAt(std::uint32_t tick, std::span<const std::uint8_t> bytes) {
    Schedule(tick, bytes);
}

void ReplyAfterTransmit(std::span<const std::uint8_t> bytes, std::uint32_t delayMs) {
    g_replies.items.push_back(Reply{{bytes.begin(), bytes.end()}, delayMs});
}

std::size_t PendingIncoming() {
    // Counts bytes not yet due and bytes shown but not consumed, but not replies still waiting for
    // a Drain.
    return g_incoming.size();
}

std::vector<std::string> DriverLog() {
    std::vector<std::string> log;
    for (const Event& e : g_state.events) {
        switch (e.kind) {
            case EventKind::DriverOpen:
                log.emplace_back("open");
                break;
            case EventKind::DriverClose:
                log.emplace_back("close");
                break;
            case EventKind::DriverControl: {
                // Fits the longest text: ten digits, a colon, two hex digits and the terminator
                // make 14.
                char text[16];
                // Only the first input byte is logged: code 12 with input 01 02 gives "12:01", and
                // without input "12".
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

const Backend kBackend = {
    .setDevicePath = fake::SetDevicePath,
    .openSerial = fake::OpenSerial,
    .setupQueues = fake::SetupQueues,
    .setTimeouts = fake::SetTimeouts,
    .getLineSettings = fake::GetLineSettings,
    .setLineSettings = fake::SetLineSettings,
    .purge = fake::Purge,
    .receive = fake::Receive,
    .consume = fake::Consume,
    .writeByte = fake::WriteByte,
    .drain = fake::Drain,
    .closeSerial = fake::CloseSerial,
    .tickCount = fake::TickCount,
    .sleepMs = fake::SleepMs,
    .openDriver = fake::OpenDriver,
    .driverControl = fake::DriverControl,
    .closeDriver = fake::CloseDriver,
    .lastError = fake::LastSystemError,
};

}  // namespace uhf::platform
