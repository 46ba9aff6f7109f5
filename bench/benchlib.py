"""What the benchmarks share: the programs they build and run, the test
PKI with its trust bundle, the local servers (sinks) the programs report to,
the fast-mode result line, and what /proc says of a running process (CPU
from schedstat, memory from status and smaps_rollup)."""
import contextlib
import json
import os
import shutil
import signal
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
import testbed  # noqa: E402  (the test PKI, free ports, process status)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# The programs: the release probe, its cycle code in fast mode, and the two
# floors (bench/reference/).
PROGRAMS = {"agent": "qorva-agent", "fast": "bench/bench_cycle_fast",
            "raw": "bench/bench_raw_probe", "curl": "bench/bench_curl_min"}


def binaries(build_dir):
    """{program: path} of a build directory."""
    return {k: os.path.join(build_dir, *v.split("/")) for k, v in PROGRAMS.items()}


def build(build_dir, harden=True):
    # A Release build with Debian's hardening flags, as the packages are built
    # (the floors too).
    cfg = ["cmake", "-S", REPO, "-B", build_dir, "-G", "Ninja", "-DQORVA_BUILD_BENCH=ON",
           "-DQORVA_BUILD_TESTS=OFF", "-DQORVA_TEST_BINARY=OFF", "-DQORVA_BUILD_FUZZ=OFF",
           "-DQORVA_WERROR=OFF", "-DQORVA_SANITIZE=OFF", "-DCMAKE_BUILD_TYPE=Release",
           "-DQORVA_HARDEN=%s" % ("ON" if harden else "OFF")]
    subprocess.run(cfg, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", build_dir] + [os.path.basename(p) for p in PROGRAMS.values()],
                   check=True, stdout=subprocess.DEVNULL)
    return binaries(build_dir)


def make_certs(tmp):
    """The test PKI (its server certificate names 127.0.0.1 and
    collector.test), a trust bundle
    and the HTTP/2 server's document root. The caller removes certs["pki"]."""
    pki = testbed.Pki()
    # Started as root, the probe reads the bundle as the account it switches to.
    os.chmod(tmp, 0o755)
    # The system trust store plus the local CA: a client parses a store of
    # realistic size, as it would against a real server.
    bundle = os.path.join(tmp, "bundle.crt")
    with open(bundle, "wb") as out:
        if os.path.exists(SYSTEM_BUNDLE):
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
        with open(pki.path("ca.pem"), "rb") as f:
            out.write(f.read())
    h2root = os.path.join(tmp, "h2root")
    os.makedirs(h2root, exist_ok=True)
    open(os.path.join(h2root, "report"), "w").close()  # 200, Content-Length 0
    return {"cert": pki.path("server.pem"), "key": pki.path("server.key"),
            "bundle": bundle, "h2root": h2root, "pki": pki}


class Sink:
    """One local server; counts the requests it gets and when they came."""

    def __init__(self, case, certs):
        # A case's server kind, and what the case adds to the environment.
        kind = {"https-dir": "https-body", "https-proxy": "https"}.get(case, case)
        self.env = {"SSL_CERT_DIR": SYSTEM_CERT_DIR} if case == "https-dir" else {}
        self.proxy = None
        self.kind = kind  # "http", "https", "h2", "https-body"
        self.times = []
        self.conns = set()
        self.lock = threading.Lock()
        if kind == "h2":
            self.port = testbed.free_port()
            cmd = ["nghttpd", "-v", "-a", "127.0.0.1", "-d", certs["h2root"], str(self.port),
                   certs["key"], certs["cert"]]
        else:
            cmd = [sys.executable, os.path.join(HERE, "reference", "sink.py"), "--log"]
            if kind != "http":
                cmd += ["--tls", certs["cert"], certs["key"]]
            if kind == "https-body":
                cmd += ["--body"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        if kind != "h2":
            first = self.proc.stdout.readline().split()
            if len(first) != 2 or first[0] != "PORT":
                raise RuntimeError("sink did not start")
            self.port = int(first[1])
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not testbed.wait_port(self.port):
            raise RuntimeError(f"server on port {self.port} did not come up")
        scheme = "http" if kind == "http" else "https"
        self.url = f"{scheme}://127.0.0.1:{self.port}/report"
        if case == "https-proxy":
            # Loopback targets never go through a proxy: a name that only
            # the proxy maps (to 127.0.0.1), and that the certificate carries.
            self.proxy = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "reference", "sink.py"), "--proxy", "--tls",
                 certs["cert"], certs["key"]], stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True, bufsize=1)
            first = self.proxy.stdout.readline().split()
            if len(first) != 2 or first[0] != "PORT":
                raise RuntimeError("proxy did not start")
            pport = int(first[1])
            if not testbed.wait_port(pport):
                raise RuntimeError(f"proxy on port {pport} did not come up")
            self.url = f"https://collector.test:{self.port}/report"
            self.env = {"HTTPS_PROXY": f"https://127.0.0.1:{pport}"}

    def _read(self):
        for line in self.proc.stdout:
            if self.kind == "h2":
                if "recv HEADERS frame" not in line:
                    continue
                conn = line.split("]", 1)[0]
            elif line.startswith("R "):
                conn = line.split()[2]
            else:
                continue
            with self.lock:
                self.times.append(time.monotonic())
                self.conns.add(conn)

    def requests(self):
        with self.lock:
            return len(self.times), len(self.conns)

    def request_time(self, k):
        with self.lock:
            return self.times[k - 1] if len(self.times) >= k else None

    def reset(self):
        with self.lock:
            self.times.clear()
            self.conns.clear()

    def stop(self):
        stop_proc(self.proc)
        if self.proxy:
            stop_proc(self.proxy)


def stop_proc(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def schedstat_ns(pid):
    """The CPU time of every thread of process `pid`, in ns (schedstat)."""
    cpu_ns = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
        except OSError:
            pass
    return cpu_ns


def snapshot(pid):
    """CPU, memory, threads and fds of a running process; None once it is gone."""
    try:
        cpu_ns = schedstat_ns(pid)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime + stime, dead threads included
        fds = testbed.open_fds(pid)
        status = testbed.process_status(pid)
        rollup = testbed.proc_fields(f"/proc/{pid}/smaps_rollup")
    except OSError:
        return None
    return {
        "t": time.monotonic(),
        "cpu_ns": cpu_ns,
        "ticks": ticks,
        "rss_kb": int(status.get("VmRSS", 0)),
        "hwm_kb": int(status.get("VmHWM", 0)),
        "pss_kb": int(rollup.get("Pss", 0)),
        "private_kb": int(rollup.get("Private_Clean", 0)) + int(rollup.get("Private_Dirty", 0)),
        "threads": int(status.get("Threads", 0)),
        "fds": fds,
    }


CASES = ["http", "https", "h2", "https-body", "https-dir", "https-proxy"]
CASE_TITLE = {"http": "HTTP keep-alive (204)", "https": "HTTPS keep-alive (204)",
              "h2": "HTTP/2 over TLS", "https-body": "HTTPS, answer with body",
              "https-dir": "... and SSL_CERT_DIR set", "https-proxy": "HTTPS via HTTPS proxy"}
NEW_CONN = ("https-body", "https-dir")  # a new connection for every report

@contextlib.contextmanager
def test_world(tool):
    """For the scripts beside this one: a temporary home and the test PKI.
    Yields (certs, env): env holds only PATH, HOME and SSL_CERT_FILE (the
    system bundle with the test CA appended), so that no inherited variable
    (SSL_CERT_DIR, a proxy) decides what is measured. Removed afterwards."""
    tmp = tempfile.mkdtemp(prefix=f"qorva-{tool}-")
    certs = None
    try:
        certs = make_certs(tmp)
        yield certs, {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp,
                      "SSL_CERT_FILE": certs["bundle"]}
    finally:
        if certs:
            certs["pki"].remove()
        shutil.rmtree(tmp, ignore_errors=True)


def add_kept_alive_options(ap):
    """The options of kept_alive_setup, for an argparse parser."""
    ap.add_argument("--cases", default="http,https", help="http,https (footprint.py's names)")
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build-footprint"))
    ap.add_argument("--no-build", action="store_true")


def kept_alive_setup(tool, cases_text, build_dir, no_build):
    """For the scripts that run the probe's fast cycle and curl-min's, HTTP and
    HTTPS kept alive: (cases, programs), or None (said why on stderr) when a
    case is unknown. The programs are built (release, hardened) unless
    no_build, which takes them as build_dir has them."""
    cases = [c for c in cases_text.split(",") if c]
    for c in cases:
        if c not in ("http", "https"):
            print(f"{tool}: no such case: {c} (http, https)", file=sys.stderr)
            return None
    if no_build:
        return cases, {"fast": os.path.join(build_dir, "bench", "bench_cycle_fast"),
                       "curl": os.path.join(build_dir, "bench", "bench_curl_min")}
    log("building (release, hardened) ...")
    return cases, build(build_dir)


def fast_cmd(bins, prog, case, url, cycles, warm=None, pause_ms=0):
    warm = warm or max(cycles // 10, 1)
    fast = ["--fast", str(cycles), "--warm", str(warm), "--pause", str(pause_ms)]
    if prog == "probe":
        return [bins["fast"]] + fast + [url, "bench-node"]
    if prog == "raw":
        return [bins["raw"]] + fast + [url, "bench-node"]
    mode = "new" if case in NEW_CONN else "keep"
    return [bins["curl"]] + fast + ["--mode", mode, url, "bench-node"]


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

