// Whole runs whose every value names its station and time (the
// observations 100 * k + d + h / 100 at station k, day d from 26 February
// 2024, hour h; each experiment's value the observation of the time it
// stands for, plus its own offset), each under the daily average: models
// of other steps than the observations (hourly at half past the hour,
// three-hourly against hourly observations and hourly against three-hourly
// ones), daily models in the noleap and 360_day calendars (whose 29 and 30
// February are no day of the other), two experiments of different steps,
// and series with a stray value off their own step (at 05:15 among values
// at half past the hour, stamped 07:00 among values at hh:59, at midnight
// or 06:00 among daily values at noon of the noleap and 360_day
// calendars), which the uniform time grid leaves out beside the value of
// the series' step sharing its point, but for one stamped a little off its
// step's time, which stands for its step, each with and without the grid,
// and a three-hourly model most of whose values are stamped 89 minutes off
// their step's time, either way, on the grid.
// Every row of the collocated file, the pair tables, the bias tables, the
// statistics table and the Taylor statistics is compared with the values
// worked out here from the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;
using zem_test::logged_number;

namespace {

// 2024-02-26 00:00 to 2024-03-03 23:00: 7 days, 29 February among them.
constexpr int kDays = 7;
const char* const kStart = "2024-02-26";
const char* const kEnd = "2024-03-03";

struct Station {
    std::string id;
    double lat, lon;
    int k;
};
const std::vector<Station> kStations = {{"A", 40, 0, 1}, {"B", 50, 10, 2}};

// The observed value at station `s`, day `d`, hour `h`.
double observed(const Station& s, int d, double h) { return 100.0 * s.k + d + h / 100; }

std::string day_text(int d) {
    return zem::format_timestamp(*zem::parse_timestamp(kStart) + std::chrono::days(d), "%Y-%m-%d");
}

// One step of an experiment's file: the number stored, and the day and
// hours [first, last) of the Gregorian calendar it stands for (none: a date
// that calendar has not, 30 February), its value the observations' mean over
// those hours plus the experiment's offset.
struct Step {
    double stored;
    std::optional<int> day;
    int first = 0, last = 24;
    // A stray value off the series' own step: the observation of its day at
    // this hh.mm (the time it says) plus the offset. On the uniform grid it
    // shares its point with a value of the series' step, which the point
    // keeps; without the grid it is a value of its own.
    std::optional<double> stray_at = std::nullopt;
    // A value stamped a little off the time of its step (the value of
    // 06:59 stamped 07:00 among values at hh:59): on the uniform grid it
    // stands for the hours from this one, its step's, where its point
    // holds no other value.
    std::optional<int> grid_first = std::nullopt;
};

struct Experiment {
    std::string name;
    std::string units, calendar;
    std::vector<Step> steps;
    double offset;
};

// The observations' hours of a day: every `step` hours from 00:00.
std::vector<int> obs_hours(int step) {
    std::vector<int> out;
    for (int h = 0; h < 24; h += step) out.push_back(h);
    return out;
}

double mean_over(const Station& s, int d, const std::vector<int>& hours, int first, int last) {
    double sum = 0;
    int n = 0;
    for (int h : hours) {
        if (h < first || h >= last) continue;
        sum += observed(s, d, h);
        ++n;
    }
    return n ? sum / n : NAN;
}

// The value of a step at station `s`: the observations' mean over its hours
// (every hour of them, whatever the observations' own step), plus the
// offset; a date the Gregorian calendar has not: 999 (it must appear nowhere).
double step_value(const Station& s, const Step& st, double offset) {
    if (!st.day) return 999;
    if (st.stray_at) return observed(s, *st.day, *st.stray_at) + offset;
    return mean_over(s, *st.day, obs_hours(1), st.first, st.last) + offset;
}

void write_obs(const fs::path& file, int step) {
    Dataset ds;
    std::vector<double> hours;
    for (int d = 0; d < kDays; ++d)
        for (int h : obs_hours(step)) hours.push_back(24.0 * d + h);
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-02-26"}}));
    std::vector<double> lats, lons, values;
    std::vector<zem::OptString> ids;
    for (const Station& s : kStations) {
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        ids.emplace_back(s.id);
        for (double t : hours) values.push_back(observed(s, static_cast<int>(t) / 24, std::fmod(t, 24)));
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("ozone", Variable({"station", "time"}, {kStations.size(), hours.size()}, values,
                                      Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

void write_model(const fs::path& file, const Experiment& e) {
    const std::vector<double> lats = {40, 45, 50}, lons = {0, 5, 10};
    Dataset ds;
    std::vector<double> stored;
    for (const Step& st : e.steps) stored.push_back(st.stored);
    Value attrs{{"units", e.units}};
    if (!e.calendar.empty()) attrs["calendar"] = e.calendar;
    ds.set_coord("time", Variable("time", stored, attrs));
    ds.set_coord("lat", Variable("lat", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", lons, Value{{"units", "degrees_east"}}));
    std::vector<double> values;
    for (const Step& st : e.steps)
        for (double la : lats)
            for (double lo : lons) {
                double v = 0;
                for (const Station& s : kStations)
                    if (s.lat == la && s.lon == lo) v = step_value(s, st, e.offset);
                values.push_back(v);
            }
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {stored.size(), lats.size(), lons.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// Steps every `step` hours from `first` hours (minutes past the hour in
// `minutes`), each standing for its `step` hours from the hour it lies in.
std::vector<Step> hourly_steps(int step, int minutes) {
    std::vector<Step> out;
    for (int d = 0; d < kDays; ++d)
        for (int h = 0; h < 24; h += step)
            out.push_back({.stored = 24.0 * d + h + minutes / 60.0, .day = d, .first = h, .last = h + step});
    return out;
}

// Daily steps at 12:00 of a calendar: `days` stored as days since 26
// February 12:00, each the Gregorian day given (none for 30 February).
std::vector<Step> daily_steps(const std::vector<std::optional<int>>& days) {
    std::vector<Step> out;
    for (std::size_t i = 0; i < days.size(); ++i) out.push_back({.stored = static_cast<double>(i), .day = days[i]});
    return out;
}

struct Case {
    std::string name;
    int obs_step;  // hours
    std::vector<Experiment> experiments;
    bool grid = false;
};

std::vector<Case> cases() {
    const std::string hours_units = "hours since 2024-02-26 00:00:00";
    const std::string days_units = "days since 2024-02-26 12:00:00";
    const Experiment half_past{"exp1", hours_units, "", hourly_steps(1, 30), 1};
    const Experiment three_hourly{"exp1", hours_units, "", hourly_steps(3, 0), 2};
    const Experiment hourly{"exp1", hours_units, "", hourly_steps(1, 0), 1};
    // noleap: 26, 27, 28 February, 1, 2, 3 March (days 0, 1, 2, 4, 5, 6).
    const Experiment noleap{"exp1", days_units, "noleap", daily_steps({0, 1, 2, 4, 5, 6}), 3};
    // 360_day: 26 to 30 February, 1 and 2 March (30 February is no day).
    const Experiment day360{"exp1", days_units, "360_day", daily_steps({0, 1, 2, 3, std::nullopt, 4, 5}), 3};
    // Strays: 05:15 on 29 February among values at half past the hour; the
    // value of 06:59 on 29 February stamped 07:00 among values at hh:59 (on
    // the grid the point of 06:00 keeps it, the hour of 06:59); 1 March
    // 00:00 among daily values at noon of the noleap calendar, and 1 March
    // 06:00 among those of the 360_day calendar.
    const auto with = [](Experiment e, const Step& stray) {
        e.steps.insert(std::upper_bound(e.steps.begin(), e.steps.end(), stray,
                                        [](const Step& a, const Step& b) { return a.stored < b.stored; }),
                       stray);
        return e;
    };
    const Experiment half_past_stray =
        with(half_past, {.stored = 24.0 * 3 + 5.25, .day = 3, .first = 5, .last = 6, .stray_at = 5.15});
    Experiment jittered{"exp1", hours_units, "", hourly_steps(1, 59), 1};
    std::erase_if(jittered.steps, [](const Step& st) { return st.day == 3 && st.first == 6; });
    jittered = with(jittered, {.stored = 24.0 * 3 + 7, .day = 3, .first = 7, .last = 8, .stray_at = 6.59,
                                .grid_first = 6});
    const Experiment noleap_stray = with(noleap, {.stored = 2.5, .day = 4, .stray_at = 0.0});
    const Experiment day360_stray = with(day360, {.stored = 4.75, .day = 4, .stray_at = 6.0});
    Experiment three_hourly2 = three_hourly;
    three_hourly2.name = "exp2";
    Experiment noleap2 = noleap;
    noleap2.name = "exp2";
    std::vector<Case> out = {
        {"hourly model at half past the hour", 1, {half_past}},
        {"three-hourly model, hourly observations", 1, {three_hourly}},
        {"hourly model, three-hourly observations", 3, {hourly}},
        {"daily model of the noleap calendar", 1, {noleap}},
        {"daily model of the 360_day calendar", 1, {day360}},
        {"an hourly and a three-hourly experiment", 1, {half_past, three_hourly2}},
        {"an hourly and a noleap daily experiment", 1, {hourly, noleap2}},
        {"hourly model at half past the hour and a stray value at 05:15", 1, {half_past_stray}},
        {"hourly model at hh:59, one stamped 07:00", 1, {jittered}},
        {"daily model of the noleap calendar and a stray value at midnight", 1, {noleap_stray}},
        {"daily model of the 360_day calendar and a stray value at 06:00", 1, {day360_stray}},
    };
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
        Case c = out[i];
        c.name += ", uniform time grid";
        c.grid = true;
        out.push_back(c);
    }
    // A three-hourly model each day stamped 89 minutes after its step's
    // time at 00:00, 06:00, 18:00 and 21:00, 89 minutes before it at 03:00
    // and 12:00, and on it at 09:00 and 15:00: half its values share one
    // place in the step, no majority, so each value stands for the step
    // whose point lies nearest it (01:31 for 03:00, 10:31 for 12:00). By
    // the place of the four (+89 minutes), 01:31 went to 00:00's point and
    // 10:31 to 09:00's, each left out beside the value there, and 03:00's
    // and 12:00's steps were no part of any day's mean. (Only on the grid:
    // without it a value stands for the interval it is stamped in.)
    Experiment jittered3{"exp1", hours_units, "", hourly_steps(3, 0), 2};
    for (Step& st : jittered3.steps) {
        const int h = st.first;
        st.stored += (h == 3 || h == 12 ? -89.0 : h == 9 || h == 15 ? 0.0 : 89.0) / 60;
    }
    out.push_back({"three-hourly model jittered by 89 minutes either way, uniform time grid", 1, {jittered3}, true});
    return out;
}

// Per station and period (`period(d)`: the label of day d's period), the
// experiment's mean over the values it has there, and the observations'
// mean over the hours those values stand for (on the grid, a value stamped a
// little off its step for its step's hours; a stray value left out).
std::pair<zem_test::Values, zem_test::Values> expected_means(const Case& c, const Experiment& e,
                                                             const std::function<std::string(int)>& period) {
    const std::vector<int> obs = obs_hours(c.obs_step);
    std::map<std::pair<std::string, std::string>, std::pair<double, double>> model_sums, held_sums;
    for (const Station& s : kStations)
        for (int d = 0; d < kDays; ++d) {
            double sum = 0, n = 0;
            std::vector<bool> hour_held(24, false);
            for (const Step& st : e.steps) {
                if (!st.day || *st.day != d || (c.grid && st.stray_at && !st.grid_first)) continue;
                sum += step_value(s, st, e.offset);
                ++n;
                const int first = c.grid && st.grid_first ? *st.grid_first : st.first;
                for (int h = first; h < first + (st.last - st.first); ++h) hour_held[h] = true;
            }
            if (n == 0) continue;
            auto& [ms, mn] = model_sums[{s.id, period(d)}];
            ms += sum;
            mn += n;
            auto& [os, on] = held_sums[{s.id, period(d)}];
            for (int h : obs)
                if (std::any_of(hour_held.begin() + h, hour_held.begin() + std::min(24, h + c.obs_step),
                                [](bool b) { return b; })) {
                    os += observed(s, d, h);
                    ++on;
                }
        }
    zem_test::Values model, held;
    for (const auto& [key, sn] : model_sums) model[key] = sn.first / sn.second;
    for (const auto& [key, sn] : held_sums) held[key] = sn.first / sn.second;
    return {model, held};
}

zem_test::WholeRun run_case(const fs::path& run, const Case& c, const std::string& start = kStart,
                            const std::string& end = kEnd, const std::string& tavg = "daily") {
    write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240226.nc", c.obs_step);
    std::string names, labels;
    for (const Experiment& e : c.experiments) {
        write_model(run / "mod" / e.name / (e.name + "_20240226-20240303_go3.nc"), e);
        names += (names.empty() ? "" : ",") + e.name;
        labels += (labels.empty() ? "" : ",") + e.name + "_label";
    }
    zem_test::write_station_file(run / "stations.csv", kStations);
    const fs::path out = run / "out";
    Value config{{"experiments", names},
                 {"exp_labels", labels},
                 {"var_spec", "O3|go3|O3|ppb"},
                 {"obs_path", (run / "obs").string()},
                 {"obs_type", "ebas"},
                 {"obs_dataset_version", "latest"},
                 {"mod_path", (run / "mod").string()},
                 {"model", "ifs"},
                 {"start_date", start},
                 {"end_date", end},
                 {"time_average", tavg},
                 {"plot_region", "EU"},
                 {"use_collocation", true},
                 {"use_uniform_time_grid", c.grid},
                 {"station_file", (run / "stations.csv").string()},
                 {"show_station_timeseries_obs", false},
                 {"show_station_timeseries_com", true},
                 {"show_station_map", false},
                 {"show_stations", false},
                 {"save_matched_data", true},
                 {"save_data_format", "csv"},
                 {"processing_steps", "bias_map,taylor"},
                 {"dpi", 10}};
    return zem_test::whole_run(out, config);
}

}  // namespace

TEST(TimePairingRun, EachDayPairsTheExperimentsMeanWithTheObservationsOfTheSameHours) {
    const fs::path dir = zem_test::scratch_dir("time_pairing_run");
    int index = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path run = dir / std::to_string(index++);
        const zem_test::WholeRun r = run_case(run, c);
        ASSERT_EQ(r.status, 0) << r.err << r.log;
        // (The number 999 itself, not the digits of another, such as a bias of 0.9996.)
        EXPECT_FALSE(std::regex_search(r.log, std::regex("(^|[^0-9.])999([^0-9]|$)")))
            << "30 February's value was read somewhere";
        const fs::path out = run / "out";
        const std::vector<int> obs = obs_hours(c.obs_step);
        // The observations' daily means, each station and day.
        zem_test::Values obs_means;
        for (const Station& s : kStations)
            for (int d = 0; d < kDays; ++d) obs_means[{s.id, day_text(d)}] = mean_over(s, d, obs, 0, 24);
        std::string names;
        for (const Experiment& e : c.experiments) names += "_" + e.name;
        const fs::path collocated = zem_test::only_file(out, "_daily_ebas" + names + ".csv");
        zem_test::expect_values(zem_test::values_of(collocated, "O3_obs"), obs_means, "collocated O3_obs");
        for (const Experiment& e : c.experiments) {
            SCOPED_TRACE(e.name);
            const auto [model, held] = expected_means(c, e, day_text);
            double bias_sum = 0;
            for (const auto& [key, m] : model) bias_sum += m - held.at(key);
            const double bias = bias_sum / static_cast<double>(model.size());
            zem_test::expect_values(zem_test::values_of(collocated, "O3_" + e.name), model, "collocated");
            const auto columns = zem_test::columns_of(collocated);
            if (columns.contains("O3_obs_paired_" + e.name)) {
                zem_test::expect_values(zem_test::values_of(collocated, "O3_obs_paired_" + e.name), held,
                                        "collocated paired");
            } else {
                for (const auto& [key, v] : held) EXPECT_NEAR(obs_means.at(key), v, 1e-9) << key.first << key.second;
            }
            const fs::path pairs = zem_test::only_file(out, "_daily_obs_mod_" + e.name);
            zem_test::expect_values(zem_test::values_of(pairs, "O3_obs"), held, "pair table O3_obs");
            zem_test::expect_values(zem_test::values_of(pairs, "O3_mod"), model, "pair table O3_mod");
            const auto table = zem_test::columns_of(zem_test::only_file(out, "_daily_bias_" + e.name));
            ASSERT_EQ(table.at("bias").size(), kStations.size());
            for (std::size_t i = 0; i < kStations.size(); ++i) {
                const std::string id = table.at(zem_test::id_column(table))[i];
                double sum = 0, n = 0;
                for (const auto& [key, m] : model)
                    if (key.first == id) {
                        sum += m - held.at(key);
                        ++n;
                    }
                EXPECT_NEAR(zem_test::number(table.at("bias")[i]), sum / n, 1e-9) << id;
            }
            const auto stats = zem_test::columns_of(zem_test::only_file(out, names + "_stats"));
            bool found = false;
            for (std::size_t i = 0; i < stats.at("Experiment").size(); ++i) {
                if (stats.at("Experiment")[i] != e.name) continue;
                found = true;
                EXPECT_NEAR(zem_test::number(stats.at("MB")[i]), bias, 1e-9) << "statistics row " << i;
            }
            EXPECT_TRUE(found);
            EXPECT_NEAR(logged_number(r.log, "[" + e.name + "] Taylor statistics:", "Bias="), bias, 1e-4);
        }
    }
}

// The run's warning on days without data inside the period reads each
// value's own step: monthly means on the 16th with one more value on 1
// February, March missing, say March alone (31 days from its first), where
// the series stepped 16 days and the warning named stretches inside every
// month.
TEST(TimePairingRun, TheRunSaysTheMonthAnExperimentOfMonthlyMeansLacks) {
    const fs::path run = zem_test::scratch_dir("time_pairing_run_coverage");
    std::vector<Step> steps;
    for (const char* day : {"2024-01-16", "2024-02-01", "2024-02-16", "2024-04-16", "2024-05-16"}) {
        const auto days = (*zem::parse_timestamp(day) - *zem::parse_timestamp("2024-01-01")) / std::chrono::days(1);
        steps.push_back({.stored = static_cast<double>(days), .day = 0});
    }
    const Case c{"monthly", 1, {{"exp1", "days since 2024-01-01 00:00:00", "", steps, 1}}};
    // Under monthly averages, February pairs the experiment with the
    // observations of 26 to 29 February.
    const zem_test::WholeRun r = run_case(run, c, "2024-01-01", "2024-05-31", "monthly");
    ASSERT_EQ(r.status, 0) << r.err << r.log;
    const auto lines = zem_test::lines_with(r.log, "No data of experiment exp1");
    ASSERT_FALSE(lines.empty()) << r.log;
    for (const std::string& line : lines) {
        EXPECT_NE(line.find("No data of experiment exp1 for 31 days inside the period: 2024-03-01 00:00 to "
                            "2024-03-01 00:00"),
                  std::string::npos)
            << line;
    }
}

// Every case above under the weekly and the monthly average (the period is
// one week, Monday 26 February to Sunday 3 March 2024, and parts of two
// months): each week's or month's mean of an experiment beside the
// observations' mean over the hours its values stand for (29 February not
// among the noleap model's days, 30 February no day of the Gregorian
// calendar), in the collocated file, the pair tables, the bias tables, the
// statistics table and the Taylor statistics, whose counts of pairs agree.
TEST(TimePairingRun, EachWeekAndMonthPairsTheExperimentsMeanWithTheObservationsOfTheSameHours) {
    const fs::path dir = zem_test::scratch_dir("time_pairing_run_periods");
    const std::map<std::string, std::function<std::string(int)>> periods = {
        {"weekly", [](int) { return std::string("2024-03-03"); }},
        {"monthly", [](int d) { return std::string(d < 4 ? "2024-02-29" : "2024-03-31"); }}};
    int index = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const auto& [tavg, period] : periods) {
            SCOPED_TRACE(tavg);
            const fs::path run = dir / std::to_string(index++);
            const zem_test::WholeRun r = run_case(run, c, kStart, kEnd, tavg);
            ASSERT_EQ(r.status, 0) << r.err << r.log;
            EXPECT_FALSE(std::regex_search(r.log, std::regex("(^|[^0-9.])999([^0-9]|$)")))
                << "30 February's value was read somewhere";
            const fs::path out = run / "out";
            const std::vector<int> obs = obs_hours(c.obs_step);
            zem_test::Values obs_means;
            {
                std::map<std::pair<std::string, std::string>, std::pair<double, double>> sums;
                for (const Station& s : kStations)
                    for (int d = 0; d < kDays; ++d)
                        for (int h : obs) {
                            sums[{s.id, period(d)}].first += observed(s, d, h);
                            ++sums[{s.id, period(d)}].second;
                        }
                for (const auto& [key, sn] : sums) obs_means[key] = sn.first / sn.second;
            }
            std::string names;
            for (const Experiment& e : c.experiments) names += "_" + e.name;
            const fs::path collocated = zem_test::only_file(out, "_" + tavg + "_ebas" + names + ".csv");
            zem_test::expect_values(zem_test::values_of(collocated, "O3_obs"), obs_means, "collocated O3_obs");
            const auto columns = zem_test::columns_of(collocated);
            for (const Experiment& e : c.experiments) {
                SCOPED_TRACE(e.name);
                const auto [model, held] = expected_means(c, e, period);
                zem_test::expect_values(zem_test::values_of(collocated, "O3_" + e.name), model, "collocated");
                if (columns.contains("O3_obs_paired_" + e.name)) {
                    zem_test::expect_values(zem_test::values_of(collocated, "O3_obs_paired_" + e.name), held,
                                            "collocated paired");
                } else {
                    for (const auto& [key, v] : held)
                        EXPECT_NEAR(obs_means.at(key), v, 1e-9) << key.first << " " << key.second;
                }
                const fs::path pairs = zem_test::only_file(out, "_" + tavg + "_obs_mod_" + e.name);
                zem_test::expect_values(zem_test::values_of(pairs, "O3_obs"), held, "pair table O3_obs");
                zem_test::expect_values(zem_test::values_of(pairs, "O3_mod"), model, "pair table O3_mod");
                double bias_sum = 0;
                for (const auto& [key, m] : model) bias_sum += m - held.at(key);
                const double n = static_cast<double>(model.size());
                const auto table = zem_test::columns_of(zem_test::only_file(out, "_" + tavg + "_bias_" + e.name));
                ASSERT_EQ(table.at("bias").size(), kStations.size());
                for (std::size_t i = 0; i < kStations.size(); ++i) {
                    const std::string id = table.at(zem_test::id_column(table))[i];
                    double sum = 0, k = 0;
                    for (const auto& [key, m] : model)
                        if (key.first == id) {
                            sum += m - held.at(key);
                            ++k;
                        }
                    EXPECT_NEAR(zem_test::number(table.at("bias")[i]), sum / k, 1e-9) << id;
                    EXPECT_EQ(table.at("n_pairs")[i], std::to_string(static_cast<int>(k))) << id;
                }
                // The statistics table counts the pairs (skill scores from three on).
                const auto stats = zem_test::columns_of(zem_test::only_file(out, names + "_stats"));
                bool found = false;
                for (std::size_t i = 0; i < stats.at("Experiment").size(); ++i) {
                    if (stats.at("Experiment")[i] != e.name) continue;
                    found = true;
                    EXPECT_EQ(stats.at("Count")[i], std::to_string(model.size()));
                    if (model.size() > 2) {
                        EXPECT_NEAR(zem_test::number(stats.at("MB")[i]), bias_sum / n, 1e-9);
                    }
                }
                EXPECT_TRUE(found);
                EXPECT_EQ(logged_number(r.log, "[" + e.name + "] Taylor statistics:", "N="), n);
                EXPECT_NEAR(logged_number(r.log, "[" + e.name + "] Taylor statistics:", "Bias="), bias_sum / n, 1e-4);
            }
        }
    }
}
