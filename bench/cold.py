#!/usr/bin/env python3
"""CPU per report cycle with the caches cold, as after each sleep of the real
5 s cycle, but over a thousand cycles in half a minute instead of an hour.

The fast-mode programs of footprint.py (bench_cycle_fast, the probe's own
cycle; bench_curl_min, the smallest libcurl program) run with a 20 ms pause
after each cycle, pinned to one CPU together with a process that writes
through 64 MiB without end: every cycle starts with its code and data
evicted from the caches and the TLB. The same with nothing evicting (warm)
shows what the eviction costs each program. Both programs run side by side,
in rounds, in a new order each round; CPU per cycle (getrusage, cycles after
the warm tenth) is the median of the rounds, the ratio the median of each
round's own ratio. The sink runs on the other CPU.
Every TLS client verifies against the system bundle with the test CA appended
(SSL_CERT_FILE); SSL_CERT_DIR is removed.

  bench/cold.py                       HTTP and HTTPS kept alive, 5 rounds of
                                      1000 cycles each way (about 8 minutes)
  bench/cold.py --cases http --rounds 3

Wants two CPUs. Information only: it holds no target.
"""
import argparse
import json
import multiprocessing
import os
import random
import statistics
import subprocess
import sys

import footprint  # the build, the test PKI with its bundle, the sinks

PROGS = ("probe", "curl")
TITLE = {"probe": "probe", "curl": "curl-min"}


def evict_forever(cpu, mib):
    """Writes one byte in every 64 of a `mib` MiB buffer, again and again, on `cpu`."""
    os.sched_setaffinity(0, {cpu})
    buf = bytearray(mib << 20)
    stripe = bytes(len(buf[::64]))
    while True:
        buf[::64] = stripe


def one_round(bins, case, sink, env, cycles, pause_ms, cpu, evict):
    evictor = None
    if evict:
        evictor = multiprocessing.Process(target=evict_forever, args=(cpu, 64), daemon=True)
        evictor.start()
    try:
        order = list(PROGS)
        random.shuffle(order)
        procs = {}
        for prog in order:
            cmd = footprint.fast_cmd(bins, prog, case, sink.url, cycles, pause_ms=pause_ms)
            procs[prog] = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True,
                                           preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        out = {}
        for prog, proc in procs.items():
            stdout, stderr = proc.communicate(timeout=1800)
            line = stdout.strip().splitlines()[-1] if stdout.strip() else ""
            if proc.returncode != 0 or not line:
                raise RuntimeError(f"{prog} failed: {stderr.strip()}")
            r = json.loads(line)
            if r["ok"] != cycles:
                raise RuntimeError(f"{prog}: {r['ok']} of {cycles} reports delivered")
            out[prog] = r["cpu_us_per_cycle"]
        return out
    finally:
        if evictor:
            evictor.terminate()
            evictor.join()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cycles", type=int, default=1000, help="cycles per program and round")
    ap.add_argument("--rounds", type=int, default=5, help="rounds each way; medians (5)")
    ap.add_argument("--pause", type=int, default=20, help="ms after each cycle (20)")
    footprint.add_kept_alive_options(ap)
    args = ap.parse_args()
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        print("cold: one CPU only: the sink shares it, and the figures mean less",
              file=sys.stderr)
    setup = footprint.kept_alive_setup("cold", args.cases, args.build_dir, args.no_build)
    if setup is None:
        return 2
    cases, bins = setup
    results = {}
    try:
        with footprint.test_world("cold") as (certs, env):
            os.sched_setaffinity(0, {cpus[0]})  # the sink, started below, inherits it
            for case in cases:
                sink = footprint.Sink(case, certs)
                try:
                    rounds = {True: [], False: []}
                    for k in range(args.rounds):
                        for evict in random.sample([True, False], 2):
                            footprint.log(f"{case}: round {k + 1} of {args.rounds}, "
                                          f"{'evicting' if evict else 'warm'} ...")
                            rounds[evict].append(
                                one_round(bins, case, sink, dict(env, **sink.env), args.cycles,
                                          args.pause, cpus[-1], evict))
                    results[case] = rounds
                finally:
                    sink.stop()
    except (RuntimeError, subprocess.SubprocessError) as e:
        print(f"cold: {e}", file=sys.stderr)
        return 2

    print(f"CPU us per report cycle, {args.pause} ms pause after each cycle, both programs and "
          f"the evicting process on one CPU; medians of {args.rounds} rounds of {args.cycles} "
          "cycles")
    print()
    print(f"{'case':<24}{'caches':<10}{'probe':>10}{'curl-min':>10}{'ratio':>8}   "
          "rounds (probe/curl-min); ratio: the median of the rounds' own")
    for case, rounds in results.items():
        for evict in (False, True):
            med = {p: statistics.median(r[p] for r in rounds[evict]) for p in PROGS}
            # A round's load moves both programs alike: its own ratio is steadier.
            ratio = statistics.median(r["probe"] / r["curl"] for r in rounds[evict])
            each = ", ".join(f"{r['probe']:.0f}/{r['curl']:.0f}" for r in rounds[evict])
            print(f"{footprint.CASE_TITLE[case]:<24}{'evicted' if evict else 'warm':<10}"
                  f"{med['probe']:>10.1f}{med['curl']:>10.1f}{ratio:>7.2f}x   {each}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
