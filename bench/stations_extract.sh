#!/usr/bin/env bash
# Station series extraction, side by side, datasets in memory: hourly series
# of 1,000 stations (a) from a month of a 0.25-degree European grid (170 x 240
# points, 744 steps) and (b) from 31 daily observation files of 1,000
# stations x 24 h with station ids. zem::stations::extract_station_values
# against the xarray loop (sel(method="nearest") per station; id lookup +
# isel per station and file, concat, sort, drop duplicates). Prints the
# times and the ratios; exits with status 1 when zem is not at least 10x
# faster in both.
#
#   bench/stations_extract.sh [build folder] [stations]   (defaults: build, 1000)
#
# xarray is only a peer for this comparison: it is installed here, never by
# scripts/install-deps.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
stations="${2:-1000}"
repeats=3
source "$root/bench/python-peer.sh"
ensure_python_peer stations_extract "xarray, pandas" python3-xarray python3-pandas

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target stations_extract >/dev/null

zem_out="$("$build/bench/stations_extract" "$stations" "$repeats")"
echo "$zem_out"
zem_grid="$(echo "$zem_out" | awk '/^zem_grid_seconds/ {print $2}')"
zem_obs="$(echo "$zem_out" | awk '/^zem_obs_seconds/ {print $2}')"

peer_out="$("$py" - "$stations" "$repeats" <<'PYEOF'
import sys, time
import numpy as np
import pandas as pd
import xarray as xr
stations, repeats = int(sys.argv[1]), int(sys.argv[2])
ids = [f"ST{10000 + s}" for s in range(stations)]
slat = [35.0 + 0.037 * (s % 1000) for s in range(stations)]
slon = [1.0 + 0.051 * (s % 1000) for s in range(stations)]

# (a) the same grid as the zem program
nt, ny, nx = 744, 170, 240
times = pd.date_range("2018-01-01", periods=nt, freq="H")
t = np.arange(nt)[:, None, None]
flat = (np.arange(ny)[:, None] * 240 + np.arange(nx)[None, :])[None, :, :]
values = (30.0 + 10.0 * np.sin(0.26 * t + 0.01 * flat)).astype("float32")
grid = xr.Dataset({"O3": (("time", "lat", "lon"), values)},
                  coords={"time": times, "lat": 30.0 + 0.25 * np.arange(ny), "lon": 0.25 * np.arange(nx)})
best_grid = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    out = []
    for s in range(stations):
        sel = grid["O3"].sel(lat=slat[s], lon=slon[s], method="nearest")
        out.append(pd.Series(sel.values, index=pd.DatetimeIndex(sel["time"].values)))
    best_grid = min(best_grid, time.perf_counter() - t0)
assert sum(len(x) for x in out) == stations * nt

# (b) 31 daily files, stations in another order in every file
files = []
for day in range(31):
    order = [(k * 7 + day * 13) % stations for k in range(stations)]
    ft = pd.date_range("2018-01-01", periods=24, freq="H") + pd.Timedelta(days=day)
    v = (np.arange(24)[:, None] + (np.arange(stations) % 50)[None, :]).astype("float32")
    files.append(xr.Dataset({"ozone": (("time", "station"), v),
                             "station_id": (("station",), np.array([ids[s] for s in order]))},
                            coords={"time": ft, "latitude": ("station", [slat[s] for s in order]),
                                    "longitude": ("station", [slon[s] for s in order])}))
best_obs = float("inf")
for _ in range(repeats):
    t0 = time.perf_counter()
    out = []
    for s in range(stations):
        pieces = []
        for ds in files:
            idx = int(np.where(ds["station_id"].values == ids[s])[0][0])
            sel = ds["ozone"].isel(station=idx)
            pieces.append(pd.Series(sel.values, index=pd.DatetimeIndex(sel["time"].values)))
        series = pd.concat(pieces).sort_index()
        series = series[~series.index.duplicated(keep="first")]
        out.append(series)
    best_obs = min(best_obs, time.perf_counter() - t0)
assert sum(len(x) for x in out) == stations * 744
print(f"xarray_grid_seconds {best_grid}")
print(f"xarray_obs_seconds {best_obs}")
PYEOF
)"
echo "$peer_out (xarray $("$py" -c 'import xarray; print(xarray.__version__)'))"
peer_grid="$(echo "$peer_out" | awk '/^xarray_grid_seconds/ {print $2}')"
peer_obs="$(echo "$peer_out" | awk '/^xarray_obs_seconds/ {print $2}')"

"$py" - "$zem_grid" "$peer_grid" "$zem_obs" "$peer_obs" <<'PYEOF'
import sys
zg, pg, zo, po = map(float, sys.argv[1:])
rg, ro = pg / zg, po / zo
print(f"grid: zem is {rg:.1f}x faster than the xarray loop (target: at least 10x)")
print(f"observations: zem is {ro:.1f}x faster than the xarray loop (target: at least 10x)")
sys.exit(0 if rg >= 10.0 and ro >= 10.0 else 1)
PYEOF
