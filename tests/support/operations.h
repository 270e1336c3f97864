// Every exported operation that exchanges frames with the module, described
// once for the soak (bench/soak/) and the operations fuzzer (fuzz/): how to
// call it, its out-parameters, whether its arguments let it send its
// request, and what it must hand out given the frame it takes. Both fill
// every out-parameter with a canary before the call and compare every byte
// of them afterwards with what the description expects.
//
//     const uhfops::Operation& op = uhfops::Find("GetPower");
//     uhfops::Outs got = op.outs(args);
//     const std::uint8_t result = op.call(args, got);   // or op.callOn(reader, args, got)
//     uhfops::Outs expected = op.outs(args);
//     const bool succeeds = op.expect(answer, args, expected);
//     // result == succeeds, and got == expected where the call succeeded
//
// The operations call the library's C interface only, so the description
// builds against the shipped library as well as against the test double.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "canary.h"
#include "uhf.h"

namespace uhfops {

using Bytes = std::vector<std::uint8_t>;

using uhftest::kCanary;

// A heap block of `size` bytes (at least one, so that a zero-sized parameter
// still has an address that nothing may touch): exactly the size the
// operation may use, so that a byte past it shows under the sanitizers.
inline Bytes Block(std::size_t size, std::uint8_t fill = kCanary) {
    return Bytes(size ? size : 1, fill);
}

// The arguments of a call; each operation reads the ones it takes.
// In-parameters are blocks of exactly the size the operation may read.
struct Args {
    std::uint8_t power = 0x1E;                         // UHFSetPower
    std::uint8_t plan = 0;                             // UHFSetFrequency_EX
    std::array<std::uint8_t, 5> frequency{};           // UHFSetFrequency: plan, fields 1, 4, 5, 6
    Bytes frequencyPair = Block(2, 0);                 // UHFSetFrequency: field 2
    std::uint8_t withArgument = 0, argument = 0;       // UHFInventory
    std::array<std::uint8_t, 4> advanced{};            // UHFInventoryAdvanced
    std::int32_t first = 0, second = 0;                // UHFReadBuffer
    Bytes password = Block(UHF_PASSWORD_SIZE, 0);      // the access password
    Bytes killPassword = Block(UHF_PASSWORD_SIZE, 0);  // KillTag, KillTagSingle
    std::uint8_t bank = UHF_BANK_USER;
    std::int32_t wordPointer = 0;
    std::uint8_t count = 0;     // words to read, write or erase
    Bytes data = Block(0, 0);   // the words a write writes: 2 x count bytes
    Bytes pcEpc = Block(2, 0);  // the tag a by-EPC command names
    Bytes lock = Block(UHF_LOCK_PAYLOAD_SIZE, 0);
    Bytes record = Block(UHF_SELECT_RECORD_SIZE, 0);  // UHFAddSelect
    std::uint8_t select0 = 0, select1 = 0;  // UHFDeleteSelect, UHFGetSelect, UHFChooseSelect
};

// One out-parameter: its size, and whether the operation writes it on its
// failure paths too (an error code, a status); the others must keep their
// canary when the call fails.
struct Out {
    std::size_t size = 0;
    bool everyPath = false;
};
constexpr Out OnSuccess(std::size_t size) {
    return {.size = size, .everyPath = false};
}
constexpr Out OnEveryPath(std::size_t size) {
    return {.size = size, .everyPath = true};
}

// The out-parameters of a call, each a canary-filled block.
struct Outs {
    std::vector<Bytes> bufs;
    std::vector<bool> always;  // written on every path

    Outs() = default;
    Outs(std::initializer_list<Out> params);
    std::uint8_t* operator[](std::size_t i) { return bufs[i].data(); }
    bool operator==(const Outs& o) const { return bufs == o.bufs; }
    // Every buffer written only on success still holds the canary.
    bool Clean() const;
};

// The frame an operation takes, as far as there is one: the code byte, the
// status and the data after it, and the whole unstuffed frame for the one
// operation that reads a byte by its position in the frame.
struct Answer {
    bool present = false;          // a frame the operation may use arrived
    std::uint8_t requestCode = 0;  // the code byte its request carried (none: receive-only)
    std::uint8_t code = 0;
    bool hasStatus = false;
    std::uint8_t status = 0;
    Bytes data;   // after the status byte, before the CRC or the end byte
    Bytes frame;  // start byte to end byte

    bool Echo() const { return present && hasStatus && code == requestCode; }
    bool HighBit() const { return Echo() && !(status & 0x80); }
    bool Zero() const { return Echo() && status == 0x00; }
    bool One() const { return Echo() && status == 0x01; }
    bool Has(std::size_t n) const { return data.size() >= n; }
    // A PC+EPC starts at `at` and fits the frame.
    bool PcEpcFits(std::size_t at) const;
    // The error-code byte the tag-error rule hands out.
    std::uint8_t TagErrorCode() const;
    // 1 with the two-byte length field: the fields lie one byte later.
    std::size_t Shift() const { return frame.size() > 1 && (frame[1] & 0x80) ? 1 : 0; }
};

struct Operation {
    const char* name = "";
    std::uint8_t code = 0;  // the plain code of its request, or of the frames it collects
    bool receiveOnly = false;
    Outs (*outs)(const Args& a) = nullptr;
    std::uint8_t (*call)(const Args& a, Outs& o) = nullptr;
    // Whether its request goes out with these arguments and in this form;
    // else it fails at once and sends nothing.
    bool (*sends)(const Args& a, bool crc) = nullptr;
    // What it must hand out given `answer` (absent when nothing was sent):
    // fills `expected`, fresh from outs(), and says whether it succeeds.
    bool (*expect)(const Answer& answer, const Args& a, Outs& expected) = nullptr;
    // The same call on a reader handle (UHFReaderGetPower for UHFGetPower,
    // ...): UHF_OK where `call` gives 1, else the failure reason.
    std::int32_t (*callOn)(UHFReader* reader, const Args& a, Outs& o) = nullptr;
};

// Every operation, in a fixed order (the fuzzer's inputs number them).
std::span<const Operation> Operations();
// The operation of that name; aborts on a name that is none.
const Operation& Find(std::string_view name);
// The plain code of the request `op` sends with `a` (UHFInventory's
// depends on its argument).
std::uint8_t RequestCode(const Operation& op, const Args& a);

}  // namespace uhfops
