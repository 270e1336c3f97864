#!/usr/bin/python3
"""The Python binding's cost per tag report, next to an ideal Python client.

Runs uhf-sim with a population that it reports all at once (no pace), and
collects whole rounds two ways in the same process, turn about:

- binding: ``for tag in reader.inventory()``, a ``uhf.Tag`` per report;
- ideal:   the least a Python program can do through ctypes, the library's
           ``UHFReaderGetReceived`` on the Reader's handle in a loop, keeping
           each report's bytes.

Both spend the same time in the library and its system calls; what the
binding adds is its own Python. The figure is the CPU time (user and
system, of this process) per report, and the binding's as a ratio to the
ideal client's. Every round ends with the library's receive deadline, which
costs no CPU.

    /usr/bin/python3 bench/python/reports.py [--build DIR] [--tags N] [--rounds N]

DIR is the build tree that holds libuhf.so.1 and sim/uhf-sim (default
build/).
"""

from __future__ import annotations

import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Dict, List

ROOT = Path(__file__).resolve().parents[2]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--tags", type=int, default=2000, help="reports in one round")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each client")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    os.environ["UHF_LIBRARY"] = str(build / "libuhf.so.1")
    sys.path.insert(0, str(ROOT / "python"))
    import uhf
    from uhf._library import lib

    sim = subprocess.Popen(
        [str(build / "sim" / "uhf-sim"), "--tags", str(args.tags), "--pace", "0"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    try:
        assert sim.stdout is not None
        device = sim.stdout.readline().decode().strip().partition("=")[2]
        with uhf.Reader(device) as reader:

            def binding() -> int:
                return sum(1 for _ in reader.inventory())

            def ideal() -> int:
                length = ctypes.c_int32()
                block = (ctypes.c_uint8 * 64)()
                reports: List[bytes] = []
                handle = reader._handle
                with reader._lock:
                    if lib.UHFReaderInventory(handle, 0, 0) != 0:
                        raise RuntimeError("the inventory did not start")
                    while lib.UHFReaderGetReceived(handle, ctypes.byref(length), block) == 0:
                        reports.append(ctypes.string_at(block, length.value))
                    lib.UHFReaderStopGet(handle)
                return len(reports)

            costs: Dict[str, List[float]] = {"binding": [], "ideal": []}
            clients = {"binding": binding, "ideal": ideal}
            for _ in range(args.rounds):
                for name, client in clients.items():
                    costs[name].append(per_report(client, args.tags))
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait()

    best = {name: min(values) for name, values in costs.items()}
    print("CPU per report, best of %d rounds of %d reports:" % (args.rounds, args.tags))
    for name in ("binding", "ideal"):
        print("  %-8s %6.2f us" % (name, best[name]))
    print("  binding / ideal: %.2fx" % (best["binding"] / best["ideal"]))
    return 0


def per_report(client: Callable[[], int], expected: int) -> float:
    """The CPU microseconds per report of one round of `client`."""
    before = time.process_time()
    got = client()
    spent = time.process_time() - before
    if got != expected:
        raise RuntimeError("a round brought %d reports, not %d" % (got, expected))
    return spent / got * 1e6


if __name__ == "__main__":
    sys.exit(main())
