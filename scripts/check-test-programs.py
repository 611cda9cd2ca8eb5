#!/usr/bin/env python3
"""Checks that every test's folder names the programs
the test starts in its PROGRAMS list (miroz_folder_tests, cmake/Miroz.cmake),
so that building the test builds them instead of leaving it to run a stale
copy.

The configure step writes the lists to <build>/test-programs.txt, one line
each:

    program <target> <file name>     a program a test may start
    test <source> <target>...        a test file (unit, daemon or e2e) and the
                                     programs its folder lists (COMMANDS
                                     expanded), the source relative to ROOT

A test starts the programs its source and the test helpers it includes name
as a path's last part or as a whole word in quotes: "/cm/Miroz_negotiator",
"commands/mzq", bin + "mzspawn", {"mzsubmit", ...}; not "mzq: 2512-..." or a
name inside a word. A unit test's own source (not *_daemon_test or
*_e2e_test) starts only what it names as a path's last part
(MIROZ_BINARY_DIR "/master/mz_fake_daemon"): there a quoted word is mostly
a message text or an argv[0] handed to a function under test; the helpers it
includes are read as for any test. Comment lines are skipped. A test helper
is a header
under a testing/ folder, or one that only tests, benchmarks and other test
helpers include; production headers are not read.

Prints each program a test starts that its folder does not list, with the
file that names it; exits 1 if any.

Usage: check-test-programs.py ROOT MANIFEST
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
COMMENT_LINE = re.compile(r"(?m)^[ \t]*//.*$")
TEST_SOURCE = re.compile(r"_(test|bench)\.(cpp|c)$")
NOT_UNIT = re.compile(r"_(daemon|e2e)_test\.(cpp|c)$")
SOURCE = re.compile(r"\.(h|hpp|cpp|c)$")
SKIP_DIRS = {".git", "node_modules"}


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_manifest(path):
    programs, tests = {}, []
    for line in read(path).splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "program" and len(parts) == 3:
            programs[parts[2]] = parts[1]
        elif parts[0] == "test" and len(parts) >= 2:
            tests.append((parts[1], set(parts[2:])))
        else:
            raise SystemExit("test programs: unreadable line in %s: %s" % (path, line))
    return programs, tests


def project_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames
                       if d not in SKIP_DIRS and not d.startswith("build")]
        for name in filenames:
            if SOURCE.search(name):
                yield os.path.join(dirpath, name)


class Includes:
    """The project's include graph, resolved as the build resolves it: beside
    the including file, then from the include roots."""

    def __init__(self, root):
        self.roots = [root, os.path.join(root, "platform"), os.path.join(root, "lib")]
        self.of = {}
        self.by = {}
        for f in project_files(root):
            text = read(f)
            found = []
            for inc in INCLUDE.findall(text):
                r = self.resolve(f, inc)
                if r:
                    found.append(r)
                    self.by.setdefault(r, set()).add(f)
            self.of[f] = found
        self.helpers = self.find_helpers()

    def resolve(self, cur, inc):
        for d in [os.path.dirname(cur)] + self.roots:
            p = os.path.normpath(os.path.join(d, inc))
            if os.path.isfile(p):
                return p
        return None

    def find_helpers(self):
        helpers = {h for h in self.by if "/testing/" in h}
        changed = True
        while changed:
            changed = False
            for h, users in self.by.items():
                if h in helpers or h.endswith((".cpp", ".c")):
                    continue
                if all(TEST_SOURCE.search(u) or u in helpers for u in users):
                    helpers.add(h)
                    changed = True
        return helpers

    def closure(self, test):
        seen, todo = set(), [test]
        while todo:
            f = todo.pop()
            if f in seen:
                continue
            seen.add(f)
            todo.extend(i for i in self.of.get(f, ()) if i in self.helpers)
        return seen


def started(text, pattern):
    return set(pattern.findall(COMMENT_LINE.sub("", text)))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1])
        return 2
    root, manifest = os.path.abspath(argv[1]), argv[2]
    programs, tests = read_manifest(manifest)
    if not programs or not tests:
        print("test programs: %s lists no programs or no tests" % manifest)
        return 1
    names = sorted(programs, key=len, reverse=True)
    alternatives = "|".join(re.escape(n) for n in names)
    pattern = re.compile(r'(?<=[/"])(' + alternatives + r')(?=["\s])')
    path_only = re.compile(r'(?<=/)(' + alternatives + r')(?=["\s])')
    includes = Includes(root)
    missing = []
    for source, listed in tests:
        test = os.path.join(root, source)
        if not os.path.isfile(test):
            missing.append("%s: the test file is gone (configure again)" % source)
            continue
        for f in sorted(includes.closure(test)):
            unit_own = f == test and not NOT_UNIT.search(test)
            for name in sorted(started(read(f), path_only if unit_own else pattern)):
                target = programs[name]
                if target not in listed:
                    where = os.path.relpath(f, root)
                    via = "" if f == test else " (named in %s)" % where
                    missing.append("%s: starts %s, which its folder's PROGRAMS does not list%s"
                                   % (source, target, via))
    for m in sorted(set(missing)):
        print(m)
    if missing:
        return 1
    print("test programs: %d tests, each program they start is listed"
          % len(tests))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
