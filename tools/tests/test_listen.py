"""zorvane listen against a real mosquitto: rigs' frames in each rig's order
with the rig added, gaps, recordings that decode, replay and plot as the rig's
own, a hostile publisher, an output nobody reads, a broker that goes away,
logins, TLS and signals. The test's publishers send what monitor --mqtt
sends: PREFIX/frames, one frame's --json line per message, and PREFIX/status,
retained."""
import io
import json
import os
import resource
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pandas
import paho.mqtt.client as mqtt
import pytest

from mqtt_broker import Broker
from test_tool import NO_PTY, WINDOWS, command, read_line, run, start

TABLE = list(range(1000, 1032))


def frame_line(n: int, table_every: int = 4, absolute: bool = False) -> dict:
    """A frame as the monitor's --json line has it."""
    return {"number": n,
            "time": (f"2026-12-15T10:00:{n % 60:02d}.{n:06d}Z" if absolute else round(n * 0.002, 6)),
            "offset": n * 22, "values": [n % 65536, 1, 2, 3, 4, 5, 6],
            "table": [t + n for t in TABLE] if n % table_every == 0 else None}


def payload(frame: dict) -> bytes:
    return json.dumps(frame, separators=(",", ":")).encode()


class Publisher:
    """A rig's host, as far as the broker sees it."""

    def __init__(self, broker: Broker, user: str = "", password: str = ""):
        self.client = mqtt.Client(protocol=mqtt.MQTTv311)
        self.client.max_inflight_messages_set(1000)
        self.client.max_queued_messages_set(0)
        if user:
            self.client.username_pw_set(user, password)
        if broker.tls:
            self.client.tls_set(ca_certs=str(broker.ca))
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def send(self, topic: str, data: bytes, retain: bool = False, qos: int = 1):
        return self.client.publish(topic, data, qos=qos, retain=retain)

    def frames(self, rig: str, numbers, **kw):
        infos = [self.send(f"{rig}/frames", payload(frame_line(n, **kw))) for n in numbers]
        for info in infos:
            info.wait_for_publish(10)

    def status(self, rig: str, state: str):
        self.send(f"{rig}/status", json.dumps({"state": state}).encode(), retain=True).wait_for_publish(10)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class Listen:
    """zorvane listen, its stdout and stderr read by threads of their own, so
    a test waits on what it says without blocking on a read."""

    def __init__(self, url: str, *args: str, read_stdout: bool = True, **kw):
        self.proc = start("listen", url, *args, **kw)
        self.out, self.err = [], []
        self.threads = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                        for stream, lines in [(self.proc.stdout, self.out), (self.proc.stderr, self.err)]
                        if read_stdout or stream is self.proc.stderr]
        for t in self.threads:
            t.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line)

    def wait(self, what, timeout: float = 20) -> None:
        """Until `what` (a text on stderr, or a count of lines on stdout) is there."""
        end = time.monotonic() + timeout
        while not (len(self.out) >= what if isinstance(what, int) else what in "".join(self.err)):
            assert time.monotonic() < end, f"no {what!r}: stderr {''.join(self.err)!r}"
            assert self.proc.poll() is None or isinstance(what, int) and len(self.out) >= what, \
                f"listen ended before {what!r}: {''.join(self.err)!r}"
            time.sleep(0.02)

    def finish(self, timeout: float = 30):
        """(stdout, stderr, exit status) once it has ended."""
        self.proc.wait(timeout=timeout)
        for t in self.threads:
            t.join(10)
        return "".join(self.out), "".join(self.err), self.proc.returncode

    def stop(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return self.finish(10)


def listen(broker: Broker, filter_: str, *args: str, **kw) -> Listen:
    return Listen(broker.url(filter_), *args, **kw)


def subscribed(proc: Listen, publisher: Publisher, rig: str = "lab/ready") -> None:
    """Waits until listen is subscribed: it says the retained status it is sent."""
    publisher.status(rig, "live")
    proc.wait(f"{rig}: live")


# Under AddressSanitizer freed memory is held back (256 MiB by default) to
# catch its use: the memory tests measure what the program holds, not that.
BOUNDED = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=1"}


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


# A broker that queues without limit for a subscriber behind (mosquitto drops
# past 1,000 by default): on a slow machine, what listen loses is its own.
QUEUE_ALL = "max_queued_messages 0"


@pytest.fixture
def broker(tmp_path):
    with Broker(tmp_path, extra=QUEUE_ALL) as b:
        yield b


@pytest.mark.parametrize("output", ["--json", "--csv", "text"])
def test_rigs_interleaved_keep_their_order_and_carry_their_name(broker, output):
    publisher = Publisher(broker)
    rigs = ["lab/rig1", "lab/rig2", "lab/rig3"]
    proc = listen(broker, "lab/+", *([output] if output != "text" else []), "--count", "300")
    subscribed(proc, publisher)
    for n in range(1, 101):
        for rig in rigs:
            publisher.send(f"{rig}/frames", payload(frame_line(n)))
    out, err, status = proc.finish()
    assert status == 0, err
    if output == "--json":
        lines = [json.loads(line) for line in out.splitlines()]
        for rig in rigs:
            mine = [line for line in lines if line["rig"] == rig]
            assert [{k: v for k, v in line.items() if k != "rig"} for line in mine] == \
                [frame_line(n) for n in range(1, 101)]
        assert out.splitlines()[0].startswith('{"rig":"lab/rig')
    elif output == "--csv":
        table = pandas.read_csv(io.StringIO(out))
        assert list(table.columns[:4]) == ["rig", "number", "time", "offset"]
        for rig in rigs:
            mine = table[table.rig == rig]
            assert list(mine.number) == list(range(1, 101))
            assert list(mine.value0) == list(range(1, 101))
            assert list(mine.table0.dropna().astype(int)) == [1000 + n for n in range(4, 101, 4)]
    else:
        for rig in rigs:
            mine = [line.split() for line in out.splitlines() if line.startswith(rig + " ")]
            assert [int(words[1]) for words in mine] == list(range(1, 101))
            assert mine[1][2:5] == ["0.004000", "44", "values"]
    assert "300 frames from 4 rigs" in err
    publisher.close()


def test_gaps_restarts_and_copies_are_reported_as_such(broker):
    publisher = Publisher(broker)
    proc = listen(broker, "lab/#", "--json", "--seconds", "30")
    subscribed(proc, publisher)
    publisher.frames("lab/a/b", [1, 2, 3, 7, 8, 8, 5, 9, 1, 2])
    publisher.send("lab/other/topic", b"not a rig's").wait_for_publish(10)
    publisher.frames("lab/a/b", [3])
    proc.wait("began again at 1")
    proc.wait(9)
    out, err, status = proc.stop()
    assert [json.loads(line)["number"] for line in out.splitlines()] == [1, 2, 3, 7, 8, 9, 1, 2, 3]
    assert "lab/a/b: 3 frames missing (4 to 6)" in err
    assert "lab/a/b: 3 of 12 frames missing" in err
    assert err.rstrip().endswith("zorvane: 3 frames missing from the rigs' numbering")
    assert status == 1
    publisher.close()


def fnv1a(data: bytes) -> int:
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) % (1 << 64)
    return h


# The longest name taken (200 bytes), 594 characters encoded: cut at 159 (not
# inside a %XX), and a hash of the whole name added.
LONG = "lab/" + "é" * 98
LONG_FILE = ("lab%2F" + "%C3%A9" * 98)[:159] + f"~{fnv1a(LONG.encode()):016x}.zrec"


@pytest.mark.parametrize("absolute", [False, True])
def test_recordings_decode_replay_and_plot_as_the_rigs_own(broker, tmp_path, absolute):
    publisher = Publisher(broker)
    names = {"lab/rig1": "lab%2Frig1.zrec", "lab/../up": "lab%2F..%2Fup.zrec",
             "lab/.hidden": "lab%2F.hidden.zrec", "lab/CON": "lab%2FCON.zrec", "COM1": "%43OM1.zrec",
             "lab/sp ace": "lab%2Fsp%20ace.zrec", "lab/é": "lab%2F%C3%A9.zrec",
             LONG: LONG_FILE}
    folder = tmp_path / "rec"
    (tmp_path / "rec").mkdir()
    (folder / "lab%2Frig1.zrec").write_text("someone else's\n")  # never replaced
    names["lab/rig1"] = "lab%2Frig1.zrec~2.zrec".replace(".zrec~2", "~2")
    proc = listen(broker, "#", "--json", "--record", str(folder), "--count", str(40 * len(names)))
    subscribed(proc, publisher, "ready")
    for rig in names:
        publisher.frames(rig, range(1, 41), absolute=absolute)
    out, err, status = proc.finish()
    assert status == 0, err
    assert sorted(p.name for p in folder.iterdir()) == sorted(list(names.values()) + ["lab%2Frig1.zrec"])
    assert (folder / "lab%2Frig1.zrec").read_text() == "someone else's\n"
    assert list(tmp_path.glob("up*")) == []
    for rig, name in names.items():
        decoded = run("decode", str(folder / name), *(["--time", "absolute"] if absolute else []))
        assert decoded.returncode == 0, decoded.stderr
        frames = [json.loads(line) for line in decoded.stdout.splitlines()]
        sent = [frame_line(n, absolute=absolute) for n in range(1, 41)]
        assert [(f["number"], f["values"]) for f in frames] == [(s["number"], s["values"]) for s in sent]
        # The table once received stays in the records, as the monitor shows it.
        assert frames[3]["table"] == sent[3]["table"] and frames[4]["table"] == sent[3]["table"]
        if absolute:
            assert [f["time"] for f in frames] == [s["time"] for s in sent]
        else:
            assert [f["time"] for f in frames] == [round(s["time"] - 0.002, 6) for s in sent]
    plotted = run("plot", str(folder / names["lab/../up"]), "-o", str(tmp_path / "up.svg"))
    assert plotted.returncode == 0, plotted.stderr
    assert "<svg" in (tmp_path / "up.svg").read_text()
    if not WINDOWS:
        replay = start("replay", str(folder / names["lab/rig1"]), "--pty", "--speed", "0")
        pty = read_line(replay).strip()
        shown = run("monitor", "--port", pty, "--json", "--count", "40")
        replay.send_signal(signal.SIGTERM)
        replay.communicate(timeout=10)
        assert [json.loads(line)["values"] for line in shown.stdout.splitlines()] == \
            [frame_line(n)["values"] for n in range(1, 41)]
    publisher.close()


def test_a_hostile_publisher_is_bounded_and_the_rigs_go_on(broker):
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json", "--seconds", "60", env=BOUNDED)
    subscribed(proc, publisher)
    publisher.frames("lab/good", [1])
    start_rss = rss_kib(proc.proc.pid)
    publisher.send("lab/\u202eevil/frames", b"garbage")  # the first skipped: its name is said
    # Past the packet size listen told the broker: never sent. Under it, but
    # past what a frame line can be: sent, and skipped.
    for size in [1 << 20, 5000]:
        publisher.send("lab/good/frames", b"{" + b" " * size + b"}")
    for garbage in [b"", b"\xff\xfe", b"[]", b'{"number":"1"}', b'{"number":2,"time":0,"offset":0,'
                    b'"values":[1,2,3],"table":null}', b"{" * 3000, b'{"state":"zombie"}']:
        publisher.send("lab/good/frames", garbage)
        publisher.send("lab/good/status", garbage)
    # The broker itself refuses control characters in topics (and drops the
    # publisher): the invisible ones that are left are bidirectional controls.
    hostile = ["lab/" + "x" * 300, "lab/..", "lab/\u202eevil", "lab/q\"uote,comma", "lab/sp ace"]
    for rig in hostile:
        publisher.frames(rig, [1])
    for k in range(3000):
        publisher.send(f"lab/many{k}/frames", payload(frame_line(1)))
    publisher.frames("lab/good", [2, 3])
    end = time.monotonic() + 60
    while '"number":3' not in "".join(proc.out):
        assert time.monotonic() < end and proc.proc.poll() is None, "".join(proc.err)
        time.sleep(0.05)
    assert rss_kib(proc.proc.pid) - start_rss < 30 * 1024
    out, err, status = proc.stop()
    assert status == 0, err
    rigs = [json.loads(line)["rig"] for line in out.splitlines()]
    assert rigs.count("lab/good") == 3 and len(set(rigs)) <= 1000
    assert "tracking 1000 rigs, the most it takes" in err
    assert "messages skipped:" in err and "larger than 4096 bytes" in err
    assert "not a frame line" in err and "longer than 200 bytes" in err and "past the 1000 tracked" in err
    assert "\u202e" not in err and "lab/\\u{202E}evil" in err
    assert {"lab/\u202eevil", 'lab/q"uote,comma', "lab/sp ace", "lab/.."} <= set(rigs)
    publisher.close()


@pytest.mark.skipif(WINDOWS, reason="under Wine listen takes these 4,200 messages too slowly")
def test_a_forged_numbering_cannot_wrap_the_count_of_missing_frames(broker):
    # Each leap to the last safe number skips 2^53 frames; 2,100 of them,
    # each after a restart at 1, pass 2^64.
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json")
    subscribed(proc, publisher)
    leap = payload({**frame_line(1), "number": (1 << 53) - 1})
    for k in range(2100):
        publisher.send("lab/forged/frames", leap)
        publisher.send("lab/forged/frames", payload(frame_line(1)))
    publisher.frames("lab/forged", [2])
    proc.wait(4201, 60)  # every one shown: none is a copy of the one before
    out, err, status = proc.stop(signal.SIGTERM)
    assert status == 1, err
    said = [line for line in err.splitlines() if line.startswith("zorvane: lab/forged: ") and " of " in line]
    assert said and int(said[0].split()[2]) >= 1 << 62, err
    publisher.close()


@pytest.mark.skipif(WINDOWS, reason="under Wine listen takes these 40,000 messages too slowly to fill its queue "
                    "in the test's time (a select per message)")
def test_an_output_nobody_reads_stays_bounded_and_a_stop_still_ends_it(broker):
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json", read_stdout=False, env=BOUNDED)
    subscribed(proc, publisher)
    before = rss_kib(proc.proc.pid)
    for chunk in range(8):  # 12 MiB of lines
        publisher.frames("lab/fast", range(chunk * 5000 + 1, chunk * 5000 + 5001), table_every=1)
    proc.wait("frames are being dropped", 60)
    assert rss_kib(proc.proc.pid) - before < 40 * 1024  # the queue holds 8 MiB of lines at most
    began = time.monotonic()
    out, err, status = proc.stop()
    assert time.monotonic() - began < 5
    assert "dropped" in err and "not written: nothing was taking the output" in err and status == 1, err


@pytest.mark.skipif(WINDOWS, reason="closes a POSIX descriptor before the program starts")
def test_a_closed_standard_output_is_an_error_and_never_the_brokers_connection(broker):
    # Closed, its number would be the next socket's: the lines would go to
    # the broker (or the client library's own pipe) and the run end with 0.
    publisher = Publisher(broker)
    proc = subprocess.Popen(command("listen", broker.url("lab/+"), "--json"), stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.close(1))
    publisher.status("lab/ready", "live")
    assert proc.stderr.readline() == "zorvane: lab/ready: live\n"
    publisher.frames("lab/rig", [1])
    _, err = proc.communicate(timeout=20)
    assert proc.returncode == 1 and "cannot write the output: Bad file descriptor" in err, err
    publisher.close()


@pytest.mark.skipif(WINDOWS, reason="a POSIX limit on open files")
def test_a_flood_of_rigs_under_a_low_open_file_limit_is_refused_not_the_end_of_the_recording(broker, tmp_path):
    def few_files():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json", "--record", str(tmp_path / "rec"), preexec_fn=few_files)
    subscribed(proc, publisher)
    for k in range(60):
        publisher.send(f"lab/r{k}/frames", payload(frame_line(1)))
    publisher.frames("lab/r0", [2])
    end = time.monotonic() + 30
    while '"rig":"lab/r0","number":2' not in "".join(proc.out):  # after the flood, from the same publisher
        assert time.monotonic() < end and proc.proc.poll() is None, "".join(proc.err)
        time.sleep(0.05)
    out, err, status = proc.stop(signal.SIGTERM)
    assert status == 0 and "Too many open files" not in err, err
    # 64 descriptors, 32 kept for the rest: 32 rigs, the one that said it was ready among them.
    assert "from rigs past the 32 tracked" in err and len(list((tmp_path / "rec").iterdir())) == 31
    publisher.close()


def test_a_broker_stopped_and_started_again_loses_nothing_at_qos1(tmp_path):
    with Broker(tmp_path, persistence=True, extra=QUEUE_ALL) as broker:
        publisher = Publisher(broker)
        proc = listen(broker, "lab/+", "--json", "--count", "400")
        subscribed(proc, publisher)
        publisher.frames("lab/rig", range(1, 201))
        broker.stop()
        proc.wait("lost the broker")
        broker.start()
        publisher.close()
        publisher = Publisher(broker)
        publisher.frames("lab/rig", range(201, 401))
        out, err, status = proc.finish(60)
        assert status == 0, err
        assert [json.loads(line)["number"] for line in out.splitlines()] == list(range(1, 401))
        publisher.close()


def test_a_broker_that_answers_garbage_once_connected_is_said_in_the_librarys_words():
    # It takes the login, then sends a packet of no type: a protocol error,
    # not some MQTT reason code of the same number.
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(20)

    def serve():
        for _ in range(2):
            try:
                peer, _ = server.accept()
            except OSError:
                return
            peer.recv(4096)
            peer.sendall(b"\x20\x03\x00\x00\x00" + b"\x00\x00")
            # Open until listen hangs up, so it reads the garbage rather
            # than meeting a closed connection on a busy machine.
            peer.settimeout(10)
            try:
                while peer.recv(4096):
                    pass
            except OSError:
                pass
            peer.close()
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    proc = Listen(f"mqtt://127.0.0.1:{server.getsockname()[1]}/lab/+")
    proc.wait("lost the broker")
    out, err, status = proc.stop(signal.SIGTERM)
    server.close()
    lost = next(line for line in err.splitlines() if "lost the broker" in line)
    assert "protocol error" in lost and "Granted QoS" not in lost, err


def test_logins_and_tls(tmp_path):
    with Broker(tmp_path, users={"ops": "s3cret"}) as broker:
        publisher = Publisher(broker, "ops", "s3cret")
        (tmp_path / "pw").write_text("s3cret\n")
        for how, env in [("--mqtt-password-file", {}), ("", {"ZORVANE_MQTT_PASSWORD": "s3cret"})]:
            args = [how, str(tmp_path / "pw")] if how else []
            proc = Listen(broker.url("lab/+", "ops"), "--json", "--count", "1", *args,
                          env={**os.environ, **env})
            subscribed(proc, publisher)
            publisher.frames("lab/rig", [1])
            out, err, status = proc.finish()
            assert status == 0 and json.loads(out)["rig"] == "lab/rig", err
        wrong = run("listen", broker.url("lab/+", "ops"), env={**os.environ, "ZORVANE_MQTT_PASSWORD": "no"})
        assert wrong.returncode == 1 and "refused the login" in wrong.stderr
        assert "s3cret" not in wrong.stderr and len(wrong.stderr.splitlines()) == 1
        publisher.close()
    with Broker(tmp_path, tls=True) as broker:
        if WINDOWS:  # its client library is built without TLS
            refused = run("listen", broker.url("lab/+"), "--mqtt-ca", str(broker.ca))
            assert refused.returncode == 2 and "no TLS" in refused.stderr, refused.stderr
            return
        publisher = Publisher(broker)
        proc = listen(broker, "lab/+", "--json", "--count", "1", "--mqtt-ca", str(broker.ca))
        subscribed(proc, publisher)
        publisher.frames("lab/rig", [1])
        out, err, status = proc.finish()
        assert status == 0 and json.loads(out)["number"] == 1, err
        untrusted = run("listen", broker.url("lab/+"), "--seconds", "5")
        assert untrusted.returncode == 1 and len(untrusted.stderr.splitlines()) == 1
        assert "TLS" in untrusted.stderr or "certificate" in untrusted.stderr, untrusted.stderr
        publisher.close()


@pytest.mark.parametrize("args, status, message", [
    (["mqtt://127.0.0.1:1/lab/+"], 1, "cannot reach the broker at 127.0.0.1:1"),
    (["mqtt://127.0.0.1/lab/#/frames"], 2, "'#' must be the last level"),
    (["mqtt://ops:pw@127.0.0.1/lab/+"], 2, "must not carry a password"),
    (["mqtt://127.0.0.1/lab/+", "--mqtt-ca", "ca.crt"], 2, "--mqtt-ca is for mqtts://"),
    (["mqtt://127.0.0.1/lab/+", "--json", "--csv"], 2, "cannot be used together"),
    (["mqtt://127.0.0.1/lab/+", "--count", "0"], 2, "--count"),
    pytest.param(["mqtt://127.0.0.1/lab/\u0085/+"], 2, "not UTF-8 that MQTT takes", marks=pytest.mark.skipif(WINDOWS, reason="Windows passes arguments in its code page")),
    # A password file with no end, or none at all, is refused, not read whole or taken for "".
    (["mqtt://ops@127.0.0.1:1/lab/+", "--mqtt-password-file", "/"], 1, "cannot read the password file /"),
    *([] if WINDOWS else [(["mqtt://ops@127.0.0.1:1/lab/+", "--mqtt-password-file", "/dev/zero"], 1,
                           "has a first line longer than 65535 bytes")]),
])
def test_bad_starts_are_one_line_and_an_honest_exit(args, status, message):
    result = run("listen", *args)
    assert result.returncode == status and message in result.stderr, result.stderr
    assert len(result.stderr.splitlines()) == 1


def test_nothing_received_is_a_failure_with_the_reason(broker):
    publisher = Publisher(broker)
    publisher.status("lab/quiet", "ended")
    result = run("listen", broker.url("lab/+"), "--seconds", "1")
    assert result.returncode == 1
    assert "no frame from any rig under lab/+" in result.stderr and "sent only a status" in result.stderr
    assert "lab/quiet: ended" in result.stderr
    publisher.close()


# Wine turns Ctrl-C (SIGINT) into the console's event; other signals end it outright.
WINE_ENDS = pytest.mark.skipif(WINDOWS, reason="Wine passes on no SIGTERM or SIGHUP to the program")


@pytest.mark.parametrize("sig", [signal.SIGINT, pytest.param(signal.SIGTERM, marks=WINE_ENDS),
                                 pytest.param(signal.SIGHUP, marks=WINE_ENDS)])
def test_a_stop_ends_it_at_once_with_every_frame_written(broker, sig):
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json")
    subscribed(proc, publisher)
    publisher.frames("lab/rig", range(1, 51))
    proc.wait(50)
    began = time.monotonic()
    out, err, status = proc.stop(sig)
    assert time.monotonic() - began < 3
    assert status == 0, err
    assert [json.loads(line)["number"] for line in out.splitlines()] == list(range(1, 51))
    publisher.close()


def test_a_broker_that_says_nothing_neither_holds_a_stop_nor_a_start(broker):
    publisher = Publisher(broker)
    proc = listen(broker, "lab/+", "--json")
    subscribed(proc, publisher)
    publisher.frames("lab/rig", range(1, 11))
    proc.wait(10)
    broker.pause()
    try:
        began = time.monotonic()
        out, err, status = proc.stop()
        assert time.monotonic() - began < 3 and status == 0 and len(out.splitlines()) == 10, err
        began = time.monotonic()
        result = run("listen", broker.url("lab/+"))
        assert result.returncode == 1 and time.monotonic() - began < 20
        assert result.stderr.endswith("took the connection but did not answer within 10 s\n"), result.stderr
    finally:
        broker.resume()
    publisher.close()
