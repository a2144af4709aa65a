#!/usr/bin/env python3
"""How closely `zorvane replay` keeps a recording's timing.

Writes a recording of SECONDS seconds at RATE frames/s, one frame per read
(the hardest case: a read every 0.5 ms at 2,000/s), replays it at --speed 1
on a pseudo-terminal, and takes what arrives as the host: this script
sends the upload request and notes when each of its reads returns
(--via-monitor: `zorvane monitor --record` is the host instead, and its
recording gives the times). Each recorded read's deviation is the time its
last byte arrived, counted from the upload request, minus its time in the
recording. Prints the median, the 99th percentile and the worst, in
milliseconds.

Usage: bench/replay_timing.py [--tool build/linux/bin/zorvane] [--seconds 60] [--rate 2000] [--via-monitor]
"""
import argparse
import bisect
import os
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import tty
from pathlib import Path

REQUEST = bytes.fromhex("FAE5020000005F")
STOP = bytes.fromhex("FAE400005F")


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


def host_reads(pty: str, total: int) -> tuple:
    """Plays the host: requests the upload and times each read until `total` bytes came."""
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    ends, times, offset = [], [], 0
    try:
        start = time.monotonic_ns()
        os.write(fd, REQUEST)
        while offset < total:
            if not select.select([fd], [], [], 5)[0]:
                raise RuntimeError(f"the replay went silent after {offset} of {total} bytes")
            offset += len(os.read(fd, 65536))
            ends.append(offset)
            times.append((time.monotonic_ns() - start) // 1000)
        os.write(fd, STOP)
    finally:
        os.close(fd)
    return ends, times


def via_monitor(tool: str, pty: str, count: int, received: Path, timeout: float) -> tuple:
    monitor = subprocess.run([tool, "monitor", "--port", pty, "--json", "--count", str(count),
                              "--record", str(received)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, timeout=timeout)
    if monitor.returncode != 0:
        raise RuntimeError(monitor.stderr.strip())
    return arrivals(received)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default="build/linux/bin/zorvane")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rate", type=float, default=2000)
    parser.add_argument("--via-monitor", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        original = Path(tmp) / "original.zrec"
        reads = write_recording(original, args.seconds, args.rate)
        replay = subprocess.Popen([args.tool, "replay", str(original), "--pty"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            pty = replay.stdout.readline().strip()
            if args.via_monitor:
                ends, times = via_monitor(args.tool, pty, len(reads), Path(tmp) / "received.zrec",
                                          args.seconds * 2 + 30)
            else:
                ends, times = host_reads(pty, reads[-1][0])
        except RuntimeError as e:
            print(f"replay_timing: {e}", file=sys.stderr)
            return 1
        finally:
            replay.send_signal(signal.SIGTERM)
            replay.wait(10)
    # Each recorded read arrived with the host's read that holds its last byte.
    late = [(times[bisect.bisect_left(ends, end)] - micros) / 1000 for end, micros in reads]
    load = os.getloadavg()[0]
    print(f"{len(reads)} reads over {args.seconds:g} s at {args.rate:g}/s, speed 1, host: "
          f"{'zorvane monitor --record' if args.via_monitor else 'this script'} "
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
