// uhf-llrpd's configuration file: every key read, every problem reported
// with its line and key at once.
#include <gtest/gtest.h>

#include "daemon_config.h"

namespace llrpd {
namespace {

TEST(LlrpdConfig, ReadsEveryKey) {
    Options options;
    auto problems = ApplyConfig(R"(device = "/dev/ttyUSB3"
baud = 57600
crc = true
listen = "[::1]:15084"
max-message = 4096
[reader]
manufacturer = 25882
model = 7
reader-id = "a0b1c2"
report-buffer = 50
max-rospecs = 4
[power]
min = 5
max = 25
dbm-at-min = 10.0
dbm-per-step = 0.5
[frequencies]
hopping = true
[[frequencies.channel]]
khz = 902750
[[frequencies.channel]]
khz = 903250
)",
                                "llrpd.toml", options);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(options.device, "/dev/ttyUSB3");
    // An index into the accepted rates 9600, 19200, 57600 and 115200, counted from 0, not the rate
    // itself.
    EXPECT_EQ(options.baudIndex, 2);
    EXPECT_TRUE(options.crc);
    EXPECT_EQ(options.listen, "[::1]:15084");
    EXPECT_EQ(options.maxMessage, 4096u);
    EXPECT_EQ(options.reader.manufacturer, 25882u);
    EXPECT_EQ(options.reader.model, 7u);
    // The six hex digits become three raw bytes.
    EXPECT_EQ(options.reader.readerId, std::string("\xA0\xB1\xC2"));
    EXPECT_EQ(options.reader.reportBuffer, 50u);
    EXPECT_EQ(options.reader.maxRoSpecs, 4u);
    // Both ends count: 25 - 5 + 1 = 21 levels.
    EXPECT_EQ(options.reader.power.Levels(), 21);
    EXPECT_EQ(options.reader.power.CentiDbmOf(1), 1000);
    // Levels count from 1, in hundredths of a dBm: 10.0 + 20 steps of 0.5 is 20.00 dBm.
    EXPECT_EQ(options.reader.power.CentiDbmOf(21), 2000);
    EXPECT_TRUE(options.reader.hopping);
    EXPECT_EQ(options.reader.frequenciesKhz, (std::vector<uint32_t>{902750, 903250}));
}

TEST(LlrpdConfig, ReportsEveryProblem) {
    Options options;
    auto problems = ApplyConfig(R"(baud = 38400
listen = "nowhere:"
colour = "blue"
[reader]
reader-id = "xyz"
[power]
min = 20
max = 10
[[frequencies.channel]]
mhz = 902
)",
                                "llrpd.toml", options);
    // Order matters, as each entry is sought in the problem at the same position. The channel
    // lacks khz and has an unknown mhz, giving two problems.
    std::vector<std::string> expected = {
        "llrpd.toml:1: baud: 38400 is not 9600, 19200, 57600 or 115200",
        "llrpd.toml:2: listen: not ADDRESS:PORT",
        "llrpd.toml:3: colour",
        "llrpd.toml:5: reader.reader-id",
        "llrpd.toml:8: power.max: min is above max",
        "khz",
        "mhz",
    };
    // Fatal on a mismatch, because the loop indexes problems by the size of expected.
    ASSERT_EQ(problems.size(), expected.size()) << ::testing::PrintToString(problems);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NE(problems[i].find(expected[i]), std::string::npos) << problems[i];
    EXPECT_EQ(options.baudIndex, 3);  // nothing invalid is taken
    EXPECT_EQ(options.listen, "127.0.0.1:5084");
}

}  // namespace
}  // namespace llrpd
