// What reaches the broker client: the status first and again on every
// connect, no more than the window in flight, the oldest dropped and
// counted when the queue is full, QoS 0 dropped while away.
#include "publisher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using uhfd::OutMessage;
using uhfd::Publisher;

class FakeClient : public uhfd::MqttClient {
  public:
    bool Start() override { return true; }
    void Stop() override {}
    std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain) override {
        if (refuse) return std::nullopt;
        sent.push_back(topic + " " + payload + " q" + std::to_string(qos) + (retain ? " r" : ""));
        return ++mid;
    }
    bool Subscribe(const std::string&, int) override { return true; }
    std::string LastError() const override { return ""; }

    std::vector<std::string> Take() { return std::exchange(sent, {}); }
    std::vector<std::string> sent;
    int mid = 0;
    bool refuse = false;
};

OutMessage Event(int n, int qos = 1) {
    return {.topic = "e", .payload = std::to_string(n), .qos = qos, .retain = false};
}

TEST(Publisher, StatusLeadsAndIsRepublishedOnEveryConnect) {
    FakeClient client;
    Publisher p(client, 100, 10);
    p.SetStatus({.topic = "s", .payload = "online", .qos = 1, .retain = true});
    p.Send(Event(1));
    EXPECT_TRUE(client.Take().empty());  // nothing before the connection
    p.Connected();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"s online q1 r", "e 1 q1"}));
    EXPECT_FALSE(p.StatusDelivered());
    p.Published(1);
    EXPECT_TRUE(p.StatusDelivered());
    // A broker restarted without persistence forgot the retained status.
    p.Disconnected();
    p.Connected();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"s online q1 r"}));
    // A new status while connected goes out at once, and is not yet delivered.
    p.SetStatus({.topic = "s", .payload = "offline", .qos = 1, .retain = true});
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"s offline q1 r"}));
    EXPECT_FALSE(p.StatusDelivered());
    p.Published(client.mid);
    EXPECT_TRUE(p.StatusDelivered());
}

TEST(Publisher, NoMoreThanTheWindowInFlight) {
    FakeClient client;
    Publisher p(client, 100, 3);
    p.Connected();
    for (int i = 1; i <= 7; ++i) p.Send(Event(i));
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 1 q1", "e 2 q1", "e 3 q1"}));
    EXPECT_EQ(p.InFlight(), 3u);
    EXPECT_EQ(p.Queued(), 4u);
    p.Published(2);
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 4 q1"}));
    p.Published(99);  // not ours: changes nothing
    EXPECT_TRUE(client.Take().empty());
    p.Published(1);
    p.Published(3);
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 5 q1", "e 6 q1"}));
    // The client refusing a message keeps it queued, in order.
    client.refuse = true;
    p.Published(4);
    EXPECT_EQ(p.Queued(), 1u);
    client.refuse = false;
    p.Flush();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 7 q1"}));
    EXPECT_EQ(p.Dropped(), 0u);
}

TEST(Publisher, WhileAwayTheOldestIsDroppedAndCounted) {
    FakeClient client;
    Publisher p(client, 3, 10);
    for (int i = 1; i <= 5; ++i) p.Send(Event(i));
    p.Send(Event(100, 0));  // a reading nobody can receive now
    EXPECT_EQ(p.Dropped(), 3u);
    p.Connected();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 3 q1", "e 4 q1", "e 5 q1"}));
    // Connected, QoS 0 goes out like the rest.
    p.Send(Event(6, 0));
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 6 q0"}));
    // A full window at a loss does not stay full after the next connect.
    Publisher q(client, 10, 2);
    q.Connected();
    for (int i = 1; i <= 4; ++i) q.Send(Event(i));
    client.Take();
    q.Disconnected();
    q.Connected();
    EXPECT_EQ(client.Take(), (std::vector<std::string>{"e 3 q1", "e 4 q1"}));
}

}  // namespace
