/*
 * Describes the library's calls as rows of one table, so that a test can run an operation without
 * knowing its signature. A row ties together the layout of the out-parameters, the call in its
 * plain form and on a UHFReader, a check whether the arguments let a request go out, and a rule
 * that derives the expected outcome from an Answer. These functions agree only through the index
 * of each out-parameter, so they have to change together. A rule returns the expected success and
 * writes the expected bytes into its Outs; what it leaves alone is expected to stay unwritten.
 */
#include "operations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace uhfops {

// Gives each parameter its own buffer and records in always whether every path may write it. The
// two vectors are read with the same index, so they must grow together.
Outs::Outs(std::initializer_list<Out> params) {
    for (const Out& p : params) {
        bufs.push_back(Block(p.size));
        always.push_back(p.everyPath);
    }
}

// Looks for a byte that is no longer kCanary in the buffers meant for success only; those written
// on every path are skipped. A written byte that happens to equal kCanary can't be told from an
// untouched one.
bool Outs::Clean() const {
    for (std::size_t i = 0; i < bufs.size(); ++i)
        if (!always[i] && std::any_of(bufs[i].begin(), bufs[i].end(),
                                      [](std::uint8_t b) { return b != kCanary; }))
            return false;
    return true;
}

// Has(at + 1) has to come first, since the length is worked out from data[at]. With at 8 and a
// length of 14, the data must reach 22 bytes.
bool Answer::PcEpcFits(std::size_t at) const {
    return Has(at + 1) && Has(at + UHFPcEpcLength(data[at]));
}

// Bits 7 and 0 of the status must both be set: 0x81 and 0x83 bring an error code in the first data
// byte, 0x80 and 0x01 do not. An answer that is no echo, or has no data, gives UHF_TAG_ERROR_NONE.
std::uint8_t Answer::TagErrorCode() const {
    if (Echo() && (status & 0x81) == 0x81 && Has(1)) return data[0];
    return UHF_TAG_ERROR_NONE;
}

namespace {

// High byte first, as the answers carry their numbers: 0x01 and 0x2C give 300.
std::uint16_t Word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>(high << 8 | low);
}

// `count` bytes of the answer's data from `from` into `to`.
void Copy(std::uint8_t* to, const Answer& a, std::size_t from, std::size_t count) {
    // The count test keeps memcpy away from the null pointer that an empty vector's data() may
    // return. The range isn't checked here, so a rule must establish the length before it copies.
    if (count) std::memcpy(to, a.data.data() + from, count);
}

// Stores the value in the host's byte order, the form a write through an int32 pointer leaves, so
// that expected and actual buffers can be compared byte for byte.
void PutInt32(std::uint8_t* to, std::int32_t value) {
    std::memcpy(to, &value, sizeof value);
}

// Views an out-parameter as the int32 pointer the call takes; its layout must reserve
// sizeof(std::int32_t) bytes for it.
std::int32_t* Int32(Outs& o, std::size_t i) {
    return reinterpret_cast<std::int32_t*>(o[i]);
}

// --- what the arguments allow ---------------------------------------------

bool Always(const Args&, bool) {
    // The second argument of these checks is the CRC mode, which matters only to those that go
    // through Fits.
    return true;
}
bool Never(const Args&, bool) {
    return false;
}
// Both ends are included: 0 and UHF_WORD_POINTER_MAX pass, -1 does not.
bool PointerOk(const Args& a) {
    return a.wordPointer >= 0 && a.wordPointer <= UHF_WORD_POINTER_MAX;
}
// 127 still takes one byte and 128 takes two. A negative pointer would count as one byte, so the
// checks ask PointerOk first.
std::size_t PointerBytes(const Args& a) {
    return a.wordPointer >= 128 ? 2 : 1;
}
// A request with `payload` bytes fits the one-byte length field.
bool Fits(std::size_t payload, bool crc) {
    // Leaves room for 125 payload bytes without CRC and 123 with it.
    return payload + (crc ? 4 : 2) <= 127;
}
// count is in words of two bytes: 6 words are 12 bytes.
std::size_t DataBytes(const Args& a) {
    return a.count * 2u;
}
// The length follows from the first byte of the caller's PC+EPC, so changing that byte in the
// arguments also changes the size of the request.
std::size_t PcEpcBytes(const Args& a) {
    return UHFPcEpcLength(a.pcEpc[0]);
}
// The operations that use this check expect a request whatever count is, and put no limit on its
// length.
bool PointerSends(const Args& a, bool) {
    return PointerOk(a);
}

// --- rules shared by several operations ---------------------------------------

Outs NoOuts(const Args&) {
    return {};
}
bool HighBitRule(const Answer& x, const Args&, Outs&) {
    return x.HighBit();
}
bool OneRule(const Answer& x, const Args&, Outs&) {
    return x.One();
}
// A status query or a setting's single byte.
Outs OneByte(const Args&) {
    return {OnSuccess(1)};
}
// Rule picks which status counts as success. A refused or empty answer returns before the write,
// so buffer 0 is left as it was.
template <bool (Answer::*Rule)() const>
bool ByteRule(const Answer& x, const Args&, Outs& e) {
    if (!(x.*Rule)() || !x.Has(1)) return false;
    e[0][0] = x.data[0];
    return true;
}
// The tag-error rule: the error-code byte (out-parameter `at`) on every
// path, success when bit 7 of the status is clear.
bool TagRule(const Answer& x, Outs& e, std::size_t at) {
    // Written before the status is judged, so the error byte is expected on failures too. Callers
    // keep TagRule as the first operand of their || chain; behind another test it could be
    // skipped.
    e[at][0] = x.TagErrorCode();
    return x.HighBit();
}
// The PC+EPC a single-tag command reports, into out-parameter 0.
bool ReportsPcEpc(const Answer& x, const Args&, Outs& e) {
    // A good status alone isn't enough: if the PC+EPC is cut short the result is failure, with the
    // error byte set and buffer 0 untouched.
    if (!TagRule(x, e, 1) || !x.PcEpcFits(0)) return false;
    Copy(e[0], x, 0, UHFPcEpcLength(x.data[0]));
    return true;
}
// ReportsPcEpc relies on this order, the PC+EPC at index 0 and the error code at 1.
Outs PcEpcAndError(const Args&) {
    return {OnSuccess(UHF_PC_EPC_MAX), OnEveryPath(1)};
}
Outs ErrorOnly(const Args&) {
    return {OnEveryPath(1)};
}
// The count at the start of an uncounted read's data, when it and the
// data it announces fit the frame.
bool CountFits(const Answer& x, std::size_t* count) {
    // The count is in bytes: data starting 00 06 must be at least 8 bytes long. It is stored even
    // when the announced data doesn't fit, so callers use it only after a true result.
    if (!x.Has(2)) return false;
    *count = Word(x.data[0], x.data[1]);
    return x.Has(2 + *count);
}
// A Select command's status byte: the status of any frame it received.
template <bool (Answer::*Rule)() const>
bool SelectRule(const Answer& x, const Args&, Outs& e) {
    // The frame's code isn't looked at here; Rule alone decides on success. Without a frame, or
    // with one that has no status, the byte is UHF_STATUS_NONE.
    e[0][0] = x.present && x.hasStatus ? x.status : UHF_STATUS_NONE;
    return (x.*Rule)();
}

// --- settings -------------------------------------------------------------

std::uint8_t GetPower(const Args&, Outs& o) {
    return UHFGetPower(o[0]);
}
// The form on a UHFReader fills the same buffers by the same indexes, so one rule serves both.
std::int32_t GetPowerOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetPower(r, o[0]);
}
std::uint8_t SetPower(const Args& a, Outs&) {
    return UHFSetPower(a.power);
}
std::int32_t SetPowerOn(UHFReader* r, const Args& a, Outs&) {
    return UHFReaderSetPower(r, a.power);
}
Outs FrequencyOuts(const Args&) {
    return {OnSuccess(1), OnSuccess(1), OnSuccess(2), OnSuccess(1), OnSuccess(1), OnSuccess(1)};
}
std::uint8_t GetFrequency(const Args&, Outs& o) {
    return UHFGetFrequency(o[0], o[1], o[2], o[3], o[4], o[5]);
}
std::int32_t GetFrequencyOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetFrequency(r, o[0], o[1], o[2], o[3], o[4], o[5]);
}
bool GetFrequencyRule(const Answer& x, const Args&, Outs& e) {
    // The length is tested once, before the first copy, so a short answer leaves all six buffers
    // untouched. The offsets follow the widths in FrequencyOuts: the two-byte field at 2 pushes
    // the next one to 4.
    if (!x.HighBit() || !x.Has(UHF_FREQUENCY_RECORD_SIZE)) return false;
    Copy(e[0], x, 0, 1);
    Copy(e[1], x, 1, 1);
    Copy(e[2], x, 2, 2);
    Copy(e[3], x, 4, 1);
    Copy(e[4], x, 5, 1);
    Copy(e[5], x, 6, 1);
    return true;
}
std::uint8_t SetFrequency(const Args& a, Outs&) {
    const auto& f = a.frequency;
    // The pair goes third, between f[1] and f[2], as a pointer to its bytes.
    return UHFSetFrequency(f[0], f[1], a.frequencyPair.data(), f[2], f[3], f[4]);
}
std::int32_t SetFrequencyOn(UHFReader* r, const Args& a, Outs&) {
    const auto& f = a.frequency;
    return UHFReaderSetFrequency(r, f[0], f[1], a.frequencyPair.data(), f[2], f[3], f[4]);
}
std::uint8_t SetFrequencyEx(const Args& a, Outs&) {
    return UHFSetFrequency_EX(a.plan);
}
std::int32_t SetFrequencyExOn(UHFReader* r, const Args& a, Outs&) {
    return UHFReaderSetFrequency_EX(r, a.plan);
}
// plan selects a preset by number; at UHF_FREQUENCY_PRESET_COUNT or above no request is expected.
bool PresetSends(const Args& a, bool) {
    return a.plan < UHF_FREQUENCY_PRESET_COUNT;
}
Outs VersionOuts(const Args&) {
    return {OnSuccess(UHF_FIRMWARE_VERSION_SIZE), OnSuccess(UHF_FIRMWARE_REVISION_SIZE)};
}
std::uint8_t GetVersion(const Args&, Outs& o) {
    return UHFGetVersion(o[0], o[1]);
}
std::int32_t GetVersionOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetVersion(r, o[0], o[1]);
}
bool GetVersionRule(const Answer& x, const Args&, Outs& e) {
    constexpr std::size_t v = UHF_FIRMWARE_VERSION_SIZE, r = UHF_FIRMWARE_REVISION_SIZE;
    // Both parts have to be there before either is copied. The revision follows the version
    // directly, starting at data[v].
    if (!x.HighBit() || !x.Has(v + r)) return false;
    Copy(e[0], x, 0, v);
    Copy(e[1], x, v, r);
    return true;
}
std::uint8_t ReadCommand(const Args&, Outs& o) {
    return UHFReadCommand(o[0]);
}
std::int32_t ReadCommandOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderReadCommand(r, o[0]);
}
std::uint8_t ReadStatus(const Args&, Outs& o) {
    return UHFReadStatus(o[0]);
}
std::int32_t ReadStatusOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderReadStatus(r, o[0]);
}

// --- inventories and the buffer ---------------------------------------------

std::uint8_t Inventory(const Args& a, Outs&) {
    return UHFInventory(a.withArgument, a.argument);
}
std::int32_t InventoryOn(UHFReader* r, const Args& a, Outs&) {
    return UHFReaderInventory(r, a.withArgument, a.argument);
}
bool InventoryRule(const Answer& x, const Args&, Outs&) {
    // Bit 0 must be set and bit 7 clear, so 0x01 passes while 0x00 and 0x81 fail.
    return x.HighBit() && (x.status & 0x01);
}
Outs ReportOuts(const Args&) {
    return {OnSuccess(sizeof(std::int32_t)), OnSuccess(UHF_PC_EPC_MAX)};
}
std::uint8_t GetReceived(const Args&, Outs& o) {
    return UHFGetReceived(Int32(o, 0), o[1]);
}
std::int32_t GetReceivedOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetReceived(r, Int32(o, 0), o[1]);
}
// Any frame whose code is a report's (the mask ignores the CRC flag and bit
// 5), no error status, a whole PC+EPC.
bool GetReceivedRule(const Answer& x, const Args&, Outs& e) {
    // 0x5F drops bits 7 and 5, so 0x10, 0x30, 0x90 and 0xB0 all become 0x10. One call accepts
    // three kinds of report, which is why the code is compared here and not against the table's
    // single code.
    const std::uint8_t masked = x.code & 0x5F;
    // Only bits 7 and 0 of the status count as errors: 0x02 passes, 0x01 and 0x80 do not.
    if (!x.present || !x.hasStatus || (masked != 0x10 && masked != 0x11 && masked != 0x19) ||
        (x.status & 0x81) != 0 || !x.PcEpcFits(0))
        return false;
    const std::size_t m = UHFPcEpcLength(x.data[0]);
    PutInt32(e[0], static_cast<std::int32_t>(m));
    Copy(e[1], x, 0, m);
    return true;
}
std::uint8_t StopGet(const Args&, Outs&) {
    return UHFStopGet();
}
std::int32_t StopGetOn(UHFReader* r, const Args&, Outs&) {
    return UHFReaderStopGet(r);
}
Outs SingleOuts(const Args&) {
    return {OnSuccess(1), OnSuccess(UHF_PC_EPC_MAX)};
}
std::uint8_t InventorySingle(const Args&, Outs& o) {
    return UHFInventorySingle(o[0], o[1]);
}
std::int32_t InventorySingleOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderInventorySingle(r, o[0], o[1]);
}
bool InventorySingleRule(const Answer& x, const Args&, Outs& e) {
    if (!x.HighBit() || !x.PcEpcFits(0)) return false;
    const std::size_t m = UHFPcEpcLength(x.data[0]);
    // One byte here, where GetReceivedRule gives the same length as an int32.
    e[0][0] = static_cast<std::uint8_t>(m);
    Copy(e[1], x, 0, m);
    return true;
}
std::uint8_t InventoryAdvanced(const Args& a, Outs&) {
    const auto& v = a.advanced;
    return UHFInventoryAdvanced(v[0], v[1], v[2], v[3]);
}
std::int32_t InventoryAdvancedOn(UHFReader* r, const Args& a, Outs&) {
    const auto& v = a.advanced;
    return UHFReaderInventoryAdvanced(r, v[0], v[1], v[2], v[3]);
}
Outs AdvancedStatusOuts(const Args&) {
    return {OnSuccess(1), OnSuccess(sizeof(std::int32_t))};
}
std::uint8_t GetInventoryAdvancedStatus(const Args&, Outs& o) {
    return UHFGetInventoryAdvancedStatus(o[0], Int32(o, 1));
}
std::int32_t GetInventoryAdvancedStatusOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetInventoryAdvancedStatus(r, o[0], Int32(o, 1));
}
// The status frame (code 0x40), or the one a stop sends in its place (0x12).
bool AdvancedStatusRule(const Answer& x, const Args&, Outs& e) {
    // Clearing bit 7 takes the CRC flag off, so 0xC0 counts as 0x40 and 0x92 as 0x12.
    const std::uint8_t plain = x.code & 0x7F;
    if (!x.present || !x.hasStatus || (plain != 0x40 && plain != 0x12) || x.status != 0 ||
        !x.Has(2))
        return false;
    e[0][0] = 0;
    // The 16-bit value is widened without a sign: FF FF gives 65535, not -1.
    PutInt32(e[1], Word(x.data[0], x.data[1]));
    return true;
}
Outs StatusOut(const Args&) {
    return {OnEveryPath(1)};
}
std::uint8_t ReadBuffer(const Args& a, Outs& o) {
    return UHFReadBuffer(a.first, a.second, o[0]);
}
std::int32_t ReadBufferOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderReadBuffer(r, a.first, a.second, o[0]);
}
// The status byte of any frame it received, refused ones included.
bool ReadBufferRule(const Answer& x, const Args&, Outs& e) {
    // With no frame the byte is left as it was, whereas SelectRule puts UHF_STATUS_NONE there.
    if (x.present && x.hasStatus) e[0][0] = x.status;
    return x.One();
}
Outs BufferOuts(const Args&) {
    return {OnSuccess(sizeof(BufferRecord)), OnEveryPath(1)};
}
std::uint8_t GetBuffer(const Args&, Outs& o) {
    return UHFGetBuffer(reinterpret_cast<BufferRecord*>(o[0]), o[1]);
}
std::int32_t GetBufferOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetBuffer(r, reinterpret_cast<BufferRecord*>(o[0]), o[1]);
}
// A record frame (index, bit count, data), or the closing frame (status 3).
bool GetBufferRule(const Answer& x, const Args&, Outs& e) {
    // Stands unless a later step replaces it, so a frame with another code or a record cut short
    // ends with UHF_STATUS_NONE.
    e[1][0] = UHF_STATUS_NONE;
    if (!x.present || !x.hasStatus || (x.code & 0x7F) != 0x42) return false;
    // An error status is passed on as received, but the call fails.
    if (x.status & 0x80) {
        e[1][0] = x.status;
        return false;
    }
    // The closing frame succeeds without a record: buffer 0 isn't touched, so the end shows in the
    // status and not in the result.
    if (x.status == UHF_STATUS_BUFFER_END) {
        e[1][0] = x.status;
        return true;
    }
    if (!x.Has(4)) return false;
    const std::uint32_t bits = Word(x.data[2], x.data[3]);
    // Rounds up to whole bytes: 96 bits need 12, 97 need 13.
    const std::size_t n = bits / 8 + (bits % 8 ? 1 : 0);
    if (!x.Has(4 + n)) return false;
    // Set only now that the whole record is known to be there.
    e[1][0] = x.status;
    auto* r = reinterpret_cast<BufferRecord*>(e[0]);
    r->leading = Word(x.data[0], x.data[1]);
    r->bitCount = static_cast<std::int32_t>(bits);
    // A frame carries fewer data bytes than the record holds.
    Copy(r->data, x, 4, std::min<std::size_t>(n, UHF_BUFFER_DATA_MAX));
    return true;
}

// --- tag memory access -------------------------------------------------------

Outs ReadDataOuts(const Args& a) {
    return {OnSuccess(DataBytes(a)), OnEveryPath(1)};
}
std::uint8_t ReadData(const Args& a, Outs& o) {
    return UHFReadData(a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(), o[0],
                       o[1]);
}
std::int32_t ReadDataOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderReadData(r, a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(),
                             o[0], o[1]);
}
bool ReadDataSends(const Args& a, bool crc) {
    // The answer carries the data, so count doesn't enter the length; only the pointer and the
    // PC+EPC vary. With a one-byte pointer and 14 bytes of PC+EPC the payload is 6 + 1 + 14 = 21.
    // A count of zero is refused before anything is sent.
    return a.count != 0 && PointerOk(a) && Fits(6 + PointerBytes(a) + PcEpcBytes(a), crc);
}
bool ReadDataRule(const Answer& x, const Args& a, Outs& e) {
    // The answer must hold the amount asked for: with count 4, a good status and only 7 bytes of
    // data still make a failure.
    if (!TagRule(x, e, 1) || !x.Has(DataBytes(a))) return false;
    Copy(e[0], x, 0, DataBytes(a));
    return true;
}
std::uint8_t WriteData(const Args& a, Outs& o) {
    return UHFWriteData(a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(),
                        a.data.data(), o[0]);
}
std::int32_t WriteDataOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderWriteData(r, a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(),
                              a.data.data(), o[0]);
}
bool WriteDataSends(const Args& a, bool crc) {
    // Here the data travels in the request. With a one-byte pointer and 14 bytes of PC+EPC, 104
    // bytes are left without CRC, so 52 words go out and 53 do not; with CRC the limit is 51.
    // Unlike a read, count 0 is not turned away.
    return PointerOk(a) && Fits(6 + PointerBytes(a) + DataBytes(a) + PcEpcBytes(a), crc);
}
// For operations whose only out-parameter is the error code, at index 0.
bool ErrorRule(const Answer& x, const Args&, Outs& e) {
    return TagRule(x, e, 0);
}
std::uint8_t EraseData(const Args& a, Outs& o) {
    return UHFEraseData(a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(), o[0]);
}
std::int32_t EraseDataOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderEraseData(r, a.password.data(), a.bank, a.wordPointer, a.count, a.pcEpc.data(),
                              o[0]);
}
std::uint8_t LockMem(const Args& a, Outs& o) {
    return UHFLockMem(a.password.data(), a.lock.data(), a.pcEpc.data(), o[0]);
}
std::int32_t LockMemOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderLockMem(r, a.password.data(), a.lock.data(), a.pcEpc.data(), o[0]);
}
std::uint8_t KillTag(const Args& a, Outs& o) {
    // Passes killPassword where the other tag commands pass password; KillTagSingle does the same.
    return UHFKillTag(a.killPassword.data(), a.pcEpc.data(), o[0]);
}
std::int32_t KillTagOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderKillTag(r, a.killPassword.data(), a.pcEpc.data(), o[0]);
}
Outs ReadSingleOuts(const Args& a) {
    return {OnSuccess(DataBytes(a)), OnSuccess(UHF_PC_EPC_MAX), OnSuccess(1), OnEveryPath(1)};
}
std::uint8_t ReadDataSingle(const Args& a, Outs& o) {
    return UHFReadDataSingle(a.password.data(), a.bank, a.wordPointer, a.count, o[0], o[1], o[2],
                             o[3]);
}
std::int32_t ReadDataSingleOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderReadDataSingle(r, a.password.data(), a.bank, a.wordPointer, a.count, o[0], o[1],
                                   o[2], o[3]);
}
bool ReadSingleSends(const Args& a, bool) {
    // There is no length test, as neither data nor a PC+EPC from the caller goes into the call.
    return a.count != 0 && PointerOk(a);
}
bool ReadSingleRule(const Answer& x, const Args& a, Outs& e) {
    const std::size_t n = DataBytes(a);
    // The words read come first and the PC+EPC follows them: with count 4 the data takes bytes 0
    // to 7 and the PC+EPC starts at 8. Both must fit before anything but the error code is
    // written.
    if (!TagRule(x, e, 3) || !x.PcEpcFits(n)) return false;
    const std::size_t m = UHFPcEpcLength(x.data[n]);
    Copy(e[0], x, 0, n);
    Copy(e[1], x, n, m);
    e[2][0] = static_cast<std::uint8_t>(m);
    return true;
}
Outs WriteSingleOuts(const Args&) {
    return {OnSuccess(UHF_WRITE_SINGLE_PC_EPC_MAX), OnSuccess(1), OnEveryPath(1)};
}
std::uint8_t WriteDataSingle(const Args& a, Outs& o) {
    return UHFWriteDataSingle(a.password.data(), a.bank, a.wordPointer, a.count, a.data.data(),
                              o[0], o[1], o[2]);
}
std::int32_t WriteDataSingleOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderWriteDataSingle(r, a.password.data(), a.bank, a.wordPointer, a.count,
                                    a.data.data(), o[0], o[1], o[2]);
}
bool WriteSingleSends(const Args& a, bool crc) {
    // No PC+EPC takes up room here, so with a one-byte pointer 59 words fit without CRC (6 + 1 +
    // 118 = 125) and 58 with it.
    return PointerOk(a) && Fits(6 + PointerBytes(a) + DataBytes(a), crc);
}
// Whatever data the answer carries is the PC+EPC, up to the out-parameter's size.
bool WriteSingleRule(const Answer& x, const Args&, Outs& e) {
    // The length isn't checked against the PC: an empty answer with a good status succeeds with
    // length 0. One byte too many for the out-parameter turns success into failure, and then only
    // the error code is written.
    if (!TagRule(x, e, 2) || x.data.size() > UHF_WRITE_SINGLE_PC_EPC_MAX) return false;
    Copy(e[0], x, 0, x.data.size());
    e[1][0] = static_cast<std::uint8_t>(x.data.size());
    return true;
}
std::uint8_t EraseDataSingle(const Args& a, Outs& o) {
    return UHFEraseDataSingle(a.password.data(), a.bank, a.wordPointer, a.count, o[0], o[1]);
}
std::int32_t EraseDataSingleOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderEraseDataSingle(r, a.password.data(), a.bank, a.wordPointer, a.count, o[0],
                                    o[1]);
}
std::uint8_t LockMemSingle(const Args& a, Outs& o) {
    return UHFLockMemSingle(a.password.data(), a.lock.data(), o[0], o[1]);
}
std::int32_t LockMemSingleOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderLockMemSingle(r, a.password.data(), a.lock.data(), o[0], o[1]);
}
std::uint8_t KillTagSingle(const Args& a, Outs& o) {
    return UHFKillTagSingle(a.killPassword.data(), o[0], o[1]);
}
std::int32_t KillTagSingleOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderKillTagSingle(r, a.killPassword.data(), o[0], o[1]);
}
Outs NoCntOuts(const Args&) {
    return {OnSuccess(UHF_DATA_COUNT_SIZE), OnSuccess(UHF_NOCNT_DATA_MAX), OnEveryPath(1)};
}
std::uint8_t ReadDataNoCnt(const Args& a, Outs& o) {
    return UHFReadDataNoCnt(a.password.data(), a.bank, a.wordPointer, a.pcEpc.data(), o[0], o[1],
                            o[2]);
}
std::int32_t ReadDataNoCntOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderReadDataNoCnt(r, a.password.data(), a.bank, a.wordPointer, a.pcEpc.data(), o[0],
                                  o[1], o[2]);
}
bool NoCntRule(const Answer& x, const Args&, Outs& e) {
    std::size_t count = 0;
    if (!TagRule(x, e, 2) || !CountFits(x, &count)) return false;
    // The count is passed on as received, high byte first, and isn't lowered when the copy of the
    // data is cut at UHF_NOCNT_DATA_MAX.
    Copy(e[0], x, 0, UHF_DATA_COUNT_SIZE);
    Copy(e[1], x, 2, std::min<std::size_t>(count, UHF_NOCNT_DATA_MAX));
    return true;
}
Outs NoCntSingleOuts(const Args&) {
    return {OnSuccess(UHF_DATA_COUNT_SIZE), OnSuccess(UHF_NOCNT_DATA_MAX),
            OnSuccess(UHF_PC_EPC_MAX), OnSuccess(1), OnEveryPath(1)};
}
std::uint8_t ReadDataSingleNoCnt(const Args& a, Outs& o) {
    return UHFReadDataSingleNoCnt(a.password.data(), a.bank, a.wordPointer, o[0], o[1], o[2], o[3],
                                  o[4]);
}
std::int32_t ReadDataSingleNoCntOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderReadDataSingleNoCnt(r, a.password.data(), a.bank, a.wordPointer, o[0], o[1],
                                        o[2], o[3], o[4]);
}
bool NoCntSingleRule(const Answer& x, const Args&, Outs& e) {
    std::size_t count = 0;
    // The order of the tests matters: the error code is set first, then CountFits fills count, and
    // only then can the PC+EPC be looked for. With a count of 8 it starts at byte 10.
    if (!TagRule(x, e, 4) || !CountFits(x, &count) || !x.PcEpcFits(2 + count)) return false;
    const std::size_t m = UHFPcEpcLength(x.data[2 + count]);
    Copy(e[0], x, 0, UHF_DATA_COUNT_SIZE);
    Copy(e[1], x, 2, std::min<std::size_t>(count, UHF_NOCNT_DATA_MAX));
    // Found by the announced count, not by the possibly smaller amount copied above.
    Copy(e[2], x, 2 + count, m);
    e[3][0] = static_cast<std::uint8_t>(m);
    return true;
}

// --- Select filters ---------------------------------------------------------

std::uint8_t AddSelect(const Args& a, Outs& o) {
    return UHFAddSelect(reinterpret_cast<const SelectRecord*>(a.record.data()), o[0]);
}
std::int32_t AddSelectOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderAddSelect(r, reinterpret_cast<const SelectRecord*>(a.record.data()), o[0]);
}
// Its status byte comes only from an answer with its own code.
bool AddSelectRule(const Answer& x, const Args&, Outs& e) {
    e[0][0] = x.Echo() ? x.status : UHF_STATUS_NONE;
    return x.Zero();
}
std::uint8_t DeleteSelect(const Args& a, Outs& o) {
    return UHFDeleteSelect(a.select0, o[0]);
}
std::int32_t DeleteSelectOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderDeleteSelect(r, a.select0, o[0]);
}
std::uint8_t GetSelect(const Args& a, Outs& o) {
    return UHFGetSelect(a.select0, a.select1, o[0]);
}
std::int32_t GetSelectOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderGetSelect(r, a.select0, a.select1, o[0]);
}
std::uint8_t ChooseSelect(const Args& a, Outs& o) {
    return UHFChooseSelect(a.select0, a.select1, o[0]);
}
std::int32_t ChooseSelectOn(UHFReader* r, const Args& a, Outs& o) {
    return UHFReaderChooseSelect(r, a.select0, a.select1, o[0]);
}
// The status comes first here and the record second, the reverse of BufferOuts.
Outs SelectRecordOuts(const Args&) {
    return {OnEveryPath(1), OnSuccess(UHF_SELECT_RECORD_SIZE)};
}
std::uint8_t GetSelectReceived(const Args&, Outs& o) {
    return UHFGetSelectReceived(o[0], reinterpret_cast<SelectRecord*>(o[1]));
}
std::int32_t GetSelectReceivedOn(UHFReader* r, const Args&, Outs& o) {
    return UHFReaderGetSelectReceived(r, o[0], reinterpret_cast<SelectRecord*>(o[1]));
}
// A record frame: status 0, frame byte 1 at least 9 (with the two-byte
// length field it always is), and the record's pointer, bit count and mask
// within the data. Its trailing byte is the frame byte that record byte 1
// names; past the frame's end the library's cleared buffer holds 0.
bool SelectReceivedRule(const Answer& x, const Args&, Outs& e) {
    // The status byte is set in stages. No matching frame gives UHF_STATUS_NONE, a frame with a
    // non-zero status or too small a byte 1 gives its own status, a record that doesn't fit falls
    // back to UHF_STATUS_NONE, and a whole record gives 0. A failed call can therefore still
    // report status 0, when only byte 1 is too small.
    e[0][0] = UHF_STATUS_NONE;
    if (!x.present || !x.hasStatus || (x.code & 0x7F) != 0x3A) return false;
    e[0][0] = x.status;
    if (x.status != 0 || x.frame[1] < 9) return false;
    e[0][0] = UHF_STATUS_NONE;
    const Bytes& d = x.data;
    // Six bytes are needed to reach d[5], whose bit 7 tells whether the pointer takes one byte or
    // two.
    if (!x.Has(6)) return false;
    const std::size_t pointerBytes = (d[5] & 0x80) ? 2 : 1;
    // The bit count sits right after the pointer, at d[6] or d[7], so 7 or 8 bytes must be there
    // before it is read.
    if (!x.Has(5 + pointerBytes + 1)) return false;
    const std::uint8_t bits = d[5 + pointerBytes];
    const std::size_t maskAt = 5 + pointerBytes + 1;
    // Rounds up: 12 bits take 2 bytes, and the largest count, 255, takes 32.
    const std::size_t maskBytes = bits / 8u + (bits % 8u ? 1 : 0);
    if (!x.Has(maskAt + maskBytes)) return false;
    auto* r = reinterpret_cast<SelectRecord*>(e[1]);
    Copy(r->leading, x, 0, 5);
    // A one-byte pointer fills only the first byte of the field. Any rest of it, like mask bytes
    // past maskBytes, stays as it was.
    Copy(r->pointer, x, 5, pointerBytes);
    r->maskBits = bits;
    Copy(r->mask, x, maskAt, maskBytes);
    // An index into the whole frame, not into data: with Shift() 0 and d[1] 20 it is 23. d[1]
    // comes from the answer and isn't tied to the record's length, hence the bounds test on the
    // next line.
    const std::size_t at = 3u + x.Shift() + d[1];
    r->trailing = at < x.frame.size() ? x.frame[at] : 0;
    e[0][0] = 0;
    return true;
}

// An operation that sends a request, and one that only collects what the
// module sends of its own accord (it never sends anything).
constexpr Operation Request(const char* name, std::uint8_t code, Outs (*outs)(const Args&),
                            std::uint8_t (*call)(const Args&, Outs&),
                            std::int32_t (*callOn)(UHFReader*, const Args&, Outs&),
                            bool (*sends)(const Args&, bool),
                            bool (*expect)(const Answer&, const Args&, Outs&)) {
    // The initialiser goes by position: callOn comes last in Operation, though it follows call in
    // the parameters here. Swapping entries needs the same change in ReceiveOnly.
    return {name, code, false, outs, call, sends, expect, callOn};
}
constexpr Operation ReceiveOnly(const char* name, std::uint8_t code, Outs (*outs)(const Args&),
                                std::uint8_t (*call)(const Args&, Outs&),
                                std::int32_t (*callOn)(UHFReader*, const Args&, Outs&),
                                bool (*expect)(const Answer&, const Args&, Outs&)) {
    // With Never as the check, no arguments lead to an expected request; the code is that of the
    // frames the operation collects.
    return {name, code, true, outs, call, Never, expect, callOn};
}

// The table. The order is the fuzzer's numbering of its inputs: a new
// operation goes at the end.
constexpr Operation kOperations[] = {
    Request("GetPower", 0x01, OneByte, GetPower, GetPowerOn, Always, ByteRule<&Answer::HighBit>),
    Request("SetPower", 0x02, NoOuts, SetPower, SetPowerOn, Always, HighBitRule),
    Request("GetFrequency", 0x05, FrequencyOuts, GetFrequency, GetFrequencyOn, Always,
            GetFrequencyRule),
    Request("SetFrequency", 0x06, NoOuts, SetFrequency, SetFrequencyOn, Always, HighBitRule),
    Request("SetFrequency_EX", 0x06, NoOuts, SetFrequencyEx, SetFrequencyExOn, PresetSends,
            HighBitRule),
    Request("GetVersion", 0x07, VersionOuts, GetVersion, GetVersionOn, Always, GetVersionRule),
    Request("ReadCommand", 0x08, OneByte, ReadCommand, ReadCommandOn, Always,
            ByteRule<&Answer::Zero>),
    Request("ReadStatus", 0x09, OneByte, ReadStatus, ReadStatusOn, Always, ByteRule<&Answer::Zero>),
    Request("Inventory", 0x10, NoOuts, Inventory, InventoryOn, Always, InventoryRule),
    ReceiveOnly("GetReceived", 0x10, ReportOuts, GetReceived, GetReceivedOn, GetReceivedRule),
    Request("StopGet", 0x12, NoOuts, StopGet, StopGetOn, Always, HighBitRule),
    Request("InventorySingle", 0x18, SingleOuts, InventorySingle, InventorySingleOn, Always,
            InventorySingleRule),
    Request("InventoryAdvanced", 0x40, NoOuts, InventoryAdvanced, InventoryAdvancedOn, Always,
            OneRule),
    ReceiveOnly("GetInventoryAdvancedStatus", 0x40, AdvancedStatusOuts, GetInventoryAdvancedStatus,
                GetInventoryAdvancedStatusOn, AdvancedStatusRule),
    Request("ReadBuffer", 0x42, StatusOut, ReadBuffer, ReadBufferOn, Always, ReadBufferRule),
    ReceiveOnly("GetBuffer", 0x42, BufferOuts, GetBuffer, GetBufferOn, GetBufferRule),
    Request("ReadData", 0x13, ReadDataOuts, ReadData, ReadDataOn, ReadDataSends, ReadDataRule),
    Request("WriteData", 0x14, ErrorOnly, WriteData, WriteDataOn, WriteDataSends, ErrorRule),
    Request("EraseData", 0x15, ErrorOnly, EraseData, EraseDataOn, PointerSends, ErrorRule),
    Request("LockMem", 0x16, ErrorOnly, LockMem, LockMemOn, Always, ErrorRule),
    Request("KillTag", 0x17, ErrorOnly, KillTag, KillTagOn, Always, ErrorRule),
    Request("ReadDataSingle", 0x20, ReadSingleOuts, ReadDataSingle, ReadDataSingleOn,
            ReadSingleSends, ReadSingleRule),
    Request("WriteDataSingle", 0x21, WriteSingleOuts, WriteDataSingle, WriteDataSingleOn,
            WriteSingleSends, WriteSingleRule),
    Request("EraseDataSingle", 0x22, PcEpcAndError, EraseDataSingle, EraseDataSingleOn,
            PointerSends, ReportsPcEpc),
    Request("LockMemSingle", 0x23, PcEpcAndError, LockMemSingle, LockMemSingleOn, Always,
            ReportsPcEpc),
    Request("KillTagSingle", 0x24, PcEpcAndError, KillTagSingle, KillTagSingleOn, Always,
            ReportsPcEpc),
    Request("ReadDataNoCnt", 0x13, NoCntOuts, ReadDataNoCnt, ReadDataNoCntOn, PointerSends,
            NoCntRule),
    Request("ReadDataSingleNoCnt", 0x20, NoCntSingleOuts, ReadDataSingleNoCnt,
            ReadDataSingleNoCntOn, PointerSends, NoCntSingleRule),
    Request("AddSelect", 0x38, StatusOut, AddSelect, AddSelectOn, Always, AddSelectRule),
    Request("DeleteSelect", 0x39, StatusOut, DeleteSelect, DeleteSelectOn, Always,
            SelectRule<&Answer::Zero>),
    Request("GetSelect", 0x3A, StatusOut, GetSelect, GetSelectOn, Always, SelectRule<&Answer::One>),
    ReceiveOnly("GetSelectReceived", 0x3A, SelectRecordOuts, GetSelectReceived, GetSelectReceivedOn,
                SelectReceivedRule),
    Request("ChooseSelect", 0x3B, StatusOut, ChooseSelect, ChooseSelectOn, Always,
            SelectRule<&Answer::Zero>),
};

}  // namespace

// The view stays valid for the whole run, as the table has static storage.
std::span<const Operation> Operations() {
    return kOperations;
}

// Compares the names one by one, with case. An unknown name ends the program, so a returned
// reference is to a row of the table and a mistyped name can't pass unnoticed.
const Operation& Find(std::string_view name) {
    for (const Operation& op : kOperations)
        if (name == op.name) return op;
    // A string_view need not end in a zero byte, so its length is given to the format.
    std::fprintf(stderr, "uhfops: no operation %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

// The table holds one code per row, but an inventory with an argument goes out as 0x11 instead of
// 0x10. The row is recognised by its plain call, so giving Inventory another wrapper in the table
// means changing this test too.
std::uint8_t RequestCode(const Operation& op, const Args& a) {
    return op.call == Inventory && a.withArgument ? 0x11 : op.code;
}

}  // namespace uhfops
