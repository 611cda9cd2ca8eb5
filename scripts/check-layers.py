#!/usr/bin/env python3
"""Checks that the core library's layers and the daemons' folders (the
negotiator's cm/, the schedd's schedd/, the starter's starter/ and the
master's master/) include
only what lies below them.

The layers, lowest first, are listed in LAYERS. A production file (tests are
free to include what they test with) in platform/coremz/<layer>/ may include
"coremz/<other>/..." only when <other> is its own layer or lies below it;
lib/util (the containers) may include the runtime layer and itself. Nothing
in the core library or the containers includes a daemon's folder or the test
helpers.

A daemon's folders (<daemon>/<folder>/), lowest first, are listed in
DAEMON_FOLDERS. A production file there may include the core library, the
containers and "<daemon>/<other>/..." when <other> is its own folder or lies
below it; never <daemon>/testing/, a file left in <daemon>/ itself or
another daemon. The includes that ran back up when the folders were made
are listed in scripts/<daemon>-layers-known.txt (one "<file> <included
path>" a line); they pass, and a line whose include is gone is named so
that it can be taken out. Any other upward include fails. The daemons of
STRICT have none left: each of their upward includes fails, and so does a
known file for them.

Prints each upward include with file and line; exits 1 if any.

Usage: check-layers.py [--list DAEMON] [ROOT]   (ROOT defaults to the checkout)
  --list DAEMON  prints every upward include of the daemon's folders in the
                 form of its known file (known or not) and exits 0
"""
import os
import re
import sys

LAYERS = ["runtime", "util", "wire", "model", "config", "net", "spool", "jcf", "frame", "api"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# The daemons' folders, lowest first (each daemon's README.md draws them).
DAEMON_FOLDERS = {
    "cm": ["state", "outbound", "scheduler", "zorbane", "scaleacross", "backfill", "reservations", "inbound", "daemon"],
    "schedd": ["context", "peers", "records", "intake", "multicluster", "history", "fanout", "steps", "commands", "daemon"],
    "starter": ["process", "outbound", "status", "managers", "inbound", "daemon"],
    "master": ["settings", "supervision", "monitor", "failover", "control", "daemon"],
}
# Daemons whose folders keep to the order without exceptions.
STRICT = {"cm", "master", "schedd", "starter"}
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


def known_file(daemon):
    return f"scripts/{daemon}-layers-known.txt"


def daemon_files_of(root, daemon):
    for folder in DAEMON_FOLDERS[daemon]:
        top = os.path.join(root, daemon, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith((".h", ".cpp", ".c")) and not TESTS.search(name):
                    yield folder, os.path.join(dirpath, name)


def daemon_upward(root, daemon):
    """Each upward include of a daemon's folders: (file, line, included path, why)."""
    rank = {name: i for i, name in enumerate(DAEMON_FOLDERS[daemon])}
    found = []
    for folder, path in daemon_files_of(root, daemon):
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
                if parts[0] != daemon:
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\", which is outside {daemon}/, the core "
                                  f"library and the containers"))
                elif len(parts) < 3 or parts[1] not in rank:
                    where = "the test helpers" if parts[1:2] == ["testing"] else "no folder"
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\", which is in {where}"))
                elif rank[parts[1]] > rank[folder]:
                    found.append((rel, number, included, f"folder {folder} includes "
                                  f"\"{included}\" from the higher folder {parts[1]}"))
    return found


def daemon_known(root, daemon):
    path = os.path.join(root, known_file(daemon))
    known = set()
    if os.path.exists(path) and daemon not in STRICT:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].split()
                if len(line) == 2:
                    known.add((line[0], line[1]))
    return known


def check_daemon(root, daemon):
    """Faults (new upward includes), the known ones passed, and stale lines."""
    known = daemon_known(root, daemon)
    faults, passed, seen = [], 0, set()
    for rel, number, included, why in daemon_upward(root, daemon):
        if (rel, included) in known:
            passed += 1
            seen.add((rel, included))
        else:
            faults.append(f"{rel}:{number}: {why}")
    stale = sorted(known - seen)
    return faults, passed, stale


def main():
    args = sys.argv[1:]
    listed = None
    if "--list" in args:
        i = args.index("--list")
        if i + 1 >= len(args) or args[i + 1] not in DAEMON_FOLDERS:
            print("--list takes one of: " + " ".join(DAEMON_FOLDERS))
            return 2
        listed = args[i + 1]
        del args[i:i + 2]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), ".."))
    if listed:
        for rel, included in sorted(set((r, i) for r, _, i, _ in daemon_upward(root, listed))):
            print(rel, included)
        return 0
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} upward include(s); layers from lowest: {' '.join(LAYERS)}")
    summary, failed = [], bool(faults)
    for daemon, folders in DAEMON_FOLDERS.items():
        daemon_faults, passed, stale = check_daemon(root, daemon)
        if daemon in STRICT and os.path.exists(os.path.join(root, known_file(daemon))):
            daemon_faults.append(f"{known_file(daemon)}: {daemon}/ takes no known upward "
                                 f"include; the file must go")
        for fault in daemon_faults:
            print(fault)
        for rel, included in stale:
            print(f"{known_file(daemon)}: {rel} no longer includes \"{included}\"; "
                  f"the line can go")
        if daemon_faults:
            failed = True
            print(f"{len(daemon_faults)} upward include(s) in {daemon}/; folders from lowest: "
                  f"{' '.join(folders)} (known ones: {known_file(daemon)})")
        summary.append(f"{daemon}/: no upward include" if daemon in STRICT else
                       f"{daemon}/: no upward include beyond the {passed} known ones")
    if failed:
        return 1
    print("layers: no upward include; " + "; ".join(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
