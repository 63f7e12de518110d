#pragma once
// The part of zem::map_plots that the maps and the zonal cross-section
// share: plot file names, saving, display texts of experiments, variables
// and units, scale factors, and the ticks and levels of colour bars.
//
// It sits below both map_plots and zonal_charts (map_plots.hpp includes it;
// zonal_charts includes only this header), so the two never include each
// other.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/plot/figure.hpp"

namespace zem::map_plots {

// Experiment name -> its model datasets (keyed by file start date), in the
// order the driver inserted the experiments. Readers take the first dataset
// of an experiment.
using model_reader::DatasetsByExp;

// A date handed to a map function: none, a text ("%Y-%m-%d" or "%Y%m%d",
// a time of day allowed after the date) or a Timestamp.
using DateArg = std::variant<std::monostate, std::string, Timestamp>;

// The date of a DateArg; none for none and for a text that is not a date.
std::optional<Timestamp> to_timestamp(const DateArg& d);
// "%Y%m%d" of a DateArg; "" for none or a text that is not a date.
std::string date_compact(const DateArg& d);

// `name` made one safe path component for a file name: "/", NUL and other
// control characters, and the glob characters "*", "?", "[", "]" become
// "_"; "." and ".." become "_". Empty stays empty (callers leave empty
// fields out).
std::string safe_name_component(const std::string& name);

// The field of `variable` in a model dataset: the variable of that name,
// else the model, user or observation name of a variable string, else the
// only numeric data variable with two or more dimensions; null otherwise.
const Variable* find_field(const Dataset& ds, const std::string& variable);

// ---------------------------------------------------------------------------
// File names

struct construct_map_filename_args {
    std::string output_base;
    std::string model = "";
    std::string region = "";
    std::string station_suffix = "";  // accepted; not part of the name
    std::string variable = "";
    DateArg start_date = {};
    DateArg end_date = {};
    std::string time_avg = "";
    std::optional<std::string> obs_type = std::nullopt;
    std::vector<std::string> experiments = {};
    std::string plot_type = "";
    bool is_diff = false;
    bool use_collocation = false;
    bool use_log_scale = false;
    bool use_normalized_scale = false;
    const Value* config = nullptr;
};
// "<output_base>_<model>_<obs_type>_<region>_<variable>_<sdate>-<edate>_
// <time_avg>_<plot_type>_<exp1>[_vs_<exp2>...][_log][_norm]", dates as
// "%Y%m%d"; empty fields are left out with their "_", every field is one
// safe path component (the folders of `output_base` stay as they are). No
// extension; callers append "." + format or "_pub." + format.
std::string construct_map_filename(const construct_map_filename_args& args);

struct get_plot_file_base_args {
    std::string output_base;
    const Value* config = nullptr;
    std::string region = "";
    std::string variable = "";
    std::string time_avg = "";
    DateArg start_date = {};
    DateArg end_date = {};
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> obs_type = std::nullopt;
    bool use_collocation = false;
    bool use_tavg = false;
    std::string exp_name = "";
    std::optional<std::vector<std::string>> experiments = std::nullopt;
};
// "<output_base>_<exp>_<kind>_<variable>_<region>_<time_avg>_<sdate>-<edate>"
// (empty fields left out, each one safe path component; the folders of
// `output_base` stay as they are). Empty when `output_base` is empty.
// The kind ("map"; "zonal" and "zonal_stats" for a zonal section's images
// and statistics) is a field of its own, put in as the name is built: a
// field's own text is never rewritten, so that bases, experiments or
// variables whose names differ ("o3_map", "o3-map") never share a name.
std::string get_plot_file_base(const get_plot_file_base_args& args, std::string_view kind = "map");

// Saves `fig` once per format as "<base>.<fmt>" ("<base>_pub.<fmt>" with
// `publication_style`), cropped, at style::get_plot_dpi(config, fmt),
// creating the folder. `suffix` is accepted for the callers' sake and not
// appended. Logs "Saved <label>: <path>" per file. The figure stays open.
// Errors (an unknown format, an unwritable folder) are thrown.
void _save_plot_file(plot::Figure& fig, const std::string& base, const std::string& suffix,
                     const std::vector<std::string>& save_plot_formats, bool publication_style,
                     const Value* config, const std::string& label);

// ---------------------------------------------------------------------------
// Display texts

// The display label of an experiment: config "exp_labels" (comma-separated,
// items stripped, empty items dropped) paired by position with config
// "experiments" (a list or comma-separated text); the name itself when it
// has no label.
std::string _get_experiment_label(const std::string& exp, const Value* config);

// "O3" -> "O$_3$", "NO2" -> "NO$_2$", "PM2.5" -> "PM$_{2.5}$", "PM10" ->
// "PM$_{10}$"; other names unchanged.
std::string format_variable_name(const std::string& variable);

// The unit's display text, as style::format_unit_scientific; none or "" -> "".
std::string format_unit_scientific(const std::optional<std::string>& unit);

// ---------------------------------------------------------------------------
// Scale factors: one rule for all three. The factor is the power of ten
// 10^k that puts the NaN-aware 99th percentile of |values| into (10, 100];
// 1.0 when there is no valid (finite, non-zero) value.

struct calculate_unified_scaling_factor_from_experiments_args {
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    std::vector<std::string> experiments = {};
    std::string variable = "";
    const Table* station_timeseries_obs = nullptr;  // collocated table or none
    const Value* config = nullptr;
    std::string region = "";
    std::optional<std::string> obs_type = std::nullopt;
    bool use_collocation = false;
    bool debug = false;
};
// Pools the variable of the first dataset of every listed experiment and,
// when given, the "<variable>_obs" and "<variable>_<exp>" columns of the
// collocated table. None when nothing could be pooled.
std::optional<double> calculate_unified_scaling_factor_from_experiments(
    const calculate_unified_scaling_factor_from_experiments_args& args);

// The factor of the values of all arrays together.
double calculate_unified_scaling_factor_from_data(const std::vector<std::span<const double>>& arrays,
                                                  const std::string& variable, bool debug = false);

// The factor that brings `values` onto about 0..100.
double _get_scaling_factor_for_normalization(std::span<const double> values, const std::string& variable,
                                             bool debug = false);

// ---------------------------------------------------------------------------
// Colour-bar ticks and levels

// The fixed 0..100 scale of normalised plots.
struct NormalizedScaleTicks {
    std::vector<double> major;   // 0, 20, ..., 100
    std::vector<double> levels;  // 0, 5, ..., 100
    std::vector<double> minor;   // 0, 10, ..., 100
    double vmin = 0.0;
    double vmax = 100.0;
};
NormalizedScaleTicks _get_normalized_scale_ticks_and_contours();

struct ColorbarTicks {
    std::vector<double> major;
    std::optional<std::vector<double>> minor;  // none without minor ticks
    std::vector<double> levels;                // contour level edges, at least two, rising strictly
    double vmin_adj = 0.0;
    double vmax_adj = 1.0;
};

struct _calculate_colorbar_ticks_and_levels_args {
    double vmin;
    double vmax;
    bool show_minor_ticks = true;
    bool publication_mode = false;
    int target_num_ticks = 5;
};
// Nice steps (1, 2, 2.5, 5 x 10^k) with about `target_num_ticks` major
// ticks; the bounds widened to multiples of the step; levels at a quarter
// of the step (an eighth in publication mode); minor ticks at half the
// step. Equal or non-finite bounds still give at least two rising levels.
ColorbarTicks _calculate_colorbar_ticks_and_levels(const _calculate_colorbar_ticks_and_levels_args& args);

struct _format_colorbar_label_and_ticks_args {
    plot::Colorbar& cbar;
    double vmin;
    double vmax;
    std::span<const double> mod_vals = {};
    std::string variable = "";
    std::string unit_label = "";  // already formatted
    std::vector<double> contour_levels = {};
    std::optional<std::vector<double>> minor_tick_positions = std::nullopt;
    std::vector<double> tick_positions_temp = {};
    bool use_log_scale = false;
    bool use_normalized_scale = false;
    std::optional<double> scale_factor_for_label = std::nullopt;
    bool debug = false;
};
// Label "<display variable> [<unit_label>]" (" (×10⁻ᵏ)" added for a scale
// factor other than 1), major ticks at `tick_positions_temp`, minor ticks
// at `minor_tick_positions`.
void _format_colorbar_label_and_ticks(const _format_colorbar_label_and_ticks_args& args);

}  // namespace zem::map_plots
