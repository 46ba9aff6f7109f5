"""Shared helpers for the black-box tests: a recording HTTP/1.1 server on
127.0.0.1, starting the built probe, waiting for its output with a deadline,
and killing it by pid. Python 3 standard library only."""

import errno
import os
import platform
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass

import wire
from wire import HeaderFields

SOURCE_DIR = os.environ.get(
    "QORVA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("QORVA_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
AGENT = os.environ.get("QORVA_AGENT", os.path.join(BUILD_DIR, "qorva-agent"))
# Same probe; its waits and limits can be shortened through QORVA_TEST_* variables.
AGENT_TEST = os.environ.get("QORVA_AGENT_TEST", os.path.join(BUILD_DIR, "qorva-agent-test"))

# A command the probe's binaries run through, e.g. "qemu-aarch64-static" for
# an arm64 build tested on an amd64 machine; argv[0] goes to it with -0.
RUNNER = shlex.split(os.environ.get("QORVA_RUNNER", ""))

# ELF e_machine of the machines the probe is built for.
_ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def elf_machine(path):
    """The machine an ELF file is built for ("x86_64", "aarch64"...), or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return None
    order = "little" if head[5] == 1 else "big"
    number = int.from_bytes(head[18:20], order)
    return _ELF_MACHINES.get(number, str(number))


# True when the probe runs under emulation (qemu-user, given as the runner or
# through binfmt_misc): its timing, its /proc entries and its system calls
# are then the emulator's as much as its own.
EMULATED = bool(RUNNER) or elf_machine(AGENT) not in (None, platform.machine())
EMULATED_REASON = "the probe runs under emulation (%s)" % (" ".join(RUNNER) or "binfmt_misc")


def probe_command(binary=None, argv0=None):
    """The start of a command line that runs the probe's binary (AGENT by
    default) with argv[0] set to argv0 (the binary's path by default):
    (argv, executable), for subprocess.Popen(argv + args, executable=...)."""
    binary = binary or AGENT
    if RUNNER:
        return RUNNER + ["-0", binary if argv0 is None else argv0, binary], None
    if argv0 is None:
        return [binary], None
    return [argv0], binary


# Fast cycle for the test binary: 50 ms CPU interval, 50 ms pause.
FAST_ENV = {"QORVA_TEST_CPU_INTERVAL_MS": "50", "QORVA_TEST_PAUSE_MS": "50"}


# CI sets CI=true: there a missing precondition (a tool that CI installs, a
# mount namespace) fails the test with its reason instead of skipping it.
IN_CI = os.environ.get("CI", "").lower() in ("true", "1")


def needs(available, reason):
    """Decorator for a test or a test class whose precondition is `available`.
    Without it the test is skipped with `reason`; under CI it fails with it."""
    if available:
        return lambda item: item
    if not IN_CI:
        return unittest.skip(reason)

    def failing(item):
        message = "missing under CI: " + reason
        if isinstance(item, type):
            def setUpClass(cls):
                raise AssertionError(message)
            item.setUpClass = classmethod(setUpClass)
            return item

        def test(self, *args, **kwargs):
            self.fail(message)
        test.__name__ = item.__name__
        return test
    return failing


def require(case, available, reason):
    """Inside a running test: skips it with `reason` when the precondition is
    missing, or fails it under CI."""
    if available:
        return
    if IN_CI:
        case.fail("missing under CI: " + reason)
    case.skipTest(reason)


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it returns a true value or the deadline passes;
    returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# ---------------------------------------------------------------- HTTP server

@dataclass
class Request(HeaderFields):
    raw: bytes              # request line, header block and body as received
    method: str
    target: str
    headers: list           # [(name, value)] in arrival order, names as sent
    body: bytes
    connection: int         # 1 for the first connection accepted, 2 for the next...
    arrival: float          # time.monotonic() when the header block was complete



class Answer:
    """What the server does with one request."""

    def __init__(self, status=204, headers=None, body=b"", close=False, raw=None,
                 silent=False, reset=False, endless=False):
        self.status = status
        self.headers = list(headers or [])
        self.body = body
        self.close = close      # close the connection after answering
        self.raw = raw          # bytes sent as they are, instead of a built answer
        self.silent = silent    # never answer; hold the connection open
        self.reset = reset      # answer nothing and reset the connection
        self.endless = endless  # send the header, then body bytes without end

    def encode(self):
        if self.raw is not None:
            return self.raw
        reason = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
                  303: "See Other", 304: "Not Modified", 307: "Temporary Redirect",
                  308: "Permanent Redirect", 404: "Not Found", 500: "Internal Server Error"}
        head = "HTTP/1.1 %d %s\r\n" % (self.status, reason.get(self.status, "Status"))
        names = [k.lower() for k, _ in self.headers]
        for k, v in self.headers:
            head += "%s: %s\r\n" % (k, v)
        if ("content-length" not in names and "transfer-encoding" not in names
                and self.status not in (204, 304) and not self.endless):
            head += "Content-Length: %d\r\n" % len(self.body)
        head += "\r\n"
        return head.encode("latin-1") + (b"" if self.endless else self.body)


def ok204(_request):
    return Answer(204)


class LoopbackListener:
    """A TCP listener on 127.0.0.1 (or `host`), port 0 (or `port`). Its accept thread
    numbers the connections (1 for the first) and serves each on a thread of
    its own through `_serve(conn, number)`, after the optional `wrap` (a
    function socket -> TLS socket). stop() closes the listener and shuts every
    tracked socket. A subclass sets its own state, then calls start()."""

    def __init__(self, family=socket.AF_INET, host="127.0.0.1", wrap=None, backlog=64, port=0):
        self.lock = threading.Lock()
        self.stopped = False
        self.connections = 0
        self.open_sockets = set()
        self.wrap = wrap
        self.host = host
        # "localhost" names ::1 as well, and a client tries it first: a
        # listener on 127.0.0.1 holds the same port on ::1 too, so that no
        # client of it reaches another test's IPv6 server that the kernel
        # gave the same port number.
        for _ in range(50):
            self.sock = self._listen(family, host, port, backlog)
            self.port = self.sock.getsockname()[1]
            self.sock6 = None
            if host != "127.0.0.1" or port != 0:
                break
            try:
                self.sock6 = self._listen(socket.AF_INET6, "::1", self.port, backlog)
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE:
                    break  # no IPv6 here: nothing to hold
                self.sock.close()
        else:
            raise RuntimeError("no port free on both 127.0.0.1 and ::1")

    @staticmethod
    def _listen(family, host, port, backlog):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(backlog)
        except OSError:
            s.close()
            raise
        return s

    def start(self):
        self.thread = threading.Thread(target=self._accept, args=(self.sock,), daemon=True)
        self.thread.start()
        if self.sock6 is not None:
            threading.Thread(target=self._accept, args=(self.sock6,), daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopped = True
        for s in (self.sock, self.sock6):
            try:
                if s is not None:
                    s.close()
            except OSError:
                pass
        with self.lock:
            socks = list(self.open_sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                s.close()
            except OSError:
                pass

    def _track(self, s):
        with self.lock:
            self.open_sockets.add(s)

    def _untrack_close(self, s):
        with self.lock:
            self.open_sockets.discard(s)
        try:
            s.close()
        except OSError:
            pass

    def _accept(self, sock):
        while not self.stopped:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            self._track(conn)
            threading.Thread(target=self._run, args=(conn, number), daemon=True).start()

    def _run(self, conn, number):
        try:
            if self.wrap is not None:
                tls = self.wrap(conn)
                self._untrack_close(conn)
                conn = tls
                self._track(conn)
            self._serve(conn, number)
        except Exception:  # a failed handshake or a vanished peer is the client's business
            pass
        finally:
            self._untrack_close(conn)

    def _serve(self, conn, number):
        raise NotImplementedError


class RecordingServer(LoopbackListener):
    """An HTTP/1.1 server on 127.0.0.1, port 0. Records every request and
    answers through `responder(request) -> Answer` (204 by default).
    Keeps connections alive unless the answer says otherwise."""

    def __init__(self, responder=ok204, family=socket.AF_INET, host="127.0.0.1",
                 wrap=None, port=0):
        super().__init__(family, host, wrap, port=port)
        self.responder = responder
        self.requests = []
        self.start()

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d/" % (host, self.port)

    def wait_requests(self, count, timeout=20):
        """Waits until `count` requests arrived; returns the list so far."""
        wait_until(lambda: len(self.requests) >= count, timeout)
        with self.lock:
            return list(self.requests)

    def _serve(self, conn, number):
        stream = wire.Stream(conn)
        try:
            while not self.stopped:
                head = wire.read_request_head(stream, limit=None)
                if head is None:
                    return
                arrival = time.monotonic()
                try:
                    body = stream.read_exact(head.content_length)
                except EOFError:
                    return
                req = Request(head.raw + body, head.method, head.target, head.headers, body,
                              number, arrival)
                with self.lock:
                    self.requests.append(req)
                answer = self.responder(req)
                if answer.silent:
                    while not self.stopped and conn.recv(65536):
                        pass
                    return
                if answer.reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    return
                conn.sendall(answer.encode())
                if answer.endless:
                    block = b"x" * 65536
                    while not self.stopped:
                        conn.sendall(block)
                if answer.close:
                    return
        except OSError:
            return


# ---------------------------------------------------------------- the probe

class Agent:
    """The probe as a child process. Output is collected by reader threads."""

    def __init__(self, args, env=None, binary=None, clear_env=True, cwd=None, argv0=None,
                 preexec=None):
        base = {} if clear_env else dict(os.environ)
        base.setdefault("PATH", os.environ.get("PATH", "/usr/bin:/bin"))
        if env:
            base.update(env)
        self.binary = binary or AGENT
        if self.binary in (AGENT, AGENT_TEST):
            start, executable = probe_command(self.binary, argv0)
        elif argv0 is not None:
            start, executable = [argv0], self.binary
        else:
            start, executable = [self.binary], None
        cmd = start + list(args)
        self.stdout = b""
        self.stderr = b""
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(cmd, executable=executable, env=base, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self.pid = self.proc.pid
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stdout, "stdout"),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "stderr"),
                                          daemon=True)]
        for t in self._threads:
            t.start()

    def _read(self, stream, name):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                return
            with self._lock:
                setattr(self, name, getattr(self, name) + chunk)

    def wait_stdout(self, text, timeout=10):
        """Waits until stdout holds `text` (bytes or str); returns whether it does."""
        needle = text.encode() if isinstance(text, str) else text
        return bool(wait_until(lambda: needle in self.stdout, timeout))

    def wait_exit(self, timeout=10):
        """Waits for the process to end; returns its status (None if still running)."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._join()
        return status

    def _join(self):
        for t in self._threads:
            t.join(2)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        """Kills the probe by pid and reaps it."""
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self._join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def run_agent(args, env=None, timeout=10, binary=None, **kw):
    """Runs the probe to its exit; returns (status, stdout, stderr)."""
    a = Agent(args, env=env, binary=binary, **kw)
    status = a.wait_exit(timeout)
    if status is None:
        a.kill()
        raise AssertionError("probe did not exit within %s s" % timeout)
    return status, a.stdout, a.stderr


# ---------------------------------------------------------------- proc fixtures

STAT_LINE = "cpu  400 0 200 1200 0 0 0 0 0 0\n"
MEMINFO = ("MemTotal:        1000 kB\nMemFree:          250 kB\nBuffers:           50 kB\n"
           "Cached:           100 kB\nSReclaimable:     100 kB\n")
NETDEV = ("Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
          "    lo: 1000 10 0 0 0 0 0 0  500 5 0 0 0 0 0 0\n")


def make_proc_root(directory=None, stat=STAT_LINE, meminfo=MEMINFO, netdev=NETDEV):
    """Writes a fixture proc root (stat, meminfo, net/dev); None leaves a file out.
    Returns the directory."""
    root = directory or tempfile.mkdtemp(prefix="qorva-proc-")
    # Started as root, the probe reads it as the account it switches to.
    os.chmod(root, 0o755)
    os.makedirs(os.path.join(root, "net"), exist_ok=True)
    for name, text in (("stat", stat), ("meminfo", meminfo), ("net/dev", netdev)):
        if text is not None:
            with open(os.path.join(root, name), "w", encoding="latin-1") as f:
                f.write(text)
    return root


# ---------------------------------------------------------------- test cases

def startup_prefix(node_id):
    """The start-up line up to the server URL."""
    return "探针启动 | 机器标识: {} | 上报至: ".format(node_id).encode()


class ProbeCase(unittest.TestCase):
    """Runs the probe (the test binary with its fast cycle by default) with a
    fixture proc root and a clean environment. After each test the probe must
    still be alive and have printed its start-up line and nothing else."""

    NODE = "test-node"

    @classmethod
    def setUpClass(cls):
        cls.proc_root = make_proc_root()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.proc_root, ignore_errors=True)

    def server(self, responder=None, **kw):
        s = RecordingServer(responder, **kw) if responder else RecordingServer(**kw)
        self.addCleanup(s.stop)
        return s

    def start(self, url, env=None, binary=None):
        binary = binary or AGENT_TEST
        full = dict(FAST_ENV) if binary == AGENT_TEST else {}
        full["HOST_PROC"] = self.proc_root
        full.update(env or {})
        agent = Agent(["-id", self.NODE, "-server", url], env=full, binary=binary)
        self.addCleanup(self.finish, agent, url)
        return agent

    def finish(self, agent, url):
        agent.wait_stdout(b"\n", 10)
        alive = agent.running()
        agent.kill()
        self.assertTrue(alive, "the probe ended: %r" % agent.stderr)
        self.check_quiet(agent, url)

    def check_quiet(self, agent, url):
        """Only the start-up line (a URL with a line break in it spans more)."""
        self.assertEqual(agent.stderr, b"")
        self.assertTrue(agent.stdout.startswith(startup_prefix(self.NODE)), agent.stdout)
        self.assertEqual(agent.stdout.count(b"\n"), 1 + url.count("\n"), agent.stdout)
        self.assertTrue(agent.stdout.endswith(b"\n"), agent.stdout)
