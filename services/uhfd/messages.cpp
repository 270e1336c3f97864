#include "messages.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace uhfd {

using json = nlohmann::ordered_json;

std::string IsoTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto secs = floor<seconds>(ms);
    const std::time_t tt = system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&tt, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>((ms - secs).count()));
    return text;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string EventJson(std::string_view reader, const PresenceEvent& e, std::string_view uri) {
    const bool arrive = e.kind == PresenceEvent::Kind::Arrive;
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
    return json{{"reader", reader},
                {"time", IsoTime(time)},
                {"present", f.present},
                {"reads", f.reads},
                {"reads_per_s", std::round(f.readsPerSecond * 10) / 10},
                {"dropped", f.dropped}}
        .dump();
}

std::string TagJson(std::string_view reader, const TagIdentity& tag,
                    std::chrono::system_clock::time_point time) {
    return json{{"reader", reader},
                {"epc", tag.epc},
                {"pc", tag.pc},
                {"uri", tag.uri},
                {"time", IsoTime(time)}}
        .dump();
}

}  // namespace uhfd
