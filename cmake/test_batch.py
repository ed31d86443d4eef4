#!/usr/bin/env python3
"""Makes the copy of a test source that its test batch compiles.

    test_batch.py <source> <copy> <namespace> <shown name> [<source> <copy> <namespace> <shown name> ...]

Test sources compile several to one compiler run. Their private names live in anonymous
namespaces, and a batch would merge the anonymous namespaces of all its sources: two helpers of
one name would clash, or worse, one source's overload would quietly win in another. So the copy
names each anonymous namespace after its file: what the source keeps private stays out of reach
of the other sources of its batch. Lines stay those of the source, and the file name (#line) is the
shown name, the source's path relative to the build folder, so diagnostics, debug lines and
__FILE__ point at the source.

What a renamed namespace cannot hold is refused, so that a clash never passes unnoticed: a
using-directive, a macro or a static declaration outside the anonymous namespace would reach the
next source of the batch. Such a source moves the construct into its anonymous namespace, or
compiles alone (source property SKIP_UNITY_BUILD_INCLUSION).
"""
import os
import re
import sys

OPEN = re.compile(r"^namespace \{\s*(//.*)?$")
CLOSE = re.compile(r"^\}  // namespace\s*$")
ANY_ANON = re.compile(r"\bnamespace\s*\{")
LEAKS = [
    (re.compile(r"^using\s+namespace\b"), "a using-directive"),
    (re.compile(r"^#\s*define\b"), "a macro"),
    (re.compile(r"^static\b"), "a static declaration"),
]


def wrap(source, copy, name, shown):
    with open(source, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    problems = []
    out = []
    depth = 0
    for number, line in enumerate(lines, 1):
        if OPEN.match(line):
            depth += 1
            out.append(f"namespace {name} {{")
            continue
        if depth and CLOSE.match(line):
            depth -= 1
        elif ANY_ANON.search(line) and not line.lstrip().startswith("//"):
            problems.append((number, "an anonymous namespace not written as a line of its own"))
        elif not depth:
            for pattern, what in LEAKS:
                if pattern.match(line):
                    problems.append((number, f"{what} outside the anonymous namespace"))
        out.append(line)
    if depth:
        problems.append((len(lines), "an anonymous namespace without its closing '}  // namespace' line"))
    if problems:
        for number, what in problems:
            print(f"{source}:{number}: error: {what} would reach the other sources of its test batch; "
                  "move it into the anonymous namespace or set SKIP_UNITY_BUILD_INCLUSION on the source",
                  file=sys.stderr)
        return False
    text = f'#line 1 "{shown}"\n' + "\n".join(out)
    try:
        with open(copy, encoding="utf-8", errors="surrogateescape") as f:
            if f.read() == text:
                return True
    except OSError:
        pass
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with open(copy + ".tmp", "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)
    os.replace(copy + ".tmp", copy)
    return True


def main():
    args = sys.argv[1:]
    ok = True
    for i in range(0, len(args) - 3, 4):
        ok = wrap(*args[i : i + 4]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
