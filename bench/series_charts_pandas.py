"""The work of bench/series_charts.cpp done with pandas and matplotlib.

Usage:
  python3 series_charts_pandas.py load <file base>
  python3 series_charts_pandas.py regional <out folder> <stations> <hours>
  python3 series_charts_pandas.py observations <out folder> <stations> <days>
Prints "<name>_ms <milliseconds>". The series are those of series_charts.cpp.
"""
import math
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

START = pd.Timestamp("2023-01-01")


def values(s, steps, per_day):
    i = np.arange(steps, dtype=float)
    day = i / per_day
    return (30 + 15 * np.sin(2 * math.pi * (day - 80) / 365) + 8 * np.sin(2 * math.pi * (i % 24 - 9) / 24.0)
            + 0.01 * (s % 100) + 3 * np.sin(i * 12.9898 + s) * np.cos(i * 78.233))


def collocated(stations, hours):
    t = list(pd.date_range(START, periods=hours, freq="h"))
    i = np.arange(hours, dtype=float)
    data = {}
    for s in range(stations):
        v = values(s, hours, 24)
        data[f"ST{s:04d}"] = {"time": t, "O3_obs": list(v), "O3_expA": list(v + 4 + np.sin(i * 0.7 + s)),
                              "O3_expB": list(v - 2 + np.cos(i * 0.3 + s)), "O3_expC": list(1.1 * v)}
    return data


def load(base):
    t0 = time.perf_counter()
    df = pd.read_csv(base + ".csv", comment="#", parse_dates=["time"])
    data = {}
    for sid, g in df.groupby("site_id", sort=False):
        g = g.sort_values("time")
        first = g.iloc[0]
        data[sid] = {"site_id": sid, "site_name": first["site_name"], "lat": first["lat"], "lon": first["lon"],
                     "elevation_m": first["elevation_m"], "time": g["time"].copy(), "value": g["O3"].copy()}
    print(f"pandas_load_ms {1000 * (time.perf_counter() - t0):.1f}")


def station_series(data, key):
    out = []
    for sid in sorted(data):
        st = data[sid]
        if key not in st:
            continue
        s = pd.Series(st[key], index=pd.to_datetime(st["time"]), dtype=float).groupby(level=0).mean()
        out.append(s.rename(sid))
    return out


def regional(folder, stations, hours):
    data = collocated(stations, hours)
    keys = ["O3_expA", "O3_expB", "O3_expC"]
    t0 = time.perf_counter()
    for log in (False, True):
        obs = station_series(data, "O3_obs")
        all_obs = pd.concat(obs, axis=1).sort_index()
        fig, ax = plt.subplots(figsize=(10, 6), layout="constrained")
        ax.fill_between(all_obs.index, all_obs.min(axis=1), all_obs.max(axis=1), color="gray", alpha=0.2,
                        label="Station range")
        ax.plot(all_obs.index, all_obs.mean(axis=1), color="black", linewidth=2, label="Observation (mean)", zorder=3)
        for key in keys:
            exp = station_series(data, key)
            paired = []
            for o, e in zip(obs, exp):
                mask = o.notna() & e.notna()
                paired.append(e[mask])
            mean = pd.concat(paired, axis=1).sort_index().mean(axis=1).reindex(all_obs.index).dropna()
            ax.plot(mean.index, mean.values, linewidth=1.5, label=key, zorder=2)
        ax.set_title("Europe: O3 — 2023-01-01 to 2023-12-31 (hourly)", fontsize=14, pad=6, alpha=0.8)
        ax.set_xlabel("Time", fontsize=14)
        ax.set_ylabel("O3 [µg m⁻³]", fontsize=14)
        if log:
            ax.set_yscale("log")
        ax.grid(True, which="major", color="gray", linestyle="-", linewidth=0.3, alpha=0.4)
        ax.grid(True, which="minor", color="gray", linestyle=":", linewidth=0.2, alpha=0.3)
        ax.set_axisbelow(True)
        ax.legend(loc="upper right", fontsize=12, frameon=False, ncol=2)
        ax.tick_params(axis="both", labelsize=12, pad=6)
        fig.savefig(os.path.join(folder, f"mpl_O3_regional_mean{'_log' if log else ''}.png"), dpi=300,
                    bbox_inches="tight")
        plt.close(fig)
    # bias
    obs_df = pd.concat(station_series(data, "O3_obs"), axis=1).sort_index()
    obs_mean = obs_df.mean(axis=1)
    fig, ax = plt.subplots(figsize=(10, 6), layout="constrained")
    for key in keys:
        exp_df = pd.concat(station_series(data, key), axis=1).sort_index()
        exp_mean = exp_df.mean(axis=1)
        common = obs_mean.index.intersection(exp_mean.index)
        bias = exp_mean.loc[common] - obs_mean.loc[common]
        band = (exp_df - obs_df).std(axis=1).loc[common].interpolate().ffill().bfill()
        line, = ax.plot(bias.index, bias.values, linewidth=1.5, label=key)
        ax.fill_between(bias.index, bias - band, bias + band, color=line.get_color(), alpha=0.2,
                        label=f"{key} ±RMSE")
    ax.axhline(0, color="black", linewidth=1, linestyle="--", alpha=0.7)
    ax.set_title("Europe: O3 Bias [model - obs] — 2023-01-01 to 2023-12-31 (hourly)", fontsize=14, pad=6, alpha=0.8)
    ax.set_xlabel("Time", fontsize=14)
    ax.set_ylabel("O3 Bias [µg m⁻³]", fontsize=14)
    ax.grid(True, which="major", linestyle="-", linewidth=0.3)
    ax.grid(True, which="minor", linestyle=":", linewidth=0.2)
    ax.set_axisbelow(True)
    ax.legend(loc="upper right", fontsize=12, frameon=False, ncol=2)
    ax.tick_params(axis="both", labelsize=12, pad=6)
    fig.savefig(os.path.join(folder, "mpl_O3_regional_bias.png"), dpi=300, bbox_inches="tight")
    plt.close(fig)
    print(f"pandas_regional_ms {1000 * (time.perf_counter() - t0):.1f}")


def observations(folder, stations, days):
    t = pd.date_range(START, periods=days, freq="D")
    data = {f"ST{s:04d}": {"site_name": f"Site_{s}", "lat": 40 + 0.01 * s, "lon": 5 + 0.02 * s,
                           "elevation_m": 10.0 * s, "time": t, "value": values(s, days, 1)} for s in range(stations)}
    ids = sorted(data)
    palette = ["#0173b2", "#de8f05", "#029e73", "#d55e00", "#cc78bc", "#ca9161", "#fbafe4", "#949494", "#ece133",
               "#56b4e9"]
    group = 15
    t0 = time.perf_counter()
    df = pd.concat([pd.Series(data[s]["value"], index=data[s]["time"]).groupby(level=0).mean().rename(s)
                    for s in ids], axis=1).sort_index()
    fig, ax = plt.subplots(figsize=(12, 6), layout="constrained")
    ax.fill_between(df.index, df.min(axis=1), df.max(axis=1), color="gray", alpha=0.2, label="Station range")
    ax.plot(df.index, df.mean(axis=1), color="black", linewidth=2, label="Observation (mean)", zorder=3)
    ax.set_title("Surface ozone", fontsize=12, pad=10)
    ax.legend(loc="upper right", fontsize=9, frameon=False, ncol=2)
    fig.savefig(os.path.join(folder, "mpl_regional_mean_minmax.png"), dpi=300, bbox_inches="tight")
    plt.close(fig)
    n_groups = math.ceil(len(ids) / group)
    for g in range(n_groups):
        fig, ax = plt.subplots(figsize=(12, 6), layout="constrained")
        for j, sid in enumerate(ids[g * group:(g + 1) * group]):
            st = data[sid]
            ax.plot(st["time"], st["value"], label=st["site_name"].replace("_", " "), color=palette[j % 10],
                    alpha=0.7, linewidth=0.8, marker="o", markersize=3)
        ax.set_title(f"Surface ozone (Group {g + 1})", fontsize=14)
        ax.fill_between(df.index, df.min(axis=1), df.max(axis=1), color="gray", alpha=0.2, label="Station range")
        ax.legend(loc="upper right", fontsize=8, frameon=False, ncol=2)
        fig.savefig(os.path.join(folder, f"mpl_group_{g + 1}of{n_groups}gs{group}_minmax.png"), dpi=300,
                    bbox_inches="tight")
        plt.close(fig)
    for j, sid in enumerate(ids):
        st = data[sid]
        fig, ax = plt.subplots(figsize=(12, 6), layout="constrained")
        ax.plot(st["time"], st["value"], color=palette[(j % group) % 10], alpha=0.8, linewidth=1.2, marker="o",
                markersize=4, label=st["site_name"].replace("_", " "))
        fig.suptitle(f"Surface ozone\n{st['site_name'].replace('_', ' ')} ({sid})", fontsize=14)
        ax.set_title(f"Lon: {st['lon']:.2f}, Lat: {st['lat']:.2f}, Elevation: {st['elevation_m']:.0f} m", fontsize=10)
        ax.legend(loc="best")
        ax.grid(True, alpha=0.3)
        fig.savefig(os.path.join(folder, f"mpl_{st['site_name']}.png"), dpi=300, bbox_inches="tight")
        plt.close(fig)
    print(f"pandas_observations_ms {1000 * (time.perf_counter() - t0):.1f}")


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "load":
        load(path)
        return
    os.makedirs(path, exist_ok=True)
    stations = int(sys.argv[3])
    steps = int(sys.argv[4])
    if mode == "regional":
        regional(path, stations, steps)
    elif mode == "observations":
        observations(path, stations, steps)


if __name__ == "__main__":
    main()
