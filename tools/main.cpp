// uhf: the command-line tool over libuhf's public C interface. Finds tags,
// reads and writes them, and sets up the reader, on a real serial port or
// on the simulated module started in-process (--simulate).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "cli.h"
#include "commands.h"
#include "gen2.h"
#include "man_page.h"
#include "report.h"
#include "signals.h"
#include "standard_streams.h"
#include "uhf.h"

namespace {

using namespace uhftool;

// Serves both as the footer of the help and as text for the man page. The numbers are those of the
// kExit constants in errors.h, so a change there has to be repeated here.
constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  success\n"
    "  1  the module or a tag refused or failed the operation (the message names the\n"
    "     library call and, for tag memory, the error code and its Gen-2 meaning)\n"
    "  2  bad command line: unknown option, bad hexadecimal, length or range; nothing was sent\n"
    "  3  the reader cannot be reached: the port (or the I/O control driver) cannot be\n"
    "     opened, or the module does not answer the handshake\n"
    "  4  kill, lock or write-epc not confirmed at the prompt; the tag was not changed\n"
    "  130  interrupted (Ctrl-C) while waiting: what the module was doing was stopped\n"
    "\n"
    "Passwords come from --password-file FILE or from UHF_ACCESS_PASSWORD (read, write,\n"
    "erase, lock) and UHF_KILL_PASSWORD (kill), 8 hex digits; they are never printed, and a\n"
    "trace shows them as ********. Without either the password is 00000000.\n"
    "The port is --device PATH, else $UHF_DEVICE, else the device of the config file\n"
    "($XDG_CONFIG_HOME/uhf/config or ~/.config/uhf/config, TOML: device = \"PATH\",\n"
    "baud = RATE, crc = true|false), else the library's $UHF_DEVICE_COM4, else /dev/ttyS3.\n"
    "uhf info says which one was used; uhf probe --save finds a reader and writes the file.";

// What each option's value is, for the help text.
void NameTypes(CLI::App* app) {
    // check_lname matches whole names, so --argument does not catch --arguments. A name has one
    // type in all the commands that use it: --count is N for both inventory and buffered. An
    // option without an entry, such as the flag --crc, keeps the type text CLI11 gave it.
    static const std::pair<const char*, const char*> kTypes[] = {{"--device", "PATH"},
                                                                 {"--baud", "RATE"},
                                                                 {"--tags", "N"},
                                                                 {"--seed", "S"},
                                                                 {"--password-file", "FILE"},
                                                                 {"--plan", "N"},
                                                                 {"--duration", "S"},
                                                                 {"--count", "N"},
                                                                 {"--argument", "BYTE"},
                                                                 {"--arguments", "HEX"},
                                                                 {"--first", "N"},
                                                                 {"--wait", "S"},
                                                                 {"--epc", "HEX"},
                                                                 {"--new", "HEX"},
                                                                 {"--pc", "HEX"},
                                                                 {"--bank", "BANK"},
                                                                 {"--word", "N"},
                                                                 {"--words", "N"},
                                                                 {"--data", "HEX"},
                                                                 {"--payload", "HEX"},
                                                                 {"--rule", "AREA=ACTION"},
                                                                 {"--leading", "HEX"},
                                                                 {"--pointer", "N"},
                                                                 {"--mask", "HEX"},
                                                                 {"--bits", "N"},
                                                                 {"--trailing", "BYTE"}};
    for (CLI::Option* option : app->get_options()) {
        if (option->get_positional()) {
            option->type_name("");
            continue;
        }
        for (const auto& [name, type] : kTypes)
            if (option->check_lname(name + 2)) option->type_name(type);
    }
    // The empty filter makes get_subcommands return every defined subcommand; the call without an
    // argument returns only those parsed, and there are none yet. The recursion reaches the
    // subcommands of select.
    for (CLI::App* sub : app->get_subcommands({})) NameTypes(sub);
}

// Each command's global options and example, for its help.
const std::vector<CommandHelp> kCommandHelp = {
    {"info", kReaderOptions, "uhf --device /dev/ttyUSB0 info"},
    {"power", kReaderOptions, "uhf --simulate power 20"},
    {"frequency", kReaderOptions, "uhf --simulate frequency --plan 2"},
    {"inventory", kReaderOptions, "uhf --simulate inventory --duration 5"},
    {"buffered", kReaderOptions, "uhf --simulate buffered --wait 2"},
    {"read", kReaderOptions | kPasswordOption, "uhf --simulate read --single --bank tid"},
    {"write", kReaderOptions | kPasswordOption,
     "uhf --simulate write --single --bank user --word 4 --data 1234ABCD"},
    {"erase", kReaderOptions | kPasswordOption,
     "uhf --simulate erase --single --bank user --words 4"},
    {"lock", kReaderOptions | kPasswordOption | kYesOption,
     "uhf --device /dev/ttyUSB0 lock --epc E2001122334455667788AABB --rule user=secured"},
    {"kill", kReaderOptions | kPasswordOption | kYesOption,
     "UHF_KILL_PASSWORD=11223344 uhf --device /dev/ttyUSB0 kill --epc E2001122334455667788AABB"},
    {"write-epc", kReaderOptions | kPasswordOption | kYesOption,
     "uhf --device /dev/ttyUSB0 write-epc --epc E2001122334455667788AABB --new 300833B2DDD90140"},
    {"select", kReaderOptions, "uhf --device /dev/ttyUSB0 select list"},
    {"select add", kReaderOptions,
     "uhf --device /dev/ttyUSB0 select add --leading 0000000001 --pointer 32 --mask 684E"},
    {"select list", kReaderOptions, "uhf --device /dev/ttyUSB0 select list"},
    {"select delete", kReaderOptions, "uhf --device /dev/ttyUSB0 select delete 0xFF"},
    {"select choose", kReaderOptions, "uhf --device /dev/ttyUSB0 select choose 0 1"},
    {"probe", kJsonOption, "uhf probe /dev/ttyUSB0 /dev/ttyUSB1"},
    {"power-up", kSimulateOptions | kJsonOption, "uhf power-up"},
    {"power-down", kSimulateOptions | kJsonOption, "uhf power-down"},
    {"lines", kSimulateOptions | kJsonOption, "uhf lines 3=on 12=off"},
    {"port", kSimulateOptions | kJsonOption, "uhf port 1"},
    {"help", 0, "uhf help inventory"},
    {"completion", 0, "uhf completion > ~/.local/share/bash-completion/completions/uhf"},
};

// The command line with "--name=" split into "--name" and an empty value:
// CLI11 would take the next word for the value.
std::vector<std::string> EmptyValuesSplit(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        // "--epc=" has its first '=' at 5 and a size of 6, so it becomes "--epc" and "".
        // "--epc=12" and "--a=b=" pass unchanged, since their first '=' is not the last character,
        // and "--=" is too short to hold a name. The program's own name at index 0 is never split.
        const bool empty = i > 0 && word.size() > 3 && word.rfind("--", 0) == 0 &&
                           word.find('=') == word.size() - 1;
        words.push_back(empty ? word.substr(0, word.size() - 1) : word);
        if (empty) words.emplace_back();
    }
    return words;
}

// The values the completion offers, from the tables the tool parses them by.
CompletionValues CompletionWords() {
    CompletionValues values;
    std::vector<std::string> banks, rules;
    for (const gen2::Name& bank : gen2::kBanks) banks.push_back(bank.name);
    // Each area is paired with each state, giving words such as user=secured, the form that --rule
    // takes.
    for (const gen2::Name& area : gen2::kLockAreas)
        for (const gen2::Name& state : gen2::kLockStates)
            rules.push_back(std::string(area.name) + "=" + state.name);
    // The keys are spelled as the type names that NameTypes gives --bank, --baud and --rule; the
    // rates repeat kBauds of config_file.cpp.
    values.words = {
        {"BANK", banks}, {"RATE", {"9600", "19200", "57600", "115200"}}, {"AREA=ACTION", rules}};
    values.devicePatterns = ProbePatterns();
    return values;
}

// Looks for the exact word "--json" in the command line before CLI11 parses it, because an error
// in the parse must already be reported in the right form, and common.json is not yet set by then.
bool WantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--json") == 0) return true;
    return false;
}

}  // namespace

// Describes the whole command line to CLI11 and then runs one command. Parsing only chooses: a
// subcommand's callback stores a function in run, which is called after the parse, CheckWords and
// the filling in of the derived fields of common. A mistake on the command line therefore ends the
// tool before a Cmd function is called. Such errors return straight from the first try block;
// those of the command are caught by the second and go on to FinishOutput.
int main(int realArgc, char** realArgv) {
    // A closed stdout is /dev/null from here on, and what goes there is
    // lost: the tool ends saying so, as for a full disk.
    if (uhfcommon::OccupyClosedStandardStreams() & 2u) SetOutputClosed();
    std::vector<std::string> words = EmptyValuesSplit(realArgc, realArgv);
    std::vector<char*> wordPointers;
    // The pointers lead into the strings of words, so words must outlive the parse and must not
    // grow after this loop: a reallocation would move the strings and leave argv dangling.
    for (std::string& w : words) wordPointers.push_back(w.data());
    wordPointers.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    char** argv = wordPointers.data();
    CommonOptions common;
    CLI::App app{"Drives a serial-attached UHF RFID reader module (EPC Gen-2 tags) through libuhf.",
                 "uhf"};
    // CLI11 copies the footer, the extras setting and the fallthrough setting from parent to
    // subcommand when the subcommand is made. They are therefore set ahead of the first
    // add_subcommand; set later, they would reach only the top level.
    app.footer(kExitStatuses);
    app.set_version_flag("-V,--version", "uhf " UHF_VERSION_STRING);
    app.set_help_all_flag("--help-all", "print the help of every command and exit");
    // Words nobody takes are named by CheckWords, with the nearest valid one.
    app.allow_extras();
    // Common options may stand before or after the subcommand.
    app.fallthrough();

    // expected(1) makes one --device take one word, so the words after it stay free for the
    // subcommand and its arguments; TakeAll keeps all the repeats. "--device a --device b" leaves
    // a and b in common.devices.
    app.add_option(
           "--device", common.devices,
           "the reader's serial device, or tcp://HOST:PORT or rfc2217://HOST:PORT for one behind a "
           "serial device server (else $UHF_DEVICE, the config file, the library's default); "
           "inventory takes several")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--baud", common.baud,
                   "9600, 19200, 57600 or 115200 (default: the config file's, else 115200)");
    app.add_flag("--crc", common.crc, "send requests in CRC form");
    app.add_flag("--simulate", common.simulate,
                 "run against a simulated module started in-process");
    app.add_option("--tags", common.tags, "with --simulate: number of simulated tags (default 5)");
    app.add_option("--seed", common.seed,
                   "with --simulate: seed of the simulated tags (default 1)");
    app.add_flag("--json", common.json, "machine-readable output, one JSON object per line");
    app.add_flag("--trace", common.trace, "print every frame both ways, decoded, on stderr");
    app.add_flag("--yes", common.yes, "answer yes to the question of kill, lock and write-epc");
    app.add_option("--password-file", common.passwordFile,
                   "read the password (8 hex digits) from FILE");

    // Holds the command that the callbacks choose, and is empty when none did. The lambdas capture
    // main's locals by reference, which works because run is called before main returns; the
    // option variables below must therefore stay in main's own scope and not move into a helper or
    // an inner block.
    std::function<int()> run;

    auto* info = app.add_subcommand(
        "info", "handshake, version, power, frequency, command and status bytes");
    // The outer lambda is called by app.parse, the inner one by run() further down; in between,
    // CheckWords can still refuse the command line. The commands below have the same shape, apart
    // from select and help, which have no callback.
    info->callback([&] { run = [&] { return CmdInfo(common); }; });

    // Stays empty when VALUE is not given, which is how CmdPower can tell showing the power from
    // setting it.
    std::string powerValue;
    auto* power = app.add_subcommand("power", "show the output power, or set it to VALUE (0..255)");
    power->add_option("VALUE", powerValue, "the power byte, decimal or 0x hex");
    power->callback([&] { run = [&] { return CmdPower(common, powerValue); }; });

    std::string plan, record;
    auto* frequency = app.add_subcommand(
        "frequency", "show the frequency record, or set a preset plan or a record");
    frequency->add_option("--plan", plan, "write preset plan 0..3");
    frequency->add_option("RECORD", record, "write the seven record bytes, hexadecimal");
    frequency->callback([&] { run = [&] { return CmdFrequency(common, plan, record); }; });

    InventoryOptions inv;
    auto* inventory = app.add_subcommand(
        "inventory",
        "continuous inventory: a live table on a terminal, one line per report otherwise");
    inventory->add_flag("--single", inv.single,
                        "one single-shot inventory of whichever tag answers");
    inventory->add_option("--duration", inv.duration,
                          "stop after S seconds: within one report of S while tags answer; with "
                          "none, within the receive deadline (about 0.55 s) after S");
    inventory->add_option("--count", inv.count, "stop once N distinct tags were seen");
    inventory->add_option("--argument", inv.argument,
                          "start the inventory with this argument byte");
    // severalDevices is set as soon as inventory is chosen, so it is in place when CmdInventory
    // gets common; the other callbacks leave it as CommonOptions has it.
    inventory->callback([&] {
        common.severalDevices = true;
        run = [&] { return CmdInventory(common, inv); };
    });

    BufferedOptions buf;
    auto* buffered = app.add_subcommand(
        "buffered", "buffered inventory: start, wait for its status, read the buffer back");
    buffered->add_option("--arguments", buf.arguments,
                         "the four argument bytes, hexadecimal (default 00000000)");
    buffered->add_option("--first", buf.first, "first buffer record to read (default 0)");
    buffered->add_option("--count", buf.count, "records to read (default: as the status reports)");
    buffered->add_option("--wait", buf.wait, "seconds to wait for the status frame (default 5)");
    buffered->callback([&] { run = [&] { return CmdBuffered(common, buf); }; });

    // Adds the options that name a tag, for read, write, erase, lock, kill and write-epc. t is
    // taken by reference because CLI11 keeps hold of its fields and writes to them in the parse,
    // so the argument must be a variable that lives until then. None of the three is marked
    // required, so the parse itself accepts a command that names no tag.
    auto addTag = [](CLI::App* sub, TagOptions& t) {
        sub->add_option("--epc", t.epc, "the tag's EPC, hexadecimal");
        sub->add_option("--pc", t.pc, "the tag's PC word (default: made from the EPC's length)");
        sub->add_flag("--single", t.single, "act on whichever single tag answers");
    };
    // Adds the tag options and the two that say where in memory to start, for read, write and
    // erase. How much is left to the callers: read and erase add --words, write adds --data.
    auto addMemory = [&](CLI::App* sub, MemoryOptions& m) {
        addTag(sub, m.tag);
        sub->add_option("--bank", m.bank, "reserved, epc, tid, user or 0..3 (default user)");
        sub->add_option("--word", m.word, "first word address, 0..16383 (default 0)");
    };

    MemoryOptions rd, wr, er;
    auto* read = app.add_subcommand("read", "read tag memory");
    addMemory(read, rd);
    read->add_option("--words", rd.words, "number of words (default: to the end of the bank)");
    read->callback([&] { run = [&] { return CmdRead(common, rd); }; });

    auto* write = app.add_subcommand("write", "write tag memory");
    addMemory(write, wr);
    write->add_option("--data", wr.data, "the words to write, hexadecimal");
    write->callback([&] { run = [&] { return CmdWrite(common, wr); }; });

    auto* erase = app.add_subcommand("erase", "block-erase tag memory");
    addMemory(erase, er);
    erase->add_option("--words", er.words, "number of words");
    erase->callback([&] { run = [&] { return CmdErase(common, er); }; });

    LockOptions lk;
    auto* lock = app.add_subcommand(
        "lock", "lock tag memory (irreversible with perma actions; asks, or --yes)");
    addTag(lock, lk.tag);
    lock->add_option("--payload", lk.payload, "the three lock payload bytes, hexadecimal");
    lock->add_option(
        "--rule", lk.rules,
        "AREA=ACTION, AREA kill|access|epc|tid|user, ACTION open|secured|permaopen|permalocked");
    lock->callback([&] { run = [&] { return CmdLock(common, lk); }; });

    TagOptions kl;
    auto* kill = app.add_subcommand("kill", "kill a tag for good (asks, or --yes)");
    addTag(kill, kl);
    kill->callback([&] { run = [&] { return CmdKill(common, kl); }; });

    // we.tag names the tag as it is now, we.newEpc what its EPC is to become.
    WriteEpcOptions we;
    auto* writeEpc = app.add_subcommand(
        "write-epc",
        "give a tag a new EPC, its PC's length to match, and read it back (asks, or --yes)");
    addTag(writeEpc, we.tag);
    writeEpc->add_option("--new", we.newEpc, "the new EPC, hexadecimal, whole 16-bit words");
    writeEpc->callback([&] { run = [&] { return CmdWriteEpc(common, we); }; });

    // add, list and choose share sel, since one run carries out a single command. list and choose
    // both bind argument0 and argument1, which are optional in list and required in choose.
    SelectOptions sel;
    std::string deleteArgument;
    // select has no callback of its own, only its four subcommands do, so a bare "uhf select"
    // leaves run empty.
    auto* select = app.add_subcommand("select", "the module's table of Select records");
    auto* selAdd = select->add_subcommand("add", "add a Select record");
    selAdd
        ->add_option("--leading", sel.leading,
                     "the five leading bytes, hexadecimal, as the module reads them (the simulated "
                     "module: slot, length, target, action, bank)")
        ->required()
        ->type_name("HEX");
    selAdd->add_option("--pointer", sel.pointer, "mask position, 0..16383 (sent as an EBV)");
    selAdd->add_option("--mask", sel.mask, "the mask, hexadecimal, at most 32 bytes");
    selAdd->add_option("--bits", sel.bits, "mask length in bits (default: all bits of --mask)");
    selAdd->add_option("--trailing", sel.trailing, "the trailing byte (default 0)");
    selAdd->callback([&] { run = [&] { return CmdSelectAdd(common, sel); }; });
    auto* selList = select->add_subcommand("list", "show the module's Select records");
    selList->add_option("ARG0", sel.argument0, "first argument byte (default 0)");
    selList->add_option("ARG1", sel.argument1, "second argument byte (default 0)");
    selList->callback([&] { run = [&] { return CmdSelectList(common, sel); }; });
    auto* selDelete = select->add_subcommand("delete", "delete Select records");
    selDelete->add_option("ARG", deleteArgument, "the argument byte")->required();
    selDelete->callback([&] { run = [&] { return CmdSelectDelete(common, deleteArgument); }; });
    auto* selChoose =
        select->add_subcommand("choose", "choose the Select record that filters inventories");
    selChoose->add_option("ARG0", sel.argument0, "first argument byte")->required();
    selChoose->add_option("ARG1", sel.argument1, "second argument byte")->required();
    selChoose->callback([&] { run = [&] { return CmdSelectChoose(common, sel); }; });

    std::vector<std::string> probePaths;
    auto* probe = app.add_subcommand(
        "probe", "find readers: try the handshake on serial devices at every rate and form");
    probe->add_option("PATH", probePaths,
                      "devices to try (default: /dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*, "
                      "/dev/ttyS*)");
    bool probeSave = false;
    probe->add_flag("--save", probeSave,
                    "write the first reader found (device, baud, crc) to the config file");
    probe->callback([&] { run = [&] { return CmdProbe(common, probePaths, probeSave); }; });

    auto* powerUp =
        app.add_subcommand("power-up", "power the module up and route the port to it (UHFInit)");
    powerUp->callback([&] { run = [&] { return CmdPowerUp(common); }; });
    auto* powerDown = app.add_subcommand("power-down", "power the module down (UHFFree)");
    powerDown->callback([&] { run = [&] { return CmdPowerDown(common); }; });

    LinesOptions lineSettings;
    auto* lines = app.add_subcommand("lines", "switch the terminal's output lines");
    lines
        ->add_option("LINE=STATE", lineSettings.assignments,
                     "e.g. 3=on 12=off (LINE 0..15, STATE on|off)")
        ->required();
    lines->add_flag("--force", lineSettings.force,
                    "also switch line 0 or 1, the module's enable and supply lines");
    lines->callback([&] { run = [&] { return CmdLines(common, lineSettings); }; });

    std::string channel;
    auto* port = app.add_subcommand("port", "route the serial port to CHANNEL 0..3");
    // CLI11 sees CHANNEL as plain text: the parse demands that it is there but does not apply the
    // range 0..3, and the string goes to CmdPort as typed.
    port->add_option("CHANNEL", channel, "the channel")->required();
    port->callback([&] { run = [&] { return CmdPort(common, channel); }; });

    auto* completion = app.add_subcommand(
        "completion", "print a bash completion script (source <(uhf completion))");
    // app is read when run() is called, not when the callback is registered, so by then it also
    // holds the subcommands added below this one.
    completion->callback([&] {
        run = [&] {
            PrintRaw(BashCompletion(app, CompletionWords()));
            return kExitOk;
        };
    });

    // The man page uhf(1), made by the build; not among the commands.
    auto* manPage = app.add_subcommand("man-page", "print the man page uhf(1)")->group("");
    manPage->callback([&] {
        run = [&] {
            PrintRaw(ManPage(app, kCommandHelp, kExitStatuses));
            return kExitOk;
        };
    });

    auto* help = app.add_subcommand("help", "show the help of the tool, or of COMMAND");
    // Its words are read before parsing (HelpRequest); here for the help.
    std::vector<std::string> helpWords;
    help->add_option("COMMAND", helpWords, "a command, and a subcommand of select");

    // Comes after all options and subcommands exist, since it walks the tree as it is at that
    // moment; an option added further down would keep CLI11's own type text in the help.
    NameTypes(&app);
    AddCommandFooters(app, kCommandHelp);
    SetJsonOutput(WantsJson(argc, argv));
    SetOutputBuffered();
    InstallSignals();
    try {
        bool helpAsked = false;
        // A request for help returns from here at once, so CLI11 neither parses the command line
        // nor calls a callback for it.
        helpWords = HelpRequest(app, argc, argv, &helpAsked);
        if (helpAsked) {
            PrintRaw(HelpOf(app, helpWords));
            return FinishOutput(kExitOk);
        }
        app.parse(argc, argv);
        // allow_extras makes the parse keep unknown words instead of throwing, so without this
        // call a misspelt option would pass unnoticed. The command chosen by the callbacks has not
        // run yet, so throwing here still stops it.
        CheckWords(app);
    } catch (const CLI::ParseError& e) {
        // CLI11 ends the parse for --help, --help-all and --version by throwing with exit code 0;
        // app.exit prints the text and returns that code. Other parse errors become a UsageError,
        // so they come out in the tool's own form, JSON included.
        if (e.get_exit_code() == 0) return FinishOutput(app.exit(e));  // --help, --version
        return ReportError(UsageError(std::string(e.what()) + " (see uhf --help)"));
    } catch (const UsageError& e) {
        return ReportError(e);
    }
    // The counts show whether an option was typed, which the values cannot: "--tags 5" leaves the
    // same number as the default.
    common.tagsGiven = app.get_option("--tags")->count() + app.get_option("--seed")->count() > 0;
    common.deviceGiven = app.get_option("--device")->count() > 0;
    // The first --device also goes to common.device; without the option that field is left as
    // CommonOptions has it, and deviceGiven is false.
    if (!common.devices.empty()) common.device = common.devices.front();
    // Called without a filter, get_subcommands returns the parsed ones, so the loop walks down the
    // chosen path: "uhf select add" sets the name to "select" and then to "select add". With no
    // subcommand the body does not run and the name is left alone.
    for (const CLI::App* sub = &app; !sub->get_subcommands().empty();) {
        sub = sub->get_subcommands().front();
        SetCommandName(CommandName().empty() ? sub->get_name()
                                             : CommandName() + " " + sub->get_name());
    }
    int status = kExitOk;
    try {
        // run is empty when no callback fired, as for "uhf" alone; calling it then would throw
        // std::bad_function_call and be reported as a failed operation instead of a usage error.
        status = run ? run() : ReportError(UsageError("no subcommand given (see uhf --help)"));
    } catch (const ToolError& e) {
        // Must stand before the std::exception handler, which matches a ToolError too and would
        // turn its kind, and the exit status with it, into that of Operation.
        status = ReportError(e);
    } catch (const std::exception& e) {
        status = ReportError(ToolError(ErrorKind::Operation, e.what()));
    }
    // A failed command does not return early: what it printed before failing still goes through
    // FinishOutput, whose result is the exit status.
    return FinishOutput(status);
}
