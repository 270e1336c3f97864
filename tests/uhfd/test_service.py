"""uhfd as the service manager runs it: bad configuration files named by
file, line and key (and exit status 1), the notifications on a test
NOTIFY_SOCKET (READY, STATUS, WATCHDOG, RELOADING, STOPPING), SIGHUP
reloads that keep the old configuration when the new one is bad, and the
unit checked by systemd-analyze verify."""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

from uhfd_support import WAIT, Broker, Sim, Subscriber, Uhfd, status_is, topic

EPC = "E20000000000000000000001"


def reader(name, device):
    return '[[readers]]\nname = "%s"\ndevice = "%s"\n' % (name, device)


def mqtt(port):
    return '[mqtt]\nbroker = "127.0.0.1:%d"\n' % port


BAD_FILES = [
    # (file text, what stderr names: line, key and what is wrong)
    ('[[readers]]\nname = "a"\ndevice = "d"\nbaud = 1200\n',
     [r':4: readers\[0\]\.baud: 1200 is not 9600, 19200, 57600 or 115200']),
    ('depart-after = "soon"\n[[readers]]\nname = "a b"\ndevice = "d"\npower = -1\n',
     [r':1: depart-after: must be a number, not a string', r':3: readers\[0\]\.name: .* is not a name',
      r':5: readers\[0\]\.power: -1 is out of range']),
    ('[mqtt]\nbroker = "h:1"\nhost = "h"\n[[readers]]\nname = "a"\ndevice = "d"\n',
     [r':3: mqtt\.host: unknown key']),
    ('[[readers]]\nname = a\n', [r':2: name: .*is not TOML; write: name = \\"a\\"']),
    ('[[readers]\n', [r':1:\d+: syntax error']),
]


@pytest.mark.parametrize("text,problems", BAD_FILES)
def test_bad_configuration_files_are_named(tmp_path, text, problems):
    path = tmp_path / "bad.toml"
    path.write_text(text)
    uhfd = Uhfd(["--config", str(path)], ready=False)
    assert uhfd.wait() == 1
    errors = uhfd.err.matching(r"^<3>event=config-error problem=")
    assert len(errors) == len(problems), uhfd.err.lines
    for line, problem in zip(errors, problems):
        assert str(path) in line
        assert re.search(problem, line), line


class NotifySocket:
    """A datagram socket where the service manager would listen. Like the
    manager, it reads every message as it comes: a socket left unread fills
    (ten datagrams on Linux) and then blocks the service's next notification."""

    def __init__(self, path: Path) -> None:
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages: list = []
        self.taken = 0
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        while True:
            try:
                message = self.sock.recv(4096).decode()
            except OSError:
                return
            with self.cond:
                self.messages.append(message)
                self.cond.notify_all()

    def until(self, wanted: str) -> list:
        """The messages after those taken before, up to and including the
        first that holds `wanted`."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for i in range(self.taken, len(self.messages)):
                    if wanted in self.messages[i].split("\n"):
                        seen = self.messages[self.taken:i + 1]
                        self.taken = i + 1
                        return seen
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r in %r" % (wanted, self.messages[self.taken:]))
                self.cond.wait(left)

    def close(self) -> None:
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.reader.join()


def test_notifications_and_reloads(tmp_path):
    broker = Broker(tmp_path)
    sim_a = Sim(tmp_path, EPC + "\n", name="a")
    sim_b = Sim(tmp_path, EPC + "\n", name="b")
    config = tmp_path / "site.toml"
    config.write_text("heartbeat = 1\n" + mqtt(broker.port) + reader("a", sim_a.device))
    notify = NotifySocket(tmp_path / "notify")
    sub = Subscriber(broker.port, "uhf/#")
    # The watchdog: 0.4 s, fed every 0.2 s from the main loop.
    uhfd = Uhfd(["--config", str(config)],
                env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "400000"}, ready=False)
    try:
        notify.until("READY=1")
        assert "STATUS=1/1 readers, broker up" in notify.until("STATUS=1/1 readers, broker up")
        notify.until("WATCHDOG=1")
        notify.until("WATCHDOG=1")
        sub.wait_for(status_is("a", "online"))

        # A second reader: reloaded, ready again, both online.
        config.write_text("heartbeat = 1\n" + mqtt(broker.port) + reader("a", sim_a.device) +
                          reader("b", sim_b.device))
        uhfd.signal(signal.SIGHUP)
        notify.until("RELOADING=1")
        notify.until("READY=1")
        sub.wait_for(status_is("b", "online"))
        notify.until("STATUS=2/2 readers, broker up")

        # A bad file: the error, and the old configuration runs on.
        config.write_text("heartbeat = 0\n" + mqtt(broker.port) + reader("a", sim_a.device))
        uhfd.signal(signal.SIGHUP)
        uhfd.err.wait_for(r"<3>event=config-error problem=\".*site\.toml:1: heartbeat: 0 is out")
        uhfd.err.wait_for(r"event=reload-failed")
        beats = len(sub.all(topic("b", "heartbeat")))
        sub.wait_for(topic("b", "heartbeat"), count=beats + 1)
        assert not sub.all(status_is("b", "offline"))

        # A reader taken out of the file: "offline" from it, the other runs on.
        config.write_text("heartbeat = 1\n" + mqtt(broker.port) + reader("b", sim_b.device))
        uhfd.signal(signal.SIGHUP)
        sub.wait_for(status_is("a", "offline"))
        # ...acknowledged by the broker, so that it went without waiting out the bound.
        uhfd.err.wait_for(r"event=offline reader=a ")
        assert not uhfd.err.matching(r"event=offline-not-acknowledged reader=a")
        # ...acknowledged by the broker, so that it went without waiting out the bound.
        uhfd.err.wait_for(r"event=offline reader=a ")
        assert not uhfd.err.matching(r"event=offline-not-acknowledged reader=a")
        beats = len(sub.all(topic("b", "heartbeat")))
        sub.wait_for(topic("b", "heartbeat"), count=beats + 1)
        assert not sub.all(status_is("b", "offline"))

        uhfd.signal(signal.SIGTERM)
        notify.until("STOPPING=1")
        assert uhfd.wait() == 0
        sub.wait_for(status_is("b", "offline"))
    finally:
        uhfd.stop()
        notify.close()
        sim_a.stop()
        sim_b.stop()
        sub.close()
        broker.stop()


def test_the_unit_passes_systemd_analyze_verify(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        pytest.skip("systemd-analyze is not installed (Debian package systemd)")
    unit = Path(os.environ["UHFD_UNIT"])
    shutil.copy(unit, tmp_path / "uhfd@.service")
    result = subprocess.run([analyze, "verify", "--man=no", str(tmp_path / "uhfd@site.service")],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip() == "", result.stderr
    text = unit.read_text()
    for line in ("Type=notify", "WatchdogSec=", "ExecReload=/bin/kill -HUP $MAINPID",
                 "--config /etc/uhfd/%i.toml"):
        assert line in text
