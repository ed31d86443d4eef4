#!/usr/bin/env python3
"""Cases of cmake/test_batch.py, the copy step of the test batches (run by scripts/check)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_batch.py")

GOOD = """#include "x/y.h"

namespace x {
namespace {

using namespace std::chrono_literals;
int helper() { return 1; }

}  // namespace

namespace {
TEST(Y, Z) { EXPECT_EQ(helper(), 1); }
}  // namespace
}  // namespace x
"""


class TestBatchCopy(unittest.TestCase):
    def run_on(self, text, name="velmora_tu_x"):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        source = os.path.join(self.dir, "a_test.cpp")
        copy = os.path.join(self.dir, "out", "a_test.cpp")
        with open(source, "w") as f:
            f.write(text)
        run = subprocess.run([sys.executable, SCRIPT, source, copy, name, "../a_test.cpp"], capture_output=True, text=True)
        out = open(copy).read() if os.path.exists(copy) else None
        return run, out, source, copy

    def test_names_each_anonymous_namespace_and_keeps_lines(self):
        run, out, source, _ = self.run_on(GOOD)
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = out.split("\n")
        self.assertEqual(lines[0], '#line 1 "../a_test.cpp"')
        self.assertEqual(lines[1:], GOOD.replace("namespace {", "namespace velmora_tu_x {").split("\n"))

    def test_unchanged_copy_is_not_rewritten(self):
        run, _, source, copy = self.run_on(GOOD)
        os.utime(copy, (1, 1))
        subprocess.run([sys.executable, SCRIPT, source, copy, "velmora_tu_x", "../a_test.cpp"], check=True)
        self.assertEqual(os.stat(copy).st_mtime, 1)

    def test_refuses_what_would_leak_into_the_next_source(self):
        cases = [
            ("using namespace std;\n" + GOOD, "a using-directive"),
            (GOOD + "#define CHECKED 1\n", "a macro"),
            ("static int count = 0;\n" + GOOD, "a static declaration"),
            ("namespace x { namespace { int a; }  }\n", "not written as a line of its own"),
            ("namespace x {\nnamespace {\nint a;\n}\n", "without its closing"),
        ]
        for text, what in cases:
            with self.subTest(what=what):
                run, out, source, _ = self.run_on(text)
                self.assertEqual(run.returncode, 1)
                self.assertIn(what, run.stderr)
                self.assertIn(source + ":", run.stderr)
                self.assertIsNone(out)

    def test_indented_directives_and_comments_pass(self):
        text = "int f() {\n  using namespace std;\n  return 0;\n}\n// namespace { in a comment\n"
        run, out, _, _ = self.run_on(text)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("  using namespace std;", out)


if __name__ == "__main__":
    unittest.main()
