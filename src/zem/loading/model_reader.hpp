#pragma once
// zem::model_reader: model-output loading.
//
// load_model_data finds the model files of one experiment, variable and
// period below the model path, chooses the file that matches the period
// exactly, else the one that covers it with the least overhang, else every
// file that overlaps it, reads the chosen files in a pool of worker threads
// (load_single_dataset) and returns one dataset per file, keyed by the start
// date in the file's name and its path, longitudes in 0..360 and the
// variable transformed when its context asks for it. The files the choice
// leaves out are named, with the file chosen in their place.
//
// Folder and file names (<mod_path>/<exp in lower case>/<file>):
//   column-model station output  "*" + exp + "_*.*"
//   time-averaged output         "*" + exp + "_*_" + var + "_*.*"
//   plain output                 "*" + exp + "_*_" + var + ".*"
// "*" matches any run of characters within one name; every character of
// `exp` and `var` stands for itself (also "*", "?" and "["). An `exp` or a
// `var` that is not one path component finds nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/base/ordered_map.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/loading/dropped_files.hpp"

namespace zem::model_reader {

// The names of forecast-step dimensions, searched in this order.
inline const std::vector<std::string> STEP_DIM_NAMES = {"step", "forecast_period", "leadtime", "ftime",
                                                        "forecast_step"};

// Minimum latitude, maximum latitude, minimum longitude, maximum longitude
// (degrees).
using RegionBounds = std::vector<double>;

// (file date, path): one chosen file, its date the start its name gives.
using FileDatePath = std::pair<Timestamp, std::string>;

struct FileDatePathHash {
    std::size_t operator()(const FileDatePath& f) const noexcept {
        return std::hash<std::int64_t>{}(f.first.time_since_epoch().count()) ^ std::hash<std::string>{}(f.second);
    }
};

// Each file read -> the dataset read from it, one entry per file (files
// whose names give one start date are kept apart), in the order of the
// chosen files: by start date, then by path.
using ModelDatasets = OrderedMap<FileDatePath, Dataset, FileDatePathHash>;
static_assert(std::is_nothrow_move_constructible_v<ModelDatasets> && std::is_nothrow_move_assignable_v<ModelDatasets>);

// Experiment name -> the datasets loaded for it (the processing steps'
// `datasets_mod_by_exp`), experiments in the order the driver inserted them.
// Readers use the first dataset of an experiment.
using DatasetsByExp = OrderedMap<std::string, ModelDatasets>;
static_assert(std::is_nothrow_move_constructible_v<DatasetsByExp> && std::is_nothrow_move_assignable_v<DatasetsByExp>);

struct load_model_data_args {
    std::string exp;       // required
    std::string var;       // required
    std::string mod_path;  // required
    Timestamp start_date;  // required
    Timestamp end_date;    // required
    std::optional<RegionBounds> region_bounds = std::nullopt;
    bool debug = false;
    int max_workers = 8;
    bool lazy_load_nc = true;  // accepted; reading is never lazy
    bool use_ver0d_mod = false;
    std::optional<std::string> mod_type = std::nullopt;
    std::optional<bool> use_tavg = std::nullopt;
    std::optional<std::string> outdir = std::nullopt;
    bool use_forecast = false;
    // "model_op", "model_fac", "unit_to", "model_var", "variable_spec";
    // null or an empty object: no transformation.
    Value variable_context = nullptr;
    // Filled with the files read and why each that gave no dataset was
    // left out (load_model_data and load_model_files).
    loading::DroppedFiles* dropped = nullptr;
    // The fields the caller reads from gridded NetCDF files (load_model_data;
    // see NetcdfNarrowing::fields); empty: every variable counts. A file
    // that holds none of them gives no dataset (loading::kDroppedNoVariable).
    std::vector<std::string> fields = {};
    // Called with each file's path just before the file is read, on the
    // thread that reads it (load_model_data, load_model_files); may wait.
    std::function<void(const std::string& path)> before_reading = {};
    // Advanced by one as each file is read, whether or not it gives a
    // dataset (load_model_data, load_model_files); the caller owns it.
    ProgressBar* progress = nullptr;
    // load_model_files with one worker: a file whose reading plan says it
    // is read in parts (ReadPlan::part_bytes, of the narrowing's plan) is
    // read in parts of its steps: its first step, then as many steps at a
    // time as hold about part_bytes of values (at least one), each part
    // handed over before the next is read: the first to the sink, the later
    // ones to `more_parts` (with the same file). Without `more_parts`
    // every file is read at once.
    std::function<void(const FileDatePath& file, Dataset&& ds)> more_parts = {};
    // load_model_data: the files to read, in place of those find_model_files
    // chooses (the files it left out, read for what the chosen one lacks).
    const std::vector<FileDatePath>* files = nullptr;
};

// The experiment's model datasets for the period (see the top of this file).
ModelDatasets load_model_data(const load_model_data_args& args);

// A file that overlaps the period and that the choice leaves out, and why
// (the file chosen in its place).
struct LeftOutFile {
    std::string file;
    std::string reason;
    Timestamp start{};  // the start its name gives
};

// The folder of experiment `exp`: <mod_path>/<exp in lower case>, else the
// folder of `mod_path` whose name differs from that only in letter case
// (of several, the first by name); none when there is neither or `exp` is
// no single folder name. The one rule of every step that looks for an
// experiment's files.
std::optional<std::string> find_experiment_folder(const std::string& mod_path, const std::string& exp,
                                                  bool debug = false);

// The files load_model_data reads for `args` (the choice described at the
// top of this file), by start date, then by path; none when the experiment
// has no folder (logged). With `left_out`, the files overlapping the
// period that the choice leaves out are put there.
std::optional<std::vector<FileDatePath>> find_model_files(const load_model_data_args& args,
                                                          std::vector<LeftOutFile>* left_out = nullptr);

// One info line per experiment naming the files the choice left out and
// why ("Model files of experiment exp1 left out: ..."); nothing when there
// are none.
void log_left_out(const std::string& exp, const std::vector<LeftOutFile>& left_out);

// What the experiment's folder holds for find_model_files, for a message
// when it found nothing: the file-name pattern looked for ("*exp1_*_go3.*"),
// the files there whose names match it with a model file's extension, and
// the files there that do not (sorted names; folders and hidden files
// aside). An experiment without a folder gives no files.
struct ModelFolderContents {
    std::string pattern;
    std::vector<std::string> matching, unmatched;
};
ModelFolderContents model_folder_contents(const load_model_data_args& args);

// Takes one dataset of load_model_files: its file and the dataset.
using ModelDatasetSink = std::function<void(const FileDatePath& file, Dataset&& ds)>;

// Reads `files` into the datasets load_model_data would give for them
// (longitudes, transformation), but hands each to `sink` on the calling
// thread as soon as its file is read, in completion order, instead of
// collecting them: nothing is kept here, so a caller that takes out what it
// needs and lets each dataset go holds few files' fields at once. Up to
// `max_workers` files are read at a time, and a worker may read the next
// file while the sink takes one; with one worker the files are read in the
// given order on the calling thread, each handed over before the next is
// started. Every file is handed over, whatever the date its name gives.
// Returns the number of datasets handed over;
// an exception of the sink reaches the caller once the files being read
// are done. `narrowing`, when set, gives for each file the narrower
// reading of its gridded NetCDF (see open_netcdf), or none to read it whole;
// a file that holds none of the narrowing's fields gives no dataset.
std::size_t load_model_files(const load_model_data_args& args, const std::vector<FileDatePath>& files,
                             const ModelDatasetSink& sink,
                             const std::function<const NetcdfNarrowing*(const FileDatePath&)>& narrowing = {});

// Whether `path` is read as GRIB (by its extension: .grb, .grib, .grb2).
bool is_grib_file(const std::string& path);

struct load_single_dataset_args {
    std::optional<std::string> variable = std::nullopt;  // accepted; the bound `var` is used
    std::optional<RegionBounds> region_bounds = std::nullopt;
    bool debug = false;
    std::optional<std::string> data_type = std::nullopt;
    bool lazy_load_nc = true;  // accepted, no effect
    bool use_ver0d_mod = false;
    std::optional<Timestamp> start_date = std::nullopt;
    std::optional<Timestamp> end_date = std::nullopt;
    std::optional<std::string> outdir = std::nullopt;
    bool use_forecast = false;
    // A gridded NetCDF file read narrower (see open_netcdf); none: whole.
    const NetcdfNarrowing* narrowing = nullptr;
    // A later part of a file read in parts: what the file's first part
    // reported of it (its steps without a time, say) is not said again.
    bool later_part = false;
};

// Reads one model file for the requested variable `var`: station CSV
// (".csv"), column-model station NetCDF (".nc"/".netcdf" with
// use_ver0d_mod), gridded NetCDF (".nc"/".netcdf") or GRIB (".grb",
// ".grib", ".grb2"). The dataset is cut to the period on its coordinate
// `time`.
// Returns (file date, dataset), or none when the file was skipped or failed
// (the reason is logged); no ordinary failure leaves the call.
std::optional<std::pair<Timestamp, Dataset>> load_single_dataset(const std::string& var,
                                                                 const FileDatePath& file_date_f_tuple,
                                                                 const load_single_dataset_args& args = {});

// ---- pieces that the tests reach --------------------------------------------

// A longitude in 0..360: x + 360 when x < 0, else x (NaN stays NaN).
inline double lambda2(double x) { return x < 0 ? x + 360.0 : x; }
inline std::int64_t lambda2(std::int64_t x) { return x < 0 ? x + 360 : x; }
// The rule applied to every cell of a column: int64 stays int64, float64
// stays float64; TypeError for any other column type.
Column lambda2(const Column& longitudes);

// One candidate file of the choice.
struct Candidate {
    std::string file;
    Timestamp start;
    Timestamp end;
    bool fully_contains = false;
    bool is_exact = false;
    std::int64_t overhang_days = 0;
};

// The choice among candidates (in file order): the first exact match; else
// the fully covering file with the least overhang (first on ties); else
// every candidate sorted stably by start. Logs the choice when `debug`;
// with `left_out`, the candidates not chosen are put there with why.
std::vector<FileDatePath> select_files(std::vector<Candidate> candidates, bool debug = false,
                                       std::vector<LeftOutFile>* left_out = nullptr);

// The extension of a path's last component from its last dot, in lower
// case; leading dots of the name start no extension.
std::string lower_extension(std::string_view path);

// True when `name` matches `pattern`, where a '*' of the pattern matches
// any run of characters and `literal[i]` marks pattern characters that
// stand for themselves. Names beginning with a dot never match.
bool wildcard_match(std::string_view name, std::string_view pattern, const std::vector<bool>& literal);

// Forecast steps in hours from their stored values: durations directly,
// numbers by the units text ("hour", "day", "second", "minute" as
// substrings of the lower-cased text), else guessed from the largest value
// (< 100 hours, < 10000 seconds, > 1e9 nanoseconds, otherwise hours).
std::vector<double> step_values_to_hours(const Variable& step_values, const std::optional<std::string>& step_units,
                                         bool debug = false);

// The near-surface index along the level dimension `level_dim` of `axis`
// (its coordinate with its attributes): data::surface_position, the one
// rule every step reads the surface by (the largest pressure, the smallest
// value of a level counting upwards, ...), for NetCDF and GRIB files alike.
std::int64_t surface_level_index(const Dataset& axis, const std::string& level_dim);
// The same along a level named `level_dim` whose coordinate holds
// `level_vals` and says nothing else. ValueError when it holds no value.
std::int64_t surface_level_index(const std::string& level_dim, const std::vector<double>& level_vals);

// The last instant of the period ending at `end_date`
// (requested_period's): 23:59:59 of the day when `end_date` is at
// midnight, else unchanged.
Timestamp adjusted_end_date(const Timestamp& end_date);

}  // namespace zem::model_reader
