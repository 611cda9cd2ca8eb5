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
# With BASE_BUILD (a Release tree of another commit) the same two clusters
# are set up a second time from that tree, on ports of their own, and each
# round times the four in turn (base local, base remote, local, remote), so
# both trees are measured in one run under the same load.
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
if [[ -z ${OUT:-} ]]; then
  # Runs started in the same minute each keep their own directory.
  OUT=$top/bench/results/remote-$(date -u +%Y%m%dT%H%MZ)
  first=$OUT
  for (( n = 2; ; n++ )); do [[ -e $OUT ]] || break; OUT=$first-$n; done
fi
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
BASE_BUILD=${BASE_BUILD:-}
free_ports "remote bench" "$PORT_BASE" 32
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
for b in "$BUILD" ${BASE_BUILD:+"$BASE_BUILD"}; do
  for p in "${progs[@]}"; do
    [[ -x $b/$p ]] || { echo "remote bench: $b/$p is not built" >&2; exit 2; }
  done
done

HOST=$(hostname)
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/jobs"
chmod 0777 "$S/jobs"
PIDS=()

cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  # The masters (started after their munged) first.
  for (( i = ${#PIDS[@]} - 1; i >= 0; i-- )); do stop_pid "daemon" "${PIDS[$i]}"; done
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

LOAD_START=$(load)
log "load at start $LOAD_START; $JOBS held jobs in B, $RUNS rounds${BASE_BUILD:+, base tree $BASE_BUILD beside}"

# nobody's commands, in the cluster of configuration c.
as_nobody() {
  local c=$1
  shift
  ( cd "$S/jobs" && MIROZ_CONFIG=$c/config setpriv --reuid=nobody --regid=nogroup --clear-groups "$@" )
}
printf '# @ executable = /bin/true\n# @ hold = user\n# @ wall_clock_limit = 1:00:00\n# @ queue\n' >"$S/jobs/held.cmd"
chmod 0644 "$S/jobs/held.cmd"

# setup NAME BUILD OFFSET: clusters A and B of the programs of BUILD under
# S/NAME, on the ports ALL_PORTS[OFFSET..OFFSET+15], with JOBS held jobs
# in B; A_DIR and B_DIR name their directories, BIN_DIR their programs.
setup() {
  local name=$1 build=$2 off=$3 p i
  local top_dir=$S/$name
  BIN=$top_dir/bin
  mkdir -p "$BIN"
  chmod 0755 "$top_dir" "$BIN"
  for p in "${progs[@]}"; do ln -s "$build/$p" "$BIN/"; done

  secure_schedd() { echo "${ALL_PORTS[$(( off + $1 * 8 + 6 ))]}"; }
  secure_cm() { echo "${ALL_PORTS[$(( off + $1 * 8 + 7 ))]}"; }
  cluster_dir() {
    local cname=$1 ci=$2 peer peer_i
    C=$top_dir/$cname
    PORTS=("${ALL_PORTS[@]:$(( off + ci * 8 )):6}")
    mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute" "$C/munge"
    chmod 0711 "$C/munge"
    chmod 1777 "$C/execute" "$C/comm"
    start_munged "$C/munge" 4
    PIDS+=("$MUNGED_PID")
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
        [[ $peer == "$cname" ]] && echo "  local = true"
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
  A_DIR=$C
  cluster_dir B 1
  B_DIR=$C
  for c in "$A_DIR" "$B_DIR"; do
    MIROZ_CONFIG=$c/config "$BIN/mzclusterauth" -k >"$c/auth.out" 2>&1 ||
      { log "mzclusterauth -k failed: $(cat "$c/auth.out")"; exit 1; }
  done
  cp "$B_DIR/security/cluster_key.pub" "$A_DIR/security/authorized_keys/B.pub"
  cp "$A_DIR/security/cluster_key.pub" "$B_DIR/security/authorized_keys/A.pub"

  for c in "$A_DIR" "$B_DIR"; do
    MIROZ_CONFIG=$c/config "$BIN/Miroz_master" -f -t >>"$c/master.out" 2>&1 &
    PIDS+=("$!")
  done
  for c in "$A_DIR" "$B_DIR"; do
    wait_log "$c/log/CMLog" "STARTING UP" 60
    wait_log "$c/log/ScheddLog" "init_wakeup_timers:" 60
    wait_log "$c/log/ScheddLog" "serves other clusters on port" 60
  done

  # The held jobs, JOBS / 10 by each of ten submitting processes.
  local t0=$EPOCHREALTIME pids=() n failed taken
  for (( i = 0; i < 10; i++ )); do
    n=$(( JOBS / 10 + (i < JOBS % 10 ? 1 : 0) ))
    (( n > 0 )) || continue
    as_nobody "$B_DIR" "$BIN/mz_bench_submit" "$S/jobs/held.cmd" "$n" >"$top_dir/out.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  failed=$(cat "$top_dir/out."* | awk '$1 == "submitted" {s += $4} END {print s + 0}')
  (( failed == 0 )) || { log "$failed submissions failed, e.g.: $(grep -hv '^submitted' "$top_dir/out."* | head -n 3)"; exit 1; }
  taken=0
  for (( i = 0; i < 3000; i++ )); do
    taken=$(grep -c "is to be put in jobpath Btree" "$B_DIR/log/CMLog" || true)
    (( taken >= JOBS )) && break
    sleep 0.1
  done
  (( taken >= JOBS )) || { log "$name: B's negotiator took in $taken jobs, not $JOBS"; exit 1; }
  log "$name: $JOBS jobs submitted in B and taken in by its negotiator in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"
}

setup new "$BUILD" 0
NEW_A=$A_DIR NEW_B=$B_DIR NEW_BIN=$BIN
if [[ -n $BASE_BUILD ]]; then
  setup base "$BASE_BUILD" 16
  BASE_A=$A_DIR BASE_B=$B_DIR BASE_BIN=$BIN
fi

mkdir -p "$OUT"
# timed NAME BIN CLUSTER ARGS...: one mzq of BIN run as nobody in the
# cluster of directory CLUSTER, its time appended to OUT/times.NAME, its
# listing kept in S/NAME.out; the run ends when the command fails or
# lists another count of jobs.
timed() {
  local name=$1 bin=$2 c=$3 t n
  shift 3
  t=$EPOCHREALTIME
  if ! as_nobody "$c" "$bin/mzq" "$@" >"$S/$name.out" 2>&1; then
    log "$name failed: $(tail -n 3 "$S/$name.out")"
    exit 1
  fi
  awk -v a="$t" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.4f\n", b-a}' >>"$OUT/times.$name"
  n=$(grep -cE '^[^ ]+\.[0-9]+\.[0-9]+ ' "$S/$name.out" || true)
  (( n == JOBS )) || { log "$name listed $n jobs, not $JOBS: $(tail -n 3 "$S/$name.out")"; exit 1; }
}

names=(local remote)
[[ -n $BASE_BUILD ]] && names=(base-local base-remote local remote)
for n in "${names[@]}"; do : >"$OUT/times.$n"; done
round() {
  local suffix=$1
  if [[ -n $BASE_BUILD ]]; then
    timed "base-local$suffix" "$BASE_BIN" "$BASE_B"
    timed "base-remote$suffix" "$BASE_BIN" "$BASE_A" -X B
  fi
  timed "local$suffix" "$NEW_BIN" "$NEW_B"
  timed "remote$suffix" "$NEW_BIN" "$NEW_A" -X B
}
# One round of each, not counted (the daemons' first answers).
round -warmup
rm -f "$OUT"/times.*-warmup
for (( r = 0; r < RUNS; r++ )); do
  log "round $(( r + 1 )) load $(load)"
  round ""
done
# TRACE=1: one more `mzq -X B` with strace following the command and both
# schedds (with the children they start), the processes, connections and
# accepts stamped to the microsecond, into OUT/trace.*: where the remote
# path's time goes, hop by hop. Not timed with the rounds.
if [[ ${TRACE:-0} == 1 ]]; then
  command -v strace >/dev/null || { log "TRACE=1 needs strace"; exit 2; }
  spids=()
  for c in "$NEW_A" "$NEW_B"; do
    p=$(cat "$c/master.out" "$c/log/MasterLog" 2>/dev/null | sed -n 's/.*Miroz_schedd started, pid = \([0-9]*\).*/\1/p' | tail -n 1 || true)
    [[ -n $p ]] || { log "no schedd pid in $c"; exit 1; }
    # Every thread of the schedd, and what it starts from now on.
    strace -f -tt -e trace=execve,connect,accept,accept4,exit_group -o "$OUT/trace.schedd-$(basename "$c")" \
      -p "$(ls "/proc/$p/task" | paste -sd, -)" 2>"$OUT/trace.schedd-$(basename "$c").err" &
    spids+=($!)
  done
  sleep 1
  echo "start $EPOCHREALTIME" >"$OUT/trace.mzq"
  # The command runs as nobody: its trace goes through the scratch directory.
  install -d -o nobody -m 0755 "$S/trace"
  as_nobody "$NEW_A" strace -f -tt -e trace=execve,connect,exit_group -o "$S/trace/mzq" "$NEW_BIN/mzq" -X B >/dev/null 2>"$S/trace/err" ||
    log "the traced mzq -X B failed: $(tail -n 2 "$S/trace/err")"
  cp "$S/trace/mzq" "$OUT/trace.mzq-strace" 2>/dev/null || true
  echo "end $EPOCHREALTIME" >>"$OUT/trace.mzq"
  sleep 1
  for p in "${spids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
fi
# A tree's two listings are the same but for the cluster's heading (the
# trees' jobs were submitted apart: their times may differ).
steps() { grep -E '^[^ ]+\.[0-9]+\.[0-9]+ ' "$1"; }
for p in "" ${BASE_BUILD:+base-}; do
  diff <(steps "$S/${p}local.out") <(steps "$S/${p}remote.out") >"$OUT/listing.diff" ||
    { log "the listings of ${p}local and ${p}remote differ (see $OUT/listing.diff)"; exit 1; }
done
rm -f "$OUT/listing.diff"

{
  echo "| figure (median of $RUNS, $JOBS held jobs) | ${BASE_BUILD:+base | }this tree |"
  echo "| --- | ${BASE_BUILD:+--- | }--- |"
  bl= br= brat=
  if [[ -n $BASE_BUILD ]]; then
    bl=$(median <"$OUT/times.base-local")
    br=$(median <"$OUT/times.base-remote")
    brat=$(awk -v a="$br" -v b="$bl" 'BEGIN{printf "%.2f", a/b}')
  fi
  ml=$(median <"$OUT/times.local")
  mr=$(median <"$OUT/times.remote")
  ratio=$(awk -v a="$mr" -v b="$ml" 'BEGIN{printf "%.2f", a/b}')
  echo "| \`mzq\` in B | ${BASE_BUILD:+$bl s | }$ml s |"
  echo "| \`mzq -X B\` from A | ${BASE_BUILD:+$br s | }$mr s |"
  echo "| ratio (target at most 1.5) | ${BASE_BUILD:+$brat | }$ratio |"
  echo
  echo "load at start $LOAD_START, at the end $(load); $(nproc) CPUs; commit $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)${BASE_BUILD:+; base tree $BASE_BUILD}"
} >"$OUT/table.md"
cat "$OUT/table.md"
