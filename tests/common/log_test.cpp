// Log lines: the priority prefix, the fields, quoting that keeps one event
// on one line and parseable, the level filter, and whole lines from
// several threads.
#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using uhfcommon::LogLevel;

// Each row gives the value one property that decides its form. A plain word and the number stay
// bare, while a space, an equals sign, a quote or an empty value brings quotes, and a newline
// becomes backslash-n inside them.
TEST(Log, LinesHaveThePriorityAndQuotedFields) {
    struct Case {
        LogLevel level;
        std::string value;
        std::string line;
    };
    const std::vector<Case> cases = {
        {LogLevel::Info, "door", "<6>event=e reader=door n=3"},
        {LogLevel::Error, "two words", "<3>event=e reader=\"two words\" n=3"},
        {LogLevel::Warning, "", "<4>event=e reader=\"\" n=3"},
        {LogLevel::Debug, "a=b", "<7>event=e reader=\"a=b\" n=3"},
        {LogLevel::Notice, "say \"hi\"\\", "<5>event=e reader=\"say \\\"hi\\\"\\\\\" n=3"},
        {LogLevel::Info, "line1\nline2", "<6>event=e reader=\"line1\\nline2\" n=3"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(uhfcommon::FormatLogLine(c.level, "e", {{"reader", c.value}, {"n", 3}}), c.line);
    EXPECT_EQ(uhfcommon::FormatLogLine(LogLevel::Info, "hb", {{"rate", 2.5}, {"up", true}}),
              "<6>event=hb rate=2.500 up=true");
}

// Ends when read returns 0 or -1. The tests keep the write end open, so an empty pipe never
// reports end of file, and only O_NONBLOCK on the descriptor stops this loop from waiting forever.
std::string Drain(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
}

TEST(Log, WritesWholeLinesAtOrBelowTheLevel) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
    // Nothing reads until all threads have finished, so the pipe must hold every line: 800 lines
    // of 218 bytes are 174400 bytes, more than the usual 64 KiB.
    fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    uhfcommon::SetLogOutput(pipe_fds[1]);
    uhfcommon::SetLogLevel(LogLevel::Info);
    uhfcommon::Log(LogLevel::Debug, "hidden");
    uhfcommon::Log(LogLevel::Info, "shown", {{"k", "v"}});
    EXPECT_EQ(Drain(pipe_fds[0]), "<6>event=shown k=v\n");

    const std::string value(200, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                uhfcommon::Log(LogLevel::Warning, "t", {{"n", t}, {"v", value}});
        });
    for (auto& t : threads) t.join();
    // Moves the log to standard error before the pipe is closed, so that later lines do not go to
    // a stale descriptor.
    uhfcommon::SetLogOutput(2);
    const std::string all = Drain(pipe_fds[0]);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < all.size(); ++lines) {
        const auto end = all.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = all.substr(at, end - at);
        ASSERT_EQ(line.rfind("<4>event=t n=", 0), 0u) << line;
        // The 3 is the length of " v=". A line cut short or mixed with another thread's fails here
        // or at the prefix.
        ASSERT_EQ(line.substr(line.size() - value.size() - 3), " v=" + value) << line;
        at = end + 1;
    }
    EXPECT_EQ(lines, 800u);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

}  // namespace
