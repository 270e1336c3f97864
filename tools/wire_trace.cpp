#include "wire_trace.h"

#include <cstdio>

#include "parse.h"

namespace uhftool {
namespace {

constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kEnd = 0x55;
constexpr std::uint8_t kEscape = 0xFF;
constexpr std::size_t kFrameMax = 2048;

// Every memory access request starts with a password (access or kill).
bool CarriesPassword(std::uint8_t plain) {
    return (plain >= 0x13 && plain <= 0x17) || (plain >= 0x20 && plain <= 0x24);
}

// Requests with bank, pointer and word count after the password.
bool HasBank(std::uint8_t plain) {
    return plain == 0x13 || plain == 0x14 || plain == 0x15 || (plain >= 0x20 && plain <= 0x22);
}

bool WritesMemory(std::uint8_t plain) {
    return plain == 0x14 || plain == 0x21;
}
bool ReadsMemory(std::uint8_t plain) {
    return plain == 0x13 || plain == 0x20;
}

}  // namespace

const char* CommandName(std::uint8_t code) {
    switch (code & 0x7F) {
        case 0x00:
            return "Handshake";
        case 0x01:
            return "GetPower";
        case 0x02:
            return "SetPower";
        case 0x05:
            return "GetFrequency";
        case 0x06:
            return "SetFrequency";
        case 0x07:
            return "GetVersion";
        case 0x08:
            return "ReadCommand";
        case 0x09:
            return "ReadStatus";
        case 0x10:
            return "Inventory";
        case 0x11:
            return "InventoryWithArgument";
        case 0x12:
            return "StopGet";
        case 0x13:
            return "ReadData";
        case 0x14:
            return "WriteData";
        case 0x15:
            return "EraseData";
        case 0x16:
            return "LockMem";
        case 0x17:
            return "KillTag";
        case 0x18:
            return "InventorySingle";
        case 0x19:
            return "TagReport";
        case 0x20:
            return "ReadDataSingle";
        case 0x21:
            return "WriteDataSingle";
        case 0x22:
            return "EraseDataSingle";
        case 0x23:
            return "LockMemSingle";
        case 0x24:
            return "KillTagSingle";
        case 0x38:
            return "AddSelect";
        case 0x39:
            return "DeleteSelect";
        case 0x3A:
            return "GetSelect";
        case 0x3B:
            return "ChooseSelect";
        case 0x40:
            return "InventoryAdvanced";
        case 0x42:
            return "ReadBuffer";
        default:
            return "Unknown";
    }
}

std::uint16_t FrameCrc(const std::uint8_t* bytes, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(bytes[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return static_cast<std::uint16_t>(crc ^ 0xFFFF);
}

std::optional<std::string> WireDecoder::Push(std::uint8_t byte) {
    if (!inFrame_) {
        if (byte != kStart) {
            stray_.push_back(byte);
            return std::nullopt;
        }
        std::optional<std::string> line;
        if (!stray_.empty()) line = Flush();
        inFrame_ = true;
        escaped_ = false;
        frame_.assign(1, kStart);
        return line;
    }
    if (escaped_) {
        escaped_ = false;
        frame_.push_back(byte);
    } else if (byte == kEscape) {
        escaped_ = true;
    } else if (byte == kEnd) {
        frame_.push_back(byte);
        inFrame_ = false;
        return Describe(frame_);
    } else if (byte == kStart) {
        // A start byte inside a frame: the frame so far was cut off.
        std::string line = Arrow() + std::string("cut-off frame  ") + Hex(frame_, " ");
        frame_.assign(1, kStart);
        return line;
    } else {
        frame_.push_back(byte);
    }
    if (frame_.size() > kFrameMax) {
        inFrame_ = false;
        std::string line = Arrow() + std::string("overlong frame dropped");
        frame_.clear();
        return line;
    }
    return std::nullopt;
}

std::optional<std::string> WireDecoder::Flush() {
    std::string line;
    if (!stray_.empty()) {
        line = Arrow() + std::string("stray bytes  ") + Hex(stray_, " ");
        stray_.clear();
    }
    if (inFrame_ && frame_.size() > 1) {
        if (!line.empty()) line += "; ";
        line += Arrow() + std::string("incomplete frame  ") + Hex(frame_, " ");
        inFrame_ = false;
        frame_.clear();
    }
    if (line.empty()) return std::nullopt;
    return line;
}

std::string WireDecoder::Describe(const std::vector<std::uint8_t>& f) const {
    std::string line = Arrow();
    const bool longField = f.size() > 1 && (f[1] & 0x80) != 0;
    const std::size_t codeAt = longField ? 3 : 2;
    if (f.size() < codeAt + 2) return line + "short frame  " + Hex(f, " ");
    const std::size_t length =
        longField ? static_cast<std::size_t>((f[1] & 0x7F) << 7 | f[2]) : f[1];
    const std::uint8_t code = f[codeAt];
    const std::uint8_t plain = code & 0x7F;
    const bool crc = (code & 0x80) != 0;
    const std::size_t p = codeAt + 1;  // first payload byte
    const std::size_t end = f.size() - 1 - (crc && f.size() >= p + 3 ? 2 : 0);
    line += CommandName(code);
    line += crc ? " (crc)" : " (plain)";

    std::vector<bool> hidden(f.size(), false);
    auto hide = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count && i < end; ++i) hidden[i] = true;
    };
    if (toModule_) {
        context_->lastPlain = plain;
        context_->reservedBank = HasBank(plain) && p + 4 < end && f[p + 4] == 0;
        if (CarriesPassword(plain)) hide(p, 4);
        // Words written into the reserved bank are passwords too.
        if (WritesMemory(plain) && context_->reservedBank && p + 5 < end) {
            const std::size_t ebv = (f[p + 5] & 0x80) ? 2 : 1;
            if (p + 5 + ebv < end) hide(p + 6 + ebv, 2u * f[p + 5 + ebv]);
        }
    } else {
        // A successful read of the reserved bank answers with passwords.
        if (ReadsMemory(plain) && plain == context_->lastPlain && context_->reservedBank &&
            p < end && (f[p] & 0x80) == 0)
            hide(p + 1, end - (p + 1));
        if (p < end) {
            char status[16];
            std::snprintf(status, sizeof status, " status %02X", f[p]);
            line += status;
        }
    }
    line += "  ";
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (hidden[i] && i > 0 && hidden[i - 1]) continue;
        if (i > 0) line += ' ';
        line += hidden[i] ? std::string("********") : Hex(&f[i], 1);
    }

    std::string notes;
    if (length + 2 != f.size()) notes += "length field says " + std::to_string(length);
    if (crc && f.size() >= p + 3) {
        const std::uint16_t want = FrameCrc(f.data() + 1, f.size() - 4);
        const std::uint16_t got =
            static_cast<std::uint16_t>(f[f.size() - 3] << 8 | f[f.size() - 2]);
        if (want != got) notes += std::string(notes.empty() ? "" : ", ") + "CRC mismatch";
    }
    if (!notes.empty()) line += "  [" + notes + "]";
    return line;
}

}  // namespace uhftool
