// Output power: one byte whose scale and range the module defines, passed
// through unchanged in both directions.
#include "link/exchange.h"
#include "uhf.h"

namespace uhf::settings {
namespace {

constexpr std::uint8_t kGetPower = 0x01;
constexpr std::uint8_t kSetPower = 0x02;
// A fixed byte ahead of the power value in every set request.
constexpr std::uint8_t kSetPowerLead = 0x01;

}  // namespace
}  // namespace uhf::settings

using namespace uhf;
using namespace uhf::settings;

extern "C" {

UHF_API uint8_t UHFGetPower(uint8_t* power) {
    link::Exchange x;
    if (!x.Run(kGetPower)) return 0;
    const link::Answer& a = x.answer();
    if (!a.Passes(link::Rule::HighBit) || !a.Carries(1)) return 0;
    *power = a.data[0];
    return 1;
}

UHF_API uint8_t UHFSetPower(uint8_t power) {
    link::Exchange x;
    if (!x.Run(kSetPower, {kSetPowerLead, power})) return 0;
    return x.answer().Passes(link::Rule::HighBit) ? 1 : 0;
}

}  // extern "C"
