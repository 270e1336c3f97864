/*
 * Runs the daemon's single-threaded loop between one TCP client, the reader logic and the UHF
 * module. Bytes from the client are cut into frames, decoded and handed to the reader; the
 * reader's answers collect in its outbox, which Flush encodes into out_ and sends as far as the
 * socket takes them. Module events and due timers reach the reader from the same loop, so nothing
 * here needs a lock. Listen has to succeed before Run. A lost module is reopened with growing
 * delays while the client stays connected.
 */
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "address.h"
#include "log.h"
#include "notify.h"

namespace llrpd {

using uhfcommon::Log;
using uhfcommon::LogLevel;

namespace {

// What the daemon holds for a client that does not read: past it the
// client is dropped, so that a stuck client cannot make it hold more.
constexpr size_t kMaxPending = 16 << 20;
// The most one pass reads from the client; poll reports the rest again at once, so a busy client
// cannot keep the loop from the module and the timers.
constexpr size_t kReadSize = 64 << 10;

// Any family but AF_INET is read as IPv6, whose brackets keep the colons of the address apart from
// the one before the port.
std::string AddressOf(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        port = ntohs(in.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string ErrnoText(int error) {
    return std::strerror(error);
}

}  // namespace

// Reads both clocks in microseconds: UTC for what is reported, monotonic for deadlines, so that
// setting the system time does not shift a timer. For example, 5 s and 250000000 ns become
// 5250000.
Time Now() {
    timespec real{};
    timespec mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return {.utcUs = int64_t{real.tv_sec} * 1000000 + real.tv_nsec / 1000,
            .monoUs = int64_t{mono.tv_sec} * 1000000 + mono.tv_nsec / 1000};
}

Service::Service(const Options& options)
    : options_(options),
      module_(options.device, options.baudIndex, options.crc),
      reader_(options.reader, module_),
      backoff_(
          {.initial = std::chrono::milliseconds(500), .cap = std::chrono::milliseconds(10000)}),
      frames_(options.maxMessage) {}

Service::~Service() {
    if (client_ >= 0) close(client_);
    if (listen_ >= 0) close(listen_);
}

// Tries the resolved addresses in order and keeps the first that can be bound and listened on. On
// failure *error holds the reason, and for sockets that is the last one tried.
bool Service::Listen(std::string* error) {
    std::string host;
    int port = 0;
    if (!uhfcommon::ParseHostPort(options_.listen, 5084, &host, &port, true)) {
        *error = options_.listen + " is not ADDRESS:PORT";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        *error = host + ": " + gai_strerror(e);
        return false;
    }
    int lastError = 0;
    for (addrinfo* a = found; a != nullptr && listen_ < 0; a = a->ai_next) {
        int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int one = 1;
        // Lets a restarted daemon bind again while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 8) == 0) {
            listen_ = fd;
        } else {
            // Saved before close, which may change errno.
            lastError = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (listen_ < 0) {
        *error = options_.listen + ": " + ErrnoText(lastError);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // Asks the socket for its address, so that the log shows what was really bound, whatever name
    // or port was configured.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&bound), &length);
    address_ = AddressOf(bound);
    Log(LogLevel::Info, "listening", {{"address", address_}});
    return true;
}

void Service::Status() {
    std::string status = module_.Available() ? "module open" : "module not open";
    status += client_ >= 0 ? ", client " + peer_ : ", no client";
    uhfcommon::NotifyStatus(status);
}

// Makes one attempt to open the module. Success resets the backoff; failure sets reopenAt_, before
// which Run does not try again. A delay of 500 ms moves it 500000 µs ahead.
void Service::OpenModule(Time now) {
    int32_t osError = 0;
    int32_t reason = module_.Open(&osError);
    if (reason == kOk) {
        Log(LogLevel::Info, "module-open",
            {{"device", options_.device}, {"firmware", module_.FirmwareVersion()}});
        backoff_.Reset();
        // Only ModuleLost sets wasLost_, so the first open after the start is not told to the
        // reader as a recovery.
        if (wasLost_) reader_.OnModuleRecovered(now);
        wasLost_ = false;
        Status();
        return;
    }
    auto delay = backoff_.Next();
    reopenAt_ = now.monoUs + delay.count() * 1000;
    // The first failure of an outage is a warning; the retries are not.
    Log(backoff_.Failures() == 1 ? LogLevel::Warning : LogLevel::Debug, "module-open-failed",
        {{"device", options_.device},
         {"reason", UHFFailureText(reason)},
         {"errno", osError != 0 ? ErrnoText(osError) : std::string("-")},
         {"retry_ms", static_cast<int64_t>(delay.count())}});
}

// Tells the reader at once and schedules the reopening. The client is not dropped, and this first
// delay already counts as a step of the backoff.
void Service::ModuleLost(int32_t reason, Time now) {
    Log(LogLevel::Warning, "module-lost",
        {{"device", options_.device}, {"reason", UHFFailureText(reason)}});
    reader_.OnModuleLost(UHFFailureText(reason), now);
    wasLost_ = true;
    reopenAt_ = now.monoUs + backoff_.Next().count() * 1000;
    Status();
}

void Service::Accept(Time now) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd =
        accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may be gone again between poll and accept; the loop simply goes on.
    if (fd < 0) return;
    std::string who = AddressOf(peer);
    if (client_ >= 0) {
        // One client at a time: the second is told why, then closed.
        std::vector<uint8_t> bytes = codec::Encode(reader_.Refusal(now));
        // One attempt without waiting: a refused client that takes nothing must not hold up the
        // connected one.
        ssize_t ignored = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        close(fd);
        Log(LogLevel::Notice, "client-refused", {{"client", who}, {"connected", peer_}});
        return;
    }
    int one = 1;
    // LLRP messages are often small, and Nagle's algorithm could hold them back until earlier data
    // is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    peer_ = who;
    // A fresh frame reader, so that half a message left by the previous client does not become the
    // start of this one's first.
    frames_ = codec::FrameReader(options_.maxMessage);
    out_.clear();
    written_ = 0;
    closing_ = false;
    reader_.Connect(now);
    Log(LogLevel::Info, "client-connected", {{"client", peer_}});
    Status();
}

// Does nothing without a client, so callers need not check whether an earlier step, such as a
// failed write in Flush, has dropped it already. peer_ is cleared only after it has been logged.
void Service::DropClient(Time now, const char* why) {
    if (client_ < 0) return;
    reader_.Disconnect(now);
    close(client_);
    client_ = -1;
    Log(LogLevel::Info, "client-closed", {{"client", peer_}, {"why", why}});
    peer_.clear();
    out_.clear();
    written_ = 0;
    closing_ = false;
    Status();
}

void Service::ReadClient(Time now) {
    std::vector<uint8_t> buffer(kReadSize);
    // Still called while closing_, because this is how the client's own close is noticed; the
    // bytes read are then discarded.
    ssize_t n = recv(client_, buffer.data(), buffer.size(), 0);
    if (n == 0) {
        DropClient(now, "closed by the client");
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) DropClient(now, "read failed");
        return;
    }
    if (closing_) return;  // after CLOSE_CONNECTION nothing more is read
    frames_.Feed(std::span(buffer.data(), static_cast<size_t>(n)));
    // One read can hold several messages, or only part of one. Take is called until it needs more
    // bytes, and an unfinished message waits in frames_ for the next read.
    for (auto next = frames_.Take(); next.kind != codec::FrameReader::Kind::NeedMore;
         next = frames_.Take()) {
        switch (next.kind) {
            case codec::FrameReader::Kind::Message:
                reader_.Receive(codec::Decode(next.frame), now);
                break;
            case codec::FrameReader::Kind::Oversized:
                reader_.ReceiveOversized(next.header, options_.maxMessage, now);
                break;
            case codec::FrameReader::Kind::Broken:
                reader_.ReceiveBroken(next.header, now);
                break;
            case codec::FrameReader::Kind::NeedMore:
                break;
        }
        // Messages behind a CLOSE_CONNECTION are not carried out; the next Flush sets closing_,
        // which stops further reading.
        if (reader_.CloseRequested()) break;
    }
}

// Moves the outbox into out_ and sends what the socket accepts now. The rest stays in out_ from
// written_ on, and Run polls for POLLOUT until it is gone. May drop the client.
void Service::Flush(Time now) {
    if (client_ < 0) {
        // With nobody to send to, the messages are thrown away so that they do not pile up for a
        // later client.
        reader_.TakeOutbox();
        return;
    }
    for (const codec::Message& message : reader_.TakeOutbox()) {
        // What the reader refused, with its reason, for whoever runs it.
        if (const codec::Node* status = message.body.Find(codec::P::LLRPStatus);
            status && status->Number(0) != codec::M_Success) {
            Log(LogLevel::Notice, "refused",
                {{"answer", codec::FindMessage(message.body.type)->name},
                 {"id", static_cast<int64_t>(message.id)},
                 {"status", static_cast<int64_t>(status->Number(0))},
                 {"why", status->fields[1].bytes}});
        }
        std::vector<uint8_t> bytes = codec::Encode(message);
        out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    // Set after the answers were queued: the connection closes below only once all of out_, the
    // closing answer included, has been handed to the socket.
    if (reader_.CloseRequested()) closing_ = true;
    while (written_ < out_.size()) {
        ssize_t n = send(client_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            DropClient(now, "write failed");
            return;
        }
        written_ += static_cast<size_t>(n);
    }
    if (written_ == out_.size()) {
        out_.clear();
        written_ = 0;
        if (closing_) DropClient(now, "CLOSE_CONNECTION");
    } else if (out_.size() - written_ > kMaxPending) {
        DropClient(now, "the client does not read");
    }
}

int Service::Run(uhfcommon::SignalEvents& signals) {
    Status();
    auto watchdog = uhfcommon::WatchdogPeriod();
    int64_t watchdogAt = 0;
    for (;;) {
        Time now = Now();
        if (!module_.Available() && now.monoUs >= reopenAt_) OpenModule(now);
        if (watchdog && now.monoUs >= watchdogAt) {
            uhfcommon::NotifyWatchdog();
            watchdogAt = now.monoUs + watchdog->count();
        }

        // Whatever the reader has to say goes out before the loop waits.
        Flush(now);
        // Waits at most a minute, and less when a reader deadline, a module retry or the watchdog
        // is due earlier.
        int64_t wake = now.monoUs + 60000000;
        if (auto next = reader_.NextDeadline()) wake = std::min(wake, *next);
        if (!module_.Available()) wake = std::min(wake, reopenAt_);
        if (watchdog) wake = std::min(wake, watchdogAt);
        // The client comes last so that a count of 3 leaves it out. POLLOUT is asked for only with
        // bytes unsent, since a writable socket would otherwise end each wait at once.
        pollfd fds[4] = {
            {signals.Fd(), POLLIN, 0},
            {listen_, POLLIN, 0},
            {module_.EventFd(), POLLIN, 0},
            {client_, static_cast<short>(POLLIN | (out_.size() > written_ ? POLLOUT : 0)), 0}};
        // Rounded up: a trigger is never early.
        int timeout = static_cast<int>(std::max<int64_t>(0, (wake - now.monoUs + 999) / 1000));
        // A wait cut short by a signal passes through with all revents still 0.
        if (poll(fds, client_ >= 0 ? 4 : 3, timeout) < 0 && errno != EINTR) {
            Log(LogLevel::Error, "poll-failed", {{"error", ErrnoText(errno)}});
            return 1;
        }
        // The wait may have lasted a minute, so the handlers below need a new time.
        now = Now();
        if (fds[0].revents & POLLIN) {
            bool stop = false;
            // Empties the queue before deciding, so a SIGHUP queued beside a stop signal does not
            // hide it.
            while (auto signal = signals.Next()) {
                if (*signal == SIGHUP) {
                    Log(LogLevel::Notice, "reload-ignored",
                        {{"why", "uhf-llrpd reads its configuration at start"}});
                } else {
                    stop = true;
                }
            }
            if (stop) break;
        }
        if (fds[2].revents & POLLIN) module_.Pump(reader_, now);
        if (fds[1].revents & POLLIN) Accept(now);
        // A hangup or error also goes to ReadClient, where recv reports it and the client is
        // dropped. A client accepted just above has revents 0 and is first read in a later pass.
        if (client_ >= 0 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR))) ReadClient(now);
        if (auto next = reader_.NextDeadline(); next && *next <= now.monoUs) reader_.OnTimer(now);
        // Comes last so that a loss noticed during the calls above is handled in the same pass.
        if (int32_t reason = 0; module_.TakeLost(&reason)) ModuleLost(reason, now);
    }
    uhfcommon::NotifyStopping();
    Time now = Now();
    // The client hears why before the connection closes.
    reader_.Closing(now);
    // A single attempt: what the socket does not take now is discarded, so a stuck client cannot
    // delay the stop.
    Flush(now);
    DropClient(now, "the daemon stops");
    // After DropClient, so that the reader handles the disconnect before the module it was built
    // on is closed.
    module_.Close();
    Log(LogLevel::Info, "stopped", {});
    return 0;
}

}  // namespace llrpd
