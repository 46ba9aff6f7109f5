"""A 204 means stored: every report the collector acknowledged is
in its store, whatever happens to the collector or its database afterwards.

- SIGKILL under load: every 204 is a row (SQLite and PostgreSQL).
- A burst of 2,000 reports on one node ID: every 204 is a row, no row's time
  is moved, and the stop line claims "every acknowledged report is stored"
  only when it is so (SQLite and PostgreSQL).
- A SQLite database that cannot be written is refused at start-up, with one
  line saying why.
- SIGTERM ends within 2 s with PostgreSQL unreachable, and says how many
  reports it could not store.

The clients are raw HTTP/1.1 connections, each with one report in flight.
Each report carries a unique uptime, by which its row is found. PostgreSQL
is a throw-away server of the test's own (testing/pgserver.py)."""

import collections
import json
import os
import pwd
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

import support
from collectorbed import COLLECTOR, Collector, report

sys.path.insert(0, os.path.join(support.SOURCE_DIR, "testing"))
import pgserver  # noqa: E402

# SIGTERM ends the collector within STOP_LIMIT; a loaded machine may take
# STOP_SLACK more to schedule the exit and reap it.
STOP_LIMIT = 2.0
STOP_SLACK = 1.0
STORED_LINE = b"qorva-collector: stopped; every acknowledged report is stored"
# The stop line when reports could not be stored: how many, then anything.
UNSTORED_LINE = re.compile(rb"^qorva-collector: stopped; (\d+) reports? not stored\b", re.M)


# ---------------------------------------------------------------- clients

class Poster:
    """One keep-alive connection that posts one report at a time."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.closed = False

    def post(self, node, seq):
        """The answer's status; raises OSError when the connection ends."""
        body = json.dumps(report(node, uptime=seq), separators=(",", ":")).encode()
        self.sock.sendall(b"POST /report HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = int(head[9:12])
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(self.buf) < length:
            self._fill()
        self.buf = self.buf[length:]
        if re.search(rb"(?im)^connection:\s*close", head):
            self.close()
        return status

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionResetError("closed by the collector")
        self.buf += chunk

    def close(self):
        self.closed = True
        self.sock.close()


class Load:
    """One thread per entry of `nodes`, each posting reports of its node on a
    connection of its own (opened again when the collector closes it) until
    `count` reports are posted in all, stop() is called or the collector no
    longer takes connections. Records every answer as
    (node, seq, status, sent ms, answered ms); status None: no answer."""

    def __init__(self, port, nodes, count=None):
        self.port = port
        self.count = count
        self.lock = threading.Lock()
        self.next_seq = 1
        self.answers = []
        self.stopped = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True) for n in nodes]
        for t in self.threads:
            t.start()

    def _seq(self):
        with self.lock:
            if self.count is not None and self.next_seq > self.count:
                return None
            seq = self.next_seq
            self.next_seq += 1
            return seq

    def _run(self, node):
        poster = None
        try:
            while not self.stopped.is_set():
                if poster is None or poster.closed:
                    try:
                        poster = Poster(self.port)
                    except OSError:
                        return  # the collector is gone
                seq = self._seq()
                if seq is None:
                    return
                sent = time.time() * 1000
                try:
                    status = poster.post(node, seq)
                except (OSError, ValueError):
                    status = None
                    poster.close()
                with self.lock:
                    self.answers.append((node, seq, status, sent, time.time() * 1000))
        finally:
            if poster is not None:
                poster.close()

    def acked(self):
        """{seq: (node, sent ms, answered ms)} of every report answered 204."""
        with self.lock:
            return {seq: (node, sent, answered) for node, seq, status, sent, answered in self.answers
                    if status == 204}

    def join(self, timeout=15):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))

    def stop(self, timeout=15):
        self.stopped.set()
        self.join(timeout)


# ---------------------------------------------------------------- stores

class Stores:
    """A collector on SQLite or on a PostgreSQL database of the class's
    server, and the rows of its `reports` table as {uptime: (node_id, t)}."""

    pg = None

    @classmethod
    def start_postgres(cls):
        cls.pg = pgserver.PostgresServer()
        try:
            cls.pg.start()
        except pgserver.Missing as e:
            cls.pg = None
            if support.IN_CI:
                raise AssertionError("missing under CI: " + str(e))
            cls.pg_missing = str(e)

    @classmethod
    def stop_postgres(cls):
        if cls.pg is not None:
            cls.pg.stop()

    def collector(self, store, name):
        if store == "sqlite":
            c = Collector()
        else:
            support.require(self, self.pg is not None, getattr(self, "pg_missing", ""))
            c = Collector(args=["--db", self.pg.create_database(name)])
            c.database = name
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, "the collector did not start: %r" % c.stderr)
        return c

    def rows(self, c, store):
        if store == "sqlite":
            db = sqlite3.connect(c.db, timeout=30)
            try:
                return {uptime: (node, t) for node, t, uptime in db.execute(
                    "SELECT n.node_id, r.t, r.uptime FROM reports r JOIN nodes n ON n.id = r.node")}
            finally:
                db.close()
        out = self.pg.psql("SELECT convert_from(n.node_id, 'UTF8'), r.t, r.uptime"
                           " FROM reports r JOIN nodes n ON n.id = r.node", c.database)
        rows = {}
        for line in out.splitlines():
            node, t, uptime = line.split("|")
            rows[int(uptime)] = (node, int(t))
        return rows


def missing_text(acked, rows):
    """None when every acknowledged report is a row, else how many are not,
    by node."""
    missing = sorted(set(acked) - set(rows))
    if not missing:
        return None
    by_node = collections.Counter(acked[seq][0] for seq in missing)
    return "%d of %d acknowledged reports are not in the store (%s)" % (
        len(missing), len(acked), ", ".join("%s %d" % kv for kv in sorted(by_node.items())))


def sigterm(c, problems, grace=0):
    """SIGTERM; waits for the exit, `grace` s past the limit, noting a late
    one in `problems`. Value: the exit status, None when still running."""
    start = time.monotonic()
    c.signal(signal.SIGTERM)
    status = c.wait_exit(STOP_LIMIT + STOP_SLACK)
    if status is None and grace:
        status = c.wait_exit(grace)
    took = time.monotonic() - start
    if status is None:
        problems.append("still running %.1f s after SIGTERM" % took)
    elif took > STOP_LIMIT + STOP_SLACK:
        problems.append("stopped %.1f s after SIGTERM" % took)
    return status


# ---------------------------------------------------------------- acknowledged is stored

class AcknowledgedIsStored(Stores, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_postgres()

    @classmethod
    def tearDownClass(cls):
        cls.stop_postgres()

    # SIGKILL after KILL_AFTER_S of load, with at least KILL_AFTER_ACKS
    # reports acknowledged.
    KILL_AFTER_S = 1.0
    KILL_AFTER_ACKS = 1500
    # Four nodes of their own, two connections sharing one.
    KILL_NODES = ["kill-a", "kill-b", "kill-c", "kill-d", "kill-shared", "kill-shared"]

    def test_sigkill_under_load_loses_no_acknowledged_report(self):
        for store in ("sqlite", "postgresql"):
            with self.subTest(store=store):
                c = self.collector(store, "killed")
                load = Load(c.port, self.KILL_NODES)
                self.addCleanup(load.stop)
                time.sleep(self.KILL_AFTER_S)
                reached = support.wait_until(lambda: len(load.acked()) >= self.KILL_AFTER_ACKS, 60)
                # Every client was posting when the collector was killed.
                posting = sum(t.is_alive() for t in load.threads)
                c.proc.kill()
                c.proc.wait()
                load.stop()
                acked = load.acked()
                self.assertTrue(reached, "only %d reports acknowledged in 60 s" % len(acked))
                self.assertEqual(posting, len(self.KILL_NODES))
                rows = self.rows(c, store)
                problem = missing_text(acked, rows)
                self.assertIsNone(problem, "after SIGKILL, %s" % problem)
                for seq, (node, _, _) in acked.items():
                    self.assertEqual(rows[seq][0], node, "seq %d" % seq)

    # A burst on one node ID: BURST reports over BURST_CONNECTIONS connections.
    BURST = 2000
    BURST_CONNECTIONS = 10
    # A row's time is the receive time: within its report's exchange, give or
    # take this many milliseconds of clock rounding.
    ROUNDING_MS = 2

    def test_same_id_burst_keeps_every_report_at_its_time(self):
        for store in ("sqlite", "postgresql"):
            with self.subTest(store=store):
                c = self.collector(store, "burst")
                load = Load(c.port, ["clone"] * self.BURST_CONNECTIONS, count=self.BURST)
                load.join(timeout=120)
                acked = load.acked()
                problems = []
                if len(acked) != self.BURST:
                    problems.append("%d of %d reports answered 204" % (len(acked), self.BURST))
                # A late stop is waited for, to see what it stored.
                status = sigterm(c, problems, grace=60)
                rows = self.rows(c, store) if status is not None else {}
                if status is not None:
                    missing = missing_text(acked, rows)
                    claimed = STORED_LINE in c.stderr
                    if missing:
                        problems.append(missing)
                        if claimed:
                            problems.append("yet the stop line says every acknowledged report"
                                            " is stored")
                    elif not claimed or status != 0:
                        problems.append("all stored, but the stop said %r, exit %d"
                                        % (c.stderr, status))
                moved = []
                for seq, (_, t) in rows.items():
                    if seq in acked:
                        _, sent, answered = acked[seq]
                        if not sent - self.ROUNDING_MS <= t <= answered + self.ROUNDING_MS:
                            moved.append(t - answered if t > answered else t - sent)
                if moved:
                    problems.append("%d rows' times lie outside their exchange, by up to %d ms"
                                    % (len(moved), max(moved, key=abs)))
                times = [t for _, t in rows.values()]
                if not problems and len(set(times)) == len(times):
                    problems.append("no two reports fell in one millisecond: the burst tested"
                                    " nothing (%d reports)" % len(times))
                self.assertEqual(problems, [])


# ---------------------------------------------------------------- an unwritable store

def lsattr_immutable(path):
    try:
        out = subprocess.run(["lsattr", "-d", path], capture_output=True, text=True, timeout=10)
    except OSError:
        return False
    return out.returncode == 0 and "i" in out.stdout.split()[0]


class UnwritableDatabase(unittest.TestCase):
    """A database with its schema, then made unwritable: the collector must
    exit 1 at start-up with one line naming the database and why."""

    def prepared(self):
        """The path of a database with one report stored, in a directory
        removed at the end of the test."""
        c = Collector()
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        self.assertEqual(c.post(report("before"))[0], 204)
        c.signal(signal.SIGTERM)
        self.assertEqual(c.wait_exit(10), 0, c.stderr)
        return c.db

    def start(self, db, account):
        """Starts the collector on `db` as `account` (None: as the test runs);
        (exit status or None when it started, stdout, stderr)."""
        preexec = None
        if account is not None:
            entry = pwd.getpwnam(account)

            def preexec():
                os.setgroups([])
                os.setgid(entry.pw_gid)
                os.setuid(entry.pw_uid)
        p = subprocess.Popen(support.RUNNER + [COLLECTOR, "--listen", "127.0.0.1:0",
                                               "--db", "sqlite:" + db, "--web-root",
                                               os.path.join(os.path.dirname(db), "web")],
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=preexec)
        try:
            out, err = p.communicate(timeout=5)
            return p.returncode, out, err
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            return None, out, err

    def test_refused_at_start_up(self):
        # (case, word the line holds, account the collector runs as)
        # Root writes a 0444 file regardless: as root the collector is
        # started as nobody, so that the file is another account's.
        root = os.geteuid() == 0
        cases = [("mode 0444, another account's" if root else "mode 0444", "read-only",
                  "nobody" if root else None),
                 ("chattr +i", "immutable", None)]
        for case, word, account in cases:
            with self.subTest(case=case):
                db = self.prepared()
                if word == "immutable":
                    subprocess.run(["chattr", "+i", db], capture_output=True, timeout=10)
                    if lsattr_immutable(db):  # undone before the directory is removed
                        self.addCleanup(subprocess.run, ["chattr", "-i", db], capture_output=True)
                    support.require(self, lsattr_immutable(db),
                                    "chattr +i is not possible here (needs root with "
                                    "CAP_LINUX_IMMUTABLE on ext2/3/4, XFS or Btrfs)")
                else:
                    os.chmod(db, 0o444)
                with open(db, "rb") as f:
                    before = f.read()
                status, out, err = self.start(db, account)
                if status is None:
                    self.fail("start-up succeeded on a %s database: %r %r" % (case, out, err))
                lines = err.decode(errors="replace").splitlines()
                self.assertEqual(status, 1, err)
                self.assertNotIn(b"listening on", out)
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("qorva-collector: "), err)
                self.assertIn(db, lines[0])
                self.assertIn(word, lines[0])
                with open(db, "rb") as f:
                    self.assertEqual(f.read(), before, "the database changed")


# ---------------------------------------------------------------- the stop

def postgres_processes(pg):
    """The server's postmaster and its children, by pid."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        master = int(f.readline())
    pids = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == master:
                pids.append(int(entry))
    return pids


class StopWithPostgresUnreachable(unittest.TestCase):
    """A collector on PostgreSQL, whose server then goes away while clients
    keep posting. SIGTERM ends it within 2 s; it says how many reports it did
    not store and exits 1. No report is answered 204 meanwhile."""

    CONNECTIONS = 8
    # Posting goes on this long after the server went away, before SIGTERM.
    OUTAGE = 1.0

    def stopped(self, pg):
        r = pg._run([f"{pgserver.BIN}/pg_ctl", "-D", pg.data, "-m", "immediate", "-w", "stop"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        pg.started = False

    def frozen(self, pg):
        # A server that takes connections and never answers: what a
        # network partition looks like from the collector.
        pids = postgres_processes(pg)
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)

        def thaw():
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        self.addCleanup(thaw)

    def test_sigterm_within_2_s(self):
        # (case, how the server goes away)
        for case, away in (("server stopped", self.stopped), ("server frozen", self.frozen)):
            with self.subTest(case=case):
                pg = pgserver.PostgresServer()
                try:
                    pg.start()
                except pgserver.Missing as e:
                    support.require(self, False, str(e))
                self.addCleanup(pg.stop)
                c = Collector(args=["--db", pg.create_database("gone")])
                self.addCleanup(c.stop)
                self.assertIsNotNone(c.port, c.stderr)
                self.assertEqual(c.post(report("before"))[0], 204)
                away(pg)
                load = Load(c.port, ["after-%d" % i for i in range(self.CONNECTIONS)])
                self.addCleanup(load.stop)
                time.sleep(self.OUTAGE)
                problems = []
                status = sigterm(c, problems)
                if status is None:
                    c.proc.kill()
                load.stop()
                answers = load.answers
                acked = sum(1 for a in answers if a[2] == 204)
                if acked:
                    problems.insert(0, "%d of %d reports answered 204 with the server away"
                                    % (acked, len(answers)))
                if status is not None:
                    m = UNSTORED_LINE.search(c.stderr)
                    unanswered = len(answers) - acked
                    if status != 1:
                        problems.append("exit status %d" % status)
                    if not m:
                        problems.append("no line says how many reports are not stored: %r"
                                        % c.stderr[-300:])
                    elif not 1 <= int(m.group(1)) <= unanswered:
                        problems.append("%s reports said unstored, of %d posted without a 204"
                                        % (m.group(1).decode(), unanswered))
                self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
