// uhfd's configuration: built-in defaults, then the TOML file (--config),
// then the command line, which for one reader may stand alone. Everything
// is checked before any of it is used; a SIGHUP reload resolves it all
// again and keeps the running configuration when the new one is bad.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace uhfd {

struct ReaderConfig {
    std::string name;
    std::string device;
    std::uint8_t baudIndex = 3;  // UHF_BAUD_115200
    bool crc = false;
    std::optional<std::uint8_t> power;      // the module's raw byte
    std::optional<std::uint8_t> frequency;  // one of the module's preset plans, 0 to 3
    std::string clientId;                   // uhfd-NAME unless configured

    bool operator==(const ReaderConfig&) const = default;
};

struct MqttConfig {
    std::string host = "localhost";
    int port = 1883;
    std::string topicPrefix = "uhf";
    std::string passwordFile;
    std::string username, password;  // from the password file
    std::string cafile, capath, certfile, keyfile;
    bool tlsInsecure = false;
    int keepalive = 30;
    std::size_t queueSize = 10000;
    std::size_t window = 100;  // messages handed to the client and not yet acknowledged

    bool operator==(const MqttConfig&) const = default;
};

struct ServiceConfig {
    std::vector<ReaderConfig> readers;
    MqttConfig mqtt;
    std::chrono::milliseconds departAfter{10000};
    std::chrono::milliseconds heartbeat{30000};
    std::chrono::milliseconds stopTimeout{5000};  // for the broker's acknowledgement at exit
    bool reads = false;
    bool json = false;
    bool control = false;
};

// What the command line says, kept as given so that a reload applies it
// over the file again.
struct CommandLine {
    std::string configFile;
    std::optional<std::string> device, name, clientId, mqtt, topicPrefix, passwordFile;
    std::optional<std::string> cafile, capath, certfile, keyfile;
    std::optional<int> baud;
    std::optional<double> departAfter, heartbeat;
    std::optional<std::size_t> queueSize;
    bool crc = false, reads = false, json = false, control = false, tlsInsecure = false;
    bool verbose = false;
};

// The command line, or the exit status when it is done (--help,
// --version: 0; a usage error: 2, with the message on stderr).
std::variant<CommandLine, int> ParseCommandLine(int argc, char** argv);

struct Resolved {
    std::optional<ServiceConfig> config;  // when there is no problem
    std::vector<std::string> problems;    // "FILE:LINE: KEY: what" or "--flag: what"
};
Resolved Resolve(const CommandLine& line);

// "HOST:PORT", "[V6]:PORT" or "HOST" (port 1883); false when malformed.
bool ParseHostPort(const std::string& text, std::string* host, int* port);

}  // namespace uhfd
