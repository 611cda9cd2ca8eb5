#!/usr/bin/env bash
# Miroz benchmark: a private cluster in a scratch directory (its own munged,
# negotiator, schedd and, for the end-to-end round, startds on emulated
# execute hosts), the same three workloads as the Slurm reference script
# (bench/slurm/run.sh, or shared/bench/slurm/run.sh) with the same metric
# and setting names where they mean the same, results as "metric value unit"
# lines. Needs root (the startds and starters run as root); the jobs are
# submitted as an ordinary account. Everything it starts is stopped by PID
# at the end. See bench/README.md.
#
# Each round (a with C=1, a with C=8, b, c) runs on freshly started daemons
# with empty spools.
#   a  durable submit: SUBMIT_J jobs, one mzsubmit process per job, from C
#      clients; then the schedd is killed with SIGKILL and started again, and
#      the jobs it takes back from its spool must be the jobs acknowledged.
#   b  end to end: E2E_J jobs of /bin/true from E2E_C clients on E2E_HOSTS
#      emulated execute hosts whose CPUs add up to the machine's; the time
#      until mzq lists none left, and how many ended with status 0 (history).
#   c  queue depth: DEPTH_J held jobs from DEPTH_C clients; resident memory
#      of the schedd and the negotiator before and after, the median time of
#      an mzq listing of them all, and an mzcancel of them all.
#   i  (extra) the submit call SUBMIT_J times inside one process
#   r  (extra) restart of a schedd holding RESTART_J jobs until a submission
#      is served, RESTART_REPS times
set -euo pipefail

# ---------------------------------------------------------------- parameters
SUBMIT_J=${SUBMIT_J:-2000}               # a: jobs per submit-rate round
SUBMIT_CLIENTS=${SUBMIT_CLIENTS:-"1 8"}  # a: one round per client count
E2E_J=${E2E_J:-2000}                     # b: jobs for the end-to-end round
E2E_C=${E2E_C:-8}                        # b: parallel submitting clients
E2E_HOSTS=${E2E_HOSTS:-3}                # b: emulated execute hosts
DEPTH_J=${DEPTH_J:-20000}                # c: held jobs for the queue-depth round
DEPTH_C=${DEPTH_C:-8}                    # c: parallel submitting clients
DEPTH_FILL=${DEPTH_FILL:-mzsubmit}       # c: mzsubmit (a process per job) or api (mz_bench_submit, faster to fill)
SQUEUE_REPS=${SQUEUE_REPS:-3}            # c: mzq listings timed (median kept)
RESTART_J=${RESTART_J:-20000}            # r: jobs held across the restarts
RESTART_REPS=${RESTART_REPS:-3}          # r: restarts timed (median kept)
POLL=${POLL:-0.2}                        # mzq poll interval, seconds
DRAIN_TIMEOUT=${DRAIN_TIMEOUT:-1200}     # give up waiting for an empty queue after this
WORKLOADS=${WORKLOADS:-"a b c"}          # subset to run, e.g. WORKLOADS="b"; extras i r
PORT_BASE=${PORT_BASE:-17650}            # our ports: PORT_BASE .. PORT_BASE+6
MUNGE_THREADS=${MUNGE_THREADS:-2}        # munged's default
MIN_CM_CYCLE_DELAY=${MIN_CM_CYCLE_DELAY:-} # the negotiator's cycle delays, seconds
MAX_CM_CYCLE_DELAY=${MAX_CM_CYCLE_DELAY:-} # (empty: the built-in 5 and 60)
JOB_USER=${JOB_USER:-nobody}             # the ordinary account that submits
KEEP=${KEEP:-0}                          # 1: keep the scratch dir (logs, configs, results)
RESULTS_OUT=${RESULTS_OUT:-}             # optional extra copy of the results file
PERF_OUT=${PERF_OUT:-}                   # dir: perf record -g of the daemons in each timed part
PAUSE_FILE=${PAUSE_FILE:-}               # c: after the listings, write the cluster's names here and wait until it is removed
FILL_PAUSE_FILE=${FILL_PAUSE_FILE:-}     # c: the same before the fill (a profiler attached to the fresh daemons sees every job taken in)
SCRATCH_PARENT=${SCRATCH_PARENT:-/tmp}
top=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$top/build-bench}         # built (Release) when it holds no build yet
NO_BUILD=${NO_BUILD:-0}                  # 1: use the programs in BUILD as they are

for v in SUBMIT_J E2E_J E2E_C E2E_HOSTS DEPTH_J DEPTH_C SQUEUE_REPS RESTART_J RESTART_REPS \
         DRAIN_TIMEOUT PORT_BASE MUNGE_THREADS; do
  [[ ${!v} =~ ^[0-9]+$ ]] || { echo "run.sh: $v must be a non-negative integer" >&2; exit 2; }
done
for c in $SUBMIT_CLIENTS $E2E_C $DEPTH_C $E2E_HOSTS $SQUEUE_REPS $RESTART_REPS; do
  [[ $c =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: client, host and repetition counts must be >= 1" >&2; exit 2; }
done
for w in $WORKLOADS; do
  [[ $w =~ ^[abcir]$ ]] || { echo "run.sh: unknown workload '$w' (a b c i r)" >&2; exit 2; }
done
[[ $DEPTH_FILL == mzsubmit || $DEPTH_FILL == api ]] || { echo "run.sh: DEPTH_FILL must be mzsubmit or api" >&2; exit 2; }
for v in MIN_CM_CYCLE_DELAY MAX_CM_CYCLE_DELAY; do
  [[ -z ${!v} || ${!v} =~ ^[0-9]+$ ]] || { echo "run.sh: $v must be empty or a non-negative integer" >&2; exit 2; }
done
[[ $POLL =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "run.sh: POLL must be a number of seconds" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "run.sh: must run as root (the startds and starters run as root)" >&2; exit 2; }
getent passwd "$JOB_USER" >/dev/null || { echo "run.sh: no account $JOB_USER to submit as" >&2; exit 2; }
[[ $(id -u "$JOB_USER") -ne 0 ]] || { echo "run.sh: JOB_USER must be an ordinary account" >&2; exit 2; }
for b in munged munge unmunge ss setpriv unshare nsenter ip awk; do
  command -v "$b" >/dev/null || { echo "run.sh: $b not found (apt-get install munge iproute2 util-linux)" >&2; exit 2; }
done
# Our ports: not the peer's (9600-9620 is kept free for the built-in
# defaults, 16817-16818 and 16837-16838 are the peer's), none in use.
PORTS=()
for (( p = PORT_BASE; p <= PORT_BASE + 6; p++ )); do
  if (( p >= 9600 && p <= 9620 )) || (( p >= 16817 && p <= 16818 )) || (( p >= 16837 && p <= 16838 )) \
     || (( p > 65535 )); then
    echo "run.sh: port $p is reserved (9600-9620, the peer's 16817-16818 and 16837-16838) or invalid" >&2; exit 2
  fi
  if ss -Hltun "sport = :$p" | grep -q .; then echo "run.sh: port $p already in use" >&2; exit 2; fi
  PORTS+=("$p")
done

# The end-to-end round's hosts name themselves in a private hosts file: the
# whole run has a mount namespace of its own, so the machine's is untouched.
if [[ -z ${MZB_PRIVATE_MOUNTS:-} ]]; then
  exec unshare --mount --propagation private -- env MZB_PRIVATE_MOUNTS=1 bash "$0" "$@"
fi

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
now() { date +%s.%N; }
calc() { awk "BEGIN{ printf \"%.${2:-3}f\", $1 }"; }
has() { [[ " $WORKLOADS " == *" $1 "* ]]; }
median() { sort -g | awk '{a[NR]=$1} END{ if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2 }'; }

# ----------------------------------------------------------------- programs
progs=(master/Miroz_master cm/Miroz_negotiator schedd/Miroz_schedd platform/startd/Miroz_startd
       starter/Miroz_starter auxiliary/mzcheckpriv commands/mzsubmit commands/mzq commands/mzcancel
       platform/testing/mz_history_show bench/mz_bench_submit)
if [[ $NO_BUILD == 1 ]]; then
  for p in "${progs[@]}"; do [[ -x $BUILD/$p ]] || { echo "run.sh: $BUILD/$p is missing (NO_BUILD=1)" >&2; exit 2; }; done
else
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    log "configuring a Release build in $BUILD"
    cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROZ_TESTS=OFF >/dev/null
  fi
  log "building the programs in $BUILD"
  targets=()
  for p in "${progs[@]}"; do targets+=("${p##*/}"); done
  cmake --build "$BUILD" -j 4 --target "${targets[@]}" >/dev/null
fi

HOST=$(hostname)
NCPU=$(nproc)
JOB_UID=$(id -u "$JOB_USER")
JOB_GID=$(id -g "$JOB_USER")
S=$(mktemp -d "$SCRATCH_PARENT/miroz-bench.XXXXXX")
chmod 0755 "$S"
mkdir -p "$S/munge" "$S/bin" "$S/sub" "$S/logs"
for p in "${progs[@]}"; do ln -s "$BUILD/$p" "$S/bin/"; done
BIN=$S/bin
install -d -o "$JOB_UID" -g "$JOB_GID" -m 0755 "$S/jobs"
SOCK=$S/munge/munge.socket
RESULTS=$S/results.txt
: >"$RESULTS"
result() { printf '%s %s %s\n' "$1" "$2" "$3" >>"$RESULTS"; }
meta() { printf '# %s\n' "$*" >>"$RESULTS"; }

MUNGED_PID= CM_PID= SCHEDD_PID= STARTD_PIDS=() HOLDER_PIDS=() HOSTS_MOUNTED= ROUND= PERF_PIDS=()
T_START=$(date +%s)

# ------------------------------------------------------------ stop by PID
stop_pid() { # name pid
  local name=$1 pid=$2 i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for (( i = 0; i < 150; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    log "$name ($pid) did not stop on TERM; sending KILL"; kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
# Starters and jobs a startd left behind: processes of this run found by
# the MIROZ_CONFIG in their environment, stopped by PID.
# One grep reads every environment (two processes a PID took minutes
# between two rounds on a machine running thousands of processes).
stray_pids() {
  local f
  for f in $(grep -lsz -- "^MIROZ_CONFIG=$S/" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}; echo "${f%/environ}"
  done
  return 0
}
stop_cluster() {
  local p
  for p in "${STARTD_PIDS[@]}"; do stop_pid startd "$p"; done
  stop_pid schedd "$SCHEDD_PID"
  stop_pid negotiator "$CM_PID"
  for p in $(stray_pids); do [[ $p == "$$" ]] || { log "stopping leftover process $p"; kill -TERM "$p" 2>/dev/null || true; }; done
  for p in "${HOLDER_PIDS[@]}"; do stop_pid "namespace holder" "$p"; done
  if [[ -n $HOSTS_MOUNTED ]]; then umount /etc/hosts 2>/dev/null || true; HOSTS_MOUNTED=; fi
  STARTD_PIDS=() HOLDER_PIDS=() SCHEDD_PID= CM_PID=
  ROUND=
  return 0
}
# perf_start NAME: with PERF_OUT set, perf record -g of the schedd and the
# negotiator (and their threads) into PERF_OUT/NAME.{schedd,negotiator}.data
# until perf_stop.
perf_start() {
  [[ -n $PERF_OUT ]] || return 0
  mkdir -p "$PERF_OUT"
  local d p
  for d in schedd:$SCHEDD_PID negotiator:$CM_PID; do
    p=${d#*:}
    [[ -n $p ]] || continue
    perf record -q -g -F 499 -p "$p" -o "$PERF_OUT/$1.${d%%:*}.data" >/dev/null 2>&1 &
    PERF_PIDS+=($!)
  done
  sleep 0.5   # perf is attached
}
perf_stop() {
  local p
  for p in "${PERF_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  PERF_PIDS=()
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  perf_stop
  stop_cluster
  stop_pid munged "$MUNGED_PID"
  if [[ $KEEP == 1 ]]; then log "kept scratch dir $S"; else rm -rf "$S"; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --------------------------------------------------------------------- munge
if ! mungekey --create --keyfile="$S/munge/munge.key" 2>/dev/null; then
  dd if=/dev/urandom of="$S/munge/munge.key" bs=1024 count=1 status=none
fi
chmod 0400 "$S/munge/munge.key"
munged --foreground --force --num-threads="$MUNGE_THREADS" \
  --socket="$SOCK" --key-file="$S/munge/munge.key" --pid-file="$S/munge/munged.pid" \
  --log-file="$S/munge/munged.log" --seed-file="$S/munge/munged.seed" \
  >"$S/munge/munged.out" 2>&1 &
MUNGED_PID=$!
for (( i = 0; i < 100; i++ )); do [[ -S $SOCK ]] && break; sleep 0.1; done
if ! munge -n -S "$SOCK" 2>/dev/null | unmunge -S "$SOCK" >/dev/null 2>&1; then
  log "munged did not come up:"; cat "$S/munge/munged.out" "$S/munge/munged.log" >&2 2>/dev/null || true; exit 1
fi

meta "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
meta "host $HOST nproc $NCPU mem_total_kb $(awk '/^MemTotal:/{print $2}' /proc/meminfo) kernel $(uname -r) loadavg_at_start $(cut -d' ' -f1-3 /proc/loadavg)"
meta "miroz $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?') build $BUILD ($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt"))"
meta "params SUBMIT_J=$SUBMIT_J SUBMIT_CLIENTS='$SUBMIT_CLIENTS' E2E_J=$E2E_J E2E_C=$E2E_C E2E_HOSTS=$E2E_HOSTS DEPTH_J=$DEPTH_J DEPTH_C=$DEPTH_C DEPTH_FILL=$DEPTH_FILL POLL=$POLL MUNGE_THREADS=$MUNGE_THREADS MIN_CM_CYCLE_DELAY='$MIN_CM_CYCLE_DELAY' MAX_CM_CYCLE_DELAY='$MAX_CM_CYCLE_DELAY' WORKLOADS='$WORKLOADS'"

# The jobs: scripts of their own, like sbatch --wrap; c's are held.
job_file() { # name extra-keyword-lines
  printf '#!/bin/sh\n# @ job_name = bench\n# @ output = /dev/null\n# @ error = /dev/null\n# @ shell = /bin/sh\n# @ initialdir = %s\n%s# @ queue\n/bin/true\n' \
    "$S/jobs" "$2" >"$S/jobs/$1"
  chmod 0644 "$S/jobs/$1"
}
job_file true.cmd ""
job_file held.cmd "# @ hold = user
"

# ----------------------------------------------------------- cluster control
# A cluster lives in $S/<round>: one directory per host, one configuration
# each, one administration file. ENTER runs a command on the central
# manager (nothing, or nsenter into its namespaces in round b).
C= ENTER=()
write_config() { # dir
  local d=$1
  mkdir -p "$d/log" "$d/spool" "$d/mail" "$d/comm" "$d/execute"
  chmod 1777 "$d/execute" "$d/comm"   # as the master wants them
  cat >"$d/config" <<EOF
MIROZ_BASE = $d
ADMIN_FILE = $C/admin
CENTRAL_MANAGERS = $CENTRAL
MUNGE_SOCKET = $SOCK
MAIL_DROP_DIR = $d/mail
BIN = $BIN
STARTER = $BIN/Miroz_starter
LOGDIR = $d/log
COMM = $d/comm
EXECUTE = $d/execute
NEGOTIATOR_PORT = ${PORTS[0]}
NEGOTIATOR_UPDATE_PORT = ${PORTS[1]}
SCHEDD_PORT = ${PORTS[2]}
SCHEDD_UPDATE_PORT = ${PORTS[3]}
MASTER_PORT = ${PORTS[4]}
MASTER_HEARTBEAT_PORT = ${PORTS[5]}
MIROZ_STARTD_PORT = ${PORTS[6]}
ACCT = A_ON
${MIN_CM_CYCLE_DELAY:+Min_CM_cycle_delay = $MIN_CM_CYCLE_DELAY}
${MAX_CM_CYCLE_DELAY:+Max_CM_cycle_delay = $MAX_CM_CYCLE_DELAY}
EOF
  chmod 0644 "$d/config"
}
wait_log() { # file text seconds [pid]
  local i
  for (( i = 0; i < $3 * 20; i++ )); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    [[ -z ${4:-} ]] || kill -0 "$4" 2>/dev/null || { log "the daemon ended; $1 ends:"; tail -n 20 "$1" >&2 2>/dev/null || true; return 1; }
    sleep 0.05
  done
  log "timed out waiting for \"$2\" in $1"; tail -n 20 "$1" >&2 2>/dev/null || true; return 1
}
# cpu_of PID: the process's user + system seconds so far (all its threads).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
count_in() { local n; n=$(grep -cF -- "$2" "$1" 2>/dev/null) || true; echo "${n:-0}"; }

# start_central NAME: fresh directories; negotiator then schedd on the
# central manager; STARTUP is the time until the schedd is up.
start_central() {
  local t0
  ROUND=$1
  C=$S/$ROUND
  mkdir -p "$C"
  { printf '%s: type = machine\n' "$CENTRAL"; printf '%s' "$ADMIN_EXTRA"; } >"$C/admin"
  chmod 0644 "$C/admin"
  write_config "$C/central"
  CC=$C/central
  t0=$(now)
  MIROZ_CONFIG=$CC/config "${ENTER[@]}" "$BIN/Miroz_negotiator" -f >>"$CC/negotiator.out" 2>&1 &
  CM_PID=$!
  wait_log "$CC/log/CMLog" "STARTING UP" 30 "$CM_PID"
  start_schedd
  wait_schedd 1
  STARTUP=$(calc "$(now) - $t0" 3)
  log "$ROUND: negotiator $CM_PID and schedd $SCHEDD_PID up in $STARTUP s"
}
start_schedd() {
  MIROZ_CONFIG=$CC/config "${ENTER[@]}" "$BIN/Miroz_schedd" -f >>"$CC/schedd.out" 2>&1 &
  SCHEDD_PID=$!
}
wait_schedd() { # the schedd's start number n is up
  local i n
  for (( i = 0; i < 1200; i++ )); do
    n=$(count_in "$CC/log/ScheddLog" "init_wakeup_timers:")
    (( ${n:-0} >= $1 )) && return 0
    kill -0 "$SCHEDD_PID" 2>/dev/null || { log "the schedd ended"; tail -n 20 "$CC/log/ScheddLog" >&2; return 1; }
    sleep 0.05
  done
  log "the schedd did not come up"; return 1
}

# as_user CMD...: a command as the submitting account on the central manager.
as_user() {
  MIROZ_CONFIG=$CC/config "${ENTER[@]}" setpriv --reuid="$JOB_UID" --regid="$JOB_GID" --clear-groups \
    env -i PATH=/usr/bin:/bin MIROZ_CONFIG="$CC/config" "$@"
}

# cpu_seconds FILE...: user + system seconds of the children lines of bash's
# "times" output ("0m1.234s 0m0.567s", the second line of each file).
cpu_seconds() {
  awk 'FNR == 2 { for (f = 1; f <= 2; f++) { split($f, t, /[ms]/); s += t[1] * 60 + t[2] } } END { printf "%.3f", s }' "$@"
}
# submit_parallel TAG N C JCF: N mzsubmit calls split over C clients, one
# process per job, as the submitting account; what they print goes to
# $S/sub/TAG.out.*, errors to TAG.err.*; sets SUB_ELAPSED (first start to
# last return), SUB_ERRORS and SUB_CPU (the clients' CPU seconds).
submit_parallel() {
  local tag=$1 n=$2 c=$3 jcf=$4
  local i cnt per=$(( n / c )) rem=$(( n % c )) t0 t1 pids=()
  t0=$(now)
  for (( i = 0; i < c; i++ )); do
    cnt=$per; if (( i < rem )); then cnt=$(( cnt + 1 )); fi
    # The client's CPU time (its processes', user and system) from the
    # subshell's children times once it has waited for them.
    ( as_user /bin/sh -c 'e=0; k=0; while [ $k -lt "$1" ]; do "$2" "$3" || e=$((e + 1)); k=$((k + 1)); done; echo $e' \
        sh "$cnt" "$BIN/mzsubmit" "$jcf" >"$S/sub/$tag.out.$i" 2>"$S/sub/$tag.err.$i"
      times >"$S/sub/$tag.cpu.$i" ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  t1=$(now)
  SUB_ELAPSED=$(calc "$t1 - $t0" 3)
  SUB_ERRORS=$(for (( i = 0; i < c; i++ )); do tail -n 1 "$S/sub/$tag.out.$i"; done | awk '{s+=$1} END{print s+0}')
  SUB_CPU=$(cpu_seconds "$S/sub/$tag.cpu."*)
  # The jobs acknowledged: the ids mzsubmit named.
  sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p' "$S/sub/$tag.out."* | sort -u >"$S/sub/$tag.ids"
  if (( SUB_ERRORS > 0 )); then
    log "$tag: $SUB_ERRORS mzsubmit errors, e.g.: $(cat "$S/sub/$tag.err."* | sort | uniq -c | sort -rn | head -3 | tr '\n' ';')"
  fi
}

# submit_api TAG N C JCF: N submissions through the submit call in C
# processes of mz_bench_submit as the submitting account (no process per
# job); sets SUB_ELAPSED and SUB_ERRORS like submit_parallel.
submit_api() {
  local tag=$1 n=$2 c=$3 jcf=$4 i cnt per=$(( $2 / $3 )) t0 pids=()
  t0=$(now)
  for (( i = 0; i < c; i++ )); do
    cnt=$(( i < n % c ? per + 1 : per ))
    (( cnt > 0 )) || continue
    as_user "$BIN/mz_bench_submit" "$jcf" "$cnt" >"$S/sub/$tag.out.$i" 2>"$S/sub/$tag.err.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  SUB_ELAPSED=$(calc "$(now) - $t0" 3)
  SUB_ERRORS=$(cat "$S/sub/$tag.out."* 2>/dev/null | awk '{s+=$4} END{print s+0}')
}

# queue_len: steps mzq lists in a state that has not ended.
queue_len() {
  as_user "$BIN/mzq" >"$S/sub/q.out" 2>&1 || { grep -q "no job" "$S/sub/q.out" && { echo 0; return 0; }; return 1; }
  awk '$1 ~ /\.[0-9]+\.[0-9]+$/ && $5 !~ /^(C|X|RM|V|CA|NR|TX|SX)$/ {n++} END{print n+0}' "$S/sub/q.out"
}
# wait_empty: poll every $POLL s until mzq lists nothing left; sets DRAIN_END.
wait_empty() {
  local deadline n=?
  deadline=$(( $(date +%s) + DRAIN_TIMEOUT ))
  while :; do
    if n=$(queue_len 2>/dev/null) && (( n == 0 )); then DRAIN_END=$(now); return 0; fi
    if (( $(date +%s) > deadline )); then
      log "queue not empty after ${DRAIN_TIMEOUT}s ($n left)"; tail -n 5 "$S/sub/q.out" >&2 || true; return 1
    fi
    sleep "$POLL"
  done
}

# wait_spool_empty DIR: poll every $POLL s until DIR holds no job file; sets
# SPOOL_END.
wait_spool_empty() {
  local deadline
  deadline=$(( $(date +%s) + DRAIN_TIMEOUT ))
  while :; do
    if ! compgen -G "$1/job[0-9]*" >/dev/null; then SPOOL_END=$(now); return 0; fi
    if (( $(date +%s) > deadline )); then
      log "spool $1 still holds $(compgen -G "$1/job[0-9]*" | wc -l) job files after ${DRAIN_TIMEOUT}s"; return 1
    fi
    sleep "$POLL"
  done
}

# ---------------------------------------------- a. durable submit rate
first_startup=
CENTRAL=$HOST ENTER=() ADMIN_EXTRA=
if has a; then
  for c in $SUBMIT_CLIENTS; do
    start_central "a$c"; first_startup=${first_startup:-$STARTUP}
    log "a: submitting $SUBMIT_J jobs from $c client(s)"
    SCHEDD_CPU0=$(cpu_of "$SCHEDD_PID")
    perf_start "a$c"
    submit_parallel "a$c" "$SUBMIT_J" "$c" "$S/jobs/true.cmd"
    perf_stop
    ok=$(( SUBMIT_J - SUB_ERRORS ))
    result "submit_rate_c$c" "$(calc "$ok / $SUB_ELAPSED" 1)" jobs/s
    result "submit_time_c$c" "$SUB_ELAPSED" s
    result "submit_errors_c$c" "$SUB_ERRORS" jobs
    result "submit_client_cpu_c$c" "$SUB_CPU" s
    result "submit_client_cpu_per_job_c$c" "$(calc "$SUB_CPU * 1000 / $SUBMIT_J" 2)" ms
    result "submit_schedd_cpu_c$c" "$(calc "$(cpu_of "$SCHEDD_PID") - $SCHEDD_CPU0" 3)" s
    log "a: c=$c $ok jobs acknowledged in $SUB_ELAPSED s; killing the schedd (SIGKILL)"
    # Durable: what was acknowledged is in the spool. The jobs stay idle (no
    # startd), so the restarted schedd must take back exactly those.
    kill -KILL "$SCHEDD_PID"; wait "$SCHEDD_PID" 2>/dev/null || true
    before=$(count_in "$CC/log/ScheddLog" "init_wakeup_timers:")
    start_schedd
    wait_schedd $(( before + 1 ))
    awk -v n="$before" '/init_wakeup_timers:/ {seen++} seen >= n' "$CC/log/ScheddLog" |
      sed -n 's/.*doScanQueueJob: Step \(.*\)\.[0-9]* is marked .*/\1/p' | sort -u >"$S/sub/a$c.recovered"
    acked=$(wc -l <"$S/sub/a$c.ids")
    recovered=$(wc -l <"$S/sub/a$c.recovered")
    same=0; cmp -s "$S/sub/a$c.ids" "$S/sub/a$c.recovered" && same=1
    result "submit_acked_c$c" "$acked" jobs
    result "submit_recovered_c$c" "$recovered" jobs
    result "submit_recovery_ok_c$c" "$same" bool
    (( same == 1 )) || log "a: c=$c acknowledged $acked, recovered $recovered: $(diff "$S/sub/a$c.ids" "$S/sub/a$c.recovered" | head -5 | tr '\n' ' ')"
    stop_cluster
  done
fi

# --------------------------------------------------- b. end-to-end rate
# The execute hosts: a network and host-name namespace each, and one for
# the central manager, joined by veth pairs (every startd listens on the
# one configured port, so they cannot share one network). Their names are in
# the private hosts file; nothing is added to the machine's network.
hold_ns() { # name -> pid of the process that holds its namespaces
  local i
  unshare -n -u -- /bin/sh -c "hostname $1 && ip link set lo up && exec sleep 1000000" >>"$S/logs/holders.out" 2>&1 &
  HOLDER_PIDS+=($!)
  for (( i = 0; i < 100; i++ )); do [[ $(cat "/proc/$!/comm" 2>/dev/null) == sleep ]] && return 0; sleep 0.05; done
  log "no namespaces for $1: $(cat "$S/logs/holders.out")"; return 1
}
if has b; then
  CENTRAL=mzb-central
  hold_ns "$CENTRAL"
  cpid=${HOLDER_PIDS[0]}
  printf '127.0.0.1 localhost\n10.79.0.1 %s\n' "$CENTRAL" >"$S/hosts"
  for (( h = 1; h <= E2E_HOSTS; h++ )); do
    hold_ns "mzb-exec$h"
    hp=${HOLDER_PIDS[$h]}
    ip link add "ve$h" netns "$cpid" type veth peer name ve0 netns "$hp"
    nsenter -t "$cpid" -n -- sh -c "ip addr add 10.79.0.1/32 dev ve$h && ip link set ve$h up && ip route add 10.79.1.$h/32 dev ve$h"
    nsenter -t "$hp" -n -- sh -c "ip addr add 10.79.1.$h/32 dev ve0 && ip link set ve0 up && ip route add 10.79.0.1/32 dev ve0"
    printf '10.79.1.%d mzb-exec%d\n' "$h" "$h" >>"$S/hosts"
  done
  mount --bind "$S/hosts" /etc/hosts; HOSTS_MOUNTED=1
  ENTER=(nsenter -t "$cpid" -n -u --)
  # The machine's CPUs shared out among the execute hosts: one slot a CPU.
  ADMIN_EXTRA=
  for (( h = 1; h <= E2E_HOSTS; h++ )); do
    slots=$(( NCPU / E2E_HOSTS + (h <= NCPU % E2E_HOSTS ? 1 : 0) ))
    (( slots > 0 )) || slots=1
    ADMIN_EXTRA+=$(printf 'mzb-exec%d: type = machine\n  class = default(%d)\n_' "$h" "$slots")
    ADMIN_EXTRA=${ADMIN_EXTRA%_}
  done
  start_central b; first_startup=${first_startup:-$STARTUP}
  ADMIN_EXTRA=
  for (( h = 1; h <= E2E_HOSTS; h++ )); do
    d=$C/exec$h
    write_config "$d"
    MIROZ_CONFIG=$d/config nsenter -t "${HOLDER_PIDS[$h]}" -n -u -- "$BIN/Miroz_startd" -f -c "$d/comm" >>"$d/startd.out" 2>&1 &
    STARTD_PIDS+=($!)
  done
  for (( h = 1; h <= E2E_HOSTS; h++ )); do
    wait_log "$CC/log/CMLog" "Marking startd available in machine object for mzb-exec$h" 60
  done
  log "b: $E2E_J trivial jobs from $E2E_C client(s) on $E2E_HOSTS execute hosts, until mzq lists none left"
  t0=$(now)
  submit_parallel b "$E2E_J" "$E2E_C" "$S/jobs/true.cmd"
  t_sub=$(now)
  wait_empty || { log "b: drain failed"; exit 1; }
  t_end=$DRAIN_END
  ok=$(( E2E_J - SUB_ERRORS ))
  e2e=$(calc "$t_end - $t0" 3)
  result e2e_rate "$(calc "$ok / $e2e" 1)" jobs/s
  result e2e_time "$e2e" s
  result e2e_submit_rate "$(calc "$ok / $SUB_ELAPSED" 1)" jobs/s
  result e2e_drain_after_submit "$(calc "$t_end - $t_sub" 3)" s
  result e2e_submit_errors "$SUB_ERRORS" jobs
  # The end states from the schedd's job history (its records may trail
  # the negotiator's view a little).
  for (( i = 0; i < 100; i++ )); do
    "$BIN/mz_history_show" "$CC/spool/history" >"$S/sub/b.history" 2>/dev/null || true
    (( $(wc -l <"$S/sub/b.history") >= ok )) && break
    sleep 0.2
  done
  completed=$(awk '/ state Completed / && / exit status 0 / {n++} END{print n+0}' "$S/sub/b.history")
  result e2e_completed "$completed" jobs
  result e2e_not_completed "$(( ok - completed ))" jobs
  (( completed == ok )) || log "b: end states: $(awk '{print $5}' "$S/sub/b.history" | sort | uniq -c | tr '\n' ' ')"
  log "b: $ok jobs done in $e2e s ($completed completed with status 0)"
  stop_cluster
  CENTRAL=$HOST ENTER=()
fi

# --------------------------------------------------------- c. queue depth
if has c; then
  start_central c; first_startup=${first_startup:-$STARTUP}
  sleep 2   # let the fresh daemons settle before the baseline
  if [[ -n $FILL_PAUSE_FILE ]]; then
    printf 'MIROZ_CONFIG=%s\nBIN=%s\nSCHEDD_PID=%s\nCM_PID=%s\n' "$CC/config" "$BIN" "$SCHEDD_PID" "$CM_PID" >"$FILL_PAUSE_FILE"
    log "c: paused before the fill until $FILL_PAUSE_FILE is removed"
    while [[ -e $FILL_PAUSE_FILE ]]; do sleep 1; done
  fi
  rs0=$(rss_kb "$SCHEDD_PID"); rn0=$(rss_kb "$CM_PID")
  log "c: submitting $DEPTH_J held jobs from $DEPTH_C client(s) (schedd $rs0 kB, negotiator $rn0 kB)"
  if [[ $DEPTH_FILL == api ]]; then
    submit_api c "$DEPTH_J" "$DEPTH_C" "$S/jobs/held.cmd"
  else
    submit_parallel c "$DEPTH_J" "$DEPTH_C" "$S/jobs/held.cmd"
  fi
  ok=$(( DEPTH_J - SUB_ERRORS ))
  # Until the negotiator has taken in every job.
  for (( i = 0; i < 1200; i++ )); do
    (( $(count_in "$CC/log/CMLog" "is to be put in jobpath Btree") >= ok )) && break
    sleep 0.1
  done
  rs1=$(rss_kb "$SCHEDD_PID"); rn1=$(rss_kb "$CM_PID")
  per=$(( ok > 0 ? ok : 1 ))
  result depth_submit_rate "$(calc "$ok / $SUB_ELAPSED" 1)" jobs/s
  result depth_submit_time "$SUB_ELAPSED" s
  result depth_submit_errors "$SUB_ERRORS" jobs
  result depth_rss_before "$(( rs0 + rn0 ))" kB
  result depth_rss_after "$(( rs1 + rn1 ))" kB
  result depth_rss_per_job "$(calc "($rs1 + $rn1 - $rs0 - $rn0) * 1024 / $per" 0)" bytes/job
  result depth_schedd_rss_before "$rs0" kB
  result depth_schedd_rss_after "$rs1" kB
  result depth_schedd_rss_per_job "$(calc "($rs1 - $rs0) * 1024 / $per" 0)" bytes/job
  result depth_negotiator_rss_before "$rn0" kB
  result depth_negotiator_rss_after "$rn1" kB
  result depth_negotiator_rss_per_job "$(calc "($rn1 - $rn0) * 1024 / $per" 0)" bytes/job
  times=()
  perf_start c-mzq
  for (( r = 0; r < SQUEUE_REPS; r++ )); do
    t0=$(now); as_user "$BIN/mzq" >"$S/sub/c.mzq" 2>&1 || true; t1=$(now)
    times+=("$(calc "$t1 - $t0" 3)")
  done
  perf_stop
  lines=$(awk '$1 ~ /\.[0-9]+\.[0-9]+$/ {n++} END{print n+0}' "$S/sub/c.mzq")
  result depth_squeue_time "$(printf '%s\n' "${times[@]}" | median)" s
  result depth_squeue_lines "$lines" jobs
  [[ $lines -eq $ok ]] || log "c: mzq listed $lines jobs, expected $ok: $(tail -n 3 "$S/sub/c.mzq" | tr '\n' ' ')"
  result depth_rss_after_squeue "$(( $(rss_kb "$SCHEDD_PID") + $(rss_kb "$CM_PID") ))" kB
  if [[ -n $PAUSE_FILE ]]; then
    # The filled queue stays up for profiling by hand until the file is gone.
    printf 'MIROZ_CONFIG=%s\nBIN=%s\nSCHEDD_PID=%s\nCM_PID=%s\nJOB_UID=%s\nJOB_GID=%s\nENTER=%q\n' \
      "$CC/config" "$BIN" "$SCHEDD_PID" "$CM_PID" "$JOB_UID" "$JOB_GID" "${ENTER[*]:-}" >"$PAUSE_FILE"
    log "c: paused with $ok held jobs until $PAUSE_FILE is removed"
    while [[ -e $PAUSE_FILE ]]; do sleep 1; done
  fi
  perf_start c-cancel
  # The daemons' CPU over the cancel until the queue is empty (the drain's
  # listings included), steadier than the wall time on a loaded machine.
  cs0=$(cpu_of "$SCHEDD_PID"); cn0=$(cpu_of "$CM_PID")
  t0=$(now)
  as_user "$BIN/mzcancel" -u "$JOB_USER" >"$S/sub/c.cancel" 2>&1 || log "c: mzcancel failed: $(tail -n 3 "$S/sub/c.cancel" | tr '\n' ' ')"
  t1=$(now)
  wait_empty || { log "c: cancelled jobs did not leave the queue"; exit 1; }
  # The schedd may still be ending jobs the negotiator no longer lists: the
  # cancel is whole once its spool holds no job file either.
  wait_spool_empty "$CC/spool" || { log "c: cancelled jobs' files did not leave the spool"; exit 1; }
  perf_stop
  result depth_scancel_time "$(calc "$t1 - $t0" 3)" s
  result depth_cancel_drain "$(calc "$DRAIN_END - $t0" 3)" s
  result depth_cancel_spool_empty "$(calc "$SPOOL_END - $t0" 3)" s
  result depth_cancel_schedd_cpu "$(calc "$(cpu_of "$SCHEDD_PID") - $cs0" 3)" s
  result depth_cancel_negotiator_cpu "$(calc "$(cpu_of "$CM_PID") - $cn0" 3)" s
  result depth_rss_after_cancel "$(( $(rss_kb "$SCHEDD_PID") + $(rss_kb "$CM_PID") ))" kB
  log "c: $ok held jobs, mzq times ${times[*]} s, cancelled"
  stop_cluster
fi

# ------------------------------------- i. the submit call inside one process
if has i; then
  start_central i; first_startup=${first_startup:-$STARTUP}
  out=$(MIROZ_CONFIG=$CC/config "$BIN/mz_bench_submit" "$S/jobs/true.cmd" "$SUBMIT_J")
  result submit_inproc_rate "$(awk '{print $8}' <<<"$out")" jobs/s
  log "i: $out"
  stop_cluster
fi

# ------------------------------------- r. restart with RESTART_J jobs queued
if has r; then
  start_central r; first_startup=${first_startup:-$STARTUP}
  log "r: filling the schedd with $RESTART_J jobs"
  per=$(( RESTART_J / 8 )) pids=()
  for (( i = 0; i < 8; i++ )); do
    MIROZ_CONFIG=$CC/config "$BIN/mz_bench_submit" "$S/jobs/true.cmd" $(( i < RESTART_J % 8 ? per + 1 : per )) >"$S/sub/fill.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || { log "r: filling failed: $(cat "$S"/sub/fill.* | tail -n 3)"; exit 1; }
  times=()
  for (( r = 1; r <= RESTART_REPS; r++ )); do
    stop_pid schedd "$SCHEDD_PID"
    t0=$(now)
    start_schedd
    until as_user "$BIN/mzsubmit" "$S/jobs/true.cmd" >/dev/null 2>&1; do
      kill -0 "$SCHEDD_PID" 2>/dev/null || { log "the schedd ended"; tail -n 20 "$CC/log/ScheddLog" >&2; exit 1; }
      sleep 0.02
    done
    times+=("$(calc "$(now) - $t0" 3)")
    # Every job came back: the filled jobs and one more per restart so far
    # (outside the timed part). The listing is the negotiator's, which
    # takes the jobs back from the new schedd meanwhile: asked until it
    # lists them all, for at most a minute.
    t1=$(date +%s)
    while :; do
      as_user "$BIN/mzq" >"$S/sub/r.mzq" 2>&1 || true
      listed=$(awk '$1 ~ /\.[0-9]+\.[0-9]+$/ {n++} END{print n+0}' "$S/sub/r.mzq")
      (( listed == RESTART_J + r || $(date +%s) - t1 > 60 )) && break
      sleep 1
    done
    result "restart_queue_jobs_$r" "$listed" jobs
    (( listed == RESTART_J + r )) || { log "r: mzq listed $listed jobs after restart $r, expected $(( RESTART_J + r ))"; exit 1; }
  done
  result restart_submit_time "$(printf '%s\n' "${times[@]}" | median)" s
  log "r: a submission served after ${times[*]} s"
  stop_cluster
fi

[[ -z $first_startup ]] || result startup_time "$first_startup" s
result total_time "$(( $(date +%s) - T_START ))" s
[[ -z $RESULTS_OUT ]] || { mkdir -p "$(dirname "$RESULTS_OUT")"; cp "$RESULTS" "$RESULTS_OUT"; }
echo "== results (also in $RESULTS$([[ $KEEP == 1 ]] || echo ', removed at exit; KEEP=1 keeps it'))"
cat "$RESULTS"
