/*
 * Walks a text once from front to back and decides whether it is a JSON object. ParseJsonObject
 * runs a Parser on it; Value picks the method for each kind of value, and Object and Array call
 * Value again for what they contain, all moving the one read position i_. A value that fails ends
 * the whole parse, so i_ is not put back. Only the outermost Object gets a map, so nested members
 * are checked but not stored. JsonString later takes the quotes off a stored string.
 */
#include "json_check.h"

#include <cctype>
#include <cstring>

namespace tooltest {
namespace {

// Keeps a reference to the text, which must outlive it, and is good for one parse, since i_ is not
// reset.
class Parser {
  public:
    explicit Parser(const std::string& s) : s_(s) {}

    bool Document(std::map<std::string, std::string>* members) {
        Space();
        if (!Object(members)) return false;
        Space();
        // Text after the object is an error: "{} x" stops at position 3 of 4.
        return i_ == s_.size();
    }

  private:
    void Space() {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) != nullptr) ++i_;
    }
    // White space is skipped even when the answer is false.
    bool Eat(char c) {
        Space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool String(std::string* out) {
        Space();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        ++i_;
        std::string v;
        while (i_ < s_.size() && s_[i_] != '"') {
            // Without the cast, a UTF-8 byte could be negative and pass for a control character.
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i_ >= s_.size()) return false;
                const char e = s_[i_];
                if (e == 'u') {
                    // Leaves i_ on the last hex digit, which is then stepped over like any other
                    // character.
                    for (int k = 0; k < 4; ++k)
                        if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_])))
                            return false;
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return false;
                }
            }
            v += s_[i_++];
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        if (out) *out = v;
        return true;
    }
    bool Number() {
        const std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
        // A leading zero stands alone: of "01" the 1 is left over, and the caller finds no comma
        // or bracket.
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
            while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        return i_ > start;
    }
    bool Literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (s_.compare(i_, n, word) != 0) return false;
        i_ += n;
        return true;
    }
    bool Value() {
        Space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '{') return Object(nullptr);
        if (c == '[') return Array();
        if (c == '"') return String(nullptr);
        if (c == 't') return Literal("true");
        if (c == 'f') return Literal("false");
        if (c == 'n') return Literal("null");
        return Number();
    }
    bool Array() {
        if (!Eat('[')) return false;
        if (Eat(']')) return true;
        do {
            if (!Value()) return false;
        } while (Eat(','));
        return Eat(']');
    }
    bool Object(std::map<std::string, std::string>* members) {
        if (!Eat('{')) return false;
        if (Eat('}')) return true;
        do {
            std::string key;
            if (!String(&key) || !Eat(':')) return false;
            Space();
            // Taken after the white space, so {"a": 12 } stores "12".
            const std::size_t start = i_;
            if (!Value()) return false;
            if (members) {
                if (members->count(key)) return false;  // a key given twice
                (*members)[key] = s_.substr(start, i_ - start);
            }
        } while (Eat(','));
        return Eat('}');
    }

    const std::string& s_;
    std::size_t i_ = 0;
};

}  // namespace

bool ParseJsonObject(const std::string& text, std::map<std::string, std::string>* members) {
    std::map<std::string, std::string> local;
    Parser p(text);
    if (!p.Document(&local)) return false;
    // Reached only on success: a failed parse leaves the caller's map untouched, and a good one
    // replaces its contents.
    if (members) *members = std::move(local);
    return true;
}

std::string JsonString(const std::map<std::string, std::string>& members, const std::string& key) {
    const auto it = members.find(key);
    // A value such as 30 has no quote in front and gives "", as does a key that is not there.
    if (it == members.end() || it->second.size() < 2 || it->second.front() != '"') return "";
    return it->second.substr(1, it->second.size() - 2);
}

}  // namespace tooltest
