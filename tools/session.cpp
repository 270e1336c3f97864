#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "relay.h"
#include "server.h"
#include "uhf.h"
#include "wire_trace.h"

namespace uhftool {
namespace {

constexpr const char* kDefaultDevice = "/dev/ttyS3";  // the library's "COM4:"
constexpr const char* kDefaultDriver = "/dev/mio1";   // the library's "MIO1:"

void TraceLine(const std::string& line) {
    const std::string text = "trace: " + line + "\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

// The simulator's lines as the relay prints them.
void SimulatorTraceLine(const std::string& line) {
    TraceLine(TraceText(line));
}

}  // namespace

Settings CheckCommon(const CommonOptions& o) {
    Settings s;
    s.device = o.device;
    s.baudIndex = ParseBaud(o.baud);
    s.crc = o.crc;
    s.simulate = o.simulate;
    s.tags = ParseUnsigned(o.tags, "--tags", 0, 1000);
    s.seed = ParseUnsigned(o.seed, "--seed", 0, 0xFFFFFFFFu);
    s.json = o.json;
    s.trace = o.trace;
    s.yes = o.yes;
    s.passwordFile = o.passwordFile;
    if (!s.simulate && o.tagsGiven) throw UsageError("--tags and --seed need --simulate");
    if (s.simulate && !s.device.empty())
        throw UsageError("--simulate and --device exclude each other");
    return s;
}

std::string ResolveDevice(const std::string& device) {
    if (!device.empty()) return device;
    const char* env = std::getenv("UHF_DEVICE_COM4");
    if (env != nullptr && env[0] != '\0') return env;
    return kDefaultDevice;
}

std::string PortProblem(const std::string& path, int osError) {
    switch (osError) {
        case ENOENT:
            return "cannot open " + path +
                   ": no such device (is the reader connected? name it with --device or "
                   "UHF_DEVICE)";
        case EACCES:
        case EPERM:
            return "cannot open " + path +
                   ": permission denied (add your user to the group that owns it, usually "
                   "dialout, and log in again; or install a udev rule)";
        case EBUSY:
            return "cannot use " + path + ": in use by another program";
        case ENXIO:
        case ENODEV:
            return "cannot open " + path +
                   ": no device behind it (the port has no hardware, or the adapter was "
                   "unplugged)";
        case EIO:
            return "cannot open " + path +
                   ": input/output error (the port hardware is missing or not responding)";
        case EISDIR:
        case ENOTTY:
            return "cannot use " + path +
                   ": not a serial device (a terminal is needed; frames are never written into a "
                   "file or pipe)";
        default:
            return "cannot open " + path + ": " + std::strerror(osError);
    }
}

std::string ResolveDriver() {
    const char* env = std::getenv("UHF_DEVICE_MIO1");
    if (env != nullptr && env[0] != '\0') return env;
    return kDefaultDriver;
}

std::string DriverProblem(const std::string& path, int osError) {
    const std::string what = "cannot open the I/O control driver " + path;
    switch (osError) {
        case ENOENT:
            return what +
                   ": no such file (this machine has no terminal driver; name a substitute, a "
                   "FIFO or pseudo-terminal whose other side takes the records, with "
                   "UHF_DEVICE_MIO1)";
        case ENXIO:
            return what + ": nobody reads it (a FIFO needs its reader running)";
        case EACCES:
        case EPERM:
            return what + ": permission denied";
        case EBUSY:
            return what + ": in use by another program";
        case ENOTTY:
        case EISDIR:
            return what + ": not a driver (a FIFO or a character device is needed)";
        default:
            return what + ": " + std::strerror(osError);
    }
}

void CheckDriverTook(const std::string& path) {
    if (UHFLastFailure() != UHF_OK)
        throw DeviceError(DriverProblem(path, UHFLastOsError()), UHFLastFailure(),
                          UHFLastOsError());
}

Session::Session(const Settings& settings, bool usesPort) : settings_(settings) {
    if (settings_.simulate) {
        uhfsim::ServerOptions options;
        options.module.tagCount = settings_.tags;
        options.module.seed = settings_.seed;
        // The simulated terminal has an I/O driver: the module answers once
        // powered up and routed, as on the handheld.
        options.driver = true;
        if (settings_.trace) options.trace = SimulatorTraceLine;
        std::string error;
        sim_ = uhfsim::Server::Launch(options, &error);
        if (!sim_) throw DeviceError("cannot start the simulated module: " + error);
        devicePath_ = sim_->devicePath();
        driverPath_ = sim_->driverPath();
    } else {
        devicePath_ = ResolveDevice(settings_.device);
        if (settings_.trace && usesPort) {
            relay_ = std::make_unique<Relay>();
            relay_->Start(devicePath_, BaudOfIndex(settings_.baudIndex));
        }
    }
    UHFSetDevicePath("COM4:", relay_ ? relay_->devicePath().c_str() : devicePath_.c_str());
    UHFSetDevicePath("MIO1:", driverPath_.empty() ? nullptr : driverPath_.c_str());
}

Session::~Session() {
    Disconnect();
    if (relay_) relay_->Stop();
    sim_.reset();
}

void Session::Connect() {
    if (connected_) return;
    // The simulated terminal powers its module up and routes the port to
    // it, as an application on the handheld does before connecting; the
    // handshake must not overtake the driver records.
    if (sim_) {
        UHFInit();
        sim_->WaitDriverIdle();
    }
    if (settings_.crc) {
        UHFFlagCrcOn();
    } else {
        UHFFlafCrcOff();
    }
    std::uint8_t status = 0xEE;
    if (!UHFOpenAndConnect(settings_.baudIndex, &status)) {
        const int failure = UHFLastFailure(), osError = UHFLastOsError();
        if (failure == UHF_FAILURE_DEVICE)
            throw DeviceError(PortProblem(devicePath_, osError), failure, osError);
        throw DeviceError(
            "no answer from the module on " + devicePath_ + " at " +
                std::to_string(BaudOfIndex(settings_.baudIndex)) + " baud" +
                (settings_.crc ? " in CRC form" : "") +
                ": UHFOpenAndConnect returned 0 (is the module powered up (uhf power-up), "
                "the port the right one, the baud rate and --crc as the module expects?)",
            failure, osError);
    }
    connected_ = true;
    handshakeStatus_ = status;
}

void Session::Disconnect() {
    if (!connected_) return;
    UHFCloseAndDisconnect();
    connected_ = false;
}

void Session::AssumePoweredUp() const {
    // The library records a line change it cannot send and sends it with
    // the next change of that half. Its record starts with the module's
    // lines off; with the driver out of reach (a directory is never opened
    // for writing) the two changes of UHFInit are recorded and nothing is
    // sent, so that the user's change goes out with the module's lines on.
    UHFSetDevicePath("MIO1:", "/");
    SerialPortControl_Ex(UHF_LINE_MODULE_SUPPLY, UHF_LINE_ON);
    SerialPortControl_Ex(UHF_LINE_MODULE_ENABLE, UHF_LINE_ON);
    UHFSetDevicePath("MIO1:", driverPath_.empty() ? nullptr : driverPath_.c_str());
}

void Session::CheckDriverTook() const {
    uhftool::CheckDriverTook(driverPath_.empty() ? ResolveDriver() : driverPath_);
}

void Session::SettleDriver() const {
    if (sim_) sim_->WaitDriverIdle();
}

bool Session::SimulatedPower() const {
    if (sim_) return sim_->With([](uhfsim::Module& m) { return m.Powered(); });
    return false;
}

unsigned Session::SimulatedLines() const {
    if (sim_) return sim_->With([](uhfsim::Module& m) { return unsigned{m.state().io.lines}; });
    return 0;
}

unsigned Session::SimulatedChannel() const {
    if (sim_) return sim_->With([](uhfsim::Module& m) { return unsigned{m.state().io.channel}; });
    return 0;
}

void Session::SimulateRepeatingInventory() const {
    if (sim_) sim_->With([](uhfsim::Module& m) { m.state().inventory.repeat = true; });
}

std::string Session::SimulatedIoState() const {
    if (!sim_) return "";
    char buf[128];
    std::snprintf(buf, sizeof buf, "simulated terminal: lines %04X, port channel %u, module %s",
                  SimulatedLines(), SimulatedChannel(),
                  SimulatedPower() ? "powered" : "not powered");
    return buf;
}

}  // namespace uhftool
