#!/usr/bin/env bash
# Evaluation runs made by zem-py and by the same pipeline written with
# xarray, pandas and matplotlib (bench/evaluation_peer.py), side by side on
# one sample archive and run configuration: two experiments of hourly
# 0.25-degree European fields, nearest grid point, the statistics table and
# the charts (time series, bias series, statistics bars, scatter, Taylor,
# collocation maps; in the hourly cases also one time-series and one bias
# chart per station on both sides; in the level and month cases the default
# processing steps: also the experiments' field scatter and bias maps). The
# maps of both sides are drawn from the mean over every model file's times
# in the period. For each case it prints the wall
# time, CPU time (user + sys) and peak memory of both (/usr/bin/time -v,
# median of the runs), their ratios, the statistics of both and the
# machine's load before and after, then a summary table and the targets.
# Exits with status 1 when a target is missed or zem-py's R, RMSE and MB
# differ from the peer's by more than 1e-9 relative (1e-7 for hourly pairs,
# whose float32 observations zem-py carries as shortest decimals).
#
#   bench/evaluation_vs_python.sh [--runs N] [CASE...] [build folder]
#
# Cases (default: daily; "all" = all nine):
#   daily       200 stations, 90 days, daily means, regional charts only;
#               targets: zem-py >= 10x faster, <= 1/3 of the peer's peak
#   hourly1000  1,000 stations, 90 days, hourly pairs (time_average "raw"),
#               every station's charts; targets: >= 10x faster, <= 1/2 of
#               the peer's peak, and zem-py's peak <= 1.5x its peak in
#               hourly200
#   hourly200   the same at 200 stations
#   year200     200 stations, a whole year (366 days, 24 model files);
#               target: zem-py's peak <= 1.5x its peak in hourly200
#   deflate50   50 stations, 31 days, model fields on 3 pressure levels,
#               deflate level 4, longitudes 0..360, rising latitudes, kg/kg
#               (the archive's model files rewritten with xarray/netCDF4);
#               targets: >= 5x faster, at most the peer's peak
#   levels3     50 stations, 60 days (two model files per experiment, exp2's
#               second as GRIB), the surface evaluated in fields on 3
#               pressure levels stored in chunks of 186 times x 2 levels x
#               43 x 71 cells (deflate level 4, shuffled, longitudes 0..360,
#               rising latitudes, kg/kg; the peer opens each file, selects
#               the surface level, then loads it); default processing steps
#   levels10    the same on 10 pressure levels; targets: >= 5x faster, at
#               most the peer's peak, and zem-py's peak <= 1.2x its peak in
#               levels3 ("levels" = the two cases, on their own:
#               bench/evaluation_vs_python.sh levels)
#   months1     50 stations, 31 days (one model file per experiment), hourly
#               pairs, every station's charts, default processing steps
#   months12    the same over 366 days (12 monthly files per experiment);
#               target: zem-py's peak <= 1.5x its peak in months1
#               ("months" = the two cases)
# ("hourly" = hourly1000, hourly200, year200 and deflate50)
# --runs N: runs per side and case (default 3; the medians are reported).
#
# The archives are written on first use under $ZEM_BENCH_TMP (default
# /tmp/zem-bench-evaluation) and kept: about 0.8 GB each for daily/hourly200
# (shared), hourly1000 and deflate50, 3.2 GB for year200, about 0.7 and
# 2.2 GB for levels3 and levels10, 0.25 and 2.9 GB for months1 and months12.
# Writing them takes a few minutes once; see bench/evaluation_cases.py for
# the cases.
#
# The Python tools are only peers for this comparison: they are installed
# here, never by scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) args+=(--runs "${2:?--runs needs a number}"); shift 2 ;;
    daily|hourly1000|hourly200|year200|deflate50|levels3|levels10|months1|months12|hourly|levels|months|all)
      args+=("$1"); shift ;;
    -*) echo "usage: $0 [--runs N] [CASE...] [build folder]" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-evaluation}"
source "$root/bench/python-peer.sh"
ensure_python_peer evaluation_vs_python "xarray, netCDF4, pandas, matplotlib, dask, cfgrib" \
  python3-xarray python3-netcdf4 python3-pandas python3-matplotlib python3-dask python3-cfgrib time

# A fresh build folder is configured without tests; an existing one (a
# developer's build) keeps its own settings.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zem-py zem-sample-archive >/dev/null

exec "$py" "$root/bench/evaluation_cases.py" --build "$(cd "$build" && pwd)" --work "$work" "${args[@]}"
