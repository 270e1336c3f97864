// ReceiveFrame on arbitrary byte streams.
//
// Input: one control byte, then the stream that arrives on the line.
//   bits 0-2  milliseconds every read costs (0-7)
//   bit 3     the tick counter starts just before its wrap
//   bit 4     one read fails: its index is the next input byte
//   bit 5     the stream arrives in two parts: the next byte gives where it
//             splits (per 256 of its length), the byte after it the gap in
//             units of 4 ms
//   bit 6     reads show blocks of up to (the next byte + 1) bytes, as the
//             POSIX backend shows its queue; reads then cost nothing and
//             none fails, so that the reference's byte-by-byte timing
//             holds for them
//
// The receiver must take exactly the frame the reference receiver takes,
// consume exactly as many bytes, store nothing past its 2048-byte buffer,
// leave the buffer beyond the frame cleared, and end within the deadline
// plus one read; the answer parser must refuse every CRC-form frame whose
// CRC does not match and read the head and data the reference reads.
#include <cstdint>
#include <cstring>

#include "link/exchange.h"
#include "link/frame.h"
#include "link/link_state.h"
#include "link/serial.h"
#include "platform/fake.h"
#include "support.h"

namespace fake = uhf::platform::fake;
using namespace uhffuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t control = in.Byte();
    ReceiveTiming timing;
    timing.tickPerRead = control & 0x07;
    const bool nearWrap = control & 0x08;
    if (control & 0x10) timing.failRead = in.Byte();
    std::uint8_t splitPer256 = 0;
    if (control & 0x20) {
        splitPer256 = in.Byte();
        timing.gapMs = in.Byte() * 4u;
    }
    std::uint32_t readBlock = 1;
    if (control & 0x40) {
        readBlock = in.Byte() + 1u;
        timing.tickPerRead = 0;
        timing.failRead = -1;
    }
    const Bytes stream = in.Rest();
    if (control & 0x20) timing.splitAt = stream.size() * splitPer256 / 256;

    const FreshLibrary library;
    fake::State& line = fake::Get();
    if (nearWrap) line.tick = 0xFFFFFF00u;
    line.tickPerRead = timing.tickPerRead;
    line.readBlock = readBlock;
    if (timing.failRead >= 0)
        line.failReadAt.push_back(static_cast<std::uint32_t>(timing.failRead));
    uhf::link::CurrentLink().port = uhf::platform::OpenSerial("COM4:");
    uhf::link::ConfigurePort(115200);
    timing.readTimeoutMs = line.timeouts.readTotalMultiplier + line.timeouts.readTotalConstant;
    timing.failedReadMs = line.failedReadMs;

    const std::uint32_t start = line.tick;
    const std::size_t head = timing.splitAt < stream.size() ? timing.splitAt : stream.size();
    fake::IncomingAt(start, std::span<const std::uint8_t>(stream.data(), head));
    fake::IncomingAt(start + timing.gapMs,
                     std::span<const std::uint8_t>(stream.data() + head, stream.size() - head));

    // Exactly the buffer's size, so that ASan sees any store past it; filled
    // so that a byte left over from before would show.
    Block buffer(uhf::link::kFrameBufferSize, 0xEE);
    uhf::link::FrameHead frameHead;
    const std::uint8_t result = uhf::link::ReceiveFrame(buffer.get(), uhf::link::kReceiveDeadlineMs,
                                                        uhf::link::kFrameBufferSize, &frameHead);
    const Received expected = ReferenceReceive(stream, timing, uhf::link::kReceiveDeadlineMs);

    Check(result == (expected.ok ? 1 : 0), "ReceiveFrame and the reference disagree on the frame");
    Check(stream.size() - fake::PendingIncoming() == expected.bytesRead,
          "ReceiveFrame consumed a different number of bytes");
    const std::uint32_t elapsed = line.tick - start;
    Check(elapsed == expected.elapsedMs, "ReceiveFrame took a different time");
    Check(elapsed <= uhf::link::kReceiveDeadlineMs + timing.readTimeoutMs + timing.tickPerRead +
                         timing.failedReadMs,
          "ReceiveFrame ran past its deadline");
    if (expected.ok) {
        Check(std::memcmp(buffer.get(), expected.frame.data(), expected.frame.size()) == 0,
              "ReceiveFrame stored other bytes than the frame's");
        for (std::size_t i = expected.frame.size(); i < buffer.size(); ++i)
            Check(buffer[i] == 0, "bytes beyond the frame are not cleared");
        const uhf::link::Answer a = uhf::link::ParseAnswer(buffer.get(), frameHead, 0);
        Check(a.received == CrcHolds(expected),
              "a CRC-form answer whose CRC does not match is taken as received");
        const Fields f = FieldsOf(expected);
        Check(a.hasStatus == f.hasStatus && a.shift == f.shift, "the answer's head is misread");
        if (f.hasStatus) {
            Check(a.code == f.code && a.status == f.status,
                  "the answer's code or status is misread");
            Check(a.data.size() == f.data.size() &&
                      (f.data.empty() ||
                       std::memcmp(a.data.data(), f.data.data(), f.data.size()) == 0),
                  "the answer's data is not the frame's");
        }
    }
    return 0;
}
