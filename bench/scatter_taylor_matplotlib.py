"""The figures of bench/scatter_plot.cpp and bench/taylor_plot.cpp drawn with
numpy, scipy and matplotlib, for comparison.

Usage: python3 scatter_taylor_matplotlib.py scatter|taylor [repetitions] [output folder]
Prints "matplotlib_scatter_png_ms <median>" or "matplotlib_taylor_png_ms <median>".
"""
import math
import os
import statistics
import sys
import time

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from mpl_toolkits.axes_grid1 import make_axes_locatable  # noqa: E402
from scipy.interpolate import interpn  # noqa: E402


def scatter_pairs():
    i = np.arange(100000)
    u = np.fmod(i * 0.6180339887498949, 1.0)
    w = np.sin(i * 12.9898) * np.cos(i * 78.233)
    obs = 20 + 60 * u * u + 8 * w
    mod = 0.9 * obs + 4 + 10 * np.sin(i * 3.7) * np.cos(i * 1.3)
    return obs, mod


def draw_scatter(ref, exp, path):
    plt.rcParams.update({"font.family": "serif", "font.size": 14, "axes.labelsize": 16, "axes.titlesize": 18,
                         "xtick.labelsize": 14, "ytick.labelsize": 14, "legend.fontsize": 12})
    corr = np.corrcoef(ref, exp)[0, 1]
    slope, intercept = np.polyfit(ref, exp, 1)
    rmse = np.sqrt(np.mean((exp - ref) ** 2))
    bias = np.mean(exp - ref)
    fig = plt.figure(figsize=(8, 8))
    ax = fig.add_subplot(111)
    all_data = np.concatenate([ref, exp])
    lo, hi = np.nanpercentile(all_data, 1), np.nanpercentile(all_data, 99)
    span = hi - lo
    if span > 0:
        order = 10 ** np.floor(np.log10(span))
        lo, hi = np.floor(lo / order) * order, np.ceil(hi / order) * order
    margin = (hi - lo) * 0.05
    pmin, pmax = lo - margin, hi + margin
    hist, xe, ye = np.histogram2d(ref, exp, bins=50)
    dens = interpn((xe[:-1], ye[:-1]), hist, np.vstack([ref, exp]).T, method="linear", bounds_error=False,
                   fill_value=0)
    idx = dens.argsort()
    sc = ax.scatter(ref[idx], exp[idx], c=dens[idx], s=20, cmap="viridis", alpha=0.6, edgecolors="none")
    divider = make_axes_locatable(ax)
    cax = divider.append_axes("right", size="2.5%", pad=0.08)
    cbar = plt.colorbar(sc, cax=cax, extend="both", spacing="uniform")
    cbar.set_label("Point Density", fontsize=12, family="serif")
    cbar.ax.tick_params(labelsize=10)
    ax.plot([pmin, pmax], [pmin, pmax], "k--", lw=2, label="1:1 line", zorder=5)
    ax.plot([pmin, pmax], slope * np.array([pmin, pmax]) + intercept, "r-", lw=2,
            label=f"Fit: y={slope:.2f}x+{intercept:.2f}", zorder=6)
    ax.set_xlim(pmin, pmax)
    ax.set_ylim(pmin, pmax)
    ax.set_aspect("equal", adjustable="box")
    label = "O$_3$ [µg m$^{-3}$]"
    ax.set_xlabel("OBS " + label, fontsize=16, family="serif", color="#404040")
    ax.set_ylabel("exp1 " + label, fontsize=16, family="serif", color="#404040")
    ax.set_title("Europe: Surface Scatter exp1 vs OBS\nO$_3$ (2018-01-01 to 2018-12-31, daily average)",
                 fontsize=16, family="serif", pad=15)
    text = f"N = {len(ref)}\nR = {corr:.3f}\nSlope = {slope:.3f}\nRMSE = {rmse:.3e}\nBias = {bias:.3e}"
    ax.text(0.05, 0.95, text, transform=ax.transAxes, va="top", fontsize=12, family="serif",
            bbox=dict(boxstyle="round", facecolor="white", alpha=0.8, edgecolor="gray", linewidth=1))
    ax.grid(True, which="both", linestyle="--", linewidth=0.5, color="gray", alpha=0.3)
    ax.minorticks_on()
    ax.legend(loc="lower right", fontsize=12, framealpha=0.9)
    plt.tight_layout()
    plt.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)


def taylor_columns():
    i = np.arange(10000)
    obs = 40 + 15 * np.sin(i * 0.01) + 10 * np.sin(i * 12.9898) * np.cos(i * 78.233)
    exps = [(0.6 + 0.1 * e) * obs + 10 + (3 + 2 * e) * np.sin(i * (1.1 + e)) for e in range(8)]
    return obs, exps


def draw_taylor(obs, exps, path):
    colors = ["#e41a1c", "#377eb8", "#4daf4a", "#984ea3", "#ff7f00", "#ffff33", "#a65628", "#f781bf"]
    markers = ["o", "s", "^", "v", "D", "p", "*", "h"]
    stats = []
    for k, e in enumerate(exps):
        valid = ~np.isnan(obs) & ~np.isnan(e)
        r, m = obs[valid], e[valid]
        rc, mc = r - r.mean(), m - m.mean()
        stats.append({"std": np.std(m), "correlation": np.corrcoef(r, m)[0, 1],
                      "crmse": np.sqrt(np.mean((mc - rc) ** 2)), "bias": m.mean() - r.mean(),
                      "label": f"exp{k + 1}"})
    ref_std = np.nanstd(obs)
    fig = plt.figure(figsize=(8, 8))
    ax = fig.add_subplot(111, projection="polar")
    max_std = max([s["std"] for s in stats] + [ref_std])
    rmax = 1.4 * max_std
    for c in [0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99]:
        t = np.arccos(c)
        strong = c in [0.0, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.99]
        ax.plot([t, t], [0, rmax], "k-", lw=0.7 if strong else 0.4, alpha=0.4 if strong else 0.25)
    th = np.linspace(0, np.pi, 100)
    ax.plot(th, np.full_like(th, ref_std), color="#FF6B35", lw=3, alpha=0.8, zorder=12,
            label=f"OBS STD={ref_std:.3f}")
    tr = np.linspace(0, np.pi, 200)
    for i, lev in enumerate(np.linspace(0.3 * ref_std, 1.8 * ref_std, 4)):
        b = -2 * ref_std * np.cos(tr)
        c = ref_std ** 2 - lev ** 2
        d = b ** 2 - 4 * c
        s = np.where(d >= 0, (-b + np.sqrt(np.maximum(d, 0))) / 2, np.nan)
        s = np.where((s >= 0) & (s <= rmax), s, np.nan)
        ok = ~np.isnan(s)
        if not ok.any():
            continue
        ax.plot(tr[ok], s[ok], "b--", lw=0.9, alpha=0.5, zorder=1)
        if ok.sum() > 10:
            k = int([0.15, 0.35, 0.55, 0.75][i] * ok.sum())
            txt = f"{lev:.1e}" if lev < 0.01 else f"{lev:.2f}" if lev < 1 else f"{lev:.1f}"
            ax.text(tr[ok][k], s[ok][k], txt, fontsize=9, color="#0066cc", alpha=0.8,
                    bbox=dict(boxstyle="round,pad=0.3", facecolor="white", edgecolor="none", alpha=0.7))
    ax.plot(0, ref_std, "o", ms=14, mfc="white", mec="black", mew=1.5, label="OBS (Reference)", zorder=15)
    for i, s in enumerate(stats):
        ax.plot(np.arccos(np.clip(s["correlation"], -1, 1)), s["std"], marker=markers[i % 8], ms=12,
                color=colors[i % 8], mfc=colors[i % 8], mec="black", mew=1.0, label=s["label"], zorder=15)
    ax.set_ylim(0, rmax)
    ax.set_thetamin(0)
    ax.set_thetamax(180)
    ax.grid(True, linestyle="--", linewidth=0.7, alpha=0.5, color="gray", zorder=0)
    step = rmax / 5
    step = math.ceil(step) if step >= 1 else math.ceil(step * 10) / 10 if step >= 0.1 else math.ceil(step * 100) / 100
    ax.set_rticks(np.arange(step, rmax + step / 2, step))
    ax.set_rlabel_position(22.5)
    ticks = [1.0, 0.9, 0.8, 0.7, 0.5, 0.3, 0.0, -0.3, -0.5, -0.7, -0.9, -1.0]
    ax.set_thetagrids(np.degrees(np.arccos(ticks)), labels=[""] * len(ticks))
    for c in [-1.0, -0.9, -0.7, -0.5, -0.3, 0.0, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0]:
        ax.text(np.arccos(c), 1.08 * rmax, f"{c:.1f}", ha="center", va="bottom", fontsize=11, color="#202020")
    ax.text(np.pi / 2, 1.2 * rmax, "Correlation Coefficient", ha="center", va="center", fontsize=13,
            color="#202020", weight="bold")
    ax.set_ylabel("Standard Deviation", fontsize=14, color="#202020", labelpad=35, weight="bold")
    ax.text(0.62 * np.pi, 0.52 * rmax, "Centered RMSE", ha="center", va="center", fontsize=11, color="#0066cc",
            alpha=0.7, rotation=-35, style="italic")
    ax.set_title("Europe: Surface Taylor Diagram\n(2018-01-01 to 2018-12-31, daily average)", fontsize=16,
                 family="serif", pad=30, weight="bold")
    ax.legend(loc="upper left", bbox_to_anchor=(1.1, 1.0), fontsize=11, framealpha=0.95, edgecolor="gray",
              fancybox=True, shadow=True)
    fig.text(0.5, 0.25, "Standard Deviation     O$_3$ [µg m$^{-3}$]", ha="center", va="bottom", fontsize=13,
             color="#202020")
    plt.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)


def main():
    what = sys.argv[1]
    reps = max(1, int(sys.argv[2])) if len(sys.argv) > 2 else 10
    out = sys.argv[3] if len(sys.argv) > 3 else "/tmp"
    os.makedirs(out, exist_ok=True)
    if what == "scatter":
        ref, exp = scatter_pairs()
        work = lambda: draw_scatter(ref, exp, os.path.join(out, "mpl_scatter.png"))  # noqa: E731
    else:
        obs, exps = taylor_columns()
        work = lambda: draw_taylor(obs, exps, os.path.join(out, "mpl_taylor.png"))  # noqa: E731
    work()  # warm-up: fonts, caches
    ms = []
    for _ in range(reps):
        t0 = time.perf_counter()
        work()
        ms.append((time.perf_counter() - t0) * 1000)
    print(f"matplotlib_{what}_png_ms {statistics.median(ms):.2f}")


if __name__ == "__main__":
    main()
