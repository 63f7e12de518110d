#!/usr/bin/env bash
# The time-series figure saved as a 150-dpi PNG by zem's plot layer and by
# matplotlib, side by side on this machine: median times, the ratio, the
# file sizes and the machine's load while it ran. matplotlib is installed
# here for the comparison only (never by scripts/install-deps.sh).
# Usage: bench/plot_vs_matplotlib.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-20}"
out="${TMPDIR:-/tmp}/zem-plot-bench"

source bench/python-peer.sh
ensure_python_peer plot_vs_matplotlib matplotlib python3-matplotlib

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target plot_timeseries >/dev/null

load_before=$(cut -d' ' -f1 /proc/loadavg)
zem_ms=$(build-bench/bench/plot_timeseries "$reps" "$out" | awk '{print $2}')
mpl_ms=$("$py" bench/plot_timeseries_matplotlib.py "$reps" "$out" | awk '{print $2}')
load_after=$(cut -d' ' -f1 /proc/loadavg)
zem_kb=$(( $(stat -c %s "$out/zem_timeseries.png") / 1024 ))
mpl_kb=$(( $(stat -c %s "$out/matplotlib_timeseries.png") / 1024 ))
echo "time-series figure, 10x6 in, 150-dpi PNG, median of $reps ($(nproc) cores, load $load_before -> $load_after):"
echo "  zem plot layer: ${zem_ms} ms  (${zem_kb} KiB)"
echo "  matplotlib:     ${mpl_ms} ms  (${mpl_kb} KiB)"
awk -v z="$zem_ms" -v m="$mpl_ms" 'BEGIN { printf "  speed-up:       %.1fx (target: at least 5x)\n", m / z; exit (m / z >= 5 ? 0 : 1) }'
