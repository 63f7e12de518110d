#!/usr/bin/env bash
# File discovery of the station-file builder over 50,000 files in 120 month
# folders (NetCDF and CSV, a date filter on), warm cache, beside the Python
# equivalent (two recursive glob.glob calls and the same month filter).
# Exits with status 1 when zem is not at least 5x faster.
#
#   bench/gather_discovery.sh [build folder]     (default: build-bench)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-gather}"
repeats=5
archive="$work/archive"
source "$root/bench/python-peer.sh"

if [ ! -f "$archive/.complete" ]; then
  echo "gather_discovery: writing 50,000 empty files under $archive"
  rm -rf "$archive"
  "$py" - "$archive" <<'PY'
import os, sys
base = os.path.join(sys.argv[1], "net", "latest")
n = 0
for m in range(120):
    y, mo = 2010 + m // 12, m % 12 + 1
    d = os.path.join(base, f"{y:04d}{mo:02d}")
    os.makedirs(d, exist_ok=True)
    for k in range(417 if m < 80 else 416):
        ext = "nc" if k % 5 else "csv"
        open(os.path.join(d, f"st{k:04d}_{y}{mo:02d}.{ext}"), "w").close()
        n += 1
print(n, "files")
PY
  touch "$archive/.complete"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target gather_discovery >/dev/null

zem_out="$("$build/bench/gather_discovery" "$archive" net 2012-03-15 2016-08-20 "$repeats")"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_discovery_seconds/ {print $2}')"
zem_n="$(echo "$zem_out" | awk '/^zem_discovery_files/ {print $2}')"

py_out="$("$py" - "$archive" "$repeats" <<'PY'
import datetime, glob, os, sys, time
base, repeats = os.path.join(sys.argv[1], "net", "latest"), int(sys.argv[2])
start, end = datetime.datetime(2012, 3, 15), datetime.datetime(2016, 8, 20)
def month_of(path):
    for part in path.split("/"):
        if len(part) == 6 and part.isdigit():
            y, m = int(part[:4]), int(part[4:])
            if 1900 <= y <= 2100 and 1 <= m <= 12:
                return y, m
    return None, None
best = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    files = glob.glob(os.path.join(base, "**", "*.nc"), recursive=True) + \
            glob.glob(os.path.join(base, "**", "*.csv"), recursive=True)
    kept = []
    for f in files:
        y, m = month_of(f)
        if y is None:
            kept.append(f)
            continue
        ms = datetime.datetime(y, m, 1)
        me = datetime.datetime(y + 1, 1, 1) if m == 12 else datetime.datetime(y, m + 1, 1)
        if ms <= end and me >= start:
            kept.append(f)
    best = min(best, time.perf_counter() - t0)
print(best, len(kept))
PY
)"
py_s="${py_out% *}"
py_n="${py_out#* }"
echo "python_glob_seconds $py_s"
echo "python_glob_files $py_n"
[ "$zem_n" = "$py_n" ] || { echo "gather_discovery: file counts differ ($zem_n vs $py_n)"; exit 1; }

"$py" - "$zem_s" "$py_s" <<'PY'
import sys
zem, peer = float(sys.argv[1]), float(sys.argv[2])
ratio = peer / zem
print(f"zem is {ratio:.2f}x faster than the glob.glob discovery (target: at least 5x)")
sys.exit(0 if ratio >= 5.0 else 1)
PY
