"""read_recording and read_capture against the tool's decode --csv of the
same files (ZORVANE_TOOL), and with and without NumPy."""
import io
import os
import random
import struct
import subprocess

import pytest

import zorvane
from zorvane import _recording

TOOL = os.environ.get("ZORVANE_TOOL")
needs_tool = pytest.mark.skipif(not TOOL, reason="ZORVANE_TOOL not set (run through ctest)")
try:
    import numpy  # noqa: F401
    import pandas  # noqa: F401

    have_pandas = True
except ImportError:
    have_pandas = False
needs_pandas = pytest.mark.skipif(not have_pandas, reason="NumPy and pandas are not installed")


def frame(command: int, payload: bytes) -> bytes:
    return struct.pack("<BBH", 0xFA, command, len(payload)) + payload + b"\x5F"


def upload(rng: random.Random, frames: int) -> bytes:
    """A device's upload: values alone first (no table yet), then tables
    alone and both, with 5F inside payloads, another command's frame and
    noise between frames."""
    out = bytearray()
    for n in range(frames):
        kind = 0 if n < frames // 4 else rng.choice((0, 1, 2))
        words = [rng.choice((0x5F5F, rng.randrange(65536))) for _ in range(7)]
        table = [rng.randrange(65536) for _ in range(32)]
        payload = {0: struct.pack("<B7H", 0, *words), 1: struct.pack("<B32H", 1, *table),
                   2: struct.pack("<B7H32H", 2, *words, *table)}[kind]
        out += frame(0xA5, payload)
        if rng.random() < 0.1:
            out += frame(0xB1, bytes(rng.randrange(256) for _ in range(rng.randrange(12))))
        if rng.random() < 0.1:
            out += bytes(rng.randrange(256) for _ in range(rng.randrange(5)))
    return bytes(out)


def recording(rng: random.Random, stream: bytes, newline: str = "\n") -> str:
    """The stream as a monitor records it: reads of any size at rising
    times, the host's writes, comments and blank lines among them."""
    lines = ["zorvane-recording 1 start 2026-12-15T01:06:41.123456Z", "0.000000 tx FAE5020000005F"]
    micros, at = 1734, 0
    while at < len(stream):
        n = rng.choice((0, 1, 3, 20, 64, 300))
        lines.append(f"{micros // 1000000}.{micros % 1000000:06d} rx {stream[at:at + n].hex().upper()}")
        if rng.random() < 0.05:
            lines.append(rng.choice(("", "# a note", f"{micros // 1000000}.{micros % 1000000:06d} tx FAE400005F")))
        at += n
        micros += rng.choice((0, 1, 999, 123457))
    return newline.join(lines) + newline


def tool_csv(path) -> "pandas.DataFrame":  # noqa: F821
    import pandas as pd

    result = subprocess.run([TOOL, "decode", "--csv", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return pd.read_csv(io.StringIO(result.stdout))


def same_as_tool(columns: zorvane.FrameColumns, csv) -> None:
    import pandas as pd

    df = columns.to_pandas()
    assert list(df.columns) == list(csv.columns)
    assert len(df) == len(csv) == len(columns) > 0
    pd.testing.assert_frame_equal(df.astype("float64"), csv.astype("float64"))
    assert str(df["number"].dtype) == "int64" and str(df["value0"].dtype) == "UInt16"


@needs_tool
@pytest.mark.parametrize("seed, newline", [(1, "\n"), (2, "\r\n"), (3, "\n")])
@needs_pandas
def test_a_recording_reads_as_the_tools_csv_shows_it(tmp_path, seed, newline):
    rng = random.Random(seed)
    path = tmp_path / "session.rec"
    path.write_bytes(recording(rng, upload(rng, 400), newline).encode())
    columns = zorvane.read_recording(path)
    same_as_tool(columns, tool_csv(path))
    assert columns.start.isoformat() == "2026-12-15T01:06:41.123456+00:00"
    assert columns["table0"].mask[0] and not columns["value0"].mask.any()  # no table in the first frames


@needs_tool
@needs_pandas
def test_a_capture_reads_as_the_tools_csv_shows_it(tmp_path):
    path = tmp_path / "upload.bin"
    path.write_bytes(upload(random.Random(4), 300))
    columns = zorvane.read_capture(path)
    same_as_tool(columns, tool_csv(path))
    assert columns.start is None


@needs_pandas
def test_without_numpy_the_columns_are_lists_with_none(tmp_path, monkeypatch):
    rng = random.Random(5)
    path = tmp_path / "session.rec"
    path.write_text(recording(rng, upload(rng, 100)))
    arrays = zorvane.read_recording(path)
    monkeypatch.setattr(_recording, "_np", None)
    lists = zorvane.read_recording(path)
    assert len(lists) == len(arrays) and list(lists) == list(arrays) == list(lists.to_pandas().columns)
    for name in lists:
        assert isinstance(lists[name], list), name
        assert lists[name] == arrays[name].tolist() or name == "time" and lists[name] == list(arrays[name]), name
    assert lists["table0"][0] is None
    import pandas as pd

    pd.testing.assert_frame_equal(lists.to_pandas(), arrays.to_pandas())


def test_reading_leaves_a_new_stream_for_port_stream(tmp_path):
    stream = zorvane.PortStream()
    stream.reset()
    stream.feed(frame(0xA5, struct.pack("<B7H", 0, *range(7)))[:-3])  # a frame left unfinished
    path = tmp_path / "a.bin"
    path.write_bytes(frame(0xA5, struct.pack("<B7H", 0, *range(7))))
    assert len(zorvane.read_capture(path)) == 1  # the unfinished frame hides nothing
    assert stream.values is None
    assert stream.frames(frame(0xA5, struct.pack("<B7H", 0, *range(7)))) == [zorvane.Frame(tuple(range(7)), None)]


@needs_pandas
def test_empty_recordings_and_captures_give_no_rows(tmp_path):
    (tmp_path / "r").write_text("zorvane-recording 1 start 2026-12-15T01:06:41.123456Z\n0.000000 tx FA\n")
    (tmp_path / "c").write_bytes(b"")
    for columns in (zorvane.read_recording(tmp_path / "r"), zorvane.read_capture(tmp_path / "c")):
        assert len(columns) == 0 and len(columns.to_pandas()) == 0
        assert list(columns.to_pandas().columns) == list(columns.columns)


HEAD = "zorvane-recording 1 start 2026-12-15T01:06:41.123456Z\n"

# Each file the tool refuses, with the line it names: read_recording says
# exactly what the tool says.
REFUSED = [
    ("", 0),
    ("zorvane-recording", 1),
    ("zorvane-record 1 start 2026-12-15T01:06:41.123456Z\n", 1),
    ("zorvane-recording 2 start 2026-12-15T01:06:41.123456Z\n", 1),
    ("zorvane-recording 1\n", 1),
    ("zorvane-recording 1 start 2026-02-30T01:06:41.123456Z\n", 1),
    ("zorvane-recording 1 start 2026-12-15 01:06:41Z\n", 1),
    (HEAD + "0.000001 rx FA\n0.000002 rx A5", 3),
    (HEAD + "-0.000001 rx FA\n", 2),
    (HEAD + "1.5 rx FA\n", 2),
    (HEAD + "\n# note\n1.000000 rx\n", 4),
    (HEAD + "1000000000000.000000 rx FA\n", 2),
    (HEAD + "0.000002 rx FA\n0.000001 tx FA\n", 3),
    (HEAD + "0.000002 tx FA\n0.000001 rx FA\n", 3),
    (HEAD + "0.000001 RX FA\n", 2),
    (HEAD + "0.000001 rx FA5\n", 2),
    (HEAD + "0.000001 rx FA A5\n", 2),
    (HEAD + "0.000001 rx FAG5\n", 2),
    (HEAD + "0.000001 rx +A\n", 2),
    (HEAD + "0.000001  rx FA\n", 2),
    (HEAD + "0.00000a rx FA\n", 2),
    ("zorvane-recording 1 start 2026-12-15T01:06:41.123456Z link can\n", 1),
    ("zorvane-recording 1 start 2026-12-15T01:06:41.123456Z \n", 1),
]


@needs_tool
@pytest.mark.parametrize("text, line", REFUSED, ids=[f"case{k}" for k in range(len(REFUSED))])
def test_a_file_the_tool_refuses_raises_with_its_line_and_reason(tmp_path, monkeypatch, text, line):
    path = tmp_path / "bad.rec"
    path.write_text(text)
    with pytest.raises(zorvane.RecordingError) as raised:
        zorvane.read_recording(path)
    monkeypatch.setattr(_recording, "_np", None)  # read line by line, as without NumPy
    with pytest.raises(zorvane.RecordingError) as without_numpy:
        zorvane.read_recording(path)
    assert str(without_numpy.value) == str(raised.value)
    assert raised.value.line == line and str(raised.value) == f"{path} line {line}: {raised.value.reason}"
    if not text.startswith("zorvane-recording "):
        return  # the tool reads anything else as a capture of bytes
    result = subprocess.run([TOOL, "decode", str(path)], capture_output=True, text=True)
    assert result.returncode != 0
    assert result.stderr.splitlines()[0] == f"zorvane: {raised.value}"


@pytest.mark.parametrize("numpy", [True, False])
def test_a_line_longer_than_1_mib_is_refused_and_one_of_1_mib_read(tmp_path, monkeypatch, numpy):
    if not numpy:
        monkeypatch.setattr(_recording, "_np", None)
    line = "0.000001 rx " + "FA" * ((1 << 19) - 6)
    assert len(line) == 1 << 20
    (tmp_path / "r").write_text(HEAD + line + "\n")
    assert len(zorvane.read_recording(tmp_path / "r")) == 0
    (tmp_path / "r").write_text(HEAD + line + "FA\n")
    with pytest.raises(zorvane.RecordingError, match="line 2: a line longer than 1048576 characters"):
        zorvane.read_recording(tmp_path / "r")


def test_a_recording_is_not_read_as_a_capture(tmp_path):
    path = tmp_path / "session.rec"
    path.write_text(HEAD)
    with pytest.raises(zorvane.RecordingError, match="read_recording"):
        zorvane.read_capture(path)


class Endless:
    """A file that begins with `head` and goes on with `filler` for ever,
    counting the bytes it gave: a reader that reads it to its end never
    returns."""

    def __init__(self, head: bytes, filler: bytes) -> None:
        self.head, self.filler, self.given = head, filler, 0

    def read(self, n: int = -1) -> bytes:
        assert n >= 0, "asked for the whole of an endless file"
        at = self.given
        out = self.head[at : at + n]
        out += (self.filler * (n // len(self.filler) + 2))[: n - len(out)] if self.filler else b""
        self.given += len(out)
        return out

    def __enter__(self) -> "Endless":
        return self

    def __exit__(self, *exc) -> None:
        pass


MIB = 1 << 20

# Files read_recording refuses before their end: what it says, and at most
# how many bytes it read to say it.
ENDLESS = [
    (b"", b"\0", "line 1: not a recording", 18),
    (b"zorvane-recordin", b"g", "line 1: not a recording", 18),
    (b"zorvane-recording ", b"1", "line 1: a line longer than 1048576 characters", 2 * MIB + 18),
    (HEAD.replace(" 1 ", " 2 ").encode(), b"0.000001 rx FA\n", "line 1: a recording of version 2", MIB + 18),
    (HEAD.encode(), b"FA", "line 2: a line longer than 1048576 characters", 3 * MIB),
    (HEAD.encode() + b"0.000001 rx FA\n" * 3, b"FA", "line 5: a line longer than 1048576 characters", 3 * MIB),
    (HEAD.encode() + b"0.000001 RX FA\n", b"FA", 'line 2: the direction is "RX"', 3 * MIB),
    (HEAD.encode()[:-1] + b" link sbus\n", b"0.000001 rx 0F\n", "is a recording of an SBUS line", MIB + 18),
]


@pytest.mark.parametrize("head, filler, message, most", ENDLESS, ids=[f"case{k}" for k in range(len(ENDLESS))])
def test_a_file_that_is_not_a_recording_is_refused_before_its_end(monkeypatch, head, filler, message, most):
    endless = Endless(head, filler)
    monkeypatch.setattr(_recording, "open", lambda name, mode: endless, raising=False)
    with pytest.raises(zorvane.RecordingError, match=message.replace("(", r"\(")) as raised:
        zorvane.read_recording("endless")
    assert endless.given <= most
    assert str(raised.value).startswith("endless ")


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="no /dev/zero")
def test_dev_zero_is_refused_from_its_first_bytes():
    with pytest.raises(zorvane.RecordingError, match="/dev/zero line 1: not a recording"):
        zorvane.read_recording("/dev/zero")


def test_a_recording_is_refused_as_a_capture_from_its_first_bytes(monkeypatch):
    endless = Endless(HEAD.encode(), b"0.000001 rx FA\n")
    monkeypatch.setattr(_recording, "open", lambda name, mode: endless, raising=False)
    with pytest.raises(zorvane.RecordingError, match="read_recording"):
        zorvane.read_capture("endless")
    assert endless.given == len("zorvane-recording ")


@needs_tool
def test_an_sbus_recording_is_refused_as_the_tool_refuses_it(tmp_path):
    path = tmp_path / "sbus.rec"
    path.write_text(HEAD[:-1] + " link sbus\n0.000001 rx 0F\n")
    with pytest.raises(zorvane.RecordingError) as raised:
        zorvane.read_recording(path)
    assert raised.value.line == 1
    result = subprocess.run([TOOL, "decode", str(path)], capture_output=True, text=True)
    assert result.returncode != 0
    assert result.stderr.splitlines()[0] == f"zorvane: {raised.value}"
