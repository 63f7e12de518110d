#!/usr/bin/env bash
# Memory and time of whole evaluations (zem-py) against the number of files
# that hold the same values, side by side in one run:
#
#   hourly    a year of model output at 500 stations (2024-01-01 to
#             2024-12-30, hourly steps on the sample archive's 0.25-degree
#             European grid, one experiment): 8,760 files of one hour each
#             against the same values in 365 files of one day each
#   stations  observations of 1,000 stations over 60 days (2024-01-01 to
#             2024-02-29, hourly): 60,000 files of one station and day each
#             against the same values in 60 files of one day each
#
#   bench/file_counts.sh --case hourly|stations [--size full|small] [--runs N] [build folder]
#
# small: 50 stations and 31 days (744 hourly files), or 100 stations and 10
# days (1,000 station files), for trying the script.
#
# Everything else is the sample archive's run (zem-sample-archive, its
# station file, observations and run configuration, with experiment exp1
# alone; the stations case over the whole globe, so that no station lies
# outside the region). The two layouts take turns, N runs each (default 3); prints the
# medians of peak resident memory, wall time and CPU time (user + system),
# the many files' ratio to the few files', and the load average before and
# after. The CSV tables of the last run of each layout are compared byte
# for byte (the matched tables to 1e-12 of each value: a period that
# several files share is averaged file by file). Target: the many files' median peak at most 1.25 times the few
# files'; exit 1 when missed, when a run fails or when a table differs.
#
# The build folder (default build-bench, made with `make bench`, else
# build) is brought up to date. The archives (hourly: about 5 GB; stations:
# about 0.5 GB) are written under $ZEM_BENCH_TMP (default /work/tmp-bench
# when it exists, else $TMPDIR or /tmp) on the first run and kept for the
# next; delete that folder when done.
set -euo pipefail

case_name=""
size=full
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --case) case_name="${2:?--case needs hourly or stations}"; shift 2 ;;
    --size) size="${2:?--size needs full or small}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    *) break ;;
  esac
done
case "$case_name" in hourly | stations) ;; *) echo "usage: $0 --case hourly|stations [--size full|small] [--runs N] [build]" >&2; exit 2 ;; esac
case "$size" in full | small) ;; *) echo "file_counts: --size is full or small" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  build="$root/build-bench"
  [ -d "$build" ] || build="$root/build"
fi
build="$(cd "$build" && pwd)"
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-file-counts-$case_name-$size"
bench_python
# shellcheck source=bench/zem_runs.sh
. "$root/bench/zem_runs.sh"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DZEM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target zem-py zem-sample-archive zem-netcdf-helper file_counts >/dev/null
fi

archive="$work/archive"
if [ "$case_name" = hourly ]; then
  if [ "$size" = full ]; then stations=500 days=365; else stations=50 days=31; fi
  few="mod-daily" many="mod-hourly"
else
  if [ "$size" = full ]; then stations=1000 days=60; else stations=100 days=10; fi
  few="obs" many="obs-stations"
fi
if [ ! -s "$archive/run.json" ]; then
  rm -rf "$archive"
  echo "file_counts: writing the sample archive ($stations stations, $days days) under $archive ..." >&2
  size_name=tiny
  [ "$case_name" = hourly ] && size_name=bench  # hourly steps on the 0.25-degree grid
  "$build/src/apps/zem-sample-archive" --size "$size_name" --stations "$stations" --days "$days" "$archive" >/dev/null
fi
# The many-file layout (and, for the hourly case, the daily one) cut out of
# the archive's files by 4 processes side by side (netCDF-C writes one file
# at a time).
if [ "$case_name" = hourly ]; then
  layouts=("$archive/mod-daily/exp1" "$archive/mod-hourly/exp1")
  cut=(hourly "$archive" exp1)
else
  layouts=("$archive/obs-stations")
  cut=(stations "$archive")
fi
if [ ! -e "${layouts[-1]}/.done" ]; then
  echo "file_counts: cutting the archive's files into ${layouts[*]} ..." >&2
  rm -rf "${layouts[@]}"
  pids=()
  for k in 0 1 2 3; do
    "$build/bench/file_counts" "${cut[@]}" "$k" 4 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p"; done
  for d in "${layouts[@]}"; do touch "$d/.done"; done
fi

# The run configuration of one layout: <layout folder> <output folder>.
configure() {
  "$py" - "$archive" "$case_name" "$1" "$2" <<'PYEOF'
import json, sys
archive, case, layout, out = sys.argv[1:5]
c = json.load(open(archive + "/run.json"))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
if case == "hourly":
    c["mod_path"] = archive + "/" + layout
else:
    c["obs_path"] = archive + "/" + layout
    # Every station inside the region: a file of one station outside it is
    # left out whole, where a day's file is read for its other stations.
    c["plot_region"] = "Globe"
c["output_base_name"] = out + "/sample"
json.dump(c, open(out + ".json", "w"), indent=2)
PYEOF
}

status=0
rm -rf "$work/out"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= runs; r++)); do
  for layout in "$few" "$many"; do
    out="$work/out/$layout"
    rm -rf "$out"
    mkdir -p "$out"
    configure "$layout" "$out"
    if ! timed_run "$build" "$out" "$work/out/$layout"; then
      echo "file_counts: $layout run $r: zem-py failed, see $out.stdout and $out/sample.log" >&2
      status=1
    fi
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

# The tables of the two layouts' last runs, byte for byte; the matched
# tables (*_matched_*, *_obs_mod_*) to 1e-12 of each value: their period
# means are made file by file and merged, so a period that several files
# share is summed in another order.
same_numbers() {  # <file> <file>
  "$py" - "$1" "$2" <<'PYEOF'
import csv, math, sys
a, b = (list(csv.reader(open(f))) for f in sys.argv[1:3])
def same(x, y):
    if x == y:
        return True
    try:
        u, v = float(x), float(y)
    except ValueError:
        return False
    return math.isclose(u, v, rel_tol=1e-12, abs_tol=0.0)
ok = len(a) == len(b) and all(len(r) == len(s) and all(same(x, y) for x, y in zip(r, s)) for r, s in zip(a, b))
sys.exit(0 if ok else 1)
PYEOF
}
close_enough() {  # <file> <file>
  case "$1" in
    *_matched_* | *_obs_mod_*) same_numbers "$1" "$2" ;;
    *) return 1 ;;
  esac
}
compare_tables file_counts "$work/out/$few" "$work/out/$many" close_enough
if [ "$tables_total" -eq 0 ]; then
  tables="no tables"
  status=1
elif [ "$tables_differ" -eq 0 ] && [ "$tables_extra" -eq 0 ]; then
  tables="same ($tables_total tables; $((tables_total - tables_close)) byte for byte, $tables_close matched tables to 1e-12)"
else
  tables="$tables_differ of $tables_total differ, $tables_extra more"
  status=1
fi

# The files of a layout zem-py reads (the network's, or the experiment's).
count_files() {
  if [ "$case_name" = hourly ]; then find "$archive/$1/exp1" -name '*.nc' | wc -l; else find "$archive/$1/ebas" -name '*.nc' | wc -l; fi
}
echo "case $case_name, size $size ($stations stations, $days days), $runs runs each, medians; load average before: $load_before, after: $load_after"
printf '%-13s %7s %s\n' layout files "$(measures_header)"
for layout in "$few" "$many"; do
  printf '%-13s %7s %s\n' "$layout" "$(count_files "$layout")" "$(measures "$work/out/$layout" "$work/out/$few")"
done
fp="$(median <"$work/out/$few.peak")"
mp="$(median <"$work/out/$many.peak")"
if awk -v a="$mp" -v b="$fp" 'BEGIN {exit !(a > 1.25 * b)}'; then
  echo "peak: MISS ($many $mp MB > 1.25 x $few $fp MB)"
  status=1
else
  echo "peak: ok ($many within 1.25 x $few)"
fi
echo "tables: $tables"
exit $status
