"""The Reader: connecting, its settings, one Reader per process, closing."""

from __future__ import annotations

import os
import pydoc
import signal
import subprocess
import sys

import pytest

import uhf
from support import PYTHON_DIR, dies_with_parent


def test_settings_end_to_end(sim, reader):
    assert reader.handshake_status == 0
    assert reader.version == uhf.Version(b"UHFSIM", bytes([1, 0, 0]))
    assert str(reader.version) == "55 48 46 53 49 4D, revision 01 00 00"

    reader.power = 0x14
    assert reader.power == 0x14

    # Preset 2 is the record 02 00 6C 21 0C 04 00.
    reader.set_frequency_preset(2)
    assert reader.frequency == uhf.Frequency(2, 0x00, bytes([0x6C, 0x21]), 0x0C, 0x04, 0x00)
    record = uhf.Frequency.from_record(bytes.fromhex("03017260010000"))
    reader.frequency = record
    assert reader.frequency == record
    assert reader.frequency.record == bytes.fromhex("03017260010000")

    assert reader.status == 0
    assert reader.command == 0
    assert sim.requests()[-1].startswith("ReadCommand plain")


def test_help_shows_the_select_table():
    shown = pydoc.render_doc(uhf.Reader, renderer=pydoc.plaintext)
    assert " |  selects\n |      The module's table of Select records" in shown


def test_crc_form_is_sent_when_asked(sim):
    with uhf.Reader(sim.device, crc=True, baud=57600) as reader:
        assert reader.power == 30
        assert (reader.crc, reader.baud) == (True, 57600)
    with uhf.Reader(sim.device) as reader:
        assert reader.power == 30
    forms = [r.split(" ")[:2] for r in sim.requests()]
    assert forms == [
        ["StopGet", "crc"],
        ["Handshake", "crc"],
        ["GetPower", "crc"],
        ["StopGet", "plain"],
        ["Handshake", "plain"],
        ["GetPower", "plain"],
    ]


def test_it_connects_to_a_module_a_killed_program_left_inventorying(start_sim, tmp_path):
    sim = start_sim("--repeat", "--pace", "2")
    leaves = (
        "import os, signal, uhf\n"
        "tags = uhf.Reader(%r).inventory()\n"
        "next(tags)\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n" % sim.device
    )
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    child = subprocess.run([sys.executable, "-c", leaves], env=env, preexec_fn=dies_with_parent,
                           capture_output=True, timeout=60, check=False)
    assert child.returncode == -signal.SIGKILL, child.stderr
    mark = sim.mark()
    with uhf.Reader(sim.device) as reader:  # the module is still reporting
        assert reader.power == 30
    assert sim.names_since(mark, "GetPower") == ["StopGet", "Handshake", "GetPower"]


def test_one_reader_per_process_and_close_is_idempotent(sim):
    first = uhf.Reader(sim.device)
    with pytest.raises(uhf.UhfError, match="already open"):
        uhf.Reader(sim.device)
    assert "open" in repr(first)
    first.close()
    first.close()
    assert first.closed and "closed" in repr(first)
    with pytest.raises(uhf.NotConnected) as raised:
        first.power
    assert raised.value.failure == uhf.Failure.NOT_CONNECTED
    assert str(raised.value) == "UHFGetPower failed: " + uhf.failure_text(uhf.Failure.NOT_CONNECTED)
    # Once closed, the next Reader connects.
    with uhf.Reader(sim.device) as second:
        assert second.power == 30


def test_power_up_through_the_driver(start_sim):
    sim = start_sim("--driver")
    # The module answers only once powered up and routed.
    with pytest.raises(uhf.NoAnswer):
        uhf.Reader(sim.device)
    with uhf.Reader(sim.device, power_up=True, driver=sim.driver) as reader:
        assert reader.power == 30
    # Powered down again on close.
    with pytest.raises(uhf.NoAnswer):
        uhf.Reader(sim.device)
    uhf.power_up(driver=sim.driver)
    with uhf.Reader(sim.device) as reader:
        assert reader.power == 30
    uhf.power_down(driver=sim.driver)
    uhf.set_line(3, True, driver=sim.driver)
    uhf.set_port_channel(1, driver=sim.driver)
    sim.wait_for_trace("lines 00F9, channel 1")
