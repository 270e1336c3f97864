/*
 * Finds the tool's config file, turns it into optional settings and rewrites the reader's three
 * keys in it. LoadConfig reads through the shared loader and throws the problems recorded there as
 * one ConfigError. SaveReader calls LoadConfig first, so a file that fails those checks is left as
 * it is. It then edits the text line by line rather than the parsed table, which keeps comment
 * lines and blank lines, and renames a finished temporary file over the old one.
 */
#include "config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "errors.h"
#include "parse.h"
#include "uhf.h"

// The shared loader of the project's programs (common/config.h).
#include "../common/config.h"

namespace uhftool {
namespace {

// The position in this array is the baudIndex of Config and SaveReader: LoadConfig searches it for
// a rate and SaveReader indexes it directly, so 115200 and 3 stand for each other. An index must
// be 0 to 3, and the order is part of the meaning.
constexpr std::array<std::uint32_t, 4> kBauds = {9600, 19200, 57600, 115200};

// What is wrong with a config file: a line for each problem, and with
// --json their list in "problems", each with its file, line and key.
class ConfigError : public UsageError {
  public:
    // The base class is built before problems_, so Lines is static and works from the parameter,
    // not from the member.
    explicit ConfigError(const std::vector<uhfcommon::ConfigProblem>& problems)
        : UsageError(Lines(problems)), problems_(problems) {}
    nlohmann::ordered_json ErrorFields() const override {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& p : problems_) {
            nlohmann::ordered_json j;
            j["file"] = p.file;
            j["line"] = p.line;
            if (p.column != 0) j["column"] = p.column;
            j["key"] = p.key;
            j["message"] = p.message;
            list.push_back(std::move(j));
        }
        nlohmann::ordered_json fields;
        fields["problems"] = std::move(list);
        return fields;
    }

  private:
    static std::string Lines(const std::vector<uhfcommon::ConfigProblem>& problems) {
        std::string text;
        for (const auto& p : problems) text += (text.empty() ? "" : "\n") + uhfcommon::ToString(p);
        return text;
    }
    std::vector<uhfcommon::ConfigProblem> problems_;
};

// The key a line sets at the top level ("device = ..."), or "".
std::string KeyOf(const std::string& line) {
    // For "  baud = 9600" first is 2 and end is 6, which gives "baud"; blank lines, comments and
    // table headers give "", which matches no key.
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == '[') return "";
    const auto end = line.find_first_of(" \t=", first);
    return line.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

}  // namespace

std::string ConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/uhf/config";
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] != '\0' ? std::string(home) + "/.config/uhf/config" : "";
}

Config LoadConfig(const std::string& path) {
    auto file = uhfcommon::ConfigFile::Load(path);
    Config config;
    if (file.Missing()) return config;
    if (file.Parsed()) {
        uhfcommon::ConfigTable root = file.Root();
        config.device = root.Path("device");
        if (const auto baud = root.Integer("baud", 0, 1 << 30)) {
            for (std::size_t i = 0; i < kBauds.size(); ++i)
                if (kBauds[i] == *baud) config.baudIndex = static_cast<std::uint8_t>(i);
            // Still unset after the loop means that no entry matched: 9601 is within the range
            // asked for above but is not a rate.
            if (!config.baudIndex)
                root.Invalid("baud",
                             std::to_string(*baud) + " is not 9600, 19200, 57600 or 115200");
        }
        config.crc = root.Bool("crc");
        root.Finish();
    }
    // A syntax error skips the block above, and its problem is thrown here as well.
    if (!file.Problems().empty()) throw ConfigError(file.Problems());
    return config;
}

void SaveReader(const std::string& path, const std::string& device, std::uint8_t baudIndex,
                bool crc) {
    if (path.empty())
        throw ToolError(ErrorKind::Operation,
                        "probe --save: no config file (neither XDG_CONFIG_HOME nor HOME is set)");
    // Its values are checked as any run of the tool would read them.
    LoadConfig(path);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"device", uhfcommon::TomlString(device)},
        {"baud", std::to_string(kBauds[baudIndex])},
        {"crc", crc ? "true" : "false"},
    };
    std::vector<std::string> lines;
    {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::vector<bool> written(values.size(), false);
    for (std::string& line : lines)
        for (std::size_t i = 0; i < values.size(); ++i)
            if (KeyOf(line) == values[i].first) {
                // The whole line is replaced, so its indentation and a comment after the value go
                // too.
                line = values[i].first + " = " + values[i].second;
                written[i] = true;
            }
    // New keys go before the first table, where they belong to the top.
    std::vector<std::string> added;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!written[i]) added.push_back(values[i].first + " = " + values[i].second);
    std::size_t firstTable = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto first = lines[i].find_first_not_of(" \t");
        if (first != std::string::npos && lines[i][first] == '[') {
            firstTable = i;
            break;
        }
    }
    lines.insert(lines.begin() + static_cast<long>(firstTable), added.begin(), added.end());

    // Its folder, and theirs, as mkdir -p makes them.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // For "/a/b/config" this is "/a", then "/a/b"; the last part has no slash after it and is
        // not made a folder.
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            throw ToolError(ErrorKind::Operation,
                            "probe --save: cannot make " + folder + ": " + std::strerror(errno));
    }
    // In the same folder as the target, so that rename stays within one file system and a reader
    // of the path sees either the old file or the new one.
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& line : lines) out << line << "\n";
        // Pushes the buffered text out now, so that a full disk shows in the check below and not
        // after the rename.
        out.flush();
        if (!out)
            throw ToolError(ErrorKind::Operation, "probe --save: cannot write " + temporary + ": " +
                                                      std::strerror(errno));
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved because unlink may change errno before the message is made.
        const int error = errno;
        unlink(temporary.c_str());
        throw ToolError(ErrorKind::Operation,
                        "probe --save: cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace uhftool
