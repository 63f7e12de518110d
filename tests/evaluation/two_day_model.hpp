#pragma once
// The model file of the unit tests' runs: one experiment's field on 1 and
// 2 January 2024 on a small grid over Europe, whose value says the
// longitude it stands at, so that a unit's factor shows in every number.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"

namespace zem_test {

// The field's value at a longitude, the same at every hour and latitude,
// before a scale: 30 at 0 E to 33 at 15 E.
inline double two_day_model_value(double lon) { return 30.0 + lon / 5; }

// <mod>/<exp>/<exp>_20240101-20240102_<field>.nc: `field` along (time, lat,
// lon) on latitudes 40 to 55 and longitudes 0 to 15 in steps of 5 degrees
// at the hours `hours` since 2024-01-01 00:00, two_day_model_value times
// `scale`, in `unit` (empty: without a units attribute).
inline void write_two_day_model(const std::filesystem::path& mod, const std::string& exp, const std::string& field,
                                const std::string& unit, double scale,
                                const std::vector<double>& hours = {0, 6, 12, 18, 24, 30, 36, 42}) {
    const std::vector<double> lat = {40, 45, 50, 55}, lon = {0, 5, 10, 15};
    std::vector<double> values;
    for (std::size_t t = 0; t < hours.size(); ++t) {
        for (std::size_t j = 0; j < lat.size(); ++j) {
            for (const double x : lon) values.push_back(two_day_model_value(x) * scale);
        }
    }
    zem::Dataset ds;
    ds.set_coord("time", zem::Variable("time", hours, zem::Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    ds.set_coord("lat", zem::Variable("lat", lat, zem::Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", zem::Variable("lon", lon, zem::Value{{"units", "degrees_east"}}));
    zem::Variable v({"time", "lat", "lon"}, {hours.size(), lat.size(), lon.size()}, values);
    if (!unit.empty()) v.attrs["units"] = unit;
    ds.set_data_var(field, std::move(v));
    std::filesystem::create_directories(mod / exp);
    zem::write_netcdf(ds, (mod / exp / fmt::format("{}_20240101-20240102_{}.nc", exp, field)).string());
}

}  // namespace zem_test
