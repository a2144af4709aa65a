#!/usr/bin/env python3
"""Reads Google Benchmark's JSON output and prints the ratios the targets are
stated in: parse against the memcpy+memchr floor, hostile streams against
the realistic one (per byte), encoders against the byte-table packer.
Exits 1 if a target is missed."""
import json
import sys


def main() -> int:
    data = json.load(open(sys.argv[1]))
    # With repetitions, use the median; otherwise the single run.
    times = {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("aggregate_name") not in (None, "median"):
            continue
        if b.get("aggregate_name") is None and name in times:
            continue
        per = b["real_time"]
        if "bytes_per_second" in b:
            per = 1e9 / b["bytes_per_second"]  # ns per byte
        times[name] = per

    rows = []
    # The floor over the same bytes in the same chunks; one-byte reads are
    # reported, with no target (a call per byte costs more than memchr).
    for data, parse, floor in (("16 KiB capture", "BM_parse_capture", "BM_floor_capture"),
                               ("256 KiB stream", "BM_parse_realistic", "BM_floor_memcpy_memchr")):
        for chunk in (1, 16, 64, 255):
            rows.append((f"parse {data}, {chunk}-byte chunks / floor",
                         times[f"{parse}/{chunk}"] / times[f"{floor}/{chunk}"],
                         None if chunk == 1 else 1.5))
    realistic = times["BM_parse_realistic/255"]
    for kind in ("long_heads", "stray_bytes", "head_bytes", "nested_frames"):
        rows.append((f"hostile {kind} / realistic, per byte",
                     times[f"BM_parse_hostile_{kind}/255"] / realistic, 2.0 if kind == "nested_frames" else 3.0))
    packer = times["BM_sbus_byte_table_packer"]
    for v in ("v1", "v2"):
        rows.append((f"encode_sbus_data_{v} / byte-table packer", times[f"BM_sbus_encode_{v}"] / packer, 1.0))

    missed = False
    print(f"\n{'ratio':<52} {'value':>6}  target")
    for name, value, target in rows:
        verdict = ""
        if target is not None:
            ok = value <= target
            missed |= not ok
            verdict = f"<= {target:.1f}  {'ok' if ok else 'MISSED'}"
        print(f"{name:<52} {value:6.2f}  {verdict}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
