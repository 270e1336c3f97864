/*
 * Prepares the port a benchmark talks to and takes it down again. A session launches its peer and
 * publishes the terminal's path in an environment variable, and Connect then has the library open
 * it. The variable belongs to the whole process, so sessions should not overlap: a second one
 * would redirect the first, and the first to end would unset it for both.
 */
#include "sessions.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uhf.h"

namespace uhfbench {
namespace {

constexpr const char* kPortVariable = "UHF_DEVICE_COM4";
constexpr std::uint8_t kBaud115200 = 3;

bool ConnectLibrary(std::string* error) {
    std::uint8_t status = 0xEE;
    if (UHFOpenAndConnect(kBaud115200, &status) == 1) return true;
    *error = "UHFOpenAndConnect failed";
    return false;
}

}  // namespace

SimSession::SimSession(uhfsim::ServerOptions options) {
    server_ = uhfsim::Server::Launch(std::move(options), &error_);
    if (!server_) {
        if (error_.empty()) error_ = "the simulator did not start";
        return;
    }
    setenv(kPortVariable, server_->clientPath().c_str(), 1);
}

SimSession::~SimSession() {
    // The library lets go of the port while the simulator still runs; only then is the simulator
    // destroyed.
    UHFCloseAndDisconnect();
    server_.reset();
    unsetenv(kPortVariable);
}

bool SimSession::Connect() {
    // The error persists: after a failed launch or connect, further calls return false without
    // trying the library.
    return error_.empty() && ConnectLibrary(&error_);
}

PeerSession::PeerSession(PtyPeer::Answerer answerer) {
    peer_ = PtyPeer::Launch(std::move(answerer), &error_);
    if (!peer_) {
        if (error_.empty()) error_ = "the peer did not start";
        return;
    }
    setenv(kPortVariable, peer_->path().c_str(), 1);
}

PeerSession::~PeerSession() {
    UHFCloseAndDisconnect();
    peer_.reset();
    unsetenv(kPortVariable);
}

bool PeerSession::Connect() {
    return error_.empty() && ConnectLibrary(&error_);
}

PtyPeer::Answerer EchoAnswerer(Bytes data) {
    // The closure owns its data, so it may outlive the caller and serve any number of requests.
    return [data = std::move(data)](const uhfsim::Frame& request) {
        return WireFrame(request.code, 0x00, data);
    };
}

int OpenRawClient(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool ReadExactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, into + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file also counts as failure; bytes read until then stay in the buffer.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<Bytes> ReportBlocks(std::size_t count) {
    std::vector<Bytes> blocks;
    // The fixed seed makes runs with the same count use the same tags.
    for (const uhfsim::Tag& tag : uhfsim::RandomTags(count, 7)) blocks.push_back(tag.PcEpc());
    return blocks;
}

}  // namespace uhfbench
