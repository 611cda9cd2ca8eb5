#!/usr/bin/env bash
# One-time reservations at size, beside the peer in one run: COUNT
# reservations of one machine each made with mzmkres, listed with
# mzqres -l and removed with mzrmres -R on a cluster of MACHINES emulated
# execute machines, against scontrol create reservation, scontrol show
# reservation and scontrol delete reservation on a Slurm controller with
# MACHINES configured nodes (none runs a slurmd: the reservations carry the
# MAINT flag, see bench/README.md).
#
# Miroz: a master starts a negotiator (BACKFILL) and a schedd on this host;
# the machines are emulated by bench/reservations/mz_res_machines, which
# sends each machine's startd update from a loopback address of its own.
# The names of those addresses are in a private hosts file, bound over
# /etc/hosts in a mount namespace of this script's own (the machine's
# /etc/hosts is never changed). The two sides are up together and take
# turns call by call; every call is one process (command start and
# credentials included) timed by the shell. The medians, the ratios
# Miroz / peer and the machine's load go into $OUT/table.md beside the raw
# times. Needs root and Debian's munge, slurmctld and slurm-client.
# Everything it starts lives in a scratch directory and is stopped by PID.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z ${RESBENCH_IN_NS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "res bench: must run as root" >&2; exit 2; }
  exec unshare --mount --propagation private env RESBENCH_IN_NS=1 bash "$0" "$@"
fi

MACHINES=${MACHINES:-1000}
COUNT=${COUNT:-$MACHINES}
REPS=${REPS:-3}
BUILD=${BUILD:-$top/build-bench}
PORT_BASE=${PORT_BASE:-17720}
CTLD_PORT=${CTLD_PORT:-16867}
OUT=${OUT:-$top/bench/results/reservations-$(date -u +%Y%m%dT%H%MZ)}
KEEP=${KEEP:-0}

for v in MACHINES COUNT REPS PORT_BASE CTLD_PORT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "res bench: $v must be a positive integer" >&2; exit 2; }
done
(( MACHINES <= 60000 )) || { echo "res bench: at most 60000 machines" >&2; exit 2; }
(( COUNT <= MACHINES )) || { echo "res bench: COUNT must not pass MACHINES" >&2; exit 2; }
for b in munged mungekey slurmctld scontrol ss; do
  command -v "$b" >/dev/null || { echo "res bench: $b not found; apt-get install munge slurmctld slurm-client" >&2; exit 2; }
done
PORTS=()
for (( p = PORT_BASE; p <= PORT_BASE + 5; p++ )); do
  if ss -Hltun "sport = :$p" | grep -q .; then echo "res bench: port $p in use" >&2; exit 2; fi
  PORTS+=("$p")
done
if ss -Hltn "sport = :$CTLD_PORT" | grep -q .; then echo "res bench: port $CTLD_PORT in use" >&2; exit 2; fi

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
  [[ -x $BUILD/$p ]] || { echo "res bench: $BUILD/$p is not built" >&2; exit 2; }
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
wait_log "$C/log/CMLog" "Marking startd available in machine object for $last" 120
heard=$(grep -c "Marking startd available in machine object for node" "$C/log/CMLog" || true)
(( heard == MACHINES )) || { log "the negotiator heard from $heard machines, not $MACHINES"; exit 1; }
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
slurmctld -D -f "$SLURM_CONF" >"$S/slurm/slurmctld.out" 2>&1 &
CTLD_PID=$!
for (( i = 0; ; i++ )); do
  kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld exited:"; tail -n 30 "$S/slurm/slurmctld.out" "$S/slurm/slurmctld.log" >&2 2>/dev/null; exit 1; }
  scontrol ping >/dev/null 2>&1 && break
  (( i < 600 )) || { log "slurmctld does not answer"; exit 1; }
  sleep 0.2
done
log "peer: controller of $MACHINES nodes up"

# ------------------------------------------------------------------ calls
# timed NAME command...: the call's wall time appended to $S/times.NAME, its
# output into $S/out.NAME; a failure ends the run (nothing is tried again:
# a refused make is a fault to look at).
timed() {
  local name=$1 t0 t1 rc=0; shift
  t0=$EPOCHREALTIME
  "$@" >"$S/out.$name" 2>"$S/err.$name" || rc=$?
  t1=$EPOCHREALTIME
  if (( rc != 0 )); then log "$name failed ($rc): $*"; head -n 5 "$S/out.$name" "$S/err.$name" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f\n", b-a}' >>"$S/times.$name"
}
# Two hours from now for 30 minutes, on the minute (both take it so).
start=$(( ( $(date +%s) / 60 + 120 ) * 60 ))
mz_start=$(date -d "@$start" '+%m/%d/%Y %H:%M')
peer_start=$(date -d "@$start" '+%Y-%m-%dT%H:%M:00')
ids=()
for (( i = 0; i < COUNT; i++ )); do
  node=$(printf 'node%05d' "$i")
  timed mzmkres "$BIN/mzmkres" -t "$mz_start" -d 30 -h "$node"
  id=$(awk '$2 == "The" && $3 == "reservation" && /successfully made/ {print $4; exit}' "$S/out.mzmkres")
  [[ -n $id ]] || { log "no reservation id in: $(cat "$S/out.mzmkres")"; exit 1; }
  ids+=("$id")
  timed screate scontrol create reservation "ReservationName=r$i" "StartTime=$peer_start" Duration=30 \
    "Nodes=$node" Users=root Flags=MAINT
  (( (i + 1) % 200 )) || log "$(( i + 1 )) made on each side; load $(load)"
done
for (( r = 1; r <= REPS; r++ )); do
  timed mzqres "$BIN/mzqres" -l
  timed sshow scontrol show reservation
done
listed_mz=$(grep -c "^ *ID: " "$S/out.mzqres" || true)
listed_peer=$(grep -c "^ReservationName=" "$S/out.sshow" || true)
for (( i = 0; i < COUNT; i++ )); do
  timed mzrmres "$BIN/mzrmres" -R "${ids[$i]}"
  timed sdelete scontrol delete "ReservationName=r$i"
done
LOAD_END=$(load)

med() { median <"$S/times.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }
for f in mzmkres screate mzqres sshow mzrmres sdelete; do cp "$S/times.$f" "$OUT/times.$f"; done
cp "$S/out.mzqres" "$OUT/last.mzqres"
m1=$(med mzmkres) p1=$(med screate) m2=$(med mzqres) p2=$(med sshow) m3=$(med mzrmres) p3=$(med sdelete)
{
  echo "# One-time reservations: $COUNT on $MACHINES machines"
  echo
  echo "$(nproc) CPUs ($(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)), kernel $(uname -r);" \
       "load at start $LOAD_START, at end $LOAD_END; Miroz build $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')" \
       "($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt")), peer slurm $(slurmctld -V | awk '{print $2}')"
  echo
  echo "| call | Miroz (s) | peer call | peer (s) | Miroz / peer | target |"
  echo "|---|---|---|---|---|---|"
  echo "| mzmkres, median of $COUNT | $m1 | scontrol create reservation | $p1 | $(ratio "$m1" "$p1") | at most 1.5 |"
  echo "| mzqres -l of $COUNT, median of $REPS | $m2 | scontrol show reservation | $p2 | $(ratio "$m2" "$p2") | at most 1.5 |"
  echo "| mzrmres -R, median of $COUNT | $m3 | scontrol delete reservation | $p3 | $(ratio "$m3" "$p3") | - |"
  echo
  echo "Listed in the last listing (lines that open a reservation): Miroz $listed_mz, peer $listed_peer."
  echo "Output bytes of the last listing: mzqres -l $(wc -c <"$S/out.mzqres"), scontrol $(wc -c <"$S/out.sshow")."
} >"$OUT/table.md"
cat "$OUT/table.md"
