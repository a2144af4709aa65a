# SPDX-License-Identifier: MIT
"""Python access to Zorvane's byte-level codecs: the port protocol's commands
and stream parser, the HID report parsers and SBUS output.

Pure ctypes over the shared library (libzorvane.so.0.1 or Zorvane.dll), found
through the ZORVANE_LIBRARY environment variable (the file or its directory),
next to this package, or (on Linux) on the system's library path.

Arguments are checked here: wrong types raise TypeError, wrong lengths and
out-of-range integers raise ValueError, and nothing invalid reaches the
library.

The library keeps process-wide state in two places, and so does this module:
there is one port stream parser per process (see PortStream) and one SBUS2
end-byte counter per process (see encode_v2).
"""
import ctypes
import operator
import struct
import threading
from dataclasses import dataclass
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from ._library import Channels, GameControllerRecord, PortTable, PortValues, lib, parse_port_data_at

__all__ = [
    "HID_REPORT_LENGTH",
    "SBUS_FRAME_LENGTH",
    "Frame",
    "GameControllerState",
    "PortStream",
    "FrameColumns",
    "RecordingError",
    "convert_std",
    "encode_v1",
    "encode_v2",
    "parse_compatible",
    "parse_game_controller",
    "read_capture",
    "read_recording",
    "request_upload",
    "stop_upload",
]
__version__ = "0.1.0"

HID_REPORT_LENGTH = 19
SBUS_FRAME_LENGTH = 25
_MAX_CHUNK = 255
_FRAME_TAIL = 0x5F

# A new stream: zeros can never start or end a frame, so they settle
# whatever frame the parser holds without decoding anything. The longest
# wait is a head whose header declares 495 payload bytes and nothing more:
# its tail's place is the 496th byte after the header. Any split works.
_RESET_BYTES = 496
_RESET_CHUNK = (ctypes.c_uint8 * 248)()

_unpack_values = struct.Struct("=7H").unpack_from
_unpack_table = struct.Struct("=32H").unpack_from

BytesLike = Union[bytes, bytearray, memoryview]


def _integer(name: str, value: object) -> int:
    # NumPy's integer scalars (np.uint16(600)) are ints by __index__; a
    # float or a bool is not a value here.
    if isinstance(value, bool) or not hasattr(type(value), "__index__") or type(value).__name__.startswith("bool"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return operator.index(value)  # type: ignore[arg-type]


def _byte(name: str, value: object) -> int:
    value = _integer(name, value)
    if not 0 <= value <= 0xFF:
        raise ValueError(f"{name} must be 0 to 255, not {value}")
    return value


def _view(name: str, data: object, what: str) -> memoryview:
    """The buffer of an object that has one (NumPy arrays, array.array,
    memoryview, ctypes arrays): one-dimensional, or refused."""
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be {what}, not {type(data).__name__}") from None
    if view.ndim != 1:
        raise TypeError(f"{name} must be {what}, not a buffer of {view.ndim} dimensions")
    return view


# Struct codes of the integer formats a buffer may hold, after any byte-order mark.
_INTEGER_CODES = frozenset("bBhHiIlLqQnN")
_BYTE_CODES = frozenset("bBc")


def _code(view: memoryview) -> Tuple[str, str]:
    """A buffer's byte order and element code, as struct names them."""
    fmt = view.format
    order = fmt[0] if fmt[:1] in ("@", "=", "<", ">", "!") else "@"
    return order, fmt.lstrip("@=<>!")


def _bytes(name: str, data: object) -> bytes:
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    what = "bytes-like (a buffer of 1-byte elements)"
    with _view(name, data, what) as view:
        if view.itemsize != 1 or _code(view)[1] not in _BYTE_CODES:
            raise TypeError(f"{name} must be {what}, not a buffer of format {view.format!r}")
        return view.tobytes()


def _buffer_ints(name: str, values: object, count: int) -> List[int]:
    what = f"a sequence or buffer of {count} ints"
    with _view(name, values, what) as view:
        order, code = _code(view)
        if code not in _INTEGER_CODES:
            raise TypeError(f"{name} must be {what}, not a buffer of format {view.format!r}")
        if len(view) != count:
            raise ValueError(f"{name} must hold exactly {count} values, not {len(view)}")
        return list(struct.unpack(f"{order}{count}{code}", view.tobytes()))


def _words(name: str, values: object, count: int) -> List[int]:
    # A sequence has an order; a set, a dict or a generator gives no
    # dependable channel order (or is used up), so they are refused. A
    # buffer of integers (a NumPy array of any integer type, array.array)
    # is ordered too, and its values are checked like a list's. Bytes are
    # not values: whether they would be 16 values or 8 words is a guess.
    if isinstance(values, (str, bytes, bytearray)):
        raise TypeError(f"{name} must be a sequence or buffer of {count} ints, not {type(values).__name__}")
    if isinstance(values, Sequence):
        out = list(values)
    else:
        out = _buffer_ints(name, values, count)
    if len(out) != count:
        raise ValueError(f"{name} must hold exactly {count} values, not {len(out)}")
    for k, v in enumerate(out):
        v = out[k] = _integer(f"{name}[{k}]", v)
        if not 0 <= v <= 0xFFFF:
            raise ValueError(f"{name}[{k}] must be 0 to 65535, not {v}")
    return out


def _buffer(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data.ljust(1, b"\0"))


# ---- Port commands -----------------------------------------------------------


def request_upload(param1: int, param2: int) -> bytes:
    """The 7-byte command that starts the device's port-data upload:
    FA E5 02 00 param1 param2 5F."""
    buf = (ctypes.c_uint8 * 7)()
    lib.request_upload_port_data(buf, _byte("param1", param1), _byte("param2", param2))
    return bytes(buf)


def stop_upload() -> bytes:
    """The 5-byte command that stops the upload: FA E4 00 00 5F."""
    buf = (ctypes.c_uint8 * 5)()
    lib.stop_upload_port_data(buf)
    return bytes(buf)


# ---- Port stream -------------------------------------------------------------


class Frame(NamedTuple):
    """Both records as they stood after one decoded port-data frame; None
    for a record no frame has brought yet."""

    values: Optional[Tuple[int, ...]]
    table: Optional[Tuple[int, ...]]


# The library writes a record whole or not at all, but does not say which
# records a frame carried. Until a record first arrives it is handed to the
# parser holding a pattern no device is expected to send, as the tool does;
# any change means a frame wrote it. (A frame carrying exactly this pattern
# would count as received one frame later.)
_UNSEEN = 0xC0DE


def _unseen(record: ctypes.Structure) -> bool:
    return all(word == _UNSEEN for word in record.words)


def _forget(record: ctypes.Structure) -> None:
    record.words[:] = (_UNSEEN,) * len(record.words)


class PortStream:
    """The process's one port stream parser.

    The library reassembles frames in a single process-wide buffer, so there
    is exactly one parser per process: PortStream() always returns the same
    object, and its records (values, table) are None until a frame brings
    them, then keep the last decoded words of each kind. The parser goes on from whatever an earlier
    stream left unfinished: call reset() when a new stream starts (a
    reconnected device, another capture). Feeding it from several threads
    is serialised by a lock.
    """

    _instance: Optional["PortStream"] = None
    _creating = threading.Lock()  # two threads' first calls make one instance
    _values: PortValues
    _table: PortTable
    _have_values: bool
    _have_table: bool
    _lock: threading.Lock

    def __new__(cls) -> "PortStream":
        with cls._creating:
            if cls._instance is None:
                stream = super().__new__(cls)
                stream._values = PortValues()
                stream._table = PortTable()
                stream._forget_records()
                stream._lock = threading.Lock()
                cls._instance = stream
            return cls._instance

    def feed(self, data: BytesLike) -> bool:
        """Feeds received bytes, of any length, split anywhere. Returns True
        exactly when at least one port-data frame (command A5) was taken
        during this call, even one that changed neither record (a short
        payload, or the same words again); values and table then hold the
        last frame's words. Several frames in one call are seen only as the
        last; use frames() to see each."""
        chunk = _bytes("data", data)
        decoded = False
        with self._lock:
            for at in range(0, len(chunk), _MAX_CHUNK):
                part = chunk[at : at + _MAX_CHUNK]
                result = lib.parse_port_data(
                    _buffer(part), len(part), ctypes.byref(self._values), ctypes.byref(self._table)
                )
                if result == 1:
                    self._note_records()
                decoded = decoded or result == 1
        return decoded

    def _forget_records(self) -> None:
        _forget(self._values)
        _forget(self._table)
        self._have_values = self._have_table = False

    def _note_records(self) -> None:
        """After a call that decoded: which records a frame has now brought."""
        self._have_values = self._have_values or not _unseen(self._values)
        self._have_table = self._have_table or not _unseen(self._table)

    def frames(self, data: BytesLike) -> List[Frame]:
        """Feeds received bytes like feed(), and returns a Frame (both
        records) for every port-data frame decoded, in stream order, so a
        logger loses none when one read brings several. All of data is fed
        before this returns, under the lock, so no other thread's feed()
        lands inside it.

        A frame is decided when the byte at its tail's place arrives, and a
        port-data frame only when that byte is 5F; so data is fed up to and
        including each 5F in one call, which shows exactly the frames that
        one byte per call shows, at a fraction of the calls.

        One limit comes from the library: a frame of another command that
        encloses port-data frames holds the search until its own tail
        arrives, and then all the frames inside decode in that one call,
        of which only the last is seen here (the records keep only the last
        of each kind). A device upload never nests frames; only a stream
        that does meets this limit."""
        chunk = _bytes("data", data)
        shown: List[Frame] = []
        if not chunk:
            return shown
        buf = _buffer(chunk)
        base = ctypes.addressof(buf)
        size = len(chunk)
        with self._lock:
            values, table = self._values, self._table
            pv, pt = ctypes.byref(values), ctypes.byref(table)
            at = 0
            while at < size:
                tail = chunk.find(_FRAME_TAIL, at)
                end = size if tail < 0 else tail + 1
                while at < end:  # pieces before the last hold no 5F and decode nothing
                    n = min(end - at, _MAX_CHUNK)
                    if parse_port_data_at(base + at, n, pv, pt):
                        self._note_records()
                        shown.append(
                            Frame(
                                _unpack_values(values) if self._have_values else None,
                                _unpack_table(table) if self._have_table else None,
                            )
                        )
                    at += n
        return shown

    def reset(self) -> None:
        """Starts a new stream, as after reconnecting or before decoding
        another capture: whatever unfinished frame the parser carries is
        dropped without being decoded (else its declared length would hide
        the first frames of the new stream), and values and table are None
        again until a frame brings them. Built from the library's one parser call: 496 zero bytes,
        in two calls of 248, settle any frame it can hold."""
        with self._lock:
            self._reset_locked()

    def _reset_locked(self) -> None:
        for _ in range(_RESET_BYTES // len(_RESET_CHUNK)):
            lib.parse_port_data(_RESET_CHUNK, len(_RESET_CHUNK), None, None)
        self._forget_records()

    def __repr__(self) -> str:
        return f"PortStream(values={self.values}, table={self.table})"

    @property
    def values(self) -> Optional[Tuple[int, ...]]:
        """The 7 port values of the last frame of payload type 0 or 2 (a
        consistent snapshot, never half of one frame and half of another);
        None until such a frame arrives."""
        with self._lock:
            return tuple(self._values.words) if self._have_values else None

    @property
    def table(self) -> Optional[Tuple[int, ...]]:
        """The 32 table words of the last frame of payload type 1 or 2 (a
        consistent snapshot); None until such a frame arrives."""
        with self._lock:
            return tuple(self._table.words) if self._have_table else None


# ---- HID reports -------------------------------------------------------------


@dataclass(frozen=True)
class GameControllerState:
    """The 11 fields unpacked from a game-controller report, in order."""

    fields: Tuple[int, ...]


def parse_game_controller(report: BytesLike) -> Optional[GameControllerState]:
    """Unpacks a 19-byte game-controller report; None if the library refuses
    it (any other length)."""
    data = _bytes("report", report)
    if len(data) > 255:
        return None
    record = GameControllerRecord()
    if not lib.parse_hid_game_controller_device(ctypes.byref(record), _buffer(data), len(data)):
        return None
    return GameControllerState(tuple(record.fields))


def parse_compatible(report: BytesLike) -> Optional[Tuple[int, ...]]:
    """Unpacks a 19-byte compatible-device report (first byte FA) into the 7
    port values; None if the library refuses it."""
    data = _bytes("report", report)
    if len(data) > 255:
        return None
    record = PortValues()
    if not lib.parse_hid_compatible_device(ctypes.byref(record), _buffer(data), len(data)):
        return None
    return tuple(record.words)


# ---- SBUS --------------------------------------------------------------------


def convert_std(values: Sequence[int]) -> List[int]:
    """Scales 16 standard values (0 to 65535; 1200 is full scale) to the bus's
    0 to 2047."""
    src = Channels()
    src.channels[:] = _words("values", values, 16)
    dst = Channels()
    lib.convert_std_sbus_data(ctypes.byref(dst), ctypes.byref(src))
    return list(dst.channels)


def _encode(fn: "ctypes._NamedFuncPointer", channels: Sequence[int], start: int) -> bytes:
    src = Channels()
    src.channels[:] = _words("channels", channels, 16)
    frame = (ctypes.c_uint8 * SBUS_FRAME_LENGTH)()
    frame[0] = _byte("start", start)
    fn(frame, ctypes.byref(src))
    return bytes(frame)


def encode_v1(channels: Sequence[int], start: int = 0x0F) -> bytes:
    """The 25-byte SBUS frame for 16 bus values (above 2047 is sent as 2047),
    ending in 00."""
    return _encode(lib.encode_sbus_data_v1, channels, start)


_v2_lock = threading.Lock()


def encode_v2(channels: Sequence[int], start: int = 0x0F) -> bytes:
    """As encode_v1, but the end byte cycles 04, 14, 24, 34 on a counter that
    the whole process shares (every caller, in Python or not, advances the
    same sequence)."""
    with _v2_lock:
        return _encode(lib.encode_sbus_data_v2, channels, start)


from ._recording import FrameColumns, RecordingError, read_capture, read_recording  # noqa: E402
