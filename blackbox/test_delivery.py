"""Report delivery over HTTP/1.1 as the wire shows it: the exact request,
connection reuse, redirects, the one resend after an idle close, time limits, and hostile servers and
URLs that must neither stall, crash, grow nor make the probe print."""

import json
import socket
import threading
import time
import unittest

from support import EMULATED, EMULATED_REASON, Agent, Answer, ProbeCase, startup_prefix, wait_until
from testbed import open_fds, status_kib

NODE = "delivery-node"
KEYS = ["node_id", "cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"]
# The fields of a report, in the order the probe sends them over HTTP/1.1.
REPORT_FIELDS = ["host", "user-agent", "content-type", "accept-encoding", "content-length"]
STARTUP_PREFIX = startup_prefix(NODE)


class DeliveryCase(ProbeCase):
    NODE = NODE

    def assertReport(self, req):
        self.assertEqual(req.method, "POST")
        self.assertEqual(req.header("Content-Length"), str(len(req.body)))
        record = json.loads(req.body)
        self.assertEqual(list(record), KEYS)
        self.assertEqual(record["node_id"], NODE)


class ExactRequest(DeliveryCase):

    def test_the_request_carries_exactly_the_report_fields(self):
        srv = self.server()
        url = "http://127.0.0.1:%d/ingest/v1?x=1&y=%%20#ignored" % srv.port
        self.start(url)
        reqs = srv.wait_requests(2)
        self.assertGreaterEqual(len(reqs), 2)
        first = reqs[0]
        head = first.raw.split(b"\r\n")[0]
        self.assertEqual(head, b"POST /ingest/v1?x=1&y=%20 HTTP/1.1")
        self.assertEqual(first.header_names(), REPORT_FIELDS)
        self.assertEqual(first.header("Host"), "127.0.0.1:%d" % srv.port)
        self.assertEqual(first.header("User-Agent"), "qorva-agent/1.1")
        self.assertEqual(first.header("Content-Type"), "application/json")
        self.assertEqual(first.header("Accept-Encoding"), "gzip")
        self.assertReport(first)
        # The body is the whole compact record, sent once, not chunked.
        self.assertTrue(first.body.startswith(b'{"node_id":"delivery-node","cpu_usage":'))
        self.assertTrue(first.body.endswith(b"}"))

    def test_authorization_from_the_decoded_user_information(self):
        srv = self.server()
        self.start("http://agent%40site:p%3Ass%20w@127.0.0.1:" + str(srv.port) + "/r")
        req = srv.wait_requests(1)[0]
        # base64("agent@site:p:ss w")
        self.assertEqual(req.header("Authorization"), "Basic YWdlbnRAc2l0ZTpwOnNzIHc=")
        self.assertEqual(req.header_names(), REPORT_FIELDS[:4] + ["authorization", "content-length"])
        self.assertEqual(req.header("Host"), "127.0.0.1:%d" % srv.port)

    def test_host_field_keeps_an_explicit_default_port(self):
        # libcurl leaves ":80" out of its own Host field.
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind(("127.0.0.1", 80))
        except OSError:
            sock.close()
            self.skipTest("port 80 on 127.0.0.1 is not available")
        sock.listen(8)
        self.addCleanup(sock.close)
        srv = self.server()

        def accept():  # the recorder's own handling, fed from port 80
            while True:
                try:
                    conn, _ = sock.accept()
                except OSError:
                    return
                with srv.lock:
                    srv.connections += 1
                    number = srv.connections
                threading.Thread(target=srv._serve, args=(conn, number), daemon=True).start()
        threading.Thread(target=accept, daemon=True).start()
        self.start("http://127.0.0.1:80/r")
        req = srv.wait_requests(1)[0]
        self.assertEqual(req.header("Host"), "127.0.0.1:80")


class ConnectionReuse(DeliveryCase):

    def connections_for(self, answer):
        srv = self.server(lambda req: answer())
        self.start(srv.url)
        reqs = srv.wait_requests(4)
        self.assertGreaterEqual(len(reqs), 4)
        for r in reqs:
            self.assertReport(r)
        return [r.connection for r in reqs[:4]]

    def test_answers_without_body_keep_the_connection(self):
        for name, answer in [
                ("204", lambda: Answer(204)),
                ("304", lambda: Answer(304)),
                ("200 with Content-Length 0", lambda: Answer(200)),
                ("500 with Content-Length 0", lambda: Answer(500))]:
            with self.subTest(name):
                self.assertEqual(self.connections_for(answer), [1, 1, 1, 1])

    def test_answers_with_a_body_end_the_connection(self):
        for name, answer in [
                ("200 with body", lambda: Answer(200, body=b"accepted")),
                ("404 with body", lambda: Answer(404, body=b"not here")),
                ("chunked, empty", lambda: Answer(200, headers=[("Transfer-Encoding", "chunked")],
                                                  body=b"0\r\n\r\n")),
                ("until close", lambda: Answer(200, raw=b"HTTP/1.1 200 OK\r\n\r\nbody", close=True))]:
            with self.subTest(name):
                self.assertEqual(self.connections_for(answer), [1, 2, 3, 4])

    def test_a_report_that_meets_an_idle_close_is_sent_once_more(self):
        # Every connection takes one report; the next one on it is read and
        # the connection closed without an answer, as by a server whose idle
        # timeout strikes just then. The report goes out once more, at once,
        # on a new connection; the server takes each report once.
        answered = []

        def responder(req):
            if sum(r.connection == req.connection for r in srv.requests) > 1:
                return Answer(raw=b"", close=True)
            answered.append(req)
            return Answer(204)
        srv = self.server(responder)
        self.start(srv.url, {"QORVA_TEST_PAUSE_MS": "600"})
        reqs = srv.wait_requests(7, timeout=15)
        self.assertGreaterEqual(len(reqs), 7)
        self.assertEqual([r.connection for r in reqs[:7]], [1, 1, 2, 2, 3, 3, 4])
        for dropped, resent in zip(reqs[1:7:2], reqs[2:7:2]):
            self.assertEqual(resent.body, dropped.body)
            self.assertLess(resent.arrival - dropped.arrival, 0.4)
        # One answered report per cycle.
        taken = [r for r in answered if r.arrival <= reqs[6].arrival]
        self.assertEqual(len(taken), 4)
        for a, b in zip(taken, taken[1:]):
            self.assertGreater(b.arrival - a.arrival, 0.5)

    def test_a_report_that_got_part_of_an_answer_is_not_sent_again(self):
        # The server may have taken a report it began to answer.
        for name, partial in [("a status line cut short", b"HTTP/1.1 20"),
                              ("a status line", b"HTTP/1.1 200 OK\r\n")]:
            with self.subTest(name):
                if partial == b"HTTP/1.1 20" and EMULATED:
                    # Seen through the kernel's count of received segments
                    # (TCP_INFO), which qemu-user does not pass on.
                    self.skipTest(EMULATED_REASON)
                def responder(req):
                    if len(srv.requests) == 2:
                        return Answer(raw=partial, close=True)
                    return Answer(204)
                srv = self.server(responder)
                self.start(srv.url, {"QORVA_TEST_PAUSE_MS": "600"})
                reqs = srv.wait_requests(3, timeout=10)
                self.assertGreaterEqual(len(reqs), 3)
                self.assertEqual([r.connection for r in reqs[:2]], [1, 1])
                self.assertGreater(reqs[2].connection, 1)
                # The third request is the next cycle's report, not a re-send.
                self.assertGreater(reqs[2].arrival - reqs[1].arrival, 0.5)


class Redirects(DeliveryCase):

    def test_303_turns_into_get_with_the_first_request_fields(self):
        def responder(req):
            if req.target == "/r":
                return Answer(303, headers=[("Location", "/seen?a=1")])
            return Answer(200, body=b"ignored")
        srv = self.server(responder)
        self.start("http://u:pw@127.0.0.1:%d/r" % srv.port)
        reqs = srv.wait_requests(4)
        post, get = reqs[0], reqs[1]
        self.assertReport(post)
        self.assertEqual(get.raw.split(b"\r\n")[0], b"GET /seen?a=1 HTTP/1.1")
        self.assertEqual(get.body, b"")
        self.assertIsNone(get.header("Content-Length"))
        self.assertEqual(get.header("Content-Type"), "application/json")
        self.assertEqual(get.header("Accept-Encoding"), "gzip")
        self.assertEqual(get.header("User-Agent"), "qorva-agent/1.1")
        self.assertEqual(get.header("Authorization"), post.header("Authorization"))
        self.assertEqual(get.header("Referer"), "http://127.0.0.1:%d/r" % srv.port)
        self.assertEqual(sorted(get.header_names()),
                         sorted(["host", "user-agent", "content-type", "accept-encoding",
                                 "authorization", "referer"]))
        # The redirect carried no body, so its connection served the GET.
        self.assertEqual(get.connection, post.connection)
        # The next cycle starts again at the configured URL.
        self.assertEqual(reqs[2].target, "/r")

    def test_301_and_302_also_turn_into_get(self):
        for status in (301, 302):
            with self.subTest(status):
                srv = self.server(lambda req, s=status: Answer(s, headers=[("Location", "/g")])
                                  if req.method == "POST" else Answer(204))
                self.start(srv.url)
                reqs = srv.wait_requests(2)
                self.assertEqual([r.method for r in reqs[:2]], ["POST", "GET"])
                self.assertEqual(reqs[1].body, b"")

    def test_307_and_308_repeat_the_post(self):
        for status in (307, 308):
            with self.subTest(status):
                srv = self.server(lambda req, s=status: Answer(s, headers=[("Location", "/again")])
                                  if req.target == "/r" else Answer(204))
                self.start(srv.url + "r")
                reqs = srv.wait_requests(2)
                first, again = reqs[0], reqs[1]
                self.assertEqual(again.method, "POST")
                self.assertEqual(again.target, "/again")
                self.assertEqual(again.body, first.body)
                self.assertEqual(again.header("Content-Length"), first.header("Content-Length"))
                self.assertEqual(again.header("Referer"), srv.url + "r")

    def test_ten_requests_then_the_exchange_ends(self):
        srv = self.server(lambda req: Answer(302, headers=[("Location", "/loop%d" % len(srv.requests))]))
        self.start(srv.url + "start")
        reqs = srv.wait_requests(21)
        targets = [r.target for r in reqs[:21]]
        self.assertEqual(targets[0], "/start")
        self.assertTrue(all(t.startswith("/loop") for t in targets[1:10]), targets)
        self.assertEqual(targets[10], "/start")   # the next cycle's report
        self.assertEqual(targets[20], "/start")
        self.assertEqual(reqs[10].method, "POST")
        self.assertTrue(all(r.method == "GET" for r in reqs[1:10]))

    def test_statuses_not_followed_and_redirects_without_location(self):
        for name, answer in [
                ("300", Answer(300, headers=[("Location", "/no")], body=b"x")),
                ("304", Answer(304, headers=[("Location", "/no")])),
                ("305", Answer(305, headers=[("Location", "/no")], body=b"x")),
                ("302 without Location", Answer(302, body=b"x")),
                ("302 with empty Location", Answer(302, headers=[("Location", "")], body=b"x"))]:
            with self.subTest(name):
                srv = self.server(lambda req, a=answer: a)
                self.start(srv.url + "r")
                reqs = srv.wait_requests(3)
                self.assertEqual([r.target for r in reqs[:3]], ["/r", "/r", "/r"])

    def test_redirect_bodies_are_drained_up_to_2048_bytes(self):
        for name, answer, same_connection in [
                ("small announced body read, connection kept",
                 Answer(307, headers=[("Location", "/next")], body=b"m" * 2048), True),
                ("large announced body not read, connection closed",
                 Answer(307, headers=[("Location", "/next")], body=b"m" * 2049), False),
                ("endless unannounced body cut, connection closed",
                 Answer(307, headers=[("Location", "/next")], endless=True), False)]:
            with self.subTest(name):
                srv = self.server(lambda req, a=answer: a if req.target == "/r" else Answer(204))
                self.start(srv.url + "r")
                reqs = srv.wait_requests(4)
                self.assertEqual([r.target for r in reqs[:4]], ["/r", "/next", "/r", "/next"])
                self.assertEqual(reqs[1].connection == reqs[0].connection, same_connection)

    def test_authorization_follows_only_to_the_same_origin_or_own_credentials(self):
        targets = {
            "/same": "/landing",
            "/other": "http://127.0.0.1:%d/elsewhere",
            "/own": "http://x:y@127.0.0.1:%d/own",
        }
        for path, location in targets.items():
            with self.subTest(path):
                other = self.server()
                if "%d" in location:
                    location = location % other.port
                srv = self.server(lambda req, loc=location: Answer(302, headers=[("Location", loc)])
                                  if req.method == "POST" else Answer(204))
                before = len(other.requests)
                self.start("http://user:secret@127.0.0.1:%d%s" % (srv.port, path))
                if path == "/same":
                    followed = srv.wait_requests(2)[1]
                else:
                    wait_until(lambda: len(other.requests) > before, 10)
                    followed = other.requests[before]
                referer = followed.header("Referer")
                self.assertEqual(referer, "http://127.0.0.1:%d%s" % (srv.port, path))
                auth = followed.header("Authorization")
                if path == "/same":
                    self.assertEqual(auth, "Basic dXNlcjpzZWNyZXQ=")
                elif path == "/other":
                    self.assertIsNone(auth)
                else:
                    self.assertEqual(auth, "Basic eDp5")

    def test_locations_that_cannot_be_followed(self):
        for location in ["ftp://127.0.0.1/x", "file:///etc/passwd", "http:/nohost", "http://",
                         "//", "http://127.0.0.1:99999/", "mailto:a@b", "/\x01bad",
                         "/" + "a" * 100000]:
            with self.subTest(location[:40]):
                srv = self.server(lambda req, loc=location: Answer(302, headers=[("Location", loc)])
                                  if req.target == "/r" else Answer(204))
                self.start(srv.url + "r")
                reqs = srv.wait_requests(3)
                targets = [r.target for r in reqs[:3]]
                if location.startswith("/a"):
                    # A long relative reference is a valid URL: followed.
                    self.assertEqual(targets[1], location)
                else:
                    self.assertEqual(targets, ["/r", "/r", "/r"])


class Limits(DeliveryCase):

    def test_a_server_that_never_answers_is_given_up_after_the_request_limit(self):
        srv = self.server(lambda req: Answer(silent=True))
        self.start(srv.url, {"QORVA_TEST_REQUEST_MS": "800"})
        reqs = srv.wait_requests(4, timeout=10)
        self.assertGreaterEqual(len(reqs), 4)
        # (The first exchange also pays for the client's set-up.)
        gaps = [b.arrival - a.arrival for a, b in zip(reqs[1:], reqs[2:4])]
        for gap in gaps:
            self.assertGreater(gap, 0.7)
            self.assertLess(gap, 2.5)
        self.assertEqual([r.connection for r in reqs[:4]], [1, 2, 3, 4])

    def test_a_refused_connection_costs_nothing_but_that_report(self):
        # Bound but not listening: every connection to the port is refused.
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
        self.start("http://127.0.0.1:%d/r" % port)
        time.sleep(1.0)  # about ten fast cycles, each refused
        holder.close()
        srv = self.server(port=port)
        reqs = srv.wait_requests(3)
        self.assertGreaterEqual(len(reqs), 3)
        # The next reports are whole, with the fixture's readings, one per
        # cycle on one connection: nothing lost is sent late or again.
        for req in reqs[:3]:
            self.assertReport(req)
            record = json.loads(req.body)
            self.assertEqual((record["mem_usage"], record["net_in"], record["net_out"]), (50, 0, 0))
            self.assertGreater(record["uptime"], 0)
        self.assertEqual([r.connection for r in reqs[:3]], [1, 1, 1])
        for a, b in zip(reqs, reqs[1:3]):
            self.assertGreater(b.arrival - a.arrival, 0.08)


class BadUrls(DeliveryCase):

    def test_nothing_is_sent_for_urls_that_must_be_refused(self):
        srv = self.server()
        port = srv.port
        urls = [
            "127.0.0.1:%d/r" % port,          # no scheme: libcurl alone would guess http
            "http:/127.0.0.1:%d/r" % port,    # one slash
            "http:127.0.0.1:%d/r" % port,
            "http:///127.0.0.1:%d/r" % port,  # empty host
            "ftp://127.0.0.1:%d/r" % port,
            "dict://127.0.0.1:%d/r" % port,
            "gopher://127.0.0.1:%d/r" % port,
            "http://127.0.0.1:%d/r\x01" % port,
            "http://127.0.0.1:%d/r\r\nX-Injected: 1" % port,
            "http://127.0.0.1:%d/r\x7f\x1b[31m" % port,
            "http://127.0.0.1 :%d/r" % port,
        ]
        agents = [self.start(u) for u in urls]
        for a in agents:
            self.assertTrue(a.wait_stdout(STARTUP_PREFIX, 10))
        time.sleep(1.5)
        self.assertEqual(srv.requests, [])
        self.assertEqual(srv.connections, 0)
        for a in agents:
            self.assertTrue(a.running())

    def test_long_urls_and_spaces_in_the_path(self):
        srv = self.server()
        long_path = "/" + "p" * 100000
        self.start("http://127.0.0.1:%d%s" % (srv.port, long_path))
        self.start("http://127.0.0.1:%d/with space" % srv.port)
        wanted = {long_path, "/with%20space"}
        wait_until(lambda: wanted <= {r.target for r in list(srv.requests)}, 60)
        targets = {r.target for r in list(srv.requests)}
        self.assertIn(long_path, targets)
        self.assertIn("/with%20space", targets)


class HostileServers(DeliveryCase):

    def test_hostile_answers_neither_stall_nor_grow_the_probe(self):
        huge_header = "X-Pad: " + "h" * 100000
        answers = [
            Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Le", reset=False, close=True),
            Answer(reset=True),
            Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", endless=True),
            Answer(200, endless=True),
            Answer(raw=b"HTTP/1.1 200 OK\r\n" + (huge_header + "\r\n").encode() * 3 + b"\r\n",
                   close=True),
            Answer(raw=b"garbage\r\n\r\n", close=True),
            Answer(raw=b"HTTP/1.1 99999 What\r\n\r\n", close=True),
            Answer(raw=b"HTTP/1.1 302 Found\r\nLocation: " + b"/" * 200000 + b"\r\n\r\n", close=True),
            Answer(raw=b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", close=True),
            Answer(raw=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", close=True),
            Answer(raw=b"\x00" * 70000, close=True),
            Answer(204),
        ]

        def responder(req):
            return answers[(len(srv.requests) - 1) % len(answers)]
        srv = self.server(responder)
        # A sanitized build parks freed memory in a quarantine; keep it small
        # so that its RSS shows growth (ignored by a plain build).
        agent = self.start(srv.url, {"QORVA_TEST_REQUEST_MS": "2000",
                                     "ASAN_OPTIONS": "quarantine_size_mb=1"})
        # Warm up one round, then measure while many more rounds pass.
        srv.wait_requests(len(answers), timeout=30)
        rss0, fds0 = status_kib(agent.pid, "VmRSS"), open_fds(agent.pid)
        reqs = srv.wait_requests(6 * len(answers), timeout=90)
        self.assertGreaterEqual(len(reqs), 6 * len(answers))
        rss1, fds1 = status_kib(agent.pid, "VmRSS"), open_fds(agent.pid)
        self.assertLess(rss1 - rss0, 2048, "RSS grew from %d to %d KiB" % (rss0, rss1))
        self.assertLessEqual(fds1, fds0 + 2)
        # No single cycle was held near the request limit.
        gaps = [b.arrival - a.arrival for a, b in zip(reqs, reqs[1:])]
        self.assertLess(max(gaps), 1.9)


if __name__ == "__main__":
    unittest.main()
