"""The collector on PostgreSQL: two collectors on one database each store what
they are sent and each answer for the whole fleet; a restarted PostgreSQL
leaves the reads answering without a restart of the collector. Each test
class starts a real PostgreSQL 15 server of its own (testing/pgserver.py)
and its collectors, and stops them."""

import http.client
import json
import os
import shlex
import socket
import subprocess
import sys
import time
import unittest

SOURCE = os.environ.get("QORVA_SOURCE_DIR", os.path.dirname(os.path.dirname(__file__)))
BUILD = os.environ.get("QORVA_BUILD_DIR", os.path.join(SOURCE, "build"))
sys.path.insert(0, os.path.join(SOURCE, "testing"))
import pgserver  # noqa: E402

COLLECTOR = os.environ.get("QORVA_COLLECTOR", os.path.join(BUILD, "qorva-collector"))
# A cross-built collector runs through the emulator.
RUNNER = shlex.split(os.environ.get("QORVA_RUNNER", ""))
IN_CI = os.environ.get("CI") in ("true", "1")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def report(node, cpu):
    return json.dumps({"node_id": node, "cpu_usage": cpu, "mem_usage": 50, "disk_usage": 25.5,
                       "net_in": 1000, "net_out": 18446744073709551615, "uptime": 3600},
                      separators=(",", ":"))


class Collector:
    def __init__(self, url, log_path, args=()):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(
            RUNNER + [COLLECTOR, "--listen", f"127.0.0.1:{self.port}", "--db", url] + list(args),
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"collector exited with {self.proc.returncode}: "
                                     + open(log_path).read())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("collector never listened")
                time.sleep(0.1)
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def post(self, body):
        self.conn.request("POST", "/report", body=body,
                          headers={"Content-Type": "application/json"})
        r = self.conn.getresponse()
        r.read()
        return r.status

    def get(self, path, conn=None):
        """(status, body) of a GET, on `conn` if given (kept open), else on a
        connection of its own."""
        c = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            if conn is None:
                c.close()

    def nodes(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("GET", "/api/nodes")
            r = c.getresponse()
            body = r.read()
            if r.status != 200:
                raise AssertionError(f"/api/nodes answered {r.status}: {body!r}")
            return {n["node_id"]: n for n in json.loads(body)}
        finally:
            c.close()

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode


class WithPostgres(unittest.TestCase):
    """A PostgreSQL server of the class's own."""

    @classmethod
    def setUpClass(cls):
        if not os.access(COLLECTOR, os.X_OK):
            raise AssertionError(f"no collector at {COLLECTOR}")
        cls.pg = pgserver.PostgresServer()
        try:
            cls.pg.start()
        except pgserver.Missing as e:
            if IN_CI:
                raise
            raise unittest.SkipTest(str(e))

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()


class TwoCollectorsOnePostgres(WithPostgres):
    def test_either_collector_answers_for_the_whole_fleet(self):
        url = self.pg.create_database("fleet")
        # Both start at once against an empty database: one creates the schema.
        a = Collector(url, os.path.join(self.pg.dir, "a.log"))
        b = Collector(url, os.path.join(self.pg.dir, "b.log"))
        stopped = False
        try:
            for i in range(20):
                self.assertEqual(a.post(report(f"node-a{i:02}", i)), 204)
                self.assertEqual(b.post(report(f"node-b{i:02}", 50 + i)), 204)
            # One node behind a load balancer that alternates: the last report wins.
            for cpu, c in ((1, a), (2, b), (3, a), (4.5, b)):
                self.assertEqual(c.post(report("roaming", cpu)), 204)
                time.sleep(0.01)

            want = {f"node-a{i:02}" for i in range(20)} | {f"node-b{i:02}" for i in range(20)}
            want.add("roaming")
            # Acknowledged reports are stored, each collector's in batches
            # of its own; the other collector reads them.
            deadline = time.monotonic() + 10
            while True:
                seen = [a.nodes(), b.nodes()]
                if all(set(s) == want and s["roaming"]["cpu_usage"] == 4.5 for s in seen) \
                        or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            for name, s in zip("ab", seen):
                with self.subTest(collector=name):
                    self.assertEqual(set(s), want)
                    self.assertEqual(s["node-b07"]["cpu_usage"], 57)
                    self.assertEqual(s["node-a03"]["cpu_usage"], 3)
                    self.assertEqual(s["node-a03"]["net_out"], 18446744073709551615)
                    self.assertEqual(s["node-a03"]["address"], "127.0.0.1")
                    self.assertEqual(s["roaming"]["cpu_usage"], 4.5)
                    self.assertEqual(s["node-b07"]["state"], "up")
            stopped = True
            self.assertEqual(a.stop(), 0)
            self.assertEqual(b.stop(), 0)
            count = self.pg.psql("SELECT count(*) FROM reports", "fleet")
            self.assertEqual(int(count), 44)
        finally:
            if not stopped:
                a.stop()
                b.stop()


class ReadsAfterARestart(WithPostgres):
    # The longest a restart may keep the reads from answering.
    HEAL_S = 5
    READS = ("/api/nodes", "/api/nodes/node-1/series", "/metrics")

    def test_reads_answer_again_after_postgresql_restarts(self):
        url = self.pg.create_database("restart")
        c = Collector(url, os.path.join(self.pg.dir, "restart.log"))
        # Kept-alive connections stay with one of the collector's threads,
        # each of which reads through a store connection of its own: every
        # thread that answers before the restart answers after it.
        kept = [http.client.HTTPConnection("127.0.0.1", c.port, timeout=30) for _ in range(4)]
        stopped = False
        try:
            self.assertEqual(c.post(report("node-1", 10)), 204)
            deadline = time.monotonic() + 10
            while "node-1" not in c.nodes() and time.monotonic() < deadline:
                time.sleep(0.1)
            for conn in kept:
                for path in self.READS:
                    self.assertEqual(c.get(path, conn)[0], 200, path)

            self.pg.restart()
            first, last = {}, {}
            deadline = time.monotonic() + self.HEAL_S
            while True:
                for i, conn in enumerate(kept):
                    for path in self.READS:
                        last[(i, path)] = c.get(path, conn)[0]
                        first.setdefault((i, path), last[(i, path)])
                if set(last.values()) == {200} or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual({k: v for k, v in last.items() if v != 200}, {},
                             f"reads still failing {self.HEAL_S} s after the restart")
            # A query that fails on a broken connection is tried again on a
            # new one: the first read after the restart is answered already.
            self.assertEqual({k: v for k, v in first.items() if v != 200}, {},
                             "first reads after the restart")

            # The answers come from the restarted server, not from before.
            self.assertEqual(c.post(report("node-2", 20)), 204)
            deadline = time.monotonic() + 10
            while "node-2" not in c.nodes() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(set(c.nodes()), {"node-1", "node-2"})
            for conn in kept:
                conn.close()
            stopped = True
            self.assertEqual(c.stop(), 0)
        finally:
            if not stopped:
                for conn in kept:
                    conn.close()
                c.stop()


def read(path):
    with open(path) as f:
        return f.read()


class NodeCapOnPostgres(WithPostgres):
    def test_the_cap_counts_the_stored_nodes_and_forgets_unstored_ones(self):
        url = self.pg.create_database("nodecap")
        log = os.path.join(self.pg.dir, "nodecap.log")
        c = Collector(url, log, ["--max-nodes", "3"])
        try:
            self.assertEqual([c.post(report(n, 1)) for n in ("n1", "n2")], [204, 204])
            # PostgreSQL refuses every new node for a while: n3's batch fails
            # and leaves no place taken.
            self.pg.psql("ALTER TABLE nodes ADD CONSTRAINT refuse CHECK (false) NOT VALID",
                         "nodecap")
            self.assertEqual(c.post(report("n3", 1)), 503)
            self.pg.psql("ALTER TABLE nodes DROP CONSTRAINT refuse", "nodecap")
            self.assertEqual([c.post(report(n, 1)) for n in ("n4", "n5", "n1")], [204, 429, 204])
        finally:
            self.assertEqual(c.stop(), 0, read(log))
        # After a restart the stored nodes are known, and fill the cap.
        c = Collector(url, log, ["--max-nodes", "3"])
        try:
            self.assertEqual([c.post(report(n, 1)) for n in ("n6", "n2", "n4")], [429, 204, 204])
            self.assertEqual(set(c.nodes()), {"n1", "n2", "n4"})
        finally:
            self.assertEqual(c.stop(), 0, read(log))


if __name__ == "__main__":
    unittest.main()
