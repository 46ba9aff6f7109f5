"""Connections with the release defaults: the limit in force when the
descriptors allow fewer than asked (said at start-up, and held so that
accept never fails), connections beyond it closed and counted, request heads
against the per-connection buffer (a browser's and a probe's fit, one over
it gets 431), the heap given back once many connections have closed, and a
stop with connections open."""

import base64
import json
import os
import re
import shutil
import signal
import socket
import tempfile
import unittest

import support
from collectorbed import COLLECTOR, Collector, hash_password, report
from soak import is_sanitized

REFUSED = re.compile(rb'qorva_collector_connections_refused_total\{reason="max_connections"\} (\d+)')
USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36"
NAVIGATE = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
            "application/signed-exchange;v=b3;q=0.7")


def clean_tls_environment():
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(k, None)


def exchange(sock, data):
    """Sends `data` and reads one answer: (status, head, body), or
    (None, b"", b"") when the collector closed the connection unanswered."""
    try:
        sock.sendall(data)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return None, b"", b""
            buf += chunk
    except (ConnectionResetError, BrokenPipeError):
        return None, b"", b""
    head, _, rest = buf.partition(b"\r\n\r\n")
    m = re.search(rb"(?i)\r\ncontent-length: (\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split()[1]), head, rest


def request(method, path, fields, body=b""):
    head = "%s %s HTTP/1.1\r\n" % (method, path) + "".join("%s: %s\r\n" % f for f in fields)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Limit(unittest.TestCase):
    def setUp(self):
        clean_tls_environment()

    def connect(self, c):
        s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_the_limit_in_force_is_served_and_beyond_it_closed_and_counted(self):
        # (how, collector arguments, command prefix, the limit in force, the
        # start-up line's sentence). Under 1,024 descriptors the default
        # 131,072 cannot hold: 256 stay for the store and the files.
        rows = [
            ("flag", ["--max-connections", "6"], [], 6, None),
            ("descriptors", [], ["prlimit", "--nofile=1024:1024"], 768,
             b"; at most 768 connections: the descriptor limit is 1,024\n"),
        ]
        get = b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for how, args, prefix, limit, sentence in rows:
            with self.subTest(how=how):
                c = Collector(args, prefix=prefix)
                self.addCleanup(c.stop)
                self.assertIsNotNone(c.port, c.stderr)
                line = c.stdout.splitlines()[0] + b"\n"
                if sentence is None:
                    self.assertNotIn(b"at most", line)
                else:
                    self.assertTrue(line.endswith(sentence), line)
                held = [self.connect(c) for _ in range(limit)]
                statuses = [exchange(s, get)[0] for s in held]
                self.assertEqual(statuses, [200] * limit)
                beyond = [exchange(self.connect(c), get)[0] for _ in range(3)]
                self.assertEqual(beyond, [None] * 3, "connections beyond the limit were served")
                # Counted as each is closed; read on a connection kept.
                status, _, metrics = exchange(held[0], b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(status, 200)
                self.assertEqual(REFUSED.search(metrics).group(1), b"3")
                self.assertIsNone(c.proc.poll())
                c.stop()

    def test_sigterm_with_connections_open_closes_them_and_stores_every_report(self):
        c = Collector()
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        body = json.dumps(report("node-stop")).encode()
        post = request("POST", "/report", [("Host", "127.0.0.1"), ("Content-Type", "application/json")], body)
        held = [self.connect(c) for _ in range(500)]
        self.assertEqual({exchange(s, post)[0] for s in held}, {204})
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait_exit(30), 0, c.stderr)
        self.assertIn(b"qorva-collector: stopped; every acknowledged report is stored\n", c.stderr)
        self.assertTrue(all(s.recv(1) == b"" for s in held), "a connection outlived the stop")


class Heads(unittest.TestCase):
    """Each head on its own connection, then a second request on it; with an
    auth file, so that every request carries its credentials."""

    @classmethod
    def setUpClass(cls):
        clean_tls_environment()
        cls.dir = tempfile.mkdtemp(prefix="qorva-heads-")
        users = os.path.join(cls.dir, "users")
        # A long password: the probe's credentials as a deployment may set them.
        cls.password = "p" * 160
        with open(users, "w") as f:
            f.write("probe:%s\n" % hash_password(cls.password))
        os.chmod(users, 0o600)
        web = os.path.join(cls.dir, "web")
        os.mkdir(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<!doctype html><title>fleet</title>\n")
        os.chmod(cls.dir, 0o755)
        cls.c = Collector(["--auth-file", users, "--web-root", web])
        if cls.c.port is None:
            raise AssertionError(cls.c.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def browser(self, path, accept, mode):
        auth = "Basic " + base64.b64encode(("probe:" + self.password).encode()).decode()
        return request("GET", path, [
            ("Host", "127.0.0.1:%d" % self.c.port), ("Connection", "keep-alive"),
            ("sec-ch-ua", '"Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99"'),
            ("sec-ch-ua-mobile", "?0"), ("sec-ch-ua-platform", '"Linux"'), ("Upgrade-Insecure-Requests", "1"),
            ("User-Agent", USER_AGENT), ("Accept", accept), ("Sec-Fetch-Site", "same-origin"),
            ("Sec-Fetch-Mode", mode), ("Sec-Fetch-User", "?1"), ("Sec-Fetch-Dest", "document"),
            ("Referer", "http://127.0.0.1:%d/" % self.c.port), ("Accept-Encoding", "gzip, deflate, br, zstd"),
            ("Accept-Language", "en-US,en;q=0.9,de;q=0.8"), ("Authorization", auth),
            ("If-None-Match", '"5f2a-18c7d3e9a10"'), ("Cookie", "theme=dark; _session=" + "c" * 300)])

    def test_heads_that_fit_are_served_and_larger_ones_get_431(self):
        auth = "Basic " + base64.b64encode(("probe:" + self.password).encode()).decode()
        body = json.dumps(report("node-heads")).encode()
        probe = request("POST", "/report", [
            ("Host", "127.0.0.1:%d" % self.c.port), ("User-Agent", "qorva-agent/1.0"), ("Accept", "*/*"),
            ("Authorization", auth), ("Content-Type", "application/json")], body)
        small = [("Host", "127.0.0.1"), ("Authorization", auth)]
        # The largest report taken, 64 KiB: read through the buffer in pieces.
        largest = body[:-1] + b" " * (64 * 1024 - len(body)) + b"}"
        probe_fields = [("Host", "127.0.0.1:%d" % self.c.port), ("Authorization", auth),
                        ("Content-Type", "application/json")]
        rows = [
            ("the probe's report", probe, 204),
            ("a 64 KiB report", request("POST", "/report", probe_fields, largest), 204),
            ("the page", self.browser("/", NAVIGATE, "navigate"), 200),
            ("the API", self.browser("/api/nodes", "application/json", "cors"), 200),
            ("/metrics", self.browser("/metrics", NAVIGATE, "navigate"), 200),
            # Heads that fill most of the 4 KiB buffer, so that an answer with
            # the usual headers would not fit: 431 all the same, not a
            # connection closed unanswered (nor a report stored unanswered).
            ("a 3,650-byte header", request("GET", "/api/nodes", [("Host", "127.0.0.1"), ("X-Big", "y" * 3650)]), 431),
            ("50 headers", request("GET", "/api/nodes", [("Host", "127.0.0.1")] + [("X-H%d" % i, "v") for i in range(50)]),
             431),
            ("a report with a 2,950-byte header", request("POST", "/report", [
                ("Host", "127.0.0.1"), ("Authorization", auth), ("Content-Type", "application/json"),
                ("X-Big", "y" * 2950)], body), 431),
            ("a 64 KiB header", request("GET", "/api/nodes", small + [("X-Big", "y" * 65536)]), 431),
            ("2,000 headers", request("GET", "/api/nodes", small + [("X-H%d" % i, "v") for i in range(2000)]), 431),
        ]
        for name, data, status in rows:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
                try:
                    got, head, _ = exchange(s, data)
                    self.assertEqual(got, status, head)
                    if status == 431:
                        self.assertIn(b"\r\nConnection: close", head)
                    else:
                        self.assertEqual(exchange(s, data)[0], status, "the kept connection's second request")
                finally:
                    s.close()
        self.assertIsNone(self.c.proc.poll())


@unittest.skipIf(is_sanitized(COLLECTOR),
                 "a sanitizer's allocator keeps freed memory in quarantine: the trim "
                 "gives back what the C library's allocator holds")
@unittest.skipIf(support.EMULATED, "the RSS is the emulator's as much as the collector's")
class Memory(unittest.TestCase):
    def test_the_heap_goes_back_once_the_connections_close(self):
        clean_tls_environment()
        c = Collector()
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        get = b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        first = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        self.addCleanup(first.close)
        self.assertEqual(exchange(first, get)[0], 200)
        before = rss_kib(c.proc.pid)
        held = []
        try:
            for _ in range(4000):
                s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
                held.append(s)
                self.assertEqual(exchange(s, get)[0], 200)
            opened = rss_kib(c.proc.pid)
        finally:
            for s in held:
                s.close()
        # Each connection's buffers are resident while it is open (4,000 of
        # them, several MiB): once they have closed, at most a tenth of that
        # stays.
        grown = opened - before
        self.assertGreater(grown, 4000 * 4, "the connections did not show in the RSS")
        self.assertTrue(support.wait_until(lambda: rss_kib(c.proc.pid) - before <= grown / 10, 10),
                        "RSS %d KiB before, %d KiB open, %d KiB closed" % (before, opened, rss_kib(c.proc.pid)))


if __name__ == "__main__":
    unittest.main()
