#!/usr/bin/env bash
# Runs the one-machine cluster on the built-in defaults, as far as the
# daemons exist: starts munged when it is not running, starts the negotiator
# and the schedd, waits until both are up and talking, submits a sample job
# and checks that the schedd keeps it and the negotiator takes it in, then
# stops them and checks that they ended cleanly. Run as root after a build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROZ_BUILD:-$top/build}
base=/var/lib/miroz   # MIROZ_BASE of the built-in configuration
logdir=$base/log

if ! pgrep -x munged >/dev/null; then
  install -d -o munge -g munge -m 0755 /run/munge
  runuser -u munge -- /usr/sbin/munged
fi

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
trap stop_all EXIT

wait_for() {  # file text seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for \"$2\" in $1" >&2
  return 1
}

rm -f "$logdir/CMLog" "$logdir/ScheddLog"
"$build/cm/Miroz_negotiator" & pids+=($!)
wait_for "$logdir/CMLog" "STARTING UP" 20
"$build/schedd/Miroz_schedd" & pids+=($!)
wait_for "$logdir/ScheddLog" "STARTING UP" 20
# The schedd tells the negotiator it has (re)started.
wait_for "$logdir/CMLog" "ScheddReset" 20
echo "negotiator and schedd are up on $(hostname); logs in $logdir"

# A sample job: the schedd stores it in its spool and tells the negotiator,
# which takes it into its queues.
"$build/commands/mzsubmit" "$top/scripts/sample-job.cmd"
wait_for "$logdir/CMLog" "is to be put in jobpath Btree" 20
ls "$base/spool" | grep -q '^job[0-9]*\.jcf$' || { echo "no job command file in the spool" >&2; exit 1; }
echo "the sample job is in the schedd's spool and in the negotiator's queues"

status=0
for p in "${pids[@]}"; do
  kill -TERM "$p"
  wait "$p" || status=$?
done
pids=()
wait_for "$logdir/ScheddLog" "Shutdown completed. Exiting now." 10
echo "both daemons stopped (exit status $status)"
exit $status
