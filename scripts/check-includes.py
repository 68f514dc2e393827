#!/usr/bin/python3
"""Fails when production code includes a folder that the README's source map does not allow.

The layering of the tree (libraries first, programs last, arrows down only) is
written once, as the "Source map" table of README.md: each folder, what it
holds, and the folders its code may include. This check holds the code to it,
so that an include that reaches across or up the layers fails here rather
than surfacing later as a link edge nobody meant:

  - every `#include "..."` line of production code (project headers, named
    from the top of the tree; <system> headers are not the map's business)
    joins the folder of the including file to the folder of the header, each
    the nearest map row above the file; within one row anything goes;
  - an edge passes when the including row lists the included row under "may
    include", or when the file and the header are a pair of the map's
    exceptions table, which gives the reason; an exception that matches no
    include any more fails too, so the list does not outlive its reason;
  - production code never includes test code;
  - the map itself must be sound: each row a folder of the tree, each folder
    it lists a row, no cycle among the rows, and a row of its own for every
    folder with a CMakeLists.txt and production sources.

Test code is not checked (its rows say "any folder"): the folders tests/ and
bench/ and any folder named fuzz, testclient, testdata, testing, showcase or
e2e, and, anywhere else, the files whose name has a word starting with "test"
or "uitest" (foo_test.cpp, foo_uitest.cpp, foo_testutil.h, test_hex.h).
Test code may include production code and other test code freely: what it
links is the test binary's business.

    check-includes.py [--readme README.md] [--root DIR]
"""

import argparse
import os
import re
import sys

SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp|inc|ipp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TEST_DIRS = {"tests", "bench", "fuzz", "testclient", "testdata", "testing", "showcase", "e2e"}
TEST_NAME = re.compile(r"(^|[_-])(ui)?test")
ANY = "any folder"


def is_test(path):
    parts = path.split("/")
    return bool(TEST_DIRS.intersection(parts[:-1])) or bool(TEST_NAME.search(parts[-1]))


def table_rows(lines, start):
    """The cells of each body row of the Markdown table that starts at or
    after `start`, and the index after it."""
    i = start
    while i < len(lines) and not lines[i].lstrip().startswith("|"):
        if lines[i].startswith("#"):
            return [], [], i
        i += 1
    rows = []
    while i < len(lines) and lines[i].lstrip().startswith("|"):
        rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
        i += 1
    if len(rows) < 2:
        return [], [], i
    head = [c.lower() for c in rows[0]]
    return head, rows[2:], i


def names(cell):
    """The backticked names of a cell, which must hold nothing else but
    commas; "nothing" is the empty list."""
    found = re.findall(r"`([^`]+)`", cell)
    rest = re.sub(r"`[^`]+`", "", cell).replace(",", "").strip()
    if rest and not (rest == "nothing" and not found):
        return None
    return found


def read_map(readme):
    """(allowed includes by row folder, exceptions as {(file, header): reason})."""
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index("## Source map")
    except ValueError:
        sys.exit(readme + ': no "## Source map" section')
    head, rows, end = table_rows(lines, start + 1)
    if head[:3] != ["folder", "holds", "may include"]:
        sys.exit(readme + ": the source map's table has no folder | holds | may include columns")
    allowed = {}
    for cells in rows:
        folder = names(cells[0])
        if not folder or len(folder) != 1 or len(cells) != 3:
            sys.exit("%s: a source map row that names no single folder: | %s |" % (readme, " | ".join(cells)))
        listed = None if cells[2] == ANY else names(cells[2])
        if listed is None and cells[2] != ANY:
            sys.exit("%s: the may-include cell of %s lists something but backticked folders: %s" %
                     (readme, folder[0], cells[2]))
        if folder[0] in allowed:
            sys.exit("%s: %s has two rows" % (readme, folder[0]))
        allowed[folder[0]] = listed
    exceptions = {}
    head, rows, _ = table_rows(lines, end)
    if head:
        if head[:3] != ["file", "includes", "reason"]:
            sys.exit(readme + ": the source map's exceptions table has no file | includes | reason columns")
        for cells in rows:
            pair = (names(cells[0]), names(cells[1]))
            if len(cells) != 3 or not all(p and len(p) == 1 for p in pair) or not cells[2]:
                sys.exit("%s: an exception needs one file, one header and a reason: | %s |" %
                         (readme, " | ".join(cells)))
            exceptions[(pair[0][0], pair[1][0])] = cells[2]
    return allowed, exceptions


def row_of(path, allowed):
    """The nearest map row at or above the folder of `path`."""
    folder = os.path.dirname(path)
    while folder and folder not in allowed:
        folder = os.path.dirname(folder)
    return folder or None


def cycle(allowed):
    """One cycle among the rows' may-include edges, or None."""
    state, stack = {}, []

    def visit(row):
        state[row] = "open"
        stack.append(row)
        for nxt in allowed.get(row) or []:
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[row] = "done"
        return None

    for row in sorted(allowed):
        if row not in state:
            found = visit(row)
            if found:
                return found
    return None


def sources(root):
    """Every source file below `root` (relative, with "/"), and the folders
    that hold a CMakeLists.txt."""
    files, modules = [], set()
    for folder, dirs, names_ in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        rel = "" if rel == "." else rel
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and not (rel == "" and d == "build"))
        if "CMakeLists.txt" in names_ and rel:
            modules.add(rel)
        files.extend((rel + "/" + n).lstrip("/") for n in sorted(names_) if SOURCE.search(n))
    return files, modules


def check_map(allowed, root, files, modules):
    problems = []
    for row, listed in sorted(allowed.items()):
        if not os.path.isdir(os.path.join(root, row)):
            problems.append("the source map names a folder that is not there: " + row)
        if listed is None and not is_test(row + "/"):
            problems.append("a production folder may include any folder: " + row)
        for other in listed or []:
            if other not in allowed:
                problems.append("%s may include %s, which has no row" % (row, other))
    production = {os.path.dirname(f) for f in files if not is_test(f)}
    for module in sorted(modules & production):
        if module not in allowed:
            problems.append("a folder with production sources has no row of its own: " + module)
    loop = cycle(allowed)
    if loop:
        problems.append("the source map's rows include each other: " + " -> ".join(loop))
    return problems


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", default=os.path.join(here, "README.md"))
    parser.add_argument("--root", default=here)
    o = parser.parse_args()
    allowed, exceptions = read_map(o.readme)
    files, modules = sources(o.root)
    failures = check_map(allowed, o.root, files, modules)
    used, checked, lines = set(), 0, 0
    for path in files:
        if is_test(path):
            continue
        checked += 1
        source = row_of(path, allowed)
        if source is None:
            failures.append("%s: in no folder of the source map" % path)
            continue
        with open(os.path.join(o.root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                lines += 1
                header = m.group(1)
                if not os.path.isfile(os.path.join(o.root, header)):
                    local = os.path.normpath(os.path.join(os.path.dirname(path), header)).replace(os.sep, "/")
                    if not os.path.isfile(os.path.join(o.root, local)):
                        failures.append('%s:%d: "%s" is no file of the tree' % (path, number, header))
                        continue
                    header = local
                if (path, m.group(1)) in exceptions:
                    used.add((path, m.group(1)))
                    continue
                target = row_of(header, allowed)
                if is_test(header):
                    failures.append('%s:%d: production code includes test code "%s"' % (path, number, m.group(1)))
                elif target is None:
                    failures.append('%s:%d: "%s" is in no folder of the source map' % (path, number, m.group(1)))
                elif target != source and target not in (allowed[source] or []):
                    failures.append('%s:%d: %s includes %s ("%s"), which the source map does not allow' %
                                    (path, number, source, target, m.group(1)))
    for path, header in sorted(set(exceptions) - used):
        failures.append('an exception of the source map matches no include: %s includes "%s"' % (path, header))
    for f in failures:
        print(f, file=sys.stderr)
    if checked == 0:
        sys.exit("no production source found below " + o.root)
    print("%d include lines of %d production files checked against %d folders, %d exceptions" %
          (lines, checked, len(allowed), len(exceptions)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
