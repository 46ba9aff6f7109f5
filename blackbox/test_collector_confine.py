"""The collector confines itself after start-up: the test binary tries to
escape once confined (write outside the store's directory, run a program,
connect out over TCP with an SQLite store), and each attempt must be refused,
while the collector still stores and serves reports. With QORVA_CONFINE=0
the same attempts succeed (the attempts themselves work), and
QORVA_CONFINE=check reports every layer in force. Started as root, the
collector serves as its account (nobody where that does not exist)."""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import platform  # noqa: E402

from support import BUILD_DIR, RUNNER, elf_machine, wait_until  # noqa: E402

COLLECTOR_TEST = os.environ.get("QORVA_COLLECTOR_TEST",
                                os.path.join(BUILD_DIR, "qorva-collector-test"))
# Under an emulator (qemu-user) Landlock and seccomp are the emulator's to
# offer or not: the confined cases say nothing about the collector there.
EMULATED = bool(RUNNER) or elf_machine(COLLECTOR_TEST) not in (None, platform.machine())
ESCAPE_RE = re.compile(r"^qorva-collector: escape (\w+): (allowed|refused \((.*)\))$", re.M)
REPORT = {"node_id": "confined-01", "cpu_usage": 42.5, "mem_usage": 10, "disk_usage": 20,
          "net_in": 1, "net_out": 2, "uptime": 3}


def landlock_abi():
    """The kernel's Landlock ABI, 0 without it (asked of the kernel directly)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    v = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset(NULL, 0, VERSION)
    return v if v > 0 else 0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(url, body=None):
    req = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def service_uids():
    """The uids a collector started as root may serve as."""
    uids = {pwd.getpwnam("nobody").pw_uid}
    try:
        uids.add(pwd.getpwnam("qorva-collector").pw_uid)
    except KeyError:
        pass
    return uids


class Listener:
    """A loopback TCP listener that counts the connections it accepts."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.close()

    def close(self):
        self.sock.close()


class CollectorConfinement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(COLLECTOR_TEST):
            raise AssertionError("the collector's test binary is not built: " + COLLECTOR_TEST)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qorva-collector-confine-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.state = os.path.join(self.work, "state")
        self.outside = os.path.join(self.work, "outside")
        os.makedirs(self.state)
        os.makedirs(self.outside)
        # Started as root, the collector becomes qorva-collector, or nobody
        # where that account does not exist (the package test may add and
        # remove it meanwhile): anyone may write the tree, so that only the
        # confinement stands between it and the directory outside.
        self.as_root = os.geteuid() == 0
        if self.as_root:
            for d in (self.work, self.state, self.outside):
                os.chmod(d, 0o777)
        self.listener = Listener()
        self.addCleanup(self.listener.close)

    def start(self, confine):
        port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR") and not k.startswith("QORVA_")}
        env["QORVA_TEST_ESCAPES"] = "%s:%d" % (os.path.join(self.outside, "escaped"),
                                               self.listener.port)
        if confine is not None:
            env["QORVA_CONFINE"] = confine
        proc = subprocess.Popen(
            RUNNER + [COLLECTOR_TEST, "--listen", "127.0.0.1:%d" % port,
                      "--db", "sqlite:" + os.path.join(self.state, "c.db")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        self.addCleanup(self.stop, proc)
        return proc, "http://127.0.0.1:%d" % port

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                return proc.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        return proc.communicate()

    def serve_and_escape(self, confine):
        """Starts the collector, posts a report and reads it back; returns
        {attempt: errno text or None}, the process's uid and its stderr."""
        proc, base = self.start(confine)

        def up():
            try:
                return request(base + "/api/nodes")[0] == 200
            except OSError:
                return proc.poll() is not None
        self.assertTrue(wait_until(up, 30, 0.05), "collector did not serve")
        self.assertIsNone(proc.poll(), "collector exited")
        with open("/proc/%d/status" % proc.pid, encoding="utf-8") as f:
            status = f.read()
        uid = int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))
        self.assertEqual(request(base + "/report", json.dumps(REPORT).encode())[0], 204)
        # In the store once answered; read back through the API.
        def stored():
            code, body = request(base + "/api/nodes")
            self.assertEqual(code, 200)
            return {n["node_id"]: n for n in json.loads(body)}.get(REPORT["node_id"])
        node = wait_until(stored, 10, 0.05)
        self.assertIsNotNone(node, "the report was not stored")
        self.assertEqual(node["cpu_usage"], 42.5)
        _out, err = self.stop(proc)
        self.assertEqual(proc.returncode, 0, err)
        attempts = {m.group(1): m.group(3) for m in ESCAPE_RE.finditer(err)}
        self.assertEqual(set(attempts), {"write", "exec", "connect"}, err)
        return attempts, uid, status

    @unittest.skipIf(EMULATED, "the collector runs under emulation")
    def test_escapes_refused_while_it_stores_and_serves(self):
        if landlock_abi() == 0:
            self.skipTest("no Landlock on this kernel")
        attempts, uid, status = self.serve_and_escape(None)
        self.assertIn("NoNewPrivs:\t1", status)
        self.assertIn("Seccomp:\t2", status)
        for name in ("write", "exec"):
            with self.subTest(attempt=name):
                self.assertIsNotNone(attempts[name], "%s was allowed" % name)
        self.assertFalse(os.path.exists(os.path.join(self.outside, "escaped")))
        if landlock_abi() >= 4:
            self.assertIsNotNone(attempts["connect"], "connect out was allowed")
            self.assertEqual(self.listener.accepted, 0)
        if self.as_root:
            self.assertIn(uid, service_uids(), "still root")
        # The database and its journal are in the state directory.
        self.assertTrue(os.path.isfile(os.path.join(self.state, "c.db")))

    def test_the_same_attempts_succeed_unconfined(self):
        attempts, uid, _status = self.serve_and_escape("0")
        self.assertEqual(attempts, {"write": None, "exec": None, "connect": None})
        self.assertTrue(os.path.exists(os.path.join(self.outside, "escaped")))
        self.assertEqual(self.listener.accepted, 1)
        self.assertEqual(uid, os.geteuid())

    @unittest.skipIf(EMULATED, "the collector runs under emulation")
    def test_check_reports_every_layer(self):
        if landlock_abi() == 0:
            self.skipTest("no Landlock on this kernel")
        proc, _base = self.start("check")
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, out + err)
        layers = dict(line.split(": ", 1) for line in out.splitlines())
        self.assertEqual(list(layers),
                         ["no-new-privs", "uid", "capabilities", "landlock", "seccomp"])
        for name, state in layers.items():
            with self.subTest(layer=name):
                self.assertTrue(state.startswith("in force"), state)
        # It only checked: no attempt made, nothing served.
        self.assertNotIn("escape", err)

    def test_as_root_a_database_directory_only_root_may_write_is_refused(self):
        if not self.as_root:
            self.skipTest("needs root")
        os.chown(self.state, 0, 0)
        os.chmod(self.state, 0o700)
        proc, _base = self.start(None)
        _out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 1, err)
        self.assertRegex(err, "serves as (qorva-collector|nobody), which cannot write %s;"
                         % re.escape(self.state))


if __name__ == "__main__":
    unittest.main()
