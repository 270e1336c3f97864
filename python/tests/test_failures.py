"""Each failure reason of the library raises its exception, made by the simulator's faults."""

from __future__ import annotations

import errno
import fcntl
import os

import pytest

import uhf
from support import EPC1


def test_failure_texts_come_from_the_library():
    for failure in uhf.Failure:
        assert failure.text == uhf.failure_text(failure) != ""
    assert uhf.tag_error_text(0x03) == "memory overrun"
    assert uhf.TagErrorCode.MEMORY_LOCKED.meaning == "memory locked"
    assert uhf.failure_text(1000)  # unknown reasons have a text too


# (the simulator's fault, once after the stop and the handshake of the connect; Reader options; the exception; the failure)
FAULTS = [
    ("late", {}, uhf.NoAnswer, uhf.Failure.NO_ANSWER),
    ("no-end", {}, uhf.NoAnswer, uhf.Failure.NO_ANSWER),
    ("crc", {"crc": True}, uhf.BadFrame, uhf.Failure.BAD_FRAME),
    ("drop", {}, uhf.BadFrame, uhf.Failure.BAD_FRAME),
    ("oversize", {}, uhf.BadFrame, uhf.Failure.BAD_FRAME),
    ("wrong-code", {}, uhf.UnexpectedAnswer, uhf.Failure.UNEXPECTED),
    ("wrong-form", {}, uhf.UnexpectedAnswer, uhf.Failure.UNEXPECTED),
]


@pytest.mark.parametrize(
    "fault, reader_options, exception, failure", FAULTS, ids=[f[0] for f in FAULTS]
)
def test_faults_on_the_line(start_sim, fault, reader_options, exception, failure):
    sim = start_sim("--fault", fault + ":skip=2:times=1")
    with uhf.Reader(sim.device, **reader_options) as reader:
        with pytest.raises(exception) as raised:
            reader.power
        assert raised.value.failure == failure
        assert raised.value.operation == "UHFGetPower"
        assert str(raised.value) == "UHFGetPower failed on %s: %s" % (sim.device, failure.text)
        assert raised.value.device == sim.device
        assert reader.power == 30  # one fault, then the line is sound again


def test_an_unplugged_line_is_a_device_error_until_reconnected(start_sim):
    sim = start_sim("--fault", "unplug:skip=2:times=1")  # prints a link that follows the line
    reader = uhf.Reader(sim.device)
    with pytest.raises(uhf.DeviceError) as raised:
        reader.power
    assert raised.value.os_error == errno.EIO
    reader.close()
    with uhf.Reader(sim.device) as again:
        assert again.power == 30


def test_the_device_from_the_environment_is_named(tmp_path, monkeypatch):
    missing = str(tmp_path / "from-the-environment")
    monkeypatch.setenv("UHF_DEVICE_COM4", missing)
    with pytest.raises(OSError) as raised:
        uhf.Reader()
    assert raised.value.filename == missing and missing in str(raised.value)


def test_no_answer_at_all(start_sim):
    sim = start_sim("--driver")  # not powered up: the module keeps silent
    with pytest.raises(uhf.NoAnswer) as raised:
        uhf.Reader(sim.device)
    assert raised.value.failure == uhf.Failure.NO_ANSWER
    assert raised.value.operation == "UHFOpenStopAndConnect"


def test_device_errors_carry_errno(sim, tmp_path):
    missing = str(tmp_path / "no-such-device")
    with pytest.raises(uhf.DeviceError) as raised:
        uhf.Reader(missing)
    assert raised.value.failure == uhf.Failure.DEVICE
    assert raised.value.os_error == errno.ENOENT
    assert "ENOENT" in str(raised.value)
    # An OSError as Python's own: errno, strerror, the path; the message as made.
    error = raised.value
    assert isinstance(error, OSError)
    assert (error.errno, error.strerror, error.filename) == (
        errno.ENOENT,
        os.strerror(errno.ENOENT),
        missing,
    )
    assert error.device == missing
    assert str(error) == "UHFOpenStopAndConnect failed on %s: %s (ENOENT: %s)" % (
        missing,
        uhf.Failure.DEVICE.text,
        os.strerror(errno.ENOENT),
    )

    regular = tmp_path / "a-file"
    regular.write_bytes(b"")
    with pytest.raises(uhf.DeviceError) as raised:
        uhf.Reader(regular)
    assert raised.value.os_error == errno.ENOTTY
    assert regular.read_bytes() == b""  # nothing written into it

    # Taken by another opener.
    fd = os.open(sim.device, os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        with pytest.raises(uhf.DeviceError) as raised:
            uhf.Reader(sim.device)
        assert raised.value.os_error == errno.EBUSY
    finally:
        os.close(fd)
    with uhf.Reader(sim.device) as reader:
        assert reader.power == 30


def test_power_up_without_a_driver(sim, tmp_path):
    with pytest.raises(uhf.DeviceError) as raised:
        uhf.Reader(sim.device, power_up=True, driver=tmp_path / "no-driver")
    assert raised.value.operation == "UHFInit"
    assert raised.value.os_error == errno.ENOENT
    assert raised.value.filename == str(tmp_path / "no-driver")
    with pytest.raises(uhf.DeviceError):
        uhf.power_up(driver=tmp_path / "no-driver")
    with uhf.Reader(sim.device) as reader:  # nothing was left open or set
        assert reader.power == 30


def test_a_path_the_library_refuses(sim):
    with pytest.raises(uhf.Refused) as raised:
        uhf.Reader("/dev/" + "x" * 5000)
    assert isinstance(raised.value, ValueError)
    assert raised.value.failure == uhf.Failure.REFUSED
    with uhf.Reader(sim.device) as reader:
        assert reader.power == 30


def test_module_and_tag_refusals(reader):
    absent = uhf.Tag.from_epc(bytes(12))
    with pytest.raises(uhf.ModuleError) as raised:
        reader.read(absent, uhf.Bank.TID, count=2)  # no such tag in the field
    assert raised.value.failure == uhf.Failure.STATUS
    with pytest.raises(uhf.TagError) as raised:
        reader.read(EPC1, uhf.Bank.TID, word=5, count=4)  # past the end of the TID
    error = raised.value
    assert (error.failure, error.code, error.meaning) == (
        uhf.Failure.TAG,
        uhf.TagErrorCode.MEMORY_OVERRUN,
        "memory overrun",
    )
    assert str(error).endswith("error code 0x03 (memory overrun)")
    assert isinstance(error, uhf.UhfError)
