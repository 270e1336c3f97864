#!/usr/bin/python3
"""uhfd's figures, in one run, next to an ideal client of the same run:

1. CPU per report with the simulator at its full rate (a repeating
   inventory, one report a millisecond): uhfd, with and without --reads,
   against the library's inventory alone (uhfd-bench-alone); and whether
   uhfd counted every report the library delivered.
2. Sixteen simulated readers in one uhfd, publishing into one local
   mosquitto with --reads on and tags coming and going: whether every QoS 1
   event arrived, the events a second, and the report-to-subscriber latency
   (median, 99th percentile) of the reads and of the arrivals.
3. The broker's rate: sixteen readers at the simulator's full rate in one
   uhfd with --reads, into a mosquitto of their own with one mosquitto_sub
   on the reads: the messages a second through the broker, and the CPU
   the broker and uhfd spend on them.

    bench/uhfd/bench_uhfd.py BUILD_DIR [SECONDS] [ROUNDS]

BUILD_DIR holds uhfd, uhf-sim and uhfd-bench-alone (the bench preset's
build-bench/, or build/). Goals are ratios: uhfd's CPU per report at most
2x the inventory alone's. A wake-up's cost varies a lot on a virtual
machine, so the three runs are made ROUNDS times (default 3), one after
the other, each ratio taken against the inventory alone of its own round,
and the median round is the figure.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "uhfd"))

build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
os.environ.setdefault("UHFD", str(build / "services" / "uhfd" / "uhfd"))
os.environ.setdefault("UHF_SIM", str(build / "sim" / "uhf-sim"))
ALONE = str(build / "bench" / "uhfd" / "uhfd-bench-alone")
os.environ["PATH"] = "/usr/sbin:" + os.environ.get("PATH", "")

import uhfd_support as s  # noqa: E402

FULL_RATE = ["--repeat", "--pace", "1"]
TAGS = "".join("E2000000000000000000%04X\n" % i for i in range(20))


def pause(seconds: float) -> None:
    """The measured run itself: a fixed span, not a wait for anything."""
    threading.Event().wait(seconds)


def alone(work: Path) -> tuple:
    sim = s.Sim(work, TAGS, FULL_RATE, name="alone")
    try:
        out = subprocess.run([ALONE, sim.device, str(SECONDS)], capture_output=True, text=True,
                             check=True, timeout=SECONDS + 30).stdout
    finally:
        sim.stop()
    values = dict(item.split("=") for item in out.split())
    return int(values["reports"]), float(values["cpu_s"])


def uhfd_run(work: Path, broker: s.Broker, extra: list, name: str) -> tuple:
    sim = s.Sim(work, TAGS, FULL_RATE, name=name)
    uhfd = s.Uhfd(["--device", sim.device, "--name", name, "--mqtt",
                   "127.0.0.1:%d" % broker.port, *extra])
    try:
        pause(SECONDS)
        # Its whole CPU time, every thread, to the microsecond, as the
        # inventory alone measures its own.
        uhfd.signal(15)
        _, status, usage = os.wait4(uhfd.pid, 0)
        uhfd.proc.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
        uhfd.out.join()
        uhfd.err.join()
        line = uhfd.err.wait_for(r"event=offline reader=%s reads=" % name)
        reads = int(line.rsplit("reads=", 1)[1])
    finally:
        uhfd.stop()
        sim.stop()
    return reads, cpu


def fleet(work: Path, broker: s.Broker, readers: int = 16) -> dict:
    # Ten tags a reader, each in the field for 2 s, one coming every 0.4 s.
    sims = []
    for r in range(readers):
        tags = "".join("E2%02X00000000000000000%03X present=%.1f-%.1f\n" % (
            r, t, 0.5 + 0.4 * t, 2.5 + 0.4 * t) for t in range(10))
        sims.append(s.Sim(work, tags, name="f%d" % r))
    config = work / "fleet.toml"
    config.write_text("depart-after = 1\n[mqtt]\nbroker = \"127.0.0.1:%d\"\n" % broker.port +
                      "".join("[[readers]]\nname = \"r%d\"\ndevice = \"%s\"\n" % (i, sim.device)
                              for i, sim in enumerate(sims)))
    sub = s.Subscriber(broker.port, "uhf/+/events")
    reads_sub = s.Subscriber(broker.port, "uhf/+/tags", qos=0)
    uhfd = s.Uhfd(["--config", str(config), "--reads", "--json"])
    try:
        # Every visitor has come and gone: 10 arrivals and 10 departures a reader.
        expected = readers * 20
        start = time.time()
        got = sub.wait_for(lambda m: True, count=expected, timeout=60)
        span = max(m.received for m in got) - min(m.received for m in got)
        uhfd.signal(15)
        uhfd.wait()
        published = len(uhfd.out.lines)
        del start
    finally:
        uhfd.stop()
        for sim in sims:
            sim.stop()
    arrive_latency = [m.received - s.iso_seconds(m.json()["time"]) for m in got
                      if m.json()["event"] == "arrive"]
    read_latency = [m.received - s.iso_seconds(m.json()["time"]) for m in reads_sub.all()]
    sub.close()
    reads_sub.close()

    def percentile(values, p):
        values = sorted(values)
        return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")

    return {"events": len(got), "published": published, "events_per_s": len(got) / span,
            "reads": len(read_latency),
            "read_median_ms": 1000 * statistics.median(read_latency),
            "read_p99_ms": 1000 * percentile(read_latency, 99),
            "arrive_median_ms": 1000 * statistics.median(arrive_latency),
            "arrive_p99_ms": 1000 * percentile(arrive_latency, 99)}


def cpu_seconds(pid: int) -> float:
    """A process's CPU time so far, every thread (clock ticks)."""
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def broker_rate(work: Path, readers: int = 16) -> dict:
    broker = s.Broker(work, name="rate")
    sims = [s.Sim(work, TAGS, FULL_RATE, name="rate%d" % r) for r in range(readers)]
    config = work / "rate.toml"
    config.write_text("[mqtt]\nbroker = \"127.0.0.1:%d\"\n" % broker.port +
                      "".join("[[readers]]\nname = \"r%d\"\ndevice = \"%s\"\n" % (i, sim.device)
                              for i, sim in enumerate(sims)))
    received = work / "rate-reads.txt"
    with open(received, "w") as out:
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port),
                                "-i", "rate-sub", "-q", "0", "-t", "uhf/+/tags"],
                               stdout=out, stderr=subprocess.DEVNULL,
                               preexec_fn=s.dies_with_parent)
    uhfd = None
    try:
        broker.process.err.wait_for(r"as rate-sub ")
        uhfd = s.Uhfd(["--config", str(config), "--reads"])
        for r in range(readers):
            uhfd.err.wait_for(r"event=online reader=r%d " % r)
        lines0, broker0, uhfd0, t0 = (received.read_bytes().count(b"\n"),
                                      cpu_seconds(broker.process.pid), cpu_seconds(uhfd.pid),
                                      time.monotonic())
        pause(SECONDS)
        lines1, broker1, uhfd1, t1 = (received.read_bytes().count(b"\n"),
                                      cpu_seconds(broker.process.pid), cpu_seconds(uhfd.pid),
                                      time.monotonic())
    finally:
        if uhfd:
            uhfd.stop()
        sub.terminate()
        sub.wait()
        for sim in sims:
            sim.stop()
        broker.stop()
    rate = (lines1 - lines0) / (t1 - t0)
    return {"readers": readers, "rate": rate,
            "broker_cpu": (broker1 - broker0) / (t1 - t0),
            "uhfd_cpu": (uhfd1 - uhfd0) / (t1 - t0)}


def main() -> int:
    rounds = []
    with tempfile.TemporaryDirectory(prefix="uhfd-bench-") as tmp:
        work = Path(tmp)
        broker = s.Broker(work)
        try:
            for r in range(ROUNDS):
                base = alone(work)
                plain = uhfd_run(work, broker, [], "plain%d" % r)
                reads = uhfd_run(work, broker, ["--reads"], "reads%d" % r)
                rounds.append((base, plain, reads))
            f = fleet(work, broker)
        finally:
            broker.stop()
        b = broker_rate(work)

    def per_report(run):
        return run[1] / run[0]

    print("CPU per report at the simulator's full rate, %.0f s each, %d rounds" % (SECONDS, ROUNDS))
    print("%-18s %9s %9s %12s %8s %6s" % ("", "reports", "cpu s", "us/report", "ratio", "goal"))
    ratios = {"uhfd": [], "uhfd --reads": []}
    for r, (base, plain, reads) in enumerate(rounds):
        rows = [("inventory alone", base), ("uhfd", plain), ("uhfd --reads", reads)]
        for name, run in rows:
            ratio = per_report(run) / per_report(base)
            if name in ratios:
                ratios[name].append(ratio)
            print("%-18s %9d %9.3f %12.2f %7.2fx %6s" % (
                name if r == 0 else name + " (%d)" % (r + 1), run[0], run[1],
                1e6 * per_report(run), ratio, "" if run is base else "<= 2x"))
    medians = {name: statistics.median(values) for name, values in ratios.items()}
    for name, value in medians.items():
        print("median round, %-13s %.2fx (rounds %s)" % (
            name + ":", value, ", ".join("%.2f" % v for v in ratios[name])))
    missed = [run for rnd in rounds for run in rnd[1:] if run[0] < rnd[0][0] - 1]
    if missed:
        print("uhfd counted fewer reports than the library delivered in %d runs" % len(missed))
    print()
    print("16 readers, one mosquitto, --reads, tags coming and going")
    print("  QoS 1 events: %d received of %d published (%s)" % (
        f["events"], f["published"], "all" if f["events"] == f["published"] else "LOST SOME"))
    print("  events a second: %.1f" % f["events_per_s"])
    print("  reads received (QoS 0): %d" % f["reads"])
    print("  report to subscriber, reads:    median %.1f ms, p99 %.1f ms" % (
        f["read_median_ms"], f["read_p99_ms"]))
    print("  report to subscriber, arrivals: median %.1f ms, p99 %.1f ms" % (
        f["arrive_median_ms"], f["arrive_p99_ms"]))
    print()
    print("%d readers at full rate, --reads, one mosquitto, one subscriber" % b["readers"])
    print("  reads through the broker: %.0f a second" % b["rate"])
    print("  broker CPU: %.0f %% of a core, %.1f us a message (in and out)" % (
        100 * b["broker_cpu"], 1e6 * b["broker_cpu"] / b["rate"]))
    print("  uhfd CPU:   %.0f %% of a core, %.1f us a report" % (
        100 * b["uhfd_cpu"], 1e6 * b["uhfd_cpu"] / b["rate"]))
    ok = all(v <= 2 for v in medians.values()) and not missed and f["events"] == f["published"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
