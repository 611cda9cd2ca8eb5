#!/usr/bin/env bash
# The negotiator scheduling benchmarks: builds every *_bench.cpp program in
# Release in a build directory of its own (BUILD, default build-bench; only
# the benchmark targets are built), runs them and prints one table with the
# machine's CPU model, core count and memory, the aims, the bytes held per
# queued step and the growth exponents fitted over each series. The raw
# results stay in BUILD/sched-bench/ (one JSON and one console log per
# program); nothing is written elsewhere, no port is opened and no daemon is
# started.
#
#   scripts/sched-bench.sh                         # every case, full sizes
#   SCHED_BENCH_SCALE=10 scripts/sched-bench.sh    # every size divided by 10
#   SCHED_BENCH_BACKFILL_SCALE=10 scripts/sched-bench.sh   # the backfill cases only
#   FILTER='Classic|MainPass/10k' scripts/sched-bench.sh
#   SCHED_BENCH_SERIES_STEPS=1000,10000,100000 scripts/sched-bench.sh
#   SCHED_BENCH_DECISIONS=decisions scripts/sched-bench.sh
#   SCHED_BENCH_SEED=2 SCHED_BENCH_DECISIONS=decisions-2 scripts/sched-bench.sh
#       # the workloads of another seed (default 1)
#   SCHED_BENCH_REASONS=1 SCHED_BENCH_DECISIONS=decisions scripts/sched-bench.sh
#       # each queued step's query messages too (<case>.reasons.txt)
#       # each case's started steps, machines and top dogs into
#       # BUILD/sched-bench/decisions/<case>.txt, for diff between two trees
#       # (and the machines each top dog holds into <case>.topdogs.txt)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build-bench}
JOBS=${JOBS:-3}
FILTER=${FILTER:-}
export SCHED_BENCH_SCALE=${SCHED_BENCH_SCALE:-1}
export SCHED_BENCH_BACKFILL_SCALE=${SCHED_BENCH_BACKFILL_SCALE:-1}
export SCHED_BENCH_SERIES_STEPS=${SCHED_BENCH_SERIES_STEPS:-}
export SCHED_BENCH_SEED=${SCHED_BENCH_SEED:-1}
export SCHED_BENCH_REASONS=${SCHED_BENCH_REASONS:-}
# A relative directory lies below BUILD/sched-bench (where the programs run).
export SCHED_BENCH_DECISIONS=${SCHED_BENCH_DECISIONS:-}

[[ $JOBS =~ ^[1-9][0-9]*$ ]] || { echo "sched-bench: JOBS must be a positive integer" >&2; exit 2; }
for v in SCHED_BENCH_SCALE SCHED_BENCH_BACKFILL_SCALE SCHED_BENCH_SEED; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "sched-bench: $v must be a positive integer" >&2; exit 2; }
done

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# Each folder's benchmarks are named by its prefix (bench/zorbane's carry
# their folder's name, the others plain "bench_"). bench/scaleacross holds
# a test program with a runner of its own (its run.sh), not a table case.
mapfile -t programs < <(cd "$top" && find bench -name '*_bench.cpp' -printf '%h %f\n' |
  while read -r dir file; do
    case $dir in
      bench/scaleacross) ;;
      bench/zorbane) echo "bench_zorbane_${file%.cpp}" ;;
      *) echo "bench_${file%.cpp}" ;;
    esac
  done | sort)
(( ${#programs[@]} )) || { echo "sched-bench: no *_bench.cpp found" >&2; exit 1; }

if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  log "configuring $BUILD (Release, benchmarks on)"
  cmake -S "$top" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIROZ_BENCHMARKS=ON \
    -DMIROZ_WERROR=OFF >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log" >&2; exit 1; }
  mv "$BUILD.configure.log" "$BUILD/configure.log"
else
  cmake -S "$top" -B "$BUILD" -DMIROZ_BENCHMARKS=ON >/dev/null
fi
log "building ${programs[*]}"
cmake --build "$BUILD" -j "$JOBS" --target "${programs[@]}" >"$BUILD/bench-build.log" 2>&1 ||
  { tail -n 40 "$BUILD/bench-build.log" >&2; exit 1; }

out=$BUILD/sched-bench
mkdir -p "$out"
[[ -n $SCHED_BENCH_DECISIONS ]] && mkdir -p "$out/$SCHED_BENCH_DECISIONS"
for p in "${programs[@]}"; do
  exe=$(find "$BUILD" -type f -name "$p" -perm -u+x | head -n 1)
  [[ -n $exe ]] || { echo "sched-bench: $p was not built" >&2; exit 1; }
  log "running $p (sizes divided by $SCHED_BENCH_SCALE, backfill cases by $((SCHED_BENCH_SCALE * SCHED_BENCH_BACKFILL_SCALE)))"
  args=(--benchmark_out="$out/$p.json" --benchmark_out_format=json)
  [[ -n $FILTER ]] && args+=(--benchmark_filter="$FILTER")
  (cd "$out" && "$exe" "${args[@]}") >"$out/$p.log" 2>&1 || { tail -n 40 "$out/$p.log" >&2; exit 1; }
done

machine_cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)
machine_cores=$(nproc)
machine_mem=$(awk '/^MemTotal:/{printf "%.1f GiB", $2/1048576}' /proc/meminfo)
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')
python3 - "$out" "$machine_cpu" "$machine_cores" "$machine_mem" "$commit" "$SCHED_BENCH_SCALE" "$SCHED_BENCH_BACKFILL_SCALE" <<'EOF'
import json, math, os, sys, time
out, cpu, cores, mem, commit, scale, bscale = sys.argv[1:8]
rows = []
for f in sorted(os.listdir(out)):
    if f.endswith(".json"):
        with open(os.path.join(out, f)) as fh:
            try:
                rows += json.load(fh).get("benchmarks", [])
            except ValueError:
                pass  # an empty output: the program matched no case
if not rows:
    sys.exit("sched-bench: no case ran (does FILTER match any case name?)")
by = {r["name"].split("/iterations:")[0]: r for r in rows}
def ms(r, k):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r.get("time_unit", "ns")]
    return r[k] * unit
def num(r, k, fmt="%.0f"):
    return fmt % r[k] if k in r else "-"
print("Miroz %s, negotiator scheduling benchmark, %s" % (commit, time.strftime("%Y-%m-%dT%H:%MZ", time.gmtime())))
print("Machine: %s, %s cores, %s memory; load at the end %s" % (cpu, cores, mem, open("/proc/loadavg").read().split()[0:3]))
if scale != "1" or bscale != "1":
    print("Sizes divided by %s, those of the backfill cases by %d (SCHED_BENCH_SCALE, SCHED_BENCH_BACKFILL_SCALE); the names give the sizes run." % (scale, int(scale) * int(bscale)))
print()
print("| case | wall ms/pass | CPU ms/pass | queued | started | top dogs | heap B/step | RSS B/step | held B/step after the cycle | allocs/step |")
print("|---|---|---|---|---|---|---|---|---|---|")
for r in rows:
    name = r["name"].split("/iterations:")[0]
    if r.get("error_occurred"):
        print("| %s | skipped: %s | | | | | | | | |" % (name, r.get("error_message", "")))
        continue
    print("| %s | %.1f | %.1f | %s | %s | %s | %s | %s | %s | %s |" % (
        name, ms(r, "real_time"), ms(r, "cpu_time"), num(r, "queued"), num(r, "started"),
        num(r, "top_dogs"), num(r, "heap_B_per_step"), num(r, "rss_B_per_step"),
        num(r, "held_B_per_step"), num(r, "allocs_per_step", "%.1f")))
logged = [r for r in rows if r["name"].split("/iterations:")[0].endswith("/log") and not r.get("error_occurred")]
for r in logged:
    base = by.get(r["name"].split("/iterations:")[0][:-4])
    if base and not base.get("error_occurred"):
        print("\nD_NEGOTIATE on, %s: %.1f ms against %.1f ms off (%.0f bytes of log text)" % (
            r["name"].split("/iterations:")[0], ms(r, "real_time"), ms(base, "real_time"), r.get("log_bytes", 0)))

# Growth exponents: the slope of log(wall time) over log(size) in each series.
print("\nGrowth exponents (least squares of log wall time on log size):")
series = {}
for r in rows:
    name = r["name"].split("/iterations:")[0]
    if not name.startswith("Series") or r.get("error_occurred"):
        continue
    parts = name.split("/")
    x = r["steps"] if parts[0] == "SeriesSteps" else r["machines"]
    series.setdefault("/".join(parts[:2]), []).append((x, ms(r, "real_time")))
for key, pts in sorted(series.items()):
    pts = [(x, y) for x, y in pts if x > 0 and y > 0]
    if len(pts) < 2:
        print("- %s: fewer than two sizes" % key)
        continue
    lx = [math.log(x) for x, _ in pts]; ly = [math.log(y) for _, y in pts]
    mx = sum(lx) / len(lx); my = sum(ly) / len(ly)
    den = sum((a - mx) ** 2 for a in lx)
    slope = sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / den if den else float("nan")
    print("- %s: %.2f over %s" % (key, slope, ", ".join("%d: %.1f ms" % (x, y) for x, y in sorted(pts))))

# Bytes per queued step: the two measures side by side on the largest intake.
big = [r for r in rows if "heap_B_per_step" in r and not r.get("error_occurred")]
if big:
    r = max(big, key=lambda r: r["steps"])
    h, s = r["heap_B_per_step"], r["rss_B_per_step"]
    print("\nBytes per queued step at %d steps (%s): heap count %.0f, resident size %.0f (differ by %.1f %%); after the cycle %.0f (heap count, what the cycle keeps included)" % (
        r["steps"], r["name"].split("/iterations:")[0], h, s, 100.0 * abs(h - s) / max(h, 1), r.get("held_B_per_step", 0)))

def measured(prefix, steps, machines):
    for r in rows:
        n = r["name"].split("/iterations:")[0]
        if n.startswith(prefix) and not r.get("error_occurred") and r.get("steps") == steps and r.get("machines") == machines:
            return ms(r, "real_time")
    return None
def largest(prefix):
    got = [r for r in rows if r["name"].split("/iterations:")[0].startswith(prefix) and not r.get("error_occurred")
           and "/distinct" not in r["name"] and "/noexpr" not in r["name"] and "/log" not in r["name"]]
    return max(got, key=lambda r: (r["steps"], r["machines"], r["real_time"])) if got else None
print("\nAims (none is asserted anywhere):")
for prefix, what, limit in (("FullPass/", "full backfill pass", 10000), ("MainPass/", "main pass", 1000)):
    v = [x for x in (measured(prefix, 100000, 10000),) if x is not None]
    if prefix == "FullPass/":
        v = [ms(r, "real_time") for r in rows if r["name"].startswith("FullPass/") and not r.get("error_occurred")
             and r.get("steps") == 100000 and r.get("machines") == 10000]
    if v:
        print("- %s, 100k steps on 10k machines, within %d ms: %.0f ms%s" % (what, limit, max(v), " (slowest top-dog setting)" if prefix == "FullPass/" else ""))
    else:
        r = largest(prefix)
        print("- %s, 100k steps on 10k machines, within %d ms: not measured at that size%s" % (
            what, limit, "; largest run: %s, %.0f ms" % (r["name"].split("/iterations:")[0], ms(r, "real_time")) if r else ""))
if big:
    print("- at most 2048 bytes held per queued step: %.0f (heap count), %.0f (resident)" % (h, s))
for k in ("Classic", "MainPass"):
    pts = sorted(series.get("SeriesSteps/" + k, []))
    if len(pts) >= 2:
        ran = pts[-1][0] >= 1000000
        print("- %s, 1M queued steps at most twice 100k: %s%d steps took %.2f times %d steps" % (
            k, "" if ran else "1M not run (SCHED_BENCH_SERIES_STEPS); ", pts[-1][0],
            pts[-1][1] / pts[-2][1], pts[-2][0]))
    else:
        print("- %s, 1M queued steps at most twice 100k: not measured" % k)
EOF
