#!/usr/bin/env bash
# Loads one year of model output (12 monthly NetCDF files of a 0.25-degree
# European surface field with hourly forecast steps, about 140 MB each) with
# zem::model_reader::load_model_data and with xarray.open_mfdataset, side by
# side, and reports both times and their ratio (best of three runs each).
# zem reads every value into memory, so xarray's datasets are loaded too
# (.load()); the time of xarray's lazy opening alone is printed beside it.
# Exits with status 1 when zem is not at least 3x faster.
#
# Then the model output of the sample archive's two experiments (three
# months of an hourly 0.25-degree European field each, the second
# experiment's last month as GRIB; `zem-sample-archive --size bench`,
# written on the first run) is loaded experiment after experiment and kept
# in a growing list, by zem (a std::vector of load_model_data's results)
# and by xarray (open_dataset(...).load() per file, cfgrib for GRIB), each
# in a process of its own: time and peak memory side by side.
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
ensure_python_peer model_load "xarray, netCDF4, dask, cfgrib" python3-xarray python3-netcdf4 python3-dask \
  python3-cfgrib

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target model_load zem-sample-archive >/dev/null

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

status=0
"$py" - "$zem_s" "$xr_s" <<'PYEOF' || status=1
import sys
zem, xr = float(sys.argv[1]), float(sys.argv[2])
ratio = xr / zem
print(f"zem is {ratio:.2f}x faster than xarray.open_mfdataset(...).load() (target: at least 3x)")
sys.exit(0 if ratio >= 3.0 else 1)
PYEOF

# ---- two experiments kept side by side ---------------------------------------
archive="$work/archive"
[ -s "$archive/run.json" ] || "$build/src/apps/zem-sample-archive" --size bench "$archive" >/dev/null
exps_zem="$("$build/bench/model_load" experiments "$archive/mod" go3 2024-01-01 2024-03-30 exp1 exp2)"
echo "$exps_zem"
exps_xr="$("$py" - "$archive/mod" exp1 exp2 <<'PYEOF'
import glob, os, resource, sys, time
import xarray as xr
loaded = []
t0 = time.perf_counter()
values = 0
for exp in sys.argv[2:]:
    t1 = time.perf_counter()
    datasets = {}
    for f in sorted(glob.glob(os.path.join(sys.argv[1], exp, f"{exp}_*_go3.*"))):
        if f.endswith(".grib"):
            ds = xr.open_dataset(f, engine="cfgrib", indexpath="")
        else:
            ds = xr.open_dataset(f)
        datasets[os.path.basename(f).split("_")[1][:8]] = ds.load()
        ds.close()
    loaded.append(datasets)
    nbytes = sum(ds.nbytes for ds in datasets.values())
    values += nbytes
    print(f"xarray_experiment {exp} {time.perf_counter() - t1:.4f} {len(datasets)} {nbytes / 1048576:.1f}")
print(f"xarray_experiments_seconds {time.perf_counter() - t0:.4f}")
print(f"xarray_values_mb {values / 1048576:.1f}")
print(f"xarray_peak_rss_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f}")
PYEOF
)"
echo "$exps_xr"
"$py" - <<PYEOF
def field(text, key):
    for line in text.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[1])
zem = """$exps_zem"""
xr = """$exps_xr"""
zs, xs = field(zem, "zem_experiments_seconds"), field(xr, "xarray_experiments_seconds")
zm, xm = field(zem, "zem_peak_rss_mb"), field(xr, "xarray_peak_rss_mb")
data = field(zem, "zem_values_mb")
print(f"two experiments ({data:.0f} MB of values):   zem {zs:.2f} s, {zm:.0f} MB peak   "
      f"xarray {xs:.2f} s, {xm:.0f} MB peak   zem {xs / zs:.1f}x faster, {zm / xm:.2f} of the peak")
print(f"zem's peak is {zm / data:.2f}x the values it holds")
PYEOF
exit $status
