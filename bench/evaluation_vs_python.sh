#!/usr/bin/env bash
# One evaluation run (200 stations, 90 days of hourly observations, two
# experiments of hourly 0.25-degree European fields, nearest grid point,
# daily averages, the statistics table and the charts: time series, bias
# series, statistics bars, scatter, Taylor, bias map, surface map) made by
# zem-py and by the same pipeline written with xarray, pandas and
# matplotlib (bench/evaluation_peer.py), side by side. Prints the wall
# times and peak memory of both (/usr/bin/time -v) with their ratios, and
# the statistics of both. Exits with status 1 unless zem-py is at least 10x
# faster, uses at most 1/3 of the peak memory and its R, RMSE and MB equal
# the peer's to 1e-9 relative.
#
#   bench/evaluation_vs_python.sh [build folder]     (default: build-bench)
#
# The Python tools are only peers for this comparison: they are installed
# here, never by scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-evaluation}"
source "$root/bench/python-peer.sh"
ensure_python_peer evaluation_vs_python "xarray, netCDF4, pandas, matplotlib, dask, cfgrib" \
  python3-xarray python3-netcdf4 python3-pandas python3-matplotlib python3-dask python3-cfgrib time

# A fresh build folder is configured without tests; an existing one (a
# developer's build) keeps its own settings.
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zem-py zem-sample-archive >/dev/null

mkdir -p "$work"
# The archive is written on the first run.
[ -s "$work/archive/run.json" ] || "$build/src/apps/zem-sample-archive" --size bench "$work/archive" >/dev/null
config="$work/run.json"
# The charts named above, on the first time average.
"$py" - "$work/archive/run.json" "$config" "$work/zem" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["output_base_name"] = sys.argv[3] + "/bench"
c["processing_steps"] = "collocation_map,scatter,taylor"
c["save_matched_data"] = False
c["show_stations"] = False  # regional charts only, as the peer draws them
json.dump(c, open(sys.argv[2], "w"), indent=2)
PY
rm -rf "$work/zem" "$work/peer"

measure() {  # measure <name> <command...>: wall seconds and peak kB on two lines
  local log="$work/$1.time"
  /usr/bin/time -v "${@:2}" >"$work/$1.out" 2>"$log" || { tail -20 "$work/$1.out" "$log"; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}
              /Maximum resident set size/ {print $2}' "$log"
}

# Wall times depend on what else the machine runs: its load is printed
# before and after the two runs.
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
read -r zem_s zem_kb < <(measure zem "$build/src/apps/zem-py" "$config" | xargs)
read -r py_s py_kb < <(measure peer "$py" "$root/bench/evaluation_peer.py" "$config" "$work/peer" | xargs)
echo "machine load (1/5/15 min): $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after; $(nproc) cores"
echo "zem-py:             ${zem_s} s wall, $((zem_kb / 1024)) MB peak"
echo "xarray/pandas/mpl:  ${py_s} s wall, $((py_kb / 1024)) MB peak"

stats="$(ls "$work"/zem/*_daily_ebas_exp1_exp2_stats.csv)"
"$py" - "$stats" "$work/peer.out" "$zem_s" "$py_s" "$zem_kb" "$py_kb" <<'PY'
import csv, sys
zem = {r["Experiment"]: r for r in csv.DictReader(l for l in open(sys.argv[1]) if not l.startswith("#"))}
ok = True
for line in open(sys.argv[2]):
    exp, *vals = line.split()
    for name, peer in zip(("R", "RMSE", "MB"), map(float, vals)):
        mine = float(zem[exp][name])
        rel = abs(mine - peer) / max(abs(peer), 1e-300)
        print(f"{exp} {name}: zem {mine:.12g}  peer {peer:.12g}  relative difference {rel:.2e}")
        ok &= rel <= 1e-9
zem_s, py_s, zem_kb, py_kb = map(float, sys.argv[3:7])
speed, memory = py_s / zem_s, zem_kb / py_kb
print(f"zem-py is {speed:.1f}x faster (target: at least 10x) and uses {memory:.2f} of the peer's peak memory "
      f"(target: at most 0.33)")
sys.exit(0 if ok and speed >= 10 and memory <= 1 / 3 else 1)
PY
