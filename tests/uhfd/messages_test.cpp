// The messages' JSON: every field of each topic with its type, and times in
// UTC ISO 8601 with milliseconds.
#include "messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::system_clock;

const system_clock::time_point kT0(std::chrono::seconds(1798884000));  // 2027-01-02T10:00:00Z

TEST(Messages, TimesAreUtcWithMilliseconds) {
    struct Case {
        system_clock::time_point t;
        const char* text;
    };
    // Microseconds are cut, not rounded: 999 ms plus 999 us still reads .999 instead of carrying
    // into 10:00:01. Fourteen hours after 10:00 is exactly the next midnight, and the last entry
    // falls on the leap day of 2000, a century year that has one.
    const std::vector<Case> cases = {
        {kT0, "2027-01-02T10:00:00.000Z"},
        {kT0 + milliseconds(123), "2027-01-02T10:00:00.123Z"},
        {kT0 + milliseconds(999) + std::chrono::microseconds(999), "2027-01-02T10:00:00.999Z"},
        {kT0 + std::chrono::hours(14), "2027-01-03T00:00:00.000Z"},
        {system_clock::time_point(milliseconds(951782400001)), "2000-02-29T00:00:00.001Z"},
    };
    // Under this zone a formatter using local time would print 05:00 for kT0 and fail. The setting
    // stays in force for tests run later in the same process.
    setenv("TZ", "America/New_York", 1);
    for (const auto& c : cases) EXPECT_EQ(uhfd::IsoTime(c.t), c.text);
}

TEST(Messages, EveryTopicHasItsFields) {
    const uhfd::PresenceEvent depart{.kind = uhfd::PresenceEvent::Kind::Depart,
                                     .epc = "E2001122",
                                     .pc = "1000",
                                     .time = kT0 + milliseconds(12000),
                                     .firstSeen = kT0,
                                     .lastSeen = kT0 + milliseconds(2250),
                                     .reads = 17,
                                     .dwellSeconds = 2.25};
    // Both sides are compared as parsed objects, so key order is free, but a missing, extra or
    // wrongly typed field, such as reads as "17", fails.
    EXPECT_EQ(json::parse(uhfd::EventJson("door", depart, "urn:epc:raw:32.xE2001122")),
              (json{{"reader", "door"},
                    {"event", "depart"},
                    {"epc", "E2001122"},
                    {"pc", "1000"},
                    {"uri", "urn:epc:raw:32.xE2001122"},
                    {"time", "2027-01-02T10:00:12.000Z"},
                    {"first_seen", "2027-01-02T10:00:00.000Z"},
                    {"last_seen", "2027-01-02T10:00:02.250Z"},
                    {"reads", 17},
                    {"dwell_s", 2.25}}));
    EXPECT_EQ(json::parse(uhfd::StatusJson("door", "reader-lost", "/dev/ttyUSB0", kT0)),
              (json{{"reader", "door"},
                    {"state", "reader-lost"},
                    {"device", "/dev/ttyUSB0"},
                    {"time", "2027-01-02T10:00:00.000Z"}}));
    // The rate is written with one decimal: 40.04 goes in and 40.0 comes out.
    EXPECT_EQ(
        json::parse(uhfd::HeartbeatJson(
            "door", kT0, {.present = 3, .reads = 1200, .readsPerSecond = 40.04, .dropped = 2})),
        (json{{"reader", "door"},
              {"time", "2027-01-02T10:00:00.000Z"},
              {"present", 3},
              {"reads", 1200},
              {"reads_per_s", 40.0},
              {"dropped", 2}}));
    EXPECT_EQ(json::parse(uhfd::TagJson("door", {.pc = "3000", .epc = "AB", .uri = "u"}, kT0)),
              (json{{"reader", "door"},
                    {"epc", "AB"},
                    {"pc", "3000"},
                    {"uri", "u"},
                    {"time", "2027-01-02T10:00:00.000Z"}}));
    // Bytes below 0x10 keep their leading zero, so four bytes give eight upper-case digits.
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
    EXPECT_EQ(uhfd::Hex(bytes), "000FA0FF");
}

// The reads' JSON is written by hand: text for text what the JSON library
// writes, escapes included.
TEST(Messages, ReadsAreTheJsonLibrarysTextExactly) {
    // The length of 5 is given because the literal would otherwise end at its NUL. In the
    // library's default dump the slash, 0x7f and the UTF-8 bytes stay as they are, while quotes,
    // backslashes and bytes below 0x20 are escaped.
    for (const std::string& value :
         std::vector<std::string>{"plain", "q\"uote", "back\\slash", "a/b", "tab\tnl\ncr\rbs\bff\f",
                                  std::string("nul\0x", 5), "\x01\x1f\x7f", "caf\xc3\xa9", ""}) {
        SCOPED_TRACE(value);
        const uhfd::TagIdentity tag{.pc = value, .epc = value, .uri = value};
        // ordered_json keeps the keys as inserted, where the default json type would sort them; a
        // comparison of text, unlike the parsed ones above, depends on that order.
        const std::string expected = nlohmann::ordered_json{
            {"reader", value},
            {"epc", value},
            {"pc", value},
            {"uri", value},
            {"time",
             "2027-01-02T10:00:00.000Z"}}.dump();
        EXPECT_EQ(uhfd::TagJson(value, tag, kT0), expected);
    }
}

}  // namespace
