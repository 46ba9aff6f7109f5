#!/usr/bin/env python3
"""Soak: the test binary, with its cycle waits and exchange limits shortened,
runs for many cycles against blackbox/hostile.py's server and proc root.

Checks that reports keep coming (no gap between two report exchanges longer
than the limits allow), that nothing is printed after the start-up line,
that every report body is a well-formed record, that resident memory and the
open descriptors stay flat after warm-up, and that the process never dies.

By hand:  python3 blackbox/soak.py --cycles 100000 [--binary build-x/qorva-agent-test]
CI runs a short form through blackbox/test_soak.py."""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hostile import MODES, HostileServer, ProcScript  # noqa: E402
from support import AGENT_TEST, Agent  # noqa: E402
from testbed import open_fds, process_status  # noqa: E402

MIB = 1 << 20


def median(values):
    v = sorted(values)
    return v[len(v) // 2]


def is_sanitized(binary):
    """True for a build with AddressSanitizer (its runtime is linked in)."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def proc_status(pid):
    """(VmRSS, VmHWM) in bytes."""
    status = process_status(pid)
    return int(status.get("VmRSS", 0)) * 1024, int(status.get("VmHWM", 0)) * 1024


class Sampler:
    """Takes (cycle, rss, fds) when every `every`-th exchange starts: the
    probe is then waiting for the answer, the same point of its cycle each
    time, which keeps the samples comparable."""

    def __init__(self, every):
        self.every = every
        self.pid = None
        self.samples = []

    def __call__(self, cycle):
        if self.pid is None or cycle % self.every:
            return
        try:
            rss, hwm = proc_status(self.pid)
            self.samples.append((cycle, rss, hwm, open_fds(self.pid)))
        except OSError:
            pass


class Soak:
    def __init__(self, cycles, binary=AGENT_TEST, request_ms=200, cpu_ms=1, pause_ms=1, seed=1,
                 sanitized=None, progress=None):
        self.cycles = cycles
        self.binary = binary
        self.request_ms = request_ms
        self.cpu_ms = cpu_ms
        self.pause_ms = pause_ms
        self.seed = seed
        self.sanitized = is_sanitized(binary) if sanitized is None else sanitized
        self.progress = progress
        # The longest one exchange may take: ten requests, each within the bound.
        self.exchange_bound = 10 * request_ms / 1000.0
        # Gap allowed between two exchange starts: the cycle's waits, the
        # exchange bound, and slack for a loaded machine (more under ASan).
        self.gap_bound = (cpu_ms + pause_ms) / 1000.0 + self.exchange_bound + \
            (6.0 if self.sanitized else 3.0)
        # Resident memory may grow this much from the 10 % mark to the end.
        self.rss_tolerance = (8 if self.sanitized else 1) * MIB
        self.fd_slack = 2

    def env(self):
        env = {
            "QORVA_TEST_CPU_INTERVAL_MS": str(self.cpu_ms),
            "QORVA_TEST_PAUSE_MS": str(self.pause_ms),
            "QORVA_TEST_CONNECT_MS": str(self.request_ms),
            "QORVA_TEST_TLS_MS": str(self.request_ms),
            "QORVA_TEST_REQUEST_MS": str(self.request_ms),
        }
        if self.sanitized:
            # A small quarantine: freed memory is reused sooner, so that resident
            # memory reflects what the probe holds (use after free is still caught
            # within the quarantine's reach).
            opts = [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=4",
                    "thread_local_quarantine_size_kb=64", "detect_leaks=0"]
            env["ASAN_OPTIONS"] = ":".join(o for o in opts if o)
            if os.environ.get("UBSAN_OPTIONS"):
                env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]
        return env

    def run(self):
        """Runs the soak; returns a dict of figures, with "failures" (a list
        of texts, empty when every check held)."""
        # In memory where possible: files rewritten every cycle on a disk file
        # system cost the server more than a cycle of the probe.
        shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        root = tempfile.mkdtemp(prefix="qorva-soak-proc-", dir=shm)
        # Started as root, the probe reads it as the account it switches to.
        os.chmod(root, 0o755)
        sampler = Sampler(max(1, self.cycles // 1000))
        proc = ProcScript(root, self.seed)

        def on_cycle(k):
            sampler(k)
            proc.apply(k)

        server = HostileServer(on_cycle=on_cycle)
        failures = []
        agent = None
        started = time.monotonic()
        try:
            agent = Agent(["-id", "soak-node", "-server", server.url], env=dict(self.env(),
                          HOST_PROC=root), binary=self.binary)
            sampler.pid = agent.pid
            last_count, last_change = 0, time.monotonic()
            next_progress = started + 30
            while server.cycles < self.cycles:
                try:
                    time.sleep(0.1)
                except KeyboardInterrupt:  # stopped by hand: report what ran
                    failures.append("interrupted after %d cycles" % server.cycles)
                    break
                now = time.monotonic()
                if not agent.running():
                    failures.append("probe died with status %s after %d cycles"
                                    % (agent.proc.returncode, server.cycles))
                    break
                if server.cycles != last_count:
                    last_count, last_change = server.cycles, now
                elif now - last_change > self.gap_bound + 10:
                    failures.append("no report for %.1f s after %d cycles (mode %s)"
                                    % (now - last_change, server.cycles, server.mode))
                    break
                if self.progress and now >= next_progress:
                    next_progress = now + 30
                    s = sampler.samples[-1] if sampler.samples else (0, 0, 0, 0)
                    self.progress("%7.0f s  %d cycles  rss %.2f MiB  fds %d"
                                  % (now - started, server.cycles, s[1] / MIB, s[3]))
            wall = time.monotonic() - started
            alive = agent.running()
        finally:
            if agent is not None:
                agent.kill()
            server.stop()
            proc.stop()
            shutil.rmtree(root, True)

        figures = self.figures(server, sampler.samples, agent, proc, wall, alive, failures)
        return figures

    def figures(self, server, samples, agent, proc, wall, alive, failures):
        f = {"cycles": server.cycles, "requests": server.requests,
             "connections": server.connections, "wall_s": wall,
             "sanitized": self.sanitized, "request_ms": self.request_ms,
             "cycle_by_mode": dict(server.cycle_by_mode),
             "requests_by_mode": dict(server.requests_by_mode),
             "proc_kinds": dict(proc.kinds), "failures": failures}
        if alive is False and not any("died" in x for x in failures):
            failures.append("probe died")

        # Output: the start-up line and nothing else.
        out, err = agent.stdout, agent.stderr
        f["stdout"], f["stderr"] = out, err
        if out.count(b"\n") != 1 or not out.endswith(b"\n"):
            failures.append("stdout is not exactly the start-up line: %r" % out[:500])
        if err:
            failures.append("stderr not empty: %r" % err[:2000])

        if server.bad_body_count:
            failures.append("%d malformed report bodies, first: %r"
                            % (server.bad_body_count, server.bad_bodies))
        # Requests outside any redirect chain, recorded for the report: a
        # request that the server took up only after the probe had given up
        # on it (its bound passed) is counted in the next exchange.
        f["strays"] = list(server.strays)
        if server.handler_errors:
            failures.append("server handler errors: %r" % server.handler_errors)

        # Reports keep coming: the largest gap between two exchange starts,
        # and exchanges per wall-clock second.
        times = server.cycle_times
        gaps = [(times[i + 1] - times[i], i) for i in range(len(times) - 1)]
        if gaps:
            by_mode = {}
            for g, i in gaps:
                total, top, count = by_mode.get(MODES[i % len(MODES)], (0.0, 0.0, 0))
                by_mode[MODES[i % len(MODES)]] = (total + g, max(top, g), count + 1)
            f["cycle_ms_by_mode"] = {m: (1000 * t / c, 1000 * top) for m, (t, top, c) in
                                     by_mode.items()}
            gap, at = max(gaps)
            f["max_gap_s"] = gap
            f["max_gap_mode"] = MODES[at % len(MODES)]
            if gap > self.gap_bound:
                failures.append("gap of %.2f s after exchange %d (%s), bound %.2f s"
                                % (gap, at, f["max_gap_mode"], self.gap_bound))
        if len(times) > 1:
            per_second = {}
            for t in times:
                s = int(t - times[0])
                per_second[s] = per_second.get(s, 0) + 1
            last = int(times[-1] - times[0])
            counts = [per_second.get(s, 0) for s in range(last)]  # whole seconds only
            if counts:
                f["per_second_min"] = min(counts)
                f["per_second_max"] = max(counts)
                f["per_second_mean"] = sum(counts) / len(counts)
                f["empty_seconds"] = counts.count(0)

        # Memory and descriptors flat after warm-up.
        f["samples"] = len(samples)
        f["sample_list"] = samples
        if len(samples) >= 10:
            n = server.cycles
            first = samples[0]
            mark = next(s for s in samples if s[0] >= n // 10)
            end = samples[-1]
            later = [s for s in samples if s[0] >= mark[0]]
            tail = [s for s in samples if s[0] >= n * 9 // 10] or [end]
            f["rss_start"], f["rss_10pct"], f["rss_end"] = first[1], mark[1], end[1]
            f["rss_max_after_10pct"] = max(s[1] for s in later)
            f["hwm_end"] = end[2]
            f["fds_start"], f["fds_10pct"], f["fds_end"] = first[3], mark[3], end[3]
            f["fds_max"] = max(s[3] for s in samples)
            f["fds_max_after_10pct"] = max(s[3] for s in later)
            # Transient buffers (a huge proc line, 100 KB of header lines)
            # make single samples jump; a leak moves the median. Compare the
            # median of a stretch after warm-up with the last tenth's. Warm-up
            # (the allocator settling after the rarer, larger buffers) takes a
            # few hundred cycles: the stretch starts at the 10 % mark, but not
            # before cycle 1,000 (half of a short run).
            warm = max(n // 10, min(1000, n // 2))
            early = [s[1] for s in samples if warm <= s[0] < warm + max(n // 10, 200)] or [mark[1]]
            f["rss_warm_cycle"] = warm
            f["rss_median_early"] = median(early)
            f["rss_median_tail"] = median([s[1] for s in tail])
            growth = f["rss_median_tail"] - f["rss_median_early"]
            f["rss_growth"] = growth
            if growth > self.rss_tolerance:
                failures.append("resident memory grew %.2f MiB (median %.2f MiB after the 10%% "
                                "mark, %.2f MiB in the last tenth); tolerance %.2f MiB"
                                % (growth / MIB, f["rss_median_early"] / MIB,
                                   f["rss_median_tail"] / MIB, self.rss_tolerance / MIB))
            warm_fds = max(s[3] for s in samples if s[0] <= mark[0])
            if f["fds_max_after_10pct"] > warm_fds + self.fd_slack:
                failures.append("open descriptors grew from %d to %d"
                                % (warm_fds, f["fds_max_after_10pct"]))
        else:
            failures.append("too few memory samples (%d)" % len(samples))

        if server.cycles >= len(MODES):
            missing = [m for m in MODES if not server.cycle_by_mode.get(m)]
            if missing:
                failures.append("modes never served: %s" % missing)
        return f


def print_figures(f, out=sys.stdout):
    p = lambda *a: print(*a, file=out)  # noqa: E731
    p("soak: %d cycles, %d requests, %d connections in %.1f s (%.2f ms per cycle)%s"
      % (f["cycles"], f["requests"], f["connections"], f["wall_s"],
         1000 * f["wall_s"] / max(1, f["cycles"]), " under ASan" if f["sanitized"] else ""))
    if "rss_start" in f:
        p("RSS MiB: start %.2f, 10%% %.2f, end %.2f, max after 10%% %.2f; median after warm-up "
          "(cycle %d) %.2f, last tenth %.2f, growth %+.3f; peak (VmHWM) %.2f"
          % (f["rss_start"] / MIB, f["rss_10pct"] / MIB, f["rss_end"] / MIB,
             f["rss_max_after_10pct"] / MIB, f["rss_warm_cycle"], f["rss_median_early"] / MIB,
             f["rss_median_tail"] / MIB, f["rss_growth"] / MIB, f["hwm_end"] / MIB))
        p("fds: start %d, 10%% %d, end %d, max %d (after 10%%: %d)"
          % (f["fds_start"], f["fds_10pct"], f["fds_end"], f["fds_max"],
             f["fds_max_after_10pct"]))
    if "max_gap_s" in f:
        p("largest gap between reports %.3f s (after a '%s' exchange); per second min %d, "
          "mean %.1f, max %d, empty seconds %d"
          % (f["max_gap_s"], f["max_gap_mode"], f.get("per_second_min", 0),
             f.get("per_second_mean", 0), f.get("per_second_max", 0), f.get("empty_seconds", 0)))
    p("%-16s %9s %9s %12s %12s" % ("mode", "cycles", "requests", "mean ms", "max ms"))
    for m in MODES:
        mean, top = f.get("cycle_ms_by_mode", {}).get(m, (0, 0))
        p("%-16s %9d %9d %12.1f %12.1f" % (m, f["cycle_by_mode"].get(m, 0),
                                          f["requests_by_mode"].get(m, 0), mean, top))
    p("proc file kinds: " + ", ".join("%s %d" % kv for kv in sorted(f["proc_kinds"].items())))
    if f.get("strays"):
        p("requests outside a redirect chain (cycle, mode, method, target, connection, "
          "seconds into the exchange): %r" % f["strays"][:5])
    p("result: " + ("OK" if not f["failures"] else "FAILED"))
    for x in f["failures"]:
        p("  - " + x)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cycles", type=int, default=100000)
    ap.add_argument("--binary", default=AGENT_TEST, help="the test binary (qorva-agent-test)")
    ap.add_argument("--request-ms", type=int, default=200,
                    help="per-request bound (also connect and TLS limits)")
    ap.add_argument("--cpu-ms", type=int, default=1)
    ap.add_argument("--pause-ms", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trace", help="write the memory samples (cycle rss hwm fds) to this file")
    args = ap.parse_args()
    soak = Soak(args.cycles, binary=args.binary, request_ms=args.request_ms, cpu_ms=args.cpu_ms,
                pause_ms=args.pause_ms, seed=args.seed,
                progress=lambda s: print(s, file=sys.stderr, flush=True))
    f = soak.run()
    print_figures(f)
    if args.trace:
        with open(args.trace, "w") as out:
            for sample in f["sample_list"]:
                out.write("%d %d %d %d\n" % sample)
    return 1 if f["failures"] else 0


if __name__ == "__main__":
    sys.exit(main())
