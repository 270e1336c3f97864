"""The harness itself: a hung test fails on its own time limit, and the
simulator it started does not outlive it, however the test process ends."""

from __future__ import annotations

import os
import select
import subprocess
import sys

import pytest

from support import PYTHON_DIR, dies_with_parent

TESTS_DIR = PYTHON_DIR / "tests"

HUNG = """
import os, sys, threading
sys.path.insert(0, {tests!r})
from support import Sim

def test_hangs(tmp_path):
    sim = Sim([], tmp_path)
    with open({pid_file!r}, "w") as f:
        f.write(str(sim.proc.pid))
    threading.Event().wait()  # never set: the test hangs
"""


def ended_within(pid: int, seconds: float) -> bool:
    """Whether process `pid` ends within `seconds` (waited for through a pidfd)."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], seconds)[0])
    finally:
        os.close(fd)


@pytest.mark.parametrize("method", ["signal", "thread"])
def test_a_hung_test_times_out_and_its_simulator_dies(tmp_path, method):
    pid_file = tmp_path / "sim.pid"
    hung = tmp_path / "test_hung.py"
    hung.write_text(HUNG.format(tests=str(TESTS_DIR), pid_file=str(pid_file)))
    # "signal" fails the test and runs its teardown; "thread" ends the whole
    # process at once, which leaves the simulator to its parent-death signal.
    got = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--timeout=2",
         "--timeout-method=" + method, str(hung)],
        cwd=tmp_path, capture_output=True, text=True, timeout=60, check=False,
        preexec_fn=dies_with_parent,
    )
    assert got.returncode != 0
    assert "Timeout" in got.stdout + got.stderr
    pid = int(pid_file.read_text())
    if not ended_within(pid, 10):
        os.kill(pid, 9)
        raise AssertionError("the hung test's simulator outlived it")


def test_the_project_gives_every_test_a_time_limit():
    got = subprocess.run(
        [sys.executable, "-m", "pytest", "--co", "-p", "no:cacheprovider",
         str(TESTS_DIR / "test_harness.py")],
        capture_output=True, text=True, timeout=60, check=False, preexec_fn=dies_with_parent,
    )
    assert got.returncode == 0, got.stdout + got.stderr
    assert "timeout: 60.0s" in got.stdout
