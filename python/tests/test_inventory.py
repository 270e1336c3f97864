"""The continuous inventory is always stopped on the module, however its loop ends."""

from __future__ import annotations

import gc
import time

import pytest

import uhf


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
