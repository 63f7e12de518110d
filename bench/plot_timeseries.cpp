// Time to draw and save the station time-series figure (one month of hourly
// values: 3 lines, a band, a legend, date axis) as a PNG of 150 dpi (or
// the resolution given).
// Usage: plot_timeseries [repetitions] [output folder] [dpi]
// Prints "zem_plot_timeseries_png_ms <median>"; bench/plot_vs_matplotlib.sh
// runs it beside the same figure drawn by matplotlib.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/plot/figure.hpp"

namespace {

using namespace zem::plot;

// The same deterministic series as bench/plot_timeseries_matplotlib.py.
struct Series {
    // The six vectors run in step: index i is the same hour in each.
    std::vector<zem::Timestamp> t;
    std::vector<double> obs, a, b, lo, hi;
};

Series make_series() {
    Series s;
    const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    // 31 days of 24 hours give 744 points, hour 0 being midnight on 1 January 2024.
    for (int i = 0; i < 24 * 31; ++i) {
        const double d = i / 24.0;
        // A daily wave of ±12 peaks at i = 15, where (i - 9) / 24 is a quarter turn; a weekly one
        // of ±8 is added, so base stays between 10 and 50.
        const double base = 30 + 12 * std::sin(2 * M_PI * (i - 9) / 24.0) + 8 * std::sin(2 * M_PI * d / 7.0);
        // Pseudo-noise of at most 4 either way, computed from i alone, so every run draws the same
        // curves without a random seed.
        const double noise = 4 * std::sin(i * 12.9898) * std::cos(i * 78.233);
        s.t.push_back(zem::Timestamp{start} + std::chrono::hours{i});
        s.obs.push_back(std::max(1.0, base + noise));
        s.a.push_back(std::max(1.0, 0.9 * base + 3 + 0.5 * noise));
        s.b.push_back(std::max(1.0, 1.15 * base - 4 - 0.5 * noise));
        // The band reaches at least 5 below and above base, more than the noise of 4, so the
        // observation line stays inside it: a base of 30 gives 21 to 39.
        s.lo.push_back(std::max(0.5, 0.8 * base - 3));
        s.hi.push_back(1.2 * base + 3);
    }
    return s;
}

// Builds a new figure on each call, so the time main measures covers setting it up, drawing and
// writing the PNG.
void draw(const Series& s, const std::string& path, double dpi) {
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.fill_between(s.t, s.lo, s.hi, {.color = "gray", .alpha = 0.2, .label = "Station range"});
    ax.plot(s.t, s.obs, {.color = "black", .linewidth = 1.5, .label = "Observation (mean)", .zorder = 3});
    ax.plot(s.t, s.a, {.linewidth = 1.5, .label = "Model A"});
    ax.plot(s.t, s.b, {.linewidth = 1.5, .label = "Model B"});
    ax.set_title("Europe: O3 — 2024-01-01 to 2024-01-31 (hourly)", {.fontsize = 14, .pad = 6, .alpha = 0.8});
    ax.set_xlabel("Time", {.fontsize = 14});
    ax.set_ylabel("O3 [µg m$^{-3}$]", {.fontsize = 14});
    ax.grid(true, {.which = "major", .color = "gray", .linestyle = "-", .linewidth = 0.3, .alpha = 0.4});
    ax.grid(true, {.which = "minor", .color = "gray", .linestyle = ":", .linewidth = 0.2, .alpha = 0.3});
    ax.set_axisbelow(true);
    ax.legend({.loc = "upper right", .fontsize = 12, .frameon = false, .ncol = 2});
    ax.tick_params({.axis = "both", .labelsize = zem::Value(12), .pad = 6});
    fig.save(path, {.dpi = dpi, .bbox_tight = true});
}

}  // namespace

int main(int argc, char** argv) {
    // At least one run, since the median below reads ms[ms.size() / 2]; text that is no number
    // gives 0 and so becomes 1.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    const double dpi = argc > 3 ? std::atof(argv[3]) : 150;
    const std::string path = (dir / "zem_timeseries.png").string();
    const Series s = make_series();
    draw(s, path, dpi);  // warm-up: fonts, PLplot driver
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        draw(s, path, dpi);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // The median is read by position, so the times must be sorted first; an even count takes the
    // upper of the two middle runs, index 10 of 20.
    std::sort(ms.begin(), ms.end());
    std::printf("zem_plot_timeseries_png_ms %.2f\n", ms[ms.size() / 2]);
    return 0;
}
