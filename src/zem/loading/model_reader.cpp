#include "zem/loading/model_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/progress.hpp"
#include "zem/base/text.hpp"
#include "zem/data/grib.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/utils.hpp"
#include "zem/support/style.hpp"

namespace zem::model_reader {

namespace fs = std::filesystem;
using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kNanosecondsPerHour = 3.6e12;

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

// Why the file being read on this thread gave no dataset, when its reader
// asks (read_model_files); the readers below note it where they drop one.
struct DropNote {
    std::string cause;
    std::string detail;
};
thread_local DropNote* drop_note = nullptr;

void note_drop(const char* cause, std::string detail = {}) {
    if (drop_note) *drop_note = DropNote{cause, std::move(detail)};
}

std::string join_path(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

bool is_dir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// ---- file-name patterns -------------------------------------------------------

// A wildcard pattern whose literal parts come from outside text: their
// characters never act as wildcards.
struct Pattern {
    std::string text;
    std::vector<bool> literal;

    Pattern& star() {
        text += '*';
        literal.push_back(false);
        return *this;
    }
    Pattern& lit(std::string_view s) {
        text += s;
        literal.insert(literal.end(), s.size(), true);
        return *this;
    }
};

// The file-name pattern of the requested kind of output.
Pattern file_pattern(const std::string& exp, const std::string& var, bool use_ver0d_mod, bool use_tavg) {
    Pattern p;
    p.star().lit(exp).lit("_").star();
    if (use_ver0d_mod) {
        p.lit(".").star();
    } else if (use_tavg) {
        p.lit("_").lit(var).lit("_").star().lit(".").star();
    } else {
        p.lit("_").lit(var).lit(".").star();
    }
    return p;
}

// Entries of `dir` whose names match, joined with `dir`, sorted by plain
// character order. A folder that cannot be listed gives nothing.
std::vector<std::string> list_matching(const std::string& dir, const Pattern& pattern) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (wildcard_match(name, pattern.text, pattern.literal)) out.push_back(join_path(dir, name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::string>& valid_extensions() {
    static const std::vector<std::string> exts = {".nc", ".netcdf", ".grb", ".grib", ".grb2", ".csv"};
    return exts;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- the experiment folder -----------------------------------------------------

// The experiment folder: <mod_path>/<exp in lower case>, else a folder of
// `mod_path` whose name differs from that only in letter case; none when
// there is neither (warned).
std::optional<std::string> experiment_folder(const std::string& mod_path, const std::string& exp, bool debug) {
    const std::string exp_lower = py_lower(exp);
    std::string mod_exp_dir = join_path(mod_path, exp_lower);
    // An experiment name is one folder name; anything else names no folder.
    const bool usable = is_single_component(exp_lower);
    if (usable && !is_dir(mod_exp_dir) && is_dir(mod_path)) {
        for (const auto& entry : fs::directory_iterator(mod_path)) {
            const std::string name = entry.path().filename().string();
            std::error_code ec;
            if (entry.is_directory(ec) && py_lower(name) == exp_lower) {
                mod_exp_dir = join_path(mod_path, name);
                if (debug) log::debug("Found case-insensitive match for experiment: {}", mod_exp_dir);
                break;
            }
        }
    }
    if (!usable || !is_dir(mod_exp_dir)) {
        log::warning("Directory {} does not exist.", mod_exp_dir);
        return std::nullopt;
    }
    return mod_exp_dir;
}

// ---- candidates ---------------------------------------------------------------------

std::int64_t whole_days(const Duration& d) { return floor_div(d.count(), kNanosecondsPerDay); }

std::vector<Candidate> find_candidates(const std::vector<std::string>& files, const Timestamp& start_date,
                                       const Timestamp& end_date, bool debug) {
    std::vector<Candidate> out;
    for (const auto& f : files) {
        try {
            const auto [file_start, file_end] = utils::extract_date_range_from_filename(base_name(f), debug);
            if (!file_start || !file_end) {
                log::warning("Could not extract valid date range from filename: {}", f);
                continue;
            }
            if (!utils::file_overlaps_date_range(*file_start, *file_end, start_date, end_date)) continue;
            Candidate c{.file = f, .start = *file_start, .end = *file_end};
            c.fully_contains = c.start <= start_date && c.end >= end_date;
            c.is_exact = c.start == start_date && c.end == end_date;
            if (c.fully_contains) c.overhang_days = whole_days(c.end - end_date) + whole_days(start_date - c.start);
            if (debug) {
                log::debug("Candidate: {} (covers {} to {}, exact={}, fully_contains={}, overhang={})", base_name(f),
                           format_timestamp(c.start), format_timestamp(c.end), py_str(c.is_exact),
                           py_str(c.fully_contains), c.overhang_days);
            }
            out.push_back(std::move(c));
        } catch (const std::exception& e) {
            log::warning("Skipping file {}: {}", f, e.what());
        }
    }
    return out;
}

// ---- first-dataset report -----------------------------------------------------------

// "Inferred time resolution: ..." from the mean spacing of `time`.
void report_time_resolution(const Dataset& ds) {
    if (!ds.has_coord("time")) return;
    const Variable& t = ds["time"];
    // Only a time axis along its own dimension has spacings.
    if (t.dtype() != VarType::time || t.ndim() != 1 || t.dims()[0] != "time") return;
    const auto& v = t.values<OptTime>();
    __int128 sum = 0;
    std::int64_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (!v[i] || !v[i - 1]) continue;
        sum += (*v[i] - *v[i - 1]).count();
        ++n;
    }
    if (n == 0) return;
    const auto mean_dt = static_cast<std::int64_t>(sum / n / kNanosecondsPerSecond);
    if (mean_dt < 7200) {
        log::debug("Inferred time resolution: Hourly");
    } else if (mean_dt < 172800) {
        log::debug("Inferred time resolution: Daily");
    } else {
        log::debug("Inferred time resolution: Monthly or coarser");
    }
}

// ---- the variable's transformation ---------------------------------------------------

bool is_bounds_name(const std::string& name) { return name.size() >= 5 && name.ends_with("_bnds"); }

// The data variable to transform: `model_var`, else `var`, else the first
// whose name contains or is contained in either; never a bounds variable.
std::optional<std::string> variable_to_transform(const Dataset& ds, const std::string& model_var,
                                                 const std::string& var) {
    for (const auto& name : {model_var, var}) {
        if (ds.has_data_var(name) && !is_bounds_name(name)) return name;
    }
    const auto related = [](const std::string& a, const std::string& b) {
        return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
    };
    for (const auto& dv : ds.data_var_names()) {
        if (is_bounds_name(dv)) continue;
        if (related(model_var, dv) || related(var, dv)) return dv;
    }
    return std::nullopt;
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

// The transformation a variable context asks for; none when it asks for
// none (no operation, or a target unit that the collocation converts to).
struct Transformation {
    std::string model_op;
    double model_fac = 1.0;
    std::string model_var;
    std::optional<std::string> var_spec;
};

std::optional<Transformation> transformation_of(const std::string& var, const Value& ctx, bool debug) {
    if (!truthy(ctx)) return std::nullopt;
    const Value op_value = get(ctx, "model_op");
    const Value fac_value = get(ctx, "model_fac", 1.0);
    const Value target_unit = get(ctx, "unit_to");
    bool skip_transform = false;
    if (truthy(target_unit)) {
        const std::string u = py_lower(text_of(target_unit));
        skip_transform = u != "n/a" && u != "none" && u != "-";
    }
    if (!truthy(op_value) || skip_transform) return std::nullopt;
    Transformation t;
    t.model_op = text_of(op_value);
    if (!fac_value.is_number()) {
        throw TypeError(fmt::format("model_fac must be a number, not {}", value_type_name(fac_value)));
    }
    t.model_fac = fac_value.get<double>();
    if (debug) log::debug("Applying transformation to model data: {} {:g}", t.model_op, t.model_fac);

    const Value model_var_value = get(ctx, "model_var");
    t.model_var = model_var_value.is_null() ? var : text_of(model_var_value);
    const Value spec_value = get(ctx, "variable_spec");
    if (!spec_value.is_null()) t.var_spec = text_of(spec_value);
    return t;
}

void transform_dataset(Dataset& ds, const Timestamp& file_date, const std::string& var, const Transformation& t,
                       bool debug) {
    const std::string key = format_timestamp(file_date);
    const auto data_var = variable_to_transform(ds, t.model_var, var);
    if (!data_var) {
        if (debug) log::debug("  Warning: Could not find variable to transform in dataset {}", key);
        return;
    }
    ds.set_data_var(*data_var, utils::apply_data_transformation(ds[*data_var], t.model_op, t.model_fac));
    Variable& v = ds[*data_var];
    const std::string original_unit = v.attrs.contains("units") ? text_of(v.attrs["units"]) : "unknown";
    v.attrs["units"] = utils::get_transformed_unit_label(original_unit, t.model_op, t.model_fac, t.var_spec);
    if (debug) log::debug("  Transformed {} in dataset {}", *data_var, key);
}

// ---- debug texts ---------------------------------------------------------------------

std::string shape_text(const std::vector<std::size_t>& shape) {
    if (shape.size() == 1) return fmt::format("({},)", shape[0]);
    std::vector<std::string> parts;
    for (auto s : shape) parts.push_back(std::to_string(s));
    return fmt::format("({})", join(parts, ", "));
}

std::string element_text(const Variable& v, std::size_t i) {
    return std::visit(
        [&](const auto& a) -> std::string {
            using T = typename std::decay_t<decltype(a)>::value_type;
            if constexpr (std::is_same_v<T, OptString>) {
                return a[i] ? py_repr(*a[i]) : "None";
            } else if constexpr (std::is_same_v<T, OptTime>) {
                return format_timestamp(a[i]);
            } else if constexpr (std::is_same_v<T, OptDuration>) {
                return format_duration(a[i]);
            } else {
                return py_str(a[i]);
            }
        },
        v.data());
}

}  // namespace

// The first `limit` values (all with limit 0) in list form.
std::string detail::values_text(const Variable& v, std::size_t limit) {
    const std::size_t n = limit == 0 ? v.size() : std::min(limit, v.size());
    std::vector<std::string> parts;
    parts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) parts.push_back(element_text(v, i));
    return fmt::format("[{}]", join(parts, ", "));
}

std::string detail::numbers_text(const std::vector<double>& xs) {
    std::vector<std::string> parts;
    parts.reserve(xs.size());
    for (double x : xs) parts.push_back(py_str(x));
    return fmt::format("[{}]", join(parts, ", "));
}

std::string detail::dims_text(const Dataset& ds) {
    std::vector<std::string> parts;
    for (const auto& [name, size] : ds.dims()) parts.push_back(fmt::format("{}: {}", py_repr(name), size));
    return fmt::format("{{{}}}", join(parts, ", "));
}

namespace {

bool has_coord_or_dim(const Dataset& ds, const std::string& name) { return ds.has_coord(name) || ds.has_dim(name); }

// ---- station CSV -----------------------------------------------------------------------

std::optional<Dataset> read_station_csv(const std::string& f, const load_single_dataset_args& args) {
    Table df = read_csv(f, {.parse_dates = {"DATEON"}});
    const bool has_region = args.region_bounds && !args.region_bounds->empty();
    if (df.has_column("LATITUDE") && df.has_column("LONGITUDE") && has_region) {
        df.set("LONGITUDE", lambda2(df["LONGITUDE"]));
        const RegionBounds& rb = *args.region_bounds;
        if (rb.size() != 4) {
            throw ValueError(fmt::format("region_bounds must hold 4 values (min_lat, max_lat, min_lon, max_lon), not {}",
                                         rb.size()));
        }
        const style::RegionBox box(rb[0], rb[1], rb[2], rb[3]);
        const auto lat = df["LATITUDE"].to_doubles();
        const auto lon = df["LONGITUDE"].to_doubles();
        std::vector<bool> inside(df.num_rows());
        bool any = false;
        for (std::size_t i = 0; i < inside.size(); ++i) {
            inside[i] = box.contains(lat[i], lon[i]);
            any = any || inside[i];
        }
        if (!any) {
            if (args.debug) log::debug("Skipping {}: no stations in selected region.", base_name(f));
            note_drop(loading::kDroppedNoStationInRegion);
            return std::nullopt;
        }
        df = df.filter(inside);
    }
    return Dataset::from_table(df, {"DATEON"});
}

// ---- column-model station NetCDF -------------------------------------------------------

std::optional<Dataset> read_station_netcdf(const std::string& var, const std::string& f,
                                           const load_single_dataset_args& args) {
    if (args.debug) log::debug("Loading column-model station output (ver0d NetCDF): {}", f);
    const auto [netcdf_var, unit] = style::resolve_variable_ver0d(args.data_type, var);
    Value metadata;
    {
        // Opened only for its summary; released at the end of this block.
        const Dataset raw_ds = open_netcdf(f, false);
        metadata = utils::summarize_model_data_dataset(raw_ds, args.data_type, f, args.debug);
    }
    auto ds = utils::load_model_sites_to_dataframe({.files = {f},
                                                   .variable = netcdf_var,
                                                   .region_bounds = args.region_bounds,
                                                   .start_date = args.start_date,
                                                   .end_date = args.end_date,
                                                   .debug = args.debug});
    if (!ds) return std::nullopt;
    if (!ds->has_data_var(netcdf_var)) {
        throw KeyError(fmt::format("The station reader returned no variable {}", py_repr(netcdf_var)));
    }
    if (netcdf_var != var) *ds = ds->rename({{netcdf_var, var}});
    ds->attrs["metadata"] = std::move(metadata);
    if (args.outdir && !args.outdir->empty()) {
        utils::export_metadata(*ds, base_name(f), *args.outdir + "/metadata/", args.debug);
    }
    return ds;
}

// ---- gridded NetCDF -----------------------------------------------------------------------

}  // namespace

std::string detail::first_name_among(const std::vector<std::string>& wanted, const std::vector<std::string>& present) {
    for (const auto& n : wanted) {
        if (contains(present, n)) return n;
    }
    return {};
}

// Debug report of the near-surface level of the inspected variable.
std::optional<SurfaceLevel> detail::report_surface_level(const Dataset& ds, const Variable& var_data, bool debug) {
    const std::string level_dim = first_name_among(LEVEL_DIM_NAMES, var_data.dims());
    if (level_dim.empty()) return std::nullopt;
    if (debug) log::debug("Pressure/level data detected. Dimension: {}", level_dim);
    const Variable level_var = ds.index(level_dim);
    const std::vector<double> level_vals = level_var.to_doubles();
    if (debug) log::debug("{} values: {}", level_dim, numbers_text(level_vals));
    const std::int64_t level_idx = surface_level_index(level_dim, level_vals);
    const double value = level_vals.at(level_idx < 0 ? level_vals.size() - 1 : static_cast<std::size_t>(level_idx));
    if (debug) {
        if (level_dim == "level") {
            log::debug("    Using level index {} (level: {}) for surface", level_idx, py_str(value));
        } else if (level_dim == "hybrid" || level_dim == "hybridLayer") {
            log::debug("    Using last level {} for surface", py_str(value));
        } else {
            log::debug("    Using level index {} (pressure: {:.1f}) for surface", level_idx, value);
        }
    }
    return SurfaceLevel{level_dim, level_idx};
}

namespace {

struct Steps {
    std::string dim;
    std::vector<double> hours;
};

// The forecast steps of the inspected variable (or of the dataset's
// coordinates), in hours.
std::optional<Steps> find_steps(const Dataset& ds, const Variable& var_data, bool debug) {
    std::string step_dim = first_name_among(STEP_DIM_NAMES, var_data.dims());
    Variable step_values;
    if (!step_dim.empty()) {
        step_values = ds.index(step_dim);
        if (debug) {
            log::debug("Found forecast step dimension: {}", step_dim);
            log::debug("{}: {}", step_dim, values_text(step_values));
        }
    } else {
        step_dim = first_name_among(STEP_DIM_NAMES, ds.coord_names());
        if (step_dim.empty()) return std::nullopt;
        step_values = ds[step_dim];
        if (debug) {
            log::debug("Found forecast step coordinate: {}", step_dim);
            log::debug("{}: {}", step_dim, values_text(step_values));
        }
    }
    if (debug) log::debug("Processing forecast data with {} dimension", step_dim);
    std::optional<std::string> step_units;
    if (ds.has_coord(step_dim)) {
        const Value& attrs = ds[step_dim].attrs;
        if (attrs.contains("units") && !attrs["units"].is_null()) step_units = text_of(attrs["units"]);
    }
    Steps steps{step_dim, step_values_to_hours(step_values, step_units, debug)};
    if (debug) log::debug("  Forecast steps (hours): {}", numbers_text(steps.hours));
    return steps;
}

}  // namespace

std::vector<Timestamp> detail::as_times(const Variable& v) {
    std::vector<Timestamp> out;
    out.reserve(v.size());
    if (v.dtype() == VarType::time) {
        for (const auto& t : v.values<OptTime>()) {
            if (!t) throw ValueError("the time coordinate holds a missing time (NaT)");
            out.push_back(*t);
        }
        return out;
    }
    // Plain numbers count nanoseconds since 1970-01-01.
    for (double x : v.to_doubles()) {
        if (!std::isfinite(x)) throw ValueError("the time coordinate holds a missing time (NaT)");
        out.emplace_back(Duration(static_cast<std::int64_t>(x)));
    }
    return out;
}

Timestamp detail::plus_hours(const Timestamp& t, double hours) {
    const auto d = to_duration(hours, std::chrono::hours(1));
    if (!d) throw ValueError(fmt::format("cannot add {} hours to a time", py_str(hours)));
    return t + *d;
}

namespace {

// The base time of the forecast: the `base_time` coordinate, else the one
// time value, else the first time minus the first step when that falls on a
// synoptic hour, else the first time.
Timestamp base_time_of(const Dataset& ds, const std::vector<Timestamp>& time_values,
                       const std::vector<double>& step_hours, bool debug) {
    if (ds.has_coord("base_time")) {
        const auto base = as_times(ds["base_time"]);
        if (base.empty()) throw ValueError("the base_time coordinate holds no value");
        if (debug) log::debug("  Found base_time coordinate: {}", format_timestamp(base[0]));
        return base[0];
    }
    if (time_values.size() == 1) {
        if (debug) log::debug("  Using single time coordinate as base_time: {}", format_timestamp(time_values[0]));
        return time_values[0];
    }
    if (time_values.empty()) throw ValueError("the time coordinate holds no value");
    if (time_values.size() == step_hours.size()) {
        const Timestamp potential_base = plus_hours(time_values[0], -step_hours[0]);
        const int hour = split_timestamp(potential_base).hour;
        if (hour % 6 == 0) {
            if (debug) log::debug("  Calculated base_time: {}", format_timestamp(potential_base));
            return potential_base;
        }
    }
    if (debug) log::debug("  Using first time as base_time: {}", format_timestamp(time_values[0]));
    return time_values[0];
}

// The values of `v`, moved out; `v` is left without values.
ArrayData take_values(Variable& v) {
    return std::visit(
        [&](const auto& a) -> ArrayData {
            using T = typename std::decay_t<decltype(a)>::value_type;
            return ArrayData(std::move(v.mutable_values<T>()));
        },
        v.data());
}

// `ds` with the dimension `from` (and its coordinate) named `to`. Fields of
// a year of hourly steps are large, so the values move instead of being
// copied as Dataset::rename would.
Dataset rename_dimension(Dataset ds, const std::string& from, const std::string& to) {
    if (ds.contains(to) || ds.has_dim(to)) {
        throw ValueError(fmt::format("the new name {} conflicts with another variable", py_repr(to)));
    }
    Dataset out;
    out.attrs = std::move(ds.attrs);
    out.encoding = std::move(ds.encoding);
    for (const auto& name : ds.variable_names()) {
        Variable& v = ds[name];
        std::vector<std::string> dims = v.dims();
        std::replace(dims.begin(), dims.end(), from, to);
        Variable moved(std::move(dims), v.shape(), take_values(v), std::move(v.attrs));
        moved.encoding = std::move(v.encoding);
        const std::string new_name = name == from ? to : name;
        if (ds.has_coord(name)) {
            out.set_coord(new_name, std::move(moved));
        } else {
            out.set_data_var(new_name, std::move(moved));
        }
    }
    return out;
}

// The step dimension becomes `time`, holding the valid times.
void apply_valid_times(Dataset& ds, const Steps& steps, bool debug) {
    const std::vector<Timestamp> time_values = as_times(ds["time"]);
    const Timestamp base_time = base_time_of(ds, time_values, steps.hours, debug);
    std::vector<Timestamp> valid_times;
    valid_times.reserve(steps.hours.size());
    for (double h : steps.hours) valid_times.push_back(plus_hours(base_time, h));
    if (!ds.has_dim(steps.dim)) return;

    // The file's own `time` (one value, or one per step) gives way to the
    // valid times. A `time` dimension of length one is dropped with it; a
    // longer one beside the steps (several base times) cannot become one
    // axis and is refused.
    if (ds.has_dim("time")) {
        if (ds.dim_size("time") != 1) {
            throw ValueError(fmt::format("cannot turn {} into valid times: the file also has {} base times on 'time'",
                                         py_repr(steps.dim), ds.dim_size("time")));
        }
        ds = std::move(ds).isel("time", 0);
    }
    const Variable& t = ds["time"];
    if (!(t.ndim() == 0 || (t.ndim() == 1 && t.dims()[0] == steps.dim))) {
        throw ValueError(fmt::format("cannot turn {} into valid times: 'time' lies along {}", py_repr(steps.dim),
                                     py_repr(t.dims())));
    }
    // The step coordinate gives way as well, so that the valid times are a
    // new variable rather than a replacement (which would copy the fields).
    ds.drop_vars(ds.contains(steps.dim) ? std::vector<std::string>{"time", steps.dim}
                                        : std::vector<std::string>{"time"});
    ds = rename_dimension(std::move(ds), steps.dim, "time");
    if (valid_times.size() != ds.dim_size("time")) {
        throw ValueError(fmt::format("{} forecast steps for {} positions along 'time'", valid_times.size(),
                                     ds.dim_size("time")));
    }
    ds.set_coord("time", Variable("time", valid_times));
    if (debug) {
        log::debug("  Calculated valid times from base_time + step");
        log::debug("  Valid time range: {} to {}", format_timestamp(valid_times.front()),
                   format_timestamp(valid_times.back()));
    }
}

std::optional<Dataset> read_gridded_netcdf(const std::string& f, const load_single_dataset_args& args) {
    const bool debug = args.debug;
    if (debug) log::debug("Loading gridded NetCDF file: {}", f);
    // Read once with the times as stored (summary, level and steps), then
    // decode the times of that same reading for the dataset handed on.
    Dataset ds = args.narrowing ? open_netcdf(f, false, *args.narrowing) : open_netcdf(f, false);
    const Value metadata = utils::summarize_model_data_dataset(ds, args.data_type, f, debug);
    if (debug) {
        log::debug("File dimensions: {}", dims_text(ds));
        log::debug("File coordinates: {}", py_repr(ds.coord_names()));
        log::debug("File variables: {}", py_repr(ds.data_var_names()));
    }
    const auto data_vars = ds.data_var_names();
    if (data_vars.empty()) {
        log::error("No data variables found in {}", f);
        note_drop(loading::kDroppedNoDataVariable);
        return std::nullopt;
    }
    std::optional<Steps> steps;
    {
        const Variable& var_data = ds[data_vars.front()];
        // The level is chosen for the inspected variable only: the dataset
        // handed on keeps every level, so nothing is selected here.
        report_surface_level(ds, var_data, debug);
        steps = find_steps(ds, var_data, debug);
    }

    ds = decode_netcdf_times(std::move(ds));
    if (debug && ds.has_coord("time")) {
        const Variable& t = ds["time"];
        log::debug("  Time coordinate after decoding:");
        log::debug("{}", values_text(t, 5));
        if (t.size() > 5) {
            std::vector<std::string> last;
            for (std::size_t i = t.size() - 3; i < t.size(); ++i) last.push_back(element_text(t, i));
            log::debug("  ... [{}]", join(last, ", "));
        }
    }
    if (steps && ds.has_coord("time")) apply_valid_times(ds, *steps, debug);

    ds.attrs["metadata"] = metadata;
    if (args.outdir && !args.outdir->empty()) {
        utils::export_metadata(ds, base_name(f), *args.outdir + "/metadata/", debug);
    }
    return ds;
}

// ---- common tail ---------------------------------------------------------------------------

// True when `time` is the dimension coordinate of `ds` and every one of its
// times lies in [lo, hi], so that the period cut would keep everything.
bool all_times_within(const Dataset& ds, const Timestamp& lo, const Timestamp& hi) {
    if (!ds.has_coord("time")) return false;
    const Variable& t = ds["time"];
    if (t.dtype() != VarType::time || t.dims() != std::vector<std::string>{"time"}) return false;
    const auto& v = t.values<OptTime>();
    return std::all_of(v.begin(), v.end(), [&](const OptTime& x) { return x && *x >= lo && *x <= hi; });
}

std::optional<std::pair<Timestamp, Dataset>> finish(const Timestamp& file_date, const std::string& f, Dataset ds,
                                                    Clock::time_point start_load,
                                                    const load_single_dataset_args& args) {
    const double duration = std::chrono::duration<double>(Clock::now() - start_load).count();
    if (duration > 5.0) log::warning("Loading {} took {:.1f} seconds!", base_name(f), duration);
    if (args.debug) {
        for (const std::string name : {"lat", "lon"}) {
            if (!has_coord_or_dim(ds, name)) continue;
            const Variable coord = ds.index(name);
            log::debug("{} shape: {}", name, shape_text(coord.shape()));
            log::debug("{} values (first 10): {}", name, values_text(coord, 10));
        }
    }

    if (ds.has_coord("time") && args.start_date && args.end_date) {
        const std::size_t time_before = ds.has_dim("time") ? ds.dim_size("time") : 1;
        const Timestamp end_date_adjusted = adjusted_end_date(*args.end_date);
        bool empty = false;
        if (ds.has_dim("time")) {
            if (!all_times_within(ds, *args.start_date, end_date_adjusted)) {
                ds = ds.sel_range("time", *args.start_date, end_date_adjusted);
            }
            empty = ds.dim_size("time") == 0;
        } else {
            // A single time value: the file is kept when it lies in the period.
            const auto t = as_times(ds["time"]);
            empty = std::none_of(t.begin(), t.end(), [&](const Timestamp& x) {
                return x >= *args.start_date && x <= end_date_adjusted;
            });
        }
        const std::size_t time_after = empty ? 0 : (ds.has_dim("time") ? ds.dim_size("time") : 1);
        if (args.debug && time_after != time_before) {
            log::debug("  Filtered time: {} → {} timesteps (kept {} to {})", time_before, time_after,
                       format_timestamp(*args.start_date), format_timestamp(end_date_adjusted));
        }
        if (empty) {
            log::warning("  Skipping {}: no data in requested time range", base_name(f));
            note_drop(loading::kDroppedNoDataInPeriod);
            return std::nullopt;
        }
    }
    if (args.debug) log::info("Loaded {}", f);
    return std::make_pair(file_date, std::move(ds));
}

}  // namespace

// ---- pieces -------------------------------------------------------------------------------

Column lambda2(const Column& longitudes) {
    switch (longitudes.dtype()) {
        case DType::int64: {
            std::vector<std::int64_t> out = longitudes.ints();
            for (auto& x : out) x = lambda2(x);
            return Column(std::move(out));
        }
        case DType::float64: {
            std::vector<double> out = longitudes.floats();
            for (auto& x : out) x = lambda2(x);
            return Column(std::move(out));
        }
        default:
            throw TypeError(fmt::format("'<' not supported between a {} longitude and 0",
                                        dtype_name(longitudes.dtype())));
    }
}

std::string lower_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return {};
    return py_lower(name.substr(dot));
}

bool wildcard_match(std::string_view name, std::string_view pattern, const std::vector<bool>& literal) {
    if (!name.empty() && name.front() == '.') return false;
    const auto is_star = [&](std::size_t p) { return pattern[p] == '*' && !literal[p]; };
    std::size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && is_star(p)) {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++n;
            ++p;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && is_star(p)) ++p;
    return p == pattern.size();
}

std::vector<FileDatePath> select_files(std::vector<Candidate> candidates, bool debug) {
    std::vector<FileDatePath> out;
    if (candidates.empty()) {
        // nothing to choose from
    } else if (auto exact = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.is_exact; });
               exact != candidates.end()) {
        out.emplace_back(exact->start, exact->file);
        if (debug) log::debug("Selected exact match: {}", base_name(exact->file));
    } else {
        const Candidate* best = nullptr;
        for (const auto& c : candidates) {
            if (c.fully_contains && (!best || c.overhang_days < best->overhang_days)) best = &c;
        }
        if (best) {
            out.emplace_back(best->start, best->file);
            if (debug) {
                log::debug("Selected minimal overhang file: {} (overhang: {} days)", base_name(best->file),
                           best->overhang_days);
            }
        } else {
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
            for (const auto& c : candidates) out.emplace_back(c.start, c.file);
            if (debug) log::debug("No single file covers range - using {} files", out.size());
        }
    }
    if (debug) log::debug("{} files selected after smart filtering.", out.size());
    return out;
}

std::vector<double> step_values_to_hours(const Variable& step_values, const std::optional<std::string>& step_units,
                                         bool debug) {
    std::vector<double> hours;
    if (step_values.dtype() == VarType::duration) {
        for (const auto& d : step_values.values<OptDuration>()) {
            hours.push_back(d ? static_cast<double>(d->count()) / kNanosecondsPerHour
                              : std::numeric_limits<double>::quiet_NaN());
        }
        if (debug) log::debug("  Step values as durations (hours): {}", numbers_text(hours));
        return hours;
    }
    hours = step_values.to_doubles();
    std::string units;
    if (step_units && !step_units->empty()) {
        units = py_strip(py_lower(*step_units));
        if (debug) log::debug("  Step units from attribute: {}", units);
    }
    const auto scale = [&](double by) {
        for (auto& x : hours) x *= by;
    };
    if (units.find("hour") != std::string::npos) return hours;
    if (units.find("day") != std::string::npos) {
        scale(24.0);
        return hours;
    }
    if (units.find("second") != std::string::npos) {
        scale(1.0 / 3600.0);
        return hours;
    }
    if (units.find("minute") != std::string::npos) {
        scale(1.0 / 60.0);
        return hours;
    }
    if (hours.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    // The largest value as numpy finds it: NaN wins.
    double max_val = hours[0];
    for (double x : hours) {
        if (std::isnan(x) || std::isnan(max_val)) {
            max_val = std::numeric_limits<double>::quiet_NaN();
        } else if (x > max_val) {
            max_val = x;
        }
    }
    if (max_val < 100) {
        if (debug) log::debug("  No units attribute - values < 100 suggest hours");
    } else if (max_val < 10000) {
        if (debug) log::debug("  No units attribute - values < 10000 suggest seconds");
        scale(1.0 / 3600.0);
    } else if (max_val > 1e9) {
        if (debug) log::debug("  No units attribute - large values (>1e9) suggest nanoseconds");
        scale(1.0 / kNanosecondsPerHour);
    } else {
        if (debug) log::debug("  WARNING: Could not determine step units, assuming hours");
    }
    return hours;
}

std::int64_t surface_level_index(const std::string& level_dim, const std::vector<double>& level_vals) {
    if (level_vals.empty()) throw ValueError(fmt::format("the level coordinate {} holds no value", py_repr(level_dim)));
    if (level_dim == "plev" || level_dim == "isobaricInhPa" || level_dim == "isobaricInPa") {
        const double largest = *std::max_element(level_vals.begin(), level_vals.end());
        const double target_pressure = largest > 10000 ? 100000.0 : 1000.0;
        std::size_t best = 0;
        for (std::size_t i = 1; i < level_vals.size(); ++i) {
            if (std::fabs(level_vals[i] - target_pressure) < std::fabs(level_vals[best] - target_pressure)) best = i;
        }
        return static_cast<std::int64_t>(best);
    }
    if (level_dim == "level") {
        const auto it = std::find(level_vals.begin(), level_vals.end(), 137.0);
        return it == level_vals.end() ? -1 : static_cast<std::int64_t>(it - level_vals.begin());
    }
    return -1;
}

Timestamp adjusted_end_date(const Timestamp& end_date) {
    const TimeParts parts = split_timestamp(end_date);
    if (parts.hour == 0 && parts.minute == 0 && parts.second == 0) {
        return end_date + std::chrono::days(1) - std::chrono::seconds(1);
    }
    return end_date;
}

// ---- the worker ------------------------------------------------------------------------------

std::optional<std::pair<Timestamp, Dataset>> load_single_dataset(const std::string& var,
                                                                 const FileDatePath& file_date_f_tuple,
                                                                 const load_single_dataset_args& args) {
    const auto& [file_date, f] = file_date_f_tuple;
    const std::string ext = lower_extension(f);
    try {
        const auto start_load = Clock::now();
        std::optional<Dataset> ds;
        if (ext == ".csv") {
            ds = read_station_csv(f, args);
        } else if (ext == ".nc" || ext == ".netcdf") {
            ds = args.use_ver0d_mod ? read_station_netcdf(var, f, args) : read_gridded_netcdf(f, args);
        } else if (is_grib_file(f)) {
            ds = read_grib(var, f, args);
        } else {
            if (args.debug) log::warning("Unsupported file format: {}", f);
            note_drop(loading::kDroppedFormat);
            return std::nullopt;
        }
        if (!ds) return std::nullopt;
        return finish(file_date, f, std::move(*ds), start_load, args);
    } catch (const std::exception& e) {
        log::warning("Failed to load {}: {}", f, e.what());
        note_drop(loading::kDroppedFailed, e.what());
        return std::nullopt;
    }
}

// ---- the entry ------------------------------------------------------------------------------

std::optional<std::vector<FileDatePath>> find_model_files(const load_model_data_args& args) {
    const bool debug = args.debug;
    const auto mod_exp_dir = experiment_folder(args.mod_path, args.exp, debug);
    if (!mod_exp_dir) return std::nullopt;

    const bool use_tavg = args.use_tavg.value_or(false);
    std::vector<std::string> files;
    // A variable name is part of one file name; anything else names no file.
    if (args.use_ver0d_mod || is_single_component(args.var)) {
        for (auto& f : list_matching(*mod_exp_dir, file_pattern(args.exp, args.var, args.use_ver0d_mod, use_tavg))) {
            if (contains(valid_extensions(), lower_extension(f))) files.push_back(std::move(f));
        }
    }
    if (debug) log::debug("Found {} files in {}", files.size(), *mod_exp_dir);
    return select_files(find_candidates(files, args.start_date, args.end_date, debug), debug);
}

bool is_grib_file(const std::string& path) {
    const std::string ext = lower_extension(path);
    return ext == ".grb" || ext == ".grib" || ext == ".grb2";
}

void prepare_model_files(const std::vector<FileDatePath>& files) {
    for (const auto& [date, f] : files) {
        if (is_grib_file(f)) {
            load_grib_tables(f);
            return;
        }
    }
}

namespace {

// Reads `files` and calls on_read(file date, dataset) on the calling thread
// for each file as its reading completes, longitudes already in 0..360.
// With `one_by_one` and one worker the files are read in the given order on
// the calling thread, each handed over before the next is started.
void read_model_files(const load_model_data_args& args, const std::vector<FileDatePath>& files, bool one_by_one,
                      const std::function<void(const Timestamp&, Dataset&&)>& on_read,
                      const std::function<const NetcdfNarrowing*(const FileDatePath&)>& narrowing = {}) {
    const bool debug = args.debug;
    // Only the first file's task gets the caller's debug.
    struct Task {
        FileDatePath pair;
        bool debug;
        const NetcdfNarrowing* narrowing;
    };
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < files.size(); ++i) {
        tasks.push_back({files[i], i == 0 && debug, narrowing ? narrowing(files[i]) : nullptr});
    }
    const load_single_dataset_args common{.variable = args.var,
                                          .region_bounds = args.region_bounds,
                                          .data_type = args.mod_type,
                                          .lazy_load_nc = args.lazy_load_nc,
                                          .use_ver0d_mod = args.use_ver0d_mod,
                                          .start_date = args.start_date,
                                          .end_date = args.end_date,
                                          .outdir = args.outdir,
                                          .use_forecast = args.use_forecast};
    ProgressBar bar({.total = static_cast<std::int64_t>(tasks.size()), .disable = true});
    using Result = std::optional<std::pair<Timestamp, Dataset>>;
    std::vector<DropNote> notes(tasks.size());  // each written by its own task only
    auto read = [&](const Task& task) {
        load_single_dataset_args task_args = common;
        task_args.debug = task.debug;
        task_args.narrowing = task.narrowing;
        drop_note = &notes[static_cast<std::size_t>(&task - tasks.data())];
        auto result = load_single_dataset(args.var, task.pair, task_args);
        drop_note = nullptr;
        // Longitudes into 0..360 while the other files are still being
        // read: re-sorting a field is a copy of it. A failure here is
        // not the file's: it reaches the caller once the pool is done.
        if (result) result->second = utils::normalize_longitude_to_0_360(std::move(result->second), "lon", debug);
        return result;
    };
    if (args.dropped) args.dropped->read += tasks.size();
    bool first = true;
    auto take = [&](Result& result, std::size_t index) {
        bar.update();
        if (!result) {
            if (args.dropped) {
                const DropNote& n = notes[index];
                args.dropped->add(tasks[index].pair.second, n.cause.empty() ? loading::kDroppedNothingRead : n.cause,
                                  n.detail);
            }
            return;
        }
        if (first) {
            utils::print_metadata(result->second, tasks[index].pair.second, debug);
            if (debug) report_time_resolution(result->second);
            first = false;
        }
        on_read(result->first, std::move(result->second));
    };
    pool::check_max_workers(args.max_workers);
    if (one_by_one && args.max_workers == 1) {
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            Result result = read(tasks[i]);
            take(result, i);
        }
        return;
    }
    pool::for_each_completed(tasks, args.max_workers, read,
                             [&](pool::Completed<Result>& done) { take(done.value(), done.index()); });
}

}  // namespace

ModelDatasets load_model_data(const load_model_data_args& args) {
    const bool debug = args.debug;
    log::frame_start(debug, "load_model_data");
    ModelDatasets model_datasets;
    log::debug("Loading model data from {} to {} for experiment {}, variable {}", format_timestamp(args.start_date),
               format_timestamp(args.end_date), args.exp, args.var);
    const auto files = find_model_files(args);
    if (!files) return model_datasets;
    read_model_files(args, *files, false, [&](const Timestamp& file_date, Dataset&& ds) {
        model_datasets.insert_or_assign(file_date, std::move(ds));
    });
    if (const auto t = transformation_of(args.var, args.variable_context, debug)) {
        for (auto it = model_datasets.begin(); it != model_datasets.end(); ++it) {
            transform_dataset(it.value(), it->first, args.var, *t, debug);
        }
    }
    log::frame_end(debug, "load_model_data");
    return model_datasets;
}

std::size_t load_model_files(const load_model_data_args& args, const std::vector<FileDatePath>& files,
                             const ModelDatasetSink& sink,
                             const std::function<const NetcdfNarrowing*(const FileDatePath&)>& narrowing) {
    const bool debug = args.debug;
    log::frame_start(debug, "load_model_files");
    std::size_t handed = 0;
    const auto t = transformation_of(args.var, args.variable_context, debug);
    read_model_files(args, files, true, [&](const Timestamp& file_date, Dataset&& ds) {
        if (t) transform_dataset(ds, file_date, args.var, *t, debug);
        ++handed;
        sink(file_date, std::move(ds));
    }, narrowing);
    log::frame_end(debug, "load_model_files");
    return handed;
}

}  // namespace zem::model_reader
