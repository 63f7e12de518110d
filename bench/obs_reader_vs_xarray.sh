#!/usr/bin/env bash
# Loads 120 daily observation files (500 stations x 24 hours each) with
# zem's observation loader (8 worker threads) and opens the same files one
# by one with xarray, side by side, and reports both times and their ratio.
# Exits with status 1 when zem is not at least 5x faster.
#
#   bench/obs_reader_vs_xarray.sh [build folder]     (default: build-bench)
#
# The files are netCDF-4, as zem's writer makes them; with
# ZEM_BENCH_FORMAT=classic they are converted to the classic format with
# nccopy first.
#
# xarray is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
format="${ZEM_BENCH_FORMAT:-netcdf4}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-obs}"
files=120
workers=8
repeats=5
source "$root/bench/python-peer.sh"
ensure_python_peer obs_reader_vs_xarray "xarray, netCDF4" python3-xarray python3-netcdf4

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target obs_reader_load >/dev/null

mkdir -p "$work"
# The archive is written on the first run.
# Standard error goes to a file: netCDF-C lets HDF5 print diagnostics from
# worker threads.
"$build/bench/obs_reader_load" "$work/netcdf4" "$files" 1 1 >/dev/null 2>"$work/zem.err" || { tail "$work/zem.err"; exit 1; }
archive="$work/netcdf4"
if [ "$format" = classic ]; then
  archive="$work/classic"
  mkdir -p "$archive/ebas/latest/2020"
  for f in "$work/netcdf4/ebas/latest/2020"/*.nc; do
    out="$archive/ebas/latest/2020/$(basename "$f")"
    [ -s "$out" ] || nccopy -k classic "$f" "$out"
  done
fi
echo "format: $format, $files files, $workers workers"
zem_out="$("$build/bench/obs_reader_load" "$archive" "$files" "$workers" "$repeats" 2>"$work/zem.err")" || { tail "$work/zem.err"; exit 1; }
zem_out="$(echo "$zem_out" | grep -v 'Loading observation')"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_load_observations_seconds/ {print $2}')"

xr_s="$("$py" - "$archive/ebas/latest/2020" "$repeats" <<'PY'
import glob, sys, time
import xarray as xr
folder, repeats = sys.argv[1], int(sys.argv[2])
files = sorted(glob.glob(folder + "/*.nc"))
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    for f in files:
        ds = xr.open_dataset(f, decode_times=False)
        ds.load()
        ds.close()
    best = min(best, time.perf_counter() - t0)
print(best)
PY
)"
echo "xarray_open_one_by_one_seconds $xr_s (xarray $("$py" -c 'import xarray; print(xarray.__version__)'))"

"$py" - "$zem_s" "$xr_s" <<'PY'
import sys
zem, xr = float(sys.argv[1]), float(sys.argv[2])
ratio = xr / zem
print(f"zem is {ratio:.2f}x faster than xarray opening the files one by one (target: at least 5x)")
sys.exit(0 if ratio >= 5.0 else 1)
PY
