"""scripts/check-layers on small trees: which includes it refuses, and what it says."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "QORVA_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "check-layers")

# Headers every case's tree holds.
HEADERS = ["base/result.h", "metrics/common/text.h", "metrics/cpu/cpu.h", "metrics/mem/mem.h",
           "http/client.h", "confine/confine.h", "probe/report.h", "testing/testing.h"]

# (file, its text, None when it keeps to the layering, else a text the
# refusal must hold)
CASES = [
    ("metrics/mem/mem.cpp", '#include "metrics/common/text.h"\n#include "base/result.h"\n', None),
    ("metrics/mem/mem.cpp", '#include "probe/report.h"\n',
     'metrics/mem/mem.cpp:1: #include "probe/report.h" (probe/report.h): metrics/mem may include '
     "only base, metrics/common, metrics/mem, not probe"),
    # A relative include is resolved before it is judged.
    ("metrics/mem/mem.cpp", '#include "../../probe/report.h"\n',
     '#include "../../probe/report.h" (probe/report.h)'),
    ("metrics/mem/mem.cpp", '#include "../cpu/cpu.h"\n', "not metrics/cpu"),
    ("metrics/mem/mem.cpp", '\n  #  include <http/client.h>\n',
     "metrics/mem/mem.cpp:2: #include <http/client.h>"),
    ("metrics/common/proc.cpp", '#include "metrics/cpu/cpu.h"\n', "not metrics/cpu"),
    ("http/client.cpp", '#include "metrics/common/text.h"\n', "http may include only"),
    ("probe/report.cpp", '#include "metrics/cpu/cpu.h"\n#include "http/client.h"\n'
     '#include "confine/confine.h"\n', None),
    ("confine/confine.cpp", '#include "http/client.h"\n', "confine may include only base"),
    ("collector/store.cpp", '#include "confine/confine.h"\n#include "base/result.h"\n', None),
    ("collector/store.cpp", '#include "probe/report.h"\n', "collector may include only"),
    ("collector/store.cpp", '#include "metrics/mem/mem.h"\n', "not metrics/mem"),
    # The test helpers: for unit tests of any layer, not for the code.
    ("http/client_test.cpp", '#include "testing/testing.h"\n', None),
    ("http/client.cpp", '#include "testing/testing.h"\n', "not testing"),
    ("bench/b.cpp", '#include "probe/report.h"\n#include "testing/testing.h"\n', None),
    ("fuzz/f.cpp", '#include "probe/report.h"\n', None),
    # System and library headers are not the project's.
    ("base/fd.cpp", "#include <string>\n#include <curl/curl.h>\n#include \"nothere.h\"\n", None),
    ("base/fd.cpp", '#include "../../outside.h"\n', "reaches outside the tree"),
    ("newfolder/x.cpp", '#include "base/result.h"\n', "newfolder/ is in no layer"),
]


class CheckLayers(unittest.TestCase):
    def run_on(self, path, text):
        with tempfile.TemporaryDirectory() as tmp:
            # The tree one level down: "../../outside.h" from base/ exists.
            root = os.path.join(tmp, "tree")
            for name in HEADERS + [path]:
                os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text if name == path else "")
            with open(os.path.join(tmp, "outside.h"), "w"):
                pass
            return subprocess.run([sys.executable, SCRIPT, "--root", root],
                                  capture_output=True, text=True, timeout=60)

    def test_cases(self):
        for path, text, refusal in CASES:
            with self.subTest(path=path, text=text):
                res = self.run_on(path, text)
                if refusal is None:
                    self.assertEqual(res.returncode, 0, res.stderr)
                else:
                    self.assertEqual(res.returncode, 1, res.stdout)
                    self.assertIn(refusal, res.stderr)

    def test_this_tree_keeps_to_the_layering(self):
        res = subprocess.run([sys.executable, SCRIPT, "--root", SOURCE_DIR],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(res.returncode, 0, res.stderr)


if __name__ == "__main__":
    unittest.main()
