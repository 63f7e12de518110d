// Dataset helpers of the loaders: longitudes, summaries, metadata export,
// time units and variable checks.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/data/cftime.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/utils.hpp"

namespace zem::utils {

namespace fs = std::filesystem;

namespace {

// Moves every value into 0..360 (360 itself out) by whole turns, however
// many: a negative one east, one of 360 or more (a halo, or a grid stored
// from 10 to 370 keeps past 360 once its meridians stored twice are read
// once) west, -370 to 350 as -10 is; a value a hair west of 0 whose turn
// east rounds to 360 in its type (a float -1e-7) is 0. The number of
// values changed.
template <class T>
std::size_t shift_negative(Array<T>& values) {
    std::size_t n = 0;
    for (T& x : values) {
        if (!(x < 0 || x >= 360)) continue;  // in 0..360 already, or NaN
        // Integers keep to integer arithmetic, since a 64-bit value past 2^53 would lose digits as
        // a double. The remainder takes the sign of its left side, so -370 % 360 is -10 and the
        // added turn gives 350, while 725 gives 5 and needs none.
        if constexpr (std::is_integral_v<T>) {
            x %= 360;
            if (x < 0) x += 360;
        } else {
            // The turn is computed in double even for a float, and only the result is narrowed.
            // The narrowing can round up to exactly 360, which is why the bound is tested again on
            // the stored value afterwards.
            double turned = std::fmod(static_cast<double>(x), 360.0);
            if (turned < 0) turned += 360.0;
            x = static_cast<T>(turned);
            if (!(x < 360)) x = 0;
        }
        ++n;
    }
    return n;
}

// Positions that sort `values` ascending, NaN last, equal values in order.
std::vector<std::size_t> ascending_order(const std::vector<double>& values) {
    std::vector<std::size_t> order(values.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN needs its own rules because with a bare `<` it would look equal to every number, which
    // is no consistent order for the sort. Values {350, 10, NaN, 5} give the positions {3, 1, 0,
    // 2}.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(values[a])) return false;
        if (std::isnan(values[b])) return true;
        return values[a] < values[b];
    });
    return order;
}

}  // namespace

// Works on its own copy of the dataset and returns it. The longitude is picked first, then its
// values are turned in their stored type, and last the dataset is reordered if the turning broke
// the ascending order. A dataset without a longitude comes back unchanged.
Dataset normalize_longitude_to_0_360(Dataset ds, const std::optional<std::string>& lon_coord, bool debug) {
    std::optional<std::string> name;
    // A requested name that the dataset lacks is no error; the search below then runs as if none
    // had been given.
    if (lon_coord && ds.contains(*lon_coord)) {
        name = lon_coord;
    } else {
        // A grid's longitude, else the stations', by the rule every reader
        // of coordinates reads.
        for (const auto& dim : ds.dim_names()) {
            if (ds.contains(dim) && data::coordinate_role(ds, dim) == data::CoordinateRole::longitude) {
                name = dim;
                break;
            }
        }
        if (!name) {
            if (std::string lon = data::station_coordinates(ds).lon; !lon.empty()) name = std::move(lon);
        }
    }
    if (!name) {
        if (debug) log::debug("No longitude in dataset; longitudes left as they are");
        return ds;
    }
    Variable& lon = ds[*name];
    std::size_t shifted = 0;
    // The stored type selects the template instance, so a float32 axis stays float32. Texts and
    // times end in the TypeError, even when the caller named the coordinate.
    switch (lon.dtype()) {
        case VarType::float64: shifted = shift_negative(lon.mutable_values<double>()); break;
        case VarType::float32: shifted = shift_negative(lon.mutable_values<float>()); break;
        case VarType::int64: shifted = shift_negative(lon.mutable_values<std::int64_t>()); break;
        default: throw TypeError(fmt::format("Longitude '{}' holds no numbers", *name));
    }
    if (debug) log::debug("Longitude '{}': {} of {} values moved into 0..360", *name, shifted, lon.size());
    // Only a coordinate that is its own dimension is sorted: station longitudes along a station
    // dimension, or a 2-D field, keep their positions. An axis of -180, -90, 0, 90 becomes 180,
    // 270, 0, 90 and needs the order 2, 3, 0, 1. An axis on which nothing moved is left in its
    // stored order, ascending or not.
    if (shifted > 0 && lon.ndim() == 1 && lon.dims()[0] == *name) {
        const auto order = ascending_order(lon.to_doubles());
        // A sorted list of positions is the identity, so there is nothing to permute. Otherwise
        // the dataset as a whole is permuted, because reordering the coordinate alone would part
        // the longitudes from their data.
        if (!std::is_sorted(order.begin(), order.end())) ds.permute(*name, order);
    }
    return ds;
}

// The variable's own state comes first, then the dataset's "metadata" attribute, whose "units"
// entry is looked up by field name. The result is not always a unit: a decoded time gives the
// marker "already_decoded", and an empty text means that no units were found.
std::string get_time_units(const Dataset& ds, const std::string& time_field) {
    if (ds.contains(time_field)) {
        const Variable& t = ds[time_field];
        if (t.dtype() == VarType::time) return "already_decoded";
        const Value& u = get(t.attrs, "units");
        // An empty or non-text units attribute counts as absent, so the dataset's metadata still
        // gets its turn.
        if (u.is_string() && !u.get_ref<const std::string&>().empty()) return u.get<std::string>();
    }
    const Value units = get(get(ds.attrs, "metadata"), "units");
    const Value u = get(units, time_field);
    return u.is_string() ? u.get<std::string>() : std::string();
}

namespace {

// Smallest and largest non-NaN value; none when there is none.
std::optional<std::pair<double, double>> number_range(const Variable& v) {
    std::optional<std::pair<double, double>> r;
    for (double x : v.to_doubles()) {
        if (std::isnan(x)) continue;
        // The first number seeds both ends, so no starting limit can leak into the result: {NaN,
        // 3, -1} gives (-1, 3).
        if (!r) {
            r = std::pair{x, x};
        } else {
            r->first = std::min(r->first, x);
            r->second = std::max(r->second, x);
        }
    }
    return r;
}

// Earliest and latest time, missing entries skipped; none when all are missing. The values are
// read as times, so callers must check first that the variable has the time type.
std::optional<std::pair<Timestamp, Timestamp>> time_range(const Variable& v) {
    std::optional<std::pair<Timestamp, Timestamp>> r;
    for (const auto& t : v.values<OptTime>()) {
        if (!t) continue;
        if (!r) {
            r = std::pair{*t, *t};
        } else {
            r->first = std::min(r->first, *t);
            r->second = std::max(r->second, *t);
        }
    }
    return r;
}

// The times of "time" whether decoded or still numbers with CF units (as
// a reading decodes them, every value by the rule of its axis); none when
// it has neither or they cannot be decoded.
std::optional<std::pair<Timestamp, Timestamp>> dataset_time_range(const Dataset& ds) {
    if (!ds.contains("time")) return std::nullopt;
    const Variable& t = ds["time"];
    if (t.dtype() == VarType::time) return time_range(t);
    if (!t.is_numeric() || !get(t.attrs, "units").is_string()) return std::nullopt;
    try {
        // The variable is copied into a dataset of its own, so decoding leaves the caller's
        // dataset as it is and no other variable can make it fail.
        Dataset one;
        one.set_coord("time", t);
        one = decode_netcdf_times(std::move(one));
        // Decoding can return without having turned the numbers into times; time_range must not be
        // called on them then.
        if (one["time"].dtype() != VarType::time) return std::nullopt;
        return time_range(one["time"]);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Gathers sizes, variable descriptions and ranges as one JSON object, the common core of the
// summaries and of the exported metadata. It reads the values of coordinates and of "time" only;
// data variables are described without a scan of their values.
Value dataset_summary(const Dataset& ds) {
    Value dims = Value::object();
    for (const auto& [name, size] : ds.dims()) dims[name] = size;
    Value vars = Value::object();
    Value ranges = Value::object();
    for (const auto& name : ds.variable_names()) {
        const Variable& v = ds[name];
        Value entry = Value::object();
        entry["dims"] = v.dims();
        entry["dtype"] = var_type_name(v.dtype());
        const Value& units = get(v.attrs, "units");
        // When the attributes hold no units text, the entry kept in the variable's encoding is
        // reported instead, whatever its type.
        entry["units"] = units.is_string() ? units : Value(get(v.encoding, "units"));
        entry["coordinate"] = ds.has_coord(name);
        vars[name] = std::move(entry);
        if (!ds.has_coord(name)) continue;
        if (v.is_numeric()) {
            // A coordinate with NaN only gets no key in the ranges, so readers must expect names
            // to be absent there. The time_range key below differs: it is always written, as null
            // when there is no range.
            if (auto r = number_range(v)) ranges[name] = Value::array({r->first, r->second});
        } else if (v.dtype() == VarType::time) {
            if (auto r = time_range(v)) ranges[name] = Value::array({format_timestamp(r->first), format_timestamp(r->second)});
        }
    }
    Value out = Value::object();
    out["dims"] = std::move(dims);
    out["variables"] = std::move(vars);
    out["coordinate_ranges"] = std::move(ranges);
    const auto tr = dataset_time_range(ds);
    out["time_range"] = tr ? Value::array({format_timestamp(tr->first), format_timestamp(tr->second)}) : Value();
    return out;
}

// In the format text a doubled brace prints one brace, so the three on each side are a literal
// brace around the placeholder, as in "{time: 12, lat: 90}".
std::string dims_text(const Dataset& ds) {
    std::vector<std::string> parts;
    for (const auto& [name, size] : ds.dims()) parts.push_back(fmt::format("{}: {}", name, size));
    return fmt::format("{{{}}}", join(parts, ", "));
}

}  // namespace

Value summarize_model_data_dataset(const Dataset& ds, const std::optional<std::string>& data_type,
                                   const std::string& file_path, bool debug) {
    Value out = Value::object();
    out["file"] = file_path;
    out["data_type"] = data_type ? Value(*data_type) : Value();
    Value summary = dataset_summary(ds);
    // The summary's entries are lifted to the top level beside "file" and "data_type". Its four
    // keys differ from those two, so nothing is overwritten.
    for (auto& [key, val] : summary.items()) out[key] = std::move(val);
    // The replace handler swaps invalid UTF-8 for U+FFFD. With the default strict handler, one bad
    // byte in a name or a unit would make the dump throw.
    if (debug) log::debug("Summary of {}: {}", file_path, out.dump(-1, ' ', false, Value::error_handler_t::replace));
    return out;
}

// Its only result is debug output, so it returns before the summary, which has to read the
// coordinates' values.
void summarize_observation_dataset(const Dataset& ds, const std::string& file_path, bool debug) {
    if (!debug) return;
    const Value s = dataset_summary(ds);
    log::debug("Observation dataset {}", file_path);
    log::debug("  Dimensions: {}", dims_text(ds));
    log::debug("  Data variables: {}", py_repr(ds.data_var_names()));
    log::debug("  Coordinates: {}", py_repr(ds.coord_names()));
    if (!s["time_range"].is_null()) {
        log::debug("  Time range: {} to {}", s["time_range"][0].get<std::string>(), s["time_range"][1].get<std::string>());
    }
}

void print_metadata(const Dataset& ds, const std::string& label, bool debug) {
    // A dataset read on some positions of a dimension only is described
    // as its file holds it.
    std::vector<std::string> dims;
    const Value& in_file = get(ds.encoding, "dims_in_file");
    for (const auto& [name, size] : ds.dims()) {
        // A dimension that the record does not list, or lists with anything but an unsigned
        // integer, is shown with its size in memory.
        const Value& length = in_file.is_object() ? get(in_file, name) : Value();
        dims.push_back(fmt::format("{}: {}", name, length.is_number_unsigned() ? length.get<std::size_t>() : size));
    }
    log::info("Metadata of {}: dimensions {{{}}}, data variables {}", label.empty() ? std::string("dataset") : label,
              join(dims, ", "), py_repr(ds.data_var_names()));
    if (!debug) return;
    for (const auto& name : ds.variable_names()) {
        const Variable& v = ds[name];
        const Value& units = get(v.attrs, "units");
        log::debug("  {} {} {} units={}", name, py_repr(v.dims()), var_type_name(v.dtype()),
                   units.is_string() ? units.get<std::string>() : std::string("none"));
    }
}

void export_metadata(const Dataset& ds, const std::string& file, const std::string& meta_dir, bool debug) {
    // The name is checked before any folder is made, so a rejected one leaves nothing behind. It
    // is joined to the folder below, where a name with path parts could lead elsewhere.
    require_single_component(
        file, [&] { return fmt::format("Metadata file name {} is not a plain file name", py_repr(file)); });
    const fs::path dir(meta_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);  // several threads may race here; an existing folder is fine
    if (ec && !fs::is_directory(dir)) {
        throw Error(fmt::format("Cannot create folder '{}': {}", meta_dir, ec.message()));
    }
    Value out = Value::object();
    out["file"] = file;
    Value summary = dataset_summary(ds);
    for (auto& [key, val] : summary.items()) out[key] = std::move(val);
    out["attributes"] = ds.attrs;
    const fs::path path = dir / (file + ".json");
    // Indented by two blanks, with non-ASCII text kept as it is and invalid UTF-8 replaced, so
    // that a badly encoded attribute does not stop the export.
    write_file_atomically(path, out.dump(2, ' ', false, Value::error_handler_t::replace) + '\n');
    if (debug) log::debug("Metadata of {} written to {}", file, path.string());
}

// Absence is reported by the return value and a warning, which does not depend on `debug`; nothing
// is thrown, so the caller decides whether to go on. The requested name serves the message only.
bool check_variable_exists(const Dataset& ds, const std::string& mapped_name,
                           const std::optional<std::string>& var_requested, bool debug) {
    if (ds.contains(mapped_name)) {
        if (debug) log::debug("Variable '{}' found in dataset", mapped_name);
        return true;
    }
    log::warning("Variable '{}' (requested as '{}') not found in dataset. Available data variables: {}", mapped_name,
                 var_requested.value_or(mapped_name), py_repr(ds.data_var_names()));
    return false;
}

}  // namespace zem::utils
