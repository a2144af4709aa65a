#!/usr/bin/env python3
"""How fast the Python binding's read_recording turns a recording into
columns: the shared capture (tools/tests/data/capture.bin, 100 frames)
repeated to the frames asked (1,000,000 by default) and recorded as a
monitor records it, one rx line per read of --read bytes (27 by default,
about one frame per line: the most lines for the frames), with the host's
command first. Times read_recording and then to_pandas(), best of --runs,
with NumPy and (--lists) with plain lists; exits 1 if read_recording with
NumPy takes 10 s or more for 1,000,000 frames.

Run from the source tree against a built library:
    ZORVANE_LIBRARY=build/linux/lib PYTHONPATH=bindings/python python3 bench/recording_speed.py

A benchmark, not a test: the figures depend on the machine and its load."""
import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

import zorvane
from zorvane import _recording

ROOT = Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tools" / "tests" / "data" / "capture.bin"
TARGET_SECONDS = 10.0  # for a million frames


def make_recording(path: Path, frames: int, read: int) -> None:
    unit = FIXTURE.read_bytes()  # 100 frames
    stream = unit * max(1, frames // 100)
    with open(path, "w") as out:
        out.write("zorvane-recording 1 start 2026-12-15T01:06:41.123456Z\n0.000000 tx FAE5020000005F\n")
        lines = []
        for k, at in enumerate(range(0, len(stream), read)):
            micros = 1000 + k * 290  # 921,600 baud brings 27 bytes in about 290 us
            lines.append(f"{micros // 1000000}.{micros % 1000000:06d} rx {stream[at:at + read].hex().upper()}\n")
            if len(lines) == 100000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


def best(work, runs: int):
    """The best wall-clock time of the runs, the processor time of that run
    (which a machine busy with other work inflates less), and the result."""
    seconds, cpu, result = float("inf"), 0.0, None
    for _ in range(runs):
        began, began_cpu = time.perf_counter(), time.process_time()
        result = work()
        took = time.perf_counter() - began
        if took < seconds:
            seconds, cpu = took, time.process_time() - began_cpu
    return seconds, cpu, result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=1_000_000, help="frames in the recording (default 1,000,000)")
    parser.add_argument("--read", type=int, default=27, help="bytes per rx line (default 27)")
    parser.add_argument("--runs", type=int, default=3, help="runs, best taken (default 3)")
    parser.add_argument("--lists", action="store_true", help="also without NumPy (plain lists)")
    options = parser.parse_args()
    status = 0
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "session.rec"
        make_recording(path, options.frames, options.read)
        size = os.path.getsize(path)
        seconds, cpu, columns = best(lambda: zorvane.read_recording(path), options.runs)
        frames = len(columns)
        print(f"read_recording, NumPy: {frames:,} frames ({size / 1e6:.0f} MB of text) in {seconds:.2f} s "
              f"({cpu:.2f} s of processor), {frames / seconds:,.0f} frames/s")
        limit = TARGET_SECONDS * frames / 1_000_000
        if seconds >= limit:
            print(f"  slower than the target: {limit:.1f} s for {frames:,} frames", file=sys.stderr)
            status = 1
        try:
            import pandas  # noqa: F401
        except ImportError:
            pandas = None
        if pandas is not None:
            pd_seconds, _, _ = best(columns.to_pandas, options.runs)
            print(f"to_pandas(): {pd_seconds:.2f} s")
        del columns
        if options.lists:
            _recording._np = None
            seconds, cpu, columns = best(lambda: zorvane.read_recording(path), options.runs)
            print(f"read_recording, lists: {len(columns):,} frames in {seconds:.2f} s ({cpu:.2f} s of processor), "
                  f"{len(columns) / seconds:,.0f} frames/s")
    return status


if __name__ == "__main__":
    sys.exit(main())
