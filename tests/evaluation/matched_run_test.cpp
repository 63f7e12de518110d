// The matched-data files and observation-model pair tables of a run, on an
// archive whose values are known: the records of a time average (one per
// station and period, with its mean and count) and the level they are read
// at.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/data/table.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::count_lines_with;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// exp1's field at every grid point, per time step (6-hourly, two days) at
// the surface (1000 hPa); each level above adds its offset. One step is
// missing everywhere.
const std::vector<double> kModelSteps = {10, 20, 30, 40, 50, 60, kNaN, 80};
const std::map<double, double> kLevelOffset = {{100000, 0}, {85000, 100}, {70000, 200}, {50000, 300}};

// The observations per station and day (hourly); ZS0001 misses one hour
// of the second day.
const std::map<std::string, std::vector<double>> kObsDays = {{"ZS0001", {20, 30}}, {"ZS0002", {40, 50}}};

// Two stations over two days, with known values: the observations as
// kObsDays, exp1's field as kModelSteps (the same at every grid point), in
// one file per day. exp2 keeps the sample's values. The run names no target
// unit ("O3|go3|O3"): the collocated file, the matched records and the
// pair tables take the observations' (ug/m3), the model's kg/kg times
// kUgM3PerKgKg. Returns the run configuration.
// ug/m3 of 1 kg/kg: dry air at 20 degrees C and 1013.25 hPa, in ug/m3.
const double kUgM3PerKgKg = 101325.0 * 28.9647e-3 / (8.314462618 * 293.15) * 1e9;

Value known_values_archive(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 2;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});

    for (int day = 1; day <= 2; ++day) {
        const fs::path p = dir / "obs" / "ebas" / "latest" / "2024" / ("ebas_ozone_2024010" + std::to_string(day) + ".nc");
        zem::Dataset ds = zem::open_netcdf(p.string(), false);
        const zem::Variable& ozone = ds["ozone"];
        EXPECT_EQ(ozone.dims(), (std::vector<std::string>{"station", "time"}));
        const std::size_t hours = ozone.dim_size("time");
        EXPECT_EQ(hours, 24u);
        std::vector<float> values(ozone.size());
        for (std::size_t s = 0; s < ozone.dim_size("station"); ++s) {
            const std::string id = ds["site_id"].string_at(s);
            for (std::size_t h = 0; h < hours; ++h) {
                const bool gap = id == "ZS0001" && day == 2 && h == 5;
                values[s * hours + h] = gap ? std::numeric_limits<float>::quiet_NaN()
                                            : static_cast<float>(kObsDays.at(id)[day - 1]);
            }
        }
        zem::Variable v = ozone;
        v.set_data(std::move(values));
        ds.set_data_var("ozone", std::move(v));
        zem::write_netcdf(ds, p.string());
    }

    const fs::path whole = dir / "mod" / "exp1" / "exp1_20240101-20240102_go3.nc";
    zem::Dataset ds = zem::open_netcdf(whole.string(), false);
    EXPECT_EQ(ds["time"].to_doubles(), (std::vector<double>{0, 6, 12, 18, 24, 30, 36, 42}));
    const std::vector<double> plev = ds["plev"].to_doubles();
    zem::Variable field = ds["go3"];
    EXPECT_EQ(field.dims(), (std::vector<std::string>{"time", "plev", "lat", "lon"}));
    const std::size_t points = field.dim_size("lat") * field.dim_size("lon");
    std::vector<float> values;
    for (std::size_t t = 0; t < kModelSteps.size(); ++t) {
        for (double p : plev) values.insert(values.end(), points, static_cast<float>(kModelSteps[t] + kLevelOffset.at(p)));
    }
    field.set_data(std::move(values));
    ds.set_data_var("go3", std::move(field));
    fs::remove(whole);
    for (const auto& [day, positions] : std::vector<std::pair<std::string, std::vector<std::size_t>>>{
             {"20240101", {0, 1, 2, 3}}, {"20240102", {4, 5, 6, 7}}}) {
        zem::write_netcdf(ds.isel("time", positions),
                          (dir / "mod" / "exp1" / ("exp1_" + day + "-" + day + "_go3.nc")).string());
    }

    Value config = Value::parse(zem_test::read_file(config_path));
    config["var_spec"] = "O3|go3|O3";
    config["show_station_map"] = false;
    config["processing_steps"] = "taylor";
    return config;
}

// The run of `config` with its output under `out`; its log.
std::string run(Value config, const fs::path& out, int expected_status = 0) {
    const zem_test::WholeRun r = zem_test::whole_run(out, std::move(config), "sample");
    EXPECT_EQ(r.status, expected_status) << r.log;
    return r.log;
}

// A matched-data file or pair table, CSV or NetCDF, as a table (a pair
// table's CSV names its units in a line before the header).
zem::Table read_table(const fs::path& p) {
    if (p.extension() == ".csv") return zem::io::read_data((p.parent_path() / p.stem()).string(), "csv").table;
    return zem::open_netcdf(p.string()).to_table();
}

// The rows of `t` per station: column `col`'s value.
std::map<std::string, std::vector<double>> per_station(const zem::Table& t, const std::string& col) {
    std::map<std::string, std::vector<double>> out;
    const std::vector<double> values = t[col].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) out[t["station_id"].text(i)].push_back(values[i]);
    return out;
}

// The values of `col` per station (column `id`) and day ("2024-01-02").
std::map<std::pair<std::string, std::string>, double> by_station_and_day(const zem::Table& t, const std::string& id,
                                                                         const std::string& col) {
    std::map<std::pair<std::string, std::string>, double> out;
    const std::vector<double> values = t[col].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) out[{t[id].text(i), t["time"].text(i).substr(0, 10)}] = values[i];
    return out;
}

// exp1's tables of a daily run into `out` over `period`
// ("20240101-20240102"): its station series (in the model's unit), its
// matched records and its pair table (in the collocated file's), each with
// its station and value columns and the factor from the model's unit.
struct Exp1Values {
    std::string column;
    std::map<std::pair<std::string, std::string>, double> by_station_and_day;
    double factor;
};
std::vector<Exp1Values> exp1_values(const fs::path& out, const std::string& period) {
    const zem::Table series =
        zem::io::read_data((out / ("sample_ifs_EU_O3_" + period + "_daily_mod_exp1")).string(), "csv").table;
    const zem::Table matched = read_table(out / "sample_EU_O3_daily_matched_exp1.csv");
    const zem::Table pairs = read_table(out / "sample_EU_O3_daily_obs_mod_exp1.csv");
    return {{"O3", by_station_and_day(series, "site_id", "O3"), 1.0},
            {"O3", by_station_and_day(matched, "station_id", "O3"), kUgM3PerKgKg},
            {"O3_mod", by_station_and_day(pairs, "station_id", "O3_mod"), kUgM3PerKgKg}};
}

}  // namespace

// "mean": one matched record per station for the whole period, its mean and
// the number of values it is over (the observations' hours, the model
// field's steps at the station's grid point, both model files), and one
// pair row per station; the same with NetCDF tables.
TEST(MatchedRun, MeanGivesOneRecordPerStationWithItsMeanAndCount) {
    const fs::path dir = zem_test::scratch_dir("matched_run_mean");
    Value config = known_values_archive(dir / "archive");
    config["time_average"] = "mean";
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    // By hand: ZS0001 24 hours of 20 and 23 of 30; ZS0002 24 of 40 and 24
    // of 50; the model 10 + 20 + 30 + 40 + 50 + 60 + 80 over 7 steps. The
    // pair table compares the model with the observations of the hours it
    // holds: its 6-hour step of 12:00 on 2 January is missing, so the hours
    // 12:00 to 17:00 of that day are left out (ZS0001 17 hours of 30, ZS0002
    // 18 of 50).
    const std::map<std::string, std::pair<double, double>> obs = {{"ZS0001", {(24 * 20 + 23 * 30) / 47.0, 47}},
                                                                  {"ZS0002", {45, 48}}};
    const std::map<std::string, std::pair<double, double>> held = {{"ZS0001", {(24 * 20 + 17 * 30) / 41.0, 41}},
                                                                   {"ZS0002", {(24 * 40 + 18 * 50) / 42.0, 42}}};
    const std::pair<double, double> model = {290 / 7.0, 7};
    for (const std::string format : {"csv", "nc"}) {
        SCOPED_TRACE(format);
        config["save_data_format"] = format;
        const fs::path out = dir / format;
        const std::string log = run(config, out);
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;

        const zem::Table matched_obs = read_table(out / ("sample_EU_O3_mean_matched_obs." + format));
        const zem::Table matched_mod = read_table(out / ("sample_EU_O3_mean_matched_exp1." + format));
        const zem::Table pairs = read_table(out / ("sample_EU_O3_mean_obs_mod_exp1." + format));
        ASSERT_EQ(matched_obs.num_rows(), 2u);
        ASSERT_EQ(matched_mod.num_rows(), 2u);
        ASSERT_EQ(pairs.num_rows(), 2u);
        for (const auto& [id, expected] : obs) {
            SCOPED_TRACE(id);
            EXPECT_NEAR(per_station(matched_obs, "O3")[id].at(0), expected.first, 1e-9);
            EXPECT_EQ(per_station(matched_obs, "n_valid")[id].at(0), expected.second);
            EXPECT_NEAR(per_station(matched_mod, "O3")[id].at(0), model.first * kUgM3PerKgKg,
                        1e-9 * model.first * kUgM3PerKgKg);
            EXPECT_EQ(per_station(matched_mod, "n_valid")[id].at(0), model.second);
            EXPECT_NEAR(per_station(pairs, "O3_obs")[id].at(0), held.at(id).first, 1e-9);
            EXPECT_EQ(per_station(pairs, "n_valid_obs")[id].at(0), held.at(id).second);
            EXPECT_NEAR(per_station(pairs, "O3_mod")[id].at(0), model.first * kUgM3PerKgKg,
                        1e-9 * model.first * kUgM3PerKgKg);
            EXPECT_EQ(per_station(pairs, "n_valid_mod")[id].at(0), model.second);
        }
    }
}

// Every table takes the level `model_level` asks: the experiment's station
// series, the matched records and the pair table (daily means of exp1's
// field there, the latter two in the collocated file's unit) and the
// collocated file (the series in that unit); a
// level beyond the coordinate's
// values is read at the nearest one, named in one warning for both
// experiments. Whichever way the files are read (file by file, or all at
// once for a uniform time grid).
TEST(MatchedRun, EveryTableTakesTheLevelAsked) {
    const fs::path dir = zem_test::scratch_dir("matched_run_level");
    const Value config = known_values_archive(dir / "archive");
    struct Case {
        std::string name;
        Value level;
        bool at_once;
        double offset;        // of the level read
        std::string warning;  // the one warning expected, if any
    };
    const std::string outside = "model_level 1050 lies outside the levels of 'plev' (50000 Pa to 100000 Pa): the "
                                "nearest level, 100000 Pa, is read in its place";
    const std::vector<Case> cases = {
        {"surface", Value(), false, 0, ""},     {"700", Value(700), false, 200, ""},
        {"700_at_once", Value(700), true, 200, ""}, {"850_text", Value("850"), false, 100, ""},
        {"1050", Value(1050), false, 0, outside},  {"1050_at_once", Value(1050), true, 0, outside},
    };
    // Daily means of the field at the surface, by hand.
    const std::vector<double> days = {(10 + 20 + 30 + 40) / 4.0, (50 + 60 + 80) / 3.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value cfg = config;
        if (!c.level.is_null()) cfg["model_level"] = c.level;
        cfg["use_uniform_time_grid"] = c.at_once;
        const fs::path out = dir / c.name;
        const std::string log = run(cfg, out);
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        EXPECT_EQ(count_lines_with(log, "lies outside the levels"), c.warning.empty() ? 0u : 1u) << log;
        if (!c.warning.empty()) {
            EXPECT_EQ(count_lines_with(log, "WARNING: " + c.warning), 1u) << log;
        }

        const zem::Table series =
            zem::io::read_data((out / "sample_ifs_EU_O3_20240101-20240102_daily_mod_exp1").string(), "csv").table;
        const zem::Table collocated =
            zem::io::read_data((out / "sample_ifs_ebas_EU_O3_20240101-20240102_daily_ebas_exp1_exp2").string(), "csv")
                .table;
        // The series in the model's unit, the matched records and the pair
        // table in the collocated file's.
        for (const auto& [column, values, factor] : exp1_values(out, "20240101-20240102")) {
            ASSERT_EQ(values.size(), 4u) << column;  // two stations, two days
            for (const auto& [key, value] : values) {
                const std::size_t day = key.second == "2024-01-02" ? 1 : 0;
                EXPECT_NEAR(value / factor, days[day] + c.offset, 1e-4)
                    << column << " " << key.first << " " << key.second;
            }
        }
        // The collocated file holds the station series in the observations'
        // unit: one factor for every row.
        const auto in_series = by_station_and_day(series, "site_id", "O3");
        const auto in_collocated = by_station_and_day(collocated, "site_id", "O3_exp1");
        ASSERT_EQ(in_collocated.size(), 4u);
        const double factor = in_collocated.begin()->second / in_series.begin()->second;
        for (const auto& [key, value] : in_collocated) {
            EXPECT_NEAR(value / in_series.at(key), factor, 1e-9 * factor) << key.first << " " << key.second;
        }
    }
}

// A model file's coordinates are read by their names and CF attributes, the
// same way by every table: a level named `lev` (standard_name air_pressure,
// units Pa), latitudes and longitudes named `latitude` and `longitude`, or
// coordinates named otherwise that say what they are (units degrees_north,
// degrees_east, axis Z) give the series, the matched records and the pair
// table of the level asked, as the sample's plev, lat and lon do; a height
// in m is a level whose surface is its smallest value (the field's 50000,
// read as m: offset 300). A dimension the files do not say is a level (a
// depth in m) is refused by the station step and the matched records,
// naming what keeps it from being one, rather than averaged over: no
// matched file and no pair table of that experiment.
TEST(MatchedRun, EveryTableReadsTheCoordinatesByNameAndAttributes) {
    const fs::path dir = zem_test::scratch_dir("matched_run_coordinates");
    struct Rename {
        std::string from, to;
        Value attrs;  // null: as they are
    };
    struct Case {
        std::string name;
        std::vector<Rename> renames;
        Value level;
        double offset;  // of the level read; NaN: refused
        std::string station_error, matched_error;  // what a refusal says
    };
    const std::string no_horizontal =
        "the field go3 has the dimensions (time, plev, y, x) and no latitude dimension (lat, latitude, Latitude or "
        "LATITUDE, or a coordinate with standard_name 'latitude', units 'degrees_north' or axis 'Y') and no "
        "longitude dimension (lon, longitude, Longitude or LONGITUDE, or a coordinate with standard_name "
        "'longitude', units 'degrees_east' or axis 'X')";
    const std::string depths = "the field go3 has the dimensions (time, depth, lat, lon), and 'depth' is no ";
    const std::string why_depth = "('depth': its units 'm' are a length and its 'positive' is 'down', not 'up': a "
                                  "depth, not a height above the ground)";
    const Value pa_axis{{"axis", "Z"}, {"positive", "down"}, {"units", "Pa"}};
    const std::vector<Case> cases = {
        {"lev", {{"plev", "lev", Value()}}, Value(), 0, "", ""},
        {"lev_700", {{"plev", "lev", Value()}}, Value(700), 200, "", ""},
        {"latitude", {{"lat", "latitude", Value()}, {"lon", "longitude", Value()}}, Value(), 0, "", ""},
        {"attributes",
         {{"plev", "p", pa_axis},
          {"lat", "y", Value{{"units", "degrees_north"}}},
          {"lon", "x", Value{{"units", "degrees_east"}}}},
         Value(850),
         100,
         "",
         ""},
        {"height", {{"plev", "height", Value{{"units", "m"}, {"standard_name", "height"}}}}, Value(), 300, "", ""},
        {"depth", {{"plev", "depth", Value{{"units", "m"}, {"positive", "down"}}}}, Value(), kNaN,
         depths + "latitude, longitude or level: a series at a station would hold 16 values for 4 time steps " +
             why_depth,
         depths + "time, latitude, longitude or level: a matched record would average over it " + why_depth},
        {"no latitude", {{"lat", "y", Value::object()}, {"lon", "x", Value::object()}}, Value(), kNaN, no_horizontal,
         no_horizontal},
    };
    const std::vector<double> days = {(10 + 20 + 30 + 40) / 4.0, (50 + 60 + 80) / 3.0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = known_values_archive(dir / c.name / "archive");
        for (const auto& entry : fs::directory_iterator(dir / c.name / "archive" / "mod" / "exp1")) {
            zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
            for (const auto& r : c.renames) {
                ds = std::move(ds).rename({{r.from, r.to}});
                if (r.attrs.is_null()) continue;
                zem::Variable coord = ds[r.to];
                coord.attrs = r.attrs;
                ds.set_coord(r.to, std::move(coord));
            }
            zem::write_netcdf(ds, entry.path().string());
        }
        if (!c.level.is_null()) config["model_level"] = c.level;
        const fs::path out = dir / c.name / "out";
        const bool refused = std::isnan(c.offset);
        const std::string log = run(config, out, refused ? 1 : 0);
        if (refused) {
            EXPECT_EQ(count_lines_with(log, "ERROR in process_station_variable (exp1): experiment exp1 gives no value "
                                            "of O3 at any of the 2 station(s): exp1_20240101-20240101_go3.nc: " +
                                                c.station_error),
                      1u)
                << log;
            EXPECT_EQ(count_lines_with(log, "ERROR in save_matched_data (exp1): " + c.matched_error), 1u) << log;
            // Said by the steps, not once per station.
            EXPECT_EQ(count_lines_with(log, "Failed to extract gridded timeseries"), 0u) << log;
            EXPECT_FALSE(fs::exists(out / "sample_EU_O3_daily_matched_exp1.csv"));
            EXPECT_FALSE(fs::exists(out / "sample_EU_O3_daily_obs_mod_exp1.csv"));
            EXPECT_TRUE(fs::exists(out / "sample_EU_O3_daily_obs_mod_exp2.csv"));
            continue;
        }
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        for (const auto& [column, values, factor] : exp1_values(out, "20240101-20240102")) {
            ASSERT_EQ(values.size(), 4u) << column;
            for (const auto& [key, value] : values) {
                const std::size_t day = key.second == "2024-01-02" ? 1 : 0;
                EXPECT_NEAR(value / factor, days[day] + c.offset, 1e-4)
                    << column << " " << key.first << " " << key.second;
            }
        }
    }
}

// The README's model file, written from its CDL with ncgen, read by a run:
// exp1's station series, matched records and pair table hold its surface
// (4e-08 and 6e-08 kg/kg, a daily mean of 5e-08), or with model_level 850
// the level above (9e-08 and 1e-07), and the surface maps are drawn.
TEST(MatchedRun, TheReadmeModelFileIsReadByEveryStep) {
    const fs::path dir = zem_test::scratch_dir("matched_run_readme");
    Value config = known_values_archive(dir / "archive");
    const std::string readme = zem_test::read_file(fs::path(ZEM_SOURCE_DIR) / "README.md");
    const auto heading = readme.find("\n## Coordinates of model files\n");
    ASSERT_NE(heading, std::string::npos);
    const auto open = readme.find("\n```cdl\n", heading);
    ASSERT_NE(open, std::string::npos);
    const auto close = readme.find("\n```\n", open + 1);
    ASSERT_NE(close, std::string::npos);
    std::ofstream(dir / "exp1.cdl") << readme.substr(open + 8, close + 1 - (open + 8));
    const fs::path exp1 = dir / "archive" / "mod" / "exp1";
    fs::remove_all(exp1);
    fs::create_directories(exp1);
    const std::string ncgen = "ncgen -o '" + (exp1 / "exp1_20240101-20240101_go3.nc").string() + "' '" +
                              (dir / "exp1.cdl").string() + "'";
    ASSERT_EQ(std::system(ncgen.c_str()), 0) << ncgen;
    config["start_date"] = "2024-01-01";
    config["end_date"] = "2024-01-01";
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    config["processing_steps"] = "surface_map,taylor";
    for (const auto& [level, mean] : std::vector<std::pair<Value, double>>{{Value(), 5e-08}, {Value(850), 9.5e-08}}) {
        SCOPED_TRACE(level.dump());
        Value cfg = config;
        if (!level.is_null()) cfg["model_level"] = level;
        const fs::path out = dir / (level.is_null() ? "surface" : "850");
        const std::string log = run(cfg, out);
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        for (const auto& [column, values, factor] : exp1_values(out, "20240101-20240101")) {
            ASSERT_EQ(values.size(), 2u) << column;  // two stations, one day
            for (const auto& [key, value] : values) EXPECT_NEAR(value / factor, mean, 1e-12) << column << " " << key.first;
        }
    }
}

// A weekly, monthly or annual mean is stamped at the end of its period in
// every table of the run: the station series, the collocated file, the
// matched files and the pair table. The two days of the archive (Monday 1
// and Tuesday 2 January 2024) lie in the week that ends on Sunday 7
// January, the month that ends on 31 January and the year that ends on 31
// December; each table holds one row per station, stamped so.
TEST(MatchedRun, AveragesAreStampedAtTheEndOfTheirPeriodInEveryTable) {
    const fs::path dir = zem_test::scratch_dir("matched_run_stamps");
    Value config = known_values_archive(dir / "archive");
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    // By hand, as for "mean": the two days pooled, the observations of the
    // hours the model holds (not 12:00 to 17:00 of 2 January, its missing step).
    const std::map<std::string, double> obs = {{"ZS0001", (24 * 20 + 17 * 30) / 41.0},
                                               {"ZS0002", (24 * 40 + 18 * 50) / 42.0}};
    const double model = 290 / 7.0 * kUgM3PerKgKg;
    for (const auto& [tavg, stamp] : std::vector<std::pair<std::string, std::string>>{
             {"weekly", "2024-01-07"}, {"monthly", "2024-01-31"}, {"annual", "2024-12-31"}}) {
        SCOPED_TRACE(tavg);
        Value cfg = config;
        cfg["time_average"] = tavg;
        const fs::path out = dir / tavg;
        const std::string log = run(cfg, out);
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        const std::string period = "20240101-20240102_" + tavg;
        const std::vector<std::pair<std::string, zem::Table>> tables = {
            {"obs series", zem::io::read_data((out / ("sample_ebas_EU_O3_" + period)).string(), "csv").table},
            {"exp1 series", zem::io::read_data((out / ("sample_ifs_EU_O3_" + period + "_mod_exp1")).string(), "csv").table},
            {"collocated",
             zem::io::read_data((out / ("sample_ifs_ebas_EU_O3_" + period + "_ebas_exp1")).string(), "csv").table},
            {"matched obs", read_table(out / ("sample_EU_O3_" + tavg + "_matched_obs.csv"))},
            {"matched exp1", read_table(out / ("sample_EU_O3_" + tavg + "_matched_exp1.csv"))},
            {"pairs", read_table(out / ("sample_EU_O3_" + tavg + "_obs_mod_exp1.csv"))},
        };
        for (const auto& [name, t] : tables) {
            SCOPED_TRACE(name);
            ASSERT_EQ(t.num_rows(), 2u);
            for (std::size_t i = 0; i < t.num_rows(); ++i) EXPECT_EQ(t["time"].text(i).substr(0, 10), stamp);
        }
        const zem::Table& pairs = tables.back().second;
        for (const auto& [id, value] : obs) {
            SCOPED_TRACE(id);
            EXPECT_NEAR(per_station(pairs, "O3_obs")[id].at(0), value, 1e-9);
            EXPECT_NEAR(per_station(pairs, "O3_mod")[id].at(0), model, 1e-9 * model);
        }
    }
}

// Two files of an experiment that share a valid time: the second day's file
// also holds 18:00 of the first day, 100 above the first file's 40. The
// matched file and the pair table take it once, with the first file's
// value, as the station series do: the first day's daily record is
// (10 + 20 + 30 + 40) / 4 over 4 values, the second day's (50 + 60 + 80) / 3
// over 3; hourly ("raw"), 18:00 of the first day is 40 over 1 value. Whichever
// way the files are read: file by file, in parts (the sections read every
// level), all at once (a uniform time grid).
TEST(MatchedRun, ValidTimesHeldByTwoFilesAreTakenOnceWithTheFirstFilesValues) {
    const fs::path dir = zem_test::scratch_dir("matched_run_repeats");
    Value config = known_values_archive(dir / "archive");
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    const fs::path second = dir / "archive" / "mod" / "exp1" / "exp1_20240102-20240102_go3.nc";
    {
        const zem::Dataset first =
            zem::open_netcdf((dir / "archive" / "mod" / "exp1" / "exp1_20240101-20240101_go3.nc").string(), false);
        const zem::Dataset later = zem::open_netcdf(second.string(), false);
        zem::Dataset shared = first.isel("time", std::vector<std::size_t>{3});
        zem::Variable field = shared["go3"];
        std::vector<double> values = field.to_doubles();
        for (double& v : values) v += 100;
        field.set_data(std::vector<float>(values.begin(), values.end()));
        shared.set_data_var("go3", std::move(field));
        zem::write_netcdf(zem::Dataset::concat({shared, later}, "time"), second.string());
    }
    struct Case {
        std::string name, tavg;
        bool grid;
        std::string steps;
        // Per day (or hour, "2024-01-01 18"), the model value and n_valid.
        std::map<std::string, std::pair<double, double>> expected;
    };
    const std::map<std::string, std::pair<double, double>> daily = {{"2024-01-01", {25, 4}},
                                                                    {"2024-01-02", {190 / 3.0, 3}}};
    const std::map<std::string, std::pair<double, double>> raw = {{"2024-01-01 18", {40, 1}},
                                                                  {"2024-01-02 00", {50, 1}}};
    const std::vector<Case> cases = {
        {"files", "daily", false, "taylor", daily},  {"parts", "daily", false, "zonal", daily},
        {"grid", "daily", true, "taylor", daily},    {"files_raw", "raw", false, "taylor", raw},
        {"parts_raw", "raw", false, "zonal", raw},   {"grid_raw", "raw", true, "taylor", raw},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value cfg = config;
        cfg["time_average"] = c.tavg;
        cfg["use_uniform_time_grid"] = c.grid;
        cfg["processing_steps"] = c.steps;
        const fs::path out = dir / c.name;
        const std::string log = run(cfg, out);
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        EXPECT_EQ(count_lines_with(log, "1 valid time is given values by more than one file"), 1u) << log;
        const zem::Table matched = read_table(out / ("sample_EU_O3_" + c.tavg + "_matched_exp1.csv"));
        const zem::Table pairs = read_table(out / ("sample_EU_O3_" + c.tavg + "_obs_mod_exp1.csv"));
        for (const auto& [t, value_col, count_col] :
             {std::tuple{&matched, "O3", "n_valid"}, std::tuple{&pairs, "O3_mod", "n_valid_mod"}}) {
            SCOPED_TRACE(value_col);
            const std::vector<double> values = (*t)[value_col].to_doubles();
            const std::vector<double> counts = (*t)[count_col].to_doubles();
            std::size_t found = 0;
            for (std::size_t i = 0; i < t->num_rows(); ++i) {
                const std::string when = (*t)["time"].text(i).substr(0, c.tavg == "raw" ? 13 : 10);
                const auto it = c.expected.find(when);
                if (it == c.expected.end()) continue;
                ++found;
                EXPECT_NEAR(values[i] / kUgM3PerKgKg, it->second.first, 1e-4) << when;
                EXPECT_EQ(counts[i], it->second.second) << when;
            }
            EXPECT_EQ(found, 2 * c.expected.size());  // two stations
        }
    }
}

namespace {

// A station of the box runs, and the grid point of the cell whose value its
// matched record and pair-table row hold (none: it has no such rows).
struct BoxStation {
    std::string id;
    double lat, lon;
    std::optional<std::pair<double, double>> cell;
};

// exp1's field at a grid point, the same at every step: each cell tells
// its own value.
double cell_value(double lat, double lon) { return 5000 + 10 * lat + lon; }

std::vector<double> axis(double first, double last, double step) {
    std::vector<double> out;
    for (double x = first; x <= last + step / 2; x += step) out.push_back(x);
    return out;
}

// One day of one network (hourly, 30 ppb at every station) and of exp1 (6-hourly,
// cell_value in ppb on the grid given), with the station file.
void write_box_archive(const fs::path& dir, const std::vector<double>& lats, const std::vector<double>& lons,
                       const std::vector<BoxStation>& stations) {
    const Value hours{{"units", "hours since 2024-01-01 00:00:00"}};
    {
        zem::Dataset obs;
        std::vector<double> t;
        for (int h = 0; h < 24; ++h) t.push_back(h);
        obs.set_coord("time", zem::Variable("time", t, hours));
        std::vector<zem::OptString> ids;
        std::vector<double> lat, lon;
        for (const auto& s : stations) {
            ids.emplace_back(s.id);
            lat.push_back(s.lat);
            lon.push_back(s.lon);
        }
        obs.set_data_var("site_id", zem::Variable("station", ids));
        obs.set_data_var("latitude", zem::Variable("station", lat, Value{{"units", "degrees_north"}}));
        obs.set_data_var("longitude", zem::Variable("station", lon, Value{{"units", "degrees_east"}}));
        obs.set_data_var("ozone", zem::Variable({"station", "time"}, {stations.size(), t.size()},
                                                std::vector<double>(stations.size() * t.size(), 30.0),
                                                Value{{"units", "ppb"}}));
        obs.set_coords({"latitude", "longitude"});
        fs::create_directories(dir / "obs" / "ebas" / "latest" / "2024");
        zem::write_netcdf(obs, (dir / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc").string());
    }
    zem::Dataset mod;
    mod.set_coord("time", zem::Variable("time", std::vector<double>{0, 6, 12, 18}, hours));
    mod.set_coord("lat", zem::Variable("lat", lats, Value{{"units", "degrees_north"}}));
    mod.set_coord("lon", zem::Variable("lon", lons, Value{{"units", "degrees_east"}}));
    std::vector<double> values;
    for (int t = 0; t < 4; ++t) {
        for (double y : lats) {
            for (double x : lons) values.push_back(cell_value(y, x));
        }
    }
    mod.set_data_var("go3", zem::Variable({"time", "lat", "lon"}, {4, lats.size(), lons.size()}, values,
                                          Value{{"units", "ppb"}}));
    fs::create_directories(dir / "mod" / "exp1");
    zem::write_netcdf(mod, (dir / "mod" / "exp1" / "exp1_20240101-20240101_go3.nc").string());
    zem_test::write_station_file(dir / "stations.csv", stations);
}

// Column `col` of a table file per station (column `id`), rows without a
// value left out.
std::map<std::string, double> by_station(const fs::path& file, const std::string& id, const std::string& col) {
    const zem::Table t = read_table(file);
    std::map<std::string, double> out;
    const std::vector<double> values = t[col].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        if (!std::isnan(values[i])) out[t[id].text(i)] = values[i];
    }
    return out;
}

}  // namespace

// A station's box in the matched records is by default its own grid cell:
// half the grid step in latitude and half the grid step in longitude around
// it, so that every station the collocation pairs (a grid point within one
// step) has its matched record and pair-table row, with the value of the
// cell whose point the collocation reads, on grids whose columns are wider
// than their rows (2 x 2.5 degrees all round; 4 x 5 with the half rows at
// the poles, -180..175), across 0 and the date line, on a regular 1 x 1
// grid, and for a station beyond the grid's edge by less than a step. A
// radius the configuration sets is used as it is: the stations inside the
// grid that it leaves without a point are named in one warning. Whichever
// way the files are read (file by file, or all at once for a uniform time
// grid).
TEST(MatchedRun, EveryStationTheCollocationPairsHasTheMatchedRecordOfItsOwnCell) {
    const fs::path dir = zem_test::scratch_dir("matched_run_boxes");
    struct Case {
        std::string name;
        std::vector<double> lats, lons;
        std::optional<double> radius;
        std::vector<BoxStation> stations;
        std::string warning;  // of the stations a set radius leaves out
    };
    std::vector<double> geos_lats = {-89};
    for (double y : axis(-86, 86, 4)) geos_lats.push_back(y);
    geos_lats.push_back(89);
    const std::vector<Case> cases = {
        {"2x2.5",
         axis(-90, 90, 2),
         axis(0, 357.5, 2.5),
         std::nullopt,
         {{"ON", 46, 10, {{46, 10}}},
          {"BESIDE", 47.3, 10.8, {{48, 10}}},
          {"BETWEEN", 50.6, 13.7, {{50, 12.5}}},  // 1.2 from the column 12.5, 1.3 from 15
          {"WEST", 40.2, -1.2, {{40, 0}}},        // 358.8: 1.2 from 0, 1.3 from 357.5
          // as near to 48 as to 50 and to 10 as to 12.5: the one point the
          // collocation reads, north and east of it whatever the file's order
          {"TIE", 49, 11.25, {{50, 12.5}}}},
         ""},
        {"4x5",
         geos_lats,
         axis(-180, 175, 5),
         std::nullopt,
         {{"ON", 2, 10, {{2, 10}}},
          {"BETWEEN", 44.3, 12.2, {{46, 10}}},
          {"POLAR", -87.8, -178, {{-89, -180}}},  // the row -89's step is 3
          // 1.3 from -86, 1.7 from -89: the row -86's cell ends 1.5 south
          // of it, however wide its step north (4)
          {"BESIDE_POLAR", -87.3, 10.2, {{-86, 10}}},
          {"DATELINE", 30.5, 178.6, {{30, -180}}}},
         ""},
        {"1x1",
         axis(30, 60, 1),
         axis(-10, 30, 1),
         std::nullopt,
         {{"ON", 45, 5, {{45, 5}}},
          {"BESIDE", 45.3, 5.4, {{45, 5}}},
          {"BETWEEN", 47.7, 8.2, {{48, 8}}},
          {"EDGE", 60.7, 5, {{60, 5}}},  // beyond the last row by less than a step
          {"OUTSIDE", 10, 5, std::nullopt}},
         ""},
        {"radius 0.1 on 0.5",
         axis(40, 50, 0.5),
         axis(0, 20, 0.5),
         0.1,
         {{"KEPT1", 45, 5, {{45, 5}}},
          {"LOST1", 45.3, 5.05, std::nullopt},
          {"KEPT2", 46.05, 7.02, {{46, 7}}},
          {"LOST2", 47.2, 9.2, std::nullopt},
          {"OUTSIDE", 60, 5, std::nullopt}},
         "WARNING: 2 of 5 station(s) inside the model grid of experiment exp1 hold no grid point within "
         "station_radius_deg 0.1 and get no matched record or pair-table row: LOST1, LOST2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        write_box_archive(archive, c.lats, c.lons, c.stations);
        std::map<std::string, double> want, paired;
        for (const auto& s : c.stations) {
            if (s.cell) want[s.id] = cell_value(s.cell->first, s.cell->second);
        }
        for (const bool at_once : {false, true}) {
            SCOPED_TRACE(at_once ? "at once" : "file by file");
            Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                              {"end_date", "2024-01-01"},
                                                              {"plot_region", "Globe"},
                                                              {"use_uniform_time_grid", at_once},
                                                              {"save_matched_data", true}});
            if (c.radius) config["station_radius_deg"] = *c.radius;
            const fs::path out = dir / c.name / (at_once ? "at_once" : "file_by_file");
            const zem_test::WholeRun r = zem_test::whole_run(out, config);
            EXPECT_EQ(r.status, 0) << r.err << r.log;
            EXPECT_EQ(count_lines_with(r.log, "ERROR"), 0u) << r.log;
            EXPECT_EQ(zem_test::lines_with(r.log, "hold no grid point"),
                      c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
                << r.log;
            EXPECT_EQ(by_station(out / "run_Globe_O3_daily_matched_exp1.csv", "station_id", "O3"), want);
            EXPECT_EQ(by_station(out / "run_Globe_O3_daily_obs_mod_exp1.csv", "station_id", "O3_mod"), want);
            // The collocation reads each station's nearest point: with the
            // grid cell, the same stations and values.
            const auto collocated = zem_test::files_matching(out, "_daily_ebas_exp1.", ".csv");
            ASSERT_EQ(collocated.size(), 1u);
            paired = by_station(collocated[0], "site_id", "O3_exp1");
            if (!c.radius) EXPECT_EQ(paired, want);
        }
        // A set radius leaves out stations the collocation pairs, each with
        // its nearest point.
        if (c.radius) {
            EXPECT_EQ(paired.size(), 4u);
            EXPECT_EQ(paired.at("LOST1"), cell_value(45.5, 5));
            EXPECT_EQ(paired.at("LOST2"), cell_value(47, 9));
        }
    }
}

// An obs_fac of the configuration scales the observations of a network other
// than GHOST as they are converted into the compared unit: the collocated
// file, the matched records and the pair table hold the same observed value
// of each station and day, the daily mean of its hours times the factor (in
// ppb: ug/m3 over the ozone's mass per volume of 1 ppb at 20 degrees C and
// 1013.25 hPa), where the matched records and the pair table kept the
// file's values beside a collocated file that had them scaled.
TEST(MatchedRun, EveryTableHoldsTheObservationsScaledByObsFac) {
    const fs::path dir = zem_test::scratch_dir("matched_run_obs_fac");
    Value config = known_values_archive(dir / "archive");
    config["time_average"] = "daily";
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    const double ugm3_per_ppb = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3;
    struct Case {
        const char* var_spec;
        double obs_fac;
        double per_ug_m3;  // the compared unit's value of 1 ug/m3
    };
    for (const Case& c : {Case{"O3|go3|O3", 1.0, 1.0}, Case{"O3|go3|O3", 2.0, 1.0}, Case{"O3|go3|O3|ug/m3", 0.5, 1.0},
                          Case{"O3|go3|O3|ppb", 3.0, 1.0 / ugm3_per_ppb}}) {
        SCOPED_TRACE(std::string(c.var_spec) + " obs_fac " + std::to_string(c.obs_fac));
        config["var_spec"] = c.var_spec;
        config["obs_fac"] = c.obs_fac;
        const fs::path out = dir / fmt::format("{}_{}", c.obs_fac, c.per_ug_m3 == 1.0 ? "ugm3" : "ppb");
        fs::remove_all(out);
        const std::string log = run(config, out);
        const std::vector<std::pair<std::string, std::map<std::pair<std::string, std::string>, double>>> tables = {
            {"collocated file",
             by_station_and_day(zem::io::read_data((out / "sample_ifs_ebas_EU_O3_20240101-20240102_daily_ebas_exp1")
                                                       .string(), "csv").table,
                                "site_id", "O3_obs")},
            {"matched records",
             by_station_and_day(read_table(out / "sample_EU_O3_daily_matched_obs.csv"), "station_id", "O3")},
            {"pair table",
             by_station_and_day(read_table(out / "sample_EU_O3_daily_obs_mod_exp1.csv"), "station_id", "O3_obs")}};
        for (const auto& [name, values] : tables) {
            SCOPED_TRACE(name);
            ASSERT_EQ(values.size(), 4u);
            for (const auto& [id, days] : kObsDays) {
                for (int day = 1; day <= 2; ++day) {
                    const double expected = days[day - 1] * c.obs_fac * c.per_ug_m3;
                    EXPECT_NEAR(values.at({id, "2024-01-0" + std::to_string(day)}), expected, 1e-9 * expected)
                        << id << " day " << day;
                }
            }
        }
    }
}
