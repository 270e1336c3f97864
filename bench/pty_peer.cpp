/*
 * Runs a small device on the master side of a pseudo-terminal, driven by one thread. In each pass
 * the thread picks up changed stream settings, writes pending answers, then as many stream bytes
 * as the pace allows, and sleeps in ppoll until a request, a wake byte, room to write or the next
 * due byte. Stream and StopStream only change the settings under the mutex, raise the generation
 * and write to the wake pipe. Answers and the stream's position are locals of the loop and need no
 * lock.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace uhfbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBitsPerByte = 10;  // start, eight data bits, stop
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kIdleWaitNs = 200'000'000;

// Outside raw mode the terminal may echo input and translate or interpret bytes, which would spoil
// binary frames.
void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Bytes WireFrame(std::uint8_t code, std::uint8_t status, const Bytes& data) {
    uhfsim::Frame f;
    f.code = code;
    // The status takes the first payload byte, so two data bytes make a payload of three.
    f.payload.resize(data.size() + 1);
    f.payload[0] = status;
    std::copy(data.begin(), data.end(), f.payload.begin() + 1);
    return uhfsim::Wire(f);
}

std::unique_ptr<PtyPeer> PtyPeer::Launch(Answerer answerer, std::string* error) {
    std::unique_ptr<PtyPeer> peer(new PtyPeer);
    peer->answerer_ = std::move(answerer);
    // Returning nullptr destroys the half-built peer, and its destructor closes whichever
    // descriptors were already opened; the others are still -1.
    auto fail = [&](const std::string& why) -> std::unique_ptr<PtyPeer> {
        if (error) *error = why;
        return nullptr;
    };
    peer->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer->master_ < 0) return fail(Errno("posix_openpt"));
    char name[128];
    if (grantpt(peer->master_) != 0 || unlockpt(peer->master_) != 0 ||
        ptsname_r(peer->master_, name, sizeof name) != 0)
        return fail(Errno("preparing the pseudo-terminal"));
    peer->path_ = name;
    // Without this descriptor, the master would report a hang-up whenever the last client closed
    // the slave side.
    peer->keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (peer->keeper_ < 0) return fail(Errno("opening the slave side"));
    MakeRaw(peer->keeper_);
    MakeRaw(peer->master_);
    // A full terminal must make write return at once: a thread stuck there could neither read
    // requests nor notice quit_.
    fcntl(peer->master_, F_SETFL, fcntl(peer->master_, F_GETFL) | O_NONBLOCK);
    if (pipe2(peer->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Errno("pipe2"));
    PtyPeer* p = peer.get();
    // Started last, because Run uses the descriptors and the answerer without a lock. The plain
    // pointer stays valid since the destructor joins the thread.
    peer->thread_ = std::thread([p] { p->Run(); });
    return peer;
}

PtyPeer::~PtyPeer() {
    // The flag is set before the wake-up so that the woken thread sees it, and the join comes
    // before the closes so that the thread never uses a closed descriptor.
    quit_ = true;
    Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {master_, keeper_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void PtyPeer::Wake() {
    if (wake_[1] >= 0) {
        const char c = 'w';
        // The result can be ignored when the pipe is full: it is then readable already, and the
        // thread wakes anyway.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void PtyPeer::Stream(Bytes block, unsigned baud) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        block_ = std::move(block);
        baud_ = baud;
        streaming_ = !block_.empty();
        // Raised even for an identical block, so each call restarts the stream from its first byte
        // with a fresh clock.
        ++generation_;
    }
    Wake();
}

void PtyPeer::StopStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streaming_ = false;
        ++generation_;
    }
    Wake();
}

void PtyPeer::Run() {
    uhfsim::Decoder decoder;
    Bytes answers;  // answer bytes not yet written
    std::size_t answerAt = 0;
    Bytes block;  // the stream's block, copied from the settings
    std::size_t blockAt = 0;
    unsigned baud = 0;
    bool streaming = false;
    std::uint64_t generation = 0;
    Clock::time_point streamStart{};
    std::uint64_t streamSent = 0;  // bytes of this stream written

    while (!quit_) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The settings are copied once per change, so the writes below run without holding the
            // mutex.
            if (generation != generation_) {
                generation = generation_;
                streaming = streaming_;
                block = block_;
                baud = baud_;
                blockAt = 0;
                streamSent = 0;
                streamStart = Clock::now();
            }
        }

        // How many stream bytes the line allows now.
        const auto elapsedNs = [&] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - streamStart)
                    .count());
        };
        std::uint64_t allowed = 0;
        if (streaming) {
            if (baud == 0) {
                allowed = UINT64_MAX;
            } else {
                // Counted from the start of the stream, not from the last pass, so time lost to a
                // late wake-up is made up. At 115200 baud, 1 ms allows 1,000,000 * 115200 / 10 /
                // 1,000,000,000 = 11 bytes, rounded down.
                const std::uint64_t due = elapsedNs() * baud / kBitsPerByte / kNsPerSecond;
                allowed = due > streamSent ? due - streamSent : 0;
            }
        }

        // Answers go first; the stream fills the rest of the line.
        bool blocked = false;
        while (answerAt < answers.size()) {
            const ssize_t n =
                ::write(master_, answers.data() + answerAt, answers.size() - answerAt);
            if (n <= 0) {
                blocked = true;
                break;
            }
            // A partial write only moves the position; the rest goes out in a later turn of this
            // loop or a later pass.
            answerAt += static_cast<std::size_t>(n);
        }
        if (answerAt == answers.size()) {
            answers.clear();
            answerAt = 0;
        }
        // The stream waits until all answers are out, so no stream byte lands inside an answer.
        while (!blocked && answers.empty() && allowed > 0) {
            // A chunk ends at the end of the block at the latest; the position then wraps to 0 and
            // the loop goes on with the next copy.
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(allowed, block.size() - blockAt));
            const ssize_t n = ::write(master_, block.data() + blockAt, chunk);
            if (n <= 0) {
                blocked = true;
                break;
            }
            blockAt += static_cast<std::size_t>(n);
            if (blockAt == block.size()) blockAt = 0;
            streamSent += static_cast<std::uint64_t>(n);
            allowed -= static_cast<std::uint64_t>(n);
            streamed_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }

        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        std::int64_t waitNs = kIdleWaitNs;
        if (blocked) {
            // Asked for only when a write was refused; on a terminal with room it would end every
            // sleep at once.
            fds[0].events |= POLLOUT;
        } else if (streaming && baud == 0) {
            continue;  // nothing blocked, the stream wants more at once
        } else if (streaming) {
            // Until the next byte is due.
            const std::uint64_t nextAt = (streamSent + 1) * kBitsPerByte * kNsPerSecond / baud;
            const std::uint64_t now = elapsedNs();
            waitNs = nextAt > now ? static_cast<std::int64_t>(nextAt - now) : 0;
        }
        const timespec timeout{static_cast<time_t>(waitNs / 1'000'000'000),
                               static_cast<long>(waitNs % 1'000'000'000)};
        const int r = ppoll(fds, 2, &timeout, nullptr);
        if (r < 0 && errno != EINTR) break;
        // On a timeout or a signal revents holds nothing to act on; the next pass writes what has
        // become due.
        if (r <= 0) continue;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            // Emptying the pipe merges several wake-ups into one pass; left unread, a byte would
            // make every later ppoll return at once.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                // The decoder outlives the pass, so a request split over two reads is still
                // completed. A failed read gives n = -1 and skips the loop.
                auto result = decoder.Push(buffer[i]);
                if (!result || !result->frame || !answerer_) continue;
                // Runs on the peer's thread, so whatever the function captures must tolerate that.
                // Answers queue up in the order of their requests.
                const Bytes answer = answerer_(*result->frame);
                answers.insert(answers.end(), answer.begin(), answer.end());
            }
        }
    }
}

}  // namespace uhfbench
