#!/usr/bin/env bash
# One evaluation of many hourly stations run by two builds of zem side by
# side: 1,000 stations over 90 days (2024-01-01 to 2024-03-30), hourly pairs
# (time_average "raw"), every station's series charts and map, and the
# processing steps of the case:
#   default  the sample archive (--size bench), 300 dpi, zem-py's default
#            processing steps (the maps of the model fields' time mean, the
#            scatter and Taylor charts, bias maps)
#   charts   the same archive and dpi, the collocation maps, the scatter and
#            Taylor charts only (no model field is averaged: the station
#            steps, the collocation and the charts weigh most)
#   months   an archive of its own: the sample archive's 1,000 stations and
#            their daily NetCDF observation files (ebas layout), and two
#            experiments each in three monthly NetCDF files (January,
#            February, March 2024) of hourly steps on a 0.25-degree grid of
#            30-72N 25W-45E, one level without a level dimension, ug/m3,
#            uncompressed (netCDF-4, a chunk per time step); PNG at the
#            default dpi, no matched files, processing steps
#            "scatter,taylor,bias_map"
# The two builds take turns, so that a change of the machine's load falls
# on both; for each run it prints wall time, CPU time (user + system) and
# peak resident memory (/usr/bin/time -v), then the medians, their ratios
# and the load average before and after. The CSV tables of the two builds'
# last runs are compared byte for byte and the differing ones named (a
# build from before a change of the tables' rules differs where that change
# meant it to).
#
#   bench/stations_builds.sh [--runs N] [--case default|charts|months] OTHER [build]
#
# OTHER and build are build folders, or folders holding src/apps/ of a
# build alone (the programs are used as they are); build defaults to
# build/. OTHER is the build compared against (a build of an earlier
# commit: `git worktree add /tmp/old <commit>` and build zem-py there).
# Target: this build's median wall time and peak at most 1.02 times
# OTHER's (2% for the noise between runs); exit 1 when missed.
#
# The charts of each run are deleted once it is measured (some 4 GB at 300
# dpi), its tables kept. The archives (about 0.8 GB each) are written under
# $ZEM_BENCH_TMP (default $TMPDIR or /tmp)/zem-bench-stations-builds on the
# first run of their case and kept; delete that folder when done. The model
# files of the months case are written with numpy and netCDF4 (installed
# here for the fixture, never by scripts/install-deps.sh).
set -euo pipefail

runs=3
case_name=default
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --case) case_name="${2:?--case needs default, charts or months}"; shift 2 ;;
    *) break ;;
  esac
done
case "$case_name" in default|charts|months) ;; *) echo "$0: no case $case_name (default, charts, months)" >&2; exit 2 ;; esac
[ $# -ge 1 ] || { echo "usage: $0 [--runs N] [--case default|charts|months] OTHER [build]" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
other="$(cd "$1" && pwd)"
build="$(cd "${2:-$root/build}" && pwd)"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}}/zem-bench-stations-builds"
mkdir -p "$work"
source "$root/bench/python-peer.sh"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target zem-py zem-sample-archive >/dev/null
fi
for b in "$other" "$build"; do
  [ -x "$b/src/apps/zem-py" ] || { echo "$0: no $b/src/apps/zem-py" >&2; exit 2; }
done

# The months case's model files: <folder of the experiments' folders>.
write_months() {
  "$py" - "$1" <<'PYEOF'
import calendar, os, sys
import numpy as np
import netCDF4

mod = sys.argv[1]
lats = np.arange(30.0, 72.0 + 1e-9, 0.25)
lons = np.arange(-25.0, 45.0 + 1e-9, 0.25)
lat2, lon2 = np.meshgrid(lats, lons, indexing="ij")
# Ozone in ppb as in the sample archive's field: a latitude and longitude
# gradient, a diurnal cycle in local solar time and a moving synoptic wave;
# exp1 biased high, exp2 low and smoother; written in ug/m3.
ppb_to_ugm3 = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3
base = 35.0 + 0.25 * (lat2 - 50.0) + 0.08 * (lon2 - 10.0)
experiments = {"exp1": (1.1, 2.0, 1.0), "exp2": (0.9, -1.0, 0.5)}
for exp, (scale, offset, waves) in experiments.items():
    os.makedirs(os.path.join(mod, exp), exist_ok=True)
    first = 0
    for month in (1, 2, 3):
        days = calendar.monthrange(2024, month)[1]
        hours = first + np.arange(days * 24, dtype=float)
        first += days * 24
        path = os.path.join(mod, exp, f"{exp}_2024{month:02d}01-2024{month:02d}{days:02d}_go3.nc")
        tmp = path + ".part"
        with netCDF4.Dataset(tmp, "w", format="NETCDF4") as nc:
            nc.title = "zem bench model output"
            nc.experiment = exp
            time_attrs = {"units": "hours since 2024-01-01 00:00:00", "calendar": "standard", "standard_name": "time"}
            for name, values, attrs in (("time", hours, time_attrs), ("lat", lats, {"units": "degrees_north"}),
                                        ("lon", lons, {"units": "degrees_east"})):
                nc.createDimension(name, len(values))
                coord = nc.createVariable(name, "f8", (name,))
                coord.setncatts(attrs)
                coord[:] = values
            v = nc.createVariable("go3", "f4", ("time", "lat", "lon"), chunksizes=(1, len(lats), len(lons)))
            v.units, v.long_name = "ug/m3", "Ozone"
            for i, h in enumerate(hours):
                diurnal = 8.0 * np.sin(2.0 * np.pi * (h + lon2 / 15.0 - 9.0) / 24.0)
                wave = 6.0 * waves * np.sin(2.0 * np.pi * (lon2 / 20.0 - h / 72.0) + lat2 / 10.0)
                ppb = np.maximum(0.5, scale * (base + diurnal + wave) + offset)
                v[i, :, :] = (ppb * ppb_to_ugm3).astype(np.float32)
        os.replace(tmp, path)
PYEOF
}

if [ "$case_name" = months ]; then
  archive="$work/archive-months"
  if [ ! -s "$archive/run.json" ]; then
    rm -rf "$archive"
    ensure_python_peer stations_builds "numpy, netCDF4" python3-numpy python3-netcdf4
    echo "writing the archive $archive (1,000 stations, 90 days, monthly model files) ..."
    # The stations and their daily observation files; the model files of the
    # tiny size give way to the monthly files of this case.
    "$build/src/apps/zem-sample-archive" --size tiny --stations 1000 --days 90 "$archive.part" >/dev/null
    rm -rf "$archive.part/mod" "$archive.part/obs/castnet" "$archive.part/obs/ghost"
    write_months "$archive.part/mod"
    "$py" - "$archive.part" "$archive" <<'PYEOF'
import json, sys
part, final = sys.argv[1:3]
c = json.load(open(part + "/run.json"))
for key in ("obs_path", "mod_path", "station_file", "output_base_name"):
    c[key] = c[key].replace(part, final, 1)
json.dump(c, open(part + "/run.json", "w"), indent=2)
PYEOF
    mv "$archive.part" "$archive"
  fi
else
  archive="$work/archive"
  if [ ! -s "$archive/run.json" ]; then
    rm -rf "$archive"
    echo "writing the sample archive $archive (1,000 stations, 90 days) ..."
    "$build/src/apps/zem-sample-archive" --size bench --stations 1000 "$archive" >/dev/null
  fi
fi

# The run configuration of one side: <output folder>
configure() {
  "$py" - "$archive/run.json" "$1" "$case_name" <<'PYEOF'
import json, sys
run, out, case = sys.argv[1:4]
c = json.load(open(run))
c.pop("processing_steps", None)
if case == "charts":
    c["processing_steps"] = "collocation_map,scatter,taylor"
elif case == "months":
    c["processing_steps"] = "scatter,taylor,bias_map"
c["time_average"] = "raw"
if case == "months":
    c["save_matched_data"] = False
else:
    c["show_stations"] = True
    c["dpi"] = 300
c["output_base_name"] = out + "/bench"
json.dump(c, open(out + ".json", "w"), indent=2)
PYEOF
}

# measure <side> <programs folder> <run>: appends "wall cpu peak_kb" to $work/<case>.<side>.runs
measure() {
  local side="$1" programs="$2" i="$3" out="$work/out/$case_name/$1"
  rm -rf "$out"
  mkdir -p "$out"
  configure "$out"
  if ! /usr/bin/time -v -o "$out.time" "$programs/src/apps/zem-py" "$out.json" >"$out.stdout" 2>&1; then
    echo "$0: $side: zem-py failed, see $out.stdout and $out/bench.log" >&2
    exit 1
  fi
  local wall cpu kb
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s}' "$out.time")"
  cpu="$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$out.time")"
  kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out.time")"
  echo "$wall $cpu $kb" >>"$work/$case_name.$side.runs"
  # The charts (some 4 GB a run at 300 dpi) go; the tables stay for the comparison.
  find "$out" -name '*.png' -delete
  printf 'run %d/%d %-5s %8.2f s wall %8.2f s cpu %7d MB peak   (load %s)\n' \
    "$i" "$runs" "$side" "$wall" "$cpu" $((kb / 1024)) "$(cut -d' ' -f1-3 /proc/loadavg)"
}

rm -f "$work/$case_name.other.runs" "$work/$case_name.this.runs"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 1 "$runs"); do
  measure other "$other" "$i"
  measure this "$build" "$i"
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

median() {  # <file> <column>
  sort -g -k"$2,$2" "$1" | awk -v c="$2" '{v[NR] = $c} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
status=0
echo
echo "other: $other"
echo "this:  $build"
echo "case $case_name; load average before: $load_before, after: $load_after; medians of $runs runs"
printf '%-8s %10s %10s %10s\n' "" "wall s" "cpu s" "peak MB"
for side in other this; do
  printf '%-8s %10.2f %10.2f %10.0f\n' "$side" "$(median "$work/$case_name.$side.runs" 1)" \
    "$(median "$work/$case_name.$side.runs" 2)" "$(echo "$(median "$work/$case_name.$side.runs" 3) / 1024" | bc -l)"
done
for k in 1:wall 2:cpu 3:peak; do
  col="${k%%:*}" name="${k#*:}"
  ratio="$(echo "$(median "$work/$case_name.this.runs" "$col") / $(median "$work/$case_name.other.runs" "$col")" | bc -l)"
  verdict=""
  if [ "$name" != cpu ]; then
    if [ "$(echo "$ratio <= 1.02" | bc -l)" = 1 ]; then verdict="ok (<= 1.02)"; else verdict="MISSED (<= 1.02)"; status=1; fi
  fi
  printf 'this / other, %-5s %6.3f  %s\n' "$name" "$ratio" "$verdict"
done

out="$work/out/$case_name"
differ=() only=()
while IFS= read -r f; do
  if [ ! -f "$out/other/$f" ]; then only+=("$f")
  elif ! cmp -s "$out/other/$f" "$out/this/$f"; then differ+=("$f"); fi
done < <(cd "$out/this" && find . -name '*.csv' | sort)
total="$(cd "$out/this" && find . -name '*.csv' | wc -l)"
echo "tables: $((total - ${#differ[@]} - ${#only[@]})) of $total byte-identical between the builds${differ[*]:+; differ: ${differ[*]}}${only[*]:+; only this build writes: ${only[*]}}"
exit "$status"
