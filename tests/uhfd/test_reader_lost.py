"""A lost reader: "reader-lost", presence frozen (no departs however long
it lasts), then "online" again, and a tag still in the field neither
departs nor arrives again. Lost through ser2net stopped, and through the
simulator's unplug fault."""

from __future__ import annotations

from uhfd_support import Broker, Ser2net, Sim, Subscriber, Uhfd, event, status_is, topic

EPC = "E20000000000000000000001"


def test_ser2net_stopped_and_started_again(tmp_path):
    broker = Broker(tmp_path)
    sim = Sim(tmp_path, EPC + "\n")
    server = Ser2net(tmp_path, sim.device)
    sub = Subscriber(broker.port, "uhf/#")
    uhfd = Uhfd(["--device", "tcp://127.0.0.1:%d" % server.port, "--name", "dock", "--mqtt",
                 "127.0.0.1:%d" % broker.port, "--depart-after", "1", "--heartbeat", "1"])
    try:
        sub.wait_for(event("dock", "arrive", EPC))
        server.stop()
        sub.wait_for(status_is("dock", "reader-lost"))
        # Three heartbeats a second apart: far past depart-after.
        seen = len(sub.all(topic("dock", "heartbeat")))
        sub.wait_for(topic("dock", "heartbeat"), count=seen + 3)
        assert not sub.all(event("dock", "depart"))
        assert uhfd.err.matching(r"<4>event=reader-lost reader=dock .*reason=")
        server.start()
        sub.wait_for(status_is("dock", "online"), count=2, timeout=40)
        # Back in the field at once: depart-after counts from the recovery,
        # and the tag is reported again well within it.
        seen = len(sub.all(topic("dock", "heartbeat")))
        sub.wait_for(topic("dock", "heartbeat"), count=seen + 2)
        assert not sub.all(event("dock", "depart"))
        assert len(sub.all(event("dock", "arrive"))) == 1
    finally:
        uhfd.stop()
        server.stop()
        sim.stop()
        sub.close()
        broker.stop()


def test_unplugged_reader_comes_back(tmp_path):
    broker = Broker(tmp_path)
    # The line is cut once, after a few frames; the link follows the new one.
    sim = Sim(tmp_path, EPC + "\n", ["--fault", "unplug:skip=8:times=1"])
    sub = Subscriber(broker.port, "uhf/#")
    uhfd = Uhfd(["--device", sim.device, "--name", "belt", "--mqtt",
                 "127.0.0.1:%d" % broker.port, "--depart-after", "5"])
    try:
        sub.wait_for(status_is("belt", "online"))
        sub.wait_for(status_is("belt", "reader-lost"))
        sub.wait_for(status_is("belt", "online"), count=2, timeout=40)
        states = [m.json()["state"] for m in sub.all(topic("belt", "status"))]
        assert states[:3] == ["online", "reader-lost", "online"]
        assert not sub.all(event("belt", "depart"))
        assert len(sub.all(event("belt", "arrive"))) == 1
    finally:
        uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()
