#!/usr/bin/env python3
"""Cases of cmake/batch_names.py, the check of the library batches' private names (run by scripts/check)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import batch_names  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "batch_names.py")


class PrivateFunctions(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("anonymous namespace function", "#include <a.h>\n#define M(x) \\\n  x\nnamespace x {\nnamespace {\nint fail(int k) { return k; }\n}  // namespace\n}\n",
             {"fail": 6}),
            ("declaration and template", "namespace {\ntemplate <class T>\nT pick(T a,\n       T b);\n}  // namespace\n",
             {"pick": 2}),
            ("static at namespace scope", "static void helper() {}\nvoid shown() {}\n", {"helper": 1}),
            ("public functions are not private", "namespace x {\nint fail(int k) { return k; }\n}\n", {}),
            ("members and locals are not", "namespace {\nstruct S {\n  int fail(int);\n};\n"
             "int g() {\n  int v = fail(1);\n  return v;\n}\n}  // namespace\n", {"g": 5}),
            ("variables are not", "namespace {\nconstexpr int kLimit = max(1, 2);\nauto f = [](int a) { return a; };\n"
             "}  // namespace\n", {}),
            ("literals and comments hide braces", "namespace {\n// }\nconst char* s = \"{ namespace {\";\n"
             "const char* r = R\"(})\";\nint after() { return 0; }\n}  // namespace\n", {"after": 5}),
            ("a qualified definition is not", "namespace {\nint local();\n}  // namespace\nint Foo::bar() { return 1; }\n",
             {"local": 2}),
            ("operators", "namespace {\nbool operator==(const A&, const A&) { return true; }\n}  // namespace\n",
             {"operator==": 2}),
            ("tag overloads are chosen by their type",
             "namespace {\nconstexpr auto describe(dovek_formats::tag_t<A>) { return 1; }\n}  // namespace\n", {}),
            ("digit separators", "namespace {\nconstexpr int kBig = 1'000'000;\nint h() { return 'x'; }\n}  // namespace\n",
             {"h": 3}),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(batch_names.private_functions(text), want)


class Batches(unittest.TestCase):
    def run_on(self, files, manifest):
        top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, top, True)
        for name, text in files.items():
            with open(os.path.join(top, name), "w") as f:
                f.write(text)
        path = os.path.join(top, "manifest.txt")
        with open(path, "w") as f:
            f.write(manifest)
        return subprocess.run([sys.executable, SCRIPT, path, top], capture_output=True, text=True)

    A = "namespace {\nint fail(int k) { return k; }\n}  // namespace\n"
    B = "namespace {\n\nstd::string fail(std::string m) { return m; }\n}  // namespace\n"

    def test_shared_name_in_one_batch_fails_with_both_places(self):
        r = self.run_on({"a.cpp": self.A, "b.cpp": self.B}, "x.o t a.cpp b.cpp\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("b.cpp:3: error: private function 'fail' is also private to a.cpp:2", r.stderr)

    def test_other_batches_and_tests_pass(self):
        files = {"a.cpp": self.A, "b.cpp": self.B, "a_test.cpp": self.A, "b_test.cpp": self.B}
        r = self.run_on(files, "x.o t a.cpp\ny.o t b.cpp\nz.o u a_test.cpp b_test.cpp\n")
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
