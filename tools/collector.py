#!/usr/bin/env python3
"""A small collecting server for trying the probe out: listens on 127.0.0.1,
answers every POST with 204 No Content and prints one line per report.

    python3 tools/collector.py [--port 8080] [--host 127.0.0.1]

A demo and a test aid; not part of the probe."""

import argparse
import datetime
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20


def human_rate(n):
    """Bytes per second in binary units: 512 B/s, 1.5 KiB/s, 3.2 MiB/s..."""
    units = ["B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s", "EiB/s"]
    value = float(n)
    for unit in units:
        if value < 1024 or unit == units[-1]:
            return ("%d %s" % (value, unit)) if unit == "B/s" else ("%.1f %s" % (value, unit))
        value /= 1024
    return "%s B/s" % n


def human_uptime(seconds):
    seconds = int(seconds)
    days, rest = divmod(seconds, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    text = "%02d:%02d:%02d" % (hours, minutes, secs)
    return ("%dd " % days + text) if days else text


def format_report(body, now=None):
    """One readable line for a report body (bytes)."""
    now = now or datetime.datetime.now()
    stamp = now.strftime("%Y-%m-%d %H:%M:%S")
    try:
        r = json.loads(body.decode("utf-8"))
        return ("%s  %s  cpu %.1f%%  mem %.1f%%  disk %.1f%%  in %s  out %s  up %s" % (
            stamp, r["node_id"], r["cpu_usage"], r["mem_usage"], r["disk_usage"],
            human_rate(r["net_in"]), human_rate(r["net_out"]), human_uptime(r["uptime"])))
    except (ValueError, KeyError, TypeError, UnicodeDecodeError) as e:
        return "%s  unreadable report (%s): %r" % (stamp, e.__class__.__name__, body[:200])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        try:
            length = min(int(self.headers.get("Content-Length", "0")), MAX_BODY)
        except ValueError:
            length = 0
        body = self.rfile.read(length) if length > 0 else b""
        self.send_response(204)
        self.end_headers()
        print(format_report(body), flush=True)

    def do_GET(self):
        self.send_response(204)
        self.end_headers()

    def log_message(self, fmt, *args):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args(argv)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    print("collector listening on http://%s:%d/" % (args.host, server.server_address[1]),
          flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
