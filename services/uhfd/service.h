// The uhfd service: one unit per reader (its worker thread, its presence
// table, its broker connection and queue), driven by one main loop that
// polls the signals, the workers' and the broker clients' events, and the
// timers (departures, heartbeats, the service manager's watchdog).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "event_channel.h"
#include "mqtt_client.h"
#include "presence.h"
#include "publisher.h"
#include "reader_worker.h"
#include "service_config.h"
#include "signals.h"

namespace uhfd {

struct MqttEvent {
    enum class Kind { Connected, Disconnected, Published, Message };
    explicit MqttEvent(Kind k, std::string t = "", std::string p = "", int m = 0)
        : kind(k), mid(m), text(std::move(t)), payload(std::move(p)) {}

    Kind kind;
    std::uint64_t unit = 0;
    int mid = 0;
    std::string text;  // the reason, or the message's topic
    std::string payload;
};

class Service {
  public:
    Service(CommandLine line, ServiceConfig config, uhfcommon::SignalEvents& signals);
    ~Service();
    // Runs until SIGTERM or SIGINT; the exit status.
    int Run();

  private:
    struct Unit;

    std::string Topic(const Unit& u, std::string_view leaf) const;
    bool AddUnit(const ReaderConfig& reader);
    void Retire(std::map<std::uint64_t, std::unique_ptr<Unit>>& units);
    void Dispatch(const WorkerEvent& e);
    void Dispatch(const MqttEvent& e);
    Unit* Find(std::uint64_t id);
    void DrainEvents();
    void Timers();
    std::optional<std::chrono::steady_clock::time_point> NextTimer() const;
    void PublishStatus(Unit& u, const std::string& state);
    void Emit(Unit& u, const std::string& json);
    void Control(Unit& u, const std::string& payload);
    void Reload();
    void Report();  // READY, STATUS and the watchdog
    // One poll of everything, up to `most`; true when a signal is pending.
    bool WaitOnce(std::chrono::milliseconds most, bool withSignals);

    CommandLine line_;
    ServiceConfig config_;
    uhfcommon::SignalEvents& signals_;
    EventChannel<WorkerEvent> workerEvents_;
    std::vector<WorkerEvent> fromReaders_;  // kept for its room
    std::vector<MqttClient*> pollClients_;
    std::vector<pollfd> pollFds_;
    // The broker clients run on this thread and call back from inside
    // Process and Publish; their events wait here for DrainEvents.
    std::vector<MqttEvent> mqttEvents_, fromBrokers_;
    std::map<std::uint64_t, std::unique_ptr<Unit>> units_;
    // The units Retire is taking down, whose connections still run.
    std::map<std::uint64_t, std::unique_ptr<Unit>>* retiring_ = nullptr;
    std::uint64_t nextUnit_ = 1;
    bool ready_ = false;
    bool stopping_ = false;
    std::string status_;
    std::optional<std::chrono::microseconds> watchdog_;
    std::chrono::steady_clock::time_point nextWatchdog_{};
    bool stalledLogged_ = false;
    bool changed_ = true;  // a reader's state or a connection changed: READY, STATUS
    std::chrono::steady_clock::time_point readersQuietUntil_{};
};

}  // namespace uhfd
