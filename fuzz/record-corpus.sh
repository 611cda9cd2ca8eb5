#!/usr/bin/env bash
# Records seeds for the request fuzz targets from the daemon tests: runs
# them with MIROZ_RECORD_CORPUS set (each negotiator and schedd program then
# writes what its connections sent, after their credential), and keeps a
# few different requests per command code in fuzz/corpus/cm_request and
# fuzz/corpus/schedd_request. Also writes the seeds made from encoded
# objects (fuzz_make_seeds).
#
#   fuzz/record-corpus.sh <test build> <fuzz build>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test_build=${1:?usage: $0 <test build> <fuzz build>}
fuzz_build=${2:?usage: $0 <test build> <fuzz build>}
rec=$(mktemp -d /tmp/mzrecord.XXXXXX)
trap 'rm -rf "$rec"' EXIT
log=$rec.ctest.log
if MIROZ_RECORD_CORPUS=$rec ctest --test-dir "$test_build" -L 'daemon|e2e' -j 4 --timeout 300 \
  >"$log" 2>&1; then
  rm -f "$log"
else
  echo "some daemon tests failed; see $log" >&2
fi
cmake --build "$fuzz_build" --target fuzz_make_seeds >/dev/null
"$fuzz_build/fuzz/fuzz_make_seeds" "$(dirname "$here")" "$here/corpus"
python3 - "$rec" "$here/corpus" <<'PY'
import hashlib, os, struct, sys
rec, corpus = sys.argv[1], sys.argv[2]
targets = {"Miroz_negotiator": "cm_request", "Miroz_schedd": "schedd_request"}
PER_CODE, PER_TARGET, MAX_SIZE = 4, 40, 64 * 1024
chosen = {t: {} for t in targets.values()}
for name in sorted(os.listdir(rec)):
    prog = name.rsplit("-", 2)[0]
    target = targets.get(prog)
    if target is None:
        continue
    data = open(os.path.join(rec, name), "rb").read()
    if len(data) < 8 or len(data) > MAX_SIZE:
        continue
    code = struct.unpack(">i", data[4:8])[0]
    if code == 0:
        continue
    digest = hashlib.sha1(data).hexdigest()[:12]
    per = chosen[target].setdefault(code, {})
    if len(per) < PER_CODE:
        per[digest] = data
for target, codes in chosen.items():
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    # The recording replaces the last one (job numbers and times differ);
    # the inputs of findings ("known-...") stay.
    for old in os.listdir(d):
        if not old.startswith("known-"):
            os.unlink(os.path.join(d, old))
    n = 0
    # Every code first, then more of each, up to the bound.
    for round_ in range(PER_CODE):
        for code in sorted(codes):
            items = sorted(codes[code].items())
            if round_ < len(items) and n < PER_TARGET:
                digest, data = items[round_]
                open(os.path.join(d, "%d-%s" % (code, digest)), "wb").write(data)
                n += 1
    print("%s: %d seeds over %d command codes" % (target, n, len(codes)))
PY
