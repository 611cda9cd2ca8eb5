#!/usr/bin/env bash
# The panes' whole refresh against its floor, the same query alone, on a
# real cluster: a master starts a negotiator (BACKFILL) and a schedd on this
# host, STEPS held job steps are submitted by USERS accounts (STEPS / USERS
# each, through the submit call of bench/mz_bench_submit) and MACHINES
# execute machines are emulated by bench/reservations/mz_res_machines. Then
# bench/gui/mz_bench_gui live times, under a private Xvfb, the job and
# machine queries alone and the panes' refreshes (query, records, lines,
# list), RUNS times each, and prints the medians and the ratios.
#
# The accounts (guibench000 ...) and the machines' names live in a private
# passwd, group and hosts file bound over /etc in a mount namespace of this
# script's own; the machine's files are never changed. Needs root, Debian's
# munge and xvfb. Everything it starts lives in a scratch directory and is
# stopped by PID. The build is a Release tree ($BUILD).
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z ${GUIBENCH_IN_NS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "gui bench: must run as root" >&2; exit 2; }
  exec unshare --mount --propagation private env GUIBENCH_IN_NS=1 bash "$0" "$@"
fi

STEPS=${STEPS:-10000}
USERS=${USERS:-100}
MACHINES=${MACHINES:-1000}
RUNS=${RUNS:-5}
BUILD=${BUILD:-$top/build-bench}
PORT_BASE=${PORT_BASE:-17760}
KEEP=${KEEP:-0}
for v in STEPS USERS MACHINES RUNS PORT_BASE; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "gui bench: $v must be a positive integer" >&2; exit 2; }
done
(( USERS <= 1000 && MACHINES <= 60000 )) || { echo "gui bench: at most 1000 users and 60000 machines" >&2; exit 2; }
for b in munged mungekey Xvfb setpriv ss; do
  command -v "$b" >/dev/null || { echo "gui bench: $b not found; apt-get install munge xvfb util-linux iproute2" >&2; exit 2; }
done
# shellcheck source=../helpers.sh
source "$top/bench/helpers.sh"
free_ports "gui bench" "$PORT_BASE" 6

progs=(master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd bench/mz_bench_submit
       bench/reservations/mz_res_machines bench/gui/mz_bench_gui)
if [[ ${NO_BUILD:-0} != 1 ]]; then
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring $BUILD (Release)"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  log "building in $BUILD"
  cmake --build "$BUILD" -j "${JOBS:-4}" --target Miroz_master Miroz_negotiator Miroz_schedd \
    mz_bench_submit mz_res_machines mz_bench_gui >/dev/null
fi
for p in "${progs[@]}"; do
  [[ -x $BUILD/$p ]] || { echo "gui bench: $BUILD/$p is not built" >&2; exit 2; }
done

HOST=$(hostname)
S=$(mktemp -d /tmp/miroz-bench.XXXXXX)
chmod 0755 "$S"
mkdir -p "$S/munge" "$S/bin" "$S/jobs"
for p in "${progs[@]}"; do ln -s "$BUILD/$p" "$S/bin/"; done
BIN=$S/bin
MUNGED_PID= MASTER_PID= XVFB_PID=

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid Xvfb "$XVFB_PID"
  stop_pid master "$MASTER_PID"
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

LOAD_START=$(load)
log "load at start $LOAD_START; $STEPS steps of $USERS users, $MACHINES machines"

# The accounts and the machines' names, in this namespace only.
emulated_hosts "$MACHINES" >"$S/hosts"
{
  cat /etc/passwd
  for (( i = 0; i < USERS; i++ )); do printf 'guibench%03d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n' "$i" $(( 30000 + i )) $(( 30000 + i )); done
} >"$S/passwd"
{
  cat /etc/group
  for (( i = 0; i < USERS; i++ )); do printf 'guibench%03d:x:%d:\n' "$i" $(( 30000 + i )); done
} >"$S/group"
chmod 0644 "$S/hosts" "$S/passwd" "$S/group"
mount --bind "$S/hosts" /etc/hosts
mount --bind "$S/passwd" /etc/passwd
mount --bind "$S/group" /etc/group

chmod 0711 "$S/munge"
start_munged "$S/munge" 4

C=$S/cluster
mkdir -p "$C/log" "$C/spool" "$C/mail" "$C/comm" "$C/execute"
chmod 1777 "$C/execute" "$C/comm"
{
  echo "$HOST: type = machine"
  echo "default: type = class"
  echo "default: type = user"
  echo "  maxjobs = -1"
  echo "  maxidle = -1"
  echo "  maxqueued = -1"
  for (( i = 0; i < MACHINES; i++ )); do printf 'node%05d: type = machine\n' "$i"; done
} >"$C/admin"
backfill_cluster_config >"$C/config"
chmod 0644 "$C/admin" "$C/config"
export MIROZ_CONFIG=$C/config

"$BIN/Miroz_master" -f -t >>"$C/master.out" 2>&1 &
MASTER_PID=$!
wait_log "$C/log/CMLog" "STARTING UP" 60
wait_log "$C/log/ScheddLog" "init_wakeup_timers:" 60
MUNGE_SOCKET=$SOCK "$BIN/mz_res_machines" "${PORTS[1]}" "$MACHINES" 2>"$S/machines.err" ||
  { log "machines not reported:"; head -n 5 "$S/machines.err" >&2; exit 1; }
wait_log "$C/log/CMLog" "Marking startd available in machine object for $(printf 'node%05d' $(( MACHINES - 1 )))" 120

# The held steps, STEPS / USERS of each account, ten accounts at a time.
printf '# @ executable = /bin/true\n# @ hold = user\n# @ wall_clock_limit = 1:00:00\n# @ queue\n' >"$S/jobs/held.cmd"
chmod 0644 "$S/jobs/held.cmd"
t0=$EPOCHREALTIME
pids=()
for (( i = 0; i < USERS; i++ )); do
  n=$(( STEPS / USERS + (i < STEPS % USERS ? 1 : 0) ))
  (( n > 0 )) || continue
  ( cd "$S/jobs" && setpriv --reuid=$(( 30000 + i )) --regid=$(( 30000 + i )) --clear-groups \
      "$BIN/mz_bench_submit" "$S/jobs/held.cmd" "$n" >"$S/jobs/out.$i" 2>&1 ) &
  pids+=($!)
  if (( ${#pids[@]} >= 10 )); then wait "${pids[@]}" || true; pids=(); fi
done
(( ${#pids[@]} == 0 )) || wait "${pids[@]}" || true
failed=$(cat "$S/jobs/out."* | awk '$1 == "submitted" {s += $4} END {print s + 0}')
(( failed == 0 )) || { log "$failed submissions failed, e.g.: $(grep -hv '^submitted' "$S/jobs/out."* | head -n 3)"; exit 1; }
taken=0
for (( i = 0; i < 3000; i++ )); do
  taken=$(grep -c "is to be put in jobpath Btree" "$C/log/CMLog" || true)
  (( taken >= STEPS )) && break
  sleep 0.1
done
(( taken >= STEPS )) || { log "the negotiator took in $taken steps, not $STEPS"; exit 1; }
log "$STEPS steps submitted and taken in by the negotiator in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}') s"

for n in $(seq 90 140); do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { display=:$n; break; }
done
Xvfb "$display" -nolisten tcp -auth "$S/xauth" >"$S/xvfb.log" 2>&1 &
XVFB_PID=$!
for (( i = 0; i < 100; i++ )); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
log "load before the measure $(load)"
# WRAP (e.g. "perf record -g -o FILE") runs the measure under a profiler.
DISPLAY=$display MUNGE_SOCKET=$SOCK ${WRAP:-} "$BIN/mz_bench_gui" live "$RUNS"
echo "load $(load) (at start $LOAD_START)"
