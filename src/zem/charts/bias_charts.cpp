/*
 * Reads a table of point values from a CSV or NetCDF file, drops the rows that cannot be placed or
 * coloured, and draws the rest on a map. Both readers deliver the same BiasTable, so the drawing
 * code does not depend on the file type. The longitude convention is chosen after the rows are
 * filtered and before the scatter. The figure is drawn once and then saved once per requested
 * format.
 */
#include "zem/charts/bias_charts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"
#include "zem/support/io.hpp"

namespace zem::bias_charts {
namespace {

constexpr const char* kName = "plot_bias_from_file";

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

struct BiasTable {
    Table table;
    std::string unit;  // of the bias column; empty when the file gives none
};

BiasTable read_csv_table(const std::string& path) {
    // The reader gets the path without its last four characters, "out/bias.csv" becoming
    // "out/bias", so the caller must have checked the ending first.
    io::ReadResult r = io::read_data(path.substr(0, path.size() - 4), "csv", true);
    BiasTable t{std::move(r.table), ""};
    if (r.units.contains("bias") && r.units["bias"].is_string()) t.unit = r.units["bias"].get<std::string>();
    return t;
}

BiasTable read_netcdf_table(const std::string& path) {
    const Dataset ds = open_netcdf(path);
    BiasTable t{ds.to_table(), ""};
    // The variable's presence is tested before its attributes are read, so a file without it still
    // gives a table here, with an empty unit.
    if (ds.has_data_var("bias")) {
        const Value& attrs = ds["bias"].attrs;
        if (attrs.contains("units") && attrs["units"].is_string()) t.unit = attrs["units"].get<std::string>();
    }
    return t;
}

// Longitudes in the convention that spans less: -180..180 or 0..360.
std::vector<double> narrow_longitudes(std::vector<double> lon) {
    std::vector<double> west = lon, east = lon;
    auto span = [](const std::vector<double>& v) {
        double lo = INFINITY, hi = -INFINITY;
        for (double d : v)
            if (std::isfinite(d)) {
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
        return hi - lo;
    };
    // fmod keeps the sign of its input, so 360 is added and the remainder taken again. For -190:
    // -190 + 180 = -10, then 350, then 350 - 180 = 170. An input of 180 becomes -180.
    for (double& d : west)
        if (std::isfinite(d)) d = std::fmod(std::fmod(d + 180, 360) + 360, 360) - 180;
    for (double& d : east)
        if (std::isfinite(d)) d = std::fmod(std::fmod(d, 360) + 360, 360);
    // A tie goes to -180..180. Points at 170 and -170 span 340 there but only 20 as 170 and 190,
    // so 0..360 is taken. Without finite values both spans are minus infinity, which is also a
    // tie.
    return span(east) < span(west) ? east : west;
}

}  // namespace

void plot_bias_from_file(const std::string& bias_file, const std::string& var, const std::string& output_base,
                         const std::vector<std::string>& save_formats) {
    const chart_style::ChartTheme theme;
    log::frame_start(true, kName);
    BiasTable bt;
    if (ends_with(bias_file, ".csv")) {
        bt = read_csv_table(bias_file);
    } else if (ends_with(bias_file, ".nc")) {
        bt = read_netcdf_table(bias_file);
    } else {
        std::cout << "[ERROR] Could not load bias file: " << bias_file << std::endl;
        return;
    }
    const std::vector<double> lon_all = bt.table["lon_obs"].to_doubles();
    const std::vector<double> lat_all = bt.table["lat_obs"].to_doubles();
    const std::vector<double> bias_all = bt.table["bias"].to_doubles();
    // rows with a missing value are not drawn
    std::vector<double> lon, lat, bias;
    for (std::size_t i = 0; i < bias_all.size(); ++i) {
        // A position must be finite, but a bias is only tested for NaN: an infinite one stays and
        // is left to the colour norm. The three lists grow together, so equal indexes stay one
        // point.
        if (!std::isfinite(lon_all[i]) || !std::isfinite(lat_all[i]) || std::isnan(bias_all[i])) continue;
        lon.push_back(lon_all[i]);
        lat.push_back(lat_all[i]);
        bias.push_back(bias_all[i]);
    }
    // Runs on the kept rows, so a row that is not drawn cannot influence the choice of convention.
    lon = narrow_longitudes(std::move(lon));

    plot::Figure fig({.figsize = std::array<double, 2>{10, 6}});
    plot::Axes& ax = fig.axes();
    ax.set_map();
    const plot::Mappable m = ax.scatter(lon, lat,
                                        {.values = bias,
                                         .cmap = plot::Colormap::by_name("RdBu_r"),
                                         .norm = plot::two_slope_norm(-50, 0, 50)});
    ax.coastlines();
    ax.borders({.color = "black", .linewidth = 0.6, .linestyle = ":"});
    ax.gridlines();
    plot::Colorbar& cb = ax.colorbar(m, {.orientation = "vertical",
                                         .label = bt.unit.empty() ? var + " Bias"
                                                                  : fmt::format("{} Bias ({})", var, bt.unit)});
    cb.set_ticks({-50, -25, 0, 25, 50});
    ax.set_title(fmt::format("Bias exp - {} - region (time_avg)", var));

    const std::string base = fmt::format("{}_region_{}_time_avg_BIAS_exp", output_base, var);
    if (!save_formats.empty()) {
        const std::filesystem::path folder = std::filesystem::path(base).parent_path();
        // A base name without a folder has an empty parent path, and there is then nothing to
        // create.
        if (!folder.empty()) std::filesystem::create_directories(folder);
    }
    for (const std::string& fmt_name : save_formats) {
        const std::string file = base + "." + fmt_name;
        fig.save(file, {.format = fmt_name});
        log::info("Saved bias plot: {}", file);
    }
    log::frame_end(true, kName);
}

}  // namespace zem::bias_charts
