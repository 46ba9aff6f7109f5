"""Peak resident memory of the probe when one proc file is as large as the
reader takes, or larger: it stays under a fixed bound, whatever the file
holds."""

import os
import shutil
import tempfile
import unittest

from soak import is_sanitized
from support import AGENT, EMULATED, Agent, RecordingServer
from testbed import status_kib

MIB = 1 << 20
CAP = 4 * MIB  # the most text read from one proc file
# The probe's peak with any proc file, in KiB: half the unit's MemoryMax
# (64 MiB). With ordinary files it is about 12 MiB; net/dev of the shortest
# interface lines up to the cap (some 150,000 records) about 32.
PEAK_BOUND_KIB = 32 * 1024

STAT = "cpu  400 0 200 1200 0 0 0 0 0 0\n"
MEMINFO = ("MemTotal:        1000 kB\nMemFree:          250 kB\nBuffers:           50 kB\n"
           "Cached:           100 kB\nSReclaimable:     100 kB\n")
NETDEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n")
NETDEV = NETDEV_HEAD + "    lo: 1000 10 0 0 0 0 0 0  500 5 0 0 0 0 0 0\n"
# The shortest interface line: one record for every 28 bytes of text.
SHORT_NIC = "a:0 0 0 0 0 0 0 0 0 0 0 0 0\n"


def filled(head, unit, size, tail=""):
    """head, then unit repeated, then tail: exactly size bytes (unit cut last)."""
    body = size - len(head) - len(tail)
    return head + (unit * (body // len(unit) + 1))[:body] + tail


def netdev_lines(size, bad_last=False):
    tail = "z:0 0 0 0 0 0 0 0 0 0 0 0 x\n" if bad_last else ""
    body = size - len(NETDEV_HEAD) - len(tail)
    return NETDEV_HEAD + SHORT_NIC * (body // len(SHORT_NIC)) + tail


# (case, {proc file: its text}); the other files are ordinary.
CASES = [
    ("ordinary files", {}),
    ("stat: one line at the cap", {"stat": lambda: filled("cpu  1", "1", CAP - 1, "\n")}),
    ("stat: 64 MiB, no line end", {"stat": lambda: filled("cpu  1", "1", 64 * MIB)}),
    ("meminfo: lines up to the cap", {"meminfo": lambda: filled(MEMINFO, "Foo:  1 kB\n", CAP)}),
    ("net/dev: shortest lines up to the cap", {"net/dev": lambda: netdev_lines(CAP)}),
    ("net/dev: the same, bad last line", {"net/dev": lambda: netdev_lines(CAP, bad_last=True)}),
    ("net/dev: 64 MiB of shortest lines", {"net/dev": lambda: netdev_lines(64 * MIB)}),
]


# Not a missing tool but a build whose figures are not the probe's: the
# emulator's memory, or the sanitizers'.
@unittest.skipIf(EMULATED, "the emulator's memory hides the probe's")
@unittest.skipIf(is_sanitized(AGENT), "the sanitizers' own memory hides the probe's")
class PeakMemory(unittest.TestCase):
    def peak_kib(self, files):
        """VmHWM of the release probe after two reports, with one proc file
        replaced."""
        root = tempfile.mkdtemp(prefix="qorva-proc-peak-")
        # Started as root, the probe reads it as the account it switches to.
        os.chmod(root, 0o755)
        try:
            os.makedirs(os.path.join(root, "net"))
            for name, text in (("stat", STAT), ("meminfo", MEMINFO), ("net/dev", NETDEV)):
                with open(os.path.join(root, name), "w", encoding="ascii") as f:
                    f.write(files[name]() if name in files else text)
            with RecordingServer() as server:
                agent = Agent(["-id", "peak", "-server", server.url + "report"],
                              env={"HOST_PROC": root})
                try:
                    got = server.wait_requests(2, timeout=60)
                    self.assertGreaterEqual(len(got), 2, agent.stderr)
                    return status_kib(agent.pid, "VmHWM")
                finally:
                    agent.kill()
        finally:
            shutil.rmtree(root, True)

    def test_peak_stays_under_the_bound(self):
        for name, files in CASES:
            with self.subTest(case=name):
                peak = self.peak_kib(files)
                self.assertGreater(peak, 0)
                self.assertLessEqual(peak, PEAK_BOUND_KIB,
                                     "%s: peak %.1f MiB" % (name, peak / 1024))


if __name__ == "__main__":
    unittest.main()
