/*
 * Runs the service on one thread: Run waits in WaitOnce for broker sockets, reader events and
 * signals, then DrainEvents handles what came in and Timers produces departures and heartbeats.
 * Reader threads and MQTT callbacks do not touch a unit; they leave events that carry its id, and
 * Dispatch looks the unit up, so an event that outlives its unit finds nothing. Retire takes units
 * down, for a shutdown or a reload, and drives their connections until "offline" is acknowledged
 * or the time is up. Report gives the service manager readiness, a status text and the watchdog's
 * feed.
 */
#include "service.h"

#include <poll.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "log.h"
#include "messages.h"
#include "notify.h"

namespace uhfd {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using uhfcommon::Log;
using uhfcommon::LogLevel;

// A reader thread whose progress counter has not moved for this long is
// stuck in a call that does not return: the watchdog is no longer fed, so
// that the service manager restarts the service.
constexpr auto kStuckAfter = 30s;
// How long reports gather before the main loop takes them.
constexpr auto kBatch = 20ms;

// One reader with its presence table, broker connection and thread. Members are destroyed in
// reverse order, and the order matters: the worker goes first and joins its thread, then the
// publisher, which holds a reference to the client, then the client.
struct Service::Unit {
    std::uint64_t id;
    ReaderConfig reader;
    PresenceTable presence;
    std::unique_ptr<MqttClient> client;
    std::unique_ptr<Publisher> publisher;
    std::unique_ptr<ReaderWorker> worker;
    std::optional<ReaderState> state;
    std::string published;  // the last status published
    std::string tagsTopic;  // made once: it goes with every report under --reads
    bool firstOpenTried = false;
    bool brokerDownLogged = false;
    std::uint64_t reads = 0;
    std::uint64_t readsAtBeat = 0;
    Steady::time_point lastBeat = Steady::now();
    std::uint64_t progress = 0;
    Steady::time_point progressAt = Steady::now();

    Unit(std::uint64_t i, ReaderConfig r, std::chrono::milliseconds departAfter)
        : id(i), reader(std::move(r)), presence(departAfter) {}
};

Service::Service(CommandLine line, ServiceConfig config, uhfcommon::SignalEvents& signals)
    : line_(std::move(line)), config_(std::move(config)), signals_(signals) {}

// Defined here because destroying the map of units needs the complete Unit, which is defined
// above.
Service::~Service() = default;

std::string Service::Topic(const Unit& u, std::string_view leaf) const {
    return config_.mqtt.topicPrefix + "/" + u.reader.name + "/" + std::string(leaf);
}

// Ids count up and are not reused, so that a late event of a retired unit cannot reach its
// successor. The unit enters units_ only once its client has started.
bool Service::AddUnit(const ReaderConfig& reader) {
    const std::uint64_t id = nextUnit_++;
    auto u = std::make_unique<Unit>(id, reader, config_.departAfter);
    u->tagsTopic = Topic(*u, "tags");
    const MqttConfig& m = config_.mqtt;
    // The broker publishes the Last Will itself when the connection breaks without a clean
    // disconnect. Its payload is fixed here, so its time is when the unit was added.
    MqttClientOptions o{.host = m.host,
                        .port = m.port,
                        .clientId = reader.clientId,
                        .keepalive = m.keepalive,
                        .username = m.username,
                        .password = m.password,
                        .cafile = m.cafile,
                        .capath = m.capath,
                        .certfile = m.certfile,
                        .keyfile = m.keyfile,
                        .tlsInsecure = m.tlsInsecure,
                        .will = {.topic = Topic(*u, "status"),
                                 .payload = StatusJson(reader.name, "offline", reader.device,
                                                       std::chrono::system_clock::now()),
                                 .qos = 1,
                                 .retain = true}};
    // The callbacks only queue. A client may report a publish as done from inside Publish, before
    // Publisher::Hand has recorded the message id; handled on the spot, the id would be erased
    // first and inserted after, and would hold a place in the window until the next connect.
    auto post = [this, id](MqttEvent e) {
        e.unit = id;
        mqttEvents_.push_back(std::move(e));
    };
    using K = MqttEvent::Kind;
    MqttEvents events{
        .connected = [post] { post(MqttEvent(K::Connected)); },
        .disconnected =
            [post](std::string why) { post(MqttEvent(K::Disconnected, std::move(why))); },
        .published = [post](int mid) { post(MqttEvent(K::Published, "", "", mid)); },
        .message =
            [post](std::string topic, std::string payload) {
                post(MqttEvent(K::Message, std::move(topic), std::move(payload)));
            }};
    u->client = MakeMosquittoClient(std::move(o), std::move(events));
    u->publisher = std::make_unique<Publisher>(*u->client, m.queueSize, m.window);
    if (!u->client->Start()) {
        Log(LogLevel::Error, "mqtt-error",
            {{"reader", reader.name}, {"reason", u->client->LastError()}});
        return false;
    }
    u->worker = std::make_unique<ReaderWorker>(id, reader, workerEvents_);
    Log(LogLevel::Info, "reader-added",
        {{"reader", reader.name}, {"device", reader.device}, {"client-id", reader.clientId}});
    units_.emplace(id, std::move(u));
    return true;
}

void Service::PublishStatus(Unit& u, const std::string& state) {
    u.published = state;
    u.publisher->SetStatus({.topic = Topic(u, "status"),
                            .payload = StatusJson(u.reader.name, state, u.reader.device,
                                                  std::chrono::system_clock::now()),
                            .qos = 1,
                            .retain = true});
}

// With the JSON option the event also goes to stdout, one object per line; Run flushes once per
// pass, not per event.
void Service::Emit(Unit& u, const std::string& json) {
    u.publisher->Send({.topic = Topic(u, "events"), .payload = json, .qos = 1, .retain = false});
    if (config_.json) {
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
    }
}

void Service::Dispatch(const WorkerEvent& e) {
    const auto it = units_.find(e.unit);
    if (it == units_.end()) return;  // a unit retired since
    Unit& u = *it->second;
    switch (e.kind) {
        case WorkerEvent::Kind::Report: {
            ++u.reads;
            const TagIdentity tag = IdentityOf(std::span(e.block.data(), e.length));
            if (auto arrive = u.presence.Report(tag.epc, tag.pc, e.at)) {
                Log(LogLevel::Debug, "arrive", {{"reader", u.reader.name}, {"epc", tag.epc}});
                Emit(u, EventJson(u.reader.name, *arrive, tag.uri));
            }
            if (config_.reads)
                u.publisher->Send({.topic = u.tagsTopic,
                                   .payload = TagJson(u.reader.name, tag, e.at.wall),
                                   .qos = 0,
                                   .retain = false});
            break;
        }
        case WorkerEvent::Kind::State: {
            u.state = e.state;
            if (e.state == ReaderState::Online)
                u.presence.Resume(e.at);
            else
                u.presence.Freeze();
            // published keeps its value here. A power change on an online reader gives Paused,
            // then Online: the second finds "online" still published and sends nothing.
            if (e.state == ReaderState::Paused) break;  // presence only: no status change
            const LogLevel level =
                e.state == ReaderState::Lost ? LogLevel::Warning : LogLevel::Info;
            if (e.reason.empty())
                Log(level, StateName(e.state),
                    {{"reader", u.reader.name}, {"device", u.reader.device}});
            else
                Log(level, StateName(e.state),
                    {{"reader", u.reader.name}, {"device", u.reader.device}, {"reason", e.reason}});
            // After a pause (a power change) the reader is online as before.
            if (!stopping_ && u.published != StateName(e.state))
                PublishStatus(u, StateName(e.state));
            break;
        }
        case WorkerEvent::Kind::FirstOpenTried:
            u.firstOpenTried = true;
            break;
        case WorkerEvent::Kind::CommandDone: {
            // commandId is the JSON text made in Control, so parsing gives the id back in its own
            // type: 7 stays a number, "7" a string, and a missing id is null.
            nlohmann::json result{{"id", nlohmann::json::parse(e.commandId, nullptr, false)},
                                  {"command", e.command},
                                  {"ok", e.ok}};
            if (!e.ok) result["error"] = e.reason;
            u.publisher->Send({.topic = Topic(u, "control/result"),
                               .payload = result.dump(),
                               .qos = 1,
                               .retain = false});
            Log(LogLevel::Info, "control",
                {{"reader", u.reader.name}, {"command", e.command}, {"ok", e.ok}});
            break;
        }
    }
}

// Answers a malformed command at once on control/result. A valid one goes to the worker, and its
// answer comes later as CommandDone, after the worker has carried it out or failed to.
void Service::Control(Unit& u, const std::string& payload) {
    nlohmann::json result{{"id", nullptr}, {"ok", false}};
    const auto fail = [&](std::string why) {
        result["error"] = std::move(why);
        u.publisher->Send({.topic = Topic(u, "control/result"),
                           .payload = result.dump(),
                           .qos = 1,
                           .retain = false});
    };
    const auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
    if (j.contains("id")) result["id"] = j["id"];
    // The id as JSON text, so that the result gives it back as it came.
    const std::string id = result["id"].dump();
    if (!j.contains("command") || !j["command"].is_string())
        return fail("\"command\" must be \"start\", \"stop\" or \"power\"");
    const std::string command = j["command"];
    result["command"] = command;
    WorkerCommand c{.kind = WorkerCommand::Kind::Start, .id = id, .value = 0};
    if (command == "start") {
        c.kind = WorkerCommand::Kind::Start;
    } else if (command == "stop") {
        c.kind = WorkerCommand::Kind::Stop;
    } else if (command == "power") {
        // The type is tested before the comparisons, and the range before the cast to a byte: 255
        // passes, while 256, -1, 12.5 and "30" are refused.
        if (!j.contains("value") || !j["value"].is_number_integer() || j["value"] < 0 ||
            j["value"] > 255)
            return fail("\"value\" must be the module's power byte, 0 to 255");
        c.kind = WorkerCommand::Kind::Power;
        c.value = static_cast<std::uint8_t>(j["value"].get<int>());
    } else {
        return fail("\"command\" must be \"start\", \"stop\" or \"power\"");
    }
    u.worker->Command(std::move(c));
}

// A running unit, or one that Retire is taking down (whose "offline" still
// waits for the broker's acknowledgement).
Service::Unit* Service::Find(std::uint64_t id) {
    // At shutdown retiring_ points to units_ itself. In a reload it is a separate map, and the
    // broker's events still have to reach the units there, or their "offline" would never count as
    // delivered.
    if (const auto it = units_.find(id); it != units_.end()) return it->second.get();
    if (retiring_ != nullptr)
        if (const auto it = retiring_->find(id); it != retiring_->end()) return it->second.get();
    return nullptr;
}

void Service::Dispatch(const MqttEvent& e) {
    Unit* const found = Find(e.unit);
    if (found == nullptr) return;
    Unit& u = *found;
    switch (e.kind) {
        case MqttEvent::Kind::Connected:
            Log(LogLevel::Info, "broker-connected",
                {{"reader", u.reader.name},
                 {"broker", config_.mqtt.host + ":" + std::to_string(config_.mqtt.port)}});
            u.brokerDownLogged = false;
            // Subscribed on every connect, as a broker that keeps no session forgets the
            // subscription. Connected comes after it and flushes the status and the queue.
            if (config_.control) u.client->Subscribe(Topic(u, "control"), 1);
            u.publisher->Connected();
            break;
        case MqttEvent::Kind::Disconnected:
            // Once per outage; the attempts after it only with --verbose.
            Log(u.brokerDownLogged ? LogLevel::Debug : LogLevel::Warning,
                u.brokerDownLogged ? "broker-still-down" : "broker-lost",
                {{"reader", u.reader.name}, {"reason", e.text}});
            u.brokerDownLogged = true;
            u.publisher->Disconnected();
            break;
        case MqttEvent::Kind::Published:
            u.publisher->Published(e.mid);
            break;
        case MqttEvent::Kind::Message:
            if (config_.control && e.text == Topic(u, "control") && !stopping_)
                Control(u, e.payload);
            break;
    }
}

void Service::DrainEvents() {
    workerEvents_.Take(fromReaders_);
    for (const WorkerEvent& e : fromReaders_) {
        Dispatch(e);
        // Reports are left out: they change none of the figures that Report shows, and a busy
        // reader would have it run on pass after pass.
        if (e.kind != WorkerEvent::Kind::Report) changed_ = true;
    }
    // From here WaitOnce leaves the readers' descriptor out for 20 ms, so reader events by
    // themselves wake the loop at most about 50 times a second.
    if (!fromReaders_.empty()) readersQuietUntil_ = Steady::now() + kBatch;
    // What a client tells while its events are handled (a publish done at
    // once, say) is handled in the same pass.
    while (!mqttEvents_.empty()) {
        // Swapped out before the loop, because Dispatch can append to mqttEvents_, and an append
        // could invalidate the iterators of the container being walked.
        fromBrokers_.clear();
        std::swap(fromBrokers_, mqttEvents_);
        for (const MqttEvent& e : fromBrokers_) {
            Dispatch(e);
            if (e.kind == MqttEvent::Kind::Connected || e.kind == MqttEvent::Kind::Disconnected)
                changed_ = true;
        }
    }
}

void Service::Timers() {
    const Instant now = Instant::Now();
    for (auto& [id, up] : units_) {
        Unit& u = *up;
        if (!stopping_) {
            for (const PresenceEvent& d : u.presence.Expire(now)) {
                Log(LogLevel::Debug, "depart", {{"reader", u.reader.name}, {"epc", d.epc}});
                Emit(u, EventJson(u.reader.name, d, UriOf(d.pc, d.epc)));
            }
        }
        if (now.mono - u.lastBeat >= config_.heartbeat && !stopping_) {
            // A heartbeat is of its moment: none is kept for a broker that
            // is away, and none takes a place in the queue from an event.
            const std::chrono::duration<double> span = now.mono - u.lastBeat;
            // The rate covers the time since the last heartbeat: 1500 reads now and 1200 then,
            // over 60 s, give 5 per second. The floor of 1 ms keeps a zero span from dividing by
            // zero.
            HeartbeatFigures f{.present = u.presence.Present(),
                               .reads = u.reads,
                               .readsPerSecond = static_cast<double>(u.reads - u.readsAtBeat) /
                                                 std::max(span.count(), 1e-3),
                               .dropped = u.publisher->Dropped()};
            if (u.publisher->IsConnected())
                u.publisher->Send({.topic = Topic(u, "heartbeat"),
                                   .payload = HeartbeatJson(u.reader.name, now.wall, f),
                                   .qos = 1,
                                   .retain = false});
            // Moved also when nothing was sent, so the first heartbeat after an outage covers one
            // period only. Setting it to now, instead of adding the period, means that a late pass
            // is not followed by a burst to catch up.
            u.lastBeat = now.mono;
            u.readsAtBeat = u.reads;
        }
    }
}

std::optional<Steady::time_point> Service::NextTimer() const {
    std::optional<Steady::time_point> next;
    const auto consider = [&](std::optional<Steady::time_point> t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [id, u] : units_) {
        consider(u->presence.NextDeparture());
        consider(u->lastBeat + config_.heartbeat);
        consider(u->client->NextTimer());
    }
    if (retiring_ != nullptr)
        for (const auto& [id, u] : *retiring_) consider(u->client->NextTimer());
    if (watchdog_) consider(nextWatchdog_);
    return next;
}

void Service::Report() {
    std::size_t online = 0, connected = 0, tried = 0;
    for (const auto& [id, u] : units_) {
        online += u->state == ReaderState::Online;
        connected += u->publisher->IsConnected();
        tried += u->firstOpenTried;
    }
    // Ready once every unit has tried its first open, successful or not, so a reader that is
    // unplugged does not hold up the start. ready_ keeps this to one time.
    if (!ready_ && tried == units_.size()) {
        ready_ = true;
        uhfcommon::NotifyReady();
        Log(LogLevel::Info, "ready", {{"readers", units_.size()}});
    }
    const std::size_t n = units_.size();
    std::string status = std::to_string(online) + "/" + std::to_string(n) + " readers, ";
    // Two of three readers online with one of three connections up gives "2/3 readers, 1/3 broker
    // connections".
    if (connected == n)
        status += "broker up";
    else if (connected == 0)
        status += "broker down";
    else
        status += std::to_string(connected) + "/" + std::to_string(n) + " broker connections";
    if (status != status_) {
        status_ = status;
        uhfcommon::NotifyStatus(status);
    }
    // The watchdog: fed from this loop while every reader thread moves.
    if (!watchdog_ || Steady::now() < nextWatchdog_) return;
    const auto now = Steady::now();
    bool stuck = false;
    for (auto& [id, u] : units_) {
        const std::uint64_t p = u->worker ? u->worker->Progress() : 0;
        // The worker's waits move the counter at least once a second, far within kStuckAfter.
        // progressAt is the time of this check, not of the move itself, so a stall is noticed
        // somewhat later than 30 s after it began.
        if (p != u->progress) {
            u->progress = p;
            u->progressAt = now;
        } else if (now - u->progressAt > kStuckAfter) {
            stuck = true;
            if (!stalledLogged_)
                Log(LogLevel::Error, "reader-stalled",
                    {{"reader", u->reader.name}, {"reason", "its thread stopped making progress"}});
        }
    }
    stalledLogged_ = stuck;
    if (!stuck) uhfcommon::NotifyWatchdog();
    nextWatchdog_ = now + *watchdog_;
}

bool Service::WaitOnce(std::chrono::milliseconds most, bool withSignals) {
    auto timeout = most;
    if (auto next = NextTimer()) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop would
        // spin until the timer is due. A timer already past gives a negative span, which the clamp
        // turns into 0.
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - Steady::now());
        timeout = std::clamp(until, 0ms, most);
    }
    if (!mqttEvents_.empty()) timeout = 0ms;  // told by a client outside DrainEvents
    // Reports are taken in batches: for a few milliseconds after a batch
    // the readers' descriptor is left out, so that a flood of reports wakes
    // this loop a few hundred times a second, not once per report.
    const auto now = Steady::now();
    const bool batching = now < readersQuietUntil_;
    if (batching)
        timeout = std::min(timeout,
                           std::chrono::ceil<std::chrono::milliseconds>(readersQuietUntil_ - now));
    // Each broker connection's socket, then the events of this process.
    // The lists keep their room from one pass to the next.
    pollClients_.clear();
    const auto add = [&](const std::map<std::uint64_t, std::unique_ptr<Unit>>& units) {
        for (const auto& [id, u] : units) pollClients_.push_back(u->client.get());
    };
    add(units_);
    // At shutdown both are the same map; adding it again would poll and process each client twice.
    if (retiring_ != nullptr && retiring_ != &units_) add(*retiring_);
    pollFds_.clear();
    for (MqttClient* c : pollClients_)
        pollFds_.push_back({.fd = c->Descriptor(), .events = c->Events(), .revents = 0});
    // The clients' entries come first, so index i means the same client in both lists. The
    // readers' entry is sometimes absent and comes last, so that it does not move the signal's
    // place.
    const std::size_t signalAt = pollFds_.size();
    // poll skips a negative descriptor
    pollFds_.push_back({.fd = withSignals ? signals_.Fd() : -1, .events = POLLIN, .revents = 0});
    if (!batching) pollFds_.push_back({.fd = workerEvents_.Fd(), .events = POLLIN, .revents = 0});
    ::poll(pollFds_.data(), pollFds_.size(), static_cast<int>(timeout.count()));
    // Called for every client, also without an event on its socket, because the wait may have
    // ended for that client's own timer.
    for (std::size_t i = 0; i < pollClients_.size(); ++i)
        pollClients_[i]->Process(pollFds_[i].revents);
    return pollFds_[signalAt].revents != 0;
}

void Service::Retire(std::map<std::uint64_t, std::unique_ptr<Unit>>& units) {
    // Every inventory stops first (in parallel: each worker stops its own),
    // then each reader's last word is "offline", acknowledged by the broker
    // before the clean disconnect that makes the broker drop the Last Will.
    // Their connections are driven by WaitOnce until then.
    retiring_ = &units;
    // All are asked before any is joined, so the wait is as long as the slowest worker, not the
    // sum of them.
    for (auto& [id, u] : units)
        if (u->worker) u->worker->RequestQuit();
    for (auto& [id, u] : units) {
        if (u->worker) u->worker->Join();
        u->presence.Freeze();
    }
    // The workers have ended, so this takes their last events, and no state change of theirs can
    // come after the "offline" published next.
    DrainEvents();
    for (auto& [id, u] : units) PublishStatus(*u, "offline");
    const auto deadline = Steady::now() + config_.stopTimeout;
    for (;;) {
        DrainEvents();
        bool done = true;
        for (auto& [id, u] : units) {
            const Publisher& p = *u->publisher;
            // A unit whose connection is down counts as done, since nothing can be acknowledged;
            // otherwise a broker that is away would cost the full stopTimeout.
            if (p.IsConnected() && (!p.StatusDelivered() || p.Queued() > 0 || p.InFlight() > 0))
                done = false;
        }
        if (done || Steady::now() >= deadline) break;
        // The cast cuts fractions off, and the added 1 ms makes up for it: 40.6 ms left gives 41,
        // not 40. With more than 100 ms left the wait is capped there, and the loop looks again.
        WaitOnce(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                Steady::now()) +
                              1ms,
                          100ms),
                 false);
    }
    for (auto& [id, u] : units) {
        if (!u->publisher->StatusDelivered())
            Log(LogLevel::Warning, "offline-not-acknowledged", {{"reader", u->reader.name}});
        u->client->Stop();
        Log(LogLevel::Info, "offline", {{"reader", u->reader.name}, {"reads", u->reads}});
    }
    // Cleared before the caller frees its map: in a reload that map is local, and Find and
    // NextTimer would otherwise follow a dangling pointer.
    retiring_ = nullptr;
}

// Replaces only what changed: with readers A and B before and A and C after, B is retired, C is
// added, and A keeps running. Both ways out must call NotifyReady, which ends the state that
// NotifyReloading began.
void Service::Reload() {
    uhfcommon::NotifyReloading();
    Resolved r = Resolve(line_);
    if (!r.config) {
        for (const std::string& p : r.problems)
            Log(LogLevel::Error, "config-error", {{"problem", p}});
        Log(LogLevel::Error, "reload-failed", {{"reason", "the configuration stays as it was"}});
        uhfcommon::NotifyReady();
        return;
    }
    ServiceConfig next = std::move(*r.config);
    // The broker settings are built into each client, and the control subscription is made on
    // connect, so a change in either means new units throughout.
    const bool rebuildAll = !(next.mqtt == config_.mqtt) || next.control != config_.control;
    std::map<std::uint64_t, std::unique_ptr<Unit>> retiring;
    for (auto it = units_.begin(); it != units_.end();) {
        const auto same = std::find(next.readers.begin(), next.readers.end(), it->second->reader);
        if (rebuildAll || same == next.readers.end()) {
            // The iterator moves on before extract takes its element out of the map, which leaves
            // iterators to the other elements valid.
            retiring.insert(units_.extract(it++));
        } else {
            ++it;
        }
    }
    // Must come before config_ is replaced: "offline" goes to a topic built from the old prefix.
    // It also closes the old readers before AddUnit may open the same device again.
    Retire(retiring);
    config_ = std::move(next);
    for (const ReaderConfig& reader : config_.readers) {
        bool running = false;
        for (const auto& [id, u] : units_) running |= u->reader == reader;
        if (!running) AddUnit(reader);
    }
    for (auto& [id, u] : units_) u->presence.SetDepartAfter(config_.departAfter);
    Log(LogLevel::Info, "reloaded", {{"readers", units_.size()}});
    uhfcommon::NotifyReady();
}

int Service::Run() {
    watchdog_ = uhfcommon::WatchdogPeriod();
    nextWatchdog_ = Steady::now();
    for (const ReaderConfig& reader : config_.readers)
        if (!AddUnit(reader)) {
            Retire(units_);
            return 1;
        }
    for (;;) {
        const bool signalled = WaitOnce(1000ms, true);
        while (auto sig = signalled ? signals_.Next() : std::nullopt) {
            if (*sig == SIGHUP) {
                Log(LogLevel::Info, "reload", {{"signal", "SIGHUP"}});
                Reload();
                continue;
            }
            Log(LogLevel::Info, "stopping", {{"signal", *sig == SIGINT ? "SIGINT" : "SIGTERM"}});
            uhfcommon::NotifyStopping();
            // Set before Retire: from here on Dispatch ignores control messages and publishes no
            // worker state, so that "offline" is the only status to go out.
            stopping_ = true;
            Retire(units_);
            std::fflush(stdout);
            return 0;
        }
        // What this pass publishes leaves each connection in one go.
        for (auto& [id, u] : units_) u->client->HoldWrites();
        // Events come before timers: a read already waiting in the channel reaches the presence
        // table before Expire decides that its tag has left.
        DrainEvents();
        Timers();
        for (auto& [id, u] : units_) u->client->ReleaseWrites();
        if (changed_ || (watchdog_ && Steady::now() >= nextWatchdog_)) Report();
        changed_ = false;
        if (config_.json) std::fflush(stdout);
    }
}

}  // namespace uhfd
