#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace uhfsim {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Raw mode turns off echo, line editing and the translation of control characters, which would
// alter binary frames.
void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

// Leaves -1 behind, so a second call does nothing. Stop relies on this, as it runs after a failed
// Start and again from the destructor.
void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads errno at the call, so callers form the message before they clean up with close or unlink.
std::string Errno(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

struct Server::Pending {
    Bytes wire;
    std::size_t sent = 0;
    Clock::time_point due;
    microseconds gap{0};
    std::optional<std::size_t> unplugAfter;
    std::uint64_t index = 0;
    bool lost = false;  // some of its bytes went out while nobody held the line
};

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      module_([&] {
          ModuleConfig c = options_.module;
          // Replaces the setting in the given configuration: the module asks for power exactly
          // when there is a driver FIFO through which a client can switch it on.
          c.requirePower = !options_.driverPath.empty() || options_.driver;
          return c;
      }()),
      faults_(options_.faults),
      decoder_(options_.showPasswords) {}

Server::~Server() {
    Stop();
}

std::unique_ptr<Server> Server::Launch(ServerOptions options, std::string* error) {
    auto server = std::make_unique<Server>(std::move(options));
    if (!server->Start(error)) return nullptr;
    return server;
}

bool Server::OpenLine(std::string* error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        if (error) *error = Errno("posix_openpt");
        return false;
    }
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        if (error) *error = Errno("preparing the pseudo-terminal");
        close(master);
        return false;
    }
    // The slave side is opened once to make it raw, and closed again: from
    // then on the master reports a hang-up whenever no client holds it, as
    // a real port has no one at its other end while nobody has it open.
    // The settings stay with the terminal.
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        if (error) *error = Errno(std::string("open ") + name);
        close(master);
        return false;
    }
    MakeRaw(slave);
    MakeRaw(master);
    close(slave);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, name, IN_OPEN) < 0) {
        if (error) *error = Errno(std::string("watching ") + name);
        if (watch >= 0) close(watch);
        close(master);
        return false;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mutex_);
    master_ = master;
    lineWatch_ = watch;
    lineHeld_ = false;
    devicePath_ = name;
    return true;
}

void Server::CloseLine() {
    CloseFd(master_);
    CloseFd(lineWatch_);
    lineHeld_ = false;
}

bool Server::Relink(std::string* error) {
    if (linkPath_.empty()) return true;
    struct stat st {};
    // lstat looks at the path itself, not at its target, so a link that points nowhere is still
    // recognised and replaced.
    if (lstat(linkPath_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (error) *error = linkPath_ + " exists and is not a symbolic link";
        return false;
    }
    // A new link under a temporary name, renamed over the old one: a client
    // never finds the path missing.
    const std::string temporary = linkPath_ + ".new";
    // symlink fails when the name is taken, so a leftover has to go first.
    unlink(temporary.c_str());
    std::string target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target = devicePath_;
    }
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), linkPath_.c_str()) != 0) {
        if (error) *error = Errno("linking " + linkPath_);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool Server::OpenDriver(std::string* error) {
    // Writes through `error` without a test for null; Start passes a string of its own.
    auto fail = [&](std::string why) {
        *error = std::move(why);
        return false;
    };
    struct stat st {};
    if (lstat(driverPath_.c_str(), &st) == 0) {
        // A FIFO left by an earlier run is replaced; anything else is not ours.
        if (!S_ISFIFO(st.st_mode)) return fail(driverPath_ + " exists and is not a FIFO");
        unlink(driverPath_.c_str());
    }
    if (mkfifo(driverPath_.c_str(), 0600) != 0) return fail(Errno("mkfifo " + driverPath_));
    // Remembers the identity of the new FIFO, so that Stop can tell it from something put at the
    // path later.
    if (stat(driverPath_.c_str(), &st) == 0) {
        driverDev_ = st.st_dev;
        driverIno_ = st.st_ino;
    }
    // The reading end comes first: a non-blocking open for writing fails while the FIFO has no
    // reader.
    driverRead_ = open(driverPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (driverRead_ < 0) return fail(Errno("open " + driverPath_));
    // A writer of the server's own, so that the FIFO never reads end of file.
    driverKeeper_ = open(driverPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (driverKeeper_ < 0) return fail(Errno("open " + driverPath_));
    return true;
}

bool Server::Start(std::string* error) {
    if (running_) return true;
    std::string why;
    // Each failure goes through Stop, which takes back the steps already done.
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        Stop();
        return false;
    };
    const bool wantDriver = !options_.driverPath.empty() || options_.driver;
    const bool wantLink = !options_.linkPath.empty() || options_.link;
    driverPath_ = options_.driverPath;
    linkPath_ = options_.linkPath;
    // A private directory is made only when a wanted path was not given by name.
    if ((wantDriver && driverPath_.empty()) || (wantLink && linkPath_.empty())) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/uhf-sim.XXXXXX";
        // mkdtemp writes the chosen name into the string, so afterwards `pattern` is the real
        // directory.
        if (!mkdtemp(pattern.data())) return fail(Errno("mkdtemp " + pattern));
        privateDir_ = pattern;
        if (wantDriver && driverPath_.empty()) driverPath_ = privateDir_ + "/MIO1";
        if (wantLink && linkPath_.empty()) linkPath_ = privateDir_ + "/COM4";
    }
    if (!OpenLine(&why)) return fail(why);
    // Lets other threads interrupt the wait in ppoll. Both ends are non-blocking, so neither a
    // full nor an empty pipe can hold anyone up.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Errno("pipe2"));
    if (wantDriver && !OpenDriver(&why)) return fail(why);
    if (!Relink(&why)) {
        linkPath_.clear();  // not ours: Stop must leave it alone
        return fail(why);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the thread exists, so that a wait begun right after Start does not take the
        // server for stopped.
        running_ = true;
        unplugRequested_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Server::Stop() {
    // The thread may have ended by itself, but it must still be joined: destroying a joinable
    // std::thread terminates the program.
    if (thread_.joinable()) {
        Wake('q');
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        queue_.clear();
    }
    idle_.notify_all();
    if (!linkPath_.empty()) {
        struct stat st {};
        if (lstat(linkPath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(linkPath_.c_str());
        unlink((linkPath_ + ".new").c_str());
    }
    CloseLine();
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
    CloseFd(driverRead_);
    CloseFd(driverKeeper_);
    // A nonzero inode means that this server made a FIFO. Device and inode must both match before
    // the path is removed.
    if (driverIno_ != 0) {
        struct stat st {};
        if (lstat(driverPath_.c_str(), &st) == 0 && st.st_dev == driverDev_ &&
            st.st_ino == driverIno_)
            unlink(driverPath_.c_str());
        driverDev_ = 0;
        driverIno_ = 0;
    }
    if (!privateDir_.empty()) {
        // rmdir removes only an empty directory, so the link and the FIFO in it have to go first.
        rmdir(privateDir_.c_str());
        privateDir_.clear();
    }
}

bool Server::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::string Server::devicePath() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return devicePath_;
}

std::string Server::linkPath() const {
    return linkPath_;
}

std::string Server::clientPath() const {
    return linkPath_.empty() ? devicePath() : linkPath_;
}

std::string Server::driverPath() const {
    return driverPath_;
}

// The byte matters to WaitForWork: 'q' ends the thread, while 'u' only cuts its wait short so that
// Run gets to WriteDue.
void Server::Wake(char why) {
    if (wake_[1] >= 0) {
        [[maybe_unused]] const ssize_t n = write(wake_[1], &why, 1);
    }
}

void Server::SetFaults(FaultPlan plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames already queued keep the faults they were given; the new plan applies from the next
    // call of Schedule.
    faults_ = FaultInjector(std::move(plan));
}

FaultPlan Server::faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_.plan();
}

void Server::Unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake-up, so that the woken thread finds it.
        unplugRequested_ = true;
    }
    Wake('u');
}

// `done` runs with the mutex held and must not lock it again. The wait also ends when the server
// stops, and then the result is false even if `done` holds.
bool Server::WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, timeout, [&] { return done() || !running_; });
    return running_ && done();
}

// Needs the lock. During an unplug the queue is empty too, but the line is not idle until the new
// one is ready.
bool Server::LineIdle() const {
    return queue_.empty() && !unplugRequested_ && !replugging_;
}

bool Server::WaitIdle(std::chrono::milliseconds timeout) {
    return WaitUntil(timeout, [&] { return LineIdle(); });
}

bool Server::WaitFinished(std::chrono::milliseconds timeout) {
    return WaitFinished(0, timeout);
}

bool Server::WaitFinished(std::uint64_t received, std::chrono::milliseconds timeout) {
    // The count of received frames is needed because an idle line may also mean that the request
    // has not been read yet.
    return WaitUntil(
        timeout, [&] { return receivedCount_ >= received && LineIdle() && !module_.NextDue(); });
}

bool Server::WaitDriverIdle(std::chrono::milliseconds timeout) {
    return WaitUntil(timeout, [&] {
        // Records are read and applied under the lock in one step, so bytes
        // that left the FIFO have been applied.
        int pending = 0;
        // FIONREAD gives the number of unread bytes in the FIFO. Without a driver there is nothing
        // to wait for.
        return driverRead_ < 0 || (ioctl(driverRead_, FIONREAD, &pending) == 0 && pending == 0);
    });
}

bool Server::WaitCounters(const std::function<bool(const ServerCounters&)>& done,
                          std::chrono::milliseconds timeout) {
    return WaitUntil(timeout, [&] { return done(counters_); });
}

ServerCounters Server::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

std::vector<SentFrame> Server::sent() const {
    return SentSince(0);
}

std::vector<SentFrame> Server::SentSince(std::uint64_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing the last index seen returns only newer frames. Those already dropped from the front
    // of sent_ are not in the result.
    auto first = std::find_if(sent_.begin(), sent_.end(),
                              [&](const SentFrame& f) { return f.index > index; });
    return {first, sent_.end()};
}

std::vector<ReceivedFrame> Server::received() const {
    return ReceivedSince(0);
}

std::vector<ReceivedFrame> Server::ReceivedSince(std::uint64_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto first = std::find_if(received_.begin(), received_.end(),
                              [&](const ReceivedFrame& f) { return f.index > index; });
    return {first, received_.end()};
}

void Server::Trace(bool toModule, std::span<const std::uint8_t> raw, const std::string& note) {
    if (!options_.trace) return;
    traceLines_.push_back("[sim] " + decoder_.Line(toModule, raw, note));
}

// Takes the lines out under the lock but calls the trace function without it, so that the function
// can use methods such as counters().
void Server::Emit() {
    if (!options_.trace) return;
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(traceLines_);
    }
    for (const std::string& line : lines) options_.trace(line);
}

// Needs the lock. Each frame gives a Pending with the bytes to send and a SentFrame that also
// keeps the intended bytes; the two share an index.
void Server::Schedule(std::vector<Outgoing>&& frames, Clock::time_point now) {
    for (Outgoing& o : frames) {
        FaultedFrame f = faults_.Apply(o.frame, o.options);
        SentFrame record;
        record.index = ++counters_.produced;
        record.intended = o.frame;
        const Bytes raw = Encode(o.frame, o.options);
        record.intendedWire = Stuff(raw);
        record.wire = f.wire;
        record.faults = f.applied;
        record.altered = f.altered;
        if (f.altered) ++counters_.altered;
        std::string note;
        for (Fault a : f.applied) {
            ++counters_.faults[static_cast<std::size_t>(a)];
            note += note.empty() ? "fault: " : ", ";
            note += FaultName(a);
        }
        if (options_.trace) {
            const std::string line = decoder_.Line(false, raw);
            // What went out instead, unless that would show a hidden password.
            if (f.altered)
                note += decoder_.LastHidSomething() ? "; sent otherwise"
                                                    : "; sent instead: " + Hex(f.wire);
            traceLines_.push_back("[sim] " + line + (note.empty() ? "" : "  [" + note + "]"));
        }

        auto w = std::make_unique<Pending>();
        w->wire = std::move(f.wire);
        // The module's delay and the fault's add up. Behind a frame due in 50 ms, one due in 10 ms
        // is moved to 50 ms as well.
        w->due = now + o.delay + f.delay;
        // Frames leave in the order they were produced.
        if (!queue_.empty() && w->due < queue_.back()->due) w->due = queue_.back()->due;
        w->gap = f.byteGap;
        w->unplugAfter = f.unplugAfter;
        w->index = record.index;
        queue_.push_back(std::move(w));
        sent_.push_back(std::move(record));
        // Dropping only from the front keeps the remaining indexes consecutive, as RecordOf
        // requires.
        if (sent_.size() > kSentKept) sent_.pop_front();
    }
}

// Paces the module's bytes as a line at `baud` would send them, ten bits a
// byte; at 0 it lets every byte go at once. The time a byte takes is kept in
// nanoseconds so that the pace does not drift (86.8 us at 115200 baud, where
// whole microseconds would run 0.9% fast).
class LinePacer {
  public:
    explicit LinePacer(unsigned baud)
        : byteTime_(baud ? nanoseconds(10'000'000'000LL / baud) : nanoseconds(0)) {}

    // How many bytes of a frame due at `due` may go out at `now`; 0: wait.
    // The line starts on a frame when it is due or when the one before it
    // has gone, whichever is later; bytes a real line would have sent while
    // the thread slept go out at once.
    std::size_t Allowed(Clock::time_point due, Clock::time_point now) {
        if (byteTime_.count() == 0) return SIZE_MAX;
        // After a pause the line starts afresh at `due`, so idle time is not saved up for a burst.
        if (freeAt_ < due) freeAt_ = due;
        if (freeAt_ > now) return 0;
        // The 1 added is the byte that may go at freeAt_ itself. At 115200 baud a byte takes 86805
        // ns, so 200000 ns after freeAt_ three bytes may go.
        return static_cast<std::size_t>((now - freeAt_) / byteTime_) + 1;
    }
    // Advances from the planned time, not from the current one, so late wake-ups of the thread do
    // not add up.
    void Wrote(std::size_t bytes) { freeAt_ += byteTime_ * static_cast<long>(bytes); }
    // When a frame due at `due` can start.
    Clock::time_point ReadyAt(Clock::time_point due) const { return std::max(due, freeAt_); }

  private:
    nanoseconds byteTime_;
    Clock::time_point freeAt_ = Clock::now();
};

// The server's thread: who holds the line, the frames the module sends of
// its own accord, the writes that are due, a new line after an unplug, then
// a wait for the line, the driver or a wake-up, and what came in. Every step takes the lock
// itself; the pacing and the request decoder are the thread's own.
void Server::Run() {
    LinePacer pacer(options_.lineBaud);
    Decoder input;
    for (;;) {
        CheckHolder(input);
        SendOwnFrames();
        if (WriteDue(pacer) && !Replug(input)) break;
        idle_.notify_all();  // the waiters check again
        const Ready ready = WaitForWork(NextPause(pacer));
        if (ready.quit) break;
        if (ready.driver) TakeDriverRecords();
        if (ready.line) TakeRequests(input);
        Emit();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    idle_.notify_all();
}

void Server::SendOwnFrames() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        Schedule(module_.Poll(now, TransmitRoom()), now);
    }
    Emit();
}

// A module makes its reports no faster than its UART sends them: on a paced
// line, with kTransmitAhead frames waiting, what falls due waits until one
// has gone, so that a stop is answered within a frame or two of line time
// however far the reports outrun the line. Bytes that go out while nobody
// holds the line take their line time all the same. An unpaced line takes
// every frame at once.
std::size_t Server::TransmitRoom() const {
    if (options_.lineBaud == 0) return SIZE_MAX;
    return queue_.size() < kTransmitAhead ? kTransmitAhead - queue_.size() : 0;
}

bool Server::WriteDue(LinePacer& pacer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes and clears the request in one step. With a request pending nothing more is written;
    // otherwise frames go out until one must wait or unplugs the line.
    bool unplug = std::exchange(unplugRequested_, false);
    for (Progress p = Progress::Next; !unplug && !queue_.empty() && p == Progress::Next;) {
        p = WriteFront(pacer);
        unplug = p == Progress::Unplug;
    }
    // replugging_ goes up under the same lock that cleared the request, so LineIdle does not find
    // the line idle in between.
    if (unplug) {
        // Whatever had not gone out is lost with the line.
        replugging_ = true;
        queue_.clear();
        ++counters_.unplugs;
    }
    return unplug;
}

Server::Progress Server::WriteFront(LinePacer& pacer) {
    Pending& w = *queue_.front();
    const Clock::time_point now = Clock::now();
    if (w.due > now) return Progress::Wait;
    std::size_t chunk = std::min(w.wire.size() - w.sent, pacer.Allowed(w.due, now));
    if (chunk == 0) return Progress::Wait;
    if (w.gap.count() > 0) chunk = 1;
    if (w.unplugAfter) chunk = std::min(chunk, *w.unplugAfter - w.sent);
    // With nobody at the other end the bytes go out all the same, at the
    // line's pace, and are lost.
    const ssize_t n =
        lineHeld_ ? write(master_, w.wire.data() + w.sent, chunk) : static_cast<ssize_t>(chunk);
    if (n < 0) return Progress::Wait;  // EAGAIN: the client is not reading; try again later
    if (!lineHeld_) {
        w.lost = true;
        counters_.bytesLost += chunk;
    }
    SentFrame* record = RecordOf(w.index);
    if (record && w.sent == 0 && n > 0) record->startedAt = Clock::now();
    w.sent += static_cast<std::size_t>(n);
    if (lineHeld_) counters_.bytesOut += static_cast<std::uint64_t>(n);
    pacer.Wrote(static_cast<std::size_t>(n));
    if (w.unplugAfter && w.sent >= *w.unplugAfter) return Progress::Unplug;
    if (w.sent < w.wire.size()) {
        if (w.gap.count() > 0) w.due = Clock::now() + w.gap;
        return Progress::Next;
    }
    if (record && !w.lost) {
        record->complete = true;
        record->completedAt = Clock::now();
    }
    if (!w.lost) ++counters_.sent;
    queue_.pop_front();
    return Progress::Next;
}

// Finds the position by subtraction: with index 11 at the front, index 14 is sent_[3]. A record
// already dropped gives null, which WriteFront allows for.
SentFrame* Server::RecordOf(std::uint64_t index) {
    if (sent_.empty() || index < sent_.front().index) return nullptr;
    const std::size_t at = static_cast<std::size_t>(index - sent_.front().index);
    return at < sent_.size() ? &sent_[at] : nullptr;
}

bool Server::Replug(Decoder& input) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLine();
    }
    // Half a frame from the old line must not run into the first bytes of the new one.
    input.Reset();
    std::string why;
    // Relink points the link at the device path OpenLine has just stored, so the order matters.
    // Both take the lock themselves, so it must not be held here.
    const bool ok = OpenLine(&why) && Relink(&why);
    Emit();
    if (options_.trace)
        options_.trace(ok ? "[sim] unplugged; new line " + devicePath()
                          : "[sim] cannot open a new line: " + why);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replugging_ = false;
    }
    idle_.notify_all();
    return ok;
}

Server::Pause Server::NextPause(const LinePacer& pacer) {
    Pause pause{.until = Clock::now() + milliseconds(200), .wantOut = false};
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
        const Clock::time_point ready = pacer.ReadyAt(queue_.front()->due);
        pause.until = std::min(pause.until, ready);
        pause.wantOut = ready <= Clock::now();
    }
    // A module without room waits for the line, not for what falls due.
    if (auto due = module_.NextDue(); due && TransmitRoom() > 0)
        pause.until = std::min(pause.until, *due);
    return pause;
}

Server::Ready Server::WaitForWork(const Pause& pause) {
    // ppoll: a paced line waits well under a millisecond between bytes.
    const auto waitNs =
        std::max<std::int64_t>(0, duration_cast<nanoseconds>(pause.until - Clock::now()).count());
    const timespec timeout{static_cast<time_t>(waitNs / 1'000'000'000),
                           static_cast<long>(waitNs % 1'000'000'000)};
    // The master only while a client holds the line: without one it reports
    // a hang-up for as long as that lasts. The watch says when one opens it.
    pollfd fds[4] = {{lineHeld_ ? master_ : -1, POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {lineWatch_, POLLIN, 0},
                     {driverRead_, POLLIN, 0}};
    if (pause.wantOut) fds[0].events |= POLLOUT;
    const nfds_t count = driverRead_ >= 0 ? 4 : 3;
    const int r = ppoll(fds, count, &timeout, nullptr);
    if (r < 0 && errno != EINTR) return {.quit = true};
    if (r <= 0) return {};
    Ready ready{.line = (fds[0].revents & POLLIN) != 0,
                .driver = count == 4 && (fds[3].revents & POLLIN) != 0};
    if (fds[2].revents & POLLIN) {
        alignas(inotify_event) char events[512];
        while (read(lineWatch_, events, sizeof events) > 0) {
        }
    }
    if (fds[1].revents & POLLIN) {
        char why[16];
        const ssize_t n = read(wake_[0], why, sizeof why);
        ready.quit = n > 0 && std::memchr(why, 'q', static_cast<std::size_t>(n));
    }
    return ready;
}

void Server::TakeDriverRecords() {
    // Read and applied in one step under the lock: WaitDriverIdle takes an
    // empty FIFO for records applied.
    std::uint8_t rec[3 * 64];
    std::lock_guard<std::mutex> lock(mutex_);
    const ssize_t n = read(driverRead_, rec, sizeof rec);
    // A record is three bytes, and the buffer holds 64 of them. A failed read gives -1, and the
    // loop does not run.
    for (ssize_t i = 0; i + 2 < n; i += 3) {
        module_.DriverRecord(rec[i], rec[i + 1], rec[i + 2]);
        if (!options_.trace) continue;
        char text[128];
        std::snprintf(text, sizeof text, "[sim] io code %u input %u/%02X: lines %04X, channel %u",
                      rec[i], rec[i + 1], rec[i + 2], module_.state().io.lines,
                      module_.state().io.channel);
        traceLines_.push_back(text);
    }
}

void Server::CheckHolder(Decoder& input) {
    pollfd p{master_, POLLIN, 0};
    const bool held = poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    bool wasHeld = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasHeld = std::exchange(lineHeld_, held);
    }
    if (held || !wasHeld) return;
    // What the client wrote before it let go still reaches the module.
    while (p.revents & POLLIN) {
        if (!TakeRequests(input)) break;
        p.revents = 0;
        if (poll(&p, 1, 0) < 0) break;
    }
    // A real port forgets what its holder left unread, and its exclusive
    // mode, when the last holder closes it; the terminal here keeps both
    // until its next opener, so they go now.
    const int slave = open(devicePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return;
    tcflush(slave, TCIFLUSH);
    ioctl(slave, TIOCNXCL);
    close(slave);
}

bool Server::TakeRequests(Decoder& input) {
    // Read and handled in one step under the lock: WaitFinished sees a
    // request either not yet read or answered.
    std::uint8_t buf[4096];
    std::lock_guard<std::mutex> lock(mutex_);
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) counters_.bytesIn += static_cast<std::uint64_t>(n);
    for (ssize_t i = 0; i < n; ++i)
        if (auto result = input.Push(buf[i])) Take(std::move(*result));
    return n > 0;
}

// Needs the lock. A malformed frame is logged and counted but gets no answer.
void Server::Take(Decoder::Result&& result) {
    received_.push_back(ReceivedFrame{.index = ++receivedCount_,
                                      .wire = result.wire,
                                      .raw = result.raw,
                                      .frame = result.frame,
                                      .error = result.error,
                                      .receivedAt = Clock::now()});
    if (received_.size() > kReceivedKept) received_.pop_front();
    if (!result.frame) {
        ++counters_.malformed;
        Trace(true, result.raw, "dropped: " + result.error);
        return;
    }
    ++counters_.requests;
    // Counts under the code without its CRC flag, so 90 and 10 share one counter.
    ++counters_.byCommand[result.frame->plainCode()];
    // Only counts; the frame still goes to Handle, which answers unknown codes while the module is
    // powered.
    if (!module_.Knows(result.frame->code)) ++counters_.unknown;
    Trace(true, result.raw, "");
    // One moment serves both calls, so the delays of the answers run from the time the request was
    // handled.
    const Clock::time_point now = Clock::now();
    Schedule(module_.Handle(*result.frame, now), now);
}

}  // namespace uhfsim
