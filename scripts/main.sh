#!/usr/bin/env bash
# Installs what is needed, builds in Release and runs the main job.
# The main job: the sample job run to completion on a one-machine cluster
# (scripts/run-cluster.sh), then the unit checks on the Release build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
build=${MIROZ_BUILD:-$top/build}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)"
MIROZ_BUILD="$build" "$top/scripts/run-cluster.sh"
ctest --test-dir "$build" -L unit --output-on-failure -j "$(nproc)"
