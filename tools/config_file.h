// The tool's config file, in TOML: the reader's port and how to talk to it,
// as defaults for --device, --baud and --crc.
//
//   device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5GQ1-if00-port0"
//   baud = 115200
//   crc = false
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace uhftool {

// $XDG_CONFIG_HOME/uhf/config, else ~/.config/uhf/config; empty without
// either variable.
std::string ConfigPath();

struct Config {
    std::optional<std::string> device;      // "~" expanded
    std::optional<std::uint8_t> baudIndex;  // UHF_BAUD_*
    std::optional<bool> crc;
};

// The config at `path`; a missing file is an empty config. Throws
// UsageError listing, one a line with file and line, the first syntax
// error, or else every unknown key and invalid value.
Config LoadConfig(const std::string& path);

// Writes the reader's port, rate and frame form into the config at `path`
// (made with its folder when missing), keeping its other lines; throws
// ToolError when it cannot.
void SaveReader(const std::string& path, const std::string& device, std::uint8_t baudIndex,
                bool crc);

}  // namespace uhftool
