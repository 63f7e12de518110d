// Whole runs on small archives written here: monthly means stamped on the
// 1st and on the 16th of their months and hourly values stamped at half
// past the hour, on the model and on the observation side, each on the
// uniform time grid and on the data's own times; a model_level asked of a
// model field without levels, and of an experiment whose files hold other
// levels; an experiment whose folder has capitals.
// Every value that lies in the period is paired, and the collocated file,
// the pair table, the bias table and the statistics count the same pairs
// and hold the same values, each worked out here from the files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "run_tables.hpp"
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

using zem_test::columns_of;
using zem_test::expect_values;
using zem_test::number;
using zem_test::only_file;
using zem_test::Values;
using zem_test::values_of;

struct Station {
    std::string id;
    double lat, lon;
};
// Each on a grid point of the model.
const std::vector<Station> kStations = {{"AA001", 45, 5}, {"BB002", 50, 10}};
const std::vector<double> kLat = {40, 45, 50, 55}, kLon = {0, 5, 10, 15, 20};

// A side's values: at a time (in the file's units) and a station.
using ValueAt = std::function<double(double t, const Station& s)>;

// The model file of experiment `exp`: go3 in ppb on the grid at `times`.
void write_model(const fs::path& dir, const std::string& name, const std::string& units,
                 const std::vector<double>& times, const ValueAt& value) {
    std::vector<float> values;
    for (const double t : times) {
        for (const double lat : kLat) {
            for (const double lon : kLon) values.push_back(static_cast<float>(value(t, {"", lat, lon})));
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", units}}));
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {times.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(dir);
    zem::write_netcdf(ds, (dir / name).string());
}

// One file of the ebas network holding both stations at `times`.
void write_obs(const fs::path& file, const std::string& units, const std::vector<double>& times,
               const ValueAt& value) {
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (const auto& s : kStations) {
        ids.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (const double t : times) values.push_back(static_cast<float>(value(t, s)));
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", units}}));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", Variable({"station", "time"}, {ids.size(), times.size()}, values,
                                      Value{{"units", "ppb"}}));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// Monthly means of January to March 2024, in days since 1 January: the
// observations 10 + the month (AA001) and 12 + the month (BB002), the
// model 20 + the month + lon / 5 (21 + the month at AA001, 22 + the month
// at BB002): biases 11 and 10 in every month.
int month_of(double days) { return days < 31 ? 1 : days < 60 ? 2 : 3; }
double monthly_obs(double t, const Station& s) { return (s.id == "AA001" ? 10 : 12) + month_of(t); }
double monthly_model(double t, const Station& s) { return 20 + month_of(t) + s.lon / 5; }

// Hourly values of 1 and 2 January 2024, in hours since 1 January: the
// observations 10 + the hour of the day (AA001) and 12 + it (BB002), daily
// means 21.5 and 23.5; the model 30 + the hour of the day + lon / 5, daily
// means 42.5 (AA001) and 43.5 (BB002): biases 21 and 20 on both days.
double hour_of_day(double h) { return std::fmod(std::floor(h), 24.0); }
double hourly_obs(double t, const Station& s) { return (s.id == "AA001" ? 10 : 12) + hour_of_day(t); }
double hourly_model(double t, const Station& s) { return 30 + hour_of_day(t) + s.lon / 5; }

// The times of a side: monthly on a day of each month (0: the 1st), or
// hourly from `first` (0: on the hour, 0.5: half past).
std::vector<double> month_days(int day) { return {0.0 + day, 31.0 + day, 60.0 + day}; }
std::vector<double> hours_from(double first) {
    std::vector<double> out;
    for (int h = 0; h < 48; ++h) out.push_back(h + first);
    return out;
}

// A whole run and what its tables hold.
struct RunCase {
    std::string name;
    bool monthly = false;           // monthly means of three months, else hourly values of two days
    std::vector<double> model_times, obs_times;
    std::string exp = "exp1";
    std::string folder = {};        // the experiment's folder (its name in lower case when empty)
    Value changes = Value::object();
    std::string warning = {};       // a warning the log holds
};

std::vector<RunCase> run_cases() {
    std::vector<RunCase> out;
    for (const int day : {0, 15}) {
        const std::string on = day == 0 ? "1st" : "16th";
        out.push_back({.name = "monthly means on the " + on, .monthly = true, .model_times = month_days(day),
                       .obs_times = month_days(day)});
    }
    out.push_back({.name = "model monthly means on the 16th, observations on the 1st", .monthly = true,
                   .model_times = month_days(15), .obs_times = month_days(0)});
    out.push_back({.name = "hourly observations at half past the hour", .model_times = hours_from(0),
                   .obs_times = hours_from(0.5)});
    out.push_back({.name = "an hourly model at half past the hour", .model_times = hours_from(0.5),
                   .obs_times = hours_from(0)});
    out.push_back({.name = "model_level on a field without levels", .model_times = hours_from(0),
                   .obs_times = hours_from(0), .changes = Value{{"model_level", 850}},
                   .warning = "WARNING: [exp1] model_level 850 is not applied to go3 in the NetCDF files where it "
                              "has no level dimension, which are read as they stand: exp1_20240101-20240102_go3.nc"});
    out.push_back({.name = "an experiment folder with capitals", .model_times = hours_from(0),
                   .obs_times = hours_from(0), .exp = "gA", .folder = "gA"});
    return out;
}

// The run of `c` (on the uniform time grid or not) on its archive under
// `dir`, and its tables checked.
void check_run(const fs::path& dir, const RunCase& c, bool grid) {
    const fs::path archive = dir / "archive";
    const std::string folder = c.folder.empty() ? c.exp : c.folder;
    const std::string dates = c.monthly ? "20240101-20240331" : "20240101-20240102";
    const std::string units = c.monthly ? "days since 2024-01-01" : "hours since 2024-01-01";
    write_model(archive / "mod" / folder, c.exp + "_" + dates + "_go3.nc", units, c.model_times,
                c.monthly ? monthly_model : hourly_model);
    write_obs(archive / "obs" / "ebas" / "latest" / "2024" / ("ebas_ozone_" + dates + ".nc"), units, c.obs_times,
              c.monthly ? monthly_obs : hourly_obs);
    zem_test::write_station_file(archive / "stations.csv", kStations);
    const std::string tavg = c.monthly ? "monthly" : "daily";
    Value config = zem_test::archive_config(archive, {{"experiments", c.exp},
                                                      {"exp_labels", c.exp},
                                                      {"start_date", "2024-01-01"},
                                                      {"end_date", c.monthly ? "2024-03-31" : "2024-01-02"},
                                                      {"time_average", tavg},
                                                      {"use_uniform_time_grid", grid},
                                                      {"save_matched_data", true},
                                                      {"processing_steps", "bias_map"}});
    for (const auto& [key, value] : c.changes.items()) config[key] = value;
    const fs::path out = dir / "out";
    const zem_test::WholeRun r = zem_test::whole_run(out, config);
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(zem_test::count_lines_with(r.log, "lie between the points"), 0u) << r.log;
    if (!c.warning.empty()) EXPECT_EQ(zem_test::count_lines_with(r.log, c.warning), 1u) << r.log;

    // Each period of each station: the mean of its values in the period.
    const std::vector<std::string> periods = c.monthly ? std::vector<std::string>{"2024-01-31", "2024-02-29", "2024-03-31"}
                                                       : std::vector<std::string>{"2024-01-01", "2024-01-02"};
    Values obs, model;
    std::map<std::string, double> bias;
    for (const auto& s : kStations) {
        const double o = c.monthly ? (s.id == "AA001" ? 10 : 12) : (s.id == "AA001" ? 21.5 : 23.5);
        const double m = c.monthly ? 20 + s.lon / 5 : 41.5 + s.lon / 5;
        for (std::size_t p = 0; p < periods.size(); ++p) {
            const double month = c.monthly ? static_cast<double>(p + 1) : 0.0;
            obs[{s.id, periods[p]}] = o + month;
            model[{s.id, periods[p]}] = m + month;
        }
        bias[s.id] = m - o;
    }
    expect_values(values_of(only_file(out, "_" + tavg + "_mod_" + c.exp), "O3"), model, "model's station series");
    const fs::path collocated = only_file(out, "_ebas_" + c.exp + ".csv");
    expect_values(values_of(collocated, "O3_obs"), obs, "collocated observations");
    expect_values(values_of(collocated, "O3_" + c.exp), model, "collocated model values");
    const fs::path pairs = only_file(out, "_obs_mod_" + c.exp);
    expect_values(values_of(pairs, "O3_obs"), obs, "pair table, observations");
    expect_values(values_of(pairs, "O3_mod"), model, "pair table, model");
    {
        SCOPED_TRACE("bias table");
        auto b = columns_of(only_file(out, "_" + tavg + "_bias_" + c.exp));
        ASSERT_EQ(b["site_id"].size(), kStations.size());
        for (std::size_t i = 0; i < b["site_id"].size(); ++i) {
            SCOPED_TRACE(b["site_id"][i]);
            ASSERT_TRUE(bias.contains(b["site_id"][i]));
            EXPECT_NEAR(number(b["bias"][i]), bias.at(b["site_id"][i]), 1e-9);
            EXPECT_EQ(b["n_pairs"][i], std::to_string(periods.size()));
        }
    }
    {
        SCOPED_TRACE("statistics");
        auto st = columns_of(only_file(out, "_stats"));
        const std::string n = std::to_string(obs.size());
        ASSERT_EQ(st["Experiment"], (std::vector<std::string>{"obs", c.exp}));
        EXPECT_EQ(st["Count"], (std::vector<std::string>{n, n}));
    }
}

}  // namespace

TEST(GridLevelsFoldersRun, EveryValueOfThePeriodIsPairedInEveryTable) {
    const fs::path dir = zem_test::scratch_dir("grid_levels_folders_run");
    std::size_t n = 0;
    for (const RunCase& c : run_cases()) {
        SCOPED_TRACE(c.name);
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(grid ? "uniform time grid" : "the data's times");
            check_run(dir / fmt::format("run{}", n++), c, grid);
        }
    }
}

namespace {

// An experiment's file of two days from `first_day` (0: 1 January 2024),
// every 12 hours: go3 in ppb on the pressures `hpa` (stored in Pa, in that
// order), each level holding its pressure in hPa / 10 + lon / 5 (85.1 at
// 850 hPa and 5 E); without `hpa`, no level dimension and 7 + lon / 5.
void write_levels_file(const fs::path& dir, int first_day, const std::vector<double>& hpa) {
    std::vector<double> times, pa;
    for (int h = 0; h < 48; h += 12) times.push_back(24.0 * first_day + h);
    for (const double p : hpa) pa.push_back(p * 100);
    const std::vector<double> levels = hpa.empty() ? std::vector<double>{70.0} : hpa;
    std::vector<float> values;
    for (std::size_t t = 0; t < times.size(); ++t) {
        for (const double p : levels) {
            for (std::size_t row = 0; row < kLat.size(); ++row) {
                for (const double lon : kLon) values.push_back(static_cast<float>(p / 10 + lon / 5));
            }
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", "hours since 2024-01-01"}}));
    if (!hpa.empty()) {
        ds.set_coord("plev", Variable("plev", pa, Value{{"units", "Pa"}, {"standard_name", "air_pressure"}}));
    }
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    std::vector<std::string> dims = {"time", "lat", "lon"};
    std::vector<std::size_t> shape = {times.size(), kLat.size(), kLon.size()};
    if (!hpa.empty()) {
        dims.insert(dims.begin() + 1, "plev");
        shape.insert(shape.begin() + 1, hpa.size());
    }
    ds.set_data_var("go3", Variable(dims, shape, values, Value{{"units", "ppb"}}));
    fs::create_directories(dir);
    zem::write_netcdf(ds, (dir / fmt::format("exp1_202401{:02}-202401{:02}_go3.nc", first_day + 1, first_day + 2))
                              .string());
}

}  // namespace

// model_level 850 on an experiment whose two files (1-2 and 3-4 January)
// hold go3 on other levels: 1000 and 850 hPa, none (the field without a
// level dimension), 1000, 900 and 500 hPa. Each file is read at the level
// the log names for it, in every table, whichever file comes first and
// whether the files are read one at a time or all at once: 850 hPa where
// the file holds it (85 + lon / 5), the field as it stands where it has no
// level (7 + lon / 5), and the nearest level, 900 hPa, where it holds
// other pressures (90 + lon / 5); the log names each file that does not
// give 850 hPa, by the levels it holds, also where the zonal sections read
// it in parts. Only the experiment's first file was looked at: with the
// flat or the 900 hPa file second, nothing was said.
TEST(GridLevelsFoldersRun, EveryFileIsReadAtTheLevelTheLogNamesForIt) {
    const fs::path dir = zem_test::scratch_dir("grid_levels_files_levels");
    const std::vector<double> at_850 = {1000, 850}, none = {}, at_900 = {1000, 900, 500};
    const std::string first = "exp1_20240101-20240102_go3.nc", second = "exp1_20240103-20240104_go3.nc";
    const auto flat = [](const std::string& file) {
        return "WARNING: [exp1] model_level 850 is not applied to go3 in the NetCDF files where it has no level "
               "dimension, which are read as they stand: " + file;
    };
    const auto nearest = [](const std::string& file) {
        return "WARNING: [exp1] " + file + ": model_level 850 is not one of the levels of 'plev' (100000, 90000, "
               "50000 Pa): the nearest level, 90000 Pa, is read in its place";
    };
    struct Case {
        std::string name;
        std::vector<double> first, second;  // the files' levels in hPa
        double first_level, second_level;   // the level each is read at (hPa / 10; 7: as it stands)
        std::string warning;                // the one warning of model_level
    };
    const std::vector<Case> cases = {
        {"850 hPa, then no level", at_850, none, 85, 7, flat(second)},
        {"no level, then 850 hPa", none, at_850, 7, 85, flat(first)},
        {"850 hPa, then 900 hPa", at_850, at_900, 85, 90, nearest(second)},
        {"900 hPa, then 850 hPa", at_900, at_850, 90, 85, nearest(first)},
        {"850 hPa in both", at_850, at_850, 85, 85, ""},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // File by file, all at once, and file by file with the zonal
        // sections, which read every level, each file in parts whose
        // levels are cut to those the steps keep (the log named the
        // levels kept: "model_level 850 lies outside the levels of 'plev'
        // (90000 Pa to 100000 Pa)").
        for (const std::string reading : {"file by file", "all files at once", "file by file, zonal"}) {
            SCOPED_TRACE(reading);
            const bool at_once = reading == "all files at once";
            const fs::path run = dir / fmt::format("run{}", n++);
            const fs::path archive = run / "archive";
            write_levels_file(archive / "mod" / "exp1", 0, c.first);
            write_levels_file(archive / "mod" / "exp1", 2, c.second);
            std::vector<double> hours;
            for (int h = 0; h < 96; h += 12) hours.push_back(h);
            write_obs(archive / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101-20240104.nc",
                      "hours since 2024-01-01", hours, hourly_obs);
            zem_test::write_station_file(archive / "stations.csv", kStations);
            Value config = zem_test::archive_config(archive, {{"start_date", "2024-01-01"},
                                                                    {"end_date", "2024-01-04"},
                                                                    {"model_level", 850},
                                                                    {"use_uniform_time_grid", at_once},
                                                                    {"save_matched_data", true}});
            if (reading == "file by file, zonal") config["processing_steps"] = "zonal";
            const zem_test::WholeRun r = zem_test::whole_run(run / "out", config);
            ASSERT_EQ(r.status, 0) << r.err << r.log;
            EXPECT_EQ(zem_test::count_lines_with(r.log, "model_level 850"), c.warning.empty() ? 0u : 1u) << r.log;
            if (!c.warning.empty()) EXPECT_EQ(zem_test::count_lines_with(r.log, c.warning), 1u) << r.log;

            Values model;
            for (const auto& s : kStations) {
                for (int day = 1; day <= 4; ++day) {
                    model[{s.id, fmt::format("2024-01-{:02}", day)}] = (day <= 2 ? c.first_level : c.second_level) +
                                                                       s.lon / 5;
                }
            }
            expect_values(values_of(only_file(run / "out", "_daily_mod_exp1"), "O3"), model, "model's station series");
            expect_values(values_of(only_file(run / "out", "_ebas_exp1.csv"), "O3_exp1"), model, "collocated file");
            expect_values(values_of(only_file(run / "out", "_matched_exp1"), "O3"), model, "matched records");
        }
    }
}

namespace {

// An experiment's file `name` of four steps 12 hours apart from `first`
// hours after 1 January 2024: go3 in ppb on the levels `stored` of the
// coordinate `dim` with `attrs`, each level holding `base` (its value in
// hPa or metres) / 10 + `offset` + lon / 5.
void write_unit_levels_file(const fs::path& file, int first, const std::string& dim, const Value& attrs,
                            const std::vector<double>& stored, const std::vector<double>& base, double offset) {
    std::vector<double> times;
    for (int h = 0; h < 48; h += 12) times.push_back(first + h);
    std::vector<float> values;
    for (std::size_t t = 0; t < times.size(); ++t) {
        for (const double b : base) {
            for (std::size_t row = 0; row < kLat.size(); ++row) {
                for (const double lon : kLon) values.push_back(static_cast<float>(b / 10 + offset + lon / 5));
            }
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", "hours since 2024-01-01"}}));
    ds.set_coord(dim, Variable(dim, stored, attrs));
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({"time", dim, "lat", "lon"},
                                    {times.size(), stored.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

}  // namespace

// An experiment whose two files store one set of levels in two units (Pa
// and hPa, m and km) is on one set of levels: the zonal section is drawn
// from the time mean of both files, each level at the mean of its values
// (its hPa or metres / 10 + the file's offset, 0 then 2, + the mean lon / 5
// of 2), every level of every file taken: files of 1-2 and 3-4 January on
// pressures of 1000, 850 and 500 hPa give 53 to 103, mean 81.333 over 3
// levels x 4 rows; on heights of 10, 100 and 1000 m 4 to 103, mean 40.
// Before, the second file's levels were compared with the first's as
// stored (1000 with 100000) and the file was left out of the time mean,
// "does not lie on the grid of the experiment's first file" (52 to 102: the
// first file alone). Files of runs a day apart, each of 36 hours (0 to 36
// from 1 January and 24 to 60), give the valid times of 2 January 00 and
// 12 UTC twice, and the first file's values stand for them: 6 steps of
// offsets 0, 0, 0, 0, 2, 2, 52.667 to 102.667, mean 81, said as valid times
// that two files give; before, the second file's cells were none of the
// first's, so that both files' values were taken at those times (8 steps,
// 53 to 103), without a word.
TEST(GridLevelsFoldersRun, OneSetOfLevelsInTwoUnitsIsOneSetOfLevels) {
    const fs::path dir = zem_test::scratch_dir("grid_levels_two_units");
    const Value pa{{"units", "Pa"}, {"standard_name", "air_pressure"}};
    const Value hpa{{"units", "hPa"}, {"standard_name", "air_pressure"}};
    const Value m{{"units", "m"}, {"positive", "up"}};
    const Value km{{"units", "km"}, {"positive", "up"}};
    const std::vector<double> pressures = {1000, 850, 500}, heights = {10, 100, 1000};
    const auto scaled = [](const std::vector<double>& v, double f) {
        std::vector<double> out;
        for (const double x : v) out.push_back(x * f);
        return out;
    };
    struct Case {
        std::string name;
        std::string dim;
        Value first_attrs, second_attrs;
        std::vector<double> first, second;  // as stored
        std::vector<double> base;           // in hPa or metres
        double lo, hi, mean;
        bool runs_a_day_apart = false;  // the files' steps 0 .. 36 and 24 .. 60 hours from 1 January
    };
    const double twice = 2 * 2.0 / 6;  // the second file's offset in 2 of 6 steps
    const std::vector<Case> cases = {
        {"Pa, then hPa", "plev", pa, hpa, scaled(pressures, 100), pressures, pressures, 53, 103, 235.0 / 3 + 3},
        {"hPa, then Pa", "plev", hpa, pa, pressures, scaled(pressures, 100), pressures, 53, 103, 235.0 / 3 + 3},
        {"m, then km", "level", m, km, heights, scaled(heights, 0.001), heights, 4, 103, 111.0 / 3 + 3},
        {"Pa, then hPa, runs a day apart", "plev", pa, hpa, scaled(pressures, 100), pressures, pressures,
         52 + twice, 102 + twice, 235.0 / 3 + 2 + twice, true},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run = dir / fmt::format("run{}", n++);
        const fs::path archive = run / "archive";
        const fs::path folder = archive / "mod" / "exp1";
        if (c.runs_a_day_apart) {
            write_unit_levels_file(folder / "exp1_2024010100_go3.nc", 0, c.dim, c.first_attrs, c.first, c.base, 0);
            write_unit_levels_file(folder / "exp1_2024010200_go3.nc", 24, c.dim, c.second_attrs, c.second, c.base, 2);
        } else {
            write_unit_levels_file(folder / "exp1_20240101-20240102_go3.nc", 0, c.dim, c.first_attrs, c.first, c.base,
                                   0);
            write_unit_levels_file(folder / "exp1_20240103-20240104_go3.nc", 48, c.dim, c.second_attrs, c.second,
                                   c.base, 2);
        }
        std::vector<double> hours;
        for (int h = 0; h < 96; h += 12) hours.push_back(h);
        write_obs(archive / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101-20240104.nc",
                  "hours since 2024-01-01", hours, hourly_obs);
        zem_test::write_station_file(archive / "stations.csv", kStations);
        const Value config = zem_test::archive_config(
            archive, {{"start_date", "2024-01-01"},
                      {"end_date", c.runs_a_day_apart ? "2024-01-03" : "2024-01-04"},
                      {"processing_steps", "zonal"}});
        const zem_test::WholeRun r = zem_test::whole_run(run / "out", config);
        ASSERT_EQ(r.status, 0) << r.err << r.log;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "does not lie on the grid"), 0u) << r.log;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "2 valid times are given values by more than one file"),
                  c.runs_a_day_apart ? 1u : 0u)
            << r.log;
        auto st = columns_of(only_file(run / "out", "_zonal_stats_"));
        ASSERT_EQ(st["Mean"].size(), 1u) << r.log;
        EXPECT_NEAR(number(st["Min"][0]), c.lo, 1e-4);
        EXPECT_NEAR(number(st["Max"][0]), c.hi, 1e-4);
        EXPECT_NEAR(number(st["Mean"][0]), c.mean, 1e-4);
        EXPECT_EQ(st["N"][0], "12");
    }
}
