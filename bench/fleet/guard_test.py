#!/usr/bin/env python3
"""The fleet benchmark's one check, shown to fire: fleet.py run against a
stand-in collector that answers 204 to every report but stores the first
host's reports under the second host, so that the store holds as many rows
as there were 204s while one host's acknowledged reports are missing. The
benchmark must fail and name the host; the row totals alone would pass.

  guard_test.py BUILD_DIR    (the stand-in is this script, given --listen and --db)
"""
import argparse
import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))


def serve(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen")
    ap.add_argument("--db")
    args, _ = ap.parse_known_args(argv)
    db = sqlite3.connect(args.db.removeprefix("sqlite:"), isolation_level=None,
                         check_same_thread=False)
    db.executescript("CREATE TABLE nodes (id INTEGER PRIMARY KEY, node_id TEXT UNIQUE);"
                     "CREATE TABLE reports (node INTEGER NOT NULL, t INTEGER NOT NULL);")
    lock = threading.Lock()
    order = []  # node IDs in the order first seen

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            node = json.loads(self.rfile.read(int(self.headers["Content-Length"])))["node_id"]
            with lock:
                if node not in order:
                    order.append(node)
                    db.execute("INSERT INTO nodes (node_id) VALUES (?)", (node,))
                stored = order[1] if node == order[0] and len(order) > 1 else node
                db.execute("INSERT INTO reports SELECT id, 0 FROM nodes WHERE node_id = ?",
                           (stored,))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    host, port = args.listen.rsplit(":", 1)
    http.server.ThreadingHTTPServer((host, int(port)), Handler).serve_forever()


def main():
    if "--listen" in sys.argv:
        return serve(sys.argv[1:])
    build_dir = sys.argv[1]
    r = subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "fleet.py"),
                        "--build-dir", build_dir, "--collector", os.path.abspath(__file__),
                        "--scenarios", "idle5", "--connections", "20", "--seconds", "11"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(r.stdout)
    if r.returncode != 1 or "FAIL: idle5: 1 hosts have fewer rows than 204s" not in r.stdout:
        print(f"expected the benchmark to fail on one host's missing rows (status {r.returncode})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
