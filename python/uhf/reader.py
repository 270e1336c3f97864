"""The reader: one connection to the module, its settings, inventories and tag memory."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import os
import threading
import time
import warnings
import weakref
from ctypes import byref, c_int32, c_void_p, string_at
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    Iterator,
    List,
    Mapping,
    Optional,
    Set,
    Tuple,
    Union,
)

from . import _library as L
from ._library import lib, status_out, u8_array, u8_in
from .errors import (
    Failure,
    ModuleError,
    ReaderBusy,
    Refused,
    UhfError,
    VerifyError,
    error_for,
    last_error,
    not_connected,
)
from .types import (
    Bank,
    BufferRecord,
    BytesLike,
    Frequency,
    LockAction,
    LockArea,
    SelectRecord,
    Tag,
    TagLike,
    Version,
    check_bytes,
    check_epc,
    check_int,
    check_lock_payload,
    check_password,
    ebv_decode,
    ebv_encode,
    pc_epc_length,
    tag_block,
)

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

BAUD_RATES = (9600, 19200, 57600, 115200)

_DRIVER = b"MIO1:"

# The path the driver's name resolves to, as the package last set it (None:
# the environment or the default); the I/O functions and a Reader that
# powers its module set it only for their own calls.
_paths: Dict[bytes, Optional[bytes]] = {_DRIVER: None}

_PATH_MAX = os.pathconf("/", "PC_PATH_MAX")

# The devices of the open Readers, under the library lock: a second Reader
# on a device is refused with a message that says so.
_open_devices: Dict[str, "Reader"] = {}

# The background inventories running, held here until they end: the library
# calls their callbacks even when the program has dropped the Reader.
_running: Set["_Background"] = set()

# The handle call of each reader operation.
_HANDLE_CALLS: Dict[str, Any] = {
    operation: getattr(lib, L.handle_call(operation)) for operation in L.READER_OPERATIONS
}


def _check_path(path: object, name: str) -> Optional[bytes]:
    if path is None:
        return None
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("%s must be a path, not %s" % (name, type(path).__name__))
    value = os.fsencode(path)
    if not value or b"\0" in value:
        raise ValueError("%s must be a non-empty path without NUL bytes" % name)
    return value


def _set_path(name: bytes, path: Optional[bytes]) -> None:
    if not lib.UHFSetDevicePath(name, path):
        raise last_error("UHFSetDevicePath")
    _paths[name] = path


@contextlib.contextmanager
def _driver_path(driver: Optional[bytes]) -> Iterator[None]:
    """The I/O driver at `driver` for the calls inside, then as it was."""
    if driver is None:
        yield
        return
    before = _paths[_DRIVER]
    _set_path(_DRIVER, driver)
    try:
        yield
    finally:
        _set_path(_DRIVER, before)


def _check_void(operation: str, device: Optional[str] = None) -> None:
    """Raises the failure of the void call that has just returned, if it failed."""
    if lib.UHFLastFailure() != Failure.OK:
        raise last_error(operation, device=device)


def _resolved(path: Optional[bytes], variable: str, default: str) -> str:
    """The path a device name reaches: the one given, else the environment's, else the default."""
    if path is not None:
        return os.fsdecode(path)
    return os.environ.get(variable) or default


def _bank(bank: object) -> int:
    return Bank(check_int(bank, "bank", 0, 3))


def _check_duration(value: object, name: str) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s must be a number of seconds, not %s" % (name, type(value).__name__))
    if not value >= 0:
        raise ValueError("%s must be 0 or more seconds, not %r" % (name, value))
    return float(value)


def _hex(data: bytes) -> str:
    return data.hex().upper()


class Reader:
    """A connection to the reader module.

    ``device`` is the serial device (else ``UHF_DEVICE_COM4``, else
    ``/dev/ttyS3``), ``baud`` one of 9600, 19200, 57600 and 115200, ``crc``
    sends every request with a CRC. ``power_up`` powers the module up and
    routes the port to it first (``UHFInit``) and powers it down on close
    (``UHFFree``), through the I/O driver at ``driver`` (else
    ``UHF_DEVICE_MIO1``, else ``/dev/mio1``).

    The Reader connects when made (a stop first, for an inventory that a
    program before it may have left running, then a quiet line and the
    handshake) and disconnects on :meth:`close` or at the end of a ``with``
    block. Several Readers may be open at once, each on its own device. A
    Reader may be shared between threads: its calls take turns, and an
    inventory running in one thread makes the others wait until it ends.
    While a background inventory runs (:meth:`start_inventory`), every call
    but :meth:`stop_inventory` and :meth:`close` raises :class:`ReaderBusy`.
    """

    def __init__(
        self,
        device: Optional[PathLike] = None,
        baud: int = 115200,
        crc: bool = False,
        power_up: bool = False,
        driver: Optional[PathLike] = None,
    ) -> None:
        self._open = False
        device_path = _check_path(device, "device")
        driver_path = _check_path(driver, "driver")
        if isinstance(baud, bool) or not isinstance(baud, int):
            raise TypeError("baud must be an int, not %s" % type(baud).__name__)
        if baud not in BAUD_RATES:
            raise ValueError("baud must be one of 9600, 19200, 57600, 115200, not %d" % baud)
        for name, value in (("crc", crc), ("power_up", power_up)):
            if not isinstance(value, bool):
                raise TypeError("%s must be True or False, not %s" % (name, type(value).__name__))
        self._device = device_path
        self._driver = driver_path
        # The paths as the library resolves them, for the messages of errors.
        self._device_name = _resolved(device_path, "UHF_DEVICE_COM4", "/dev/ttyS3")
        self._driver_name = _resolved(driver_path, "UHF_DEVICE_MIO1", "/dev/mio1")
        self._baud = baud
        self._crc = crc
        self._power_up = power_up
        # One lock per Reader: its calls take turns, those of other Readers
        # run beside them.
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._handle = c_void_p()
        # The running inventory, by a weak reference: an Inventory the caller
        # drops must be collected (and so stopped) at once, which a reference
        # from here would prevent.
        self._inventory: Optional["weakref.ReferenceType[Inventory]"] = None
        # The background inventory of start_inventory, while it runs.
        self._background: Optional[_Background] = None
        self._selects = Selects(self)
        self._connect()

    def _connect(self) -> None:
        name = self._device_name
        if len(os.fsencode(name)) >= _PATH_MAX:
            # As the library refuses such a path for a device name.
            raise Refused(
                "device: a path of %d bytes is longer than the system allows (%d)"
                % (len(os.fsencode(name)), _PATH_MAX - 1),
                failure=Failure.REFUSED,
                operation="UHFOpenStopAndConnect",
            )
        with L.lock:
            if name in _open_devices:
                raise UhfError(
                    "a Reader is already open on %s in this process; close that one first" % name
                )
            _open_devices[name] = self
        powered = False
        try:
            if self._power_up:
                _io("UHFInit", self._driver)
                powered = True
            # The open stops an inventory that a program which died during
            # one may have left running, and waits for a quiet line, before
            # the handshake: the way UHFOpenStopAndConnect connects.
            status, os_error = u8_array(1), c_int32()
            failure = lib.UHFReaderOpen(
                os.fsencode(name),
                BAUD_RATES.index(self._baud),
                L.READER_CRC if self._crc else 0,
                byref(self._handle),
                status,
                byref(os_error),
            )
            if failure:
                raise error_for("UHFOpenStopAndConnect", failure, os_error.value, device=name)
        except BaseException:
            if powered:
                _io("UHFFree", self._driver)
            with L.lock:
                del _open_devices[name]
            raise
        self._handshake_status = status[0]
        self._open = True

    def close(self) -> None:
        """Stops a running inventory, disconnects, and powers the module down if
        the Reader powered it up. Closing a closed Reader does nothing.

        A stop the module did not acknowledge raises its :class:`UhfError`
        (the module may still be inventorying); the Reader is closed all the
        same."""
        background = self._background
        if background is not None and background.on_its_thread():
            raise self._busy("UHFReaderClose")
        stop_failure: Optional[UhfError] = None
        try:
            self.stop_inventory()
        except UhfError as e:
            stop_failure = e
        with self._cond:
            if not self._open:
                return
            try:
                # Disconnected and powered down whether or not the stop was
                # acknowledged: the caller learns of a failed stop, but keeps
                # no half-open Reader.
                running = self._running()
                if running is not None:
                    try:
                        running._finish(report=True)
                    except UhfError as e:
                        stop_failure = stop_failure or e
                lib.UHFReaderClose(self._handle)
                if self._power_up:
                    _io("UHFFree", self._driver)
                if stop_failure is not None:
                    raise stop_failure
            finally:
                self._open = False
                self._handle = c_void_p()
                with L.lock:
                    if _open_devices.get(self._device_name) is self:
                        del _open_devices[self._device_name]
                self._cond.notify_all()

    def __enter__(self) -> "Reader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_open", False):
            try:
                self.close()
            except Exception:
                pass  # a Reader dropped unclosed, perhaps at exit: nothing to tell

    def __repr__(self) -> str:
        device = os.fsdecode(self._device) if self._device else "default device"
        state = "open" if self._open else "closed"
        return "<uhf.Reader %s, %d baud%s, %s>" % (
            device,
            self._baud,
            ", crc" if self._crc else "",
            state,
        )

    # --- taking turns ------------------------------------------------------

    @contextlib.contextmanager
    def _turn(self, operation: str) -> Iterator[None]:
        """Holds the library for one operation, once no inventory of another
        thread is running; refuses while this thread's own inventory runs,
        and while a background inventory runs."""
        if self._background is not None:
            raise self._busy(operation)  # at once: a callback asking must not wait
        with self._cond:
            while True:
                if not self._open:
                    raise not_connected(operation)
                if self._background is not None:
                    raise self._busy(operation)
                running = self._running()
                if running is None:
                    break
                if running._thread == threading.get_ident():
                    raise UhfError(
                        "%s: an inventory is running on this Reader; "
                        "let it end or close it first" % operation
                    )
                self._cond.wait()
            yield

    def _busy(self, operation: str) -> ReaderBusy:
        return ReaderBusy(
            "%s: a background inventory is running on this Reader; stop_inventory() first"
            % operation,
            failure=Failure.BUSY,
            operation=operation,
            device=self._device_name,
        )

    def _running(self) -> Optional["Inventory"]:
        return self._inventory() if self._inventory is not None else None

    def _c(self, operation: str, *args: Any) -> int:
        """The handle call of `operation` with `args` (the lock held): its
        failure reason, 0 on success."""
        return int(_HANDLE_CALLS[operation](self._handle, *args))

    def _error(
        self,
        operation: str,
        failure: int,
        status: Optional[int] = None,
        error_code: Optional[int] = None,
    ) -> UhfError:
        """The exception for `failure` of `operation` on this Reader."""
        os_error = lib.UHFReaderLastOsError(self._handle) if failure == Failure.DEVICE else 0
        return error_for(
            operation, failure, os_error, status, error_code, device=self._device_name
        )

    def _call(
        self,
        operation: str,
        *args: Any,
        status: Any = None,
        error: Any = None,
    ) -> None:
        """Calls `operation` (the lock held); raises its failure."""
        failure = self._c(operation, *args)
        if failure:
            raise self._error(
                operation,
                failure,
                status=status[0] if status is not None else None,
                error_code=error[0] if error is not None else None,
            )

    # --- background inventory ----------------------------------------------

    def start_inventory(
        self,
        on_tag: Callable[[Tag], object],
        on_end: Optional[Callable[[Optional[BaseException]], object]] = None,
        on_round: Optional[Callable[[], object]] = None,
        argument: Optional[int] = None,
    ) -> None:
        """Starts the module's continuous inventory in the background.

        The library reads the reports on a thread of its own and calls
        ``on_tag(tag)`` for each, ``on_round()`` when a round has ended (the
        module fell silent and is started again), and ``on_end(error)`` once,
        last: ``error`` is None after :meth:`stop_inventory`, else why the
        inventory ended (a :class:`UhfError`, or the exception a callback
        raised, which stops it). The callbacks hold Python's lock only while
        they run. While the inventory runs, every other call on this Reader
        raises :class:`ReaderBusy`, from any thread and from the callbacks,
        except :meth:`stop_inventory` and :meth:`close`.
        """
        for name, callback in (("on_tag", on_tag), ("on_end", on_end), ("on_round", on_round)):
            if callback is not None and not callable(callback):
                raise TypeError("%s must be callable, not %s" % (name, type(callback).__name__))
        if on_tag is None:
            raise TypeError("on_tag must be callable, not None")
        if argument is not None:
            argument = check_int(argument, "argument", 0, 255)
        background = _Background(self, on_tag, on_end, on_round)
        with self._turn("UHFReaderStartInventory"):
            self._background = background
            _running.add(background)
            failure = lib.UHFReaderStartInventory(
                self._handle,
                0 if argument is None else 1,
                argument or 0,
                byref(background.callbacks),
            )
            if failure:
                self._background = None
                _running.discard(background)
                raise self._error("UHFReaderStartInventory", failure)

    def stream(self, maxlen: int = 1024, argument: Optional[int] = None) -> "TagStream":
        """The background inventory for asyncio: an asynchronous iterator of
        :class:`Tag` that starts the inventory on entering an ``async with``
        block and stops it on leaving it, however the block ends::

            async with reader.stream() as tags:
                async for tag in tags:
                    print(tag)

        Reports wait in a queue of at most ``maxlen``; when the loop falls
        behind, the oldest are dropped first and counted in ``tags.dropped``.
        The iteration ends when the inventory ends by itself, raising why.
        """
        maxlen = check_int(maxlen, "maxlen", 1, 2**31 - 1)
        if argument is not None:
            argument = check_int(argument, "argument", 0, 255)
        return TagStream(self, maxlen, argument)

    def stop_inventory(self) -> None:
        """Stops the background inventory; nothing when none runs.

        From any other thread it returns once the inventory has ended and its
        ``on_end`` has returned, and raises the stop's failure (a module that
        never acknowledged it: :class:`NoAnswer`). From inside one of the
        inventory's callbacks it returns at once; ``on_end`` follows when the
        callback returns. No lock of the Reader is held while it waits, so
        the callbacks run on meanwhile."""
        background = self._background
        if background is None:
            return
        failure = lib.UHFReaderStopInventory(self._handle)
        if background.on_its_thread():
            return
        background.ended.wait()
        if failure:
            raise self._error("UHFReaderStopInventory", failure)

    def _background_ended(self, background: "_Background") -> None:
        with self._cond:
            if self._background is background:
                self._background = None
            self._cond.notify_all()

    # --- connection --------------------------------------------------------

    @property
    def closed(self) -> bool:
        return not self._open

    @property
    def device(self) -> Optional[str]:
        """The device given when the Reader was made (None: the library's default)."""
        return os.fsdecode(self._device) if self._device is not None else None

    @property
    def baud(self) -> int:
        return self._baud

    @property
    def crc(self) -> bool:
        return self._crc

    @property
    def handshake_status(self) -> int:
        """The status byte of the connection's handshake."""
        return int(self._handshake_status)

    @property
    def selects(self) -> "Selects":
        """The module's table of Select records: ``add``, ``list``, ``delete``
        and ``choose`` (see :class:`Selects`)."""
        return self._selects

    # --- settings ----------------------------------------------------------

    @property
    def version(self) -> Version:
        """The module's version: a six-byte and a three-byte block."""
        version, revision = u8_array(6), u8_array(3)
        with self._turn("UHFGetVersion"):
            self._call("UHFGetVersion", version, revision)
        return Version(bytes(version), bytes(revision))

    @property
    def power(self) -> int:
        """The output power byte (0 to 255), in the module's own scale."""
        power = u8_array(1)
        with self._turn("UHFGetPower"):
            self._call("UHFGetPower", power)
        return int(power[0])

    @power.setter
    def power(self, value: int) -> None:
        value = check_int(value, "power", 0, 255)
        with self._turn("UHFSetPower"):
            self._call("UHFSetPower", value)

    @property
    def frequency(self) -> Frequency:
        """The module's frequency record. Set it from a :class:`Frequency`."""
        out = [u8_array(1), u8_array(1), u8_array(2), u8_array(1), u8_array(1), u8_array(1)]
        with self._turn("UHFGetFrequency"):
            self._call("UHFGetFrequency", *out)
        return Frequency(out[0][0], out[1][0], bytes(out[2]), out[3][0], out[4][0], out[5][0])

    @frequency.setter
    def frequency(self, value: Frequency) -> None:
        if not isinstance(value, Frequency):
            raise TypeError("frequency must be a uhf.Frequency, not %s" % type(value).__name__)
        with self._turn("UHFSetFrequency"):
            self._call(
                "UHFSetFrequency",
                value.plan,
                value.field1,
                u8_in(value.field2),
                value.field4,
                value.field5,
                value.field6,
            )

    def set_frequency_preset(self, plan: int) -> None:
        """Writes one of the library's four preset frequency records (plan 0 to 3)."""
        plan = check_int(plan, "plan", 0, 3)
        with self._turn("UHFSetFrequency_EX"):
            self._call("UHFSetFrequency_EX", plan)

    @property
    def status(self) -> int:
        """The module's status byte (``UHFReadStatus``)."""
        out = u8_array(1)
        with self._turn("UHFReadStatus"):
            self._call("UHFReadStatus", out)
        return int(out[0])

    @property
    def command(self) -> int:
        """The module's command byte (``UHFReadCommand``)."""
        out = u8_array(1)
        with self._turn("UHFReadCommand"):
            self._call("UHFReadCommand", out)
        return int(out[0])

    # --- inventory ---------------------------------------------------------

    def inventory(
        self,
        duration: Optional[float] = None,
        count: Optional[int] = None,
        argument: Optional[int] = None,
    ) -> "Inventory":
        """The tags the module reports, as an iterator of :class:`Tag`.

        The module's continuous inventory starts with the first ``next()`` and
        is always stopped: when the module falls silent (its round is over),
        after ``duration`` seconds (rounds are started again until then), after
        ``count`` reports, when the iterator is closed or collected, or when
        the loop over it ends early. Without ``duration`` and ``count`` only the
        module's silence ends it: against a module that keeps reporting the
        tags in its field, the loop runs until it breaks. ``argument`` starts
        it with the module's argument byte. Use it in a ``with`` block to stop it at a known point::

            with reader.inventory(duration=2) as tags:
                for tag in tags:
                    print(tag)
        """
        duration = _check_duration(duration, "duration")
        if count is not None:
            count = check_int(count, "count", 1, 2**31 - 1)
        if argument is not None:
            argument = check_int(argument, "argument", 0, 255)
        if not self._open:
            raise not_connected("UHFInventory")
        return Inventory(self, duration, count, argument)

    def inventory_single(self) -> Optional[Tag]:
        """One single-shot inventory: the tag that answered, or None when none did."""
        length, block = u8_array(1), u8_array(L.PC_EPC_MAX)
        with self._turn("UHFInventorySingle"):
            failure = self._c("UHFInventorySingle", length, block)
            if failure == Failure.STATUS:
                return None  # the module found no tag
            if failure:
                raise self._error("UHFInventorySingle", failure)
        return Tag._reported(string_at(block, length[0]))

    def inventory_buffered(
        self, arguments: BytesLike = bytes(4), timeout: float = 5.0
    ) -> List[BufferRecord]:
        """Runs the module's buffered inventory and reads its buffer back.

        ``arguments`` are the four argument bytes of the module's command;
        ``timeout`` how long to wait for its status frame. Returns every
        record the status frame announced; :attr:`BufferRecord.tag` gives the
        tag of a record that holds a PC+EPC.
        """
        args = check_bytes(arguments, "arguments", 4)
        wait = _check_duration(timeout, "timeout")
        with self._turn("UHFInventoryAdvanced"):
            self._call("UHFInventoryAdvanced", *args)
            status, value = u8_array(1), c_int32()
            deadline = time.monotonic() + (wait or 0.0)
            while True:
                failure = self._c("UHFGetInventoryAdvancedStatus", status, byref(value))
                if not failure:
                    break
                if failure != Failure.NO_ANSWER or time.monotonic() >= deadline:
                    raise self._error("UHFGetInventoryAdvancedStatus", failure)
            if value.value == 0:
                return []
            return self._read_buffer(0, value.value)

    def read_buffer(self, first: int = 0, count: int = 0) -> List[BufferRecord]:
        """Reads the module's inventory buffer: ``count`` records from ``first`` (0: all)."""
        first = check_int(first, "first", 0, 0xFFFF)
        count = check_int(count, "count", 0, 0xFFFF)
        with self._turn("UHFReadBuffer"):
            return self._read_buffer(first, count)

    def _read_buffer(self, first: int, count: int) -> List[BufferRecord]:
        status = status_out()
        self._call("UHFReadBuffer", first, count, status, status=status)
        records: List[BufferRecord] = []
        record = L.BufferRecord()
        while True:
            status[0] = L.STATUS_NONE
            self._call("UHFGetBuffer", byref(record), status, status=status)
            if status[0] == L.STATUS_BUFFER_END:
                return records
            bits = record.bitCount
            data = bytes(record.data[: min((bits + 7) // 8, L.BUFFER_DATA_MAX)])
            records.append(BufferRecord(index=record.leading, bits=bits, data=data))

    # --- tag memory --------------------------------------------------------

    def _read_limit(self) -> int:
        # A counted read's answer has a one-byte length field: 62 words, 61 with the CRC.
        return 61 if self._crc else 62

    def _write_limit(self, word: int, block: Optional[bytes]) -> int:
        room = 119 - (2 if self._crc else 0) - len(ebv_encode(word)) - len(block or b"")
        return max(room, 0) // 2

    def read(
        self,
        tag: TagLike,
        bank: Union[Bank, int],
        word: int = 0,
        count: Optional[int] = None,
        password: Optional[BytesLike] = None,
    ) -> bytes:
        """Reads ``count`` words of ``bank`` from word ``word`` of ``tag``.

        ``count=None`` reads to the end of the bank, whatever its size (the
        module's uncounted read). ``tag`` is a :class:`Tag`, the EPC as bytes,
        or None for whichever single tag answers (see :meth:`read_single` to
        learn which). ``password`` is the access password, 4 bytes (default
        00000000).
        """
        return self._read(tag_block(tag), bank, word, count, password)[1]

    def read_single(
        self,
        bank: Union[Bank, int],
        word: int = 0,
        count: Optional[int] = None,
        password: Optional[BytesLike] = None,
    ) -> Tuple[Tag, bytes]:
        """Reads from whichever single tag answers, as :meth:`read`: (that tag, the data)."""
        return self._read(None, bank, word, count, password)

    def _read(
        self,
        block: Optional[bytes],
        bank: object,
        word: object,
        count: Optional[int],
        password: Optional[BytesLike],
    ) -> Tuple[Tag, bytes]:
        bank = _bank(bank)
        word = check_int(word, "word", 0, L.WORD_POINTER_MAX)
        if count is not None:
            count = check_int(count, "count", 1, self._read_limit())
        pw = u8_in(check_password(password))
        error = u8_array(1)
        reported, length = u8_array(L.PC_EPC_MAX), u8_array(1)
        if count is None:
            data, data_count = u8_array(L.NOCNT_DATA_MAX), u8_array(2)
            with self._turn("UHFReadDataNoCnt"):
                if block is not None:
                    self._call(
                        "UHFReadDataNoCnt", pw, bank, word, u8_in(block), data_count, data, error,
                        error=error,
                    )
                else:
                    self._call(
                        "UHFReadDataSingleNoCnt", pw, bank, word, data_count, data, reported,
                        length, error, error=error,
                    )
            size = min(data_count[0] << 8 | data_count[1], L.NOCNT_DATA_MAX)
        else:
            data = u8_array(2 * count)
            with self._turn("UHFReadData"):
                if block is not None:
                    self._call(
                        "UHFReadData", pw, bank, word, count, u8_in(block), data, error, error=error
                    )
                else:
                    self._call(
                        "UHFReadDataSingle", pw, bank, word, count, data, reported, length, error,
                        error=error,
                    )
            size = 2 * count
        if block is not None:
            return Tag.from_pc_epc(block), bytes(data[:size])
        return Tag.from_pc_epc(bytes(reported[: length[0]])), bytes(data[:size])

    def write(
        self,
        tag: TagLike,
        bank: Union[Bank, int],
        data: BytesLike,
        word: int = 0,
        password: Optional[BytesLike] = None,
    ) -> Tag:
        """Writes ``data`` (whole words) to ``bank`` from word ``word``; returns the tag written.

        One request carries at most 119 bytes of password, pointer, data and
        PC+EPC (117 with the CRC): 52 words to a 96-bit tag named by its EPC.
        """
        block = tag_block(tag)
        bank = _bank(bank)
        word = check_int(word, "word", 0, L.WORD_POINTER_MAX)
        payload = check_bytes(data, "data")
        if len(payload) % 2:
            raise ValueError("data must be whole 16-bit words, not %d bytes" % len(payload))
        limit = self._write_limit(word, block)
        if len(payload) // 2 > limit:
            raise ValueError(
                "data: %d words do not fit one request here; at most %d"
                % (len(payload) // 2, limit)
            )
        pw = u8_in(check_password(password))
        error = u8_array(1)
        with self._turn("UHFWriteData"):
            return self._write(pw, bank, word, payload, block, error)

    def _write(
        self, pw: Any, bank: int, word: int, payload: bytes, block: Optional[bytes], error: Any
    ) -> Tag:
        words = len(payload) // 2
        if block is not None:
            self._call(
                "UHFWriteData", pw, bank, word, words, u8_in(block), u8_in(payload), error,
                error=error,
            )
            return Tag.from_pc_epc(block)
        reported, length = u8_array(L.WRITE_SINGLE_PC_EPC_MAX), u8_array(1)
        self._call(
            "UHFWriteDataSingle", pw, bank, word, words, u8_in(payload), reported, length, error,
            error=error,
        )
        # This answer's block is as long as the answer says; a tag's PC+EPC
        # is as long as its first byte says, and comes first in it.
        if length[0] < 2 or length[0] < pc_epc_length(reported[0]):
            raise UhfError(
                "UHFWriteDataSingle: the data was written, but the module reported a PC+EPC "
                "of %d bytes" % length[0],
                operation="UHFWriteDataSingle",
            )
        return _reported_tag(reported)

    def erase(
        self,
        tag: TagLike,
        bank: Union[Bank, int],
        count: int,
        word: int = 0,
        password: Optional[BytesLike] = None,
    ) -> Tag:
        """Block-erases ``count`` words of ``bank`` from word ``word``; returns the tag erased."""
        block = tag_block(tag)
        bank = _bank(bank)
        count = check_int(count, "count", 1, 255)
        word = check_int(word, "word", 0, L.WORD_POINTER_MAX)
        pw = u8_in(check_password(password))
        return self._on_tag("UHFEraseData", block, pw, bank, word, count)

    def lock(
        self,
        tag: TagLike,
        payload: Union[BytesLike, Mapping[LockArea, LockAction]],
        password: Optional[BytesLike] = None,
    ) -> Tag:
        """Locks memory areas; returns the tag locked.

        ``payload`` is the three-byte Gen-2 lock payload, or a mapping of
        :class:`LockArea` to :class:`LockAction` (see :func:`lock_payload`).
        Permanent actions cannot be undone.
        """
        block = tag_block(tag)
        lock = u8_in(check_lock_payload(payload))
        pw = u8_in(check_password(password))
        return self._on_tag("UHFLockMem", block, pw, lock)

    def kill(self, tag: TagLike, password: BytesLike) -> Tag:
        """Kills the tag with its kill password (4 bytes); returns the tag killed.

        A killed tag never answers again. Tags refuse a zero kill password.
        """
        block = tag_block(tag)
        if password is None:
            raise TypeError("kill needs the kill password, 4 bytes")
        pw = u8_in(check_password(password))
        return self._on_tag("UHFKillTag", block, pw)

    def _on_tag(self, operation: str, block: Optional[bytes], *args: Any) -> Tag:
        """Erase, lock or kill: `operation` on the tag of `block`, or its Single
        form on whichever tag answers; both take the block (in or out) and the
        error code last."""
        error = u8_array(1)
        with self._turn(operation):
            if block is not None:
                self._call(operation, *args, u8_in(block), error, error=error)
                return Tag.from_pc_epc(block)
            reported = u8_array(L.PC_EPC_MAX)
            self._call(operation + "Single", *args, reported, error, error=error)
        return _reported_tag(reported)

    def write_epc(
        self, tag: TagLike, new_epc: BytesLike, password: Optional[BytesLike] = None
    ) -> Tag:
        """Gives the tag a new EPC, and reads it back; returns the tag as it now is.

        Writes the PC with the new EPC's length (its other bits kept) and the
        EPC from word 1 of the EPC bank in one request, then reads both back
        from the tag under its new identity (when no tag answers to it, under
        its old one); a difference raises :class:`VerifyError`, e.g. for a tag
        that acknowledged the write but kept its old words. ``tag`` None takes the tag that answers a
        single-shot inventory.
        """
        block = tag_block(tag)
        epc = check_epc(new_epc, "new_epc")
        pw = u8_in(check_password(password))
        with self._turn("UHFWriteData"):
            if block is None:
                found, length = u8_array(L.PC_EPC_MAX), u8_array(1)
                self._call("UHFInventorySingle", length, found)
                block = bytes(found[: length[0]])
            old = Tag.from_pc_epc(block)
            new = Tag(pc=(old.pc & 0x07FF) | (len(epc) // 2) << 11, epc=epc)
            written = new.pc_epc
            limit = self._write_limit(1, block)
            if len(written) // 2 > limit:
                raise ValueError(
                    "new_epc: the PC and %d EPC words do not fit one request to this tag; "
                    "at most %d words" % (len(epc) // 2, limit)
                )
            error = u8_array(1)
            self._write(pw, Bank.EPC, 1, written, block, error)
            try:
                back = self._read_pc_epc(pw, written, error)
            except ModuleError as lost:
                # No tag answers to the new EPC: what the tag holds under its
                # old one tells whether the write was lost.
                try:
                    back = self._read_pc_epc(pw, block, error)
                except UhfError:
                    raise lost from None
            if back != written:
                raise VerifyError(
                    "write_epc: the tag reads back PC+EPC %s, not %s" % (_hex(back), _hex(written)),
                    expected=written,
                    actual=back,
                )
        return new

    def _read_pc_epc(self, pw: Any, block: bytes, error: Any) -> bytes:
        """The PC and EPC words of the tag that `block` names, as long as `block`."""
        back = u8_array(len(block))
        self._call(
            "UHFReadData", pw, Bank.EPC, 1, len(block) // 2, u8_in(block), back, error, error=error
        )
        return bytes(back)


# How long reports still on their way after a stop are taken before the stop's
# answer: a round of reports at the slowest line speed, well within this.
_STOP_ANSWER_WAIT = 2.0


def _stop_answer_came(reader: Reader) -> bool:
    """After a stop that took a report for its answer: takes the reports
    still ahead of the stop's answer, and whether the answer (the first frame
    that is not a report) came before the line fell silent."""
    length, block = c_int32(), u8_array(L.PC_EPC_MAX)
    deadline = time.monotonic() + _STOP_ANSWER_WAIT
    while True:
        failure = reader._c("UHFGetReceived", byref(length), block)
        if failure:
            return failure == Failure.UNEXPECTED
        if time.monotonic() >= deadline:
            return False  # the module goes on reporting: it did not take the stop


class TagStream:
    """The tags of a background inventory for asyncio (:meth:`Reader.stream`).

    The library's thread puts each report into a bounded queue under a lock
    and wakes the event loop with one ``call_soon_threadsafe`` for as many
    reports as arrive before the loop has run it, so that a flood of reports
    never grows the loop's own queue. ``received`` counts the reports,
    ``dropped`` those dropped, oldest first, from a full queue.
    """

    def __init__(self, reader: Reader, maxlen: int, argument: Optional[int]) -> None:
        self._reader = reader
        self._maxlen = maxlen
        self._argument = argument
        self._lock = threading.Lock()
        self._queue: Deque[Tag] = collections.deque()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._waiter: Optional["asyncio.Future[None]"] = None
        self._wake_pending = False
        self._ended = False
        self._error: Optional[BaseException] = None
        self.received = 0
        self.dropped = 0

    async def __aenter__(self) -> "TagStream":
        self._loop = asyncio.get_running_loop()
        self._reader.start_inventory(self._put, on_end=self._end, argument=self._argument)
        return self

    async def __aexit__(self, exc_type: object, exc: object, tb: object) -> None:
        # Stopped here, in the loop's thread: the stop takes one exchange with
        # the module (a few seconds at most for one that never acknowledges).
        try:
            self._reader.stop_inventory()
        except UhfError:
            if exc_type is None:
                raise  # an exception from the block goes on unmasked

    def __len__(self) -> int:
        """How many reports wait in the queue."""
        with self._lock:
            return len(self._queue)

    def __aiter__(self) -> "TagStream":
        return self

    async def __anext__(self) -> Tag:
        while True:
            with self._lock:
                if self._queue:
                    return self._queue.popleft()
                if self._ended:
                    error, self._error = self._error, None
                    if error is not None:
                        raise error
                    raise StopAsyncIteration
                if self._loop is None:
                    raise RuntimeError(
                        "the stream runs in an async with block: "
                        "async with reader.stream() as tags: async for tag in tags: ..."
                    )
                waiter = self._waiter = self._loop.create_future()
            try:
                await waiter
            finally:
                self._waiter = None

    # The library's thread.

    def _put(self, tag: Tag) -> None:
        with self._lock:
            self.received += 1
            if len(self._queue) >= self._maxlen:
                self._queue.popleft()
                self.dropped += 1
            self._queue.append(tag)
        self._wake()

    def _end(self, error: Optional[BaseException]) -> None:
        with self._lock:
            self._ended = True
            self._error = error
        self._wake()

    def _wake(self) -> None:
        """One call into the loop for all that came since its last one."""
        with self._lock:
            if self._wake_pending:
                return
            self._wake_pending = True
        assert self._loop is not None
        try:
            self._loop.call_soon_threadsafe(self._woken)
        except RuntimeError:
            pass  # the loop is closed: nobody is waiting any more

    # The loop's thread.

    def _woken(self) -> None:
        with self._lock:
            self._wake_pending = False
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)


class _Background:
    """A running background inventory: the callbacks the library holds, which
    call the Reader's Python callbacks on the library's thread."""

    def __init__(
        self,
        reader: Reader,
        on_tag: Callable[[Tag], object],
        on_end: Optional[Callable[[Optional[BaseException]], object]],
        on_round: Optional[Callable[[], object]],
    ) -> None:
        self._reader = reader
        self._on_tag = on_tag
        self._on_end = on_end
        self._on_round = on_round
        self._thread: Optional[int] = None
        self._raised: Optional[BaseException] = None
        self.ended = threading.Event()
        # The C callbacks, kept alive here for as long as the library may call them.
        self.callbacks = L.InventoryCallbacks(
            L.TagCallback(self._tag),
            L.RoundCallback(self._round) if on_round is not None else L.RoundCallback(),
            L.EndCallback(self._end),
            None,
        )

    def on_its_thread(self) -> bool:
        """Whether the calling thread is the library's, inside a callback."""
        return self._thread == threading.get_ident()

    def _tag(self, _user: Any, pc_epc: Any, length: int) -> None:
        self._thread = threading.get_ident()
        if self._raised is None:
            try:
                self._on_tag(Tag._reported(string_at(pc_epc, length)))
            except BaseException as e:
                self._stop_for(e)

    def _round(self, _user: Any) -> None:
        self._thread = threading.get_ident()
        if self._raised is None and self._on_round is not None:
            try:
                self._on_round()
            except BaseException as e:
                self._stop_for(e)

    def _stop_for(self, error: BaseException) -> None:
        """A callback raised: the inventory stops, and on_end is given the exception."""
        self._raised = error
        lib.UHFReaderStopInventory(self._reader._handle)  # returns at once from here

    def _end(self, _user: Any, reason: int) -> None:
        self._thread = threading.get_ident()
        reader = self._reader
        error: Optional[BaseException] = self._raised
        if error is None and reason:
            error = reader._error("UHFReaderStartInventory", reason)
        try:
            if self._on_end is not None:
                self._on_end(error)
            elif error is not None:
                raise error  # nobody to tell: shown as an exception ignored in a callback
        finally:
            self._thread = None
            reader._background_ended(self)
            self.ended.set()
            _running.discard(self)


def _reported_tag(reported: Any) -> Tag:
    return Tag.from_pc_epc(bytes(reported[: pc_epc_length(reported[0])]))


class Inventory:
    """A running continuous inventory: an iterator of :class:`Tag`.

    Made by :meth:`Reader.inventory`. The module's inventory starts with the
    first ``next()`` and is stopped when the iteration ends, on :meth:`close`,
    at the end of a ``with`` block, or when the iterator is collected.
    """

    def __init__(
        self,
        reader: Reader,
        duration: Optional[float],
        count: Optional[int],
        argument: Optional[int],
    ) -> None:
        self._reader = reader
        self._duration = duration
        self._count = count
        self._argument = argument
        self._thread: Optional[int] = None
        self._started = False
        self._done = False
        self._deadline = 0.0
        self.reports = 0  # tags delivered so far
        # What each report is received into, made once.
        self._length = c_int32()
        self._length_out = byref(self._length)
        self._block = u8_array(L.PC_EPC_MAX)

    @property
    def running(self) -> bool:
        """Whether the module's inventory has been started and not yet stopped."""
        return self._started and not self._done

    def __iter__(self) -> "Inventory":
        return self

    def __enter__(self) -> "Inventory":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        # An exception from the loop body goes on unmasked by a failing stop.
        self._finish(report=exc_type is None)

    def __del__(self) -> None:
        if getattr(self, "_started", False) and not self._done:
            try:
                self._finish(report=True)
            except Exception as e:  # nowhere to raise it from a collection
                warnings.warn("uhf: the inventory could not be stopped: %s" % e, RuntimeWarning)

    def close(self) -> None:
        """Stops the module's inventory now (nothing when it is not running)."""
        self._finish(report=True)

    def _start(self) -> None:
        reader = self._reader
        with reader._turn("UHFInventory"):
            self._send_start()
            self._started = True
            self._thread = threading.get_ident()
            reader._inventory = weakref.ref(self)
        if self._duration is not None:
            self._deadline = time.monotonic() + self._duration

    def __next__(self) -> Tag:
        if self._done:
            raise StopIteration
        if not self._started:
            self._start()
        reader = self._reader
        with reader._lock:  # the lock of its condition, taken without a Python call
            if self._done or not reader._open:
                self._done = True
                raise StopIteration
            try:
                tag = self._receive()
            except UhfError:
                self._finish(report=False)
                raise
            if tag is None or (self._count is not None and self.reports >= self._count):
                self._finish(report=True)
            if tag is None:
                raise StopIteration
            return tag

    def _receive(self) -> Optional[Tag]:
        """The next report, or None once the inventory is over."""
        length, block = self._length, self._block
        receive, handle = _HANDLE_CALLS["UHFGetReceived"], self._reader._handle
        while self._duration is None or time.monotonic() < self._deadline:
            failure = receive(handle, self._length_out, block)
            if not failure:
                self.reports += 1
                return Tag._reported(string_at(block, length.value))
            if failure != Failure.NO_ANSWER:
                raise self._reader._error("UHFGetReceived", failure)
            if self._duration is None:
                return None  # the module fell silent: its round is over
            # Within the duration: start the next round, as a reader in
            # front of tags keeps reading them.
            self._stop_module()
            self._send_start()
        return None

    def _send_start(self) -> None:
        self._reader._call(
            "UHFInventory", 0 if self._argument is None else 1, self._argument or 0
        )

    def _stop_module(self) -> None:
        # A report on its way may arrive before the stop's answer and be taken
        # for it (UNEXPECTED). The module has the stop all the same, and its
        # answer is still to come: it is waited for behind the reports, since
        # a second stop sent now would be answered by the first one's answer
        # and leave its own to be taken by the next request. A stop that got
        # no answer, or a damaged one, is sent again.
        reader = self._reader
        for _ in range(3):
            failure = reader._c("UHFStopGet")
            if not failure:
                return
            if failure == Failure.UNEXPECTED and _stop_answer_came(reader):
                return
        raise reader._error("UHFStopGet", failure)

    def _finish(self, report: bool) -> None:
        """Stops the module's inventory, once; raises a failed stop when `report`."""
        reader = self._reader
        with reader._cond:
            if self._done:
                return
            self._done = True
            if not self._started:
                return
            try:
                if reader._open:
                    self._stop_module()
            except UhfError:
                if report:
                    raise
            finally:
                if reader._running() is self:
                    reader._inventory = None
                reader._cond.notify_all()


class Selects:
    """The module's table of Select records (``reader.selects``).

    The argument bytes of :meth:`list`, :meth:`delete` and :meth:`choose` are
    passed to the module, which gives them their meaning; the names here are
    the simulated module's (``sim/docs/select.md``).
    """

    def __init__(self, reader: Reader) -> None:
        self._reader = reader

    def add(self, record: SelectRecord) -> None:
        """Sends one record to the module's table."""
        if not isinstance(record, SelectRecord):
            raise TypeError("record must be a uhf.SelectRecord, not %s" % type(record).__name__)
        c = L.SelectRecord()
        c.leading[:] = list(record.leading)
        pointer = ebv_encode(record.pointer)
        c.pointer[: len(pointer)] = list(pointer)
        c.maskBits = record.bits or 0
        c.mask[: len(record.mask)] = list(record.mask)
        c.trailing = record.trailing
        self._send("UHFAddSelect", byref(c))

    def list(self, first: int = 0, count: int = 0) -> List[SelectRecord]:
        """The records the module sends back (from slot ``first``, ``count`` of them, 0: all)."""
        first = check_int(first, "first", 0, 255)
        count = check_int(count, "count", 0, 255)
        status = status_out()
        reader = self._reader
        records = []
        with reader._turn("UHFGetSelect"):
            reader._call("UHFGetSelect", first, count, status, status=status)
            c = L.SelectRecord()
            while True:
                failure = reader._c("UHFGetSelectReceived", status, byref(c))
                if failure:
                    break
                records.append(_select_record(c))
            if failure != Failure.NO_ANSWER:
                raise reader._error("UHFGetSelectReceived", failure, status=status[0])
        return records

    def delete(self, slot: int) -> None:
        """Deletes a record (on the simulated module: its slot, or 0xFF for all)."""
        slot = check_int(slot, "slot", 0, 255)
        self._send("UHFDeleteSelect", slot)

    def choose(self, slot: int, switch: int = 1) -> None:
        """Chooses a record (on the simulated module: its slot, and 1 to filter or 0 not to)."""
        slot = check_int(slot, "slot", 0, 255)
        switch = check_int(switch, "switch", 0, 255)
        self._send("UHFChooseSelect", slot, switch)

    def _send(self, operation: str, *args: Any) -> None:
        """`operation` with `args` and the status byte it answers in."""
        status = status_out()
        reader = self._reader
        with reader._turn(operation):
            reader._call(operation, *args, status, status=status)


def _select_record(c: Any) -> SelectRecord:
    bits = c.maskBits
    return SelectRecord(
        leading=bytes(c.leading),
        pointer=ebv_decode(c.pointer),
        mask=bytes(c.mask[: (bits + 7) // 8]),
        bits=bits,
        trailing=c.trailing,
    )


# --- the terminal's I/O lines -----------------------------------------------


def _io(operation: str, driver: Optional[PathLike], *args: int) -> None:
    path = _check_path(driver, "driver")
    with L.lock, _driver_path(path):
        getattr(lib, operation)(*args)
        _check_void(operation, _resolved(path, "UHF_DEVICE_MIO1", "/dev/mio1"))


def power_up(driver: Optional[PathLike] = None) -> None:
    """Powers the module up and routes the serial port to it (``UHFInit``)."""
    _io("UHFInit", driver)


def power_down(driver: Optional[PathLike] = None) -> None:
    """Powers the module down (``UHFFree``)."""
    _io("UHFFree", driver)


def set_line(line: int, on: bool, driver: Optional[PathLike] = None) -> None:
    """Switches one of the terminal's output lines 0 to 15 on or off."""
    line = check_int(line, "line", 0, 15)
    if not isinstance(on, bool):
        raise TypeError("on must be True or False, not %s" % type(on).__name__)
    _io("SerialPortControl_Ex", driver, line, int(on))


def set_port_channel(channel: int, driver: Optional[PathLike] = None) -> None:
    """Routes the terminal's serial port to channel 0 to 3."""
    channel = check_int(channel, "channel", 0, 3)
    _io("SerialPortSwitch_Ex", driver, channel)
