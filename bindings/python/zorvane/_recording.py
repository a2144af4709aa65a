# SPDX-License-Identifier: MIT
"""Recordings (zorvane monitor --record) and binary captures decoded into
columns, one entry per port-data frame, as `zorvane decode --csv` shows them.

A recording is read by the tool's rules: the first line names the format
(version 1) and the UTC time of time zero; each later line is an event,
"SECONDS rx|tx HEX" with six decimals, times never going back; empty lines
and lines starting with # are skipped; every line ends in a newline. Only
the rx events are the device's stream. A frame's time is that of the read
that brought its last byte, counted from the first read; its offset is the
stream's bytes up to and including that byte."""
from __future__ import annotations

import binascii
import bisect
import ctypes
import os
import re
from array import array
from itertools import accumulate
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from ._library import lib

try:
    import numpy as _np
except ImportError:  # NumPy is optional: plain lists then
    _np = None

PathLike = Union[str, "os.PathLike[str]"]

MAGIC = "zorvane-recording "
VERSION = 1
_MAX_LINE = 1 << 20
_SBUS_LINK = "link sbus"  # all a first line may end in after its time: a recording of an SBUS line
_MAX_CHUNK = 255
_TAIL = 0x5F
_UNSEEN = 0xC0DE  # as PortStream: a record no frame has written yet
_WORDS = 7 + 32  # each frame's records, as 16-bit words

COLUMNS: Tuple[str, ...] = (
    ("number", "time", "offset")
    + tuple(f"value{k}" for k in range(7))
    + tuple(f"table{k}" for k in range(32))
)

# A recording's lines the tool accepts after the first: an event, or an
# empty line or a comment. A file whose every line is one of these is read
# by two passes of these patterns; any other goes line by line, which finds
# the tool's reason.
_EVENTS = re.compile(rb"^([0-9]{1,12})\.([0-9]{6}) ([rt])x ((?:[0-9A-Fa-f]{2})*)\r?$", re.M)
_SKIPPED = re.compile(rb"^(?:#.*|\r?)$", re.M)
_WALL = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\.([0-9]{6})Z")


class RecordingError(ValueError):
    """A file read_recording cannot read: `line` is its line number (1 is
    the first; 0 for an empty file), `reason` what is wrong there. The
    message is the tool's: "PATH line N: reason", or for a recording of an
    SBUS line "PATH is a recording of an SBUS line: decode --sbus reads it"."""

    def __init__(self, path: str, line: int, reason: str, message: Optional[str] = None) -> None:
        super().__init__(message or f"{path} line {line}: {reason}")
        self.path = path
        self.line = line
        self.reason = reason


def _seconds_text(micros: int) -> str:
    return f"{micros // 1000000}.{micros % 1000000:06d}"


def _parse_micros(text: str) -> Optional[int]:
    point = text.find(".")
    if point <= 0 or point > 12 or len(text) != point + 7:
        return None
    digits = text[:point] + text[point + 1 :]
    if not digits.isascii() or not digits.isdigit():
        return None
    return int(digits)


def _event_error(line: str, last: int) -> Tuple[str, Optional[int]]:
    """The tool's reason for refusing an event line, checked in the tool's
    order (`last`: the event before's time); or no reason and the line's
    time when it is an event."""
    space1 = line.find(" ")
    space2 = -1 if space1 < 0 else line.find(" ", space1 + 1)
    seconds = line if space1 < 0 else line[:space1]
    if seconds.startswith("-"):
        return f"the time {seconds} is negative; a recording's times count up from zero", None
    micros = _parse_micros(seconds)
    if space2 < 0 or micros is None:
        return 'expected "SECONDS rx|tx HEX"', None
    if micros < last:
        return (
            f"the time {seconds} is before the event before it, at {_seconds_text(last)}; "
            "a recording's times never go back"
        ), None
    direction = line[space1 + 1 : space2]
    if direction not in ("rx", "tx"):
        return f'the direction is "{direction}", not rx or tx', None
    digits = line[space2 + 1 :]
    if len(digits) % 2:
        return "an odd number of hex digits", None
    for k in range(0, len(digits), 2):
        pair = digits[k : k + 2]
        if any(c not in "0123456789abcdefABCDEF" for c in pair):
            return f'"{pair}" is not a hex byte', None
    return "", micros


def _wall_start(rest: str) -> Optional[datetime]:
    match = _WALL.fullmatch(rest)
    if not match:
        return None
    y, mo, d, h, mi, s, us = (int(g) for g in match.groups())
    try:
        return datetime(y, mo, d, h, mi, s, us, tzinfo=timezone.utc)
    except ValueError:  # a day or an hour past its range: not a time the tool writes
        return None


def _header(path: str, header: str) -> datetime:
    """The recording's time zero, from its first line (without its newline)."""
    header = header[:-1] if header.endswith("\r") else header
    rest = header[len(MAGIC) :]
    version = rest.split(" ", 1)[0]
    if version != str(VERSION):
        raise RecordingError(path, 1, f"a recording of version {version}; this zorvane reads version {VERSION}")
    anchor = rest.find(" start ")
    time = "" if anchor < 0 else rest[anchor + len(" start ") :]
    time, space, link = time.partition(" ")
    start = _wall_start(time)
    if start is None:
        raise RecordingError(path, 1, 'its first line has no start time ("start YYYY-MM-DDTHH:MM:SS.ffffffZ")')
    if space and link != _SBUS_LINK:
        why = f'its first line ends in "{link}" after the start time; only "{_SBUS_LINK}" may follow it'
        raise RecordingError(path, 1, why)
    if link:
        why = "a recording of an SBUS line: decode --sbus reads it"
        raise RecordingError(path, 1, why, f"{path} is {why}")
    return start


def _read_lines(path: str, f: Any) -> Tuple[datetime, bytes]:
    """A recording's time zero and the lines after its first, read a block
    at a time: a file that is not a recording is refused after its first
    bytes, a first line the tool refuses once it has been read, and a line
    that outgrows the limit once that much of it has been: none of them is
    read to its end."""
    magic = MAGIC.encode()
    raw = bytearray(f.read(len(magic)))
    if raw != magic:
        why = f'not a recording (its first line does not begin "{MAGIC}")'
        raise RecordingError(path, 1 if raw else 0, why)
    start: Optional[datetime] = None
    header_end = -1
    line_start, number = 0, 1  # where the line being read starts, and its number
    while True:
        block = f.read(_MAX_LINE)
        old = len(raw)
        raw += block
        newline = raw.find(b"\n", old)
        if newline >= 0:
            if newline - line_start > _MAX_LINE:
                _refuse_long(path, raw, header_end, line_start, number)
            if start is None:
                header_end = newline
                start = _header(path, raw[:newline].decode("latin-1"))
            number += raw.count(b"\n", newline + 1) + 1  # the lines inside one block are within the limit
            line_start = raw.rfind(b"\n") + 1
        if len(raw) - line_start > _MAX_LINE:
            _refuse_long(path, raw, header_end, line_start, number)
        if not block:
            break
    if start is None:
        raise RecordingError(path, 1, "cut short: the last line ends without a newline")
    return start, bytes(memoryview(raw)[header_end + 1 :])


def _refuse_long(path: str, raw: bytearray, header_end: int, line_start: int, number: int) -> None:
    """Refuses line `number`, starting at line_start, as too long; unless a
    line before it is refused first, as the tool reads them in order."""
    if header_end >= 0:
        _refuse_line_by_line(path, bytes(raw[header_end + 1 : line_start]), complete=True)
    raise RecordingError(path, number, f"a line longer than {_MAX_LINE} characters")


def _refuse_line_by_line(path: str, body: bytes, complete: bool = False) -> None:
    """Raises the tool's reason for the first line it refuses in body (the
    lines after the first). complete: body is the lines before one refused
    for another reason, and may all be fine."""
    lines = body.decode("latin-1").split("\n")
    if lines[-1]:
        number = len(lines) + 1  # the body starts on the second line
        if len(lines[-1]) > _MAX_LINE:
            raise RecordingError(path, number, f"a line longer than {_MAX_LINE} characters")
        raise RecordingError(path, number, "cut short: the last line ends without a newline")
    last = 0
    for number, line in enumerate(lines[:-1], 2):
        if len(line) > _MAX_LINE:
            raise RecordingError(path, number, f"a line longer than {_MAX_LINE} characters")
        if line.endswith("\r"):
            line = line[:-1]
        if not line or line[0] == "#":
            continue
        reason, micros = _event_error(line, last)
        if reason:
            raise RecordingError(path, number, reason)
        last = micros if micros is not None else last
    if complete:
        return
    raise AssertionError("a recording's lines refused as a whole but each accepted")


def _events_by_lines(body: bytes) -> Optional[Tuple[Any, List[bytes]]]:
    """Without NumPy: the rx events' times and hex, or None if some line
    is neither an event nor skipped, or a time goes back."""
    events = _EVENTS.findall(body)
    # Every line an event, empty or a comment: the counts tell, as the end
    # of the text (after its last newline) is one more empty match.
    if len(events) + len(_SKIPPED.findall(body)) - 1 != body.count(b"\n"):
        return None
    if len(body) > _MAX_LINE and max(map(len, body.split(b"\n"))) > _MAX_LINE:
        return None
    micros = [int(e[0]) * 1000000 + int(e[1]) for e in events]
    if not all(a <= b for a, b in zip(micros, micros[1:])):
        return None
    rx = [e[2] == b"r" for e in events]
    return [m for m, r in zip(micros, rx) if r], [e[3] for e, r in zip(events, rx) if r]


def _events_by_arrays(body: bytes) -> Optional[Tuple[Any, Any, bytes]]:
    """With NumPy: the rx events' times, the stream's length after each,
    and their bytes as hex; or None if some line is neither an event nor
    skipped, or a time goes back. Every line is checked at once, position
    by position, rather than one by one."""
    np = _np
    if not body:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), b""
    a = np.frombuffer(body, dtype=np.uint8)
    newlines = np.flatnonzero(a == 10)
    starts = np.concatenate(([0], newlines[:-1] + 1)).astype(np.int64)
    stops = newlines - ((newlines > starts) & (a[newlines - 1] == 13))  # one CR before LF is not the line's
    event = (stops > starts) & (a[np.minimum(starts, len(a) - 1)] != ord("#"))
    if (newlines - starts > _MAX_LINE).any():
        return None
    s, e = starts[event], stops[event]
    spaces = np.flatnonzero(a == 32)
    k = np.searchsorted(spaces, s)  # each line's first space
    if len(k) and k.max() >= len(spaces):
        return None
    fs = spaces[k] if len(k) else s
    # "SECONDS rx HEX": a time of 1 to 12 digits, a point and six, then " rx " or " tx ".
    if not (fs + 4 <= e).all() or not ((fs - s >= 8) & (fs - s <= 19)).all():
        return None
    direction = a[fs + 1]
    if not (((direction == ord("r")) | (direction == ord("t"))) & (a[fs + 2] == ord("x")) & (a[fs + 3] == 32)).all():
        return None
    if not (a[fs - 7] == ord(".")).all():
        return None
    micros = np.zeros(len(s), dtype=np.int64)
    widest = int((fs - s).max()) if len(s) else 8  # the longest time's characters
    for j in range(widest - 1):
        at = fs - 1 - j - (j >= 6)  # six decimals, the point, then the whole seconds
        inside = at >= s
        c = a[np.where(inside, at, fs - 1)].astype(np.int64) - ord("0")
        if not ((c >= 0) & (c <= 9) | ~inside).all():
            return None
        micros += np.where(inside, c, 0) * 10**j
    if len(micros) and (micros[1:] < micros[:-1]).any():
        return None
    hex_from, length = fs + 4, e - fs - 4
    if (length % 2).any():
        return None
    rx = direction == ord("r")
    # The rx lines' hex, gathered by a mask: +1 where each starts, -1 where
    # it ends, summed along the text. The host's few writes are checked one
    # by one. Reading as hex refuses any other character.
    full = rx & (length > 0)
    marks = np.zeros(len(a) + 1, dtype=np.int8)
    marks[hex_from[full]] = 1
    marks[e[full]] = -1
    written = zip(hex_from[~rx].tolist(), e[~rx].tolist())
    try:
        binascii.a2b_hex(b"".join([body[f:t] for f, t in written]))
        stream = binascii.a2b_hex(a[np.cumsum(marks[:-1], dtype=np.int8).view(bool)].tobytes())
    except binascii.Error:
        return None
    return micros[rx], np.cumsum(length[rx] // 2), stream


def _read_stream(path: str, f: Any) -> Tuple[datetime, Any, Any, bytes]:
    """The recording's time zero, its rx events' times (microseconds), the
    stream's length after each, and the stream."""
    start, body = _read_lines(path, f)
    if body and not body.endswith(b"\n"):
        _refuse_line_by_line(path, body)
    if _np is not None:
        found = _events_by_arrays(body)
        if found is None:
            _refuse_line_by_line(path, body)
        return (start, *found)
    by_lines = _events_by_lines(body)
    if by_lines is None:
        _refuse_line_by_line(path, body)
    times, hexes = by_lines
    return start, times, list(accumulate(len(h) // 2 for h in hexes)), binascii.a2b_hex(b"".join(hexes))


def _first_written(records: bytearray, frames: int, at: int, unseen: bytes) -> int:
    """The first frame whose record (at `at` in each frame's words) a frame
    wrote: until then it holds the pattern it was handed. frames if none."""
    size = 2 * _WORDS
    for k in range(frames):
        if records[k * size + at : k * size + at + len(unseen)] != unseen:
            return k
    return frames


# parse_port_data with every pointer an address: the chunk's inside the
# stream's one copy, and the records' inside one array.
_parse_at = ctypes.CFUNCTYPE(ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_void_p)(
    ("parse_port_data", lib)
)


def _call_ends(stream: bytes) -> Iterable[int]:
    """Where each call ends: just past each 5F, and at the stream's end."""
    size = len(stream)
    if _np is not None:
        ends = (_np.flatnonzero(_np.frombuffer(stream, dtype=_np.uint8) == _TAIL) + 1).tolist()
    else:
        ends, at = [], stream.find(_TAIL)
        while at >= 0:
            ends.append(at + 1)
            at = stream.find(_TAIL, at + 1)
    if not ends or ends[-1] != size:
        ends.append(size)
    return ends if size else []


def _decode(stream: bytes) -> Tuple[bytearray, "array[int]", int, int]:
    """Every port-data frame of one stream: both records of each (as words,
    values then table), the offset just past its last byte, and the index of
    the first frame that held values and of the first that held a table
    (the frame count if none did). Fed as the tool feeds it: up to and
    including each 5F in one call, in pieces of at most 255 bytes, so each
    frame is seen even when one read brings several.

    The library has one parser per process: this holds PortStream's lock,
    starts a new stream, and leaves the parser reset for the next user."""
    from . import PortStream

    port = PortStream()
    # Both records side by side, so each frame's are kept by one append.
    records = (ctypes.c_uint16 * _WORDS)()
    # Handed to the parser holding a pattern, as PortStream does: a record
    # no frame has written yet still holds it.
    records[:] = (_UNSEEN,) * _WORDS
    unseen_values, unseen_table = bytes(records)[:14], bytes(records)[14:]
    pv = ctypes.addressof(records)
    pt = pv + 14
    out = bytearray()
    offsets = array("q")
    record = offsets.append
    size = len(stream)
    buf = (ctypes.c_uint8 * max(size, 1)).from_buffer_copy(stream.ljust(1, b"\0"))
    base = ctypes.addressof(buf)
    parse = _parse_at
    with port._lock:
        port._reset_locked()
        try:
            at = 0
            for end in _call_ends(stream):
                while end - at > _MAX_CHUNK:  # pieces before the last hold no 5F and decode nothing
                    if parse(base + at, _MAX_CHUNK, pv, pt):
                        out += records
                        record(at + _MAX_CHUNK)
                    at += _MAX_CHUNK
                if parse(base + at, end - at, pv, pt):
                    out += records
                    record(end)
                at = end
        finally:
            port._reset_locked()
    frames = len(offsets)
    return (
        out,
        offsets,
        _first_written(out, frames, 0, unseen_values),
        _first_written(out, frames, 14, unseen_table),
    )


class FrameColumns:
    """Decoded frames as columns, named as in `zorvane decode --csv`:
    number, time, offset, value0 to value6, table0 to table31.

    With NumPy: number and offset are int64 arrays, time float64 seconds
    since the first read (NaN for a capture, whose bytes carry no time), and
    each value and table column a masked uint16 array, masked where no frame
    had brought that record yet. Without NumPy: lists, with None for those.
    len() is the number of frames; iterating gives the column names; `start`
    is the recording's time zero (UTC), None for a capture."""

    def __init__(self, columns: Dict[str, Any], frames: int, start: Optional[datetime]) -> None:
        self._columns = columns
        self._frames = frames
        self.start = start

    @property
    def columns(self) -> Tuple[str, ...]:
        return COLUMNS

    def __len__(self) -> int:
        return self._frames

    def __iter__(self) -> Iterator[str]:
        return iter(COLUMNS)

    def __getitem__(self, name: str) -> Any:
        return self._columns[name]

    def __repr__(self) -> str:
        return f"FrameColumns({self._frames} frames, columns {', '.join(COLUMNS[:4])}, ..., table31)"

    def to_pandas(self) -> Any:
        """A DataFrame with the CSV's columns in its order: number and offset
        int64, time float64 (NaN without a time), the records UInt16 with
        <NA> where no frame had brought one yet. Needs pandas."""
        import numpy as np
        import pandas as pd

        data: Dict[str, Any] = {}
        for name in COLUMNS:
            column = self._columns[name]
            if name in ("number", "offset"):
                data[name] = np.asarray(column, dtype=np.int64)
            elif name == "time":
                times = [np.nan if t is None else t for t in column] if isinstance(column, list) else column
                data[name] = np.array(times, dtype=np.float64)
            else:
                data[name] = _nullable(pd, np, column)
        return pd.DataFrame(data)  # in COLUMNS order; naming them again would convert each column


def _nullable(pd: Any, np: Any, column: Any) -> Any:
    """A record's column as pandas' UInt16, <NA> before the record's first frame."""
    if isinstance(column, np.ma.MaskedArray):
        return pd.arrays.IntegerArray(column.data.astype(np.uint16), np.ma.getmaskarray(column).copy())
    mask = np.fromiter((v is None for v in column), dtype=bool, count=len(column))
    data = np.fromiter((0 if v is None else v for v in column), dtype=np.uint16, count=len(column))
    return pd.arrays.IntegerArray(data, mask)


def _columns(
    records: bytearray,
    offsets: "array[int]",
    frames: int,
    firsts: Tuple[int, int],
    times: Optional[Sequence[Optional[float]]],
) -> Dict[str, Any]:
    first_values, first_table = firsts
    out: Dict[str, Any] = {}
    if _np is not None:
        words = _np.frombuffer(records, dtype=_np.uint16).reshape(frames, _WORDS)
        out["number"] = _np.arange(1, frames + 1, dtype=_np.int64)
        out["time"] = _np.full(frames, _np.nan) if times is None else _np.asarray(times, dtype=_np.float64)
        out["offset"] = _np.frombuffer(offsets, dtype=_np.int64).copy() if frames else _np.zeros(0, _np.int64)
        masks = [_np.arange(frames) < first for first in (first_values, first_table)]
        for k in range(_WORDS):
            name = f"value{k}" if k < 7 else f"table{k - 7}"
            mask = masks[0] if k < 7 else masks[1]
            out[name] = _np.ma.MaskedArray(words[:, k], mask=mask.copy())  # a view of the records
        return out
    words = array("H", bytes(records))
    out["number"] = list(range(1, frames + 1))
    out["time"] = [None] * frames if times is None else list(times)
    out["offset"] = offsets.tolist()
    for k in range(_WORDS):
        name = f"value{k}" if k < 7 else f"table{k - 7}"
        first = first_values if k < 7 else first_table
        column: List[Optional[int]] = words[k::_WORDS].tolist()
        column[:first] = [None] * min(first, frames)
        out[name] = column
    return out


def _frame_times(event_times: List[int], event_ends: List[int], offsets: "array[int]") -> Any:
    """Each frame's time: its last byte's read, in seconds since the first read."""
    if not len(offsets):
        return []
    first = event_times[0]
    if _np is not None:
        ends = _np.asarray(event_ends, dtype=_np.int64)
        at = _np.searchsorted(ends, _np.frombuffer(offsets, dtype=_np.int64) - 1, side="right")
        return (event_times[at] - first) / 1_000_000
    return [(event_times[bisect.bisect_right(event_ends, o - 1)] - first) / 1_000_000 for o in offsets]


def read_recording(path: PathLike) -> FrameColumns:
    """The port-data frames of a recording (zorvane monitor --record FILE)
    as columns, exactly the rows `zorvane decode --csv FILE` prints: see
    FrameColumns. Raises RecordingError (a ValueError) naming the line and
    the reason for a file the tool would refuse, OSError for one that cannot
    be read. Uses the process's one port parser, which it leaves reset."""
    name = os.fspath(path)
    with open(name, "rb") as f:
        start, times, ends, stream = _read_stream(name, f)
    records, offsets, first_values, first_table = _decode(stream)
    frames = len(offsets)
    frame_times = _frame_times(times, ends, offsets)
    return FrameColumns(_columns(records, offsets, frames, (first_values, first_table), frame_times), frames, start)


def read_capture(path: PathLike) -> FrameColumns:
    """The port-data frames of a binary capture (the bytes a port gave, as
    `zorvane decode FILE` reads a file) as columns: see FrameColumns. Its
    bytes carry no time: time is NaN (None without NumPy). A recording is
    refused with a RecordingError: read it with read_recording."""
    name = os.fspath(path)
    with open(name, "rb") as f:
        raw = f.read(len(MAGIC))  # a recording is known by its first bytes, before the rest is read
        if raw == MAGIC.encode():
            raise RecordingError(name, 1, "a recording, not a capture: read it with read_recording")
        raw += f.read()
    records, offsets, first_values, first_table = _decode(raw)
    frames = len(offsets)
    return FrameColumns(_columns(records, offsets, frames, (first_values, first_table), None), frames, None)
