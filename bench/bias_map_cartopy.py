"""The bias map of plot_bias_from_file drawn with cartopy and matplotlib from
the same table, saved as a 150-dpi PNG; prints "median_ms <value>" and
whether coastlines and borders were drawn ("features on"/"features off").
Usage: bias_map_cartopy.py <table.csv> <output folder> <repetitions> <on|off>"""
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.colors as mcolors
import matplotlib.pyplot as plt
import numpy as np

import cartopy.crs as ccrs
import cartopy.feature as cfeature

table, out, reps, features = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "on"
data = np.genfromtxt(table, delimiter=",", names=True, dtype=None, encoding="utf-8")
lon = np.asarray(data["lon_obs"], dtype=float)
lat = np.asarray(data["lat_obs"], dtype=float)
bias = np.asarray(data["bias"], dtype=float)
# the narrower longitude convention, as zem draws it
lon = np.where(lon > 180, lon - 360, lon)


def draw(path):
    fig = plt.figure(figsize=(10, 6))
    ax = plt.axes(projection=ccrs.PlateCarree())
    sc = ax.scatter(lon, lat, c=bias, cmap="RdBu_r",
                    norm=mcolors.TwoSlopeNorm(vmin=-50, vcenter=0, vmax=50), transform=ccrs.PlateCarree())
    if features:
        ax.coastlines()
        ax.add_feature(cfeature.BORDERS, linestyle=":")
    ax.gridlines(draw_labels=True)
    plt.colorbar(sc, ax=ax, orientation="vertical", label="O3 Bias")
    plt.title("Bias exp - O3 - region (time_avg)")
    plt.tight_layout()
    plt.savefig(path, dpi=150)
    plt.close(fig)


draw(out + "/cartopy.png")
ms = []
for _ in range(reps):
    t0 = time.perf_counter()
    draw(out + "/cartopy.png")
    ms.append((time.perf_counter() - t0) * 1000)
ms.sort()
print("median_ms %.1f" % ms[len(ms) // 2])
