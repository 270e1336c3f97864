// ROSpecs: what the reader keeps of one, the checks an ADD_ROSPEC passes,
// and the table of its states (Disabled, Inactive, Active) and what each
// message or trigger does to them.
#pragma once

#include <uhf.h>

#include <optional>
#include <variant>

#include "codec/codec.h"
#include "options.h"
#include "refusal.h"

namespace llrpd {

enum class RoState : uint8_t { Disabled = 0, Inactive = 1, Active = 2 };

enum class RoEvent : uint8_t {
    Enable,   // ENABLE_ROSPEC
    Disable,  // DISABLE_ROSPEC, a client's disconnect
    Start,    // START_ROSPEC, or its start trigger
    Stop,     // STOP_ROSPEC
    Done,     // its stop trigger, its last AISpec's end, the module lost
    Delete,   // DELETE_ROSPEC
};

// What a step does besides changing the state.
enum RoAction : uint8_t {
    kRoNothing = 0,
    kRoBegin = 1,   // start the inventory, the start event, arm the timers
    kRoEnd = 2,     // stop the inventory, the end event, the last report
    kRoRemove = 4,  // forget the ROSpec
    kRoRefuse = 8,  // the message is refused: the state does not allow it
};

struct RoStep {
    RoState next;
    uint8_t actions;
};

RoStep NextStep(RoState state, RoEvent event);

// The report trigger and the content of the reports (ROReportSpec).
struct ReportSpec {
    uint8_t trigger = 2;  // 0 None, 1 end of AISpec, 2 end of ROSpec (or N tags)
    uint16_t n = 0;       // 0: no limit
    // TagReportContentSelector's ten enable bits (bit i = its field i),
    // and bit 10 for C1G2EPCMemorySelector's EnablePCBits.
    uint16_t contents = 0;
    codec::Node node;  // as given, for GET_READER_CONFIG and GET_ROSPECS
};
inline constexpr uint16_t kContentRoSpecId = 1 << 0;
inline constexpr uint16_t kContentSpecIndex = 1 << 1;
inline constexpr uint16_t kContentInventoryParameterSpecId = 1 << 2;
inline constexpr uint16_t kContentAntennaId = 1 << 3;
inline constexpr uint16_t kContentFirstSeen = 1 << 6;
inline constexpr uint16_t kContentLastSeen = 1 << 7;
inline constexpr uint16_t kContentTagSeenCount = 1 << 8;
inline constexpr uint16_t kContentAccessSpecId = 1 << 9;
inline constexpr uint16_t kContentPcBits = 1 << 10;

ReportSpec ReportSpecOf(const codec::Node& roReportSpec);
// The factory default: a report at the end of each ROSpec with the EPC,
// the antenna, both timestamps and the count.
ReportSpec DefaultReportSpec();

// An AISpec's tag-observation stop trigger (TagObservationTrigger).
struct Observation {
    enum Type : uint8_t { kTags = 0, kQuiet = 1, kAttempts = 2 } type = kTags;
    uint16_t tags = 0;       // kTags: how many different tags
    uint16_t attempts = 0;   // kAttempts: how many inventory rounds
    uint16_t quietMs = 0;    // kQuiet: no new tag for this long
    uint32_t timeoutMs = 0;  // each: at the latest after this long (0: none)
};

struct AiSpec {
    uint32_t durationMs = 0;  // 0: until the ROSpec ends
    std::optional<Observation> observation;
    uint16_t inventoryParameterSpecId = 0;
    std::optional<uint16_t> powerIndex;  // its AntennaConfiguration's TransmitPower
    // Its AntennaConfiguration's C1G2InventoryCommand, when it has one: the
    // Select record of its filter, or none (no filter).
    std::optional<std::optional<SelectRecord>> select;
};

// A periodic start trigger (PeriodicTriggerValue): the first start Offset
// after the UTC time given (or after the ROSpec is enabled), then one
// every Period (0: once).
struct Periodic {
    uint32_t offsetMs = 0;
    uint32_t periodMs = 0;
    std::optional<int64_t> utcUs;
};

struct RoSpec {
    uint32_t id = 0;
    RoState state = RoState::Disabled;
    bool immediate = false;  // start trigger Immediate (else Null: START_ROSPEC only)
    std::optional<Periodic> periodic;
    int64_t nextStartUs = 0;  // periodic: the next start (monotonic), 0 when none is due
    uint32_t durationMs = 0;  // stop trigger Duration (0: Null)
    std::vector<AiSpec> aiSpecs;
    std::optional<ReportSpec> report;
    codec::Node node;  // as given; GET_ROSPECS reports it with its current state
};

// The ROSpec of an ADD_ROSPEC, or what about it is refused (a trigger,
// parameter or value the reader does not take).
std::variant<RoSpec, codec::Fault> ParseRoSpec(const codec::Node& rospec,
                                               const ReaderOptions& options);

}  // namespace llrpd

namespace llrpd {

// Checks an AntennaConfiguration (of SET_READER_CONFIG or an
// InventoryParameterSpec) at path against what the reader has: antenna 1,
// one receive sensitivity, its power table and channels, no filters.
std::optional<codec::Fault> CheckAntennaConfiguration(const codec::Node& config, Path path,
                                                      const ReaderOptions& options);

}  // namespace llrpd
