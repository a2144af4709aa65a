#!/usr/bin/env python3
"""The parser's speed as a host outside this build measures it
(bench/outside_host.c, built here with cc): a realistic upload in 16-, 64-
and 255-byte chunks against the memcpy+memchr floor, and frames nested 20
deep against the realistic upload per byte (255-byte chunks). Each figure
is given two ways: the best round of each side divided (as a host timing
the two one after the other sees it), and the median of the rounds' own
ratios (both sides timed in each round, as bench/ pairs them); medians of
--runs runs. Exits 1 when a figure judged (paired) is over its limit.

usage: bench/outside_host.py LIBRARY [--runs 3] [--rounds 21] [--best]
  e.g. bench/outside_host.py build/linux/lib/libzorvane.so.0.1
  --best judges the best-round ratios instead."""
import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LIMITS = {"chunks": 1.5, "nested": 2.0}


def frame(cmd, payload):
    n = len(payload)
    return bytes([0xFA, cmd, n & 0xFF, n >> 8]) + bytes(payload) + bytes([0x5F])


def words(ws):
    return b"".join(bytes([w & 0xFF, w >> 8]) for w in ws)


def upload(seed=7, frames=400):
    """Type-0 frames with any values (so 0xFA occurs inside payloads too), a
    type-2 frame every tenth: 10,560 bytes, ending on a frame's end."""
    rng = random.Random(seed)
    out = b""
    for k in range(frames):
        count = 39 if k % 10 == 0 else 7
        kind = 2 if k % 10 == 0 else 0
        out += frame(0xA5, bytes([kind]) + words([rng.randrange(65536) for _ in range(count)]))
    return out


def nested(length):
    inner = frame(0xA5, bytes([0]) + words([1, 2, 3, 4, 5, 6, 7]))
    for _ in range(20):
        inner = frame(0x01, inner)
    return inner * (length // len(inner) + 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("library")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--best", action="store_true")
    args = ap.parse_args()
    if args.runs < 1 or args.rounds < 1:
        print("outside_host.py: --runs and --rounds must be at least 1", file=sys.stderr)
        return 2
    lib = os.path.abspath(args.library)
    if not os.path.isfile(lib):
        print(f"outside_host.py: no library at {lib}", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="outside_host.")
    exe = os.path.join(work, "outside_host")
    # memcpy and memchr as the C library has them: with a chunk known to be
    # at most 255 bytes GCC would otherwise write the copy out as rep movsq,
    # a floor a quarter slower than the library's own copy.
    subprocess.run(["cc", "-O2", "-fno-builtin-memcpy", "-fno-builtin-memchr",
                    os.path.join(HERE, "outside_host.c"), "-o", exe, "-ldl"], check=True)
    real = os.path.join(work, "upload.bin")
    nest = os.path.join(work, "nested.bin")
    s = upload()
    open(real, "wb").write(s)
    open(nest, "wb").write(nested(len(s)))

    def measure(chunk, reps, *streams):
        best, paired = [], []
        for _ in range(args.runs):
            out = subprocess.run([exe, lib, str(chunk), str(reps), str(args.rounds), *streams],
                                 capture_output=True, text=True, check=True).stdout.split()
            best.append(float(out[5]))
            paired.append(float(out[7]))
        return statistics.median(best), statistics.median(paired)

    missed = False
    print(f"{'ratio':<42} {'best':>6} {'paired':>6}  limit")
    rows = [(f"parse/floor, {c}-byte chunks", measure(c, 100, real), LIMITS["chunks"]) for c in (16, 64, 255)]
    rows.append(("nested 20 deep / realistic, per byte", measure(255, 100, nest, real), LIMITS["nested"]))
    for name, (best, paired), limit in rows:
        value = best if args.best else paired
        ok = value <= limit
        missed |= not ok
        print(f"{name:<42} {best:6.2f} {paired:6.2f}  <= {limit:.1f}  {'ok' if ok else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
