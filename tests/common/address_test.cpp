// Addresses and line rates as the services read them.
#include "address.h"

#include <gtest/gtest.h>

namespace uhfcommon {
namespace {

// Every call passes 1234 as the default port, so a case that expects 1234 shows that the text
// named none. An IPv6 address needs brackets, which the host comes back without; bare ::1 is
// refused. Port 65536 is one past the 16-bit range.
TEST(Address, HostAndPort) {
    struct Case {
        const char* text;
        bool allowZero;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:5084", false, true, "127.0.0.1", 5084},
        {"localhost", false, true, "localhost", 1234},
        {"[::1]:80", false, true, "::1", 80},
        {"[::1]", false, true, "::1", 1234},
        {"::1", false, false, "", 0},
        {"host:0", false, false, "", 0},
        {"host:0", true, true, "host", 0},
        {"host:65536", true, false, "", 0},
        {"host:", false, false, "", 0},
        {":80", false, false, "", 0},
        {"host:8x", false, false, "", 0},
        {"[::1]x", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Values no case expects, so that a refused address is seen to leave both outputs alone.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(ParseHostPort(c.text, 1234, &host, &port, c.allowZero), c.ok);
        EXPECT_EQ(host, c.ok ? c.host : "unchanged");
        EXPECT_EQ(port, c.ok ? c.port : -1);
    }
}

// Index 0 is a valid answer for 9600, so an unlisted rate gives nullopt.
TEST(Address, BaudIndex) {
    EXPECT_EQ(BaudIndex(9600), 0);
    EXPECT_EQ(BaudIndex(115200), 3);
    EXPECT_EQ(BaudIndex(38400), std::nullopt);
    EXPECT_EQ(BaudIndex(0), std::nullopt);
}

}  // namespace
}  // namespace uhfcommon
