/*
 * Holds the stateless half of ROSpec handling: a table that gives the next state and the actions
 * for each state and event, and the parsers that turn decoded LLRP parameters into the reader's
 * own structs. Parsing checks as it goes and stops at the first problem, which comes back as a
 * fault carrying the path of parameter types down to the offending field. ParseRoSpec leans on
 * ReportSpecOf for the report settings and on CheckAntennaConfiguration for each antenna setup.
 * Nothing here keeps state or touches the module, so a refused ROSpec leaves no trace.
 */
#include "reader_operation.h"

#include <string>

#include "filter.h"

namespace llrpd {

using codec::Node;
using codec::ParameterField;
namespace M = codec::M;
namespace P = codec::P;

namespace {

using enum RoState;

// Rows: the state; columns: the event, in the order of RoEvent.
constexpr RoStep kSteps[3][6] = {
    // Disabled
    {{Inactive, kRoNothing},
     {Disabled, kRoNothing},
     {Disabled, kRoRefuse},
     {Disabled, kRoRefuse},
     {Disabled, kRoNothing},
     {Disabled, kRoRemove}},
    // Inactive
    {{Inactive, kRoNothing},
     {Disabled, kRoNothing},
     {Active, kRoBegin},
     {Inactive, kRoRefuse},
     {Inactive, kRoNothing},
     {Inactive, kRoRemove}},
    // Active
    {{Active, kRoNothing},
     {Disabled, kRoEnd},
     {Active, kRoRefuse},
     {Inactive, kRoEnd},
     {Inactive, kRoEnd},
     {Active, kRoEnd | kRoRemove}},
};

std::string Str(uint64_t n) {
    return std::to_string(n);
}

}  // namespace

// Both enums index the table by their numeric value, so reordering their enumerators without
// moving rows and columns would silently change the behaviour. Actions are flags and can combine:
// the last event on an Active ROSpec yields kRoEnd together with kRoRemove, while on a Disabled
// one it yields kRoRemove alone.
RoStep NextStep(RoState state, RoEvent event) {
    return kSteps[static_cast<int>(state)][static_cast<int>(event)];
}

ReportSpec ReportSpecOf(const Node& node) {
    ReportSpec report;
    report.trigger =
        static_cast<uint8_t>(node.Number(ParameterField(P::ROReportSpec, "ROReportTrigger")));
    report.n = static_cast<uint16_t>(node.Number(ParameterField(P::ROReportSpec, "N")));
    if (const Node* selector = node.Find(P::TagReportContentSelector)) {
        // Field i of the selector becomes bit i of contents, so the kContent flags must follow the
        // field order. The selector in DefaultReportSpec has fields 3, 6, 7 and 8 on, which sets
        // 0x008, 0x040, 0x080 and 0x100, together 0x1C8.
        for (size_t i = 0; i < 10; ++i) {
            if (selector->Number(i)) report.contents |= static_cast<uint16_t>(1u << i);
        }
        // The PC bits switch sits in a nested parameter rather than among the ten fields, so it
        // gets a flag of its own.
        if (const Node* memory = selector->Find(P::C1G2EPCMemorySelector)) {
            if (memory->Number(ParameterField(P::C1G2EPCMemorySelector, "EnablePCBits")))
                report.contents |= kContentPcBits;
        }
    }
    report.node = node;
    return report;
}

ReportSpec DefaultReportSpec() {
    // Upon_N_Tags_Or_End_Of_ROSpec, N = 0: ROSpecID, SpecIndex and
    // InventoryParameterSpecID off, AntennaID on, ChannelIndex and PeakRSSI
    // off, both timestamps and the count on, AccessSpecID off.
    Node selector(P::TagReportContentSelector, {0u, 0u, 0u, 1u, 0u, 0u, 1u, 1u, 1u, 0u});
    // Going through ReportSpecOf keeps the default's node and its flattened values in agreement,
    // just as for a report spec sent by a client.
    return ReportSpecOf(Node(P::ROReportSpec, {2u, 0u}, {selector}));
}

// Returns the first fault found, or nullopt when the configuration is acceptable. The path names
// the parameters enclosing config; it is taken by value, so the steps added here do not reach the
// caller's copy.
std::optional<codec::Fault> CheckAntennaConfiguration(const Node& config, Path path,
                                                      const ReaderOptions& options) {
    path.push_back(P::AntennaConfiguration);
    uint64_t antenna = config.Number(ParameterField(P::AntennaConfiguration, "AntennaID"));
    // Antenna 0 passes too, since LLRP uses it to address all antennas.
    if (antenna > 1) {
        return FieldFault(path, 0, codec::A_OutOfRange,
                          "antenna " + Str(antenna) + ": the reader has antenna 1 only");
    }
    if (const Node* receiver = config.Find(P::RFReceiver)) {
        uint64_t index = receiver->Number(0);
        if (index > 1) {
            Path at = path;
            at.push_back(P::RFReceiver);
            return FieldFault(
                at, 0, codec::A_OutOfRange,
                "receive sensitivity index " + Str(index) + ": the table has index 1");
        }
    }
    if (const Node* transmitter = config.Find(P::RFTransmitter)) {
        Path at = path;
        at.push_back(P::RFTransmitter);
        uint64_t hopTable = transmitter->Number(ParameterField(P::RFTransmitter, "HopTableID"));
        uint64_t channel = transmitter->Number(ParameterField(P::RFTransmitter, "ChannelIndex"));
        uint64_t power = transmitter->Number(ParameterField(P::RFTransmitter, "TransmitPower"));
        if (hopTable > 1)
            return FieldFault(at, 0, codec::A_OutOfRange,
                              "hop table " + Str(hopTable) + ": the reader has table 1");
        // The channel counts from 1 and 0 is let through: with four frequencies, 0 to 4 pass and 5
        // is refused. The power index below is stricter, as 0 is no entry of its table.
        if (channel > options.frequenciesKhz.size()) {
            return FieldFault(at, 1, codec::A_OutOfRange,
                              "channel " + Str(channel) + ": the reader has " +
                                  Str(options.frequenciesKhz.size()));
        }
        if (power < 1 || power > options.power.Levels()) {
            return FieldFault(at, 2, codec::A_OutOfRange,
                              "transmit power index " + Str(power) + ": the table runs from 1 to " +
                                  Str(options.power.Levels()));
        }
    }
    // Walks all children instead of using Find, so that every inventory command is checked and not
    // just one of them.
    for (const Node& child : config.children) {
        if (child.type != P::C1G2InventoryCommand) continue;
        Path at = path;
        at.push_back(P::C1G2InventoryCommand);
        if (child.Number(0)) {
            return FieldFault(at, 0, codec::A_OutOfRange,
                              "the reader does not do tag-inventory-state-aware singulation");
        }
        // Only the fault matters here; a good filter is dropped, and ParseRoSpec builds it again
        // once this check has passed.
        auto select = SelectOf(child, path);
        if (auto* fault = std::get_if<codec::Fault>(&select)) return *fault;
    }
    return std::nullopt;
}

// Returns either a complete RoSpec or the first fault. The node must already have its mandatory
// parameters: a boundary spec with both triggers and, in each AISpec, a stop trigger and at least
// one InventoryParameterSpec, because these are used without a test.
std::variant<RoSpec, codec::Fault> ParseRoSpec(const Node& node, const ReaderOptions& options) {
    RoSpec ro;
    Path path{P::ROSpec};
    ro.id = static_cast<uint32_t>(node.Number(ParameterField(P::ROSpec, "ROSpecID")));
    if (ro.id == 0) return FieldFault(path, 0, codec::A_Invalid, "ROSpecID 0 names every ROSpec");
    if (node.Number(ParameterField(P::ROSpec, "Priority")) != 0)
        return FieldFault(path, 1, codec::A_OutOfRange, "the reader has one priority level, 0");
    if (node.Number(ParameterField(P::ROSpec, "CurrentState")) != 0)
        return FieldFault(path, 2, codec::A_Invalid, "an ROSpec is added Disabled");

    const Node* boundary = node.Find(P::ROBoundarySpec);
    Path boundaryPath{P::ROSpec, P::ROBoundarySpec};
    const Node* start = boundary->Find(P::ROSpecStartTrigger);
    uint64_t startType = start->Number(0);
    // A copy, because boundaryPath is extended with the stop trigger further down and must not
    // contain the start trigger by then.
    Path startPath = boundaryPath;
    startPath.push_back(P::ROSpecStartTrigger);
    if (startType > 2) {
        return FieldFault(startPath, 0, codec::A_OutOfRange,
                          "start trigger GPI: the reader has no GPI ports");
    }
    // Type 0 leaves immediate false and periodic empty, so the ROSpec has no start trigger of its
    // own.
    ro.immediate = startType == 1;
    if (startType == 2) {
        const Node* value = start->Find(P::PeriodicTriggerValue);
        if (value == nullptr) {
            return ParameterFault(startPath, P::PeriodicTriggerValue, codec::M_MissingParameter,
                                  "a periodic start trigger needs its PeriodicTriggerValue");
        }
        Periodic periodic{.offsetMs = static_cast<uint32_t>(value->Number(0)),
                          .periodMs = static_cast<uint32_t>(value->Number(1)),
                          .utcUs = std::nullopt};
        // The timestamp is in microseconds, unlike the offset and period, which are in
        // milliseconds. Without it utcUs stays empty.
        if (const Node* utc = value->Find(P::UTCTimestamp))
            periodic.utcUs = static_cast<int64_t>(utc->Number(0));
        ro.periodic = periodic;
    }
    const Node* stop = boundary->Find(P::ROSpecStopTrigger);
    uint64_t stopType = stop->Number(0);
    boundaryPath.push_back(P::ROSpecStopTrigger);
    if (stopType > 1) {
        return FieldFault(boundaryPath, 0, codec::A_OutOfRange,
                          "stop trigger " + Str(stopType) + ": the reader takes Null and Duration");
    }
    if (stopType == 1) {
        ro.durationMs = static_cast<uint32_t>(stop->Number(1));
        if (ro.durationMs == 0)
            return FieldFault(boundaryPath, 1, codec::A_OutOfRange, "a duration of 0 ms");
    }

    // Children are handled in the order sent, which also decides the fault reported when several
    // are wrong. Types not named in this loop are passed over, among them the boundary spec
    // handled above.
    for (const Node& child : node.children) {
        if (child.type == P::RFSurveySpec) {
            return ParameterFault(path, child.type, codec::M_UnsupportedParameter,
                                  "the reader does no RF survey");
        }
        if (child.type == P::ROReportSpec) ro.report = ReportSpecOf(child);
        if (child.type != P::AISpec) continue;
        // Tested before the AISpec is added, so exactly the maximum is accepted: with a limit of
        // 4, the fifth one is refused.
        if (ro.aiSpecs.size() == options.maxSpecsPerRoSpec) {
            return ParameterFault(path, P::AISpec, codec::M_OverflowParameter,
                                  "more than " + Str(options.maxSpecsPerRoSpec) + " AISpecs");
        }
        Path ai{P::ROSpec, P::AISpec};
        for (uint32_t antenna : child.fields[0].items) {
            if (antenna > 1) {
                return FieldFault(ai, 0, codec::A_OutOfRange,
                                  "antenna " + Str(antenna) + ": the reader has antenna 1 only");
            }
        }
        AiSpec aiSpec;
        const Node* aiStop = child.Find(P::AISpecStopTrigger);
        uint64_t aiStopType = aiStop->Number(0);
        if (aiStopType == 2) {
            ai.push_back(P::AISpecStopTrigger);
            return FieldFault(ai, 0, codec::A_OutOfRange,
                              "AISpec stop trigger GPI: the reader has no GPI ports");
        }
        if (aiStopType == 3) {
            // A copy, since parsing goes on after a good trigger and ai must then still end at
            // AISpec. The branches for the other stop types extend ai itself, but only just before
            // they return.
            Path at = ai;
            at.push_back(P::AISpecStopTrigger);
            const Node* trigger = aiStop->Find(P::TagObservationTrigger);
            if (trigger == nullptr) {
                return ParameterFault(at, P::TagObservationTrigger, codec::M_MissingParameter,
                                      "a tag-observation trigger needs its TagObservationTrigger");
            }
            aiSpec.observation =
                Observation{.type = static_cast<Observation::Type>(trigger->Number(0)),
                            .tags = static_cast<uint16_t>(trigger->Number(1)),
                            .attempts = static_cast<uint16_t>(trigger->Number(2)),
                            .quietMs = static_cast<uint16_t>(trigger->Number(3)),
                            .timeoutMs = static_cast<uint32_t>(trigger->Number(4))};
        }
        if (aiStopType == 1) {
            aiSpec.durationMs = static_cast<uint32_t>(aiStop->Number(1));
            if (aiSpec.durationMs == 0) {
                ai.push_back(P::AISpecStopTrigger);
                return FieldFault(ai, 1, codec::A_OutOfRange, "a duration of 0 ms");
            }
        }
        auto inventories = child.FindAll(P::InventoryParameterSpec);
        if (inventories.size() > 1) {
            return ParameterFault(ai, P::InventoryParameterSpec, codec::M_OverflowParameter,
                                  "one InventoryParameterSpec per AISpec");
        }
        const Node& inventory = *inventories.front();
        // From here on ai points into the InventoryParameterSpec, so faults in the protocol field
        // and in the antenna configurations are located beneath it.
        ai.push_back(P::InventoryParameterSpec);
        aiSpec.inventoryParameterSpecId = static_cast<uint16_t>(inventory.Number(0));
        if (inventory.Number(1) != 1)
            return FieldFault(ai, 1, codec::A_OutOfRange,
                              "the reader speaks EPCglobal Class-1 Gen-2 only");
        for (const Node& config : inventory.children) {
            // Has to run before the values are taken: it guarantees a power index within the
            // table, and it has already returned any fault from SelectOf, on which the std::get
            // below would throw.
            if (auto fault = CheckAntennaConfiguration(config, ai, options)) return *fault;
            // With several configurations the last one that has a transmitter sets the power, and
            // likewise the last one with an inventory command sets the filter, even if that filter
            // is empty.
            if (const Node* transmitter = config.Find(P::RFTransmitter))
                aiSpec.powerIndex = static_cast<uint16_t>(transmitter->Number(2));
            if (const Node* command = config.Find(P::C1G2InventoryCommand))
                aiSpec.select = std::get<std::optional<SelectRecord>>(SelectOf(*command, ai));
        }
        // The order sent is kept, so the first AISpec is the one with SpecIndex 1.
        ro.aiSpecs.push_back(aiSpec);
    }
    ro.node = node;
    return ro;
}

}  // namespace llrpd
