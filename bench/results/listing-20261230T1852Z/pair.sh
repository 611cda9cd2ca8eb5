#!/usr/bin/env bash
# While bench/miroz/run.sh holds its filled queue (PAUSE_FILE), lists it with
# the base mzq and the new one alternately, REPS times each: wall seconds,
# mzq's CPU and the negotiator's CPU over the listing, the load at each
# start; in the first round also one callgrind count of each. Then lets the
# run go on.
set -u
PAUSE=$1 BASE_MZQ=$2 OUT=$3 REPS=${REPS:-3} ROUNDS=${ROUNDS:-3} CALLGRIND=${CALLGRIND:-1}
cpu_of() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat"; }
for (( round = 1; round <= ROUNDS; round++ )); do
  while [[ ! -s $PAUSE ]]; do sleep 0.5; done
  sleep 0.5
  # shellcheck disable=SC1090
  source "$PAUSE"
  run() {  # run WHICH PREFIX...: one listing as the job user
    local which=$1; shift
    local prog=$BIN/mzq; [[ $which == base ]] && prog=$BASE_MZQ
    setpriv --reuid="$JOB_UID" --regid="$JOB_GID" --clear-groups \
      env -i PATH=/usr/bin:/bin MIROZ_CONFIG="$MIROZ_CONFIG" "$@" "$prog"
  }
  for (( r = 1; r <= REPS; r++ )); do
    for which in base new; do
      f=$OUT.$which.$round.$r
      load=$(cut -d' ' -f1 /proc/loadavg)
      n0=$(cpu_of "$CM_PID"); t0=$(date +%s.%N)
      run "$which" /usr/bin/time -f "%U %S" -o "$f.time" >"$f.out" 2>&1
      t1=$(date +%s.%N); n1=$(cpu_of "$CM_PID")
      lines=$(awk '$1 ~ /\.[0-9]+\.[0-9]+$/ {n++} END{print n+0}' "$f.out")
      echo "round $round rep $r $which wall $(awk "BEGIN{printf \"%.3f\", $t1 - $t0}") s mzq_cpu $(awk '{printf "%.2f", $1 + $2}' "$f.time") s negotiator_cpu $(awk "BEGIN{printf \"%.2f\", $n1 - $n0}") s lines $lines load $load" >>"$OUT"
    done
    cmp -s "$OUT.base.$round.$r.out" "$OUT.new.$round.$r.out" || echo "round $round rep $r: listings differ" >>"$OUT"
  done
  if (( CALLGRIND && round == 1 )); then
    for which in base new; do
      run "$which" valgrind --tool=callgrind --callgrind-out-file="$OUT.$which.callgrind" >"$OUT.$which.cg.out" 2>"$OUT.$which.cg.err"
      echo "callgrind $which $(grep -o 'Collected : [0-9]*' "$OUT.$which.cg.err" | awk '{print $3}') instructions, load $(cut -d' ' -f1 /proc/loadavg)" >>"$OUT"
    done
    cmp -s "$OUT.base.cg.out" "$OUT.new.cg.out" || echo "callgrind listings differ" >>"$OUT"
  fi
  rm -f "$PAUSE"
  sleep 2
done
