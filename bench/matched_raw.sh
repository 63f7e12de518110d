#!/usr/bin/env bash
# Memory of hourly matched files: zem-py on a sample archive of 200 hourly
# stations over 120 days (two experiments, one model file per month, exp2's
# last month a GRIB file), over its last 30 days and over all 120, hourly
# pairs (time_average "raw") with and without matched files
# (save_matched_data), the archive's run configuration otherwise (but the
# zonal section, which its single-level fields cannot give). Both periods
# read one archive, so that both read a GRIB file: ecCodes keeps the tables
# it loads for it (about 44 MB) for the rest of the process. Prints the
# wall time, CPU time and peak memory of every run (/usr/bin/time -v), the
# medians with the machine's load, and the targets: with matched files the
# peak over 120 days at most 1.2 times the peak over 30 days and at most 1.5
# times the 120-day run without matched files. Exits with status 1 when a
# target is missed.
#
#   bench/matched_raw.sh [--runs N] [--keep DIR] [build folder]
#
# --runs N: runs per case (default 3; the medians are reported). --keep DIR:
# the outputs of each case's last run (the log aside) are copied to
# DIR/<case>, to compare the bytes of two builds with diff -r.
#
# The archive (about 1 GB) is written on first use under
# $ZEM_BENCH_TMP/matched-raw (default /tmp/zem-bench-matched-raw) and kept.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) args+=(--runs "${2:?--runs needs a number}"); shift 2 ;;
    --keep) args+=(--keep "${2:?--keep needs a folder}"); shift 2 ;;
    -*) echo "usage: $0 [--runs N] [--keep DIR] [build folder]" >&2; exit 2 ;;
    *) build="$1"; shift ;;
  esac
done
if [ -n "${ZEM_BENCH_TMP:-}" ]; then work="$ZEM_BENCH_TMP/matched-raw"; else work="${TMPDIR:-/tmp}/zem-bench-matched-raw"; fi
command -v /usr/bin/time >/dev/null || { echo "$0: /usr/bin/time is needed (Debian package 'time')" >&2; exit 1; }

# A fresh build folder is configured without tests; an existing one (a
# developer's build) keeps its own settings.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zem-py zem-py-run zem-netcdf-helper zem-sample-archive >/dev/null

exec python3 "$root/bench/matched_raw.py" --build "$(cd "$build" && pwd)" --work "$work" "${args[@]}"
