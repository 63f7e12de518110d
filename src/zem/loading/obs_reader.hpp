#pragma once
// Observation loading: finds the observation files of one network, version
// and period under the observation archive, reads them in a pool of worker
// threads and returns the datasets keyed by date, or hands them to the
// caller one at a time in that order.
//
// Archive layout of a regular network (read only):
//     <obs_base_dir>/<type>/<version>/<any folder>/<file>
//     <obs_base_dir>/<prefix>/<network>/<version>/<any folder>/<file>
// the second form for a type holding "_", split at its first "_"
// ("ebas_daily" -> ebas/daily). Folder names are expected in lower case;
// type, network and version folders in another letter case are found by a
// case-insensitive search. Files must carry a dot in their name and their
// dates in it ("..._20200101.nc", "..._20200101-20200131.csv"); ".csv",
// ".nc" and ".netcdf" files are read, in any letter case.
//
// GHOST networks ("ghost-<network>" or "ghost_<network>") live under
// <obs_base_dir>/ghost and are read by load_ghost_observations.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/base/ordered_map.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/loading/dropped_files.hpp"

namespace zem::obs_reader {

// Minimum latitude, maximum latitude, minimum longitude, maximum longitude,
// in degrees. A negative longitude bound counts as bound + 360 against
// longitudes in 0..360; a western bound east of the eastern one then spans
// the 0/360 meridian. Every bound is inclusive. A box whose latitude span is
// at least 170 and longitude span at least 340 is global, and a longitude
// span of 360 or more holds every longitude. Anything but four values fails
// the file it is tested against.
using RegionBounds = std::vector<double>;

// Key of an observation dataset. Regular networks: one per file read, the
// start date its name gives (the requested start date for a name without
// one) and its path. GHOST networks: "<YYYYMM>_<variable>".
using ObsFileKey = std::pair<Timestamp, std::string>;
using ObsKey = std::variant<ObsFileKey, std::string>;

struct ObsKeyHash {
    std::size_t operator()(const ObsKey& key) const noexcept;
};

// The observation datasets of one call, in key order: a regular network's
// files by the start dates their names give, then by path (whatever the
// reading threads did); GHOST datasets by key (month, then variable).
using ObsDatasets = OrderedMap<ObsKey, Dataset, ObsKeyHash>;
static_assert(std::is_nothrow_move_constructible_v<ObsDatasets> && std::is_nothrow_move_assignable_v<ObsDatasets>);

// Takes the datasets of a load_observations call one at a time, in key
// order, on the calling thread; each is the consumer's to keep or let go.
using OnDataset = std::function<void(const ObsKey&, Dataset&&)>;

using loading::DroppedFiles;
using loading::kDroppedFailed;
using loading::kDroppedFormat;
using loading::kDroppedNoDataInPeriod;
using loading::kDroppedNoStation;
using loading::kDroppedNoStationInRegion;
using loading::kDroppedNoTimeStep;
using loading::kDroppedTimeNotDecoded;

struct load_observations_args {
    std::string obs_base_dir;
    Timestamp start_date;  // the period, both ends inclusive
    Timestamp end_date;
    std::string obs_type;     // "ebas", "castnet", "ebas_daily", "ghost-ebas", ...
    std::string obs_version;  // version folder: "latest", "v_20240216", ...
    std::optional<RegionBounds> region_bounds = std::nullopt;
    bool debug = false;
    int max_workers = 8;
    // GHOST networks only: the pre-averaged frequency, the variables (none:
    // all) and the transformations per variable (variable name ->
    // {"obs_op", "obs_fac", "unit_to", "variable_spec"}).
    std::string time_average = "daily";
    std::optional<std::vector<std::string>> variables = std::nullopt;
    std::optional<Value> variable_contexts = std::nullopt;
    // Filled with why the files read gave no dataset (GHOST networks: no
    // station).
    DroppedFiles* dropped = nullptr;
    // Regular networks' NetCDF files: the variables the caller reads (see
    // NetcdfNarrowing::fields): the bound on values a file never wrote
    // counts theirs first, and another variable that does not fit is left
    // out instead of the file refused. Empty: every variable counts.
    std::vector<std::string> fields = {};
    // Regular networks' NetCDF files: the name of the variable the caller
    // reads. A file that holds it laid out where no station's value can be
    // told (utils::station_time_dims refuses it) is dropped as failed, named
    // with why. Empty: no file is tested.
    std::string variable = {};
    // When set, each dataset is handed here as soon as it is ready, in key
    // order, instead of being returned (see load_observations).
    OnDataset on_dataset = {};
    // No progress bar (a reading of files a run has read already).
    bool quiet = false;
};

// The datasets of one observation network, version and period.
//
// Regular networks: the version folder is found (lower case first, then
// case-insensitively); every file two levels below it whose name holds a
// dot and does not begin with one is a candidate; candidates are taken in
// path order, and those whose name dates overlap the period (or whose name
// holds no date: files_for_period) are listed ("Observation file available: <path>", in path
// order) and read through load_single_dataset, with a progress bar on
// standard output. Each file read gives its own dataset, keyed by its start
// date (the requested start date for an undated name) and path, so that
// files whose names give one date (one file per station, per region, or
// undated) are all kept. A name's hour counts: the 00 and 12 UTC files of a
// day are two files, each read when its hour lies in the period. Every
// dataset's longitudes are shifted into 0..360 as its file is read; a
// dataset whose longitudes hold no numbers is dropped with the warning
// "Failed to load <path>: <error>" and counted as failed.
//
// The files are read in key order (date, then path) by up to `max_workers`
// threads and handed over in key order on the calling thread, each as soon
// as it and every file before it are done. At most 2 * max_workers files
// (one with one worker) are read or being read and not yet handed over,
// whatever the number of files, and nothing of a file is kept once it is
// handed over but why it gave no dataset. Handing a file over writes its
// log records, held while it was read (so the log follows key order,
// whatever the threads), then the warnings it draws (value cells without a
// number, rows left out or repeated: see load_single_dataset), then its
// longitudes' failure if any, then gives its dataset to the consumer. Without `on_dataset` the consumer puts
// the datasets into the map returned, in key order; with it, each goes to
// `on_dataset` and the map returned is empty. An error thrown by
// `on_dataset` stops the reading: no further file is handed over, the
// threads are joined, and the error reaches the caller (`dropped` is then
// left as it was). GHOST networks: load_ghost_observations reads every
// month, then each dataset is handed over in key order (month, then
// variable as a text).
//
// A type or version that is not a single path component, or a version
// folder that does not exist, logs an error and gives no dataset: the
// type's folder not there ("Observation dataset type '<type>' not found in
// <folder> (folders there: ...)."), or the version's folder not in it
// ("Observation dataset version '<version>' of type '<type>' not found in
// <type folder> (versions there: ...; ...)."). Files that fail are
// logged and left out; with `dropped`, the files read and why each that
// gave no dataset was left out are counted there, in path order.
// ValueError when max_workers is not positive.
ObsDatasets load_observations(const load_observations_args& args);

// ---------------------------------------------------------------------------
// The files of a regular network: the rule load_observations reads them
// by, for every tool that must find the same files (the station-file
// builder).

struct NetworkFolderArgs {
    std::string obs_base_dir;
    std::string obs_type;
    std::string obs_version = "latest";
    bool debug = false;  // says which folder it takes
};

// The version folder of a regular network (see the archive layout above):
// <base>/<type>/<version>, or <base>/<prefix>/<network>/<version> for a
// type holding "_", names in lower case first, then in any letter case;
// none when there is none, or when a name is not a single path component.
std::optional<std::string> network_folder(const NetworkFolderArgs& args);

// Why network_folder found none, naming the folders looked in and what
// they hold (the text load_observations logs as its error).
std::string no_network_folder(const NetworkFolderArgs& args);

// True for the file names load_observations reads: ".csv", ".nc" and
// ".netcdf", in any letter case.
bool reads_file_format(const std::string& path);

// The candidate files of a version folder, <folder>/<any folder>/<name>
// (no name beginning with a dot; the name holding one), sorted by path:
// every file load_observations looks at before the dates of their names.
std::vector<std::string> list_candidate_files(const std::string& folder);

// The candidate files that load_observations reads (reads_file_format).
std::vector<std::string> network_files(const std::string& folder);

// (start date from the file name or none, path of the file).
using FileDateTuple = std::pair<std::optional<Timestamp>, std::string>;

// The files of a network that a run over a period reads, and the order it
// reads them in: the one rule of load_observations, for every tool that
// must read the same files in the same order (the station-file builder).
struct PeriodFiles {
    // The files kept, in the order given (path order), each with the start
    // date its name gives.
    std::vector<FileDateTuple> files;
    // Positions in `files` in the order they are read: by the start date
    // the name gives (an undated name at the period's start, or before
    // every date without a period), then by path.
    std::vector<std::size_t> read_order;
};

// Of `files` (paths, in path order), those whose name dates
// (utils::file_name_span) overlap the period from `start_date` to
// `end_date` (utils::file_name_span_overlaps), and those whose name gives
// no date; every file without a period (either end none). A name that
// cannot be read is left out. With `debug`, each file left out and each
// undated file is logged.
PeriodFiles files_for_period(const std::vector<std::string>& files, std::optional<Timestamp> start_date,
                             std::optional<Timestamp> end_date, bool debug = false);

// Every time step of a dataset load_observations gave (its decoded times
// where the loader kept them), in the dataset's order; none without a time
// coordinate.
std::vector<Timestamp> time_steps_of(const Dataset& ds);

// ---------------------------------------------------------------------------
// Reading one file

// The columns a network's CSV tables are read by: the time (and the
// format its cells are parsed in, before the ISO forms), the latitude and
// the longitude. The networks with a time column and format of their own
// (type containing "amon": "startDate" as "%Y-%m-%d %H:%M"; "castnet":
// "DATEON" as "%m/%d/%Y %H:%M:%S"; "nndmn": "Date" as "%Y-%m-%d",
// `own_rule`), else the variable mapping's coordinates ("DATEON",
// "LATITUDE" and "LONGITUDE" when it names none) and time_format.
// TypeError for a mapping that is not a map.
struct CsvColumns {
    std::string time;
    std::optional<std::string> time_format;
    std::string lat, lon;
    bool own_rule = false;
};
CsvColumns csv_columns(const std::string& obs_type);
// Whether a CSV row of time `t` lies in the period start_date .. end_date
// (whole days: to one second before the midnight after end_date); a row
// without a time does not.
bool in_csv_period(const OptTime& t, Timestamp start_date, Timestamp end_date);

// What every reading task of one load_observations call shares.
struct WorkerContext {
    bool debug = false;
    Timestamp start_date;
    Timestamp end_date;
    std::string obs_type;  // as the caller wrote it
    std::optional<RegionBounds> region_bounds = std::nullopt;
    // The caller has listed the file as available already (the loader lists
    // every file in order before its threads start reading).
    bool listed = false;
    // The variables the caller reads from NetCDF files (see
    // load_observations_args::fields).
    std::vector<std::string> fields = {};
    // The variable the caller reads (see load_observations_args::variable).
    std::string variable = {};
};

// (key, dataset): the key is the file date, or the context's start date
// when the file date is none.
using LoadResult = std::optional<std::pair<Timestamp, Dataset>>;

// Reads one observation file; none when the file is skipped or fails (the
// reason is logged, nothing is thrown).
//
// CSV tables: the time column is chosen and parsed by the network's rule
// (type containing "amon": "startDate" as "%Y-%m-%d %H:%M"; "castnet":
// "DATEON" as "%m/%d/%Y %H:%M:%S"; "nndmn": "Date" as "%Y-%m-%d";
// otherwise the variable mapping's time column and format), rows outside
// start_date .. end_date + 1 day - 1 second (and rows without a time) are
// dropped, and the table becomes a dataset along the dimension `time` with
// the mapping's latitude and longitude columns as coordinates, the mapping's
// time units and calendar on `time`, and the attribute `metadata`
// ({"units", "coords", "variables"}). No region test. The value columns
// (the mapping's variables and the context's fields, coordinates aside)
// hold numbers: a cell without a finite number ("<0.5", "21.5 ppb",
// "21,5", "inf") is a missing value, and the file draws one warning
// naming it, each such column, how many cells and the first with its line
// ("Observation file <path>: values that are not finite numbers are read
// as missing: 2 cells of column 'OZONE' (first on line 5: '<0.5')"). A
// table that ends inside its last row (fewer fields than the header, or no
// line end after it) is damaged and fails.
//
// NetCDF files: opened without CF time decoding, with the context's fields
// named to the reading when it has any. A variable `time` whose
// units hold "since" is decoded beside the stored numbers: the dataset
// attribute `_decoded_time_values` holds one time per step, as nanoseconds
// since 1970 (fractions of a second dropped), and `_time_decoded` is true; without
// such units (none, or no "since") the file is dropped, its time not
// decoded. More than one step, all decoding to the same time, drops the
// file. A file holding the context's variable laid out where no station's
// value can be told (utils::station_time_dims) fails. With `region_bounds`, a file without any
// station (pair of latitude and longitude values, the variables
// utils::network_station_coordinates finds) inside the box is dropped; a
// grid and the others are kept whole.
//
// A read that takes more than 5 seconds logs "Loading <name> took <s>
// seconds!".
LoadResult load_single_dataset(const FileDateTuple& file_date_f_tuple, const WorkerContext& context);

// ---------------------------------------------------------------------------
// GHOST networks

struct load_ghost_observations_args {
    std::string obs_base_dir;  // the GHOST root, <archive>/ghost
    Timestamp start_date;
    Timestamp end_date;
    std::string network;
    std::string obs_version = "latest";
    std::optional<std::vector<std::string>> variables = std::nullopt;
    // One frequency; a list (or a text holding ",") is refused.
    std::variant<std::string, std::vector<std::string>> frequency = std::string("daily");
    std::optional<RegionBounds> region_bounds = std::nullopt;
    bool debug = false;
    std::optional<Value> variable_contexts = std::nullopt;
    // Filled with how many station files were read and why each that gave
    // no station was left out (failed, or outside the region).
    DroppedFiles* dropped = nullptr;
};

// The GHOST datasets of one network, version, frequency and period, keyed
// "<YYYYMM>_<variable>", one dataset per month and variable holding all its
// accepted stations along `station` (in file-name order, over the union of
// their times; longitudes as stored).
//
// Layout (read only): <obs_base_dir>/<network>/<version>/<YYYYMM>/
// <variable>_<frequency>.nc, one station per file. Network and version are
// looked for in lower case, then case-insensitively; they must be single
// folder names. Month folders are the six-digit folders from the month of
// start_date to the month of end_date. In each, the files ending in
// "_<frequency>.nc" (taken literally; nothing matches a frequency that is
// not a single file-name part) are read in name order, except auxiliary
// files ("ASTER_", "ETOPO1_", "EDGAR_", "GHSL_", "station_number_") and,
// with `variables`, files of other variables. Times are CF-decoded; a time
// axis in "months since <date>" becomes the reference date plus the whole
// months of each value. With `region_bounds`, a one-station file whose
// station lies outside the box is left out (see RegionBounds).
//
// Each file is read for its variable, the station's position and ids and
// its times (see NetcdfNarrowing::fields): another variable whose values the
// file never wrote and that would not fit is left out with a warning.
//
// After all months, each variable with an `obs_op` in `variable_contexts`
// (and no real target unit in `unit_to`) has its first matching data
// variable transformed and its units relabelled; failures there are thrown.
//
// A frequency list (or a text holding ",") logs the frequency error report;
// a missing version folder logs "GHOST network '<network>' not found in
// <obs_base_dir>." and a hint; a period without month folders logs a
// warning: each gives an empty map. A file that fails is logged ("Failed to
// load <path>: <error>") and left out; a month folder that cannot be listed
// is skipped with a warning. A version folder that cannot be listed throws.
ObsDatasets load_ghost_observations(const load_ghost_observations_args& args);

// The month folders (six-digit names) of a GHOST version folder that a run
// over the period reads, ascending: from the month of `start_date` to the
// month of `end_date`, by year and month alone; every one without a period
// (either end none). Throws when the folder cannot be listed.
std::vector<std::string> ghost_month_folders(const std::string& version_folder, std::optional<Timestamp> start_date,
                                             std::optional<Timestamp> end_date);

namespace testing {
// The clock (seconds) that times each file read; none restores the real one.
using Clock = double (*)();
void set_clock(Clock clock);
}  // namespace testing

}  // namespace zem::obs_reader
