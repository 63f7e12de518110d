#!/usr/bin/env bash
# Matched records side by side: station-box means of 1,000 stations (radius
# 0.25 degrees) over one day of hourly ozone (24 steps) on a 0.25-degree
# European grid (169 x 281 points), dataset in memory.
# zem::processing::process_single_variable against the same records made
# with xarray the way the step is written there (mask the grid around each
# station with `where(cond, drop=True)`, mean with NaN skipped), and, for
# reference, with label slices (`sel(latitude=slice(...), ...)`). Checks that
# zem's records equal the xarray ones, prints the times and the ratios, and
# exits with status 1 when zem is not at least 5x faster than the xarray
# step.
#
#   bench/process_single_variable.sh [build folder] [stations]   (defaults: build, 1000)
#
# xarray is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
stations="${2:-1000}"
repeats=5
work="${ZEM_BENCH_TMP:-${TMPDIR:-/tmp}/zem-bench-psv}"
source "$root/bench/python-peer.sh"
ensure_python_peer process_single_variable "xarray, pandas" python3-xarray python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target process_single_variable >/dev/null

mkdir -p "$work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
zem_out="$("$build/bench/process_single_variable" "$stations" "$repeats" "$work/zem_means.txt")"
echo "$zem_out"
zem_s="$(echo "$zem_out" | awk '/^zem_process_single_variable_seconds/ {print $2}')"

peer_out="$("$py" - "$stations" "$repeats" "$work/zem_means.txt" <<'PYEOF'
import sys, time
import numpy as np
import pandas as pd
import xarray as xr

stations, repeats, zem_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
nt, ny, nx = 24, 169, 281

# The same dataset as the zem program.
t = np.arange(nt)[:, None, None]
flat = (np.arange(ny)[:, None] * nx + np.arange(nx)[None, :])[None, :, :]
values = (30.0 + 10.0 * np.sin(0.26 * t + 0.01 * flat)).astype("float32")
values[:, 40:61, 20:41] = np.nan
ds = xr.Dataset({"o3": (("time", "latitude", "longitude"), values)},
                coords={"time": pd.date_range("2018-07-01", periods=nt, freq="h"),
                        "latitude": 30.0 + 0.25 * np.arange(ny),
                        "longitude": -25.0 + 0.25 * np.arange(nx)})

def station(s):
    lat = 35.0 + 0.0311 * (s % 1000)
    lon = -20.0 + 0.0613 * (s % 1000)
    if s % 97 == 5:
        lat = 80.0
    if s % 50 == 0:
        lat, lon = 35.0 + 0.25 * (s % 100), 0.25 * (s % 80)
    return {"lat": lat, "lon": lon, "site_id": f"ST{10000 + s}", "site_name": f"Station {s}",
            "elevation": float(s % 700)}

coords = [station(s) for s in range(stations)]
mapping = {"mapped_name": "o3", "unit": "ppb"}
date = pd.Timestamp("2018-07-01")

def convert_units(values, unit_from, unit_to, var):
    # The target "unknown" leaves the values as they are.
    return values

def records_where(ds, station_coords, radius):
    """The step as written with xarray: mask, drop, NaN-skipping mean."""
    results = []
    mapped_name, unit_from = mapping["mapped_name"], mapping["unit"]
    lat, lon = ds["latitude"], ds["longitude"]
    for st in station_coords:
        slat, slon = st.get("lat"), st.get("lon")
        if slat is None or slon is None:
            continue
        if float(lon.min()) >= 0 and slon < 0:
            slon += 360
        cond = (abs(lat - slat) <= radius) & (abs(lon - slon) <= radius)
        data_var = ds[mapped_name].where(cond, drop=True)
        if data_var.size == 0 or not bool(data_var.notnull().any()):
            continue
        mean_val = float(convert_units(data_var, unit_from, "unknown", "O3").mean(skipna=True))
        results.append({"time": date, "O3": mean_val, "lat": st["lat"], "lon": slon,
                        "site_id": st["site_id"], "site_name": st["site_name"], "elevation": st["elevation"]})
    return results

def records_sel(ds, station_coords, radius):
    """Reference: label slices around each station (ascending coordinates)."""
    results = []
    field = ds[mapping["mapped_name"]]
    for st in station_coords:
        slat, slon = st["lat"], st["lon"]
        box = field.sel(latitude=slice(slat - radius, slat + radius), longitude=slice(slon - radius, slon + radius))
        if box.size == 0 or not bool(box.notnull().any()):
            continue
        results.append({"time": date, "O3": float(box.mean(skipna=True)), "lat": slat, "lon": slon,
                        "site_id": st["site_id"]})
    return results

def best_of(fn):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn(ds, coords, 0.25)
        best = min(best, time.perf_counter() - t0)
    return best, out

where_s, where_recs = best_of(records_where)
sel_s, sel_recs = best_of(records_sel)

# zem's records against the xarray step's: same stations, same values.
zem = [line.split() for line in open(zem_file)]
assert len(zem) == len(where_recs), f"zem has {len(zem)} records, xarray {len(where_recs)}"
worst = 0.0
for z, r in zip(zem, where_recs):
    assert z[0] == r["site_id"], (z[0], r["site_id"])
    assert float(z[1]) == r["lat"] and float(z[2]) == r["lon"], (z, r)
    worst = max(worst, abs(float(z[3]) - r["O3"]) / max(1.0, abs(r["O3"])))
assert worst < 1e-6, f"means differ by up to {worst:g} (relative)"
print(f"records agree: {len(zem)} records, largest relative difference of the means {worst:.1e}")
print(f"xarray_where_seconds {where_s} ({len(where_recs)} records)")
print(f"xarray_sel_seconds {sel_s} ({len(sel_recs)} records)")
PYEOF
)"
echo "$peer_out"
echo "peer: Debian $(dpkg-query -W -f='${Package} ${Version}' python3-xarray), $(dpkg-query -W -f='${Package} ${Version}' python3-pandas)"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
where_s="$(echo "$peer_out" | awk '/^xarray_where_seconds/ {print $2}')"
sel_s="$(echo "$peer_out" | awk '/^xarray_sel_seconds/ {print $2}')"

"$py" - "$zem_s" "$where_s" "$sel_s" <<'PYEOF'
import sys
zem, where, sel = map(float, sys.argv[1:])
print(f"zem is {where / zem:.1f}x faster than the xarray step (where/drop per station; target: at least 5x)")
print(f"zem is {sel / zem:.1f}x faster than xarray label slices per station (reference)")
sys.exit(0 if where / zem >= 5.0 else 1)
PYEOF
