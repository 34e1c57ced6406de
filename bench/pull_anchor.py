#!/usr/bin/env python3
"""The mail pull and the parser, side by side with the shared anchors.

  bench/pull_anchor.py [--build-dir build] [--rounds 5] [--no-build]
                       [--anchors DIR] [--corpus DIR] [--only pull|first|parse|memory]
                       [--pulls 1,10] [--fsync yes|no|both] [--before BUILD_DIR]

Uses the reference tools of the performance anchors (default
../shared/anchors beside the repository, or $TIDEPOST_ANCHORS): their
deterministic corpus (made when missing) and their private Dovecot over imaps
holding it (started when not running, and stopped again at the end). Then,
in one run:

- pull: the program's pull of the whole INBOX into a fresh local database
  (bench_pull_anchor: batches of 20 committed with the cursor, the log
  synced in groups and the whole pull on the disk when it ends; also its
  resident memory at the peak and once idle after the pull) and mbsync
  into a fresh Maildir (with --fsync yes, mbsync's default, it syncs each
  message; with no, mbsync's FSync no, it leaves the messages to the
  kernel; both runs one after the other), each once untimed
  to warm the server's caches, then taking turns for the given rounds; the
  program's pull is durable when it ends either way;
- first: the program's first sync of the mailbox (bench_first_sync: the
  newest 200 by arrival, stored, reported to and registered with the
  gateway stand-in, signed in, with a fresh local database each time) and
  mbsync with MaxMessages 200 into a fresh Maildir, taking turns as above;
- parse: the program's parser (bench_parse_anchor) and the anchors' bare
  GMime program (parse_gmime, built -O2), each a new process per round that
  loads the corpus, parses it once untimed and once timed, taking turns;
- memory (only when asked for with --only memory): for each count of
  --pulls, a new program process per round pulls the INBOX that many times
  in a row (2,000 messages each with the default corpus), each into a fresh
  database, and reports its resident memory once idle, with what it is made
  of: anonymous and file-backed pages, threads, the malloc heap in use, free
  but kept and mapped on its own, and SQLite's allocator.

It prints min / median / max of each side's messages per second and the
ratio of the medians (program / anchor), with the load average before and
after. Needs isync (mbsync), dovecot-imapd, libgmime-3.0-dev, gcc, openssl
(all installed by scripts/setup). A benchmark, never part of scripts/test.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PY = "/usr/bin/python3"


def need_tools_and_anchors(anchors, more=()):
    """Ends the run with a clear line when mbsync, Dovecot (or `more`) or the anchors are missing."""
    for tool, package in (("mbsync", "isync"), ("dovecot", "dovecot-imapd"), *more):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing ({package}): run scripts/setup")
    if not os.path.exists(os.path.join(anchors, "dovecot.sh")):
        sys.exit(f"no anchors in {anchors} (give --anchors or TIDEPOST_ANCHORS)")


def build(build_dir):
    env = dict(os.environ, CCACHE_BASEDIR=ROOT)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_pull_anchor", "bench_first_sync", "bench_parse_anchor"], check=True,
                   stdout=subprocess.DEVNULL, env=env)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def spread(values, unit):
    v = sorted(values)
    return f"min {v[0]:,.0f} / median {statistics.median(v):,.0f} / max {v[-1]:,.0f} {unit}"


def read_env(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep:
                out[key] = value
    return out


def bench_seconds(argv, env):
    """The real time of the one iteration of a Google Benchmark program, in seconds."""
    done = subprocess.run(argv + ["--benchmark_format=json"], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {done.stderr.strip()[-2000:]}")
    result = json.loads(done.stdout)["benchmarks"][0]
    if result.get("error_occurred"):
        raise RuntimeError(f"{argv[0]}: {result.get('error_message')}")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[result.get("time_unit", "ns")]
    return result["real_time"] * scale, result


class Anchors:
    """The anchors' corpus and Dovecot, started here when not running."""

    def __init__(self, anchors, corpus):
        self.dir = anchors
        self.corpus = corpus
        self.dv = os.environ.get("ANCHOR_DV", "/tmp/anchors/dovecot")
        self.started = False
        self.env = dict(os.environ, ANCHOR_DV=self.dv, PYTHONDONTWRITEBYTECODE="1")

    def __enter__(self):
        if not os.path.exists(os.path.join(self.corpus, "manifest.tsv")):
            subprocess.run([PY, os.path.join(self.dir, "make_corpus.py"), "--out", self.corpus], check=True, env=self.env)
        dovecot = os.path.join(self.dir, "dovecot.sh")
        if subprocess.run([dovecot, "status"], env=self.env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run([dovecot, "start", self.corpus], check=True, env=self.env, stdout=subprocess.DEVNULL)
            self.started = True
        self.settings = read_env(os.path.join(self.dv, "env"))
        return self

    def __exit__(self, *exc):
        if self.started:
            subprocess.run([os.path.join(self.dir, "dovecot.sh"), "stop"], env=self.env, stdout=subprocess.DEVNULL)


def write_password(settings, work):
    """The server's password in WORK/pass (mode 0600), which both pulls read; its path."""
    path = os.path.join(work, "pass")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(settings["ANCHOR_PASS"] + "\n")
    return path


class Mbsync:
    """mbsync pulling the INBOX into a fresh Maildir: FSync yes or no, the
    whole INBOX or only the newest `max_messages`."""

    def __init__(self, settings, work, fsync="yes", max_messages=None):
        self.s = settings
        self.work = work
        self.fsync = fsync
        self.max_messages = max_messages
        self.pulled = 0
        self.passfile = write_password(settings, work)

    def run(self):
        local = os.path.join(self.work, "maildir")
        shutil.rmtree(local, ignore_errors=True)
        os.makedirs(local)
        rc = os.path.join(self.work, "mbsyncrc")
        with open(rc, "w") as f:
            f.write(f"""FSync {self.fsync}

IMAPAccount anchor
Host {self.s["ANCHOR_TLS_NAME"]}
Port {self.s["ANCHOR_PORT"]}
User {self.s["ANCHOR_USER"]}
PassCmd "cat {self.passfile}"
SSLType IMAPS
SystemCertificates no
CertificateFile {self.s["ANCHOR_CAFILE"]}

IMAPStore remote
Account anchor

MaildirStore local
Path {local}/
Inbox {local}/INBOX

Channel inbox
Far :remote:INBOX
Near :local:INBOX
Sync Pull
Create Near
Expunge None
CopyArrivalDate yes
SyncState *
""")
            if self.max_messages:
                # without ExpireUnread mbsync refuses a folder with more unread mail than that
                f.write(f"MaxMessages {self.max_messages}\nExpireUnread yes\n")
        subprocess.run(["sync"], check=True)
        t0 = time.perf_counter()
        subprocess.run(["mbsync", "-c", rc, "-q", "inbox"], check=True)
        took = time.perf_counter() - t0
        got = sum(len(os.listdir(os.path.join(local, "INBOX", d))) for d in ("cur", "new"))
        self.pulled = got
        want = min(int(self.s["ANCHOR_MESSAGES"]), self.max_messages or int(self.s["ANCHOR_MESSAGES"]))
        # past MaxMessages mbsync still takes the flagged messages
        if got < want or (not self.max_messages and got != want):
            raise RuntimeError(f"mbsync pulled {got} of {want} messages")
        shutil.rmtree(local, ignore_errors=True)
        return took


def pull_env(settings, work, pulls=1):
    env = dict(os.environ, TIDEPOST_PULL_HOST=settings["ANCHOR_TLS_NAME"], TIDEPOST_PULL_PORT=settings["ANCHOR_PORT"],
               TIDEPOST_PULL_USER=settings["ANCHOR_USER"], TIDEPOST_PULL_PASSWORD_FILE=os.path.join(work, "pass"),
               TIDEPOST_PULL_MESSAGES=settings["ANCHOR_MESSAGES"], SSL_CERT_FILE=settings["ANCHOR_CAFILE"],
               TMPDIR=work, TIDEPOST_PULL_ROUNDS=str(pulls))
    env.pop("SSL_CERT_DIR", None)
    return env


def program_pull(build_dir, settings, work, pulls=1, keep=True):
    seconds, result = bench_seconds([os.path.join(build_dir, "bench_pull_anchor")], pull_env(settings, work, pulls))
    if not keep:  # a --before build's run: its memory is not this build's
        return seconds
    if "rss_idle_mib" in result:
        PULL_MEMORY.append((result["rss_peak_mib"], result["rss_idle_mib"]))
    LAST_RESULT.clear()
    LAST_RESULT.update(result)
    return seconds


# the counters of the last program pull
LAST_RESULT = {}

# what the idle figure is made of, as bench/process_memory.hpp counts it
PARTS = [("rss_mib", "resident"), ("anon_mib", "anonymous"), ("file_mib", "file-backed"), ("threads", "threads"),
         ("heap_used_mib", "heap in use"), ("heap_free_mib", "heap free, kept"),
         ("heap_mapped_mib", "heap mapped apart"), ("sqlite_mib", "SQLite")]


def memory_runs(build_dir, settings, work, pulls, rounds):
    """Idle memory after `pulls` pulls in one process, a new process per round."""
    messages = int(settings["ANCHOR_MESSAGES"])
    write_password(settings, work)
    for count in pulls:
        results = []
        for _ in range(rounds):
            program_pull(build_dir, settings, work, count)
            results.append(dict(LAST_RESULT))
        print(f"idle memory after {count} pull(s) in one process ({count * messages:,} messages), {rounds} rounds:")
        print(f"  peak resident {spread([r['rss_peak_mib'] for r in results], 'MiB')}")
        for stage, label in (("held_", "before the heap gives back"), ("idle_", "once idle (heap given back)")):
            if stage + "rss_mib" not in results[0]:
                continue
            print(f"  {label}:")
            for key, name in PARTS:
                unit = "" if key == "threads" else "MiB"
                v = sorted(r[stage + key] for r in results)
                print(f"    {name:<18} min {v[0]:,.1f} / median {statistics.median(v):,.1f} / max {v[-1]:,.1f} {unit}")


# (peak, idle) resident MiB of each program pull
PULL_MEMORY = []


def program_first_sync(build_dir, settings, work):
    return bench_seconds([os.path.join(build_dir, "bench_first_sync")], pull_env(settings, work))[0]


def side_by_side(name, rounds, ours, theirs, messages, anchor_name, before=None):
    """Runs each once untimed, then in turns; prints the figures (rates and
    wall times). `before`, when given, is the same program of another build
    (--before), taking its turn in every round too."""
    sides = [("program", ours), (anchor_name, theirs)] + ([("before", before)] if before else [])
    for _, run in sides:
        run()
    times = {label: [] for label, _ in sides}
    for i in range(rounds):
        # who goes first turns round, so a slow spell falls on each
        for label, run in sides[i % len(sides):] + sides[:i % len(sides)]:
            times[label].append(run())
    rates = {label: [messages / s for s in t] for label, t in times.items()}
    print(f"{name}, {rounds} rounds each, {messages} messages:")
    for label, _ in sides:
        print(f"  {label:<11} {spread(rates[label], 'msg/s')}")
    for label, _ in sides:
        print(f"  {label:<11} {spread([s * 1000 for s in times[label]], 'ms')}")
    for label, _ in sides:
        if label != anchor_name:
            print(f"  ratio of the medians ({label} / {anchor_name}): "
                  f"{statistics.median(rates[label]) / statistics.median(rates[anchor_name]):.2f}"
                  f" (time {statistics.median(times[label]) / statistics.median(times[anchor_name]):.2f}x)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--no-build", action="store_true", help="use the programs already in the build folder")
    ap.add_argument("--anchors", default=os.environ.get("TIDEPOST_ANCHORS", os.path.join(os.path.dirname(ROOT), "shared", "anchors")))
    ap.add_argument("--corpus", default=os.environ.get("ANCHOR_CORPUS", "/tmp/anchors/corpus"))
    ap.add_argument("--only", choices=["pull", "first", "parse", "memory"])
    ap.add_argument("--pulls", default="1,10", help="pulls in one process for --only memory, comma-separated")
    ap.add_argument("--before", help="another build folder whose programs take a turn in each round (before and after)")
    ap.add_argument("--fsync", choices=["yes", "no", "both"], default="both",
                    help="mbsync's FSync for the pull and the first sync (both: one run after the other)")
    args = ap.parse_args()
    need_tools_and_anchors(args.anchors, (("gcc", "gcc"),))
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)

    print(f"load average before: {load()}; nproc {os.cpu_count()}")
    work = tempfile.mkdtemp(prefix="tidepost-pull-anchor-")
    try:
        with Anchors(args.anchors, args.corpus) as anchors:
            s = anchors.settings
            messages = int(s["ANCHOR_MESSAGES"])
            print(f"corpus {args.corpus}: {messages} messages, {int(s['ANCHOR_BYTES']) / 1e6:.1f} MB; "
                  f"Dovecot 127.0.0.1:{s['ANCHOR_PORT']} over imaps")
            fsyncs = ["yes", "no"] if args.fsync == "both" else [args.fsync]
            if args.only in (None, "first"):
                window = min(messages, 200)
                for fsync in fsyncs:
                    mbsync = Mbsync(s, work, fsync, max_messages=200)
                    side_by_side(f"first sync of the newest {window} (program: with the gateway stand-in; "
                                 f"mbsync MaxMessages 200, ExpireUnread yes, FSync {fsync})", args.rounds,
                                 lambda: program_first_sync(build_dir, s, work), mbsync.run, window, "mbsync",
                                 (lambda: program_first_sync(args.before, s, work)) if args.before else None)
                    print(f"  (mbsync stored {mbsync.pulled} messages: the flagged ones past the newest 200 too; "
                          f"its msg/s counts {window})")
            if args.only in (None, "pull"):
                for fsync in fsyncs:
                    mbsync = Mbsync(s, work, fsync)
                    side_by_side(f"pull of the INBOX (fetch + parse + store, the program durable; mbsync FSync {fsync})",
                                 args.rounds, lambda: program_pull(build_dir, s, work), mbsync.run, messages, "mbsync",
                                 (lambda: program_pull(args.before, s, work, keep=False)) if args.before else None)
                if PULL_MEMORY:
                    print(f"  program resident memory at its peak {spread([p for p, _ in PULL_MEMORY], 'MiB')}")
                    print(f"  program resident memory once idle after the pull {spread([i for _, i in PULL_MEMORY], 'MiB')}")
            if args.only == "memory":
                memory_runs(build_dir, s, work, [int(n) for n in args.pulls.split(",")], args.rounds)
            if args.only in (None, "parse"):
                gmime = os.path.join(work, "parse_gmime")
                flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gmime-3.0"], check=True, capture_output=True,
                                       text=True).stdout.split()
                subprocess.run(["gcc", "-O2", "-o", gmime, os.path.join(args.anchors, "parse_anchor", "parse_gmime.c")] + flags,
                               check=True)
                env = dict(os.environ, TIDEPOST_PARSE_CORPUS=args.corpus)

                def ours():
                    return bench_seconds([os.path.join(build_dir, "bench_parse_anchor")], env)[0]

                def theirs():
                    out = subprocess.run([gmime, args.corpus, "1", "1"], check=True, capture_output=True, text=True).stdout
                    return json.loads(out)["passes"][0]

                side_by_side("parse of the corpus (one pass in memory)", args.rounds, ours, theirs, messages, "GMime")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
