"""The collector's TLS and its secrets: TLS 1.2 and 1.3 only, AEAD suites
with ECDHE only and in the server's order (openssl s_client), HSTS over TLS
only, a TLS key or auth file others could read or write refused at start, a
collector holding a key that no other process of its account may read (not
dumpable), and no copy of the key's text in its memory."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support
import testbed
from collectorbed import COLLECTOR, Collector, hash_password
from soak import is_sanitized

NOBODY = 65534


def clean_env():
    """No certificate stores from the environment, and OpenSSL's defaults
    rather than the system's configuration (which would refuse old
    protocols in the client before the server is asked)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "OPENSSL_CONF": "/dev/null"}
    for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(k, None)
    return env


class TlsProfile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        clean_env()
        cls.pki = testbed.Pki()
        cls.c = Collector(["--tls-cert", cls.pki.path("server.pem"), "--tls-key", cls.pki.path("server.key")],
                          tls=cls.pki.path("ca.pem"))
        if cls.c.port is None:
            cls.tearDownClass()
            raise AssertionError("collector did not start: %r" % cls.c.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()
        cls.pki.remove()

    def handshake(self, *flags):
        """(protocol, suite) agreed, or None when the handshake failed."""
        out = subprocess.run(["openssl", "s_client", "-brief", "-connect", "127.0.0.1:%d" % self.c.port,
                              "-servername", "localhost", "-CAfile", self.pki.path("ca.pem")] + list(flags),
                             input=b"", capture_output=True, timeout=20, env=clean_env())
        text = (out.stdout + out.stderr).decode(errors="replace")
        proto = re.search(r"Protocol version: (\S+)", text)
        suite = re.search(r"Ciphersuite: (\S+)", text)
        if out.returncode != 0 or not proto or not suite:
            return None
        return proto.group(1), suite.group(1)

    def test_protocols_and_suites(self):
        # The client allows everything it knows (SECLEVEL=0): the server decides.
        old = "DEFAULT@SECLEVEL=0"
        rows = [
            (["-tls1", "-cipher", old], None),
            (["-tls1_1", "-cipher", old], None),
            (["-tls1_2", "-cipher", "AES128-SHA@SECLEVEL=0"], None),            # static RSA, CBC, SHA-1
            (["-tls1_2", "-cipher", "AES128-GCM-SHA256@SECLEVEL=0"], None),     # static RSA
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA@SECLEVEL=0"], None),  # CBC, SHA-1
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256@SECLEVEL=0"], None),  # CBC
            (["-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"], None),  # no ECDHE
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], ("TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256")),
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"], ("TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384")),
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], ("TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305")),
            (["-tls1_3"], ("TLSv1.3", "TLS_AES_128_GCM_SHA256")),
            (["-tls1_3", "-groups", "ffdhe2048"], None),  # finite-field groups only
            # The server's order wins over a client that puts a suite it
            # ranks lower first.
            (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
              "ECDHE-RSA-AES128-GCM-SHA256"], ("TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256")),
            (["-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"],
             ("TLSv1.3", "TLS_AES_128_GCM_SHA256")),
        ]
        for flags, want in rows:
            with self.subTest(flags=flags):
                self.assertEqual(self.handshake(*flags), want)

    def test_hsts_over_tls_only(self):
        for path in ("/metrics", "/no-such-page"):
            _, headers, _ = self.c.request("GET", path)
            self.assertEqual(headers["Strict-Transport-Security"], "max-age=31536000", path)
        plain = Collector()
        self.addCleanup(plain.stop)
        self.assertIsNotNone(plain.port, plain.stderr)
        _, headers, _ = plain.request("GET", "/metrics")
        self.assertIsNone(headers.get("Strict-Transport-Security"))


class PrivateFiles(unittest.TestCase):
    """The TLS key and the auth file: others may not read them, nor the
    group or others write them; a group may read them (the ssl-cert
    pattern)."""

    def setUp(self):
        clean_env()
        self.pki = testbed.Pki()
        self.addCleanup(self.pki.remove)
        self.users = self.pki.path("users")
        with open(self.users, "w") as f:
            f.write("probe:%s\n" % hash_password("pw"))

    def test_modes_at_start(self):
        rows = [(mode, False) for mode in (0o644, 0o666, 0o660, 0o604, 0o620, 0o602)] + \
               [(mode, True) for mode in (0o600, 0o640, 0o400)]
        for name in ("key", "users"):
            path = self.pki.path("server.key") if name == "key" else self.users
            other = self.users if name == "key" else self.pki.path("server.key")
            os.chmod(other, 0o600)
            for mode, starts in rows:
                with self.subTest(file=name, mode=oct(mode)):
                    os.chmod(path, mode)
                    args = ["--tls-cert", self.pki.path("server.pem"), "--tls-key", self.pki.path("server.key"),
                            "--auth-file", self.users]
                    if starts:
                        c = Collector(args, tls=self.pki.path("ca.pem"))
                        c.stop()
                        self.assertIsNotNone(c.port, c.stderr)
                        continue
                    d = tempfile.mkdtemp(prefix="qorva-collector-")
                    os.chmod(d, 0o777)  # for the account root switches to
                    self.addCleanup(shutil.rmtree, d, True)
                    out = subprocess.run(support.RUNNER + [COLLECTOR, "--listen", "127.0.0.1:0",
                                                           "--db", "sqlite:" + os.path.join(d, "c.db")] + args,
                                         capture_output=True, timeout=10, env=clean_env())
                    self.assertEqual(out.returncode, 2, out.stderr)
                    self.assertEqual(out.stdout, b"")
                    err = out.stderr.decode()
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertIn(path + " has mode 0%o: " % mode, err)
                    self.assertRegex(err, "may (read|write) it")
                    self.assertFalse(os.path.exists(os.path.join(d, "c.db")), "started before refusing")


@support.needs(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv to start as another account")
class KeyHeld(unittest.TestCase):
    """Started as an ordinary account (root's switch of account makes any
    process undumpable already), the collector holding a TLS key is not
    dumpable: /proc/PID belongs to root, no core is written, and no other
    process of the account may read its memory. Without TLS it stays
    dumpable, which shows the check sees the difference."""

    def owner_of_proc(self, c):
        return os.stat("/proc/%d/status" % c.proc.pid).st_uid

    def start(self, args=()):
        store = tempfile.mkdtemp(prefix="qorva-collector-")
        os.chmod(store, 0o777)
        self.addCleanup(shutil.rmtree, store, True)
        prefix = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        c = Collector(args, store_dir=store, prefix=prefix,
                      tls=self.pki.path("ca.pem") if args else None)
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        return c

    def test_not_dumpable_while_the_key_is_held(self):
        clean_env()
        self.pki = testbed.Pki()
        self.addCleanup(self.pki.remove)
        os.chown(self.pki.path("server.key"), NOBODY, NOBODY)
        plain = self.start()
        self.assertEqual(self.owner_of_proc(plain), NOBODY)
        tls = self.start(["--tls-cert", self.pki.path("server.pem"), "--tls-key", self.pki.path("server.key")])
        self.assertEqual(self.owner_of_proc(tls), 0)
        # The probe-facing side is as before.
        status, _, _ = tls.request("GET", "/metrics")
        self.assertEqual(status, 200)


CHUNK = 16 << 20
MAX_MAPPING = 64 << 30


def memory_count(pid, needles):
    """How often each of `needles` is in the readable memory of `pid`."""
    counts = [0] * len(needles)
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) r", line)
            if not m:
                continue
            lo, hi = int(m.group(1), 16), int(m.group(2), 16)
            if hi - lo > MAX_MAPPING:
                continue  # a sanitizer's shadow: reserved, never the heap
            # In pieces that overlap by a needle's length, each needle
            # counted where it starts.
            overlap = max(len(n) for n in needles) - 1
            at = lo
            while at < hi:
                try:
                    mem.seek(at)
                    data = mem.read(min(CHUNK + overlap, hi - at))
                except (OSError, OverflowError, ValueError):
                    break  # [vvar] and the like
                for i, needle in enumerate(needles):
                    start = data.find(needle)
                    while 0 <= start < CHUNK:
                        counts[i] += 1
                        start = data.find(needle, start + 1)
                at += CHUNK
    return counts


@support.needs(os.geteuid() == 0, "needs root to read another process's memory")
@unittest.skipIf(is_sanitized(COLLECTOR),
                 "a sanitizer's allocator neither reuses nor overwrites what the TLS "
                 "library frees unwiped")
class KeyInMemory(unittest.TestCase):
    """Once serving, the collector holds no PEM text of its key: its one
    copy is wiped once the TLS library has parsed it, and the copies the
    library makes and frees while it starts are overwritten as they are
    freed. The certificate's text, which is not wiped, shows that the scan
    finds what is there. The library keeps its parsed key for the server's
    life: the process is not dumpable while it holds it (KeyHeld)."""

    def test_one_copy(self):
        clean_env()
        pki = testbed.Pki()
        self.addCleanup(pki.remove)
        with open(pki.path("server.key")) as f:
            key = f.read().splitlines()
        with open(pki.path("server.pem")) as f:
            cert = f.read().splitlines()
        c = Collector(["--tls-cert", pki.path("server.pem"), "--tls-key", pki.path("server.key")],
                      tls=pki.path("ca.pem"))
        self.addCleanup(c.stop)
        self.assertIsNotNone(c.port, c.stderr)
        status, _, _ = c.request("GET", "/metrics")  # a handshake done
        self.assertEqual(status, 200)
        # Lines in the middle of the PEM texts.
        counts = memory_count(c.proc.pid, [key[5].encode(), key[-3].encode(), cert[5].encode()])
        self.assertEqual(counts[:2], [0, 0], "PEM text of the key")
        self.assertGreaterEqual(counts[2], 1, "the certificate's PEM text, not found: the scan is broken")


if __name__ == "__main__":
    unittest.main()
