// Readers behind a serial device server: the shipped library against the
// simulated module through Debian's ser2net on 127.0.0.1, as a raw TCP port
// and with RFC 2217: connecting at every baud rate (the rate RFC 2217 set
// checked on the pseudo-terminal), operations end to end with their exact
// bytes at the module, the server stopped in the middle of an inventory and
// started again. A scripted Telnet server in the test plays what ser2net
// never does: a server that breaks the protocol, that does not answer, that
// closes at once; and an IPv6 address in brackets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ser2net.h"
#include "server.h"
#include "sim_checks.h"
#include "test_bytes.h"

namespace uhfit {
namespace {

using uhftest::Bytes;
using uhftest::kCanary;
using uhftest::LastReceived;
using uhftest::ReceivedWire;
using uhftest::Ser2net;
using uhftest::WaitUntil;
using uhftest::WordBytes;
using Port = Ser2net::Port;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBaudRates[] = {9600, 19200, 57600, 115200};
constexpr std::uint8_t kUser = 3;
const Bytes kZero{0, 0, 0, 0};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The device path for the next connect.
void UsePath(const std::string& path) {
    setenv("UHF_DEVICE_COM4", path.c_str(), 1);
}

// Four tags whose EPCs hold the bytes both layers escape: AA, 55, FF.
std::vector<uhfsim::Tag> Population() {
    std::vector<uhfsim::Tag> tags;
    for (std::uint8_t n = 0; n < 4; ++n) {
        const Bytes epc{0x30, 0xFF, 0xAA, 0x55, 0xFF, 0xFF, 0x01, 0x40, 0x00, 0x00, 0x00, n};
        const Bytes tid{0xE2, 0x80, 0x11, 0x05, 0xFF, n};
        tags.push_back(uhfsim::Tag::Make(epc, tid, 16));
    }
    return tags;
}

// The simulated module and ser2net in front of it.
class NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(Ser2net::Program().empty())
            << "ser2net is not installed (scripts/install-deps installs it)";
        uhfsim::ServerOptions options;
        options.module.tags = Population();
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
        ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
    }

    void TearDown() override {
        UHFCloseAndDisconnect();
        UHFFlafCrcOff();
        unsetenv("UHF_DEVICE_COM4");
        server_.Stop();
        if (sim_) sim_->Stop();
    }

    // The baud rate the pseudo-terminal is set to now (0: unknown).
    std::uint32_t LineBaud() const {
        const int fd = open(sim_->devicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return 0;
        termios t{};
        const bool ok = tcgetattr(fd, &t) == 0;
        close(fd);
        if (!ok) return 0;
        const speed_t speeds[] = {B9600, B19200, B57600, B115200};
        for (std::size_t i = 0; i < std::size(speeds); ++i)
            if (cfgetospeed(&t) == speeds[i]) return kBaudRates[i];
        return 0;
    }

    uhfsim::Server& sim() { return *sim_; }
    Bytes Block(std::size_t tag) {
        return sim_->With([&](uhfsim::Module& m) { return m.state().tags[tag].PcEpc(); });
    }

    std::unique_ptr<uhfsim::Server> sim_;
    Ser2net server_;
};

// A plain client socket to one of ser2net's ports.
class Client {
  public:
    explicit Client(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool Send(const Bytes& b) { return write(fd_, b.data(), b.size()) == ssize_t(b.size()); }
    // Reads until `want` bytes have come or nothing more comes for 1 s.
    Bytes Receive(std::size_t want) {
        Bytes got;
        while (got.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            std::uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

  private:
    int fd_ = -1;
};

TEST_F(NetworkTest, HarnessServesTheModuleAndRestartsOnTheSamePorts) {
    const Bytes handshake{0xAA, 0x02, 0x00, 0x55};
    const Bytes answer{0xAA, 0x03, 0x00, 0x00, 0x55};
    {
        Client raw(server_.port(Port::Raw));
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.Send(handshake));
        EXPECT_EQ(raw.Receive(answer.size()), answer);
    }
    const pid_t first = server_.pid();
    const std::uint16_t port = server_.port(Port::Rfc2217);
    server_.Stop();
    EXPECT_FALSE(server_.running());
    EXPECT_NE(kill(first, 0), 0) << "ser2net still runs after Stop";
    EXPECT_FALSE(Client(port).ok()) << "the port still accepts";
    std::string error;
    ASSERT_TRUE(server_.Start(sim_->devicePath(), &error)) << error;
    EXPECT_EQ(server_.port(Port::Rfc2217), port);
    EXPECT_TRUE(Client(port).ok());
}

TEST_F(NetworkTest, ServerWithoutTheComPortOptionRefusesTheConnect) {
    UsePath(server_.Url(Port::Telnet));
    std::uint8_t status = kCanary;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 0);
    EXPECT_LT(SecondsSince(start), 1.0);  // refused, not timed out
    EXPECT_EQ(status, kCanary);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
    EXPECT_EQ(UHFLastOsError(), EPROTONOSUPPORT);
}

// A host by name, given through UHFSetDevicePath. "localhost" may name ::1
// first, where ser2net does not listen: every address is tried in turn.
TEST_F(NetworkTest, HostByNameThroughSetDevicePath) {
    UsePath("/nonexistent");
    const std::string path = "tcp://localhost:" + std::to_string(server_.port(Port::Raw));
    ASSERT_EQ(UHFSetDevicePath("COM4:", path.c_str()), 1);
    std::uint8_t status = kCanary;
    EXPECT_EQ(UHFOpenAndConnect(3, &status), 1);
    EXPECT_EQ(status, 0);
    UHFCloseAndDisconnect();
    UHFSetDevicePath("COM4:", nullptr);
}

// --- both modes ----------------------------------------------------------------

class NetworkModeTest : public NetworkTest, public ::testing::WithParamInterface<Port> {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (HasFatalFailure()) return;
        UsePath(server_.Url(GetParam()));
    }
    bool rfc2217() const { return GetParam() == Port::Rfc2217; }
};

INSTANTIATE_TEST_SUITE_P(Modes, NetworkModeTest, ::testing::Values(Port::Raw, Port::Rfc2217),
                         [](const auto& info) {
                             return info.param == Port::Raw ? "Raw" : "Rfc2217";
                         });

TEST_P(NetworkModeTest, ConnectsAtEveryBaudRate) {
    for (std::uint8_t index = 0; index < std::size(kBaudRates); ++index) {
        SCOPED_TRACE(kBaudRates[index]);
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(index, &status), 1) << server_.Log();
        EXPECT_EQ(status, 0);
        // RFC 2217 sets the line the client asks for; a raw port keeps the
        // server's (115200 in the harness's configuration).
        EXPECT_EQ(LineBaud(), rfc2217() ? kBaudRates[index] : 115200u);
        // The rate ser2net confirmed; a raw port's is the server's own.
        std::uint32_t confirmed = 0xEEEEEEEE;
        EXPECT_EQ(UHFGetLineBaudRate(&confirmed), 1);
        EXPECT_EQ(confirmed, rfc2217() ? kBaudRates[index] : 0u);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        UHFCloseAndDisconnect();
    }
}

// Operations end to end, in the plain and the CRC form. Every step checks
// its results; the module must have received exactly the frames a serial
// line would have carried (the Telnet layer adds and leaves nothing).
TEST_P(NetworkModeTest, OperationsEndToEnd) {
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    bool crc = false;
    // A request as the module's own encoder puts it on a serial line.
    const auto Request = [&](std::uint8_t plain, const Bytes& payload) {
        uhfsim::Frame f;
        f.code = crc ? static_cast<std::uint8_t>(plain | 0x80) : plain;
        f.payload = payload;
        return uhfsim::Wire(f);
    };
    const Step steps[] = {
        {"power FF (escaped by the frame, doubled by Telnet)",
         [&] {
             const std::uint64_t mark = LastReceived(sim());
             ASSERT_EQ(UHFSetPower(0xFF), 1);
             std::uint8_t power = kCanary;
             ASSERT_EQ(UHFGetPower(&power), 1);
             EXPECT_EQ(power, 0xFF);
             EXPECT_EQ(ReceivedWire(sim(), mark),
                       (std::vector<Bytes>{Request(0x02, {0x01, 0xFF}), Request(0x01, {})}));
         }},
        {"continuous inventory",
         [&] {
             const std::vector<Bytes> blocks = uhftest::ContinuousInventory();
             ASSERT_EQ(blocks.size(), 4u);
             for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], Block(i));
         }},
        {"write and read back user memory",
         [&] {
             const Bytes block = Block(2);
             const Bytes words{0xFF, 0xFF, 0xAA, 0x55, 0x00, 0xFF};
             std::uint8_t error = kCanary;
             ASSERT_EQ(UHFWriteData(kZero.data(), kUser, 1, 3, block.data(), words.data(), &error),
                       1);
             EXPECT_EQ(error, 0xFF);
             EXPECT_EQ(WordBytes(sim().With([](uhfsim::Module& m) {
                           return m.state().tags[2].banks[kUser];
                       }),
                                 1, 3),
                       words);
             std::array<std::uint8_t, 16> read;
             read.fill(kCanary);
             ASSERT_EQ(UHFReadData(kZero.data(), kUser, 1, 3, block.data(), read.data(), &error),
                       1);
             EXPECT_EQ(Bytes(read.begin(), read.begin() + 6), words);
             EXPECT_TRUE(std::all_of(read.begin() + 6, read.end(),
                                     [](std::uint8_t b) { return b == kCanary; }));
         }},
        {"a Select record narrows the inventory",
         [&] {
             // EPC bank from bit 0x20, 96 bits: tag 1's whole EPC.
             SelectRecord r = uhftest::CanaryRecord();
             const std::uint8_t leading[5] = {0x00, 0x00, 0x04, 0x00, 0x01};
             std::memcpy(r.leading, leading, 5);
             r.pointer[0] = 0x20;
             r.maskBits = 96;
             const Bytes target = Block(1);
             const Bytes epc(target.begin() + 2, target.end());
             std::copy(epc.begin(), epc.end(), r.mask);
             r.trailing = 0x00;
             std::uint8_t status[2] = {kCanary, kCanary};
             ASSERT_EQ(UHFAddSelect(&r, status), 1);
             EXPECT_EQ(status[0], 0x00);
             std::uint8_t chosen = kCanary;
             ASSERT_EQ(UHFChooseSelect(0x00, 1, &chosen), 1);
             std::uint8_t length = kCanary;
             std::array<std::uint8_t, UHF_PC_EPC_MAX> block;
             ASSERT_EQ(UHFInventorySingle(&length, block.data()), 1);
             EXPECT_EQ(Bytes(block.begin(), block.begin() + length), Block(1));
             std::uint8_t deleted = kCanary;
             EXPECT_EQ(UHFDeleteSelect(0x00, &deleted), 1);
             EXPECT_EQ(UHFChooseSelect(0x00, 0, &chosen), 1);
         }},
    };
    for (bool form : {false, true}) {
        crc = form;
        SCOPED_TRACE(crc ? "CRC form" : "plain form");
        std::uint8_t status = kCanary;
        ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
        if (crc) UHFFlagCrcOn();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.run();
        }
        UHFFlafCrcOff();
        UHFCloseAndDisconnect();
    }
}

// The server goes in the middle of a continuous inventory: what had arrived
// may still be collected, then every call fails within one exchange's time,
// as on an unplugged adapter. Once the server is back, connecting works
// again, and so does an inventory.
TEST_P(NetworkModeTest, ServerStoppedInTheMiddleOfAnInventory) {
    sim().With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
    std::uint8_t status = kCanary;
    ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
    ASSERT_EQ(UHFInventory(0, 0), 1);
    std::int32_t length = -1;
    std::array<std::uint8_t, UHF_PC_EPC_MAX> block;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(UHFGetReceived(&length, block.data()), 1);

    server_.Stop();
    int collected = 0;
    Clock::time_point call = Clock::now();
    while (UHFGetReceived(&length, block.data()) == 1) {
        ASSERT_LT(++collected, 2000) << "reports keep coming after the server stopped";
        call = Clock::now();
    }
    // A failing reception ends within its deadline, one read and the
    // pauses after failed reads: about 1.1 s at most.
    EXPECT_LT(SecondsSince(call), 1.5);
    for (int i = 0; i < 2; ++i) {
        call = Clock::now();
        EXPECT_EQ(UHFGetReceived(&length, block.data()), 0);
        EXPECT_LT(SecondsSince(call), 1.5);
    }
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
    EXPECT_EQ(UHFLastOsError(), ECONNRESET) << std::strerror(UHFLastOsError());
    call = Clock::now();
    EXPECT_EQ(UHFStopGet(), 0);
    EXPECT_LT(SecondsSince(call), 1.5);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
    EXPECT_TRUE(UHFLastOsError() == ECONNRESET || UHFLastOsError() == EPIPE)
        << std::strerror(UHFLastOsError());
    UHFCloseAndDisconnect();

    // A quiet line for the new connection: the module stopped, and what it
    // sent while nobody listened gone from the pseudo-terminal.
    sim().With([](uhfsim::Module& m) {
        m.state().inventory.running = false;
        m.state().inventory.repeat = false;
    });
    ASSERT_TRUE(sim().WaitIdle());
    const int line = open(sim().devicePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(line, 0);
    tcflush(line, TCIFLUSH);
    close(line);

    std::string error;
    ASSERT_TRUE(server_.Start(sim().devicePath(), &error)) << error;
    ASSERT_EQ(UHFOpenAndConnect(3, &status), 1) << server_.Log();
    ASSERT_EQ(UHFInventory(0, 0), 1);
    int reports = 0;
    while (UHFGetReceived(&length, block.data()) == 1) ++reports;
    EXPECT_EQ(reports, 4);
    EXPECT_EQ(UHFStopGet(), 1);
}

// --- servers that misbehave ----------------------------------------------------

// What the scripted server does.
enum class Behaviour {
    Rfc2217,                 // takes the Com Port option and answers every request
    Raw,                     // no Telnet at all
    Silent,                  // accepts, then says nothing
    CloseAtOnce,             // accepts and closes
    EndlessSubnegotiation,   // answers the handshake with a subnegotiation that never ends
    StrayIac,                // answers the handshake with a stray IAC in a subnegotiation
    StaleBeforePurgeAnswer,  // sends a stale frame ahead of each purge's answer
    NoPurgeAnswer,           // answers everything but purges
    SkipsOnePurgeAnswer,     // answers every purge but the first after the connect's two
    FloodsUnread,            // once the connect is done: floods option requests, reads no more
    BreaksAfterConnect,      // answers GetPower with a stray IAC in a subnegotiation
    OtherBaudRate,           // confirms 9600 baud whatever is asked
    OtherStopSize,           // confirms two stop bits, and answers no handshake
};

// A reader behind a server of the test's own, on 127.0.0.1 or [::1], one
// connection at a time: it answers the handshake and GetPower, and speaks
// Telnet as its behaviour says.
class ScriptedServer {
  public:
    ScriptedServer(Behaviour behaviour, bool ipv6 = false) : behaviour_(behaviour) {
        listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t size = 0;
        if (ipv6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            size = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *a4;
        }
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0 ||
            pipe2(wake_, O_CLOEXEC) != 0)
            return;
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        host_ = ipv6 ? "[::1]" : "127.0.0.1";
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedServer() {
        if (thread_.joinable()) {
            const char stop = 'x';
            (void)!write(wake_[1], &stop, 1);
            thread_.join();
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    bool ok() const { return port_ != 0; }
    std::string Url(const char* scheme) const {
        return std::string(scheme) + "://" + host_ + ":" + std::to_string(port_);
    }
    int purges() const { return purges_; }

  private:
    // Waits for the socket or the stop; false on the stop.
    bool Wait(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {
        }
        return !(p[1].revents & POLLIN);
    }

    void Run() {
        while (Wait(listener_)) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (behaviour_ != Behaviour::CloseAtOnce) Serve(fd);
            close(fd);
        }
    }

    static void Put(int fd, const Bytes& b) { (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

    void Answer(int fd, const Bytes& frame) {
        static const Bytes kHandshake{0xAA, 0x02, 0x00, 0x55};
        static const Bytes kGetPower{0xAA, 0x02, 0x01, 0x55};
        if (frame == kGetPower && behaviour_ == Behaviour::FloodsUnread) {
            Flood(fd);
            return;
        }
        if (frame == kGetPower && behaviour_ == Behaviour::BreaksAfterConnect) {
            Put(fd, {0xFF, 0xFA, 44, 101, 0xFF, 'A', 0xFF, 0xF0});
            return;
        }
        if (frame == kGetPower) Put(fd, {0xAA, 0x04, 0x01, 0x00, 0x1E, 0x55});
        if (frame != kHandshake || behaviour_ == Behaviour::OtherStopSize) return;
        if (behaviour_ == Behaviour::EndlessSubnegotiation) {
            Bytes endless{0xFF, 0xFA, 24};
            endless.insert(endless.end(), 3000, 'A');
            Put(fd, endless);
        } else if (behaviour_ == Behaviour::StrayIac) {
            Put(fd, {0xFF, 0xFA, 44, 101, 0xFF, 'A', 0xFF, 0xF0});
        } else {
            Put(fd, {0xAA, 0x03, 0x00, 0x00, 0x55});
        }
    }

    void Subnegotiation(int fd, const Bytes& sb) {
        if (sb.size() < 2 || sb[0] != 44) return;
        const std::uint8_t command = sb[1];
        if (command == 12) {
            ++purges_;
            if (behaviour_ == Behaviour::NoPurgeAnswer) return;
            if (behaviour_ == Behaviour::SkipsOnePurgeAnswer && purges_ == 3) return;
            // The answer to another command: taken for the answer to the
            // request that follows, it would fail the exchange.
            if (behaviour_ == Behaviour::StaleBeforePurgeAnswer)
                Put(fd, {0xAA, 0x03, 0x02, 0x00, 0x55});
        }
        Bytes value(sb.begin() + 2, sb.end());
        if (command == 1 && behaviour_ == Behaviour::OtherBaudRate)
            value = {0x00, 0x00, 0x25, 0x80};
        if (command == 4 && behaviour_ == Behaviour::OtherStopSize) value = {2};
        Bytes answer{0xFF, 0xFA, 44, static_cast<std::uint8_t>(command + 100)};
        for (std::size_t i = 0; i < value.size(); ++i) {
            answer.push_back(value[i]);
            if (value[i] == 0xFF) answer.push_back(0xFF);
        }
        answer.insert(answer.end(), {0xFF, 0xF0});
        Put(fd, answer);
    }

    // Sends option requests for an option the client refuses, 4 MB of them,
    // as fast as the client takes them, and never reads again: the client's
    // refusals pile up until its socket takes no more. Then waits for the
    // stop.
    void Flood(int fd) {
        Bytes chunk;
        for (int i = 0; i < 4096; ++i) chunk.insert(chunk.end(), {0xFF, 0xFD, 200});
        std::size_t sent = 0;
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        while (sent < (4u << 20)) {
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents & POLLIN) return;
            const std::size_t at = sent % chunk.size();
            const ssize_t n =
                send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return;
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        p[0].events = 0;
        while (!(p[1].revents & POLLIN)) poll(p, 2, -1);
    }

    void Serve(int fd) {
        enum { Data, Iac, Verb, Sb, SbIac } state = Data;
        Bytes frame, sb;
        std::uint8_t verb = 0;
        const bool telnet = behaviour_ != Behaviour::Raw;
        while (Wait(fd)) {
            std::uint8_t buf[512];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            if (behaviour_ == Behaviour::Silent) continue;
            for (ssize_t i = 0; i < n; ++i) {
                const std::uint8_t b = buf[i];
                switch (state) {
                    case Data:
                        if (telnet && b == 0xFF) {
                            state = Iac;
                            break;
                        }
                        if (b == 0xAA) frame.clear();
                        frame.push_back(b);
                        if (b == 0x55) Answer(fd, frame);
                        break;
                    case Iac:
                        state = Data;
                        if (b >= 0xFB && b <= 0xFE) {
                            verb = b;
                            state = Verb;
                        } else if (b == 0xFA) {
                            sb.clear();
                            state = Sb;
                        } else if (b == 0xFF) {
                            frame.push_back(b);
                        }
                        break;
                    case Verb:
                        if (verb == 0xFB && b == 44) Put(fd, {0xFF, 0xFD, 44});
                        state = Data;
                        break;
                    case Sb:
                        if (b == 0xFF)
                            state = SbIac;
                        else
                            sb.push_back(b);
                        break;
                    case SbIac:
                        if (b == 0xF0) {
                            Subnegotiation(fd, sb);
                            state = Data;
                        } else {
                            sb.push_back(b);
                            state = Sb;
                        }
                        break;
                }
            }
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::string host_;
    std::atomic<int> purges_{0};
    std::thread thread_;
};

class ScriptedServerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        UHFCloseAndDisconnect();
        unsetenv("UHF_DEVICE_COM4");
    }
    // Connects to `path` at 115200 baud; the result, and the time it took.
    static std::uint8_t Connect(const std::string& path, double* seconds = nullptr) {
        UsePath(path);
        std::uint8_t status = kCanary;
        const Clock::time_point start = Clock::now();
        const std::uint8_t r = UHFOpenAndConnect(3, &status);
        if (seconds) *seconds = SecondsSince(start);
        return r;
    }
};

TEST_F(ScriptedServerTest, BrokenSilentAndClosingServersFailTheConnect) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        const char* scheme;
        double within;  // seconds
        int error;      // the errno UHFLastOsError reports
        int orError;    // or this one
    };
    const Case cases[] = {
        {"no answer to the Com Port offer", Behaviour::Silent, "rfc2217", 3.5, EPROTONOSUPPORT,
         EPROTONOSUPPORT},
        {"closes at once, RFC 2217", Behaviour::CloseAtOnce, "rfc2217", 1.0, ECONNRESET,
         ECONNRESET},
        // The request may still go out before the close is seen.
        {"closes at once, raw", Behaviour::CloseAtOnce, "tcp", 1.5, ECONNRESET, EPIPE},
        {"endless subnegotiation", Behaviour::EndlessSubnegotiation, "rfc2217", 1.5, EPROTO,
         EPROTO},
        {"stray IAC in a subnegotiation", Behaviour::StrayIac, "rfc2217", 1.5, EPROTO, EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.behaviour);
        ASSERT_TRUE(server.ok());
        double seconds = 0;
        EXPECT_EQ(Connect(server.Url(c.scheme), &seconds), 0);
        EXPECT_LT(seconds, c.within);
        EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
        EXPECT_TRUE(UHFLastOsError() == c.error || UHFLastOsError() == c.orError)
            << std::strerror(UHFLastOsError());
        UHFCloseAndDisconnect();
    }
}

TEST_F(ScriptedServerTest, StaleBytesAheadOfThePurgeAnswerAreDropped) {
    ScriptedServer server(Behaviour::StaleBeforePurgeAnswer);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(Connect(server.Url("rfc2217")), 1);
    for (int i = 0; i < 5; ++i) {
        std::uint8_t power = kCanary;
        ASSERT_EQ(UHFGetPower(&power), 1) << i;
        EXPECT_EQ(power, 0x1E);
    }
    // Every request asked for a purge first (and the connect once more).
    EXPECT_EQ(server.purges(), 7);
}

TEST_F(ScriptedServerTest, AServerThatDoesNotAnswerPurgesLosesNothing) {
    ScriptedServer server(Behaviour::NoPurgeAnswer);
    ASSERT_TRUE(server.ok());
    // Every connection learns it afresh, also the next one in the process.
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(Connect(server.Url("rfc2217")), 1);
        for (int i = 0; i < 2; ++i) {
            std::uint8_t power = kCanary;
            ASSERT_EQ(UHFGetPower(&power), 1) << i;
            EXPECT_EQ(power, 0x1E);
        }
        UHFCloseAndDisconnect();
    }
}

TEST_F(ScriptedServerTest, BracketedIpv6Address) {
    for (const char* scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        ScriptedServer server(std::string(scheme) == "tcp" ? Behaviour::Raw : Behaviour::Rfc2217,
                              true);
        if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback on this machine";
        ASSERT_EQ(Connect(server.Url(scheme)), 1);
        std::uint8_t power = kCanary;
        EXPECT_EQ(UHFGetPower(&power), 1);
        EXPECT_EQ(power, 0x1E);
        UHFCloseAndDisconnect();
    }
}

// A listener whose queue is full drops further connection requests, as a
// host that does not answer: the connect gives up after its 2 s.
TEST_F(ScriptedServerTest, ConnectGivesUpAfterItsBoundedTime) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), size), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    // Fills the queue: the first connection completes and is never accepted.
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    double seconds = 0;
    EXPECT_EQ(Connect("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), &seconds), 0);
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 3.5);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
    EXPECT_EQ(UHFLastOsError(), ETIMEDOUT);
    close(filler);
    close(listener);
}

TEST_F(ScriptedServerTest, ClosedPortsAndMalformedPathsFailAtOnce) {
    // A port nobody listens on: one the kernel just handed out and took back.
    const std::uint16_t closed = uhftest::FreeLoopbackPort();
    ASSERT_NE(closed, 0);
    for (const char* scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(Connect(std::string(scheme) + "://127.0.0.1:" + std::to_string(closed)), 0);
        EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
        EXPECT_EQ(UHFLastOsError(), ECONNREFUSED);
    }
    const std::string malformed[] = {
        "tcp://",
        "tcp://127.0.0.1",
        "tcp://127.0.0.1:",
        "tcp://:4000",
        "tcp://127.0.0.1:0",
        "tcp://127.0.0.1:65536",
        "tcp://127.0.0.1:123456",
        "tcp://127.0.0.1:40x",
        "tcp://127.0.0.1:4000/",
        "rfc2217://127.0.0.1:4000?baud=9600",
        "tcp://::1:4000",
        "tcp://[::1:4000",
        "tcp://[::1]4000",
        "tcp://host name:4000",
        "tcp://" + std::string(300, 'a') + ":4000",
        "udp://127.0.0.1:4000",
    };
    for (const std::string& path : malformed) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Connect(path), 0);
        EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
        // Not a network path at all: a file path that does not exist.
        EXPECT_EQ(UHFLastOsError(), path.rfind("udp", 0) == 0 ? ENOENT : EINVAL);
    }
}

// Whatever a server does once connected, no call blocks past the header's
// bound of about 1050 ms: one that floods option requests and never reads
// again (the client's refusals, and then its requests, find no room), and
// one that breaks the Telnet protocol between frames, which fails every call
// at once.
TEST_F(ScriptedServerTest, AServerThatMisbehavesHoldsNoCallPastItsBound) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        double within;  // seconds, each call
        int error;
        int orError;
    };
    const Case cases[] = {
        {"floods option requests, reads no more", Behaviour::FloodsUnread, 1.25, ETIMEDOUT, 0},
        // The stream is shut once found broken: the next requests cannot go.
        {"breaks the Telnet protocol", Behaviour::BreaksAfterConnect, 0.15, EPROTO, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.behaviour);
        ASSERT_TRUE(server.ok());
        ASSERT_EQ(Connect(server.Url("rfc2217")), 1);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            std::uint8_t power = kCanary;
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(UHFGetPower(&power), 0);
            EXPECT_LT(SecondsSince(start), c.within);
            EXPECT_EQ(power, kCanary);
            // The flood may fill the first call's reception with option
            // requests: no answer. The calls after it cannot send.
            const std::int32_t failure = UHFLastFailure();
            if (i == 0 && c.orError == 0 && failure == UHF_FAILURE_NO_ANSWER) continue;
            EXPECT_EQ(failure, UHF_FAILURE_DEVICE) << UHFFailureText(failure);
            EXPECT_TRUE(UHFLastOsError() == c.error || UHFLastOsError() == c.orError)
                << std::strerror(UHFLastOsError());
        }
        // A call that only receives finds the broken stream as it was left.
        if (c.behaviour == Behaviour::BreaksAfterConnect) {
            std::int32_t length = -1;
            std::uint8_t block[UHF_PC_EPC_MAX];
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(UHFGetReceived(&length, block), 0);
            EXPECT_LT(SecondsSince(start), c.within);
            EXPECT_EQ(length, -1);
            EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_DEVICE);
            EXPECT_EQ(UHFLastOsError(), EPROTO) << std::strerror(UHFLastOsError());
        }
        UHFCloseAndDisconnect();
    }
}

// A purge answer the server skipped holds back the line's bytes for the one
// exchange it belongs to, and not for every exchange after it.
TEST_F(ScriptedServerTest, ASkippedPurgeAnswerCostsOneCall) {
    ScriptedServer server(Behaviour::SkipsOnePurgeAnswer);
    ASSERT_TRUE(server.ok());
    ASSERT_EQ(Connect(server.Url("rfc2217")), 1);
    std::uint8_t power = kCanary;
    EXPECT_EQ(UHFGetPower(&power), 0);
    EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_NO_ANSWER);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        power = kCanary;
        ASSERT_EQ(UHFGetPower(&power), 1) << UHFFailureText(UHFLastFailure());
        EXPECT_EQ(power, 0x1E);
    }
}

// The open takes the line settings as the server answers them: a rate the
// server confirmed otherwise still connects when the module answers, and is
// the rate UHFGetLineBaudRate gives; a setting answered otherwise explains
// a handshake that then fails.
TEST_F(ScriptedServerTest, TheLineIsAsTheServerConfirmedIt) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        const char* scheme;
        std::uint8_t connected;
        std::uint32_t baud;    // when connected
        std::int32_t failure;  // when not
        int osError;
    };
    const Case cases[] = {
        {"as asked", Behaviour::Rfc2217, "rfc2217", 1, 115200, UHF_OK, 0},
        {"another rate", Behaviour::OtherBaudRate, "rfc2217", 1, 9600, UHF_OK, 0},
        {"a raw port: the server's own", Behaviour::Raw, "tcp", 1, 0, UHF_OK, 0},
        {"another stop size, no handshake", Behaviour::OtherStopSize, "rfc2217", 0, 0,
         UHF_FAILURE_DEVICE, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.behaviour);
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(Connect(server.Url(c.scheme)), c.connected);
        std::uint32_t baud = 0xEEEEEEEE;
        if (c.connected) {
            EXPECT_EQ(UHFGetLineBaudRate(&baud), 1);
            EXPECT_EQ(baud, c.baud);
            EXPECT_EQ(UHFLastFailure(), UHF_OK);
        } else {
            EXPECT_EQ(UHFLastFailure(), c.failure);
            EXPECT_EQ(UHFLastOsError(), c.osError) << std::strerror(UHFLastOsError());
            EXPECT_EQ(UHFGetLineBaudRate(&baud), 0);
            EXPECT_EQ(UHFLastFailure(), UHF_FAILURE_NOT_CONNECTED);
            EXPECT_EQ(baud, 0xEEEEEEEEu);
        }
        UHFCloseAndDisconnect();
    }
}

}  // namespace
}  // namespace uhfit
