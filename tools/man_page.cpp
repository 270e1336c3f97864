#include "man_page.h"

#include "uhf.h"

namespace uhftool {
namespace {

// `text` as roff reads it: backslashes and hyphens escaped, and no line
// that starts with a control character.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        lineStart = c == '\n';
    }
    return out;
}

std::string OptionEntry(const CLI::Option& o) {
    std::string names;
    for (const std::string& s : o.get_snames())
        names += (names.empty() ? "" : ", ") + ("\\fB\\-" + s + "\\fR");
    for (const std::string& l : o.get_lnames())
        names += (names.empty() ? "" : ", ") + ("\\fB" + Roff("--" + l) + "\\fR");
    if (o.get_positional()) names = "\\fI" + Roff(o.get_name()) + "\\fR";
    if (!o.get_positional() && o.get_expected_min() > 0 && !o.get_type_name().empty())
        names += " \\fI" + Roff(o.get_type_name()) + "\\fR";
    return ".TP\n" + names + "\n" + Roff(o.get_description()) + "\n";
}

std::string Options(const CLI::App& app) {
    std::string text;
    for (const CLI::Option* o : app.get_options()) {
        // Every command's --help is said once, among the global options.
        if (app.get_parent() != nullptr && (o->check_lname("help") || o->check_lname("help-all")))
            continue;
        text += OptionEntry(*o);
    }
    return text;
}

const CLI::App* Command(const CLI::App& app, const std::string& path) {
    const CLI::App* at = &app;
    std::size_t from = 0;
    while (at != nullptr && from <= path.size()) {
        const auto space = path.find(' ', from);
        const std::string word =
            path.substr(from, space == std::string::npos ? space : space - from);
        const auto subs =
            at->get_subcommands([&](const CLI::App* s) { return s->get_name() == word; });
        at = subs.empty() ? nullptr : subs.front();
        if (space == std::string::npos) break;
        from = space + 1;
    }
    return at;
}

std::string Example(const char* example) {
    return ".PP\n.RS\n.nf\n" + Roff(example) + "\n.fi\n.RE\n";
}

constexpr const char* kJsonShape =
    R"(With --json every line on stdout is one JSON object, and every object has "command" (the command as typed, "select add"; null before one is known) and "ok". A command that shows one result prints one object, with the result's fields. A stream (inventory, buffered, select list, probe) prints one object per item, each with "event" ("tag", "record", "device", ...), and ends with one whose "event" is "summary"; an inventory's "tag" objects carry the "device" that saw the tag, a lost reader of several is an object with "event": "lost", and the summary of several readers counts each in "readers". A failure is an object with "ok": false and "error": an object with "kind" (usage, device, operation, cancelled, interrupted, output), "message", and where known "reason", "reasonText", "osError", "osErrorText", "function", "tagError", "tagErrorText", "status"; a config file's problems are in "problems", each with "file", "line", "key" and "message". The message also goes to stderr.)";

constexpr const char* kEnvironment[][2] = {
    {"UHF_DEVICE", "the reader's port when --device is not given, ahead of the config file"},
    {"UHF_DEVICE_COM4",
     "the port the library opens when neither --device, UHF_DEVICE nor the config file names one "
     "(default /dev/ttyS3)"},
    {"UHF_DEVICE_MIO1",
     "the I/O control driver of power-up, power-down, lines and port (default /dev/mio1)"},
    {"UHF_ACCESS_PASSWORD",
     "the access password of read, write, erase, lock and write-epc: 8 hex digits"},
    {"UHF_KILL_PASSWORD", "the kill password of kill: 8 hex digits"},
    {"XDG_CONFIG_HOME", "where the config file is looked for (default ~/.config)"},
};

}  // namespace

std::string ManPage(const CLI::App& app, const std::vector<CommandHelp>& commands,
                    const std::string& exitStatuses) {
    std::string page = ".TH UHF 1 \"\" \"uhf " UHF_VERSION_STRING "\" \"User Commands\"\n";
    page += ".SH NAME\nuhf \\- drive a serial\\-attached UHF RFID reader module\n";
    page += ".SH SYNOPSIS\n.B uhf\n[\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n";
    page += ".br\n.B uhf help\n[\\fICOMMAND\\fR]\n";
    page += ".SH DESCRIPTION\n" + Roff(app.get_description()) +
            " Each run connects to the reader (opens the port, stops what the module was doing, "
            "checks the handshake), does its work and disconnects. --simulate runs against a "
            "simulated module started inside the tool.\n";
    page += ".SH GLOBAL OPTIONS\nThey stand before or after the command.\n" + Options(app);
    page += ".SH COMMANDS\n";
    for (const CommandHelp& c : commands) {
        const CLI::App* command = Command(app, c.path);
        if (command == nullptr) continue;
        page += ".SS \"uhf " + Roff(c.path) + "\"\n" + Roff(command->get_description()) + "\n";
        page += Options(*command) + Example(c.example);
    }
    page += ".SH EXAMPLES\n";
    for (const CommandHelp& c : commands) page += Example(c.example);
    page += ".SH JSON OUTPUT\n" + Roff(kJsonShape) + "\n";
    page += ".SH ENVIRONMENT\n";
    for (const auto& [name, what] : kEnvironment)
        page += ".TP\n\\fB" + Roff(name) + "\\fR\n" + Roff(what) + "\n";
    page +=
        ".SH FILES\n.TP\n\\fI$XDG_CONFIG_HOME/uhf/config\\fR, \\fI~/.config/uhf/config\\fR\n"
        "The config file, in TOML: device = \"PATH\", baud = RATE, crc = true|false; written "
        "by uhf probe \\-\\-save.\n";
    // The help's own heading is the section's.
    const std::string statuses = exitStatuses.substr(exitStatuses.find('\n') + 1);
    page += ".SH EXIT STATUS\n.nf\n" + Roff(statuses) + "\n.fi\n";
    page += ".SH SEE ALSO\n.BR uhf\\-sim (1)\n";
    return page;
}

}  // namespace uhftool
