// Signals as events: a SIGTERM or SIGHUP sent to the process is read from
// the descriptor in the order sent, kills nothing, and the descriptor is
// readable exactly while one is pending.
#include "signals.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace {

bool Readable(int fd, int timeoutMs) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(SignalEvents, SignalsArriveInTheLoopNotInAHandler) {
    uhfcommon::SignalEvents signals;
    EXPECT_FALSE(Readable(signals.Fd(), 0));
    EXPECT_EQ(signals.Next(), std::nullopt);
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        ASSERT_EQ(kill(getpid(), sig), 0);
        ASSERT_TRUE(Readable(signals.Fd(), 5000)) << sig;
        EXPECT_EQ(signals.Next(), sig);
        EXPECT_FALSE(Readable(signals.Fd(), 0));
    }
    // Sent from another thread, to the process: still one event here.
    std::thread([] { kill(getpid(), SIGHUP); }).join();
    ASSERT_TRUE(Readable(signals.Fd(), 5000));
    EXPECT_EQ(signals.Next(), SIGHUP);
    // A closed pipe is an error to the writer, not a signal that kills it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    EXPECT_EQ(write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);
}

}  // namespace
