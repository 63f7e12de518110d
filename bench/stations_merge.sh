#!/usr/bin/env bash
# Collocation merge, side by side: zem::stations::merge_obs_mod against the
# same steps in pandas (read_csv, rename, outer merge on site_id and time,
# combine_first of the shared columns, dropna, groupby filter for the valid
# stations, sort, to_csv), on station time-series files of the observations
# and three experiments, read to write. Prints both times and the ratio;
# exits with status 1 when zem is not at least 10x faster.
#
#   bench/stations_merge.sh [build folder] [stations] [hours]
#                                       (defaults: build, 1000, 8760)
#
# pandas is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
stations="${2:-1000}"
hours="${3:-8760}"
experiments=3
repeats=3
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-stations}/merge_${stations}x${hours}"
mkdir -p "$work"
source "$root/bench/python-peer.sh"
ensure_python_peer stations_merge pandas python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target stations_merge >/dev/null

# zem writes the input files (as the station step does) on its first run.
zem_out="$("$build/bench/stations_merge" "$work" "$stations" "$hours" "$experiments" "$repeats")"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_merge_seconds/ {print $2}')"

pandas_s="$("$py" - "$work" "$experiments" "$repeats" <<'PYEOF'
import sys, time
import pandas as pd
work, nexp, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
files = [f"{work}/obs.csv"] + [f"{work}/exp{k}.csv" for k in range(1, nexp + 1)]
labels = ["O3_obs"] + [f"O3_exp{k}" for k in range(1, nexp + 1)]
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    frames = []
    for path, label in zip(files, labels):
        df = pd.read_csv(path, comment="#")
        df = df.drop(columns=["n_valid"]).rename(columns={"O3": label})
        df["time"] = pd.to_datetime(df["time"], errors="coerce")
        frames.append(df)
    merged = frames[0]
    for i, right in enumerate(frames[1:], start=1):
        dup = f"_dup{i}"
        merged = pd.merge(merged, right, on=["site_id", "time"], how="outer", suffixes=("", dup))
        for col in right.columns:
            if col in ("site_id", "time"):
                continue
            if col + dup in merged.columns:
                merged[col] = merged[col].combine_first(merged[col + dup])
                merged = merged.drop(columns=[col + dup])
    merged = merged.dropna(subset=["time", "site_id"])
    valid = merged.groupby("site_id").filter(
        lambda g: any(g[c].notna().any() for c in g.columns if c.startswith("O3")))
    count = valid["site_id"].nunique()
    merged = merged.sort_values(["site_id", "time"])
    merged.to_csv(f"{work}/pandas_collocated.csv", index=False)
    best = min(best, time.perf_counter() - t0)
assert count > 0
print(best)
PYEOF
)"
echo "pandas_merge_seconds $pandas_s (pandas $("$py" -c 'import pandas; print(pandas.__version__)'))"

"$py" - "$zem_s" "$pandas_s" <<'PYEOF'
import sys
zem, pandas = float(sys.argv[1]), float(sys.argv[2])
ratio = pandas / zem
print(f"zem is {ratio:.2f}x faster than pandas (target: at least 10x)")
sys.exit(0 if ratio >= 10.0 else 1)
PYEOF
