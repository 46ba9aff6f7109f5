#!/usr/bin/env python3
"""Footprint benchmark: what the probe costs the host, against two floors.

  raw-c     bench/reference/raw_probe.c: plain C readings, snprintf JSON, POST
            over one kept-alive raw TCP socket (HTTP only): the physical floor.
  curl-min  bench/reference/curl_min.c: the same readings and the smallest
            libcurl program that makes the same POST: the floor for anything
            built on libcurl.
  probe     fast mode: bench_cycle_fast (the probe's cycle code with both waits
            at zero); real mode: the release binary qorva-agent. Both confine
            themselves as the probe does after start-up.
  open      the same probe with QORVA_CONFINE=0 (no confinement), for the
            cost of confinement side by side.

Two measurements, one run, one table:
  fast mode  thousands of cycles back to back against a local sink; CPU
             microseconds per cycle over a warm window (getrusage), resident
             memory and open fds at checkpoints across the window.
  real mode  the real binaries at their 5 s cycle, side by side, in rounds
             each started in a new order; CPU per cycle (median of the
             rounds) from /proc/PID/task/*/schedstat (ns), VmRSS and VmHWM from
             status, Pss and private memory from smaps_rollup, threads, fds;
             start-up CPU and memory up to the first report.

Cases: HTTP kept alive (server answers 204), HTTPS kept alive, HTTP/2 (TLS,
ALPN h2), HTTPS against a server answering with a body (a new connection
and TLS handshake for every report), the same with SSL_CERT_DIR set as well,
and HTTPS kept alive through an HTTPS proxy (CONNECT). Every server is local
(127.0.0.1); the TLS ones use the test PKI's CA, added to the system bundle
and handed to every client through SSL_CERT_FILE; SSL_CERT_DIR is removed
except where the case sets it.

  bench/footprint.py            full run, about 13 minutes
  bench/footprint.py --quick    about 5 minutes
  bench/footprint.py --cases http,https   only those cases (any run length)
  bench/footprint.py --smoke    well under a minute: checks that every part
                                still runs; its figures mean nothing
"""
import argparse
import contextlib
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

sys.path.insert(0, os.path.join(REPO, "blackbox"))
import testbed  # noqa: E402  (the test PKI, free ports, process status)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# How long each kind of run measures: CPU rounds per program and their
# cycles (per case), the long run for growth, start-up rounds, the seconds
# of real mode and the rounds they are split into.
RUN_LENGTHS = {
    "full": {"rounds": 9, "cycles": 3000, "h2_cycles": 900, "body_cycles": 500,
             "dir_cycles": 50, "long_cycles": 10000, "long_body_cycles": 2000,
             "long_dir_cycles": 500,
             "startup_rounds": 9, "real_seconds": 300, "real_rounds": 3},
    "quick": {"rounds": 3, "cycles": 1000, "h2_cycles": 900, "body_cycles": 300,
              "dir_cycles": 20, "long_cycles": 2000, "long_body_cycles": 1000,
              "long_dir_cycles": 200,
              "startup_rounds": 3, "real_seconds": 60, "real_rounds": 1},
    "smoke": {"rounds": 1, "cycles": 20, "h2_cycles": 20, "body_cycles": 10,
              "dir_cycles": 10, "long_cycles": 40, "long_body_cycles": 20,
              "long_dir_cycles": 20,
              "startup_rounds": 1, "real_seconds": 8, "real_rounds": 1},
}


# --------------------------------------------------------------------------
# Build

def build(build_dir, harden=True):
    # A Release build with Debian's hardening flags, as the packages are built
    # (the floors too).
    cfg = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DQORVA_BUILD_BENCH=ON",
           "-DQORVA_BUILD_TESTS=OFF", "-DQORVA_TEST_BINARY=OFF", "-DQORVA_BUILD_FUZZ=OFF",
           "-DQORVA_WERROR=OFF", "-DQORVA_SANITIZE=OFF", "-DCMAKE_BUILD_TYPE=Release",
           "-DQORVA_HARDEN=%s" % ("ON" if harden else "OFF")]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir, "qorva-agent", "bench_raw_probe", "bench_curl_min",
                    "bench_cycle_fast"], check=True, stdout=subprocess.DEVNULL)
    return {
        "agent": os.path.join(build_dir, "qorva-agent"),
        "fast": os.path.join(build_dir, "bench", "bench_cycle_fast"),
        "raw": os.path.join(build_dir, "bench", "bench_raw_probe"),
        "curl": os.path.join(build_dir, "bench", "bench_curl_min"),
    }


# --------------------------------------------------------------------------
# Certificates and servers

def make_certs(tmp):
    """The test PKI (its server certificate names 127.0.0.1 and
    collector.test), a trust bundle
    and the HTTP/2 server's document root. The caller removes certs["pki"]."""
    pki = testbed.Pki()
    # Started as root, the probe reads the bundle as the account it switches to.
    os.chmod(tmp, 0o755)
    # The system trust store plus the local CA: a client parses a store of
    # realistic size, as it would against a real server.
    bundle = os.path.join(tmp, "bundle.crt")
    with open(bundle, "wb") as out:
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
        with open(pki.path("ca.pem"), "rb") as f:
            out.write(f.read())
    h2root = os.path.join(tmp, "h2root")
    os.makedirs(h2root, exist_ok=True)
    open(os.path.join(h2root, "report"), "w").close()  # 200, Content-Length 0
    return {"cert": pki.path("server.pem"), "key": pki.path("server.key"),
            "bundle": bundle, "h2root": h2root, "pki": pki}


class Sink:
    """One local server; counts the requests it gets and when they came."""

    def __init__(self, case, certs):
        # A case's server kind, and what the case adds to the environment.
        kind = {"https-dir": "https-body", "https-proxy": "https"}.get(case, case)
        self.env = {"SSL_CERT_DIR": SYSTEM_CERT_DIR} if case == "https-dir" else {}
        self.proxy = None
        self.kind = kind  # "http", "https", "h2", "https-body"
        self.times = []
        self.conns = set()
        self.lock = threading.Lock()
        if kind == "h2":
            self.port = testbed.free_port()
            cmd = ["nghttpd", "-v", "-a", "127.0.0.1", "-d", certs["h2root"], str(self.port),
                   certs["key"], certs["cert"]]
        else:
            cmd = [sys.executable, os.path.join(HERE, "reference", "sink.py"), "--log"]
            if kind != "http":
                cmd += ["--tls", certs["cert"], certs["key"]]
            if kind == "https-body":
                cmd += ["--body"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        if kind != "h2":
            first = self.proc.stdout.readline().split()
            if len(first) != 2 or first[0] != "PORT":
                raise RuntimeError("sink did not start")
            self.port = int(first[1])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not testbed.wait_port(self.port):
            raise RuntimeError(f"server on port {self.port} did not come up")
        scheme = "http" if kind == "http" else "https"
        self.url = f"{scheme}://127.0.0.1:{self.port}/report"
        if case == "https-proxy":
            # Loopback targets never go through a proxy: a name that only
            # the proxy maps (to 127.0.0.1), and that the certificate carries.
            self.proxy = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "reference", "sink.py"), "--proxy", "--tls",
                 certs["cert"], certs["key"]], stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True, bufsize=1)
            first = self.proxy.stdout.readline().split()
            if len(first) != 2 or first[0] != "PORT":
                raise RuntimeError("proxy did not start")
            pport = int(first[1])
            if not testbed.wait_port(pport):
                raise RuntimeError(f"proxy on port {pport} did not come up")
            self.url = f"https://collector.test:{self.port}/report"
            self.env = {"HTTPS_PROXY": f"https://127.0.0.1:{pport}"}

    def _read(self):
        for line in self.proc.stdout:
            if self.kind == "h2":
                if "recv HEADERS frame" not in line:
                    continue
                conn = line.split("]", 1)[0]
            elif line.startswith("R "):
                conn = line.split()[2]
            else:
                continue
            with self.lock:
                self.times.append(time.monotonic())
                self.conns.add(conn)

    def requests(self):
        with self.lock:
            return len(self.times), len(self.conns)

    def request_time(self, k):
        with self.lock:
            return self.times[k - 1] if len(self.times) >= k else None

    def reset(self):
        with self.lock:
            self.times.clear()
            self.conns.clear()

    def stop(self):
        stop_proc(self.proc)
        if self.proxy:
            stop_proc(self.proxy)


def stop_proc(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# --------------------------------------------------------------------------
# /proc snapshots

def snapshot(pid):
    cpu_ns = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    cpu_ns += int(f.read().split()[0])
            except OSError:
                pass
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime + stime, dead threads included
        fds = testbed.open_fds(pid)
        status = testbed.process_status(pid)
        rollup = testbed.proc_fields(f"/proc/{pid}/smaps_rollup")
    except OSError:
        return None
    return {
        "t": time.monotonic(),
        "cpu_ns": cpu_ns,
        "ticks": ticks,
        "rss_kb": int(status.get("VmRSS", 0)),
        "hwm_kb": int(status.get("VmHWM", 0)),
        "pss_kb": int(rollup.get("Pss", 0)),
        "private_kb": int(rollup.get("Private_Clean", 0)) + int(rollup.get("Private_Dirty", 0)),
        "threads": int(status.get("Threads", 0)),
        "fds": fds,
    }


# --------------------------------------------------------------------------
# Fast mode

CASES = ["http", "https", "h2", "https-body", "https-dir", "https-proxy"]
CASE_TITLE = {"http": "HTTP keep-alive (204)", "https": "HTTPS keep-alive (204)",
              "h2": "HTTP/2 over TLS", "https-body": "HTTPS, answer with body",
              "https-dir": "... and SSL_CERT_DIR set", "https-proxy": "HTTPS via HTTPS proxy"}
NEW_CONN = ("https-body", "https-dir")  # a new connection for every report
SYSTEM_CERT_DIR = "/etc/ssl/certs"


def programs_for(case):
    return ["raw", "curl", "probe", "open"] if case == "http" else ["curl", "probe", "open"]


def prog_env(prog, env):
    """The environment of a program: "open" is the probe without confinement."""
    return dict(env, QORVA_CONFINE="0") if prog == "open" else env


@contextlib.contextmanager
def test_world(tool):
    """For the scripts beside this one: a temporary home and the test PKI.
    Yields (certs, env): env holds only PATH, HOME and SSL_CERT_FILE (the
    system bundle with the test CA appended), so that no inherited variable
    (SSL_CERT_DIR, a proxy) decides what is measured. Removed afterwards."""
    tmp = tempfile.mkdtemp(prefix=f"qorva-{tool}-")
    certs = None
    try:
        certs = make_certs(tmp)
        yield certs, {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
                      "SSL_CERT_FILE": certs["bundle"]}
    finally:
        if certs:
            certs["pki"].remove()
        shutil.rmtree(tmp, ignore_errors=True)


def add_kept_alive_options(ap):
    """The options of kept_alive_setup, for an argparse parser."""
    ap.add_argument("--cases", default="http,https", help="http,https (footprint.py's names)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true")


def kept_alive_setup(tool, cases_text, build_dir, no_build):
    """For the scripts that run the probe's fast cycle and curl-min's, HTTP and
    HTTPS kept alive: (cases, programs), or None (said why on stderr) when a
    case is unknown. The programs are built (release, hardened) unless
    no_build, which takes them as build_dir has them."""
    cases = [c for c in cases_text.split(",") if c]
    for c in cases:
        if c not in ("http", "https"):
            print(f"{tool}: no such case: {c} (http, https)", file=sys.stderr)
            return None
    if no_build:
        return cases, {"fast": os.path.join(build_dir, "bench", "bench_cycle_fast"),
                       "curl": os.path.join(build_dir, "bench", "bench_curl_min")}
    log("building (release, hardened) ...")
    return cases, build(build_dir)


def fast_cmd(bins, prog, case, url, cycles, warm=None, pause_ms=0):
    warm = warm or max(cycles // 10, 1)
    fast = ["--fast", str(cycles), "--warm", str(warm), "--pause", str(pause_ms)]
    if prog in ("probe", "open"):
        return [bins["fast"]] + fast + [url, "bench-node"]
    if prog == "raw":
        return [bins["raw"]] + fast + [url, "bench-node"]
    mode = "new" if case in NEW_CONN else "keep"
    return [bins["curl"]] + fast + ["--mode", mode, url, "bench-node"]


def fast_once(bins, prog, case, sink, env, cycles):
    sink.reset()
    cmd = fast_cmd(bins, prog, case, sink.url, cycles)
    out = subprocess.run(cmd, env=prog_env(prog, env), capture_output=True, text=True, timeout=1800)
    line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else ""
    if out.returncode != 0 or not line:
        raise RuntimeError(f"{' '.join(cmd)} failed: {out.stderr.strip()}")
    r = json.loads(line)
    settle = time.monotonic() + 5  # the sink logs a little behind
    while sink.requests()[0] < r["ok"] and time.monotonic() < settle:
        time.sleep(0.05)
    time.sleep(0.1)
    r["sink_requests"], r["sink_conns"] = sink.requests()
    return r


def run_fast(bins, certs, env, lengths):
    """CPU: many short rounds, the programs of a case in turn; a program's
    figure is its best round (the least disturbed by other work on the
    machine), the median is kept beside it. Growth: one long run per
    program and case, resident memory and fds at checkpoints."""
    rounds = lengths["rounds"]
    results = {}
    for case in CASES:
        # The HTTP/2 server ends a connection after about a thousand reset
        # streams: CPU rounds stay below that.
        cpu_cycles = {"h2": lengths["h2_cycles"], "https-body": lengths["body_cycles"],
                      "https-dir": lengths["dir_cycles"]}.get(case, lengths["cycles"])
        long_cycles = {"https-body": lengths["long_body_cycles"],
                       "https-dir": lengths["long_dir_cycles"]}.get(case, lengths["long_cycles"])
        sink = Sink(case, certs)
        case_env = dict(env, **sink.env)
        try:
            for rep in range(rounds):
                progs = programs_for(case)
                if rep % 2:
                    progs = progs[::-1]
                for prog in progs:
                    r = fast_once(bins, prog, case, sink, case_env, cpu_cycles)
                    results.setdefault((case, prog), {"rounds": []})["rounds"].append(r)
                    log(f"  fast {case:10s} {prog:5s} round {rep + 1}: "
                        f"{r['cpu_us_per_cycle']:8.1f} us/cycle, ok {r['ok']}/{r['cycles']}, "
                        f"server saw {r['sink_requests']} requests on {r['sink_conns']} conns")
            for prog in [x for x in programs_for(case) if x != "open"]:
                r = fast_once(bins, prog, case, sink, case_env, long_cycles)
                results[(case, prog)]["long"] = r
                log(f"  fast {case:10s} {prog:5s} long run: RSS {r['rss_kb']} KiB, "
                    f"fds {r['fds']}, server saw {r['sink_requests']} requests on "
                    f"{r['sink_conns']} conns")
        finally:
            sink.stop()
    summary = {}
    for key, res in results.items():
        runs = res["rounds"]
        long = res.get("long")
        summary[key] = {
            "cpu_us": min(r["cpu_us_per_cycle"] for r in runs),
            "cpu_us_median": statistics.median(r["cpu_us_per_cycle"] for r in runs),
            "cpu_us_all": [r["cpu_us_per_cycle"] for r in runs],
            "cycles": runs[0]["cycles"],
            "rounds": len(runs),
            "ok": min(r["ok"] for r in runs),
            "conns": max(r["sink_conns"] for r in runs),
            "requests": min(r["sink_requests"] for r in runs),
        }
        if long:
            summary[key].update({
                "long_cycles": long["cycles"],
                "long_ok": long["ok"],
                "long_conns": long["sink_conns"],
                # After the warm-up: from the second checkpoint (28% of the
                # run) to the end; a leak keeps growing there.
                "rss_growth_kb": long["rss_kb"][-1] - long["rss_kb"][1],
                "fds_growth": long["fds"][-1] - long["fds"][0],
                "rss_kb": long["rss_kb"],
                "fds": long["fds"],
                "hwm_kb": long["hwm_kb"],
            })
    return summary


# --------------------------------------------------------------------------
# Start-up

def real_cmd(bins, prog, case, url):
    if prog in ("probe", "open"):
        return [bins["agent"], "-server", url, "-id", "bench-node"]
    if prog == "raw":
        return [bins["raw"], url, "bench-node"]
    return [bins["curl"], "--mode", "new" if case in NEW_CONN else "keep", url, "bench-node"]


def run_startup(bins, certs, env, lengths):
    """CPU and memory from exec to just after the first report, one process
    at a time, several rounds. A start-up is one short burst: the median
    round counts (the best round is kept beside it)."""
    reps = lengths["startup_rounds"]
    results = {}
    for case in CASES:
        sink = Sink(case, certs)
        try:
            for rep in range(reps):
                progs = programs_for(case)
                if rep % 2:
                    progs = progs[::-1]
                for prog in progs:
                    sink.reset()
                    proc = subprocess.Popen(real_cmd(bins, prog, case, sink.url),
                                            env=prog_env(prog, dict(env, **sink.env)),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    snap = None
                    try:
                        end = time.monotonic() + 15
                        while time.monotonic() < end and sink.requests()[0] == 0:
                            time.sleep(0.01)
                        if sink.requests()[0] > 0:
                            time.sleep(0.5)  # the answer is handled; the pause has begun
                            snap = snapshot(proc.pid)
                    finally:
                        stop_proc(proc)
                    if snap is None:
                        raise RuntimeError(f"start-up {case}/{prog}: no first report")
                    results.setdefault((case, prog), []).append(snap)
        finally:
            sink.stop()
    summary = {}
    for key, snaps in results.items():
        cpu = [s["cpu_ns"] / 1e6 for s in snaps]
        summary[key] = {"cpu_ms": statistics.median(cpu), "cpu_ms_best": min(cpu),
                        "rss_kb": max(s["rss_kb"] for s in snaps),
                        "hwm_kb": max(s["hwm_kb"] for s in snaps)}
        log(f"  start-up {key[0]:10s} {key[1]:5s}: median {statistics.median(cpu):.1f} ms CPU, "
            f"best {min(cpu):.1f} ms")
    return summary


# --------------------------------------------------------------------------
# Real mode

class RealRun:
    def __init__(self, case, prog, bins, certs, env):
        self.case, self.prog = case, prog
        self.sink = Sink(case, certs)
        self.cmd = real_cmd(bins, prog, case, self.sink.url)
        self.env = prog_env(prog, dict(env, **self.sink.env))
        self.proc = None
        self.snaps = {}

    def start(self):
        self.proc = subprocess.Popen(self.cmd, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.started = time.monotonic()

    def poll(self, settle):
        """Snapshots the process once per report, `settle` s after the report
        reached the server (the process is then in its pause)."""
        n, _ = self.sink.requests()
        if n == 0 or n in self.snaps:
            return
        t = self.sink.request_time(n)
        if time.monotonic() - t >= settle:
            s = snapshot(self.proc.pid)
            if s is not None:
                self.snaps[n] = s

    def stop(self):
        if self.proc:
            stop_proc(self.proc)
        self.sink.stop()

    def summary(self, warm=2):
        keys = sorted(self.snaps)
        if not keys:
            return None
        first = self.snaps[keys[0]] if keys[0] == 1 else None
        w = next((k for k in keys if k >= warm), None)
        last = self.snaps[keys[-1]]
        out = {
            "reports": self.sink.requests()[0],
            "conns": self.sink.requests()[1],
            "startup_cpu_ms": first["cpu_ns"] / 1e6 if first else None,
            "startup_rss_kb": first["rss_kb"] if first else None,
            "startup_hwm_kb": first["hwm_kb"] if first else None,
            "rss_kb": last["rss_kb"], "hwm_kb": last["hwm_kb"], "pss_kb": last["pss_kb"],
            "private_kb": last["private_kb"], "threads": last["threads"], "fds": last["fds"],
            "cpu_ms": None, "rss_growth_kb": None, "fds_growth": None,
        }
        if w is not None and keys[-1] > w:
            s0 = self.snaps[w]
            n = keys[-1] - w
            out["cpu_ms"] = (last["cpu_ns"] - s0["cpu_ns"]) / 1e6 / n
            out["ticks_ms"] = (last["ticks"] - s0["ticks"]) * 10.0 / n
            out["cycles"] = n
            g = next(k for k in keys if k >= max(w, keys[-1] // 3))
            out["rss_growth_kb"] = last["rss_kb"] - self.snaps[g]["rss_kb"]
            out["fds_growth"] = last["fds"] - self.snaps[g]["fds"]
            out["growth_cycles"] = keys[-1] - g
        return out


def run_real(bins, certs, env, seconds, rounds):
    """Real mode in `rounds` rounds of seconds/rounds each, every round with
    the processes started in a new order. Where a process's cycle falls among
    the others' decides how much of its CPU goes to refilling caches they
    emptied, and that stays the same for a whole round: two identical probes
    in one round differed by 15-20 %. A program's CPU per cycle is its median
    over the rounds; everything else comes from the last round."""
    order = random.Random(5)  # the same orders in every run
    per_round = []
    for k in range(rounds):
        if rounds > 1:
            log(f"  real mode, round {k + 1} of {rounds} ...")
        per_round.append(run_real_round(bins, certs, env, seconds / rounds, order))
    merged = {}
    for key, last in per_round[-1].items():
        cpus = [r[key]["cpu_ms"] for r in per_round
                if r.get(key) and r[key].get("cpu_ms") is not None]
        if last is not None and cpus:
            last = dict(last, cpu_ms=statistics.median(cpus), cpu_ms_rounds=cpus)
        merged[key] = last
    return merged


def run_real_round(bins, certs, env, seconds, order):
    runs = [RealRun(case, prog, bins, certs, env) for case in CASES
            for prog in programs_for(case)]
    order.shuffle(runs)
    try:
        # Staggered, so that the cycles of the processes do not line up.
        stagger = 5.0 / len(runs)
        for r in runs:
            r.start()
            t = time.monotonic()
            while time.monotonic() - t < stagger:
                for x in runs:
                    if x.proc:
                        x.poll(0.5)
                time.sleep(0.02)
        end = time.monotonic() + seconds
        next_note = time.monotonic() + 30
        while time.monotonic() < end:
            for r in runs:
                r.poll(0.5)
                if r.proc.poll() is not None:
                    raise RuntimeError(f"{' '.join(r.cmd)} exited with {r.proc.returncode}")
            if time.monotonic() >= next_note:
                left = int(end - time.monotonic())
                log(f"  real mode: {left} s left; reports so far: " +
                    ", ".join(f"{r.case}/{r.prog} {r.sink.requests()[0]}" for r in runs))
                next_note += 30
            time.sleep(0.05)
        return {(r.case, r.prog): r.summary() for r in runs}
    finally:
        for r in runs:
            r.stop()


# --------------------------------------------------------------------------
# Targets: one table, probe against curl-min in the same run

# A case measured against another case as well: the same exchange with
# only the trust set-up changed.
BASE_CASE = {"https-dir": "https-body"}


class CaseFigures:
    """One case's figures from every measurement: fp/fc fast mode (probe,
    curl-min), sp/sc start-up, rp/rc real mode (None where not measured);
    `real_run` tells whether real mode ran at all; `base` the figures of
    the case in BASE_CASE, else None."""

    def __init__(self, case, fast, startup, real):
        self.case = case
        self.title = CASE_TITLE[case]
        self.fp, self.fc = fast.get((case, "probe")), fast.get((case, "curl"))
        self.sp, self.sc = startup.get((case, "probe")), startup.get((case, "curl"))
        self.rp, self.rc = real.get((case, "probe")), real.get((case, "curl"))
        self.real_run = bool(real)
        self.base = (CaseFigures(BASE_CASE[case], fast, startup, real)
                     if case in BASE_CASE else None)


def target_real_cpu(f):
    if not f.real_run:
        return None
    rp, rc = f.rp, f.rc
    if not (rp and rc and rp["cpu_ms"] and rc["cpu_ms"]):
        return False, "not measured"
    r = rp["cpu_ms"] / rc["cpu_ms"]
    return r <= 1.10, f"{rp['cpu_ms']:.3f} / {rc['cpu_ms']:.3f} ms = {r:.2f}x"


def target_fast_cpu(f):
    if not (f.fp and f.fc):
        return None
    r = f.fp["cpu_us"] / f.fc["cpu_us"]
    return r <= 1.2, f"{f.fp['cpu_us']:.1f} / {f.fc['cpu_us']:.1f} us = {r:.2f}x"


def target_startup_cpu(f):
    if not (f.sp and f.sc):
        return None
    d = f.sp["cpu_ms"] - f.sc["cpu_ms"]
    return d <= 3.0, f"{f.sp['cpu_ms']:.1f} vs {f.sc['cpu_ms']:.1f} ms ({d:+.1f} ms)"


def target_memory_over_curl(key, limit_kb):
    """A check: the probe's real-mode memory figure `key` (KiB) at most
    `limit_kb` above curl-min's."""
    def check(f):
        if not (f.rp and f.rc):
            return None
        d = f.rp[key] - f.rc[key]
        return d <= limit_kb, (f"{f.rp[key] / 1024:.2f} vs {f.rc[key] / 1024:.2f} MiB "
                               f"({d:+d} KiB)")
    return check


def target_peak(f):
    if not (f.rp and f.rc):
        return None
    r = f.rp["hwm_kb"] / f.rp["rss_kb"]
    return r <= 1.05, f"VmHWM {f.rp['hwm_kb']} / VmRSS {f.rp['rss_kb']} KiB = {r:.3f}x"


def target_over_base(mode, key, limit):
    """A check: the probe's cycle CPU `key` in `mode` ("fast" or "real") at
    most `limit` times its figure in the base case (SSL_CERT_DIR against
    SSL_CERT_FILE alone: the trust store is read once either way)."""
    def check(f):
        if f.base is None:
            return None
        mine, base = (f.fp, f.base.fp) if mode == "fast" else (f.rp, f.base.rp)
        if mode == "real" and not f.real_run:
            return None
        if not (mine and base and mine.get(key) and base.get(key)):
            return None if mode == "fast" else (False, "not measured")
        r = mine[key] / base[key]
        return r <= limit, f"{mine[key]:.3f} / {base[key]:.3f} = {r:.2f}x"
    return check


def target_real_growth(f):
    rp = f.rp
    if not (rp and f.rc) or rp["rss_growth_kb"] is None:
        return None
    ok = rp["rss_growth_kb"] <= 16 and rp["fds_growth"] <= 0
    return ok, (f"RSS {rp['rss_growth_kb']:+d} KiB, fds {rp['fds_growth']:+d} over the "
                f"last {rp['growth_cycles']} cycles")


def target_fast_growth(f):
    fp, fc = f.fp, f.fc
    if not (fp and "rss_growth_kb" in fp):
        return None
    # Where the server forces new connections (the HTTP/2 server's GOAWAY),
    # libcurl's heap settles a little higher with each; the probe may grow
    # as much as the minimal libcurl program there.
    allowed = 16
    note = ""
    if fc and "rss_growth_kb" in fc and fp["long_conns"] > 1 and f.case not in NEW_CONN:
        allowed = max(16, fc["rss_growth_kb"] + 16)
        note = (f"; server forced {fp['long_conns'] - 1} reconnections, "
                f"curl-min grew {fc['rss_growth_kb']:+d} KiB")
    ok = fp["rss_growth_kb"] <= allowed and fp["fds_growth"] <= 0
    return ok, (f"RSS {fp['rss_growth_kb']:+d} KiB ({'/'.join(map(str, fp['rss_kb']))}), "
                f"fds {fp['fds_growth']:+d}{note}")


# (name, check): each check takes a case's CaseFigures and returns (met,
# detail), or None when the figures it needs were not measured. A name may
# use the figures, e.g. {f.fp[long_cycles]}.
TARGETS = [
    ("real cycle CPU <= 1.10x curl-min", target_real_cpu),
    ("fast cycle CPU <= 1.2x curl-min", target_fast_cpu),
    ("real cycle CPU <= 1.10x the SSL_CERT_FILE row (probe)",
     target_over_base("real", "cpu_ms", 1.10)),
    ("fast cycle CPU <= 1.10x the SSL_CERT_FILE row (probe)",
     target_over_base("fast", "cpu_us", 1.10)),
    ("start-up CPU <= curl-min + 3 ms", target_startup_cpu),
    ("Pss <= curl-min + 1 MiB", target_memory_over_curl("pss_kb", 1024)),
    ("RSS <= curl-min + 2 MiB", target_memory_over_curl("rss_kb", 2048)),
    ("peak <= 1.05x steady RSS", target_peak),
    ("no growth in real mode", target_real_growth),
    ("no growth over {f.fp[long_cycles]} fast cycles", target_fast_growth),
]


def evaluate_targets(fast, startup, real):
    """[(name, met, detail)] for every target and case that was measured."""
    rows = []
    for name, check in TARGETS:
        for case in CASES:
            f = CaseFigures(case, fast, startup, real)
            result = check(f)
            if result is not None:
                rows.append((f"{name.format(f=f)}, {f.title}",) + tuple(result))
    return rows


def delivery_problems(fast, real):
    """Sanity: every program must have delivered what it claims. The HTTP/2
    server ends a connection with GOAWAY after about a thousand reset
    streams; a report lost to that, and the new connection after it, are
    the server's doing."""
    problems = []
    for (case, prog), s in fast.items():
        allowed = s["cycles"] // 1000 + 1 if case == "h2" else 1
        lost = s["cycles"] - s["ok"]
        if lost > allowed - 1 or s["requests"] < s["cycles"] - lost:
            problems.append(f"fast {case}/{prog}: ok {s['ok']}, server saw {s['requests']} "
                            f"of {s['cycles']}")
        if case not in NEW_CONN and s["conns"] > allowed:
            problems.append(f"fast {case}/{prog}: {s['conns']} connections (expected 1)")
        if case in NEW_CONN and s["conns"] < s["cycles"]:
            problems.append(f"fast {case}/{prog}: {s['conns']} connections for {s['cycles']}")
    for (case, prog), s in fast.items():
        if "long_cycles" in s:
            allowed = s["long_cycles"] // 900 + 1 if case == "h2" else 0
            if s["long_cycles"] - s["long_ok"] > allowed:
                problems.append(f"fast long run {case}/{prog}: ok {s['long_ok']} of "
                                f"{s['long_cycles']}")
    for (case, prog), s in real.items():
        if s is None:
            problems.append(f"real {case}/{prog}: no report reached the server")
        elif case not in NEW_CONN and s["conns"] != 1:
            problems.append(f"real {case}/{prog}: {s['conns']} connections (expected 1)")
        elif case in NEW_CONN and s["conns"] != s["reports"]:
            problems.append(f"real {case}/{prog}: {s['conns']} connections for "
                            f"{s['reports']} reports")
        elif s.get("threads", 1) > 1:
            problems.append(f"real {case}/{prog}: {s['threads']} threads")
    return problems


# --------------------------------------------------------------------------
# Formatting

PROG_TITLE = {"raw": "raw-c", "curl": "curl-min", "probe": "probe", "open": "unconfined"}


def fmt(v, pattern="{:.1f}", none="-"):
    return none if v is None else pattern.format(v)


def mib(kb):
    return None if kb is None else kb / 1024.0


def format_report(fast, startup, real, run, seconds, targets, problems):
    lines = []
    p = lines.append
    with open("/proc/loadavg") as f:
        load = f.read().split()[2]
    p("")
    p(f"FOOTPRINT ({run} run; {os.cpu_count()} CPUs; kernel "
      f"{os.uname().release}; load average at the end {load})")
    p("")
    p("Fast mode: both waits zero; CPU us per cycle over the warm window, best round "
      "(median in brackets)")
    p(f"  {'case':26s} {'raw-c':>15s} {'curl-min':>15s} {'probe':>15s} {'unconfined':>15s} "
      f"{'probe/curl':>10s} {'rounds':>10s} {'long run':>8s} {'RSS growth KiB':>15s} "
      f"{'fd growth':>10s}")

    def cell(x):
        return "-" if not x else f"{x['cpu_us']:.1f} ({x['cpu_us_median']:.0f})"

    for case in CASES:
        row = {prog: fast.get((case, prog)) for prog in programs_for(case)}
        probe, curl = row.get("probe"), row.get("curl")
        if not (probe or curl):
            continue
        ratio = probe["cpu_us"] / curl["cpu_us"] if probe and curl else None
        progs = [x for x in programs_for(case)
                 if x != "open" and row[x] and "rss_growth_kb" in row[x]]
        growth = "/".join(str(row[x]["rss_growth_kb"]) for x in progs) or "-"
        fdg = "/".join(str(row[x]["fds_growth"]) for x in progs) or "-"
        rounds = f"{probe['rounds']}x{probe['cycles']}" if probe else "-"
        longc = str(probe.get("long_cycles", "-")) if probe else "-"
        p(f"  {CASE_TITLE[case]:26s} {cell(row.get('raw')):>15s} {cell(curl):>15s} "
          f"{cell(probe):>15s} {cell(row.get('open')):>15s} {fmt(ratio, '{:.2f}x'):>10s} "
          f"{rounds:>10s} {longc:>8s} {growth:>15s} {fdg:>10s}")
    p("  growth: long run, RSS from 28% of the run to the end, fds from 10% to the end, per "
      "program (raw-c/curl-min/probe or curl-min/probe)")
    p(f"  SSL_CERT_DIR row: {SYSTEM_CERT_DIR}; curl-min then sets a CA path and libcurl "
      "re-reads its CA file for every connection")
    p("")
    p("Start-up: exec to just after the first report (about 1 s in), one process at a time, "
      "median round (best round beside it)")
    p(f"  {'case':26s} {'program':10s} {'CPU ms':>7s} {'best':>7s} {'RSS MiB':>8s} "
      f"{'HWM MiB':>8s}")
    for case in CASES:
        for prog in programs_for(case):
            s = startup.get((case, prog))
            if s:
                p(f"  {CASE_TITLE[case]:26s} {PROG_TITLE[prog]:10s} {s['cpu_ms']:>7.1f} "
                  f"{s['cpu_ms_best']:>7.1f} {mib(s['rss_kb']):>8.2f} {mib(s['hwm_kb']):>8.2f}")
    p("")
    rounds = max((len(s.get("cpu_ms_rounds", [])) for s in real.values() if s), default=1)
    if rounds > 1:
        p(f"Real mode: 1 s CPU interval + 4 s pause, all side by side, {rounds} rounds of "
          f"{seconds / rounds:.0f} s, each started in a new order; memory at the last report "
          "of the last round")
    else:
        p(f"Real mode: 1 s CPU interval + 4 s pause, all side by side for {seconds} s; "
          "memory at the last report")
    p(f"  {'case':26s} {'program':10s} {'CPU ms':>7s} {'RSS MiB':>8s} {'HWM MiB':>8s} "
      f"{'Pss MiB':>8s} {'Priv MiB':>9s} {'thr':>4s} {'fds':>4s} {'reports':>8s} {'conns':>6s}"
      + ("  CPU ms by round" if rounds > 1 else ""))
    for case in CASES:
        for prog in programs_for(case):
            s = real.get((case, prog))
            if s is None:
                if real:
                    p(f"  {CASE_TITLE[case]:26s} {PROG_TITLE[prog]:10s} no reports")
                continue
            p(f"  {CASE_TITLE[case]:26s} {PROG_TITLE[prog]:10s} {fmt(s['cpu_ms'], '{:.3f}'):>7s} "
              f"{fmt(mib(s['rss_kb']), '{:.2f}'):>8s} "
              f"{fmt(mib(s['hwm_kb']), '{:.2f}'):>8s} {fmt(mib(s['pss_kb']), '{:.2f}'):>8s} "
              f"{fmt(mib(s['private_kb']), '{:.2f}'):>9s} {s['threads']:>4d} {s['fds']:>4d} "
              f"{s['reports']:>8d} {s['conns']:>6d}"
              + ("  " + "/".join(f"{c:.3f}" for c in s.get("cpu_ms_rounds", []))
                 if rounds > 1 else ""))
    p("  CPU ms: per cycle from the second report to the last, from schedstat (all threads)"
      + ("; the median of the rounds" if rounds > 1 else ""))
    p("")
    p("Confinement: the probe against itself with QORVA_CONFINE=0, in the same run "
      "(information, no target)")
    p(f"  {'case':26s} {'fast us/cycle':>22s} {'real ms/cycle':>24s} {'start-up ms':>22s}")

    def pair(a, b, key, pattern):
        if not (a and b and a.get(key) and b.get(key)):
            return "-"
        return (f"{pattern.format(a[key])} / {pattern.format(b[key])} "
                f"({a[key] / b[key]:.2f}x)")

    for case in CASES:
        p(f"  {CASE_TITLE[case]:26s} "
          f"{pair(fast.get((case, 'probe')), fast.get((case, 'open')), 'cpu_us', '{:.1f}'):>22s} "
          f"{pair(real.get((case, 'probe')), real.get((case, 'open')), 'cpu_ms', '{:.3f}'):>24s} "
          f"{pair(startup.get((case, 'probe')), startup.get((case, 'open')), 'cpu_ms', '{:.1f}'):>22s}")
    p("  confined / unconfined; fast mode best rounds, start-up medians")
    p("")

    p("Targets (probe against curl-min in the same run)")
    for name, ok, detail in targets:
        p(f"  {'PASS' if ok else 'MISS'}  {name:58s} {detail}")
    p("")
    if problems:
        p("Checks that failed (figures above may not mean what they say):")
        for x in problems:
            p(f"  {x}")
    else:
        p("Checks: every report reached its server (HTTP/2 fast mode: the server's GOAWAY "
          "every ~1000 reset streams aside); kept-alive cases used one connection, the body "
          "cases one per report; every process single-threaded.")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="short run (about 5 minutes)")
    ap.add_argument("--smoke", action="store_true",
                    help="a brief run that only checks that everything still runs")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true", help="use the binaries already built")
    ap.add_argument("--real-seconds", type=int, help="length of the real-mode run")
    ap.add_argument("--real-rounds", type=int,
                    help="rounds the real-mode run is split into, each in a new start order")
    ap.add_argument("--cases", help="only these cases, comma-separated (" + ",".join(CASES) + ")")
    ap.add_argument("--skip-fast", action="store_true")
    ap.add_argument("--skip-startup", action="store_true")
    ap.add_argument("--skip-real", action="store_true")
    ap.add_argument("--json", help="also write every figure to this file")
    ap.add_argument("--no-harden", action="store_true",
                    help="build without Debian's hardening flags (for a comparison)")
    args = ap.parse_args()
    if args.cases:
        wanted = args.cases.split(",")
        unknown = [c for c in wanted if c not in CASES]
        if unknown:
            sys.exit(f"footprint: no such case: {', '.join(unknown)} ({', '.join(CASES)})")
        CASES[:] = [c for c in CASES if c in wanted]

    for tool in ("cmake", "ninja", "openssl", "nghttpd"):
        if shutil.which(tool) is None:
            sys.exit(f"footprint: {tool} is needed (apt-get install cmake ninja-build openssl "
                     "nghttp2-server)")
    if not args.no_build:
        log("building ...")
    bins = build(args.build_dir, not args.no_harden) if not args.no_build else {
        "agent": os.path.join(args.build_dir, "qorva-agent"),
        "fast": os.path.join(args.build_dir, "bench", "bench_cycle_fast"),
        "raw": os.path.join(args.build_dir, "bench", "bench_raw_probe"),
        "curl": os.path.join(args.build_dir, "bench", "bench_curl_min"),
    }
    run = "smoke" if args.smoke else "quick" if args.quick else "full"
    lengths = RUN_LENGTHS[run]
    seconds = args.real_seconds or lengths["real_seconds"]
    real_rounds = max(1, args.real_rounds or lengths["real_rounds"])
    tmp = tempfile.mkdtemp(prefix="qorva-footprint-")
    certs = None
    try:
        certs = make_certs(tmp)
        env = dict(os.environ)
        for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                  "all_proxy", "SSL_CERT_DIR", "REQUEST_METHOD"):
            env.pop(k, None)
        env["SSL_CERT_FILE"] = certs["bundle"]
        env["HOME"] = tmp
        fast, startup, real = {}, {}, {}
        if not args.skip_fast:
            log("fast mode ...")
            fast = run_fast(bins, certs, env, lengths)
        if not args.skip_startup:
            log("start-up ...")
            startup = run_startup(bins, certs, env, lengths)
        if not args.skip_real:
            log(f"real mode, {seconds} s in {real_rounds} round(s) ...")
            real = run_real(bins, certs, env, seconds, real_rounds)
        rows = evaluate_targets(fast, startup, real)
        text = format_report(fast, startup, real, run, seconds, rows,
                             delivery_problems(fast, real))
        print(text)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"fast": {f"{c}/{p}": v for (c, p), v in fast.items()},
                           "startup": {f"{c}/{p}": v for (c, p), v in startup.items()},
                           "real": {f"{c}/{p}": v for (c, p), v in real.items()},
                           "targets": [{"target": n, "pass": ok, "detail": d}
                                       for n, ok, d in rows]}, f, indent=1)
    finally:
        if certs is not None:
            certs["pki"].remove()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
