#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "commands.h"
#include "gen2.h"
#include "model.h"
#include "protocol.h"

namespace uhfsim {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0x55;
constexpr const char* kHidden = "********";

std::string Hex2(std::uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Bytes as hex, in 16-bit words when `words`: "1122 3344".
std::string HexOf(std::span<const std::uint8_t> bytes, bool words = false) {
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && (!words || i % 2 == 0)) s += ' ';
        s += Hex2(bytes[i]);
    }
    return s;
}

// "bank 3 (user)".
std::string BankText(std::uint8_t bank) {
    return "bank " + std::to_string(bank) + " (" +
           gen2::NameOf(gen2::kBanks, bank, "no such bank") + ")";
}

const char* TagErrorName(std::uint8_t code) {
    return gen2::NameOf(gen2::kTagErrors, code, "unknown error code");
}

// Reads fields off a payload from front to back and writes them out as
// "name value, name value"; bytes it hides are marked in `mask` (indexes
// into the payload).
class Fields {
  public:
    Fields(std::span<const std::uint8_t> payload, std::vector<bool>& mask, bool showSecrets)
        : p_(payload), mask_(mask), show_(showSecrets) {}

    std::size_t left() const { return p_.size() - at_; }
    bool cut() const { return cut_; }
    std::uint8_t Peek() const { return p_[at_]; }  // left() > 0

    std::span<const std::uint8_t> Take(std::size_t n) {
        if (n > left()) {
            cut_ = true;
            n = left();
        }
        auto s = p_.subspan(at_, n);
        at_ += n;
        return s;
    }
    std::optional<std::uint8_t> Byte() {
        if (left() == 0) {
            cut_ = true;
            return std::nullopt;
        }
        return p_[at_++];
    }
    std::optional<std::size_t> Word() {
        if (left() < 2) {
            Take(2);
            return std::nullopt;
        }
        const std::size_t v = std::size_t{p_[at_]} << 8 | p_[at_ + 1];
        at_ += 2;
        return v;
    }
    // An EBV: seven bits a byte, bit 7 set on every byte but the last.
    std::optional<std::size_t> Ebv() {
        std::size_t v = 0;
        for (int i = 0; i < 5; ++i) {
            const auto b = Byte();
            if (!b) return std::nullopt;
            v = v << 7 | (*b & 0x7Fu);
            if (!(*b & 0x80)) return v;
        }
        return v;
    }

    void Add(const std::string& text) {
        if (!text_.empty()) text_ += ", ";
        text_ += text;
    }
    // `n` bytes that are a secret unless secrets are shown.
    void Secret(const char* name, std::size_t n, bool words = false) {
        const std::size_t from = at_;
        auto s = Take(n);
        if (s.empty() && n) return;
        if (show_) return Add(std::string(name) + " " + HexOf(s, words));
        for (std::size_t i = from; i < from + s.size(); ++i) mask_[i] = true;
        Add(std::string(name) + " " + kHidden);
    }
    void HexField(const char* name, std::size_t n, bool words = false) {
        auto s = Take(n);
        if (s.empty() && n) return;
        Add(std::string(name) + " " + (s.empty() ? "none" : HexOf(s, words)));
    }
    // A PC word and the EPC it announces.
    void PcEpc(const char* name = "tag") {
        if (left() == 0) return void(cut_ = true);
        const std::size_t m = (p_[at_] >> 3) * 2u + 2u;
        auto s = Take(m);
        std::string t =
            std::string(name) + " " + HexOf(s.first(std::min<std::size_t>(2, s.size())));
        if (s.size() > 2) t += " " + HexOf(s.subspan(2), true);
        Add(t);
    }
    std::string Finish() {
        if (left() > 0) Add("then " + HexOf(Take(left())));
        if (cut_) Add("cut short");
        return text_;
    }

  private:
    std::span<const std::uint8_t> p_;
    std::vector<bool>& mask_;
    bool show_;
    std::size_t at_ = 0;
    bool cut_ = false;
    std::string text_;
};

// The Gen-2 lock payload: twenty bits, five mask pairs then five action
// pairs, kill password first.
std::string LockText(std::span<const std::uint8_t> b) {
    if (b.size() < 3) return "lock " + HexOf(b);
    const std::uint32_t v = std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
    std::string s = "lock " + HexOf(b);
    std::string changes;
    for (unsigned a = 0; a < 5; ++a) {
        const unsigned mask = (v >> (18 - 2 * a)) & 3u;
        if (!mask) continue;
        const unsigned action = (v >> (8 - 2 * a)) & 3u;
        changes +=
            std::string(changes.empty() ? "" : " ") + gen2::NameOf(gen2::kLockAreas, a, "?") + ":";
        if (mask == 3) {
            changes += gen2::NameOf(gen2::kLockStates, action, "?");
        } else {
            // Only one bit of the pair is changed.
            changes += mask == 2 ? (action & 2 ? "pwd-on" : "pwd-off")
                                 : (action & 1 ? "perma-on" : "perma-off");
        }
    }
    return s + (changes.empty() ? " (changes nothing)" : " (" + changes + ")");
}

// The packed Select record, as the module reads it.
void SelectRecord(Fields& f) {
    const auto slot = f.Byte();
    const auto length = f.Byte();
    const auto target = f.Byte();
    const auto action = f.Byte();
    const auto bank = f.Byte();
    if (!bank) return;
    f.Add("slot " + Hex2(*slot));
    f.Add("length " + std::to_string(*length));
    f.Add(*target <= 3 ? "target S" + std::to_string(*target)
                       : (*target == 4 ? std::string("target SL") : "target " + Hex2(*target)));
    f.Add("action " + std::to_string(*action));
    f.Add(BankText(*bank));
    const auto pointer = f.Ebv();
    if (!pointer) return;
    f.Add("bit pointer " + std::to_string(*pointer));
    const auto bits = f.Byte();
    if (!bits) return;
    const std::size_t maskBytes = (*bits + 7u) / 8u;
    auto mask = f.Take(maskBytes);
    f.Add("mask " + std::to_string(*bits) + " bits" + (mask.empty() ? "" : " " + HexOf(mask)));
    if (const auto trailing = f.Byte()) f.Add("trailing " + Hex2(*trailing));
}

using Kind = TraceField::Kind;
using LastRequest = TraceDecoder::LastRequest;

// The text of a number field: its special text, or name, number, after.
std::string NumberText(const TraceField& d, std::size_t n) {
    for (const Special& s : d.special)
        if (s.text && s.value == static_cast<int>(n)) return s.text;
    return std::string(d.name) + std::to_string(n) + d.after;
}

void ByteField(Fields& f, const TraceField& d) {
    const auto b = f.Byte();
    if (!b) return;
    for (const Special& s : d.special)
        if (s.text && s.value == *b) return f.Add(s.text);
    f.Add(std::string(d.name) + " " + Hex2(*b));
}

void NumberField(Fields& f, const TraceField& d) {
    std::optional<std::size_t> n;
    if (d.size == 2)
        n = f.Word();
    else
        n = f.Byte();
    if (n) f.Add(NumberText(d, *n));
}

void BankField(Fields& f, LastRequest& last) {
    const auto bank = f.Byte();
    if (!bank) return;
    last.bank = *bank;
    f.Add(BankText(*bank));
}

void PointerField(Fields& f) {
    if (const auto pointer = f.Ebv()) f.Add("pointer " + std::to_string(*pointer));
}

void WordCountField(Fields& f, const TraceField& d, LastRequest& last) {
    const auto count = f.Byte();
    if (!count) return;
    last.words = *count;
    f.Add(NumberText(d, *count));
}

// `bytes` of words read or written: the reserved bank's are the passwords.
void DataWords(Fields& f, const LastRequest& last, std::size_t bytes) {
    if (last.bank == kReserved)
        f.Secret("data", bytes, true);
    else
        f.HexField("data", bytes, true);
}

// The words a read answers with: as many as it asked for, or, when it
// asked for all, as many as the byte count ahead of them says.
void ReadDataField(Fields& f, const LastRequest& last) {
    std::size_t bytes = 2 * last.words;
    if (last.words == 0) {
        const auto count = f.Word();
        if (count) f.Add(std::to_string(*count) + " bytes");
        bytes = count.value_or(0);
    }
    DataWords(f, last, bytes);
}

// A record frame of a buffer read (index, length in bits, the record), or
// its closing frame.
void BufferFrameField(Fields& f, std::uint8_t status) {
    if (status == 0x03) return f.Add("end of buffer");
    if (status != 0x00) return;
    const auto index = f.Word();
    const auto bits = index ? f.Word() : std::nullopt;
    if (index) f.Add("record " + std::to_string(*index));
    if (!bits) return;
    f.Add(std::to_string(*bits) + " bits");
    auto data = f.Take((*bits + 7) / 8);
    if (!data.empty()) f.Add("data " + HexOf(data));
}

void Show(Fields& f, const TraceField& d, LastRequest& last, std::uint8_t status) {
    switch (d.kind) {
        case Kind::End:
            return;
        case Kind::Hex:
            return f.HexField(d.name, d.size);
        case Kind::Secret:
            return f.Secret(d.name, d.size);
        case Kind::Lead:
            if (f.left() == d.size && f.Peek() == d.value) return void(f.Take(1));
            return f.HexField(d.name, 1);
        case Kind::Byte:
            return ByteField(f, d);
        case Kind::Number:
            return NumberField(f, d);
        case Kind::Bank:
            return BankField(f, last);
        case Kind::Pointer:
            return PointerField(f);
        case Kind::WordCount:
            return WordCountField(f, d, last);
        case Kind::WriteData:  // as many words as the count says
            return DataWords(f, last, 2 * last.words);
        case Kind::Lock:
            if (const auto b = f.Take(3); !b.empty()) f.Add(LockText(b));
            return;
        case Kind::PcEpc:
            return f.PcEpc();
        case Kind::SelectRecord:
            return SelectRecord(f);
        case Kind::ReadData:
            return ReadDataField(f, last);
        case Kind::BufferFrame:
            return BufferFrameField(f, status);
    }
}

// The fields in order, until the bytes run out.
void ShowAll(Fields& f, const TraceFields& fields, LastRequest& last, std::uint8_t status = 0) {
    for (const TraceField& d : fields) {
        if (d.kind == Kind::End || f.cut()) return;
        if (d.optional && f.left() == 0) continue;
        Show(f, d, last, status);
    }
}

// An answer: the status byte, then a tag error's code, or the data as the
// command's row describes it (not for a refusal, nor for an answer to a
// tag memory command that is not the last request's).
void ShowAnswer(Fields& f, const Command* c, std::uint8_t plain, LastRequest& last) {
    const auto status = f.Byte();
    if (!status) return;
    f.Add("status " + Hex2(*status));
    if (!c) return;
    if (c->tagMemory && (*status & 0x81) == 0x81) {
        if (const auto e = f.Byte()) f.Add("tag error " + Hex2(*e) + " (" + TagErrorName(*e) + ")");
        return;
    }
    if ((*status & 0x80) || (c->tagMemory && plain != last.plain)) return;
    ShowAll(f, c->answer, last, *status);
}

// Where the fields of a frame lie, as far as its bytes go.
struct Layout {
    std::size_t codeAt = 2;
    bool longField = false;
};

std::optional<Layout> LayoutOf(std::span<const std::uint8_t> raw) {
    const bool framed = raw.size() >= 3 && raw[0] == kStart;
    const Layout l{.codeAt = framed && (raw[1] & 0x80) ? 3u : 2u,
                   .longField = framed && (raw[1] & 0x80)};
    if (!framed || l.codeAt >= raw.size() || (raw.back() == kEnd && l.codeAt + 1 >= raw.size()))
        return std::nullopt;
    return l;
}

// The bytes, each run of hidden ones shown once as ********.
std::string BytesText(std::span<const std::uint8_t> raw, const std::vector<bool>& mask) {
    std::string text = "  |";
    const std::size_t shown = std::min(raw.size(), TraceDecoder::kHexShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (mask[i] && i > 0 && mask[i - 1]) continue;
        text += ' ';
        text += mask[i] ? kHidden : Hex2(raw[i]);
    }
    if (shown < raw.size()) text += " ... (" + std::to_string(raw.size()) + " bytes)";
    return text;
}

}  // namespace

// The command, its form, and its fields; the hidden bytes marked in `rawMask`.
std::string TraceDecoder::Describe(bool toModule, std::span<const std::uint8_t> raw,
                                   std::vector<bool>& rawMask) {
    const std::optional<Layout> layout = LayoutOf(raw);
    if (!layout) return "(no frame)";
    const std::uint8_t code = raw[layout->codeAt];
    const std::uint8_t plain = code & 0x7F;
    const Command* command = FindCommand(code);
    std::string text = command ? command->name : "Unknown " + Hex2(plain);
    text += (code & 0x80) ? " crc" : " plain";
    if (layout->longField) text += " long";

    const bool complete = raw.back() == kEnd;
    std::size_t end = complete ? raw.size() - 1 : raw.size();
    const std::size_t from = layout->codeAt + 1;
    if ((code & 0x80) && complete && end >= from + 2) end -= 2;  // the CRC
    const auto payload = raw.subspan(from, std::max(end, from) - from);
    std::vector<bool> mask(payload.size(), false);
    Fields f(payload, mask, showPasswords_);
    if (toModule) {
        last_ = LastRequest{.plain = plain};
        if (command) ShowAll(f, command->request, last_);
    } else {
        ShowAnswer(f, command, plain, last_);
    }
    const std::string fields = f.Finish();
    if (!fields.empty()) text += ": " + fields;
    std::copy(mask.begin(), mask.end(), rawMask.begin() + static_cast<std::ptrdiff_t>(from));
    return text;
}

std::string TraceDecoder::Line(bool toModule, std::span<const std::uint8_t> raw,
                               std::string_view note) {
    std::vector<bool> mask(raw.size(), false);
    std::string text = (toModule ? "<- " : "-> ") + Describe(toModule, raw, mask);
    lastHid_ = std::find(mask.begin(), mask.end(), true) != mask.end();
    text += BytesText(raw, mask);
    if (!note.empty()) {
        text += "  [";
        text += note;
        text += "]";
    }
    return text;
}

}  // namespace uhfsim
