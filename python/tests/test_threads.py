"""Two threads sharing one Reader: their calls take turns, an inventory makes the other wait."""

from __future__ import annotations

import threading

import uhf
from support import EPC1, EPC2, TID1

ROUNDS = 40


def run_threads(*targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # reported by the test, not lost in the thread
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


def test_two_threads_take_turns(reader):
    seen = {"versions": 0, "reads": 0}

    def versions():
        for _ in range(ROUNDS):
            assert reader.version.version == b"UHFSIM"
            seen["versions"] += 1

    def reads():
        for _ in range(ROUNDS):
            assert reader.read(EPC1, uhf.Bank.TID, count=6) == TID1
            seen["reads"] += 1

    run_threads(versions, reads)
    assert seen == {"versions": ROUNDS, "reads": ROUNDS}


def test_an_inventory_in_one_thread_makes_the_other_wait(reader):
    tags = []
    powers = []
    started = threading.Event()

    def inventory():
        with reader.inventory() as running:
            for tag in running:
                tags.append(tag)
                started.set()

    def power():
        started.wait(timeout=30)
        powers.append(reader.power)

    run_threads(inventory, power)
    assert tags == [uhf.Tag.from_epc(EPC1), uhf.Tag.from_epc(EPC2)]
    assert powers == [30]
