"""Helpers for the collector's black-box tests: the built collector on
127.0.0.1 with a port of the kernel's choice, a store in a private
temporary directory, and small HTTP clients."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import support

COLLECTOR = os.environ.get("QORVA_COLLECTOR", os.path.join(support.BUILD_DIR, "qorva-collector"))
# Same collector, whose clock follows QORVA_TEST_CLOCK_FILE's offset.
COLLECTOR_TEST = os.environ.get("QORVA_COLLECTOR_TEST",
                                os.path.join(support.BUILD_DIR, "qorva-collector-test"))

LISTENING = re.compile(rb"listening on (https?)://127\.0\.0\.1:(\d+),")


def report(node_id="node-1", **values):
    """A valid report's fields, updated with `values`."""
    r = {"node_id": node_id, "cpu_usage": 12.5, "mem_usage": 40.25, "disk_usage": 70.0,
         "net_in": 1234, "net_out": 5678, "uptime": 99999}
    r.update(values)
    return r


class Collector:
    """One collector process. `store_dir` keeps the database across
    restarts; by default a fresh temporary directory is used and removed on
    stop(). `prefix` runs it through another command (setpriv, say)."""

    def __init__(self, args=(), env=None, binary=None, store_dir=None, tls=None, prefix=()):
        self.own_dir = store_dir is None
        self.dir = store_dir or tempfile.mkdtemp(prefix="qorva-collector-")
        self.db = os.path.join(self.dir, "collector.db")
        # Started as root, the collector serves as its account (nobody where
        # qorva-collector does not exist), which must write the store's directory.
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o777)
        self.tls = tls
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full_env.update(env or {})
        cmd = list(prefix) + support.RUNNER + [binary or COLLECTOR, "--listen", "127.0.0.1:0", "--db", "sqlite:" + self.db,
                                "--web-root", os.path.join(self.dir, "web")] + list(args)
        self.proc = subprocess.Popen(cmd, env=full_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.stdout = b""
        self.stderr = b""
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stdout, "stdout"), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "stderr"), daemon=True)]
        for t in self._threads:
            t.start()
        self.port = None
        if support.wait_until(lambda: LISTENING.search(self.stdout) or self.proc.poll() is not None, 30):
            m = LISTENING.search(self.stdout)
            if m:
                self.port = int(m.group(2))

    def _read(self, stream, name):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            setattr(self, name, getattr(self, name) + chunk)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def connection(self, timeout=10):
        if self.tls:
            ctx = ssl.create_default_context(cafile=self.tls)
            return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, conn=None):
        """(status, headers, body bytes)."""
        c = conn or self.connection()
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            if conn is None:
                c.close()

    def post(self, value, **kw):
        body = value if isinstance(value, (bytes, str)) else json.dumps(value)
        headers = {"Content-Type": "application/json"}
        headers.update(kw.pop("headers", None) or {})
        return self.request("POST", "/report", body=body, headers=headers, **kw)

    def get_json(self, path, headers=None):
        status, _, body = self.request("GET", path, headers=headers)
        if status != 200:
            raise AssertionError("GET %s: %d %r" % (path, status, body))
        return json.loads(body)

    def nodes(self, headers=None):
        return self.get_json("/api/nodes", headers)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=10):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._threads:
            t.join(2)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for t in self._threads:
            t.join(2)
        for s in (self.proc.stdout, self.proc.stderr):
            s.close()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)


def clock_file(case):
    """A file holding the test binary's clock offset in milliseconds (0 to
    begin with), removed when `case` ends: QORVA_TEST_CLOCK_FILE."""
    clock = tempfile.NamedTemporaryFile("w", prefix="qorva-clock-", delete=False)
    clock.write("0")
    clock.close()
    os.chmod(clock.name, 0o644)  # read by the account a collector started as root becomes
    case.addCleanup(os.unlink, clock.name)
    return clock


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()}


def hash_password(password):
    out = subprocess.run(support.RUNNER + [COLLECTOR, "--hash-password"], input=password + "\n",
                         capture_output=True, text=True, check=True, timeout=60)
    return out.stdout.strip()
