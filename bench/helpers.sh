# Shell helpers the benchmark scripts share (sourced; they use bash): the
# log line, the machine's load, a median, a free range of ports, a munged
# of the script's own, a hosts file naming emulated machines, the
# configuration of a one-host cluster under BACKFILL, stopping what a
# script started, and waiting for a text in a daemon's log.

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{a[NR]=$1} END{ if (NR == 0) print "-"; else if (NR%2) print a[(NR+1)/2]; else printf "%.4f\n", (a[NR/2]+a[NR/2+1])/2 }'; }

# free_ports NAME BASE COUNT: PORTS holds BASE .. BASE+COUNT-1; the script
# ends (status 2) when one of them is in use.
free_ports() {
  local name=$1 base=$2 count=$3 p
  PORTS=()
  for (( p = base; p < base + count; p++ )); do
    if ss -Hltun "sport = :$p" | grep -q .; then echo "$name: port $p in use" >&2; exit 2; fi
    PORTS+=("$p")
  done
}

# stop_pid NAME PID: TERM, KILL when it is still there after 30 s, then
# reaped. Only a child of the script: its pid cannot have been reused
# before it is reaped.
stop_pid() {
  local name=$1 pid=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 300; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then log "$name ($pid) did not stop on TERM; sending KILL"; kill -KILL "$pid" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

# wait_log FILE TEXT SECONDS: until TEXT stands in FILE, looked for every
# WAIT_LOG_STEP seconds (0.1); 1, with the log's end shown, when it does
# not in time.
wait_log() {
  local i step=${WAIT_LOG_STEP:-0.1} n
  n=$(awk -v s="$3" -v t="$step" 'BEGIN { printf "%d", s / t }')
  for (( i = 0; i < n; i++ )); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep "$step"; done
  log "timed out waiting for \"$2\" in $1"; tail -n 20 "$1" >&2 2>/dev/null || true; return 1
}

# start_munged DIR THREADS: a munged with a key of its own in DIR and its
# socket at DIR/munge.socket (SOCK); MUNGED_PID is its pid.
start_munged() {
  local dir=$1 threads=$2 i
  SOCK=$dir/munge.socket
  if ! mungekey --create --keyfile="$dir/munge.key" 2>/dev/null; then
    dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
  fi
  chmod 0400 "$dir/munge.key"
  munged --foreground --force --num-threads="$threads" --socket="$SOCK" --key-file="$dir/munge.key" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" \
    >"$dir/munged.out" 2>&1 &
  MUNGED_PID=$!
  for (( i = 0; i < 100; i++ )); do [[ -S $SOCK ]] && break; sleep 0.1; done
}

# emulated_hosts COUNT: the machine's hosts file and the names node00000 ..
# of COUNT emulated machines at 127.1.x.y.
emulated_hosts() {
  local i
  cat /etc/hosts
  for (( i = 0; i < $1; i++ )); do printf '127.1.%d.%d node%05d\n' $(( i / 250 )) $(( i % 250 + 1 )) "$i"; done
}

# backfill_cluster_config: the configuration of a cluster in C on this
# host (HOST) with a negotiator under BACKFILL and a schedd, no startd,
# the programs in BIN, the munged at SOCK and the six ports of PORTS.
backfill_cluster_config() {
  cat <<CONFIG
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
CONFIG
}
