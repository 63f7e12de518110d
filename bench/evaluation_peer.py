"""The evaluation that zem-py runs on a sample archive, written with xarray,
pandas and matplotlib: station series (nearest grid point at the surface),
daily means or hourly pairs (time_average "daily" or "raw"), collocation,
statistics and the charts that zem-py draws for such a run (regional mean
and bias series, observations' regional mean, three statistics bar charts,
scatter per experiment, Taylor, station locations and station means) and,
by the run's processing steps (zem-py's default when not given), the
collocation maps (each experiment's field averaged over every file of the
period, with the stations' means), the experiment-against-experiment
scatter of those fields and one bias map per experiment; with
show_stations true, one time-series chart and one bias chart per station.

    python3 evaluation_peer.py RUN.json OUTPUT_DIR

Prints one line "<experiment> R RMSE MB" per experiment.
"""
import glob
import json
import math
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import xarray as xr  # noqa: E402

M_O3, M_AIR = 47.9982, 28.9647
R_GAS, T_STD, P_STD = 8.314462618, 293.15, 101325.0
UG_M3_TO_PPB = R_GAS * T_STD / (M_O3 * P_STD) * 1e3
KG_KG_TO_PPB = M_AIR / M_O3 * 1e9


def within_grid(coord, x):
    """Whether each x lies at most one grid step (the wider spacing next to
    it) from its nearest point of the ascending coordinate: stations off
    the grid get no model values."""
    i = np.clip(np.searchsorted(coord, x), 1, len(coord) - 1)
    i = np.where(np.abs(coord[i - 1] - x) <= np.abs(coord[i] - x), i - 1, i)
    spacing = np.diff(coord)
    step = np.maximum(spacing[np.clip(i - 1, 0, len(spacing) - 1)], spacing[np.clip(i, 0, len(spacing) - 1)])
    return np.abs(coord[i] - x) <= step


def main(config_path, out):
    cfg = json.load(open(config_path))
    os.makedirs(out, exist_ok=True)
    exps = [e.strip() for e in cfg["experiments"].split(",")]
    labels = dict(zip(exps, [x.strip() for x in cfg.get("exp_labels", "").split(",")])) or {e: e for e in exps}
    start, end = pd.Timestamp(cfg["start_date"]), pd.Timestamp(cfg["end_date"]) + pd.Timedelta("1D")
    tavg = cfg.get("time_average", "daily").split(",")[0].strip()
    steps = [x.strip() for x in cfg.get("processing_steps",
                                        "surface_map,collocation_map,scatter,taylor,bias_map").split(",")]
    if tavg not in ("daily", "raw"):
        sys.exit(f"evaluation_peer.py: time_average {tavg!r} is not one this peer computes (daily, raw)")

    # Observations: the daily NetCDF files of the network.
    files = sorted(glob.glob(os.path.join(cfg["obs_path"], cfg["obs_type"], "latest", "*", "*.nc")))
    obs = xr.open_mfdataset(files, combine="nested", concat_dim="time", data_vars="minimal",
                            coords="minimal", compat="override").load()
    obs_df = pd.DataFrame({
        "site_id": np.repeat(obs["site_id"].values, obs.sizes["time"]),
        "time": np.tile(obs["time"].values, obs.sizes["station"]),
        "O3_obs": obs["ozone"].transpose("station", "time").values.ravel().astype(float),
    })
    obs_df = obs_df[(obs_df.time >= start) & (obs_df.time < end)]
    if tavg == "daily":
        obs_df["time"] = obs_df.time.dt.floor("D")
        obs_daily = obs_df.groupby(["site_id", "time"])["O3_obs"].mean() * UG_M3_TO_PPB
    else:
        obs_daily = obs_df.set_index(["site_id", "time"])["O3_obs"] * UG_M3_TO_PPB
    lats = obs["latitude"].values
    lons = obs["longitude"].values % 360

    # Models: nearest grid point of every station, near-surface level.
    table = obs_daily.reset_index()
    fields = {}
    for exp in exps:
        mfiles = sorted(glob.glob(os.path.join(cfg["mod_path"], exp, "*_go3.*")))
        parts = []
        for f in mfiles:
            if f.endswith(".grib"):
                ds = xr.open_dataset(f, engine="cfgrib", indexpath="")
                ds = ds.sel(isobaricInhPa=ds.isobaricInhPa.max()) if "isobaricInhPa" in ds.dims else ds
                ds = ds.drop_vars(["time", "step"], errors="ignore").rename(
                    {"latitude": "lat", "longitude": "lon"}).swap_dims({"time": "valid_time"}) \
                    if "time" in ds.dims else ds.rename({"latitude": "lat", "longitude": "lon"})
                ds = ds.rename({"valid_time": "time"}).sortby("lat")
            else:
                ds = xr.open_dataset(f)
            if "plev" in ds.dims:
                ds = ds.sel(plev=ds.plev.max())
            ds = ds.assign_coords(lon=ds.lon % 360).sortby("lon")
            parts.append(ds["go3"].reset_coords(drop=True).load())
        field = xr.concat(parts, "time")
        # the maps' field: the mean over every file's times in the period
        fields[exp] = field.sel(time=slice(start, end - pd.Timedelta("1ns"))).mean("time")
        pts = field.sel(lat=xr.DataArray(lats, dims="station"), lon=xr.DataArray(lons, dims="station"),
                        method="nearest")
        values = pts.transpose("station", "time").values.astype(float)
        values[~within_grid(field.lat.values, lats) | ~within_grid(field.lon.values, lons)] = np.nan
        mdf = pd.DataFrame({
            "site_id": np.repeat(obs["site_id"].values, pts.sizes["time"]),
            "time": np.tile(pts["time"].values, pts.sizes["station"]),
            "v": values.ravel(),
        })
        mdf = mdf[(mdf.time >= start) & (mdf.time < end)]
        if tavg == "daily":
            mdf["time"] = mdf.time.dt.floor("D")
            daily = (mdf.groupby(["site_id", "time"])["v"].mean() * KG_KG_TO_PPB).rename(f"O3_{exp}")
        else:
            daily = (mdf.set_index(["site_id", "time"])["v"] * KG_KG_TO_PPB).rename(f"O3_{exp}")
        table = table.merge(daily.reset_index(), on=["site_id", "time"], how="outer")
    table = table.sort_values(["site_id", "time"])
    table.to_csv(os.path.join(out, "peer_collocated.csv"), index=False)

    stats = {}
    for exp in exps:
        pair = table[["O3_obs", f"O3_{exp}"]].dropna()
        o, m = pair["O3_obs"].values, pair[f"O3_{exp}"].values
        stats[exp] = (np.corrcoef(o, m)[0, 1], math.sqrt(np.mean((m - o) ** 2)), np.mean(m - o))
        print(exp, *stats[exp])

    # Charts.
    reg = table.groupby("time").mean(numeric_only=True)
    fig, ax = plt.subplots(figsize=(12, 6))
    ax.fill_between(reg.index, table.groupby("time")["O3_obs"].min(), table.groupby("time")["O3_obs"].max(),
                    color="0.85", label="Station range")
    ax.plot(reg.index, reg["O3_obs"], "k", label="Observation (mean)")
    for exp in exps:
        ax.plot(reg.index, reg[f"O3_{exp}"], label=labels.get(exp, exp))
    ax.legend()
    ax.set_ylabel("O3 [ppb]")
    fig.savefig(os.path.join(out, "peer_regional_mean.png"), dpi=300)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(12, 6))
    for exp in exps:
        ax.plot(reg.index, reg[f"O3_{exp}"] - reg["O3_obs"], label=labels.get(exp, exp))
    ax.axhline(0, color="k", ls="--")
    ax.legend()
    fig.savefig(os.path.join(out, "peer_regional_bias.png"), dpi=300)
    plt.close(fig)

    # The statistics in three bar charts (correlation, errors, descriptive),
    # observations first.
    cols = ["O3_obs"] + [f"O3_{e}" for e in exps]
    desc = {c: (table[c].mean(), table[c].std(ddof=0)) for c in cols}
    groups = {
        "correlation": (["R"], {e: [stats[e][0]] for e in exps}),
        "errors": (["RMSE", "MB", "STD_dev"], {e: [stats[e][1], stats[e][2], desc[f"O3_{e}"][1]] for e in exps}),
        "descriptive": (["Mean", "STD"], {c: list(desc[c]) for c in cols}),
    }
    for name, (metrics, values) in groups.items():
        fig, ax = plt.subplots(figsize=(12, 6))
        x = np.arange(len(values))
        for i, metric in enumerate(metrics):
            ax.bar(x + i / (len(metrics) + 1), [v[i] for v in values.values()], 1 / (len(metrics) + 1), label=metric)
        ax.set_xticks(x, [labels.get(k, k) for k in values])
        ax.legend()
        fig.savefig(os.path.join(out, f"peer_stats_{name}.png"), dpi=300)
        plt.close(fig)

    # The observations' regional mean with the station range.
    fig, ax = plt.subplots(figsize=(12, 6))
    by_time = table.groupby("time")["O3_obs"]
    ax.fill_between(reg.index, by_time.min(), by_time.max(), color="0.85", label="Station range")
    ax.plot(reg.index, reg["O3_obs"], "k", label="Observation (mean)")
    ax.legend()
    fig.savefig(os.path.join(out, "peer_obs_regional_mean.png"), dpi=300)
    plt.close(fig)

    # Station locations (observations, model stations, collocated) and the
    # stations' means: observations alone, then side by side with every
    # experiment.
    site = table.groupby("site_id").mean(numeric_only=True)
    pos = pd.DataFrame({"lat": lats, "lon": (lons + 180) % 360 - 180}, index=obs["site_id"].values).loc[site.index]
    for name in ("obs", "model", "collocated"):
        fig, ax = plt.subplots(figsize=(10, 6))
        ax.scatter(pos["lon"], pos["lat"], s=20, c="red", edgecolors="k")
        ax.set(xlim=(-25, 45), ylim=(35, 72), title=f"Station locations ({name}): {len(pos)} stations")
        fig.savefig(os.path.join(out, f"peer_station_locations_{name}.png"), dpi=300)
        plt.close(fig)
    fig, ax = plt.subplots(figsize=(10, 6))
    sc = ax.scatter(pos["lon"], pos["lat"], c=site["O3_obs"], edgecolors="k")
    ax.set(xlim=(-25, 45), ylim=(35, 72))
    fig.colorbar(sc)
    fig.savefig(os.path.join(out, "peer_obs_station_values.png"), dpi=300)
    plt.close(fig)
    fig, axes = plt.subplots(1, len(cols), figsize=(16, 3.5))
    for ax, c in zip(axes, cols):
        sc = ax.scatter(pos["lon"], pos["lat"], c=site[c], vmin=20, vmax=40, edgecolors="k")
        ax.set(xlim=(-25, 45), ylim=(35, 72), title=f"{labels.get(c[3:], 'Observations')} (N={site[c].notna().sum()})")
    fig.colorbar(sc, ax=axes)
    fig.savefig(os.path.join(out, "peer_station_values.png"), dpi=300)
    plt.close(fig)

    for exp in exps:
        pair = table[["O3_obs", f"O3_{exp}"]].dropna()
        fig, ax = plt.subplots(figsize=(8, 8))
        ax.scatter(pair["O3_obs"], pair[f"O3_{exp}"], s=8, alpha=0.5)
        lim = [pair.min().min(), pair.max().max()]
        ax.plot(lim, lim, "k--")
        fig.savefig(os.path.join(out, f"peer_scatter_{exp}.png"), dpi=300)
        plt.close(fig)
    if len(exps) == 2 and "scatter" in steps:
        # the experiments' mean fields, cell by cell
        a, b = (fields[e].values.ravel() * KG_KG_TO_PPB for e in exps)
        ok = np.isfinite(a) & np.isfinite(b)
        fig, ax = plt.subplots(figsize=(8, 8))
        ax.scatter(b[ok], a[ok], s=8, alpha=0.5)
        fig.savefig(os.path.join(out, f"peer_scatter_{exps[0]}_vs_{exps[1]}.png"), dpi=300)
        plt.close(fig)

    fig = plt.figure(figsize=(8, 6))
    ax = fig.add_subplot(projection="polar")
    ax.set_thetamax(180)
    ref = table["O3_obs"].std(ddof=0)
    ax.plot(0, ref, "ko")
    for exp in exps:
        pair = table[["O3_obs", f"O3_{exp}"]].dropna()
        ax.plot(math.acos(stats[exp][0]), pair[f"O3_{exp}"].std(ddof=0), "o", label=labels.get(exp, exp))
    ax.legend()
    fig.savefig(os.path.join(out, "peer_taylor.png"), dpi=300)
    plt.close(fig)

    for exp in exps if "collocation_map" in steps else []:
        fig, ax = plt.subplots(figsize=(10, 6))
        f = fields[exp] * KG_KG_TO_PPB
        f = f.assign_coords(lon=(f.lon + 180) % 360 - 180).sortby("lon")
        mesh = ax.pcolormesh(f.lon, f.lat, f.values, shading="auto")
        ax.scatter(pos["lon"], pos["lat"], c=site["O3_obs"], edgecolors="k", norm=mesh.norm)
        fig.colorbar(mesh)
        fig.savefig(os.path.join(out, f"peer_surface_map_{exp}.png"), dpi=300)
        plt.close(fig)

    # One bias map per experiment: each station's mean bias over its pairs.
    for exp in exps if "bias_map" in steps else []:
        pair = table[["site_id", "O3_obs", f"O3_{exp}"]].dropna()
        bias = (pair[f"O3_{exp}"] - pair["O3_obs"]).groupby(pair["site_id"]).mean()
        at = pos.reindex(bias.index)
        fig, ax = plt.subplots(figsize=(10, 6))
        limit = float(np.nanmax(np.abs(bias.values))) or 1.0
        sc = ax.scatter(at["lon"], at["lat"], c=bias.values, cmap="RdBu_r", vmin=-limit, vmax=limit, edgecolors="k")
        ax.set(xlim=(-25, 45), ylim=(35, 72), title=f"Bias {exp} - O3")
        fig.colorbar(sc, label="O3 Bias [ppb]")
        fig.savefig(os.path.join(out, f"peer_bias_map_{exp}.png"), dpi=300)
        plt.close(fig)

    if cfg.get("show_stations"):
        station_charts(table, exps, labels, cfg, tavg, out)


def station_charts(table, exps, labels, cfg, tavg, out):
    """One time-series chart (observations and every experiment) and one bias
    chart (model minus observations with a band of the bias's spread) per
    station, 10 x 6 inches at 300 dpi like zem-py's."""
    names = {}
    with open(cfg["station_file"]) as f:
        for line in f:
            if not line.startswith("#") and line.strip():
                sid, name = line.split(",")[:2]
                names[sid] = name
    span = f"{cfg['start_date']} to {cfg['end_date']} ({tavg})"
    for sid, st in table.groupby("site_id", sort=True):
        name = names.get(sid, sid)
        fig, ax = plt.subplots(figsize=(10, 6))
        obs = st["O3_obs"].notna()
        ax.plot(st["time"][obs], st["O3_obs"][obs], color="black", lw=1.5, label="O3_obs")
        for exp in exps:
            ok = st[f"O3_{exp}"].notna()
            ax.plot(st["time"][ok], st[f"O3_{exp}"][ok], lw=1.5, label=labels.get(exp, exp))
        ax.set_title(f"Europe ({name}): O3 \u2014 {span}", fontsize=14)
        ax.set_xlabel("Time", fontsize=14)
        ax.set_ylabel("O3 [ppb]", fontsize=14)
        ax.legend(loc="upper right", fontsize=12, frameon=False)
        ax.grid(True, alpha=0.4)
        fig.autofmt_xdate(rotation=45)
        fig.savefig(os.path.join(out, f"peer_{name.replace(' ', '_')}.png"), dpi=300)
        plt.close(fig)

        # a bias chart only where an experiment has two pairs or more
        pairs = {exp: st[obs & st[f"O3_{exp}"].notna()] for exp in exps}
        if all(len(p) < 2 for p in pairs.values()):
            continue
        fig, ax = plt.subplots(figsize=(10, 6))
        for exp, pair in pairs.items():
            if len(pair) < 2:
                continue
            bias = pair[f"O3_{exp}"] - pair["O3_obs"]
            spread = bias.std(ddof=0)
            line, = ax.plot(pair["time"], bias, lw=1.5, label=labels.get(exp, exp))
            ax.fill_between(pair["time"], bias - spread, bias + spread, color=line.get_color(), alpha=0.2,
                            label=f"{labels.get(exp, exp)} \u00b1RMSE")
        ax.axhline(0, color="black", lw=1, ls="--", alpha=0.9)
        ax.set_title(f"Europe ({name}): O3 Bias [model - obs] \u2014 {span}", fontsize=14)
        ax.set_xlabel("Time", fontsize=14)
        ax.set_ylabel("O3 Bias [ppb]", fontsize=14)
        ax.legend(loc="upper right", fontsize=12, frameon=False, ncol=2)
        ax.grid(True, alpha=0.4)
        fig.autofmt_xdate(rotation=45)
        fig.savefig(os.path.join(out, f"peer_{name.replace(' ', '_')}_bias.png"), dpi=300)
        plt.close(fig)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
