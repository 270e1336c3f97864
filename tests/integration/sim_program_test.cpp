// The uhf-sim program run as a process, as a developer runs it in a terminal
// of its own: it prints the environment a client needs once it is ready,
// the library talks to it through that environment, a signal to its pid
// stops it, and it leaves no file behind. Its options reach the module (tag
// file, faults, the driver substitute), --help documents them and a bad
// option is refused with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "canary.h"
#include "tied_child.h"
#include "uhf.h"

namespace uhfit {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using uhftest::kCanary;

// A private directory: the program's TMPDIR, so that whatever it creates
// lands here, and a place for its stderr and for tag files.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "uhf-sim-program-XXXXXX").string();
        if (mkdtemp(pattern.data())) root_ = pattern;
        if (!root_.empty()) fs::create_directory(tmp());
    }
    ~Scratch() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    bool ok() const { return !root_.empty(); }
    fs::path tmp() const { return fs::path(root_) / "tmp"; }
    fs::path file(const char* name) const { return fs::path(root_) / name; }
    // What the program left in its TMPDIR.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(tmp()))
            names.push_back(e.path().string());
        return names;
    }

  private:
    std::string root_;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// uhf-sim as a child process: stdout on a pipe, stderr into a file.
class SimProcess {
  public:
    SimProcess(const Scratch& scratch, const std::vector<std::string>& args)
        : stderrPath_(scratch.file("stderr")) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const std::string program = UHFSIM_PROGRAM;
        const std::string tmpdir = scratch.tmp().string();
        const std::string errPath = stderrPath_.string();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The environment is built here: the child only calls what is safe
        // between fork and exec.
        std::vector<std::string> environment{"TMPDIR=" + tmpdir};
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) environment.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = uhftest::ForkTied();
        if (pid_ == 0) {
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0 || dup2(out[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(127);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~SimProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }

    // Reads stdout until it has printed every one of `names` as NAME=VALUE
    // lines, or closed its stdout, or 10 s passed. The assignments found.
    std::map<std::string, std::string> WaitFor(const std::vector<std::string>& names) {
        std::map<std::string, std::string> found;
        auto complete = [&] {
            for (const std::string& n : names)
                if (!found.count(n)) return false;
            return true;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!complete()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            pending_.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                lines_.push_back(line);
                if (const std::size_t eq = line.find('='); eq != std::string::npos)
                    found[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return found;
    }

    // Everything it writes to stdout until it closes it (10 s at most).
    std::string RestOfStdout() {
        std::string all = pending_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        pending_.clear();
        return all;
    }

    // Sends `sig` (0: none) to its pid and waits for it to end; its exit
    // status, or -1 when it did not exit normally.
    int Stop(int sig) {
        if (pid_ <= 0) return -1;
        if (sig != 0) kill(pid_, sig);
        int status = 0;
        const pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        if (done < 0 || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string Stderr() const { return ReadFile(stderrPath_); }
    const std::vector<std::string>& lines() const { return lines_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    fs::path stderrPath_;
};

// Points the library at the program's devices for one test.
class ClientEnvironment {
  public:
    explicit ClientEnvironment(const std::map<std::string, std::string>& vars) {
        for (const auto& [name, value] : vars) {
            setenv(name.c_str(), value.c_str(), 1);
            names_.push_back(name);
        }
    }
    ~ClientEnvironment() {
        UHFCloseAndDisconnect();
        UHFFlafCrcOff();
        for (const std::string& n : names_) unsetenv(n.c_str());
    }

  private:
    std::vector<std::string> names_;
};

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Started, talked to through the printed environment, stopped by each
// signal it documents: exit status 0 and nothing left.
TEST(SimProgram, ServesTheLibraryUntilSignalledAndLeavesNothing) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Scratch scratch;
        ASSERT_TRUE(scratch.ok());
        SimProcess sim(scratch, {"--tags", "3", "--link"});
        ASSERT_TRUE(sim.started());
        const auto env = sim.WaitFor({"UHF_DEVICE_COM4"});
        ASSERT_EQ(env.count("UHF_DEVICE_COM4"), 1u) << sim.Stderr();
        EXPECT_EQ(sim.lines().size(), 1u);
        const std::string device = env.at("UHF_DEVICE_COM4");
        // --link: the stable link, in a private directory under TMPDIR.
        EXPECT_EQ(device.rfind(scratch.tmp().string() + "/", 0), 0u) << device;
        {
            ClientEnvironment client(env);
            for (bool crc : {false, true}) {
                if (crc) UHFFlagCrcOn();
                std::uint8_t status = kCanary;
                ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
                EXPECT_EQ(status, 0);
                ASSERT_EQ(UHFSetPower(0x21), 1);
                std::uint8_t power[2] = {kCanary, kCanary};
                ASSERT_EQ(UHFGetPower(power), 1);
                EXPECT_EQ(power[0], 0x21);
                EXPECT_EQ(power[1], kCanary);
                UHFCloseAndDisconnect();
            }
        }
        EXPECT_EQ(sim.Stop(sig), 0);
        EXPECT_FALSE(Exists(device));
        EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
        EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
    }
}

// With --driver the module answers only once UHFInit has powered it up and
// routed the port through the driver substitute, and falls silent after
// UHFFree.
TEST(SimProgram, DriverSubstitutePowersTheModule) {
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    SimProcess sim(scratch, {"--driver"});
    ASSERT_TRUE(sim.started());
    const auto env = sim.WaitFor({"UHF_DEVICE_COM4", "UHF_DEVICE_MIO1"});
    ASSERT_EQ(env.size(), 2u) << sim.Stderr();
    const std::string driver = env.at("UHF_DEVICE_MIO1");
    struct stat st {};
    ASSERT_EQ(stat(driver.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    {
        ClientEnvironment client(env);
        std::uint8_t status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(3, &status), 0) << "answered before it was powered";
        EXPECT_EQ(status, kCanary);
        UHFInit();
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        EXPECT_EQ(status, 0);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        UHFCloseAndDisconnect();
        UHFFree();
        status = kCanary;
        EXPECT_EQ(UHFOpenAndConnect(3, &status), 0) << "answered after it was powered down";
        EXPECT_EQ(status, kCanary);
    }
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_FALSE(Exists(driver));
    EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
}

// The population of a tag file and a fault rule given on the command line
// reach the module; --trace shows the frames with the passwords hidden, and
// --stats the counters when stopping.
TEST(SimProgram, TagFileFaultsTraceAndStatsFromTheCommandLine) {
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    const fs::path tags = scratch.file("tags.txt");
    std::ofstream(tags) << "# one tag\n"
                           "E2001122334455667788AABB user=DEADBEEF access=12345678\n";
    // The second frame (the first answer after the handshake) gets another code.
    SimProcess sim(scratch, {"--tag-file", tags.string(), "--fault", "wrong-code:skip=1:times=1",
                             "--trace", "--stats"});
    ASSERT_TRUE(sim.started());
    const auto env = sim.WaitFor({"UHF_DEVICE_COM4"});
    ASSERT_EQ(env.count("UHF_DEVICE_COM4"), 1u) << sim.Stderr();
    {
        ClientEnvironment client(env);
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 0);
        EXPECT_EQ(power, kCanary);

        std::uint8_t length[2] = {kCanary, kCanary};
        std::uint8_t block[66];
        std::memset(block, kCanary, sizeof block);
        ASSERT_EQ(UHFInventorySingle(length, block), 1);
        const Bytes want{0x30, 0x00, 0xE2, 0x00, 0x11, 0x22, 0x33,
                         0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB};
        EXPECT_EQ(length[0], want.size());
        EXPECT_EQ(length[1], kCanary);
        EXPECT_EQ(Bytes(block, block + want.size()), want);
        EXPECT_EQ(block[want.size()], kCanary);

        const std::uint8_t password[4] = {0x12, 0x34, 0x56, 0x78};
        std::uint8_t data[6], error = kCanary;
        std::memset(data, kCanary, sizeof data);
        ASSERT_EQ(UHFReadData(password, 3, 0, 2, want.data(), data, &error), 1);
        EXPECT_EQ(Bytes(data, data + 6), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, kCanary, kCanary}));
        EXPECT_EQ(error, 0xFF);
    }
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    const std::string err = sim.Stderr();
    EXPECT_NE(err.find("ReadData"), std::string::npos) << err;
    EXPECT_NE(err.find("wrong-code"), std::string::npos) << err;
    EXPECT_NE(err.find("********"), std::string::npos) << err;
    EXPECT_EQ(err.find("12345678"), std::string::npos) << "the access password in the trace";
    EXPECT_NE(err.find("4 requests"), std::string::npos) << err;
    EXPECT_NE(err.find("fault wrong-code applied 1 times"), std::string::npos) << err;
    EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
}

TEST(SimProgram, HelpDocumentsTheOptionsAndExitsZero) {
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    SimProcess sim(scratch, {"--help"});
    ASSERT_TRUE(sim.started());
    const std::string out = sim.RestOfStdout();
    EXPECT_EQ(sim.Stop(0), 0);
    for (const char* word : {"UHF_DEVICE_COM4",
                             "UHF_DEVICE_MIO1",
                             "--tags",
                             "--seed",
                             "--tag-file",
                             "--pace",
                             "--driver",
                             "--baud",
                             "--fault",
                             "--trace",
                             "--show-passwords",
                             "noise",
                             "corrupt",
                             "crc",
                             "drop",
                             "no-end",
                             "late",
                             "wrong-form",
                             "oversize",
                             "long-length",
                             "trickle",
                             "wrong-code",
                             "unplug"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_EQ(sim.Stderr(), "");
    EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
}

TEST(SimProgram, BadOptionsAreRefusedWithAMessage) {
    Scratch scratch;
    ASSERT_TRUE(scratch.ok());
    const std::string missing = scratch.file("missing.txt").string();
    const std::string bad = scratch.file("bad.txt").string();
    std::ofstream(bad) << "E2001 user=XYZ\n";
    struct Bad {
        std::vector<std::string> args;
        const char* message;  // a part of what it must say
    };
    const Bad cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--tags"}, "--tags"},
        {{"--tags", "many"}, "many"},
        {{"--baud", "0"}, "--baud"},
        {{"--fault", "gremlins"}, "gremlins"},
        {{"--fault", "noise:often=2"}, "often"},
        {{"--trace=yes"}, "--trace"},
        {{"--tag-file", missing, "--tags", "3"}, "--tag-file"},
        {{"--tag-file", missing}, "missing.txt"},
        {{"--tag-file", bad}, "bad.txt"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        SimProcess sim(scratch, c.args);
        ASSERT_TRUE(sim.started());
        const std::string out = sim.RestOfStdout();
        const int status = sim.Stop(0);
        EXPECT_GT(status, 0);
        EXPECT_EQ(out, "") << "printed a device although it refused";
        const std::string err = sim.Stderr();
        EXPECT_EQ(err.rfind("uhf-sim: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(scratch.Leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace uhfit
