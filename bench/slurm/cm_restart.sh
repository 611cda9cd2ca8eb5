#!/usr/bin/env bash
# The peer's side of bench/cm_restart_bench.sh: a private one-node Slurm
# cluster on loopback (the machinery of run.sh and restart.sh beside this
# file) with R jobs running (a long sleep each) and I jobs pending behind
# them, then slurmctld stopped with SIGTERM and started again on its state
# (slurmd and the jobs keep running). Times from the new slurmctld's start
#   - until squeue lists every job again (the count before), and
#   - until a job of the partition "probe", submitted right after the
#     restart, is RUNNING;
# and checks that nothing was lost. "metric value unit" lines.
# RESTARTS=n restarts n times in a row on the same queue (the figures of
# round k > 1 end in "_k"; each round's probe is cancelled before the
# next), and PAUSE_FILE=path holds every restart, the first included, while
# that file exists (bench/cm_restart_pair.sh takes our rounds and these in
# turn with it).
#
# The node claims CPUs=R+1 (SlurmdParameters=config_overrides, so slurmd
# does not drain it for having fewer): partition "p" may use R of them
# (MaxCPUsPerNode=R), so R jobs run and the rest pend for resources;
# partition "probe" on the same node gets the last one. The probe comes
# last in the queue by priority, and with Slurm's default scheduler depth it
# may wait behind the pending jobs a long time; PROBE_PRIORITY=TOP (sbatch
# --priority, allowed to root) puts it first.
#
#   bash bench/slurm/cm_restart.sh [running (2000)] [idle (20000)]
set -euo pipefail
R=${1:-${RUNNING:-2000}}
I=${2:-${IDLE:-20000}}
SUBMIT_C=${SUBMIT_C:-8}
POLL=${POLL:-0.2}
WAIT_TIMEOUT=${WAIT_TIMEOUT:-1800}
CTLD_PORT=${CTLD_PORT:-16837}
SLURMD_PORT=${SLURMD_PORT:-16838}
PROBE_PRIORITY=${PROBE_PRIORITY:-}   # e.g. TOP: sbatch --priority for the probe
KEEP=${KEEP:-0}
RESULTS_OUT=${RESULTS_OUT:-}
RESTARTS=${RESTARTS:-1}              # restarts, one after the other, on the same queue
PAUSE_FILE=${PAUSE_FILE:-}           # before each restart, wait while it exists

for v in R I SUBMIT_C WAIT_TIMEOUT CTLD_PORT SLURMD_PORT RESTARTS; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "cm_restart.sh: $v must be a non-negative integer" >&2; exit 2; }
done
(( R >= 1 && SUBMIT_C >= 1 && RESTARTS >= 1 )) || { echo "cm_restart.sh: at least one running job and one client" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "cm_restart.sh: must run as root (SlurmUser=root)" >&2; exit 2; }
for b in munged mungekey munge unmunge slurmctld slurmd slurmstepd sbatch squeue sinfo scancel scontrol ss; do
  command -v "$b" >/dev/null || { echo "cm_restart.sh: $b not found; apt-get install munge slurmctld slurmd slurm-client" >&2; exit 2; }
done
for p in "$CTLD_PORT" "$SLURMD_PORT"; do
  if ss -Hltn "sport = :$p" | grep -q .; then echo "cm_restart.sh: port $p already in use" >&2; exit 2; fi
done

HOST=$(hostname)
S=$(mktemp -d /tmp/slurm-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/munge" "$S/work" "$S/sub" "$S/state" "$S/spool"
chmod 0755 "$S/munge"
CONF=$S/slurm.conf
SOCK=$S/munge/munge.socket
RESULTS=$S/results.txt
: >"$RESULTS"
for v in $(compgen -e | grep -E '^(SLURM_|SBATCH_|SQUEUE_|SINFO_|SCANCEL_)' || true); do unset "$v"; done
export SLURM_CONF=$CONF
NAP=$(( 900000 + RANDOM ))

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN{ printf \"%.${2:-3}f\", $1 }"; }
result() { printf '%s %s %s\n' "$1" "$2" "$3" >>"$RESULTS"; }
meta() { printf '# %s\n' "$*" >>"$RESULTS"; }

MUNGED_PID= CTLD_PID= SLURMD_PID=
stop_pid() { # name pid
  local name=$1 pid=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 300; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then log "$name ($pid) did not stop on TERM; sending KILL"; kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
# slurmstepd leaves slurmd; this cluster's are known by SLURM_CONF in their
# environment, the jobs' sleeps by this run's NAP.
leftovers() {
  local p
  for p in /proc/[0-9]*; do
    if [[ $(cat "$p/comm" 2>/dev/null) == slurmstepd ]] &&
       { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "SLURM_CONF=$CONF"; then echo "${p#/proc/}"; continue; fi
    [[ $( { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null) == "sleep $NAP " ]] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local rc=$? p i
  trap - EXIT INT TERM
  if [[ -n $CTLD_PID ]] && kill -0 "$CTLD_PID" 2>/dev/null; then
    scancel --user=root >/dev/null 2>&1 || true
    for (( i = 0; i < 150; i++ )); do [[ $(squeue -h 2>/dev/null | wc -l) -eq 0 ]] && break; sleep 0.2; done
  fi
  stop_pid slurmd "$SLURMD_PID"
  stop_pid slurmctld "$CTLD_PID"
  for p in $(leftovers); do kill -KILL "$p" 2>/dev/null || true; done
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ! mungekey --create --keyfile="$S/munge/munge.key" 2>/dev/null; then
  dd if=/dev/urandom of="$S/munge/munge.key" bs=1024 count=1 status=none
fi
chmod 0400 "$S/munge/munge.key"
cat >"$CONF" <<EOF
ClusterName=bench
SlurmctldHost=$HOST
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$SOCK
CredType=cred/munge
StateSaveLocation=$S/state
SlurmdSpoolDir=$S/spool
SlurmctldPidFile=$S/slurmctld.pid
SlurmdPidFile=$S/slurmd.pid
SlurmctldLogFile=$S/slurmctld.log
SlurmdLogFile=$S/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
ReturnToService=2
MaxJobCount=200000
NodeName=$HOST NodeAddr=127.0.0.1 CPUs=$(( R + 1 )) State=UNKNOWN
PartitionName=p Nodes=ALL Default=YES MaxTime=INFINITE MaxCPUsPerNode=$R State=UP
PartitionName=probe Nodes=ALL MaxTime=INFINITE State=UP
EOF

munged --foreground --force --num-threads=2 --socket="$SOCK" --key-file="$S/munge/munge.key" \
  --pid-file="$S/munge/munged.pid" --log-file="$S/munge/munged.log" --seed-file="$S/munge/munged.seed" \
  >"$S/munge/munged.out" 2>&1 &
MUNGED_PID=$!
for (( i = 0; i < 100; i++ )); do [[ -S $SOCK ]] && break; sleep 0.1; done
cd "$S/work"

meta "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
meta "host $HOST nproc $(nproc) loadavg_at_start $(cut -d' ' -f1-3 /proc/loadavg)"
meta "slurm $(slurmctld -V | awk '{print $2}') params running=$R idle=$I SUBMIT_C=$SUBMIT_C POLL=$POLL PROBE_PRIORITY=$PROBE_PRIORITY RESTARTS=$RESTARTS restart=slurmctld SIGTERM, started again"

start_ctld() {
  slurmctld -D -f "$CONF" >>"$S/slurmctld.out" 2>&1 &
  CTLD_PID=$!
}
start_ctld
for (( i = 0; ; i++ )); do
  scontrol ping >/dev/null 2>&1 && break
  (( i < 300 )) || { log "slurmctld does not answer"; tail -n 20 "$S/slurmctld.log" >&2; exit 1; }
  sleep 0.2
done
slurmd -D -f "$CONF" >"$S/slurmd.out" 2>&1 &
SLURMD_PID=$!
for (( i = 0; ; i++ )); do
  [[ $(sinfo -h -N -n "$HOST" -o %T 2>/dev/null | head -n 1) == idle ]] && break
  (( i < 300 )) || { log "the node never became idle"; tail -n 20 "$S/slurmd.log" >&2; exit 1; }
  sleep 0.2
done

submit() { # n partition
  local n=$1 part=$2 i cnt pids=()
  for (( i = 0; i < SUBMIT_C; i++ )); do
    cnt=$(( n / SUBMIT_C + (i < n % SUBMIT_C ? 1 : 0) ))
    ( e=0; for (( k = 0; k < cnt; k++ )); do sbatch -p "$part" -o /dev/null --wrap="sleep $NAP" >/dev/null 2>>"$S/sub/err.$i" || e=$(( e + 1 )); done
      echo "$e" >"$S/sub/nerr.$i" ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  SUB_ERRORS=$(cat "$S/sub/nerr."* | awk '{s+=$1} END{print s+0}')
  (( SUB_ERRORS == 0 )) || log "$SUB_ERRORS sbatch errors: $(sort "$S/sub/err."* | uniq -c | sort -rn | head -3 | tr '\n' ';')"
}
listing() {
  squeue -h -t PD,R,CG -o '%i %T' >"$S/sub/q" 2>/dev/null || { LISTED=-1 RUNNING=-1 IDLE=-1; return 1; }
  read -r LISTED RUNNING IDLE < <(awk '{ n++; if ($2 == "RUNNING") r++; if ($2 == "PENDING") i++ } END { print n+0, r+0, i+0 }' "$S/sub/q")
}
until_listing() { # condition what
  local deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while :; do
    if listing && (( $1 )); then return 0; fi
    (( $(date +%s) <= deadline )) || { log "timed out waiting for $2 (listed $LISTED, running $RUNNING)"; return 1; }
    sleep "$POLL"
  done
}

log "cluster up; submitting $R jobs to run"
submit "$R" p
until_listing "RUNNING >= $R - SUB_ERRORS" "the jobs to run"
log "$RUNNING running; submitting $I pending jobs"
submit "$I" p
until_listing "LISTED >= R + I - SUB_ERRORS" "the pending jobs to be listed"
sleep 2
listing
before=$LISTED run_before=$RUNNING
result cm_restart_listed_before "$before" jobs
result cm_restart_running_before "$run_before" jobs
result cm_restart_idle_before "$IDLE" jobs
log "before: $before listed, $run_before running"

# One restart: slurmctld stopped and started again on its state; the
# figures of round $1 (a suffix "_<round>" after the first when RESTARTS > 1).
restart_round() {
  local round=$1 sfx= lost probe t0 t_list t_start deadline
  (( RESTARTS == 1 )) || sfx=_$round
  log "round $round: restarting slurmctld (SIGTERM)"
  stop_pid slurmctld "$CTLD_PID"
  t0=$(now)
  start_ctld
  # sbatch retries by itself while the controller is away.
  until probe=$(sbatch --parsable -p probe ${PROBE_PRIORITY:+--priority=$PROBE_PRIORITY} -o /dev/null --wrap="sleep $NAP" 2>>"$S/sub/probe.err"); do
    kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld exited"; tail -n 20 "$S/slurmctld.log" >&2; exit 1; }
    (( $(calc "$(now) - $t0" 0) < WAIT_TIMEOUT )) || { log "the probe was not accepted"; exit 1; }
    sleep 0.02
  done
  probe=${probe%%;*}
  t_list= t_start=
  deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while [[ -z $t_list || -z $t_start ]]; do
    if listing; then
      [[ -n $t_list ]] || (( LISTED < before )) || t_list=$(now)
      [[ -n $t_start ]] || ! grep -qx "$probe RUNNING" "$S/sub/q" || t_start=$(now)
    fi
    (( $(date +%s) <= deadline )) || { log "timed out after the restart (listed $LISTED of $before)"; exit 1; }
    sleep "$POLL"
  done
  result "cm_restart_list_all_time$sfx" "$(calc "$t_list - $t0")" s
  result "cm_restart_first_start_time$sfx" "$(calc "$t_start - $t0")" s
  sleep 2
  listing
  result "cm_restart_listed_after$sfx" "$(( LISTED - 1 ))" jobs
  result "cm_restart_running_after$sfx" "$(( RUNNING - 1 ))" jobs
  result "cm_restart_idle_after$sfx" "$IDLE" jobs
  lost=$(( before - (LISTED - 1) ))
  result "cm_restart_lost$sfx" "$lost" jobs
  (( lost == 0 && RUNNING - 1 == run_before )) || log "after: $LISTED listed (the probe among them), $RUNNING running"
  log "round $round: listed all after $(calc "$t_list - $t0") s, the probe started after $(calc "$t_start - $t0") s"
  PROBE=$probe
}

for (( round = 1; round <= RESTARTS; round++ )); do
  if (( round > 1 )); then
    # The last round's probe holds the probe partition's CPU: it is
    # cancelled and waited out, so that the next probe can start and the
    # count is the queue's own again.
    scancel "$PROBE" >/dev/null 2>&1 || log "scancel $PROBE failed"
    until_listing "LISTED == before" "the cancelled probe to leave the listing"
  fi
  if [[ -n $PAUSE_FILE ]]; then
    [[ ! -e $PAUSE_FILE ]] || log "waiting while $PAUSE_FILE exists"
    while [[ -e $PAUSE_FILE ]]; do sleep 0.2; done
  fi
  restart_round "$round"
done
[[ -z $RESULTS_OUT ]] || { mkdir -p "$(dirname "$RESULTS_OUT")"; cp "$RESULTS" "$RESULTS_OUT"; }
echo "== results"
cat "$RESULTS"
