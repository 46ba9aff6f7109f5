"""Start-up as a user sees it: options, messages, exit statuses, the start-up line."""

import ctypes
import os
import unittest

import shutil
import tempfile

from support import AGENT, AGENT_TEST, EMULATED, EMULATED_REASON, Agent, run_agent

USAGE = ("Usage of {0}:\n"
         "  -id string\n"
         "    \tNode ID (留空则自动生成)\n"
         "  -server string\n"
         "    \tServer Report URL\n")
# Nothing listens on port 1: every report fails at once, on loopback.
DEAD = "http://127.0.0.1:1/r"


def startup_line(node_id, url):
    return "探针启动 | 机器标识: {} | 上报至: {}\n".format(node_id, url).encode()


class Help(unittest.TestCase):
    def test_help_variants_print_usage_and_exit_0(self):
        for args in (["-h"], ["--h"], ["-help"], ["--help"], ["-h=1"], ["--help="],
                     ["-server", "x", "-h"]):
            with self.subTest(args=args):
                status, out, err = run_agent(args, argv0="./qa")
                self.assertEqual(status, 0)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), USAGE.format("./qa"))

    def test_usage_names_argument_0_as_started(self):
        status, _, err = run_agent(["-h"], argv0="/opt/x/\xe6\x8e\xa2\xe9\x92\x88")
        self.assertEqual(status, 0)
        self.assertTrue(err.startswith("Usage of /opt/x/\xe6\x8e\xa2\xe9\x92\x88:\n".encode("utf-8", "surrogateescape")))


class Errors(unittest.TestCase):
    def test_command_line_errors_exit_2_with_message_and_usage(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-ID", "a"], "flag provided but not defined: -ID"),
            (["--nope=1"], "flag provided but not defined: -nope"),
            (["-server"], "flag needs an argument: -server"),
            (["-id", "a", "--id"], "flag needs an argument: -id"),
            (["---server", "x"], "bad flag syntax: ---server"),
            (["-=x"], "bad flag syntax: -=x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_agent(args, argv0="qa",
                                             env={"QORVA_SERVER_URL": DEAD})
                self.assertEqual(status, 2)
                self.assertEqual(out, b"")
                self.assertEqual(err.decode(), message + "\n" + USAGE.format("qa"))

    def test_missing_server_url_exits_1_on_stdout(self):
        for args, env in (([], {}), (["-server="], {}), (["-server="], {"QORVA_SERVER_URL": ""}),
                          (["word", "-server", DEAD], {}),
                          (["-id", "-server", DEAD], {})):
            with self.subTest(args=args, env=env):
                status, out, err = run_agent(["-id", "n"] + args if args[:1] != ["-id"] else args,
                                             env=env)
                self.assertEqual(status, 1)
                self.assertEqual(out, "错误: 必须指定 -server 参数\n".encode())
                self.assertEqual(err, b"")

    def test_random_source_failure_exits_2_on_stderr(self):
        # The test binary's random source fails on request.
        home = tempfile.mkdtemp(prefix="qorva-home-")
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, "qorva-agent.id")
        status, out, err = run_agent(["-server", DEAD], binary=AGENT_TEST,
                                     env={"QORVA_TEST_RANDOM_FAILS": "1",
                                          "QORVA_TEST_NODE_ID_FILE": path})
        self.assertEqual(status, 2)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"qorva-agent: fatal error: reading random data failed: "
                              b"getrandom: Input/output error\n")
        self.assertFalse(os.path.exists(path))
        # A given ID needs no random bytes.
        a = Agent(["-id", "n", "-server", DEAD], binary=AGENT_TEST,
                  env={"QORVA_TEST_RANDOM_FAILS": "1", "QORVA_TEST_NODE_ID_FILE": path})
        self.addCleanup(a.kill)
        self.assertTrue(a.wait_stdout(b"\n", 10), a.stderr)
        self.assertEqual(a.stdout, startup_line("n", DEAD))


class StartupLine(unittest.TestCase):
    def start(self, args, env=None):
        a = Agent(args, env=env)
        self.addCleanup(a.kill)
        return a

    def expect_line(self, args, line, env=None):
        a = self.start(args, env)
        # The line must reach the pipe while the probe keeps running.
        self.assertTrue(a.wait_stdout(b"\n", 10), a.stdout)
        self.assertTrue(a.running())
        self.assertEqual(a.stdout, line)
        self.assertEqual(a.stderr, b"")

    def test_option_wins_over_environment(self):
        self.expect_line(["-id", "n1", "-server", DEAD], startup_line("n1", DEAD),
                         env={"QORVA_SERVER_URL": "http://127.0.0.1:2/other"})

    def test_environment_used_when_option_empty(self):
        self.expect_line(["-id", "n1", "-server="], startup_line("n1", DEAD),
                         env={"QORVA_SERVER_URL": DEAD})

    def test_values_used_unchanged(self):
        self.expect_line(["--id=  a b  ", "-server", " "], startup_line("  a b  ", " "))
        self.expect_line(["-id", "first", "-server", "s1", "-id", "second", "--server", DEAD],
                         startup_line("second", DEAD))

    def test_password_shown_masked(self):
        self.expect_line(["-id", "n", "-server", "http://user:secret@127.0.0.1:1/p"],
                         startup_line("n", "http://user:xxxxx@127.0.0.1:1/p"))
        self.expect_line(["-id", "n", "-server", "http://user@127.0.0.1:1/p"],
                         startup_line("n", "http://user@127.0.0.1:1/p"))
        # A raw "/" in the password: the URL does not parse, the password stays hidden.
        self.expect_line(["-id", "n"], startup_line("n", "http://user:xxxxx@127.0.0.1:1/p"),
                         env={"QORVA_SERVER_URL": "http://user:pa/ss@127.0.0.1:1/p"})

    def test_odd_bytes_and_a_large_id(self):
        # The kernel caps one argument at 128 KiB (MAX_ARG_STRLEN); the parser
        # itself is fed 1 MB in the unit tests.
        big = "x" * 131000
        a = self.start(["-id", big, "-server", DEAD])
        self.assertTrue(a.wait_stdout(b"\n", 10))
        self.assertEqual(a.stdout, startup_line(big, DEAD))
        odd = os.fsdecode(b"\xff\x01\x1b[31m")
        a = self.start(["-id", odd, "-server", DEAD])
        self.assertTrue(a.wait_stdout(DEAD.encode() + b"\n", 10))
        self.assertEqual(a.stdout, b"\xe6\x8e\xa2\xe9\x92\x88\xe5\x90\xaf\xe5\x8a\xa8 | "
                         + "机器标识: ".encode() + b"\xff\x01\x1b[31m | "
                         + "上报至: ".encode() + DEAD.encode() + b"\n")


@unittest.skipIf(EMULATED, "an empty argument vector cannot be passed through an emulator: "
                 + EMULATED_REASON)
class EmptyArgumentVector(unittest.TestCase):
    def test_no_argument_0_at_all(self):
        """execve with an empty argv: treated as no options; the env URL is used."""
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.dup2(w, 1)
                os.dup2(w, 2)
                libc = ctypes.CDLL(None, use_errno=True)
                argv = (ctypes.c_char_p * 1)(None)
                envp = (ctypes.c_char_p * 2)(("QORVA_SERVER_URL=" + DEAD).encode(), None)
                libc.execve(AGENT.encode(), argv, envp)
            finally:
                os._exit(127)
        os.close(w)
        data = b""
        while b"\n" not in data:
            chunk = os.read(r, 4096)
            if not chunk:
                break
            data += chunk
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(r)
        self.assertTrue(data.startswith("探针启动 | 机器标识: ".encode()), data)
        self.assertTrue(data.endswith((" | 上报至: " + DEAD + "\n").encode()), data)


if __name__ == "__main__":
    unittest.main()
