#!/usr/bin/env python3
"""Fleet benchmark: the collector under a fleet shaped as it really connects.

fleet-load (bench/fleet/fleet.c) holds --connections kept-alive connections,
each a host with its own node ID posting a report every period at evenly
spread phases, and resending once on a new connection when its kept one
turns out dead, as the probe does. The scenarios (--scenarios, all by
default):
  idle5    every host reports every 5 s;
  busy1    every host reports every second;
  restart  at 5 s, with the collector stopped (SIGTERM) in the middle and
           started again on the same port and store;
  reads    at 5 s; the second half with /metrics scraped every 5 s and the
           fleet page open in headless Chromium.
Per run it prints reports/s, latency p50/p99/p999, the collector's resident
memory with no connections, at full connection count, per connection and
after the connections closed, reconnects, answers other than 204, and the
rows stored against the 204s each host received. It fails when a host has
fewer rows than 204s (an acknowledged report was lost), or when a run got no
204 at all; no figure is judged.
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import ingest  # noqa: E402  (its server helpers: ports, /proc, the environment)

HERE = ingest.HERE
pgserver = ingest.pgserver
SCENARIOS = {"idle5": 5, "busy1": 1, "restart": 5, "reads": 5}  # name: period (s)
EXTRAPOLATE = 100000


class Collector:
    """The collector on one port and one store, which can be stopped and
    started again."""

    def __init__(self, args, port, url, tmp):
        self.args, self.port, self.url, self.tmp = args, port, url, tmp
        self.proc = self.log = None

    def start(self):
        cmd = [self.args.collector, "--listen", f"127.0.0.1:{self.port}", "--db", self.url,
               "--max-connections", str(self.args.max_connections)]
        if self.args.web_root:
            cmd += ["--web-root", self.args.web_root]
        self.log = open(os.path.join(self.tmp, "collector.log"), "a")
        self.proc = subprocess.Popen(cmd, env=ingest.clean_env(), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        ingest.wait_port(self.port, self.proc)

    def stop(self, timeout=120):
        """SIGTERM, and its exit; the seconds it took."""
        began = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError(f"the collector did not exit within {timeout} s of SIGTERM")
        finally:
            self.log.close()
        return time.monotonic() - began

    def rss_kib(self):
        return ingest.rss_kib(self.proc.pid)

    def output(self):
        with open(os.path.join(self.tmp, "collector.log")) as f:
            return f.read()[-4000:]


class Load:
    """fleet-load, read line by line: CONNECTED, then FLEET {json}."""

    def __init__(self, args, port, period, seconds, counts):
        cmd = [os.path.join(args.build_dir, "bench", "fleet-load"), "-p", str(period), "-d",
               str(seconds), "-o", counts, "-H", f"127.0.0.1:{port}", str(args.connections)]
        self.proc = subprocess.Popen(cmd, env=ingest.clean_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def expect(self, word):
        for line in self.proc.stdout:
            if line.startswith(word + " "):
                return line[len(word) + 1:].strip()
        self.proc.wait()
        raise RuntimeError(f"fleet-load exited ({self.proc.returncode}) before {word}")

    def phase(self):
        self.proc.send_signal(signal.SIGUSR1)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Reads:
    """/metrics every 5 s and the fleet page open, until stopped."""

    def __init__(self, port):
        self.url = f"http://127.0.0.1:{port}/"
        self.scrapes, self.failures, self.page_note = [], 0, None
        self.done, self.opened = threading.Event(), threading.Event()
        self.page = subprocess.Popen(["node", os.path.join(HERE, "fleet", "page.mjs"), self.url],
                                     env=ingest.clean_env(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.page_lines = []
        threading.Thread(target=self._read_page, daemon=True).start()
        self.scraper = threading.Thread(target=self._scrape)

    def open(self, timeout=120):
        """Once the page shows its first table (Chromium's start is not a
        read), the scrapes begin; False when the page did not open."""
        opened = self.opened.wait(timeout)
        self.scraper.start()
        return opened

    def _read_page(self):
        for line in self.page.stdout:
            self.page_lines.append(line.rstrip())
            if line.strip() == "OPEN":
                self.opened.set()
        self.opened.set()

    def _scrape(self):
        while not self.done.is_set():
            began = time.monotonic()
            try:
                with urllib.request.urlopen(self.url + "metrics", timeout=60) as r:
                    size = len(r.read())
                self.scrapes.append((time.monotonic() - began, size))
            except OSError:
                self.failures += 1
            self.done.wait(max(0.0, 5 - (time.monotonic() - began)))

    def stop(self):
        self.done.set()
        if self.scraper.is_alive():
            self.scraper.join()
        if self.page.poll() is None:
            self.page.stdin.close()
            try:
                self.page.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.page.kill()
                self.page.wait()
        opened = "OPEN" in self.page_lines
        result = next((json.loads(x[5:]) for x in self.page_lines if x.startswith("PAGE ")), None)
        if not opened or result is None:
            self.page_note = "the page did not run: " + " | ".join(self.page_lines[-5:])
        elif result["problems"]:
            self.page_note = "the page reported: " + "; ".join(result["problems"][:3])
        return result


def rows_per_node(store, tmp, pg, database):
    """{node ID: raw rows} of the store."""
    sql = ("SELECT n.node_id, count(*) FROM reports r JOIN nodes n ON n.id = r.node "
           "GROUP BY n.node_id")
    if store == "sqlite":
        db = sqlite3.connect(f"file:{os.path.join(tmp, 'store.db')}?mode=ro", uri=True)
        rows = dict(db.execute(sql).fetchall())
        db.close()
        return rows
    out = pg.psql(sql.replace("n.node_id,", "convert_from(n.node_id, 'UTF8'),"), database)
    return {k: int(v) for k, v in (line.split("|") for line in out.splitlines() if line)}


def run(args, name, tmp, pg):
    period = SCENARIOS[name]
    port = ingest.free_port()
    database = None
    if args.store == "sqlite":
        url = "sqlite:" + os.path.join(tmp, "store.db")
    else:
        database = f"fleet_{name}"
        url = pg.create_database(database)
    collector = Collector(args, port, url, tmp)
    collector.start()
    load = reads = None
    r = {"name": name, "period": period}
    try:
        time.sleep(1)
        r["load_before"] = open("/proc/loadavg").read().split()[0]
        r["rss0"] = collector.rss_kib()
        counts = os.path.join(tmp, "counts")
        load = Load(args, port, period, args.seconds, counts)
        load.expect("CONNECTED")
        began = time.monotonic()
        half = began + args.seconds / 2
        if name == "restart":
            time.sleep(max(0.0, half - time.monotonic()))
            r["rss_before_stop"] = collector.rss_kib()
            load.phase()  # phase 1: the stop and the fleet coming back
            r["stop_s"] = collector.stop()
            down = time.monotonic()
            collector.start()
            r["down_s"] = time.monotonic() - down
            time.sleep(2 * period)
            load.phase()  # phase 2: the fleet back
        elif name == "reads":
            time.sleep(max(0.0, began + args.seconds / 3 - time.monotonic()))
            load.phase()  # phase 1: Chromium starts and the page opens
            r["quiet_s"] = time.monotonic() - began
            reads = Reads(port)
            reads.open()
            r["reads_from_s"] = time.monotonic() - began
            load.phase()  # phase 2: with the reads
        fleet = json.loads(load.expect("FLEET"))
        r["rss_n"] = collector.rss_kib()
        if reads:
            r["page"] = reads.stop()
            r["scrapes"], r["scrape_failures"] = reads.scrapes, reads.failures
            r["page_note"] = reads.page_note
            reads = None
        load.close()
        time.sleep(3)
        r["rss_closed"] = collector.rss_kib()
        time.sleep(0.5)
        r["final_stop_s"] = collector.stop()
    except BaseException:
        sys.stderr.write(f"{name}: the collector's output:\n{collector.output()}")
        raise
    finally:
        if reads:
            reads.stop()
        if load:
            load.close()
        if collector.proc.poll() is None:
            collector.proc.kill()
            collector.proc.wait()
    r["fleet"] = fleet
    with open(counts) as f:
        acked = {k: int(v) for k, v in (line.split() for line in f)}
    stored = rows_per_node(args.store, tmp, pg, database)
    r["ok204"] = sum(acked.values())
    r["rows"] = sum(stored.get(k, 0) for k in acked)
    r["short"] = sorted(k for k, v in acked.items() if stored.get(k, 0) < v)
    return r


def ms(us):
    return f"{us / 1000:.1f}"


def show(args, results):
    n = args.connections
    print(f"\nfleet benchmark: {n} connections, {args.seconds} s per run, store {args.store}, "
          f"load average {open('/proc/loadavg').read().split()[0]} at the end\n")
    print("| run | reports/s | p50 ms | p99 ms | p999 ms | RSS 0 MiB | RSS at N MiB | "
          "KiB/conn | RSS closed MiB | reconnects | non-204 | lost | 204s | rows |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        f, lat = r["fleet"], r["fleet"]["all"]
        ok = f["answers"].get("204", 0)
        other = {k: v for k, v in f["answers"].items() if k != "204"}
        per = (r["rss_n"] - r["rss0"]) / n
        print(f"| {r['name']} (every {r['period']} s) | {(ok - f['first_204']) / f['seconds']:.0f} | "
              f"{ms(lat['p50_us'])} | {ms(lat['p99_us'])} | {ms(lat['p999_us'])} | "
              f"{r['rss0'] / 1024:.0f} | {r['rss_n'] / 1024:.0f} | {per:.1f} | "
              f"{r['rss_closed'] / 1024:.0f} | {f['reconnects']} | "
              f"{sum(other.values())}{' ' + json.dumps(other) if other else ''} | "
              f"{f['lost'] + f['late']} | {r['ok204']} | {r['rows']} |")
    print()
    for r in results:
        f = r["fleet"]
        per = (r["rss_n"] - r["rss0"]) / n
        first = f["first"]
        print(f"{r['name']}: load average {r['load_before']} before the run; {n} hosts up "
              f"(connection and first report) in {f['connect_s']:.1f} s, first reports' p99 "
              f"{ms(first['p99_us'])} ms; RSS per connection "
              f"{per:.1f} KiB, so {EXTRAPOLATE:,} hosts would take about "
              f"{r['rss0'] / 1024 + per * EXTRAPOLATE / 1024:.0f} MiB (extrapolated from {n}, "
              f"not measured); after the connections closed the RSS is "
              f"{r['rss_closed'] / max(r['rss0'], 1):.2f}x that before they opened; "
              f"SIGTERM at the end took {r['final_stop_s']:.2f} s")
        if r["name"] == "restart":
            back = f["phases"][1]["latency"] if len(f["phases"]) > 1 else {}
            missed = f["sent"] - f["answers"].get("204", 0)
            print(f"restart: SIGTERM with {n} connections open took {r['stop_s']:.2f} s to exit "
                  f"(RSS {r['rss_before_stop'] / 1024:.0f} MiB before); started again in "
                  f"{r['down_s']:.2f} s; {missed} of {f['sent']} reports without a 204 "
                  f"({missed / n:.2f} per host, at most {f['most_missed_by_a_host']} for one host, "
                  f"{f['hosts_missing_any']} hosts missed any; {f['lost']} lost after a resend, "
                  f"{f['resent']} resent); while the fleet came back (stop to 2 periods after "
                  f"the start): p99 {ms(back.get('p99_us', 0))} ms, p999 "
                  f"{ms(back.get('p999_us', 0))} ms over {back.get('reports', 0)} reports")
        if r["name"] == "reads":
            if len(f["phases"]) < 3:
                print("reads: the page opened only after the run's end: no figures with reads")
                continue
            quiet, busy = f["phases"][0]["latency"], f["phases"][2]["latency"]
            sizes = [s for _, s in r["scrapes"]]
            took = sorted(t for t, _ in r["scrapes"])
            page = r["page"] or {}
            print(f"reads: ingest p99 {ms(quiet['p99_us'])} ms without reads (the first "
                  f"{r['quiet_s']:.0f} s), {ms(busy['p99_us'])} ms with them (from "
                  f"{r['reads_from_s']:.0f} s, once the page was open): "
                  f"{busy['p99_us'] / max(quiet['p99_us'], 1):.2f}x (p999 "
                  f"{ms(quiet['p999_us'])} and {ms(busy['p999_us'])} ms); {len(sizes)} scrapes of "
                  f"/metrics ({max(sizes, default=0) / 1e6:.1f} MB, slowest "
                  f"{max(took, default=0):.2f} s, {r['scrape_failures']} failed); the page "
                  f"refreshed {page.get('refreshes', 0)} times")
            if r["page_note"]:
                print(f"reads: {r['page_note']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ingest.SOURCE, "build"))
    ap.add_argument("--collector", help="default: BUILD/qorva-collector")
    ap.add_argument("--web-root", help="the page's files (default: BUILD/web-root when built)")
    ap.add_argument("--store", choices=["sqlite", "postgresql"], default="sqlite")
    ap.add_argument("--scenarios", default=",".join(SCENARIOS))
    ap.add_argument("--connections", type=int, default=19000)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--max-connections", type=int, default=131072,
                    help="the collector's limit (default 131,072: its threads share it, so "
                         "each must hold the whole fleet)")
    ap.add_argument("--smoke", action="store_true", help="300 connections, 12 s per run")
    args = ap.parse_args()
    if args.smoke:
        args.connections, args.seconds = 300, 12
    args.collector = args.collector or os.path.join(args.build_dir, "qorva-collector")
    if args.web_root is None and os.path.isdir(os.path.join(args.build_dir, "web-root")):
        args.web_root = os.path.join(args.build_dir, "web-root")
    names = args.scenarios.split(",")
    unknown = [x for x in names if x not in SCENARIOS]
    if unknown:
        ap.error(f"unknown scenarios: {', '.join(unknown)}")

    results = []
    with contextlib.ExitStack() as stack:
        pg = None
        if args.store == "postgresql":
            try:
                pg = stack.enter_context(pgserver.PostgresServer(settings={}))
            except pgserver.Missing as e:
                print(f"fleet.py skipped: {e}")
                return 77
        for name in names:
            tmp = tempfile.mkdtemp(prefix=f"qorva-fleet-{name}-")
            # Started as root, the collector serves as an unprivileged account,
            # which must write its database there.
            if os.geteuid() == 0:
                os.chmod(tmp, 0o777)
            try:
                results.append(run(args, name, tmp, pg))
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
    show(args, results)
    failed = False
    for r in results:
        if r["short"]:
            failed = True
            print(f"FAIL: {r['name']}: {len(r['short'])} hosts have fewer rows than 204s, "
                  f"e.g. {', '.join(r['short'][:5])}")
        if r["ok204"] == 0:
            failed = True
            print(f"FAIL: {r['name']}: not one report was acknowledged")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
