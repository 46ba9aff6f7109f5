"""Raw requests against the collector, byte for byte over a socket: how a
request is framed, which paths name a file of the page, which Host a
collector without credentials answers, and what a report must be sent as.
Each row gives the status and whether the collector closes the connection
after it (then no further request on it is answered)."""

import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from collectorbed import Collector, basic, hash_password, report  # noqa: E402

REPORT = json.dumps(report("framed")).encode()
LIMIT = 64 * 1024


def post(headers, body=REPORT, path=b"/report"):
    """A POST with the given header lines (bytes, CRLF added) and body."""
    return (b"POST " + path + b" HTTP/1.1\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" +
            body)


def get(path, headers=(b"Host: 127.0.0.1",), version=b"HTTP/1.1"):
    return b"GET " + path + b" " + version + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"


def chunked(body, size=4096):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


HOST = b"Host: 127.0.0.1"
JSON = b"Content-Type: application/json"
LENGTH = b"Content-Length: %d" % len(REPORT)
HTTP10 = b"HTTP/1.0"

# (name, collector, request bytes, status, closed afterwards).
# "open": loopback without credentials; "auth": loopback with an auth file.
ROWS = [
    # Framing: a report sent right is taken and the connection kept.
    ("a report with Content-Length", "open", post([HOST, JSON, LENGTH]), 204, False),
    ("a chunked report", "open", post([HOST, JSON, b"Transfer-Encoding: chunked"], chunked(REPORT)),
     204, False),
    # Framing faults: 400, and the connection closes.
    ("Content-Length and Transfer-Encoding", "open",
     post([HOST, JSON, LENGTH, b"Transfer-Encoding: chunked"], chunked(REPORT)), 400, True),
    ("two different Content-Lengths", "open",
     post([HOST, JSON, LENGTH, b"Content-Length: 5"]), 400, True),
    ("a Transfer-Encoding other than chunked", "open",
     post([HOST, JSON, b"Transfer-Encoding: gzip"], chunked(REPORT)), 400, True),
    ("chunked after another coding", "open",
     post([HOST, JSON, b"Transfer-Encoding: gzip, chunked"], chunked(REPORT)), 400, True),
    ("white space before a header's colon", "open",
     post([HOST, JSON, LENGTH, b"Transfer-Encoding : chunked"]), 400, True),
    ("obs-fold", "open", get(b"/api/nodes", [HOST, b"X-Folded: a", b" b"]), 400, True),
    ("a NUL in a header", "open", get(b"/api/nodes", [b"X-Nul: a\0b", HOST]), 400, True),
    ("a NUL in the last header", "open", get(b"/api/nodes", [HOST, b"X-Nul: a\0b"]), 400, True),
    ("a bare LF between fields", "open", b"GET /api/nodes HTTP/1.1\r\nX-Lf: a\nHost: 127.0.0.1\r\n\r\n",
     400, True),
    ("a bare CR in a header", "open", get(b"/api/nodes", [b"X-Cr: a\rb", HOST]), 400, True),
    # A bad Content-Length: one 400, nothing after it. libmicrohttpd 0.9.75
    # answers these itself before any callback, and sends its error head
    # twice (see LIBRARY_ANSWERS).
    ("Content-Length -1", "open", post([HOST, JSON, b"Content-Length: -1"]), 400, True),
    ("Content-Length +5", "open", post([HOST, JSON, b"Content-Length: +5"]), 400, True),
    ("Content-Length 0x60", "open", post([HOST, JSON, b"Content-Length: 0x60"]), 400, True),
    ("Content-Length 2^64", "open", post([HOST, JSON, b"Content-Length: 18446744073709551616"]),
     400, True),
    # Too large: 413 whether the length is announced or not.
    ("a Content-Length over 64 KiB", "open",
     post([HOST, JSON, b"Content-Length: %d" % (LIMIT + 1)], b""), 413, True),
    ("a chunked body over 64 KiB", "open",
     post([HOST, JSON, b"Transfer-Encoding: chunked"], chunked(b" " * (LIMIT + 1))), 413, True),
    # The page's files: no dotfile, however it is spelt.
    ("a page file", "open", get(b"/assets/app.js"), 200, False),
    ("/.env", "open", get(b"/.env"), 404, False),
    ("/.git/config", "open", get(b"/.git/config"), 404, False),
    ("a dotfile below", "open", get(b"/assets/.x"), 404, False),
    ("/%2eenv", "open", get(b"/%2eenv"), 404, False),
    ("/%2Egit/config", "open", get(b"/%2Egit/config"), 404, False),
    ("/assets/%2ex", "open", get(b"/assets/%2ex"), 404, False),
    # Without credentials, only a loopback Host is answered.
    ("Host: evil.example", "open", get(b"/api/nodes", [b"Host: evil.example"]), 403, False),
    ("Host: evil.example:8080", "open", get(b"/api/nodes", [b"Host: evil.example:8080"]), 403, False),
    ("a report to another Host", "open", post([b"Host: evil.example", JSON, LENGTH]), 403, True),
    ("Host: 127.0.0.1.evil.example", "open", get(b"/api/nodes", [b"Host: 127.0.0.1.evil.example"]),
     403, False),
    ("Host: localhost.evil.example", "open", get(b"/api/nodes", [b"Host: localhost.evil.example"]),
     403, False),
    ("Host: [::1].evil.example", "open", get(b"/api/nodes", [b"Host: [::1].evil.example"]), 403,
     False),
    ("Host: 127.0.0.1 then another", "open",
     get(b"/api/nodes", [HOST, b"Host: evil.example"]), 400, True),
    ("no Host in HTTP/1.1", "open", get(b"/api/nodes", []), 400, True),
    ("no Host in HTTP/1.0", "open", get(b"/api/nodes", [], HTTP10), 200, True),
    ("Host: localhost", "open", get(b"/api/nodes", [b"Host: localhost"]), 200, False),
    ("Host: LocalHost:8080", "open", get(b"/api/nodes", [b"Host: LocalHost:8080"]), 200, False),
    ("Host: app.localhost", "open", get(b"/api/nodes", [b"Host: app.localhost"]), 200, False),
    ("Host: 127.1.2.3:80", "open", get(b"/api/nodes", [b"Host: 127.1.2.3:80"]), 200, False),
    ("Host: [::1]:8080", "open", get(b"/api/nodes", [b"Host: [::1]:8080"]), 200, False),
    ("Host: [::1]", "open", get(b"/api/nodes", [b"Host: [::1]"]), 200, False),
    # With credentials, the Host is not the guard: they are.
    ("Host: evil.example with auth, none sent", "auth", get(b"/api/nodes", [b"Host: evil.example"]),
     401, False),
    ("Host: evil.example with auth", "auth", get(b"/api/nodes", [b"Host: evil.example", b"AUTH"]),
     200, False),
    # A report is JSON: a cross-site form cannot send one.
    ("a report as text/plain", "open",
     post([HOST, b"Content-Type: text/plain", LENGTH]), 415, True),
    ("a report without Content-Type", "open", post([HOST, LENGTH]), 415, True),
    ("a report as application/jsonx", "open",
     post([HOST, b"Content-Type: application/jsonx", LENGTH]), 415, True),
    ("a report as form data", "open",
     post([HOST, b"Content-Type: application/x-www-form-urlencoded", LENGTH]), 415, True),
    ("a report with a charset", "open",
     post([HOST, b"Content-Type: application/json; charset=utf-8", LENGTH]), 204, False),
    ("a report's type in capitals", "open",
     post([HOST, b"Content-Type: Application/JSON", LENGTH]), 204, False),
    # No CORS: a cross-origin read or preflight gets no Access-Control header.
    ("a cross-origin read", "open",
     get(b"/api/nodes", [HOST, b"Origin: http://evil.example"]), 200, False),
    ("a preflight", "open",
     b"OPTIONS /report HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
     b"Access-Control-Request-Method: POST\r\n\r\n", 405, False),
]

# Rows that libmicrohttpd answers before the collector sees the head; it
# gets them wrong (its head twice, 413 for 2^64), and no option or callback
# comes before it. They run as an expected failure, which turns into an
# unexpected success, failing the run, once the library is fixed.
LIBRARY_ANSWERS = {"Content-Length -1", "Content-Length +5", "Content-Length 0x60",
                   "Content-Length 2^64"}


def read_answer(sock):
    """(status, header lines, bytes after the answer's body already read),
    or None when the connection closed before an answer."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = [line.split(b":", 1) for line in lines[1:]]
    length = next((int(v) for k, v in fields if k.strip().lower() == b"content-length"), 0)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, fields, rest[length:]


class RawRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for k in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
            os.environ.pop(k, None)
        cls.dirs = []
        cls.collectors = {}
        users = tempfile.NamedTemporaryFile("w", prefix="qorva-users-", delete=False)
        users.write("probe:%s\n" % hash_password("right"))
        users.close()
        os.chmod(users.name, 0o600)  # read before the collector leaves root
        cls.users = users.name
        for name, args in (("open", []), ("auth", ["--auth-file", users.name])):
            d = tempfile.mkdtemp(prefix="qorva-framing-")
            cls.dirs.append(d)
            os.chmod(d, 0o755)
            web = os.path.join(d, "web")
            os.makedirs(os.path.join(web, "assets"))
            os.makedirs(os.path.join(web, ".git"))
            for path, text in (("index.html", "<p>fleet</p>"), ("assets/app.js", "1;"),
                               ("assets/.x", "x"), (".env", "SECRET=1"), (".git/config", "[core]")):
                with open(os.path.join(web, path), "w") as f:
                    f.write(text)
            c = Collector(args, store_dir=d)
            cls.collectors[name] = c
            if c.port is None:
                raise AssertionError(c.stderr)

    @classmethod
    def tearDownClass(cls):
        for c in cls.collectors.values():
            c.stop()
        for d in cls.dirs:
            shutil.rmtree(d, ignore_errors=True)
        os.unlink(cls.users)

    def exchange(self, which, raw):
        """(status, header fields, closed afterwards, bytes the collector
        sent that belong to no answer)."""
        auth = basic("probe", "right")["Authorization"].encode()
        raw = raw.replace(b"AUTH", b"Authorization: " + auth)
        with socket.create_connection(("127.0.0.1", self.collectors[which].port), timeout=10) as s:
            s.sendall(raw)
            answer = read_answer(s)
            self.assertIsNotNone(answer, "closed unanswered")
            status, fields, extra = answer
            # A second request on the same connection: answered only if it stayed open.
            next_request = get(b"/api/nodes", [HOST] + ([b"Authorization: " + auth] if which == "auth" else []))
            try:
                s.sendall(next_request)
            except (BrokenPipeError, ConnectionResetError):
                return status, fields, True, extra
            try:
                following = read_answer(s)
            except ConnectionResetError:
                following = None
            if following is None:
                return status, fields, True, extra
            if following[0] == 200:
                return status, fields, False, extra
            # Not the second request's answer: more of the first.
            return status, fields, False, extra + b"HTTP %d after the answer" % following[0]

    def check(self, rows):
        for name, which, raw, status, closed in rows:
            with self.subTest(name):
                got, fields, got_closed, extra = self.exchange(which, raw)
                self.assertEqual(got, status)
                self.assertEqual(got_closed, closed)
                self.assertEqual(extra, b"", "bytes after the answer")
                names = [k.strip().lower() for k, _ in fields]
                self.assertFalse([n for n in names if n.startswith(b"access-control-")])
                if closed and status >= 400:
                    self.assertIn((b"connection", b"close"),
                                  [(k.strip().lower(), v.strip().lower()) for k, v in fields])

    def test_each_request_gets_its_status_and_the_connection_its_fate(self):
        self.check([r for r in ROWS if r[0] not in LIBRARY_ANSWERS])

    @unittest.expectedFailure
    def test_a_bad_content_length_gets_one_400(self):
        self.check([r for r in ROWS if r[0] in LIBRARY_ANSWERS])

if __name__ == "__main__":
    unittest.main()
