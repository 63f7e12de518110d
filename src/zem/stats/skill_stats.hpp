#pragma once
// Skill statistics of model values against observations.
//
// The statistics table has one row per experiment with the correlation,
// error and descriptive statistics of the experiment's values against the
// observations of a collocated table, followed by the station's metadata,
// the variable name and the time-average label:
//
//   Experiment, R, R2, RMSE, MB, Bias, STD_dev, Mean, Min, Max, Average,
//   Median, Count, SID, NAME, LAT, LON, ELE, Variable, SDATE, EDATE, plAVG
//
// An experiment with at most 2 pairs gets a count-only row (every statistic
// NaN); when the first row is such a row, "Count" is the second column.
// The variant with the observation row puts a row "obs" first that
// describes the observations themselves, and drops the columns no row of
// its part fills. An experiment whose pairs do not hold exactly those
// observations (it misses some, or its period means are paired with the
// observations' means over the times it holds, the collocated column
// "<variable>_obs_paired_<experiment>") has, just before its own row, a row
// "obs_paired_<experiment>" of the same form describing the observations of
// its pairs: its Mean less theirs is its MB, its Count theirs. A table whose
// experiments all hold every observation has no such row. The regional functions pool the stations of a
// station-wise dictionary and score each experiment over all station-time
// pairs at once.
#include <span>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/data/table.hpp"

namespace zem::skill_stats {

// One station of a station-wise dictionary: its single-valued entries
// (site_id, site_name, lat, lon, elevation_m, n_valid, ... as a map) and its
// per-row entries as columns of one length: `time` (times or date-time
// texts) and the value lists (for a collocated file the observation column
// "<variable>_obs" and one column "<variable>_<experiment>" per experiment).
struct StationEntry {
    Value info = Value::object();
    Table series;
};

// Station id (text or number, as the file gave it) to station, in the order
// in which the stations were read.
using StationWiseDictionary = tsl::ordered_map<Value, StationEntry>;

// The column of a collocated file that holds the observations an
// experiment is compared with where they are not those of "<variable>_obs"
// (where the experiment holds some of a period's observations only:
// stations::observations_held_by): "<variable>_obs_paired_<experiment>".
std::string paired_observation_column(std::string_view variable, std::string_view experiment);
// Whether `column` is such a column of `variable`.
bool is_paired_observation_column(std::string_view column, std::string_view variable);
// The column of `table` the experiment column `experiment_column`
// ("<variable>_<exp>") is compared with: its paired observation column
// where the table has one, else "<variable>_obs". Every table and chart
// pairs an experiment's values with the observations through it.
std::string observation_column_for(const Table& table, std::string_view variable,
                                   std::string_view experiment_column);

struct compute_statistics_from_collocated_df_args {
    // Collocated table: "time", "<variable>_obs" and "<variable>_<experiment>" columns.
    const Table& df;
    // "SID", "NAME", "LAT", "LON", "ELE", "SDATE", "EDATE" are copied into
    // every row (none when absent); must be a map (TypeError otherwise).
    Value station_metadata;
    std::string variable;
    std::vector<std::string> experiments;
    std::string tavg;  // copied into "plAVG"
    bool debug = false;
};
using compute_statistics_from_collocated_df_with_obs_entry_args = compute_statistics_from_collocated_df_args;

// The statistics table, one row per experiment whose column exists (a
// missing one is skipped with a warning). A pair is a row where "time", the
// observation and the experiment's value are all present. ValueError when
// the observation column is missing.
Table compute_statistics_from_collocated_df(const compute_statistics_from_collocated_df_args& args);

// The same table with the observation row first (when any observation has a
// time) and the paired observation rows; each part loses the columns it
// leaves empty before they are stacked.
Table compute_statistics_from_collocated_df_with_obs_entry(
    const compute_statistics_from_collocated_df_with_obs_entry_args& args);

// Pooled statistics of all stations of `data` that hold "<variable>_obs",
// as the pseudo-station "REGIONAL" ("Regional Mean"), with the observation
// row. An empty table (with a warning) when no station contributes rows.
Table compute_regional_statistics(const StationWiseDictionary& data, const std::string& variable,
                                  const std::string& tavg, bool debug = false);

// The same pooling without the observation row; pooled rows without an
// observation are left out of the statistics and of the period.
Table compute_regional_statistics_from_collocated_dict(const StationWiseDictionary& data,
                                                       const std::string& variable, const std::string& tavg,
                                                       bool debug = false);

// Pearson correlation of obs and mod; NaN when either has fewer than 2
// values or is constant. ValueError for different lengths.
double compute_pearson_r(std::span<const double> obs, std::span<const double> mod);

// Pearson correlation of two one-column series indexed by time, paired on
// common times after the observation times are moved by `shift` calendar
// months (a day beyond the target month's end becomes its last day). NaN
// when fewer than 2 times are common. A series without a row label is
// indexed by row position; a non-zero shift needs a time index (TypeError).
double compute_pearson_r_with_shift(const Table& obs_series, const Table& mod_series, int shift = 0);

// Pearson correlation of the positions where neither value is NaN (at least
// 3, else NaN), the j-th observation paired with the model value at j + shift.
double compute_pearson_r_with_shift2(std::span<const double> obs_vals, std::span<const double> mod_vals,
                                     int shift = 0);

// Pearson correlation by its explicit formula over the positions where
// neither value is NaN; prints the means, numerator and denominator, R and
// the flipped R on standard output when R is formed.
double compute_pearson_r2(std::span<const double> obs_vals, std::span<const double> mod_vals);

struct plot_statistics_args {
    std::string stats_file;   // the statistics table (CSV), with the observation row when there is one
    std::string output_file;  // its extension is dropped to give the base of the image names
    std::vector<std::string> save_plot_formats;  // one image per chart and entry, the entry as extension
    bool debug;
    const Value* config = nullptr;  // run configuration (exp_labels, experiments, plot_region, dpi) or none
    std::string unit{};             // the unit of the table's values; empty: none known
};

// Draws the statistics table as three grouped bar charts, one bar group per
// row that has a value in the chart ("obs" shown as "OBS", experiments under
// their labels from the configuration's "exp_labels" and "experiments", a
// row "obs_paired_<exp>" as "OBS (paired with <exp's label>)"):
// "Correlation Metrics" (R, R2), "Error Metrics" (RMSE, MB, Bias, STD_dev)
// and "Descriptive Statistics" (Average, Median, Mean, Min, Max, with each
// row's Count at the foot of its group). The legend names each bar by what
// it measures: "MB (model - obs)", "Bias (obs - model)", and STD_dev as
// "STD of the observations" (an observations' row) or "STD of (obs -
// model)" (an experiment's). Titles name the region (the
// configuration's "plot_region"), the variable and the period of the table;
// the error and descriptive charts' axis carries `unit`. A chart without
// any value is not drawn (a warning says so). Each chart is saved once per format as
// "<base>_<Title_With_Underscores>.<format>". A missing file or missing
// columns end the call with a warning and no image; a table that cannot be
// read or a metric that holds text is thrown before any chart is drawn.
// Each chart is drawn apart: one that cannot be drawn or saved is closed and
// logged as an error line, "Statistics chart "<title>" of <stats_file> not
// drawn: <cause>", and the charts after it are still made.
void plot_statistics(const plot_statistics_args& args);

// Writes "R", "R_squared", "RMSE", "MB", "Bias", "STD_dev" of `stats` as a
// one-row CSV file labelled "dateTime" beside `output_csv`: its trailing
// ".csv" becomes "_stats.csv". A path without that ending is refused
// (ValueError) rather than overwritten; a missing key is a KeyError. The
// folder must exist. Prints "Statistics saved to <path>".
void save_stats(const std::map<std::string, double, std::less<>>& stats, const std::string& output_csv);

}  // namespace zem::skill_stats
