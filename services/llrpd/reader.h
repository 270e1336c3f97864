// The LLRP reader: its configuration, its ROSpecs and their runs, the tags
// held for reports, and one client's session (connection events,
// keepalives, every request answered). Pure logic: messages, the module's
// tags and the clock come in, messages to send and calls on the module go
// out, so that unit tests drive it with a fake module and a made-up clock.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "module.h"
#include "options.h"
#include "reader_operation.h"
#include "reports.h"

namespace llrpd {

struct Time {
    int64_t utcUs = 0;   // UTC, for the timestamps of reports and events
    int64_t monoUs = 0;  // a monotonic clock, for triggers and keepalives
};

class LlrpReader {
  public:
    LlrpReader(ReaderOptions options, Module& module);

    // A client connected: the successful ConnectionAttemptEvent goes out.
    void Connect(Time now);
    // The client left or was closed: every ROSpec is disabled (they stay
    // defined), the inventory stops and reports not yet sent are dropped.
    void Disconnect(Time now);
    bool Connected() const { return connected_; }
    // What a second client gets before it is closed.
    codec::Message Refusal(Time now);

    // A message the frame reader cut from the client's stream, decoded.
    void Receive(const codec::Decoded& decoded, Time now);
    // A message over the size cap, skipped unread.
    void ReceiveOversized(const codec::Header& header, uint32_t cap, Time now);
    // A header whose length is below its own size: the stream cannot be
    // followed, so the connection is closed after the answer.
    void ReceiveBroken(const codec::Header& header, Time now);

    // The module's background inventory: a tag, and an end nobody asked for.
    void OnTag(std::span<const uint8_t> pcEpc, Time now);
    // The module fell silent: one inventory round has ended.
    void OnRoundEnd(Time now);
    void OnInventoryEnded(int32_t reason, Time now);
    // The module was lost (why), and opened again.
    void OnModuleLost(const std::string& why, Time now);
    void OnModuleRecovered(Time now);
    // The daemon is about to close the connection itself.
    void Closing(Time now);

    // The next time (monoUs) OnTimer has work (triggers, keepalives), if any.
    std::optional<int64_t> NextDeadline() const;
    void OnTimer(Time now);

    // The messages to send, in order; after them, the connection is to be
    // closed when CloseRequested().
    std::vector<codec::Message> TakeOutbox();
    bool CloseRequested() const { return close_; }

    const std::vector<RoSpec>& RoSpecs() const { return rospecs_; }
    uint64_t DroppedReports() const { return held_.Dropped(); }

    struct Answer {
        std::optional<codec::Fault> fault;
        std::vector<codec::Node> parameters;
    };

  private:
    struct Run {
        uint32_t id = 0;
        size_t aiIndex = 0;  // the AISpec running (SpecIndex - 1)
        int64_t startUs = 0;
        int64_t aiStartUs = 0;
        // The current AISpec's tags, the time of its last new one and its
        // inventory rounds, for its tag-observation trigger.
        std::set<std::string> seen{};
        // The tags an AccessSpec ran on in this run of the ROSpec: each
        // once, since the inventory that starts again after an access starts
        // a new round, which reports the same tags again.
        std::set<std::string> accessed{};
        // What the module was given for this run's inventory.
        uint16_t power = 0;
        std::optional<SelectRecord> select{};
        int64_t lastNewUs = 0;
        uint32_t rounds = 0;
        bool inventory = false;
        ReportSpec report;
    };

    ReaderOptions options_;
    Module& module_;
    bool connected_ = false;
    bool close_ = false;
    uint32_t nextId_ = 1;
    std::vector<codec::Message> outbox_;

    // Configuration (SET_READER_CONFIG), kept across connections.
    ReportSpec reportSpec_;
    std::array<bool, 9> events_{};
    uint8_t keepaliveType_ = 0;
    uint32_t keepaliveMs_ = 0;
    int64_t keepaliveDue_ = 0;
    codec::Node antennaConfig_;
    codec::Node accessReportSpec_;
    uint16_t powerIndex_ = 1;
    std::optional<SelectRecord> select_;  // the reader's filter (SET_READER_CONFIG)
    uint32_t configState_ = 0;

    std::vector<RoSpec> rospecs_;
    std::vector<AccessSpec> accessSpecs_;
    // Results held for the end of their AccessSpec (AccessReportSpec
    // End_Of_AccessSpec), by AccessSpecID.
    std::map<uint32_t, std::vector<Sighting>> accessHeld_;
    std::optional<Run> run_;
    ReportBuffer held_;
    bool bufferWarned_ = false;
    bool bufferOverflowed_ = false;
    uint64_t droppedSeen_ = 0;

    void FactoryDefaults();
    void Send(codec::Node body, uint32_t id);
    void Event(codec::Node event, Time now);
    void SendReport();

    RoSpec* Find(uint32_t id);
    // Takes ro through event; false when its state refuses it.
    bool Apply(RoSpec& ro, RoEvent event, Time now);
    void Begin(RoSpec& ro, Time now);
    void StartSpec(Time now);
    void End(Time now);
    void EndSpec(Time now);
    // The current AISpec's stop trigger has fired: the next AISpec, or the
    // ROSpec's end after the last.
    void NextSpec(Time now);
    void Again(Time now);
    void Arm(RoSpec& ro, Time now);
    void HeldChanged(Time now);
    void TakeHeld(codec::Node& report);
    bool PowerUp(uint16_t index);

    void GetCapabilities(const codec::Message&, Time, Answer&);
    void GetConfig(const codec::Message&, Time, Answer&);
    void SetConfig(const codec::Message&, Time, Answer&);
    void CloseConnection(const codec::Message&, Time, Answer&);
    void AddRoSpec(const codec::Message&, Time, Answer&);
    void ChangeRoSpecs(const codec::Message&, Time, Answer&);
    void GetRoSpecs(const codec::Message&, Time, Answer&);
    void AddAccessSpec(const codec::Message&, Time, Answer&);
    void ChangeAccessSpecs(const codec::Message&, Time, Answer&);
    void GetAccessSpecs(const codec::Message&, Time, Answer&);
    void EndAccessSpec(AccessSpec& access, Time now);
    void Access(const Sighting& sighting, Time now);
    void GetReport(const codec::Message&, Time, Answer&);
    void Nothing(const codec::Message&, Time, Answer&);

    struct Handler {
        uint16_t type;
        void (LlrpReader::*handle)(const codec::Message&, Time, Answer&);
    };
    static const Handler kHandlers[];
};

}  // namespace llrpd
