"""TLS and HTTP/2 peers for the delivery tests, all on loopback: the test
PKI (from testbed.py), a server that accepts TCP and never speaks, and
nghttpd for HTTP/2."""

import os
import shutil
import subprocess
import time

import support
from testbed import Pki, free_port, wait_port  # noqa: F401  (Pki: the tests take it from here)


class SilentServer(support.LoopbackListener):
    """Accepts TCP connections on 127.0.0.1 and never sends a byte. Records
    when each connection was accepted and when the peer closed it."""

    def __init__(self):
        super().__init__(backlog=16)
        self.accepted = []   # time.monotonic() of each accept
        self.closed = []     # time.monotonic() when the peer closed, per connection
        self.start()

    def _serve(self, conn, number):
        with self.lock:
            self.accepted.append(time.monotonic())
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self.lock:
            self.closed.append(time.monotonic())


class Nghttpd:
    """nghttpd (package nghttp2-server) on 127.0.0.1 over TLS, logging every
    frame it receives to a file. Stopped by pid."""

    def __init__(self, pki, docroot):
        self.log_path = os.path.join(pki.dir, "nghttpd-%d.log" % id(self))
        self.log = open(self.log_path, "wb")
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["nghttpd", "-v", "-a", "127.0.0.1", "-d", docroot, str(self.port),
                 pki.path("server.key"), pki.path("server.pem")],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
            if self._listening():
                return
            self.stop()
        raise RuntimeError("nghttpd did not start")

    def _listening(self):
        return wait_port(self.port, 5, alive=lambda: self.proc.poll() is None)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def nghttpd_available():
    return shutil.which("nghttpd") is not None
