"""Python binding of Oravex, through ctypes.

Oravex is a native library with two services: a channel bridge, on which two
processes (side 1 and side 2 of a named channel) exchange a durable, ordered
stream of publications, and a magic-number registry. This package loads the
library at run time and turns its result codes into return values and
exceptions::

    import oravex

    lib = oravex.load()
    with oravex.Channel(lib, "alpha_1", 1, "desk-7", "/var/lib/oravex") as ch:
        pub_seq = ch.publish(1, subject_id=42, direction=1,
                             values=(1.0, 2.5, 0, 0, 0, 0))
        for item in ch.poll(after=0):
            ch.ack(item.pub_seq)
    magic = oravex.reserve_magic(lib, 4711, "EURUSD", 1, 100, "/var/lib")

A host keeps its ``origin_seq``, its poll cursor and the log stamp they
belong to in durable state. Giving that stamp as ``log_stamp`` tells it when
the channel has a new log (``oxlog renew``): ``new_log`` is then true, and
the host starts again at ``origin_seq`` 1 and polls from 0. With
``reopen=oravex.Reopen()`` the channel comes back from a stopped channel by
itself (a killed peer's -4, for one): it closes, waits with a bounded
back-off, opens again and repeats the call::

    with oravex.Channel(lib, "alpha_1", 1, "desk-7", base,
                        log_stamp=noted_stamp, reopen=oravex.Reopen()) as ch:
        if ch.new_log:
            origin_seq, cursor = 1, 0
        noted_stamp = ch.log_stamp  # kept with origin_seq and cursor

Every negative result code raises the subclass of :class:`OravexError` for
that code (:class:`InconsistentError` for -3, and so on); the codes are the
members of :class:`ResultCode`. Each error's ``recorded`` tells whether its
code was recorded as the channel's fault, which stops the channel for both
sides until every process has closed it. Channel names and identities are
``str``; base directories ``str`` or ``os.PathLike``; accounts ``str`` or
``int``.

The wheel carries the library beside this package; ``ORAVEX_LIBRARY``, when
set, names the one to load instead (see :func:`library_candidates`). On
Windows the package loads ``Oravex.dll``: the wheel for Windows is built
from the Windows build's DLL, but its tests run on Linux only.
"""

import ctypes
import enum
import os
import sys
import time
from typing import (Callable, Dict, Iterator, List, NamedTuple, Optional,
                    Sequence, Tuple, Type, Union)

from oravex._version import __version__

__all__ = [
    "ResultCode", "OravexError", "IoError", "CapacityError",
    "InconsistentError", "MutexError", "BusyError", "IdentityError",
    "ArgumentError", "ClosedError", "NewLogError", "Library", "load", "library_candidates",
    "Channel", "Reopen", "Publication", "reserve_magic", "PROTOCOL_VERSION",
    "__version__",
]

PROTOCOL_VERSION = 10

# Positive and zero results.
DONE = 1
REATTACHED = 2
NOTHING = 0


class ResultCode(enum.IntEnum):
    """The library's negative result codes, the same for both services."""

    E_IO = -1
    E_CAPACITY = -2
    E_INCONSISTENT = -3
    E_MUTEX = -4
    E_BUSY = -5
    E_IDENTITY = -6
    E_ARGUMENT = -7


E_IO = ResultCode.E_IO
E_CAPACITY = ResultCode.E_CAPACITY
E_INCONSISTENT = ResultCode.E_INCONSISTENT
E_MUTEX = ResultCode.E_MUTEX
E_BUSY = ResultCode.E_BUSY
E_IDENTITY = ResultCode.E_IDENTITY
E_ARGUMENT = ResultCode.E_ARGUMENT

Path = Union[str, "os.PathLike[str]"]
Account = Union[str, int]

_RECORDED_TEXT = {
    True: "recorded as the channel's fault: the channel is stopped for both "
          "sides until every process has closed it",
    False: "not recorded as the channel's fault",
    None: "whether it was recorded as the channel's fault cannot be told",
}


class OravexError(Exception):
    """A call that the library refused. `call` names the export; `code` is
    its :class:`ResultCode` (None for :class:`ClosedError`). `recorded` is
    True when the code is now the channel's fault (every later call of
    either side fails with it until every process has closed the channel),
    False when it was not recorded (always so for the registry and for
    -7), and None when that cannot be told."""

    code = None  # type: Optional[ResultCode]

    def __init__(self, call: str, message: Optional[str] = None,
                 recorded: Optional[bool] = False) -> None:
        self.call = call
        self.recorded = recorded
        if message is None:
            message = "%s returned %d (%s), %s" % (
                call, self.code, self.code.name, _RECORDED_TEXT[recorded])
        super().__init__(message)


class IoError(OravexError):
    """-1: a file, directory, mapping or mutex operation failed, or a
    channel call was made with no side open."""

    code = ResultCode.E_IO


class CapacityError(OravexError):
    """-2: a log is full, publishing would run more than 16384 ahead of an
    acknowledgement, a reader lags too far, or no magic number is free."""

    code = ResultCode.E_CAPACITY


class InconsistentError(OravexError):
    """-3: a log, record or the shared state fails validation, or a sequence
    contradicts the recorded state."""

    code = ResultCode.E_INCONSISTENT


class MutexError(OravexError):
    """-4: the cross-process mutex was not obtained within 2000 ms (worth
    repeating), or it was abandoned by a process that died holding it."""

    code = ResultCode.E_MUTEX


class BusyError(OravexError):
    """-5: a side is already open in this process, another process holds
    the side, or the ready marker cannot be held."""

    code = ResultCode.E_BUSY


class IdentityError(OravexError):
    """-6: the side is registered with another identity, or the copy
    settings are malformed or differ from the peer's."""

    code = ResultCode.E_IDENTITY


class ArgumentError(OravexError):
    """-7: an argument breaks its rule."""

    code = ResultCode.E_ARGUMENT


class ClosedError(OravexError):
    """A call on a :class:`Channel` after its close()."""

    def __init__(self, call: str) -> None:
        super().__init__(call, "%s on a closed channel" % call, False)


class NewLogError(OravexError):
    """A call whose channel, stopped, was opened again on a new log (it was
    renewed meanwhile): its sequences belong to the old log, so it was not
    repeated. The channel is open on the new log, with ``new_log`` true."""

    def __init__(self, call: str, old_stamp: int, new_stamp: int) -> None:
        super().__init__(call, "%s was not repeated: the channel was opened "
                         "again on a new log (stamp %d, was %d); start again "
                         "at origin_seq 1 and poll from 0"
                         % (call, new_stamp, old_stamp), False)


_ERRORS = {cls.code: cls for cls in (
    IoError, CapacityError, InconsistentError, MutexError, BusyError,
    IdentityError, ArgumentError)}  # type: Dict[ResultCode, Type[OravexError]]


def _check(call: str, result: int,
           recorded: Callable[[int], Optional[bool]] = lambda code: False
           ) -> int:
    """Returns a non-negative result; raises the error class of a code,
    told by `recorded` whether the code was recorded as the fault."""
    if result < 0:
        raise _ERRORS[ResultCode(result)](call, recorded=recorded(result))
    return result


def _init_recorded(code: int) -> Optional[bool]:
    """Whether a failed OX_Init recorded its code. No side is open after
    it, so only its codes tell: -5 and -7 never are; the others may be."""
    return False if code in (E_BUSY, E_ARGUMENT) else None


def _text(value: str) -> ctypes.Array:
    """A zero-terminated UTF-16 buffer of a str."""
    if not isinstance(value, str):
        raise TypeError("a str is expected, not %s" % type(value).__name__)
    data = value.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def _path(value: Path) -> ctypes.Array:
    """The buffer of a base directory, a str or os.PathLike."""
    if not isinstance(value, str):
        value = os.fsdecode(os.fspath(value))
    return _text(value)


def _account(value: Account) -> ctypes.Array:
    """The buffer of an account, its digits as a str or an int."""
    if isinstance(value, int) and not isinstance(value, bool):
        value = str(value)
    return _text(value)


class Publication(NamedTuple):
    """One item of the merged stream."""

    pub_seq: int
    side: int
    subject_id: int
    direction: int
    value1: float
    value2: float
    value3: float
    value4: float
    value5: float
    value6: float


if sys.platform == "win32":
    _FILE_NAMES = ["Oravex.dll"]
else:
    _FILE_NAMES = ["liboravex.so.1", "liboravex.so"]


def library_candidates() -> List[str]:
    """Where load() looks for the library. When ORAVEX_LIBRARY is set, only
    there: it wins over every other copy. Otherwise the copy beside this
    package (the wheel carries one), then the system loader's own search
    by file name."""
    named = os.environ.get("ORAVEX_LIBRARY")
    if named:
        return [named]
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.join(here, name) for name in _FILE_NAMES] + _FILE_NAMES


class Library:
    """The loaded library, with each export typed."""

    def __init__(self, path: Path) -> None:
        """Loads the library at `path` (or a name for the system loader);
        raises OSError when it cannot be loaded."""
        self.path = os.fspath(path)
        dll = ctypes.CDLL(self.path)
        i32, i64, dbl, ptr = (ctypes.c_int32, ctypes.c_int64, ctypes.c_double,
                              ctypes.c_void_p)
        pi32, pi64, pdbl = (ctypes.POINTER(ctypes.c_int32),
                            ctypes.POINTER(ctypes.c_int64),
                            ctypes.POINTER(ctypes.c_double))
        publish_args = [i32, i64, i64, i32, dbl, dbl, dbl, dbl, dbl, dbl]
        # The signatures of oravex.h, export by export.
        signatures = {
            "OX_Init": (i32, [ptr, i32, ptr, ptr]),
            "OX_Close": (None, []),
            "OX_Protocol": (i32, []),
            "OX_Publish": (i64, publish_args),
            "OX_PublicationKnown": (i64, publish_args),
            "OX_Poll": (i32, [i32, i64, pi64, pi32, pi64, pi32, pdbl, pdbl,
                              pdbl, pdbl, pdbl, pdbl]),
            "OX_Ack": (i32, [i32, i64]),
            "OX_Ready": (i32, []),
            "OX_Info": (i32, [pi64, pi64, pi64, pi32]),
            "OX_MagicReservation": (i32, [ptr, ptr, i64, i32, ptr, i32]),
        }
        for name, (restype, argtypes) in signatures.items():
            function = getattr(dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def protocol(self) -> int:
        """The library's protocol number; PROTOCOL_VERSION for this
        binding."""
        return self.OX_Protocol()


def load(path: Optional[Path] = None) -> Library:
    """Loads the library from `path`, else from the first of
    library_candidates() that loads. Raises OSError naming every place
    tried, and ORAVEX_LIBRARY, when none does."""
    if path is not None:
        return Library(path)
    failures = []
    for candidate in library_candidates():
        try:
            return Library(candidate)
        except OSError as error:
            failures.append("  %s: %s" % (candidate, error))
    if os.environ.get("ORAVEX_LIBRARY"):
        hint = ("ORAVEX_LIBRARY names the library to load; unset it to use "
                "the copy in the package or the system's")
    else:
        hint = ("set ORAVEX_LIBRARY to the library's full path, or install "
                "the wheel that carries it")
    raise OSError("the Oravex library was not found; tried:\n%s\n%s"
                  % ("\n".join(failures), hint))


Values = Sequence[float]


def _six(values: Values) -> List[float]:
    """The six values of a publication as floats."""
    numbers = [float(x) for x in values]
    if len(numbers) != 6:
        raise ValueError("values needs six numbers, not %d" % len(numbers))
    return numbers


class Reopen(NamedTuple):
    """How a Channel comes back from a stopped channel by itself. A stopped
    channel answers every call with its fault until every process has
    closed it, so the survivor of a killed peer and the restarted peer
    alike must close and open again. On a failure recorded as the fault (or
    one that OX_Info cannot tell from it), and on an OX_Init that may pass
    (any code but -6 and -7), the Channel closes its side, waits
    `first_pause` seconds, doubling up to `longest_pause`, opens again and
    repeats the call, `attempts` times at most; then it raises the last
    error. Each repeat has the same arguments, which changes nothing when
    an earlier attempt took effect."""

    attempts: int = 40
    first_pause: float = 0.01
    longest_pause: float = 0.25

    def pauses(self) -> Iterator[float]:
        """The waits between the attempts."""
        pause = self.first_pause
        for _ in range(self.attempts - 1):
            yield pause
            pause = min(2 * pause, self.longest_pause)


def _may_pass(error: "OravexError") -> bool:
    """Whether opening again may help: a fault goes once every process has
    closed the channel, while -6 and -7 from OX_Init are the caller's."""
    if error.call == "OX_Init":
        return error.code not in (E_IDENTITY, E_ARGUMENT)
    return error.recorded is not False


class Channel:
    """One side of a channel, open from construction until close().

    A process has at most one side open at a time; a second Channel in the
    same process raises BusyError. A Channel that is dropped without
    close() closes its side when it is collected.
    """

    def __init__(self, library: Library, channel: str, side: int,
                 identity: str, base_dir: Path,
                 log_stamp: Optional[int] = None,
                 reopen: Optional[Reopen] = None) -> None:
        """Opens `side` (1 or 2) of `channel` under `base_dir` (give a full
        path) with `identity`. `reattached` tells whether the side was
        registered before, `log_stamp` which log the channel has now.

        `log_stamp` is the stamp the host noted with its numbers: when the
        log is another one (renewed: its `last_pub_seq` starts at 0 and
        OX_Init still re-attaches), `new_log` is true and the host drops
        its noted acknowledgement and origin, starts again at origin_seq 1
        and polls from 0. `reopen` makes the channel come back from a
        stopped channel by itself (see :class:`Reopen`); `reopened` counts
        how often it did."""
        self._lib = library
        self._open = False
        self._marked_ready = False  # by the host, until its close()
        self._reopen = reopen
        self._arguments = (_text(channel), side, _text(identity),
                           _path(base_dir))
        self.side = side
        self.reopened = 0
        self.log_stamp = 0
        waits = self._waits()
        while True:
            try:
                self.reattached = self._open_side() == REATTACHED
                break
            except OravexError as error:
                pause = next(waits, None)
                if pause is None or not _may_pass(error):
                    raise
            time.sleep(pause)
        self.new_log = log_stamp is not None and log_stamp != self.log_stamp

    def _waits(self) -> Iterator[float]:
        return self._reopen.pauses() if self._reopen else iter(())

    def _open_side(self) -> int:
        """OX_Init, the stamp of the log it found and the ready mark the
        host asked for; leaves the side closed when any of them fails."""
        result = _check("OX_Init", self._lib.OX_Init(*self._arguments),
                        _init_recorded)
        self._open = True
        try:
            self.log_stamp = self._info(self._call_once)[0]
            if self._marked_ready:
                self._call_once("OX_Ready", self._lib.OX_Ready)
        except OravexError:
            self._close_side()
            raise
        return result

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return not self._open

    def close(self) -> None:
        """Releases the side; deletes nothing. Repeating it is harmless."""
        self._marked_ready = False
        self._close_side()

    def _close_side(self) -> None:
        if self._open:
            self._open = False
            self._lib.OX_Close()

    def __del__(self) -> None:
        """Closes the side of a dropped object, which would otherwise stay
        open until the process ends."""
        if getattr(self, "_open", False):
            self.close()

    def __enter__(self) -> "Channel":
        """The channel itself, closed when the block ends."""
        return self

    def __exit__(self, *exc: object) -> None:
        """Closes the side, also when the block raised."""
        self.close()

    def _call(self, call: str, function: Callable[..., int],
              *args: object) -> int:
        """Calls an export of the open side; ClosedError after close().
        With `reopen`, a stopped channel is closed, opened again and the
        call repeated (see :class:`Reopen`)."""
        if not self._open:
            raise ClosedError(call)
        waits = self._waits()
        while True:
            try:
                return self._call_once(call, function, *args)
            except OravexError as error:
                pause = next(waits, None)
                if pause is None or error.recorded is False:
                    raise
            self._open_again(call, pause, waits)

    def _call_once(self, call: str, function: Callable[..., int],
                   *args: object) -> int:
        return _check(call, function(*args), self._recorded)

    def _open_again(self, call: str, pause: float,
                    waits: Iterator[float]) -> None:
        """Closes, waits and opens until the side is open again; raises
        NewLogError when it is open on another log than before."""
        old_stamp = self.log_stamp
        while True:
            # The fault goes once every process has closed the channel;
            # the next open rebuilds it from its log.
            self._close_side()
            time.sleep(pause)
            try:
                self._open_side()
                break
            except OravexError as error:
                pause = next(waits, None)
                if pause is None or not _may_pass(error):
                    raise
        self.reopened += 1
        if self.log_stamp != old_stamp:
            self.new_log = True
            raise NewLogError(call, old_stamp, self.log_stamp)

    def _recorded(self, code: int) -> Optional[bool]:
        """Whether `code`, just returned by a call of this side, is now the
        channel's fault. -7 never reaches the channel; for the others
        OX_Info asks the channel, which answers with its fault while one is
        stored. An OX_Info that fails with a -1 or -4 that may be its own
        (a time-out, a shortened region) cannot tell: None."""
        if code == E_ARGUMENT:
            return False
        out64 = ctypes.c_int64()
        out32 = ctypes.c_int32()
        fault = self._lib.OX_Info(ctypes.byref(out64), ctypes.byref(out64),
                                  ctypes.byref(out64), ctypes.byref(out32))
        if fault == DONE:
            return False
        if fault in (E_IO, E_MUTEX):
            return None
        return fault == code

    def publish(self, origin_seq: int, subject_id: int, direction: int,
                values: Values) -> int:
        """Publishes one item; returns its pub_seq. A repeat of the side's
        latest item with the same values returns the stored pub_seq."""
        return self._call("OX_Publish", self._lib.OX_Publish, self.side,
                          origin_seq, subject_id, direction, *_six(values))

    def publication_known(self, origin_seq: int, subject_id: int,
                          direction: int, values: Values) -> int:
        """The stored pub_seq of the item, or 0 when origin_seq is the next
        one expected (the item was lost: publish it again)."""
        return self._call("OX_PublicationKnown", self._lib.OX_PublicationKnown,
                          self.side, origin_seq, subject_id, direction,
                          *_six(values))

    def poll_one(self, after: int) -> Optional[Publication]:
        """The publication after `after`, or None when none follows yet."""
        pub_seq, subject_id = ctypes.c_int64(), ctypes.c_int64()
        side, direction = ctypes.c_int32(), ctypes.c_int32()
        values = [ctypes.c_double() for _ in range(6)]
        result = self._call(
            "OX_Poll", self._lib.OX_Poll, self.side, after,
            ctypes.byref(pub_seq), ctypes.byref(side), ctypes.byref(subject_id),
            ctypes.byref(direction), *[ctypes.byref(v) for v in values])
        if result == NOTHING:
            return None
        return Publication(pub_seq.value, side.value, subject_id.value,
                           direction.value, *[v.value for v in values])

    def poll(self, after: int = 0) -> Iterator[Publication]:
        """Iterates over the merged stream after `after` up to its current
        end. Acknowledging is the caller's part."""
        while True:
            item = self.poll_one(after)
            if item is None:
                return
            yield item
            after = item.pub_seq

    def ack(self, seq: int) -> int:
        """Acknowledges the stream up to `seq` for this side: 1."""
        return self._call("OX_Ack", self._lib.OX_Ack, self.side, seq)

    def ready(self) -> int:
        """Marks this side as running until close(): 1. With `reopen`, it is
        marked again after each reopening."""
        result = self._call("OX_Ready", self._lib.OX_Ready)
        self._marked_ready = True
        return result

    def info(self) -> Tuple[int, int, int, bool]:
        """(log_stamp, region_stamp, last_pub_seq, peer_ready)."""
        return self._info(self._call)

    def _info(self, call: Callable[..., int]) -> Tuple[int, int, int, bool]:
        """OX_Info through `call`."""
        log_stamp, region_stamp, last = (ctypes.c_int64(), ctypes.c_int64(),
                                         ctypes.c_int64())
        peer_ready = ctypes.c_int32()
        call("OX_Info", self._lib.OX_Info, ctypes.byref(log_stamp),
             ctypes.byref(region_stamp), ctypes.byref(last),
             ctypes.byref(peer_ready))
        return (log_stamp.value, region_stamp.value, last.value,
                bool(peer_ready.value))


def reserve_magic(library: Library, account: Account, key_text: str,
                  key_number: int, preferred_magic: int, base_dir: Path,
                  allocate: bool = True) -> int:
    """The magic number of (key_text, key_number) in `account` (digits, or
    an int): found, or reserved now when `allocate` is true. 0 for a lookup
    of a key without one. The registry records no fault: its errors have
    `recorded` False."""
    return _check("OX_MagicReservation", library.OX_MagicReservation(
        _account(account), _text(key_text), key_number, preferred_magic,
        _path(base_dir), 1 if allocate else 0))
