#!/usr/bin/env python3
"""Memory pages a real report cycle touches, by mapping: the release probe and
curl-min side by side at their real 5 s cycle, counted by the kernel.

After each pause of seconds a cycle finds its code and data out of the
caches and the TLB, and every page it touches then costs a page walk; on a
virtual machine that is a good part of a cycle's CPU, far more than the
instructions it runs. In each program's pause this script clears the
referenced bits of its page tables (/proc/PID/clear_refs) and, one cycle
later, reads back how many of its pages the cycle touched
(/proc/PID/smaps, Referenced), grouped by mapping: the program's own code
and data, libcurl, OpenSSL, the C and C++ runtimes, heap, stack. A count
that does not depend on the load of the machine; the median of the cycles
measured is shown. Every TLS client verifies against the system bundle with
the test CA appended (SSL_CERT_FILE); SSL_CERT_DIR is removed unless the
case sets it.

  bench/pages.py                     HTTP and HTTPS kept alive, 3 cycles each
                                     (about 40 s a case)
  bench/pages.py --cases http,https,h2,https-body --cycles 5

Needs to write the programs' clear_refs (their owner or root). Information
only: it holds no target.
"""
import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import time

import footprint  # the build, the test PKI with its bundle, the sinks

PROGS = ("probe", "curl")
TITLE = {"probe": "probe", "curl": "curl-min"}
GROUPS = ["own code", "own data", "libcurl", "OpenSSL", "C library", "C++ runtime",
          "other libraries", "heap", "stack", "other"]
SETTLE = 0.5  # s after a report: the process is in its pause


def group_of(path, executable, own):
    """The group of one mapping of `own` (the program's file name)."""
    name = os.path.basename(path)
    if name == own:
        return "own code" if executable else "own data"
    if name.startswith("libcurl"):
        return "libcurl"
    if name.startswith(("libssl", "libcrypto")):
        return "OpenSSL"
    if name.startswith(("libc.so", "libm.so", "ld-linux")):
        return "C library"
    if name.startswith(("libstdc++", "libgcc_s")):
        return "C++ runtime"
    if path == "[heap]":
        return "heap"
    if path == "[stack]":
        return "stack"
    if path.startswith("/"):
        return "other libraries"
    return "other"


def referenced_pages(pid, own):
    """Pages referenced since the last clear, by group."""
    counts = collections.Counter()
    group = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = re.match(r"^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$", line)
            if m:
                group = group_of(m.group(2).strip(), "x" in m.group(1), own)
            elif line.startswith("Referenced:") and group:
                counts[group] += int(line.split()[1]) // 4  # kB, 4 KiB pages
    return counts


def clear_referenced(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("1")


def wait_report(sink, n, deadline):
    """Waits until the sink has `n` reports and SETTLE s have passed since the last."""
    while time.monotonic() < deadline:
        t = sink.request_time(n)
        if t is not None and time.monotonic() - t >= SETTLE:
            return True
        time.sleep(0.02)
    return False


def measure(bins, case, certs, env, cycles):
    """{prog: [Counter per cycle]} for one case, the programs side by side."""
    runs = {}
    try:
        for prog in PROGS:
            sink = footprint.Sink(case, certs)
            cmd = footprint.real_cmd(bins, prog, case, sink.url)
            proc = subprocess.Popen(cmd, env=footprint.prog_env(prog, dict(env, **sink.env)),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            runs[prog] = (sink, proc, os.path.basename(cmd[0]))
        out = {prog: [] for prog in PROGS}
        # The first report carries start-up and the first handshake: the
        # cycles measured start after the second.
        for k in range(2, cycles + 2):
            for prog, (sink, proc, own) in runs.items():
                if not wait_report(sink, k, time.monotonic() + 20):
                    raise RuntimeError(f"{case}/{prog}: no report {k}")
                clear_referenced(proc.pid)
            for prog, (sink, proc, own) in runs.items():
                if not wait_report(sink, k + 1, time.monotonic() + 20):
                    raise RuntimeError(f"{case}/{prog}: no report {k + 1}")
                out[prog].append(referenced_pages(proc.pid, own))
        return out
    finally:
        for sink, proc, _ in runs.values():
            footprint.stop_proc(proc)
            sink.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cases", default="http,https",
                    help="any of " + ",".join(footprint.CASES) + " (http,https)")
    ap.add_argument("--cycles", type=int, default=3, help="cycles measured per case (3)")
    ap.add_argument("--build-dir", default=os.path.join(footprint.REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    cases = [c for c in args.cases.split(",") if c]
    for c in cases:
        if c not in footprint.CASES:
            print(f"pages: no such case: {c}", file=sys.stderr)
            return 2
    if args.no_build:
        bins = {"agent": os.path.join(args.build_dir, "qorva-agent"),
                "curl": os.path.join(args.build_dir, "bench", "bench_curl_min")}
    else:
        footprint.log("building (release, hardened) ...")
        bins = footprint.build(args.build_dir)
    results = {}
    try:
        with footprint.test_world("pages") as (certs, env):
            for case in cases:
                footprint.log(f"{case}: {args.cycles} cycles ...")
                results[case] = measure(bins, case, certs, env, args.cycles)
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        print(f"pages: {e}", file=sys.stderr)
        return 2

    print("4 KiB pages touched per real report cycle (referenced bits), median of "
          f"{args.cycles} cycles")
    for case, per_prog in results.items():
        print()
        print(f"{footprint.CASE_TITLE[case]:<20}" + "".join(f"{TITLE[p]:>10}" for p in PROGS))
        med = {p: {g: statistics.median(c[g] for c in per_prog[p]) for g in GROUPS}
               for p in PROGS}
        for g in GROUPS:
            if any(med[p][g] for p in PROGS):
                print(f"  {g:<18}" + "".join(f"{med[p][g]:>10.0f}" for p in PROGS))
        totals = {p: statistics.median(sum(c.values()) for c in per_prog[p]) for p in PROGS}
        print(f"  {'total':<18}" + "".join(f"{totals[p]:>10.0f}" for p in PROGS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
