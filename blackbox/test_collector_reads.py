"""Reads are built on the collector's query workers, never on the threads
that take reports. The test binary holds every read on its worker until a
file appears (QORVA_TEST_HOLD_READS), so that reads are slow for as long as
a test needs: a report is still answered 204 while they are held, a read
beyond the release bound of 16 in flight is refused at once with 503 and
Retry-After, and a stop with reads held still ends. Nothing here is timed:
the tests check what is answered while the reads are held."""

import os
import re
import select
import shutil
import signal
import socket
import tempfile
import time
import unittest

import support
from collectorbed import COLLECTOR_TEST, Collector, report

READS_IN_FLIGHT = 16  # the collector's bound: queued, being built or being sent
BUSY = re.compile(rb'qorva_collector_requests_rejected_total\{reason="busy"\} (\d+)')
# Each kind of read, in turn: all go through the workers (the page's files
# too; this collector has none, so "/" is a 404 built there).
READS = [("/metrics", 200), ("/api/nodes", 200), ("/api/nodes/node-1/series", 200), ("/", 404)]


def status_of(answer):
    """The status of an HTTP answer's bytes (None before its status line)."""
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(m.group(1)) if m else None


class HeldReads(unittest.TestCase):
    def setUp(self):
        # The collector runs with a clean environment: no SSL_CERT_FILE or
        # SSL_CERT_DIR.
        self.dir = tempfile.mkdtemp(prefix="qorva-reads-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)  # looked into by the account a root-started collector becomes
        self.release_file = os.path.join(self.dir, "release")
        self.c = Collector(binary=COLLECTOR_TEST, env={"QORVA_TEST_HOLD_READS": self.release_file})
        self.addCleanup(self.c.stop)
        self.assertIsNotNone(self.c.port, self.c.stderr)
        # A node for the series read, stored before any read is held.
        self.assertEqual(self.c.post(report("node-1"))[0], 204)

    def send_reads(self, n):
        """n reads on connections of their own, their answers not read yet."""
        socks = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
            self.addCleanup(s.close)
            path = READS[i % len(READS)][0]
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
            socks.append((s, READS[i % len(READS)][1]))
        return socks

    def answered(self, socks):
        """The sockets among `socks` with bytes (or an end) to read now."""
        ready, _, _ = select.select([s for s, _ in socks], [], [], 0)
        return ready

    def release(self):
        with open(self.release_file, "w"):
            pass

    def read_answer(self, s):
        """An answer's status once its head has arrived (None if it did not)."""
        data = b""
        while b"\r\n\r\n" not in data:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
        return status_of(data)

    def test_reports_are_answered_while_reads_are_held_and_a_flood_is_refused(self):
        socks = self.send_reads(READS_IN_FLIGHT + 1)
        # One read beyond the bound: whichever reached the collector last is
        # refused at once, while the others are still held.
        self.assertTrue(support.wait_until(lambda: self.answered(socks), 30),
                        "no read refused beyond %d held" % READS_IN_FLIGHT)
        refused = self.answered(socks)
        self.assertEqual(len(refused), 1)
        answer = refused[0].recv(65536)
        self.assertEqual(status_of(answer), 503, answer)
        self.assertIn(b"\r\nRetry-After: 1\r\n", answer)
        held = [(s, want) for s, want in socks if s is not refused[0]]

        # Reports are taken and stored while every worker is held.
        for i in range(3):
            self.assertEqual(self.c.post(report("node-%d" % (i + 2)))[0], 204)
        # A kept connection's next read is refused too, without closing it.
        conn = self.c.connection()
        self.addCleanup(conn.close)
        for path, _ in READS:
            status, headers, _ = self.c.request("GET", path, conn=conn)
            self.assertEqual((path, status, headers.get("Retry-After")), (path, 503, "1"))
        self.assertEqual(self.answered(held), [], "a held read was answered before its release")

        self.release()
        self.assertEqual([self.read_answer(s) for s, _ in held], [want for _, want in held])
        # A read's place is free once its answer has gone out, which the
        # client may see a little before the collector does.
        busy = 1 + len(READS)
        scrape = None
        while scrape is None:
            status, _, body = self.c.request("GET", "/metrics", conn=conn)
            if status == 503:
                busy += 1
                self.assertLess(busy, 1000, "the held reads' places were never freed")
                time.sleep(0.01)
            else:
                self.assertEqual(status, 200)
                scrape = body
        self.assertEqual(BUSY.search(scrape).group(1), b"%d" % busy)
        nodes = sorted(n["node_id"] for n in self.c.nodes())
        self.assertEqual(nodes, ["node-1", "node-2", "node-3", "node-4"])

    def test_a_stop_with_reads_held_ends_and_answers_or_closes_them(self):
        socks = self.send_reads(READS_IN_FLIGHT)
        self.assertEqual(self.c.post(report("node-2"))[0], 204)
        self.assertEqual(self.answered(socks), [])
        self.c.signal(signal.SIGTERM)
        self.assertEqual(self.c.wait_exit(30), 0, self.c.stderr)
        # Each held read got its answer (built, or 503 for the stopping
        # collector), or its connection closed with the collector.
        for s, want in socks:
            self.assertIn(self.read_answer(s), (want, 503, None))


if __name__ == "__main__":
    unittest.main()
