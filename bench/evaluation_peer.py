"""The evaluation that zem-py runs on a sample archive, written with xarray,
pandas and matplotlib: station series (nearest grid point at the surface),
daily means, collocation, statistics and the charts (time series, bias
series, statistics bars, scatter, Taylor, bias map, surface map).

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


def main(config_path, out):
    cfg = json.load(open(config_path))
    os.makedirs(out, exist_ok=True)
    exps = [e.strip() for e in cfg["experiments"].split(",")]
    labels = dict(zip(exps, [x.strip() for x in cfg.get("exp_labels", "").split(",")])) or {e: e for e in exps}
    start, end = pd.Timestamp(cfg["start_date"]), pd.Timestamp(cfg["end_date"]) + pd.Timedelta("1D")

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
    obs_df["time"] = obs_df.time.dt.floor("D")
    obs_daily = obs_df.groupby(["site_id", "time"])["O3_obs"].mean() * UG_M3_TO_PPB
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
        fields[exp] = field.mean("time")
        pts = field.sel(lat=xr.DataArray(lats, dims="station"), lon=xr.DataArray(lons, dims="station"),
                        method="nearest")
        mdf = pd.DataFrame({
            "site_id": np.repeat(obs["site_id"].values, pts.sizes["time"]),
            "time": np.tile(pts["time"].values, pts.sizes["station"]),
            "v": pts.transpose("station", "time").values.ravel().astype(float),
        })
        mdf = mdf[(mdf.time >= start) & (mdf.time < end)]
        mdf["time"] = mdf.time.dt.floor("D")
        daily = (mdf.groupby(["site_id", "time"])["v"].mean() * KG_KG_TO_PPB).rename(f"O3_{exp}")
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

    fig, ax = plt.subplots(figsize=(12, 6))
    x = np.arange(3)
    for i, exp in enumerate(exps):
        ax.bar(x + 0.3 * i, stats[exp], 0.3, label=labels.get(exp, exp))
    ax.set_xticks(x + 0.15, ["R", "RMSE", "MB"])
    ax.legend()
    fig.savefig(os.path.join(out, "peer_stats.png"), dpi=300)
    plt.close(fig)

    for exp in exps:
        pair = table[["O3_obs", f"O3_{exp}"]].dropna()
        fig, ax = plt.subplots(figsize=(8, 8))
        ax.scatter(pair["O3_obs"], pair[f"O3_{exp}"], s=8, alpha=0.5)
        lim = [pair.min().min(), pair.max().max()]
        ax.plot(lim, lim, "k--")
        fig.savefig(os.path.join(out, f"peer_scatter_{exp}.png"), dpi=300)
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

    site = table.groupby("site_id").mean(numeric_only=True)
    pos = pd.DataFrame({"lat": lats, "lon": lons}, index=obs["site_id"].values)
    for exp in exps:
        fig, ax = plt.subplots(figsize=(10, 6))
        sc = ax.scatter(pos.loc[site.index, "lon"], pos.loc[site.index, "lat"],
                        c=site[f"O3_{exp}"] - site["O3_obs"], cmap="RdBu_r", vmin=-50, vmax=50)
        fig.colorbar(sc)
        fig.savefig(os.path.join(out, f"peer_bias_map_{exp}.png"), dpi=300)
        plt.close(fig)
        fig, ax = plt.subplots(figsize=(10, 6))
        f = fields[exp] * KG_KG_TO_PPB
        mesh = ax.pcolormesh(f.lon, f.lat, f.values, shading="auto")
        ax.scatter(pos.loc[site.index, "lon"], pos.loc[site.index, "lat"], c=site["O3_obs"], edgecolors="k",
                   norm=mesh.norm)
        fig.colorbar(mesh)
        fig.savefig(os.path.join(out, f"peer_surface_map_{exp}.png"), dpi=300)
        plt.close(fig)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
