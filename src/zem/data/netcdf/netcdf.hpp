#pragma once
// NetCDF files as datasets.
//
// Classic files and netCDF-4 files of the common kind are read by zem's own
// readers, without any lock, so threads that open different files read them
// side by side.
// Every other file goes through netCDF-C, which (with the HDF5 library under
// it) is not thread-safe: every call into it, here and anywhere else in zem,
// holds netcdf_mutex(). open_netcdf holds it only while such a file is read;
// decoding runs after it is released.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zem/data/cftime.hpp"
#include "zem/data/dataset.hpp"

namespace zem {

// The one process-wide lock around netCDF-C. Not recursive: do not call
// open_netcdf or write_netcdf while holding it.
std::mutex& netcdf_mutex();

// Reads a whole NetCDF file (classic or netCDF-4, root group) into memory.
// - Integer types become int64, NC_FLOAT float32, NC_DOUBLE float64,
//   NC_STRING and NC_CHAR strings (a char array is joined along its last
//   dimension, trailing NUL bytes dropped; that dimension disappears).
// - `_FillValue` and `missing_value` mark missing values (NaN; integer
//   variables become float64; strings equal to the fill become missing);
//   `scale_factor`/`add_offset` unpack (float32 data stays float32, packed
//   integers become float64). Byte, short and int variables whose
//   `_Unsigned` is "true" hold unsigned numbers: their values, and fill
//   and missing values given as the stored signed numbers (-1 for 255),
//   are read as unsigned before masking and unpacking. These attributes
//   move to the variable's encoding, with "dtype" (the stored type; the
//   unsigned type for `_Unsigned` data) and "char_dim".
// - Coordinates: variables named after their only dimension and those named
//   in a `coordinates` attribute (of a variable or of the file); the
//   attribute itself moves to the encoding.
// - With `decode_times`, numeric variables whose `units` hold "since" are
//   decoded as CF times (NaN, and a date of the variable's calendar that
//   the standard one does not have, become NaT) and those whose units are a time
//   unit ("days", "hours", "minutes", "seconds", "milliseconds",
//   "microseconds", "nanoseconds") become durations; `units` and `calendar`
//   move to the encoding. A time that cannot be decoded fails the open with
//   a ValueError whose text contains "unable to decode time".
// - Dataset attributes are the global attributes; encoding["source"] is
//   `path`. Dimensions no variable uses are not kept.
// FileNotFoundError for a missing file; RuntimeError naming the file for a
// file netCDF-C cannot read.
Dataset open_netcdf(const std::string& path, bool decode_times = true);

// What decoding a file's time axis found, one line each: steps without a
// time (NaN values) and steps at dates of the file's calendar that do not
// exist in the standard one (30 February of 360_day; `unplaced`, the first
// `first_unplaced`), which no time selection can keep, a stored type too
// coarse for the axis's step, and times that keep their stored times
// because their precision cannot tell two whole times apart (see
// cftime::decode_axis). The second form reads them from a variable that
// open_netcdf decoded.
std::vector<std::string> time_axis_report(std::size_t missing, const std::string& too_coarse,
                                          const std::string& indistinct, std::size_t unplaced = 0,
                                          const std::string& first_unplaced = {});
std::vector<std::string> time_axis_report(const Variable& time);

// The dates of the CF time variable `v` as stored (units with "since"),
// each in the variable's own calendar and landed as open_netcdf lands them,
// none where the value is missing (NaN): 30 February of a 360_day axis is
// a date here. None for another variable. ValueError for a time that
// cannot be decoded.
std::optional<std::vector<std::optional<data::cftime::CalendarDate>>> stored_dates(const Variable& v);

// Why a file whose time axis decoded to no time at all cannot be read when
// its steps are at dates the standard calendar does not have ("every time
// step is at a date that does not exist in the standard calendar (first:
// 2023-02-29 00:00:00)"); the first form of an axis as decoded, the second
// of a variable open_netcdf decoded; none when some step has a time or the
// others are merely NaN.
std::optional<std::string> no_time_placed(const data::cftime::AxisTimes& axis);
std::optional<std::string> no_time_placed(const Variable& time);

// Warns of them, once for a file (`file` names it in each line).
void warn_time_axis(const std::string& file, const std::vector<std::string>& report);
void warn_time_axis(const std::string& file, const Variable& time);

// Notes in the encoding of a CF time or duration variable, still as stored
// and holding its whole axis, the rule by which its values land (see
// cftime::AxisRule): a later decoding of some of its values (the variable
// cut with isel) gives each the time it has in the whole axis. A reading
// of a file that cuts such a coordinate notes it so itself. Other
// variables are left as they are.
void note_time_axis(Variable& coord);

// A narrower reading for open_netcdf: along the dimension `dim`, `keep`
// names the positions of a variable's values that are needed, given the
// dimension's coordinate variable (decoded, times as stored), the
// variable's name and its dimensions; none: all of them. Float values at
// other positions may be left unread, and are then missing (NaN);
// everything else reads as in a whole reading. Files that zem's own
// netCDF-4 and classic readers do not cover are read through netCDF-C the
// same way: their header first, then only the values kept (the positions
// not asked for are missing, NaN). `keep` runs on the reading thread; an
// error it throws makes the variable read whole.
//
// With `leave_out`, the positions not named are left out instead: `keep`
// is asked once, for the dimension's coordinate variable itself (var and
// dims: the dimension), and the dataset is the whole reading's cut to the
// positions it names along `dim` (Dataset::isel, positions in the file's
// order), the chunks that hold none of them left unread; its
// encoding["dims_in_file"] then gives the dimension's length in the file
// ({dim: length}), and encoding["coords_in_file"] the values its numeric
// coordinate has there ({dim: [values]}).
//
// `dim` may be empty: no positions are left unread. `fields`, when not
// empty, names the variables the caller reads: the values a file never
// wrote (read as fill) are bounded by what the file may expand to, and
// these fields and the dimensions' coordinates are given that room first;
// another variable whose unwritten values would not fit in what is left is
// left out of the dataset with a warning naming it, instead of the whole
// file being refused.
//
// `range_dim` (another dimension than `dim`; empty: none) reads a range of
// positions along it: `range` is asked once, with the dimension's
// coordinate variable (decoded, times as stored), and the dataset is the
// whole reading's cut to the positions [first, last) it names along
// `range_dim` (none, or a range that is empty or runs past the dimension:
// every position), as a reading of the file cut afterwards would be (its
// length in the file is not recorded). The variables along it are read at
// those positions alone, whichever of their axes it is.
//
// `plan`, when set, decides per file what is read of it (see ReadPlan),
// from the file's header, before any value other than its coordinates is
// read: `dim`, `keep`, `leave_out`, `range_dim` and `range` are then taken
// from the plan and their own values are not used.
struct ReadPlan;
struct FileHeader;
using ReadPlanner = std::function<ReadPlan(const FileHeader& header)>;

struct NetcdfNarrowing {
    std::string dim;
    std::function<std::optional<std::vector<std::size_t>>(const Variable& coord, const std::string& var,
                                                          const std::vector<std::string>& dims)>
        keep;
    bool leave_out = false;
    std::vector<std::string> fields = {};
    std::string range_dim = {};
    std::function<std::optional<std::pair<std::size_t, std::size_t>>(const Variable& coord)> range = {};
    ReadPlanner plan = {};
};

// What a reader knows of a file before it reads any value but those of its
// coordinates: every one-dimensional coordinate variable (a variable named
// as its only dimension) with its values as stored (times not decoded) and
// its attributes, and the name and dimensions of every variable, in the
// file's order. A reader of another format (GRIB) gives the coordinates
// its dataset would hold, under the same names.
struct FileHeader {
    Dataset coordinates;
    std::vector<std::pair<std::string, std::vector<std::string>>> variables;

    // The dimensions of the variable `name`; none when the file has no such
    // variable.
    const std::vector<std::string>* dims_of(const std::string& name) const {
        for (const auto& [n, dims] : variables) {
            if (n == name) return &dims;
        }
        return nullptr;
    }
};

// What is read of one file, decided once per file from its header: the
// time steps inside the period and the levels that the run's steps read
// of its field. Every reader of model files honours it: the values outside
// it are neither decoded nor held.
// - `time_dim` (empty: none) with `steps`: only the positions [first, last)
//   along it are read, in every variable along it (none: every position;
//   a range that is empty or runs past the dimension: every position).
// - `level_dim` (empty: none) with `levels`: the positions along it that
//   are read (sorted, each once; none: every level). With `levels_left_out`
//   the dataset holds those levels alone, in every variable along the
//   dimension, its coordinate too (its encoding["dims_in_file"] gives the
//   dimension's length in the file, "coords_in_file" its values there);
//   without it the dimension stays whole
//   and the field's values at the other levels are missing (NaN), other
//   variables read whole.
// - `part_bytes` (0: at once): the steps are read in parts of about this
//   many bytes of values each, so that the file is never held whole
//   (the model loader's one-worker reading of a file, see
//   model_reader::load_model_files); the readers themselves read the steps
//   they are given.
struct ReadPlan {
    std::string time_dim;
    std::optional<std::pair<std::size_t, std::size_t>> steps;
    std::string level_dim;
    std::optional<std::vector<std::size_t>> levels;
    bool levels_left_out = true;
    std::size_t part_bytes = 0;
};

// open_netcdf(path, decode_times), reading only what `narrowing` asks for.
Dataset open_netcdf(const std::string& path, bool decode_times, const NetcdfNarrowing& narrowing);

// The time decoding of open_netcdf(path, true) applied afterwards to a
// dataset read with decode_times = false: the same dataset as a second
// reading of the file with decoding on, without reading it again.
Dataset decode_netcdf_times(Dataset ds);

// Writes a dataset as a netCDF-4 file at `path` (replaced when it exists;
// its folder must exist). Per variable the encoding decides the stored form
// (see Variable::encoding): "dtype" ("float64", "float32", "int64", "int32",
// "int16", "int8", "uint8", "char", "string"), "_FillValue" (null: none),
// "missing_value", "scale_factor"/"add_offset" (packing), "units" and
// "calendar" for times, "char_dim" for char arrays. Defaults: floats keep
// their type with _FillValue NaN, int64 stays int64, strings are NC_STRING,
// times are int64 counts of the coarsest exact unit since the first
// midnight at or before the earliest time ("proleptic_gregorian"),
// durations int64 counts of the coarsest exact unit. Non-dimension
// coordinates are listed in the `coordinates` attribute of the data
// variables that span them (or of the file). Attributes: texts as text,
// integers as int64, reals as double, booleans as int8, lists of numbers or
// texts as arrays; anything else as its JSON text. The file is written
// beside `path` and renamed over it when complete (see AtomicFile): on
// failure an earlier file at `path` stays whole, and a RuntimeError or
// ValueError names the file.
void write_netcdf(const Dataset& ds, const std::string& path);

struct write_netcdf_args {
    // Columns that become the dimensions (see Dataset::from_table).
    std::vector<std::string> index = {};
    // Column name to units text, written as that variable's `units`.
    Value units = Value::object();
    // The file's global attributes.
    Value attrs = Value::object();
};
// A table as a NetCDF file: Dataset::from_table(table, args.index) with the
// units and attributes set, written as above.
void write_netcdf(const Table& table, const std::string& path, const write_netcdf_args& args = {});

}  // namespace zem
