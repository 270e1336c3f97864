"""Every tag operation once, end to end against the simulated module."""

from __future__ import annotations

import pytest

import uhf
from support import ACCESS2, EPC1, EPC2, KILL2, TID1

TAG1 = uhf.Tag.from_epc(EPC1)
TAG2 = uhf.Tag.from_epc(EPC2)


def test_tag_values():
    assert TAG1.pc == 0x3000 and TAG1.epc == EPC1
    assert TAG1.pc_epc == bytes([0x30, 0x00]) + EPC1
    assert uhf.Tag.from_pc_epc(TAG1.pc_epc) == TAG1
    assert eval(repr(TAG1), {"Tag": uhf.Tag}) == TAG1
    assert str(TAG1) == "pc=3000 epc=684E9A8E3849B4090010001B"
    with pytest.raises(ValueError, match="announces 12 EPC bytes"):
        uhf.Tag(pc=0x3000, epc=EPC1[:4])
    with pytest.raises(ValueError, match="pc_epc"):
        uhf.Tag.from_pc_epc(TAG1.pc_epc[:-2])
    with pytest.raises(TypeError, match="epc must be bytes"):
        uhf.Tag.from_epc("684E")


# Values with byte fields: their reprs show the bytes in hex and read back.
REPRS = [
    (
        uhf.Version(b"UHFSIM", bytes([1, 0, 0])),
        "Version(version=bytes.fromhex('55484653494D'), revision=bytes.fromhex('010000'))",
    ),
    (
        uhf.Frequency(2, 0, bytes([0x6C, 0x21]), 0x0C, 4, 0),
        "Frequency(plan=2, field1=0, field2=bytes.fromhex('6C21'), field4=12, field5=4, field6=0)",
    ),
    (
        uhf.SelectRecord(bytes([1, 2, 3, 4, 5]), 32, b"\xab\xcd"),
        "SelectRecord(leading=bytes.fromhex('0102030405'), pointer=32, "
        "mask=bytes.fromhex('ABCD'), bits=16, trailing=0)",
    ),
    (
        uhf.BufferRecord(0, 16, b"\x30\x00"),
        "BufferRecord(index=0, bits=16, data=bytes.fromhex('3000'))",
    ),
    (TAG1, "Tag(pc=0x3000, epc=bytes.fromhex('684E9A8E3849B4090010001B'))"),
]


@pytest.mark.parametrize("value, shown", REPRS, ids=[type(v).__name__ for v, _ in REPRS])
def test_reprs_show_bytes_in_hex(value, shown):
    assert repr(value) == shown
    assert eval(shown, vars(uhf)) == value


def test_the_longest_epc_has_31_words(start_sim):
    epc = bytes(range(62))
    sim = start_sim(tags=epc.hex() + "\n")
    tag = uhf.Tag.from_epc(epc)
    assert tag.pc == 0xF800 and tag.pc_epc == b"\xf8\x00" + epc
    with uhf.Reader(sim.device) as reader:
        assert list(reader.inventory()) == [tag]
        assert reader.read(epc, uhf.Bank.EPC, word=1, count=32) == tag.pc_epc  # named by its EPC
        assert reader.write(epc, uhf.Bank.USER, b"\xbe\xef") == tag


def test_write_epc_raises_when_the_tag_keeps_its_old_words(start_sim):
    sim = start_sim(tags=EPC1.hex() + " ignores-writes\n")
    new = bytes.fromhex("E2001122334455667788AABB")
    with uhf.Reader(sim.device) as reader:
        with pytest.raises(uhf.VerifyError) as raised:
            reader.write_epc(TAG1, new)
        assert raised.value.expected == uhf.Tag.from_epc(new).pc_epc
        assert raised.value.actual == TAG1.pc_epc
        assert list(reader.inventory()) == [TAG1]


def test_inventory_reports_every_tag(reader):
    tags = list(reader.inventory())
    assert tags == [TAG1, TAG2]
    assert reader.inventory_single() == TAG1


def test_inventory_single_without_tags(start_sim):
    sim = start_sim(tags="")
    with uhf.Reader(sim.device) as reader:
        assert reader.inventory_single() is None
        assert list(reader.inventory()) == []


@pytest.mark.parametrize("name", ["tag", "epc", "single"])
def test_read_counted_and_to_the_end_of_the_bank(reader, name):
    tag = {"tag": TAG1, "epc": EPC1, "single": None}[name]
    assert reader.read(tag, uhf.Bank.TID, count=2) == TID1[:4]
    assert reader.read(tag, uhf.Bank.TID, word=2) == TID1[4:]
    assert reader.read(tag, uhf.Bank.EPC, word=1, count=7) == TAG1.pc_epc
    assert reader.read(tag, 3) == bytes(64)  # 32 words of user memory


def test_read_single_reports_the_tag(reader):
    assert reader.read_single(uhf.Bank.TID, count=6) == (TAG1, TID1)
    assert reader.read_single(uhf.Bank.TID) == (TAG1, TID1)


def test_write_erase_and_passwords(reader):
    assert reader.write(TAG1, uhf.Bank.USER, b"\x12\x34\xab\xcd", word=4) == TAG1
    assert reader.read(TAG1, uhf.Bank.USER, word=4, count=2) == b"\x12\x34\xab\xcd"
    assert reader.write(None, uhf.Bank.USER, b"\x00\x01", word=0) == TAG1
    assert reader.erase(TAG1, uhf.Bank.USER, 5) == TAG1
    assert reader.read(TAG1, uhf.Bank.USER, count=6) == bytes(10) + b"\xab\xcd"
    assert reader.erase(None, uhf.Bank.USER, 1, word=5) == TAG1
    assert reader.read(TAG1, uhf.Bank.USER, word=5, count=1) == bytes(2)

    # The second tag has an access password: its reserved bank reads with it only.
    assert reader.read(TAG2, uhf.Bank.USER, count=2) == bytes.fromhex("DEADBEEF")
    assert reader.read(TAG2, uhf.Bank.RESERVED, password=ACCESS2) == KILL2 + ACCESS2
    with pytest.raises(uhf.TagError) as raised:
        reader.read(TAG2, uhf.Bank.RESERVED, password=b"\x00\x00\x00\x01")
    assert raised.value.code == uhf.TagErrorCode.INSUFFICIENT_PRIVILEGES


def test_lock_and_kill(reader):
    payload = uhf.lock_payload({uhf.LockArea.USER: uhf.LockAction.SECURED})
    assert payload == bytes([0x00, 0x0C, 0x02])
    assert reader.lock(TAG2, {uhf.LockArea.USER: uhf.LockAction.SECURED}, ACCESS2) == TAG2
    with pytest.raises(uhf.TagError) as raised:
        reader.write(TAG2, uhf.Bank.USER, b"\x00\x00")  # open state: no longer writable
    assert raised.value.code == uhf.TagErrorCode.MEMORY_LOCKED
    assert raised.value.meaning == "memory locked"
    reader.write(TAG2, uhf.Bank.USER, b"\x00\x07", password=ACCESS2)

    # The single-tag lock acts on the first tag; a permalocked TID stays as it is.
    assert reader.lock(None, bytes([0x00, 0x00, 0x00])) == TAG1
    with pytest.raises(uhf.TagError):
        reader.lock(TAG1, {uhf.LockArea.TID: uhf.LockAction.OPEN})

    assert reader.kill(TAG2, KILL2) == TAG2
    assert list(reader.inventory()) == [TAG1]
    with pytest.raises(uhf.TagError) as raised:
        reader.kill(None, b"\x00\x00\x00\x00")  # Gen-2: no kill with a zero password
    assert raised.value.code == uhf.TagErrorCode.OTHER


@pytest.mark.parametrize(
    "new_epc",
    [bytes.fromhex("E2001122334455667788AABB"), bytes.fromhex("1234"), b""],
    ids=["96-bit", "16-bit", "empty"],
)
def test_write_epc_changes_what_the_tag_reports(reader, new_epc):
    new = reader.write_epc(TAG1, new_epc)
    assert new == uhf.Tag.from_epc(new_epc)
    assert list(reader.inventory()) == [new, TAG2]
    # and back again, on whichever tag answers first
    assert reader.write_epc(None, EPC1) == TAG1


def test_tag_operations_in_crc_form(sim):
    with uhf.Reader(sim.device, crc=True) as reader:
        assert list(reader.inventory()) == [TAG1, TAG2]
        assert reader.read_single(uhf.Bank.TID, count=6) == (TAG1, TID1)
        assert reader.write(None, uhf.Bank.USER, b"\x0a\x0b\x0c\x0d") == TAG1
        assert reader.read(TAG1, uhf.Bank.USER, count=2) == b"\x0a\x0b\x0c\x0d"
        new = reader.write_epc(TAG1, EPC1[::-1])
        assert reader.inventory_single() == new
        with pytest.raises(ValueError, match="count must be 1 to 61"):
            reader.read(new, uhf.Bank.USER, count=62)
        with pytest.raises(ValueError, match="at most 51"):
            reader.write(new, uhf.Bank.USER, bytes(104))
    assert all(" crc" in r.split("|")[0] for r in sim.requests())


def test_write_epc_longer_than_the_bank_fails_as_the_tag_says(reader):
    with pytest.raises(uhf.TagError) as raised:
        reader.write_epc(TAG1, bytes(16))
    assert raised.value.code == uhf.TagErrorCode.MEMORY_OVERRUN
    assert list(reader.inventory()) == [TAG1, TAG2]


def test_buffered_inventory(reader):
    records = reader.inventory_buffered()
    assert [r.tag for r in records] == [TAG1, TAG2]
    assert [(r.index, r.bits) for r in records] == [(0, 112), (1, 112)]
    again = reader.read_buffer(first=1, count=1)
    assert again == records[1:]


def test_select_table(sim, reader):
    # slot 0, length (set by the module), target 4, action 0 (matching tags take part), EPC bank;
    # the mask: the first two bytes of the second tag's EPC, from bit 0x20 of the EPC bank.
    record = uhf.SelectRecord(leading=bytes([0, 0, 4, 0, 1]), pointer=0x20, mask=EPC2[:2])
    reader.selects.add(record)
    listed = reader.selects.list()
    assert len(listed) == 1
    assert (listed[0].pointer, listed[0].mask, listed[0].bits) == (0x20, EPC2[:2], 16)
    assert listed[0].leading[2:] == bytes([4, 0, 1])
    reader.selects.choose(0, 1)
    assert list(reader.inventory()) == [TAG2]
    reader.selects.choose(0, 0)
    assert list(reader.inventory()) == [TAG1, TAG2]
    reader.selects.delete(0)
    assert reader.selects.list() == []
    with pytest.raises(uhf.ModuleError) as raised:
        reader.selects.delete(0)
    assert raised.value.status == 0x83
    # A two-byte pointer round-trips through its EBV form.
    reader.selects.add(uhf.SelectRecord(bytes([1, 0, 4, 0, 3]), pointer=200, mask=b"\xf0", bits=4))
    assert [(r.pointer, r.bits, r.mask) for r in reader.selects.list()] == [(200, 4, b"\xf0")]
    assert "AddSelect" in " ".join(sim.requests())
