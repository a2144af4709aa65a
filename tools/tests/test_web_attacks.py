"""monitor --web against clients that mean it harm or are merely careless,
as anything that can reach the port (or any page in the user's browser)
can be: what they send cannot grow the monitor, slow or half-open ones
cannot starve the others or hold up its end, and a new reader is never told
it lost frames it never had. Every loop here is bounded in count and time."""
import json
import os
import re
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from test_tool import REQUEST, STOP, WINDOWS, device, done_with  # noqa: F401
from test_web import Events, send_frames, stalled_reader, status_of, web_monitor

MiB = 1 << 20


def rss_kib(proc) -> int:
    for line in Path(f"/proc/{proc.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def descriptors(proc) -> int:
    return len(os.listdir(f"/proc/{proc.pid}/fd"))


def host_header(where) -> bytes:
    return f"Host: {where[0]}:{where[1]}\r\n".encode()


def connect(where) -> socket.socket:
    return socket.create_connection(where, timeout=10.0)


def answer_of(s: socket.socket, limit: float = 10.0) -> bytes:
    """All the server sends until it closes (or `limit` seconds pass)."""
    data, end = b"", time.monotonic() + limit
    s.settimeout(1.0)
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def wait_for_lines(path: Path, n: int, limit: float = 20.0) -> None:
    end = time.monotonic() + limit
    while len(path.read_text().splitlines()) < n:
        assert time.monotonic() < end, f"fewer than {n} lines in {limit} s"
        time.sleep(0.02)


class Drip(threading.Thread):
    """A client that sends a request's header one byte at a time, never ending it."""

    def __init__(self, where, every: float):
        super().__init__(daemon=True)
        self.sock = connect(where)
        self.every = every
        self.halt = threading.Event()
        self.sent = 0
        self.closed_after = None  # seconds, once the server has closed it

    def run(self):
        began = time.monotonic()
        text = b"GET / HTTP/1.1\r\n" + b"X-a: b\r\n" * 1000
        while not self.halt.is_set() and self.sent < len(text) and time.monotonic() - began < 30:
            try:
                self.sock.send(text[self.sent:self.sent + 1])
            except OSError:
                self.closed_after = time.monotonic() - began
                return
            self.sent += 1
            self.halt.wait(self.every)

    def stop(self):
        self.halt.set()
        self.join(5)
        self.sock.close()


STOPS = [signal.SIGINT] + ([] if WINDOWS else [signal.SIGTERM, signal.SIGHUP])


# Three dripping clients, one that never reads its stream, one that sent half
# a request and one halfway through a body: a stop still ends the monitor at
# once, the device told, every frame on stdout, exit 0.
@pytest.mark.parametrize("stop", STOPS, ids=lambda s: signal.Signals(s).name)
def test_a_stop_ends_the_monitor_whatever_its_clients_do(device, tmp_path, stop):
    out = tmp_path / "out"
    proc, where = web_monitor(device.path, "--json", stdout=open(out, "w"))
    clients, drips = [], []
    try:
        assert device.read_exactly(7) == REQUEST
        send_frames(device, 1, 50)
        wait_for_lines(out, 50)
        drips = [Drip(where, 0.3) for _ in range(3)]
        for d in drips:
            d.start()
        stalled = stalled_reader(where)
        half = connect(where)
        half.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1")
        body = connect(where)
        body.sendall(b"POST / HTTP/1.1\r\n" + host_header(where) + b"Content-Length: 100000000\r\n\r\n" + b"x" * 1000)
        clients = [stalled, half, body]
        while min(d.sent for d in drips) < 3:  # every dripping client is in its header
            time.sleep(0.05)
        began = time.monotonic()
        proc.send_signal(stop)
        assert device.read_exactly(5) == STOP
        assert proc.wait(4) == 0, proc.stderr.read()
        took = time.monotonic() - began
        assert took < 3.5, took
        assert [json.loads(line)["values"][0] for line in out.read_text().splitlines()] == list(range(1, 51))
    finally:
        for d in drips:
            d.stop()
        for c in clients:
            c.close()
        if proc.poll() is None:
            proc.kill()


def _endless_line(where, n):
    yield b"GET /"
    for _ in range(n // MiB):
        yield b"a" * MiB


def _many_headers(where, n):
    yield b"GET / HTTP/1.1\r\n" + host_header(where)
    for _ in range(n // MiB):
        yield b"X-a: b\r\n" * (MiB // 8)


def _post_body(where, n):
    yield b"POST / HTTP/1.1\r\n" + host_header(where) + f"Content-Length: {n}\r\n\r\n".encode()
    for _ in range(n // MiB):
        yield b"x" * MiB


def _chunked_body(where, n):
    yield b"POST /frames HTTP/1.1\r\n" + host_header(where) + b"Transfer-Encoding: chunked\r\n\r\n"
    for _ in range(n // MiB):
        yield b"%x\r\n" % MiB + b"x" * MiB + b"\r\n"


def _get_with_body(where, n):
    yield b"GET / HTTP/1.1\r\n" + host_header(where) + f"Content-Length: {n}\r\n\r\n".encode()
    for _ in range(n // MiB):
        yield b"x" * MiB


def send_attack(where, attack, rss):
    """40 MiB of `attack` on a connection of its own (20 s at most): how much
    rss() grew meanwhile in KiB, the bytes sent, and what came back."""
    before = rss()
    s = connect(where)
    sent, began = 0, time.monotonic()
    try:
        for part in attack(where, 40 * MiB):
            s.sendall(part)
            sent += len(part)
            if time.monotonic() - began > 20:
                break
    except OSError:
        pass  # closed by the server: the point
    grown = rss() - before
    answer = answer_of(s, 3.0)
    s.close()
    return grown, sent, answer


# 40 MiB of each: the monitor grows by a few MiB at most, answers the
# sender with an error (or nothing), and still serves the page.
@pytest.mark.parametrize("attack", [_endless_line, _many_headers, _post_body, _chunked_body, _get_with_body],
                         ids=lambda a: a.__name__[1:])
def test_what_a_client_sends_cannot_grow_the_monitor(device, attack):
    proc, where = web_monitor(device.path, stdout=open(os.devnull, "w"))
    try:
        assert device.read_exactly(7) == REQUEST
        assert status_of(where)[0] == 200
        grown, sent, answer = send_attack(where, attack, lambda: rss_kib(proc))
        assert grown < 8 * 1024, f"{grown} KiB more after {sent / MiB:.1f} MiB sent"
        assert b" 200 " not in answer.split(b"\r\n")[0], answer[:200]
        assert status_of(where)[0] == 200
    finally:
        done_with(proc)


# A request after one that was refused, in the same bytes (the body nobody
# read): never taken for a request of its own.
@pytest.mark.parametrize("first", [
    b"POST / HTTP/1.1\r\n{host}Content-Length: 10000000\r\n\r\n",
    b"GET / HTTP/1.1\r\n{host}X-Big: " + b"x" * 9000 + b"\r\n\r\n",
    b"GET / HTTP/1.1\r\n{host}{host}\r\n",
    b"GET / HTTP/9\r\n\r\n",
], ids=["body of a POST", "headers too long", "two Host", "bad version"])
def test_nothing_after_an_error_is_taken_for_a_request(device, first):
    proc, where = web_monitor(device.path)
    try:
        assert device.read_exactly(7) == REQUEST
        smuggled = b"GET /dygraph.css HTTP/1.1\r\n" + host_header(where) + b"\r\n"
        first = first.replace(b"{host}", host_header(where))
        s = connect(where)
        s.sendall(first + smuggled)
        answer = answer_of(s, 5.0)
        s.close()
        assert len(re.findall(rb"HTTP/1\.1 \d\d\d ", answer)) <= 1, answer[:400]
        assert b"200 OK" not in answer and b"text/css" not in answer, answer[:400]
    finally:
        done_with(proc)


# Requests one after another on one connection are each answered, in order.
def test_pipelined_requests_are_each_answered(device):
    proc, where = web_monitor(device.path)
    try:
        assert device.read_exactly(7) == REQUEST
        one = b"GET /dygraph.css HTTP/1.1\r\n" + host_header(where) + b"\r\n"
        last = b"GET /nothing HTTP/1.1\r\n" + host_header(where) + b"Connection: close\r\n\r\n"
        s = connect(where)
        s.sendall(one * 3 + last)
        answer = answer_of(s, 5.0)
        s.close()
        assert re.findall(rb"HTTP/1\.1 (\d\d\d) ", answer) == [b"200"] * 3 + [b"404"]
    finally:
        done_with(proc)


# 200 connections that never finish their request: a complete one is still
# answered at once, descriptors stay bounded, and a client that sends its
# header a byte at a time is closed within a few seconds.
def test_half_open_connections_leave_room_for_a_complete_request(device):
    proc, where = web_monitor(device.path)
    half = []
    drip = None
    try:
        assert device.read_exactly(7) == REQUEST
        assert status_of(where)[0] == 200
        before = descriptors(proc) if not WINDOWS else 0
        for _ in range(200):
            s = connect(where)
            s.sendall(b"GET / HTTP/1.1\r\n")
            half.append(s)
        for _ in range(5):  # each within status_of's 10 s (the old server never answered)
            assert status_of(where)[0] == 200
        if not WINDOWS:
            assert descriptors(proc) - before < 80, descriptors(proc) - before
        drip = Drip(where, 0.5)
        drip.start()
        drip.join(15)
        assert drip.closed_after is not None and drip.closed_after < 8, drip.closed_after
    finally:
        if drip:
            drip.stop()
        for s in half:
            s.close()
        done_with(proc)


# At 2,000 frames/s with the ring full, a reader that gives no Last-Event-ID
# starts where every frame after is still held: it is never told it lost any.
def test_a_new_client_is_not_told_it_lost_frames_it_never_had(device):
    proc, where = web_monitor(device.path, "--json", stdout=open(os.devnull, "w"))
    halt = threading.Event()

    def send():  # 20 frames every 10 ms
        start, k = time.monotonic(), 0
        while not halt.is_set() and k < 6000:
            send_frames(device, 1 + 20 * k, 20)
            k += 1
            time.sleep(max(0.0, start + k * 0.01 - time.monotonic()))

    sender = threading.Thread(target=send)
    try:
        assert device.read_exactly(7) == REQUEST
        send_frames(device, 1, 17000)  # more than the ring holds
        watch = Events(where)
        for event in watch:  # until the monitor has read them all
            if event.get("event") == "status" and json.loads(event["data"])["frames"] >= 17000:
                break
        watch.close()
        sender.start()
        told_lost = []
        for _ in range(200):
            events = Events(where)
            ids = []
            for event in events:
                if event.get("event") == "lost":
                    told_lost.append(json.loads(event["data"])["frames"])
                elif "id" in event:
                    ids.append(int(event["id"]))
                    if len(ids) == 20:
                        break
            events.close()
            assert ids == list(range(ids[0], ids[0] + 20))
        assert told_lost == []
    finally:
        halt.set()
        if sender.is_alive():
            sender.join(30)
        done_with(proc)


# Whatever a client gives as Last-Event-ID, it gets a stream from a sensible
# place: after the frame named, from the start of what is held when the
# value is no frame number, from now on when it is past the last frame.
def test_any_last_event_id_starts_a_stream_at_a_sensible_place(device):
    proc, where = web_monitor(device.path, "--json", stdout=open(os.devnull, "w"))
    cases = [("25", 26), ("0", 1), ("-1", 1), ("abc", 1), ("1e3", 1), ("", 1),
             ("99999999999999999999", 1), ("9" * 19, None)]  # first frame sent; None: none yet
    try:
        assert device.read_exactly(7) == REQUEST
        send_frames(device, 1, 50)
        watch = Events(where)
        for event in watch:
            if event.get("event") == "status" and json.loads(event["data"])["frames"] == 50:
                break
        watch.close()
        for value, first in cases:
            events = Events(where, {"Last-Event-ID": value})
            got = None
            for event in events:
                assert event.get("event") != "lost", value
                if "id" in event:
                    got = int(event["id"])
                if "id" in event or event.get("event") == "status":
                    break
            events.close()
            assert events.response.status == 200 and got == first, (value, got)
    finally:
        done_with(proc)
