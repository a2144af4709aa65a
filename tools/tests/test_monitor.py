"""zorvane monitor under pressure: an output that stalls, a stop while it
does (and decode's, which writes the same way), the port's line settings,
and the live view in the terminal it has (its width, a new size, Ctrl-Z, a
terminal that draws nothing, a terminal that closes)."""
import ctypes
import json
import os
import select
import signal
import struct
import subprocess
import sys
import termios
import fcntl
import time
from pathlib import Path

import pyte

from test_tool import (REQUEST, STOP, NO_PTY, WINDOWS, FakeDevice, both_frame, command, device, linux_only,  # noqa: F401
                       read_line, start, values_frame)

CMSPAR = 0o10000000000  # termios has no name for it
TABLE = list(range(100, 132))
FRAME_SIZE = len(both_frame([0] * 7, TABLE))


def fill_a_pipe(device: FakeDevice, frames: int, stdout: int, recording: Path) -> subprocess.Popen:
    """A monitor whose stdout is a pipe, sent more frames than the pipe holds;
    returned once it has read them all (its recording shows them)."""
    proc = start("monitor", "--port", device.path, "--json", "--record", str(recording), stdout=stdout)
    assert device.read_exactly(7) == REQUEST
    data = b"".join(both_frame([n] * 7, TABLE) for n in range(frames))
    end = time.monotonic() + 5
    while data and select.select([], [device.master], [], max(0, end - time.monotonic()))[1]:
        data = data[os.write(device.master, data[:4096]):]
    assert not data, "the monitor stopped reading the port while its output was full"
    end = time.monotonic() + 15
    while len(received(recording)) < frames * FRAME_SIZE:
        assert time.monotonic() < end, "the monitor stopped reading the port while its output was full"
        time.sleep(0.01)
    return proc


def received(recording: Path) -> bytes:
    """The bytes a recording shows the monitor has read so far."""
    lines = recording.read_text().splitlines(True) if recording.exists() else []
    return b"".join(bytes.fromhex(line.split()[2]) for line in lines[1:]
                    if line.endswith("\n") and line.split()[1] == "rx")


def unread(fd: int) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def wait_unread(fd: int, timeout: float = 15.0) -> None:
    """Until the reader at the other end of a terminal or pipe has read all it holds."""
    end = time.monotonic() + timeout
    while unread(fd):
        assert time.monotonic() < end, "the program stopped reading its input"
        time.sleep(0.01)


def wait_full(writer: int, timeout: float = 15.0) -> None:
    """Until a pipe, seen from a write end of it, has no room: a write waits."""
    end = time.monotonic() + timeout
    while select.select([], [writer], [], 0)[1]:
        assert time.monotonic() < end, "the pipe never filled"
        time.sleep(0.01)


def stderr_line(proc: subprocess.Popen, timeout: float = 15.0) -> str:
    assert select.select([proc.stderr], [], [], timeout)[0], "nothing said on stderr"
    return proc.stderr.readline()


def read_all(fd: int, timeout: float = 15.0) -> bytes:
    """Everything until the writer closes the pipe (or the time is up)."""
    data = b""
    end = time.monotonic() + timeout
    while (left := end - time.monotonic()) > 0 and select.select([fd], [], [], left)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


# Ctrl-C interrupts the write that waits on the pipe; the write is made again
# and every frame read comes out, once, in order.
def test_a_stop_while_the_output_is_blocked_is_a_clean_stop(device, tmp_path):
    reader, writer = os.pipe()
    proc = fill_a_pipe(device, 2000, writer, tmp_path / "session.zrec")
    os.close(writer)
    proc.send_signal(signal.SIGINT)
    assert device.read_exactly(5) == STOP  # at once, however full the pipe is
    lines = read_all(reader).decode().splitlines()
    os.close(reader)
    assert proc.wait(5) == 0
    assert [json.loads(line)["values"][0] for line in lines] == list(range(2000))
    assert proc.stderr.read() == ""


# Nobody ever reads the output: the stop is still a stop, and says what was left.
def test_a_stop_with_an_output_nobody_reads_ends_and_says_so(device, tmp_path):
    reader, writer = os.pipe()
    proc = fill_a_pipe(device, 2000, writer, tmp_path / "session.zrec")
    os.close(writer)
    proc.send_signal(signal.SIGINT)
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0
    err = proc.stderr.read()
    os.close(reader)
    assert err.startswith("zorvane: stopped with ") and err.endswith(
        " frames not written: nothing was taking the output\n") and err.count("\n") == 1


# The output takes nothing for 2 s after the stop, then everything, from the
# moment the monitor gives up on it while it ends (its writer then still
# waiting to write): what came out and what is said to be left make up every
# frame read, and nothing the writer held was freed under it (the asan build).
def test_a_stop_that_gives_up_on_the_output_counts_exactly_the_frames_left(device, tmp_path):
    reader, writer = os.pipe()
    proc = fill_a_pipe(device, 2000, writer, tmp_path / "session.zrec")
    os.close(writer)
    proc.send_signal(signal.SIGINT)
    assert device.read_exactly(5) == STOP
    said = stderr_line(proc)
    out = read_all(reader)
    os.close(reader)
    assert proc.wait(5) == 0
    assert said.startswith("zorvane: stopped with ") and said.endswith(
        " frames not written: nothing was taking the output\n")
    assert proc.stderr.read() == ""
    left = int(said.split()[3])
    *whole, partial = out.decode().split("\n")  # a line cut short is a frame not written
    assert [json.loads(line)["values"][0] for line in whole] == list(range(len(whole)))
    if WINDOWS:  # a WriteFile under way cannot be cut short: what it still gets out is counted as left
        assert len(whole) + left >= 2000, (len(whole), left)
    else:
        assert len(whole) + left == 2000, (len(whole), left)


def other_threads(proc: subprocess.Popen) -> list:
    return [int(tid) for tid in os.listdir(f"/proc/{proc.pid}/task") if int(tid) != proc.pid]


# Ctrl-C sent to one thread, the writer, while its write waits on a full pipe
# (a stop signal goes to whichever thread does not block it): it must neither
# cut the write short nor lose the bytes it was writing. Only the main thread
# takes stop signals; the real stop comes after, to the process.
@linux_only("a signal to one thread of a Windows program under Wine")
def test_a_stop_signal_on_the_writer_thread_loses_no_frame(device, tmp_path):
    reader, writer = os.pipe()
    proc = fill_a_pipe(device, 2000, writer, tmp_path / "session.zrec")
    wait_full(writer)
    os.close(writer)
    threads = other_threads(proc)
    assert threads
    libc = ctypes.CDLL(None, use_errno=True)
    for tid in threads:
        assert libc.tgkill(proc.pid, tid, signal.SIGINT) == 0
    time.sleep(0.5)  # the reader pauses, as readers do: a write cut short would now go wrong
    out = b""
    while out.count(b"\n") < 2000:
        assert select.select([reader], [], [], 15)[0], "frames missing"
        chunk = os.read(reader, 65536)
        assert chunk, "the monitor ended at a signal that was not its to take"
        out += chunk
    proc.send_signal(signal.SIGINT)
    assert device.read_exactly(5) == STOP
    out += read_all(reader)
    os.close(reader)
    assert proc.wait(5) == 0
    assert [json.loads(line)["values"][0] for line in out.decode().splitlines()] == list(range(2000))
    assert proc.stderr.read() == ""


# decode writes through the same output: Ctrl-C while its output waits on a
# full pipe ends the decoding, and every line decoded before comes out whole.
def test_decode_stopped_while_its_output_waits_writes_every_frame_it_decoded():
    frames = 3000
    data = values_frame([1] * 7) * frames  # under a pipe's 64 KiB
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    proc = start("decode", stdin=in_r, stdout=out_w)
    try:
        os.write(in_w, data)
        wait_unread(in_r)  # all of it read
        wait_full(out_w)  # and its lines wait on the output
        os.close(out_w)
        proc.send_signal(signal.SIGINT)
        time.sleep(0.5)  # the reader pauses, as readers do: a write cut short would now go wrong
        out = read_all(out_r)
        assert proc.wait(5) == 0
    finally:
        for fd in (in_r, in_w, out_r):
            os.close(fd)
    numbers = [json.loads(line)["number"] for line in out.decode().splitlines()]
    assert numbers == list(range(1, frames + 1))
    assert proc.stderr.read() == ""


@NO_PTY
def test_a_stalled_output_never_holds_up_the_port_and_drops_are_counted():
    """2,000 frames/s into a pipe nobody reads for 6 s: the port is read on
    time (the simulator has to drop nothing), what the queue cannot hold is
    dropped and counted, and the rest comes out in order."""
    sim = start("simulate", "--pty", "--rate", "2000", "--numbered")
    reader, writer = os.pipe()
    try:
        path = read_line(sim).strip()
        proc = start("monitor", "--port", path, "--json", "--seconds", "8", stdout=writer)
        os.close(writer)
        time.sleep(6)
        out = read_all(reader).decode()
        assert proc.wait(10) == 1
    finally:
        os.close(reader)
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
    report = sim.stderr.read()
    stopped = next(line for line in report.splitlines() if "upload stopped after" in line)
    assert "dropped" not in stopped, report  # the monitor kept reading the port
    sent = int(stopped.split("upload stopped after ")[1].split()[0])
    numbers = [json.loads(line)["values"][6] for line in out.splitlines()]
    assert numbers == sorted(set(numbers))  # in order, none twice
    err = proc.stderr.read().splitlines()
    assert err[0] == "zorvane: the output is not keeping up: frames are being dropped"
    dropped, of = err[-1].split(" frames dropped")[0].removeprefix("zorvane: ").split(" of ")
    assert err[-1].endswith(" frames dropped: the output did not keep up")
    assert int(dropped) > 1000 and int(dropped) + len(numbers) == int(of)
    # Those sent after the monitor's last read, before the stop arrived, were
    # never read: how many depends on the machine's load, not on the monitor
    # (one that stopped reading would have made the simulator drop, above).
    assert int(of) <= sent
    assert len(err) <= 3


@linux_only("Wine keeps its own terminal settings for a COM port")
def test_the_port_is_made_raw_without_mark_or_space_parity(device):
    attrs = termios.tcgetattr(device.slave)
    attrs[2] |= CMSPAR  # left by an earlier program
    termios.tcsetattr(device.slave, termios.TCSANOW, attrs)
    proc = start("monitor", "--port", device.path, "--json", "--count", "1")
    assert device.read_exactly(7) == REQUEST
    assert termios.tcgetattr(device.slave)[2] & CMSPAR == 0
    device.send(values_frame([1] * 7))
    assert device.read_exactly(5) == STOP
    assert proc.wait(5) == 0
    assert termios.tcgetattr(device.slave)[2] & CMSPAR  # given back as it was


class Terminal:
    """A terminal of a given size, rendered by a terminal emulator."""

    def __init__(self, columns: int, rows: int):
        self.master, self.slave = os.openpty()
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.resize(columns, rows)

    def resize(self, columns: int, rows: int) -> None:
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.screen.resize(rows, columns)

    def read(self, timeout: float = 0.1) -> None:
        while select.select([self.master], [], [], timeout)[0]:
            try:
                self.stream.feed(os.read(self.master, 65536))
            except OSError:  # the program has gone
                return
            timeout = 0.05

    def shown(self, text: str, timeout: float = 5.0) -> list:
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.read()
            if any(text in line for line in self.screen.display):
                return self.screen.display
        raise AssertionError(f"{text!r} never shown:\n" + "\n".join(self.screen.display))

    def close(self) -> None:
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


def start_on(terminal: Terminal, device: FakeDevice, **kwargs) -> subprocess.Popen:
    proc = subprocess.Popen(command("monitor", "--port", device.path), stdin=terminal.slave,
                            stdout=terminal.slave, stderr=subprocess.PIPE, **kwargs)
    os.close(terminal.slave)
    assert device.read_exactly(7) == REQUEST
    return proc


def table_rows(lines: list) -> list:
    first = next(k for k, line in enumerate(lines) if line.startswith("table"))
    rows = [lines[first].split()[1:]]
    for line in lines[first + 1:]:
        if not line.startswith("      ") or not line.strip():
            break
        rows.append(line.split())
    return rows


LIVE_ONLY = linux_only("a Windows program under Wine sees a Unix pseudo-terminal as a file, not a "
                       "console, and Wine's console shows escape sequences as text (the tool then "
                       "prints lines: checked by hand)")


@LIVE_ONLY
def test_the_live_view_fits_the_terminal_and_follows_its_size(device):
    terminal = Terminal(80, 24)
    proc = start_on(terminal, device)
    try:
        device.send(both_frame([1, 2, 3, 4, 5, 6, 7], list(range(32))))
        lines = terminal.shown("frames 1 ")
        assert all(len(line.rstrip()) < 80 for line in lines)  # nothing wraps
        assert next(line for line in lines if line.startswith("values")).split()[1:] == [
            str(n) for n in range(1, 8)]
        assert table_rows(lines) == [[str(n) for n in range(k, k + 8)] for k in (0, 8, 16, 24)]
        terminal.resize(120, 24)
        proc.send_signal(signal.SIGWINCH)  # the kernel's, were this its controlling terminal
        time.sleep(0.5)
        terminal.read()
        lines = terminal.screen.display
        assert table_rows(lines) == [[str(n) for n in range(k, k + 16)] for k in (0, 16)]
        proc.send_signal(signal.SIGINT)
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 0
        terminal.shown("1 frame in")
    finally:
        proc.kill()
        terminal.close()


def state(proc: subprocess.Popen) -> str:
    with open(f"/proc/{proc.pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


@LIVE_ONLY
def test_ctrl_z_gives_the_terminal_back_and_resuming_takes_it_again(device):
    terminal = Terminal(80, 24)
    # Its own process group, as a shell starts a job, so the stop is not ignored.
    proc = start_on(terminal, device, preexec_fn=os.setpgrp)
    try:
        device.send(values_frame([5] * 7))
        terminal.shown("frames 1 ")
        assert terminal.screen.cursor.hidden
        proc.send_signal(signal.SIGTSTP)
        time.sleep(0.5)
        terminal.read()
        assert state(proc) == "T"
        assert not terminal.screen.cursor.hidden
        terminal.stream.feed(b"\x1b[2J")  # the shell's own output, say
        proc.send_signal(signal.SIGCONT)
        lines = terminal.shown("frames 1 ")  # drawn whole again
        assert any(line.startswith("values") for line in lines)
        assert terminal.screen.cursor.hidden
        proc.send_signal(signal.SIGINT)
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 0
        terminal.read()
        assert not terminal.screen.cursor.hidden
    finally:
        proc.kill()
        terminal.close()


# A shell in miniature: the session leader of a terminal, which runs the
# monitor as a job in its own process group and, told "fg" or "bg" on its
# standard input, gives the job the terminal's foreground or takes it back.
JOB_SHELL = r"""
import fcntl, os, signal, sys, termios
os.setsid()
terminal = os.open(sys.argv[1], os.O_RDWR)
fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
job = os.fork()
if job == 0:
    os.setpgid(0, 0)
    os.dup2(terminal, 0)
    os.dup2(terminal, 1)
    os.execvp(sys.argv[2], sys.argv[2:])
os.setpgid(job, job)
print(job, flush=True)
for line in sys.stdin:
    os.tcsetpgrp(terminal, job if line.strip() == "fg" else os.getpgrp())
    print("done", flush=True)
os.waitpid(job, 0)
"""


@LIVE_ONLY
def test_a_monitor_in_the_background_draws_nothing_until_brought_to_the_foreground(device):
    terminal = Terminal(80, 24)
    shell = subprocess.Popen([sys.executable, "-c", JOB_SHELL, os.ttyname(terminal.slave),
                              *command("monitor", "--port", device.path)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    os.close(terminal.slave)

    def job(what: str) -> None:
        shell.stdin.write(what + "\n")
        shell.stdin.flush()
        assert shell.stdout.readline().strip() == "done"

    try:
        monitor = int(shell.stdout.readline())
        assert device.read_exactly(7) == REQUEST  # running, as `monitor ... &` is
        device.send(values_frame([5] * 7))
        terminal.read(1.0)  # ten redraws' time
        assert terminal.screen.display == [" " * 80] * 24 and not terminal.screen.cursor.hidden
        job("fg")
        lines = terminal.shown("frames 1 ")
        assert any(line.startswith("values") for line in lines) and terminal.screen.cursor.hidden
        job("bg")  # the screen is given back at the monitor's next redraw, and nothing more is drawn
        given_back = time.monotonic() + 10
        while terminal.screen.cursor.hidden and time.monotonic() < given_back:
            terminal.read()
        assert not terminal.screen.cursor.hidden
        terminal.stream.feed(b"\x1b[2J\x1b[H")  # the shell's prompt, say
        device.send(values_frame([6] * 7))
        terminal.read(1.0)
        assert terminal.screen.display == [" " * 80] * 24
        job("fg")
        assert any(line.startswith("values") and " 6 " in line for line in terminal.shown("frames 2 "))
        os.kill(monitor, signal.SIGINT)
        assert device.read_exactly(5) == STOP
        shell.stdin.close()
        assert shell.wait(5) == 0
    finally:
        shell.kill()
        terminal.close()


@linux_only("TERM means nothing to a Windows console")
def test_a_dumb_terminal_gets_lines(device):
    terminal = Terminal(80, 24)
    proc = start_on(terminal, device, env=dict(os.environ, TERM="dumb"))
    try:
        device.send(values_frame([5] * 7))
        output = b""
        end = time.monotonic() + 5
        while b"\n" not in output and time.monotonic() < end:
            if select.select([terminal.master], [], [], 0.1)[0]:
                output += os.read(terminal.master, 65536)
        number, _, offset, *rest = output.split()  # the frame's number, time and offset, then its records
        assert [number, offset, *rest] == [b"1", b"20", b"values"] + [b"5"] * 7 + [b"table", b"-"]  # no escapes
        proc.send_signal(signal.SIGINT)
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 0
    finally:
        proc.kill()
        terminal.close()


# The terminal closes under the live view (its window shut, a dropped ssh
# link): the kernel hangs it up and sends SIGHUP. A stop, as with --lines:
# the device is told, and nothing is said to a terminal that has gone.
@LIVE_ONLY
def test_a_closed_terminal_stops_the_live_view_cleanly(device):
    terminal = Terminal(80, 24)

    def take_the_terminal():  # as a login shell's session has it
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = start_on(terminal, device, start_new_session=True, preexec_fn=take_the_terminal)
    try:
        device.send(values_frame([5] * 7))
        terminal.shown("frames 1 ")
        os.close(terminal.master)
        assert device.read_exactly(5) == STOP
        assert proc.wait(5) == 0
        assert proc.stderr.read() == b""
    finally:
        proc.kill()
        terminal.close()
