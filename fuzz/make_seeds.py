#!/usr/bin/env python3
"""Writes the seed corpora: a few real-looking device streams, HID reports and
SBUS channel sets, in each harness's input format. Deterministic."""
import random
import struct
from pathlib import Path

HERE = Path(__file__).parent
rng = random.Random(1)


def frame(command: int, payload: bytes, tail: int = 0x5F) -> bytes:
    return struct.pack("<BBH", 0xFA, command, len(payload)) + payload + bytes([tail])


def values_payload() -> bytes:
    return struct.pack("<B7H", 0, *(rng.randrange(65536) for _ in range(7)))


def table_payload() -> bytes:
    return struct.pack("<B32H", 1, *(rng.randrange(65536) for _ in range(32)))


def both_payload() -> bytes:
    return struct.pack("<B39H", 2, *(rng.randrange(65536) for _ in range(39)))


def chunked(stream: bytes, sizes, flags: int = 0) -> bytes:
    """Harness input: a flags byte, then each chunk behind its length byte."""
    out = bytearray([flags])
    at, turn = 0, 0
    while at < len(stream):
        n = min(sizes[turn % len(sizes)], len(stream) - at)
        out += bytes([n]) + stream[at:at + n]
        at += n
        turn += 1
    return bytes(out)


def write(kind: str, name: str, data: bytes) -> None:
    d = HERE / "corpus" / kind
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def port_stream_seeds() -> None:
    upload = b"".join(frame(0xA5, both_payload() if k % 10 == 9 else values_payload()) for k in range(30))
    write("port_stream", "upload_64", chunked(upload, [64]))
    write("port_stream", "upload_uneven", chunked(upload, [1, 7, 255, 13, 2]))
    noisy = bytearray()
    for k in range(20):
        noisy += frame(0xA5, values_payload())
        noisy += bytes(rng.choice([0x00, 0x5F, 0xE5, 0xFA]) for _ in range(rng.randint(0, 3)))
    write("port_stream", "noisy", chunked(bytes(noisy), [17, 33]))
    mixed = frame(0xE5, b"\x01\x02") + frame(0xA5, table_payload()) + frame(0x10, frame(0xA5, values_payload()))
    mixed += frame(0xA5, values_payload(), tail=0x00) + frame(0xA5, b"") + frame(0xA5, b"\x00\x01\x02")
    write("port_stream", "mixed_commands", chunked(mixed, [255], flags=1))
    long_head = b"\xFA\xA5\xF0\x01" + frame(0xA5, values_payload()) + b"\xFA\x00\x90\x01" + bytes(300)
    write("port_stream", "long_heads", chunked(long_head + upload[:200], [255, 255, 40], flags=2))
    big = frame(0xA5, values_payload() + bytes(495 - 15))
    write("port_stream", "largest_frame", chunked(bytes(246) + big + frame(0xA5, values_payload()), [246, 255, 255]))


def hid_seeds() -> None:
    game = bytes([0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAB, 0xCD, 0x11,
                  0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA])
    compatible = bytes([0xFA, 0xA5, 0x0E, 0x00, 0x10, 0x27, 0x00, 0x00, 0xFF, 0xFF,
                        0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00, 0x5F])
    write("hid_reports", "game_controller", bytes([19]) + game)
    write("hid_reports", "compatible", bytes([19]) + compatible)
    write("hid_reports", "short", bytes([18]) + compatible)
    write("hid_reports", "long", bytes([20]) + compatible + b"\x00")


def sbus_seeds() -> None:
    def channels(values, start=0x0F):
        return struct.pack("<16H", *values) + bytes([start])
    write("sbus", "centre", channels([1024] * 16))
    write("sbus", "edges", channels([0] * 8 + [2047] * 8) + channels([2048, 65535] + [1200] * 14, 0x00))
    write("sbus", "ramp", b"".join(channels([(k * 137 + j * 601) % 2100 for k in range(16)]) for j in range(8)))


def plot_lines_seeds() -> None:
    """JSON lines as plot reads them: the tool tests' data, and the kinds of time, number and gap."""
    data = HERE.parent / "tools" / "tests" / "data"
    write("plot_lines", "capture", b"".join((data / "capture.jsonl").read_bytes().splitlines(True)[:12]))
    write("plot_lines", "capture_frames",
          b"".join((data / "capture.frames.jsonl").read_bytes().splitlines(True)[:12]))
    table = ",".join(str(1000 + k) for k in range(32))
    lines = []
    for n, t in [(1, "0.000000"), (2, "0.000500"), (3, "0.001000"), (9, "0.004000"), (10, "2.804500"),
                 (11, "2.805000"), (1, "2.805500")]:
        lines.append(f'{{"number":{n},"time":{t},"values":[{n},2,3,4,5,6,65535],"table":[{table}]}}\n')
    write("plot_lines", "gaps", "".join(lines).encode())
    write("plot_lines", "absolute", "".join(
        f'{{"number":{n},"time":"2026-12-15T01:06:{41 + n:02d}.123456Z","values":null,"table":[{table}]}}\r\n'
        for n in range(1, 5)).encode())
    write("plot_lines", "nulls_and_blanks",
          b'{"values":null,"table":null}\n\n{"values":[0,0,0,0,0,0,0],"table":null,"other":{"a":[1]}}\n'
          b'{"values":[1,1,1,1,1,1,1]}')
    write("plot_lines", "refused_later", b'{"values":[1,2,3,4,5,6,7]}\n{"values":[1,2,3,4,5,6,70000]}\n')


if __name__ == "__main__":
    port_stream_seeds()
    hid_seeds()
    sbus_seeds()
    plot_lines_seeds()
