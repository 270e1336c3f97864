// The tool's subcommands against the simulated module: in-process
// (--simulate) and uhf-sim on a pseudo-terminal, whose state lasts from
// one run of the tool to the next.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "process.h"
#include "pseudo_terminal.h"

namespace tooltest {
namespace {

// A problem of "problems" as the tool prints it: FILE:LINE[:COLUMN]: KEY: MESSAGE.
std::string ProblemLine(const nlohmann::json& p) {
    std::string line = p["file"].get<std::string>();
    if (p["line"] != 0) line += ":" + std::to_string(p["line"].get<int>());
    if (p.contains("column")) line += ":" + std::to_string(p["column"].get<int>());
    line += ": ";
    if (!p["key"].get<std::string>().empty()) line += p["key"].get<std::string>() + ": ";
    return line + p["message"].get<std::string>();
}

// The URI the tool shows for a simulated tag's EPC (random bits, no
// scheme's header): the raw URI of its bits.
std::string RawUri(const std::string& epc) {
    // Each hex digit stands for four bits, so a 24-digit EPC gives "urn:epc:raw:96.x" and then its
    // digits, and the one-word EPC ABCD gives "urn:epc:raw:16.xABCD".
    return "urn:epc:raw:" + std::to_string(epc.size() * 4) + ".x" + epc;
}

// The EPCs a plain inventory printed, in order.
std::vector<std::string> Epcs(const Result& r) {
    std::vector<std::string> epcs;
    for (const std::string& line : r.OutLines()) {
        // " epc=" is five characters long, so the value starts at at + 5 and runs to the next
        // space. Summary lines and the "record" lines of a buffered inventory do not start with
        // "tag " and are passed over. Repeated reports of one tag stay in the list, so callers
        // that want distinct tags put the result in a set.
        const auto at = line.find(" epc=");
        if (line.rfind("tag ", 0) != 0 || at == std::string::npos) continue;
        epcs.push_back(line.substr(at + 5, line.find(' ', at + 5) - at - 5));
    }
    return epcs;
}

// The EPC of the tag that answers a single inventory on the reader that `common` selects, or ""
// when none was printed, so callers check the size before they use it. It is a full run of the
// tool and sends requests of its own: a test that counts an ExternalSim's requests has to take its
// starting count after this call.
std::string FirstEpc(const std::vector<std::string>& common) {
    const Result r = Uhf(Join(common, {"inventory", "--single"}));
    const auto epcs = Epcs(r);
    return epcs.empty() ? "" : epcs[0];
}

// Every command's --json output, in success and failure: one object a line,
// each with "command" (the command as typed) and "ok", and "error" with
// its kind and message on failure (Result::Json checks the shape).
TEST(ToolJson, EveryCommandPrintsTheOneShape) {
    // The expected statuses follow the tool's scheme: 0 for success, 1 when the module or tag
    // refuses the operation, 2 for arguments refused as usage errors, such as a power of 256. Each
    // case runs on a new in-process simulator, so no case sees what another one wrote, locked or
    // selected.
    const struct {
        std::vector<std::string> args;
        const char* command;
        int status;
    } cases[] = {
        {{"info"}, "info", 0},
        {{"power", "20"}, "power", 0},
        {{"frequency", "--plan", "1"}, "frequency", 0},
        {{"inventory", "--count", "2"}, "inventory", 0},
        {{"inventory", "--single"}, "inventory", 0},
        {{"--tags", "0", "inventory", "--single"}, "inventory", 1},
        {{"buffered"}, "buffered", 0},
        {{"read", "--single", "--bank", "tid"}, "read", 0},
        {{"read", "--single", "--word", "32"}, "read", 1},
        {{"write", "--single", "--data", "1234"}, "write", 0},
        {{"write", "--single", "--bank", "tid", "--data", "1234"}, "write", 1},
        {{"erase", "--single", "--words", "1"}, "erase", 0},
        {{"lock", "--single", "--rule", "user=open", "--yes"}, "lock", 0},
        {{"kill", "--single", "--yes"}, "kill", 1},
        {{"write-epc", "--single", "--new", "1234", "--yes"}, "write-epc", 0},
        {{"select", "list"}, "select list", 0},
        {{"select", "delete", "7"}, "select delete", 1},
        {{"select", "add", "--leading", "0000000001", "--mask", "12"}, "select add", 0},
        {{"select", "choose", "0", "0"}, "select choose", 0},
        {{"power-up"}, "power-up", 0},
        {{"power-down"}, "power-down", 0},
        {{"lines", "3=on"}, "lines", 0},
        {{"lines", "1=off"}, "lines", 2},
        {{"port", "1"}, "port", 0},
        {{"power", "256"}, "power", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Uhf(Join({"--simulate", "--json"}, c.args));
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto objects = r.Json();
        ASSERT_FALSE(objects.empty()) << r.out;
        for (const auto& o : objects) EXPECT_EQ(o["command"], c.command) << o.dump();
        // Only the last object is held against the exit status. An inventory prints an object per
        // tag before its summary, and those earlier ones say nothing about how the run ended.
        EXPECT_EQ(objects.back()["ok"], c.status == 0) << r.out;
    }
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    // The first element spells out its type because the element type of the list is deduced from
    // it; the plain braces after it are then converted to the same type. With plain braces alone
    // the loop would not compile.
    for (const auto& args : {std::vector<std::string>{"probe", sim.device()},
                             {"probe", "/nonexistent/ttyUSB9"},
                             {"--device", "/nonexistent/ttyUSB9", "info"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = Uhf(Join({"--json"}, args));
        const auto objects = r.Json();
        ASSERT_FALSE(objects.empty()) << r.out;
        EXPECT_EQ(objects.back()["ok"], r.status == 0) << r.out;
    }
    // With no subcommand there is no name to report, so "command" is still present but null. The
    // comparison with nullptr is one with JSON null.
    const Result none = Uhf({"--json"});
    EXPECT_EQ(none.Json().at(0)["command"], nullptr);
}

// What scripts/demo runs, step by step, and what a user sees of it.
TEST(ToolDemo, InventoryThenTheTidAndUserMemoryOfAFoundTag) {
    // Every --simulate run builds its simulator anew, and nothing carries over from the run
    // before. Giving the same count and seed each time is what makes the EPC found by one run
    // exist in the next, where the reads below ask for it.
    const std::vector<std::string> sim = {"--simulate", "--tags", "5", "--seed", "1"};
    const Result info = Uhf(Join(sim, {"info"}));
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(Has(info.out, "handshake answered")) << info.out;

    // The run ends at the fifth distinct tag. The duration is only an upper bound, so that a
    // missing tag ends in a failed check and not in an endless inventory.
    const Result inventory = Uhf(Join(sim, {"inventory", "--count", "5", "--duration", "5"}));
    EXPECT_EQ(inventory.status, 0) << inventory.err;
    const auto epcs = Epcs(inventory);
    ASSERT_EQ(epcs.size(), 5u) << inventory.out;
    EXPECT_EQ(inventory.OutLines().back().rfind("summary: 5 unique tags", 0), 0u);

    const Result single = Uhf(Join(sim, {"--json", "inventory", "--single"}));
    EXPECT_EQ(single.status, 0) << single.err;
    const auto objects = single.Json();
    ASSERT_EQ(objects.size(), 2u) << single.out;
    EXPECT_EQ(objects[0]["event"], "tag");
    EXPECT_EQ(objects[1]["event"], "summary");
    const std::string epc = objects[0]["epc"].get<std::string>();
    // A single inventory gets the tag that the full inventory lists first. FirstEpc and the later
    // --single cases count on this order as well.
    EXPECT_EQ(epc, epcs[0]);

    const Result tid = Uhf(Join(sim, {"read", "--epc", epc, "--bank", "tid"}));
    EXPECT_EQ(tid.status, 0) << tid.err;
    const auto tidLines = tid.OutLines();
    ASSERT_EQ(tidLines.size(), 2u) << tid.out;
    EXPECT_EQ(tidLines[0].rfind("tid from word 0, 6 words, pc=3000 epc=" + epc +
                                    " uri=" + RawUri(epc) + ": E280 1105 ",
                                0),
              0u)
        << tid.out;
    // The decoded line follows from the first two words, E280 1105, split as E2, 801 and 105. E2
    // is the class; in 801 the top bit announces the extended TID and the low bits give the
    // designer 001; 105 is the model.
    EXPECT_EQ(tidLines[1],
              "  class E2 (Gen-2), mask designer 001, model 105, extended TID (serial number "
              "follows)");

    // The whole user bank, eight words a row under their addresses.
    const Result user = Uhf(Join(sim, {"read", "--epc", epc, "--bank", "user"}));
    EXPECT_EQ(user.status, 0) << user.err;
    // One full row of eight zero words. The bank has 32 words, so the expected output has 32 / 8 =
    // 4 rows, at word addresses 0, 8, 16 and 24.
    const std::string zeros = "0000 0000 0000 0000 0000 0000 0000 0000";
    EXPECT_EQ(user.out, "user from word 0, 32 words, pc=3000 epc=" + epc + " uri=" + RawUri(epc) +
                            ":\n  word     0: " + zeros + "\n  word     8: " + zeros +
                            "\n  word    16: " + zeros + "\n  word    24: " + zeros + "\n");
}

// Runs info twice, in plain and in CRC frames. What the module reports must be the same in both
// forms; only the "crc" member differs, and it is expected to be true exactly when the form's
// option list is not empty.
TEST(ToolSettings, InfoShowsTheModuleInTextAndJson) {
    for (const std::vector<std::string>& form : {std::vector<std::string>{}, {"--crc"}}) {
        const Result r = Uhf(Join({"--simulate"}, Join(form, {"info"})));
        EXPECT_EQ(r.status, 0) << r.err;
        // The text form prints the version in quotes, so the quotes are part of what is searched
        // for. The JSON check further down compares the bare string.
        EXPECT_TRUE(Has(r.out, "\"UHFSIM\"")) << r.out;
        EXPECT_TRUE(Has(r.out, "power       30 (0x1E)")) << r.out;
        EXPECT_TRUE(Has(r.out, "frequency   plan 0, record 00016905100200")) << r.out;
        const Result j = Uhf(Join({"--simulate", "--json"}, Join(form, {"info"})));
        EXPECT_EQ(j.status, 0) << j.err;
        const auto objects = j.Json();
        ASSERT_EQ(objects.size(), 1u) << j.out;
        auto m = objects[0];
        EXPECT_EQ(m["ok"], true);
        EXPECT_EQ(m["power"], 30);
        EXPECT_EQ(m["versionText"].get<std::string>(), "UHFSIM");
        EXPECT_EQ(m["crc"], !form.empty());
    }
}

// --device, else UHF_DEVICE, else the config file, else the library's
// choice; info says which.
TEST(ToolSettings, TheReaderComesFromTheOptionTheEnvironmentOrTheConfigFile) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal. After the call `dir` holds the real path.
    char dir[] = "/tmp/uhf-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/uhf/config";
    mkdir((std::string(dir) + "/uhf").c_str(), 0700);
    {
        // The inner block closes the stream, and so flushes it, before the tool is started.
        // Without it the tool could find an empty or partly written config file.
        std::ofstream out(config);
        out << "# the reader\ndevice = \"" << sim.device() << "\"\nbaud=115200\ncrc = true\n";
    }
    const std::pair<std::string, std::string> xdg = {"XDG_CONFIG_HOME", dir};
    // Each case gives the reader in one way and expects the first line of info to name both the
    // device and where it came from. The third case sets two variables and points UHF_DEVICE_COM4
    // at a path that does not exist, so it passes only if UHF_DEVICE is preferred.
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string line;
    } cases[] = {
        {{"--device", sim.device()}, {}, sim.device() + " (from --device)"},
        {{}, {{"UHF_DEVICE", sim.device()}}, sim.device() + " (from UHF_DEVICE)"},
        {{},
         {{"UHF_DEVICE", sim.device()}, {"UHF_DEVICE_COM4", "/nonexistent/x"}},
         sim.device() + " (from UHF_DEVICE)"},
        {{}, {xdg}, sim.device() + " (from " + config + ")"},
        {{}, {{"UHF_DEVICE_COM4", sim.device()}}, sim.device() + " (from UHF_DEVICE_COM4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RunOptions o;
        o.env = c.env;
        const Result r = Uhf(Join(c.args, {"info"}), o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.OutLines().at(0), "device      " + c.line) << r.out;
    }
    // The config file's crc = on: the handshake went in CRC form.
    RunOptions o;
    o.env = {xdg};
    EXPECT_TRUE(Has(Uhf({"info"}, o).out, "CRC frames")) << sim.Trace();
    // Removed from the inside out, because rmdir takes only an empty directory.
    unlink(config.c_str());
    rmdir((std::string(dir) + "/uhf").c_str());
    rmdir(dir);
}

// A config file the tool cannot take is a usage error before anything is
// opened: its first syntax error, or every unknown key and invalid value,
// each with file, line and key; a file in the older unquoted form is shown
// the TOML line to write. A file that is not there is no config.
TEST(ToolConfig, BadConfigFilesNameEveryProblemByFileLineAndKey) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    char dir[] = "/tmp/uhf-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = std::string(dir) + "/uhf", config = folder + "/config";
    mkdir(folder.c_str(), 0700);
    const std::string at = config + ":";
    // An empty `errors` list means the file must be accepted. The other entries are compared as
    // prefixes, so "…:2:" pins the place of a syntax error but not its wording. The two size cases
    // sit on the limit: 1 << 20 is 1048576 bytes, which is still read, and one byte more is
    // refused. Both files are a single long comment, so nothing but their size can matter.
    const struct {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> errors;  // the lines on stderr, none for a good file
    } cases[] = {
        {"no file", [] {}, {}},
        {"1 MiB", [&] { std::ofstream(config) << std::string(1 << 20, '#'); }, {}},
        {"over 1 MiB",
         [&] { std::ofstream(config) << std::string((1 << 20) + 1, '#'); },
         {config + ": is larger than 1 MiB: not read"}},
        {"a directory",
         [&] { mkdir(config.c_str(), 0700); },
         {config + ": is a directory, not a configuration file"}},
        {"the older form",
         [&] {
             std::ofstream(config)
                 << "# the reader\ndevice = /dev/ttyUSB0\nbaud = 57600\ncrc = on\n";
         },
         {at + "2: device: \"device = /dev/ttyUSB0\" is not TOML; write: device = \"/dev/ttyUSB0\"",
          at + "4: crc: \"crc = on\" is not TOML; write: crc = true"}},
        {"a syntax error",
         [&] { std::ofstream(config) << "baud = 57600\ndevice = \"/dev/ttyUSB0\nbaud = 38400\n"; },
         {at + "2:"}},
        {"every bad key and value",
         [&] {
             std::ofstream(config) << "device = \"\"\nbuad = 115200\nbaud = 38400\ncrc = \"on\"\n"
                                      "[reader]\nbaud = 9600\n";
         },
         {at + "1: device: must name a file, not be empty",
          at + "2: buad: unknown key (known: device, baud, crc)",
          at + "3: baud: 38400 is not 9600, 19200, 57600 or 115200",
          at + "4: crc: must be true or false, not a string",
          at + "5: reader: unknown key (known: device, baud, crc)"}},
        {"a string for a number",
         [&] { std::ofstream(config) << "baud = \"115200\"\n"; },
         {at + "1: baud: must be an integer, not a string"}},
    };
    RunOptions o;
    // UHF_DEVICE supplies the reader for the cases whose file names none, so the accepted files
    // lead to a working info. It also means a bad config file is refused even when the environment
    // already settles the device.
    o.env = {{"XDG_CONFIG_HOME", dir}, {"UHF_DEVICE", sim.device()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        // Counted before both runs and compared after both, so the check below covers the text run
        // and the JSON run: a refused config file must not lead to a single request to the module.
        const auto before = sim.Requests().size();
        const Result r = Uhf({"info"}, o);
        const Result j = Uhf({"--json", "power"}, o);
        // The case may have left a file, a directory or nothing at this path. unlink removes the
        // file, rmdir the directory, and the call that does not fit fails without effect. The path
        // has to be free again for the next case's make().
        unlink(config.c_str());
        rmdir(config.c_str());
        if (c.errors.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(sim.Requests().size(), before) << sim.Trace();
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), c.errors.size()) << r.err;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind("uhf: " + c.errors[i], 0), 0u) << lines[i];
        EXPECT_EQ(j.status, 2);
        const auto objects = j.Json();
        ASSERT_EQ(objects.size(), 1u) << j.out;
        EXPECT_EQ(objects[0]["error"]["kind"], "usage");
        const auto& problems = objects[0]["error"]["problems"];
        ASSERT_EQ(problems.size(), c.errors.size()) << j.out;
        // The JSON problems must be the same ones in the same order as on stderr, so they are
        // rebuilt by ProblemLine and held against the same prefixes.
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_EQ(ProblemLine(problems[i]).rfind(c.errors[i], 0), 0u) << problems[i].dump();
    }

    // "~" in the device's path is the user's home.
    std::ofstream(config) << "device = \"~/reader\"\n";
    // UHF_DEVICE is left out here so that the device comes from the config file. HOME is the
    // test's own directory, where no "reader" exists, so the error message shows the expanded
    // path.
    o.env = {{"XDG_CONFIG_HOME", dir}, {"HOME", dir}};
    const Result home = Uhf({"info"}, o);
    EXPECT_EQ(home.status, 3);
    EXPECT_TRUE(Has(home.err, "cannot open " + std::string(dir) + "/reader: no such device"))
        << home.err;
    unlink(config.c_str());
    rmdir(folder.c_str());
    rmdir(dir);
}

// Probe finds the simulated reader and skips what is not one, without
// writing to anything that is not a terminal.
TEST(ToolProbe, FindsTheReaderAmongFilesFifosHeldAndSilentPorts) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    char dir[] = "/tmp/uhf-probe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/file", fifo = std::string(dir) + "/fifo";
    // The stream is a temporary and is closed at the end of the statement, so the text is in the
    // file before probe looks at it.
    std::ofstream(file) << "not a port\n";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const uhftest::PseudoTerminal heldPty, silentPty;
    ASSERT_TRUE(heldPty.ok() && silentPty.ok());
    const std::string held = heldPty.path(), silent = silentPty.path();
    // The lock belongs to this open of the terminal, so the tool, which opens the device for
    // itself, finds it taken and has to report the port as in use. The PseudoTerminal objects stay
    // alive to the end of the test and keep both ports open.
    ASSERT_EQ(flock(heldPty.slave(), LOCK_EX | LOCK_NB), 0);

    const Result r = Uhf({"--json", "probe", file, fifo, held, sim.device(), silent});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = r.Json();
    // Five device objects in the order of the arguments, and then one summary.
    ASSERT_EQ(objects.size(), 6u) << r.out;
    // What each argument is expected to be turned down for, by position. The empty string marks
    // the real reader, at index 3, and decides the expected values of "reader" and "ok" in the
    // loop.
    const std::string skipped[] = {"not a serial device", "not a serial device",
                                   "in use by another program", "", "no answer from a module"};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(objects[i].dump());
        EXPECT_EQ(objects[i]["event"], "device");
        EXPECT_EQ(objects[i]["reader"], skipped[i].empty());
        EXPECT_EQ(objects[i]["ok"], skipped[i].empty());
        if (!skipped[i].empty()) {
            // Why, as the error object of every command.
            EXPECT_EQ(objects[i]["error"]["kind"], "device");
            EXPECT_TRUE(Has(objects[i]["error"]["message"].get<std::string>(), skipped[i]));
            EXPECT_TRUE(objects[i]["error"].contains("reason"));
        }
    }
    EXPECT_EQ(objects[3]["path"], sim.device());
    EXPECT_EQ(objects[3]["baud"], 115200);
    EXPECT_EQ(objects[3]["crc"], false);
    EXPECT_EQ(objects[3]["versionText"], "UHFSIM");
    EXPECT_EQ(objects[5]["readers"], 1);
    // Nothing was written into the file, and the silent port got handshakes.
    std::string content;
    std::getline(std::ifstream(file), content);
    EXPECT_EQ(content, "not a port");
    char buf[64];
    // The handshakes that probe wrote are still waiting on the master side. Without blocking, a
    // port that got no bytes gives a failed check here where a plain read would hang the test.
    fcntl(silentPty.master(), F_SETFL, O_NONBLOCK);
    EXPECT_GT(read(silentPty.master(), buf, sizeof buf), 0);

    // With no reader among the devices the status is 3. The count goes to stdout with the rest of
    // the listing and the failure to stderr.
    const Result text = Uhf({"probe", file, silent});
    EXPECT_EQ(text.status, 3);
    EXPECT_TRUE(Has(text.out, "0 of 2 devices answered as a reader")) << text.out;
    EXPECT_TRUE(Has(text.err, "uhf: probe: no reader found")) << text.err;
    unlink(file.c_str());
    unlink(fifo.c_str());
    rmdir(dir);
}

// probe --save writes the reader it found into the config file, keeping
// what else the file says, and the next run uses it.
TEST(ToolProbe, SaveWritesTheFoundReaderToTheConfigFile) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    char dir[] = "/tmp/uhf-probe-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Neither "new" nor "uhf" below it exists yet. The first case therefore also shows that probe
    // --save creates the directories, and the second case depends on that, since its ofstream
    // could not create a file in a missing directory. Keep "no file" first.
    const std::string config = std::string(dir) + "/new/uhf/config";
    RunOptions o;
    o.env = {{"XDG_CONFIG_HOME", std::string(dir) + "/new"}};
    // In the second case the baud and crc lines are replaced where they stand, the note behind the
    // old baud goes with its line, the comment above stays, and the device, which the file did not
    // have, is added at the end.
    const struct {
        const char* what;
        std::string before;  // "" for no file
        std::string after;
    } cases[] = {
        {"no file", "", "device = \"" + sim.device() + "\"\nbaud = 115200\ncrc = false\n"},
        {"a file of its own", "# my reader\nbaud = 9600 # slow\ncrc = true\n",
         "# my reader\nbaud = 115200\ncrc = false\ndevice = \"" + sim.device() + "\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.before.empty()) std::ofstream(config) << c.before;
        // The first path does not exist, so the saved reader has to be the one that answered, not
        // simply the first one named. Finding one reader is enough for status 0.
        const Result r = Uhf({"probe", "--save", "/nonexistent/ttyUSB7", sim.device()}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(
            r.out, "saved " + sim.device() + " (115200 baud, plain frames) to " + config + "\n"))
            << r.out;
        // Takes the whole file, line ends included, for an exact comparison. A check for single
        // lines would miss a duplicated or misplaced key.
        std::stringstream text;
        text << std::ifstream(config).rdbuf();
        EXPECT_EQ(text.str(), c.after);
        const Result info = Uhf({"info"}, o);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_TRUE(Has(info.out, sim.device() + " (from " + config + ")")) << info.out;
        unlink(config.c_str());
    }
    // Nothing found, nothing written; a file the tool cannot read is left as it is.
    EXPECT_EQ(Uhf({"probe", "--save", "/nonexistent/ttyUSB7"}, o).status, 3);
    // The failed probe must not have created a config file, not even an empty one.
    EXPECT_NE(access(config.c_str(), F_OK), 0);
    std::ofstream(config) << "device = /dev/ttyUSB0\n";
    const Result bad = Uhf({"probe", "--save", sim.device()}, o);
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(Has(bad.err, "is not TOML")) << bad.err;
    unlink(config.c_str());
    rmdir((std::string(dir) + "/new/uhf").c_str());
    rmdir((std::string(dir) + "/new").c_str());
    rmdir(dir);
}

// The simulated cases show the output of one run each, starting from the simulator's defaults. The
// part on ExternalSim shows that a power set by one run is still there for the next, which
// --simulate cannot show because its module ends with the process.
TEST(ToolSettings, PowerAndFrequencyAreSetAndReadBack) {
    // Numbers are taken in decimal or with 0x, and both forms are printed: 20 gives "20 (0x14)".
    // 0xFF is the highest power accepted; 256 is refused as usage in the JSON test above. A
    // frequency record may be typed with colons, and its first byte is shown as the plan:
    // 03:01:72… gives plan 3.
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"power"}, "power 30 (0x1E)"},
        {{"power", "20"}, "power 20 (0x14), set"},
        {{"power", "0xFF"}, "power 255 (0xFF), set"},
        {{"frequency"}, "frequency plan 0, record 00016905100200"},
        {{"frequency", "--plan", "2"}, "frequency plan 2, record 02006C210C0400, set"},
        {{"frequency", "03:01:72:60:01:00:00"}, "frequency plan 3, record 03017260010000, set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Uhf(Join({"--simulate"}, c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.line) + "\n");
    }
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    EXPECT_EQ(Uhf({"--device", sim.device(), "power", "40"}).status, 0);
    const Result j = Uhf({"--device", sim.device(), "--json", "power"});
    const auto objects = j.Json();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["power"], 40);
}

// With as many tags as the count asks for, the run has to end in the simulator's first round,
// before any tag is reported twice. That is why 7 unique tags and exactly 7 reports are expected,
// and the 30 seconds serve only as a bound.
TEST(ToolInventory, StopsAtTheCountOfDistinctTagsWithOneLinePerReport) {
    const Result r =
        Uhf({"--simulate", "--tags", "7", "inventory", "--count", "7", "--duration", "30"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto epcs = Epcs(r);
    EXPECT_EQ(epcs.size(), 7u) << r.out;
    EXPECT_EQ(std::set<std::string>(epcs.begin(), epcs.end()).size(), 7u);
    ASSERT_FALSE(r.OutLines().empty());
    EXPECT_EQ(r.OutLines().back().rfind("summary: 7 unique tags, 7 reports in ", 0), 0u) << r.out;
    for (const std::string& line : r.OutLines())
        if (line.rfind("tag ", 0) == 0) {
            EXPECT_TRUE(Has(line, "pc=3000 ")) << line;
        }

    // The same seed gives the same tags; another seed others.
    const Result again = Uhf({"--simulate", "--tags", "7", "inventory", "--count", "7"});
    EXPECT_EQ(Epcs(again), epcs);
    // Only the seed differs from the runs above. Without --seed the default is the same for every
    // run, which is what lets the tests compare the EPCs of separate runs.
    const Result other =
        Uhf({"--simulate", "--tags", "7", "--seed", "9", "inventory", "--count", "7"});
    ASSERT_EQ(Epcs(other).size(), 7u);
    EXPECT_NE(Epcs(other), epcs);
}

// A duration without a count keeps going after every tag has been seen, so tags repeat. The test
// keeps its own tally per EPC and compares it with the tool's at each report.
TEST(ToolInventory, RunsForItsDurationCountingRepeatedReports) {
    const Result r = Uhf({"--simulate", "--tags", "3", "--json", "inventory", "--duration", "0.6"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto objects = r.Json();
    ASSERT_GE(objects.size(), 2u);
    std::map<std::string, int> seen;
    // Stops one short of the end, because the last object is the summary. The size check above
    // ensures that at least one object comes before it.
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
        auto m = objects[i];
        EXPECT_EQ(m["event"].get<std::string>(), "tag");
        EXPECT_EQ(m["pc"].get<std::string>(), "3000");
        EXPECT_EQ(m["epc"].get<std::string>().size(), 24u);
        // Each report counts its tag once more.
        EXPECT_EQ(m["seen"], ++seen[m["epc"].get<std::string>()]);
    }
    auto summary = objects.back();
    EXPECT_EQ(summary["event"].get<std::string>(), "summary");
    EXPECT_EQ(summary["ok"], true);
    EXPECT_EQ(summary["unique"], 3);
    EXPECT_EQ(summary["reports"], objects.size() - 1);
    EXPECT_GT(seen.begin()->second, 1) << "the simulated reader goes round the tags again";
    EXPECT_EQ(summary["tags"].size(), 3u);

    // Seeing no tag for the whole duration is a normal end with status 0. Only inventory --single
    // treats an absent tag as a failure, with status 1.
    const Result none = Uhf({"--simulate", "--tags", "0", "inventory", "--duration", "0.6"});
    EXPECT_EQ(none.status, 0) << none.err;
    ASSERT_EQ(none.OutLines().size(), 1u) << none.out;
    EXPECT_EQ(none.OutLines()[0].rfind("summary: 0 unique tags, 0 reports", 0), 0u);
}

// When stdout is a terminal the tool redraws a table in place of printing a line per report.
// RunOptions then delivers the output in `tty` and leaves `out` empty. The case ends with the two
// limits of the table: a narrow window and a terminal without cursor control.
TEST(ToolInventory, ShowsALiveTableOnATerminal) {
    RunOptions o;
    o.terminal.out = true;
    const Result r = Uhf({"--simulate", "--tags", "4", "inventory", "--duration", "1"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(r.tty, "\x1b[2K")) << "redrawn in place";
    EXPECT_TRUE(Has(r.tty, "\x1b[")) << r.tty;
    EXPECT_TRUE(Has(r.tty, "EPC")) << r.tty;
    EXPECT_TRUE(Has(r.tty, "4 tags, ")) << r.tty;
    EXPECT_TRUE(Has(r.tty, "tags/s")) << r.tty;
    EXPECT_TRUE(Has(r.tty, "summary: 4 unique tags")) << r.tty;
    EXPECT_FALSE(Has(r.tty, "tag pc=")) << "no per-report lines on a terminal";
    // On a narrow terminal every line is clipped to its width.
    RunOptions narrow = o;
    narrow.terminal.columns = 30;
    const Result clipped =
        Uhf({"--simulate", "--tags", "4", "inventory", "--duration", "0.5"}, narrow);
    EXPECT_EQ(clipped.status, 0) << clipped.err;
    for (std::string line : Lines(clipped.tty)) {
        // Removes the cursor and erase sequences and the carriage returns, so that size() counts
        // only what takes up a column on the screen.
        line = std::regex_replace(line, std::regex("\x1b\\[[0-9]*[A-Za-z]|\r"), "");
        // The summary is printed below the table as a plain line.
        if (line.rfind("summary:", 0) != 0) {
            // The bound is strict: at 30 columns a line may have 29 characters at most, which
            // leaves the last column empty.
            EXPECT_LT(line.size(), 30u) << line;
        }
    }

    // A terminal that cannot move the cursor gets a line per report.
    o.env = {{"TERM", "dumb"}};
    const Result dumb = Uhf({"--simulate", "--tags", "4", "inventory", "--count", "4"}, o);
    EXPECT_EQ(dumb.status, 0) << dumb.err;
    EXPECT_FALSE(Has(dumb.tty, "\x1b[")) << dumb.tty;
    EXPECT_TRUE(Has(dumb.tty, "tag pc=3000 epc=")) << dumb.tty;
}

// head leaves after the first line, so a later write of the tool meets a closed pipe. That counts
// as a normal end: the tool exits with 0, and the last thing it sends must be the stop, or the
// module would go on reporting with nobody listening.
TEST(ToolInventory, AClosedPipeStopsTheInventoryOnTheModule) {
    ExternalSim port({"--repeat"});
    ASSERT_TRUE(port.ok());
    // The arguments after the script become $0 and $1, so no path needs quoting inside it.
    // PIPESTATUS[0] is the tool's own status, which the pipeline would otherwise hide behind that
    // of head. It goes to stderr to keep stdout at the single line counted below.
    const Result r = tooltest::Run("/bin/bash", {"-c",
                                                 "\"$0\" --device \"$1\" inventory | head -n 1; "
                                                 "echo \"status ${PIPESTATUS[0]}\" >&2",
                                                 UHF_TOOL_PATH, port.device()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.OutLines().size(), 1u) << r.out;
    EXPECT_TRUE(Has(r.err, "status 0\n")) << r.err;
    const auto requests = port.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(Has(requests.back(), "StopGet")) << port.Trace();
}

// Into a pipe the lines go through a buffer, but a reader still gets what
// was seen as soon as the tool waits: here two tags that pass the reader
// once, two seconds after the simulator started, and are gone before the
// tool's next round, while the tool goes on.
TEST(ToolInventory, APipeGetsTheLinesBeforeTheToolWaits) {
    char path[] = "/tmp/uhf-tags-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Two tags at once: the first line goes out at once (nothing was
    // written for long), the second waits in the buffer.
    const std::string tags =
        "E20000000000000000000001 present=2-2.3\n"
        "E20000000000000000000002 present=2-2.3\n";
    ASSERT_EQ(write(fd, tags.data(), tags.size()), static_cast<ssize_t>(tags.size()));
    close(fd);
    // The script uses $2 without quotes, so the empty string adds no argument at all and that
    // round tests the text form. Each round starts its own simulator, because the tags are present
    // only once, from 2 to 2.3 seconds after its start.
    for (const char* json : {"--json", ""}) {
        SCOPED_TRACE(json);
        ExternalSim port({"--tag-file", path});
        ASSERT_TRUE(port.ok());
        // The exec inside the process substitution makes $! the pid of the tool itself, so the
        // later kill -INT reaches it and not a shell around it. Each read waits up to ten seconds;
        // a line held back in the tool's buffer ends the script with "missing" and status 9. After
        // the interrupt, cat passes on what is left, which has to end with the summary.
        const Result r = tooltest::Run(
            "/bin/bash",
            {"-c",
             "exec 3< <(exec \"$0\" $2 --device \"$1\" inventory 2>/dev/null); tool=$!; "
             "for i in 1 2; do read -r -t 10 line <&3 || { echo missing; kill $tool; exit 9; }; "
             "echo \"$line\"; done; kill -INT $tool; cat <&3",
             UHF_TOOL_PATH, port.device(), json});
        EXPECT_EQ(r.status, 0) << r.out;
        const auto lines = r.OutLines();
        ASSERT_GE(lines.size(), 3u) << r.out;
        EXPECT_TRUE(Has(lines.back(), "summary")) << r.out;
    }
    unlink(path);
}

// An inventory killed outright leaves the module reporting, back to back
// as on a 115200-baud line; the next run of the tool stops it and works.
TEST(ToolInventory, TheNextRunWorksAfterAnInventoryWasKilled) {
    // The reports follow each other without a pause at line speed, so the next run has to find its
    // own answers behind a stream of old ones.
    ExternalSim port({"--repeat", "--pace", "0", "--baud", "115200"});
    ASSERT_TRUE(port.ok());
    pid_t inventory = -1;
    RunOptions o;
    o.started = [&](pid_t pid) { inventory = pid; };
    // Waits until the simulator has reported a tag before it kills. Any earlier, and the module
    // might not be reporting yet, which would leave nothing for the next run to stop. SIGKILL
    // gives the tool no chance to send StopGet.
    o.whileRunning = [&](int) {
        WaitUntil([&] { return Has(port.Trace(), "-> Inventory plain: status 00, tag"); });
        kill(inventory, SIGKILL);
    };
    const Result killed = Uhf({"--device", port.device(), "inventory"}, o);
    // -1 stands for a run that did not exit by itself, here because of the signal.
    EXPECT_EQ(killed.status, -1);
    // The first command meets the module still reporting. The ones after it show that it was
    // really stopped and that no stale frames are left to be taken for their answers.
    for (const char* command : {"power", "info", "power"}) {
        const Result r = Uhf({"--device", port.device(), command});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// An inventory has no fixed end, so Ctrl-C is its normal one: status 0 and a summary, unlike the
// buffered inventory below, where an interrupt cuts the operation short and gives 130.
TEST(ToolInventory, CtrlCEndsItWithASummaryAndStopsTheModule) {
    ExternalSim port({"--repeat"});
    ASSERT_TRUE(port.ok());
    // SIGINT once the first report is out, as a user's Ctrl-C.
    const Result r = UhfInterruptedAfterFirstLine({"--device", port.device(), "inventory"});
    EXPECT_TRUE(Has(r.err, "status 0\n")) << r.err;
    ASSERT_GE(r.OutLines().size(), 2u) << r.out;
    EXPECT_EQ(r.OutLines()[0].rfind("tag pc=3000 epc=", 0), 0u) << r.out;
    EXPECT_EQ(r.OutLines().back().rfind("summary: ", 0), 0u) << r.out;
    const auto requests = port.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(Has(requests.back(), "StopGet")) << port.Trace();
}

// An unplugged reader ends the inventory with what was seen so far and
// "reader lost", exit status 3.
TEST(ToolInventory, AnUnpluggedReaderEndsItWithTheSummarySoFar) {
    // skip=40 lets forty frames through before the reader goes away, enough for all five default
    // tags to be reported, so the summary's count is known. The 20 seconds are never meant to be
    // reached: status 3 shows that the loss ended the run.
    const std::vector<std::string> unplugging = {"--repeat", "--fault", "unplug:skip=40:times=1"};
    ExternalSim port(unplugging);
    ASSERT_TRUE(port.ok());
    const Result r = Uhf({"--device", port.device(), "inventory", "--duration", "20"});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_FALSE(r.OutLines().empty());
    EXPECT_EQ(r.OutLines().back().rfind("summary: 5 unique tags, ", 0), 0u) << r.out;
    EXPECT_TRUE(Has(r.err, "uhf: reader lost: ")) << r.err;

    // The first simulator has been unplugged and its fault was set for one time only, so the JSON
    // run needs a new one.
    ExternalSim again(unplugging);
    ASSERT_TRUE(again.ok());
    const Result j = Uhf({"--device", again.device(), "--json", "inventory", "--duration", "20"});
    EXPECT_EQ(j.status, 3) << j.err;
    const auto objects = j.Json();
    ASSERT_GE(objects.size(), 2u) << j.out;
    EXPECT_EQ(objects.front()["event"], "tag");
    EXPECT_EQ(objects.back()["event"], "summary");
    // The error is carried by the summary object itself, not by an extra object. What was seen so
    // far and the reason for the end come together, and "reports" still equals the number of
    // objects before the last.
    EXPECT_EQ(objects.back()["ok"], false);
    EXPECT_EQ(objects.back()["error"]["kind"], "device");
    EXPECT_EQ(objects.back()["reports"], objects.size() - 1);
}

// Ctrl-C while the buffered inventory's status is awaited stops the
// inventory on the module before the tool ends.
TEST(ToolInventory, CtrlCDuringTheBufferedWaitStopsTheModule) {
    // The status frame, the fourth frame the module sends (after the
    // answers to the connect's stop, the handshake and the start), comes a
    // minute late.
    ExternalSim port({"--fault", "late:skip=3:times=1:value=60000"});
    ASSERT_TRUE(port.ok());
    RunOptions o;
    o.terminal.out = true;
    o.whileRunning = [&](int terminal) {
        // Ctrl-C is held back until the start of the buffered inventory has reached the module.
        // Sent earlier, it would interrupt the connect, and there would be no running inventory
        // whose stop could be checked.
        WaitUntil([&] {
            for (const std::string& line : port.Requests())
                if (Has(line, "InventoryAdvanced")) return true;
            return false;
        });
        // The byte goes to the controlling side of the terminal, which turns it into SIGINT for
        // the program in the foreground, just as the key does.
        [[maybe_unused]] const ssize_t n = write(terminal, "\x03", 1);  // Ctrl-C
    };
    const Result r = Uhf({"--device", port.device(), "buffered", "--wait", "30"}, o);
    // 130 is 128 + 2, the usual status for an end by SIGINT. It also shows that the tool did not
    // sit out its --wait of 30 seconds or the status frame that comes after 60.
    EXPECT_EQ(r.status, 130) << r.tty;
    EXPECT_TRUE(Has(r.err, "buffered inventory interrupted")) << r.err;
    const auto requests = port.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(Has(requests.back(), "StopGet")) << port.Trace();
}

// A single inventory asks once. Without a tag that is a failed operation with status 1, whose
// message names the library function and its return value; the JSON form then has one error object
// and no summary.
TEST(ToolInventory, SingleReportsOneTagOrFails) {
    const Result r = Uhf({"--simulate", "inventory", "--single"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Result all = Uhf({"--simulate", "inventory", "--count", "5"});
    ASSERT_EQ(Epcs(r).size(), 1u) << r.out;
    EXPECT_EQ(Epcs(r)[0], Epcs(all).at(0));

    const Result none = Uhf({"--simulate", "--tags", "0", "inventory", "--single"});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(
        Has(none.err,
            "inventory --single failed on the simulated module: UHFInventorySingle returned 0"))
        << none.err;
    const Result j = Uhf({"--simulate", "--tags", "0", "--json", "inventory", "--single"});
    EXPECT_EQ(j.status, 1);
    const auto objects = j.Json();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["error"]["function"], "UHFInventorySingle");
    EXPECT_EQ(objects[0]["error"]["kind"], "operation");
}

// The records must match, in number and order, what a normal inventory of the same simulated tags
// shows. The two lists come from separate runs and agree because both use the default seed.
TEST(ToolInventory, BufferedReadsBackEveryRecord) {
    const Result r = Uhf({"--simulate", "--tags", "4", "buffered"});
    EXPECT_EQ(r.status, 0) << r.err;
    const Result tags = Uhf({"--simulate", "--tags", "4", "inventory", "--count", "4"});
    const auto epcs = Epcs(tags);
    ASSERT_EQ(epcs.size(), 4u);
    std::size_t records = 0;
    for (const std::string& line : r.OutLines()) {
        if (line.rfind("record ", 0) != 0) continue;
        // 112 bits are the 16 of the PC and the 96 of the EPC. Records are numbered from 0 in the
        // order of the inventory, and at() throws if there are more records than tags.
        EXPECT_EQ(line, "record " + std::to_string(records) + " bits=112 pc=3000 epc=" +
                            epcs.at(records) + " uri=" + RawUri(epcs.at(records)));
        ++records;
    }
    EXPECT_EQ(records, 4u) << r.out;
    EXPECT_EQ(r.OutLines().back(), "summary: 4 records read back");

    // --first counts from 0, so first 1 and count 2 read back the second and third record of four.
    // The third object is the summary, which counts the records read and not those stored.
    const Result j =
        Uhf({"--simulate", "--tags", "4", "--json", "buffered", "--first", "1", "--count", "2"});
    EXPECT_EQ(j.status, 0) << j.err;
    const auto objects = j.Json();
    ASSERT_EQ(objects.size(), 3u) << j.out;
    EXPECT_EQ(objects[0]["epc"].get<std::string>(), epcs[1]);
    EXPECT_EQ(objects[1]["epc"].get<std::string>(), epcs[2]);
    EXPECT_EQ(objects[2]["records"], 2);
}

// Four ways to ask for the same six TID words: by EPC or --single, with --words or without, and
// with the bank named or numbered. All must print the same text, since --single picks the tag that
// FirstEpc found.
TEST(ToolAccess, ReadsTidAndUserMemoryCountedUncountedAndSingle) {
    const std::string epc = FirstEpc({"--simulate"});
    ASSERT_EQ(epc.size(), 24u);
    const Result counted =
        Uhf({"--simulate", "read", "--epc", epc, "--bank", "tid", "--words", "6"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    const std::string prefix =
        "tid from word 0, 6 words, pc=3000 epc=" + epc + " uri=" + RawUri(epc) + ": E280 ";
    EXPECT_EQ(counted.out.rfind(prefix, 0), 0u) << counted.out;
    // Without --words the whole bank: here the same six words.
    const Result uncounted = Uhf({"--simulate", "read", "--epc", epc, "--bank", "tid"});
    EXPECT_EQ(uncounted.out, counted.out);
    const Result single = Uhf({"--simulate", "read", "--single", "--bank", "2", "--words", "6"});
    EXPECT_EQ(single.out, counted.out);
    const Result singleUncounted = Uhf({"--simulate", "read", "--single", "--bank", "tid"});
    EXPECT_EQ(singleUncounted.out, counted.out);

    // Without --words a read goes from --word to the end of the bank: from word 30 of 32 that
    // leaves 2 words, or 8 hex digits.
    const Result user =
        Uhf({"--simulate", "--json", "read", "--epc", epc, "--bank", "user", "--word", "30"});
    EXPECT_EQ(user.status, 0) << user.err;
    const auto objects = user.Json();
    ASSERT_EQ(objects.size(), 1u);
    auto m = objects[0];
    EXPECT_EQ(m["ok"], true);
    EXPECT_EQ(m["bank"].get<std::string>(), "user");
    EXPECT_EQ(m["word"], 30);
    EXPECT_EQ(m["words"], 2);
    EXPECT_EQ(m["data"].get<std::string>(), "00000000");
    EXPECT_EQ(m["epc"].get<std::string>(), epc);
}

// The function named in the message depends on the arguments: by --epc it is UHFReadData, by
// --single without --words it is UHFReadDataSingleNoCnt. A tag's own refusal carries a Gen2 error
// code, while an EPC that no tag has gives 0xFF, as there is no tag to send one.
TEST(ToolAccess, TagErrorsExitWithStatus1AndTheirGen2Meaning) {
    const std::string epc = FirstEpc({"--simulate"});
    ASSERT_FALSE(epc.empty());
    RunOptions wrongPassword;
    wrongPassword.env = {{"UHF_ACCESS_PASSWORD", "12345678"}};
    // The first two cases sit on the end of the 32-word user bank: two words from word 31 run one
    // past it, and word 32 is the first that does not exist. The kill fails because no kill
    // password has been set on the tag.
    const struct {
        std::vector<std::string> args;
        RunOptions options;
        const char* message;
    } cases[] = {
        {{"read", "--epc", epc, "--bank", "user", "--word", "31", "--words", "2"},
         {},
         "read failed on the simulated module: UHFReadData returned 0, error code 0x03 (memory "
         "overrun)"},
        {{"read", "--single", "--bank", "user", "--word", "32"},
         {},
         "UHFReadDataSingleNoCnt returned 0, error code 0x03 (memory overrun)"},
        {{"write", "--epc", epc, "--bank", "tid", "--data", "0000"},
         {},
         "write failed on the simulated module: UHFWriteData returned 0, error code 0x04 "
         "(memory locked)"},
        {{"read", "--epc", epc, "--bank", "reserved", "--words", "4"},
         wrongPassword,
         "error code 0x02 (insufficient privileges)"},
        {{"kill", "--single", "--yes"},
         {},
         "kill failed on the simulated module: UHFKillTag returned 0, error code 0x00 (other "
         "error)"},
        {{"read", "--epc", "0123456789ABCDEF01234567", "--bank", "tid", "--words", "1"},
         {},
         "UHFReadData returned 0 (the module's status refused the command), error code 0xFF (no "
         "tag error code)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Uhf(Join({"--simulate"}, c.args), c.options);
        EXPECT_EQ(r.status, 1);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
        // The password comes from the environment in one case only, but no error text may contain
        // it, so the check is made for all of them.
        EXPECT_FALSE(Has(r.err, "12345678")) << r.err;
    }
    const Result j =
        Uhf({"--simulate", "--json", "read", "--single", "--bank", "user", "--word", "32"});
    const auto objects = j.Json();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["error"]["reason"], "tag");
    // The number behind the text form's "error code 0x03", given as a plain integer with its
    // meaning beside it in "tagErrorText".
    EXPECT_EQ(objects[0]["error"]["tagError"], 3);
    EXPECT_EQ(objects[0]["error"]["tagErrorText"], "memory overrun");
    EXPECT_EQ(objects[0]["error"]["kind"], "operation");
}

// Runs the tool against one uhf-sim process per test. Each call of On is a separate run of the
// tool, while tag memory, locks and select records live in the simulator, so a later run sees what
// an earlier one changed. If the simulator does not start, the fatal check in SetUp keeps the test
// body from running.
class ToolOnPort : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sim_.ok()); }
    Result On(const std::vector<std::string>& args, const RunOptions& o = {}) {
        return Uhf(Join({"--device", sim_.device()}, args), o);
    }
    ExternalSim sim_{{"--tags", "3"}};
};

// Every step is checked by a read in a run of its own, so the change must be on the tag and not
// merely in the tool's answer. 1234ABCD fills words 4 and 5; erasing one word from word 4 has to
// leave 0000 ABCD.
TEST_F(ToolOnPort, WritesEraseAndLocksLastOnTheTag) {
    const std::string epc = FirstEpc({"--device", sim_.device()});
    ASSERT_EQ(epc.size(), 24u);
    const std::vector<std::string> tag = {"--epc", epc, "--bank", "user"};
    EXPECT_EQ(On(Join({"write"}, Join(tag, {"--word", "4", "--data", "1234ABCD"}))).out,
              "wrote 2 words to user from word 4, pc=3000 epc=" + epc + "\n");
    EXPECT_TRUE(
        Has(On(Join({"read"}, Join(tag, {"--word", "4", "--words", "2"}))).out, ": 1234 ABCD\n"));
    EXPECT_EQ(On(Join({"erase"}, Join(tag, {"--word", "4", "--words", "1"}))).status, 0);
    EXPECT_TRUE(
        Has(On(Join({"read"}, Join(tag, {"--word", "4", "--words", "2"}))).out, ": 0000 ABCD\n"));

    // Locked for good: writes fail with "memory locked" from then on.
    const Result lock = On({"lock", "--epc", epc, "--rule", "user=permalocked", "--yes"});
    EXPECT_EQ(lock.status, 0) << lock.err;
    // The payload is ten mask bits above ten action bits, two of each per memory area, with the
    // user bank in the lowest pair. Permalocked sets both action bits, 0x003, and the mask selects
    // that pair, 0xC00, which together give 000C03.
    EXPECT_TRUE(Has(lock.out, "locked with payload 000C03, pc=3000 epc=" + epc)) << lock.out;
    const Result refused = On(Join({"write"}, Join(tag, {"--data", "FFFF"})));
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "error code 0x04 (memory locked)")) << refused.err;
}

// The top five bits of the PC hold the EPC's length in words, so writing an EPC of another size
// has to change the PC too. 3000 means 6 words, 2800 means 5 and 0800 means 1, and these are the
// three values seen here.
TEST_F(ToolOnPort, WriteEpcGivesTheTagANewEpcAndPcThatAnInventoryShows) {
    const Result before = On({"inventory", "--count", "3"});
    const auto epcs = Epcs(before);
    ASSERT_EQ(epcs.size(), 3u) << before.out;
    // 96 bits to 80: the PC announces five words from now on.
    const Result shorter =
        On({"write-epc", "--epc", epcs[0], "--new", "11112222333344445555", "--yes"});
    EXPECT_EQ(shorter.status, 0) << shorter.err;
    EXPECT_EQ(shorter.out,
              "wrote pc=2800 epc=11112222333344445555 to the tag that was pc=3000 epc=" + epcs[0] +
                  "; read back\n");
    // --single: whichever tag answers first, which is that one again.
    const Result single = On({"--json", "write-epc", "--single", "--new", "ABCD", "--yes"});
    EXPECT_EQ(single.status, 0) << single.err;
    const auto objects = single.Json();
    ASSERT_EQ(objects.size(), 1u) << single.out;
    EXPECT_EQ(objects[0]["oldEpc"], "11112222333344445555");
    EXPECT_EQ(objects[0]["pc"], "0800");
    EXPECT_EQ(objects[0]["epc"], "ABCD");
    EXPECT_EQ(objects[0]["verified"], true);

    const Result after = On({"inventory", "--count", "3"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(Has(after.out, "tag pc=0800 epc=ABCD uri=urn:epc:raw:16.xABCD seen=1"))
        << after.out;
    // The tag keeps its place in the inventory under its new EPC, and the other two are unchanged.
    // So the write reached the one tag it was meant for.
    EXPECT_EQ(Epcs(after), (std::vector<std::string>{"ABCD", epcs[1], epcs[2]}));

    // A tag that is not there: nothing written, the write's error.
    const Result missing = On({"write-epc", "--epc", epcs[0], "--new", "1234", "--yes"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(
        Has(missing.err, "write-epc failed on " + sim_.device() +
                             ": UHFWriteData returned 0 (the module's status refused the command)"))
        << missing.err;
}

// The new EPC's size: up to 31 words, as a PC can announce, and no more
// than fits one write request beside the tag's old PC+EPC (which is
// smaller in CRC form). A write that does not fit is refused unsent.
TEST(ToolWriteEpc, TheNewEpcFitsThePcAndTheRequest) {
    // Four hex digits make a word, so 124 digits are 31 words, the most that the five length bits
    // of a PC can announce.
    const std::string a(124, 'A'), b(124, 'B');  // 31 words each
    const std::string c = "CCCC0000111122223333CCCC";
    const std::string d = "DDDD0000111122223333DDDD";
    char path[] = "/tmp/uhf-tags-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string tags = a + "\n" + b + "\n" + c + "\n" + d + " ignores-writes\n";
    ASSERT_EQ(write(fd, tags.data(), tags.size()), static_cast<ssize_t>(tags.size()));
    close(fd);
    ExternalSim sim({"--tag-file", path});
    ASSERT_TRUE(sim.ok());
    const auto words = [](std::size_t n) { return std::string(4 * n, '5'); };
    // Room is counted in bytes, and the new PC+EPC shares it with the old one. To a 31-word tag,
    // 26 new words take (27 + 32) * 2 = 118 of 119 bytes and fit; 27 take 120 and do not. The CRC
    // leaves 117, so 26 words are refused and 25, at 116, fit. The order matters: tag b keeps its
    // EPC through two refusals, and the last case on it succeeds and changes it.
    const struct {
        std::vector<std::string> form;
        std::string old;
        std::size_t words;
        int status;
        std::string error;
    } cases[] = {
        // As long as a PC announces: sent, though this tag's EPC bank is
        // too small for it.
        {{}, c, 31, 1, "memory overrun"},
        // The PC and 26 words beside 32 words: 119 bytes of room.
        {{}, a, 26, 0, ""},
        {{}, b, 27, 2, "do not fit one request"},         // one word more
        {{"--crc"}, b, 26, 2, "do not fit one request"},  // the CRC takes two bytes of it
        {{"--crc"}, b, 25, 0, ""},
        // Acknowledged, not written: the read-back finds out.
        {{}, d, 6, 1, "the tag acknowledged the write but kept its old EPC " + d},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.form) + " " + std::to_string(c.words) +
                     " words to a tag of " + std::to_string(c.old.size() / 4));
        // The simulator serves all cases, so only the requests after this mark belong to the
        // current one.
        const auto before = sim.Requests().size();
        const Result r =
            Uhf(Join(Join({"--device", sim.device()}, c.form),
                     {"--json", "write-epc", "--epc", c.old, "--new", words(c.words), "--yes"}));
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto objects = r.Json();
        ASSERT_EQ(objects.size(), 1u) << r.out;
        const auto requests = sim.Requests();
        const bool wrote = std::any_of(requests.begin() + static_cast<long>(before), requests.end(),
                                       [](const std::string& l) { return Has(l, "WriteData"); });
        if (c.status == 0) {
            EXPECT_EQ(objects[0]["epc"], words(c.words));
            EXPECT_EQ(objects[0]["verified"], true);
        } else {
            EXPECT_FALSE(objects[0].contains("verified")) << r.out;
            EXPECT_TRUE(Has(r.err, c.error)) << r.err;
        }
        // Status 2 is a refusal by the tool itself, and no write may have gone out. Status 1 comes
        // from the tag or from the read-back, so there the write must have been sent.
        EXPECT_EQ(wrote, c.status != 2);
    }
    unlink(path);
}

// Kills a tag in three steps: set its kill password, fail with a wrong one, succeed with the right
// one. The last step finds the tag by the same EPC, which also shows that the refused attempt did
// it no harm.
TEST_F(ToolOnPort, KillNeedsTheKillPasswordAndTheTagIsGone) {
    const std::string epc = FirstEpc({"--device", sim_.device()});
    ASSERT_FALSE(epc.empty());
    // The kill password lives in reserved words 0 and 1.
    const Result set = On({"write", "--epc", epc, "--bank", "reserved", "--data", "11223344"});
    EXPECT_EQ(set.status, 0) << set.err;
    RunOptions wrong, right;
    wrong.env = {{"UHF_KILL_PASSWORD", "11223345"}};
    right.env = {{"UHF_KILL_PASSWORD", "11223344"}};
    const Result refused = On({"kill", "--epc", epc, "--yes"}, wrong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "insufficient privileges")) << refused.err;
    const Result killed = On({"--json", "kill", "--epc", epc, "--yes"}, right);
    EXPECT_EQ(killed.status, 0) << killed.err;
    const auto objects = killed.Json();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["epc"].get<std::string>(), epc);

    // Runs for a time and not to a count, so that a killed tag that still answered would have
    // several rounds in which to show up.
    const Result after = On({"inventory", "--duration", "0.7"});
    EXPECT_EQ(after.status, 0) << after.err;
    const auto epcs = Epcs(after);
    EXPECT_FALSE(epcs.empty());
    EXPECT_EQ(std::count(epcs.begin(), epcs.end(), epc), 0);
    // Passwords are looked for in both forms a leak could take: as typed, and as spaced bytes in a
    // frame dump. The wrong password is included, since a near miss gives away almost as much as
    // the right one.
    for (const char* secret : {"11223344", "11 22 33 44", "11223345"}) {
        EXPECT_FALSE(Has(sim_.Trace(), secret)) << secret;
        EXPECT_FALSE(Has(killed.out + killed.err + set.out + set.err, secret)) << secret;
    }
}

// Adds a record, lists it, puts it to use with choose and deletes it, each in its own run, so the
// record has to be kept by the module between them. The filter is built from the second tag's EPC
// because the first tag is the one that a single inventory finds anyway.
TEST_F(ToolOnPort, SelectRecordsFilterTheInventory) {
    const Result before = On({"inventory", "--count", "3"});
    const auto epcs = Epcs(before);
    ASSERT_EQ(epcs.size(), 3u);
    // Slot 0, target 0, action 0, EPC bank; the mask: the second tag's
    // first 16 EPC bits, from bit 0x20 of the EPC bank.
    const std::string mask = epcs[1].substr(0, 4);
    const Result add =
        On({"select", "add", "--leading", "0000000001", "--pointer", "32", "--mask", mask});
    EXPECT_EQ(add.status, 0) << add.err;
    const Result list = On({"--json", "select", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    const auto records = list.Json();
    ASSERT_EQ(records.size(), 2u) << list.out;
    EXPECT_EQ(records[0]["mask"].get<std::string>(), mask);
    EXPECT_EQ(records[0]["pointer"], 32);
    EXPECT_EQ(records[0]["bits"], 16);
    EXPECT_EQ(records[1]["records"], 1);

    EXPECT_EQ(On({"select", "choose", "0", "1"}).status, 0);
    const Result filtered = On({"inventory", "--duration", "0.7"});
    const auto seen = Epcs(filtered);
    ASSERT_FALSE(seen.empty()) << filtered.out;
    // In 0.7 seconds the tag may be reported more than once. The set folds the repeats, so one
    // element means that no other tag answered.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>{epcs[1]});

    // Index 0xFF clears the whole table: the only record sits in slot 0, and the list at the end
    // shows none. An index that holds no record, such as 3 here, is refused by the module with
    // status 0x83.
    EXPECT_EQ(On({"select", "delete", "0xFF"}).status, 0);
    const Result gone = On({"select", "delete", "3"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_TRUE(
        Has(gone.err,
            "select delete failed on " + sim_.device() +
                ": UHFDeleteSelect returned 0 (the module's status refused the command), status "
                "0x83"))
        << gone.err;
    EXPECT_EQ(On({"select", "list"}).out, "0 select records\n");
}

// kill, lock and write-epc ask on a terminal. With --single they find the
// tag first and name it in the question, then act on that tag by its EPC;
// only "yes" goes on. By --epc they ask before anything is sent.
TEST(ToolConfirm, KillLockAndWriteEpcAskAboutTheTagTheyWillChange) {
    // Only the exact word counts: "y", "YES", "no" and a bare Enter all cancel with status 4. The
    // payload in the lock question is the one that will be sent. 00C020 is the EPC bank's mask
    // pair, 0xC000, with the higher of its two action bits, 0x020. The "cannot be undone" warning
    // belongs to kills and permanent locks only.
    const struct {
        std::vector<std::string> args;
        const char* answer;
        int status;
        std::string question;  // after "Kill tag pc=3000 epc=EPC" and the like
        const char* after;     // what the terminal shows after the answer
        std::vector<std::string> requests;
    } cases[] = {
        {{"kill", "--single"},
         "y",
         4,
         "? It cannot be undone. Type yes to go on: ",
         "kill cancelled: the tag was not changed",
         {"StopGet", "Handshake", "InventorySingle"}},
        {{"kill", "--single"},
         "YES",
         4,
         "? It cannot be undone.",
         "kill cancelled: the tag was not changed",
         {"StopGet", "Handshake", "InventorySingle"}},
        {{"lock", "--single", "--rule", "epc=secured"},
         "yes",
         0,
         " with payload 00C020? Type yes to go on: ",
         "",
         {"StopGet", "Handshake", "InventorySingle", "LockMem"}},
        {{"lock", "--single", "--rule", "user=permalocked"},
         "yes",
         0,
         " with payload 000C03? Its permanent locks cannot be undone.",
         "",
         {"StopGet", "Handshake", "InventorySingle", "LockMem"}},
        {{"write-epc", "--single", "--new", "ABCD"},
         "no",
         4,
         "? Type yes to go on: ",
         "write-epc cancelled: the tag was not changed",
         {"StopGet", "Handshake", "InventorySingle"}},
        {{"write-epc", "--single", "--new", "ABCD"},
         "yes",
         0,
         "? Type yes to go on: ",
         "",
         {"StopGet", "Handshake", "InventorySingle", "WriteData", "ReadData"}},
        {{"kill", "--epc", "EPC"},
         "",
         4,
         "? It cannot be undone.",
         "kill cancelled: nothing was sent",
         {}},
    };
    const std::map<std::string, std::string> verbs = {
        {"kill", "Kill"}, {"lock", "Lock"}, {"write-epc", "Write EPC ABCD to"}};
    for (const auto& c : cases) {
        // Each case needs tags in their first state, because the confirmed ones lock a tag or
        // change its EPC. The simulator is therefore started anew in the loop.
        ExternalSim sim({"--tags", "3"});
        ASSERT_TRUE(sim.ok());
        const std::string epc = FirstEpc({"--device", sim.device()});
        ASSERT_EQ(epc.size(), 24u);
        // Taken after FirstEpc, whose own single inventory would otherwise be counted among the
        // requests of the run under test.
        const auto before = sim.Requests().size();
        auto args = c.args;
        // Only an argument that is exactly "EPC" is replaced. The rule "epc=secured" and the
        // option "--epc" stay as they are.
        std::replace(args.begin(), args.end(), std::string("EPC"), epc);
        SCOPED_TRACE(testing::PrintToString(args) + " answered " + c.answer);
        RunOptions o;
        o.terminal = {true, false, true};
        o.input = c.answer + std::string("\n");
        const Result r = Uhf(Join({"--device", sim.device()}, args), o);
        EXPECT_EQ(r.status, c.status) << r.tty;
        const std::string tag = " tag pc=3000 epc=" + epc;
        std::string traced = "tag 30 00";  // the EPC as the trace shows it
        // The trace prints the EPC in groups of four digits, while the PC before it is printed as
        // two bytes, "30 00".
        for (std::size_t i = 0; i < epc.size(); i += 4) traced += " " + epc.substr(i, 4);
        EXPECT_TRUE(Has(r.tty, verbs.at(args[0]) + tag + c.question)) << r.tty;
        EXPECT_TRUE(Has(r.tty, c.after)) << r.tty;
        if (args[0] == "write-epc") {
            EXPECT_FALSE(Has(r.tty, "undone")) << r.tty;
        }
        // What the module was sent in this run, by name; a change names
        // the tag that was asked about.
        const auto all = sim.Requests();
        std::vector<std::string> names;
        for (auto i = before; i < all.size(); ++i) {
            const std::string& line = all[i];
            // The request's name starts after the nine characters of "[sim] <- " and ends at the
            // next space.
            names.push_back(line.substr(9, line.find(' ', 9) - 9));
            if (names.back() == "KillTag" || names.back() == "LockMem" ||
                names.back() == "WriteData") {
                EXPECT_TRUE(Has(line, traced)) << line;
            }
        }
        // The whole sequence is compared, so an extra request fails as well as a missing one. A
        // cancelled --single run ends after the inventory that found the tag, and a cancelled
        // --epc run must not even have sent a handshake. The confirmed write-epc ends with the
        // ReadData that verifies it.
        EXPECT_EQ(names, c.requests) << sim.Trace();
    }
}

// Follows one read through the trace on the in-process module and through the relay on a real
// port, in plain and CRC frames. Each password has to be masked in both the decoded fields and the
// raw bytes, whether it is sent as a credential, written as data or read back.
TEST(ToolTrace, FramesBothWaysDecodedWithPasswordsMasked) {
    RunOptions o;
    o.env = {{"UHF_ACCESS_PASSWORD", "A1B2C3D4"}};
    const std::vector<std::string> read = {"read", "--single", "--bank", "user", "--words", "2"};
    // The simulated tags have no access password: this one is refused.
    const Result sim = Uhf(Join({"--simulate", "--trace"}, read), o);
    EXPECT_EQ(sim.status, 1) << sim.err;
    EXPECT_EQ(sim.out, "");
    // The simulator's own trace decodes each command's fields.
    EXPECT_TRUE(Has(sim.err, "trace: <- Handshake plain  | AA 02 00 55\n")) << sim.err;
    EXPECT_TRUE(Has(sim.err, "trace: -> Handshake plain: status 00  | AA 03 00 00 55\n"))
        << sim.err;
    EXPECT_TRUE(Has(sim.err,
                    "trace: <- ReadDataSingle plain: password ********, bank 3 (user), pointer 0, "
                    "2 words  | AA 09 20 ******** 03 00 02 55\n"))
        << sim.err;
    EXPECT_TRUE(Has(sim.err,
                    "trace: -> ReadDataSingle plain: status 83, tag error 02 (insufficient "
                    "privileges)  | AA 04 20 83 02 55\n"))
        << sim.err;
    EXPECT_TRUE(Has(
        sim.err,
        "uhf: read failed on the simulated module: UHFReadDataSingle returned 0, error code 0x02"))
        << sim.err;

    // On a real port, through the relay: the same decoder, the same lines.
    // Give the tag the password first (the write's data, a password, is
    // masked too).
    ExternalSim port;
    ASSERT_TRUE(port.ok());
    const std::string epc = FirstEpc({"--device", port.device()});
    // Run without `o`: the tag has no access password yet, so this write must not present one. It
    // sets words 2 and 3 of the reserved bank, after which the runs that do use `o` are accepted.
    const Result w = Uhf({"--device", port.device(), "--trace", "write", "--epc", epc, "--bank",
                          "reserved", "--word", "2", "--data", "A1B2C3D4"});
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(Has(w.err,
                    "trace: <- WriteData plain: password ********, bank 0 (reserved), pointer 2, "
                    "2 words, data ********, tag 30 00 "))
        << w.err;
    // The second byte counts itself and everything up to the closing 55. Here that is length 1,
    // command 1, password 4, bank, pointer and count 3, data 4, PC 2 and EPC 12, together 27 or
    // 1B.
    EXPECT_TRUE(Has(w.err, "  | AA 1B 14 ******** 00 02 02 ******** 30 00 ")) << w.err;
    std::string plain;
    // In CRC form the command byte gains its top bit and the length grows by the two CRC bytes: 00
    // becomes 80 and 02 becomes 04 for the handshake, 20 becomes A0 and 09 becomes 0B for the
    // read. Plain has to come first, because its output is the reference for the second round.
    for (const bool crc : {false, true}) {
        auto args = Join({"--device", port.device(), "--trace"}, read);
        if (crc) args.insert(args.begin(), "--crc");
        const Result r = Uhf(args, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Has(r.out, "user from word 0, 2 words, pc=3000 epc=" + epc)) << r.out;
        EXPECT_TRUE(Has(r.err, "trace: relaying ")) << r.err;
        EXPECT_TRUE(Has(r.err, crc ? "trace: <- Handshake crc  | AA 04 80 BF BC 55\n"
                                   : "trace: <- Handshake plain  | AA 02 00 55\n"))
            << r.err;
        EXPECT_TRUE(Has(r.err, crc ? "trace: -> Handshake crc: status 00  | "
                                   : "trace: -> Handshake plain: status 00  | AA 03 00 00 55\n"))
            << r.err;
        EXPECT_TRUE(Has(
            r.err, std::string("trace: <- ReadDataSingle ") + (crc ? "crc" : "plain") +
                       ": password ********, bank 3 (user), pointer 0, 2 words  | " +
                       (crc ? "AA 0B A0 ******** 03 00 02 " : "AA 09 20 ******** 03 00 02 55\n")))
            << r.err;
        EXPECT_TRUE(Has(r.err, std::string("trace: -> ReadDataSingle ") + (crc ? "crc" : "plain") +
                                   ": status 00, data "))
            << r.err;
        // Nothing broken on the way.
        EXPECT_FALSE(Has(r.err, "[")) << r.err;
        if (!crc) plain = r.out;
        EXPECT_EQ(r.out, plain);
        for (const char* secret : {"A1B2C3D4", "A1 B2 C3 D4"})
            EXPECT_FALSE(Has(r.err + r.out, secret));
    }
    // A read of the reserved bank answers with passwords: masked as well.
    const Result rd = Uhf({"--device", port.device(), "--trace", "read", "--epc", epc, "--bank",
                           "reserved", "--word", "2", "--words", "2"},
                          o);
    EXPECT_EQ(rd.status, 0) << rd.err;
    EXPECT_TRUE(Has(
        rd.err, "trace: -> ReadData plain: status 00, data ********  | AA 07 13 00 ******** 55"))
        << rd.err;
    // The simulator prints a trace of its own, apart from the tool's. It is searched as well,
    // because the same passwords passed through it.
    for (const std::string& text : {sim.err, w.err, rd.err, port.Trace()}) {
        for (const char* secret : {"A1B2C3D4", "A1 B2 C3 D4"})
            EXPECT_FALSE(Has(text, secret)) << text;
    }
}

// The frames of a trace, without the lines about the relay or the I/O driver.
std::vector<std::string> Frames(const Result& r) {
    std::vector<std::string> frames;
    for (const std::string& line : r.ErrLines())
        if (line.rfind("trace: <- ", 0) == 0 || line.rfind("trace: -> ", 0) == 0)
            frames.push_back(line);
    // The arrows are kept, so comparing two lists also compares the direction and order of the
    // frames.
    return frames;
}

// Two decoders' outputs are compared line by line in three places: the tool on its in-process
// module, the tool's relay on a port, and uhf-sim on the other end of that port. The default seed
// gives both modules the same tags, so even the data bytes have to agree.
TEST(ToolTrace, TheRelayAndTheSimulatorPrintTheSameLines) {
    ExternalSim port;
    ASSERT_TRUE(port.ok());
    const std::vector<std::vector<std::string>> commands = {
        {"--crc", "info"},
        {"inventory", "--single"},
        {"read", "--single", "--bank", "tid"},
        {"select", "add", "--leading", "0000000001", "--pointer", "32", "--mask", "ABCD"},
    };
    // uhf-sim's own trace: its frame lines, without the prefix.
    auto simFrames = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : Lines(port.Trace()))
            if (line.rfind("[sim] <- ", 0) == 0 || line.rfind("[sim] -> ", 0) == 0)
                lines.push_back("trace: " + line.substr(6));
        return lines;
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(testing::PrintToString(command));
        const Result simulated = Uhf(Join({"--simulate", "--trace"}, command));
        // The simulator's trace grows over all four commands. Only what is added after this mark
        // belongs to the relayed run.
        const std::size_t before = simFrames().size();
        const Result relayed = Uhf(Join({"--device", port.device(), "--trace"}, command));
        EXPECT_EQ(simulated.status, 0) << simulated.err;
        EXPECT_EQ(relayed.status, 0) << relayed.err;
        const auto frames = Frames(simulated);
        // Guards the comparison that follows: two empty lists would be equal too. Four frames are
        // two requests with their answers.
        EXPECT_GE(frames.size(), 4u) << simulated.err;
        EXPECT_EQ(Frames(relayed), frames);
        // The same lines, arrows included, as the simulator printed them.
        const auto own = simFrames();
        EXPECT_EQ(
            std::vector<std::string>(own.begin() + static_cast<std::ptrdiff_t>(before), own.end()),
            frames);
    }
}

TEST(ToolTrace, TheRelayShowsBrokenFramesAndNoise) {
    // Noise before every second frame; the CRC of every third one flipped.
    ExternalSim port({"--fault", "noise:every=2:value=3", "--fault", "crc:every=3"});
    ASSERT_TRUE(port.ok());
    // CRC frames are needed here, since a plain frame has no checksum that the fault could spoil.
    const Result r = Uhf({"--device", port.device(), "--crc", "--trace", "info"});
    // Some queries fail and others get through. info prints "unavailable" for what it could not
    // get, goes on with the rest, and ends with status 1.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "  [bytes outside a frame]\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "trace: -> (no frame)  | ")) << r.err;
    EXPECT_TRUE(Has(r.err, ", expected ")) << r.err;  // "[CRC xxxx, expected yyyy]"
    EXPECT_TRUE(Has(r.out, "unavailable (")) << r.out;
    EXPECT_TRUE(Has(r.err, "\nuhf: info failed on " + port.device() + ": ")) << r.err;
}

// A module that answers the handshake and the power query, then sends far
// more than the library will ever read. The tool's output is held (Ctrl-S
// on its terminal, typed before it starts, so that it cannot print the
// power and end first) until the relay's own pseudo-terminal has filled up
// and the port takes no more; then the tool must still end.
TEST(ToolTrace, TheRelayEndsWhenThePortSentMoreThanTheLibraryRead) {
    // Non-blocking, so that the module thread comes back from a full port and can notice that it
    // is full. Close-on-exec keeps the tool from inheriting this side of its own port, which would
    // hold the port open after the test has closed it.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string port = ptsname(master);
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable full;
    // Written by the module thread under the mutex and read under it in whileRunning. The thread's
    // own loop condition needs no lock, because no other thread writes it.
    bool isFull = false;
    // From here to join() there must be no ASSERT: it would return from the test while the thread
    // is still joinable, and destroying such a thread ends the whole process. The checks are
    // therefore left until after the join.
    std::thread module([&] {
        // The lengths are given because the frames contain zero bytes, at which a string built
        // from the bare literal would stop.
        const std::string handshake("\xAA\x02\x00\x55", 4), getPower("\xAA\x02\x01\x55", 4);
        const std::string answers[] = {std::string("\xAA\x03\x00\x00\x55", 5),
                                       std::string("\xAA\x04\x01\x00\x1E\x55", 6)};
        const std::vector<char> noise(4096, 0x00);
        std::string received, out;
        bool flooding = false;
        while (!done && !isFull) {
            char buf[256];
            const ssize_t r = read(master, buf, sizeof buf);
            if (r > 0) received.append(buf, static_cast<std::size_t>(r));
            // Answers each request once and cuts it from the input together with anything before
            // it. The requests may arrive in pieces, so `received` is kept across rounds until a
            // whole frame is found. The flood starts with the answer to the power query, so the
            // tool has its result before the noise begins.
            for (int i = 0; i < 2; ++i) {
                const auto at = received.find(i == 0 ? handshake : getPower);
                if (at == std::string::npos) continue;
                received.erase(0, at + 4);
                out += answers[i];
                flooding = i == 1;
            }
            const ssize_t w = write(master, out.data(), out.size());
            if (w > 0) out.erase(0, static_cast<std::size_t>(w));
            // Refilled only when the last block has gone out completely, so the power answer
            // leaves in full before any zero byte follows it.
            if (out.empty() && flooding) out.assign(noise.begin(), noise.end());
            // Writability is asked for only while something is waiting to be written. Otherwise
            // poll would return at once each time and the loop would spin.
            pollfd p{master, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
            // A timeout during the flood means that there was output to write and no room for it
            // for 100 ms. Before the flood a timeout only means that the tool has not asked
            // anything yet, and the loop goes on.
            if (poll(&p, 1, 100) == 0 && flooding) {
                // The port has taken nothing for a while: the relay is stuck.
                std::lock_guard<std::mutex> lock(mutex);
                isFull = true;
                full.notify_all();
            }
        }
    });
    RunOptions o;
    o.terminal.out = true;
    o.terminal.held = true;
    o.timeout = std::chrono::seconds(20);
    o.whileRunning = [&](int terminal) {
        std::unique_lock<std::mutex> lock(mutex);
        // The 15 seconds are shorter than the run's timeout of 20, so the output is released even
        // if the port never fills. The test then fails on its last check and not through a tool
        // left hanging on its terminal.
        full.wait_for(lock, std::chrono::seconds(15), [&] { return isFull; });
        [[maybe_unused]] ssize_t n = write(terminal, "\x11", 1);  // Ctrl-Q
    };
    const Result r = Uhf({"--device", port, "--trace", "power"}, o);
    // Ends the thread when the port never filled up; otherwise it has already left its loop. The
    // master is closed only after the join, as the thread uses it to the end.
    done = true;
    module.join();
    close(master);
    EXPECT_EQ(r.status, 0) << "-1: still running after 20 s\n" << r.err.substr(0, 2000);
    EXPECT_TRUE(Has(r.tty, "power 30 (0x1E)")) << r.tty;
    // Without this the test could pass while the situation it is about never arose.
    EXPECT_TRUE(isFull) << "the port took every byte: nothing was left unread";
}

TEST(ToolIo, PowerUpDownLinesAndPortOnTheSimulatedTerminal) {
    const struct {
        std::vector<std::string> args;
        const char* out;
    } cases[] = {
        {{"power-up"},
         "power-up: done\nsimulated terminal: lines 00F3, port channel 1, module powered\n"},
        {{"power-down"},
         "power-down: done\nsimulated terminal: lines 00F0, port channel 0, module not powered\n"},
        // Only the lines named change: the module's lines stay as power-up
        // leaves them.
        {{"lines", "3=on", "12=off"},
         "lines: done\nsimulated terminal: lines E0FB, port channel 0, module not powered\n"},
        {{"lines", "--force", "1=off"},
         "lines: done\nsimulated terminal: lines 00F1, port channel 0, module not powered\n"},
        {{"--json", "port", "2"},
         "{\"command\":\"port\",\"ok\":true,\"lines\":\"0000\",\"channel\":2,\"powered\":false}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Uhf(Join({"--simulate"}, c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// Here the I/O driver is a separate path that uhf-sim reads. The tool writes its records there and
// has no simulated terminal of its own to describe, so power-up prints its "done" line and nothing
// more. Whether it worked shows in the module answering, or not, on the device.
TEST(ToolIo, PowerUpThroughTheDriverOfARealTerminal) {
    ExternalSim sim({"--driver"});
    ASSERT_TRUE(sim.ok());
    ASSERT_FALSE(sim.driver().empty());
    RunOptions o;
    o.env = {{"UHF_DEVICE_MIO1", sim.driver()}};
    // Not powered yet: the module does not answer.
    EXPECT_EQ(Uhf({"--device", sim.device(), "power"}, o).status, 3);

    const Result up = Uhf({"power-up"}, o);
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "power-up: done\n");
    // Until the simulated terminal has taken the driver's records.
    WaitUntil([&] { return Has(sim.Trace(), "channel 1\n"); });
    const Result power = Uhf({"--device", sim.device(), "power"}, o);
    EXPECT_EQ(power.status, 0) << power.err;

    // Lighting a line leaves the module powered.
    const Result lines = Uhf({"lines", "3=on", "12=off"}, o);
    EXPECT_EQ(lines.status, 0) << lines.err;
    // Again waits for the records to be taken, so that the query below really runs after the lines
    // have changed.
    WaitUntil([&] { return Has(sim.Trace(), "lines E0FB"); });
    const Result still = Uhf({"--device", sim.device(), "power"}, o);
    EXPECT_EQ(still.status, 0) << still.err << sim.Trace();

    char file[] = "/tmp/uhf-not-a-driver-XXXXXX";
    // mkstemp makes a regular file, which exists and opens but is not a driver. Only its name is
    // needed, so the descriptor is closed at once.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // The messages are compared in full, so they must be the only output. A missing path gets
    // advice on naming a substitute, while a path of the wrong kind gets the kinds that are
    // accepted.
    const struct {
        std::string driver, message;
    } unusable[] = {
        {"/nonexistent/mio1",
         "uhf: cannot open the I/O control driver /nonexistent/mio1: no such file (this machine "
         "has no terminal driver; name a substitute, a FIFO or pseudo-terminal whose other side "
         "takes the records, with UHF_DEVICE_MIO1)\n"},
        {file, std::string("uhf: cannot open the I/O control driver ") + file +
                   ": not a driver (a FIFO or a character device is needed)\n"},
    };
    for (const auto& u : unusable) {
        RunOptions missing;
        missing.env = {{"UHF_DEVICE_MIO1", u.driver}};
        // All four commands that use the driver must fail in the same way, with status 3 and
        // nothing on stdout, so that no "done" is printed for records that went nowhere.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"power-up"},
                                                     {"power-down"},
                                                     {"lines", "3=on"},
                                                     {"port", "1"}}) {
            SCOPED_TRACE(testing::PrintToString(args) + " " + u.driver);
            const Result r = Uhf(args, missing);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, u.message);
        }
    }
    unlink(file);
}

}  // namespace
}  // namespace tooltest
