"""The simulated module as a process, and the tags the tests give it.

The simulator (``uhf-sim``) is found through ``UHF_SIM``, else the build
tree, else PATH. A test reads the device it prints, and it is stopped by its
pid. With ``--trace`` it prints every frame it receives, which lets a test
see exactly what reached the module.
"""

from __future__ import annotations

import ctypes
import os
import selectors
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import List

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_PARENT = os.getpid()  # the test process, which starts every child

PYTHON_DIR = Path(__file__).resolve().parent.parent
ROOT = PYTHON_DIR.parent
BUILD = Path(os.environ.get("UHF_BUILD_DIR", ROOT / "build"))

READY_TIMEOUT = 20.0  # seconds for the simulator to print its device


def dies_with_parent() -> None:
    """For Popen's preexec_fn: the child gets SIGTERM when the thread that
    started it ends, so nothing a test starts outlives it, however the test
    process ends (a timeout's exit, a kill). A parent already gone by the
    time the child asks ends the child at once."""
    if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0) != 0 or os.getppid() != _PARENT:
        os._exit(127)


def sim_program() -> str:
    explicit = os.environ.get("UHF_SIM")
    if explicit:
        return explicit
    built = BUILD / "sim" / "uhf-sim"
    if built.exists():
        return str(built)
    found = shutil.which("uhf-sim")
    if found:
        return found
    raise RuntimeError("uhf-sim not found: set UHF_SIM, build the tree, or put it on PATH")


class Sim:
    """One uhf-sim process: its device, its driver, and what it received."""

    def __init__(self, args: List[str], workdir: Path) -> None:
        self._trace_path = workdir / ("sim-%d.trace" % id(self))
        self._trace = open(self._trace_path, "wb")
        self.proc = subprocess.Popen(
            [sim_program(), "--trace", *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._trace,
            preexec_fn=dies_with_parent,
        )
        self.env = self._read_environment("--driver" in args)
        self.device = self.env["UHF_DEVICE_COM4"]
        self.driver = self.env.get("UHF_DEVICE_MIO1")

    def _read_environment(self, with_driver: bool) -> dict:
        """The assignments the simulator prints once it is ready."""
        assert self.proc.stdout is not None
        wanted = 2 if with_driver else 1
        env: dict = {}
        buffer = b""
        deadline = time.monotonic() + READY_TIMEOUT
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while len(env) < wanted:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self.stop()
                    raise RuntimeError("uhf-sim printed no device within %s s" % READY_TIMEOUT)
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    self.stop()
                    raise RuntimeError("uhf-sim ended: %s" % self.trace())
                buffer += chunk
                *lines, buffer = buffer.split(b"\n")
                for line in lines:
                    name, _, value = line.decode().partition("=")
                    env[name] = value
        return env

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._trace.close()

    def trace(self) -> str:
        return self._trace_path.read_text(errors="replace")

    def requests(self) -> List[str]:
        """The requests the module has received so far, one trace line each."""
        return [
            line[len("[sim] <- ") :]
            for line in self.trace().splitlines()
            if line.startswith("[sim] <- ")
        ]

    def mark(self) -> int:
        return len(self.requests())

    def requests_since(self, mark: int) -> List[str]:
        return self.requests()[mark:]

    def wait_for_request(self, name: str, since: int = 0, timeout: float = 10.0) -> List[str]:
        """Waits until a request named `name` has arrived after `since`; all since then."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.requests_since(since)
            if any(r.split(" ", 1)[0] == name for r in got):
                return got
            if time.monotonic() > deadline:
                raise AssertionError("no %s request reached the module; got %r" % (name, got))
            time.sleep(0.01)

    def wait_for_trace(self, text: str, timeout: float = 10.0) -> None:
        """Waits until the trace shows `text` (the simulator writes it from a thread of its own)."""
        deadline = time.monotonic() + timeout
        while text not in self.trace():
            if time.monotonic() > deadline:
                raise AssertionError("the trace never showed %r:\n%s" % (text, self.trace()))
            time.sleep(0.01)

    def names_since(self, mark: int, until: str) -> List[str]:
        """The requests after `mark`, up to and including the first `until`.

        `until` is a request the test sends last; since the module takes its
        requests in order, everything sent before it is in the list."""
        names = [r.split(" ", 1)[0] for r in self.wait_for_request(until, mark)]
        return names[: names.index(until) + 1]


# Two tags of 96-bit EPCs; the second has passwords and user memory.
TAGS = """\
684E9A8E3849B4090010001B tid=E28011056563DC99C1BAE3E8
CF67445B631A4B3118CAA7B5 tid=E28011058114EEBC121385FC user=DEADBEEF access=12345678 kill=87654321
"""
EPC1 = bytes.fromhex("684E9A8E3849B4090010001B")
EPC2 = bytes.fromhex("CF67445B631A4B3118CAA7B5")
TID1 = bytes.fromhex("E28011056563DC99C1BAE3E8")
TID2 = bytes.fromhex("E28011058114EEBC121385FC")
ACCESS2 = bytes.fromhex("12345678")
KILL2 = bytes.fromhex("87654321")


