#!/usr/bin/env python3
"""Fails when two private functions of one name would meet as overloads in a library batch.

    batch_names.py <manifest> <top>

A library batch includes several sources into one translation unit, so their anonymous namespaces
and file-scope statics merge. Two private types or variables of one name stop the compile, and so
do two functions of one signature; two functions of one name and different parameters compile
and quietly become overloads, where a call in one source may pick the other source's function.
This finds the private functions (defined or declared in an anonymous namespace, or static at
namespace scope) of every source of each batch in the manifest (lines of
`<object> <target> <source> ...`, sources relative to <top>) and names each name that two sources
of one batch share. Test sources (`*_test.cpp`) are skipped: their batches compile copies whose
anonymous namespaces are renamed per file; so are generated sources (`+build/...`), and
functions whose first parameter is a tag type (`describe(tag_t<T>)`), which only that type picks.
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
LITERAL_START = re.compile(r"[/R\"']")
NOT_NAMES = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "noexcept", "alignas",
             "static_assert", "requires", "throw", "catch", "typeid"}


def blank_literals(text):
    """The text with comments, string and character literals blanked (lines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", "", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            # Up to the next character that may open a comment or a literal, in one piece.
            m = LITERAL_START.search(text, i + 1)
            j = n if m is None else m.start()
            out.append(text[i:j])
            i = j
    return "".join(out)


def private_functions(text):
    """{name: line} of the functions a source keeps private to itself."""
    text = blank_literals(text)
    # Preprocessor lines, with their continuations, are no part of any statement.
    text = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: "\n" * m.group(0).count("\n"), text)
    found = {}
    # A stack of scopes: "anon" or "named" namespaces, and "other" braces (bodies, classes, inits).
    scopes = []
    statement = ""
    statement_line = 1
    line = 1
    parens = 0
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        at_namespace = all(s != "other" for s in scopes)
        in_anon = "anon" in scopes
        if c == "\n":
            line += 1
        if c == "{":
            head = statement.strip()
            if parens == 0 and re.fullmatch(r"(inline\s+)?namespace", head):
                scopes.append("anon")
            elif parens == 0 and re.fullmatch(r"(inline\s+)?namespace\s+[\w:]+", head):
                scopes.append("named")
            else:
                if at_namespace and parens == 0:
                    note(found, head, in_anon, statement_line)
                scopes.append("other")
            statement = ""
            i += 1
            continue
        if c == "}":
            if scopes:
                scopes.pop()
            statement = ""
            i += 1
            continue
        if c == "(":
            parens += 1
        elif c == ")":
            parens = max(0, parens - 1)
        if c == ";" and parens == 0:
            if at_namespace:
                note(found, statement.strip(), in_anon, statement_line)
            statement = ""
            i += 1
            continue
        if not statement.strip() and not c.isspace():
            statement_line = line
        statement += c
        i += 1
    return found


def note(found, head, in_anon, line):
    """Records the function that a namespace-scope statement declares, if it is a private one."""
    head = re.sub(r"^(template\s*<[^;{]*?>\s*)+", "", head)
    if not head or head.startswith(("#", "using", "typedef", "friend", "extern")):
        return
    if not in_anon and not re.match(r"(\[\[[^\]]*\]\]\s*)*(inline\s+|constexpr\s+)*static\b", head):
        return
    paren = head.find("(")
    if paren < 0 or "=" in re.sub(r"\boperator\s*\S+", "", head[:paren]):
        return
    before = head[:paren].rstrip()
    m = re.search(r"(operator\s*\S+|[A-Za-z_]\w*)$", before)
    if not m or m.group(1) in NOT_NAMES:
        return
    name = re.sub(r"\s+", "", m.group(1))
    # Overloads on a tag type (a record's describe(tag_t<T>)) are chosen by that type alone.
    if re.match(r"\(\s*(\w+::)*tag_t<", head[paren:]):
        return
    # A qualified name defines a member or a function declared elsewhere.
    if before[: m.start()].endswith("::"):
        return
    # A type and a name before it: a declaration, not a call or a cast.
    if not IDENT.search(before[: m.start()]) and not name.startswith("operator"):
        return
    found.setdefault(name, line)


def main(manifest, top):
    cache = {}
    problems = []
    with open(manifest) as f:
        batches = [line.split()[2:] for line in f if line.strip()]
    for sources in batches:
        sources = [s for s in sources if not s.endswith("_test.cpp") and not s.startswith("+build/")]
        if len(sources) < 2:
            continue
        seen = {}
        for src in sources:
            if src not in cache:
                with open(f"{top}/{src}", encoding="utf-8", errors="replace") as f:
                    cache[src] = private_functions(f.read())
            for name, line in cache[src].items():
                if name in seen and seen[name][0] != src:
                    first, first_line = seen[name]
                    problems.append(f"{top}/{src}:{line}: error: private function '{name}' is also private to "
                                    f"{first}:{first_line}, which compiles in the same batch; the two would meet "
                                    "as overloads: rename one")
                else:
                    seen.setdefault(name, (src, line))
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
