// The latitude, longitude and level of a gridded field, by the names of its
// dimensions and the CF attributes of their coordinates.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/grid_lines.hpp"

using namespace zem;
using data::CoordinateRole;

namespace {

struct Axis {
    std::string name;
    std::vector<double> values;
    Value attrs;  // null: no coordinate variable, a bare dimension
};

// A field along `axes`, each with its coordinate unless its attributes are null.
Dataset field_along(const std::vector<Axis>& axes) {
    Dataset ds;
    std::vector<std::string> dims;
    std::vector<std::size_t> shape;
    std::size_t n = 1;
    for (const auto& a : axes) {
        dims.push_back(a.name);
        shape.push_back(a.values.size());
        n *= a.values.size();
    }
    ds.set_data_var("O3", Variable(dims, shape, std::vector<double>(n, 1.0)));
    for (const auto& a : axes) {
        if (!a.attrs.is_null()) ds.set_coord(a.name, Variable(a.name, a.values, a.attrs));
    }
    return ds;
}

}  // namespace

// Which dimension takes each role, and the level's kind: the attributes
// decide before the name, and a name says it only when the attributes say
// nothing else (a length is a level only as a height above the ground, a
// projection's x in km no longitude).
TEST(FieldCoordinates, RolesByNameAndAttributes) {
    const Value none = Value::object();
    const Value pa{{"standard_name", "air_pressure"}, {"units", "Pa"}};
    struct Case {
        std::string what;
        std::vector<Axis> axes;
        std::string lat, lon, level;
        bool model_levels, in_pa;
    };
    const std::vector<Case> cases = {
        {"plain names", {{"time", {0}, none}, {"plev", {500, 1000}, none}, {"lat", {1, 2}, none}, {"lon", {1}, none}},
         "lat", "lon", "plev", false, false},
        {"lev in Pa", {{"time", {0}, none}, {"lev", {50000, 100000}, pa}, {"latitude", {1}, none}, {"longitude", {1}, none}},
         "latitude", "longitude", "lev", false, true},
        {"lev in hPa beside a size that says Pa",
         {{"lev", {50000, 100000}, Value{{"units", "hPa"}}}, {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "lev", false, false},
        {"lev numbers without units", {{"lev", {1, 60}, none}, {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "lev", true, false},
        {"bare lev dimension", {{"lev", {0, 0, 0}, Value()}, {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "lev", true, false},
        {"hybrid levels", {{"hybrid", {1, 137}, Value{{"standard_name", "atmosphere_hybrid_sigma_pressure_coordinate"}}},
                           {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "hybrid", true, false},
        {"CF attributes, other names",
         {{"z", {850, 1000}, Value{{"axis", "Z"}, {"positive", "down"}}},
          {"y", {1}, Value{{"units", "degrees_north"}}},
          {"x", {1}, Value{{"units", "degree_east"}}}},
         "y", "x", "z", false, false},
        {"axis X and Y", {{"rows", {1}, Value{{"axis", "Y"}}}, {"cols", {1}, Value{{"axis", "X"}}}}, "rows", "cols", "",
         false, false},
        {"a height in m is a level, projection coordinates are neither",
         {{"level", {10, 100}, Value{{"units", "m"}, {"positive", "up"}}},
          {"y", {1}, Value{{"axis", "Y"}, {"units", "km"}}},
          {"x", {1}, Value{{"axis", "X"}, {"units", "km"}}}},
         "", "", "level", true, false},
        {"heights by name, standard_name or direction",
         {{"height", {10, 100}, Value{{"units", "m"}}}, {"lat", {1}, none}, {"lon", {1}, none}}, "lat", "lon",
         "height", true, false},
        {"a height by its standard_name",
         {{"h", {1, 2}, Value{{"units", "km"}, {"standard_name", "height"}}}, {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "h", true, false},
        {"z without attributes", {{"z", {1, 2}, none}, {"lat", {1}, none}, {"lon", {1}, none}}, "lat", "lon", "z",
         true, false},
        {"lengths that are no height",
         {{"depth", {10, 100}, Value{{"units", "m"}, {"positive", "down"}}},
          {"dist", {1, 2}, Value{{"units", "km"}}},
          {"height", {1, 2}, Value{{"units", "m"}, {"standard_name", "projection_y_coordinate"}}},
          {"lat", {1}, none}, {"lon", {1}, none}},
         "lat", "lon", "", false, false},
        {"a standard_name of another quantity",
         {{"lat", {1}, Value{{"standard_name", "grid_latitude"}}}, {"lon", {1}, none}}, "", "lon", "", false, false},
        {"the first of two", {{"lat", {1}, none}, {"latitude", {1}, none}, {"lon", {1}, none}}, "lat", "lon", "", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Dataset ds = field_along(c.axes);
        const data::FieldCoordinates f = data::field_coordinates(ds, ds["O3"]);
        EXPECT_EQ(f.lat, c.lat);
        EXPECT_EQ(f.lon, c.lon);
        EXPECT_EQ(f.level, c.level);
        EXPECT_EQ(f.model_levels, c.model_levels);
        EXPECT_EQ(f.pressure_in_pa, c.in_pa);
    }
}

// What a message says a role is recognised by.
TEST(FieldCoordinates, RecognisedNamesForMessages) {
    EXPECT_EQ(data::recognised_as(CoordinateRole::latitude),
              "lat, latitude, Latitude or LATITUDE, or a coordinate with standard_name 'latitude', units "
              "'degrees_north' or axis 'Y'");
    EXPECT_EQ(data::recognised_as(CoordinateRole::longitude),
              "lon, longitude, Longitude or LONGITUDE, or a coordinate with standard_name 'longitude', units "
              "'degrees_east' or axis 'X'");
    EXPECT_EQ(data::recognised_as(CoordinateRole::level),
              "plev, level, lev, pressure, pressure_level, isobaricInhPa, isobaricInPa, hybrid, hybridLayer, mlev, "
              "ml, model_level, height or z, or a coordinate with standard_name 'air_pressure', 'height' or of model "
              "levels, a pressure unit, axis 'Z' or a 'positive' attribute (in units of length, a height: named "
              "height or z, standard_name 'height' or 'positive' 'up')");
}

// What keeps a dimension that takes no role from being a level: the
// attribute that disqualifies it, named.
TEST(FieldCoordinates, WhyADimensionIsNoLevel) {
    struct Case {
        Axis axis;
        std::string why;
    };
    const std::vector<Case> cases = {
        {{"depth", {1, 2}, Value{{"units", "m"}, {"positive", "down"}, {"axis", "Z"}}},
         "its units 'm' are a length and its 'positive' is 'down', not 'up': a depth, not a height above the "
         "ground"},
        {{"x", {1, 2}, Value{{"units", "km"}, {"standard_name", "projection_x_coordinate"}}},
         "its units 'km' are a length and its standard_name 'projection_x_coordinate' is no height"},
        {{"dist", {1, 2}, Value{{"units", "m"}}},
         "its units 'm' are a length, which is a level only as a height above the ground (named height or z, "
         "standard_name 'height' or 'positive' 'up')"},
        {{"member", {1, 2}, Value{{"standard_name", "realization"}}},
         "its standard_name 'realization' is none of a latitude, a longitude or a level ('air_pressure', 'height' "
         "or of model levels)"},
        {{"t", {1, 2}, Value{{"axis", "T"}}}, "its axis 'T' makes it a time"},
        {{"member", {1, 2}, Value()}, "a level is " + data::recognised_as(CoordinateRole::level)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.axis.name);
        const Dataset ds = field_along({c.axis, {"lat", {1}, Value::object()}, {"lon", {1}, Value::object()}});
        EXPECT_EQ(data::coordinate_role(ds, c.axis.name), CoordinateRole::none);
        EXPECT_EQ(data::why_no_level(ds, c.axis.name), c.why);
    }
}

// Where the near-surface level lies along a level, by what its coordinate
// says: the largest pressure whatever else is said; the smallest value of a
// level that counts upwards (`positive` "up", which holds no pressures);
// the largest of one that counts downwards, or of pressures and model
// levels known by their name or standard_name; and the largest of a level
// that says none of these, with the sentence that says so. Values that are
// not finite are passed over; a bare dimension counts by position.
TEST(FieldCoordinates, TheSurfaceIsWhereTheLevelSaysItIs) {
    const Value none = Value::object();
    struct Case {
        std::string what;
        Axis level;
        std::size_t surface;
        bool smallest, known, model_levels;
    };
    const std::vector<Case> cases = {
        {"pressures rising", {"plev", {70000, 85000, 100000}, Value{{"units", "Pa"}}}, 2, false, true, false},
        {"pressures falling", {"plev", {1000, 850, 700}, none}, 0, false, true, false},
        {"pressures said to count upwards",
         {"pressure", {700, 1000}, Value{{"units", "hPa"}, {"positive", "up"}}}, 1, false, true, false},
        {"air_pressure without a unit", {"p", {700, 1000, 850}, Value{{"standard_name", "air_pressure"}}}, 1, false,
         true, false},
        {"model levels from the top",
         {"lev", {1, 2, 3}, Value{{"standard_name", "model_level_number"}, {"positive", "down"}}}, 2, false, true,
         true},
        {"model levels from the ground",
         {"lev", {1, 2, 3}, Value{{"standard_name", "model_level_number"}, {"positive", "up"}}}, 0, true, true, true},
        {"model levels from the ground, stored downwards",
         {"mlev", {3, 2, 1}, Value{{"positive", "UP"}}}, 2, true, true, true},
        {"hybrid heights", {"lev", {20, 5, 60}, Value{{"standard_name", "atmosphere_hybrid_height_coordinate"},
                                                     {"positive", "up"}}}, 1, true, true, true},
        {"z upwards without units", {"z", {10, 500}, Value{{"axis", "Z"}, {"positive", "up"}}}, 0, true, true, true},
        {"heights in m", {"height", {500, 10, 100}, Value{{"units", "m"}}}, 1, true, true, true},
        {"heights in km counting upwards, another name",
         {"alt", {1, 0.02, 3}, Value{{"units", "km"}, {"positive", "up"}, {"axis", "Z"}}}, 1, true, true, true},
        {"heights by their standard_name", {"h", {50, 5}, Value{{"standard_name", "height"}}}, 1, true, true, true},
        {"z without attributes", {"z", {3, 1, 2}, none}, 1, true, true, true},
        {"model levels by name", {"hybrid", {1, 2, 137}, none}, 2, false, true, true},
        {"no attribute", {"lev", {1, 2, 3}, none}, 2, false, false, true},
        {"axis Z alone", {"k", {5, 1, 3}, Value{{"axis", "Z"}}}, 0, false, false, false},
        {"a bare dimension", {"lev", {0, 0, 0}, Value()}, 2, false, false, true},
        {"values that are no numbers passed over",
         {"lev", {NAN, 4, 2}, Value{{"standard_name", "model_level_number"}, {"positive", "up"}}}, 2, true, true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Dataset ds = field_along({{"time", {0}, none}, c.level, {"lat", {1}, none}, {"lon", {1}, none}});
        const data::FieldCoordinates f = data::field_coordinates(ds, ds["O3"]);
        ASSERT_EQ(f.level, c.level.name);
        EXPECT_EQ(f.surface_smallest, c.smallest);
        EXPECT_EQ(f.direction_known, c.known);
        EXPECT_EQ(f.model_levels, c.model_levels);
        EXPECT_EQ(data::surface_position(ds, f.level), c.surface);
        const auto said = data::surface_guessed(ds, f.level);
        EXPECT_EQ(said.has_value(), !c.known);
        if (said) {
            const double value = c.level.attrs.is_null() ? static_cast<double>(c.surface) : c.level.values[c.surface];
            EXPECT_NE(said->find(fmt::format("its largest value, {:g}, is taken as the surface", value)),
                      std::string::npos)
                << *said;
        }
    }
    EXPECT_THROW(data::surface_position(data::FieldCoordinates{}, std::vector<double>{}), ValueError);
}

// A level's values in one unit, whatever unit its file stores them in:
// pressures in hPa, heights above the ground in metres, model levels as
// numbered; 1000 hPa stored in Pa, hPa and mbar is one value, as are 2 km
// and 2000 m.
TEST(FieldCoordinates, ALevelsValuesInOneUnit) {
    const Value none = Value::object();
    struct Case {
        std::string what;
        Axis level;
        double factor;
    };
    const std::vector<Case> cases = {
        {"pressures in Pa", {"plev", {100000, 85000}, Value{{"units", "Pa"}}}, 0.01},
        {"pressures in hPa", {"plev", {1000, 850}, Value{{"units", "hPa"}}}, 1},
        {"pressures in mbar", {"pressure", {1000, 850}, Value{{"units", "mbar"}}}, 1},
        {"pressures in Pa by their size", {"plev", {100000, 85000}, none}, 0.01},
        {"heights in m", {"height", {2, 10}, Value{{"units", "m"}}}, 1},
        {"heights in km", {"alt", {0.002, 0.01}, Value{{"units", "km"}, {"positive", "up"}}}, 1000},
        {"heights in kilometres", {"height", {0.002, 0.01}, Value{{"units", "kilometres"}}}, 1000},
        {"model levels", {"lev", {1, 2, 137}, Value{{"standard_name", "model_level_number"}}}, 1},
        {"model levels counting upwards", {"mlev", {1, 2}, Value{{"positive", "up"}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Dataset ds = field_along({{"time", {0}, none}, c.level, {"lat", {1}, none}, {"lon", {1}, none}});
        const data::FieldCoordinates f = data::field_coordinates(ds, ds["O3"]);
        ASSERT_EQ(f.level, c.level.name);
        EXPECT_EQ(data::level_unit_factor(f), c.factor);
    }
}

// The places of a network's stations: the variables the mapping declares
// when the dataset holds them, else the first (coordinates, then data
// variables) that the rule of a field's coordinates recognises by its name
// or attributes; none where nothing qualifies.
TEST(StationCoordinates, DeclaredNamesElseTheRule) {
    struct Var {
        std::string name;
        Value attrs;
        bool coord = true;
    };
    const Value none = Value::object();
    const Value north{{"units", "degrees_north"}}, east{{"units", "degrees_east"}};
    const struct Case {
        const char* what;
        std::vector<Var> vars;
        std::string lat_declared, lon_declared;
        std::string lat, lon;
    } cases[] = {
        {"declared and held", {{"latitude", north}, {"longitude", east}}, "latitude", "longitude", "latitude",
         "longitude"},
        {"lat and lon where latitude is declared", {{"lat", none}, {"lon", none}}, "latitude", "longitude", "lat",
         "lon"},
        {"Latitude and Longitude", {{"Latitude", none}, {"Longitude", none}}, "", "", "Latitude", "Longitude"},
        {"standard_name only",
         {{"station_y", Value{{"standard_name", "latitude"}}}, {"station_x", Value{{"standard_name", "longitude"}}}},
         "latitude", "longitude", "station_y", "station_x"},
        {"units only, as data variables", {{"phi", north, false}, {"lambda", east, false}}, "lat", "lon", "phi",
         "lambda"},
        {"a declared name held wins over another the rule knows", {{"lat", north}, {"latitude", north}, {"lon", east}},
         "latitude", "lon", "latitude", "lon"},
        {"coordinates before data variables",
         {{"plat", north, false}, {"lat", none}, {"lon", none}}, "", "", "lat", "lon"},
        {"attributes decide before the name: a lat that is a time",
         {{"lat", Value{{"standard_name", "time"}}}, {"y", north}, {"x", east}}, "", "", "y", "x"},
        {"no latitude", {{"station_name", none}, {"lon", none}}, "latitude", "longitude", "", "lon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dataset ds;
        ds.set_data_var("O3", Variable("station", std::vector<double>{1, 2}));
        for (const auto& v : c.vars) {
            Variable values("station", std::vector<double>{45, 7}, v.attrs);
            if (v.coord) {
                ds.set_coord(v.name, std::move(values));
            } else {
                ds.set_data_var(v.name, std::move(values));
            }
        }
        const data::StationCoordinates got = data::station_coordinates(ds, c.lat_declared, c.lon_declared);
        EXPECT_EQ(got.lat, c.lat);
        EXPECT_EQ(got.lon, c.lon);
        EXPECT_EQ(data::missing_station_places(got).empty(), !c.lat.empty() && !c.lon.empty());
    }
}

// A meridian stored at both ends of a grid is one column: the second copy
// of 0 in 0 .. 360 (in 64 and 32 bits, 360 as 359.99997 say), of 180 in a
// -180 .. 180 grid moved into 0..360 (180 twice, side by side), of -180 and
// 180 as stored, of a grid stored from its east end; grids whose
// meridians are each stored once (0 .. 359, a regional grid from 350 to
// 10, a single column) have none; and nothing read from a NaN. Each copy
// names the copy kept, the one stored first (0 for 360 and for 720 in two
// turns, -180 for 180), whose values a reader compares with its own.
TEST(GridLines, AMeridianStoredTwiceIsOneColumn) {
    const auto steps = [](double from, double to, double step) {
        std::vector<double> out;
        for (int k = 0; from + k * step <= to + 1e-9; ++k) out.push_back(from + k * step);
        return out;
    };
    std::vector<double> to_360 = steps(0, 360, 1), to_359 = steps(0, 359, 1), halves = steps(-180, 180, 0.5);
    std::vector<double> as_floats;
    for (double x : steps(0, 360, 0.1)) as_floats.push_back(static_cast<double>(static_cast<float>(x)));
    as_floats.back() = 359.99997;
    std::vector<double> moved;  // -180 .. 180 by 0.25 moved into 0..360 and sorted, stably
    for (double x : steps(0, 180, 0.25)) moved.push_back(x);
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(moved.size() - 1), 180.0);
    for (double x : steps(180.25, 359.75, 0.25)) moved.push_back(x);
    std::vector<double> from_east(to_360.rbegin(), to_360.rend());
    struct Case {
        const char* name;
        std::vector<double> lon;
        std::vector<std::size_t> twice;
        std::vector<std::size_t> kept;  // the copy kept of each (stored first)
    };
    const Case cases[] = {
        {"0_to_360", to_360, {360}, {0}},
        {"0_to_360_in_32_bits", as_floats, {3600}, {0}},
        {"180_twice_once_moved", moved, {721}, {720}},
        {"-180_to_180", halves, {720}, {0}},
        {"360_to_0", from_east, {360}, {0}},
        {"0_to_359", to_359, {}, {}},
        {"regional_across_0", {350, 355, 0, 5, 10}, {}, {}},
        {"one_column", {12}, {}, {}},
        {"nan", {0, std::nan(""), 360}, {2}, {0}},
        // Two turns: each meridian of the second a copy of the first's.
        {"two_turns", {0, 120, 240, 360, 480, 600, 720}, {3, 4, 5, 6}, {0, 1, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zem::data::repeated_meridians(c.lon), c.twice);
        std::vector<std::size_t> twice, kept;
        for (const auto& [copy, first] : zem::data::meridian_copies(c.lon)) {
            twice.push_back(copy);
            kept.push_back(first);
        }
        EXPECT_EQ(twice, c.twice);
        EXPECT_EQ(kept, c.kept);
    }
}

// A latitude past a pole by more than a hundredth of its axis's step lies
// beyond the pole, and the grid that holds it leaves the globe (as GRIB and
// NetCDF readers refuse it); one past by less (the South Pole stored in 32
// bits as -90.00001, 90.000001 in a GRIB's microdegrees) is the pole's grid
// line and is put on the pole, in 32 and in 64 bits.
TEST(GridLines, ALatitudeBeyondAPoleLeavesTheGlobe) {
    std::vector<double> south_in_32_bits;
    for (int j = 0; j <= 720; ++j) south_in_32_bits.push_back(90.0 - 0.25 * j);
    south_in_32_bits.back() = static_cast<double>(-90.00001f);
    struct Case {
        const char* name;
        std::vector<double> lat;
        std::optional<std::size_t> beyond;  // the first position beyond a pole
        std::vector<double> on_poles;       // where none: the axis onto_poles leaves
    };
    const Case cases[] = {
        {"91_to_-91", {91, 90, 0, -90, -91}, 0, {}},
        {"one_stray_90.5", {89.5, 88.5, 90.5}, 2, {}},
        {"south_by_0.02_of_1_degree", {-88, -89, -90.02}, 2, {}},
        {"pole_to_pole", {90, 45, 0, -45, -90}, std::nullopt, {90, 45, 0, -45, -90}},
        {"north_by_rounding", {90.000001, 89.9, 89.8}, std::nullopt, {90, 89.9, 89.8}},
        {"one_row_at_90.00005", {90.00005}, std::nullopt, {90}},
        {"one_row_at_90.001", {90.001}, 0, {}},
        {"nan", {std::nan(""), 45}, std::nullopt, {}},
        // The rows of a Gaussian grid nearest the poles (N32: 87.8638 and
        // 85.0965 N, uneven steps) lie on the globe and stay where they are.
        {"gaussian_n32_near_both_poles", {87.8638, 85.0965, -85.0965, -87.8638}, std::nullopt,
         {87.8638, 85.0965, -85.0965, -87.8638}},
        // 90 and -90 in 32 bits are exact; one float32 step past 90
        // (90.0000076) is the pole on a 1-degree axis.
        {"float32_poles", {static_cast<double>(90.0f), 89, static_cast<double>(-90.0f)}, std::nullopt, {90, 89, -90}},
        {"float32_step_past_90", {static_cast<double>(std::nextafter(90.0f, 91.0f)), 89}, std::nullopt, {90, 89}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(zem::data::latitude_beyond_pole(c.lat), c.beyond);
        if (c.on_poles.empty()) continue;
        std::vector<double> lat = c.lat;
        zem::data::onto_poles(std::span<double>(lat), zem::data::grid_line_tolerance(c.lat));
        EXPECT_EQ(lat, c.on_poles);
    }
    // 32 bits: the last row of a quarter-degree axis stored as -90.00001.
    EXPECT_EQ(zem::data::latitude_beyond_pole(south_in_32_bits), std::nullopt);
    std::vector<float> floats(south_in_32_bits.begin(), south_in_32_bits.end());
    zem::data::onto_poles(std::span<float>(floats), zem::data::grid_line_tolerance(south_in_32_bits));
    EXPECT_EQ(floats.back(), -90.0f);
    EXPECT_EQ(floats.front(), 90.0f);
}
