#!/usr/bin/env python3
"""The mail tidy-up's runner over older mail, side by side with mbsync.

  bench/tidy_run.py [--build-dir build] [--rounds 3] [--sizes 2000,20000]
                    [--full 2000,20000] [--full-rounds 1] [--zul-ms 20]
                    [--phase-limit 20000:240]
                    [--fsync yes|no|both] [--no-build] [--anchors DIR]
                    [--scratch DIR]

For each INBOX size of --sizes: the anchors' deterministic corpus of that
many messages (made with their make_corpus.py when missing; the 2,000 one
is their default corpus) in a private Dovecot over imaps (the anchors'
dovecot.sh, one state folder per size under --scratch, started when not
running and stopped at the end). Then, in one run:

- fetch: the tidy-up's fetch phase (bench_tidy_run with
  TIDEPOST_TIDY_PHASES=fetch: a job over all mail with every step, the
  runner's own calls until the phase ends: every message stored locally,
  remembered in the job's ledger and registered with the gateway stand-in)
  and mbsync pulling the INBOX into a fresh Maildir, each once untimed to
  warm the server, then taking turns for --rounds rounds; messages per
  second of each and the ratio of the medians (program / mbsync);
- full (for the sizes of --full, --full-rounds runs each): the whole job,
  phase by phase (fetch, wait, relabel, analyze, group, the finish), the
  stand-in's label classifier answering after --zul-ms: e-mails per second,
  gateway requests, growth of the local database and bytes written to the
  disk per e-mail, the peak resident memory of each phase and of the run
  and the heap in use at each phase's end (the stand-in runs in a process
  of its own, so these are the runner's). --phase-limit SIZE:SECONDS cuts
  relabel, analyze and group of a job over SIZE messages after SECONDS
  each (the job moved on as at the phase's end), so a large job's later
  phases are sampled in bounded time; their figures are per e-mail handled.

Prints min / median / max, with the load average before and after: the
machine is shared, so only the figures of one run, taken in turns, compare.
Needs isync (mbsync), dovecot-imapd and openssl (scripts/setup installs
them). A benchmark, never part of scripts/test.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing left behind in bench/
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pull_anchor  # noqa: E402  (the anchors' Dovecot and mbsync, shared)
from pull_anchor import (Mbsync, bench_seconds, load, need_tools_and_anchors, read_env, side_by_side, spread,  # noqa: E402
                         write_password)

ROOT = pull_anchor.ROOT
PY = pull_anchor.PY
PHASES = ["fetch", "wait", "relabel", "analyze", "group", "done"]


def build(build_dir):
    env = dict(os.environ, CCACHE_BASEDIR=ROOT)
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja"], check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", build_dir, "--target", "bench_tidy_run"], check=True, stdout=subprocess.DEVNULL, env=env)


class Server:
    """The anchors' Dovecot holding a corpus of `count` messages, in a state
    folder of its own; started here when not running."""

    def __init__(self, anchors, scratch, count):
        self.anchors = anchors
        default = os.environ.get("ANCHOR_CORPUS", "/tmp/anchors/corpus")
        self.corpus = default if count == 2000 else os.path.join(scratch, f"corpus-{count}")
        self.count = count
        self.env = dict(os.environ, ANCHOR_DV=os.path.join(scratch, f"dovecot-{count}"), PYTHONDONTWRITEBYTECODE="1")
        self.started = False

    def __enter__(self):
        if not os.path.exists(os.path.join(self.corpus, "manifest.tsv")):
            subprocess.run([PY, os.path.join(self.anchors, "make_corpus.py"), "--out", self.corpus, "-n", str(self.count)],
                           check=True, env=self.env)
        dovecot = os.path.join(self.anchors, "dovecot.sh")
        if subprocess.run([dovecot, "status"], env=self.env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run([dovecot, "start", self.corpus], check=True, env=self.env, stdout=subprocess.DEVNULL)
            self.started = True
        self.settings = read_env(os.path.join(self.env["ANCHOR_DV"], "env"))
        if int(self.settings["ANCHOR_MESSAGES"]) != self.count:
            raise RuntimeError(f"the Dovecot in {self.env['ANCHOR_DV']} holds {self.settings['ANCHOR_MESSAGES']} messages")
        return self

    def __exit__(self, *exc):
        if self.started:
            subprocess.run([os.path.join(self.anchors, "dovecot.sh"), "stop"], env=self.env, stdout=subprocess.DEVNULL)


def tidy(build_dir, settings, work, zul_ms, fetch_only, limit=0):
    """One run of bench_tidy_run: its counters."""
    env = pull_anchor.pull_env(settings, work)
    env["TIDEPOST_TIDY_ZUL_MS"] = str(zul_ms)
    env["TIDEPOST_TIDY_PHASE_LIMIT_S"] = str(limit)
    if fetch_only:
        env["TIDEPOST_TIDY_PHASES"] = "fetch"
    return bench_seconds([os.path.join(build_dir, "bench_tidy_run")], env)[1]


def figure(values, fmt="{:,.1f}", unit=""):
    v = sorted(values)
    return f"min {fmt.format(v[0])} / median {fmt.format(statistics.median(v))} / max {fmt.format(v[-1])}{unit}"


def report_full(count, runs):
    cut = " (relabel, analyze and group cut short: sampled)" if any(r.get("sampled") for r in runs) else ""
    print(f"whole job over {count:,} older messages (relabel, analyze, group), {len(runs)} run(s){cut}:")
    for phase in PHASES:
        if f"{phase}_s" not in runs[0]:
            continue
        print(f"  {phase}:")
        print(f"    seconds               {figure([r[phase + '_s'] for r in runs])}")
        if f"{phase}_per_s" in runs[0]:
            print(f"    e-mails per second    {figure([r[phase + '_per_s'] for r in runs])}"
                  f"  ({runs[0][phase + '_emails']:,.0f} e-mails)")
        print(f"    requests per e-mail   {figure([r[phase + '_requests_per_email'] for r in runs], '{:,.3f}')}")
        print(f"    local database growth {figure([r[phase + '_db_bytes_per_email'] for r in runs], '{:,.0f}', ' bytes per e-mail')}")
        print(f"    written to the disk   {figure([r[phase + '_written_bytes_per_email'] for r in runs], '{:,.0f}', ' bytes per e-mail')}")
        print(f"    peak resident memory  {figure([r[phase + '_peak_mib'] for r in runs], unit=' MiB')}")
        print(f"    heap in use at the end {figure([r[phase + '_heap_mib'] for r in runs], unit=' MiB')}")
    print(f"  resident memory before the job {figure([r['rss_start_mib'] for r in runs], unit=' MiB')}")
    print(f"  peak resident memory of the run {figure([r['rss_peak_mib'] for r in runs], unit=' MiB')}")
    kinds = sorted(k for k in runs[0] if k.startswith("requests "))
    if kinds:
        print("  gateway requests of the last run: " + ", ".join(f"{k[9:]} {runs[-1][k]:,.0f}" for k in kinds))
    loads = ", ".join(f"{r.get('load1', 0):.1f}" for r in runs)
    print(f"  load average (1 min) at the ends of the runs: {loads}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the fetch, taking turns with mbsync")
    ap.add_argument("--sizes", default="2000,20000", help="INBOX sizes of the fetch rounds, comma-separated")
    ap.add_argument("--full", default="2000,20000", help="INBOX sizes of the whole job (empty: none)")
    ap.add_argument("--full-rounds", type=int, default=1)
    ap.add_argument("--zul-ms", type=int, default=20, help="the label classifier's answer time")
    ap.add_argument("--phase-limit", default="20000:240",
                    help="SIZE:SECONDS: relabel, analyze and group of a job over SIZE messages stop after SECONDS each")
    ap.add_argument("--fsync", choices=["yes", "no", "both"], default="yes", help="mbsync's FSync")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--anchors", default=os.environ.get("TIDEPOST_ANCHORS", os.path.join(os.path.dirname(ROOT), "shared", "anchors")))
    ap.add_argument("--scratch", default=os.environ.get("TIDEPOST_TIDY_SCRATCH", "/tmp/tidepost-tidy-run"),
                    help="corpora and Dovecot state folders (a 20,000-message corpus takes about 3.2 GB)")
    args = ap.parse_args()
    need_tools_and_anchors(args.anchors)
    build_dir = os.path.abspath(args.build_dir)
    if not args.no_build:
        build(build_dir)
    sizes = [int(n) for n in args.sizes.split(",") if n]
    full = [int(n) for n in args.full.split(",") if n]
    limits = dict(tuple(int(x) for x in pair.split(":")) for pair in args.phase_limit.split(",") if pair)
    os.makedirs(args.scratch, exist_ok=True)

    print(f"load average before: {load()}; nproc {os.cpu_count()}")
    for count in sorted(set(sizes) | set(full)):
        work = tempfile.mkdtemp(prefix="tidepost-tidy-run-", dir=args.scratch)
        try:
            with Server(args.anchors, args.scratch, count) as server:
                s = server.settings
                write_password(s, work)
                print(f"corpus {server.corpus}: {count:,} messages, {int(s['ANCHOR_BYTES']) / 1e6:,.1f} MB; "
                      f"Dovecot 127.0.0.1:{s['ANCHOR_PORT']} over imaps")
                if count in sizes:
                    for fsync in (["yes", "no"] if args.fsync == "both" else [args.fsync]):
                        mbsync = Mbsync(s, work, fsync)
                        side_by_side(f"tidy-up fetch of every older message (fetched, stored, remembered, registered; "
                                     f"mbsync FSync {fsync})", args.rounds,
                                     lambda: tidy(build_dir, s, work, args.zul_ms, True)["fetch_s"], mbsync.run, count, "mbsync")
                if count in full:
                    runs = [tidy(build_dir, s, work, args.zul_ms, False, limits.get(count, 0)) for _ in range(args.full_rounds)]
                    report_full(count, runs)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
