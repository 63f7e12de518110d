#pragma once
// zem::stations: station lists, per-station series extraction, the station
// step of one variable and source, the station files and the collocation.
//
// Station lists come from a CSV station file, a TXT list of bracketed
// latitude/longitude arrays, or the loaded datasets inside the region.
// extract_station_values takes one series and one mean per station out of
// observation datasets (station id first, else the nearest point within a
// radius) or model grids (nearest grid point and level).
//
// The station step (process_station_variable) writes per source:
//   <output_base>_<suffix>.<fmt>                       station coordinates file
//   <output_base>_<suffix>_<user_var>_<sdate>-<edate>_<tavg>[_mod_<exp>].<fmt>
//                                                      station time-series file
// and the collocation (collocate_datasets) reads those files back and writes
//   <output_base>_<model>_<obs_suffix>_<var>_<sdate>-<edate>_<tavg>_<data_type>_<exp1>_<exp2>.<fmt>
// the collocated file (dates "%Y%m%d"). Their charts are drawn apart from
// the files: a chart that cannot be drawn or saved is logged as an error
// line and the step goes on with its files and later charts.
//
// Everything runs on the caller's thread. Process-wide state: the two
// one-time warning flags (spatial and temporal interpolation).
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/stations/series_merge.hpp"
#include "zem/support/style.hpp"

namespace zem::stations {

// ---------------------------------------------------------------------------
// Shared types

// One station. `lat` in degrees north, `lon` in degrees east (0..360 from
// every reader here; grid points keep the grid's longitude). `site_id` is
// the text its source writes, or the id zem made for a station without one
// (utils::FallbackIds; `id_made` then says so); `site_name` and `elevation`
// (metres) may be null or NaN. A NaN `lat` or `lon` counts as no coordinate.
struct StationRecord {
    double lat = std::numeric_limits<double>::quiet_NaN();
    double lon = std::numeric_limits<double>::quiet_NaN();
    Value site_id = nullptr;
    Value site_name = nullptr;
    Value elevation = nullptr;
    // The id is one zem made: no file names the station by it, so the
    // station is found at its coordinates, never by that id.
    bool id_made = false;
};
using StationCoords = std::vector<StationRecord>;

// The time entry of a station map: absent (a bare station record), a list of
// times (a series), one time (a mean; NaT allowed), or a text read as a time
// where it is used.
using TimeEntry = std::variant<std::monostate, Times, std::optional<Timestamp>, std::string>;

// A value entry of a station map: a list of numbers (a series; NaN missing)
// or one value (a number, boolean or text; null and objects are no value).
using ValueEntry = std::variant<std::vector<double>, Value>;

// A station map as the extraction hands it on and the station files read it:
// the station record (in series and mean entries `site_id` holds the id
// text), the time entry, the value entries in key order (the extraction
// gives one, named after the variable) and the `variable` mark that the
// per-average step adds.
struct StationEntry {
    StationRecord station;
    TimeEntry time;
    std::vector<std::pair<std::string, ValueEntry>> values;
    std::optional<std::string> variable;

    StationEntry() = default;
    // A bare record (no time, no values).
    explicit StationEntry(StationRecord record) : station(std::move(record)) {}

    // The value entry of that name, or nullptr.
    const ValueEntry* find(std::string_view key) const;
    ValueEntry* find(std::string_view key);
};
using StationList = std::vector<StationEntry>;

// (station_timeseries, station_means), or (station list, empty list).
using StationPair = std::pair<StationList, StationList>;

// The datasets of one source; a null pointer stands for a missing dataset
// and is passed over. The datasets are only read.
using DatasetList = std::vector<const Dataset*>;

// The datasets of a loader's result map (observations or one experiment),
// in the map's order.
template <class Map>
DatasetList dataset_list(const Map& datasets) {
    DatasetList out;
    out.reserve(datasets.size());
    for (const auto& [key, ds] : datasets) out.push_back(&ds);
    return out;
}

// ---------------------------------------------------------------------------
// Station lists and series extraction

// What one extraction of station series came to, for a caller that must
// tell a source that gave no series from one that gave some: the stations
// it served, those it could not read in some dataset (each is logged as it
// fails) and the first cause, which names the dataset. When no station got
// a value without any failure, the cause says why (no dataset holds the
// variable, every value missing).
struct SeriesReport {
    bool extracted = false;      // series were taken out (not the station list alone)
    std::size_t stations = 0;    // stations with both coordinates
    std::size_t with_values = 0; // of them, with at least one value
    std::size_t failed = 0;      // of them, with a dataset that could not be read
    std::string first_cause;
    // The ids of the stations that lie outside a model grid (no series from
    // it; not failed), in station order.
    std::vector<std::string> outside;
    // The model datasets from which no station's series can be read (a
    // field without latitude and longitude, or along a dimension that is
    // no level): per cause, the files that give it, in the order met. Their
    // stations count as failed with that cause; the cause is said once, by
    // say_refused, not once per station.
    std::vector<std::pair<std::string, std::vector<std::string>>> refused;
    void add_refused(const std::string& cause, const std::string& file);
    // Another extraction of the same stations (a later file of the source).
    void add(const SeriesReport& other);
};
// One error line per cause of `report.refused`: "No station series of O3
// can be read from exp1_2024.nc (and 2 more file(s)) of experiment exp1:
// <cause>". `exp`, when given, names the experiment.
void say_refused(const SeriesReport& report, const std::string& variable,
                 const std::optional<std::string>& exp = std::nullopt);
// When stations lie outside the model grid: one warning that counts them
// and names the first few ("3 of 1000 station(s) lie outside the model grid
// of experiment exp1 and get no model series: A, B, C"), so that the user
// knows which stations the evaluation leaves out. `exp`, when given, names
// the experiment.
void warn_outside_grid(const SeriesReport& report, const std::optional<std::string>& exp = std::nullopt);

// Station ids (or rows) as a warning names them: the first `most` of them,
// then "and N more" of the `count` there are (the ids given, or more where
// only the first of them were kept).
std::string first_named(const std::vector<std::string>& ids, std::size_t most = 5, std::size_t count = 0);

struct read_station_data_args {
    // Run configuration; extract_station_values may set its
    // `spatial_interp_method` to "nearest" (once per process).
    Value& config;
    const DatasetList& datasets;
    std::string start_date;  // "%Y-%m-%d"
    std::string end_date;    // "%Y-%m-%d", inclusive
    std::vector<double> region_bounds;  // lat_min, lat_max, lon_min, lon_max
    std::string data_type;   // "mod", "mod_tavg", "mod_ver0d" or the observation type
    bool debug = false;
    // None, "" or "None": the station list only.
    std::optional<std::string> variable = "PM2.5";
    std::optional<std::string> exp = std::nullopt;  // accepted, no effect
    SeriesReport* report = nullptr;  // filled by the extraction when given
};
// The station list (configuration `station_file` .csv / .txt, else the
// datasets inside `region_bounds`) and, for a variable and a data type other
// than "mod_tavg", the series and means of extract_station_values.
// Configuration keys: station_file, station_network, station_suffix,
// station_type, plot_region ("Globe"), station_radius_deg (0.5),
// model_level, use_uniform_time_grid (false).
StationPair read_station_data(const read_station_data_args& args);

// Station file with the header "Site ID, Site Name, Latitude, Longitude,
// Altitude (m)" (leading "#" and blanks of the names cleaned, separator
// sniffed). Logs and returns what it could read on failure.
StationCoords read_stations_from_csv(const std::string& station_file, bool debug = false);

// Reads a CSV station file as the run will, without logging: ValueError
// names the file and what is wrong (a required column missing, with the
// header found; a coordinate that is no number, with its line and cell).
// Other station files (TXT lists) are not read here.
void check_station_file(const std::string& station_file);

// TXT list: arrays "lat_<prefix><network>_<suffix> = [..]" and "lon_...",
// prefix "con_" for data_type "concentration", "wet_" for "wet deposition".
StationCoords read_stations_from_txt(const std::string& station_file, const std::string& network,
                                     const std::string& suffix, const std::string& data_type, bool debug = false);

struct get_station_coords_from_obs_args {
    const DatasetList& datasets;
    std::string data_type;
    std::vector<double> region_bounds;  // exactly four numbers (ValueError otherwise)
    std::string region_name;
    std::string variable;
    const Value* config = nullptr;  // only `var_spec` is read
    std::optional<std::string> unit = std::nullopt;  // accepted, not used
    bool debug = false;
};
// The stations of the datasets inside the region box (observation types), or
// every grid point inside it (model types), without repeats (positions
// rounded to 5 decimals).
StationCoords get_station_coords_from_obs(const get_station_coords_from_obs_args& args);

// The uniform time grid of one source's data (use_uniform_time_grid) and
// the one rule that places its values on it: what every table of a run
// pairs a value at (the station series, and so the collocated file, the
// statistics and the bias tables; the matched records, and so the pair
// tables). The grid has the data's step, from the period's start to its
// end. A step that divides a day is laid from the period's start
// (midnight), so that every day holds the same points; a longer one is laid
// in phase with the data's own times (the place in the step most of them
// take: weekly values on Mondays give points on Mondays, monthly means on
// the 16th points on the 16th, yearly values of 2 July points on 2 July).
// On a grid from midnight a value goes to the point of its own day whose
// value the series' step puts nearest it (the point and the place in the
// step its series' times take, aim_of, else the data's: a value at 01:30
// to 00:00 on a 3-hour grid of values at half past; 07:00 among hourly
// values at hh:59 to 06:00, the hour of 06:59; a station's values on the
// hour to their hours among stations at half past). On a longer grid it
// goes to the point of the interval it lies in (the last point at or
// before it) when that point is of its own day; else to the nearest point
// of its own day, else of its own month, else the nearest; of two as
// near, the earlier. So no value leaves the day, and so the week, month or
// year, it lies in, where its day holds a point: a value of the data's
// phase stays at its time. A point keeps one value: of those placed on it
// (in any file), the one of the series' own step, the nearest the time
// that step puts there (the point, or for a grid from midnight the point
// and the place in the step most of the series' times share: 00:30 for
// hourly values at half past the hour, 12:00 for daily ones at noon; the
// point itself where no place holds most of them); of
// two as near, the earlier. So a stray
// value of 1 March in a series of monthly means of the 16th leaves March's
// mean its point, and a stray value at 05:20 in hourly values stamped at
// half past leaves 05:30 its point; every table that places values on the
// grid keeps by this rule (keeps).
class TimeGrid {
public:
    TimeGrid() = default;
    // `points` ascending, inside `start`..`end` (both included); `aim`: the
    // place in the step of a grid from midnight (of step `day_step`, which
    // divides a day, laid from the period's start; zero for a grid in
    // phase with the data) that more than half of the data's times share,
    // else zero (the points themselves).
    TimeGrid(std::vector<Timestamp> points, Timestamp start, Timestamp end, Duration aim = {},
             Duration day_step = {});
    const std::vector<Timestamp>& points() const { return points_; }
    Timestamp start() const { return start_; }
    Timestamp end() const { return end_; }
    Duration aim() const { return aim_; }
    // The place in the step a series of `times` takes, on a grid from
    // midnight: the one more than half of those inside the period share
    // (places within an eighth of the step of one another as one; of
    // those, the one most lie near, then the one most take, then the
    // earlier), else the data's, aim(); but the points' own times (zero)
    // where the series' values keep more points of their own by them (a
    // place that puts two values of the series on one point is no place
    // of its step). None for fewer than two times, or on a grid in phase
    // with the data (aim() stands for such a series).
    std::optional<Duration> aim_of(const std::vector<Timestamp>& times) const;
    // This grid with `aim` for the data's place in the step (one series'
    // own, aim_of, for a reading of that series' values alone).
    TimeGrid with_aim(Duration aim) const {
        TimeGrid out = *this;
        out.aim_ = aim;
        return out;
    }
    // The point a value at `t` of a series whose times take `aim` in the
    // step goes to; none for a time outside the period (or on a grid
    // without points).
    std::optional<Timestamp> place(Timestamp t, Duration aim) const;
    std::optional<Timestamp> place(Timestamp t) const { return place(t, aim_); }
    // How far a value at `t` lies from the time the series' step puts the
    // value of `point` at (the longest duration beyond what one holds).
    Duration off_step(Timestamp t, Timestamp point, Duration aim) const;
    Duration off_step(Timestamp t, Timestamp point) const { return off_step(t, point, aim_); }
    // Whether `point` keeps a value at `a` rather than one at `b` (both
    // placed on it): `a` lies nearer the time the series' step puts there,
    // or as near and earlier.
    bool keeps(Timestamp point, Timestamp a, Timestamp b, Duration aim) const;
    bool keeps(Timestamp point, Timestamp a, Timestamp b) const { return keeps(point, a, b, aim_); }

private:
    // The nearest point in [lo, hi), the earlier of two as near.
    std::optional<Timestamp> nearest_in(Timestamp t, Timestamp lo, Timestamp hi) const;
    std::vector<Timestamp> points_;
    Timestamp start_{}, end_{};
    Duration aim_{};
    Duration day_step_{};
};

// The uniform time grid of `datasets` over the period `start_date` to
// `end_date` ("%Y-%m-%d", inclusive), as extract_station_values lays it
// for them (the same step and phase), without a word in the log; none
// where no grid can be laid (the extraction then keeps the data's times).
std::optional<TimeGrid> uniform_time_grid_of(const DatasetList& datasets, const std::string& start_date,
                                             const std::string& end_date);

struct extract_station_values_args {
    const DatasetList& datasets;
    const StationCoords& station_coords;
    std::optional<std::string> variable;  // none, "" or "None": the station list only
    std::string start_date;
    std::string end_date;
    std::string data_type;
    double station_radius = 0.1;
    Value model_level = nullptr;
    bool use_uniform_time_grid = false;
    // Run configuration or none; its `spatial_interp_method` is set to
    // "nearest" the first time in the process that it holds another value.
    Value* config = nullptr;
    bool debug = false;
    SeriesReport* report = nullptr;  // filled when given
    // The run's region (lat_min, lat_max, lon_min, lon_max; empty: none):
    // an observation measured outside it counts for no station, whatever
    // else its file holds (the region test of every step, style::RegionBox).
    std::vector<double> region_bounds = {};
};
// Whether any station of `series` has a value of `variable` that is not
// missing.
bool any_station_value(const StationList& series, const std::string& variable);

// One series entry and one mean entry per station with both coordinates, in
// list order; the progress bar "Extracting <data_type> data" runs meanwhile.
// In observation datasets a station is found by its id, in every dataset
// that holds it and no other; a station whose id no dataset holds is found
// at the nearest point of each dataset within `station_radius`.
// A station's series from several datasets is joined by merge_series: of a
// time that several give, the value of the first dataset that has one.
// Stations that could not be read in some dataset are counted, and the
// count and the first cause logged once at the end. Stations outside a
// model grid are no failure: they are listed in the report, or, when no
// report is asked for, named in one warning at the end (warn_outside_grid).
StationPair extract_station_values(const extract_station_values_args& args);

// The series and means of one source whose datasets were taken out one at a
// time: `parts` holds per dataset, in dataset order, what
// extract_station_values (or read_station_data) gave for that dataset
// alone, all over the same station list. Per station the parts' series are
// joined as extract_station_values joins its datasets' (merge_series: of a
// time that several give, the first value that is not missing) and the mean
// entries are computed
// again from the joined series. Without a uniform time grid and with a
// station list that does not come from the datasets, the result equals
// extract_station_values over all the datasets at once, for model datasets;
// for observation datasets only when no station is held by id in some of
// them and placed by its coordinates in the others (over all the datasets
// at once, a station whose id one holds is read by id alone). ValueError when
// the parts list other stations. Without a variable (empty or "None")
// the parts are station lists alone: the first is the result.
StationPair merge_station_values(std::vector<StationPair> parts, const std::string& variable,
                                 const std::string& start_date, const std::string& end_date);

// merge_station_values with the parts taken as they come, one dataset's at
// a time, in dataset order: each part is joined onto the series joined so
// far and let go, so that what is held is the joined series of every
// station (what the source's values take), not one series per dataset and
// station. take() gives what merge_station_values gives for the parts added
// (nothing when none was added); add() throws its ValueError for a part of
// other stations.
class SeriesJoin {
public:
    SeriesJoin(std::string variable, std::string start_date, std::string end_date);
    SeriesJoin(SeriesJoin&&) noexcept;
    SeriesJoin& operator=(SeriesJoin&&) noexcept;
    ~SeriesJoin();

    void add(StationPair&& part);
    StationPair take();

private:
    struct Joined;
    std::unique_ptr<Joined> joined_;
};

// extract_station_values for observation datasets taken one at a time, in
// dataset order: each dataset is read for the stations it serves when it
// is added and can be let go; what is held is every station's series
// joined so far (merge_series), not the datasets. A station is read by its
// id in the datasets that hold it; until a dataset holds it, it is also
// read by its coordinates, and that reading is dropped once its id turns
// up, so that take() gives, and logs, exactly what extract_station_values
// gives for the whole list (which is this join over the list). The
// catalogue's mapping is looked up at construction (its error line then);
// without a grid the datasets' time step is inferred as they come (its
// warnings as each dataset is added). `args.datasets` is not read.
// `grid`: the uniform time grid the series are placed on (TimeGrid::place),
// laid out by the caller at the step `grid_step`; none: the times the data
// give.
class ObsSeriesJoin {
public:
    explicit ObsSeriesJoin(const extract_station_values_args& args, std::optional<TimeGrid> grid = std::nullopt,
                           std::string grid_step = {});
    ObsSeriesJoin(ObsSeriesJoin&&) noexcept;
    ObsSeriesJoin& operator=(ObsSeriesJoin&&) noexcept;
    ~ObsSeriesJoin();

    // Every dataset of the run, each handed to the function given (in any
    // order): what a pass over the files' stations reads.
    using RunFiles = std::function<void(const std::function<void(const Dataset&)>&)>;
    // The run's datasets, read once for the places the list's ids take in
    // them, the first time a dataset holds a point without an id at a place
    // no station stands at so far: what such points give is then kept only
    // at a place a listed id takes in some file (its station's, once that
    // file is added), and nothing is held for the others, which no station
    // of the list stands at. None: all of it is kept until take().
    void run_files(RunFiles files);
    // The next dataset of the list; none keeps its place and gives nothing.
    void add(const Dataset* ds);
    // The series and means of every station of the list (none when the
    // catalogue maps no variable); the report goes to `args.report` when
    // one was given. Once.
    StationPair take();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// read_station_data for observation datasets handed over one at a time
// (ObsSeriesJoin; `args.datasets` is not read): the join of the stations
// of the configuration's station file, whose take() gives what
// read_station_data gives for the datasets added. None when the stations
// are not known before the datasets (no station file that is read: they
// are then the datasets' own), when the uniform time grid is asked for
// (the whole list gives its step), without a variable, or for model data.
// TypeError as read_station_data's for the configuration; a station file
// that cannot be read throws as it does there.
std::optional<ObsSeriesJoin> station_series_join(const read_station_data_args& args);

// One station's series out of one observation dataset: six lists of equal
// length (at least one).
struct ObsStationSeries {
    Times time;
    std::vector<std::string> site_id;
    std::vector<double> lat;
    std::vector<double> lon;
    std::vector<std::string> variable;
    std::vector<double> value;
};

struct extract_station_timeseries_args {
    const Dataset& ds;
    std::size_t idx;
    std::string time_field;
    std::string var_field;
    double lat;
    double lon;
    // The stations' latitude and longitude as the variable mapping names
    // them; a dataset without them is read at those data::station_coordinates
    // finds.
    std::string lat_field;
    std::string lon_field;
    std::string site_id;
    std::string variable;
    double station_radius;
    std::string start_date;
    std::string end_date;
    Value model_level = nullptr;
    const Value* config = nullptr;
    bool debug = false;
    // `site_id` is an id zem made for a station without one: the station
    // is read at `idx` alone, never where a dataset writes that id.
    bool id_made = false;
};
// None when the dataset gives nothing for the station (failures are logged
// only with `debug`, except the "[FATAL]"/"[NO MATCH]" lines).
std::optional<ObsStationSeries> extract_station_timeseries(const extract_station_timeseries_args& args);

struct extract_gridded_timeseries_args {
    const Dataset& ds;
    std::string variable;
    double lat;
    double lon;
    Value model_level = nullptr;
    // Accepted and not used: the field's latitude and longitude are the
    // dimensions data::field_coordinates recognises, as for every step.
    std::string lat_coord_name;
    std::string lon_coord_name;
    // The field's coordinates when the caller has them already (once per
    // dataset); none: recognised here.
    const data::FieldCoordinates* coordinates = nullptr;
    // How far a station may lie from a grid of one point along a
    // coordinate (a grid of more points allows one grid step).
    double station_radius = 0.5;
    const Value* config = nullptr;
    bool debug = false;
    std::string* failure = nullptr;  // set to the cause of a logged failure when given
    // Set when the station lies outside the grid: no series, and no error
    // line (a debug line with `debug`); `failure` is left as it is.
    bool* outside = nullptr;
};
// Table with the columns "time" and "value" at the grid point nearest to the
// station (and the surface or chosen level); none on a logged failure and
// for a station outside the grid.
std::optional<Table> extract_gridded_timeseries(const extract_gridded_timeseries_args& args);

// The typical time step of the datasets ("15T", "1H", "1D", "4W", ...,
// "1 month": the step a series of their times takes, series_step's rule),
// "H" when none can be found.
std::string infer_time_frequency_from_datasets(const DatasetList& datasets, const std::string& time_field = "time",
                                               bool debug = false);

struct _find_station_index_args {
    const Dataset& ds;
    Value sid;            // the record's raw site_id
    std::string sid_str;  // its text
    double lat;
    double lon;
    // As in extract_station_timeseries_args.
    std::string lat_field;
    std::string lon_field;
    double station_radius;
    Value first_site_id = nullptr;  // site_id of the list's first record
    bool debug = false;
};
// Position of the station in the dataset: id text match first, else the
// nearest point within the radius; none when not found.
std::optional<std::size_t> _find_station_index(const _find_station_index_args& args);

// True once the spatial-interpolation warning was given in this process.
bool _spatial_interp_warning_shown();

// ---------------------------------------------------------------------------
// Station step, station files and collocation

// The names of the station time-series files, made here only: the station
// step writes its files under them and hands the paths on; the collocation
// reads the files it is handed (or, when none are, the files of these
// names).
struct series_suffix_args {
    std::string suffix;  // the source's: observations "<obs_type>_<region>", experiments "<model>_<model-side>"
    std::string var;
    std::string sdate;  // "%Y%m%d"
    std::string edate;  // "%Y%m%d"
    std::string tavg;
};
// "<suffix>_<var>_<sdate>-<edate>_<tavg>".
std::string series_suffix(const series_suffix_args& args);
// The file of one source and time average without its ending:
// "<output_base>_<suffix2>" (the base alone for an empty suffix2), then
// "_mod_<exp>" for an experiment.
std::string series_file_base(const std::string& output_base, const std::string& suffix2,
                             const std::optional<std::string>& exp);

struct get_plot_title_and_attrs_args {
    const Value& config;
    std::string readable_region;
    std::string data_type;
    std::string sdate;
    std::string edate;
    std::string var;
    std::string tavg;
};
// ("<region>: <var> <data_type> - [<sdate> to <edate>] (<tavg>)",
//  utils::get_global_attributes(config, subtitle = title)).
std::pair<std::string, Value> get_plot_title_and_attrs(const get_plot_title_and_attrs_args& args);

struct save_and_plot_station_data_args {
    StationList& station_timeseries;  // each entry gets its `variable` mark
    std::string output_base;
    std::string save_data_format;
    std::string region;
    std::string data_type;
    std::string tavg;
    std::string suffix2;
    std::vector<double> region_bounds;
    std::vector<std::string> save_plot_formats;
    std::string readable_region;
    std::string sdate;  // "%Y%m%d"
    std::string edate;  // "%Y%m%d"
    std::string var;
    bool debug;
    const Value& config;
    std::optional<std::string> exp = std::nullopt;
    std::optional<bool> use_collocation = std::nullopt;
    bool generate_value_map = true;
    bool show_plots = true;
    // The unit the values carry, for the series file; none: the catalogue's
    // unit of the data type.
    std::optional<std::string> values_unit = std::nullopt;
    // The series are let go (emptied) once the file is written, before the
    // charts, which read the file: for the last time average of a step
    // whose caller does not read the series.
    bool release_series = false;
    // The charts' values put into the unit the run compares in (see
    // process_station_variable_args::chart_unit).
    style::SeriesInUnit chart_unit = {};
};
// One time average of the station step: the station time-series file
// "<output_base>_<suffix2>[_mod_<exp>].<fmt>", the value map and the
// file-based time-series plots. Returns the path of the time-series file
// when it wrote one.
std::optional<std::string> save_and_plot_station_data(const save_and_plot_station_data_args& args);

struct process_station_variable_args {
    bool show_station_timeseries;
    std::string var;
    // Run configuration. Required keys: load_station_timeseries_obs,
    // show_station_timeseries_obs, show_station_map (KeyError when missing).
    // Read: user_var, use_station_file, use_collocation,
    // show_station_timeseries_com, and the keys of read_station_data.
    Value& config;
    const DatasetList& datasets;
    std::string output_base;
    std::string save_data_format;  // "csv" or "nc"
    std::string region;
    std::string data_type;  // observation type, or "mod"/"mod_tavg"/"mod_ver0d"
    std::vector<double> region_bounds;
    std::string readable_region;
    std::string suffix;  // observations: the obs suffix; experiments: model + "_" + model-side suffix
    std::vector<std::string> save_plot_formats;
    Timestamp start_date;
    Timestamp end_date;
    std::vector<std::string> time_averages;
    bool debug;
    std::optional<std::string> exp = std::nullopt;  // none for the observations
    // The station series and means already taken out of the source's
    // datasets (merge_station_values, file by file as they were read): taken
    // over (moved) where the step would read them from `datasets`, which may
    // then be empty.
    StationPair* station_data = nullptr;
    SeriesReport* report = nullptr;  // filled by the reading of the series when given
    // The unit the values carry (an experiment's model files' units
    // attribute, see model_values_unit), written into the series files;
    // none: the catalogue's unit of the data type.
    std::optional<std::string> values_unit = std::nullopt;
    // False: the series are let go once the last time average's file is
    // written, before its charts, and the result holds none (for a caller
    // that reads only the means: a long period's series are held no longer
    // than they are read).
    bool keep_series = true;
    // How the step's charts (the station series charts and the value map)
    // put the values into the unit the run compares in, as the collocation
    // takes them (the observations: their obs_fac and conversion); the
    // series files keep the values as read. None: drawn as the files hold them.
    style::SeriesInUnit chart_unit = {};
};
// The station series and means when station data were read (else none),
// and the station time-series files the step wrote: (time average, path),
// in the order of the averages, only those it wrote. A file of that name
// from before that the step did not write again is not among them.
struct StationStepResult {
    std::optional<StationList> series;
    std::optional<StationList> means;
    std::vector<std::pair<std::string, std::string>> series_files;
};
// The station step of one variable for one source: station list and
// series, coordinates file, location map, and per time average the
// time-series file and its plots.
StationStepResult process_station_variable(const process_station_variable_args& args);

struct handle_station_map_without_variable_args {
    Value& config;
    const DatasetList& datasets;
    Timestamp start_date;
    Timestamp end_date;
    std::vector<double> region_bounds;
    std::string readable_region;
    std::string output_base;
    std::string save_data_format;
    std::string suffix;
    std::string region;
    std::string data_type;
    std::vector<std::string> save_plot_formats;
    bool debug = false;
};
// Without a variable: the station coordinates file and the location map.
// Returns an empty object.
Value handle_station_map_without_variable(const handle_station_map_without_variable_args& args);

struct save_station_coordinates_args {
    const StationList& station_data;
    std::string output_base_name;
    std::string save_format = "csv";
    bool debug = false;
    std::string suffix = "";
    // {"lat": name, "lon": name}; null pointer: {"lat": "lat", "lon": "lon"}.
    const Value* coords_mapping = nullptr;
    std::optional<Value> variable_units = std::nullopt;
    std::optional<Value> global_attributes = std::nullopt;
    std::optional<std::string> exp = std::nullopt;  // accepted, not used
};
// "<base>[_<suffix>].<fmt>" with station_number (1..n), site_id, site_name,
// lat, lon, elevation_m.
void save_station_coordinates(const save_station_coordinates_args& args);

struct save_station_time_series_args {
    const StationList& station_data;
    std::string output_base_name;
    std::string save_format = "csv";
    bool debug = false;
    std::string suffix = "";
    std::string time_average = "raw";
    // {"time", "lat", "lon"} names; null pointer: the names themselves.
    const Value* coords_mapping = nullptr;
    std::optional<Value> variable_units = std::nullopt;
    std::optional<Value> global_attributes = std::nullopt;
    std::optional<std::string> data_type = std::nullopt;
    bool col_type = false;  // accepted, not used
    std::optional<std::string> variable = std::nullopt;
    std::optional<bool> use_collocation = std::nullopt;  // accepted, not used
};
// The station time-series file: time, site_id, site_name, lat, lon,
// elevation_m, the value columns (<var>_obs first, the rest by name),
// average_type, n_valid. Returns its path; none when nothing was written
// (no series, no row, or a failed write, which is logged).
std::optional<std::string> save_station_time_series(const save_station_time_series_args& args);

struct collocate_datasets_args {
    bool show_station_timeseries;  // accepted, not used
    const Value& config;
    std::string data_type;  // pass the observation type (the collocated-table loader rebuilds the name with it)
    std::string output_base;
    std::string suffix;  // accepted, not used
    std::string region;
    std::string readable_region;
    std::vector<double> region_bounds;
    std::string read_data_format;  // accepted, not used
    std::string save_data_format;
    std::vector<std::string> save_plot_formats;
    Timestamp start_date;
    Timestamp end_date;
    std::string obs_type;
    std::string mod_type;
    std::vector<std::string> time_averages;
    std::optional<bool> use_tavg = std::nullopt;
    std::optional<std::string> station_suffix = std::nullopt;  // accepted, not used
    std::optional<std::string> model = std::nullopt;
    std::optional<std::string> var = std::nullopt;
    std::optional<std::vector<std::string>> experiments = std::nullopt;
    bool debug = false;
    std::optional<bool> use_collocation = std::nullopt;
    // The station time-series files to collocate, one list per time
    // average: the observations' file, then one per experiment, as the
    // station step returned them. Empty: the files named after the sources
    // (series_file_base).
    std::vector<std::vector<std::string>> series_files = {};
    // Per time average (empty, or one list per average): the station series
    // of the observations an experiment holds (observations_held_by), as
    // (experiment, file), for the experiments whose period means they
    // change; each becomes the column paired_observation_column names (an
    // empty file: the experiment holds none, its column is empty).
    std::vector<std::vector<std::pair<std::string, std::string>>> held_observation_files = {};
};
// Per time average: merges the observation and experiment station
// time-series files into the collocated file and draws its maps and plots.
// Returns the collocated file of every time average without its ending,
// in order.
std::vector<std::string> collocate_datasets(const collocate_datasets_args& args);

// The configuration the observations' values are converted into the
// compared unit with: for a network other than GHOST whose configuration
// sets an obs_fac other than 1, a copy holding it as the conversion's
// unit_fac, so that every table holding the observations in that unit (the
// collocated file, the matched records, the pair tables) holds them scaled
// alike; else the configuration itself (null when there is none).
Value observation_conversion_config(const Value* config, const std::string& obs_type);

// The observations' values put into the compared unit `unit_to`, the one
// rule of every table and map that holds them in it: scaled by obs_fac
// (observation_conversion_config) exactly once, whatever the target, and
// converted from `unit_from` (style::convert_units). Without a conversion
// (an empty target: "n/a", or no unit to convert to) they keep their unit,
// scaled alike.
std::vector<double> observations_in_unit(const std::vector<double>& values, const std::string& unit_from,
                                         const std::string& unit_to, const std::string& variable,
                                         const Value* config, const std::string& obs_type);

struct merge_obs_mod_args {
    // The observation file first, then one per experiment, then one per
    // experiment of `held_by`.
    std::vector<std::string> input_file_list;
    std::string output_file_base;
    std::string read_data_format;  // accepted, not used
    std::string save_data_format;
    // File attributes; when an object it gets valid_station_count and unit_to.
    Value& global_attributes;
    std::string variable;
    std::string obs_type;
    std::string mod_type;
    std::vector<std::string> experiments;
    std::string suffix;  // only logged
    bool debug = false;
    const Value* config = nullptr;
    // The experiments whose held observations' files end the input list, in
    // their order: each file's values become the column
    // paired_observation_column names, converted as the observations are.
    std::vector<std::string> held_by = {};
    // The experiments that hold none of the observations of their periods:
    // their column of paired observations is empty.
    std::vector<std::string> held_by_none = {};
};
// The collocated file "<output_file_base>.<fmt>": one row per station and
// time, <var>_obs, <var>_<exp> and the observations paired with an
// experiment where they differ from <var>_obs, in one target unit, sorted
// by site_id and time. ValueError for an empty input list or when no input is usable.
void merge_obs_mod(const merge_obs_mod_args& args);

// The target unit of the collocated file's value columns, as merge_obs_mod
// chooses it: the catalogue's unit_to for the model type, else the
// configuration's unit_to, else the observations' unit in the catalogue,
// else the unit their values are in as read (`observed`, as their station
// series files give it), else "unknown"; empty when the configuration asks
// for no conversion (unit_to null or "n/a"). Read: var_spec, model, unit_to.
std::string collocation_target_unit(const Value* config, const std::string& variable, const std::string& mod_type,
                                    const std::string& obs_type, const std::string& observed = "");

// The target unit asked for the values (the catalogue's unit_to for the
// model type, else the configuration's unit_to, which var_spec's target
// sets), read as collocation_target_unit reads it: a plain number ("1e-9",
// "1", "%") as the ratio the catalogue's unit of the variable says ("1e-09
// kg/kg"). Empty when none is asked or the configuration asks for no
// conversion; the observations' unit is never taken.
std::string asked_unit(const Value* config, const std::string& variable, const std::string& mod_type);

struct warn_model_units_args {
    // Run configuration. Read: var_spec, model (as merge_obs_mod asks the
    // catalogue), unit_to and use_collocation (for the wording).
    const Value& config;
    const DatasetList& datasets;  // one source's datasets: an experiment's model files, or the observations'
    std::string variable;         // the run's variable ("O3")
    std::string mod_type;         // the source's data type: the model type, or the observation type
    std::string exp;              // the source's label in the log: the experiment, or "OBS"
    bool observations = false;    // the datasets are the observations' (mod_type is then the observation type)
    // The unit the run compares the values in (collocation_target_unit);
    // empty where none is known. Values whose var_spec operation is taken
    // as their conversion into it (style::operation_as_conversion) are in it.
    std::string compared;
};
// The unit a source's values carry: the "units" attribute of its field (an
// experiment's model field as the station extraction finds it, as the
// loader's operation relabelled it; the observations' variable), when that
// names another unit than the catalogue gives the variable for the source's
// data type (style::same_unit); none when the files give none or the
// catalogue's. A
// label that names a ratio without saying by mass or by mole ("1", "1e-9",
// "%") is the ratio the field's standard_name, else the catalogue's unit,
// says (style::ratio_unit: "kg/kg", "1e-09 kg/kg"). ValueError naming the
// label when nothing says which, and naming the units when the files give
// several (a file that gives none holds the catalogue's, so beside a file in
// another unit it is one of several): one series cannot hold values in both;
// ValueError naming the file and the unit when a file gives a unit zem does
// not read (see style::readable_unit): no other unit is put in its place.
std::optional<std::string> model_values_unit(const warn_model_units_args& args);

// The unit a source's values are taken in: the one its files give (as
// model_values_unit reads it), else the catalogue's for its data type (a
// CSV network's layout states it), else, for observations of a type the
// catalogue does not know, the target unit of var_spec. Empty when none of
// these gives one: no unit can be decided for the source. ValueError as
// model_values_unit.
std::string decided_values_unit(const warn_model_units_args& args);

// The collocation converts a source's values from the unit its files give,
// else from the catalogue's. One line per source says which unit its values
// are taken in and where that came from (the files' label, with what made a
// dimensionless label a ratio or the var_spec operation the loader wrote
// into it, or the catalogue): an info line, or a warning when files give no
// unit and the catalogue's is taken; nothing when no conversion is asked
// (unit_to null or "n/a") or when the files give several units or one zem
// does not read (model_values_unit fails then). Returns whether it warned;
// never throws.
bool warn_model_units(const warn_model_units_args& args);

// True once the temporal-interpolation warning was given in this process.
bool _temporal_interp_warning_shown();

// ---------------------------------------------------------------------------
// Testing hooks

namespace testing {

// Both one-time warning flags back to false, and the one-time warnings
// forgotten.
void reset_flags();

// What the station step and the collocation hand to the station maps and
// the time-series plots.
struct LocationMapCall {
    std::string data_file_base;
    std::string data_format;
    std::string region;
    std::string obs_type;
    std::vector<double> region_bounds;
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title;
    std::string start_date;
    std::string end_date;
    std::optional<std::string> variable;
    bool debug = false;
    std::optional<std::string> exp;
    Value config;
};
struct ValueMapCall {
    std::string data_file_base;
    std::string data_format;
    std::string region;
    std::string obs_type;
    std::string time_avg;
    std::vector<double> region_bounds;
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title;
    std::string start_date;
    std::string end_date;
    std::optional<std::string> variable;
    std::optional<std::string> exp;
    bool debug = false;
    Value config;
    style::SeriesInUnit in_unit = {};
};
struct TimeSeriesPlotCall {
    std::string data_file_base;
    std::string data_format;
    std::string model_files_dict;
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    Value config;
    std::string plot_title;
    std::optional<std::string> variable;
    std::optional<std::string> tavg;
    bool debug = false;
    std::optional<bool> use_collocation;
    style::SeriesInUnit in_unit = {};
};

// Stand-ins for the callees; an empty member means the real function.
struct Callees {
    std::function<StationPair(const read_station_data_args&)> read_station_data;
    std::function<void(const LocationMapCall&)> station_location_map;
    std::function<void(const ValueMapCall&)> station_value_map;
    std::function<void(const TimeSeriesPlotCall&)> time_series_plot;
};
void set_callees(Callees callees);
void reset_callees();

}  // namespace testing

}  // namespace zem::stations
