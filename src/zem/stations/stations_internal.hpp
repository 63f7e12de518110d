#pragma once
// Pieces shared by the units of zem::stations.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zem/base/errors.hpp"
#include "zem/stations/series_merge.hpp"
#include "zem/stations/series_step.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/observation_layout.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/style.hpp"

namespace zem::stations::detail {

// A station that lies off a model grid: more than one grid step from the
// nearest grid point, or, on a grid of one point, beyond the matching
// radius. The data are not at fault: the station gets no series from that
// grid, and the caller names it instead of failing.
class OutsideGrid : public ValueError {
public:
    using ValueError::ValueError;
};

bool& spatial_flag();
bool& temporal_flag();
testing::Callees& callees();

// --- shared by the station step, the station files and the collocation ---

// A piece of a file name must stay one piece: ValueError when it holds "/"
// (another folder) or a NUL (a cut name).
void check_piece(std::string_view what, std::string_view piece);
// A date as the step's file names give it ("%Y%m%d").
std::string yyyymmdd(const Timestamp& t);
// The base joined with a suffix piece; an empty suffix leaves the base as it is.
std::string join_base(const std::string& base, const std::string& suffix);
// The station maps and the series chart drawn from a file (or the test's
// stand-in), each apart from the step's other charts and files
// (series_charts::draw_alone): one that cannot be drawn or saved is logged
// as an error line and the step goes on. The table the chart read is
// released after each.
void call_location_map(const testing::LocationMapCall& c);
void call_value_map(const testing::ValueMapCall& c);
void call_time_series_plot(const testing::TimeSeriesPlotCall& c);

// Null or NaN.
bool missing_id(const Value& v);
// "mod", "mod_tavg" or "mod_ver0d".
bool is_model_type(std::string_view data_type);
// One element (flat position) of a variable as a dynamic value: numbers,
// texts (null when missing), times as their text.
Value value_at(const Variable& v, std::size_t i);
// A station record's id as text, by the one rule of station ids
// (utils::normalize_site_id): texts as written, whole numbers as digits.
std::string id_text(const Value& v);

// The region test of the station lists (the loaders' shared one);
// ValueError unless exactly four bounds.
style::RegionBox region_box(const std::vector<double>& bounds);

// The station-id texts and coordinates of one observation dataset, read
// once and used for every station, by the one rule of a file's stations
// (utils::station_axis). prepare() throws when the ids cannot be read;
// coordinates that cannot be read (texts where numbers belong, a station
// whose place changes within the file) are kept as their failure, which
// find() throws for every station its id does not place. find() places a
// station by its id, else, with `by_coordinates`, at its own place
// (utils::station_place): a position there without an id, or, for a
// station without an id of its own, any position there (the radius is not
// read: a point elsewhere, however near, is another station's);
// id_position() is where its id alone places it. The coordinates are those
// data::station_coordinates finds, prepare()'s names (the variable
// mapping's) first.
//
// A position without an id (the dataset has no ids, or none at that
// position) is a station of its place (utils::station_place):
// without_id_at() is the first such position at a place.
struct StationIndex {
    enum class CoordShape { vectors, scalars, other };
    const Dataset* dataset = nullptr;
    std::string lat_field, lon_field;  // the stations' places; empty: none found
    std::optional<std::string> id_field;
    bool id_one_dim = false;
    std::vector<std::string> id_texts;
    std::unordered_map<std::string, std::size_t> id_first;
    bool has_coords = false;
    CoordShape coord_shape = CoordShape::other;
    std::vector<double> lats, lons;
    std::exception_ptr coord_failure;
    // Whether id_texts holds the ids of the positions (none empty: that
    // position has no id); without, no position has one.
    bool ids_per_position = false;
    // The first position without an id at each place.
    utils::PlaceMap<std::size_t> without_id;

    void prepare(const Dataset& ds, const std::string& lat_field, const std::string& lon_field,
                 const std::string& time_field = "time");
    std::optional<std::size_t> id_position(const std::string& sid_str) const;
    std::optional<std::size_t> without_id_at(double lat, double lon) const;
    std::optional<std::size_t> find(const Value& sid, const std::string& sid_str, double lat, double lon,
                                    double station_radius, const Value& first_site_id, bool debug,
                                    bool by_coordinates) const;
};

// ---- times of the station datasets (stations_times.cpp) ----

// A date text ("%Y-%m-%d", with or without a clock time); ValueError otherwise.
Timestamp parse_date(const std::string& text);
// Time values as timestamps: times stay, texts are parsed (ValueError when a
// text is no time), null is NaT. Numbers count nanoseconds since 1970.
Times to_times(const Value& values);
// The values of a variable as timestamps: times as they are, numbers as
// nanoseconds since 1970, texts parsed.
Times variable_times(const Variable& v);
// The decoded time values a reader left in the attributes
// ("_decoded_time_values"); none when there are none.
const Value* decoded_time_attr(const Dataset& ds);
// The file a dataset was read from (its encoding's "source"), else `fallback`.
std::string dataset_source(const Dataset& ds, const std::string& fallback);

// The step of a uniform time grid: `months` calendar months, or a fixed
// length `fixed` when `months` is 0.
struct GridStep {
    std::int64_t months = 0;
    Duration fixed{};
};
// The step as messages write it: "1H" (as the frequency text), "1 month".
std::string step_text(const GridStep& step, const std::string& frequency);

// The fewest and the most days n consecutive calendar months take.
std::pair<std::int64_t, std::int64_t> month_span_days(std::int64_t n);

// Where a grid's points lie within a step, taken from the data's own
// times: for a fixed step, the points' offset from the period's start
// (within one step); for calendar months, the month of the first point
// (counted from the start's month, within one step) and the points'
// offset from the start of their month (a day of the month past its end
// is its last day, at the same time of day).
struct GridPhase {
    Duration offset{};
    std::int64_t first_month = 0;
    Duration in_month{};
    // For a grid from midnight: the place in each step the times take
    // (hourly values at half past the hour: 30 minutes), where the series'
    // step puts the value of each point (TimeGrid::off_step).
    Duration aim{};
    bool from_midnight = false;
};

// The phase of a grid of step `step`: for a step that divides a day, the
// period's start (midnight), every day holding the same points; else the
// one the times of `datasets` inside `start`..`end` take most often (of two
// as often, the earlier in the step), the period's start when they hold
// none there. The aim of a grid from midnight: the place in the step more
// than half of those times share (as TimeGrid::aim_of reads a series),
// else zero.
GridPhase grid_phase(const DatasetList& datasets, const GridStep& step, Timestamp start, Timestamp end);

// The points of the uniform time grid of the period `start` to `end` (both
// included) of step `step` in phase `phase`: every step from the first
// point in the period (for calendar months: the point of every
// `months`-th month). Empty when `end` lies before `start`; ValueError
// beyond `limit` points.
std::vector<Timestamp> uniform_time_grid(Timestamp start, Timestamp end, const GridStep& step,
                                         const GridPhase& phase, std::size_t limit);

// Values of one station's series left off the uniform time grid, each
// sharing its point with the value the point keeps: how many, and the
// first few with their times.
struct GridLeftOut {
    static constexpr std::size_t kNamed = 3;
    std::size_t count = 0;
    std::vector<std::pair<Timestamp, Timestamp>> first;  // a value's time, the time of the value kept
    void add(Timestamp time, Timestamp kept);
    // Values left out without their times (a later file's at a point an
    // earlier file gave).
    void add_count(std::size_t n) { count += n; }
    void add(const GridLeftOut& other);
};

// The values left off the grid over the stations of an extraction: how
// many, at how many stations, and the first few stations with their first
// times ("A: 2018-03-01 00:00:00 beside 2018-03-16 00:00:00").
struct GridLeftOutOfStations {
    static constexpr std::size_t kNamed = 5;
    std::size_t count = 0, stations = 0;
    std::vector<std::string> named;
    void add(const std::string& station, const GridLeftOut& left_out);
};

// Every time of `piece` moved to the point the grid places it at
// (TimeGrid::place), in order of the points; a time outside the grid's
// period is dropped, as it lies in no interval. Of values that come to
// share a point the one of the series' own step stays (TimeGrid::keeps:
// the nearest the time the step puts there; of one time given more than
// once, the first present); the present values dropped so are added to
// `left_out`. The values are placed and kept by the place in the step
// the piece's times take (TimeGrid::aim_of, given in `own_aim`), else the
// data's (aim). `kept_at`, if given, gets the time of each value kept
// (that of piece's value at each point, in order).
void place_on_grid(StationSeries& piece, const TimeGrid& grid, GridLeftOut& left_out,
                   std::vector<Timestamp>* kept_at = nullptr, std::optional<Duration>* own_aim = nullptr);

// The uniform time grid of `datasets` over `period` (request_period), of
// the step `step` (FrequencyInference::grid_step over them) and the phase
// their times take; none when no grid can be laid (an end before the
// start), ValueError beyond `limit` points. The one grid every table of a
// source's values reads: the extraction lays it, uniform_time_grid_of lays
// it again for the matched records.
std::optional<TimeGrid> source_time_grid(const DatasetList& datasets, const GridStep& step,
                                         const std::pair<Timestamp, Timestamp>& period, std::size_t limit);

// The typical time step of datasets taken one at a time, in order: the
// step the positive differences of their consecutive times make
// (SpacingTally, the rule series_step reads a series by), as
// infer_time_frequency_from_datasets gives it for the whole list (which is
// this, over the list). A dataset whose times are all the same is named in
// a warning as it is added. What is held is one count per distinct
// difference and count of months, whatever the number of datasets.
class FrequencyInference {
public:
    // `quiet`: nothing is logged (a grid laid again for what was said).
    explicit FrequencyInference(std::string time_field = "time", bool debug = false, bool quiet = false);
    // The dataset at position `index` of the list (none: skipped).
    void add(const Dataset* ds, std::size_t index);
    // The step of the series' rule (SpacingTally::step, as series_step reads
    // a series): "15T", "1H", "1D", "4W", ... (the median spacing, its count
    // truncated in the largest unit it reaches), "1 month", "12 months";
    // "H" when no difference was found.
    std::string frequency() const;
    // The step of the uniform time grid these times take: the same step,
    // a fixed one truncated as its text (a median of 90 minutes is 1 hour).
    // ValueError for a step that truncates to none (under a second).
    GridStep grid_step() const;

private:
    std::string time_field_;  // the first dataset without it names the one found instead
    bool debug_ = false;
    bool quiet_ = false;
    std::size_t datasets_ = 0;
    SpacingTally tally_;  // the spacings of every dataset's consecutive times
};

// ---- station series and means (stations_extract.cpp) ----

// The period of a request, by the one rule of the model files' requested
// period (a bare end date taken as the last second of that day).
std::pair<Timestamp, Timestamp> request_period(const std::string& start_date, const std::string& end_date);

// Appends one station's series entry and its mean entry (the mean of the
// present values at the middle of the covered times, else of the period).
void add_station(StationList& station_timeseries, StationList& station_means, const StationRecord& rec,
                 const std::string& sid_str, const std::string& variable, Times final_times,
                 std::vector<double> final_values, const std::pair<Timestamp, Timestamp>& period);

// The end of an extraction: when no station got a value and no cause was
// met, the first cause is that no dataset holds `dataset_var`, that every
// value read is missing, or that no station lies in the datasets; the
// report goes to `out`, else its stations outside a grid and its refused
// datasets are said; values left off the uniform grid (step `time_freq`:
// place_on_grid's values sharing a point) are said, naming the first
// stations and times.
void finish_extraction(SeriesReport&& report, bool any_holds, std::size_t values_read,
                       const std::string& dataset_var, const std::string& variable, SeriesReport* out,
                       const GridLeftOutOfStations& off_grid, const std::string& time_freq);

// float32 precision, written back as the shortest decimal of the float, so
// that 41.2f reads 41.2 again.
double to_float32(double v);

// What the catalogue says of a data type's variable for the extraction:
// the name the datasets hold it under and the names of its time, latitude
// and longitude coordinates.
struct ExtractionNames {
    std::string dataset_var;
    std::string time_field = "time", lat_field = "lat", lon_field = "lon";
};

// The names of `variable` (or the configuration's var_spec) for the data
// type and the configuration's model; none, after an error line naming
// the variable and the type, when the catalogue has no usable mapping.
// The first time in the process that the configuration asks for another
// spatial interpolation than "nearest", says so and sets it to "nearest".
std::optional<ExtractionNames> extraction_names(const std::string& variable, const std::string& data_type,
                                                Value* config);

// The time coordinate of a dataset when the declared one is absent: its
// first dimension that is a coordinate of times (the declared one when
// there is none).
std::string time_field_of(const Dataset& ds, const std::string& declared, const std::string& data_type,
                          bool debug);

// ---- a field at a station's place (stations_grid_point.cpp) ----

// Positions along dimensions, by dimension name.
using Positions = std::vector<std::pair<std::string, std::size_t>>;

// The values of `var` at the given positions of some of its dimensions, in
// flat order over the remaining ones (named in `remaining_dims` when given).
std::vector<double> gather(const Variable& var, const std::vector<std::pair<std::string, std::size_t>>& fixed,
                           std::vector<std::string>* remaining_dims = nullptr);

// The values of `var_name` at labelled points (nearest grid point within one
// grid step, or within `radius` on a coordinate of one value, on the circle
// along `lon_dim`; or
// interpolation, as `interp_config` asks), at `at_positions` along further
// dimensions; the dimensions left are named in `remaining_dims`.
std::vector<double> select_at(const Dataset& ds, const std::string& var_name,
                              const std::vector<std::pair<std::string, double>>& points, const Value& interp_config,
                              std::vector<std::string>& remaining_dims, double radius,
                              const Positions& at_positions = {}, const std::string& lon_dim = {});

// A longitude in 0..360 (negative ones moved up by 360).
inline double lon_0_360(double lon) {
    const double x = std::fmod(lon, 360.0);
    return x < 0 ? x + 360.0 : x;
}

// The distance of two longitudes along the circle, 0..180 degrees.
inline double lon_gap(double a, double b) { return std::abs(std::remainder(a - b, 360.0)); }

// The level `model_level` asks for along `dim` (the surface when none),
// added to `points` as a label of the dimension's own coordinate, or to
// `at_positions` as a position when the dimension has no coordinate.
void choose_level(const Dataset& ds, const std::string& dim, const Value& model_level, bool debug,
                  std::vector<std::pair<std::string, double>>& points, Positions& at_positions);

// A station's longitude as the grid along the longitude dimension `lon_dim`
// of `ds` counts it: a grid of longitudes 0..360 takes a station west of 0
// at 360 plus its longitude; any other grid, or a dimension without a
// coordinate, takes it as it is.
double grid_longitude(const Dataset& ds, const std::string& lon_dim, double lon, bool debug);

// ---- observation series at a station (stations_obs_series.cpp) ----

// What one observation dataset offers every station: the decoded times and
// the period mask, computed once per call of the extraction.
struct ObsTimes {
    bool ready = false;
    std::string error;  // the failure of the time steps, for every station
    bool no_time_in_period = false;  // the dataset's times all lie outside the period
    std::string time_field;
    Times times;
    std::vector<std::uint8_t> mask;
    Timestamp start_dt{}, end_dt{};
    std::optional<Table> records;  // coordinate-records layout, built once
    // The stations' places (data::station_coordinates), found once.
    std::optional<data::StationCoordinates> places;
    // Station-dimension layout: the variable's station and time dimensions
    // (utils::station_time_dims), or why the layout is refused, found once.
    bool layout_ready = false;
    std::optional<utils::StationTimeDims> station_dims;
    std::string layout_refused;
    // Station-dimension layout: the normalised ids, first position of each.
    bool station_ids_ready = false;
    std::optional<std::string> station_id_var;
    std::unordered_map<std::string, std::size_t> station_ids;
    // Of an id listed at more than one position, its later positions, in order.
    std::unordered_map<std::string, std::vector<std::size_t>> station_repeats;
    // The positions without an id (in a dataset with ids), in order.
    std::vector<std::size_t> without_id;
    // The stations by the one rule of a file's stations (utils::station_axis),
    // or why it refuses them, and the place of each position along their
    // axis, none where it has no coordinates (empty when the dataset gives
    // no places). Found once.
    bool stations_ready = false;
    utils::StationAxis axis;
    std::string stations_refused;
    std::vector<std::optional<utils::StationPlace>> position_places;
    // The run's region, when it has one (set by the caller before the first
    // station is read): a position measured outside it counts for no
    // station; and per position whether its place lies outside (found with
    // the places).
    std::optional<style::RegionBox> region;
    std::vector<std::uint8_t> position_outside;
    // Station-dimension layout: the positions without an id, by place,
    // indexed once (the first station without an id that is read).
    bool positions_ready = false;
    utils::PlaceMap<std::vector<std::size_t>> positions_without_id_at;
    // Record layout: the rows of each id, those without one by place (and
    // those without a place, or all of them where the file gives no
    // places), indexed once.
    bool rows_ready = false;
    std::unordered_map<std::string, std::vector<std::size_t>> rows_of_id;
    utils::PlaceMap<std::vector<std::size_t>> rows_without_id_at;
    std::vector<std::size_t> rows_without_id_unplaced;
    // A station listed at more than one position here (an id again, or
    // without ids one place again) whose later entries give values at
    // times an earlier entry gives one: those values are left out (the
    // first entry's kept), and the join says so once per dataset. One
    // record per station, by its first position.
    struct EntriesLeftOut {
        std::string station;  // its id, empty without one
        double lat = 0, lon = 0;
        std::vector<std::size_t> positions;
        std::size_t values = 0;
        Times first;
    };
    std::vector<EntriesLeftOut> entries_left_out;
    std::unordered_set<std::size_t> entries_counted;  // first positions counted
    // Places at which several listed ids stand in this dataset (set by the
    // join before the first station is read): a station read by its id
    // takes no point without an id there, as each of those points is the
    // station's whose id measures there nearest before its time.
    const utils::PlaceSet* shared_places = nullptr;
    // Set around one read by an id (station and record layouts): the id's
    // own positions at this place alone, no point without an id.
    std::optional<utils::StationPlace> id_only_at;
    // The spatial selection the configuration asks for, looked up once.
    std::optional<Value> spatial_interp;
    // Gridded layout: the coordinates of the field read, found once
    // (observation_grid).
    bool grid_ready = false;
    std::optional<data::FieldCoordinates> grid;
};

// The coordinates of the field `var` of the observation dataset `ds` when
// it is gridded: it lies along a latitude and a longitude dimension, found
// by the one rule of a field's coordinates (data::field_coordinates), with
// the level it has. None for every other layout (stations, records).
std::optional<data::FieldCoordinates> observation_grid(const Dataset& ds, const std::string& var);

// extract_station_timeseries with the dataset's times prepared once in
// `prep` (on the first call) for every station read from it; none, logged
// with `debug`, when the station cannot be read, and then the cause in
// `failure` when given. A dataset without a time in the period, or a
// gridded network that does not reach the station, gives none and no
// failure.
std::optional<ObsStationSeries> extract_guarded(ObsTimes& prep, const extract_station_timeseries_args& a,
                                                std::string* failure = nullptr);

// Why the field `var_name` of `ds`, whose coordinates are `c`, gives no
// series at any station, whatever its place: no latitude or longitude
// dimension, no time coordinate, or a further dimension that is none of
// time, latitude, longitude and level (named with what keeps it from being
// a level). None when a station's series can be read from it.
std::optional<std::string> field_refusal(const Dataset& ds, const std::string& var_name,
                                         const data::FieldCoordinates& c);

}  // namespace zem::stations::detail
