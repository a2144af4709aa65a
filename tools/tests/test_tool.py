"""End to end tests of the zorvane host tool (ZORVANE_TOOL), with a fake
device on a pseudo-terminal standing in for the serial link."""
import json
import os
import select
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

TOOL = os.environ.get("ZORVANE_TOOL", "zorvane")
DATA = Path(__file__).parent / "data"
REQUEST = bytes.fromhex("FAE5020000005F")
STOP = bytes.fromhex("FAE400005F")


def frame(payload: bytes) -> bytes:
    return struct.pack("<BBH", 0xFA, 0xA5, len(payload)) + payload + b"\x5f"


def values_frame(words) -> bytes:
    return frame(struct.pack("<B7H", 0, *words))


def both_frame(words, table) -> bytes:
    return frame(struct.pack("<B7H32H", 2, *words, *table))


def record(values, table=(0,) * 32) -> dict:
    return {"values": list(values), "table": list(table)}


class FakeDevice:
    """The device end of a pseudo-terminal; the tool opens the other end."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def read_exactly(self, n: int, timeout: float = 5.0) -> bytes:
        data = b""
        end = time.monotonic() + timeout
        while len(data) < n:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                break
            data += os.read(self.master, n - len(data))
        return data

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def device():
    d = FakeDevice()
    yield d
    d.close()


def start(*args: str) -> subprocess.Popen:
    return subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_line(proc: subprocess.Popen, timeout: float = 5.0) -> str:
    ready = select.select([proc.stdout], [], [], timeout)[0]
    assert ready, "no output from the tool"
    return proc.stdout.readline()


def test_monitor_requests_prints_each_update_and_stops_on_count(device):
    proc = start("monitor", "--port", device.path, "--json", "--count", "2", "--param1", "7", "--param2", "9")
    assert device.read_exactly(7) == bytes.fromhex("FAE5020007095F")
    table = list(range(100, 132))
    device.send(values_frame([1, 2, 3, 4, 5, 6, 7]))
    assert json.loads(read_line(proc)) == record([1, 2, 3, 4, 5, 6, 7])
    device.send(b"\x00\x11" + both_frame([8] * 7, table))
    line = read_line(proc)
    assert line == '{"values":[8,8,8,8,8,8,8],"table":[' + ",".join(map(str, table)) + "]}\n"
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0


def test_monitor_stops_after_seconds(device):
    began = time.monotonic()
    proc = start("monitor", "--port", device.path, "--seconds", "0.5")
    assert device.read_exactly(7) == REQUEST
    assert device.read_exactly(5, timeout=5) == STOP
    assert proc.wait(5) == 0
    assert 0.4 < time.monotonic() - began < 4


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_monitor_sends_stop_on_signal(device, sig):
    proc = start("monitor", "--port", device.path)
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([9] * 7))
    out = read_line(proc)
    assert out.split() == ["values"] + ["9"] * 7  # the readable table
    proc.send_signal(sig)
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0


def test_monitor_reports_a_port_that_goes_away(device):
    proc = start("monitor", "--port", device.path)
    assert device.read_exactly(7) == REQUEST
    device.close()
    _, err = proc.communicate(timeout=5)
    assert proc.returncode != 0
    assert err.startswith("zorvane: ") and "went away" in err and err.count("\n") == 1


def test_monitor_against_the_simulator():
    sim = start("simulate", "--pty", "--rate", "200")
    try:
        path = read_line(sim).strip()
        assert path.startswith("/dev/")
        for _ in range(2):  # the simulator serves one host after another
            out = subprocess.run([TOOL, "monitor", "--port", path, "--json", "--count", "3"],
                                 capture_output=True, text=True, timeout=10)
            assert out.returncode == 0, out.stderr
            lines = [json.loads(line) for line in out.stdout.splitlines()]
            assert len(lines) == 3
            assert all(len(r["values"]) == 7 and len(r["table"]) == 32 for r in lines)
    finally:
        sim.send_signal(signal.SIGTERM)
        assert sim.wait(5) == 0
    assert "upload stopped" in sim.stderr.read()


def test_decode_a_committed_capture():
    golden = (DATA / "capture.jsonl").read_text()
    raw = subprocess.run([TOOL, "decode", str(DATA / "capture.bin")], capture_output=True, text=True)
    assert raw.returncode == 0 and raw.stdout == golden
    hexed = subprocess.run([TOOL, "decode", "--hex", str(DATA / "capture.hex")], capture_output=True, text=True)
    assert hexed.returncode == 0 and hexed.stdout == golden
    piped = subprocess.run([TOOL, "decode", "-"], input=(DATA / "capture.bin").read_bytes(), capture_output=True)
    assert piped.returncode == 0 and piped.stdout.decode() == golden


def test_sbus_hex_frames():
    out = subprocess.run([TOOL, "sbus", "--hex", "--raw", "--v2", "--count", "5", "--values", *["1024"] * 16],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    frames = [bytes.fromhex(line) for line in out.stdout.splitlines()]
    assert len(frames) == 5
    assert frames[0][:23] == bytes.fromhex("0F" + "0004200001084000021080" * 2)
    assert [f[24] for f in frames] == [0x04, 0x14, 0x24, 0x34, 0x04]
    scaled = subprocess.run([TOOL, "sbus", "--hex", "--values", *["1200"] * 16], capture_output=True, text=True)
    assert bytes.fromhex(scaled.stdout) == bytes.fromhex("0F" + "FF" * 22 + "0000")


def test_sbus_writes_frames_to_a_port(device):
    out = subprocess.run([TOOL, "sbus", "--port", device.path, "--raw", "--count", "3", "--period-ms", "7",
                          "--values", *["2047"] * 16], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    assert device.read_exactly(75) == (bytes([0x0F]) + b"\xff" * 22 + b"\x00\x00") * 3


@pytest.mark.parametrize(
    "args, output",
    [
        (["--game-controller", "01020304050607ABCD112233445566778899AA"],
         "fields: 513 1027 1541 2823 52490 529 13058 1348 5 30566 136\n"),
        (["--compatible", "FA A5 0E 00 10 27 00 00 FF FF 01 00 02 00 03 00 04 00 5F"],
         "values: 10000 0 65535 1 2 3 4\n"),
    ],
)
def test_hid_reports(args, output):
    out = subprocess.run([TOOL, "hid", *args], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == output


@pytest.mark.parametrize(
    "args, message",
    [
        (["hid", "--compatible", "FBA50E0010270000FFFF01000200030004005F"], "first byte is FB"),
        (["hid", "--game-controller", "0102"], "2 bytes, a report has 19"),
        (["hid", "--compatible", "XYZ"], "not a hex digit"),
        (["monitor", "--port", "/dev/zorvane-no-such-port"], "cannot open /dev/zorvane-no-such-port"),
        (["monitor"], "--port is required"),
        (["monitor", "--port", "/dev/null", "--baud", "fast"], "--baud"),
        (["monitor", "--port", "/dev/null", "--count", "0"], "--count"),
        (["monitor", "--port", "/dev/null"], "not a serial port"),
        (["sbus", "--hex", "--values", "1", "2"], "--values"),
        (["sbus", "--values", *["0"] * 16], "--port or --hex"),
        (["sbus", "--hex", "--period-ms", "10", "--values", *["0"] * 16], "--period-ms"),
        (["decode", "/nonexistent/capture"], "cannot read"),
        (["frobnicate"], ""),
        ([], "subcommand"),
    ],
)
def test_errors_give_one_line_and_a_nonzero_exit(args, message):
    out = subprocess.run([TOOL, *args], capture_output=True, text=True, timeout=10)
    assert out.returncode != 0
    assert out.stderr.startswith("zorvane: ") and out.stderr.count("\n") == 1, out.stderr
    assert message in out.stderr
