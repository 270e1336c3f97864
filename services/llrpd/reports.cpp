/*
 * Merges repeated sightings of a tag into one entry per tag, ROSpec and AISpec index, and turns an
 * entry into the TagReportData node for a report. Entries sit in a list in first-seen order, and a
 * hash map leads from a key to the list position. Both must change together, or the map would keep
 * an iterator to an entry that is gone.
 */
#include "reports.h"

#include <algorithm>

#include "reader_operation.h"

namespace llrpd {

namespace P = codec::P;
using codec::Node;

namespace {

// The two numbers go last as fixed-width raw bytes, so the variable-length PC and EPC before them
// cannot make different sightings share a key.
std::string KeyOf(const Sighting& s) {
    std::string key = s.pcEpc;
    key.append(reinterpret_cast<const char*>(&s.roSpecId), sizeof s.roSpecId);
    key.append(reinterpret_cast<const char*>(&s.specIndex), sizeof s.specIndex);
    return key;
}

}  // namespace

void ReportBuffer::Add(const Sighting& sighting) {
    std::string key = KeyOf(sighting);
    if (auto found = index_.find(key); found != index_.end()) {
        // firstUs and contents stay as the first sighting set them.
        Sighting& entry = *found->second;
        entry.lastUs = sighting.lastUs;
        entry.count += sighting.count;
        return;
    }
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    if (entries_.size() == capacity_) {
        // The key is rebuilt from the entry, so this has to come before pop_front destroys it.
        index_.erase(KeyOf(entries_.front()));
        entries_.pop_front();
        ++dropped_;
    }
    entries_.push_back(sighting);
    index_.emplace(std::move(key), std::prev(entries_.end()));
}

void ReportBuffer::AddResults(const Sighting& sighting, uint32_t accessSpecId,
                              std::vector<codec::Node> results) {
    // Results for an entry already evicted or taken are dropped.
    auto found = index_.find(KeyOf(sighting));
    if (found == index_.end()) return;
    Sighting& entry = *found->second;
    entry.accessSpecId = accessSpecId;
    for (codec::Node& result : results) entry.results.push_back(std::move(result));
    // With 60 results held and 10 added, the first 6 go.
    if (entry.results.size() > kMaxResults)
        entry.results.erase(entry.results.begin(), entry.results.end() - kMaxResults);
}

std::vector<Sighting> ReportBuffer::Take() {
    std::vector<Sighting> taken(std::make_move_iterator(entries_.begin()),
                                std::make_move_iterator(entries_.end()));
    // The moved-from entries and their keys go together; dropped_ keeps counting across reports.
    Clear();
    return taken;
}

void ReportBuffer::Clear() {
    entries_.clear();
    index_.clear();
}

Node TagReportDataOf(const Sighting& s) {
    Node data(P::TagReportData);
    std::string epc = s.pcEpc.size() >= 2 ? s.pcEpc.substr(2) : std::string();
    if (epc.size() == 12) {
        data.children.push_back(Node(P::EPC_96, {epc}));
    } else {
        // The length is in bits: a 16-byte EPC gives 128.
        uint64_t bits = epc.size() * 8;
        data.children.push_back(Node(P::EPCData, {codec::Value::Bits(bits, epc)}));
    }
    auto on = [&](uint16_t bit) { return (s.contents & bit) != 0; };
    if (on(kContentRoSpecId)) data.children.push_back(Node(P::ROSpecID, {s.roSpecId}));
    if (on(kContentSpecIndex)) data.children.push_back(Node(P::SpecIndex, {s.specIndex}));
    if (on(kContentInventoryParameterSpecId))
        data.children.push_back(Node(P::InventoryParameterSpecID, {s.inventoryParameterSpecId}));
    if (on(kContentAntennaId)) data.children.push_back(Node(P::AntennaID, {1u}));
    if (on(kContentFirstSeen))
        data.children.push_back(Node(P::FirstSeenTimestampUTC, {static_cast<uint64_t>(s.firstUs)}));
    if (on(kContentLastSeen))
        data.children.push_back(Node(P::LastSeenTimestampUTC, {static_cast<uint64_t>(s.lastUs)}));
    if (on(kContentTagSeenCount)) {
        // The count saturates: 70000 sightings are reported as 65535.
        data.children.push_back(Node(P::TagSeenCount, {std::min<uint32_t>(s.count, 0xFFFF)}));
    }
    if (on(kContentPcBits) && s.pcEpc.size() >= 2) {
        uint16_t pc = static_cast<uint16_t>(static_cast<uint8_t>(s.pcEpc[0]) << 8 |
                                            static_cast<uint8_t>(s.pcEpc[1]));
        data.children.push_back(Node(P::C1G2_PC, {pc}));
    }
    // Results bring their AccessSpecID along even when the contents do not ask for it.
    if (s.accessSpecId != 0 && (on(kContentAccessSpecId) || !s.results.empty()))
        data.children.push_back(Node(P::AccessSpecID, {s.accessSpecId}));
    for (const Node& result : s.results) data.children.push_back(result);
    return data;
}

}  // namespace llrpd
