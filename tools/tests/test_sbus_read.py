"""End to end tests of `sbus --read` and `decode --sbus`: frames sent by the
tool itself, or encoded by the library and given flags as a receiver sets
them, read back over pseudo-terminals (COM ports under Wine), from captures
and from pipes.

The helpers are test_tool.py's; the same cases run against zorvane.exe under
Wine where they apply."""
import json
import os
import random
import select
import signal
import subprocess
import threading
import time

import pytest

from test_tool import WINDOWS, FakeDevice, command, linux_only, one_line_error, run, start  # noqa: F401

V1_END, V2_ENDS = 0x00, [0x04, 0x14, 0x24, 0x34]


def encoded(values, v2=False, count=1) -> list:
    """Frames the library's encoders make of 16 bus values (through sbus --hex)."""
    out = run("sbus", "--hex", "--raw", *(["--v2"] if v2 else []), "--count", str(count),
              "--values", *map(str, values))
    assert out.returncode == 0, out.stderr
    return [bytes.fromhex(line) for line in out.stdout.splitlines()]


def unpacked(frame: bytes) -> dict:
    """A frame as the JSON line gives it, from its bytes (a reference decoder)."""
    bits = int.from_bytes(frame[1:23], "little")
    channels = [(bits >> (11 * k)) & 2047 for k in range(16)]
    flags = frame[23]
    return {"channels": channels, "ch17": bool(flags & 1), "ch18": bool(flags & 2),
            "frame_lost": bool(flags & 4), "failsafe": bool(flags & 8), "end": frame[24]}


def standard(bus: int) -> int:
    """The standard value the JSON line gives for a bus value: the smallest
    the host's scaling (truncate(value * 1.706), at most 2047) takes to it."""
    return next((s for s in range(1201) if min(2047, int(s * 1.706)) >= bus), 1200)


def shown(line: str) -> dict:
    record = json.loads(line)
    return {k: record[k] for k in ("channels", "ch17", "ch18", "frame_lost", "failsafe", "end")}


class Relay:
    """Two pseudo-terminals joined as a cable: what the tool writes to `a`
    comes out of `b`, and every byte that passed is kept."""

    def __init__(self):
        self.a, self.b = FakeDevice(), FakeDevice()
        self.passed = bytearray()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            if select.select([self.a.master], [], [], 0.05)[0]:
                try:
                    data = os.read(self.a.master, 4096)
                except OSError:
                    return
                self.passed += data
                os.write(self.b.master, data)

    def close(self):
        self.running = False
        self.thread.join(2)
        self.a.close()
        self.b.close()


@pytest.fixture
def relay():
    r = Relay()
    yield r
    r.close()


class Lines:
    """A running reader's output, line by line as it comes (read from the
    pipe itself, so no line waits in a buffer select() cannot see)."""

    def __init__(self, proc: subprocess.Popen):
        self.proc, self.pending, self.lines = proc, b"", []

    def until(self, done, timeout: float = 20.0) -> list:
        """Lines until done(line) holds for one; all lines so far."""
        end = time.monotonic() + timeout
        taken = len(self.lines)
        while True:
            for line in self.lines[taken:]:
                if done(line):
                    return self.lines
            taken = len(self.lines)
            left = end - time.monotonic()
            assert left > 0, f"not seen in {timeout} s; last: {self.lines[-1:]}"
            if select.select([self.proc.stdout], [], [], left)[0]:
                data = os.read(self.proc.stdout.fileno(), 65536)
                assert data, "the reader ended"
                *whole, self.pending = (self.pending + data).split(b"\n")
                self.lines += [line.decode() for line in whole]

    def stop(self) -> str:
        """Ctrl-C; every line it printed, and its stderr."""
        self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=10)
        self.lines += (self.pending + out.encode()).decode().splitlines()
        return err


def summary_of(err: str) -> str:
    lines = [line for line in err.splitlines() if not line.startswith("zorvane: warning:")]
    assert len(lines) == 1 and lines[0].startswith("sbus: "), err
    return lines[0]


@pytest.mark.parametrize("v2", [False, True], ids=["v1", "v2"])
def test_every_set_sent_comes_back_in_every_frame_in_order(relay, v2):
    rng = random.Random(34 + v2)
    sets = [[rng.randrange(2048) for _ in range(16)] for _ in range(30)]
    last = [2047] * 16
    reader = start("sbus", "--read", "--port", relay.b.path, "--json")
    sender = start("sbus", "--port", relay.a.path, "--raw", "--period-ms", "7", *(["--v2"] if v2 else []),
                   "--values", "-", stdin=subprocess.PIPE)
    try:
        # Frames of zeros until the reader shows one: it has the port.
        sender.stdin.write(" ".join(["0"] * 16) + "\n")
        sender.stdin.flush()
        output = Lines(reader)
        output.until(lambda line: True)
        sender.stdin.write("".join(" ".join(map(str, s)) + "\n" for s in sets + [last]))
        sender.stdin.flush()
        output.until(lambda line: json.loads(line)["channels"] == last)
        err = output.stop()
        lines = output.lines
    finally:
        sender.kill()
        sender.wait()
        reader.kill()
    assert reader.returncode == 0, err
    read = [shown(line) for line in lines]
    assert [json.loads(line)["number"] for line in lines] == list(range(1, len(lines) + 1))
    # Every frame that passed from the first one shown, in order, none missing.
    sent = [unpacked(bytes(relay.passed[k:k + 25])) for k in range(0, len(relay.passed) - 24, 25)]
    start_at = next(k for k in range(len(sent)) if sent[k:k + len(read)] == read)
    assert sent[start_at:start_at + len(read)] == read
    # Each set, at least once, in the order sent.
    runs = [r["channels"] for k, r in enumerate(read) if k == 0 or r["channels"] != read[k - 1]["channels"]]
    assert runs[runs.index(sets[0]):runs.index(sets[0]) + len(sets) + 1] == sets + [last]
    ends = [r["end"] for r in read]
    if v2:
        first = V2_ENDS.index(ends[0])
        assert ends == [V2_ENDS[(first + k) % 4] for k in range(len(ends))]
    else:
        assert set(ends) == {V1_END}
    # The standard values are those channels in the host's range, and the
    # frames' times were measured: 7 ms apart on average.
    record = json.loads(lines[-1])
    assert record["standard"] == [1200] * 16 and isinstance(record["time"], float)
    period = float(summary_of(err).split("period ")[1].split()[0])
    assert 3 < period < 30, err


def test_frames_of_the_library_with_a_receivers_flags_come_back_with_them():
    rng = random.Random(18)
    frames = []
    for k in range(40):
        values = [rng.randrange(2048) for _ in range(16)]
        frame = bytearray(encoded(values, v2=k % 2 == 1, count=1 + k % 4)[-1])
        frame[23] = rng.randrange(16)
        frames.append(bytes(frame))
    marker = bytes(encoded([1] * 16)[0])
    receiver = FakeDevice()
    reader = start("sbus", "--read", "--port", receiver.path, "--json")
    try:
        # A frame every few ms until the reader shows one.
        end = time.monotonic() + 20
        while not select.select([reader.stdout], [], [], 0.01)[0]:
            assert time.monotonic() < end, "the reader showed nothing"
            receiver.send(marker)
        receiver.send(b"".join(frames) + marker + marker)
        output = Lines(reader)
        output.until(lambda line: shown(line) == unpacked(frames[-1]))
        err = output.stop()
        lines = output.lines
    finally:
        reader.kill()
        receiver.close()
    assert reader.returncode == 0, err
    read = [shown(line) for line in lines]
    first = read.index(unpacked(frames[0]))
    assert read[first:first + len(frames)] == [unpacked(f) for f in frames]
    lost = sum(f[23] >> 2 & 1 for f in frames)
    failsafe = sum(f[23] >> 3 & 1 for f in frames)
    summary = summary_of(err)
    assert f", {lost} with frame lost, {failsafe} with failsafe," in summary, summary


def capture(tmp_path, data: bytes):
    path = tmp_path / "bus.bin"
    path.write_bytes(data)
    return str(path)


def test_a_capture_with_noise_reads_as_its_frames_and_counts_what_it_skipped(tmp_path):
    a, b, c = encoded([100] * 16)[0], encoded([200] * 16, v2=True)[0], encoded([300] * 16)[0]
    data = b"\x00\x0f\x33" + a + b + b"\x0f\x0f" + c + a[:20] + b + a
    path = capture(tmp_path, data)
    out = run("sbus", "--read", "--input", path, "--json")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert [shown(line) for line in lines] == [unpacked(f) for f in (a, b, c, b, a)]
    assert all(json.loads(line)["time"] is None for line in lines)  # a file: no times
    assert summary_of(out.stderr) == ("sbus: 5 frames, 25 bytes skipped, 0 with frame lost, 0 with failsafe, "
                                      "period not measured")
    # The same capture, through a pipe, split in every way a pipe splits it;
    # as CSV and text lines; and by decode --sbus.
    piped = run("sbus", "--read", "-", "--json", input=data.decode("latin-1"), encoding="latin-1")
    assert [shown(line) for line in piped.stdout.splitlines()] == [shown(line) for line in lines]
    csv = run("sbus", "--read", path, "--csv", "--count", "2").stdout.splitlines()
    assert csv[0].startswith("number,time,ch1,") and csv[0].endswith(",std16,ch17,ch18,frame_lost,failsafe,end")
    assert csv[2] == "2,," + ",".join(["200"] * 16 + ["118"] * 16) + ",0,0,0,0,4"
    text = run("sbus", "--read", path, "--lines", "--count", "1").stdout
    assert text == "1 - channels " + " ".join(["100"] * 16) + " ch17 0 ch18 0 frame_lost 0 failsafe 0 end 0x00\n"
    decoded = run("decode", "--sbus", path, path)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout.splitlines() == lines + lines


@pytest.mark.parametrize(
    "args, data, message",
    [
        (["sbus", "--read"], b"hello, world\n" * 3, "bus.bin: 39 bytes read, no SBUS frame found"),
        (["sbus", "--read"], b"", "bus.bin: 0 bytes read, no SBUS frame found"),
        (["decode", "--sbus"], bytes(range(256)), "bus.bin: 256 bytes read, no SBUS frame found"),
    ],
)
def test_what_is_not_sbus_is_said_in_one_line(tmp_path, args, data, message):
    out = run(*args, capture(tmp_path, data))
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert message in out.stderr and out.stdout in ("", )


@pytest.mark.parametrize(
    "args, status, message",
    [
        pytest.param(["--port", "/dev/null"], 1, "/dev/null is not a serial port",
                     marks=linux_only("a Unix device path")),
        (["--values", *["0"] * 16], 2, "--read and --values cannot be used together"),
        (["--hex"], 2, "--hex and --read cannot be used together"),
        ([], 2, "sbus --read needs --port PATH, --input FILE or -"),
        (["--port", "COM250", "-"], 2, "takes --port PATH or a file, not both"),
        (["-", "--record", "x.zrec"], 2, "--record needs --port PATH"),
        (["-", "--seconds", "0"], 2, "--seconds must be a number above 0"),
        (["-", "--count", "0"], 2, "--count must be a whole number from 1"),
    ],
)
def test_read_errors_give_one_line_and_an_honest_exit(args, status, message):
    out = run("sbus", "--read", *args, input="")
    assert out.returncode == status and one_line_error(out.stderr), out.stderr
    assert message in out.stderr


@pytest.mark.parametrize("args, message", [(["--json"], "--json needs --read"),
                                           (["bus.bin"], "a file to read (bus.bin) needs --read")])
def test_reading_options_need_read(args, message):
    out = run("sbus", "--hex", *args, "--values", *["0"] * 16)
    assert out.returncode == 2 and one_line_error(out.stderr) and message in out.stderr


def test_a_silent_port_stops_on_seconds_and_fails_saying_so():
    receiver = FakeDevice()
    try:
        began = time.monotonic()
        out = run("sbus", "--read", "--port", receiver.path, "--seconds", "0.5")
        assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
        assert "no data from " in out.stderr and time.monotonic() - began < 15
    finally:
        receiver.close()


@linux_only("a Windows program under Wine sees a Unix pseudo-terminal as a file, not a console")
@pytest.mark.parametrize("columns", [80, 60])
def test_live_screen_on_a_terminal(columns):
    """The screen as a person sees it, rendered by a terminal emulator."""
    import fcntl
    import struct
    import termios

    import pyte

    rows = 26
    receiver = FakeDevice()
    master, slave = os.openpty()
    screen = pyte.Screen(columns, rows)
    stream = pyte.ByteStream(screen)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    proc = subprocess.Popen(command("sbus", "--read", "--port", receiver.path), stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)

    def shown(text: str, timeout: float = 10.0) -> list:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if select.select([master], [], [], 0.02)[0]:
                stream.feed(os.read(master, 65536))
            if any(text in line for line in screen.display):
                try:  # the rest of this drawing
                    while select.select([master], [], [], 0.03)[0]:
                        stream.feed(os.read(master, 65536))
                except OSError:
                    pass
                return screen.display
        raise AssertionError(f"{text!r} never shown:\n" + "\n".join(screen.display))

    values = [2047, 0, 1024] + [172 + 100 * k for k in range(13)]
    frame = bytearray(encoded(values, v2=True)[0])
    frame[23] = 0x08 | 0x01  # failsafe and channel 17
    try:
        shown("waiting for frames")
        sent = 0
        end = time.monotonic() + 10
        while sent < 150 and time.monotonic() < end:  # a frame every 7 ms, or as near as the machine gets
            receiver.send(bytes(frame))
            sent += 1
            time.sleep(0.007)
        lines = shown(f"frames {sent} ")  # the last is shown once the line is quiet
        assert all(len(line.rstrip()) < columns for line in lines), lines  # nothing reaches the last column
        bars = [line for line in lines if line.startswith("ch") and "[" in line]
        assert len(bars) == 16
        for line, value in zip(bars, values):
            inside = line[line.index("[") + 1:line.index("]")]
            assert abs(inside.count("#") / len(inside) - value / 2047) <= 1 / len(inside)
            assert line.split()[-3:] == [str(value), "std", str(standard(value))]
        status = next(line for line in lines if line.startswith("frames "))
        assert "period" in status and "jitter" in status
        assert "failsafe 0" not in next(line for line in lines if line.startswith("frame lost"))
        row = next(k for k, line in enumerate(lines) if line.startswith("ch17"))
        lit = {name: screen.buffer[row][lines[row].index(name)].reverse
               for name in ("ch17", "ch18", "frame lost", "failsafe")}
        assert lit == {"ch17": True, "ch18": False, "frame lost": False, "failsafe": True}
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 0
        summary = summary_of(proc.stderr.read().decode())
        assert summary.startswith(f"sbus: {sent} frames, 0 bytes skipped, 0 with frame lost, {sent} with failsafe")
    finally:
        proc.kill()
        os.close(master)
        receiver.close()


def test_a_recording_of_the_line_decodes_to_the_lines_shown_and_replays(tmp_path):
    rng = random.Random(5)
    frames = []
    for k in range(30):
        frame = bytearray(encoded([rng.randrange(2048) for _ in range(16)], v2=True, count=1 + k % 4)[-1])
        frame[23] = rng.randrange(16)
        frames.append(bytes(frame))
    marker = encoded([7] * 16)[0]
    record = str(tmp_path / "bus.zrec")
    receiver = FakeDevice()
    reader = start("sbus", "--read", "--port", receiver.path, "--json", "--record", record)
    try:
        end = time.monotonic() + 20
        while not select.select([reader.stdout], [], [], 0.01)[0]:
            assert time.monotonic() < end, "the reader showed nothing"
            receiver.send(marker)
        for frame in frames:  # frame by frame, a few ms apart, as a receiver sends them
            receiver.send(frame)
            time.sleep(0.003)
        receiver.send(marker)
        output = Lines(reader)
        output.until(lambda line: shown(line) == unpacked(frames[-1]))
        output.stop()
    finally:
        reader.kill()
        receiver.close()
    assert reader.returncode == 0
    with open(record) as f:
        assert f.readline().rstrip().endswith(" link sbus")
    # The recording decodes to the very lines shown, times and all.
    decoded = run("decode", "--sbus", record)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout.splitlines() == output.lines
    again = run("sbus", "--read", "--input", record, "--json")
    assert again.stdout.splitlines() == output.lines
    refused = run("decode", record)
    assert refused.returncode == 1 and one_line_error(refused.stderr)
    assert "is a recording of an SBUS line: decode --sbus reads it" in refused.stderr
    if not WINDOWS:  # replay --pty: Linux only
        recorded = [shown(line)["channels"] for line in output.lines]
        replay = start("replay", record, "--pty", "--loop")
        try:
            path = replay.stdout.readline().strip()
            played = start("sbus", "--read", "--port", path, "--json")
            lines = Lines(played)
            lines.until(lambda line: len(lines.lines) >= 2 * len(recorded))
            lines.stop()
        finally:
            replay.send_signal(signal.SIGINT)
            replay.wait(10)
        seen = [shown(line)["channels"] for line in lines.lines]
        cycle = recorded * 4
        at = next(k for k in range(len(recorded)) if cycle[k:k + len(seen)] == seen)
        assert at < len(recorded)


def test_plot_draws_the_16_channels_and_shades_the_failsafe_stretches(tmp_path):
    import xml.etree.ElementTree as ElementTree

    base = encoded([1000] * 16)[0]
    lines = ["zorvane-recording 1 start 2026-12-15T01:00:00.000000Z link sbus"]
    t = 0.0
    for k in range(200):
        frame = bytearray(base)
        frame[23] = 0x0C if 50 <= k < 100 else 0  # failsafe (and frame lost) for frames 50-99
        t += 0.014 if k != 150 else 2.0  # a silence of 2 s before frame 150
        lines.append(f"{t:.6f} rx {bytes(frame).hex().upper()}")
    record = tmp_path / "bus.zrec"
    record.write_text("\n".join(lines) + "\n")
    svg = tmp_path / "bus.svg"
    out = run("plot", str(record), "-o", str(svg))
    assert out.returncode == 0, out.stderr
    root = ElementTree.parse(svg).getroot()
    ns = "{http://www.w3.org/2000/svg}"
    texts = [e.text for e in root.iter(ns + "text")]
    assert [f"ch{k}" for k in range(1, 17)] == [t for t in texts if t and t.startswith("ch")]
    assert any(t and "50 frames with failsafe" in t and "2.0 s without data" in t for t in texts), texts
    assert "no data for 2.0 s" in texts
    shaded = [(float(r.get("x")), float(r.get("x")) + float(r.get("width")))
              for r in root.iter(ns + "rect") if r.get("fill") == "#d62728"]
    # Frames 50-99 came from 0.714 s to 1.400 s, and frame 100 without
    # failsafe at 1.414 s, of a session from 0.014 s to 4.786 s: one
    # stretch, the same part of the width.
    width = float(root.get("width")) - 80
    span = 4.786 - 0.014
    assert len(shaded) == 1
    assert abs(shaded[0][0] - (60 + width * 0.700 / span)) < 10 and abs(shaded[0][1] - (60 + width * 1.400 / span)) < 10
    paths = [p.get("d") for p in root.iter(ns + "path")]
    assert len(paths) == 16 and all(d.count("M") == 2 for d in paths)  # broken once, at the silence
    # JSON lines of sbus --read are drawn the same way; an HTML page is refused.
    jsonl = tmp_path / "bus.jsonl"
    jsonl.write_text(run("decode", "--sbus", str(record)).stdout)
    again = run("plot", str(jsonl), "-o", str(tmp_path / "lines.svg"))
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "lines.svg").read_text().count("<path ") == 16
    html = run("plot", str(record), "-o", str(tmp_path / "bus.html"))
    assert html.returncode == 1 and one_line_error(html.stderr) and "SVG only" in html.stderr


KILLS_UNDER_WINE = linux_only("Wine ends a Windows program on this signal without notice")


@pytest.mark.parametrize("sig", [signal.SIGINT, pytest.param(signal.SIGHUP, marks=KILLS_UNDER_WINE),
                                 pytest.param(signal.SIGTERM, marks=KILLS_UNDER_WINE)])
def test_a_stop_prints_every_frame_read_and_the_summary(sig):
    frames = [encoded([k * 100] * 16, v2=True, count=k + 1)[-1] for k in range(8)]
    receiver = FakeDevice()
    reader = start("sbus", "--read", "--port", receiver.path, "--lines")
    try:
        end = time.monotonic() + 20
        while not select.select([reader.stdout], [], [], 0.01)[0]:
            assert time.monotonic() < end, "the reader showed nothing"
            receiver.send(frames[0])
        receiver.send(b"\x0f\x00" + b"".join(frames))
        output = Lines(reader)
        # The last frame waits for the next one's start byte or a quiet line;
        # whichever comes first, the stop or the quiet, it is shown.
        output.until(lambda line: line.split()[2:4] == ["channels", "600"])
        reader.send_signal(sig)
        out, err = reader.communicate(timeout=10)
        assert (output.lines + out.splitlines())[-1].split()[2:4] == ["channels", "700"]
    finally:
        reader.kill()
        receiver.close()
    assert reader.returncode == 0, err
    numbers = [int(line.split()[0]) for line in output.lines + out.splitlines()]
    assert numbers == list(range(1, len(numbers) + 1))
    summary = summary_of(err)
    assert summary.startswith(f"sbus: {len(numbers)} frames, 2 bytes skipped, 0 with frame lost, 0 with failsafe, "
                              "period "), summary


def test_count_ends_on_a_quiet_line_with_the_last_frame_shown():
    """A frame waits for the next start byte only while the line is busy: --count N
    ends once frame N is followed by silence, without waiting for more."""
    frames = encoded([300] * 16, v2=True, count=3)
    reader = subprocess.Popen(command("sbus", "--read", "-", "--json", "--count", "3"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        reader.stdin.write(b"".join(frames))
        reader.stdin.flush()  # and the pipe is kept open: no end of input
        assert reader.wait(20) == 0
        out = reader.stdout.read().decode().splitlines()
        assert [json.loads(line)["number"] for line in out] == [1, 2, 3]
    finally:
        reader.kill()
        reader.stdin.close()


def test_each_frame_is_timed_by_the_read_that_brought_its_last_byte(tmp_path):
    frames = encoded([1000] * 16, v2=True, count=4)
    reads = [(0.5, frames[0] + frames[1][:10]), (0.514, frames[1][10:]), (0.528, frames[2]),
             (999.0, frames[3])]
    record = tmp_path / "times.zrec"
    record.write_text("zorvane-recording 1 start 2026-12-15T01:00:00.000000Z link sbus\n" +
                      "".join(f"{t:.6f} rx {data.hex().upper()}\n" for t, data in reads))
    out = run("decode", "--sbus", str(record))
    assert out.returncode == 0, out.stderr
    times = [json.loads(line)["time"] for line in out.stdout.splitlines()]
    assert times == [0.0, 0.014, 0.028, 998.5]
