#!/usr/bin/env python3
"""Writes the seed corpora: a few real-looking device streams, HID reports and
SBUS channel sets, in each harness's input format; and for the tool's
readers, the test capture as hex in the forms the tests give it (xxd,
hexdump and od run for real) and recordings as the tests write them.
Deterministic for the same xxd, hexdump and od."""
import random
import struct
import subprocess
from pathlib import Path

HERE = Path(__file__).parent
TOOL_DATA = HERE.parent / "tools" / "tests" / "data"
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
    # Frames that each enclose one whole frame, 20 and 47 deep (a length of
    # 250 at the top: FA in it), and one with a command the parser acts on
    # halfway down. Fixed words: the generator's draws stay as they were.
    inner = frame(0xA5, struct.pack("<B7H", 0, *range(1, 8)))
    enclosed = b""
    for depth, command_at in ((20, None), (47, None), (20, 10)):
        f = inner
        for level in range(depth):
            f = frame(0xE5 if level == command_at else 0x01, f)
        enclosed += f
    write("port_stream", "enclosed_frames", chunked(enclosed, [255, 97, 255]))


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


def dumped(tool: list, data: bytes) -> bytes:
    return subprocess.run(tool, input=data, capture_output=True, check=True).stdout


def hex_reader_seeds() -> None:
    """Harness input: the text itself. Short enough to stay whole under
    scripts/fuzz's -max_len."""
    capture = (TOOL_DATA / "capture.bin").read_bytes()[:400]
    forms = {
        "plain_capture_hex": (TOOL_DATA / "capture.hex").read_bytes()[:3000],
        "plain_0x_commas": " ".join(f"0x{b:02X}," for b in capture[:300]).encode(),
        "plain_colons": "\n".join(capture[k:k + 7].hex(":") for k in range(0, 300, 7)).encode(),
        "plain_one_line_no_newline": capture.hex(" ").encode(),
        "plain_crlf_blank_lines": b"\r\n  \r\n" + capture[:40].hex(" ").upper().encode() + b"\r\n\r\n",
        "xxd": dumped(["xxd"], capture[:200]),
        "xxd_without_text": b"".join(line[:51] + b"\n" for line in dumped(["xxd"], capture[:200]).splitlines()),
        "xxd_c8_g1": dumped(["xxd", "-c", "8", "-g", "1"], capture[:200]),
        "xxd_g4": dumped(["xxd", "-g", "4"], capture[:200]),
        "hexdump_C": dumped(["hexdump", "-C"], capture[:200]),
        "hexdump_C_repeats": dumped(["hexdump", "-C"], capture[:20] + bytes(64) + capture[20:60] + b"\xff" * 33),
        "hexdump_C_far_repeat": b"00000000  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n*\n"
                                b"00100000  fa a5 0f 00 00 01 00 02  00 03 00 04 00 05 00 06  |................|\n"
                                b"00100010  00 07 00 5f                                       |..._|\n00100014\n",
        # Refused: each names its line and column.
        "refused_od": dumped(["od", "-A", "x", "-t", "x1"], capture[:64]),
        "refused_hexdump_without_C": dumped(["hexdump"], capture[:64]),
        "refused_xxd_e": dumped(["xxd", "-e"], capture[:64]),
        "refused_xxd_e_g2": dumped(["xxd", "-e", "-g", "2"], capture[:64]),
        "refused_long_offset": b"0" * 20 + b"  fa  |.|\n",
        "refused_not_hex": b"FA A5\nFA G5\n",
        "refused_half_byte": b"FA\tA5 0\n",
        "refused_escape": b"FA \x1b[0m\n",
        "refused_lost_line": b"00000000: fae5 0200  ...\n00000020: 0000  ..\n",
        "refused_open_repeat": b"00000000  fa e5  |..|\n*\n",
    }
    for name, text in forms.items():
        write("hex_reader", name, text)


def recording_text(events, start="2026-01-02T03:04:05.000000Z", newline="\n") -> bytes:
    text = f"zorvane-recording 1 start {start}{newline}"
    text += "".join(f"{t:.6f} {d} {data.hex().upper()}{newline}" for t, d, data in events)
    return text.encode()


def recording_seeds() -> None:
    """Harness input: the file itself, as the tests write recordings."""
    capture = (TOOL_DATA / "capture.bin").read_bytes()
    request = bytes.fromhex("FAE5020000005F")
    stop = bytes.fromhex("FAE400005F")
    session = [(0.0, "tx", request)] + [(0.001 * (k + 1), "rx", capture[k * 50:(k + 1) * 50]) for k in range(20)]
    write("recording", "session", recording_text(session + [(0.5, "tx", stop)]))
    write("recording", "crlf", recording_text(session[:4], newline="\r\n"))
    write("recording", "comments_and_blank_lines",
          recording_text(session[:3]).replace(b"\n0.001", b"\n# a note\n\n0.001") + b"123456789012.999999 rx \n")
    write("recording", "lower_case_hex_and_far_times",
          b"zorvane-recording 1 start 1969-12-31T23:59:59.999999Z\n0.000000 rx " + capture[:16].hex().encode()
          + b"\n999999999999.999999 tx fa\n")
    whole = recording_text(session[:3])
    write("recording", "refused_truncated", whole[:-7])
    write("recording", "refused_version", whole.replace(b"recording 1", b"recording 2"))
    write("recording", "refused_garbled", whole + b"0.003000 rx FA5\n")
    write("recording", "refused_direction", whole + b"0.003000 up FA\n")
    write("recording", "refused_no_start", b"zorvane-recording 1\n0.000000 tx FA\n")
    write("recording", "refused_time", whole + b"3.5 rx FA\n")
    sbus_line = b"zorvane-recording 1 start 2026-01-02T03:04:05.000000Z link sbus\n0.000000 rx 0F" + bytes(24).hex().encode()
    write("recording", "sbus_line", sbus_line + b"\n0.014000 rx 0F" + bytes(24).hex().encode() + b"\n")
    write("recording", "refused_link", sbus_line.replace(b"link sbus", b"link can") + b"\n")


def sbus_frame(values, flags=0, end=0) -> bytes:
    bits = sum(v << (11 * k) for k, v in enumerate(values))
    return b"\x0f" + bits.to_bytes(22, "little") + bytes([flags, end])


def sbus_reader_seeds() -> None:
    """Harness input: the bytes of a line, as a receiver or sbus --v2 sends them."""
    frames = [sbus_frame([rng.randrange(2048) for _ in range(16)], rng.randrange(16), [0, 4, 0x14, 0x24, 0x34][k % 5])
              for k in range(10)]
    write("sbus_reader", "frames", b"".join(frames))
    write("sbus_reader", "noisy", b"\x0f\x00" + frames[0] + b"\x42" + frames[1] + frames[2][:20] + b"".join(frames[3:]))
    write("sbus_reader", "starts_inside", frames[4][7:] + sbus_frame([0x0F0] * 16) + frames[5])


if __name__ == "__main__":
    port_stream_seeds()
    hid_seeds()
    sbus_seeds()
    plot_lines_seeds()
    hex_reader_seeds()
    recording_seeds()
    sbus_reader_seeds()
