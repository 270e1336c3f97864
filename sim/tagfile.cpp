/*
 * Reads and writes lists of simulated tags as text, one tag a line: the EPC first, then optional
 * fields in free order. On the way in, ParseTags cuts the text into lines and fields, ParseLine
 * gathers a line's fields into a TagFields, and MakeTag builds the tag once the fields have been
 * checked together. A failure travels back up as a reason string that the callers prefix with the
 * key, the line number and the path. FormatTags goes the other way and leaves out most of what a
 * newly made tag would have anyway, so the defaults it assumes must stay those of MakeTag.
 */
#include "tagfile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>

#include "gen2.h"

namespace uhfsim {
namespace {

constexpr std::size_t kMaxEpcBytes = 62;  // the PC's five-bit word count
// Both MakeTag and FormatTags take this as the size of a user bank that no field mentions; a value
// differing between them would change bank sizes on a round trip.
constexpr std::size_t kDefaultUserWords = 32;
// Bounds what a line can make the program allocate: ParseUserWords checks user-words= against it,
// CheckFields the words given by tid= and user=.
constexpr std::size_t kMaxBankWords = 4096;

// Gives -1 for anything but a hex digit; the callers test for that before they shift the value in.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits in pairs, nothing else.
std::optional<Bytes> ParseHex(std::string_view text, std::string* why) {
    // Checked first because the loop reads text[i + 1] without a test of its own. Empty text
    // passes and gives no bytes.
    if (text.size() % 2 != 0) {
        *why = "an odd number of hex digits";
        return std::nullopt;
    }
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            *why = "not a hex digit: '" + std::string(1, hi < 0 ? text[i] : text[i + 1]) + "'";
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Hex bytes that make whole 16-bit words.
std::optional<std::vector<std::uint16_t>> ParseWords(std::string_view text, std::string* why) {
    auto bytes = ParseHex(text, why);
    if (!bytes) return std::nullopt;
    if (bytes->size() % 2 != 0) {
        *why = "not a whole number of 16-bit words (" + std::to_string(bytes->size()) + " bytes)";
        return std::nullopt;
    }
    std::vector<std::uint16_t> words(bytes->size() / 2);
    // The high byte comes first: bytes 12 34 become the word 0x1234, which BytesOf turns back into
    // the same two bytes.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>((*bytes)[2 * i] << 8 | (*bytes)[2 * i + 1]);
    return words;
}

// Takes a fixed number of digits, leading zeros included, so "1F" is refused where four are needed
// and "001F" gives 31. `digits` must be at most 8, or the first ones would be shifted out of the
// 32 bits.
std::optional<std::uint32_t> ParseHexNumber(std::string_view text, std::size_t digits,
                                            std::string* why) {
    if (text.size() != digits) {
        *why = "needs exactly " + std::to_string(digits) + " hex digits";
        return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) {
            *why = "not a hex digit: '" + std::string(1, c) + "'";
            return std::nullopt;
        }
        v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
}

// "area:state[,area:state...]" onto `locks`.
bool ParseLocks(std::string_view text, std::array<std::optional<Lock>, 5>* locks,
                std::string* why) {
    // Each turn takes one item off the front. An empty value therefore sets nothing and succeeds,
    // and a comma at the end is accepted, while an empty item before a comma fails for want of a
    // colon. A repeated area takes its last state.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == text.npos ? std::string_view{} : text.substr(comma + 1);
        const std::size_t colon = item.find(':');
        if (colon == item.npos) {
            *why = "\"" + std::string(item) + "\" is not area:state";
            return false;
        }
        const std::string_view area = item.substr(0, colon);
        const std::string_view state = item.substr(colon + 1);
        // The area's value becomes the index into `locks`, so the values in gen2::kLockAreas must
        // stay below 5. Items before a bad one have been stored by then; that does no harm, as
        // ParseLine drops the whole TagFields on failure.
        const auto a = gen2::ValueOf(gen2::kLockAreas, area);
        if (!a) {
            *why =
                "unknown area \"" + std::string(area) + "\" (" + gen2::List(gen2::kLockAreas) + ")";
            return false;
        }
        const auto l = gen2::ValueOf(gen2::kLockStates, state);
        if (!l) {
            *why = "unknown lock state \"" + std::string(state) + "\" (" +
                   gen2::List(gen2::kLockStates) + ")";
            return false;
        }
        (*locks)[*a] = static_cast<Lock>(*l);
    }
    return true;
}

// What the fields after the EPC say; nullopt where a tag keeps what a new
// one has.
struct TagFields {
    // Optional because a given 0000 is not the same as no pc= at all: only a given value replaces
    // the PC that Tag::Make set.
    std::optional<std::uint16_t> pc;
    std::optional<std::vector<std::uint16_t>> tid, user;
    std::optional<std::size_t> userWords;
    // Zero serves as "not given" here, since MakeTag sets both passwords in either case and
    // FormatTags leaves a zero one out.
    std::uint32_t access = 0, kill = 0;
    std::array<std::optional<Lock>, 5> locks;
    bool killed = false;
    bool ignoresWrites = false;
    std::vector<PresenceWindow> present;
};

// The EPC field: hex, whole words, at most 31 of them; "-" for none.
std::optional<Bytes> ParseEpc(std::string_view text, std::string* why) {
    Bytes epc;
    if (text != "-") {
        std::string hexWhy;
        auto parsed = ParseHex(text, &hexWhy);
        if (!parsed) {
            *why = "EPC \"" + std::string(text) + "\": " + hexWhy;
            return std::nullopt;
        }
        epc = std::move(*parsed);
    }
    // Also reached with the empty EPC of "-", which passes. 62 bytes are 31 words, the most five
    // bits can count; the message spells out both numbers and must follow a change of
    // kMaxEpcBytes.
    if (epc.size() % 2 != 0 || epc.size() > kMaxEpcBytes) {
        *why =
            "EPC \"" + std::string(text) + "\": must be whole 16-bit words, at most 31 (62 bytes)";
        return std::nullopt;
    }
    return epc;
}

// The parsers from here on share the signature that Key expects: false with a reason in `why`, or
// true with the value stored. Four digits are at most FFFF, so the cast to 16 bits loses nothing.
bool ParsePc(std::string_view value, TagFields* t, std::string* why) {
    const auto n = ParseHexNumber(value, 4, why);
    if (n) t->pc = static_cast<std::uint16_t>(*n);
    return n.has_value();
}
bool ParseTid(std::string_view value, TagFields* t, std::string* why) {
    t->tid = ParseWords(value, why);
    return t->tid.has_value();
}
bool ParseUser(std::string_view value, TagFields* t, std::string* why) {
    t->user = ParseWords(value, why);
    return t->user.has_value();
}
bool ParseUserWords(std::string_view value, TagFields* t, std::string* why) {
    std::size_t n = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    // from_chars stops at the first character it can't use, so the end pointer must be compared
    // too, or "32x" would pass as 32. A number too large for size_t is reported through `ec`.
    if (r.ec != std::errc{} || r.ptr != value.data() + value.size() || value.empty() ||
        n > kMaxBankWords) {
        *why = "needs a number of words from 0 to " + std::to_string(kMaxBankWords);
        return false;
    }
    t->userWords = n;
    return true;
}
bool ParseAccess(std::string_view value, TagFields* t, std::string* why) {
    const auto n = ParseHexNumber(value, 8, why);
    if (n) t->access = *n;
    return n.has_value();
}
bool ParseKill(std::string_view value, TagFields* t, std::string* why) {
    const auto n = ParseHexNumber(value, 8, why);
    if (n) t->kill = *n;
    return n.has_value();
}
bool ParseLock(std::string_view value, TagFields* t, std::string* why) {
    return ParseLocks(value, &t->locks, why);
}

// Seconds, with up to three decimals, as milliseconds.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
    double seconds = 0;
    // The fixed format takes no exponent, so of "1e3" only the 1 is consumed and the end check
    // refuses the rest.
    const auto r =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
    if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || seconds < 0 ||
        seconds > 1e9)
        return std::nullopt;
    // Rounds to the nearest millisecond: 1.5 gives 1500, 1.2346 gives 1235. The limit of 1e9
    // seconds keeps the product at 1e12, well within 64 bits.
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// "A-B[,C-D...]": seconds since the start, each window ending after it
// begins.
bool ParsePresent(std::string_view value, TagFields* t, std::string* why) {
    // Collected apart and moved over at the end, so a bad window leaves t->present as it was and a
    // second present= replaces the first. "0-1.5,3-4" gives 0 to 1500 ms and 3000 to 4000 ms.
    // Windows are neither sorted nor checked for overlap.
    std::vector<PresenceWindow> windows;
    // The loop has no condition, so the body runs at least once: unlike lock=, an empty value or a
    // comma at the end is an error here.
    for (std::string_view rest = value;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto from = ParseSeconds(item.substr(0, dash));
        const auto until = dash == item.npos ? std::nullopt : ParseSeconds(item.substr(dash + 1));
        if (!from || !until || *until <= *from) {
            *why = "\"" + std::string(item) +
                   "\" is not FROM-UNTIL, in seconds since the start, UNTIL after FROM";
            return false;
        }
        windows.push_back({.from = *from, .until = *until});
        if (comma == rest.npos) break;
        rest = rest.substr(comma + 1);
    }
    t->present = std::move(windows);
    return true;
}

// The keys of the key=value fields, each with its parser.
struct Key {
    std::string_view name;
    bool (*parse)(std::string_view value, TagFields* t, std::string* why);
};
// A new key needs a parser and a row here; ParseField finds it, and names it in its error message,
// from this table. FormatTags must be taught to write it separately, or the value is lost when
// tags are saved.
constexpr Key kKeys[] = {
    {"pc", ParsePc},         {"tid", ParseTid},
    {"user", ParseUser},     {"user-words", ParseUserWords},
    {"access", ParseAccess}, {"kill", ParseKill},
    {"lock", ParseLock},     {"present", ParsePresent},
};

// One field after the EPC: "killed", "ignores-writes", or key=value.
bool ParseField(std::string_view field, TagFields* t, std::string* why) {
    // The two flags are compared as whole fields, so "killed=1" goes on to the key lookup and
    // fails there as an unknown key.
    if (field == "killed") {
        t->killed = true;
        return true;
    }
    if (field == "ignores-writes") {
        t->ignoresWrites = true;
        return true;
    }
    const std::size_t eq = field.find('=');
    if (eq == field.npos) {
        *why = "\"" + std::string(field) + "\" is not key=value";
        return false;
    }
    const std::string_view key = field.substr(0, eq);
    for (const Key& k : kKeys) {
        if (k.name != key) continue;
        // A string of its own, so that the key can be put before the parser's reason, as in "pc:
        // needs exactly 4 hex digits".
        std::string v;
        if (k.parse(field.substr(eq + 1), t, &v)) return true;
        *why = std::string(key) + ": " + v;
        return false;
    }
    std::string known;
    for (const Key& k : kKeys) known += std::string(k.name) + ", ";
    *why = "unknown key \"" + std::string(key) + "\" (" + known + "killed, ignores-writes)";
    return false;
}

// What the fields say together: banks that fit, a user bank that holds its words.
bool CheckFields(const TagFields& t, std::string* why) {
    // These checks wait until all fields are read, because user= and user-words= may come in
    // either order.
    if ((t.tid && t.tid->size() > kMaxBankWords) || (t.user && t.user->size() > kMaxBankWords)) {
        *why = "a bank of more than " + std::to_string(kMaxBankWords) + " words";
        return false;
    }
    if (t.user && t.userWords && *t.userWords < t.user->size()) {
        *why = "user-words=" + std::to_string(*t.userWords) + " is less than the " +
               std::to_string(t.user->size()) + " words of user=";
        return false;
    }
    return true;
}

// 16-bit words as bytes, high byte first.
Bytes BytesOf(std::span<const std::uint16_t> words) {
    Bytes bytes;
    for (std::uint16_t w : words) {
        bytes.push_back(static_cast<std::uint8_t>(w >> 8));
        bytes.push_back(static_cast<std::uint8_t>(w));
    }
    return bytes;
}

// The TID bank's bytes: as given, or a Gen-2 TID with a serial made of the
// tag's place in the file.
Bytes TidBytes(const TagFields& t, std::size_t index) {
    if (!t.tid) {
        Bytes tid = {0xE2, 0x80, 0x11, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
        // Writes the low 32 bits of the index into the last four bytes, high byte first: index 258
        // ends in 00 00 01 02. The index counts tags, so a tag inserted in the file changes the
        // default TIDs of those after it.
        for (std::size_t b = 0; b < 4; ++b)
            tid[11 - b] = static_cast<std::uint8_t>(index >> (8 * b));
        return tid;
    }
    return BytesOf(*t.tid);
}

Tag MakeTag(const Bytes& epc, const TagFields& f, std::size_t index) {
    // user-words= decides when given; otherwise the bank has 32 words, or more if user= needs
    // them: 2 words given still make 32, 40 make 40.
    const std::size_t userSize =
        f.userWords ? *f.userWords
                    : (f.user ? std::max(f.user->size(), kDefaultUserWords) : kDefaultUserWords);
    Tag t = Tag::Make(epc, TidBytes(f, index), userSize);
    // Copies without a bounds check. It relies on the bank being made with userSize words and on
    // CheckFields having refused a user-words= smaller than the data.
    if (f.user) std::copy(f.user->begin(), f.user->end(), t.banks[kUserBank].begin());
    if (f.pc) {
        t.banks[kEpcBank][1] = *f.pc;
        // The tag's stored CRC covers the PC as well as the EPC, so it must be worked out again
        // after the PC word is replaced.
        t.UpdateCrc();
    }
    t.SetPasswords(f.kill, f.access);
    // Areas not named keep what a new tag has.
    for (std::size_t a = 0; a < f.locks.size(); ++a)
        if (f.locks[a]) t.locks[a] = *f.locks[a];
    t.killed = f.killed;
    t.ignoresWrites = f.ignoresWrites;
    t.present = f.present;
    return t;
}

// One tag line, already split into whitespace-separated fields. `index`
// numbers the tag, for its default TID.
std::optional<Tag> ParseLine(const std::vector<std::string_view>& fields, std::size_t index,
                             std::string* why) {
    // Reads fields[0] unchecked: the caller must pass at least one field, which ParseTags ensures
    // by skipping blank lines.
    const std::optional<Bytes> epc = ParseEpc(fields[0], why);
    if (!epc) return std::nullopt;
    TagFields t;
    for (std::size_t i = 1; i < fields.size(); ++i)
        if (!ParseField(fields[i], &t, why)) return std::nullopt;
    if (!CheckFields(t, why)) return std::nullopt;
    return MakeTag(*epc, t, index);
}

// Four digits a word with nothing between them, the form ParseWords reads; two words give the
// eight digits that access= and kill= require.
std::string HexWords(const std::vector<std::uint16_t>& words) {
    std::string s;
    char b[8];
    for (std::uint16_t w : words) {
        std::snprintf(b, sizeof b, "%04X", w);
        s += b;
    }
    return s;
}

std::string SecondsText(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    std::string s = std::to_string(ms / 1000);
    // Zeros are stripped only after a fraction was added, so 10000 ms stays "10", while 1050 ms
    // goes from "1.050" to "1.05". The loop ends at the latest at the fraction's nonzero digit.
    if (ms % 1000 != 0) {
        char frac[8];
        std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ms % 1000));
        s += frac;
        while (s.back() == '0') s.pop_back();
    }
    return s;
}

std::string PresentText(const std::vector<PresenceWindow>& windows) {
    std::string s;
    for (const PresenceWindow& w : windows)
        s += (s.empty() ? "" : ",") + SecondsText(w.from) + "-" + SecondsText(w.until);
    return s;
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> SplitFields(std::string_view line) {
    // The carriage return counts as space, so lines ending in CR LF parse like the others. The
    // returned views point into `line`, whose text must outlive them.
    constexpr std::string_view kSpace = " \t\r";
    std::vector<std::string_view> fields;
    for (std::size_t at = line.find_first_not_of(kSpace); at != line.npos;
         at = line.find_first_not_of(kSpace, at)) {
        const std::size_t end = std::min(line.find_first_of(kSpace, at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

}  // namespace

// Tags are gathered in `parsed` and handed over only when the whole text was good, so on failure
// `*tags` keeps what it had. Empty text succeeds with an empty list. `error` may be null, `tags`
// may not.
bool ParseTags(std::string_view text, std::vector<Tag>* tags, std::string* error) {
    std::vector<Tag> parsed;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNumber;
        // A '#' starts a comment wherever it stands, even in the middle of a field.
        if (const std::size_t hash = line.find('#'); hash != line.npos) line = line.substr(0, hash);
        const std::vector<std::string_view> fields = SplitFields(line);
        if (fields.empty()) continue;
        std::string why;
        // parsed.size() is the new tag's place among the tags. Blank and comment lines don't
        // advance it, though they do count in the line number of a message.
        auto tag = ParseLine(fields, parsed.size(), &why);
        if (!tag) {
            if (error) *error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        parsed.push_back(std::move(*tag));
    }
    *tags = std::move(parsed);
    return true;
}

bool LoadTagFile(const std::string& path, std::vector<Tag>* tags, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    // For an empty file this sets the stream's fail bit, but text.str() is then simply empty and
    // the result is an empty list, not an error.
    text << in.rdbuf();
    std::string why;
    if (!ParseTags(text.str(), tags, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

std::string FormatTags(const std::vector<Tag>& tags) {
    std::string out;
    for (const Tag& t : tags) {
        const auto& epcBank = t.banks[kEpcBank];
        // Word 1 of the EPC bank is the PC and the EPC starts at word 2. A bank too short to hold
        // a PC counts as having 0.
        const std::uint16_t pcWord = epcBank.size() >= 2 ? epcBank[1] : 0;
        std::vector<std::uint16_t> epcWords;
        // Takes the EPC's length from the bank's size, not from the PC, and stops at 31 words,
        // since ParseEpc would refuse more. A PC that doesn't match the words written then shows
        // up as pc=.
        for (std::size_t i = 2; i < epcBank.size() && i < 2 + 31; ++i)
            epcWords.push_back(epcBank[i]);
        const auto& user = t.banks[kUserBank];
        // What a tag made from the same EPC has, to write only what differs.
        const Tag base = Tag::Make(BytesOf(epcWords), BytesOf(t.banks[kTidBank]), user.size());

        out += epcWords.empty() ? "-" : HexWords(epcWords);
        if (pcWord != base.banks[kEpcBank][1]) out += " pc=" + HexWords({pcWord});
        // Written even when it is the default, because that default depends on the tag's place in
        // the list and would change if lines were moved.
        out += " tid=" + HexWords(t.banks[kTidBank]);
        const bool blank =
            std::all_of(user.begin(), user.end(), [](std::uint16_t w) { return w == 0; });
        if (!blank) out += " user=" + HexWords(user);
        // The size MakeTag would choose from what has been written so far; user-words= is added
        // only when the real one differs. A blank bank of 64 words needs user-words=64, a filled
        // one of 40 needs nothing, and a filled one of 8 needs user-words=8, as 32 would be
        // implied.
        const std::size_t implied =
            blank ? kDefaultUserWords : std::max(user.size(), kDefaultUserWords);
        if (user.size() != implied) out += " user-words=" + std::to_string(user.size());
        const auto& r = t.banks[kReserved];
        // Words 0 and 1 of the reserved bank hold the kill password, 2 and 3 the access password,
        // high word first. Words beyond a shorter bank read as zero, and so as no password.
        auto word = [&](std::size_t i) { return i < r.size() ? r[i] : std::uint16_t{0}; };
        if (word(2) || word(3)) out += " access=" + HexWords({word(2), word(3)});
        if (word(0) || word(1)) out += " kill=" + HexWords({word(0), word(1)});
        std::string locks;
        for (std::size_t a = 0; a < t.locks.size(); ++a) {
            // An area left out gets a new tag's state when read back, so those equal to `base` can
            // be skipped.
            if (t.locks[a] == base.locks[a]) continue;
            locks += std::string(locks.empty() ? "" : ",") +
                     gen2::NameOf(gen2::kLockAreas, a, "?") + ":" +
                     gen2::NameOf(gen2::kLockStates, static_cast<unsigned>(t.locks[a]), "?");
        }
        if (!locks.empty()) out += " lock=" + locks;
        if (t.killed) out += " killed";
        if (t.ignoresWrites) out += " ignores-writes";
        if (!t.present.empty()) out += " present=" + PresentText(t.present);
        out += '\n';
    }
    return out;
}

}  // namespace uhfsim
