"""uhfd against a real broker: each topic with its QoS, retain flag and
fields, --reads and --json, and the events' times against the simulator's
presence windows."""

from __future__ import annotations

import subprocess

from uhfd_support import (Broker, Sim, Subscriber, Uhfd, event, iso_seconds, status_is, topic,
                          ISO)

EPC_ALWAYS = "E20000000000000000000001"
EPC_VISITOR = "E20000000000000000000002"


def test_topics_qos_retain_and_fields(tmp_path):
    broker = Broker(tmp_path)
    sim = Sim(tmp_path, "%s\n%s present=1-3\n" % (EPC_ALWAYS, EPC_VISITOR))
    sub = Subscriber(broker.port, "uhf/#")
    uhfd = Uhfd(["--device", sim.device, "--name", "door", "--mqtt", "127.0.0.1:%d" % broker.port,
                 "--depart-after", "1", "--heartbeat", "1", "--reads", "--json"])
    try:
        online = sub.wait_for(status_is("door", "online"))[0]
        assert online.qos == 1
        j = online.json()
        assert list(j) == ["reader", "state", "device", "time"]
        assert j["device"] == sim.device and ISO.match(j["time"])

        arrive = sub.wait_for(event("door", "arrive", EPC_VISITOR), timeout=10)[0]
        depart = sub.wait_for(event("door", "depart", EPC_VISITOR), timeout=10)[0]
        for m in (arrive, depart):
            assert m.qos == 1 and not m.retain
            assert list(m.json()) == ["reader", "event", "epc", "pc", "uri", "time", "first_seen",
                                      "last_seen", "reads", "dwell_s"]
        a, d = arrive.json(), depart.json()
        assert a["reader"] == "door" and a["pc"] == "3000" and a["reads"] == 1
        assert a["dwell_s"] == 0 and a["first_seen"] == a["last_seen"] == a["time"]
        # The window: in the field from 1 s to 3 s after the simulator
        # started. A round of the inventory takes about half a second, and
        # the start of the simulator is known to within its start-up.
        first = iso_seconds(d["first_seen"]) - sim.started
        last = iso_seconds(d["last_seen"]) - sim.started
        assert 1.0 <= first <= 2.5, first
        assert 2.0 <= last <= 3.1, last
        assert abs(d["dwell_s"] - (last - first)) < 0.002
        assert d["first_seen"] == a["first_seen"] and d["reads"] >= 2
        # Gone for depart-after (1 s) before it departs.
        assert iso_seconds(d["time"]) - iso_seconds(d["last_seen"]) >= 1.0

        beat = sub.wait_for(topic("door", "heartbeat"), count=2)[-1]
        assert beat.qos == 1 and not beat.retain
        hb = beat.json()
        assert list(hb) == ["reader", "time", "present", "reads", "reads_per_s", "dropped"]
        assert hb["present"] >= 1 and hb["reads"] > 0 and hb["dropped"] == 0

        tag = sub.wait_for(topic("door", "tags"))[0]
        assert tag.qos == 0 and not tag.retain
        assert list(tag.json()) == ["reader", "epc", "pc", "uri", "time"]

        # The tag that never leaves arrived once and never departed.
        assert len(sub.all(event("door", "arrive", EPC_ALWAYS))) == 1
        assert not sub.all(event("door", "depart", EPC_ALWAYS))

        # A subscriber that comes later gets the status, retained, and
        # mosquitto_sub shows the same topic, QoS and flag.
        late = subprocess.run(["mosquitto_sub", "-p", str(broker.port), "-t", "uhf/door/status",
                               "-q", "1", "-C", "1", "-W", "10", "-F", "%t %q %r %p"],
                              capture_output=True, text=True, timeout=20)
        t, q, r, payload = late.stdout.strip().split(" ", 3)
        assert (t, q, r) == ("uhf/door/status", "1", "1")
        assert '"state":"online"' in payload
    finally:
        uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()
    # --json: the events on stdout, one object a line, as published.
    lines = uhfd.out.lines
    published = [m.payload for m in sub.all(topic("door", "events"))]
    assert lines == published[:len(lines)] and len(lines) >= 3
