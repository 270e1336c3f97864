"""The background inventory: callbacks on the library's thread, stops from
anywhere, asyncio streams, several readers at once."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest

import uhf
from test_inventory import stopped_after
from test_readers import EPCS, modules  # noqa: F401  (the fixture)

WAIT = 20.0  # seconds for what the module does in its own time


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Collected:
    """What a background inventory's callbacks saw, in order."""

    def __init__(self, reader, stop_after=None):
        self.reader = reader
        self.epcs = []
        self.rounds = 0
        self.ends = []
        self.thread = None
        self.busy = []
        self.stop_after = stop_after
        self.ended = threading.Event()

    def on_tag(self, tag):
        self.thread = threading.get_ident()
        self.epcs.append(tag.epc)
        if self.stop_after is not None and len(self.epcs) == self.stop_after:
            # From inside a callback: every call on its own Reader is busy,
            # but the stop, which returns at once.
            for call in (lambda r: r.power, lambda r: r.inventory_single(), lambda r: r.close()):
                try:
                    call(self.reader)
                except uhf.ReaderBusy as e:
                    self.busy.append(e.failure)
            self.reader.stop_inventory()

    def on_round(self):
        self.rounds += 1

    def on_end(self, error):
        self.ends.append(error)
        self.ended.set()

    def start(self):
        self.reader.start_inventory(self.on_tag, on_end=self.on_end, on_round=self.on_round)


def test_three_readers_each_report_their_own_tags(modules):  # noqa: F811
    readers = [uhf.Reader(sim.device) for sim in modules]
    try:
        seen = [Collected(r) for r in readers]
        marks = [sim.mark() for sim in modules]
        for s in seen:
            s.start()
        # Two rounds each at least: the library starts a round again when the module falls silent.
        wait_until(lambda: all(len(s.epcs) >= 6 and s.rounds >= 1 for s in seen), "two rounds")
        for reader in readers:
            reader.stop_inventory()
        for n, s in enumerate(seen):
            assert set(s.epcs) == set(EPCS[n])
            assert s.ends == [None] and s.thread != threading.get_ident()
            assert stopped_after(modules[n], marks[n])
            assert readers[n].power == 30
    finally:
        for reader in readers:
            reader.close()


def test_stop_from_another_thread_and_every_other_call_is_busy(start_sim):
    sim = start_sim("--repeat", "--pace", "2")
    with uhf.Reader(sim.device) as reader:
        seen = Collected(reader)
        mark = sim.mark()
        seen.start()
        wait_until(lambda: len(seen.epcs) >= 3, "reports")
        busy = []
        for call in (lambda: reader.power, lambda: reader.inventory_single(), seen.start,
                     lambda: next(reader.inventory())):
            with pytest.raises(uhf.ReaderBusy) as raised:
                call()
            busy.append(raised.value.failure)
        assert busy == [uhf.Failure.BUSY] * 4
        stopper = threading.Thread(target=reader.stop_inventory)
        stopper.start()
        stopper.join(timeout=WAIT)
        assert not stopper.is_alive() and seen.ended.is_set() and seen.ends == [None]
        assert stopped_after(sim, mark)
        assert reader.power == 30


def test_stop_from_inside_on_tag(start_sim):
    sim = start_sim("--repeat", "--pace", "2")
    with uhf.Reader(sim.device) as reader:
        seen = Collected(reader, stop_after=2)
        mark = sim.mark()
        seen.start()
        assert seen.ended.wait(WAIT)
        assert seen.busy == [uhf.Failure.BUSY] * 3 and seen.ends == [None]
        assert stopped_after(sim, mark)
        assert reader.power == 30


def test_an_exception_in_a_callback_stops_it_and_reaches_on_end(start_sim):
    sim = start_sim("--repeat", "--pace", "2")
    with uhf.Reader(sim.device) as reader:
        ends = []
        ended = threading.Event()

        def on_tag(tag):
            raise KeyError(tag.epc)

        def on_end(error):
            ends.append(error)
            ended.set()

        mark = sim.mark()
        reader.start_inventory(on_tag, on_end=on_end)
        assert ended.wait(WAIT)
        assert len(ends) == 1 and isinstance(ends[0], KeyError)
        assert stopped_after(sim, mark)
        assert reader.power == 30


def test_close_raises_when_the_module_never_acknowledges_the_stop(start_sim):
    sim = start_sim("--driver", "--repeat", "--pace", "2")
    reader = uhf.Reader(sim.device, power_up=True, driver=sim.driver)
    seen = Collected(reader)
    seen.start()
    wait_until(lambda: seen.epcs, "a report")
    uhf.power_down(driver=sim.driver)  # the module falls silent mid-inventory
    sim.wait_for_trace("lines 00F1, channel 1")
    with pytest.raises(uhf.NoAnswer):
        reader.close()
    assert reader.closed and seen.ended.is_set()
    assert isinstance(seen.ends[0], uhf.NoAnswer)
    with uhf.Reader(sim.device, power_up=True, driver=sim.driver) as again:
        assert again.power == 30


# --- asyncio ----------------------------------------------------------------


@pytest.fixture
def busy(start_sim):
    return start_sim("--repeat", "--pace", "2")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, WAIT))


# Ways to leave a stream's block; each must stop the module's inventory.


async def broken_off(reader):
    got = []
    async with reader.stream() as tags:
        async for tag in tags:
            got.append(tag)
            if len(got) == 5:
                break
    assert len(got) == 5


async def raising(reader):
    with pytest.raises(KeyError):
        async with reader.stream() as tags:
            async for tag in tags:
                raise KeyError(tag.epc)


async def cancelled(reader):
    first = asyncio.Event()

    async def consume():
        async with reader.stream() as tags:
            async for _ in tags:
                first.set()

    task = asyncio.create_task(consume())
    await first.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("leave", [broken_off, raising, cancelled])
def test_leaving_a_stream_stops_the_inventory(busy, leave):
    with uhf.Reader(busy.device) as reader:
        mark = busy.mark()
        run(leave(reader))
        assert stopped_after(busy, mark)
        assert reader.power == 30


def test_stream_drops_the_oldest_for_a_slow_consumer_and_wakes_the_loop_once(start_sim):
    # Sixty tags reported in their order, one every 2 ms: which tags are left
    # tells which were dropped.
    epcs = [bytes([0xEE, n]) * 6 for n in range(60)]
    sim = start_sim("--repeat", "--pace", "2", tags="".join(e.hex() + "\n" for e in epcs))
    with uhf.Reader(sim.device) as reader:

        async def main():
            loop = asyncio.get_running_loop()
            wakes = []
            original = loop.call_soon_threadsafe

            def counted(*args, **kwargs):
                wakes.append(args[0])
                return original(*args, **kwargs)

            loop.call_soon_threadsafe = counted  # type: ignore[method-assign]
            consumed = []
            async with reader.stream(maxlen=4) as tags:
                # The loop is held up: the reports pile up, and one wake waits for it.
                wait_until(lambda: tags.received >= 20, "reports")
                assert len(wakes) == 1 and len(tags) == 4
                async for tag in tags:
                    consumed.append(tag)
                    if len(consumed) == 4:
                        break
            assert tags.received == tags.dropped + len(consumed) + len(tags)
            assert tags.dropped >= 16
            # The newest four were kept: four in a row, not the first four.
            first = epcs.index(consumed[0].epc)
            assert first >= 4
            assert [t.epc for t in consumed] == [epcs[(first + n) % 60] for n in range(4)]

        run(main())
        assert reader.power == 30


def test_a_stream_outside_async_with_is_refused(reader):
    async def main():
        async for _ in reader.stream():
            pass

    with pytest.raises(RuntimeError, match="async with"):
        run(main())
    assert reader.power == 30  # nothing was started
