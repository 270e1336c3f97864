// Reader settings: power, frequency record, version, command and status bytes.
// See docs/settings.md for the payloads the module accepts and the status
// bytes it answers with.
#include <algorithm>

#include "module.h"

namespace uhfsim {
namespace {

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kBadLength = 0x81;  // the payload has the wrong number of bytes
constexpr std::uint8_t kBadValue = 0x82;   // a payload byte the module does not accept

constexpr std::uint8_t kSetPowerLead = 0x01;

Settings& SettingsOf(Module& m) {
    return m.state().settings;
}

// Queries take no payload; a request with one is refused.
bool NoPayload(const Frame& request, Replies& out) {
    if (request.payload.empty()) return true;
    out.Answer(kBadLength);
    return false;
}

void AnswerByte(Replies& out, std::uint8_t value) {
    const std::uint8_t data[] = {value};
    out.Answer(kOk, data);
}

void GetPower(Module& m, const Frame& request, Replies& out) {
    if (NoPayload(request, out)) AnswerByte(out, SettingsOf(m).power);
}

// Payload: 01 PP.
void SetPower(Module& m, const Frame& request, Replies& out) {
    const Bytes& p = request.payload;
    if (p.size() != 2) return out.Answer(kBadLength);
    if (p[0] != kSetPowerLead || p[1] > SettingsOf(m).maxPower) return out.Answer(kBadValue);
    SettingsOf(m).power = p[1];
    out.Answer(kOk);
}

void GetFrequency(Module& m, const Frame& request, Replies& out) {
    if (NoPayload(request, out)) out.Answer(kOk, SettingsOf(m).frequency);
}

// Payload: the seven record bytes, stored as given.
void SetFrequency(Module& m, const Frame& request, Replies& out) {
    auto& record = SettingsOf(m).frequency;
    if (request.payload.size() != record.size()) return out.Answer(kBadLength);
    std::copy(request.payload.begin(), request.payload.end(), record.begin());
    out.Answer(kOk);
}

void GetVersion(Module& m, const Frame& request, Replies& out) {
    if (NoPayload(request, out)) out.Answer(kOk, SettingsOf(m).version);
}

void ReadCommand(Module& m, const Frame& request, Replies& out) {
    if (NoPayload(request, out)) AnswerByte(out, SettingsOf(m).commandByte);
}

void ReadStatus(Module& m, const Frame& request, Replies& out) {
    if (NoPayload(request, out)) AnswerByte(out, SettingsOf(m).statusByte);
}

}  // namespace

void RegisterSettingsCommands(CommandTable& table) {
    table[0x01] = GetPower;
    table[0x02] = SetPower;
    table[0x05] = GetFrequency;
    table[0x06] = SetFrequency;
    table[0x07] = GetVersion;
    table[0x08] = ReadCommand;
    table[0x09] = ReadStatus;
}

}  // namespace uhfsim
