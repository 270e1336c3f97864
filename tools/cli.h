// The parts of the command line that CLI11 does not do as the tool wants:
// a mistyped word named with the nearest valid one, the help of a command
// with the global options that apply to it and an example, `uhf help`.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace uhftool {

// The global options a command takes, as groups.
enum GlobalGroup : unsigned {
    kPortOptions = 1,      // --device, --baud, --crc
    kSimulateOptions = 2,  // --simulate, --tags, --seed
    kTraceOption = 4,      // --trace
    kJsonOption = 8,       // --json
    kPasswordOption = 16,  // --password-file
    kYesOption = 32,       // --yes
    kReaderOptions = kPortOptions | kSimulateOptions | kTraceOption | kJsonOption,
};

// What a command's help shows below its own options.
struct CommandHelp {
    const char* path;  // "inventory", "select add"
    unsigned globals;  // GlobalGroup bits
    const char* example;
};

// Gives every command of `app` that `table` names a footer: the global
// options of its groups, and its example.
void AddCommandFooters(CLI::App& app, const std::vector<CommandHelp>& table);

// The word of `candidates` nearest to `word`, or "" when none is near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// After parsing with extras allowed: throws UsageError naming the first
// word no command or option took (with the nearest valid word), or the
// command that needs a subcommand and got none.
void CheckWords(const CLI::App& app);

// When the command line's command is `help`: the words after it (with
// `found` set). Read before CLI11 parses, which would take the name of a
// command after help for that command.
std::vector<std::string> HelpRequest(const CLI::App& app, int argc, char** argv, bool* found);

// What the completion offers for values: the words of an option's type
// ("BANK" -> reserved epc tid user), and the device patterns that probe
// tries, for PATH values. FILE values complete file names.
struct CompletionValues {
    std::vector<std::pair<std::string, std::vector<std::string>>> words;
    std::vector<std::string> devicePatterns;
};

// A bash completion script for every command, subcommand and option of
// `app` and their values, as `uhf completion` prints it: a command's own
// options before the global ones.
std::string BashCompletion(const CLI::App& app, const CompletionValues& values);

// The help of the command named by `words` ("select", "add"), or of the
// tool; throws UsageError for a command that does not exist.
std::string HelpOf(const CLI::App& app, const std::vector<std::string>& words);

}  // namespace uhftool
