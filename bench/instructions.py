#!/usr/bin/env python3
"""Instructions per report cycle, counted by callgrind: a count that does not
depend on the load of the machine, so the probe and the smallest libcurl
program compare exactly.

Each program runs WARM + N cycles under valgrind --tool=callgrind against
the same local sink; the programs have callgrind dump its counts after the
warm cycles and after the last one, so the N steady cycles stand alone,
start-up, the first TLS handshake and the exit left out. The programs, in
fast mode (both waits at zero): bench_cycle_fast (the probe's own report
cycle, readings, JSON and HTTP client, confined) and bench_curl_min (plain C
readings and the smallest libcurl program making the same POST). Every TLS
client verifies against the system bundle with the test CA appended
(SSL_CERT_FILE); SSL_CERT_DIR is removed.

For the probe the cycle is also split into its parts (readings, JSON, HTTP
exchange), from callgrind's inclusive cost of each function.

  bench/instructions.py                 HTTP and HTTPS kept alive, N=1000,
                                        three rounds (about a minute)

The one performance check that can fail: CTest runs it (bench.instructions,
not in sanitizer or cross builds). Needs valgrind. Exit status: 0 when the
target holds (the probe's HTTP and HTTPS kept-alive cycles each at most 1.10x
the smallest program's), 1 when it does not, 2 when something could not be
measured.
"""
import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import benchlib  # the build, the test PKI with its bundle, the sinks

TARGET = 1.10  # HTTP and HTTPS kept alive: probe / smallest libcurl program

# The parts of the probe's cycle, by the functions that do them.
PARTS = [
    ("CPU (two stat readings)", "qorva::probe::RealHost::Percent("),
    ("memory (meminfo)", "qorva::mem::VirtualMemory()"),
    ("disk (statfs)", "qorva::disk::Usage("),
    ("network (net/dev)", "qorva::net::IOCounters(bool)"),
    ("uptime (sysinfo)", "qorva::host::Uptime()"),
    ("JSON record", "qorva::probe::encodeReport"),
    ("HTTP exchange", "qorva::http::Client::post("),
]
# libcurl's own transfer, in either program.
TRANSFER = "curl_easy_perform"
CYCLE = "qorva::probe::ReportCycle::runOnce()"

COLLECTED = re.compile(r"Collected : (\d+)")
INCLUSIVE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\*?\s*(.*)$")


def callgrind(cmd, env, out_file):
    """Runs `cmd` under callgrind, costs by instruction address; returns
    (the file of its "steady" dump, stdout)."""
    # Started as root, the probe would switch to another account halfway and
    # valgrind could no longer write its counts: as root, all of it runs as
    # nobody from the start.
    as_user = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
               if os.geteuid() == 0 else [])
    full = as_user + ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
            "--dump-instr=yes", "--dump-line=no", "--compress-pos=no",
            "--compress-strings=no"] + cmd
    res = subprocess.run(full, env=env, capture_output=True, text=True, timeout=3600)
    if res.returncode != 0 or not COLLECTED.search(res.stderr):
        raise RuntimeError(f"{' '.join(cmd)} under callgrind failed: {res.stderr[-2000:]}")
    for part in sorted(glob.glob(out_file + ".*")):
        with open(part) as f:
            head = f.read(4096)
        if "desc: Trigger: Client Request: steady" in head:
            return part, res.stdout
    raise RuntimeError(f"{cmd[0]}: no steady part in callgrind's output (built without "
                       "valgrind/callgrind.h?)")


def total_instructions(out_file):
    """The instructions of a callgrind dump, every object and function."""
    with open(out_file) as f:
        for row in f:
            if row.startswith("summary:") or row.startswith("totals:"):
                return int(row.split()[1])
    raise RuntimeError(f"{out_file}: no totals")


def inclusive_costs(out_file):
    """Inclusive instructions per function name (file and object left out)."""
    res = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file],
                         capture_output=True, text=True, check=True)
    costs = {}
    for line in res.stdout.splitlines():
        m = INCLUSIVE.match(line)
        if not m:
            continue
        name = m.group(2)
        name = name.split(":", 1)[1] if ":" in name.split("(")[0] else name
        name = re.sub(r" \[[^\]]*\]$", "", name)
        # With debug information a function's inlined lines come as entries of
        # their own, under the same name: the largest is the function's total.
        costs[name] = max(costs.get(name, 0), int(m.group(1).replace(",", "")))
    return costs


def part_cost(costs, prefix):
    # The largest entry: a function's total, not the lines inlined elsewhere.
    return max((v for k, v in costs.items() if k.startswith(prefix)), default=0)


def delivered(stdout, cycles):
    r = benchlib.fast_result(stdout)
    return r is not None and r.get("ok") == cycles


def measure(bins, case, certs, env, warm, n, tmp):
    sink = benchlib.Sink(case, certs)
    # Started as root, the probe writes its counts as the account it switches to.
    out_dir = os.path.join(tmp, "callgrind")
    os.makedirs(out_dir, exist_ok=True)
    os.chmod(out_dir, 0o1777)
    try:
        with ThreadPoolExecutor(max_workers=2) as pool:
            futures = {}
            for prog in ("curl", "probe"):
                cmd = benchlib.fast_cmd(bins, prog, sink.url, warm + n, warm)
                out_file = os.path.join(out_dir, f"{case}.{prog}.out")
                futures[prog] = pool.submit(callgrind, cmd, dict(env, **sink.env), out_file)
            runs = {prog: fut.result() for prog, fut in futures.items()}
        for prog, (_, stdout) in runs.items():
            if not delivered(stdout, warm + n):
                raise RuntimeError(f"{prog}, {case}: not every report was delivered: {stdout!r}")
        per = {prog: total_instructions(runs[prog][0]) / n for prog in runs}
        costs = {prog: inclusive_costs(runs[prog][0]) for prog in runs}

        def steady(prog, fn):
            return part_cost(costs[prog], fn) / n

        parts = [(title, steady("probe", fn)) for title, fn in PARTS]
        transfer = {prog: steady(prog, TRANSFER) for prog in ("curl", "probe")}
        return {"per": per, "parts": parts, "cycle": steady("probe", CYCLE), "transfer": transfer}
    finally:
        sink.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cycles", type=int, default=1000, help="measured cycles N (1000)")
    ap.add_argument("--warm", type=int, default=300, help="cycles left out first (300)")
    ap.add_argument("--repeat", type=int, default=3, help="rounds per case; medians (3)")
    ap.add_argument("--cases", default="http,https", help="http, https or both (http,https)")
    ap.add_argument("--build-dir", default=os.path.join(benchlib.REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true", help="use the programs already built")
    args = ap.parse_args()
    cases = args.cases.split(",")
    if not set(cases) <= {"http", "https"}:
        print(f"instructions: no such case in {args.cases} (http, https)", file=sys.stderr)
        return 2
    benchlib.need_tools("instructions", ("valgrind", "callgrind_annotate", "cmake", "ninja",
                                         "openssl"))
    bins = (benchlib.binaries(args.build_dir) if args.no_build
            else benchlib.build(args.build_dir))
    results = {}
    try:
        with benchlib.test_world("instructions") as (certs, env):
            # Under valgrind a TLS handshake takes seconds: no time-outs.
            env["QORVA_BENCH_SLOW"] = "1"
            for case in cases:
                # How long the sink takes to answer decides how often libcurl
                # polls before the answer is there, which moves a program's
                # count by a few thousand instructions per cycle from run to
                # run: each program's median over the repeats is taken.
                rounds = []
                for k in range(args.repeat):
                    benchlib.log(f"{case}: round {k + 1} of {args.repeat}, "
                                  "2 runs under callgrind ...")
                    rounds.append(measure(bins, case, certs, env, args.warm, args.cycles,
                                          env["HOME"]))
                results[case] = rounds
    except (RuntimeError, subprocess.SubprocessError) as e:
        print(f"instructions: {e}", file=sys.stderr)
        return 2

    print(f"Instructions per report cycle (callgrind, user space; cycles {args.warm + 1}"
          f"-{args.warm + args.cycles}, kept alive, SSL_CERT_FILE = system bundle + test CA)")
    print()
    print(f"{'case':<24}{'probe':>12}{'curl-min':>12}{'ratio':>8}   rounds (probe/curl-min)")
    medians = {}
    for case, rounds in results.items():
        med = {prog: statistics.median(r["per"][prog] for r in rounds) for prog in ("probe", "curl")}
        medians[case] = med
        each = ", ".join(f"{r['per']['probe'] / 1000:.1f}k/{r['per']['curl'] / 1000:.1f}k"
                         for r in rounds)
        print(f"{benchlib.CASE_TITLE[case]:<24}{med['probe']:>12,.0f}{med['curl']:>12,.0f}"
              f"{med['probe'] / med['curl']:>7.2f}x   {each}")
    for case, rounds in results.items():
        r = min(rounds, key=lambda r: r["per"]["probe"])
        print()
        print(f"probe, {benchlib.CASE_TITLE[case]}, its cheapest round: the cycle "
              f"({r['cycle']:,.0f}) by part")
        for title, cost in r["parts"]:
            print(f"  {title:<26}{cost:>10,.0f}")
        print(f"  {'everything else':<26}{r['cycle'] - sum(c for _, c in r['parts']):>10,.0f}")
        print(f"  libcurl's transfer inside the HTTP exchange: {r['transfer']['probe']:,.0f}; "
              f"in curl-min: {r['transfer']['curl']:,.0f} (its readings and JSON: "
              f"{r['per']['curl'] - r['transfer']['curl']:,.0f})")
    print()
    ok = True
    for case, per in medians.items():
        ratio = per["probe"] / per["curl"]
        ok = ok and ratio <= TARGET
        print(f"{'PASS' if ratio <= TARGET else 'FAIL'}  {benchlib.CASE_TITLE[case]}: "
              f"{ratio:.2f}x the smallest libcurl program (at most {TARGET:.2f}x)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
