#!/usr/bin/env python3
"""Speed of the Python binding's PortStream on the shared capture
(tools/tests/data/capture.bin, 100 frames) replayed 100 times and handed
over in reads of 4096 bytes, as a host reading a serial link does:
frames() (every frame) and feed() (the last one). Prints MB/s of input and
frames per second, medians of 5 runs; exits 1 if frames() is below 5 MB/s.

Run from the source tree against a built library:
    ZORVANE_LIBRARY=build/bench/lib PYTHONPATH=bindings/python python3 bench/frames_speed.py
"""
import statistics
import sys
import time
from pathlib import Path

import zorvane

TARGET_MB_S = 5.0
COPIES = 100
READ = 4096
RUNS = 5


def median_seconds(work) -> float:
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> int:
    capture = (Path(__file__).resolve().parent.parent / "tools/tests/data/capture.bin").read_bytes()
    data = capture * COPIES
    reads = [data[at : at + READ] for at in range(0, len(data), READ)]
    stream = zorvane.PortStream()
    stream.reset()

    counted = []

    def all_frames():
        n = 0
        for read in reads:
            n += len(list(stream.frames(read)))
        counted.append(n)

    def feed_only():
        for read in reads:
            stream.feed(read)

    frames_s = median_seconds(all_frames)
    feed_s = median_seconds(feed_only)
    if any(n != 100 * COPIES for n in counted):
        print(f"frames() gave {counted} frames, not {100 * COPIES}", file=sys.stderr)
        return 1
    mb = len(data) / 1e6
    print(f"input: {len(data)} bytes, {100 * COPIES} frames, reads of {READ} bytes, medians of {RUNS}")
    print(f"frames(): {mb / frames_s:8.2f} MB/s {100 * COPIES / frames_s:10.0f} frames/s"
          f"  (target at least {TARGET_MB_S:.0f} MB/s)")
    print(f"feed():   {mb / feed_s:8.2f} MB/s")
    return 0 if mb / frames_s >= TARGET_MB_S else 1


if __name__ == "__main__":
    sys.exit(main())
