/*
 * Builds the daemon's Options from a TOML file and the command line, collecting problems as text
 * instead of stopping at the first. ParseOptions reads the flags, loads the file they may name,
 * and then lays the flags over the file's values, so the command line wins. ApplyConfig runs the
 * same file reading on text already in memory. Both go through ReadFile, which changes an option
 * only when its key yields a value and otherwise leaves what was there.
 */
#include "daemon_config.h"

#include <uhf.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "address.h"
#include "config.h"

namespace llrpd {

namespace {

// Options are written as the keys are read, so they may be partly changed when problems are added;
// a caller must look at problems before using them.
void ReadFile(uhfcommon::ConfigFile& file, Options& options, std::vector<std::string>& problems) {
    if (file.Parsed()) {
        uhfcommon::ConfigTable root = file.Root();
        if (auto v = root.Path("device")) options.device = *v;
        // The range is wider than the supported rates, so that a number such as 14400 gets as far
        // as BaudIndex and is refused with the list of valid rates.
        if (auto v = root.Integer("baud", 0, 1000000)) {
            if (auto index = uhfcommon::BaudIndex(*v)) {
                options.baudIndex = *index;
            } else {
                root.Invalid("baud", std::to_string(*v) + " is not 9600, 19200, 57600 or 115200");
            }
        }
        if (auto v = root.Bool("crc")) options.crc = *v;
        if (auto v = root.String("listen")) {
            std::string host;
            int port = 0;
            // The parsed host and port serve only as a check; the option keeps the text as
            // written.
            if (uhfcommon::ParseHostPort(*v, 5084, &host, &port, true)) {
                options.listen = *v;
            } else {
                root.Invalid("listen", "not ADDRESS:PORT");
            }
        }
        if (auto v = root.Integer("max-message", 1024, 64 << 20))
            options.maxMessage = static_cast<uint32_t>(*v);
        ReaderOptions& r = options.reader;
        if (auto reader = root.Table("reader")) {
            if (auto v = reader->Integer("manufacturer", 0, UINT32_MAX))
                r.manufacturer = static_cast<uint32_t>(*v);
            if (auto v = reader->Integer("model", 0, UINT32_MAX))
                r.model = static_cast<uint32_t>(*v);
            if (auto v = reader->String("reader-id")) {
                std::string bytes;
                // Two hex digits make a byte, so the length must be even, and 64 digits give the
                // limit of 32 bytes. "0a1f" becomes the bytes 0x0a and 0x1f.
                bool ok = v->size() % 2 == 0 && !v->empty() && v->size() <= 64;
                for (size_t i = 0; ok && i < v->size(); i += 2) {
                    try {
                        size_t used = 0;
                        int byte = std::stoi(v->substr(i, 2), &used, 16);
                        // std::stoi stops quietly at the first character it can't use: "1g" gives
                        // 1 with used at 1, and is refused here. "g1" has no leading digit and
                        // throws instead.
                        ok = used == 2;
                        bytes.push_back(static_cast<char>(byte));
                    } catch (const std::exception&) {
                        ok = false;
                    }
                }
                if (ok) {
                    r.readerId = bytes;
                } else {
                    reader->Invalid("reader-id", "not hex bytes (at most 32)");
                }
            }
            if (auto v = reader->Integer("report-buffer", 1, 1000000))
                r.reportBuffer = static_cast<uint32_t>(*v);
            if (auto v = reader->Integer("max-rospecs", 1, 1024))
                r.maxRoSpecs = static_cast<uint32_t>(*v);
            reader->Finish();
        }
        if (auto power = root.Table("power")) {
            auto min = power->Integer("min", 0, 255);
            auto max = power->Integer("max", 0, 255);
            if (min) r.power.min = static_cast<uint8_t>(*min);
            if (max) r.power.max = static_cast<uint8_t>(*max);
            // Compares the merged values, so a file that sets just one bound is checked against
            // the other's present value. The problem is put on max if the file gave it, else on
            // min.
            if (r.power.min > r.power.max) power->Invalid(max ? "max" : "min", "min is above max");
            if (auto v = power->Number("dbm-at-min", -100, 100)) r.power.dbmAtMin = *v;
            if (auto v = power->Number("dbm-per-step", 0.01, 10)) r.power.dbmPerStep = *v;
            // The power at the last step: 10 dBm at min 0, with 0.5 per step up to max 40, gives
            // 10 + 0.5 * 40 = 30.
            double top = r.power.dbmAtMin + r.power.dbmPerStep * (r.power.max - r.power.min);
            if (top > 327 || top < -327)
                power->Invalid("dbm-per-step", "the table leaves LLRP's range");
            power->Finish();
        }
        if (auto frequencies = root.Table("frequencies")) {
            if (auto v = frequencies->Bool("hopping")) r.hopping = *v;
            std::vector<uint32_t> channels;
            for (uhfcommon::ConfigTable channel : frequencies->Tables("channel")) {
                if (auto khz = channel.Integer("khz", 1, 10000000)) {
                    channels.push_back(static_cast<uint32_t>(*khz));
                } else if (!channel.Has("khz")) {
                    channel.Missing("khz");
                }
                channel.Finish();
            }
            // The file's channels replace the list as a whole rather than adding to it; with no
            // usable channel the earlier list stays.
            if (!channels.empty()) r.frequenciesKhz = channels;
            frequencies->Finish();
        }
        root.Finish();
    }
    // Stands outside the Parsed() check so that the problems of a file that did not parse reach
    // the caller too.
    for (const auto& p : file.Problems()) problems.push_back(uhfcommon::ToString(p));
}

}  // namespace

// Unlike ParseOptions, this does not require a device and prints nothing; an empty result means no
// problem was found.
std::vector<std::string> ApplyConfig(const std::string& text, const std::string& name,
                                     Options& options) {
    std::vector<std::string> problems;
    uhfcommon::ConfigFile file = uhfcommon::ConfigFile::Parse(text, name);
    ReadFile(file, options, problems);
    return problems;
}

// The int alternative is the exit status for a run that should end here: 0 after help or version,
// 2 for bad arguments or configuration.
std::variant<Options, int> ParseOptions(int argc, char** argv) {
    CLI::App app{
        "uhf-llrpd: the UHF RFID reader module as an LLRP 1.0.1 reader, for LLRP clients and "
        "middleware.\nLLRP has no authentication: it listens on 127.0.0.1 unless told otherwise.",
        "uhf-llrpd"};
    // Optional, so that a flag not given can be told from one that was and leaves the file's value
    // alone.
    std::optional<std::string> device, listen;
    std::optional<int> baud;
    std::string configFile;
    bool crc = false;
    app.add_option("--device", device,
                   "the module: a serial port's path, tcp://HOST:PORT or rfc2217://HOST:PORT");
    app.add_option("--baud", baud, "9600, 19200, 57600 or 115200 (default 115200)");
    app.add_flag("--crc", crc, "requests in the CRC form");
    app.add_option("--listen", listen, "ADDRESS:PORT to listen on (default 127.0.0.1:5084)");
    app.add_option("--config", configFile, "a TOML configuration file (docs/llrp.md)");
    app.set_version_flag("--version", std::string("uhf-llrpd ") + UHF_VERSION_STRING);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 prints the help, version or error text itself and returns 0 for the first two; its
        // various error codes are folded into 2.
        int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    Options options;
    std::vector<std::string> problems;
    if (!configFile.empty()) {
        options.configFile = configFile;
        uhfcommon::ConfigFile file = uhfcommon::ConfigFile::Load(configFile);
        ReadFile(file, options, problems);
    }
    if (device) options.device = uhfcommon::ExpandHome(*device);
    if (baud) {
        if (auto index = uhfcommon::BaudIndex(*baud)) {
            options.baudIndex = *index;
        } else {
            problems.push_back("--baud: " + std::to_string(*baud) +
                               " is not 9600, 19200, 57600 or 115200");
        }
    }
    // The flag can only switch this on: without it, crc = true in the file still holds.
    if (crc) options.crc = true;
    if (listen) {
        std::string host;
        int port = 0;
        if (uhfcommon::ParseHostPort(*listen, 5084, &host, &port, true)) {
            options.listen = *listen;
        } else {
            problems.push_back("--listen: " + *listen + " is not ADDRESS:PORT");
        }
    }
    // Checked after both sources are merged, since either may name the module.
    if (options.device.empty())
        problems.push_back("--device: no module given (or device = in the file)");
    if (!problems.empty()) {
        for (const std::string& p : problems) std::cerr << "uhf-llrpd: " << p << "\n";
        return 2;
    }
    return options;
}

}  // namespace llrpd
