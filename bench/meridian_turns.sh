#!/usr/bin/env bash
# Time and peak memory of reading a global 0.1-degree GRIB 1 field stored
# twice round the globe (1801 x 7200 points, longitudes 0 to 719.9, every
# meridian stored twice: the loader compares each meridian's two copies
# and reads it once) against a field of as many points stored once round
# it (0.05 degrees east), 4 daily steps, in whole evaluations (zem-py with
# the default steps), for one build or two (before and after a change to
# the reading of grids):
#
#   bench/meridian_turns.sh [--before FOLDER] [build folder]   (default: build)
#
# FOLDER is the build folder of the other version (or a folder holding its
# src/apps alone); each case is run with it first, then with the build.
# Fixtures (about 210 MB, written by bench/model_formats) go under
# $ZEM_BENCH_TMP (default /work/tmp-bench when it exists, else $TMPDIR or
# /tmp) and are kept for the next run. Prints one line per build and size
# (peak resident memory, CPU, wall time, and for the two turns whether its
# tables are those the other build wrote, byte for byte), with the load
# average before and after. Measures, sets no target.
set -euo pipefail

before=""
if [ "${1:-}" = "--before" ]; then
  before="$(cd "$2" && pwd)"
  shift 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-meridian-turns"
bench_python

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target zem-py zem-sample-archive model_formats >/dev/null
fi
if [ ! -s "$work/archive/run.json" ]; then
  rm -rf "$work/archive"
  "$build/src/apps/zem-sample-archive" --size tiny --stations 30 --days 4 "$work/archive" >/dev/null
  rm -rf "$work/archive/mod"
fi
for size in tenth_two_turns twentieth; do
  "$build/bench/model_formats" "$work/mod/$size" --size "$size" grib1
done

configure() {  # <size> <output folder>
  "$py" - "$work/archive/run.json" "$work/mod/$1/grib1" "$2" <<'PYEOF'
import json, sys
run, mod, out = sys.argv[1:4]
c = json.load(open(run))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c["mod_path"] = mod
c["start_date"], c["end_date"] = "2024-01-01", "2024-01-04"
c.pop("processing_steps", None)
c["output_base_name"] = out + "/sample"
json.dump(c, open(out + ".json", "w"), indent=2)
PYEOF
}

builds=(after)
[ -n "$before" ] && builds=(before after)
programs() {  # <build name>
  if [ "$1" = before ]; then echo "$before/src/apps"; else echo "$build/src/apps"; fi
}
status=0
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-7s %-16s %9s %7s %8s  %s\n' build size "peak MB" "cpu s" wall "tables"
for b in "${builds[@]}"; do
  for size in tenth_two_turns twentieth; do
    out="$work/out/$b/$size"
    rm -rf "$out"
    mkdir -p "$out"
    configure "$size" "$out"
    if ! /usr/bin/time -v -o "$out.time" "$(programs "$b")/zem-py" "$out.json" >"$out.stdout" 2>&1; then
      echo "meridian_turns: $b $size: zem-py failed, see $out/sample.log" >&2
      status=1
    fi
    tables=""
    if [ "$b" = after ] && [ -n "$before" ] && [ "$size" = tenth_two_turns ]; then
      ref="$work/out/before/$size"
      differ=0
      total=0
      while IFS= read -r f; do
        total=$((total + 1))
        cmp -s "$ref/$f" "$out/$f" || differ=$((differ + 1))
      done < <(cd "$ref" && find . -name '*.csv' | sort)
      tables="$differ of $total differ from before's"
    fi
    printf '%-7s %-16s %9d %7s %8s  %s\n' "$b" "$size" \
      "$(($(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time") / 1024))" \
      "$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.1f", u + s}' "$out.time")" \
      "$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out.time")" "$tables"
  done
done
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "${ZEM_BENCH_KEEP:-0}" = 1 ] || rm -rf "$work/out"
exit $status
