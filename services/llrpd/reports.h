// The tags seen for the reports not yet sent: one entry per tag and
// AISpec, with its count and first and last sighting, in the order first
// seen, bounded (the oldest entry goes first, and is counted).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"

namespace llrpd {

struct Sighting {
    std::string pcEpc;  // the PC word and the EPC, as the module reports them
    uint32_t roSpecId = 0;
    uint16_t specIndex = 0;
    uint16_t inventoryParameterSpecId = 0;
    uint16_t contents = 0;  // what its report carries (reader_operation.h's kContent bits)
    int64_t firstUs = 0;    // UTC microseconds
    int64_t lastUs = 0;
    uint32_t count = 0;
    // The AccessSpec run on the tag and its OpSpecResults (0: none).
    uint32_t accessSpecId = 0;
    std::vector<codec::Node> results{};
};

// The OpSpecResults one TagReportData keeps at most; the oldest go first.
inline constexpr size_t kMaxResults = 64;

class ReportBuffer {
  public:
    explicit ReportBuffer(size_t capacity) : capacity_(capacity) {}

    // Counts a sighting of the tag; a new tag in a full buffer pushes the
    // oldest entry out.
    void Add(const Sighting& sighting);
    size_t Size() const { return entries_.size(); }
    uint64_t Dropped() const { return dropped_; }
    std::vector<Sighting> Take();
    // Adds an AccessSpec's results to the entry of this sighting.
    void AddResults(const Sighting& sighting, uint32_t accessSpecId,
                    std::vector<codec::Node> results);
    void Clear();

  private:
    size_t capacity_;
    uint64_t dropped_ = 0;
    std::list<Sighting> entries_;
    std::unordered_map<std::string, std::list<Sighting>::iterator> index_;
};

// The TagReportData of a sighting, with what its contents select.
codec::Node TagReportDataOf(const Sighting& sighting);

}  // namespace llrpd
