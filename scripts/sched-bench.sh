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
#   FILTER='Classic|MainPass/10k' scripts/sched-bench.sh
#   SCHED_BENCH_SERIES_STEPS=1000,10000,100000 scripts/sched-bench.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$top/build-bench}
JOBS=${JOBS:-3}
FILTER=${FILTER:-}
export SCHED_BENCH_SCALE=${SCHED_BENCH_SCALE:-1}
export SCHED_BENCH_SERIES_STEPS=${SCHED_BENCH_SERIES_STEPS:-}

[[ $JOBS =~ ^[1-9][0-9]*$ ]] || { echo "sched-bench: JOBS must be a positive integer" >&2; exit 2; }
[[ $SCHED_BENCH_SCALE =~ ^[1-9][0-9]*$ ]] || {
  echo "sched-bench: SCHED_BENCH_SCALE must be a positive integer" >&2; exit 2; }

log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

mapfile -t programs < <(cd "$top" && find bench -name '*_bench.cpp' -printf 'bench_%f\n' | sed 's/\.cpp$//' | sort)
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
for p in "${programs[@]}"; do
  exe=$(find "$BUILD" -type f -name "$p" -perm -u+x | head -n 1)
  [[ -n $exe ]] || { echo "sched-bench: $p was not built" >&2; exit 1; }
  log "running $p (scale 1/$SCHED_BENCH_SCALE)"
  args=(--benchmark_out="$out/$p.json" --benchmark_out_format=json)
  [[ -n $FILTER ]] && args+=(--benchmark_filter="$FILTER")
  (cd "$out" && "$exe" "${args[@]}") >"$out/$p.log" 2>&1 || { tail -n 40 "$out/$p.log" >&2; exit 1; }
done

machine_cpu=$(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)
machine_cores=$(nproc)
machine_mem=$(awk '/^MemTotal:/{printf "%.1f GiB", $2/1048576}' /proc/meminfo)
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')
python3 - "$out" "$machine_cpu" "$machine_cores" "$machine_mem" "$commit" "$SCHED_BENCH_SCALE" <<'EOF'
import json, math, os, sys, time
out, cpu, cores, mem, commit, scale = sys.argv[1:7]
rows = []
for f in sorted(os.listdir(out)):
    if f.endswith(".json"):
        with open(os.path.join(out, f)) as fh:
            rows += json.load(fh).get("benchmarks", [])
by = {r["name"].split("/iterations:")[0]: r for r in rows}
def ms(r, k):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r.get("time_unit", "ns")]
    return r[k] * unit
def num(r, k, fmt="%.0f"):
    return fmt % r[k] if k in r else "-"
print("Miroz %s, negotiator scheduling benchmark, %s" % (commit, time.strftime("%Y-%m-%dT%H:%MZ", time.gmtime())))
print("Machine: %s, %s cores, %s memory; load at the end %s" % (cpu, cores, mem, open("/proc/loadavg").read().split()[0:3]))
if scale != "1":
    print("Sizes divided by %s (SCHED_BENCH_SCALE)." % scale)
print()
print("| case | wall ms/pass | CPU ms/pass | queued | started | top dogs | heap B/step | RSS B/step | allocs/step |")
print("|---|---|---|---|---|---|---|---|---|")
for r in rows:
    name = r["name"].split("/iterations:")[0]
    if r.get("error_occurred"):
        print("| %s | skipped: %s | | | | | | | |" % (name, r.get("error_message", "")))
        continue
    print("| %s | %.1f | %.1f | %s | %s | %s | %s | %s | %s |" % (
        name, ms(r, "real_time"), ms(r, "cpu_time"), num(r, "queued"), num(r, "started"),
        num(r, "top_dogs"), num(r, "heap_B_per_step"), num(r, "rss_B_per_step"),
        num(r, "allocs_per_step", "%.1f")))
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
    print("\nBytes per queued step at %d steps (%s): heap count %.0f, resident size %.0f (differ by %.1f %%)" % (
        r["steps"], r["name"].split("/iterations:")[0], h, s, 100.0 * abs(h - s) / max(h, 1)))

def wall(name):
    r = by.get(name)
    return None if r is None or r.get("error_occurred") else ms(r, "real_time")
print("\nAims (none is asserted anywhere):")
full = [wall("FullPass/100kx10k/topdogs%d" % t) for t in (1, 10, 100)]
full = [v for v in full if v is not None]
print("- full backfill pass, 100k steps on 10k machines, within 10 s: %s" % (
    "%.0f ms (slowest of the top-dog settings)" % max(full) if full else "not measured"))
m = wall("MainPass/100kx10k")
print("- main pass, 100k steps on 10k machines, within 1 s: %s" % ("%.0f ms" % m if m is not None else "not measured"))
if big:
    print("- at most 2048 bytes held per queued step: %.0f (heap count), %.0f (resident)" % (h, s))
for k in ("Classic", "MainPass"):
    pts = sorted(series.get("SeriesSteps/" + k, []))
    b = dict(pts).get(100000 // int(scale))
    if pts and b and pts[-1][0] > 100000 // int(scale):
        print("- %s, 1M queued steps at most twice 100k: the largest size run, %d steps, took %.2f times 100k" % (
            k, pts[-1][0], pts[-1][1] / b))
    else:
        print("- %s, 1M queued steps at most twice 100k: not measured" % k)
EOF
