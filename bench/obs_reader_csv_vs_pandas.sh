#!/usr/bin/env bash
# Loads a CSV observation network (castnet layout: 200 stations x 90 days
# hourly in three files by default) with zem's observation loader and with
# pandas (read_csv of each file, concat, and the same time texts parsed with
# pd.to_datetime), side by side, and reports both times, both peak memories
# and the ratios. pandas is timed twice: with the time parsing zem does too,
# and as read_csv + concat alone. Times are the best of 5 loads; peak
# memories (resident memory above the level before loading) come from one
# load in a fresh process on each side. Exits with status 1 when zem is not
# at least 4x faster than read_csv + concat alone, or when its peak memory
# exceeds the loaded data plus one file's text.
#
#   bench/obs_reader_csv_vs_pandas.sh [build folder] [stations] [days] [files] [workers]
#                                   (defaults: build-bench, 200, 90, 3, 8)
#
# pandas is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
stations="${2:-200}"
days="${3:-90}"
files="${4:-3}"
workers="${5:-8}"
repeats=5
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-obs-csv}/${stations}x${days}x${files}"
source "$root/bench/python-peer.sh"
ensure_python_peer obs_reader_csv_vs_pandas pandas python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target obs_reader_load >/dev/null

mkdir -p "$work"
# The archive is written on the first run, by a process of its own so that
# the timed one starts from a clean memory state.
"$build/bench/obs_reader_load" --csv "$work" "$stations" "$days" "$files" 1 1 >/dev/null
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
zem_out="$("$build/bench/obs_reader_load" --csv "$work" "$stations" "$days" "$files" "$workers" "$repeats" |
  grep -v 'Loading observation' | grep -v '^zem_peak')"
zem_out="$zem_out
$("$build/bench/obs_reader_load" --csv "$work" "$stations" "$days" "$files" "$workers" 1 | grep '^zem_peak')"
echo "$zem_out"

peer() {
"$py" - "$work/castnet/latest/2024" "$1" <<'PY'
import glob, resource, sys, time
import pandas as pd

folder, repeats = sys.argv[1], int(sys.argv[2])
files = sorted(glob.glob(folder + "/*.csv"))


def resident():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return float(line.split()[1]) * 1024
    return 0.0


before = resident()
best_read = best_all = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    df = pd.concat([pd.read_csv(f) for f in files], ignore_index=True)
    t1 = time.perf_counter()
    df["DATEON"] = pd.to_datetime(df["DATEON"], format="%m/%d/%Y %H:%M:%S")
    t2 = time.perf_counter()
    best_read, best_all = min(best_read, t1 - t0), min(best_all, t2 - t0)
    del df
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(f"pandas_read_concat_seconds {best_read}")
print(f"pandas_read_concat_dates_seconds {best_all}")
print(f"pandas_peak_above_start_mb {(peak - before) / 1e6:.1f}")
PY
}
peer_out="$(peer "$repeats" | grep -v '^pandas_peak')
$(peer 1 | grep '^pandas_peak')"
echo "$peer_out (pandas $("$py" -c 'import pandas; print(pandas.__version__)'))"

"$py" - "$zem_out" "$peer_out" <<'PY'
import sys
vals = {}
for line in (sys.argv[1] + "\n" + sys.argv[2]).splitlines():
    parts = line.split()
    if len(parts) >= 2:
        try:
            vals[parts[0]] = float(parts[1])
        except ValueError:
            pass
zem = vals["zem_load_observations_seconds"]
plain, dates = vals["pandas_read_concat_seconds"], vals["pandas_read_concat_dates_seconds"]
budget = vals["data_mb"] + vals["largest_file_mb"]
peak = vals["zem_peak_above_start_mb"]
print(f"time:   zem {zem:.3f} s, pandas read_csv + concat {plain:.3f} s ({plain / zem:.2f}x), "
      f"with time parsing {dates:.3f} s ({dates / zem:.2f}x)  (target: at least 4x read_csv + concat)")
print(f"memory: zem peak {peak:.1f} MB above start, pandas {vals['pandas_peak_above_start_mb']:.1f} MB; "
      f"data {vals['data_mb']:.1f} MB + largest file {vals['largest_file_mb']:.1f} MB = {budget:.1f} MB "
      f"(target: zem at or below it)")
sys.exit(0 if plain / zem >= 4.0 and peak <= budget else 1)
PY
