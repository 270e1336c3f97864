/*
 * Plays back a scripted reader behind the library's C functions and logs the calls made to it. One
 * process-wide State holds the script, the log and the counters under its own mutex, and each open
 * and each accepted start takes the next script entry. Depending on that entry a start launches a
 * thread or none, and the stop then joins the thread or makes the final callback itself. Tests
 * call FakeReset first, then read the log or wait on it while the code under test drives the
 * handle.
 */
#include "fake_reader_library.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "uhf.h"

using uhfdtest::Inventory;

struct UHFReader {
    Inventory behaviour = Inventory::Rounds;
    UHFInventoryCallbacks callbacks{};
    // A plain bool, so starts, stops and the close of one handle must not overlap; the inventory
    // thread does not touch it, and it stays true after EndByItself until Stop has run.
    bool running = false;  // started, and neither stopped nor closed since
    std::thread thread;    // Rounds and EndsByItself
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex, as the predicate that wake waits on.
    bool stop = false;
    std::atomic<std::int32_t> ended{UHF_OK};  // the reason it ended with by itself
    std::atomic<std::int32_t> osError{0};
};

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable called, released;
    uhfdtest::FakeScript script;
    std::vector<std::string> calls;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::size_t opens = 0, starts = 0;
    bool release = false;
};

State& Fake() {
    static State state;
    return state;
}

// The n-th entry of a script's list, whose last entry stands for the rest.
template <typename T>
T Nth(const std::vector<T>& list, std::size_t n) {
    // The list must not be empty: size() is unsigned, so size() - 1 would wrap round. With three
    // entries, n = 0, 1, 2, 3 picks entries 0, 1, 2, 2.
    return list[std::min(n, list.size() - 1)];
}

// Takes the State mutex itself, so a caller must have let go of it first. The two lists grow under
// one lock, which keeps times[i] the time of calls[i].
void Record(const char* call) {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().calls.emplace_back(call);
        Fake().times.push_back(std::chrono::steady_clock::now());
    }
    Fake().called.notify_all();
}

void Rounds(UHFReader* r) {
    using namespace std::chrono_literals;
    std::unique_lock<std::mutex> lock(r->mutex);
    // A timeout of 5 ms yields false and ends a round; stop yields true and leaves the loop. The
    // predicate is checked before waiting, so a stop set during a callback is seen at once
    // although its notification found nobody waiting.
    while (!r->wake.wait_for(lock, 5ms, [r] { return r->stop; })) {
        // The callback runs unlocked, so Stop can set its flag meanwhile.
        lock.unlock();
        if (r->callbacks.onRoundEnd) r->callbacks.onRoundEnd(r->callbacks.user);
        lock.lock();
    }
    lock.unlock();
    if (r->callbacks.onEnd) r->callbacks.onEnd(r->callbacks.user, UHF_OK);
}

void EndByItself(UHFReader* r) {
    // Both values are stored before onEnd, so whoever reacts to the callback already reads EIO and
    // the failure.
    r->osError = EIO;
    r->ended = UHF_FAILURE_DEVICE;
    if (r->callbacks.onEnd) r->callbacks.onEnd(r->callbacks.user, UHF_FAILURE_DEVICE);
}

// As the library's stop from another thread: returns once onEnd has been
// called, with the reason the inventory had ended with.
std::int32_t Stop(UHFReader* r) {
    // After a stop, a close comes through here again; this keeps onEnd from being called a second
    // time.
    if (!r->running) return UHF_OK;
    r->running = false;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->stop = true;
    }
    r->wake.notify_all();
    if (r->behaviour == Inventory::Hangs) {
        // Waiting gives up the State mutex, so the test can still read the log and call
        // FakeRelease.
        std::unique_lock<std::mutex> lock(Fake().mutex);
        Fake().released.wait(lock, [] { return Fake().release; });
    }
    if (r->thread.joinable()) r->thread.join();
    // These two kinds have no thread, so the final callback is made on the stopping thread.
    if ((r->behaviour == Inventory::Stalls || r->behaviour == Inventory::Hangs) &&
        r->callbacks.onEnd)
        r->callbacks.onEnd(r->callbacks.user, UHF_OK);
    return r->ended;
}

}  // namespace

namespace uhfdtest {

void FakeReset(FakeScript script) {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    Fake().script = std::move(script);
    Fake().calls.clear();
    Fake().times.clear();
    Fake().opens = Fake().starts = 0;
    // Once set, release lets later Hangs stops through too, until this clears it.
    Fake().release = false;
}

std::vector<std::string> FakeCalls() {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    return Fake().calls;
}

std::vector<std::chrono::steady_clock::time_point> FakeCallTimes() {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    return Fake().times;
}

bool FakeWaitForCall(const std::string& call, std::size_t times, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(Fake().mutex);
    // Calls logged since the last reset count as well, so one made before the wait began is not
    // missed.
    return Fake().called.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(
                   std::count(Fake().calls.begin(), Fake().calls.end(), call)) >= times;
    });
}

void FakeRelease() {
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        Fake().release = true;
    }
    Fake().released.notify_all();
}

}  // namespace uhfdtest

const char* UHFFailureText(int32_t failure) {
    switch (failure) {
        case UHF_OK:
            return "no failure";
        case UHF_FAILURE_DEVICE:
            return "the device failed";
        default:
            return "another failure";
    }
}

int32_t UHFReaderOpen(const char*, int32_t, uint32_t, UHFReader** reader, uint8_t* handshakeStatus,
                      int32_t* osError) {
    bool ok;
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        ok = Nth(Fake().script.opens, Fake().opens++);
    }
    Record(ok ? "open" : "open-failed");
    if (!ok) {
        *reader = nullptr;
        if (osError) *osError = ENOENT;
        return UHF_FAILURE_DEVICE;
    }
    *reader = new UHFReader;
    if (handshakeStatus) *handshakeStatus = 0;
    if (osError) *osError = 0;
    return UHF_OK;
}

int32_t UHFReaderClose(UHFReader* reader) {
    if (reader == nullptr) return UHF_OK;
    // Stop joins the thread before the handle it uses is deleted. A close that ends a running
    // inventory is logged as "close" alone, and only after that stop has returned.
    const std::int32_t rc = Stop(reader);
    Record("close");
    delete reader;
    return rc;
}

int32_t UHFReaderLastOsError(const UHFReader* reader) {
    return reader ? reader->osError.load() : 0;
}

int32_t UHFReaderSetPower(UHFReader*, uint8_t) {
    Record("power");
    return UHF_OK;
}

int32_t UHFReaderSetFrequency_EX(UHFReader*, uint8_t) {
    Record("frequency");
    return UHF_OK;
}

int32_t UHFReaderStartInventory(UHFReader* reader, uint8_t, uint8_t,
                                const UHFInventoryCallbacks* callbacks) {
    // An inventory that ended by itself still counts as running, so its thread is joined in Stop
    // before a new one is assigned to the handle. A refused start uses up no script entry.
    if (reader->running) return UHF_FAILURE_BUSY;
    {
        std::lock_guard<std::mutex> lock(Fake().mutex);
        // The count spans all handles since the reset: the first start on a reopened reader takes
        // the second entry.
        reader->behaviour = Nth(Fake().script.inventories, Fake().starts++);
    }
    Record("start");
    reader->callbacks = *callbacks;
    reader->running = true;
    reader->stop = false;
    reader->ended = UHF_OK;
    if (reader->behaviour == Inventory::Rounds) reader->thread = std::thread(Rounds, reader);
    if (reader->behaviour == Inventory::EndsByItself)
        reader->thread = std::thread(EndByItself, reader);
    return UHF_OK;
}

int32_t UHFReaderStopInventory(UHFReader* reader) {
    // Logged before Stop can block, so a test can wait for "stop" and know that a Hangs inventory
    // is being stopped.
    if (reader->running) Record("stop");
    return Stop(reader);
}
