# What the reservation benchmarks share (sourced by make_bench.sh and
# restart_bench.sh, inside their mount namespace): the settings, the
# private hosts file naming the emulated machines, one munged, a Miroz
# cluster (a master with a negotiator under BACKFILL and a schedd, root an
# administrator who may hold every reservation) whose machines have all
# reported, and the peer's controller with as many nodes and no slurmd.
# Sets S (the scratch directory), BIN, C (the cluster's directory), PORTS,
# MASTER_PID, CTLD_PID and the helpers log, median, load, wait_log,
# stop_pid and start_ctld; stops what it started on exit.
BENCH=${BENCH:-res bench}
MACHINES=${MACHINES:-1000}
COUNT=${COUNT:-$MACHINES}
REPS=${REPS:-3}
BUILD=${BUILD:-$top/build-bench}
PORT_BASE=${PORT_BASE:-17720}
CTLD_PORT=${CTLD_PORT:-16867}
OUT=${OUT:-$top/bench/results/${OUT_NAME:-reservations}-$(date -u +%Y%m%dT%H%MZ)}
KEEP=${KEEP:-0}

for v in MACHINES COUNT REPS PORT_BASE CTLD_PORT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$BENCH: $v must be a positive integer" >&2; exit 2; }
done
(( MACHINES <= 60000 )) || { echo "$BENCH: at most 60000 machines" >&2; exit 2; }
(( COUNT <= MACHINES )) || { echo "$BENCH: COUNT must not pass MACHINES" >&2; exit 2; }
for b in munged mungekey slurmctld scontrol ss; do
  command -v "$b" >/dev/null || { echo "$BENCH: $b not found; apt-get install munge slurmctld slurm-client" >&2; exit 2; }
done
PORTS=()
for (( p = PORT_BASE; p <= PORT_BASE + 5; p++ )); do
  if ss -Hltun "sport = :$p" | grep -q .; then echo "$BENCH: port $p in use" >&2; exit 2; fi
  PORTS+=("$p")
done
if ss -Hltn "sport = :$CTLD_PORT" | grep -q .; then echo "$BENCH: port $CTLD_PORT in use" >&2; exit 2; fi

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
median() { sort -g | awk '{a[NR]=$1} END{ if (NR == 0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.4f\n", (a[NR/2]+a[NR/2+1])/2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

progs=(master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd commands/mzmkres commands/mzqres
       commands/mzrmres bench/reservations/mz_res_machines)
if [[ ${NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring $BUILD (Release)"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building in $BUILD"
  cmake --build "$BUILD" -j "${JOBS:-5}" --target Miroz_master Miroz_negotiator Miroz_schedd \
    mzmkres mzqres mzrmres mz_res_machines >/dev/null
fi
for p in "${progs[@]}"; do
  [[ -x $BUILD/$p ]] || { echo "$BENCH: $BUILD/$p is not built" >&2; exit 2; }
done

HOST=$(hostname)
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/munge" "$S/bin" "$S/slurm/state" "$OUT"
for p in "${progs[@]}"; do ln -s "$BUILD/$p" "$S/bin/"; done
BIN=$S/bin
MUNGED_PID= MASTER_PID= CTLD_PID=

stop_pid() { # name pid
  local name=$1 pid=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 300; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then log "$name ($pid) did not stop on TERM; sending KILL"; kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid master "$MASTER_PID"
  stop_pid slurmctld "$CTLD_PID"
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

LOAD_START=$(load)
log "load at start $LOAD_START; $MACHINES machines, $COUNT reservations; results into $OUT"

# The emulated machines' names, in this namespace only.
{
  cat /etc/hosts
  for (( i = 0; i < MACHINES; i++ )); do printf '127.1.%d.%d node%05d\n' $(( i / 250 )) $(( i % 250 + 1 )) "$i"; done
} >"$S/hosts"
mount --bind "$S/hosts" /etc/hosts

# One munged for both sides.
SOCK=$S/munge/munge.socket
if ! mungekey --create --keyfile="$S/munge/munge.key" 2>/dev/null; then
  dd if=/dev/urandom of="$S/munge/munge.key" bs=1024 count=1 status=none
fi
chmod 0400 "$S/munge/munge.key"
munged --foreground --force --num-threads=4 --socket="$SOCK" --key-file="$S/munge/munge.key" \
  --pid-file="$S/munge/munged.pid" --log-file="$S/munge/munged.log" --seed-file="$S/munge/munged.seed" \
  >"$S/munge/munged.out" 2>&1 &
MUNGED_PID=$!
for (( i = 0; i < 100; i++ )); do [[ -S $SOCK ]] && break; sleep 0.1; done

# ------------------------------------------------------------------ Miroz
C=$S/cluster
mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute"
chmod 1777 "$C/execute" "$C/comm"
{
  echo "$HOST: type = machine"
  echo "default: type = class"
  echo "root: type = user"
  echo "  max_reservations = $(( COUNT + 10 ))"
  echo "  max_reservation_duration = 86400"
  for (( i = 0; i < MACHINES; i++ )); do printf 'node%05d: type = machine\n' "$i"; done
} >"$C/admin"
cat >"$C/config" <<EOF
MIROZ_BASE = $C
ADMIN_FILE = $C/admin
CENTRAL_MANAGERS = $HOST
MUNGE_SOCKET = $SOCK
MAIL_DROP_DIR = $C/mail
BIN = $BIN
MASTER = $BIN/Miroz_master
NEGOTIATOR = $BIN/Miroz_negotiator
SCHEDD = $BIN/Miroz_schedd
Schedd_runs_here = true
Startd_runs_here = false
SCHEDULER_TYPE = BACKFILL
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
RESERVATION_REMOVE_DELAY = 0
EOF
chmod 0644 "$C/admin" "$C/config"
export MIROZ_CONFIG=$C/config

wait_log() { # file text seconds
  local i
  for (( i = 0; i < $3 * 10; i++ )); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  log "timed out waiting for \"$2\" in $1"; tail -n 20 "$1" >&2 2>/dev/null || true; return 1
}
"$BIN/Miroz_master" -f -t >>"$C/master.out" 2>&1 &
MASTER_PID=$!
wait_log "$C/log/CMLog" "STARTING UP" 60
wait_log "$C/log/ScheddLog" "init_wakeup_timers:" 60
t0=$EPOCHREALTIME
MUNGE_SOCKET=$SOCK "$BIN/mz_res_machines" "${PORTS[1]}" "$MACHINES" 2>"$S/machines.err" ||
  { log "machines not reported:"; head -n 5 "$S/machines.err" >&2; exit 1; }
last=$(printf 'node%05d' $(( MACHINES - 1 )))
# The updates are taken on several threads: the last machine's line may be
# written before another's, so the count is what is waited for.
for (( i = 0; ; i++ )); do
  heard=$(grep -c "Marking startd available in machine object for node" "$C/log/CMLog" || true)
  (( heard >= MACHINES )) && break
  (( i < 1200 )) || { log "the negotiator heard from $heard machines, not $MACHINES"; exit 1; }
  sleep 0.1
done
log "Miroz: $MACHINES machines heard from in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

# ------------------------------------------------------------------ peer
cat >"$S/slurm/slurm.conf" <<EOF
# Generated by bench/reservations/make_bench.sh: $MACHINES configured nodes, no slurmd.
ClusterName=resbench
SlurmctldHost=$HOST
SlurmUser=root
SlurmctldPort=$CTLD_PORT
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$SOCK
CredType=cred/munge
StateSaveLocation=$S/slurm/state
SlurmdSpoolDir=$S/slurm/spool
SlurmctldPidFile=$S/slurm/slurmctld.pid
SlurmctldLogFile=$S/slurm/slurmctld.log
SlurmctldDebug=info
MessageTimeout=60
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
NodeName=node[00000-${last#node}] NodeAddr=127.0.0.1 CPUs=8 RealMemory=16384 State=UNKNOWN
PartitionName=p Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$S/slurm/slurm.conf
for v in $(compgen -e | grep -E '^(SCONTROL_|SLURM_)' || true); do
  [[ $v == SLURM_CONF ]] || unset "$v"
done
# Starts the peer's controller on its saved state and waits until it answers.
start_ctld() {
  local i
  slurmctld -D -f "$SLURM_CONF" >>"$S/slurm/slurmctld.out" 2>&1 &
  CTLD_PID=$!
  for (( i = 0; ; i++ )); do
    kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld exited:"; tail -n 30 "$S/slurm/slurmctld.out" "$S/slurm/slurmctld.log" >&2 2>/dev/null; exit 1; }
    scontrol ping >/dev/null 2>&1 && break
    (( i < 600 )) || { log "slurmctld does not answer"; exit 1; }
    sleep 0.1
  done
}
start_ctld
log "peer: controller of $MACHINES nodes up"

