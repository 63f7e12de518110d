"""The figures of bench/map_plots.cpp drawn by cartopy + matplotlib (surface)
and matplotlib (zonal), saved as 150-dpi PNGs. Prints "<mode>_png_ms <median>".
Usage: map_plots_peer.py surface|zonal [repetitions] [output folder]"""
import os
import sys
import time
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def field(lat, lon):
    r = np.pi / 180
    return 40 + 25 * np.cos(lat * r) * np.sin(lon * r * 3) + 10 * np.cos(lat * r * 4) * np.cos(lon * r * 2)


def median_ms(reps, f):
    f()
    ms = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        ms.append((time.perf_counter() - t0) * 1000)
    return sorted(ms)[len(ms) // 2]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "surface"
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    out = sys.argv[3] if len(sys.argv) > 3 else "/tmp"
    os.makedirs(out, exist_ok=True)
    if mode == "surface":
        import cartopy.crs as ccrs
        import cartopy.feature as cfeature

        lat = 90 - 0.25 * np.arange(721)
        lon = 0.25 * np.arange(1440)
        z = field(lat[:, None], lon[None, :])

        def draw():
            # the same work as zem: time mean, longitudes into -180..180, the Europe window
            zz = z[None].mean(axis=0)
            lo = np.where(lon >= 180, lon - 360, lon)
            order = np.argsort(lo)
            lo, zz = lo[order], zz[:, order]
            la, zz = lat[::-1], zz[::-1]
            ix = (lo >= -25.25) & (lo <= 45.25)
            iy = (la >= 34.75) & (la <= 72.25)
            fig = plt.figure(figsize=(9.8, 5.2))
            ax = plt.axes(projection=ccrs.PlateCarree())
            ax.set_extent([-25, 45, 35, 72], crs=ccrs.PlateCarree())
            cs = ax.contourf(lo[ix], la[iy], zz[np.ix_(iy, ix)], levels=np.linspace(10, 70, 25),
                             cmap="viridis", extend="both", transform=ccrs.PlateCarree())
            # offline: the GSHHS coastlines that Debian ships (crude); no borders
            ax.add_feature(cfeature.GSHHSFeature(scale="c", levels=[1]), linewidth=0.6)
            gl = ax.gridlines(draw_labels=True, linestyle=":", linewidth=0.5, color="gray")
            gl.top_labels = gl.right_labels = False
            fig.colorbar(cs, ax=ax, orientation="horizontal", shrink=0.8, aspect=40, label="O$_3$ [µg m$^{-3}$]")
            ax.set_title("O$_3$ exp1: Europe")
            fig.savefig(os.path.join(out, "peer_surface.png"), dpi=150, bbox_inches="tight")
            plt.close(fig)

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            print("surface_png_ms %.2f" % median_ms(reps, draw))
    else:
        lat = 90 - 0.25 * np.arange(721)
        plev = np.array([1000, 975, 950, 925, 900, 875, 850, 825, 800, 775, 750, 700, 650, 600, 550, 500, 450,
                         400, 350, 300, 250, 225, 200, 175, 150, 125, 100, 70, 50, 30, 20, 10, 7, 5, 3, 2, 1.0])
        z = field(lat[None, :], 0) * (1 + 2 * np.log10(1000 / plev[:, None]))

        def draw():
            vmin, vmax = np.nanpercentile(z, 1), np.nanpercentile(z, 99)
            fig = plt.figure(figsize=(12, 8))
            ax = fig.add_subplot(111)
            cs = ax.contourf(lat, plev, z, levels=np.linspace(vmin, vmax, 21), cmap="turbo", extend="both")
            ax.set_xlim(-90, 90)
            ax.set_ylim(1, 1000)
            ax.invert_yaxis()
            ax.grid(True, alpha=0.4)
            ax.set_xlabel("Latitude", fontsize=14, family="serif")
            ax.set_ylabel("Pressure (hPa)", fontsize=14, family="serif")
            ax.set_title("Globe: Zonal Average exp1 O$_3$ (2018-01-01 to 2018-12-31, average)", fontsize=16,
                         family="serif")
            ax.text(0.5, 0.97, "Model stats: Min=%.2e  Max=%.2e  Mean=%.2e  Std=%.2e  N=%d"
                    % (np.nanmin(z), np.nanmax(z), np.nanmean(z), np.nanstd(z), np.isfinite(z).sum()),
                    transform=ax.transAxes, ha="center", va="top", fontsize=11, family="serif",
                    bbox=dict(boxstyle="round", facecolor="white", alpha=0.8, edgecolor="grey", linewidth=0.5))
            cb = fig.colorbar(cs, ax=ax, orientation="horizontal", pad=0.1, aspect=40, extend="both")
            cb.set_label("O$_3$ [µg m$^{-3}$]")
            fig.savefig(os.path.join(out, "peer_zonal.png"), dpi=150, bbox_inches="tight")
            plt.close(fig)

        print("zonal_png_ms %.2f" % median_ms(reps, draw))


if __name__ == "__main__":
    main()
