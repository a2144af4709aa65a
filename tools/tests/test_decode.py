"""End to end tests of `zorvane decode`: streams and resets, the frame
reader's feeding, hex in its forms and at any size, terminals, and inputs
that hold no frame. Run like test_tool.py, against the Linux tool and
zorvane.exe under Wine."""
import ctypes
import json
import os
import random
import re
import resource
import select
import shlex
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

from test_tool import (DATA, TOOL, WINDOWS, both_frame, command, frame, linux_only, one_line_error, run,
                       start, values_frame)

GOLDEN = (DATA / "capture.frames.jsonl").read_text()  # decode capture.bin, byte for byte


def untimed(text: str) -> str:
    """JSON lines with their times as a file's are (null), to compare with GOLDEN."""
    return re.sub(r'"time":("[^"]*"|[^,]*)', '"time":null', text)


def records_only(text: str) -> list:
    """Each JSON line's records, a record not yet received as the zeros the library starts from."""
    frames = [json.loads(line) for line in text.splitlines()]
    return [json.dumps({"values": f["values"] or [0] * 7, "table": f["table"] or [0] * 32},
                       separators=(",", ":")) for f in frames]


def offsets(text: str) -> list:
    """Each JSON line's offset: where in its input the frame ended."""
    return [json.loads(line)["offset"] for line in text.splitlines()]
CAPTURE = (DATA / "capture.bin").read_bytes()
STALE_HEAD = bytes.fromhex("FAA51000")  # a head whose 16 bytes never come


def other_frame(command_code: int, payload: bytes) -> bytes:
    return struct.pack("<BBH", 0xFA, command_code, len(payload)) + payload + b"\x5f"


def hexdump_row(offset: int, data: bytes) -> str:
    text = "".join(chr(b) if 0x20 <= b < 0x7F else "." for b in data)
    return f"{offset:08x}  " + " ".join(f"{b:02x}" for b in data) + f"  |{text}|\n"


# ---- Streams: each input is a new one ---------------------------------------


def test_each_input_starts_a_new_stream(tmp_path):
    stale = tmp_path / "stale.bin"
    stale.write_bytes(STALE_HEAD)
    out = run("decode", str(stale), str(DATA / "capture.bin"))
    assert untimed(out.stdout) == GOLDEN  # all 100 frames: the stale head was dropped before the capture
    assert f"{stale} ends inside an unfinished frame" in out.stderr
    assert f"{stale}: 4 bytes read, no frame found" in out.stderr
    assert out.returncode == 1  # one input held no frame


def test_one_stream_keeps_what_its_bytes_say():
    """Concatenated, the two are one stream: the stale head takes the bytes
    it declares, and the first frame with them (the way to keep every frame
    is to name the captures as separate inputs)."""
    out = run("decode", input=STALE_HEAD + CAPTURE, text=False)
    assert out.returncode == 0
    assert records_only(out.stdout.decode()) == records_only(GOLDEN)[1:]
    assert offsets(out.stdout.decode()) == [at + len(STALE_HEAD) for at in offsets(GOLDEN)[1:]]  # one stream


# ---- Times: only where the input has them ------------------------------------


@pytest.mark.parametrize(
    "args, stdin",
    [
        ([str(DATA / "capture.bin")], None),
        ([], DATA / "capture.bin"),  # standard input, a file
        (["--time", "absolute", str(DATA / "capture.bin")], None),
        (["--hex", str(DATA / "capture.hex")], None),
        (["--hex", "-"], DATA / "capture.hex"),
        (["--hex", "-"], "pipe"),  # a dump was written out before it was read, however it comes
    ],
    ids=["file", "stdin-file", "absolute", "hex-file", "hex-stdin-file", "hex-pipe"],
)
def test_an_input_without_arrival_times_has_null_times_and_decodes_the_same_every_run(args, stdin):
    """The moment a file's bytes are read says nothing about them: each run
    gives the same lines, time null, and so can be diffed."""
    outputs = []
    for _ in range(2):
        if stdin == "pipe":
            out = run("decode", *args, input=(DATA / "capture.hex").read_text())
        elif stdin:
            with open(stdin, "rb") as f:
                out = run("decode", *args, stdin=f)
        else:
            out = run("decode", *args)
        assert out.returncode == 0, out.stderr
        outputs.append(out.stdout)
    assert outputs[0] == outputs[1] == GOLDEN
    assert all(json.loads(line)["time"] is None for line in GOLDEN.splitlines())


def test_a_pipe_keeps_the_times_its_bytes_were_read_at():
    proc = start("decode", stdin=subprocess.PIPE, text=False)
    try:
        proc.stdin.write(values_frame([1] * 7))
        proc.stdin.flush()
        first = read_json_line(proc, 10)
        time.sleep(0.3)  # the second frame cannot arrive sooner than this after the first
        proc.stdin.write(values_frame([2] * 7))
        proc.stdin.close()
        second = read_json_line(proc, 10)
        assert proc.wait(10) == 0
    finally:
        proc.kill()
    assert 0 <= first["time"] and second["time"] - first["time"] >= 0.3
    assert [first["offset"], second["offset"]] == [20, 40]


# ---- Offsets -------------------------------------------------------------------


def test_the_readme_finds_a_frame_in_its_capture_by_its_offset():
    """The README's example, run as it is written (from the top of the tree)."""
    root = DATA.parents[2]
    block = re.search(r"```console\n(\$ zorvane decode [^\n]*\n.*?)```", (root / "README.md").read_text(), re.S)
    assert block and "xxd -s" in block.group(1)
    steps = re.findall(r"^\$ (.*)\n((?:[^$].*\n)*)", block.group(1), re.M)
    assert len(steps) == 2
    tool = " ".join(shlex.quote(word) for word in command())
    for line, shown in steps:
        out = subprocess.run(["bash", "-c", "set -o pipefail; " + re.sub(r"^zorvane ", tool + " ", line)],
                             cwd=root, capture_output=True, text=True, timeout=20)
        assert out.returncode == 0 and out.stdout == shown, (line, out.stderr)


# ---- Feeding up to each 5F ---------------------------------------------------


def test_every_frame_of_a_read_is_shown_whatever_the_bytes_around_it():
    frames = [values_frame([k, 0x5F5F, 0xFA5F, 0x01FA, 0x5FFA, k, k]) for k in range(1, 6)]
    noise = [b"", b"\x5f\x5f", b"\xfa", b"\x00\xfa\x01", b"\xfa\xa5\x00"]
    data = b"".join(n + f for n, f in zip(noise, frames))
    out = run("decode", input=data, text=False)
    assert [json.loads(line)["values"][0] for line in out.stdout.splitlines()] == [1, 2, 3, 4, 5]


class OneBytePerCall:
    """The library the tool runs on, fed one byte per call: what every frame
    looks like when no call can decode two."""

    def __init__(self, library):
        self.lib = ctypes.CDLL(str(library))
        self.lib.parse_port_data.restype = ctypes.c_uint8
        self.lib.parse_port_data.argtypes = [ctypes.c_char_p, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_void_p]

    def lines(self, stream: bytes) -> list:
        for _ in range(496):  # a new stream, as decode starts each input
            self.lib.parse_port_data(b"\x00", 1, None, None)
        values, table = (ctypes.c_uint16 * 7)(), (ctypes.c_uint16 * 32)()
        shown = []
        for at, b in enumerate(stream):
            if self.lib.parse_port_data(bytes([b]), 1, ctypes.byref(values), ctypes.byref(table)):
                shown.append((json.dumps(record(values, table), separators=(",", ":")), at + 1))
        return shown


def record(values, table) -> dict:
    return {"values": list(values), "table": list(table)}


def adversarial_stream(rng: random.Random) -> bytes:
    """Frames nested in frames of other commands (some with wrong tails),
    port-data frames holding 5F and FA, heads at the edge of what fits,
    runs of 5F and FA, and noise of the bytes that matter."""
    alphabet = [0xFA, 0x5F, 0xA5, 0xE5, 0x00, 0x01, 0x10]
    word = lambda: rng.choice(alphabet) | rng.choice(alphabet) << 8
    s = b""
    for _ in range(rng.randrange(4, 20)):
        kind = rng.randrange(6)
        if kind == 0:
            f = values_frame([word() for _ in range(7)])
            for _ in range(rng.randrange(1, 4)):
                f = other_frame(rng.choice([0x10, 0x11, 0xA5]), values_frame([word() for _ in range(7)]) + f)
                if rng.random() < 0.3:
                    f = f[:-1] + bytes([rng.choice(alphabet)])
            s += f
        elif kind == 1:
            s += frame(bytes([rng.randrange(3)]) + bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 70))))
        elif kind == 2:
            s += struct.pack("<BBH", 0xFA, 0xA5, rng.choice([495, 496, 0x01FA]))
        elif kind == 3:
            s += bytes([rng.choice([0x5F, 0xFA])]) * rng.randrange(1, 12)
        elif kind == 4:
            s += frame(bytes([2]) + bytes(rng.choice(alphabet) for _ in range(78)))
        else:
            s += bytes(rng.choice(alphabet) for _ in range(rng.randrange(40)))
    return s


LIBRARY = Path(TOOL).resolve().parent.parent / "lib" / "libzorvane.so"
# The sanitizer build's test runs set ASAN_OPTIONS: its shared object cannot
# be loaded into this Python, and its shadow memory cannot live under a small
# address-space limit.
SANITIZED = "ASAN_OPTIONS" in os.environ


@pytest.mark.skipif(WINDOWS or SANITIZED or not LIBRARY.exists(),
                    reason="loads the tool's own shared object: a Linux build tree without sanitizers")
def test_feeding_up_to_each_5f_shows_what_one_byte_per_call_shows(tmp_path):
    """The same frames, each at the offset just past the byte whose call
    decoded it, however the reads are cut (a recording's reads)."""
    reference = OneBytePerCall(LIBRARY)
    rng = random.Random(20)
    paths, recordings, want = [], [], []
    for k in range(300):
        stream = adversarial_stream(rng)
        paths.append(tmp_path / f"{k}.bin")
        paths[-1].write_bytes(stream)
        recordings.append(tmp_path / f"{k}.zrec")
        recordings[-1].write_text(recording_of(stream, rng))
        want += reference.lines(stream)
    for inputs in (paths, recordings):
        out = run("decode", *map(str, inputs), timeout=60)
        assert out.returncode in (0, 1), out.stderr
        got = list(zip(records_only(out.stdout), offsets(out.stdout)))
        assert len(got) == len(want) and got == want
        assert "closed a frame of another command" in out.stderr  # the streams nest frames


def recording_of(stream: bytes, rng: random.Random) -> str:
    """The stream as a recording's reads, cut at random places (now and then after every byte)."""
    if rng.random() < 0.2:
        cuts = list(range(1, len(stream)))
    else:
        cuts = sorted(rng.sample(range(1, len(stream)), min(len(stream) - 1, rng.randrange(40))))
    text = "zorvane-recording 1 start 2026-01-02T03:04:05.000000Z\n0.000000 tx FAE5020000005F\n"
    for k, (a, b) in enumerate(zip([0] + cuts, cuts + [len(stream)])):
        text += f"{(k + 1) / 1000:.6f} rx {stream[a:b].hex().upper()}\n"
    return text


def clean_stream(rng: random.Random) -> tuple:
    """Port-data frames of each type, their words full of 5F, with noise
    between that holds 5F but no head byte; and after each frame, where it
    ends, its bytes and the records its line shows."""
    alphabet = [0x5F, 0x00, 0x01, 0xA5, 0xE5, 0x7F]
    word = lambda: rng.choice(alphabet) | rng.choice(alphabet) << 8
    stream, shown, values, table = b"", [], None, None
    for _ in range(rng.randrange(1, 12)):
        stream += bytes(rng.choice(alphabet) for _ in range(rng.randrange(6)))
        v, t = [word() for _ in range(7)], [word() for _ in range(32)]
        kind = rng.randrange(3)
        if kind == 0:
            f, values = values_frame(v), v
        elif kind == 1:
            f, table = frame(struct.pack("<B32H", 1, *t)), t
        else:
            f, values, table = both_frame(v, t), v, t
        stream += f
        shown.append((len(stream), f, values, table))
    return stream, shown


@pytest.mark.parametrize("form", ["file", "recording", "hex"])
def test_every_offset_is_just_past_the_tail_of_the_frame_it_shows_however_the_reads_are_cut(form, tmp_path):
    """A frame can be found in its input by its offset (`xxd -s`): in a file
    and in hex (counted over the bytes the hex gives) whatever the reads,
    in a recording over its reads' bytes, cut anywhere."""
    rng = random.Random(11)
    paths, streams = [], []
    for k in range(80):
        stream, shown = clean_stream(rng)
        streams.append((stream, shown))
        paths.append(tmp_path / f"{k}.{form}")
        if form == "file":
            paths[-1].write_bytes(stream)
        elif form == "recording":
            paths[-1].write_text(recording_of(stream, rng))
        else:  # lines of any length
            cuts = sorted(rng.sample(range(1, len(stream)), min(len(stream) - 1, 10)))
            paths[-1].write_text("\n".join(stream[a:b].hex(" ") for a, b in zip([0] + cuts, cuts + [None])))
    out = run("decode", *(["--hex"] if form == "hex" else []), *map(str, paths), timeout=60)
    assert out.returncode == 0, out.stderr
    lines = iter(out.stdout.splitlines())
    for stream, shown in streams:
        for number, (end, its_bytes, values, table) in enumerate(shown, 1):
            line = json.loads(next(lines))
            at = line["offset"]
            assert stream[at - 1] == 0x5F and stream[:at].endswith(its_bytes)
            assert (line["number"], at, line["values"], line["table"]) == (number, end, values, table)
            assert (line["time"] is None) == (form != "recording")
    assert next(lines, None) is None


def test_frames_inside_a_frame_of_another_command_show_as_the_last_and_are_counted():
    inner = values_frame([1] * 7) + values_frame([2] * 7)
    out = run("decode", input=other_frame(0x10, inner) + values_frame([3] * 7), text=False)
    assert [json.loads(line)["values"][0] for line in out.stdout.splitlines()] == [2, 3]
    assert out.stderr.decode() == ("zorvane: standard input: 1 of the frames shown closed a frame of another "
                                   "command that may have held several; only the last of those could be shown\n")
    assert out.returncode == 0


# ---- Hex ---------------------------------------------------------------------


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than the limit")
def test_a_hexdump_repeat_over_gigabytes_is_fed_in_bounded_memory():
    """A sparse image: one row of zeros, "*" for a GiB of them, then a
    frame. Every byte is fed, in pieces; memory stays small."""
    whole = values_frame([1, 2, 3, 4, 5, 6, 7])
    at = 1 << 30
    text = ("00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n*\n"
            + hexdump_row(at, whole[:16]) + hexdump_row(at + 16, whole[16:]) + f"{at + len(whole):08x}\n")
    limit = None
    if not WINDOWS:  # Wine reserves far more address space than the tool uses
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
    out = run("decode", "--hex", input=text, preexec_fn=limit, timeout=60)
    assert out.returncode == 0, out.stderr
    assert [json.loads(line)["values"] for line in out.stdout.splitlines()] == [[1, 2, 3, 4, 5, 6, 7]]


def test_a_one_line_hex_dump_of_16_mb_is_read_as_it_comes():
    copies = 16_000_000 // (3 * len(CAPTURE)) + 1
    text = (CAPTURE * copies).hex(" ")  # as Python's bytes.hex(' ') writes it: no newline at all
    assert len(text) > 16_000_000
    out = run("decode", "--hex", input=text, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines(True)
    assert len(lines) == 100 * copies
    assert untimed("".join(lines[:100])) == GOLDEN  # (later copies start with the table the one before left)


def dumped(tool: list, data: bytes = CAPTURE) -> str:
    return subprocess.run(tool, input=data, capture_output=True, check=True).stdout.decode()


@pytest.mark.parametrize(
    "text, message",
    [
        # Every error names its line and column.
        ("0" * 20 + "  fa  |.|\n", "line 1, column 1: an offset of 20 hex digits is beyond any file"),
        ("00000000: fae5 0200  ....\n" + "1" * 17 + ": 00  .\n", "line 2, column 1: an offset of 17 hex digits"),
        ("FA " * 400_000 + "G5\n", "line 1, column 1200001: 'G' is not a hex digit"),
        ("00000000  fa 5f  |._|\n00000002  " + "00 " * 400_000 + "|\n", "line 2, column 1048577"),
        # Dumps that would be read wrong are refused, saying what is read.
        (dumped(["od", "-A", "x", "-t", "x1"]), "line 1, column 1: a dump with offsets that is neither xxd nor hexdump -C"),
        (dumped(["hexdump"]), "understood: plain hex, xxd dumps without -e and hexdump -C dumps"),
        (dumped(["xxd", "-e"]), "line 2, column 48: the text column does not match the bytes before it"),
        (dumped(["xxd", "-e", "-g", "2"]), "an `xxd -e` dump, whose groups are little-endian?"),
    ],
    ids=["20-digit-offset", "17-digit-offset", "long-line-column", "long-dump-line", "od", "hexdump-no-C",
         "xxd-e", "xxd-e-g2"],
)
def test_hex_that_cannot_be_read_is_refused_with_its_line_and_column(text, message):
    out = run("decode", "--hex", input=text)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert message in out.stderr
    assert "stoull" not in out.stderr


# ---- Inputs with no frame ----------------------------------------------------


def hexdump_cut_after_a_repeat() -> bytes:
    """A hexdump -C dump whose first 4 KiB end in whole lines just after a "*"."""
    rows = [bytes((16 * k + j) & 0xFF for j in range(16)) for k in range(51)]
    text = dumped(["hexdump", "-C"], b"".join(rows) + rows[-1] * 9 + bytes(range(100, 200)) * 20).encode()
    assert text[:4096].rsplit(b"\n", 2)[1] == b"*"
    return text


@pytest.mark.parametrize(
    "args, data, message",
    [
        ([], b"", "standard input: 0 bytes read, no frame found"),
        ([], b"just some text\n", "standard input: 15 bytes read, no frame found\n"),
        ([], b"x", "standard input: 1 byte read, no frame found\n"),
        (["--hex"], b"00\n", "standard input: 3 bytes read (1 byte from the hex), no frame found"),
        ([str(DATA / "capture.hex")], None, "capture.hex: 8076 bytes read, no frame found (it reads as hex text: decode --hex)"),
        # Dumps are hinted too, whole or from their start (the first 4 KiB of a long one).
        ([], dumped(["xxd"]).encode(), ": 11480 bytes read, no frame found (it reads as hex text: decode --hex)\n"),
        ([], dumped(["hexdump", "-C"]).encode(), ", no frame found (it reads as hex text: decode --hex)\n"),
        ([], hexdump_cut_after_a_repeat(), ", no frame found (it reads as hex text: decode --hex)\n"),
        ([], b"00000000: 0011 22                                ..\"\n", ", no frame found (it reads as hex text"),
        ([], b"00 " * 3000, ": 9000 bytes read, no frame found (it reads as hex text: decode --hex)\n"),
        # --hex would refuse it: no hint.
        ([], dumped(["od", "-A", "x", "-t", "x1"]).encode(), ", no frame found\n"),
        (["--hex"], b"00 11 22\n", "standard input: 9 bytes read (3 bytes from the hex), no frame found"),
        pytest.param([os.devnull], None, f"{os.devnull}: 0 bytes read, no frame found", marks=linux_only("/dev/null")),
    ],
    ids=["empty", "text", "one-byte", "one-byte-of-hex", "hex-without---hex", "xxd", "hexdump-C", "hexdump-C-cut-after-*", "short-xxd", "long-plain-line", "od",
         "hex-without-frame", "dev-null"],
)
def test_an_input_without_a_frame_fails_saying_how_much_was_read(args, data, message):
    out = run("decode", *args, input=data, text=False)
    assert out.returncode == 1 and out.stdout == b""
    assert one_line_error(out.stderr.decode()), out.stderr
    assert message in out.stderr.decode()


# ---- Terminals -----------------------------------------------------------------

NEEDS_TERMINAL = linux_only("the pseudo-terminal is opened as a file: Linux only (zorvane.exe reads COM ports as they are)")
AWKWARD = [values_frame([0x0D0D, 0x7F7F, 0x0A0D, 0x0304, 0x1A1C, 0x1113, 0x0D7F])]  # CR, DEL, ^C, ^Z, ^Q/^S...


def read_json_line(proc, timeout=5.0):
    assert select.select([proc.stdout], [], [], timeout)[0], "no output from decode"
    return json.loads(proc.stdout.readline())


@NEEDS_TERMINAL
@pytest.mark.parametrize("as_stdin", [False, True], ids=["named", "stdin"])
def test_a_terminal_is_read_raw_and_given_back_as_it_was(as_stdin):
    master, slave = os.openpty()
    try:
        before = termios.tcgetattr(slave)
        path = os.ttyname(slave)
        if as_stdin:
            proc = start("decode", stdin=slave, text=False)
        else:
            proc = start("decode", path, stdin=subprocess.DEVNULL, text=False)
        if as_stdin:
            assert select.select([proc.stderr], [], [], 5)[0]
            assert proc.stderr.readline() == b"zorvane: reading a stream from standard input, a terminal (Ctrl-C ends)\n"
        time.sleep(0.3)  # let it set the terminal before the bytes arrive
        os.write(master, AWKWARD[0])
        assert read_json_line(proc)["values"] == [0x0D0D, 0x7F7F, 0x0A0D, 0x0304, 0x1A1C, 0x1113, 0x0D7F]
        assert termios.tcgetattr(slave) != before  # raw while it runs
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(5) == 0
        assert termios.tcgetattr(slave) == before
    finally:
        os.close(master)
        os.close(slave)
