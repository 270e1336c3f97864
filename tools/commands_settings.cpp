// info, power, frequency, and the terminal's I/O: power-up, power-down,
// lines, port.
#include <cstdio>

#include "commands.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

// Two hex digits at least: 30 becomes "0x1E" and 5 becomes "0x05".
std::string Byte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

// One row of info's table: the name in a column of its own.
std::string Row(const std::string& name, const std::string& value) {
    // Holds only the name and its padding; the value is appended as a string and may have any
    // length. A name shorter than 11 characters is filled up, so values start in the 13th column.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%-11s ", name.c_str());
    return buf + value;
}

std::string Where(const Session& s) {
    if (s.simulator()) {
        return std::string("simulated module, ") + std::to_string(s.settings().tags) + " tags";
    }
    return s.settings().device + " (from " + s.settings().deviceSource + ")";
}

// The report of a call on the I/O driver that the library took, with the
// simulated terminal's lines after it.
void ShowIo(const Session& s, const std::string& what) {
    // Comes before the report is built, so that "done" is not printed for a call the driver did
    // not take.
    s.CheckDriverTook();
    Report r;
    r.Line(what + ": done");
    if (s.simulator()) {
        // Has to run before the simulated state is read, so that the lines shown are those after
        // the call.
        s.SettleDriver();
        char lines[8];
        std::snprintf(lines, sizeof lines, "%04X", s.SimulatedLines());
        r.Set("lines", lines)
            .Set("channel", s.SimulatedChannel())
            .Set("powered", s.SimulatedPower())
            .Line(s.SimulatedIoState());
    }
    Print(r);
}

// Runs the five queries of info into `r`; returns the functions that failed.
std::vector<std::string> Query(Report& r) {
    // Each query runs whatever became of the ones before it, so one failure costs one row and not
    // the rest of the table. An empty result means that all were answered.
    std::vector<std::string> failed;
    // Keeps the key in the report with a null value, so a reader of the JSON can tell "not
    // available" from a key that does not exist. The key and the row's name are separate because
    // they can differ, as in commandByte and command.
    auto unavailable = [&](const char* key, const char* row, const char* function) {
        failed.push_back(function);
        r.Set(key, nullptr)
            .Line(Row(row, std::string("unavailable (") + function + " returned 0)"));
    };
    std::uint8_t version[UHF_FIRMWARE_VERSION_SIZE] = {}, revision[UHF_FIRMWARE_REVISION_SIZE] = {};
    if (UHFGetVersion(version, revision)) {
        const std::string text = PrintableText(version, sizeof version);
        r.Set("version", Hex(version, sizeof version))
            .Set("versionText", text)
            .Set("revision", Hex(revision, sizeof revision));
        r.Line(Row("version", Hex(version, sizeof version, " ") +
                                  (text.empty() ? "" : " \"" + text + "\"") + ", revision " +
                                  Hex(revision, sizeof revision, " ")));
    } else {
        unavailable("version", "version", "UHFGetVersion");
    }
    std::uint8_t power = 0;
    if (UHFGetPower(&power)) {
        r.Set("power", power).Line(Row("power", std::to_string(power) + " (" + Byte(power) + ")"));
    } else {
        unavailable("power", "power", "UHFGetPower");
    }
    std::uint8_t f[UHF_FREQUENCY_RECORD_SIZE] = {};
    // The third argument stands for two bytes, f[2] and f[3], which is why the next one is f[4].
    if (UHFGetFrequency(&f[0], &f[1], &f[2], &f[4], &f[5], &f[6])) {
        r.Set("frequency", Hex(f, sizeof f)).Set("plan", f[0]);
        r.Line(Row("frequency", "plan " + std::to_string(f[0]) + ", record " + Hex(f, sizeof f)));
    } else {
        unavailable("frequency", "frequency", "UHFGetFrequency");
    }
    std::uint8_t command = 0, status = 0;
    if (UHFReadCommand(&command)) {
        r.Set("commandByte", command).Line(Row("command", Byte(command)));
    } else {
        unavailable("commandByte", "command", "UHFReadCommand");
    }
    if (UHFReadStatus(&status)) {
        r.Set("statusByte", status).Line(Row("status", Byte(status)));
    } else {
        unavailable("statusByte", "status", "UHFReadStatus");
    }
    return failed;
}

}  // namespace

// Collects the rows in one report and prints it once at the end, so a failed query can be added to
// the same report as its error.
int CmdInfo(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    Session s(settings);
    s.Connect();
    Report r;
    // The rate from the settings, used for the handshake. What the line itself runs at is asked
    // separately below and may be unknown.
    const std::uint32_t baud = BaudOfIndex(settings.baudIndex);
    r.Set("device", s.simulator() ? "" : settings.device)
        .Set("deviceSource", s.simulator() ? "--simulate" : settings.deviceSource)
        .Set("simulated", s.simulator() != nullptr);
    r.Set("baud", baud).Set("crc", settings.crc).Set("handshake", s.handshakeStatus());
    r.Line(Row("device", Where(s)));
    r.Line(Row("connected", std::to_string(baud) + " baud, " + (settings.crc ? "CRC" : "plain") +
                                " frames, handshake answered (status " + Byte(s.handshakeStatus()) +
                                ")"));
    // The line's own rate: a terminal's setting, or what an RFC 2217
    // server confirmed (it need not confirm any); a raw TCP port's line is
    // set by the server alone.
    std::uint32_t line = 0;
    // A rate of 0 counts as unknown, even when the call succeeded.
    const bool known = UHFGetLineBaudRate(&line) != 0 && line != 0;
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    const bool raw = settings.device.rfind("tcp://", 0) == 0 && !s.simulator();
    const bool rfc2217 = settings.device.rfind("rfc2217://", 0) == 0 && !s.simulator();
    if (known) {
        r.Set("lineBaud", line);
    } else {
        r.Set("lineBaud", nullptr);
    }
    // The order of the cases matters: a raw TCP port comes first, so its row names the server's
    // configuration even if a rate was returned. An RFC 2217 port with 115200 known gives "115200
    // baud, as the server confirmed".
    r.Line(Row("line", raw     ? std::string("set by the device server's own configuration")
                       : known ? std::to_string(line) + " baud" +
                                     (rfc2217 ? ", as the server confirmed" : "")
                       : rfc2217 ? std::string("no rate confirmed by the server")
                                 : std::string("rate unknown")));
    const std::vector<std::string> failed = Query(r);
    if (failed.empty()) {
        Print(r);
        return kExitOk;
    }
    std::string names;
    for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
    // The first failure names the error and the note lists them all: with power and status failing
    // it is UHFGetPower, and "2 of 5 queries failed (UHFGetPower, UHFReadStatus returned 0)".
    OperationFailed e("info", failed.front(),
                      NoteDetail(std::to_string(failed.size()) + " of 5 queries failed (" + names +
                                 " returned 0)"));
    // The rows that could be read are printed along with the error.
    Print(r.Fail(e));
    return kExitFailed;
}

// Without a value it only reads the power; with one it sets it first and then reads it.
int CmdPower(const CommonOptions& common, const std::string& value) {
    const Settings settings = CheckCommon(common);
    const bool set = !value.empty();
    // Parsed before the session is opened, so a bad value never reaches the reader. The 0 used
    // without a value is not sent.
    const std::uint8_t wanted =
        set ? static_cast<std::uint8_t>(ParseUnsigned(value, "power", 0, 255)) : 0;
    Session s(settings);
    s.Connect();
    if (set && !UHFSetPower(wanted))
        throw OperationFailed("power", "UHFSetPower",
                              NoteDetail("the module refused power " + value));
    std::uint8_t power = 0;
    // Read back after setting too, so the power printed is what the module reports, not what was
    // asked for.
    if (!UHFGetPower(&power)) throw OperationFailed("power", "UHFGetPower");
    Print(Report()
              .Set("power", power)
              .Set("set", set)
              .Line("power " + std::to_string(power) + " (" + Byte(power) + ")" +
                    (set ? ", set" : "")));
    return kExitOk;
}

int CmdFrequency(const CommonOptions& common, const std::string& plan, const std::string& record) {
    const Settings settings = CheckCommon(common);
    if (!plan.empty() && !record.empty())
        throw UsageError("frequency: give either --plan or a record, not both");
    // 0 is also a valid plan, so the code below asks whether `plan` is empty and does not go by
    // this number.
    const std::uint8_t planNumber = plan.empty()
                                        ? 0
                                        : static_cast<std::uint8_t>(ParseUnsigned(
                                              plan, "--plan", 0, UHF_FREQUENCY_PRESET_COUNT - 1));
    // Exactly one whole record or nothing; the fixed length is what makes the indexes used below
    // valid.
    const Bytes fields = record.empty()
                             ? Bytes{}
                             : ParseHexExact(record, "frequency record", UHF_FREQUENCY_RECORD_SIZE);
    Session s(settings);
    s.Connect();
    if (!plan.empty() && !UHFSetFrequency_EX(planNumber))
        throw OperationFailed("frequency", "UHFSetFrequency_EX");
    if (!fields.empty() &&
        !UHFSetFrequency(fields[0], fields[1], &fields[2], fields[4], fields[5], fields[6]))
        throw OperationFailed("frequency", "UHFSetFrequency");
    std::uint8_t r[UHF_FREQUENCY_RECORD_SIZE] = {};
    // Reads the record back after either way of setting it, or with neither, so the output shows
    // the module's own state.
    if (!UHFGetFrequency(&r[0], &r[1], &r[2], &r[4], &r[5], &r[6]))
        throw OperationFailed("frequency", "UHFGetFrequency");
    const bool set = !plan.empty() || !fields.empty();
    Print(Report()
              .Set("record", Hex(r, sizeof r))
              .Set("plan", r[0])
              .Set("set", set)
              .Line("frequency plan " + std::to_string(r[0]) + ", record " + Hex(r, sizeof r) +
                    (set ? ", set" : "")));
    return kExitOk;
}

int CmdPowerUp(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    // Opened with false and without Connect: the command works on the terminal's I/O driver and
    // needs no answer from the module.
    Session s(settings, false);
    // Its outcome is judged in ShowIo, which throws if the driver did not take the call.
    UHFInit();
    ShowIo(s, "power-up");
    return kExitOk;
}

int CmdPowerDown(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    Session s(settings, false);
    UHFFree();
    ShowIo(s, "power-down");
    return kExitOk;
}

int CmdLines(const CommonOptions& common, const LinesOptions& o) {
    const Settings settings = CheckCommon(common);
    if (o.assignments.empty()) throw UsageError("lines: give LINE=on|off (LINE 0..15)");
    // All assignments are parsed before the first line is switched, so a mistake in the third
    // leaves the first two without effect.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> changes;
    for (const std::string& a : o.assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) throw UsageError("lines: \"" + a + "\" is not LINE=on|off");
        const auto line = ParseUnsigned(a.substr(0, eq), "line", 0, 15);
        const auto state = ParseOnOff(a.substr(eq + 1), "line " + std::to_string(line));
        if (line == UHF_LINE_MODULE_SUPPLY && !o.force)
            throw UsageError(
                "lines: line 1 is the module's supply: switch it with uhf power-up "
                "and power-down, or give --force");
        if (line == UHF_LINE_MODULE_ENABLE && !o.force)
            throw UsageError(
                "lines: line 0 enables the module after power-up: uhf power-up "
                "switches it on; give --force to switch it anyway");
        // Kept in the order given and without merging, so a line named twice is switched twice and
        // ends in its last state.
        changes.emplace_back(static_cast<std::uint8_t>(line), state);
    }
    Session s(settings, false);
    // Comes before the first change, so that the changes start from a powered terminal.
    s.AssumePoweredUp();
    for (const auto& [line, state] : changes) {
        SerialPortControl_Ex(line, state);
        // Checked after each line, so the first change the driver does not take ends the command
        // and later ones are not tried.
        s.CheckDriverTook();
    }
    ShowIo(s, "lines");
    return kExitOk;
}

int CmdPort(const CommonOptions& common, const std::string& channel) {
    const Settings settings = CheckCommon(common);
    // The channel is checked before the session is opened; a number outside 0 to 3 switches
    // nothing.
    const auto c = static_cast<std::uint8_t>(ParseUnsigned(channel, "channel", 0, 3));
    Session s(settings, false);
    SerialPortSwitch_Ex(c);
    ShowIo(s, "port");
    return kExitOk;
}

}  // namespace uhftool
