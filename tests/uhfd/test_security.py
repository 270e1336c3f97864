"""TLS to the broker with certificates the test makes with openssl (the
broker's, and a client certificate it requires), and credentials from a
password file."""

from __future__ import annotations

import subprocess

from uhfd_support import Broker, Sim, Subscriber, Uhfd, free_port, status_is

EPC = "E20000000000000000000001"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(d):
    """A CA, a server certificate for localhost and a client certificate,
    both signed by it, and a second CA that signed nothing of these."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA",
            "-keyout", "other.key", "-out", "other.pem", cwd=d)
    for name, subject in (("server", "/CN=localhost"), ("client", "/CN=uhfd-tls")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
                name + ".key", "-out", name + ".csr", cwd=d)
        (d / (name + ".ext")).write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem",
                cwd=d)


def test_tls_with_a_client_certificate(tmp_path):
    make_certificates(tmp_path)
    tls_port = free_port()
    broker = Broker(tmp_path, "listener %d 127.0.0.1\n"
                              "cafile %s/ca.pem\ncertfile %s/server.pem\nkeyfile %s/server.key\n"
                              "require_certificate true\n" % (tls_port, tmp_path, tmp_path, tmp_path))
    sim = Sim(tmp_path, EPC + "\n")
    sub = Subscriber(broker.port, "uhf/#")
    tls = ["--mqtt", "localhost:%d" % tls_port, "--mqtt-cafile", str(tmp_path / "ca.pem"),
           "--mqtt-certfile", str(tmp_path / "client.pem"), "--mqtt-keyfile",
           str(tmp_path / "client.key")]
    good = Uhfd(["--device", sim.device, "--name", "secure", *tls])
    try:
        sub.wait_for(status_is("secure", "online"))
        good.stop()
        sub.wait_for(status_is("secure", "offline"))
        # A broker whose certificate the given CA did not sign: no connection.
        wrong = list(tls)
        wrong[3] = str(tmp_path / "other.pem")
        bad = Uhfd(["--device", sim.device, "--name", "doubtful", *wrong])
        bad.err.wait_for(r"<4>event=broker-lost reader=doubtful")
        bad.stop()
        assert not sub.all(status_is("doubtful", "online"))
    finally:
        good.stop()
        sim.stop()
        sub.close()
        broker.stop()


def test_credentials_from_the_password_file(tmp_path):
    passwords = tmp_path / "passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(passwords), "reader", "s3cret"],
                   check=True, capture_output=True, timeout=30)
    passwords.chmod(0o644)
    broker = Broker(tmp_path, "password_file %s\n" % passwords, anonymous=False)
    sim = Sim(tmp_path, EPC + "\n")
    sub = Subscriber(broker.port, "uhf/#", auth=("reader", "s3cret"))
    pw = tmp_path / "uhfd.pass"
    pw.write_text("reader:s3cret\n")
    wrong = tmp_path / "wrong.pass"
    wrong.write_text("reader:guess\n")
    uhfd = None
    try:
        uhfd = Uhfd(["--device", sim.device, "--name", "locked", "--mqtt",
                     "127.0.0.1:%d" % broker.port, "--mqtt-password-file", str(pw)])
        sub.wait_for(status_is("locked", "online"))
        uhfd.stop()
        refused = Uhfd(["--device", sim.device, "--name", "guesser", "--mqtt",
                        "127.0.0.1:%d" % broker.port, "--mqtt-password-file", str(wrong)])
        refused.err.wait_for(r"event=broker-lost reader=guesser reason=\"refused: ")
        refused.stop()
        # The password never appears on the command line or in the log.
        assert not any("s3cret" in line for line in uhfd.err.lines)
    finally:
        if uhfd:
            uhfd.stop()
        sim.stop()
        sub.close()
        broker.stop()
