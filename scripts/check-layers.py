#!/usr/bin/env python3
"""Checks that the core library's layers include only layers below them.

The layers, lowest first, are listed in LAYERS. A production file (tests are
free to include what they test with) in platform/coremz/<layer>/ may include
"coremz/<other>/..." only when <other> is its own layer or lies below it;
lib/util (the containers) may include the runtime layer and itself. Nothing
in the core library or the containers includes a daemon's folder or the test
helpers. Prints each upward include with file and line; exits 1 if any.

Usage: check-layers.py [ROOT]   (ROOT defaults to the checkout)
"""
import os
import re
import sys

LAYERS = ["runtime", "util", "wire", "model", "config", "net", "spool", "jcf", "frame", "api"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
TESTS = re.compile(r"_test\.(cpp|c)$")


def layer_of_include(path):
    parts = path.split("/")
    if parts[0] == "util":
        return "util"
    if parts[0] == "coremz" and len(parts) >= 3:
        return parts[1]
    if parts[0] == "coremz":
        return "<flat>"
    return parts[0]  # cm, schedd, testing, ...


def files_of(root):
    for layer in LAYERS:
        folder = os.path.join(root, "lib/util") if layer == "util" else os.path.join(
            root, "platform/coremz", layer)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".cpp", ".c")) and not TESTS.search(name):
                yield layer, os.path.join(folder, name)


def check(root):
    faults = []
    for layer, path in files_of(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = layer_of_include(m.group(1))
                rel = os.path.relpath(path, root)
                if target not in RANK:
                    faults.append(f"{rel}:{number}: layer {layer} includes \"{m.group(1)}\", "
                                  f"which is outside the core library's layers")
                elif RANK[target] > RANK[layer]:
                    faults.append(f"{rel}:{number}: layer {layer} includes \"{m.group(1)}\" "
                                  f"from the higher layer {target}")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} upward include(s); layers from lowest: {' '.join(LAYERS)}")
        return 1
    print("layers: no upward include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
