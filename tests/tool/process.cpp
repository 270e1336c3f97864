/*
 * Starts programs in forked children, feeds and reads their standard streams over pipes or a
 * pseudo-terminal, and turns the outcome into a Result that tests can query. Run does this for the
 * uhf tool and for the bash script behind UhfInterruptedAfterFirstLine: it sets up the streams,
 * forks, polls them together with a process descriptor until they end or the deadline passes, and
 * reaps the child only then. ExternalSim instead keeps its child running from constructor to
 * destructor, so a test creates it first, checks ok() and hands device() to the tool.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tooltest {
namespace {

using Clock = std::chrono::steady_clock;

// In a child just forked: it is killed when the test process dies, even
// by SIGKILL, so that no simulator or tool outlives a hung test that CI
// stopped. `parent` is the test's pid: a parent gone before the call.
void DieWithTheTest(pid_t parent) {
    // The signal is requested before the parent is checked: the other way round, a parent dying
    // between the two steps would go unnoticed. The setting survives execv.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
}

// A descriptor that polls readable once `pid` has ended.
int ExitDescriptor(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

void DropUhfVariables() {
    // The names are collected first because unsetenv changes the array that environ points to
    // while it is being walked.
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("UHF_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& n : names) unsetenv(n.c_str());
}

// Reads what is available from `fd` into `sink`; false at end of file.
bool Drain(int fd, std::string& sink) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Once the last slave descriptor is closed, a pseudo-terminal's master fails with EIO instead
    // of returning 0, so that error counts as the end too. An interrupted or empty read leaves
    // `sink` as it was and counts as still open.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Types Ctrl-S on the terminal and waits until its output has stopped:
// the terminal takes the character in a kernel worker of its own, so the
// stop comes a moment after the write. A stopped terminal has no room for
// output (poll shows no POLLOUT). False if it never stops.
bool Hold(int master, int slave) {
    if (write(master, "\x13", 1) != 1) return false;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p{slave, POLLOUT, 0};
        // With a timeout of 0, poll returns 0 exactly when the slave has no room for output, which
        // is the sign that the stop has taken effect.
        if (poll(&p, 1, 0) == 0) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

std::vector<std::string> Lines(const std::string& text) {
    // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines, and an empty
    // text gives none. The "\r" that a terminal puts before "\n" stays in the line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<std::string> Result::OutLines() const {
    return Lines(out);
}
std::vector<std::string> Result::ErrLines() const {
    return Lines(err);
}

std::vector<nlohmann::json> Result::Json() const {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : OutLines()) {
        SCOPED_TRACE(line);
        // With exceptions turned off, text that is not JSON gives a discarded value, which is no
        // object: the line fails the test and is left out of the returned vector.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object());
        if (!j.is_object()) continue;
        EXPECT_TRUE(j.contains("command") && (j["command"].is_string() || j["command"].is_null()));
        EXPECT_TRUE(j.contains("ok") && j["ok"].is_boolean());
        if (j.value("ok", true) == false) {
            EXPECT_TRUE(j.contains("error") && j["error"].is_object());
            EXPECT_TRUE(j["error"].contains("kind") && j["error"]["kind"].is_string());
            EXPECT_TRUE(j["error"].contains("message") && j["error"]["message"].is_string());
        } else {
            EXPECT_FALSE(j.contains("error"));
        }
        objects.push_back(j);
    }
    return objects;
}

Result Run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options) {
    Result result;
    int in[2], out[2], err[2];
    // O_CLOEXEC closes the original descriptors at execv, while the copies made by dup2 stay open.
    // Otherwise the child would hold the write end of its own stdin and never read end of file
    // there.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return result;
    int master = -1, slave = -1;
    const Terminal& t = options.terminal;
    if (t.in || t.out || t.err) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = t.columns;
        ioctl(slave, TIOCSWINSZ, &ws);
        if (t.held && !Hold(master, slave)) ADD_FAILURE() << "Ctrl-S did not stop the terminal";
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        DieWithTheTest(parent);
        // Only a session leader without a controlling terminal can take one with TIOCSCTTY. As the
        // controlling terminal, it turns a Ctrl-C typed on the master into SIGINT for the child.
        setsid();
        if (slave >= 0) ioctl(slave, TIOCSCTTY, 0);
        dup2(t.in ? slave : in[0], STDIN_FILENO);
        dup2(t.out ? slave : out[1], STDOUT_FILENO);
        dup2(t.err ? slave : err[1], STDERR_FILENO);
        // The order matters: inherited UHF_* variables go first, then the config default is set,
        // and options.env comes last so that a test can override both.
        DropUhfVariables();
        // No user's config file: a test that wants one names its own.
        setenv("XDG_CONFIG_HOME", "/nonexistent/uhf-test-config", 1);
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // The parent gives up the child's ends, since a pipe reports end of file only when its last
    // writer has closed it.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (slave >= 0) close(slave);
    // The input goes to whichever is the child's stdin.
    const int inFd = t.in ? master : in[1];
    if (!options.input.empty()) {
        [[maybe_unused]] ssize_t n = write(inFd, options.input.data(), options.input.size());
    }
    // A child reading a piped stdin now sees end of file after the input, or at once when the
    // input is empty.
    close(in[1]);
    if (options.started) options.started(pid);
    std::thread user;
    if (options.whileRunning) user = std::thread(options.whileRunning, master);
    bool outOpen = true, errOpen = true, ttyOpen = master >= 0;
    const Clock::time_point deadline = Clock::now() + options.timeout;
    const int exit = ExitDescriptor(pid);
    EXPECT_GE(exit, 0) << "pidfd_open: " << std::strerror(errno);
    bool exited = false;
    // The pipes are read to their end even after the child has exited. The terminal is followed
    // only until the exit, and the rest of its output is fetched further down.
    while (outOpen || errOpen || (ttyOpen && !exited)) {
        // poll skips entries with a negative descriptor and clears their revents, so a finished
        // stream drops out without changing the indexes.
        pollfd fds[4] = {{outOpen ? out[0] : -1, POLLIN, 0},
                         {errOpen ? err[0] : -1, POLLIN, 0},
                         {ttyOpen ? master : -1, POLLIN, 0},
                         {exited ? -1 : exit, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            // The child has not been reaped yet, so its pid cannot belong to another process.
            // Death by this signal gives status -1 below.
            kill(pid, SIGKILL);
            break;
        }
        // The cast to milliseconds rounds down, so one is added: with 1.7 ms left, poll waits up
        // to 2 ms and wakes past the deadline rather than just before it.
        poll(fds, 4, static_cast<int>(left.count()) + 1);
        // Any event leads to a read, because a closed pipe may report only POLLHUP, and it is the
        // read that finds the end.
        if (fds[0].revents) outOpen = Drain(out[0], result.out);
        if (fds[1].revents) errOpen = Drain(err[0], result.err);
        if (fds[2].revents) ttyOpen = Drain(master, result.tty);
        if (fds[3].revents) exited = true;
    }
    if (exit >= 0) close(exit);
    int status = 0;
    waitpid(pid, &status, 0);
    // The thread works on `master`, so it must have finished before that descriptor is closed.
    if (user.joinable()) user.join();
    close(out[0]);
    close(err[0]);
    if (master >= 0) {
        // What is left on the terminal after the child ended.
        fcntl(master, F_SETFL, O_NONBLOCK);
        // Drain also returns true when there was nothing to read, so the poll without waiting is
        // what stops the loop on a terminal that is still open.
        while (Drain(master, result.tty) && !result.tty.empty()) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) break;
        }
        close(master);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ExternalSim::ExternalSim(std::vector<std::string> args, bool stderrClosed) {
    char pattern[] = "/tmp/uhf-tool-test-XXXXXX";
    const int traceFd = mkstemp(pattern);
    // On this early return pid_ stays -1 and device_ empty, so ok() is false and the destructor
    // signals nobody.
    if (traceFd < 0) return;
    traceFile_ = pattern;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    args.push_back("--trace");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        DieWithTheTest(parent);
        dup2(out[1], STDOUT_FILENO);
        if (stderrClosed) {
            close(STDERR_FILENO);
        } else {
            dup2(traceFd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        const std::string program = UHF_SIM_PATH;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(traceFd);
    // The simulator names its device on its first line once it serves it,
    // and its driver on the second.
    const bool driver = std::find(args.begin(), args.end(), "--driver") != args.end();
    const std::size_t lines = driver ? 2 : 1;
    std::string text;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // Counting newlines rather than bytes keeps a half-written line from being taken for a device
    // name. The 100 ms poll lets the deadline be checked while the simulator is silent.
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && !Drain(out[0], text)) break;
    }
    close(out[0]);
    // Returns what follows `key` up to the end of its line, or an empty string without the key.
    // For "UHF_DEVICE_COM4=/dev/pts/5\n" the key has 16 characters and the newline is at 26, so 10
    // characters are taken.
    auto value = [&](const std::string& key) {
        const auto at = text.find(key);
        if (at == std::string::npos) return std::string();
        const auto end = text.find('\n', at);
        return text.substr(at + key.size(), end - at - key.size());
    };
    device_ = value("UHF_DEVICE_COM4=");
    driver_ = value("UHF_DEVICE_MIO1=");
    // ok() looks at the device alone, so a missing driver has to clear it to count as a failed
    // start.
    if (driver && driver_.empty()) device_.clear();
}

ExternalSim::~ExternalSim() {
    // The guard is essential: kill with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (!traceFile_.empty()) unlink(traceFile_.c_str());
}

std::string ExternalSim::Trace() const {
    std::ifstream in(traceFile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> ExternalSim::Requests() const {
    std::vector<std::string> requests;
    for (const std::string& line : Lines(Trace()))
        if (line.rfind("[sim] <- ", 0) == 0) requests.push_back(line);
    return requests;
}

Result Uhf(const std::vector<std::string>& args, const RunOptions& options) {
    return Run(UHF_TOOL_PATH, args, options);
}

Result UhfInterruptedAfterFirstLine(const std::vector<std::string>& args) {
    // `exec` replaces the coprocess shell with the tool, so $U_PID is the tool's own pid and
    // SIGINT reaches it directly. The pid is saved at once because bash unsets the variable when
    // the coprocess ends. The "bash" after the script fills $0, which makes "$@" start at the
    // tool's path. Run's status is that of the script, hence the tool's own on stderr.
    return Run("/bin/bash", Join({"-c",
                                  "coproc U { exec \"$@\"; }; pid=$U_PID; "
                                  "read -r line <&\"${U[0]}\"; echo \"$line\"; kill -INT $pid; "
                                  "cat <&\"${U[0]}\"; wait $pid; echo \"status $?\" >&2",
                                  "bash", UHF_TOOL_PATH},
                                 args));
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace tooltest
