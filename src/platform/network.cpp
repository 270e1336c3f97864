#include "platform/network.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/port_slots.h"
#include "platform/posix_io.h"
#include "platform/syscalls.h"
#include "platform/telnet.h"

namespace uhf::platform::network {
namespace {

// How long a Telnet answer may wait for room in the socket: as long as one
// byte's write on the serial port (50 x 1 + 500 ms).
constexpr int kControlWriteWaitMs = 550;
// Keepalive: a server that has gone without closing the connection (power
// lost, cable pulled) is found after about 10 + 3 x 5 s of silence; the
// user time-out gives up as soon on bytes sent and never acknowledged.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
constexpr int kUserTimeoutMs = (kKeepIdleS + kKeepCount * kKeepIntervalS) * 1000;

// One connection's state, made afresh by Open.
struct Connection {
    bool rfc2217 = false;
    LineSettings line{};
    // The server has not yet shown whether it answers purges.
    bool purgeProbe = false;
    telnet::Session session;
    // When the purges still due were asked for, oldest first from
    // purgeAskedAt[purgesAnswered % kPurgesTimed]: the session's count of
    // purges due is purgesAsked - purgesAnswered.
    std::int64_t purgeAskedAt[8] = {};
    std::uint32_t purgesAsked = 0;
    std::uint32_t purgesAnswered = 0;
};
constexpr std::uint32_t kPurgesTimed = 8;

// Room for one connection: zero bytes, and so no room in the library's
// file, until Open makes a connection there.
union ConnectionRoom {
    char unused = 0;
    Connection connection;
};

// One connection per port the backend holds.
constinit PortSlots<kMaxPorts> g_slots;
constinit ConnectionRoom g_connections[kMaxPorts] = {};

// The connection of socket `fd`; null when it is none of ours.
Connection* ConnectionOf(int fd) {
    const std::size_t slot = g_slots.Find(fd);
    return slot == PortSlots<kMaxPorts>::kNone ? nullptr : &g_connections[slot].connection;
}

// A purge the server has not answered within this long is taken as one it
// never will (a server that skipped an answer): the data after it is the
// module's again. As long as the receive deadline of an exchange.
constexpr std::int64_t kPurgeAnswerMs = 500;

// The purges the session has seen answered since they were timed.
void NoteAnsweredPurges(Connection& c) {
    const std::uint32_t due = c.session.purgesDue();
    c.purgesAnswered = c.purgesAsked - due;
}

// Forgets the purges asked for longer than kPurgeAnswerMs ago, oldest first,
// so that one answer the server skipped does not hold back every later byte
// of the line.
void ForgetLatePurges(Connection& c) {
    NoteAnsweredPurges(c);
    const std::int64_t now = NowMs();
    while (c.purgesAnswered != c.purgesAsked &&
           (c.purgesAsked - c.purgesAnswered > kPurgesTimed ||
            now - c.purgeAskedAt[c.purgesAnswered % kPurgesTimed] > kPurgeAnswerMs)) {
        c.session.ForgetPurge();
        ++c.purgesAnswered;
    }
}

// Milliseconds from now to `deadline`, at least 0.
int Left(std::int64_t deadline) {
    const std::int64_t left = deadline - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool StartsWith(const char* s, const char* prefix, const char** rest) {
    for (; *prefix != '\0'; ++s, ++prefix)
        if (*s != *prefix) return false;
    *rest = s;
    return true;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Inside brackets: an IPv6 address, perhaps with a zone ("fe80::1%eth0").
bool IsBracketedChar(char c) {
    return IsNameChar(c) || c == ':' || c == '%';
}

bool Invalid() {
    errno = EINVAL;
    return false;
}

int ResolverError(int code) {
    switch (code) {
        case EAI_SYSTEM:
            return errno != 0 ? errno : EIO;
        case EAI_AGAIN:
            return EAGAIN;
        case EAI_MEMORY:
            return ENOMEM;
        default:
            return ENXIO;  // no such host, or none with a TCP address
    }
}

void SetOption(int fd, int level, int name, int value) {
    sys::SetSockOpt(fd, level, name, &value, sizeof value);
}

// Connects to one address until `deadline`; the socket, or -1 with errno.
int ConnectTo(const addrinfo& ai, std::int64_t deadline) {
    const int fd = AboveStandardStreams(
        sys::Socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) return -1;
    int error = 0;
    if (sys::Connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            const int revents = PollFor(fd, POLLOUT, Left(deadline));
            socklen_t size = sizeof error;
            if (revents == 0)
                error = ETIMEDOUT;
            else if (revents < 0)
                error = errno;
            else if (sys::GetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        sys::Close(fd);
        errno = error;
        return -1;
    }
    // Frames are small and every request waits for its answer: no delay
    // for coalescing. Keepalive finds a server that vanished silently.
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUserTimeoutMs);
    return fd;
}

// Sends the Telnet control bytes that wait, each stall in the progress
// allowed one write time-out, and all of them until `deadline`. False with
// errno.
bool SendPending(Connection& c, int fd, std::int64_t deadline) {
    telnet::Session& s = c.session;
    const auto p = s.pending();
    std::size_t sent = 0;
    const int error = WriteAll(fd, p.data(), p.size(), kControlWriteWaitMs, &sent, Send, deadline);
    s.Sent(sent);
    if (error == 0) return true;
    errno = error;
    return false;
}

// Decodes the `got` bytes just read into `buffer`, in place (the data never
// overtakes the bytes still to decode), answering negotiation as it goes.
// The line's bytes, or -1 with errno (EAGAIN: none among them). The answers
// go out by `deadline`.
ssize_t DecodeInPlace(Connection& c, int fd, std::uint8_t* buffer, std::size_t got,
                      std::int64_t deadline) {
    telnet::Session& s = c.session;
    std::size_t done = 0;
    std::size_t produced = 0;
    for (;;) {
        const telnet::Decoded d = s.Decode(buffer + done, got - done, buffer + produced);
        done += d.consumed;
        produced += d.produced;
        if (d.status == telnet::DecodeStatus::Failure) {
            // Nothing after a broken Telnet stream can be trusted: the
            // connection is shut, so that every later read and write fails
            // at once instead of waiting for more bytes.
            sys::Shutdown(fd, SHUT_RDWR);
            errno = EPROTO;
            return -1;
        }
        if (!SendPending(c, fd, deadline)) {
            // The answers the server asked for did not go out in time (or
            // at all), and the rest of what was read cannot be decoded
            // without them: the stream is lost, and shut as a broken one is.
            const int error = errno;
            sys::Shutdown(fd, SHUT_RDWR);
            errno = error;
            return -1;
        }
        if (d.status == telnet::DecodeStatus::Ok) break;
    }
    if (produced == 0) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(produced);
}

// One read from the socket, decoded: the line's bytes in `buffer`, with
// `taken` set to the bytes read from the socket. As for Receive.
ssize_t ReadDecoded(Connection& c, int fd, std::uint8_t* buffer, std::size_t size,
                    std::size_t* taken, std::int64_t deadline) {
    *taken = 0;
    if (c.session.failed()) {
        errno = EPROTO;
        return -1;
    }
    ssize_t got;
    do {
        got = sys::Read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    *taken = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got == 0) errno = ECONNRESET;
    if (got <= 0) return -1;
    // Acknowledge at once, again after every read (the kernel falls back to
    // delayed acknowledgements): a server that coalesces small writes (most
    // do; ser2net does) holds its next bytes, a Telnet answer or a module's
    // frame, until the last ones are acknowledged, which would otherwise add
    // up to 40 ms to an exchange.
    SetOption(fd, IPPROTO_TCP, TCP_QUICKACK, 1);
    if (!c.rfc2217) return got;
    ForgetLatePurges(c);
    const ssize_t decoded = DecodeInPlace(c, fd, buffer, static_cast<std::size_t>(got), deadline);
    NoteAnsweredPurges(c);
    return decoded;
}

// Reads and decodes what the server sends until `done()` holds, dropping
// the line's bytes (nothing of the module's is due while the connection is
// being set up). False with errno; ETIMEDOUT when `deadline` passed first.
template <class Done>
bool ServeUntil(Connection& c, int fd, std::int64_t deadline, Done done) {
    for (;;) {
        if (!SendPending(c, fd, deadline)) return false;
        if (done()) return true;
        const int revents = PollFor(fd, POLLIN, Left(deadline));
        if (revents < 0) return false;
        if (revents == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        std::uint8_t scratch[512];
        std::size_t taken = 0;
        if (ReadDecoded(c, fd, scratch, sizeof scratch, &taken, deadline) < 0 && errno != EAGAIN)
            return false;
    }
}

// Queues a Com Port request, making room first (by `deadline`) if the queue
// is full. A purge of the server's receive buffer is timed (see
// ForgetLatePurges).
bool Request(Connection& c, int fd, telnet::ComPort command, std::uint32_t value,
             std::int64_t deadline) {
    telnet::Session& s = c.session;
    const bool queued =
        s.Request(command, value) || (SendPending(c, fd, deadline) && s.Request(command, value));
    if (queued && s.purgesDue() > c.purgesAsked - c.purgesAnswered) {
        c.purgeAskedAt[c.purgesAsked % kPurgesTimed] = NowMs();
        ++c.purgesAsked;
    }
    return queued;
}

// Gives up a connection being opened with `error`.
int Abandon(int fd, int error) {
    Close(fd);
    errno = error;
    return -1;
}

}  // namespace

bool IsNetworkPath(const char* path) {
    const char* rest = nullptr;
    return StartsWith(path, "tcp://", &rest) || StartsWith(path, "rfc2217://", &rest);
}

bool ParsePath(const char* path, Address* address) {
    const char* rest = nullptr;
    bool rfc2217 = false;
    if (StartsWith(path, "rfc2217://", &rest))
        rfc2217 = true;
    else if (!StartsWith(path, "tcp://", &rest))
        return Invalid();
    const char* host = rest;
    const char* end = host;
    if (*host == '[') {
        ++host;
        end = host;
        while (IsBracketedChar(*end)) ++end;
        if (*end != ']') return Invalid();
        rest = end + 1;
    } else {
        while (IsNameChar(*end)) ++end;
        rest = end;
    }
    const auto hostSize = static_cast<std::size_t>(end - host);
    if (hostSize == 0 || hostSize >= sizeof address->host || *rest != ':') return Invalid();
    ++rest;
    unsigned long port = 0;
    std::size_t digits = 0;
    while (rest[digits] >= '0' && rest[digits] <= '9') {
        if (digits == 5) return Invalid();
        port = port * 10 + static_cast<unsigned long>(rest[digits] - '0');
        ++digits;
    }
    if (digits == 0 || rest[digits] != '\0' || port == 0 || port > 65535) return Invalid();
    std::memcpy(address->host, host, hostSize);
    address->host[hostSize] = '\0';
    std::memcpy(address->port, rest, digits);
    address->port[digits] = '\0';
    address->rfc2217 = rfc2217;
    return true;
}

namespace {

// Resolves the address and connects to each of its addresses in turn, all
// within the one bounded time. The socket, or -1 with errno.
int ConnectAny(const Address& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    errno = 0;
    const int resolved = sys::GetAddrInfo(address.host, address.port, &hints, &found);
    if (resolved != 0) {
        errno = ResolverError(resolved);
        return -1;
    }
    const std::int64_t deadline = NowMs() + kConnectMs;
    int fd = -1;
    int error = ETIMEDOUT;
    for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ConnectTo(*ai, deadline);
        if (fd < 0) error = errno;
    }
    sys::FreeAddrInfo(found);
    if (fd < 0) errno = error;
    return fd;
}

// The client offers the Com Port option; the server takes it up or refuses
// it (a Telnet server without it, or not a Telnet server). False with errno.
bool SettleComPort(Connection& c, int fd) {
    telnet::Session& s = c.session;
    const bool settled = ServeUntil(c, fd, NowMs() + kNegotiationMs, [&] {
        return s.local(telnet::kOptionComPort) != telnet::OptionState::WantYes;
    });
    if (!settled && errno != ETIMEDOUT) return false;
    if (s.local(telnet::kOptionComPort) == telnet::OptionState::Yes) return true;
    errno = EPROTONOSUPPORT;
    return false;
}

// Queues the line's four settings and, the first time, a purge as well, to
// learn whether the server answers purges (which the receive purge relies
// on).
bool RequestLine(Connection& c, int fd, const LineSettings& settings, bool probe,
                 std::int64_t deadline) {
    using telnet::ComPort;
    return Request(c, fd, ComPort::SetBaudRate, settings.baudRate, deadline) &&
           Request(c, fd, ComPort::SetDataSize, 8, deadline) &&
           Request(c, fd, ComPort::SetParity, telnet::kParityNone, deadline) &&
           Request(c, fd, ComPort::SetStopSize, telnet::kStopSizeOne, deadline) &&
           (!probe || Request(c, fd, ComPort::PurgeData, telnet::kPurgeReceiveBuffer, deadline));
}

// Waits for the answers to RequestLine. False with errno; ETIMEDOUT when a
// setting went unanswered. A purge probe left unanswered marks the server
// as one that does not answer purges.
bool AwaitLine(Connection& c, int fd, bool probe, std::int64_t deadline) {
    using telnet::ComPort;
    telnet::Session& s = c.session;
    const auto lineAnswered = [&] {
        return s.Answered(ComPort::SetBaudRate) && s.Answered(ComPort::SetDataSize) &&
               s.Answered(ComPort::SetParity) && s.Answered(ComPort::SetStopSize);
    };
    const bool all = ServeUntil(c, fd, deadline, [&] {
        return lineAnswered() && (!probe || s.Answered(ComPort::PurgeData));
    });
    if (!all && errno != ETIMEDOUT) return false;
    if (!lineAnswered()) {
        errno = ETIMEDOUT;
        return false;
    }
    if (probe) {
        c.purgeProbe = false;
        if (!s.Answered(ComPort::PurgeData)) {
            s.SetPurgeAnswered(false);
            c.purgesAnswered = c.purgesAsked;
        }
    }
    return true;
}

// The server's answers to the line settings, in Telnet's numbers (0 for
// one it did not answer).
struct LineAnswers {
    std::uint32_t baud = 0, size = 0, parity = 0, stop = 0;
};

LineAnswers AnswersOf(const Connection& c) {
    using telnet::ComPort;
    const telnet::Session& s = c.session;
    LineAnswers a;
    s.Answered(ComPort::SetBaudRate, &a.baud);
    s.Answered(ComPort::SetDataSize, &a.size);
    s.Answered(ComPort::SetParity, &a.parity);
    s.Answered(ComPort::SetStopSize, &a.stop);
    return a;
}

// The line as the server's answers say it is set: each setting it answered,
// 0 for those it did not (and for the baud rate, none at all).
LineSettings ConfirmedLine(const Connection& c) {
    const LineAnswers a = AnswersOf(c);
    // Telnet numbers parity 1 none, 2 odd, 3 even and stop bits 1 one, 2
    // two; the backend 0, 1, 2 and 0, 2.
    return LineSettings{
        .baudRate = a.baud,
        .byteSize = static_cast<std::uint8_t>(a.size),
        .parity = static_cast<std::uint8_t>(a.parity >= 1 && a.parity <= 3 ? a.parity - 1 : 0),
        .stopBits = static_cast<std::uint8_t>(a.stop == 2 ? 2 : 0),
    };
}

// The server answers with what it set: the line as asked, or EINVAL.
bool LineAsAsked(const Connection& c, const LineSettings& settings) {
    const LineAnswers a = AnswersOf(c);
    if (a.baud != settings.baudRate || a.size != 8 || a.parity != telnet::kParityNone ||
        a.stop != telnet::kStopSizeOne)
        return Invalid();
    return true;
}

}  // namespace

int Open(const char* path) {
    Address address{};
    if (!ParsePath(path, &address)) return -1;
    const int fd = ConnectAny(address);
    if (fd < 0) return -1;
    const std::size_t slot = g_slots.Claim(fd);
    if (slot == PortSlots<kMaxPorts>::kNone) {
        sys::Close(fd);
        errno = EMFILE;
        return -1;
    }
    Connection& c = *new (&g_connections[slot].connection) Connection{};
    c.rfc2217 = address.rfc2217;
    c.line = LineSettings{0, 8, 0, 0};
    c.purgeProbe = true;
    c.session.Start(address.rfc2217);
    if (address.rfc2217 && !SettleComPort(c, fd)) return Abandon(fd, errno);
    return fd;
}

bool SetLine(int fd, const LineSettings& settings) {
    Connection* c = ConnectionOf(fd);
    if (c == nullptr) {
        errno = EBADF;
        return false;
    }
    if (c->rfc2217) {
        const bool probe = c->purgeProbe;
        const std::int64_t deadline = NowMs() + kNegotiationMs;
        const bool answered =
            RequestLine(*c, fd, settings, probe, deadline) && AwaitLine(*c, fd, probe, deadline);
        const int error = errno;
        c->line = ConfirmedLine(*c);
        errno = error;
        return answered && LineAsAsked(*c, settings);
    }
    // A raw port's line is the server's, whatever the client asks.
    c->line = LineSettings{.baudRate = 0, .byteSize = 8, .parity = 0, .stopBits = 0};
    return true;
}

bool GetLine(int fd, LineSettings* settings) {
    const Connection* c = ConnectionOf(fd);
    if (c == nullptr) {
        errno = EBADF;
        return false;
    }
    *settings = c->line;
    return true;
}

ssize_t Receive(int fd, std::uint8_t* buffer, std::size_t size, std::int64_t deadline) {
    Connection* c = ConnectionOf(fd);
    if (c == nullptr) {
        errno = EBADF;
        return -1;
    }
    std::size_t taken = 0;
    return ReadDecoded(*c, fd, buffer, size, &taken, deadline);
}

ssize_t Send(int fd, const void* bytes, std::size_t size) {
    return sys::Send(fd, bytes, size, MSG_NOSIGNAL);
}

std::size_t Encode(int fd, std::uint8_t value, std::uint8_t* out) {
    const Connection* c = ConnectionOf(fd);
    if (c == nullptr || !c->rfc2217) {
        out[0] = value;
        return 1;
    }
    return telnet::EncodeData({&value, 1}, {out, 2}).produced;
}

void PurgeReceive(int fd, std::int64_t deadline) {
    Connection* c = ConnectionOf(fd);
    if (c == nullptr) return;
    // What has arrived by now, and no more: a server that keeps sending
    // cannot hold the purge up.
    int waiting = 0;
    if (sys::Ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    std::uint8_t scratch[512];
    while (waiting > 0) {
        const std::size_t want =
            static_cast<std::size_t>(waiting) < sizeof scratch ? waiting : sizeof scratch;
        std::size_t taken = 0;
        if (ReadDecoded(*c, fd, scratch, want, &taken, deadline) < 0 && errno != EAGAIN) break;
        if (taken == 0) break;
        waiting -= static_cast<int>(taken);
    }
    if (c->rfc2217 &&
        Request(*c, fd, telnet::ComPort::PurgeData, telnet::kPurgeReceiveBuffer, deadline))
        SendPending(*c, fd, deadline);
}

bool Unsent(int fd, int* count) {
    return sys::Ioctl(fd, SIOCOUTQNSD, count) == 0;
}

void Close(int fd) {
    const std::size_t slot = g_slots.Find(fd);
    if (slot == PortSlots<kMaxPorts>::kNone) return;
    // The slot goes back before the socket closes (port_slots.h).
    g_slots.Release(slot);
    sys::Close(fd);
}

}  // namespace uhf::platform::network
