#!/usr/bin/env bash
# Restart of the schedd with a spool of queued jobs, and what a queued job
# costs the schedd and the negotiator in memory. Outside the test suite; run
# after a Release build (MIROZ_BUILD, default build-rel, then build).
#
#   bench/restart_bench.sh [jobs (20000)] [rounds (3)] [negotiator jobs (1000)]
#
# The spool is filled once with copies of scripts/sample-job.cmd
# (mz_spool_fill); each round starts the schedd on it and times the start
# until the first submission through the submit call is answered; the
# schedd's resident memory is then compared with that of a schedd on an
# empty spool. The negotiator's cost is its memory growth over the given
# number of submitted jobs. Prints each round and the medians.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROZ_BUILD:-$top/build-rel}
[ -x "$build/schedd/Miroz_schedd" ] || build=$top/build
jobs=${1:-20000}
rounds=${2:-3}
cm_jobs=${3:-1000}
jcf=$top/scripts/sample-job.cmd
for p in schedd/Miroz_schedd cm/Miroz_negotiator platform/testing/mz_spool_fill \
  platform/testing/mz_sample_submit; do
  [ -x "$build/$p" ] || { echo "no $build/$p: build first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/mz-restart.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A munged of our own, with a fresh key.
mkdir -p "$work/munge"
head -c 1024 /dev/urandom >"$work/munge/key"
chmod 600 "$work/munge/key"
/usr/sbin/munged -F --force --socket="$work/munge/sock" --key-file="$work/munge/key" \
  --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" --log-file="$work/munge/log" \
  --num-threads=2 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/munge/sock" ] && break; sleep 0.1; done

# One cluster directory per spool: <dir>/config, <dir>/spool, <dir>/log.
host=$(hostname)
make_cluster() {  # dir
  local d=$1
  mkdir -p "$d/spool" "$d/log" "$d/mail"
  echo "$host: type = machine" >"$d/admin"
  {
    echo "MIROZ_BASE = $d"
    echo "ADMIN_FILE = $d/admin"
    echo "CENTRAL_MANAGERS = $host"
    echo "MUNGE_SOCKET = $work/munge/sock"
    echo "MAIL_DROP_DIR = $d/mail"
    for k in NEGOTIATOR_PORT NEGOTIATOR_UPDATE_PORT SCHEDD_PORT SCHEDD_UPDATE_PORT MASTER_PORT \
      MASTER_HEARTBEAT_PORT; do
      echo "$k = $(free_port)"
    done
  } >"$d/config"
}

now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Starts a daemon of the cluster in dir; its pid in $started.
start_daemon() {  # dir program
  MIROZ_CONFIG=$1/config "$build/$2" -f >>"$1/$(basename "$2").out" 2>&1 &
  started=$!
  pids+=($started)
}
stop_daemon() {  # pid
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Submits one job; true once the schedd answered it.
submit() {  # dir
  MIROZ_CONFIG=$1/config "$build/platform/testing/mz_sample_submit" "$jcf" >/dev/null 2>&1
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

full=$work/full
empty=$work/empty
make_cluster "$full"
make_cluster "$empty"
echo "filling a spool with $jobs jobs ..."
"$build/platform/testing/mz_spool_fill" "$full/spool" "$jobs" "$jcf" "$host"

# The negotiator of each cluster takes the notices of the submissions.
start_daemon "$full" cm/Miroz_negotiator
cm_full=$started

times=()
rss=()
for r in $(seq "$rounds"); do
  # The submission each round adds is taken out again, so that every
  # round starts on the same spool.
  cp -a "$full/spool" "$work/spool.saved"
  t0=$(now)
  start_daemon "$full" schedd/Miroz_schedd
  pid=$started
  ok=
  for _ in $(seq 600); do
    if submit "$full"; then ok=1; break; fi
    sleep 0.01
  done
  t1=$(now)
  [ -n "$ok" ] || { echo "round $r: no submission was answered" >&2; exit 1; }
  t=$(echo "$t1 - $t0" | bc -l)
  times+=("$t")
  rss+=("$(rss_kb "$pid")")
  stop_daemon "$pid"
  rm -rf "$full/spool"
  mv "$work/spool.saved" "$full/spool"
  printf 'round %d: restart with %d jobs until a submit is served: %.3f s\n' "$r" "$jobs" "$t"
done

start_daemon "$empty" cm/Miroz_negotiator
cm_empty=$started
start_daemon "$empty" schedd/Miroz_schedd
schedd_empty=$started
for _ in $(seq 600); do submit "$empty" && break; sleep 0.01; done
base_rss=$(rss_kb "$schedd_empty")

# The negotiator: memory before and after cm_jobs submissions.
cm_before=$(rss_kb "$cm_empty")
for _ in $(seq "$cm_jobs"); do submit "$empty" || true; done
sleep 2
cm_after=$(rss_kb "$cm_empty")

t_med=$(printf '%s\n' "${times[@]}" | median)
rss_med=$(printf '%s\n' "${rss[@]}" | median)
echo
printf 'restart with %d jobs until a submit is served (median of %d): %.3f s\n' "$jobs" \
  "$rounds" "$t_med"
printf 'schedd memory per queued job (restarted, resident): %.0f bytes\n' \
  "$(echo "($rss_med - $base_rss) * 1024 / $jobs" | bc -l)"
if [ "$cm_jobs" -gt 0 ]; then
  printf 'negotiator memory per queued job (%d submitted, resident): %.0f bytes\n' "$cm_jobs" \
    "$(echo "($cm_after - $cm_before) * 1024 / $cm_jobs" | bc -l)"
fi
stop_daemon "$schedd_empty"
stop_daemon "$cm_empty"
stop_daemon "$cm_full"
