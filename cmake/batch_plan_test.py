#!/usr/bin/env python3
"""Cases of cmake/batch_plan.py, which writes the batch plan from a measured build (run by scripts/check)."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_plan  # noqa: E402


class TestCut(unittest.TestCase):
    def test_fewest_runs_then_least_cost(self):
        cases = [
            # costs alone, share, goal, run lengths
            ([60, 50, 10, 10], 0.85, 76.5, [1, 3]),
            ([30, 30, 30, 30], 0.5, 50, [2, 2]),
            ([30, 30, 30, 30], 0.5, 40, [1, 1, 1, 1]),
            ([80, 20], 0.3, 70, [1, 1]),  # the heavy one alone passes the goal: nothing better
            ([10, 10, 10, 70, 20], 0.3, 76.5, [3, 2]),
        ]
        for costs, share, goal, lengths in cases:
            with self.subTest(costs=costs, goal=goal):
                self.assertEqual(batch_plan.cut(costs, share, goal), lengths)

    def test_shown_share_is_bounded(self):
        self.assertAlmostEqual(batch_plan.shown_share([60, 40], 80), 0.5)
        self.assertEqual(batch_plan.shown_share([60, 40], 50), 0.1)  # took less than its heaviest
        self.assertEqual(batch_plan.shown_share([60, 40], 200), 1.0)
        self.assertEqual(batch_plan.shown_share([60], 70), 1.0)


class TestPlan(unittest.TestCase):
    FILES = {
        "manifest": "a/x.o t_tests a/one_test.cpp a/two_test.cpp\n"
                    "a/y.o t a/b.cpp a/c.cpp a/d.cpp\n"
                    "a/z.o t a/heavy.cpp\n"
                    "g/p.o proto ../build/gen/p.pb.cpp\n"
                    "a/new.o t a/new.cpp\n",
        # the last line of an object counts; a/new.o was never built
        "times": "9.0 1.0 a/y.o\n3.2 0.5 a/x.o\n6.0 0.5 a/y.o\n11.0 1.0 a/z.o\n3 0 g/p.o\n",
        "costs": "# comment\n30 a/one_test.cpp\n30 a/two_test.cpp\n50 a/b.cpp\n50 a/c.cpp\n12 a/d.cpp\n"
                 "110 a/heavy.cpp\n",
    }

    def run_plan(self, files):
        d = tempfile.mkdtemp()
        for name, text in files.items():
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        out = os.path.join(d, "plan")
        r = subprocess.run([sys.executable, batch_plan.__file__, *(os.path.join(d, n) for n in files), out,
                            "--limit", "6"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "1 batches over 6 CPU-s cut\n")
        return [l for l in open(out).read().splitlines() if not l.startswith("#")]

    def test_plan_file(self):
        # a/y took 6.5 s: its sources' share is (65-50)/62; cut into b | c d, within 5.4 s each
        self.assertEqual(self.run_plan(self.FILES), [
            "t 50 a/b.cpp",
            "t 53 a/c.cpp a/d.cpp",
            "t 120 a/heavy.cpp",
            "t_tests 37 a/one_test.cpp a/two_test.cpp",
        ])

    def test_costs_on_another_scale_give_the_same_plan(self):
        doubled = "".join(f"{int(w[0]) * 2} {w[1]}\n" if w[0].isdigit() else line
                          for line in self.FILES["costs"].splitlines(keepends=True) for w in [line.split()])
        self.assertEqual(self.run_plan({**self.FILES, "costs": doubled}),
                         self.run_plan(self.FILES))


if __name__ == "__main__":
    unittest.main()
