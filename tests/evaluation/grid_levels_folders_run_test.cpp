// Whole runs on small archives written here: monthly means stamped on the
// 1st and on the 16th of their months and hourly values stamped at half
// past the hour, on the model and on the observation side, each on the
// uniform time grid and on the data's own times; a model_level asked of a
// model field without levels; an experiment whose folder has capitals.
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
                   .warning = "WARNING: [exp1] model_level 850 is not applied to go3 in NetCDF files such as "
                              "exp1_20240101-20240102_go3.nc, which has no level dimension there and is read as it "
                              "stands"});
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
