// Time to draw and save a Europe bias map (300 coloured stations, coastlines,
// dotted borders, labelled grid lines, colour bar) as a PNG of 150 dpi (or
// the resolution given), once the region's coastlines are cached. Target
// (150 dpi): under 300 ms.
// Usage: plot_map [repetitions] [output folder] [dpi]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"

namespace {

using namespace zem::plot;

void draw(const std::vector<double>& lon, const std::vector<double>& lat, const std::vector<double>& bias,
          const std::string& path, double dpi) {
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.set_map({.extent = std::array<double, 4>{-25, 45, 30, 72}});
    Mappable m = ax.scatter(lon, lat, {.values = bias, .cmap = Colormap::by_name("RdBu_r"),
                                       .norm = two_slope_norm(-50, 0, 50), .zorder = 3});
    ax.coastlines();
    ax.borders();
    ax.gridlines();
    ax.colorbar(m, {.label = "O3 Bias (µg m$^{-3}$)"});
    ax.set_title("Bias exp - O3 - region (time_avg)");
    fig.save(path, {.dpi = dpi, .bbox_tight = true});
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    const double dpi = argc > 3 ? std::atof(argv[3]) : 150;
    const std::string path = (dir / "zem_map.png").string();
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> lon, lat, bias;
    for (int i = 0; i < 300; ++i) {
        lon.push_back(-10 + 45 * u(rng));
        lat.push_back(36 + 32 * u(rng));
        bias.push_back(25 * std::sin(lon.back() / 8.0) + 20 * (u(rng) - 0.5));
    }
    const auto c0 = std::chrono::steady_clock::now();
    draw(lon, lat, bias, path, dpi);  // takes the coastlines out (or reads the cache)
    const double first = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        draw(lon, lat, bias, path, dpi);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("zem_plot_map_first_ms %.2f\nzem_plot_map_cached_png_ms %.2f (target: under 300)\n", first, median);
    return dpi != 150 || median < 300 ? 0 : 1;
}
