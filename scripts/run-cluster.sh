#!/usr/bin/env bash
# Runs the sample job on a one-machine cluster and shows it go the whole
# way: makes the cluster afresh in its own directory (configuration, spool,
# logs and the programs' folder), starts munged when its socket does not
# answer, starts Miroz_master, which starts the negotiator, the schedd and
# the startd, submits scripts/sample-job.cmd with mzsubmit as an ordinary
# account (made when absent: no password, no privileges), prints what mzq
# shows at each state until the job has ended (listed Completed, or no
# longer listed), shows the output
# file in the account's home directory with its owner and text and the
# step's record in the schedd's job history file, then stops the master
# with SIGTERM and checks that every daemon ended cleanly. Run as root
# after a build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${MIROZ_BUILD:-$top/build}
base=${MIROZ_SAMPLE_BASE:-/var/lib/miroz/sample}
user=${MIROZ_SAMPLE_USER:-mzsample}
munge_socket=/run/munge/munge.socket.2
host=$(hostname)

fail() { echo "run-cluster: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run this as root (the startd and the starter run as root)"

# --- munged: the socket the daemons use must answer.
if ! munge -n -S "$munge_socket" 2>/dev/null | unmunge -S "$munge_socket" >/dev/null 2>&1; then
  echo "munged does not answer on $munge_socket; starting it"
  install -d -o munge -g munge -m 0755 /run/munge
  [ -s /etc/munge/munge.key ] || runuser -u munge -- /usr/sbin/mungekey --create
  runuser -u munge -- /usr/sbin/munged
  for ((i = 0; i < 50; i++)); do
    munge -n -S "$munge_socket" 2>/dev/null | unmunge -S "$munge_socket" >/dev/null 2>&1 && break
    sleep 0.1
  done
  munge -n -S "$munge_socket" 2>/dev/null | unmunge -S "$munge_socket" >/dev/null 2>&1 ||
    fail "munged still does not answer on $munge_socket (see /var/log/munge/munged.log)"
fi

# --- the product's own account (the master refuses to run without it): a
# system account without a login or a password.
if ! getent passwd miroz >/dev/null; then
  echo "making the system account miroz"
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group miroz
fi

# --- the account that owns the sample job.
if ! getent passwd "$user" >/dev/null; then
  echo "making the account $user for the sample job"
  useradd --create-home --shell /bin/sh --user-group "$user"
  passwd --lock "$user" >/dev/null
fi
home=$(getent passwd "$user" | cut -d: -f6)
[ -d "$home" ] || fail "the home directory $home of $user does not exist"

# --- the cluster, afresh: no job of an earlier run comes back.
if [ -e "$base" ]; then
  [ -e "$base/.miroz-sample" ] || fail "$base exists and was not made by this script; remove it or set MIROZ_SAMPLE_BASE"
  rm -rf "$base"
fi
install -d -m 0755 "$base" "$base/bin"
install -d -m 0700 "$base/spool" "$base/log" "$base/mail"
install -d -m 1777 "$base/execute" "$base/comm"
touch "$base/.miroz-sample"
# The programs, in one folder.
for p in master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd \
  platform/startd/Miroz_startd starter/Miroz_starter auxiliary/mzcheckpriv \
  commands/mzsubmit commands/mzq platform/testing/mz_history_show; do
  [ -x "$build/$p" ] || fail "$build/$p is not built"
  ln -s "$build/$p" "$base/bin/"
done
bin=$base/bin
cat >"$base/Miroz_config" <<EOF
MIROZ_BASE = $base
ADMIN_FILE = $base/Miroz_admin
BIN = $bin
MASTER = $bin/Miroz_master
NEGOTIATOR = $bin/Miroz_negotiator
SCHEDD = $bin/Miroz_schedd
STARTD = $bin/Miroz_startd
STARTER = $bin/Miroz_starter
MASTER_LOG = $base/log/MasterLog
MIROZ_ADMIN = root
COMM = $base/comm
EXECUTE = $base/execute
MAIL_DROP_DIR = $base/mail
ACCT = A_ON
STARTD_INTERVAL = 5
Min_CM_cycle_delay = 1
Max_CM_cycle_delay = 5
EOF
cat >"$base/Miroz_admin" <<EOF
$host: type = machine
  class = default(2)
EOF
chmod 0644 "$base/Miroz_config" "$base/Miroz_admin"
export MIROZ_CONFIG=$base/Miroz_config
logdir=$base/log

wait_for() {  # file text seconds what
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run-cluster: timed out after $3 s waiting for $4 (\"$2\" in $1)" >&2
  return 1
}

master=
stop_master() {
  if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then
    kill -TERM "$master" 2>/dev/null || true
    wait "$master" 2>/dev/null || true
  fi
}
trap 'stop_master; echo "run-cluster: failed; logs in $logdir" >&2' ERR
trap stop_master EXIT

"$bin/Miroz_master" -f >"$logdir/master.out" 2>&1 &
master=$!
wait_for "$logdir/CMLog" "MIROZ_NEGOTIATOR STARTING UP" 30 "the negotiator"
wait_for "$logdir/ScheddLog" "init_wakeup_timers:" 30 "the schedd"
wait_for "$logdir/CMLog" "Marking startd available in machine object for $host" 30 \
  "the startd's first report to the negotiator"
echo "the master started the negotiator, the schedd and the startd on $host; logs in $logdir"

# --- the sample job, submitted by its owner from the home directory (the
# output of an earlier run goes first).
rm -f "$home/miroz-sample.out" "$home/miroz-sample.err"
submitted=$(cd "$home" && runuser -u "$user" -- env MIROZ_CONFIG="$MIROZ_CONFIG" \
  "$bin/mzsubmit" "$top/scripts/sample-job.cmd")
echo "$submitted"
job=$(sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p' <<<"$submitted")
[ -n "$job" ] || fail "mzsubmit named no job"
step=$job.0

# What mzq shows, each time the step's state changes, until the schedd has
# recorded the step's end in the history file and mzq no longer lists it.
history=$base/spool/history
last=
for ((i = 0; i < 600; i++)); do
  listing=$(runuser -u "$user" -- env MIROZ_CONFIG="$MIROZ_CONFIG" "$bin/mzq" 2>&1 || true)
  line=$(grep -F -- "$step " <<<"$listing" || true)
  state=$(awk '{print $5}' <<<"$line")
  if [ -n "$line" ] && [ "$state" != "$last" ]; then
    echo "mzq: $line"
    last=$state
  fi
  # The negotiator keeps an ended step a while: listed Completed (C).
  if { [ -z "$line" ] || [ "$state" = C ]; } && [ -s "$history" ]; then break; fi
  sleep 0.1
done
[ -s "$history" ] || fail "the step never reached the history file $history"
[ -z "$line" ] && echo "mzq no longer lists $step"
[ "$state" = C ] || [ -z "$line" ] || fail "mzq still lists $step in state $state"

out=$home/miroz-sample.out
[ -f "$out" ] || fail "the sample's output file $out is missing"
echo "output file $out, owned by $(stat -c %U "$out"):"
cat "$out"
grep -qx "hello from Miroz" "$out" || fail "the output file does not hold \"hello from Miroz\""
[ "$(stat -c %U "$out")" = "$user" ] || fail "the output file is not owned by $user"
echo "the step's record in the job history file $history:"
"$bin/mz_history_show" "$history" "$step"

# --- stop: the master ends its daemons.
daemons=$(pgrep -P "$master" || true)
kill -TERM "$master"
status=0
wait "$master" || status=$?
master=
[ $status -eq 0 ] || fail "the master ended with status $status"
wait_for "$logdir/ScheddLog" "Shutdown completed. Exiting now." 10 "the schedd's end"
for p in $daemons; do
  for ((i = 0; i < 100; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$p" 2>/dev/null; then fail "daemon $p ($(cat /proc/$p/comm)) still runs after the master ended"; fi
done
echo "the master and its daemons ($(echo $daemons | wc -w) processes) ended cleanly"
