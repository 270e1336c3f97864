"""The values that cross the package's interface: tags, banks, lock rules, records."""

from __future__ import annotations

import enum
from dataclasses import dataclass, field, fields
from typing import Mapping, Optional, Sequence, Union

from ._library import SELECT_MASK_MAX, WORD_POINTER_MAX, epc_uri

BytesLike = Union[bytes, bytearray, memoryview]

EPC_MAX = 62  # bytes: the PC's five-bit word count allows 31 words


class Bank(enum.IntEnum):
    """The memory banks of a Gen-2 tag, numbered as the module numbers them."""

    RESERVED = 0  # kill and access passwords
    EPC = 1  # StoredCRC, PC and EPC
    TID = 2  # the chip maker's and model's identification
    USER = 3


class LockArea(enum.IntEnum):
    """What a Gen-2 Lock acts on."""

    KILL_PASSWORD = 0
    ACCESS_PASSWORD = 1
    EPC = 2
    TID = 3
    USER = 4


class LockAction(enum.IntEnum):
    """What a Gen-2 Lock makes of an area."""

    OPEN = 0  # writable (a password: readable and writable)
    PERMA_OPEN = 1  # the same, for good
    SECURED = 2  # only in the secured state, after the access password
    PERMA_LOCKED = 3  # never writable (a password: never readable), for good


def _hex_repr(value: object) -> str:
    """The dataclass `value` as its constructor call, byte fields in hex
    (``bytes.fromhex('0A1B')``), which reads back as the same value."""
    parts = []
    for f in fields(value):
        if f.repr:
            v = getattr(value, f.name)
            shown = "bytes.fromhex(%r)" % v.hex().upper() if isinstance(v, bytes) else repr(v)
            parts.append("%s=%s" % (f.name, shown))
    return "%s(%s)" % (type(value).__name__, ", ".join(parts))


def check_bytes(value: object, name: str, size: Optional[int] = None) -> bytes:
    """`value` as bytes, exactly `size` of them when given, or a TypeError or
    ValueError naming the argument."""
    if not isinstance(value, (bytes, bytearray, memoryview)):
        hint = " (hexadecimal text: bytes.fromhex(text))" if isinstance(value, str) else ""
        raise TypeError("%s must be bytes, not %s%s" % (name, type(value).__name__, hint))
    data = bytes(value)
    if size is not None and len(data) != size:
        raise ValueError("%s must be %d bytes, not %d" % (name, size, len(data)))
    return data


def check_epc(value: object, name: str) -> bytes:
    """An EPC: whole 16-bit words, as many as a PC can announce."""
    epc = check_bytes(value, name)
    if len(epc) % 2 or len(epc) > EPC_MAX:
        raise ValueError(
            "%s must be whole 16-bit words, at most %d bytes, not %d bytes"
            % (name, EPC_MAX, len(epc))
        )
    return epc


def check_int(value: object, name: str, low: int, high: int) -> int:
    """`value` as an int in low..high, or a TypeError or ValueError naming the argument."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s must be %d to %d, not %d" % (name, low, high, value))
    return int(value)


def pc_epc_length(pc0: int) -> int:
    """The length of the PC+EPC whose first byte is `pc0`: (pc0 >> 3) * 2 + 2."""
    return (pc0 >> 3) * 2 + 2


@dataclass(frozen=True, repr=False)
class Tag:
    """A tag as the module reports it: its PC word and its EPC.

    ``pc_epc`` is both together as the library takes and reports them (the PC
    high byte first). The PC's top five bits must give the EPC's length in
    words.
    """

    pc: int
    epc: bytes
    pc_epc: bytes = field(init=False, compare=False)

    def __post_init__(self) -> None:
        pc = check_int(self.pc, "pc", 0, 0xFFFF)
        epc = check_bytes(self.epc, "epc")
        if len(epc) != (pc >> 11) * 2:
            raise ValueError(
                "pc 0x%04X announces %d EPC bytes, but epc has %d" % (pc, (pc >> 11) * 2, len(epc))
            )
        object.__setattr__(self, "epc", epc)
        object.__setattr__(self, "pc_epc", bytes([pc >> 8, pc & 0xFF]) + epc)

    @classmethod
    def from_epc(cls, epc: BytesLike) -> "Tag":
        """The tag with this EPC and a plain PC made from its length (no flags)."""
        epc = check_epc(epc, "epc")
        return cls(pc=(len(epc) // 2) << 11, epc=epc)

    @classmethod
    def from_pc_epc(cls, pc_epc: BytesLike) -> "Tag":
        """The tag whose PC+EPC block this is (its length follows from its first byte)."""
        block = check_bytes(pc_epc, "pc_epc")
        if len(block) < 2 or len(block) != pc_epc_length(block[0]):
            raise ValueError(
                "pc_epc of %d bytes is not a PC+EPC block (its first byte announces %s)"
                % (len(block), pc_epc_length(block[0]) if block else "nothing")
            )
        return cls(pc=block[0] << 8 | block[1], epc=block[2:])

    @classmethod
    def _reported(cls, pc_epc: bytes) -> "Tag":
        """The tag of a PC+EPC block that the library handed out: its length
        is always the one its PC announces, so nothing is checked again."""
        tag = cls.__new__(cls)
        fields = tag.__dict__  # past the frozen __setattr__, as __init__ does
        fields["pc"] = pc_epc[0] << 8 | pc_epc[1]
        fields["epc"] = pc_epc[2:]
        fields["pc_epc"] = pc_epc
        return tag

    @property
    def uri(self) -> str:
        """What the tag is, as the GS1 EPC Tag Data Standard names it (the
        library's UHFEpcToUri): the pure identity URI of an SGTIN-96, SSCC-96,
        SGLN-96, GRAI-96, GIAI-96 or GID-96 EPC, such as
        ``urn:epc:id:sgtin:0614141.812345.6789``, else the raw URI of its bits,
        ``urn:epc:raw:96.xE2801160600002054A6B1C10`` (with the AFI when the PC's
        toggle bit marks an ISO identifier)."""
        return epc_uri(self.pc_epc)

    def __repr__(self) -> str:
        return "Tag(pc=0x%04X, epc=bytes.fromhex(%r))" % (self.pc, self.epc.hex().upper())

    def __str__(self) -> str:
        return "pc=%04X epc=%s" % (self.pc, self.epc.hex().upper())


TagLike = Union[Tag, BytesLike, None]


def tag_block(tag: object, name: str = "tag") -> Optional[bytes]:
    """The PC+EPC block naming `tag`, or None for whichever single tag answers."""
    if tag is None:
        return None
    if isinstance(tag, Tag):
        return tag.pc_epc
    if isinstance(tag, (bytes, bytearray, memoryview)):
        return Tag.from_epc(tag).pc_epc
    raise TypeError(
        "%s must be a uhf.Tag, the EPC as bytes, or None, not %s" % (name, type(tag).__name__)
    )


def check_password(password: object, name: str = "password") -> bytes:
    """Four password bytes (None: 00000000). The value never appears in a message."""
    if password is None:
        return bytes(4)
    if not isinstance(password, (bytes, bytearray, memoryview)):
        raise TypeError("%s must be 4 bytes, not %s" % (name, type(password).__name__))
    value = bytes(password)
    if len(value) != 4:
        raise ValueError("%s must be 4 bytes, not %d" % (name, len(value)))
    return value


def lock_payload(rules: Mapping[LockArea, LockAction]) -> bytes:
    """The three bytes of a Gen-2 Lock payload that sets each area to its action.

    The payload has 20 bits: ten mask bits, then ten action bits, two per area
    from the kill password to the user bank. Areas without a rule keep their
    state.
    """
    if not isinstance(rules, Mapping):
        raise TypeError("rules must be a mapping of LockArea to LockAction")
    mask = action = 0
    for area, act in rules.items():
        area = LockArea(check_int(area, "lock area", 0, 4))
        act = LockAction(check_int(act, "lock action", 0, 3))
        shift = 8 - 2 * area
        mask |= 3 << shift
        action |= act << shift
    value = mask << 10 | action
    return bytes([value >> 16, (value >> 8) & 0xFF, value & 0xFF])


def check_lock_payload(payload: object) -> bytes:
    """A lock payload given as three bytes or as a mapping of area to action."""
    if isinstance(payload, Mapping):
        return lock_payload(payload)
    value = check_bytes(payload, "payload", 3)
    if value[0] & 0xF0:
        raise ValueError("payload has 20 bits: its first byte must be 0x00 to 0x0F")
    return value


@dataclass(frozen=True, repr=False)
class Version:
    """The module's version answer: a six-byte and a three-byte block."""

    version: bytes
    revision: bytes

    __repr__ = _hex_repr

    def __str__(self) -> str:
        return "%s, revision %s" % (self.version.hex(" ").upper(), self.revision.hex(" ").upper())


@dataclass(frozen=True, repr=False)
class Frequency:
    """The module's seven-byte frequency record, field by field, in wire order."""

    plan: int
    field1: int
    field2: bytes  # record bytes 2 and 3, a pair kept in wire order
    field4: int
    field5: int
    field6: int

    __repr__ = _hex_repr

    def __post_init__(self) -> None:
        for name in ("plan", "field1", "field4", "field5", "field6"):
            check_int(getattr(self, name), name, 0, 255)
        field2 = check_bytes(self.field2, "field2", 2)
        object.__setattr__(self, "field2", field2)

    @property
    def record(self) -> bytes:
        """The seven record bytes."""
        return bytes([self.plan, self.field1]) + self.field2 + bytes(
            [self.field4, self.field5, self.field6]
        )

    @classmethod
    def from_record(cls, record: BytesLike) -> "Frequency":
        """The record from its seven bytes."""
        r = check_bytes(record, "record", 7)
        return cls(r[0], r[1], r[2:4], r[4], r[5], r[6])


def ebv_encode(value: int) -> bytes:
    """A pointer in extensible-bit-vector form: one byte below 128, else two."""
    if value < 128:
        return bytes([value])
    return bytes([0x80 | (value >> 7), value & 0x7F])


def ebv_decode(data: Sequence[int]) -> int:
    """The pointer of an extensible-bit-vector form, as ebv_encode makes it."""
    if data[0] & 0x80:
        return (data[0] & 0x7F) << 7 | (data[1] & 0x7F)
    return data[0]


@dataclass(frozen=True, repr=False)
class SelectRecord:
    """One record of the module's Select table.

    ``leading`` are the five leading bytes, which the library passes through
    and the module gives their meaning (on the simulated module: slot, record
    length, target, action, memory bank); ``pointer`` is the bit address of
    the mask (0 to 16383), ``mask`` its bytes, ``bits`` its length in bits
    (default: every bit of ``mask``), ``trailing`` the last byte.
    """

    leading: bytes
    pointer: int
    mask: bytes = b""
    bits: Optional[int] = None
    trailing: int = 0

    __repr__ = _hex_repr

    def __post_init__(self) -> None:
        leading = check_bytes(self.leading, "leading", 5)
        check_int(self.pointer, "pointer", 0, WORD_POINTER_MAX)
        mask = check_bytes(self.mask, "mask")
        if len(mask) > SELECT_MASK_MAX:
            raise ValueError(
                "mask must be at most %d bytes, not %d" % (SELECT_MASK_MAX, len(mask))
            )
        bits = len(mask) * 8 if self.bits is None else self.bits
        check_int(bits, "bits", 0, 255)
        if (bits + 7) // 8 != len(mask):
            raise ValueError(
                "%d mask bits take %d mask bytes, not %d" % (bits, (bits + 7) // 8, len(mask))
            )
        check_int(self.trailing, "trailing", 0, 255)
        object.__setattr__(self, "leading", leading)
        object.__setattr__(self, "mask", mask)
        object.__setattr__(self, "bits", bits)


@dataclass(frozen=True, repr=False)
class BufferRecord:
    """One record of the module's inventory buffer: its leading value, bit count and data."""

    index: int
    bits: int
    data: bytes

    __repr__ = _hex_repr

    @property
    def tag(self) -> Optional[Tag]:
        """The tag, when the data is a whole PC+EPC block; else None."""
        d = self.data
        if len(d) >= 2 and self.bits == 8 * len(d) and len(d) == pc_epc_length(d[0]):
            return Tag.from_pc_epc(d)
        return None
