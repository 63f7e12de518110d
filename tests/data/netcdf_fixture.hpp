#pragma once
// Small NetCDF files for tests, written through zem's own writer
// (write_netcdf), and a comparison of datasets for test assertions.
//
// A fixture is a zem::Dataset whose variables carry the storage they should
// have in the file in their encoding (packed integers, fill values, char
// arrays, raw time numbers with a `units` attribute), so a test can build
// exactly the file layout a reader must cope with.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "test_helpers.hpp"

namespace zem_test {

// A fresh folder for one test: <test area>/<suite>/<test>, emptied first.
inline std::filesystem::path scratch_dir() {
    std::filesystem::path dir = tmp_base();
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        dir /= std::string(info->test_suite_name());
        dir /= std::string(info->name());
    }
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Writes `ds` to `dir`/`file` and returns the path.
inline std::string write_fixture(const zem::Dataset& ds, const std::filesystem::path& dir, const std::string& file) {
    const std::string path = (dir / file).string();
    zem::write_netcdf(ds, path);
    return path;
}

// A variable whose storage is set in its encoding.
inline zem::Variable stored_as(zem::Variable v, zem::Value encoding) {
    for (const auto& [k, x] : encoding.items()) v.encoding[k] = x;
    return v;
}

// The station-by-time observation file the loaders read: dimensions
// station and time; `time` as float64 "days since 2000-01-01" numbers (day
// d of January 2000 is d - 1); `station_id` as a char array; `latitude`
// and `longitude` along station; the float32 variable `name` over
// (station, time) stored with _FillValue -999 where `values` hold NaN.
inline zem::Dataset station_time_dataset(const std::vector<std::string>& station_ids,
                                         const std::vector<double>& lats, const std::vector<double>& lons,
                                         const std::vector<double>& days, const std::string& name,
                                         const std::vector<float>& values) {
    zem::Dataset ds;
    ds.attrs["title"] = "station fixture";
    ds.set_coord("time", zem::Variable("time", days,
                                       zem::Value{{"units", "days since 2000-01-01"}, {"standard_name", "time"}}));
    std::vector<zem::OptString> ids(station_ids.begin(), station_ids.end());
    ds.set_data_var("station_id", stored_as(zem::Variable("station", ids), zem::Value{{"dtype", "char"}}));
    ds.set_data_var("latitude", zem::Variable("station", lats, zem::Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", zem::Variable("station", lons, zem::Value{{"units", "degrees_east"}}));
    ds.set_data_var(name, stored_as(zem::Variable({"station", "time"}, {station_ids.size(), days.size()}, values,
                                                  zem::Value{{"units", "ppb"}}),
                                    zem::Value{{"_FillValue", -999.0}}));
    ds.set_coords({"latitude", "longitude"});
    return ds;
}

// Expects two datasets to hold the same dimensions, variables (names, roles,
// order, types, values with NaN equal to NaN, attributes) and attributes.
// Encodings are not compared.
inline void expect_same(const zem::Dataset& a, const zem::Dataset& b) {
    EXPECT_EQ(a.dims(), b.dims());
    EXPECT_EQ(a.variable_names(), b.variable_names());
    EXPECT_EQ(a.coord_names(), b.coord_names());
    EXPECT_EQ(a.attrs, b.attrs);
    for (const auto& n : a.variable_names()) {
        if (!b.contains(n)) continue;
        const zem::Variable& x = a[n];
        const zem::Variable& y = b[n];
        EXPECT_EQ(x.dims(), y.dims()) << n;
        EXPECT_EQ(x.dtype(), y.dtype()) << n;
        EXPECT_EQ(x.attrs, y.attrs) << n;
        if (x.dtype() != y.dtype() || x.size() != y.size()) continue;
        if (x.is_numeric()) {
            const auto xs = x.to_doubles();
            const auto ys = y.to_doubles();
            for (std::size_t i = 0; i < xs.size(); ++i) {
                EXPECT_TRUE(xs[i] == ys[i] || (std::isnan(xs[i]) && std::isnan(ys[i])))
                    << n << "[" << i << "]: " << xs[i] << " vs " << ys[i];
            }
        } else {
            EXPECT_TRUE(x.data() == y.data()) << n;
        }
    }
}

}  // namespace zem_test
