// The GRIB branch of the model worker: one data variable per file, read
// at its near-surface level on the valid times of the period alone (the
// messages chosen by their headers before any value is decoded), its
// forecast steps turned into valid times and its name made the requested
// variable's.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/period.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grib.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/support/utils.hpp"

namespace zem::model_reader {

using namespace detail;

namespace {

constexpr const char* kEngineName = "ecCodes";
// How to install the ecCodes library with the common system package managers.
constexpr const char* kSystemInstall = "apt-get install libeccodes-dev libeccodes-data, or dnf install eccodes-devel";

// Names that never count as a GRIB file's data variables.
const std::set<std::string>& coord_like_vars() {
    static const std::set<std::string> names = {
        "number",        "time",         "step",   "valid_time",  "latitude",        "longitude",
        "lat",           "lon",          "level",  "plev",        "isobaricInhPa",   "isobaricInPa",
        "hybrid",        "hybridLayer",  "forecast_period", "leadtime", "ftime",      "forecast_step"};
    return names;
}

// False (after three error lines) when ecCodes cannot be used at all.
bool engine_available(bool debug) {
    std::string version;
    try {
        version = eccodes_version();
    } catch (const RuntimeError& e) {
        log::error("The ecCodes GRIB engine is not available; GRIB file support requires it ({})", e.what());
        log::error("Install with: sudo apt-get install libeccodes0 libeccodes-data");
        log::error("System requirement: eccodes library ({})", kSystemInstall);
        return false;
    }
    if (debug) log::debug("  ecCodes version: {}", version);
    return true;
}

struct GribSteps {
    std::string dim;
    std::vector<double> hours;
};

// The forecast steps: the first step name that is a dimension, else the
// first that is a coordinate. Durations become hours; numbers are hours.
std::optional<GribSteps> find_grib_steps(const Dataset& ds, bool debug) {
    GribSteps steps;
    Variable step_values;
    steps.dim = first_name_among(STEP_DIM_NAMES, ds.dim_names());
    if (!steps.dim.empty()) {
        step_values = ds.index(steps.dim);
        if (debug) log::debug("  Found forecast step dimension: {}", steps.dim);
    } else {
        steps.dim = first_name_among(STEP_DIM_NAMES, ds.coord_names());
        if (steps.dim.empty()) return std::nullopt;
        step_values = ds[steps.dim];
        if (debug) log::debug("  Found forecast step coordinate: {}", steps.dim);
    }
    if (debug) log::debug("  {}: {}", steps.dim, values_text(step_values));
    if (step_values.dtype() == VarType::duration) {
        for (const auto& d : step_values.values<OptDuration>()) {
            steps.hours.push_back(d ? step_hours(*d) : std::numeric_limits<double>::quiet_NaN());
        }
    } else {
        steps.hours = step_values.to_doubles();
    }
    if (steps.hours.empty()) throw ValueError(fmt::format("the forecast step {} holds no value", py_repr(steps.dim)));
    return steps;
}

// Forecast mode: the first step in the file's order; `time` holds the base
// times shifted by it.
void keep_first_step(Dataset& ds, const GribSteps& steps, bool debug) {
    const double first_step_h = steps.hours.front();
    if (debug) {
        log::debug("  FORECAST mode: extracting FIRST forecast step only");
        log::debug("    Available steps (hours): {}", numbers_text(steps.hours));
        log::debug("    Selected step: {} hours", py_str(first_step_h));
    }
    // A step stored without a dimension of its own is the one step already.
    if (ds.has_dim(steps.dim)) ds = std::move(ds).isel(steps.dim, 0);
    if (debug) log::debug("    Extracted first forecast step - step dimension removed");
    if (!ds.has_coord("time")) return;

    Variable& time = ds["time"];
    const std::vector<Timestamp> base_time = as_times(time);
    std::vector<Timestamp> valid_time;
    valid_time.reserve(base_time.size());
    for (const auto& t : base_time) valid_time.push_back(plus_hours(t, first_step_h));
    time.set_data(valid_time);
    // The values are valid times now, no longer forecast base times.
    time.attrs = Value::object();
    if (debug) {
        log::debug("    Valid time: {} (base time {} + {} hours)", values_text(time),
                   values_text(Variable(time.dims(), time.shape(), base_time)), py_str(first_step_h));
    }
}

// The values of `v`, moved out; `v` is left without values.
ArrayData take_values(Variable& v) {
    return std::visit(
        [&](auto& a) -> ArrayData {
            using T = typename std::decay_t<decltype(a)>::value_type;
            return ArrayData(std::move(v.mutable_values<T>()));
        },
        v.data());
}

// Standard mode as a relabelling: where every variable with `time` or the
// step dimension has both, side by side and in that order, their pairs run
// in the order of the merged axis already, so the values stay where they
// are. Gives the dataset of the stacking below (variables in their order,
// the valid times last, `time` the first dimension) and true; false, with
// `ds` untouched, for any other layout.
bool merge_adjacent_in_place(Dataset& ds, const std::string& step_dim, const std::vector<Timestamp>& valid_times) {
    const auto along_itself = [&](const std::string& name) {
        return ds.contains(name) && ds[name].dims() == std::vector<std::string>{name};
    };
    if (!along_itself("time") || !along_itself(step_dim) || !ds.has_coord("time") || !ds.has_coord(step_dim)) {
        return false;
    }
    bool any = false;
    for (const auto& name : ds.variable_names()) {
        if (name == "time" || name == step_dim) continue;
        const auto& dims = ds[name].dims();
        const auto t = std::find(dims.begin(), dims.end(), "time");
        const auto s = std::find(dims.begin(), dims.end(), step_dim);
        if (t == dims.end() && s == dims.end()) continue;
        if (t == dims.end() || s != t + 1) return false;
        any = true;
    }
    if (!any) return false;

    Dataset out;
    out.attrs = std::move(ds.attrs);
    out.encoding = std::move(ds.encoding);
    for (const auto& name : ds.variable_names()) {
        if (name == "time" || name == step_dim) continue;
        Variable& v = ds[name];
        std::vector<std::string> dims = v.dims();
        std::vector<std::size_t> shape = v.shape();
        const auto t = static_cast<std::size_t>(std::find(dims.begin(), dims.end(), "time") - dims.begin());
        if (t < dims.size()) {
            shape[t] *= shape[t + 1];
            dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(t) + 1);
            shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(t) + 1);
        }
        Variable merged(std::move(dims), std::move(shape), take_values(v), std::move(v.attrs));
        merged.encoding = std::move(v.encoding);
        if (ds.has_coord(name)) {
            out.set_coord(name, std::move(merged));
        } else {
            out.set_data_var(name, std::move(merged));
        }
    }
    out.set_coord("time", Variable("time", valid_times));
    ds = std::move(out).transpose({"time"});
    return true;
}

// Standard mode: every pair of base time and step becomes one entry of
// `time`, base times varying slowest; the order is kept as it is.
void merge_steps(Dataset& ds, const GribSteps& steps, bool debug) {
    if (debug) {
        log::debug("  Standard mode: merging all forecast steps into time axis");
        log::debug("    Steps (hours): {}", numbers_text(steps.hours));
        log::debug("    Number of steps: {}", steps.hours.size());
    }
    if (!ds.has_coord("time")) return;

    const std::vector<Timestamp> base_times = as_times(ds["time"]);
    std::vector<Timestamp> valid_times_list;
    valid_times_list.reserve(base_times.size() * steps.hours.size());
    for (const auto& base : base_times) {
        for (double h : steps.hours) valid_times_list.push_back(plus_hours(base, h));
    }
    if (!merge_adjacent_in_place(ds, steps.dim, valid_times_list)) {
        // A base time or a step without a dimension of its own is refused here
        // (ecCodes files always have both dimensions, of length one at least).
        Dataset ds_stacked = ds.stack("merged_time", {"time", steps.dim});
        // The stacked labels give way to the valid times.
        ds_stacked.drop_vars({"time", steps.dim});
        ds_stacked.set_coord("merged_time", Variable("merged_time", valid_times_list));
        // Time first, as in the files read by the other branches.
        ds = std::move(ds_stacked).rename({{"merged_time", "time"}}).transpose({"time"});
    }
    if (debug) {
        log::debug("    Merged dimensions: {} base times × {} steps = {} timesteps", base_times.size(),
                   steps.hours.size(), valid_times_list.size());
        if (!valid_times_list.empty()) {
            log::debug("    Valid time range: {} to {}", format_timestamp(valid_times_list.front()),
                       format_timestamp(valid_times_list.back()));
        }
    }
}

// The one data variable among `variables` that is not coordinate-like;
// none (after error lines) when there is none or more than one.
// `coordinates` are named in the debug lines.
std::optional<std::string> single_data_variable(const std::vector<std::string>& variables,
                                                const std::vector<std::string>& coordinates, const std::string& f,
                                                bool debug) {
    std::vector<std::string> data_vars;
    for (const auto& name : variables) {
        if (!coord_like_vars().count(name)) data_vars.push_back(name);
    }
    if (debug) {
        log::debug("  Data variables: {}", py_repr(data_vars));
        log::debug("  Coordinates: {}", py_repr(coordinates));
    }
    if (data_vars.empty()) {
        log::error("No data variables found in GRIB file: {}", f);
        log::error("Available variables: {}", py_repr(variables));
        log::error("This GRIB file appears to contain only coordinate data.");
        note_drop(loading::kDroppedNoDataVariable);
        return std::nullopt;
    }
    if (data_vars.size() > 1) {
        log::error("Multiple data variables found in GRIB file: {}", f);
        log::error("Data variables: {}", py_repr(data_vars));
        log::error("");
        log::error("ZEM requires GRIB files with only ONE data variable for implicit variable mapping.");
        log::error("Multiple variables are handled by ZEM through multiple GRIB files.");
        log::error("");
        log::error("SOLUTION:");
        log::error("  1. Split the GRIB file into separate files (one variable per file)");
        log::error("  2. Re-run zem with A1-MARS step enabled to download correctly formatted files");
        log::error("     (MARS retrieval automatically creates single-variable GRIB files)");
        note_drop(loading::kDroppedFailed, fmt::format("{} data variables ({}) where one is read", data_vars.size(),
                                                       join(data_vars, ", ")));
        return std::nullopt;
    }
    return data_vars.front();
}

// What of a GRIB file is decoded, decided from its messages' headers: its
// one data variable, at its near-surface level (the rule of
// report_surface_level, on every level the file holds), on the pairs of
// base time and step whose valid times the reading keeps (forecast mode:
// the first step only) and whose valid times lie inside the requested
// period (requested_period of args.start_date and args.end_date, when both
// are given: the rule `finish` cuts by, and the run's reading decision of
// a NetCDF file keeps its steps by).
//
// The run's own decision (args.narrowing's plan) is not asked: its level
// rule (the levels `model_level` and the sections read) is not a GRIB
// file's, which is read at its near-surface level alone, and its steps are
// positions along a time axis that a GRIB file has only once its pairs of
// base time and step are merged (in forecast mode on base times shifted by
// the first step); the valid times it keeps are the ones chosen here, by
// the same period. Nor is it read in parts: it is held on its one level.
struct GribPlan {
    GribChoice choice;
    // The level dimension and its coordinate with every value it has in
    // the file, as the dataset holds it.
    std::optional<std::pair<std::string, Dataset>> level;
};

// The plan for `file`; none (logged and noted) for a file without exactly
// one data variable or without a valid time in the period.
std::optional<GribPlan> plan_reading(const GribFile& file, const std::string& f,
                                     const load_single_dataset_args& args) {
    const auto name = single_data_variable(file.variables(), {}, f, false);
    if (!name) return std::nullopt;
    GribPlan plan;
    // Every level type that reads as a level (data::coordinate_role, as every
    // step reads the dataset: pressures, hybrid levels, heights above the
    // ground) is read at its near-surface level alone, so that no step can
    // read another level of it.
    const std::string& type = file.level_type(*name);
    const Value level_attrs = grib_level_attrs(type);
    if (file.level_is_dimension(type) && data::coordinate_role(type, &level_attrs) == data::CoordinateRole::level) {
        const std::vector<double> values = file.levels(type);
        Dataset axis;
        axis.set_coord(type, Variable(type, values, level_attrs));
        plan.choice.levels[type] = {static_cast<std::size_t>(surface_level_index(axis, type))};
        plan.level.emplace(type, std::move(axis));
    }

    std::optional<RequestedPeriod> period;
    if (args.start_date && args.end_date) period = requested_period(*args.start_date, *args.end_date);
    auto inside = [period](const Timestamp& t) { return !period || period->contains(t); };
    if (args.use_forecast) {
        const Duration first = file.steps().front();
        plan.choice.fields = [first, inside](const Timestamp& time, const Duration& step) {
            return step == first && inside(plus_hours(time, step_hours(first)));
        };
    } else if (period) {
        plan.choice.fields = [inside](const Timestamp& time, const Duration& step) {
            return inside(plus_hours(time, step_hours(step)));
        };
    }
    if (plan.choice.fields) {
        bool any = false;
        for (const auto& t : file.times()) {
            for (const auto& st : file.steps()) any = any || plan.choice.fields(t, st);
        }
        if (!any) {
            skip_outside_period(f);
            return std::nullopt;
        }
    }
    return plan;
}

// Once per file: the messages that give a field, valid time and level an
// earlier message gave, and which one was read first.
void warn_repeats(const GribRepeats& r, const std::string& f) {
    if (r.count == 0) return;
    log::warning("{}: {} GRIB message(s) give a field, valid time and level that an earlier message of the file "
                 "gives; each grid point takes the value of the first message that has one there, the later "
                 "messages giving only points the earlier leave missing (message {} gives {} valid at {} on {} {} "
                 "again, read first from message {})",
                 f, r.count, r.first + 1, r.variable, format_timestamp(plus_hours(r.time, step_hours(r.step))),
                 r.level_type, py_str(r.level), r.repeats + 1);
}

// Everything after the reading; failures reach read_grib's handling.
std::optional<Dataset> reduce_grib(Dataset ds, const std::string& var, const std::string& f,
                                   const load_single_dataset_args& args, const GribPlan& plan) {
    const bool debug = args.debug;
    if (debug) {
        log::debug("  Opened with the {} GRIB engine", kEngineName);
        log::debug("  File dimensions: {}", dims_text(ds));
        log::debug("  File coordinates: {}", py_repr(ds.coord_names()));
        log::debug("  File variables: {}", py_repr(ds.data_var_names()));
    }
    const Value metadata = utils::summarize_model_data_dataset(ds, args.data_type, f, debug);
    const auto all_vars = ds.data_var_names();
    if (all_vars.empty()) {
        log::error("No data variables found in {}", f);
        note_drop(loading::kDroppedNoDataVariable);
        return std::nullopt;
    }

    // The file was read at that level alone.
    if (plan.level) {
        report_surface_level(plan.level->second, plan.level->first, debug);
        ds = std::move(ds).isel(plan.level->first, 0);
        if (debug) log::debug("    Selected surface level for all variables");
    }

    if (const auto steps = find_grib_steps(ds, debug)) {
        if (args.use_forecast) {
            keep_first_step(ds, *steps, debug);
        } else {
            merge_steps(ds, *steps, debug);
        }
    }

    const auto grib_var_name = single_data_variable(ds.data_var_names(), ds.coord_names(), f, debug);
    if (!grib_var_name) return std::nullopt;
    if (*grib_var_name != var) {
        if (debug) log::debug("  Renaming GRIB variable {} to {}", py_repr(*grib_var_name), py_repr(var));
        ds = std::move(ds).rename({{*grib_var_name, var}});
        log::info("✓ GRIB variable mapping: '{}' → '{}' (automatic mapping applied)", *grib_var_name, var);
        if (debug) log::debug("  Data variables now: {}", py_repr(ds.data_var_names()));
    } else if (debug) {
        log::debug("  GRIB variable {} already matches the requested variable", py_repr(var));
    }

    std::vector<std::pair<std::string, std::string>> coord_renames;
    if (ds.has_coord("latitude") || ds.has_dim("latitude")) coord_renames.emplace_back("latitude", "lat");
    if (ds.has_coord("longitude") || ds.has_dim("longitude")) coord_renames.emplace_back("longitude", "lon");
    if (!coord_renames.empty()) {
        ds = std::move(ds).rename(coord_renames);
        if (debug) {
            std::vector<std::string> parts;
            for (const auto& [from, to] : coord_renames) parts.push_back(py_repr(from) + ": " + py_repr(to));
            log::debug("  Renamed coordinates: {{{}}}", join(parts, ", "));
        }
    }

    ds.attrs["metadata"] = metadata;
    if (args.outdir && !args.outdir->empty()) {
        utils::export_metadata(ds, std::filesystem::path(f).filename().string(), *args.outdir + "/metadata/", debug);
    }
    if (debug) {
        log::debug("  GRIB file loaded successfully");
        if (ds.has_coord("time")) log::debug("  Time values: {}", values_text(ds["time"]));
    }
    return ds;
}

}  // namespace

std::optional<Dataset> detail::read_grib(const std::string& var, const std::string& f,
                                         const load_single_dataset_args& args) {
    if (args.debug) log::debug("Loading GRIB file: {}", f);
    if (!engine_available(args.debug)) return std::nullopt;
    try {
        const GribFile file(f);
        const auto plan = plan_reading(file, f, args);
        if (!plan) return std::nullopt;
        GribRepeats repeats;
        Dataset ds = file.read(plan->choice, &repeats);
        warn_repeats(repeats, f);
        return reduce_grib(std::move(ds), var, f, args, *plan);
    } catch (const std::exception& e) {
        // ecCodes works (engine_available): the cause lies in the file, and
        // advice to install the library would send the user the wrong way.
        log::error("Failed to open GRIB file with {}: {}", kEngineName, e.what());
        if (args.debug) std::cerr << trace_text(e) << std::endl;
        note_drop(loading::kDroppedFailed, e.what());
        return std::nullopt;
    }
}

}  // namespace zem::model_reader
