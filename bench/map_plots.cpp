// Time to draw and save, as 150-dpi PNGs:
//   surface: a Europe surface map of a global 0.25-degree field (1440 x 721)
//            with coastlines, borders and colour bar, through map_plots::plot_surface_map;
//   zonal:   a 0.25-degree zonal section (721 latitudes x 37 pressure levels) with its
//            colour bar, through zonal_charts::plot_zonal_cross_section.
// Usage: map_plots surface|zonal [repetitions] [output folder]
// Prints "zem_<mode>_png_ms <median>"; bench/map_plots_vs_cartopy.sh runs it beside
// the same figures drawn by cartopy and matplotlib.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/base/log.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/charts/zonal_charts.hpp"

namespace {

using namespace zem;

// The same field as bench/map_plots_peer.py.
double field(double lat, double lon) {
    // Degrees to radians. With cosines and sines no larger than 1, the sum stays between 5 and 75,
    // so it is positive everywhere.
    const double r = M_PI / 180;
    return 40 + 25 * std::cos(lat * r) * std::sin(lon * r * 3) + 10 * std::cos(lat * r * 4) * std::cos(lon * r * 2);
}

// Evenly spaced coordinates, each worked out from its index instead of by adding steps up, so
// rounding errors do not build up along the axis. A negative step gives a descending axis: from 90
// by -0.25, the last of 721 values is 90 - 0.25 * 720 = -90.
std::vector<double> grid(double from, double step, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(from + step * i);
    return v;
}

// Runs f once untimed and then reps times on a steady clock. reps must be at least 1, since the
// result is read from the sorted times by index; main sees to that.
template <class F>
double median_ms(int reps, F&& f) {
    f();  // warm-up: fonts, coastlines, PLplot driver
    std::vector<double> ms;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // For an even count this is the upper of the two middle times: with 10 runs, the sixth
    // shortest.
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "surface";
    // atoi gives 0 for text that is not a number, which max raises to 1, so median_ms has at least
    // one time to pick from.
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    const std::filesystem::path dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir);
    log::set_level(log::Level::error);
    const Value config = {{"dpi", 150}};
    if (mode == "surface") {
        // The longitudes end at 359.75, one step short of repeating the first meridian.
        const std::vector<double> lat = grid(90, -0.25, 721), lon = grid(0, 0.25, 1440);
        std::vector<double> v;
        v.reserve(lat.size() * lon.size());
        // Latitude is the outer loop and longitude the inner one, to match the dimension order
        // (time, lat, lon) given to the variable below; the single time step adds no further
        // values.
        for (double la : lat)
            for (double lo : lon) v.push_back(field(la, lo));
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<Timestamp>{*make_timestamp(2018, 1, 1)}));
        ds.set_coord("lat", Variable("lat", lat));
        ds.set_coord("lon", Variable("lon", lon));
        ds.set_data_var("O3", Variable(std::vector<std::string>{"time", "lat", "lon"},
                                       std::vector<std::size_t>{1, lat.size(), lon.size()}, v,
                                       Value{{"units", "ug/m3"}}));
        map_plots::DatasetsByExp data;
        // The outer key has to match the name listed in experiments below.
        data["exp1"][{*make_timestamp(2018, 1, 1), "exp1_20180101_O3.nc"}] = ds;
        const double ms = median_ms(reps, [&] {
            // The region runs from -25 to 45 degrees east while the field's axis starts at 0, so
            // its western part lies at the far end of that axis, from 335 on.
            map_plots::plot_surface_map({.datasets_mod_by_exp = &data, .config = &config, .region = "EU",
                                         .variable = "O3", .output_base = (dir / "zem").string(),
                                         .save_plot_formats = {"png"}, .region_bounds = {35, 72, -25, 45},
                                         .experiments = {"exp1"}});
        });
        std::printf("zem_surface_png_ms %.2f\n", ms);
    } else {
        const std::vector<double> lat = grid(90, -0.25, 721);
        const std::vector<double> plev = {1000, 975, 950, 925, 900, 875, 850, 825, 800, 775, 750, 700, 650,
                                          600,  550, 500, 450, 400, 350, 300, 250, 225, 200, 175, 150, 125,
                                          100,  70,  50,  30,  20,  10,  7,   5,   3,   2,   1};
        std::vector<double> v;
        // Levels are the outer loop, as in the dimensions (plev, lat) of vals. The factor grows as
        // pressure falls: 1 at 1000 hPa, 3 at 100 and 7 at 1. At longitude 0 the field lies
        // between 30 and 50, so the section spans 30 to 350.
        for (double p : plev)
            for (double la : lat) v.push_back(field(la, 0) * (1 + 2 * std::log10(1000 / p)));
        // Holds the two axes only; the values go separately in vals, whose shape must agree with
        // them.
        Dataset mv;
        mv.set_coord("plev", Variable("plev", plev, Value{{"units", "hPa"}}));
        mv.set_coord("lat", Variable("lat", lat));
        const Variable vals(std::vector<std::string>{"plev", "lat"}, std::vector<std::size_t>{plev.size(), lat.size()}, v);
        const double ms = median_ms(reps, [&] {
            // A new figure for every run, so the time to set it up is part of the measurement.
            auto fig = std::make_unique<plot::Figure>(plot::figure_args{.figsize = std::array<double, 2>{12, 8}});
            zonal_charts::plot_zonal_cross_section(
                {.mod_var = mv, .mod_vals = vals, .ds_model = nullptr, .fig = fig, .exp_name = "exp1",
                 .variable = "O3", .config = &config, .output_base = (dir / "zem").string(), .region = "Globe",
                 .start_date = *make_timestamp(2018, 1, 1), .end_date = *make_timestamp(2018, 12, 31),
                 .time_avg = "monthly", .data_type = "mod", .obs_type = std::nullopt, .use_collocation = false,
                 .plot_file_base = "", .save_plot_formats = {"png"}, .use_burden = false,
                 .use_normalized_scale = false, .is_diff_plot = false, .use_log_scale = false,
                 .unit_from = "ug/m3", .unit_to = std::nullopt, .should_convert_units = false});
        });
        std::printf("zem_zonal_png_ms %.2f\n", ms);
    }
    return 0;
}
