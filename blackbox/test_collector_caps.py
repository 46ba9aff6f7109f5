"""Caps against a flood: --max-nodes bounds the distinct node IDs (a new one
beyond gets 429 and counts in /metrics, known ones go on, and after a restart
the stored nodes count), and --max-connections-per-address bounds the
connections kept from one address."""

import re
import shutil
import signal
import socket
import sqlite3
import tempfile
import unittest

from collectorbed import Collector, report
from support import wait_until

NODES_REJECTED = re.compile(rb'qorva_collector_requests_rejected_total\{reason="too_many_nodes"\} (\d+)')
PER_ADDRESS = re.compile(rb'qorva_collector_connections_refused_total\{reason="per_address"\} (\d+)')


def counter(c, pattern):
    status, _, body = c.request("GET", "/metrics")
    assert status == 200, status
    return int(pattern.search(body).group(1))


class NodeCap(unittest.TestCase):
    def start(self, store, *args):
        c = Collector(args, store_dir=store)
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, "collector did not start: %r %r" % (c.stdout, c.stderr))
        return c

    def statuses(self, c, ids):
        return [c.post(report(i))[0] for i in ids]

    def test_a_new_node_beyond_the_cap_is_refused_and_known_ones_go_on(self):
        store = tempfile.mkdtemp(prefix="qorva-collector-caps-")
        self.addCleanup(shutil.rmtree, store, True)
        c = self.start(store, "--max-nodes", "3")
        self.assertEqual(self.statuses(c, ["n1", "n2", "n3"]), [204] * 3)
        status, _, body = c.post(report("n4"))
        self.assertEqual(status, 429, body)
        self.assertIn(b"3 nodes", body)
        self.assertEqual(counter(c, NODES_REJECTED), 1)
        self.assertEqual(self.statuses(c, ["n1", "n3", "n2"]), [204] * 3)
        self.assertEqual(sorted(n["node_id"] for n in c.nodes()), ["n1", "n2", "n3"])
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait_exit(10), 0, c.stderr)

        # After a restart the stored nodes count against the cap; with a
        # lower cap than the store holds, the stored nodes still go on.
        for cap in ("3", "2"):
            with self.subTest(cap=cap):
                c = self.start(store, "--max-nodes", cap)
                self.assertEqual(self.statuses(c, ["n5", "n2", "n1", "n3"]), [429, 204, 204, 204])
                self.assertEqual(counter(c, NODES_REJECTED), 1)
                c.signal(signal.SIGTERM)
                self.assertEqual(c.wait_exit(10), 0, c.stderr)
        c = self.start(store, "--max-nodes", "4")
        self.assertEqual(self.statuses(c, ["n5", "n6"]), [204, 429])

    def test_a_new_node_whose_report_was_not_stored_takes_no_place(self):
        c = self.start(None, "--max-nodes", "2")
        self.assertEqual(self.statuses(c, ["n1"]), [204])
        # The store refuses every new node for a while: n2's batch fails.
        db = sqlite3.connect(c.db, timeout=10)
        self.addCleanup(db.close)
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'no'); END")
        db.commit()
        self.assertEqual(self.statuses(c, ["n2"]), [503])
        db.execute("DROP TRIGGER refuse")
        db.commit()
        self.assertEqual(self.statuses(c, ["n3", "n2", "n1"]), [204, 429, 204])


def served(sock):
    """The body of a GET /metrics on `sock`, None when the connection is
    closed unanswered."""
    try:
        sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        length = int(re.search(rb"(?i)content-length: (\d+)", head).group(1))
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                return None
            rest += chunk
        assert head.startswith(b"HTTP/1.1 200"), head
        return rest
    except (ConnectionResetError, BrokenPipeError):
        return None


class AddressCap(unittest.TestCase):
    def connect(self, c):
        s = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        self.addCleanup(s.close)
        return s

    def test_connections_beyond_the_cap_of_one_address_are_refused(self):
        c = Collector(["--max-connections-per-address", "2"])
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        first, second = self.connect(c), self.connect(c)
        self.assertIsNotNone(served(first))
        self.assertIsNotNone(served(second))
        third = self.connect(c)
        self.assertIsNone(served(third), "a third connection from one address was served")
        metrics = served(first)
        self.assertIsNotNone(metrics, "the kept connections go on")
        self.assertEqual(PER_ADDRESS.search(metrics).group(1), b"1")
        # Once one closes, its place is free again.
        second.close()
        self.assertTrue(wait_until(lambda: served(self.connect(c)) is not None, 5))

    def test_off_by_default(self):
        c = Collector()
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        kept = [self.connect(c) for _ in range(8)]
        self.assertTrue(all(served(s) is not None for s in kept))
        self.assertEqual(counter(c, PER_ADDRESS), 0)


if __name__ == "__main__":
    unittest.main()
