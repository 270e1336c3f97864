// Every exported operation against an arbitrary answer, or for the
// receive-only operations an arbitrary stream of frames.
//
// The operations that exchange frames are described once, for this harness
// and the soak, in tests/support/operations.*: how each is called, its
// out-parameters, and what it must hand out given the frame it takes. The
// harness adds its own checks (the request on the line, the failure reason,
// the time taken) and three operations of its own: connecting, closing and
// the I/O lines.
//
// Input:
//   byte 0    the operation (index into the shared operations, then the
//             harness's own three, modulo their number)
//   byte 1    flags
//               bit 0  CRC mode on
//               bit 1  not connected: no port (UHFOpenAndConnect runs its own
//                      handshake against the answer)
//               bit 2  framed: the rest is a list of answers that the
//                      harness wraps into well-formed frames (see below)
//               bit 3  framed answers use the two-byte length field
//               bit 4  framed answers take their code byte from the input
//                      (else the code the operation expects)
//               bit 5  the answer arrives late: the next byte gives the
//                      delay in units of 4 ms
//               bit 6  receive-only operations are called again and again
//                      while the stream lasts
//   bytes 2-9 the operation's arguments (word pointer, count, PC byte, ...)
//   rest      raw: the bytes on the line; framed: up to eight answers, each
//             [code if bit 4] [length high] [length low] [status, data...]
//
// Out-parameters are heap blocks of exactly the size the interface gives
// them, filled with a canary; in-parameters are heap blocks of exactly the
// size the operation may read. After every call the harness checks the
// result and every byte of every out-parameter against the operation's
// description, worked from the frame that the reference receiver says the
// library must take: what is written, how many bytes, and that every byte
// handed out is the frame's.
#include "operations.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "link/link_state.h"
#include "platform/fake.h"
#include "protocol.h"
#include "support.h"
#include "uhf.h"

namespace fake = uhf::platform::fake;
using namespace uhffuzz;

namespace {

std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

// The eight argument bytes of the input.
using RawArgs = std::array<std::uint8_t, 8>;

// Word pointers inside and outside the range the pointer forms carry.
std::int32_t WordPointer(const RawArgs& a) {
    switch (a[1] & 0x07) {
        case 0:
            return a[2] & 0x7F;
        case 1:
            return 128 + Word(a[2], a[3]) % (16384 - 128);
        case 2:
            return 127;
        case 3:
            return 128;
        case 4:
            return 16383;
        case 5:
            return 16384;
        case 6:
            return -1 - a[2];
        default:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(a[2]) << 24 | a[3] << 16 |
                                             a[6] << 8 | a[7]);
    }
}

// The arguments every operation takes from the eight bytes. In-parameters
// are exact-size blocks in a pattern that holds the bytes the line must
// escape often enough.
uhfops::Args ArgsOf(const RawArgs& a) {
    auto in = [&](std::size_t size) {
        Bytes b = uhfops::Block(size, 0);
        for (std::size_t i = 0; i < size; ++i)
            b[i] = (i & 1) ? a[6] : a[7] ^ static_cast<std::uint8_t>(i);
        return b;
    };
    uhfops::Args x;
    x.power = a[6];
    x.plan = a[0] & 0x07;
    x.frequency = {a[0], a[1], a[4], a[5], a[6]};
    x.frequencyPair = in(2);
    x.withArgument = a[0];
    x.argument = a[6];
    x.advanced = {a[0], a[1], a[2], a[3]};
    x.first = static_cast<std::int32_t>(Word(a[0], a[1]) | a[6] << 16);
    x.second = -static_cast<std::int32_t>(Word(a[2], a[3]));
    x.password = in(UHF_PASSWORD_SIZE);
    x.killPassword = in(UHF_PASSWORD_SIZE);
    x.bank = a[0];
    x.wordPointer = WordPointer(a);
    x.count = a[4];
    x.data = in(a[4] * 2u);
    x.pcEpc = in(UHFPcEpcLength(a[5]));
    x.pcEpc[0] = a[5];
    x.lock = in(UHF_LOCK_PAYLOAD_SIZE);
    x.record = in(UHF_SELECT_RECORD_SIZE);
    x.record[5] = a[5];
    x.record[7] = a[4];
    x.select0 = a[0];
    x.select1 = a[1];
    return x;
}

// One run: the line and the frame the library must take from it.
struct Run {
    bool crc = false;
    bool connected = true;
    std::uint8_t requestCode = 0;  // the code byte the operation sends
    Received got;                  // what the receiver must take
    bool usable = false;           // and whether the operation may use it
    Fields f;

    bool Sent() const { return !fake::Get().written.empty(); }
    // The frame as the operation takes it; absent when it sent no request
    // that the frame could answer.
    uhfops::Answer Taken(bool answered) const {
        uhfops::Answer a;
        if (!answered || !usable) return a;
        a.present = true;
        a.requestCode = requestCode;
        a.code = f.code;
        a.hasStatus = f.hasStatus;
        a.status = f.status;
        a.data = f.data;
        a.frame = got.frame;
        return a;
    }
};

Run g;

// The request on the line: one well-formed frame with the one-byte length
// field, the code the operation sends and, in CRC form, a valid CRC.
void CheckRequest(std::uint8_t plainCode) {
    const Bytes& written = fake::Get().written;
    const Received r = ReferenceReceive(written, ReceiveTiming{});
    Check(r.ok && r.bytesRead == written.size(), "the request is not one well-formed frame");
    Check(!(r.frame[1] & 0x80) && r.lengthValue <= 127,
          "the request uses the two-byte length field");
    const std::uint8_t code = g.crc ? plainCode | 0x80 : plainCode;
    Check(r.frame[2] == code, "the request carries another code");
}

// Every operation that sends a request: what it sent and whether it had to.
void ExpectSent(bool expected, std::uint8_t plainCode) {
    Check(g.Sent() == (expected && g.connected),
          "a request was sent when it must not, or not sent");
    if (g.Sent()) CheckRequest(plainCode);
}

void ExpectResult(std::uint8_t result, bool expected) {
    Check(result == (expected ? 1 : 0), "the result differs from what the answer calls for");
    // A reason is recorded exactly when the call failed, and a system error
    // only with the device's failure.
    const std::int32_t failure = UHFLastFailure();
    Check((failure == UHF_OK) == (result == 1), "the failure reason disagrees with the result");
    Check(failure >= UHF_OK && failure <= UHF_FAILURE_TAG, "an unknown failure reason");
    Check((UHFLastOsError() != 0) == (failure == UHF_FAILURE_DEVICE),
          "a system error without the device's failure, or the other way round");
}

// A tag write pauses after an answer the tag gave (success or a tag error).
void ExpectWritePause(const uhfops::Answer& answer) {
    bool slept = false;
    for (const auto& e : fake::Get().events) slept = slept || e.kind == fake::EventKind::Sleep;
    const bool tagAnswered = answer.HighBit() || (answer.Echo() && (answer.status & 0x81) == 0x81);
    Check(slept == (g.Sent() && tagAnswered), "UHFWriteData paused wrongly");
}

// One of the shared operations: called once, then its request, result and
// every byte of its out-parameters checked against its description.
void RunShared(const uhfops::Operation& op, const uhfops::Args& args) {
    uhfops::Outs got = op.outs(args);
    const std::uint8_t r = op.call(args, got);
    const bool sends = op.sends(args, g.crc);
    ExpectSent(sends, uhfops::RequestCode(op, args));
    const uhfops::Answer answer = g.Taken(op.receiveOnly || (sends && g.connected));
    uhfops::Outs expected = op.outs(args);
    ExpectResult(r, op.expect(answer, args, expected));
    if (!(got == expected)) {
        char what[128];
        std::snprintf(what, sizeof what, "UHF%s handed out other bytes, or wrote on failure",
                      op.name);
        Fail(what);
    }
    if (std::strcmp(op.name, "WriteData") == 0) ExpectWritePause(answer);
}

// --- the harness's own operations: connecting, closing, the I/O lines ----------

void OpenAndConnect(const RawArgs& a) {
    Block status(1);
    const std::uint8_t baud = a[0] & 0x07;
    const bool wasConnected = g.connected;
    const std::uint8_t r = UHFOpenAndConnect(baud, status.get());
    // With a port held nothing is sent: the held port stays.
    const bool sends = !wasConnected && baud < 4;
    Check(g.Sent() == sends, "the handshake went out when it must not, or not at all");
    if (g.Sent()) CheckRequest(0x00);
    const bool ok = sends && g.Taken(true).Zero();
    ExpectResult(r, ok);
    Check(ok ? status[0] == 0 : status.Untouched(), "UHFOpenAndConnect wrote its status wrongly");
    Check(fake::Get().serialOpen == (ok || wasConnected), "the port is left in the wrong state");
}

void CloseAndDisconnect(const RawArgs&) {
    UHFCloseAndDisconnect();
    UHFCloseAndDisconnect();
    Check(!fake::Get().serialOpen && uhf::link::CurrentLink().port == uhf::platform::kNoHandle,
          "the port stayed open");
    Check(UHFLastFailure() == UHF_OK, "closing without a port counts as a failure");
    // Without a port every operation fails at once.
    Block power(1);
    Check(UHFGetPower(power.get()) == 0 && power.Untouched() && !g.Sent(),
          "an operation ran without a port");
    Check(UHFLastFailure() == UHF_FAILURE_NOT_CONNECTED, "no port is not reported as such");
}

void IoLines(const RawArgs& a) {
    SerialPortControl_Ex(a[0], a[1]);
    SerialPortSwitch_Ex(a[2]);
    if (a[3] & 1) UHFInit();
    if (a[3] & 2) UHFFree();
    Check(fake::Get().driverOpenHandles == 0, "a driver handle stayed open");
    Check(!g.Sent(), "the I/O lines wrote to the serial port");
}

using OwnOperation = void (*)(const RawArgs&);
constexpr OwnOperation kOwnOperations[] = {OpenAndConnect, CloseAndDisconnect, IoLines};

// The answers of a framed input as wire bytes.
Bytes FrameAnswers(Input& in, std::uint8_t defaultCode, bool longLength, bool codeFromInput) {
    Bytes wire;
    for (int i = 0; i < 8 && in.left() > 0; ++i) {
        uhfsim::Frame frame;
        frame.code = codeFromInput ? in.Byte() : defaultCode;
        const std::size_t length = in.Word() & 0x07FF;
        frame.payload = in.Take(length);
        const Bytes one = uhfsim::Wire(frame, uhfsim::EncodeOptions{longLength});
        wire.insert(wire.end(), one.begin(), one.end());
    }
    return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::span<const uhfops::Operation> shared = uhfops::Operations();
    const std::size_t index = in.Byte() % (shared.size() + std::size(kOwnOperations));
    const uhfops::Operation* op = index < shared.size() ? &shared[index] : nullptr;
    const OwnOperation own = op ? nullptr : kOwnOperations[index - shared.size()];
    const std::uint8_t flags = in.Byte();
    RawArgs raw;
    for (std::uint8_t& b : raw) b = in.Byte();
    const uhfops::Args args = ArgsOf(raw);
    const std::uint32_t delayMs = (flags & 0x20) ? in.Byte() * 4u : 0;
    const bool receiveOnly = op && op->receiveOnly;

    g = Run{};
    // The run's record is given back when the input ends, as the library's.
    const struct ForgetRun {
        ~ForgetRun() { g = Run{}; }
    } forget;
    g.crc = flags & 0x01;
    const std::uint8_t crcFlag = g.crc ? 0x80 : 0x00;
    // Connecting is the operation that runs without a port to begin with;
    // bit 1 gives it one.
    const bool connects = own == OpenAndConnect;
    g.connected = connects ? (flags & 0x02) != 0 : !(flags & 0x02);
    if (op) g.requestCode = uhfops::RequestCode(*op, args) | crcFlag;
    if (connects) g.requestCode = crcFlag;

    const Bytes wire =
        (flags & 0x04) ? FrameAnswers(in, g.requestCode, flags & 0x08, flags & 0x10) : in.Rest();

    const FreshLibrary library;
    if (g.crc) UHFFlagCrcOn();
    if (g.connected) {
        const Bytes handshake =
            uhfsim::Wire(uhfsim::Frame{static_cast<std::uint8_t>(crcFlag), {0x00}});
        fake::ReplyAfterTransmit(handshake);
        std::uint8_t status = 0;
        Check(UHFOpenAndConnect(3, &status) == 1, "the harness could not connect");
    }
    fake::Get().written.clear();
    fake::Get().events.clear();

    ReceiveTiming timing;
    timing.splitAt = 0;
    timing.gapMs = delayMs;
    const bool portOpen = g.connected || connects;
    if (receiveOnly) {
        fake::IncomingAt(fake::Get().tick + delayMs, wire);
    } else {
        fake::ReplyAfterTransmit(wire, delayMs);
    }
    // The library takes the first frame of the stream, and the receive-only
    // operations each take the next when called again.
    std::size_t consumed = 0;
    const int calls = receiveOnly && (flags & 0x40) ? 8 : 1;
    for (int call = 0; call < calls; ++call) {
        const std::span<const std::uint8_t> rest(wire.data() + consumed, wire.size() - consumed);
        ReceiveTiming t = timing;
        if (call > 0) t.gapMs = 0;
        g.got = portOpen ? ReferenceReceive(rest, t) : Received{};
        g.usable = CrcHolds(g.got);
        g.f = FieldsOf(g.got);
        const std::uint32_t before = fake::Get().tick;
        if (op)
            RunShared(*op, args);
        else
            own(raw);
        // One exchange ends within the deadline plus one read, the pause of
        // a tag write and what a connect adds.
        Check(fake::Get().tick - before <= 500 + 550 + 50 + 200, "an operation ran too long");
        if (!receiveOnly || !portOpen || !g.got.ok) break;
        consumed += g.got.bytesRead;
        if (consumed >= wire.size()) break;
    }
    return 0;
}
