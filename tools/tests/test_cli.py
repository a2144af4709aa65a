"""End to end tests of sbus reading sets from its input, the command line's
wording and help, hid's named fields and binary reports, the simulator's
sleep, and the manual page (zorvane.1 beside the tool's sources).

The helpers and the fake device are test_tool.py's; the same cases run
against zorvane.exe under Wine where they apply."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from test_tool import (NO_PTY, WINDOWS, FakeDevice, command, device, frames_from, linux_only,  # noqa: F401
                       one_line_error, read_line, run, start)

MANUAL = Path(__file__).resolve().parent.parent / "zorvane.1"
REQUEST = bytes.fromhex("FAE5020000005F")
STOP = bytes.fromhex("FAE400005F")


def sbus_frame(channels) -> bytes:
    """The v1 frame of 16 bus values: 11 bits each, least significant first."""
    bits = 0
    for k, value in enumerate(channels):
        bits |= value << (11 * k)
    return b"\x0f" + bits.to_bytes(22, "little") + b"\x00\x00"


def sbus_set(value: int) -> str:
    return " ".join([str(value)] * 16) + "\n"


# ---- sbus --values - --------------------------------------------------------

def test_sbus_sends_every_set_read_in_order_and_the_last_after_the_end(device):
    sets = (1, 2, 3, 4, 5)
    out = run("sbus", "--port", device.path, "--raw", "--period-ms", "7", "--values", "-",
              input="".join(sbus_set(v) for v in sets))
    assert out.returncode == 0, out.stderr
    frames = [f for _, f in frames_from(device, 0.5)]
    # Runs of equal frames, in order: each set once at least, none skipped.
    runs = [f for k, f in enumerate(frames) if k == 0 or f != frames[k - 1]]
    assert runs == [sbus_frame([v] * 16) for v in sets]
    assert frames.count(sbus_frame([5] * 16)) >= 2  # the last, and once more after the end


def test_sbus_keeps_its_period_while_a_line_is_half_written_and_stops_on_ctrl_c(device):
    proc = start("sbus", "--port", device.path, "--raw", "--period-ms", "7", "--values", "-",
                 stdin=subprocess.PIPE)
    proc.stdin.write(sbus_set(100))
    proc.stdin.flush()
    assert len(device.read_exactly(25)) == 25  # the program has started (Wine takes a while)
    frames_from(device, 0.2)
    proc.stdin.write("200 200 200")  # a line cut short, finished a second later
    proc.stdin.flush()
    waiting = frames_from(device, 1.0)
    proc.stdin.write(" 200" * 13 + "\n" + "300 300")  # and another cut short
    proc.stdin.flush()
    after = frames_from(device, 0.3)
    began = time.monotonic()
    proc.send_signal(signal.SIGINT)  # Ctrl-C (CTRL_C_EVENT under Wine)
    assert proc.wait(3) == 0
    stopped_in = time.monotonic() - began
    worst = max((b[0] - a[0] for a, b in zip(waiting, waiting[1:])), default=float("inf"))
    # The frame clock runs on: 143 frames in the second, 7 ms apart (twice
    # that at most on an idle machine, checked by hand). A stalled clock sent
    # one frame and left a gap of the whole second. Missed slots are skipped,
    # so a stall shows as missing frames; the bounds leave room for a busy
    # test machine, where this reader may itself be held up for 0.1 s.
    assert len(waiting) > 70 and worst < 0.5, f"{len(waiting)} frames in 1 s, the longest gap {worst:.3f} s"
    assert {f for _, f in waiting} == {sbus_frame([100] * 16)}
    assert after[-1][1] == sbus_frame([200] * 16)
    assert stopped_in < 2


# ---- the command line --------------------------------------------------------

VALUES16 = ["600"] * 16

# Phrases of the parser library that must never reach a user.
RAW_WORDING = re.compile(r"required but received|required TEXT missing|A subcommand is required|"
                         r"not expected|excludes|flag override|TEXT")


@pytest.mark.parametrize(
    "args, message, helped",
    [
        (["--bogus"], "unknown option \"--bogus\"", "zorvane --help"),
        (["frobnicate"], "unknown command \"frobnicate\"", "zorvane --help"),
        (["help", "monitor", "decode"], "help takes at most one command", "zorvane --help"),
        (["monitor", "--bogus"], "unknown option \"--bogus\" for zorvane monitor", "zorvane monitor --help"),
        (["monitor", "--port", "/dev/null", "--json", "--lines"],
         "--json and --lines cannot be used together", "zorvane monitor --help"),
        (["monitor", "--port", ""], "--port needs the name of a serial port", "zorvane monitor --help"),
        (["monitor", "--port"], "--port needs a value (PATH)", "zorvane monitor --help"),
        (["monitor", "--port", "a", "--port", "b"], "--port can be given only once", "zorvane monitor --help"),
        (["monitor", "--port", "a", "--count"], "--count needs a value (N)", "zorvane monitor --help"),
        (["monitor", "--port", "a", "--json=no"], "--json takes no value", "zorvane monitor --help"),
        (["sbus", "--hex", "--values", *VALUES16, "1"], "--values takes 16 channel values", "zorvane sbus --help"),
        (["sbus", "--hex", "--values"], "--values needs a value (V)", "zorvane sbus --help"),
        (["sbus", "--port", "", "--values", *VALUES16], "--port needs the name of a serial port",
         "zorvane sbus --help"),
        (["sbus", "--port", "x", "--hex", "--values", *VALUES16], "--port and --hex cannot be used together",
         "zorvane sbus --help"),
        (["hid", "--game-controller", "00", "11"], "unexpected argument \"11\"", "zorvane hid --help"),
        (["decode", "--hex=no"], "--hex takes no value", "zorvane decode --help"),
        (["hid", "--game-controller", "--input", ""], "--input needs the name of a file or device",
         "zorvane hid --help"),
        (["hid", "--game-controller", "--binary", "00"], "--binary reads reports from --input FILE or -",
         "zorvane hid --help"),
        (["hid", "--game-controller", "--compatible", "00"],
         "--game-controller and --compatible cannot be used together", "zorvane hid --help"),
        # A name that promises another format would hold SVG under it.
        (["plot", "rec", "-o", "p.png"], "plot writes SVG (a name ending in .svg) or the web view's page (.html)",
         "zorvane plot --help"),
        (["plot", "rec", "-o", "svg"], "not \"svg\"", "zorvane plot --help"),
    ],
)
def test_usage_errors_are_one_line_in_words_pointing_at_the_commands_help(args, message, helped):
    out = run(*args)
    assert out.returncode == 2, out.stderr
    assert one_line_error(out.stderr), out.stderr
    assert message in out.stderr and out.stderr.rstrip().endswith(f"(see {helped})"), out.stderr
    assert not RAW_WORDING.search(out.stderr), out.stderr


def commands_in_help() -> list:
    out = run("--help")
    assert out.returncode == 0
    listed = out.stdout.split("Commands:\n")[1].split("\n\n")[0]
    return [line.split()[0] for line in listed.splitlines()]


def test_help_lists_what_the_system_offers_and_names_what_options_take():
    commands = commands_in_help()
    assert {"monitor", "decode", "sbus", "hid"} <= set(commands)
    assert ("simulate" in commands) == (not WINDOWS)  # a pseudo-terminal: Linux only
    helps = {name: run(name, "--help").stdout for name in commands}
    assert all("TEXT" not in text for text in helps.values()), helps
    shown = " ".join(helps.values())
    for option in ["--port PATH", "--baud BAUD", "--param1 BYTE", "--count N", "--seconds S", "--period-ms MS",
                   "--values V", "--input FILE"] + ([] if WINDOWS else ["--rate HZ"]):
        assert option in shown
    assert helps["monitor"].startswith("Request") and "Usage: zorvane monitor" in helps["monitor"]
    assert run("help", "sbus").stdout == helps["sbus"]


# ---- hid ---------------------------------------------------------------------

PAD = "01020304050607ABCD112233445566778899AA"
# Each field in the record's order: the report bytes it comes from, its value.
PAD_FIELDS = [("r0,r1", 0x0201), ("r2,r3", 0x0403), ("r4,r5", 0x0605), ("r6,r7lo", 0x0B07), ("r7hi,r8", 0xCD0A),
              ("r9,r10lo", 0x0211), ("r10hi,r11", 0x3302), ("r12,r13lo", 0x0544), ("r13hi", 0x0005),
              ("r14,r15", 0x7766), ("r16", 0x0088)]
PAD_VALUES = [value for _, value in PAD_FIELDS]
PAD_LINE = ", ".join(f"field {k} ({source})={value}" for k, (source, value) in enumerate(PAD_FIELDS)) + "\n"


def test_hid_shows_the_game_controller_fields_by_number_and_bytes_and_as_the_records_array():
    # One name everywhere, the header's fields[11]: "field N" with its report
    # bytes for a person, an array in JSON, as every binding gives it.
    text = run("hid", "--game-controller", PAD)
    assert text.returncode == 0 and text.stdout == PAD_LINE
    out = run("hid", "--game-controller", "--json", PAD)
    assert out.returncode == 0
    assert json.loads(out.stdout) == {"fields": PAD_VALUES}
    cases = json.loads((Path(__file__).parent / "data" / "bindings_cases.json").read_text())["game_controller"]
    for case in (c for c in cases if c["report"]):  # the same numbers as the bindings' fields
        out = run("hid", "--game-controller", "--json", case["report"])
        if case["fields"] is None:
            assert out.returncode != 0, case
        else:
            assert json.loads(out.stdout) == {"fields": case["fields"]}, case


def test_hid_reads_binary_reports_from_a_file_or_stdin(tmp_path):
    compatible = bytes.fromhex("FAA50E0010270000FFFF01000200030004005F")
    refused = b"\xfb" + compatible[1:]
    log = tmp_path / "reports.bin"
    log.write_bytes(compatible + refused + compatible + b"\xfa\x00")  # two bytes of a fourth
    out = run("hid", "--compatible", "--binary", "--input", str(log))
    assert out.stdout.splitlines() == ["values: 10000 0 65535 1 2 3 4"] * 2
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        f"zorvane: {log}, report 2: report refused: first byte is FB, not FA",
        f"zorvane: {log}, report 4: ends after 2 bytes, a report has 19",
        f"zorvane: 2 of the reports in {log} were refused",
    ]
    piped = run("hid", "--game-controller", "--binary", "--json", "-", input=bytes.fromhex(PAD) * 3, text=False)
    assert piped.returncode == 0, piped.stderr
    assert [json.loads(line) for line in piped.stdout.splitlines()] == [{"fields": PAD_VALUES}] * 3


# ---- simulate ----------------------------------------------------------------

def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


@NO_PTY
def test_the_simulator_sleeps_between_frames_at_2000_hz():
    sim = start("simulate", "--pty", "--rate", "2000")
    try:
        port = os.open(read_line(sim).strip(), os.O_RDWR | os.O_NOCTTY)
        os.write(port, REQUEST)
        def read_for(seconds: float) -> int:
            n, end = 0, time.monotonic() + seconds
            while time.monotonic() < end:
                if select.select([port], [], [], 0.1)[0]:
                    n += len(os.read(port, 65536))
            return n

        read_for(0.5)  # streaming has begun
        began = cpu_seconds(sim.pid)
        received = read_for(2)
        used = cpu_seconds(sim.pid) - began
        os.write(port, STOP)
        os.close(port)
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
    assert received > 2000 * 20  # it did stream: about 2,000 frames of 20 bytes or more a second
    # Busy-waiting took 1.3 s; sleeping takes about 0.05 s, more under a
    # sanitizer or on a loaded machine.
    assert used < 0.5, f"{used:.2f} s of CPU in 2 s"


# ---- the manual page ---------------------------------------------------------

THE_MANUAL_ONCE = linux_only("the manual is checked once, against the Linux tool's help")


@THE_MANUAL_ONCE
def test_the_manual_page_is_clean_and_fits_80_columns():
    source = MANUAL.read_text()
    assert max(len(line) for line in source.splitlines()) <= 80
    lint = subprocess.run(["mandoc", "-Tlint", "-Wwarning", str(MANUAL)], capture_output=True, text=True)
    assert lint.returncode == 0 and lint.stdout == "" and lint.stderr == "", lint.stdout + lint.stderr
    groff = subprocess.run(["groff", "-man", "-ww", "-z", str(MANUAL)], capture_output=True, text=True)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    shown = subprocess.run(["mandoc", "-Tutf8", "-Owidth=80", str(MANUAL)], capture_output=True, text=True,
                           check=True).stdout
    shown = re.sub(".\b", "", shown)  # bold and underline
    wide = [line for line in shown.splitlines() if len(line) > 80]
    assert not wide, wide


@THE_MANUAL_ONCE
def test_the_manual_has_a_section_for_every_command_and_names_every_option():
    manual = MANUAL.read_text()
    for section in ["SYNOPSIS", "OUTPUT FORMATS", "EXIT STATUS", "EXAMPLES", "FILES", "WINDOWS"]:
        assert f'.SH "{section}"' in manual or f".SH {section}" in manual, section
    for name in commands_in_help():
        assert f".SS {name}" in manual, name
        options = re.findall(r"^\s+(--[a-z0-9-]+)", run(name, "--help").stdout, re.M)
        missing = [o for o in options if o != "--help" and "\\-\\-" + o[2:].replace("-", "\\-") not in manual]
        assert not missing, (name, missing)


@pytest.mark.skipif(shutil.which("man") is None, reason="no man here")
@THE_MANUAL_ONCE
def test_man_shows_the_page():
    out = subprocess.run(["man", "-l", str(MANUAL)], capture_output=True, text=True,
                         env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
    assert out.returncode == 0 and "EXIT STATUS" in out.stdout
