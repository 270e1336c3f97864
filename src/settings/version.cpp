// Fixed information from the module: the firmware version, the command byte
// and the status byte, handed over unchanged.
#include <cstring>

#include "link/exchange.h"
#include "uhf.h"

namespace uhf::settings {
namespace {

constexpr std::uint8_t kGetVersion = 0x07;
constexpr std::uint8_t kReadCommand = 0x08;
constexpr std::uint8_t kReadStatus = 0x09;

// The version answer: a six-byte block, then a three-byte block.
constexpr std::size_t kVersionSize = UHF_FIRMWARE_VERSION_SIZE;
constexpr std::size_t kRevisionSize = UHF_FIRMWARE_REVISION_SIZE;

// A zero-rule query whose answer is one data byte.
bool QueryByte(std::uint8_t code, std::uint8_t* value) {
    link::Exchange x;
    if (!x.Run(code)) return false;
    const link::Answer& a = x.answer();
    if (!a.Passes(link::Rule::Zero) || !a.Carries(1)) return false;
    *value = a.data[0];
    return true;
}

}  // namespace
}  // namespace uhf::settings

using namespace uhf;
using namespace uhf::settings;

extern "C" {

UHF_API uint8_t UHFGetVersion(uint8_t* version, uint8_t* revision) {
    link::Exchange x;
    if (!x.Run(kGetVersion)) return 0;
    const link::Answer& a = x.answer();
    if (!a.Passes(link::Rule::HighBit) || !a.Carries(kVersionSize + kRevisionSize)) return 0;
    std::memcpy(version, a.data.data(), kVersionSize);
    std::memcpy(revision, a.data.data() + kVersionSize, kRevisionSize);
    return 1;
}

UHF_API uint8_t UHFReadCommand(uint8_t* command) {
    return QueryByte(kReadCommand, command) ? 1 : 0;
}

UHF_API uint8_t UHFReadStatus(uint8_t* status) {
    return QueryByte(kReadStatus, status) ? 1 : 0;
}

}  // extern "C"
