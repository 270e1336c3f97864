/*
 * Derives the tool's help footers, usage errors, `help` command and bash completion from the CLI11
 * tree of commands and options, so that these texts follow the tree. The footers need the commands
 * and global options to be defined already. The help request is read from the raw arguments and
 * needs no parse, while the check for leftover or lacking words reads the state that a parse
 * leaves in the app. Errors are thrown as UsageError, with a suggestion picked by edit distance
 * where a known word is near.
 */
#include "cli.h"

#include <algorithm>
#include <cstdio>

#include "errors.h"

namespace uhftool {
namespace {

// Ties a global option to the group bit that a command's `globals` mask is tested against. The
// order here is the order in the footer.
constexpr std::pair<const char*, unsigned> kGlobalOptions[] = {
    {"--device", kPortOptions},
    {"--baud", kPortOptions},
    {"--crc", kPortOptions},
    {"--simulate", kSimulateOptions},
    {"--tags", kSimulateOptions},
    {"--seed", kSimulateOptions},
    {"--trace", kTraceOption},
    {"--json", kJsonOption},
    {"--password-file", kPasswordOption},
    {"--yes", kYesOption},
};

// Edit distance (insert, delete, replace, each costing 1) with a single row: after round i, row[j]
// is the cost of turning the first i characters of `a` into the first j of `b`. Two swapped
// letters cost 2, so "wirte" is 2 away from "write". An empty `a` gives the length of `b`.
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // The previous round's value one column to the left, which the row itself no longer holds
        // once that column is overwritten.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, since the next column needs it as its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string Line(const CLI::Option& o) {
    std::string name = o.get_name(false, true);
    // Flags carry no type name or BOOLEAN, and neither is shown, as there is no value to type.
    if (!o.get_type_name().empty() && o.get_type_name() != "BOOLEAN")
        name += " " + o.get_type_name();
    char buf[256];
    // Names are padded to 22 columns; a longer one pushes its description to the right and is not
    // cut.
    std::snprintf(buf, sizeof buf, "  %-22s %s\n", name.c_str(), o.get_description().c_str());
    return buf;
}

std::string Footer(const CLI::App& app, const CommandHelp& help) {
    std::string text = "Global options (before or after the command):\n";
    for (const auto& [name, group] : kGlobalOptions) {
        if ((help.globals & group) == 0) continue;
        // Looked up without throwing, so a table entry that the app does not define is simply left
        // out.
        if (const CLI::Option* o = app.get_option_no_throw(name)) text += Line(*o);
    }
    return text + "\nExample:\n  " + help.example;
}

// The command `words` name below `app`, or null.
const CLI::App* Find(const CLI::App& app, const std::vector<std::string>& words) {
    // With no words the result is `app` itself.
    const CLI::App* at = &app;
    for (const std::string& w : words) {
        // Given a filter, get_subcommands searches the defined commands; without one it returns
        // only those parsed from the command line. The name must match exactly.
        const auto subs =
            at->get_subcommands([&](const CLI::App* s) { return s->get_name() == w; });
        if (subs.empty()) return nullptr;
        at = subs.front();
    }
    return at;
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // A command in no group (the man page's) is not offered.
    for (const CLI::App* s : app.get_subcommands([](const CLI::App*) { return true; }))
        if (!s->get_group().empty()) names.push_back(s->get_name());
    return names;
}

std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    // Climbs to the root, because options of the parent commands are candidates too. A name met at
    // two levels is listed twice, which does not matter to Nearest.
    for (const CLI::App* at = &app; at != nullptr; at = at->get_parent())
        for (const CLI::Option* o : at->get_options())
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
    return names;
}

// Gives an empty string when nothing is near, so callers can append the result unconditionally.
std::string Suggest(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string near = Nearest(word, candidates);
    return near.empty() ? "" : " (did you mean '" + near + "'?)";
}

// Built from the command upwards, putting each parent's name in front. The root has no parent and
// is left out, so its own path is empty.
std::string Path(const CLI::App& app) {
    std::string path;
    for (const CLI::App* at = &app; at->get_parent() != nullptr; at = at->get_parent())
        path = at->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

}  // namespace

// Call this after the commands and global options are added: the footer text is made here, once,
// and a table path that names no command is passed over.
void AddCommandFooters(CLI::App& app, const std::vector<CommandHelp>& table) {
    for (const CommandHelp& help : table) {
        std::vector<std::string> words;
        // Splits the path at its spaces. For "a bc", `next` is 1 and the first word is "a"; the
        // second round starts at 2, finds no space, takes the rest and ends the loop.
        for (std::size_t at = 0, next; at != std::string::npos; at = next) {
            next = std::string(help.path).find(' ', at);
            words.push_back(
                std::string(help.path).substr(at, next == std::string::npos ? next : next - at));
            // Steps over the space, but npos must stay as it is: npos + 1 wraps to 0 and the split
            // would start over without end.
            if (next != std::string::npos) ++next;
        }
        if (const CLI::App* sub = Find(app, words))
            const_cast<CLI::App*>(sub)->footer(Footer(app, help));
    }
}

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // One more than the largest distance accepted, as the test below is strict. A word of 5
    // letters allows 2 edits, one of 12 allows 4. On a tie the earlier candidate stays.
    std::size_t bestDistance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& c : candidates) {
        const std::size_t d = Distance(word, c);
        // A word that starts another is near too ("inv" for "inventory").
        const bool prefix = word.size() >= 3 && c.rfind(word, 0) == 0;
        if (d < bestDistance || (prefix && best.empty())) {
            best = c;
            // A prefix match leaves the limit alone. "inv" is 6 edits from "inventory", and
            // storing 6 would let a later word 5 edits away win; as it is, only one within the
            // normal limit replaces it.
            bestDistance = prefix ? bestDistance : d;
        }
    }
    return best;
}

// Returns normally only if no word was left over and the innermost parsed command has no
// subcommands to offer. Needs a parsed app that collects unknown words as extras instead of
// rejecting them itself.
void CheckWords(const CLI::App& app) {
    // Without a filter get_subcommands lists the parsed commands, so this walks down to the
    // innermost one given.
    const CLI::App* at = &app;
    while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
    // The recursive form also collects words left over in the subcommands. Only the first is
    // reported.
    const std::vector<std::string> extras = app.remaining(true);
    const std::string where = Path(*at).empty() ? "" : Path(*at) + ": ";
    if (!extras.empty()) {
        const std::string& word = extras.front();
        if (word.rfind("-", 0) == 0) {
            // "--bau=9600" is reported and compared as "--bau"; without '=' find gives npos and
            // the whole word is kept.
            const std::string name = word.substr(0, word.find('='));
            throw UsageError(where + "unknown option '" + name + "'" +
                             Suggest(name, OptionNames(*at)));
        }
        const std::vector<std::string> names = SubcommandNames(*at);
        if (!names.empty())
            throw UsageError(where + "unknown command '" + word + "'" + Suggest(word, names));
        throw UsageError(where + "unexpected argument '" + word + "'");
    }
    const std::vector<std::string> names = SubcommandNames(*at);
    if (names.empty()) return;
    // Three names read "a, b or c", two read "a or b".
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    throw UsageError(at == &app ? "no command given (uhf help lists them)"
                                : where + "a command is needed: " + list);
}

namespace {

// Whether the option word `word` (no "=VALUE") is followed by its value: a
// flag takes none.
bool TakesValue(const CLI::App& app, const std::string& word) {
    // With "--name=value" the value is in the same word, so the next word must not be skipped.
    if (word.find('=') != std::string::npos) return false;
    const CLI::Option* o = app.get_option_no_throw(word);
    // An option that `app` itself does not define counts as a flag, and so does one whose value
    // may be omitted.
    return o != nullptr && o->get_expected_min() > 0;
}

}  // namespace

// `*found` tells the two empty results apart: false means that the first command word is not
// "help", true means help without a command.
std::vector<std::string> HelpRequest(const CLI::App& app, int argc, char** argv, bool* found) {
    *found = false;
    int at = 1;
    for (; at < argc; ++at) {
        const std::string word = argv[at];
        if (word.rfind("-", 0) != 0) break;
        // A global option's value is no command.
        if (TakesValue(app, word)) ++at;
    }
    // `at` can lie beyond argc: an option at the very end that lacks its value still skips one
    // word. The bound is therefore tested first, with >=.
    if (at >= argc || std::string(argv[at]) != "help") return {};
    *found = true;
    // The command words after help: global options before them are
    // skipped with their values, and everything from the first option
    // after them on, so that `help write --single --data ABCD` shows the
    // help of write; `help --help` shows the help of help.
    std::vector<std::string> words;
    bool helpOfHelp = false, ended = false;
    for (int i = at + 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help" || word == "-h") {
            helpOfHelp = true;
        } else if (word.rfind("-", 0) == 0) {
            // Before the first command word an option is only skipped, with its value; after it,
            // the remaining words belong to the command's own arguments and are ignored.
            ended = !words.empty();
            if (!ended && TakesValue(app, word)) ++i;
        } else if (!ended) {
            words.push_back(word);
        }
    }
    // A command word takes precedence: `help write --help` still shows the help of write.
    if (words.empty() && helpOfHelp) words.push_back("help");
    return words;
}

std::string HelpOf(const CLI::App& app, const std::vector<std::string>& words) {
    const CLI::App* at = &app;
    std::vector<std::string> path;
    // Descends one word at a time, so the error names the first unknown word and suggests from the
    // commands of that level.
    for (const std::string& w : words) {
        const CLI::App* next = Find(*at, {w});
        if (next == nullptr)
            throw UsageError("help: unknown command '" + w + "'" +
                             Suggest(w, SubcommandNames(*at)));
        at = next;
        path.push_back(w);
    }
    // CLI11 appends the command's own name to this prefix, so only the parents go in: for the
    // words "a b" it is "uhf a". Writing i + 1 < size avoids the wrap of size() - 1 on an empty
    // path.
    std::string prev = "uhf";
    for (std::size_t i = 0; i + 1 < path.size(); ++i) prev += " " + path[i];
    return at == &app ? app.help() : at->help(prev);
}

namespace {

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

// The value kind a completion gives an option or positional: a list of
// words, "device", "file" or "none"; empty for a flag.
std::string KindOf(const CLI::Option& o, const CompletionValues& values) {
    // A positional is classified by its name, an option by its type name. The word lists are tried
    // first, so they can override PATH and FILE.
    const std::string type = o.get_positional() ? o.get_name() : o.get_type_name();
    if (!o.get_positional() && o.get_expected_min() == 0) return "";
    for (const auto& [name, words] : values.words)
        if (type == name) return "words:" + Joined(words);
    if (type == "PATH") return "device";
    if (type == "FILE") return "file";
    return "none";
}

// One case of the script per command path: its subcommands, its own
// options, the kind of its positional values.
void CompletionCases(const CLI::App& at, const std::string& path, const CompletionValues& values,
                     std::string& cases, std::string& valueCases, std::string& paths) {
    std::vector<std::string> subs, own;
    std::string positional = "none";
    for (const std::string& name : SubcommandNames(at)) {
        subs.push_back(name);
        const std::string sub = path.empty() ? name : path + " " + name;
        // Collects the alternatives of a shell `case` pattern, such as "a"|"a b". The script uses
        // it to tell command words from positional values.
        paths += (paths.empty() ? "" : "|") + std::string("\"") + sub + "\"";
        CompletionCases(*Find(at, {name}), sub, values, cases, valueCases, paths);
    }
    for (const CLI::Option* o : at.get_options()) {
        if (o->get_positional()) {
            // With several positionals the kind of the last one stands for them all.
            positional = KindOf(*o, values);
            continue;
        }
        for (const std::string& n : o->get_lnames()) {
            // The help flags of every command are among the global options.
            if (at.get_parent() != nullptr && (n == "help" || n == "help-all")) continue;
            own.push_back("--" + n);
            const std::string kind = KindOf(*o, values);
            // One line per option name for the whole script, whichever command it belongs to;
            // subcommands are visited first, so their kind wins. The leading spaces and the ")"
            // keep "--tag" from matching inside "--tags". Flags get no line, so the script does
            // not skip the word after them.
            if (!kind.empty() && valueCases.find("    --" + n + ")") == std::string::npos)
                valueCases += "    --" + n + ") kind=\"" + kind + "\" ;;\n";
        }
    }
    cases += "        \"" + path + "\") subs=\"" + Joined(subs) + "\" own=\"" + Joined(own) +
             "\" positional=\"" + positional + "\" ;;\n";
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const CompletionValues& values) {
    std::string cases, valueCases, paths;
    CompletionCases(app, "", values, cases, valueCases, paths);
    std::vector<std::string> globals;
    for (const CLI::Option* o : app.get_options())
        for (const std::string& n : o->get_lnames()) globals.push_back("--" + n);
    // Left unquoted in the script so that the shell expands them; a pattern that matches nothing
    // stays literal and fails the -e test.
    std::string patterns;
    for (const std::string& p : values.devicePatterns) patterns += " " + p;
    // The script walks the words before the cursor, skipping option values, and extends `path`
    // only by known commands; words after `help` are gathered apart in `helped`. The value lines
    // go in twice, once for that walk and once for the option right before the cursor. At the root
    // `globals` is emptied, because `own` already holds the same options there.
    return "# bash completion for uhf, made by uhf completion from its commands and options.\n"
           "# The serial devices that uhf probe tries.\n"
           "_uhf_devices() {\n"
           "    local p\n"
           "    for p in" +
           patterns +
           "; do\n"
           "        [[ -e $p ]] && printf '%s\\n' \"$p\"\n"
           "    done\n"
           "}\n"
           "# The completions of a value of KIND for $cur.\n"
           "_uhf_complete_value() {\n"
           "    local IFS=$'\\n'\n"
           "    case \"$1\" in\n"
           "    words:*) IFS=$' \\t\\n'; COMPREPLY=($(compgen -W \"${1#words:}\" -- \"$cur\")) ;;\n"
           "    device)\n"
           "        COMPREPLY=($(compgen -W \"$(_uhf_devices)\" -- \"$cur\"))\n"
           "        [[ -n $cur ]] && COMPREPLY+=($(compgen -f -- \"$cur\" | grep -vxF "
           "\"${COMPREPLY[*]:-}\"))\n"
           "        compopt -o filenames 2>/dev/null ;;\n"
           "    file) COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null ;;\n"
           "    *) COMPREPLY=() ;;\n"
           "    esac\n"
           "}\n"
           "_uhf() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\" path=\"\" helped=\"\" next i kind\n"
           "    local subs own positional globals\n"
           "    ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        next=${COMP_WORDS[i]}\n"
           "        kind=\"\"\n"
           "        case \"$next\" in\n" +
           valueCases +
           "        esac\n"
           "        if [[ -n $kind ]]; then ((i++)); continue; fi\n"
           "        [[ $next == -* ]] && continue\n"
           "        if [[ $path == help* ]]; then helped=${helped:+$helped }$next; continue; fi\n"
           "        next=${path:+$path }$next\n"
           "        case \"$next\" in\n"
           "        " +
           paths +
           ") path=$next ;;\n"
           "        esac\n"
           "    done\n"
           "    # The value of the option before the cursor.\n"
           "    kind=\"\"\n"
           "    case \"$prev\" in\n" +
           valueCases +
           "    esac\n"
           "    if [[ -n $kind && $cur != -* ]]; then _uhf_complete_value \"$kind\"; return; fi\n"
           "    globals=\"" +
           Joined(globals) +
           "\"\n"
           "    local helping=\"\"\n"
           "    if [[ $path == help ]]; then path=$helped; helping=1; fi\n"
           "    case \"$path\" in\n" +
           cases +
           "    esac\n"
           "    [[ -n $path ]] || globals=\"\"\n"
           "    if [[ -n $helping ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
           "    elif [[ $cur == -* || ( -z $subs && $positional == none ) ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$own $globals\" -- \"$cur\"))\n"
           "    elif [[ -n $subs ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
           "    else\n"
           "        _uhf_complete_value \"$positional\"\n"
           "    fi\n"
           "}\n"
           "complete -o nosort -F _uhf uhf\n";
}

}  // namespace uhftool
