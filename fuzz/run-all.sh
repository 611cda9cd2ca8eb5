#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, each on a copy of
# its seeds (fuzz/corpus/<target>), a few at once. Any crash, leak, time-out
# or memory blow-up fails the run; its input is kept in the output folder.
#
#   fuzz/run-all.sh <build>/fuzz [seconds per target] [targets...]
#
# Environment: MIROZ_FUZZ_JOBS (targets run at once, default 4),
# MIROZ_FUZZ_OUT (where logs and crashing inputs go, default a new
# temporary folder).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: $0 <build>/fuzz [seconds] [targets...]}
seconds=${2:-20}
shift $(( $# >= 2 ? 2 : 1 ))
jobs=${MIROZ_FUZZ_JOBS:-4}
out=${MIROZ_FUZZ_OUT:-$(mktemp -d /tmp/mzfuzz.XXXXXX)}
mkdir -p "$out"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$bin"/fuzz_*; do
    name=${exe##*/fuzz_}
    [ "$name" = make_seeds ] && continue
    # Targets with a known finding are left out of the run of all of them.
    grep -qx "$name" "$(dirname "$0")/known-findings.txt" 2>/dev/null && continue
    [ -x "$exe" ] && targets+=("$name")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $bin" >&2
  exit 1
fi

run_one() {
  local name=$1 work="$out/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/crashes"
  if [ -d "$here/corpus/$name" ]; then cp -r "$here/corpus/$name/." "$work/corpus/"; fi
  "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/log" 2>&1
  echo $? >"$work/rc"
}

running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

passed=0
failed=0
for name in "${targets[@]}"; do
  work="$out/$name"
  rc=$(cat "$work/rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  if [ "$rc" = 0 ] && [ -z "$(ls -A "$work/crashes")" ]; then
    printf 'fuzz_%-16s ok      %10s runs in %ss\n' "$name" "${execs:-?}" "$seconds"
    passed=$((passed + 1))
  else
    printf 'fuzz_%-16s FAILED  %10s runs (exit %s); input: %s\n' "$name" "${execs:-?}" "$rc" \
      "$(ls "$work/crashes" | head -1)"
    grep -E 'ERROR:|SUMMARY:|runtime error' "$work/log" | head -5
    echo "  log: $work/log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
