#include "tagfile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace uhfsim {
namespace {

constexpr std::size_t kMaxEpcBytes = 62;  // the PC's five-bit word count
constexpr std::size_t kDefaultUserWords = 32;
constexpr std::size_t kMaxBankWords = 4096;

constexpr std::array<const char*, 5> kAreaNames{"kill", "access", "epc", "tid", "user"};

struct LockName {
    Lock lock;
    const char* name;
};
constexpr std::array<LockName, 4> kLockNames{{
    {Lock::Open, "open"},
    {Lock::Secured, "secured"},
    {Lock::PermaOpen, "permaopen"},
    {Lock::PermaLocked, "permalocked"},
}};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex digits in pairs, nothing else.
std::optional<Bytes> ParseHex(std::string_view text, std::string* why) {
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
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>((*bytes)[2 * i] << 8 | (*bytes)[2 * i + 1]);
    return words;
}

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
        std::size_t a = 0;
        while (a < kAreaNames.size() && area != kAreaNames[a]) ++a;
        if (a == kAreaNames.size()) {
            *why = "unknown area \"" + std::string(area) + "\" (kill, access, epc, tid, user)";
            return false;
        }
        const LockName* found = nullptr;
        for (const LockName& l : kLockNames)
            if (state == l.name) found = &l;
        if (!found) {
            *why = "unknown lock state \"" + std::string(state) +
                   "\" (open, secured, permaopen, permalocked)";
            return false;
        }
        (*locks)[a] = found->lock;
    }
    return true;
}

// One tag line, already split into whitespace-separated fields. `index`
// numbers the tag, for its default TID.
std::optional<Tag> ParseLine(const std::vector<std::string_view>& fields, std::size_t index,
                             std::string* why) {
    Bytes epc;
    if (fields[0] != "-") {
        std::string hexWhy;
        auto parsed = ParseHex(fields[0], &hexWhy);
        if (!parsed) {
            *why = "EPC \"" + std::string(fields[0]) + "\": " + hexWhy;
            return std::nullopt;
        }
        epc = std::move(*parsed);
    }
    if (epc.size() % 2 != 0 || epc.size() > kMaxEpcBytes) {
        *why = "EPC \"" + std::string(fields[0]) +
               "\": must be whole 16-bit words, at most 31 (62 bytes)";
        return std::nullopt;
    }

    std::optional<std::uint16_t> pc;
    std::optional<std::vector<std::uint16_t>> tid, user;
    std::optional<std::size_t> userWords;
    std::uint32_t access = 0, kill = 0;
    std::array<std::optional<Lock>, 5> locks;
    bool killed = false;

    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        if (field == "killed") {
            killed = true;
            continue;
        }
        const std::size_t eq = field.find('=');
        if (eq == field.npos) {
            *why = "\"" + std::string(field) + "\" is not key=value";
            return std::nullopt;
        }
        const std::string_view key = field.substr(0, eq);
        const std::string_view value = field.substr(eq + 1);
        std::string v;
        bool ok = true;
        if (key == "pc") {
            const auto n = ParseHexNumber(value, 4, &v);
            ok = n.has_value();
            if (ok) pc = static_cast<std::uint16_t>(*n);
        } else if (key == "tid") {
            tid = ParseWords(value, &v);
            ok = tid.has_value();
        } else if (key == "user") {
            user = ParseWords(value, &v);
            ok = user.has_value();
        } else if (key == "user-words") {
            std::size_t n = 0;
            const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            ok = r.ec == std::errc{} && r.ptr == value.data() + value.size() && !value.empty() &&
                 n <= kMaxBankWords;
            if (!ok) v = "needs a number of words from 0 to " + std::to_string(kMaxBankWords);
            if (ok) userWords = n;
        } else if (key == "access" || key == "kill") {
            const auto n = ParseHexNumber(value, 8, &v);
            ok = n.has_value();
            if (ok) (key == "access" ? access : kill) = *n;
        } else if (key == "lock") {
            ok = ParseLocks(value, &locks, &v);
        } else {
            *why = "unknown key \"" + std::string(key) +
                   "\" (pc, tid, user, user-words, access, kill, lock, killed)";
            return std::nullopt;
        }
        if (!ok) {
            *why = std::string(key) + ": " + v;
            return std::nullopt;
        }
    }
    if ((tid && tid->size() > kMaxBankWords) || (user && user->size() > kMaxBankWords)) {
        *why = "a bank of more than " + std::to_string(kMaxBankWords) + " words";
        return std::nullopt;
    }
    if (user && userWords && *userWords < user->size()) {
        *why = "user-words=" + std::to_string(*userWords) + " is less than the " +
               std::to_string(user->size()) + " words of user=";
        return std::nullopt;
    }

    Bytes tidBytes;
    if (tid) {
        for (std::uint16_t w : *tid) {
            tidBytes.push_back(static_cast<std::uint8_t>(w >> 8));
            tidBytes.push_back(static_cast<std::uint8_t>(w));
        }
    } else {
        // A Gen-2 TID with a serial made of the tag's place in the file.
        tidBytes = {0xE2, 0x80, 0x11, 0x05, 0, 0, 0, 0, 0, 0, 0, 0};
        for (std::size_t b = 0; b < 4; ++b)
            tidBytes[11 - b] = static_cast<std::uint8_t>(index >> (8 * b));
    }
    const std::size_t userSize =
        userWords ? *userWords
                  : (user ? std::max(user->size(), kDefaultUserWords) : kDefaultUserWords);
    Tag t = Tag::Make(epc, tidBytes, userSize);
    if (user) std::copy(user->begin(), user->end(), t.banks[kUserBank].begin());
    if (pc) {
        t.banks[kEpcBank][1] = *pc;
        t.UpdateCrc();
    }
    auto& reserved = t.banks[kReserved];
    if (reserved.size() < 4) reserved.resize(4, 0);
    reserved[0] = static_cast<std::uint16_t>(kill >> 16);
    reserved[1] = static_cast<std::uint16_t>(kill);
    reserved[2] = static_cast<std::uint16_t>(access >> 16);
    reserved[3] = static_cast<std::uint16_t>(access);
    // Areas not named keep what a new tag has.
    for (std::size_t a = 0; a < locks.size(); ++a)
        if (locks[a]) t.locks[a] = *locks[a];
    t.killed = killed;
    return t;
}

std::string HexWords(const std::vector<std::uint16_t>& words) {
    std::string s;
    char b[8];
    for (std::uint16_t w : words) {
        std::snprintf(b, sizeof b, "%04X", w);
        s += b;
    }
    return s;
}

}  // namespace

bool ParseTags(std::string_view text, std::vector<Tag>* tags, std::string* error) {
    std::vector<Tag> parsed;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == text.npos ? std::string_view{} : text.substr(nl + 1);
        ++lineNumber;
        if (const std::size_t hash = line.find('#'); hash != line.npos) line = line.substr(0, hash);
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
                ++at;
            std::size_t end = at;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
                ++end;
            if (end > at) fields.push_back(line.substr(at, end - at));
            at = end;
        }
        if (fields.empty()) continue;
        std::string why;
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
        const std::uint16_t pcWord = epcBank.size() >= 2 ? epcBank[1] : 0;
        std::vector<std::uint16_t> epcWords;
        for (std::size_t i = 2; i < epcBank.size() && i < 2 + 31; ++i)
            epcWords.push_back(epcBank[i]);
        Bytes epc;
        for (std::uint16_t w : epcWords) {
            epc.push_back(static_cast<std::uint8_t>(w >> 8));
            epc.push_back(static_cast<std::uint8_t>(w));
        }
        Bytes tid;
        for (std::uint16_t w : t.banks[kTidBank]) {
            tid.push_back(static_cast<std::uint8_t>(w >> 8));
            tid.push_back(static_cast<std::uint8_t>(w));
        }
        const auto& user = t.banks[kUserBank];
        // What a tag made from the same EPC has, to write only what differs.
        const Tag base = Tag::Make(epc, tid, user.size());

        out += epcWords.empty() ? "-" : HexWords(epcWords);
        if (pcWord != base.banks[kEpcBank][1]) out += " pc=" + HexWords({pcWord});
        out += " tid=" + HexWords(t.banks[kTidBank]);
        const bool blank =
            std::all_of(user.begin(), user.end(), [](std::uint16_t w) { return w == 0; });
        if (!blank) out += " user=" + HexWords(user);
        const std::size_t implied =
            blank ? kDefaultUserWords : std::max(user.size(), kDefaultUserWords);
        if (user.size() != implied) out += " user-words=" + std::to_string(user.size());
        const auto& r = t.banks[kReserved];
        auto word = [&](std::size_t i) { return i < r.size() ? r[i] : std::uint16_t{0}; };
        if (word(2) || word(3)) out += " access=" + HexWords({word(2), word(3)});
        if (word(0) || word(1)) out += " kill=" + HexWords({word(0), word(1)});
        std::string locks;
        for (std::size_t a = 0; a < t.locks.size(); ++a) {
            if (t.locks[a] == base.locks[a]) continue;
            for (const LockName& l : kLockNames)
                if (l.lock == t.locks[a])
                    locks += std::string(locks.empty() ? "" : ",") + kAreaNames[a] + ":" + l.name;
        }
        if (!locks.empty()) out += " lock=" + locks;
        if (t.killed) out += " killed";
        out += '\n';
    }
    return out;
}

}  // namespace uhfsim
