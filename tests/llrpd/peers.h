// What the daemon's tests and its benchmark run: uhf-llrpd itself as a
// child process, an LLRP client of their own that records every byte both
// ways, the recorded bytes dissected by Debian's tshark, and the sllurp
// client. Every child dies with its parent (ForkTied) and is stopped by
// its pid. Header-only, without GoogleTest: a client's problems are kept
// for the caller to check.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "codec/frame.h"
#include "shared_dir.h"
#include "temp_dir.h"
#include "tied_child.h"
#include "wait_for.h"

namespace llrpdtest {

namespace codec = llrpd::codec;

using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using uhftest::WaitUntil;

// Starts `argv` with its standard output in `log` and its standard error
// there too or in `errors`, SIGINT and SIGTERM at their defaults (a
// background job of a shell may have had them ignored) and the environment
// extended by `env`.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::string& errors = "") {
    pid_t pid = uhftest::ForkTied(SIGKILL);
    if (pid != 0) return pid;
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err =
        errors.empty() ? fd : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || err < 0 || null < 0) _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(err, 2);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for `pid` up to `limit`; its wait status, or nothing.
inline std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    WaitUntil(
        [&] {
            int s = 0;
            if (waitpid(pid, &s, WNOHANG) == pid) status = s;
            return status.has_value();
        },
        limit);
    return status;
}

// uhf-llrpd on a port the kernel picks, ready once it says where it
// listens.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> args) {
        log_ = dir_.Path() + "/uhf-llrpd.log";
        std::vector<std::string> argv = {UHF_LLRPD_PATH, "--listen", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = Spawn(argv, log_);
        std::smatch m;
        std::regex listening("event=listening address=127\\.0\\.0\\.1:([0-9]+)");
        WaitUntil([&] {
            std::string text = Log();
            if (!std::regex_search(text, m, listening)) return false;
            port_ = static_cast<uint16_t>(std::stoi(m[1]));
            return true;
        });
    }
    ~Daemon() { Stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    uint16_t port() const { return port_; }
    std::string Log() const { return ReadFile(log_); }
    // How often `text` appears in the log so far.
    size_t Count(const std::string& text) const {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    // SIGTERM, then its exit status (SIGKILL after 10 s: -1).
    int Stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        auto status = Reap(pid_, std::chrono::seconds(10));
        if (!status) {
            status_ = uhftest::KillAndReap(pid_) >= 0 ? -1 : -1;
        } else {
            status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        }
        pid_ = -1;
        return status_;
    }

  private:
    uhftest::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int status_ = -1;
};

// One message as it crossed the connection.
struct Record {
    bool fromReader = false;
    std::vector<uint8_t> bytes;
};

// An LLRP client of the test's own, on the codec: it sends what the test
// builds and hands out what the reader sends, and records both.
class Client {
  public:
    explicit Client(uint16_t port) : frames_(16 << 20) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // Sends a request; gives its message ID.
    uint32_t Send(codec::Node body) {
        codec::Message message{.version = 1, .id = ++id_, .body = std::move(body)};
        SendBytes(codec::Encode(message));
        return message.id;
    }
    void SendBytes(const std::vector<uint8_t>& bytes) {
        records_.push_back({false, bytes});
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // The next message from the reader, or nothing when the connection
    // closes or `limit` passes first.
    std::optional<codec::Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = Clock::now() + limit;
        for (;;) {
            auto next = frames_.Take();
            if (next.kind == codec::FrameReader::Kind::Message) {
                records_.push_back({true, next.frame});
                codec::Decoded decoded = codec::Decode(next.frame);
                if (decoded.fault) problems_.push_back("a bad message: " + decoded.fault->text);
                return decoded.message;
            }
            if (next.kind != codec::FrameReader::Kind::NeedMore) {
                problems_.push_back("the reader's stream broke");
                return std::nullopt;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (fd_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            uint8_t buffer[65536];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                Close();
                return std::nullopt;
            }
            frames_.Feed(std::span(buffer, static_cast<size_t>(n)));
        }
    }
    // The next message of this type, passing over others (kept in
    // `passed`), or nothing.
    std::optional<codec::Message> NextOf(
        uint16_t type, std::vector<codec::Message>* passed = nullptr,
        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            auto m =
                Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
            if (!m) return std::nullopt;
            if (m->body.type == type) return m;
            if (passed) passed->push_back(*m);
        }
        return std::nullopt;
    }
    // Sends a request and gives its answer's status code (0xFFFF: none came).
    uint64_t Ask(codec::Node body, std::vector<codec::Message>* passed = nullptr) {
        uint16_t response = codec::FindMessage(body.type)->response;
        uint32_t id = Send(std::move(body));
        auto answer = NextOf(response, passed);
        if (!answer) return 0xFFFF;
        if (answer->id != id) problems_.push_back("an answer to another message ID");
        return answer->body.Find(codec::P::LLRPStatus)->Number(0);
    }
    bool closedByPeer() const { return closedByPeer_; }
    // What was wrong with what the reader sent: bad messages, a broken
    // stream, answers under another ID.
    const std::vector<std::string>& problems() const { return problems_; }
    const std::vector<Record>& records() const { return records_; }

  private:
    int fd_ = -1;
    uint32_t id_ = 0;
    bool closedByPeer_ = false;
    codec::FrameReader frames_;
    std::vector<Record> records_;
    std::vector<std::string> problems_;
};

// The recorded messages of connections to `port` written as a capture by
// text2pcap (one TCP segment a message, client port 40000 + its index)
// and dissected by tshark as LLRP. Gives tshark's one-line summaries, or
// nothing (with the reason) when either program is missing.
inline std::optional<std::string> Dissect(const std::vector<std::vector<Record>>& connections,
                                          uint16_t port, std::string* why,
                                          const std::string& filter = "") {
    for (const char* program : {"/usr/bin/text2pcap", "/usr/bin/tshark"}) {
        if (access(program, X_OK) != 0) {
            *why = std::string(program) + " is not installed";
            return std::nullopt;
        }
    }
    uhftest::TempDir dir;
    std::string pcap = dir.Path() + "/llrp.pcapng";
    std::ostringstream all;
    // One capture per connection, merged in order by tshark reading them
    // one after the other: text2pcap takes one pair of ports a run.
    std::string out;
    for (size_t c = 0; c < connections.size(); ++c) {
        std::ostringstream text;
        for (const Record& r : connections[c]) {
            text << (r.fromReader ? "I" : "O") << "\n";
            char line[24];
            for (size_t i = 0; i < r.bytes.size(); ++i) {
                if (i % 16 == 0) {
                    std::snprintf(line, sizeof line, "%s%06zx", i ? "\n" : "", i);
                    text << line;
                }
                std::snprintf(line, sizeof line, " %02x", r.bytes[i]);
                text << line;
            }
            text << "\n\n";
        }
        std::string input = dir.Write("c" + std::to_string(c) + ".txt", text.str());
        std::string file = dir.Path() + "/c" + std::to_string(c) + ".pcapng";
        std::string log = dir.Path() + "/text2pcap.log";
        std::string ports = std::to_string(40000 + c) + "," + std::to_string(port);
        pid_t pid = Spawn({"/usr/bin/text2pcap", "-q", "-D", "-4", "127.0.0.1,127.0.0.2", "-T",
                           ports, input, file},
                          log);
        auto status = Reap(pid, std::chrono::seconds(30));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            *why = "text2pcap failed: " + ReadFile(log);
            return std::nullopt;
        }
        std::string summary = dir.Path() + "/tshark.txt";
        std::vector<std::string> argv = {"/usr/bin/tshark",
                                         "-n",
                                         "-r",
                                         file,
                                         "-d",
                                         "tcp.port==" + std::to_string(port) + ",llrp"};
        if (!filter.empty()) {
            argv.push_back("-Y");
            argv.push_back(filter);
        }
        std::string errors = dir.Path() + "/tshark.err";
        pid = Spawn(argv, summary, {{"HOME", dir.Path()}}, errors);
        status = Reap(pid, std::chrono::seconds(60));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            *why = "tshark failed: " + ReadFile(errors);
            return std::nullopt;
        }
        out += ReadFile(summary);
    }
    return out;
}

// The sllurp client of ../shared/peers/sllurp, under Debian's python3
// (with python3-click); empty when it is not there.
inline std::string SllurpDir() {
    auto dir = SharedDir() / "peers" / "sllurp";
    if (access((dir / "sllurp").c_str(), R_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
        return {};
    return dir.string();
}

}  // namespace llrpdtest
