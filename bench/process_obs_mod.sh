#!/usr/bin/env bash
# Observation-model pair files side by side: matched-data CSV files of 1,000
# stations x 8,760 hours (the observations, about 1% of the hours missing,
# and two experiments), joined on station_id and time and written as one
# pair file per experiment. zem::processing::process_obs_mod against the
# same step in pandas (read_csv, merge, to_csv without the index). Checks
# that both write the same rows and values, prints the times and the ratio, and exits
# with status 1 when zem is not at least 5x faster.
#
#   bench/process_obs_mod.sh [build folder] [stations] [hours]   (defaults: build, 1000, 8760)
#
# The input files (about 2 GB) are written on the first run and kept in
# $ZEM_BENCH_TMP (default /tmp/zem-bench-obsmod); the pair files of each
# run (about 2 GB per side) are removed at the end.
#
# pandas is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
stations="${2:-1000}"
hours="${3:-8760}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-obsmod}/${stations}x${hours}"
source "$root/bench/python-peer.sh"
ensure_python_peer process_obs_mod "pandas" python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target process_obs_mod >/dev/null

mkdir -p "$work"
trap 'rm -rf "$work/zem" "$work/pandas"' EXIT
if [ ! -s "$work/matched_exp2.csv" ]; then
  echo "writing the matched-data files to $work"
  rm -f "$work"/matched_*.csv
fi
"$build/bench/process_obs_mod" "$work" "$stations" "$hours" inputs
echo "inputs: $(wc -l < "$work/matched_obs.csv") lines (obs), $(du -ch "$work"/matched_*.csv | tail -1 | cut -f1) in all"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
zem_out="$("$build/bench/process_obs_mod" "$work" "$stations" "$hours" ${ZEM_BENCH_STAGES:+stages})"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_process_obs_mod_seconds/ {print $2}')"

peer_out="$("$py" - "$work" <<'PYEOF'
import os, sys, time
import pandas as pd

work = sys.argv[1]
out_base = os.path.join(work, "pandas", "run")
os.makedirs(os.path.dirname(out_base), exist_ok=True)
files = {"exp1": os.path.join(work, "matched_exp1.csv"), "exp2": os.path.join(work, "matched_exp2.csv")}

t0, cpu0 = time.perf_counter(), time.process_time()
df_obs = pd.read_csv(os.path.join(work, "matched_obs.csv"))
obs = df_obs.copy()
for exp, model_file in files.items():
    df_mod = pd.read_csv(model_file)
    merged = pd.merge(obs, df_mod, on=["station_id", "time"], how="inner", suffixes=("_obs", "_mod"))
    merged.to_csv(f"{out_base}_EU_o3_hourly_obs_mod_{exp}.csv", index=False)
print(f"pandas_seconds {time.perf_counter() - t0} (cpu {time.process_time() - cpu0})")
PYEOF
)"
echo "$peer_out"
echo "peer: Debian $(dpkg-query -W -f='${Package} ${Version}' python3-pandas)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
pandas_s="$(echo "$peer_out" | awk '/^pandas_seconds/ {print $2}')"

# pandas reads some 17-digit numbers one unit in the last place off (its
# default float parser), so the files are compared field by field: texts
# equal, numbers equal to within a relative 1e-15.
"$py" - "$work/zem" "$work/pandas" <<'PYEOF'
import itertools, math, os, sys
zem_dir, pandas_dir = sys.argv[1:]
for exp in ("exp1", "exp2"):
    name = f"run_EU_o3_hourly_obs_mod_{exp}.csv"
    lines = differing = 0
    with open(os.path.join(zem_dir, name)) as a, open(os.path.join(pandas_dir, name)) as b:
        for la, lb in itertools.zip_longest(a, b):
            lines += 1
            if la == lb:
                continue
            if la is None or lb is None:
                sys.exit(f"{name}: zem and pandas differ in length (line {lines})")
            differing += 1
            fa, fb = la.rstrip("\n").split(","), lb.rstrip("\n").split(",")
            ok = len(fa) == len(fb)
            for x, y in zip(fa, fb):
                if x != y:
                    try:
                        ok = ok and math.isclose(float(x), float(y), rel_tol=1e-15)
                    except ValueError:
                        ok = False
            if not ok:
                sys.exit(f"{name}: zem and pandas differ at line {lines}:\n  zem:    {la}  pandas: {lb}")
    size = os.path.getsize(os.path.join(zem_dir, name)) / 1e6
    print(f"{name}: same rows and values ({lines} lines, {size:.0f} MB; "
          f"{differing} lines with a number one unit in the last place apart)")
PYEOF

zem_cpu="$(echo "$zem_out" | awk '/^zem_process_obs_mod_seconds/ {print $4}' | tr -d ')')"
pandas_cpu="$(echo "$peer_out" | awk '/^pandas_seconds/ {print $4}' | tr -d ')')"
"$py" - "$zem_s" "$pandas_s" "$zem_cpu" "$pandas_cpu" <<'PYEOF'
import sys
zem, pandas, zem_cpu, pandas_cpu = map(float, sys.argv[1:])
ratio = pandas / zem
print(f"zem is {ratio:.1f}x faster than pandas read_csv + merge + to_csv (target: at least 5x); "
      f"in processor time {pandas_cpu / zem_cpu:.1f}x")
sys.exit(0 if ratio >= 5.0 else 1)
PYEOF
