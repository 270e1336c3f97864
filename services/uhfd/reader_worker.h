// One reader's thread: it opens the reader, applies its power and
// frequency plan, keeps its background inventory running (the library's
// thread calls back with the reports, which go straight to the main loop),
// takes the control commands, and after a lost reader closes it and opens
// it again with a backoff from 1 s to 30 s. An inventory whose thread stops
// making progress (no report and no end of a round for 10 s) is stopped,
// reported, and started again from a new open. The tests shorten both.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "event_channel.h"
#include "presence.h"
#include "service_config.h"

namespace uhfd {

enum class ReaderState { Online, Lost, Stopped, Paused };
const char* StateName(ReaderState s);  // "online", "reader-lost", "stopped", "paused"

struct WorkerEvent {
    enum class Kind { Report, State, FirstOpenTried, CommandDone };
    WorkerEvent(Kind k, std::uint64_t u) : kind(k), unit(u), at(Instant::Now()) {}

    Kind kind;
    std::uint64_t unit;  // the unit that owns the worker
    Instant at;
    // Report
    std::array<std::uint8_t, 64> block{};
    std::uint8_t length = 0;
    // State
    ReaderState state = ReaderState::Online;
    std::string reason;
    // CommandDone
    std::string commandId, command;
    bool ok = false;
};

struct WorkerCommand {
    enum class Kind { Start, Stop, Power };
    Kind kind;
    std::string id;  // echoed in the result
    std::uint8_t value = 0;
};

struct WorkerTiming {
    // An inventory that has made no progress for this long (rounds end
    // after about half a second of silence, so even an empty field makes
    // some) is stuck: it is stopped and the reader opened again.
    std::chrono::milliseconds stalledAfter{10000};
    std::chrono::milliseconds reopenAfter{1000};  // the backoff's first delay
};

class ReaderWorker {
  public:
    ReaderWorker(std::uint64_t unit, ReaderConfig config, EventChannel<WorkerEvent>& channel,
                 WorkerTiming timing = {});
    ~ReaderWorker();  // asks it to quit and joins
    ReaderWorker(const ReaderWorker&) = delete;
    ReaderWorker& operator=(const ReaderWorker&) = delete;

    void Command(WorkerCommand c);
    // Asks the thread to stop the inventory, close the reader and end.
    void RequestQuit();
    void Join();
    // Moves at least once a second while the thread is alive and not stuck.
    std::uint64_t Progress() const { return progress_.load(std::memory_order_relaxed); }

    // The library's callbacks (on its thread).
    void OnTag(const std::uint8_t* pcEpc, std::int32_t length);
    void OnRoundEnd();
    void OnEnd(std::int32_t reason);

  private:
    void Run();
    bool Open();
    void Close();
    bool StartInventory();
    void StopInventory();
    void Lost(std::string reason);
    void State(ReaderState s, std::string reason = "");
    void HandleCommands();
    void Done(const WorkerCommand& c, bool ok, std::string error);
    // Waits up to `d`, or until a command or the quit comes.
    void Wait(std::chrono::milliseconds d);
    bool HasCommands();

    const std::uint64_t unit_;
    const ReaderConfig config_;
    const WorkerTiming timing_;
    EventChannel<WorkerEvent>& channel_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<WorkerCommand> commands_;
    std::atomic<bool> quit_{false};
    std::atomic<std::uint64_t> progress_{0};
    // Moved by the library's thread: each report and each end of a round.
    std::atomic<std::uint64_t> inventoryProgress_{0};
    std::atomic<bool> ended_{false};
    std::atomic<std::int32_t> endReason_{0};
    // The worker thread's own:
    void* reader_ = nullptr;  // UHFReader*
    bool running_ = false;    // the module inventories
    bool wanted_ = true;      // the inventory should run (no stop command)
    bool stateKnown_ = false;
    ReaderState state_ = ReaderState::Lost;
};

}  // namespace uhfd
