#pragma once
// zem::scatter_charts: scatter plots of model experiments against a
// reference, for surface fields and burdens, on linear and logarithmic axes.
//
// Two modes, fixed for one call of plot_scatter_experiments:
//   collocation  use_collocation true and ref_exp "OBS": the observation
//                column "<variable>_obs" of the collocated table against each
//                "<variable>_<experiment>" column, paired row by row after
//                dropping rows where either value is missing; never converted.
//   comparison   every other call: the field of each experiment against the
//                field of the reference experiment, paired cell by cell on
//                the same grid, converted from the model unit to the
//                configuration's "unit_to" where the two differ.
//
// Every experiment gets a linear plot and, with the configuration's
// "use_log_scale", a logarithmic one, each written once per format of
// "save_plot_format" as "<base>.<fmt>" (or "<base>_pub.<fmt>" in publication
// style), the base coming from map_plots::construct_map_filename. A
// publication-style plot sets the process-wide text style and leaves it set.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/data/table.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::scatter_charts {

using model_reader::DatasetsByExp;

// (unit_from, unit_to) pairs whose conversion adds an offset rather than a
// factor; exact, case-sensitive texts. A logarithmic pass leaves such a
// conversion out.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> _ADDITIVE_UNIT_PAIRS = {{
    {"K", "degC"},
    {"degC", "K"},
    {"K", "°C"},
    {"°C", "K"},
    {"K", "celsius"},
    {"celsius", "K"},
    {"K", "c"},
    {"c", "K"},
}};
bool is_additive_unit_pair(std::string_view unit_from, std::string_view unit_to);

struct plot_scatter_experiments_args {
    std::vector<std::string> experiments;  // required; empty names are dropped
    // required: "OBS" (collocation) or an experiment name; none or blank
    // gives "OBS" (collocation) or the last experiment (comparison)
    std::optional<std::string> ref_exp;
    Value exp_labels;  // required; accepted and not read (labels come from map_plots)
    std::string variable;  // required
    const Value& config;   // required; only read
    std::string output_base;  // required
    std::string region;       // required
    // lat_min, lat_max, lon_min, lon_max (degrees); applied to model fields
    std::optional<std::vector<double>> region_bounds = std::nullopt;
    std::optional<Timestamp> start_date = std::nullopt;
    std::optional<Timestamp> end_date = std::nullopt;
    std::optional<std::string> time_avg = std::nullopt;
    std::optional<std::string> data_type = std::nullopt;  // accepted and not read
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    const Table* station_timeseries_obs = nullptr;  // the collocated table
    bool use_collocation = false;
    bool use_burden = false;
    bool debug = false;
    // The unit the collocated file names for each column of
    // station_timeseries_obs ({column: unit}): the axes name the unit the
    // columns drawn together share, none where they differ. Empty: the
    // unit is looked up as the configuration and the catalogue give it.
    Value values_units = Value::object();
};
// Draws and saves the scatter plots of one call (see the top of this file).
// Missing input ends the call with an "EXIT: " line; failures of the unit
// lookups, conversions and drawing reach the caller.
void plot_scatter_experiments(const plot_scatter_experiments_args& args);

// The extraction's arguments, the same for every chart module.
using _extract_experiment_data_args = chart_data::extract_experiment_data_args;
// The experiment's field (first dataset), reduced to one layer (first
// "level", last "plev", or with use_burden the sum over the vertical),
// averaged over "time", cut to the region box, flattened without NaN.
// None when the experiment, its datasets or the variable are missing, or on
// any failure (logged). May be empty.
std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args& args);

// Observation values ("<variable>_obs", else the column named `variable`) of
// the collocated table's rows inside the region box, without NaN; none when
// there is no table, no column, no valid value, or on a failure (logged).
std::optional<std::vector<double>> _extract_observation_data(const Table* station_timeseries_obs,
                                                             const std::string& variable,
                                                             const std::optional<std::vector<double>>& region_bounds,
                                                             bool debug = false);

struct _create_scatter_plot_args {
    std::vector<double> ref_data;  // required
    std::vector<double> exp_data;  // required, same length
    std::string ref_label;         // required
    std::string exp_label;         // required
    std::string variable;          // required
    std::string unit;              // required; may be empty
    const Value* config;           // required; may be none
    std::string plot_file_base;    // required
    std::vector<std::string> save_plot_formats;  // required
    bool publication_style;        // required
    bool use_log_scale;            // required
    bool use_normalized_scale;     // required
    bool use_burden;               // required
    std::string region;            // required
    std::optional<Timestamp> start_date;  // required
    std::optional<Timestamp> end_date;    // required
    std::optional<std::string> time_avg;  // required; may be none
    std::optional<double> unified_scale_factor = std::nullopt;
    std::optional<std::pair<double, double>> unified_axis_range = std::nullopt;
    bool use_collocation = false;
    bool debug = false;
};
// Checks, scales and (logarithmic mode) transforms the pairs, computes R,
// slope, intercept, RMSE and bias, draws one square figure and saves it once
// per format. ValueError when the arrays differ in length; two empty arrays
// or no positive pair in logarithmic mode skip the plot with a warning.
// The pairs are taken over (drawn where they stand, unless scaled).
void _create_scatter_plot(_create_scatter_plot_args args);

// Point density of each pair (x[i], y[i]): the count of its own cell in a
// 50 x 50 histogram whose bins span each axis's range.
std::vector<double> _density_of_pairs(std::span<const double> x, std::span<const double> y);

// Axis range over the 1st..99th percentiles of `values` (NaN ignored),
// rounded outwards to whole multiples of the span's order of magnitude, with
// a 5 % margin; a zero span is left unrounded and without margin.
std::pair<double, double> _rounded_axis_range(std::vector<double> values);

// Plain scatter plot of "<var>_mod" against "<var>_obs" of a pair table
// (".csv" or ".nc"), saved as "<output_base>_region_<var>_time_avg_SCATTER_exp.<fmt>".
// Another file ending prints "[ERROR] Could not load scatter file: <file>"
// on standard output; other failures reach the caller.
void plot_scatter_from_file(const std::string& scatter_file, const std::string& var,
                            const std::string& output_base,
                            const std::vector<std::string>& save_formats = {"png", "pdf"});

}  // namespace zem::scatter_charts
