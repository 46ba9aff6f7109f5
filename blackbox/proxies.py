"""Test proxies for the black-box tests: an HTTP forward proxy (absolute-form
requests and CONNECT tunnels) and a SOCKS5 proxy (RFC 1928, with the
user/password method of RFC 1929), both listening on 127.0.0.1 port 0 and
recording what passes. Python 3 standard library only.

They never connect beyond the loopback interface: a target host is looked up
in the proxy's own table (`hosts`), names under the reserved top-level domain
".test" stand for 127.0.0.1, loopback and unspecified address literals are
used as they are, and every other target is refused. So a probe can be sent
to "http://collector.test:PORT/" through a proxy while its own resolver is
never asked about that name.

An HTTPS proxy is one given a `wrap` (a TLS wrap such as
testbed.Pki.server_wrap makes); the certificates are the test PKI's."""

import base64
import ipaddress
import socket
import threading
import urllib.parse
from dataclasses import dataclass, field

import support
import wire


@dataclass
class ProxyRecord(wire.HeaderFields):
    """One request that reached a proxy."""
    kind: str                  # "forward" (absolute-form), "connect" (tunnel), "socks"
    method: str                # HTTP method, or "CONNECT" for a SOCKS5 connect
    target: str                # request target as sent (forward), or "host:port"
    host: str                  # host the client asked for (name or address, no brackets)
    port: int
    headers: list = field(default_factory=list)  # [(name, value)] as sent to the proxy (HTTP)
    user: str = None           # credentials the client presented, decoded
    password: str = None
    accepted: bool = True      # passed the proxy's credential check
    address_type: str = ""     # SOCKS5: "ipv4", "domain" or "ipv6"
    connection: int = 0        # 1 for the first connection the proxy accepted...
    body: bytes = b""          # request body (forward)


def _split_host_port(text, default_port):
    """"host:port", "[v6]:port" or "host" -> (host without brackets, port)."""
    if text.startswith("["):
        close = text.index("]")
        host, rest = text[1:close], text[close + 1:]
        port = int(rest[1:]) if rest.startswith(":") else default_port
        return host, port
    host, sep, port = text.rpartition(":")
    if not sep:
        return text, default_port
    return host, int(port)


def _pipe(a, b, a_stream_rest=b"", b_stream_rest=b""):
    """Copies bytes both ways between sockets a and b until both directions end."""
    def copy(src, dst, first):
        try:
            if first:
                dst.sendall(first)
            while True:
                chunk = src.recv(65536)
                if not chunk:
                    break
                dst.sendall(chunk)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    t = threading.Thread(target=copy, args=(b, a, b_stream_rest), daemon=True)
    t.start()
    copy(a, b, a_stream_rest)
    t.join()


class _ProxyBase(support.LoopbackListener):
    """Records, target lookup and the relay plumbing of both proxies."""

    def __init__(self, credentials=None, hosts=None, mode="normal", wrap=None):
        super().__init__(wrap=wrap)      # wrap: optional socket -> TLS socket (an HTTPS proxy)
        self.credentials = credentials   # (user, password) the proxy demands, or None
        self.hosts = {k.lower(): v for k, v in (hosts or {}).items()}
        self.mode = mode                 # "normal", "refuse" or "garbage"
        self.records = []
        self.start()

    def url(self, scheme, user=None, password=None):
        """The proxy's URL, e.g. url("http") or url("socks5", "u", "p")."""
        auth = ""
        if user is not None:
            auth = urllib.parse.quote(user, safe="")
            if password is not None:
                auth += ":" + urllib.parse.quote(password, safe="")
            auth += "@"
        return "%s://%s127.0.0.1:%d" % (scheme, auth, self.port)

    def wait_records(self, count, timeout=20):
        """Waits until `count` records exist; returns the list so far."""
        support.wait_until(lambda: len(self.records) >= count, timeout)
        with self.lock:
            return list(self.records)

    def snapshot(self):
        with self.lock:
            return list(self.records)

    def resolve(self, host):
        """The loopback address standing for `host`, or None (refused)."""
        h = host.strip("[]").rstrip(".").lower()
        if h in self.hosts:
            return self.hosts[h]
        if h.endswith(".test"):
            return "127.0.0.1"
        try:
            ip = ipaddress.ip_address(h)
        except ValueError:
            return None
        if ip.is_loopback or ip.is_unspecified:
            return str(ip)
        return None

    def _connect(self, host, port):
        address = self.resolve(host)
        if address is None:
            return None
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect((address, port))
        except OSError:
            s.close()
            return None
        s.settimeout(None)
        self._track(s)
        return s

    def _record(self, rec):
        with self.lock:
            self.records.append(rec)


class HttpProxy(_ProxyBase):
    """An HTTP forward proxy: absolute-form requests are forwarded to their
    target with every header field the client sent (the request line turned
    into origin form), so that the origin sees what the client gave the
    proxy, and the answer is relayed back; CONNECT opens
    a tunnel. With `credentials`, a request without the matching Basic
    Proxy-Authorization gets 407. mode "refuse" answers 403 to everything,
    "garbage" answers bytes that are not HTTP and closes."""

    def _serve(self, conn, number):
        client = wire.Stream(conn)
        upstreams = {}
        try:
            while not self.stopped:
                head = wire.read_request_head(client)
                if head is None:
                    return
                first, headers = head.request_line, head.headers
                parts = first.split(" ")
                if len(parts) != 3:
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                method, target, _ = parts
                body = client.read_exact(head.content_length) if method != "CONNECT" else b""
                user, password = _basic_credentials(wire.header(headers, "proxy-authorization"))
                accepted = self.credentials is None or (user, password) == tuple(self.credentials)

                if method == "CONNECT":
                    host, port = _split_host_port(target, 443)
                    kind = "connect"
                else:
                    u = urllib.parse.urlsplit(target)
                    host, port = u.hostname or "", u.port or 80
                    kind = "forward"
                self._record(ProxyRecord(kind, method, target, host, port, headers, user, password,
                                         accepted, "", number, body))

                if self.mode == "garbage":
                    conn.sendall(b"\x00\xffnot http at all\r\n\r\n")
                    return
                if self.mode == "refuse":
                    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nforbidden")
                    if method == "CONNECT":
                        return
                    continue
                if not accepted:
                    conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n")
                    if method == "CONNECT":
                        return
                    continue

                if method == "CONNECT":
                    up = self._connect(host, port)
                    if up is None:
                        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                        return
                    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    try:
                        _pipe(conn, up, client.take_buffered())
                    finally:
                        self._untrack_close(up)
                    return

                if not target.lower().startswith("http://"):
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                    continue
                key = (host, port)
                up = upstreams.get(key)
                if up is None:
                    sock = self._connect(host, port)
                    if sock is None:
                        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                        continue
                    up = upstreams[key] = wire.Stream(sock)
                u = urllib.parse.urlsplit(target)
                origin = (u.path or "/") + ("?" + u.query if u.query else "")
                out = "%s %s HTTP/1.1\r\n" % (method, origin)
                for k, v in headers:
                    out += "%s: %s\r\n" % (k, v)
                up.sock.sendall(out.encode("latin-1") + b"\r\n" + body)
                keep = _relay_response(up, conn, method)
                if not keep:
                    self._untrack_close(up.sock)
                    del upstreams[key]
                    return
        finally:
            for up in upstreams.values():
                self._untrack_close(up.sock)


def _basic_credentials(value):
    if not value or not value.lower().startswith("basic "):
        return None, None
    try:
        decoded = base64.b64decode(value[6:].strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None, None
    user, _, password = decoded.partition(":")
    return user, password


def _relay_response(up, conn, method):
    """Relays one response from the upstream stream to the client socket.
    Returns whether both connections can carry another request."""
    while True:
        head = up.read_until(b"\r\n\r\n")
        first, headers = wire.parse_head(head)
        conn.sendall(head)
        status = int(first.split(" ")[1])
        if 100 <= status < 200:
            continue
        break
    if method == "HEAD" or status in (204, 304):
        return True
    te = (wire.header(headers, "transfer-encoding") or "").lower()
    if "chunked" in te:
        while True:
            line = up.read_until(b"\r\n")
            conn.sendall(line)
            size = int(line.split(b";")[0].strip(), 16)
            if size == 0:
                while True:
                    trailer = up.read_until(b"\r\n")
                    conn.sendall(trailer)
                    if trailer == b"\r\n":
                        return True
            conn.sendall(up.read_exact(size + 2))
    length = wire.header(headers, "content-length")
    if length is not None:
        remaining = int(length)
        while remaining > 0:
            chunk = up.read_exact(min(remaining, 65536))
            conn.sendall(chunk)
            remaining -= len(chunk)
        return True
    # The body runs until the server closes.
    conn.sendall(up.take_buffered())
    while True:
        chunk = up.sock.recv(65536)
        if not chunk:
            return False
        conn.sendall(chunk)


SOCKS_SUCCEEDED = 0
SOCKS_NOT_ALLOWED = 2
SOCKS_HOST_UNREACHABLE = 4
SOCKS_REFUSED = 5
SOCKS_COMMAND_NOT_SUPPORTED = 7


class Socks5Proxy(_ProxyBase):
    """A SOCKS5 proxy: CONNECT only; "no authentication" or, with
    `credentials`, the user/password method only. Records each connect
    request with its address type, the user and whether it was accepted.
    mode "refuse" answers every connect with "not allowed by ruleset",
    "garbage" answers the greeting with bytes that are not SOCKS."""

    def _serve(self, conn, number):
        s = wire.Stream(conn)
        ver, count = s.read_exact(2)
        methods = s.read_exact(count)
        if ver != 5:
            return
        if self.mode == "garbage":
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
            return
        want = 2 if self.credentials else 0
        if want not in methods:
            conn.sendall(b"\x05\xff")
            self._record(ProxyRecord("socks", "", "", "", 0, accepted=False, connection=number))
            return
        conn.sendall(bytes([5, want]))
        user = password = None
        accepted = True
        if want == 2:
            _, ulen = s.read_exact(2)
            user = s.read_exact(ulen).decode("utf-8", "replace")
            (plen,) = s.read_exact(1)
            password = s.read_exact(plen).decode("utf-8", "replace")
            accepted = (user, password) == tuple(self.credentials)
            conn.sendall(b"\x01\x00" if accepted else b"\x01\x01")
            if not accepted:
                self._record(ProxyRecord("socks", "", "", "", 0, user=user, password=password,
                                         accepted=False, connection=number))
                return
        ver, cmd, _, atyp = s.read_exact(4)
        if atyp == 1:
            host, kind = socket.inet_ntop(socket.AF_INET, s.read_exact(4)), "ipv4"
        elif atyp == 3:
            (n,) = s.read_exact(1)
            host, kind = s.read_exact(n).decode("latin-1"), "domain"
        elif atyp == 4:
            host, kind = socket.inet_ntop(socket.AF_INET6, s.read_exact(16)), "ipv6"
        else:
            return
        port = int.from_bytes(s.read_exact(2), "big")
        target = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
        self._record(ProxyRecord("socks", "CONNECT", target, host, port, [], user, password,
                                 accepted, kind, number))

        def reply(code):
            conn.sendall(bytes([5, code, 0, 1, 0, 0, 0, 0, 0, 0]))

        if cmd != 1:
            reply(SOCKS_COMMAND_NOT_SUPPORTED)
            return
        if self.mode == "refuse":
            reply(SOCKS_NOT_ALLOWED)
            return
        if self.resolve(host) is None:
            reply(SOCKS_HOST_UNREACHABLE)
            return
        up = self._connect(host, port)
        if up is None:
            reply(SOCKS_REFUSED)
            return
        reply(SOCKS_SUCCEEDED)
        try:
            _pipe(conn, up, s.take_buffered())
        finally:
            self._untrack_close(up)
