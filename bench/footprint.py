#!/usr/bin/env python3
"""Footprint benchmark: what the probe costs the host, against two floors.

  raw-c     bench/reference/raw_probe.c: plain C readings, snprintf JSON, POST
            over one kept-alive raw TCP socket (HTTP only): the physical floor.
  curl-min  bench/reference/curl_min.c: the same readings and the smallest
            libcurl program that makes the same POST: the floor for anything
            built on libcurl.
  probe     the release binary qorva-agent, confined as it confines itself.

Every program runs at its real 5 s cycle, all of them side by side, in
rounds each started in a new order. Per program: CPU per cycle from
/proc/PID/task/*/schedstat (the median of the rounds), CPU and memory at
the first report, VmRSS and VmHWM from status, Pss and private memory from
smaps_rollup, threads and fds. The report ends with a table of targets (the
probe against curl-min in the same run) and a check that every report
reached its server over the expected number of connections.

Cases: HTTP kept alive (server answers 204), HTTPS kept alive, HTTP/2 (TLS,
ALPN h2), HTTPS against a server answering with a body (a new connection
and TLS handshake for every report), the same with SSL_CERT_DIR set as well,
and HTTPS kept alive through an HTTPS proxy (CONNECT). Every server is local
(127.0.0.1); every TLS client verifies against the system bundle with the
test CA appended, handed over in SSL_CERT_FILE.

  bench/footprint.py            300 s in three rounds (about 6 minutes)
  bench/footprint.py --quick    60 s in one round
  bench/footprint.py --cases http,https   only those cases
  bench/footprint.py --smoke    8 s: checks that every part still runs; its
                                figures mean nothing
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

from benchlib import (CASE_TITLE, CASES, NEW_CONN, REPO, SYSTEM_CERT_DIR, Sink, binaries, build,
                      log, need_tools, real_cmd, snapshot, stop_proc, test_world)

RUNS = {"full": (300, 3), "quick": (60, 1), "smoke": (8, 1)}  # seconds, rounds
PROG_TITLE = {"raw": "raw-c", "curl": "curl-min", "probe": "probe"}
# A case measured against another as well: the same exchange with only the
# trust set-up changed.
BASE_CASE = {"https-dir": "https-body"}


def programs_for(case):
    return ["raw", "curl", "probe"] if case == "http" else ["curl", "probe"]


class RealRun:
    """One program of one case, reporting to a sink of its own."""

    def __init__(self, case, prog, bins, certs, env):
        self.case, self.prog = case, prog
        self.sink = Sink(case, certs)
        self.cmd = real_cmd(bins, prog, case, self.sink.url)
        self.env = dict(env, **self.sink.env)
        self.proc = None
        self.snaps = {}  # report number -> snapshot half a second after it arrived

    def start(self):
        self.proc = subprocess.Popen(self.cmd, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def poll(self):
        n, _ = self.sink.requests()
        if self.proc and n and n not in self.snaps and \
                time.monotonic() - self.sink.request_time(n) >= 0.5:
            s = snapshot(self.proc.pid)
            if s is not None:
                self.snaps[n] = s

    def stop(self):
        if self.proc:
            stop_proc(self.proc)
        self.sink.stop()

    def summary(self):
        """The figures of this run: CPU per cycle from the second report to
        the last, growth over the last two thirds, memory at the last."""
        keys = sorted(self.snaps)
        if not keys:
            return None
        last = self.snaps[keys[-1]]
        reports, conns = self.sink.requests()
        out = dict(last, reports=reports, conns=conns, cpu_ms=None, rss_growth_kb=None,
                   fds_growth=None,
                   startup_cpu_ms=self.snaps[1]["cpu_ns"] / 1e6 if keys[0] == 1 else None)
        first = next((k for k in keys if k >= 2), None)
        if first is not None and keys[-1] > first:
            out["cpu_ms"] = (last["cpu_ns"] - self.snaps[first]["cpu_ns"]) / 1e6 / (keys[-1] - first)
            g = self.snaps[next(k for k in keys if k >= max(first, keys[-1] // 3))]
            out["rss_growth_kb"] = last["rss_kb"] - g["rss_kb"]
            out["fds_growth"] = last["fds"] - g["fds"]
        return out


def run_round(bins, certs, env, cases, seconds, order):
    runs = [RealRun(case, prog, bins, certs, env) for case in cases
            for prog in programs_for(case)]
    order.shuffle(runs)
    try:
        # Staggered over one cycle, so that the processes' cycles do not line up.
        for r in runs:
            r.start()
            t = time.monotonic()
            while time.monotonic() - t < 5.0 / len(runs):
                for x in runs:
                    x.poll()
                time.sleep(0.02)
        end = time.monotonic() + seconds
        next_note = time.monotonic() + 30
        while time.monotonic() < end:
            for r in runs:
                r.poll()
                if r.proc.poll() is not None:
                    raise RuntimeError(f"{' '.join(r.cmd)} exited with {r.proc.returncode}")
            if time.monotonic() >= next_note:
                log(f"  {int(end - time.monotonic())} s left; reports so far: " +
                    ", ".join(f"{r.case}/{r.prog} {r.sink.requests()[0]}" for r in runs))
                next_note += 30
            time.sleep(0.05)
        return {(r.case, r.prog): r.summary() for r in runs}
    finally:
        for r in runs:
            r.stop()


def run_real(bins, certs, env, cases, seconds, rounds):
    """Where a process's cycle falls among the others' decides how much of its
    CPU goes to refilling caches they emptied, and that stays the same for a
    whole round: two identical probes in one round differed by 15-20 %. A
    program's CPU figures are its medians over the rounds, each round started
    in a new order; everything else comes from the last round."""
    order = random.Random(5)  # the same orders in every run
    per_round = []
    for k in range(rounds):
        log(f"round {k + 1} of {rounds}, {seconds / rounds:.0f} s ...")
        per_round.append(run_round(bins, certs, env, cases, seconds / rounds, order))
    merged = {}
    for key, last in per_round[-1].items():
        if last is not None:
            for fig in ("cpu_ms", "startup_cpu_ms"):
                values = [r[key][fig] for r in per_round if r[key] and r[key][fig] is not None]
                last[fig] = statistics.median(values) if values else None
            last["cpu_ms_rounds"] = [r[key]["cpu_ms"] for r in per_round
                                     if r[key] and r[key]["cpu_ms"] is not None]
        merged[key] = last
    return merged


def targets(real, cases):
    """[(target, met, detail)]: the probe against curl-min in the same run."""
    rows = []
    for case in cases:
        p, c = real.get((case, "probe")), real.get((case, "curl"))
        base = real.get((BASE_CASE.get(case), "probe"))
        checks = []
        if p and c and p["cpu_ms"] and c["cpu_ms"]:
            checks.append(("cycle CPU <= 1.10x curl-min", p["cpu_ms"] <= 1.10 * c["cpu_ms"],
                           f"{p['cpu_ms']:.3f} / {c['cpu_ms']:.3f} ms = "
                           f"{p['cpu_ms'] / c['cpu_ms']:.2f}x"))
        else:
            checks.append(("cycle CPU <= 1.10x curl-min", False, "not measured"))
        if p and base and p["cpu_ms"] and base["cpu_ms"]:
            checks.append(("cycle CPU <= 1.10x the SSL_CERT_FILE row",
                           p["cpu_ms"] <= 1.10 * base["cpu_ms"],
                           f"{p['cpu_ms']:.3f} / {base['cpu_ms']:.3f} ms"))
        if p and c and p["startup_cpu_ms"] is not None and c["startup_cpu_ms"] is not None:
            d = p["startup_cpu_ms"] - c["startup_cpu_ms"]
            checks.append(("start-up CPU <= curl-min + 3 ms", d <= 3.0,
                           f"{p['startup_cpu_ms']:.1f} vs {c['startup_cpu_ms']:.1f} ms "
                           f"({d:+.1f} ms)"))
        if p and c:
            for title, key, limit in (("Pss", "pss_kb", 1024), ("RSS", "rss_kb", 2048)):
                d = p[key] - c[key]
                checks.append((f"{title} <= curl-min + {limit // 1024} MiB", d <= limit,
                               f"{p[key] / 1024:.2f} vs {c[key] / 1024:.2f} MiB ({d:+d} KiB)"))
            checks.append(("peak <= 1.05x steady RSS", p["hwm_kb"] <= 1.05 * p["rss_kb"],
                           f"VmHWM {p['hwm_kb']} / VmRSS {p['rss_kb']} KiB"))
        if p and p["rss_growth_kb"] is not None:
            checks.append(("no growth", p["rss_growth_kb"] <= 16 and p["fds_growth"] <= 0,
                           f"RSS {p['rss_growth_kb']:+d} KiB, fds {p['fds_growth']:+d} over "
                           "the last two thirds"))
        rows += [(f"{name}, {CASE_TITLE[case]}", ok, detail) for name, ok, detail in checks]
    return rows


def delivery_problems(real):
    """Every program delivered every report over the connections its case
    calls for, on one thread."""
    problems = []
    for (case, prog), s in real.items():
        if s is None:
            problems.append(f"{case}/{prog}: no report reached the server")
        elif case not in NEW_CONN and s["conns"] != 1:
            problems.append(f"{case}/{prog}: {s['conns']} connections (expected 1)")
        elif case in NEW_CONN and s["conns"] != s["reports"]:
            problems.append(f"{case}/{prog}: {s['conns']} connections for {s['reports']} reports")
        elif s["threads"] > 1:
            problems.append(f"{case}/{prog}: {s['threads']} threads")
    return problems


def fmt(v, pattern):
    return "-" if v is None else pattern.format(v)


def report(real, cases, run, seconds, rounds):
    with open("/proc/loadavg") as f:
        load = f.read().split()[2]
    lines = [f"FOOTPRINT ({run} run; {os.cpu_count()} CPUs; kernel {os.uname().release}; "
             f"load average at the end {load})", "",
             f"Real mode: 1 s CPU interval + 4 s pause, all side by side, {rounds} round(s) of "
             f"{seconds / rounds:.0f} s, each started in a new order; memory at the last report",
             f"  {'case':26s} {'program':9s} {'CPU ms':>7s} {'start':>6s} {'RSS MiB':>8s} "
             f"{'HWM MiB':>8s} {'Pss MiB':>8s} {'Priv MiB':>9s} {'thr':>4s} {'fds':>4s} "
             f"{'reports':>8s} {'conns':>6s}  CPU ms by round"]
    for case in cases:
        for prog in programs_for(case):
            s = real.get((case, prog))
            if s is None:
                lines.append(f"  {CASE_TITLE[case]:26s} {PROG_TITLE[prog]:9s} no reports")
                continue
            lines.append(
                f"  {CASE_TITLE[case]:26s} {PROG_TITLE[prog]:9s} {fmt(s['cpu_ms'], '{:.3f}'):>7s} "
                f"{fmt(s['startup_cpu_ms'], '{:.1f}'):>6s} "
                + " ".join(f"{s[k] / 1024:>{w}.2f}" for k, w in
                           (("rss_kb", 8), ("hwm_kb", 8), ("pss_kb", 8), ("private_kb", 9)))
                + f" {s['threads']:>4d} {s['fds']:>4d} {s['reports']:>8d} {s['conns']:>6d}  "
                + "/".join(f"{c:.3f}" for c in s["cpu_ms_rounds"]))
    lines += ["  CPU ms: per cycle from the second report to the last (schedstat, all threads), "
              "median of the rounds; start: CPU ms up to the first report",
              f"  SSL_CERT_DIR row: {SYSTEM_CERT_DIR}; curl-min then sets a CA path and libcurl "
              "re-reads its CA file for every connection", "",
              "Targets (probe against curl-min in the same run)"]
    lines += [f"  {'PASS' if ok else 'MISS'}  {name:64s} {detail}"
              for name, ok, detail in targets(real, cases)]
    problems = delivery_problems(real)
    if problems:
        lines += ["", "Checks that failed (figures above may not mean what they say):"]
        lines += [f"  {x}" for x in problems]
    else:
        lines += ["", "Checks: every report reached its server; kept-alive cases used one "
                  "connection, the body cases one per report; every process single-threaded."]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="60 s in one round")
    ap.add_argument("--smoke", action="store_true", help="8 s: only that everything still runs")
    ap.add_argument("--cases", default=",".join(CASES), help="comma-separated, of " +
                    ",".join(CASES))
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true", help="use the programs already built")
    args = ap.parse_args()
    cases = args.cases.split(",")
    if not set(cases) <= set(CASES):
        sys.exit(f"footprint: no such case in {args.cases} ({', '.join(CASES)})")
    need_tools("footprint", ("cmake", "ninja", "openssl", "nghttpd"))
    bins = binaries(args.build_dir) if args.no_build else build(args.build_dir)
    run = "smoke" if args.smoke else "quick" if args.quick else "full"
    seconds, rounds = RUNS[run]
    with test_world("footprint") as (certs, env):
        real = run_real(bins, certs, env, cases, seconds, rounds)
    print(report(real, cases, run, seconds, rounds))


if __name__ == "__main__":
    main()
