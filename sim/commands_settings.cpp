// The handshake and the reader settings: power, frequency record, version,
// command and status bytes. See docs/settings.md for the payloads the module
// accepts and the status bytes it answers with.
#include <algorithm>

#include "commands.h"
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

void Handshake(Module& m, const Frame&, Replies& out) {
    out.Answer(SettingsOf(m).handshakeStatus);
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

using field::Hex;

constexpr Command kCommands[] = {
    {.code = 0x00, .name = "Handshake", .handle = Handshake},
    {.code = 0x01, .name = "GetPower", .handle = GetPower, .answer = {Hex("power", 1)}},
    {.code = 0x02,
     .name = "SetPower",
     .handle = SetPower,
     .request = {field::Lead("lead", kSetPowerLead, 2), Hex("power", 1)}},
    {.code = 0x05, .name = "GetFrequency", .handle = GetFrequency, .answer = {Hex("record", 7)}},
    {.code = 0x06, .name = "SetFrequency", .handle = SetFrequency, .request = {Hex("record", 7)}},
    {.code = 0x07,
     .name = "GetVersion",
     .handle = GetVersion,
     .answer = {Hex("version", 6), Hex("revision", 3)}},
    {.code = 0x08,
     .name = "ReadCommand",
     .handle = ReadCommand,
     .answer = {Hex("command byte", 1)}},
    {.code = 0x09, .name = "ReadStatus", .handle = ReadStatus, .answer = {Hex("status byte", 1)}},
};

}  // namespace

std::span<const Command> SettingsCommands() {
    return kCommands;
}

}  // namespace uhfsim
