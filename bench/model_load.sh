#!/usr/bin/env bash
# Loads one year of model output (12 monthly NetCDF files of a 0.25-degree
# European surface field with hourly forecast steps, about 140 MB each) with
# zem::model_reader::load_model_data and with xarray.open_mfdataset, side by
# side, and reports both times and their ratio (best of three runs each).
# zem reads every value into memory, so xarray's datasets are loaded too
# (.load()); the time of xarray's lazy opening alone is printed beside it.
# Exits with status 1 when zem is not at least 3x faster.
#
#   bench/model_load.sh [build folder]     (default: build)
#
# xarray is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-model}"
repeats=3
mkdir -p "$work"
source "$root/bench/python-peer.sh"
ensure_python_peer model_load "xarray, netCDF4, dask" python3-xarray python3-netcdf4 python3-dask

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target model_load >/dev/null

"$build/bench/model_load" write "$work" | sed 's/^/model_load: /'
zem_out="$("$build/bench/model_load" run "$work" "$repeats" 2>/dev/null)"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_load_model_data_seconds/ {print $2}')"

xr_out="$("$py" - "$work" "$repeats" <<'PYEOF'
import glob, sys, time
import xarray as xr
files = sorted(glob.glob(sys.argv[1] + "/bench/bench_*_O3.nc"))
assert len(files) == 12, files
best = {"lazy": float("inf"), "load": float("inf")}
for mode in ("lazy", "load"):
    for _ in range(int(sys.argv[2])):
        t0 = time.perf_counter()
        # One base time per file: the files line up along it.
        ds = xr.open_mfdataset(files, combine="nested", concat_dim="time")
        if mode == "load":
            ds = ds.load()
        best[mode] = min(best[mode], time.perf_counter() - t0)
        ds.close()
print("xarray_open_mfdataset_lazy_seconds", best["lazy"])
print("xarray_open_mfdataset_load_seconds", best["load"])
PYEOF
)"
echo "$xr_out"
xr_s="$(echo "$xr_out" | awk '/^xarray_open_mfdataset_load_seconds/ {print $2}')"

"$py" - "$zem_s" "$xr_s" <<'PYEOF'
import sys
zem, xr = float(sys.argv[1]), float(sys.argv[2])
ratio = xr / zem
print(f"zem is {ratio:.2f}x faster than xarray.open_mfdataset(...).load() (target: at least 3x)")
sys.exit(0 if ratio >= 3.0 else 1)
PYEOF
