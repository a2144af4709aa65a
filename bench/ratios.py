#!/usr/bin/env python3
"""Reads Google Benchmark's JSON output and prints the ratios the targets are
stated in: parse against the memcpy+memchr floor, hostile streams against
the realistic one (per byte), encoders against the byte-table packer.
The parse targets are judged on the paired benchmarks (BM_ratio_*, both
sides timed in each iteration); the ratios of separate benchmarks are
printed beside them. Exits 1 if a target is missed."""
import json
import sys


def main() -> int:
    data = json.load(open(sys.argv[1]))
    # With repetitions, use the median; otherwise the single run.
    times = {}
    paired = {}
    for b in data["benchmarks"]:
        if "ratio" in b and b.get("aggregate_name") in (None, "median"):
            paired[b.get("run_name", b["name"])] = b["ratio"]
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
    for data, parse, floor, pair in (
            ("16 KiB capture", "BM_parse_capture", "BM_floor_capture", "BM_ratio_parse_floor_capture"),
            ("256 KiB stream", "BM_parse_realistic", "BM_floor_memcpy_memchr",
             "BM_ratio_parse_floor_realistic")):
        for chunk in (1, 16, 64, 255):
            separate = times[f"{parse}/{chunk}"] / times[f"{floor}/{chunk}"]
            rows.append((f"parse {data}, {chunk}-byte chunks / floor", paired.get(f"{pair}/{chunk}"),
                         separate, None if chunk == 1 else 1.5))
    realistic = times["BM_parse_realistic/255"]
    for kind in ("long_heads", "stray_bytes", "head_bytes", "length_506", "nested_frames"):
        separate = times[f"BM_parse_hostile_{kind}/255"] / realistic
        pair = paired.get("BM_ratio_nested_realistic") if kind == "nested_frames" else None
        rows.append((f"hostile {kind} / realistic, per byte", pair, separate,
                     2.0 if kind == "nested_frames" else 3.0))
    packer = times["BM_sbus_byte_table_packer"]
    for v in ("v1", "v2"):
        rows.append((f"encode_sbus_data_{v} / byte-table packer", None, times[f"BM_sbus_encode_{v}"] / packer,
                     1.0))

    missed = False
    print(f"\n{'ratio':<52} {'paired':>6} {'separate':>8}  target")
    for name, pair, separate, target in rows:
        # The paired measurement decides where there is one.
        value = pair if pair is not None else separate
        verdict = ""
        if target is not None:
            ok = value <= target
            missed |= not ok
            verdict = f"<= {target:.1f}  {'ok' if ok else 'MISSED'}"
        shown = f"{pair:6.2f}" if pair is not None else f"{'':6}"
        print(f"{name:<52} {shown} {separate:8.2f}  {verdict}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
