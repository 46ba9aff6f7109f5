"""The trust store is read once per process: over several reports, each on a
new TLS connection, the CA bundle file is opened exactly once, whether it
comes from SSL_CERT_FILE (with or without SSL_CERT_DIR) or is the system's
default bundle; and those new connections resume the TLS 1.3 session. Opens
are counted with an inotify watch on the file; nothing here depends on
timing."""

import ctypes
import os
import shutil
import ssl
import unittest

from proxies import HttpProxy
from support import (AGENT_TEST, FAST_ENV, Agent, Answer, ProbeCase, probe_command, wait_until)
from tls_peers import Pki

NODE = "trust-node"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # libcurl's built-in CA file on Debian
REPORTS = 5

IN_ACCESS, IN_CLOSE_NOWRITE, IN_OPEN = 0x1, 0x10, 0x20
_libc = ctypes.CDLL(None, use_errno=True)


class OpenCounter:
    """Counts IN_OPEN events on one file, whoever opens it. The kernel merges
    an event into an identical one still unread at the queue's tail, so
    reads and closes are watched too: they separate one open from the next."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(path),
                                   IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + path)
        self.opens = 0

    def count(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.opens
            pos = 0
            while pos < len(data):
                mask = int.from_bytes(data[pos + 4:pos + 8], "little")
                name_len = int.from_bytes(data[pos + 12:pos + 16], "little")
                if mask & IN_OPEN:
                    self.opens += 1
                pos += 16 + name_len

    def close(self):
        os.close(self.fd)


class OneTrustStore(ProbeCase):
    NODE = NODE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = Pki()
        with open(SYSTEM_BUNDLE, "rb") as f:
            system = f.read()
        with open(cls.pki.path("ca.pem"), "rb") as f:
            test_ca = f.read()
        # Bundles of system size: the system's anchors, with the test CA or without.
        cls.bundle_with_ca = cls.pki.path("bundle-with-ca.pem")
        cls.bundle_without_ca = cls.pki.path("bundle-without-ca.pem")
        for path, content in [(cls.bundle_with_ca, system + b"\n" + test_ca),
                              (cls.bundle_without_ca, system)]:
            with open(path, "wb") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.pki.remove()

    def opens_over_reports(self, watched, env, trusted, launch=None, proxied=False):
        # An answer with a body: the probe closes it unread, so every report
        # makes a new TLS connection (and, through a proxy, a new tunnel).
        srv = self.server(lambda _req: Answer(200, body=b"stored\n"),
                          wrap=self.pki.server_wrap("wrong-host" if proxied else "server"))
        url = "https://localhost:%d/r" % srv.port
        if proxied:
            # Loopback names never go through a proxy: the server is reached
            # by the name its certificate carries, which only the proxy knows.
            proxy = HttpProxy(hosts={"collector.invalid": "127.0.0.1"},
                              wrap=self.pki.server_wrap("server"))
            self.addCleanup(proxy.stop)
            env = dict(env, HTTPS_PROXY=proxy.url("https"))
            url = "https://collector.invalid:%d/r" % srv.port
        counter = OpenCounter(watched)
        self.addCleanup(counter.close)
        if launch is None:
            self.start(url, env)
        else:
            launch(url, env)
        if trusted:
            reqs = srv.wait_requests(REPORTS)
            self.assertGreaterEqual(len(reqs), REPORTS)
            self.assertEqual({r.connection for r in reqs[:REPORTS]}, set(range(1, REPORTS + 1)))
        else:
            self.assertTrue(wait_until(lambda: srv.connections >= REPORTS, 20))
            self.assertEqual(srv.requests, [])
        return counter.count()

    def test_the_bundle_file_is_read_once(self):
        cases = [
            ("SSL_CERT_FILE", self.bundle_with_ca,
             {"SSL_CERT_FILE": self.bundle_with_ca}),
            # The test CA is found only through the directory.
            ("SSL_CERT_FILE and SSL_CERT_DIR", self.bundle_without_ca,
             {"SSL_CERT_FILE": self.bundle_without_ca, "SSL_CERT_DIR": self.pki.ca_dir}),
            ("SSL_CERT_FILE and an SSL_CERT_DIR list", self.bundle_without_ca,
             {"SSL_CERT_FILE": self.bundle_without_ca,
              "SSL_CERT_DIR": "/nonexistent:" + self.pki.ca_dir}),
        ]
        for name, watched, env in cases:
            with self.subTest(name):
                self.assertEqual(self.opens_over_reports(watched, env, trusted=True), 1)
        with self.subTest("HTTPS proxy and server, SSL_CERT_FILE and SSL_CERT_DIR"):
            env = {"SSL_CERT_FILE": self.bundle_without_ca, "SSL_CERT_DIR": self.pki.ca_dir}
            self.assertEqual(self.opens_over_reports(self.bundle_without_ca, env, trusted=True,
                                                     proxied=True), 1)

    def test_new_connections_resume_the_tls_session(self):
        # TLS 1.3: the tickets of one connection let the next skip the
        # certificate exchange; the shared store must not get in the way.
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.pki.path("server.pem"), self.pki.path("server.key"))
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        resumed = []

        def wrap(conn):
            conn.settimeout(10)
            tls = ctx.wrap_socket(conn, server_side=True)
            tls.settimeout(None)
            resumed.append(tls.session_reused)
            return tls
        srv = self.server(lambda _req: Answer(200, body=b"stored\n"), wrap=wrap)
        self.start("https://localhost:%d/r" % srv.port,
                   {"SSL_CERT_FILE": self.bundle_without_ca, "SSL_CERT_DIR": self.pki.ca_dir})
        reqs = srv.wait_requests(REPORTS)
        self.assertEqual({r.connection for r in reqs[:REPORTS]}, set(range(1, REPORTS + 1)))
        self.assertEqual(resumed[:REPORTS], [False] + [True] * (REPORTS - 1))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("mount"),
                         "needs root, unshare and mount for a private mount namespace")
    def test_the_default_bundle_is_read_once(self):
        # The system bundle may be opened by anything else on the machine:
        # the probe runs in its own mount namespace with a private copy bound
        # over the system path, and the copy is watched.
        copy = self.pki.path("system-copy.pem")
        shutil.copyfile(SYSTEM_BUNDLE, copy)

        def launch(url, env):
            full = dict(FAST_ENV, HOST_PROC=self.proc_root, **env)
            script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
            agent = Agent(["-m", "--propagation", "private", "sh", "-c", script, "sh",
                           copy, SYSTEM_BUNDLE] + probe_command(AGENT_TEST)[0]
                          + ["-id", self.NODE, "-server", url],
                          env=full, binary=shutil.which("unshare"))
            self.addCleanup(self.finish, agent, url)

        # The probe gets a clean environment: SSL_CERT_FILE is absent, and
        # so is SSL_CERT_DIR unless the case names it. The system store does
        # not know the test CA, so without the directory every handshake is
        # refused.
        for name, env, trusted in [("default store", {}, False),
                                   ("SSL_CERT_DIR alone", {"SSL_CERT_DIR": self.pki.ca_dir}, True)]:
            with self.subTest(name):
                self.assertEqual(self.opens_over_reports(copy, env, trusted, launch), 1)

if __name__ == "__main__":
    unittest.main()
