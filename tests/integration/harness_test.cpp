// The test harness itself: the processes a test starts through it (ser2net,
// the uhf-sim program, a helper of its own) end when the test process dies,
// however it dies, so that a killed or crashed test leaks none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pseudo_terminal.h"
#include "ser2net.h"
#include "sim_checks.h"
#include "tied_child.h"

namespace uhfit {
namespace {

// Waits until process `pid` (not a child of ours) has ended; false when it
// still runs after `limitMs`. Where the system (or valgrind) has no process
// descriptors, its state is looked at every millisecond instead.
bool Ends(pid_t pid, int limitMs) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) return true;
    if (fd < 0)
        return uhftest::WaitUntil([&] { return uhftest::Ended(pid); },
                                  std::chrono::milliseconds(limitMs));
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, limitMs) == 1;
    close(fd);
    return ended;
}

// A stand-in for a test: starts ser2net, uhf-sim and a helper of its own
// through the harness, reports their pids on `report` and waits to be
// killed.
[[noreturn]] void StartEverythingAndWait(int report) {
    uhftest::PseudoTerminal line;
    uhftest::Ser2net server;
    std::string error;
    std::vector<pid_t> pids;
    if (line.ok() && server.Start(line.path(), &error)) pids.push_back(server.pid());
    const pid_t sim = uhftest::ForkTied();
    if (sim == 0) {
        char* const argv[] = {const_cast<char*>(UHFSIM_PROGRAM), nullptr};
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    pids.push_back(sim);
    const pid_t helper = uhftest::ForkTied();
    if (helper == 0) {
        for (;;) pause();
    }
    pids.push_back(helper);
    const ssize_t size = static_cast<ssize_t>(pids.size() * sizeof(pid_t));
    if (write(report, pids.data(), pids.size() * sizeof(pid_t)) != size) _exit(1);
    for (;;) pause();
}

TEST(Harness, WhatATestStartsDiesWithIt) {
    ASSERT_FALSE(uhftest::Ser2net::Program().empty())
        << "ser2net is not installed (scripts/install-deps installs it)";
    // The stand-in's files (ser2net's configuration) go where this test
    // removes them: the stand-in never gets to.
    std::string scratch = (std::filesystem::temp_directory_path() / "uhf-harness-XXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t test = uhftest::ForkTied();
    if (test == 0) {
        close(report[0]);
        setenv("TMPDIR", scratch.c_str(), 1);
        StartEverythingAndWait(report[1]);
    }
    ASSERT_GT(test, 0);
    close(report[1]);
    pid_t pids[3] = {-1, -1, -1};
    pollfd p{report[0], POLLIN, 0};
    const bool reported = poll(&p, 1, 20000) == 1 &&
                          read(report[0], pids, sizeof pids) == static_cast<ssize_t>(sizeof pids);
    close(report[0]);
    const int status = uhftest::KillAndReap(test);
    ASSERT_TRUE(reported) << "the stand-in did not start everything; wait status " << status;
    const char* const names[] = {"ser2net", "uhf-sim", "the helper"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const bool ended = Ends(pids[i], 10000);
        EXPECT_TRUE(ended) << "still running after the test died";
        if (!ended) kill(pids[i], SIGKILL);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
}  // namespace uhfit
