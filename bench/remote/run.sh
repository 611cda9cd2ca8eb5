#!/usr/bin/env bash
# A job query of another cluster against the same query asked in that
# cluster, in one run: two clusters on this host, A and B, each a master
# with a negotiator (BACKFILL) and a schedd, their own ports, COMM, munged
# and key, and the TLS link between their schedds. JOBS held jobs are
# submitted in B by nobody; then RUNS rounds, each timing `mzq` run in B
# and `mzq -X B` run in A (one more hop each way: A's schedd, B's inbound
# schedd and its query helper), both as nobody, whole processes timed by
# the shell. The medians, their ratio and every time go to OUT.
#
# Needs root and Debian's munge. Everything it starts lives in a scratch
# directory and is stopped by PID. The build is a Release tree ($BUILD).
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) -eq 0 ]] || { echo "remote bench: must run as root" >&2; exit 2; }

JOBS=${JOBS:-10000}
RUNS=${RUNS:-5}
BUILD=${BUILD:-$top/build-bench}
PORT_BASE=${PORT_BASE:-17780}
KEEP=${KEEP:-0}
OUT=${OUT:-$top/bench/results/remote-$(date -u +%Y%m%dT%H%MZ)}
for v in JOBS RUNS PORT_BASE; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "remote bench: $v must be a positive integer" >&2; exit 2; }
done
for b in munged setpriv ss; do
  command -v "$b" >/dev/null || { echo "remote bench: $b not found; apt-get install munge util-linux iproute2" >&2; exit 2; }
done
id nobody >/dev/null 2>&1 || { echo "remote bench: no account nobody" >&2; exit 2; }
# shellcheck source=../helpers.sh
source "$top/bench/helpers.sh"
# Six daemon ports and the secure schedd and negotiator ports per cluster.
free_ports "remote bench" "$PORT_BASE" 16
ALL_PORTS=("${PORTS[@]}")

progs=(master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd schedd/mzremotequery
       commands/mzq commands/mzclusterauth bench/mz_bench_submit)
if [[ ${NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring $BUILD (Release)"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building in $BUILD"
  cmake --build "$BUILD" -j "${JOBS_BUILD:-4}" --target Miroz_master Miroz_negotiator Miroz_schedd \
    mzremotequery mzq mzclusterauth mz_bench_submit >/dev/null
fi
for p in "${progs[@]}"; do
  [[ -x $BUILD/$p ]] || { echo "remote bench: $BUILD/$p is not built" >&2; exit 2; }
done

HOST=$(hostname)
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/bin" "$S/jobs"
chmod 0777 "$S/jobs"
for p in "${progs[@]}"; do ln -s "$BUILD/$p" "$S/bin/"; done
BIN=$S/bin
MUNGED_A= MUNGED_B= MASTER_A= MASTER_B=

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid "master A" "$MASTER_A"
  stop_pid "master B" "$MASTER_B"
  stop_pid "munged A" "$MUNGED_A"
  stop_pid "munged B" "$MUNGED_B"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

LOAD_START=$(load)
log "load at start $LOAD_START; $JOBS held jobs in B, $RUNS rounds"

# cluster_dir NAME INDEX: the directories, configuration and admin file
# of cluster NAME (ports from ALL_PORTS at INDEX*8); SOCK its munged.
secure_schedd() { echo "${ALL_PORTS[$(( $1 * 8 + 6 ))]}"; }
secure_cm() { echo "${ALL_PORTS[$(( $1 * 8 + 7 ))]}"; }
cluster_dir() {
  local name=$1 i=$2 peer peer_i
  C=$S/$name
  PORTS=("${ALL_PORTS[@]:$(( i * 8 )):6}")
  mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute" "$C/munge"
  chmod 0711 "$C/munge"
  chmod 1777 "$C/execute" "$C/comm"
  start_munged "$C/munge" 4
  backfill_cluster_config >"$C/config"
  {
    echo "$HOST: type = machine"
    echo "default: type = class"
    echo "default: type = user"
    echo "  maxjobs = -1"
    echo "  maxidle = -1"
    echo "  maxqueued = -1"
    for peer in A B; do
      peer_i=$([[ $peer == A ]] && echo 0 || echo 1)
      echo "$peer: type = cluster"
      [[ $peer == "$name" ]] && echo "  local = true"
      echo "  central_managers = $HOST"
      echo "  inbound_hosts = $HOST"
      echo "  outbound_hosts = $HOST"
      echo "  secure_schedd_port = $(secure_schedd "$peer_i")"
      echo "  secure_negotiator_port = $(secure_cm "$peer_i")"
    done
  } >"$C/admin"
  chmod 0644 "$C/admin" "$C/config"
}

cluster_dir A 0
MUNGED_A=$MUNGED_PID
A=$C
cluster_dir B 1
MUNGED_B=$MUNGED_PID
B=$C
for c in "$A" "$B"; do
  MIROZ_CONFIG=$c/config "$BIN/mzclusterauth" -k >"$c/auth.out" 2>&1 ||
    { log "mzclusterauth -k failed: $(cat "$c/auth.out")"; exit 1; }
done
cp "$B/security/cluster_key.pub" "$A/security/authorized_keys/B.pub"
cp "$A/security/cluster_key.pub" "$B/security/authorized_keys/A.pub"

MIROZ_CONFIG=$A/config "$BIN/Miroz_master" -f -t >>"$A/master.out" 2>&1 &
MASTER_A=$!
MIROZ_CONFIG=$B/config "$BIN/Miroz_master" -f -t >>"$B/master.out" 2>&1 &
MASTER_B=$!
for c in "$A" "$B"; do
  wait_log "$c/log/CMLog" "STARTING UP" 60
  wait_log "$c/log/ScheddLog" "init_wakeup_timers:" 60
  wait_log "$c/log/ScheddLog" "serves other clusters on port" 60
done

# nobody's commands, in cluster c.
as_nobody() {
  local c=$1
  shift
  ( cd "$S/jobs" && MIROZ_CONFIG=$c/config setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" )
}

# The held jobs, JOBS / 10 by each of ten submitting processes.
printf '# @ executable = /bin/true\n# @ hold = user\n# @ wall_clock_limit = 1:00:00\n# @ queue\n' >"$S/jobs/held.cmd"
chmod 0644 "$S/jobs/held.cmd"
t0=$EPOCHREALTIME
pids=()
for (( i = 0; i < 10; i++ )); do
  n=$(( JOBS / 10 + (i < JOBS % 10 ? 1 : 0) ))
  (( n > 0 )) || continue
  as_nobody "$B" "$BIN/mz_bench_submit" "$S/jobs/held.cmd" "$n" >"$S/jobs/out.$i" 2>&1 &
  pids+=($!)
done
wait "${pids[@]}" || true
failed=$(cat "$S/jobs/out."* | awk '$1 == "submitted" {s += $4} END {print s + 0}')
(( failed == 0 )) || { log "$failed submissions failed, e.g.: $(grep -hv '^submitted' "$S/jobs/out."* | head -n 3)"; exit 1; }
taken=0
for (( i = 0; i < 3000; i++ )); do
  taken=$(grep -c "is to be put in jobpath Btree" "$B/log/CMLog" || true)
  (( taken >= JOBS )) && break
  sleep 0.1
done
(( taken >= JOBS )) || { log "B's negotiator took in $taken jobs, not $JOBS"; exit 1; }
log "$JOBS jobs submitted in B and taken in by its negotiator in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

mkdir -p "$OUT"
# timed NAME CLUSTER ARGS...: one mzq run as nobody in CLUSTER, its time
# appended to OUT/times.NAME, its listing kept in S/NAME.out; the run ends
# when the command fails or lists another count of jobs.
timed() {
  local name=$1 c=$2 t n
  shift 2
  t=$EPOCHREALTIME
  if ! as_nobody "$c" "$BIN/mzq" "$@" >"$S/$name.out" 2>&1; then
    log "$name failed: $(tail -n 3 "$S/$name.out")"
    exit 1
  fi
  awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.4f\n", b-a}' >>"$OUT/times.$name"
  n=$(grep -cE '^[^ ]+\.[0-9]+\.[0-9]+ ' "$S/$name.out" || true)
  (( n == JOBS )) || { log "$name listed $n jobs, not $JOBS: $(tail -n 3 "$S/$name.out")"; exit 1; }
}

: >"$OUT/times.local"
: >"$OUT/times.remote"
# One round of each, not counted (the daemons' first answers).
timed warmup-local "$B"
timed warmup-remote "$A" -X B
for (( r = 0; r < RUNS; r++ )); do
  log "round $(( r + 1 )) load $(load)"
  timed local "$B"
  timed remote "$A" -X B
done
# The two listings are the same but for the cluster's heading.
steps() { grep -E '^[^ ]+\.[0-9]+\.[0-9]+ ' "$1"; }
diff <(steps "$S/local.out") <(steps "$S/remote.out") >"$OUT/listing.diff" ||
  { log "the listings differ (see $OUT/listing.diff)"; exit 1; }
rm -f "$OUT/listing.diff"

ml=$(median <"$OUT/times.local")
mr=$(median <"$OUT/times.remote")
ratio=$(awk -v a="$mr" -v b="$ml" 'BEGIN{printf "%.2f", a/b}')
{
  echo "| figure | median of $RUNS |"
  echo "| --- | --- |"
  echo "| \`mzq\` in B, $JOBS held jobs | $ml s |"
  echo "| \`mzq -X B\` from A | $mr s |"
  echo "| ratio (target at most 1.5) | $ratio |"
  echo
  echo "load at start $LOAD_START, at the end $(load); $(nproc) CPUs; commit $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} >"$OUT/table.md"
cat "$OUT/table.md"
