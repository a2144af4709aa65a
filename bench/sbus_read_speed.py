#!/usr/bin/env python3
"""How fast the tool's SBUS reader (`zorvane decode --sbus`, the reader of
`sbus --read`) turns a large capture into JSON lines, against `zorvane
decode` on a device capture of the same size: input bytes per second and
frames per second, output to /dev/null, best of a few runs.

The SBUS capture is tools/tests/data/sbus.bin (12 frames with flags and
cycling end bytes, after 13 bytes of a frame cut short) repeated to the size
asked, so the reader also resynchronises once per copy; the device capture
is decode_speed.py's.

    bench/sbus_read_speed.py [--tool build/linux/bin/zorvane] [--mb 50] [--runs 3]

A benchmark, not a test: the figures depend on the machine and its load."""
import argparse
import sys
import tempfile
import time
import subprocess
from pathlib import Path

from decode_speed import ROOT, make_capture

SBUS = ROOT / "tools" / "tests" / "data" / "sbus.bin"


def make_sbus_capture(directory: Path, megabytes: int) -> Path:
    unit = SBUS.read_bytes()
    path = directory / "sbus.bin"
    copies = max(1, megabytes * 1_000_000 // len(unit))
    with open(path, "wb") as out:
        block = unit * 1000
        for _ in range(copies // 1000):
            out.write(block)
        out.write(unit * (copies % 1000))
    return path


def best(args: list, runs: int) -> float:
    seconds = float("inf")
    for _ in range(runs):
        began = time.perf_counter()
        subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        seconds = min(seconds, time.perf_counter() - began)
    return seconds


def frames_in(tool: str, capture: Path, sbus: bool) -> int:
    args = [tool, "decode", *(["--sbus"] if sbus else []), str(capture)]
    out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    return out.count(b"\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=str(ROOT / "build" / "linux" / "bin" / "zorvane"))
    parser.add_argument("--mb", type=int, default=50, help="capture size in MB (default 50)")
    parser.add_argument("--runs", type=int, default=3, help="runs, best taken (default 3)")
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        sbus = make_sbus_capture(Path(directory), options.mb)
        port = make_capture(Path(directory), options.mb, False)
        for name, capture, is_sbus in (("decode --sbus", sbus, True), ("decode", port, False)):
            seconds = best([options.tool, "decode", *(["--sbus"] if is_sbus else []), str(capture)],
                           options.runs)
            size = capture.stat().st_size
            frames = frames_in(options.tool, capture, is_sbus)
            print(f"{name}: {size / 1e6:.0f} MB in {seconds:.2f} s, {size / 1e6 / seconds:.1f} MB/s of input, "
                  f"{frames / seconds / 1e6:.2f} M frames/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
