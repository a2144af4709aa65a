"""Sessions through the real tool: frame numbers and times, CSV, recordings,
replay as the device, plots and the live view's trends.

Runs against ZORVANE_TOOL like test_tool.py, and against zorvane.exe under
Wine where the case applies (a COM port linked to a pseudo-terminal)."""
import json
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
import zlib
from datetime import datetime, timezone
from decimal import Decimal
from io import StringIO
from pathlib import Path

import pandas
import pyte
import pytest

from test_tool import (DATA, REQUEST, STOP, FakeDevice, NO_PTY, WINDOWS, both_frame, command, device,
                       done_with, linux_only, one_line_error, run, start, values_frame)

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
    # Each frame ended a read: its offset counts the bytes read from the port up to there.
    ends = [sum(map(len, chunks[:k + 1])) for k in range(len(chunks))]
    assert [json.loads(line)["offset"] for line in live.splitlines()] == ends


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
        assert live == again and live.startswith("number,time,offset,value0,")
    else:  # number, time, offset, values, table: the CSV's fields, "-" for a record not yet received
        rows = [row.split(",") for row in again.splitlines()[1:]]
        assert len(rows) == 6
        for line, row in zip(live.splitlines(), rows):
            words = line.split()
            assert words[:3] == row[:3] and words[3] == "values" and words[4:11] == row[3:10]
            assert words[11] == "table" and words[12:] == (row[10:] if row[10] else ["-"])


def test_records_not_yet_received_are_null_in_json_and_empty_in_csv(tmp_path):
    data = values_frame([1] * 7) + frame_of_table(TABLE) + values_frame([2] * 7)
    (tmp_path / "in.bin").write_bytes(data)
    out = run("decode", str(tmp_path / "in.bin"))
    assert records(out.stdout) == [(1, [1] * 7, None), (2, [1] * 7, TABLE), (3, [2] * 7, TABLE)]
    raw = run("decode", "--csv", str(tmp_path / "in.bin"), text=False).stdout
    assert raw.count(b"\r\n") == raw.count(b"\n") == 4  # RFC 4180's line ends
    rows = raw.decode().split("\r\n")
    assert rows[1].startswith("1,,20,") and rows[1].endswith(",1" + "," * 32)  # a file's: no time
    assert rows[2].split(",")[10:] == [str(w) for w in TABLE]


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
    assert list(table.columns) == (["number", "time", "offset"] + [f"value{k}" for k in range(7)] +
                                   [f"table{k}" for k in range(32)])
    assert len(table) == len(as_json)
    assert table["offset"].dtype.kind == "i"
    if source == "capture":  # a file has no arrival times: the same on every run
        assert table["time"].isna().all() and all(frame["time"] is None for frame in as_json)
    for row, frame in zip(table.itertuples(index=False), as_json):
        row = list(row)
        assert row[0] == frame["number"] and row[2] == frame["offset"]
        if source == "recording":
            assert row[1] == pytest.approx(frame["time"], abs=1e-9)
        for cells, words in ((row[3:10], frame["values"]), (row[10:], frame["table"])):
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
        done_with(replay)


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
                        f"--user-data-dir={profile}", "--hide-scrollbars", "--window-size=1000,660",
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
    heat = {pixel for row in rows[415:600] for pixel in row[80:860]}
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


BAD_ENDINGS = {  # what is written after two good frames, and what the one line says of it
    "garbled": ("0.003000 rx FA5\n", "line 5: an odd number of hex digits"),
    # A monotonic clock never goes back: such a time would make a frame's time
    # go back too (and once printed "0.-07050", which is no number).
    "backwards": (f"0.001999 rx {values_frame([3] * 7).hex().upper()}\n",
                  "line 5: the time 0.001999 is before the event before it, at 0.002000"),
    "negative": (f"-0.007050 rx {values_frame([3] * 7).hex().upper()}\n", "line 5: the time -0.007050 is negative"),
}


@pytest.mark.parametrize("case", ["truncated", "version", *BAD_ENDINGS])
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
        path.write_text(text + BAD_ENDINGS[case][0])
    out = run("decode", str(path))
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    frames = [json.loads(line)["values"][0] for line in out.stdout.splitlines()]
    assert str(path) + " line " in out.stderr  # every refusal says where
    if case == "version":
        assert "line 1: a recording of version 2" in out.stderr and frames == []
    else:
        assert frames == [1] if case == "truncated" else frames == [1, 2]
    if case in BAD_ENDINGS:
        assert f"{path} {BAD_ENDINGS[case][1]}" in out.stderr
    for args in (["plot", str(path), "-o", str(tmp_path / "x.svg")], ["replay", str(path), "--port", "nowhere"]):
        out = run(*args)
        assert out.returncode == 1 and one_line_error(out.stderr), (args, out.stderr)


def test_recorded_times_of_any_size_decode_to_exact_numbers_in_json_and_csv(tmp_path):
    """From zero to the most a recording's time holds (twelve digits of
    seconds), on and beside whole seconds: each frame's time is its read's
    time less the first read's, exactly, as a number JSON and pandas read."""
    rng = random.Random(3)
    micros = [0, 1, 999_999, 1_000_000, 1_000_001, 10 ** 18 - 1] + [
        rng.randrange(10 ** rng.randrange(1, 19)) for _ in range(300)]
    micros = sorted(micros[1:])  # the first read comes after time zero, as a monitor's does
    path = tmp_path / "times.zrec"
    with path.open("w") as f:
        f.write("zorvane-recording 1 start 2026-01-02T03:04:05.000000Z\n")
        for k, m in enumerate(micros):
            f.write(f"{m // 10 ** 6}.{m % 10 ** 6:06d} rx {values_frame([k] * 7).hex().upper()}\n")
    want = [Decimal(m - micros[0]) / 10 ** 6 for m in micros]
    out = run("decode", str(path))
    assert out.returncode == 0, out.stderr
    assert [json.loads(line, parse_float=Decimal)["time"] for line in out.stdout.splitlines()] == want
    csv = run("decode", "--csv", str(path))
    assert csv.returncode == 0, csv.stderr
    as_text = pandas.read_csv(StringIO(csv.stdout), dtype={"time": str})["time"]
    assert [Decimal(t) for t in as_text] == want
    as_numbers = pandas.read_csv(StringIO(csv.stdout))["time"]
    assert as_numbers.dtype.kind == "f" and list(as_numbers) == pytest.approx([float(t) for t in want])


@pytest.mark.parametrize("args", [["decode", "missing.zrec"], ["plot", "missing.zrec", "-o", "x.svg"],
                                  ["replay", "missing.zrec", "--port", "nowhere"]])
def test_a_missing_file_is_one_line(args, tmp_path):
    out = run(*args, cwd=tmp_path)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert not (tmp_path / "x.svg").exists()


def test_an_unwritable_plot_is_one_line(tmp_path):
    full = tmp_path / "full.svg"  # a name plot writes, on a device that takes nothing
    full.symlink_to("/dev/full")
    for target in (str(full), str(tmp_path / "no" / "such" / "dir.svg")):
        out = run("plot", str(DATA / "capture.jsonl"), "-o", target)
        assert out.returncode == 1 and one_line_error(out.stderr), out.stderr


# ---- plot: gaps, short sessions, the heat map's legend, valid XML, stdout ----

SVG_NS = "{http://www.w3.org/2000/svg}"


def jsonl_frames(frames) -> str:
    """JSON lines from (number, time, values, table) tuples; a None number or time is left out."""
    lines = []
    for number, t, values, table in frames:
        line = {"values": values, "table": table}
        if number is not None:
            line["number"] = number
        if t is not None:
            line["time"] = t
        lines.append(json.dumps(line) + "\n")
    return "".join(lines)


def plot_tree(source: Path, tmp_path: Path) -> ET.Element:
    """Plots `source`, checks the SVG with xmllint and returns its root."""
    svg = tmp_path / "plot.svg"
    out = run("plot", str(source), "-o", str(svg), timeout=60)
    assert out.returncode == 0 and out.stdout == "" and out.stderr == "", out.stderr
    lint = subprocess.run(["xmllint", "--noout", str(svg)], capture_output=True, text=True)
    assert lint.returncode == 0, lint.stderr
    return ET.parse(svg).getroot()


def svg_groups(root: ET.Element, name: str) -> list:
    return root.findall(f".//{SVG_NS}g[@class='{name}']")


def svg_texts(element: ET.Element) -> list:
    return [t.text for t in element.iter(f"{SVG_NS}text")]


def value_paths(root: ET.Element) -> list:
    return [p.get("d") for p in root.iter(f"{SVG_NS}path") if p.get("class") == "line"]


def steady(first: int, count: int, t0: float, spacing: float, table=None) -> list:
    return [(first + k, round(t0 + k * spacing, 6), [first + k] * 7, table) for k in range(count)]


GAP_CASES = {
    # 5,556 frames lost at 2,000 frames/s: the numbers and the time say so.
    "numbers jump": (steady(1, 400, 0, 0.0005, TABLE) + steady(5957, 400, 0.2 + 5557 * 0.0005, 0.0005, TABLE),
                     ["5,556 frames dropped, no data for 2.8 s"], "1 gap: 5,556 frames dropped"),
    "one frame lost": (steady(1, 50, 0, 0.01) + steady(52, 50, 0.51, 0.01), ["1 frame dropped"],
                       "1 gap: 1 frame dropped"),
    "numbers without times": ([(n, None, [n] * 7, None) for n in [*range(1, 30), *range(40, 60)]],
                              ["10 frames dropped"], "1 gap: 10 frames dropped"),
    "numbers start again": (steady(1, 50, 0, 0.01) + steady(1, 50, 0.5, 0.01), ["frame numbers start again"],
                            "1 gap: frame numbers start again 1 time"),
    # No numbers (a recording has none to lose): a silence far past the usual spacing.
    "silence": ([(None, t, v, tb) for _, t, v, tb in steady(1, 100, 0, 0.01, TABLE) + steady(1, 100, 3.79, 0.01, TABLE)],
                ["no data for 2.8 s"], "1 gap: 2.8 s without data"),
    # Times as monitor --time absolute writes them.
    "absolute times": ([(n, datetime.fromtimestamp(1_800_000_000 + t, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
                         v, tb) for n, t, v, tb in steady(1, 100, 0, 0.01) + steady(101, 100, 3.79, 0.01)],
                       ["no data for 2.8 s"], "1 gap: 2.8 s without data"),
    # Jitter: three times the usual spacing is no gap, nor is a long pause between slow frames.
    "jitter": ([(None, t, v, tb) for _, t, v, tb in steady(1, 50, 0, 0.01) + steady(1, 50, 0.52, 0.01)], [], None),
    "slow frames": ([(None, t, v, tb) for _, t, v, tb in steady(1, 20, 0, 1.0)], [], None),
}


@pytest.mark.parametrize("case", GAP_CASES)
def test_the_plot_breaks_its_lines_at_gaps_and_says_what_they_were(case, tmp_path):
    frames, labels, summary = GAP_CASES[case]
    path = tmp_path / "session.jsonl"
    path.write_text(jsonl_frames(frames))
    root = plot_tree(path, tmp_path)
    gaps = svg_groups(root, "gaps")
    assert svg_texts(gaps[0]) == labels
    assert len(gaps[0].findall(f"{SVG_NS}rect")) == len(labels)
    if any(tb is not None for *_, tb in frames):  # the heat map marks them too
        assert len(gaps[1].findall(f"{SVG_NS}rect")) == len(labels)
    for d in value_paths(root):
        assert d.count("M") == 1 + len(labels), d[:200]
    title = svg_texts(root)
    assert (summary in title) if summary else not any("gap" in (t or "") for t in title)


def test_a_silent_stretch_of_a_recording_is_a_gap(tmp_path):
    path = tmp_path / "session.zrec"
    times = [k * 0.01 for k in range(100)] + [3.79 + k * 0.01 for k in range(100)]
    write_recording(path, [(t, "rx", values_frame([k] * 7)) for k, t in enumerate(times)])
    root = plot_tree(path, tmp_path)
    assert svg_texts(svg_groups(root, "gaps")[0]) == ["no data for 2.8 s"]
    assert all(d.count("M") == 2 for d in value_paths(root))


def axis_labels(root: ET.Element, name: str) -> list:
    return [t for t in svg_texts(svg_groups(root, name)[0]) if t not in ("seconds", "line", "value")]


@pytest.mark.parametrize("frames,title", [
    (steady(1, 8, 0, 0.13 / 7), "zorvane: 8 frames from "),
    (steady(1, 1, 0, 0), "zorvane: 1 frame from "),
    # One frame between two gaps: a bucket holding one point.
    (steady(1, 20, 0, 0.01) + steady(30, 1, 0.3, 0.01) + steady(40, 20, 0.5, 0.01), "zorvane: 41 frames from "),
])
def test_a_short_session_has_distinct_tick_labels_and_draws_each_frame(frames, title, tmp_path):
    path = tmp_path / "short.jsonl"
    path.write_text(jsonl_frames(frames))
    root = plot_tree(path, tmp_path)
    assert svg_texts(root)[0].startswith(title)
    for axis in ("time-axis", "value-axis"):
        labels = axis_labels(root, axis)
        if axis == "time-axis" and len(frames) == 1:  # one instant, one tick
            assert labels == ["0"]
            continue
        assert len(labels) >= 2 and len(set(labels)) == len(labels), (axis, labels)
        steps = {round(float(b) - float(a), 9) for a, b in zip(labels, labels[1:])}
        assert len(steps) == 1 and steps.pop() > 0, (axis, labels)
    single = len(frames) == 1 or len(frames) == 41
    dots = [c for c in root.iter(f"{SVG_NS}circle") if c.get("class") == "dot"]
    assert len(dots) == (7 if single else 0)


def test_the_heat_map_shows_a_spike_of_one_frame_and_its_colour_bar_the_range(tmp_path):
    """One word at 60,000 in one frame of 20,000; every other word 100."""
    quiet = [100] * 32
    spike = list(quiet)
    spike[5] = 60000
    frames = [(k + 1, round(k * 0.0005, 6), [k % 4096] * 7, spike if k == 12345 else quiet) for k in range(20000)]
    path = tmp_path / "spike.jsonl"
    path.write_text(jsonl_frames(frames))
    root = plot_tree(path, tmp_path)
    bar = [float(t) for t in svg_texts(svg_groups(root, "colour-bar")[0]) if t != "value"]
    assert max(bar) == 60000 and min(bar) == 100 and len(bar) > 2, bar
    brightest = "#fde725"  # the top of the ramp
    cells = svg_groups(root, "heat-map")[0].findall(f"{SVG_NS}rect")
    assert [c for c in cells if c.get("fill") == brightest and c.get("height") == "3"], "no spike drawn"
    png = tmp_path / "plot.png"
    render(tmp_path / "plot.svg", png)
    _, _, rows = png_pixels(png)
    assert (0xFD, 0xE7, 0x25) in {p for row in rows[412:604] for p in row[70:870]}, "the spike is not seen"


def test_without_a_table_the_plot_says_there_is_no_heat_map(tmp_path):
    path = tmp_path / "values.jsonl"
    path.write_text(jsonl_frames(steady(1, 50, 0, 0.01)))
    root = plot_tree(path, tmp_path)
    assert "No table arrived in this session, so there is no heat map." in svg_texts(root)
    assert not svg_groups(root, "heat-map") and not svg_groups(root, "colour-bar")
    assert not any("65535" in (t or "") for t in svg_texts(root))


@linux_only("file names of any bytes are a Linux matter")
@pytest.mark.parametrize("name", [b"caf\xe9.jsonl", b"a\x01b\x1b[31m.jsonl", b"q\"&<>'.jsonl",
                                  "ünï\u2028.jsonl".encode(), b"\xed\xa0\x80\xf4\x90\x80\x80.jsonl"])
def test_the_svg_is_valid_xml_whatever_the_input_is_called(name, tmp_path):
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as f:
        f.write((DATA / "capture.jsonl").read_bytes())
    svg = tmp_path / "plot.svg"
    out = subprocess.run(command("plot", path, "-o", str(svg)), capture_output=True)
    assert out.returncode == 0, out.stderr
    lint = subprocess.run(["xmllint", "--noout", str(svg)], capture_output=True, text=True)
    assert lint.returncode == 0, lint.stderr
    title = svg_texts(ET.parse(svg).getroot())[0]
    # Each byte that is not UTF-8, and each control character, becomes U+FFFD.
    expected = "".join("\ufffd" if ord(c) < 32 or 0x7F <= ord(c) <= 0x9F else c
                       for c in name.decode("utf-8", "replace"))
    assert title.endswith(expected), (title, expected)


def test_plot_writes_to_standard_output_for_a_dash(tmp_path):
    out = run("plot", str(DATA / "capture.jsonl"), "-o", "-", cwd=tmp_path)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    assert out.stdout.startswith("<?xml") and out.stdout.endswith("</svg>\n")
    assert list(tmp_path.iterdir()) == []
    piped = run("plot", "-", "-o", "-", input=(DATA / "capture.jsonl").read_text(), cwd=tmp_path)
    assert piped.returncode == 0, piped.stderr
    assert svg_texts(ET.fromstring(piped.stdout.encode()))[0].startswith("zorvane: ")


NEITHER = "is neither a recording nor JSON lines: plot reads"


@pytest.mark.parametrize("content,reason", [
    pytest.param(b"number,time,value0\r\n1,0.000000,5\r\n", NEITHER, id="csv"),
    pytest.param((DATA / "capture.bin").read_bytes(), NEITHER, id="binary capture"),
    pytest.param(b'{"hello": 1}\n', NEITHER, id="other JSON"),
    pytest.param(b"\xe9\x01\x00garbage\n", NEITHER, id="raw bytes"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7]}\n{"values":[1,2,3,4,5,6,70000]}\n', "line 2 is not a frame's JSON line",
                 id="value too large"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7]}\n{"values":[1,2,3,4,5,6,-1]}\n', "line 2 is not a frame's JSON line",
                 id="value negative"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7]}\n{"values":[1,2,3,4,5,6,7.5]}\n', "line 2 is not a frame's JSON line",
                 id="value not whole"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7],"time":0}\n{"values":[1,2,3,4,5,6,7]}\n',
                 "line 2 is not a frame's JSON line", id="time then none"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7]}\n[1,2]\n', "line 2 is not a frame's JSON line: it is not a JSON object",
                 id="not an object"),
    pytest.param(b'{"values":[1,2,3,4,5,6,7]}\n{"values":\xe9}\n', "line 2 is not a frame's JSON line: it is not JSON",
                 id="not JSON"),
])
def test_plot_refuses_what_it_cannot_read_in_one_line_of_its_own(content, reason, tmp_path):
    path = tmp_path / "input.dat"
    path.write_bytes(content)
    out = run("plot", str(path), "-o", str(tmp_path / "x.svg"), text=False)
    stderr = out.stderr.decode("ascii")  # no raw byte of the input
    assert out.returncode == 1 and one_line_error(stderr), stderr
    assert reason in stderr and "json.exception" not in stderr and "last read" not in stderr, stderr
    assert stderr[:-1].isprintable()
    assert not (tmp_path / "x.svg").exists()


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
        done_with(proc, 5)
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


@pytest.mark.parametrize("command", [
    pytest.param(["replay", "{}", "--pty"], marks=pytest.mark.skipif(WINDOWS, reason="Windows has no pseudo-terminals")),
    ["replay", "{}", "--port", "no-such-port"],
])
def test_replay_of_an_empty_file_says_it_is_empty(command, tmp_path):
    # Not "line 0: not a recording": the file holds nothing at all.
    path = tmp_path / "empty"
    path.write_bytes(b"")
    out = run(*[a.replace("{}", str(path)) for a in command], cwd=tmp_path)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert "empty" in out.stderr and "line 0" not in out.stderr, out.stderr
