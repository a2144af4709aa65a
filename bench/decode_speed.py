#!/usr/bin/env python3
"""How fast `zorvane decode` turns a capture into JSON lines: input bytes per
second, output to /dev/null, best of a few runs. The capture is the shared
fixture (tools/tests/data/capture.bin, 100 frames) repeated to the size asked
(100 MB by default), written to a temporary directory; with --hex, as plain
hex text, one line per copy (the MB then count the text).

    bench/decode_speed.py [--tool build/linux/bin/zorvane] [--mb 100] [--runs 3] [--hex]

Prints one line per tool given (several --tool options compare builds). A
benchmark, not a test: the figures depend on the machine and its load."""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIXTURE = ROOT / "tools" / "tests" / "data" / "capture.bin"


def make_capture(directory: Path, megabytes: int, hex_text: bool) -> Path:
    unit = FIXTURE.read_bytes()
    copies = max(1, megabytes * 1_000_000 // (len(unit) * (3 if hex_text else 1)))
    path = directory / ("capture.hex" if hex_text else "capture.bin")
    if hex_text:  # a line per copy of the fixture, as plain hex
        unit = unit.hex(" ").encode() + b"\n"
    with open(path, "wb") as out:
        block = unit * 1000
        for _ in range(copies // 1000):
            out.write(block)
        out.write(unit * (copies % 1000))
    return path


def best_seconds(tool: str, capture: Path, hex_text: bool, runs: int) -> float:
    args = [tool, "decode", *(["--hex"] if hex_text else []), str(capture)]
    best = float("inf")
    for _ in range(runs):
        began = time.perf_counter()
        subprocess.run(args, stdout=subprocess.DEVNULL, check=True)
        best = min(best, time.perf_counter() - began)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", action="append", help="zorvane executable (may repeat)")
    parser.add_argument("--mb", type=int, default=100, help="capture size in MB (default 100)")
    parser.add_argument("--runs", type=int, default=3, help="runs per tool, best taken (default 3)")
    parser.add_argument("--hex", action="store_true", help="decode the capture as hex text (--hex)")
    options = parser.parse_args()
    tools = options.tool or [str(ROOT / "build" / "linux" / "bin" / "zorvane")]
    with tempfile.TemporaryDirectory() as directory:
        capture = make_capture(Path(directory), options.mb, options.hex)
        size = os.path.getsize(capture)
        for tool in tools:
            seconds = best_seconds(tool, capture, options.hex, options.runs)
            print(f"{tool}: {size / 1e6:.0f} MB {'hex' if options.hex else 'raw'} in {seconds:.2f} s, "
                  f"{size / 1e6 / seconds:.1f} MB/s of input")
    return 0


if __name__ == "__main__":
    sys.exit(main())
