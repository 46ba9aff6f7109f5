"""What the benchmarks share: the programs they build and run, a test world
(the test PKI, a trust bundle of system size, a clean environment), the
local servers the programs report to, and what /proc says of a running
process (CPU from schedstat, memory from status and smaps_rollup)."""
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_CERT_DIR = "/etc/ssl/certs"

sys.path.insert(0, os.path.join(REPO, "blackbox"))
import proxies  # noqa: E402  (the black-box tests' servers, their PKI and /proc readers)
import support  # noqa: E402
import testbed  # noqa: E402


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# The programs: the release probe, its cycle code in fast mode, and the two
# floors (bench/reference/).
PROGRAMS = {"agent": "qorva-agent", "fast": "bench/bench_cycle_fast",
            "raw": "bench/bench_raw_probe", "curl": "bench/bench_curl_min"}


def binaries(build_dir):
    """{program: path} of a build directory."""
    return {k: os.path.join(build_dir, *v.split("/")) for k, v in PROGRAMS.items()}


def build(build_dir):
    """A Release build with Debian's hardening flags, as the packages are
    built (the floors too); {program: path}."""
    log("building (release, hardened) ...")
    cfg = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DQORVA_BUILD_BENCH=ON",
           "-DQORVA_BUILD_TESTS=OFF", "-DQORVA_TEST_BINARY=OFF", "-DQORVA_BUILD_FUZZ=OFF",
           "-DQORVA_WERROR=OFF", "-DQORVA_SANITIZE=OFF", "-DCMAKE_BUILD_TYPE=Release",
           "-DQORVA_HARDEN=ON"]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir] + [os.path.basename(p) for p in PROGRAMS.values()],
                   check=True, stdout=subprocess.DEVNULL)
    return binaries(build_dir)


def need_tools(tool, names):
    """Exits (status 2) with a message when a command in `names` is missing."""
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        log(f"{tool}: {', '.join(missing)} needed (scripts/deps.sh installs them)")
        sys.exit(2)


@contextlib.contextmanager
def test_world(tool):
    """A temporary home and the test PKI. Yields (certs, env): env holds only
    PATH, HOME and SSL_CERT_FILE, the system bundle with the test CA
    appended, so that every client parses a store of realistic size and no
    inherited variable (SSL_CERT_DIR, a proxy) decides what is measured."""
    tmp = tempfile.mkdtemp(prefix=f"qorva-{tool}-")
    pki = None
    try:
        pki = testbed.Pki()
        # Started as root, the probe reads the bundle as the account it switches to.
        os.chmod(tmp, 0o755)
        bundle = os.path.join(tmp, "bundle.crt")
        with open(bundle, "wb") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                with open(SYSTEM_BUNDLE, "rb") as f:
                    out.write(f.read())
            with open(pki.path("ca.pem"), "rb") as f:
                out.write(f.read())
        h2root = os.path.join(tmp, "h2root")  # the HTTP/2 server answers 200, length 0
        os.mkdir(h2root)
        open(os.path.join(h2root, "report"), "w").close()
        yield ({"pki": pki, "h2root": h2root},
               {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
                "SSL_CERT_FILE": bundle})
    finally:
        if pki:
            pki.remove()
        shutil.rmtree(tmp, ignore_errors=True)


CASES = ["http", "https", "h2", "https-body", "https-dir", "https-proxy"]
CASE_TITLE = {"http": "HTTP keep-alive (204)", "https": "HTTPS keep-alive (204)",
              "h2": "HTTP/2 over TLS", "https-body": "HTTPS, answer with body",
              "https-dir": "... and SSL_CERT_DIR set", "https-proxy": "HTTPS via HTTPS proxy"}
NEW_CONN = ("https-body", "https-dir")  # a new connection for every report


class Sink:
    """A case's local server; counts the requests it gets, their times and
    connections. `url` and `env` are what a client of the case is given."""

    def __init__(self, case, certs):
        self.env = {"SSL_CERT_DIR": SYSTEM_CERT_DIR} if case == "https-dir" else {}
        self.times, self.conns = [], set()
        self.lock = threading.Lock()
        self.server = self.proxy = self.nghttpd = None
        pki = certs["pki"]
        # No time limit on a handshake: under valgrind a client's takes seconds.
        tls = pki.server_wrap(handshake_timeout=None)
        if case == "h2":
            port = testbed.free_port()
            self.nghttpd = subprocess.Popen(
                ["nghttpd", "-v", "-a", "127.0.0.1", "-d", certs["h2root"], str(port),
                 pki.path("server.key"), pki.path("server.pem")],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
            threading.Thread(target=self._read_nghttpd, daemon=True).start()
            if not testbed.wait_port(port, alive=lambda: self.nghttpd.poll() is None):
                raise RuntimeError("nghttpd did not come up")
        else:
            body = case in NEW_CONN  # the probe closes a connection that sent a body
            answer = (support.Answer(200, [("Content-Type", "text/plain")], b"ok") if body
                      else support.Answer(204))

            def respond(req):
                self._count(req.arrival, req.connection)
                return answer
            self.server = support.RecordingServer(
                respond, wrap=None if case == "http" else tls)
            for s in (self.server.sock, self.server.sock6):
                if s is not None:  # inherited by every accepted connection
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            port = self.server.port
        scheme = "http" if case == "http" else "https"
        self.url = f"{scheme}://127.0.0.1:{port}/report"
        if case == "https-proxy":
            # Loopback targets never go through a proxy: a name only the proxy
            # maps (to 127.0.0.1), and that the server's certificate carries.
            self.proxy = proxies.HttpProxy(wrap=tls)
            self.url = f"https://collector.test:{port}/report"
            self.env = {"HTTPS_PROXY": self.proxy.url("https")}

    def _count(self, when, conn):
        with self.lock:
            self.times.append(when)
            self.conns.add(conn)

    def _read_nghttpd(self):
        for line in self.nghttpd.stdout:
            if "recv HEADERS frame" in line:
                self._count(time.monotonic(), line.split("]", 1)[0])

    def requests(self):
        """(requests, connections) so far."""
        with self.lock:
            return len(self.times), len(self.conns)

    def request_time(self, k):
        """When request k (1-based) arrived."""
        with self.lock:
            return self.times[k - 1]

    def stop(self):
        for s in (self.server, self.proxy):
            if s is not None:
                s.stop()
        if self.nghttpd is not None:
            stop_proc(self.nghttpd)


def stop_proc(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def snapshot(pid):
    """CPU, memory, threads and fds of a running process; None once it is gone."""
    try:
        cpu_ns = 0  # every thread's, from schedstat
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
        fds = testbed.open_fds(pid)
        status = testbed.process_status(pid)
        rollup = testbed.proc_fields(f"/proc/{pid}/smaps_rollup")
    except OSError:
        return None
    return {
        "cpu_ns": cpu_ns,
        "rss_kb": int(status.get("VmRSS", 0)),
        "hwm_kb": int(status.get("VmHWM", 0)),
        "pss_kb": int(rollup.get("Pss", 0)),
        "private_kb": int(rollup.get("Private_Clean", 0)) + int(rollup.get("Private_Dirty", 0)),
        "threads": int(status.get("Threads", 0)),
        "fds": fds,
    }


def fast_cmd(bins, prog, url, cycles, warm):
    """The probe's cycle ("probe") or curl-min ("curl") kept alive in fast mode."""
    return [bins["fast" if prog == "probe" else "curl"], "--fast", str(cycles), "--warm",
            str(warm), url, "bench-node"]


def fast_result(stdout):
    """The fast-mode result: the JSON object on a program's last line, or None."""
    lines = stdout.strip().splitlines()
    try:
        return json.loads(lines[-1]) if lines else None
    except ValueError:
        return None


def real_cmd(bins, prog, case, url):
    if prog == "probe":
        return [bins["agent"], "-server", url, "-id", "bench-node"]
    if prog == "raw":
        return [bins["raw"], url, "bench-node"]
    return [bins["curl"], "--mode", "new" if case in NEW_CONN else "keep", url, "bench-node"]
