#!/usr/bin/env python3
"""How closely `zorvane replay` keeps a recording's timing.

Writes a recording of SECONDS seconds at RATE frames/s, one frame per read
(the hardest case: a read every 0.5 ms at 2,000/s), replays it at --speed 1
on a pseudo-terminal, and records what arrives with `zorvane monitor
--record`. Each recorded read's deviation is the time its last byte arrived,
counted from the upload request, minus its time in the recording. Prints the
median, the 99th percentile and the worst, in milliseconds.

Usage: bench/replay_timing.py [--tool build/linux/bin/zorvane] [--seconds 60] [--rate 2000]
"""
import argparse
import bisect
import os
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path


def frame(k: int) -> bytes:
    payload = struct.pack("<B7H", 0, *[(k + j) & 0xFFFF for j in range(6)], k & 0xFFFF)
    return struct.pack("<BBH", 0xFA, 0xA5, len(payload)) + payload + b"\x5f"


def write_recording(path: Path, seconds: float, rate: float) -> list:
    """Returns each read's (stream offset of its last byte + 1, micros after the request)."""
    reads, offset = [], 0
    with path.open("w") as f:
        f.write("zorvane-recording 1 start 2026-01-01T00:00:00.000000Z\n")
        f.write("0.000000 tx FAE5020000005F\n")
        for k in range(int(seconds * rate)):
            micros = round((k + 1) * 1e6 / rate)
            data = frame(k)
            offset += len(data)
            reads.append((offset, micros))
            f.write(f"{micros // 1000000}.{micros % 1000000:06d} rx {data.hex().upper()}\n")
    return reads


def arrivals(path: Path) -> tuple:
    """A monitor recording's reads as (end offsets, micros after the request)."""
    ends, times, offset, request = [], [], 0, None
    for line in path.read_text().splitlines()[1:]:
        t, direction, data = line.split()
        whole, part = t.split(".")
        micros = int(whole) * 1000000 + int(part)
        if direction == "tx" and request is None:
            request = micros
        elif direction == "rx":
            offset += len(data) // 2
            ends.append(offset)
            times.append(micros - request)
    return ends, times


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default="build/linux/bin/zorvane")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        original = Path(tmp) / "original.zrec"
        received = Path(tmp) / "received.zrec"
        reads = write_recording(original, args.seconds, args.rate)
        replay = subprocess.Popen([args.tool, "replay", str(original), "--pty"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            pty = replay.stdout.readline().strip()
            monitor = subprocess.run([args.tool, "monitor", "--port", pty, "--json", "--count", str(len(reads)),
                                      "--record", str(received)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, timeout=args.seconds * 2 + 30)
            if monitor.returncode != 0:
                print(monitor.stderr, file=sys.stderr)
                return 1
        finally:
            replay.send_signal(signal.SIGTERM)
            replay.wait(10)
        ends, times = arrivals(received)
    # Each recorded read arrived with the host's read that holds its last byte.
    late = [(times[bisect.bisect_left(ends, end)] - micros) / 1000 for end, micros in reads]
    load = os.getloadavg()[0]
    print(f"{len(reads)} reads over {args.seconds:g} s at {args.rate:g}/s, speed 1 "
          f"(load average {load:.1f} on {os.cpu_count()} cores)")
    report("from the host's request", late)
    # The replay's clock starts when the request reaches it; how long the
    # host's write of the request took is not the replay's.
    report("from the first read", [x - late[0] for x in late])
    return 0


def report(what: str, late: list) -> None:
    deviations = sorted(abs(x) for x in late)
    p99 = deviations[int(len(deviations) * 0.99)]
    print(f"deviation {what}: median {statistics.median(deviations):.3f} ms, "
          f"99th percentile {p99:.3f} ms, worst {deviations[-1]:.3f} ms "
          f"(median signed {statistics.median(late):+.3f} ms)")


if __name__ == "__main__":
    sys.exit(main())
