// The terminal's output lines and serial-port switch, driven through the
// I/O control driver "MIO1:".
#pragma once

#include <cstdint>

namespace uhf::io {

// Bit n: the last requested state of line n. Starts at 0xF0F0.
extern std::uint16_t g_ioLineShadow;
// 1 until the driver's start-up request (code 4) has gone out once.
extern std::uint8_t g_driverFirstUse;

inline constexpr std::uint16_t kInitialIoLineShadow = 0xF0F0;

void SetIoLine(std::uint8_t line, std::uint8_t state);
void SelectPortChannel(std::uint8_t channel);

}  // namespace uhf::io
