// The simulator's trace: one readable line per frame, in either direction,
// with the command decoded field by field and the frame's bytes after it.
// Access and kill passwords, and the words read from or written to the
// reserved bank (which holds the passwords), show as ******** unless asked
// for. Lines look like
//
//     <- ReadData crc: password ********, bank 3 (user), pointer 0, 4 words, tag 3000 E200...  | AA
//     19 93 ******** 03 00 04 30 00 ... 55
//     -> ReadData crc: status 00, data 1122 3344 5566 7788  | AA 0E 93 00 11 22 ... 55
//
// The decoder remembers the last request, because an answer is read by the
// request it answers (a read of the reserved bank, the word count, ...).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uhfsim {

class TraceDecoder {
  public:
    explicit TraceDecoder(bool showPasswords = false) : showPasswords_(showPasswords) {}

    // `raw`: the unstuffed bytes of one frame from the start byte on (a
    // malformed one may be cut short); `toModule`: sent by the client.
    // `note` is appended in brackets. The line has no "[sim]" prefix and no
    // line end.
    std::string Line(bool toModule, std::span<const std::uint8_t> raw, std::string_view note = {});

    // Whether the last line hid any bytes.
    bool LastHidSomething() const { return lastHid_; }

    // Longest frame shown in full; the hex of a longer one is cut.
    static constexpr std::size_t kHexShown = 256;

    // What an answer is read by: the last request's plain code, and the
    // bank and word count it named (0xFF and 0 when it named none).
    struct LastRequest {
        std::uint8_t plain = 0xFF;
        std::uint8_t bank = 0xFF;
        std::size_t words = 0;
    };

  private:
    std::string Describe(bool toModule, std::span<const std::uint8_t> raw, std::vector<bool>& mask);

    bool showPasswords_;
    LastRequest last_;
    bool lastHid_ = false;
};

}  // namespace uhfsim
