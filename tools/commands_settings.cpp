// info, power, frequency, and the terminal's I/O: power-up, power-down,
// lines, port.
#include <cstdio>

#include "commands.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

std::string Printable(const std::uint8_t* b, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (b[i] == 0) break;
        if (b[i] < 0x20 || b[i] > 0x7E) return "";
        s += static_cast<char>(b[i]);
    }
    return s;
}

std::string Byte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

void Row(const std::string& name, const std::string& value) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%-11s ", name.c_str());
    PrintLine(buf + value);
}

std::string Where(const Session& s) {
    if (s.simulator()) {
        return std::string("simulated module, ") + std::to_string(s.settings().tags) + " tags";
    }
    return ResolveDevice(s.settings().device);
}

// Shows the simulated terminal's lines after a call on the I/O driver.
void ShowIo(const Session& s, const std::string& what) {
    if (s.settings().json) {
        Json j;
        j.Str("command", what).Bool("ok", true);
        if (s.simulator()) {
            s.SettleDriver();
            char lines[8];
            std::snprintf(lines, sizeof lines, "%04X", s.SimulatedLines());
            j.Str("lines", lines)
                .Int("channel", s.SimulatedChannel())
                .Bool("powered", s.SimulatedPower());
        }
        PrintJson(j);
        return;
    }
    PrintLine(what + ": done");
    if (s.simulator()) {
        s.SettleDriver();
        PrintLine(s.SimulatedIoState());
    }
}

}  // namespace

int CmdInfo(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    Session s(settings);
    s.Connect();
    int failures = 0;
    Json j;
    j.Str("command", "info").Str("device", Where(s)).Bool("simulated", s.simulator() != nullptr);
    j.Int("baud", BaudOfIndex(settings.baudIndex))
        .Bool("crc", settings.crc)
        .Int("handshake", s.handshakeStatus());
    if (!settings.json) {
        Row("device", Where(s));
        Row("connected", std::to_string(BaudOfIndex(settings.baudIndex)) + " baud, " +
                             (settings.crc ? "CRC" : "plain") +
                             " frames, handshake answered (status " + Byte(s.handshakeStatus()) +
                             ")");
    }
    std::string failed;
    auto unavailable = [&](const char* key, const char* row, const char* function) {
        ++failures;
        failed += std::string(failed.empty() ? "" : ", ") + function;
        j.Null(key);
        if (!settings.json) Row(row, std::string("unavailable (") + function + " returned 0)");
    };

    std::uint8_t version[6] = {}, revision[3] = {};
    if (UHFGetVersion(version, revision)) {
        const std::string text = Printable(version, 6);
        j.Str("version", Hex(version, 6))
            .Str("versionText", text)
            .Str("revision", Hex(revision, 3));
        if (!settings.json) {
            Row("version", Hex(version, 6, " ") + (text.empty() ? "" : " \"" + text + "\"") +
                               ", revision " + Hex(revision, 3, " "));
        }
    } else {
        unavailable("version", "version", "UHFGetVersion");
    }
    std::uint8_t power = 0;
    if (UHFGetPower(&power)) {
        j.Int("power", power);
        if (!settings.json) Row("power", std::to_string(power) + " (" + Byte(power) + ")");
    } else {
        unavailable("power", "power", "UHFGetPower");
    }
    std::uint8_t r[7] = {};
    if (UHFGetFrequency(&r[0], &r[1], &r[2], &r[4], &r[5], &r[6])) {
        j.Str("frequency", Hex(r, 7)).Int("plan", r[0]);
        if (!settings.json)
            Row("frequency", "plan " + std::to_string(r[0]) + ", record " + Hex(r, 7));
    } else {
        unavailable("frequency", "frequency", "UHFGetFrequency");
    }
    std::uint8_t command = 0, status = 0;
    if (UHFReadCommand(&command)) {
        j.Int("commandByte", command);
        if (!settings.json) Row("command", Byte(command));
    } else {
        unavailable("commandByte", "command", "UHFReadCommand");
    }
    if (UHFReadStatus(&status)) {
        j.Int("statusByte", status);
        if (!settings.json) Row("status", Byte(status));
    } else {
        unavailable("statusByte", "status", "UHFReadStatus");
    }
    j.Bool("ok", failures == 0);
    if (settings.json) PrintJson(j);
    if (failures > 0) {
        std::fprintf(stderr, "uhf: info: %d of 5 queries failed (%s returned 0)\n", failures,
                     failed.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int CmdPower(const CommonOptions& common, const std::string& value) {
    const Settings settings = CheckCommon(common);
    const bool set = !value.empty();
    const std::uint8_t wanted =
        set ? static_cast<std::uint8_t>(ParseUnsigned(value, "power", 0, 255)) : 0;
    Session s(settings);
    s.Connect();
    if (set && !UHFSetPower(wanted)) {
        throw OperationFailed("power", "UHFSetPower", -1, "the module refused power " + value);
    }
    std::uint8_t power = 0;
    if (!UHFGetPower(&power)) throw OperationFailed("power", "UHFGetPower");
    if (settings.json) {
        PrintJson(Json().Str("command", "power").Bool("ok", true).Int("power", power));
    } else {
        PrintLine("power " + std::to_string(power) + " (" + Byte(power) + ")" +
                  (set ? ", set" : ""));
    }
    return 0;
}

int CmdFrequency(const CommonOptions& common, const std::string& plan, const std::string& record) {
    const Settings settings = CheckCommon(common);
    if (!plan.empty() && !record.empty())
        throw UsageError("frequency: give either --plan or a record, not both");
    const std::uint8_t planNumber =
        plan.empty() ? 0 : static_cast<std::uint8_t>(ParseUnsigned(plan, "--plan", 0, 3));
    const Bytes fields = record.empty() ? Bytes{} : ParseHexExact(record, "frequency record", 7);
    Session s(settings);
    s.Connect();
    if (!plan.empty() && !UHFSetFrequency_EX(planNumber))
        throw OperationFailed("frequency", "UHFSetFrequency_EX");
    if (!fields.empty() &&
        !UHFSetFrequency(fields[0], fields[1], &fields[2], fields[4], fields[5], fields[6]))
        throw OperationFailed("frequency", "UHFSetFrequency");
    std::uint8_t r[7] = {};
    if (!UHFGetFrequency(&r[0], &r[1], &r[2], &r[4], &r[5], &r[6]))
        throw OperationFailed("frequency", "UHFGetFrequency");
    const bool set = !plan.empty() || !fields.empty();
    if (settings.json) {
        PrintJson(Json()
                      .Str("command", "frequency")
                      .Bool("ok", true)
                      .Str("record", Hex(r, 7))
                      .Int("plan", r[0]));
    } else {
        PrintLine("frequency plan " + std::to_string(r[0]) + ", record " + Hex(r, 7) +
                  (set ? ", set" : ""));
    }
    return 0;
}

int CmdPowerUp(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    Session s(settings, false);
    UHFInit();
    ShowIo(s, "power-up");
    return 0;
}

int CmdPowerDown(const CommonOptions& common) {
    const Settings settings = CheckCommon(common);
    Session s(settings, false);
    UHFFree();
    ShowIo(s, "power-down");
    return 0;
}

int CmdLines(const CommonOptions& common, const std::vector<std::string>& assignments) {
    const Settings settings = CheckCommon(common);
    if (assignments.empty()) throw UsageError("lines: give LINE=on|off (LINE 0..15)");
    std::vector<std::pair<std::uint8_t, std::uint8_t>> changes;
    for (const std::string& a : assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) throw UsageError("lines: \"" + a + "\" is not LINE=on|off");
        const auto line = ParseUnsigned(a.substr(0, eq), "line", 0, 15);
        const auto state = ParseOnOff(a.substr(eq + 1), "line " + std::to_string(line));
        changes.emplace_back(static_cast<std::uint8_t>(line), state);
    }
    Session s(settings, false);
    for (const auto& [line, state] : changes) SerialPortControl_Ex(line, state);
    ShowIo(s, "lines");
    return 0;
}

int CmdPort(const CommonOptions& common, const std::string& channel) {
    const Settings settings = CheckCommon(common);
    const auto c = static_cast<std::uint8_t>(ParseUnsigned(channel, "channel", 0, 3));
    Session s(settings, false);
    SerialPortSwitch_Ex(c);
    ShowIo(s, "port");
    return 0;
}

}  // namespace uhftool
