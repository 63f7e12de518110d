// Whole runs on the uniform time grid whose model steps lie off the points
// of a grid laid from the period's start: a 3-hourly model at half past
// the hour against hourly observations, a weekly model on Mondays over a
// period that starts on a Wednesday, monthly means on the 16th and on the
// 1st without March, yearly values of 2 July, stray values of the model
// and of the observations (in a file read before the regular ones); under
// every time average, without matched data and with it in both formats. Every value says its station and time, and every
// table the run writes (the model's station series, the collocated file,
// the matched records of both sides, the pair table, the bias table and the
// statistics) is checked row by row against what is worked out here: each
// model value paired in the period it was stamped in, at the point the
// grid places it, and the same pairs in every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/stations/matched.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;

namespace {

struct Station {
    std::string id;
    double lat, lon;
};
// Each on a grid point of the model.
const std::vector<Station> kStations = {{"AA001", 45, 5}, {"BB002", 50, 10}};
const std::vector<double> kLat = {40, 45, 50, 55}, kLon = {0, 5, 10, 15, 20};

// Times are hours since 2024-01-01 in the files. Every value says its
// station and its time: the observations 1000 (AA001) or 2000 (BB002) plus
// the hour / 8, the model 5000 + 200 x its longitude (6000 at AA001, 7000
// at BB002) plus the hour / 8; all exact in 32 bits.
double obs_value(double h, const Station& s) { return (s.id == "AA001" ? 1000 : 2000) + h / 8; }
double model_value(double h, double lon) { return 5000 + 200 * lon + h / 8; }

zem::Timestamp origin() { return *zem::parse_timestamp("2024-01-01"); }
double hours_of(const std::string& text) {
    return static_cast<double>((*zem::parse_timestamp(text) - origin()).count()) / 3.6e12;
}
zem::Timestamp time_of(double h) {
    return origin() + zem::Duration(static_cast<std::int64_t>(std::llround(h * 3.6e12)));
}

// Every `step` hours from `first` to `last` (both texts, `last` included).
std::vector<double> every(const std::string& first, const std::string& last, double step) {
    std::vector<double> out;
    for (double h = hours_of(first); h <= hours_of(last) + 1e-9; h += step) out.push_back(h);
    return out;
}

void write_model(const fs::path& file, const std::vector<double>& times) {
    std::vector<float> values;
    for (const double t : times) {
        for (std::size_t y = 0; y < kLat.size(); ++y) {
            for (const double lon : kLon) values.push_back(static_cast<float>(model_value(t, lon)));
        }
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", "hours since 2024-01-01"}}));
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {times.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

void write_obs(const fs::path& file, const std::vector<double>& times) {
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (const auto& s : kStations) {
        ids.emplace_back(s.id);
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        for (const double t : times) values.push_back(static_cast<float>(obs_value(t, s)));
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", times, Value{{"units", "hours since 2024-01-01"}}));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", Variable({"station", "time"}, {ids.size(), times.size()}, values,
                                      Value{{"units", "ppb"}}));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// A case: the period, the observations' times and step, the model's, where
// the grid puts a model value (its own time less `placed_before` hours),
// and the model's step: `model_step` hours, or `model_months` calendar
// months.
struct GridCase {
    std::string name;
    std::string start, end;
    std::vector<double> obs_hours, model_hours;
    double placed_before = 0;
    double obs_step = 24, model_step = 0;
    int model_months = 0;
    // Model values off the series' step, each sharing its point with one
    // of `model_hours` on the grid, which keeps that one and names these:
    // the stray value's hour and the kept one's.
    std::vector<std::pair<double, double>> strays = {};
    // Observations off their series' step in a file read before the one
    // of `obs_hours`, each sharing its point with one of `obs_hours`,
    // which keeps that one and names these (the stray's hour, the kept).
    std::vector<std::pair<double, double>> obs_strays = {};
};

std::vector<GridCase> grid_cases() {
    std::vector<double> mondays, sixteenths, julys;
    for (const char* d : {"2025-01-06", "2025-01-13", "2025-01-20", "2025-01-27", "2025-02-03", "2025-02-10",
                          "2025-02-17", "2025-02-24"}) {
        mondays.push_back(hours_of(d));
    }
    for (const char* d : {"2025-01-16", "2025-02-16", "2025-03-16", "2025-04-16"}) sixteenths.push_back(hours_of(d));
    for (const char* d : {"2024-07-02", "2025-07-02"}) julys.push_back(hours_of(d));
    return {
        // The 3-hour grid is laid from midnight, every day's points alike:
        // 01:30 goes to 00:00 of its day, where the hourly observations are.
        {.name = "3-hourly model at half past the hour, hourly observations",
         .start = "2025-01-01", .end = "2025-01-02",
         .obs_hours = every("2025-01-01", "2025-01-02 23:00", 1),
         .model_hours = every("2025-01-01 01:30", "2025-01-02 22:30", 3), .placed_before = 1.5, .obs_step = 1,
         .model_step = 3},
        {.name = "weekly model on Mondays, the period from a Wednesday", .start = "2025-01-01", .end = "2025-02-28",
         .obs_hours = every("2025-01-01", "2025-02-28", 24), .model_hours = mondays, .model_step = 7 * 24},
        {.name = "monthly means on the 16th", .start = "2025-01-01", .end = "2025-04-30",
         .obs_hours = every("2025-01-01", "2025-04-30", 24), .model_hours = sixteenths, .model_months = 1},
        // Months of 31, 28 and 31 days: each value stands for its month,
        // and March, which the model lacks, holds no observation of it.
        {.name = "monthly means on the 1st, March missing", .start = "2025-01-01", .end = "2025-04-30",
         .obs_hours = every("2025-01-01", "2025-04-30", 24),
         .model_hours = {hours_of("2025-01-01"), hours_of("2025-02-01"), hours_of("2025-04-01")}, .model_months = 1},
        {.name = "yearly values of 2 July", .start = "2024-01-01", .end = "2025-12-31",
         .obs_hours = every("2024-01-01", "2025-12-31", 24), .model_hours = julys, .model_months = 12},
        // March's point, the 16th, keeps March's mean, not the value of 1
        // March before it in the file; 10 March's point of the daily
        // observations keeps 00:00, not 12:00 of an earlier file.
        {.name = "monthly means on the 16th and a stray value of 1 March", .start = "2025-01-01",
         .end = "2025-04-30", .obs_hours = every("2025-01-01", "2025-04-30", 24), .model_hours = sixteenths,
         .model_months = 1, .strays = {{hours_of("2025-03-01"), hours_of("2025-03-16")}},
         .obs_strays = {{hours_of("2025-03-10 12:00"), hours_of("2025-03-10")}}},
        // Sunday 19 January lies nearer Monday 20 January than the 13th.
        {.name = "weekly model on Mondays and a stray value of a Sunday", .start = "2025-01-01",
         .end = "2025-02-28", .obs_hours = every("2025-01-01", "2025-02-28", 24), .model_hours = mondays,
         .model_step = 7 * 24, .strays = {{hours_of("2025-01-19"), hours_of("2025-01-20")}}},
        // 04:00 lies nearest 04:30 of the series' step, at 01:30 of each
        // step, which the point of 03:00 keeps; the hourly observation of
        // 07:15 in an earlier file lies nearest 07:00, which keeps its point.
        {.name = "3-hourly model at half past the hour and a stray value at 04:00", .start = "2025-01-01",
         .end = "2025-01-02", .obs_hours = every("2025-01-01", "2025-01-02 23:00", 1),
         .model_hours = every("2025-01-01 01:30", "2025-01-02 22:30", 3), .placed_before = 1.5, .obs_step = 1,
         .model_step = 3, .strays = {{hours_of("2025-01-01 04:00"), hours_of("2025-01-01 04:30")}},
         .obs_strays = {{hours_of("2025-01-01 07:15"), hours_of("2025-01-01 07:00")}}},
    };
}

// The time a table names the period of average `tavg` holding hour `h` by:
// raw values their own time, a day its date, a week its Sunday, a month its
// last day, a year its 31 December; "mean" one time for the whole run.
std::string period_key(const std::string& tavg, double h, const GridCase& c) {
    const zem::Timestamp t = time_of(h);
    if (tavg == "raw") return zem::format_timestamp(t);
    const std::int64_t days = zem::floor_div(t.time_since_epoch().count(), zem::kNanosecondsPerDay);
    const zem::CivilDate d = zem::civil_from_days(days);
    std::int64_t label = days;
    if (tavg == "weekly") {
        const std::int64_t weekday = zem::floor_mod(days + 3, 7);  // 0 on Mondays (1970-01-01 was a Thursday)
        label = days + (6 - weekday);
    } else if (tavg == "monthly") {
        label = zem::days_from_civil(d.year, d.month, zem::days_in_month(static_cast<int>(d.year), d.month));
    } else if (tavg == "annual") {
        label = zem::days_from_civil(d.year, 12, 31);
    } else if (tavg == "mean") {
        return c.start;
    }
    const zem::CivilDate l = zem::civil_from_days(label);
    return fmt::format("{:04d}-{:02d}-{:02d}", l.year, l.month, l.day);
}

// (station, period) -> value.
using Rows = std::map<std::pair<std::string, std::string>, double>;

// The hours [first, second) of the period of average `tavg` holding hour
// `h`; "mean" one period over everything.
std::pair<double, double> period_hours(const std::string& tavg, double h) {
    const double day = std::floor(h / 24) * 24;
    if (tavg == "daily") return {day, day + 24};
    if (tavg == "weekly") {
        const double week = std::floor(h / 168) * 168;  // 2024-01-01 was a Monday
        return {week, week + 168};
    }
    const zem::CivilDate d =
        zem::civil_from_days(zem::floor_div(time_of(h).time_since_epoch().count(), zem::kNanosecondsPerDay));
    const auto hours_at = [](std::int64_t y, int m) {
        return hours_of(fmt::format("{:04d}-{:02d}-01", y + (m - 1) / 12, (m - 1) % 12 + 1));
    };
    if (tavg == "monthly") return {hours_at(d.year, d.month), hours_at(d.year, d.month + 1)};
    if (tavg == "annual") return {hours_at(d.year, 1), hours_at(d.year + 1, 1)};
    return {-1e12, 1e12};
}

// The hours a value at hour `h` of a series of step `step` hours (or of
// `months` calendar months) covers under average `tavg`: one step from its
// time (the month it was stamped in, or its year), cut at the end of its
// period; its whole period where the step is as long as the shortest period
// of the average (a month 28 days, a year 365).
std::pair<double, double> span_of(const std::string& tavg, double h, double step, int months) {
    const auto period = period_hours(tavg, h);
    double from = h;
    if (months > 0) {
        const zem::CivilDate d =
            zem::civil_from_days(zem::floor_div(time_of(h).time_since_epoch().count(), zem::kNanosecondsPerDay));
        const bool years = months % 12 == 0;
        from = hours_of(fmt::format("{:04d}-{:02d}-01", d.year, years ? 1 : d.month));
        const int next = years ? 1 : d.month % 12 + 1;
        const std::int64_t next_year = years ? d.year + months / 12 : d.year + (next == 1);
        step = hours_of(fmt::format("{:04d}-{:02d}-01", next_year, next)) - from;
        if (months == 1) step = 28 * 24;  // the least a month takes, as the rule compares it
    }
    const std::map<std::string, double> shortest = {
        {"daily", 24}, {"weekly", 7 * 24}, {"monthly", 28 * 24}, {"annual", 365 * 24}};
    if (shortest.contains(tavg) && step >= shortest.at(tavg)) return period;
    if (months == 1) {
        const zem::CivilDate d =
            zem::civil_from_days(zem::floor_div(time_of(h).time_since_epoch().count(), zem::kNanosecondsPerDay));
        const int next = d.month % 12 + 1;
        step = hours_of(fmt::format("{:04d}-{:02d}-01", d.year + (next == 1), next)) - from;
    }
    return {std::max(from, period.first), std::min(from + step, period.second)};
}

// Whether the experiment holds the observation at hour `h`: whether the
// stretch the observation covers meets the stretch of a model value (at
// the point the grid places it).
bool held(const GridCase& c, const std::string& tavg, double h) {
    if (tavg == "raw") return true;
    const auto o = span_of(tavg, h, c.obs_step, 0);
    for (const double m : c.model_hours) {
        const auto s = span_of(tavg, m - c.placed_before, c.model_step, c.model_months);
        if (s.first < o.second && o.first < s.second) return true;
    }
    return false;
}

// The means per station and period of a side's values at `hours` (moved
// `before` hours earlier to be placed), those inside the period; of the
// observations, those the experiment holds under `held_under` where given.
Rows means(const GridCase& c, const std::string& tavg, const std::vector<double>& hours, double before, bool model,
           const std::string& held_under = "") {
    std::map<std::pair<std::string, std::string>, std::pair<double, int>> sums;
    const double first = hours_of(c.start), last = hours_of(c.end) + 24;
    for (const auto& s : kStations) {
        for (const double h : hours) {
            if (h < first || h >= last) continue;
            if (!held_under.empty() && !held(c, held_under, h)) continue;
            auto& [sum, n] = sums[{s.id, period_key(tavg, h - before, c)}];
            sum += model ? model_value(h, s.lon) : obs_value(h, s);
            ++n;
        }
    }
    Rows out;
    for (const auto& [key, sn] : sums) out[key] = sn.first / sn.second;
    return out;
}

// The key of a table's time cell: the whole time of raw values, the date
// of a period's stamp.
std::string key_of(const std::string& cell, const std::string& tavg) {
    if (tavg == "raw") return cell.size() == 10 ? cell + " 00:00:00" : cell.substr(0, 19);
    return cell.substr(0, 10);
}

// The values of `column` in a table file (CSV or NetCDF), by station and
// period; rows without a value left out, a repeated row failed.
Rows rows_of(const fs::path& file, const std::string& column, const std::string& tavg) {
    Rows out;
    zem::Table t;
    const std::string base = (file.parent_path() / file.stem()).string();
    if (file.extension() == ".nc") {
        if (file.string().find("_matched_") != std::string::npos) {
            t = *zem::matched::load_matched_data(file.string());
        } else {
            t = zem::io::read_data(base, "nc").table;
        }
    } else {
        t = zem::io::read_data(base, "csv").table;
    }
    const std::string id = t.has_column("station_id") ? "station_id" : "site_id";
    if (!t.has_column(column) || !t.has_column(id) || !t.has_column("time")) {
        ADD_FAILURE() << file << " has no column " << column << ", " << id << " or time";
        return out;
    }
    const std::vector<double> values = t[column].to_doubles();
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
        if (std::isnan(values[i])) continue;
        const auto key = std::pair{t[id].text(i), key_of(t["time"].text(i), tavg)};
        EXPECT_TRUE(out.emplace(key, values[i]).second) << file << ": " << key.first << " " << key.second << " twice";
    }
    return out;
}

void expect_rows(const Rows& got, const Rows& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [key, w] : want) {
        SCOPED_TRACE(key.first + " " + key.second);
        const auto it = got.find(key);
        if (it == got.end()) {
            ADD_FAILURE() << "no row";
            continue;
        }
        EXPECT_NEAR(it->second, w, 1e-6);
    }
    for (const auto& [key, v] : got) {
        if (!want.contains(key)) ADD_FAILURE() << what << ": a row that pairs nothing here: " << key.first << " " << key.second;
    }
}

// The one file of the run's outputs whose name holds `part`, in `format`.
fs::path only(const fs::path& out, const std::string& part, const std::string& format) {
    const auto found = zem_test::files_matching(out, part, "." + format);
    EXPECT_EQ(found.size(), 1u) << "files holding " << part;
    return found.empty() ? out / ("none" + part) : found.front();
}

struct Matched {
    bool save;
    std::string format;
};

void check_run(const fs::path& dir, const GridCase& c, const std::string& tavg, const Matched& m) {
    const fs::path archive = dir / "archive";
    const std::string dates = c.start.substr(0, 4) + c.start.substr(5, 2) + c.start.substr(8, 2) + "-" +
                              c.end.substr(0, 4) + c.end.substr(5, 2) + c.end.substr(8, 2);
    std::vector<double> written = c.model_hours;
    for (const auto& [stray, kept] : c.strays) written.push_back(stray);
    std::sort(written.begin(), written.end());
    write_model(archive / "mod" / "exp1" / ("exp1_" + dates + "_go3.nc"), written);
    const fs::path obs_dir = archive / "obs" / "ebas" / "latest" / c.start.substr(0, 4);
    write_obs(obs_dir / ("ebas_ozone_" + dates + ".nc"), c.obs_hours);
    if (!c.obs_strays.empty()) {
        // Of the same first date, before it by its path (read first).
        std::vector<double> strays;
        for (const auto& [stray, kept] : c.obs_strays) strays.push_back(stray);
        const std::string first = dates.substr(0, 8);
        write_obs(obs_dir / ("ebas_ozone_" + first + "-" + first + ".nc"), strays);
    }
    zem_test::write_station_file(archive / "stations.csv", kStations);
    const Value config = zem_test::archive_config(archive, {{"exp_labels", "exp1"},
                                                            {"start_date", c.start},
                                                            {"end_date", c.end},
                                                            {"time_average", tavg},
                                                            {"use_uniform_time_grid", true},
                                                            {"save_matched_data", m.save},
                                                            {"save_data_format", m.format},
                                                            {"processing_steps", "bias_map"}});
    const fs::path out = dir / "out";
    const zem_test::WholeRun r = zem_test::whole_run(out, config);
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    // A stray value is said with its station and the time its point keeps,
    // the model's and the observations' each in the warning of its side.
    const auto left_out = zem_test::lines_with(r.log, "share their point of the uniform time grid");
    EXPECT_EQ(left_out.size(), std::size_t{!c.strays.empty()} + std::size_t{!c.obs_strays.empty()}) << r.log;
    for (const auto& strays : {c.strays, c.obs_strays}) {
        for (const auto& [stray, kept] : strays) {
            for (const auto& s : kStations) {
                const std::string said = fmt::format("{}: {} beside {}", s.id, zem::format_timestamp(time_of(stray)),
                                                     zem::format_timestamp(time_of(kept)));
                EXPECT_TRUE(std::any_of(left_out.begin(), left_out.end(),
                                        [&](const std::string& line) { return line.find(said) != std::string::npos; }))
                    << said << "\n" << r.log;
            }
        }
    }

    // With "mean" the station series and the collocated file hold the
    // values at their times, the mean taken from them.
    const std::string series_avg = tavg == "mean" ? "raw" : tavg;
    const Rows obs = means(c, tavg, c.obs_hours, 0, false);
    const Rows model = means(c, tavg, c.model_hours, c.placed_before, true);
    const Rows series_obs = means(c, series_avg, c.obs_hours, 0, false);
    const Rows series_model = means(c, series_avg, c.model_hours, c.placed_before, true);
    // A period's model mean is compared with the mean of the observations
    // the experiment holds in that period.
    const Rows held_obs = means(c, tavg, c.obs_hours, 0, false, tavg);
    const Rows series_held_obs = means(c, series_avg, c.obs_hours, 0, false, tavg);
    Rows paired_obs, paired_model;
    std::map<std::string, std::pair<double, int>> bias;
    bool differs = false;
    for (const auto& [key, v] : model) {
        if (!held_obs.contains(key)) continue;
        paired_obs[key] = held_obs.at(key);
        paired_model[key] = v;
        bias[key.first].first += v - held_obs.at(key);
        ++bias[key.first].second;
    }
    // Whether an observation of a period exp1 has a value in is one it
    // does not hold.
    for (const double h : c.obs_hours) {
        if (h < hours_of(c.start) || h >= hours_of(c.end) + 24 || held(c, tavg, h)) continue;
        const std::string period = period_key(tavg, h, c);
        differs = differs || std::any_of(c.model_hours.begin(), c.model_hours.end(), [&](double m) {
                      return period_key(tavg, m - c.placed_before, c) == period;
                  });
    }
    ASSERT_FALSE(paired_model.empty());
    const std::string& f = m.format;
    expect_rows(rows_of(only(out, "_" + tavg + "_mod_exp1", f), "O3", series_avg), series_model,
                "model's station series");
    const fs::path collocated = only(out, "_" + tavg + "_ebas_exp1." + f, f);
    expect_rows(rows_of(collocated, "O3_obs", series_avg), series_obs, "collocated observations");
    expect_rows(rows_of(collocated, "O3_exp1", series_avg), series_model, "collocated model values");
    // The observations' means over the times exp1 holds stand beside them
    // where they differ from the observations' own.
    EXPECT_EQ(zem_test::files_matching(out, "_paired_exp1", "." + f).size(), differs ? (m.save ? 2u : 1u) : 0u);
    if (differs) expect_rows(rows_of(collocated, "O3_obs_paired_exp1", series_avg), series_held_obs,
                             "collocated observations exp1 holds");
    if (m.save) {
        expect_rows(rows_of(only(out, "_matched_obs." + f, f), "O3", tavg), obs,
                    "matched records of the observations");
        if (differs) expect_rows(rows_of(only(out, "_matched_obs_paired_exp1." + f, f), "O3", tavg), held_obs,
                                 "matched records of the observations exp1 holds");
        expect_rows(rows_of(only(out, "_matched_exp1", f), "O3", tavg), model, "matched records of exp1");
        const fs::path pairs = only(out, "_obs_mod_exp1", f);
        expect_rows(rows_of(pairs, "O3_obs", tavg), paired_obs, "pair table, observations");
        expect_rows(rows_of(pairs, "O3_mod", tavg), paired_model, "pair table, model");
    } else {
        EXPECT_TRUE(zem_test::files_matching(out, "_obs_mod_", "." + f).empty());
    }
    {
        SCOPED_TRACE("bias table");
        auto b = zem_test::columns_of(only(out, "_" + tavg + "_bias_exp1", "csv"));
        ASSERT_EQ(b["site_id"].size(), kStations.size());
        for (std::size_t i = 0; i < b["site_id"].size(); ++i) {
            SCOPED_TRACE(b["site_id"][i]);
            const auto& [sum, n] = bias.at(b["site_id"][i]);
            EXPECT_NEAR(zem_test::number(b["bias"][i]), sum / n, 1e-6);
            EXPECT_EQ(b["n_pairs"][i], std::to_string(n));
        }
    }
    if (tavg != "mean") {
        // Each column's count, and the mean bias over the pairs; where
        // exp1's pairs are not the observations' own, the observations of
        // its pairs in a row of their own before it.
        SCOPED_TRACE("statistics");
        auto st = zem_test::columns_of(only(out, "_stats", "csv"));
        bool own = paired_obs.size() == obs.size();
        for (const auto& [key, v] : paired_obs) own = own && obs.contains(key) && std::fabs(obs.at(key) - v) < 1e-9;
        std::vector<std::string> rows = {"obs", "obs_paired_exp1", "exp1"};
        std::vector<std::string> counts = {std::to_string(obs.size()), std::to_string(paired_obs.size()),
                                           std::to_string(model.size())};
        if (own) {
            rows.erase(rows.begin() + 1);
            counts.erase(counts.begin() + 1);
        }
        ASSERT_EQ(st["Experiment"], rows);
        EXPECT_EQ(st["Count"], counts);
        const std::size_t row = rows.size() - 1;
        // (A run of one period has no skill scores.)
        if (st.contains("MB")) {
            double sum = 0, paired_sum = 0;
            for (const auto& [key, v] : paired_model) sum += v - paired_obs.at(key);
            for (const auto& [key, v] : paired_obs) paired_sum += v;
            ASSERT_EQ(st["MB"].size(), rows.size());
            EXPECT_NEAR(zem_test::number(st["MB"][row]), sum / static_cast<double>(paired_model.size()), 1e-6);
            if (!own) {
                EXPECT_NEAR(zem_test::number(st["Mean"][1]), paired_sum / static_cast<double>(paired_obs.size()),
                            1e-6);
                EXPECT_NEAR(zem_test::number(st["Mean"][2]) - zem_test::number(st["Mean"][1]),
                            zem_test::number(st["MB"][2]), 1e-6);
            }
        }
    }
}

}  // namespace

TEST(UniformGridPairingRun, EveryTablePairsEachValueInThePeriodItWasStampedIn) {
    const fs::path dir = zem_test::scratch_dir("uniform_grid_pairing_run");
    std::size_t n = 0;
    for (const GridCase& c : grid_cases()) {
        SCOPED_TRACE(c.name);
        for (const std::string tavg : {"raw", "daily", "weekly", "monthly", "annual", "mean"}) {
            SCOPED_TRACE(tavg);
            for (const Matched& m : {Matched{false, "csv"}, Matched{true, "csv"}, Matched{true, "nc"}}) {
                SCOPED_TRACE(m.save ? "matched data in " + m.format : "no matched data");
                check_run(dir / fmt::format("run{}", n++), c, tavg, m);
            }
        }
    }
}
