// A gridded observation file through a whole run: whatever its latitude,
// longitude and level are named (lat and lon, latitude and longitude, or
// only a standard_name) and whatever its level is (pressures in Pa or hPa,
// model levels, a height counting upwards), each station reads its own grid
// cell at the level model_level asks for, else at the level nearest the
// ground, as the model's fields are read. Every expected value is worked
// out here from the file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

const std::vector<double> kLat = {40, 44, 48}, kLon = {0, 5, 10, 15};

struct Station {
    std::string id;
    double lat, lon;
    std::optional<std::size_t> row, column;  // its grid cell; none: outside the grid
};
// Two stations inside the grid, off its points, and one more than a grid
// step north of it.
const std::vector<Station> kStations = {
    {"S1", 44.3, 10.4, 1, 2}, {"S2", 47.6, 0.2, 2, 0}, {"FAR", 60.0, 10.0, std::nullopt, std::nullopt}};

// The observation at level position `l`, row `j` and column `k`, the same
// at every time: each cell and level its own value.
double obs_value(std::size_t l, std::size_t j, std::size_t k) {
    return 1 + 100.0 * static_cast<double>(l) + 10.0 * static_cast<double>(j) + static_cast<double>(k);
}

// How the file names its coordinates.
struct Horizontal {
    std::string name;
    std::string lat, lon;  // the dimension names
    Value lat_attrs, lon_attrs;
};

// The level of the file: its dimension, values and attributes, and the
// positions the station reads without model_level (the level nearest the
// ground) and with `asked`.
struct Level {
    std::string name;
    std::string dim;  // empty: a grid without level
    std::vector<double> values;
    Value attrs;
    std::size_t surface = 0;
    double asked = 0;
    std::size_t asked_at = 0;
    bool every_naming = false;  // also read with the other namings of the horizontal
};

void write_obs(const fs::path& file, const Horizontal& h, const Level& lev) {
    Dataset ds;
    ds.set_coord("time", Variable("time", std::vector<double>{0, 12}, Value{{"units", "hours since 2024-01-01"}}));
    ds.set_coord(h.lat, Variable(h.lat, kLat, h.lat_attrs));
    ds.set_coord(h.lon, Variable(h.lon, kLon, h.lon_attrs));
    const std::size_t levels = lev.dim.empty() ? 1 : lev.values.size();
    std::vector<double> values;
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t l = 0; l < levels; ++l)
            for (std::size_t j = 0; j < kLat.size(); ++j)
                for (std::size_t k = 0; k < kLon.size(); ++k) values.push_back(obs_value(l, j, k));
    if (lev.dim.empty()) {
        ds.set_data_var("ozone", Variable({"time", h.lat, h.lon}, {2, kLat.size(), kLon.size()}, values,
                                          Value{{"units", "ppb"}}));
    } else {
        ds.set_coord(lev.dim, Variable(lev.dim, lev.values, lev.attrs));
        ds.set_data_var("ozone", Variable({"time", lev.dim, h.lat, h.lon}, {2, levels, kLat.size(), kLon.size()},
                                          values, Value{{"units", "ppb"}}));
    }
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The model: 30 ppb everywhere, hourly over the day.
void write_model(const fs::path& dir) {
    std::vector<double> hours;
    for (int h = 0; h < 24; ++h) hours.push_back(h);
    std::vector<float> values(hours.size() * kLat.size() * kLon.size(), 30.0f);
    Dataset ds;
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-01-01 00:00:00"}}));
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {hours.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(dir / "exp1");
    zem::write_netcdf(ds, (dir / "exp1" / "exp1_20240101-20240101_go3.nc").string());
}

// The observations' station series of a run: station -> its value on the
// day (rows without a value left out).
std::map<std::string, double> station_values(const fs::path& out) {
    const auto files = zem_test::files_matching(out, "run_ebas_EU_O3_", ".csv");
    std::map<std::string, double> got;
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files under " << out;
        return got;
    }
    const auto c = zem_test::columns_of(files.front());
    for (const auto& [id, i] : zem_test::rows_with_value(c, "O3")) got[id] = std::stod(c.at("O3")[i]);
    return got;
}

}  // namespace

TEST(GriddedObservations, EachStationReadsItsCellAtTheLevelAskedOrNearestTheGround) {
    const Value north{{"units", "degrees_north"}}, east{{"units", "degrees_east"}};
    const std::vector<Horizontal> horizontals = {
        {"lat and lon", "lat", "lon", north, east},
        {"latitude and longitude", "latitude", "longitude", north, east},
        {"standard_name only", "y", "x", Value{{"standard_name", "latitude"}}, Value{{"standard_name", "longitude"}}},
    };
    // Pressures are highest at the ground; model levels count from the top
    // (the last is the ground); a height counts upwards. model_level is
    // given in hPa for pressures stored in Pa.
    const std::vector<Level> levels = {
        {"no level", "", {}, Value::object(), 0, 0, 0, true},
        {"plev in Pa", "plev", {100000, 85000, 50000}, Value{{"units", "Pa"}}, 0, 850, 1, true},
        {"plev in hPa", "plev", {500, 850, 1000}, Value{{"units", "hPa"}}, 2, 500, 0},
        {"lev of model levels", "lev", {1, 2, 3, 4}, Value::object(), 3, 2, 1},
        {"level in hPa", "level", {850, 925, 1000}, Value{{"units", "hPa"}}, 2, 925, 1},
        {"height in m", "height", {1000, 100, 10}, Value{{"units", "m"}}, 2, 1000, 0},
        {"isobaricInhPa", "isobaricInhPa", {1000, 500}, Value::object(), 0, 500, 1},
        {"air_pressure by standard_name", "p", {100000, 85000, 50000}, Value{{"standard_name", "air_pressure"}}, 0,
         850, 1, true},
    };
    const fs::path dir = zem_test::scratch_dir("gridded_obs");
    write_model(dir / "mod");
    zem_test::write_station_file(dir / "stations.csv", kStations);
    std::size_t n = 0;
    for (const Horizontal& h : horizontals) {
        for (const Level& lev : levels) {
            // Every level with lat and lon; the other namings with a few.
            if (h.lat != "lat" && !lev.every_naming) continue;
            for (const bool asked : {false, true}) {
                if (asked && lev.dim.empty()) continue;
                SCOPED_TRACE(fmt::format("{}, {}, {}", h.name, lev.name,
                                         asked ? fmt::format("model_level {}", lev.asked) : "no model_level"));
                const fs::path run = dir / fmt::format("run{}", n++);
                write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", h, lev);
                // The model and the stations are every run's; the observations its own.
                Value config = zem_test::archive_config(dir, {{"obs_path", (run / "obs").string()},
                                                              {"start_date", "2024-01-01"},
                                                              {"end_date", "2024-01-01"},
                                                              {"processing_steps", "bias_map"}});
                if (asked) config["model_level"] = lev.asked;
                const zem_test::WholeRun r = zem_test::whole_run(run / "out", config);
                EXPECT_EQ(r.status, 0) << r.err << r.log;
                const std::size_t l = asked ? lev.asked_at : lev.surface;
                std::map<std::string, double> want;
                for (const Station& s : kStations) {
                    if (s.row) want[s.id] = obs_value(l, *s.row, *s.column);
                }
                EXPECT_EQ(station_values(run / "out"), want) << r.log;
                EXPECT_EQ(zem_test::count_lines_with(r.log, "Could not"), 0u) << r.log;
            }
        }
    }
}

// Without a station file, the stations of a gridded observation file are
// its grid points inside the region, each with its own cell's value at the
// level nearest the ground.
TEST(GriddedObservations, WithoutAStationFileEveryGridPointIsAStation) {
    const fs::path dir = zem_test::scratch_dir("gridded_obs_points");
    const Level plev{"plev in hPa", "plev", {500, 850, 1000}, Value{{"units", "hPa"}}, 2, 500, 0};
    const Horizontal named{"latitude and longitude", "latitude", "longitude", Value{{"units", "degrees_north"}},
                           Value{{"units", "degrees_east"}}};
    write_obs(dir / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", named, plev);
    Value config{{"var_spec", "O3|go3|O3|ppb"},
                 {"obs_path", (dir / "obs").string()},
                 {"obs_type", "ebas"},
                 {"obs_dataset_version", "latest"},
                 {"use_mod", false},
                 {"use_collocation", false},
                 {"start_date", "2024-01-01"},
                 {"end_date", "2024-01-01"},
                 {"plot_region", "EU"},
                 {"time_average", "daily"},
                 {"show_station_timeseries_obs", true},
                 {"show_station_map", false},
                 {"save_data_format", "csv"},
                 {"processing_steps", ""},
                 {"dpi", 10}};
    const zem_test::WholeRun r = zem_test::whole_run(dir / "out", config);
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    // Every point of the grid lies in Europe: each its own value.
    const auto files = zem_test::files_matching(dir / "out", "run_ebas_EU_O3_", ".csv");
    ASSERT_EQ(files.size(), 1u) << r.log;
    auto c = zem_test::columns_of(files.front());
    std::multiset<double> got, want;
    for (const auto& v : c["O3"]) got.insert(std::stod(v));
    for (std::size_t j = 0; j < kLat.size(); ++j)
        for (std::size_t k = 0; k < kLon.size(); ++k) want.insert(obs_value(plev.surface, j, k));
    EXPECT_EQ(got, want) << r.log;
}
