#!/usr/bin/env bash
# Peak memory of whole evaluations (zem-py) on model files that are large
# along the levels or along time, against what the README promises: memory
# bounded by the time mean on the levels read plus one slab of a file, not
# by the file.
#
#   sections  one file of a global 0.5-degree field on 60 pressure levels,
#             30 daily steps (1.9 GB, float32 in chunks of one step and one
#             level), the zonal, meridional and burden steps, which read
#             every level; target: a peak below half the file's size
#   yearly    30 days (the period) out of a file that holds a year of hourly
#             steps of a European 0.25-degree field on one level (1.5 GB),
#             the default processing steps
#   month30   the same 30 days in a file that holds those 30 days alone
#             (0.12 GB); target: yearly's peak within 1.5 times this one's
#
#   bench/model_memory.sh [--keep DIR] [build folder]   (default: build)
#
# The build folder may also be a folder holding src/apps/ of another build
# alone (the programs are then used as they are).
#
# Every case is one experiment against the sample archive's stations and
# observations (30 stations, 2024-01-01 to 2024-01-30). The fixtures
# (about 3.6 GB) are written under $ZEM_BENCH_TMP (default /work/tmp-bench
# when it exists, else $TMPDIR or /tmp) on the first run and kept for the
# next; delete that folder when done. Each run's outputs go to DIR/<case>
# with --keep (to compare two builds byte for byte), else are deleted.
# Prints wall time, CPU time (user + system) and peak resident memory per
# case, with the load average; exits 1 when a target is missed. The model
# files are written with numpy and netCDF4 (installed here for the
# fixtures, never by scripts/install-deps.sh).
set -euo pipefail

keep=""
if [ "${1:-}" = "--keep" ]; then
  keep="$(mkdir -p "$2" && cd "$2" && pwd)"
  shift 2
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-model-memory"
source "$root/bench/python-peer.sh"
ensure_python_peer model_memory "numpy, netCDF4" python3-numpy python3-netcdf4

# A build folder is brought up to date; a folder of programs alone (a copy
# of another build's src/apps, to measure it) is used as it is.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target zem-py zem-sample-archive >/dev/null
fi

# The model files of one case: <case> <file> (written once).
write_model() {
  "$py" - "$@" <<'PYEOF'
import os, sys
import numpy as np
import netCDF4

case, path = sys.argv[1], sys.argv[2]
if case == "sections":
    lats = np.linspace(-90.0, 90.0, 361)
    lons = np.arange(720) * 0.5
    plevs = np.linspace(1000.0, 100000.0, 60)  # Pa, top first
    hours = np.arange(30) * 24.0 + 12.0
elif case in ("yearly", "month30"):
    lats = np.arange(34.0, 72.0 + 1e-9, 0.25)
    lons = np.arange(-26.0, 46.0 + 1e-9, 0.25)
    plevs = np.array([100000.0])
    days = 366 if case == "yearly" else 30
    hours = np.arange(days * 24, dtype=float)
else:
    raise SystemExit("unknown case " + case)
nt, nl, ny, nx = len(hours), len(plevs), len(lats), len(lons)
tmp = path + ".part"
with netCDF4.Dataset(tmp, "w", format="NETCDF4") as nc:
    nc.title = "zem memory benchmark model output"
    for name, n in (("time", None), ("plev", nl), ("lat", ny), ("lon", nx)):
        nc.createDimension(name, n)
    t = nc.createVariable("time", "f8", ("time",))
    t.units, t.calendar, t.standard_name = "hours since 2024-01-01 00:00:00", "standard", "time"
    t[:] = hours
    p = nc.createVariable("plev", "f8", ("plev",))
    p.units, p.standard_name = "Pa", "air_pressure"
    p[:] = plevs
    la = nc.createVariable("lat", "f8", ("lat",))
    la.units = "degrees_north"
    la[:] = lats
    lo = nc.createVariable("lon", "f8", ("lon",))
    lo.units = "degrees_east"
    lo[:] = lons
    v = nc.createVariable("go3", "f4", ("time", "plev", "lat", "lon"), chunksizes=(1, 1, ny, nx))
    v.units, v.long_name = "kg kg**-1", "GEMS Ozone"
    # Ozone in ppb (30 to 60 near the ground, more aloft) as mass mixing
    # ratio: smooth in latitude, longitude, level and time.
    lat_part = 10.0 * np.cos(np.radians(lats))[:, None]
    lon_part = 5.0 * np.sin(np.radians(lons) * 2.0)[None, :]
    for i in range(nt):
        wave = 5.0 * np.sin(2.0 * np.pi * hours[i] / 24.0)
        for k in range(nl):
            aloft = 40.0 * (1.0 - plevs[k] / 100000.0)
            ppb = 40.0 + lat_part + lon_part + wave + aloft
            v[i, k, :, :] = (ppb * 1.657e-9).astype(np.float32)
os.replace(tmp, path)
PYEOF
}

# The archive of one case under $work/<case>: the sample archive's stations
# and observations for the period, and the case's model file as exp1's.
make_case() {
  local case="$1" dir="$work/$1" file
  case "$case" in
    sections | month30) file="exp1_20240101-20240130_go3.nc" ;;
    yearly) file="exp1_20240101-20241231_go3.nc" ;;
  esac
  if [ ! -s "$dir/mod/exp1/$file" ]; then
    rm -rf "$dir"
    "$build/src/apps/zem-sample-archive" --size tiny --stations 30 --days 30 "$dir" >/dev/null
    rm -rf "$dir/mod"
    mkdir -p "$dir/mod/exp1"
    echo "model_memory: writing $case's model file" >&2
    write_model "$case" "$dir/mod/exp1/$file"
  fi
  "$py" - "$dir" "$case" <<'PYEOF'
import json, sys
d, case = sys.argv[1], sys.argv[2]
c = json.load(open(d + "/run.json"))
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c.pop("processing_steps", None)
if case == "sections":
    c["processing_steps"] = "zonal,meridional,burden"
c["output_base_name"] = d + "/output/sample"
json.dump(c, open(d + "/run-" + case + ".json", "w"), indent=2)
PYEOF
  echo "$dir/mod/exp1/$file"
}

declare -A peak_mb file_mb
status=0
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in sections yearly month30; do
  model="$(make_case "$case")"
  dir="$work/$case"
  rm -rf "$dir/output"
  stats="$work/$case.time"
  if ! /usr/bin/time -v -o "$stats" "$build/src/apps/zem-py" "$dir/run-$case.json" >"$work/$case.out" 2>&1; then
    echo "model_memory: $case: zem-py failed, see $work/$case.out and $dir/output/sample.log" >&2
    status=1
  fi
  peak_kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$stats")"
  user="$(awk -F': ' '/User time/ {print $2}' "$stats")"
  sys="$(awk -F': ' '/System time/ {print $2}' "$stats")"
  wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$stats")"
  peak_mb[$case]=$((peak_kb / 1024))
  file_mb[$case]=$(($(stat -c %s "$model") / 1048576))
  printf '%-9s file %6d MB   peak %6d MB   wall %s   cpu %.1f s (user %s, sys %s)\n' "$case" \
    "${file_mb[$case]}" "${peak_mb[$case]}" "$wall" "$(echo "$user + $sys" | bc)" "$user" "$sys"
  if [ -n "$keep" ]; then
    rm -rf "${keep:?}/$case"
    cp -r "$dir/output" "$keep/$case"
  fi
  rm -rf "$dir/output"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

check() {  # <what> <value> <limit>
  if [ "$2" -lt "$3" ]; then
    echo "ok:   $1: $2 MB (below $3 MB)"
  else
    echo "MISS: $1: $2 MB (target: below $3 MB)"
    status=1
  fi
}
check "sections: peak against half the file" "${peak_mb[sections]}" $((file_mb[sections] / 2))
check "yearly: peak against 1.5 times month30's" "${peak_mb[yearly]}" $((peak_mb[month30] * 3 / 2))
exit $status
