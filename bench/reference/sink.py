#!/usr/bin/env python3
"""A local HTTP/1.1 report sink for the footprint benchmark.

Listens on 127.0.0.1 (port 0 picks a free one; the port is printed on the
first stdout line as "PORT n"), plain or TLS, and answers every request with
204 (the connection stays open) or, with --body, with 200 and a two-byte body
(the probe then closes the connection). With --log it prints "R <requests>
<connections>" per request. On SIGTERM it prints one JSON line of totals.
With --proxy it is instead a CONNECT proxy (TLS with --tls) that tunnels to
127.0.0.1 only, whatever host name the request gives.
"""
import argparse
import json
import os
import select
import signal
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "blackbox"))
import wire  # noqa: E402  (the request-head reader of the test servers)

NO_CONTENT = b"HTTP/1.1 204 No Content\r\n\r\n"
WITH_BODY = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.connections = 0
        self.max_body = 0


def serve_conn(sock, args, ctx, stats, conn_no):
    try:
        if ctx is not None:
            sock = ctx.wrap_socket(sock, server_side=True)
        stream = wire.Stream(sock)
        while True:
            got = wire.read_request(stream, limit=None)
            if got is None:
                return
            length = len(got[1])
            with stats.lock:
                stats.requests += 1
                stats.max_body = max(stats.max_body, length)
                n = stats.requests
            # Counted before the answer: a client that closes at once after
            # reading it must not make the line go missing.
            if args.log:
                print(f"R {n} {conn_no}", flush=True)
            sock.sendall(WITH_BODY if args.body else NO_CONTENT)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def tunnel(sock, ctx):
    """One CONNECT request, then bytes both ways until either side closes."""
    up = None
    try:
        if ctx is not None:
            sock = ctx.wrap_socket(sock, server_side=True)
        stream = wire.Stream(sock)
        head = wire.read_request_head(stream)
        if head is None or head.method != "CONNECT":
            return
        port = int(head.target.rsplit(":", 1)[1])
        up = socket.create_connection(("127.0.0.1", port))
        up.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        early = stream.take_buffered()  # anything the client sent before the answer
        if early:
            up.sendall(early)
        peer = {sock: up, up: sock}
        while True:
            ready = [sock] if isinstance(sock, ssl.SSLSocket) and sock.pending() else []
            if not ready:
                ready = select.select([sock, up], [], [])[0]
            for s in ready:
                try:
                    data = s.recv(65536)
                except ssl.SSLWantReadError:
                    continue
                if not data:
                    return
                peer[s].sendall(data)
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        for s in (sock, up):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--body", action="store_true")
    p.add_argument("--log", action="store_true")
    p.add_argument("--proxy", action="store_true")
    args = p.parse_args()

    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*args.tls)
        ctx.set_alpn_protocols(["http/1.1"])
    stats = Stats()
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(128)

    def stop(*_):
        print(json.dumps({"requests": stats.requests, "connections": stats.connections,
                          "max_body": stats.max_body}), flush=True)
        sys.stdout.flush()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    print(f"PORT {lsock.getsockname()[1]}", flush=True)
    while True:
        conn, _ = lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with stats.lock:
            stats.connections += 1
            n = stats.connections
        if args.proxy:
            threading.Thread(target=tunnel, args=(conn, ctx), daemon=True).start()
            continue
        threading.Thread(target=serve_conn, args=(conn, args, ctx, stats, n), daemon=True).start()


if __name__ == "__main__":
    main()
