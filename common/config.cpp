/*
 * Reads a TOML file into a tree and hands out checked values by key, gathering what is wrong in
 * one list of problems. Loading fills a shared State; the table handles point into its tree and
 * keep it alive, so they stay usable without the ConfigFile. A getter marks its key as asked, then
 * checks type and range; a single value comes back empty both when the key is absent and when it
 * is refused, but only a refusal adds a problem. Finish() reports the keys nobody asked for, so it
 * belongs after a table's last getter, and Problems() after that.
 */
#include "config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace uhfcommon {

// Shared by the file and the table handles made from it. Those handles hold raw pointers into
// root, so root must not be assigned again once a handle exists.
struct ConfigFile::State {
    std::string name;  // as given, for the messages
    std::string path;  // expanded, as read
    // Set only when open fails with ENOENT; a file that exists but cannot be opened leaves it
    // false. Both cases add a problem.
    bool missing = false;
    // Stays false after a read or syntax error. The root is then an empty table, so getters find
    // no keys and add no problems of their own.
    bool parsed = false;
    toml::table root;
    std::vector<ConfigProblem> problems;

    void Add(std::uint32_t line, std::string key, std::string message) {
        problems.push_back({.file = name,
                            .line = line,
                            .column = 0,
                            .key = std::move(key),
                            .message = std::move(message)});
    }
};

struct ConfigTable::Impl {
    Impl(std::shared_ptr<ConfigFile::State> s, const toml::table* t, std::string p, std::uint32_t l)
        : state(std::move(s)), table(t), path(std::move(p)), line(l) {}

    std::shared_ptr<ConfigFile::State> state;
    // Points into state->root and is not owned; the shared state above keeps it valid.
    const toml::table* table;
    std::string path;  // "" for the root, "readers[1]" below it
    // Where the table stands in the file, 0 for the root. Problems about a key that is not there
    // are reported at this line.
    std::uint32_t line;
    // Each key once, in the order first asked. The list belongs to this handle: a second handle on
    // the same table starts with an empty one.
    std::vector<std::string> asked;
};

namespace {

using State = ConfigFile::State;

std::uint32_t LineOf(const toml::source_region& source) {
    return source.begin.line;
}

// The article is part of each name because the result completes a sentence: "must be an integer,
// not a string".
std::string_view TypeName(toml::node_type type) {
    switch (type) {
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        default:
            return "nothing";
    }
}

bool IsBareKey(std::string_view key) {
    // The cast matters: isalnum is undefined for a negative char, which a byte of UTF-8 text can
    // be.
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

std::string Trim(std::string_view text) {
    // '\r' is included so that lines of a CRLF file, split at '\n' alone, lose it too.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

bool Parses(std::string_view text) {
    try {
        (void)toml::parse(text);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

// The TOML form of a value of the older "key = value" files: on/off and
// yes/no are booleans, anything else that is no TOML value a string.
std::string TomlValue(const std::string& value) {
    // The lowered copy serves only the comparison: "On" becomes true, while "/dev/ttyUSB0" keeps
    // its capitals inside the quotes.
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "on" || lower == "yes" || lower == "true") return "true";
    if (lower == "off" || lower == "no" || lower == "false") return "false";
    return TomlString(value);
}

// A file that does not parse may be in the older form, where values were
// unquoted and '#' began a comment anywhere: each such line gets the TOML
// line to write. Values that open a string, an array or an inline table are
// TOML of their own (perhaps over several lines) and are left to the parser.
bool ReportOlderForm(State& state, std::string_view text) {
    bool found = false;
    std::uint32_t number = 0;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then becomes size + 1,
        // which stops the loop.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // The line "device = /dev/ttyUSB0 # left" is cut to "device = /dev/ttyUSB0", giving the
        // key "device", the value "/dev/ttyUSB0" and the advice to write device = "/dev/ttyUSB0".
        const std::string line = Trim(raw.substr(0, raw.find('#')));
        const auto eq = line.find('=');
        if (line.empty() || eq == std::string::npos) continue;
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        const std::string value = Trim(std::string_view(line).substr(eq + 1));
        if (!IsBareKey(key) || value.empty() || std::strchr("\"'[{", value[0]) != nullptr) continue;
        // The uncut line is tried as a document of its own, so a valid one such as "port = 80 #
        // main" is not reported because of an error elsewhere in the file.
        if (Parses(Trim(raw))) continue;
        const std::string toml = key + " = " + TomlValue(value);
        state.Add(number, key, "\"" + Trim(raw) + "\" is not TOML; write: " + toml);
        found = true;
    }
    return found;
}

void ParseInto(State& state, std::string_view text) {
    try {
        // A parse error throws before the assignment, so root stays empty and never holds half a
        // file.
        state.root = toml::parse(text, state.path);
        state.parsed = true;
    } catch (const toml::parse_error& error) {
        // When older lines were found, their advice replaces the parser's error, which covers only
        // the place where parsing stopped.
        if (ReportOlderForm(state, text)) return;
        const auto& where = error.source().begin;
        // Added directly, not through Add, because the parser also knows the column and Add sets
        // it to 0.
        state.problems.push_back({.file = state.name,
                                  .line = where.line,
                                  .column = where.column,
                                  .key = "",
                                  .message = "syntax error: " + std::string(error.description())});
    }
}

const char* NotRegularReason(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a configuration file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a configuration file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a configuration file";
    return "is not a regular file, not a configuration file";
}

// Only a regular file is read. It is opened without blocking, since opening
// a FIFO for reading would otherwise wait for a writer; fstat then refuses
// FIFOs, devices and directories before anything is read. Reads at most one
// byte more than the limit, so that a file that grows while it is read is
// refused as well.
bool ReadFile(State& state, std::string& text) {
    // O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal of the
    // process.
    const int fd = ::open(state.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        state.missing = errno == ENOENT;
        state.Add(0, "", std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        state.Add(0, "", std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        state.Add(0, "", NotRegularReason(st.st_mode));
        ok = false;
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
        state.Add(0, "", "is larger than 1 MiB: not read");
        ok = false;
    } else {
        // Only the open had to be non-blocking. The flag is cleared since the loop below treats
        // EAGAIN like any other read error.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            state.Add(0, "", std::strerror(errno));
            ok = false;
        }
    }
    while (ok) {
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            state.Add(0, "", std::strerror(errno));
            ok = false;
        } else if (n == 0) {
            // End of file leaves ok true, so an empty file is read successfully as an empty text.
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
            // Checked before appending, so text never exceeds the limit. On a failure it may hold
            // the first part of the file, which Load does not parse.
            state.Add(0, "", "grew past 1 MiB while it was read");
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

std::shared_ptr<State> NewState(std::string_view name) {
    auto state = std::make_shared<State>();
    state->name = std::string(name);
    state->path = ExpandHome(name);
    return state;
}

}  // namespace

std::string ToString(const ConfigProblem& p) {
    std::string out = p.file;
    if (p.line != 0) out += ":" + std::to_string(p.line);
    if (p.line != 0 && p.column != 0) out += ":" + std::to_string(p.column);
    out += ": ";
    if (!p.key.empty()) out += p.key + ": ";
    return out + p.message;
}

std::string TomlString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // One pass over the input, so an added backslash is not escaped again: a\b becomes "a\\b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string ExpandHome(std::string_view path) {
    if (path.empty() || path[0] != '~') return std::string(path);
    const auto slash = path.find('/');
    // "~bob/x" has its slash at 4, which gives the user "bob" and the rest "/x". "~/x" and "~"
    // give an empty user, meaning the current one.
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::string rest(slash == std::string_view::npos ? "" : path.substr(slash));
    const char* home = nullptr;
    if (user.empty()) {
        home = std::getenv("HOME");
        // An unset or empty HOME falls back to the home directory in the password database.
        if (home == nullptr || home[0] == '\0') {
            const passwd* me = ::getpwuid(::getuid());
            home = me != nullptr ? me->pw_dir : nullptr;
        }
    } else {
        const passwd* them = ::getpwnam(std::string(user).c_str());
        home = them != nullptr ? them->pw_dir : nullptr;
    }
    // With no home directory to be found, the path stays as written, tilde included, and no
    // problem is added here.
    if (home == nullptr) return std::string(path);
    return home + rest;
}

// A file that cannot be read or parsed still gives a ConfigFile: Parsed() is false and Problems()
// says why.
ConfigFile ConfigFile::Load(std::string_view path) {
    auto state = NewState(path);
    std::string text;
    if (ReadFile(*state, text)) ParseInto(*state, text);
    return ConfigFile(state);
}

ConfigFile ConfigFile::Parse(std::string_view text, std::string_view name) {
    auto state = NewState(name);
    ParseInto(*state, text);
    return ConfigFile(state);
}

bool ConfigFile::Missing() const {
    return state_->missing;
}
bool ConfigFile::Parsed() const {
    return state_->parsed;
}
const std::string& ConfigFile::Path() const {
    return state_->path;
}
std::vector<ConfigProblem> ConfigFile::Problems() const {
    std::vector<ConfigProblem> out = state_->problems;
    std::stable_sort(out.begin(), out.end(), [](const ConfigProblem& a, const ConfigProblem& b) {
        return a.line < b.line;
    });
    return out;
}

// Each call makes a new handle that has asked for nothing. Read the values and call Finish() on
// the same handle, or keys already read through another are reported as unknown.
ConfigTable ConfigFile::Root() {
    return ConfigTable(std::make_shared<ConfigTable::Impl>(state_, &state_->root, "", 0));
}

ConfigTable::ConfigTable(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string ConfigTable::KeyPath(std::string_view key) const {
    // Below "readers[1]", the key port becomes "readers[1].port"; a key such as my key is quoted,
    // as TOML would need it.
    const std::string name = IsBareKey(key) ? std::string(key) : TomlString(key);
    return impl_->path.empty() ? name : impl_->path + "." + name;
}

std::uint32_t ConfigTable::Line() const {
    return impl_->line;
}

namespace {

// The node of a key, marked as asked for.
const toml::node* Lookup(ConfigTable::Impl& t, std::string_view key) {
    // Marked even when the key is absent or its value is refused later. Finish() thus does not
    // call a mistyped value an unknown key, and its list of known keys includes optional ones the
    // file leaves out.
    if (std::find(t.asked.begin(), t.asked.end(), key) == t.asked.end()) t.asked.emplace_back(key);
    return t.table->get(key);
}

void WrongType(State& state, const std::string& keyPath, const toml::node& node,
               std::string_view wanted) {
    state.Add(LineOf(node.source()), keyPath,
              "must be " + std::string(wanted) + ", not " + std::string(TypeName(node.type())));
}

std::string NumberText(double value) {
    // The bound keeps the cast within long long and lets infinities go to the branch below.
    if (std::floor(value) == value && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    // to_string writes six decimals: 2.5 arrives as "2.500000" and leaves as "2.5".
    std::string text = std::to_string(value);
    while (text.back() == '0') text.pop_back();
    return text;
}

}  // namespace

// An absent key and a value of the wrong type both give nullopt; Has() tells them apart, so that a
// caller need not add "is required" to a type problem.
std::optional<std::string> ConfigTable::String(std::string_view key) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    if (const auto* s = node->as_string()) return s->get();
    WrongType(*impl_->state, KeyPath(key), *node, "a string");
    return std::nullopt;
}

std::optional<std::string> ConfigTable::Path(std::string_view key) {
    // String() does the marking and the type check, and has already reported a wrong type when it
    // returns nothing.
    auto text = String(key);
    if (!text) return std::nullopt;
    if (text->empty()) {
        Invalid(key, "must name a file, not be empty");
        return std::nullopt;
    }
    return ExpandHome(*text);
}

std::optional<bool> ConfigTable::Bool(std::string_view key) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    if (const auto* b = node->as_boolean()) return b->get();
    WrongType(*impl_->state, KeyPath(key), *node, "true or false");
    return std::nullopt;
}

std::optional<std::int64_t> ConfigTable::Integer(std::string_view key, std::int64_t min,
                                                 std::int64_t max) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    // No conversion takes place: 3.0 is a float in TOML and is refused here, though Number() takes
    // it.
    const auto* i = node->as_integer();
    if (i == nullptr) {
        WrongType(*impl_->state, KeyPath(key), *node, "an integer");
        return std::nullopt;
    }
    // Both bounds are allowed values. With 1 to 65535, 70000 gives "70000 is out of range (1 to
    // 65535)".
    if (i->get() < min || i->get() > max) {
        impl_->state->Add(LineOf(node->source()), KeyPath(key),
                          std::to_string(i->get()) + " is out of range (" + std::to_string(min) +
                              " to " + std::to_string(max) + ")");
        return std::nullopt;
    }
    return i->get();
}

std::optional<double> ConfigTable::Number(std::string_view key, double min, double max) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    double value = 0;
    // Whole numbers are accepted too, so that a file may say 3 instead of 3.0.
    if (const auto* i = node->as_integer()) {
        value = static_cast<double>(i->get());
    } else if (const auto* f = node->as_floating_point()) {
        value = f->get();
    } else {
        WrongType(*impl_->state, KeyPath(key), *node, "a number");
        return std::nullopt;
    }
    // Written as a negated test because TOML has nan: every comparison with it is false, so "value
    // < min || value > max" would let it through.
    if (!(value >= min && value <= max)) {
        impl_->state->Add(LineOf(node->source()), KeyPath(key),
                          NumberText(value) + " is out of range (" + NumberText(min) + " to " +
                              NumberText(max) + ")");
        return std::nullopt;
    }
    return value;
}

// Gives the index of the match in choices, so the caller's own table must keep the same order. The
// comparison is case-sensitive.
std::optional<std::size_t> ConfigTable::Choice(std::string_view key,
                                               std::span<const std::string_view> choices) {
    auto text = String(key);
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (choices[i] == *text) return i;
    std::string list;
    // Three choices read "a", "b" or "c": nothing before the first, " or " before the last, a
    // comma before the others.
    for (std::size_t i = 0; i < choices.size(); ++i)
        list += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + TomlString(choices[i]);
    Invalid(key, TomlString(*text) + " is not one of " + list);
    return std::nullopt;
}

std::optional<std::vector<std::string>> ConfigTable::Strings(std::string_view key) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    const auto* array = node->as_array();
    if (array == nullptr) {
        WrongType(*impl_->state, KeyPath(key), *node, "an array of strings");
        return std::nullopt;
    }
    std::vector<std::string> out;
    bool ok = true;
    // Goes on after a wrong item so that one run reports them all, each under its index. A single
    // wrong item still refuses the whole array, while an empty array gives an empty list, not
    // nullopt.
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        if (const auto* s = item.as_string()) {
            out.push_back(s->get());
        } else {
            WrongType(*impl_->state, KeyPath(key) + "[" + std::to_string(i) + "]", item,
                      "a string");
            ok = false;
        }
    }
    if (!ok) return std::nullopt;
    return out;
}

std::optional<ConfigTable> ConfigTable::Table(std::string_view key) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return std::nullopt;
    const auto* table = node->as_table();
    if (table == nullptr) {
        WrongType(*impl_->state, KeyPath(key), *node, "a table");
        return std::nullopt;
    }
    // The child shares the problem list but keeps its own asked keys, so it needs its own
    // Finish(); the parent's does not look inside it.
    return ConfigTable(
        std::make_shared<Impl>(impl_->state, table, KeyPath(key), LineOf(table->source())));
}

std::vector<ConfigTable> ConfigTable::Tables(std::string_view key) {
    const toml::node* node = Lookup(*impl_, key);
    if (node == nullptr) return {};
    // A single [key] table counts as a list of one, and its path has no index. The dereference
    // holds because Table() returns a value for any node that is a table.
    if (node->is_table()) return {*Table(key)};
    const auto* array = node->as_array();
    if (array == nullptr) {
        WrongType(*impl_->state, KeyPath(key), *node,
                  "an array of tables ([[" + std::string(key) + "]])");
        return {};
    }
    std::vector<ConfigTable> out;
    for (std::size_t i = 0; i < array->size(); ++i) {
        const toml::node& item = *array->get(i);
        // The index is the one in the file. Items that are not tables are reported and left out,
        // so a table's place in the result can be lower than the index in its path.
        const std::string path = KeyPath(key) + "[" + std::to_string(i) + "]";
        if (const auto* table = item.as_table()) {
            out.emplace_back(
                std::make_shared<Impl>(impl_->state, table, path, LineOf(table->source())));
        } else {
            impl_->state->Add(LineOf(item.source()), path,
                              "must be a table, not " + std::string(TypeName(item.type())));
        }
    }
    return out;
}

std::vector<std::string> ConfigTable::Keys() const {
    std::vector<std::pair<std::uint64_t, std::string>> keys;
    for (auto&& [key, node] : *impl_->table)
        keys.emplace_back(std::uint64_t{key.source().begin.line} << 32 | key.source().begin.column,
                          std::string(key.str()));
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& k : keys) out.push_back(std::move(k.second));
    return out;
}

// Does not mark the key as asked: one that is only tested here is still reported by Finish().
bool ConfigTable::Has(std::string_view key) const {
    return impl_->table->contains(key);
}

// For checks the caller makes itself. The problem goes to the line of the value, or to the table's
// line when the key is absent; the key is not marked as asked.
void ConfigTable::Invalid(std::string_view key, std::string message) {
    const toml::node* node = impl_->table->get(key);
    impl_->state->Add(node != nullptr ? LineOf(node->source()) : impl_->line, KeyPath(key),
                      std::move(message));
}

void ConfigTable::Missing(std::string_view key) {
    impl_->state->Add(impl_->line, KeyPath(key), "is required");
}

// With device and baud asked for, a key "buad" gives "unknown key (known: device, baud)". A getter
// called after this is too late to keep its key from being reported.
void ConfigTable::Finish() {
    std::string known;
    for (std::size_t i = 0; i < impl_->asked.size(); ++i)
        known += (i == 0 ? "" : ", ") + impl_->asked[i];
    const auto& asked = impl_->asked;
    for (const std::string& key : Keys()) {
        if (std::find(asked.begin(), asked.end(), key) != asked.end()) continue;
        // Always found, since the key was just listed from this same table. The entry is needed
        // for the position of the key itself, not of its value.
        const auto at = impl_->table->find(key);
        impl_->state->Add(LineOf(at->first.source()), KeyPath(key),
                          known.empty() ? "unknown key" : "unknown key (known: " + known + ")");
    }
}

}  // namespace uhfcommon
