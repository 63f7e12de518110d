#pragma once
// zem::zonal_charts: the zonal cross-section chart. One call draws one
// experiment's zonal-mean field, or a difference of two experiments, as
// filled contours of latitude against pressure or model level, with a
// statistics box and a horizontal colour bar; saves it once per image format
// and closes the figure; and writes the one-row statistics file
// ("<statistics base>.<save_data_format>", zonal_file_bases).
//
// Bad input (no latitude or level coordinate, values that are not 2-D or do
// not fit the coordinates) logs one error line and returns with no image
// and no statistics file; the figure is then left to its owner. Values that
// the level check turns so that the latitudes no longer fit (as many
// latitudes as levels, the other axis of neither length) are a ValueError.
// Errors of the helpers and of the plot and file layers reach the caller.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/plot/figure.hpp"

namespace zem::zonal_charts {

struct plot_zonal_cross_section_args {
    // The longitude-mean field: its coordinates ("lat" or "latitude";
    // "plev" or "level") and dimension names. The surface is drawn at the
    // bottom: the largest pressure or level, or the smallest level of a
    // "level" whose `positive` is "up".
    const Dataset& mod_var;
    // The values to draw (time-mean), expected 2-D over latitude and level.
    const Variable& mod_vals;
    // The full model dataset: source of the latitudes when mod_var has none.
    const Dataset* ds_model;
    // The figure to draw into. Reset (closed) after saving; on an early
    // return or an error it stays with the caller, who destroys it.
    std::unique_ptr<plot::Figure>& fig;
    std::string exp_name;
    std::string variable;
    const Value* config;
    std::string output_base;
    std::string region;
    Timestamp start_date;
    Timestamp end_date;
    std::string time_avg;
    std::optional<std::string> data_type;
    std::optional<std::string> obs_type;
    bool use_collocation;
    std::string plot_file_base;  // used unchanged when it contains "zonal"
    std::vector<std::string> save_plot_formats;
    bool use_burden;
    bool use_normalized_scale;
    bool is_diff_plot;
    bool use_log_scale;
    std::optional<std::string> unit_from;
    std::optional<std::string> unit_to;
    bool should_convert_units;
    bool use_mod = true;  // accepted; not read
    bool debug = false;
};

void plot_zonal_cross_section(const plot_zonal_cross_section_args& args);

// The bases of a zonal chart's images and of its statistics file. A given
// `plot_file_base` that contains "zonal" is the image base, and the
// statistics base is it with "_zonal" -> "_zonal_stats" in its file name
// (folders are never rewritten). Else both are built by
// map_plots::get_plot_file_base with the kind "zonal" and "zonal_stats" in
// the place of "map" (out/run_exp1_map_O3 -> out/run_exp1_zonal_O3 and
// out/run_exp1_zonal_stats_O3), the other fields as they are; without an
// output base, "<output_base>_<variable>_<time_avg>_zonal" and
// "..._zonal_stats".
struct ZonalFileBases {
    std::string image, stats;
};
ZonalFileBases zonal_file_bases(const plot_zonal_cross_section_args& args);

}  // namespace zem::zonal_charts
