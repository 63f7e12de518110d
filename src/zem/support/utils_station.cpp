// Station id and name texts, and the attributes of station files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"
#include "zem/support/version.hpp"

namespace zem::utils {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when it is not
// one (bad lead or continuation byte, overlong form, surrogate, beyond
// U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    }
    return n;
}

// The bytes as UTF-8, each byte that starts no valid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        const std::size_t n = utf8_sequence_length(s);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        }
    }
    return out;
}

// The raw bytes of a text-like value: a text, a byte string, or a character
// array (one-character texts or byte numbers). None for other values.
std::optional<std::string> text_bytes(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_binary()) {
        const auto& bin = v.get_binary();
        return std::string(bin.begin(), bin.end());
    }
    if (v.is_array()) {
        std::string out;
        for (const Value& e : v) {
            if (e.is_string()) {
                out += e.get_ref<const std::string&>();
            } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255) {
                out += static_cast<char>(e.get<std::int64_t>());
            } else {
                return std::nullopt;
            }
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string safe_decode(const Value& v) {
    if (v.is_null()) return "";
    if (auto bytes = text_bytes(v)) return py_strip(to_valid_utf8(*bytes));
    return py_str(v);
}

namespace {

// A fixed-width character array's text without its padding: the NUL bytes
// and blanks after its last character.
std::string without_padding(std::string s) {
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string normalize_site_id(const Value& v) {
    if (v.is_null()) return {};
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isnan(d)) return {};
        // Whole numbers inside the 64-bit range print without a fraction.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
            return fmt::format("{}", static_cast<std::int64_t>(d));
        }
        return py_str(d);
    }
    // A text is the id as written: blanks, leading zeros and words such as
    // "NA" are part of it. Byte strings and character arrays are fixed-width
    // and padded.
    if (v.is_string()) return to_valid_utf8(v.get_ref<const std::string&>());
    if (auto bytes = text_bytes(v)) return without_padding(to_valid_utf8(*bytes));
    return py_str(v);
}

std::optional<std::string> site_id_at(const Variable& ids, std::size_t i) {
    std::string id;
    switch (ids.dtype()) {
        case VarType::string: {
            const auto& s = ids.values<OptString>()[i];
            if (!s) return std::nullopt;
            id = normalize_site_id(Value(*s));
            // A character array read as texts keeps its padding until here.
            if (ids.encoding.contains("char_dim")) id = without_padding(std::move(id));
            break;
        }
        case VarType::int64: id = normalize_site_id(Value(ids.values<std::int64_t>()[i])); break;
        default:
            if (!ids.is_numeric()) return std::nullopt;
            id = normalize_site_id(Value(ids.number_at(i)));
            break;
    }
    if (id.empty()) return std::nullopt;
    return id;
}

const std::vector<std::string>& station_id_names() {
    static const std::vector<std::string> names = {"site_id",   "station_reference", "SITE_ID",
                                                   "station_id", "STATION_ID",       "stationid",
                                                   "NADPID",     "SITE_NUM",         "station"};
    return names;
}

bool is_plain_index(const Variable& v) {
    if (v.ndim() != 1 || !v.is_numeric()) return false;
    // Counted from the first value, 0 or 1, whatever the storage (a float,
    // or an integer with a fill value read as floats); a missing or
    // fractional value numbers nothing.
    const std::size_t n = v.size();
    if (n == 0) return true;
    const double first = v.number_at(0);
    if (first != 0.0 && first != 1.0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (v.number_at(i) != first + static_cast<double>(i)) return false;
    }
    return true;
}

std::optional<std::string> station_id_variable(const Dataset& ds) {
    for (const auto& name : station_id_names()) {
        if (ds.contains(name) && !is_plain_index(ds[name])) return name;
    }
    return std::nullopt;
}

data::StationCoordinates network_station_coordinates(const Dataset& ds, const std::string& data_type) {
    const Value mapping = style::get_var_crosswalk({.data_type = data_type});
    const Value coords = mapping.is_object() ? get(mapping, "coords") : Value();
    const auto declared = [&](const char* key) {
        const Value name = coords.is_object() ? get(coords, key) : Value();
        return name.is_string() ? name.get<std::string>() : std::string();
    };
    return data::station_coordinates(ds, declared("lat"), declared("lon"));
}

data::StationCoordinates network_station_places(const Dataset& ds, const std::string& data_type) {
    data::StationCoordinates places = network_station_coordinates(ds, data_type);
    if (const std::string missing = data::missing_station_places(places); !missing.empty()) {
        throw ValueError(fmt::format("the file gives {}", missing));
    }
    return places;
}

std::optional<std::string> station_id_column(const std::vector<std::string>& columns) {
    for (const auto& name : station_id_names()) {
        if (std::find(columns.begin(), columns.end(), name) != columns.end()) return name;
    }
    return std::nullopt;
}

namespace {

// A latitude or longitude to the place's precision (5 decimals, a negative
// longitude taken + 360, 360 E taken as 0 E).
constexpr std::int64_t kTurn = 36'000'000;
std::int64_t place_key(double v, bool longitude) {
    if (longitude && v < 0) v += 360.0;
    const auto key = static_cast<std::int64_t>(std::llround(v * 1e5));
    return longitude && key == kTurn ? 0 : key;
}

// How far below and above `v` lie the values its storage rounds to it: for
// a 32-bit float holding more decimals than a place keeps, half its
// spacing to the floats on either side (from the value's own magnitude);
// 0 for any other value, which stands for itself. A float that is a
// multiple of 1e-5 (a multiple of 1/32) keys exactly as written. A value
// beyond the globe (a latitude past 90, a longitude past 360: a fill value
// such as -99999.9) is no place, nor is any value near it: it stands for
// itself, and a table holding it looks no farther for any place (its
// float's spacing there, 0.0078 at 99999.9, would have every lookup that
// misses its own key try 781 keys each way).
void stored_reach(double v, bool longitude, double& below, double& above) {
    below = above = 0;
    if (!(std::fabs(v) <= (longitude ? 360.0 : 90.0))) return;
    const auto f = static_cast<float>(v);
    if (static_cast<double>(f) != v) return;
    // Exact: a float's 24 bits times 1e5 (17 bits) fit a double.
    const double scaled = v * 1e5;
    if (scaled == std::nearbyint(scaled)) return;
    below = (v - static_cast<double>(std::nextafter(f, -std::numeric_limits<float>::infinity()))) / 2;
    above = (static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity())) - v) / 2;
}

// Whether two coordinates are one: the same key, or one within the reach
// of the other's storage (the coarser reaches farther). `turn`: a
// longitude, compared round the globe.
bool same_coordinate(std::int64_t ka, double a, double a_below, double a_above, std::int64_t kb, double b,
                     double b_below, double b_above, bool turn) {
    if (ka == kb) return true;
    double d = b - a;  // b seen from a
    if (turn) d = std::remainder(d, 360.0);
    return (d >= -a_below && d <= a_above) || (-d >= -b_below && -d <= b_above);
}

// The one dimension a station's place runs along, the time dimension
// aside for a place given at every time; none for a single value.
std::optional<std::string> place_dim(const Variable& v, const std::string& name, const std::string& time_dim) {
    if (v.ndim() == 0) return std::nullopt;
    if (v.ndim() == 1) return v.dims()[0];
    if (v.ndim() == 2 && !time_dim.empty() && v.has_dim(time_dim)) {
        return v.dims()[0] == time_dim ? v.dims()[1] : v.dims()[0];
    }
    std::vector<std::string> dims;
    for (const auto& d : v.dims()) dims.push_back(fmt::format("'{}' ({})", d, v.dim_size(d)));
    throw ValueError(fmt::format("its stations' places {} lie along {}, where zem reads one place per station (along "
                                 "the stations' dimension, and the time)",
                                 bounded_repr(name), join(dims, ", ")));
}

}  // namespace

std::optional<StationPlace> station_place(double lat, double lon) {
    if (!std::isfinite(lat) || !std::isfinite(lon)) return std::nullopt;
    StationPlace p;
    p.lat = place_key(lat, false);
    p.lon = place_key(lon, true);
    stored_reach(lat, false, p.lat_below, p.lat_above);
    stored_reach(lon, true, p.lon_below, p.lon_above);  // the stored value's own spacing, before the turn
    p.lat_at = lat;
    p.lon_at = lon < 0 ? lon + 360.0 : lon;
    return p;
}

bool same_place(const StationPlace& a, const StationPlace& b) {
    return same_coordinate(a.lat, a.lat_at, a.lat_below, a.lat_above, b.lat, b.lat_at, b.lat_below, b.lat_above,
                           false) &&
           same_coordinate(a.lon, a.lon_at, a.lon_below, a.lon_above, b.lon, b.lon_at, b.lon_below, b.lon_above, true);
}

std::string coordinate_text(double v, bool longitude) {
    std::string text = fmt::format("{:.6f}", v);
    const double back = std::strtod(text.c_str(), nullptr);
    if (back == v) return text;
    double below = 0, above = 0;
    stored_reach(v, longitude, below, above);
    if (below == 0 && above == 0 && place_key(back, longitude) == place_key(v, longitude)) return text;
    return fmt::format("{}", v);
}

bool same_place(const std::optional<StationPlace>& a, const std::optional<StationPlace>& b) {
    if (!a || !b) return !a && !b;
    return same_place(*a, *b);
}

void widen_place(const StationPlace& held, const StationPlace& p) {
    const double dlat = p.lat_at - held.lat_at;
    const double dlon = std::remainder(p.lon_at - held.lon_at, 360.0);
    held.lat_below = std::max(held.lat_below, p.lat_below - dlat);
    held.lat_above = std::max(held.lat_above, dlat + p.lat_above);
    held.lon_below = std::max(held.lon_below, p.lon_below - dlon);
    held.lon_above = std::max(held.lon_above, dlon + p.lon_above);
}

const StationPlace* place_nearby(const StationPlace& q, double reach_lat, double reach_lon,
                                 const std::function<const StationPlace*(const StationPlace&)>& at) {
    // The keys of every value within the farther reach of q's and the table's.
    const auto lat_from = place_key(q.lat_at - std::max(q.lat_below, reach_lat), false);
    const auto lat_to = place_key(q.lat_at + std::max(q.lat_above, reach_lat), false);
    const auto lon_from = static_cast<std::int64_t>(std::llround((q.lon_at - std::max(q.lon_below, reach_lon)) * 1e5));
    const auto lon_to = static_cast<std::int64_t>(std::llround((q.lon_at + std::max(q.lon_above, reach_lon)) * 1e5));
    const StationPlace* best = nullptr;
    double best_d = 0;
    for (std::int64_t la = lat_from; la <= lat_to; ++la) {
        for (std::int64_t lo = lon_from; lo <= lon_to; ++lo) {
            StationPlace key;
            key.lat = la;
            key.lon = ((lo % kTurn) + kTurn) % kTurn;
            if (key.lat == q.lat && key.lon == q.lon) continue;  // looked up already
            const StationPlace* held = at(key);
            if (!held || !same_place(q, *held)) continue;
            const double dlat = held->lat_at - q.lat_at;
            const double dlon = std::remainder(held->lon_at - q.lon_at, 360.0);
            const double d = dlat * dlat + dlon * dlon;
            if (!best || d < best_d) best = held, best_d = d;
        }
    }
    return best;
}

StationAxis station_axis(const Dataset& ds, const data::StationCoordinates& places, const std::string& time_field) {
    if (const auto id = station_id_variable(ds)) {
        const Variable& v = ds[*id];
        if (v.ndim() == 0) return {std::nullopt, 1};
        if (v.ndim() == 1) return {v.dims()[0], v.size()};
        std::vector<std::string> dims;
        for (const auto& d : v.dims()) dims.push_back(fmt::format("'{}' ({})", d, v.dim_size(d)));
        throw ValueError(fmt::format("its station ids {} lie along {}, where zem reads one id per station",
                                     bounded_repr(*id), join(dims, ", ")));
    }
    // A file that gives one of the two places alone is read by it.
    const bool has_lat = !places.lat.empty() && ds.contains(places.lat);
    const bool has_lon = !places.lon.empty() && ds.contains(places.lon);
    if (!has_lat && !has_lon) return {};
    const std::string time_dim =
        ds.contains(time_field) && ds[time_field].ndim() == 1 ? ds[time_field].dims()[0] : std::string();
    const Variable& la = ds[has_lat ? places.lat : places.lon];
    const Variable& lo = ds[has_lon ? places.lon : places.lat];
    const auto lat_dim = place_dim(la, has_lat ? places.lat : places.lon, time_dim);
    const auto lon_dim = place_dim(lo, has_lon ? places.lon : places.lat, time_dim);
    if (lat_dim && lon_dim && *lat_dim != *lon_dim) {
        throw ValueError(fmt::format("its stations' latitude {} lies along '{}' and their longitude {} along '{}', "
                                     "where zem reads the stations' places along one dimension",
                                     bounded_repr(places.lat), *lat_dim, bounded_repr(places.lon), *lon_dim));
    }
    const auto& dim = lat_dim ? lat_dim : lon_dim;
    if (!dim) return {std::nullopt, 1};
    return {dim, (lat_dim ? la : lo).dim_size(*dim)};
}

namespace {

// One coordinate of each station (station_places_along).
std::vector<double> coordinate_along(const Variable& v, const std::string& name, const StationAxis& axis,
                                     bool longitude) {
    if (!v.is_numeric()) throw TypeError(fmt::format("{} holds no numbers", bounded_repr(name)));
    const std::vector<double> values = v.to_doubles();
    std::vector<double> out(axis.count, kNaN);
    if (values.empty() || axis.count == 0) return out;
    if (values.size() == 1) {
        std::fill(out.begin(), out.end(), values[0]);
        return out;
    }
    // Each value's station: its position along the stations' dimension
    // (`stride` values apart, `along` of them), or the one station.
    std::size_t stride = 1, along = 1;
    if (axis.dim && v.has_dim(*axis.dim)) {
        const std::size_t a = v.axis(*axis.dim);
        along = v.shape()[a];
        for (std::size_t d = a + 1; d < v.ndim(); ++d) stride *= v.shape()[d];
    } else if (axis.count != 1) {
        std::vector<std::string> dims;
        for (const auto& d : v.dims()) dims.push_back(fmt::format("'{}' ({})", d, v.dim_size(d)));
        throw ValueError(fmt::format("its stations' places {} lie along {}, where its {} stations lie along {}",
                                     bounded_repr(name), join(dims, ", "), axis.count,
                                     axis.dim ? fmt::format("'{}'", *axis.dim) : std::string("no dimension")));
    }
    if (along != axis.count) {
        throw ValueError(fmt::format("{} gives {} places for {} stations", bounded_repr(name), along, axis.count));
    }
    for (std::size_t f = 0; f < values.size(); ++f) {
        const double x = values[f];
        if (!std::isfinite(x)) continue;
        const std::size_t p = along == 1 ? 0 : (f / stride) % along;
        double& kept = out[p];
        if (std::isnan(kept)) {
            kept = x;
        } else if (place_key(kept, longitude) != place_key(x, longitude)) {
            throw ValueError(fmt::format("the place of its station at position {} changes within the file ({} gives "
                                         "{} and {}), where zem reads one place per station",
                                         p, bounded_repr(name), py_str(kept), py_str(x)));
        }
    }
    return out;
}

}  // namespace

StationPlaces station_places_along(const Dataset& ds, const data::StationCoordinates& places,
                                   const StationAxis& axis) {
    StationPlaces out;
    if (!places.lat.empty() && ds.contains(places.lat)) out.lat = coordinate_along(ds[places.lat], places.lat, axis, false);
    if (!places.lon.empty() && ds.contains(places.lon)) out.lon = coordinate_along(ds[places.lon], places.lon, axis, true);
    return out;
}

std::vector<std::optional<std::string>> station_ids_along(const Dataset& ds, const StationAxis& axis) {
    std::vector<std::optional<std::string>> out;
    const auto id = station_id_variable(ds);
    if (!id) return out;
    const Variable& v = ds[*id];
    // The axis is the ids' own (station_axis): a single id, or one per station.
    const std::size_t n = v.ndim() == 0 ? 1 : v.size();
    if (n != axis.count) {
        throw ValueError(fmt::format("{} gives {} ids for {} stations", bounded_repr(*id), n, axis.count));
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(site_id_at(v, i));
    return out;
}

bool StationRows::add(const std::optional<std::string>& id, const std::optional<StationPlace>& place) {
    bool first = true;
    if (id) {
        if (place) places_of_ids_.insert(*place);
        first = ids_.insert(*id).second;
    } else if (place) {
        first = places_without_id_.insert(*place).second;
    }
    first_.push_back(first);
    without_id_at_.push_back(id ? std::nullopt : place);
    return first;
}

bool StationRows::kept(std::size_t k) const {
    return first_.at(k) && !(without_id_at_[k] && places_of_ids_.contains(*without_id_at_[k]));
}

std::string FallbackIds::at(std::size_t position) {
    if (!collected_) {
        if (collect_) collect_(taken_);
        collected_ = true;
    }
    const std::string base = fmt::format("S{:03d}", position);
    std::string id = base;
    for (std::size_t n = 2; taken_.count(id); ++n) id = fmt::format("{}_{}", base, n);
    taken_.insert(id);
    return id;
}

Value get_global_attributes(const Value& config, const std::optional<std::string>& subtitle) {
    // A configuration value as attribute text: texts unchanged, lists joined
    // by ",", anything else in its text form.
    const auto as_text = [](const Value& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_array()) {
            std::vector<std::string> parts;
            for (const Value& e : v) parts.push_back(e.is_string() ? e.get<std::string>() : py_str(e));
            return join(parts, ",");
        }
        return py_str(v);
    };
    Value attrs = Value::object();
    attrs["title"] = "ZEM evaluation";
    if (subtitle) attrs["subtitle"] = *subtitle;
    const auto copy = [&](std::string_view attr, std::initializer_list<std::string_view> keys) {
        for (std::string_view key : keys) {
            const Value v = get(config, key);
            if (!v.is_null()) {
                attrs[std::string(attr)] = as_text(v);
                return;
            }
        }
    };
    copy("experiments", {"experiments"});
    copy("variable", {"var_spec", "variable"});
    copy("start_date", {"start_date"});
    copy("end_date", {"end_date"});
    copy("region", {"plot_region"});
    copy("obs_type", {"obs_type"});
    attrs["zem_version"] = std::string(version::ZEM_VERSION);
    return attrs;
}

}  // namespace zem::utils
