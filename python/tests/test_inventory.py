"""The continuous inventory is always stopped on the module, however its loop ends."""

from __future__ import annotations

import gc
import time

import pytest

import uhf
from support import EPC1, EPC2


@pytest.fixture
def busy(start_sim):
    """A module whose inventory reports its five tags over and over until stopped."""
    return start_sim("--repeat", "--pace", "2")


def stopped_after(sim, mark):
    """Whether the module was told to stop after `mark`: waits for a StopGet
    request, and fails when none comes. That the line is quiet again, the
    tests show by a request of their own answered by its own answer."""
    sim.wait_for_request("StopGet", mark)
    return True


def test_break_stops_it(busy):
    with uhf.Reader(busy.device) as reader:
        mark = busy.mark()
        for n, tag in enumerate(reader.inventory()):
            if n == 7:
                break
        assert stopped_after(busy, mark)
        assert reader.power == 30  # the line is quiet again: the answer is the power's


def test_an_exception_in_the_loop_body_stops_it(busy):
    with uhf.Reader(busy.device) as reader:
        mark = busy.mark()
        with pytest.raises(KeyError):
            for tag in reader.inventory():
                raise KeyError(tag)
        assert stopped_after(busy, mark)
        assert reader.power == 30


def test_duration_ends_it_and_rounds_start_again_within_it(start_sim):
    sim = start_sim()  # five tags, each reported once a round
    with uhf.Reader(sim.device) as reader:
        started = time.monotonic()
        tags = list(reader.inventory(duration=1.5))
        elapsed = time.monotonic() - started
        assert 1.5 <= elapsed < 10  # ends within a reception or two after the time
        assert len(tags) > 5 and len(set(tags)) == 5
        names = [r.split(" ", 1)[0] for r in sim.requests()]
        assert names.count("Inventory") >= 2
        assert names[-1] == "StopGet"


def test_count_ends_it_at_once(busy):
    with uhf.Reader(busy.device) as reader:
        mark = busy.mark()
        inventory = reader.inventory(count=3)
        tags = [next(inventory), next(inventory), next(inventory)]
        assert len(tags) == 3 and not inventory.running
        assert stopped_after(busy, mark)
        with pytest.raises(StopIteration):
            next(inventory)


def test_close_with_block_and_collection_stop_it(busy):
    with uhf.Reader(busy.device) as reader:
        inventory = reader.inventory()
        mark = busy.mark()
        next(inventory)
        inventory.close()
        assert stopped_after(busy, mark)

        mark = busy.mark()
        with reader.inventory() as tags:
            next(tags)
        assert stopped_after(busy, mark)

        mark = busy.mark()
        tags = reader.inventory()
        next(tags)
        del tags
        gc.collect()
        assert stopped_after(busy, mark)
        assert reader.power == 30


def test_other_calls_of_the_same_thread_are_refused_while_it_runs(busy):
    with uhf.Reader(busy.device) as reader:
        with reader.inventory() as tags:
            tag = next(tags)
            with pytest.raises(uhf.UhfError, match="inventory is running"):
                reader.read(tag, uhf.Bank.TID, count=2)
            with pytest.raises(uhf.UhfError, match="inventory is running"):
                reader.inventory_single()
            next(tags)  # still running
        assert reader.read(tag, uhf.Bank.TID, count=2)[:2] == b"\xe2\x80"


def test_closing_the_reader_stops_it(busy):
    reader = uhf.Reader(busy.device)
    tags = reader.inventory()
    mark = busy.mark()
    next(tags)
    reader.close()
    assert stopped_after(busy, mark)
    with pytest.raises(StopIteration):
        next(tags)


def test_a_report_ahead_of_the_stop_answer_leaves_the_line_clean(start_sim):
    # Reports back to back on a line paced at 115200 baud: whenever the stop
    # is sent, a report is on its way and reaches the reader before the
    # stop's answer.
    sim = start_sim("--repeat", "--pace", "0", "--baud", "115200")
    with uhf.Reader(sim.device) as reader:
        for _ in range(5):
            mark = sim.mark()
            with reader.inventory() as tags:
                next(tags)
            assert reader.power == 30  # no stop answer is left for the next request
            assert sim.names_since(mark, "GetPower") == ["Inventory", "StopGet", "GetPower"]


def test_close_raises_a_stop_the_module_never_acknowledged(start_sim):
    sim = start_sim("--driver", "--repeat", "--pace", "2")
    reader = uhf.Reader(sim.device, power_up=True, driver=sim.driver)
    tags = reader.inventory()
    next(tags)
    uhf.power_down(driver=sim.driver)  # the module falls silent mid-inventory
    sim.wait_for_trace("lines 00F1, channel 1")
    mark = sim.mark()
    with pytest.raises(uhf.NoAnswer) as raised:
        reader.close()
    assert raised.value.operation == "UHFStopGet"
    assert reader.closed
    with pytest.raises(uhf.NotConnected):
        reader.power
    # The port was let go, and the module powered down on close as always.
    assert "StopGet" in sim.names_since(mark, "StopGet")
    with uhf.Reader(sim.device, power_up=True, driver=sim.driver) as again:
        assert again.power == 30


# Calls that leave the module's inventory in some state: a plain inventory
# after any of them still ends with the module's silence.
BEFORE = {
    "counted": lambda r: list(r.inventory(count=1)),
    "broken off": lambda r: next(iter(r.inventory())),
    "timed": lambda r: list(r.inventory(duration=0.05)),
    "buffered": lambda r: r.inventory_buffered(),
    "single": lambda r: r.inventory_single(),
    "refused": lambda r: pytest.raises(uhf.ModuleError, r.read, bytes(12), uhf.Bank.TID, count=1),
}


@pytest.mark.parametrize("before", BEFORE.values(), ids=BEFORE.keys())
def test_a_plain_inventory_ends_after_any_call(reader, before):
    before(reader)
    gc.collect()  # an Inventory left behind is stopped now
    assert list(reader.inventory()) == [uhf.Tag.from_epc(EPC1), uhf.Tag.from_epc(EPC2)]
