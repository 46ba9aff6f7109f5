#!/usr/bin/env python3
"""Peak resident memory of the probe when a proc file is as large as the
reader accepts (and beyond), against the same probe on ordinary files.

For each case the release binary runs with HOST_PROC pointing at a fixture
directory in which one of stat, meminfo and net/dev is hostile, reporting to
a local sink (127.0.0.1) that answers 204. After two reports (the readings of
two cycles are done) VmHWM and VmRSS are read from /proc/PID/status.

  bench/proc_peak.py [--binary build/qorva-agent]

The probe gets an empty environment apart from HOST_PROC: SSL_CERT_FILE and
SSL_CERT_DIR are removed, as the sink is plain HTTP.
"""
import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

CAP = 4 << 20  # kMaxProcText in metrics/common/proc.h
MIB = 1 << 20

STAT = "cpu  400 0 200 1200 0 0 0 0 0 0\n"
MEMINFO = ("MemTotal:        1000 kB\nMemFree:          250 kB\nBuffers:           50 kB\n"
           "Cached:           100 kB\nSReclaimable:     100 kB\n")
NETDEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n")
NETDEV = NETDEV_HEAD + "    lo: 1000 10 0 0 0 0 0 0  500 5 0 0 0 0 0 0\n"
# The shortest interface line: one record for every 28 bytes of text.
SHORT_NIC = "a:0 0 0 0 0 0 0 0 0 0 0 0 0\n"


def filled(head, unit, size, tail=""):
    """head, then unit repeated, then tail: exactly size bytes (unit cut last)."""
    body = size - len(head) - len(tail)
    return head + (unit * (body // len(unit) + 1))[:body] + tail


def netdev_lines(size, bad_last=False):
    tail = "z:0 0 0 0 0 0 0 0 0 0 0 0 x\n" if bad_last else ""
    body = size - len(NETDEV_HEAD) - len(tail)
    return NETDEV_HEAD + SHORT_NIC * (body // len(SHORT_NIC)) + tail


CASES = [
    ("ordinary files", {}),
    ("stat: one line of 4 MiB", {"stat": lambda: filled("cpu  1", "1", CAP - 1, "\n")}),
    ("stat: 64 MiB, no line end", {"stat": lambda: filled("cpu  1", "1", 64 * MIB)}),
    ("meminfo: 4 MiB of lines", {"meminfo": lambda: filled(MEMINFO, "Foo:  1 kB\n", CAP)}),
    ("meminfo: 64 MiB", {"meminfo": lambda: filled(MEMINFO, "Foo:  1 kB\n", 64 * MIB)}),
    ("net/dev: 4 MiB of shortest lines", {"net/dev": lambda: netdev_lines(CAP)}),
    ("net/dev: the same, bad last line", {"net/dev": lambda: netdev_lines(CAP, bad_last=True)}),
    ("net/dev: 64 MiB of shortest lines", {"net/dev": lambda: netdev_lines(64 * MIB)}),
]


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    reports = 0
    lock = threading.Lock()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.end_headers()
        with Sink.lock:
            Sink.reports += 1

    def log_message(self, *args):
        pass


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def measure(binary, url, files):
    root = tempfile.mkdtemp(prefix="qorva-proc-peak-")
    # Started as root, the probe reads it as the account it switches to.
    os.chmod(root, 0o755)
    try:
        os.makedirs(os.path.join(root, "net"))
        texts = {"stat": STAT, "meminfo": MEMINFO, "net/dev": NETDEV}
        for name in texts:
            text = files[name]() if name in files else texts[name]
            with open(os.path.join(root, name), "w", encoding="ascii") as f:
                f.write(text)
        with Sink.lock:
            Sink.reports = 0
        p = subprocess.Popen([binary, "-id", "peak", "-server", url],
                             env={"HOST_PROC": root}, stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while Sink.reports < 2 and time.monotonic() < deadline and p.poll() is None:
                time.sleep(0.05)
            if Sink.reports < 2:
                raise RuntimeError("no two reports (exit status %s)" % p.poll())
            return status_kib(p.pid, "VmHWM"), status_kib(p.pid, "VmRSS")
        finally:
            p.kill()
            p.wait()
    finally:
        shutil.rmtree(root, True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "qorva-agent"))
    args = ap.parse_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit("no probe binary at %s (build it, or give --binary)" % args.binary)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/report" % server.server_address[1]
    try:
        print("Peak resident memory with one hostile proc file (reader cap %d MiB)" % (CAP >> 20))
        print("  %-36s %9s %9s" % ("case", "HWM MiB", "RSS MiB"))
        for name, files in CASES:
            hwm, rss = measure(args.binary, url, files)
            print("  %-36s %9.2f %9.2f" % (name, hwm / 1024, rss / 1024), flush=True)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
