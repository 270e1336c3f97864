"""How uhfd's connection ends: the Last Will after kill -9, "offline" from
uhfd itself after SIGTERM (acknowledged before it exits 0), and the control
topic's start, stop and power."""

from __future__ import annotations

import json
import signal

from uhfd_support import Broker, Sim, Subscriber, Uhfd, event, status_is, topic

EPC = "E20000000000000000000001"


def start(tmp_path, extra=()):
    broker = Broker(tmp_path)
    sim = Sim(tmp_path, EPC + "\n")
    sub = Subscriber(broker.port, "uhf/#")
    uhfd = Uhfd(["--device", sim.device, "--name", "gate", "--mqtt",
                 "127.0.0.1:%d" % broker.port, "--depart-after", "1", *extra])
    sub.wait_for(status_is("gate", "online"))
    return broker, sim, sub, uhfd


def test_last_will_after_kill_and_offline_after_sigterm(tmp_path):
    broker, sim, sub, uhfd = start(tmp_path)
    try:
        # kill -9: no goodbye from uhfd; the broker publishes the Last Will,
        # retained, when it notices the connection is gone.
        uhfd.signal(signal.SIGKILL)
        uhfd.wait()
        will = sub.wait_for(status_is("gate", "offline"))[0]
        assert will.qos == 1 and will.json()["device"] == sim.device
        assert not uhfd.err.matching("event=offline")

        # SIGTERM: the inventory stops, "offline" is published and
        # acknowledged, then a clean disconnect and exit 0.
        before = len(sub.all(status_is("gate", "offline")))
        uhfd = Uhfd(["--device", sim.device, "--name", "gate", "--mqtt",
                     "127.0.0.1:%d" % broker.port])
        sub.wait_for(status_is("gate", "online"), count=2)
        uhfd.signal(signal.SIGTERM)
        assert uhfd.wait() == 0
        offline = sub.wait_for(status_is("gate", "offline"), count=before + 1)
        assert len(offline) == before + 1  # from uhfd, and no Last Will after it
        assert not uhfd.err.matching("offline-not-acknowledged")
        # Frozen while stopping: the tag in the field did not depart.
        assert not sub.all(event("gate", "depart"))
        # The retained status is "offline" for whoever asks next.
        late = Subscriber(broker.port, "uhf/gate/status")
        assert late.wait_for(lambda m: m.retain)[0].json()["state"] == "offline"
        late.close()
    finally:
        uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()


def test_control_start_stop_and_power(tmp_path):
    broker, sim, sub, uhfd = start(tmp_path, ["--control", "--heartbeat", "1"])
    try:
        sub.wait_for(event("gate", "arrive", EPC))

        def command(body):
            sub.client.publish("uhf/gate/control", json.dumps(body), qos=1)
            return sub.wait_for(lambda m: topic("gate", "control/result")(m) and
                                m.json()["id"] == body.get("id"))[0].json()

        assert command({"id": "s1", "command": "stop"}) == {"id": "s1", "command": "stop",
                                                             "ok": True}
        sub.wait_for(status_is("gate", "stopped"))
        # Stopped: presence is frozen, however long past depart-after (1 s):
        # three heartbeats a second apart.
        seen = len(sub.all(topic("gate", "heartbeat")))
        sub.wait_for(topic("gate", "heartbeat"), count=seen + 3)
        assert not sub.all(event("gate", "depart"))
        assert command({"id": 7, "command": "power", "value": 20})["ok"] is True
        assert command({"id": "s2", "command": "start"})["ok"] is True
        sub.wait_for(status_is("gate", "online"), count=2)
        assert not sub.all(event("gate", "depart"))
        # Power while running: stop, set, start, with no status change.
        online = len(sub.all(status_is("gate", "online")))
        assert command({"id": "p2", "command": "power", "value": 26})["ok"] is True
        # What is not a command is answered, with the id when there is one.
        bad = command({"id": "x", "command": "dance"})
        assert bad["ok"] is False and "command" in bad["error"]
        assert command({"id": "v", "command": "power", "value": 300})["ok"] is False
        assert len(sub.all(status_is("gate", "online"))) == online
    finally:
        uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()


def test_no_control_topic_without_the_flag(tmp_path):
    broker, sim, sub, uhfd = start(tmp_path)
    try:
        sub.client.publish("uhf/gate/control", json.dumps({"id": 1, "command": "stop"}), qos=1)
        uhfd.signal(signal.SIGTERM)
        assert uhfd.wait() == 0
        assert not sub.all(topic("gate", "control/result"))
        assert not sub.all(status_is("gate", "stopped"))
    finally:
        uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()
