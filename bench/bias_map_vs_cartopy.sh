#!/usr/bin/env bash
# The bias map of a 300-station Europe table (0..360 longitudes) saved as a
# 150-dpi PNG by zem's bias_charts and by cartopy + matplotlib, side by side
# on this machine. cartopy and matplotlib come from Debian and are installed
# here for the comparison only (never by scripts/install-deps.sh). cartopy
# fetches its coastlines at run time: when it cannot draw them offline, both
# sides are timed without coastlines and borders, and the output says so.
# Usage: bench/bias_map_vs_cartopy.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-10}"
out="${TMPDIR:-/tmp}/zem-bias-map-bench"
mkdir -p "$out"

source bench/python-peer.sh
ensure_python_peer bias_map_vs_cartopy "matplotlib, cartopy" python3-matplotlib python3-cartopy

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target bias_map >/dev/null

# the table: 300 stations over Europe, longitudes east of 0 as 0..360
"$py" - "$out/europe_bias.csv" <<'PY'
import math, random, sys
random.seed(11)
with open(sys.argv[1], "w") as f:
    f.write("station,lon_obs,lat_obs,bias\n")
    for i in range(300):
        lon, lat = -10 + 40 * random.random(), 36 + 34 * random.random()
        b = 30 * math.sin(lon / 9.0) + 15 * random.gauss(0, 1)
        f.write("S%d,%.4f,%.4f,%.3f\n" % (i, lon % 360, lat, b))
PY

features=on
if ! "$py" bench/bias_map_cartopy.py "$out/europe_bias.csv" "$out" 1 on >/dev/null 2>&1; then
  features=off
fi
zem_ms=$(build-bench/bench/bias_map "$out/europe_bias.csv" "$out" "$reps" "$features" | awk '{print $2}')
peer_ms=$("$py" bench/bias_map_cartopy.py "$out/europe_bias.csv" "$out" "$reps" "$features" | awk '{print $2}')
echo "Europe bias map, 300 stations, 10x6 in, 150-dpi PNG, median of $reps:"
if [ "$features" = off ]; then
  echo "  (cartopy could not draw its coastlines offline: both sides without coastlines and borders)"
fi
echo "  zem bias_charts:      ${zem_ms} ms"
echo "  cartopy + matplotlib: ${peer_ms} ms"
awk -v z="$zem_ms" -v m="$peer_ms" 'BEGIN { printf "  speed-up:             %.1fx (target: at least 3x)\n", m / z; exit (m / z >= 3 ? 0 : 1) }'
