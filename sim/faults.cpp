/*
 * Turns a textual fault rule into a FaultRule, decides for each outgoing frame which rules fire,
 * and builds the damaged or delayed bytes. ParseFaultRule and Describe go between text and rule,
 * while FaultInjector keeps a counter for each rule and one random generator that all rules share.
 * Apply asks Fires about the rules in plan order, then changes the frame before encoding, the
 * encoded bytes before stuffing, and the stuffed bytes last. Since every random choice comes from
 * that one generator, a repeatable run needs the same plan, the same frames and the same order of
 * draws.
 */
#include "faults.h"

#include <array>
#include <charconv>
#include <cstdlib>

namespace uhfsim {
namespace {

struct FaultInfo {
    Fault fault;
    const char* name;
    // Apply ORs this over the faults it really applied to get FaultedFrame::altered; timing faults
    // and leading noise have it false.
    bool alters;
    const char* help;
};

// Entries must stand in the order of the Fault enum, because FaultName, Alters and FaultHelp index
// by the enum's number. Only FaultByName searches.
constexpr std::array<FaultInfo, kFaultKinds> kFaults{{
    {Fault::Noise, "noise", false, "value bytes of noise (never AA) before the frame (default 8)"},
    {Fault::CorruptByte, "corrupt", true, "one bit flipped in the code, status, data or CRC"},
    {Fault::CorruptCrc, "crc", true, "one bit of the CRC flipped (CRC-form frames only)"},
    {Fault::DropByte, "drop", true, "one byte between start and end byte left out"},
    {Fault::NoEnd, "no-end", true, "the end byte left out"},
    {Fault::Late, "late", false, "the frame sent value ms late (default 800)"},
    {Fault::WrongForm, "wrong-form", true, "plain form for a CRC request, or the other way round"},
    {Fault::Oversize, "oversize", true,
     "a length field of value (2047..16383, default 2100), padded to it"},
    {Fault::LongLength, "long-length", true, "the two-byte length field on a short frame"},
    {Fault::Trickle, "trickle", false, "bytes one at a time, value us apart (default 2000)"},
    {Fault::WrongCode, "wrong-code", true, "bit 0 of the code byte flipped"},
    {Fault::Unplug, "unplug", true,
     "half the frame sent, then the line closed and a new one opened"},
}};

constexpr unsigned kDefaultNoise = 8;
constexpr unsigned kDefaultLateMs = 800;
constexpr unsigned kDefaultOversize = 2100;
constexpr unsigned kDefaultTrickleUs = 2000;
constexpr unsigned kLargestLength = 0x3FFF;  // what the two-byte field can say

// Accepts plain decimal digits only: "12x" fails because parsing stops before the end, and a sign,
// an empty text or an overflow fails too. *out may already be written when trailing characters
// cause the failure.
bool ParseUnsigned(std::string_view text, unsigned* out) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, *out);
    return r.ec == std::errc{} && r.ptr == end && !text.empty();
}

// strtod needs a terminated string, hence the copy. The range test is written as a negation so
// that NaN, for which both comparisons are false, is refused as well.
bool ParseProbability(std::string_view text, double* out) {
    const std::string s(text);
    char* end = nullptr;
    const double p = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !(p >= 0.0 && p <= 1.0)) return false;
    *out = p;
    return true;
}

}  // namespace

const char* FaultName(Fault fault) {
    return kFaults[static_cast<std::size_t>(fault)].name;
}

std::optional<Fault> FaultByName(std::string_view name) {
    for (const FaultInfo& f : kFaults)
        if (name == f.name) return f.fault;
    return std::nullopt;
}

bool Alters(Fault fault) {
    return kFaults[static_cast<std::size_t>(fault)].alters;
}

const char* FaultHelp(Fault fault) {
    return kFaults[static_cast<std::size_t>(fault)].help;
}

// Writes *rule only on success, so a failed parse leaves the caller's rule as it was. error may be
// null. A key given twice keeps its last value.
bool ParseFaultRule(std::string_view text, FaultRule* rule, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "fault \"" + std::string(text) + "\": " + why;
        return false;
    };
    FaultRule r;
    std::size_t at = text.find(':');
    const std::string_view kind = text.substr(0, at);
    const auto fault = FaultByName(kind);
    if (!fault) return fail("unknown kind \"" + std::string(kind) + "\"");
    r.fault = *fault;
    // at is the colon before the next item. For "noise:p=0.2:value=3" it is 5 and next is 11,
    // which gives "p=0.2"; then at is 11, next is npos and the rest, "value=3", is the last item.
    // A trailing colon yields an empty item, which is refused as not key=value.
    while (at != std::string_view::npos) {
        const std::size_t next = text.find(':', at + 1);
        const std::string_view item = text.substr(at + 1, next == text.npos ? next : next - at - 1);
        at = next;
        const std::size_t eq = item.find('=');
        if (eq == item.npos) return fail("\"" + std::string(item) + "\" is not key=value");
        const std::string_view key = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        bool ok = false;
        if (key == "every") {
            ok = ParseUnsigned(value, &r.every);
        } else if (key == "p") {
            ok = ParseProbability(value, &r.probability);
        } else if (key == "skip") {
            ok = ParseUnsigned(value, &r.skip);
        } else if (key == "times") {
            ok = ParseUnsigned(value, &r.times);
        } else if (key == "value") {
            ok = ParseUnsigned(value, &r.value);
        } else {
            return fail("unknown key \"" + std::string(key) + "\"");
        }
        if (!ok) return fail("bad value for " + std::string(key));
    }
    // Zero passes because it selects the default length; the test waits until all keys have been
    // read.
    if (r.fault == Fault::Oversize && r.value != 0 && (r.value < 2047 || r.value > kLargestLength))
        return fail("oversize value must lie between 2047 and 16383");
    *rule = r;
    return true;
}

// Leaves out zero fields, which are the defaults, and leaves out p when every is set, since Fires
// ignores it then. %g keeps six significant digits, so a longer probability comes out rounded.
std::string Describe(const FaultRule& rule) {
    std::string s = FaultName(rule.fault);
    if (rule.every) s += ":every=" + std::to_string(rule.every);
    if (!rule.every && rule.probability > 0) {
        char p[32];
        std::snprintf(p, sizeof p, ":p=%g", rule.probability);
        s += p;
    }
    if (rule.skip) s += ":skip=" + std::to_string(rule.skip);
    if (rule.times) s += ":times=" + std::to_string(rule.times);
    if (rule.value) s += ":value=" + std::to_string(rule.value);
    return s;
}

// plan_ is declared first in the class and so is initialised first; the other two must read plan_,
// not the moved-from parameter. counters_[i] belongs to plan_.rules[i].
FaultInjector::FaultInjector(FaultPlan plan)
    : plan_(std::move(plan)), counters_(plan_.rules.size()), rng_(plan_.seed) {}

// Skipped frames count as seen but draw no random number, and neither does a rule that has used up
// its times. With skip=20 and every=10 the rule fires on frames 30, 40 and so on; with skip=20,
// times=1 and neither every nor p, on frame 21 alone.
bool FaultInjector::Fires(const FaultRule& rule, Counter& counter) {
    ++counter.seen;
    if (counter.seen <= rule.skip) return false;
    if (rule.times != 0 && counter.fired >= rule.times) return false;
    const std::uint64_t n = counter.seen - rule.skip;
    bool fire = true;
    if (rule.every != 0) {
        fire = n % rule.every == 0;
    } else if (rule.probability > 0.0) {
        fire = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < rule.probability;
    }
    if (fire) ++counter.fired;
    return fire;
}

FaultedFrame FaultInjector::Apply(const Frame& frame, EncodeOptions options) {
    // One slot for each kind: when several rules of a kind fire on a frame, the first in the plan
    // supplies the value. Fires stands first in the condition so that the later rules still
    // advance their counters.
    std::array<const FaultRule*, kFaultKinds> on{};
    for (std::size_t i = 0; i < plan_.rules.size(); ++i) {
        const FaultRule& rule = plan_.rules[i];
        if (Fires(rule, counters_[i]) && !on[static_cast<std::size_t>(rule.fault)])
            on[static_cast<std::size_t>(rule.fault)] = &rule;
    }
    auto fired = [&](Fault f) { return on[static_cast<std::size_t>(f)]; };
    auto amount = [&](Fault f, unsigned fallback) {
        const FaultRule* r = fired(f);
        return r && r->value ? r->value : fallback;
    };
    auto pick = [&](std::size_t from, std::size_t to) {  // inclusive
        return std::uniform_int_distribution<std::size_t>(from, to)(rng_);
    };

    FaultedFrame out;
    auto note = [&](Fault f) { out.applied.push_back(f); };
    Frame f = frame;
    // Code and form change on the copy before Encode, so the frame is encoded to match them, and
    // the f.crcForm() tests below look at the altered copy.
    if (fired(Fault::WrongCode)) {
        f.code ^= 0x01;
        note(Fault::WrongCode);
    }
    if (fired(Fault::WrongForm)) {
        f.code ^= 0x80;
        note(Fault::WrongForm);
    }
    if (fired(Fault::LongLength) && !options.forceLongLength) {
        options.forceLongLength = true;
        note(Fault::LongLength);
    }
    if (fired(Fault::Oversize)) {
        const std::size_t length = amount(Fault::Oversize, kDefaultOversize);
        const std::size_t fixed = 3 + (f.crcForm() ? 2 : 0);  // length field, code, CRC
        // The default 2100 gives 2095 payload bytes in CRC form and 2097 in plain form. A frame
        // already that long is left alone and the fault is not noted.
        if (f.payload.size() + fixed < length) {
            f.payload.resize(length - fixed, 0x00);
            note(Fault::Oversize);
        }
    }
    Bytes raw = Encode(f, options);
    // The top bit of the first length byte marks the two-byte field, which moves the code from
    // index 2 to 3.
    const std::size_t codeAt = (raw[1] & 0x80) ? 3 : 2;
    if (fired(Fault::CorruptByte) && raw.size() > codeAt + 1) {
        // The right side of a compound assignment is evaluated first, so the bit is drawn before
        // the position; swapping the draws changes what a seed reproduces. The range ends before
        // the end byte.
        raw[pick(codeAt, raw.size() - 2)] ^= static_cast<std::uint8_t>(1u << pick(0, 7));
        note(Fault::CorruptByte);
    }
    if (fired(Fault::CorruptCrc) && f.crcForm()) {
        raw[raw.size() - 1 - pick(1, 2)] ^= static_cast<std::uint8_t>(1u << pick(0, 7));
        note(Fault::CorruptCrc);
    }
    Bytes wire = Stuff(raw);
    if (fired(Fault::NoEnd)) {
        wire.pop_back();
        note(Fault::NoEnd);
    }
    if (fired(Fault::DropByte) && wire.size() > 2) {
        wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(pick(1, wire.size() - 2)));
        note(Fault::DropByte);
    }
    if (fired(Fault::Noise)) {
        const unsigned n = amount(Fault::Noise, kDefaultNoise);
        for (unsigned i = 0; i < n; ++i) {
            // Drawing from 255 values and shifting the upper ones keeps the noise uniform: 169
            // stays, 170 becomes 171 and 254 becomes 255.
            std::uint8_t b = static_cast<std::uint8_t>(pick(0, 254));
            if (b >= 0xAA) ++b;  // anything but a start byte
            out.wire.push_back(b);
        }
        note(Fault::Noise);
    }
    const std::size_t noise = out.wire.size();
    out.wire.insert(out.wire.end(), wire.begin(), wire.end());
    if (fired(Fault::Late)) {
        out.delay = std::chrono::milliseconds(amount(Fault::Late, kDefaultLateMs));
        note(Fault::Late);
    }
    if (fired(Fault::Trickle)) {
        out.byteGap = std::chrono::microseconds(amount(Fault::Trickle, kDefaultTrickleUs));
        note(Fault::Trickle);
    }
    if (fired(Fault::Unplug)) {
        // Counts from the start of out.wire: 8 noise bytes and a 9-byte frame give 8 + 4 = 12. The
        // minimum of 1 lets at least one frame byte count.
        out.unplugAfter = noise + std::max<std::size_t>(1, wire.size() / 2);
        note(Fault::Unplug);
    }
    for (Fault a : out.applied) out.altered = out.altered || Alters(a);
    return out;
}

}  // namespace uhfsim
