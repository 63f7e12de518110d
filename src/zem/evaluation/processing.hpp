#pragma once
// zem::processing: the per-variable processing steps of an evaluation run.
//
// The driver calls, once per variable, after the station step and the
// collocation:
//   process_surface_collocation_map, process_surface_map,
//   process_burden_plot, process_zonal_plot, process_meridional_plot
//       (gridded maps through map_plots; each logs why it is skipped),
//   process_scatter_exp_plot (scatter_charts), process_taylor_exp_plot
//       (taylor_charts),
//   process_station_map, process_time_series (log lines only),
// all with the same step arguments (step_args), and for the matched-data
// files process_single_variable (matched records of one dataset) and
// process_obs_mod (observation-model pair tables from matched-data files).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/stations/matched.hpp"
#include "zem/charts/scatter_charts.hpp"
#include "zem/stations/stations.hpp"
#include "zem/charts/taylor_charts.hpp"

namespace zem::processing {

// Experiment name -> its model datasets, experiments in the driver's order;
// readers take the first dataset of an experiment.
using DatasetsByExp = map_plots::DatasetsByExp;

// The step arguments. A flag that may be absent is an optional (absent
// prints "None" and counts as false); `experiments` is a JSON list (null:
// absent) so that entries that are not names can reach the cleaning of the
// scatter and Taylor steps; dates are "%Y-%m-%d" texts. The surface
// collocation map takes the same arguments with `use_obs` and
// `use_collocation` true by default (collocation_map_args).
template <bool UseObsByDefault, bool UseCollocationByDefault>
struct basic_step_args {
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    const Table* station_timeseries_obs = nullptr;  // observation or collocated table
    // The unit of that table's observations, which the maps name where the
    // configuration asks no conversion ("n/a"); else they are in unit_to.
    std::string station_timeseries_unit = "";
    // The unit the collocated file names for each of its columns ({column:
    // unit}), which the scatter and the Taylor diagram name for the columns
    // they draw.
    Value collocated_units = Value::object();
    const Value* config = nullptr;
    std::optional<std::string> region = std::nullopt;
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> time_avg = std::nullopt;
    std::optional<std::string> output_base = std::nullopt;
    std::optional<std::vector<std::string>> save_plot_formats = std::nullopt;
    std::optional<std::vector<double>> region_bounds = std::nullopt;
    std::optional<std::string> start_date = std::nullopt;
    std::optional<std::string> end_date = std::nullopt;
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> obs_type = std::nullopt;
    std::optional<std::string> mod_type = std::nullopt;
    std::optional<bool> use_mod = true;
    std::optional<bool> use_obs = UseObsByDefault;
    std::optional<bool> use_collocation = UseCollocationByDefault;
    Value experiments = nullptr;
    bool debug = false;
    bool debug_extended = false;  // accepted; no step reads it
};
using step_args = basic_step_args<false, false>;
using collocation_map_args = basic_step_args<true, true>;

// True when `variable` in the first dataset of the first experiment has a
// vertical dimension longer than 1: the level data::field_coordinates
// recognises (by CF attributes or name), as the sections and the burden
// read it.
bool _check_has_multiple_levels(const DatasetsByExp* datasets_mod_by_exp, const std::string& variable,
                                bool debug = false);

// Log lines only.
void process_time_series(bool debug = false);
void process_station_map(const step_args& args);

// The map steps: skip lines, then the map function of map_plots. Errors of
// the map functions and of the level test reach the caller.
void process_surface_collocation_map(const collocation_map_args& args);
void process_surface_map(const step_args& args);
void process_burden_plot(const step_args& args);
void process_zonal_plot(const step_args& args);
void process_meridional_plot(const step_args& args);

// Scatter step: comparison mode (experiments against the last experiment
// with model data; enable_diff_plots or two or more experiments) and
// collocation mode (experiments against "OBS"; use_collocation and
// use_obs). A failing comparison pass is logged ("ERROR in
// plot_scatter_experiments: ...") and rethrown; collocation-mode failures
// pass unlogged. The run's dates reach the plots as Timestamps (a malformed
// date is a ValueError of the plot call).
void process_scatter_exp_plot(const step_args& args);

// Taylor step: collocation mode only; one diagram per plot type ("burden"
// entries are left out: they would redraw the surface diagram under the
// same names). A failing pass is logged and the next one runs.
void process_taylor_exp_plot(const step_args& args);

// The grid points of each station's box (station_box_means), worked out
// for one grid, station list and radius, and kept while all three stay the
// same: the files of an experiment, read one after another, share their
// grid, and the boxes are found once rather than once per file and period.
// A set radius (degrees) boxes the points within it in latitude and in
// longitude. Without one, a station's box is its own grid cell: its nearest
// point (GridAxis), the one its station series is read at, for a station
// within one grid step of the grid (the stations whose series are read from
// it; along an axis of one value, which has no step, within half a degree).
class StationBoxes {
public:
    struct Box {
        double lon = 0;  // the station's longitude in the grid's convention
        std::vector<std::size_t> lat_pos, lon_pos;  // empty: no point, or a station without coordinates
    };
    // Makes the boxes unless those held are of these grid, stations and
    // radius (known by their values, bit for bit; none: the grid cell).
    void prepare(const std::vector<double>& lats, const std::vector<double>& lons,
                 const stations::StationCoords& coords, std::optional<double> radius);
    bool fits(const std::vector<double>& lats, const std::vector<double>& lons,
              const stations::StationCoords& coords, std::optional<double> radius) const;
    // One per station, in the list's order.
    const std::vector<Box>& boxes() const { return boxes_; }
    // The positions, in the list, of the stations that lie within one grid
    // step of a grid the boxes were made for and whose box there held no
    // point (a radius below half the grid step), over every grid since the
    // station list was last changed.
    std::vector<std::size_t> left_without_points() const;

private:
    std::vector<double> lats_, lons_, station_places_;
    std::optional<double> radius_;
    bool made_ = false;
    std::vector<Box> boxes_;
    std::vector<bool> left_out_;
};

struct process_single_variable_args {
    const Dataset& ds;  // coordinates named "latitude" and "longitude"
    Timestamp date;     // carried by every record
    const stations::StationCoords& station_coords;  // empty: one regional record
    std::vector<double> region_bounds;  // lat_min, lat_max, lon_min, lon_max
    const Value& mapped_var_info;       // "mapped_name" and "unit" required (KeyError)
    std::string var_requested;
    // Half-width of the box in degrees; none: each station's grid cell
    // (StationBoxes).
    std::optional<double> station_radius;
    bool debug = false;
    // When given: receives, in record order, the number of values each
    // record's mean is over (the present values of the box or selection).
    std::vector<std::int64_t>* counts = nullptr;
    // When given and made for the dataset's grid, stations and radius: the
    // stations' boxes (else they are worked out here).
    const StationBoxes* boxes = nullptr;
    // When given: per station (its position in `station_coords`), the
    // positions along the dataset's "time" its mean is over (one flag per
    // position); a station not in it is averaged over every time.
    const std::map<std::size_t, std::vector<bool>>* times_kept = nullptr;
    // When given: per station, the positions along "time" whose box means
    // are given one by one (BoxMean::at) and left out of its mean over the
    // others (the times an experiment's series decides about later).
    const std::map<std::size_t, std::vector<bool>>* times_apart = nullptr;
};
// Matched records: per station with coordinates, the mean (NaN ignored) of
// the converted values of the grid points of its box (StationBoxes: within
// station_radius in latitude and longitude, or its grid cell), over every
// other dimension; stations without a value are
// left out. Without stations, one record of the regional mean (latitudes
// and longitudes selected by value whatever their stored order; a western
// bound east of the eastern one crosses the date line; a global box is not
// tested). Entries: time, <var_requested>, lat, lon, site_id, site_name,
// elevation. Values pass style::convert_units with the target "unknown".
std::vector<matched::MatchedRecord> process_single_variable(const process_single_variable_args& args);

// What process_single_variable's records hold, as numbers: per record the
// position of its station in `station_coords` (kNone for the regional
// record, or a dataset without coordinates), its mean, the number of values
// it is over, and its coordinates (the station's latitude and its longitude
// in the grid's convention; NaN without a station). `counts` and `date` are
// not read.
struct BoxMean {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t station = kNone;
    double value = 0;
    std::int64_t count = 0;
    double lat = 0;
    double lon = 0;
    // The position along "time" of a mean of one time (times_apart); kNone
    // for a mean over the dataset's times.
    std::size_t at = kNone;
};
std::vector<BoxMean> station_box_means(const process_single_variable_args& args);

struct process_obs_mod_args {
    std::string matched_obs_file;
    // experiment -> matched-data file, in output order
    std::vector<std::pair<std::string, std::string>> matched_model_files;
    std::string region;
    std::string var;
    std::string time_avg;
    std::string output_base;
    std::string save_data_format = "csv";
    bool debug = false;
    // The unit of the observations' values in their matched-data file and
    // of each experiment's (by name), named for the two value columns of
    // the pair tables; a column whose unit is not given is named nowhere.
    std::optional<std::string> obs_unit = std::nullopt;
    std::map<std::string, std::string> model_units = {};
    // Per experiment (by name), the matched-data file of the observations
    // it holds, read in its pair table in place of matched_obs_file: its
    // period means are compared with the observations' over the times it
    // holds (stations::observations_held_by).
    std::map<std::string, std::string> held_obs_files = {};
};
// One pair table per experiment whose matched-data file can be read:
// "<output_base>_<region>_<var>_<time_avg>_obs_mod_<exp>.<format>", the
// inner join of the observation and experiment tables on "station_id" (or
// "site_id" when either lacks it) and "time", suffixes "_obs" and "_mod".
// "csv" in any letter case writes CSV (named ".csv"), any other format
// NetCDF over the one dimension "time". The units of the value columns
// <var>_obs and <var>_mod (obs_unit, model_units) are named as the
// collocated file names them: a "# zem-units: {...}" line before the CSV
// header, a "units" attribute of the NetCDF variables. The output folder
// is created.
// Returns the pair tables written, in the order of the experiments.
std::vector<std::string> process_obs_mod(const process_obs_mod_args& args);

// The pair table process_obs_mod writes for experiment `exp`.
std::string pair_table_file(const process_obs_mod_args& args, const std::string& exp);

namespace testing {
// The callees of the steps; tests replace them to see the arguments and to
// make a call throw. reset_callees() puts the real functions back.
struct Callees {
    std::function<void(const map_plots::plot_surface_collocation_map_args&)> plot_surface_collocation_map;
    std::function<void(const map_plots::plot_surface_map_args&)> plot_surface_map;
    std::function<void(const map_plots::gridded_map_args&)> plot_burden_map;
    std::function<void(const map_plots::gridded_map_args&)> plot_zonal_map;
    std::function<void(const map_plots::gridded_map_args&)> plot_meridional_map;
    std::function<void(const scatter_charts::plot_scatter_experiments_args&)> plot_scatter_experiments;
    std::function<void(const taylor_charts::plot_taylor_experiments_args&)> plot_taylor_experiments;
    std::function<std::optional<Table>(const map_plots::_load_collocation_data_from_file_args&)>
        _load_collocation_data_from_file;
};
Callees& callees();
void reset_callees();
}  // namespace testing

}  // namespace zem::processing
