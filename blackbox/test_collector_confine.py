"""The collector confines itself after start-up: the test binary tries to
escape once confined (write outside the store's directory, run a program,
connect out over TCP with and without data in the SYN, send a UDP datagram,
connect to a UNIX socket outside the store's reach), and each attempt must be
refused, while the collector still stores and serves reports, on SQLite and
on a PostgreSQL server reached over TCP (by address and by name) and over its
UNIX socket. With QORVA_CONFINE=0 the same attempts succeed (the attempts
themselves work), and QORVA_CONFINE=check reports every layer in force and
what the network rules leave open. Started as root, the collector serves as
its account (nobody where that does not exist)."""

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

import support  # noqa: E402
from support import BUILD_DIR, RUNNER, elf_machine, wait_until  # noqa: E402

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "testing"))
import pgserver  # noqa: E402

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
    """A TCP listener on loopback, or a UNIX one at `path`, that counts the
    connections it accepts."""

    def __init__(self, path=None):
        if path is None:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
        else:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(path)
            os.chmod(path, 0o777)  # reachable by the account a root start serves as
        self.sock.listen(8)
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


class Datagrams:
    """A loopback UDP socket; received() counts what reached it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def received(self):
        n = 0
        while True:
            try:
                self.sock.recv(64)
            except BlockingIOError:
                return n
            n += 1

    def close(self):
        self.sock.close()


# Every attempt the test binary makes.
ATTEMPTS = {"write", "exec", "connect", "fastopen", "udp", "unix"}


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
        self.datagrams = Datagrams()
        self.addCleanup(self.datagrams.close)
        self.unix = Listener(os.path.join(self.outside, "sock"))
        self.addCleanup(self.unix.close)

    def start(self, confine, db=None):
        port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR") and not k.startswith(("QORVA_", "PG"))}
        env["QORVA_TEST_ESCAPES"] = "%s:%d" % (os.path.join(self.outside, "escaped"),
                                               self.listener.port)
        env["QORVA_TEST_ESCAPE_UDP"] = str(self.datagrams.port)
        env["QORVA_TEST_ESCAPE_UNIX"] = os.path.join(self.outside, "sock")
        if confine is not None:
            env["QORVA_CONFINE"] = confine
        proc = subprocess.Popen(
            RUNNER + [COLLECTOR_TEST, "--listen", "127.0.0.1:%d" % port,
                      "--db", db or "sqlite:" + os.path.join(self.state, "c.db")],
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

    def serve_and_escape(self, confine, db=None):
        """Starts the collector, posts a report and reads it back; returns
        {attempt: errno text or None}, the process's uid and its status."""
        proc, base = self.start(confine, db)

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
        self.assertEqual(set(attempts), ATTEMPTS, err)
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
            self.assertIsNotNone(attempts["fastopen"], "a fast-open connect was allowed")
            self.assertEqual(self.listener.accepted, 0)
        # No UDP and no UNIX socket at all: nothing to resolve, no socket
        # to reach.
        self.assertIsNotNone(attempts["udp"], "a datagram went out")
        self.assertEqual(self.datagrams.received(), 0)
        self.assertIsNotNone(attempts["unix"], "a UNIX connect was allowed")
        self.assertEqual(self.unix.accepted, 0)
        if self.as_root:
            self.assertIn(uid, service_uids(), "still root")
        # The database and its journal are in the state directory.
        self.assertTrue(os.path.isfile(os.path.join(self.state, "c.db")))

    @unittest.skipIf(EMULATED, "the collector runs under emulation")
    def test_postgres_is_reached_only_where_the_url_says(self):
        if landlock_abi() < 4:
            self.skipTest("no Landlock network rules on this kernel")
        pg = pgserver.PostgresServer(tcp_port=free_port())
        try:
            pg.start()
        except pgserver.Missing as e:
            if support.IN_CI:
                raise AssertionError("missing under CI: " + str(e))
            self.skipTest(str(e))
        self.addCleanup(pg.stop)
        ports = "ports %d only" % pg.tcp_port
        # (case, URL of a fresh database, the attempts that stay allowed,
        # the start of check's network lines).
        rows = [
            ("TCP to an address", lambda db: pg.tcp_url(db), set(),
             {"tcp connect": ports, "udp": "none", "unix": "none"}),
            # A name to resolve: the resolver's datagrams go out.
            ("TCP to a name", lambda db: pg.tcp_url(db, "localhost"), {"udp"},
             {"tcp connect": ports, "udp": "OPEN", "unix": "none"}),
            # This kernel's Landlock cannot limit a UNIX connect by its path:
            # with the socket in use, every path stays reachable, as check says.
            ("its UNIX socket", lambda db: pg.url(db), {"unix"},
             {"tcp connect": "none", "udp": "none", "unix": "OPEN"}),
        ]
        for i, (case, url, allowed, check) in enumerate(rows):
            with self.subTest(case=case):
                pg.create_database("confined%d" % i)
                url = url("confined%d" % i)
                proc, _base = self.start("check", url)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, 0, out + err)
                lines = dict(line.split(": ", 1) for line in out.splitlines())
                for name, start in check.items():
                    self.assertTrue(lines[name].startswith(start), (name, lines[name]))
                before = (self.listener.accepted, self.unix.accepted)
                self.datagrams.received()  # a failed row's, left unread
                attempts, _uid, _status = self.serve_and_escape(None, url)
                for name in ATTEMPTS:
                    if name in allowed:
                        self.assertIsNone(attempts[name], name)
                    else:
                        self.assertIsNotNone(attempts[name], "%s was allowed" % name)
                self.assertEqual(self.listener.accepted, before[0])
                want = before[1] + ("unix" in allowed)
                self.assertTrue(wait_until(lambda: self.unix.accepted == want, 5))
                self.assertEqual(self.datagrams.received(), int("udp" in allowed))

    def test_the_same_attempts_succeed_unconfined(self):
        attempts, uid, _status = self.serve_and_escape("0")
        self.assertEqual(attempts, {name: None for name in ATTEMPTS})
        self.assertTrue(os.path.exists(os.path.join(self.outside, "escaped")))
        # Counted by the listeners' threads: let them catch up.
        self.assertTrue(wait_until(lambda: self.listener.accepted == 2, 5))
        self.assertEqual(self.datagrams.received(), 1)
        self.assertTrue(wait_until(lambda: self.unix.accepted == 1, 5))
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
                         ["no-new-privs", "uid", "capabilities", "landlock", "seccomp",
                          "tcp connect", "udp", "unix"])
        for name in ("no-new-privs", "uid", "capabilities", "landlock", "seccomp"):
            with self.subTest(layer=name):
                self.assertTrue(layers[name].startswith("in force"), layers[name])
        # SQLite: the network rules close everything.
        if landlock_abi() >= 4:
            self.assertTrue(layers["tcp connect"].startswith("none"), layers["tcp connect"])
        self.assertTrue(layers["udp"].startswith("none"), layers["udp"])
        self.assertTrue(layers["unix"].startswith("none"), layers["unix"])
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
