// Connecting to the module: open, configure and test the reader's port.
#pragma once

#include <cstdint>

namespace uhf::link {

inline constexpr std::uint32_t kBaudRates[] = {9600, 19200, 57600, 115200};
inline constexpr int kReaderPortNumber = 4;

// How a connect begins once the port is open and set.
enum class Start : std::uint8_t {
    // The handshake at once.
    Handshake,
    // A stop first, sent whatever the module is doing (a continuous
    // inventory left running by a client that went away, perhaps with no tag
    // in view and so silent), then everything the line brings is dropped
    // until it has stayed quiet for kQuietMs, the receive queue is purged,
    // and only then the handshake. A line that is not quiet within
    // kSilenceMs of the stop fails the connect as an unexpected answer.
    StopFirst,
};
inline constexpr std::uint32_t kQuietMs = 100;
inline constexpr std::uint32_t kSilenceMs = 1400;

// Opens "COM4:", configures it for the baud rate of `baudIndex`, begins as
// `start` says and runs the handshake. True with the port open; false with
// no port left open by this call.
bool OpenReaderPort(std::uint8_t baudIndex, std::uint8_t* handshakeStatus,
                    Start start = Start::Handshake);

// The stop, the wait for a quiet line and the purge of Start::StopFirst on
// the open port. True once the line is quiet; false with the reason
// recorded: the transmitter's, DEVICE for a read that failed, UNEXPECTED for
// a line that stayed busy.
bool SilenceModule();

// Configures the port just opened for `baudRate`, begins as `start` says
// and runs the handshake. True with the port open; false with it closed.
bool ConnectPort(std::uint32_t baudRate, Start start, std::uint8_t* handshakeStatus);

// Opens the port at `path` (a path the backend reaches) for the reader the
// call works on, at the rate of `baudIndex`, and connects it as ConnectPort
// does with Start::StopFirst. A baud index out of range is refused before
// anything is opened.
bool OpenPathPort(const char* path, std::uint8_t baudIndex, std::uint8_t* handshakeStatus);

// Sends the handshake (code 0x00) and judges it by the zero rule; writes the
// status byte's bit 0 through `handshakeStatus` on success only.
bool Handshake(std::uint8_t* handshakeStatus);

}  // namespace uhf::link
