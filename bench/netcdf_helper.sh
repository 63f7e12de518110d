#!/usr/bin/env bash
# Reading through netCDF-C's helper process: one field stored with its level
# last, go3(time, lat, lon, plev), against the same numbers in the usual
# order, go3(time, plev, lat, lon), read as a station extraction reads them
# (every step, one level), in files zem's own reader leaves to netCDF-C
# (see bench/netcdf_helper.cpp):
#
#   deflated  0.25 degrees, 4 levels, 744 hourly steps, shuffled and deflated
#   plain     0.5 degrees, 20 levels, 744 hourly steps, no filter
#
#   bench/netcdf_helper.sh [--size full|small] [--runs N] [build folder]
#
# The two orders take turns, N runs each (default 3); prints the medians
# of wall time, CPU time (user + system, the helper's included) and peak
# resident memory (the larger of the program's and the helper's), the ratio
# of the level-last order's to the usual order's, and the load average.
# Target: the level-last order's median wall and CPU time at most twice the
# usual order's, and the same values read (their count and sum); exit 1
# when missed or when a reading fails (the helper's time limit included).
#
# The build folder (default build-bench, made with `make bench`, else
# build) is brought up to date. The files (about 0.9 GB; small: a few MB)
# are written under $ZEM_BENCH_TMP (default /work/tmp-bench when it exists,
# else $TMPDIR or /tmp) on the first run and kept; delete that folder when
# done.
set -euo pipefail

size=full
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size="${2:?--size needs full or small}"; shift 2 ;;
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    *) break ;;
  esac
done
case "$size" in full | small) ;; *) echo "netcdf_helper: --size is full or small" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-}"
if [ -z "$build" ]; then
  build="$root/build-bench"
  [ -d "$build" ] || build="$root/build"
fi
# shellcheck source=bench/bench_setup.sh
. "$root/bench/bench_setup.sh"
bench_work "zem-bench-netcdf-helper-$size"

if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DZEM_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target netcdf_helper zem-netcdf-helper >/dev/null
fi
program="$build/bench/netcdf_helper"
"$program" write "$work" --size "$size"

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

status=0
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A got
for name in deflated plain; do
  for ((r = 1; r <= runs; r++)); do
    for order in usual last; do
      out="$work/$name-$order-$r"
      # -v counts the helper's CPU time (a waited-for child) and reports
      # the largest resident set of the two.
      if ! /usr/bin/time -v -o "$out.time" "$program" read "$work/${name}_$order.nc" >"$out.out" 2>"$out.err"; then
        echo "netcdf_helper: reading ${name}_$order.nc failed: $(cat "$out.err")" >&2
        status=1
      fi
      got[$name/$order]="$(sed 's/, [0-9.]* s$//' "$out.out")"
      awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' \
        "$out.time" >>"$work/$name-$order.wall"
      awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.2f\n", u + s}' "$out.time" \
        >>"$work/$name-$order.cpu"
      awk -F': ' '/Maximum resident set size/ {printf "%d\n", $2 / 1024}' "$out.time" >>"$work/$name-$order.peak"
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

echo "size $size, $runs runs each, medians; load average before: $load_before, after: $load_after"
printf '%-9s %-6s %9s %9s %8s %9s %9s  %s\n' case order "wall s" "cpu s" "peak MB" "x wall" "x cpu" values
for name in deflated plain; do
  uw="$(median <"$work/$name-usual.wall")"
  uc="$(median <"$work/$name-usual.cpu")"
  for order in usual last; do
    w="$(median <"$work/$name-$order.wall")"
    c="$(median <"$work/$name-$order.cpu")"
    p="$(median <"$work/$name-$order.peak")"
    xw="$(awk -v a="$w" -v b="$uw" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
    xc="$(awk -v a="$c" -v b="$uc" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
    values="${got[$name/$order]}"
    if [ "$order" = last ]; then
      if [ "$values" != "${got[$name/usual]}" ]; then
        values="$values: DIFFERENT from the usual order's (${got[$name/usual]})"
        status=1
      fi
      if awk -v a="$xw" -v b="$xc" 'BEGIN {exit !(a > 2 || b > 2)}'; then
        values="$values; MISS (target: at most 2x)"
        status=1
      fi
    fi
    printf '%-9s %-6s %9s %9s %8s %9s %9s  %s\n' "$name" "$order" "$w" "$c" "$p" "$xw" "$xc" "$values"
  done
  rm -f "$work/$name"-*.wall "$work/$name"-*.cpu "$work/$name"-*.peak
done
rm -f "$work"/*-[0-9]*.time "$work"/*-[0-9]*.out "$work"/*-[0-9]*.err
exit $status
