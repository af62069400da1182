"""Python binding for Oravex hosts on Linux, through ctypes.

Texts go to the library as zero-terminated UTF-16; results come back as the
library's result codes. A negative code raises OravexError, whose `code` is
one of the constants below.

    lib = oravex.load("/path/to/liboravex.so")
    with oravex.Channel(lib, "alpha_1", 1, "desk-7", "/var/lib/oravex") as ch:
        pub_seq = ch.publish(1, subject_id=42, direction=1,
                             values=(1.0, 2.5, 0, 0, 0, 0))
        for item in ch.poll(after=0):
            ch.ack(item.pub_seq)
    magic = oravex.reserve_magic(lib, "4711", "EURUSD", 1, 100, "/var/lib")
"""

import ctypes
import os
from collections import namedtuple

# Result codes, the same for both services.
DONE = 1
REATTACHED = 2
NOTHING = 0
E_IO = -1
E_CAPACITY = -2
E_INCONSISTENT = -3
E_MUTEX = -4
E_BUSY = -5
E_IDENTITY = -6
E_ARGUMENT = -7

PROTOCOL_VERSION = 10

CODE_NAMES = {
    E_IO: "E_IO",
    E_CAPACITY: "E_CAPACITY",
    E_INCONSISTENT: "E_INCONSISTENT",
    E_MUTEX: "E_MUTEX",
    E_BUSY: "E_BUSY",
    E_IDENTITY: "E_IDENTITY",
    E_ARGUMENT: "E_ARGUMENT",
}


class OravexError(Exception):
    """A negative result code from the library."""

    def __init__(self, call, code):
        self.call = call
        self.code = code
        super().__init__(
            "%s returned %d (%s)" % (call, code, CODE_NAMES.get(code, "?")))


Publication = namedtuple(
    "Publication",
    "pub_seq side subject_id direction value1 value2 value3 value4 value5 "
    "value6")


def _text(value):
    """A zero-terminated UTF-16LE buffer, or None for a null pointer."""
    if value is None:
        return None
    data = value.encode("utf-16-le", "surrogatepass") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def _check(call, result):
    if result < 0:
        raise OravexError(call, result)
    return result


class Library:
    """The loaded library with its exports typed."""

    def __init__(self, path):
        self._dll = ctypes.CDLL(path)
        d = self._dll
        i32, i64, dbl, ptr = (ctypes.c_int32, ctypes.c_int64, ctypes.c_double,
                              ctypes.c_void_p)
        pi32, pi64, pdbl = (ctypes.POINTER(ctypes.c_int32),
                            ctypes.POINTER(ctypes.c_int64),
                            ctypes.POINTER(ctypes.c_double))
        publish_args = [i32, i64, i64, i32, dbl, dbl, dbl, dbl, dbl, dbl]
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
            function = getattr(d, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def protocol(self):
        return self.OX_Protocol()


def load(path=None):
    """Loads liboravex.so from `path`, $ORAVEX_LIBRARY, or the loader path."""
    return Library(path or os.environ.get("ORAVEX_LIBRARY") or "liboravex.so")


class Channel:
    """One side of a channel, open from construction until close().

    A process has at most one side open at a time; a second Channel in the
    same process raises OravexError with E_BUSY.
    """

    def __init__(self, library, channel, side, identity, base_dir):
        self._lib = library
        self.side = side
        result = library.OX_Init(_text(channel), side, _text(identity),
                                 _text(base_dir))
        _check("OX_Init", result)
        self.reattached = result == REATTACHED
        self._open = True

    def close(self):
        if self._open:
            self._open = False
            self._lib.OX_Close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def publish(self, origin_seq, subject_id, direction, values):
        """Publishes one item; returns its pub_seq (the stored one for a
        repeat of the side's latest item)."""
        v = [float(x) for x in values]
        if len(v) != 6:
            raise ValueError("values needs six numbers")
        return _check("OX_Publish", self._lib.OX_Publish(
            self.side, origin_seq, subject_id, direction, *v))

    def publication_known(self, origin_seq, subject_id, direction, values):
        """The stored pub_seq of the item, or 0 when origin_seq is the next
        one expected."""
        v = [float(x) for x in values]
        if len(v) != 6:
            raise ValueError("values needs six numbers")
        return _check("OX_PublicationKnown", self._lib.OX_PublicationKnown(
            self.side, origin_seq, subject_id, direction, *v))

    def poll_one(self, after):
        """The publication after `after`, or None when none follows yet."""
        pub_seq, subject_id = ctypes.c_int64(), ctypes.c_int64()
        side, direction = ctypes.c_int32(), ctypes.c_int32()
        values = [ctypes.c_double() for _ in range(6)]
        result = _check("OX_Poll", self._lib.OX_Poll(
            self.side, after, ctypes.byref(pub_seq), ctypes.byref(side),
            ctypes.byref(subject_id), ctypes.byref(direction),
            *[ctypes.byref(v) for v in values]))
        if result == NOTHING:
            return None
        return Publication(pub_seq.value, side.value, subject_id.value,
                           direction.value, *[v.value for v in values])

    def poll(self, after=0):
        """Iterates over the merged stream after `after` up to its current
        end. Acknowledging is the caller's part."""
        while True:
            item = self.poll_one(after)
            if item is None:
                return
            yield item
            after = item.pub_seq

    def ack(self, seq):
        """Acknowledges the stream up to `seq` for this side."""
        return _check("OX_Ack", self._lib.OX_Ack(self.side, seq))

    def ready(self):
        """Marks this side as running until close()."""
        return _check("OX_Ready", self._lib.OX_Ready())

    def info(self):
        """(log_stamp, region_stamp, last_pub_seq, peer_ready)."""
        log_stamp, region_stamp, last = (ctypes.c_int64(), ctypes.c_int64(),
                                         ctypes.c_int64())
        peer_ready = ctypes.c_int32()
        _check("OX_Info", self._lib.OX_Info(
            ctypes.byref(log_stamp), ctypes.byref(region_stamp),
            ctypes.byref(last), ctypes.byref(peer_ready)))
        return (log_stamp.value, region_stamp.value, last.value,
                bool(peer_ready.value))


def reserve_magic(library, account, key_text, key_number, preferred_magic,
                  base_dir, allocate=True):
    """The magic number of (key_text, key_number) in `account`: found, or
    reserved now when `allocate` is true. 0 for a lookup of a key without
    one."""
    return _check("OX_MagicReservation", library.OX_MagicReservation(
        _text(account), _text(key_text), key_number, preferred_magic,
        _text(base_dir), 1 if allocate else 0))
