// A fixture for unit tests on the platform test double. Every test starts
// on a freshly "loaded" library: no port, CRC mode off, I/O lines at their
// initial state, a fresh double. Answers are built with the simulated
// module's own encoder, which shares no code with the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "platform/fake.h"
#include "protocol.h"
#include "uhf.h"

namespace uhftest {

using Bytes = std::vector<std::uint8_t>;
namespace fake = uhf::platform::fake;

// Back to the state of a freshly loaded library and a fresh double.
void ResetLibrary();

// The wire bytes of a frame with `code` (CRC flag as given) and payload
// (status byte, then data).
Bytes WireFrame(std::uint8_t code, const Bytes& payload, bool forceLong = false);
// The same frame before stuffing.
Bytes RawFrame(std::uint8_t code, const Bytes& payload, bool forceLong = false);
// Takes the stuffing off wire bytes (for asserting on a request's content).
Bytes Unstuff(const Bytes& wire);

class FakeLinkTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Connects at 115200 baud against a scripted handshake answer in the
    // form the CRC mode selects, then forgets what was written so far.
    void Connect(bool crc = false);
    // Scripts the answer to the next request: an answer echoing `code`
    // (give the CRC form code in CRC mode) with status and data.
    void Reply(std::uint8_t code, const Bytes& payload, std::uint32_t delayMs = 0);
    // Scripts raw wire bytes as the answer to the next request.
    void ReplyWire(const Bytes& wire, std::uint32_t delayMs = 0);
    // Scripts frames that are already waiting when the next call reads.
    void Arrive(const Bytes& wire);

    // Everything written since Connect (or the start), as on the wire.
    const Bytes& Written() const { return fake::Get().written; }
    // The same without stuffing.
    Bytes WrittenFrame() const { return Unstuff(Written()); }
    void ForgetWritten() { fake::Get().written.clear(); }
};

}  // namespace uhftest
