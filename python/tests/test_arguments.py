"""Arguments are checked before the library is called: a clear error, and nothing sent."""

from __future__ import annotations

import pytest

import uhf
from support import ACCESS2, EPC1, EPC2

TAG = uhf.Tag.from_epc(EPC1)
SECRET = bytes.fromhex("C0FFEE42")

# (what is called, the exception, what its message names)
BAD_CALLS = [
    (lambda r: r.read(TAG, 4), ValueError, "bank"),
    (lambda r: r.read(TAG, "tid"), TypeError, "bank"),
    (lambda r: r.read(TAG, uhf.Bank.TID, word=16384), ValueError, "word"),
    (lambda r: r.read(TAG, uhf.Bank.TID, word=-1), ValueError, "word"),
    (lambda r: r.read(TAG, uhf.Bank.TID, count=0), ValueError, "count"),
    (lambda r: r.read(TAG, uhf.Bank.TID, count=63), ValueError, "count"),
    (lambda r: r.read(TAG, uhf.Bank.TID, count=2.0), TypeError, "count"),
    (lambda r: r.read("684E", uhf.Bank.TID), TypeError, "tag"),
    (lambda r: r.read(EPC1[:3], uhf.Bank.TID), ValueError, "epc"),
    (lambda r: r.read(TAG, uhf.Bank.TID, password=b"\x00\x00\x00"), ValueError, "password"),
    (lambda r: r.read(TAG, uhf.Bank.TID, password="00000000"), TypeError, "password"),
    (lambda r: r.write(TAG, uhf.Bank.USER, b"\x01"), ValueError, "data"),
    (lambda r: r.write(TAG, uhf.Bank.USER, bytes(106)), ValueError, "data"),
    (lambda r: r.write(None, uhf.Bank.USER, bytes(120)), ValueError, "data"),
    (lambda r: r.write(TAG, uhf.Bank.USER, [1, 2]), TypeError, "data"),
    (lambda r: r.erase(TAG, uhf.Bank.USER, 0), ValueError, "count"),
    (lambda r: r.lock(TAG, b"\x10\x00\x00"), ValueError, "payload"),
    (lambda r: r.lock(TAG, b"\x00\x00"), ValueError, "payload"),
    (lambda r: r.lock(TAG, {uhf.LockArea.USER: 7}), ValueError, "lock action"),
    (lambda r: r.kill(TAG, None), TypeError, "password"),
    (lambda r: r.kill(TAG, SECRET[:2]), ValueError, "password"),
    (lambda r: r.write_epc(TAG, bytes(3)), ValueError, "new_epc"),
    (lambda r: r.write_epc(TAG, bytes(64)), ValueError, "new_epc"),
    (lambda r: setattr(r, "power", 256), ValueError, "power"),
    (lambda r: setattr(r, "power", True), TypeError, "power"),
    (lambda r: setattr(r, "frequency", bytes(7)), TypeError, "frequency"),
    (lambda r: r.set_frequency_preset(4), ValueError, "plan"),
    (lambda r: r.inventory(duration=-1), ValueError, "duration"),
    (lambda r: r.inventory(duration=float("nan")), ValueError, "duration"),
    (lambda r: r.inventory(duration=True), TypeError, "duration"),
    (lambda r: r.inventory_buffered(timeout=float("nan")), ValueError, "timeout"),
    (lambda r: r.inventory(count=0), ValueError, "count"),
    (lambda r: r.inventory(argument=256), ValueError, "argument"),
    (lambda r: r.inventory_buffered(arguments=bytes(3)), ValueError, "arguments"),
    (lambda r: r.read_buffer(first=-1), ValueError, "first"),
    (lambda r: r.selects.add(bytes(41)), TypeError, "record"),
    (lambda r: r.selects.delete(256), ValueError, "slot"),
    (lambda r: r.selects.choose(0, -1), ValueError, "switch"),
    (lambda r: r.selects.list(first=300), ValueError, "first"),
]


def test_bad_arguments_send_nothing(sim, reader):
    mark = sim.mark()
    for call, exception, named in BAD_CALLS:
        with pytest.raises(exception) as raised:
            call(reader)
        assert named in str(raised.value)
    reader.status  # sent last: everything sent before it has reached the module
    assert sim.names_since(mark, "ReadStatus") == ["ReadStatus"]


@pytest.mark.parametrize(
    "make, exception, named",
    [
        (lambda: uhf.Reader(baud=115201), ValueError, "baud"),
        (lambda: uhf.Reader(baud="115200"), TypeError, "baud"),
        (lambda: uhf.Reader(crc=1), TypeError, "crc"),
        (lambda: uhf.Reader(device=3), TypeError, "device"),
        (lambda: uhf.Reader(device="a\0b"), ValueError, "device"),
        (lambda: uhf.Reader(driver=""), ValueError, "driver"),
        (lambda: uhf.set_line(16, True), ValueError, "line"),
        (lambda: uhf.set_line(1, 1), TypeError, "on"),
        (lambda: uhf.set_port_channel(4), ValueError, "channel"),
        (lambda: uhf.Frequency(0, 1, b"\x00", 0, 0, 0), ValueError, "field2"),
        (lambda: uhf.SelectRecord(bytes(5), pointer=16384), ValueError, "pointer"),
        (lambda: uhf.SelectRecord(bytes(4), pointer=0), ValueError, "leading"),
        (lambda: uhf.SelectRecord(bytes(5), 0, mask=bytes(2), bits=7), ValueError, "mask"),
        (lambda: uhf.SelectRecord(bytes(5), 0, mask=bytes(32)), ValueError, "bits"),
        (lambda: uhf.lock_payload([]), TypeError, "mapping"),
    ],
)
def test_bad_values_before_connecting(sim, make, exception, named):
    with pytest.raises(exception) as raised:
        make()
    assert named in str(raised.value)
    assert sim.requests() == []


def test_passwords_appear_in_no_message(sim, reader):
    with pytest.raises(ValueError) as raised:
        reader.read(TAG, uhf.Bank.USER, password=SECRET + b"\x01")
    assert SECRET.hex() not in str(raised.value).lower()
    with pytest.raises(TypeError) as raised:
        reader.read(TAG, uhf.Bank.USER, password=SECRET.hex())
    assert SECRET.hex() not in str(raised.value).lower()
    # A tag error raised by an access with a password: neither message nor repr shows it.
    with pytest.raises(uhf.TagError) as raised:
        reader.read(uhf.Tag.from_epc(EPC2), 0, password=SECRET)
    shown = str(raised.value) + repr(raised.value) + repr(vars(raised.value))
    assert SECRET.hex() not in shown.lower()
    assert ACCESS2.hex() not in repr(reader).lower()
