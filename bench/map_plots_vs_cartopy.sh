#!/usr/bin/env bash
# The Europe surface map of a global 0.25-degree field and the 0.25-degree zonal
# section (721 latitudes x 37 levels), each saved as a 150-dpi PNG, by zem and by
# cartopy + matplotlib / matplotlib, side by side on this machine. cartopy and
# matplotlib are installed here for the comparison only (never by
# scripts/install-deps.sh).
# cartopy cannot fetch its Natural Earth data offline: its side draws the crude
# GSHHS coastlines that Debian ships and no borders, zem draws low-resolution
# GSHHG coastlines and national borders (more work on zem's side).
# Usage: bench/map_plots_vs_cartopy.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-10}"
out="${TMPDIR:-/tmp}/zem-map-plots-bench"

source bench/python-peer.sh
ensure_python_peer map_plots_vs_cartopy "matplotlib, cartopy" python3-matplotlib python3-cartopy

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target map_plots >/dev/null

status=0
compare() {  # <title> <peer name> <zem ms> <peer ms>
    echo "$1, median of $reps:"
    echo "  zem:  $3 ms"
    echo "  $2: $4 ms"
    awk -v z="$3" -v m="$4" 'BEGIN { printf "  speed-up: %.1fx (target: at least 3x)\n", m / z; exit (m / z >= 3 ? 0 : 1) }' ||
        status=1
}
echo "(cartopy offline: crude GSHHS coastlines, no borders; zem: low-resolution coastlines and borders)"
compare "Europe surface map, global 0.25-degree field, 150-dpi PNG" "cartopy+matplotlib" \
    "$(build-bench/bench/map_plots surface "$reps" "$out" | awk '{print $2}')" \
    "$("$py" bench/map_plots_peer.py surface "$reps" "$out" | awk '{print $2}')"
compare "zonal section, 721 latitudes x 37 levels, 20 levels, 150-dpi PNG" "matplotlib" \
    "$(build-bench/bench/map_plots zonal "$reps" "$out" | awk '{print $2}')" \
    "$("$py" bench/map_plots_peer.py zonal "$reps" "$out" | awk '{print $2}')"
exit $status
