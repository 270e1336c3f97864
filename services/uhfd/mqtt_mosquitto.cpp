// The broker connection on libmosquitto, driven from uhfd's main loop
// rather than from a network thread of libmosquitto's: a message published
// is written to the socket at once, without waking another thread. The
// connection is made without blocking (mosquitto_connect_async), kept
// alive by mosquitto_loop on a socket that poll found ready, and made again
// after a loss with a delay growing from 1 s to 30 s.
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "backoff.h"
#include "mqtt_client.h"

namespace uhfd {
namespace {

using Steady = std::chrono::steady_clock;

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
        started_ = true;
        Connect(false);
        return true;
    }

    // The DISCONNECT is written at once when the socket takes it, else
    // within a bound: the broker drops the Last Will only on receiving it.
    void Stop() override {
        if (!started_) return;
        started_ = false;
        retryAt_.reset();
        if (mosquitto_disconnect(mosq_) != MOSQ_ERR_SUCCESS) return;
        const auto deadline = Steady::now() + kDisconnectBound;
        while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) &&
               Steady::now() < deadline) {
            pollfd p{.fd = mosquitto_socket(mosq_), .events = POLLOUT, .revents = 0};
            if (::poll(&p, 1, 100) > 0 && mosquitto_loop(mosq_, 0, 1) != MOSQ_ERR_SUCCESS) break;
        }
    }

    int Descriptor() const override { return started_ ? mosquitto_socket(mosq_) : -1; }

    short Events() const override {
        return static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0));
    }

    // mosquitto_loop with no wait reads and writes what the socket is ready
    // for, completes a connect or a TLS handshake in progress, and keeps the
    // connection alive (PINGREQ, resent QoS 1 messages).
    void Process(short revents) override {
        if (!started_) return;
        const auto now = Steady::now();
        if (mosquitto_socket(mosq_) >= 0 && (revents != 0 || now >= nextMisc_)) {
            nextMisc_ = now + std::chrono::seconds(1);
            const int rc = mosquitto_loop(mosq_, 0, 1);
            if (justConnected_) {
                // libmosquitto formats a log line for every packet while a
                // log callback is set; once connected, the return codes and
                // the disconnect callback tell all that is needed.
                justConnected_ = false;
                mosquitto_log_callback_set(mosq_, nullptr);
            }
            if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) Lost(Reason(rc));
        }
        if (mosquitto_socket(mosq_) < 0 && !retryAt_) Lost("");
        if (retryAt_ && now >= *retryAt_) {
            retryAt_.reset();
            Connect(true);
        }
    }

    std::optional<Steady::time_point> NextTimer() const override { return retryAt_; }

    void HoldWrites() override { holding_ = true; }

    void ReleaseWrites() override {
        holding_ = false;
        if (corked_ >= 0) Cork(corked_, false);
        corked_ = -1;
    }

    std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain) override {
        // libmosquitto writes each message to the socket as it is
        // published. Corked, the kernel keeps the partial segments until
        // the batch is released, and sends them as one.
        if (holding_ && corked_ < 0 && mosquitto_socket(mosq_) >= 0) {
            corked_ = mosquitto_socket(mosq_);
            Cork(corked_, true);
        }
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
    static constexpr auto kDisconnectBound = std::chrono::seconds(2);

    void Connect(bool again) {
        toldDown_ = false;
        // Why a connection could not be made (a refused socket, TLS) comes
        // only as a log line.
        mosquitto_log_callback_set(mosq_, OnLog);
        const int rc = again ? mosquitto_reconnect_async(mosq_)
                             : mosquitto_connect_async(mosq_, options_.host.c_str(), options_.port,
                                                       options_.keepalive);
        // A broker that is not there yet is no reason to stop: it is tried
        // again after a delay.
        if (rc != MOSQ_ERR_SUCCESS) Lost(Reason(rc));
        nextMisc_ = Steady::now() + std::chrono::seconds(1);
    }

    // The connection is down (or was never made): the next attempt is due
    // after the backoff's delay. An empty reason was told by a callback.
    void Lost(const std::string& why) {
        if (retryAt_) return;
        if (!why.empty()) Down(why);
        retryAt_ = Steady::now() + backoff_.Next();
    }

    static void Cork(int fd, bool on) {
        const int value = on ? 1 : 0;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    static const char* Or(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

    static std::string Reason(int rc) {
        if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
        return mosquitto_strerror(rc);
    }

    bool Fail(const char* what, int rc) {
        error_ = std::string(what) + ": " + Reason(rc);
        return false;
    }

    // The owner hears of a connection's end once per attempt, whichever of
    // libmosquitto's callbacks or return codes tells it first.
    void Down(const std::string& why) {
        if (toldDown_) return;
        toldDown_ = true;
        if (events_.disconnected) events_.disconnected(why);
    }

    static MosquittoClient& Self(void* user) { return *static_cast<MosquittoClient*>(user); }

    static void OnConnect(mosquitto*, void* user, int rc) {
        MosquittoClient& c = Self(user);
        if (rc == 0) {
            c.toldDown_ = false;
            c.justConnected_ = true;
            c.backoff_.Reset();
            if (c.events_.connected) c.events_.connected();
        } else {
            c.Down(std::string("refused: ") + mosquitto_connack_string(rc));
        }
    }
    static void OnDisconnect(mosquitto*, void* user, int rc) {
        MosquittoClient& c = Self(user);
        c.Down(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
    }
    static void OnPublish(mosquitto*, void* user, int mid) {
        MosquittoClient& c = Self(user);
        if (c.events_.published) c.events_.published(mid);
    }
    // A connection that fails before it is made (TLS, a refused socket)
    // calls no disconnect callback; libmosquitto logs why as an error.
    static void OnLog(mosquitto*, void* user, int level, const char* text) {
        MosquittoClient& c = Self(user);
        if (level == MOSQ_LOG_ERR) c.Down(text);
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
    uhfcommon::Backoff backoff_{{}};  // 1 s doubling to 30 s, with jitter
    std::optional<Steady::time_point> retryAt_;
    Steady::time_point nextMisc_{};
    bool holding_ = false;
    int corked_ = -1;        // the socket corked since HoldWrites, if any
    bool toldDown_ = false;  // this attempt's end was told
    bool justConnected_ = false;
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
