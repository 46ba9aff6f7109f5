"""The release binary's own bound on one exchange, without the test binary's
override: a server that reads the report and never answers has the
connection dropped 60 seconds later, and the next report follows about five
seconds after that (the four-second pause and the one-second CPU reading)."""

import shutil
import time
import unittest

import wire
from support import AGENT, Agent, LoopbackListener, make_proc_root, wait_until

REQUEST_BOUND = 60.0  # seconds, the release default


class SilentFirst(LoopbackListener):
    """Reads requests; the first connection is never answered and the moment
    the client drops it is noted. Later connections get 204."""

    def __init__(self):
        super().__init__()
        self.arrivals = []  # (connection, time.monotonic())
        self.dropped = None
        self.start()

    def _serve(self, conn, number):
        stream = wire.Stream(conn)
        while not self.stopped:
            head = wire.read_request_head(stream, limit=None)
            if head is None:
                return
            try:
                stream.read_exact(head.content_length)
            except EOFError:
                return
            with self.lock:
                self.arrivals.append((number, time.monotonic()))
            if number == 1:
                while not self.stopped and conn.recv(65536):
                    pass
                self.dropped = time.monotonic()
                return
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


class ReleaseRequestBound(unittest.TestCase):

    def test_an_unanswered_report_is_given_up_after_sixty_seconds(self):
        root = make_proc_root()
        self.addCleanup(shutil.rmtree, root, True)
        server = SilentFirst()
        self.addCleanup(server.stop)
        url = "http://127.0.0.1:%d/report" % server.port
        with Agent(["-id", "bound", "-server", url], binary=AGENT, env={"HOST_PROC": root}) as agent:
            self.assertTrue(wait_until(lambda: server.arrivals, 20), "no report arrived")
            asked = server.arrivals[0][1]
            self.assertTrue(wait_until(lambda: server.dropped, REQUEST_BOUND + 30),
                            "the unanswered connection was never dropped")
            held = server.dropped - asked
            self.assertTrue(wait_until(lambda: len(server.arrivals) >= 2, 30),
                            "no report after the dropped one")
            number, second = server.arrivals[1]
            self.assertTrue(agent.running(), agent.stderr)
        self.assertGreater(held, REQUEST_BOUND - 1.5)
        self.assertLess(held, REQUEST_BOUND + 8)
        self.assertEqual(number, 2)
        self.assertGreater(second - server.dropped, 4.0)
        self.assertLess(second - server.dropped, 8.0)


if __name__ == "__main__":
    unittest.main()
