#!/usr/bin/env bash
# Time and peak memory of reading a global 0.25-degree field of 37 pressure
# levels stored to 360 degrees (1441 longitudes, the first meridian at both
# ends), which the loader reads with that meridian once, against the same
# field stored to 359.75 (1440 longitudes), as netCDF-4 and as GRIB 2, in
# whole evaluations (zem-py), for one build or two (before and after a
# change to the reading of grids):
#
#   plev  netCDF-4 on `plev` (307 MB), with the default processing steps
#         (the surface level read) and with the zonal step (every level
#         read, so the whole field passes the meridian's removal)
#   grib  GRIB 2 (16-bit packing, 154 MB), the default steps (a GRIB file
#         is read at its near-surface level alone)
#
#   bench/grid_to_360.sh [--before FOLDER] [build folder]   (default: build)
#
# FOLDER is the build folder of the other version (or a folder holding its
# src/apps alone); each case is run with it first, then with the build.
# Fixtures (about 1 GB, written by bench/model_formats) go under
# $ZEM_BENCH_TMP (default /work/tmp-bench when it exists, else $TMPDIR or
# /tmp) and are kept for the next run. Prints one line per build, size and
# case (peak resident memory, CPU, wall time, and whether its tables are
# those of the grid stored to 359.75 by the same build, byte for byte),
# with the load average before and after. Measures, sets no target.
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
bench_work "zem-bench-grid-to-360"
bench_python

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target zem-py zem-sample-archive model_formats >/dev/null
fi
if [ ! -s "$work/archive/run.json" ]; then
  rm -rf "$work/archive"
  "$build/src/apps/zem-sample-archive" --size tiny --stations 30 --days 2 "$work/archive" >/dev/null
  rm -rf "$work/archive/mod"
fi
for size in quarter quarter360; do
  "$build/bench/model_formats" "$work/mod/$size" --size "$size" plev grib
done

configure() {  # <size> <case> <steps> <output folder>
  "$py" - "$work/archive/run.json" "$work/mod/$1/$2" "$3" "$4" <<'PYEOF'
import json, sys
run, mod, steps, out = sys.argv[1:5]
c = json.load(open(run))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c["mod_path"] = mod
c["start_date"], c["end_date"] = "2024-01-01", "2024-01-02"
c.pop("processing_steps", None)
if steps == "zonal":
    c["processing_steps"] = "zonal"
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
printf '%-7s %-11s %-11s %9s %7s %8s  %s\n' build size case "peak MB" "cpu s" wall "tables"
for b in "${builds[@]}"; do
  for run in plev/default plev/zonal grib/default; do
    c="${run%/*}"
    steps="${run#*/}"
    for size in quarter quarter360; do
      out="$work/out/$b/$size/$c-$steps"
      rm -rf "$out"
      mkdir -p "$out"
      configure "$size" "$c" "$steps" "$out"
      if ! /usr/bin/time -v -o "$out.time" "$(programs "$b")/zem-py" "$out.json" >"$out.stdout" 2>&1; then
        echo "grid_to_360: $b $size $run: zem-py failed, see $out/sample.log" >&2
        status=1
      fi
      tables=""
      if [ "$size" = quarter360 ]; then
        ref="$work/out/$b/quarter/$c-$steps"
        differ=0
        total=0
        while IFS= read -r f; do
          total=$((total + 1))
          cmp -s "$ref/$f" "$out/$f" || differ=$((differ + 1))
        done < <(cd "$ref" && find . -name '*.csv' | sort)
        tables="$differ of $total differ from quarter's"
      fi
      printf '%-7s %-11s %-11s %9d %7s %8s  %s\n' "$b" "$size" "$run" \
        "$(($(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time") / 1024))" \
        "$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.1f", u + s}' "$out.time")" \
        "$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out.time")" "$tables"
    done
  done
done
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$work/out"
exit $status
