// POSIX backend: termios serial ports, CLOCK_MONOTONIC ticks, and the I/O
// control driver as a node written in three-byte records.
//
// Device names. "COMn:" resolves to the path set for it through
// setDevicePath, else $UHF_DEVICE_COMn when set and not empty, else
// /dev/ttyS(n-1); "MIOn:" the same with $UHF_DEVICE_MIOn and /dev/mion. Any
// path shorter than PATH_MAX serves. A serial port path of the form
// tcp://HOST:PORT or rfc2217://HOST:PORT is a line behind a serial device
// server: network.cpp connects to it, and the calls below go to the socket
// through it instead of to a terminal, with the same queues and time-outs.
//
// Terminals. Only a terminal that can be a serial line is taken, for the
// port and for the driver: never the process's own controlling terminal
// (under any name, /dev/tty among them), the system console or a virtual
// console, so that frames and records cannot land on a user's screen. A
// terminal's settings are saved when it opens and restored when it closes.
//
// Errors. Every failing operation leaves the errno of the system call that
// failed for lastError, or the errno that names what was wrong: EBUSY for a
// device another opener holds, ENOTTY for a node of the wrong kind or a
// user's terminal, ENAMETOOLONG for a path of PATH_MAX bytes or more,
// ETIMEDOUT for a line that took no bytes within the write time-out, EIO for
// a line whose other side has gone.
//
// Ports. The backend holds up to kMaxPorts ports at once (port_slots.h),
// each with its own state and queues; a path that one of them holds is not
// opened a second time (EBUSY), and more ports than that are refused
// (EMFILE).
//
// Queues. The backend works like a serial driver's queues: received bytes
// are taken from the kernel in blocks of up to 4 KB into a receive queue,
// which the link decodes where they lie and takes from (a receive purge
// empties both), and the bytes the link writes one at a time collect in a
// transmit queue that goes to the kernel in one write when the link drains
// it. What goes on the line and when each call gives up stay the same.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/network.h"
#include "platform/platform.h"
#include "platform/port_slots.h"
#include "platform/posix_io.h"
#include "platform/syscalls.h"

namespace uhf::platform {
namespace {

constexpr std::size_t kPathMax = PATH_MAX;
constexpr std::size_t kQueueSize = 4096;
// A read of at least this much found a backlog (a terminal hands out at most
// 4095 bytes at a time, however many wait).
constexpr std::size_t kBacklogRead = kQueueSize / 2;
// Start, eight data bits and a stop bit: the only framing the link sets.
constexpr std::uint64_t kBitsPerByte = 10;
// The line speed assumed before one is set: the fastest the link uses, so
// that a drain on a port not yet configured never sleeps longer than needed.
constexpr std::uint32_t kDefaultBaud = 115200;
// How often a drain looks at an output queue that does not move.
constexpr std::uint64_t kStalledLookUs = 1000;
// A failed read (no port, or a device that has gone away) is paced by this
// pause, so that a caller hunting for a start byte does not spin at full
// speed until its deadline.
constexpr std::uint32_t kFailedReadPauseMs = 50;
// How long a driver record may wait for room at its reader: as long as one
// byte's write on the serial port (50 x 1 + 500 ms).
constexpr int kDriverWriteWaitMs = 550;

// A terminal's settings as they were when it opened, put back when it
// closes.
struct SavedLine {
    termios settings{};
    bool held = false;

    bool Save(int fd) {
        held = sys::TcGetAttr(fd, &settings) == 0;
        return held;
    }
    void Restore(int fd) {
        if (held) sys::TcSetAttr(fd, TCSANOW, &settings);
        held = false;
    }
};

// One port's state; all zero while the port's slot is free.
struct PortState {
    bool network = false;  // a socket of network.h, not a terminal
    SavedLine line{};      // a terminal's settings as it had them
    Timeouts timeouts{0, 0, 0, 0, 0};
    std::uint32_t baud = 0;  // as last set; 0 before
    std::size_t rxHead = 0;  // the receive queue's bytes not yet taken: rx[rxHead, rxTail)
    std::size_t rxTail = 0;
    // The last read brought a backlog, so more bytes are likely waiting in
    // the kernel: the next refill reads at once instead of polling first.
    bool rxMoreWaiting = false;
    std::size_t txLength = 0;
    // The driver's output queue was last seen empty and nothing has been
    // written since: a transmit purge has nothing to discard there.
    bool txIdle = false;
    // A network port's exchange, from the receive purge that starts it: what
    // it sends (the request, Telnet answers, the purge) must be out by
    // writeBy, one write time-out later, and its reads end by exchangeEnd,
    // the receive deadline after that, however the server behaves. 0: no
    // exchange is under way (a call that only receives has the read
    // time-outs alone). `drained`: the request is out, and the transmit
    // purge that follows starts the exchange's reception.
    std::int64_t writeBy = 0;
    std::int64_t exchangeEnd = 0;
    bool drained = false;
};

// The ports, each with its queues and the path it was opened by. All of it
// is zero-initialised, so that it takes no room in the library's file.
constinit PortSlots<kMaxPorts> g_slots;
constinit PortState g_states[kMaxPorts] = {};
constinit std::uint8_t g_rx[kMaxPorts][kQueueSize] = {};
constinit std::uint8_t g_tx[kMaxPorts][kQueueSize] = {};
constinit char g_paths[kMaxPorts][kPathMax] = {};

// Each port's wake: an eventfd (its descriptor plus one; 0: none yet),
// made when the wake is first armed, and whether receives poll it. Atomic:
// `wake` comes from other threads than the port's user.
struct PortWake {
    std::atomic<int> fdPlusOne{0};
    std::atomic<bool> armed{false};
};
constinit PortWake g_wakes[kMaxPorts] = {};

// An open port as the operations below see it.
struct Port {
    PortState& state;
    std::uint8_t (&rx)[kQueueSize];
    std::uint8_t (&tx)[kQueueSize];
    PortWake& wake;
};

Port PortAt(std::size_t slot) {
    return {g_states[slot], g_rx[slot], g_tx[slot], g_wakes[slot]};
}

// The driver is open only within one call, one handle at a time: a
// terminal's settings wait here until it closes.
constinit SavedLine g_driverLine;

// The errno of the last operation that failed on this thread. Initial-exec
// TLS: one word in the static TLS block, reached without the dynamic
// loader's helper.
[[gnu::tls_model("initial-exec")]] constinit thread_local int g_lastError = 0;

// Records `error` as the reason of the failure about to be reported.
void SetError(int error) {
    g_lastError = error;
}

// A path set for a device name, ahead of the environment. The library opens
// two names, the reader's port and the driver.
struct PathOverride {
    char name[16];  // empty: the slot is free
    char path[kPathMax];
};
constinit PathOverride g_overrides[2]{};

// Splits "COM4:" into its prefix and number; false for any other shape.
bool ParseDosName(const char* name, char (&prefix)[8], unsigned* number) {
    std::size_t i = 0;
    while (name[i] >= 'A' && name[i] <= 'Z') {
        if (i + 1 >= sizeof prefix) return false;
        prefix[i] = name[i];
        ++i;
    }
    prefix[i] = '\0';
    if (i == 0 || name[i] < '0' || name[i] > '9') return false;
    unsigned n = 0;
    while (name[i] >= '0' && name[i] <= '9') {
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
        if (n > 255) return false;
        ++i;
    }
    if (name[i] != ':' || name[i + 1] != '\0') return false;
    *number = n;
    return true;
}

PathOverride* OverrideFor(const char* name) {
    for (PathOverride& o : g_overrides)
        if (o.name[0] != '\0' && std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

bool SetPath(const char* deviceName, const char* path) {
    char prefix[8];
    unsigned number = 0;
    if (!ParseDosName(deviceName, prefix, &number)) return false;
    PathOverride* slot = OverrideFor(deviceName);
    if (path == nullptr) {
        if (slot != nullptr) slot->name[0] = '\0';
        return true;
    }
    const std::size_t length = std::strlen(path);
    if (length == 0 || length >= kPathMax) return false;
    for (PathOverride& o : g_overrides)
        if (slot == nullptr && o.name[0] == '\0') slot = &o;
    if (slot == nullptr) return false;
    std::snprintf(slot->name, sizeof slot->name, "%s", deviceName);
    std::memcpy(slot->path, path, length + 1);
    return true;
}

// The path `name` reaches; false with the reason in g_lastError.
bool ResolveDevice(const char* name, char (&path)[kPathMax]) {
    char prefix[8];
    unsigned number = 0;
    if (!ParseDosName(name, prefix, &number)) {
        SetError(ENODEV);
        return false;
    }
    char variable[32];
    std::snprintf(variable, sizeof variable, "UHF_DEVICE_%s%u", prefix, number);
    const char* value = std::getenv(variable);
    int written = 0;
    if (const PathOverride* o = OverrideFor(name)) {
        written = std::snprintf(path, sizeof path, "%s", o->path);
    } else if (value != nullptr && value[0] != '\0') {
        written = std::snprintf(path, sizeof path, "%s", value);
    } else if (std::strcmp(prefix, "COM") == 0 && number >= 1) {
        written = std::snprintf(path, sizeof path, "/dev/ttyS%u", number - 1);
    } else if (std::strcmp(prefix, "MIO") == 0) {
        written = std::snprintf(path, sizeof path, "/dev/mio%u", number);
    } else {
        SetError(ENODEV);
        return false;
    }
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof path) {
        SetError(ENAMETOOLONG);
        return false;
    }
    return true;
}

// What a node must be to be opened: the serial port only a terminal (so a
// mistyped path can never have frames written into a regular file or a
// pipe), the driver a FIFO or a device (never a regular file whose first
// bytes the records would overwrite).
enum class NodeKind : std::uint8_t { Terminal, FifoOrDevice };

bool IsKind(int fd, NodeKind kind) {
    if (kind == NodeKind::Terminal) return sys::IsATty(fd) != 0;
    struct stat st {};
    return sys::Fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

// The device numbers of the terminals that belong to users: the virtual
// consoles (4:0 the current one, 4:1 to 4:63), /dev/tty (5:0) and the
// system console (5:1).
constexpr unsigned kVirtualConsoleMajor = 4;
constexpr unsigned kVirtualConsoleLimit = 64;
constexpr unsigned kTtyAuxMajor = 5;
constexpr unsigned kConsoleMinor = 1;

// The major and minor numbers of a device number, as Linux packs them into
// a dev_t. Written out here because the C library's major() and minor() are
// calls into it in a build optimised for size.
constexpr unsigned DeviceMajor(dev_t d) {
    return static_cast<unsigned>(((d & 0x00000000000fff00U) >> 8) |
                                 ((d & 0xfffff00000000000U) >> 32));
}
constexpr unsigned DeviceMinor(dev_t d) {
    return static_cast<unsigned>((d & 0x00000000000000ffU) | ((d & 0x00000ffffff00000U) >> 12));
}

// Whether `fd` is a user's terminal rather than a line to a device: the
// process's controlling terminal (tcgetsid answers for that one only), the
// console, or a virtual console.
bool IsUsersTerminal(int fd) {
    if (sys::IsATty(fd) && sys::TcGetSid(fd) != -1) return true;
    struct stat st {};
    if (sys::Fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned number = DeviceMinor(st.st_rdev);
    switch (DeviceMajor(st.st_rdev)) {
        case kVirtualConsoleMajor:
            return number < kVirtualConsoleLimit;
        case kTtyAuxMajor:
            return number <= kConsoleMinor;
        default:
            return false;
    }
}

// Closes what a failed open left and reports `error`.
int RefuseOpen(int fd, int error) {
    sys::Close(fd);
    SetError(error);
    return -1;
}

// Opens `path` without creating it and takes it exclusively: an advisory
// lock against every other opener, and TIOCEXCL on terminals. A node of
// the wrong kind, or a user's terminal, is refused before it is locked or
// touched in any other way.
// -1 with the reason in g_lastError.
int OpenExclusive(const char* path, int access, NodeKind kind) {
    const int fd =
        AboveStandardStreams(sys::Open(path, access | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) {
        SetError(errno);
        return -1;
    }
    if (!IsKind(fd, kind) || IsUsersTerminal(fd)) return RefuseOpen(fd, ENOTTY);
    if (sys::Flock(fd, LOCK_EX | LOCK_NB) != 0)
        return RefuseOpen(fd, errno == EWOULDBLOCK ? EBUSY : errno);
    if (sys::IsATty(fd) && sys::Ioctl(fd, TIOCEXCL) != 0) return RefuseOpen(fd, errno);
    return fd;
}

// Raw mode: no line discipline between the frames and the line. CLOCAL as
// well: the module's line has no carrier detect, and reads must not depend
// on one. Hardware flow control (CRTSCTS) is left as the port had it.
void MakeRaw(termios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag |= CREAD | CLOCAL;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 0;
}

void PauseUs(std::uint64_t us) {
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000L};
    while (sys::Nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void PauseMs(std::uint32_t ms) {
    PauseUs(std::uint64_t{ms} * 1000);
}

// The slot of `port` when it is one of ours, else kNone.
std::size_t SlotOf(Handle port) {
    return g_slots.Find(port);
}

constexpr std::size_t kNotOurs = PortSlots<kMaxPorts>::kNone;

// Taken while a port is opened or closed: the paths of the held ports are
// read and written under it.
pthread_mutex_t g_openLock = PTHREAD_MUTEX_INITIALIZER;

class OpenLock {
  public:
    OpenLock() { pthread_mutex_lock(&g_openLock); }
    ~OpenLock() { pthread_mutex_unlock(&g_openLock); }
    OpenLock(const OpenLock&) = delete;
    OpenLock& operator=(const OpenLock&) = delete;
};

// Whether a held port was opened by `path`.
bool PathHeld(const char* path) {
    for (std::size_t i = 0; i < kMaxPorts; ++i)
        if (std::strcmp(g_paths[i], path) == 0 && g_paths[i][0] != '\0') return true;
    return false;
}

speed_t SpeedFor(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

std::uint32_t BaudFor(speed_t speed) {
    switch (speed) {
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;
    }
}

// --- serial port -------------------------------------------------------

Handle OpenPortPath(const char* path) {
    if (std::strlen(path) >= kPathMax) {
        SetError(ENAMETOOLONG);
        return kNoHandle;
    }
    OpenLock lock;
    if (PathHeld(path)) {
        SetError(EBUSY);
        return kNoHandle;
    }
    const bool remote = network::IsNetworkPath(path);
    const int fd = remote ? network::Open(path) : OpenExclusive(path, O_RDWR, NodeKind::Terminal);
    if (fd < 0) {
        if (remote) SetError(errno);
        return kNoHandle;
    }
    const std::size_t slot = g_slots.Claim(fd);
    if (slot == kNotOurs) {
        if (remote)
            network::Close(fd);
        else
            sys::Close(fd);
        SetError(EMFILE);
        return kNoHandle;
    }
    g_states[slot] = PortState{.network = remote};
    std::memcpy(g_paths[slot], path, std::strlen(path) + 1);
    if (!remote) g_states[slot].line.Save(fd);
    return fd;
}

Handle OpenSerialPort(const char* deviceName) {
    char path[kPathMax];
    if (!ResolveDevice(deviceName, path)) return kNoHandle;
    return OpenPortPath(path);
}

void SetupSerialQueues(Handle, std::uint32_t, std::uint32_t) {
    // The kernel's queues serve; their sizes are fixed by the driver.
}

// New time-outs also end the exchange under way: what follows is bounded by
// them alone.
void SetSerialTimeouts(Handle port, const Timeouts& timeouts) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return;
    PortState& p = g_states[slot];
    p.timeouts = timeouts;
    p.writeBy = 0;
    p.exchangeEnd = 0;
    p.drained = false;
}

// Reports a failure with `error`.
bool Refuse(int error) {
    SetError(error);
    return false;
}

// Passes on the outcome of a call that sets errno when it fails, recording
// that errno.
bool Checked(bool ok) {
    if (!ok) SetError(errno);
    return ok;
}

bool GetSerialLineSettings(Handle port, LineSettings* settings) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return Refuse(EBADF);
    if (g_states[slot].network) return Checked(network::GetLine(port, settings));
    termios t{};
    if (sys::TcGetAttr(port, &t) != 0) return Refuse(errno);
    settings->baudRate = BaudFor(cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
        case CS5:
            settings->byteSize = 5;
            break;
        case CS6:
            settings->byteSize = 6;
            break;
        case CS7:
            settings->byteSize = 7;
            break;
        default:
            settings->byteSize = 8;
            break;
    }
    // Parity 1 odd, 2 even; stop bits 0 one, 2 two.
    settings->parity = (t.c_cflag & PARENB) ? ((t.c_cflag & PARODD) ? 1 : 2) : 0;
    settings->stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    return true;
}

bool SetSerialLineSettings(Handle port, const LineSettings& settings) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return Refuse(EBADF);
    PortState& p = g_states[slot];
    // The same lines for a terminal and a network port: a baud rate of the
    // table, 8N1.
    const speed_t speed = SpeedFor(settings.baudRate);
    if (speed == B0 || settings.byteSize != 8 || settings.parity != 0 || settings.stopBits != 0)
        return Refuse(EINVAL);
    if (p.network) return Checked(network::SetLine(port, settings));
    termios t{};
    if (sys::TcGetAttr(port, &t) != 0) return Refuse(errno);
    // Binary frames: no line discipline, no software flow control (it would
    // swallow 0x11 and 0x13). Hardware flow control stays as the port had it.
    MakeRaw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t.c_cflag |= CS8;
    cfsetspeed(&t, speed);
    if (sys::TcSetAttr(port, TCSANOW, &t) != 0) return Refuse(errno);
    p.baud = settings.baudRate;
    return true;
}

// How long a write may wait for the line: a byte's write time-out.
std::int64_t WriteWaitMs(const PortState& p) {
    return p.timeouts.writeTotalMultiplier + p.timeouts.writeTotalConstant;
}

// The time by which a network port's exchange must have sent its request,
// starting the exchange when none is under way.
std::int64_t WriteDeadline(PortState& p) {
    if (p.writeBy == 0) {
        p.writeBy = NowMs() + WriteWaitMs(p);
        p.exchangeEnd = p.writeBy + p.timeouts.readTotalConstant;
        p.drained = false;
    }
    return p.writeBy;
}

void PurgePort(PortState& p, Handle port, Queue queue) {
    if (queue == Queue::Receive) {
        p.rxHead = p.rxTail = 0;
        p.rxMoreWaiting = false;
        if (p.network) {
            p.writeBy = 0;
            network::PurgeReceive(port, WriteDeadline(p));
        } else {
            sys::TcFlush(port, TCIFLUSH);
        }
        return;
    }
    // Reception begins: that of the exchange whose request has just gone
    // out, or of a call that only receives.
    if (!p.drained) p.exchangeEnd = 0;
    p.drained = false;
    p.txLength = 0;
    // What a socket has taken cannot be called back.
    if (p.txIdle || p.network) return;
    // Only bytes still in the driver's output queue are unsent. A flush
    // with none there would, on a pseudo-terminal, throw away bytes that
    // have already reached the other side.
    int pending = 0;
    if (sys::Ioctl(port, TIOCOUTQ, &pending) != 0) return;
    if (pending > 0 && sys::TcFlush(port, TCOFLUSH) != 0) return;
    p.txIdle = true;
}

void PurgeSerial(Handle port, Queue queue) {
    const std::size_t slot = SlotOf(port);
    if (slot != kNotOurs) PurgePort(g_states[slot], port, queue);
}

ReadOutcome FailedRead(int error) {
    SetError(error);
    PauseMs(kFailedReadPauseMs);
    return ReadOutcome::Failure;
}

constexpr int kWoken = -2;

// Drops the wakes the port's eventfd holds.
void UseUpWakes(int wakeFd) {
    std::uint64_t count = 0;
    while (sys::Read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// Waits for bytes on the port for at most `timeoutMs`, and for its wake
// while armed. The port's revents, 0 on time-out, kWoken for a wake (used
// up), -1 on error.
int PollForBytes(const Port& q, Handle port, int timeoutMs) {
    const int wakeFd = q.wake.fdPlusOne.load() - 1;
    if (wakeFd < 0 || !q.wake.armed.load()) return PollFor(port, POLLIN, timeoutMs);
    const std::int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        pollfd p[2] = {{port, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const std::int64_t left = deadline - NowMs();
        const int r = sys::Poll(p, 2, left > 0 ? static_cast<int>(left) : 0);
        if (r == 0) return 0;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (p[1].revents != 0) {
            UseUpWakes(wakeFd);
            return kWoken;
        }
        return p[0].revents;
    }
}

bool ArmPortWake(Handle port, bool on) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return Refuse(EBADF);
    PortWake& w = g_wakes[slot];
    if (on && w.fdPlusOne.load() == 0) {
        const int fd = AboveStandardStreams(sys::EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (fd < 0) return Refuse(errno);
        w.fdPlusOne.store(fd + 1);
    }
    // Wakes from before the change are old news either way.
    if (w.fdPlusOne.load() != 0) UseUpWakes(w.fdPlusOne.load() - 1);
    w.armed.store(on);
    return true;
}

void WakePort(Handle port) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return;
    const int fd = g_wakes[slot].fdPlusOne.load() - 1;
    const std::uint64_t one = 1;
    if (fd >= 0) sys::Write(fd, &one, sizeof one);
}

// Closes the port's wake, if it has one.
void CloseWake(std::size_t slot) {
    PortWake& w = g_wakes[slot];
    const int fd = w.fdPlusOne.exchange(0) - 1;
    w.armed.store(false);
    if (fd >= 0) sys::Close(fd);
}

// Refills the receive queue from the kernel, waiting for at most one read
// time-out in all (a wake-up without bytes waits on against the same end).
ReadOutcome FillReceiveQueue(const Port& q, Handle port) {
    PortState& p = q.state;
    const std::int64_t waitMs = p.timeouts.readTotalMultiplier + p.timeouts.readTotalConstant;
    std::int64_t end = NowMs() + waitMs;
    if (p.exchangeEnd != 0 && p.exchangeEnd < end) end = p.exchangeEnd;
    bool waitFirst = !p.rxMoreWaiting;
    for (;; waitFirst = true) {
        if (waitFirst) {
            const std::int64_t left = end - NowMs();
            if (left <= 0) return ReadOutcome::NoByte;
            const int revents = PollForBytes(q, port, static_cast<int>(left));
            if (revents == 0) return ReadOutcome::NoByte;
            if (revents == kWoken) return ReadOutcome::Woken;
            if (revents < 0) return FailedRead(errno);
        }
        ssize_t got;
        do {
            got = p.network ? network::Receive(port, q.rx, sizeof q.rx, end)
                            : sys::Read(port, q.rx, sizeof q.rx);
        } while (got < 0 && errno == EINTR);
        // Nothing there yet: a terminal in raw mode reads 0 then, with or
        // without O_NONBLOCK. Only after a poll has said there is something
        // to read does 0 (or EIO) mean that the other side has gone.
        if ((got < 0 && errno == EAGAIN) || (got == 0 && !waitFirst)) continue;
        // A broken Telnet stream has been shut: no byte will ever come.
        if (got < 0 && errno == EPROTO) {
            SetError(EPROTO);
            return ReadOutcome::Broken;
        }
        if (got <= 0) return FailedRead(got < 0 ? errno : EIO);
        p.rxHead = 0;
        p.rxTail = static_cast<std::size_t>(got);
        p.rxMoreWaiting = p.rxTail >= kBacklogRead;
        return ReadOutcome::Bytes;
    }
}

ReadOutcome ReceiveSerial(Handle port, std::span<const std::uint8_t>* bytes) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return FailedRead(EBADF);
    const Port q = PortAt(slot);
    PortState& p = q.state;
    if (p.rxHead == p.rxTail) {
        const ReadOutcome filled = FillReceiveQueue(q, port);
        if (filled != ReadOutcome::Bytes) return filled;
    }
    *bytes = std::span<const std::uint8_t>(q.rx + p.rxHead, p.rxTail - p.rxHead);
    return ReadOutcome::Bytes;
}

std::size_t HeldSerial(Handle port) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return 0;
    const PortState& p = g_states[slot];
    return p.rxTail - p.rxHead;
}

void ConsumeSerial(Handle port, std::size_t count) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return;
    PortState& p = g_states[slot];
    const std::size_t held = p.rxTail - p.rxHead;
    p.rxHead += count < held ? count : held;
}

// Hands the transmit queue to the kernel. Each stall in the progress may
// last as long as one byte's write time-out; on a network port all of it
// together, with the rest of the exchange's sending.
bool FlushTransmitQueue(const Port& q, Handle port) {
    PortState& p = q.state;
    const int waitMs = static_cast<int>(WriteWaitMs(p));
    std::size_t sent = 0;
    const int error =
        WriteAll(port, q.tx, p.txLength, waitMs, &sent, p.network ? network::Send : sys::Write,
                 p.network ? WriteDeadline(p) : kNoDeadline);
    p.txLength = 0;
    if (error != 0) SetError(error);
    return error == 0;
}

bool WriteSerialByte(Handle port, std::uint8_t value) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return Refuse(EBADF);
    const Port q = PortAt(slot);
    PortState& p = q.state;
    std::uint8_t wire[2] = {value, value};
    const std::size_t size = p.network ? network::Encode(port, value, wire) : 1;
    if (p.txLength + size > sizeof q.tx && !FlushTransmitQueue(q, port)) return false;
    for (std::size_t i = 0; i < size; ++i) q.tx[p.txLength++] = wire[i];
    p.txIdle = false;
    return true;
}

// How long `bytes` bytes take on the line, in microseconds, rounded up.
std::uint64_t LineTimeUs(const PortState& p, int bytes) {
    const std::uint64_t baud = p.baud != 0 ? p.baud : kDefaultBaud;
    return (static_cast<std::uint64_t>(bytes) * kBitsPerByte * 1'000'000 + baud - 1) / baud;
}

// Waits until the driver's output queue (a socket's unsent bytes) is empty;
// fails if it stops moving for longer than a write time-out, or on a
// network port when the exchange's time to send has passed.
bool DrainPort(const Port& q, Handle port) {
    PortState& p = q.state;
    if (!FlushTransmitQueue(q, port)) return false;
    const std::int64_t stallLimit = WriteWaitMs(p);
    const std::int64_t deadline = p.network ? WriteDeadline(p) : kNoDeadline;
    int pending = 0;
    int lastPending = -1;
    std::int64_t lastProgress = NowMs();
    while (p.network ? network::Unsent(port, &pending)
                     : sys::Ioctl(port, TIOCOUTQ, &pending) == 0) {
        if (pending <= 0) {
            p.txIdle = true;
            return true;
        }
        const std::int64_t now = NowMs();
        // While the queue moves, wait for as long as what it holds takes on
        // the line; a stalled queue is looked at every millisecond.
        std::uint64_t waitUs = kStalledLookUs;
        if (pending != lastPending) {
            lastPending = pending;
            lastProgress = now;
            waitUs = LineTimeUs(p, pending);
        } else if (now - lastProgress > stallLimit) {
            return Refuse(ETIMEDOUT);
        }
        if (deadline != kNoDeadline) {
            const int left = MsUntil(deadline);
            if (left == 0) return Refuse(ETIMEDOUT);
            if (waitUs > std::uint64_t{1000} * static_cast<std::uint64_t>(left))
                waitUs = std::uint64_t{1000} * static_cast<std::uint64_t>(left);
        }
        PauseUs(waitUs);
    }
    return true;
}

bool DrainSerial(Handle port) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return Refuse(EBADF);
    const Port q = PortAt(slot);
    PortState& p = q.state;
    const bool drained = DrainPort(q, port);
    // The exchange's sending is over, whatever came of it.
    p.writeBy = 0;
    p.drained = drained && p.network;
    return drained;
}

// Frees the port's slot. Its descriptor stays open until after this, so
// that no other open is handed its number while the slot still names it.
void ReleaseSlot(std::size_t slot) {
    CloseWake(slot);
    OpenLock lock;
    g_states[slot] = PortState{};
    g_paths[slot][0] = '\0';
    g_slots.Release(slot);
}

void CloseSerialPort(Handle port) {
    const std::size_t slot = SlotOf(port);
    if (slot == kNotOurs) return;
    PortState& p = g_states[slot];
    if (p.network) {
        ReleaseSlot(slot);
        network::Close(port);
    } else {
        // Bytes the line has not taken (hardware flow control holding it
        // back) would make the kernel's close wait for them, as long as the
        // port's closing_wait: they are discarded first, so that closing
        // never waits on the line.
        PurgePort(p, port, Queue::Transmit);
        // The line goes back as it was found, whatever happened in between.
        p.line.Restore(port);
        // Exclusive mode outlives the descriptor while anyone else holds the
        // terminal open: give it back so that the next opener is not refused.
        sys::Ioctl(port, TIOCNXCL);
        ReleaseSlot(slot);
        sys::Close(port);
    }
}

// --- clock -----------------------------------------------------------------

std::uint32_t Ticks() {
    return static_cast<std::uint32_t>(NowMs());
}

void Sleep(std::uint32_t ms) {
    PauseMs(ms);
}

// --- I/O control driver -------------------------------------------------------
// Each request is one record of three bytes: the control code, the input size
// (0 or 1) and the input byte (0 without input).

Handle OpenDriverNode(const char* deviceName) {
    char path[kPathMax];
    if (!ResolveDevice(deviceName, path)) return kNoHandle;
    // Non-blocking: a FIFO without a reader fails here instead of hanging.
    const int fd = OpenExclusive(path, O_WRONLY, NodeKind::FifoOrDevice);
    if (fd < 0) return kNoHandle;
    if (sys::IsATty(fd) && g_driverLine.Save(fd)) {
        termios t = g_driverLine.settings;
        MakeRaw(&t);
        sys::TcSetAttr(fd, TCSANOW, &t);
    }
    return fd;
}

bool ControlDriver(Handle driver, std::uint32_t code, const std::uint8_t* input,
                   std::uint32_t inputSize) {
    if (driver == kNoHandle) return Refuse(EBADF);
    const std::uint8_t record[3] = {static_cast<std::uint8_t>(code),
                                    static_cast<std::uint8_t>(inputSize ? 1 : 0),
                                    static_cast<std::uint8_t>(inputSize ? input[0] : 0)};
    // The node was opened non-blocking: a reader that is behind gets one
    // write time-out to make room before the record is given up.
    std::size_t sent = 0;
    const int error = WriteAll(driver, record, sizeof record, kDriverWriteWaitMs, &sent);
    if (error != 0) SetError(error);
    return error == 0;
}

std::int32_t LastSystemError() {
    return g_lastError;
}

void CloseDriverNode(Handle driver) {
    if (driver == kNoHandle) return;
    // As for the serial port: a terminal in exclusive mode would stay so
    // while its other side holds it, and refuse the next call's open.
    if (sys::IsATty(driver)) sys::Ioctl(driver, TIOCNXCL);
    // Its records have been through the line discipline already: the
    // terminal goes back to its settings at once.
    g_driverLine.Restore(driver);
    sys::Close(driver);
}

}  // namespace

const Backend kBackend = {
    .setDevicePath = SetPath,
    .openSerial = OpenSerialPort,
    .openSerialPath = OpenPortPath,
    .setupQueues = SetupSerialQueues,
    .setTimeouts = SetSerialTimeouts,
    .getLineSettings = GetSerialLineSettings,
    .setLineSettings = SetSerialLineSettings,
    .purge = PurgeSerial,
    .receive = ReceiveSerial,
    .consume = ConsumeSerial,
    .held = HeldSerial,
    .writeByte = WriteSerialByte,
    .drain = DrainSerial,
    .armWake = ArmPortWake,
    .wake = WakePort,
    .closeSerial = CloseSerialPort,
    .tickCount = Ticks,
    .sleepMs = Sleep,
    .openDriver = OpenDriverNode,
    .driverControl = ControlDriver,
    .closeDriver = CloseDriverNode,
    .lastError = LastSystemError,
};

}  // namespace uhf::platform
