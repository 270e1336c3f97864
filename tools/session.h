// Everything between the command line and the library: which device the
// library opens (a real port, the simulated module started in-process, or
// the relay in front of a real port for --trace), why a port cannot be
// opened, connecting and disconnecting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parse.h"

namespace uhfsim {
class Server;
}

namespace uhftool {

class Relay;

// The options every subcommand takes, as typed.
struct CommonOptions {
    std::string device;                // the first --device
    std::vector<std::string> devices;  // every --device, in order
    std::string baud;                  // empty: the config file's, else 115200
    bool crc = false;
    bool simulate = false;
    std::string tags = "5";
    std::string seed = "1";
    bool json = false;
    bool trace = false;
    bool yes = false;
    std::string passwordFile;
    bool tagsGiven = false;       // --tags or --seed was on the command line
    bool deviceGiven = false;     // --device was, perhaps with an empty path
    bool severalDevices = false;  // the command takes several (inventory)
};

// The same, checked, with the config file's defaults.
struct Settings {
    std::string device;        // the reader's port
    std::string deviceSource;  // where `device` came from, for info
    std::uint8_t baudIndex = 3;
    bool crc = false;
    bool simulate = false;
    std::size_t tags = 5;
    std::uint64_t seed = 1;
    bool json = false;
    bool trace = false;
    bool yes = false;
    std::string passwordFile;
};

Settings CheckCommon(const CommonOptions& options);

// Whether `path` names a reader behind a serial device server.
bool IsNetworkDevice(const std::string& path);
// Why `path` cannot serve as the reader's port, from the errno of the
// failed open or check.
std::string PortProblem(const std::string& path, int osError);

// The I/O control driver the library will open for "MIO1:":
// UHF_DEVICE_MIO1, else the library's default.
std::string ResolveDriver();

// Why the driver at `path` cannot take requests, from the errno.
std::string DriverProblem(const std::string& path, int osError);

class Session {
  public:
    // `usesPort`: false for the calls on the I/O driver only, which need
    // neither the port nor the relay.
    explicit Session(const Settings& settings, bool usesPort = true);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens the port and checks the handshake (throws DeviceError). With
    // the simulator the simulated terminal first powers the module up.
    void Connect();
    void Disconnect();
    // The status byte of the handshake's answer, once connected.
    std::uint8_t handshakeStatus() const { return handshakeStatus_; }

    const Settings& settings() const { return settings_; }
    // The simulated module, or null on a real device.
    uhfsim::Server* simulator() const { return sim_.get(); }
    // A readable account of the simulated terminal's I/O lines, port channel
    // and module power; empty on a real device.
    std::string SimulatedIoState() const;
    // Switches the simulated module's continuous inventory to go round the
    // tags again and again until stopped, as a reader in front of tags does.
    void SimulateRepeatingInventory() const;
    bool SimulatedPower() const;
    unsigned SimulatedLines() const;
    unsigned SimulatedChannel() const;
    // Brings the library's record of the I/O lines to the state UHFInit
    // leaves (the module's supply and enable lines on) without sending
    // anything, so that a change of other lines keeps the module powered.
    void AssumePoweredUp() const;
    // Throws DeviceError when the library could not send the last call on
    // the I/O driver.
    void CheckDriverTook() const;
    // Lets the simulator's thread take what the library wrote to the driver.
    void SettleDriver() const;

  private:
    Settings settings_;
    std::string devicePath_;
    std::string driverPath_;  // empty: the library's "MIO1:"
    std::unique_ptr<uhfsim::Server> sim_;
    std::unique_ptr<Relay> relay_;
    bool connected_ = false;
    std::uint8_t handshakeStatus_ = 0;
};

}  // namespace uhftool
