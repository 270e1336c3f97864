#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace uhfsim {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct PendingWrite {
    Bytes wire;
    std::size_t sent = 0;
    Clock::time_point due;
};

void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

bool IsAccessCommand(std::uint8_t plain) {
    return (plain >= 0x13 && plain <= 0x17) || (plain >= 0x20 && plain <= 0x24);
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)), module_([&] {
    ModuleConfig c = options_.module;
    c.requirePower = !options_.driverPath.empty();
    return c;
}()) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        Stop();
        return false;
    };
    if (running_) return true;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return fail("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("grantpt/unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname_r");
    devicePath_ = name;
    slaveKeeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slaveKeeper_ < 0) return fail("open " + devicePath_);
    MakeRaw(slaveKeeper_);
    MakeRaw(master_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe2");
    if (!options_.driverPath.empty()) {
        unlink(options_.driverPath.c_str());
        if (mkfifo(options_.driverPath.c_str(), 0600) != 0) return fail("mkfifo " + options_.driverPath);
        driverRead_ = open(options_.driverPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (driverRead_ < 0) return fail("open " + options_.driverPath);
        driverKeeper_ = open(options_.driverPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (driverKeeper_ < 0) return fail("open " + options_.driverPath);
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void Server::Stop() {
    if (thread_.joinable()) {
        const char b = 'q';
        [[maybe_unused]] ssize_t n = write(wake_[1], &b, 1);
        thread_.join();
    }
    running_ = false;
    for (int* fd : {&master_, &slaveKeeper_, &wake_[0], &wake_[1], &driverRead_, &driverKeeper_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!options_.driverPath.empty()) unlink(options_.driverPath.c_str());
}

void Server::Trace(const char* direction, std::span<const std::uint8_t> raw,
                   const std::string& note) {
    if (!options_.trace) return;
    std::string line = std::string("[sim] ") + direction + " ";
    if (raw.size() >= 4) {
        const bool longField = (raw[1] & 0x80) != 0;
        const std::size_t codeAt = longField ? 3 : 2;
        const std::uint8_t code = codeAt < raw.size() ? raw[codeAt] : 0;
        line += CommandName(code);
        line += (code & 0x80) ? " (crc) " : " (plain) ";
        Bytes shown(raw.begin(), raw.end());
        std::string text = Hex(shown);
        // Requests of the access commands carry a password in payload bytes 0..3.
        if (!options_.showPasswords && direction[0] == '<' && IsAccessCommand(code & 0x7F) &&
            raw.size() >= codeAt + 5) {
            const std::size_t from = (codeAt + 1) * 3;
            text.replace(from, 11, "********");
        }
        line += text;
    } else {
        line += Hex(raw);
    }
    if (!note.empty()) line += "  [" + note + "]";
    options_.trace(line);
}

void Server::Run() {
    Decoder decoder;
    std::deque<PendingWrite> queue;
    Clock::time_point lineFreeAt = Clock::now();
    const microseconds byteTime =
        options_.lineBaud ? microseconds(10'000'000 / options_.lineBaud) : microseconds(0);

    auto schedule = [&](std::vector<Outgoing>&& frames, Clock::time_point now) {
        for (Outgoing& o : frames) {
            PendingWrite w;
            const Bytes raw = Encode(o.frame, o.options);
            Trace("->", raw, "");
            w.wire = Stuff(raw);
            w.due = now + o.delay;
            // Frames leave in the order they were produced.
            if (!queue.empty() && w.due < queue.back().due) w.due = queue.back().due;
            queue.push_back(std::move(w));
        }
    };

    for (;;) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            schedule(module_.Poll(now), now);
        }
        // Write what is due, paced to the line rate when one is set.
        while (!queue.empty() && queue.front().due <= Clock::now()) {
            PendingWrite& w = queue.front();
            std::size_t chunk = w.wire.size() - w.sent;
            if (byteTime.count() > 0) {
                const Clock::time_point t = Clock::now();
                if (lineFreeAt < t - byteTime) lineFreeAt = t;
                if (lineFreeAt > t) break;
                const auto allowed = static_cast<std::size_t>((t - lineFreeAt) / byteTime) + 1;
                chunk = std::min(chunk, allowed);
            }
            const ssize_t n = write(master_, w.wire.data() + w.sent, chunk);
            if (n < 0) break;  // EAGAIN: the client is not reading; try again later
            w.sent += static_cast<std::size_t>(n);
            if (byteTime.count() > 0) lineFreeAt += byteTime * n;
            if (w.sent == w.wire.size()) queue.pop_front();
        }

        Clock::time_point wakeAt = Clock::now() + milliseconds(200);
        if (!queue.empty()) {
            wakeAt = std::min(wakeAt, std::max(queue.front().due, lineFreeAt));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto due = module_.NextDue()) wakeAt = std::min(wakeAt, *due);
        }
        const auto waitUs = duration_cast<microseconds>(wakeAt - Clock::now()).count();
        const int timeoutMs = waitUs <= 0 ? 0 : static_cast<int>((waitUs + 999) / 1000);

        pollfd fds[3] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {driverRead_, POLLIN, 0}};
        if (!queue.empty() && queue.front().due <= Clock::now() && lineFreeAt <= Clock::now())
            fds[0].events |= POLLOUT;
        const nfds_t count = driverRead_ >= 0 ? 3 : 2;
        const int r = poll(fds, count, timeoutMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (fds[1].revents) return;  // stop requested

        if (count == 3 && (fds[2].revents & POLLIN)) {
            std::uint8_t rec[3 * 64];
            const ssize_t n = read(driverRead_, rec, sizeof rec);
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i + 2 < n; i += 3) module_.DriverRecord(rec[i], rec[i + 1], rec[i + 2]);
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                auto result = decoder.Push(buf[i]);
                if (!result) continue;
                if (!result->frame) {
                    ++malformed_;
                    Trace("<-", result->raw, "dropped: " + result->error);
                    continue;
                }
                ++requests_;
                Trace("<-", result->raw, "");
                const Clock::time_point t = Clock::now();
                std::lock_guard<std::mutex> lock(mutex_);
                // A request arriving means the client purged its receive
                // queue: what we had not sent yet would be thrown away too.
                schedule(module_.Handle(*result->frame, t), t);
            }
        }
    }
}

}  // namespace uhfsim
