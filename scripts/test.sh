#!/usr/bin/env bash
# Installs what is needed, checks the format, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer (warnings are errors), and runs the whole
# test suite, then runs each fuzz target for a short bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"
build=${MIROZ_TEST_BUILD:-$top/build-test}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMIROZ_SANITIZE=ON -DMIROZ_WERROR=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 "$@"

# --- Fuzzing: a second build with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) runs each fuzz target for a bounded time on a
# copy of its seeds; any crash fails the command (README.md, "Fuzzing").
fuzz_build=${MIROZ_FUZZ_BUILD:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIROZ_FUZZ=ON -DMIROZ_TESTS=OFF -DMIROZ_WERROR=ON
cmake --build "$fuzz_build" -j "$(nproc)" --target fuzz_all
"$top/fuzz/run-all.sh" "$fuzz_build/fuzz" "${MIROZ_FUZZ_SECONDS:-20}"
