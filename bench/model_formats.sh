#!/usr/bin/env bash
# Peak memory and CPU of whole evaluations (zem-py) on one global field on
# many pressure levels, the same numbers in every file format and level
# name a model chain writes, against the same field as netCDF-4 on `plev`:
#
#   plev     netCDF-4, level dimension `plev` (Pa, air_pressure)
#   level    netCDF-4, level dimension `level` (Pa, air_pressure)
#   lev      netCDF-4, level dimension `lev` (Pa, air_pressure)
#   classic  NetCDF-3 (64-bit offset), time as the record dimension, `plev`
#   netcdfc  netCDF-4 on `plev` with an enum variable besides, which zem's
#            own reader leaves to netCDF-C (read in its helper process)
#   grib     GRIB 2, one message per step and level (16-bit packing that
#            keeps every value exactly)
#   plev_last     netCDF-4 with the level axis after the grid,
#                 go3(time, lat, lon, plev), in chunks of one step
#   classic_last  the classic file with go3(time, lat, lon, plev)
#
# Each is run with the default processing steps and with the section
# steps (zonal, meridional, burden), which read every level. Target: every
# case peaks within 1.3 times the `plev` case of the same steps (GRIB with
# the default steps: plus the 44 MB of tables ecCodes keeps once it reads
# a file), a level-last case within 1.25 times the usual order of its
# format (plev_last: plev, classic_last: classic), and writes the same
# tables (every CSV file byte for byte).
#
# A GRIB file is read at its near-surface level alone, so the section steps
# cannot be drawn from the grib case: there zem-py is expected to exit 1
# with one line per section step saying so ("GRIB files are read at their
# near-surface level alone") and no other error, and to write every table
# of the plev case but the sections' own (*_zonal_stats*). The case is
# reported "not drawn (GRIB)" and is no miss; any other outcome is.
#
#   bench/model_formats.sh [--size full|small] [--cases LIST] [--keep DIR] [build folder]
#
# --cases runs those cases alone (comma-separated; plev, which the others
# are compared with, and the usual order of a level-last case are run
# too), e.g. --cases plev_last,classic_last for the level-last layouts.
#
# The build folder may also be a folder holding src/apps/ and
# bench/model_formats of another build alone (used as they are).
#
# full (the default): 0.4 degrees, 60 levels, 30 daily steps, 2.92 GB per
# NetCDF file, 1.46 GB of GRIB (about 16 GB of fixtures); small: 2 degrees,
# 20 levels, 30 daily steps, for trying the script (peaks there are mostly
# the program's own). The fixtures are written by bench/model_formats.cpp
# under $ZEM_BENCH_TMP (default /work/tmp-bench when it exists, else
# $TMPDIR or /tmp) on the first run and kept for the next; delete that
# folder when done. Each run's outputs go to DIR/<steps>/<case> with
# --keep, else are deleted once compared. Prints one line per case (peak,
# its ratio to plev's, CPU, wall, whether the tables are plev's) with the
# load average; exits 1 when a target is missed or a table differs.
set -euo pipefail

size=full
keep=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="$2"; shift 2 ;;
    --cases) only="$2"; shift 2 ;;
    --keep) keep="$(mkdir -p "$2" && cd "$2" && pwd)"; shift 2 ;;
    *) break ;;
  esac
done
case "$size" in full | small) ;; *) echo "model_formats: --size is full or small" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-model-formats-$size"
bench_python

# A build folder is brought up to date; a folder of programs alone (src/apps
# and bench/model_formats copied from another build, to measure it) is used
# as it is.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target zem-py zem-sample-archive model_formats >/dev/null
fi

# Stations and observations of the sample archive (30 stations, 30 days),
# the model files of every case beside them.
if [ ! -s "$work/archive/run.json" ]; then
  rm -rf "$work/archive"
  "$build/src/apps/zem-sample-archive" --size tiny --stations 30 --days 30 "$work/archive" >/dev/null
  rm -rf "$work/archive/mod"
fi
every_case=(plev level lev classic netcdfc grib plev_last classic_last)
# The usual order a level-last case is held to.
usual_order() {  # <case>
  case "$1" in
    plev_last) echo plev ;;
    classic_last) echo classic ;;
    *) echo plev ;;
  esac
}
cases=("${every_case[@]}")
if [ -n "$only" ]; then
  asked=" plev ${only//,/ } "
  for c in ${only//,/ }; do
    [[ " ${every_case[*]} " == *" $c "* ]] || { echo "model_formats: no case $c" >&2; exit 2; }
    asked+="$(usual_order "$c") "
  done
  cases=()
  for c in "${every_case[@]}"; do
    [[ "$asked" == *" $c "* ]] && cases+=("$c")
  done
fi
"$build/bench/model_formats" "$work/mod" --size "$size" "${cases[@]}"

steps_sets=(default sections)
# The run configuration of one case and set of steps.
configure() {  # <case> <steps> <output folder>
  "$py" - "$work/archive/run.json" "$work/mod/$1" "$2" "$3" <<'PYEOF'
import json, sys
run, mod, steps, out = sys.argv[1:5]
c = json.load(open(run))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c["mod_path"] = mod
c.pop("processing_steps", None)
if steps == "sections":
    c["processing_steps"] = "zonal,meridional,burden"
c["output_base_name"] = out + "/sample"
json.dump(c, open(out + ".json", "w"), indent=2)
PYEOF
}

# Whether a case is one the section steps cannot be drawn from (GRIB).
not_drawn_case() {  # <case> <steps>
  [ "$1" = grib ] && [ "$2" = sections ]
}
# Whether the run of such a case failed only as expected: the three section
# steps each skipped for their GRIB source, and no other error line than
# the closing one that names those steps.
failed_as_expected() {  # <log file>
  local cause="GRIB files are read at their near-surface level alone"
  local closing="The run finished with 3 failed step(s): process_burden_plot, process_zonal_plot, process_meridional_plot"
  local map
  for map in burden_map zonal_map meridional_map; do
    grep -q "ERROR: Skipping $map of experiment exp1 for .*: $cause" "$1" || return 1
  done
  ! grep "ERROR" "$1" | grep -v -F -e "$cause" -e "$closing" | grep -q .
}

declare -A peak cpu wall same
status=0
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for steps in "${steps_sets[@]}"; do
  for c in "${cases[@]}"; do
    out="$work/out/$steps/$c"
    rm -rf "$out"
    mkdir -p "$out"
    configure "$c" "$steps" "$out"
    if /usr/bin/time -v -o "$out.time" "$build/src/apps/zem-py" "$out.json" >"$out.stdout" 2>&1; then
      if not_drawn_case "$c" "$steps"; then
        echo "model_formats: $steps/$c: zem-py drew the sections of a GRIB field, see $out/sample.log" >&2
        status=1
      fi
    elif ! not_drawn_case "$c" "$steps" || ! failed_as_expected "$out/sample.log"; then
      echo "model_formats: $steps/$c: zem-py failed, see $out.stdout and $out/sample.log" >&2
      status=1
    fi
    peak[$steps/$c]=$(($(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time") / 1024))
    cpu[$steps/$c]="$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.1f", u + s}' "$out.time")"
    wall[$steps/$c]="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$out.time")"
  done
  # The tables of every case against plev's, byte for byte (a case the
  # sections are not drawn from: but the sections' own).
  ref="$work/out/$steps/plev"
  for c in "${cases[@]}"; do
    dir="$work/out/$steps/$c"
    skip='^$'
    not_drawn_case "$c" "$steps" && skip='_zonal_stats'
    differ=0
    total=0
    while IFS= read -r f; do
      total=$((total + 1))
      cmp -s "$ref/$f" "$dir/$f" || differ=$((differ + 1))
    done < <(cd "$ref" && find . -name '*.csv' | grep -v -- "$skip" | sort)
    extra="$(comm -13 <(cd "$ref" && find . -name '*.csv' | sort) <(cd "$dir" && find . -name '*.csv' | sort) | wc -l)"
    if [ "$total" -eq 0 ]; then
      same[$steps/$c]="no tables"
      status=1
    elif [ "$differ" -eq 0 ] && [ "$extra" -eq 0 ]; then
      same[$steps/$c]="same ($total)"
      not_drawn_case "$c" "$steps" && same[$steps/$c]="same ($total), sections not drawn (GRIB)"
    else
      same[$steps/$c]="$differ of $total differ, $extra more"
      status=1
    fi
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

file_mb="$(($(stat -c %s "$work/mod/plev/exp1/exp1_20240101-20240130_go3.nc") / 1048576))"
echo "size $size: netCDF-4 file $file_mb MB; load average before: $load_before, after: $load_after"
printf '%-9s %-12s %9s %7s %9s %9s %8s  %s\n' steps case "peak MB" "x plev" "target" "cpu s" wall tables
for steps in "${steps_sets[@]}"; do
  base="${peak[$steps/plev]}"
  for c in "${cases[@]}"; do
    p="${peak[$steps/$c]}"
    limit=$((base * 13 / 10))
    [ "$c" = grib ] && [ "$steps" = default ] && limit=$((limit + 44))
    case "$c" in
      *_last) limit=$((${peak[$steps/$(usual_order "$c")]} * 125 / 100)) ;;
    esac
    verdict=ok
    if [ "$p" -gt "$limit" ]; then
      verdict=MISS
      status=1
    fi
    printf '%-9s %-12s %9d %7s %9s %9s %8s  %s\n' "$steps" "$c" "$p" \
      "$(awk -v a="$p" -v b="$base" 'BEGIN {printf "%.2f", a / b}')" "$verdict<=$limit" "${cpu[$steps/$c]}" \
      "${wall[$steps/$c]}" "${same[$steps/$c]}"
  done
done
if [ -n "$keep" ]; then
  rm -rf "${keep:?}"/default "${keep:?}"/sections
  cp -r "$work/out/default" "$work/out/sections" "$keep/"
fi
rm -rf "$work/out"
exit $status
