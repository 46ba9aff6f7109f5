"""Short soak: the test binary for about 2,000 cycles against a hostile
server (bodies, redirect loops and bad Locations, resets, silence, endless
bodies, 100 KB of header lines, garbage) and a proc root that turns to
garbage, huge lines, FIFOs or nothing from one cycle to the next. The probe
must keep reporting within its limits, print nothing, keep every report
well-formed and keep its memory and descriptors flat. The long form is
blackbox/soak.py, run by hand."""

import io
import os
import unittest

from soak import Soak, print_figures
from support import AGENT_TEST, EMULATED, EMULATED_REASON, needs

CYCLES = int(os.environ.get("QORVA_SOAK_CYCLES", "2000"))


@needs(os.path.exists(AGENT_TEST), "test binary not built: " + AGENT_TEST)
@unittest.skipIf(EMULATED, "2,000 cycles take too long, and the memory and descriptors "
                 "measured are the emulator's: " + EMULATED_REASON)
class ShortSoak(unittest.TestCase):
    def test_hostile_server_and_proc_files(self):
        f = Soak(CYCLES, binary=AGENT_TEST, request_ms=100).run()
        text = io.StringIO()
        print_figures(f, text)
        print(text.getvalue())  # the figures stay in the CTest log
        self.assertEqual(f["failures"], [], text.getvalue())
        self.assertGreaterEqual(f["cycles"], CYCLES)


if __name__ == "__main__":
    unittest.main()
