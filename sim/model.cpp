#include "model.h"

#include "protocol.h"

namespace uhfsim {
namespace {

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t i) {
    const std::uint8_t hi = 2 * i < bytes.size() ? bytes[2 * i] : 0;
    const std::uint8_t lo = 2 * i + 1 < bytes.size() ? bytes[2 * i + 1] : 0;
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

}  // namespace

std::uint32_t Tag::KillPassword() const {
    const auto& r = banks[kReserved];
    return r.size() >= 2 ? (std::uint32_t{r[0]} << 16 | r[1]) : 0;
}

std::uint32_t Tag::AccessPassword() const {
    const auto& r = banks[kReserved];
    return r.size() >= 4 ? (std::uint32_t{r[2]} << 16 | r[3]) : 0;
}

Bytes Tag::PcEpc() const {
    const auto& epc = banks[kEpcBank];
    Bytes out;
    if (epc.size() < 2) return Bytes{0, 0};
    const std::size_t words = std::min<std::size_t>(epc[1] >> 11, epc.size() - 2);
    for (std::size_t i = 1; i < 2 + words; ++i) {
        out.push_back(static_cast<std::uint8_t>(epc[i] >> 8));
        out.push_back(static_cast<std::uint8_t>(epc[i]));
    }
    // A PC announcing more words than the bank holds still reports its
    // announced length, padded with zero words.
    while (out.size() < static_cast<std::size_t>((epc[1] >> 11) * 2 + 2)) out.push_back(0);
    return out;
}

void Tag::UpdateCrc() {
    auto& epc = banks[kEpcBank];
    if (epc.size() < 2) return;
    const std::size_t words = std::min<std::size_t>(epc[1] >> 11, epc.size() - 2);
    Bytes covered;
    for (std::size_t i = 1; i < 2 + words; ++i) {
        covered.push_back(static_cast<std::uint8_t>(epc[i] >> 8));
        covered.push_back(static_cast<std::uint8_t>(epc[i]));
    }
    epc[0] = Crc16(covered);
}

Tag Tag::Make(std::span<const std::uint8_t> epc, std::span<const std::uint8_t> tid,
              std::size_t userWords) {
    Tag t;
    t.banks[kReserved].assign(4, 0);
    const std::size_t epcWords = (epc.size() + 1) / 2;
    auto& e = t.banks[kEpcBank];
    e.assign(2 + epcWords, 0);
    e[1] = static_cast<std::uint16_t>((epcWords & 0x1F) << 11);  // PC: length, no flags
    for (std::size_t i = 0; i < epcWords; ++i) e[2 + i] = Word(epc, i);
    t.UpdateCrc();
    auto& tb = t.banks[kTidBank];
    tb.resize((tid.size() + 1) / 2);
    for (std::size_t i = 0; i < tb.size(); ++i) tb[i] = Word(tid, i);
    t.banks[kUserBank].assign(userWords, 0);
    return t;
}

std::vector<Tag> RandomTags(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Tag> tags;
    tags.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        Bytes epc(12), tid(12);
        for (auto& b : epc) b = static_cast<std::uint8_t>(rng());
        // A Gen-2 TID: class E2, a mask designer and model, then a serial.
        tid[0] = 0xE2;
        tid[1] = 0x80;
        tid[2] = 0x11;
        tid[3] = 0x05;
        for (std::size_t i = 4; i < tid.size(); ++i) tid[i] = static_cast<std::uint8_t>(rng());
        tags.push_back(Tag::Make(epc, tid, 32));
    }
    return tags;
}

}  // namespace uhfsim
