// The broker connection on libmosquitto, with its network loop on a thread
// of its own (mosquitto_loop_start): it connects without blocking uhfd's
// main loop, keeps the connection alive, and reconnects after a loss with
// its exponential delay from 1 s to 30 s. Publishing from the main thread
// is safe with the threaded interface.
#include <mosquitto.h>

#include <cstring>

#include "mqtt_client.h"

namespace uhfd {
namespace {

class MosquittoClient final : public MqttClient {
  public:
    MosquittoClient(MqttClientOptions options, MqttEvents events)
        : options_(std::move(options)), events_(std::move(events)) {}

    ~MosquittoClient() override {
        Stop();
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    }

    bool Start() override {
        // Clean session: no state on the broker outlives the connection.
        mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
        if (mosq_ == nullptr) return Fail("mosquitto_new", MOSQ_ERR_NOMEM);
        mosquitto_connect_callback_set(mosq_, OnConnect);
        mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
        mosquitto_publish_callback_set(mosq_, OnPublish);
        mosquitto_message_callback_set(mosq_, OnMessage);
        mosquitto_log_callback_set(mosq_, OnLog);
        mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
        int rc = MOSQ_ERR_SUCCESS;
        const MqttWill& w = options_.will;
        if (!w.topic.empty()) {
            rc = mosquitto_will_set(mosq_, w.topic.c_str(), static_cast<int>(w.payload.size()),
                                    w.payload.data(), w.qos, w.retain);
            if (rc != MOSQ_ERR_SUCCESS) return Fail("the Last Will", rc);
        }
        if (!options_.username.empty()) {
            rc = mosquitto_username_pw_set(mosq_, options_.username.c_str(),
                                           options_.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS) return Fail("the credentials", rc);
        }
        if (!options_.cafile.empty() || !options_.capath.empty()) {
            rc = mosquitto_tls_set(mosq_, Or(options_.cafile), Or(options_.capath),
                                   Or(options_.certfile), Or(options_.keyfile), nullptr);
            if (rc != MOSQ_ERR_SUCCESS) return Fail("TLS", rc);
            if (options_.tlsInsecure) mosquitto_tls_insecure_set(mosq_, true);
        }
        rc = mosquitto_loop_start(mosq_);
        if (rc != MOSQ_ERR_SUCCESS) return Fail("the network thread", rc);
        started_ = true;
        rc = mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                     options_.keepalive);
        // A broker that is not there yet is no reason to stop: the network
        // thread keeps trying.
        if (rc != MOSQ_ERR_SUCCESS && events_.disconnected) events_.disconnected(Reason(rc));
        return true;
    }

    void Stop() override {
        if (!started_) return;
        started_ = false;
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
    }

    std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain) override {
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), qos, retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            error_ = Reason(rc);
            return std::nullopt;
        }
        return mid;
    }

    bool Subscribe(const std::string& topic, int qos) override {
        const int rc = mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
        if (rc != MOSQ_ERR_SUCCESS) error_ = Reason(rc);
        return rc == MOSQ_ERR_SUCCESS;
    }

    std::string LastError() const override { return error_; }

  private:
    static const char* Or(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

    static std::string Reason(int rc) {
        if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
        return mosquitto_strerror(rc);
    }

    bool Fail(const char* what, int rc) {
        error_ = std::string(what) + ": " + Reason(rc);
        return false;
    }

    static MosquittoClient& Self(void* user) { return *static_cast<MosquittoClient*>(user); }

    static void OnConnect(mosquitto*, void* user, int rc) {
        MosquittoClient& c = Self(user);
        if (rc == 0) {
            if (c.events_.connected) c.events_.connected();
        } else if (c.events_.disconnected) {
            c.events_.disconnected(std::string("refused: ") + mosquitto_connack_string(rc));
        }
    }
    static void OnDisconnect(mosquitto*, void* user, int rc) {
        MosquittoClient& c = Self(user);
        if (c.events_.disconnected)
            c.events_.disconnected(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
    }
    static void OnPublish(mosquitto*, void* user, int mid) {
        MosquittoClient& c = Self(user);
        if (c.events_.published) c.events_.published(mid);
    }
    // A connection that fails before it is made (TLS, a refused socket)
    // calls no disconnect callback; libmosquitto logs why as an error.
    static void OnLog(mosquitto*, void* user, int level, const char* text) {
        MosquittoClient& c = Self(user);
        if (level == MOSQ_LOG_ERR && c.events_.disconnected) c.events_.disconnected(text);
    }
    static void OnMessage(mosquitto*, void* user, const mosquitto_message* m) {
        MosquittoClient& c = Self(user);
        if (c.events_.message)
            c.events_.message(m->topic, std::string(static_cast<const char*>(m->payload),
                                                    static_cast<std::size_t>(m->payloadlen)));
    }

    MqttClientOptions options_;
    MqttEvents events_;
    mosquitto* mosq_ = nullptr;
    bool started_ = false;
    std::string error_;
};

}  // namespace

void MqttLibraryInit() {
    mosquitto_lib_init();
}

void MqttLibraryCleanup() {
    mosquitto_lib_cleanup();
}

std::unique_ptr<MqttClient> MakeMosquittoClient(MqttClientOptions options, MqttEvents events) {
    return std::make_unique<MosquittoClient>(std::move(options), std::move(events));
}

}  // namespace uhfd
