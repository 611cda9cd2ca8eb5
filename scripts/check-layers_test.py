#!/usr/bin/env python3
"""The layer check catches an include that goes upward and passes a clean tree."""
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
        clean = run(root)
        if clean.returncode != 0:
            print("a clean tree was refused:\n" + clean.stdout)
            return 1
        cases = [
            ("platform/coremz/wire/Stream.h", '#include "coremz/model/Job.h"\n', "higher layer model"),
            ("lib/util/Tree.h", '#include "coremz/wire/Stream.h"\n', "higher layer wire"),
            ("platform/coremz/model/Job.cpp", '#include "cm/cmJob.h"\n', "outside the core library"),
            ("platform/coremz/spool/Db.cpp", '#include "testing/LogCapture.h"\n', "outside the core library"),
        ]
        for path, text, words in cases:
            write(root, path, text)
            r = run(root)
            os.remove(os.path.join(root, path))
            if r.returncode != 1 or path not in r.stdout or words not in r.stdout:
                print(f"{path} with {text.strip()} was not caught:\n{r.stdout}")
                return 1
    print("check-layers: 5 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
