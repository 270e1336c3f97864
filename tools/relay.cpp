#include "relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "parse.h"
#include "session.h"
#include "uhf.h"
#include "wire_trace.h"

namespace uhftool {
namespace {

speed_t Speed(std::uint32_t baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 57600:
            return B57600;
        default:
            return B115200;
    }
}

void Raw(int fd, std::uint32_t baud) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    const tcflag_t flow = t.c_cflag & CRTSCTS;  // hardware flow control stays as it was
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS)) | CS8 |
                CREAD | CLOCAL | flow;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (baud != 0) {
        cfsetispeed(&t, Speed(baud));
        cfsetospeed(&t, Speed(baud));
    }
    tcsetattr(fd, TCSANOW, &t);
}

// Bytes read from one side that the other side has not taken yet. The
// relay reads a side again only once what it read before has gone on, so
// a side that takes nothing holds the other back instead of the relay.
struct Pending {
    std::uint8_t bytes[4096];
    std::size_t start = 0, end = 0;
    bool empty() const { return start == end; }
};

// Reads what `from` has into `into` (empty before), tracing each byte;
// false on end of file or a read error other than "nothing yet".
bool Take(int from, Pending& into, bool toModule, WireTracer& tracer) {
    const ssize_t n = read(from, into.bytes, sizeof into.bytes);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    into.start = 0;
    into.end = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < into.end; ++i)
        if (auto l = tracer.Push(toModule, into.bytes[i])) PrintTrace(*l);
    return true;
}

// Writes what `to` takes of `from`; false on a write error.
bool Give(int to, Pending& from) {
    const ssize_t n = write(to, from.bytes + from.start, from.end - from.start);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    from.start += static_cast<std::size_t>(n);
    return true;
}

}  // namespace

Relay::~Relay() {
    Stop();
}

namespace {

// A terminal that belongs to a user rather than a line to a reader: this
// process's controlling terminal (tcgetsid answers for that one only, under
// any of its names), the console (5:1), /dev/tty (5:0) or a virtual console
// (4:0 to 4:63). Frames written there would land on someone's screen.
bool IsUsersTerminal(int fd) {
    if (tcgetsid(fd) != -1) return true;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    const unsigned number = minor(st.st_rdev);
    return (major(st.st_rdev) == 4 && number < 64) || (major(st.st_rdev) == 5 && number <= 1);
}

}  // namespace

void Relay::Start(const std::string& port, std::uint32_t baud) {
    // The relay opens the port itself, as the library would: a terminal,
    // held by nobody else, taken exclusively.
    port_ = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int e = port_ < 0 ? errno : 0;
    if (e == 0 && (!isatty(port_) || IsUsersTerminal(port_))) e = ENOTTY;
    if (e == 0 && (flock(port_, LOCK_EX | LOCK_NB) != 0 || ioctl(port_, TIOCEXCL) != 0))
        e = errno == EWOULDBLOCK ? EBUSY : errno;
    if (e != 0) {
        Stop();
        throw DeviceError(PortProblem(port, e), UHF_FAILURE_DEVICE, e);
    }
    restorePort_ = tcgetattr(port_, &portSettings_) == 0;
    Raw(port_, baud);
    tcflush(port_, TCIOFLUSH);

    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        const int e = errno;
        Stop();
        throw DeviceError(std::string("cannot create the relay's pseudo-terminal: ") +
                          std::strerror(e));
    }
    slavePath_ = name;
    // Held open so that the master side never sees a hang-up while the
    // library closes and reopens the port.
    slaveKeeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ >= 0) Raw(slaveKeeper_, 0);
    Raw(master_, 0);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        Stop();
        throw DeviceError(std::string("pipe: ") + std::strerror(e));
    }
    PrintTrace("relaying " + slavePath_ + " <-> " + port + " at " + std::to_string(baud) + " baud");
    thread_ = std::thread([this] { Run(); });
}

void Relay::Stop() {
    if (thread_.joinable()) {
        const char b = 'q';
        [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
        thread_.join();
    }
    if (port_ >= 0 && restorePort_) tcsetattr(port_, TCSANOW, &portSettings_);
    restorePort_ = false;
    for (int* fd : {&port_, &master_, &slaveKeeper_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void Relay::Run() {
    WireTracer tracer;
    auto flush = [&] {
        for (const std::string& line : tracer.Flush()) PrintTrace(line);
    };
    Pending toPort, toLibrary;
    for (;;) {
        // One wait for everything: the stop, bytes to read on a side whose
        // last bytes have gone on, room on a side that has bytes waiting.
        const auto events = [](const Pending& in, const Pending& out) {
            return static_cast<short>((in.empty() ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
        };
        pollfd fds[3] = {{master_, events(toPort, toLibrary), 0},
                         {port_, events(toLibrary, toPort), 0},
                         {wake_[0], POLLIN, 0}};
        const int r = poll(fds, 3, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) {
            // The line fell silent: report what was left half-way.
            flush();
            continue;
        }
        if (fds[2].revents) break;
        if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
            PrintTrace("the port hung up");
            break;
        }
        if ((fds[0].revents & POLLIN) && !Take(master_, toPort, true, tracer)) break;
        if ((fds[1].revents & POLLIN) && !Take(port_, toLibrary, false, tracer)) break;
        if ((fds[1].revents & POLLOUT) && !Give(port_, toPort)) {
            PrintTrace(std::string("write to the port failed: ") + std::strerror(errno));
            break;
        }
        if ((fds[0].revents & POLLOUT) && !Give(master_, toLibrary)) break;
    }
    flush();
}
}  // namespace uhftool
