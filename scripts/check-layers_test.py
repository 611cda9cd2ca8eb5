#!/usr/bin/env python3
"""The layer check catches an include that goes upward and passes a clean tree:
the core library's layers and the daemons' folders; no daemon may keep a list
of known upward includes."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


def run(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "check-layers.py"), root],
                          capture_output=True, text=True)


def main():
    with tempfile.TemporaryDirectory() as root:
        write(root, "platform/coremz/runtime/Lock.h", '#include "coremz/runtime/Other.h"\n')
        write(root, "platform/coremz/net/Queue.h", '#include "coremz/wire/Stream.h"\n#include "util/List.h"\n')
        write(root, "platform/coremz/net/Queue_test.cpp", '#include "coremz/frame/Daemon.h"\n')
        write(root, "lib/util/List.h", '#include "coremz/runtime/Lock.h"\n')
        write(root, "cm/state/cmStep.h", '#include "cm/state/cmJob.h"\n#include "coremz/model/Step.h"\n')
        write(root, "cm/backfill/Hard.cpp", '#include "cm/scheduler/Scheduler.h"\n#include "util/List.h"\n')
        write(root, "cm/backfill/Hard_test.cpp", '#include "cm/testing/BackfillTestCluster.h"\n'
              '#include "cm/daemon/cm.h"\n#include "testing/LogCapture.h"\n')
        write(root, "starter/managers/JobMgr.cpp", '#include "starter/status/StatusMgr.h"\n'
              '#include "starter/process/StarterContext.h"\n')
        write(root, "master/failover/CmRoleService.cpp", '#include "master/supervision/DaemonTable.h"\n'
              '#include "master/settings/MasterContext.h"\n')
        clean = run(root)
        if clean.returncode != 0:
            print("a clean tree was refused:\n" + clean.stdout)
            return 1
        cases = [
            ("platform/coremz/wire/Stream.h", '#include "coremz/model/Job.h"\n', "higher layer model"),
            ("lib/util/Tree.h", '#include "coremz/wire/Stream.h"\n', "higher layer wire"),
            ("platform/coremz/model/Job.cpp", '#include "cm/cmJob.h"\n', "outside the core library"),
            ("platform/coremz/spool/Db.cpp", '#include "testing/LogCapture.h"\n', "outside the core library"),
            ("cm/state/cmMachine.cpp", '#include "cm/backfill/Hard.h"\n', "higher folder backfill"),
            ("cm/scheduler/Scheduler.h", '#include "cm/daemon/cm.h"\n', "higher folder daemon"),
            ("cm/backfill/Hard.h", '#include "cm/testing/BackfillTestCluster.h"\n', "test helpers"),
            ("cm/daemon/cm.h", '#include "cm/Loose.h"\n', "no folder"),
            ("cm/inbound/UserCommand.cpp", '#include "schedd/QdDaemon.h"\n', "outside cm/"),
            ("schedd/records/QdJob.cpp", '#include "schedd/daemon/QdDaemon.h"\n', "higher folder daemon"),
            ("schedd/steps/ScheddStepState.cpp", '#include "cm/state/cmStep.h"\n', "outside schedd/"),
            ("cm/backfill/axis/Space.cpp", '#include "cm/inbound/CmRequest.h"\n', "higher folder inbound"),
            ("starter/status/StatusMgr.cpp", '#include "starter/inbound/StarterInbound.h"\n',
             "higher folder inbound"),
            ("starter/process/Environment.cpp", '#include "schedd/records/QdJob.h"\n', "outside starter/"),
        ]
        for path, text, words in cases:
            write(root, path, text)
            r = run(root)
            os.remove(os.path.join(root, path))
            if r.returncode != 1 or path not in r.stdout or words not in r.stdout:
                print(f"{path} with {text.strip()} was not caught:\n{r.stdout}")
                return 1
        # No daemon takes a known upward include any more: a listed one
        # fails, and so does the known file itself.
        for daemon, path, included in [
                ("cm", "cm/state/cmJob.cpp", "cm/daemon/cm.h"),
                ("schedd", "schedd/intake/ScheddIntake.cpp", "schedd/daemon/QdDaemon.h"),
                ("master", "master/supervision/DaemonTable.cpp", "master/daemon/Master.h"),
                ("starter", "starter/status/StatusMgr.cpp", "starter/daemon/Starter.h")]:
            write(root, path, f'#include "{included}"\n')
            write(root, f"scripts/{daemon}-layers-known.txt", f"{path} {included}\n")
            r = run(root)
            if (r.returncode != 1 or f"{path}:1" not in r.stdout
                    or "higher folder daemon" not in r.stdout or "the file must go" not in r.stdout):
                print(f"a known upward include of {daemon}/ passed:\n" + r.stdout)
                return 1
            os.remove(os.path.join(root, path))
            os.remove(os.path.join(root, f"scripts/{daemon}-layers-known.txt"))
        # The listing gives every upward include, known or not, in the known file's form.
        write(root, "cm/state/cmJob.cpp", '#include "cm/daemon/cm.h"\n')
        write(root, "cm/state/cmStep.cpp", '#include "cm/inbound/UserCommand.h"\n')
        r = subprocess.run([sys.executable, os.path.join(HERE, "check-layers.py"), "--list", "cm", root],
                           capture_output=True, text=True)
        listed = r.stdout.splitlines()
        if r.returncode != 0 or listed != ["cm/state/cmJob.cpp cm/daemon/cm.h",
                                           "cm/state/cmStep.cpp cm/inbound/UserCommand.h"]:
            print("the listing of cm's upward includes is wrong:\n" + r.stdout)
            return 1
    print("check-layers: all cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
