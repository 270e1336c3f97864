// TOML configuration files as the project's programs read them (uhfd,
// uhf-llrpd, the uhf tool), on toml++.
//
//   auto file = uhfcommon::ConfigFile::Load(path);
//   if (file.Missing()) ...                 // no such file: the caller decides
//   uhfcommon::ConfigTable root = file.Root();
//   auto baud = root.Integer("baud", 9600, 115200);
//   for (auto& reader : root.Tables("readers")) { ...; reader.Finish(); }
//   root.Finish();                          // every key nobody asked for
//   if (!file.Problems().empty()) print each ToString(problem), keep the old config
//
// Loading refuses a directory and a file over 1 MiB before reading it,
// reports the first syntax error with its line, and shows a file in the
// older unquoted "key = value" form the TOML line to write for each of its
// lines. Checking a value records a problem (file, line, key path, what is
// wrong) and goes on, so that one pass reports every invalid key and value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uhfcommon {

// The largest configuration file read; a larger one is refused unread.
inline constexpr std::uint64_t kMaxConfigBytes = 1024 * 1024;

struct ConfigProblem {
    std::string file;          // the path as the user wrote it
    std::uint32_t line = 0;    // 1-based; 0 for the file as a whole
    std::uint32_t column = 0;  // 1-based, for a syntax error; else 0
    std::string key;           // "readers[2].baud"; empty for a syntax error or the file
    std::string message;
};

// "FILE:LINE[:COLUMN]: KEY: MESSAGE", without the parts that are empty.
std::string ToString(const ConfigProblem& problem);

// `text` as a TOML basic string, in double quotes with '"' and '\' escaped.
std::string TomlString(std::string_view text);

// "~" and "~/..." are the user's home ($HOME), "~NAME/..." NAME's home;
// anything else is returned as it is.
std::string ExpandHome(std::string_view path);

class ConfigFile;

// One table of a loaded file. Each getter marks its key as known: absent, it
// gives nothing and records nothing; of the wrong type or out of range, it
// records a problem at the value's line and gives nothing.
class ConfigTable {
  public:
    std::optional<std::string> String(std::string_view key);
    // A string with "~" expanded (ExpandHome); an empty one is a problem.
    std::optional<std::string> Path(std::string_view key);
    std::optional<bool> Bool(std::string_view key);
    std::optional<std::int64_t> Integer(std::string_view key, std::int64_t min, std::int64_t max);
    // An integer or a float.
    std::optional<double> Number(std::string_view key, double min, double max);
    // A string that is one of the choices; gives its index.
    std::optional<std::size_t> Choice(std::string_view key,
                                      std::span<const std::string_view> choices);
    std::optional<std::vector<std::string>> Strings(std::string_view key);
    std::optional<ConfigTable> Table(std::string_view key);
    // An array of tables ([[key]]); a single table is taken as one.
    std::vector<ConfigTable> Tables(std::string_view key);

    // The keys of this table in the order of the file.
    std::vector<std::string> Keys() const;
    bool Has(std::string_view key) const;
    // A problem the caller finds with a present key's value (a bad device
    // name, two readers of one name), at the key's line.
    void Invalid(std::string_view key, std::string message);
    // A key the caller needs and the table lacks, at the table's line.
    void Missing(std::string_view key);
    // Records every key of this table that no getter asked for.
    void Finish();

    // "readers[2].baud" for the key "baud" of this table.
    std::string KeyPath(std::string_view key) const;
    std::uint32_t Line() const;

    struct Impl;
    explicit ConfigTable(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

class ConfigFile {
  public:
    // Never throws for what the file holds: every fault is a problem.
    static ConfigFile Load(std::string_view path);
    // Loads TOML text as if read from the file `name` (for tests and stdin).
    static ConfigFile Parse(std::string_view text, std::string_view name);

    // The file does not exist (then the one problem says so).
    bool Missing() const;
    // The file was read and parsed; its values may still be invalid.
    bool Parsed() const;
    // The expanded path that was read.
    const std::string& Path() const;
    ConfigTable Root();
    // Everything found so far (loading, then every getter and Finish()),
    // in the order of the file's lines.
    std::vector<ConfigProblem> Problems() const;

    struct State;

  private:
    explicit ConfigFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace uhfcommon
