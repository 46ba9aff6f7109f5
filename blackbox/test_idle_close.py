"""A real server that closes idle connections after 5 seconds, as Apache's
stock KeepAliveTimeout 5 does, against the release binary for a minute.
Reports leave a little more than five seconds apart, so the kept connection
is reused right at the server's idle limit: now and then the POST meets the
server's close and is sent once more on a new connection. No report may be
missing, and the server takes none twice.

The server is Node's http.createServer. Its own keepAliveTimeout (5000 ms
by default) closes a connection only about a second later than it says
(6 s with node 20), which a report every 5 s never meets; so the script
closes a connection itself 5 s after its last answer. On loopback the close
reaches the probe at once, before the next report leaves; across a network
the close and the report cross each other in flight. The script models a
25-ms path: from its idle limit on it takes no request on the connection
(it leaves one that arrives unanswered), and its close reaches the probe
25 ms later."""

import json
import os
import shutil
import subprocess
import threading
import time
import unittest

from support import AGENT, Agent, needs, make_proc_root, wait_until

NODE = shutil.which("node") or shutil.which("nodejs")

# Logs one JSON line per request it has read whole: the connection's number,
# the time, the body, and whether it was taken (answered 204, which keeps
# the connection) or dropped (it came after the idle close).
SERVER_JS = r"""
const http = require('http');
const IDLE_MS = 5000;
const PATH_MS = 25;
let connections = 0;
const server = http.createServer((req, res) => {
  const socket = req.socket;
  clearTimeout(socket.idle);
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const taken = !socket.closing;
    process.stdout.write(JSON.stringify({
      connection: socket.number, at: Date.now() / 1000, taken: taken,
      body: Buffer.concat(chunks).toString('latin1')}) + '\n');
    if (!taken) return;
    res.writeHead(204);
    res.end();
    res.on('finish', () => {
      socket.idle = setTimeout(() => {
        socket.closing = true;
        setTimeout(() => socket.end(), PATH_MS);
      }, IDLE_MS);
    });
  });
});
server.keepAliveTimeout = 0;  // the idle close above instead
server.on('connection', (socket) => { socket.number = ++connections; });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({port: server.address().port}) + '\n');
});
"""

RUN_SECONDS = 62


@needs(NODE is not None, "needs node (nodejs)")
class NodeIdleClose(unittest.TestCase):

    def setUp(self):
        self.proc_root = make_proc_root()
        self.addCleanup(shutil.rmtree, self.proc_root, True)
        self.server = subprocess.Popen([NODE, "-e", SERVER_JS], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")})
        self.addCleanup(self.stop_server)
        self.lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.server.stdout:
            self.lines.append(json.loads(raw))

    def stop_server(self):
        self.server.kill()
        self.server.wait()
        self.reader.join(2)
        self.server.stdout.close()
        self.server.stderr.close()

    def test_every_report_arrives_once_for_a_minute(self):
        self.assertTrue(wait_until(lambda: self.lines, 20), "node did not start")
        url = "http://127.0.0.1:%d/report" % self.lines[0]["port"]
        with Agent(["-id", "idle-close", "-server", url], binary=AGENT,
                   env={"HOST_PROC": self.proc_root}) as agent:
            start = time.monotonic()
            time.sleep(RUN_SECONDS)
            elapsed = time.monotonic() - start
            self.assertTrue(agent.running(), agent.stderr)
        seen = self.lines[1:]
        reports = [r for r in seen if r["taken"]]
        at = [r["at"] for r in reports]
        gaps = [b - a for a, b in zip(at, at[1:])]
        detail = "arrivals %s" % [(round(r["at"] - at[0], 3), r["connection"], r["taken"])
                                  for r in seen]
        # The first report leaves about a second after the start, the
        # others a little more than five seconds apart.
        self.assertGreaterEqual(len(reports), int((elapsed - 1.5) / 5.3) + 1, detail)
        for gap in gaps:
            self.assertGreater(gap, 4.0, "a report was taken twice: " + detail)
            self.assertLess(gap, 8.0, "a report is missing: " + detail)
        # A dropped request is followed at once by the same report, taken.
        for dropped, nxt in zip(seen, seen[1:]):
            if not dropped["taken"]:
                self.assertTrue(nxt["taken"], detail)
                self.assertEqual(nxt["body"], dropped["body"], detail)
                self.assertLess(nxt["at"] - dropped["at"], 1.0, detail)
        for r in reports:
            self.assertEqual(json.loads(r["body"])["node_id"], "idle-close")


if __name__ == "__main__":
    unittest.main()
