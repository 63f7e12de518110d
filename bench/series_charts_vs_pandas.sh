#!/usr/bin/env bash
# The station time-series charts by zem and by pandas + matplotlib, side by
# side on this machine: a 1,000-station hourly-year station file read into
# the station-wise dictionary; the linear, log and bias regional charts of
# 1,000 stations x 8,760 h x 3 experiments; the observation-only charts of
# 100 stations over a daily year. pandas and matplotlib are installed here for
# the comparison only (never by scripts/install-deps.sh).
# Usage: bench/series_charts_vs_pandas.sh [stations] [hours] [observation stations]
set -euo pipefail
cd "$(dirname "$0")/.."
stations="${1:-1000}"
hours="${2:-8760}"
obs_stations="${3:-100}"
out="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}}/zem-series-bench/${stations}x${hours}"
mkdir -p "$out"

source bench/python-peer.sh
ensure_python_peer series_charts_vs_pandas "pandas, matplotlib" python3-pandas python3-matplotlib

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target series_charts >/dev/null
zem=build-bench/bench/series_charts

status=0
compare() {  # compare <what> <zem ms> <peer ms> <target>
  awk -v w="$1" -v z="$2" -v m="$3" -v t="$4" 'BEGIN {
    printf "%s\n  zem:               %10.1f ms\n  pandas/matplotlib: %10.1f ms\n  speed-up:          %10.1fx (target: at least %gx)\n", w, z, m, m / z, t
    exit (m / z >= t ? 0 : 1) }' || status=1
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
[ -f "$out/stations.csv" ] || "$zem" write-csv "$out/stations" "$stations" "$hours"
# Peak memory of each side from GNU time when it is there.
peak() { if [ -x /usr/bin/time ]; then /usr/bin/time -f "%M" -o "$out/peak.txt" "$@"; else "$@"; fi; }
z=$(peak "$zem" load "$out/stations" 2>/dev/null | awk '{print $2}')
zp=$(cat "$out/peak.txt" 2>/dev/null || echo 0)
p=$(peak "$py" bench/series_charts_pandas.py load "$out/stations" | awk '{print $2}')
pp=$(cat "$out/peak.txt" 2>/dev/null || echo 0)
compare "station file of $stations stations x $hours h into the station-wise dictionary:" "$z" "$p" 5
awk -v z="$zp" -v p="$pp" 'BEGIN { if (z > 0) printf "  peak memory: zem %.0f MB, pandas %.0f MB\n", z / 1024, p / 1024 }'
echo "  (load average after: $(cut -d' ' -f1-3 /proc/loadavg))"

z=$("$zem" regional "$out/regional" "$stations" "$hours" | awk '{print $2}')
p=$("$py" bench/series_charts_pandas.py regional "$out/regional" "$stations" "$hours" | awk '{print $2}')
compare "linear, log and bias regional charts, $stations stations x $hours h x 3 experiments (png):" "$z" "$p" 3

z=$("$zem" observations "$out/observations" "$obs_stations" 365 | awk '{print $2}')
p=$("$py" bench/series_charts_pandas.py observations "$out/observations" "$obs_stations" 365 | awk '{print $2}')
compare "observation-only charts of $obs_stations stations over a daily year (png):" "$z" "$p" 3
exit $status
