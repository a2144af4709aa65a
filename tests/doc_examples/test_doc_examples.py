"""The examples users copy, taken from the documents themselves and run, so
that an edit to a document is what is tested:

- the C snippets in include/zorvane.h's comments and README.md's ```c blocks
  compile as C99 and as C++17 with -Wall -Wextra -Werror against the header
  (complete programs are also linked and run), and examples/upload_host.c
  compiles in both languages and shows every frame of its sample;
- the command lines of README.md's ```console blocks and of the manual's
  EXAMPLES section run as written against the simulator and end as the
  document says: a line ending in `&` runs in the background until the block
  is done (it is then stopped with SIGTERM and must exit 0), a line marked
  `# until Ctrl-C` runs until it has shown something and is then stopped
  with SIGINT (exit 0), and every other line must end on its own with 0.
  Output a document shows is compared loosely: JSON lines by the fields they
  show, other lines by their count;
- README.md's binding snippets (```python, ```js) run against the
  library just built (the C# ones are run by scripts/package-nuget).

Documents leave some names to the reader: a serial port, a function that
sends bytes, a report. The tables below give each the stand-in the tests use;
a name missing here makes its snippet fail to build, which is the sign to
add it."""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "tests"))
from mqtt_broker import Broker  # noqa: E402  (the tools' tests' broker)
README = ROOT / "README.md"
HEADER = ROOT / "include" / "zorvane.h"
MANUAL = ROOT / "tools" / "zorvane.1"
CAPTURE = ROOT / "tools" / "tests" / "data" / "capture.bin"
SAMPLE = ROOT / "examples" / "data" / "upload_stream.bin"

TOOL = Path(os.environ.get("ZORVANE_TOOL", ROOT / "build" / "linux" / "bin" / "zorvane"))
LIBRARY = Path(os.environ.get("ZORVANE_LIBRARY", ROOT / "build" / "linux" / "lib" / "libzorvane.so"))
CC = os.environ.get("CC", "cc")
CXX = os.environ.get("CXX", "c++")
SANITIZE = os.environ.get("ZORVANE_SANITIZE", "")
WAIT = 30.0  # the most any one example may take beyond what it says

# ---- C and C++ ------------------------------------------------------------

# The names the C snippets leave to the host: declared, never defined, as the
# fragments are only compiled.
C_GIVEN = """\
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include "zorvane.h"
void send(const uint8_t *bytes, size_t count);
uint8_t read_link(uint8_t *buf, size_t size);
void show(const port_values *values, const port_table *table);
void use(const uint16_t *words);
extern uint8_t param1, param2;
extern const uint8_t *report;
extern uint8_t report_len;
extern const uint8_t *read;
extern size_t n;
extern port_values values;
extern port_table table;
"""


def fenced_blocks(path: Path, languages: tuple) -> list:
    """README.md's fenced blocks in the given languages, as (id, language, text)."""
    lines = path.read_text().splitlines()
    blocks, k = [], 0
    while k < len(lines):
        fence = re.fullmatch(r"```(\w+)", lines[k])
        if fence:
            end = lines.index("```", k + 1)
            if fence.group(1) in languages:
                blocks.append((f"{path.name}:{k + 1}", fence.group(1), "\n".join(lines[k + 1:end]) + "\n"))
            k = end
        k += 1
    return blocks


def header_snippets() -> list:
    """Code in the header's comments: lines indented four places past ' * ',
    set off by a blank comment line before them."""
    lines = HEADER.read_text().splitlines()
    snippets, k = [], 1
    while k < len(lines):
        if lines[k].startswith(" *     ") and lines[k - 1].rstrip() == " *":
            start = k
            while k < len(lines) and (lines[k].startswith(" *     ") or lines[k].rstrip() == " *"):
                k += 1
            body = [line[7:] for line in lines[start:k]]
            snippets.append((f"{HEADER.name}:{start + 1}", "c", "\n".join(body).rstrip() + "\n"))
        k += 1
    return snippets


C_SNIPPETS = header_snippets() + fenced_blocks(README, ("c",))


def test_the_documents_hold_the_snippets_the_tests_expect():
    # A change in layout that hides a snippet from the extraction must not
    # pass as "nothing to test".
    assert len(header_snippets()) >= 1
    assert len(fenced_blocks(README, ("c",))) >= 4
    assert len(console_blocks()) >= 1 and len(manual_examples()) >= 8


def as_translation_unit(snippet: str) -> tuple:
    """The snippet as a file to compile, and whether it is a whole program.
    A snippet that defines functions (a line opening with '{') stands at file
    scope; any other is the body of a function."""
    includes = "".join(line + "\n" for line in snippet.splitlines() if line.startswith("#include"))
    code = "".join(line + "\n" for line in snippet.splitlines() if not line.startswith("#include"))
    program = re.search(r"\bint\s+main\s*\(", code) is not None
    if program:
        return includes + code, True
    if re.search(r"^\{", code, re.M):
        # Its static functions are used, as a host would use them.
        uses = "".join(f"    (void)&{name};\n" for name in re.findall(r"^static\s+[\w\s*]+?\b(\w+)\s*\(", code, re.M))
        return f"{C_GIVEN}{includes}{code}void zorvane_example_uses(void)\n{{\n{uses}}}\n", False
    return f"{C_GIVEN}{includes}void zorvane_example(void)\n{{\n{code}}}\n", False


def compile_c(source: Path, language: str, output: Path, link: bool) -> subprocess.CompletedProcess:
    standard = ["-x", "c", "-std=c99"] if language == "c" else ["-x", "c++", "-std=c++17"]
    compiler = CC if language == "c" else CXX
    args = [compiler, *standard, "-Wall", "-Wextra", "-Werror", f"-I{ROOT / 'include'}", str(source)]
    if link:
        args += ["-x", "none", str(LIBRARY), f"-Wl,-rpath,{LIBRARY.parent}", "-o", str(output)]
        if SANITIZE:
            args.append(f"-fsanitize={SANITIZE}")
    else:
        args += ["-c", "-o", str(output)]
    return subprocess.run(args, capture_output=True, text=True)


@pytest.mark.parametrize("language", ["c", "c++"])
@pytest.mark.parametrize("where,kind,snippet", C_SNIPPETS, ids=[s[0] for s in C_SNIPPETS])
def test_c_snippets_compile_as_c_and_as_cxx(tmp_path, where, kind, snippet, language):
    source, program = as_translation_unit(snippet)
    (tmp_path / "snippet.c").write_text(source)
    built = compile_c(tmp_path / "snippet.c", language, tmp_path / "snippet", link=program)
    assert built.returncode == 0, f"{where} as {language}:\n{source}\n{built.stderr}"
    if program:
        ran = subprocess.run([str(tmp_path / "snippet")], capture_output=True, text=True, timeout=WAIT)
        assert ran.returncode == 0, f"{where}: {ran.stderr}"


def decoded_values(path: Path) -> list:
    """The values of every frame the tool decodes from a capture."""
    out = subprocess.run([str(TOOL), "decode", str(path), "--json"], capture_output=True, text=True,
                         timeout=WAIT, check=True).stdout
    return [json.loads(line)["values"] for line in out.splitlines()]


@pytest.mark.parametrize("language", ["c", "c++"])
def test_the_example_host_shows_every_frame(tmp_path, language):
    # The host users copy feeds each read up to each 5F: one line per frame,
    # the same frames the tool decodes, however the reads split them.
    built = compile_c(ROOT / "examples" / "upload_host.c", language, tmp_path / "upload_host", link=True)
    assert built.returncode == 0, built.stderr
    ran = subprocess.run([str(tmp_path / "upload_host"), str(SAMPLE)], capture_output=True, text=True,
                         timeout=WAIT)
    assert ran.returncode == 0, ran.stderr
    lines = ran.stdout.splitlines()
    expected = decoded_values(SAMPLE)
    assert len(expected) == 100
    assert lines[0] == "request: FA E5 02 00 01 00 5F"
    assert lines[-2:] == ["stop:    FA E4 00 00 5F", "100 frames"]
    shown = [[int(w) for w in line.split()[1:]] for line in lines if line.startswith("values:")]
    assert shown == expected


# ---- Command lines ---------------------------------------------------------

# Fixtures the command examples name, made in the example's directory.
def make_fixtures(work: Path) -> None:
    shutil.copy(CAPTURE, work / "monday.bin")
    shutil.copy(SAMPLE, work / "tuesday.bin")
    dump = subprocess.run(["hexdump", "-C", str(CAPTURE)], capture_output=True, check=True).stdout
    (work / "capture.txt").write_bytes(dump)
    # Three game-controller reports, as a hidraw device delivers them.
    (work / "hidraw0").write_bytes(bytes(range(19)) + bytes(range(19, 38)) + bytes(19))
    bin_dir = work / "bin"
    bin_dir.mkdir()
    # A mixer: three sets of 16 values, one per line.
    mixer = bin_dir / "my-mixer"
    mixer.write_text("#!/bin/sh\nfor v in 0 600 1200; do\n"
                     "  echo $v $v $v $v $v $v $v $v $v $v $v $v $v $v $v $v\ndone\n")
    mixer.chmod(0o755)
    os.symlink(TOOL, bin_dir / "zorvane")
    # The README is read from the top of the tree: its paths into the tree
    # (tools/tests/data/...) resolve from the run's directory too.
    os.symlink(ROOT / "tools", work / "tools")


def unroff(line: str) -> str:
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "").replace("\\(em", "--")


def manual_examples() -> list:
    """The EXAMPLES section's .EX blocks, as (id, lines)."""
    text = MANUAL.read_text().splitlines()
    start = text.index(".SH EXAMPLES")
    end = next(k for k in range(start + 1, len(text)) if text[k].startswith(".SH "))
    blocks, k = [], start
    while k < end:
        if text[k] == ".EX":
            stop = text.index(".EE", k)
            blocks.append((f"zorvane.1:{k + 1}", [unroff(line) for line in text[k + 1:stop]]))
            k = stop
        k += 1
    return blocks


def console_blocks() -> list:
    return [(where, text.splitlines()) for where, _, text in fenced_blocks(README, ("console",))]


def commands(lines: list) -> list:
    """(command, the output shown after it) for each '$ ' line; a trailing
    backslash continues a command on the next line."""
    out, k = [], 0
    while k < len(lines):
        assert lines[k].startswith("$ "), f"output before any command: {lines[k]!r}"
        command = lines[k][2:]
        while command.endswith("\\"):
            k += 1
            command = command[:-1] + " " + lines[k].strip()
        k += 1
        shown = []
        while k < len(lines) and not lines[k].startswith("$ "):
            shown.append(lines[k])
            k += 1
        out.append((command, shown))
    return out


class Pty:
    """A pseudo-terminal whose other end takes everything written to it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            self.received += data

    def close(self):
        os.close(self.slave)
        os.close(self.master)


def first_line(proc: subprocess.Popen, timeout: float) -> str:
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else ""


def stop(proc: subprocess.Popen, sig: int) -> int:
    os.killpg(proc.pid, sig)
    try:
        return proc.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        pytest.fail(f"{proc.args[-1]!r} did not end on signal {sig}")


def shown_matches(shown: list, actual: list) -> None:
    """What the document shows against what came: as many lines; a JSON line
    has at least the fields shown, with the same frame number; a device path
    is one."""
    assert len(actual) == len(shown), (shown, actual)
    for want, got in zip(shown, actual):
        if want.startswith("{"):
            want_record, got_record = json.loads(want), json.loads(got)
            assert set(want_record) <= set(got_record), (want, got)
            for same in ("number", "state"):  # a frame's number, a status's state
                if same in want_record:
                    assert got_record[same] == want_record[same], (want, got)
        elif want.startswith("/dev/"):
            assert re.fullmatch(r"/dev/pts/\d+", got), got


class LabBroker:
    """broker.lab: a mosquitto of the test's own, on a free loopback port,
    with two rigs publishing to it as monitor --mqtt does: lab/rig7 and
    lab/rig8, each its status (retained) and 50 frames a second."""

    RIGS = ("lab/rig7", "lab/rig8")

    def __init__(self, work: Path):
        sys.path.insert(0, str(ROOT / "tools" / "tests"))
        import paho.mqtt.client as mqtt
        from mqtt_broker import Broker
        self.broker = Broker(work / "broker").start()
        self.client = mqtt.Client()
        self.client.connect("127.0.0.1", self.broker.port)
        self.client.loop_start()
        for rig in self.RIGS:
            self.client.publish(f"{rig}/status", '{"state":"live"}', qos=1, retain=True)
        self.running = True
        self.thread = threading.Thread(target=self._publish, daemon=True)
        self.thread.start()

    def _publish(self):
        n = 0
        while self.running:
            n += 1
            for k, rig in enumerate(self.RIGS):
                frame = {"number": n, "time": round((n - 1) * 0.02, 6), "offset": n * 20,
                         "values": [(n * (j + 1) + k) % 4096 for j in range(7)],
                         "table": [n + j for j in range(32)] if n % 10 == 0 else None}
                self.client.publish(f"{rig}/frames", json.dumps(frame, separators=(",", ":")), qos=1)
            time.sleep(0.02)

    def substitute(self, command: str) -> str:
        port = self.broker.port
        return command.replace("mqtt://broker.lab/", f"mqtt://127.0.0.1:{port}/").replace(
            "-h broker.lab", f"-h 127.0.0.1 -p {port}")

    def close(self):
        self.running = False
        self.thread.join(5)
        self.client.loop_stop()
        self.broker.stop()


class Session:
    """A document's block of command lines, run in a directory of its own
    with the simulator standing in for the device on /dev/ttyUSB0, a
    pseudo-terminal for the receiver on /dev/ttyUSB1 and, for a block that
    names one, a broker of its own for the MQTT broker on localhost, or one
    with rigs publishing to it for broker.lab."""

    def __init__(self, work: Path, cwd: Path = None):
        self.work = work
        self.cwd = cwd or work
        make_fixtures(work)
        self.env = dict(os.environ, PATH=f"{work / 'bin'}{os.pathsep}{os.environ['PATH']}", TERM="dumb")
        self.background = []
        self.device = None
        self.receiver = Pty()
        self.last_port = None
        self.lab = None
        self.broker = None

    def start(self, command: str, stdout=subprocess.PIPE) -> subprocess.Popen:
        return subprocess.Popen(["bash", "-c", command], cwd=self.cwd, env=self.env, stdout=stdout,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def device_port(self) -> str:
        if self.device is None:
            self.device = self.start("exec zorvane simulate --pty")
            port = first_line(self.device, WAIT).strip()
            assert port, "the simulator did not start"
            self.background.append((self.device, "simulate"))
            self.device_path = port
        return self.device_path

    def substitute(self, command: str) -> str:
        # A port the document shows as printed is the one printed here.
        if self.last_port:
            command = re.sub(r"/dev/pts/\d+", self.last_port, command)
        if "/dev/ttyUSB0" in command:
            command = command.replace("/dev/ttyUSB0", self.device_port())
        command = command.replace("/dev/ttyUSB1", self.receiver.path)
        if "broker.lab" in command:
            self.lab = self.lab or LabBroker(self.work)
            command = self.lab.substitute(command)
        if "mqtt://localhost/" in command or "mosquitto_sub -h localhost" in command:
            if self.broker is None:
                self.broker = Broker(self.work).start()
            command = command.replace("mqtt://localhost/", f"mqtt://127.0.0.1:{self.broker.port}/")
            command = command.replace("-h localhost", f"-h 127.0.0.1 -p {self.broker.port}")
        return command.replace("/dev/hidraw0", "hidraw0")

    def run(self, command: str, shown: list) -> None:
        line = self.substitute(command)
        code = re.split(r"\s#", line, maxsplit=1)[0].strip()  # a comment starts a word, as in the shell
        if code.endswith("&"):
            proc = self.start("exec " + code[:-1].strip())
            self.background.append((proc, command))
            port = first_line(proc, WAIT).strip()
            shown_matches(shown, [port])
            self.last_port = port
        elif re.search(r"#.*until Ctrl-C", line):
            self.until_ctrl_c(code, command, shown)
        else:
            proc = self.start(code)
            try:
                out, err = proc.communicate(timeout=self.bound(code))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.communicate()
                pytest.fail(f"{command!r} did not end within {self.bound(code)} s")
            assert proc.returncode == 0, f"{command!r}: exit {proc.returncode}: {err}"
            if shown:
                shown_matches(shown, out.splitlines())
            self.check_promises(code)

    def until_ctrl_c(self, code: str, command: str, shown: list) -> None:
        # Stopped once it has shown something: a line, or bytes on the receiver.
        before = len(self.receiver.received)
        proc = self.start(code)
        deadline = time.monotonic() + WAIT
        lines = []
        while time.monotonic() < deadline and not lines and len(self.receiver.received) < before + 25:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                lines.append(proc.stdout.readline())
        assert lines or len(self.receiver.received) > before, f"{command!r} showed nothing"
        status = stop(proc, signal.SIGINT)
        assert status == 0, f"{command!r}: exit {status} on Ctrl-C: {proc.stderr.read()}"

    @staticmethod
    def bound(code: str) -> float:
        # A run of --seconds S may take S; anything else must end within WAIT.
        seconds = re.search(r"--seconds (\d+)", code)
        return WAIT + (float(seconds.group(1)) if seconds else 0.0)

    def check_promises(self, code: str) -> None:
        """What a line says it writes is there: --count N frames, a plot, a
        CSV of a recording holding every frame recorded."""
        target = re.search(r">\s*(\S+)\s*$", code)
        count = re.search(r"--count (\d+)", code)
        if target and count and target.group(1).endswith(".jsonl"):
            assert len((self.work / target.group(1)).read_text().splitlines()) == int(count.group(1))
        plot = re.search(r"-o (\S+\.svg)", code)
        if plot:
            assert (self.work / plot.group(1)).read_text().lstrip().startswith(("<svg", "<?xml"))
        if target and target.group(1).endswith(".csv"):
            recordings = list(self.work.glob("*.zrec"))
            assert len(recordings) == 1
            rows = (self.work / target.group(1)).read_text().splitlines()
            assert len(rows) - 1 == len(decoded_values(recordings[0])), code

    def close(self) -> None:
        for proc, command in reversed(self.background):
            status = stop(proc, signal.SIGTERM)
            assert status == 0, f"{command!r}: exit {status} on SIGTERM: {proc.stderr.read()}"
        self.receiver.close()
        if self.lab:
            self.lab.close()
        if self.broker:
            self.broker.stop()


COMMAND_BLOCKS = console_blocks() + manual_examples()


@pytest.mark.parametrize("where,lines", COMMAND_BLOCKS, ids=[b[0] for b in COMMAND_BLOCKS])
def test_command_examples_run_as_written_and_end(tmp_path, where, lines):
    session = Session(tmp_path)
    try:
        for command, shown in commands(lines):
            session.run(command, shown)
    finally:
        session.close()


# ---- The bindings' snippets in README.md -----------------------------------

def binding_env() -> dict:
    return dict(os.environ, ZORVANE_LIBRARY=str(LIBRARY),
                PYTHONPATH=str(ROOT / "bindings" / "python"), PYTHONDONTWRITEBYTECODE="1")


needs_plain_library = pytest.mark.skipif(
    bool(SANITIZE), reason="a sanitizer build's library needs the sanitizer runtime in the interpreter")


@needs_plain_library
@pytest.mark.parametrize("where,_,snippet", fenced_blocks(README, ("python",)),
                         ids=[b[0] for b in fenced_blocks(README, ("python",))])
def test_python_snippets_run(tmp_path, where, _, snippet):
    # The program (up to its reading loop) runs against the simulator until
    # Ctrl-C, which must still send the stop command; the lines after it,
    # each a call of its own, run with a capture for `data`.
    paragraphs = snippet.split("\n\n")
    loop = next(k for k, p in enumerate(paragraphs) if "while True" in p)
    program = "\n\n".join(paragraphs[:loop + 1])
    rest = "\n\n".join(paragraphs[loop + 1:])
    session = Session(tmp_path)
    try:
        (tmp_path / "app.py").write_text(program.replace("/dev/ttyUSB0", session.device_port()))
        # Unbuffered, as it prints on a terminal.
        proc = subprocess.Popen([sys.executable, "app.py"], cwd=tmp_path, stdout=subprocess.PIPE,
                                env=dict(binding_env(), PYTHONUNBUFFERED="1"),
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        shown = [first_line(proc, WAIT) for _ in range(3)]
        assert all(line.strip() for line in shown), shown
        stop(proc, signal.SIGINT)
        assert "KeyboardInterrupt" in proc.stderr.read()
    finally:
        session.close()
    simulator = session.device.stderr.read()
    assert "upload stopped" in simulator, simulator

    given = ("import zorvane\nstream = zorvane.PortStream()\n"
             f"data = open({str(CAPTURE)!r}, 'rb').read()\nreport = bytes(19)\n")
    (tmp_path / "rest.py").write_text(given + rest)
    done = subprocess.run([sys.executable, "rest.py"], cwd=tmp_path, env=binding_env(), capture_output=True,
                          text=True, timeout=WAIT)
    assert done.returncode == 0, done.stderr


@needs_plain_library
@pytest.mark.parametrize("where,_,snippet", fenced_blocks(README, ("js",)),
                         ids=[b[0] for b in fenced_blocks(README, ("js",))])
def test_node_snippets_run(tmp_path, where, _, snippet):
    # `port`: a serial port that delivers the shared capture in one read.
    # Each console.log is counted, as Node spreads a long array over lines.
    modules = os.environ.get("ZORVANE_NODE_MODULES")
    if not shutil.which("node") or not modules:
        pytest.skip("node, or the binding's node_modules (ZORVANE_NODE_MODULES), is not there")
    (tmp_path / "node_modules").mkdir()
    os.symlink(ROOT / "bindings" / "node", tmp_path / "node_modules" / "zorvane")
    given = ("const port = new (require('events').EventEmitter)();\n"
             "port.written = [];\nport.write = (bytes) => port.written.push(bytes);\n"
             "const report = Buffer.alloc(19);\n"
             "let logged = 0;\nconsole.log = () => { logged += 1; };\n")
    after = (f"\nport.emit('data', require('fs').readFileSync({json.dumps(str(CAPTURE))}));\n"
             "if (port.written.length !== 1) throw new Error('the request was not written');\n"
             "process.stdout.write(`${logged}\\n`);\n")
    (tmp_path / "app.js").write_text(given + snippet + after)
    done = subprocess.run(["node", "app.js"], cwd=tmp_path, capture_output=True, text=True, timeout=WAIT,
                          env=dict(binding_env(), NODE_PATH=modules))
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == len(decoded_values(CAPTURE))


# The README's C# examples are built and run against the installed NuGet
# package by scripts/package-nuget, where the .NET SDK builds them.


# ---- What the manual says the simulator sends -------------------------------

def simulate_section() -> str:
    text = MANUAL.read_text()
    return unroff(text[text.index(".SS simulate"):text.index(".SS", text.index(".SS simulate") + 1)])


def test_the_simulators_line_noise_is_in_the_manual():
    # A newcomer reading a recording of the simulator finds bytes between
    # the frames; the manual names every one it sends.
    proc = subprocess.Popen([str(TOOL), "simulate", "--pty", "--rate", "200"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        port = first_line(proc, WAIT).strip()
        assert port, "the simulator did not start"
        link = os.open(port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(link)
        os.write(link, bytes.fromhex("FAE5020001005F"))
        stream = bytearray()
        deadline = time.monotonic() + WAIT
        while stream.count(b"\xfa\xa5") < 100 and time.monotonic() < deadline:
            ready, _, _ = select.select([link], [], [], 1.0)
            if ready:
                stream += os.read(link, 4096)
        os.write(link, bytes.fromhex("FAE400005F"))
        os.close(link)
    finally:
        stop(proc, signal.SIGTERM)
    # Walk the frames by their envelope; what lies between them is noise.
    noise, at = [], stream.index(b"\xfa\xa5")
    while at + 4 <= len(stream):
        length = stream[at + 2] | stream[at + 3] << 8
        end = at + 4 + length + 1
        if end > len(stream):
            break
        assert stream[end - 1] == 0x5F
        following = stream.find(b"\xfa\xa5", end)
        if following < 0:
            break
        if following > end:
            noise.append(bytes(stream[end:following]))
        at = following
    assert noise, "no line noise in 100 frames"
    assert all(1 <= len(run) <= 3 and set(run) <= {0x00, 0x11, 0x5F, 0x7E} for run in noise), noise
    section = simulate_section()
    assert "noise" in section
    for byte in ("00", "11", "5F", "7E"):
        assert re.search(rf"\b{byte}\b", section), byte


# ---- scripts/demo's "Try next" ---------------------------------------------

def test_the_demos_next_steps_run_and_write_nothing_into_the_tree(tmp_path):
    # What the demo suggests, with the programs under test: each line runs
    # from the top of the tree as printed, and what they write goes to the
    # scratch directory the demo names, none into the source tree.
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    printed = subprocess.run([str(ROOT / "scripts" / "demo"), "--try-next", str(TOOL.parent)],
                             capture_output=True, text=True, timeout=WAIT, check=True,
                             env={**os.environ, "TMPDIR": str(temporary)}).stdout
    scratch = Path(re.search(r"files go to (\S+);", printed).group(1))
    # Printing the lines leaves nothing behind in the temporary folder: a
    # demo run that tries none of them must not leave an empty directory.
    assert list(temporary.iterdir()) == []
    assert scratch.parent == temporary
    lines = [line.strip() for line in printed.splitlines() if line.startswith("    ")]
    assert len(lines) >= 10
    marker = tmp_path / "started"
    marker.write_text("")
    session = Session(tmp_path, cwd=ROOT)
    session.env["MANPAGER"] = session.env["PAGER"] = "cat"
    try:
        port = None
        for line in lines:
            if port:
                line = line.replace("PORT", port)
            if re.search(r" (simulate|replay) .*# until Ctrl-C", line):
                # In a terminal of its own: it prints its port and plays on.
                proc = session.start("exec " + line.split("#")[0])
                session.background.append((proc, line))
                printed_port = first_line(proc, WAIT).strip()
                assert re.fullmatch(r"/dev/pts/\d+", printed_port), line
                port = port or printed_port
            else:
                session.run(line, [])
    finally:
        session.close()
    assert (scratch / "session.zrec").is_file() and (scratch / "plot.svg").is_file()
    assert "var SESSION = " in (scratch / "session.html").read_text()
    shutil.rmtree(scratch)
    written = subprocess.run(["find", str(ROOT), "(", "-path", str(ROOT / ".git"), "-o", "-path", str(ROOT / "build*"),
                              ")", "-prune", "-o", "-newer", str(marker), "-type", "f", "-print"],
                             capture_output=True, text=True, check=True).stdout
    assert written == "", f"written into the source tree: {written}"


# ---- the help texts ---------------------------------------------------------

def help_text(*command: str) -> str:
    out = subprocess.run([str(TOOL), *command, "--help"], capture_output=True, text=True, timeout=WAIT)
    assert out.returncode == 0, out.stderr
    return out.stdout


def every_help_text() -> dict:
    top = help_text()
    listed = top.split("Commands:\n")[1].split("\n\n")[0]
    texts = {"zorvane": top}
    for line in listed.splitlines():
        texts[line.split()[0]] = help_text(line.split()[0])
    return texts


def json_keys(text: str) -> list:
    return re.findall(r'"(\w+)":', text)


def test_the_help_texts_examples_are_what_the_tool_does(tmp_path):
    texts = every_help_text()
    # A JSON line shown in a help text names the members the tool writes, in
    # their order: monitor's --json is decode's record.
    written = subprocess.run([str(TOOL), "decode", str(CAPTURE), "--json"], capture_output=True, text=True,
                             timeout=WAIT, check=True).stdout.splitlines()[0]
    shown = re.findall(r"\{[^{}]*\}", texts["monitor"])
    assert shown, texts["monitor"]
    for template in shown:
        assert json_keys(template) == list(json.loads(written)), template
    # Each name for plot's output that a help text shows is one plot writes.
    names = set(re.findall(r"-o (NAME\.\w+)", texts["zorvane"] + texts["plot"]))
    assert names >= {"NAME.svg", "NAME.html"}, names
    for name in names:
        out = subprocess.run([str(TOOL), "plot", str(ROOT / "tools" / "tests" / "data" / "capture.jsonl"), "-o",
                              str(tmp_path / name)], capture_output=True, text=True, timeout=WAIT)
        assert out.returncode == 0 and (tmp_path / name).stat().st_size > 0, out.stderr


def test_the_manuals_synopsis_and_event_stream_show_what_the_tool_does():
    manual = MANUAL.read_text()
    synopsis = manual.split(".SH SYNOPSIS")[1].split(".SH")[0]
    plot = synopsis.split(".B plot")[1].split(".YS")[0]
    assert ".svg" in plot and ".html" in plot, plot
    written = subprocess.run([str(TOOL), "decode", str(CAPTURE), "--json"], capture_output=True, text=True,
                             timeout=WAIT, check=True).stdout.splitlines()[0]
    frames = [line for line in manual.splitlines() if line.startswith('data: {"number"')]
    assert frames, "the manual shows no frame of the event stream"
    for line in frames:
        assert json_keys(line) == list(json.loads(written)), line
