#!/usr/bin/env bash
# Reads one 1,000,000-row CSV file (a time column and 8 numeric columns) with
# zem::read_csv and with pandas.read_csv, side by side, and reports both
# times and their ratio. Exits with status 1 when zem is not at least 3x
# faster.
#
#   bench/table_read_csv.sh [build folder]     (default: build)
#
# pandas is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-table}"
rows=1000000
repeats=5
mkdir -p "$work"
csv="$work/read_csv_${rows}.csv"
source "$root/bench/python-peer.sh"
ensure_python_peer table_read_csv pandas python3-pandas

if [ ! -s "$csv" ]; then
  echo "table_read_csv: writing $csv"
  "$py" - "$csv" "$rows" <<'EOF'
import datetime, random, sys
path, rows = sys.argv[1], int(sys.argv[2])
random.seed(1)
t0 = datetime.datetime(2000, 1, 1)
step = datetime.timedelta(minutes=10)
with open(path, "w") as f:
    f.write("time," + ",".join(f"v{i}" for i in range(1, 9)) + "\n")
    t = t0
    for r in range(rows):
        vals = [f"{random.uniform(-50, 400):.4f}" for _ in range(8)]
        if r % 97 == 0:
            vals[3] = ""  # a few missing cells
        f.write(t.strftime("%Y-%m-%d %H:%M:%S") + "," + ",".join(vals) + "\n")
        t += step
EOF
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target table_read_csv >/dev/null

zem_out="$("$build/bench/table_read_csv" "$csv" time "$repeats")"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_read_csv_seconds/ {print $2}')"

pandas_s="$("$py" - "$csv" "$repeats" <<'EOF'
import sys, time
import pandas as pd
path, repeats = sys.argv[1], int(sys.argv[2])
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    df = pd.read_csv(path, parse_dates=["time"])
    best = min(best, time.perf_counter() - t0)
assert len(df) > 0 and str(df["time"].dtype).startswith("datetime64")
print(best)
EOF
)"
echo "pandas_read_csv_seconds $pandas_s (pandas $("$py" -c 'import pandas; print(pandas.__version__)'))"

"$py" - "$zem_s" "$pandas_s" <<'EOF'
import sys
zem, pandas = float(sys.argv[1]), float(sys.argv[2])
ratio = pandas / zem
print(f"zem is {ratio:.2f}x faster than pandas.read_csv (target: at least 3x)")
sys.exit(0 if ratio >= 3.0 else 1)
EOF
