"""End to end tests of the zorvane host tool (ZORVANE_TOOL), with a fake
device on a pseudo-terminal standing in for the serial link.

The same cases run against zorvane.exe under Wine (ZORVANE_TOOL_RUNNER is
then wine): the pseudo-terminal becomes a COM port through a link in the
Wine prefix's dosdevices. Cases that Wine cannot drive say why they skip."""
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import termios
import tty
import time
from pathlib import Path

import pyte
import pytest

TOOL = os.environ.get("ZORVANE_TOOL", "zorvane")
RUNNER = os.environ.get("ZORVANE_TOOL_RUNNER", "")
WINDOWS = TOOL.endswith(".exe")
WINE_PREFIX = Path(os.environ.get("WINEPREFIX", Path.home() / ".wine"))


def command(*args: str) -> list:
    return ([RUNNER] if RUNNER else []) + [TOOL, *args]


def linux_only(reason: str):
    return pytest.mark.skipif(WINDOWS, reason=reason)


NO_PTY = linux_only("simulate needs a pseudo-terminal: Linux only")
DATA = Path(__file__).parent / "data"
REQUEST = bytes.fromhex("FAE5020000005F")
STOP = bytes.fromhex("FAE400005F")


def frame(payload: bytes) -> bytes:
    return struct.pack("<BBH", 0xFA, 0xA5, len(payload)) + payload + b"\x5f"


def values_frame(words) -> bytes:
    return frame(struct.pack("<B7H", 0, *words))


def both_frame(words, table) -> bytes:
    return frame(struct.pack("<B7H32H", 2, *words, *table))


def record(values, table=None) -> dict:
    """A frame's records as the JSON line gives them: null for one not yet received."""
    return {"values": list(values), "table": None if table is None else list(table)}


def records(line: str) -> dict:
    """A JSON line's records, without its number and time."""
    frame = json.loads(line)
    return {"values": frame["values"], "table": frame["table"]}


def untimed(text: str) -> list:
    """JSON lines without their times, to compare with data/capture.frames.jsonl."""
    return [{k: v for k, v in json.loads(line).items() if k != "time"} for line in text.splitlines()]


class FakeDevice:
    """The device end of a pseudo-terminal; the tool opens the other end."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # no echo of what the device sends before the tool opens the port
        self.tty = os.ttyname(self.slave)
        self.path = self.tty  # the port's name as the tool is given it
        self.link = None
        if WINDOWS:
            number = 10 + int(self.tty.rsplit("/", 1)[1])
            self.link = WINE_PREFIX / "dosdevices" / f"com{number}"
            self.link.unlink(missing_ok=True)
            self.link.symlink_to(self.tty)
            self.path = f"COM{number}"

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
        if self.link:
            self.link.unlink(missing_ok=True)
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


def start(*args: str, **kwargs) -> subprocess.Popen:
    options = dict(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    options.update(kwargs)
    return subprocess.Popen(command(*args), **options)


def run(*args: str, **kwargs) -> subprocess.CompletedProcess:
    options = dict(capture_output=True, text=True, timeout=20)
    options.update(kwargs)
    out = subprocess.run(command(*args), **options)
    # Once, under Wine, `decode --hex` of bad hex ended with status 1 having
    # printed nothing; 350 runs of it since, idle and loaded, printed the
    # error every time. No path of the tool ends that way (each failure
    # prints its reason first, and the same cases prove it natively), so
    # a silent failure under Wine is taken for Wine's and tried once more.
    if WINDOWS and out.returncode != 0 and not out.stdout and not out.stderr:
        out = subprocess.run(command(*args), **options)
    return out


# ThreadSanitizer hands an asynchronous signal to the program's handler at
# its next intercepted call. Twice in about 5,000 stops of the TSan build the
# handler never ran (the tool's main thread went on polling, its other
# threads with stop signals blocked, stop_count still 0), where builds
# without it call the handler at once. So where a test stops the tool only
# because it is done with it, a second SIGINT is sent under the sanitizer;
# every stop that a test checks is sent once, as a user would.
UNDER_TSAN = "TSAN_OPTIONS" in os.environ


def done_with(proc: subprocess.Popen, timeout: float = 10) -> None:
    """Stops a tool the test is done with (SIGINT) and waits for it to exit."""
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(min(timeout, 5) if UNDER_TSAN else timeout)
    except subprocess.TimeoutExpired:
        if not UNDER_TSAN:
            raise
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout)


def one_line_error(stderr: str) -> bool:
    if WINDOWS:  # Wine cannot set every rate on a pseudo-terminal, and says so
        stderr = "".join(line for line in stderr.splitlines(True) if not line.startswith("zorvane: warning:"))
    return stderr.startswith("zorvane: ") and stderr.count("\n") == 1


def read_line(proc: subprocess.Popen, timeout: float = 5.0) -> str:
    ready = select.select([proc.stdout], [], [], timeout)[0]
    assert ready, "no output from the tool"
    return proc.stdout.readline()


def test_monitor_requests_prints_each_update_and_stops_on_count(device):
    proc = start("monitor", "--port", device.path, "--json", "--count", "2", "--param1", "7", "--param2", "9")
    assert device.read_exactly(7) == bytes.fromhex("FAE5020007095F")
    table = list(range(100, 132))
    device.send(values_frame([1, 2, 3, 4, 5, 6, 7]))
    assert records(read_line(proc)) == record([1, 2, 3, 4, 5, 6, 7])
    device.send(b"\x00\x11" + both_frame([8] * 7, table))
    line = read_line(proc)
    assert line.startswith('{"number":2,"time":')
    assert line.endswith(',"values":[8,8,8,8,8,8,8],"table":[' + ",".join(map(str, table)) + "]}\n")
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0


def test_monitor_stops_after_seconds(device):
    began = time.monotonic()
    proc = start("monitor", "--port", device.path, "--seconds", "0.5")
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([1] * 7))
    assert device.read_exactly(5, timeout=5) == STOP
    assert proc.wait(5) == 0
    assert 0.4 < time.monotonic() - began < 4


# Under Wine, SIGTERM and SIGHUP end a Windows program outright; SIGINT arrives
# as CTRL_C_EVENT, through the same console handler as Ctrl-Break and closing
# the console window.
KILLS_UNDER_WINE = linux_only("Wine ends a Windows program on this signal without notice")


@pytest.mark.parametrize("sig", [pytest.param(signal.SIGTERM, marks=KILLS_UNDER_WINE), signal.SIGINT,
                                 pytest.param(signal.SIGHUP, marks=KILLS_UNDER_WINE)])
def test_monitor_sends_stop_on_signal(device, sig):
    proc = start("monitor", "--port", device.path)
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([9] * 7))
    out = read_line(proc)
    number, _, offset, *rest = out.split()  # one text line a frame: number, time, offset, records
    assert [number, offset, *rest] == ["1", "20", "values"] + ["9"] * 7 + ["table", "-"]
    proc.send_signal(sig)
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0


# On Linux the read fails. Under Wine a vanished pseudo-terminal reads as
# silence, and the driver's status call after an empty read fails instead.
def test_monitor_reports_a_port_that_goes_away(device):
    proc = start("monitor", "--port", device.path)
    assert device.read_exactly(7) == REQUEST
    device.close()
    _, err = proc.communicate(timeout=5)
    assert proc.returncode != 0
    assert err.startswith("zorvane: ") and "went away" in err and err.count("\n") == 1


@NO_PTY
def test_monitor_against_the_simulator():
    sim = start("simulate", "--pty", "--rate", "200")
    try:
        path = read_line(sim).strip()
        assert path.startswith("/dev/")
        for _ in range(2):  # the simulator serves one host after another
            out = subprocess.run(command("monitor", "--port", path, "--json", "--count", "3"),
                                 capture_output=True, text=True, timeout=10)
            assert out.returncode == 0, out.stderr
            lines = [json.loads(line) for line in out.stdout.splitlines()]
            assert len(lines) == 3
            assert [r["number"] for r in lines] == [1, 2, 3]
            assert all(len(r["values"]) == 7 and (r["table"] is None or len(r["table"]) == 32) for r in lines)
    finally:
        sim.send_signal(signal.SIGTERM)
        assert sim.wait(5) == 0
    assert "upload stopped" in sim.stderr.read()


def test_decode_a_committed_capture():
    golden = untimed((DATA / "capture.frames.jsonl").read_text())
    raw = subprocess.run(command("decode", str(DATA / "capture.bin")), capture_output=True, text=True)
    assert raw.returncode == 0 and untimed(raw.stdout) == golden
    hexed = subprocess.run(command("decode", "--hex", str(DATA / "capture.hex")), capture_output=True, text=True)
    assert hexed.returncode == 0 and untimed(hexed.stdout) == golden
    piped = subprocess.run(command("decode", "-"), input=(DATA / "capture.bin").read_bytes(), capture_output=True)
    assert piped.returncode == 0 and untimed(piped.stdout.decode()) == golden


def test_sbus_hex_frames():
    out = subprocess.run(command("sbus", "--hex", "--raw", "--v2", "--count", "5", "--values", *["1024"] * 16),
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    frames = [bytes.fromhex(line) for line in out.stdout.splitlines()]
    assert len(frames) == 5
    assert frames[0][:23] == bytes.fromhex("0F" + "0004200001084000021080" * 2)
    assert [f[24] for f in frames] == [0x04, 0x14, 0x24, 0x34, 0x04]
    scaled = subprocess.run(command("sbus", "--hex", "--values", *["1200"] * 16), capture_output=True, text=True)
    assert bytes.fromhex(scaled.stdout) == bytes.fromhex("0F" + "FF" * 22 + "0000")


def test_sbus_writes_frames_to_a_port(device):
    out = subprocess.run(command("sbus", "--port", device.path, "--raw", "--count", "3", "--period-ms", "7",
                         "--values", *["2047"] * 16), capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, out.stderr
    assert device.read_exactly(75) == (bytes([0x0F]) + b"\xff" * 22 + b"\x00\x00") * 3


@pytest.mark.parametrize(
    "args, output",
    [
        (["--game-controller", "01020304050607ABCD112233445566778899AA"],
         "field 0 (r0,r1)=513, field 1 (r2,r3)=1027, field 2 (r4,r5)=1541, field 3 (r6,r7lo)=2823, "
         "field 4 (r7hi,r8)=52490, field 5 (r9,r10lo)=529, field 6 (r10hi,r11)=13058, field 7 (r12,r13lo)=1348, "
         "field 8 (r13hi)=5, field 9 (r14,r15)=30566, field 10 (r16)=136\n"),
        (["--compatible", "FA A5 0E 00 10 27 00 00 FF FF 01 00 02 00 03 00 04 00 5F"],
         "values: 10000 0 65535 1 2 3 4\n"),
    ],
)
def test_hid_reports(args, output):
    out = subprocess.run(command("hid", *args), capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout == output


VALUES16 = ["600"] * 16
UNIX_PATHS = linux_only("a Unix device path")
CAPTURE = str(DATA / "capture.bin")


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["hid", "--compatible", "FBA50E0010270000FFFF01000200030004005F"], 1, "first byte is FB"),
        (["hid", "--game-controller", "0102"], 1, "2 bytes, a report has 19"),
        (["hid", "--compatible", "FA\x07"], 2, "column 3: '\\x07' is not a hex digit"),
        (["hid", "0102"], 2, "hid needs --game-controller or --compatible"),
        pytest.param(["monitor", "--port", "/dev/zorvane-no-such-port"], 1,
                     "cannot open /dev/zorvane-no-such-port: No such file or directory", marks=UNIX_PATHS),
        pytest.param(["monitor", "--port", "/dev/null"], 1, "/dev/null is not a serial port", marks=UNIX_PATHS),
        pytest.param(["monitor", "--port", "COM250"], 1, "cannot open COM250: File not found",
                     marks=pytest.mark.skipif(not WINDOWS, reason="a Windows port name")),
        (["monitor"], 2, "--port is required"),
        (["monitor", "--port", "/dev/null", "--baud", "fast"], 2,
         "--baud must be a whole number from 50 to 4000000, not \"fast\""),
        (["monitor", "--port", "/dev/null", "--count", "0"], 2,
         "--count must be a whole number from 1 to 4294967295, not \"0\""),
        (["monitor", "--port", "/dev/null", "--count", "1.5"], 2, "--count must be a whole number"),
        (["monitor", "--port", "/dev/null", "--seconds", "1e10"], 2,
         "--seconds must be a number above 0 and at most 31536000"),
        (["monitor", "--port", "/dev/null", "--seconds", "nan"], 2, "--seconds must be a number"),
        (["monitor", "--port", "/dev/null", "--param1", "256"], 2,
         "--param1 must be a whole number from 0 to 255"),
        (["sbus", "--hex", "--values", "1", "2"], 2, "--values takes 16 channel values"),
        (["sbus", "--hex", "--values", "1201", *["0"] * 15], 2,
         "--values must be a whole number from 0 to 1200, not \"1201\""),
        (["sbus", "--hex", "--raw", "--values", "2048", *["0"] * 15], 2,
         "--values (with --raw) must be a whole number from 0 to 2047"),
        (["sbus", "--values", *VALUES16], 2, "sbus needs --port PATH, --hex or --read"),
        (["sbus", "--hex", "--period-ms", "10", "--values", *VALUES16], 2, "--period-ms must be 7 or 14"),
        pytest.param(["simulate", "--pty", "--rate", "0"], 2, "--rate must be a number above 0", marks=NO_PTY),
        pytest.param(["simulate", "--pty"], 2, "simulate is available on Linux only",
                     marks=pytest.mark.skipif(not WINDOWS, reason="Windows has no pseudo-terminals")),
        (["decode", "/nonexistent/capture"], 1, "cannot open /nonexistent/capture: No such file"),
        (["decode", "/"], 1, "cannot open /: Permission denied" if WINDOWS else "cannot read /: Is a directory"),
        (["frobnicate"], 2, "unknown command \"frobnicate\""),
        ([], 2, "a command is required"),
    ],
)
def test_errors_give_one_line_and_an_honest_exit(args, status, message):
    out = run(*args)
    assert out.returncode == status, out.stderr
    assert one_line_error(out.stderr), out.stderr
    assert message in out.stderr


@pytest.mark.parametrize("text, value", [("010", 10), ("0x0A", 10), ("255", 255), ("0xff", 255)])
def test_request_parameters_are_decimal_or_hex(device, text, value):
    proc = start("monitor", "--port", device.path, "--seconds", "0.2", "--param1", text, "--param2", "0")
    assert device.read_exactly(7) == bytes([0xFA, 0xE5, 0x02, 0x00, value, 0x00, 0x5F])
    proc.wait(5)


def test_help_shows_defaults_and_what_the_parameters_are():
    out = run("monitor", "--help")
    assert out.returncode == 0
    assert "115200" in out.stdout and "passed to the device unchanged" in out.stdout
    assert run("help").stdout == run("--help").stdout != ""


def test_monitor_prints_every_frame_of_a_write_once_and_counts_frames(device):
    proc = start("monitor", "--port", device.path, "--json", "--count", "4")
    assert device.read_exactly(7) == REQUEST
    device.send(b"".join(values_frame([n] * 7) for n in range(6)))  # six frames, one write
    out, err = proc.communicate(timeout=5)
    assert proc.returncode == 0, err
    assert [json.loads(line)["values"][0] for line in out.splitlines()] == [0, 1, 2, 3]
    assert device.read_exactly(5) == STOP


# The warning during the run counts from the last byte read; the last line
# says whether anything came at all.
@pytest.mark.parametrize(
    "sent, keeps_coming, warning, last",
    [
        (b"", False, "no data from {port} for 5 s: is the device on", "no data from {port} in 5."),
        # bytes, but never a frame: a wrong baud rate looks like this
        (b"\x00\x11\x22", False, "no data from {port} for 5 s: is the device on",
         "3 bytes received from {port} in 5."),
        (b"\x00\x11\x22", True, "bytes received from {port} in the last 5 s, no frame decoded",
         "bytes received from {port} in 5."),
    ],
)
def test_monitor_without_any_frame_fails_after_sending_stop(device, sent, keeps_coming, warning, last):
    proc = start("monitor", "--port", device.path, "--seconds", "5.5")
    assert device.read_exactly(7) == REQUEST
    device.send(sent)
    while keeps_coming and proc.poll() is None and not device.read_exactly(5, timeout=0.2):
        device.send(sent)
    assert keeps_coming or device.read_exactly(5, timeout=10) == STOP
    _, err = proc.communicate(timeout=5)
    assert proc.returncode == 1
    lines = err.splitlines()
    assert warning.format(port=device.path) in lines[0]
    assert last.format(port=device.path) in lines[1] and lines[1].endswith("is the baud rate right?")
    assert len(lines) == 2


def test_monitor_on_a_full_disk_sends_stop_and_fails(device):
    with open("/dev/full", "w") as full:
        proc = start("monitor", "--port", device.path, "--json", stdout=full)
        assert device.read_exactly(7) == REQUEST
        device.send(values_frame([1] * 7))
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 1
    err = proc.stderr.read()
    assert one_line_error(err) and "No space left on device" in err


def test_monitor_on_a_closed_pipe_sends_stop_and_ends_quietly(device):
    reader, writer = os.pipe()
    proc = start("monitor", "--port", device.path, "--json", stdout=writer)
    os.close(writer)
    os.close(reader)
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([1] * 7))
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0
    assert proc.stderr.read() == ""


@pytest.mark.parametrize(
    "args",
    [
        ["decode", CAPTURE],
        ["sbus", "--hex", "--count", "100000", "--values", *VALUES16],
        ["hid", "--compatible", "FA A5 0E 00 10 27 00 00 FF FF 01 00 02 00 03 00 04 00 5F"],
        ["--help"],
        ["--version"],
    ],
)
def test_every_command_fails_on_a_full_disk_and_ends_quietly_on_a_closed_pipe(args):
    with open("/dev/full", "w") as full:
        out = run(*args, stdout=full, capture_output=False, stderr=subprocess.PIPE)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert "No space left on device" in out.stderr
    proc = start(*args)
    proc.stdout.read(1)
    proc.stdout.close()
    assert proc.wait(10) == 0
    assert proc.stderr.read() == ""


@linux_only("Wine does not enforce exclusive opens of COM ports; on Windows the port is "
            "opened without sharing, which the system enforces")
def test_the_port_is_taken_exclusively(device):
    first = start("monitor", "--port", device.path)
    assert device.read_exactly(7) == REQUEST
    for args in (["monitor", "--port", device.path], ["sbus", "--port", device.path, "--values", *VALUES16]):
        second = run(*args)
        assert second.returncode == 1 and one_line_error(second.stderr)
        assert f"{device.path} is in use" in second.stderr
    assert device.read_exactly(1, timeout=0.3) == b""  # nothing from the refused programs
    first.send_signal(signal.SIGTERM)
    assert device.read_exactly(5) == STOP
    first.wait(5)


@linux_only("Wine turns the saved DCB back into terminal settings only in part")
def test_the_port_is_given_back_as_it_was(device):
    before = termios.tcgetattr(device.slave)
    proc = start("monitor", "--port", device.path, "--baud", "9600", "--json", "--count", "1")
    assert device.read_exactly(7) == REQUEST
    assert termios.tcgetattr(device.slave) != before  # raw while in use
    device.send(values_frame([1] * 7))
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0
    assert termios.tcgetattr(device.slave) == before


def test_stale_input_is_discarded_before_the_request(device):
    device.send(values_frame([66] * 7))  # a backlog from an earlier upload
    time.sleep(0.1)
    proc = start("monitor", "--port", device.path, "--json", "--count", "1")
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([1] * 7))
    out, _ = proc.communicate(timeout=5)
    assert [json.loads(line)["values"][0] for line in out.splitlines()] == [1]


@linux_only("a Windows program under Wine sees a Unix pseudo-terminal as a file, not a console; "
            "test_monitor_sends_stop_on_signal covers the same loop printing lines")
def test_live_view_on_a_terminal(device):
    """The screen as a person sees it: rendered by a terminal emulator."""
    master, slave = os.openpty()
    screen = pyte.Screen(120, 20)
    stream = pyte.ByteStream(screen)
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 20, 120, 0, 0))  # the screen's size
    proc = subprocess.Popen(command("monitor", "--port", device.path), stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)

    def shown(text: str, timeout: float = 5.0) -> list:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if select.select([master], [], [], 0.1)[0]:
                stream.feed(os.read(master, 65536))
            if any(text in line for line in screen.display):
                # A screen may reach us in pieces: take the rest of this
                # drawing (redraws are 100 ms apart) before looking at it.
                try:
                    while select.select([master], [], [], 0.03)[0]:
                        stream.feed(os.read(master, 65536))
                except OSError:  # the program has gone
                    pass
                return screen.display
        raise AssertionError(f"{text!r} never shown:\n" + "\n".join(screen.display))

    try:
        assert device.read_exactly(7) == REQUEST
        lines = shown("waiting for the device")
        assert any("Ctrl-C" in line for line in lines)
        device.send(values_frame([1, 2, 3, 4, 5, 6, 7]))
        lines = shown("frames 1 ")
        values = next(line for line in lines if line.startswith("values"))
        assert values.split() == ["values", "1", "2", "3", "4", "5", "6", "7"]
        table = next(line for line in lines if line.startswith("table"))
        assert table.split() == ["table"] + ["-"] * 16 + ["(none", "yet)"]  # not zeros
        device.send(both_frame([1, 2, 3, 4, 5, 6, 70], list(range(32))))
        lines = shown("frames 2 ")
        rows = [line.split() for line in lines
                if line.strip() and (line.startswith("table") or line.startswith("      "))]
        assert rows[0] == ["table"] + [str(n) for n in range(16)]
        assert rows[1] == [str(n) for n in range(16, 32)]
        row = lines.index(next(line for line in lines if line.startswith("values")))
        marked = [screen.buffer[row][x].reverse for x in range(len(lines[row]))]
        changed = lines[row].index("70")
        assert marked[changed] and not marked[lines[row].index(" 1 ") + 1]
        proc.send_signal(signal.SIGINT)
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 0
        shown("2 frames in")
    finally:
        proc.kill()
        os.close(master)


@NO_PTY
def test_monitor_loses_no_frame_from_the_simulator():
    """The short version of scripts/soak: every numbered frame, once, in order."""
    sim = start("simulate", "--pty", "--rate", "2000", "--numbered")
    try:
        path = read_line(sim).strip()
        out = run("monitor", "--port", path, "--json", "--seconds", "2")
        assert out.returncode == 0, out.stderr
        numbers = [json.loads(line)["values"][6] for line in out.stdout.splitlines()]
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
    report = sim.stderr.read()
    sent = int(report.split("upload stopped after ")[1].split()[0])
    assert numbers == list(range(len(numbers))) and len(numbers) > 1000
    assert sent - len(numbers) < 20  # sent after the monitor's last read, before the stop arrived


@NO_PTY
def test_simulate_counts_frames_per_upload():
    sim = start("simulate", "--pty", "--rate", "200")
    try:
        path = read_line(sim).strip()
        for count in (3, 1):
            assert run("monitor", "--port", path, "--json", "--count", str(count)).returncode == 0
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
    report = sim.stderr.read()
    # The stop command goes out after the count: a frame or two more may leave.
    stops = [line for line in report.splitlines() if "stopped after" in line]
    assert len(stops) == 2
    assert not stops[1].endswith("1 frames")


def dump(tool: list, data: bytes) -> str:
    return subprocess.run(tool, input=data, capture_output=True, check=True).stdout.decode()


@pytest.mark.parametrize(
    "form",
    [
        lambda data: " ".join(f"0x{b:02X}," for b in data),
        lambda data: "\n".join(data[k:k + 7].hex(":") for k in range(0, len(data), 7)),
        lambda data: dump(["xxd"], data),
        lambda data: "".join(line[:51] + "\n" for line in dump(["xxd"], data).splitlines()),  # no text
        lambda data: dump(["hexdump", "-C"], data),
        lambda data: dump(["xxd", "-c", "8", "-g", "1"], data),
    ],
    ids=["0x-commas", "colons", "xxd", "xxd-without-text", "hexdump-C", "xxd-c8-g1"],
)
def test_decode_reads_hex_in_the_forms_people_have(form):
    golden = untimed((DATA / "capture.frames.jsonl").read_text())
    data = (DATA / "capture.bin").read_bytes()
    out = run("decode", "--hex", "-", input=form(data))
    assert out.returncode == 0 and untimed(out.stdout) == golden, out.stderr


def test_decode_expands_a_hexdump_repeat():
    data = values_frame([7] * 7) + b"\x00" * 64 + values_frame([8] * 7)
    text = dump(["hexdump", "-C"], data)
    assert "*" in text.splitlines()
    out = run("decode", "--hex", input=text)
    assert [json.loads(line)["values"][0] for line in out.stdout.splitlines()] == [7, 8]


@pytest.mark.parametrize(
    "text, message",
    [
        ("FA A5\nFA G5\n", "standard input, line 2, column 4: 'G' is not a hex digit"),
        ("FA\tA5 0\n", "line 1, column 7: a byte needs two hex digits"),
        ("FA \x1b[0m\n", "column 4: '\\x1B' is not a hex digit"),
        ("00000000: fae5 0200  ...\n00000020: 0000  ..\n", "line 2, column 1: offset 20, but 4 bytes"),
        ("00000000  fa e5  |..|\n*\n", "ends in \"*\""),
    ],
)
def test_decode_refuses_what_is_not_hex_and_says_where(text, message):
    out = run("decode", "--hex", input=text)
    assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
    assert message in out.stderr


def test_decode_reports_an_unfinished_frame_at_the_end():
    whole = values_frame([1] * 7)
    out = run("decode", input=whole + b"\x11" + whole[:10], text=False)
    assert out.returncode == 0 and len(out.stdout.splitlines()) == 1
    assert out.stderr.decode() == "zorvane: standard input ends inside an unfinished frame (from byte 21)\n"
    clean = run("decode", input=whole + b"\xfa\x00\xff\xff", text=False)  # a head that cannot fit
    assert clean.stderr == b""


def test_decode_prints_each_frame_as_it_arrives():
    proc = start("decode", "-", stdin=subprocess.PIPE, text=False)
    proc.stdin.write(values_frame([5] * 7))
    proc.stdin.flush()
    assert select.select([proc.stdout], [], [], 5)[0], "decode waited for the end of its input"
    assert json.loads(proc.stdout.readline())["values"] == [5] * 7
    proc.stdin.close()
    assert proc.wait(5) == 0


def test_hid_reads_a_log_of_reports():
    log = ("FA A5 0E 00 10 27 00 00 FF FF 01 00 02 00 03 00 04 00 5F\n"
           "\n"
           "FB A5 0E 00 10 27 00 00 FF FF 01 00 02 00 03 00 04 00 5F\n"
           "FA A5 0E 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 5F\n")
    out = run("hid", "--compatible", "--json", "-", input=log)
    assert out.stdout.splitlines() == ['{"values":[10000,0,65535,1,2,3,4]}', '{"values":[1,2,3,4,5,6,7]}']
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        "zorvane: standard input, line 3: report refused: first byte is FB, not FA",
        "zorvane: 1 of the reports in standard input was refused",
    ]


def test_sbus_turns_sets_from_stdin_into_frames():
    sets = "1200 " * 16 + "\n\n" + ",".join(["0"] * 16) + "\n"
    out = run("sbus", "--hex", "--values", "-", input=sets)
    assert out.returncode == 0, out.stderr
    assert [bytes.fromhex(line) for line in out.stdout.splitlines()] == [
        bytes.fromhex("0F" + "FF" * 22 + "0000"), bytes.fromhex("0F" + "00" * 22 + "0000")]
    bad = run("sbus", "--hex", "--values", "-", input="1 2 3\n")
    assert bad.returncode == 1 and "standard input, line 1: expected 16 values, found 3" in bad.stderr
    empty = run("sbus", "--hex", "--values", "-", input="\n")
    assert empty.returncode == 1 and one_line_error(empty.stderr) and "nothing was sent" in empty.stderr


def frames_from(device: FakeDevice, seconds: float) -> list:
    """(arrival time, frame) for each 25-byte SBUS frame seen in `seconds`."""
    seen, data = [], b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if select.select([device.master], [], [], 0.01)[0]:
            data += os.read(device.master, 4096)
            while len(data) >= 25:
                seen.append((time.monotonic(), data[:25]))
                data = data[25:]
    return seen


def test_sbus_sends_the_latest_set_from_stdin_at_the_frame_period(device):
    proc = start("sbus", "--port", device.path, "--raw", "--period-ms", "7", "--values", "-",
                 stdin=subprocess.PIPE)
    proc.stdin.write(" ".join(["2047"] * 16) + "\n")
    proc.stdin.flush()
    assert len(device.read_exactly(25)) == 25  # the program has started (Wine takes a while)
    first = frames_from(device, 0.3)
    proc.stdin.write(" ".join(["0"] * 16) + "\n")
    proc.stdin.flush()
    second = frames_from(device, 0.3)
    proc.stdin.close()
    assert proc.wait(5) == 0
    assert len(first) > 20 and {f for _, f in first} == {b"\x0f" + b"\xff" * 22 + b"\0\0"}
    assert second[-1][1] == b"\x0f" + b"\x00" * 24


def test_sbus_skips_the_slots_it_missed_instead_of_a_burst(device):
    proc = start("sbus", "--port", device.path, "--period-ms", "7", "--values", *VALUES16)
    assert len(device.read_exactly(25)) == 25  # the program has started (Wine takes a while)
    frames_from(device, 0.2)
    proc.send_signal(signal.SIGSTOP)
    time.sleep(0.5)
    frames_from(device, 0.05)  # whatever was on its way
    proc.send_signal(signal.SIGCONT)
    after = frames_from(device, 0.3)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(5) == 0
    assert 5 <= len(after) <= 55  # 0.3 s at 7 ms is 43; a burst of the 70 missed would show here


def test_a_link_that_takes_nothing_is_an_error_and_a_stop_still_works(device):
    # Fill the line so that writes block, as when a device stops reading.
    os.set_blocking(device.slave, False)
    with pytest.raises(BlockingIOError):
        while True:
            os.write(device.slave, b"\0" * 4096)
    began = time.monotonic()
    out = run("sbus", "--port", device.path, "--values", *VALUES16)
    assert out.returncode == 1 and one_line_error(out.stderr)
    assert "took nothing for 3 s" in out.stderr and time.monotonic() - began < 8
    proc = start("sbus", "--port", device.path, "--values", *VALUES16)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(1) == 0


@pytest.mark.skipif(not WINDOWS, reason="the Windows executable's imports")
def test_the_windows_tool_needs_only_windows_and_the_library():
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", TOOL], capture_output=True, text=True, check=True)
    dlls = {line.split()[-1].lower() for line in out.stdout.splitlines() if "DLL Name:" in line}
    assert "zorvane.dll" in dlls
    # ws2_32 and mswsock: the web server's and the MQTT client's sockets (Asio
    # accepts through mswsock); advapi32: the MQTT client's random client ids
    assert dlls <= {"zorvane.dll", "kernel32.dll", "msvcrt.dll", "winmm.dll", "ws2_32.dll", "mswsock.dll",
                    "advapi32.dll"}, dlls
