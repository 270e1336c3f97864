// uhf-llrpd as users run it: the program against the simulated module on a
// pseudo-terminal (and through ser2net), with the test's own LLRP client,
// with sllurp, and with tshark reading back every byte that crossed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "peers.h"
#include "ser2net.h"
#include "server.h"

namespace llrpdtest {
namespace {

namespace M = codec::M;
namespace P = codec::P;
using codec::Message;
using codec::Node;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Node EventsOn() {
    Node events(P::ReaderEventNotificationSpec);
    for (uint16_t type : {2, 6})
        events.children.push_back(Node(P::EventNotificationState, {type, 1u}));
    return events;
}

// An ROSpec on antenna 1: start trigger, stop trigger with its duration,
// the report trigger and N; the report carries the EPC, the last sighting
// and the count.
Node RoSpec(uint32_t id, uint8_t start, uint8_t stop, uint32_t durationMs, uint8_t trigger,
            uint16_t n) {
    Node selector(P::TagReportContentSelector, {1u, 0u, 0u, 1u, 0u, 0u, 1u, 1u, 1u, 0u});
    return Node(
        P::ROSpec, {id, 0u, 0u},
        {Node(P::ROBoundarySpec, {},
              {Node(P::ROSpecStartTrigger, {start}),
               Node(P::ROSpecStopTrigger, {stop, durationMs})}),
         Node(P::AISpec, {std::vector<uint32_t>{1}},
              {Node(P::AISpecStopTrigger, {0u, 0u}), Node(P::InventoryParameterSpec, {1u, 1u})}),
         Node(P::ROReportSpec, {trigger, n}, {selector})});
}

// The ROSpec event in a message (type, ROSpecID) and its timestamp, if it
// is one.
struct RoEvent {
    uint64_t type = 0;
    uint64_t id = 0;
    uint64_t utcUs = 0;
};
std::optional<RoEvent> RoEventOf(const Message& m) {
    if (m.body.type != M::READER_EVENT_NOTIFICATION) return std::nullopt;
    const Node& data = m.body.children[0];
    const Node* event = data.Find(P::ROSpecEvent);
    if (event == nullptr) return std::nullopt;
    return RoEvent{event->Number(0), event->Number(1), data.Find(P::UTCTimestamp)->Number(0)};
}

uint64_t ConnectionStatus(const std::optional<Message>& m) {
    if (!m || m->body.type != M::READER_EVENT_NOTIFICATION) return 0xFFFF;
    const Node* event = m->body.children[0].Find(P::ConnectionAttemptEvent);
    return event ? event->Number(0) : 0xFFFF;
}

// EPC (hex) -> TagSeenCount of the TagReportData in a report.
std::map<std::string, uint64_t> TagsOf(const Message& report) {
    std::map<std::string, uint64_t> tags;
    for (const Node& data : report.body.children) {
        const Node* epc = data.Find(P::EPC_96);
        const Node* count = data.Find(P::TagSeenCount);
        if (epc && count) tags[Hex(epc->fields[0].bytes)] += count->Number(0);
    }
    return tags;
}

class LlrpDaemon : public ::testing::Test {
  protected:
    void SetUp() override {
        uhfsim::ServerOptions options;
        options.module.tagCount = 3;
        options.link = true;
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
    }

    std::unique_ptr<Daemon> Start(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"--device", sim_->clientPath()});
        auto daemon = std::make_unique<Daemon>(args);
        EXPECT_NE(daemon->port(), 0) << daemon->Log();
        EXPECT_TRUE(WaitUntil([&] { return daemon->Count("event=module-open") == 1; }))
            << daemon->Log();
        return daemon;
    }

    // The simulated tags' EPCs, in hex.
    std::set<std::string> Epcs() {
        return sim_->With([](uhfsim::Module& m) {
            std::set<std::string> epcs;
            for (const auto& tag : m.state().tags) {
                auto pcEpc = tag.PcEpc();
                epcs.insert(Hex(std::string(pcEpc.begin() + 2, pcEpc.end())));
            }
            return epcs;
        });
    }

    // Everything recorded is well-formed LLRP to tshark: every message
    // dissected as LLRP, nothing malformed.
    void ExpectDissected(const std::vector<const Client*>& clients, uint16_t port) {
        std::vector<std::vector<Record>> connections;
        size_t messages = 0;
        for (const Client* c : clients) {
            EXPECT_EQ(c->problems(), std::vector<std::string>{});
            connections.push_back(c->records());
            messages += c->records().size();
        }
        std::string why;
        auto malformed =
            Dissect(connections, port, &why, "_ws.malformed || _ws.expert.severity >= warning");
        if (!malformed) GTEST_SKIP() << why;
        EXPECT_EQ(*malformed, "") << "tshark found faults";
        auto llrp = Dissect(connections, port, &why, "llrp");
        ASSERT_TRUE(llrp) << why;
        EXPECT_EQ(std::count(llrp->begin(), llrp->end(), '\n'), static_cast<ptrdiff_t>(messages))
            << *llrp;
    }

    std::unique_ptr<uhfsim::Server> sim_;
};

// One client at a time, keepalives, CLOSE_CONNECTION, a reconnect that
// finds the ROSpecs disabled, a client that just goes away.
TEST_F(LlrpDaemon, Connections) {
    auto daemon = Start();
    Client a(daemon->port());
    ASSERT_TRUE(a.connected());
    EXPECT_EQ(ConnectionStatus(a.Next()), 0u) << daemon->Log();

    Client b(daemon->port());
    EXPECT_EQ(ConnectionStatus(b.Next()), 2u);  // a client-initiated connection exists
    EXPECT_FALSE(b.Next());
    EXPECT_TRUE(b.closedByPeer());

    auto caps = a.Send(Node(M::GET_READER_CAPABILITIES, {0u}));
    auto answer = a.NextOf(M::GET_READER_CAPABILITIES_RESPONSE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, caps);
    const Node* general = answer->body.Find(P::GeneralDeviceCapabilities);
    ASSERT_NE(general, nullptr);
    EXPECT_EQ(general->fields[5].bytes, "55484653494D 010000");  // the simulator's version bytes

    EXPECT_EQ(a.Ask(Node(M::SET_READER_CONFIG, {0u}, {Node(P::KeepaliveSpec, {1u, 100u})})), 0u);
    for (int i = 0; i < 2; ++i) {
        auto keepalive = a.NextOf(M::KEEPALIVE);
        ASSERT_TRUE(keepalive);
        a.Send(Node(M::KEEPALIVE_ACK));
    }
    EXPECT_EQ(a.Ask(Node(M::SET_READER_CONFIG, {0u}, {Node(P::KeepaliveSpec, {0u, 0u})})), 0u);
    EXPECT_EQ(a.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(1, 0, 0, 0, 2, 0)})), 0u);
    EXPECT_EQ(a.Ask(Node(M::ENABLE_ROSPEC, {1u})), 0u);
    EXPECT_EQ(a.Ask(Node(M::CLOSE_CONNECTION)), 0u);
    EXPECT_FALSE(a.Next(std::chrono::seconds(5)));
    EXPECT_TRUE(a.closedByPeer());

    Client c(daemon->port());
    EXPECT_EQ(ConnectionStatus(c.Next()), 0u);
    c.Send(Node(M::GET_ROSPECS));
    auto listed = c.NextOf(M::GET_ROSPECS_RESPONSE);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->body.FindAll(P::ROSpec).size(), 1u);
    EXPECT_EQ(listed->body.Find(P::ROSpec)->Number(2), 0u);  // Disabled by the disconnect
    c.Close();                                               // gone without a word
    ASSERT_TRUE(WaitUntil([&] { return daemon->Count("event=client-closed") == 2; }))
        << daemon->Log();

    Client d(daemon->port());
    EXPECT_EQ(ConnectionStatus(d.Next()), 0u);
    EXPECT_EQ(d.Ask(Node(M::DELETE_ROSPEC, {0u})), 0u);
    // The daemon stops: the client hears a ConnectionCloseEvent first.
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    auto closing = d.Next();
    ASSERT_TRUE(closing);
    EXPECT_NE(closing->body.children[0].Find(P::ConnectionCloseEvent), nullptr);
    EXPECT_FALSE(d.Next());
    ExpectDissected({&a, &b, &c, &d}, daemon->port());
}

// A duration stop trigger ends the ROSpec by itself: its start event, the
// report of exactly the simulated tags, its end event, in that order, the
// end at least the duration after the start by the daemon's own clock.
TEST_F(LlrpDaemon, DurationTriggerEndsTheRoSpec) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    ASSERT_EQ(client.Ask(Node(M::SET_READER_CONFIG, {0u}, {EventsOn()})), 0u);
    constexpr uint32_t kDurationMs = 400;
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(7, 1, 1, kDurationMs, 2, 0)})), 0u);
    std::vector<Message> seen;
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {7u}), &seen), 0u);
    for (;;) {
        auto m = client.Next();
        ASSERT_TRUE(m) << daemon->Log();
        seen.push_back(*m);
        if (auto e = RoEventOf(*m); e && e->type == 1) break;
    }
    std::vector<std::string> kinds;
    std::optional<RoEvent> start, end;
    std::map<std::string, uint64_t> tags;
    uint64_t firstSeen = UINT64_MAX, lastSeen = 0;
    for (const Message& m : seen) {
        if (auto e = RoEventOf(m)) {
            kinds.push_back(e->type == 0 ? "start" : "end");
            (e->type == 0 ? start : end) = e;
        } else if (m.body.type == M::RO_ACCESS_REPORT) {
            kinds.push_back("report");
            tags = TagsOf(m);
            for (const Node& data : m.body.children) {
                firstSeen = std::min(firstSeen, data.Find(P::FirstSeenTimestampUTC)->Number(0));
                lastSeen = std::max(lastSeen, data.Find(P::LastSeenTimestampUTC)->Number(0));
            }
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "report", "end"}));
    ASSERT_TRUE(start && end);
    EXPECT_EQ(end->id, 7u);
    EXPECT_GE(end->utcUs - start->utcUs, kDurationMs * 1000u);
    EXPECT_LT(end->utcUs - start->utcUs, (kDurationMs + 10000) * 1000u);
    EXPECT_GE(firstSeen, start->utcUs);
    EXPECT_LE(lastSeen, end->utcUs);
    std::set<std::string> reported;
    for (const auto& [epc, count] : tags) {
        reported.insert(epc);
        EXPECT_GE(count, 1u);
    }
    EXPECT_EQ(reported, Epcs());
    // The ROSpec is inactive again, and the module idle.
    client.Send(Node(M::GET_ROSPECS));
    auto listed = client.NextOf(M::GET_ROSPECS_RESPONSE);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body.Find(P::ROSpec)->Number(2), 1u);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// The module unplugged mid-ROSpec: the ROSpec ends with its end event, the
// daemon opens the module again while the client stays connected, and the
// next ROSpec reports tags again.
TEST_F(LlrpDaemon, ModuleUnpluggedMidRoSpec) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    ASSERT_EQ(client.Ask(Node(M::SET_READER_CONFIG, {0u}, {EventsOn()})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(3, 0, 0, 0, 2, 1)})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {3u})), 0u);
    ASSERT_EQ(client.Ask(Node(M::START_ROSPEC, {3u})), 0u);
    ASSERT_TRUE(client.NextOf(M::RO_ACCESS_REPORT)) << daemon->Log();
    sim_->Unplug();
    std::optional<RoEvent> end;
    while (!end) {
        auto m = client.Next();
        ASSERT_TRUE(m) << daemon->Log();
        if (auto e = RoEventOf(*m); e && e->type == 1) end = e;
    }
    EXPECT_EQ(end->id, 3u);
    // The ReaderExceptionEvents: lost, then back.
    std::vector<std::string> exceptions;
    while (exceptions.size() < 2) {
        auto m = client.NextOf(M::READER_EVENT_NOTIFICATION);
        ASSERT_TRUE(m) << daemon->Log();
        if (const Node* e = m->body.children[0].Find(P::ReaderExceptionEvent))
            exceptions.push_back(e->fields[0].bytes);
    }
    EXPECT_TRUE(exceptions[0].starts_with("the module was lost")) << exceptions[0];
    EXPECT_EQ(exceptions[1], "the module is back");
    ASSERT_TRUE(WaitUntil([&] { return daemon->Count("event=module-open") == 2; }))
        << daemon->Log();
    EXPECT_EQ(daemon->Count("event=module-lost"), 1u);
    EXPECT_EQ(daemon->Count("event=client-closed"), 0u);
    ASSERT_EQ(client.Ask(Node(M::START_ROSPEC, {3u})), 0u) << daemon->Log();
    auto report = client.NextOf(M::RO_ACCESS_REPORT);
    ASSERT_TRUE(report) << daemon->Log();
    EXPECT_EQ(Epcs().count(TagsOf(*report).begin()->first), 1u);
    EXPECT_EQ(client.Ask(Node(M::STOP_ROSPEC, {3u})), 0u);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// A C1G2Filter on one tag's EPC: only that tag is reported, and the module
// received the Select record (AddSelect, code 0x38) and chose it (0x3B).
TEST_F(LlrpDaemon, FilterReportsOnlyTheMatchingTag) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    std::string epc = sim_->With([](uhfsim::Module& m) {
        auto pcEpc = m.state().tags[1].PcEpc();
        return std::string(pcEpc.begin() + 2, pcEpc.end());
    });
    Node filter(
        P::C1G2Filter, {0u},
        {Node(P::C1G2TagInventoryMask, {1u, 32u, codec::Value::Bits(epc.size() * 8, epc)})});
    Node config(P::AntennaConfiguration, {1u}, {Node(P::C1G2InventoryCommand, {0u}, {filter})});
    Node rospec = RoSpec(5, 1, 1, 400, 2, 0);
    rospec.children[1].children[1].children.push_back(config);
    uint64_t before = sim_->counters().requests;
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {rospec})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {5u})), 0u);
    auto report = client.NextOf(M::RO_ACCESS_REPORT);
    ASSERT_TRUE(report) << daemon->Log();
    auto tags = TagsOf(*report);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags.begin()->first, Hex(epc));
    std::vector<uint8_t> codes;
    for (const auto& frame : sim_->received()) {
        if (frame.index > before && frame.frame) codes.push_back(frame.frame->plainCode());
    }
    auto add = std::find(codes.begin(), codes.end(), 0x38);
    ASSERT_NE(add, codes.end());
    EXPECT_NE(std::find(add, codes.end(), 0x3B), codes.end());
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// AccessSpecs against the simulated module, each checked in the module's
// memory and in the OpSpecResults of the tag's report.
class LlrpDaemonAccess : public LlrpDaemon {
  protected:
    void SetUp() override {
        uhfsim::ServerOptions options;
        options.module.tags = uhfsim::RandomTags(3, 7);
        options.module.tags[1].SetPasswords(0x0BADCAFE, 0x12345678);
        options.module.tags[2].SetPasswords(0, 0x55555555);  // a password: not secured without it
        options.module.tags[2].locks[uhfsim::kUserArea] = uhfsim::Lock::Secured;
        options.link = true;
        std::string error;
        sim_ = uhfsim::Server::Launch(std::move(options), &error);
        ASSERT_TRUE(sim_) << error;
    }

    std::string PcEpcOf(size_t tag) {
        return sim_->With([&](uhfsim::Module& m) {
            auto pcEpc = m.state().tags[tag].PcEpc();
            return std::string(pcEpc.begin(), pcEpc.end());
        });
    }

    // An AccessSpec for the tag's whole PC+EPC (from bit 16) with these
    // operations, and a stop trigger after `count` runs (0: none).
    Node AccessFor(size_t tag, std::vector<Node> ops, uint16_t count = 0) {
        std::string pcEpc = PcEpcOf(tag);
        Node target(
            P::C1G2TargetTag,
            {1u, 1u, 16u, codec::Value::Bits(pcEpc.size() * 8, std::string(pcEpc.size(), '\xFF')),
             codec::Value::Bits(pcEpc.size() * 8, pcEpc)});
        Node command(P::AccessCommand, {}, {Node(P::C1G2TagSpec, {}, {target})});
        for (Node& op : ops) command.children.push_back(std::move(op));
        return Node(P::AccessSpec, {1u, 0u, 1u, 0u, 0u},
                    {Node(P::AccessSpecStopTrigger, {count ? 1u : 0u, count}), command});
    }

    // Runs an ROSpec of 300 ms (one report at its end) with the AccessSpec
    // enabled; the TagReportData of the report.
    std::vector<Node> Run(Client& client, Daemon& daemon, std::optional<Node> access, uint32_t id) {
        if (access) {
            EXPECT_EQ(client.Ask(Node(M::ADD_ACCESSSPEC, {}, {*access})), 0u);
            EXPECT_EQ(client.Ask(Node(M::ENABLE_ACCESSSPEC, {0u})), 0u);
        }
        EXPECT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(id, 1, 1, 300, 2, 0)})), 0u);
        EXPECT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {id})), 0u);
        auto report = client.NextOf(M::RO_ACCESS_REPORT, nullptr, std::chrono::seconds(20));
        EXPECT_TRUE(report) << daemon.Log();
        return report ? report->body.children : std::vector<Node>{};
    }

    // The OpSpecResults reported for the tag.
    std::vector<Node> ResultsOf(const std::vector<Node>& tags, const std::string& pcEpc) {
        std::vector<Node> results;
        for (const Node& data : tags) {
            const Node* epc = data.Find(P::EPC_96);
            if (!epc || epc->fields[0].bytes != pcEpc.substr(2)) continue;
            for (const Node& child : data.children) {
                if (child.type >= P::C1G2ReadOpSpecResult &&
                    child.type <= P::C1G2BlockWriteOpSpecResult)
                    results.push_back(child);
            }
        }
        return results;
    }
};

TEST_F(LlrpDaemonAccess, OperationsOnTheModulesTags) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    auto words = [&](size_t tag, int bank) {
        return sim_->With([&](uhfsim::Module& m) { return m.state().tags[tag].banks[bank]; });
    };
    std::vector<uint16_t> tid = words(0, 2);
    uint32_t id = 0;

    // Read the TID, counted (4 words) and to the end of the bank (0).
    for (uint16_t count : {4, 0}) {
        SCOPED_TRACE(count);
        auto tags = Run(client, *daemon,
                        AccessFor(0, {Node(P::C1G2Read, {21u, 0u, 2u, 0u, count})}, 1), ++id);
        auto results = ResultsOf(tags, PcEpcOf(0));
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].Number(0), 0u);
        std::vector<uint32_t> expected(tid.begin(), count ? tid.begin() + count : tid.end());
        EXPECT_EQ(results[0].fields[2].items, expected);
        // The operation count of 1 ended the AccessSpec.
        client.Send(Node(M::GET_ACCESSSPECS));
        auto listed = client.NextOf(M::GET_ACCESSSPECS_RESPONSE);
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->body.FindAll(P::AccessSpec).size(), 0u);
    }

    // A tag error: tag 2's user memory is locked (secured) and the write
    // has no password.
    std::vector<uint16_t> user = words(2, 3);
    auto locked =
        Run(client, *daemon,
            AccessFor(2, {Node(P::C1G2Write, {22u, 0u, 3u, 0u, std::vector<uint32_t>{0xBEEF}})}, 1),
            ++id);
    auto results = ResultsOf(locked, PcEpcOf(2));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, P::C1G2WriteOpSpecResult);
    EXPECT_EQ(results[0].Number(0), 2u);  // Tag_Memory_Locked_Error
    EXPECT_EQ(results[0].Number(2), 0u);
    EXPECT_EQ(words(2, 3), user);

    // Lock tag 1's user memory with its access password.
    auto lock = Run(
        client, *daemon,
        AccessFor(1, {Node(P::C1G2Lock, {23u, 0x12345678u}, {Node(P::C1G2LockPayload, {0u, 4u})})},
                  1),
        ++id);
    results = ResultsOf(lock, PcEpcOf(1));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Number(0), 0u);
    EXPECT_EQ(
        sim_->With([](uhfsim::Module& m) { return m.state().tags[1].locks[uhfsim::kUserArea]; }),
        uhfsim::Lock::Secured);

    // Write a new PC and EPC at word 1 of tag 0's EPC bank: seen as such in
    // the next inventory.
    std::string old = PcEpcOf(0);
    std::vector<uint32_t> fresh = {0x3000, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666};
    auto written =
        Run(client, *daemon, AccessFor(0, {Node(P::C1G2Write, {24u, 0u, 1u, 1u, fresh})}, 1), ++id);
    results = ResultsOf(written, old);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Number(0), 0u);
    EXPECT_EQ(results[0].Number(2), 7u);
    auto epc = words(0, 1);
    EXPECT_EQ(std::vector<uint32_t>(epc.begin() + 1, epc.begin() + 8), fresh);
    std::set<std::string> seen;
    for (const auto& [hex, count] : TagsOf(Message{
             .body = Node(M::RO_ACCESS_REPORT, {}, Run(client, *daemon, std::nullopt, ++id))}))
        seen.insert(hex);
    EXPECT_EQ(seen.count("111122223333444455556666"), 1u);
    EXPECT_EQ(seen.count(Hex(old.substr(2))), 0u);

    // Kill tag 1 with its kill password: it answers no more.
    auto killed =
        Run(client, *daemon, AccessFor(1, {Node(P::C1G2Kill, {25u, 0x0BADCAFEu})}, 1), ++id);
    results = ResultsOf(killed, PcEpcOf(1));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Number(0), 0u);
    EXPECT_TRUE(sim_->With([](uhfsim::Module& m) { return m.state().tags[1].killed; }));
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// An AccessSpec whose target has an empty mask runs on every tag, as
// sllurp's access command asks, report by report (N = 1).
TEST_F(LlrpDaemonAccess, EveryTagWithAnEmptyTarget) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    Node target(P::C1G2TargetTag,
                {0u, 1u, 0u, codec::Value::Bits(0, ""), codec::Value::Bits(0, "")});
    Node access(
        P::AccessSpec, {4u, 0u, 1u, 0u, 0u},
        {Node(P::AccessSpecStopTrigger, {0u, 0u}),
         Node(P::AccessCommand, {},
              {Node(P::C1G2TagSpec, {}, {target}), Node(P::C1G2Read, {9u, 0u, 2u, 0u, 2u})})});
    ASSERT_EQ(client.Ask(Node(M::ADD_ACCESSSPEC, {}, {access})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ACCESSSPEC, {4u})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(6, 1, 0, 0, 1, 1)})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {6u})), 0u);
    // Each tag read once; the round that starts again after an access
    // reports the tags read already without results.
    std::multiset<std::string> read;
    while (read.size() < 3) {
        auto report = client.NextOf(M::RO_ACCESS_REPORT);
        ASSERT_TRUE(report) << daemon->Log();
        for (const Node& data : report->body.children) {
            const Node* result = data.Find(P::C1G2ReadOpSpecResult);
            if (result == nullptr) continue;
            EXPECT_EQ(result->Number(0), 0u);
            EXPECT_EQ(result->fields[2].items.size(), 2u);
            read.insert(Hex(data.Find(P::EPC_96)->fields[0].bytes));
        }
    }
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()), Epcs());
    EXPECT_EQ(client.Ask(Node(M::DELETE_ROSPEC, {0u})), 0u);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

// A periodic ROSpec: a start every period, each run ended by its duration
// with its report; by the daemon's own timestamps, the runs are a period
// apart and each lasts its duration.
TEST_F(LlrpDaemon, PeriodicRoSpecRuns) {
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    ASSERT_EQ(client.Ask(Node(M::SET_READER_CONFIG, {0u}, {EventsOn()})), 0u);
    constexpr uint32_t kPeriodMs = 600, kDurationMs = 200;
    Node rospec = RoSpec(4, 2, 1, kDurationMs, 2, 0);
    rospec.children[0].children[0].children.push_back(
        Node(P::PeriodicTriggerValue, {100u, kPeriodMs}));
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {rospec})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {4u})), 0u);
    std::vector<std::string> kinds;
    std::vector<uint64_t> starts, ends;
    while (ends.size() < 2) {
        auto m = client.Next();
        ASSERT_TRUE(m) << daemon->Log();
        if (auto e = RoEventOf(*m)) {
            kinds.push_back(e->type == 0 ? "start" : "end");
            (e->type == 0 ? starts : ends).push_back(e->utcUs);
        } else if (m->body.type == M::RO_ACCESS_REPORT) {
            kinds.push_back("report");
            std::set<std::string> epcs;
            for (const auto& [epc, count] : TagsOf(*m)) epcs.insert(epc);
            EXPECT_EQ(epcs, Epcs());
        }
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"start", "report", "end", "start", "report", "end"}));
    EXPECT_GE(starts[1] - starts[0], kPeriodMs * 1000u);
    EXPECT_LT(starts[1] - starts[0], (kPeriodMs + 5000) * 1000u);
    for (size_t i = 0; i < 2; ++i) EXPECT_GE(ends[i] - starts[i], kDurationMs * 1000u);
    EXPECT_EQ(client.Ask(Node(M::DISABLE_ROSPEC, {4u})), 0u);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// A report buffer of two tags filled by three: the warning, then the
// overflow, and GET_REPORT gives the two newest.
TEST_F(LlrpDaemon, ReportBufferOverflow) {
    uhftest::TempDir dir;
    auto daemon = Start({"--config", dir.Write("llrpd.toml", "[reader]\nreport-buffer = 2\n")});
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    Node events(P::ReaderEventNotificationSpec, {}, {Node(P::EventNotificationState, {3u, 1u})});
    ASSERT_EQ(client.Ask(Node(M::SET_READER_CONFIG, {0u}, {events})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {RoSpec(2, 1, 0, 0, 0, 0)})), 0u);
    ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {2u})), 0u);
    std::vector<std::string> seen;
    while (seen.size() < 2) {
        auto m = client.NextOf(M::READER_EVENT_NOTIFICATION);
        ASSERT_TRUE(m) << daemon->Log();
        const Node& data = m->body.children[0];
        if (const Node* w = data.Find(P::ReportBufferLevelWarningEvent)) {
            seen.push_back("warning " + std::to_string(w->Number(0)));
        } else if (data.Find(P::ReportBufferOverflowErrorEvent)) {
            seen.push_back("overflow");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"warning 100", "overflow"}));
    EXPECT_EQ(client.Ask(Node(M::STOP_ROSPEC, {2u})), 0u);
    client.Send(Node(M::GET_REPORT));
    auto report = client.NextOf(M::RO_ACCESS_REPORT);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->body.children.size(), 2u);
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// The three tag-observation triggers against the simulated module (three
// tags, a report each 10 ms, rounds ended by the module's silence): the
// order of the events and wide bounds from the daemon's own timestamps.
TEST_F(LlrpDaemon, TagObservationTriggersEndTheAiSpec) {
    struct Case {
        const char* name;
        Node trigger;  // TriggerType, NumberOfTags, NumberOfAttempts, T, Timeout
        size_t tags;   // different tags reported
        uint64_t atLeastMs;
    };
    const Case cases[] = {
        {"two tags", Node(P::TagObservationTrigger, {0u, 2u, 0u, 0u, 10000u}), 2, 0},
        {"no new tag for 300 ms", Node(P::TagObservationTrigger, {1u, 0u, 0u, 300u, 10000u}), 3,
         300},
        {"two attempts", Node(P::TagObservationTrigger, {2u, 0u, 2u, 0u, 10000u}), 3, 0},
        {"the timeout", Node(P::TagObservationTrigger, {0u, 9u, 0u, 0u, 400u}), 3, 400},
    };
    auto daemon = Start();
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    ASSERT_EQ(client.Ask(Node(M::SET_READER_CONFIG, {0u}, {EventsOn()})), 0u);
    uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node rospec = RoSpec(++id, 0, 0, 0, 1, 0);
        Node& stop = rospec.children[1].children[0];
        stop.fields[0] = codec::Value(3u);
        stop.children.push_back(c.trigger);
        ASSERT_EQ(client.Ask(Node(M::ADD_ROSPEC, {}, {rospec})), 0u);
        ASSERT_EQ(client.Ask(Node(M::ENABLE_ROSPEC, {id})), 0u);
        std::vector<Message> seen;
        ASSERT_EQ(client.Ask(Node(M::START_ROSPEC, {id}), &seen), 0u);
        std::vector<std::string> kinds;
        uint64_t start = 0, end = 0;
        size_t tags = 0;
        for (size_t i = 0;; ++i) {
            if (i == seen.size()) {
                auto m = client.Next();
                ASSERT_TRUE(m) << daemon->Log();
                seen.push_back(*m);
            }
            const Message& m = seen[i];
            if (auto e = RoEventOf(m)) {
                kinds.push_back(e->type == 0 ? "start" : "end");
                (e->type == 0 ? start : end) = e->utcUs;
                if (e->type == 1) break;
            } else if (m.body.type == M::RO_ACCESS_REPORT) {
                kinds.push_back("report");
                tags = TagsOf(m).size();
            } else if (m.body.type == M::READER_EVENT_NOTIFICATION &&
                       m.body.children[0].Find(P::AISpecEvent)) {
                kinds.push_back("ai-end");
            }
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"start", "report", "ai-end", "end"}));
        EXPECT_EQ(tags, c.tags);
        EXPECT_GE(end - start, c.atLeastMs * 1000);
        EXPECT_LT(end - start, 10'000'000u);  // a wide bound
    }
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
    ExpectDissected({&client}, daemon->port());
}

// What the reader cannot take on the wire is answered and the stream goes
// on: a newer version, an unknown message, a message over the size cap; a
// length below the header's own ends the connection after its answer.
TEST_F(LlrpDaemon, MalformedStreams) {
    uhftest::TempDir dir;
    std::string config = dir.Write("llrpd.toml", "max-message = 1024\n");
    auto daemon = Start({"--config", config});
    Client client(daemon->port());
    ASSERT_EQ(ConnectionStatus(client.Next()), 0u);
    auto error = [&](std::vector<uint8_t> bytes) -> uint64_t {
        client.SendBytes(bytes);
        auto answer = client.NextOf(M::ERROR_MESSAGE);
        return answer ? answer->body.Find(P::LLRPStatus)->Number(0) : 0xFFFF;
    };
    EXPECT_EQ(error(codec::Encode(Message{.version = 2, .id = 5, .body = Node(M::GET_REPORT)})),
              codec::M_UnsupportedVersion);
    EXPECT_EQ(error({0x04, 0x7F, 0, 0, 0, 10, 0, 0, 0, 6}), codec::M_UnsupportedMessage);
    std::vector<uint8_t> big = codec::Encode(
        Message{.id = 7, .body = Node(M::CUSTOM_MESSAGE, {1u, 1u, std::string(3000, 'x')})});
    EXPECT_EQ(error(big), codec::A_OutOfRange);
    EXPECT_EQ(client.Ask(Node(M::GET_READER_CONFIG, {0u, 8u, 0u, 0u})), 0u);
    EXPECT_EQ(error({0x04, 0x3E, 0, 0, 0, 4, 0, 0, 0, 8}), codec::A_Invalid);
    auto closing = client.Next();
    ASSERT_TRUE(closing);
    EXPECT_NE(closing->body.children[0].Find(P::ConnectionCloseEvent), nullptr);
    EXPECT_FALSE(client.Next(std::chrono::seconds(5)));
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_EQ(client.problems(), std::vector<std::string>{});
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

// sllurp, a real LLRP client: `inventory -t N` reports exactly the
// simulated tags, each with its TagSeenCount, straight to the daemon and
// with ser2net between the daemon and the module.
class LlrpDaemonSllurp : public LlrpDaemon, public ::testing::WithParamInterface<bool> {};

TEST_P(LlrpDaemonSllurp, InventoryReportsTheModulesTags) {
    std::string sllurp = SllurpDir();
    if (sllurp.empty()) GTEST_SKIP() << "no sllurp beside the repository";
    uhftest::Ser2net ser2net;
    std::vector<std::string> args;
    if (GetParam()) {
        if (uhftest::Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
        std::string error;
        ASSERT_TRUE(ser2net.Start(sim_->clientPath(), &error)) << error;
        args = {"--device", ser2net.Url(uhftest::Ser2net::Port::Raw)};
    }
    std::unique_ptr<Daemon> daemon;
    if (GetParam()) {
        daemon = std::make_unique<Daemon>(args);
        ASSERT_TRUE(WaitUntil([&] { return daemon->Count("event=module-open") == 1; }))
            << daemon->Log();
    } else {
        daemon = Start();
    }
    uhftest::TempDir dir;
    std::string log = dir.Path() + "/sllurp.log";
    uint64_t before = sim_->counters().produced;
    pid_t pid = Spawn({"/usr/bin/python3", "-m", "sllurp", "inventory", "-p",
                       std::to_string(daemon->port()), "-t", "1", "127.0.0.1"},
                      log, {{"PYTHONPATH", sllurp}, {"PYTHONDONTWRITEBYTECODE", "1"}});
    // sllurp prints the tags of the report that ends the ROSpec, and then
    // waits for ever: it is interrupted as a user would.
    bool reported = WaitUntil([&] { return ReadFile(log).find("saw tag(s)") != std::string::npos; },
                              std::chrono::seconds(30));
    ASSERT_TRUE(WaitUntil([&] { return daemon->Count("event=client-connected") == 1; }));
    kill(pid, SIGINT);
    auto status = Reap(pid, std::chrono::seconds(20));
    if (!status) uhftest::KillAndReap(pid);
    std::string out = ReadFile(log);
    ASSERT_TRUE(reported) << out << daemon->Log();

    // 'EPC-96': b'...', then its 'TagSeenCount': N.
    std::map<std::string, uint64_t> counts;
    std::regex tag("'EPC-96': b'([0-9a-f]+)',[^}]*'TagSeenCount': ([0-9]+)");
    for (std::sregex_iterator it(out.begin(), out.end(), tag), end; it != end; ++it)
        counts[(*it)[1]] += std::stoul((*it)[2]);
    std::set<std::string> epcs;
    for (const auto& [epc, count] : counts) epcs.insert(epc);
    EXPECT_EQ(epcs, Epcs()) << out;
    // Each count is the module's own: no more reports of the tag than the
    // module sent, and at most the one in flight when the ROSpec ended less.
    std::map<std::string, uint64_t> sent;
    for (const auto& frame : sim_->SentSince(before)) {
        if (!frame.complete || frame.intended.plainCode() != 0x10 ||
            frame.intended.payload.size() < 3)
            continue;
        std::string pcEpc(frame.intended.payload.begin() + 1, frame.intended.payload.end());
        if (pcEpc.size() > 2) sent[Hex(pcEpc.substr(2))]++;
    }
    for (const auto& [epc, count] : counts) {
        SCOPED_TRACE(epc);
        EXPECT_LE(count, sent[epc]);
        EXPECT_GE(count + 1, sent[epc]);
    }
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

// sllurp's `inventory -n N` (a report every N tags: the AISpec ends on N
// tags, and the ROSpec starts again) and `access -r N` (an AccessSpec that
// reads N words of every tag), each run until it has reported every
// simulated tag; straight to the daemon and with ser2net in front of the
// module.
TEST_P(LlrpDaemonSllurp, EveryNTagsAndAccess) {
    std::string sllurp = SllurpDir();
    if (sllurp.empty()) GTEST_SKIP() << "no sllurp beside the repository";
    uhftest::Ser2net ser2net;
    std::unique_ptr<Daemon> daemon;
    if (GetParam()) {
        if (uhftest::Ser2net::Program().empty()) GTEST_SKIP() << "ser2net is not installed";
        std::string error;
        ASSERT_TRUE(ser2net.Start(sim_->clientPath(), &error)) << error;
        daemon = std::make_unique<Daemon>(
            std::vector<std::string>{"--device", ser2net.Url(uhftest::Ser2net::Port::Raw)});
        ASSERT_TRUE(WaitUntil([&] { return daemon->Count("event=module-open") == 1; }))
            << daemon->Log();
    } else {
        daemon = Start();
    }
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"inventory -n 2", {"inventory", "-n", "2"}},
        {"access -n 1 -r 2 -mb 2", {"access", "-n", "1", "-r", "2", "-mb", "2", "-wp", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uhftest::TempDir dir;
        std::string log = dir.Path() + "/sllurp.log";
        uint64_t before = sim_->counters().requests;
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "sllurp",
                                         c.args[0],          "-p", std::to_string(daemon->port())};
        argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
        argv.push_back("127.0.0.1");
        pid_t pid = Spawn(argv, log, {{"PYTHONPATH", sllurp}, {"PYTHONDONTWRITEBYTECODE", "1"}});
        std::regex tag("'EPC-96': b'([0-9a-f]+)'");
        std::set<std::string> epcs;
        bool all = WaitUntil(
            [&] {
                std::string out = ReadFile(log);
                epcs.clear();
                for (std::sregex_iterator it(out.begin(), out.end(), tag), end; it != end; ++it)
                    epcs.insert((*it)[1]);
                return epcs == Epcs();
            },
            std::chrono::seconds(30));
        kill(pid, SIGINT);
        if (!Reap(pid, std::chrono::seconds(20))) uhftest::KillAndReap(pid);
        EXPECT_TRUE(all) << ReadFile(log) << daemon->Log();
        size_t reads = 0;
        for (const auto& frame : sim_->received())
            if (frame.index > before && frame.frame && frame.frame->plainCode() == 0x13) ++reads;
        EXPECT_EQ(reads, c.args[0] == "access" ? Epcs().size() : 0u);
        ASSERT_TRUE(WaitUntil([&] {
            return daemon->Count("event=client-closed") == (c.args[0] == "access" ? 2u : 1u);
        }));
    }
    EXPECT_EQ(daemon->Count("event=refused"), 0u) << daemon->Log();
    EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

INSTANTIATE_TEST_SUITE_P(StraightAndThroughSer2net, LlrpDaemonSllurp, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ser2net" : "Straight"; });

}  // namespace
}  // namespace llrpdtest
