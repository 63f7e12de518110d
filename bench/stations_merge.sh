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
# Each side runs ZEM_BENCH_REPEATS times (default 3; the best run counts).
# The input files are read once before each side, so that both start with
# them in the page cache (on a shared machine they are pushed out between
# runs, and the first run would time the disk). The load average of the
# machine is printed before and after, as the times depend on it. ZEM_BENCH_PEER_MEMORY_GB caps the address space of the
# pandas run (on a shared machine, where its memory for the large case could
# push others out); a run that fails is reported as such.
#
# pandas is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
stations="${2:-1000}"
hours="${3:-8760}"
experiments=3
repeats="${ZEM_BENCH_REPEATS:-3}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-stations}/merge_${stations}x${hours}"
mkdir -p "$work"
source "$root/bench/python-peer.sh"
ensure_python_peer stations_merge pandas python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target stations_merge >/dev/null

warm_inputs() {
  if [ -f "$work/obs.csv" ]; then cat "$work/obs.csv" "$work"/exp*.csv >/dev/null; fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# zem writes the input files (as the station step does) on its first run.
warm_inputs
zem_out="$("$build/bench/stations_merge" "$work" "$stations" "$hours" "$experiments" "$repeats")"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_merge_seconds/ {print $2}')"

warm_inputs
peer_out="$(
if [ -n "${ZEM_BENCH_PEER_MEMORY_GB:-}" ]; then ulimit -v $((ZEM_BENCH_PEER_MEMORY_GB * 1024 * 1024)); fi
"$py" - "$work" "$experiments" "$repeats" <<'PYEOF' || echo "failed"
import resource, sys, time
import pandas as pd
work, nexp, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
files = [f"{work}/obs.csv"] + [f"{work}/exp{k}.csv" for k in range(1, nexp + 1)]
labels = ["O3_obs"] + [f"O3_exp{k}" for k in range(1, nexp + 1)]
best, best_cpu = float("inf"), 0.0
for _ in range(repeats):
    t0, cpu0 = time.perf_counter(), time.process_time()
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
    wall = time.perf_counter() - t0
    if wall < best:
        best, best_cpu = wall, time.process_time() - cpu0
assert count > 0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
print(f"{best} (cpu {best_cpu:.3f}, peak {peak} MB)")
PYEOF
)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
pandas_s="$(echo "$peer_out" | tail -1 | awk '{print $1}')"
echo "pandas_merge_seconds $(echo "$peer_out" | tail -1) (pandas $("$py" -c 'import pandas; print(pandas.__version__)'))"
if [ "$pandas_s" = "failed" ]; then
  echo "pandas did not complete${ZEM_BENCH_PEER_MEMORY_GB:+ within ${ZEM_BENCH_PEER_MEMORY_GB} GB}"
  exit 1
fi

"$py" - "$zem_s" "$pandas_s" <<'PYEOF'
import sys
zem, pandas = float(sys.argv[1]), float(sys.argv[2])
ratio = pandas / zem
print(f"zem is {ratio:.2f}x faster than pandas (target: at least 10x)")
sys.exit(0 if ratio >= 10.0 else 1)
PYEOF
