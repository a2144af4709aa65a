#!/usr/bin/env python3
"""A lab on one machine: RIGS simulators at RATE frames/s, each read by a
monitor publishing to one mosquitto (--mqtt, QoS 1), and one `listen`
taking every rig's frames. Reports, for the whole run:

- frames lost: per rig, frames the monitor decoded that `listen` never
  printed (0 expected at QoS 1), and the monitors' own unpublished counts;
- the monitors' CPU (user + system seconds per second of run, summed over
  the monitors) with and without --mqtt (the same rigs, a run each);
- latency from the monitor's read (the frame's absolute time) to `listen`'s
  line reaching this script: median, p99 and max.

Usage: bench/mqtt_lab.py TOOL [--rigs 10] [--rate 2000] [--seconds 20]
Needs Debian's mosquitto. BENCHMARKS.md has the figures."""
import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools" / "tests"))
from mqtt_broker import Broker  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def epoch(iso: str) -> float:
    return datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def run_rigs(tool, rigs, rate, seconds, folder, broker=None):
    """Starts the simulators and monitors, lets them run, stops them; returns
    the monitors' CPU seconds, their frame counts and their stderr."""
    sims, mons, outs = [], [], []
    try:
        for k in range(rigs):
            sim = subprocess.Popen([tool, "simulate", "--pty", "--rate", str(rate), "--numbered"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            sims.append(sim)
            port = sim.stdout.readline().strip()
            out = folder / f"rig{k}.jsonl"
            outs.append(out)
            args = [tool, "monitor", "--port", port, "--json", "--time", "absolute",
                    "--seconds", str(seconds)]
            if broker:
                args += ["--mqtt", broker.url(f"lab/rig{k}")]
            mons.append(subprocess.Popen(args, stdout=out.open("w"), stderr=subprocess.PIPE, text=True))
        cpu = [0.0] * rigs
        while any(m.poll() is None for m in mons):
            for k, m in enumerate(mons):
                try:
                    cpu[k] = cpu_seconds(m.pid)
                except (FileNotFoundError, ProcessLookupError):
                    pass
            time.sleep(0.2)
        errs = [m.stderr.read() for m in mons]
        frames = [sum(1 for _ in out.open()) for out in outs]
        return sum(cpu), frames, errs, [m.returncode for m in mons]
    finally:
        for p in sims + mons:
            if p.poll() is None:
                p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tool")
    ap.add_argument("--rigs", type=int, default=10)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()

    with tempfile.TemporaryDirectory() as d:
        folder = Path(d)
        cpu_plain, frames_plain, _, _ = run_rigs(a.tool, a.rigs, a.rate, a.seconds, folder)
        # mosquitto holds at most 1,000 QoS 1 messages for a subscriber that
        # is behind, and drops the rest: a lab's broker needs more.
        with Broker(folder, extra="max_queued_messages 1000000") as broker:
            listen = subprocess.Popen([a.tool, "listen", broker.url("lab/+"), "--json"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            arrivals = []

            def take():
                for line in listen.stdout:
                    arrivals.append((time.time(), line))
            reader = threading.Thread(target=take)
            reader.start()
            time.sleep(1)  # subscribed before the first rig publishes
            cpu_mqtt, frames_mqtt, errs, codes = run_rigs(a.tool, a.rigs, a.rate, a.seconds, folder, broker)
            time.sleep(2)  # what is still on its way
            listen.terminate()
            reader.join()
            listen.wait()

        seen = {}
        latency = []
        for when, line in arrivals:
            frame = json.loads(line)
            seen.setdefault(frame["rig"], set()).add(frame["number"])
            latency.append(when - epoch(frame["time"]))
        lost = sum(max(0, n - len(seen.get(f"lab/rig{k}", ()))) for k, n in enumerate(frames_mqtt))
        unpublished = sum(int(w.split()[0]) for e in errs for w in
                          [line.split("zorvane: ", 1)[1] for line in e.splitlines() if "not published" in line])
        latency.sort()
        total = sum(frames_mqtt)
        print(f"{a.rigs} rigs at {a.rate} frames/s for {a.seconds:g} s: {total} frames decoded, "
              f"{len(arrivals)} lines from listen, {lost} lost, {unpublished} counted unpublished, "
              f"monitor exits {sorted(set(codes))}")
        print(f"monitors' CPU, summed: {cpu_plain / a.seconds:.3f} s/s without --mqtt "
              f"({sum(frames_plain)} frames), {cpu_mqtt / a.seconds:.3f} s/s with "
              f"(per monitor {cpu_plain / a.seconds / a.rigs * 100:.1f} % and "
              f"{cpu_mqtt / a.seconds / a.rigs * 100:.1f} % of a core)")
        if latency:
            print(f"latency read -> listen's line: median {statistics.median(latency) * 1000:.1f} ms, "
                  f"p99 {latency[int(len(latency) * 0.99)] * 1000:.1f} ms, max {latency[-1] * 1000:.1f} ms")
        print(f"load average {os.getloadavg()[0]:.1f} at the end; "
              f"{len(os.sched_getaffinity(0))} processors")
        return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
