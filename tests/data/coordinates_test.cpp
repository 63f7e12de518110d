// The latitude, longitude and level of a gridded field, by the names of its
// dimensions and the CF attributes of their coordinates.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zem/data/coordinates.hpp"
#include "zem/data/dataset.hpp"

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
// nothing else (a height in m is no level, a projection's x in km no
// longitude).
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
        {"height and projection coordinates are neither",
         {{"level", {10, 100}, Value{{"units", "m"}, {"positive", "up"}}},
          {"y", {1}, Value{{"axis", "Y"}, {"units", "km"}}},
          {"x", {1}, Value{{"axis", "X"}, {"units", "km"}}}},
         "", "", "", false, false},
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
              "ml or model_level, or a coordinate with standard_name 'air_pressure' or of model levels, a pressure "
              "unit, axis 'Z' or a 'positive' attribute");
}
