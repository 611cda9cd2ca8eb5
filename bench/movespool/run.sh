#!/usr/bin/env bash
# Moving a spool into a running schedd, against the durable submit rate of
# the same jobs. One run:
#   1. submit: workload a of bench/miroz/run.sh (N jobs of /bin/true, one
#      mzsubmit process per job, from SUBMIT_C clients, answered once synced)
#      into a negotiator and a schedd on this host; its schedd is then
#      stopped and its spool is the one moved.
#   2. move: a fresh negotiator and schedd on a host of their own (a network
#      and host-name namespace, "mzb-dst", at 10.79.0.2 on its loopback), the
#      first host's schedd fenced in the administration file; mzmovespool as
#      root moves the stopped schedd's spool into it, timed from the command's
#      start until it has ended and mzq lists every job.
# Jobs per second for each and their ratio, as "metric value unit" lines.
# Needs root. Everything it starts is stopped by PID; the scratch directory
# goes at the end unless KEEP=1. See bench/README.md.
set -euo pipefail

N=${N:-20000}                   # jobs submitted, then moved
SUBMIT_C=${SUBMIT_C:-8}         # parallel submitting clients in step 1
PORT_BASE=${PORT_BASE:-17760}   # step 1's ports on this host: PORT_BASE .. +6
MOVE_TIMEOUT=${MOVE_TIMEOUT:-3600}  # give up waiting for mzq's full listing after this
POLL=${POLL:-0.5}               # mzq poll interval after the command, seconds
JOB_USER=${JOB_USER:-nobody}
KEEP=${KEEP:-0}
RESULTS_OUT=${RESULTS_OUT:-}    # a copy of the results file
PERF_OUT=${PERF_OUT:-}          # dir: perf record -g of the target schedd during the move
STRACE_OUT=${STRACE_OUT:-}      # file: strace -f -w -c of the target schedd during the move (slows it)
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$top/build-rel}
NO_BUILD=${NO_BUILD:-0}

for v in N SUBMIT_C PORT_BASE MOVE_TIMEOUT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "movespool: $v must be a positive integer" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "movespool: must run as root" >&2; exit 2; }
getent passwd "$JOB_USER" >/dev/null || { echo "movespool: no account $JOB_USER" >&2; exit 2; }

# The target's host name in a private hosts file: a mount namespace of our own.
if [[ -z ${MZB_MOVESPOOL_MOUNTS:-} ]]; then
  exec unshare --mount --propagation private -- env MZB_MOVESPOOL_MOUNTS=1 bash "$0" "$@"
fi
# shellcheck source=../helpers.sh
source "$top/bench/helpers.sh"
now() { date +%s.%N; }
calc() { awk "BEGIN{ printf \"%.${2:-3}f\", $1 }"; }

if [[ $NO_BUILD != 1 ]]; then
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring a Release build in $BUILD"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROZ_TESTS=OFF >/dev/null
  fi
  log "building the programs in $BUILD"
  cmake --build "$BUILD" -j 4 --target Miroz_master Miroz_negotiator Miroz_schedd Miroz_startd \
    Miroz_starter mzcheckpriv mzsubmit mzq mzcancel mz_history_show mz_bench_submit mzmovespool >/dev/null
fi

HOST=$(hostname)
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
RESULTS=$S/results.txt
: >"$RESULTS"
result() { printf '%s %s %s\n' "$1" "$2" "$3" >>"$RESULTS"; }
meta() { printf '# %s\n' "$*" >>"$RESULTS"; }
MUNGED_PID= HOLDER_PID= CM_PID= SCHEDD_PID= PERF_PID=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $PERF_PID ]]; then kill -INT "$PERF_PID" 2>/dev/null || true; wait "$PERF_PID" 2>/dev/null || true; fi
  stop_pid schedd "$SCHEDD_PID"
  stop_pid negotiator "$CM_PID"
  stop_pid "namespace holder" "$HOLDER_PID"
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

meta "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
meta "host $HOST nproc $(nproc) kernel $(uname -r)"
meta "miroz $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?') build $BUILD ($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt"))"
meta "params N=$N SUBMIT_C=$SUBMIT_C"

# ------------------------------------------------ 1. the durable submit rate
meta "load_submit $(load)"
log "submit: $N jobs from $SUBMIT_C clients (bench/miroz/run.sh, workload a)"
SUBMIT_J=$N SUBMIT_CLIENTS=$SUBMIT_C WORKLOADS=a PORT_BASE=$PORT_BASE JOB_USER=$JOB_USER \
  KEEP=1 SCRATCH_PARENT=$S BUILD=$BUILD NO_BUILD=1 RESULTS_OUT=$S/submit.txt \
  bash "$top/bench/miroz/run.sh" >"$S/submit.out" 2>&1 || { log "the submit round failed:"; tail -n 20 "$S/submit.out" >&2; exit 1; }
A=$(ls -d "$S"/miroz-bench.*)
SRC=$A/a$SUBMIT_C/central/spool
rate_submit=$(awk -v m="submit_rate_c$SUBMIT_C" '$1 == m {print $2}' "$S/submit.txt")
acked=$(awk -v m="submit_acked_c$SUBMIT_C" '$1 == m {print $2}' "$S/submit.txt")
recovered_ok=$(awk -v m="submit_recovery_ok_c$SUBMIT_C" '$1 == m {print $2}' "$S/submit.txt")
result submit_rate "$rate_submit" jobs/s
result submit_time "$(awk -v m="submit_time_c$SUBMIT_C" '$1 == m {print $2}' "$S/submit.txt")" s
result submit_acked "$acked" jobs
result submit_schedd_cpu "$(awk -v m="submit_schedd_cpu_c$SUBMIT_C" '$1 == m {print $2}' "$S/submit.txt")" s
result submit_recovery_ok "$recovered_ok" bool
[[ -f $SRC/job_queue.dir || -n $(ls "$SRC" 2>/dev/null) ]] || { log "no spool in $SRC"; exit 1; }
sort -u "$A/sub/a$SUBMIT_C.ids" >"$S/acked.ids"
log "submit: $acked jobs at $rate_submit jobs/s; their spool: $SRC"

# ---------------------------------------------------------- 2. the move
mkdir -p "$S/munge"
start_munged "$S/munge" 2
{ cat /etc/hosts; printf '10.79.0.2 mzb-dst\n'; } >"$S/hosts"
mount --bind "$S/hosts" /etc/hosts
unshare -n -u -- /bin/sh -c 'hostname mzb-dst && ip link set lo up && ip addr add 10.79.0.2/32 dev lo && exec sleep 1000000' \
  >"$S/holder.out" 2>&1 &
HOLDER_PID=$!
for (( i = 0; i < 100; i++ )); do [[ $(cat "/proc/$HOLDER_PID/comm" 2>/dev/null) == sleep ]] && break; sleep 0.05; done
[[ $(cat "/proc/$HOLDER_PID/comm" 2>/dev/null) == sleep ]] || { log "no namespace: $(cat "$S/holder.out")"; exit 1; }
ENTER=(nsenter -t "$HOLDER_PID" -n -u --)

C=$S/dst
mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute"
chmod 1777 "$C/execute" "$C/comm"
# The stopped schedd's host is fenced: the negotiator takes its jobs from
# another schedd only then.
printf 'mzb-dst: type = machine\n%s: type = machine\n  schedd_fenced = true\n' "$HOST" >"$C/admin"
chmod 0644 "$C/admin"
PORTS=($(seq 17760 17766))   # a network of its own: no other user of them
cat >"$C/config" <<EOF
MIROZ_BASE = $C
ADMIN_FILE = $C/admin
CENTRAL_MANAGERS = mzb-dst
MUNGE_SOCKET = $SOCK
MAIL_DROP_DIR = $C/mail
BIN = $A/bin
LOGDIR = $C/log
COMM = $C/comm
EXECUTE = $C/execute
NEGOTIATOR_PORT = ${PORTS[0]}
NEGOTIATOR_UPDATE_PORT = ${PORTS[1]}
SCHEDD_PORT = ${PORTS[2]}
SCHEDD_UPDATE_PORT = ${PORTS[3]}
MASTER_PORT = ${PORTS[4]}
MASTER_HEARTBEAT_PORT = ${PORTS[5]}
MIROZ_STARTD_PORT = ${PORTS[6]}
ACCT = A_ON
MIROZ_ADMIN = root
EOF
chmod 0644 "$C/config"
MIROZ_CONFIG=$C/config "${ENTER[@]}" "$BUILD/cm/Miroz_negotiator" -f >>"$C/negotiator.out" 2>&1 &
CM_PID=$!
wait_log "$C/log/CMLog" "STARTING UP" 60
MIROZ_CONFIG=$C/config "${ENTER[@]}" "$BUILD/schedd/Miroz_schedd" -f >>"$C/schedd.out" 2>&1 &
SCHEDD_PID=$!
wait_log "$C/log/ScheddLog" "init_wakeup_timers:" 120
as_root() { MIROZ_CONFIG=$C/config "${ENTER[@]}" env MIROZ_CONFIG="$C/config" "$@"; }
listed() { # the steps mzq lists, into $S/q.out
  as_root "$BUILD/commands/mzq" >"$S/q.out" 2>&1 || true
  awk '$1 ~ /\.[0-9]+\.[0-9]+$/ {n++} END{print n+0}' "$S/q.out"
}
(( $(listed) == 0 )) || { log "the target lists jobs before the move"; exit 1; }

meta "load_move $(load)"
log "move: $acked jobs from $SRC into the schedd of mzb-dst"
if [[ -n $PERF_OUT ]]; then
  mkdir -p "$PERF_OUT"
  perf record -q -g -F 499 -p "$SCHEDD_PID" -o "$PERF_OUT/move.schedd.data" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 0.5
elif [[ -n $STRACE_OUT ]]; then
  strace -f -w -c -o "$STRACE_OUT" -p "$SCHEDD_PID" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 0.5
fi
cpu0=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$SCHEDD_PID/stat")
t0=$(now)
rc=0
as_root "$BUILD/commands/mzmovespool" -d "$SRC" -h mzb-dst >"$S/move.out" 2>"$S/move.err" || rc=$?
t_cmd=$(now)
deadline=$(( $(date +%s) + MOVE_TIMEOUT ))
while n=$(listed); (( n < acked )); do
  (( $(date +%s) < deadline )) || { log "mzq lists $n of $acked after ${MOVE_TIMEOUT}s"; exit 1; }
  sleep "$POLL"
done
t_end=$(now)
cpu1=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$SCHEDD_PID/stat")
if [[ -n $PERF_PID ]]; then kill -INT "$PERF_PID" 2>/dev/null || true; wait "$PERF_PID" 2>/dev/null || true; PERF_PID=; fi

moved=$(grep -c 'were successfully transferred' "$S/move.out" || true)
complete=$(grep -c 'The transfer is complete.' "$S/move.out" || true)
awk '$1 ~ /\.[0-9]+\.[0-9]+$/ {sub(/\.[0-9]+$/, "", $1); print $1}' "$S/q.out" | sort -u >"$S/listed.ids"
same=0; cmp -s "$S/acked.ids" "$S/listed.ids" && same=1
move_time=$(calc "$t_end - $t0" 3)
# When the target schedd reported the last job moved (its log's second):
# what follows until the command ends is the command's own tail (the
# moved jobs removed from the old spool one by one).
last=$(grep -F 'were successfully transferred' "$C/log/ScheddLog" | tail -n 1 | awk '{print $1, $2}')
stored=$(( $(date -d "$(date +%Y)/$last" +%s) - ${t0%.*} ))
rate_move=$(calc "$acked / $move_time" 1)
result move_rate "$rate_move" jobs/s
result move_time "$move_time" s
result move_command_time "$(calc "$t_cmd - $t0" 3)" s
result move_last_stored_after "$stored" s
result move_status "$rc" code
result move_reported "$moved" jobs
result move_listed "$n" jobs
result move_listed_same_ids "$same" bool
result move_transfer_complete "$complete" bool
result move_schedd_cpu "$(calc "$cpu1 - $cpu0" 3)" s
result move_over_submit "$(calc "$rate_move / $rate_submit" 3)" ratio
log "move: $moved reported moved, $n listed in $move_time s ($rate_move jobs/s; status $rc)"
(( rc == 0 && moved == acked && same == 1 )) || { log "the move lost or refused jobs: $(sort "$S/move.err" | uniq -c | sort -rn | head -3 | tr '\n' ';')"; }

[[ -z $RESULTS_OUT ]] || { mkdir -p "$(dirname "$RESULTS_OUT")"; cp "$RESULTS" "$RESULTS_OUT"; }
echo "== results"
cat "$RESULTS"
