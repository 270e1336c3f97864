// The TOML loader: what a user sees for a bad file (file, line, key and
// what is wrong), and the values a good one gives.
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using uhfcommon::ConfigFile;
using uhfcommon::ConfigTable;

// A small schema like a service's: a name, a baud rate from a list, a
// power in range, a path, a flag, and readers as an array of tables.
constexpr std::array<std::string_view, 4> kBauds = {"9600", "19200", "57600", "115200"};

// Reads every key of the schema and drops the results, since what counts here is the problems each
// read leaves in the file. Asking for a key is also what makes it known: the list in an
// unknown-key message follows the order of these reads, so moving one changes the expected texts.
void Check(ConfigFile& file) {
    ConfigTable root = file.Root();
    (void)root.String("name");
    (void)root.Path("log");
    (void)root.Number("depart-after", 0.1, 3600);
    // An item that is not a table is reported by Tables and left out of the loop: readers = [1]
    // gives one problem, and no missing device on top.
    for (ConfigTable reader : root.Tables("readers")) {
        // An absent key is no problem in itself, so a required one has to be reported by hand.
        if (!reader.String("device")) reader.Missing("device");
        (void)reader.Choice("baud", kBauds);
        (void)reader.Integer("power", 0, 33);
        (void)reader.Bool("crc");
        // Finish reports the keys nobody asked for, so it comes after the last read of its table.
        reader.Finish();
    }
    if (auto mqtt = root.Table("mqtt")) {
        (void)mqtt->Strings("hosts");
        mqtt->Finish();
    }
    // The root comes last because readers and mqtt count as known only once they have been asked
    // for above.
    root.Finish();
}

std::vector<std::string> Texts(const ConfigFile& file) {
    std::vector<std::string> out;
    for (const auto& p : file.Problems()) out.push_back(ToString(p));
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

struct BadFile {
    const char* what;
    const char* text;
    std::vector<std::string> problems;  // exactly these, in this order
};

TEST(ConfigProblems, EveryInvalidKeyAndValueWithItsLine) {
    const std::vector<BadFile> cases = {
        {.what = "a syntax error is reported alone, with line and column",
         .text = "name = \"door\"\n[[readers]]\ndevice = \"/dev/ttyUSB0\"\npower = \n",
         .problems = {"f.toml:4:9: syntax error: "}},
        {.what = "a key given twice is a syntax error at its second line",
         .text = "name = \"a\"\nname = \"b\"\n",
         .problems = {"f.toml:2:"}},
        {.what = "wrong types, out of range, not a choice, unknown keys: all of them",
         .text = "name = 3\n"
                 "depart-after = 0\n"
                 "colour = \"red\"\n"
                 "[[readers]]\n"
                 "device = \"/dev/ttyUSB0\"\n"
                 "baud = \"1234\"\n"
                 "power = 40\n"
                 "[[readers]]\n"
                 "device = \"/dev/ttyUSB1\"\n"
                 "crc = \"yes\"\n"
                 "speed = 2\n",
         .problems =
             {"f.toml:1: name: must be a string, not an integer",
              "f.toml:2: depart-after: 0 is out of range (0.1 to 3600)",
              "f.toml:3: colour: unknown key (known: name, log, depart-after, readers, mqtt)",
              "f.toml:6: readers[0].baud: \"1234\" is not one of \"9600\", \"19200\", "
              "\"57600\" or \"115200\"",
              "f.toml:7: readers[0].power: 40 is out of range (0 to 33)",
              "f.toml:10: readers[1].crc: must be true or false, not a string",
              "f.toml:11: readers[1].speed: unknown key (known: device, baud, power, crc)"}},
        {.what = "a missing key is reported at its table's line",
         .text = "name = \"x\"\n\n[[readers]]\nbaud = \"9600\"\n",
         .problems = {"f.toml:3: readers[0].device: is required"}},
        {.what = "a table where an array of tables belongs, and an array's wrong item",
         .text = "readers = [1]\n[mqtt]\nhosts = [\"a\", 2]\n",
         .problems = {"f.toml:1: readers[0]: must be a table, not an integer",
                      "f.toml:3: mqtt.hosts[1]: must be a string, not an integer"}},
        {.what = "an empty path",
         .text = "log = \"\"\n",
         .problems = {"f.toml:1: log: must name a file, not be empty"}},
        {.what = "a key that needs quotes is shown quoted",
         .text = "\"my key\" = 1\n",
         .problems = {"f.toml:1: \"my key\": unknown key (known: name, log, depart-after, "
                      "readers, mqtt)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigFile file = ConfigFile::Parse(c.text, "f.toml");
        // After a syntax error there are no tables to check, so that error stands alone.
        if (file.Parsed()) Check(file);
        const auto got = Texts(file);
        // Ends the test on a wrong count, because the loop indexes c.problems by the size of got.
        ASSERT_EQ(got.size(), c.problems.size()) << Joined(got);
        // Only the start of each text is compared, so an expected problem may stop before the
        // parser's own wording, as "f.toml:2:" does.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].substr(0, c.problems[i].size()), c.problems[i]) << Joined(got);
    }
}

TEST(ConfigProblems, OlderKeyValueFormGetsTheTomlLineToWrite) {
    // The tool's config file before TOML: unquoted values, '#' comments
    // anywhere, on/off for flags.
    ConfigFile file = ConfigFile::Parse(
        "# my reader\n"
        "device = /dev/ttyUSB0   # the USB one\n"
        "baud = 115200\n"
        "crc = on\n"
        "name = door \"A\"\n",
        "config");
    EXPECT_FALSE(file.Parsed());
    EXPECT_EQ(Texts(file), (std::vector<std::string>{
                               "config:2: device: \"device = /dev/ttyUSB0   # the USB one\" is "
                               "not TOML; write: device = \"/dev/ttyUSB0\"",
                               "config:4: crc: \"crc = on\" is not TOML; write: crc = true",
                               "config:5: name: \"name = door \"A\"\" is not TOML; write: name = "
                               "\"door \\\"A\\\"\""}));
    // What it says to write is TOML, and means what the old line meant.
    ConfigFile fixed = ConfigFile::Parse(
        "device = \"/dev/ttyUSB0\"\nbaud = 115200\ncrc = true\nname = \"door \\\"A\\\"\"\n", "c");
    ASSERT_TRUE(fixed.Parsed());
    ConfigTable root = fixed.Root();
    EXPECT_EQ(root.String("name"), "door \"A\"");
    EXPECT_EQ(root.Bool("crc"), true);
}

TEST(ConfigProblems, MultiLineTomlIsNotTakenForTheOlderForm) {
    // An array over several lines is TOML; the syntax error is elsewhere.
    ConfigFile file = ConfigFile::Parse("hosts = [\n  \"a\",\n  \"b\",\n]\nport = \n", "f");
    const auto got = Texts(file);
    ASSERT_EQ(got.size(), 1u) << Joined(got);
    EXPECT_EQ(got[0].rfind("f:5:8: syntax error: ", 0), 0u) << got[0];
}

TEST(ConfigValues, AGoodFileGivesItsValuesAndNoProblem) {
    // Gives the ~ in log a known expansion. The variable stays set for the whole process, so each
    // test that depends on HOME sets its own.
    setenv("HOME", "/home/someone", 1);
    ConfigFile file = ConfigFile::Parse(
        "name = \"door\"\nlog = \"~/uhfd.log\"\ndepart-after = 2.5\n"
        "[[readers]]\ndevice = \"a\"\nbaud = \"9600\"\npower = 33\ncrc = true\n"
        "[[readers]]\ndevice = \"b\"\n"
        "[mqtt]\nhosts = [\"h1\", \"h2\"]\n",
        "f");
    ASSERT_TRUE(file.Parsed());
    ConfigTable root = file.Root();
    // Keys keeps the order of the file, and the two [[readers]] tables count as one key.
    EXPECT_EQ(root.Keys(),
              (std::vector<std::string>{"name", "log", "depart-after", "readers", "mqtt"}));
    EXPECT_EQ(root.Path("log"), "/home/someone/uhfd.log");
    EXPECT_EQ(root.Number("depart-after", 0, 10), 2.5);
    auto readers = root.Tables("readers");
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0].Choice("baud", kBauds), 0u);
    EXPECT_EQ(readers[0].Integer("power", 0, 33), 33);
    EXPECT_EQ(readers[1].String("device"), "b");
    EXPECT_EQ(readers[1].Line(), 9u);
    EXPECT_EQ(root.Table("mqtt")->Strings("hosts"), (std::vector<std::string>{"h1", "h2"}));
    Check(file);
    EXPECT_TRUE(file.Problems().empty()) << Joined(Texts(file));
}

TEST(ConfigValues, HomeIsExpanded) {
    setenv("HOME", "/home/someone", 1);
    struct Case {
        const char* in;
        std::string out;
    };
    // A tilde counts only at the very start. ~root is looked up as a user, and the test expects
    // that home to be /root; a name without an account leaves the text as it was.
    const std::vector<Case> cases = {
        {"~", "/home/someone"}, {"~/a/b", "/home/someone/a/b"},
        {"~root/x", "/root/x"}, {"/etc/~x", "/etc/~x"},
        {"a~", "a~"},           {"~no-such-user-here/x", "~no-such-user-here/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(uhfcommon::ExpandHome(c.in), c.out) << c.in;
}

class ConfigFiles : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text) {
        return tmp_.Write(name, text);
    }
    // Members are initialised in the order they are declared, so tmp_ has to stand before dir_,
    // which asks it for its path.
    uhftest::TempDir tmp_;
    const std::string dir_ = tmp_.Path();
};

TEST_F(ConfigFiles, FilesThatAreNotReadAndWhy) {
    const std::string big = dir_ + "/big.toml";
    {
        // The inner scope closes the stream, so that the text is written out before the file is
        // resized.
        std::ofstream out(big);
        out << "name = \"x\"\n";
    }
    // Sparse: a file that claims more than 1 MiB is refused by its size,
    // without being read.
    std::filesystem::resize_file(big, uhfcommon::kMaxConfigBytes + 1);
    // The limit itself is still accepted: a file of exactly kMaxConfigBytes gets as far as the
    // parser, while one byte more is refused.
    const std::string exact = Write("exact.toml", "");
    std::filesystem::resize_file(
        exact, uhfcommon::kMaxConfigBytes);  // NUL bytes: read, then a syntax error
    struct Case {
        std::string path;
        std::string problem;
        // True only where nothing exists at the path, which lets a caller tell an absent file from
        // one that was refused.
        bool missing;
    };
    // Opening a FIFO for reading waits for a writer: it must be refused
    // without being opened for a blocking read.
    const std::string fifo = dir_ + "/fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::vector<Case> cases = {
        {dir_, dir_ + ": is a directory, not a configuration file", false},
        {fifo, fifo + ": is a FIFO, not a configuration file", false},
        {"/dev/null", "/dev/null: is a device, not a configuration file", false},
        {big, big + ": is larger than 1 MiB: not read", false},
        {dir_ + "/none.toml", dir_ + "/none.toml: No such file or directory", true},
        {exact, exact + ":1:1: syntax error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ConfigFile file = ConfigFile::Load(c.path);
        EXPECT_FALSE(file.Parsed());
        EXPECT_EQ(file.Missing(), c.missing);
        const auto got = Texts(file);
        ASSERT_EQ(got.size(), 1u) << Joined(got);
        EXPECT_EQ(got[0].substr(0, c.problem.size()), c.problem);
    }
}

TEST_F(ConfigFiles, APathWithTildeIsReadFromHomeAndNamedAsWritten) {
    setenv("HOME", dir_.c_str(), 1);
    Write("u.toml", "name = 5\n");
    ConfigFile file = ConfigFile::Load("~/u.toml");
    ASSERT_TRUE(file.Parsed());
    // Path gives the expanded name, while the problem texts below keep the spelling passed to
    // Load.
    EXPECT_EQ(file.Path(), dir_ + "/u.toml");
    Check(file);
    EXPECT_EQ(Texts(file), (std::vector<std::string>{"~/u.toml:1: name: must be a string, not an "
                                                     "integer"}));
}

}  // namespace
