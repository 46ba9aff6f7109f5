"""A hostile report server and a hostile proc root for the soak.

HostileServer listens on 127.0.0.1 and answers each report exchange in one
of several hostile ways, rotating per exchange: plain 204s, bodies (by
length and chunked), redirect loops, redirects to other schemes and to
malformed Locations, resets in the middle of the head, silence past the
request bound, endless bodies, 100 KB of header lines, and plain garbage.
It counts instead of recording, so that it can serve a probe for hundreds
of thousands of cycles in constant memory.

ProcScript rewrites the proc files under a fixture root (HOST_PROC) between
two cycles: usually plausible text, sometimes binary garbage, huge lines,
an empty file, a FIFO, a directory, or nothing at all.

Python 3 standard library only; nothing leaves the loopback interface."""

import array
import collections
import json
import math
import os
import random
import shutil
import socket
import threading
import time

import support
import wire

REPORT_TARGET = "/report"
REPORT_KEYS = ["node_id", "cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"]

# Modes, in the order they take turns: exchange k is answered by
# MODES[k % len(MODES)], in its variant (k // len(MODES)) % variants.
MODES = ["ok", "length-body", "chunked-body", "redirect-loop", "redirect-scheme",
         "redirect-bad", "reset", "silent", "endless", "huge-headers", "garbage"]

# Modes whose answers can lead to further requests in the same exchange.
FOLLOWING_MODES = {"redirect-loop", "redirect-scheme", "redirect-bad", "endless", "huge-headers"}

PAD_LINE = b"X-Pad-%04d: " + b"p" * 48 + b"\r\n"


def _pad_lines(total):
    """Header lines of about `total` bytes in all."""
    out, i = [], 0
    size = 0
    while size < total:
        line = PAD_LINE % i
        out.append(line)
        size += len(line)
        i += 1
    return b"".join(out)


HUNDRED_KB_LINES = _pad_lines(100 * 1024)


class Exchange:
    """One request on one connection, as a handler sees it."""

    def __init__(self, server, conn, target, cycle, mode):
        self.server = server
        self.conn = conn
        self.target = target
        self.cycle = cycle
        self.mode = mode

    @property
    def variant(self):
        return self.cycle // len(MODES)

    def pick(self, options):
        return options[self.variant % len(options)]

    def send(self, data):
        self.conn.sendall(data)

    def reset(self):
        """Ends the connection with a TCP reset."""
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False

    def hold(self):
        """Says nothing more; waits until the client gives up."""
        try:
            while not self.server.stopped and self.conn.recv(65536):
                pass
        except OSError:
            pass
        return False

    def endless(self, block):
        try:
            while not self.server.stopped:
                self.conn.sendall(block)
        except OSError:
            pass
        return False

    def abs(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.port, path)


def head(status, fields=(), body=b"", length=True):
    text = "HTTP/1.1 %d Status\r\n" % status
    for k, v in fields:
        text += "%s: %s\r\n" % (k, v)
    if length:
        text += "Content-Length: %d\r\n" % len(body)
    return text.encode("latin-1") + b"\r\n" + body


def chunked(status, pieces, fields=()):
    out = head(status, list(fields) + [("Transfer-Encoding", "chunked")], length=False)
    for p in pieces:
        out += b"%x\r\n" % len(p) + p + b"\r\n"
    return out + b"0\r\n\r\n"


# ---------------------------------------------------------------- handlers
# Each takes an Exchange and returns True to keep the connection open.

def mode_ok(x):
    v = x.pick(["204", "200-empty", "304", "continue", "close", "1.0", "trailing"])
    if v == "204":
        x.send(b"HTTP/1.1 204 No Content\r\n\r\n")
    elif v == "200-empty":
        x.send(head(200))
    elif v == "304":
        x.send(b"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n")
    elif v == "continue":
        x.send(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
               b"HTTP/1.1 204 No Content\r\n\r\n")
    elif v == "close":
        x.send(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
        return False
    elif v == "1.0":
        x.send(b"HTTP/1.0 204 No Content\r\n\r\n")
        return False
    else:  # bytes after a 204: they become the start of the next answer
        x.send(b"HTTP/1.1 204 No Content\r\n\r\nEXTRA BYTES\r\n")
    return True


def mode_length_body(x):
    v = x.pick(["4k", "500", "1-byte", "short", "1m"])
    if v == "4k":
        x.send(head(200, [("Content-Type", "text/plain")], b"b" * 4096))
    elif v == "500":
        x.send(head(500, [("Content-Type", "text/html")], b"<h1>down</h1>" * 8))
    elif v == "1-byte":
        x.send(head(200, body=b"x"))
    elif v == "short":  # announces more than it sends, then waits
        x.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..")
        return x.hold()
    else:
        x.send(head(201, body=b"m" * (1 << 20)))
    return True


def mode_chunked_body(x):
    v = x.pick(["pieces", "empty", "trailer", "bad-size", "huge-size"])
    if v == "pieces":
        x.send(chunked(200, [b"a" * 10, b"b" * 3000, b"c"]))
    elif v == "empty":
        x.send(chunked(200, []))
    elif v == "trailer":
        x.send(head(200, [("Transfer-Encoding", "chunked")], length=False)
               + b"5\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n")
    elif v == "bad-size":
        x.send(head(200, [("Transfer-Encoding", "chunked")], length=False) + b"zz\r\nxx\r\n")
    else:
        x.send(head(200, [("Transfer-Encoding", "chunked")], length=False)
               + b"ffffffffffffffffffff\r\nxx\r\n")
    return True


LOOP_VARIANTS = ["relative-302", "absolute-307", "301-big-body", "308-small-body",
                 "303-chunked", "dot-segments", "five-then-204"]


def mode_redirect_loop(x):
    """Redirect chains: loops that hit the limit of ten requests, and one
    that ends after five."""
    v = x.pick(LOOP_VARIANTS)
    parts = x.target.split("/")  # /m/loop/<variant>/<n>
    n = int(parts[4]) if len(parts) > 4 and parts[4].isdigit() else 0
    nxt = "/m/loop/%s/%d" % (v, n + 1)
    if v == "relative-302":
        x.send(head(302, [("Location", nxt)]))
    elif v == "absolute-307":
        x.send(head(307, [("Location", x.abs("/m/loop/%s/%d" % (v, n)))]))
    elif v == "301-big-body":
        x.send(head(301, [("Location", nxt)], b"r" * 65536))
    elif v == "308-small-body":
        x.send(head(308, [("Location", x.abs(nxt))], b"r" * 1000))
    elif v == "303-chunked":
        x.send(chunked(303, [b"see", b"other"], [("Location", nxt)]))
    elif v == "dot-segments":
        x.send(head(302, [("Location", "../%s/./%d" % (v, n + 1))]))
    elif n < 5:
        x.send(head(307, [("Location", nxt)]))
    else:
        x.send(b"HTTP/1.1 204 No Content\r\n\r\n")
    return True


def mode_redirect_scheme(x):
    p = x.server.port
    loc = x.pick(["ftp://127.0.0.1:%d/x" % p, "file:///etc/passwd", "gopher://127.0.0.1:%d/1" % p,
                  "dict://127.0.0.1:%d/d:x" % p, "scp://127.0.0.1:%d/x" % p,
                  "telnet://127.0.0.1:%d" % p, "ldap://127.0.0.1:%d/" % p, "javascript:alert(1)",
                  "data:text/plain,hello", "mailto:a@127.0.0.1", "HTTP://127.0.0.1:%d/m/ok" % p,
                  "https://127.0.0.1:%d/m/tls" % p, "ws://127.0.0.1:%d/" % p])
    x.send(head(x.pick([302, 301, 307, 308, 303]), [("Location", loc)]))
    return True


def mode_redirect_bad(x):
    p = x.server.port
    v = x.pick([
        b"", b"   ", b"http://", b"http:", b"http:/m/ok", b"//", b"///", b"http://[::1",
        b"http://127.0.0.1:99999/", b"http://127.0.0.1:0/", b"http://user@:80/", b"?q=1",
        b"#frag", b"../../../m/ok", b"m/ok", b"http://127.0.0.1:%d/a b" % p, b"/m/\x01\x7f",
        b"/m/\xff\xfe\xc0\xaf", b"/m/" + b"L" * 8192, b"/m/" + b"Q" * 60000, b"http://%zz/",
        b"/m/%00x", b"http://[::1]:1/", b"http://127.0.0.1:1/", b"\t/m/tab", b"no-location",
        b"two-locations", b"300", b"304", b"305",
    ])
    if v == b"no-location":
        x.send(head(302))
    elif v == b"two-locations":
        x.send(b"HTTP/1.1 302 Found\r\nLocation: /m/ok\r\nLocation: ftp://x/\r\n"
               b"Content-Length: 0\r\n\r\n")
    elif v in (b"300", b"304", b"305"):
        x.send(b"HTTP/1.1 " + v + b" X\r\nLocation: /m/ok\r\nContent-Length: 0\r\n\r\n")
    else:
        x.send(b"HTTP/1.1 302 Found\r\nLocation: " + v + b"\r\nContent-Length: 0\r\n\r\n")
    return True


def mode_reset(x):
    v = x.pick(["status", "field", "no-blank-line", "nothing", "fin-mid-head", "fin-nothing"])
    if v == "status":
        x.send(b"HTTP/1.1 20")
    elif v == "field":
        x.send(b"HTTP/1.1 200 OK\r\nContent-Ty")
    elif v == "no-blank-line":
        x.send(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n")
    elif v == "fin-mid-head":
        x.send(b"HTTP/1.1 200 OK\r\nContent-Le")
        return False
    elif v == "fin-nothing":
        return False
    time.sleep(0.002)  # let the client read what was sent before the reset
    return x.reset()


def mode_silent(x):
    v = x.pick(["nothing", "status-line", "continue", "half-header"])
    if v == "status-line":
        x.send(b"HTTP/1.1 200 OK\r\n")
    elif v == "continue":
        x.send(b"HTTP/1.1 100 Continue\r\n\r\n")
    elif v == "half-header":
        x.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Slow: ")
    return x.hold()


def mode_endless(x):
    v = x.pick(["until-close", "gigabyte", "chunks", "redirect-body", "interim-heads",
                "header-lines"])
    if v == "until-close":
        x.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        return x.endless(b"e" * 65536)
    if v == "gigabyte":
        x.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")
        return x.endless(b"g" * 65536)
    if v == "chunks":
        x.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        return x.endless(b"8000\r\n" + b"c" * 0x8000 + b"\r\n")
    if v == "redirect-body":
        x.send(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /m/ok\r\n\r\n")
        return x.endless(b"r" * 65536)
    if v == "interim-heads":
        return x.endless(b"HTTP/1.1 100 Continue\r\n\r\n" * 256)
    x.send(b"HTTP/1.1 200 OK\r\n")
    return x.endless(HUNDRED_KB_LINES)


def mode_huge_headers(x):
    v = x.pick(["lines-204", "lines-body", "lines-redirect", "one-line", "no-colons", "folded"])
    if v == "lines-204":
        x.send(b"HTTP/1.1 204 No Content\r\n" + HUNDRED_KB_LINES + b"\r\n")
    elif v == "lines-body":
        x.send(b"HTTP/1.1 200 OK\r\n" + HUNDRED_KB_LINES + b"Content-Length: 3\r\n\r\nabc")
    elif v == "lines-redirect":
        x.send(b"HTTP/1.1 302 Found\r\n" + HUNDRED_KB_LINES
               + b"Location: /m/ok\r\nContent-Length: 0\r\n\r\n")
    elif v == "one-line":
        x.send(b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * (100 * 1024) + b"\r\n"
               b"Content-Length: 0\r\n\r\n")
    elif v == "no-colons":
        x.send(b"HTTP/1.1 200 OK\r\n" + (b"no colon on this line at all............\r\n" * 2500)
               + b"Content-Length: 0\r\n\r\n")
    else:
        x.send(b"HTTP/1.1 200 OK\r\nX-Folded: a\r\n" + (b" folded continuation line.....\r\n" * 3300)
               + b"Content-Length: 0\r\n\r\n")
    return True


def mode_garbage(x):
    v = x.pick(["binary", "status-word", "huge-status", "negative-length", "overflow-length",
                "two-lengths", "version-9", "h2-preface", "blank", "http10-body", "bad-coding",
                "nul-in-head"])
    if v == "binary":
        x.send(random.Random(x.cycle).randbytes(4096))
        return False
    x.send({
        "status-word": b"HTTP/1.1 abc OK\r\n\r\n",
        "huge-status": b"HTTP/1.1 99999999999999999999 X\r\nContent-Length: 5\r\n\r\nhello",
        "negative-length": b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "overflow-length": b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
        "two-lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Length: 9\r\n\r\n",
        "version-9": b"HTTP/9.9 204 No Content\r\n\r\n",
        "h2-preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00",
        "blank": b"\r\n\r\n",
        "http10-body": b"HTTP/1.0 200 OK\r\n\r\nbody until close",
        "bad-coding": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n\x1f\x8b\x00",
        "nul-in-head": b"HTTP/1.1 200 OK\r\nX-N\x00ul: a\x00b\r\nContent-Length: 0\r\n\r\n",
    }[v])
    return False


def answer_plain(x):
    """Where a followed redirect lands outside a chain."""
    x.send(b"HTTP/1.1 204 No Content\r\n\r\n")
    return True


HANDLERS = {
    "ok": mode_ok, "length-body": mode_length_body, "chunked-body": mode_chunked_body,
    "redirect-loop": mode_redirect_loop, "redirect-scheme": mode_redirect_scheme,
    "redirect-bad": mode_redirect_bad, "reset": mode_reset, "silent": mode_silent,
    "endless": mode_endless, "huge-headers": mode_huge_headers, "garbage": mode_garbage,
}


def body_problem(body):
    """None when `body` is a well-formed report record, else what is wrong."""
    def no_constants(name):
        raise ValueError("non-finite number " + name)
    try:
        record = json.loads(body.decode("utf-8"), parse_constant=no_constants)
    except (UnicodeDecodeError, ValueError) as e:
        return "not JSON: %s" % e
    if not isinstance(record, dict) or list(record) != REPORT_KEYS:
        return "wrong members"
    if not isinstance(record["node_id"], str):
        return "node_id not text"
    for k in ("cpu_usage", "mem_usage", "disk_usage"):
        v = record[k]
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
            return "%s not a finite number" % k
    if not 0 <= record["cpu_usage"] <= 100:
        return "cpu_usage out of range"
    for k in ("net_in", "net_out", "uptime"):
        v = record[k]
        if isinstance(v, bool) or not isinstance(v, int) or not 0 <= v < 2 ** 64:
            return "%s not an unsigned integer" % k
    if b" " in body or not body.endswith(b"}"):
        return "not compact"
    return None


class HostileServer(support.LoopbackListener):
    """An HTTP/1.1 server on 127.0.0.1 that answers report exchange k in mode
    MODES[k % len(MODES)]. An exchange starts with a POST to REPORT_TARGET;
    every other request belongs to the exchange in progress
    (the probe makes one request at a time). `on_cycle(k)` is called when
    exchange k starts, before it is answered."""

    def __init__(self, on_cycle=None, modes=None):
        super().__init__(backlog=128)
        self.modes = list(modes or MODES)
        self.on_cycle = on_cycle
        self.cycles = 0
        self.requests = 0
        self.mode = self.modes[0]
        self.cycle_by_mode = collections.Counter()
        self.requests_by_mode = collections.Counter()
        self.cycle_times = array.array("d")  # time.monotonic() of each exchange's start
        self.bad_bodies = []  # (cycle, problem, body) of the first few malformed reports
        self.bad_body_count = 0
        self.handler_errors = []
        # Requests that no answer asked for, in modes that never redirect:
        # (cycle, mode, method, target, connection, seconds since the exchange began).
        self.strays = []
        self.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d%s" % (self.port, REPORT_TARGET)

    def _serve(self, conn, number):
        stream = wire.Stream(conn)
        try:
            while not self.stopped:
                # Anything but HTTP/1.1 text (a TLS hello, for one) ends the connection.
                got = wire.read_request(stream, text_only=True)
                if got is None:
                    return
                head, body = got
                method, target = head.method, head.target
                # A redirect can lead back to the report URL (a fragment-only
                # Location, for one); only the probe's own POST starts an exchange.
                start = method == "POST" and target == REPORT_TARGET
                with self.lock:
                    self.requests += 1
                    if start:
                        cycle = self.cycles
                        self.cycles += 1
                        self.mode = self.modes[cycle % len(self.modes)]
                        self.cycle_times.append(time.monotonic())
                        self.cycle_by_mode[self.mode] += 1
                    else:
                        cycle = self.cycles - 1
                    mode = self.mode
                    self.requests_by_mode[mode] += 1
                    if not start and mode not in FOLLOWING_MODES and len(self.strays) < 20:
                        self.strays.append((cycle, mode, method, target[:80], number,
                                            time.monotonic() - self.cycle_times[-1]))
                if start:
                    problem = body_problem(body)
                    if problem is not None:
                        with self.lock:
                            self.bad_body_count += 1
                            if len(self.bad_bodies) < 5:
                                self.bad_bodies.append((cycle, problem, body[:300]))
                    if self.on_cycle is not None:
                        self.on_cycle(cycle)
                x = Exchange(self, conn, target, max(cycle, 0), mode)
                if start or target.startswith("/m/loop/"):
                    handler = HANDLERS[mode]
                else:
                    handler = answer_plain
                if not handler(x):
                    return
        except OSError:
            return
        except Exception as e:  # a bug in this server, not in the probe
            with self.lock:
                if len(self.handler_errors) < 5:
                    self.handler_errors.append(repr(e))
        finally:
            with self.lock:
                self.open_sockets.discard(conn)
            try:
                conn.close()
            except OSError:
                pass


# ---------------------------------------------------------------- proc root

STAT_HEAD = "cpu  %d %d %d %d %d 0 %d 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n"
MEMINFO = ("MemTotal:       %d kB\nMemFree:        %d kB\nMemAvailable:   %d kB\n"
           "Buffers:          %d kB\nCached:         %d kB\nSReclaimable:    %d kB\n"
           "SwapTotal:      0 kB\nSwapFree:       0 kB\n")
NETDEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
               "packets errs drop fifo colls carrier compressed\n")

PROC_FILES = ("stat", "meminfo", "net/dev")

# What a proc file can be in one cycle, with weights.
PROC_KINDS = [("good", 55), ("garbage", 8), ("huge-line", 5), ("missing", 8), ("empty", 5),
              ("truncated", 6), ("fifo", 4), ("fifo-fed", 3), ("directory", 3),
              ("extreme", 3)]


class ProcScript:
    """Rewrites stat, meminfo and net/dev under `root` for each cycle,
    choosing each file's kind from PROC_KINDS with a seeded random source.
    Files are replaced by rename, so the probe never sees half a file."""

    def __init__(self, root, seed=1):
        self.root = root
        self.seed = seed
        os.makedirs(os.path.join(root, "net"), exist_ok=True)
        self.kinds = collections.Counter()
        self.ticks = 0
        self.recv = 1000
        self.sent = 500
        # Huge lines: mostly 256 KiB, now and then 1.5 MiB (a first-line
        # reading goes through all of it, a page at a time).
        self.huge = [b"cpu  " + b"9" * (256 << 10) + b" 1 2 3\n", b"x" * (256 << 10),
                     b"cpu  " + b"7" * (3 << 19) + b"\n", b"x" * (3 << 19)]
        self.writers = []
        self.stopped = False
        self.apply(-1)

    def _text(self, name, kind, rng):
        if kind == "garbage":
            return rng.randbytes(rng.choice([16, 700, 4096, 20000]))
        if kind == "huge-line":
            return self.huge[rng.randrange(2) + (2 if rng.random() < 0.125 else 0)]
        if kind == "empty":
            return b""
        if kind == "extreme":
            big = "18446744073709551615"
            return {
                "stat": "cpu  %s %s %s %s %s %s %s %s %s %s\n" % ((big,) * 10),
                "meminfo": "MemTotal: %s kB\nMemFree: %s kB\nMemAvailable: 99999999999999999999 kB\n"
                           % (big, big),
                "net/dev": NETDEV_HEAD + "  eth0: %s 1 0 0 0 0 0 0 %s 1 0 0 0 0 0 0\n"
                           "  eth1: -5 1 0 0 0 0 0 0 1e9 1 0 0 0 0 0 0\n" % (big, big),
            }[name].encode()
        good = self._good(name)
        if kind == "truncated":
            return good[:rng.randrange(len(good))]
        return good

    def _good(self, name):
        t = self.ticks
        if name == "stat":
            return (STAT_HEAD % (400 + t * 3, t, 200 + t * 2, 1200 + t * 5, t // 2, t // 3)).encode()
        if name == "meminfo":
            total = 16000000
            free = 4000000 + (t * 7919) % 2000000
            return (MEMINFO % (total, free, free + 1000, 300, 2000000, 100000)).encode()
        return (NETDEV_HEAD
                + "    lo: 1000 10 0 0 0 0 0 0  1000 10 0 0 0 0 0 0\n"
                + "  eth0: %d 100 0 0 0 0 0 0 %d 90 0 0 0 0 0 0\n" % (self.recv, self.sent)).encode()

    def _clear(self, path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, True)
        else:
            try:
                if os.path.exists(path) and not os.path.isfile(path):
                    # A FIFO: wake a writer still blocked in open().
                    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                    os.close(fd)
            except OSError:
                pass
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def _feed(self, path, data):
        try:
            fd = os.open(path, os.O_WRONLY)
        except OSError:
            return
        try:
            if not self.stopped:
                os.write(fd, data)
        except OSError:
            pass  # the reader stopped after its first line
        finally:
            os.close(fd)

    def apply(self, cycle):
        """Sets up the files the probe reads in cycle `cycle` + 1."""
        rng = random.Random(self.seed * 1000003 + cycle)
        self.ticks += 1
        self.recv += rng.randrange(0, 50000)
        self.sent += rng.randrange(0, 20000)
        self.writers = [w for w in self.writers if w.is_alive()]
        for name in PROC_FILES:
            kind = rng.choices([k for k, _ in PROC_KINDS], [w for _, w in PROC_KINDS])[0]
            self.kinds[kind] += 1
            path = os.path.join(self.root, name)
            tmp = path + ".next"
            if kind in ("missing",):
                self._clear(path)
                continue
            if kind in ("fifo", "fifo-fed", "directory"):
                self._clear(path)
                if kind == "directory":
                    os.mkdir(path)
                    continue
                os.mkfifo(path)
                if kind == "fifo-fed":
                    w = threading.Thread(target=self._feed, args=(path, self._good(name)),
                                         daemon=True)
                    w.start()
                    self.writers.append(w)
                continue
            with open(tmp, "wb") as f:
                f.write(self._text(name, kind, rng))
            if not os.path.isfile(path) and os.path.exists(path):
                self._clear(path)
            os.replace(tmp, path)

    def stop(self):
        self.stopped = True
        for name in PROC_FILES:
            self._clear(os.path.join(self.root, name))
