#!/usr/bin/env bash
# The publication-style scatter plot of 100,000 pairs and the Taylor diagram
# of 8 experiments of 10,000 pairs (statistics included), each saved as a
# 150-dpi PNG, by zem and by numpy/scipy/matplotlib, side by side on this
# machine. matplotlib and scipy are installed here for the comparison only
# (never by scripts/install-deps.sh).
# Usage: bench/scatter_taylor_vs_matplotlib.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-10}"
out="${TMPDIR:-/tmp}/zem-scatter-taylor-bench"

source bench/python-peer.sh
ensure_python_peer scatter_taylor_vs_matplotlib "matplotlib, scipy" python3-matplotlib python3-scipy

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target scatter_plot taylor_plot >/dev/null

status=0
compare() {  # <title> <zem ms> <matplotlib ms>
    echo "$1, median of $reps:"
    echo "  zem:        $2 ms"
    echo "  matplotlib: $3 ms"
    awk -v z="$2" -v m="$3" 'BEGIN { printf "  speed-up:   %.1fx (target: at least 3x)\n", m / z; exit (m / z >= 3 ? 0 : 1) }' ||
        status=1
}
compare "scatter plot, 100,000 pairs, publication style, 150-dpi PNG" \
    "$(build-bench/bench/scatter_plot "$reps" "$out" | awk '{print $2}')" \
    "$("$py" bench/scatter_taylor_matplotlib.py scatter "$reps" "$out" | awk '{print $2}')"
compare "Taylor diagram, 8 experiments x 10,000 pairs with statistics, 150-dpi PNG" \
    "$(build-bench/bench/taylor_plot "$reps" "$out" | awk '{print $2}')" \
    "$("$py" bench/scatter_taylor_matplotlib.py taylor "$reps" "$out" | awk '{print $2}')"
exit $status
