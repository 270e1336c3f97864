// The tool on a reader behind a serial device server: uhf-sim on its
// pseudo-terminal, ser2net in front of it, and --device naming the server's
// port as the library takes it.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "ser2net.h"

namespace tooltest {
namespace {

using uhftest::Ser2net;

TEST(ToolNetwork, DeviceTakesTcpAndRfc2217Ports) {
    ASSERT_FALSE(Ser2net::Program().empty())
        << "ser2net is not installed (scripts/install-deps installs it)";
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    Ser2net server;
    std::string error;
    ASSERT_TRUE(server.Start(sim.device(), &error)) << error;
    for (const Ser2net::Port port : {Ser2net::Port::Raw, Ser2net::Port::Rfc2217}) {
        const std::string device = server.Url(port);
        SCOPED_TRACE(device);
        const Result info = Uhf({"--device", device, "--baud", "57600", "info"});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(Has(info.out, "handshake answered")) << info.out;
        EXPECT_TRUE(Has(info.out, device)) << info.out;
        // The line's rate: the server's own for a raw port, the one it
        // confirmed over RFC 2217.
        EXPECT_TRUE(
            Has(info.out, port == Ser2net::Port::Raw
                              ? "\nline        set by the device server's own configuration\n"
                              : "\nline        57600 baud, as the server confirmed\n"))
            << info.out;
        const Result power = Uhf({"--device", device, "power", "20"});
        EXPECT_EQ(power.status, 0) << power.err;
        // The next port shares the device with this one.
        ASSERT_TRUE(server.WaitDeviceReleased());
    }
    // probe tries a network port it is given (it never looks for any).
    const Result probe = Uhf({"probe", server.Url(Ser2net::Port::Rfc2217)});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_TRUE(Has(probe.out, server.Url(Ser2net::Port::Rfc2217) + ": reader at 115200 baud"))
        << probe.out;
    // The trace relays a terminal; it says so instead of failing later.
    const Result trace = Uhf({"--device", server.Url(Ser2net::Port::Rfc2217), "--trace", "info"});
    EXPECT_EQ(trace.status, 2);
    EXPECT_TRUE(Has(trace.err, "--trace works on a serial device")) << trace.err;
}

TEST(ToolNetwork, UnreachableServersAreNamedAsSuch) {
    struct Case {
        std::string device;
        std::string says;
    };
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    Ser2net server;
    std::string error;
    ASSERT_TRUE(server.Start(sim.device(), &error)) << error;
    const std::uint16_t telnet = server.port(Ser2net::Port::Telnet);
    server.Stop();  // its ports are closed now
    const Case cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(telnet), "connection refused"},
        {"rfc2217://127.0.0.1", "not a device server's address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const Result r = Uhf({"--device", c.device, "info"});
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(Has(r.err, "cannot connect to " + c.device + ": " + c.says)) << r.err;
    }
    // A server that does not take the Com Port option.
    ASSERT_TRUE(server.Start(sim.device(), &error)) << error;
    const Result r = Uhf({"--device", server.Url(Ser2net::Port::Telnet), "info"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(Has(r.err, "does not take the RFC 2217 Com Port option")) << r.err;
}

}  // namespace
}  // namespace tooltest
