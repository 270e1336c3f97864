#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "model.h"
#include "module.h"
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

const char* BankName(std::uint8_t bank) {
    switch (bank) {
        case kReserved:
            return "reserved";
        case kEpcBank:
            return "epc";
        case kTidBank:
            return "tid";
        case kUserBank:
            return "user";
        default:
            return "no such bank";
    }
}

const char* TagErrorName(std::uint8_t code) {
    switch (code) {
        case kErrOther:
            return "other error";
        case kErrNotSupported:
            return "not supported";
        case kErrInsufficientPrivileges:
            return "insufficient privileges";
        case kErrMemoryOverrun:
            return "memory overrun";
        case kErrMemoryLocked:
            return "memory locked";
        case kErrCryptoSuite:
            return "crypto suite error";
        case kErrNotEncapsulated:
            return "command not encapsulated";
        case kErrBufferOverflow:
            return "response buffer overflow";
        case kErrSecurityTimeout:
            return "security timeout";
        case kErrInsufficientPower:
            return "insufficient power";
        case kErrNonSpecific:
            return "non-specific error";
        default:
            return "unknown error code";
    }
}

bool IsMemory(std::uint8_t plain) {
    return (plain >= 0x13 && plain <= 0x17) || (plain >= 0x20 && plain <= 0x24);
}
bool IsSingle(std::uint8_t plain) {
    return plain >= 0x20 && plain <= 0x24;
}
// Read, write and erase carry bank, pointer and count.
bool HasRange(std::uint8_t plain) {
    return (plain >= 0x13 && plain <= 0x15) || (plain >= 0x20 && plain <= 0x22);
}
bool IsRead(std::uint8_t plain) {
    return plain == 0x13 || plain == 0x20;
}
bool IsWrite(std::uint8_t plain) {
    return plain == 0x14 || plain == 0x21;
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
    static constexpr const char* kAreas[] = {"kill", "access", "epc", "tid", "user"};
    static constexpr const char* kStates[] = {"open", "permaopen", "secured", "permalocked"};
    std::string s = "lock " + HexOf(b);
    std::string changes;
    for (unsigned a = 0; a < 5; ++a) {
        const unsigned mask = (v >> (18 - 2 * a)) & 3u;
        if (!mask) continue;
        const unsigned action = (v >> (8 - 2 * a)) & 3u;
        changes += std::string(changes.empty() ? "" : " ") + kAreas[a] + ":";
        if (mask == 3) {
            changes += kStates[action];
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
    f.Add("bank " + std::to_string(*bank) + " (" + BankName(*bank) + ")");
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

}  // namespace

std::string TraceDecoder::Line(bool toModule, std::span<const std::uint8_t> raw,
                               std::string_view note) {
    std::vector<bool> rawMask(raw.size(), false);
    std::string text = toModule ? "<- " : "-> ";

    // Where the fields lie, as far as the bytes go.
    const bool framed = raw.size() >= 3 && raw[0] == kStart;
    const bool longField = framed && (raw[1] & 0x80);
    const std::size_t codeAt = longField ? 3 : 2;
    if (!framed || codeAt >= raw.size() || (raw.back() == kEnd && codeAt + 1 >= raw.size())) {
        text += "(no frame)";
    } else {
        const std::uint8_t code = raw[codeAt];
        const std::uint8_t plain = code & 0x7F;
        const bool complete = raw.back() == kEnd;
        std::size_t end = complete ? raw.size() - 1 : raw.size();
        const std::size_t from = codeAt + 1;
        if ((code & 0x80) && complete && end >= from + 2) end -= 2;  // the CRC
        const auto payload = raw.subspan(from, std::max(end, from) - from);
        std::vector<bool> mask(payload.size(), false);
        Fields f(payload, mask, showPasswords_);

        text += CommandName(code);
        if (std::string_view(CommandName(code)) == "Unknown") text += " " + Hex2(plain);
        text += (code & 0x80) ? " crc" : " plain";
        if (longField) text += " long";

        if (toModule) {
            lastPlain_ = plain;
            lastBank_ = 0xFF;
            lastWords_ = 0;
            if (IsMemory(plain)) {
                f.Secret((plain == 0x17 || plain == 0x24) ? "kill password" : "password", 4);
                if (HasRange(plain)) {
                    const auto bank = f.Byte();
                    if (bank) {
                        lastBank_ = *bank;
                        f.Add("bank " + std::to_string(*bank) + " (" + BankName(*bank) + ")");
                    }
                    const auto pointer = bank ? f.Ebv() : std::nullopt;
                    if (pointer) f.Add("pointer " + std::to_string(*pointer));
                    const std::size_t count = pointer ? f.Byte().value_or(0x100) : 0x100;
                    if (count <= 0xFF) {
                        lastWords_ = count;
                        f.Add(count == 0 && IsRead(plain) ? std::string("all words")
                                                          : std::to_string(count) + " words");
                        if (IsWrite(plain) && lastBank_ == kReserved)
                            f.Secret("data", 2 * count, true);
                        else if (IsWrite(plain))
                            f.HexField("data", 2 * count, true);
                    }
                } else if (plain == 0x16 || plain == 0x23) {
                    f.Add(LockText(f.Take(3)));
                }
                if (!IsSingle(plain)) f.PcEpc();
            } else {
                switch (plain) {
                    case 0x02:
                        if (payload.size() == 2 && payload[0] == 0x01) {
                            f.Take(1);
                            f.HexField("power", 1);
                        } else {
                            f.HexField("lead", 1);
                            f.HexField("power", 1);
                        }
                        break;
                    case 0x06:
                        f.HexField("record", 7);
                        break;
                    case 0x11:
                        f.HexField("argument", 1);
                        break;
                    case 0x38:
                        SelectRecord(f);
                        break;
                    case 0x39:
                        if (const auto s = f.Byte())
                            f.Add(*s == 0xFF ? std::string("every slot") : "slot " + Hex2(*s));
                        break;
                    case 0x3A:
                        if (const auto s = f.Byte()) f.Add("from slot " + Hex2(*s));
                        if (const auto n = f.Byte())
                            f.Add(*n == 0 ? std::string("all records")
                                          : std::to_string(*n) + " records");
                        break;
                    case 0x3B:
                        if (const auto s = f.Byte()) f.Add("slot " + Hex2(*s));
                        if (const auto on = f.Byte())
                            f.Add(*on == 1 ? "on" : (*on == 0 ? "off" : "switch " + Hex2(*on)));
                        break;
                    case 0x40:
                        f.HexField("arguments", 4);
                        break;
                    case 0x42:
                        if (const auto a = f.Word()) f.Add("from record " + std::to_string(*a));
                        if (const auto n = f.Word())
                            f.Add(*n == 0 ? std::string("all records")
                                          : std::to_string(*n) + " records");
                        break;
                    default:
                        break;  // no payload
                }
            }
        } else if (const auto status = f.Byte()) {
            f.Add("status " + Hex2(*status));
            const bool answersLast = plain == lastPlain_;
            if (IsMemory(plain) && (*status & 0x81) == 0x81) {
                if (const auto e = f.Byte())
                    f.Add("tag error " + Hex2(*e) + " (" + TagErrorName(*e) + ")");
            } else if (*status & 0x80) {
                // Refusals carry nothing worth decoding.
            } else if (IsMemory(plain) && answersLast) {
                if (IsRead(plain)) {
                    std::size_t bytes = 2 * lastWords_;
                    if (lastWords_ == 0) {
                        const auto count = f.Word();
                        if (count) f.Add(std::to_string(*count) + " bytes");
                        bytes = count.value_or(0);
                    }
                    if (lastBank_ == kReserved)
                        f.Secret("data", bytes, true);
                    else
                        f.HexField("data", bytes, true);
                }
                if (IsSingle(plain)) f.PcEpc();
            } else {
                switch (plain) {
                    case 0x01:
                        f.HexField("power", 1);
                        break;
                    case 0x05:
                        f.HexField("record", 7);
                        break;
                    case 0x07:
                        f.HexField("version", 6);
                        f.HexField("revision", 3);
                        break;
                    case 0x08:
                        f.HexField("command byte", 1);
                        break;
                    case 0x09:
                        f.HexField("status byte", 1);
                        break;
                    case 0x10:
                    case 0x11:
                    case 0x19:
                    case 0x18:
                        if (f.left() > 0) f.PcEpc();
                        break;
                    case 0x12:
                        if (const auto n = f.Word()) f.Add(std::to_string(*n) + " reports");
                        break;
                    case 0x3A:
                        if (f.left() > 0) SelectRecord(f);
                        break;
                    case 0x40:
                        if (const auto n = f.Word())
                            f.Add(std::to_string(*n) + " tags in the buffer");
                        break;
                    case 0x42:
                        if (*status == 0x03) {
                            f.Add("end of buffer");
                        } else if (*status == 0x00) {
                            const auto index = f.Word();
                            const auto bits = index ? f.Word() : std::nullopt;
                            if (index) f.Add("record " + std::to_string(*index));
                            if (bits) {
                                f.Add(std::to_string(*bits) + " bits");
                                auto data = f.Take((*bits + 7) / 8);
                                if (!data.empty()) f.Add("data " + HexOf(data));
                            }
                        }
                        break;
                    default:
                        break;
                }
            }
        }
        const std::string fields = f.Finish();
        if (!fields.empty()) text += ": " + fields;
        for (std::size_t i = 0; i < mask.size(); ++i) rawMask[from + i] = mask[i];
    }

    lastHid_ = std::find(rawMask.begin(), rawMask.end(), true) != rawMask.end();
    // The bytes, each run of hidden ones shown once as ********.
    text += "  |";
    const std::size_t shown = std::min(raw.size(), kHexShown);
    for (std::size_t i = 0; i < shown; ++i) {
        if (rawMask[i] && i > 0 && rawMask[i - 1]) continue;
        text += ' ';
        text += rawMask[i] ? kHidden : Hex2(raw[i]);
    }
    if (shown < raw.size()) text += " ... (" + std::to_string(raw.size()) + " bytes)";
    if (!note.empty()) {
        text += "  [";
        text += note;
        text += "]";
    }
    return text;
}

}  // namespace uhfsim
