"""The database and its -wal and -shm files are private: mode 0600, owned by
the account the collector serves as, whatever the umask, also when it is
started as root (it then serves as its account). A file left looser, or
root's, is made so at start with a line; root follows no link planted beside
the database. A PostgreSQL password on the command line is warned of, never
shown."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import support
from collectorbed import COLLECTOR, Collector, report

FILES = ("collector.db", "collector.db-wal", "collector.db-shm")


def serving_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[2])  # effective
    raise AssertionError("no Uid line for %d" % pid)


def started(case, umask=None, **kw):
    """A collector started with `umask` (None: the test's own)."""
    old = os.umask(umask) if umask is not None else None
    try:
        c = Collector(**kw)
    finally:
        if old is not None:
            os.umask(old)
    case.addCleanup(c.stop)
    case.assertIsNotNone(c.port, "collector did not start: %r %r" % (c.stdout, c.stderr))
    return c


class PrivateFiles(unittest.TestCase):
    def assertPrivate(self, c, when):
        uid = serving_uid(c.proc.pid)
        for name in FILES:
            st = os.lstat(os.path.join(c.dir, name))
            self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid), (oct(0o600), uid),
                             "%s %s" % (name, when))

    def test_new_files_are_0600_and_the_serving_accounts(self):
        for umask in (0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                c = started(self, umask)
                if os.geteuid() == 0:
                    self.assertNotEqual(serving_uid(c.proc.pid), 0, "still root")
                self.assertPrivate(c, "after start")
                self.assertEqual(c.post(report("private-1"))[0], 204)
                self.assertPrivate(c, "after the first report")
                # The readers, opened as the serving account, read the files.
                self.assertEqual([n["node_id"] for n in c.nodes()], ["private-1"])
                self.assertEqual(c.request("GET", "/metrics")[0], 200)

    def test_looser_files_are_tightened_at_start_with_a_line(self):
        store = tempfile.mkdtemp(prefix="qorva-collector-private-")
        self.addCleanup(shutil.rmtree, store, True)
        first = started(self, store_dir=store)
        self.assertEqual(first.post(report("kept"))[0], 204)
        first.signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(10), 0, first.stderr)
        db = os.path.join(store, "collector.db")
        # As an older collector started as root left it.
        os.chmod(db, 0o644)
        if os.geteuid() == 0:
            os.chown(db, 0, 0)
        c = started(self, store_dir=store)
        self.assertPrivate(c, "after a start on a 0644 file")
        self.assertRegex(c.stderr.decode(), r"sqlite: made %s private: mode 0644 to 0600" % db)
        self.assertEqual([n["node_id"] for n in c.nodes()], ["kept"])

    @support.needs(os.geteuid() == 0, "needs root: the collector chowns its files as root")
    def test_root_follows_no_link_beside_the_database(self):
        store = tempfile.mkdtemp(prefix="qorva-collector-private-")
        os.chmod(store, 0o777)
        self.addCleanup(shutil.rmtree, store, True)
        target = tempfile.NamedTemporaryFile(prefix="qorva-root-file-", delete=False)
        target.write(b"root's\n")
        target.close()
        os.chmod(target.name, 0o644)
        self.addCleanup(os.unlink, target.name)
        for kind in ("symlink", "link"):
            with self.subTest(kind=kind):
                wal = os.path.join(store, "collector.db-wal")
                getattr(os, kind)(target.name, wal)
                c = Collector(store_dir=store)
                self.addCleanup(c.stop)
                self.assertIsNone(c.port, "started with a planted %s: %r" % (kind, c.stdout))
                self.assertEqual(c.wait_exit(10), 1, c.stderr)
                self.assertIn(b"cannot be made private", c.stderr)
                st = os.stat(target.name)
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o644))
                with open(target.name, "rb") as f:
                    self.assertEqual(f.read(), b"root's\n")
                os.unlink(wal)



class PasswordInArguments(unittest.TestCase):
    def test_a_password_on_the_command_line_is_warned_of_never_shown(self):
        # Nothing listens on port 1: the start stops at the store, after
        # the warning.
        cases = [("postgresql://qorva:Zq9-s3cret@127.0.0.1:1/qorva", {}, True),
                 ("postgresql://127.0.0.1:1/qorva?user=q&password=Zq9-s3cret", {}, True),
                 (None, {"QORVA_DB": "postgresql://qorva:Zq9-s3cret@127.0.0.1:1/qorva"}, False)]
        for db, env, warned in cases:
            with self.subTest(db=db, env=env):
                args = ["--listen", "127.0.0.1:0"] + (["--db", db] if db else [])
                out = subprocess.run(support.RUNNER + [COLLECTOR] + args, capture_output=True,
                                     timeout=30, stdin=subprocess.DEVNULL,
                                     env=dict(env, PATH=os.environ.get("PATH", "/usr/bin:/bin")))
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertNotIn(b"Zq9-s3cret", out.stdout + out.stderr)
                warning = [line for line in out.stderr.decode().splitlines() if re.search(r"\bps\b", line)]
                if warned:
                    self.assertEqual(len(warning), 1, out.stderr)
                    self.assertIn("PGPASSFILE", warning[0])
                    self.assertIn("QORVA_DB", warning[0])
                else:
                    self.assertEqual(warning, [], out.stderr)


if __name__ == "__main__":
    unittest.main()
