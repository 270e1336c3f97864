// The JSON of uhfd's MQTT messages (docs/mqtt.md), one function per topic.
// Times are UTC, ISO 8601 with milliseconds: "2027-01-02T10:00:00.123Z".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "presence.h"

namespace uhfd {

std::string IsoTime(std::chrono::system_clock::time_point t);
std::string Hex(std::span<const std::uint8_t> bytes);

// A report's PC+EPC block split into its parts, as hex, with its URI.
struct TagIdentity {
    std::string pc;
    std::string epc;
    std::string uri;
};
TagIdentity IdentityOf(std::span<const std::uint8_t> pcEpc);
// The URI of the tag whose PC and EPC are given in hex.
std::string UriOf(std::string_view pcHex, std::string_view epcHex);

std::string EventJson(std::string_view reader, const PresenceEvent& e, std::string_view uri);
std::string StatusJson(std::string_view reader, std::string_view state, std::string_view device,
                       std::chrono::system_clock::time_point time);
struct HeartbeatFigures {
    std::size_t present = 0;
    std::uint64_t reads = 0;
    double readsPerSecond = 0;
    std::uint64_t dropped = 0;
};
std::string HeartbeatJson(std::string_view reader, std::chrono::system_clock::time_point time,
                          const HeartbeatFigures& f);
std::string TagJson(std::string_view reader, const TagIdentity& tag,
                    std::chrono::system_clock::time_point time);

}  // namespace uhfd
