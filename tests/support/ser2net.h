// Debian's ser2net as the serial device server of the network tests: in
// front of a serial device (the simulated module's pseudo-terminal), on
// 127.0.0.1 only, three ports of its own from the kernel's free ones, from a
// generated configuration in a private directory:
//   raw      plain TCP, the line set by the server (115200 8N1)
//   rfc2217  Telnet with the Com Port option, the line set by the client
//   telnet   Telnet without the Com Port option (a server that refuses it)
// Start() returns once ser2net itself listens on all three (seen in
// /proc, so that no probe connection is made and no other program's
// listener is taken for it); Stop() ends it by its pid. It can be started
// again on the same ports. Header-only, like test_bytes.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tied_child.h"

namespace uhftest {

// A port no socket on 127.0.0.1 holds now (the kernel's pick).
inline std::uint16_t FreeLoopbackPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

class Ser2net {
  public:
    enum class Port { Raw, Rfc2217, Telnet };

    Ser2net() = default;
    ~Ser2net() {
        Stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    // The program, or empty when it is not installed.
    static std::string Program() {
        for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
            if (access(p, X_OK) == 0) return p;
        return {};
    }

    // Starts ser2net in front of `device`; the first start picks the ports
    // (again, should another program take one before ser2net binds it), a
    // later one keeps them. False, with a reason, when it does not come up.
    bool Start(const std::string& device, std::string* error) {
        if (pid_ > 0) return true;
        const bool fresh = device != device_ || ports_[0] == 0;
        for (int attempt = 0;; ++attempt) {
            if (!Prepare(device, fresh || attempt > 0, error)) return false;
            const Outcome o = Launch(error);
            if (o == Outcome::Ready) return true;
            if (o == Outcome::Failed || !fresh || attempt == 2) return false;
        }
    }

    // Ends ser2net by its pid and reaps it: SIGTERM, then SIGKILL if it has
    // not gone within 5 s.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        if (!Reap(std::chrono::seconds(5))) {
            kill(pid_, SIGKILL);
            Reap(std::chrono::seconds(5));
        }
        pid_ = -1;
    }

    // Waits until ser2net holds the device no more: it opens the device for
    // each connection and closes it a moment after the client has gone, and
    // until then a connection to another of its ports finds the device busy
    // and is closed at once. False after `limit`.
    bool WaitDeviceReleased(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::error_code ec;
        const std::string device = std::filesystem::canonical(device_, ec).string();
        const auto until = std::chrono::steady_clock::now() + limit;
        while (HoldsDevice(device)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::uint16_t port(Port p) const { return ports_[static_cast<int>(p)]; }
    // The device path the library is given for a port: tcp:// for the raw
    // one, rfc2217:// for the others, unless `scheme` says otherwise.
    std::string Url(Port p, const char* scheme = nullptr) const {
        if (scheme == nullptr) scheme = p == Port::Raw ? "tcp" : "rfc2217";
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port(p));
    }
    // What ser2net printed, for a failing test's message.
    std::string Log() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    enum class Outcome { Ready, Taken, Failed };

    Outcome Launch(std::string* error) {
        const std::string program = Program();
        if (program.empty()) return Fail(error, "ser2net is not installed");
        // Everything the child needs is built before the fork: it only execs.
        const std::vector<std::string> args{program, "-n", "-u", "-c", config_, "-P", pidFile_};
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) return Fail(error, "cannot create " + log_);
        // A test that dies without stopping it takes ser2net with it.
        const pid_t pid = ForkTied(SIGTERM);
        if (pid == 0) {
            dup2(log, 1);
            dup2(log, 2);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(log);
        if (pid < 0) return Fail(error, "fork failed");
        pid_ = pid;
        return WaitListening(error);
    }

    static bool Error(std::string* error, const std::string& why) {
        if (error) *error = why;
        return false;
    }
    static Outcome Fail(std::string* error, const std::string& why) {
        Error(error, why);
        return Outcome::Failed;
    }

    bool Prepare(const std::string& device, bool pickPorts, std::string* error) {
        if (dir_.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "uhf-ser2net-XXXXXX").string();
            if (!mkdtemp(pattern.data())) return Error(error, "cannot create a directory");
            dir_ = pattern;
            config_ = dir_ + "/ser2net.yaml";
            pidFile_ = dir_ + "/ser2net.pid";
            log_ = dir_ + "/ser2net.log";
        }
        device_ = device;
        if (pickPorts) {
            for (auto& p : ports_) {
                p = FreeLoopbackPort();
                if (p == 0) return Error(error, "no free port on 127.0.0.1");
            }
        }
        // kickolduser: a client that connects again before the server has
        // seen its old connection close is let in, not turned away.
        std::ofstream out(config_, std::ios::trunc);
        const char* accepters[] = {"tcp", "telnet(rfc2217),tcp", "telnet,tcp"};
        const char* names[] = {"raw", "rfc2217", "telnet"};
        for (int i = 0; i < 3; ++i) {
            out << "connection: &" << names[i] << "\n"
                << "  accepter: " << accepters[i] << ",127.0.0.1," << ports_[i] << "\n"
                << "  connector: serialdev," << device_ << ",115200n81,local\n"
                << "  options:\n"
                << "    kickolduser: true\n";
        }
        out.close();
        if (!out) return Error(error, "cannot write " + config_);
        return true;
    }

    // The socket inodes of every listening TCP socket on 127.0.0.1, by port.
    static std::set<std::pair<std::uint16_t, unsigned long>> Listeners() {
        std::set<std::pair<std::uint16_t, unsigned long>> found;
        std::ifstream in("/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            char local[64] = {0};
            unsigned state = 0;
            unsigned long inode = 0;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(line.c_str(), " %*s %63s %*s %x %*s %*s %*s %*s %*s %lu", local, &state,
                            &inode) != 3)
                continue;
            unsigned address = 0, port = 0;
            if (state != 0x0A || std::sscanf(local, "%x:%x", &address, &port) != 2) continue;
            if (address == 0x0100007Fu) found.insert({static_cast<std::uint16_t>(port), inode});
        }
        return found;
    }

    // What the process's descriptors lead to: paths, "socket:[inode]".
    std::vector<std::string> DescriptorTargets() const {
        std::vector<std::string> targets;
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
            std::error_code ignored;
            targets.push_back(std::filesystem::read_symlink(e.path(), ignored).string());
        }
        return targets;
    }

    bool HoldsDevice(const std::string& device) const {
        const std::vector<std::string> targets = DescriptorTargets();
        return std::find(targets.begin(), targets.end(), device) != targets.end();
    }

    // The socket inodes the process holds.
    std::set<unsigned long> Sockets() const {
        std::set<unsigned long> inodes;
        for (const std::string& target : DescriptorTargets()) {
            unsigned long inode = 0;
            if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.insert(inode);
        }
        return inodes;
    }

    // Waits until ser2net listens on all three ports. Taken: another
    // program listens on one of them, so ser2net never will.
    Outcome WaitListening(std::string* error) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return Fail(error, "ser2net exited at once: " + Log());
            }
            const auto listeners = Listeners();
            const auto mine = Sockets();
            int ready = 0;
            bool taken = false;
            for (std::uint16_t p : ports_) {
                for (const auto& [port, inode] : listeners) {
                    if (port != p) continue;
                    if (mine.count(inode))
                        ++ready;
                    else
                        taken = true;
                }
            }
            if (ready == 3) return Outcome::Ready;
            if (taken || std::chrono::steady_clock::now() > until) {
                Stop();
                if (!taken) return Fail(error, "ser2net does not listen on its ports: " + Log());
                Error(error, "another program took one of ser2net's ports");
                return Outcome::Taken;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    bool Reap(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string dir_, config_, pidFile_, log_, device_;
    std::uint16_t ports_[3] = {0, 0, 0};
    pid_t pid_ = -1;
};

}  // namespace uhftest
