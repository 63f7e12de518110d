#!/usr/bin/env bash
# The station-file builder on 5,000 observation files (4,000 NetCDF files of
# 1-50 stations and 1,000 CSV files): reading every file, merging and the
# urban/rural classification at 50 km, by zem-gather-stations and by the
# pandas/xarray equivalent (open_dataset per file, read_csv, concat, sort,
# drop_duplicates, the per-station city loop), side by side. Both must keep
# the same stations; exits with status 1 when zem is not at least 5x faster.
#
#   bench/gather_stations_vs_python.sh [build folder]     (default: build-bench)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-gather-stations}"
archive="$work/archive"
source "$root/bench/python-peer.sh"
ensure_python_peer gather_stations_vs_python "pandas, xarray, netCDF4" python3-pandas python3-xarray python3-netcdf4

if [ ! -f "$archive/.complete" ]; then
  echo "gather_stations_vs_python: writing 5,000 station files under $archive"
  rm -rf "$archive"
  "$py" - "$archive" <<'PY'
import os, random, sys
import numpy as np, xarray as xr
base = os.path.join(sys.argv[1], "net", "latest")
rnd = random.Random(7)
pool = [(f"ST{i:05d}", rnd.uniform(35, 70), rnd.uniform(-10, 40)) for i in range(20000)]
for f in range(5000):
    month = f"{2015 + f // 600:04d}{f % 12 + 1:02d}"
    d = os.path.join(base, month)
    os.makedirs(d, exist_ok=True)
    picks = rnd.sample(pool, rnd.randint(1, 50))
    ids = [p[0] for p in picks]
    lat = np.array([p[1] for p in picks]); lon = np.array([p[2] for p in picks])
    if f < 4000:
        ds = xr.Dataset({"station_name": ("station", [f"Name {i}" for i in ids]),
                         "latitude": ("station", lat), "longitude": ("station", lon),
                         "altitude": ("station", np.full(len(ids), 150.0))},
                        coords={"station": ("station", ids)})
        ds.to_netcdf(os.path.join(d, f"obs_{f:05d}.nc"))
    else:
        with open(os.path.join(d, f"obs_{f:05d}.csv"), "w") as out:
            out.write("site_id,site_name,lat,lon,altitude\n")
            for i, la, lo in zip(ids, lat, lon):
                out.write(f"{i},Name {i},{la!r},{lo!r},150.0\n")
PY
  touch "$archive/.complete"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zem-gather-stations >/dev/null

zem_file="$work/zem_stations.csv"
t0=$(date +%s.%N)
"$build/src/apps/zem-gather-stations" --obs-path "$archive" --obs-type net --station-type urban \
  --output "$zem_file" 2>"$work/zem.log"
t1=$(date +%s.%N)
zem_s=$(echo "$t1 - $t0" | bc -l)
echo "zem_gather_seconds $zem_s"

py_out="$(ZEM_ROOT="$root" "$py" - "$archive" "$work/py_stations.txt" <<'PY'
import glob, math, os, re, sys, time
import pandas as pd, xarray as xr
base, out = os.path.join(sys.argv[1], "net", "latest"), sys.argv[2]
t0 = time.perf_counter()
files = glob.glob(os.path.join(base, "**", "*.nc"), recursive=True) + \
        glob.glob(os.path.join(base, "**", "*.csv"), recursive=True)
frames = []
for f in files:
    if f.endswith(".csv"):
        df = pd.read_csv(f)
        frames.append(pd.DataFrame({"site_id": df["site_id"].astype(str), "site_name": df["site_name"],
                                    "latitude": df["lat"], "longitude": df["lon"], "altitude": df["altitude"]}))
    else:
        with xr.open_dataset(f, decode_times=False) as ds:
            frames.append(pd.DataFrame({"site_id": [str(s) for s in ds["station"].values],
                                        "site_name": [str(s) for s in ds["station_name"].values],
                                        "latitude": ds["latitude"].values.astype(float),
                                        "longitude": ds["longitude"].values.astype(float),
                                        "altitude": ds["altitude"].values.astype(float)}))
merged = pd.concat(frames, ignore_index=True)
merged = merged.sort_values(["latitude", "longitude"], kind="stable", na_position="last")
merged = merged.drop_duplicates(subset="site_id", keep="first").sort_values("site_id").reset_index(drop=True)
# The same city table as zem's, taken from its source.
src = open(os.path.join(os.environ["ZEM_ROOT"], "src/zem/tools/gather_stations_filters.cpp")).read()
cities = [(float(a), float(b)) for a, b in re.findall(r'\{(-?[\d.]+), (-?[\d.]+), "', src)]
assert len(cities) == 269
def urban(lat, lon, r=50.0):
    if math.isnan(lat) or math.isnan(lon):
        return False
    for clat, clon in cities:
        p1, p2 = math.radians(lat), math.radians(clat)
        dphi, dl = math.radians(clat - lat), math.radians(clon - lon)
        a = math.sin(dphi / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
        if 6371.0 * 2 * math.atan2(math.sqrt(a), math.sqrt(1 - a)) <= r:
            return True
    return False
flags = [urban(a, b) for a, b in zip(merged["latitude"], merged["longitude"])]
kept = merged[flags]
elapsed = time.perf_counter() - t0
with open(out, "w") as f:
    for sid in kept["site_id"]:
        f.write(sid + "\n")
print(elapsed)
PY
)"
echo "python_gather_seconds $py_out"

# Same stations on both sides.
tail -n +2 "$zem_file" | cut -d, -f1 > "$work/zem_ids.txt"
if ! diff -q "$work/zem_ids.txt" "$work/py_stations.txt" >/dev/null; then
  echo "gather_stations_vs_python: the station lists differ"; exit 1
fi
echo "stations kept: $(wc -l < "$work/zem_ids.txt") on both sides"
"$py" - "$zem_s" "$py_out" <<'PY'
import sys
zem, peer = float(sys.argv[1]), float(sys.argv[2])
ratio = peer / zem
print(f"zem is {ratio:.2f}x faster than pandas/xarray (target: at least 5x)")
sys.exit(0 if ratio >= 5.0 else 1)
PY
