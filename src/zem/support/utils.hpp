#pragma once
// zem::utils: helpers shared by the loaders, the station extraction, the
// station files and the series charts: dates in file names, time decoding
// and averaging, dataset normalisation and summaries, station id texts,
// file attributes and line styles.
//
// Functions that the loaders call from their worker threads
// (summarize_model_data_dataset, load_model_sites_to_dataframe,
// export_metadata) keep no shared state and may run concurrently.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/period.hpp"
#include "zem/base/time.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/dataset.hpp"

namespace zem::plot {
class Axes;
}

namespace zem::utils {

// ---------------------------------------------------------------------------
// Dates in file names
//
// Recognised forms, searched in this order (digits must not continue on
// either side, so "exp1" or an hour suffix such as "_00" is no date):
//   YYYYMMDD-YYYYMMDD   (or "_" between)  first day .. last day
//   YYYYMM-YYYYMM       (or "_" between)  first day of the first month ..
//                                         last day of the last month
//   YYYYMMDD                              that day .. that day
//   YYYYMM                                first .. last day of the month
//   YYYYMMDDHH-YYYYMMDDHH (or "_" between)  the first hour .. the last hour
//   YYYYMMDDHH                            that hour .. that hour
// The day forms give midnight; the hour forms keep their hour, so that the
// 00 and 12 UTC files of a day are two files. A date must exist, its year
// lie in 1800..2200, and a range must not end before it starts; the first
// form that yields a valid date (range) wins.

// (file start, start of the last day or hour it names), or none when the
// name holds no date.
std::optional<std::pair<Timestamp, Timestamp>> extract_date_from_filename(const std::string& name,
                                                                          bool debug = false);

// The same as a pair whose items are both none when the name holds no date.
std::pair<std::optional<Timestamp>, std::optional<Timestamp>> extract_date_range_from_filename(
    const std::string& name, bool debug = false);

// What a file's name says it covers, from its first instant to its last:
// the last day of a day or month form up to 23:59:59, the last hour of an
// hour form up to HH:59:59; none when the name holds no date.
std::optional<RequestedPeriod> file_name_span(const std::string& name);

// Whether a file's span (file_name_span) and the run's period from
// `start_date` to `end_date` (requested_period: an end at midnight takes in
// its day) share at least one instant: the one test of which files a
// loader reads for a period.
bool file_name_span_overlaps(const RequestedPeriod& span, const Timestamp& start_date, const Timestamp& end_date);

// True when [file_start, file_end] and [start_date, end_date] share at least
// one instant (both ends inclusive).
bool file_overlaps_date_range(const Timestamp& file_start, const Timestamp& file_end, const Timestamp& start_date,
                              const Timestamp& end_date);

// ---------------------------------------------------------------------------
// Times

// Numeric times counted in `units_str` ("<unit> since <reference>") in
// `calendar` (CF's default, standard, unless the time variable names
// another), one per value and in order; NaN gives NaT. Throws ValueError
// (text holding "unable to decode time") for bad units or values that
// cannot be represented. `stored` is the type the values were stored in
// (see data::cftime::decode).
std::vector<std::optional<Timestamp>> decode_obs_time(std::span<const double> raw_time,
                                                      const std::string& units_str,
                                                      data::cftime::Stored stored = data::cftime::Stored::float64,
                                                      std::string_view calendar = data::cftime::kDefaultCalendar);

// Times of one station as read back from a file, as timestamps of the same
// length and order: texts are parsed (ISO forms, "%Y-%m-%d %H:%M:%S" among
// them); anything that is not a text holding a valid time becomes NaT.
std::vector<std::optional<Timestamp>> normalize_time_index(std::span<const Value> times);
std::vector<std::optional<Timestamp>> normalize_time_index(std::span<const std::optional<Timestamp>> times);

// One station's series: times (NaT allowed) and values (NaN = missing).
struct TimeSeries {
    std::vector<std::optional<Timestamp>> time;
    std::vector<double> value;
};

// One averaging period: its label, the NaN-aware mean of the values that
// fall in it, and how many of them were not NaN.
struct AverageRecord {
    Timestamp time;
    double value = 0.0;
    std::int64_t n_valid = 0;
};

// Averages a series by period: "daily" (calendar day, labelled that day at
// 00:00), "weekly" (Monday to Sunday, labelled the Sunday), "monthly"
// (labelled the last day of the month), "annual" (labelled 31 December).
// Every period from the one holding the earliest time to the one holding
// the latest gets a record, in time order; a period without a valid value
// gets NaN and 0. Times that are NaT are ignored. Labels depend only on the
// times, never on `data_type`, so observations and experiments line up.
// None when no value has a time. ValueError for another averaging name or
// when the time and value lists differ in length.
std::optional<std::vector<AverageRecord>> compute_time_average(const TimeSeries& series,
                                                               const std::string& averaging,
                                                               const std::optional<std::string>& data_type = std::nullopt,
                                                               bool debug = false);

// The units of the time variable `time_field`: "already_decoded" when it
// holds date-times; else its "units" attribute; else the dataset attribute
// metadata.units[time_field] (observation CSV datasets carry it); else "".
std::string get_time_units(const Dataset& ds, const std::string& time_field);

// ---------------------------------------------------------------------------
// Datasets from the loaders

// The dataset with its longitudes in 0..360 (360 added to negative values).
// The longitude is `lon_coord` when the dataset has it, else the dimension
// whose coordinate the one rule of a field's coordinates reads as a
// longitude (data::coordinate_role: a grid), else the stations' longitude
// (data::station_coordinates); without any the dataset comes back
// unchanged. When values were shifted and the longitude
// is a dimension coordinate, the dataset is re-sorted along it (ascending,
// NaN last) so that label selection keeps working.
Dataset normalize_longitude_to_0_360(Dataset ds, const std::optional<std::string>& lon_coord = std::nullopt,
                                     bool debug = false);

// `var` with every value combined with `factor` by `op`: "*", "mul",
// "multiply"; "/", "div", "divide"; "+", "add"; "-", "sub", "subtract" (any
// letter case). Same dimensions and attributes; float64 values. ValueError
// for another operation, TypeError for a variable that holds no numbers.
Variable apply_data_transformation(const Variable& var, const std::string& op, double factor);

// Summary of a dataset as a Value: {"file", "data_type", "dims" {name:
// size}, "variables" {name: {"dims", "dtype", "units", "coordinate"}},
// "coordinate_ranges" {name: [min, max]} for numeric and time coordinates,
// "time_range" [first, last] or null}. Reads the dataset only; safe to call
// from several threads at once.
Value summarize_model_data_dataset(const Dataset& ds, const std::optional<std::string>& data_type,
                                   const std::string& file_path, bool debug = false);

// Logs the summary of an observation dataset at debug level (with `debug`).
void summarize_observation_dataset(const Dataset& ds, const std::string& file_path, bool debug = false);

// Logs one info line naming the dataset (`label`), its dimensions and data
// variables; with `debug` one debug line per variable as well.
void print_metadata(const Dataset& ds, const std::string& label = "", bool debug = false);

struct load_model_sites_to_dataframe_args {
    std::vector<std::string> files;
    std::string variable;
    // [lat_min, lat_max, lon_min, lon_max]; none or empty: no region test.
    std::optional<std::vector<double>> region_bounds = std::nullopt;
    std::optional<Timestamp> start_date = std::nullopt;
    // Inclusive; a midnight end date takes in that day to 23:59:59
    // (requested_period).
    std::optional<Timestamp> end_date = std::nullopt;
    bool debug = false;
};

// The station series of `variable` in column-model station NetCDF files:
// a dataset over (time, station) holding the data variable `variable` and
// the coordinates time, lat, lon (0..360) and site_id (text), the
// stations' places read from the variables data::station_coordinates finds
// (lat and lon first). Stations outside the region (style::RegionBox) and times outside the period are
// left out; none when nothing is left. Reads NetCDF files through the data
// layer's lock; safe to call from several threads at once. KeyError when a file lacks the variable, ValueError for
// a region that is not four numbers or a layout it cannot read.
std::optional<Dataset> load_model_sites_to_dataframe(const load_model_sites_to_dataframe_args& args);

// Writes the summary of `ds` (with its attributes) as JSON to
// <meta_dir>/<file>.json, creating `meta_dir`; `file` must be a single path
// component (ValueError). Calls for different files may run concurrently.
void export_metadata(const Dataset& ds, const std::string& file, const std::string& meta_dir, bool debug = false);

// True when `ds` holds `mapped_name`; otherwise logs a warning listing the
// dataset's data variables and returns false. Never throws.
bool check_variable_exists(const Dataset& ds, const std::string& mapped_name,
                           const std::optional<std::string>& var_requested = std::nullopt, bool debug = false);

// ---------------------------------------------------------------------------
// Value transformations

// The label of units after a transformation: `original_unit` unchanged for
// the identity ("*" or "/" by 1, "+" or "-" by 0), else the unit followed by
// the operation's symbol and the factor in "{:g}" form ("ppb*1000"). The
// operation is named as for apply_data_transformation; ValueError otherwise.
// `variable_spec` is accepted for the callers' sake and not used.
std::string get_transformed_unit_label(const std::string& original_unit, const std::string& op, double factor,
                                       const std::optional<std::string>& variable_spec = std::nullopt);

// ---------------------------------------------------------------------------
// Station ids, names and file attributes

// A stored text as valid UTF-8 (invalid bytes replaced by U+FFFD) without
// surrounding white space. Texts, byte strings (binary values), character
// arrays (lists of one-character texts or of byte numbers) are decoded; null
// gives ""; other values give their text form.
std::string safe_decode(const Value& v);

// A station id as the text its file writes, the one rule of every reader of
// ids: a text as it stands ("007", "7", "NA", "1E3", " 12" are five ids;
// invalid UTF-8 replaced by U+FFFD), a byte string or character array
// decoded without its fixed width's padding (NUL bytes and blanks after the
// last character); a whole number (also 10.0) as "10", other numbers in
// their shortest text. A missing value (null, NaN) gives "", which is no id.
std::string normalize_site_id(const Value& v);

// The id at position `i` of a dataset's station-id variable (texts, whole
// or real numbers; a NetCDF character array without its padding), by
// normalize_site_id; none when the position holds no id (a missing or
// empty text, NaN, a variable of another type).
std::optional<std::string> site_id_at(const Variable& ids, std::size_t i);

// The ids zem gives the stations of a list that have none, one rule for
// every list (a station file, the stations of the observation datasets, a
// column model's stations): "S" and the station's position, three digits
// at least (S002); where a station of the list has that id, or another
// station without one was given it, the first of "S002_2", "S002_3", ...
// that none has. So a station without an id never takes another's.
// `collect` adds every id the list's stations have to the set it is given;
// it runs once, when the first id is asked for (a list whose stations all
// have ids never reads them twice).
class FallbackIds {
public:
    using Collect = std::function<void(std::unordered_set<std::string>&)>;
    explicit FallbackIds(Collect collect) : collect_(std::move(collect)) {}
    std::string at(std::size_t position);

private:
    Collect collect_;
    bool collected_ = false;
    std::unordered_set<std::string> taken_;
};

// The attributes of a station or collocated file: "title" ("ZEM
// evaluation"), "subtitle", then these configuration entries as texts when
// present: "experiments", "variable" (from `var_spec`, else `variable`),
// "start_date", "end_date", "region" (from `plot_region`), "obs_type"; then
// "zem_version". Only these keys are read, so nothing else of the
// configuration reaches a file. A fresh object on every call.
Value get_global_attributes(const Value& config, const std::optional<std::string>& subtitle = std::nullopt);

// ---------------------------------------------------------------------------
// Line styles of the series charts

// Settings for one line: "color" (hex text), "linestyle" ("-", "--" or
// ":"), "linewidth". "obs" (and any key ending in "_obs") is a black solid
// line; every other key takes the next colour of a ten-colour cycle the
// first time it is seen and keeps it for the rest of the process (after ten
// keys the cycle repeats with dashed, then dotted lines). A new object on
// every call. Thread-safe.
Value get_line_style(const std::string& key);

// Formats the x axis of a series chart as a date axis: tick labels rotated
// to fit. With at least two valid times and a true `force_full_year`
// (truth value of a configuration entry; null = not set) the x limits span
// the whole calendar year of the earliest time. Empty and one-time inputs
// leave the limits alone. The text overload reads the times as a file holds
// them ("%Y-%m-%d %H:%M:%S"); texts that do not parse are ignored.
void apply_time_axis_format(plot::Axes& ax, std::span<const std::optional<Timestamp>> times,
                            const Value& force_full_year = Value());
void apply_time_axis_format(plot::Axes& ax, std::span<const Value> times, const Value& force_full_year = Value());

namespace testing {
// Forgets the colours handed out by get_line_style.
void reset_line_styles();
}  // namespace testing

}  // namespace zem::utils
