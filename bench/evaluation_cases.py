"""Runs the evaluation benchmark cases of bench/evaluation_vs_python.sh:
zem-py and the xarray/pandas/matplotlib pipeline (evaluation_peer.py) on the
same sample archive and run configuration, one after the other, a chosen
number of times each; prints every run, a summary table of the medians and
the target checks, and exits with status 1 when a statistic differs or a
target is missed.

    python3 evaluation_cases.py --build BUILD --work WORK --runs N CASE...

Cases (archives are written by zem-sample-archive on first use and kept
under WORK):
  daily       200 stations, 90 days, daily means, regional charts only
  hourly1000  1,000 stations, 90 days, hourly pairs, every station's charts
  hourly200   200 stations, 90 days, hourly pairs, every station's charts
  year200     200 stations, 366 days (24 model files), hourly pairs,
              every station's charts
  deflate50   50 stations, 31 days, hourly pairs, every station's charts;
              model fields on 3 pressure levels, deflate level 4,
              longitudes 0..360, latitudes rising, units kg/kg
  levels3     50 stations, 60 days (two model files per experiment), the
              fields on 3 pressure levels in chunks of 186 times x 2 levels
              x 43 x 71 cells (otherwise as deflate50), evaluated at the
              surface, zem-py's default processing steps
  levels10    the same fields on 10 pressure levels
  months1     50 stations, 31 days (one model file per experiment), hourly
              pairs, every station's charts, the default processing steps
  months12    the same over 366 days (12 monthly files per experiment)
"""
import argparse
import csv
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# name: archive folder, zem-sample-archive options, time average, per-station charts
CASES = {
    "daily": ("archive", ["--size", "bench"], "daily", False),
    "hourly1000": ("archive-1000", ["--size", "bench", "--stations", "1000"], "raw", True),
    "hourly200": ("archive", ["--size", "bench"], "raw", True),
    "year200": ("archive-year", ["--size", "bench", "--days", "366"], "raw", True),
    "deflate50": ("archive-deflate", ["--size", "bench", "--stations", "50", "--days", "31", "--levels", "3"],
                  "raw", True),
    "levels3": ("archive-levels3-60d", ["--size", "bench", "--stations", "50", "--days", "60"], "raw", True),
    "levels10": ("archive-levels10-60d", ["--size", "bench", "--stations", "50", "--days", "60"], "raw", True),
    "months1": ("archive-months1", ["--size", "bench", "--stations", "50", "--days", "31"], "raw", True),
    "months12": ("archive-months12", ["--size", "bench", "--stations", "50", "--days", "366"], "raw", True),
}
# The cases run with zem-py's default processing steps (the maps, the
# scatter and Taylor charts and the bias maps); the others with the
# collocation maps, scatter and Taylor charts.
DEFAULT_STEPS = {"levels3", "levels10", "months1", "months12"}
# The fields' levels in the cases on many levels (hPa, the surface first).
MANY_LEVELS = {"levels3": 3, "levels10": 10}
PRESSURES_HPA = [1000, 925, 850, 700, 600, 500, 400, 300, 250, 200]
ORDER = list(CASES)


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def rewrite_model_files(archive):
    """The model files as many producers write them: deflate level 4 (one
    chunk per time step and level, shuffled), longitudes 0..360, latitudes
    rising, units kg/kg."""
    import xarray as xr

    for path in sorted(glob.glob(os.path.join(archive, "mod", "*", "*.nc"))):
        with xr.open_dataset(path, decode_times=False) as src:
            ds = src.load()
        lon_attrs = dict(ds.lon.attrs, units="degrees_east")
        ds = ds.assign_coords(lon=(ds.lon % 360).assign_attrs(lon_attrs)).sortby("lon").sortby("lat")
        ds["go3"].attrs["units"] = "kg/kg"
        nt, nl, ny, nx = ds["go3"].shape
        enc = {name: {"_FillValue": None} for name in ds.variables}
        enc["go3"].update(zlib=True, complevel=4, shuffle=True, chunksizes=(1, 1, ny, nx))
        tmp = path + ".tmp"
        ds.to_netcdf(tmp, encoding=enc, format="NETCDF4")
        os.replace(tmp, path)


def rewrite_on_levels(archive, levels):
    """The archive's surface fields as reanalyses hand out fields on many
    levels: on `levels` pressure levels (the top first, the surface last;
    above the surface the values grow with height), deflate level 4,
    shuffled, in chunks of 186 times x 2 levels x 43 x 71 cells, so that a
    chunk spans two levels; longitudes 0..360, latitudes rising, units
    kg/kg."""
    import numpy as np
    import xarray as xr

    plev = np.array(PRESSURES_HPA[:levels][::-1], dtype="float64") * 100.0
    for path in sorted(glob.glob(os.path.join(archive, "mod", "*", "*.nc"))):
        with xr.open_dataset(path, decode_times=False) as src:
            ds = src.load()
        lon_attrs = dict(ds.lon.attrs, units="degrees_east")
        ds = ds.assign_coords(lon=(ds.lon % 360).assign_attrs(lon_attrs)).sortby("lon").sortby("lat")
        surface = ds["go3"].isel(plev=-1).values
        nt, ny, nx = surface.shape
        values = np.empty((nt, levels, ny, nx), dtype="float32")
        for k in range(levels):
            values[:, k] = surface * np.float32(1.0 + 0.35 * (levels - 1 - k))
        attrs = dict(ds["go3"].attrs, units="kg/kg")
        out = xr.Dataset(
            {"go3": (("time", "plev", "lat", "lon"), values, attrs)},
            coords={"time": ds.time, "plev": ("plev", plev, dict(ds.plev.attrs)), "lat": ds.lat, "lon": ds.lon},
            attrs=ds.attrs)
        enc = {name: {"_FillValue": None} for name in out.variables}
        enc["go3"].update(zlib=True, complevel=4, shuffle=True,
                          chunksizes=(min(186, nt), min(2, levels), min(43, ny), min(71, nx)))
        tmp = path + ".tmp"
        out.to_netcdf(tmp, encoding=enc, format="NETCDF4")
        os.replace(tmp, path)


def ensure_archive(build, work, case):
    folder, options, _, _ = CASES[case]
    archive = os.path.join(work, folder)
    rewritten = case == "deflate50" or case in MANY_LEVELS
    done = os.path.join(archive, ".rewritten" if rewritten else "run.json")
    if os.path.exists(done):
        return archive
    print(f"[{case}] writing the sample archive {archive} ({' '.join(options)}) ...", flush=True)
    subprocess.run([os.path.join(build, "src", "apps", "zem-sample-archive"), *options, archive], check=True,
                   stdout=subprocess.DEVNULL)
    if case == "deflate50":
        rewrite_model_files(archive)
    elif case in MANY_LEVELS:
        rewrite_on_levels(archive, MANY_LEVELS[case])
    if rewritten:
        open(done, "w").close()
    return archive


def write_config(archive, case, out_dir, path):
    _, _, tavg, show_stations = CASES[case]
    c = json.load(open(os.path.join(archive, "run.json")))
    c["output_base_name"] = os.path.join(out_dir, "bench")
    if case in DEFAULT_STEPS:
        c.pop("processing_steps", None)
    else:
        c["processing_steps"] = "collocation_map,scatter,taylor"
    c["save_matched_data"] = False
    c["time_average"] = tavg
    c["show_stations"] = show_stations  # one time-series and one bias chart per station
    json.dump(c, open(path, "w"), indent=2)


def measure(cmd, log_base):
    """Runs cmd under /usr/bin/time -v: (wall s, user+sys s, peak kB)."""
    time_log = log_base + ".time"
    with open(log_base + ".out", "w") as out:
        r = subprocess.run(["/usr/bin/time", "-v", "-o", time_log, *cmd], stdout=out, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        sys.stdout.write(open(log_base + ".out").read()[-3000:])
        sys.exit(f"{' '.join(cmd)} failed with status {r.returncode} (log {log_base}.out)")
    text = open(time_log).read()

    def field(name):
        return re.search(re.escape(name) + r".*?: (\S+)\s*$", text, re.M).group(1)

    wall = 0.0
    for part in field("Elapsed (wall clock) time").split(":"):
        wall = wall * 60 + float(part)
    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    return wall, cpu, int(field("Maximum resident set size (kbytes)"))


# R, RMSE and MB of zem-py and the peer agree to this relative difference.
# The observations are float32: zem-py carries them through its station
# files as the shortest decimal of each float32, the peer as the float32's
# binary value, which differ by up to 3e-8 relative; daily means average
# that away, hourly pairs keep it.
TOLERANCE = {"daily": 1e-9, "raw": 1e-7}


def compare_stats(zem_dir, tavg, peer_out):
    """Relative differences of R, RMSE and MB per experiment, zem vs peer."""
    files = glob.glob(os.path.join(zem_dir, f"*_{tavg}_ebas_exp1_exp2_stats.csv"))
    if len(files) != 1:
        return [f"zem's statistics table not found ({len(files)} files)"], False
    rows = {r["Experiment"]: r for r in csv.DictReader(l for l in open(files[0]) if not l.startswith("#"))}
    lines, ok = [], True
    for line in open(peer_out):
        parts = line.split()
        if len(parts) != 4 or parts[0] not in rows:
            continue
        exp, vals = parts[0], map(float, parts[1:])
        for name, peer in zip(("R", "RMSE", "MB"), vals):
            mine = float(rows[exp][name])
            rel = abs(mine - peer) / max(abs(peer), 1e-300)
            lines.append(f"{exp} {name}: zem {mine:.12g}  peer {peer:.12g}  relative difference {rel:.2e} "
                         f"(at most {TOLERANCE[tavg]:.0e})")
            ok &= rel <= TOLERANCE[tavg]
    if not lines:
        return ["the peer printed no statistics"], False
    return lines, ok


def count_png(folder):
    return len(glob.glob(os.path.join(folder, "**", "*.png"), recursive=True))


def run_case(build, work, case, runs, py):
    archive = ensure_archive(build, work, case)
    _, _, tavg, _ = CASES[case]
    case_dir = os.path.join(work, case)
    os.makedirs(case_dir, exist_ok=True)
    zem_out, peer_out = os.path.join(case_dir, "zem"), os.path.join(case_dir, "peer")
    config = os.path.join(case_dir, "run.json")
    write_config(archive, case, zem_out, config)
    zem_cmd = [os.path.join(build, "src", "apps", "zem-py"), config]
    peer_cmd = [py, os.path.join(HERE, "evaluation_peer.py"), config, peer_out]
    result = {"zem": [], "peer": [], "load_before": loadavg()}
    for i in range(runs):
        # the two sides take turns, so that a change of the machine's load
        # falls on both
        for side, cmd, out in (("zem", zem_cmd, zem_out), ("peer", peer_cmd, peer_out)):
            shutil.rmtree(out, ignore_errors=True)
            wall, cpu, kb = measure(cmd, os.path.join(case_dir, side))
            result[side].append((wall, cpu, kb))
            print(f"[{case}] run {i + 1}/{runs} {side:4s}: {wall:8.2f} s wall {cpu:8.2f} s cpu "
                  f"{kb / 1024:8.0f} MB peak   (load {loadavg()})", flush=True)
    result["load_after"] = loadavg()
    result["stats"], result["stats_ok"] = compare_stats(zem_out, tavg, os.path.join(case_dir, "peer.out"))
    result["png"] = (count_png(zem_out), count_png(peer_out))
    for line in result["stats"]:
        print(f"[{case}] {line}")
    print(f"[{case}] charts of the last run: zem {result['png'][0]} PNG in {zem_out}, "
          f"peer {result['png'][1]} PNG in {peer_out}", flush=True)
    return result


def median(rows, k):
    return statistics.median(r[k] for r in rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    asked = set(a.cases or ["daily"])
    if "all" in asked:
        asked |= set(ORDER)
    if "hourly" in asked:  # the four cases of hourly pairs
        asked |= set(ORDER) - {"daily", "months1", "months12"} - set(MANY_LEVELS)
    if "levels" in asked:  # the fields on 3 and on 10 levels
        asked |= set(MANY_LEVELS)
    if "months" in asked:  # one model file against twelve
        asked |= {"months1", "months12"}
    unknown = asked - set(ORDER) - {"all", "hourly", "levels", "months"}
    if unknown:
        sys.exit(f"unknown case(s) {', '.join(sorted(unknown))}; cases: {', '.join(ORDER)}, hourly, levels, months, "
                 "all")
    cases = [c for c in ORDER if c in asked]
    if a.runs < 1:
        sys.exit("--runs needs at least 1")
    py = sys.executable
    os.makedirs(a.work, exist_ok=True)
    print(f"machine: {os.cpu_count()} cores, load (1/5/15 min) {loadavg()}; {a.runs} run(s) per side and case",
          flush=True)
    res = {c: run_case(a.build, a.work, c, a.runs, py) for c in cases}

    print()
    print(f"Medians of {a.runs} run(s) per side (wall and CPU = user + sys in s, peak resident memory in MB):")
    head = (f"{'case':11s} {'zem wall':>9s} {'cpu':>8s} {'peak':>7s} | {'peer wall':>9s} {'cpu':>8s} {'peak':>7s} | "
            f"{'faster':>7s} {'memory':>6s} | {'stats':5s} | load before -> after")
    print(head)
    print("-" * len(head))
    med = {}
    for c in cases:
        z, p = res[c]["zem"], res[c]["peer"]
        m = {side: tuple(median(rows, k) for k in range(3)) for side, rows in (("zem", z), ("peer", p))}
        med[c] = m
        zw, zc, zk = m["zem"]
        pw, pc, pk = m["peer"]
        print(f"{c:11s} {zw:9.2f} {zc:8.2f} {zk / 1024:7.0f} | {pw:9.2f} {pc:8.2f} {pk / 1024:7.0f} | "
              f"{pw / zw:6.1f}x {zk / pk:6.2f} | {'same' if res[c]['stats_ok'] else 'DIFF':5s} | "
              f"{res[c]['load_before']} -> {res[c]['load_after']}")
    print()
    print("Targets:")
    ok = all(res[c]["stats_ok"] for c in cases)

    def check(text, value, limit, at_least):
        nonlocal ok
        good = value >= limit if at_least else value <= limit
        ok &= good
        print(f"  {'met   ' if good else 'MISSED'} {text}: {value:.2f} (target {'>=' if at_least else '<='} "
              f"{limit:.2f})")

    def speed(c):
        return med[c]["peer"][0] / med[c]["zem"][0]

    def memory(c):
        return med[c]["zem"][2] / med[c]["peer"][2]

    if "daily" in med:
        check("daily, 200 stations: zem faster by", speed("daily"), 10, True)
        check("daily, 200 stations: zem's peak / peer's peak", memory("daily"), 1 / 3, False)
    if "hourly1000" in med:
        check("hourly, 1,000 stations: zem faster by", speed("hourly1000"), 10, True)
        check("hourly, 1,000 stations: zem's peak / peer's peak", memory("hourly1000"), 0.5, False)
        if "hourly200" in med:
            check("zem's peak at 1,000 stations / at 200 stations",
                  med["hourly1000"]["zem"][2] / med["hourly200"]["zem"][2], 1.5, False)
    if "year200" in med and "hourly200" in med:
        check("zem's peak over a year / over 90 days (200 stations)",
              med["year200"]["zem"][2] / med["hourly200"]["zem"][2], 1.5, False)
    if "deflate50" in med:
        check("compressed 3-level fields: zem faster by", speed("deflate50"), 5, True)
        check("compressed 3-level fields: zem's peak / peer's peak", memory("deflate50"), 1.0, False)
    if "levels10" in med:
        check("fields on 10 levels: zem faster by", speed("levels10"), 5, True)
        check("fields on 10 levels: zem's peak / peer's peak", memory("levels10"), 1.0, False)
        if "levels3" in med:
            check("zem's peak on 10 levels / on 3 levels",
                  med["levels10"]["zem"][2] / med["levels3"]["zem"][2], 1.2, False)
    if "months12" in med and "months1" in med:
        check("zem's peak on 12 monthly files / on one (50 stations)",
              med["months12"]["zem"][2] / med["months1"]["zem"][2], 1.5, False)
    for c in cases:
        if not res[c]["stats_ok"]:
            print(f"  MISSED {c}: R, RMSE and MB equal to {TOLERANCE[CASES[c][2]]:.0e} relative")
    if "hourly1000" in med and "hourly200" not in med:
        print("  (the growth from 200 to 1,000 stations needs the case hourly200 in the same run)")
    if "year200" in med and "hourly200" not in med:
        print("  (the growth from 90 days to a year needs the case hourly200 in the same run)")
    if "levels10" in med and "levels3" not in med:
        print("  (the growth from 3 to 10 levels needs the case levels3 in the same run)")
    if ("months12" in med) != ("months1" in med):
        print("  (the growth from one model file to twelve needs the cases months1 and months12 in the same run)")
    print(f"machine load (1/5/15 min) at the end: {loadavg()}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
