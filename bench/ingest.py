#!/usr/bin/env python3
"""Ingest benchmark: the collector under a fleet's load, against the floor.

wrk (bench/ingest/reports.lua) posts the probe's reports from --nodes distinct
node IDs over --connections kept-alive connections for --seconds, first to
bench/ingest/sink.c (answers 204, stores nothing: this machine's floor), then
to the collector with each store. For each run it prints: reports/s, p50 and
p99 latency, the server's CPU per 1,000 reports (the collector's, and for
PostgreSQL the database server's as well), the collector's peak resident
memory, and bytes on disk per raw report and per host per day (one report
every 5 s: 17,280 raw rows, 1,440 minute and 24 hour rollups). It fails when
a 204 the collector sent (its /metrics counter) has no raw row; rows may
exceed the 204s by the reports committed whose client left before their
answer, one at most per connection. The figures themselves are not judged.
With --pace MS each connection waits MS between its reports, for latency at
a set rate (about connections * 1000 / MS reports/s) instead of at
saturation.

PostgreSQL runs on this machine too, started by testing/pgserver.py with its
default durability settings (fsync and synchronous commit on).
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "testing"))
import pgserver  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PER_DAY = {"reports": 17280, "rollup_minute": 1440, "rollup_hour": 24}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, deadline=60):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"the server exited with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port} after {deadline} s")


def cpu_ticks(pid, children=False):
    """utime+stime of a process (and its reaped children's, with `children`)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks


def postgres_ticks(pg):
    """CPU of the whole PostgreSQL server: the postmaster, its exited
    children (reaped into its counts) and the live ones."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        master = int(f.readline())
    total = cpu_ticks(master, children=True)
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        total += cpu_ticks(int(pid))
            except OSError:
                pass
    return total


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def accepted(port):
    """The collector's count of 204s, from /metrics; None when it cannot be
    read (its 100,000 nodes' figures make a long answer)."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=60) as r:
            text = r.read().decode()
    except (OSError, http.client.HTTPException) as e:
        print(f"/metrics could not be read ({e!r}); rows are checked against wrk's count")
        return None
    m = re.search(r"^qorva_collector_reports_accepted_total (\d+)", text, re.M)
    return int(m.group(1)) if m else None


def clean_env():
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    return env


def run_wrk(args, port):
    env = clean_env()
    env["QORVA_INGEST_NODES"] = str(args.nodes)
    env["QORVA_INGEST_THREADS"] = str(args.threads)
    env["QORVA_INGEST_DELAY_MS"] = str(args.pace)
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", f"{args.seconds}s",
           "--timeout", "10s", "-s", os.path.join(HERE, "ingest", "reports.lua"),
           f"http://127.0.0.1:{port}/report"]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    m = re.search(r"^INGEST (\{.*\})$", out, re.M)
    if proc.returncode != 0 or not m:
        raise RuntimeError("wrk failed:\n" + out)
    result = json.loads(m.group(1))
    result["wrk_cpu_s"] = usage.ru_utime + usage.ru_stime
    return result


def sqlite_sizes(path):
    """Rows and bytes of each table (with its indexes) of the SQLite store."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    sizes = {}
    for table in PER_DAY:
        rows = db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
        names = [table] + [r[0] for r in db.execute(
            "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = ?", (table,))]
        nbytes = sum(db.execute("SELECT coalesce(sum(pgsize), 0) FROM dbstat WHERE name = ?",
                                (n,)).fetchone()[0] for n in names)
        sizes[table] = (rows, nbytes)
    db.close()
    return sizes


def postgres_sizes(pg, database):
    sizes = {}
    for table in PER_DAY:
        out = pg.psql(f"SELECT (SELECT count(*) FROM {table}), coalesce(sum(pg_total_relation_size"
                      f"(relid)), 0) FROM pg_partition_tree('{table}')", database)
        rows, nbytes = out.split("|")
        sizes[table] = (int(rows), int(nbytes))
    return sizes


def bench_one(args, name, tmp, pg=None):
    port = free_port()
    database = None
    if name == "reference":
        cmd = [os.path.join(args.build_dir, "bench", "ingest-sink"), str(port)]
    else:
        if name == "sqlite":
            url = "sqlite:" + os.path.join(tmp, "store.db")
        else:
            database = "ingest"
            url = pg.create_database(database)
        cmd = [args.collector, "--listen", f"127.0.0.1:{port}", "--db", url]
    log = open(os.path.join(tmp, f"{name}.log"), "w")
    proc = subprocess.Popen(cmd, env=clean_env(), stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    try:
        wait_port(port, proc)
        peak = [0]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.25):
                peak[0] = max(peak[0], rss_kib(proc.pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        load_before = open("/proc/loadavg").read().split()[0]
        cpu0 = cpu_ticks(proc.pid)
        db0 = postgres_ticks(pg) if pg else 0
        result = run_wrk(args, port)
        cpu1 = cpu_ticks(proc.pid)
        db1 = postgres_ticks(pg) if pg else 0
        stop.set()
        sampler.join()
        result["load_before"] = load_before
        result["rss_mib"] = peak[0] / 1024
        sent = None
        if name != "reference":
            time.sleep(0.5)  # the last group commit
            sent = accepted(port)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    except BaseException:
        log.flush()
        with open(log.name) as f:
            sys.stderr.write(f"{name} server's output:\n" + f.read()[-4000:])
        raise
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        log.close()

    ok204 = result["requests"] - result["non2xx"]
    result.update(name=name, ok204=ok204, rate=ok204 / (result["duration_us"] / 1e6),
                  cpu_ms_per_1k=(cpu1 - cpu0) / TICKS * 1e6 / max(ok204, 1),
                  db_cpu_ms_per_1k=(db1 - db0) / TICKS * 1e6 / max(ok204, 1) if pg else None,
                  accepted=sent)
    if name == "sqlite":
        result["sizes"] = sqlite_sizes(os.path.join(tmp, "store.db"))
    elif name == "postgresql":
        result["sizes"] = postgres_sizes(pg, database)
    return result


def show(results):
    print(f"{'server':<11} {'reports/s':>10} {'p50 ms':>7} {'p99 ms':>7} {'CPU ms/1k':>10} "
          f"{'DB CPU ms/1k':>12} {'RSS MiB':>8} {'B/raw row':>9} {'B/host/day':>10} "
          f"{'204s (wrk)':>10} {'204s (server)':>13} {'raw rows':>9}")
    for r in results:
        sizes = r.get("sizes")
        per_raw = per_day = raw_rows = "-"
        if sizes:
            rows, nbytes = sizes["reports"]
            raw_rows = rows
            per_raw = f"{nbytes / max(rows, 1):.0f}"
            per_day = f"{sum(b / max(n, 1) * PER_DAY[t] for t, (n, b) in sizes.items()):.0f}"
        db = f"{r['db_cpu_ms_per_1k']:.1f}" if r["db_cpu_ms_per_1k"] is not None else "-"
        print(f"{r['name']:<11} {r['rate']:>10.0f} {r['p50_us'] / 1000:>7.2f} "
              f"{r['p99_us'] / 1000:>7.2f} {r['cpu_ms_per_1k']:>10.1f} {db:>12} "
              f"{r['rss_mib']:>8.1f} {per_raw:>9} {per_day:>10} {r['ok204']:>10} "
              f"{str(r['accepted'] if r['accepted'] is not None else '-'):>13} {raw_rows!s:>9}")
    for r in results:
        errors = {k: r[k] for k in ("non2xx", "connect", "read", "write", "timeout") if r[k]}
        if errors:
            print(f"{r['name']}: wrk errors {errors}")
        print(f"{r['name']}: load average before the run {r['load_before']}, "
              f"wrk CPU {r['wrk_cpu_s']:.1f} s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--collector", help="default: BUILD/qorva-collector")
    ap.add_argument("--servers", default="reference,sqlite,postgresql")
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--nodes", type=int, default=100000)
    ap.add_argument("--connections", type=int, default=128)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--pace", type=int, default=0, metavar="MS",
                    help="each connection waits MS between reports (default 0: none)")
    ap.add_argument("--smoke", action="store_true", help="3 s, 1,000 nodes, 16 connections")
    args = ap.parse_args()
    if args.smoke:
        args.seconds, args.nodes, args.connections = 3, 1000, 16
    args.collector = args.collector or os.path.join(args.build_dir, "qorva-collector")
    if shutil.which("wrk") is None:
        print("ingest.py skipped: wrk is not installed")
        return 77

    results = []
    tmp = tempfile.mkdtemp(prefix="qorva-ingest-")
    # Started as root, the collector serves as an unprivileged account, which
    # must write its database there.
    if os.geteuid() == 0:
        os.chmod(tmp, 0o777)
    try:
        for name in args.servers.split(","):
            if name == "postgresql":
                try:
                    with pgserver.PostgresServer(settings={}) as pg:
                        results.append(bench_one(args, name, tmp, pg))
                except pgserver.Missing as e:
                    print(f"postgresql skipped: {e}")
            else:
                results.append(bench_one(args, name, tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    show(results)
    lost = []
    for r in results:
        if "sizes" not in r:
            continue
        rows = r["sizes"]["reports"][0]
        if r["accepted"] is not None:
            if not r["accepted"] <= rows <= r["accepted"] + args.connections:
                lost.append(r["name"])
        # Without the server's count: wrk saw every 204 but those in flight
        # when its time ran out, one at most per connection.
        elif not r["ok204"] <= rows <= r["ok204"] + args.connections:
            lost.append(r["name"])
    if lost:
        print(f"FAIL: acknowledged reports missing, or rows beyond one in flight per "
              f"connection, in: {', '.join(lost)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
