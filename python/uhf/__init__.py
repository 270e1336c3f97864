"""libuhf from Python: a UHF RFID reader module for EPC Gen-2 tags.

::

    import uhf

    with uhf.Reader("/dev/ttyUSB0") as reader:
        for tag in reader.inventory(duration=2):
            print(tag.epc.hex())
        tid = reader.read(tag, uhf.Bank.TID, count=4)

Pure Python over ``ctypes`` and the library's C interface; see the package's
README for where the library is looked for.
"""

from .errors import (
    BadFrame,
    DeviceError,
    Failure,
    ModuleError,
    NoAnswer,
    NotConnected,
    ReaderBusy,
    Refused,
    TagError,
    TagErrorCode,
    UhfError,
    UnexpectedAnswer,
    VerifyError,
    failure_text,
    tag_error_text,
)
from .reader import (
    BAUD_RATES,
    Inventory,
    Reader,
    Selects,
    TagStream,
    power_down,
    power_up,
    set_line,
    set_port_channel,
)
from .types import (
    Bank,
    BufferRecord,
    Frequency,
    LockAction,
    LockArea,
    SelectRecord,
    Tag,
    Version,
    lock_payload,
)
from ._library import path as library_path
from ._version import VERSION as __version__

__all__ = [
    "BAUD_RATES",
    "BadFrame",
    "Bank",
    "BufferRecord",
    "DeviceError",
    "Failure",
    "Frequency",
    "Inventory",
    "LockAction",
    "LockArea",
    "ModuleError",
    "NoAnswer",
    "NotConnected",
    "Reader",
    "ReaderBusy",
    "Refused",
    "SelectRecord",
    "Selects",
    "Tag",
    "TagError",
    "TagErrorCode",
    "TagStream",
    "UhfError",
    "UnexpectedAnswer",
    "VerifyError",
    "Version",
    "failure_text",
    "library_path",
    "lock_payload",
    "power_down",
    "power_up",
    "set_line",
    "set_port_channel",
    "tag_error_text",
]
