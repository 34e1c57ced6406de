#!/usr/bin/env python3
"""The whole program's idle memory: after its first sync, and after a burst of large inbox pages.

  bench/idle_memory.py [--rounds 3] [--pages 40] [--settle 15] [--deliver 20000 [--busy 180]] [--smaps]
                       [--no-screening]

Each round starts the demo world headless (scripts/run --demo --headless: the
gateway stand-in, a private Dovecot holding the demo mailbox, the program),
signs the demo account in, and waits until the program has gone idle (its
processor time under 1% of a core for --settle seconds: the first sync, screening and the
rest of the background rounds done). It reads the program's memory then. With
--deliver N, it then hands the demo's Dovecot N more messages (written once by
scripts/demo-mail.py into a folder kept between runs) over IMAP APPEND, 200 at
a time (one sync round takes at most that many new messages), waits after
each batch until the program has stored it, and once idle reads the memory
again (the demo screens new mail, at a message or two a second against the
stand-in, so after a big delivery the program is read after --busy seconds
even when not idle, and the figure is marked busy; --no-screening starts the
program with DESKTOP_AI_SCREENING=false, so it stores the mail and screens
none of it, and goes idle after the delivery). It then asks
for --pages inbox pages of 500 rows (the largest the page takes), eight at a
time, over the tabs, waits until idle again and reads it once more. Memory is
read from /proc: resident total, anonymous and file-backed parts, threads and
their names; with --smaps also the resident pages of each mapping of the
last round (the program's own file, each library, heap, stacks, anonymous
mappings, the database files). Prints min / median / max over the rounds with the load average.
Builds nothing beyond what scripts/run builds; a benchmark, never part of
scripts/test.
"""

import argparse
import collections
import concurrent.futures
import glob
import imaplib
import json
import os
import signal
import sqlite3
import ssl
import statistics
import subprocess
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EMAIL, CODE = "demo@tidepost.test", "123456"
TABS = ["todo", "all", "done", "waiting"]
BATCH = 200  # the most new messages one sync round takes


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def memory(pid):
    """Resident, anonymous and file-backed MiB, threads, and the threads' names counted."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                out[key] = int(value.split()[0]) / 1024
            elif key == "Threads":
                out[key] = int(value)
    names = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[f.read().strip()] += 1
        except FileNotFoundError:
            pass
    out["names"] = dict(names)
    return out


def smaps(pid):
    """Resident MiB per mapping, summed by what it maps: the file's name, or
    [heap], [stack], [anon] (unnamed mappings: other arenas, thread stacks,
    libraries' own allocations)."""
    parts = collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if not fields[0].endswith(":") or "-" in fields[0]:
                name = fields[5] if len(fields) > 5 else "[anon]"
                if name.startswith("[stack"):
                    name = "[stack]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif fields[0] == "Rss:":
                parts[name] += int(fields[1]) / 1024
    return parts


def corpus(count):
    """A folder of `count` generated messages, written once and kept."""
    folder = os.path.join(tempfile.gettempdir(), f"tidepost-idle-memory-corpus-{count}")
    if len(glob.glob(os.path.join(folder, "*.eml"))) != count:
        subprocess.run(["rm", "-rf", folder])
        subprocess.run(["python3", os.path.join(ROOT, "scripts", "demo-mail.py"), folder, "--count", str(count),
                        "--seed", "62"], check=True, stdout=subprocess.DEVNULL)
    return sorted(glob.glob(os.path.join(folder, "*.eml")))


def stored(database):
    with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as conn:
        return conn.execute("select count(*) from email_messages").fetchone()[0]


def deliver(folder, files, pid):
    """APPENDs `files` to the demo mailbox a batch at a time, each batch once the
    program has stored the one before."""
    with open(os.path.join(folder, "mail.out")) as f:
        info = json.loads(f.readline())
    database = glob.glob(os.path.join(folder, "home", "**", "*.db"), recursive=True)
    database = [d for d in database if stored_table(d)][0]
    context = ssl.create_default_context(cafile=info["caFile"])
    imap = imaplib.IMAP4_SSL(info["host"], info["imapPort"], ssl_context=context)
    imap.login(info["user"], info["password"])
    try:
        for start in range(0, len(files), BATCH):
            before = stored(database)
            batch = files[start:start + BATCH]
            for path in batch:
                with open(path, "rb") as f:
                    imap.append("INBOX", None, None, f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
            end = time.monotonic() + 300
            while stored(database) < before + len(batch):
                if time.monotonic() > end:
                    raise RuntimeError(f"the program stored {stored(database) - before} of a batch of {len(batch)}")
                time.sleep(0.2)
    finally:
        imap.logout()
    return stored(database)


def stored_table(database):
    try:
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=30) as conn:
            return conn.execute("select 1 from sqlite_master where name = 'email_messages'").fetchone() is not None
    except sqlite3.Error:
        return False


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid, settle, limit=900):
    """Waits until the process has used under 1% of a core over the last `settle` seconds
    (its loops' one-second wake-ups use a little even when idle); True then, False
    when `limit` seconds passed first."""
    end = time.monotonic() + limit
    samples = collections.deque()
    hz = os.sysconf("SC_CLK_TCK")
    while time.monotonic() < end:
        now = time.monotonic()
        samples.append((now, cpu_ticks(pid)))
        while samples and now - samples[0][0] > settle:
            samples.popleft()
        if len(samples) > 1 and now - samples[0][0] >= settle - 1.5 and samples[-1][1] - samples[0][1] <= 0.01 * settle * hz:
            return True
        time.sleep(1)
    return False


def post(base, path, body):
    req = urllib.request.Request(base + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as res:
        return res.status


def get(base, path):
    with urllib.request.urlopen(base + path, timeout=120) as res:
        return len(res.read())


def program_pid(demo):
    """The program's process below the demo script (scripts/run starts it last)."""
    for _ in range(600):
        out = subprocess.run(["pgrep", "-P", str(demo.pid), "-f", "tidepost --headless"], capture_output=True, text=True).stdout
        if out.split():
            return int(out.split()[0])
        time.sleep(0.1)
    raise RuntimeError("the program did not start")


def one_round(pages, settle, files, busy, screening):
    folder = tempfile.mkdtemp(prefix="tidepost-idle-memory-")
    env = dict(os.environ, TIDEPOST_DEMO_DIR=folder)
    if not screening:
        env["DESKTOP_AI_SCREENING"] = "false"
    demo = subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--demo", "--headless"], cwd=ROOT, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        base = None
        for line in demo.stdout:
            line = line.decode(errors="replace").strip()
            if line.startswith("http://127.0.0.1:"):
                base = line
                break
        if not base:
            raise RuntimeError("the demo printed no address")
        pid = program_pid(demo)
        for _ in range(100):
            try:
                if post(base, "/api/email-login/request-code", {"email": EMAIL}) == 200:
                    break
            except OSError:
                time.sleep(0.2)
        post(base, "/api/email-login/verify", {"email": EMAIL, "code": CODE})
        time.sleep(5)  # the first rounds begin
        if not wait_idle(pid, settle):
            raise RuntimeError("the program did not go idle after its first sync")
        synced = memory(pid)
        delivered, count = None, 0
        if files:
            count = deliver(folder, files, pid)
            idle = wait_idle(pid, settle, busy)
            delivered = memory(pid)
            delivered["idle"] = idle
            delivered["smaps"] = smaps(pid)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            sizes = list(pool.map(lambda i: get(base, f"/api/inbox?tab={TABS[i % len(TABS)]}&limit=500&offset=0"),
                                  range(pages)))
        idle = wait_idle(pid, settle, busy if files else 900)
        paged = memory(pid)
        paged["idle"] = idle
        paged["smaps"] = smaps(pid)
        return synced, paged, sum(sizes), delivered, count
    finally:
        os.killpg(demo.pid, signal.SIGTERM)
        try:
            demo.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        subprocess.run(["rm", "-rf", folder])


def spread(values, unit=""):
    v = sorted(values)
    return f"min {v[0]:,.1f} / median {statistics.median(v):,.1f} / max {v[-1]:,.1f} {unit}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--pages", type=int, default=40)
    ap.add_argument("--settle", type=float, default=15, help="seconds under 1%% of a core that count as idle")
    ap.add_argument("--deliver", type=int, default=0, help="messages delivered after the first sync, then idle again")
    ap.add_argument("--smaps", action="store_true", help="resident pages of each mapping, last round")
    ap.add_argument("--busy", type=float, default=180,
                    help="after a delivery, seconds to wait for idle before reading anyway (screening of "
                         "the delivered mail may go on for hours; such a reading is marked busy)")
    ap.add_argument("--no-screening", action="store_true",
                    help="the program screens no mail (the local switch off), so it goes idle after a big delivery")
    args = ap.parse_args()
    files = corpus(args.deliver) if args.deliver else []
    print(f"load average before: {load()}; nproc {os.cpu_count()}"
          + ("; screening switched off" if args.no_screening else ""))
    results = []
    for number in range(1, args.rounds + 1):
        results.append(one_round(args.pages, args.settle, files, args.busy, not args.no_screening))
        stages = ", ".join(f"{name} {r['VmRSS']:.1f}" for name, r in zip(("synced", "paged", "", "delivered"), results[-1])
                           if isinstance(r, dict))
        print(f"round {number}: resident MiB {stages} (load {load()})", flush=True)
    print(f"{args.pages} inbox pages of up to 500 rows each: {spread([r[2] / 1024 for r in results], 'KiB answered')}")
    stages = [(0, "idle after the first sync and screening")]
    if files:
        print(f"messages stored after the delivery: {spread([r[4] for r in results])}")
        stages.append((3, f"idle after {args.deliver:,} more messages synced"))
    stages.append((1, f"idle after {args.pages} large inbox pages"))
    for index, label in stages:
        busy = sum(1 for r in results if r[index].get("idle") is False)
        print(f"{label}, {args.rounds} rounds" + (f" ({busy} read busy, after {args.busy:.0f} s):" if busy else ":"))
        for key, name in (("VmRSS", "resident"), ("RssAnon", "anonymous"), ("RssFile", "file-backed"), ("Threads", "threads")):
            print(f"  {name:<12} {spread([r[index][key] for r in results], '' if key == 'Threads' else 'MiB')}")
        print(f"  threads of the last round: {results[-1][index]['names']}")
        if args.smaps and "smaps" in results[-1][index]:
            parts = results[-1][index]["smaps"]
            print("  resident MiB by mapping, last round (0.1 MiB and over):")
            for name, mib in parts.most_common():
                if mib >= 0.1:
                    print(f"    {mib:6.1f}  {name}")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
