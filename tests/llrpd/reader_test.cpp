// The LLRP reader's logic against a fake module and a made-up clock: every
// request goes through the codec as a client's bytes would, and every
// answer, report and event is read back from what the reader sends.
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace llrpd {
namespace {

namespace M = codec::M;
namespace P = codec::P;
using codec::Message;
using codec::Node;
using codec::Status;

class FakeModule : public Module {
  public:
    bool available = true;
    bool running = false;
    int starts = 0;
    int stops = 0;
    int32_t startResult = kOk;
    uint8_t power = 20;
    std::vector<uint8_t> powersSet;

    bool Available() const override { return available; }
    std::string FirmwareVersion() const override { return "0102030405060708090A"; }
    int32_t StartInventory() override {
        ++starts;
        running = startResult == kOk;
        return startResult;
    }
    void StopInventory() override {
        ++stops;
        running = false;
    }
    // The operations asked for, with the tag's PC+EPC; each answered with
    // the next outcome given (success when none is left).
    std::vector<std::pair<Operation, std::string>> operations;
    std::vector<OperationOutcome> outcomes;
    OperationOutcome Access(const Operation& operation, const std::string& pcEpc) override {
        operations.emplace_back(operation, pcEpc);
        if (outcomes.empty()) return {};
        OperationOutcome next = outcomes.front();
        outcomes.erase(outcomes.begin());
        return next;
    }
    int32_t SetSelect(const std::optional<SelectRecord>& record) override {
        selects.push_back(record);
        return kOk;
    }
    std::vector<std::optional<SelectRecord>> selects;
    int32_t GetPower(uint8_t& p) override {
        p = power;
        return kOk;
    }
    int32_t SetPower(uint8_t p) override {
        powersSet.push_back(p);
        power = p;
        return kOk;
    }
};

Node Ai(uint8_t stopType = 0, uint32_t durationMs = 0, uint16_t ips = 7,
        std::vector<Node> configs = {}) {
    return Node(P::AISpec, {std::vector<uint32_t>{1}},
                {Node(P::AISpecStopTrigger, {stopType, durationMs}),
                 Node(P::InventoryParameterSpec, {ips, 1u}, std::move(configs))});
}

Node RoSpecNode(uint32_t id, uint8_t start, uint8_t stop, uint32_t durationMs,
                std::vector<Node> ais = {Ai()}, std::optional<Node> report = std::nullopt) {
    Node ro(P::ROSpec, {id, 0u, 0u},
            {Node(P::ROBoundarySpec, {},
                  {Node(P::ROSpecStartTrigger, {start}),
                   Node(P::ROSpecStopTrigger, {stop, durationMs})})});
    for (Node& ai : ais) ro.children.push_back(std::move(ai));
    if (report) ro.children.push_back(*report);
    return ro;
}

// An ROReportSpec: trigger, N and the ten content bits, most significant
// first (ROSpecID ... AccessSpecID).
Node ReportSpecNode(uint8_t trigger, uint16_t n, const char* bits, bool pc = false) {
    std::vector<codec::Value> enables;
    for (int i = 0; i < 10; ++i) enables.push_back(codec::Value(bits[i] == '1' ? 1u : 0u));
    Node selector(P::TagReportContentSelector, enables);
    if (pc) selector.children.push_back(Node(P::C1G2EPCMemorySelector, {0u, 1u}));
    return Node(P::ROReportSpec, {trigger, n}, {selector});
}

Node Events(std::initializer_list<std::pair<uint16_t, bool>> states) {
    Node events(P::ReaderEventNotificationSpec);
    for (auto [type, on] : states)
        events.children.push_back(Node(P::EventNotificationState, {type, on ? 1u : 0u}));
    return events;
}

struct Fixture {
    FakeModule module;
    ReaderOptions options;
    std::optional<LlrpReader> reader;
    Time now{.utcUs = 1'800'000'000'000'000, .monoUs = 5'000'000};
    uint32_t id = 100;

    Fixture() { Start(); }
    void Start() {
        reader.emplace(options, module);
        reader->Connect(now);
        reader->TakeOutbox();
    }
    // Sends a request as bytes and gives everything the reader sent.
    std::vector<Message> Send(Node body, uint8_t version = 1) {
        std::vector<uint8_t> bytes =
            codec::Encode(Message{.version = version, .id = ++id, .body = std::move(body)});
        reader->Receive(codec::Decode(bytes), now);
        return Sent();
    }
    std::vector<Message> Sent() {
        std::vector<Message> out;
        for (const Message& m : reader->TakeOutbox()) {
            // What goes out must encode and decode as itself.
            codec::Decoded back = codec::Decode(codec::Encode(m));
            EXPECT_FALSE(back.fault) << back.fault->text;
            EXPECT_EQ(back.message, m);
            out.push_back(m);
        }
        return out;
    }
    // Sends a request and gives its answer's status code (events may
    // come with the answer).
    uint64_t StatusOf(Node body) {
        uint16_t response = codec::FindMessage(body.type)->response;
        for (const Message& m : Send(std::move(body))) {
            if (m.id == id && m.body.type == response) return m.body.Find(P::LLRPStatus)->Number(0);
        }
        ADD_FAILURE() << "no answer";
        return 0xFFFF;
    }
    void Tag(uint8_t last, size_t epcBytes = 12) {
        std::vector<uint8_t> pcEpc = {0x30, 0x00};
        for (size_t i = 0; i + 1 < epcBytes; ++i) pcEpc.push_back(static_cast<uint8_t>(0xE0 + i));
        pcEpc.push_back(last);
        reader->OnTag(pcEpc, now);
    }
    // Moves the clock on, running the timers that fall due on the way.
    std::vector<Message> Advance(int64_t ms) {
        int64_t until = now.monoUs + ms * 1000;
        while (auto next = reader->NextDeadline()) {
            if (*next > until) break;
            now.utcUs += std::max(*next, now.monoUs) - now.monoUs;
            now.monoUs = std::max(*next, now.monoUs);
            reader->OnTimer(now);
        }
        now.utcUs += until - now.monoUs;
        now.monoUs = until;
        return Sent();
    }
    RoState StateOf(uint32_t rospec) {
        for (const RoSpec& ro : reader->RoSpecs()) {
            if (ro.id == rospec) return ro.state;
        }
        ADD_FAILURE() << "no ROSpec " << rospec;
        return RoState::Disabled;
    }
};

Node Request(uint16_t type, std::vector<codec::Value> fields = {},
             std::vector<Node> children = {}) {
    return Node(type, std::move(fields), std::move(children));
}

// The kinds of what the reader sent, with the ROSpec and AISpec events
// spelled out: "report", "start 1", "end 1", "ai-end 1.2", "keepalive".
std::vector<std::string> Kinds(const std::vector<Message>& messages) {
    std::vector<std::string> kinds;
    for (const Message& m : messages) {
        if (m.body.type == M::RO_ACCESS_REPORT) {
            kinds.push_back("report " + std::to_string(m.body.children.size()));
        } else if (m.body.type == M::KEEPALIVE) {
            kinds.push_back("keepalive");
        } else if (m.body.type == M::READER_EVENT_NOTIFICATION) {
            const Node& data = m.body.children[0];
            if (const Node* e = data.Find(P::ROSpecEvent)) {
                kinds.push_back((e->Number(0) == 0 ? "start " : "end ") +
                                std::to_string(e->Number(1)));
            } else if (const Node* a = data.Find(P::AISpecEvent)) {
                kinds.push_back("ai-end " + std::to_string(a->Number(1)) + "." +
                                std::to_string(a->Number(2)));
            } else if (const Node* c = data.Find(P::ConnectionAttemptEvent)) {
                kinds.push_back("connection " + std::to_string(c->Number(0)));
            } else {
                kinds.push_back("event");
            }
        } else {
            kinds.push_back(codec::FindMessage(m.body.type)->name);
        }
    }
    return kinds;
}

using Kinds_t = std::vector<std::string>;

TEST(LlrpReader, ConnectionEvents) {
    FakeModule module;
    LlrpReader reader(ReaderOptions{}, module);
    Time now{.utcUs = 1'800'000'000'000'000, .monoUs = 1};
    reader.Connect(now);
    auto sent = reader.TakeOutbox();
    ASSERT_EQ(Kinds(sent), (Kinds_t{"connection 0"}));
    EXPECT_EQ(sent[0].body.children[0].Find(P::UTCTimestamp)->Number(0), 1'800'000'000'000'000u);
    EXPECT_EQ(Kinds({reader.Refusal(now)}), (Kinds_t{"connection 2"}));
    EXPECT_TRUE(reader.TakeOutbox().empty());
}

// Each ROSpec message in each state: the state it leaves, whether it is
// refused, and whether the inventory runs.
TEST(LlrpReader, RoSpecStates) {
    struct Case {
        const char* name;
        std::vector<uint16_t> messages;  // after ADD of ROSpec 1 (null triggers)
        uint64_t lastStatus;
        std::optional<RoState> state;  // nothing: deleted
        bool running;
    };
    const Case cases[] = {
        {"added", {}, 0, RoState::Disabled, false},
        {"enabled", {M::ENABLE_ROSPEC}, 0, RoState::Inactive, false},
        {"started", {M::ENABLE_ROSPEC, M::START_ROSPEC}, 0, RoState::Active, true},
        {"stopped",
         {M::ENABLE_ROSPEC, M::START_ROSPEC, M::STOP_ROSPEC},
         0,
         RoState::Inactive,
         false},
        {"disabled while active",
         {M::ENABLE_ROSPEC, M::START_ROSPEC, M::DISABLE_ROSPEC},
         0,
         RoState::Disabled,
         false},
        {"deleted while active",
         {M::ENABLE_ROSPEC, M::START_ROSPEC, M::DELETE_ROSPEC},
         0,
         std::nullopt,
         false},
        {"start while disabled", {M::START_ROSPEC}, codec::M_FieldError, RoState::Disabled, false},
        {"stop while inactive",
         {M::ENABLE_ROSPEC, M::STOP_ROSPEC},
         codec::M_FieldError,
         RoState::Inactive,
         false},
        {"start while active",
         {M::ENABLE_ROSPEC, M::START_ROSPEC, M::START_ROSPEC},
         codec::M_FieldError,
         RoState::Active,
         true},
        {"enable twice", {M::ENABLE_ROSPEC, M::ENABLE_ROSPEC}, 0, RoState::Inactive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(1, 0, 0, 0)})), 0u);
        uint64_t status = 0;
        for (uint16_t type : c.messages) status = f.StatusOf(Request(type, {1u}));
        EXPECT_EQ(status, c.lastStatus);
        if (c.state) {
            EXPECT_EQ(f.StateOf(1), *c.state);
        } else {
            EXPECT_TRUE(f.reader->RoSpecs().empty());
        }
        EXPECT_EQ(f.module.running, c.running);
    }
}

TEST(LlrpReader, RoSpecIdsAndLimits) {
    Fixture f;
    f.options.maxRoSpecs = 2;
    f.Start();
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(1, 0, 0, 0)})), 0u);
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(1, 0, 0, 0)})),
              codec::M_ParameterError);
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(2, 1, 0, 0)})), 0u);
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(3, 0, 0, 0)})),
              codec::M_OverflowParameter);
    // 0 names every ROSpec where a message takes it.
    EXPECT_EQ(f.StatusOf(Request(M::ENABLE_ROSPEC, {0u})), 0u);
    EXPECT_EQ(f.StateOf(1), RoState::Inactive);
    EXPECT_EQ(f.StateOf(2), RoState::Active);  // its start is immediate
    EXPECT_EQ(f.StatusOf(Request(M::START_ROSPEC, {1u})), codec::M_FieldError);  // 2 is active
    EXPECT_EQ(f.StatusOf(Request(M::START_ROSPEC, {0u})), codec::M_FieldError);
    EXPECT_EQ(f.StatusOf(Request(M::DISABLE_ROSPEC, {9u})), codec::M_FieldError);
    auto got = f.Send(Request(M::GET_ROSPECS));
    ASSERT_EQ(got.size(), 1u);
    auto ros = got[0].body.FindAll(P::ROSpec);
    ASSERT_EQ(ros.size(), 2u);
    EXPECT_EQ(ros[0]->Number(2), 1u);  // Inactive
    EXPECT_EQ(ros[1]->Number(2), 2u);  // Active
    EXPECT_EQ(*ros[1], [] {
        Node n = RoSpecNode(2, 1, 0, 0);
        n.fields[2] = codec::Value(2u);
        return n;
    }());
    EXPECT_EQ(f.StatusOf(Request(M::DELETE_ROSPEC, {0u})), 0u);
    EXPECT_TRUE(f.reader->RoSpecs().empty());
    EXPECT_FALSE(f.module.running);
}

// What an ADD_ROSPEC may not ask for, and the parameter or field named.
TEST(LlrpReader, RefusedRoSpecs) {
    using Path = std::vector<uint16_t>;
    struct Case {
        const char* name;
        Node rospec;
        uint64_t status;
        Path path;  // of the innermost ParameterError
        int field;  // -1: a parameter's own fault
    };
    Node transmitter(P::AntennaConfiguration, {1u}, {Node(P::RFTransmitter, {1u, 1u, 99u})});
    auto filtered = [](std::vector<Node> filters) {
        return Node(P::AntennaConfiguration, {1u},
                    {Node(P::C1G2InventoryCommand, {0u}, std::move(filters))});
    };
    auto filter = [](uint64_t bank, uint64_t pointer, uint64_t bits) {
        return Node(P::C1G2Filter, {0u},
                    {Node(P::C1G2TagInventoryMask,
                          {bank, pointer, codec::Value::Bits(bits, std::string(40, '\x30'))})});
    };
    Node survey(P::RFSurveySpec, {1u, 0u, 0u}, {Node(P::RFSurveySpecStopTrigger, {0u, 0u, 0u})});
    const Case cases[] = {
        {"GPI start",
         RoSpecNode(1, 3, 0, 0),
         codec::M_ParameterError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStartTrigger},
         0},
        {"periodic start without its value",
         RoSpecNode(1, 2, 0, 0),
         codec::M_ParameterError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStartTrigger},
         -1},
        {"GPI stop",
         RoSpecNode(1, 0, 2, 0),
         codec::M_ParameterError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStopTrigger},
         0},
        {"GPI AISpec stop",
         RoSpecNode(1, 0, 0, 0, {Ai(2)}),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec, P::AISpecStopTrigger},
         0},
        {"zero duration",
         RoSpecNode(1, 0, 1, 0),
         codec::M_ParameterError,
         {P::ROSpec, P::ROBoundarySpec, P::ROSpecStopTrigger},
         1},
        {"ROSpecID 0", RoSpecNode(0, 0, 0, 0), codec::M_ParameterError, {P::ROSpec}, 0},
        {"power past the table",
         RoSpecNode(1, 0, 0, 0, {Ai(0, 0, 7, {transmitter})}),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec, P::InventoryParameterSpec, P::AntennaConfiguration,
          P::RFTransmitter},
         2},
        {"two filters",
         RoSpecNode(1, 0, 0, 0, {Ai(0, 0, 7, {filtered({filter(1, 32, 8), filter(1, 32, 8)})})}),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec, P::InventoryParameterSpec, P::AntennaConfiguration,
          P::C1G2InventoryCommand},
         -1},
        {"a mask over 255 bits",
         RoSpecNode(1, 0, 0, 0, {Ai(0, 0, 7, {filtered({filter(1, 32, 256)})})}),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec, P::InventoryParameterSpec, P::AntennaConfiguration,
          P::C1G2InventoryCommand, P::C1G2Filter, P::C1G2TagInventoryMask},
         2},
        {"a filter on the reserved bank",
         RoSpecNode(1, 0, 0, 0, {Ai(0, 0, 7, {filtered({filter(0, 0, 8)})})}),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec, P::InventoryParameterSpec, P::AntennaConfiguration,
          P::C1G2InventoryCommand, P::C1G2Filter, P::C1G2TagInventoryMask},
         0},
        {"an RF survey",
         RoSpecNode(1, 0, 0, 0, {survey}),
         codec::M_ParameterError,
         {P::ROSpec},
         -1},
        {"antenna 2",
         [] {
             Node n = RoSpecNode(1, 0, 0, 0);
             n.children[1].fields[0] = codec::Value(std::vector<uint32_t>{1, 2});
             return n;
         }(),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec},
         0},
        {"a custom parameter",
         [] {
             Node n = RoSpecNode(1, 0, 0, 0);
             n.children[1].children.push_back(Node(P::Custom, {25882u, 1u, "x"}));
             return n;
         }(),
         codec::M_ParameterError,
         {P::ROSpec, P::AISpec},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto out = f.Send(Request(M::ADD_ROSPEC, {}, {c.rospec}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].body.type, M::ADD_ROSPEC_RESPONSE);
        const Node* status = out[0].body.Find(P::LLRPStatus);
        EXPECT_EQ(status->Number(0), c.status);
        EXPECT_FALSE(status->fields[1].bytes.empty());
        // Down the chain of ParameterErrors to the one at fault.
        const Node* at = status;
        for (uint16_t type : c.path) {
            at = at->Find(P::ParameterError);
            ASSERT_NE(at, nullptr);
            EXPECT_EQ(at->Number(0), type);
        }
        if (c.field >= 0) {
            ASSERT_NE(at->Find(P::FieldError), nullptr);
            EXPECT_EQ(at->Find(P::FieldError)->Number(0), static_cast<uint64_t>(c.field));
        } else {
            ASSERT_NE(at->Find(P::ParameterError), nullptr);
        }
        EXPECT_TRUE(f.reader->RoSpecs().empty());
    }
}

// A duration stop trigger ends the ROSpec by itself: the report, then the
// end event, at the time the trigger gives.
TEST(LlrpReader, DurationTriggerEndsTheRoSpec) {
    Fixture f;
    ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(4, 1, 1, 500)})), 0u);
    auto started = f.Send(Request(M::ENABLE_ROSPEC, {4u}));
    EXPECT_EQ(Kinds(started), (Kinds_t{"start 4", "ENABLE_ROSPEC_RESPONSE"}));
    EXPECT_TRUE(f.module.running);
    f.Tag(1);
    f.Advance(200);
    f.Tag(2);
    f.Tag(1);
    EXPECT_TRUE(f.Advance(299).empty());
    auto ended = f.Advance(1);
    EXPECT_EQ(Kinds(ended), (Kinds_t{"report 2", "end 4"}));
    EXPECT_FALSE(f.module.running);
    EXPECT_EQ(f.StateOf(4), RoState::Inactive);
    EXPECT_EQ(f.module.stops, 1);
    // Nothing more: the immediate trigger fires on enable only.
    EXPECT_TRUE(f.Advance(5000).empty());
}

// AISpecs run one after the other; with the report trigger at the end of
// each AISpec, each has its report and its end event.
TEST(LlrpReader, AiSpecsInTurn) {
    Fixture f;
    f.Send(Request(M::SET_READER_CONFIG, {0u}, {Events({{2, true}, {6, true}})}));
    Node report = ReportSpecNode(1, 0, "1100000010");
    ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {},
                                 {RoSpecNode(5, 1, 0, 0, {Ai(1, 100, 1), Ai(1, 100, 2)}, report)})),
              0u);
    f.Send(Request(M::ENABLE_ROSPEC, {5u}));
    f.Tag(1);
    auto first = f.Advance(100);
    f.Tag(1);
    auto second = f.Advance(100);
    EXPECT_EQ(Kinds(first), (Kinds_t{"report 1", "ai-end 5.1"}));
    // Immediate with a null stop trigger: it starts again after its last AISpec.
    EXPECT_EQ(Kinds(second), (Kinds_t{"report 1", "ai-end 5.2", "end 5", "start 5"}));
    EXPECT_EQ(second[0].body.children[0].Find(P::SpecIndex)->Number(0), 2u);
    EXPECT_EQ(f.module.starts, 1);  // one inventory through both AISpecs
}

// TagReportData as the selector asks: EPC-96 or EPCData, the IDs, antenna
// 1, the timestamps of the first and last sighting, the count; never a
// PeakRSSI or a ChannelIndex, which the module does not give.
TEST(LlrpReader, ReportContents) {
    Fixture f;
    Node report = ReportSpecNode(2, 0, "1111111110", true);
    ASSERT_EQ(
        f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(6, 1, 1, 1000, {Ai(0, 0, 33)}, report)})),
        0u);
    f.Send(Request(M::ENABLE_ROSPEC, {6u}));
    int64_t first = f.now.utcUs;
    f.Tag(7);
    f.Advance(10);
    f.Tag(9, 8);  // a 64-bit EPC
    f.Advance(10);
    f.Tag(7);
    int64_t last = f.now.utcUs;
    auto out = f.Advance(1000);
    ASSERT_EQ(Kinds(out), (Kinds_t{"report 2", "end 6"}));
    const Node& tag = out[0].body.children[0];
    std::string epc("\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\x07", 12);
    Node expected(P::TagReportData, {},
                  {Node(P::EPC_96, {epc}), Node(P::ROSpecID, {6u}), Node(P::SpecIndex, {1u}),
                   Node(P::InventoryParameterSpecID, {33u}), Node(P::AntennaID, {1u}),
                   Node(P::FirstSeenTimestampUTC, {static_cast<uint64_t>(first)}),
                   Node(P::LastSeenTimestampUTC, {static_cast<uint64_t>(last)}),
                   Node(P::TagSeenCount, {2u}), Node(P::C1G2_PC, {0x3000u})});
    EXPECT_EQ(tag, expected);
    const Node& shortTag = out[0].body.children[1];
    EXPECT_EQ(*shortTag.Find(P::EPCData),
              Node(P::EPCData,
                   {codec::Value::Bits(64, std::string("\xE0\xE1\xE2\xE3\xE4\xE5\xE6\x09", 8))}));
    EXPECT_EQ(shortTag.Find(P::TagSeenCount)->Number(0), 1u);

    // Only the count: the EPC and TagSeenCount alone.
    Fixture g;
    g.StatusOf(Request(M::ADD_ROSPEC, {},
                       {RoSpecNode(1, 1, 1, 100, {Ai()}, ReportSpecNode(2, 0, "0000000010"))}));
    g.Send(Request(M::ENABLE_ROSPEC, {1u}));
    g.Tag(3);
    auto only = g.Advance(100);
    ASSERT_FALSE(only.empty());
    EXPECT_EQ(only[0].body.children[0],
              Node(P::TagReportData, {},
                   {Node(P::EPC_96,
                         {std::string("\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\x03", 12)}),
                    Node(P::TagSeenCount, {1u})}));
}

// Report triggers: every N tags, held until GET_REPORT, and the bounded
// buffer that drops the oldest tags first and counts them.
TEST(LlrpReader, ReportTriggersAndTheBuffer) {
    Fixture f;
    f.StatusOf(Request(M::ADD_ROSPEC, {},
                       {RoSpecNode(1, 1, 0, 0, {Ai()}, ReportSpecNode(2, 2, "0000000010"))}));
    f.Send(Request(M::ENABLE_ROSPEC, {1u}));
    f.Tag(1);
    f.Tag(1);
    EXPECT_TRUE(f.Sent().empty());  // one tag, seen twice
    f.Tag(2);
    EXPECT_EQ(Kinds(f.Sent()), (Kinds_t{"report 2"}));

    Fixture h;
    h.options.reportBuffer = 3;
    h.Start();
    h.StatusOf(Request(M::ADD_ROSPEC, {},
                       {RoSpecNode(1, 1, 0, 0, {Ai()}, ReportSpecNode(0, 1, "0000000010"))}));
    h.Send(Request(M::ENABLE_ROSPEC, {1u}));
    for (uint8_t tag = 1; tag <= 5; ++tag) h.Tag(tag);
    EXPECT_TRUE(h.Sent().empty());  // None: N does not count
    EXPECT_EQ(h.reader->DroppedReports(), 2u);
    auto held = h.Send(Request(M::GET_REPORT));
    ASSERT_EQ(Kinds(held), (Kinds_t{"report 3"}));
    EXPECT_EQ(held[0].body.children[0].Find(P::EPC_96)->fields[0].bytes.back(), '\x03');
    EXPECT_EQ(Kinds(h.Send(Request(M::GET_REPORT))), (Kinds_t{"report 0"}));
    // Stopping does not send what None holds.
    h.Tag(9);
    EXPECT_EQ(Kinds(h.Send(Request(M::STOP_ROSPEC, {1u}))),
              (Kinds_t{"end 1", "STOP_ROSPEC_RESPONSE"}));
    EXPECT_EQ(Kinds(h.Send(Request(M::GET_REPORT))), (Kinds_t{"report 1"}));
}

// A module lost mid-ROSpec ends it with its report and end event; a
// disconnect disables every ROSpec, stops the inventory and drops what was
// held.
TEST(LlrpReader, LostModuleAndDisconnect) {
    Fixture f;
    f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(1, 1, 0, 0)}));
    f.Send(Request(M::ENABLE_ROSPEC, {1u}));
    f.Tag(1);
    f.module.running = false;
    f.module.available = false;
    f.reader->OnInventoryEnded(1, f.now);
    EXPECT_EQ(Kinds(f.Sent()), (Kinds_t{"report 1", "end 1"}));
    EXPECT_EQ(f.StateOf(1), RoState::Inactive);
    EXPECT_EQ(f.module.stops, 0);  // it ended by itself
    EXPECT_EQ(f.StatusOf(Request(M::START_ROSPEC, {1u})), codec::R_DeviceError);
    f.module.available = true;
    EXPECT_EQ(f.StatusOf(Request(M::START_ROSPEC, {1u})), 0u);
    EXPECT_TRUE(f.module.running);

    f.Tag(2);
    f.reader->Disconnect(f.now);
    EXPECT_FALSE(f.module.running);
    EXPECT_EQ(f.StateOf(1), RoState::Disabled);
    EXPECT_TRUE(f.reader->TakeOutbox().empty());
    f.reader->Connect(f.now);
    f.Sent();
    // A start the module refuses: the ROSpec starts and ends at once.
    f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(2, 0, 0, 0)}));
    EXPECT_EQ(f.StatusOf(Request(M::ENABLE_ROSPEC, {2u})), 0u);
    f.module.startResult = 5;
    EXPECT_EQ(Kinds(f.Send(Request(M::START_ROSPEC, {2u}))),
              (Kinds_t{"start 2", "end 2", "START_ROSPEC_RESPONSE"}));
    EXPECT_EQ(f.StateOf(2), RoState::Inactive);
    EXPECT_EQ(Kinds(f.Send(Request(M::GET_REPORT))), (Kinds_t{"report 0"}));
}

TEST(LlrpReader, Keepalives) {
    Fixture f;
    EXPECT_TRUE(f.Advance(60000).empty());
    EXPECT_EQ(
        f.StatusOf(Request(M::SET_READER_CONFIG, {0u}, {Node(P::KeepaliveSpec, {1u, 1000u})})), 0u);
    EXPECT_EQ(Kinds(f.Advance(3500)), (Kinds_t{"keepalive", "keepalive", "keepalive"}));
    EXPECT_EQ(f.StatusOf(Request(M::SET_READER_CONFIG, {0u}, {Node(P::KeepaliveSpec, {1u, 0u})})),
              codec::M_ParameterError);
    EXPECT_EQ(f.StatusOf(Request(M::SET_READER_CONFIG, {1u})), 0u);  // factory defaults: none
    EXPECT_TRUE(f.Advance(5000).empty());
}

TEST(LlrpReader, ReaderConfiguration) {
    Fixture f;
    f.options.power = PowerMap{.min = 10, .max = 20, .dbmAtMin = 12.5, .dbmPerStep = 0.5};
    f.options.frequenciesKhz = {902750, 903250};
    f.options.hopping = true;
    f.options.manufacturer = 25882;
    f.Start();
    auto caps = f.Send(Request(M::GET_READER_CAPABILITIES, {0u}));
    ASSERT_EQ(caps.size(), 1u);
    const Node& general = *caps[0].body.Find(P::GeneralDeviceCapabilities);
    EXPECT_EQ(general.Number(0), 1u);      // one antenna
    EXPECT_EQ(general.Number(3), 25882u);  // manufacturer
    EXPECT_EQ(general.fields[5].bytes, "0102030405060708090A");
    EXPECT_EQ(general.Find(P::GPIOCapabilities)->fields, (std::vector<codec::Value>{0u, 0u}));
    const Node& band = *caps[0].body.Find(P::RegulatoryCapabilities)->Find(P::UHFBandCapabilities);
    auto levels = band.FindAll(P::TransmitPowerLevelTableEntry);
    ASSERT_EQ(levels.size(), 11u);
    EXPECT_EQ(levels[0]->Number(1), 1250u);
    EXPECT_EQ(levels[10]->Number(1), 1750u);
    EXPECT_EQ(band.Find(P::FrequencyInformation)->Find(P::FrequencyHopTable)->fields[1].items,
              (std::vector<uint32_t>{902750, 903250}));
    EXPECT_NE(caps[0].body.Find(P::C1G2LLRPCapabilities), nullptr);
    EXPECT_EQ(f.Send(Request(M::GET_READER_CAPABILITIES, {2u}))[0].body.children.size(), 2u);

    // The power index maps onto the module's power value; what the client
    // set is what it reads back.
    Node singulation(P::C1G2SingulationControl, {2u, 32u, 0u});
    Node config(
        P::AntennaConfiguration, {1u},
        {Node(P::RFTransmitter, {1u, 2u, 3u}),
         Node(P::C1G2InventoryCommand, {0u}, {Node(P::C1G2RFControl, {0u, 0u}), singulation})});
    EXPECT_EQ(f.StatusOf(Request(M::SET_READER_CONFIG, {0u}, {config})), 0u);
    EXPECT_EQ(f.module.powersSet, (std::vector<uint8_t>{12}));
    auto got = f.Send(Request(M::GET_READER_CONFIG, {0u, 3u, 0u, 0u}));
    ASSERT_EQ(got[0].body.FindAll(P::AntennaConfiguration).size(), 1u);
    const Node& back = *got[0].body.Find(P::AntennaConfiguration);
    EXPECT_EQ(back.Find(P::RFTransmitter)->fields, (std::vector<codec::Value>{1u, 2u, 3u}));
    EXPECT_EQ(*back.Find(P::C1G2InventoryCommand)->Find(P::C1G2SingulationControl), singulation);
    f.module.power = 20;  // changed behind the reader's back: read from the module
    EXPECT_EQ(f.Send(Request(M::GET_READER_CONFIG, {1u, 3u, 0u, 0u}))[0]
                  .body.Find(P::AntennaConfiguration)
                  ->Find(P::RFTransmitter)
                  ->Number(2),
              11u);

    struct Refusal {
        const char* name;
        Node request;
        uint64_t status;
    };
    const Refusal refusals[] = {
        {"antenna 2", Request(M::GET_READER_CONFIG, {2u, 0u, 0u, 0u}), codec::M_FieldError},
        {"a GPI port", Request(M::GET_READER_CONFIG, {0u, 9u, 1u, 0u}), codec::M_FieldError},
        {"power index 0",
         Request(M::SET_READER_CONFIG, {0u},
                 {Node(P::AntennaConfiguration, {0u}, {Node(P::RFTransmitter, {1u, 1u, 0u})})}),
         codec::M_ParameterError},
        {"channel 3",
         Request(M::SET_READER_CONFIG, {0u},
                 {Node(P::AntennaConfiguration, {0u}, {Node(P::RFTransmitter, {1u, 3u, 1u})})}),
         codec::M_ParameterError},
        {"a GPO", Request(M::SET_READER_CONFIG, {0u}, {Node(P::GPOWriteData, {1u, 1u})}),
         codec::M_ParameterError},
        {"antenna properties",
         Request(M::SET_READER_CONFIG, {0u}, {Node(P::AntennaProperties, {1u, 1u, 0u})}),
         codec::M_UnsupportedParameter},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(f.StatusOf(r.request), r.status);
    }
    EXPECT_EQ(f.module.powersSet.size(), 1u);  // nothing refused reached the module

    // Events, the report settings and keepalives are read back; factory
    // defaults put them back.
    Node report = ReportSpecNode(1, 5, "1000000010");
    EXPECT_EQ(f.StatusOf(Request(
                  M::SET_READER_CONFIG, {0u},
                  {Events({{6, true}, {2, false}}), report, Node(P::KeepaliveSpec, {1u, 250u})})),
              0u);
    auto all = f.Send(Request(M::GET_READER_CONFIG, {0u, 0u, 0u, 0u}));
    const Node& body = all[0].body;
    EXPECT_EQ(*body.Find(P::ROReportSpec), report);
    EXPECT_EQ(body.Find(P::KeepaliveSpec)->fields, (std::vector<codec::Value>{1u, 250u}));
    auto states = body.Find(P::ReaderEventNotificationSpec)->FindAll(P::EventNotificationState);
    ASSERT_EQ(states.size(), 9u);
    EXPECT_EQ(states[6]->Number(1), 1u);
    EXPECT_EQ(states[2]->Number(1), 0u);
    EXPECT_EQ(body.Find(P::EventsAndReports)->Number(0), 0u);
    EXPECT_NE(body.Find(P::Identification), nullptr);
    EXPECT_EQ(f.StatusOf(Request(M::SET_READER_CONFIG, {1u})), 0u);
    auto reset = f.Send(Request(M::GET_READER_CONFIG, {0u, 0u, 0u, 0u}));
    EXPECT_EQ(reset[0].body.Find(P::KeepaliveSpec)->Number(0), 0u);
    EXPECT_EQ(reset[0].body.Find(P::ROReportSpec)->Number(0), 2u);
}

// What the reader does not take is answered, never ignored: a newer
// version and messages it does not know or run get an ERROR_MESSAGE, a
// request with a fault its response with the status that names it.
TEST(LlrpReader, UnsupportedAndMalformedRequests) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t answer;
        uint64_t status;
    };
    auto bytes = [](Node body, uint8_t version = 1) {
        return codec::Encode(Message{.version = version, .id = 77, .body = std::move(body)});
    };
    std::vector<uint8_t> truncated = bytes(Request(M::DELETE_ROSPEC, {1u}));
    truncated.resize(12);
    truncated[5] = 12;
    const Case cases[] = {
        {"version 2", bytes(Request(M::GET_READER_CAPABILITIES, {0u}), 2), M::ERROR_MESSAGE,
         codec::M_UnsupportedVersion},
        {"custom message", bytes(Request(M::CUSTOM_MESSAGE, {25882u, 1u, "x"})), M::ERROR_MESSAGE,
         codec::M_UnsupportedMessage},
        {"a reader's message", bytes(Request(M::KEEPALIVE)), M::ERROR_MESSAGE,
         codec::M_UnsupportedMessage},
        {"no such AccessSpec", bytes(Request(M::ENABLE_ACCESSSPEC, {1u})),
         M::ENABLE_ACCESSSPEC_RESPONSE, codec::M_FieldError},
        {"a field cut short", truncated, M::DELETE_ROSPEC_RESPONSE, codec::M_FieldError},
        {"a custom parameter",
         bytes(Request(M::GET_READER_CAPABILITIES, {0u}, {Node(P::Custom, {1u, 2u, "x"})})),
         M::GET_READER_CAPABILITIES_RESPONSE, codec::M_UnsupportedParameter},
        {"no AccessSpecs to delete", bytes(Request(M::DELETE_ACCESSSPEC, {0u})),
         M::DELETE_ACCESSSPEC_RESPONSE, 0},
        {"no AccessSpecs to get", bytes(Request(M::GET_ACCESSSPECS)), M::GET_ACCESSSPECS_RESPONSE,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.reader->Receive(codec::Decode(c.bytes), f.now);
        auto out = f.Sent();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].body.type, c.answer);
        EXPECT_EQ(out[0].id, 77u);
        EXPECT_EQ(out[0].version, 1);
        EXPECT_EQ(out[0].body.Find(P::LLRPStatus)->Number(0), c.status);
    }
    // No answer where LLRP has none; CLOSE_CONNECTION is answered, then closed.
    Fixture f;
    EXPECT_TRUE(f.Send(Request(M::KEEPALIVE_ACK)).empty());
    EXPECT_TRUE(f.Send(Request(M::ENABLE_EVENTS_AND_REPORTS)).empty());
    EXPECT_FALSE(f.reader->CloseRequested());
    EXPECT_EQ(Kinds(f.Send(Request(M::CLOSE_CONNECTION))), (Kinds_t{"CLOSE_CONNECTION_RESPONSE"}));
    EXPECT_TRUE(f.reader->CloseRequested());
    // An oversized message is answered and skipped.
    f.reader->ReceiveOversized(
        codec::Header{.version = 1, .type = M::ADD_ROSPEC, .length = 5000000, .id = 8}, 1024,
        f.now);
    auto over = f.Sent();
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].body.type, M::ERROR_MESSAGE);
    EXPECT_EQ(over[0].id, 8u);
}

Node Observe(uint8_t type, uint16_t tags, uint16_t attempts, uint16_t quietMs, uint32_t timeoutMs) {
    return Node(P::AISpec, {std::vector<uint32_t>{1}},
                {Node(P::AISpecStopTrigger, {3u, 0u},
                      {Node(P::TagObservationTrigger, {type, tags, attempts, quietMs, timeoutMs})}),
                 Node(P::InventoryParameterSpec, {7u, 1u})});
}

// A periodic start trigger: the first start its offset after the enable
// (or after the UTC time given), then one every period, each ended by the
// duration; a start that is due while another ROSpec is active is skipped.
TEST(LlrpReader, PeriodicStarts) {
    Fixture f;
    Node rospec = RoSpecNode(8, 2, 1, 200);
    rospec.children[0].children[0].children.push_back(Node(P::PeriodicTriggerValue, {100u, 1000u}));
    ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {rospec})), 0u);
    EXPECT_EQ(Kinds(f.Send(Request(M::ENABLE_ROSPEC, {8u}))), (Kinds_t{"ENABLE_ROSPEC_RESPONSE"}));
    EXPECT_TRUE(f.Advance(99).empty());
    EXPECT_EQ(Kinds(f.Advance(1)), (Kinds_t{"start 8"}));
    EXPECT_EQ(Kinds(f.Advance(200)), (Kinds_t{"end 8"}));
    EXPECT_TRUE(f.Advance(799).empty());
    EXPECT_EQ(Kinds(f.Advance(201)), (Kinds_t{"start 8", "end 8"}));
    // Disabled, it starts no more.
    f.Send(Request(M::DISABLE_ROSPEC, {8u}));
    EXPECT_TRUE(f.Advance(5000).empty());

    // From a UTC time 2.5 s ahead, once (period 0).
    Fixture g;
    Node once = RoSpecNode(9, 2, 1, 100);
    once.children[0].children[0].children.push_back(
        Node(P::PeriodicTriggerValue, {500u, 0u},
             {Node(P::UTCTimestamp, {static_cast<uint64_t>(g.now.utcUs + 2'000'000)})}));
    ASSERT_EQ(g.StatusOf(Request(M::ADD_ROSPEC, {}, {once})), 0u);
    g.Send(Request(M::ENABLE_ROSPEC, {9u}));
    EXPECT_TRUE(g.Advance(2499).empty());
    EXPECT_EQ(Kinds(g.Advance(1)), (Kinds_t{"start 9"}));
    EXPECT_EQ(Kinds(g.Advance(100)), (Kinds_t{"end 9"}));
    EXPECT_TRUE(g.Advance(10000).empty());
}

// The three tag-observation triggers, each with its timeout: N tags, no
// new tag for T ms, N attempts (inventory rounds).
TEST(LlrpReader, TagObservationTriggers) {
    struct Case {
        const char* name;
        Node ai;
        // What happens, in steps: "tag N", "round", "wait MS"; and after
        // which step the AISpec (and so the ROSpec) ends.
        std::vector<std::string> steps;
        size_t endsAfter;
    };
    const Case cases[] = {
        {"N tags", Observe(0, 2, 0, 0, 0), {"tag 1", "tag 1", "wait 50", "tag 2"}, 3},
        {"N tags or timeout", Observe(0, 5, 0, 0, 300), {"tag 1", "wait 299", "wait 1"}, 2},
        {"no new tag for T",
         Observe(1, 0, 0, 200, 0),
         {"tag 1", "wait 150", "tag 2", "wait 150", "tag 1", "wait 49", "wait 1"},
         6},
        {"no new tag, timeout first",
         Observe(1, 0, 0, 200, 250),
         {"tag 1", "wait 150", "tag 2", "wait 99", "wait 1"},
         4},
        {"N attempts", Observe(2, 0, 3, 0, 0), {"tag 1", "round", "round", "tag 2", "round"}, 4},
        {"N attempts or timeout", Observe(2, 0, 9, 0, 100), {"round", "wait 99", "wait 1"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(2, 1, 0, 0, {c.ai})})), 0u);
        f.Send(Request(M::ENABLE_ROSPEC, {2u}));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const std::string& step = c.steps[i];
            std::vector<Message> out;
            if (step.starts_with("tag ")) {
                f.Tag(static_cast<uint8_t>(std::stoi(step.substr(4))));
                out = f.Sent();
            } else if (step == "round") {
                f.reader->OnRoundEnd(f.now);
                out = f.Sent();
            } else {
                out = f.Advance(std::stoi(step.substr(5)));
            }
            auto kinds = Kinds(out);
            bool ended = std::count(kinds.begin(), kinds.end(), std::string("end 2")) == 1;
            EXPECT_EQ(ended, i == c.endsAfter) << "step " << i << ": " << step;
        }
        // Immediate with a null stop trigger: it runs on.
        EXPECT_EQ(f.StateOf(2), RoState::Active);
    }
}

// The events of the report buffer (a warning at 90 %, an overflow at the
// first drop, each once until it is emptied), of a lost and recovered
// module, and the ConnectionCloseEvent before the daemon closes.
TEST(LlrpReader, BufferModuleAndCloseEvents) {
    Fixture f;
    f.options.reportBuffer = 10;
    f.Start();
    f.Send(Request(M::SET_READER_CONFIG, {0u}, {Events({{3, true}})}));
    f.StatusOf(Request(M::ADD_ROSPEC, {},
                       {RoSpecNode(1, 1, 0, 0, {Ai()}, ReportSpecNode(0, 0, "0000000010"))}));
    f.Send(Request(M::ENABLE_ROSPEC, {1u}));
    std::vector<std::string> events;
    auto record = [&] {
        for (const Message& m : f.Sent()) {
            const Node& data = m.body.children[0];
            if (const Node* w = data.Find(P::ReportBufferLevelWarningEvent)) {
                events.push_back("warning " + std::to_string(w->Number(0)));
            } else if (data.Find(P::ReportBufferOverflowErrorEvent)) {
                events.push_back("overflow");
            }
        }
    };
    for (uint8_t tag = 1; tag <= 14; ++tag) {
        f.Tag(tag);
        record();
        if (tag == 9) {
            EXPECT_EQ(events, (std::vector<std::string>{"warning 90"}));
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"warning 90", "overflow"}));
    f.Send(Request(M::GET_REPORT));
    for (uint8_t tag = 21; tag <= 31; ++tag) f.Tag(tag);
    record();
    EXPECT_EQ(events,
              (std::vector<std::string>{"warning 90", "overflow", "warning 90", "overflow"}));

    f.reader->OnModuleLost("no answer", f.now);
    f.reader->OnModuleRecovered(f.now);
    f.reader->Closing(f.now);
    auto out = f.Sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].body.children[0].Find(P::ReaderExceptionEvent)->fields[0].bytes,
              "the module was lost: no answer");
    EXPECT_EQ(out[1].body.children[0].Find(P::ReaderExceptionEvent)->fields[0].bytes,
              "the module is back");
    EXPECT_NE(out[2].body.children[0].Find(P::ConnectionCloseEvent), nullptr);
}

// A C1G2Filter becomes the module's Select record: the target and action
// of its filter action (LLRP's state-unaware actions in Gen-2's numbers),
// the bank, the pointer in EBV form, the mask and the truncate flag; the
// module gets it before the inventory starts, and an inventory without a
// filter lifts it.
TEST(LlrpReader, FiltersBecomeSelectRecords) {
    struct Case {
        const char* name;
        Node filter;
        std::vector<uint8_t> record;  // leading[5], pointer[2], maskBits, mask[0..1], trailing
    };
    auto mask = [](uint64_t bank, uint64_t pointer, uint64_t bits, const char* data) {
        return Node(P::C1G2TagInventoryMask, {bank, pointer, codec::Value::Bits(bits, data)});
    };
    const Case cases[] = {
        {"no action: select the matching",
         Node(P::C1G2Filter, {0u}, {mask(1, 32, 12, "\x30\x10")}),
         {0, 0, 4, 0, 1, 32, 0, 12, 0x30, 0x10, 0}},
        {"state-unaware Unselect_DoNothing, truncated",
         Node(P::C1G2Filter, {2u},
              {mask(2, 0, 8, "\xE2"), Node(P::C1G2TagInventoryStateUnawareFilterAction, {3u})}),
         {0, 0, 4, 5, 2, 0, 0, 8, 0xE2, 0, 1}},
        {"state-aware on S2, a two-byte pointer",
         Node(P::C1G2Filter, {1u},
              {mask(3, 300, 16, "\xBE\xEF"),
               Node(P::C1G2TagInventoryStateAwareFilterAction, {3u, 7u})}),
         {0, 0, 2, 7, 3, 0x82, 0x2C, 16, 0xBE, 0xEF, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        Node config(P::AntennaConfiguration, {1u},
                    {Node(P::C1G2InventoryCommand, {0u}, {c.filter})});
        ASSERT_EQ(
            f.StatusOf(Request(M::ADD_ROSPEC, {},
                               {RoSpecNode(1, 1, 0, 0, {Ai(0, 0, 7, {config}), Ai(1, 100)})})),
            0u);
        f.Send(Request(M::ENABLE_ROSPEC, {1u}));
        ASSERT_EQ(f.module.selects.size(), 1u);
        ASSERT_TRUE(f.module.selects[0]);
        const SelectRecord& r = *f.module.selects[0];
        std::vector<uint8_t> got(r.leading, r.leading + 5);
        got.insert(got.end(), r.pointer, r.pointer + 2);
        got.push_back(r.maskBits);
        got.insert(got.end(), r.mask, r.mask + 2);
        got.push_back(r.trailing);
        EXPECT_EQ(got, c.record);
        EXPECT_EQ(f.module.starts, 1);
        // The second AISpec has no C1G2InventoryCommand of its own: the
        // reader's (none) holds, so the inventory stops, the filter is
        // lifted and the inventory starts again.
        f.Send(Request(M::STOP_ROSPEC, {1u}));
    }
    Fixture f;
    Node config(P::AntennaConfiguration, {1u},
                {Node(P::C1G2InventoryCommand, {0u},
                      {Node(P::C1G2Filter, {0u}, {mask(1, 32, 8, "\x30")})})});
    ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {},
                                 {RoSpecNode(1, 1, 0, 0, {Ai(1, 100, 7, {config}), Ai(1, 100)})})),
              0u);
    f.Send(Request(M::ENABLE_ROSPEC, {1u}));
    f.Advance(100);
    ASSERT_EQ(f.module.selects.size(), 2u);
    EXPECT_FALSE(f.module.selects[1]);
    EXPECT_EQ(f.module.starts, 2);
    EXPECT_EQ(f.module.stops, 1);
    // The reader's own filter (SET_READER_CONFIG) holds where an AISpec says nothing.
    EXPECT_EQ(f.StatusOf(Request(M::SET_READER_CONFIG, {0u}, {config})), 0u);
    f.Advance(100);
    ASSERT_EQ(f.StatusOf(Request(M::ADD_ROSPEC, {}, {RoSpecNode(2, 1, 1, 50)})), 0u);
    f.Send(Request(M::ENABLE_ROSPEC, {2u}));
    ASSERT_EQ(f.module.selects.size(), 3u);
    EXPECT_TRUE(f.module.selects[2]);
}

// An AccessSpec on ROSpec `rospec` (0: any) whose target matches the tags
// whose last EPC byte is `last`, with these OpSpecs; stop trigger after
// `count` runs (0: none); its results at its end when `atEnd`.
Node AccessSpecNode(uint32_t id, uint32_t rospec, uint8_t last, std::vector<Node> ops,
                    uint16_t count = 0, bool atEnd = false) {
    // Bits 16.. of the EPC bank are the PC and the EPC: the EPC's last byte
    // of a 96-bit EPC is bits 16 + 16 + 88 to 16 + 16 + 95.
    Node target(P::C1G2TargetTag, {1u, 1u, 120u, codec::Value::Bits(8, "\xFF"),
                                   codec::Value::Bits(8, std::string(1, static_cast<char>(last)))});
    Node command(P::AccessCommand, {}, {Node(P::C1G2TagSpec, {}, {target})});
    for (Node& op : ops) command.children.push_back(std::move(op));
    Node access(P::AccessSpec, {id, 0u, 1u, 0u, rospec},
                {Node(P::AccessSpecStopTrigger, {count ? 1u : 0u, count}), command});
    if (atEnd) access.children.push_back(Node(P::AccessReportSpec, {1u}));
    return access;
}

Node Read(uint16_t id, uint8_t bank, uint16_t pointer, uint16_t count) {
    return Node(P::C1G2Read, {id, 0x01020304u, bank, pointer, count});
}

// AccessSpecs: their states and limits, what ADD refuses, a match that
// runs the operations on the tag by its PC+EPC with the inventory stopped,
// the results in the tag's report, the operation count that ends one, and
// results held for the end of the AccessSpec.
TEST(LlrpReader, AccessSpecs) {
    struct Refusal {
        const char* name;
        Node request;
        uint64_t status;
    };
    Node write(P::C1G2Write, {5u, 0u, 3u, 0u, std::vector<uint32_t>{}});
    Node block(P::C1G2BlockWrite, {6u, 0u, 3u, 0u, std::vector<uint32_t>{1}});
    Node other = AccessSpecNode(1, 0, 1, {Read(1, 2, 0, 2)});
    other.children[1].children[0].children[0].fields[0] = codec::Value(2u);  // the TID bank
    Node crc = AccessSpecNode(1, 0, 1, {Read(1, 2, 0, 2)});
    crc.children[1].children[0].children[0].fields[2] = codec::Value(8u);  // from bit 8
    Node active = AccessSpecNode(1, 0, 1, {Read(1, 2, 0, 2)});
    active.fields[3] = codec::Value(1u);
    const Refusal refusals[] = {
        {"a target on another bank", other, codec::M_ParameterError},
        {"a target over the stored CRC", crc, codec::M_ParameterError},
        {"a write of nothing", AccessSpecNode(1, 0, 1, {write}), codec::M_ParameterError},
        {"a block write", AccessSpecNode(1, 0, 1, {block}), codec::M_ParameterError},
        {"AccessSpecID 0", AccessSpecNode(0, 0, 1, {Read(1, 2, 0, 2)}), codec::M_ParameterError},
        {"added active", active, codec::M_ParameterError},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        Fixture f;
        EXPECT_EQ(f.StatusOf(Request(M::ADD_ACCESSSPEC, {}, {r.request})), r.status);
        EXPECT_EQ(f.Send(Request(M::GET_ACCESSSPECS))[0].body.children.size(), 1u);
    }

    Fixture f;
    f.options.maxAccessSpecs = 2;
    f.Start();
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ACCESSSPEC, {},
                                 {AccessSpecNode(1, 0, 7, {Read(11, 2, 0, 2)}, 2)})),
              0u);
    EXPECT_EQ(
        f.StatusOf(Request(M::ADD_ACCESSSPEC, {}, {AccessSpecNode(1, 0, 7, {Read(11, 2, 0, 2)})})),
        codec::M_ParameterError);  // exists
    EXPECT_EQ(f.StatusOf(Request(M::ADD_ACCESSSPEC, {},
                                 {AccessSpecNode(2, 9, 8, {Read(12, 3, 0, 0)}, 0, true)})),
              0u);
    EXPECT_EQ(
        f.StatusOf(Request(M::ADD_ACCESSSPEC, {}, {AccessSpecNode(3, 0, 9, {Read(13, 2, 0, 2)})})),
        codec::M_OverflowParameter);
    auto listed = f.Send(Request(M::GET_ACCESSSPECS));
    ASSERT_EQ(listed[0].body.FindAll(P::AccessSpec).size(), 2u);
    EXPECT_EQ(listed[0].body.Find(P::AccessSpec)->Number(3), 0u);  // Disabled
    EXPECT_EQ(f.StatusOf(Request(M::ENABLE_ACCESSSPEC, {0u})), 0u);
    EXPECT_EQ(f.Send(Request(M::GET_ACCESSSPECS))[0].body.Find(P::AccessSpec)->Number(3), 1u);

    // ROSpec 9, every tag reported at once.
    ASSERT_EQ(
        f.StatusOf(Request(M::ADD_ROSPEC, {},
                           {RoSpecNode(9, 1, 0, 0, {Ai()}, ReportSpecNode(2, 1, "0000000011"))})),
        0u);
    f.Send(Request(M::ENABLE_ROSPEC, {9u}));
    f.module.outcomes = {
        OperationOutcome{.reason = 0, .tagError = 0xFF, .words = {0xE280, 0x1105}}};
    f.Tag(7);
    auto out = f.Sent();
    ASSERT_EQ(Kinds(out), (Kinds_t{"report 1"}));
    const Node& tag = out[0].body.children[0];
    EXPECT_EQ(tag.Find(P::AccessSpecID)->Number(0), 1u);
    EXPECT_EQ(*tag.Find(P::C1G2ReadOpSpecResult),
              Node(P::C1G2ReadOpSpecResult, {0u, 11u, std::vector<uint32_t>{0xE280, 0x1105}}));
    ASSERT_EQ(f.module.operations.size(), 1u);
    EXPECT_EQ(f.module.operations[0].first.bank, 2);
    EXPECT_EQ(f.module.operations[0].first.password, 0x01020304u);
    EXPECT_EQ(f.module.operations[0].second.back(), '\x07');
    EXPECT_EQ(f.module.starts, 2);  // stopped for the access, started again
    EXPECT_EQ(f.module.stops, 1);

    // Another tag: no match, no operation.
    f.Tag(3);
    EXPECT_EQ(f.module.operations.size(), 1u);
    EXPECT_EQ(f.Sent()[0].body.children[0].Find(P::AccessSpecID), nullptr);

    // The same tag again in this AISpec: the access ran on it already.
    f.Tag(7);
    EXPECT_EQ(f.module.operations.size(), 1u);
    EXPECT_EQ(f.Sent()[0].body.children[0].Find(P::C1G2ReadOpSpecResult), nullptr);

    // In the next run, a tag error, mapped to the read's code; that second
    // run reaches the operation count, which ends the AccessSpec.
    f.Send(Request(M::STOP_ROSPEC, {9u}));
    f.Send(Request(M::START_ROSPEC, {9u}));
    f.module.outcomes = {
        OperationOutcome{.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_MEMORY_LOCKED}};
    f.Tag(7);
    EXPECT_EQ(f.module.operations.size(), 2u);
    EXPECT_EQ(f.Sent()[0].body.children[0].Find(P::C1G2ReadOpSpecResult)->Number(0), 1u);
    EXPECT_EQ(f.Send(Request(M::GET_ACCESSSPECS))[0].body.FindAll(P::AccessSpec).size(), 1u);

    // AccessSpec 2 holds its results for its end: here, its deletion.
    f.Tag(8);
    f.Send(Request(M::STOP_ROSPEC, {9u}));
    f.Send(Request(M::START_ROSPEC, {9u}));
    f.Tag(8);
    auto reports = f.Sent();
    for (const Message& m : reports)
        EXPECT_EQ(m.body.children[0].Find(P::C1G2ReadOpSpecResult), nullptr);
    EXPECT_EQ(f.module.operations.size(), 4u);
    EXPECT_EQ(f.module.operations[2].first.wordCount, 0);  // the uncounted read
    auto ended = f.Send(Request(M::DELETE_ACCESSSPEC, {2u}));
    ASSERT_EQ(Kinds(ended), (Kinds_t{"report 2", "DELETE_ACCESSSPEC_RESPONSE"}));
    EXPECT_EQ(ended[0].body.children[1].Find(P::AccessSpecID)->Number(0), 2u);
    EXPECT_NE(ended[0].body.children[1].Find(P::C1G2ReadOpSpecResult), nullptr);
}

// The result codes of each kind of operation for the module's outcomes.
TEST(LlrpReader, OpSpecResultCodes) {
    struct Case {
        Operation::Kind kind;
        OperationOutcome outcome;
        uint64_t code;
    };
    const Case cases[] = {
        {Operation::kWrite,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_MEMORY_OVERRUN},
         1},
        {Operation::kWrite,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_MEMORY_LOCKED},
         2},
        {Operation::kWrite,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_INSUFFICIENT_POWER},
         3},
        {Operation::kWrite, {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_OTHER}, 4},
        {Operation::kWrite, {.reason = UHF_FAILURE_STATUS}, 5},
        {Operation::kWrite, {.reason = UHF_FAILURE_DEVICE}, 6},
        {Operation::kErase,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_MEMORY_LOCKED},
         2},
        {Operation::kLock,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_INSUFFICIENT_POWER},
         1},
        {Operation::kLock, {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_MEMORY_LOCKED}, 2},
        {Operation::kLock, {.reason = UHF_FAILURE_NO_ANSWER}, 3},
        {Operation::kKill,
         {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_INSUFFICIENT_POWER},
         2},
        {Operation::kKill, {.reason = UHF_FAILURE_TAG, .tagError = UHF_TAG_ERROR_OTHER}, 3},
        {Operation::kKill, {.reason = UHF_FAILURE_BAD_FRAME}, 5},
        {Operation::kRead, {.reason = UHF_FAILURE_STATUS}, 2},
        {Operation::kRead, {.reason = UHF_OK}, 0},
    };
    for (const Case& c : cases) {
        Operation op;
        op.kind = c.kind;
        op.words = {1, 2};
        Node result = ResultOf(op, c.outcome);
        EXPECT_EQ(result.Number(0), c.code)
            << codec::FindParameter(result.type)->name << " " << c.outcome.reason;
        if (c.kind == Operation::kWrite) {
            EXPECT_EQ(result.Number(2), c.outcome.reason == UHF_OK ? 2u : 0u);
        }
    }
}

}  // namespace
}  // namespace llrpd
