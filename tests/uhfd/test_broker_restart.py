"""The broker goes away and comes back. With persistence, a persistent-
session subscriber that is away meanwhile loses no QoS 1 event within
uhfd's queue, and uhfd counts the ones past it ("dropped"). Without
persistence, the retained status is there again because uhfd republishes it
on every connect."""

from __future__ import annotations

from uhfd_support import Broker, Sim, Subscriber, Uhfd, event, free_port, status_is, topic

ALWAYS = "E20000000000000000000001"
VISITORS = ["E2000000000000000000001%d" % i for i in range(4)]


def test_persistent_subscriber_gets_the_queue_and_the_rest_is_counted(tmp_path):
    store = tmp_path / "store"
    store.mkdir()
    # mosquitto drops past 1000 queued messages for an offline client, and
    # says nothing: unlimited here, so that every loss is uhfd's and counted.
    broker = Broker(tmp_path, "persistence true\npersistence_location %s/\n"
                              "max_queued_messages 0\n" % store)
    # The visitors come and go while the broker is away (2 s to 3 s after
    # the simulator started): eight events for a queue of five.
    tags = ALWAYS + "\n" + "".join("%s present=2-3\n" % epc for epc in VISITORS)
    sim = Sim(tmp_path, tags)
    away = Subscriber(broker.port, "uhf/+/events", client_id="consumer", clean_session=False)
    away.close()
    live = Subscriber(broker.port, "uhf/#")
    uhfd = Uhfd(["--device", sim.device, "--name", "bay", "--mqtt", "127.0.0.1:%d" % broker.port,
                 "--depart-after", "1", "--heartbeat", "1", "--queue-size", "5", "--json"])
    try:
        live.wait_for(event("bay", "arrive", ALWAYS))
        live.close()
        broker.stop()  # saves the consumer's session and its queued event
        uhfd.err.wait_for(r"event=broker-lost")
        # Every visitor arrived and departed (uhfd's own stdout says so).
        for epc in VISITORS:
            uhfd.out.wait_for(r'"event":"depart","epc":"%s"' % epc)
        produced = [l for l in uhfd.out.lines]
        assert len(produced) == 9
        broker.start()
        uhfd.err.wait_count(r"event=broker-connected", 2, timeout=40)
        back = Subscriber(broker.port, "uhf/+/events", client_id="consumer", clean_session=False)
        got = back.wait_for(topic("bay", "events"), count=6)
        # The first event from before the restart, then the newest five.
        assert [m.payload for m in got] == produced[:1] + produced[-5:]
        assert all(m.qos == 1 for m in got)
        back.close()
        beats = Subscriber(broker.port, "uhf/bay/heartbeat")
        assert beats.wait_for(lambda m: True)[0].json()["dropped"] == 3
        beats.close()
    finally:
        uhfd.stop()
        sim.stop()
        broker.stop()


def retained_status(port):
    """The state the broker keeps for the reader. A subscriber that comes
    before uhfd's publish gets it live; one after it, retained."""
    first = Subscriber(port, "uhf/bay/status")
    m = first.wait_for(lambda m: True)[0]
    first.close()
    if not m.retain:
        again = Subscriber(port, "uhf/bay/status")
        m = again.wait_for(lambda m: True)[0]
        again.close()
        assert m.retain
    return m.json()["state"]


def test_status_republished_to_a_broker_that_forgot_it(tmp_path):
    broker = Broker(tmp_path)
    sim = Sim(tmp_path, ALWAYS + "\n")
    uhfd = Uhfd(["--device", sim.device, "--name", "bay", "--mqtt", "127.0.0.1:%d" % broker.port])
    try:
        assert retained_status(broker.port) == "online"
        broker.kill()
        broker.start()  # no persistence: nothing retained survives
        uhfd.err.wait_count(r"event=broker-connected", 2, timeout=40)
        assert retained_status(broker.port) == "online"
    finally:
        uhfd.stop()
        sim.stop()
        broker.stop()


def test_a_broker_that_comes_up_after_uhfd(tmp_path):
    """The reader runs while no broker listens; uhfd keeps trying, the
    broker once there gets the retained status, and the outage is logged
    once, not at every attempt."""
    port = free_port()
    sim = Sim(tmp_path, ALWAYS + "\n")
    uhfd = Uhfd(["--device", sim.device, "--name", "bay", "--mqtt", "127.0.0.1:%d" % port,
                 "--verbose"])
    broker = None
    try:
        uhfd.err.wait_for(r"event=online reader=bay ")
        uhfd.err.wait_for(r"<4>event=broker-lost reader=bay reason=")
        # A second attempt has failed too.
        uhfd.err.wait_for(r"<7>event=broker-still-down reader=bay ")
        broker = Broker(tmp_path, port=port)
        uhfd.err.wait_for(r"event=broker-connected reader=bay ", timeout=40)
        assert retained_status(broker.port) == "online"
        assert len(uhfd.err.matching(r"event=broker-lost")) == 1
    finally:
        uhfd.stop()
        sim.stop()
        if broker:
            broker.stop()
