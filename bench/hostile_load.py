#!/usr/bin/env python3
"""The local API under hostile load: how long the page's shell request waits.

  bench/hostile_load.py [--build-dir build] [--no-build] [--clients 100] [--requests 20]

Starts the headless program (no gateway) and, in turn:

- 100 clients that each POST /api/context/space announcing a body of
  100,000 bytes and sending one byte every 4 s;
- 100 mail image loads (GET /tidepost-img/?u=..., Sec-Fetch-Dest: image)
  of a host on this machine that accepts connections and never answers
  (named to the program as a local mail host, so the proxy may reach it);
- both at once;

and in each case, once the load is in place, 20 GET /api/desktop/shell
requests one after another on fresh connections, printing their median
and maximum time. The goal is a maximum under 200 ms. Only loopback
addresses are used; every client stops by itself. A benchmark, never part
of scripts/test.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_api import ROOT, Started, wait_ready  # noqa: E402

SHELL = "/api/desktop/shell"


def build(build_dir):
    env = dict(os.environ, CCACHE_BASEDIR=ROOT)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", build_dir, "--target", "tidepost"], check=True, stdout=subprocess.DEVNULL, env=env)


def start_program(build_dir, home):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), TIDEPOST_GATEWAY_URL="off",
               TIDEPOST_LOCAL_MAIL_HOSTS="127.0.0.1")
    env.pop("TIDEPOST_TIMING", None)
    return Started([os.path.join(build_dir, "tidepost"), "--headless", "--port", "0"], env)


class SilentHost:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stopped:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                pass

    def stop(self):
        self.stopped = True
        for c in self.held:
            c.close()
        self.sock.close()


class Load:
    """Connections that hold the program: they stop when told, or after `limit` seconds."""

    def __init__(self, port, limit=120):
        self.port = port
        self.conns = []
        self.until = time.monotonic() + limit
        self.done = threading.Event()

    def connect(self, head):
        c = socket.create_connection(("127.0.0.1", self.port))
        c.sendall(head.encode())
        self.conns.append(c)
        return c

    def slow_bodies(self, n):
        host = f"127.0.0.1:{self.port}"
        conns = [self.connect(f"POST /api/context/space HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                              "Content-Length: 100000\r\n\r\n[") for _ in range(n)]

        def drip():
            while not self.done.wait(4) and time.monotonic() < self.until:
                for c in conns:
                    try:
                        c.send(b" ")
                    except OSError:
                        pass
        threading.Thread(target=drip, daemon=True).start()

    def hanging_images(self, n, silent_port):
        host = f"127.0.0.1:{self.port}"
        for i in range(n):
            u = urllib.parse.quote(f"http://127.0.0.1:{silent_port}/i{i}.png", safe="")
            self.connect(f"GET /tidepost-img/?u={u} HTTP/1.1\r\nHost: {host}\r\nSec-Fetch-Dest: image\r\n"
                         "Sec-Fetch-Site: cross-site\r\nOrigin: null\r\n\r\n")

    def stop(self):
        self.done.set()
        for c in self.conns:
            c.close()


def shell_times(port, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        c = socket.create_connection(("127.0.0.1", port), timeout=60)
        c.sendall(f"GET {SHELL} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        head = b""
        while b"\r\n" not in head:
            part = c.recv(4096)
            if not part:
                break
            head += part
        times.append(time.perf_counter() - t0)
        c.close()
        if not head.startswith(b"HTTP/1.1 "):
            raise RuntimeError("no answer to the shell request")
        time.sleep(0.1)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--no-build", action="store_true", help="use the program already in the build folder")
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--requests", type=int, default=20)
    args = ap.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)

    print(f"GET {SHELL}, {args.requests} requests one after another, under:")
    for case in ("slow bodies", "hanging images", "both at once"):
        home = tempfile.mkdtemp(prefix="tidepost-bench-")
        program = start_program(build_dir, home)
        silent = SilentHost()
        try:
            wait_ready(program.base)
            port = int(program.base.rsplit(":", 1)[1])
            load = Load(port)
            if case != "hanging images":
                load.slow_bodies(args.clients)
            if case != "slow bodies":
                load.hanging_images(args.clients, silent.port)
            time.sleep(1)  # the load is in place
            t = shell_times(port, args.requests)
            load.stop()
            held = f", the silent host holds {len(silent.held)} connections" if case != "slow bodies" else ""
            print(f"  {args.clients} {case:<15} median {statistics.median(t) * 1000:7.1f} ms, max {max(t) * 1000:7.1f} ms{held}")
        finally:
            silent.stop()
            program.stop()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
