#!/usr/bin/env python3
"""What a memory page first touched after a sleep costs on this machine.

bench_page_cost processes run side by side, each reading one byte of N
distinct 4 KiB pages after every wake-up, or of N distinct 64-byte lines
packed into N/64 pages, with the sleeps of the probe's cycle (1 s, then
4 s) or shorter ones. CPU per wake-up comes from /proc/PID/schedstat over
the window; a variant's cost per page (or line) is its CPU per wake-up less
that of the variant touching nothing with the same sleeps, divided by N. On a virtual machine a page can cost
microseconds once the process has slept for a second: far more than the
instructions of reading it, and far more than after a pause of milliseconds.
That is why bench/pages.py counts the pages a report cycle touches.

  bench/page_cost.py                  the default variants, 60 s (about 70 s)
  bench/page_cost.py --seconds 120 --no-build --build-dir build

Information only: it holds no target.
"""
import argparse
import os
import subprocess
import sys
import time

import footprint  # the build

# (what, count, sleeps in ms)
VARIANTS = [
    ("pages", 0, (1000, 4000)),
    ("pages", 200, (1000, 4000)),
    ("lines", 200, (1000, 4000)),
    ("pages", 0, (20, 20)),
    ("pages", 200, (20, 20)),
    ("pages", 0, (200, 200)),
    ("pages", 200, (200, 200)),
]


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def wakeups(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60, help="measuring window (60)")
    ap.add_argument("--build-dir", default=os.path.join(footprint.REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true")
    args = ap.parse_args()
    prog = os.path.join(args.build_dir, "bench", "bench_page_cost")
    if not args.no_build:
        footprint.log("building ...")
        footprint.build(args.build_dir)
        subprocess.run(["ninja", "-C", args.build_dir, "bench_page_cost"], check=True,
                       stdout=subprocess.DEVNULL)
    procs = []
    try:
        for what, count, sleeps in VARIANTS:
            procs.append(subprocess.Popen([prog, what, str(count)] + [str(s) for s in sleeps]))
            time.sleep(0.3)  # so that the wake-ups do not line up
        time.sleep(6)  # past the first touches
        before = [(cpu_ns(p.pid), wakeups(p.pid)) for p in procs]
        footprint.log(f"measuring for {args.seconds:.0f} s ...")
        time.sleep(args.seconds)
        after = [(cpu_ns(p.pid), wakeups(p.pid)) for p in procs]
    finally:
        for p in procs:
            p.kill()
            p.wait()

    per_wakeup = []
    for (c0, w0), (c1, w1) in zip(before, after):
        per_wakeup.append((c1 - c0) / 1000 / max(w1 - w0, 1))
    base = {}
    for (what, count, sleeps), us in zip(VARIANTS, per_wakeup):
        if count == 0:
            base[sleeps] = us
    print(f"CPU per wake-up, {args.seconds:.0f} s, all variants side by side")
    print(f"{'sleeps (ms)':<14}{'touched':<28}{'us per wake-up':>16}{'us per page or line':>22}")
    for (what, count, sleeps), us in zip(VARIANTS, per_wakeup):
        if count == 0:
            touched = "nothing"
        elif what == "pages":
            touched = f"{count} pages"
        else:
            touched = f"{count} lines in {-(-count // 64)} pages"
        extra = f"{(us - base[sleeps]) / count:>22.2f}" if count else ""
        print(f"{'/'.join(str(s) for s in sleeps):<14}{touched:<28}{us:>16.1f}{extra}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
