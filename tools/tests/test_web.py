"""monitor --web over plain HTTP: the page and /frames as any program sees
them (numbering, Last-Event-ID, the end), the checks every request passes
(Host, method, path, size, connections), and readers that keep up or not
beside the monitor's own output."""
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from test_tool import (REQUEST, STOP, both_frame, device, done_with, one_line_error,  # noqa: F401
                       run, start, values_frame)

TABLE = list(range(100, 132))


def web_monitor(path: str, *args: str, web: str = "0", **kwargs):
    """A monitor serving its web view; returns the process and (host, port)."""
    proc = start("monitor", "--port", path, "--web", web, *args, **kwargs)
    line = proc.stderr.readline()
    match = re.match(r"zorvane: live view at http://(.+):(\d+)/\n", line)
    assert match, line
    return proc, ("127.0.0.1" if match[1] in ("0.0.0.0", "[::]") else match[1], int(match[2]))


class Events:
    """A reader of /frames (or another event stream): each event as a dict of its fields."""

    def __init__(self, where, headers=None, timeout=20.0, path="/frames"):
        self.conn = http.client.HTTPConnection(*where, timeout=timeout)
        self.conn.request("GET", path, headers=headers or {})
        self.response = self.conn.getresponse()

    def __iter__(self):
        event = {}
        while True:
            line = self.response.readline()
            if not line:
                return
            line = line.decode().rstrip("\n")
            if not line:
                if event:
                    yield event
                event = {}
                continue
            name, _, value = line.partition(":")
            event[name] = value[1:] if value.startswith(" ") else value

    def frames_until_end(self):
        """Frame events (id, data) and lost counts, until the end event."""
        frames, lost = [], 0
        for event in self:
            kind = event.get("event")
            if kind == "end":
                return frames, lost, json.loads(event["data"])
            if kind == "lost":
                lost += json.loads(event["data"])["frames"]
            elif "id" in event:
                frames.append((int(event["id"]), event["data"]))
        raise AssertionError("the stream ended with no end event")

    def close(self):
        self.conn.close()


def status_of(where, path="/", method="GET", headers=None):
    conn = http.client.HTTPConnection(*where, timeout=10)
    conn.request(method, path, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body


def stalled_reader(where, path="/frames") -> socket.socket:
    """A client that asks for an event stream and never reads it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
    s.connect(where)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {where[0]}:{where[1]}\r\n\r\n".encode())
    return s


def send_frames(device, first: int, n: int) -> None:
    data = b"".join(values_frame([k & 0xFFFF] * 7) for k in range(first, first + n))
    while data:  # a pseudo-terminal takes a few kilobytes at a time
        data = data[os.write(device.master, data):]


# Every frame, numbered from 1 with none missing or repeated, is the JSON
# line --json prints; the end comes after the last one.
def test_frames_are_the_json_lines_numbered_and_end_with_the_monitor(device, tmp_path):
    stdout = open(tmp_path / "out", "w+")  # a file: a pipe may hold only a page here, and is read later
    proc, where = web_monitor(device.path, "--json", "--count", "300", stdout=stdout)
    assert device.read_exactly(7) == REQUEST
    events = Events(where)
    device.send(both_frame([1] * 7, TABLE))
    send_frames(device, 2, 299)
    frames, lost, end = events.frames_until_end()
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == 0, err
    stdout.seek(0)
    out = stdout.read()
    assert [n for n, _ in frames] == list(range(1, 301)) and lost == 0
    assert [data + "\n" for _, data in frames] == out.splitlines(True)
    assert end == {"frames": 300, "dropped": 0}
    assert device.read_exactly(5) == STOP


def test_last_event_id_resumes_and_what_the_ring_no_longer_holds_is_counted(device):
    proc, where = web_monitor(device.path, "--json", "--count", "20000", stdout=subprocess.DEVNULL)
    assert device.read_exactly(7) == REQUEST
    send_frames(device, 1, 10)
    first = Events(where)
    seen = []
    for event in first:
        if "id" in event:
            seen.append(int(event["id"]))
            if len(seen) == 10:
                break
    first.close()
    send_frames(device, 11, 5)
    resumed = Events(where, {"Last-Event-ID": "10"})
    assert [int(e["id"]) for e in _take(resumed, 5)] == list(range(11, 16))
    resumed.close()
    # 17,000 frames later the ring (16,384 frames) has let the first go.
    send_frames(device, 16, 19984)
    late = Events(where, {"Last-Event-ID": "1"})
    assert late.response.status == 200
    send_frames(device, 20000, 1)  # the last, once the late reader is there to see the end
    frames, lost, end = late.frames_until_end()
    # 20,000 frames at once may outrun even /dev/null on a busy machine; the
    # web view is given every frame either way.
    err = proc.stderr.read()
    assert proc.wait(20) == 0 or err.endswith(" dropped: the output did not keep up\n"), err
    # Every frame after the one it saw is either sent or counted lost (more
    # may be lost while it catches up with a device still sending).
    ids = [n for n, _ in frames]
    assert lost >= ids[0] - 2 > 0 and ids == sorted(set(ids)) and ids[-1] == 20000
    assert len(ids) + lost == 20000 - 1
    assert end["frames"] == 20000


def _take(events: Events, n: int) -> list:
    got = []
    for event in events:
        if "id" in event:
            got.append(event)
            if len(got) == n:
                return got
    return got


def test_requests_are_checked_before_anything_is_served(device):
    proc, where = web_monitor(device.path)
    try:
        assert device.read_exactly(7) == REQUEST
        host = f"{where[0]}:{where[1]}"
        cases = [  # path, method, headers, status
            ("/", "GET", {}, 200),
            ("/", "HEAD", {}, 200),
            ("/", "GET", {"Host": f"localhost:{where[1]}"}, 200),
            ("/dygraph.js", "GET", {}, 200),
            ("/", "GET", {"Host": f"attacker.example:{where[1]}"}, 403),  # DNS rebinding
            ("/frames", "GET", {"Host": f"attacker.example:{where[1]}"}, 403),
            ("/", "GET", {"Host": f"{where[0]}:{where[1] + 1}"}, 403),
            ("/", "GET", {"Host": where[0]}, 403),
            ("/", "POST", {}, 405),
            ("/frames", "PUT", {}, 405),
            ("/", "DELETE", {}, 405),
            ("/etc/passwd", "GET", {}, 404),
            ("/../CMakeLists.txt", "GET", {}, 404),
            ("/", "GET", {"X-Big": "x" * 10000}, None),  # refused or closed, never served
            ("/", "GET", {"Host": f"LOCALHOST:{where[1]}"}, 200),  # a name's case means nothing
            ("/", "GET", {"Host": f"localhost.:{where[1]}"}, 403),
            ("/", "GET", {"Host": f"{where[0]}:0{where[1]}"}, 403),
            ("/?x=1", "GET", {}, 200),
            ("http://attacker.example/", "GET", {}, 404),  # a proxy's request: nothing is fetched
            ("/frames", "POST", {}, 405),
        ]
        for path, method, headers, expected in cases:
            headers.setdefault("Host", host)
            try:
                status, body = status_of(where, path, method, headers)
            except (ConnectionError, http.client.HTTPException):
                status = None
            if expected is None:
                assert status != 200, (path, method, headers)
            else:
                assert status == expected, (path, method, headers, status)
        status, page = status_of(where)
        assert b'src="/dygraph.js"' in page and b"http" not in page.replace(b"http-equiv", b"")
    finally:
        done_with(proc)


def test_no_device_ends_the_web_view_with_the_monitor(tmp_path):
    # The server has only just started when the serial port fails to open:
    # the monitor must still end, every time.
    for _ in range(10):
        out = run("monitor", "--port", str(tmp_path / "no-such-port"), "--web", "0")
        assert out.returncode == 1, out.stderr
        assert "no-such-port" in out.stderr.splitlines()[-1]


def test_a_taken_port_is_one_line_before_the_device_is_asked_anything(device):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        cases = [  # --web, what the one line says
            (str(taken.getsockname()[1]), "the port is taken"),
            ("no-such-host.invalid:8421", "the name no-such-host.invalid does not resolve"),
            ("192.0.2.7:8421", "the address is not this machine's"),
        ]
        for web, said in cases:
            out = run("monitor", "--port", device.path, "--web", web)
            assert out.returncode == 1 and one_line_error(out.stderr), out.stderr
            assert said in out.stderr, (web, out.stderr)
            assert device.read_exactly(7, timeout=0.5) == b""
    finally:
        taken.close()


@pytest.mark.parametrize("web", ["", "abc", "70000", "-1", ":8421", "[::1]x:1"])
def test_a_web_address_that_is_not_one_is_a_usage_error(device, web):
    out = run("monitor", "--port", device.path, "--web", web)
    assert out.returncode == 2 and "--web" in out.stderr


def test_off_loopback_it_says_who_can_watch_and_still_checks_host(device):
    proc = start("monitor", "--port", device.path, "--web", "0.0.0.0:0")
    try:
        first = proc.stderr.readline()
        port = int(re.search(r":(\d+)/", first)[1])
        assert proc.stderr.readline() == f"zorvane: anyone who can reach 0.0.0.0:{port} can watch the device\n"
        assert device.read_exactly(7) == REQUEST
        where = ("127.0.0.1", port)
        assert status_of(where)[0] == 200
        assert status_of(where, headers={"Host": f"192.0.2.7:{port}"})[0] == 200  # an address, not a name
        assert status_of(where, headers={"Host": f"watch.example:{port}"})[0] == 403
    finally:
        done_with(proc)


def test_streams_past_the_bound_are_refused_not_queued(device):
    proc, where = web_monitor(device.path)
    streams = []
    try:
        assert device.read_exactly(7) == REQUEST
        for _ in range(24):
            streams.append(Events(where))
            assert streams[-1].response.status == 200
        assert status_of(where, "/frames")[0] == 503
        assert status_of(where)[0] == 200  # the page is still served
        streams.pop().close()
        deadline = time.monotonic() + 10
        while status_of(where, "/frames", "HEAD")[0] != 200:  # a stream's place is freed when it closes
            assert time.monotonic() < deadline
    finally:
        for s in streams:
            s.close()
        done_with(proc)


def test_ten_readers_and_a_stalled_one_leave_stdout_every_frame_in_order(device, tmp_path):
    """2,000 frames/s for 4 s: ten readers that keep up each get every frame,
    a reader that never reads slows nothing, and stdout and the recording
    have every frame."""
    total = 8000
    record = tmp_path / "s.zrec"
    proc, where = web_monitor(device.path, "--json", "--count", str(total), "--record", str(record))
    results = [None] * 10

    def follow(k):
        results[k] = Events(where, timeout=30).frames_until_end()

    def send():  # 20 frames every 10 ms, each numbered in its first word
        start = time.monotonic()
        for k in range(total // 20):
            send_frames(device, 1 + 20 * k, 20)
            time.sleep(max(0.0, start + (k + 1) * 0.01 - time.monotonic()))

    try:
        assert device.read_exactly(7) == REQUEST
        stalled = stalled_reader(where)
        readers = [threading.Thread(target=follow, args=(k,)) for k in range(10)]
        for r in readers:
            r.start()
        sender = threading.Thread(target=send)
        sender.start()
        out, err = proc.communicate(timeout=60)
        sender.join(30)
        for r in readers:
            r.join(30)
        stalled.close()
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert "dropped" not in err
    lines = [json.loads(line) for line in out.splitlines()]
    assert [f["number"] for f in lines] == list(range(1, total + 1))
    assert [f["values"][0] for f in lines] == list(range(1, total + 1))  # the device's own order
    recorded = run("decode", str(record), "--json")
    assert recorded.returncode == 0, recorded.stderr
    assert [json.loads(line)["values"] for line in recorded.stdout.splitlines()] == [f["values"] for f in lines]
    for frames, lost, end in results:
        assert lost == 0 and end["frames"] == total
        ids = [n for n, _ in frames]
        assert ids == list(range(ids[0], total + 1))


def session_of(page: str) -> dict:
    """The session a page written by plot -o FILE.html holds inline."""
    start = page.index("var SESSION = ") + len("var SESSION = ")
    return json.loads(page[start:page.index(";\n</script>", start)])


def test_plot_html_holds_every_frame_of_a_recording_with_its_time(device, tmp_path):
    record = tmp_path / "s.zrec"
    proc = start("monitor", "--port", device.path, "--json", "--count", "3", "--record", str(record))
    assert device.read_exactly(7) == REQUEST
    device.send(values_frame([5] * 7) + both_frame([6] * 7, TABLE) + both_frame([7] * 7, TABLE))
    lines = [json.loads(line) for line in proc.communicate(timeout=10)[0].splitlines()]
    assert proc.returncode == 0
    page_path = tmp_path / "s.html"
    out = run("plot", str(record), "-o", str(page_path))
    assert out.returncode == 0 and out.stdout == out.stderr == ""
    page = page_path.read_text()
    assert 'src="/dygraph.js"' not in page and 'href="/dygraph.css"' not in page  # inline, both
    session = session_of(page)
    assert session["x_label"] == "seconds" and session["title"].startswith("3 frames from ")
    frames = session["frames"]
    assert [f[1] for f in frames] == [line["values"] for line in lines]
    assert [f[2] for f in frames] == [None, TABLE, None]  # a table only where it changed
    # The recording counts from the session's start, the JSON line from the first byte read.
    assert all(abs((f[0] - frames[0][0]) - (line["time"] - lines[0]["time"])) < 2e-6
               for f, line in zip(frames, lines))
