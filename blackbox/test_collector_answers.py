"""The collector's answers over the wire: a series average weighs each
report alike at any step."""

import os
import tempfile
import time
import unittest

import support
from collectorbed import COLLECTOR_TEST, Collector, report

# 59 hours: a multiple of both a 59-minute step and an hour.
STEPS_AGREE_S = 59 * 3600


class Answers(unittest.TestCase):
    def collector(self, **kw):
        c = Collector((), **kw)
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, "collector did not start: %r %r" % (c.stdout, c.stderr))
        return c

    def test_a_step_weighs_each_report_alike_in_every_tier(self):
        clock = tempfile.NamedTemporaryFile("w", prefix="qorva-clock-", delete=False)
        clock.write("0")
        clock.close()
        os.chmod(clock.name, 0o644)  # read by the account a collector started as root becomes
        self.addCleanup(os.unlink, clock.name)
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


if __name__ == "__main__":
    unittest.main()
