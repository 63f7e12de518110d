#pragma once
// zem::chart_data: what the scatter and Taylor charts share in reading their
// input: settings of the run configuration, the region box, an experiment's
// field reduced to one layer, the observation column of a collocated table
// and its pairing with an experiment column, the unit of the collocated
// values, and the period and folder of a chart file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/support/style.hpp"

namespace zem::chart_data {

using model_reader::DatasetsByExp;

// ---------------------------------------------------------------------------
// Configuration

// A map with at least one key.
bool config_nonempty(const Value& config);
// The text of `key` as stored (other values in their text form); `def` when
// the configuration is not a map or the key is absent or null.
std::string config_text(const Value& config, std::string_view key, const std::string& def = "");
// The truth value of `key`; `def` when the configuration is not a map or
// the key is absent.
bool config_flag(const Value& config, std::string_view key, bool def = false);
// The formats of "save_plot_format" (default "png"), split at commas,
// trimmed, empty ones dropped: "png, pdf,,svg" -> png, pdf, svg. TypeError
// when the setting is not a text.
std::vector<std::string> save_plot_formats(const Value& config);

std::string bool_text(bool b);  // "True" / "False"
std::size_t count_nan(const std::vector<double>& values);

// `experiments` without empty names; when any were dropped, the warning
// "Filtered out <n> invalid experiment values from <plot>. Original: [...],
// Cleaned: [...]".
std::vector<std::string> drop_empty_experiments(const std::vector<std::string>& experiments,
                                                const std::string& plot);

// ---------------------------------------------------------------------------
// Region box

// lat_min, lat_max, lon_min, lon_max in degrees; all bounds inclusive. A
// box whose western bound lies east of its eastern one wraps through 0/360.
// Points are tested by the region test of every other step (rule():
// style::RegionBox), whether the box and the points give their longitudes
// in -180..180 or in 0..360, so that a step keeps the stations the loaders
// kept: a box of every longitude (the polar regions' -180..180) keeps every
// longitude, and one across the date line (120..290) wraps.
struct RegionBox {
    double lat_min, lat_max, lon_min, lon_max;
    // At least 170 degrees of latitude and 340 of longitude: nothing to cut.
    bool is_global() const { return lat_max - lat_min >= 170 && lon_max - lon_min >= 340; }
    // The box for longitudes on 0..360: each negative longitude bound + 360;
    // a box of every longitude is 0..360 (shifted alone, -180..180 would be
    // 180..180).
    RegionBox on_0_360() const {
        if (lon_max - lon_min >= 360) return {lat_min, lat_max, 0, 360};
        return {lat_min, lat_max, lon_min < 0 ? lon_min + 360 : lon_min, lon_max < 0 ? lon_max + 360 : lon_max};
    }
    style::RegionBox rule() const { return style::RegionBox(lat_min, lat_max, lon_min, lon_max); }
    bool contains_lon(double lon) const { return rule().contains_longitude(lon); }
    bool contains(double lat, double lon) const { return rule().contains(lat, lon); }
};
// The box of four bounds as given; ValueError for another number of values.
RegionBox unpack_region_bounds(const std::vector<double>& bounds);

// Per row of `table` (which has "lat" and "lon"): whether it lies in `box`;
// a row with a missing coordinate does not.
std::vector<bool> rows_in_box(const Table& table, const RegionBox& box);

// The box, on 0..360, that the rows of `table` are tested against for
// `region_bounds`; none when every row is kept (no bounds, a global box, or
// a table without "lat" or "lon"). ValueError as unpack_region_bounds.
std::optional<RegionBox> region_filter(const Table& table, const std::optional<std::vector<double>>& region_bounds);

// ---------------------------------------------------------------------------
// Model fields

struct extract_experiment_data_args {
    const DatasetsByExp* datasets_mod_by_exp;          // required (none: not found)
    std::string exp_name;                              // required
    std::string variable;                              // required
    bool use_burden;                                   // required
    std::optional<std::vector<double>> region_bounds;  // required (may be none)
    bool debug = false;                                // accepted; no effect
};

// Logs "Extracting data for experiment: <exp>, variable: <variable>", then
// takes the variable of the experiment's first dataset, reduced to one
// layer (along the level dimension data::field_coordinates finds: the
// level layer_level names, or with `use_burden` the sum
// over the vertical, where a column without any value stays missing) and averaged
// over "time". With `step_lines` each step taken logs an info line. None
// after a warning when the experiment, its datasets or the variable is
// missing; other failures reach the caller.
std::optional<Dataset> experiment_layer(const extract_experiment_data_args& args, bool step_lines);

// The position along the level dimension `level_dim` of `ds` (of at least
// one level) that experiment_layer reads without `use_burden`: the
// near-surface level (data::surface_position), which every other step
// reads too, whatever the level is named and whichever way it is stored.
std::size_t layer_level(const Dataset& ds, const std::string& level_dim);

// A field's average over "time" (Variable::mean, NaN skipped) worked out
// ahead by whoever holds the field, off the charts' way (the evaluation
// driver does it on its reading thread): while kept, experiment_layer
// takes it instead of averaging the field again, wherever it averages the
// whole field. The field is known by the storage of its values (and their
// dimensions), which must stay alive and unchanged while the mean is kept:
// the holder forgets its means before the fields change or go.
void keep_time_mean(const Variable& field, Variable mean);
void forget_time_means();
// The mean kept for `field`, if any (for other charts that average a whole
// field over "time" the same way).
std::optional<Variable> kept_time_mean(const Variable& field);

// Replaces `field` of `ds`, laid out with "time" first, by `mean`, its
// average over "time" (Variable::mean, NaN skipped), as a field with one
// time, the dataset's first: every chart that reads the field only through
// that average (experiment_layer; the surface maps, see
// map_plots::surface_maps_read_time_mean) reads the same values from it,
// and the field's time steps are let go. The field keeps its attributes
// and encoding; the dataset keeps its first time only.
void hold_time_mean(Dataset& ds, const std::string& field, Variable mean);

// The field's latitude and longitude coordinates (those of the dimensions
// data::field_coordinates finds, else "lat" or "latitude" and "lon" or
// "longitude"), each over dimensions of `variable` only; none when either
// is missing.
std::optional<std::pair<std::string, std::string>> horizontal_coords(const Dataset& field,
                                                                     const std::string& variable);

// `field` where its points lie in `box` (longitudes compared as stored),
// a point on the box's edge by the grid's own tolerance
// (data::grid_line_tolerance of each coordinate) inside; points outside
// become missing and labels along which no point remains are dropped.
Dataset cut_to_box(const Dataset& field, const std::pair<std::string, std::string>& lat_lon, const RegionBox& box);

// ---------------------------------------------------------------------------
// Collocated tables

// The observation column of a collocated table: "<variable>_obs", else the
// column named `variable`; none after the errors "Neither '<variable>_obs'
// nor '<variable>' found in observation data" and "Available columns: [...]".
std::optional<std::string> observation_column(const Table& table, const std::string& variable);

// The observation values of a collocated table's rows inside a region box.
struct ObservationRows {
    std::string column;            // the observation column read
    std::vector<double> values;    // per kept row, in row order, NaN kept
    std::optional<RegionBox> box;  // the box on 0..360 when rows were tested against one
    std::size_t rows = 0;          // rows of the table
};
// The observation column of `table` for the rows inside `region_bounds`
// (longitude bounds on 0..360; a global box, or a table without "lat" or
// "lon", keeps every row). None after the warning "No observation data
// available" without a table or rows, or after the errors of
// observation_column; other failures (a box of other than four values)
// reach the caller.
std::optional<ObservationRows> observation_rows(const Table* table, const std::string& variable,
                                                const std::optional<std::vector<double>>& region_bounds);

// Reference and experiment values, pair by pair.
struct Pairs {
    std::vector<double> ref, exp;
};

// The observations `obs` (one per table row, NaN kept) paired with the
// column "<variable>_<exp>" of `table`, rows where either is missing
// dropped; where the table holds the observations the experiment is
// compared with in a column of their own (skill_stats::observation_column_for:
// period means over the times it holds), those in place of `obs`. None when the column is missing or no pair is valid; `quiet`
// leaves out every line but the length-mismatch error. With `rows`, the
// table is read as table.filter(*rows) (its rows where `rows` is true),
// without making that table. With `paired`, it is set to which of those
// rows give a pair.
std::optional<Pairs> pair_with_column(const Table& table, const std::vector<double>& obs,
                                      const std::string& variable, const std::string& exp, bool quiet = false,
                                      const std::vector<bool>* rows = nullptr, std::vector<bool>* paired = nullptr);

// The values of a column as doubles (Column::to_doubles), only of the rows
// where `rows` is true when given.
std::vector<double> column_values(const Column& column, const std::vector<bool>* rows);

struct collocated_unit_args {
    const Value& config;                                   // the run configuration; only read
    std::string var_spec;                                  // the variable string (or plain name)
    std::string region;
    std::optional<std::string> obs_type;                   // none or empty: no observation lookup
    std::optional<std::string> model_name = std::nullopt;  // for the model lookup
};
// The unit the collocation step converted the observation and experiment
// columns of a collocated table to, resolved the way that step resolves it:
// the target unit of the variable string, else the configuration's
// "unit_to", else the observations' own unit. Empty when none of them names
// a unit ("unknown" counts as none), and when the configuration's "unit_to"
// is null: the collocation then converts nothing.
std::string collocated_unit(const collocated_unit_args& args);

// The unit the columns `columns` of a collocated table are drawn in
// together, from the units the collocated file names ({column: unit}):
// the one they all share, none ("") where they differ or a column names
// none. No value when the file names no unit of any of them (a table
// handed over without its units): the caller looks it up otherwise.
std::optional<std::string> drawn_columns_unit(const Value& units, const std::vector<std::string>& columns);

// ---------------------------------------------------------------------------
// Titles and files

// "<start> to <end>", dates as %Y-%m-%d; TypeError when either is missing.
std::string period_text(const std::optional<Timestamp>& start, const std::optional<Timestamp>& end);
// "<time_avg> average", or "average" without one.
std::string average_text(const std::optional<std::string>& time_avg);
// A date for the file name; none stays none.
map_plots::DateArg date_arg(const std::optional<Timestamp>& t);
// Creates the folder of a plot base (a base without one needs none).
void make_parent_folder(const std::string& base);

}  // namespace zem::chart_data
