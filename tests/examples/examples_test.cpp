// The C examples as a user runs them: each program, built with the project,
// against the simulated module on a pseudo-terminal (named on its command
// line), its exit status and its output checked against what the module
// holds; and each against a device that is not there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "tied_child.h"

namespace {

// Runs the built example programs as child processes and compares their exit status, standard
// output and standard error with the state of a simulated module. RunProgram captures both streams
// through pipes and hands them back in a Result. The fixture launches a simulator for each test,
// and its Example method passes that simulator's client path as the last argument. Expected text
// is built from the module's own tags, so it follows whatever the simulator was launched with.
// Tests that need a second or a missing device call RunProgram directly with their own paths.
struct Result {
    int status = -1;  // exit status; -1 when it did not exit on its own
    std::string out;
    std::string err;
};

// Runs `program` with `args`, with the library's device variables pointing
// at nothing, so that neither a real port nor a real driver is touched.
// A child that has not finished after 30 s is killed.
Result RunProgram(const std::string& program, const std::vector<std::string>& args) {
    int out[2], err[2];
    // Close-on-exec drops the child's original pipe ends at execv, while the copies dup2 makes
    // lose the flag and stay open as its output streams.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    const std::string nowhere = testing::TempDir() + "uhf-examples-nowhere/";
    // execv wants a null-terminated array of non-const pointers. They borrow from program and
    // args, which outlive the fork.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = uhftest::ForkTied();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        setenv("UHF_DEVICE_COM4", (nowhere + "com4").c_str(), 1);
        setenv("UHF_DEVICE_MIO1", (nowhere + "mio1").c_str(), 1);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit leaves the parent's exit handlers and copied stdio
        // buffers alone, and the test sees status 127.
        _exit(127);
    }
    // The parent must give up its write ends, or read would never report end of file and the loop
    // would run to the deadline.
    close(out[1]);
    close(err[1]);
    Result r;
    if (child < 0) return r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Both streams are polled together, so a child that fills one pipe cannot block while the
    // parent waits on the other.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        // Recomputed on each pass, so the 30 s bound the whole run and not each wait: output
        // arriving at 12 s leaves about 18000 ms for the next poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    // Also reaps the child. One ended by a signal, such as the SIGKILL above, has not exited
    // normally and keeps status -1.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// Each value printed with `format`, one after another.
template <class T>
std::string Printed(const std::vector<T>& values, const char* format) {
    std::string s;
    // The longest value printed here, a space and four hex digits, takes 6 bytes with its
    // terminator.
    char one[8];
    for (T v : values) {
        std::snprintf(one, sizeof one, format, unsigned{v});
        s += one;
    }
    return s;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    return Printed(bytes, "%02X");
}

// The words as the examples print them: " 0123 4567 ...".
std::string Words(const std::vector<std::uint16_t>& words) {
    return Printed(words, " %04X");
}

class ExamplesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        sim_ = uhfsim::Server::Launch(uhfsim::ServerOptions{}, &error);
        // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
        // the pointer.
        ASSERT_TRUE(sim_) << error;
    }
    void TearDown() override {
        if (sim_) sim_->Stop();
    }

    // Takes args by value so the device path can be added behind them, giving for example:
    // write_user 48656C6C6F21 PATH.
    Result Example(const std::string& name, std::vector<std::string> args = {}) {
        args.push_back(sim_->clientPath());
        return RunProgram(std::string(UHF_EXAMPLES_DIR) + "/" + name, args);
    }
    // Returns a copy of the tags as they are at the call, so calling it after an example shows
    // what that example changed.
    std::vector<uhfsim::Tag> Tags() {
        return sim_->With([](uhfsim::Module& m) { return m.state().tags; });
    }

    std::unique_ptr<uhfsim::Server> sim_;
};

TEST_F(ExamplesTest, InventoryPrintsEveryTag) {
    const Result r = Example("inventory");
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const uhfsim::Tag& t : Tags()) {
        // The first two bytes of the block are the PC and the rest is the EPC.
        const std::vector<std::uint8_t> block = t.PcEpc();
        expected += "tag pc=" + Hex({block[0], block[1]}) +
                    " epc=" + Hex({block.begin() + 2, block.end()}) + "\n";
    }
    expected += std::to_string(Tags().size()) + " tags\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(ExamplesTest, ReadTagPrintsTheTidAndTheUserMemory) {
    const Result r = Example("read_tag");
    EXPECT_EQ(r.status, 0) << r.err;
    const uhfsim::Tag tag = Tags()[0];
    const auto& tid = tag.banks[uhfsim::kTidBank];
    const auto& user = tag.banks[uhfsim::kUserBank];
    // Two words 0x0123 and 0x4567 would give "TID (2 words): 0123 4567".
    EXPECT_EQ(r.out, "TID (" + std::to_string(tid.size()) + " words):" + Words(tid) + "\nuser (" +
                         std::to_string(user.size()) + " words):" + Words(user) + "\n");
}

TEST_F(ExamplesTest, WriteUserWritesTheWordsAndReadsThemBack) {
    const Result r = Example("write_user", {"48656C6C6F21"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote and read back 3 words\n");
    // Read from the module itself, so the check does not rest on the program's own report.
    const std::vector<std::uint16_t> user = Tags()[0].banks[uhfsim::kUserBank];
    ASSERT_GE(user.size(), 4u);
    // Four hex digits make one word, so twelve fill three. The zero in the fourth shows that the
    // write went no further.
    EXPECT_EQ(std::vector<std::uint16_t>(user.begin(), user.begin() + 4),
              (std::vector<std::uint16_t>{0x4865, 0x6C6C, 0x6F21, 0x0000}));

    // Words it cannot take are refused before anything is opened.
    for (const char* words : {"", "486", "4865X6C6", "zzzz"}) {
        const Result bad = Example("write_user", {words});
        EXPECT_EQ(bad.status, 2) << words;
        EXPECT_NE(bad.err.find("usage: write_user HEX"), std::string::npos) << words;
    }
}

TEST_F(ExamplesTest, SelectFilterNarrowsTheInventoryToOneTagAndCleansUp) {
    const Result r = Example("select_filter");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(Tags().size()) + " tags without the filter, 1 with it\n");
    // The filter lives in the module and could outlast the program, so the module is asked whether
    // any of it is left.
    const uhfsim::SelectState select =
        sim_->With([](uhfsim::Module& m) { return m.state().select; });
    EXPECT_TRUE(select.table.empty());
    EXPECT_FALSE(select.chosen.has_value());
}

TEST_F(ExamplesTest, FailureNamesTheTagsError) {
    const Result r = Example("failure");
    // The failed read is what this example demonstrates, so it still exits with 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "UHFReadData failed: the tag reported an error: memory overrun (code 03)\n");
}

TEST_F(ExamplesTest, TwoReadersReportEachItsOwnModulesTagsAtOnce) {
    uhfsim::ServerOptions options;
    options.module.seed = 2;
    options.module.tagCount = 3;
    std::string error;
    auto second = uhfsim::Server::Launch(std::move(options), &error);
    ASSERT_TRUE(second) << error;
    const Result r = RunProgram(std::string(UHF_EXAMPLES_DIR) + "/two_readers",
                                {sim_->clientPath(), second->clientPath()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each reader's lines in its module's order; the two interleave as
    // they come.
    const auto linesOf = [](const std::string& out, const std::string& prefix) {
        std::string mine;
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t end = out.find('\n', at);
            // Without a final newline, end is npos and substr stops at the end of the text.
            const std::string line = out.substr(at, end - at);
            if (line.rfind(prefix, 0) == 0) mine += line + "\n";
            at = end == std::string::npos ? out.size() : end + 1;
        }
        return mine;
    };
    const auto expected = [](const std::string& prefix, const std::vector<uhfsim::Tag>& tags) {
        std::string s;
        for (const uhfsim::Tag& t : tags) {
            const std::vector<std::uint8_t> block = t.PcEpc();
            s += prefix + " tag pc=" + Hex({block[0], block[1]}) +
                 " epc=" + Hex({block.begin() + 2, block.end()}) + "\n";
        }
        return s;
    };
    const auto secondTags = second->With([](uhfsim::Module& m) { return m.state().tags; });
    // The summary line has a colon after the number, so this prefix leaves it out.
    EXPECT_EQ(linesOf(r.out, "reader 1 tag"), expected("reader 1", Tags()));
    EXPECT_EQ(linesOf(r.out, "reader 2 tag"), expected("reader 2", secondTags));
    EXPECT_NE(r.out.find("reader 1: " + std::to_string(Tags().size()) + " tags\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("reader 2: 3 tags\n"), std::string::npos);
    second->Stop();

    // A reader that is not there is named, and nothing is printed.
    const std::string missing = testing::TempDir() + "uhf-examples-nowhere/ttyUSB9";
    // The first reader is present, so the empty output checks that no tag is printed before both
    // are open.
    const Result none =
        RunProgram(std::string(UHF_EXAMPLES_DIR) + "/two_readers", {sim_->clientPath(), missing});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err.rfind("reader 2: " + missing + ": the device could not be opened", 0), 0u)
        << none.err;
}

TEST_F(ExamplesTest, EachSaysWhyItCannotReachAReaderThatIsNotThere) {
    const std::string missing = testing::TempDir() + "uhf-examples-nowhere/ttyUSB9";
    // The arguments that go before the device path. write_user needs a valid word here to get past
    // its usage check.
    const struct {
        const char* name;
        std::vector<std::string> args;
    } examples[] = {
        {"inventory", {}},     {"read_tag", {}}, {"write_user", {"1234"}},
        {"select_filter", {}}, {"failure", {}},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.name);
        std::vector<std::string> args = e.args;
        args.push_back(missing);
        const Result r = RunProgram(std::string(UHF_EXAMPLES_DIR) + "/" + e.name, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Only the start is compared, since more text may follow.
        EXPECT_EQ(r.err.rfind("UHFOpenAndConnect failed: the device could not be opened", 0), 0u)
            << r.err;
    }
    // The failure example adds the system's reason.
    const Result r = RunProgram(std::string(UHF_EXAMPLES_DIR) + "/failure", {missing});
    // This is the system's text for ENOENT.
    EXPECT_NE(r.err.find("(No such file or directory)"), std::string::npos) << r.err;
}

}  // namespace
