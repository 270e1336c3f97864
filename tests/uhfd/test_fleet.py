"""The fleet: a site broker bridged to a central broker with the bridge
configuration of docs/deployment.md, two uhfd on two simulators at the
site, and a subscriber on the central broker that sees both readers'
events and each one's Last Will."""

from __future__ import annotations

import re
import signal
from pathlib import Path

from uhfd_support import Broker, Sim, Subscriber, Uhfd, event, status_is

DOC = Path(__file__).resolve().parents[2] / "docs" / "deployment.md"


def bridge_configuration(central_port: int) -> str:
    """The bridge block of docs/deployment.md, aimed at the test's central
    broker."""
    blocks = re.findall(r"```conf\n(# bridge: site to central\n.*?)```", DOC.read_text(), re.S)
    assert len(blocks) == 1, "docs/deployment.md has no bridge configuration"
    text = blocks[0]
    assert "address central.example.net:1883" in text
    return text.replace("central.example.net:1883", "127.0.0.1:%d" % central_port)


def test_two_uhfd_through_a_bridge(tmp_path):
    central = Broker(tmp_path, name="central")
    watch = Subscriber(central.port, "#")
    site = Broker(tmp_path, bridge_configuration(central.port), name="site")
    # The bridge's own state on the central broker: 1 once it is up.
    watch.wait_for(lambda m: m.topic == "bridges/site-a/state" and m.payload == "1")
    sims = [Sim(tmp_path, "E2000000000000000000000%d\n" % i, name="s%d" % i) for i in (1, 2)]
    uhfds = [Uhfd(["--device", sim.device, "--name", "r%d" % i, "--mqtt",
                   "127.0.0.1:%d" % site.port])
             for i, sim in zip((1, 2), sims)]
    try:
        for i in (1, 2):
            watch.wait_for(status_is("r%d" % i, "online"))
            arrive = watch.wait_for(event("r%d" % i, "arrive"))[0]
            assert arrive.qos == 1
            assert arrive.json()["epc"] == "E2000000000000000000000%d" % i
        # Each one killed: its Last Will crosses the bridge.
        for i, uhfd in zip((1, 2), uhfds):
            uhfd.signal(signal.SIGKILL)
            uhfd.wait()
            will = watch.wait_for(status_is("r%d" % i, "offline"))[0]
            assert will.json()["reader"] == "r%d" % i
        # Retained at the center: a consumer that comes later sees both.
        late = Subscriber(central.port, "uhf/+/status")
        states = late.wait_for(lambda m: m.retain, count=2)
        assert sorted((m.json()["reader"], m.json()["state"]) for m in states) == [
            ("r1", "offline"), ("r2", "offline")]
        late.close()
    finally:
        for uhfd in uhfds:
            uhfd.stop()
        for sim in sims:
            sim.stop()
        watch.close()
        site.stop()
        central.stop()
