"""The collector's answers over the wire: a series average weighs each
report alike at any step, and every node ID that ingest takes can be asked
for again by its percent-encoded path."""

import json
import time
import unittest
import urllib.parse

import support
from collectorbed import COLLECTOR_TEST, Collector, clock_file, report

# 59 hours: a multiple of both a 59-minute step and an hour.
STEPS_AGREE_S = 59 * 3600


class Answers(unittest.TestCase):
    def collector(self, **kw):
        c = Collector((), **kw)
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, "collector did not start: %r %r" % (c.stdout, c.stderr))
        return c

    def test_a_step_weighs_each_report_alike_in_every_tier(self):
        clock = clock_file(self)
        c = self.collector(binary=COLLECTOR_TEST, env={"QORVA_TEST_CLOCK_FILE": clock.name})
        # Where a 59-minute step and an hour's step both start, ahead of the
        # real clock: no retention reaches it.
        start = (int(time.time()) // STEPS_AGREE_S + 1) * STEPS_AGREE_S

        def post_at(seconds, cpu):
            with open(clock.name, "w") as f:
                f.write(str((start + seconds) * 1000 - int(time.time() * 1000)))
            self.assertEqual(c.post(report("weighed", cpu_usage=cpu, mem_usage=cpu / 2))[0], 204)

        # One report in the first minute, two in the next.
        post_at(10, 10)
        post_at(70, 40)
        post_at(80, 70)
        self.assertTrue(support.wait_until(lambda: c.nodes(), 10, 0.1))
        rows = [
            ("59m", 59 * 60, "minute"),
            ("60m", 3600, "hour"),
            ("1h", 3 * 3600, "hour"),
            ("2m", 2 * 60, "minute"),
        ]
        for step, length, tier in rows:
            with self.subTest(step=step):
                series = c.get_json("/api/nodes/weighed/series?from=%d&to=%d&step=%s" %
                                    (start, start + length, step))
                self.assertEqual(series["tier"], tier)
                self.assertEqual(series["t"][0], start)
                # (10 + 40 + 70) / 3, never the mean of the minutes' means (32.5).
                self.assertEqual([v for v in series["cpu_usage"] if v is not None], [40])
                self.assertEqual([v for v in series["mem_usage"] if v is not None], [20])
                # The step's highest, beside its average.
                self.assertEqual([v for v in series["max"]["cpu_usage"] if v is not None], [70])
                self.assertEqual([v for v in series["max"]["mem_usage"] if v is not None], [35])

    def test_every_node_id_taken_reads_back_and_no_other_is_taken(self):
        c = self.collector()
        taken = ["a/b", "100%", "%2F", "%00", "what?", "#1", "a b", " lead", "trail ", "x/series",
                 "/api/nodes", "+plus", "semi;colon", "back\\slash", 'quote"', "tab\there", "new\nline",
                 "\x01", "\x7f", "...", ".a", "./", "节点-1", "\U0001f600", "é" * 128, "n" * 256]
        refused = ["nul\x00id", "\x00", ".", ".."]
        for node_id in taken:
            with self.subTest(node_id=node_id):
                # Escaped as JSON sends it, and as raw UTF-8.
                for body in (json.dumps(report(node_id)),
                             json.dumps(report(node_id), ensure_ascii=False).encode()):
                    status, _, answer = c.post(body)
                    self.assertEqual(status, 204, answer)
        for node_id in refused:
            with self.subTest(node_id=node_id):
                status, _, answer = c.post(report(node_id))
                self.assertEqual(status, 400, answer)
                self.assertTrue(answer.startswith(b"node_id must not "), answer)
        want = sorted(taken, key=lambda s: s.encode())
        listed = support.wait_until(
            lambda: [n["node_id"] for n in c.nodes()] if len(c.nodes()) >= len(taken) else None, 10, 0.1)
        self.assertEqual(listed, want)
        for node_id in taken:
            with self.subTest(node_id=node_id):
                path = "/api/nodes/%s/series" % urllib.parse.quote(node_id, safe="")
                status, _, answer = c.request("GET", path)
                self.assertEqual(status, 200, (path, answer))
                series = json.loads(answer)
                self.assertEqual(series["node_id"], node_id)
                values = [v for v in series["cpu_usage"] if v is not None]
                self.assertTrue(values and all(v == 12.5 for v in values), values)
        # Nor could the refused ones have been asked for.
        self.assertEqual(c.request("GET", "/api/nodes/nul%00id/series")[0], 400)


if __name__ == "__main__":
    unittest.main()
