#!/usr/bin/env python3
"""The folder script files cm/ and schedd/ by its maps and by name, mends
includes of the old places anywhere in the tree, changes no other line, and
changes nothing when run again on a tree in order."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", newline="") as f:
        f.write(text)


def read(root, path):
    with open(os.path.join(root, path), newline="") as f:
        return f.read()


def run(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "daemon-folders.py"), root],
                          capture_output=True, text=True)


def git(root, *args):
    subprocess.run(["git", "-C", root, *args], check=True, capture_output=True)


def fail(why, r):
    print(f"{why}\n{r.stdout}{r.stderr}")
    return 1


def main():
    with tempfile.TemporaryDirectory() as root:
        git(root, "init", "-q")
        git(root, "config", "user.email", "t@example.org")
        git(root, "config", "user.name", "t")
        write(root, "cm/cmStep.h", '#include "cm/cm.h"\n')
        write(root, "cm/cmStep.cpp", '#include "cm/cmStep.h"\n// see cm/cmStep.h\nint x;\n')
        write(root, "cm/cmStep_test.cpp", '#include "cm/cmStep.h"\n')
        write(root, "cm/cm.h", '#include "coremz/net/Queue.h"\n')
        write(root, "cm/CMakeLists.txt", "miroz_folder_library(miroz_cm RECURSIVE)\n")
        write(root, "cm/BackfillTestCluster.h", '#include "cm/cm.h"\n')
        write(root, "schedd/Intake.cpp", '#include "cm/cmStep.h"\r\n#include "schedd/QdJob.h"\r\n')
        write(root, "schedd/QdJob.h", '#include "schedd/ScheddCommands.h"\n')
        write(root, "schedd/ScheddCommands.h", "\n")
        write(root, "starter/JobMgr.cpp", '#include "starter/Starter.h"\n#include "starter/StatusMgr.h"\n')
        write(root, "starter/Starter.h", "\n")
        write(root, "starter/JobMgr.h", "\n")
        write(root, "starter/StatusMgr.h", "\n")
        write(root, "starter/testing/FakeStartd.h", '#include "starter/JobMgr.h"\n')
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "flat")
        r = run(root)
        wanted = {
            "cm/state/cmStep.h": '#include "cm/daemon/cm.h"\n',
            "cm/state/cmStep.cpp": '#include "cm/state/cmStep.h"\n// see cm/cmStep.h\nint x;\n',
            "cm/state/cmStep_test.cpp": '#include "cm/state/cmStep.h"\n',
            "cm/daemon/cm.h": '#include "coremz/net/Queue.h"\n',
            "cm/testing/BackfillTestCluster.h": '#include "cm/daemon/cm.h"\n',
            "schedd/Intake.cpp": '#include "cm/state/cmStep.h"\r\n#include "schedd/records/QdJob.h"\r\n',
            "schedd/records/QdJob.h": '#include "schedd/commands/ScheddCommands.h"\n',
            "cm/CMakeLists.txt": "miroz_folder_library(miroz_cm RECURSIVE)\n",
            "starter/managers/JobMgr.cpp":
                '#include "starter/daemon/Starter.h"\n#include "starter/status/StatusMgr.h"\n',
            "starter/testing/FakeStartd.h": '#include "starter/managers/JobMgr.h"\n',
        }
        if r.returncode != 0:
            return fail("the first run failed", r)
        for path, text in wanted.items():
            if not os.path.exists(os.path.join(root, path)) or read(root, path) != text:
                return fail(f"{path} is not as it should be after the first run", r)
        status = subprocess.run(["git", "-C", root, "status", "--porcelain"],
                                capture_output=True, text=True).stdout
        if "cm/cmStep.cpp -> cm/state/cmStep.cpp" not in status:
            return fail("the move was not made with git mv:\n" + status, r)
        git(root, "commit", "-q", "-am", "moved")

        # Another branch's work merged on top: new files in cm/ and
        # includes of the old places.
        write(root, "cm/HardNewPass.cpp", '#include "cm/cmStep.h"\n#include "cm/cm.h"\n')
        write(root, "cm/Unheard.cpp", '#include "cm/state/cmStep.h"\n')
        write(root, "bench/Load.h", '  #  include "cm/cm.h"  // the daemon\n')
        write(root, "starter/StatusMgrSignals.cpp", '#include "starter/StatusMgr.h"\n')
        write(root, "starter/MpichMgrPorts_test.cpp", '#include "starter/JobMgr.h"\n')
        write(root, "starter/FakeSchedd.h", "\n")
        r = run(root)
        if r.returncode != 0:
            return fail("the second run failed", r)
        if read(root, "cm/backfill/HardNewPass.cpp") != (
                '#include "cm/state/cmStep.h"\n#include "cm/daemon/cm.h"\n'):
            return fail("a new file was not filed by its name or its includes not mended", r)
        if read(root, "bench/Load.h") != '  #  include "cm/daemon/cm.h"  // the daemon\n':
            return fail("an include of an old place outside cm/ was not mended", r)
        for path, text in {
                "starter/status/StatusMgrSignals.cpp": '#include "starter/status/StatusMgr.h"\n',
                "starter/managers/MpichMgrPorts_test.cpp": '#include "starter/managers/JobMgr.h"\n',
                "starter/testing/FakeSchedd.h": "\n"}.items():
            if not os.path.exists(os.path.join(root, path)) or read(root, path) != text:
                return fail(f"a new starter file was not filed by its name as {path}", r)
        if read(root, "cm/Unheard.cpp") != '#include "cm/state/cmStep.h"\n':
            return fail("a file that matches no rule did not stay in cm/", r)
        if "left in place: cm/Unheard.cpp" not in r.stdout:
            return fail("the file left in cm/ was not named", r)

        # In order: a third run changes nothing.
        git(root, "add", "-A")
        git(root, "commit", "-q", "-m", "merged")
        r = run(root)
        status = subprocess.run(["git", "-C", root, "status", "--porcelain"],
                                capture_output=True, text=True).stdout
        if r.returncode != 0 or status.strip():
            return fail("a run on a tree in order changed it:\n" + status, r)

        # An include of a file that is nowhere under cm/ is named and fails.
        write(root, "fuzz/f.cpp", '#include "cm/Gone.h"\n')
        r = run(root)
        if r.returncode != 1 or "fuzz/f.cpp:1: cm/Gone.h" not in r.stdout:
            return fail("an include of a missing file was not named", r)
    print("daemon-folders: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
