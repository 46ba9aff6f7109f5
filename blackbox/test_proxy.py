"""Reports through proxies, as the wire shows them: HTTP forward proxy,
CONNECT tunnels for https, SOCKS5 with names resolved by the proxy, proxy
credentials, NO_PROXY, loopback always direct, CGI refusal, and proxies or
proxy settings that are broken or hostile.

Targets that must go through a proxy are named "collector.test": only the
test proxies resolve that name (to 127.0.0.1), so the probe's own resolver
is never asked. Targets reached directly are written "0.0.0.0" (or "[::]"):
an address that is not loopback, so no rule sends it direct by itself, yet
Linux connects it to the local host, so the traffic stays on loopback. The
tests of failing proxies use such a target too: the server could be reached
directly, and it must see no connection at all.

The test proxies forward every header field they are given, so what the
server sees is what the probe sent."""

import json
import os
import socket
import time
import unittest

import proxies
import tls_peers
from support import AGENT, AGENT_TEST, ProbeCase, require, startup_prefix, wait_until

NODE = "proxy-node"
KEYS = ["node_id", "cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"]
# The only header fields a forwarded report may carry to the proxy.
REPORT_FIELDS = {"host", "user-agent", "content-length", "content-type", "accept-encoding"}
# Long enough for a dozen fast cycles: used where nothing must arrive.
QUIET_WINDOW = 1.5


STARTUP_PREFIX = startup_prefix(NODE)


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ProxyPki(tls_peers.Pki):
    """The delivery tests' certificate authority, plus one certificate for
    the names that the proxy tests reach over TLS: the servers behind a
    proxy, the direct ones and the HTTPS proxies themselves."""

    def __init__(self):
        super().__init__()
        self._leaf("proxied", "collector.test",
                   "subjectAltName=DNS:collector.test,IP:0.0.0.0,IP:127.0.0.1")
        self.ca_file = self.path("ca.pem")

    def server_wrap(self, leaf="proxied", alpn=("http/1.1",)):
        return super().server_wrap(leaf, alpn)


PKI = None  # made on first use, removed with the module


def tearDownModule():
    if PKI is not None:
        PKI.remove()


class ProxyCase(ProbeCase):
    """Probes behind proxies. A loop over cases calls finish at the end of each
    case; the start-up line may show the URL's password masked."""
    NODE = NODE

    def start(self, url, env, binary=AGENT_TEST):
        return super().start(url, env, binary)

    def finish(self, agent, url):
        agent.kill()
        self.check_quiet(agent, url)

    def check_quiet(self, agent, url):
        super().check_quiet(agent, url)
        self.assertTrue(agent.stdout.endswith(url.rpartition("@")[2].encode() + b"\n"), agent.stdout)

    def http_proxy(self, **kw):
        p = proxies.HttpProxy(**kw)
        self.addCleanup(p.stop)
        return p

    def socks_proxy(self, **kw):
        p = proxies.Socks5Proxy(**kw)
        self.addCleanup(p.stop)
        return p

    @property
    def ca(self):
        global PKI
        if PKI is None:
            PKI = ProxyPki()
        return PKI

    def tls_server(self):
        return self.server(wrap=self.ca.server_wrap())

    def assert_report(self, request, host_field):
        self.assertEqual(request.method, "POST")
        self.assertEqual(request.header("Host"), host_field)
        self.assertEqual(request.header("Content-Type"), "application/json")
        self.assertEqual(request.header("Content-Length"), str(len(request.body)))
        record = json.loads(request.body)
        self.assertEqual(list(record), KEYS)
        self.assertEqual(record["node_id"], NODE)

    def assert_nothing_arrives(self, agent, *peers):
        time.sleep(QUIET_WINDOW)
        self.assertTrue(agent.running())
        for peer in peers:
            got = getattr(peer, "requests", None)
            if got is None:
                got = peer.records
            self.assertEqual(got, [], type(peer).__name__)


class HttpForwardProxy(ProxyCase):
    def test_http_report_is_forwarded_in_absolute_form(self):
        srv = self.server()
        for name, value in [("no scheme", "127.0.0.1:{}"),
                            ("http scheme", "http://127.0.0.1:{}"),
                            ("trailing slash", "http://127.0.0.1:{}/"),
                            ("upper-case scheme", "HTTP://127.0.0.1:{}")]:
            with self.subTest(name):
                proxy = self.http_proxy()
                url = "http://collector.test:%d/in?k=v" % srv.port
                agent = self.start(url, {"HTTP_PROXY": value.format(proxy.port)})
                records = proxy.wait_records(2)
                self.assertGreaterEqual(len(records), 2)
                for rec in records[:2]:
                    self.assertEqual(rec.kind, "forward")
                    self.assertEqual(rec.method, "POST")
                    self.assertEqual(rec.target, url)
                    self.assertEqual(set(rec.header_names()), REPORT_FIELDS)
                    self.assertEqual(rec.header("Host"), "collector.test:%d" % srv.port)
                    self.assertEqual(json.loads(rec.body)["node_id"], NODE)
                # 204 answers leave the connection to the proxy open for reuse.
                self.assertEqual({rec.connection for rec in records}, {1})
                self.finish(agent, url)

        reqs = srv.wait_requests(2)
        self.assertEqual(reqs[0].target, "/in?k=v")
        self.assert_report(reqs[0], "collector.test:%d" % srv.port)

    def test_variable_choice(self):
        srv = self.server()
        cases = [
            ("upper case wins", {"HTTP_PROXY": "right", "http_proxy": "wrong"}),
            ("empty upper case falls back", {"HTTP_PROXY": "", "http_proxy": "right"}),
            ("lower case alone", {"http_proxy": "right"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                right, wrong = self.http_proxy(), self.http_proxy()
                ports = {"right": right.port, "wrong": wrong.port}
                env = {k: v and "127.0.0.1:%d" % ports[v] for k, v in env.items()}
                url = "http://collector.test:%d/" % srv.port
                agent = self.start(url, env)
                self.assertGreaterEqual(len(right.wait_records(1)), 1)
                self.assertEqual(wrong.records, [])
                self.finish(agent, url)

    def test_proxy_credentials_come_from_the_proxy_url(self):
        srv = self.server()
        proxy = self.http_proxy(credentials=("agent", "p@ss:w rd"))
        self.start("http://collector.test:%d/" % srv.port,
                   {"HTTP_PROXY": proxy.url("http", "agent", "p@ss:w rd")})
        rec = proxy.wait_records(1)[0]
        self.assertEqual((rec.user, rec.password, rec.accepted), ("agent", "p@ss:w rd", True))
        self.assertEqual(set(rec.header_names()), REPORT_FIELDS | {"proxy-authorization"})
        req = srv.wait_requests(1)[0]
        self.assert_report(req, "collector.test:%d" % srv.port)
        # Forwarded as sent: the proxy's credentials and nothing else beside the report.
        self.assertEqual(set(req.header_names()), REPORT_FIELDS | {"proxy-authorization"})
        self.assertIsNone(req.header("Authorization"))

    def test_server_credentials_go_to_the_server_only(self):
        srv = self.server()
        proxy = self.http_proxy()
        self.start("http://user:pw@collector.test:%d/" % srv.port,
                   {"HTTP_PROXY": proxy.url("http")})
        rec = proxy.wait_records(1)[0]
        self.assertIsNone(rec.header("Proxy-Authorization"))
        self.assertEqual(rec.header("Authorization"), "Basic dXNlcjpwdw==")
        req = srv.wait_requests(1)[0]
        self.assertEqual(req.header("Authorization"), "Basic dXNlcjpwdw==")
        self.assertEqual(set(req.header_names()), REPORT_FIELDS | {"authorization"})


class HttpsThroughProxy(ProxyCase):
    def test_https_report_goes_through_a_connect_tunnel(self):
        tls = self.tls_server()
        proxy = self.http_proxy(credentials=("tunnel", "secret"))
        url = "https://collector.test:%d/r" % tls.port
        self.start(url, {"HTTPS_PROXY": proxy.url("http", "tunnel", "secret"),
                         "SSL_CERT_FILE": self.ca.ca_file})
        reqs = tls.wait_requests(3)
        self.assertGreaterEqual(len(reqs), 3)
        self.assert_report(reqs[0], "collector.test:%d" % tls.port)
        self.assertEqual(reqs[0].target, "/r")
        # The proxy's credentials went with CONNECT only, never through the tunnel.
        self.assertEqual(set(reqs[0].header_names()), REPORT_FIELDS)
        # 204 answers: every report travels through the one tunnel.
        self.assertEqual({r.connection for r in reqs}, {1})
        records = proxy.snapshot()
        self.assertEqual(len(records), 1)
        rec = records[0]
        self.assertEqual((rec.kind, rec.target), ("connect", "collector.test:%d" % tls.port))
        self.assertEqual((rec.user, rec.password, rec.accepted), ("tunnel", "secret", True))
        self.assertNotIn("proxy-connection", rec.header_names())

    def test_https_proxy_variables(self):
        for name, env in [("lower case", {"https_proxy": "127.0.0.1:{}"}),
                          ("upper case wins", {"HTTPS_PROXY": "127.0.0.1:{}",
                                               "https_proxy": "127.0.0.1:1"})]:
            with self.subTest(name):
                tls = self.tls_server()
                proxy = self.http_proxy()
                env = {k: v.format(proxy.port) for k, v in env.items()}
                env["SSL_CERT_FILE"] = self.ca.ca_file
                url = "https://collector.test:%d/" % tls.port
                agent = self.start(url, env)
                self.assertGreaterEqual(len(tls.wait_requests(1)), 1)
                self.assertEqual(proxy.snapshot()[0].kind, "connect")
                self.finish(agent, url)

    def test_each_scheme_uses_only_its_own_proxy(self):
        with self.subTest("http proxy alone leaves https direct"):
            tls = self.tls_server()
            proxy = self.http_proxy()
            self.start("https://0.0.0.0:%d/" % tls.port,
                       {"HTTP_PROXY": proxy.url("http"), "SSL_CERT_FILE": self.ca.ca_file})
            self.assert_report(tls.wait_requests(1)[0], "0.0.0.0:%d" % tls.port)
            self.assertEqual(proxy.records, [])
        with self.subTest("https proxy alone leaves http direct"):
            srv = self.server()
            proxy = self.http_proxy()
            self.start("http://0.0.0.0:%d/" % srv.port, {"HTTPS_PROXY": proxy.url("http")})
            self.assert_report(srv.wait_requests(1)[0], "0.0.0.0:%d" % srv.port)
            self.assertEqual(proxy.records, [])


class HttpsProxy(ProxyCase):
    """A proxy reached over TLS ("https://" proxy URL), verified against
    the same trust anchors as the servers."""

    def test_reports_through_an_https_proxy(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme):
                srv = self.tls_server() if scheme == "https" else self.server()
                proxy = self.http_proxy(credentials=("tls", "pw"), wrap=self.ca.server_wrap())
                url = "%s://collector.test:%d/" % (scheme, srv.port)
                agent = self.start(url, {"HTTP_PROXY": proxy.url("https", "tls", "pw"),
                                         "HTTPS_PROXY": proxy.url("https", "tls", "pw"),
                                         "SSL_CERT_FILE": self.ca.ca_file})
                self.assert_report(srv.wait_requests(1)[0], "collector.test:%d" % srv.port)
                rec = proxy.wait_records(1)[0]
                self.assertEqual(rec.kind, "connect" if scheme == "https" else "forward")
                self.assertEqual((rec.user, rec.password, rec.accepted), ("tls", "pw", True))
                self.finish(agent, url)

    def test_https_proxy_with_a_refused_certificate_is_not_used(self):
        cases = [
            ("unknown CA", "proxied", {}),  # the system trust store only
            # Signed by the trusted CA, for collector.invalid, not 127.0.0.1.
            ("certificate for another name", "wrong-host", {"SSL_CERT_FILE": self.ca.ca_file}),
        ]
        for name, leaf, env in cases:
            for scheme in ("http", "https"):
                with self.subTest(name, scheme=scheme):
                    srv = self.tls_server() if scheme == "https" else self.server()
                    proxy = self.http_proxy(wrap=self.ca.server_wrap(leaf))
                    url = "%s://0.0.0.0:%d/" % (scheme, srv.port)
                    agent = self.start(url, dict(env, HTTP_PROXY=proxy.url("https"),
                                                 HTTPS_PROXY=proxy.url("https")))
                    self.assertTrue(wait_until(lambda: proxy.connections >= 2, 20))
                    self.assertTrue(agent.running())
                    self.assertEqual(proxy.records, [])
                    # Neither through the proxy nor around it.
                    self.assertEqual(srv.connections, 0)
                    self.finish(agent, url)


class Socks5(ProxyCase):
    def test_socks5_proxy_resolves_the_name(self):
        for scheme in ("socks5", "socks5h"):
            with self.subTest(scheme):
                srv = self.server()
                proxy = self.socks_proxy()
                url = "http://collector.test:%d/s" % srv.port
                agent = self.start(url, {"HTTP_PROXY": proxy.url(scheme)})
                req = srv.wait_requests(1)[0]
                self.assert_report(req, "collector.test:%d" % srv.port)
                self.assertEqual(req.target, "/s")
                rec = proxy.wait_records(1)[0]
                self.assertEqual((rec.address_type, rec.host, rec.port),
                                 ("domain", "collector.test", srv.port))
                self.finish(agent, url)

    def test_socks5_credentials_and_https(self):
        tls = self.tls_server()
        proxy = self.socks_proxy(credentials=("sock", "s3cr:et"))
        self.start("https://collector.test:%d/" % tls.port,
                   {"HTTPS_PROXY": proxy.url("socks5", "sock", "s3cr:et"),
                    "SSL_CERT_FILE": self.ca.ca_file})
        self.assert_report(tls.wait_requests(1)[0], "collector.test:%d" % tls.port)
        rec = proxy.wait_records(1)[0]
        self.assertEqual((rec.user, rec.password, rec.accepted), ("sock", "s3cr:et", True))
        self.assertEqual((rec.address_type, rec.host), ("domain", "collector.test"))


class Bypass(ProxyCase):
    def test_no_proxy_entries_that_match_go_direct(self):
        cases = [
            ("address", {"NO_PROXY": "0.0.0.0"}),
            ("address and port", {"NO_PROXY": "example.test, 0.0.0.0:{port}"}),
            ("CIDR range", {"NO_PROXY": "10.0.0.0/8,0.0.0.0/8"}),
            ("star", {"NO_PROXY": "*"}),
            ("lower-case variable", {"no_proxy": " 0.0.0.0 "}),
            ("empty upper case falls back", {"NO_PROXY": "", "no_proxy": "0.0.0.0"}),
        ]
        for name, env in cases:
            with self.subTest(name):
                srv = self.server()
                proxy = self.http_proxy()
                env = {k: v.format(port=srv.port) for k, v in env.items()}
                env["HTTP_PROXY"] = proxy.url("http")
                url = "http://0.0.0.0:%d/" % srv.port
                agent = self.start(url, env)
                req = srv.wait_requests(1)[0]
                self.assert_report(req, "0.0.0.0:%d" % srv.port)
                self.assertEqual(req.target, "/")
                self.assertEqual(proxy.records, [])
                self.finish(agent, url)

    def test_no_proxy_entries_that_do_not_match_use_the_proxy(self):
        srv = self.server()
        cases = [
            ("other port", "0.0.0.0:1"),
            ("other range", "1.0.0.0/8"),
            ("other address", "0.0.0.1"),
            ("name", "collector.test"),
            ("invalid range", "0.0.0.0/33"),
            ("upper case wins", None),
        ]
        for name, entry in cases:
            with self.subTest(name):
                proxy = self.http_proxy()
                env = {"HTTP_PROXY": proxy.url("http")}
                if entry is None:
                    env.update(NO_PROXY="192.0.2.1", no_proxy="0.0.0.0")
                else:
                    env["NO_PROXY"] = entry
                url = "http://0.0.0.0:%d/" % srv.port
                agent = self.start(url, env)
                rec = proxy.wait_records(1)[0]
                self.assertEqual((rec.kind, rec.target), ("forward", url))
                self.finish(agent, url)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback")
    def test_ipv6_no_proxy_entries(self):
        for entry, direct in [("::", True), ("[::]:{port}", True), ("::/127", True),
                              ("[::]/64", True), ("::1", False), ("2001:db8::/32", False)]:
            with self.subTest(entry):
                srv = self.server(family=socket.AF_INET6, host="::1")
                url = "http://[::]:%d/" % srv.port
                proxy = self.http_proxy()
                agent = self.start(url, {"HTTP_PROXY": proxy.url("http"),
                                         "NO_PROXY": entry.format(port=srv.port)})
                req = srv.wait_requests(1)[0]
                if direct:
                    self.assertEqual(req.target, "/")
                    self.assertEqual(proxy.records, [])
                else:
                    rec = proxy.wait_records(1)[0]
                    self.assertEqual(rec.target, url)
                self.finish(agent, url)

    def test_loopback_and_localhost_are_always_direct(self):
        cases = [("127.0.0.1", "127.0.0.1", socket.AF_INET),
                 ("127.0.0.2", "127.0.0.2", socket.AF_INET),
                 ("localhost", "127.0.0.1", socket.AF_INET)]
        if ipv6_loopback_available():
            cases.append(("[::1]", "::1", socket.AF_INET6))
        for name, bind, family in cases:
            with self.subTest(name):
                srv = self.server(host=bind, family=family)
                proxy = self.http_proxy()
                url = "http://%s:%d/" % (name, srv.port)
                agent = self.start(url, {"HTTP_PROXY": proxy.url("http"), "NO_PROXY": "other.test"})
                self.assert_report(srv.wait_requests(1)[0], "%s:%d" % (name, srv.port))
                self.assertEqual(proxy.records, [])
                self.finish(agent, url)


class Refusals(ProxyCase):
    def test_cgi_refuses_http_through_a_proxy(self):
        srv = self.server()
        proxy = self.http_proxy()
        agent = self.start("http://0.0.0.0:%d/" % srv.port,
                           {"HTTP_PROXY": proxy.url("http"), "REQUEST_METHOD": "GET"})
        self.assert_nothing_arrives(agent, srv, proxy)

    def test_cgi_leaves_https_proxy_and_direct_routes_alone(self):
        with self.subTest("https through a proxy"):
            tls = self.tls_server()
            proxy = self.http_proxy()
            self.start("https://collector.test:%d/" % tls.port,
                       {"HTTPS_PROXY": proxy.url("http"), "HTTP_PROXY": proxy.url("http"),
                        "REQUEST_METHOD": "POST", "SSL_CERT_FILE": self.ca.ca_file})
            self.assertGreaterEqual(len(tls.wait_requests(1)), 1)
            self.assertEqual(proxy.snapshot()[0].kind, "connect")
        with self.subTest("http matched by NO_PROXY"):
            srv = self.server()
            proxy = self.http_proxy()
            self.start("http://0.0.0.0:%d/" % srv.port,
                       {"HTTP_PROXY": proxy.url("http"), "NO_PROXY": "0.0.0.0",
                        "REQUEST_METHOD": "GET"})
            self.assertGreaterEqual(len(srv.wait_requests(1)), 1)
            self.assertEqual(proxy.records, [])

    def test_unusable_proxy_value_fails_instead_of_going_direct(self):
        srv = self.server()
        proxy = self.http_proxy()
        for value in ["ftp://127.0.0.1:%d" % proxy.port,
                      "socks4://127.0.0.1:%d" % proxy.port,
                      "http://127.0.0.1:port",
                      "http://127.0.0.1:%d0000" % proxy.port,
                      "http://:%d" % proxy.port,
                      "http://[127.0.0.1]:%d" % proxy.port,
                      " 127.0.0.1:%d" % proxy.port]:
            with self.subTest(value):
                url = "http://0.0.0.0:%d/" % srv.port
                agent = self.start(url, {"HTTP_PROXY": value})
                self.assert_nothing_arrives(agent, srv, proxy)
                self.finish(agent, url)


class HostileProxies(ProxyCase):
    """Proxies that refuse, lie or are absent: the probe stays alive and
    silent and tries again in the next cycle."""

    def test_broken_proxies_cost_one_failed_exchange_per_cycle(self):
        srv = self.server()
        cases = [
            ("http proxy refuses", lambda: self.http_proxy(mode="refuse"), "http"),
            ("http proxy sends garbage", lambda: self.http_proxy(mode="garbage"), "http"),
            ("http proxy wants other credentials",
             lambda: self.http_proxy(credentials=("a", "b")), "http"),
            ("socks5 proxy refuses", lambda: self.socks_proxy(mode="refuse"), "socks5"),
            ("socks5 proxy sends garbage", lambda: self.socks_proxy(mode="garbage"), "socks5"),
            ("socks5 proxy wants credentials",
             lambda: self.socks_proxy(credentials=("a", "b")), "socks5"),
        ]
        for name, make, scheme in cases:
            # The server can be reached directly: a probe that went around
            # the failing proxy would show as a connection there.
            for target in ("http://0.0.0.0:%d/", "https://0.0.0.0:%d/"):
                with self.subTest(name, target=target):
                    proxy = make()
                    env = {"HTTP_PROXY": proxy.url(scheme), "HTTPS_PROXY": proxy.url(scheme)}
                    url = target % srv.port
                    agent = self.start(url, env)
                    # Each attempt opens a connection or sends a request (a
                    # 407 leaves the connection open): three attempts show
                    # that the probe went on after each failure.
                    attempts = lambda: max(proxy.connections, len(proxy.records))
                    self.assertTrue(wait_until(lambda: attempts() >= 3, 20), attempts())
                    self.assertTrue(agent.running())
                    self.finish(agent, url)
                    self.assertEqual(srv.connections, 0)

    def test_proxy_that_is_not_listening(self):
        # Bound but not listening: every connection to the proxy is refused.
        dead = socket.socket()
        self.addCleanup(dead.close)
        dead.bind(("127.0.0.1", 0))
        for scheme in ("http", "https"):
            with self.subTest(scheme):
                srv = self.tls_server() if scheme == "https" else self.server()
                url = "%s://0.0.0.0:%d/" % (scheme, srv.port)
                agent = self.start(url, {"HTTP_PROXY": "127.0.0.1:%d" % dead.getsockname()[1],
                                         "HTTPS_PROXY": "127.0.0.1:%d" % dead.getsockname()[1],
                                         "SSL_CERT_FILE": self.ca.ca_file})
                self.assert_nothing_arrives(agent, srv)
                self.assertEqual(srv.connections, 0)
                self.finish(agent, url)


class ReleaseBinary(ProxyCase):
    def test_release_binary_reports_through_a_proxy(self):
        require(self, os.path.exists(AGENT), "release binary not built: " + AGENT)
        srv = self.server()
        proxy = self.http_proxy()
        self.start("http://collector.test:%d/" % srv.port, {"http_proxy": "127.0.0.1:%d" % proxy.port},
                   binary=AGENT)
        # The first report leaves about one second after start.
        self.assert_report(srv.wait_requests(1, timeout=15)[0], "collector.test:%d" % srv.port)
        self.assertEqual(proxy.snapshot()[0].kind, "forward")


if __name__ == "__main__":
    unittest.main()
