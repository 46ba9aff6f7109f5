"""TLS and HTTP/2 peers for the delivery tests, all on loopback: a test PKI
made with the openssl command, a TLS wrapper for the recording server, a
server that accepts TCP and never speaks, and nghttpd for HTTP/2."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pki:
    """A CA, a server certificate for localhost and 127.0.0.1 signed by it,
    a certificate for another host name signed by it, and a second CA that
    signed nothing here. Files live in a private temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qorva-pki-")
        d = self.dir
        for ca in ("ca", "other-ca"):
            _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
                     "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Qorva test " + ca,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign", cwd=d)
        self._leaf("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self._leaf("wrong-host", "collector.invalid", "subjectAltName=DNS:collector.invalid")
        # A directory of trust anchors as SSL_CERT_DIR wants it: hashed names.
        self.ca_dir = os.path.join(d, "anchors")
        os.mkdir(self.ca_dir)
        shutil.copy(os.path.join(d, "ca.pem"), self.ca_dir)
        _openssl("rehash", self.ca_dir, cwd=d)

    def _leaf(self, name, cn, san):
        d = self.dir
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                 "-out", name + ".csr", "-subj", "/CN=" + cn, cwd=d)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                 "-extfile", name + ".ext", cwd=d)

    def path(self, name):
        return os.path.join(self.dir, name)

    def server_wrap(self, leaf="server", alpn=("http/1.1",)):
        """A wrap function for RecordingServer: TLS with `leaf`'s certificate."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path(leaf + ".pem"), self.path(leaf + ".key"))
        ctx.set_alpn_protocols(list(alpn))

        def wrap(conn):
            conn.settimeout(10)
            tls = ctx.wrap_socket(conn, server_side=True)
            tls.settimeout(None)
            return tls
        return wrap

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class SilentServer:
    """Accepts TCP connections on 127.0.0.1 and never sends a byte. Records
    when each connection was accepted and when the peer closed it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []   # time.monotonic() of each accept
        self.closed = []     # time.monotonic() when the peer closed, per connection
        self.lock = threading.Lock()
        self.stopped = False
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted.append(time.monotonic())
                self.conns.append(conn)
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
        with self.lock:
            self.closed.append(time.monotonic())

    def stop(self):
        self.stopped = True
        self.sock.close()
        with self.lock:
            for c in self.conns:
                try:
                    c.close()
                except OSError:
                    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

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
