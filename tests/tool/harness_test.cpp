// What the tool's tests start dies with the test process, even when that is
// killed (a hung test that CI stops): no simulator or tool is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "process.h"
#include "tied_child.h"

namespace tooltest {
namespace {

using uhftest::Ended;

TEST(ToolHarness, WhatATestStartsDiesWithTheTestProcess) {
    const struct {
        const char* what;
        // Runs in a stand-in for the test process: starts the child, hands
        // its pid to `report`, and blocks.
        std::function<void(const std::function<void(pid_t)>& report)> start;
    } cases[] = {
        {"uhf-sim",
         [](const std::function<void(pid_t)>& report) {
             ExternalSim sim;
             report(sim.pid());
             pause();
         }},
        // With no tag it writes nothing, so no broken pipe would end it.
        {"uhf inventory",
         [](const std::function<void(pid_t)>& report) {
             RunOptions o;
             o.started = report;
             Uhf({"--simulate", "--tags", "0", "inventory"}, o);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int link[2];
        ASSERT_EQ(pipe(link), 0);
        const pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            close(link[0]);
            c.start([&](pid_t child) {
                [[maybe_unused]] const ssize_t n = write(link[1], &child, sizeof child);
            });
            _exit(0);
        }
        close(link[1]);
        pid_t child = -1;
        ASSERT_EQ(read(link[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        close(link[0]);
        ASSERT_GT(child, 0);
        EXPECT_FALSE(Ended(child));
        kill(test, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(test, &status, 0), test);
        WaitUntil([&] { return Ended(child); });
        EXPECT_TRUE(Ended(child)) << c.what << " " << child << " outlived its test";
        if (!Ended(child)) kill(child, SIGKILL);
    }
}

}  // namespace
}  // namespace tooltest
