// Tag presence from inventory reports: which EPCs are in a reader's field,
// since when, and when each has left. A pure table: it is told the reports
// and the time, and answers with arrive and depart events.
//
// - An EPC arrives when it is first reported, or reported again after it
//   departed.
// - It departs once it has gone unreported for depart-after.
// - While the reader is lost or stopped the table is frozen: nothing
//   departs. After it runs again, each tag departs only when it stays
//   unseen for depart-after from then on.
//
// Decisions use the monotonic clock; the wall-clock times are carried for
// the events' timestamps, so that a clock step never makes tags depart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace uhfd {

struct Instant {
    std::chrono::steady_clock::time_point mono;
    std::chrono::system_clock::time_point wall;

    static Instant Now() {
        return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    }
};

struct PresenceEvent {
    enum class Kind { Arrive, Depart };
    Kind kind;
    std::string epc;                             // hex, upper case
    std::string pc;                              // hex, upper case
    std::chrono::system_clock::time_point time;  // when the event happened
    std::chrono::system_clock::time_point firstSeen;
    std::chrono::system_clock::time_point lastSeen;
    std::uint64_t reads;  // reports since it arrived
    double dwellSeconds;  // last seen - first seen
};

class PresenceTable {
  public:
    explicit PresenceTable(std::chrono::milliseconds departAfter) : departAfter_(departAfter) {}

    // A report of `epc` (with its PC) at `now`: the arrive event when it is
    // new. Reports are counted even while frozen (a stop's late reports).
    std::optional<PresenceEvent> Report(std::string_view epc, std::string_view pc, Instant now);
    // The departures due at `now`; none while frozen.
    std::vector<PresenceEvent> Expire(Instant now);
    // The reader is lost or stopped: nothing departs until Resume.
    void Freeze();
    // The reader runs again at `now`: absence counts from here.
    void Resume(Instant now);
    bool Frozen() const { return frozen_; }

    std::size_t Present() const { return tags_.size(); }
    // When the next departure is due (for the main loop's timeout), if any
    // tag is present and the table runs.
    std::optional<std::chrono::steady_clock::time_point> NextDeparture() const;
    void SetDepartAfter(std::chrono::milliseconds d) { departAfter_ = d; }

  private:
    struct Tag {
        std::string pc;
        std::chrono::system_clock::time_point firstSeen, lastSeen;
        std::chrono::steady_clock::time_point lastMono;
        std::uint64_t reads = 0;
    };
    std::chrono::steady_clock::time_point DueAt(const Tag& t) const;

    std::chrono::milliseconds departAfter_;
    std::unordered_map<std::string, Tag> tags_;
    bool frozen_ = false;
    // Absence is counted from the later of a tag's last report and this.
    std::chrono::steady_clock::time_point resumedAt_{};
};

}  // namespace uhfd
