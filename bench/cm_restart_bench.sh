#!/usr/bin/env bash
# Restart of the central manager's negotiator under a full queue, on one
# machine: its master, which starts a negotiator, a schedd and one startd
# with R slots of the class "default" and one of the class "probe". R steps
# that sleep run, I more steps of the class "default" wait idle behind them.
# The negotiator is then killed with SIGKILL and its master starts it again,
# and the script times, from the kill,
#   - until the new negotiator is up (its "STARTING UP" in the CMLog),
#   - until mzq lists every step again (the count before the restart), and
#   - until a step of the class "probe", submitted right after the restart,
#     starts (mzq shows it R or ST);
# and checks that nothing was lost: the steps listed and the steps running
# before and after, and how many running steps the schedd vacated (put back
# to idle) after the restart. RESTARTS=n restarts n times in a row on the
# same queue (the figures of round k > 1 end in "_k"; each round's probe is
# cancelled before the next), and PAUSE_FILE=path holds each restart after
# the first while that file exists (to put another negotiator program in
# place between rounds, say). CALLGRIND_OUT=dir counts instructions with
# callgrind (a few times slower; use a smaller queue): the schedd runs under
# it from the start with its counting off, and from round 2 on (round 1
# follows the fill) each restart counts the schedd's answer to the
# negotiator's ask for every job (dir/schedd-resend-<round>.out), the new
# negotiator's reading and taking in of that answer
# (dir/negotiator-intake-<round>.out), and then one more mzq with the negotiator's
# part of it (dir/negotiator-query-<round>.out, dir/mzq-<round>.out).
# Results as "metric value unit" lines. The peer's side is
# bench/slurm/cm_restart.sh. Needs root (the startd and starters run as root).
#
# The default scheduler gives a machine at most one step a cycle, and the
# next cycle follows the minimum cycle delay after the last one's end: with
# one execute machine and a delay of 1 s, 2,000 running steps take over half
# an hour to start. The queue is therefore filled with a minimum cycle delay
# of FILL_MIN_CYCLE_DELAY (0: cycles back to back), and the configuration is
# set back to MIN_CYCLE_DELAY (1) before the kill, so the restarted
# negotiator runs as before. Before the kill the script waits until no
# running step is still Starting (SETTLE, 1).
#
#   bash bench/cm_restart_bench.sh [running (2000)] [idle (20000)]
set -euo pipefail

R=${1:-${RUNNING:-2000}}
I=${2:-${IDLE:-20000}}
SUBMIT_C=${SUBMIT_C:-8}                  # parallel submitting clients
POLL=${POLL:-0.2}                        # mzq poll interval, seconds
WAIT_TIMEOUT=${WAIT_TIMEOUT:-1800}       # give up waiting after this many seconds
PORT_BASE=${PORT_BASE:-17680}            # our ports: PORT_BASE .. PORT_BASE+6
JOB_USER=${JOB_USER:-nobody}
KEEP=${KEEP:-0}
RESTARTS=${RESTARTS:-1}                  # restarts, one after the other, on the same queue
PAUSE_FILE=${PAUSE_FILE:-}               # before each restart after the first, wait while it exists
RESULTS_OUT=${RESULTS_OUT:-}
FILL_MIN_CYCLE_DELAY=${FILL_MIN_CYCLE_DELAY:-0}   # while the queue fills
MIN_CYCLE_DELAY=${MIN_CYCLE_DELAY:-1}             # from the restart on
top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build-bench}

for v in R I SUBMIT_C WAIT_TIMEOUT PORT_BASE RESTARTS FILL_MIN_CYCLE_DELAY MIN_CYCLE_DELAY; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "cm_restart_bench: $v must be a non-negative integer" >&2; exit 2; }
done
(( R >= 1 && SUBMIT_C >= 1 && RESTARTS >= 1 )) || { echo "cm_restart_bench: at least one running step and one client" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "cm_restart_bench: must run as root" >&2; exit 2; }
getent passwd "$JOB_USER" >/dev/null || { echo "cm_restart_bench: no account $JOB_USER" >&2; exit 2; }
[[ $(id -u "$JOB_USER") -ne 0 ]] || { echo "cm_restart_bench: JOB_USER must be an ordinary account" >&2; exit 2; }
PORTS=()
for (( p = PORT_BASE; p <= PORT_BASE + 6; p++ )); do
  if (( p >= 9600 && p <= 9620 )) || (( p >= 16817 && p <= 16818 )) || (( p > 65535 )); then
    echo "cm_restart_bench: port $p is reserved or invalid" >&2; exit 2
  fi
  if ss -Hltun "sport = :$p" | grep -q .; then echo "cm_restart_bench: port $p already in use" >&2; exit 2; fi
  PORTS+=("$p")
done

# shellcheck source=helpers.sh
source "$top/bench/helpers.sh"
# The restart's moments are found in the logs every 50 ms.
WAIT_LOG_STEP=0.05
now() { date +%s.%N; }
calc() { awk "BEGIN{ printf \"%.${2:-3}f\", $1 }"; }

progs=(master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd platform/startd/Miroz_startd platform/startd/Miroz_keeper starter/Miroz_starter
       auxiliary/mzcheckpriv commands/mzsubmit commands/mzq commands/mzcancel)
for p in "${progs[@]}"; do
  [[ -x $BUILD/$p ]] || { echo "cm_restart_bench: $BUILD/$p is not built (BUILD=...)" >&2; exit 2; }
done

HOST=$(hostname)
JOB_UID=$(id -u "$JOB_USER")
JOB_GID=$(id -g "$JOB_USER")
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/munge" "$S/bin" "$S/sub"
for p in "${progs[@]}"; do ln -s "$BUILD/$p" "$S/bin/"; done
BIN=$S/bin
CALLGRIND_OUT=${CALLGRIND_OUT:-}
if [[ -n $CALLGRIND_OUT ]]; then
  command -v valgrind >/dev/null && command -v callgrind_control >/dev/null ||
    { echo "cm_restart_bench: CALLGRIND_OUT needs valgrind and callgrind_control" >&2; exit 2; }
  mkdir -p "$CALLGRIND_OUT"
  CALLGRIND_OUT=$(cd "$CALLGRIND_OUT" && pwd)
  # The schedd: counting is off until a round turns it on, and then only
  # inside its answer to the ask for every job.
  rm "$S/bin/Miroz_schedd"
  printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --instr-atstart=no --collect-atstart=no --toggle-collect=sendAllJobs* --callgrind-out-file=%s "%s" "$@"\n' \
    "$CALLGRIND_OUT/schedd.out" "$BUILD/schedd/Miroz_schedd" >"$S/bin/Miroz_schedd"
  # The negotiator of rounds 2 on: its reading and taking in of the
  # answer, and the job queries.
  printf '#!/bin/sh\nexec valgrind -q --tool=callgrind --collect-atstart=no --toggle-collect=SendAllJobsCommand::do_command* --toggle-collect=QueryJobs::do_command* --callgrind-out-file=%s "%s" "$@"\n' \
    "$CALLGRIND_OUT/negotiator.out" "$BUILD/cm/Miroz_negotiator" >"$S/bin/negotiator-callgrind"
  chmod 0755 "$S/bin/Miroz_schedd" "$S/bin/negotiator-callgrind"
fi
install -d -o "$JOB_UID" -g "$JOB_GID" -m 0755 "$S/jobs"
SOCK=$S/munge/munge.socket
RESULTS=$S/results.txt
: >"$RESULTS"
result() { printf '%s %s %s\n' "$1" "$2" "$3" >>"$RESULTS"; }
meta() { printf '# %s\n' "$*" >>"$RESULTS"; }
# The steps sleep this long; the number also finds them at the end.
NAP=$(( 900000 + RANDOM ))

MUNGED_PID= MASTER_PID=
# What this run left behind: starters (MIROZ_CONFIG of this run in their
# environment) and the steps' sleeps (this run's NAP, owned by JOB_USER).
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    [[ ${p#/proc/} == "$$" ]] && continue
    if { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -q "^MIROZ_CONFIG=$S/"; then echo "${p#/proc/}"; continue; fi
    [[ $(stat -c %u "$p" 2>/dev/null) == "$JOB_UID" ]] && [[ $( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null) == "/bin/sleep $NAP " ]] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local rc=$? p
  trap - EXIT INT TERM
  stop_pid master "$MASTER_PID"
  for p in $(leftovers); do kill -KILL "$p" 2>/dev/null || true; done
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start_munged "$S/munge" 2

C=$S/cluster
mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute"
chmod 1777 "$C/execute" "$C/comm"
cat >"$C/admin" <<EOF
$HOST: type = machine
  class = default($R) probe(1)
default: type = class
probe: type = class
EOF
cat >"$C/config" <<EOF
MIROZ_BASE = $C
ADMIN_FILE = $C/admin
CENTRAL_MANAGERS = $HOST
MUNGE_SOCKET = $SOCK
MAIL_DROP_DIR = $C/mail
BIN = $BIN
STARTER = $BIN/Miroz_starter
MASTER = $BIN/Miroz_master
NEGOTIATOR = $BIN/Miroz_negotiator
SCHEDD = $BIN/Miroz_schedd
STARTD = $BIN/Miroz_startd
Schedd_runs_here = true
Startd_runs_here = true
MIROZ_ADMIN = root
MIROZ_USER = root
DAEMON_STOP_TIMEOUT = 30
MASTER_LOG = $C/log/MasterLog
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
STARTD_CPUS = $(( R + 1 ))
ACCT = A_ON
Min_CM_cycle_delay = $FILL_MIN_CYCLE_DELAY
Max_CM_cycle_delay = 5
EOF
chmod 0644 "$C/admin" "$C/config"
export MIROZ_CONFIG=$C/config

job_file() { # name class
  printf '#!/bin/sh\n# @ job_name = cmr\n# @ output = /dev/null\n# @ error = /dev/null\n# @ shell = /bin/sh\n# @ initialdir = %s\n# @ class = %s\n# @ queue\n/bin/sleep %s\n' \
    "$S/jobs" "$2" "$NAP" >"$S/jobs/$1"
  chmod 0644 "$S/jobs/$1"
}
job_file step.cmd default
job_file probe.cmd probe

as_user() {
  setpriv --reuid="$JOB_UID" --regid="$JOB_GID" --clear-groups env -i PATH=/usr/bin:/bin MIROZ_CONFIG="$C/config" "$@"
}
# The pid of the negotiator its master started last, and how many it started.
negotiator_pid() { cat "$C/master.out" "$C/log/MasterLog" 2>/dev/null | sed -n 's/.*Miroz_negotiator started, pid = \([0-9]*\).*/\1/p' | tail -n 1 || true; }
# cg_dump PID PREFIX NAME: the counts of the process under callgrind so far
# (it starts again from zero) into CALLGRIND_OUT/NAME.
cg_dump() {
  local before f i
  before=$(ls "$CALLGRIND_OUT/$2".* 2>/dev/null || true)
  callgrind_control -d "$1" >/dev/null
  for (( i = 0; i < 600; i++ )); do
    for f in "$CALLGRIND_OUT/$2".[0-9]*; do
      [[ -e $f ]] && ! grep -qxF -- "$f" <<<"$before" && { sleep 0.5; mv "$f" "$CALLGRIND_OUT/$3"; return 0; }
    done
    sleep 0.1
  done
  log "no callgrind dump of $1 into $CALLGRIND_OUT/$2.*"
}
schedd_pid() { cat "$C/master.out" "$C/log/MasterLog" 2>/dev/null | sed -n 's/.*Miroz_schedd started, pid = \([0-9]*\).*/\1/p' | tail -n 1 || true; }
negotiator_starts() { cat "$C/master.out" "$C/log/MasterLog" 2>/dev/null | grep -c "Miroz_negotiator started, pid = " || true; }
# submit N C JCF: N mzsubmit calls over C clients; SUB_ERRORS the failures.
submit() {
  local n=$1 c=$2 jcf=$3 i cnt pids=()
  for (( i = 0; i < c; i++ )); do
    cnt=$(( n / c + (i < n % c ? 1 : 0) ))
    as_user /bin/sh -c 'e=0; k=0; while [ $k -lt "$1" ]; do "$2" "$3" >/dev/null || e=$((e + 1)); k=$((k + 1)); done; echo $e' \
      sh "$cnt" "$BIN/mzsubmit" "$jcf" >"$S/sub/out.$i" 2>"$S/sub/err.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  SUB_ERRORS=$(for (( i = 0; i < c; i++ )); do tail -n 1 "$S/sub/out.$i"; done | awk '{s+=$1} END{print s+0}')
  (( SUB_ERRORS == 0 )) || log "$SUB_ERRORS mzsubmit errors: $(sort "$S/sub/err."* | uniq -c | sort -rn | head -3 | tr '\n' ';')"
}
# listing: one mzq into $S/sub/q; LISTED, RUNNING (R or ST), IDLE, and
# STARTING (ST) among the running.
listing() {
  as_user "$BIN/mzq" >"$S/sub/q" 2>&1 || { LISTED=-1 RUNNING=-1 IDLE=-1 STARTING=-1; return 1; }
  read -r LISTED RUNNING IDLE STARTING < <(awk '$1 ~ /\.[0-9]+\.[0-9]+$/ { n++; if ($5 == "R" || $5 == "ST") r++; if ($5 == "I") i++; if ($5 == "ST") st++ }
    END { print n+0, r+0, i+0, st+0 }' "$S/sub/q")
}
until_listing() { # condition (an arithmetic expression on LISTED RUNNING IDLE) what
  local deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while :; do
    if listing && (( $1 )); then return 0; fi
    (( $(date +%s) <= deadline )) || { log "timed out waiting for $2 (listed $LISTED, running $RUNNING, idle $IDLE)"; return 1; }
    sleep "$POLL"
  done
}

meta "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
meta "host $HOST nproc $(nproc) mem_total_kb $(awk '/^MemTotal:/{print $2}' /proc/meminfo) loadavg_at_start $(cut -d' ' -f1-3 /proc/loadavg)"
meta "miroz $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?') build $BUILD ($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt" 2>/dev/null))"
meta "params running=$R idle=$I SUBMIT_C=$SUBMIT_C POLL=$POLL RESTARTS=$RESTARTS FILL_MIN_CYCLE_DELAY=$FILL_MIN_CYCLE_DELAY MIN_CYCLE_DELAY=$MIN_CYCLE_DELAY SETTLE=${SETTLE:-1} restart=negotiator SIGKILL, started again by its master"

"$BIN/Miroz_master" -f -t >>"$C/master.out" 2>&1 &
MASTER_PID=$!
wait_log "$C/log/CMLog" "STARTING UP" 60
wait_log "$C/log/ScheddLog" "init_wakeup_timers:" 60
wait_log "$C/log/CMLog" "Marking startd available in machine object for $HOST" 60
log "cluster up; submitting $R steps to run"
t_fill=$(now)
submit "$R" "$SUBMIT_C" "$S/jobs/step.cmd"
until_listing "RUNNING >= $R - SUB_ERRORS" "the steps to run"
log "$RUNNING running after $(calc "$(now) - $t_fill") s; submitting $I idle steps"
submit "$I" "$SUBMIT_C" "$S/jobs/step.cmd"
until_listing "LISTED >= R + I - SUB_ERRORS" "the idle steps to be listed"
# The restarted negotiator reads the configuration again: from here on it
# runs with the ordinary minimum cycle delay.
sed -i "s/^Min_CM_cycle_delay = .*/Min_CM_cycle_delay = $MIN_CYCLE_DELAY/" "$C/config"
sleep 2   # one more negotiation cycle: nothing else starts
# The startd may still be starting the last of the running steps' starters
# (on a loaded machine some hundreds of them): a restart then also meets
# their start reports, which a queue of 2,000 running steps has no more.
# SETTLE=0 kills without waiting for them.
if [[ ${SETTLE:-1} == 1 ]]; then
  t_settle=$(now)
  listing
  starting_seen=$STARTING
  until_listing "STARTING == 0" "the running steps to leave Starting"
  result cm_restart_starting_at_fill_end "$starting_seen" steps
  result cm_restart_settle_time "$(calc "$(now) - $t_settle")" s
fi
listing
before=$LISTED run_before=$RUNNING idle_before=$IDLE
result cm_restart_listed_before "$before" steps
result cm_restart_running_before "$run_before" steps
result cm_restart_idle_before "$idle_before" steps
log "before: $before listed, $run_before running, $idle_before idle; killing the negotiator (SIGKILL)"

# One restart: the negotiator killed, its master starts it again; the
# figures of round $1 (a suffix "_<round>" after the first when RESTARTS > 1).
restart_round() {
  local round=$1 sfx= lost vacated p i
  (( RESTARTS == 1 )) || sfx=_$round
  local sched_lines cm_lines starts cm_pid t0 probe t_up t_list t_start deadline schedd_pid
  sched_lines=$(wc -l <"$C/log/ScheddLog")
  cm_lines=$(wc -l <"$C/log/CMLog")
  starts=$(negotiator_starts)
  cm_pid=$(negotiator_pid)
  [[ -n $cm_pid ]] || { log "no negotiator pid in the MasterLog"; exit 1; }
  # PERF_OUT=dir: perf record -g on the schedd and on the new negotiator
  # (from its start) for PERF_SECS seconds, into dir/schedd.data and
  # dir/negotiator.data (schedd_<round>.data ... with RESTARTS > 1).
  if [[ -n ${PERF_OUT:-} ]]; then
    mkdir -p "$PERF_OUT"
    schedd_pid=$(cat "$C/master.out" "$C/log/MasterLog" 2>/dev/null | sed -n 's/.*Miroz_schedd started, pid = \([0-9]*\).*/\1/p' | tail -n 1 || true)
    [[ -z $schedd_pid ]] || perf record -q -g --call-graph dwarf,16384 -F 400 -p "$schedd_pid" \
      -o "$PERF_OUT/schedd$sfx.data" -- sleep "${PERF_SECS:-12}" >/dev/null 2>&1 &
    ( for (( i = 0; i < 2000; i++ )); do
        p=$(negotiator_pid); [[ -n $p && $p != "$cm_pid" ]] && break; sleep 0.005
      done
      [[ -z $p || $p == "$cm_pid" ]] || exec perf record -q -g --call-graph dwarf,16384 -F 400 -p "$p" \
        -o "$PERF_OUT/negotiator$sfx.data" -- sleep "${PERF_SECS:-12}" >/dev/null 2>&1 ) &
  fi
  if [[ -n $CALLGRIND_OUT ]] && (( round > 1 )); then
    ln -sf "$S/bin/negotiator-callgrind" "$S/bin/Miroz_negotiator"
    callgrind_control -z "$(schedd_pid)" >/dev/null
    callgrind_control -i on "$(schedd_pid)" >/dev/null
  fi
  kill -KILL "$cm_pid"
  t0=$(now)
  # The probe goes in at once; its submission goes to the schedd.
  until as_user "$BIN/mzsubmit" "$S/jobs/probe.cmd" >"$S/sub/probe.out" 2>&1; do
    (( $(calc "$(now) - $t0" 0) < WAIT_TIMEOUT )) || { log "the probe was not accepted: $(cat "$S/sub/probe.out")"; exit 1; }
    sleep 0.02
  done
  probe=$(sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p' "$S/sub/probe.out").0
  t_up= t_list= t_start=
  deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while [[ -z $t_up || -z $t_list || -z $t_start ]]; do
    if [[ -z $t_up ]] && (( $(negotiator_starts) > starts )) &&
       awk -v n="$cm_lines" 'NR > n && /STARTING UP/ { f = 1 } END { exit !f }' "$C/log/CMLog"; then
      t_up=$(now)
    fi
    if listing; then
      [[ -n $t_list ]] || (( LISTED < before )) || t_list=$(now)
      if [[ -z $t_start ]] && awk -v s="$probe" '$1 == s && ($5 == "R" || $5 == "ST") { f = 1 } END { exit !f }' "$S/sub/q"; then
        t_start=$(now)
      fi
    fi
    (( $(date +%s) <= deadline )) || { log "timed out after the restart (listed $LISTED of $before)"; exit 1; }
    sleep "$POLL"
  done
  if [[ -n $CALLGRIND_OUT ]] && (( round > 1 )); then
    # What the restart counted, then one more listing alone.
    sleep 2
    p=$(negotiator_pid)
    cg_dump "$(schedd_pid)" schedd.out "schedd-resend-$round.out"
    callgrind_control -i off "$(schedd_pid)" >/dev/null
    cg_dump "$p" negotiator.out "negotiator-intake-$round.out"
    as_user valgrind -q --tool=callgrind --callgrind-out-file="$S/jobs/mzq.out" "$BIN/mzq" >"$S/sub/q.cg" 2>&1
    cp "$S/jobs/mzq.out" "$CALLGRIND_OUT/mzq-$round.out"
    cg_dump "$p" negotiator.out "negotiator-query-$round.out"
    ln -sf "$BUILD/cm/Miroz_negotiator" "$S/bin/Miroz_negotiator"
  fi
  result "cm_restart_negotiator_up_time$sfx" "$(calc "$t_up - $t0")" s
  result "cm_restart_list_all_time$sfx" "$(calc "$t_list - $t0")" s
  result "cm_restart_first_start_time$sfx" "$(calc "$t_start - $t0")" s
  # Nothing lost: every step still listed, the same ones running.
  sleep 2
  listing
  result "cm_restart_listed_after$sfx" "$(( LISTED - 1 ))" steps
  result "cm_restart_running_after$sfx" "$(( RUNNING - 1 ))" steps
  result "cm_restart_idle_after$sfx" "$IDLE" steps
  lost=$(( before - (LISTED - 1) ))
  result "cm_restart_lost$sfx" "$lost" steps
  # Running steps the schedd put back to idle (vacated) after the restart.
  vacated=$(awk -v n="$sched_lines" 'NR > n && /state change Running\(old\)->Vacate Pending\(cur\)->Idle\(new\)/' \
    "$C/log/ScheddLog" | wc -l)
  result "cm_restart_vacated$sfx" "$vacated" steps
  (( lost == 0 && RUNNING - 1 == run_before )) || log "after: $LISTED listed (the probe among them), $RUNNING running, $IDLE idle"
  log "round $round: listed all after $(calc "$t_list - $t0") s, the probe started after $(calc "$t_start - $t0") s"
  PROBE=$probe
}

for (( round = 1; round <= RESTARTS; round++ )); do
  if (( round > 1 )); then
    # The last round's probe holds the probe slot: it is cancelled and
    # waited out, so that the next probe can start and the count is the
    # queue's own again.
    as_user "$BIN/mzcancel" "$PROBE" >/dev/null 2>&1 || log "mzcancel $PROBE failed"
    until_listing "LISTED == before" "the cancelled probe to leave the listing"
    if [[ -n $PAUSE_FILE ]]; then
      [[ ! -e $PAUSE_FILE ]] || log "waiting while $PAUSE_FILE exists"
      while [[ -e $PAUSE_FILE ]]; do sleep 1; done
    fi
    log "round $round: killing the negotiator (SIGKILL)"
  fi
  restart_round "$round"
done
[[ -z $RESULTS_OUT ]] || { mkdir -p "$(dirname "$RESULTS_OUT")"; cp "$RESULTS" "$RESULTS_OUT"; }
echo "== results"
cat "$RESULTS"
