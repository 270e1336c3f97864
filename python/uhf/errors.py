"""The exceptions of the package, one class for each reason the library gives.

Every failure of a library call raises a subclass of :class:`UhfError` whose
``failure`` is the library's reason (``UHFLastFailure``) and whose message is
the library's text for it (``UHFFailureText``), after the name of the call::

    UhfError
     +-- NotConnected        no open connection
     +-- DeviceError         the port or the I/O driver failed (also an OSError: .errno)
     +-- Refused             an argument the library refused (also a ValueError)
     +-- NoAnswer            no usable answer from the module
     |    +-- BadFrame            bytes came, but not a sound frame
     |    +-- UnexpectedAnswer    a sound frame, but not the answer
     +-- ModuleError         the module's status refused the command (.status)
     +-- TagError            the tag refused it (.code, .meaning)
     +-- ReaderBusy          the Reader runs a background inventory: nothing was sent
     +-- VerifyError         a write read back different (write_epc)

Arguments the package itself refuses, before anything is sent, raise
``TypeError`` or ``ValueError`` naming the argument.
"""

from __future__ import annotations

import enum
import errno as _errno
import os
from typing import Any, Dict, Optional, Type

from ._library import lib


class Failure(enum.IntEnum):
    """Why a library call failed (``UHFLastFailure``)."""

    OK = 0
    NOT_CONNECTED = 1
    DEVICE = 2
    REFUSED = 3
    NO_ANSWER = 4
    BAD_FRAME = 5
    UNEXPECTED = 6
    STATUS = 7
    TAG = 8
    BUSY = 9

    @property
    def text(self) -> str:
        """The library's text for this reason."""
        return failure_text(self)


class TagErrorCode(enum.IntEnum):
    """The Gen-2 error codes a tag answers with."""

    OTHER = 0x00
    NOT_SUPPORTED = 0x01
    INSUFFICIENT_PRIVILEGES = 0x02
    MEMORY_OVERRUN = 0x03
    MEMORY_LOCKED = 0x04
    CRYPTO_SUITE = 0x05
    NOT_ENCAPSULATED = 0x06
    RESPONSE_BUFFER_OVERFLOW = 0x07
    SECURITY_TIMEOUT = 0x08
    INSUFFICIENT_POWER = 0x0B
    NON_SPECIFIC = 0x0F

    @property
    def meaning(self) -> str:
        """The library's text for this code."""
        return tag_error_text(self)


def failure_text(failure: int) -> str:
    """The library's text for a failure reason (any value has one)."""
    return _decode(lib.UHFFailureText(int(failure)))


def tag_error_text(code: int) -> str:
    """The library's text for a Gen-2 tag error code, e.g. "memory overrun"."""
    return _decode(lib.UHFTagErrorText(int(code) & 0xFF))


def _decode(text: Optional[bytes]) -> str:
    return text.decode("utf-8", "replace") if text else ""


class UhfError(Exception):
    """A failure of the reader, its port or a tag.

    ``failure`` is the library's reason (a :class:`Failure`), or None for a
    failure found by the package itself; ``operation`` the library call that
    failed; ``os_error`` the errno of a failing system call, where there is
    one; ``text`` the library's text for the reason; ``device`` the path of
    the reader's port, where the call had one.
    """

    def __init__(
        self,
        message: str,
        failure: Optional[int] = None,
        operation: Optional[str] = None,
        os_error: Optional[int] = None,
        device: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.failure: Optional[Failure] = None if failure is None else _known(Failure, failure)
        self.operation = operation
        self.os_error = os_error
        self.device = device
        self.text = failure_text(failure) if failure is not None else message

    # The message as made, also for the OSError among the subclasses, whose
    # own str() would be rebuilt from errno and filename.
    __str__ = Exception.__str__


class NotConnected(UhfError):
    """There is no open connection: the Reader is closed."""


class DeviceError(UhfError, OSError):
    """The serial port or the I/O driver could not be opened, set up, read or written.

    An :class:`OSError` too: ``errno`` (also ``os_error``) is the errno, or
    None when the library gave none: ENOENT (no such device), EACCES (no
    permission), EBUSY (taken by another program), ENOTTY (not a terminal, or
    not a FIFO or character device for the driver), ...; ``strerror`` its
    text; ``filename`` the device's path, as ``device``.
    """

    def __init__(self, message: str, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        # None where the library gave no errno, as OSError itself has it
        # (its stubs say int and str).
        self.errno = self.os_error  # type: ignore[assignment]
        self.strerror = os.strerror(self.os_error) if self.os_error else None  # type: ignore[assignment]
        self.filename = self.device


class Refused(UhfError, ValueError):
    """The library refused an argument before anything was sent."""


class NoAnswer(UhfError):
    """No usable answer came from the module in time."""


class BadFrame(NoAnswer):
    """Bytes came from the module, but not a sound frame (CRC, length, escape)."""


class UnexpectedAnswer(NoAnswer):
    """A sound frame came, but not this command's answer (wrong code or form, too short)."""


class ModuleError(UhfError):
    """The module's status refused the command.

    ``status`` is the module's status byte where the operation reports it
    (the Select and buffer operations), else None.
    """

    def __init__(self, message: str, status: Optional[int] = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.status = status


class TagError(UhfError):
    """The tag refused the operation; ``code`` is its Gen-2 error code, ``meaning`` the text."""

    def __init__(self, message: str, code: int = 0, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.code: int = _known(TagErrorCode, code)
        self.meaning = tag_error_text(code)


class ReaderBusy(UhfError):
    """The Reader runs a background inventory (:meth:`Reader.start_inventory`):
    nothing was sent. Stop it first; :meth:`Reader.stop_inventory` is the one
    call that works while it runs, from a callback too."""


class VerifyError(UhfError):
    """What was written did not read back: ``expected`` and ``actual`` hold both."""

    def __init__(self, message: str, expected: bytes, actual: bytes) -> None:
        super().__init__(message)
        self.expected = expected
        self.actual = actual


_CLASSES: Dict[int, Type[UhfError]] = {
    Failure.NOT_CONNECTED: NotConnected,
    Failure.DEVICE: DeviceError,
    Failure.REFUSED: Refused,
    Failure.NO_ANSWER: NoAnswer,
    Failure.BAD_FRAME: BadFrame,
    Failure.UNEXPECTED: UnexpectedAnswer,
    Failure.STATUS: ModuleError,
    Failure.TAG: TagError,
    Failure.BUSY: ReaderBusy,
}


def _known(kind: Any, value: int) -> Any:
    """`value` as a member of the enum `kind`, or as it is: a value newer than this package."""
    try:
        return kind(value)
    except ValueError:
        return value


def error_for(
    operation: str,
    failure: int,
    os_error: int = 0,
    status: Optional[int] = None,
    error_code: Optional[int] = None,
    device: Optional[str] = None,
) -> UhfError:
    """The exception for a failed call, from the reason the library gave.

    A failure of the line (the device, or no usable answer) names `device`."""
    text = failure_text(failure)
    cls: Type[UhfError] = _CLASSES.get(failure, UhfError)
    if device is not None and issubclass(cls, (DeviceError, NoAnswer)):
        message = "%s failed on %s: %s" % (operation, device, text)
    else:
        message = "%s failed: %s" % (operation, text)
    kwargs: Dict[str, Any] = {"failure": failure, "operation": operation, "device": device}
    if cls is DeviceError:
        if os_error:
            name = _errno.errorcode.get(os_error, "errno %d" % os_error)
            message += " (%s: %s)" % (name, os.strerror(os_error))
        return DeviceError(message, os_error=os_error or None, **kwargs)
    if cls is ModuleError:
        if status is not None:
            message += " (status 0x%02X)" % status
        return ModuleError(message, status=status, **kwargs)
    if cls is TagError:
        code = error_code if error_code is not None else 0xFF
        message += ": error code 0x%02X (%s)" % (code, tag_error_text(code))
        return TagError(message, code=code, **kwargs)
    return cls(message, **kwargs)


def last_error(
    operation: str,
    status: Optional[int] = None,
    error_code: Optional[int] = None,
    device: Optional[str] = None,
) -> UhfError:
    """The exception for the library call that has just failed."""
    return error_for(
        operation,
        lib.UHFLastFailure(),
        lib.UHFLastOsError(),
        status=status,
        error_code=error_code,
        device=device,
    )


def not_connected(operation: str) -> NotConnected:
    """What an operation on a closed Reader raises, before anything is called."""
    error = error_for(operation, Failure.NOT_CONNECTED)
    assert isinstance(error, NotConnected)
    return error
