// The byte-level link over the one serial port of the link state: port
// configuration, the stuffing transmitter and the unstuffing, CRC-checking
// receiver with its deadline.
#pragma once

#include <cstdint>

namespace uhf::link {

// Queue sizes, time-outs and line settings (baud rate, 8N1) of a freshly
// opened port. Failures are not reported: they show as failed exchanges.
void ConfigurePort(std::uint32_t baudRate);

// Purges the receive queue, then writes `frame` (total length `length`, at
// least 3) one byte at a time, escaping every byte between start and end
// byte, and waits until the bytes have left. 1 when every byte went out; 0
// at the first failed write, and for a length below 3 without sending.
std::uint8_t TransmitFrame(const std::uint8_t* frame, std::uint32_t length);

// Clears `frame` (kFrameBufferSize bytes), purges the transmit queue and
// collects one frame without its stuffing, checking its CRC when its code
// carries the CRC flag. 1 when one whole, valid frame is in the buffer; 0 on
// a protocol violation, a failed read, or when more than `deadlineMs` have
// passed between reads.
std::uint8_t ReceiveFrame(std::uint8_t* frame, std::uint32_t deadlineMs);

// Closes the port; afterwards there is no port.
void ClosePort();

}  // namespace uhf::link
