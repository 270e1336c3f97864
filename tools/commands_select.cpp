// select add|list|delete|choose: the module's table of Select records.
#include <cstdio>

#include "commands.h"
#include "report.h"
#include "uhf.h"

namespace uhftool {
namespace {

// The range check comes before the cast, so the cast to one byte cannot lose anything.
std::uint8_t Argument(const std::string& text, const char* what) {
    return static_cast<std::uint8_t>(ParseUnsigned(text, what, 0, 255));
}

// The two argument bytes of list and choose.
struct Arguments {
    std::uint8_t a0 = 0;
    std::uint8_t a1 = 0;
};

// Called before a Session exists, so a bad ARG0 or ARG1 is refused before anything is sent.
Arguments CheckArguments(const SelectOptions& o) {
    return {Argument(o.argument0, "ARG0"), Argument(o.argument1, "ARG1")};
}

// Connects and sends one select request through `call`, which fills in the
// status byte; a refusal throws with the status the module gave (FF: none).
template <typename Call>
std::uint8_t Send(Session& s, const char* command, const char* function, Call call) {
    // Callers pass a session that is not yet connected, and must not connect it themselves. It
    // stays connected afterwards, which CmdSelectList needs to fetch the records that follow its
    // request.
    s.Connect();
    std::uint8_t status = 0xFF;
    if (!call(&status)) throw OperationFailed(command, function, StatusDetail(status));
    return status;
}

// The pointer of a record: its EBV bytes and the value they stand for.
struct Pointer {
    unsigned value = 0;
    std::size_t length = 1;
};

// The top bit of the first byte says that a second one follows; each byte gives seven bits. 81 48
// is 1 * 128 + 72 = 200, while a lone 48 is 72. This is the reverse of the encoding in
// CmdSelectAdd, and the two must change together.
Pointer DecodePointer(const SelectRecord& r) {
    if (r.pointer[0] & 0x80)
        return {static_cast<unsigned>((r.pointer[0] & 0x7F) << 7 | (r.pointer[1] & 0x7F)), 2};
    return {r.pointer[0], 1};
}

// `index` is the record's place in this listing, counted from 0 by the caller, not a number the
// module sent.
void Show(const SelectRecord& r, std::size_t index) {
    const Pointer p = DecodePointer(r);
    // Rounded up, so 12 bits show 2 bytes and the largest count, 255, shows 32. With 0 bits the
    // mask is empty: the field stays an empty string and the text line shows "-".
    const std::size_t maskBytes = (r.maskBits + 7u) / 8u;
    const std::string mask = Hex(r.mask, maskBytes);
    Print(Report::Event("record")
              .Set("index", index)
              .Set("leading", Hex(r.leading, 5))
              .Set("pointer", p.value)
              .Set("bits", r.maskBits)
              .Set("mask", mask)
              .Set("trailing", r.trailing)
              .Line("record " + std::to_string(index) + ": leading=" + Hex(r.leading, 5) +
                    " pointer=" + std::to_string(p.value) + " bits=" + std::to_string(r.maskBits) +
                    " mask=" + (mask.empty() ? "-" : mask) + " trailing=" + Hex(&r.trailing, 1)));
}

// Reached only after Send has returned, so the status is that of a request the module accepted.
void Done(std::uint8_t status, const std::string& text) {
    Print(Report().Set("status", status).Line(text));
}

}  // namespace

int CmdSelectAdd(const CommonOptions& common, const SelectOptions& o) {
    const Settings settings = CheckCommon(common);
    SelectRecord r{};
    const Bytes leading = ParseHexExact(o.leading, "--leading", 5);
    const auto pointer = ParseUnsigned(o.pointer, "--pointer", 0, UHF_WORD_POINTER_MAX);
    const Bytes mask =
        o.mask.empty() ? Bytes{} : ParseHex(o.mask, "--mask", 0, UHF_SELECT_MASK_MAX);
    // Without --bits the whole mask counts: 3 bytes give 24 bits, and an empty mask gives 0.
    const std::uint32_t bits = o.bits.empty() ? static_cast<std::uint32_t>(mask.size() * 8)
                                              : ParseUnsigned(o.bits, "--bits", 0, 255);
    // Only the default can get here, as --bits itself ends at 255. The count must fit one byte:
    // 256 would be stored as 0.
    if (bits > 255)
        throw UsageError(
            "--mask: 32 bytes are 256 bits, one more than a record holds; give --bits 255 or less");
    // The mask must have exactly the bytes its bits need. 12 bits go with 2 bytes; 17 bits with 2
    // bytes are refused, as they need 3.
    if ((bits + 7) / 8 != mask.size()) {
        throw UsageError("--bits: " + std::to_string(bits) + " bits need " +
                         std::to_string((bits + 7) / 8) + " mask bytes, --mask has " +
                         std::to_string(mask.size()));
    }
    const std::uint8_t trailing = Argument(o.trailing, "--trailing");
    std::copy(leading.begin(), leading.end(), r.leading);
    // Values below 128 fit one byte with the top bit clear. Larger ones are split into two groups
    // of seven bits, high group first and marked with 0x80: 200 becomes 81 48. Two bytes hold at
    // most 16383.
    if (pointer < 128) {
        r.pointer[0] = static_cast<std::uint8_t>(pointer);
    } else {
        r.pointer[0] = static_cast<std::uint8_t>(0x80 | pointer >> 7);
        r.pointer[1] = static_cast<std::uint8_t>(pointer & 0x7F);
    }
    r.maskBits = static_cast<std::uint8_t>(bits);
    // The record was zeroed at the start, so the bytes behind a short mask, and the second pointer
    // byte of a small pointer, are 0.
    std::copy(mask.begin(), mask.end(), r.mask);
    r.trailing = trailing;

    Session s(settings);
    const std::uint8_t status = Send(s, "select add", "UHFAddSelect",
                                     [&](std::uint8_t* st) { return UHFAddSelect(&r, st); });
    Done(status, "select record added");
    return kExitOk;
}

int CmdSelectList(const CommonOptions& common, const SelectOptions& o) {
    const Settings settings = CheckCommon(common);
    const Arguments a = CheckArguments(o);
    Session s(settings);
    Send(s, "select list", "UHFGetSelect",
         [&](std::uint8_t* st) { return UHFGetSelect(a.a0, a.a1, st); });
    std::size_t n = 0;
    // The number of records is not known beforehand, so a receive that brings nothing ends the
    // list. An empty table therefore costs one wait and gives a summary of 0 records with kExitOk.
    for (;;) {
        // Made anew on each pass, so nothing of the previous record can show in the next.
        SelectRecord r{};
        std::uint8_t st = 0xFF;
        if (!UHFGetSelectReceived(&st, &r)) break;  // no further record within the deadline
        Show(r, n++);
    }
    Print(Report::Event("summary").Set("records", n).Line(std::to_string(n) + " select records"));
    return kExitOk;
}

int CmdSelectDelete(const CommonOptions& common, const std::string& argument) {
    const Settings settings = CheckCommon(common);
    const std::uint8_t a = Argument(argument, "ARG");
    Session s(settings);
    const std::uint8_t status = Send(s, "select delete", "UHFDeleteSelect",
                                     [&](std::uint8_t* st) { return UHFDeleteSelect(a, st); });
    Done(status, "select delete " + std::to_string(a) + ": done");
    return kExitOk;
}

int CmdSelectChoose(const CommonOptions& common, const SelectOptions& o) {
    const Settings settings = CheckCommon(common);
    const Arguments a = CheckArguments(o);
    Session s(settings);
    const std::uint8_t status = Send(s, "select choose", "UHFChooseSelect", [&](std::uint8_t* st) {
        return UHFChooseSelect(a.a0, a.a1, st);
    });
    // std::to_string takes the bytes as integers, so an argument of 7 prints as "7" and not as a
    // control character.
    Done(status, "select choose " + std::to_string(a.a0) + " " + std::to_string(a.a1) + ": done");
    return kExitOk;
}

}  // namespace uhftool
