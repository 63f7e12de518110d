// Stations with one value in the period, through whole runs: GHOST monthly
// files over a year boundary (one station only in November and December,
// another only in January and February), a one-month monthly run, GHOST
// daily files and a network of one value a day with a station of one day,
// and GHOST daily files with "mean" against an hourly model with a daily
// cycle. Every station with a value is in every table (station series,
// collocated file, matched records, pair table, bias table, statistics),
// its mean that value; the "mean" bias table compares each station's
// observation mean with the model's mean over the same period, as the pair
// table does. Every expected value is worked out here from the files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "run_tables.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

using zem_test::expect_values;
using zem_test::number;
using zem_test::only_file;
using zem_test::Values;
using zem_test::values_of;

struct Station {
    std::string id;
    double lat, lon;
};
// AA001 and BB002 are the stations of one value in a period; each on a
// grid point of the model.
const std::vector<Station> kStations = {
    {"AA001", 45, 5}, {"BB002", 50, 10}, {"CC003", 45, 15}, {"DD004", 50, 20}};

const std::vector<double> kLat = {40, 45, 50, 55}, kLon = {0, 5, 10, 15, 20};

// The model (ppb): exp1 hourly, 30 + the hour of the day + lon / 5, a daily
// cycle of 23 ppb whose mean over any whole days is 41.5 + lon / 5 and
// whose value at 00:00 is 30 + lon / 5; exp2 that mean, once a month.
double model_mean(const Station& s) { return 41.5 + s.lon / 5; }

// One model file: go3 in ppb on the grid at the given hours since
// `first_day`, its value at a longitude and hour `value(lon, hour)`.
template <class ValueAt>
void write_model(const fs::path& dir, const std::string& name, const std::string& first_day,
                 const std::vector<double>& hours, ValueAt value) {
    std::vector<float> values;
    values.reserve(hours.size() * kLat.size() * kLon.size());
    for (const double h : hours) {
        for (std::size_t j = 0; j < kLat.size(); ++j) {
            for (const double lon : kLon) values.push_back(static_cast<float>(value(lon, h)));
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since " + first_day + " 00:00:00"}}));
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {hours.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(dir);
    zem::write_netcdf(ds, (dir / name).string());
}

// exp1's file of a month of 31 days, hourly with the daily cycle; exp2's,
// the month's mean (the same 41.5 + lon / 5) at one step, the 16th at 00:00.
void write_model_month(const fs::path& mod, const std::string& dates, const std::string& first_day) {
    std::vector<double> hours(31 * 24);
    for (std::size_t h = 0; h < hours.size(); ++h) hours[h] = static_cast<double>(h);
    write_model(mod / "exp1", "exp1_" + dates + "_go3.nc", first_day, hours,
                [](double lon, double h) { return 30.0 + std::fmod(h, 24.0) + lon / 5; });
    write_model(mod / "exp2", "exp2_" + dates + "_go3.nc", first_day, {15 * 24},
                [](double lon, double) { return 41.5 + lon / 5; });
}

// One GHOST file of a month: the stations given (by position in kStations)
// with their values on the month's days (`times`, days since the month's
// first day).
void write_ghost(const fs::path& file, const std::string& month_start, const std::vector<double>& times,
                 const std::vector<std::pair<std::size_t, std::vector<double>>>& stations) {
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", "days since " + month_start + " 00:00:00"}}));
    std::vector<zem::OptString> refs, names;
    std::vector<double> lats, lons, values;
    for (const auto& [k, v] : stations) {
        refs.emplace_back(kStations[k].id);
        names.emplace_back(kStations[k].id);
        lats.push_back(kStations[k].lat);
        lons.push_back(kStations[k].lon);
        values.insert(values.end(), v.begin(), v.end());
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_coord("station_name", Variable("station", names));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {stations.size(), times.size()}, values,
                                        Value{{"units", "nmol mol-1"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// The daily observations: AA001 10 + the day of December (only in the
// December files), CC003 30 + the day of December or January, DD004 40 +
// the day of January (only in the January files).
double daily_obs(std::size_t k, int month, int day) {
    if (k == 0 && month == 12) return 10 + day;
    if (k == 2) return 30 + day;
    if (k == 3 && month == 1) return 40 + day;
    return NAN;
}

// The monthly GHOST observations: AA001 in November (11) and December (12),
// BB002 in January (21) and February (22), CC003 31..34 and DD004 41..44
// from November to February.
void write_archive(const fs::path& dir) {
    const fs::path ghost = dir / "obs" / "ghost" / "ebas" / "latest";
    write_ghost(ghost / "202311" / "sconco3_monthly.nc", "2023-11-01", {0}, {{0, {11}}, {2, {31}}, {3, {41}}});
    write_ghost(ghost / "202312" / "sconco3_monthly.nc", "2023-12-01", {0}, {{0, {12}}, {2, {32}}, {3, {42}}});
    write_ghost(ghost / "202401" / "sconco3_monthly.nc", "2024-01-01", {0}, {{1, {21}}, {2, {33}}, {3, {43}}});
    write_ghost(ghost / "202402" / "sconco3_monthly.nc", "2024-02-01", {0}, {{1, {22}}, {2, {34}}, {3, {44}}});
    // The daily files of December (AA001, CC003) and January (CC003, DD004).
    for (const auto& [month, folder, first, stations] :
         {std::tuple{12, "202312", "2023-12-01", std::vector<std::size_t>{0, 2}},
          std::tuple{1, "202401", "2024-01-01", std::vector<std::size_t>{2, 3}}}) {
        std::vector<double> times;
        std::vector<std::pair<std::size_t, std::vector<double>>> values;
        for (int d = 0; d < 31; ++d) times.push_back(d);
        for (const std::size_t k : stations) {
            auto& v = values.emplace_back(k, std::vector<double>{}).second;
            for (int d = 1; d <= 31; ++d) v.push_back(daily_obs(k, month, d));
        }
        write_ghost(ghost / folder / "sconco3_daily.nc", first, times, values);
    }
    // The NetCDF network, one file a day holding one value at 12:00: the
    // same stations and values as the GHOST daily files.
    for (const auto& [month, day] : {std::pair{12, 30}, std::pair{12, 31}, std::pair{1, 1}, std::pair{1, 2}}) {
        const int year = month == 12 ? 2023 : 2024;
        const std::string date = fmt::format("{}-{:02d}-{:02d}", year, month, day);
        std::vector<zem::OptString> ids;
        std::vector<double> lats, lons;
        std::vector<float> values;
        for (std::size_t k = 0; k < kStations.size(); ++k) {
            const double v = daily_obs(k, month, day);
            if (std::isnan(v)) continue;
            ids.emplace_back(kStations[k].id);
            lats.push_back(kStations[k].lat);
            lons.push_back(kStations[k].lon);
            values.push_back(static_cast<float>(v));
        }
        Dataset ds;
        ds.set_coord("time", Variable("time", std::vector<double>{12}, Value{{"units", "hours since " + date}}));
        ds.set_data_var("site_id", Variable("station", ids));
        ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
        ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
        ds.set_data_var("ozone", Variable({"station", "time"}, {ids.size(), 1}, values, Value{{"units", "ppb"}}));
        ds.set_coords({"latitude", "longitude"});
        const fs::path p = dir / "obs" / "ebas" / "latest" / std::to_string(year) /
                           fmt::format("ebas_ozone_{}{:02d}{:02d}.nc", year, month, day);
        fs::create_directories(p.parent_path());
        zem::write_netcdf(ds, p.string());
    }
    write_model_month(dir / "mod", "20231201-20231231", "2023-12-01");
    write_model_month(dir / "mod", "20240101-20240131", "2024-01-01");
    zem_test::write_station_file(dir / "stations.csv", kStations);
}

using zem_test::columns_of;

// A whole run and what each of its tables must hold.
struct RunCase {
    std::string name;
    std::string obs_type;
    std::string ghost_frequency = {};  // obs_dataset_type: which GHOST files
    std::string time_average;
    std::string start, end;
    std::string exp = "exp1";
    std::vector<std::string> periods = {};  // the model series' periods (none for "mean")
    Values obs = {};                        // the observations' station series and collocated values
    Values paired_obs = {};                 // the pair table's observations, by period (the same when empty)
    std::map<std::string, double> model_of = {};               // each station's model value in every period
    std::map<std::string, std::pair<double, long>> bias = {};  // station -> (bias, periods paired)
};

// The daily observations of 31 December to 2 January: AA001 one day.
const Values kDailyObs = {{{"AA001", "2023-12-31"}, 41}, {{"CC003", "2023-12-31"}, 61},
                          {{"CC003", "2024-01-01"}, 31}, {{"CC003", "2024-01-02"}, 32},
                          {{"DD004", "2024-01-01"}, 41}, {{"DD004", "2024-01-02"}, 42}};

std::map<std::string, double> model_means() {
    std::map<std::string, double> out;
    for (const auto& s : kStations) out[s.id] = model_mean(s);
    return out;
}

std::vector<RunCase> run_cases() {
    const auto m = model_means();
    // Daily: each day's model mean against that day's observation.
    const std::map<std::string, std::pair<double, long>> daily_bias = {
        {"AA001", {m.at("AA001") - 41, 1}},
        {"BB002", {NAN, 0}},
        {"CC003", {m.at("CC003") - (61.0 + 31 + 32) / 3, 3}},
        {"DD004", {m.at("DD004") - 41.5, 2}}};
    std::vector<RunCase> out;
    out.push_back({.name = "GHOST monthly files over New Year",
                   .obs_type = "ghost-ebas",
                   .ghost_frequency = "monthly",
                   .time_average = "monthly",
                   .start = "2023-12-01",
                   .end = "2024-01-31",
                   .periods = {"2023-12-31", "2024-01-31"},
                   .obs = {{{"AA001", "2023-12-31"}, 12}, {{"BB002", "2024-01-31"}, 21},
                           {{"CC003", "2023-12-31"}, 32}, {{"CC003", "2024-01-31"}, 33},
                           {{"DD004", "2023-12-31"}, 42}, {{"DD004", "2024-01-31"}, 43}},
                   .model_of = m,
                   .bias = {{"AA001", {m.at("AA001") - 12, 1}},
                            {"BB002", {m.at("BB002") - 21, 1}},
                            {"CC003", {m.at("CC003") - 32.5, 2}},
                            {"DD004", {m.at("DD004") - 42.5, 2}}}});
    out.push_back({.name = "one GHOST month of monthly files",
                   .obs_type = "ghost-ebas",
                   .ghost_frequency = "monthly",
                   .time_average = "monthly",
                   .start = "2024-01-01",
                   .end = "2024-01-31",
                   .periods = {"2024-01-31"},
                   .obs = {{{"BB002", "2024-01-31"}, 21}, {{"CC003", "2024-01-31"}, 33}, {{"DD004", "2024-01-31"}, 43}},
                   .model_of = m,
                   .bias = {{"AA001", {NAN, 0}},
                            {"BB002", {m.at("BB002") - 21, 1}},
                            {"CC003", {m.at("CC003") - 33, 1}},
                            {"DD004", {m.at("DD004") - 43, 1}}}});
    // The model's one value of the month beside the observations' one.
    RunCase means = out.back();
    means.name = "one GHOST month of monthly files, a model of monthly means";
    means.exp = "exp2";
    out.push_back(means);
    out.push_back({.name = "GHOST daily files, a station of one day",
                   .obs_type = "ghost-ebas",
                   .ghost_frequency = "daily",
                   .time_average = "daily",
                   .start = "2023-12-31",
                   .end = "2024-01-02",
                   .periods = {"2023-12-31", "2024-01-01", "2024-01-02"},
                   .obs = kDailyObs,
                   .model_of = m,
                   .bias = daily_bias});
    // The same values from a NetCDF network of one value a day.
    RunCase network = out.back();
    network.name = "a network of one value a day, a station of one day";
    network.obs_type = "ebas";
    network.ghost_frequency = {};
    out.push_back(network);
    // "mean": one mean over the period of each side; the pair table and
    // the bias table stamp it at the period's start.
    out.push_back({.name = "GHOST daily files, mean, an hourly model with a daily cycle",
                   .obs_type = "ghost-ebas",
                   .ghost_frequency = "daily",
                   .time_average = "mean",
                   .start = "2023-12-31",
                   .end = "2024-01-02",
                   .obs = kDailyObs,
                   .paired_obs = {{{"AA001", "2023-12-31"}, 41},
                                  {{"CC003", "2023-12-31"}, (61.0 + 31 + 32) / 3},
                                  {{"DD004", "2023-12-31"}, 41.5}},
                   .model_of = m,
                   .bias = {{"AA001", {m.at("AA001") - 41, 1}},
                            {"BB002", {NAN, 0}},
                            {"CC003", {m.at("CC003") - (61.0 + 31 + 32) / 3, 1}},
                            {"DD004", {m.at("DD004") - 41.5, 1}}}});
    return out;
}


// The run of case `c` on the archive under `dir` (on the data's times, or
// on a uniform time grid), its outputs under `out`, and its tables checked.
void check_run(const fs::path& dir, const RunCase& c, bool grid, const fs::path& out) {
    Value config = zem_test::archive_config(dir, {{"experiments", c.exp},
                                                  {"obs_type", c.obs_type},
                                                  {"start_date", c.start},
                                                  {"end_date", c.end},
                                                  {"time_average", c.time_average},
                                                  {"use_uniform_time_grid", grid},
                                                  {"save_matched_data", true},
                                                  {"processing_steps", "bias_map"}});
    if (!c.ghost_frequency.empty()) config["obs_dataset_type"] = c.ghost_frequency;
    const zem_test::WholeRun r = zem_test::whole_run(out, config);
    EXPECT_EQ(r.status, 0) << r.err << r.log;
    EXPECT_EQ(zem_test::count_lines_with(r.log, "No processable data"), 0u) << r.log;

    const Values& obs = c.obs;
    const std::string tavg = "_" + c.time_average;
    // The observations' station series: one row per station and period,
    // a station of one value among them.
    expect_values(values_of(only_file(out, "run_" + c.obs_type + "_EU_O3_"), "O3"), obs,
                  "observations' station series");
    // The model's station series: every station in every period.
    if (!c.periods.empty()) {
        Values model;
        for (const auto& s : kStations) {
            for (const auto& p : c.periods) model[{s.id, p}] = c.model_of.at(s.id);
        }
        expect_values(values_of(only_file(out, tavg + "_mod_" + c.exp), "O3"), model, "model's station series");
    }
    // The collocated file: the observations beside the model's values.
    const fs::path collocated = only_file(out, "_" + c.obs_type + "_" + c.exp + ".csv");
    expect_values(values_of(collocated, "O3_obs"), obs, "collocated observations");
    if (!c.periods.empty()) {
        Values model_at_obs, model = values_of(collocated, "O3_" + c.exp);
        for (const auto& [key, v] : obs) model_at_obs[key] = c.model_of.at(key.first);
        std::erase_if(model, [&](const auto& kv) { return !obs.contains(kv.first); });
        expect_values(model, model_at_obs, "collocated model values");
    }
    // The matched records and the pair table: by station and period.
    const Values paired_obs = c.paired_obs.empty() ? obs : c.paired_obs;
    Values paired_model;
    for (const auto& [key, v] : paired_obs) paired_model[key] = c.model_of.at(key.first);
    expect_values(values_of(only_file(out, "_matched_obs"), "O3"), paired_obs, "matched observations");
    const fs::path pairs = only_file(out, "_obs_mod_" + c.exp);
    expect_values(values_of(pairs, "O3_obs"), paired_obs, "pair table, observations");
    Values pair_model = values_of(pairs, "O3_mod");
    std::erase_if(pair_model, [&](const auto& kv) { return !paired_obs.contains(kv.first); });
    expect_values(pair_model, paired_model, "pair table, model");
    // The bias table: every station of the collocated file, its bias the
    // mean over its paired periods of model minus observation.
    {
        SCOPED_TRACE("bias table");
        auto b = columns_of(only_file(out, tavg + "_bias_" + c.exp));
        ASSERT_EQ(b["site_id"].size(), c.bias.size());
        for (std::size_t i = 0; i < b["site_id"].size(); ++i) {
            const std::string& id = b["site_id"][i];
            SCOPED_TRACE(id);
            ASSERT_TRUE(c.bias.contains(id));
            const auto [bias, pairs_n] = c.bias.at(id);
            if (std::isnan(bias)) {
                EXPECT_TRUE(std::isnan(number(b["bias"][i]))) << b["bias"][i];
            } else {
                EXPECT_NEAR(number(b["bias"][i]), bias, 1e-9);
            }
            EXPECT_EQ(b["n_pairs"][i], std::to_string(pairs_n));
        }
    }
    // The statistics (every average but "mean" makes them): every
    // observation, every one paired.
    if (c.time_average != "mean") {
        auto st = columns_of(only_file(out, "_stats"));
        ASSERT_EQ(st["Experiment"], (std::vector<std::string>{"obs", c.exp}));
        EXPECT_EQ(st["Count"], (std::vector<std::string>{std::to_string(obs.size()), std::to_string(obs.size())}));
    }
}

}  // namespace

TEST(OneValueStations, AStationOfOneValueIsInEveryTableAndMeanComparesMeans) {
    const fs::path dir = zem_test::scratch_dir("one_value_stations");
    write_archive(dir);
    std::size_t n = 0;
    for (const RunCase& c : run_cases()) {
        SCOPED_TRACE(c.name);
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(grid ? "uniform time grid" : "the data's times");
            check_run(dir, c, grid, dir / fmt::format("run{}", n++));
        }
    }
}
