#!/usr/bin/env bash
# Intake benchmark: submit rate from 1 and 8 clients (one submit process per
# job), the submit call inside one process, memory per queued job (schedd +
# negotiator) and the restart of a schedd holding RESTART_J jobs until a
# submission is served; each Miroz round is followed by the matching round of
# the peer scheduler (the reference script's workloads a and c, and a restart
# of its controller with RESTART_J held jobs). Prints both, the ratio and the
# medians over ROUNDS rounds. Needs root; installs the peer's Debian packages
# when they are missing. See README.md beside this file.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${ROUNDS:-3}            # rounds of each figure (the median is shown)
SUBMIT_J=${SUBMIT_J:-400}      # jobs per submit-rate round, per client count
INPROC_J=${INPROC_J:-1000}     # jobs of the in-process submit round
DEPTH_J=${DEPTH_J:-5000}       # queued jobs for the memory round (8 clients)
RESTART_J=${RESTART_J:-20000}  # jobs held across the restarts
BUILD=${BUILD:-$top/build-bench}
PORT_BASE=${PORT_BASE:-17650}  # Miroz ports PORT_BASE .. PORT_BASE+5
CTLD_PORT=${CTLD_PORT:-16837}  # the peer's ports (run.sh and the restart)
SLURMD_PORT=${SLURMD_PORT:-16838}
PEER=${PEER:-}
KEEP=${KEEP:-0}

for v in ROUNDS SUBMIT_J INPROC_J DEPTH_J RESTART_J PORT_BASE CTLD_PORT SLURMD_PORT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: $v must be a positive integer" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "bench: must run as root" >&2; exit 2; }
if [[ -z $PEER ]]; then
  for p in "$top/../shared/bench/slurm/run.sh" "$top/../../shared/bench/slurm/run.sh" \
           /work/shared/bench/slurm/run.sh; do
    [[ -f $p ]] && { PEER=$(cd "$(dirname "$p")" && pwd)/run.sh; break; }
  done
fi
[[ -n $PEER && -f $PEER ]] || { echo "bench: the peer's run.sh was not found (set PEER)" >&2; exit 2; }

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN{ printf \"%.${2:-3}f\", $1 }"; }
median() { sort -g | awk '{a[NR]=$1} END{ if (NR == 0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2 }'; }

# ------------------------------------------------------------ what it needs
need=()
for b in munged mungekey slurmctld slurmd sbatch squeue sinfo scancel scontrol; do
  command -v "$b" >/dev/null || need+=("$b")
done
if (( ${#need[@]} )); then
  log "installing munge and the peer's packages (missing: ${need[*]})"
  DEBIAN_FRONTEND=noninteractive apt-get install -y munge slurmctld slurmd slurm-client >&2
fi
log "building the Release programs in $BUILD"
cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROZ_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j 4 --target Miroz_schedd Miroz_negotiator mz_sample_submit mz_bench_submit >/dev/null
SCHEDD=$BUILD/schedd/Miroz_schedd
NEGOTIATOR=$BUILD/cm/Miroz_negotiator
SUBMIT=$BUILD/platform/testing/mz_sample_submit
INPROC=$BUILD/bench/mz_bench_submit

for (( p = PORT_BASE; p < PORT_BASE + 6; p++ )); do
  if ss -Hltun "sport = :$p" | grep -q .; then echo "bench: port $p already in use" >&2; exit 2; fi
done

S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
HOST=$(hostname)
MUNGED_PID= CM_PID= SCHEDD_PID= CTLD_PID=
stop_pid() { # pid
  local pid=$1 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 150; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid "$SCHEDD_PID"; stop_pid "$CM_PID"; stop_pid "$CTLD_PID"; stop_pid "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# One munged for every Miroz round and the peer's restart round.
mkdir -p "$S/munge"
mungekey --create --keyfile="$S/munge/key" 2>/dev/null || dd if=/dev/urandom of="$S/munge/key" bs=1024 count=1 status=none
chmod 0400 "$S/munge/key"
SOCK=$S/munge/socket
munged -F --force --num-threads=2 --socket="$SOCK" --key-file="$S/munge/key" \
  --pid-file="$S/munge/pid" --seed-file="$S/munge/seed" --log-file="$S/munge/log" \
  >"$S/munge/out" 2>&1 &
MUNGED_PID=$!
for (( i = 0; i < 100; i++ )); do [[ -S $SOCK ]] && break; sleep 0.1; done
[[ -S $SOCK ]] || { log "munged did not start"; cat "$S/munge/out" >&2; exit 1; }

# The job: a script of its own (no executable to copy), like sbatch --wrap.
JCF=$S/job.cmd
printf '#!/bin/sh\n# @ job_name = bench\n# @ queue\ntrue\n' >"$JCF"

wait_log() { # file text seconds
  local i
  for (( i = 0; i < $3 * 20; i++ )); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  log "timed out waiting for \"$2\" in $1"; tail -n 20 "$1" >&2 2>/dev/null || true; return 1
}
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

# mz_cluster DIR: a fresh one-machine configuration in DIR.
mz_cluster() {
  local d=$1
  mkdir -p "$d/log" "$d/spool" "$d/execute" "$d/mail"
  cat >"$d/config" <<EOF
MIROZ_BASE = $d
ADMIN_FILE = $d/admin
CENTRAL_MANAGERS = $HOST
MUNGE_SOCKET = $SOCK
MAIL_DROP_DIR = $d/mail
NEGOTIATOR_PORT = $PORT_BASE
NEGOTIATOR_UPDATE_PORT = $(( PORT_BASE + 1 ))
SCHEDD_PORT = $(( PORT_BASE + 2 ))
SCHEDD_UPDATE_PORT = $(( PORT_BASE + 3 ))
MASTER_PORT = $(( PORT_BASE + 4 ))
MASTER_HEARTBEAT_PORT = $(( PORT_BASE + 5 ))
EOF
  printf '%s: type = machine\n' "$HOST" >"$d/admin"
  export MIROZ_CONFIG=$d/config
  MZ_DIR=$d
}
mz_start_negotiator() {
  "$NEGOTIATOR" -f >>"$MZ_DIR/negotiator.out" 2>&1 &
  CM_PID=$!
  wait_log "$MZ_DIR/log/CMLog" "STARTING UP" 20
}
mz_start_schedd() {
  local before
  before=$(grep -c "init_wakeup_timers:" "$MZ_DIR/log/ScheddLog" 2>/dev/null || true)
  "$SCHEDD" -f >>"$MZ_DIR/schedd.out" 2>&1 &
  SCHEDD_PID=$!
}
mz_wait_schedd() { # the schedd started last is up
  local i n
  for (( i = 0; i < 600; i++ )); do
    n=$(grep -c "init_wakeup_timers:" "$MZ_DIR/log/ScheddLog" 2>/dev/null || true)
    (( ${n:-0} >= $1 )) && return 0
    kill -0 "$SCHEDD_PID" 2>/dev/null || { log "the schedd ended"; tail -n 20 "$MZ_DIR/log/ScheddLog" >&2; return 1; }
    sleep 0.05
  done
  log "the schedd did not come up"; return 1
}
mz_stop() { stop_pid "$SCHEDD_PID"; stop_pid "$CM_PID"; SCHEDD_PID= CM_PID=; }

# mz_submit_parallel N C PROGRAM...: N submissions over C shell loops (one
# process per job); sets SUB_ELAPSED and SUB_ERRORS.
mz_submit_parallel() {
  local n=$1 c=$2 i k cnt per rem t0 pids=()
  per=$(( n / c )); rem=$(( n % c ))
  rm -f "$S"/nerr.*
  t0=$(now)
  for (( i = 0; i < c; i++ )); do
    cnt=$per; (( i < rem )) && cnt=$(( cnt + 1 ))
    (
      e=0
      for (( k = 0; k < cnt; k++ )); do "$SUBMIT" "$JCF" >/dev/null 2>>"$S/submit.err" || e=$(( e + 1 )); done
      echo "$e" >"$S/nerr.$i"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  SUB_ELAPSED=$(calc "$(now) - $t0" 3)
  SUB_ERRORS=$(cat "$S"/nerr.* | awk '{s+=$1} END{print s+0}')
  (( SUB_ERRORS == 0 )) || log "$SUB_ERRORS submissions failed, e.g. $(tail -n 2 "$S/submit.err" | tr '\n' ' ')"
}

declare -A V   # V[figure.side] = "value value ..."
add() { V[$1]="${V[$1]:-} $2"; }

# ------------------------------------------------------- Miroz: one round
miroz_round() {
  local r=$1 rs0 rn0 rs1 rn1 out
  mz_cluster "$S/mz-a$r"
  mz_start_negotiator; mz_start_schedd; mz_wait_schedd 1
  for c in 1 8; do
    mz_submit_parallel "$SUBMIT_J" "$c"
    add "c$c.miroz" "$(calc "($SUBMIT_J - $SUB_ERRORS) / $SUB_ELAPSED" 1)"
    log "miroz round $r: $SUBMIT_J jobs from $c client(s) in $SUB_ELAPSED s"
  done
  out=$("$INPROC" "$JCF" "$INPROC_J")
  add "inproc.miroz" "$(awk '{print $8}' <<<"$out")"
  log "miroz round $r: in one process: $out"
  mz_stop

  mz_cluster "$S/mz-c$r"
  mz_start_negotiator; mz_start_schedd; mz_wait_schedd 1
  sleep 2
  rs0=$(rss_kb "$SCHEDD_PID"); rn0=$(rss_kb "$CM_PID")
  mz_submit_parallel "$DEPTH_J" 8
  # The negotiator has taken in every notice.
  local i
  for (( i = 0; i < 600; i++ )); do
    (( $(grep -c "is to be put in jobpath Btree" "$MZ_DIR/log/CMLog" || true) >= DEPTH_J - SUB_ERRORS )) && break
    sleep 0.1
  done
  rs1=$(rss_kb "$SCHEDD_PID"); rn1=$(rss_kb "$CM_PID")
  local ok=$(( DEPTH_J - SUB_ERRORS ))
  add "mem_schedd.miroz" "$(calc "($rs1 - $rs0) / $ok" 2)"
  add "mem_cm.miroz" "$(calc "($rn1 - $rn0) / $ok" 2)"
  add "mem.miroz" "$(calc "($rs1 - $rs0 + $rn1 - $rn0) / $ok" 2)"
  add "depth_rate.miroz" "$(calc "$ok / $SUB_ELAPSED" 1)"
  log "miroz round $r: $ok queued jobs: schedd $rs0 -> $rs1 kB, negotiator $rn0 -> $rn1 kB"
  mz_stop
}

# -------------------------------------------------- the peer: one round
peer_round() {
  local r=$1 f=$S/peer-$r.txt
  WORKLOADS="a c" SUBMIT_J=$SUBMIT_J SUBMIT_CLIENTS="1 8" DEPTH_J=$DEPTH_J DEPTH_C=8 \
    CTLD_PORT=$CTLD_PORT SLURMD_PORT=$SLURMD_PORT RESULTS_OUT=$f SQUEUE_REPS=1 \
    bash "$PEER" >"$S/peer-$r.log" 2>&1 || { log "the peer's run.sh failed:"; tail -n 20 "$S/peer-$r.log" >&2; exit 1; }
  get() { awk -v k="$1" '$1 == k {print $2}' "$f"; }
  add "c1.peer" "$(get submit_rate_c1)"
  add "c8.peer" "$(get submit_rate_c8)"
  add "mem.peer" "$(calc "$(get depth_rss_per_job) / 1024" 2)"
  add "depth_rate.peer" "$(get depth_submit_rate)"
  log "peer round $r: c1 $(get submit_rate_c1) c8 $(get submit_rate_c8) jobs/s, $(get depth_rss_per_job) bytes/job"
}

# ------------------------------------------- restart with RESTART_J jobs
miroz_restart() {
  local r n t0 t
  mz_cluster "$S/mz-restart"
  mz_start_negotiator; mz_start_schedd; mz_wait_schedd 1
  log "miroz: filling the schedd with $RESTART_J jobs"
  local per=$(( RESTART_J / 8 )) pids=() i
  for (( i = 0; i < 8; i++ )); do
    "$INPROC" "$JCF" $(( i < RESTART_J % 8 ? per + 1 : per )) >"$S/fill.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || { log "filling failed: $(cat "$S"/fill.* | tail -n 3)"; exit 1; }
  for (( r = 1; r <= ROUNDS; r++ )); do
    stop_pid "$SCHEDD_PID"
    n=$(( r + 1 ))
    t0=$(now)
    mz_start_schedd
    until "$SUBMIT" "$JCF" >/dev/null 2>&1; do
      kill -0 "$SCHEDD_PID" 2>/dev/null || { log "the schedd ended"; tail -n 20 "$MZ_DIR/log/ScheddLog" >&2; exit 1; }
      sleep 0.02
    done
    t=$(calc "$(now) - $t0" 3)
    add "restart.miroz" "$t"
    log "miroz restart $r: a submission served after $t s"
  done
  mz_stop
}

peer_restart() {
  local d=$S/peer-restart r t0 t i
  mkdir -p "$d/state" "$d/spool" "$d/work"
  cat >"$d/slurm.conf" <<EOF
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
StateSaveLocation=$d/state
SlurmdSpoolDir=$d/spool
SlurmctldPidFile=$d/slurmctld.pid
SlurmctldLogFile=$d/slurmctld.log
SlurmctldDebug=info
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
NodeName=$HOST NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=p Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
  local conf=$d/slurm.conf
  ctld_up() {
    for (( i = 0; i < 300; i++ )); do SLURM_CONF=$conf scontrol ping >/dev/null 2>&1 && return 0; sleep 0.05; done
    log "slurmctld does not answer"; tail -n 20 "$d/slurmctld.log" >&2; return 1
  }
  SLURM_CONF=$conf slurmctld -D -f "$conf" >>"$d/ctld.out" 2>&1 &
  CTLD_PID=$!
  ctld_up
  log "peer: filling the controller with $RESTART_J held jobs"
  local per=$(( RESTART_J / 8 )) pids=() k
  for (( i = 0; i < 8; i++ )); do
    (
      cd "$d/work"
      for (( k = 0; k < (i < RESTART_J % 8 ? per + 1 : per); k++ )); do
        SLURM_CONF=$conf sbatch --hold -o /dev/null --wrap=true >/dev/null 2>>"$d/sbatch.err" || true
      done
    ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  log "peer: $(SLURM_CONF=$conf squeue -h | wc -l) jobs held"
  for (( r = 1; r <= ROUNDS; r++ )); do
    stop_pid "$CTLD_PID"
    t0=$(now)
    SLURM_CONF=$conf slurmctld -D -f "$conf" >>"$d/ctld.out" 2>&1 &
    CTLD_PID=$!
    # sbatch waits a second and more before it tries a controller that
    # refused it again: it is started once the controller answers a ping.
    until SLURM_CONF=$conf scontrol ping >/dev/null 2>&1; do
      kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld ended"; tail -n 20 "$d/slurmctld.log" >&2; exit 1; }
      sleep 0.01
    done
    until (cd "$d/work" && SLURM_CONF=$conf sbatch --hold -o /dev/null --wrap=true >/dev/null 2>&1); do
      kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld ended"; tail -n 20 "$d/slurmctld.log" >&2; exit 1; }
      sleep 0.02
    done
    t=$(calc "$(now) - $t0" 3)
    add "restart.peer" "$t"
    log "peer restart $r: a submission served after $t s"
  done
  SLURM_CONF=$conf scancel --user=root >/dev/null 2>&1 || true
  stop_pid "$CTLD_PID"; CTLD_PID=
}

T0=$(date +%s)
log "rounds: $ROUNDS; submit $SUBMIT_J jobs per client count, $INPROC_J in one process, $DEPTH_J queued, restart with $RESTART_J"
for (( r = 1; r <= ROUNDS; r++ )); do
  miroz_round "$r"
  peer_round "$r"
done
miroz_restart
peer_restart

# ------------------------------------------------------------------ table
med() { tr ' ' '\n' <<<"${V[$1]:-}" | grep . | median; }
rounds() { tr ' ' '\n' <<<"${V[$1]:-}" | grep . | paste -sd, -; }
row() { # label miroz-key peer-key unit
  local m p ratio
  m=$(med "$2"); p=$(med "$3")
  ratio=$(awk -v a="$m" -v b="$p" 'BEGIN{ if (b+0 == 0) print "-"; else printf "%.2f", a/b }')
  printf '| %s | %s %s | %s %s | %s |\n' "$1" "$m" "$4" "$p" "$4" "$ratio"
}
echo
echo "Miroz $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?') beside $(slurmctld -V), $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) CPUs; medians of $ROUNDS rounds"
echo
echo "| figure | Miroz | Slurm | Miroz / Slurm |"
echo "|---|---|---|---|"
row "submit rate, 1 client, one submit process per job" c1.miroz c1.peer "jobs/s"
row "submit rate, 8 clients" c8.miroz c8.peer "jobs/s"
row "submit call inside one process (Slurm: 1 client)" inproc.miroz c1.peer "jobs/s"
row "memory per queued job (schedd + negotiator; Slurm: slurmctld)" mem.miroz mem.peer "KB"
row "restart with $RESTART_J jobs until a submit is served" restart.miroz restart.peer "s"
echo
echo "Miroz memory per queued job: schedd $(med mem_schedd.miroz) KB + negotiator $(med mem_cm.miroz) KB ($DEPTH_J jobs, 8 clients)"
echo "Rounds: c1 miroz $(rounds c1.miroz) / peer $(rounds c1.peer); c8 miroz $(rounds c8.miroz) / peer $(rounds c8.peer);"
echo "        in-process $(rounds inproc.miroz); memory miroz $(rounds mem.miroz) / peer $(rounds mem.peer) KB;"
echo "        restart miroz $(rounds restart.miroz) / peer $(rounds restart.peer) s"
echo "Total time $(( $(date +%s) - T0 )) s"
