#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_checks.hpp"
#include "station_place_namings.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/utils.hpp"

namespace u = zem::utils;
using zem::Dataset;
using zem::OptString;
using zem::Timestamp;
using zem::Value;
using zem::Variable;

namespace {

using zem::kNaN;
Timestamp ts(int y, int m, int d, int h = 0) { return *zem::make_timestamp(y, m, d, h); }

// A lat x lon grid whose data value encodes the original longitude, so a
// cell can be recognised after re-sorting: value = lon + 1000 * lat.
Dataset grid_dataset() {
    std::vector<double> lons, lats{40.0, 50.0}, values;
    for (int lon = -25; lon <= 45; lon += 5) lons.push_back(lon);
    for (double lat : lats) {
        for (double lon : lons) values.push_back(lon + 1000 * lat);
    }
    Dataset ds;
    ds.set_coord("lat", Variable("lat", lats));
    ds.set_coord("lon", Variable("lon", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("O3", Variable({"lat", "lon"}, {lats.size(), lons.size()}, values));
    return ds;
}

// The metadata reports, read from the log.
class MetadataLog : public zem_test::LogCheckedTest {};

}  // namespace

TEST(Longitudes, GridShiftedSortedAndStillSelectable) {
    const Dataset ds = u::normalize_longitude_to_0_360(grid_dataset(), "lon", true);
    const auto lon = ds["lon"].to_doubles();
    ASSERT_EQ(lon.size(), 15u);
    EXPECT_TRUE(std::is_sorted(lon.begin(), lon.end()));
    EXPECT_EQ(lon.front(), 0.0);
    EXPECT_EQ(lon.back(), 355.0);
    EXPECT_EQ(ds["lon"].attrs["units"], "degrees_east");
    // Nearest selection finds the cells that were at the original longitudes.
    const struct {
        double lat, lon, original;
    } cases[] = {{40, 350.0, -10}, {50, 336.0, -25}, {40, 20.0, 20}, {50, 0.4, 0}, {40, 44.0, 45}};
    for (const auto& c : cases) {
        const Dataset cell = ds.sel({{"lat", c.lat}, {"lon", c.lon}}, "nearest");
        EXPECT_EQ(cell["O3"].number_at(0), c.original + 1000 * c.lat) << c.lon;
    }
}

TEST(Longitudes, NamesAndNonGridLongitudes) {
    // Station longitudes (not a dimension coordinate) are shifted in place.
    Dataset st;
    st.set_data_var("LONGITUDE", Variable("time", std::vector<double>{-10.0, 5.0, kNaN}));
    st = u::normalize_longitude_to_0_360(st);
    const auto v = st["LONGITUDE"].to_doubles();
    EXPECT_EQ(v[0], 350.0);
    EXPECT_EQ(v[1], 5.0);
    EXPECT_TRUE(std::isnan(v[2]));
    // An asked-for name that is absent falls back to the usual names.
    Dataset g;
    g.set_coord("longitude", Variable("longitude", std::vector<std::int64_t>{-90, 0, 90}));
    g = u::normalize_longitude_to_0_360(g, "lon");
    EXPECT_EQ(g["longitude"].values<std::int64_t>(), (zem::Array<std::int64_t>{0, 90, 270}));
    // Nothing to shift, or no longitude at all: unchanged (a descending axis stays).
    Dataset d;
    d.set_coord("lon", Variable("lon", std::vector<double>{30.0, 20.0}));
    EXPECT_EQ(u::normalize_longitude_to_0_360(d)["lon"].to_doubles(), (std::vector<double>{30.0, 20.0}));
    Dataset none;
    none.set_data_var("x", Variable("t", std::vector<double>{1.0}));
    EXPECT_EQ(u::normalize_longitude_to_0_360(none)["x"].to_doubles(), std::vector<double>{1.0});
}

// Every longitude is moved into 0..360 by as many whole turns as it needs,
// in each type a file stores: -370 is 350 (it was left at -10, a turn
// east taken once), -730 is 350, 725 is 5, and a 32-bit -1e-7, whose
// turn east rounds to 360.0f, is 0 (it stayed at 360, past the range);
// a grid axis so moved is sorted rising, each value keeping its cell.
TEST(Longitudes, EveryValueIsMovedIntoTheTurnByAsManyTurnsAsItNeeds) {
    struct Case {
        const char* what;
        std::vector<double> stored, want;
        std::vector<double> want32 = {};  // where 32 bits round otherwise
    };
    const Case cases[] = {
        {"a turn west", {-370, -361, -360, -10}, {0, 350, 359, 350}},
        {"two turns either way", {-730, -1, 725, 1080}, {0, 5, 350, 359}},
        // In 64 bits -1e-7 is 359.9999999 (to 4 places 360).
        {"a hair west of 0", {-1e-7, 1, 359}, {1, 359, 360}, {0, 1, 359}},
    };
    for (const auto& c : cases) {
        for (const bool float32 : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", c.what, float32 ? "float32" : "float64"));
            Dataset g;
            std::vector<double> values;
            for (double lon : c.stored) values.push_back(lon);  // each cell holds its stored longitude
            if (float32) {
                g.set_coord("lon", Variable("lon", std::vector<float>(c.stored.begin(), c.stored.end())));
            } else {
                g.set_coord("lon", Variable("lon", c.stored));
            }
            g.set_data_var("O3", Variable("lon", values));
            g = u::normalize_longitude_to_0_360(g, "lon");
            const auto lon = g["lon"].to_doubles();
            const auto cell = g["O3"].to_doubles();
            ASSERT_EQ(lon.size(), c.stored.size());
            std::vector<double> rounded;
            for (std::size_t i = 0; i < lon.size(); ++i) {
                EXPECT_GE(lon[i], 0.0) << i;
                EXPECT_LT(lon[i], 360.0) << i;
                rounded.push_back(std::round(lon[i] * 1e4) / 1e4);
                // The cell moved with its longitude, by whole turns.
                const double turns = (lon[i] - cell[i]) / 360;
                EXPECT_NEAR(turns, std::round(turns), 1e-6) << lon[i] << " " << cell[i];
            }
            std::vector<double> want = float32 && !c.want32.empty() ? c.want32 : c.want;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(rounded, want);
        }
    }
    // Whole numbers likewise.
    Dataset g;
    g.set_coord("lon", Variable("lon", std::vector<std::int64_t>{-370, -725, 730, 10}));
    g = u::normalize_longitude_to_0_360(g, "lon");
    EXPECT_EQ(g["lon"].values<std::int64_t>(), (zem::Array<std::int64_t>{10, 10, 350, 355}));
}

// The longitude is found by the rule every reader of coordinates reads: a
// grid's longitude dimension, else the stations' longitude, named lon,
// longitude or Longitude or known by its standard_name or units alone.
TEST(Longitudes, FoundByNameOrAttributesInAGridAndAtStations) {
    for (const auto& n : zem_test::place_namings()) {
        SCOPED_TRACE(n.what);
        const std::string& name = n.lon;
        const Value& attrs = n.lon_attrs;
        // A grid from -10 to 10 east: moved into 0..360 and sorted, each
        // value still in its cell (value = the original longitude).
        Dataset g;
        g.set_coord(name, Variable(name, std::vector<double>{-10, -5, 0, 5, 10}, attrs));
        g.set_data_var("O3", Variable(name, std::vector<double>{-10, -5, 0, 5, 10}));
        g = u::normalize_longitude_to_0_360(g);
        EXPECT_EQ(g[name].to_doubles(), (std::vector<double>{0, 5, 10, 350, 355}));
        EXPECT_EQ(g["O3"].to_doubles(), (std::vector<double>{0, 5, 10, -10, -5}));
        // Stations along `station`: moved in place.
        Dataset st;
        st.set_coord(name, Variable("station", std::vector<double>{-3, 13}, attrs));
        st.set_data_var("O3", Variable("station", std::vector<double>{1, 2}));
        st = u::normalize_longitude_to_0_360(st);
        EXPECT_EQ(st[name].to_doubles(), (std::vector<double>{357, 13}));
    }
}

TEST(Transformation, KeepsDimsAndAttributes) {
    Variable v({"time", "station"}, {2, 2}, std::vector<std::int64_t>{1, 2, 3, 4}, Value{{"units", "kg/kg"}});
    const Variable m = u::apply_data_transformation(v, "Multiply", 1000.0);
    EXPECT_EQ(m.dims(), v.dims());
    EXPECT_EQ(m.attrs, v.attrs);
    EXPECT_EQ(m.to_doubles(), (std::vector<double>{1000, 2000, 3000, 4000}));
    Variable f("t", std::vector<double>{10.0, kNaN});
    EXPECT_EQ(u::apply_data_transformation(f, "sub", 273.0).number_at(0), -263.0);
    EXPECT_TRUE(std::isnan(u::apply_data_transformation(f, "/", 2.0).number_at(1)));
    EXPECT_EQ(u::apply_data_transformation(f, "add", 1.0).number_at(0), 11.0);
    EXPECT_THROW(u::apply_data_transformation(f, "^", 2.0), zem::ValueError);
    EXPECT_THROW(u::apply_data_transformation(Variable("t", std::vector<std::string>{"a"}), "*", 2.0),
                 zem::TypeError);
}

TEST(TimeUnits, DecodedAttributeMetadataOrNothing) {
    Dataset decoded;
    decoded.set_coord("time", Variable("time", std::vector<Timestamp>{ts(2020, 1, 1)}));
    EXPECT_EQ(u::get_time_units(decoded, "time"), "already_decoded");

    Dataset raw;
    raw.set_coord("time", Variable("time", std::vector<double>{0.0}, Value{{"units", "hours since 2020-01-01"}}));
    EXPECT_EQ(u::get_time_units(raw, "time"), "hours since 2020-01-01");

    Dataset csv;
    csv.set_coord("DATEON", Variable("DATEON", std::vector<double>{0.0}));
    csv.attrs["metadata"] = {{"units", {{"DATEON", "days since 2000-01-01"}}}, {"coords", Value::object()}};
    EXPECT_EQ(u::get_time_units(csv, "DATEON"), "days since 2000-01-01");
    EXPECT_EQ(u::get_time_units(csv, "time"), "");
}

TEST_F(MetadataLog, SummaryPrintAndCheck) {
    Dataset ds = grid_dataset();
    ds.set_coord("time", Variable("time", std::vector<double>{0.0, 48.0}, Value{{"units", "hours since 2020-01-01"}}));
    const Value s = u::summarize_model_data_dataset(ds, std::nullopt, "/data/m.nc", true);
    EXPECT_EQ(s["file"], "/data/m.nc");
    EXPECT_TRUE(s["data_type"].is_null());
    EXPECT_EQ(s["dims"]["lon"], 15);
    EXPECT_EQ(s["variables"]["O3"]["dims"], Value::array({"lat", "lon"}));
    EXPECT_EQ(s["coordinate_ranges"]["lon"], Value::array({-25.0, 45.0}));
    EXPECT_EQ(s["time_range"], Value::array({"2020-01-01 00:00:00", "2020-01-03 00:00:00"}));

    logs->clear();
    u::print_metadata(ds, "/data/m.nc", false);
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, zem::log::Level::info);
    EXPECT_NE(logs->messages()[0].find("/data/m.nc"), std::string::npos);
    logs->clear();
    EXPECT_TRUE(u::check_variable_exists(ds, "O3", "O3"));
    EXPECT_FALSE(u::check_variable_exists(ds, "go3", "O3"));
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_EQ(logs->entries()[0].level, zem::log::Level::warning);
    EXPECT_NE(logs->messages()[0].find("['O3']"), std::string::npos);
    logs->clear();
    u::summarize_observation_dataset(ds, "/obs/f.nc", true);
    EXPECT_TRUE(logs->has_message("  Time range: 2020-01-01 00:00:00 to 2020-01-03 00:00:00"));
}

TEST(Metadata, ExportFromManyThreadsIntoOneFolder) {
    const auto root = zem_test::scratch_dir("utils_export_metadata");
    const std::string meta_dir = (root / "runs" / "exp1" / "metadata").string() + "/";
    const Dataset ds = grid_dataset();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { u::export_metadata(ds, fmt::format("m{}.nc", i), meta_dir); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        const Value v = Value::parse(zem_test::read_file(fmt::format("{}m{}.nc.json", meta_dir, i)));
        EXPECT_EQ(v["file"], fmt::format("m{}.nc", i));
        EXPECT_EQ(v["dims"]["lat"], 2);
    }
    for (const char* bad : {"../x.nc", "", "a/b.nc", ".."}) {
        EXPECT_THROW(u::export_metadata(ds, bad, meta_dir), zem::ValueError) << bad;
    }
}

namespace {

// A column-model station file: (station, time) layout, station names
// padded with blanks, one station west of Greenwich, one outside Europe.
std::string write_station_file(const std::filesystem::path& dir) {
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0, 6, 12, 30},
                                  Value{{"units", "hours since 2020-01-01 00:00:00"}}));
    ds.set_data_var("lat", Variable("station", std::vector<double>{48.0, 52.0, -33.9}));
    ds.set_data_var("lon", Variable("station", std::vector<double>{-5.0, 13.4, 18.4}));
    ds.set_data_var("station_name", Variable("station", std::vector<std::string>{"FR01 ", "DE02", "ZA03"}));
    std::vector<double> o3;
    for (int s = 0; s < 3; ++s) {
        for (int t = 0; t < 4; ++t) o3.push_back(10 * s + t);
    }
    ds.set_data_var("go3", Variable({"station", "time"}, {3, 4}, o3, Value{{"units", "kg/kg"}}));
    const std::string path = (dir / "exp1_ver0d_20200101.nc").string();
    zem::write_netcdf(ds, path);
    return path;
}

}  // namespace

TEST(ModelSites, RegionAndPeriodCut) {
    const auto dir = zem_test::scratch_dir("utils_model_sites");
    const std::string path = write_station_file(dir);
    const auto ds = u::load_model_sites_to_dataframe({.files = {path},
                                                      .variable = "go3",
                                                      .region_bounds = std::vector<double>{35, 72, -25, 45},
                                                      .start_date = ts(2020, 1, 1),
                                                      .end_date = ts(2020, 1, 1),
                                                      .debug = true});
    ASSERT_TRUE(ds);
    EXPECT_EQ((*ds)["go3"].dims(), (std::vector<std::string>{"time", "station"}));
    EXPECT_EQ(ds->dim_size("time"), 3u);  // a midnight end date takes in the whole day
    EXPECT_EQ(ds->dim_size("station"), 2u);
    EXPECT_EQ((*ds)["lon"].to_doubles(), (std::vector<double>{355.0, 13.4}));
    EXPECT_EQ((*ds)["site_id"].values<OptString>(), (zem::Array<OptString>{"FR01", "DE02"}));
    EXPECT_EQ((*ds)["time"].values<zem::OptTime>()[2], ts(2020, 1, 1, 12));
    // time x station: (t=6h, DE02) held 10 * 1 + 1.
    EXPECT_EQ((*ds)["go3"].number_at(1 * 2 + 1), 11.0);
    EXPECT_EQ((*ds)["go3"].attrs["units"], "kg/kg");

    // A box across 0/360 keeps the station at 355 only.
    const auto wrap = u::load_model_sites_to_dataframe(
        {.files = {path}, .variable = "go3", .region_bounds = std::vector<double>{-90, 90, 350, 10}});
    ASSERT_TRUE(wrap);
    EXPECT_EQ(wrap->dim_size("station"), 1u);
    EXPECT_EQ(wrap->dim_size("time"), 4u);

    // Regions over every longitude (Globe, the polar ones) keep every
    // station of their latitudes.
    for (const auto& [bounds, stations] : {std::pair{std::vector<double>{-90, 90, -180, 180}, 3u},
                                           std::pair{std::vector<double>{-90, 0, -180, 180}, 1u},
                                           std::pair{std::vector<double>{40, 90, 0, 360}, 2u}}) {
        const auto all = u::load_model_sites_to_dataframe({.files = {path}, .variable = "go3", .region_bounds = bounds});
        ASSERT_TRUE(all) << bounds[0];
        EXPECT_EQ(all->dim_size("station"), stations) << bounds[0];
    }

    // Nothing left, a missing variable, bad bounds.
    EXPECT_FALSE(u::load_model_sites_to_dataframe(
        {.files = {path}, .variable = "go3", .region_bounds = std::vector<double>{60, 70, 100, 120}}));
    EXPECT_FALSE(u::load_model_sites_to_dataframe(
        {.files = {path}, .variable = "go3", .start_date = ts(2021, 1, 1), .end_date = ts(2021, 2, 1)}));
    EXPECT_THROW(u::load_model_sites_to_dataframe({.files = {path}, .variable = "no2"}), zem::KeyError);
    EXPECT_THROW(u::load_model_sites_to_dataframe(
                     {.files = {path}, .variable = "go3", .region_bounds = std::vector<double>{1, 2, 3}}),
                 zem::ValueError);
}

// The places of a column model's stations are found by the rule of a
// network's: named lat, latitude or Latitude, or known by their
// standard_name or units alone. Each station keeps its place, the one west
// of 0 moved to 355, and a region keeps the stations inside it.
TEST(ModelSites, StationPlacesByNameOrAttributes) {
    const auto dir = zem_test::scratch_dir("utils_model_sites_places");
    for (const auto& c : zem_test::place_namings()) {
        SCOPED_TRACE(c.what);
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0, 6}, Value{{"units", "hours since 2020-01-01"}}));
        ds.set_data_var(c.lat, Variable("station", std::vector<double>{48.0, 52.0, -33.9}, c.lat_attrs));
        ds.set_data_var(c.lon, Variable("station", std::vector<double>{-5.0, 13.4, 18.4}, c.lon_attrs));
        ds.set_data_var("station_name", Variable("station", std::vector<std::string>{"FR01", "DE02", "ZA03"}));
        ds.set_data_var("go3", Variable({"station", "time"}, {3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6},
                                        Value{{"units", "kg/kg"}}));
        const std::string path = (dir / "sites.nc").string();
        std::filesystem::remove(path);
        zem::write_netcdf(ds, path);
        const auto read = u::load_model_sites_to_dataframe(
            {.files = {path}, .variable = "go3", .region_bounds = std::vector<double>{35, 72, -25, 45}});
        EXPECT_TRUE(read);
        if (!read) continue;
        EXPECT_EQ((*read)["site_id"].values<OptString>(), (zem::Array<OptString>{"FR01", "DE02"}));
        EXPECT_EQ((*read)["lat"].to_doubles(), (std::vector<double>{48.0, 52.0}));
        EXPECT_EQ((*read)["lon"].to_doubles(), (std::vector<double>{355.0, 13.4}));
        // time x station: DE02 at 6h held 4.
        EXPECT_EQ((*read)["go3"].number_at(1 * 2 + 1), 4.0);
    }
}

// A column model's station without a name, and the stations of a file
// without names, are named as every station without an id: "S" and the
// position, never another station's name.
TEST(ModelSites, StationsWithoutANameTakeNoOtherStationsName) {
    const auto dir = zem_test::scratch_dir("utils_model_sites_ids");
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> names;  // none: no name variable
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"a blank name whose position names another station", std::vector<std::string>{"   ", "S000", "DE02"},
         {"S000_2", "S000", "DE02"}},
        {"no names", std::nullopt, {"S000", "S001", "S002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{0, 6}, Value{{"units", "hours since 2020-01-01"}}));
        ds.set_data_var("lat", Variable("station", std::vector<double>{48.0, 52.0, 50.0}));
        ds.set_data_var("lon", Variable("station", std::vector<double>{5.0, 13.4, 8.0}));
        if (c.names) ds.set_data_var("station_name", Variable("station", *c.names));
        ds.set_data_var("go3", Variable({"station", "time"}, {3, 2}, std::vector<double>{1, 2, 3, 4, 5, 6},
                                        Value{{"units", "kg/kg"}}));
        const std::string path = (dir / "sites.nc").string();
        std::filesystem::remove(path);
        zem::write_netcdf(ds, path);
        const auto read = u::load_model_sites_to_dataframe({.files = {path}, .variable = "go3"});
        ASSERT_TRUE(read);
        std::vector<std::string> ids;
        for (const auto& id : (*read)["site_id"].values<OptString>()) ids.push_back(id.value_or("<none>"));
        EXPECT_EQ(ids, c.ids);
    }
}
