"""The figure of bench/plot_timeseries.cpp drawn with matplotlib, for comparison.

Usage: python3 plot_timeseries_matplotlib.py [repetitions] [output folder]
Prints "matplotlib_timeseries_png_ms <median>".
"""
import math
import os
import statistics
import sys
import time
from datetime import datetime, timedelta

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def make_series():
    t, obs, a, b, lo, hi = [], [], [], [], [], []
    start = datetime(2024, 1, 1)
    for i in range(24 * 31):
        d = i / 24.0
        base = 30 + 12 * math.sin(2 * math.pi * (i - 9) / 24.0) + 8 * math.sin(2 * math.pi * d / 7.0)
        noise = 4 * math.sin(i * 12.9898) * math.cos(i * 78.233)
        t.append(start + timedelta(hours=i))
        obs.append(max(1.0, base + noise))
        a.append(max(1.0, 0.9 * base + 3 + 0.5 * noise))
        b.append(max(1.0, 1.15 * base - 4 - 0.5 * noise))
        lo.append(max(0.5, 0.8 * base - 3))
        hi.append(1.2 * base + 3)
    return t, obs, a, b, lo, hi


def draw(s, path):
    t, obs, a, b, lo, hi = s
    fig, ax = plt.subplots(figsize=(10, 6), layout="constrained")
    ax.fill_between(t, lo, hi, color="gray", alpha=0.2, label="Station range")
    ax.plot(t, obs, color="black", linewidth=1.5, label="Observation (mean)", zorder=3)
    ax.plot(t, a, linewidth=1.5, label="Model A")
    ax.plot(t, b, linewidth=1.5, label="Model B")
    ax.set_title("Europe: O3 — 2024-01-01 to 2024-01-31 (hourly)", fontsize=14, pad=6, alpha=0.8)
    ax.set_xlabel("Time", fontsize=14)
    ax.set_ylabel("O3 [µg m$^{-3}$]", fontsize=14)
    ax.grid(True, which="major", color="gray", linestyle="-", linewidth=0.3, alpha=0.4)
    ax.grid(True, which="minor", color="gray", linestyle=":", linewidth=0.2, alpha=0.3)
    ax.set_axisbelow(True)
    ax.legend(loc="upper right", fontsize=12, frameon=False, ncol=2)
    ax.tick_params(axis="both", labelsize=12, pad=6)
    fig.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    out = sys.argv[2] if len(sys.argv) > 2 else "/tmp"
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "matplotlib_timeseries.png")
    s = make_series()
    draw(s, path)  # warm-up
    ms = []
    for _ in range(reps):
        t0 = time.perf_counter()
        draw(s, path)
        ms.append((time.perf_counter() - t0) * 1000)
    print("matplotlib_timeseries_png_ms %.2f" % statistics.median(ms))


if __name__ == "__main__":
    main()
