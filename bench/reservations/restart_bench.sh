#!/usr/bin/env bash
# The negotiator restarted with COUNT reservations, beside the peer's
# controller restarted with as many in its saved state, in one run.
#
# Both sides get COUNT reservations of one machine each, every RECUR_EVERY-th
# of them recurring (daily; the peer's DAILY flag), the others one-time.
# Miroz: the negotiator is killed with SIGKILL and its master starts it
# again; the new negotiator learns the reservations back from the schedd's
# copies. The time runs from the kill until mzqres -l lists every
# reservation again, and the listing is then compared with the one before
# the kill (a reservation lost or changed by the restart ends the run).
# The peer: slurmctld is stopped with SIGTERM (it saves its state) and
# started again; the time runs from the stop until scontrol show
# reservation lists them all (compared the same way). RESTARTS rounds,
# taking turns; the medians and ratios go into $OUT/table.md. See
# make_bench.sh and common.sh beside this file for the cluster.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z ${RESBENCH_IN_NS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "res restart bench: must run as root" >&2; exit 2; }
  exec unshare --mount --propagation private env RESBENCH_IN_NS=1 bash "$0" "$@"
fi
BENCH="res restart bench"
PORT_BASE=${PORT_BASE:-17730}
CTLD_PORT=${CTLD_PORT:-16877}
OUT_NAME=reservations-restart
RESTARTS=${RESTARTS:-3}
RECUR_EVERY=${RECUR_EVERY:-4}
POLL=${POLL:-0.1}
WAIT_TIMEOUT=${WAIT_TIMEOUT:-600}
for v in RESTARTS RECUR_EVERY WAIT_TIMEOUT; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "$BENCH: $v must be a positive integer" >&2; exit 2; }
done
# shellcheck source=common.sh
source "$top/bench/reservations/common.sh"

# ------------------------------------------------------------------ making
start=$(( ( $(date +%s) / 60 + 120 ) * 60 ))
mz_start=$(date -d "@$start" '+%m/%d/%Y %H:%M')
peer_start=$(date -d "@$start" '+%Y-%m-%dT%H:%M:00')
# A daily occurrence at the same time of day, the first of them at start.
mz_cron="$(date -d "@$start" '+%-M %-H') * * *"
recurring=0
for (( i = 0; i < COUNT; i++ )); do
  node=$(printf 'node%05d' "$i")
  if (( i % RECUR_EVERY == RECUR_EVERY - 1 )); then
    mz=(-t "$mz_cron" -d 30 -h "$node") peer_flags=MAINT,DAILY
    recurring=$(( recurring + 1 ))
  else
    mz=(-t "$mz_start" -d 30 -h "$node") peer_flags=MAINT
  fi
  "$BIN/mzmkres" "${mz[@]}" >"$S/out.mk" 2>&1 || { log "mzmkres ${mz[*]} failed: $(cat "$S/out.mk")"; exit 1; }
  scontrol create reservation "ReservationName=r$i" "StartTime=$peer_start" Duration=30 \
    "Nodes=$node" Users=root "Flags=$peer_flags" >"$S/out.mk" 2>&1 ||
    { log "scontrol create failed: $(cat "$S/out.mk")"; exit 1; }
  (( (i + 1) % 250 )) || log "$(( i + 1 )) made on each side; load $(load)"
done

# The listings, sorted, with what a restart may change left out: Miroz's
# long block as it stands; the peer's lines without its reservation
# counters (none here).
mz_list() { "$BIN/mzqres" -l 2>/dev/null; }
peer_list() { scontrol show reservation 2>/dev/null; }
mz_count() { grep -c '^ *ID: ' "$1" || true; }
peer_count() { grep -c '^ReservationName=' "$1" || true; }
mz_list >"$S/mz.before"
peer_list >"$S/peer.before"
mz_before=$(mz_count "$S/mz.before") peer_before=$(peer_count "$S/peer.before")
(( mz_before == COUNT && peer_before == COUNT )) ||
  { log "listed before the restart: Miroz $mz_before, peer $peer_before, not $COUNT"; exit 1; }
log "$COUNT reservations ($recurring recurring) on each side; restarting"

negotiator_pid() { sed -n 's/.*Miroz_negotiator started, pid = \([0-9]*\).*/\1/p' "$C/master.out" "$C/log/MasterLog" 2>/dev/null | tail -n 1 || true; }
# until_listed LIST COUNT FILE BEFORE: polls until the listing holds as many
# reservations as before; 1 when WAIT_TIMEOUT passes first.
until_listed() {
  local list=$1 count=$2 file=$3 want=$4 deadline=$(( $(date +%s) + WAIT_TIMEOUT ))
  while :; do
    $list >"$file" || true
    (( $($count "$file") >= want )) && return 0
    (( $(date +%s) <= deadline )) || return 1
    sleep "$POLL"
  done
}
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.3f\n", b-a}'; }
for (( r = 1; r <= RESTARTS; r++ )); do
  old=$(negotiator_pid)
  [[ -n $old ]] || { log "no negotiator pid in the master's log"; exit 1; }
  t0=$EPOCHREALTIME
  kill -KILL "$old"
  # The old negotiator's listing must not be the one that counts.
  for (( i = 0; i < 600; i++ )); do kill -0 "$old" 2>/dev/null || break; sleep 0.01; done
  until_listed mz_list mz_count "$S/mz.after" "$mz_before" ||
    { log "Miroz: $(mz_count "$S/mz.after") listed after $WAIT_TIMEOUT s"; exit 1; }
  t1=$EPOCHREALTIME
  elapsed "$t0" "$t1" >>"$S/times.mz"
  new=$(negotiator_pid)
  [[ -n $new && $new != "$old" ]] || { log "Miroz: the listing came from no new negotiator"; exit 1; }
  if ! diff -q "$S/mz.before" "$S/mz.after" >/dev/null; then
    diff "$S/mz.before" "$S/mz.after" >"$OUT/mz.diff.$r" || true
    log "Miroz: the listing changed across restart $r (see $OUT/mz.diff.$r)"; exit 1
  fi

  t0=$EPOCHREALTIME
  stop_pid slurmctld "$CTLD_PID"
  t_start=$EPOCHREALTIME
  start_ctld
  until_listed peer_list peer_count "$S/peer.after" "$peer_before" ||
    { log "peer: $(peer_count "$S/peer.after") listed after $WAIT_TIMEOUT s"; exit 1; }
  t1=$EPOCHREALTIME
  elapsed "$t0" "$t1" >>"$S/times.peer"
  elapsed "$t_start" "$t1" >>"$S/times.peer_from_start"
  if ! diff -q "$S/peer.before" "$S/peer.after" >/dev/null; then
    diff "$S/peer.before" "$S/peer.after" >"$OUT/peer.diff.$r" || true
    log "peer: the listing changed across restart $r (see $OUT/peer.diff.$r)"
  fi
  log "restart $r of $RESTARTS: Miroz $(tail -n 1 "$S/times.mz") s, peer $(tail -n 1 "$S/times.peer") s; load $(load)"
done
LOAD_END=$(load)

med() { median <"$S/times.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }
for f in mz peer peer_from_start; do cp "$S/times.$f" "$OUT/times.$f"; done
m=$(med mz) p=$(med peer) ps=$(med peer_from_start)
{
  echo "# Restart with $COUNT reservations ($recurring recurring) on $MACHINES machines, medians of $RESTARTS"
  echo
  echo "$(nproc) CPUs ($(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)), kernel $(uname -r);" \
       "load at start $LOAD_START, at end $LOAD_END; Miroz build $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')" \
       "($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt")), peer slurm $(slurmctld -V | awk '{print $2}')"
  echo
  echo "| restart | Miroz (s) | peer (s) | Miroz / peer | target |"
  echo "|---|---|---|---|---|"
  echo "| kill (Miroz: SIGKILL, its master starts it again; peer: SIGTERM, started again) until every reservation is listed | $m | $p | $(ratio "$m" "$p") | within 2 |"
  echo
  echo "Rounds (s): Miroz $(paste -sd, "$S/times.mz"); peer $(paste -sd, "$S/times.peer") (from its new start: $(paste -sd, "$S/times.peer_from_start"), median $ps)."
  echo "The listings after every restart were the same as before: Miroz yes, peer $( ls "$OUT"/peer.diff.* >/dev/null 2>&1 && echo no || echo yes)."
} >"$OUT/table.md"
cat "$OUT/table.md"
