"""The node-ID file at its fixed path, /home/agent/qorva-agent.id.

Each test bind-mounts its own directory on /home inside a private mount
namespace, so the real /home is never touched. Needs root (CI runs as root)."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from support import Agent, needs, probe_command, run_agent

DEAD = "http://127.0.0.1:1/r"
ID_RE = re.compile(rb"^Node-[0-9a-f]{8}$")
LINE_RE = re.compile("^探针启动 \\| 机器标识: (.*) \\| 上报至: (.*)\n$".encode(), re.S)
NOBODY = 65534


def can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


@needs(can_unshare(), "needs root and unshare --mount (private mount namespace)")
class NodeIDFile(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qorva-home-")
        os.chmod(self.home, 0o755)
        self.addCleanup(shutil.rmtree, self.home, True)
        self.agent_dir = os.path.join(self.home, "agent")
        self.path = os.path.join(self.agent_dir, "qorva-agent.id")

    def make_agent_dir(self):
        os.makedirs(self.agent_dir, exist_ok=True)

    def wrap(self, args, as_nobody=False):
        """Command line that runs the probe with self.home mounted on /home."""
        inner = 'mount --bind "$0" /home && exec "$@"'
        cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c", inner, self.home]
        if as_nobody:
            cmd += ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        return cmd + probe_command()[0] + args

    def start_id(self, args=None, as_nobody=False):
        """Starts the probe, returns the node ID from its start-up line."""
        a = Agent(self.wrap(["-server", DEAD] + (args or []), as_nobody), binary="/usr/bin/env",
                  env={})
        try:
            self.assertTrue(a.wait_stdout(b"\n", 15), (a.stdout, a.stderr))
            m = LINE_RE.match(a.stdout)
            self.assertIsNotNone(m, a.stdout)
            return m.group(1)
        finally:
            a.kill()

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def write(self, content, mode=None):
        self.make_agent_dir()
        with open(self.path, "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(self.path, mode)

    def test_missing_file_is_created_and_reused(self):
        self.make_agent_dir()
        first = self.start_id()
        self.assertRegex(first, ID_RE)
        self.assertEqual(self.read(), first)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o644)
        self.assertEqual(self.start_id(), first)

    def test_missing_directory_gives_a_new_id_each_start(self):
        first, second = self.start_id(), self.start_id()
        self.assertRegex(first, ID_RE)
        self.assertRegex(second, ID_RE)
        self.assertNotEqual(first, second)
        self.assertEqual(os.listdir(self.home), [])

    def test_stored_content(self):
        cases = [
            (b"abc\n", b"abc"),
            (b" \t\r abc \r\n", b"abc"),
            (b"a b\nc", b"a b\nc"),
            (b" \n \n", b""),
            ("abc\u3000\u00a0".encode(), b"abc"),
            (b"abc\xa0", b"abc\xa0"),
            (b"\xef\xbb\xbfabc", b"\xef\xbb\xbfabc"),
        ]
        for content, want in cases:
            with self.subTest(content=content):
                self.write(content)
                self.assertEqual(self.start_id(), want)
                self.assertEqual(self.read(), content)

    def test_empty_file_is_overwritten(self):
        self.write(b"")
        got = self.start_id()
        self.assertRegex(got, ID_RE)
        self.assertEqual(self.read(), got)

    def test_given_id_leaves_the_file_alone(self):
        self.make_agent_dir()
        self.assertEqual(self.start_id(["-id", " given "]), b" given ")
        self.assertFalse(os.path.exists(self.path))

    def test_directory_in_place_of_the_file(self):
        os.makedirs(self.path)
        self.assertRegex(self.start_id(), ID_RE)
        self.assertTrue(os.path.isdir(self.path))

    def test_symlink_is_neither_read_nor_written_through(self):
        # Whoever can write /home/agent may plant a link; the probe runs as root here.
        victim = os.path.join(self.home, "victim")
        cases = [
            ("empty file", "/home/victim", b"", 0o644),
            ("root-only file", "/home/victim", b"root-only-secret\n", 0o600),
            ("endless device", "/dev/zero", None, None),
        ]
        self.make_agent_dir()
        for name, target, content, mode in cases:
            with self.subTest(name):
                if os.path.lexists(self.path):
                    os.unlink(self.path)
                if content is not None:
                    with open(victim, "wb") as f:
                        f.write(content)
                    os.chmod(victim, mode)
                os.symlink(target, self.path)
                got = self.start_id()
                self.assertRegex(got, ID_RE)
                self.assertTrue(os.path.islink(self.path))
                if content is not None:
                    with open(victim, "rb") as f:
                        self.assertEqual(f.read(), content)

    def test_fifo_at_the_path_does_not_hold_start_up(self):
        self.make_agent_dir()
        os.mkfifo(self.path)
        first, second = self.start_id(), self.start_id()
        self.assertRegex(first, ID_RE)
        self.assertNotEqual(first, second)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path).st_mode))

    def test_size_limit(self):
        at_limit = b"z" * (64 * 1024 - 1)
        self.write(at_limit + b"\n")
        self.assertEqual(self.start_id(), at_limit)
        self.write(at_limit + b"z\n")
        got = self.start_id()
        self.assertTrue(ID_RE.match(got), got[:40])
        self.assertEqual(self.read(), got)

    def test_write_only_file_is_overwritten_every_start(self):
        self.make_agent_dir()
        # Longer than a generated ID: the store must not leave its tail.
        self.write(b"an-old-node-id-of-thirty-bytes", mode=0o222)
        os.chown(self.agent_dir, NOBODY, NOBODY)
        os.chown(self.path, NOBODY, NOBODY)
        first = self.start_id(as_nobody=True)
        second = self.start_id(as_nobody=True)
        self.assertRegex(first, ID_RE)
        self.assertNotEqual(first, second)
        self.assertEqual(self.read(), second)

    def test_no_server_still_creates_the_file(self):
        self.make_agent_dir()
        status, out, _ = run_agent(self.wrap([]), binary="/usr/bin/env", env={}, timeout=15)
        self.assertEqual(status, 1)
        self.assertEqual(out, "错误: 必须指定 -server 参数\n".encode())
        self.assertRegex(self.read(), ID_RE)

    def test_help_and_errors_leave_the_file_alone(self):
        self.make_agent_dir()
        for args, want in ((["-h"], 0), (["-bogus"], 2)):
            with self.subTest(args=args):
                status, _, _ = run_agent(self.wrap(args), binary="/usr/bin/env", env={})
                self.assertEqual(status, want)
                self.assertFalse(os.path.exists(self.path))


if __name__ == "__main__":
    unittest.main()
