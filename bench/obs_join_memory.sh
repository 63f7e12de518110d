#!/usr/bin/env bash
# Memory and time of whole evaluations (zem-py) of two builds on the same
# files, side by side in one run: hourly observations of many stations
# joined file by file, against a reference build (an older commit built
# with `make bench` in a worktree of its own).
#
#   bench/obs_join_memory.sh [--stations N] [--days N] [--layout monthly|daily] [--uniform] [--runs N] BUILD REFERENCE
#
# The sample archive of size "large" (0.5-degree hourly model output in
# monthly files, experiment exp1 alone) with N stations (default 2,000) over
# N days (default 365) from 2024-01-01; its station file. The observations
# of the NetCDF network: monthly (default; the day files joined into one
# file a month by bench/file_counts.cpp) or daily (the archive's own day
# files). --uniform sets use_uniform_time_grid. The two builds take turns,
# N runs each (default 3); prints the medians of peak resident memory, wall
# time and CPU time (user + system), BUILD's ratios to REFERENCE's and the
# load average before and after. The CSV tables of the last run of each
# build are compared byte for byte. Target: BUILD's median peak at most
# REFERENCE's and its CPU time at most 1.05 times REFERENCE's; exit 1 when
# missed, when a run fails or when a table differs.
#
# BUILD is brought up to date (zem-py, zem-sample-archive,
# zem-netcdf-helper and the file cutter); REFERENCE is used as it is. The
# archive is written under $ZEM_BENCH_TMP (default /work/tmp-bench when it
# exists, else $TMPDIR or /tmp) on the first run and kept for the next
# (2,000 stations over a year: about 9 GB); delete that folder when done.
set -euo pipefail

stations=2000
days=365
layout=monthly
uniform=false
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --stations) stations="${2:?--stations needs a number}"; shift 2 ;;
    --days) days="${2:?--days needs a number}"; shift 2 ;;
    --layout) layout="${2:?--layout needs monthly or daily}"; shift 2 ;;
    --uniform) uniform=true; shift ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 2 ]; then
  echo "usage: $0 [--stations N] [--days N] [--layout monthly|daily] [--uniform] [--runs N] BUILD REFERENCE" >&2
  exit 2
fi
case "$layout" in monthly | daily) ;; *) echo "obs_join_memory: --layout is monthly or daily" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "$1" && pwd)"
reference="$(cd "$2" && pwd)"
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-obs-join-$stations-$days"
bench_python
# shellcheck source=bench/zem_runs.sh
. "$root/bench/zem_runs.sh"

cmake -S "$root" -B "$build" -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target zem-py zem-sample-archive zem-netcdf-helper file_counts >/dev/null
[ -x "$reference/src/apps/zem-py" ] || { echo "obs_join_memory: no zem-py in $reference" >&2; exit 2; }

archive="$work/archive"
if [ ! -s "$archive/run.json" ]; then
  rm -rf "$archive"
  echo "obs_join_memory: writing the sample archive ($stations stations, $days days) under $archive ..." >&2
  "$build/src/apps/zem-sample-archive" --size large --stations "$stations" --days "$days" "$archive" >/dev/null
fi
obs="$archive/obs"
if [ "$layout" = monthly ]; then
  obs="$archive/obs-monthly"
  if [ ! -e "$obs/.done" ]; then
    echo "obs_join_memory: joining the day files into month files under $obs ..." >&2
    rm -rf "$obs"
    pids=()
    for k in 0 1 2 3; do
      "$build/bench/file_counts" monthly "$archive" "$k" 4 &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    touch "$obs/.done"
  fi
fi

# The run configuration: <output folder>.
configure() {
  "$py" - "$archive" "$obs" "$uniform" "$1" <<'PYEOF'
import json, sys
archive, obs, uniform, out = sys.argv[1:5]
c = json.load(open(archive + "/run.json"))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c["obs_path"] = obs
c["obs_type"] = "ebas"
c["use_uniform_time_grid"] = uniform == "true"
c["output_base_name"] = out + "/sample"
json.dump(c, open(out + ".json", "w"), indent=2)
PYEOF
}

status=0
rm -rf "$work/out"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= runs; r++)); do
  for which in reference build; do
    bin="$build"
    [ "$which" = reference ] && bin="$reference"
    out="$work/out/$which"
    rm -rf "$out"
    mkdir -p "$out"
    configure "$out"
    if ! timed_run "$bin" "$out" "$work/out/$which"; then
      echo "obs_join_memory: $which run $r: zem-py failed, see $out.stdout and $out/sample.log" >&2
      status=1
    fi
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

compare_tables obs_join_memory "$work/out/reference" "$work/out/build"
if [ "$tables_total" -eq 0 ]; then
  tables="no tables"
  status=1
elif [ "$tables_differ" -eq 0 ] && [ "$tables_extra" -eq 0 ]; then
  tables="same ($tables_total tables byte for byte)"
else
  tables="$tables_differ of $tables_total differ, $tables_extra more"
  status=1
fi

echo "obs_join_memory: $stations stations, $days days, $layout observation files$([ "$uniform" = true ] && echo ', uniform time grid'), $runs runs each, medians; load average before: $load_before, after: $load_after"
printf '%-10s %s\n' build "$(measures_header)"
for which in reference build; do
  printf '%-10s %s\n' "$which" "$(measures "$work/out/$which" "$work/out/reference")"
done
rp="$(median <"$work/out/reference.peak")"
rc="$(median <"$work/out/reference.cpu")"
bp="$(median <"$work/out/build.peak")"
bc="$(median <"$work/out/build.cpu")"
if awk -v a="$bp" -v b="$rp" 'BEGIN {exit !(a > b)}'; then
  echo "peak: MISS (build $bp MB > reference $rp MB)"
  status=1
else
  echo "peak: ok (build at most the reference's)"
fi
if awk -v a="$bc" -v b="$rc" 'BEGIN {exit !(a > 1.05 * b)}'; then
  echo "cpu: MISS (build $bc s > 1.05 x reference $rc s)"
  status=1
else
  echo "cpu: ok (build within 1.05 x the reference's)"
fi
echo "tables: $tables"
exit $status
