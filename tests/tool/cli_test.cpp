// The tool's command line: help, argument errors with exit status 2 and
// nothing sent, exit statuses of unreachable devices, --json on errors.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "process.h"
#include "uhf.h"

namespace tooltest {
namespace {

// Runs the built programs as a user would, partly through bash and man, and judges them by exit
// status, stdout and stderr. Where nothing may be sent, the requests recorded by an ExternalSim,
// or the trace on stderr, show whether anything was. The statuses expected are 0 for success, 1
// for output that could not be written, 2 for a usage error and 3 for a reader that cannot be
// reached. Several cases read the help text and hold the man pages or their own tables against it,
// so the layout of the help matters to them.
TEST(ToolCli, HelpListsEverySubcommandAndTheExitStatuses) {
    const Result r = Uhf({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word :
         {"info",       "power",    "frequency",  "inventory",    "buffered",
          "read",       "write",    "erase",      "lock",         "kill",
          "select",     "power-up", "power-down", "lines",        "port",
          "--simulate", "--json",   "--trace",    "Exit status:", "  2  bad command line"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    // --yes names every command that asks.
    const auto yes = r.out.find("\n  --yes");
    // The cut below needs a real position, so a missing option ends the test here with the help
    // shown.
    ASSERT_NE(yes, std::string::npos) << r.out;
    // `yes` is the position of the newline before the option, so the search for the line's end
    // starts one further on; otherwise it would find that same newline and cut an empty line.
    const std::string yesLine = r.out.substr(yes, r.out.find('\n', yes + 1) - yes);
    for (const char* asks : {"kill", "lock", "write-epc"})
        EXPECT_TRUE(Has(yesLine, asks)) << yesLine;
    // Both spellings must print the same single line, with the version taken from uhf.h.
    for (const char* flag : {"--version", "-V"}) {
        const Result v = Uhf({flag});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, "uhf " UHF_VERSION_STRING "\n");
    }
}

// A command's help, however asked for, shows its options, the global
// options that apply to it and an example.
TEST(ToolCli, CommandHelpListsTheGlobalOptionsAndAnExample) {
    // `hasNot` holds global options that must be left out of a command's help: inventory shows no
    // --yes, and lines shows neither --device nor --baud.
    const struct {
        std::vector<std::string> command;
        std::vector<const char*> has, hasNot;
    } cases[] = {
        {{"inventory"}, {"--duration S", "--device PATH", "--json", "Example:\n  uhf "}, {"--yes"}},
        {{"kill"}, {"--password-file FILE", "--yes", "--trace"}, {}},
        {{"select", "add"}, {"--leading HEX", "--device PATH", "select add --leading"}, {}},
        {{"lines"}, {"--force", "--simulate", "uhf lines 3=on"}, {"--device", "--baud"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        const Result help = Uhf(Join({"help"}, c.command));
        EXPECT_EQ(help.status, 0) << help.err;
        for (const char* word : c.has) EXPECT_NE(help.out.find(word), std::string::npos) << word;
        for (const char* word : c.hasNot) EXPECT_EQ(help.out.find(word), std::string::npos) << word;
        // Asking with the flag after the command must give the very text of `help` before it, not
        // just a similar one.
        const Result flag = Uhf(Join(c.command, {"--help"}));
        EXPECT_EQ(flag.status, 0);
        EXPECT_EQ(flag.out, help.out);
    }
}

// `help` only prints: whatever option stands before it, it never opens the
// port, nor runs the command it is asked about with that command's options.
// A row for every option of the tool's own help, so that a new one gets
// one too.
TEST(ToolCli, HelpNeverReachesTheModuleWhateverStandsBeforeIt) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    char file[] = "/tmp/uhf-password-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    // Eight hex digits are the length the tool accepts for a password, so the --password-file row
    // cannot fail over the file's content.
    ASSERT_EQ(write(fd, "00000000", 8), 8);
    close(fd);
    // Keyed by the option's long name as the help prints it, each with arguments that are valid on
    // their own, so that a run fails for no other reason than a wrong treatment of help.
    const std::map<std::string, std::vector<std::string>> globals = {
        {"--device", {"--device", sim.device()}},
        {"--baud", {"--baud", "115200"}},
        {"--crc", {"--crc"}},
        {"--simulate", {"--simulate"}},
        {"--tags", {"--tags", "3"}},
        {"--seed", {"--seed=2"}},
        {"--json", {"--json"}},
        {"--trace", {"--trace"}},
        {"--yes", {"--yes"}},
        {"--password-file", {"--password-file", file}},
        {"--help", {"--help"}},
        {"--help-all", {"--help-all"}},
        {"--version", {"--version"}},
    };
    // The rows are held against the tool's own help: an option listed there without a row above
    // fails the test by name.
    const Result top = Uhf({"--help"});
    for (const std::string& line : top.OutLines()) {
        const auto at = line.find("--");
        // Option lines start with two spaces and a dash. The long name runs from its two dashes to
        // the next space, so a line that begins "  -V, --version" gives "--version".
        if (line.rfind("  -", 0) != 0 || at == std::string::npos) continue;
        const std::string name = line.substr(at, line.find(' ', at) - at);
        EXPECT_TRUE(globals.count(name)) << "no row for " << name;
    }
    // Commands that would change a tag if they ran. The kill lacks its confirmation, which the
    // --yes row then supplies from in front.
    const std::vector<std::vector<std::string>> requests = {
        {"write", "--single", "--data", "ABCD"},
        {"write-epc", "--single", "--new", "1234", "--yes"},
        {"kill", "--single"},
    };
    // 13 options with 3 requests each make 39 runs, all against the one simulator.
    for (const auto& [name, option] : globals) {
        for (const auto& request : requests) {
            // The reader is the simulator's, unless the row simulates one.
            RunOptions o;
            if (name != "--simulate") o.env = {{"UHF_DEVICE", sim.device()}};
            const auto args = Join(option, Join({"help"}, request));
            SCOPED_TRACE(testing::PrintToString(args));
            const Result r = Uhf(args, o);
            EXPECT_EQ(r.status, 0) << r.err;
            // Not even a warning is expected on stderr, also for the --trace row, where a relayed
            // frame would show.
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(Has(r.out, "Usage: uhf")) << r.out;
            // Words of a command that ran; usage text together with one of them would mean that
            // both happened.
            for (const char* done : {"wrote", "killed", "\"ok\""})
                EXPECT_FALSE(Has(r.out, done)) << r.out;
        }
    }
    // Checked once after all the runs, since the list holds whatever arrived in the whole test.
    // The password file has to stay until here, as its row names it in each run.
    EXPECT_EQ(sim.Requests(), std::vector<std::string>{}) << sim.Trace();
    unlink(file);

    // help's own help, and help of a command followed by its options.
    const Result helpOfHelp = Uhf({"help", "--help"});
    EXPECT_EQ(helpOfHelp.status, 0) << helpOfHelp.err;
    EXPECT_TRUE(Has(helpOfHelp.out, "uhf help [OPTIONS] [COMMAND...]")) << helpOfHelp.out;
    // The options behind the command's name are neither obeyed nor refused: the text equals the
    // one without them.
    EXPECT_EQ(Uhf({"help", "write", "--single", "--data", "ABCD"}).out, Uhf({"help", "write"}).out);
}

// uhf-sim's version and help, and the example its help gives, run as
// written (with the two programs found on PATH).
TEST(ToolCli, TheSimulatorsHelpExampleWorksAsWritten) {
    // Run takes the path of the program to start, so the simulator gets the same checks as the
    // tool.
    for (const char* flag : {"--version", "-V"}) {
        const Result v = tooltest::Run(UHF_SIM_PATH, {flag});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, "uhf-sim " UHF_VERSION_STRING "\n");
    }
    const Result help = tooltest::Run(UHF_SIM_PATH, {"-h"});
    EXPECT_EQ(help.status, 0);
    std::string script;
    bool inExample = false;
    for (const std::string& line : help.OutLines()) {
        // From the heading on, each indented line belongs to the script, with its two spaces of
        // indentation removed. Lines that start at the margin are skipped, the heading among them.
        if (line.rfind("Example, in bash:", 0) == 0) inExample = true;
        if (inExample && line.rfind("  ", 0) == 0) script += line.substr(2) + "\n";
    }
    // Should the heading or the indentation change, the script would be empty, and bash ends an
    // empty script with status 0. This stops the test with the help text instead.
    ASSERT_NE(script.find("uhf info"), std::string::npos) << help.out;
    const std::string tool = UHF_TOOL_PATH, sim = UHF_SIM_PATH;
    RunOptions o;
    // Everything before the last slash of each path is its directory. Both come before the
    // system's, so the example finds the programs under test rather than installed ones.
    o.env = {{"PATH", tool.substr(0, tool.rfind('/')) + ":" + sim.substr(0, sim.rfind('/')) +
                          ":/usr/bin:/bin"}};
    const Result r = tooltest::Run("/bin/bash", {"-c", script}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    // One line from the tool and one from the simulator's side show that the example went through
    // to its end and did not just start.
    EXPECT_NE(r.out.find("power-up: done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("handshake answered"), std::string::npos) << r.out;
}

// The completion, run by bash itself as it runs it on TAB: commands,
// options (a command's own before the global ones) and each kind of value.
TEST(ToolCli, CompletionOffersCommandsOptionsAndValues) {
    const std::string tool = UHF_TOOL_PATH;
    char dir[] = "/tmp/uhf-completion-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string folder = dir;
    // Two files whose names share no beginning, so that a typed prefix picks out one of them and a
    // bare folder offers both.
    std::ofstream(folder + "/password") << "00000000";
    std::ofstream(folder + "/tty-like") << "";
    // The devices probe tries, as it finds them on this machine.
    std::string devices;
    for (const char* pattern :
         {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/ttyS*"}) {
        glob_t g{};
        // glob returns non-zero when nothing matches, and the pattern then adds nothing. On a
        // machine without such devices the whole list stays empty, and an empty offer is what the
        // rows below expect.
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i)
                devices += (devices.empty() ? "" : " ") + std::string(g.gl_pathv[i]);
        globfree(&g);
    }
    // The options of read itself, in the order the completion gives them; the row for "uhf read
    // --" expects the global ones after them.
    const std::string own = "--epc --pc --single --bank --word --words --help";
    // A line that ends in a space asks for a new word, one that does not asks to finish the last
    // word. So "--bank " offers all four banks and "--bank t" only tid.
    const struct {
        std::string line;  // what is typed before TAB
        std::string offered;
    } cases[] = {
        {"uhf sel", "select"},
        {"uhf write-e", "write-epc"},
        {"uhf --json select a", "add"},
        {"uhf select add --lea", "--leading"},
        {"uhf inventory --dur", "--duration"},
        {"uhf read --bank ", "reserved epc tid user"},
        {"uhf --simulate read --bank t", "tid"},
        {"uhf --baud ", "9600 19200 57600 115200"},
        {"uhf lock --rule user=perma", "user=permaopen user=permalocked"},
        {"uhf lock --rule k", "kill=open kill=secured kill=permaopen kill=permalocked"},
        {"uhf help ",
         "info power frequency inventory buffered read write erase lock kill "
         "write-epc select probe power-up power-down lines port completion help"},
        {"uhf help sel", "select"},
        {"uhf --json help select ", "add list delete choose"},
        {"uhf read --", own + " --version --help-all --device --baud --crc --simulate --tags "
                              "--seed --json --trace --yes --password-file"},
        {"uhf read --epc ", ""},
        {"uhf power ",
         "--help --version --help-all --device --baud --crc --simulate --tags --seed "
         "--json --trace --yes --password-file"},
        {"uhf --device ", devices},
        {"uhf probe ", devices},
        {"uhf --device " + folder + "/tt", folder + "/tty-like"},
        {"uhf --password-file " + folder + "/pa", folder + "/password"},
        {"uhf kill --password-file " + folder + "/", folder + "/password " + folder + "/tty-like"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // In the script $0 is the tool and $1 the typed line. Splitting the line into words loses
        // a trailing space, so an empty word is added for it: "uhf read --bank " becomes uhf,
        // read, --bank and an empty word, with COMP_CWORD 3, while "uhf sel" has COMP_CWORD 1. The
        // offers come back on one line, joined by spaces.
        const Result r = tooltest::Run(
            "/bin/bash", {"-c",
                          "source <(\"$0\" completion); COMP_WORDS=($1); [[ $1 == *' ' ]] && "
                          "COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _uhf; "
                          "echo \"${COMPREPLY[*]}\"",
                          tool, c.line});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Drops the newline that echo adds, which is there even when nothing is offered.
        std::string offered = r.out.substr(0, r.out.size() - 1);
        // File names come in the order of the directory.
        if (c.line.back() == '/') {
            // Only the row that ends in a slash comes here. Its offers are put one to a line,
            // sorted and joined again, which gives password before tty-like as the row has it.
            auto words = Lines(std::regex_replace(offered, std::regex(" "), "\n"));
            std::sort(words.begin(), words.end());
            offered = words.empty() ? "" : words[0] + (words.size() > 1 ? " " + words[1] : "");
        }
        EXPECT_EQ(offered, c.offered);
    }
    // rmdir removes only an empty directory, so the two files go first.
    unlink((folder + "/password").c_str());
    unlink((folder + "/tty-like").c_str());
    rmdir(dir);
}

// The option names ("--bank") a help text lists before `end`.
std::vector<std::string> OptionsOf(const std::string& help, const std::string& end) {
    // The order of the help is kept. When `end` does not occur, find gives npos and the whole text
    // is read.
    std::vector<std::string> names;
    for (const std::string& line : Lines(help.substr(0, help.find(end)))) {
        const auto at = line.find("--");
        if (line.rfind("  -", 0) != 0 || at == std::string::npos) continue;
        // The name ends at a space, a comma or an equals sign. For "  --bank BANK" it starts at 2
        // and the space is at 8, so six characters are taken: "--bank".
        names.push_back(line.substr(at, line.find_first_of(" ,=", at) - at));
    }
    return names;
}

// Whether a man page's `text` has an entry for `option`: a line that
// starts with it, or with a short name and it ("-V, --version").
bool ListsOption(const std::string& text, const std::string& option) {
    for (const std::string& line : Lines(text)) {
        // A blank line has no first character other than a space; the minimum turns npos into the
        // line's length, which gives an empty entry instead of an exception.
        const std::string entry = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        // Position 0 is the option at the start of the entry; otherwise the option must follow a
        // comma and a space.
        const auto at = entry.rfind(option, 0) == 0 ? 0 : entry.find(", " + option);
        // A match further along counts only when the entry itself starts with a dash. Running text
        // that mentions the option after a comma is thus no entry for it.
        if (at == std::string::npos || (at != 0 && entry[0] != '-')) continue;
        // The 2 covers the comma and the space. In "-V, --version" they are found at 2, so the end
        // is 2 + 2 + 9 = 13, the length of the entry.
        const auto end = at + (at == 0 ? 0 : 2) + option.size();
        // The name must end here, or "--word" would be found in the entry of "--words".
        if (end == entry.size() || entry[end] == ' ') return true;
    }
    return false;
}

// The man pages as man shows them: their sections, every command of the
// tool's help in uhf(1) with every option its help lists, and every option
// of uhf-sim in uhf-sim(1).
TEST(ToolCli, ManPagesHoldEveryCommandAndOption) {
    const std::string tool = UHF_TOOL_PATH;
    const std::string dir = tool.substr(0, tool.rfind('/') + 1);
    // Renders a page from its file with -l. The great width keeps an entry or a sentence on one
    // line, where the searches below expect it, and the C locale keeps the output to plain
    // characters. The lambda returns a value, so it can use EXPECT but not ASSERT.
    const auto man = [](const std::string& page) {
        RunOptions o;
        o.env = {{"MANWIDTH", "1000"}, {"LC_ALL", "C"}};
        const Result r = tooltest::Run("/usr/bin/man", {"-l", page}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string uhf = man(dir + "uhf.1");
    // With a newline on both sides a name counts only as a heading alone at the margin, not as a
    // word in the text.
    for (const char* section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "GLOBAL OPTIONS", "COMMANDS", "EXAMPLES",
          "JSON OUTPUT", "ENVIRONMENT", "FILES", "EXIT STATUS", "SEE ALSO"})
        EXPECT_TRUE(Has(uhf, std::string("\n") + section + "\n")) << section;
    for (const char* text : {"UHF_ACCESS_PASSWORD", "uhf/config", "\"ok\"", "uhf-sim(1)",
                             "  4  kill, lock or write-epc", UHF_VERSION_STRING})
        EXPECT_TRUE(Has(uhf, text)) << text;
    // Global options are looked for only before the COMMANDS section, so an entry under some
    // command cannot stand in for a missing global one.
    for (const std::string& option : OptionsOf(Uhf({"--help"}).out, "Subcommands:"))
        EXPECT_TRUE(ListsOption(uhf.substr(0, uhf.find("\nCOMMANDS\n")), option)) << option;
    // The commands as the tool's help lists them, and select's.
    std::vector<std::string> commands;
    const std::string top = Uhf({"--help"}).out;
    const auto list = top.find("Subcommands:");
    // The list runs from its heading to the first blank line.
    for (const std::string& line : Lines(top.substr(list, top.find("\n\n", list) - list))) {
        // A command starts right after two spaces. Lines indented deeper continue a description,
        // and the heading has no indentation; both are skipped.
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
        const std::string name = line.substr(2, line.find(' ', 2) - 2);
        commands.push_back(name);
        // The tool's own help lists select alone, so its four subcommands are added by hand; a new
        // one needs a place here.
        if (name == "select")
            for (const char* sub : {"add", "list", "delete", "choose"})
                commands.push_back(name + " " + sub);
    }
    // Without this a changed help layout could leave the list empty and the loop below would pass
    // without a check. The completion test names 19 commands, and select's four make 23.
    ASSERT_GT(commands.size(), 20u);
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The newline after the name keeps "select" from matching the heading of "select add".
        const auto at = uhf.find("\n   uhf " + command + "\n");
        ASSERT_NE(at, std::string::npos);
        // The section ends at the next command's heading. The last command has none after it, and
        // its section then runs to the end of the page.
        const std::string section = uhf.substr(at, uhf.find("\n   uhf ", at + 1) - at);
        std::vector<std::string> words;
        // Splits the name at its spaces, because help takes each word as an argument of its own.
        // For "select add" the space is at 6: "select" is taken, `from` becomes 7, no further
        // space is found and "add" ends the loop.
        for (std::size_t from = 0, space; from <= command.size(); from = space + 1) {
            space = command.find(' ', from);
            words.push_back(
                command.substr(from, space == std::string::npos ? space : space - from));
            if (space == std::string::npos) break;
        }
        for (const std::string& option :
             OptionsOf(Uhf(Join({"help"}, words)).out, "Global options"))
            // The help options are global ones.
            if (option != "--help" && option != "--help-all") {
                // Looked for in the command's own section, so the same option described under
                // another command does not count.
                EXPECT_TRUE(ListsOption(section, option)) << option;
            }
    }

#ifdef UHF_TOOL_MAN_PAGES
    // The simulator's page is checked only in builds that define UHF_TOOL_MAN_PAGES.
    const std::string sim = man(dir + "uhf-sim.1");
    EXPECT_TRUE(Has(sim, "\nSYNOPSIS\n       uhf-sim [OPTIONS]\n")) << sim;
    EXPECT_TRUE(Has(sim, "\nSEE ALSO\n       uhf(1)")) << sim;
    // The options end where the help turns to the tag file.
    for (const std::string& option :
         OptionsOf(tooltest::Run(UHF_SIM_PATH, {"--help"}).out, "\nTag file:"))
        EXPECT_TRUE(ListsOption(sim, option)) << option;
#endif
}

// A full disk on stdout is a failure with a message, not a success.
TEST(ToolCli, AFailedWriteOfTheOutputExitsWithStatus1) {
    // $1 stands unquoted in the script, so the empty value disappears instead of becoming an empty
    // argument.
    for (const char* json : {"", "--json"}) {
        const Result r = tooltest::Run(
            "/bin/bash", {"-c", "\"$0\" --simulate $1 info > /dev/full", UHF_TOOL_PATH, json});
        // Every write to /dev/full fails with ENOSPC, whose message is the end of the expected
        // line. The message goes to stderr in both forms, since stdout cannot carry it, not even
        // as JSON.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("uhf: cannot write the output: No space left on device"),
                  std::string::npos)
            << r.err;
    }
}

// A standard stream closed by the caller is /dev/null to the programs: no
// port lands on it. A closed stdout is an output that could not be
// written; a closed stdin or stderr changes nothing.
TEST(ToolCli, ClosedStandardStreamsNeverBecomeThePort) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    // `error` is all that stderr may hold, and `printed` tells whether the reader's information
    // came out on stdout. With all three streams closed there is nowhere left for a message, so
    // the status alone reports the failure.
    const struct {
        const char* redirection;
        int status;
        const char* error;
        bool printed;
    } cases[] = {
        {"<&-", 0, "", true},
        {">&-", 1, "uhf: cannot write the output: standard output is closed\n", false},
        {"2>&-", 0, "", true},
        {"<&- >&- 2>&-", 1, "", false},
    };
    for (const auto& c : cases) {
        for (const char* json : {"", "--json"}) {
            SCOPED_TRACE(std::string(c.redirection) + " " + json);
            // The redirection is part of the script's text, so bash itself closes the streams
            // before it starts the tool. The device is quoted and stays one argument, while an
            // empty $2 disappears.
            const Result r = tooltest::Run(
                "/bin/bash", {"-c", "\"$0\" --device \"$1\" $2 info " + std::string(c.redirection),
                              UHF_TOOL_PATH, sim.device(), json});
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, c.error);
            // UHFSIM is in what info prints about the simulated module, so it stands for the
            // output as a whole.
            EXPECT_EQ(Has(r.out, "UHFSIM"), c.printed) << r.out;
        }
    }
    // Only the tool's own requests reached the module: the connect's stop
    // and handshake first every time, and nothing it printed.
    const auto requests = sim.Requests();
    // The checks below read the first two entries, so they have to exist.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(Has(requests[0], "StopGet")) << requests[0];
    EXPECT_TRUE(Has(requests[1], "Handshake")) << requests[1];
    // Had stdout or stderr landed on the port's descriptor, the tool's own words would have
    // reached the module and shown in the simulator's trace.
    for (const char* text : {"device", "firmware", "\"ok\"", "malformed", "noise"})
        EXPECT_FALSE(Has(sim.Trace(), text)) << sim.Trace();

    // The simulator's trace would go into its pseudo-terminal's master,
    // among the module's answers: the tool's trace shows what came.
    ExternalSim quiet({}, true);
    ASSERT_TRUE(quiet.ok());
    // Seven lines are expected on stderr: one from the relay, then three exchanges of a request
    // and an answer, 1 + 3 * 2.
    const Result r = Uhf({"--device", quiet.device(), "--trace", "power"});
    EXPECT_EQ(r.status, 0) << r.err;
    // What the relay says, then the stop, the handshake and the call, both
    // ways.
    EXPECT_EQ(r.ErrLines().size(), 7u) << r.err;
    // A line of the simulator's own would mean that its trace went into the port.
    EXPECT_FALSE(Has(r.err, "sim")) << r.err;
}

// A --device the library refuses (an empty path, one too long) is a usage
// error before anything is opened, never the reader of the environment.
TEST(ToolCli, ARefusedDeviceIsAUsageErrorAndNoOtherReaderIsUsed) {
    // A working reader stands behind both environment variables. If the tool fell back to it, the
    // command would succeed and the module would record requests, so a wrong choice cannot go
    // unnoticed.
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    RunOptions o;
    o.env = {{"UHF_DEVICE", sim.device()}, {"UHF_DEVICE_COM4", sim.device()}};
    const struct {
        // Five characters of "/dev/" and 4091 more make 4096, one above the longest path accepted.
        std::vector<std::string> device;
        const char* message;
    } cases[] = {
        {{"--device", ""}, "uhf: --device: the library refuses an empty device path\n"},
        {{"--device="}, "uhf: --device: the library refuses an empty device path\n"},
        {{"--device", "/dev/" + std::string(4091, 'x')},
         "uhf: --device: the library refuses a device path of 4096 bytes (at most 4095)\n"},
    };
    for (const auto& c : cases) {
        // The confirmed kill would do the most harm on the wrong reader. The --trace row goes by
        // the relay, which opens the port itself and so needs the same refusal.
        for (const auto& command : std::vector<std::vector<std::string>>{
                 {"kill", "--single", "--yes"}, {"info"}, {"--trace", "power"}}) {
            const auto args = Join(c.device, command);
            SCOPED_TRACE(testing::PrintToString(command));
            const Result r = Uhf(args, o);
            EXPECT_EQ(r.status, 2);
            // The whole of stderr is compared, so a trace line or a second message fails the test
            // too.
            EXPECT_EQ(r.err, c.message);
        }
    }
    // One check covers all the runs above: the reader of the environment must not have seen a
    // single request.
    EXPECT_EQ(sim.Requests(), std::vector<std::string>{}) << sim.Trace();
}

// One command line the tool must refuse, together with what its error has to say.
struct BadCase {
    // These follow --simulate and --trace, which the test puts in front; that is why a row with
    // --device alone conflicts. In the --pc row, the top five bits of 3000 hex are 00110, six
    // words, while the EPC 1234 is one word. The same five bits limit an EPC to 31 words, or 62
    // bytes.
    std::vector<std::string> args;
    const char* message;  // a part of the one-line error
};

// Every one of these is refused before the simulated module even starts:
// with --trace, anything sent would show on stderr.
const BadCase kBadCases[] = {
    {{"read", "--epc", "12G4"}, "--epc: \"12G4\" is not hexadecimal"},
    {{"read", "--epc", "123"}, "odd number of hex digits"},
    {{"read", "--epc", "12"}, "--epc: 1 byte given, 2 to 62 bytes expected"},
    {{"read", "--epc", "123456"}, "--epc: 3 bytes is not a whole number of 16-bit words"},
    {{"read", "--epc", std::string(128, '0')}, "--epc: 64 bytes given, 2 to 62 bytes expected"},
    {{"read", "--epc", "1234", "--single"}, "either --epc or --single"},
    {{"read", "--bank", "tid"}, "name the tag with --epc"},
    {{"read", "--epc", "1234", "--bank", "flash"}, "--bank: \"flash\" is not a memory bank"},
    {{"read", "--epc", "1234", "--word", "16384"}, "--word: 16384 is out of range"},
    {{"read", "--epc", "1234", "--words", "0"}, "--words: 0 is out of range"},
    {{"read", "--epc", "1234", "--words", "63"}, "do not fit one answer"},
    {{"read", "--epc", "1234", "--pc", "3000"}, "announces 6 EPC words, the EPC has 1"},
    {{"read", "--epc", "1234", "--pc", "08"}, "--pc: 1 byte given, 2 bytes expected"},
    {{"write", "--epc", "1234", "--data", "123"}, "odd number of hex digits"},
    {{"write", "--epc", "1234"}, "give the words to write with --data"},
    {{"write", "--single", "--data", std::string(240, 'A')}, "do not fit one request"},
    {{"erase", "--epc", "1234"}, "give the number of words with --words"},
    {{"lock", "--epc", "1234", "--payload", "0102"}, "--payload: 2 bytes given, 3 bytes expected"},
    {{"lock", "--epc", "1234", "--rule", "user=frozen"},
     "--rule: \"user=frozen\" is not AREA=ACTION"},
    {{"lock", "--epc", "1234", "--rule", "user=open", "--rule", "user=secured"},
     "user is given twice"},
    {{"lock", "--epc", "1234"}, "either --payload HEX"},
    {{"lock", "--epc", "1234", "--payload", "100000", "--yes"},
     "--payload: 100000 is out of range: a lock payload has 20 bits"},
    {{"lock", "--single", "--rule", "user=secured"},
     "confirm with --yes (there is no terminal to ask on)"},
    {{"kill", "--epc", "1234"}, "confirm with --yes (there is no terminal to ask on)"},
    {{"write-epc", "--epc", "1234", "--yes"}, "give the new EPC with --new"},
    {{"write-epc", "--epc", "1234", "--new", "123456", "--yes"},
     "--new: 3 bytes is not a whole number of 16-bit words"},
    {{"write-epc", "--single", "--new", std::string(128, 'A'), "--yes"},
     "--new: 64 bytes is longer than a PC can announce (31 words)"},
    {{"write-epc", "--single", "--new", "1234"},
     "confirm with --yes (there is no terminal to ask on)"},
    {{"power", "256"}, "power: 256 is out of range"},
    {{"power", "0x1G"}, "power: \"0x1G\" is not a number"},
    {{"frequency", "--plan", "4"}, "--plan: 4 is out of range"},
    {{"frequency", "0102"}, "frequency record: 2 bytes given, 7 bytes expected"},
    {{"frequency", "--plan", "1", "00016905100200"}, "either --plan or a record"},
    {{"inventory", "--duration", "0"}, "--duration: 0 is out of range"},
    {{"inventory", "--duration", "1e3"}, "is not a number of seconds"},
    {{"inventory", "--count", "0"}, "--count: 0 is out of range"},
    {{"inventory", "--single", "--count", "3"}, "--single takes no"},
    {{"buffered", "--arguments", "000000"}, "--arguments: 3 bytes given, 4 bytes expected"},
    {{"select", "add"}, "--leading is required"},
    {{"select", "add", "--leading", "00000000"}, "--leading: 4 bytes given, 5 bytes expected"},
    {{"select", "add", "--leading", "0000000001", "--mask", "11", "--bits", "9"},
     "9 bits need 2 mask bytes"},
    {{"select", "delete", "256"}, "ARG: 256 is out of range"},
    {{"select"}, "select: a command is needed: add, list, delete or choose"},
    {{"select", "lst"}, "select: unknown command 'lst' (did you mean 'list'?)"},
    {{"inventroy"}, "unknown command 'inventroy' (did you mean 'inventory'?)"},
    {{"inventory", "--cuont", "3"},
     "inventory: unknown option '--cuont' (did you mean '--count'?)"},
    {{"read", "--single", "--bnak=tid"}, "unknown option '--bnak' (did you mean '--bank'?)"},
    {{"help", "inventroy"}, "help: unknown command 'inventroy' (did you mean 'inventory'?)"},
    {{"info", "extra"}, "info: unexpected argument 'extra'"},
    {{"lines", "1=off"}, "line 1 is the module's supply"},
    {{"lines", "0=off", "3=on"}, "line 0 enables the module"},
    {{"lines", "16=on"}, "line: 16 is out of range"},
    {{"lines", "3=maybe"}, "neither on nor off"},
    {{"lines", "3"}, "is not LINE=on|off"},
    {{"port", "4"}, "channel: 4 is out of range"},
    {{"--baud", "38400", "info"}, "--baud: 38400 is not one of"},
    {{"--tags", "many", "info"}, "--tags: \"many\" is not a number"},
    {{"--frobnicate", "info"}, "unknown option '--frobnicate'"},
    {{}, "no command given (uhf help lists them)"},
    {{"--device", "/dev/null", "info"}, "--simulate and --device exclude each other"},
    {{"--password-file", "/nonexistent/password", "read", "--single"},
     "--password-file: cannot read"},
};

// Each row is run twice, as text and with --json. A new row in the table needs nothing more here.
TEST(ToolCli, BadArgumentsExitWithStatus2AndOneLineBeforeAnythingIsSent) {
    for (const BadCase& c : kBadCases) {
        const auto args = Join({"--simulate", "--trace"}, c.args);
        SCOPED_TRACE(testing::PrintToString(args));
        const Result r = Uhf(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Exactly one line is also the proof that nothing was sent, as each traced frame would add
        // a line of its own.
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        // The message must start with the program's name; the row's part may stand anywhere after
        // it.
        EXPECT_EQ(r.err.rfind("uhf: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

        // With --json the same error is also one object on stdout.
        const Result j = Uhf(Join({"--json"}, args));
        // The status stays the same with --json; just the form of the report changes.
        EXPECT_EQ(j.status, 2);
        const auto objects = j.Json();
        // One object and no more, so a script can parse stdout whole, whatever the tool was asked
        // to do.
        ASSERT_EQ(objects.size(), 1u) << j.out;
        EXPECT_EQ(objects[0]["ok"], false);
        EXPECT_EQ(objects[0]["error"]["kind"], "usage");
    }
}

// Each bad value is given in both ways, through the environment and through a file, because each
// has to keep it out of the message.
TEST(ToolCli, BadPasswordsAreRefusedWithoutShowingThem) {
    // Too short, too long, and the right length with a character that is no hex digit. The message
    // gives the number of digits instead of the value.
    const struct {
        std::string value;
        const char* message;
    } cases[] = {{"1234", "8 hex digits (4 bytes), 4 given"},
                 {"12345678AB", "8 hex digits (4 bytes), 10 given"},
                 {"1234567G", "not hexadecimal"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RunOptions o;
        o.env = {{"UHF_ACCESS_PASSWORD", c.value}};
        const Result r = Uhf({"--simulate", "--trace", "read", "--single", "--bank", "user"}, o);
        EXPECT_EQ(r.status, 2);
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The value itself must not appear anywhere on stderr, where it could end up in a log or
        // on a screen.
        EXPECT_EQ(r.err.find(c.value), std::string::npos) << r.err;

        char path[] = "/tmp/uhf-password-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The file holds the value alone, without a newline, so the count in the message is the
        // count in the table.
        ASSERT_EQ(write(fd, c.value.data(), c.value.size()), static_cast<ssize_t>(c.value.size()));
        close(fd);
        // kill comes with its confirmation, so the password is the one thing left to refuse.
        const Result f = Uhf({"--simulate", "--password-file", path, "kill", "--single", "--yes"});
        unlink(path);
        EXPECT_EQ(f.status, 2);
        EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
        EXPECT_EQ(f.err.find(c.value), std::string::npos) << f.err;
    }
}

TEST(ToolCli, BadArgumentsSendNothingToARealPort) {
    ExternalSim sim;
    ASSERT_TRUE(sim.ok());
    // The values 3 and 2 for --tags and --seed are not out of range; they stand here beside a real
    // device and without --simulate.
    const std::vector<std::vector<std::string>> bad = {
        {"read", "--epc", "XYZ"},     {"power", "300"},        {"kill", "--single"},
        {"frequency", "--plan", "9"}, {"--tags", "3", "info"}, {"info", "--seed", "2"}};
    for (const auto& args : bad) {
        // The device exists and would answer, so a refusal that came too late would leave its
        // requests in the simulator's list.
        const Result r = Uhf(Join({"--device", sim.device()}, args));
        EXPECT_EQ(r.status, 2) << r.err;
        // And through the relay of --trace.
        const Result t = Uhf(Join({"--device", sim.device(), "--trace"}, args));
        EXPECT_EQ(t.status, 2) << t.err;
    }
    // The first requests the module ever sees are the connect's stop and
    // handshake of this run.
    const Result ok = Uhf({"--device", sim.device(), "power"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    const auto requests = sim.Requests();
    // Exactly the three requests of that last run: stop, handshake and the power query. Anything
    // sent by a refused command would raise the count or come first.
    ASSERT_EQ(requests.size(), 3u) << sim.Trace();
    EXPECT_NE(requests[0].find("StopGet"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("Handshake"), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("GetPower"), std::string::npos) << requests[2];
}

// The tool's own terminal, named by its path or as /dev/tty, is never
// taken for the reader's port: not by the library, not by the relay of
// --trace, which opens the port itself. Nothing is written to it but the
// tool's message.
TEST(ToolCli, ItsOwnTerminalIsNeverTheReadersPort) {
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "--trace" : "");
        RunOptions o;
        // All three streams are the terminal, so the message is read back from r.tty and not from
        // r.err.
        o.terminal = Terminal{.in = true, .out = true, .err = true};
        std::vector<std::string> args{"--device", "/dev/tty", "info"};
        // Position 2 is just behind the value of --device, which gives --device /dev/tty --trace
        // info.
        if (trace) args.insert(args.begin() + 2, "--trace");
        const Result r = Uhf(args, o);
        EXPECT_EQ(r.status, 3) << r.tty;
        EXPECT_NE(r.tty.find("not a serial device"), std::string::npos) << r.tty;
        // Neither the traced name of a request nor the bytes of a frame may show on the terminal;
        // the tool has to refuse it before it sends.
        EXPECT_EQ(r.tty.find("Handshake"), std::string::npos) << r.tty;
        EXPECT_EQ(r.tty.find("\xAA"), std::string::npos) << "a frame was written to the terminal";
    }
}

TEST(ToolCli, UnreachableReadersExitWithStatus3AndSayWhy) {
    // A regular file opens without an error, so this case reaches the check for a serial device
    // rather than the one for a missing path.
    char file[] = "/tmp/uhf-not-a-port-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // A terminal with nobody behind it: opens, but the handshake is not answered.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // Copied into a string at once, as ptsname gives a pointer to a buffer that a later call may
    // overwrite.
    const std::string silent = ptsname(master);

    // The messages name the cause and, for a silent module, the path and the speed and form that
    // were tried, since a wrong speed looks the same as no module.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--device", "/nonexistent/ttyUSB9", "info"},
         "cannot open /nonexistent/ttyUSB9: no such device"},
        {{"--device", file, "power"}, "not a serial device"},
        {{"--device", silent, "info"}, "no answer from the module on " + silent},
        {{"--device", silent, "--baud", "9600", "--crc", "power"}, "at 9600 baud in CRC form"},
        {{"--device", "/nonexistent/ttyUSB9", "--trace", "info"}, "no such device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result r = Uhf(c.args);
        EXPECT_EQ(r.status, 3);
        // Holds for the --trace row too: a port that cannot be opened yields the error alone and
        // no traced frame.
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        const Result j = Uhf(Join({"--json"}, c.args));
        EXPECT_EQ(j.status, 3);
        const auto objects = j.Json();
        ASSERT_EQ(objects.size(), 1u) << j.out;
        // The kind is "device" here where a refused command line has "usage", so a script can tell
        // the two apart without reading the text.
        EXPECT_EQ(objects[0]["error"]["kind"], "device");
        EXPECT_TRUE(objects[0]["error"].contains("reason")) << j.out;
    }
    // No reader chosen at all: the default tried, and how to choose one.
    RunOptions none;
    // A configuration folder that does not exist keeps a file of the user who runs the tests from
    // choosing a reader.
    none.env = {{"XDG_CONFIG_HOME", "/nonexistent/config"}};
    const Result unset = Uhf({"info"}, none);
    EXPECT_EQ(unset.status, 3);
    for (const char* part :
         {"/dev/ttyS3", "no reader was chosen, so the library's default was tried",
          "--device PATH, UHF_DEVICE=PATH or device = \"PATH\" in /nonexistent/config/uhf/config",
          "uhf probe finds readers, uhf probe --save"})
        EXPECT_TRUE(Has(unset.err, part)) << unset.err;
    // UHF_DEVICE_COM4 names the port when --device does not.
    RunOptions o;
    o.env = {{"UHF_DEVICE_COM4", "/nonexistent/ttyACM7"}};
    // The path in the message shows that the variable was used, as the default would have named
    // /dev/ttyS3.
    const Result e = Uhf({"info"}, o);
    EXPECT_EQ(e.status, 3);
    EXPECT_NE(e.err.find("/nonexistent/ttyACM7"), std::string::npos) << e.err;
    // Kept open until all the cases have run: with the master closed, the terminal would be hung
    // up instead of silent.
    close(master);
    unlink(file);
}

}  // namespace
}  // namespace tooltest
