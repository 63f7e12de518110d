#pragma once
// zem::taylor_charts: Taylor diagrams of model experiments against the
// observations of a collocated table.
//
// One diagram per call places every experiment by its standard deviation
// (radius), its correlation with the observations (angle, arccos r) and,
// through the arcs of equal centred RMS difference, the centred RMS
// difference from the observations, whose own standard deviation is the
// reference arc: that of the observations every experiment is paired with;
// where the experiments are paired with different observations (stations or
// times one of them lacks), each experiment's standard deviation and
// difference are divided by the standard deviation of its own observations
// and the reference is 1 (the radius axis and one log line say so).
// Observations and experiments are columns of one table
// ("<variable>_obs", "<variable>_<experiment>"), paired row by row and never
// converted. The diagram is written once per format of "save_plot_format" as
// "<base>.<fmt>" (or "<base>_pub.<fmt>" in publication style), the base
// coming from map_plots::construct_map_filename. A publication-style diagram
// sets the process-wide text style and leaves it set.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/data/table.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::taylor_charts {

using model_reader::DatasetsByExp;

// The Taylor statistics of one experiment against the observations.
struct TaylorStats {
    double std = 0;          // population standard deviation of the experiment's values
    double correlation = 0;  // Pearson correlation with the observations
    double crmse = 0;        // centred root-mean-square difference
    double bias = 0;         // experiment mean minus observation mean
    double ref_std = 0;      // population standard deviation of the observations it is paired with
    std::int64_t n_points = 0;
    std::string label;       // display label, set by plot_taylor_experiments
};

struct plot_taylor_experiments_args {
    std::vector<std::string> experiments;  // required; empty names are dropped
    std::optional<std::string> ref_exp;    // required; must be "OBS"
    Value exp_labels;                      // required; accepted and not read
    std::string variable;                  // required
    const Value& config;                   // required; only read
    std::string output_base;               // required
    std::string region;                    // required
    // lat_min, lat_max, lon_min, lon_max (degrees); applied to the table's rows
    std::optional<std::vector<double>> region_bounds = std::nullopt;
    std::optional<Timestamp> start_date = std::nullopt;
    std::optional<Timestamp> end_date = std::nullopt;
    std::optional<std::string> time_avg = std::nullopt;
    std::optional<std::string> data_type = std::nullopt;  // accepted and not read
    const DatasetsByExp* datasets_mod_by_exp = nullptr;    // must hold an entry; otherwise not read
    const Table* station_timeseries_obs = nullptr;         // the collocated table
    bool use_collocation = false;                          // must be true
    bool use_burden = false;
    bool debug = false;
    // The unit the collocated file names for each column of
    // station_timeseries_obs ({column: unit}): the axes name the unit the
    // columns drawn together share, none where they differ. Empty: the
    // unit is looked up as the configuration and the catalogue give it.
    Value values_units = Value::object();
};
// Draws and saves the Taylor diagram of one call (see the top of this file).
// Calls outside collocation mode warn and return; missing input ends the
// call with an "EXIT: " line; an experiment without a column or a valid
// pair is skipped. Failures of the unit check, the naming and the drawing
// reach the caller.
void plot_taylor_experiments(const plot_taylor_experiments_args& args);

// The statistics of one experiment from paired, NaN-free arrays; none
// (logged) when the lengths differ or the computation fails. A constant
// series gives a NaN correlation.
std::optional<TaylorStats> _calculate_taylor_statistics(const std::vector<double>& ref_data,
                                                        const std::vector<double>& exp_data,
                                                        const std::string& exp_name, bool debug = false);

struct _create_taylor_diagram_args {
    std::vector<TaylorStats> taylor_stats;        // required; position picks colour and marker
    double ref_std;                               // required: standard deviation of the observations
    std::string variable;                         // required
    std::string unit;                             // required; may be empty
    const Value* config;                          // required; may be none
    std::string plot_file_base;                   // required
    std::vector<std::string> save_plot_formats;   // required
    bool publication_style;                       // required
    bool use_burden;                              // required
    std::string region;                           // required
    std::optional<Timestamp> start_date;          // required
    std::optional<Timestamp> end_date;            // required
    std::optional<std::string> time_avg;          // required; may be none
    bool debug = false;
    // The records' std and crmse are each divided by the standard deviation
    // of their own observations, and `ref_std` is 1: the radius axis says so.
    bool normalised = false;
};
// Draws the diagram of every record against the observations and saves it
// once per format; catches nothing.
void _create_taylor_diagram(const _create_taylor_diagram_args& args);

// Radial ticks of a diagram whose outer radius is `plot_max_std`: the
// multiples of a step of 1, 2 or 5 times a power of ten up to the radius,
// three to seven of them (nearest five); none without a positive, finite
// radius.
std::vector<double> _radial_ticks(double plot_max_std);

// A value with three significant digits: in fixed point from 1e-3 to below
// 1e5 (whole numbers of more digits in full), else as a mantissa with two
// decimals times its power of ten ("3.30$\times10^{11}$").
std::string _three_digits(double value);

// The power of ten that the radius labels of a diagram with outer radius
// `plot_max_std` share, as the scatter charts' axes do: the radius's own
// from 1e5 and below 1e-3, else 0 (numbers written in full).
int _radial_exponent(double plot_max_std);

// The arc of equal centred RMS difference `level` around the reference
// point at radius `ref_std`: per angle of `n_angles` spanning 0..pi, the
// experiment standard deviation on the arc (the larger root), NaN where there
// is none or it lies outside 0..plot_max_std.
std::vector<double> _crmse_arc(double ref_std, double level, double plot_max_std, std::size_t n_angles);

// The extraction's arguments, the same for every chart module.
using _extract_experiment_data_args = chart_data::extract_experiment_data_args;
// The experiment's field (first dataset), reduced to one layer (first
// "level", last "plev", or with use_burden the sum over the vertical),
// averaged over "time", cut to the region box, flattened without NaN; none
// when something is missing or fails (logged). May be empty.
std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args& args);

// The observation column ("<variable>_obs", else `variable`) of the table's
// rows inside the region box, NaN kept; none when there is no table, no
// column, no row, or on a failure (logged).
std::optional<std::vector<double>> _extract_observation_data(const Table* station_timeseries_obs,
                                                             const std::string& variable,
                                                             const std::optional<std::vector<double>>& region_bounds,
                                                             bool debug = false);

}  // namespace zem::taylor_charts
