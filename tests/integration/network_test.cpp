// Readers behind a serial device server: ser2net on 127.0.0.1 in front of
// the simulated module's pseudo-terminal, once as a raw TCP port and once
// with RFC 2217.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ser2net.h"
#include "server.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhftest::Bytes;
using uhftest::Ser2net;
using Port = Ser2net::Port;

// The simulated module and ser2net in front of it.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Ser2net::Program().empty())
            << "ser2net is not installed (scripts/install-deps installs it)";
        uhfsim::ServerOptions options;
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
    }

    void TearDown() override {
        server_.Stop();
        if (sim_) sim_->Stop();
    }

    // The baud rate the pseudo-terminal is set to now.
    std::uint32_t LineBaud() const {
        const int fd = open(sim_->devicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        termios t{};
        const bool ok = tcgetattr(fd, &t) == 0;
        close(fd);
        if (!ok) return 0;
        switch (cfgetospeed(&t)) {
            case B9600:
                return 9600;
            case B19200:
                return 19200;
            case B38400:
                return 38400;
            case B57600:
                return 57600;
            case B115200:
                return 115200;
            default:
                return 1;
        }
    }

    std::unique_ptr<uhfsim::Server> sim_;
    Ser2net server_;
};

// A plain client socket to one of ser2net's ports.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool Send(const Bytes& b) { return write(fd_, b.data(), b.size()) == ssize_t(b.size()); }
    // Reads until `want` bytes have come or nothing more comes for 1 s.
    Bytes Receive(std::size_t want) {
        Bytes got;
        while (got.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            std::uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

  private:
    int fd_ = -1;
};

TEST_F(NetworkTest, HarnessServesTheModuleAndRestartsOnTheSamePorts) {
    const Bytes handshake{0xAA, 0x02, 0x00, 0x55};
    const Bytes answer{0xAA, 0x03, 0x00, 0x00, 0x55};
    {
        Client raw(server_.port(Port::Raw));
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.Send(handshake));
        EXPECT_EQ(raw.Receive(answer.size()), answer);
    }
    const pid_t first = server_.pid();
    const std::uint16_t port = server_.port(Port::Rfc2217);
    server_.Stop();
    EXPECT_FALSE(server_.running());
    EXPECT_NE(kill(first, 0), 0) << "ser2net still runs after Stop";
    EXPECT_FALSE(Client(port).ok()) << "the port still accepts";
    std::string error;
    ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
    EXPECT_EQ(server_.port(Port::Rfc2217), port);
    EXPECT_TRUE(Client(port).ok());
}

}  // namespace
}  // namespace uhfit
