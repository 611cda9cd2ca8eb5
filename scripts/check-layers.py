#!/usr/bin/env python3
"""Checks that the core library's layers and the negotiator's folders
include only what lies below them.

The layers, lowest first, are listed in LAYERS. A production file (tests are
free to include what they test with) in platform/coremz/<layer>/ may include
"coremz/<other>/..." only when <other> is its own layer or lies below it;
lib/util (the containers) may include the runtime layer and itself. Nothing
in the core library or the containers includes a daemon's folder or the test
helpers.

The negotiator's folders (cm/<folder>/), lowest first, are listed in
CM_FOLDERS. A production file there may include the core library, the
containers and "cm/<other>/..." when <other> is its own folder or lies below
it; never cm/testing/ nor a file left in cm/ itself. The includes that ran
back up when the folders were made are listed in CM_KNOWN_FILE (one
"<file> <included path>" a line); they pass, and a line whose include is
gone is named so that it can be taken out. Any other upward include fails.

Prints each upward include with file and line; exits 1 if any.

Usage: check-layers.py [--list-cm] [ROOT]   (ROOT defaults to the checkout)
  --list-cm  prints every upward include of cm/'s folders in the form of
             CM_KNOWN_FILE (known or not) and exits 0
"""
import os
import re
import sys

LAYERS = ["runtime", "util", "wire", "model", "config", "net", "spool", "jcf", "frame", "api"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# The negotiator's folders, lowest first (cm/README.md draws them).
CM_FOLDERS = ["state", "outbound", "scheduler", "backfill", "reservations", "inbound", "daemon"]
CM_RANK = {name: i for i, name in enumerate(CM_FOLDERS)}
CM_KNOWN_FILE = "scripts/cm-layers-known.txt"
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


def cm_files_of(root):
    cm = os.path.join(root, "cm")
    for folder in CM_FOLDERS:
        top = os.path.join(cm, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith((".h", ".cpp", ".c")) and not TESTS.search(name):
                    yield folder, os.path.join(dirpath, name)


def cm_upward(root):
    """Each upward include of cm/'s folders: (file, line, included path, why)."""
    found = []
    for folder, path in cm_files_of(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1)
                parts = included.split("/")
                if parts[0] in ("coremz", "util"):
                    continue
                if parts[0] != "cm":
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\", which is outside the negotiator, the core "
                                  f"library and the containers"))
                elif len(parts) < 3 or parts[1] not in CM_RANK:
                    where = "the test helpers" if parts[1:2] == ["testing"] else "no folder"
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\", which is in {where}"))
                elif CM_RANK[parts[1]] > CM_RANK[folder]:
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\" from the higher folder {parts[1]}"))
    return found


def cm_known(root):
    path = os.path.join(root, CM_KNOWN_FILE)
    known = set()
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if len(line) == 2:
                    known.add((line[0], line[1]))
    return known


def check_cm(root):
    """Faults (new upward includes), the known ones passed, and stale lines."""
    known = cm_known(root)
    faults, passed, seen = [], 0, set()
    for rel, number, included, why in cm_upward(root):
        if (rel, included) in known:
            passed += 1
            seen.add((rel, included))
        else:
            faults.append(f"{rel}:{number}: {why}")
    stale = sorted(known - seen)
    return faults, passed, stale


def main():
    args = sys.argv[1:]
    list_cm = "--list-cm" in args
    args = [a for a in args if a != "--list-cm"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    if list_cm:
        for rel, _, included, _ in sorted(set((r, 0, i, "") for r, _, i, _ in cm_upward(root))):
            print(rel, included)
        return 0
    faults = check(root)
    cm_faults, cm_passed, cm_stale = check_cm(root)
    for fault in faults + cm_faults:
        print(fault)
    for rel, included in cm_stale:
        print(f"{CM_KNOWN_FILE}: {rel} no longer includes \"{included}\"; the line can go")
    if faults:
        print(f"{len(faults)} upward include(s); layers from lowest: {' '.join(LAYERS)}")
    if cm_faults:
        print(f"{len(cm_faults)} upward include(s) in cm/; folders from lowest: "
              f"{' '.join(CM_FOLDERS)} (known ones: {CM_KNOWN_FILE})")
    if faults or cm_faults:
        return 1
    print(f"layers: no upward include; cm/: no upward include beyond the {cm_passed} "
          f"known ones in {CM_KNOWN_FILE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
