#!/usr/bin/env bash
# The main cluster's scale-across cycle against its floor, in one run
# (docs/benchmarks.md, "The scale-across cycle"): three negotiators of a
# Release build on loopback, east the main and west and north its locals,
# MACHINES emulated machines per local (their names in a hosts file of a
# mount namespace of the script's own), STEPS idle one-node scale-across
# steps. Each round (ROUNDS) times the locals placing their shares alone,
# a null meta command, and east's cycle that divides and starts every step;
# the program prints each round and the medians (ScaleAcrossCycle_bench.cpp
# says how the floor is made). The output and the load go to OUT.
#
# Needs root (the mount namespace, munged as the tests run it). The
# daemons are the test programs' children and stop with them.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "scale-across bench: must run as root" >&2; exit 2; }
BUILD=${BUILD:-$top/build-bench}
ROUNDS=${ROUNDS:-3}
export STEPS=${STEPS:-200} MACHINES=${MACHINES:-100} NULL_COMMANDS=${NULL_COMMANDS:-40}
OUT=${OUT:-$top/bench/results/scaleacross-$(date -u +%Y%m%dT%H%MZ)}
for v in ROUNDS STEPS MACHINES NULL_COMMANDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "scale-across bench: $v must be a positive integer" >&2; exit 2; }
done
(( MACHINES <= 1000 )) || { echo "scale-across bench: at most 1000 machines per local" >&2; exit 2; }
# shellcheck source=../helpers.sh
source "$top/bench/helpers.sh"

prog=$BUILD/bench/scaleacross/bench_scaleacross_ScaleAcrossCycle_bench
if [[ ${NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring $BUILD (Release, benchmarks on)"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROZ_BENCHMARKS=ON \
      -DMIROZ_WERROR=OFF >/dev/null
  else
    cmake -S "$top" -B "$BUILD" -DMIROZ_BENCHMARKS=ON >/dev/null
  fi
  log "building in $BUILD"
  cmake --build "$BUILD" -j "${JOBS:-4}" --target bench_scaleacross_ScaleAcrossCycle_bench \
    Miroz_negotiator >/dev/null
fi
[[ -x $prog ]] || { echo "scale-across bench: $prog not built" >&2; exit 2; }

S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
cleanup() { [[ ${KEEP:-0} == 1 ]] || rm -rf "$S"; }
trap cleanup EXIT
trap 'exit 143' TERM
mkdir -p "$(dirname "$OUT")"
# The machines sa1-m000 .. of west and sa2-m000 .. of north.
{
  cat /etc/hosts
  for l in 1 2; do
    for (( i = 0; i < MACHINES; i++ )); do
      printf '127.%d.%d.%d sa%d-m%03d\n' $(( l + 1 )) $(( i / 250 )) $(( i % 250 + 1 )) "$l" "$i"
    done
  done
} >"$S/hosts"

{
  echo "# scale-across cycle: $STEPS steps, $MACHINES machines per local, $ROUNDS rounds"
  echo "# $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, load at start $(load)"
} | tee "$OUT"
unshare -m bash -c 'mount --bind "$1" /etc/hosts && shift && exec "$@"' _ "$S/hosts" \
  "$prog" --gtest_repeat="$ROUNDS" >"$S/out" 2>&1 ||
  { log "the program failed:"; grep -v '^[0-9][0-9]/' "$S/out" | grep -v '^$' | head -n 40 >&2; exit 1; }
grep -E '^(round|median)' "$S/out" | tee -a "$OUT"
echo "# load at end $(load)" | tee -a "$OUT"
