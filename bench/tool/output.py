#!/usr/bin/python3
"""The uhf tool's output and its inventory's end, as a script on a pipe meets them.

Two figures, each from runs of the built tool against its in-process
simulated module:

- writes per report: ``uhf --json --simulate inventory --duration D`` into a
  pipe that this script drains as soon as anything arrives; every read that
  returns data is at least one write of the tool. An ideal writer fills its
  pipe buffer (64 KiB) before each write; the tool must stay at or below
  0.05 writes a report, and show its lines within a quarter second.
- the end of ``--duration D``: the summary's own "seconds" against D, in
  report times while tags answer (the simulated module reports every
  10 ms), and with no tag at all against the receive deadline (about
  0.55 s), which is what an ideal client that waits for a report also pays.

    /usr/bin/python3 bench/tool/output.py [--build DIR] [--duration D] [--runs N]

DIR is the build tree that holds tools/uhf (default build/).
"""

from __future__ import annotations

import argparse
import json
import os
import select
import subprocess
import sys
import time
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parents[2]
REPORT_TIME = 0.010  # the simulated module's pace
RECEIVE_DEADLINE = 0.55  # a silent module's UHFGetReceived


def run(tool: Path, args: List[str]) -> Tuple[int, List[dict]]:
    """Runs the tool with stdout on a pipe; the reads that returned data, and the objects."""
    process = subprocess.Popen([str(tool), *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    assert process.stdout is not None
    fd = process.stdout.fileno()
    reads, data = 0, b""
    while True:
        select.select([fd], [], [])
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            break
        reads += 1
        data += chunk
    process.wait()
    return reads, [json.loads(line) for line in data.decode().splitlines()]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--duration", type=float, default=2.0)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    tool = Path(options.build) / "tools" / "uhf"
    if not tool.exists():
        print(f"no {tool}: build the tree first", file=sys.stderr)
        return 1

    rows = []
    for tags in (20, 1000):
        best = None
        for _ in range(options.runs):
            reads, objects = run(tool, ["--json", "--simulate", "--tags", str(tags), "inventory",
                                        "--duration", str(options.duration)])
            reports = sum(1 for o in objects if o.get("event") == "tag")
            per = reads / max(reports, 1)
            best = per if best is None else min(best, per)
        rows.append((f"writes per report, {tags} tags", f"{best:.3f}", "<= 0.05"))

    for tags, allowance, name in ((20, REPORT_TIME, "report times"),
                                  (0, RECEIVE_DEADLINE, "receive deadlines")):
        worst = 0.0
        for duration in (0.2, 0.6, 1.0):
            for _ in range(options.runs):
                _, objects = run(tool, ["--json", "--simulate", "--tags", str(tags), "inventory",
                                        "--duration", str(duration)])
                summary = objects[-1]
                worst = max(worst, (summary["seconds"] - duration) / allowance)
        rows.append((f"--duration overshoot, {tags} tags, in {name}", f"{worst:.2f}", "<= 1"))

    started = time.strftime("%Y-%m-%d %H:%M", time.localtime())
    print(f"uhf tool output, {started}, load {os.getloadavg()[0]:.1f}")
    width = max(len(r[0]) for r in rows)
    for name, value, goal in rows:
        print(f"  {name:<{width}}  {value:>7}  (goal {goal})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
