#!/usr/bin/env python3
"""The test-programs check fails on a program a test or a test helper it
includes names and its folder leaves out, and passes once the list has it;
production headers, comments and message texts start nothing, nor a unit
test's own quoted words."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAMS = ["Miroz_negotiator", "mzq", "mzsubmit", "mzspawn", "mzspawn.stdio", "mzcancel",
            "mzhold", "mzprio"]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def run(root, listed, unit_listed=("mzhold", "mzprio")):
    manifest = os.path.join(root, "build", "test-programs.txt")
    lines = ["program %s %s" % (p, p) for p in PROGRAMS]
    lines.append("program mzzbridge libmzzbridge.so")
    lines.append("test cm/daemon/Peer_daemon_test.cpp " + " ".join(listed))
    lines.append("test cm/daemon/Retry_test.cpp " + " ".join(unit_listed))
    write(root, "build/test-programs.txt", "\n".join(lines) + "\n")
    return subprocess.run([sys.executable, os.path.join(HERE, "check-test-programs.py"), root,
                           manifest], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "cm/daemon/Peer_daemon_test.cpp",
              '#include "testing/Cluster.h"\n'
              '#include "cm/daemon/PeerHelper.h"\n'
              '#include "coremz/net/Names.h"\n'
              'const std::string neg = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";\n'
              '// runs "mzhold" too\n'
              'EXPECT_TRUE(found(out, "mzprio: 2512-001 no such job"));\n')
        # A test helper under testing/: a list of commands and a path built
        # from a directory.
        write(root, "platform/testing/Cluster.h",
              'const char *cmds[] = {"commands/mzq", "mzsubmit"};\n'
              'std::string spawn = bin + "mzspawn.stdio";\n')
        # A header only tests include is a test helper too.
        write(root, "cm/daemon/PeerHelper.h", 'std::string lib = dir + "/libmzzbridge.so";\n')
        # A production header: its names are no programs a test starts.
        write(root, "platform/coremz/net/Names.h", 'const char *killer = "mzcancel";\n')
        write(root, "platform/coremz/net/Names.cpp", '#include "coremz/net/Names.h"\n')
        # A unit test: it runs what it names as a path; its quoted words are
        # message texts and argv[0]s, but its helpers' are read as usual.
        write(root, "cm/daemon/Retry_test.cpp",
              '#include "cm/daemon/RetryHelper.h"\n'
              'const std::string hold = MIROZ_BINARY_DIR "/commands/mzhold";\n'
              'const char *argv[] = {"mzq", nullptr};\n'
              'EXPECT_EQ(text, "mzprio: 2512-001 no such job");\n'
              'print("%s", "mzcancel");\n')
        write(root, "cm/daemon/RetryHelper.h", 'std::string prio = bin + "mzprio";\n')

        complete = ["Miroz_negotiator", "mzq", "mzsubmit", "mzspawn.stdio", "mzzbridge"]
        ok = run(root, complete)
        if ok.returncode != 0:
            failures.append("a complete list fails:\n" + ok.stdout + ok.stderr)
        cases = [
            ("mzq", "Miroz_negotiator mzsubmit mzspawn.stdio mzzbridge", "platform/testing/Cluster.h"),
            ("mzspawn.stdio", "Miroz_negotiator mzq mzsubmit mzzbridge", "platform/testing/Cluster.h"),
            ("mzzbridge", "Miroz_negotiator mzq mzsubmit mzspawn.stdio", "cm/daemon/PeerHelper.h"),
            ("Miroz_negotiator", "mzq mzsubmit mzspawn.stdio mzzbridge", None),
        ]
        for program, listed, helper in cases:
            r = run(root, listed.split())
            want = "cm/daemon/Peer_daemon_test.cpp: starts %s," % program
            if r.returncode != 1 or want not in r.stdout:
                failures.append("%s left out: want %r, got (%d):\n%s%s"
                                % (program, want, r.returncode, r.stdout, r.stderr))
            elif helper and ("named in %s" % helper) not in r.stdout:
                failures.append("%s left out: the helper %s is not named:\n%s"
                                % (program, helper, r.stdout))
            elif len(r.stdout.strip().splitlines()) != 1:
                failures.append("%s left out: more than one line:\n%s" % (program, r.stdout))
        unit_cases = [
            ("mzhold", "mzprio", None),
            ("mzprio", "mzhold", "cm/daemon/RetryHelper.h"),
        ]
        for program, listed, helper in unit_cases:
            r = run(root, complete, listed.split())
            want = "cm/daemon/Retry_test.cpp: starts %s," % program
            if r.returncode != 1 or want not in r.stdout:
                failures.append("unit test, %s left out: want %r, got (%d):\n%s%s"
                                % (program, want, r.returncode, r.stdout, r.stderr))
            elif helper and ("named in %s" % helper) not in r.stdout:
                failures.append("unit test, %s left out: the helper %s is not named:\n%s"
                                % (program, helper, r.stdout))
            elif len(r.stdout.strip().splitlines()) != 1:
                failures.append("unit test, %s left out: more than one line:\n%s"
                                % (program, r.stdout))
        # The test file itself gone: the manifest is stale.
        os.remove(os.path.join(root, "cm/daemon/Peer_daemon_test.cpp"))
        gone = run(root, complete)
        if gone.returncode != 1 or "the test file is gone" not in gone.stdout:
            failures.append("a test file that is gone passes:\n" + gone.stdout + gone.stderr)
    for f in failures:
        print(f)
    if failures:
        return 1
    print("test programs check: catches the programs left out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
