// Connecting to the module: open, configure and test the reader's port.
#pragma once

#include <cstdint>

namespace uhf::link {

inline constexpr std::uint32_t kBaudRates[] = {9600, 19200, 57600, 115200};
inline constexpr int kReaderPortNumber = 4;

// Opens "COM4:", configures it for the baud rate of `baudIndex` and runs the
// handshake. True with the port open; false with no port left open by this
// call.
bool OpenReaderPort(std::uint8_t baudIndex, std::uint8_t* handshakeStatus);

// Sends the handshake (code 0x00) and judges it by the zero rule; writes the
// status byte's bit 0 through `handshakeStatus` on success only.
bool Handshake(std::uint8_t* handshakeStatus);

}  // namespace uhf::link
