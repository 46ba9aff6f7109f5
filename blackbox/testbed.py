"""What the black-box tests and the benchmarks both need around the probe: a
throw-away PKI made with the openssl command, free loopback ports, and the
status of a running process read from /proc. Python 3 standard library
only; bench/ scripts put blackbox/ on their module path to use it."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time


# ---------------------------------------------------------------- PKI

def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Pki:
    """A CA, a server certificate for localhost, 127.0.0.1 and collector.test
    (the name a benchmark reaches through its proxy) signed by it,
    a certificate for another host name signed by it, and a second CA that
    signed nothing here. Files live in a private temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qorva-pki-")
        # Started as root, the probe reads the CA files as the account it
        # switches to.
        os.chmod(self.dir, 0o755)
        d = self.dir
        for ca in ("ca", "other-ca"):
            _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
                     "-out", ca + ".pem", "-days", "2", "-subj", "/CN=Qorva test " + ca,
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign", cwd=d)
        self._leaf("server", "localhost",
                   "subjectAltName=DNS:localhost,DNS:collector.test,IP:127.0.0.1")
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

    def server_wrap(self, leaf="server", alpn=("http/1.1",), handshake_timeout=10):
        """A wrap function for the loopback servers: TLS with `leaf`'s
        certificate; a handshake longer than handshake_timeout seconds
        (None: no limit) fails."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path(leaf + ".pem"), self.path(leaf + ".key"))
        ctx.set_alpn_protocols(list(alpn))

        def wrap(conn):
            conn.settimeout(handshake_timeout)
            tls = ctx.wrap_socket(conn, server_side=True)
            tls.settimeout(None)
            return tls
        return wrap

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- ports

def free_port():
    """A TCP port on 127.0.0.1 that was free a moment ago (for a server
    that cannot be handed a listening socket)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10, alive=None):
    """Waits until 127.0.0.1:`port` accepts a connection; returns whether it
    did within `timeout` seconds. Gives up early once `alive()` (the
    server's process still running, say) returns false."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if alive is not None and not alive():
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


# ---------------------------------------------------------------- process status

def proc_fields(path):
    """A /proc file of "Key: value [unit]" lines (status, smaps_rollup) as
    {key: first word of the value}. OSError when it cannot be read (the
    process is gone)."""
    out = {}
    with open(path) as f:
        for line in f:
            key, _, rest = line.partition(":")
            parts = rest.split()
            if parts:
                out[key.strip()] = parts[0]
    return out


def process_status(pid):
    """/proc/PID/status as {key: first word}, e.g. {"VmRSS": "1234", "Threads": "1"}."""
    return proc_fields("/proc/%d/status" % pid)


def status_kib(pid, key):
    """One kB figure of /proc/PID/status (VmRSS, VmHWM...), 0 when absent."""
    return int(process_status(pid).get(key, 0))


def open_fds(pid):
    """The number of open file descriptors of process `pid`."""
    return len(os.listdir("/proc/%d/fd" % pid))
