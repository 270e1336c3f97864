/*
 * Keeps one entry per present EPC: Report creates or refreshes it, Expire removes it when its
 * absence has lasted long enough, and NextDeparture tells when that will next happen. The last two
 * share DueAt, so the wake-up time and the removal agree. Freeze and Resume suspend departures
 * without touching the entries.
 */
#include "presence.h"

#include <algorithm>

namespace uhfd {
namespace {

// A template because the table's Tag type is private and cannot be named here.
template <typename Tag>
PresenceEvent EventOf(PresenceEvent::Kind kind, const std::string& epc, const Tag& t,
                      std::chrono::system_clock::time_point now) {
    const std::chrono::duration<double> dwell = t.lastSeen - t.firstSeen;
    return {.kind = kind,
            .epc = epc,
            .pc = t.pc,
            .time = now,
            .firstSeen = t.firstSeen,
            .lastSeen = t.lastSeen,
            .reads = t.reads,
            .dwellSeconds = dwell.count()};
}

}  // namespace

std::optional<PresenceEvent> PresenceTable::Report(std::string_view epc, std::string_view pc,
                                                   Instant now) {
    auto it = tags_.find(std::string(epc));
    const bool isNew = it == tags_.end();
    if (isNew) it = tags_.try_emplace(std::string(epc)).first;
    Tag& t = it->second;
    t.pc = std::string(pc);
    t.lastSeen = now.wall;
    t.lastMono = now.mono;
    ++t.reads;
    if (!isNew) return std::nullopt;
    // Set on arrival only, so an arrive event carries equal first and last times, one read and a
    // dwell of 0.
    t.firstSeen = now.wall;
    return EventOf(PresenceEvent::Kind::Arrive, it->first, t, now.wall);
}

std::chrono::steady_clock::time_point PresenceTable::DueAt(const Tag& t) const {
    // With a 5 s limit, a tag last reported at 10 s and a resume at 12 s, the departure is due at
    // 17 s, not 15 s.
    return std::max(t.lastMono, resumedAt_) + departAfter_;
}

std::vector<PresenceEvent> PresenceTable::Expire(Instant now) {
    std::vector<PresenceEvent> out;
    if (frozen_) return out;
    for (auto it = tags_.begin(); it != tags_.end();) {
        const Tag& t = it->second;
        if (DueAt(t) > now.mono) {
            ++it;
            continue;
        }
        // The event copies the tag's data before the erase, which leaves t dangling.
        out.push_back(EventOf(PresenceEvent::Kind::Depart, it->first, t, now.wall));
        it = tags_.erase(it);
    }
    // In the order they were last seen, so that a consumer sees the field
    // empty in the order it emptied.
    std::sort(out.begin(), out.end(), [](const PresenceEvent& a, const PresenceEvent& b) {
        // The map's order is arbitrary; the EPC settles equal times, so the result is repeatable.
        return a.lastSeen != b.lastSeen ? a.lastSeen < b.lastSeen : a.epc < b.epc;
    });
    return out;
}

void PresenceTable::Freeze() {
    frozen_ = true;
}

void PresenceTable::Resume(Instant now) {
    // Without this check, a repeated Resume would postpone departures each time.
    if (!frozen_) return;
    frozen_ = false;
    resumedAt_ = now.mono;
}

std::optional<std::chrono::steady_clock::time_point> PresenceTable::NextDeparture() const {
    if (frozen_ || tags_.empty()) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& [epc, t] : tags_)
        if (!next || DueAt(t) < *next) next = DueAt(t);
    return next;
}

}  // namespace uhfd
