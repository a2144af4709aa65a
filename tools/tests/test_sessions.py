"""Sessions through the real tool: frame numbers and times, CSV, recordings,
replay as the device, plots and the live view's trends.

Runs against ZORVANE_TOOL like test_tool.py, and against zorvane.exe under
Wine where the case applies (a COM port linked to a pseudo-terminal)."""
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import zlib
from datetime import datetime, timezone
from io import StringIO
from pathlib import Path

import pandas
import pyte
import pytest

from test_tool import (DATA, REQUEST, STOP, FakeDevice, NO_PTY, WINDOWS, both_frame, command, device,
                       linux_only, one_line_error, run, start, values_frame)

HEADER = re.compile(r"zorvane-recording 1 start \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\n")
EVENT = re.compile(r"\d+\.\d{6} (rx|tx) ([0-9A-F]{2})+\n")
ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")
TABLE = list(range(1000, 1032))


def events(path: Path) -> list:
    """A recording's events as (seconds, direction, bytes); checks each line's form."""
    lines = path.read_text().splitlines(True)
    assert HEADER.fullmatch(lines[0]), lines[0]
    out = []
    for line in lines[1:]:
        assert EVENT.fullmatch(line), line
        t, direction, data = line.split()
        out.append((float(t), direction, bytes.fromhex(data)))
    return out


def recorded_rx(path: Path) -> bytes:
    """What a recording being written shows as read so far (whole lines only)."""
    lines = path.read_text().splitlines(True) if path.exists() else []
    return b"".join(bytes.fromhex(line.split()[2]) for line in lines[1:]
                    if line.endswith("\n") and line.split()[1] == "rx")


def session_bytes(n: int) -> list:
    """n reads' worth of frames: values-only ones, a table now and then, some noise between."""
    chunks = []
    for k in range(n):
        chunk = values_frame([k, 2 * k, 3 * k, 100, 200, 300, k % 7])
        if k % 4 == 3:
            chunk = b"\x00\x11" + both_frame([k] * 7, [w + k for w in TABLE])
        chunks.append(chunk)
    return chunks


def record_session(device, path: Path, chunks: list, *extra: str, output: str = "--json") -> str:
    """monitor --record against the fake device, sending each chunk as its own read."""
    proc = start("monitor", "--port", device.path, output, "--count", str(len(chunks)), "--record",
                 str(path), *extra)
    assert device.read_exactly(7) == REQUEST
    for chunk in chunks:
        device.send(chunk)
        time.sleep(0.02)
    assert device.read_exactly(5) == STOP
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    return out


def records(lines: str) -> list:
    return [(j["number"], j["values"], j["table"]) for j in map(json.loads, lines.splitlines())]


def test_a_recording_keeps_every_byte_and_time_and_decodes_to_what_the_monitor_printed(device, tmp_path):
    path = tmp_path / "session.zrec"
    chunks = session_bytes(12)
    live = record_session(device, path, chunks)
    recorded = events(path)
    assert [e[2] for e in recorded if e[1] == "tx"] == [REQUEST, STOP]
    assert b"".join(e[2] for e in recorded if e[1] == "rx") == b"".join(chunks)
    times = [e[0] for e in recorded]
    assert times == sorted(times)
    assert recorded[0][1] == "tx" and recorded[-1][1] == "tx"  # the request first, the stop last
    # The recorded times are the ones the monitor printed: decoding the
    # recording gives back the live output, line for line.
    decoded = run("decode", str(path))
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout == live
    first = json.loads(live.splitlines()[0])
    assert first["number"] == 1 and first["time"] == 0 and first["table"] is None


def test_absolute_times_are_utc_and_the_same_live_and_from_the_recording(device, tmp_path):
    path = tmp_path / "session.zrec"
    before = datetime.now(timezone.utc)
    live = record_session(device, path, session_bytes(3), "--time", "absolute")
    stamps = [json.loads(line)["time"] for line in live.splitlines()]
    assert all(ISO.fullmatch(s) for s in stamps)
    when = datetime.strptime(stamps[0], "%Y-%m-%dT%H:%M:%S.%f%z")
    assert abs((when - before).total_seconds()) < 30
    decoded = run("decode", "--time", "absolute", str(path))
    assert decoded.stdout == live


@pytest.mark.parametrize("output", ["--csv", "--lines"])
def test_monitor_csv_and_text_lines_are_what_decode_gives_from_the_recording(output, device, tmp_path):
    path = tmp_path / "session.zrec"
    live = record_session(device, path, session_bytes(6), output=output)
    again = run("decode", "--csv", str(path)).stdout
    if output == "--csv":
        assert live == again and live.startswith("number,time,value0,")
    else:  # number, time, values, table: the CSV's fields, "-" for a record not yet received
        rows = [row.split(",") for row in again.splitlines()[1:]]
        for line, row in zip(live.splitlines(), rows):
            words = line.split()
            assert words[:2] == row[:2] and words[2] == "values" and words[3:10] == row[2:9]
            assert words[11:] == (row[9:] if row[9] else ["-"])


def test_records_not_yet_received_are_null_in_json_and_empty_in_csv(tmp_path):
    data = values_frame([1] * 7) + frame_of_table(TABLE) + values_frame([2] * 7)
    (tmp_path / "in.bin").write_bytes(data)
    out = run("decode", str(tmp_path / "in.bin"))
    assert records(out.stdout) == [(1, [1] * 7, None), (2, [1] * 7, TABLE), (3, [2] * 7, TABLE)]
    raw = run("decode", "--csv", str(tmp_path / "in.bin"), text=False).stdout
    assert raw.count(b"\r\n") == raw.count(b"\n") == 4  # RFC 4180's line ends
    rows = raw.decode().split("\r\n")
    assert rows[1].startswith("1,") and rows[1].endswith(",1" + "," * 32)
    assert rows[2].split(",")[9:] == [str(w) for w in TABLE]


def frame_of_table(table) -> bytes:
    payload = struct.pack("<B32H", 1, *table)
    return struct.pack("<BBH", 0xFA, 0xA5, len(payload)) + payload + b"\x5f"


@pytest.mark.parametrize("source", ["capture", "recording"])
def test_csv_read_by_pandas_equals_the_json(source, device, tmp_path):
    if source == "capture":
        path = DATA / "capture.bin"
    else:
        path = tmp_path / "session.zrec"
        record_session(device, path, session_bytes(10))
    as_json = [json.loads(line) for line in run("decode", str(path)).stdout.splitlines()]
    out = run("decode", "--csv", str(path))
    assert out.returncode == 0, out.stderr
    table = pandas.read_csv(StringIO(out.stdout))
    assert list(table.columns) == (["number", "time"] + [f"value{k}" for k in range(7)] +
                                   [f"table{k}" for k in range(32)])
    assert len(table) == len(as_json)
    for row, frame in zip(table.itertuples(index=False), as_json):
        row = list(row)
        assert row[0] == frame["number"]
        if source == "recording":  # a file's times are when decode read it
            assert row[1] == pytest.approx(frame["time"], abs=1e-9)
        for cells, words in ((row[2:9], frame["values"]), (row[9:], frame["table"])):
            if words is None:
                assert all(pandas.isna(c) for c in cells)
            else:
                assert [int(c) for c in cells] == words


def replayed_frames(link_path: str, count: int) -> str:
    out = run("monitor", "--port", link_path, "--json", "--count", str(count), timeout=30)
    assert out.returncode == 0, out.stderr
    return out.stdout


@NO_PTY
def test_record_then_replay_then_monitor_gives_the_same_frames(tmp_path):
    path = tmp_path / "session.zrec"
    sim = start("simulate", "--pty", "--rate", "500")
    try:
        original = run("monitor", "--port", sim.stdout.readline().strip(), "--json", "--count", "400",
                       "--record", str(path))
        assert original.returncode == 0, original.stderr
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
    for speed in ("1", "0", "3.5"):
        replay = start("replay", str(path), "--pty", "--speed", speed)
        try:
            again = replayed_frames(replay.stdout.readline().strip(), 400)
        finally:
            replay.send_signal(signal.SIGTERM)
            assert replay.wait(5) == 0
        assert records(again) == records(original.stdout), speed
        assert "upload requested" in replay.stderr.read()


def read_frames_as_host(device, n_bytes: int, timeout: float = 10) -> bytes:
    """The test is the host: sends the request, takes n_bytes, sends the stop."""
    device.send(REQUEST)
    got = device.read_exactly(n_bytes, timeout)
    device.send(STOP)
    return got


def test_replay_on_a_port_answers_the_request_and_stops_on_the_stop_command(device, tmp_path):
    """The tool plays the device on a serial port (COMn under Wine); the test is the host."""
    path = tmp_path / "session.zrec"
    sent = b"".join(session_bytes(20))
    write_recording(path, [(0.0, "tx", REQUEST)] + [(0.001 * (k + 1), "rx", sent[k * 50:(k + 1) * 50])
                                                    for k in range((len(sent) + 49) // 50)]
                    + [(0.5, "tx", STOP), (0.6, "rx", b"\x99" * 9)])
    replay = start("replay", str(path), "--port", device.path, "--speed", "0")
    try:
        time.sleep(1.0 if WINDOWS else 0.3)
        assert not select.select([device.master], [], [], 0.2)[0], "the replay spoke before the request"
        assert read_frames_as_host(device, len(sent)) == sent  # what followed the stop is not sent
        assert not select.select([device.master], [], [], 0.3)[0]
        assert read_frames_as_host(device, len(sent)) == sent  # and the next request starts again
    finally:
        replay.send_signal(signal.SIGINT)
        replay.wait(10)


@NO_PTY
def test_replay_loop_starts_the_recording_again(tmp_path):
    path = tmp_path / "short.zrec"
    write_recording(path, [(0.0, "tx", REQUEST), (0.001, "rx", values_frame([1] * 7)),
                           (0.002, "rx", values_frame([2] * 7))])
    replay = start("replay", str(path), "--pty", "--loop")
    try:
        frames = records(replayed_frames(replay.stdout.readline().strip(), 7))
    finally:
        replay.send_signal(signal.SIGTERM)
        replay.wait(5)
    assert [v[0] for _, v, _ in frames] == [1, 2, 1, 2, 1, 2, 1]


def write_recording(path: Path, items) -> None:
    text = "zorvane-recording 1 start 2026-01-02T03:04:05.000000Z\n"
    text += "".join(f"{t:.6f} {d} {data.hex().upper()}\n" for t, d, data in items)
    path.write_text(text)


def png_pixels(path: Path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG, without any imaging library."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - step] if x >= step else 0
            b = previous[x]
            c = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


LINE_COLOURS = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"]


def render(svg: Path, png: Path) -> None:
    chromium = shutil.which("chromium")
    assert chromium, "chromium is needed to render the plot (scripts/install-deps installs it)"
    with tempfile.TemporaryDirectory() as profile:
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        f"--user-data-dir={profile}", "--hide-scrollbars", "--window-size=1000,640",
                        f"--screenshot={png}", svg.resolve().as_uri()],
                       capture_output=True, timeout=120, check=True)


@pytest.mark.parametrize("source", ["recording", "json"])
def test_the_plot_renders_with_its_lines_legend_and_heat_map(source, device, tmp_path):
    path = tmp_path / "session.zrec"
    live = record_session(device, path, session_bytes(40))
    if source == "json":
        path = tmp_path / "session.jsonl"
        path.write_text(live)
    svg = tmp_path / "plot.svg"
    out = run("plot", str(path), "-o", str(svg))
    assert out.returncode == 0 and out.stdout == "", out.stderr
    text = svg.read_text()
    assert text.startswith("<?xml") and "<svg" in text and "href" not in text  # nothing outside it
    assert all(f">value {k}</text>" in text for k in range(7)) and ">seconds</text>" in text
    png = tmp_path / "plot.png"
    render(svg, png)
    _, _, rows = png_pixels(png)
    seen = {pixel for row in rows for pixel in row}
    assert len(seen) > 20, "the picture is blank"
    for colour in LINE_COLOURS:
        assert tuple(bytes.fromhex(colour[1:])) in seen, colour
    heat = {pixel for row in rows[390:570] for pixel in row[80:860]}
    assert len(heat) > 5, "no heat map"


def test_a_long_session_plots_small(tmp_path):
    """Ten minutes at 2,000 frames/s: the picture keeps to the pixel width."""
    path = tmp_path / "long.zrec"
    with path.open("w") as f:
        f.write("zorvane-recording 1 start 2026-01-02T03:04:05.000000Z\n")
        for k in range(0, 600 * 2000, 50):  # 50 frames per read
            block = b"".join(values_frame([(k + j) & 0xFFFF] * 7) for j in range(50))
            f.write(f"{k / 2000:.6f} rx {block.hex().upper()}\n")
    svg = tmp_path / "plot.svg"
    out = run("plot", str(path), "-o", str(svg), timeout=120)
    assert out.returncode == 0, out.stderr
    assert svg.stat().st_size < 2_000_000


@pytest.mark.parametrize("case", ["truncated", "version", "garbled"])
def test_a_bad_recording_is_one_line_and_keeps_what_came_before(case, tmp_path):
    path = tmp_path / "bad.zrec"
    write_recording(path, [(0.0, "tx", REQUEST), (0.001, "rx", values_frame([1] * 7)),
                           (0.002, "rx", values_frame([2] * 7))])
    text = path.read_text()
    if case == "truncated":
        path.write_text(text[:-7])  # a crash in the middle of the last line
    elif case == "version":
        path.write_text(text.replace("recording 1", "recording 2"))
    else:
        path.write_text(text + "0.003000 rx FA5\n")
    out = run("decode", str(path))
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    frames = [json.loads(line)["values"][0] for line in out.stdout.splitlines()]
    if case == "version":
        assert "version 2" in out.stderr and frames == []
    else:
        assert str(path) + " line " in out.stderr
        assert frames == [1] if case == "truncated" else frames == [1, 2]
    for args in (["plot", str(path), "-o", str(tmp_path / "x.svg")], ["replay", str(path), "--port", "nowhere"]):
        out = run(*args)
        assert out.returncode == 1 and one_line_error(out.stderr), (args, out.stderr)


@pytest.mark.parametrize("args", [["decode", "missing.zrec"], ["plot", "missing.zrec", "-o", "x.svg"],
                                  ["replay", "missing.zrec", "--port", "nowhere"]])
def test_a_missing_file_is_one_line(args, tmp_path):
    out = run(*args, cwd=tmp_path)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert not (tmp_path / "x.svg").exists()


def test_an_unwritable_plot_is_one_line(tmp_path):
    for target in ("/dev/full", str(tmp_path / "no" / "such" / "dir.svg")):
        out = run("plot", str(DATA / "capture.jsonl"), "-o", target)
        assert out.returncode == 1 and one_line_error(out.stderr), out.stderr


@linux_only("/dev/full is a Linux device")
def test_a_recording_that_cannot_be_written_fails_before_the_request(device):
    out = run("monitor", "--port", device.path, "--json", "--record", "/dev/full")
    assert out.returncode == 1 and one_line_error(out.stderr) and "No space left on device" in out.stderr
    assert device.read_exactly(1, timeout=0.3) == b""  # the device was never asked
    out = run("monitor", "--port", device.path, "--record", "/no/such/dir/x.zrec")
    assert out.returncode == 1 and one_line_error(out.stderr) and "cannot create" in out.stderr


def test_a_pulled_cable_keeps_the_recording_up_to_the_last_read(device, tmp_path):
    path = tmp_path / "session.zrec"
    proc = start("monitor", "--port", device.path, "--json", "--record", str(path))
    assert device.read_exactly(7) == REQUEST
    chunks = session_bytes(5)
    sent = b""
    for chunk in chunks:  # each a read of its own: sent once the one before is recorded
        end = time.monotonic() + 15
        while recorded_rx(path) != sent:
            assert time.monotonic() < end, "the monitor stopped recording what it read"
            time.sleep(0.01)
        device.send(chunk)
        sent += chunk
    end = time.monotonic() + 15
    while recorded_rx(path) != sent:  # the cable is pulled once all of it has been read
        assert time.monotonic() < end, "the monitor stopped recording what it read"
        time.sleep(0.01)
    device.close()
    proc.communicate(timeout=10)
    assert proc.returncode == 1
    recorded = events(path)  # every line whole
    assert b"".join(e[2] for e in recorded if e[1] == "rx") == b"".join(chunks)


@linux_only("a Windows program under Wine sees a Unix pseudo-terminal as a file, not a console")
@pytest.mark.parametrize("locale, ramp", [("C.UTF-8", "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"),
                                          ("C", "_.,-=+*#")])
def test_the_live_view_shows_a_trend_beside_each_value_and_records(device, locale, ramp, tmp_path):
    master, slave = os.openpty()
    screen = pyte.Screen(120, 24)
    stream = pyte.ByteStream(screen)
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
    env["LC_ALL"] = locale
    path = tmp_path / "live.zrec"
    proc = subprocess.Popen(command("monitor", "--port", device.path, "--record", str(path)), stdin=slave,
                            stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    sent = b""
    try:
        assert device.read_exactly(7) == REQUEST
        for k in range(25):  # a rising ramp over about two seconds
            sent += values_frame([100 * k, 50, 100 * k, 100 * k, 100 * k, 100 * k, 60000 - 100 * k])
            device.send(sent[-20:])
            time.sleep(0.08)
            while select.select([master], [], [], 0)[0]:
                stream.feed(os.read(master, 65536))
        end = time.monotonic() + 0.3  # a few more redraws (they never pause: read for a while)
        while time.monotonic() < end:
            if select.select([master], [], [], 0.05)[0]:
                stream.feed(os.read(master, 65536))
        trends = [line for line in screen.display if re.match(r"value \d ", line)]
        assert len(trends) == 7, "\n".join(screen.display)
        rising = trends[0].split(None, 2)[2].strip()
        assert set(rising) <= set(ramp) and len(set(rising)) >= 4, rising
        levels = [ramp.index(c) for c in rising]
        assert levels == sorted(levels) and levels[-1] == 7  # it climbs to the top
        falling = trends[6].split(None, 2)[2].strip()
        assert [c for c in falling][0] != falling[-1]
        assert len(set(trends[1].split(None, 2)[2].strip())) == 1  # a flat value is a flat line
    finally:
        proc.send_signal(signal.SIGINT)
        proc.wait(5)
        os.close(master)
    recorded = events(path)
    assert b"".join(e[2] for e in recorded if e[1] == "rx") == sent
    assert [e[2] for e in recorded if e[1] == "tx"] == [REQUEST, STOP]


@pytest.mark.skipif(not WINDOWS, reason="Linux has pseudo-terminals")
def test_replay_pty_on_windows_says_there_are_none(tmp_path):
    path = tmp_path / "s.zrec"
    write_recording(path, [(0.0, "rx", values_frame([1] * 7))])
    out = run("replay", str(path), "--pty")
    assert out.returncode == 1 and "no pseudo-terminals" in out.stderr


def test_replay_needs_one_link():
    assert run("replay", "x.zrec").returncode == 2
    assert run("replay", "x.zrec", "--pty", "--port", "p").returncode == 2
    assert run("replay", "x.zrec", "--pty", "--speed", "-1").returncode == 2
