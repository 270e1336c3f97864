/*
 * Turns the C1G2Filter of an inventory command into the module's Select record. SelectOf refuses
 * what the record cannot hold before it fills anything in, so a caller gets a complete record, an
 * empty optional when there is no filter, or a fault with the path and field at issue. SameSelect
 * compares two such results, which tells the reader whether a running inventory can keep its
 * filter.
 */
#include "filter.h"

#include <cstring>
#include <string>

namespace llrpd {

namespace P = codec::P;
using codec::Node;

namespace {

// LLRP's state-unaware actions as Gen-2 Select actions (matching /
// not matching): Select_Unselect, Select_DoNothing, DoNothing_Unselect,
// Unselect_DoNothing, Unselect_Select, DoNothing_Select.
constexpr uint8_t kUnawareActions[] = {0, 1, 2, 5, 4, 6};
// LLRP's state-aware targets (SL, S0 .. S3) as Gen-2 Select targets
// (S0 .. S3 are 0 .. 3, SL is 4).
constexpr uint8_t kTargets[] = {4, 0, 1, 2, 3};
constexpr uint16_t kMaxPointer = 0x3FFF;  // two bytes of EBV
// The length travels in the one-byte maskBits, so 255 is the most it can say.
constexpr uint64_t kMaxMaskBits = 255;

}  // namespace

bool SameSelect(const std::optional<SelectRecord>& a, const std::optional<SelectRecord>& b) {
    if (!a || !b) return !a && !b;
    // Comparing bytes relies on SelectOf starting from a zeroed record: the pointer and mask bytes
    // it leaves unused then compare equal.
    return std::memcmp(&*a, &*b, sizeof *a) == 0;
}

std::variant<std::optional<SelectRecord>, codec::Fault> SelectOf(const Node& command,
                                                                 const Path& path) {
    auto filters = command.FindAll(P::C1G2Filter);
    if (filters.empty()) return std::optional<SelectRecord>{};
    Path at = path;
    at.push_back(P::C1G2InventoryCommand);
    if (filters.size() > 1) {
        return ParameterFault(at, P::C1G2Filter, codec::M_OverflowParameter,
                              "the module filters with one Select record at a time");
    }
    const Node& filter = *filters.front();
    at.push_back(P::C1G2Filter);
    const Node& mask = *filter.Find(P::C1G2TagInventoryMask);
    Path maskPath = at;
    maskPath.push_back(P::C1G2TagInventoryMask);
    uint64_t bank = mask.Number(0);
    uint64_t pointer = mask.Number(1);
    const codec::Value& bits = mask.fields[2];
    if (bank == 0)
        return FieldFault(maskPath, 0, codec::A_OutOfRange,
                          "a Select cannot name the reserved bank");
    if (pointer > kMaxPointer) {
        return FieldFault(
            maskPath, 1, codec::A_OutOfRange,
            "pointer " + std::to_string(pointer) + ": the module's Select takes 0 to 16383");
    }
    if (bits.number > kMaxMaskBits) {
        return FieldFault(
            maskPath, 2, codec::A_OutOfRange,
            "a mask of " + std::to_string(bits.number) + " bits: the module takes 255 at most");
    }
    SelectRecord record{};
    // These two values stand when the filter carries neither the state-aware nor the state-unaware
    // action.
    uint8_t target = 4;  // SL
    uint8_t action = 0;  // assert the matching, deassert the others
    if (const Node* aware = filter.Find(P::C1G2TagInventoryStateAwareFilterAction)) {
        target = kTargets[aware->Number(0)];
        action = static_cast<uint8_t>(aware->Number(1));
    } else if (const Node* unaware = filter.Find(P::C1G2TagInventoryStateUnawareFilterAction)) {
        action = kUnawareActions[unaware->Number(0)];
    }
    record.leading[0] = 0;  // slot 0
    record.leading[1] = 0;  // the packed length: the module's to fill in
    record.leading[2] = target;
    record.leading[3] = action;
    record.leading[4] = static_cast<uint8_t>(bank);
    // The pointer is an EBV, seven bits to a byte, with the top bit set when another byte follows:
    // 0x20 is the single byte 20, while 300 (0x12C) becomes 82 2C, as 2 * 128 + 44 = 300.
    if (pointer < 0x80) {
        record.pointer[0] = static_cast<uint8_t>(pointer);
    } else {
        record.pointer[0] = static_cast<uint8_t>(0x80 | pointer >> 7);
        record.pointer[1] = static_cast<uint8_t>(pointer & 0x7F);
    }
    record.maskBits = static_cast<uint8_t>(bits.number);
    // The copy is bounded by the record's mask array; mask bytes past the filter's own stay zero.
    std::memcpy(record.mask, bits.bytes.data(),
                std::min<size_t>(bits.bytes.size(), sizeof record.mask));
    record.trailing = filter.Number(0) == 2 ? 1 : 0;  // Truncate
    return std::optional<SelectRecord>(record);
}

}  // namespace llrpd
