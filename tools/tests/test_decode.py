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
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

from test_tool import DATA, TOOL, WINDOWS, frame, linux_only, one_line_error, run, start, values_frame

GOLDEN = (DATA / "capture.frames.jsonl").read_text()  # the JSON lines without their times


def untimed(text: str) -> str:
    """JSON lines without their "time" (when decode read the bytes), to compare with GOLDEN."""
    return re.sub(r',"time":[^,]*', "", text)


def records_only(text: str) -> list:
    """Each JSON line's records, a record not yet received as the zeros the library starts from."""
    frames = [json.loads(line) for line in text.splitlines()]
    return [json.dumps({"values": f["values"] or [0] * 7, "table": f["table"] or [0] * 32},
                       separators=(",", ":")) for f in frames]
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
        for b in stream:
            if self.lib.parse_port_data(bytes([b]), 1, ctypes.byref(values), ctypes.byref(table)):
                shown.append(json.dumps(record(values, table), separators=(",", ":")))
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
    reference = OneBytePerCall(LIBRARY)
    rng = random.Random(20)
    paths, want = [], []
    for k in range(300):
        stream = adversarial_stream(rng)
        paths.append(tmp_path / f"{k}.bin")
        paths[-1].write_bytes(stream)
        want += reference.lines(stream)
    out = run("decode", *map(str, paths), timeout=60)
    assert out.returncode in (0, 1), out.stderr
    got = records_only(out.stdout)
    assert len(got) == len(want) and got == want
    assert "closed a frame of another command" in out.stderr  # the streams nest frames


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


def dumped(tool: list) -> str:
    return subprocess.run(tool, input=CAPTURE, capture_output=True, check=True).stdout.decode()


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


@pytest.mark.parametrize(
    "args, data, message",
    [
        ([], b"", "standard input: 0 bytes read, no frame found"),
        ([], b"just some text\n", "standard input: 15 bytes read, no frame found\n"),
        ([str(DATA / "capture.hex")], None, "capture.hex: 8076 bytes read, no frame found (it reads as hex text: decode --hex)"),
        (["--hex"], b"00 11 22\n", "standard input: 9 bytes read (3 bytes from the hex), no frame found"),
        pytest.param([os.devnull], None, f"{os.devnull}: 0 bytes read, no frame found", marks=linux_only("/dev/null")),
    ],
    ids=["empty", "text", "hex-without---hex", "hex-without-frame", "dev-null"],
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
