"""Finding and loading libuhf, and the C declarations of what the package calls.

The library is looked for in this order:

1. ``UHF_LIBRARY``, the path of the shared library, when it is set;
2. ``libuhf.so.1`` in this package's own directory (a bundled copy);
3. ``libuhf.so.1`` through the system loader (``LD_LIBRARY_PATH``, the
   ``ldconfig`` cache, the default directories).

Everything here mirrors ``include/uhf.h``; nothing in the package calls the
library except through the objects this module defines.
"""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import CFUNCTYPE, POINTER, Structure, c_char_p, c_int32, c_uint8, c_uint32, c_void_p
from typing import Any, Dict, List, Tuple

SONAME = "libuhf.so.1"

# Sizes the header names (UHF_PC_EPC_MAX and friends).
PC_EPC_MAX = 64
WRITE_SINGLE_PC_EPC_MAX = 124
NOCNT_DATA_MAX = 2040
BUFFER_DATA_MAX = 2040
SELECT_MASK_MAX = 32
WORD_POINTER_MAX = 16383
EPC_URI_MAX = 146

# The status byte before the library has written it, and the status of the
# buffer's closing frame (UHF_STATUS_NONE, UHF_STATUS_BUFFER_END).
STATUS_NONE = 0xFF
STATUS_BUFFER_END = 0x03


class FrequencyRecord(Structure):
    _fields_ = [
        ("plan", c_uint8),
        ("field1", c_uint8),
        ("field2", c_uint8 * 2),
        ("field4", c_uint8),
        ("field5", c_uint8),
        ("field6", c_uint8),
    ]


class SelectRecord(Structure):
    _fields_ = [
        ("leading", c_uint8 * 5),
        ("pointer", c_uint8 * 2),
        ("maskBits", c_uint8),
        ("mask", c_uint8 * SELECT_MASK_MAX),
        ("trailing", c_uint8),
    ]


class BufferRecord(Structure):
    _fields_ = [
        ("leading", c_int32),
        ("bitCount", c_int32),
        ("data", c_uint8 * BUFFER_DATA_MAX),
    ]


# The callbacks of a background inventory, run on the library's thread.
TagCallback: Any = CFUNCTYPE(None, c_void_p, POINTER(c_uint8), c_int32)
RoundCallback: Any = CFUNCTYPE(None, c_void_p)
EndCallback: Any = CFUNCTYPE(None, c_void_p, c_int32)


class InventoryCallbacks(Structure):
    _fields_ = [
        ("onTag", TagCallback),
        ("onRoundEnd", RoundCallback),
        ("onEnd", EndCallback),
        ("user", c_void_p),
    ]


_u8p = POINTER(c_uint8)
_i32p = POINTER(c_int32)
_u8 = c_uint8
_i32 = c_int32

# name: (result type, argument types)
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "UHFOpenAndConnect": (_u8, [_u8, _u8p]),
    "UHFEpcToUri": (_i32, [_u8p, _i32, c_char_p, _i32]),
    "UHFOpenStopAndConnect": (_u8, [_u8, _u8p]),
    "UHFCloseAndDisconnect": (None, []),
    "UHFFlagCrcOn": (None, []),
    "UHFFlafCrcOff": (None, []),
    "SerialPortControl_Ex": (None, [_u8, _u8]),
    "SerialPortSwitch_Ex": (None, [_u8]),
    "UHFInit": (None, []),
    "UHFFree": (None, []),
    "UHFGetPower": (_u8, [_u8p]),
    "UHFSetPower": (_u8, [_u8]),
    "UHFGetFrequency": (_u8, [_u8p, _u8p, _u8p, _u8p, _u8p, _u8p]),
    "UHFSetFrequency": (_u8, [_u8, _u8, _u8p, _u8, _u8, _u8]),
    "UHFSetFrequency_EX": (_u8, [_u8]),
    "UHFGetVersion": (_u8, [_u8p, _u8p]),
    "UHFReadCommand": (_u8, [_u8p]),
    "UHFReadStatus": (_u8, [_u8p]),
    "UHFInventory": (_u8, [_u8, _u8]),
    "UHFGetReceived": (_u8, [_i32p, _u8p]),
    "UHFStopGet": (_u8, []),
    "UHFInventorySingle": (_u8, [_u8p, _u8p]),
    "UHFInventoryAdvanced": (_u8, [_u8, _u8, _u8, _u8]),
    "UHFGetInventoryAdvancedStatus": (_u8, [_u8p, _i32p]),
    "UHFReadBuffer": (_u8, [_i32, _i32, _u8p]),
    "UHFGetBuffer": (_u8, [POINTER(BufferRecord), _u8p]),
    "UHFReadData": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p, _u8p]),
    "UHFWriteData": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p, _u8p]),
    "UHFEraseData": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p]),
    "UHFLockMem": (_u8, [_u8p, _u8p, _u8p, _u8p]),
    "UHFKillTag": (_u8, [_u8p, _u8p, _u8p]),
    "UHFReadDataSingle": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p, _u8p, _u8p]),
    "UHFWriteDataSingle": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p, _u8p, _u8p]),
    "UHFEraseDataSingle": (_u8, [_u8p, _u8, _i32, _u8, _u8p, _u8p]),
    "UHFLockMemSingle": (_u8, [_u8p, _u8p, _u8p, _u8p]),
    "UHFKillTagSingle": (_u8, [_u8p, _u8p, _u8p]),
    "UHFReadDataNoCnt": (_u8, [_u8p, _u8, _i32, _u8p, _u8p, _u8p, _u8p]),
    "UHFReadDataSingleNoCnt": (_u8, [_u8p, _u8, _i32, _u8p, _u8p, _u8p, _u8p, _u8p]),
    "UHFAddSelect": (_u8, [POINTER(SelectRecord), _u8p]),
    "UHFDeleteSelect": (_u8, [_u8, _u8p]),
    "UHFGetSelect": (_u8, [_u8, _u8, _u8p]),
    "UHFGetSelectReceived": (_u8, [_u8p, POINTER(SelectRecord)]),
    "UHFChooseSelect": (_u8, [_u8, _u8, _u8p]),
    # Why the last call failed, the texts, the device paths.
    "UHFLastFailure": (_i32, []),
    "UHFLastOsError": (_i32, []),
    "UHFFailureText": (c_char_p, [_i32]),
    "UHFTagErrorText": (c_char_p, [_u8]),
    "UHFSetDevicePath": (_u8, [c_char_p, c_char_p]),
    # Reader handles.
    "UHFReaderOpen": (_i32, [c_char_p, _i32, c_uint32, POINTER(c_void_p), _u8p, _i32p]),
    "UHFReaderClose": (_i32, [c_void_p]),
    "UHFReaderLastOsError": (_i32, [c_void_p]),
    "UHFReaderSetCrc": (_i32, [c_void_p, _u8]),
    "UHFReaderStartInventory": (_i32, [c_void_p, _u8, _u8, POINTER(InventoryCallbacks)]),
    "UHFReaderStopInventory": (_i32, [c_void_p]),
}

# The operations of one reader: each has a handle call, UHFReader<name
# without UHF>, that takes the handle first, then the same arguments, and
# returns the failure reason (0: success).
READER_OPERATIONS = (
    "UHFGetPower", "UHFSetPower", "UHFGetFrequency", "UHFSetFrequency", "UHFSetFrequency_EX",
    "UHFGetVersion", "UHFReadCommand", "UHFReadStatus",
    "UHFInventory", "UHFGetReceived", "UHFStopGet", "UHFInventorySingle",
    "UHFInventoryAdvanced", "UHFGetInventoryAdvancedStatus", "UHFReadBuffer", "UHFGetBuffer",
    "UHFReadData", "UHFWriteData", "UHFEraseData", "UHFLockMem", "UHFKillTag",
    "UHFReadDataSingle", "UHFWriteDataSingle", "UHFEraseDataSingle", "UHFLockMemSingle",
    "UHFKillTagSingle", "UHFReadDataNoCnt", "UHFReadDataSingleNoCnt",
    "UHFAddSelect", "UHFDeleteSelect", "UHFGetSelect", "UHFGetSelectReceived", "UHFChooseSelect",
)  # fmt: skip


def handle_call(operation: str) -> str:
    """The name of the handle call of a reader operation: UHFGetPower -> UHFReaderGetPower."""
    return "UHFReader" + operation[len("UHF") :]


for _operation in READER_OPERATIONS:
    _PROTOTYPES[handle_call(_operation)] = (_i32, [c_void_p, *_PROTOTYPES[_operation][1]])

# UHFReaderOpen's flag for requests in the CRC form.
READER_CRC = 0x1


def _candidates() -> List[Tuple[str, str]]:
    """(where it came from, what to hand dlopen), in the order tried."""
    explicit = os.environ.get("UHF_LIBRARY")
    if explicit:
        # An explicit choice is the only one: falling back to another copy
        # would hide a mistyped path.
        return [("UHF_LIBRARY", explicit)]
    found = []
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), SONAME)
    if os.path.exists(beside):
        found.append(("beside the package", beside))
    found.append(("the system loader", SONAME))
    return found


def _load() -> Tuple[Any, str]:
    tried = []
    for origin, name in _candidates():
        try:
            return ctypes.CDLL(name), name
        except OSError as e:
            tried.append("%s (%s): %s" % (name, origin, e))
    raise ImportError(
        "uhf: cannot load libuhf. It is looked for (1) at the path in UHF_LIBRARY, "
        "(2) as %s beside the uhf package (%s), (3) as %s through the system loader "
        "(LD_LIBRARY_PATH, ldconfig). Tried: %s"
        % (SONAME, os.path.dirname(os.path.abspath(__file__)), SONAME, "; ".join(tried))
    )


def _declare(lib: Any, path: str) -> Any:
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise ImportError(
            "uhf: the library loaded from %s lacks %s: it is older than this package"
            % (path, ", ".join(missing))
        )
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib, path = _load()
_declare(lib, path)

# The calls without a handle (the I/O driver's, the device paths) share the
# library's default state: each of them, and the reading of its reason that
# follows it, runs under this lock. Each Reader has a lock of its own.
lock = threading.RLock()


def u8_array(size: int) -> Any:
    """A zeroed byte array for the library to write into."""
    return (c_uint8 * size)()


def status_out() -> Any:
    """A status byte for the library to write, STATUS_NONE until it does."""
    status = u8_array(1)
    status[0] = STATUS_NONE
    return status


def epc_uri(pc_epc: bytes) -> str:
    """UHFEpcToUri of a PC+EPC block. It keeps no state, so it runs without the
    lock, from any thread."""
    uri = ctypes.create_string_buffer(EPC_URI_MAX)
    length = lib.UHFEpcToUri(u8_in(pc_epc), len(pc_epc), uri, EPC_URI_MAX)
    if length < 0:
        raise ValueError("%d bytes are not a PC+EPC block" % len(pc_epc))
    return uri.value.decode("ascii")


def u8_in(data: bytes) -> Any:
    """A copy of `data` in an array of exactly its size, for the library to read."""
    return (c_uint8 * len(data)).from_buffer_copy(data) if data else (c_uint8 * 1)()
