// What the continuous inventory's calls and the background inventory share:
// how a tag report is told from other frames and taken.
#pragma once

#include <cstdint>

#include "link/exchange.h"

namespace uhf::inventory {

// The stop of a continuous inventory (UHFStopGet).
inline constexpr std::uint8_t kStopGet = 0x12;

// Whether `a` is a tag report; records nothing.
bool IsReport(const link::Answer& a);

// Takes the report `a` as UHFGetReceived does: the PC+EPC block to `pcEpc`
// (UHF_PC_EPC_MAX bytes) and its length to `pcEpcLength`. False, writing
// nothing and recording why, for a frame that is not a sound report.
bool TakeReport(const link::Answer& a, std::int32_t* pcEpcLength, std::uint8_t* pcEpc);

}  // namespace uhf::inventory
