#!/usr/bin/env bash
# One-time reservations at size, beside the peer in one run: COUNT
# reservations of one machine each made with mzmkres, listed with
# mzqres -l and removed with mzrmres -R on a cluster of MACHINES emulated
# execute machines, against scontrol create reservation, scontrol show
# reservation and scontrol delete reservation on a Slurm controller with
# MACHINES configured nodes (none runs a slurmd: the reservations carry the
# MAINT flag, see bench/README.md).
#
# Miroz: a master starts a negotiator (BACKFILL) and a schedd on this host;
# the machines are emulated by bench/reservations/mz_res_machines, which
# sends each machine's startd update from a loopback address of its own.
# The names of those addresses are in a private hosts file, bound over
# /etc/hosts in a mount namespace of this script's own (the machine's
# /etc/hosts is never changed). The two sides are up together and take
# turns call by call; every call is one process (command start and
# credentials included) timed by the shell. The medians, the ratios
# Miroz / peer and the machine's load go into $OUT/table.md beside the raw
# times. Needs root and Debian's munge, slurmctld and slurm-client.
# Everything it starts lives in a scratch directory and is stopped by PID.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
if [[ -z ${RESBENCH_IN_NS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "res bench: must run as root" >&2; exit 2; }
  exec unshare --mount --propagation private env RESBENCH_IN_NS=1 bash "$0" "$@"
fi

BENCH="res bench"
OUT_NAME=reservations-make
# The peer's reservation flags; MAINT lets it reserve nodes that run no
# slurmd (empty: none given, to see what it does without).
PEER_FLAGS=${PEER_FLAGS-MAINT}
# shellcheck source=common.sh
source "$top/bench/reservations/common.sh"

# ------------------------------------------------------------------ calls
# timed NAME command...: the call's wall time appended to $S/times.NAME, its
# output into $S/out.NAME; a failure ends the run (nothing is tried again:
# a refused make is a fault to look at).
timed() {
  local name=$1 t0 t1 rc=0; shift
  t0=$EPOCHREALTIME
  "$@" >"$S/out.$name" 2>"$S/err.$name" || rc=$?
  t1=$EPOCHREALTIME
  if (( rc != 0 )); then log "$name failed ($rc): $*"; head -n 5 "$S/out.$name" "$S/err.$name" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.4f\n", b-a}' >>"$S/times.$name"
}
# Two hours from now for 30 minutes, on the minute (both take it so).
start=$(( ( $(date +%s) / 60 + 120 ) * 60 ))
mz_start=$(date -d "@$start" '+%m/%d/%Y %H:%M')
peer_start=$(date -d "@$start" '+%Y-%m-%dT%H:%M:00')
ids=()
for (( i = 0; i < COUNT; i++ )); do
  node=$(printf 'node%05d' "$i")
  timed mzmkres "$BIN/mzmkres" -t "$mz_start" -d 30 -h "$node"
  id=$(awk '$2 == "The" && $3 == "reservation" && /successfully made/ {print $4; exit}' "$S/out.mzmkres")
  [[ -n $id ]] || { log "no reservation id in: $(cat "$S/out.mzmkres")"; exit 1; }
  ids+=("$id")
  timed screate scontrol create reservation "ReservationName=r$i" "StartTime=$peer_start" Duration=30 \
    "Nodes=$node" Users=root ${PEER_FLAGS:+"Flags=$PEER_FLAGS"}
  (( (i + 1) % 200 )) || log "$(( i + 1 )) made on each side; load $(load)"
done
for (( r = 1; r <= REPS; r++ )); do
  timed mzqres "$BIN/mzqres" -l
  timed sshow scontrol show reservation
done
listed_mz=$(grep -c "^ *ID: " "$S/out.mzqres" || true)
listed_peer=$(grep -c "^ReservationName=" "$S/out.sshow" || true)
for (( i = 0; i < COUNT; i++ )); do
  timed mzrmres "$BIN/mzrmres" -R "${ids[$i]}"
  timed sdelete scontrol delete "ReservationName=r$i"
done
LOAD_END=$(load)

med() { median <"$S/times.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ printf "%.2f", (b > 0 ? a / b : 0) }'; }
for f in mzmkres screate mzqres sshow mzrmres sdelete; do cp "$S/times.$f" "$OUT/times.$f"; done
cp "$S/out.mzqres" "$OUT/last.mzqres"
m1=$(med mzmkres) p1=$(med screate) m2=$(med mzqres) p2=$(med sshow) m3=$(med mzrmres) p3=$(med sdelete)
{
  echo "# One-time reservations: $COUNT on $MACHINES machines"
  echo
  echo "$(nproc) CPUs ($(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)), kernel $(uname -r);" \
       "load at start $LOAD_START, at end $LOAD_END; Miroz build $(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')" \
       "($(awk -F= '/^CMAKE_BUILD_TYPE:/{print $2}' "$BUILD/CMakeCache.txt")), peer slurm $(slurmctld -V | awk '{print $2}')"
  echo
  echo "| call | Miroz (s) | peer call | peer (s) | Miroz / peer | target |"
  echo "|---|---|---|---|---|---|"
  echo "| mzmkres, median of $COUNT | $m1 | scontrol create reservation | $p1 | $(ratio "$m1" "$p1") | at most 1.5 |"
  echo "| mzqres -l of $COUNT, median of $REPS | $m2 | scontrol show reservation | $p2 | $(ratio "$m2" "$p2") | at most 1.5 |"
  echo "| mzrmres -R, median of $COUNT | $m3 | scontrol delete reservation | $p3 | $(ratio "$m3" "$p3") | - |"
  echo
  echo "Listed in the last listing (lines that open a reservation): Miroz $listed_mz, peer $listed_peer."
  echo "Output bytes of the last listing: mzqres -l $(wc -c <"$S/out.mzqres"), scontrol $(wc -c <"$S/out.sshow")."
} >"$OUT/table.md"
cat "$OUT/table.md"
