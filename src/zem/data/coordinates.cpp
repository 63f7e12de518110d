// The latitude, longitude and level of a gridded field, recognised once by
// name and CF attributes for every step that reads it.
#include "zem/data/coordinates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zem/base/config.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::data {

namespace {

// Names are compared as they stand, case included, so "Lat" or "LAT" is not found here and needs
// an attribute to be recognised.
constexpr std::array<std::string_view, 4> kLatNames = {"lat", "latitude", "Latitude", "LATITUDE"};
constexpr std::array<std::string_view, 4> kLonNames = {"lon", "longitude", "Longitude", "LONGITUDE"};
// "level" and "lev" stand in this list but in none of the three narrower ones below. For a
// dimension with such a name, level_kind therefore has to go by attributes and values, and may
// leave direction_known false.
constexpr std::array<std::string_view, 14> kLevelNames = {
    "plev", "level", "lev", "pressure", "pressure_level", "isobaricInhPa", "isobaricInPa", "hybrid", "hybridLayer",
    "mlev", "ml",    "model_level", "height", "z"};
constexpr std::array<std::string_view, 5> kModelLevelNames = {"hybrid", "hybridLayer", "mlev", "ml", "model_level"};
// Heights above the ground, counting upwards.
constexpr std::array<std::string_view, 2> kHeightNames = {"height", "z"};
constexpr std::array<std::string_view, 5> kPressureNames = {"plev", "pressure", "pressure_level", "isobaricInhPa",
                                                            "isobaricInPa"};
// Matched with their case, unlike the pressure and length units, which are lowered first.
constexpr std::array<std::string_view, 6> kNorthUnits = {"degrees_north", "degree_north", "degrees_N",
                                                         "degree_N",      "degreesN",     "degreeN"};
constexpr std::array<std::string_view, 6> kEastUnits = {"degrees_east", "degree_east", "degrees_E",
                                                        "degree_E",     "degreesE",    "degreeE"};
constexpr std::array<std::string_view, 4> kModelLevelStandardNames = {
    "model_level_number", "atmosphere_hybrid_sigma_pressure_coordinate", "atmosphere_hybrid_height_coordinate",
    "atmosphere_sigma_coordinate"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // With four names the separator before index 3 is " or " and the earlier ones are ", ".
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// The attributes of the coordinate variable of `dim`: a variable of that
// name along `dim` alone. Null when there is none.
const Value* coordinate_attrs(const Dataset& ds, const std::string& dim) {
    if (!ds.contains(dim)) return nullptr;
    const Variable& v = ds[dim];
    // A variable named like the dimension but lying along other or further dimensions does not
    // describe it, so its attributes are left aside and the name decides. The pointer returned
    // points into `ds` and lives no longer than the variable does there.
    if (v.dims() != std::vector<std::string>{dim} || !v.attrs.is_object()) return nullptr;
    return &v.attrs;
}

// Null attributes and a value that is not a string both read as the empty string, which callers
// take as "not stated". The text is stripped, so units of " hPa " still match.
std::string text_attr(const Value* attrs, std::string_view key) {
    if (!attrs) return "";
    const Value v = get(*attrs, key);
    return v.is_string() ? py_strip(v.get<std::string>()) : std::string();
}

// A pressure unit: true for Pa, false for hPa (or mbar), none for another.
std::optional<bool> pressure_unit_in_pa(const std::string& units) {
    // The result has three states. level_kind needs the value inside, while coordinate_role tests
    // just whether there is one.
    const std::string u = py_lower(units);
    if (u == "pa" || u == "pascal" || u == "pascals") return true;
    if (u == "hpa" || u == "hectopascal" || u == "hectopascals" || u == "mbar" || u == "mb" || u == "millibar" ||
        u == "millibars")
        return false;
    return std::nullopt;
}

// Units of a length: a height, or the x and y of a map projection.
bool length_unit(const std::string& units) {
    const std::string u = py_lower(units);
    return u == "m" || u == "km" || u == "meter" || u == "meters" || u == "metre" || u == "metres" ||
           u == "kilometer" || u == "kilometers" || u == "kilometre" || u == "kilometres";
}

// Whether a coordinate in units of length is a height above the ground:
// one that counts upwards (`positive` "up"), or, without `positive`, has
// standard_name "height" or is named as a height (height, z). A length
// counting downwards is a depth.
bool length_is_height(const std::string& dim, const std::string& standard_name, const std::string& positive) {
    if (positive == "up") return true;
    // Whatever else `positive` says outranks a height's name or standard_name: "down" on a
    // dimension named z in metres gives false.
    if (!positive.empty()) return false;
    return standard_name == "height" || (standard_name.empty() && among(kHeightNames, dim));
}

}  // namespace

CoordinateRole coordinate_role(const Dataset& ds, const std::string& dim) {
    return coordinate_role(dim, coordinate_attrs(ds, dim));
}

CoordinateRole coordinate_role(const std::string& dim, const Value* attrs) {
    // Attributes that are no object are treated as absent, which leaves the name alone to decide.
    if (attrs && !attrs->is_object()) attrs = nullptr;
    const std::string standard_name = text_attr(attrs, "standard_name");
    const std::string units = text_attr(attrs, "units");
    const std::string axis = py_lower(text_attr(attrs, "axis"));
    const std::string positive = py_lower(text_attr(attrs, "positive"));
    // The tests run from the most telling attribute to the bare name and the first match returns,
    // so their order is part of the rule. Moving one changes how a file with mixed attributes is
    // read.
    if (standard_name == "latitude" || among(kNorthUnits, units)) return CoordinateRole::latitude;
    if (standard_name == "longitude" || among(kEastUnits, units)) return CoordinateRole::longitude;
    // A length is a level only as a height above the ground; else it is the
    // x or y of a map projection.
    if (length_unit(units)) return length_is_height(dim, standard_name, positive) ? CoordinateRole::level
                                                                                  : CoordinateRole::none;
    // pressure_unit_in_pa is tested for holding an answer, not for the answer: hPa yields false
    // inside the optional and still makes the dimension a level.
    if (standard_name == "air_pressure" || standard_name == "height" ||
        among(kModelLevelStandardNames, standard_name) || pressure_unit_in_pa(units) || axis == "z" ||
        positive == "up" || positive == "down")
        return CoordinateRole::level;
    // Lengths have returned above, so the axis "Y" of a projection in km does not arrive here as a
    // latitude.
    if (axis == "y") return CoordinateRole::latitude;
    if (axis == "x") return CoordinateRole::longitude;
    // By name, when the attributes say nothing else.
    if (!standard_name.empty() || axis == "t") return CoordinateRole::none;
    if (among(kLatNames, dim)) return CoordinateRole::latitude;
    if (among(kLonNames, dim)) return CoordinateRole::longitude;
    if (among(kLevelNames, dim)) return CoordinateRole::level;
    return CoordinateRole::none;
}

// Settles the kind in order of trust: first a pressure by unit or standard_name, which returns
// early, then `positive`, then lengths and heights, then names, and last the size of the values.
// `lat` and `lon` of the result stay empty.
FieldCoordinates level_kind(const Dataset& ds, const std::string& dim) {
    FieldCoordinates c;
    c.level = dim;
    const Value* attrs = coordinate_attrs(ds, dim);
    const std::string standard_name = text_attr(attrs, "standard_name");
    const std::string positive = py_lower(text_attr(attrs, "positive"));
    // The values along the dimension: its coordinate's, else its positions.
    double largest = NAN;
    // When `ds` has neither the dimension nor a variable of that name, or the values are no
    // numbers, `largest` stays NaN. Comparisons with it are then false, so the guesses by size
    // below do not apply.
    if (ds.has_dim(dim) || ds.contains(dim)) {
        const Variable values = ds.has_dim(dim) ? ds.index(dim) : ds[dim];
        if (values.is_numeric()) {
            // The negated test is true while `largest` is still NaN, so the first finite value is
            // taken; `x > largest` would leave it NaN for good.
            for (double x : values.to_doubles())
                if (std::isfinite(x) && !(x <= largest)) largest = x;
        }
    }
    // A pressure is highest at the ground, whatever else is said of it.
    const auto pa = pressure_unit_in_pa(text_attr(attrs, "units"));
    if (pa || standard_name == "air_pressure") {
        // A unit settles Pa or hPa. Without one, values up to 100000 are taken as Pa and values up
        // to 1000 as hPa. The early return keeps the defaults: surface at the largest value,
        // direction known, no model levels, even if `positive` says "up".
        c.pressure_in_pa = pa ? *pa : dim == "isobaricInPa" || largest > 10000;
        return c;
    }
    // Else `positive` says which way the level counts, and without it a
    // height (in units of length, by standard_name or by name) counts
    // upwards. A level that counts upwards is no pressure.
    const std::string units = text_attr(attrs, "units");
    const bool length = length_unit(units);
    // The name counts as evidence just where no standard_name contradicts it; the tests by name
    // below follow the same rule.
    const bool height = length || standard_name == "height" || (standard_name.empty() && among(kHeightNames, dim));
    c.surface_smallest = positive == "up" || (positive.empty() && height);
    // Set for a length that counts upwards; one with `positive` "down" keeps height_units empty
    // and is not converted to metres.
    if (length && c.surface_smallest) c.height_units = units;
    const bool named_model_levels = among(kModelLevelStandardNames, standard_name) ||
                                    (standard_name.empty() && among(kModelLevelNames, dim));
    // A level counting upwards sets this flag too, so a height in metres is a "model level" in the
    // sense of not being a pressure. The last case splits a bare `lev` by size: 1 to 137 is read
    // as model levels, 1000 down to 10 as pressures.
    c.model_levels = named_model_levels || c.surface_smallest ||
                     (standard_name.empty() && dim == "lev" && units.empty() && largest < 200);
    if (!c.model_levels) c.pressure_in_pa = dim == "isobaricInPa" || largest > 10000;
    // False for, say, a dimension named level without attributes. The largest value still serves
    // as its surface, but surface_guessed then reports it.
    c.direction_known = positive == "up" || positive == "down" || named_model_levels || height ||
                        (standard_name.empty() && among(kPressureNames, dim));
    return c;
}

double level_unit_factor(const FieldCoordinates& kind) {
    // Heights come first because level_kind sets model_levels for them as well; tested later, they
    // would get 1.0 whatever their unit. So 1.5 km becomes 1500, and 100000 Pa becomes 1000 hPa
    // through the 0.01 below.
    if (!kind.height_units.empty()) {
        const std::string u = py_lower(kind.height_units);
        const bool kilometres = u == "km" || u.starts_with("kilomet");
        return kilometres ? 1000.0 : 1.0;
    }
    if (kind.model_levels) return 1.0;
    return kind.pressure_in_pa ? 0.01 : 1.0;
}

std::size_t surface_position(const FieldCoordinates& kind, std::span<const double> levels) {
    if (levels.empty()) throw ValueError(fmt::format("the level '{}' holds no value", kind.level));
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!std::isfinite(levels[i])) continue;
        // The strict comparison keeps the first of equal values. Levels 1000, 850, NaN, 500 give
        // position 0; with surface_smallest the same levels give 3.
        if (!best || (kind.surface_smallest ? levels[i] < levels[*best] : levels[i] > levels[*best])) best = i;
    }
    if (best) return *best;
    // Reached when no value is finite: the end where the surface would lie if the levels ran in
    // their usual order.
    return kind.surface_smallest ? 0 : levels.size() - 1;
}

// Reads the values as level_kind does, so that the kind and the position rest on the same numbers.
// Values that are no numbers raise ValueError, as does an empty level in the overload called here.
std::size_t surface_position(const Dataset& ds, const std::string& dim) {
    const Variable values = ds.has_dim(dim) ? ds.index(dim) : ds[dim];
    if (!values.is_numeric()) {
        throw ValueError(fmt::format("the level '{}' does not hold numbers", dim));
    }
    return surface_position(level_kind(ds, dim), values.to_doubles());
}

std::optional<std::string> surface_guessed(const Dataset& ds, const std::string& dim) {
    const FieldCoordinates kind = level_kind(ds, dim);
    if (kind.direction_known) return std::nullopt;
    const Variable values = ds.has_dim(dim) ? ds.index(dim) : ds[dim];
    // These are the cases in which surface_position would throw; here they give no sentence, since
    // this function serves a message.
    if (!values.is_numeric() || values.size() == 0) return std::nullopt;
    const std::vector<double> levels = values.to_doubles();
    // "Largest" holds here without a test: whenever level_kind sets surface_smallest it also sets
    // direction_known, and that case has returned above.
    return fmt::format("the level '{}' says neither which way it counts (a 'positive' attribute) nor that it holds "
                       "pressures or model levels (a unit, standard_name or name such as plev or model_level): its "
                       "largest value, {:g}, is taken as the surface",
                       dim, levels[surface_position(kind, levels)]);
}

FieldCoordinates field_coordinates(const Dataset& ds, const Variable& field) {
    FieldCoordinates c;
    // Dimensions are taken in the field's own order and a role once filled is kept, so a second
    // dimension that qualifies is passed over.
    for (const auto& dim : field.dims()) {
        switch (coordinate_role(ds, dim)) {
            case CoordinateRole::latitude:
                if (c.lat.empty()) c.lat = dim;
                break;
            case CoordinateRole::longitude:
                if (c.lon.empty()) c.lon = dim;
                break;
            case CoordinateRole::level:
                if (c.level.empty()) {
                    // Copied member by member because the result of level_kind has an empty lat
                    // and lon, and assigning it whole would erase those already found. A member
                    // added to describe the level has to be copied here too.
                    const FieldCoordinates kind = level_kind(ds, dim);
                    c.level = dim;
                    c.model_levels = kind.model_levels;
                    c.pressure_in_pa = kind.pressure_in_pa;
                    c.surface_smallest = kind.surface_smallest;
                    c.direction_known = kind.direction_known;
                    c.height_units = kind.height_units;
                }
                break;
            case CoordinateRole::none: break;
        }
    }
    return c;
}

StationCoordinates station_coordinates(const Dataset& ds, const std::string& lat_declared,
                                       const std::string& lon_declared) {
    StationCoordinates c;
    // A declared name that `ds` does not hold is dropped without an error, and the search below
    // fills that role by recognition.
    if (!lat_declared.empty() && ds.contains(lat_declared)) c.lat = lat_declared;
    if (!lon_declared.empty() && ds.contains(lon_declared)) c.lon = lon_declared;
    for (const bool coords : {true, false}) {
        for (const auto& name : coords ? ds.coord_names() : ds.data_var_names()) {
            // Tested before each name, so two declared variables that exist return before any
            // attribute is looked at.
            if (!c.lat.empty() && !c.lon.empty()) return c;
            // The attributes are passed directly. Going through coordinate_role(ds, name) would
            // lose them for a latitude along a station dimension, because coordinate_attrs accepts
            // just a variable along the dimension of its own name.
            switch (coordinate_role(name, &ds[name].attrs)) {
                case CoordinateRole::latitude:
                    if (c.lat.empty()) c.lat = name;
                    break;
                case CoordinateRole::longitude:
                    if (c.lon.empty()) c.lon = name;
                    break;
                default: break;
            }
        }
    }
    return c;
}

// The names come from the tables that coordinate_role searches, but the attributes are written out
// by hand, so a change to the rule there has to be repeated in these sentences.
std::string recognised_as(CoordinateRole role) {
    switch (role) {
        case CoordinateRole::latitude:
            return fmt::format("{}, or a coordinate with standard_name 'latitude', units 'degrees_north' or axis 'Y'",
                               listed(kLatNames));
        case CoordinateRole::longitude:
            return fmt::format("{}, or a coordinate with standard_name 'longitude', units 'degrees_east' or axis 'X'",
                               listed(kLonNames));
        case CoordinateRole::level:
            return fmt::format("{}, or a coordinate with standard_name 'air_pressure', 'height' or of model levels, a "
                               "pressure unit, axis 'Z' or a 'positive' attribute (in units of length, a height: "
                               "named height or z, standard_name 'height' or 'positive' 'up')",
                               listed(kLevelNames));
        case CoordinateRole::none: break;
    }
    return "";
}

// Follows the order of the tests in coordinate_role, so that the reason given is the one that
// decided. It is meant for a dimension that took no role.
std::string why_no_level(const Dataset& ds, const std::string& dim) {
    const Value* attrs = coordinate_attrs(ds, dim);
    const std::string standard_name = text_attr(attrs, "standard_name");
    const std::string units = text_attr(attrs, "units");
    const std::string positive = text_attr(attrs, "positive");
    if (length_unit(units)) {
        // For such a dimension a `positive` that is set cannot be "up", since a length with "up"
        // is a level. The value is quoted in the file's own spelling, not lowered.
        if (!positive.empty()) {
            return fmt::format("its units '{}' are a length and its 'positive' is '{}', not 'up': a depth, not a "
                               "height above the ground",
                               units, positive);
        }
        if (!standard_name.empty()) {
            return fmt::format("its units '{}' are a length and its standard_name '{}' is no height", units,
                               standard_name);
        }
        return fmt::format("its units '{}' are a length, which is a level only as a height above the ground (named "
                           "height or z, standard_name 'height' or 'positive' 'up')",
                           units);
    }
    if (!standard_name.empty()) {
        return fmt::format("its standard_name '{}' is none of a latitude, a longitude or a level ('air_pressure', "
                           "'height' or of model levels)",
                           standard_name);
    }
    if (py_lower(text_attr(attrs, "axis")) == "t") return "its axis 'T' makes it a time";
    return fmt::format("a level is {}", recognised_as(CoordinateRole::level));
}

namespace {

// "no latitude <what> (<recognised_as>)", "... and no longitude <what>
// (...)" for the roles not found; empty when both are.
std::string missing_roles(bool lat_found, bool lon_found, std::string_view what) {
    std::string out;
    if (!lat_found) out = fmt::format("no latitude {} ({})", what, recognised_as(CoordinateRole::latitude));
    if (!lon_found) {
        // When both roles are missing the two parts are joined into one sentence; with the
        // longitude alone missing there is no leading " and ".
        if (!out.empty()) out += " and ";
        out += fmt::format("no longitude {} ({})", what, recognised_as(CoordinateRole::longitude));
    }
    return out;
}

}  // namespace

std::string missing_horizontal(const FieldCoordinates& c) {
    // An empty name is the mark of a role not found, here as in field_coordinates.
    return missing_roles(!c.lat.empty(), !c.lon.empty(), "dimension");
}

std::string missing_station_places(const StationCoordinates& c) {
    return missing_roles(!c.lat.empty(), !c.lon.empty(), "of the stations");
}

}  // namespace zem::data
