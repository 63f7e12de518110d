#pragma once
// zem::map_plots: the maps of an evaluation run.
//
// Station maps drawn from the files the station step and the collocation
// write (station locations; station means per value column), the gridded
// maps of the processing steps (surface, surface with collocated stations,
// burden, zonal and meridional sections), the loader of the collocated
// table, and (from map_plots_common.hpp) plot file names, display texts,
// scale factors and colour-bar helpers.
//
// Maps are plate carree over the region, in the longitude convention of
// the region's bounds (-180..180; a region across the date line runs past
// 180), with coastlines, borders and labelled grid lines. Every map is
// saved once per entry of `save_plot_formats`. Plots run on the caller's
// thread only.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/data/table.hpp"
#include "zem/charts/map_plots_common.hpp"
#include "zem/support/style.hpp"

namespace zem::map_plots {

// ---------------------------------------------------------------------------
// Station maps from files

struct station_location_map_plot_from_file_args {
    std::string data_file_base;
    std::string data_format;
    std::string region;
    std::optional<std::string> obs_type;
    std::vector<double> region_bounds;  // [lat_min, lat_max, lon_min, lon_max]; empty: from the stations
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title;
    DateArg start_date = {};
    DateArg end_date = {};
    std::optional<std::string> variable = std::nullopt;
    bool debug = false;
    std::optional<std::string> exp = std::nullopt;
    const Value* config = nullptr;
};
// The endings of the station maps' names (before "_pub" and the format).
inline constexpr std::string_view kStationLocations = "_station_locations";
inline constexpr std::string_view kStationValues = "_station_values";

// Reads "<data_file_base>.<data_format>" (station coordinates file or
// collocated file; one point per "site_id") and saves
// "<plot_file_base>_station_locations[_pub].<fmt>". A missing or empty
// file: a warning and no image.
void station_location_map_plot_from_file(const station_location_map_plot_from_file_args& args);

struct station_value_map_plot_from_file_args {
    std::string data_file_base;
    std::string data_format;
    std::string region;
    std::optional<std::string> obs_type;
    std::string time_avg;
    std::vector<double> region_bounds;
    std::string plot_file_base;
    std::vector<std::string> save_plot_formats;
    std::string plot_title;
    DateArg start_date;
    DateArg end_date;
    std::optional<std::string> variable = std::nullopt;
    std::optional<std::string> exp = std::nullopt;
    bool debug = false;
    const Value* config = nullptr;
    // A station series file's values put into the unit the run compares in
    // before their means are drawn; none: as the file holds them.
    style::SeriesInUnit in_unit = {};
};
// Reads "<data_file_base>.<data_format>" (a station time-series file with
// the value column `variable`, or the collocated file with "<var>_obs" and
// "<var>_<exp>" columns) and saves one panel per value column with the
// per-station NaN-aware means, on one shared colour scale, as
// "<plot_file_base>_station_values[_pub].<fmt>". A missing or empty file:
// a warning and no image.
void station_value_map_plot_from_file(const station_value_map_plot_from_file_args& args);

// ---------------------------------------------------------------------------
// Gridded maps (the processing steps' map functions). Each draws the
// time-mean field of the first dataset of each experiment; a failing
// experiment is logged and the others are drawn. With config
// "enable_diff_plots" truthy, difference maps follow ("diff_exp_name" minus
// "diff_ref_name", defaults the first two experiments).

struct plot_surface_collocation_map_args {
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    const Table* station_timeseries_obs = nullptr;  // collocated table or none
    // The unit of the table's observations where the configuration asks no
    // conversion ("n/a"); else they are in the maps' target unit.
    std::string station_unit = "";
    const Value* config = nullptr;
    std::string region = "";
    std::string variable = "";
    std::string time_avg = "";
    std::string output_base = "";
    std::vector<std::string> save_plot_formats = {};
    std::vector<double> region_bounds = {};
    DateArg start_date = {};
    DateArg end_date = {};
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> obs_type = std::nullopt;
    std::optional<std::string> mod_type = std::nullopt;
    std::vector<std::string> experiments = {};
    bool debug = false;
};
// Surface field per experiment with the station means of the collocated
// observations as points on the same colour scale.
void plot_surface_collocation_map(const plot_surface_collocation_map_args& args);

struct plot_surface_map_args {
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    const Table* station_timeseries_obs = nullptr;
    // The unit of the table's observations where the configuration asks no
    // conversion ("n/a"); else they are in the maps' target unit.
    std::string station_unit = "";
    const Value* config = nullptr;
    std::string region = "";
    std::string variable = "";
    std::string time_avg = "";
    std::string output_base = "";
    std::vector<std::string> save_plot_formats = {};
    std::vector<double> region_bounds = {};
    DateArg start_date = {};
    DateArg end_date = {};
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> obs_type = std::nullopt;
    std::optional<std::string> mod_type = std::nullopt;
    std::vector<std::string> experiments = {};  // may be empty when !use_mod
    bool use_mod = true;
    bool use_obs = false;
    std::string plot_avg = "avg";
    bool debug = false;
};
// Surface field per experiment (use_mod), with the observation station
// means as points where the table is given (use_obs); observations alone
// when use_mod is false.
void plot_surface_map(const plot_surface_map_args& args);

// Whether the surface maps (with or without collocated stations) would
// read `field` of `ds` only as its average over every "time" position: the
// field laid out (time, [level,] lat, lon) with nothing else along time,
// and every time inside [start, end] (or the dates not given). A holder
// of such a field may keep its time mean alone (chart_data::hold_time_mean).
bool surface_maps_read_time_mean(const Dataset& ds, const std::string& field, const DateArg& start,
                                 const DateArg& end);

// Arguments of the burden, zonal and meridional maps.
struct gridded_map_args {
    const DatasetsByExp* datasets_mod_by_exp = nullptr;
    const Value* config = nullptr;
    std::string region = "";
    std::string variable = "";
    std::string time_avg = "";
    std::string output_base = "";
    std::vector<std::string> save_plot_formats = {};
    std::vector<double> region_bounds = {};
    DateArg start_date = {};
    DateArg end_date = {};
    std::optional<std::string> data_type = std::nullopt;
    std::optional<std::string> obs_type = std::nullopt;
    std::optional<std::string> mod_type = std::nullopt;
    std::vector<std::string> experiments = {};
    bool debug = false;
};
using plot_burden_map_args = gridded_map_args;
using plot_zonal_map_args = gridded_map_args;
using plot_meridional_map_args = gridded_map_args;

// Vertical integral of the field per experiment (over pressure levels:
// sum of value x dp / g, so kg/kg becomes kg m⁻²).
void plot_burden_map(const plot_burden_map_args& args);
// Latitude-by-level section of the longitude mean per experiment (and
// difference), drawn by zonal_charts::plot_zonal_cross_section.
void plot_zonal_map(const plot_zonal_map_args& args);
// Longitude-by-level section of the latitude mean per experiment.
void plot_meridional_map(const plot_meridional_map_args& args);

// The experiments a run's difference maps subtract, (experiment, reference):
// with enable_diff_plots in `config`, diff_exp_name and diff_ref_name, else
// the second and the first of `exps`. None without enable_diff_plots, or
// where they are not two different experiments of `exps` (`why` then says
// which, when given).
std::optional<std::pair<std::string, std::string>> difference_experiments(const Value& config,
                                                                          const std::vector<std::string>& exps,
                                                                          std::string* why = nullptr);

// ---------------------------------------------------------------------------
// The bias map of a run

struct plot_station_bias_map_args {
    const Value* config = nullptr;
    std::string region = "";
    std::string variable = "";
    std::string exp = "";                  // the experiment; its label (config "exp_labels") titles the map
    std::string time_avg = "";
    std::string output_base = "";
    std::vector<std::string> save_plot_formats = {};
    std::vector<double> region_bounds = {};
    DateArg start_date = {};
    DateArg end_date = {};
    std::string unit = "";                 // of the biases; "": the run's target unit
    // one entry per station: its position and its bias (model minus observation)
    std::vector<double> lon = {}, lat = {}, bias = {};
};
// The stations' biases as points on the region's map (the frame, grid and
// resolution of the other maps), coloured through "RdBu_r" on levels
// symmetric about 0 that span the biases drawn, titled "<variable> bias
// (<exp label> - obs): <region> [<period>] (<time average>)" and saved as
// "<output_base>_<exp>_map_<variable>_<region>_<time_avg>_<dates>_bias[_pub].<fmt>".
// Stations without a position or a bias are not drawn; with none left, a
// warning and no image.
void plot_station_bias_map(const plot_station_bias_map_args& args);

// ---------------------------------------------------------------------------
// The collocated table

struct _load_collocation_data_from_file_args {
    std::string output_base;
    std::string model = "ifs";
    std::string region = "";
    std::string station_suffix = "_station-locations";  // accepted; not part of the name
    std::string variable = "";
    DateArg start_date = {};
    DateArg end_date = {};
    std::string time_avg = "";
    std::optional<std::string> obs_type = std::nullopt;
    std::vector<std::string> experiments = {};
    const Value* config = nullptr;
    bool debug = false;
};
// The collocated file the collocation step wrote for these arguments:
//   <output_base>_<model>_<obs_suffix>_<variable>_<sdate>-<edate>_<time_avg>
//       _<obs_type>_<exp1>_<exp2>....<save_data_format>
// with obs_suffix = config "obs_suffix" when present, else
// "<obs_type>_<region>", dates "%Y%m%d", format config "save_data_format"
// (default "csv"). When that file is missing, the files matching
// "<same up to time_avg>_*.<fmt>" are tried and the one with a
// "<variable>_<exp>" column for the most experiments is taken. None when
// nothing can be read (never an error for a missing file).
std::optional<Table> _load_collocation_data_from_file(const _load_collocation_data_from_file_args& args);

}  // namespace zem::map_plots
