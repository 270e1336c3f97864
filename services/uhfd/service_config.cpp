/*
 * Builds a checked ServiceConfig from the command line and an optional TOML file. ParseCommandLine
 * only records which flags were given; Resolve then starts from the struct defaults, lets ReadFile
 * and its table readers fill in the file's values, and lays the flags over them. Mistakes are
 * collected as text instead of ending the work at the first one, so one run can report several.
 * The configuration is handed out only if that list stays empty, which is why the readers may
 * leave a half-filled result behind after a problem. No state is kept between calls: resolving the
 * same CommandLine again rereads the files.
 */
#include "service_config.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "address.h"
#include "config.h"
#include "uhf.h"

namespace uhfd {
namespace {

// Names go into topics and client ids: no MQTT wildcards, no '/'.
bool GoodName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    // The cast matters: std::isalnum is undefined for negative values, which the bytes of a
    // non-ASCII name have where char is signed.
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}
constexpr const char* kNameRule = "letters, digits, '-', '_' and '.', at most 64";

// Inner slashes are fine, so "site/uhf" passes while "/uhf", "uhf/" and "uhf/#" fail. The empty
// test has to come first, since front() and back() need at least one character.
bool GoodPrefix(const std::string& prefix) {
    return !prefix.empty() && prefix.find_first_of("#+") == std::string::npos &&
           prefix.front() != '/' && prefix.back() != '/';
}

// The password file: one line, "user:password".
bool ReadPasswordFile(const std::string& path, MqttConfig& mqtt, std::string* why) {
    std::ifstream in(uhfcommon::ExpandHome(path));
    if (!in) {
        *why = "cannot be read: " + std::string(std::strerror(errno));
        return false;
    }
    std::string line, extra;
    // An empty file leaves the line empty, and the colon test below turns it down.
    std::getline(in, line);
    // Only wholly empty lines may follow the first one.
    while (std::getline(in, extra))
        if (!extra.empty()) {
            *why = "must hold one line, user:password";
            return false;
        }
    // getline removes just the '\n'; in a file with CRLF line ends the '\r' would otherwise become
    // the last character of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon splits the line, so "uhf:a:b" is user "uhf" with password "a:b". An empty
    // password ("uhf:") is accepted, an empty user (":x") is not.
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        *why = "must hold one line, user:password";
        return false;
    }
    // Both fields are set only after the checks have passed, so a failed read leaves the earlier
    // credentials as a pair.
    mqtt.username = line.substr(0, colon);
    mqtt.password = line.substr(colon + 1);
    return true;
}

// Rounds to the nearest millisecond: 1.2346 s is 1234.6 ms and becomes 1235, where a plain cast
// would give 1234.
std::chrono::milliseconds Millis(double seconds) {
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// Absent keys leave the defaults in `r`. A bad value is reported on the table and reading goes on;
// a rejected name stays empty, which ReadFile relies on when it looks for duplicates.
void ReadReader(uhfcommon::ConfigTable t, ReaderConfig& r) {
    if (auto v = t.String("name")) {
        if (GoodName(*v))
            r.name = *v;
        else
            t.Invalid("name", "\"" + *v + "\" is not a name (" + kNameRule + ")");
    } else if (!t.Has("name")) {
        // Reached only if the key is absent; one that is present but yielded no string is not
        // called missing as well.
        t.Missing("name");
    }
    if (auto v = t.Path("device"))
        r.device = *v;
    else if (!t.Has("device"))
        t.Missing("device");
    // The range here is only a coarse bound. BaudIndex decides which rates exist, and the reader
    // keeps the index, not the rate.
    if (auto v = t.Integer("baud", 0, 1000000)) {
        if (auto i = uhfcommon::BaudIndex(*v))
            r.baudIndex = *i;
        else
            t.Invalid("baud", std::to_string(*v) + " is not 9600, 19200, 57600 or 115200");
    }
    if (auto v = t.Bool("crc")) r.crc = *v;
    // The bounds make the narrowing cast lossless. Without the key the optional stays unset, which
    // differs from a configured 0.
    if (auto v = t.Integer("power", 0, 255)) r.power = static_cast<std::uint8_t>(*v);
    if (auto v = t.Integer("frequency", 0, 3)) r.frequency = static_cast<std::uint8_t>(*v);
    if (auto v = t.String("client-id")) {
        if (!v->empty())
            r.clientId = *v;
        else
            t.Invalid("client-id", "must not be empty");
    }
    t.Finish();
}

void ReadMqtt(uhfcommon::ConfigTable t, MqttConfig& m) {
    if (auto v = t.String("broker")) {
        if (!ParseHostPort(*v, &m.host, &m.port))
            t.Invalid("broker", "\"" + *v + "\" is not HOST:PORT");
    }
    if (auto v = t.String("topic-prefix")) {
        if (GoodPrefix(*v))
            m.topicPrefix = *v;
        else
            t.Invalid("topic-prefix", "\"" + *v +
                                          "\" is not a topic prefix (no '#', '+' or "
                                          "leading or trailing '/')");
    }
    if (auto v = t.Path("password-file")) {
        m.passwordFile = *v;
        std::string why;
        if (!ReadPasswordFile(*v, m, &why)) t.Invalid("password-file", *v + ": " + why);
    }
    // The TLS paths are only stored; unlike the password file, nothing is opened here.
    if (auto v = t.Path("cafile")) m.cafile = *v;
    if (auto v = t.Path("capath")) m.capath = *v;
    if (auto v = t.Path("certfile")) m.certfile = *v;
    if (auto v = t.Path("keyfile")) m.keyfile = *v;
    if (auto v = t.Bool("tls-insecure")) m.tlsInsecure = *v;
    if (auto v = t.Integer("keepalive", 5, 3600)) m.keepalive = static_cast<int>(*v);
    if (auto v = t.Integer("queue-size", 1, 10000000)) m.queueSize = static_cast<std::size_t>(*v);
    if (auto v = t.Integer("inflight", 1, 65535)) m.window = static_cast<std::size_t>(*v);
    t.Finish();
}

void ReadFile(const std::string& path, ServiceConfig& c, std::vector<std::string>& problems) {
    uhfcommon::ConfigFile file = uhfcommon::ConfigFile::Load(path);
    if (file.Parsed()) {
        uhfcommon::ConfigTable root = file.Root();
        if (auto v = root.Number("depart-after", 0.1, 86400)) c.departAfter = Millis(*v);
        if (auto v = root.Number("heartbeat", 1, 86400)) c.heartbeat = Millis(*v);
        if (auto v = root.Number("stop-timeout", 0, 600)) c.stopTimeout = Millis(*v);
        if (auto v = root.Bool("reads")) c.reads = *v;
        if (auto v = root.Bool("json")) c.json = *v;
        if (auto v = root.Bool("control")) c.control = *v;
        if (auto m = root.Table("mqtt")) ReadMqtt(*m, c.mqtt);
        std::set<std::string> names;
        for (uhfcommon::ConfigTable t : root.Tables("readers")) {
            ReaderConfig r;
            ReadReader(t, r);
            // Readers whose name was missing or rejected are skipped, so two of them don't also
            // count as duplicates of each other.
            if (!r.name.empty() && !names.insert(r.name).second)
                t.Invalid("name", "\"" + r.name + "\" names another reader too");
            // Added even after a problem, so that Resolve's one-reader test for --client-id sees
            // the real number of tables.
            c.readers.push_back(std::move(r));
        }
        if (!root.Has("readers")) root.Missing("readers");
        root.Finish();
    }
    // Outside the Parsed() branch, so that a file which could not be parsed still gets its
    // problems reported.
    for (const auto& p : file.Problems()) problems.push_back(uhfcommon::ToString(p));
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* host, int* port) {
    return uhfcommon::ParseHostPort(text, 1883, host, port);
}

// Values land in optionals, so Resolve can tell a flag that was not given from one that repeats a
// default: --heartbeat 30 still overrides a 60 in the file.
std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv) {
    CommandLine l;
    CLI::App app{
        "uhfd: tag presence from UHF RFID readers as MQTT messages.\n"
        "Each reader runs a background inventory; a tag that is first reported\n"
        "arrives, one unreported for --depart-after seconds departs. Events go to\n"
        "PREFIX/NAME/events, the reader's state to PREFIX/NAME/status (retained,\n"
        "\"offline\" also as the Last Will), a heartbeat to PREFIX/NAME/heartbeat.\n"
        "One reader from the flags, several from --config FILE (TOML).\n"
        "SIGHUP reloads the configuration; SIGTERM stops cleanly.",
        "uhfd"};
    app.set_version_flag("-V,--version", "uhfd " UHF_VERSION_STRING);
    // Options inherit these defaults when they are added, so this has to precede the add_option
    // calls.
    app.option_defaults()->always_capture_default();
    app.add_option("--config", l.configFile, "TOML file naming the readers and the broker")
        ->type_name("FILE");
    app.add_option("--device", l.device,
                   "the reader: a serial device, tcp://HOST:PORT or "
                   "rfc2217://HOST:PORT")
        ->type_name("URL");
    app.add_option("--name", l.name, "the reader's name in the topics")->type_name("NAME");
    app.add_option("--baud", l.baud, "9600, 19200, 57600 or 115200 (default 115200)")
        ->type_name("RATE");
    app.add_flag("--crc", l.crc, "requests in CRC form");
    app.add_option("--client-id", l.clientId, "MQTT client id (default uhfd-NAME)")
        ->type_name("ID");
    app.add_option("--mqtt", l.mqtt, "the broker (default localhost:1883)")->type_name("HOST:PORT");
    app.add_option("--topic-prefix", l.topicPrefix, "first level of every topic (default uhf)")
        ->type_name("PREFIX");
    app.add_option("--depart-after", l.departAfter,
                   "seconds unreported after which a tag departs (default 10)")
        ->type_name("SECONDS");
    app.add_option("--heartbeat", l.heartbeat, "seconds between heartbeats (default 30)")
        ->type_name("SECONDS");
    app.add_flag("--reads", l.reads, "also every report to PREFIX/NAME/tags (QoS 0)");
    app.add_flag("--json", l.json, "also every message to stdout, one JSON object a line");
    app.add_flag("--control", l.control,
                 "take start, stop and power commands on PREFIX/NAME/control");
    app.add_option("--queue-size", l.queueSize,
                   "messages kept per reader while the broker is away (default 10000)")
        ->type_name("N");
    app.add_option("--mqtt-password-file", l.passwordFile, "file with one user:password line")
        ->type_name("FILE");
    app.add_option("--mqtt-cafile", l.cafile, "CA certificates: TLS to the broker")
        ->type_name("FILE");
    app.add_option("--mqtt-capath", l.capath, "directory of CA certificates: TLS to the broker")
        ->type_name("DIR");
    app.add_option("--mqtt-certfile", l.certfile, "client certificate (PEM)")->type_name("FILE");
    app.add_option("--mqtt-keyfile", l.keyfile, "client key (PEM)")->type_name("FILE");
    app.add_flag("--mqtt-tls-insecure", l.tlsInsecure,
                 "do not check the broker's host name against its certificate");
    app.add_flag("-v,--verbose", l.verbose, "log debug lines too");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too. exit() prints the text or the error and
        // returns 0 for those two; its various error codes are folded into 2.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    return l;
}

Resolved Resolve(const CommandLine& l) {
    Resolved out;
    auto& problems = out.problems;
    ServiceConfig c;
    const bool oneReader = l.device || l.name;
    if (!l.configFile.empty()) {
        // The conflict is noted and the file is read anyway, so its own problems show up in the
        // same run.
        if (oneReader)
            problems.push_back("--device and --name are for one reader without --config");
        ReadFile(l.configFile, c, problems);
    } else {
        ReaderConfig r;
        if (!l.device) problems.push_back("--device: required (or --config FILE)");
        if (!l.name) problems.push_back("--name: required (or --config FILE)");
        if (l.device) r.device = uhfcommon::ExpandHome(*l.device);
        if (l.name) {
            if (GoodName(*l.name))
                r.name = *l.name;
            else
                problems.push_back("--name: \"" + *l.name + "\" is not a name (" + kNameRule + ")");
        }
        c.readers.push_back(std::move(r));
    }
    // With a file, --baud and --crc apply to all its readers, over what their tables say.
    for (ReaderConfig& r : c.readers) {
        if (l.baud) {
            if (auto i = uhfcommon::BaudIndex(*l.baud))
                r.baudIndex = *i;
            else
                problems.push_back("--baud: " + std::to_string(*l.baud) +
                                   " is not 9600, 19200, 57600 or 115200");
        }
        // A flag can only switch this on; without it the file's value stands.
        if (l.crc) r.crc = true;
    }
    // MQTT allows one connection per client id, and a broker drops the older one when a second
    // arrives. A single id therefore can't be spread over several readers.
    if (l.clientId) {
        if (c.readers.size() == 1)
            c.readers[0].clientId = *l.clientId;
        else
            problems.push_back("--client-id: for one reader; name client-id in each [[readers]]");
    }
    // Runs after the file and --client-id have had their say, filling only what both left open:
    // reader "gate" becomes "uhfd-gate".
    for (ReaderConfig& r : c.readers)
        if (r.clientId.empty()) r.clientId = "uhfd-" + r.name;
    if (l.mqtt && !ParseHostPort(*l.mqtt, &c.mqtt.host, &c.mqtt.port))
        problems.push_back("--mqtt: \"" + *l.mqtt + "\" is not HOST:PORT");
    if (l.topicPrefix) {
        if (GoodPrefix(*l.topicPrefix))
            c.mqtt.topicPrefix = *l.topicPrefix;
        else
            problems.push_back("--topic-prefix: \"" + *l.topicPrefix + "\" is not a topic prefix");
    }
    if (l.departAfter) {
        // Written as a test for being inside the range, so a NaN fails it and never reaches
        // Millis.
        if (*l.departAfter >= 0.1 && *l.departAfter <= 86400)
            c.departAfter = Millis(*l.departAfter);
        else
            problems.push_back("--depart-after: 0.1 to 86400 seconds");
    }
    if (l.heartbeat) {
        if (*l.heartbeat >= 1 && *l.heartbeat <= 86400)
            c.heartbeat = Millis(*l.heartbeat);
        else
            problems.push_back("--heartbeat: 1 to 86400 seconds");
    }
    if (l.queueSize) {
        if (*l.queueSize >= 1)
            c.mqtt.queueSize = *l.queueSize;
        else
            problems.push_back("--queue-size: at least 1");
    }
    // Replaces the user and password taken from the file's own password-file. That one has already
    // been read by then, and a failure there still counts as a problem.
    if (l.passwordFile) {
        c.mqtt.passwordFile = uhfcommon::ExpandHome(*l.passwordFile);
        std::string why;
        if (!ReadPasswordFile(c.mqtt.passwordFile, c.mqtt, &why))
            problems.push_back("--mqtt-password-file: " + *l.passwordFile + ": " + why);
    }
    // Shells often leave the tilde alone in forms like --mqtt-cafile=~/ca.pem, so it is expanded
    // here.
    if (l.cafile) c.mqtt.cafile = uhfcommon::ExpandHome(*l.cafile);
    if (l.capath) c.mqtt.capath = uhfcommon::ExpandHome(*l.capath);
    if (l.certfile) c.mqtt.certfile = uhfcommon::ExpandHome(*l.certfile);
    if (l.keyfile) c.mqtt.keyfile = uhfcommon::ExpandHome(*l.keyfile);
    if (l.tlsInsecure) c.mqtt.tlsInsecure = true;
    // Compares the merged result, so a certificate from the file and a key from a flag make a
    // valid pair.
    if (c.mqtt.certfile.empty() != c.mqtt.keyfile.empty())
        problems.push_back(
            "the client certificate and its key come together "
            "(--mqtt-certfile and --mqtt-keyfile)");
    if (!c.mqtt.certfile.empty() && c.mqtt.cafile.empty() && c.mqtt.capath.empty())
        problems.push_back("a client certificate needs TLS: name the CA (--mqtt-cafile)");
    if (l.reads) c.reads = true;
    if (l.json) c.json = true;
    if (l.control) c.control = true;
    // A caller gets either a configuration or problems, never both.
    if (problems.empty()) out.config = std::move(c);
    return out;
}

}  // namespace uhfd
