#!/usr/bin/env bash
# Machine status listings at size, beside the peer in one run: mzstatus and
# mzstatus -l over MACHINES execute machines of a negotiator (made as the
# scheduling benchmark makes its machines, served by the negotiator's real
# queries on loopback: bench/status/mz_status_server) against sinfo -N -l
# and scontrol show nodes on a Slurm controller with MACHINES configured
# nodes (none runs a slurmd; the controller lists them all). Both servers
# are up together and the four listings take turns, REPS rounds; the
# medians, the ratios Miroz / peer and the machine's load go into
# $OUT/table.md beside the raw times. Needs root (the peer's daemons run
# as root) and Debian's munge, slurmctld and slurm-client. Everything it
# starts lives in a scratch directory and is stopped by PID at the end.
# With BASE_MZSTATUS (an mzstatus of another build) that program's -l is
# timed too in each round, right after this build's, against the same
# negotiator.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
MACHINES=${MACHINES:-10000}
REPS=${REPS:-5}
BUILD=${BUILD:-$top/build-bench}
CTLD_PORT=${CTLD_PORT:-16857}
if [[ -z ${OUT:-} ]]; then
  # Runs started in the same minute each keep their own directory.
  OUT=$top/bench/results/status-$(date -u +%Y%m%dT%H%MZ)
  first=$OUT
  for (( n = 2; ; n++ )); do [[ -e $OUT ]] || break; OUT=$first-$n; done
fi
KEEP=${KEEP:-0}
SCRATCH_PARENT=${SCRATCH_PARENT:-/tmp}

for v in MACHINES REPS CTLD_PORT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "status bench: $v must be a positive integer" >&2; exit 2; }
done
(( MACHINES <= 99999 )) || { echo "status bench: at most 99999 machines" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "status bench: must run as root" >&2; exit 2; }
for b in munged mungekey slurmctld sinfo scontrol ss; do
  command -v "$b" >/dev/null || { echo "status bench: $b not found; apt-get install munge slurmctld slurm-client" >&2; exit 2; }
done
if ss -Hltn "sport = :$CTLD_PORT" | grep -q .; then echo "status bench: port $CTLD_PORT in use" >&2; exit 2; fi

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END{ if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2 }'; }

if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  log "configuring $BUILD (Release)"
  cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$SCRATCH_PARENT/status-bench-configure.log" 2>&1 ||
    { cat "$SCRATCH_PARENT/status-bench-configure.log" >&2; exit 1; }
fi
log "building mzstatus and mz_status_server in $BUILD"
cmake --build "$BUILD" -j "${JOBS:-6}" --target mzstatus mz_status_server >/dev/null
MZSTATUS=$BUILD/commands/mzstatus
SERVER=$BUILD/bench/status/mz_status_server

S=$(mktemp -d "$SCRATCH_PARENT/status-bench.XXXXXX")
chmod 0755 "$S"
mkdir -p "$S/miroz" "$S/slurm/munge" "$S/slurm/state" "$OUT"
SERVER_PID= MUNGED_PID= CTLD_PID=

stop_pid() { # name pid
  local name=$1 pid=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 100; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then log "$name ($pid) did not stop on TERM; sending KILL"; kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  exec 7>&- 2>/dev/null || true   # the server ends when its input closes
  if [[ -n $SERVER_PID ]]; then
    for (( i = 0; i < 300; i++ )); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    stop_pid mz_status_server "$SERVER_PID"
  fi
  stop_pid slurmctld "$CTLD_PID"
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

load() { cut -d' ' -f1-3 /proc/loadavg; }
LOAD_START=$(load)
log "load at start $LOAD_START; $MACHINES machines, $REPS rounds; results into $OUT"

# ------------------------------------------------------------------ Miroz
mkfifo "$S/miroz/in"
"$SERVER" "$S/miroz" "$MACHINES" <"$S/miroz/in" >"$S/miroz/ready" 2>"$S/miroz/server.err" &
SERVER_PID=$!
exec 7>"$S/miroz/in"
t0=$(now)
for (( i = 0; i < 3000; i++ )); do
  grep -q '^ready ' "$S/miroz/ready" 2>/dev/null && break
  kill -0 "$SERVER_PID" 2>/dev/null || { log "mz_status_server ended:"; cat "$S/miroz/server.err" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready ' "$S/miroz/ready" || { log "mz_status_server not ready"; exit 1; }
log "Miroz: negotiator of $MACHINES machines up in $(awk -v a="$t0" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}') s"
export MIROZ_CONFIG=$S/miroz/Miroz_config

# ------------------------------------------------------------------ peer
MSOCK=$S/slurm/munge/munge.socket
if ! mungekey --create --keyfile="$S/slurm/munge/munge.key" 2>/dev/null; then
  dd if=/dev/urandom of="$S/slurm/munge/munge.key" bs=1024 count=1 status=none
fi
chmod 0400 "$S/slurm/munge/munge.key"
chmod 0755 "$S/slurm/munge"
munged --foreground --force --num-threads=2 --socket="$MSOCK" --key-file="$S/slurm/munge/munge.key" \
  --pid-file="$S/slurm/munge/munged.pid" --log-file="$S/slurm/munge/munged.log" \
  --seed-file="$S/slurm/munge/munged.seed" >"$S/slurm/munge/munged.out" 2>&1 7>&- &
MUNGED_PID=$!
for (( i = 0; i < 100; i++ )); do [[ -S $MSOCK ]] && break; sleep 0.1; done
last=$(printf 'node%05d' $(( MACHINES - 1 )))
cat >"$S/slurm/slurm.conf" <<EOF
# Generated by bench/status/run.sh: a controller with $MACHINES configured nodes, no slurmd.
ClusterName=statusbench
SlurmctldHost=$(hostname)
SlurmUser=root
SlurmctldPort=$CTLD_PORT
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
AuthInfo=socket=$MSOCK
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
for v in $(compgen -e | grep -E '^(SINFO_|SCONTROL_|SLURM_)' || true); do
  [[ $v == SLURM_CONF ]] || unset "$v"
done
t0=$(now)
# The peer's daemons do not hold the server's input open (fd 7): the server
# ends, and stops its own munged, when the script closes it.
slurmctld -D -f "$SLURM_CONF" >"$S/slurm/slurmctld.out" 2>&1 7>&- &
CTLD_PID=$!
for (( i = 0; ; i++ )); do
  kill -0 "$CTLD_PID" 2>/dev/null || { log "slurmctld exited:"; tail -n 30 "$S/slurm/slurmctld.out" "$S/slurm/slurmctld.log" >&2 2>/dev/null; exit 1; }
  scontrol ping >/dev/null 2>&1 && break
  (( i < 600 )) || { log "slurmctld does not answer"; exit 1; }
  sleep 0.2
done
n=$(sinfo -h -N -o %N | wc -l)
(( n == MACHINES )) || { log "sinfo lists $n nodes, not $MACHINES"; exit 1; }
log "peer: controller of $MACHINES nodes up in $(awk -v a="$t0" -v b="$(now)" 'BEGIN{printf "%.1f", b-a}') s"

# ------------------------------------------------------------------ rounds
# timed NAME command...: the command's wall time into $S/times.NAME, its
# output into $S/out.NAME (kept from the last round). A try that fails is
# made again after a pause, at most TRIES times (on a loaded machine the
# peer's controller sometimes refuses a connection); only the try that
# succeeded is timed, and the failed ones are counted in $S/retries.NAME.
TRIES=${TRIES:-3}
timed() {
  local name=$1 t0 t1 rc try; shift
  for (( try = 1; ; try++ )); do
    rc=0
    t0=$(now)
    "$@" >"$S/out.$name" 2>"$S/err.$name" || rc=$?
    t1=$(now)
    (( rc == 0 )) && break
    log "$name failed ($rc), try $try of $TRIES:"; head -n 3 "$S/err.$name" >&2
    echo "$try" >>"$S/retries.$name"
    (( try < TRIES )) || exit 1
    sleep 2
  done
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f\n", b-a}' >>"$S/times.$name"
}
for (( r = 1; r <= REPS; r++ )); do
  timed mzstatus "$MZSTATUS"
  timed sinfo sinfo -N -l
  timed mzstatus_l "$MZSTATUS" -l
  [[ -z ${BASE_MZSTATUS:-} ]] || timed base_mzstatus_l "$BASE_MZSTATUS" -l
  timed scontrol scontrol show nodes
  log "round $r of $REPS: load $(load)"
done
LOAD_END=$(load)

# Sanity: every machine in each listing.
count_mz=$(grep -c '^node[0-9]' "$S/out.mzstatus" || true)
count_mzl=$(grep -c '^Name *= node[0-9]' "$S/out.mzstatus_l" || true)
count_si=$(grep -c '^node[0-9]' "$S/out.sinfo" || true)
count_sc=$(grep -c '^NodeName=node[0-9]' "$S/out.scontrol" || true)

med() { median <"$S/times.$1"; }
runs() { paste -sd, "$S/times.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }
m1=$(med mzstatus) p1=$(med sinfo) m2=$(med mzstatus_l) p2=$(med scontrol)
for f in mzstatus sinfo mzstatus_l scontrol; do cp "$S/times.$f" "$OUT/times.$f"; done
{
  echo "# Machine status listings, $MACHINES machines, medians of $REPS"
  echo
  echo "$(nproc) CPUs ($(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)), kernel $(uname -r);" \
       "load at start $LOAD_START, at end $LOAD_END; Miroz build $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')" \
       "($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt")), peer slurm $(slurmctld -V | awk '{print $2}')"
  echo
  echo "| listing | Miroz (s) | peer listing | peer (s) | Miroz / peer | target | lines listed (Miroz / peer) |"
  echo "|---|---|---|---|---|---|---|"
  echo "| mzstatus | $m1 | sinfo -N -l | $p1 | $(ratio "$m1" "$p1") | at most 1.5 | $count_mz / $count_si |"
  echo "| mzstatus -l | $m2 | scontrol show nodes | $p2 | $(ratio "$m2" "$p2") | at most 1.5 | $count_mzl / $count_sc |"
  echo
  if [[ -n ${BASE_MZSTATUS:-} ]]; then
    b2=$(med base_mzstatus_l)
    echo "Beside it, $BASE_MZSTATUS -l (another build, same negotiator): $b2 s, $(ratio "$b2" "$p2") of the peer; rounds $(runs base_mzstatus_l)."
    echo
  fi
  echo "Rounds (s): mzstatus $(runs mzstatus); sinfo -N -l $(runs sinfo); mzstatus -l $(runs mzstatus_l); scontrol show nodes $(runs scontrol)."
  echo "Failed tries made again: mzstatus $(cat "$S/retries.mzstatus" 2>/dev/null | wc -l), sinfo $(cat "$S/retries.sinfo" 2>/dev/null | wc -l), mzstatus -l $(cat "$S/retries.mzstatus_l" 2>/dev/null | wc -l), scontrol $(cat "$S/retries.scontrol" 2>/dev/null | wc -l)."
  echo "Output bytes of the last round: mzstatus $(wc -c <"$S/out.mzstatus"), sinfo $(wc -c <"$S/out.sinfo"), mzstatus -l $(wc -c <"$S/out.mzstatus_l"), scontrol $(wc -c <"$S/out.scontrol")."
} >"$OUT/table.md"
cat "$OUT/table.md"
