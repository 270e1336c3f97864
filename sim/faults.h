// Faults the simulated module can put on the frames it sends, so that a
// client's handling of a bad line can be tried: noise, damaged or cut-off
// frames, late answers, answers in the wrong form or with the wrong code,
// bytes dribbling in one at a time and a line that is unplugged mid-frame.
//
// Faults are deterministic: a rule fires on every Nth frame, or with a
// probability drawn from a generator seeded by the plan, so that a run can
// be repeated exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace uhfsim {

enum class Fault : std::uint8_t {
    Noise,        // `value` bytes of noise (never 0xAA) before the frame (default 8)
    CorruptByte,  // one bit of one byte after the length field changed
    CorruptCrc,   // one bit of the CRC changed (CRC-form frames only)
    DropByte,     // one byte between start and end byte left out on the wire
    NoEnd,        // the end byte left out
    Late,         // the frame sent `value` ms late (default 800)
    WrongForm,    // plain instead of CRC form, or the other way round
    Oversize,     // a length field of `value` (default 2100, above 2046), the frame padded to it
    LongLength,   // the two-byte length field on a frame that needs only one
    Trickle,      // bytes written one at a time, `value` microseconds apart (default 2000)
    WrongCode,    // a code byte that is not the one meant (bit 0 flipped)
    Unplug,       // half the frame sent, then the line closed and a new one opened
};

inline constexpr std::size_t kFaultKinds = 12;

// The name used on the command line and in traces ("noise", "corrupt", ...).
const char* FaultName(Fault fault);
std::optional<Fault> FaultByName(std::string_view name);
// Whether the fault changes what the frame says (as opposed to when or how
// its bytes arrive): a client must not accept such a frame as meant.
bool Alters(Fault fault);
// One line on what the fault does, for --help.
const char* FaultHelp(Fault fault);

struct FaultRule {
    Fault fault = Fault::Noise;
    // Fires on every Nth frame the rule sees (1: every frame). When 0 the
    // probability decides; when both are 0 the rule fires on every frame.
    unsigned every = 0;
    double probability = 0.0;
    unsigned skip = 0;   // frames left alone before the rule starts counting
    unsigned times = 0;  // fires at most this often (0: no limit)
    unsigned value = 0;  // the fault's own amount (see Fault); 0: its default
};

struct FaultPlan {
    std::vector<FaultRule> rules;
    std::uint64_t seed = 1;
};

// Parses "kind[:every=N][:p=P][:skip=N][:times=N][:value=N]", e.g.
// "crc:every=10", "noise:p=0.2:value=3", "unplug:skip=20:times=1".
bool ParseFaultRule(std::string_view text, FaultRule* rule, std::string* error);
std::string Describe(const FaultRule& rule);

// One frame as it goes out after the faults.
struct FaultedFrame {
    Bytes wire;                              // noise, then the frame's wire bytes
    std::chrono::milliseconds delay{0};      // extra delay before the first byte
    std::chrono::microseconds byteGap{0};    // pause between single bytes (0: none)
    std::optional<std::size_t> unplugAfter;  // close the line after this many bytes
    std::vector<Fault> applied;
    bool altered = false;  // the frame no longer says what was meant
};

class FaultInjector {
  public:
    explicit FaultInjector(FaultPlan plan = {});

    // Applies the rules that fire on this frame (in the order of the enum,
    // whatever the order of the rules).
    FaultedFrame Apply(const Frame& frame, EncodeOptions options);
    bool empty() const { return plan_.rules.empty(); }
    const FaultPlan& plan() const { return plan_; }

  private:
    struct Counter {
        std::uint64_t seen = 0;
        std::uint64_t fired = 0;
    };
    bool Fires(const FaultRule& rule, Counter& counter);

    FaultPlan plan_;
    std::vector<Counter> counters_;
    std::mt19937_64 rng_;
};

}  // namespace uhfsim
