#pragma once
// Station time-series charts drawn from station files.
//
// process_time_series_plot_from_file reads a station time-series file or a
// collocated file back into the station-wise dictionary and draws its
// charts:
//  - an observation-only file: the regional mean with the station range,
//    all stations in one panel (or in groups / a subplot grid when they do
//    not fit) and one chart per station
//    (plot_station_timeseries_grouped_or_subplots);
//  - a collocated file: observations against every experiment on a linear
//    and, when asked for, a logarithmic axis
//    (plot_station_timeseries_collocation), the bias of every experiment
//    (plot_station_timeseries_bias), then the statistics table
//    "<base>_stats.csv" and its bar charts
//    (extend_process_time_series_with_stats).
// plot_station_bias_collocation draws per-station bias charts with each
// experiment's RMSE band; nothing in the system calls it.
//
// Image names are the plot file base, the chart's own ending, "." and the
// format; every figure is closed on every way out, also when drawing fails.
// The chart functions draw in the plot theme "whitegrid" and put the style
// back as they found it, however they end.
// Everything runs on the caller's thread.
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/table.hpp"
#include "zem/stats/skill_stats.hpp"
#include "zem/support/style.hpp"

namespace zem::series_charts {

// Station id (text or number) to station, in the order the file gave the
// stations. `info` holds the single-valued entries (site_id, site_name, lat,
// lon, elevation_m and, for a collocated file, n_valid); `series` the
// per-row entries: "time" and, for an observation-only file, "value" (and
// "min", "max" when the file has both), for a collocated file one column
// per value column.
using skill_stats::StationEntry;
using skill_stats::StationWiseDictionary;

// ---------------------------------------------------------------------------
// A chart apart from the others

// Draws one chart (or one set of charts drawn together) apart from the
// charts and files around it: a failure to draw or save it
// (std::exception) is logged as one error line, "<what>: <cause>", and goes
// no further, so that the caller's later charts and files are still made;
// the run fails the step that logged it. False when it failed.
bool draw_alone(const std::string& what, const std::function<void()>& draw);

// ---------------------------------------------------------------------------
// Value columns of a station file

// The columns of a station or collocated file that describe the station or
// the row, never values of a variable.
inline constexpr std::array<std::string_view, 8> station_columns = {
    "site_id", "site_name", "lat", "lon", "elevation_m", "time", "n_valid", "average_type"};

// True when `column` holds values of `variable`: its name starts with the
// variable name and it is not one of station_columns (so a variable "t"
// does not take "time"). An empty variable has no value columns.
bool is_value_column(std::string_view column, std::string_view variable);

// The value columns among `columns`, in their order.
std::vector<std::string> value_columns(const std::vector<std::string>& columns, std::string_view variable);

// The observations an experiment is compared with (skill_stats).
using skill_stats::is_paired_observation_column;
using skill_stats::observation_column_for;
using skill_stats::paired_observation_column;
// Whether `column` holds an experiment's values: a value column that is
// neither "<variable>_obs" nor a paired observation column.
bool is_experiment_column(std::string_view column, std::string_view variable);

// ---------------------------------------------------------------------------
// File-name pieces

// A text made fit for a file name: blanks, the characters / \ : * ? " < >
// | and the control characters but the tab (NUL, line feed, carriage
// return, ..., DEL) become "_", runs of "_" become one, and outer "_" are
// removed. Other characters (tabs, dots, letters outside ASCII) stay.
std::string _sanitize_filename(std::string_view name);
// The same for a dynamic value: a text is sanitised, any other value comes
// back unchanged.
Value _sanitize_filename(const Value& name);

// The file names that the per-station charts under one plot file base take,
// "<base>_<piece><ending>": no two of them alike, and none of them the name
// of one of the base's own charts (see own_chart_stem). A station's piece is
// its sanitised name as it is, unless that is empty or its stem
// (piece + ending) is taken; then the piece gets "_" and the sanitised
// station id (a number after it when even that is taken). One object serves
// every kind of station chart of a station file, so that the bias chart of
// station "X" and the time-series chart of a station "X bias" are kept apart
// as well. A piece longer than `room` bytes is cut at a character boundary
// to fit, the id or number after it.
class StationChartNames {
public:
    std::string take(const std::string& piece, const Value& station_id, std::string_view ending,
                     std::size_t room = std::numeric_limits<std::size_t>::max());

private:
    bool taken(const std::string& stem) const;
    std::set<std::string> used_;  // stems (piece + ending) given out
};

// True when "<base>_<stem>" is the name of a chart that a station file's
// base carries of its own, not of one station: the regional mean
// (regional_mean[_log][_minmax][_yfixed]), the regional bias
// (regional_bias), the observations' panels (all, subplots,
// group_<i>of<n>gs<size>, each [_minmax][_yfixed]), the station maps
// (station_locations, station_values, each [_pub]) and the statistics
// charts (stats_plot_<group>).
bool own_chart_stem(std::string_view stem);

// ---------------------------------------------------------------------------
// Collocated and bias charts

struct plot_station_timeseries_collocation_args {
    const Value& config;                   // run configuration (read only)
    const StationWiseDictionary& data;     // station-wise dictionary of a collocated file
    std::string data_file_base{};          // accepted, not used
    std::string data_format{};             // accepted, not used
    Value model_files_dict{};              // accepted, not used
    std::string plot_file_base;            // path without extension of every image
    std::vector<std::string> save_plot_formats;
    std::string plot_title;                // title of the regional chart when there are no series
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> unit = std::nullopt;
    std::optional<std::string> tavg = std::nullopt;
    bool debug = false;
    // none: the configuration's "log_y_axis" (default false).
    std::optional<bool> log_y_axis = std::nullopt;
    // The names the station charts of the file take, shared with its other
    // chart calls; none: names of this call's own.
    StationChartNames* station_names = nullptr;
};

// The regional mean of the observations and of every experiment over their
// paired times, with the station range band, then (with "show_stations",
// default true) one chart per valid station; each chart is drawn apart
// from the others (draw_alone):
//   <plot_file_base>_regional_mean[_log][_minmax][_yfixed].<fmt>
//   <plot_file_base>_<site>[_log][_minmax][_yfixed].<fmt>
void plot_station_timeseries_collocation(const plot_station_timeseries_collocation_args& args);

struct plot_station_timeseries_bias_args {
    const Value& config;
    const StationWiseDictionary& data;
    std::string data_file_base{};
    std::string data_format{};
    Value model_files_dict{};
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title{};              // accepted, not used
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> unit = std::nullopt;
    std::optional<std::string> tavg = std::nullopt;
    bool debug = false;
    // as in plot_station_timeseries_collocation_args
    StationChartNames* station_names = nullptr;
};

// The regional bias (model minus observation) of every experiment: at each
// time, the mean of the stations' biases over the stations that have both
// values then, with its band of ±1 standard deviation of those biases
// across the stations ("<label> ±1 SD across stations") and a zero line
// (<plot_file_base>_regional_bias.<fmt>), then, with "show_stations", one
// chart per station with observations (<plot_file_base>_<site>_bias.<fmt>),
// each chart drawn apart from the others (draw_alone).
// With "debug_extended" the regional bias of each experiment is also written
// to "output/debug_bias_mean_<key>.csv".
void plot_station_timeseries_bias(const plot_station_timeseries_bias_args& args);

using plot_station_bias_collocation_args = plot_station_timeseries_bias_args;

// One chart per station: each experiment's bias with its band of ±1 standard
// deviation over time of the station's bias ("<label> ±1 SD over time";
// <plot_file_base>_<station id>_bias.<fmt>). False
// (nothing drawn) when the data hold no experiment column, true otherwise.
bool plot_station_bias_collocation(const plot_station_bias_collocation_args& args);

// ---------------------------------------------------------------------------
// Observation-only charts

struct plot_station_timeseries_grouped_or_subplots_args {
    const Value& config;
    const StationWiseDictionary& data;     // station-wise dictionary of an observation-only file
    std::string data_file_base{};
    std::string data_format{};
    Value model_files_dict{};
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title;
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> unit = std::nullopt;
    bool debug = false;
    // The time average of the file: a chart of one time spans its period.
    std::optional<std::string> tavg = std::nullopt;
    // The dictionary `data` refers to, when the caller lets it go: emptied
    // once the regional lines are worked out when no station chart follows,
    // so that the regional chart is drawn without it.
    StationWiseDictionary* release = nullptr;
};

// The regional mean with the station range (<base>_regional_mean..., drawn
// apart from the later charts: draw_alone), then, with "show_stations", all
// stations in one panel (<base>_all...) when they
// are at most "station_plot_group_size" (default 15), else the layout of
// "plot_mode": "grouped" (<base>_group_<i>of<n>gs<size>...) or "subplots"
// (<base>_subplots...), followed by one chart per station (<base>_<site>).
// Another plot_mode: ValueError after the regional chart.
void plot_station_timeseries_grouped_or_subplots(const plot_station_timeseries_grouped_or_subplots_args& args);

// ---------------------------------------------------------------------------
// From a station file

struct process_time_series_plot_from_file_args {
    std::string data_file_base;            // station file without extension
    std::string data_format;               // "csv" or "nc"
    Value model_files_dict{};              // accepted, not used
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    const Value& config;                   // run configuration; the charts get a copy
    std::string plot_title;
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> tavg = std::nullopt;
    bool debug = false;
    bool use_collocation = false;          // true: a collocated file
    // A station series file's values (and its min and max) put into the
    // unit the run compares in before they are drawn; none: as the file
    // holds them.
    style::SeriesInUnit in_unit = {};
};

// Reads the file and draws its charts (see the top of this header). A file
// that cannot be read is logged ("Could not load station data for plotting:
// ...") and draws nothing; a file without "site_id" is a KeyError. The
// regional charts, each station's chart of a collocated file and its bias,
// and of a collocated file each set of charts (linear, logarithmic, bias,
// statistics) are drawn apart (draw_alone), so that the statistics table is
// written whatever chart before it failed; other chart errors reach the
// caller, images already saved stay.
void process_time_series_plot_from_file(const process_time_series_plot_from_file_args& args);

struct extend_process_time_series_with_stats_args {
    std::string data_file_base;            // base of "<base>_stats.csv" and of the bar charts
    std::optional<std::string> variable;
    std::optional<std::string> tavg;       // none is refused (TypeError)
    bool debug;
    bool use_collocation;                  // does nothing unless true
    std::vector<std::string> save_plot_formats;
    const StationWiseDictionary& data;
    const Value* config = nullptr;
    std::string unit{};                    // the unit of the values, for the charts' axes; empty: none known
};

// The regional statistics of a collocated station-wise dictionary written
// as "<data_file_base>_stats.csv" (no index) and drawn as bar charts
// ("<data_file_base>_stats_plot_<group>.<fmt>"), which are drawn apart
// (draw_alone).
void extend_process_time_series_with_stats(const extend_process_time_series_with_stats_args& args);

// ---------------------------------------------------------------------------
// Building blocks, public for the tests

// One series on ascending times (no repeated time).
struct TimeSeries {
    std::vector<Timestamp> time;
    std::vector<double> value;
    bool empty() const { return time.empty(); }
};

// A table of station columns on ascending times: columns[k][i] is the value
// of station `stations[k]` at `time[i]` (NaN when missing).
struct StationTable {
    std::vector<Timestamp> time;
    std::vector<Value> stations;
    std::vector<std::vector<double>> columns;
    bool empty() const { return time.empty() || stations.empty(); }
};

// A station's "time" entry as timestamps (NaT where a cell is missing).
// ValueError for a text that cannot be read as a time and for numbers.
std::vector<std::optional<Timestamp>> station_times(const Column& time);

// `values` on `times` with repeated times merged into the mean of their
// present values (a time without one keeps NaN); NaT rows dropped; ascending.
TimeSeries collapse_duplicates(std::span<const std::optional<Timestamp>> times, std::span<const double> values);

// Station series side by side on the union of their times (NaN where a
// station has no value).
StationTable join_series(const std::vector<std::pair<Value, TimeSeries>>& series);

// Row-wise NaN-aware mean, minimum, maximum and sample standard deviation
// (divisor n - 1: NaN for fewer than two values) across the stations.
TimeSeries row_mean(const StationTable& t);
TimeSeries row_min(const StationTable& t);
TimeSeries row_max(const StationTable& t);
TimeSeries row_std_sample(const StationTable& t);

// Spread of one station's bias over time: the standard deviation with
// divisor n (NaN values skipped; NaN when none is left).
double std_over_time_population(std::span<const double> values);
// Root-mean-square difference of model and observation over the positions
// where both are present (NaN when there is none).
double rmse_of_pairs(std::span<const double> obs, std::span<const double> mod);

// The tables and means of the collocated regional chart: per experiment the
// observations and the experiment's values where a station has both (keys
// "<obs_key>_paired_<exp_key>" and "<exp_key>"), then all observations
// (key obs_key), with the row-wise mean of each, and the row-wise minimum
// and maximum of all observations.
struct PairedRegionalStats {
    tsl::ordered_map<std::string, StationTable> regional_df;
    tsl::ordered_map<std::string, TimeSeries> regional_mean;
    TimeSeries regional_min;
    TimeSeries regional_max;
};
PairedRegionalStats compute_paired_regional_stats(const StationWiseDictionary& data,
                                                  const std::vector<Value>& station_ids,
                                                  const std::optional<std::string>& obs_key,
                                                  const std::vector<std::string>& exp_keys);

// The observations each station's values of the experiment column
// `exp_key` are compared with (observation_column_for), side by side as
// get_series_for_key gives them.
StationTable observations_for(const StationWiseDictionary& data, const std::vector<Value>& station_ids,
                              const std::string& variable, const std::string& exp_key);

// The stations holding `key`, side by side (repeated times averaged); empty
// when no station holds it.
StationTable get_series_for_key(const StationWiseDictionary& data, const std::vector<Value>& station_ids,
                                const std::string& key);

// Bias (model minus observation) at the times where both are present, and
// the RMSE of those pairs repeated at each of them; none for fewer than two
// pairs. Series on the same times pair position by position (one station's
// series, repeated times included); others pair on their common times.
std::optional<std::pair<TimeSeries, TimeSeries>> compute_bias_and_rmse(const TimeSeries& obs_series,
                                                                       const TimeSeries& mod_series);

// Station ids in ascending order: texts by character codes, numbers by value.
std::vector<Value> sorted_station_ids(const StationWiseDictionary& data);

// The station-wise dictionary of a table read from a station file, and the
// unit text of the variable taken from the file's units.
struct StationFileData {
    StationWiseDictionary data;
    std::string unit;
};
// None (with the two warnings) when an observation-only table lacks the
// variable's column; KeyError without "site_id" or "time".
std::optional<StationFileData> build_station_wise_dictionary(const Table& table, const Value& units,
                                                             const std::optional<std::string>& variable,
                                                             bool use_collocation, bool debug = false);
// build_station_wise_dictionary of the table io::read_data reads from
// data_file_base + "." + data_format, with read_data's errors first. A typed
// CSV file is read row by row straight into the dictionary, so that its whole
// table is never held (same entries, same errors).
std::optional<StationFileData> read_station_wise_dictionary(const std::string& data_file_base,
                                                            const std::string& data_format,
                                                            const std::optional<std::string>& variable,
                                                            bool use_collocation, bool debug = false);

// A deep copy of a collocated dictionary with every numeric value column of
// `variable` raised by 273.15 (degrees Celsius to kelvin).
StationWiseDictionary kelvin_copy(const StationWiseDictionary& data, const std::string& variable);

// Units taken as degrees Celsius, after trimming, lower-casing and "°" -> "deg".
inline constexpr std::array<std::string_view, 5> _DEGC_LIKE = {"deg.c", "deg c", "degc", "°c", "c"};

// True when `unit` is one of _DEGC_LIKE after normalising.
bool is_degc_like(std::string_view unit);

}  // namespace zem::series_charts
