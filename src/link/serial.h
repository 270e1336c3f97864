// The byte-level link over the one serial port of the link state: port
// configuration, the stuffing transmitter and the unstuffing, CRC-checking
// receiver with its deadline.
#pragma once

#include <cstdint>

#include "link/frame.h"
#include "platform/platform.h"

namespace uhf::link {

// What the receiver decoded of a frame's head, for the answer to read its
// fields by.
struct FrameHead {
    std::uint32_t lengthValue = 0;
    // Bit 7 of the first length byte: the code and everything after it lie
    // one byte later.
    bool twoByteField = false;
    // The receiver checked the CRC: the code where it looks for one
    // (position 3 when the length value exceeds 127, else position 2)
    // carries the CRC flag.
    bool crcChecked = false;
};

// The time-outs ConfigurePort gives the port.
inline constexpr platform::Timeouts kPortTimeouts{
    .readInterval = 50,
    .readTotalMultiplier = 50,
    .readTotalConstant = 500,
    .writeTotalMultiplier = 50,
    .writeTotalConstant = 500,
};

// Queue sizes, time-outs and line settings (baud rate, 8N1) of a freshly
// opened port. Failures do not stop anything: they show as failed
// exchanges. Returns 0, or the errno of the line setting that failed, which
// explains a handshake that fails afterwards.
std::int32_t ConfigurePort(std::uint32_t baudRate);

// Purges the receive queue (unless `purgeReceived` is false: what has
// arrived stays to be read), then writes `frame` (total length `length`, at
// least 3) one byte at a time, escaping every byte between start and end
// byte, and waits until the bytes have left. True when every byte went out;
// false at the first failed write (recorded as no port, or the device's
// failure), and for a length below 3 without sending.
bool TransmitFrame(const std::uint8_t* frame, std::uint32_t length, bool purgeReceived = true);

// Clears the first `clearBytes` bytes of `frame` (kFrameBufferSize bytes
// long; all of them unless the caller reads less), purges the transmit queue
// and collects one frame without its stuffing, checking its CRC when its code
// carries the CRC flag. True when one whole, valid frame is in the buffer,
// with what the receiver decoded of its head in `*head`; false on a protocol
// violation (recorded as a bad frame), a failed read inside a frame or a
// read that finds the port broken for good (the device's failure), or when
// more than `deadlineMs` have passed between reads (no port, the device's
// failure when the last read failed, else no answer, also at once when the
// port's wake comes before a frame has begun). The deadline counts from the
// first receive that may wait (one made while the port holds no received
// byte) and is tested after each such receive; bytes the port already holds
// take no time, and no clock read. The bytes one receive shows are decoded
// from memory at once, and only the frame's own bytes are taken from the
// port's queue.
bool ReceiveFrame(std::uint8_t* frame, std::uint32_t deadlineMs,
                  std::uint32_t clearBytes = kFrameBufferSize, FrameHead* head = nullptr);

// Closes the port; afterwards there is no port.
void ClosePort();

}  // namespace uhf::link
