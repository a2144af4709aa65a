#!/usr/bin/env python3
"""What monitor --web costs: the monitor's CPU time per second of a run at
2,000 frames/s (the simulator, numbered frames, --json to /dev/null) with 0,
1 and 10 clients following /frames, each client a plain HTTP reader that
keeps up. With --browser, also the live page in headless Chromium at 200
and 2,000 frames/s: its redraws per second and Chromium's CPU, the whole
browser's and the page's main thread's (bench/web_view_redraws.mjs,
puppeteer-core from tools/tests/browser, or NODE_PATH).

Usage: bench/web_view.py TOOL [--seconds S] [--browser [--page-only]]
Prints one line per case; BENCHMARKS.md has the figures."""
import argparse
import http.client
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def follow(where, stop, counts, k):
    conn = http.client.HTTPConnection(*where, timeout=30)
    conn.request("GET", "/frames")
    response = conn.getresponse()
    while not stop.is_set():
        line = response.readline()
        if not line:
            break
        if line.startswith(b"id: "):
            counts[k] += 1
    conn.close()


def one_case(tool: str, clients: int, seconds: float, browser: bool, rate: int = 2000) -> str:
    sim = subprocess.Popen([tool, "simulate", "--pty", "--rate", str(rate), "--numbered"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().strip()
        mon = subprocess.Popen([tool, "monitor", "--port", port, "--json", "--web", "0",
                                "--seconds", str(seconds + 60)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        url = re.search(r"(http://\S+)", mon.stderr.readline())[1]
        host, port_number = re.match(r"http://(.+):(\d+)/", url).groups()
        stop = threading.Event()
        counts = [0] * clients
        readers = [threading.Thread(target=follow, args=((host, int(port_number)), stop, counts, k))
                   for k in range(clients)]
        for r in readers:
            r.start()
        time.sleep(1)  # settled: the readers connected, the upload running
        began, cpu = time.monotonic(), cpu_seconds(mon.pid)
        redraws = ""
        if browser:
            here = Path(__file__).resolve().parent
            env = dict(os.environ)  # NODE_PATH: where puppeteer-core is, if not tools/tests/browser's
            env.setdefault("NODE_PATH", str(here.parent / "tools/tests/browser/node_modules"))
            redraws = subprocess.run(["node", str(here / "web_view_redraws.mjs"), url, str(seconds - 1)],
                                     stdout=subprocess.PIPE, text=True, env=env, check=True).stdout.strip()
        else:
            time.sleep(seconds)
        used = (cpu_seconds(mon.pid) - cpu) / (time.monotonic() - began)
        stop.set()
        mon.send_signal(signal.SIGINT)  # a clean stop, as Ctrl-C
        mon.wait(30)
        for r in readers:
            r.join(10)
        text = f"{clients:2d} clients at {rate} frames/s: monitor CPU {used * 100:5.1f} % of a core"
        if clients:
            text += f", frames each client read: {min(counts)}..{max(counts)}"
        if redraws:
            text += f", page: {redraws}"
        return text
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait(10)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--browser", action="store_true")
    parser.add_argument("--page-only", action="store_true", help="only the page's cases (with --browser)")
    args = parser.parse_args()
    for clients in () if args.page_only else (0, 1, 10):
        print(one_case(args.tool, clients, args.seconds, False), flush=True)
    if args.browser:
        for rate in (200, 2000):
            print(one_case(args.tool, 0, args.seconds, True, rate), flush=True)


if __name__ == "__main__":
    main()
