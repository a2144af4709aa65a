"""listen --web against a real mosquitto: the lab's stream has every rig
with its counts, a rig's stream is exactly its frames as monitor --web at
the rig would send them, names a publisher chose are escaped everywhere, and
the server is the monitor's, with its Host check and bounds (the attacks of
test_web_attacks.py, made on listen)."""
import json
import re
import signal
import time
import urllib.parse

import pytest

from mqtt_broker import Broker
from test_listen import Listen, Publisher, frame_line, payload, rss_kib, subscribed
from test_web import Events, stalled_reader, status_of
from test_web_attacks import (MiB, Drip, _chunked_body, _endless_line, _get_with_body, _many_headers,
                              _post_body, connect, host_header, send_attack)


@pytest.fixture
def broker(tmp_path):
    with Broker(tmp_path) as b:
        yield b


def web_listen(broker, filter_: str, *args: str):
    """listen --web 0: the process and (host, port) of its lab page."""
    proc = Listen(broker.url(filter_), "--json", "--web", "0", *args)
    proc.wait("lab page at http://")
    match = re.search(r"zorvane: lab page at http://(.+):(\d+)/\n", "".join(proc.err))
    assert match, proc.err
    return proc, (match[1], int(match[2]))


def rig_path(rig: str, frames: bool = False) -> str:
    return ("/rig/frames?name=" if frames else "/rig?name=") + urllib.parse.quote(rig, safe="")


class LabEvents(Events):
    def __init__(self, where, path="/lab", timeout=20.0):
        super().__init__(where, timeout=timeout, path=path)
        assert self.response.status == 200

    def until(self, check, limit=20.0):
        """The first lab event for which check(tiles by name) holds."""
        end = time.monotonic() + limit
        last = None
        for event in self:
            if event.get("event") == "lab":
                last = json.loads(event["data"])
                tiles = {t["name"]: t for t in last["rigs"]}
                if check(tiles):
                    return last, tiles
            assert time.monotonic() < end, f"never: {last}"
        raise AssertionError(f"the stream ended: {last}")


# Three rigs, one with a gap in its numbering and one that only said it is
# offline: each has its tile with its state, frames, missing frames, last
# number and last values, and a path that opens its chart.
def test_the_lab_stream_shows_every_rig_with_its_counts(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        publisher.status("lab/rig1", "live")
        publisher.frames("lab/rig1", range(1, 51))
        publisher.frames("lab/rig2", list(range(1, 11)) + list(range(16, 31)))
        publisher.status("lab/rig3", "offline")
        proc.wait(75)
        status, page = status_of(where, "/")
        assert status == 200 and b"<title>zorvane lab</title>" in page
        events = LabEvents(where)
        _, tiles = events.until(lambda t: t.get("lab/rig1", {}).get("frames") == 50
                                and t.get("lab/rig2", {}).get("frames") == 25 and "lab/rig3" in t)
        events.close()
        assert tiles["lab/rig1"]["state"] == "live"
        assert (tiles["lab/rig1"]["number"], tiles["lab/rig1"]["missing"]) == (50, 0)
        assert tiles["lab/rig1"]["values"] == frame_line(50)["values"]
        assert (tiles["lab/rig2"]["number"], tiles["lab/rig2"]["missing"]) == (30, 5)
        assert tiles["lab/rig3"]["state"] == "offline" and tiles["lab/rig3"]["values"] is None
        assert tiles["lab/rig3"]["since_frame"] is None
        for name, tile in tiles.items():
            assert tile["path"] == rig_path(name)
            assert status_of(where, tile["path"])[0] == 200
    finally:
        out, err, code = proc.stop()
        publisher.close()
    assert code == 1 and "lab/rig2: 5 of 30 frames missing" in err, err


# A rig's stream: the monitor's events, each frame the rig's --json line
# (listen's own line less the rig), numbered 1, 2, 3... even where the rig's
# numbers jumped; its gap as dropped; the end when listen ends.
def test_a_rigs_stream_is_its_frames_as_its_monitor_would_send_them(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        numbers = list(range(1, 101)) + list(range(111, 201))
        publisher.frames("lab/rig1", numbers)
        publisher.frames("lab/other", range(1, 31))
        proc.wait(len(numbers) + 30)
        events = rig_events(where, "lab/rig1")
        assert events.response.status == 200
        assert events.response.getheader("Content-Type") == "text/event-stream"
        got, status = [], None
        for event in events:
            if "id" in event:
                got.append((int(event["id"]), event["data"]))
            elif event.get("event") == "status":
                status = json.loads(event["data"])
            if len(got) == len(numbers) and status:
                break
        lines = [line for line in proc.out if line.startswith('{"rig":"lab/rig1",')]
        assert got == [(k + 1, "{" + line[len('{"rig":"lab/rig1",'):].rstrip("\n"))
                       for k, line in enumerate(lines)]
        assert [json.loads(data)["number"] for _, data in got] == numbers
        assert status["frames"] == 200
        proc.proc.send_signal(signal.SIGINT)
        _, lost, end = events.frames_until_end()
        assert lost == 0 and end == {"frames": 200, "dropped": 10}
        events.close()
    finally:
        out, err, code = proc.finish()
        publisher.close()
    assert "10 of 200 frames missing" in err


# Unknown rigs, paths and encodings are 404, on the lab page's server only
# the lab's paths are served, and the monitor's /frames is not one of them.
@pytest.mark.parametrize("path", [
    "/rig?name=lab%2Fnobody", "/rig/frames?name=lab%2Fnobody", "/rig", "/rig/frames",
    "/rig?name=lab%2", "/rig?name=%zz", "/rig/lab%2Frig1/", "/frames", "/rig?nam=lab%2Frig1",
])
def test_what_is_not_a_rig_of_the_lab_is_not_found(broker, path):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher, "lab/rig1")
        assert status_of(where, rig_path("lab/rig1"))[0] == 200
        assert status_of(where, path)[0] == 404
    finally:
        proc.stop()
        publisher.close()


HOSTILE = ["lab/<script>alert(1)</script>", "lab/../../etc", "lab/..", "..", ".", "lab/a\"b'c\\d",
           "lab/x\u2028y\u2029z", "lab/</script><!--<script>", "lab/%2F%00", "lab/" + "é" * 90,
           "lab/a b&c=d?", "lab/\u202eevil"]


# Names a publisher chose: each tile has the name exactly, its path opens
# that rig's chart and no other, and the chart's page holds the name only as
# script-safe JSON (no '<', no raw U+2028/9); a 65 KB name and a 300-byte
# one are refused (by the broker's packet bound, by listen's) and break
# nothing.
def test_hostile_rig_names_are_escaped_and_never_break_the_page(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "#")
    try:
        subscribed(proc, publisher, "lab/ready")
        for k, rig in enumerate(HOSTILE):
            publisher.frames(rig, range(1, k + 2))
        # Past the broker's packet bound (it never sends it) and past listen's.
        publisher.frames("lab/" + "x" * 65000, range(1, 4))
        publisher.frames("lab/" + "y" * 300, range(1, 4))
        proc.wait(sum(k + 1 for k in range(len(HOSTILE))))
        events = LabEvents(where)
        _, tiles = events.until(lambda t: all(t.get(r, {}).get("frames") == k + 1
                                              for k, r in enumerate(HOSTILE)))
        events.close()
        assert not any(len(name) > 200 for name in tiles)
        for k, rig in enumerate(HOSTILE):
            path = tiles[rig]["path"]
            assert path == rig_path(rig) and re.fullmatch(r"/rig\?name=[A-Za-z0-9%._~-]+", path)
            status, page = status_of(where, path)
            assert status == 200
            script = re.search(rb"var MONITOR = (.*);\n</script>", page)
            assert script, page[:200]
            assert b"<" not in script[1] and "\u2028".encode() not in script[1]
            about = json.loads(script[1])
            assert about["rig"] == rig and about["frames"] == rig_path(rig, frames=True)
            assert page.count(b"<script") == page.count(b"</script>")
            stream = Events(where, path=about["frames"])
            assert stream.response.status == 200
            ids = []
            for event in stream:
                if "id" in event:
                    ids.append(int(event["id"]))
                if len(ids) == k + 1:
                    break
            stream.close()
    finally:
        _, err, _ = proc.stop()
        publisher.close()
    assert "a rig name longer than 200 bytes" in err


# The monitor's checks, on listen's server: another site's Host, a method
# other than GET and HEAD, headers past 8 KiB, streams past the bound.
def test_requests_are_checked_as_the_monitors_are(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        port = where[1]
        assert status_of(where, "/", headers={"Host": f"evil.example:{port}"})[0] == 403
        assert status_of(where, "/lab", headers={"Host": f"127.0.0.1.evil:{port}"})[0] == 403
        assert status_of(where, "/", method="POST")[0] == 405
        assert status_of(where, "/", method="HEAD")[0] == 200
        assert status_of(where, "/", headers={"X-Big": "x" * 9000})[0] == 431
        streams = [LabEvents(where) for _ in range(24)]
        assert status_of(where, "/lab")[0] == 503
        for s in streams:
            s.close()
    finally:
        proc.stop()
        publisher.close()


# 40 MiB of each of the monitor's attacks: listen grows by a few MiB at most,
# answers with an error (or nothing) and still serves the lab page.
@pytest.mark.parametrize("attack", [_endless_line, _many_headers, _post_body, _chunked_body, _get_with_body],
                         ids=lambda a: a.__name__[1:])
def test_what_a_client_sends_cannot_grow_listen(broker, attack):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        assert status_of(where)[0] == 200
        grown, sent, answer = send_attack(where, attack, lambda: rss_kib(proc.proc.pid))
        assert grown < 8 * 1024, f"{grown} KiB more after {sent / MiB:.1f} MiB sent"
        assert b" 200 " not in answer.split(b"\r\n")[0], answer[:200]
        assert status_of(where)[0] == 200
    finally:
        proc.stop()
        publisher.close()


# 200 half-open connections, dripping clients, a stream nobody reads and a
# body nobody asked for: a complete request is still answered, and SIGINT
# ends listen within a few seconds, exit 0.
def test_a_stop_ends_listen_whatever_its_clients_do(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    drips, held = [], []
    try:
        subscribed(proc, publisher)
        publisher.frames("lab/rig1", range(1, 2001))
        for _ in range(200):
            s = connect(where)
            s.sendall(b"GET / HTTP/1.1\r\n")
            held.append(s)
        assert status_of(where, rig_path("lab/rig1"))[0] == 200
        drips = [Drip(where, 0.3) for _ in range(3)]
        for d in drips:
            d.start()
        stalled = stalled_reader(where, rig_path("lab/rig1", frames=True))
        body = connect(where)
        body.sendall(b"POST / HTTP/1.1\r\n" + host_header(where) + b"Content-Length: 100000000\r\n\r\n")
        held += [stalled, body]
        time.sleep(0.5)  # the stalled stream's first writes fill its window
        began = time.monotonic()
        _, err, code = proc.stop()
        assert time.monotonic() - began < 6, err
        assert code == 0, err
    finally:
        for d in drips:
            d.stop()
        for s in held:
            s.close()
        publisher.close()


# A rig's ring holds what the monitor's does, 16,384 frames: a client that
# resumes from the first frame of 20,000 is told it lost the 3,616 no longer
# held and goes on from the oldest, every frame after it in order.
def test_a_rigs_ring_holds_the_monitors_frames_and_counts_what_a_client_lost(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        publisher.frames("lab/rig1", range(1, 20001))
        proc.wait(20000, timeout=120)
        events = rig_events(where, "lab/rig1", headers={"Last-Event-ID": "1"})
        lost, ids = 0, []
        for event in events:
            if event.get("event") == "lost":
                lost += json.loads(event["data"])["frames"]
            elif "id" in event:
                ids.append(int(event["id"]))
                if ids[-1] == 20000:
                    break
        events.close()
        assert lost == 20000 - 1 - 16384 and ids == list(range(20000 - 16384 + 1, 20001))
    finally:
        proc.stop()
        publisher.close()


def rig_events(where, rig, headers=None) -> Events:
    return Events(where, headers, path=rig_path(rig, frames=True))


def frames_until(events: Events, last_id: int) -> list:
    """(event kind or id, data) until the frame of id `last_id`."""
    got = []
    for event in events:
        if "id" in event:
            got.append((int(event["id"]), json.loads(event["data"])["number"]))
            if got[-1][0] == last_id:
                return got
        elif event.get("event") in ("restart", "lost"):
            got.append((event["event"], event["data"]))
    raise AssertionError(f"the stream ended: {got}")


# A rig whose numbering begins again began a new session: a chart that drew
# the old one is told to start again before the first new frame (as a new
# monitor's page would), and a chart opened since gets only the new session,
# never two sessions over the same times.
def test_a_rigs_new_session_starts_its_chart_again(broker):
    publisher = Publisher(broker)
    proc, where = web_listen(broker, "lab/+")
    try:
        subscribed(proc, publisher)
        publisher.frames("lab/rig1", range(1, 51))
        proc.wait(50)
        before = rig_events(where, "lab/rig1")
        assert [n for _, n in frames_until(before, 50)] == list(range(1, 51))
        publisher.frames("lab/rig1", range(1, 21))
        proc.wait("its numbering began again at 1")
        assert frames_until(before, 70) == [("restart", "{}")] + [(50 + n, n) for n in range(1, 21)]
        before.close()
        since = rig_events(where, "lab/rig1")
        assert frames_until(since, 70) == [(50 + n, n) for n in range(1, 21)]
        since.close()
    finally:
        proc.stop()
        publisher.close()
