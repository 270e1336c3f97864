// uhfd's configuration: the flags for one reader, the TOML file for
// several, the file's problems by file, line and key, and the flags over
// the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service_config.h"
#include "temp_dir.h"

namespace {

using uhfd::CommandLine;

class UhfdConfig : public ::testing::Test {
  protected:
    // Creates the file in the test's temporary directory and returns the path to pass to a flag.
    std::string Write(const std::string& name, const std::string& text) {
        return tmp_.Write(name, text);
    }
    // Parses the arguments as uhfd's command line would.
    static CommandLine Line(std::vector<std::string> args) {
        // The program name takes the place of argv[0], as in main. The pointers in argv refer to
        // the strings in `args`, so `args` must not change after this.
        args.insert(args.begin(), "uhfd");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        auto parsed = uhfd::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
        // The parser returns a variant. If it holds something other than a CommandLine, this
        // records the failure and std::get then throws, which ends the test.
        EXPECT_TRUE(std::holds_alternative<CommandLine>(parsed));
        return std::get<CommandLine>(parsed);
    }
    uhftest::TempDir tmp_;
    // Initialised from tmp_, so it has to stay declared after it: members are initialised in the
    // order of their declaration.
    const std::string dir_ = tmp_.Path();
};

TEST_F(UhfdConfig, OneReaderFromTheFlags) {
    // The file holds user and password in one line, split at the first colon: the user is "uhfd"
    // and the password "s3cret:x", with its own colon kept and the newline dropped.
    const std::string pw = Write("pw", "uhfd:s3cret:x\n");
    auto r = uhfd::Resolve(
        Line({"--device", "tcp://127.0.0.1:4001", "--name", "door", "--baud", "57600", "--crc",
              "--mqtt", "broker.local:1884", "--topic-prefix", "site/a", "--depart-after", "2.5",
              "--heartbeat", "5", "--reads", "--json", "--mqtt-password-file", pw}));
    ASSERT_TRUE(r.config) << (r.problems.empty() ? "" : r.problems[0]);
    const auto& c = *r.config;
    ASSERT_EQ(c.readers.size(), 1u);
    EXPECT_EQ(c.readers[0].name, "door");
    EXPECT_EQ(c.readers[0].device, "tcp://127.0.0.1:4001");
    // An index rather than a rate: 57600 is the third of 9600, 19200, 57600 and 115200, so it
    // gives 2.
    EXPECT_EQ(c.readers[0].baudIndex, 2);
    EXPECT_TRUE(c.readers[0].crc);
    // No client id was given, so it is built from the reader's name.
    EXPECT_EQ(c.readers[0].clientId, "uhfd-door");
    EXPECT_EQ(c.mqtt.host, "broker.local");
    EXPECT_EQ(c.mqtt.port, 1884);
    EXPECT_EQ(c.mqtt.topicPrefix, "site/a");
    EXPECT_EQ(c.mqtt.username, "uhfd");
    EXPECT_EQ(c.mqtt.password, "s3cret:x");
    EXPECT_EQ(c.departAfter, std::chrono::milliseconds(2500));
    EXPECT_EQ(c.heartbeat, std::chrono::seconds(5));
    // --control was not among the flags, so it must have stayed off.
    EXPECT_TRUE(c.reads && c.json && !c.control);
}

TEST_F(UhfdConfig, BadFlagsAreNamed) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> problems;
    };
    // Some cases expect two problems, which shows that Resolve goes on after the first one and
    // reports them together.
    const std::vector<Case> cases = {
        {{}, {"--device: required (or --config FILE)", "--name: required (or --config FILE)"}},
        {{"--device", "d", "--name", "a/b"}, {"--name: \"a/b\" is not a name"}},
        {{"--device", "d", "--name", "n", "--baud", "1200"},
         {"--baud: 1200 is not 9600, 19200, 57600 or 115200"}},
        {{"--device", "d", "--name", "n", "--mqtt", "host:99999"},
         {"--mqtt: \"host:99999\" is not HOST:PORT"}},
        {{"--device", "d", "--name", "n", "--topic-prefix", "a/#"},
         {"--topic-prefix: \"a/#\" is not a topic prefix"}},
        {{"--device", "d", "--name", "n", "--depart-after", "0"}, {"--depart-after: 0.1 to 86400"}},
        {{"--device", "d", "--name", "n", "--mqtt-password-file", "/nonexistent/pw"},
         {"--mqtt-password-file: /nonexistent/pw: cannot be read"}},
        {{"--device", "d", "--name", "n", "--mqtt-certfile", "c.pem"},
         {"the client certificate and its key come together", "a client certificate needs TLS"}},
        {{"--config", "x.toml", "--device", "d"},
         {"--device and --name are for one reader without --config", "x.toml: No such file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
        auto r = uhfd::Resolve(Line(c.args));
        EXPECT_FALSE(r.config);
        // The counts must match exactly, so an additional problem fails the case as well. Being an
        // ASSERT, it also keeps the indexes below in range.
        ASSERT_EQ(r.problems.size(), c.problems.size())
            << (r.problems.empty() ? "" : r.problems[0]);
        // Only the beginning is compared, so the expected text may leave out the rest of a
        // message, such as what follows "No such file".
        for (std::size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_EQ(r.problems[i].substr(0, c.problems[i].size()), c.problems[i])
                << r.problems[i];
    }
}

TEST_F(UhfdConfig, SeveralReadersFromTheFileWithTheFlagsOverIt) {
    // The file names its password file as "~/pw", and this makes the tilde lead to the temporary
    // directory. The variable stays set for the rest of the process.
    setenv("HOME", dir_.c_str(), 1);
    Write("pw", "u:p\n");
    const std::string file = Write("uhfd.toml",
                                   "depart-after = 4\n"
                                   "heartbeat = 60\n"
                                   "control = true\n"
                                   "[mqtt]\n"
                                   "broker = \"[::1]:1999\"\n"
                                   "password-file = \"~/pw\"\n"
                                   "queue-size = 50\n"
                                   "inflight = 5\n"
                                   "[[readers]]\n"
                                   "name = \"gate-1\"\n"
                                   "device = \"/dev/ttyUSB0\"\n"
                                   "baud = 9600\n"
                                   "power = 26\n"
                                   "frequency = 2\n"
                                   "[[readers]]\n"
                                   "name = \"gate-2\"\n"
                                   "device = \"rfc2217://10.0.0.5:4001\"\n"
                                   "crc = true\n"
                                   "client-id = \"g2\"\n");
    // --heartbeat is also in the file, with 60, and must win with 7. --reads is not in the file
    // and must be added to what the file says.
    auto r = uhfd::Resolve(Line({"--config", file, "--heartbeat", "7", "--reads"}));
    ASSERT_TRUE(r.config) << (r.problems.empty() ? "" : r.problems[0]);
    const auto& c = *r.config;
    ASSERT_EQ(c.readers.size(), 2u);
    // 9600 is the first rate in the list, hence index 0.
    EXPECT_EQ(c.readers[0].baudIndex, 0);
    EXPECT_EQ(c.readers[0].power, 26);
    EXPECT_EQ(c.readers[0].frequency, 2);
    // The first reader has no client-id and gets the one built from its name, while the second
    // keeps the "g2" it was given.
    EXPECT_EQ(c.readers[0].clientId, "uhfd-gate-1");
    EXPECT_TRUE(c.readers[1].crc);
    EXPECT_EQ(c.readers[1].clientId, "g2");
    // The brackets only separate the IPv6 address from the port and are not part of the host.
    EXPECT_EQ(c.mqtt.host, "::1");
    EXPECT_EQ(c.mqtt.port, 1999);
    EXPECT_EQ(c.mqtt.username, "u");
    EXPECT_EQ(c.mqtt.queueSize, 50u);
    EXPECT_EQ(c.mqtt.window, 5u);
    EXPECT_EQ(c.departAfter, std::chrono::seconds(4));
    EXPECT_EQ(c.heartbeat, std::chrono::seconds(7));  // the flag over the file
    // `control` comes from the file and `reads` from the command line, so neither source resets
    // what the other has set.
    EXPECT_TRUE(c.control && c.reads);
}

TEST_F(UhfdConfig, EveryProblemOfAFileWithItsLineAndKey) {
    struct Case {
        const char* text;
        std::vector<std::string> problems;  // after "FILE:"
    };
    const std::vector<Case> cases = {
        {"[[readers]]\nname = \"a\"\ndevice = \"d\"\nbaud = 1200\npower = 300\ncolour = 1\n"
         "[[readers]]\nname = \"a\"\ndevice = 5\n"
         "[mqtt]\nbroker = \"h:0\"\ninflight = 0\n",
         {"4: readers[0].baud: 1200 is not 9600, 19200, 57600 or 115200",
          "5: readers[0].power: 300 is out of range (0 to 255)",
          "6: readers[0].colour: unknown key", "8: readers[1].name: \"a\" names another reader too",
          "9: readers[1].device: must be a string, not an integer",
          "11: mqtt.broker: \"h:0\" is not HOST:PORT",
          "12: mqtt.inflight: 0 is out of range (1 to 65535)"}},
        {"heartbeat = 30\n", {" readers: is required"}},
        {"[[readers]]\ndevice = \"d\"\n", {"1: readers[0].name: is required"}},
        {"[mqtt]\npassword-file = \"/nonexistent/pw\"\n[[readers]]\nname=\"a\"\ndevice=\"d\"\n",
         {"2: mqtt.password-file: /nonexistent/pw: cannot be read"}},
        {"[[readers]]\nname = door\n",
         {"2: name: \"name = door\" is not TOML; write: name = \"door\""}},
        {"[[readers]\n", {"1:11: syntax error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case writes under the same name, so the path at the front of the messages is the
        // same throughout.
        const std::string file = Write("bad.toml", c.text);
        auto r = uhfd::Resolve(Line({"--config", file}));
        EXPECT_FALSE(r.config);
        ASSERT_EQ(r.problems.size(), c.problems.size())
            << (r.problems.empty() ? "" : r.problems.back());
        for (std::size_t i = 0; i < c.problems.size(); ++i) {
            // Builds the full beginning of the message, for instance the path followed by ":4:
            // readers[0].baud: ...".
            const std::string want = file + ":" + c.problems[i];
            EXPECT_EQ(r.problems[i].substr(0, want.size()), want) << r.problems[i];
        }
    }
}

TEST(HostPort, Forms) {
    struct Case {
        const char* text;
        bool ok;
        std::string host;
        int port;
    };
    // A text without a port gets 1883. A bare "::1" is refused, since its colons could not be told
    // from the one before a port. A colon with nothing after it, an empty host, a port above
    // 65535, trailing letters and an unclosed bracket are refused too.
    const std::vector<Case> cases = {
        {"localhost", true, "localhost", 1883},
        {"h:1", true, "h", 1},
        {"[::1]:8883", true, "::1", 8883},
        {"[::1]", true, "::1", 1883},
        {"::1", false, "", 0},
        {"h:", false, "", 0},
        {":1883", false, "", 0},
        {"h:65536", false, "", 0},
        {"h:12a", false, "", 0},
        {"[::1:1", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(uhfd::ParseHostPort(c.text, &host, &port), c.ok) << c.text;
        // For a refused text only the return value is checked; what is left in `host` and `port`
        // is not part of the test.
        if (!c.ok) continue;
        EXPECT_EQ(host + ":" + std::to_string(port), c.host + ":" + std::to_string(c.port));
    }
}

}  // namespace
