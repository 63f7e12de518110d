// The gridded NetCDF reader of the model worker: the file read once with
// its times as stored for the summary, the near-surface level and the
// forecast steps (reported with debug), then its times decoded and its
// forecast steps, when it has them, turned into valid times on `time`. Also
// the level and step rules the GRIB reader shares: the near-surface index
// along a level dimension and forecast steps in hours.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/support/utils.hpp"

namespace zem::model_reader {

using namespace detail;

namespace {

constexpr double kNanosecondsPerHour = 3.6e12;

}  // namespace

std::string detail::first_name_among(const std::vector<std::string>& wanted, const std::vector<std::string>& present) {
    for (const auto& n : wanted) {
        if (contains(present, n)) return n;
    }
    return {};
}

// Debug report of the near-surface level of the inspected variable.
std::optional<SurfaceLevel> detail::report_surface_level(const Dataset& ds, const Variable& var_data, bool debug) {
    // The level as every step that reads the field finds it.
    const std::string level_dim = data::field_coordinates(ds, var_data).level;
    if (level_dim.empty()) return std::nullopt;
    return report_surface_level(ds, level_dim, debug);
}

SurfaceLevel detail::report_surface_level(const Dataset& axis, const std::string& level_dim, bool debug) {
    const std::vector<double> level_vals = axis.index(level_dim).to_doubles();
    if (debug) log::debug("Pressure/level data detected. Dimension: {}", level_dim);
    if (debug) log::debug("{} values: {}", level_dim, numbers_text(level_vals));
    const std::int64_t level_idx = surface_level_index(axis, level_dim);
    const double value = level_vals.at(static_cast<std::size_t>(level_idx));
    if (debug) {
        if (data::level_kind(axis, level_dim).model_levels) {
            log::debug("    Using level index {} (level: {}) for surface", level_idx, py_str(value));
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

using data::cftime::CalendarDate;

// A time of a file in the calendar it is written in.
struct FileTime {
    CalendarDate date;
    std::string calendar;
};

// The `i`-th time of the time coordinate `raw` (named `name`) as the file
// stores it, in its own calendar: a CF time as open_netcdf decodes it (30
// February of a 360_day axis is a time here), else a plain number counting
// nanoseconds since 1970-01-01. ValueError for a missing time.
FileTime file_time(const Variable& raw, std::size_t i, const std::string& name) {
    const auto missing = [&] { return ValueError(fmt::format("the {} coordinate holds a missing time (NaT)", name)); };
    if (const auto dates = stored_dates(raw)) {
        if (!(*dates)[i]) throw missing();
        return {*(*dates)[i], data::cftime::calendar_of(raw.attrs)};
    }
    std::optional<Timestamp> t;
    if (raw.dtype() == VarType::time) {
        t = raw.values<OptTime>()[i];
    } else if (const double x = raw.to_doubles()[i]; std::isfinite(x)) {
        t = Timestamp(Duration(static_cast<std::int64_t>(x)));
    }
    if (!t) throw missing();
    const TimeParts p = split_timestamp(*t);
    return {{static_cast<int>(p.year), p.month, p.day, p.hour, p.minute, p.second, p.nanosecond},
            "proleptic_gregorian"};
}

// The base time of the forecast: the `base_time` coordinate, else the one
// time value, else the first time less the first step when that falls on a
// synoptic hour, else the first time; `raw` holds them as stored.
FileTime base_time_of(const Dataset& raw, const std::vector<std::int64_t>& step_ns, bool debug) {
    if (raw.has_coord("base_time")) {
        const Variable& base = raw["base_time"];
        if (base.size() == 0) throw ValueError("the base_time coordinate holds no value");
        FileTime t = file_time(base, 0, "base_time");
        if (debug) log::debug("  Found base_time coordinate: {}", to_string(t.date));
        return t;
    }
    const Variable& time = raw["time"];
    if (time.size() == 0) throw ValueError("the time coordinate holds no value");
    FileTime first = file_time(time, 0, "time");
    if (time.size() == 1) {
        if (debug) log::debug("  Using single time coordinate as base_time: {}", to_string(first.date));
        return first;
    }
    if (time.size() == step_ns.size()) {
        const CalendarDate potential_base = data::cftime::add_ns(first.date, first.calendar, -step_ns.front());
        if (potential_base.hour % 6 == 0) {
            if (debug) log::debug("  Calculated base_time: {}", to_string(potential_base));
            return {potential_base, first.calendar};
        }
    }
    if (debug) log::debug("  Using first time as base_time: {}", to_string(first.date));
    return first;
}

// The valid times of the forecast steps: the base time plus each step,
// counted in the days of the file's calendar (in 360_day, 72 hours after
// 28 February is 1 March), none where that date does not exist in the
// standard calendar (AxisTimes::unplaced). `raw` holds the file's time
// coordinates as stored.
data::cftime::AxisTimes valid_times_of(const Dataset& raw, const Steps& steps, bool debug) {
    std::vector<std::int64_t> step_ns;
    step_ns.reserve(steps.hours.size());
    for (double h : steps.hours) {
        const auto d = to_duration(h, std::chrono::hours(1));
        if (!d) throw ValueError(fmt::format("cannot add {} hours to a time", py_str(h)));
        step_ns.push_back(d->count());
    }
    const FileTime base = base_time_of(raw, step_ns, debug);
    return data::cftime::offset_axis(base.date, base.calendar, step_ns);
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

// The step dimension becomes `time`, holding the valid times (none for a
// step whose valid time has none, which the cut to the period leaves out).
void apply_valid_times(Dataset& ds, const Steps& steps, std::vector<OptTime> valid_times, bool debug) {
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
    const OptTime first = valid_times.front(), last = valid_times.back();
    ds.set_coord("time", Variable("time", std::move(valid_times)));
    if (debug) {
        log::debug("  Calculated valid times from base_time + step");
        log::debug("  Valid time range: {} to {}", format_timestamp(first), format_timestamp(last));
    }
}

}  // namespace

std::optional<Dataset> detail::read_gridded_netcdf(const std::string& f, const load_single_dataset_args& args) {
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
    // A file that holds none of the fields the caller reads gives it nothing.
    if (args.narrowing && !args.narrowing->fields.empty()) {
        const auto& fields = args.narrowing->fields;
        if (std::none_of(fields.begin(), fields.end(), [&](const std::string& v) { return ds.has_data_var(v); })) {
            std::vector<std::string> quoted;
            for (const auto& v : fields) quoted.push_back("'" + v + "'");
            const std::string detail = fmt::format("does not hold the variable {} (its variables: {})",
                                                   join(quoted, " or "), join(data_vars, ", "));
            log::warning("Skipping {}: it {}", base_name(f), detail);
            note_drop(loading::kDroppedNoVariable, detail);
            return std::nullopt;
        }
    }
    // A grid whose latitudes or longitudes repeat a grid line (81
    // longitudes all 12 E, say) puts two of its rows or columns at one
    // place: the file is damaged, and no step can place its values.
    for (const auto& [dim, size] : ds.dims()) {
        const data::CoordinateRole role = data::coordinate_role(ds, dim);
        if (role != data::CoordinateRole::latitude && role != data::CoordinateRole::longitude) continue;
        if (!ds.has_coord(dim) || ds[dim].ndim() != 1 || !ds[dim].is_numeric()) continue;
        const std::vector<double> axis = ds[dim].to_doubles();
        if (const auto twice = data::repeated_grid_line(axis)) {
            const bool lat = role == data::CoordinateRole::latitude;
            throw ValueError(fmt::format("its {} '{}' hold {:g} at two of its {} points ({} and {}): a grid that "
                                         "repeats a {} is damaged",
                                         lat ? "latitudes" : "longitudes", dim, axis[twice->first], size,
                                         twice->first + 1, twice->second + 1, lat ? "latitude" : "longitude"));
        }
        if (role != data::CoordinateRole::latitude) continue;
        // A row beyond a pole (91 N, say) holds values of no place, as in
        // GRIB (data::latitude_beyond_pole); one past it by rounding only
        // (-90.00001 in 32 bits) is the pole.
        if (const auto beyond = data::latitude_beyond_pole(axis)) {
            throw ValueError(fmt::format("its latitudes '{}' hold {:g} at point {} of {}, beyond a pole: a grid "
                                         "whose rows leave the globe is damaged",
                                         dim, axis[*beyond], *beyond + 1, size));
        }
        const double tolerance = data::grid_line_tolerance(axis);
        Variable& lat = ds[dim];
        if (lat.dtype() == VarType::float64) {
            auto& values = lat.mutable_values<double>();
            data::onto_poles(std::span<double>(values.data(), values.size()), tolerance);
        } else if (lat.dtype() == VarType::float32) {
            auto& values = lat.mutable_values<float>();
            data::onto_poles(std::span<float>(values.data(), values.size()), tolerance);
        }
    }
    std::optional<Steps> steps;
    {
        const Variable& var_data = ds[data_vars.front()];
        // The level is chosen for the inspected variable only: the dataset
        // handed on keeps every level, so nothing is selected here.
        report_surface_level(ds, var_data, debug);
        steps = find_steps(ds, var_data, debug);
    }

    // Forecast steps on a dimension of their own become valid times, worked
    // out from the times as stored, in the file's calendar.
    const bool to_valid_times = steps && ds.has_coord("time") && ds.has_dim(steps->dim);
    Dataset raw_times;
    if (to_valid_times) {
        for (const std::string name : {"time", "base_time"}) {
            if (ds.has_coord(name)) raw_times.set_coord(name, ds[name]);
        }
    }
    ds = decode_netcdf_times(std::move(ds));
    std::optional<data::cftime::AxisTimes> valid;
    if (to_valid_times) valid = valid_times_of(raw_times, *steps, debug);
    // What is said of the file's times, and whether any is left, is said
    // of the times it is read on.
    if (ds.has_coord("time")) {
        const Variable& t = ds["time"];
        std::optional<std::string> cause;
        if (valid) {
            if (!args.later_part) {
                warn_time_axis(f, time_axis_report(0, get_string(t.encoding, "_time_too_coarse"),
                                                   get_string(t.encoding, "_time_indistinct"), valid->unplaced,
                                                   valid->first_unplaced));
            }
            cause = no_time_placed(*valid);
        } else {
            if (!args.later_part) warn_time_axis(f, t);
            cause = no_time_placed(t);
        }
        if (cause) {
            log::warning("Skipping {}: {}", base_name(f), *cause);
            note_drop(loading::kDroppedTimeNotDecoded, *cause);
            return std::nullopt;
        }
    }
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
    if (valid) apply_valid_times(ds, *steps, std::move(valid->times), debug);

    ds.attrs["metadata"] = metadata;
    if (args.outdir && !args.outdir->empty()) {
        utils::export_metadata(ds, base_name(f), *args.outdir + "/metadata/", debug);
    }
    return ds;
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
    const std::vector<double> raw = step_values.to_doubles();
    std::string units;
    if (step_units && !step_units->empty()) {
        units = py_strip(py_lower(*step_units));
        if (debug) log::debug("  Step units from attribute: {}", units);
    }
    // The steps in hours, each stored value taken to the precision it
    // carries (a step of 0.041667 days is one hour), as CF times are.
    const auto in_unit = [&](std::int64_t unit_ns) {
        std::vector<double> out;
        out.reserve(raw.size());
        if (step_values.dtype() == VarType::int64) {
            for (const double x : raw) out.push_back(x * static_cast<double>(unit_ns) / kNanosecondsPerHour);
            return out;
        }
        const auto stored = step_values.dtype() == VarType::float32 ? data::cftime::Stored::float32
                                                                     : data::cftime::Stored::float64;
        for (const auto& ns : data::cftime::decode_durations(raw, unit_ns, stored)) {
            out.push_back(ns ? static_cast<double>(*ns) / kNanosecondsPerHour
                             : std::numeric_limits<double>::quiet_NaN());
        }
        return out;
    };
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    if (units.find("hour") != std::string::npos) return in_unit(3600 * kNsPerSecond);
    if (units.find("day") != std::string::npos) return in_unit(86400 * kNsPerSecond);
    if (units.find("second") != std::string::npos) return in_unit(kNsPerSecond);
    if (units.find("minute") != std::string::npos) return in_unit(60 * kNsPerSecond);
    if (raw.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    // The largest value as numpy finds it: NaN wins.
    double max_val = raw[0];
    for (double x : raw) {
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
        return in_unit(kNsPerSecond);
    } else if (max_val > 1e9) {
        if (debug) log::debug("  No units attribute - large values (>1e9) suggest nanoseconds");
        std::vector<double> hours_of(raw);
        for (auto& x : hours_of) x /= kNanosecondsPerHour;
        return hours_of;
    } else {
        if (debug) log::debug("  WARNING: Could not determine step units, assuming hours");
    }
    return in_unit(3600 * kNsPerSecond);
}

std::int64_t surface_level_index(const Dataset& axis, const std::string& level_dim) {
    return static_cast<std::int64_t>(data::surface_position(data::level_kind(axis, level_dim),
                                                            axis.index(level_dim).to_doubles()));
}

std::int64_t surface_level_index(const std::string& level_dim, const std::vector<double>& level_vals) {
    if (level_vals.empty()) throw ValueError(fmt::format("the level coordinate {} holds no value", py_repr(level_dim)));
    Dataset axis;
    axis.set_coord(level_dim, Variable(level_dim, level_vals));
    return surface_level_index(axis, level_dim);
}

}  // namespace zem::model_reader
