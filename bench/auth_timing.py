#!/usr/bin/env python3
"""Password-check timing: does the time of a refusal tell whether a user exists?

Starts the collector (--collector, the release binary by default) on loopback
with an auth file of one yescrypt user, then sends --tries requests with an
unknown user and as many with the known user and a wrong password,
interleaved, each on a new connection from its own loopback address (an
address that fails too often is turned away without a hash, which would
measure the limit instead). For each kind it prints the status seen and the
median and p99 time from the request sent to the answer read. The figures
are not judged: the two rows should be alike.
"""

import argparse
import base64
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, deadline=30):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"the collector exited with {proc.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the collector never listened")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def one_try(port, source, authorization):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    try:
        conn.connect()
        start = time.perf_counter()
        conn.request("GET", "/api/nodes", headers={"Authorization": authorization})
        resp = conn.getresponse()
        resp.read()
        return resp.status, (time.perf_counter() - start) * 1000
    finally:
        conn.close()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--collector", default=os.path.join(SOURCE, "build", "qorva-collector"))
    ap.add_argument("--tries", type=int, default=200)
    args = ap.parse_args()
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(k, None)

    work = tempfile.mkdtemp(prefix="qorva-auth-timing-")
    os.chmod(work, 0o777)  # started as root, the collector serves as its account
    proc = None
    try:
        hashed = subprocess.run([args.collector, "--hash-password"], input="right horse\n", text=True,
                                capture_output=True, check=True, timeout=60).stdout.strip()
        users = os.path.join(work, "users")
        with open(users, "w") as f:
            f.write(f"probe:{hashed}\n")
        os.chmod(users, 0o600)
        port = free_port()
        proc = subprocess.Popen([args.collector, "--listen", f"127.0.0.1:{port}", "--db",
                                 "sqlite:" + os.path.join(work, "c.db"), "--auth-file", users],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        wait_port(port, proc)
        kinds = {"unknown user": basic("nobody-here", "wrong horse"),
                 "wrong password": basic("probe", "wrong horse")}
        times = {k: [] for k in kinds}
        statuses = {k: set() for k in kinds}
        one_try(port, "127.2.0.1", kinds["wrong password"])  # warm-up
        for i in range(args.tries):
            for n, (kind, authorization) in enumerate(kinds.items()):
                source = f"127.3.{(2 * i + n) // 250}.{(2 * i + n) % 250 + 1}"
                status, ms = one_try(port, source, authorization)
                times[kind].append(ms)
                statuses[kind].add(status)
        print(f"{'refusal':<16} {'tries':>6} {'status':>7} {'median ms':>10} {'p99 ms':>8}")
        for kind, values in times.items():
            status = ",".join(str(s) for s in sorted(statuses[kind]))
            print(f"{kind:<16} {len(values):>6} {status:>7} {statistics.median(values):>10.2f} "
                  f"{percentile(values, 99):>8.2f}")
        return 0
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait(30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
