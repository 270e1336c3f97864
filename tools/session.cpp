/*
 * Settles which reader the tool talks to, sets up the path to it, connects, and words what goes
 * wrong. CheckCommon merges options, environment and config file into Settings; a Session made
 * from them starts the simulator or, for a traced port, a Relay, and points the library's "COM4:"
 * and "MIO1:" at the result; Connect then performs the handshake. Those two paths and the
 * library's last failure belong to the whole process, so a failure must be read before the next
 * library call and a changed path put back. PortProblem and DriverProblem turn errno values into
 * advice.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "../common/config.h"
#include "config_file.h"
#include "relay.h"
#include "report.h"
#include "server.h"
#include "uhf.h"
#include "wire_trace.h"

namespace uhftool {
namespace {

constexpr const char* kDefaultDevice = "/dev/ttyS3";  // the library's "COM4:"
constexpr const char* kDefaultDriver = "/dev/mio1";   // the library's "MIO1:"
// Connect compares deviceSource with this text to learn that nobody chose a reader, so
// ChooseDevice must store this very constant.
constexpr const char* kDefaultSource = "the library's default";

// The simulator's lines as the relay prints them.
void SimulatorTraceLine(const std::string& line) {
    PrintTrace(TraceText(line));
}

}  // namespace

namespace {

// The reader's port: --device, else UHF_DEVICE, else the config file, else
// the library's own choice (UHF_DEVICE_COM4, else /dev/ttyS3).
void ChooseDevice(const CommonOptions& o, const Config& config, const std::string& configPath,
                  Settings& s) {
    // An empty variable counts as unset. With UHF_DEVICE=/dev/ttyUSB1 and /dev/ttyUSB0 in the
    // config file, ttyUSB1 wins; with UHF_DEVICE empty, ttyUSB0 does. The source is stored with
    // the path because error messages name it.
    const char* env = std::getenv("UHF_DEVICE");
    const char* library = std::getenv("UHF_DEVICE_COM4");
    if (o.deviceGiven) {
        // "--device=~/..." is left to the tool by the shell.
        s.device = uhfcommon::ExpandHome(o.device), s.deviceSource = "--device";
    } else if (env != nullptr && env[0] != '\0') {
        s.device = env, s.deviceSource = "UHF_DEVICE";
    } else if (config.device) {
        s.device = *config.device, s.deviceSource = configPath;
    } else if (library != nullptr && library[0] != '\0') {
        s.device = library, s.deviceSource = "UHF_DEVICE_COM4";
    } else {
        s.device = kDefaultDevice, s.deviceSource = kDefaultSource;
    }
}

}  // namespace

Settings CheckCommon(const CommonOptions& o) {
    Settings s;
    const std::string configPath = ConfigPath();
    // A simulated run reads no config file, so a baud rate or CRC setting kept there for a real
    // reader does not reach it.
    const Config config = o.simulate || configPath.empty() ? Config{} : LoadConfig(configPath);
    s.baudIndex = o.baud.empty() ? config.baudIndex.value_or(UHF_BAUD_115200) : ParseBaud(o.baud);
    // The option can only switch CRC on: when the config file asks for it, leaving out --crc does
    // not turn it off. The baud rate differs, as there --baud replaces the file's value.
    s.crc = o.crc || config.crc.value_or(false);
    s.simulate = o.simulate;
    if (!s.simulate) {
        ChooseDevice(o, config, configPath, s);
        // The library takes the path only if it can open it by that name;
        // a path it refuses would leave it with another reader's.
        if (!UHFSetDevicePath("COM4:", s.device.c_str()))
            throw UsageError(s.deviceSource + ": the library refuses " +
                             (s.device.empty()
                                  ? std::string("an empty device path")
                                  : "a device path of " + std::to_string(s.device.size()) +
                                        " bytes (at most " + std::to_string(PATH_MAX - 1) + ")"));
    }
    s.tags = ParseUnsigned(o.tags, "--tags", 0, 1000);
    s.seed = ParseUnsigned(o.seed, "--seed", 0, 0xFFFFFFFFu);
    s.json = o.json;
    s.trace = o.trace;
    s.yes = o.yes;
    s.passwordFile = o.passwordFile.empty() ? "" : uhfcommon::ExpandHome(o.passwordFile);
    if (!s.simulate && o.tagsGiven) throw UsageError("--tags and --seed need --simulate");
    if (o.devices.size() > 1 && !o.severalDevices)
        throw UsageError("--device: only inventory takes several readers");
    if (s.simulate && o.deviceGiven) throw UsageError("--simulate and --device exclude each other");
    return s;
}

bool IsNetworkDevice(const std::string& path) {
    return path.rfind("tcp://", 0) == 0 || path.rfind("rfc2217://", 0) == 0;
}

// Why a reader behind a serial device server could not be reached.
std::string NetworkProblem(const std::string& path, int osError) {
    const std::string what = "cannot connect to " + path;
    switch (osError) {
        case EINVAL:
            return what +
                   ": not a device server's address (tcp://HOST:PORT or rfc2217://HOST:PORT, "
                   "an IPv6 address in brackets)";
        case ENXIO:
            return what + ": no such host";
        case ECONNREFUSED:
            return what + ": connection refused (is the device server running on that port?)";
        case ETIMEDOUT:
            return what + ": no answer from the host within 2 s";
        case EPROTONOSUPPORT:
            return what +
                   ": the server does not take the RFC 2217 Com Port option (for a raw TCP "
                   "port use tcp://)";
        case EPROTO:
            return what + ": the server broke the Telnet protocol";
        case ECONNRESET:
        case EPIPE:
            return what + ": the server closed the connection";
        default:
            return what + ": " + std::strerror(osError);
    }
}

std::string PortProblem(const std::string& path, int osError) {
    // Decided before the switch because the same errno means different things: ENXIO is an unknown
    // host on the network but a port without hardware here.
    if (IsNetworkDevice(path)) return NetworkProblem(path, osError);
    switch (osError) {
        case ENOENT:
            return "cannot open " + path +
                   ": no such device (is the reader connected? name it with --device or "
                   "UHF_DEVICE, or find it with uhf probe)";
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
                   ": not a serial device (a terminal to a reader is needed; frames are never "
                   "written into a file or pipe, nor to the console or a user's own terminal)";
        default:
            return "cannot open " + path + ": " + std::strerror(osError);
    }
}

// Names the driver for messages when the Session has no path of its own. It has to follow the
// library's own choice, or DriverProblem would name the wrong file.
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
        // POSIX gives this error when a FIFO is opened for writing without blocking and no process
        // has it open for reading.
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

// Call it directly after the driver call it judges: it reads the library's last failure, which a
// later library call may replace.
void CheckDriverTook(const std::string& path) {
    if (UHFLastFailure() != UHF_OK)
        throw DeviceError(DriverProblem(path, UHFLastOsError()), UHFLastFailure(),
                          UHFLastOsError());
}

// The far end has to exist before the library is given its path, so the simulator or relay is
// started first and the paths are set last. When this constructor throws, ~Session does not run;
// members already built are still destroyed by their own destructors.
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
        // A null result means that the launch failed, with the reason in error.
        sim_ = uhfsim::Server::Launch(options, &error);
        if (!sim_) throw DeviceError("cannot start the simulated module: " + error);
        devicePath_ = sim_->devicePath();
        driverPath_ = sim_->driverPath();
    } else {
        devicePath_ = settings_.device;
        // The trace relays a terminal through a pseudo-terminal of its own.
        if (settings_.trace && usesPort && IsNetworkDevice(devicePath_))
            throw UsageError("--trace works on a serial device, not on a network port");
        // A command that does not use the port gets no relay, and for the same reason --trace with
        // a network address is refused only when usesPort is set.
        if (settings_.trace && usesPort) {
            relay_ = std::make_unique<Relay>();
            // Settings hold the library's index of the baud rate, while the relay takes the rate
            // itself.
            relay_->Start(devicePath_, BaudOfIndex(settings_.baudIndex));
        }
    }
    // With a relay the library opens the pseudo-terminal, but devicePath_ stays the real port, so
    // that messages name what the user chose. This replaces the path that CheckCommon set.
    UHFSetDevicePath("COM4:", relay_ ? relay_->devicePath().c_str() : devicePath_.c_str());
    UHFSetDevicePath("MIO1:", driverPath_.empty() ? nullptr : driverPath_.c_str());
}

Session::~Session() {
    // The library lets go of its port first, while the relay or simulator at the other end is
    // still running.
    Disconnect();
    if (relay_) relay_->Stop();
    sim_.reset();
}

void Session::Connect() {
    if (connected_) return;
    // Set before the first library call, because an OperationFailed takes the name into its
    // message when it is constructed.
    SetReaderName(sim_ ? "the simulated module" : devicePath_);
    // The simulated terminal powers its module up and routes the port to
    // it, as an application on the handheld does before connecting; the
    // handshake must not overtake the driver records.
    if (sim_) {
        UHFInit();
        sim_->WaitDriverIdle();
    }
    // The frame form must be settled before the handshake, which already uses it. It is switched
    // off explicitly too, since the setting is the library's and may be left over from an earlier
    // Session.
    if (settings_.crc) {
        UHFFlagCrcOn();
    } else {
        UHFFlafCrcOff();
    }
    // A module that another program left inventorying is stopped first:
    // its reports would stand in for the answers.
    std::uint8_t status = 0xEE;
    if (!UHFOpenStopAndConnect(settings_.baudIndex, &status)) {
        // Both are read at once, before the code below calls into the library again for its texts.
        const int failure = UHFLastFailure(), osError = UHFLastOsError();
        // With no reader chosen the failure says how to choose one.
        const std::string choose =
            settings_.deviceSource != kDefaultSource
                ? ""
                : "; no reader was chosen, so the library's default was tried: name the reader "
                  "with --device PATH, UHF_DEVICE=PATH or device = \"PATH\" in " +
                      (ConfigPath().empty() ? std::string("the config file") : ConfigPath()) +
                      "; uhf probe finds readers, uhf probe --save writes the first one there";
        // A failed open is explained by its errno alone. The other two messages concern the
        // exchange with the module, so they name the port and line settings, such as "/dev/ttyUSB0
        // at 115200 baud in CRC form".
        if (failure == UHF_FAILURE_DEVICE)
            throw DeviceError(PortProblem(devicePath_, osError) + choose, failure, osError);
        const std::string where = devicePath_ + " at " +
                                  std::to_string(BaudOfIndex(settings_.baudIndex)) + " baud" +
                                  (settings_.crc ? " in CRC form" : "");
        if (failure == UHF_FAILURE_UNEXPECTED)
            throw DeviceError("the line of " + where +
                                  " never fell quiet: UHFOpenStopAndConnect returned 0 (the "
                                  "module keeps sending after a stop, or the line is noisy: is "
                                  "the baud rate right?)" +
                                  choose,
                              failure, osError);
        throw DeviceError("no answer from the module on " + where +
                              ": UHFOpenStopAndConnect returned 0 (" + UHFFailureText(failure) +
                              "; is the module powered up (uhf power-up), the port the right "
                              "one, the baud rate and --crc as the module expects?)" +
                              choose,
                          failure, osError);
    }
    // Set only after a successful handshake; after a throw above, Disconnect therefore does
    // nothing and Connect may be tried again.
    connected_ = true;
    handshakeStatus_ = status;
}

void Session::Disconnect() {
    // Lets the destructor follow an explicit Disconnect without closing twice. Connect may be
    // called again afterwards.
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
    // The real driver must be back before the caller makes its own change. A failure noted during
    // the two calls above is expected, so CheckDriverTook belongs after the caller's change and
    // not directly after this method.
    UHFSetDevicePath("MIO1:", driverPath_.empty() ? nullptr : driverPath_.c_str());
}

void Session::CheckDriverTook() const {
    // The qualification is needed: inside the class the plain name finds this member, which takes
    // no argument, and hides the free function.
    uhftool::CheckDriverTook(driverPath_.empty() ? ResolveDriver() : driverPath_);
}

// Call it after a driver change and before reading the simulated state, which may otherwise still
// lack the latest records. With a real driver there is nothing to wait for.
void Session::SettleDriver() const {
    if (sim_) sim_->WaitDriverIdle();
}

bool Session::SimulatedPower() const {
    if (sim_) return sim_->With([](uhfsim::Module& m) { return m.Powered(); });
    // Without a simulator the answer is the same as for a module that is off, so a caller that
    // must tell them apart has to know which it has.
    return false;
}

unsigned Session::SimulatedLines() const {
    // The braces make the lambda return unsigned, which is what the %04X and %u in
    // SimulatedIoState expect, and would reject a narrowing conversion.
    if (sim_) return sim_->With([](uhfsim::Module& m) { return unsigned{m.state().io.lines}; });
    return 0;
}

unsigned Session::SimulatedChannel() const {
    if (sim_) return sim_->With([](uhfsim::Module& m) { return unsigned{m.state().io.channel}; });
    return 0;
}

void Session::SimulateRepeatingInventory() const {
    // Changes the module's state directly, with no frame sent. The method can be const because
    // only the object behind sim_ changes.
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
