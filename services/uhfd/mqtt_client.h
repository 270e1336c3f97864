// uhfd's view of a broker connection: connect with a Last Will, publish,
// subscribe, and events that the main loop takes in its own time. One
// implementation runs libmosquitto (mqtt_mosquitto.cpp); the tests use a
// fake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace uhfd {

struct MqttWill {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = true;
};

struct MqttClientOptions {
    std::string host = "localhost";
    int port = 1883;
    std::string clientId;
    int keepalive = 30;  // seconds
    std::string username, password;
    // TLS is on when a CA file or directory is given.
    std::string cafile, capath, certfile, keyfile;
    bool tlsInsecure = false;  // no check of the server's host name
    MqttWill will;
};

// What happens on the connection. The client calls these from Process(),
// on its owner's thread; the owner hands them on to its main loop.
struct MqttEvents {
    std::function<void()> connected;
    std::function<void(std::string reason)> disconnected;  // also a refused connect
    std::function<void(int mid)> published;                // acknowledged (QoS 1) or sent (QoS 0)
    std::function<void(std::string topic, std::string payload)> message;
};

class MqttClient {
  public:
    virtual ~MqttClient() = default;
    // Starts connecting in the background and keeps the connection up,
    // reconnecting after a loss; the events tell how it goes. False (and
    // LastError) when it cannot even start, e.g. an unreadable CA file.
    virtual bool Start() = 0;
    // Disconnects cleanly (the broker drops the Last Will) and stops.
    virtual void Stop() = 0;
    // The message's id, or nothing when it cannot be handed over now.
    virtual std::optional<int> Publish(const std::string& topic, const std::string& payload,
                                       int qos, bool retain) = 0;
    virtual bool Subscribe(const std::string& topic, int qos) = 0;
    virtual std::string LastError() const = 0;

    // The connection runs in its owner's poll loop: it polls Descriptor()
    // (none while there is no socket) for Events(), then calls Process()
    // with what poll returned, also when nothing did, at least once a second
    // and at NextTimer().
    virtual int Descriptor() const { return -1; }
    virtual short Events() const { return 0; }
    virtual void Process(short /*revents*/) {}
    virtual std::optional<std::chrono::steady_clock::time_point> NextTimer() const {
        return std::nullopt;
    }
    // What is published between these two calls leaves together: a batch
    // of small messages then costs the connection one transmission, not
    // one each. Release sends what was held.
    virtual void HoldWrites() {}
    virtual void ReleaseWrites() {}
};

// Once per process, before any client (and Cleanup at the end).
void MqttLibraryInit();
void MqttLibraryCleanup();

std::unique_ptr<MqttClient> MakeMosquittoClient(MqttClientOptions options, MqttEvents events);

}  // namespace uhfd
