#!/usr/bin/env bash
# Our central manager's restart and the peer's, in turn on one machine:
# the peer's cluster is filled first and held (bench/slurm/cm_restart.sh
# with PAUSE_FILE), then ours (bench/cm_restart_bench.sh), whose first
# restart follows its fill; from there the restarts alternate, ours, the
# peer's, ours, ..., ROUNDS each, so that both sides see the same load.
# While one side restarts the other only holds its sleeping steps.
#
#   BUILD=build-rel OUT=dir bash bench/cm_restart_pair.sh [running (2000)] [idle (20000)]
#
# OUT (default a new directory under /tmp) receives miroz.log and
# miroz.txt, peer.log and peer.txt (each script's log and its "metric value
# unit" lines) and drive.log (each round's start with the machine's load
# and the memory available). Needs root, as both scripts do.
set -euo pipefail
R=${1:-${RUNNING:-2000}}
I=${2:-${IDLE:-20000}}
ROUNDS=${ROUNDS:-3}
WAIT_TIMEOUT=${WAIT_TIMEOUT:-1800}
top=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-$(mktemp -d /tmp/cm-restart-pair.XXXXXX)}
for v in R I ROUNDS WAIT_TIMEOUT; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "cm_restart_pair: $v must be a non-negative integer" >&2; exit 2; }
done
(( ROUNDS >= 1 )) || { echo "cm_restart_pair: at least one round" >&2; exit 2; }
mkdir -p "$OUT"
ours=$OUT/pause.miroz peers=$OUT/pause.peer
drive() { printf '%(%H:%M:%S)T %s load %s mem_available_kb %s\n' -1 "$*" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(awk '/^MemAvailable:/{print $2}' /proc/meminfo)" >>"$OUT/drive.log"; }

MIROZ_PID= PEER_PID=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  rm -f "$ours" "$peers"
  # Each script stops its own cluster on TERM.
  [[ -z $MIROZ_PID ]] || { kill -TERM "$MIROZ_PID" 2>/dev/null || true; wait "$MIROZ_PID" 2>/dev/null || true; }
  [[ -z $PEER_PID ]] || { kill -TERM "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; }
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# until_line file count pattern what pid: waits until the file holds count
# lines matching the pattern; fails when the script's pid is gone first.
until_line() {
  local file=$1 count=$2 pattern=$3 what=$4 pid=$5
  local deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while (( $(grep -c -- "$pattern" "$file" 2>/dev/null || true) < count )); do
    kill -0 "$pid" 2>/dev/null || { drive "the script waited on for $what ended"; return 1; }
    (( $(date +%s) <= deadline )) || { drive "timed out waiting for $what"; return 1; }
    sleep 0.1
  done
}

touch "$ours" "$peers"
drive "filling the peer's cluster"
RESTARTS=$ROUNDS PAUSE_FILE=$peers PROBE_PRIORITY=${PROBE_PRIORITY:-TOP} RESULTS_OUT=$OUT/peer.txt \
  bash "$top/bench/slurm/cm_restart.sh" "$R" "$I" >"$OUT/peer.log" 2>&1 &
PEER_PID=$!
until_line "$OUT/peer.log" 1 "waiting while $peers exists" "the peer's fill" "$PEER_PID"
drive "filling ours; its round 1 follows"
RESTARTS=$ROUNDS PAUSE_FILE=$ours RESULTS_OUT=$OUT/miroz.txt \
  bash "$top/bench/cm_restart_bench.sh" "$R" "$I" >"$OUT/miroz.log" 2>&1 &
MIROZ_PID=$!
until_line "$OUT/miroz.log" 1 "round 1: listed all after" "our round 1" "$MIROZ_PID"
for (( k = 1; k <= ROUNDS; k++ )); do
  (( k == 1 )) || until_line "$OUT/peer.log" "$k" "waiting while $peers exists" "the peer's pause $k" "$PEER_PID"
  drive "peer round $k"
  rm -f "$peers"
  until_line "$OUT/peer.log" 1 "round $k: restarting slurmctld" "the peer's round $k" "$PEER_PID"
  touch "$peers"
  until_line "$OUT/peer.log" 1 "round $k: listed all after" "the peer's round $k to end" "$PEER_PID"
  (( k < ROUNDS )) || break
  until_line "$OUT/miroz.log" "$k" "waiting while $ours exists" "our pause $k" "$MIROZ_PID"
  drive "miroz round $(( k + 1 ))"
  rm -f "$ours"
  until_line "$OUT/miroz.log" 1 "round $(( k + 1 )): killing the negotiator" "our round $(( k + 1 ))" "$MIROZ_PID"
  touch "$ours"
  until_line "$OUT/miroz.log" 1 "round $(( k + 1 )): listed all after" "our round $(( k + 1 )) to end" "$MIROZ_PID"
done
rm -f "$ours" "$peers"
rc=0
wait "$MIROZ_PID" || rc=$?
MIROZ_PID=
wait "$PEER_PID" || rc=$?
PEER_PID=
drive "done (exit $rc)"
echo "== results in $OUT"
cat "$OUT/miroz.txt" "$OUT/peer.txt" 2>/dev/null || true
exit "$rc"
