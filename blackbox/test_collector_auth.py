"""Wrong passwords against the collector: they are checked off the threads
that take reports, and an address that fails too often is turned away
without a password hash until it waits."""

import http.client
import json
import os
import re
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from collectorbed import Collector, basic, hash_password, report  # noqa: E402

# The collector's limit: this many failed checks from one address within
# 60 s, and the address gets 429 for 60 s.
FAILURES = 10
# Checks that may be running when the limit is reached.
CHECK_THREADS = 2


class WrongPasswords(unittest.TestCase):
    def setUp(self):
        for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            os.environ.pop(k, None)
        users = tempfile.NamedTemporaryFile("w", prefix="qorva-users-", delete=False)
        users.write("probe:%s\n" % hash_password("right"))
        users.close()
        os.chmod(users.name, 0o600)
        self.addCleanup(os.unlink, users.name)
        self.c = Collector(["--auth-file", users.name])
        self.addCleanup(self.c.stop)
        self.assertIsNotNone(self.c.port, self.c.stderr)

    def test_a_flood_is_limited_and_a_valid_host_is_served_meanwhile(self):
        flood = {}
        retry_after = set()
        lock = threading.Lock()

        def guesser(n):
            for i in range(10):
                conn = http.client.HTTPConnection("127.0.0.1", self.c.port, timeout=30)
                try:
                    status, headers, _ = self.c.request(
                        "POST", "/report", body=json.dumps(report("guess-%d" % n, uptime=i)),
                        headers=dict(basic("probe", "wrong-%d-%d" % (n, i)),
                                     **{"Content-Type": "application/json"}), conn=conn)
                finally:
                    conn.close()
                with lock:
                    flood[status] = flood.get(status, 0) + 1
                    if status == 429:
                        retry_after.add(headers.get("Retry-After"))

        # A host with the right password, from another loopback address.
        valid = {}

        def host():
            conn = http.client.HTTPConnection("127.0.0.1", self.c.port, timeout=30,
                                              source_address=("127.0.0.2", 0))
            for i in range(20):
                status, _, _ = self.c.request(
                    "POST", "/report", body=json.dumps(report("valid-host", uptime=i)),
                    headers=dict(basic("probe", "right"), **{"Content-Type": "application/json"}),
                    conn=conn)
                valid[status] = valid.get(status, 0) + 1
            conn.close()

        threads = [threading.Thread(target=guesser, args=(n,)) for n in range(20)]
        threads.append(threading.Thread(target=host))
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(valid, {204: 20})
        self.assertEqual(sum(flood.values()), 200, flood)
        self.assertEqual(set(flood), {401, 429}, flood)
        self.assertGreaterEqual(flood[401], FAILURES, flood)
        self.assertLessEqual(flood[401], FAILURES + CHECK_THREADS, flood)
        self.assertEqual(retry_after, {"60"})

        status, _, body = self.c.request("GET", "/metrics", headers=basic("probe", "right"),
                                         conn=http.client.HTTPConnection(
                                             "127.0.0.1", self.c.port, timeout=30,
                                             source_address=("127.0.0.2", 0)))
        self.assertEqual(status, 200)
        text = body.decode()
        limited = int(re.search(r"^qorva_collector_auth_limited_total (\d+)", text, re.M).group(1))
        failed = int(re.search(r"^qorva_collector_auth_failures_total (\d+)", text, re.M).group(1))
        self.assertEqual(limited, flood[429])
        self.assertEqual(failed, flood[401])
        # The limited address is turned away even with the right password.
        status, headers, _ = self.c.request("GET", "/api/nodes", headers=basic("probe", "right"))
        self.assertEqual(status, 429)


if __name__ == "__main__":
    unittest.main()
