#pragma once
// One table of the ways a file names the latitude and longitude of its
// stations or its grid, for the tests that run it through every reader of
// those places: the names latitude and longitude, lat and lon, Latitude
// and Longitude, and variables known only by their standard_name or only
// by their units.
#include <string>
#include <vector>

#include "zem/base/config.hpp"

namespace zem_test {

struct PlaceNaming {
    std::string what;
    std::string lat, lon;            // the variables' names
    zem::Value lat_attrs, lon_attrs;  // their attributes
};

inline const std::vector<PlaceNaming>& place_namings() {
    static const std::vector<PlaceNaming> namings = {
        {"latitude and longitude", "latitude", "longitude", zem::Value::object(), zem::Value::object()},
        {"lat and lon", "lat", "lon", zem::Value::object(), zem::Value::object()},
        {"Latitude and Longitude", "Latitude", "Longitude", zem::Value::object(), zem::Value::object()},
        {"standard_name only", "station_y", "station_x", zem::Value{{"standard_name", "latitude"}},
         zem::Value{{"standard_name", "longitude"}}},
        {"units only", "phi", "lambda", zem::Value{{"units", "degrees_north"}}, zem::Value{{"units", "degrees_east"}}},
    };
    return namings;
}

}  // namespace zem_test
