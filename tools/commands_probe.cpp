// probe: finds readers by trying the handshake on serial devices.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "commands.h"
#include "config_file.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

// Where readers show up, in the order they are tried.
constexpr const char* kCandidatePatterns[] = {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*",
                                              "/dev/ttyS*"};

}  // namespace

// Gives code outside this file the patterns as strings, built from the one table that the probe
// itself uses, so the two cannot drift apart.
std::vector<std::string> ProbePatterns() {
    return {std::begin(kCandidatePatterns), std::end(kCandidatePatterns)};
}

namespace {

// Expands the patterns in table order; within one pattern glob returns the names sorted. The same
// device can appear twice, by its by-id link and by its tty name; CmdProbe sorts that out.
std::vector<std::string> DefaultCandidates() {
    std::vector<std::string> paths;
    for (const char* pattern : kCandidatePatterns) {
        glob_t g{};
        // A pattern without a match makes glob return nonzero and simply adds no paths.
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.push_back(g.gl_pathv[i]);
        // Called whether or not glob succeeded, as a failed call may have stored some names
        // already; the zeroed struct gives it a defined state to start from.
        globfree(&g);
    }
    return paths;
}

// The settings under which a module answered and what it said about itself. It holds results only
// after TryReader returned no error.
struct Found {
    std::uint8_t baudIndex = 0;
    bool crc = false;
    std::uint8_t version[UHF_FIRMWARE_VERSION_SIZE] = {};
    std::uint8_t revision[UHF_FIRMWARE_REVISION_SIZE] = {};
};

// Tries the handshake at each rate, fastest first, in both frame forms.
// None and `found` filled when a module answered; else why not.
std::optional<DeviceError> TryReader(const std::string& path, Found& found) {
    struct stat st {};
    // Only a character device can be a terminal: a file, a FIFO or a
    // directory is never opened. A network port is tried only when named.
    if (!IsNetworkDevice(path)) {
        // stat follows symbolic links, so a by-id link is judged by the device it points to, not
        // as a link.
        if (stat(path.c_str(), &st) != 0)
            return DeviceError(PortProblem(path, errno), UHF_FAILURE_DEVICE, errno);
        if (!S_ISCHR(st.st_mode))
            return DeviceError(PortProblem(path, ENOTTY), UHF_FAILURE_DEVICE, ENOTTY);
    }
    // The open call below takes no path, so the device has to be set before the first attempt.
    UHFSetDevicePath("COM4:", path.c_str());
    // Counts down with a signed int: should the lowest index be 0, an unsigned one would wrap
    // around instead of ending the loop.
    for (int baud = UHF_BAUD_115200; baud >= UHF_BAUD_9600; --baud) {
        // The frame form is a setting of the library, not an argument of the open call, so it is
        // switched before each attempt: plain first, then CRC.
        for (const bool crc : {false, true}) {
            if (crc) {
                UHFFlagCrcOn();
            } else {
                UHFFlafCrcOff();
            }
            std::uint8_t status = 0;
            if (UHFOpenStopAndConnect(static_cast<std::uint8_t>(baud), &status)) {
                found.baudIndex = static_cast<std::uint8_t>(baud);
                found.crc = crc;
                // Asked while the connection is open. The result is not tested, because the
                // handshake alone decides that this is a reader.
                UHFGetVersion(found.version, found.revision);
                // Closed before returning, so the port is free for whoever opens it next.
                UHFCloseAndDisconnect();
                return std::nullopt;
            }
            // A device that cannot be opened is not tried again.
            if (UHFLastFailure() == UHF_FAILURE_DEVICE)
                return DeviceError(PortProblem(path, UHFLastOsError()), UHF_FAILURE_DEVICE,
                                   UHFLastOsError());
        }
    }
    // Reached only after each rate was tried in both forms; the failure code is that of the last
    // attempt.
    return DeviceError("no answer from a module on " + path + " at any rate in either frame form",
                       UHFLastFailure());
}

}  // namespace

int CmdProbe(const CommonOptions& common, const std::vector<std::string>& given, bool save) {
    const Settings settings = CheckCommon(common);
    if (settings.simulate) throw UsageError("probe: give the paths to try, not --simulate");
    std::vector<std::string> seen;  // what the paths resolve to: each device once
    // Counts the devices that answered; together with seen.size() it makes the "n of m" of the
    // summary.
    std::size_t readers = 0;
    std::optional<std::pair<std::string, Found>> first;
    // Paths given by the user replace the default ones, they are not added to them. The vector
    // made by the ?: lives until the loop ends, as the range-for keeps it.
    for (const std::string& path : given.empty() ? DefaultCandidates() : given) {
        char real[PATH_MAX];
        // Compares what the names lead to: if a by-id link points to /dev/ttyUSB0, the second of
        // the two names is skipped. A name that cannot be resolved, such as a network address,
        // stands for itself.
        const std::string target = realpath(path.c_str(), real) ? real : path;
        if (std::find(seen.begin(), seen.end(), target) != seen.end()) continue;
        // Noted before the attempt, so a device that fails is not tried again under another name
        // either.
        seen.push_back(target);
        Found found;
        // Uses the name as found or given, not the resolved one, so reports and the saved setting
        // show that name.
        const std::optional<DeviceError> problem = TryReader(path, found);
        // A device that is no reader is a failed event, its error an
        // object as every command's.
        Report r = Report::Event("device", !problem);
        r.Set("path", path).Set("reader", !problem);
        if (problem) {
            Report failed = r.Line(problem->what());
            failed.json()["error"] = ErrorJson(*problem);
            Print(failed);
            continue;
        }
        ++readers;
        // Only the first reader that answers is kept for `save`. By-id links are tried first by
        // default, so one of those is preferred; such a name normally stays the same when the
        // adapter is plugged in again.
        if (!first) first.emplace(path, found);
        const std::string version = Hex(found.version, sizeof found.version);
        const std::string text = PrintableText(found.version, sizeof found.version);
        Print(r.Set("baud", BaudOfIndex(found.baudIndex))
                  .Set("crc", found.crc)
                  .Set("version", version)
                  .Set("versionText", text)
                  .Set("revision", Hex(found.revision, sizeof found.revision))
                  .Line(path + ": reader at " + std::to_string(BaudOfIndex(found.baudIndex)) +
                        " baud, " + (found.crc ? "CRC" : "plain") + " frames, firmware " + version +
                        (text.empty() ? "" : " \"" + text + "\"") + " revision " +
                        Hex(found.revision, sizeof found.revision)));
    }
    const Report summary = Report::Event("summary")
                               .Set("tried", seen.size())
                               .Set("readers", readers)
                               .Line(std::to_string(readers) + " of " +
                                     std::to_string(seen.size()) + " devices answered as a reader");
    if (readers > 0) {
        Print(summary);
        // Reached only with at least one reader found, so `first` holds a value here. A probe
        // without a result leaves the saved setting as it was.
        if (save) {
            const std::string path = ConfigPath();
            SaveReader(path, first->first, first->second.baudIndex, first->second.crc);
            Print(Report::Event("saved")
                      .Set("path", first->first)
                      .Set("baud", BaudOfIndex(first->second.baudIndex))
                      .Set("crc", first->second.crc)
                      .Set("config", path)
                      .Line("saved " + first->first + " (" +
                            std::to_string(BaudOfIndex(first->second.baudIndex)) + " baud, " +
                            (first->second.crc ? "CRC" : "plain") + " frames) to " + path));
        }
        return kExitOk;
    }
    // A copy, because the summary is const and Fail adds the error to the report it is called on.
    Report failed = summary;
    Print(failed.Fail(DeviceError(
        seen.empty()
            ? "probe: no reader found: no serial device to try (/dev/serial/by-id/*, "
              "/dev/ttyUSB*, /dev/ttyACM*, /dev/ttyS*); name the devices to try"
            : "probe: no reader found on " +
                  (seen.size() == 1 ? std::string("the device tried")
                                    : "the " + std::to_string(seen.size()) + " devices tried"))));
    return kExitDevice;
}

}  // namespace uhftool
