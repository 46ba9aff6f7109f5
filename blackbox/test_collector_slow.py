"""Slow clients against the collector's release limits: a request's head must
be complete within 10 s of its first byte and its body within 10 s, or the
connection is cut; an idle kept-alive connection stays open for at least
90 s; an answer that its client reads slowly is not cut by those bounds. Each bound is checked from both sides with generous margins."""

import socket
import threading
import time
import unittest

import support
from collectorbed import Collector, report

HEAD_LIMIT = 10.0
BODY_LIMIT = 10.0
IDLE_KEPT = 90.0
# How late a cut may come on a loaded machine (the watchdog looks every 0.25 s).
SLACK = 5.0


def closed_after(sock, feed=None, limit=60.0):
    """Seconds until the peer closes `sock` (None if it did not within
    `limit`). `feed` sends a byte a second meanwhile."""
    start = time.monotonic()
    sock.settimeout(1.0)
    while time.monotonic() - start < limit:
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - start
        except socket.timeout:
            pass
        except ConnectionResetError:
            return time.monotonic() - start
        if feed:
            try:
                sock.sendall(feed)
            except OSError:
                return time.monotonic() - start
    return None


class SlowClients(unittest.TestCase):
    def setUp(self):
        self.c = Collector()
        self.addCleanup(self.c.stop)
        self.assertIsNotNone(self.c.port, self.c.stderr)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.c.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_bounds(self):
        results = {}

        def head_dribbled():
            s = self.connect()
            s.sendall(b"POST /report HTTP/1.1\r\n")
            results["head"] = closed_after(s, feed=b"X")  # a header byte a second, never ending

        def body_dribbled():
            s = self.connect()
            s.sendall(b"POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 1000\r\n\r\n{")
            results["body"] = closed_after(s, feed=b" ")

        def idle_kept():
            s = self.connect()
            s.sendall(b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            first = s.recv(65536)
            results["first"] = first
            time.sleep(IDLE_KEPT + 5)
            s.sendall(b"GET /api/nodes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            s.settimeout(10)
            try:
                results["after_idle"] = s.recv(65536)
            except OSError as e:
                results["after_idle"] = repr(e).encode()

        def answer_read_slowly():
            # /metrics for 6,000 nodes with long IDs is about 6 MB, more than
            # the kernel buffers between the two ends hold (a send buffer
            # grows to 4 MiB): read 4 KiB each 0.1 s for the first 13 s, the
            # collector is still writing it after its request bounds.
            conn = self.c.connection(timeout=60)
            for i in range(6000):
                status, _, _ = self.c.post(report("slow-reader-%05d-" % i + "x" * 100), conn=conn)
                if status != 204:
                    results["slow"] = "report %d answered %d" % (i, status)
                    return
            conn.close()
            time.sleep(1.0)  # the writer's commit
            s = socket.socket()
            self.addCleanup(s.close)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(60)
            s.connect(("127.0.0.1", self.c.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            start = time.monotonic()
            got = bytearray()
            want = None
            while want is None or len(got) < want:
                try:
                    chunk = s.recv(4096 if time.monotonic() - start < BODY_LIMIT + 3 else 1 << 20)
                except OSError as e:
                    chunk = b""
                    results["slow_error"] = repr(e)
                if not chunk:
                    break
                got += chunk
                head, sep, _ = bytes(got[:65536]).partition(b"\r\n\r\n")
                if want is None and sep:
                    length = [line for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
                    want = len(head) + 4 + int(length[0].split(b":")[1]) if length else None
                if time.monotonic() - start < BODY_LIMIT + 3:
                    time.sleep(0.1)
            results["slow"] = (time.monotonic() - start, len(got), want)

        threads = [threading.Thread(target=f)
                   for f in (head_dribbled, body_dribbled, idle_kept, answer_read_slowly)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(200)
        self.assertIsNotNone(results.get("head"), "a dribbled head was never cut")
        self.assertGreaterEqual(results["head"], HEAD_LIMIT - 1.0)
        self.assertLessEqual(results["head"], HEAD_LIMIT + SLACK)
        self.assertIsNotNone(results.get("body"), "a dribbled body was never cut")
        self.assertGreaterEqual(results["body"], BODY_LIMIT - 1.0)
        self.assertLessEqual(results["body"], BODY_LIMIT + SLACK)
        self.assertTrue(results["first"].startswith(b"HTTP/1.1 200 "), results["first"])
        self.assertTrue(results["after_idle"].startswith(b"HTTP/1.1 200 "), results["after_idle"])
        slow = results.get("slow")
        self.assertIsInstance(slow, tuple, "%r %s" % (slow, results.get("slow_error", "")))
        seconds, got, want = slow
        self.assertIsNotNone(want, "no Content-Length in the /metrics answer")
        self.assertGreater(want, 5_000_000, "the answer is too small to outlast the kernel's buffers")
        self.assertEqual(got, want, "the slowly read answer was cut after %.1f s" % seconds)
        # The collector served on meanwhile.
        self.assertEqual(self.c.request("GET", "/api/nodes")[0], 200)


if __name__ == "__main__":
    unittest.main()
