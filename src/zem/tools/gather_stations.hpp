#pragma once
// zem-gather-stations: builds a station file from an observation archive.
//
// A run lists the observation files of one network (a regular network
// folder, or a GHOST tree of month folders), reads the station metadata of
// every file, merges the stations, optionally enriches them from a metadata
// table, keeps the urban or rural stations and those inside a region,
// optionally samples them and writes one station file. Every message goes
// through the process-wide logger as "[LEVEL] message" on standard error;
// only the region listing and the help text go to standard output.
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/time.hpp"

namespace zem::gather_stations {

// ---------------------------------------------------------------------------
// The station table that passes between the stages of a run.
//
// Five columns addressed by name: site_id and site_name (text, or missing),
// latitude, longitude and altitude (degrees north, degrees east exactly as
// the source gives them, metres). A missing number keeps its form: nullopt
// is the null form (the source has no such column or variable), NaN the
// not-a-number form (the column exists, the cell is empty or a fill value).
// Every presence test counts both as missing. Rows carry labels (their
// position after the merge; the filters keep them). A reader that finds
// nothing returns a table without any columns (`has_columns` false); one
// that could not read its file says why in `unreadable` too.
struct StationTable {
    bool has_columns = true;
    std::string unreadable;
    std::vector<std::optional<std::string>> site_id;
    std::vector<std::optional<std::string>> site_name;
    std::vector<std::optional<double>> latitude;
    std::vector<std::optional<double>> longitude;
    std::vector<std::optional<double>> altitude;
    std::vector<std::int64_t> labels;

    static StationTable no_columns(std::string unreadable = {}) {
        StationTable t;
        t.has_columns = false;
        t.unreadable = std::move(unreadable);
        return t;
    }
    std::size_t size() const { return labels.size(); }
    // True without columns or without rows.
    bool empty() const { return !has_columns || labels.empty(); }
    void push_back(std::optional<std::string> id, std::optional<std::string> name, std::optional<double> lat,
                   std::optional<double> lon, std::optional<double> alt, std::int64_t label) {
        site_id.push_back(std::move(id));
        site_name.push_back(std::move(name));
        latitude.push_back(lat);
        longitude.push_back(lon);
        altitude.push_back(alt);
        labels.push_back(label);
    }
    // Appends row `i` of `other`, keeping its label.
    void push_row(const StationTable& other, std::size_t i) {
        push_back(other.site_id[i], other.site_name[i], other.latitude[i], other.longitude[i], other.altitude[i],
                  other.labels[i]);
    }
    // Row labels 0..n-1.
    void renumber() {
        for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int64_t>(i);
    }
};

// True when the number is present in neither missing form.
inline bool has_value(const std::optional<double>& v) { return v.has_value() && *v == *v; }

// ---------------------------------------------------------------------------
// Command line

// The parsed options, one field per option, named by its destination.
struct Options {
    std::optional<std::string> config;
    std::int64_t task = 0;
    std::optional<std::string> obs_path;
    std::optional<std::string> obs_type;
    std::string obs_version = "latest";
    std::optional<std::string> output;
    std::optional<std::string> variables;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::string station_type = "all";
    double urban_radius_km = 50.0;
    std::optional<std::string> region;
    bool list_regions = false;
    std::optional<std::int64_t> max_stations;
    std::optional<std::string> metadata_file;
    std::optional<std::int64_t> sample_size;
    bool debug = false;
};

// The region categories of the listing, in order, each with its codes.
std::vector<std::pair<std::string, std::vector<std::string>>> categories();

// Parses argv[1..]. Help prints on `out` and the region listing too, both
// ending the process with status 0 (ExitRequest); misuse prints the usage
// and the message on `err` and ends with status 2. "--debug" lowers the
// root logger to debug.
Options parse_arguments(int argc, char** argv, std::ostream& out, std::ostream& err);

// The region listing of "--list-regions" for `regions` (code -> {"name",
// "bounds"}); TypeError when an entry's "bounds" is not a list.
void print_region_listing(const Value& regions, std::ostream& out);

// ---------------------------------------------------------------------------
// Task list

// Task `task_index` of the JSON task list at `config_file` ("~" and "$VAR"
// expanded); a single object counts as a list of one. The values of
// "obs_path", "station_file" and "output_base_name" come back expanded when
// they are texts. FileNotFoundError "Config file not found: <path>";
// IndexError for an index at or beyond the count ("Task index <i> out of
// range (config has <n> tasks)") or below minus the count ("list index out
// of range"); the JSON reader's error for invalid content.
Value load_config_from_json(const std::string& config_file, std::int64_t task_index);

// "$VAR" and "${VAR}" expanded, then a leading "~", then the path's normal
// text form (no repeated separators, no "." components, no trailing
// separator; ".." kept; "" becomes ".").
std::string expand_path(std::string_view path);

// ---------------------------------------------------------------------------
// File discovery

// The NetCDF and CSV files below the network's folder of a regular archive
// (obs_path/obs_type/obs_version with its fallbacks, or obs_path itself when
// it already names a version folder) that a run over the period reads, in
// the order it reads them (obs_reader::files_for_period: the dates in the
// file names; every file without both dates), sampled (the files drawn kept
// in that order) and filtered by variable names. FileNotFoundError
// "Cannot find observation data at: <obs_path>" when not even obs_path
// exists; ValueError for a negative sample size or for obs_type or
// obs_version that are not single path components.
std::vector<std::string> find_observation_files(const std::string& obs_path, const std::string& obs_type,
                                                const std::string& obs_version = "latest",
                                                const std::optional<std::vector<std::string>>& variables = std::nullopt,
                                                std::optional<Timestamp> start_date = std::nullopt,
                                                std::optional<Timestamp> end_date = std::nullopt,
                                                std::optional<std::int64_t> sample_size = std::nullopt);

struct find_ghost_observation_files_args {
    std::string obs_path;
    std::string network;
    std::string obs_version = "latest";
    std::string frequency = "monthly";
    std::optional<Timestamp> start_date = std::nullopt;
    std::optional<Timestamp> end_date = std::nullopt;
    std::optional<std::int64_t> sample_size = std::nullopt;
};

// The GHOST version folder whose month folders find_ghost_observation_files
// reads: `obs_path` itself when it names an existing version folder
// ("v_..."), else obs_path/network/obs_version.
std::string ghost_version_folder(const std::string& obs_path, const std::string& network,
                                 const std::string& obs_version);

// The "<variable>_<frequency>.nc" files of every month folder of a GHOST
// version folder, month by month (a month without the frequency falls back
// to daily, hourly, monthly), optionally sampled reproducibly (seed 42).
// ValueError for a negative sample size or for network, obs_version or
// frequency that are not single path components.
std::vector<std::string> find_ghost_observation_files(const find_ghost_observation_files_args& args);

// ---------------------------------------------------------------------------
// Station metadata, filters and the station file

// How a CSV observation file is read: as a run over the network
// `obs_type` reads it (its columns by obs_reader::csv_columns, its rows cut
// to the period by obs_reader::in_csv_period when both dates are given),
// or, without a network, its places by the usual names and every row.
struct CsvReading {
    std::string obs_type;
    std::optional<Timestamp> start_date, end_date;
};

// The stations of one CSV observation file, of the rows `reading` keeps; a
// table without columns when the file holds none or cannot be read
// (`unreadable` then holds the cause).
StationTable gather_stations_from_csv(const std::string& csv_file, const CsvReading& reading = {});
// The stations of one NetCDF observation file (CSV files are handed to
// gather_stations_from_csv with `reading`); a table without columns when it
// holds none or cannot be read (`unreadable` then holds the cause).
StationTable gather_stations_from_netcdf(const std::string& nc_file, const CsvReading& reading = {});
// One row per site_id, rows with coordinates preferred, numbered from 0 in
// code-point order of site_id.
StationTable merge_station_metadata(const std::vector<StationTable>& station_dfs);
// Names and altitudes completed from a CSV metadata table; the input back
// on any failure, with a warning, or with its cause in `failure` when that
// is given.
StationTable enrich_with_metadata(const StationTable& stations_df, const std::string& metadata_file,
                                  std::string* failure = nullptr);

struct City {
    double lat;
    double lon;
    std::string name;
    // Inhabitants: the figure where the table keeps one (London, Tokyo,
    // Salt Lake City, Darwin), else the table's threshold of 100000.
    std::int64_t population;
};
// The major cities of the urban classification, in order (269 entries).
const std::vector<City>& MAJOR_CITIES();

// Great-circle distance in km between two points in degrees, on a sphere of
// radius 6371.0 km.
double haversine_distance(double lat1, double lon1, double lat2, double lon2);
// True when a major city lies within `radius_km` (inclusive) of the point;
// false when either coordinate is NaN.
bool is_urban_station(double lat, double lon, double radius_km = 50.0);
// "all", "urban" or "rural" stations.
StationTable filter_stations_by_type(const StationTable& stations_df, const std::string& station_type = "all",
                                     double urban_radius_km = 50.0);
// The stations inside the region's box; ValueError for an unknown code or an
// entry without valid bounds.
StationTable filter_stations_by_region(const StationTable& stations_df, const std::string& region_code);
// The same rows without a word: the region test of a run's station lists
// (longitudes in -180..180 or 0..360, boxes across the date line, every
// bound inclusive); the same errors.
StationTable stations_in_region(const StationTable& stations_df, const std::string& region_code);
// Writes the station file and logs its statistics.
void write_station_file(const StationTable& stations_df, const std::string& output_file);

// ---------------------------------------------------------------------------
// Random draws

// The process-wide generator of the builder (file sampling).
std::mt19937_64& random_generator();
void seed_random(std::uint64_t seed);
// `k` distinct positions of 0..n-1, uniformly without replacement, in the
// order of the draw; the same generator state gives the same positions on
// every standard library. ValueError when k is negative or above n.
std::vector<std::size_t> sample_positions(std::mt19937_64& gen, std::size_t n, std::int64_t k);

// ---------------------------------------------------------------------------
// The program

// zem-gather-stations: 0 after a run, the listing or the help; 1 after a
// handled failure (or any other error, reported with its trace text);
// 2 on misuse.
int run_gather_stations(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zem::gather_stations
