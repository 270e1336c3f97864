// Every exported operation against an arbitrary answer, or for the
// receive-only operations an arbitrary stream of frames.
//
// Input:
//   byte 0    the operation (index into kOperations, modulo its size)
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
// result and every out-parameter against a model of the operation, worked
// from the frame that the reference receiver says the library must take:
// what is written, how many bytes, and that every byte handed out is the
// frame's.
#include <cstdint>
#include <cstring>

#include "link/link_state.h"
#include "platform/fake.h"
#include "protocol.h"
#include "support.h"
#include "uhf.h"

namespace fake = uhf::platform::fake;
using namespace uhffuzz;

namespace {

constexpr std::uint8_t kNoCode = 0xFF;
constexpr std::size_t kPcEpcArea = 64;
constexpr std::size_t kWriteSinglePcEpcArea = 124;
constexpr std::size_t kNoCntDataArea = 2040;

std::size_t PcEpcLength(std::uint8_t first) {
    return (first >> 3) * 2u + 2u;
}
std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}
std::int32_t ReadInt32(Block& b) {
    std::int32_t v;
    std::memcpy(&v, b.get(), sizeof v);
    return v;
}

struct Args {
    std::uint8_t a[8];

    std::uint8_t bank() const { return a[0]; }
    std::uint8_t count() const { return a[4]; }
    std::uint8_t pcFirst() const { return a[5]; }
    // Word pointers inside and outside the range the pointer forms carry.
    std::int32_t wordPointer() const {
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
                return static_cast<std::int32_t>(static_cast<std::uint32_t>(a[2]) << 24 |
                                                 a[3] << 16 | a[6] << 8 | a[7]);
        }
    }
    std::size_t pointerBytes() const { return wordPointer() >= 128 ? 2 : 1; }
    bool pointerOk() const { return wordPointer() >= 0 && wordPointer() <= 16383; }
    // An in-parameter of `size` bytes in a pattern that holds the bytes the
    // line must escape often enough.
    Block In(std::size_t size) const {
        Block b(size);
        for (std::size_t i = 0; i < size; ++i)
            b[i] = (i & 1) ? a[6] : a[7] ^ static_cast<std::uint8_t>(i);
        return b;
    }
    Block PcEpcIn() const {
        Block b = In(PcEpcLength(pcFirst()));
        b[0] = pcFirst();
        return b;
    }
};

// One run: the line, the expected frame and the checks shared by the
// operations.
struct Run {
    bool crc = false;
    bool connected = true;
    std::uint8_t requestCode = 0;  // the code byte the operation sends
    Received got;                  // what the receiver must take
    bool usable = false;           // and whether the operation may use it
    Fields f;

    bool Got() const { return usable; }
    bool Echo() const { return usable && f.hasStatus && f.code == requestCode; }
    bool HighBit() const { return Echo() && !(f.status & 0x80); }
    bool Zero() const { return Echo() && f.status == 0x00; }
    bool One() const { return Echo() && f.status == 0x01; }
    bool Has(std::size_t n) const { return f.data.size() >= n; }
    // The error-code out byte of the tag-error rule.
    std::uint8_t TagErrorCode() const {
        if (Echo() && (f.status & 0x81) == 0x81 && Has(1)) return f.data[0];
        return 0xFF;
    }
    bool TagError() const { return Echo() && (f.status & 0x81) == 0x81; }
    // The block holds exactly the data bytes from `from` on.
    bool Copied(Block& b, std::size_t from, std::size_t count) const {
        return from + count <= f.data.size() &&
               (count == 0 || std::memcmp(b.get(), f.data.data() + from, count) == 0);
    }
    bool Sent() const { return !fake::Get().written.empty(); }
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

// ---------------------------------------------------------------------------
// The operations. Each sets up its parameters, calls the export once and
// checks everything it wrote. `code` is the plain code of its request (or
// the code its frames carry for the receive-only ones).

struct Operation {
    std::uint8_t code;
    bool receiveOnly;
    void (*run)(const Args&);
};

void GetPower(const Args&) {
    Block power(1);
    const std::uint8_t r = UHFGetPower(power.get());
    ExpectSent(true, 0x01);
    const bool ok = g.HighBit() && g.Has(1);
    ExpectResult(r, ok);
    Check(ok ? g.Copied(power, 0, 1) : power.Untouched(), "UHFGetPower wrote its byte wrongly");
}

void SetPower(const Args& a) {
    const std::uint8_t r = UHFSetPower(a.a[6]);
    ExpectSent(true, 0x02);
    ExpectResult(r, g.HighBit());
}

void GetFrequency(const Args&) {
    Block plan(1), f1(1), f2(2), f4(1), f5(1), f6(1);
    const std::uint8_t r =
        UHFGetFrequency(plan.get(), f1.get(), f2.get(), f4.get(), f5.get(), f6.get());
    ExpectSent(true, 0x05);
    const bool ok = g.HighBit() && g.Has(7);
    ExpectResult(r, ok);
    if (ok) {
        Check(g.Copied(plan, 0, 1) && g.Copied(f1, 1, 1) && g.Copied(f2, 2, 2) &&
                  g.Copied(f4, 4, 1) && g.Copied(f5, 5, 1) && g.Copied(f6, 6, 1),
              "UHFGetFrequency copied other bytes");
    } else {
        Check(plan.Untouched() && f1.Untouched() && f2.Untouched() && f4.Untouched() &&
                  f5.Untouched() && f6.Untouched(),
              "UHFGetFrequency wrote on failure");
    }
}

void SetFrequency(const Args& a) {
    Block f2 = a.In(2);
    const std::uint8_t r = UHFSetFrequency(a.a[0], a.a[1], f2.get(), a.a[4], a.a[5], a.a[6]);
    ExpectSent(true, 0x06);
    ExpectResult(r, g.HighBit());
}

void SetFrequencyEx(const Args& a) {
    const std::uint8_t plan = a.a[0] & 0x07;
    const std::uint8_t r = UHFSetFrequency_EX(plan);
    ExpectSent(plan < 4, 0x06);
    ExpectResult(r, plan < 4 && g.HighBit());
}

void GetVersion(const Args&) {
    Block version(6), revision(3);
    const std::uint8_t r = UHFGetVersion(version.get(), revision.get());
    ExpectSent(true, 0x07);
    const bool ok = g.HighBit() && g.Has(9);
    ExpectResult(r, ok);
    Check(ok ? g.Copied(version, 0, 6) && g.Copied(revision, 6, 3)
             : version.Untouched() && revision.Untouched(),
          "UHFGetVersion wrote wrongly");
}

void QueryByte(std::uint8_t code, std::uint8_t (*query)(std::uint8_t*)) {
    Block value(1);
    const std::uint8_t r = query(value.get());
    ExpectSent(true, code);
    const bool ok = g.Zero() && g.Has(1);
    ExpectResult(r, ok);
    Check(ok ? g.Copied(value, 0, 1) : value.Untouched(), "a status query wrote wrongly");
}
void ReadCommand(const Args&) {
    QueryByte(0x08, UHFReadCommand);
}
void ReadStatus(const Args&) {
    QueryByte(0x09, UHFReadStatus);
}

void Inventory(const Args& a) {
    const std::uint8_t r = UHFInventory(a.a[0], a.a[6]);
    ExpectSent(true, a.a[0] ? 0x11 : 0x10);
    ExpectResult(r, g.Echo() && !(g.f.status & 0x80) && (g.f.status & 0x01));
}

// The PC+EPC at the start of the data fits the frame.
bool PcEpcFits(std::size_t at) {
    return g.Has(at + 1) && g.Has(at + PcEpcLength(g.f.data[at]));
}

void GetReceived(const Args&) {
    Block length(4), pcEpc(kPcEpcArea);
    const std::uint8_t r =
        UHFGetReceived(reinterpret_cast<std::int32_t*>(length.get()), pcEpc.get());
    ExpectSent(false, 0);
    const std::uint8_t masked = g.f.code & 0x5F;
    const bool ok = g.Got() && g.f.hasStatus &&
                    (masked == 0x10 || masked == 0x11 || masked == 0x19) &&
                    (g.f.status & 0x81) == 0 && PcEpcFits(0);
    ExpectResult(r, ok);
    if (ok) {
        const std::size_t m = PcEpcLength(g.f.data[0]);
        Check(ReadInt32(length) == static_cast<std::int32_t>(m) && g.Copied(pcEpc, 0, m) &&
                  pcEpc.UntouchedFrom(m),
              "UHFGetReceived handed out other bytes");
    } else {
        Check(length.Untouched() && pcEpc.Untouched(), "UHFGetReceived wrote on failure");
    }
}

void StopGet(const Args&) {
    const std::uint8_t r = UHFStopGet();
    ExpectSent(true, 0x12);
    ExpectResult(r, g.HighBit());
}

void InventorySingle(const Args&) {
    Block length(1), pcEpc(kPcEpcArea);
    const std::uint8_t r = UHFInventorySingle(length.get(), pcEpc.get());
    ExpectSent(true, 0x18);
    const bool ok = g.HighBit() && PcEpcFits(0);
    ExpectResult(r, ok);
    if (ok) {
        const std::size_t m = PcEpcLength(g.f.data[0]);
        Check(length[0] == m && g.Copied(pcEpc, 0, m) && pcEpc.UntouchedFrom(m),
              "UHFInventorySingle handed out other bytes");
    } else {
        Check(length.Untouched() && pcEpc.Untouched(), "UHFInventorySingle wrote on failure");
    }
}

void InventoryAdvanced(const Args& a) {
    const std::uint8_t r = UHFInventoryAdvanced(a.a[0], a.a[1], a.a[2], a.a[3]);
    ExpectSent(true, 0x40);
    ExpectResult(r, g.One());
}

void GetInventoryAdvancedStatus(const Args&) {
    Block status(1), value(4);
    const std::uint8_t r =
        UHFGetInventoryAdvancedStatus(status.get(), reinterpret_cast<std::int32_t*>(value.get()));
    ExpectSent(false, 0);
    const std::uint8_t plain = g.f.code & 0x7F;
    const bool ok =
        g.Got() && g.f.hasStatus && (plain == 0x40 || plain == 0x12) && g.f.status == 0 && g.Has(2);
    ExpectResult(r, ok);
    if (ok) {
        Check(status[0] == 0 && ReadInt32(value) == Word(g.f.data[0], g.f.data[1]),
              "UHFGetInventoryAdvancedStatus handed out other values");
    } else {
        Check(status.Untouched() && value.Untouched(),
              "UHFGetInventoryAdvancedStatus wrote on failure");
    }
}

void ReadBuffer(const Args& a) {
    Block status(1);
    const std::int32_t first = static_cast<std::int32_t>(Word(a.a[0], a.a[1]) | a.a[6] << 16);
    const std::int32_t second = -static_cast<std::int32_t>(Word(a.a[2], a.a[3]));
    const std::uint8_t r = UHFReadBuffer(first, second, status.get());
    ExpectSent(true, 0x42);
    ExpectResult(r, g.One());
    if (g.Got() && g.f.hasStatus)
        Check(status[0] == g.f.status, "UHFReadBuffer reported another status");
    else
        Check(status.Untouched(), "UHFReadBuffer wrote a status without a frame");
}

void GetBuffer(const Args&) {
    Block record(sizeof(BufferRecord)), status(1);
    auto* rec = reinterpret_cast<BufferRecord*>(record.get());
    const std::uint8_t r = UHFGetBuffer(rec, status.get());
    ExpectSent(false, 0);
    std::uint8_t wantStatus = 0xFF;
    bool ok = false;
    std::size_t copied = 0;
    bool writesRecord = false;
    if (g.Got() && g.f.hasStatus && (g.f.code & 0x7F) == 0x42) {
        if (g.f.status & 0x80) {
            wantStatus = g.f.status;
        } else if (g.f.status == 3) {
            wantStatus = 3;
            ok = true;
        } else if (g.Has(4)) {
            const std::uint32_t bits = Word(g.f.data[2], g.f.data[3]);
            copied = bits / 8 + (bits % 8 ? 1 : 0);
            if (g.Has(4 + copied)) {
                wantStatus = g.f.status;
                ok = writesRecord = true;
            }
        }
    }
    ExpectResult(r, ok);
    Check(status[0] == wantStatus, "UHFGetBuffer reported another status");
    if (writesRecord) {
        Check(rec->leading == Word(g.f.data[0], g.f.data[1]) &&
                  rec->bitCount == Word(g.f.data[2], g.f.data[3]),
              "UHFGetBuffer unpacked other words");
        Check(copied <= UHF_BUFFER_DATA_MAX &&
                  std::memcmp(rec->data, g.f.data.data() + 4, copied) == 0 &&
                  record.UntouchedFrom(offsetof(BufferRecord, data) + copied),
              "UHFGetBuffer copied other bytes");
    } else {
        Check(record.Untouched(), "UHFGetBuffer wrote the record without a usable frame");
    }
}

// --- tag memory access -------------------------------------------------------

// Whether a request with `payload` bytes fits the one-byte length field.
bool Fits(std::size_t payload) {
    return payload + (g.crc ? 4 : 2) <= 127;
}

// The error-code byte and the verdict of an access operation.
void ExpectErrorCode(Block& errorCode, bool sent) {
    const std::uint8_t want = sent && g.connected ? g.TagErrorCode() : 0xFF;
    Check(errorCode[0] == want, "the error-code out byte is wrong");
}

bool TagSuccess() {
    return g.HighBit();
}

void ReadData(const Args& a) {
    Block password = a.In(4), pcEpc = a.PcEpcIn(), data(a.count() * 2u), errorCode(1);
    const std::uint8_t r = UHFReadData(password.get(), a.bank(), a.wordPointer(), a.count(),
                                       pcEpc.get(), data.get(), errorCode.get());
    const bool sends = a.count() != 0 && a.pointerOk() && Fits(6 + a.pointerBytes() + pcEpc.size());
    ExpectSent(sends, 0x13);
    const bool ok = sends && TagSuccess() && g.Has(data.size());
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    Check(ok ? g.Copied(data, 0, data.size()) : data.Untouched(),
          "UHFReadData wrote its data wrongly");
}

void WriteData(const Args& a) {
    Block password = a.In(4), pcEpc = a.PcEpcIn(), data = a.In(a.count() * 2u), errorCode(1);
    const std::uint8_t r = UHFWriteData(password.get(), a.bank(), a.wordPointer(), a.count(),
                                        pcEpc.get(), data.get(), errorCode.get());
    const bool sends = a.pointerOk() && Fits(6 + a.pointerBytes() + data.size() + pcEpc.size());
    ExpectSent(sends, 0x14);
    ExpectResult(r, sends && TagSuccess());
    ExpectErrorCode(errorCode, sends);
    bool slept = false;
    for (const auto& e : fake::Get().events) slept = slept || e.kind == fake::EventKind::Sleep;
    Check(slept == (g.Sent() && (TagSuccess() || g.TagError())), "UHFWriteData paused wrongly");
}

void EraseData(const Args& a) {
    Block password = a.In(4), pcEpc = a.PcEpcIn(), errorCode(1);
    const std::uint8_t r = UHFEraseData(password.get(), a.bank(), a.wordPointer(), a.count(),
                                        pcEpc.get(), errorCode.get());
    const bool sends = a.pointerOk();
    ExpectSent(sends, 0x15);
    ExpectResult(r, sends && TagSuccess());
    ExpectErrorCode(errorCode, sends);
}

void LockMem(const Args& a) {
    Block password = a.In(4), lock = a.In(3), pcEpc = a.PcEpcIn(), errorCode(1);
    const std::uint8_t r = UHFLockMem(password.get(), lock.get(), pcEpc.get(), errorCode.get());
    ExpectSent(true, 0x16);
    ExpectResult(r, TagSuccess());
    ExpectErrorCode(errorCode, true);
}

void KillTag(const Args& a) {
    Block password = a.In(4), pcEpc = a.PcEpcIn(), errorCode(1);
    const std::uint8_t r = UHFKillTag(password.get(), pcEpc.get(), errorCode.get());
    ExpectSent(true, 0x17);
    ExpectResult(r, TagSuccess());
    ExpectErrorCode(errorCode, true);
}

void ReadDataSingle(const Args& a) {
    const std::size_t n = a.count() * 2u;
    Block password = a.In(4), data(n), pcEpc(kPcEpcArea), length(1), errorCode(1);
    const std::uint8_t r =
        UHFReadDataSingle(password.get(), a.bank(), a.wordPointer(), a.count(), data.get(),
                          pcEpc.get(), length.get(), errorCode.get());
    const bool sends = a.count() != 0 && a.pointerOk();
    ExpectSent(sends, 0x20);
    const bool ok = sends && TagSuccess() && PcEpcFits(n);
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    if (ok) {
        const std::size_t m = PcEpcLength(g.f.data[n]);
        Check(g.Copied(data, 0, n) && g.Copied(pcEpc, n, m) && pcEpc.UntouchedFrom(m) &&
                  length[0] == m,
              "UHFReadDataSingle handed out other bytes");
    } else {
        Check(data.Untouched() && pcEpc.Untouched() && length.Untouched(),
              "UHFReadDataSingle wrote on failure");
    }
}

void WriteDataSingle(const Args& a) {
    Block password = a.In(4), data = a.In(a.count() * 2u), pcEpc(kWriteSinglePcEpcArea), length(1),
          errorCode(1);
    const std::uint8_t r =
        UHFWriteDataSingle(password.get(), a.bank(), a.wordPointer(), a.count(), data.get(),
                           pcEpc.get(), length.get(), errorCode.get());
    const bool sends = a.pointerOk() && Fits(6 + a.pointerBytes() + data.size());
    ExpectSent(sends, 0x21);
    const bool ok = sends && TagSuccess() && g.f.data.size() <= kWriteSinglePcEpcArea;
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    if (ok) {
        const std::size_t m = g.f.data.size();
        Check(length[0] == m && g.Copied(pcEpc, 0, m) && pcEpc.UntouchedFrom(m),
              "UHFWriteDataSingle handed out other bytes");
    } else {
        Check(pcEpc.Untouched() && length.Untouched(), "UHFWriteDataSingle wrote on failure");
    }
}

// Erase, lock and kill on a single tag: the answer is the PC+EPC.
void CheckReportedPcEpc(std::uint8_t r, bool sends, Block& pcEpc, Block& errorCode) {
    const bool ok = sends && TagSuccess() && PcEpcFits(0);
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    if (ok) {
        const std::size_t m = PcEpcLength(g.f.data[0]);
        Check(g.Copied(pcEpc, 0, m) && pcEpc.UntouchedFrom(m),
              "the reported PC+EPC is not the frame's");
    } else {
        Check(pcEpc.Untouched(), "the PC+EPC was written on failure");
    }
}

void EraseDataSingle(const Args& a) {
    Block password = a.In(4), pcEpc(kPcEpcArea), errorCode(1);
    const std::uint8_t r = UHFEraseDataSingle(password.get(), a.bank(), a.wordPointer(), a.count(),
                                              pcEpc.get(), errorCode.get());
    ExpectSent(a.pointerOk(), 0x22);
    CheckReportedPcEpc(r, a.pointerOk(), pcEpc, errorCode);
}

void LockMemSingle(const Args& a) {
    Block password = a.In(4), lock = a.In(3), pcEpc(kPcEpcArea), errorCode(1);
    const std::uint8_t r =
        UHFLockMemSingle(password.get(), lock.get(), pcEpc.get(), errorCode.get());
    ExpectSent(true, 0x23);
    CheckReportedPcEpc(r, true, pcEpc, errorCode);
}

void KillTagSingle(const Args& a) {
    Block password = a.In(4), pcEpc(kPcEpcArea), errorCode(1);
    const std::uint8_t r = UHFKillTagSingle(password.get(), pcEpc.get(), errorCode.get());
    ExpectSent(true, 0x24);
    CheckReportedPcEpc(r, true, pcEpc, errorCode);
}

// The count at the start of an uncounted read's data, when it and the data
// it announces fit the frame.
bool CountFits(std::size_t* count) {
    if (!g.Has(2)) return false;
    *count = Word(g.f.data[0], g.f.data[1]);
    return g.Has(2 + *count);
}

void ReadDataNoCnt(const Args& a) {
    Block password = a.In(4), pcEpc = a.PcEpcIn(), dataCount(2), data(kNoCntDataArea), errorCode(1);
    const std::uint8_t r = UHFReadDataNoCnt(password.get(), a.bank(), a.wordPointer(), pcEpc.get(),
                                            dataCount.get(), data.get(), errorCode.get());
    const bool sends = a.pointerOk();
    ExpectSent(sends, 0x13);
    std::size_t count = 0;
    const bool ok = sends && TagSuccess() && CountFits(&count);
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    if (ok) {
        Check(count <= kNoCntDataArea && g.Copied(dataCount, 0, 2) && g.Copied(data, 2, count) &&
                  data.UntouchedFrom(count),
              "UHFReadDataNoCnt handed out other bytes");
    } else {
        Check(dataCount.Untouched() && data.Untouched(), "UHFReadDataNoCnt wrote on failure");
    }
}

void ReadDataSingleNoCnt(const Args& a) {
    Block password = a.In(4), dataCount(2), data(kNoCntDataArea), pcEpc(kPcEpcArea), length(1),
          errorCode(1);
    const std::uint8_t r =
        UHFReadDataSingleNoCnt(password.get(), a.bank(), a.wordPointer(), dataCount.get(),
                               data.get(), pcEpc.get(), length.get(), errorCode.get());
    const bool sends = a.pointerOk();
    ExpectSent(sends, 0x20);
    std::size_t count = 0;
    const bool ok = sends && TagSuccess() && CountFits(&count) && PcEpcFits(2 + count);
    ExpectResult(r, ok);
    ExpectErrorCode(errorCode, sends);
    if (ok) {
        const std::size_t m = PcEpcLength(g.f.data[2 + count]);
        Check(count <= kNoCntDataArea && g.Copied(dataCount, 0, 2) && g.Copied(data, 2, count) &&
                  data.UntouchedFrom(count) && g.Copied(pcEpc, 2 + count, m) &&
                  pcEpc.UntouchedFrom(m) && length[0] == m,
              "UHFReadDataSingleNoCnt handed out other bytes");
    } else {
        Check(dataCount.Untouched() && data.Untouched() && pcEpc.Untouched() && length.Untouched(),
              "UHFReadDataSingleNoCnt wrote on failure");
    }
}

// --- Select filters ---------------------------------------------------------

void AddSelect(const Args& a) {
    Block record = a.In(sizeof(SelectRecord)), status(1);
    record[5] = a.pcFirst();
    record[7] = a.count();
    const std::uint8_t r =
        UHFAddSelect(reinterpret_cast<const SelectRecord*>(record.get()), status.get());
    ExpectSent(true, 0x38);
    ExpectResult(r, g.Zero());
    Check(status[0] == (g.Echo() ? g.f.status : 0xFF), "UHFAddSelect reported another status");
}

void SimpleSelect(std::uint8_t code, std::uint8_t result, Block& status, bool ok) {
    ExpectSent(true, code);
    ExpectResult(result, ok);
    Check(status[0] == (g.Got() && g.f.hasStatus ? g.f.status : 0xFF),
          "a Select operation reported another status");
}

void DeleteSelect(const Args& a) {
    Block status(1);
    const std::uint8_t r = UHFDeleteSelect(a.a[0], status.get());
    SimpleSelect(0x39, r, status, g.Zero());
}

void GetSelect(const Args& a) {
    Block status(1);
    const std::uint8_t r = UHFGetSelect(a.a[0], a.a[1], status.get());
    SimpleSelect(0x3A, r, status, g.One());
}

void ChooseSelect(const Args& a) {
    Block status(1);
    const std::uint8_t r = UHFChooseSelect(a.a[0], a.a[1], status.get());
    SimpleSelect(0x3B, r, status, g.Zero());
}

void GetSelectReceived(const Args&) {
    Block status(1), record(sizeof(SelectRecord));
    const std::uint8_t r =
        UHFGetSelectReceived(status.get(), reinterpret_cast<SelectRecord*>(record.get()));
    ExpectSent(false, 0);
    std::uint8_t wantStatus = 0xFF;
    bool ok = false;
    std::size_t pointerBytes = 0, maskAt = 0, maskBytes = 0;
    if (g.Got() && g.f.hasStatus && (g.f.code & 0x7F) == 0x3A) {
        wantStatus = g.f.status;
        // The length byte test reads frame byte 1 itself: with the two-byte
        // length field (bit 7 set) it always passes.
        if (g.f.status == 0 && g.got.frame[1] >= 9) {
            ok = g.Has(6);
            if (ok) {
                pointerBytes = (g.f.data[5] & 0x80) ? 2 : 1;
                ok = g.Has(5 + pointerBytes + 1);
            }
            if (ok) {
                const std::uint8_t bits = g.f.data[5 + pointerBytes];
                maskAt = 5 + pointerBytes + 1;
                maskBytes = bits / 8u + (bits % 8u ? 1 : 0);
                ok = g.Has(maskAt + maskBytes);
            }
            if (!ok) wantStatus = 0xFF;
        }
    }
    ExpectResult(r, ok);
    Check(status[0] == wantStatus, "UHFGetSelectReceived reported another status");
    if (!ok) {
        Check(record.Untouched(), "UHFGetSelectReceived wrote the record on failure");
        return;
    }
    const auto* rec = reinterpret_cast<const SelectRecord*>(record.get());
    const Bytes& d = g.f.data;
    Check(std::memcmp(rec->leading, d.data(), 5) == 0 && rec->pointer[0] == d[5] &&
              (pointerBytes == 2 ? rec->pointer[1] == d[6] : record[6] == Block::kCanary) &&
              rec->maskBits == d[5 + pointerBytes] &&
              (maskBytes == 0 || std::memcmp(rec->mask, d.data() + maskAt, maskBytes) == 0),
          "UHFGetSelectReceived unpacked other bytes");
    for (std::size_t i = 8 + maskBytes; i < 40; ++i)
        Check(record[i] == Block::kCanary, "UHFGetSelectReceived wrote mask bytes it has not got");
    // The trailing byte is the frame byte that record byte 1 names; past the
    // frame's end the cleared buffer holds 0, never a byte of an older frame.
    const std::size_t at = 3u + g.f.shift + d[1];
    Check(rec->trailing == (at < g.got.frame.size() ? g.got.frame[at] : 0),
          "UHFGetSelectReceived took its trailing byte from elsewhere");
}

// --- connection, CRC form and I/O lines ----------------------------------------

void OpenAndConnect(const Args& a) {
    Block status(1);
    const std::uint8_t baud = a.a[0] & 0x07;
    const bool wasConnected = g.connected;
    const std::uint8_t r = UHFOpenAndConnect(baud, status.get());
    // With a port held nothing is sent: the held port stays.
    const bool sends = !wasConnected && baud < 4;
    Check(g.Sent() == sends, "the handshake went out when it must not, or not at all");
    if (g.Sent()) CheckRequest(0x00);
    const bool ok = sends && g.Zero();
    ExpectResult(r, ok);
    Check(ok ? status[0] == 0 : status.Untouched(), "UHFOpenAndConnect wrote its status wrongly");
    Check(fake::Get().serialOpen == (ok || wasConnected), "the port is left in the wrong state");
}

void CloseAndDisconnect(const Args&) {
    UHFCloseAndDisconnect();
    UHFCloseAndDisconnect();
    Check(!fake::Get().serialOpen && uhf::link::g_linkState.port == uhf::platform::kNoHandle,
          "the port stayed open");
    Check(UHFLastFailure() == UHF_OK, "closing without a port counts as a failure");
    // Without a port every operation fails at once.
    Block power(1);
    Check(UHFGetPower(power.get()) == 0 && power.Untouched() && !g.Sent(),
          "an operation ran without a port");
    Check(UHFLastFailure() == UHF_FAILURE_NOT_CONNECTED, "no port is not reported as such");
}

void IoLines(const Args& a) {
    SerialPortControl_Ex(a.a[0], a.a[1]);
    SerialPortSwitch_Ex(a.a[2]);
    if (a.a[3] & 1) UHFInit();
    if (a.a[3] & 2) UHFFree();
    Check(fake::Get().driverOpenHandles == 0, "a driver handle stayed open");
    Check(!g.Sent(), "the I/O lines wrote to the serial port");
}

constexpr Operation kOperations[] = {
    {0x01, false, GetPower},
    {0x02, false, SetPower},
    {0x05, false, GetFrequency},
    {0x06, false, SetFrequency},
    {0x06, false, SetFrequencyEx},
    {0x07, false, GetVersion},
    {0x08, false, ReadCommand},
    {0x09, false, ReadStatus},
    {0x10, false, Inventory},
    {0x10, true, GetReceived},
    {0x12, false, StopGet},
    {0x18, false, InventorySingle},
    {0x40, false, InventoryAdvanced},
    {0x40, true, GetInventoryAdvancedStatus},
    {0x42, false, ReadBuffer},
    {0x42, true, GetBuffer},
    {0x13, false, ReadData},
    {0x14, false, WriteData},
    {0x15, false, EraseData},
    {0x16, false, LockMem},
    {0x17, false, KillTag},
    {0x20, false, ReadDataSingle},
    {0x21, false, WriteDataSingle},
    {0x22, false, EraseDataSingle},
    {0x23, false, LockMemSingle},
    {0x24, false, KillTagSingle},
    {0x13, false, ReadDataNoCnt},
    {0x20, false, ReadDataSingleNoCnt},
    {0x38, false, AddSelect},
    {0x39, false, DeleteSelect},
    {0x3A, false, GetSelect},
    {0x3A, true, GetSelectReceived},
    {0x3B, false, ChooseSelect},
    {0x00, false, OpenAndConnect},
    {kNoCode, false, CloseAndDisconnect},
    {kNoCode, false, IoLines},
};
constexpr std::size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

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
    const Operation& op = kOperations[in.Byte() % kOperationCount];
    const std::uint8_t flags = in.Byte();
    Args args;
    for (std::uint8_t& b : args.a) b = in.Byte();
    const std::uint32_t delayMs = (flags & 0x20) ? in.Byte() * 4u : 0;

    g = Run{};
    g.crc = flags & 0x01;
    g.connected = !(flags & 0x02) && op.run != OpenAndConnect;
    if (op.run == OpenAndConnect) g.connected = flags & 0x02;
    const std::uint8_t crcFlag = g.crc ? 0x80 : 0x00;
    g.requestCode = op.code == kNoCode ? 0 : static_cast<std::uint8_t>(op.code | crcFlag);
    if (op.run == Inventory && args.a[0]) g.requestCode = 0x11 | crcFlag;

    const Bytes wire =
        (flags & 0x04) ? FrameAnswers(in, g.requestCode, flags & 0x08, flags & 0x10) : in.Rest();

    ResetLibrary();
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
    const bool portOpen = g.connected || op.run == OpenAndConnect;
    if (op.receiveOnly) {
        fake::IncomingAt(fake::Get().tick + delayMs, wire);
    } else {
        fake::ReplyAfterTransmit(wire, delayMs);
    }
    // The library takes the first frame of the stream, and the receive-only
    // operations each take the next when called again.
    std::size_t consumed = 0;
    const int calls = op.receiveOnly && (flags & 0x40) ? 8 : 1;
    for (int call = 0; call < calls; ++call) {
        const std::span<const std::uint8_t> rest(wire.data() + consumed, wire.size() - consumed);
        ReceiveTiming t = timing;
        if (call > 0) t.gapMs = 0;
        g.got = portOpen ? ReferenceReceive(rest, t) : Received{};
        g.usable = CrcHolds(g.got);
        g.f = FieldsOf(g.got);
        const std::uint32_t before = fake::Get().tick;
        op.run(args);
        // One exchange ends within the deadline plus one read, the pause of
        // a tag write and what a connect adds.
        Check(fake::Get().tick - before <= 500 + 550 + 50 + 200, "an operation ran too long");
        if (!op.receiveOnly || !portOpen || !g.got.ok) break;
        consumed += g.got.bytesRead;
        if (consumed >= wire.size()) break;
    }
    return 0;
}
