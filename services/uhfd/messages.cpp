/*
 * Builds the text of the MQTT messages from presence events, status values, heartbeat figures and
 * tag identities. IsoTime and Hex turn times and bytes into text; the event, status and heartbeat
 * functions put their fields in an ordered JSON object and dump it, so the keys come out in the
 * order written here. TagJson instead appends its text piece by piece, with AppendString quoting
 * each value. Nothing is kept between calls but IsoTime's formatted second, one copy per thread,
 * so no lock is needed.
 */
#include "messages.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace uhfd {

using json = nlohmann::ordered_json;

std::string IsoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Both floors round towards the past, which keeps the remainder within 0 to 999 even before
    // 1970: 1 ms before the epoch gives second -1 and 999 ms, where truncation would give a
    // negative remainder and broken digits.
    const auto ms = floor<milliseconds>(t);
    const auto secs = floor<seconds>(ms);
    // The date and time of day change once a second: kept per thread.
    thread_local std::time_t lastSecond = -1;
    thread_local char prefix[32];
    thread_local std::size_t prefixLength = 0;
    const std::time_t tt = system_clock::to_time_t(secs);
    if (tt != lastSecond) {
        std::tm utc{};
        gmtime_r(&tt, &utc);
        prefixLength = std::strftime(prefix, sizeof prefix, "%Y-%m-%dT%H:%M:%S", &utc);
        lastSecond = tt;
    }
    const int milli = static_cast<int>((ms - secs).count());
    std::string text(prefix, prefixLength);
    text += '.';
    // Three digits with leading zeros: 45 ms gives 0, 4, 5, so the text ends in ".045Z" and keeps
    // its length.
    text += static_cast<char>('0' + milli / 100);
    text += static_cast<char>('0' + milli / 10 % 10);
    text += static_cast<char>('0' + milli % 10);
    text += 'Z';
    return text;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High nibble first: 0xA5 becomes "A5".
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string EventJson(std::string_view reader, const PresenceEvent& e, std::string_view uri) {
    const bool arrive = e.kind == PresenceEvent::Kind::Arrive;
    // The dwell time is rounded to whole milliseconds by scaling up and down: 1.23456 s becomes
    // 1234.56, then 1235, then 1.235.
    return json{{"reader", reader},
                {"event", arrive ? "arrive" : "depart"},
                {"epc", e.epc},
                {"pc", e.pc},
                {"uri", uri},
                {"time", IsoTime(e.time)},
                {"first_seen", IsoTime(e.firstSeen)},
                {"last_seen", IsoTime(e.lastSeen)},
                {"reads", e.reads},
                {"dwell_s", std::round(e.dwellSeconds * 1000) / 1000}}
        .dump();
}

std::string StatusJson(std::string_view reader, std::string_view state, std::string_view device,
                       std::chrono::system_clock::time_point time) {
    return json{{"reader", reader}, {"state", state}, {"device", device}, {"time", IsoTime(time)}}
        .dump();
}

std::string HeartbeatJson(std::string_view reader, std::chrono::system_clock::time_point time,
                          const HeartbeatFigures& f) {
    // The rate keeps one decimal: 12.34 becomes 123.4, then 123, then 12.3.
    return json{{"reader", reader},
                {"time", IsoTime(time)},
                {"present", f.present},
                {"reads", f.reads},
                {"reads_per_s", std::round(f.readsPerSecond * 10) / 10},
                {"dropped", f.dropped}}
        .dump();
}

namespace {

// `value` as a JSON string, escaped as nlohmann::json::dump escapes it.
void AppendString(std::string& out, std::string_view value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += '"';
    for (const char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kDigits[static_cast<unsigned char>(c) >> 4];
                    out += kDigits[c & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

// Written for every report with --reads, so by hand; the same text as
// json{{"reader", ...}, ...}.dump() gives (the unit tests compare).
std::string TagJson(std::string_view reader, const TagIdentity& tag,
                    std::chrono::system_clock::time_point time) {
    std::string out;
    // One allocation usually suffices: keys and punctuation take 49 characters, the time 24 and a
    // two-byte PC 4, 77 of the 96. Escapes can make the text longer, and the string then grows.
    out.reserve(96 + reader.size() + tag.epc.size() + tag.uri.size());
    // The first field opens the object and later ones start with a comma. Keys are not escaped, so
    // they must be plain literals.
    const auto field = [&](std::string_view key, std::string_view value, bool first = false) {
        out += first ? "{\"" : ",\"";
        out += key;
        out += "\":";
        AppendString(out, value);
    };
    field("reader", reader, true);
    field("epc", tag.epc);
    field("pc", tag.pc);
    field("uri", tag.uri);
    field("time", IsoTime(time));
    out += '}';
    return out;
}

}  // namespace uhfd
