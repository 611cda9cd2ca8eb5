#!/usr/bin/env bash
# Side by side: the Slurm reference script (bench/slurm/run.sh, else
# shared/bench/slurm/run.sh; PEER names another) and ours (bench/miroz/run.sh)
# run alternately, back to back, ROUNDS times each with the same settings;
# the medians of each metric go into a table with the ratio Miroz / Slurm
# and the project's target, beside the machine's line. The table and every
# raw file are kept in bench/results/<UTC time>/. Needs root; installs the
# peer's Debian packages when they are missing. See README.md beside this
# file.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-3}                      # runs of each script (5 is better on a noisy machine)
SUBMIT_J=${SUBMIT_J:-2000}               # the settings both scripts take
SUBMIT_CLIENTS=${SUBMIT_CLIENTS:-"1 8"}
E2E_J=${E2E_J:-2000}
E2E_C=${E2E_C:-8}
DEPTH_J=${DEPTH_J:-20000}
DEPTH_C=${DEPTH_C:-8}
SQUEUE_REPS=${SQUEUE_REPS:-3}
WORKLOADS=${WORKLOADS:-"a b c"}
SCHED_PARAMS=${SCHED_PARAMS:-}           # the peer's SchedulerParameters (e.g. batch_sched_delay=0)
CTLD_PORT=${CTLD_PORT:-16817}            # the peer's ports
SLURMD_PORT=${SLURMD_PORT:-16818}
PORT_BASE=${PORT_BASE:-17650}            # ours
MIN_CM_CYCLE_DELAY=${MIN_CM_CYCLE_DELAY:-} # our negotiator's cycle delays (empty: built-in)
MAX_CM_CYCLE_DELAY=${MAX_CM_CYCLE_DELAY:-}
OUT=${OUT:-$top/bench/results/$(date -u +%Y%m%dT%H%MZ)}
PEER=${PEER:-}
KEEP=${KEEP:-0}
LOAD_BELOW=${LOAD_BELOW:-}               # wait (at most LOAD_WAIT s) for the one-minute load to fall below this before each side's round
LOAD_WAIT=${LOAD_WAIT:-300}

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "bench: ROUNDS must be a positive integer" >&2; exit 2; }
[[ -z $LOAD_BELOW || $LOAD_BELOW =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "bench: LOAD_BELOW must be a number" >&2; exit 2; }
[[ $LOAD_WAIT =~ ^[0-9]+$ ]] || { echo "bench: LOAD_WAIT must be a number of seconds" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "bench: must run as root" >&2; exit 2; }
if [[ -z $PEER ]]; then
  for p in "$top/bench/slurm/run.sh" "$top/../shared/bench/slurm/run.sh" \
           "$top/../../shared/bench/slurm/run.sh" /work/shared/bench/slurm/run.sh; do
    [[ -f $p ]] && { PEER=$(cd "$(dirname "$p")" && pwd)/run.sh; break; }
  done
fi
[[ -n $PEER && -f $PEER ]] || { echo "bench: the peer's run.sh was not found (set PEER)" >&2; exit 2; }
OURS=$top/bench/miroz/run.sh

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
settle() { # the round starts on a quiet machine when LOAD_BELOW asks for one
  [[ -n $LOAD_BELOW ]] || return 0
  local waited=0
  while awk -v b="$LOAD_BELOW" '{ exit !($1 >= b) }' /proc/loadavg && (( waited < LOAD_WAIT )); do
    sleep 5; waited=$(( waited + 5 ))
  done
  log "load $(cut -d' ' -f1-3 /proc/loadavg) after ${waited} s"
}
median() { sort -g | awk '{a[NR]=$1} END{ if (NR == 0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2 }'; }

need=()
for b in munged mungekey slurmctld slurmd sbatch squeue sinfo scancel scontrol; do
  command -v "$b" >/dev/null || need+=("$b")
done
if (( ${#need[@]} )); then
  log "installing munge and the peer's packages (missing: ${need[*]})"
  DEBIAN_FRONTEND=noninteractive apt-get install -y munge slurmctld slurmd slurm-client >&2
fi

mkdir -p "$OUT"
machine="$(nproc) CPUs ($(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)), $(awk '/^MemTotal:/{printf "%.1f GiB", $2/1048576}' /proc/meminfo) memory, kernel $(uname -r), load at start $(cut -d' ' -f1-3 /proc/loadavg)"
log "results into $OUT; $machine"
export SUBMIT_J SUBMIT_CLIENTS E2E_J E2E_C DEPTH_J DEPTH_C SQUEUE_REPS WORKLOADS KEEP \
  MIN_CM_CYCLE_DELAY MAX_CM_CYCLE_DELAY
for (( r = 1; r <= ROUNDS; r++ )); do
  settle
  log "round $r of $ROUNDS: the peer"
  SCHED_PARAMS=$SCHED_PARAMS CTLD_PORT=$CTLD_PORT SLURMD_PORT=$SLURMD_PORT RESULTS_OUT=$OUT/slurm-$r.txt \
    bash "$PEER" >"$OUT/slurm-$r.log" 2>&1 || { log "the peer's run.sh failed:"; tail -n 20 "$OUT/slurm-$r.log" >&2; exit 1; }
  settle
  log "round $r of $ROUNDS: Miroz"
  PORT_BASE=$PORT_BASE RESULTS_OUT=$OUT/miroz-$r.txt \
    bash "$OURS" >"$OUT/miroz-$r.log" 2>&1 || { log "bench/miroz/run.sh failed:"; tail -n 20 "$OUT/miroz-$r.log" >&2; exit 1; }
done

# ------------------------------------------------------------------ table
values() { # side metric
  local f
  for f in "$OUT/$1"-*.txt; do awk -v k="$2" '$1 == k {print $2}' "$f"; done
}
med() { values "$1" "$2" | median; }
runs() { values "$1" "$2" | paste -sd, -; }
unit() { cat "$OUT"/miroz-*.txt "$OUT"/slurm-*.txt | awk -v k="$1" '$1 == k {print $3; exit}'; }
row() { # metric target-text
  local m p ratio
  m=$(med miroz "$1"); p=$(med slurm "$1")
  ratio=$(awk -v a="$m" -v b="$p" 'BEGIN{ if (a == "-" || b == "-" || b+0 == 0) print "-"; else printf "%.2f", a/b }')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$1" "$(unit "$1")" "$m" "$p" "$ratio" "${2:-}"
}
{
  echo "Miroz $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?') beside $(slurmctld -V), $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "Machine: $machine"
  echo "Settings: ROUNDS=$ROUNDS SUBMIT_J=$SUBMIT_J SUBMIT_CLIENTS='$SUBMIT_CLIENTS' E2E_J=$E2E_J E2E_C=$E2E_C DEPTH_J=$DEPTH_J DEPTH_C=$DEPTH_C WORKLOADS='$WORKLOADS'; the peer's SCHED_PARAMS='$SCHED_PARAMS'; ours MIN_CM_CYCLE_DELAY='$MIN_CM_CYCLE_DELAY' MAX_CM_CYCLE_DELAY='$MAX_CM_CYCLE_DELAY'"
  echo "Ours: $(grep -h '^# miroz' "$OUT/miroz-1.txt" | cut -c3-)"
  echo
  echo "| metric | unit | Miroz (median) | Slurm (median) | Miroz / Slurm | target |"
  echo "|---|---|---|---|---|---|"
  for c in $SUBMIT_CLIENTS; do row "submit_rate_c$c" "at least 2x"; done
  for c in $SUBMIT_CLIENTS; do row "submit_errors_c$c"; done
  row e2e_rate "at least 10x (stock peer)"
  row e2e_submit_rate
  row e2e_completed
  row e2e_not_completed
  row depth_submit_rate
  row depth_rss_per_job "at most 2048 bytes"
  row depth_squeue_time
  row depth_squeue_lines
  row depth_scancel_time
  row depth_cancel_drain
  row startup_time
  echo
  for c in $SUBMIT_CLIENTS; do
    echo "Miroz acknowledged = recovered after SIGKILL, c=$c: $(runs miroz "submit_recovery_ok_c$c") (1 = held)"
  done
  echo "Miroz memory per queued job: schedd $(med miroz depth_schedd_rss_per_job) + negotiator $(med miroz depth_negotiator_rss_per_job) bytes"
  echo "Runs (Miroz / Slurm):"
  for k in $(for c in $SUBMIT_CLIENTS; do echo "submit_rate_c$c"; done) e2e_rate depth_rss_per_job depth_squeue_time; do
    echo "  $k: $(runs miroz "$k") / $(runs slurm "$k")"
  done
} >"$OUT/table.md"
cat "$OUT/table.md"
