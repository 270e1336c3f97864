// The Select table and the filter it puts on the tags that answer. A record
// is kept as the packed bytes AddSelect sent, byte 1 set to the packed
// length; the chosen record narrows every inventory and single-tag
// operation to the tags it selects. See docs/select.md for how the module
// reads a record, the argument bytes and the status bytes.
#include <algorithm>

#include "commands.h"
#include "module.h"

namespace uhfsim {
namespace {

constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kListing = 0x01;    // accepted; the record frames follow
constexpr std::uint8_t kBadLength = 0x81;  // the payload has the wrong number of bytes
constexpr std::uint8_t kBadValue = 0x82;   // a field the module does not accept
constexpr std::uint8_t kNoRecord = 0x83;   // no record in the named slot
constexpr std::uint8_t kTableFull = 0x84;  // a new slot, but the table is full

constexpr std::uint8_t kEverySlot = 0xFF;  // DeleteSelect: the whole table
constexpr std::size_t kMinPacked = 8;

// Positions in a packed record.
constexpr std::size_t kSlot = 0;
constexpr std::size_t kLength = 1;
constexpr std::size_t kTarget = 2;
constexpr std::size_t kAction = 3;
constexpr std::size_t kBank = 4;
constexpr std::size_t kPointer = 5;

constexpr std::uint8_t kMaxTarget = 4;  // S0 to S3, SL
constexpr std::uint8_t kMaxAction = 7;

// The fields of a packed record that place and hold the mask.
struct MaskField {
    std::uint32_t pointer = 0;  // bit address in the bank
    std::size_t pointerBytes = 1;
    std::uint8_t bits = 0;
    std::size_t maskAt = 0;
    std::size_t maskBytes = 0;
};

std::size_t MaskBytes(std::uint8_t bits) {
    return (bits + 7u) / 8u;
}

// Reads the pointer, bit count and mask position of `packed`; nullopt when
// the bytes are too few for them or the length is not exactly theirs.
std::optional<MaskField> ReadMaskField(const Bytes& packed) {
    if (packed.size() < kMinPacked) return std::nullopt;
    MaskField f;
    f.pointerBytes = (packed[kPointer] & 0x80) ? 2 : 1;
    f.pointer = f.pointerBytes == 2
                    ? std::uint32_t(packed[kPointer] & 0x7F) << 7 | (packed[kPointer + 1] & 0x7F)
                    : packed[kPointer];
    const std::size_t bitsAt = kPointer + f.pointerBytes;
    if (bitsAt >= packed.size()) return std::nullopt;
    f.bits = packed[bitsAt];
    f.maskAt = bitsAt + 1;
    f.maskBytes = MaskBytes(f.bits);
    // Leading bytes, pointer, bit count, mask, trailing byte.
    if (packed.size() != f.maskAt + f.maskBytes + 1) return std::nullopt;
    return f;
}

// Bit `bit` of a word-addressed bank, most significant bit of word 0 first.
bool BankBit(const std::vector<std::uint16_t>& bank, std::size_t bit) {
    return (bank[bit / 16] >> (15 - bit % 16)) & 1u;
}

// The Gen-2 match: the `bits` bits of the bank from the pointer on equal the
// mask's first `bits` bits. A range that runs past the bank never matches;
// an empty mask matches every tag.
bool MaskMatches(const Tag& tag, const Bytes& packed) {
    const std::optional<MaskField> f = ReadMaskField(packed);
    if (!f) return false;
    const auto& bank = tag.banks[packed[kBank] & 0x03];
    if (std::size_t{f->pointer} + f->bits > bank.size() * 16) return false;
    for (std::size_t i = 0; i < f->bits; ++i) {
        const bool maskBit = (packed[f->maskAt + i / 8] >> (7 - i % 8)) & 1u;
        if (BankBit(bank, f->pointer + i) != maskBit) return false;
    }
    return true;
}

// Whether a tag takes part after the record's action, every tag starting
// out deasserted: actions 0, 1 and 3 leave the matching tags asserted,
// 4, 6 and 7 the others, 2 and 5 none.
bool Selected(std::uint8_t action, bool matches) {
    switch (action) {
        case 0:
        case 1:
        case 3:
            return matches;
        case 4:
        case 6:
        case 7:
            return !matches;
        default:
            return false;
    }
}

SelectState& SelectOf(Module& m) {
    return m.state().select;
}

std::vector<SelectEntry>::iterator FindSlot(SelectState& s, std::uint8_t slot) {
    return std::find_if(s.table.begin(), s.table.end(),
                        [slot](const SelectEntry& e) { return e.packed[kSlot] == slot; });
}

// Payload: one packed record. A record for a slot already in the table
// replaces it; the table stays ordered by slot.
void AddSelect(Module& m, const Frame& request, Replies& out) {
    Bytes packed = request.payload;
    const std::optional<MaskField> f = ReadMaskField(packed);
    if (!f) return out.Answer(kBadLength);
    if (packed[kSlot] == kEverySlot || packed[kTarget] > kMaxTarget ||
        packed[kAction] > kMaxAction || packed[kBank] < kEpcBank || packed[kBank] > kUserBank)
        return out.Answer(kBadValue);
    // A pointer is at most two EBV bytes: the second must end the vector.
    if (f->pointerBytes == 2 && (packed[kPointer + 1] & 0x80)) return out.Answer(kBadValue);
    if (packed.back() > 1) return out.Answer(kBadValue);  // truncate: 0 or 1

    packed[kLength] = static_cast<std::uint8_t>(packed.size());
    SelectState& s = SelectOf(m);
    const auto at = FindSlot(s, packed[kSlot]);
    if (at != s.table.end()) {
        at->packed = std::move(packed);
        return out.Answer(kOk);
    }
    if (s.table.size() >= s.capacity) return out.Answer(kTableFull);
    const auto before = std::find_if(s.table.begin(), s.table.end(), [&](const SelectEntry& e) {
        return e.packed[kSlot] > packed[kSlot];
    });
    s.table.insert(before, SelectEntry{std::move(packed)});
    out.Answer(kOk);
}

// Payload: the slot, or 0xFF for the whole table. Deleting the chosen
// record lifts the filter.
void DeleteSelect(Module& m, const Frame& request, Replies& out) {
    if (request.payload.size() != 1) return out.Answer(kBadLength);
    SelectState& s = SelectOf(m);
    const std::uint8_t slot = request.payload[0];
    if (slot == kEverySlot) {
        s.table.clear();
        s.chosen.reset();
        return out.Answer(kOk);
    }
    const auto at = FindSlot(s, slot);
    if (at == s.table.end()) return out.Answer(kNoRecord);
    s.table.erase(at);
    if (s.chosen == slot) s.chosen.reset();
    out.Answer(kOk);
}

// Payload: first slot, number of records (0: every record from the first
// slot on). Acknowledged with status 0x01, then one frame per record in
// slot order, in the form and with the code of the request.
void GetSelect(Module& m, const Frame& request, Replies& out) {
    const Bytes& p = request.payload;
    if (p.size() != 2) return out.Answer(kBadLength);
    const SelectState& s = SelectOf(m);
    out.Answer(kListing);
    std::size_t sent = 0;
    for (const SelectEntry& e : s.table) {
        if (e.packed[kSlot] < p[0]) continue;
        if (p[1] != 0 && sent == p[1]) break;
        out.Send(request.code, kOk, e.packed);
        ++sent;
    }
}

// Payload: slot, switch. Switch 1 filters with the record of the slot;
// switch 0 lifts the filter (the slot byte is not looked at).
void ChooseSelect(Module& m, const Frame& request, Replies& out) {
    const Bytes& p = request.payload;
    if (p.size() != 2) return out.Answer(kBadLength);
    SelectState& s = SelectOf(m);
    switch (p[1]) {
        case 0:
            s.chosen.reset();
            return out.Answer(kOk);
        case 1:
            if (FindSlot(s, p[0]) == s.table.end()) return out.Answer(kNoRecord);
            s.chosen = p[0];
            return out.Answer(kOk);
        default:
            return out.Answer(kBadValue);
    }
}

using field::Kind;

constexpr Command kCommands[] = {
    {.code = 0x38,
     .name = "AddSelect",
     .handle = AddSelect,
     .request = {field::Of(Kind::SelectRecord)}},
    {.code = 0x39,
     .name = "DeleteSelect",
     .handle = DeleteSelect,
     .request = {field::Byte("slot", {kEverySlot, "every slot"})}},
    {.code = 0x3A,
     .name = "GetSelect",
     .handle = GetSelect,
     .request = {field::Byte("from slot"), field::Number(1, "", " records", {0, "all records"})},
     .answer = {field::Optional(field::Of(Kind::SelectRecord))}},
    {.code = 0x3B,
     .name = "ChooseSelect",
     .handle = ChooseSelect,
     .request = {field::Byte("slot"), field::Byte("switch", {1, "on"}, {0, "off"})}},
};

}  // namespace

std::span<const Command> SelectCommands() {
    return kCommands;
}

std::vector<std::size_t> ModelState::VisibleTags() const {
    const Bytes* filter = nullptr;
    if (select.chosen) {
        for (const SelectEntry& e : select.table)
            if (e.packed.size() >= kMinPacked && e.packed[kSlot] == *select.chosen)
                filter = &e.packed;
    }
    std::vector<std::size_t> visible;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i].killed || !tags[i].PresentAt(elapsed)) continue;
        if (filter && !Selected((*filter)[kAction], MaskMatches(tags[i], *filter))) continue;
        visible.push_back(i);
    }
    return visible;
}

}  // namespace uhfsim
