// A field read at a station's place: the nearest grid point (no further
// than one grid step) or interpolation, as the configuration's spatial
// selection asks, the level model_level asks for, and the model series at a
// station's grid point (extract_gridded_timeseries) with the checks that
// name why a field cannot be read there.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/stations/grid_axis.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/support/style.hpp"

namespace zem::stations {

namespace {

// The flat positions along a variable's dimensions: stride of each dimension.
std::vector<std::size_t> strides_of(const Variable& v) {
    std::vector<std::size_t> st(v.ndim(), 1);
    for (std::size_t d = v.ndim(); d-- > 1;) st[d - 1] = st[d] * v.shape()[d];
    return st;
}

// The nearest position of `label` on the 1-D coordinate of `dim` (on the
// circle along a longitude, `circular`: GridAxis); OutsideGrid when that
// point lies more than one grid step away, or, on a coordinate of a single
// value (which has no step), more than `radius` away.
std::size_t nearest_position(const Dataset& ds, const std::string& dim, double label, double radius,
                             bool circular) {
    const std::size_t found = ds.locate(dim, Label(label), "nearest");  // and its errors
    const auto place = GridAxis(ds[dim].to_doubles(), circular).place(label);
    if (!place) return found;
    const std::size_t pos = place->pos;
    // The point's value as the message names it (only a station off the grid's).
    const auto here = [&] { return py_str(ds[dim].number_at(pos)); };
    if (ds[dim].size() < 2) {
        if (!(place->distance <= radius)) {
            throw detail::OutsideGrid(fmt::format(
                "{} {} lies more than the matching radius ({}) from the only grid point {}", dim, py_str(label),
                py_str(radius), here()));
        }
        return pos;
    }
    if (!place->within_one_step()) {
        throw detail::OutsideGrid(fmt::format("{} {} lies more than one grid step ({}) from the nearest grid point {}",
                                              dim, py_str(label), py_str(place->step), here()));
    }
    return pos;
}

// The values of a numeric variable as they are stored, to know it again by;
// none for other types.
std::optional<std::span<const std::byte>> numeric_bytes(const Variable& v) {
    switch (v.dtype()) {
        case VarType::float64: return std::as_bytes(std::span(v.values<double>()));
        case VarType::float32: return std::as_bytes(std::span(v.values<float>()));
        case VarType::int64: return std::as_bytes(std::span(v.values<std::int64_t>()));
        default: return std::nullopt;
    }
}

// What a grid coordinate gives every station: whether its values all lie in
// 0..360, and the point nearest_position found for each label searched for
// (or why the label lies outside the grid). The stations of a run are looked
// for on the same grid in every file, each file a few hours of a year, so
// the search is made once per station and grid rather than once per file.
// A coordinate is known again by its name, type and stored values (bit for
// bit): whatever a file's grid holds, the search is the one made on those
// values.
class CoordinateMemo {
public:
    struct Found {
        std::size_t pos = 0;
        std::optional<std::string> outside;  // the OutsideGrid message
    };

    // The memo of `coord` (named `name`, numeric) on this thread, made when
    // none holds its values; the thread's other memos are kept, a few at a
    // time (the grids read last).
    static CoordinateMemo& of(const std::string& name, const Variable& coord, std::span<const std::byte> bytes) {
        thread_local std::vector<std::unique_ptr<CoordinateMemo>> held;
        for (std::size_t i = held.size(); i-- > 0;) {
            if (!held[i]->is(name, coord.dtype(), bytes)) continue;
            if (i + 1 != held.size()) std::rotate(held.begin() + static_cast<std::ptrdiff_t>(i),
                                                  held.begin() + static_cast<std::ptrdiff_t>(i) + 1, held.end());
            return *held.back();
        }
        constexpr std::size_t kCoordinates = 8;
        if (held.size() == kCoordinates) held.erase(held.begin());
        held.push_back(std::make_unique<CoordinateMemo>(name, coord, bytes));
        return *held.back();
    }

    CoordinateMemo(std::string name, const Variable& coord, std::span<const std::byte> bytes)
        : name_(std::move(name)), dtype_(coord.dtype()), bytes_(bytes.begin(), bytes.end()) {
        const std::vector<double> values = coord.to_doubles();
        if (!values.empty()) {
            const bool nan = std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
            const auto [mn, mx] = std::minmax_element(values.begin(), values.end());
            within_0_360_ = !nan && *mn >= 0 && *mx <= 360;
        }
    }

    bool is(const std::string& name, VarType dtype, std::span<const std::byte> bytes) const {
        return dtype == dtype_ && bytes.size() == bytes_.size() && name == name_ &&
               (bytes.empty() || std::memcmp(bytes.data(), bytes_.data(), bytes.size()) == 0);
    }

    // Whether the values are numbers in 0..360 (none missing): a grid whose
    // longitudes a station's negative longitude is moved into.
    bool within_0_360() const { return within_0_360_; }

    const Found* find(double label, double radius, bool circular) const {
        const auto it = found_.find(Key{std::bit_cast<std::uint64_t>(label), std::bit_cast<std::uint64_t>(radius),
                                        circular});
        return it == found_.end() ? nullptr : &it->second;
    }
    void keep(double label, double radius, bool circular, Found found) {
        // bounded, whatever the number of stations searched for
        constexpr std::size_t kLabels = std::size_t{1} << 20;
        if (found_.size() >= kLabels) found_.clear();
        found_.emplace(Key{std::bit_cast<std::uint64_t>(label), std::bit_cast<std::uint64_t>(radius), circular},
                       std::move(found));
    }

private:
    struct Key {
        std::uint64_t label, radius;
        bool circular;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = k.label * 0x9E3779B97F4A7C15ULL;
            h ^= (k.radius + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
            return static_cast<std::size_t>(h ^ static_cast<std::uint64_t>(k.circular));
        }
    };
    std::string name_;
    VarType dtype_;
    std::vector<std::byte> bytes_;
    bool within_0_360_ = false;
    std::unordered_map<Key, Found, KeyHash> found_;
};

// The memo of the coordinate `dim` of `ds` when it is a numeric coordinate
// along its own dimension (the index ds.locate searches); none otherwise.
CoordinateMemo* coordinate_memo(const Dataset& ds, const std::string& dim) {
    if (!ds.contains(dim)) return nullptr;
    const Variable& coord = ds[dim];
    if (coord.dims().size() != 1 || coord.dims().front() != dim || !ds.has_dim(dim)) return nullptr;
    const auto bytes = numeric_bytes(coord);
    if (!bytes) return nullptr;
    return &CoordinateMemo::of(dim, coord, *bytes);
}

// nearest_position, each label searched for once per coordinate (above).
std::size_t nearest_position_kept(const Dataset& ds, const std::string& dim, double label, double radius,
                                  bool circular) {
    CoordinateMemo* memo = coordinate_memo(ds, dim);
    if (!memo) return nearest_position(ds, dim, label, radius, circular);
    if (const CoordinateMemo::Found* found = memo->find(label, radius, circular)) {
        if (found->outside) throw detail::OutsideGrid(*found->outside);
        return found->pos;
    }
    try {
        const std::size_t pos = nearest_position(ds, dim, label, radius, circular);
        memo->keep(label, radius, circular, {.pos = pos, .outside = std::nullopt});
        return pos;
    } catch (const detail::OutsideGrid& e) {
        memo->keep(label, radius, circular, {.pos = 0, .outside = std::string(e.what())});
        throw;
    }
}

}  // namespace

namespace detail {

// The values of `var` at the given positions of some of its dimensions, in
// flat order over the remaining ones.
std::vector<double> gather(const Variable& var, const std::vector<std::pair<std::string, std::size_t>>& fixed,
                           std::vector<std::string>* remaining_dims) {
    auto st = strides_of(var);
    std::size_t base = 0;
    std::vector<bool> is_fixed(var.ndim(), false);
    for (const auto& [dim, pos] : fixed) {
        std::size_t ax = var.axis(dim);
        is_fixed[ax] = true;
        base += pos * st[ax];
    }
    std::vector<std::size_t> free_axes;
    for (std::size_t d = 0; d < var.ndim(); ++d) {
        if (!is_fixed[d]) free_axes.push_back(d);
    }
    if (remaining_dims) {
        remaining_dims->clear();
        for (auto d : free_axes) remaining_dims->push_back(var.dims()[d]);
    }
    std::size_t total = 1;
    for (auto d : free_axes) total *= var.shape()[d];
    std::vector<double> out;
    out.reserve(total);
    std::vector<std::size_t> idx(free_axes.size(), 0);
    auto walk = [&](auto&& at) {
        for (std::size_t k = 0; k < total; ++k) {
            std::size_t flat = base;
            for (std::size_t j = 0; j < free_axes.size(); ++j) flat += idx[j] * st[free_axes[j]];
            out.push_back(at(flat));
            for (std::size_t j = free_axes.size(); j-- > 0;) {
                if (++idx[j] < var.shape()[free_axes[j]]) break;
                idx[j] = 0;
            }
        }
    };
    switch (var.dtype()) {
        case VarType::float32: {
            const auto& v = var.values<float>();
            walk([&](std::size_t f) { return static_cast<double>(v[f]); });
            break;
        }
        case VarType::float64: {
            const auto& v = var.values<double>();
            walk([&](std::size_t f) { return v[f]; });
            break;
        }
        default: walk([&](std::size_t f) { return var.number_at(f); }); break;
    }
    return out;
}

// Selection of a variable at labelled points: label selection with the
// nearest grid point, or interpolation.
std::vector<double> select_at(const Dataset& ds, const std::string& var_name,
                              const std::vector<std::pair<std::string, double>>& points, const Value& interp_config,
                              std::vector<std::string>& remaining_dims, double radius,
                              const Positions& at_positions, const std::string& lon_dim) {
    const Variable& var = ds[var_name];
    for (const auto& [dim, pos] : at_positions) {
        if (!var.has_dim(dim)) throw KeyError(fmt::format("'{}' is not a dimension of '{}'", dim, var_name));
    }
    std::string operation = py_str(get(interp_config, "operation", ""));
    std::string method = py_str(get(interp_config, "method", "nearest"));
    if (operation == "sel") {
        if (method != "nearest") throw ValueError(fmt::format("unsupported selection method '{}'", method));
        Positions fixed = at_positions;
        for (const auto& [dim, label] : points) {
            if (!var.has_dim(dim)) {
                throw KeyError(fmt::format("'{}' is not a dimension of '{}'", dim, var_name));
            }
            fixed.emplace_back(dim,
                               nearest_position_kept(ds, dim, label, radius, !lon_dim.empty() && dim == lon_dim));
        }
        return gather(var, fixed, &remaining_dims);
    }
    Value kwargs = get(interp_config, "kwargs", Value());
    if (!kwargs.is_object()) throw TypeError("interpolation options (kwargs) must be a map");
    for (const auto& [k, v] : kwargs.items()) {
        if (k == "method") throw TypeError("got multiple values for argument 'method'");
        for (const auto& [dim, label] : points) {
            if (dim == k) throw TypeError(fmt::format("got multiple values for argument '{}'", k));
        }
    }
    Dataset one = ds.subset({var_name});
    for (const auto& [dim, pos] : at_positions) one = std::move(one).isel(dim, static_cast<std::int64_t>(pos));
    Dataset res = one.interp(points, method);
    const Variable& out = res[var_name];
    remaining_dims = out.dims();
    return out.to_doubles();
}

// The level `model_level` asks for along `dim` (the surface when none): a
// label of the dimension's own coordinate, or its position when the
// dimension has no coordinate (a bare "plev" or "level" dimension).
void choose_level(const Dataset& ds, const std::string& dim, const Value& model_level, bool debug,
                  std::vector<std::pair<std::string, double>>& points, Positions& at_positions) {
    // The level chosen is kept for the level coordinate (its name, values,
    // bit for bit, and attributes: all that the choice reads) and the level
    // asked for, so that the stations of a file, and the next files on the
    // same levels, take it as it is (with debug, each station's choice is
    // made, and said, anew).
    struct Chosen {
        std::string dim;
        VarType dtype = VarType::float64;
        std::vector<std::byte> bytes;
        Value attrs, model_level;
        std::optional<double> label;  // else a position
        std::size_t pos = 0;
    };
    thread_local std::vector<Chosen> chosen;  // the last few
    const Variable* coord = nullptr;
    std::optional<std::span<const std::byte>> bytes;
    if (!debug && ds.has_dim(dim) && ds.contains(dim) && ds[dim].dims() == std::vector<std::string>{dim}) {
        coord = &ds[dim];
        bytes = numeric_bytes(*coord);
    }
    const auto same = [&](const Chosen& c) {
        return c.dim == dim && c.dtype == coord->dtype() && c.bytes.size() == bytes->size() &&
               (bytes->empty() || std::memcmp(c.bytes.data(), bytes->data(), bytes->size()) == 0) &&
               c.attrs == coord->attrs && c.model_level == model_level;
    };
    if (bytes) {
        for (const Chosen& c : chosen) {
            if (!same(c)) continue;
            if (c.label) points.emplace_back(dim, *c.label);
            else at_positions.emplace_back(dim, c.pos);
            return;
        }
    }
    const auto li = style::get_surface_level_index(ds, dim, model_level, debug);
    const Variable levels = ds.index(dim);  // the positions when there is no coordinate
    if (li < 0 || static_cast<std::size_t>(li) >= levels.size()) {
        throw ValueError(fmt::format("level index {} is out of bounds for '{}'", li, dim));
    }
    const bool own_coordinate = ds.contains(dim) && ds[dim].dims() == std::vector<std::string>{dim};
    if (own_coordinate) {
        points.emplace_back(dim, levels.number_at(static_cast<std::size_t>(li)));
    } else {
        at_positions.emplace_back(dim, static_cast<std::size_t>(li));
    }
    if (!bytes) return;
    constexpr std::size_t kKept = 4;
    if (chosen.size() == kKept) chosen.erase(chosen.begin());
    chosen.push_back({.dim = dim,
                      .dtype = coord->dtype(),
                      .bytes = std::vector<std::byte>(bytes->begin(), bytes->end()),
                      .attrs = coord->attrs,
                      .model_level = model_level,
                      .label = own_coordinate ? std::optional<double>(points.back().second) : std::nullopt,
                      .pos = static_cast<std::size_t>(li)});
}

double grid_longitude(const Dataset& ds, const std::string& lon_dim, double lon, bool debug) {
    if (lon_dim.empty() || !ds.has_coord(lon_dim)) return lon;
    // (a coordinate of other than numbers: to_doubles says why)
    const Variable& lons = ds[lon_dim];
    const auto bytes = numeric_bytes(lons);
    const bool within = bytes ? CoordinateMemo::of(lon_dim, lons, *bytes).within_0_360()
                              : CoordinateMemo(lon_dim, lons, {}).within_0_360();
    if (!within || !(lon < 0)) return lon;
    const double adjusted = lon + 360.0;
    if (debug) log::debug("  Converted longitude {}\u00b0 to {}\u00b0 for 0-360 grid", py_str(lon), py_str(adjusted));
    return adjusted;
}

}  // namespace detail

namespace {

// The spatial selection the configuration asks for
// (style::get_interpolation_method), kept on this thread for the
// `spatial_interp_method` it was made from while that is none, "nearest"
// or "linear" (another is made anew, and warned of, each time).
const Value& spatial_selection(const Value* config) {
    thread_local std::optional<std::pair<Value, Value>> kept;  // what was asked, what it gave
    thread_local Value made;
    const Value asked = config ? get(*config, "spatial_interp_method") : Value();
    if (kept && kept->first == asked) return kept->second;
    made = style::get_interpolation_method(config, "spatial");
    const std::string method = asked.is_string() ? py_lower(py_strip(asked.get<std::string>())) : std::string();
    if (asked.is_null() || method == "nearest" || method == "linear") {
        kept.emplace(asked, made);
        return kept->second;
    }
    return made;
}

// "(time, lat, lon)"
std::string dims_text(const Variable& v) {
    return fmt::format("({})", join(v.dims(), ", "));
}

// A model field is read at a station along its latitude and longitude
// dimensions (data::field_coordinates): a field without them (named
// otherwise and without the CF attributes that say so, or an unstructured
// or two-dimensional grid) is refused, naming the dimensions it has, what
// is read as latitude and longitude, and the coordinates that lie along
// other dimensions.
void check_horizontal_dims(const Dataset& ds, const std::string& var_name, const data::FieldCoordinates& c) {
    if (!c.lat.empty() && !c.lon.empty()) return;
    const Variable& var = ds[var_name];
    // Latitudes or longitudes along other dimensions than their own.
    std::vector<std::string> off;
    for (const auto& name : ds.coord_names()) {
        const Variable& v = ds[name];
        if (v.dims() == std::vector<std::string>{name}) continue;
        const data::CoordinateRole role = data::coordinate_role(name, &v.attrs);
        if (role == data::CoordinateRole::latitude || role == data::CoordinateRole::longitude) {
            off.push_back(fmt::format("{} {}", name, dims_text(v)));
        }
    }
    std::string grid;
    if (!off.empty()) {
        grid = fmt::format("; its coordinates {} are not dimensions of their own: unstructured grids and "
                           "two-dimensional coordinates are not supported",
                           join(off, " and "));
    }
    throw ValueError(fmt::format("the field {} has the dimensions {} and {}{}", var_name, dims_text(var),
                                 data::missing_horizontal(c), grid));
}

}  // namespace

std::optional<std::string> detail::field_refusal(const Dataset& ds, const std::string& var_name,
                                                 const data::FieldCoordinates& c) {
    try {
        check_horizontal_dims(ds, var_name, c);
    } catch (const ValueError& e) {
        return std::string(e.what());
    }
    const Variable& var = ds[var_name];
    if (!ds.has_coord("time")) {
        return fmt::format("'time': the dataset has no time coordinate of that name (the field {} has the "
                           "dimensions {})",
                           var_name, dims_text(var));
    }
    // The dimensions a series at a station would still run along: none is
    // read as a latitude, a longitude or the level, each with what keeps it
    // from being a level.
    std::vector<std::string> named, why;
    std::size_t values = 1;
    for (const auto& d : var.dims()) {
        if (d == c.lat || d == c.lon || d == c.level) continue;
        values *= var.dim_size(d);
        if (d == "time") continue;
        named.push_back(fmt::format("'{}'", d));
        why.push_back(fmt::format("'{}': {}", d, data::why_no_level(ds, d)));
    }
    if (named.empty()) return std::nullopt;
    return fmt::format("the field {} has the dimensions {}, and {} {} no latitude, longitude or level: a series at a "
                       "station would hold {} values for {} time steps ({})",
                       var_name, dims_text(var), join(named, ", "), named.size() == 1 ? "is" : "are", values,
                       ds["time"].size(), join(why, "; "));
}

using detail::choose_level;
using detail::Positions;
using detail::select_at;

// ---------------------------------------------------------------------------
// Model series at a grid point

std::optional<Table> extract_gridded_timeseries(const extract_gridded_timeseries_args& args) {
    const Dataset& ds = args.ds;
    double lon = args.lon;
    if (args.debug) {
        log::debug("Extracting gridded timeseries for var={} at lat={}, lon={}", args.variable, py_str(args.lat),
                   py_str(args.lon));
    }
    const Variable* field = ds.contains(args.variable) ? &ds[args.variable] : nullptr;
    const data::FieldCoordinates c = args.coordinates ? *args.coordinates
                                     : field           ? data::field_coordinates(ds, *field)
                                                       : data::FieldCoordinates{};
    lon = detail::grid_longitude(ds, c.lon, lon, args.debug);
    std::vector<std::pair<std::string, double>> points = {{c.lat, args.lat}, {c.lon, lon}};
    Positions at_positions;
    if (!c.level.empty()) choose_level(ds, c.level, args.model_level, args.debug, points, at_positions);
    try {
        if (field) {
            if (const auto refused = detail::field_refusal(ds, args.variable, c)) throw ValueError(*refused);
        }
        const Value& interp_config = spatial_selection(args.config);
        std::vector<std::string> rest;
        auto values = select_at(ds, args.variable, points, interp_config, rest, args.station_radius, at_positions,
                                c.lon);
        if (!ds.has_coord("time")) {
            throw KeyError(fmt::format("'time': the dataset has no time coordinate of that name (the field {} has "
                                       "the dimensions {})",
                                       args.variable, dims_text(ds[args.variable])));
        }
        const Variable& tv = ds["time"];
        if (tv.dtype() != VarType::time) throw TypeError("the coordinate 'time' holds no date-times");
        if (rest.size() > 1 || values.size() != tv.size()) {
            throw ValueError(fmt::format("the selection leaves {} values over {} for {} time steps", values.size(),
                                         py_repr(rest), tv.size()));
        }
        const auto& tvals = tv.values<OptTime>();
        return Table{{"time", Column(std::vector<std::optional<Timestamp>>(tvals.begin(), tvals.end()))},
                     {"value", Column(std::move(values))}};
    } catch (const detail::OutsideGrid& e) {
        // Not a failure: a regional grid does not reach every station.
        if (args.debug) {
            log::debug("Station at ({},{}) lies outside the grid of {}: {}", py_str(args.lat), py_str(lon),
                       args.variable, e.what());
        }
        if (args.outside) *args.outside = true;
        return std::nullopt;
    } catch (const std::exception& e) {
        log::error("Failed to extract gridded timeseries for {} at ({},{}): {}", args.variable, py_str(args.lat),
                   py_str(lon), e.what());
        if (args.failure) *args.failure = e.what();
        return std::nullopt;
    }
}

}  // namespace zem::stations
