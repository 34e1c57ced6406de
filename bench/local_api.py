#!/usr/bin/env python3
"""The local API and the headless start, side by side with their yardsticks.

  bench/local_api.py [--build-dir build] [--rounds 3] [--seconds 5] [--no-build]

Builds the program and the bare cpp-httplib hello-world server (same build
folder, same flags), then, in one run:

- requests per second of the program's local API (GET of a route that
  answers a small fixed JSON document, through the loopback server) and of
  the hello-world server, with wrk over 1 and over 8 keep-alive
  connections, the two servers taking turns for each round; it prints the
  median of the rounds and the ratio program / hello world;
- the headless program's start: the time from starting the process to its
  address line, and its resident memory once it has been idle for two
  seconds (min / median / max over the rounds).

Needs wrk (installed by scripts/setup); installs nothing itself. A
benchmark, never part of scripts/test.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUTE = "/api/inbox/suggested-senders"


def build(build_dir):
    env = dict(os.environ, CCACHE_BASEDIR=ROOT)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tidepost", "bench_hello_server"], check=True,
                   stdout=subprocess.DEVNULL, env=env)


class Started:
    """A server process and the address it printed."""

    def __init__(self, argv, env=None):
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline().decode().strip()
        self.took = time.perf_counter() - self.t0
        if not line.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"{argv[0]} printed no address: {line!r}")
        self.base = line

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def headless(build_dir, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), TIDEPOST_GATEWAY_URL="off")
    env.pop("TIDEPOST_TIMING", None)
    return Started([os.path.join(build_dir, "tidepost"), "--headless", "--port", "0"], env)


def wait_ready(base):
    """Until the program answers other than "starting"."""
    for _ in range(300):
        try:
            urllib.request.urlopen(base + ROUTE, timeout=5)
            return
        except urllib.error.HTTPError as e:
            if e.code != 503:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("the program stays in start-up")


def wrk(base, connections, seconds):
    threads = min(connections, 4)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", base + ROUTE],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if not m or errors:
        raise RuntimeError("wrk: " + out)
    return float(m.group(1))


def spread(values, unit, scale=1.0):
    v = sorted(x * scale for x in values)
    return f"min {v[0]:.1f} / median {statistics.median(v):.1f} / max {v[-1]:.1f} {unit}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--no-build", action="store_true", help="use the programs already in the build folder")
    args = ap.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: run scripts/setup")
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)

    home = tempfile.mkdtemp(prefix="tidepost-bench-")
    try:
        program = headless(build_dir, home)
        hello = Started([os.path.join(build_dir, "bench_hello_server")])
        try:
            wait_ready(program.base)
            print(f"local API: GET {ROUTE}, wrk, {args.rounds} rounds of {args.seconds} s each")
            for connections in (1, 8):
                ours, theirs = [], []
                for _ in range(args.rounds):
                    theirs.append(wrk(hello.base, connections, args.seconds))
                    ours.append(wrk(program.base, connections, args.seconds))
                a, b = statistics.median(ours), statistics.median(theirs)
                print(f"  {connections} connection(s): program {a:,.0f} req/s, hello world {b:,.0f} req/s, ratio {a / b:.2f}")
        finally:
            program.stop()
            hello.stop()

        starts, rss = [], []
        for _ in range(max(args.rounds, 5)):
            shutil.rmtree(home, ignore_errors=True)
            os.makedirs(home)
            p = headless(build_dir, home)
            try:
                starts.append(p.took)
                wait_ready(p.base)
                time.sleep(2)
                rss.append(p.rss_kib())
            finally:
                p.stop()
        print("headless start to address line: " + spread(starts, "ms", 1000))
        print("headless idle memory (RSS): " + spread(rss, "MiB", 1 / 1024))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
