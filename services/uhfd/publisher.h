// What one reader sends to its broker, between uhfd's logic and the MQTT
// client: a bounded queue (the oldest message dropped first, and counted),
// no more messages handed to the client than its in-flight window, and the
// retained status, which is sent again on every connect because a broker
// restarted without persistence has forgotten it.
//
// Runs on the main loop's thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "bounded_queue.h"
#include "mqtt_client.h"

namespace uhfd {

struct OutMessage {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
};

class Publisher {
  public:
    Publisher(MqttClient& client, std::size_t queueSize, std::size_t window)
        : client_(client), queue_(queueSize), window_(window == 0 ? 1 : window) {}

    // The reader's status (retained): sent ahead of the queue now when
    // connected, and after every connect.
    void SetStatus(OutMessage status);
    // Queued. A QoS 0 message while disconnected is dropped at once (and
    // counted): a reading that nobody can receive now is of no use later.
    void Send(OutMessage message);

    void Connected();
    void Disconnected();
    void Published(int mid);
    // Hands queued messages to the client while the window has room.
    void Flush();

    bool IsConnected() const { return connected_; }
    std::uint64_t Dropped() const { return queue_.Dropped() + droppedWhileAway_; }
    std::size_t Queued() const { return queue_.Size(); }
    std::size_t InFlight() const { return inFlight_.size(); }
    // The latest status was acknowledged by the broker.
    bool StatusDelivered() const { return statusDelivered_; }
    void SetLimits(std::size_t queueSize, std::size_t window);

  private:
    bool Hand(const OutMessage& m, bool isStatus);

    MqttClient& client_;
    BoundedQueue<OutMessage> queue_;
    std::size_t window_;
    std::set<int> inFlight_;
    std::optional<OutMessage> status_;
    bool statusPending_ = false;
    bool statusDelivered_ = false;
    std::optional<int> statusMid_;
    bool connected_ = false;
    std::uint64_t droppedWhileAway_ = 0;
};

}  // namespace uhfd
