"""What uhfd's tests run: a mosquitto broker with a generated configuration
on a free loopback port, simulated modules, uhfd itself, and subscribers
(python3-paho-mqtt, mosquitto_sub). Every process is started here, waited
for until it is ready, stopped by its pid, and dies with the test process
(a parent-death signal). Waits are on conditions with deadlines, never
sleeps.
"""

from __future__ import annotations

import ctypes
import json
import os
import pwd
import re
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional

import paho.mqtt.client as mqtt

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_PARENT = os.getpid()

UHFD = os.environ.get("UHFD", "uhfd")
UHF_SIM = os.environ.get("UHF_SIM", "uhf-sim")
WAIT = 20.0  # seconds for anything a test waits for


def dies_with_parent() -> None:
    if _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != _PARENT:
        os._exit(127)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """The lines a process writes to one of its pipes, collected by a thread,
    with a wait for a line that matches."""

    def __init__(self, pipe) -> None:
        self.lines: List[str] = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe) -> None:
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for(self, pattern: str, start: int = 0, timeout: float = WAIT) -> str:
        """The first line from index `start` on that matches the regular
        expression; fails the test when none comes in time."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if regex.search(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise AssertionError("no line matching %r; got:\n%s" % (pattern, "\n".join(self.lines)))
                self._cond.wait(left)

    def wait_count(self, pattern: str, count: int, timeout: float = WAIT) -> None:
        """Waits until `count` lines match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for l in self.lines if regex.search(l)) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise AssertionError("fewer than %d lines matching %r; got:\n%s" % (
                        count, pattern, "\n".join(self.lines)))
                self._cond.wait(left)

    def matching(self, pattern: str) -> List[str]:
        regex = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if regex.search(l)]

    def count(self) -> int:
        with self._cond:
            return len(self.lines)

    def join(self) -> None:
        self._thread.join(WAIT)


class Process:
    """A child process with its stdout and stderr collected."""

    def __init__(self, args: List[str], env: Optional[Dict[str, str]] = None) -> None:
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.args = args
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env,
                                     preexec_fn=dies_with_parent)
        self.pid = self.proc.pid
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def signal(self, sig: int) -> None:
        if self.proc.poll() is None:
            os.kill(self.pid, sig)

    def wait(self, timeout: float = WAIT) -> int:
        code = self.proc.wait(timeout)
        self.out.join()
        self.err.join()
        return code

    def stop(self) -> None:
        """SIGTERM by pid, then SIGKILL if it does not end in time."""
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(WAIT)
        self.out.join()
        self.err.join()


class Broker:
    """Debian's mosquitto on a free 127.0.0.1 port, from a generated
    configuration; `extra` lines are added to it (persistence, TLS
    listeners, a bridge)."""

    def __init__(self, workdir: Path, extra: str = "", port: Optional[int] = None,
                 name: str = "broker", anonymous: bool = True) -> None:
        self.workdir = workdir
        self.port = port or free_port()
        self.name = name
        self.config = workdir / ("%s.conf" % name)
        # Started as root, mosquitto would become the user "mosquitto",
        # who cannot write the test's files (its persistence).
        self.config.write_text(
            "user %s\n" % pwd.getpwuid(os.getuid()).pw_name +
            "per_listener_settings false\n"
            "allow_anonymous %s\n" % ("true" if anonymous else "false") +
            "log_dest stderr\n"
            "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
            "listener %d 127.0.0.1\n" % self.port + extra)
        self.process: Optional[Process] = None
        self.start()

    def start(self) -> None:
        self.process = Process(["mosquitto", "-c", str(self.config)])
        # Its listeners are open once it says it runs.
        self.process.err.wait_for(r"mosquitto version \S+ running")

    def stop(self) -> None:
        if self.process:
            self.process.stop()

    def kill(self) -> None:
        if self.process:
            self.process.signal(signal.SIGKILL)
            self.process.wait()


class Sim:
    """uhf-sim with a tag file; `started` is when it printed its device, the
    origin of the tags' presence windows (give or take its start-up)."""

    def __init__(self, workdir: Path, tags: str, args: Optional[List[str]] = None,
                 name: str = "sim") -> None:
        tag_file = workdir / ("%s-tags.txt" % name)
        tag_file.write_text(tags)
        before = time.time()
        self.process = Process([UHF_SIM, "--tag-file", str(tag_file), *(args or [])])
        line = self.process.out.wait_for(r"^UHF_DEVICE_COM4=")
        self.started = before
        # With --link (and an unplug fault) this is the link that follows
        # the simulator's current pseudo-terminal.
        self.device = line.split("=", 1)[1]

    def stop(self) -> None:
        self.process.stop()


class Uhfd(Process):
    """uhfd with the given arguments; waits until it says it is ready."""

    def __init__(self, args: List[str], env: Optional[Dict[str, str]] = None,
                 ready: bool = True) -> None:
        super().__init__([UHFD, *args], env)
        if ready:
            self.err.wait_for(r"event=ready")


class Message:
    def __init__(self, m: mqtt.MQTTMessage) -> None:
        self.topic = m.topic
        self.payload = m.payload.decode()
        self.qos = m.qos
        self.retain = bool(m.retain)
        self.received = time.time()

    def json(self) -> dict:
        return json.loads(self.payload)

    def __repr__(self) -> str:
        return "%s q%d%s %s" % (self.topic, self.qos, " r" if self.retain else "", self.payload)


class Subscriber:
    """A paho client that collects what arrives on `topic`."""

    def __init__(self, port: int, topic: str = "#", qos: int = 1, client_id: str = "",
                 clean_session: bool = True, auth: Optional[tuple] = None) -> None:
        self.messages: List[Message] = []
        self._cond = threading.Condition()
        self._subscribed = threading.Event()
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session)
        if auth:
            self.client.username_pw_set(*auth)
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos)
        self.client.on_subscribe = lambda c, u, mid, q: self._subscribed.set()
        self.client.on_message = self._on_message
        self.port = port
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not self._subscribed.wait(WAIT):
            raise AssertionError("the subscriber did not get its subscription")

    def _on_message(self, client, userdata, m) -> None:
        with self._cond:
            self.messages.append(Message(m))
            self._cond.notify_all()

    def wait_for(self, match: Callable[[Message], bool], count: int = 1,
                 timeout: float = WAIT) -> List[Message]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in self.messages if match(m)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("%d of %d messages; got:\n%s" % (
                        len(found), count, "\n".join(map(repr, self.messages))))
                self._cond.wait(left)

    def all(self, match: Callable[[Message], bool] = lambda m: True) -> List[Message]:
        with self._cond:
            return [m for m in self.messages if match(m)]

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


def topic(name: str, leaf: str, prefix: str = "uhf") -> Callable[[Message], bool]:
    wanted = "%s/%s/%s" % (prefix, name, leaf)
    return lambda m: m.topic == wanted


def status_is(name: str, state: str, prefix: str = "uhf") -> Callable[[Message], bool]:
    t = topic(name, "status", prefix)
    return lambda m: t(m) and m.json()["state"] == state


def event(name: str, kind: str, epc: Optional[str] = None) -> Callable[[Message], bool]:
    t = topic(name, "events")

    def match(m: Message) -> bool:
        if not t(m):
            return False
        j = m.json()
        return j["event"] == kind and (epc is None or j["epc"] == epc)

    return match


ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def iso_seconds(text: str) -> float:
    """Seconds since the epoch of a UTC ISO 8601 time with milliseconds."""
    assert ISO.match(text), text
    import datetime
    dt = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc)
    return dt.timestamp()


def _listeners() -> Dict[int, int]:
    """Listening TCP sockets on 127.0.0.1: port -> socket inode."""
    found: Dict[int, int] = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            address, port = fields[1].split(":")
            if fields[3] == "0A" and address == "0100007F":
                found[int(port, 16)] = int(fields[9])
    return found


def _sockets_of(pid: int) -> set:
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(int(target[8:-1]))
    except OSError:
        pass
    return inodes


def wait_until(condition: Callable[[], bool], what: str, timeout: float = WAIT) -> None:
    """Checks `condition` every 10 ms until it holds (for what another
    process does in its own time and tells nobody)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        threading.Event().wait(0.01)


class Ser2net:
    """Debian's ser2net in front of a device, raw TCP on a free 127.0.0.1
    port; ready once ser2net itself listens there. It can be stopped and
    started again on the same port."""

    def __init__(self, workdir: Path, device: str) -> None:
        self.port = free_port()
        self.config = workdir / "ser2net.yaml"
        self.config.write_text(
            "connection: &raw\n"
            "  accepter: tcp,127.0.0.1,%d\n"
            "  connector: serialdev,%s,115200n81,local\n"
            "  options:\n"
            "    kickolduser: true\n" % (self.port, device))
        self.pid_file = workdir / "ser2net.pid"
        self.process: Optional[Process] = None
        self.start()

    def start(self) -> None:
        self.process = Process(["ser2net", "-n", "-u", "-c", str(self.config), "-P",
                                str(self.pid_file)])
        pid = self.process.pid
        wait_until(lambda: _listeners().get(self.port, -1) in _sockets_of(pid),
                   "ser2net to listen on %d" % self.port)

    def stop(self) -> None:
        if self.process:
            self.process.stop()
