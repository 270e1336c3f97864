// The terminal's output lines and serial-port switch, driven through the
// I/O control driver "MIO1:".
#pragma once

#include <cstdint>

namespace uhf::io {

// The name the I/O control driver is opened by.
inline constexpr char kDriverName[] = "MIO1:";

// Bit n: the last requested state of line n. Starts at 0xF0F0.
extern std::uint16_t g_ioLineShadow;
// 1 until the driver's start-up request (code 4) has gone out once.
extern std::uint8_t g_driverFirstUse;

inline constexpr std::uint16_t kInitialIoLineShadow = 0xF0F0;

void SetIoLine(std::uint8_t line, std::uint8_t state);
void SelectPortChannel(std::uint8_t channel);
// Line 1 on, a 50 ms pause, line 0 on, the port routed to channel 1. Checks
// nothing and does not touch the serial port.
void PowerUpModule();
// Line 1 off; line 0 and the port channel stay as they are.
void PowerDownModule();

}  // namespace uhf::io
