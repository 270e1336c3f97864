// The service manager's messages, received on a test NOTIFY_SOCKET as
// systemd would receive them, and nothing at all without one.
#include "notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// Listen opens the receiving socket and points NOTIFY_SOCKET at it, the calls under test send to
// it, and Receive takes one message back. A test that never calls Listen has no receiver.
class Notify : public ::testing::Test {
  protected:
    // Also called by hand between two rounds of one test. It leaves fd_ and path_ as they are, so
    // such a caller must reset them. The file needs its own unlink because closing a bound socket
    // does not remove it.
    void TearDown() override {
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    // A datagram socket bound at a file path, or in the abstract namespace
    // (NOTIFY_SOCKET=@name).
    void Listen(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "uhf-notify-test-" + std::to_string(getpid());
        socklen_t length;
        if (abstract) {
            addr.sun_path[0] = '\0';
            name.copy(addr.sun_path + 1, name.size());
            // In the abstract namespace every byte up to the length belongs to the name, so the
            // length must be exact. With a pid of 1234 it is 2 + 1 + 20 = 23; the whole
            // structure's size would bind a different name, padded with zeros.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
        } else {
            path_ = testing::TempDir() + name;
            path_.copy(addr.sun_path, path_.size());
            length = sizeof addr;
            setenv("NOTIFY_SOCKET", path_.c_str(), 1);
        }
        ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
    }
    // Returns one datagram, so a comparison also shows that the message came alone and with no
    // trailing newline. The wait is at most five seconds, and a missing message gives a text that
    // no expected message equals.
    std::string Receive() {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (poll(&p, 1, 5000) != 1) return "(nothing)";
        char buffer[512];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n < 0 ? "(error)" : std::string(buffer, n);
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(Notify, MessagesReachTheSocketAsTheManagerReadsThem) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        Listen(abstract);
        EXPECT_TRUE(uhfcommon::NotifyReady());
        EXPECT_EQ(Receive(), "READY=1");
        EXPECT_TRUE(uhfcommon::NotifyStatus("2/3 readers, broker up"));
        EXPECT_EQ(Receive(), "STATUS=2/3 readers, broker up");
        EXPECT_TRUE(uhfcommon::NotifyStatus("one\nline"));
        EXPECT_EQ(Receive(), "STATUS=one line");
        EXPECT_TRUE(uhfcommon::NotifyWatchdog());
        EXPECT_EQ(Receive(), "WATCHDOG=1");
        EXPECT_TRUE(uhfcommon::NotifyReloading());
        EXPECT_EQ(Receive(), "RELOADING=1");
        EXPECT_TRUE(uhfcommon::NotifyStopping());
        EXPECT_EQ(Receive(), "STOPPING=1");
        TearDown();
        // The framework runs TearDown once more after the test, and an old number left here would
        // be closed twice.
        fd_ = -1;
        path_.clear();
    }
}

TEST_F(Notify, NothingWithoutASocket) {
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(uhfcommon::NotifyReady());
    EXPECT_FALSE(uhfcommon::NotifyStatus("x"));
    EXPECT_FALSE(uhfcommon::NotifyWatchdog());
}

TEST_F(Notify, WatchdogPeriodIsHalfTheManagersForThisProcessOnly) {
    EXPECT_EQ(uhfcommon::WatchdogPeriod(), std::nullopt);
    setenv("WATCHDOG_USEC", "4000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    EXPECT_EQ(uhfcommon::WatchdogPeriod(), std::chrono::microseconds(2000000));
    // Meant for another process (the one that started us): not ours.
    setenv("WATCHDOG_PID", std::to_string(getppid()).c_str(), 1);
    EXPECT_EQ(uhfcommon::WatchdogPeriod(), std::nullopt);
}

}  // namespace
