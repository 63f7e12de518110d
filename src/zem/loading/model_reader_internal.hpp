#pragma once
// Pieces shared by the units of the model loader (model_reader.cpp: the
// reading of the chosen files; model_reader_files.cpp: which files;
// model_reader_worker.cpp: one file; model_reader_netcdf.cpp and
// model_reader_grib.cpp: the gridded NetCDF and GRIB readers). Not for use
// outside them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/loading/model_reader.hpp"

namespace zem::model_reader::detail {

using Clock = std::chrono::steady_clock;

// ---- the worker and its readers (model_reader_worker.cpp) ----

// Why the file being read on this thread gave no dataset, when its reader
// asks (read_model_files points drop_note at the task's note while the
// task reads); the readers note it where they drop one.
struct DropNote {
    std::string cause;
    std::string detail;
};
extern thread_local DropNote* drop_note;

// Notes the cause (one of loading's kDropped... texts) and what was wrong,
// when the reading thread's note is asked for.
void note_drop(const char* cause, std::string detail = {});

// The file name of a path, without its folders.
std::string base_name(const std::string& path);

// The readers of load_single_dataset by format: station CSV, column-model
// station NetCDF and (model_reader_netcdf.cpp) gridded NetCDF. None when the
// file is skipped (the reason logged and noted).
std::optional<Dataset> read_station_csv(const std::string& f, const load_single_dataset_args& args);
std::optional<Dataset> read_station_netcdf(const std::string& var, const std::string& f,
                                           const load_single_dataset_args& args);
std::optional<Dataset> read_gridded_netcdf(const std::string& f, const load_single_dataset_args& args);

// The common tail of the readers: the time taken warned when long, the
// coordinates reported with debug, and the dataset cut to the period; none
// when no time is left in it.
std::optional<std::pair<Timestamp, Dataset>> finish(const Timestamp& file_date, const std::string& f, Dataset ds,
                                                    Clock::time_point start_load,
                                                    const load_single_dataset_args& args);

// One element of a variable as the debug lines show it.
std::string element_text(const Variable& v, std::size_t i);

// The GRIB branch of the worker: the file's one data variable, named `var`,
// at its near-surface level, with the forecast steps turned into valid times
// on `time` (the first step only with args.use_forecast, else every pair of
// base time and step) and `latitude`/`longitude` named `lat`/`lon`. None when
// the file is skipped; the reason is logged and nothing is thrown.
std::optional<Dataset> read_grib(const std::string& var, const std::string& f, const load_single_dataset_args& args);

// The near-surface level of `var_data`: its level dimension
// (data::field_coordinates) and the index chosen along it
// (surface_level_index of the dataset's level), reported in debug lines;
// none when it has no level dimension.
struct SurfaceLevel {
    std::string dim;
    std::int64_t index = 0;
};
std::optional<SurfaceLevel> report_surface_level(const Dataset& ds, const Variable& var_data, bool debug);
// The same for the level dimension `level_dim` of `axis` (its coordinate
// with its attributes).
SurfaceLevel report_surface_level(const Dataset& axis, const std::string& level_dim, bool debug);

// Hours of a forecast step, as the readers turn steps into valid times.
inline double step_hours(const Duration& step) { return static_cast<double>(step.count()) / 3.6e12; }

// A file without a time step inside [args.start_date, args.end_date]
// (end of day when it is a midnight) is skipped: warned about and noted.
void skip_outside_period(const std::string& f);

// The first name of `wanted` (in its order) found in `present`; "" when none.
std::string first_name_among(const std::vector<std::string>& wanted, const std::vector<std::string>& present);

// The values of a time coordinate (plain numbers count nanoseconds since
// 1970-01-01); ValueError for a missing time.
std::vector<Timestamp> as_times(const Variable& v);
// `t` plus a (fractional) number of hours.
Timestamp plus_hours(const Timestamp& t, double hours);

// Debug texts: the first `limit` values (all with 0) in list form, numbers
// in list form, and the dimension lengths in map form.
std::string values_text(const Variable& v, std::size_t limit = 0);
std::string numbers_text(const std::vector<double>& xs);
std::string dims_text(const Dataset& ds);

// ---- small helpers ----

inline bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A text value as it is, any other value in its text form.
inline std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

}  // namespace zem::model_reader::detail
