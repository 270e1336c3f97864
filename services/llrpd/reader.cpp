/*
 * Answers the LLRP client's messages and runs the ROSpecs and AccessSpecs it adds. Receive picks a
 * handler from a table and queues its answer; answers, events and reports gather in outbox_ until
 * TakeOutbox. Changes of an ROSpec's state go through Apply, which follows NextStep's actions, and
 * run_ describes the one active run. Module events and OnTimer move that run from AISpec to AISpec
 * until it ends. Nothing here takes a lock, so the calls have to come from one thread.
 */
#include "reader.h"

#include <algorithm>
#include <string>

#include "access_operation.h"
#include "capabilities.h"
#include "filter.h"

namespace llrpd {

namespace M = codec::M;
namespace P = codec::P;
using codec::Message;
using codec::MessageField;
using codec::Node;
using codec::ParameterField;

namespace {

std::string Str(uint64_t n) {
    return std::to_string(n);
}

// LLRP's NotificationEventType values the reader sends.
constexpr size_t kRoSpecEvent = 2;
constexpr size_t kBufferEvent = 3;  // Report_Buffer_Fill_Warning, and its overflow
constexpr size_t kExceptionEvent = 4;
// The fill level of the report buffer that warns, in percent.
constexpr size_t kWarningLevel = 90;
constexpr size_t kAiSpecEvent = 6;

// The first custom parameter anywhere in a message: the reader supports none.
std::optional<codec::Fault> FindCustom(const Node& node, Path& path) {
    for (const Node& child : node.children) {
        if (child.type == P::Custom) {
            return ParameterFault(path, P::Custom, codec::M_UnsupportedParameter,
                                  "the reader supports no custom parameters");
        }
        // The path holds the parents of the parameter under inspection, for the fault to name. It
        // is popped before a fault is returned, so the caller's path comes back unchanged.
        path.push_back(child.type);
        auto fault = FindCustom(child, path);
        path.pop_back();
        if (fault) return fault;
    }
    return std::nullopt;
}

}  // namespace

// Types that share a handler are told apart there by the message's type. The two entries with
// Nothing keep messages that need no action from being refused as unsupported, which is what
// happens to a type missing here.
const LlrpReader::Handler LlrpReader::kHandlers[] = {
    {M::GET_READER_CAPABILITIES, &LlrpReader::GetCapabilities},
    {M::GET_READER_CONFIG, &LlrpReader::GetConfig},
    {M::SET_READER_CONFIG, &LlrpReader::SetConfig},
    {M::CLOSE_CONNECTION, &LlrpReader::CloseConnection},
    {M::ADD_ROSPEC, &LlrpReader::AddRoSpec},
    {M::DELETE_ROSPEC, &LlrpReader::ChangeRoSpecs},
    {M::START_ROSPEC, &LlrpReader::ChangeRoSpecs},
    {M::STOP_ROSPEC, &LlrpReader::ChangeRoSpecs},
    {M::ENABLE_ROSPEC, &LlrpReader::ChangeRoSpecs},
    {M::DISABLE_ROSPEC, &LlrpReader::ChangeRoSpecs},
    {M::GET_ROSPECS, &LlrpReader::GetRoSpecs},
    {M::ADD_ACCESSSPEC, &LlrpReader::AddAccessSpec},
    {M::DELETE_ACCESSSPEC, &LlrpReader::ChangeAccessSpecs},
    {M::ENABLE_ACCESSSPEC, &LlrpReader::ChangeAccessSpecs},
    {M::DISABLE_ACCESSSPEC, &LlrpReader::ChangeAccessSpecs},
    {M::GET_ACCESSSPECS, &LlrpReader::GetAccessSpecs},
    {M::GET_REPORT, &LlrpReader::GetReport},
    {M::KEEPALIVE_ACK, &LlrpReader::Nothing},
    {M::ENABLE_EVENTS_AND_REPORTS, &LlrpReader::Nothing},
};

// held_ takes its limit from options_, not from the moved parameter, so options_ has to be
// declared before held_.
LlrpReader::LlrpReader(ReaderOptions options, Module& module)
    : options_(std::move(options)), module_(module), held_(options_.reportBuffer) {
    FactoryDefaults();
}

// Serves both the constructor and ResetToFactoryDefault. It leaves the ROSpecs, the AccessSpecs
// and configState_ alone and does not talk to the module.
void LlrpReader::FactoryDefaults() {
    select_.reset();
    reportSpec_ = DefaultReportSpec();
    events_ = {};
    events_[kRoSpecEvent] = true;
    events_[kExceptionEvent] = true;
    keepaliveType_ = 0;
    keepaliveMs_ = 0;
    // The highest power: an index counts from 1, so a map of 0 to 30 has 31 levels and index 31
    // stands for the value 30. The module gets it with the next AISpec that names no power.
    powerIndex_ = options_.power.Levels();
    antennaConfig_ = Node(
        P::AntennaConfiguration, {1u},
        {Node(P::RFReceiver, {1u}), Node(P::RFTransmitter, {1u, 1u, powerIndex_}),
         Node(P::C1G2InventoryCommand, {0u},
              {Node(P::C1G2RFControl, {0u, 0u}), Node(P::C1G2SingulationControl, {0u, 0u, 0u})})});
    accessReportSpec_ = Node(P::AccessReportSpec, {0u});
}

void LlrpReader::Send(Node body, uint32_t id) {
    outbox_.push_back(Message{.version = 1, .id = id, .body = std::move(body)});
}

void LlrpReader::Event(Node event, Time now) {
    Node data(P::ReaderEventNotificationData, {},
              {Node(P::UTCTimestamp, {static_cast<uint64_t>(now.utcUs)}), std::move(event)});
    // What the reader sends on its own takes an id from nextId_; an answer repeats the id of its
    // request.
    Send(Node(M::READER_EVENT_NOTIFICATION, {}, {std::move(data)}), nextId_++);
}

std::vector<Message> LlrpReader::TakeOutbox() {
    std::vector<Message> out;
    // The swap leaves outbox_ empty, so each message is handed out once.
    out.swap(outbox_);
    return out;
}

// --- connections -------------------------------------------------------------

void LlrpReader::Connect(Time now) {
    connected_ = true;
    close_ = false;
    Event(Node(P::ConnectionAttemptEvent, {0u}), now);
    keepaliveDue_ = now.monoUs + int64_t{keepaliveMs_} * 1000;
}

// Returned instead of queued: outbox_ belongs to the client already connected, and this message is
// for the one turned away.
Message LlrpReader::Refusal(Time now) {
    // Failed_A_Client_Initiated_Connection_Already_Exists.
    Node data(P::ReaderEventNotificationData, {},
              {Node(P::UTCTimestamp, {static_cast<uint64_t>(now.utcUs)}),
               Node(P::ConnectionAttemptEvent, {2u})});
    return Message{.version = 1,
                   .id = nextId_++,
                   .body = Node(M::READER_EVENT_NOTIFICATION, {}, {std::move(data)})};
}

void LlrpReader::Disconnect(Time now) {
    // Disabling comes before the clearing, because the end of an active run may still queue
    // reports and events, and no client is left to take them. The ROSpecs themselves stay in the
    // list.
    for (RoSpec& ro : rospecs_) Apply(ro, RoEvent::Disable, now);
    held_.Clear();
    outbox_.clear();
    connected_ = false;
    close_ = false;
}

// --- messages ----------------------------------------------------------------

void LlrpReader::Receive(const codec::Decoded& decoded, Time now) {
    const Message& message = decoded.message;
    const codec::Desc* desc = codec::FindMessage(message.body.type);
    const Handler* handler = nullptr;
    for (const Handler& h : kHandlers) {
        if (h.type == message.body.type) handler = &h;
    }
    Answer answer;
    // A handler runs only for a message that decoded without a fault and holds no Custom
    // parameter.
    if (decoded.fault) {
        answer.fault = decoded.fault;
    } else if (handler == nullptr) {
        answer.fault = MessageFault(
            codec::M_UnsupportedMessage,
            std::string(desc ? desc->name : "this message") + " is not supported by the reader");
    } else {
        Path path;
        answer.fault = FindCustom(message.body, path);
        if (!answer.fault) (this->*handler->handle)(message, now, answer);
    }
    // A message version the reader does not speak, or one it does not
    // know or take, is answered with an ERROR_MESSAGE; a request with its
    // response, when it has one.
    bool known =
        decoded.fault == std::nullopt || (decoded.fault->status != codec::M_UnsupportedVersion &&
                                          decoded.fault->status != codec::M_UnsupportedMessage);
    // A response type of 0 means that there is none to send: a plain KEEPALIVE_ACK then ends here
    // in silence, while one with a Custom parameter is answered with an ERROR_MESSAGE.
    uint16_t response = known && handler != nullptr && desc != nullptr ? desc->response : 0;
    if (response == 0 && !answer.fault) return;
    Node body(response != 0 ? response : uint16_t{M::ERROR_MESSAGE});
    body.children.push_back(answer.fault ? codec::StatusOf(*answer.fault) : codec::StatusOf());
    for (Node& parameter : answer.parameters) body.children.push_back(std::move(parameter));
    // Queued after whatever the handler sent itself, so the start event of a START_ROSPEC goes out
    // ahead of its response.
    Send(std::move(body), message.id);
}

// Works from the header alone, whose id ties the error to the client's message. The connection
// stays open.
void LlrpReader::ReceiveOversized(const codec::Header& header, uint32_t cap, Time) {
    Node body(M::ERROR_MESSAGE, {},
              {codec::StatusOf(codec::A_OutOfRange, "a message of " + Str(header.length) +
                                                        " bytes is over the reader's limit of " +
                                                        Str(cap))});
    Send(std::move(body), header.id);
}

// With such a length the start of the next message cannot be found, so the connection has to end:
// the error goes out first, then the close event.
void LlrpReader::ReceiveBroken(const codec::Header& header, Time now) {
    Node body(M::ERROR_MESSAGE, {},
              {codec::StatusOf(codec::A_Invalid, "a message length of " + Str(header.length) +
                                                     " is below the 10 bytes of its header")});
    Send(std::move(body), header.id);
    Closing(now);
    close_ = true;
}

void LlrpReader::Nothing(const Message&, Time, Answer&) {}

void LlrpReader::CloseConnection(const Message&, Time, Answer&) {
    // Only a mark: Receive queues the response after this returns, so the connection must not be
    // dropped here.
    close_ = true;
}

void LlrpReader::GetCapabilities(const Message& message, Time, Answer& answer) {
    uint64_t requested =
        message.body.Number(MessageField(M::GET_READER_CAPABILITIES, "RequestedData"));
    // RequestedData 0 asks for all parts, another value for that part alone.
    auto want = [&](uint64_t part) { return requested == 0 || requested == part; };
    if (want(1))
        answer.parameters.push_back(GeneralDeviceCapabilities(options_, module_.FirmwareVersion()));
    if (want(2)) answer.parameters.push_back(LlrpCapabilities(options_));
    if (want(3)) answer.parameters.push_back(RegulatoryCapabilities(options_));
    if (want(4)) answer.parameters.push_back(C1G2LlrpCapabilities());
}

void LlrpReader::GetConfig(const Message& message, Time, Answer& answer) {
    const Node& body = message.body;
    uint64_t antenna = body.Number(MessageField(M::GET_READER_CONFIG, "AntennaID"));
    uint64_t requested = body.Number(MessageField(M::GET_READER_CONFIG, "RequestedData"));
    // Antenna 0, which stands for all antennas, passes as well as 1.
    if (antenna > 1) {
        answer.fault = FieldFault({}, 0, codec::A_OutOfRange,
                                  "antenna " + Str(antenna) + ": the reader has antenna 1 only");
        return;
    }
    for (int field : {2, 3}) {
        if (body.Number(field) != 0) {
            answer.fault =
                FieldFault({}, field, codec::A_OutOfRange, "the reader has no GPIO ports");
            return;
        }
    }
    auto want = [&](uint64_t part) { return requested == 0 || requested == part; };
    auto& out = answer.parameters;
    if (want(1)) {
        std::vector<uint32_t> id(options_.readerId.begin(), options_.readerId.end());
        // A char may be signed, so a byte of 0x80 can arrive here as 0xFFFFFF80; the mask brings
        // it back to 0x80.
        for (uint32_t& byte : id) byte &= 0xFF;
        out.push_back(Node(P::Identification, {0u, id}));
    }
    if (want(2)) out.push_back(Node(P::AntennaProperties, {1u, 1u, 0u}));
    if (want(3)) {
        // The module's power as it is now, where it answers.
        uint8_t power = 0;
        if (module_.Available() && module_.GetPower(power) == kOk && power >= options_.power.min &&
            power <= options_.power.max) {
            // The table index counts from 1 at the lowest power: with min 5, a power of 20 is
            // index 16. A value outside the map, or no answer, leaves the last known index.
            powerIndex_ = static_cast<uint16_t>(power - options_.power.min + 1);
        }
        // The power is written into a copy, so the stored configuration is not altered by a query.
        Node config = antennaConfig_;
        for (Node& child : config.children) {
            if (child.type == P::RFTransmitter) child.fields[2] = codec::Value(powerIndex_);
        }
        out.push_back(config);
    }
    if (want(5)) {
        Node events(P::ReaderEventNotificationSpec);
        for (size_t type = 0; type < events_.size(); ++type)
            events.children.push_back(
                Node(P::EventNotificationState, {type, events_[type] ? 1u : 0u}));
        out.push_back(events);
    }
    if (want(4)) out.push_back(reportSpec_.node);
    if (want(6)) out.push_back(accessReportSpec_);
    if (want(7)) out.push_back(Node(P::LLRPConfigurationStateValue, {configState_}));
    if (want(8)) out.push_back(Node(P::KeepaliveSpec, {keepaliveType_, keepaliveMs_}));
    if (want(11)) out.push_back(Node(P::EventsAndReports, {0u}));
}

bool LlrpReader::PowerUp(uint16_t index) {
    if (!module_.Available()) return false;
    // The reverse of the index in GetConfig: with min 5, index 16 gives 5 + 16 - 1 = 20. The index
    // has to lie between 1 and Levels().
    return module_.SetPower(static_cast<uint8_t>(options_.power.min + index - 1)) == kOk;
}

void LlrpReader::SetConfig(const Message& message, Time now, Answer& answer) {
    const Node& body = message.body;
    // Everything is checked before anything changes.
    std::optional<uint16_t> power;
    for (const Node& child : body.children) {
        switch (child.type) {
            case P::AntennaProperties:
                answer.fault = ParameterFault({}, child.type, codec::M_UnsupportedParameter,
                                              "the antenna's properties are fixed");
                return;
            case P::GPOWriteData:
            case P::GPIPortCurrentState:
                answer.fault = FieldFault({child.type}, 0, codec::A_OutOfRange,
                                          "the reader has no GPIO ports");
                return;
            case P::AntennaConfiguration:
                // This check has to catch a filter that SelectOf refuses, since the second pass
                // takes SelectOf's result without looking for a fault.
                if (auto fault = CheckAntennaConfiguration(child, {}, options_)) {
                    answer.fault = fault;
                    return;
                }
                if (const Node* transmitter = child.Find(P::RFTransmitter))
                    power = static_cast<uint16_t>(transmitter->Number(2));
                break;
            case P::KeepaliveSpec:
                // A periodic keepalive of 0 ms is refused because keepaliveMs_ uses 0 for "none".
                if (child.Number(0) == 1 && child.Number(1) == 0) {
                    answer.fault = FieldFault({P::KeepaliveSpec}, 1, codec::A_OutOfRange,
                                              "a keepalive period of 0 ms");
                    return;
                }
                break;
            default:
                break;
        }
    }
    // The power goes to the module now, unless an inventory holds it: then
    // with the next one.
    if (power && !(run_ && run_->inventory) && !PowerUp(*power)) {
        // Nothing has been stored at this point, so a power the module refuses leaves the old
        // configuration whole.
        answer.fault = MessageFault(codec::R_DeviceError, "the module did not take the power");
        return;
    }
    // The reset comes before the message's own parameters, which then override the defaults.
    if (body.Number(MessageField(M::SET_READER_CONFIG, "ResetToFactoryDefault"))) FactoryDefaults();
    for (const Node& child : body.children) {
        switch (child.type) {
            case P::ReaderEventNotificationSpec:
                for (const Node& state : child.children) {
                    uint64_t type = state.Number(0);
                    // Event types past the end of the array are skipped without a fault.
                    if (type < events_.size()) events_[type] = state.Number(1) != 0;
                }
                break;
            case P::AntennaConfiguration:
                // A command without a filter clears select_, while a configuration without a
                // command leaves it alone. std::get throws if SelectOf returns a fault, so this
                // relies on the first pass.
                if (const Node* command = child.Find(P::C1G2InventoryCommand))
                    select_ = std::get<std::optional<SelectRecord>>(SelectOf(*command, {}));
                for (const Node& part : child.children) {
                    // Only the parts present in the message are replaced: one that carries just an
                    // RFTransmitter leaves the receiver and the inventory command as they were.
                    auto same = std::ranges::find_if(antennaConfig_.children, [&](const Node& n) {
                        return n.type == part.type;
                    });
                    if (same != antennaConfig_.children.end()) *same = part;
                }
                break;
            case P::ROReportSpec:
                reportSpec_ = ReportSpecOf(child);
                break;
            case P::AccessReportSpec:
                accessReportSpec_ = child;
                break;
            case P::KeepaliveSpec:
                keepaliveType_ = static_cast<uint8_t>(child.Number(0));
                keepaliveMs_ = keepaliveType_ == 1 ? static_cast<uint32_t>(child.Number(1)) : 0;
                // The new period counts from now, not from the last keepalive sent.
                keepaliveDue_ = now.monoUs + int64_t{keepaliveMs_} * 1000;
                break;
            default:
                break;
        }
    }
    // Stored after the possible reset, which sets the index to the highest level.
    if (power) powerIndex_ = *power;
    // Counts the accepted configurations, and GetConfig reports it, so a client can tell that
    // something changed. Refused requests return before this.
    ++configState_;
}

// --- ROSpecs -----------------------------------------------------------------

RoSpec* LlrpReader::Find(uint32_t id) {
    // The pointer leads into rospecs_, so it is void once an ROSpec is added or removed. Code that
    // may have removed one has to look it up again.
    auto found = std::ranges::find_if(rospecs_, [&](const RoSpec& s) { return s.id == id; });
    return found == rospecs_.end() ? nullptr : &*found;
}

void LlrpReader::AddRoSpec(const Message& message, Time, Answer& answer) {
    auto parsed = ParseRoSpec(*message.body.Find(P::ROSpec), options_);
    if (auto* fault = std::get_if<codec::Fault>(&parsed)) {
        answer.fault = *fault;
        return;
    }
    RoSpec& ro = std::get<RoSpec>(parsed);
    // An ID already held is reported as such even when the list is full.
    if (Find(ro.id)) {
        answer.fault =
            FieldFault({P::ROSpec}, 0, codec::A_Invalid, "ROSpec " + Str(ro.id) + " exists");
    } else if (rospecs_.size() >= options_.maxRoSpecs) {
        answer.fault =
            ParameterFault({}, P::ROSpec, codec::M_OverflowParameter,
                           "the reader holds " + Str(options_.maxRoSpecs) + " ROSpecs at most");
    } else {
        rospecs_.push_back(std::move(ro));
    }
}

void LlrpReader::ChangeRoSpecs(const Message& message, Time now, Answer& answer) {
    uint16_t type = message.body.type;
    uint32_t id = static_cast<uint32_t>(message.body.Number(0));
    RoEvent event = type == M::DELETE_ROSPEC   ? RoEvent::Delete
                    : type == M::START_ROSPEC  ? RoEvent::Start
                    : type == M::STOP_ROSPEC   ? RoEvent::Stop
                    : type == M::ENABLE_ROSPEC ? RoEvent::Enable
                                               : RoEvent::Disable;
    // ID 0 means all ROSpecs for delete, enable and disable. Start and stop need a single one, so
    // for them 0 is looked up like any other ID.
    bool all = id == 0 && event != RoEvent::Start && event != RoEvent::Stop;
    if (!all && Find(id) == nullptr) {
        answer.fault = FieldFault({}, 0, codec::A_Invalid, "no ROSpec " + Str(id));
        return;
    }
    if (event == RoEvent::Start) {
        // Only another active ROSpec is refused here; starting the one that already runs is left
        // to Apply.
        if (run_ && run_->id != id) {
            answer.fault =
                FieldFault({}, 0, codec::A_Invalid, "ROSpec " + Str(run_->id) + " is active");
            return;
        }
        if (!module_.Available()) {
            answer.fault = MessageFault(codec::R_DeviceError, "the module is not available");
            return;
        }
    }
    // The IDs are collected first because a delete erases from rospecs_, which would break a loop
    // over the list itself.
    std::vector<uint32_t> ids;
    for (const RoSpec& ro : rospecs_) {
        if (all || ro.id == id) ids.push_back(ro.id);
    }
    for (uint32_t each : ids) {
        RoSpec* ro = Find(each);
        // The first refusal ends the request with a fault; ROSpecs changed before it stay changed.
        if (!Apply(*ro, event, now)) {
            static constexpr const char* kStates[] = {"disabled", "inactive", "active"};
            answer.fault =
                FieldFault({}, 0, codec::A_Invalid,
                           "ROSpec " + Str(each) + " is " + kStates[static_cast<int>(ro->state)]);
            return;
        }
        // Looked up again, since a delete has just removed it and ro would dangle.
        ro = Find(each);
        if (ro && event == RoEvent::Disable) ro->nextStartUs = 0;
        if (ro && event == RoEvent::Enable && ro->state == RoState::Inactive) {
            // Armed only when no start is pending, so enabling an ROSpec twice does not shift its
            // schedule.
            if (ro->periodic && ro->nextStartUs == 0) Arm(*ro, now);
            // When several immediate ROSpecs are enabled at once, the first one that starts holds
            // the module and the others stay inactive.
            if (ro->immediate && !run_ && module_.Available()) Apply(*ro, RoEvent::Start, now);
        }
    }
}

void LlrpReader::GetRoSpecs(const Message&, Time, Answer& answer) {
    for (const RoSpec& ro : rospecs_) {
        // The stored node keeps the state it was added with, so the current one is written into a
        // copy.
        Node node = ro.node;
        node.fields[ParameterField(P::ROSpec, "CurrentState")] =
            codec::Value(static_cast<uint8_t>(ro.state));
        answer.parameters.push_back(std::move(node));
    }
}

// --- AccessSpecs ---------------------------------------------------------------

void LlrpReader::AddAccessSpec(const Message& message, Time, Answer& answer) {
    auto parsed = ParseAccessSpec(*message.body.Find(P::AccessSpec));
    if (auto* fault = std::get_if<codec::Fault>(&parsed)) {
        answer.fault = *fault;
        return;
    }
    AccessSpec& access = std::get<AccessSpec>(parsed);
    auto same =
        std::ranges::find_if(accessSpecs_, [&](const AccessSpec& s) { return s.id == access.id; });
    if (same != accessSpecs_.end()) {
        answer.fault = FieldFault({P::AccessSpec}, 0, codec::A_Invalid,
                                  "AccessSpec " + Str(access.id) + " exists");
    } else if (accessSpecs_.size() >= options_.maxAccessSpecs) {
        answer.fault = ParameterFault(
            {}, P::AccessSpec, codec::M_OverflowParameter,
            "the reader holds " + Str(options_.maxAccessSpecs) + " AccessSpecs at most");
    } else if (access.operations.size() > options_.maxOpSpecsPerAccessSpec) {
        answer.fault =
            ParameterFault({P::AccessSpec}, P::AccessCommand, codec::M_OverflowParameter,
                           "more than " + Str(options_.maxOpSpecsPerAccessSpec) + " OpSpecs");
    } else {
        accessSpecs_.push_back(std::move(access));
    }
}

void LlrpReader::ChangeAccessSpecs(const Message& message, Time now, Answer& answer) {
    uint16_t type = message.body.type;
    uint32_t id = static_cast<uint32_t>(message.body.Number(0));
    bool any = false;
    // Goes by index because erasing moves the next AccessSpec into place i, which is then looked
    // at without advancing.
    for (size_t i = 0; i < accessSpecs_.size();) {
        AccessSpec& access = accessSpecs_[i];
        if (id != 0 && access.id != id) {
            ++i;
            continue;
        }
        any = true;
        if (type == M::DELETE_ACCESSSPEC) {
            // The held results go out before the AccessSpec is erased, as access is void
            // afterwards.
            EndAccessSpec(access, now);
            accessSpecs_.erase(accessSpecs_.begin() + static_cast<ptrdiff_t>(i));
            continue;
        }
        access.active = type == M::ENABLE_ACCESSSPEC;
        ++i;
    }
    // ID 0 with no AccessSpecs at all is a success, not a fault.
    if (!any && id != 0)
        answer.fault = FieldFault({}, 0, codec::A_Invalid, "no AccessSpec " + Str(id));
}

void LlrpReader::GetAccessSpecs(const Message&, Time, Answer& answer) {
    for (const AccessSpec& access : accessSpecs_) {
        Node node = access.node;
        node.fields[3] = codec::Value(access.active ? 1u : 0u);
        answer.parameters.push_back(std::move(node));
    }
}

// An AccessSpec ends: the results it held for its end go out.
void LlrpReader::EndAccessSpec(AccessSpec& access, Time) {
    auto held = accessHeld_.find(access.id);
    // Results are held only for an AccessSpec that reports at its end; for the others nothing is
    // sent here.
    if (held == accessHeld_.end()) return;
    Node report(M::RO_ACCESS_REPORT);
    for (const Sighting& sighting : held->second)
        report.children.push_back(TagReportDataOf(sighting));
    accessHeld_.erase(held);
    if (!report.children.empty()) Send(std::move(report), nextId_++);
}

// The first active AccessSpec for this ROSpec whose target matches the tag
// runs its operations: the inventory stops (the module is busy while it
// runs), each operation goes to the tag by its PC+EPC, and the inventory
// starts again. The results join the tag's report, or wait for the
// AccessSpec's end.
void LlrpReader::Access(const Sighting& sighting, Time now) {
    auto access = std::ranges::find_if(accessSpecs_, [&](const AccessSpec& s) {
        return s.active && (s.roSpecId == 0 || s.roSpecId == run_->id) &&
               Matches(s, sighting.pcEpc);
    });
    // The insertion comes last in the test, so only a tag that some AccessSpec matched is marked.
    // A marked tag is not accessed again in this run, which keeps a tag in view from being written
    // over and over.
    if (access == accessSpecs_.end() || !run_->accessed.insert(sighting.pcEpc).second) return;
    module_.StopInventory();
    run_->inventory = false;
    std::vector<Node> results;
    for (const Operation& operation : access->operations)
        results.push_back(ResultOf(operation, module_.Access(operation, sighting.pcEpc)));
    // Counts tags, not operations: three OpSpecs run on one tag add 1.
    ++access->done;
    if (access->reportAtEnd) {
        Sighting kept = sighting;
        kept.accessSpecId = access->id;
        kept.results = std::move(results);
        auto& held = accessHeld_[access->id];
        // Held results obey the same limit as the report buffer; past it they are dropped.
        if (held.size() < options_.reportBuffer) held.push_back(std::move(kept));
    } else {
        held_.AddResults(sighting, access->id, std::move(results));
    }
    // A count of 0 sets no limit. With a count of 2, the second tag accessed ends the AccessSpec
    // and removes it, so the iterator must not be used below.
    if (access->operationCount != 0 && access->done >= access->operationCount) {
        EndAccessSpec(*access, now);
        accessSpecs_.erase(access);
    }
    if (module_.StartInventory() == kOk) {
        run_->inventory = true;
    } else if (RoSpec* ro = Find(run_->id)) {
        // Without an inventory the run cannot go on. Done ends it and clears run_, which is why
        // OnTag tests run_ after calling this.
        Apply(*ro, RoEvent::Done, now);
    }
}

bool LlrpReader::Apply(RoSpec& ro, RoEvent event, Time now) {
    RoStep step = NextStep(ro.state, event);
    if (step.actions & kRoRefuse) return false;
    // Copied because the removal below compares IDs while it moves the elements of rospecs_, and
    // ro refers to one of them. After a delete the caller's reference is void.
    uint32_t id = ro.id;
    if (step.actions & kRoEnd) End(now);
    // The state changes before Begin: if the start fails, StartSpec applies Done to this same
    // ROSpec, which has to find it in its new state. True therefore means that the event was
    // accepted, not that the inventory runs.
    ro.state = step.next;
    if (step.actions & kRoBegin) Begin(ro, now);
    if (step.actions & kRoRemove)
        std::erase_if(rospecs_, [&](const RoSpec& s) { return s.id == id; });
    return true;
}

void LlrpReader::Begin(RoSpec& ro, Time now) {
    // The report settings are copied for the whole run, so a SET_READER_CONFIG during it takes
    // effect with the next one.
    run_ = Run{.id = ro.id,
               .aiIndex = 0,
               .startUs = now.monoUs,
               .aiStartUs = now.monoUs,
               .inventory = false,
               .report = ro.report.value_or(reportSpec_)};
    // Sent before the inventory starts, so that a failed start still gives the client a start
    // event followed by an end event.
    if (events_[kRoSpecEvent]) Event(Node(P::ROSpecEvent, {0u, ro.id, 0u}), now);
    StartSpec(now);
}

// Starts the inventory of the run's current AISpec, with its power.
void LlrpReader::StartSpec(Time now) {
    RoSpec* ro = Find(run_->id);
    run_->aiStartUs = now.monoUs;
    // The tags seen, the quiet time and the rounds belong to one AISpec, so they begin anew even
    // when the inventory keeps running.
    run_->seen.clear();
    run_->lastNewUs = now.monoUs;
    run_->rounds = 0;
    const AiSpec& ai = ro->aiSpecs[run_->aiIndex];
    uint16_t power = ai.powerIndex.value_or(powerIndex_);
    // ai.select is an optional within an optional: an AISpec may say nothing, and select_ applies,
    // or say expressly that it wants no filter.
    std::optional<SelectRecord> select = ai.select.value_or(select_);
    // An AISpec with another power or filter than the one before needs the
    // inventory stopped while the module takes them.
    if (run_->inventory) {
        if (power == run_->power && SameSelect(select, run_->select)) return;
        module_.StopInventory();
        run_->inventory = false;
    }
    run_->power = power;
    run_->select = select;
    // Power and filter go in before the inventory starts, and the first failure skips the rest.
    // The run then ends through Done, which clears run_, so callers must not use run_ after this
    // without a test.
    if (PowerUp(power) && module_.SetSelect(select) == kOk && module_.StartInventory() == kOk) {
        run_->inventory = true;
        return;
    }
    Apply(*ro, RoEvent::Done, now);
}

// The current AISpec has ended: its report and event.
void LlrpReader::EndSpec(Time now) {
    // The report trigger is 1 for a report at the end of each AISpec and 2 for one at the end of
    // the ROSpec, which End and Again handle.
    if (run_->report.trigger == 1) SendReport();
    if (events_[kAiSpecEvent]) {
        // LLRP counts the specs of an ROSpec from 1, aiIndex from 0.
        Event(Node(P::AISpecEvent, {0u, run_->id, static_cast<uint16_t>(run_->aiIndex + 1)}), now);
    }
}

// The run ends: the inventory stops, the last AISpec and the ROSpec end.
void LlrpReader::End(Time now) {
    if (!run_) return;
    // The inventory stops before the reports are built. The AISpec's report and event then precede
    // those of the ROSpec, and run_ has to live until EndSpec has read it.
    if (run_->inventory) module_.StopInventory();
    run_->inventory = false;
    EndSpec(now);
    if (run_->report.trigger == 2) SendReport();
    uint32_t id = run_->id;
    run_.reset();
    if (events_[kRoSpecEvent]) Event(Node(P::ROSpecEvent, {1u, id, 0u}), now);
}

// --- reports -----------------------------------------------------------------

void LlrpReader::TakeHeld(Node& report) {
    for (const Sighting& sighting : held_.Take())
        report.children.push_back(TagReportDataOf(sighting));
    // An emptied buffer may warn and overflow anew.
    bufferWarned_ = false;
    bufferOverflowed_ = false;
}

void LlrpReader::SendReport() {
    if (held_.Size() == 0) return;
    Node report(M::RO_ACCESS_REPORT);
    TakeHeld(report);
    Send(std::move(report), nextId_++);
}

void LlrpReader::GetReport(const Message&, Time, Answer&) {
    // Unlike SendReport, this sends a report even when nothing is held, so a client that asks gets
    // an answer.
    Node report(M::RO_ACCESS_REPORT);
    TakeHeld(report);
    Send(std::move(report), nextId_++);
}

// The buffer's events: a warning once it is nearly full, an overflow once
// it drops a tag; each once until the buffer is emptied.
void LlrpReader::HeldChanged(Time now) {
    uint64_t dropped = held_.Dropped();
    bool newDrops = dropped > droppedSeen_;
    // Updated even when the buffer events are off, so that switching them on later does not
    // announce old drops.
    droppedSeen_ = dropped;
    if (!events_[kBufferEvent]) return;
    // With a buffer of 10000 the warning comes at 9000 tags: 8999 still gives 89 percent in whole
    // numbers. A limit of 0 counts as full, which avoids a division by zero.
    size_t level = options_.reportBuffer == 0 ? 100 : held_.Size() * 100 / options_.reportBuffer;
    if (!bufferWarned_ && level >= kWarningLevel) {
        bufferWarned_ = true;
        Event(Node(P::ReportBufferLevelWarningEvent, {level}), now);
    }
    if (!bufferOverflowed_ && newDrops) {
        bufferOverflowed_ = true;
        Event(Node(P::ReportBufferOverflowErrorEvent), now);
    }
}

void LlrpReader::OnTag(std::span<const uint8_t> pcEpc, Time now) {
    // Tags still in the queue when a run has ended are ignored here.
    if (!run_ || !run_->inventory) return;
    RoSpec* ro = Find(run_->id);
    Sighting sighting{
        .pcEpc = std::string(pcEpc.begin(), pcEpc.end()),
        .roSpecId = run_->id,
        .specIndex = static_cast<uint16_t>(run_->aiIndex + 1),
        .inventoryParameterSpecId = ro->aiSpecs[run_->aiIndex].inventoryParameterSpecId,
        .contents = run_->report.contents,
        .firstUs = now.utcUs,
        .lastUs = now.utcUs,
        .count = 1};
    // Added before the access, whose results join this entry, and before the count is tested, so
    // that tag and results go out in one report.
    held_.Add(sighting);
    if (!accessSpecs_.empty()) {
        Access(sighting, now);
        if (!run_) return;  // the inventory did not start again
    }
    // Only a tag new to this AISpec restarts the quiet time; repeated sightings do not.
    if (run_->seen.insert(std::string(pcEpc.begin(), pcEpc.end())).second)
        run_->lastNewUs = now.monoUs;
    // n is the number of held tags that sends a report early; 0 sets no such number.
    if (run_->report.trigger != 0 && run_->report.n != 0 && held_.Size() >= run_->report.n)
        SendReport();
    // Comes after the report above, so a buffer that was just emptied does not warn.
    HeldChanged(now);
    const auto& observation = ro->aiSpecs[run_->aiIndex].observation;
    // Counts different tags, not sightings: with tags set to 3, one tag seen three times does not
    // end the AISpec, but the third different one does.
    if (observation && observation->type == Observation::kTags && observation->tags != 0 &&
        run_->seen.size() >= observation->tags) {
        NextSpec(now);
    }
}

void LlrpReader::OnRoundEnd(Time now) {
    if (!run_ || !run_->inventory) return;
    ++run_->rounds;
    const auto& observation = Find(run_->id)->aiSpecs[run_->aiIndex].observation;
    if (observation && observation->type == Observation::kAttempts && observation->attempts != 0 &&
        run_->rounds >= observation->attempts) {
        // The last step on purpose, since NextSpec may end the run.
        NextSpec(now);
    }
}

void LlrpReader::OnModuleLost(const std::string& why, Time now) {
    if (events_[kExceptionEvent])
        Event(Node(P::ReaderExceptionEvent, {"the module was lost: " + why}), now);
}

void LlrpReader::OnModuleRecovered(Time now) {
    if (events_[kExceptionEvent]) Event(Node(P::ReaderExceptionEvent, {"the module is back"}), now);
}

void LlrpReader::Closing(Time now) {
    if (connected_) Event(Node(P::ConnectionCloseEvent), now);
}

void LlrpReader::OnInventoryEnded(int32_t, Time now) {
    if (!run_ || !run_->inventory) return;
    // Cleared first, so that End does not stop an inventory that has already ended. One stopped on
    // purpose is not reported here.
    run_->inventory = false;
    if (RoSpec* ro = Find(run_->id)) Apply(*ro, RoEvent::Done, now);
}

// --- timers ------------------------------------------------------------------

std::optional<int64_t> LlrpReader::NextDeadline() const {
    std::optional<int64_t> next;
    // Keeps the earliest time offered. The conditions have to match those of OnTimer: a time
    // missing here would be acted on late, and one that OnTimer does not handle would wake the
    // loop again and again.
    auto consider = [&](int64_t at) { next = next ? std::min(*next, at) : at; };
    if (connected_ && keepaliveMs_ != 0) consider(keepaliveDue_);
    if (run_) {
        for (const RoSpec& ro : rospecs_) {
            if (ro.id != run_->id) continue;
            if (ro.durationMs != 0) consider(run_->startUs + int64_t{ro.durationMs} * 1000);
            const AiSpec& ai = ro.aiSpecs[run_->aiIndex];
            if (ai.durationMs != 0) consider(run_->aiStartUs + int64_t{ai.durationMs} * 1000);
            if (ai.observation && ai.observation->timeoutMs != 0)
                consider(run_->aiStartUs + int64_t{ai.observation->timeoutMs} * 1000);
            if (ai.observation && ai.observation->type == Observation::kQuiet)
                consider(run_->lastNewUs + int64_t{ai.observation->quietMs} * 1000);
        }
    }
    for (const RoSpec& ro : rospecs_) {
        // A start that is overdue yields a time in the past, so the loop calls OnTimer again at
        // once.
        if (ro.state == RoState::Inactive && ro.nextStartUs != 0) consider(ro.nextStartUs);
    }
    return next;
}

void LlrpReader::OnTimer(Time now) {
    if (connected_ && keepaliveMs_ != 0 && now.monoUs >= keepaliveDue_) {
        Send(Node(M::KEEPALIVE), nextId_++);
        // Counts from now instead of the time it was due, so a loop that fell behind sends one
        // keepalive, not a burst.
        keepaliveDue_ = now.monoUs + int64_t{keepaliveMs_} * 1000;
    }
    // A duration of 0 means no limit, so it does not pass.
    auto passed = [&](int64_t from, uint32_t ms) {
        return ms != 0 && now.monoUs >= from + int64_t{ms} * 1000;
    };
    if (run_) {
        RoSpec* ro = Find(run_->id);
        const AiSpec& ai = ro->aiSpecs[run_->aiIndex];
        const auto& observation = ai.observation;
        // The ROSpec's own duration is tested first: when both limits have passed, the whole run
        // ends instead of moving to another AISpec.
        if (passed(run_->startUs, ro->durationMs)) {
            Apply(*ro, RoEvent::Done, now);
        } else if (passed(run_->aiStartUs, ai.durationMs) ||
                   (observation && passed(run_->aiStartUs, observation->timeoutMs)) ||
                   (observation && observation->type == Observation::kQuiet &&
                    now.monoUs >= run_->lastNewUs + int64_t{observation->quietMs} * 1000)) {
            NextSpec(now);
        }
    }
    // A periodic start that is due; one that finds another ROSpec active
    // is skipped, and the next one is armed all the same.
    for (RoSpec& ro : rospecs_) {
        if (ro.state != RoState::Inactive || ro.nextStartUs == 0 || now.monoUs < ro.nextStartUs)
            continue;
        int64_t period = int64_t{ro.periodic->periodMs} * 1000;
        // The next start counts from the planned time, so delays do not add up: due at 10 s with a
        // period of 5 s, it moves to 15 s even if this runs at 10.2 s. Without a period the start
        // happens once and 0 disarms it.
        ro.nextStartUs = period == 0 ? 0 : ro.nextStartUs + period;
        if (!run_ && module_.Available()) {
            Apply(ro, RoEvent::Start, now);
            return;  // the list may have changed; the next call sees the rest
        }
    }
}

void LlrpReader::NextSpec(Time now) {
    RoSpec* ro = Find(run_->id);
    // For the last AISpec, End or Again calls EndSpec; calling it here as well would report that
    // AISpec twice.
    if (run_->aiIndex + 1 == ro->aiSpecs.size()) {
        if (ro->immediate && ro->durationMs == 0) {
            Again(now);
        } else {
            Apply(*ro, RoEvent::Done, now);
        }
        return;
    }
    EndSpec(now);
    ++run_->aiIndex;
    StartSpec(now);
}

// An ROSpec with an immediate start and a null stop trigger runs until it
// is stopped: when its last AISpec ends it ends and starts again at once,
// with its events and reports, and the inventory goes on through it (a
// restarted inventory would start its round again, and report the same
// first tags over and over).
void LlrpReader::Again(Time now) {
    EndSpec(now);
    if (run_->report.trigger == 2) SendReport();
    if (events_[kRoSpecEvent]) {
        Event(Node(P::ROSpecEvent, {1u, run_->id, 0u}), now);
        Event(Node(P::ROSpecEvent, {0u, run_->id, 0u}), now);
    }
    // run_ is kept, and with it the set of accessed tags, so a tag is not accessed again on the
    // next pass. With a single AISpec the power and filter are unchanged and StartSpec leaves the
    // inventory running.
    run_->aiIndex = 0;
    run_->startUs = now.monoUs;
    StartSpec(now);
}

// The first periodic start: Offset after the UTC time given, or after now;
// one in the past waits for the next period (or comes now, without one).
void LlrpReader::Arm(RoSpec& ro, Time now) {
    const Periodic& p = *ro.periodic;
    int64_t at = now.monoUs + int64_t{p.offsetMs} * 1000;
    // Moves a UTC time onto the monotonic clock by its distance from now: a start 10 s ago becomes
    // now minus 10 s, plus the offset.
    if (p.utcUs) at += *p.utcUs - now.utcUs;
    if (at < now.monoUs && p.periodMs != 0) {
        int64_t period = int64_t{p.periodMs} * 1000;
        // Rounds the delay up to whole periods: 10 s late with a period of 4 s gives 3 periods, so
        // the start falls 12 s after the planned time, 2 s from now.
        at += (now.monoUs - at + period - 1) / period * period;
    }
    // A start in the past without a period becomes due at once.
    ro.nextStartUs = std::max(at, now.monoUs);
}

}  // namespace llrpd
