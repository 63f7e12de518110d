// Time to draw and save a publication-style scatter plot of 100,000 pairs
// (density colouring, colour bar, 1:1 and fit lines, statistics box) as a
// 150-dpi PNG through scatter_charts::_create_scatter_plot.
// Usage: scatter_plot [repetitions] [output folder]
// Prints "zem_scatter_png_ms <median>"; bench/scatter_taylor_vs_matplotlib.sh
// runs it beside the same figure drawn by matplotlib.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/base/log.hpp"
#include "zem/base/time.hpp"
#include "zem/charts/scatter_charts.hpp"

namespace {

// The same deterministic pairs as bench/scatter_taylor_matplotlib.py.
void make_pairs(std::vector<double>& obs, std::vector<double>& mod) {
    // This count is fixed while the command line sets only the repetitions, so timings from
    // different runs describe the same amount of drawing.
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        // The fractional part of multiples of this constant fills [0, 1) evenly without a random
        // generator: i = 1 gives 0.618 and i = 2 gives 0.236.
        const double u = std::fmod(i * 0.6180339887498949, 1.0);
        const double w = std::sin(i * 12.9898) * std::cos(i * 78.233);
        // Squaring u crowds the pairs towards the low end, so the density colouring has dense and
        // sparse areas to show. Half of the pairs have u below 0.5 and so a base value below 35.
        // With w between -1 and 1, o stays between 12 and 88.
        const double o = 20 + 60 * u * u + 8 * w;
        obs.push_back(o);
        // The model follows the observation with slope 0.9 and offset 4, plus a scatter of at most
        // 10 either way, which keeps the fit line distinct from the 1:1 line.
        mod.push_back(0.9 * o + 4 + 10 * std::sin(i * 3.7) * std::cos(i * 1.3));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zem;
    // atoi gives 0 for text that is not a number, and the lower bound of 1 then keeps ms from
    // being empty when the median is read.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    log::set_level(log::Level::error);
    std::vector<double> obs, mod;
    make_pairs(obs, mod);
    const Value config = {{"dpi", 150}};
    // The call takes the address of config and the lambda captures by reference, so obs, mod,
    // config and dir must stay alive and unchanged while draw is in use.
    auto draw = [&] {
        scatter_charts::_create_scatter_plot({.ref_data = obs,
                                              .exp_data = mod,
                                              .ref_label = "OBS",
                                              .exp_label = "exp1",
                                              .variable = "O3",
                                              .unit = "ug/m3",
                                              .config = &config,
                                              .plot_file_base = (dir / "zem_scatter").string(),
                                              .save_plot_formats = {"png"},
                                              .publication_style = true,
                                              .use_log_scale = false,
                                              .use_normalized_scale = false,
                                              .use_burden = false,
                                              .region = "EU",
                                              .start_date = *make_timestamp(2018, 1, 1),
                                              .end_date = *make_timestamp(2018, 12, 31),
                                              .time_avg = std::string("daily")});
    };
    draw();  // warm-up: fonts, PLplot driver
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        draw();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even number of repetitions this is the upper of the two middle values: with 10 runs
    // it prints ms[5], the sixth smallest.
    std::printf("zem_scatter_png_ms %.2f\n", ms[ms.size() / 2]);
    return 0;
}
