"""monitor --mqtt against a real mosquitto (mqtt_broker.Broker): the frames
as their --json lines, the retained status and its Last Will, logins and
TLS, what is refused before the device is asked anything, and a broker that
goes away, pauses or comes back while frames arrive at 2,000 a second."""
import json
import os
import queue
import signal
import subprocess
import threading
import time

import paho.mqtt.client as paho
import pytest

from mqtt_broker import Broker, free_port, make_certificates
from test_tool import REQUEST, STOP, WINDOWS, both_frame, device, linux_only, one_line_error, run, start  # noqa: F401
from test_web import send_frames

TABLE = list(range(100, 132))
KILLS_UNDER_WINE = linux_only("Wine ends a Windows program on this signal without notice")


class Subscriber:
    """A paho client on the test's side; every message it gets, in order, as
    (topic, text, retained)."""

    def __init__(self, broker, topic, client_id="", clean=True, user="", password=""):
        self.messages = queue.Queue()
        self.client = paho.Client(client_id=client_id, clean_session=clean)
        if user:
            self.client.username_pw_set(user, password)
        if broker.tls:
            self.client.tls_set(ca_certs=str(broker.ca))
        self.client.reconnect_delay_set(0.1, 0.5)
        subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(topic, qos=1)
        self.client.on_subscribe = lambda *_: subscribed.set()
        self.client.on_message = lambda c, u, m: self.messages.put((m.topic, m.payload.decode(), m.retain))
        self.client.connect("127.0.0.1", broker.port, keepalive=5)
        self.client.loop_start()
        assert subscribed.wait(10), "the subscription was not acknowledged"

    def next(self, timeout=10.0):
        try:
            return self.messages.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no message within the time given") from None

    def until(self, done, timeout=20.0) -> list:
        """Messages until `done(message)` holds for one (included)."""
        taken, end = [], time.monotonic() + timeout
        while True:
            taken.append(self.next(max(0.01, end - time.monotonic())))
            if done(taken[-1]):
                return taken

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def is_status(state):
    return lambda m: m[0].endswith("/status") and json.loads(m[1])["state"] == state


def retained_status(broker, prefix, **login) -> dict:
    s = Subscriber(broker, f"{prefix}/status", **login)
    try:
        topic, text, retained = s.next()
        assert retained
        return json.loads(text)
    finally:
        s.close()


def mqtt_monitor(device, url, *args, **kwargs):
    proc = start("monitor", "--port", device.path, "--mqtt", url, *args, **kwargs)
    assert device.read_exactly(7, timeout=15) == REQUEST, proc.stderr.read() if proc.poll() is not None else ""
    return proc


# Every frame is its --json line, in order, at either QoS; the status is
# live while it runs and ended (retained) with the totals; the other
# outputs are unchanged.
@pytest.mark.parametrize("qos", ["1", "0"])
def test_frames_are_the_json_lines_and_the_status_ends_retained(device, tmp_path, qos):
    with Broker(tmp_path) as broker:
        sub = Subscriber(broker, "lab/rig1/#")
        stdout = open(tmp_path / "out", "w+")
        record = tmp_path / "s.zrec"
        proc = mqtt_monitor(device, broker.url("lab/rig1"), "--json", "--count", "300", "--record", str(record),
                            "--mqtt-qos", qos, stdout=stdout)
        live = sub.until(is_status("live"))[-1]
        device.send(both_frame([1] * 7, TABLE))
        send_frames(device, 2, 299)
        got = sub.until(is_status("ended"))
        _, err = proc.communicate(timeout=15)
        assert proc.returncode == 0, err
        stdout.seek(0)
        assert [text for topic, text, _ in got if topic == "lab/rig1/frames"] == stdout.read().splitlines()
        statuses = [json.loads(text) for topic, text, _ in [live] + got if topic == "lab/rig1/status"]
        assert {s["state"] for s in statuses[:-1]} == {"live"}
        assert set(statuses[0]) == {"state", "port", "baud", "frames", "per_second", "dropped", "unpublished"}
        assert statuses[0]["port"] == device.path and statuses[0]["baud"] == 115200
        ended = statuses[-1]
        assert (ended["state"], ended["frames"], ended["dropped"], ended["unpublished"]) == ("ended", 300, 0, 0)
        assert retained_status(broker, "lab/rig1") == ended
        recorded = run("decode", str(record), "--json")
        assert len(recorded.stdout.splitlines()) == 300
        sub.close()


def test_a_killed_monitor_reads_offline_within_the_keepalive(device, tmp_path):
    with Broker(tmp_path) as broker:
        sub = Subscriber(broker, "lab/rig2/status")
        proc = mqtt_monitor(device, broker.url("lab/rig2"), "--mqtt-keepalive", "5",
                            stdout=subprocess.DEVNULL)
        sub.until(is_status("live"))
        proc.kill()
        proc.wait(10)
        killed = time.monotonic()
        sub.until(is_status("offline"), timeout=20)
        # Linux closes the dead process's connection and the broker says so
        # at once; under Wine the socket is also Wine's server's and stays
        # open, so the broker finds out when 1.5 keepalives pass in silence
        # (checked every few seconds).
        assert time.monotonic() - killed < (12 if WINDOWS else 7.5)
        assert retained_status(broker, "lab/rig2") == {"state": "offline"}
        sub.close()


# A login from the environment or a file, and a refused one: a refusal is
# one line, before the device is asked anything.
def test_passwords_come_from_the_environment_or_a_file_and_a_refusal_is_one_line(device, tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("s3cret\n")
    wrong = tmp_path / "wrong"
    wrong.write_text("nope\n")
    with Broker(tmp_path, users={"ops": "s3cret"}) as broker:
        url = broker.url("lab/rig3", user="ops")
        for args, env in [([], {"ZORVANE_MQTT_PASSWORD": "s3cret"}),
                          (["--mqtt-password-file", str(secret)], {"ZORVANE_MQTT_PASSWORD": "nope"})]:
            proc = mqtt_monitor(device, url, "--count", "1", *args, env={**os.environ, **env})
            device.send(both_frame([3] * 7, TABLE))
            _, err = proc.communicate(timeout=15)
            assert proc.returncode == 0, err
            assert device.read_exactly(5) == STOP
            assert retained_status(broker, "lab/rig3", user="ops", password="s3cret")["state"] == "ended"
        endless = tmp_path / "endless"  # a password file that is not one, refused before it is read whole
        endless.write_bytes(b"x" * 70000)
        for u, args, env, said in [(url, ["--mqtt-password-file", str(wrong)], {}, "refused the connection"),
                                   (url, [], {"ZORVANE_MQTT_PASSWORD": ""}, "refused the connection"),
                                   (broker.url("lab/rig3"), [], {}, "refused the connection"),
                                   (url, ["--mqtt-password-file", str(endless)], {}, "longer than 65535 bytes")]:
            out = run("monitor", "--port", device.path, "--mqtt", u, *args, env={**os.environ, **env})
            assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
            assert said in out.stderr, out.stderr
            assert device.read_exactly(7, timeout=0.5) == b""


def test_tls_with_the_brokers_ca_and_a_wrong_ca_refused(device, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    make_certificates(other)
    with Broker(tmp_path, tls=True) as broker:
        url = broker.url("lab/rig4")
        if WINDOWS:  # built without TLS: said at once
            out = run("monitor", "--port", device.path, "--mqtt", url, "--mqtt-ca", str(broker.ca))
            assert out.returncode == 2 and one_line_error(out.stderr) and "no TLS" in out.stderr, out.stderr
            assert device.read_exactly(7, timeout=0.5) == b""
            return
        proc = mqtt_monitor(device, url, "--mqtt-ca", str(broker.ca), "--json", "--count", "1")
        device.send(both_frame([4] * 7, TABLE))
        out, err = proc.communicate(timeout=15)
        assert proc.returncode == 0, err
        assert device.read_exactly(5) == STOP
        assert retained_status(broker, "lab/rig4")["frames"] == 1
        for ca in [other / "ca.crt", None]:  # a CA that did not sign it, and the system's
            out = run("monitor", "--port", device.path, "--mqtt", url, *(["--mqtt-ca", str(ca)] if ca else []))
            assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
            assert "TLS failed" in out.stderr and "certificate verify failed" in out.stderr
            assert device.read_exactly(7, timeout=0.5) == b""


def test_what_cannot_publish_ends_before_the_device_is_asked_anything(device, tmp_path):
    with Broker(tmp_path) as broker:
        nobody = free_port()  # once the broker has its own
        broker.pause()
        cases = [  # --mqtt and more, exit status, what the one line says
            ([f"mqtt://127.0.0.1:{nobody}/lab/x"], 1, f"cannot connect to the MQTT broker at 127.0.0.1:{nobody}"),
            ([broker.url("lab/x")], 1, "did not answer within 5 s"),
            (["mqtt://127.0.0.1/lab/+/x"], 2, "--mqtt"),
            (["mqtt://ops:pw@127.0.0.1/lab/x"], 2, "--mqtt"),
            (["mqtt://127.0.0.1/"], 2, "--mqtt"),
            (["mqtt://127.0.0.1/lab", "--mqtt-ca", str(tmp_path)], 2, "--mqtt-ca needs an mqtts:// URL"),
            (["mqtt://127.0.0.1/lab", "--mqtt-password-file", str(tmp_path)], 2, "needs a user"),
            # The client library refuses these in every topic, the Last Will's too.
            *([] if WINDOWS else [(["mqtt://127.0.0.1/lab/\u0085"], 2, "not UTF-8 that MQTT takes"),  # Windows passes arguments in its code page
                                  (["mqtt://127.0.0.1/lab/\uffff"], 2, "not UTF-8 that MQTT takes")]),
            (["mqtt://ops@127.0.0.1/lab", "--mqtt-password-file", str(tmp_path)], 1,
             "cannot read the password file"),
            *([] if WINDOWS else [(["mqtt://ops@127.0.0.1/lab", "--mqtt-password-file", "/dev/zero"], 1,
                                   "longer than 65535 bytes")]),
            (["mqtt://127.0.0.1/lab", "--mqtt-qos", "2"], 2, "--mqtt-qos"),
            (["mqtt://127.0.0.1/lab", "--mqtt-keepalive", "1"], 2, "--mqtt-keepalive"),
        ]
        for args, status, said in cases:
            out = run("monitor", "--port", device.path, "--mqtt", *args)
            assert out.returncode == status and one_line_error(out.stderr), (args, out.stderr)
            assert said in out.stderr, (args, out.stderr)
            assert device.read_exactly(7, timeout=0.5) == b""
        broker.resume()


def connected_to(port: int) -> bool:
    """Whether a connection to the loopback port is established (Linux)."""
    for table in ["/proc/net/tcp", "/proc/net/tcp6"]:
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port and fields[3] == "01":
                return True
    return False


@linux_only("reads the connection from /proc; Wine ends a Windows program on a signal without notice")
def test_a_stop_while_a_paused_broker_keeps_the_start_waiting_ends_it_at_once(device, tmp_path):
    with Broker(tmp_path) as broker:
        broker.pause()  # it takes the connection and says nothing
        proc = start("monitor", "--port", device.path, "--mqtt", broker.url("lab/x"))
        end = time.monotonic() + 10
        while not connected_to(broker.port):
            assert time.monotonic() < end and proc.poll() is None, proc.stderr.read()
            time.sleep(0.02)
        stopped = time.monotonic()
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=15)
        assert time.monotonic() - stopped < 3, err  # not the 5 s it gives a broker to answer
        assert proc.returncode == 1 and one_line_error(err) and "stopped before the MQTT broker" in err, err
        assert device.read_exactly(7, timeout=0.5) == b""
        broker.resume()


def numbered(first, n):
    return b"".join(both_frame([k & 0xFFFF] * 7, TABLE) for k in range(first, first + n))


def send_at_2000_per_second(device, total):
    start_at = time.monotonic()
    for k in range(total // 20):  # 20 frames every 10 ms, each numbered in its first word
        data = numbered(1 + 20 * k, 20)
        while data:
            data = data[os.write(device.master, data):]
        time.sleep(max(0.0, start_at + (k + 1) * 0.01 - time.monotonic()))


def not_published(err: str) -> int:
    for line in err.splitlines():
        if line.endswith(" not published"):
            return int(line.split()[1])
    return 0


# The broker stopped for 2 s at 2,000 frames/s and started again with its
# sessions: a QoS 1 subscriber's session gets every frame in order (a frame
# whose acknowledgement was lost may come twice), or exactly those the
# monitor says it could not publish are missing; stdout and the recording
# have every frame either way.
def test_a_broker_gone_for_two_seconds_loses_no_frame_uncounted(device, tmp_path):
    total = 8000
    # The broker keeps every message for the subscriber's session, however
    # many arrive while it reconnects (it keeps 1,000 by default).
    with Broker(tmp_path, persistence=True, extra="max_queued_messages 0") as broker:
        sub = Subscriber(broker, "lab/rig5/frames", client_id="rig5-sub", clean=False)
        record = tmp_path / "s.zrec"
        stdout = open(tmp_path / "out", "w+")
        proc = mqtt_monitor(device, broker.url("lab/rig5"), "--json", "--count", str(total), "--record",
                            str(record), stdout=stdout)
        sender = threading.Thread(target=send_at_2000_per_second, args=(device, total))
        sender.start()
        numbers = [json.loads(sub.next()[1])["values"][0] for _ in range(1000)]
        broker.stop()
        time.sleep(2)  # the fault itself: two seconds without a broker
        broker.start()
        _, err = proc.communicate(timeout=60)
        sender.join(30)
        assert proc.returncode == (1 if not_published(err) else 0), err
        expected = total - not_published(err)
        seen = set(numbers)
        while len(seen) < expected:
            try:
                n = json.loads(sub.next(timeout=20)[1])["values"][0]
            except AssertionError:
                missing = sorted(set(range(1, total + 1)) - seen)
                raise AssertionError(f"{len(missing)} missing, from {missing[:5]}; monitor said {err!r}")
            numbers.append(n)
            seen.add(n)
        sub.close()
        first = list(dict.fromkeys(numbers))  # each frame where it first came
        assert first == sorted(first) and len(first) == expected
        stdout.seek(0)
        assert [json.loads(line)["values"][0] for line in stdout] == list(range(1, total + 1))
        recorded = run("decode", str(record), "--json")
        assert len(recorded.stdout.splitlines()) == total


# A stop request with the broker paused (it takes nothing) or gone: the
# monitor ends within a couple of seconds, and frames it could not publish
# are counted and fail the run. A paused broker that wakes reads "ended", or
# (when its answer to what it read first meets the closed connection, which
# resets it) publishes the Will: the status never stays "live".
@pytest.mark.parametrize("fault, sig, unsent", [
    ("pause", signal.SIGINT, 0),
    pytest.param("pause", signal.SIGTERM, 0, marks=KILLS_UNDER_WINE),
    pytest.param("pause", signal.SIGHUP, 5, marks=KILLS_UNDER_WINE),
    ("stop", signal.SIGINT, 5),
])
def test_a_stop_with_the_broker_paused_or_gone_ends_within_seconds(device, tmp_path, fault, sig, unsent):
    with Broker(tmp_path) as broker:
        sub = Subscriber(broker, "lab/rig6/#")
        proc = mqtt_monitor(device, broker.url("lab/rig6"), "--json")
        device.send(numbered(1, 10))
        sub.until(lambda m: m[0].endswith("/frames") and json.loads(m[1])["number"] == 10)
        # The broker forwards a frame before it acknowledges it: a status the
        # monitor published later shows the acknowledgement is on its way.
        sub.until(is_status("live"))
        getattr(broker, fault)()
        device.send(numbered(11, unsent))
        for _ in range(10 + unsent):  # every frame read before the stop
            assert proc.stdout.readline()
        stopped = time.monotonic()
        proc.send_signal(sig)
        _, err = proc.communicate(timeout=15)
        assert time.monotonic() - stopped < 5
        assert device.read_exactly(5) == STOP
        if unsent:
            assert proc.returncode == 1 and err.splitlines()[-1] == f"zorvane: {unsent} frames not published", err
        else:
            assert proc.returncode == 0, err
        sub.close()
        if fault == "pause":  # never left "live": ended, or offline if the broker woke to a closed connection
            broker.resume()
            assert retained_status(broker, "lab/rig6")["state"] in ("ended", "offline")
