/*
 * Keeps one reader inventorying from a thread of its own, while the main loop steers it through a
 * command queue and hears back through the event channel. Run carries out commands, opens the
 * reader when there is none, starts the inventory when it is wanted, then watches the counter that
 * the library's callbacks move. A lost reader goes through Lost, which closes the handle, and a
 * null reader_ is what sends Run back to Open. The mutex guards the command queue and pairs with
 * wake_; reader_, running_, wanted_ and state_ belong to the worker thread and need no lock.
 */
#include "reader_worker.h"

#include <cstring>

#include "backoff.h"
#include "log.h"
#include "uhf.h"

namespace uhfd {
namespace {

using namespace std::chrono_literals;
using uhfcommon::Log;
using uhfcommon::LogLevel;

UHFReader* Handle(void* r) {
    return static_cast<UHFReader*>(r);
}

void OnTagThunk(void* user, const std::uint8_t* pcEpc, std::int32_t length) {
    static_cast<ReaderWorker*>(user)->OnTag(pcEpc, length);
}
void OnRoundEndThunk(void* user) {
    static_cast<ReaderWorker*>(user)->OnRoundEnd();
}
void OnEndThunk(void* user, std::int32_t reason) {
    static_cast<ReaderWorker*>(user)->OnEnd(reason);
}

// "10 s", or "300 ms" for a span that is not whole seconds.
std::string SpanText(std::chrono::milliseconds d) {
    // 1500 ms is not a whole number of seconds and stays "1500 ms"; 10000 ms becomes "10 s".
    if (d % 1s == 0ms) return std::to_string(d / 1s) + " s";
    return std::to_string(d.count()) + " ms";
}

std::string FailureText(int reason, int osError) {
    std::string text = UHFFailureText(reason);
    if (reason == UHF_FAILURE_DEVICE && osError != 0)
        text += ": " + std::string(std::strerror(osError));
    return text;
}

}  // namespace

// The names serve as log event names and as the published status, so a change here is seen by
// subscribers. There is no default case, so that a compiler with switch warnings points at a state
// added without a name.
const char* StateName(ReaderState s) {
    switch (s) {
        case ReaderState::Online:
            return "online";
        case ReaderState::Lost:
            return "reader-lost";
        case ReaderState::Stopped:
            return "stopped";
        case ReaderState::Paused:
            return "paused";
    }
    return "?";
}

ReaderWorker::ReaderWorker(std::uint64_t unit, ReaderConfig config,
                           EventChannel<WorkerEvent>& channel, WorkerTiming timing)
    : unit_(unit), config_(std::move(config)), timing_(timing), channel_(channel) {
    // Started in the body, not in the initializer list: thread_ is declared before the mutex, the
    // queue and the flags that Run uses, and those must be constructed before the thread looks at
    // them.
    thread_ = std::thread([this] { Run(); });
}

ReaderWorker::~ReaderWorker() {
    RequestQuit();
    Join();
}

void ReaderWorker::Command(WorkerCommand c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(c));
    }
    wake_.notify_all();
}

// quit_ is atomic, yet set under the mutex: otherwise it could change between Wait's check and its
// sleep, and the notification would be missed.
void ReaderWorker::RequestQuit() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

void ReaderWorker::Join() {
    if (thread_.joinable()) thread_.join();
}

bool ReaderWorker::HasCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !commands_.empty();
}

void ReaderWorker::Wait(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock<std::mutex> lock(mutex_);
    // In slices of a second, so that the progress counter shows the thread
    // alive through a long backoff. The end of an inventory wakes it only
    // while one runs: one that was stopped, or whose reader was closed,
    // stays ended until the next start.
    while (!quit_ && commands_.empty() && !(running_ && ended_)) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, 1s));
        progress_.fetch_add(1, std::memory_order_relaxed);
    }
}

// Posts changes only: a reader that fails to open ten times in a row gives one Lost event, with
// the reason of the first failure. stateKnown_ lets the very first state through even when it
// equals the initial Lost.
void ReaderWorker::State(ReaderState s, std::string reason) {
    if (stateKnown_ && state_ == s) return;
    stateKnown_ = true;
    state_ = s;
    WorkerEvent e(WorkerEvent::Kind::State, unit_);
    e.state = s;
    e.reason = std::move(reason);
    channel_.Post(std::move(e));
}

// Closes before it reports, so reader_ is null when the callers look at it again. The reason comes
// as a finished string, because the handle that gave the error is gone afterwards.
void ReaderWorker::Lost(std::string reason) {
    Close();
    State(ReaderState::Lost, std::move(reason));
}

bool ReaderWorker::Open() {
    UHFReader* r = nullptr;
    std::uint8_t handshake = 0;
    std::int32_t osError = 0;
    const std::int32_t rc =
        UHFReaderOpen(config_.device.c_str(), config_.baudIndex, config_.crc ? UHF_READER_CRC : 0u,
                      &r, &handshake, &osError);
    if (rc != UHF_OK) {
        Lost(FailureText(rc, osError));
        return false;
    }
    // Stored before the settings are applied, so that Lost finds the handle and closes it when one
    // of them fails on the device.
    reader_ = r;
    if (config_.power) {
        if (const std::int32_t p = UHFReaderSetPower(r, *config_.power); p != UHF_OK) {
            Log(LogLevel::Warning, "power-not-set",
                {{"reader", config_.name}, {"reason", FailureText(p, UHFReaderLastOsError(r))}});
            // Only a device failure gives the reader up. Any other refusal is logged, and the
            // reader is used with the setting it has.
            if (p == UHF_FAILURE_DEVICE) {
                Lost(FailureText(p, UHFReaderLastOsError(r)));
                return false;
            }
        }
    }
    if (config_.frequency) {
        if (const std::int32_t f = UHFReaderSetFrequency_EX(r, *config_.frequency); f != UHF_OK) {
            Log(LogLevel::Warning, "frequency-not-set",
                {{"reader", config_.name}, {"reason", FailureText(f, UHFReaderLastOsError(r))}});
            if (f == UHF_FAILURE_DEVICE) {
                Lost(FailureText(f, UHFReaderLastOsError(r)));
                return false;
            }
        }
    }
    return true;
}

void ReaderWorker::Close() {
    if (reader_ == nullptr) return;
    UHFReaderClose(Handle(reader_));
    reader_ = nullptr;
    running_ = false;
}

void ReaderWorker::OnTag(const std::uint8_t* pcEpc, std::int32_t length) {
    inventoryProgress_.fetch_add(1, std::memory_order_relaxed);
    if (length < 2 || length > UHF_PC_EPC_MAX) return;
    WorkerEvent e(WorkerEvent::Kind::Report, unit_);
    std::memcpy(e.block.data(), pcEpc, static_cast<std::size_t>(length));
    e.length = static_cast<std::uint8_t>(length);
    channel_.Post(std::move(e));
}

void ReaderWorker::OnRoundEnd() {
    inventoryProgress_.fetch_add(1, std::memory_order_relaxed);
}

void ReaderWorker::OnEnd(std::int32_t reason) {
    {
        // The reason is stored before the flag, so whoever sees ended_ set reads the reason that
        // belongs to it. The lock keeps Wait from missing the change between its check and its
        // sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        endReason_ = reason;
        ended_ = true;
    }
    wake_.notify_all();
}

bool ReaderWorker::StartInventory() {
    const UHFInventoryCallbacks callbacks{
        .onTag = OnTagThunk, .onRoundEnd = OnRoundEndThunk, .onEnd = OnEndThunk, .user = this};
    // Cleared before the start, because the library's thread may call OnEnd before the start call
    // has returned; clearing it afterwards would lose that end.
    ended_ = false;
    const std::int32_t rc = UHFReaderStartInventory(Handle(reader_), 0, 0, &callbacks);
    if (rc != UHF_OK) {
        Lost(FailureText(rc, UHFReaderLastOsError(Handle(reader_))));
        return false;
    }
    running_ = true;
    return true;
}

// May end in Lost, which closes the reader, so callers must test reader_ again afterwards.
void ReaderWorker::StopInventory() {
    if (!running_ || reader_ == nullptr) return;
    running_ = false;
    // Returns once the last report and onEnd have been delivered: the
    // reason of an inventory that had ended by itself, or NO_ANSWER when
    // the module never acknowledged the stop.
    const std::int32_t rc = UHFReaderStopInventory(Handle(reader_));
    if (rc != UHF_OK) Lost(FailureText(rc, UHFReaderLastOsError(Handle(reader_))));
}

void ReaderWorker::Done(const WorkerCommand& c, bool ok, std::string error) {
    // Indexed by WorkerCommand::Kind, so the order must follow the enum: Start 0, Stop 1, Power 2.
    static constexpr const char* kNames[] = {"start", "stop", "power"};
    WorkerEvent e(WorkerEvent::Kind::CommandDone, unit_);
    e.commandId = c.id;
    e.command = kNames[static_cast<int>(c.kind)];
    e.ok = ok;
    e.reason = std::move(error);
    channel_.Post(std::move(e));
}

void ReaderWorker::HandleCommands() {
    for (;;) {
        WorkerCommand c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (commands_.empty()) return;
            c = std::move(commands_.front());
            commands_.pop_front();
        }
        switch (c.kind) {
            case WorkerCommand::Kind::Stop:
                // wanted_ changes even when the reader is lost: the command is answered with an
                // error, but the next successful open ends in Stopped instead of starting the
                // inventory.
                wanted_ = false;
                StopInventory();
                if (reader_ != nullptr) State(ReaderState::Stopped);
                Done(c, reader_ != nullptr, reader_ != nullptr ? "" : "the reader is lost");
                break;
            case WorkerCommand::Kind::Start:
                wanted_ = true;
                if (reader_ != nullptr && !running_ && StartInventory()) State(ReaderState::Online);
                Done(c, running_, running_ ? "" : "the reader is lost");
                break;
            case WorkerCommand::Kind::Power: {
                if (reader_ == nullptr) {
                    Done(c, false, "the reader is lost");
                    break;
                }
                const bool wasRunning = running_;
                if (wasRunning) {
                    State(ReaderState::Paused);
                    StopInventory();
                }
                // StopInventory may have lost the reader, hence the second test; the command then
                // fails with NOT_CONNECTED.
                std::int32_t rc = reader_ != nullptr ? UHFReaderSetPower(Handle(reader_), c.value)
                                                     : UHF_FAILURE_NOT_CONNECTED;
                const std::string why =
                    rc == UHF_OK
                        ? ""
                        : FailureText(
                              rc, reader_ != nullptr ? UHFReaderLastOsError(Handle(reader_)) : 0);
                if (rc == UHF_FAILURE_DEVICE) Lost(why);
                if (wasRunning && reader_ != nullptr && StartInventory())
                    State(ReaderState::Online);
                else if (!wasRunning && reader_ != nullptr)
                    State(ReaderState::Stopped);
                Done(c, rc == UHF_OK, why);
                break;
            }
        }
    }
}

void ReaderWorker::Run() {
    uhfcommon::Backoff backoff(
        {.initial = timing_.reopenAfter, .cap = 30s, .factor = 2, .jitter = 0.2});
    bool tried = false;
    while (!quit_) {
        progress_.fetch_add(1, std::memory_order_relaxed);
        HandleCommands();
        if (quit_) break;
        if (reader_ == nullptr) {
            const bool ok = Open();
            // Posted once, after the first attempt whatever its outcome, so that the service can
            // report itself ready with a reader missing.
            if (!tried) {
                tried = true;
                channel_.Post(WorkerEvent(WorkerEvent::Kind::FirstOpenTried, unit_));
            }
            if (!ok) {
                // A command cuts this short, so one that arrives during the backoff leads to
                // another open at once.
                Wait(backoff.Next());
                continue;
            }
            backoff.Reset();
            if (!wanted_) State(ReaderState::Stopped);
        }
        if (wanted_ && !running_) {
            if (!StartInventory()) continue;
            State(ReaderState::Online);
        }
        if (!running_) {
            Wait(1s);
            continue;
        }
        // The library's thread reads the reports; this one watches it.
        const std::uint64_t seen = inventoryProgress_.load(std::memory_order_relaxed);
        // Any change from seen ends the watch, and the outer loop takes a new baseline. With the
        // default of 10 s the counter is looked at about once a second until ten silent seconds
        // make a stall.
        const auto since = std::chrono::steady_clock::now();
        while (running_ && !quit_ && !ended_ && !HasCommands()) {
            Wait(std::min<std::chrono::milliseconds>(1s, timing_.stalledAfter));
            if (inventoryProgress_.load(std::memory_order_relaxed) != seen) break;
            if (std::chrono::steady_clock::now() - since >= timing_.stalledAfter) {
                Log(LogLevel::Error, "reader-stalled",
                    {{"reader", config_.name},
                     {"reason", "no report and no round for " + SpanText(timing_.stalledAfter)}});
                // If the stop fails it has already reported Lost with its own reason; State then
                // swallows the second call, because the state is the same.
                StopInventory();
                Lost("the inventory stalled");
                break;
            }
        }
        if (ended_ && running_) {
            // It ended by itself: a lost reader, or a restart that failed.
            running_ = false;
            // The error text is built as the argument, before Lost closes the handle it is read
            // from.
            Lost(FailureText(endReason_, UHFReaderLastOsError(Handle(reader_))));
        }
    }
    StopInventory();
    Close();
}

}  // namespace uhfd
