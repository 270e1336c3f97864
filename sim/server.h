// The simulated module on a pseudo-terminal. The server holds the master
// side, runs the module in a thread of its own and serves the slave side
// to clients as their serial device; optionally it also provides the I/O
// control driver substitute, a FIFO that takes three-byte records, and a
// stable symbolic link to the current slave side, which survives an
// unplugged line.
//
// In-process use, one call each way:
//
//     std::string error;
//     auto sim = uhfsim::Server::Launch(options, &error);   // nullptr on failure
//     setenv("UHF_DEVICE_COM4", sim->clientPath().c_str(), 1);
//     ...
//     sim.reset();   // stops the thread, closes the pty, removes every file
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "faults.h"
#include "module.h"
#include "trace.h"

namespace uhfsim {

class LinePacer;  // the pace of a line at a given baud rate (server.cpp)

struct ServerOptions {
    ModuleConfig module;
    // Where to create the driver substitute (a FIFO). Empty and `driver`
    // false: none, and the module is powered all the time. With a driver the
    // module answers only once powered up and routed.
    std::string driverPath;
    bool driver = false;  // a driver substitute in a private directory
    // A symbolic link that always points at the current slave side. Empty
    // and `link` false: none.
    std::string linkPath;
    bool link = false;  // a link in a private directory
    // Line rate to pace the module's bytes as a real line would (10 bits a
    // byte); 0 sends as fast as the pseudo-terminal takes them. A paced line
    // also bounds what the module makes of its own accord: like a real
    // module's UART, it holds at most kTransmitAhead frames that wait for
    // the line, and reports due meanwhile wait for room.
    unsigned lineBaud = 0;
    // Receives one readable line per frame in either direction (see
    // trace.h), and a line for each driver record and unplugged line;
    // empty: no trace. Called on the server's thread, without its lock.
    std::function<void(const std::string&)> trace;
    // Passwords (and reserved-bank words) in the clear instead of ********.
    bool showPasswords = false;
    FaultPlan faults;
};

// One frame the module meant to send, and what actually went out.
struct SentFrame {
    std::uint64_t index = 0;  // counts every frame the module produced, from 1
    Frame intended;
    Bytes intendedWire;  // the frame's wire bytes as meant
    Bytes wire;          // the bytes given to the line (noise included)
    std::vector<Fault> faults;
    bool altered = false;  // the frame's bytes are not the meant ones
    // Every byte was written (false: pending, or lost to an unplug or to a
    // line nobody held).
    bool complete = false;
    Clock::time_point startedAt{};    // when its first byte was written (when one was)
    Clock::time_point completedAt{};  // when its last byte was written (when complete)
};

// One frame received from the client.
struct ReceivedFrame {
    std::uint64_t index = 0;         // counts every frame received, good or not, from 1
    Bytes wire;                      // the bytes as they came, from the start byte
    Bytes raw;                       // unstuffed
    std::optional<Frame> frame;      // the request, when it was a good frame
    std::string error;               // else why it was dropped
    Clock::time_point receivedAt{};  // when its end byte was read
};

struct ServerCounters {
    std::uint64_t requests = 0;   // good frames received
    std::uint64_t malformed = 0;  // frames received and dropped as malformed
    std::uint64_t unknown = 0;    // requests answered as an unknown command
    std::uint64_t produced = 0;   // frames the module meant to send
    std::uint64_t sent = 0;       // frames written out completely
    std::uint64_t altered = 0;    // of those produced, how many a fault changed
    std::uint64_t unplugs = 0;
    std::uint64_t bytesIn = 0;   // bytes read from the line
    std::uint64_t bytesOut = 0;  // bytes written to the line
    // Bytes the module sent while no client held the line: lost, as a real
    // UART's are when no one has the port open.
    std::uint64_t bytesLost = 0;
    std::array<std::uint64_t, kFaultKinds> faults{};  // times each fault was applied
    std::array<std::uint64_t, 128> byCommand{};       // good requests by plain code
};

class Server {
  public:
    explicit Server(ServerOptions options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Constructs and starts a server; nullptr (and the reason) on failure.
    static std::unique_ptr<Server> Launch(ServerOptions options, std::string* error = nullptr);

    // Creates the pseudo-terminal (and the FIFO and link) and starts the
    // module's thread. False, with a reason, when that fails; nothing is
    // left behind then. True at once when already running.
    bool Start(std::string* error = nullptr);
    // Stops the thread and removes everything Start created. Idempotent;
    // the server may be started again, with its module state kept.
    void Stop();
    bool running() const;

    // The slave side of the current pseudo-terminal (changes on unplug).
    std::string devicePath() const;
    // The stable link, or empty.
    std::string linkPath() const;
    // What a client should open: the link when there is one, else the pty.
    std::string clientPath() const;
    // The driver substitute, or empty.
    std::string driverPath() const;

    // Runs `f` on the module under the server's lock. `f` must not call
    // back into the server.
    template <class F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(module_);
    }

    // Replaces the fault plan, also while running; it applies from the next
    // frame the module produces, and its rules count afresh.
    void SetFaults(FaultPlan plan);
    void ClearFaults() { SetFaults(FaultPlan{}); }
    FaultPlan faults() const;
    // Closes the line now and opens a new one (the link follows).
    void Unplug();
    // Waits until every frame produced so far has been written (or lost to
    // an unplug). False when `timeout` passed first or the server stopped.
    bool WaitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the module has sent everything it will send for the
    // frames received so far: each of them handled, every frame produced
    // written, and nothing planned of its own accord (tag reports of a
    // continuous inventory, the buffered inventory's status frame). With
    // `received`, also until that many frames have arrived in all (as
    // counters().requests + counters().malformed count them): a client that
    // has just written a request passes the count that includes it, since
    // the bytes reach the server in its own time. False when `timeout`
    // passed first (a repeating inventory never finishes) or the server
    // stopped. An unpowered module plans nothing.
    bool WaitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool WaitFinished(std::uint64_t received, std::chrono::milliseconds timeout);
    // Waits until the driver substitute is idle: every record written to
    // the FIFO so far has been read and applied to the module. True at once
    // without a driver; false when `timeout` passed first or the server
    // stopped.
    bool WaitDriverIdle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    ServerCounters counters() const;
    // Waits until `done` holds for the counters, checked whenever the
    // thread has made progress (a test waiting for what the module does in
    // its own time). False when `timeout` passed first or the server stopped.
    bool WaitCounters(const std::function<bool(const ServerCounters&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The most recent frames produced (at most kSentKept), oldest first,
    // with what each was meant to say: a soak test compares the answers a
    // client accepted with these.
    std::vector<SentFrame> sent() const;
    // Those with an index above `index` (0: all kept), oldest first.
    std::vector<SentFrame> SentSince(std::uint64_t index) const;
    static constexpr std::size_t kSentKept = 4096;

    // The most recent frames received (at most kReceivedKept), oldest
    // first, exactly as they came over the line.
    std::vector<ReceivedFrame> received() const;
    std::vector<ReceivedFrame> ReceivedSince(std::uint64_t index) const;
    static constexpr std::size_t kReceivedKept = 4096;

    // On a paced line, the frames the module holds that wait for the line
    // (the one going out included) before it makes another of its own.
    static constexpr std::size_t kTransmitAhead = 2;

    // Shorthands of counters().
    std::size_t requests() const { return counters().requests; }
    std::size_t malformed() const { return counters().malformed; }

  private:
    struct Pending;
    // What a write step did: wrote and may go on, must wait, or reached
    // the point where a fault unplugs the line.
    enum class Progress { Next, Wait, Unplug };
    struct Pause {
        Clock::time_point until;
        bool wantOut = false;  // wait for room on the line too
    };
    struct Ready {
        bool quit = false;
        bool line = false;    // bytes from the client
        bool driver = false;  // records in the FIFO
    };

    void Run();
    // The steps of the thread's loop, in order (see Run).
    void SendOwnFrames();
    // How many frames of its own the module may make now (caller holds the
    // lock).
    std::size_t TransmitRoom() const;
    bool WriteDue(LinePacer& pacer);           // true: the line is to be unplugged now
    Progress WriteFront(LinePacer& pacer);     // caller holds the lock
    SentFrame* RecordOf(std::uint64_t index);  // caller holds the lock
    bool Replug(Decoder& input);               // false: no new line could be opened
    Pause NextPause(const LinePacer& pacer);
    Ready WaitForWork(const Pause& pause);
    void TakeDriverRecords();
    bool TakeRequests(Decoder& input);    // false: nothing came
    void Take(Decoder::Result&& result);  // one frame received; caller holds the lock
    // Waits under the lock until `done` holds (checked whenever the thread
    // reports progress); false at the timeout or when stopped.
    bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done);
    bool LineIdle() const;  // caller holds the lock
    // Whether a client holds the line now; a client that has just let go
    // has the requests it sent last taken first, and the bytes it left
    // unread discarded. Caller holds no lock.
    void CheckHolder(Decoder& input);
    bool OpenLine(std::string* error);  // a new pty; caller holds no lock
    void CloseLine();
    bool Relink(std::string* error);
    bool OpenDriver(std::string* error);  // the FIFO, and its two ends
    void Schedule(std::vector<Outgoing>&& frames, Clock::time_point now);
    void Trace(bool toModule, std::span<const std::uint8_t> raw, const std::string& note);
    void Emit();  // hands the trace lines collected under the lock out
    void Wake(char why);

    ServerOptions options_;
    Module module_;
    mutable std::mutex mutex_;  // module_, faults_, the paths, the records, queue_
    std::condition_variable idle_;
    std::thread thread_;
    FaultInjector faults_;
    std::string devicePath_;
    std::string driverPath_;
    std::string linkPath_;
    std::string privateDir_;
    dev_t driverDev_ = 0;
    ino_t driverIno_ = 0;
    int master_ = -1;
    // Reports every open of the slave side (inotify), so that the thread
    // learns at once when a client takes the line.
    int lineWatch_ = -1;
    // A client has the slave side open: the master does not report a
    // hang-up. Only then do the module's bytes reach anyone.
    bool lineHeld_ = false;
    int wake_[2] = {-1, -1};
    int driverRead_ = -1;
    int driverKeeper_ = -1;  // a writer of our own, so the FIFO never reads EOF
    bool running_ = false;
    bool unplugRequested_ = false;
    bool replugging_ = false;  // the line is being replaced
    std::deque<std::unique_ptr<Pending>> queue_;
    std::deque<SentFrame> sent_;
    std::deque<ReceivedFrame> received_;
    std::uint64_t receivedCount_ = 0;
    ServerCounters counters_;
    TraceDecoder decoder_;
    std::vector<std::string> traceLines_;  // collected under the lock, emitted outside it
};

}  // namespace uhfsim
