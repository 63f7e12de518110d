#!/usr/bin/env bash
# Peak memory of whole evaluations (zem-py) on one global field on many
# pressure levels whose level dimension goes by different names: plev;
# level (units Pa, standard_name air_pressure); lev (units Pa); lev with
# standard_name model_level_number. A run reads what its steps use of a
# file whatever the level is called, so every name peaks near plev's:
#
#   default   the default processing steps (maps, scatter, Taylor), which
#             read the levels near the surface and at model_level
#   sections  the zonal, meridional and burden steps, which read every
#             level (a file read in parts)
#
# Target: each case's peak within 1.3 times the plev case of the same steps.
#
#   bench/level_names_memory.sh [build folder]   (default: build)
#
# Size (environment): LEVEL_BENCH_GRID degrees (default 0.4: 900 x 451
# points), LEVEL_BENCH_LEVELS (60), LEVEL_BENCH_DAYS (30 daily steps): about
# 2.9 GB a file at the defaults, one file per name. The fixtures are written
# under $ZEM_BENCH_TMP (default /work/tmp-bench when it exists, else $TMPDIR
# or /tmp) on the first run and kept for the next (delete that folder when
# done); the model files with numpy and netCDF4 (installed here for the
# fixtures, never by scripts/install-deps.sh). Prints wall time, CPU time
# and peak resident memory per case with the load average; exits 1 when a
# target is missed. The tables of each name are compared with plev's.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
grid="${LEVEL_BENCH_GRID:-0.4}"
levels="${LEVEL_BENCH_LEVELS:-60}"
days="${LEVEL_BENCH_DAYS:-30}"
default_tmp="${TMPDIR:-/tmp}"
[ -d /work/tmp-bench ] && default_tmp=/work/tmp-bench
work="${ZEM_BENCH_TMP:-$default_tmp}/zem-bench-level-names-$grid-$levels-$days"
mkdir -p "$work"
source "$root/bench/python-peer.sh"
ensure_python_peer level_names_memory "numpy, netCDF4" python3-numpy python3-netcdf4

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target zem-py zem-sample-archive >/dev/null
fi

# <name> <path>: the model file with its level dimension named as <name>
# says ("lev_model": lev with standard_name model_level_number).
write_model() {
  "$py" - "$grid" "$levels" "$days" "$@" <<'PYEOF'
import os, sys
import numpy as np
import netCDF4

grid, nl, days, name, path = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
lats = np.linspace(-90.0, 90.0, int(round(180.0 / grid)) + 1)
lons = np.arange(int(round(360.0 / grid))) * grid
plevs = np.linspace(1000.0, 100000.0, nl)  # Pa, top first
hours = np.arange(days) * 24.0 + 12.0
dim = "lev" if name == "lev_model" else name
nt, ny, nx = len(hours), len(lats), len(lons)
tmp = path + ".part"
with netCDF4.Dataset(tmp, "w", format="NETCDF4") as nc:
    for d, n in (("time", None), (dim, nl), ("lat", ny), ("lon", nx)):
        nc.createDimension(d, n)
    t = nc.createVariable("time", "f8", ("time",))
    t.units, t.calendar, t.standard_name = "hours since 2024-01-01 00:00:00", "standard", "time"
    t[:] = hours
    p = nc.createVariable(dim, "f8", (dim,))
    if name == "lev_model":
        p.standard_name = "model_level_number"
        p[:] = np.arange(1, nl + 1, dtype=float)
    else:
        p.units = "Pa"
        if name != "lev":
            p.standard_name = "air_pressure"
        p[:] = plevs
    la = nc.createVariable("lat", "f8", ("lat",))
    la.units = "degrees_north"
    la[:] = lats
    lo = nc.createVariable("lon", "f8", ("lon",))
    lo.units = "degrees_east"
    lo[:] = lons
    v = nc.createVariable("go3", "f4", ("time", dim, "lat", "lon"), chunksizes=(1, 1, ny, nx))
    v.units, v.long_name = "kg kg**-1", "GEMS Ozone"
    lat_part = 10.0 * np.cos(np.radians(lats))[:, None]
    lon_part = 5.0 * np.sin(np.radians(lons) * 2.0)[None, :]
    for i in range(nt):
        for k in range(nl):
            aloft = 40.0 * (1.0 - plevs[k] / 100000.0)
            v[i, k, :, :] = ((40.0 + lat_part + lon_part + aloft + i * 0.1) * 1.657e-9).astype(np.float32)
os.replace(tmp, path)
PYEOF
}

# The sample archive's stations and observations for the period, once.
if [ ! -s "$work/base/run.json" ]; then
  rm -rf "$work/base"
  "$build/src/apps/zem-sample-archive" --size tiny --stations 30 --days "$days" "$work/base" >/dev/null
  rm -rf "$work/base/mod"
fi

# <name> <steps>: the run's configuration for one case.
make_case() {
  local name="$1" steps="$2" dir="$work/$1"
  local file="$dir/mod/exp1/exp1_20240101-202401$(printf %02d "$days")_go3.nc"
  if [ ! -s "$file" ]; then
    mkdir -p "$dir/mod/exp1"
    echo "level_names_memory: writing the $name file" >&2
    write_model "$name" "$file"
  fi
  "$py" - "$work" "$name" "$steps" <<'PYEOF'
import json, sys
work, name, steps = sys.argv[1], sys.argv[2], sys.argv[3]
c = json.load(open(work + "/base/run.json"))
c["mod_path"] = work + "/" + name + "/mod"
c["experiments"] = "exp1"
c["exp_labels"] = "Base"
c.pop("processing_steps", None)
if steps == "sections":
    c["processing_steps"] = "zonal,meridional,burden"
c["output_base_name"] = work + "/" + name + "/output-" + steps + "/sample"
json.dump(c, open(work + "/" + name + "/run-" + steps + ".json", "w"), indent=2)
PYEOF
}

declare -A peak_mb
status=0
names=(plev level lev lev_model)
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for steps in default sections; do
  for name in "${names[@]}"; do
    make_case "$name" "$steps"
    dir="$work/$name"
    rm -rf "$dir/output-$steps"
    stats="$work/$name-$steps.time"
    if ! /usr/bin/time -v -o "$stats" "$build/src/apps/zem-py" "$dir/run-$steps.json" >"$work/$name-$steps.out" 2>&1; then
      echo "level_names_memory: $name $steps: zem-py failed, see $dir/output-$steps/sample.log" >&2
      status=1
    fi
    peak_kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$stats")"
    user="$(awk -F': ' '/User time/ {print $2}' "$stats")"
    sys="$(awk -F': ' '/System time/ {print $2}' "$stats")"
    wall="$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$stats")"
    peak_mb[$name-$steps]=$((peak_kb / 1024))
    printf '%-9s %-10s peak %6d MB   wall %s   cpu %.1f s   load %s\n' "$steps" "$name" \
      "${peak_mb[$name-$steps]}" "$wall" "$(echo "$user + $sys" | bc)" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

for steps in default sections; do
  for name in "${names[@]}"; do
    [ "$name" = plev ] && continue
    limit=$((peak_mb[plev-$steps] * 13 / 10))
    if [ "${peak_mb[$name-$steps]}" -le "$limit" ]; then
      echo "ok:   $steps $name: ${peak_mb[$name-$steps]} MB (plev ${peak_mb[plev-$steps]} MB, limit $limit MB)"
    else
      echo "MISS: $steps $name: ${peak_mb[$name-$steps]} MB (plev ${peak_mb[plev-$steps]} MB, limit $limit MB)"
      status=1
    fi
    # The pressure-level names give plev's tables.
    [ "$name" = lev_model ] && continue
    for f in "$work/plev/output-$steps"/*.csv; do
      if ! cmp -s "$f" "$work/$name/output-$steps/$(basename "$f")"; then
        echo "MISS: $steps $name: $(basename "$f") differs from plev's"
        status=1
      fi
    done
  done
done
exit $status
