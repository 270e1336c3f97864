"""Several Readers at once, each on its own simulated module and its own lock."""

from __future__ import annotations

import threading

import pytest

import uhf
from test_threads import run_threads

# Three populations, one per module: a tag seen by a Reader names its module.
EPCS = [[bytes([m, t]) * 6 for t in range(1, 4)] for m in (0xA1, 0xB2, 0xC3)]


@pytest.fixture
def modules(start_sim):
    return [start_sim(tags="".join(e.hex() + "\n" for e in epcs)) for epcs in EPCS]


def test_three_readers_inventory_side_by_side(modules):
    readers = [uhf.Reader(sim.device) for sim in modules]
    seen = [[] for _ in readers]
    try:

        def inventory(n):
            def run():
                for _ in range(3):
                    seen[n].extend(tag.epc for tag in readers[n].inventory())

            return run

        run_threads(*(inventory(n) for n in range(3)))
    finally:
        for reader in readers:
            reader.close()
    for n, epcs in enumerate(EPCS):
        assert seen[n] == epcs * 3
    for sim in modules:
        assert [r.split(" ", 1)[0] for r in sim.requests()].count("Inventory") == 3


def test_a_slow_call_on_one_reader_holds_up_no_other(start_sim, modules):
    slow = start_sim("--fault", "late:skip=2:value=3000")  # its first answer after the connect
    with uhf.Reader(slow.device) as waiting, uhf.Reader(modules[0].device) as other:
        returned = threading.Event()
        failures = []

        def wait_out_the_deadline():
            try:
                waiting.power
            except uhf.NoAnswer as e:
                failures.append(e)
            returned.set()

        thread = threading.Thread(target=wait_out_the_deadline)
        thread.start()
        slow.wait_for_request("GetPower")
        powers = [other.power for _ in range(3)]
        assert not returned.is_set()  # the slow call still waits for its answer
        thread.join(timeout=30)
        assert powers == [30, 30, 30] and len(failures) == 1


def test_each_reader_is_refused_on_a_device_already_open(modules):
    with uhf.Reader(modules[0].device), uhf.Reader(modules[1].device) as second:
        with pytest.raises(uhf.UhfError, match="already open on " + modules[1].device):
            uhf.Reader(modules[1].device)
        assert second.power == 30
