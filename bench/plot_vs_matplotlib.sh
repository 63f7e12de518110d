#!/usr/bin/env bash
# The time-series figure saved as a 150-dpi PNG by zem's plot layer and by
# matplotlib, side by side on this machine. matplotlib is installed here for
# the comparison only (never by scripts/install-deps.sh).
# Usage: bench/plot_vs_matplotlib.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-20}"
out="${TMPDIR:-/tmp}/zem-plot-bench"

source bench/python-peer.sh
ensure_python_peer plot_vs_matplotlib matplotlib python3-matplotlib

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target plot_timeseries >/dev/null

zem_ms=$(build-bench/bench/plot_timeseries "$reps" "$out" | awk '{print $2}')
mpl_ms=$("$py" bench/plot_timeseries_matplotlib.py "$reps" "$out" | awk '{print $2}')
echo "time-series figure, 10x6 in, 150-dpi PNG, median of $reps:"
echo "  zem plot layer: ${zem_ms} ms"
echo "  matplotlib:     ${mpl_ms} ms"
awk -v z="$zem_ms" -v m="$mpl_ms" 'BEGIN { printf "  speed-up:       %.1fx (target: at least 3x)\n", m / z; exit (m / z >= 3 ? 0 : 1) }'
