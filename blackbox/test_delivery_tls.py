"""Report delivery over TLS and HTTP/2, against loopback peers with a test
PKI made at run time: trust through SSL_CERT_FILE and SSL_CERT_DIR, refused
certificates, the handshake limit, Referer rules across schemes, and HTTP/2
by ALPN with nghttpd."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from support import EMULATED, Agent, Answer, ProbeCase, RecordingServer, needs, startup_prefix, wait_until
from tls_peers import Nghttpd, Pki, SilentServer, nghttpd_available

NODE_JS = shutil.which("node") or shutil.which("nodejs")

NODE = "tls-node"
STARTUP_PREFIX = startup_prefix(NODE)


class TlsCase(ProbeCase):
    NODE = NODE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = Pki()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.pki.remove()

    def tls_server(self, responder=None, leaf="server", alpn=("http/1.1",)):
        return self.server(responder, wrap=self.pki.server_wrap(leaf, alpn))

    def trust_file(self):
        return {"SSL_CERT_FILE": self.pki.path("ca.pem")}


class Trust(TlsCase):

    def test_trusted_through_ssl_cert_file_and_ssl_cert_dir(self):
        for name, env in [("SSL_CERT_FILE", self.trust_file()),
                          ("SSL_CERT_DIR", {"SSL_CERT_DIR": self.pki.ca_dir}),
                          ("SSL_CERT_DIR list", {"SSL_CERT_DIR": "/nonexistent:" + self.pki.ca_dir})]:
            with self.subTest(name):
                srv = self.tls_server()
                self.start("https://localhost:%d/r" % srv.port, env)
                reqs = srv.wait_requests(3)
                self.assertGreaterEqual(len(reqs), 3)
                self.assertEqual(reqs[0].header("User-Agent"), "qorva-agent/1.1")
                self.assertEqual(reqs[0].header("Host"), "localhost:%d" % srv.port)
                # 204 answers keep the TLS connection for the next reports.
                self.assertEqual({r.connection for r in reqs[:3]}, {1})

    def test_certificates_that_must_be_refused(self):
        cases = [
            # The system store does not know the test CA.
            ("system store only", "server", "localhost", {}),
            ("another CA", "server", "localhost", {"SSL_CERT_FILE": self.pki.path("other-ca.pem")}),
            ("wrong host name", "wrong-host", "localhost", self.trust_file()),
            ("IP not in the certificate", "wrong-host", "127.0.0.1", self.trust_file()),
        ]
        for name, leaf, host, env in cases:
            with self.subTest(name):
                srv = self.tls_server(leaf=leaf)
                agent = self.start("https://%s:%d/r" % (host, srv.port), env)
                # Every cycle tries again, and no request ever gets through.
                # Under an emulator the first load of the system store alone
                # takes a good part of a second, and more on a busy machine.
                self.assertTrue(wait_until(lambda: srv.connections >= 3, 30 if EMULATED else 10),
                                "%d connections; the probe's stderr: %r"
                                % (srv.connections, agent.stderr[-2000:]))
                self.assertEqual(srv.requests, [])

    def test_tls_to_a_plain_http_server_fails(self):
        srv = RecordingServer()
        self.addCleanup(srv.stop)
        # The recorder waits for a request head that never comes, so each
        # attempt lasts the (shortened) handshake limit.
        self.start("https://127.0.0.1:%d/r" % srv.port, dict(self.trust_file(), QORVA_TEST_TLS_MS="500"))
        self.assertTrue(wait_until(lambda: srv.connections >= 3, 10))
        self.assertEqual(srv.requests, [])


class Handshake(TlsCase):

    def attempts(self, env, count, timeout):
        silent = SilentServer()
        self.addCleanup(silent.stop)
        self.start("https://127.0.0.1:%d/r" % silent.port, env)
        wait_until(lambda: len(silent.accepted) >= count, timeout)
        return list(silent.accepted), list(silent.closed)

    def test_a_server_that_never_speaks_tls_is_left_after_the_handshake_limit(self):
        # Shortened limit: each attempt is given up after about 1.5 s (the
        # limit is checked about once a second), far below the 30 s connect limit.
        env = dict(self.trust_file(), QORVA_TEST_TLS_MS="1500")
        accepted, closed = self.attempts(env, 3, 15)
        self.assertGreaterEqual(len(accepted), 3)
        for a, b in zip(accepted, accepted[1:3]):
            self.assertGreater(b - a, 1.4)
            self.assertLess(b - a, 3.5)
        self.assertGreaterEqual(len(closed), 2)

    def test_an_answer_after_the_handshake_limit_within_the_request_limit_is_delivered(self):
        # The handshake limit covers the handshake only: a slow answer on a
        # good connection has the whole request limit. The first answer, a
        # redirect, comes 2 s after the request; the followed request shows
        # that the probe read it.
        def slow_redirect(req):
            if req.target == "/r":
                time.sleep(2.0)
                return Answer(307, headers=[("Location", "/next")])
            return Answer(204)
        srv = self.tls_server(slow_redirect)
        self.start("https://localhost:%d/r" % srv.port,
                   dict(self.trust_file(), QORVA_TEST_TLS_MS="300", QORVA_TEST_REQUEST_MS="8000"))
        reqs = srv.wait_requests(2, timeout=15)
        self.assertEqual([r.target for r in reqs[:2]], ["/r", "/next"])
        # Same connection: the exchange ended cleanly, nothing was cut off.
        self.assertEqual([r.connection for r in reqs[:2]], [1, 1])

    def test_the_real_handshake_limit_is_ten_seconds(self):
        accepted, _ = self.attempts(self.trust_file(), 2, 20)
        self.assertEqual(len(accepted), 2)
        self.assertGreater(accepted[1] - accepted[0], 9.9)
        self.assertLess(accepted[1] - accepted[0], 12.5)


class SchemeChanges(TlsCase):

    def test_referer_is_dropped_from_https_to_http_only(self):
        plain = RecordingServer()
        self.addCleanup(plain.stop)
        for name, location, want_referer in [
                ("https to http", "http://127.0.0.1:%d/plain" % plain.port, False),
                ("https to https", "/tls-again", True)]:
            with self.subTest(name):
                before = len(plain.requests)
                srv = self.tls_server(lambda req, loc=location: Answer(307, headers=[("Location", loc)])
                                      if req.target == "/r" else Answer(204))
                url = "https://u:p@localhost:%d/r" % srv.port
                self.start(url, self.trust_file())
                if want_referer:
                    followed = srv.wait_requests(2)[1]
                    self.assertEqual(followed.header("Referer"), "https://localhost:%d/r" % srv.port)
                    self.assertEqual(followed.header("Authorization"), "Basic dTpw")
                else:
                    self.assertTrue(wait_until(lambda: len(plain.requests) > before, 10))
                    followed = plain.requests[before]
                    self.assertIsNone(followed.header("Referer"))
                    self.assertIsNone(followed.header("Authorization"))
                self.assertEqual(followed.method, "POST")


@needs(nghttpd_available(), "nghttpd (package nghttp2-server) is not installed")
class Http2(TlsCase):

    def test_reports_over_http2_by_alpn_on_one_connection(self):
        docroot = tempfile.mkdtemp(prefix="qorva-h2-")
        self.addCleanup(shutil.rmtree, docroot, True)
        server = Nghttpd(self.pki, docroot)
        self.addCleanup(server.stop)
        self.start("https://localhost:%d/ingest" % server.port, self.trust_file())

        def streams():
            return re.findall(r"\[id=(\d+)\] \[[ \d.]+\] recv \(stream_id=(\d+)\) :method: POST",
                              server.text())
        self.assertTrue(wait_until(lambda: len(streams()) >= 3, 15), server.text()[-2000:])
        found = streams()
        # One session (the probe's connection) carries every report; nghttpd
        # answers 404 with a short body, which is dropped as it comes.
        self.assertEqual(len({session for session, _ in found}), 1)
        session = found[0][0]
        log = server.text()
        for _, stream in found[:3]:
            fields = dict(re.findall(r"\[id=%s\] \[[ \d.]+\] recv \(stream_id=%s\) ([^:\s][^:]*|:[a-z]+): (.*)"
                                     % (session, stream), log))
            with self.subTest(stream=stream):
                self.assertEqual(fields.get("user-agent"), "qorva-agent/2.0")
                self.assertEqual(fields.get(":authority"), "localhost:%d" % server.port)
                self.assertEqual(fields.get(":path"), "/ingest")
                self.assertEqual(fields.get("content-type"), "application/json")
                self.assertEqual(fields.get("accept-encoding"), "gzip")
                self.assertIn("content-length", fields)
                self.assertEqual(set(fields), {":method", ":path", ":scheme", ":authority",
                                               "user-agent", "content-type", "accept-encoding",
                                               "content-length"})
        # A stream the server has ended is not reset afterwards.
        self.assertNotIn("recv RST_STREAM", log)
        self.assertNotIn("recv GOAWAY", log)

    def test_a_long_body_resets_its_stream_not_the_connection(self):
        docroot = tempfile.mkdtemp(prefix="qorva-h2-")
        self.addCleanup(shutil.rmtree, docroot, True)
        with open(os.path.join(docroot, "ingest"), "wb") as f:
            f.write(b"x" * (4 << 20))  # far more than the flow-control window
        server = Nghttpd(self.pki, docroot)
        self.addCleanup(server.stop)
        self.start("https://localhost:%d/ingest" % server.port, self.trust_file())

        def resets():
            return re.findall(r"\[id=(\d+)\] \[[ \d.]+\] recv RST_STREAM", server.text())
        self.assertTrue(wait_until(lambda: len(resets()) >= 3, 15), server.text()[-2000:])
        self.assertEqual(len(set(resets())), 1)
        self.assertNotIn("recv GOAWAY", server.text())

    @needs(NODE_JS is not None, "needs node (nodejs)")
    def test_a_refused_stream_is_sent_once_more(self):
        # Node's HTTP/2 server refuses the second report's stream
        # (REFUSED_STREAM: not processed) and, on a new session, takes it.
        script = r"""
const http2 = require('http2');
const fs = require('fs');
const server = http2.createSecureServer({key: fs.readFileSync(process.argv[1]),
                                         cert: fs.readFileSync(process.argv[2])});
let streams = 0, sessions = 0;
server.on('session', (session) => { session.number = ++sessions; });
server.on('stream', (stream) => {
  const n = ++streams;
  const chunks = [];
  stream.on('error', () => {});  // the refused stream ends in one
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const refused = n === 2;
    process.stdout.write(JSON.stringify({session: stream.session.number, refused: refused,
                                         body: Buffer.concat(chunks).toString('latin1')}) + '\n');
    if (refused) {
      stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
    } else {
      stream.respond({':status': 204}, {endStream: true});
    }
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
"""
        node = subprocess.Popen([NODE_JS, "-e", script, self.pki.path("server.key"),
                                 self.pki.path("server.pem")],
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        lines = []
        reader = threading.Thread(target=lambda: [lines.append(x) for x in node.stdout],
                                  daemon=True)
        reader.start()

        def stop():
            node.kill()
            node.wait()
            reader.join(2)
            node.stdout.close()
        self.addCleanup(stop)
        self.assertTrue(wait_until(lambda: lines, 20), "node did not start")
        self.start("https://localhost:%d/r" % int(lines[0]), self.trust_file())
        self.assertTrue(wait_until(lambda: len(lines) >= 5, 15), lines)
        seen = [json.loads(x) for x in lines[1:5]]
        self.assertEqual([r["refused"] for r in seen], [False, True, False, False])
        self.assertEqual(seen[2]["body"], seen[1]["body"])  # the same report, once more
        self.assertEqual(seen[0]["session"], seen[1]["session"])
        self.assertEqual(len({r["session"] for r in seen}), 2)  # on a new session

    def test_http1_over_tls_when_the_server_offers_no_h2(self):
        srv = self.tls_server(alpn=("http/1.1",))
        self.start("https://localhost:%d/r" % srv.port, self.trust_file())
        reqs = srv.wait_requests(2)
        self.assertEqual([r.header("User-Agent") for r in reqs[:2]], ["qorva-agent/1.1"] * 2)


if __name__ == "__main__":
    unittest.main()
