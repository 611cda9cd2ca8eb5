#!/usr/bin/env bash
# Installs what is needed, checks the format, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings are errors), and runs the whole
# test suite; then builds again with ThreadSanitizer and runs the unit and
# daemon tests there; then runs each fuzz target for a short bounded time.
# Both sanitizer builds link their libraries and GoogleTest shared: each of
# their thousand test programs would otherwise carry its own copy (about
# 11 GB a build). With the debug sections compressed, the relocations packed
# and line-table debug information in the sanitizer builds (CMakeLists.txt,
# "Disk use"), and the test helpers compiled once in shared libraries, the
# three builds take about 5.4 GB (about 3.7, 1.2 and 0.5 GB) instead of about
# 10 GB; each one's size is printed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"
build=${MIROZ_TEST_BUILD:-$top/build-test}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIROZ_SANITIZE=ON -DMIROZ_WERROR=ON \
    -DMIROZ_SHARED_LIBS=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 "$@"

# --- ThreadSanitizer stage ---
# A second build (the daemons the daemon tests start are built with it too).
# A report fails the test that saw it: a test process exits non-zero, and a
# daemon writes it to the output its test checks is empty. Suppressions,
# only ever for races inside the system libraries, go in scripts/tsan.supp
# (none today).
tsan_build=${MIROZ_TSAN_BUILD:-$top/build-tsan}
cmake -S "$top" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIROZ_TSAN=ON -DMIROZ_WERROR=ON \
    -DMIROZ_SHARED_LIBS=ON
cmake --build "$tsan_build" -j "$(nproc)"
# Tests named in scripts/tsan-known.txt are left out of this run until the
# races reported in them are mended.
tsan_known=$({ grep -v '^#' "$top/scripts/tsan-known.txt" || true; } | sed 's/\./\\./g' | paste -sd '|' -)
TSAN_OPTIONS="suppressions=$top/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
    ctest --test-dir "$tsan_build" --output-on-failure -j "$(nproc)" --timeout 300 -L 'unit|daemon' \
    ${tsan_known:+-E "^($tsan_known)\$"} "$@"

# --- Fuzzing: another build, with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) runs each fuzz target for a bounded time on a
# copy of its seeds; any crash fails the command (README.md, "Fuzzing").
fuzz_build=${MIROZ_FUZZ_BUILD:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIROZ_FUZZ=ON -DMIROZ_TESTS=OFF -DMIROZ_WERROR=ON
cmake --build "$fuzz_build" -j "$(nproc)" --target fuzz_all
"$top/fuzz/run-all.sh" "$fuzz_build/fuzz" "${MIROZ_FUZZ_SECONDS:-20}"

# What the builds take on disk (README.md, "Disk use of a full build").
du -sh "$build" "$tsan_build" "$fuzz_build" || true
