/*
 * Builds answers with the simulated module's encoder and hands them to the platform double as wire
 * bytes. Reply frames and stuffs, ReplyWire passes bytes on as they are, and Arrive queues them
 * without waiting for a transmit. The library's state outlives a single test, so ResetLibrary runs
 * before and after each one.
 */
#include "fake_link.h"

#include "io/io_lines.h"
#include "link/failure.h"
#include "link/link_state.h"

namespace uhftest {

void ResetLibrary() {
    fake::Reset();
    uhf::link::CurrentLink() = uhf::link::LinkState{};
    uhf::io::g_ioLineShadow = uhf::io::kInitialIoLineShadow;
    uhf::io::g_driverFirstUse = 1;
    uhf::link::CurrentFailure() = uhf::link::FailureState{};
}

Bytes RawFrame(std::uint8_t code, const Bytes& payload, bool forceLong) {
    uhfsim::Frame f;
    f.code = code;
    f.payload = payload;
    return uhfsim::Encode(f, uhfsim::EncodeOptions{forceLong});
}

Bytes WireFrame(std::uint8_t code, const Bytes& payload, bool forceLong) {
    return uhfsim::Stuff(RawFrame(code, payload, forceLong));
}

Bytes Unstuff(const Bytes& wire) {
    Bytes out;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // An FF is dropped and the byte after it kept, so FF FF gives FF; an FF at the very end
        // stays.
        if (wire[i] == 0xFF && i + 1 < wire.size()) ++i;
        out.push_back(wire[i]);
    }
    return out;
}

void FakeLinkTest::SetUp() {
    ResetLibrary();
}

void FakeLinkTest::TearDown() {
    ResetLibrary();
}

void FakeLinkTest::Connect(bool crc) {
    if (crc) UHFFlagCrcOn();
    Reply(crc ? 0x80 : 0x00, {0x00});
    // Starts non-zero so that the check below shows the call wrote 0.
    std::uint8_t status = 0xEE;
    ASSERT_EQ(UHFOpenAndConnect(3, &status), 1);
    ASSERT_EQ(status, 0);
    ForgetWritten();
    fake::Get().events.clear();
}

void FakeLinkTest::Reply(std::uint8_t code, const Bytes& payload, std::uint32_t delayMs) {
    ReplyWire(WireFrame(code, payload), delayMs);
}

void FakeLinkTest::ReplyWire(const Bytes& wire, std::uint32_t delayMs) {
    fake::ReplyAfterTransmit(wire, delayMs);
}

void FakeLinkTest::Arrive(const Bytes& wire) {
    fake::Incoming(wire);
}

}  // namespace uhftest
