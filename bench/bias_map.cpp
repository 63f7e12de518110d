// Time to draw and save the bias map of a 300-station Europe table (0..360
// longitudes) with plot_bias_from_file as a 150-dpi PNG, once the region's
// coastlines are cached; optionally without coastlines and borders, for a
// comparison with a peer that cannot draw them offline.
// Usage: bias_map <table.csv> <output folder> [repetitions] [on|off]
// "off" draws the same map through the plot layer without coastlines and
// borders. Prints "median_ms <value>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zem/charts/bias_charts.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/support/io.hpp"

namespace {

// The bias map without coastlines and borders.
void bare_map(const zem::Table& t, const std::string& path) {
    using namespace zem::plot;
    std::vector<double> lon = t["lon_obs"].to_doubles();
    for (double& d : lon)
        if (d > 180) d -= 360;
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.set_map();
    Mappable m = ax.scatter(lon, t["lat_obs"].to_doubles(),
                            {.values = t["bias"].to_doubles(), .cmap = Colormap::by_name("RdBu_r"),
                             .norm = two_slope_norm(-50, 0, 50)});
    ax.gridlines();
    ax.colorbar(m, {.label = "O3 Bias"}).set_ticks({-50, -25, 0, 25, 50});
    ax.set_title("Bias exp - O3 - region (time_avg)");
    fig.save(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bias_map <table.csv> <output folder> [repetitions]\n");
        return 2;
    }
    const std::string table = argv[1], out = argv[2];
    const int reps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
    const bool features = argc <= 4 || std::string(argv[4]) != "off";
    zem::plot::set_style_param("savefig.dpi", 150);
    const std::string base = out + "/zem";
    auto draw = [&] {
        if (features) {
            zem::bias_charts::plot_bias_from_file(table, "O3", base, {"png"});
        } else {
            const zem::io::ReadResult r = zem::io::read_data(table.substr(0, table.size() - 4), "csv");
            bare_map(r.table, base + "_bare.png");
        }
    };
    draw();  // fills the coastline cache
    std::vector<double> ms;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        draw();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("median_ms %.1f\n", ms[ms.size() / 2]);
    return 0;
}
