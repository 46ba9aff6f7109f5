"""The report cycle seen from the collecting server: record bodies byte for
byte, rates across cycles from scripted proc files, timing of the real binary."""

import ctypes
import json
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from support import (AGENT, AGENT_TEST, EMULATED, EMULATED_REASON, FAST_ENV, MEMINFO, Agent,
                     RecordingServer, make_proc_root, probe_command, wait_until)
from testbed import status_kib

BODY_RE = re.compile(
    rb'^\{"node_id":"(?P<id>[^"]*)","cpu_usage":(?P<cpu>[-0-9.e+]+),"mem_usage":(?P<mem>[-0-9.e+]+),'
    rb'"disk_usage":(?P<disk>[-0-9.e+]+),"net_in":(?P<in>[0-9]+),"net_out":(?P<out>[0-9]+),'
    rb'"uptime":(?P<up>[0-9]+)\}$')

HEAD = ("Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n")


def netdev(recv, sent):
    return HEAD + "  eth0: %d 1 0 0 0 0 0 0 %d 1 0 0 0 0 0 0\n" % (recv, sent)


class CloseWatch:
    """Counts the closes of a file by its readers (inotify, IN_CLOSE_NOWRITE)."""

    IN_CLOSE_NOWRITE = 0x10

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_CLOSE_NOWRITE) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.closes = 0

    def wait(self, count, timeout, stopped):
        """Waits until readers have closed the file `count` times in all, or
        the deadline passes, or stopped() is true."""
        deadline = time.monotonic() + timeout
        while self.closes < count and not stopped() and time.monotonic() < deadline:
            if not select.select([self.fd], [], [], 0.1)[0]:
                continue
            data = os.read(self.fd, 4096)
            while len(data) >= 16:
                _wd, mask, _cookie, size = struct.unpack_from("iIII", data)
                if mask & self.IN_CLOSE_NOWRITE:
                    self.closes += 1
                data = data[16 + size:]

    def close(self):
        os.close(self.fd)


class ScriptedFile:
    """A FIFO in place of a proc file: each time the probe opens it, it reads
    the next text of the script (the last one again once the script is used up).
    The next text is offered only once the probe has closed the FIFO, so that
    a slow reader never finds it appended to the text it is still reading."""

    def __init__(self, path, texts):
        os.mkfifo(path)
        self.path = path
        self.texts = list(texts)
        self.reads = 0
        self.stopped = False
        self.watch = CloseWatch(path)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped:
            try:
                fd = os.open(self.path, os.O_WRONLY)
            except OSError:
                return
            if self.stopped:
                os.close(fd)
                return
            text = self.texts[min(self.reads, len(self.texts) - 1)]
            self.reads += 1
            try:
                os.write(fd, text.encode("latin-1"))
            except OSError:
                pass  # the reader may stop after the first line
            os.close(fd)
            self.watch.wait(self.reads, 10, lambda: self.stopped)

    def stop(self):
        self.stopped = True
        try:  # wake a writer blocked in open()
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self.thread.join(2)
        if not self.thread.is_alive():
            self.watch.close()


class Cycle(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qorva-proc-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.server = RecordingServer()
        self.addCleanup(self.server.stop)

    def start(self, env=None, binary=AGENT_TEST, node_id="Node-1a2b3c4d"):
        full = dict(FAST_ENV) if binary == AGENT_TEST else {}
        full["HOST_PROC"] = self.root
        full.update(env or {})
        a = Agent(["-id", node_id, "-server", self.server.url + "report?x=1"], env=full,
                  binary=binary)
        self.addCleanup(a.kill)
        return a

    def script(self, name, texts):
        f = ScriptedFile(os.path.join(self.root, name), texts)
        self.addCleanup(f.stop)
        return f

    def bodies(self, count, timeout=20):
        reqs = self.server.wait_requests(count, timeout)
        self.assertGreaterEqual(len(reqs), count, "reports did not arrive")
        return [r.body for r in reqs[:count]]

    def test_bodies_from_a_fixture_proc_root(self):
        make_proc_root(self.root)
        a = self.start()
        for body in self.bodies(3):
            m = BODY_RE.match(body)
            self.assertIsNotNone(m, body)
            # Same stat line twice: busy time did not grow, 0. Memory exactly 50.
            self.assertEqual(m.group("cpu"), b"0")
            self.assertEqual(m.group("mem"), b"50")
            self.assertEqual((m.group("in"), m.group("out")), (b"0", b"0"))
            self.assertEqual(m.group("id"), b"Node-1a2b3c4d")
            json.loads(body)
        req = self.server.requests[0]
        self.assertEqual((req.method, req.target), ("POST", "/report?x=1"))
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Content-Length"), str(len(req.body)))
        self.assertEqual(a.stdout.count(b"\n"), 1)
        self.assertEqual(a.stderr, b"")

    def test_missing_proc_root_still_reports(self):
        os.rmdir(self.root)
        self.start()
        for body in self.bodies(2):
            m = BODY_RE.match(body)
            self.assertIsNotNone(m, body)
            self.assertEqual((m.group("cpu"), m.group("mem"), m.group("in"), m.group("out")),
                             (b"0", b"0", b"0", b"0"))

    def test_scripted_cpu_and_rates_across_cycles(self):
        make_proc_root(self.root, stat=None, netdev=None)
        # Two samples per cycle: 50 % busy in every cycle.
        self.script("stat", ["cpu 400 0 200 1200 0 0 0 0 0 0\n", "cpu 450 0 250 1300 0 0 0 0 0 0\n"] * 20)
        self.script("net/dev", [
            netdev(1000, 500),         # first cycle: 0, 0
            netdev(6000, 3014),        # 1000, 502
            HEAD + "  eth0: x\n",      # bad line: 0, 0 and the totals start over
            netdev(7000, 3500),        # previous total 0: 0, 0
            netdev(8000, 4000),        # 200, 100
            netdev(500, 4500),         # received went down: 0, sent 100
        ])
        a = self.start()
        bodies = self.bodies(6)
        got = []
        for body in bodies:
            m = BODY_RE.match(body)
            self.assertIsNotNone(m, body)
            self.assertEqual(m.group("cpu"), b"50", body)
            got.append((int(m.group("in")), int(m.group("out"))))
        self.assertEqual(got, [(0, 0), (1000, 502), (0, 0), (0, 0), (200, 100), (0, 100)])
        self.assertEqual(a.stderr, b"")

    def test_a_failed_reading_costs_only_its_own_field(self):
        # One reading at a time fails (an unreadable stat line, no meminfo, a
        # bad net/dev line); the second report has 0 in that field only.
        stat = ["cpu 400 0 200 1200 0 0 0 0 0 0\n", "cpu 450 0 250 1300 0 0 0 0 0 0\n"] * 20
        net = [netdev(1000, 500), netdev(6000, 3014)]
        cases = [("stat", (b"0", b"50", b"1000", b"502")),
                 ("meminfo", (b"50", b"0", b"1000", b"502")),
                 ("net/dev", (b"50", b"50", b"0", b"0"))]
        for failing, want in cases:
            with self.subTest(failing):
                self.root = tempfile.mkdtemp(dir=os.path.dirname(self.root))
                self.addCleanup(shutil.rmtree, self.root, True)
                self.server = RecordingServer()
                self.addCleanup(self.server.stop)
                make_proc_root(self.root,
                               stat="cpu x\n" if failing == "stat" else None,
                               meminfo=None if failing == "meminfo" else MEMINFO,
                               netdev=HEAD + "  eth0: x\n" if failing == "net/dev" else None)
                if failing != "stat":
                    self.script("stat", stat)
                if failing != "net/dev":
                    self.script("net/dev", net)
                a = self.start()
                m = BODY_RE.match(self.bodies(2)[1])
                self.assertIsNotNone(m)
                self.assertEqual((m.group("cpu"), m.group("mem"), m.group("in"), m.group("out")),
                                 want)
                self.assertGreater(int(m.group("up")), 0)
                a.kill()

    def test_real_timing(self):
        """The release binary: first report about one second after the
        start-up line, then a little more than five seconds apart."""
        make_proc_root(self.root)
        a = self.start(binary=AGENT)
        self.assertTrue(a.wait_stdout(b"\n"))
        started = time.monotonic()
        reqs = self.server.wait_requests(2, 15)
        self.assertEqual(len(reqs), 2)
        first = reqs[0].arrival - started
        gap = reqs[1].arrival - reqs[0].arrival
        self.assertGreaterEqual(first, 0.95)
        self.assertLess(first, 4)
        self.assertGreaterEqual(gap, 4.95)
        self.assertLess(gap, 8)
        # Both over one kept-alive connection (the server answers 204).
        self.assertEqual([r.connection for r in reqs], [1, 1])

    def test_a_closed_output_pipe_does_not_end_the_probe(self):
        """Standard output on a pipe whose reader has gone, as under a
        supervisor that closed its end: the start-up line meets a broken
        pipe, and the probe reports on."""
        make_proc_root(self.root)
        read_end, write_end = os.pipe()
        os.close(read_end)
        start, executable = probe_command(AGENT)
        proc = subprocess.Popen(
            start + ["-id", "pipe", "-server", self.server.url + "report"], executable=executable,
            env={"HOST_PROC": self.root}, stdin=subprocess.DEVNULL, stdout=write_end,
            stderr=subprocess.PIPE)
        os.close(write_end)
        self.addCleanup(self.reap, proc)
        reqs = self.server.wait_requests(1, 15)
        self.assertEqual(len(reqs), 1, "no report arrived")
        time.sleep(1.5)
        self.assertIsNone(proc.poll(), "the probe ended with status %s" % proc.returncode)

    @staticmethod
    def reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stderr.close()

    @unittest.skipIf(EMULATED, EMULATED_REASON)
    def test_peak_memory_while_net_dev_is_sixteen_mebibytes(self):
        """The release binary reads at most 4 MiB of a proc file: with a
        16 MiB net/dev of the shortest interface lines (one line per 28
        bytes, the most line objects per byte) its peak resident size stays
        under 40 MiB (about 31.5 MiB measured; 11.5 MiB on ordinary files)."""
        if is_sanitized(AGENT):
            self.skipTest("a sanitized build's memory is the sanitizer's")
        short = "a:0 0 0 0 0 0 0 0 0 0 0 0 0\n"
        make_proc_root(self.root, netdev=HEAD + short * ((16 << 20) // len(short)))
        self.assertGreaterEqual(os.path.getsize(os.path.join(self.root, "net/dev")), 16 << 20)
        a = self.start(binary=AGENT)
        self.assertEqual(len(self.server.wait_requests(2, 20)), 2, "reports did not arrive")
        peak = status_kib(a.pid, "VmHWM")
        # Read it was: about 11.5 MiB on ordinary files.
        self.assertGreater(peak, 16 << 10, "peak resident size %d KiB" % peak)
        self.assertLess(peak, 40 << 10, "peak resident size %d KiB" % peak)


def is_sanitized(binary):
    """True for a build with AddressSanitizer (its runtime is linked in)."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


if __name__ == "__main__":
    unittest.main()
