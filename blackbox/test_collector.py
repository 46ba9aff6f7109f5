"""The collector end to end: the real probe reporting to the real collector
over HTTP and over HTTPS with auth, the bad-input table over the wire,
restart persistence and the SIGTERM flush, the connection limit, node states
through the test clock, and start-up refusals."""

import json
import os
import signal
import socket
import sqlite3
import tempfile
import time
import unittest

import support
import testbed
from collectorbed import COLLECTOR, COLLECTOR_TEST, Collector, basic, clock_file, hash_password, report

# The probe's figures from support's fixture proc root.
FIXTURE_MEM_USAGE = 50.0


class CollectorCase(unittest.TestCase):
    def collector(self, *args, **kw):
        c = Collector(args, **kw)
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, "collector did not start: %r %r" % (c.stdout, c.stderr))
        return c

    def probe(self, url, node_id, env=None):
        full = dict(support.FAST_ENV)
        full["HOST_PROC"] = self.proc_root
        full.update(env or {})
        agent = support.Agent(["-id", node_id, "-server", url], env=full, binary=support.AGENT_TEST)
        self.addCleanup(agent.kill)
        return agent

    @classmethod
    def setUpClass(cls):
        cls.proc_root = support.make_proc_root()

    def wait_node(self, c, node_id, timeout=30, headers=None):
        found = support.wait_until(
            lambda: next((n for n in c.nodes(headers) if n["node_id"] == node_id), None), timeout, 0.2)
        self.assertTrue(found, "%s never appeared: %r" % (node_id, c.stderr))
        return found


class ProbeToCollector(CollectorCase):
    def test_probe_over_http_shows_in_the_api_and_metrics(self):
        c = self.collector()
        self.assertRegex(c.stdout.decode(), r"^qorva-collector: listening on http://127\.0\.0\.1:\d+, store sqlite:"
                         r"\S+collector\.db, retention raw 2d, minute 35d, hour 400d"
                         # Where the descriptors hold fewer connections than the default.
                         r"(; at most [\d,]+ connections: the descriptor limit is [\d,]+)?\n$")
        # The probe runs in a clean environment: no SSL_CERT_FILE, no SSL_CERT_DIR.
        self.probe(c.url + "/report", "probe-http")
        node = self.wait_node(c, "probe-http")
        self.assertEqual(node["state"], "up")
        self.assertEqual(node["address"], "127.0.0.1")
        self.assertEqual(node["mem_usage"], FIXTURE_MEM_USAGE)
        self.assertRegex(node["last_seen"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        for key in ("net_in", "net_out", "uptime"):
            self.assertIsInstance(node[key], int)
        status, headers, body = c.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertIn('qorva_node_mem_usage_percent{node_id="probe-http"} 50\n', body.decode())
        self.assertIn('qorva_node_up{node_id="probe-http"} 1\n', body.decode())
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_probe_over_https_with_auth(self):
        pki = testbed.Pki()
        self.addCleanup(pki.remove)
        auth = os.path.join(pki.dir, "users")
        with open(auth, "w") as f:
            f.write("probe:%s\n" % hash_password("s3cret pw"))
        os.chmod(auth, 0o600)
        c = self.collector("--tls-cert", pki.path("server.pem"), "--tls-key", pki.path("server.key"),
                           "--auth-file", auth, tls=pki.path("ca.pem"))
        self.assertIn(b"listening on https://", c.stdout)
        env = {"SSL_CERT_FILE": pki.path("ca.pem"), "SSL_CERT_DIR": pki.ca_dir}
        self.probe("https://probe:s3cret%%20pw@127.0.0.1:%d/report" % c.port, "probe-tls", env)
        node = self.wait_node(c, "probe-tls", headers=basic("probe", "s3cret pw"))
        self.assertEqual(node["mem_usage"], FIXTURE_MEM_USAGE)
        # The API, /metrics and the page want the same credentials.
        for path in ("/api/nodes", "/metrics", "/", "/api/nodes/probe-tls/series"):
            status, headers, _ = c.request("GET", path)
            self.assertEqual(status, 401, path)
            self.assertTrue(headers["WWW-Authenticate"].startswith("Basic "), path)
            status, _, _ = c.request("GET", path, headers=basic("probe", "wrong"))
            self.assertEqual(status, 401, path)
        status, _, _ = c.request("GET", "/metrics", headers=basic("probe", "s3cret pw"))
        self.assertEqual(status, 200)
        self.assertNotIn(b"s3cret", c.stdout + c.stderr)


class BadInput(CollectorCase):
    """Each row: what is sent, the status, the start of the answer's line.
    Nothing of any of them is stored."""

    def test_the_table_over_the_wire(self):
        c = self.collector()
        ok = report("bad-input")
        big = json.dumps(report("x" * 10)).encode() + b" " * (64 * 1024)
        rows = [
            ("POST", "/report", b"not json", 400, "not JSON"),
            ("POST", "/report", b"[]", 400, "not a JSON object"),
            ("POST", "/report", json.dumps({k: v for k, v in ok.items() if k != "uptime"}), 400,
             'missing key "uptime"'),
            ("POST", "/report", json.dumps(dict(ok, extra=1)), 400, 'unexpected key "extra"'),
            ("POST", "/report", json.dumps(ok)[:-1] + ',"uptime":5}', 400, 'duplicate key "uptime"'),
            ("POST", "/report", json.dumps(dict(ok, cpu_usage="12")), 400, "cpu_usage must be a number"),
            ("POST", "/report", json.dumps(dict(ok, mem_usage=100.5)), 400, "mem_usage must be within 0 to 100"),
            ("POST", "/report", json.dumps(dict(ok, net_in=-1)), 400, "net_in must be a non-negative integer"),
            ("POST", "/report", json.dumps(ok).replace("1234", "18446744073709551616"), 400,
             "net_in must be an integer of at most 18446744073709551615"),
            ("POST", "/report", json.dumps(dict(ok, node_id="")), 400, "node_id must be 1 to 256 bytes"),
            ("POST", "/report", json.dumps(dict(ok, node_id="n" * 257)), 400, "node_id must be 1 to 256 bytes"),
            ("POST", "/report", json.dumps(ok).replace('"bad-input"', '"bad-\xff"').encode("latin-1"), 400,
             "not JSON"),
            ("POST", "/report", big, 413, "report over 64 KiB"),
            ("GET", "/report", None, 405, "use POST"),
            ("PUT", "/report", json.dumps(ok), 405, "use POST"),
            ("POST", "/api/nodes", json.dumps(ok), 405, "use GET"),
            ("POST", "/reports", json.dumps(ok), 404, ""),
            ("GET", "/api/other", None, 404, "no such path"),
        ]
        for method, path, body, status, line in rows:
            with self.subTest(method=method, path=path, body=(body or b"")[:60]):
                got, headers, answer = c.request(method, path, body=body,
                                                 headers={"Content-Type": "application/json"})
                self.assertEqual(got, status, answer)
                self.assertTrue(answer.decode().startswith(line), answer)
                if status == 400:
                    self.assertEqual(answer.count(b"\n"), 1, answer)
                    self.assertEqual(headers.get("Connection"), None)
        self.assertEqual(c.nodes(), [])
        rows_stored = sqlite3.connect(c.db).execute("SELECT count(*) FROM reports").fetchone()[0]
        self.assertEqual(rows_stored, 0)

    def test_a_large_body_is_refused_before_it_is_sent(self):
        c = self.collector()
        with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
            s.sendall(b"POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 100000000\r\n\r\n")
            answer = s.recv(4096)
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
            # The connection is closed; the rest is never read.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and s.recv(4096):
                pass
            with self.assertRaises(OSError):
                for _ in range(100):
                    s.sendall(b"x" * 65536)

    def test_a_valid_report_is_answered_204_and_the_connection_kept(self):
        c = self.collector()
        conn = c.connection()
        self.addCleanup(conn.close)
        for i in range(3):
            status, headers, body = c.post(report("kept", uptime=i), conn=conn)
            self.assertEqual((status, body), (204, b""))
            self.assertNotEqual(headers.get("Connection"), "close")
        node = self.wait_node(c, "kept")
        self.assertEqual(node["uptime"], 2)


class Durability(CollectorCase):
    def test_sigterm_flushes_every_acknowledged_report_and_a_restart_keeps_them(self):
        store = tempfile.mkdtemp(prefix="qorva-collector-")
        self.addCleanup(lambda: __import__("shutil").rmtree(store, ignore_errors=True))
        c = self.collector(store_dir=store)
        conn = c.connection()
        acknowledged = 0
        for i in range(500):
            status, _, _ = c.post(report("node-%d" % (i % 50), uptime=i), conn=conn)
            acknowledged += status == 204
        conn.close()
        self.assertEqual(acknowledged, 500)
        start = time.monotonic()
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait_exit(10), 0, c.stderr)
        # Under an emulator the stop takes the emulator's time too.
        self.assertLess(time.monotonic() - start, 10.0 if support.EMULATED else 2.0)
        self.assertIn(b"every acknowledged report is stored", c.stderr)
        rows = sqlite3.connect(os.path.join(store, "collector.db")).execute("SELECT count(*) FROM reports")
        self.assertEqual(rows.fetchone()[0], acknowledged)
        again = self.collector(store_dir=store)
        nodes = again.nodes()
        self.assertEqual(len(nodes), 50)
        self.assertEqual({n["uptime"] for n in nodes if n["node_id"] == "node-49"}, {499})

    def test_a_204_is_in_the_store_when_it_arrives(self):
        c = self.collector()
        db = sqlite3.connect(c.db)
        for i in range(20):
            status, _, _ = c.post(report("fast", uptime=i))
            self.assertEqual(status, 204)
            # Committed before it was answered: read at once, no wait.
            self.assertEqual(db.execute("SELECT count(*) FROM reports").fetchone()[0], i + 1)


class States(CollectorCase):
    def test_a_silent_node_turns_late_then_down_and_series_reads_back(self):
        clock = clock_file(self)
        c = self.collector(binary=COLLECTOR_TEST, env={"QORVA_TEST_CLOCK_FILE": clock.name})

        def shift(seconds):
            with open(clock.name, "w") as f:
                f.write(str(int(seconds * 1000)))

        shift(-3600)  # an hour ago
        self.assertEqual(c.post(report("past", cpu_usage=10))[0], 204)
        shift(0)
        self.assertEqual(c.post(report("silent", cpu_usage=30))[0], 204)
        self.assertEqual(self.wait_node(c, "silent")["state"], "up")
        for offset, state in ((14, "up"), (16, "late"), (59, "late"), (61, "down")):
            shift(offset)
            node = next(n for n in c.nodes() if n["node_id"] == "silent")
            self.assertEqual(node["state"], state, offset)
        shift(0)
        series = c.get_json("/api/nodes/past/series?step=60")
        self.assertEqual(series["tier"], "minute")
        values = [v for v in series["cpu_usage"] if v is not None]
        self.assertEqual(values, [10])
        self.assertEqual(len(series["t"]), len(series["cpu_usage"]))

    def test_series_parameters(self):
        c = self.collector()
        self.assertEqual(c.post(report("a/b %"))[0], 204)
        self.wait_node(c, "a/b %")
        rows = [
            ("/api/nodes/a%2Fb%20%25/series", 200),
            ("/api/nodes/a%2Fb%20%25/series?from=2020-01-01T00:00:00Z&to=1900000000&step=1", 200),
            ("/api/nodes/nobody/series", 404),
            ("/api/nodes/a%2Fb%20%25/series?from=tomorrow", 400),
            ("/api/nodes/a%2Fb%20%25/series?step=0", 400),
            ("/api/nodes/a%2Fb%20%25/series?from=1900000000&to=1800000000", 400),
            # Days the month does not have, never rolled into the next month.
            ("/api/nodes/a%2Fb%20%25/series?from=2026-02-31T00:00:00Z&to=2026-03-10T00:00:00Z", 400),
            ("/api/nodes/a%2Fb%20%25/series?from=2026-04-01T00:00:00Z&to=2026-04-31T00:00:00Z", 400),
            ("/api/nodes/a%2Fb%20%25/series?from=2026-02-29T00:00:00Z&to=2026-03-02T00:00:00Z", 400),
            ("/api/nodes/a%2Fb%20%25/series?from=2100-02-29T00:00:00Z&to=2100-03-02T00:00:00Z", 400),
            ("/api/nodes/a%2Fb%20%25/series?from=2028-02-29T00:00:00Z&to=2028-03-02T00:00:00Z", 200),
            ("/api/nodes/a%2Fb%20%25/series?from=2000-02-29T00:00:00Z&to=2000-03-02T00:00:00Z", 200),
        ]
        for path, status in rows:
            with self.subTest(path=path):
                got, headers, body = c.request("GET", path)
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertLessEqual(len(json.loads(body)["t"]), 10000)


class Limits(CollectorCase):
    def test_connections_beyond_the_limit_are_refused_and_service_goes_on(self):
        c = self.collector("--max-connections", "5")
        held = []
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
            s.sendall(b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertIn(b" 200 ", s.recv(65536))
            held.append(s)
        extra = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        try:
            extra.sendall(b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(extra.recv(65536), b"")  # closed unanswered
        except ConnectionResetError:
            pass
        extra.close()
        for s in held:
            s.close()

        def served():
            # Until the collector has seen the closes, it may still refuse.
            try:
                return c.request("GET", "/api/nodes")[0] == 200
            except OSError:
                return False
        self.assertTrue(support.wait_until(served, 10, 0.2))
        self.assertIsNone(c.proc.poll())


class StartUp(CollectorCase):
    def run_collector(self, *args):
        out = __import__("subprocess").run(support.RUNNER + [COLLECTOR] + list(args), capture_output=True,
                                           timeout=30, env={"PATH": os.environ.get("PATH", "")})
        return out.returncode, out.stdout.decode(), out.stderr.decode()

    def test_refusals(self):
        d = tempfile.mkdtemp(prefix="qorva-collector-")
        self.addCleanup(lambda: __import__("shutil").rmtree(d, ignore_errors=True))
        users = os.path.join(d, "users")
        with open(users, "w") as f:
            f.write("u:$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/"
                    "08R2BPH2xk/\n")
        newer = os.path.join(d, "newer.db")
        db = sqlite3.connect(newer)
        db.execute("CREATE TABLE schema_version (version INTEGER NOT NULL)")
        db.execute("INSERT INTO schema_version VALUES (7)")
        db.commit()
        db.close()
        rows = [
            (["--listen", "0.0.0.0:0", "--auth-file", users, "--db", "sqlite:" + os.path.join(d, "a.db")], 2,
             "without TLS"),
            (["--db", "sqlite:" + newer, "--listen", "127.0.0.1:0"], 1, "schema version 7, newer than"),
            (["--db", "mysql://x", "--listen", "127.0.0.1:0"], 1, "unknown store URL"),
            (["--bogus"], 2, "unknown option"),
        ]
        for args, status, text in rows:
            with self.subTest(args=args):
                code, out, err = self.run_collector(*args)
                self.assertEqual(code, status, err)
                self.assertIn(text, err)
                self.assertEqual(out, "")
        code, out, _ = self.run_collector("-h")
        self.assertEqual(code, 0)
        self.assertIn("--retention", out)


if __name__ == "__main__":
    unittest.main()
