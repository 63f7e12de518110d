// Whole runs of two experiments of different coverage under each average of
// periods: exp1 holds every hour of the period, exp2 begins on a Wednesday
// at 06:00 and misses whole days (and one more day at one station); and the
// same with station A's observations missing six hours of one day and two
// whole days. Every table and chart that compares a period mean of an
// experiment with the observations compares the experiment's mean over the
// times the observations hold with their mean over the times that
// experiment holds; each expected value is worked out here from the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "run_tables.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/dataset.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/plot/record.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Dataset;
using zem::Value;
using zem::Variable;
using zem::plot::ArtistRecord;
using zem::plot::FigureRecord;
using zem_test::logged_number;

namespace {

// 2024-12-20 (a Friday) 00:00 to 2025-01-10 23:00, hour h = 0..527.
constexpr int kHours = 22 * 24;
const char* const kStart = "2024-12-20";

struct Station {
    std::string id;
    double lat, lon;
    int k;  // the observations are 1000 * k + h
};
const std::vector<Station> kStations = {{"A", 40, 0, 1}, {"B", 50, 10, 2}};

double observed(const Station& s, int h) { return 1000.0 * s.k + h; }

// With `gaps`, A's observations miss 2024-12-27 12:00..17:00 (h 180..185)
// and 2025-01-02 and 01-03 (h 312..359), their values missing in the file.
bool obs_has(const Station& s, int h, bool gaps) {
    return !gaps || s.id != "A" || !((h >= 180 && h < 186) || (h >= 312 && h < 360));
}

// exp2's hours at a station: from 2024-12-25 06:00 (h 126) on, without
// 2024-12-31 (h 264..287) and 2025-01-04 (h 360..383), and at B without
// 2025-01-07 either (h 432..455, its values missing in the file).
bool exp2_holds(const Station& s, int h) {
    if (h < 126) return false;
    if (h >= 264 && h < 288) return false;
    if (h >= 360 && h < 384) return false;
    if (s.id == "B" && h >= 432 && h < 456) return false;
    return true;
}
// the hours exp2's files have (B's missing day is in them, as missing values)
bool exp2_file_hour(int h) { return h >= 126 && !(h >= 264 && h < 288) && !(h >= 360 && h < 384); }

zem::Timestamp hour_time(int h) {
    return *zem::parse_timestamp(kStart) + std::chrono::hours(h);
}

// The day (YYYY-MM-DD) a period of `tavg` holding hour h is stamped with
// in every table: the day itself, the Sunday of its week, the last day of
// its month or year; "mean" is one period, stamped with the run's start.
std::string period_label(const std::string& tavg, int h) {
    const zem::Timestamp t = hour_time(h);
    const std::string day = zem::format_timestamp(t, "%Y-%m-%d");
    if (tavg == "daily") return day;
    if (tavg == "mean") return kStart;
    if (tavg == "weekly") {
        // 2024-12-20 is a Friday: days 0..2 end on Sunday 12-22, then weeks of 7.
        const int d = h / 24;
        const int sunday = d <= 2 ? 2 : 2 + 7 * ((d - 3) / 7 + 1);
        return zem::format_timestamp(hour_time(sunday * 24), "%Y-%m-%d");
    }
    if (tavg == "monthly") return day < "2025-01-01" ? "2024-12-31" : "2025-01-31";
    return day < "2025-01-01" ? "2024-12-31" : "2025-12-31";  // annual
}

// Per station and period: the mean of `value(s, h)` over the hours `use`
// takes.
zem_test::Values period_means(const std::string& tavg, const std::function<bool(const Station&, int)>& use,
                              const std::function<double(const Station&, int)>& value) {
    std::map<std::pair<std::string, std::string>, std::pair<double, int>> sums;
    for (const Station& s : kStations)
        for (int h = 0; h < kHours; ++h) {
            if (!use(s, h)) continue;
            auto& [sum, n] = sums[{s.id, period_label(tavg, h)}];
            sum += value(s, h);
            ++n;
        }
    zem_test::Values out;
    for (const auto& [key, sn] : sums) out[key] = sn.first / sn.second;
    return out;
}

// Of the hours `use` takes at a station, those that the experiment's mean
// of their period is over when it is compared: the hours `obs` also takes,
// in a period holding one; else (no observation meets its values there)
// all of them.
std::function<bool(const Station&, int)> paired_hours(const std::string& tavg,
                                                      const std::function<bool(const Station&, int)>& use,
                                                      const std::function<bool(const Station&, int)>& obs) {
    std::set<std::pair<std::string, std::string>> met;
    for (const Station& s : kStations)
        for (int h = 0; h < kHours; ++h)
            if (use(s, h) && obs(s, h)) met.insert({s.id, period_label(tavg, h)});
    return [=](const Station& s, int h) {
        return use(s, h) && (obs(s, h) || !met.contains({s.id, period_label(tavg, h)}));
    };
}

// An ebas network's file of the stations' hourly values `hours` (from kStart).
void write_obs(const fs::path& file, int first, int last, bool gaps) {
    Dataset ds;
    std::vector<double> hours;
    for (int h = first; h < last; ++h) hours.push_back(h);
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-12-20"}}));
    std::vector<double> lats, lons, values;
    std::vector<zem::OptString> ids;
    for (const Station& s : kStations) {
        lats.push_back(s.lat);
        lons.push_back(s.lon);
        ids.emplace_back(s.id);
        for (int h = first; h < last; ++h) values.push_back(obs_has(s, h, gaps) ? observed(s, h) : NAN);
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("ozone", Variable({"station", "time"}, {kStations.size(), hours.size()}, values,
                                      Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// A model field in ppb on a 3 x 3 grid at the hours `has`, each station's
// cell `value(s, h)` (NaN where the experiment holds no value), 0 elsewhere.
void write_model(const fs::path& file, const std::function<bool(int)>& has,
                 const std::function<double(const Station&, int)>& value) {
    const std::vector<double> lats = {40, 45, 50}, lons = {0, 5, 10};
    Dataset ds;
    std::vector<double> hours;
    for (int h = 0; h < kHours; ++h)
        if (has(h)) hours.push_back(h);
    ds.set_coord("time", Variable("time", hours, Value{{"units", "hours since 2024-12-20 00:00:00"}}));
    ds.set_coord("lat", Variable("lat", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", lons, Value{{"units", "degrees_east"}}));
    std::vector<double> values;
    for (double hd : hours)
        for (double la : lats)
            for (double lo : lons) {
                double v = 0;
                for (const Station& s : kStations)
                    if (s.lat == la && s.lon == lo) v = value(s, static_cast<int>(hd));
                values.push_back(v);
            }
    ds.set_data_var("go3", Variable({"time", "lat", "lon"}, {hours.size(), lats.size(), lons.size()}, values,
                                    Value{{"units", "ppb"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

struct RunResult {
    zem_test::WholeRun run;
    std::vector<FigureRecord> closed;
};

RunResult run_average(const fs::path& run, const std::string& tavg, bool gaps, bool grid,
                      const std::string& format = "csv") {
    write_obs(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20241220.nc", 0, 12 * 24, gaps);
    write_obs(run / "obs" / "ebas" / "latest" / "2025" / "ebas_ozone_20250101.nc", 12 * 24, kHours, gaps);
    write_model(run / "mod" / "exp1" / "exp1_20241220-20250110_go3.nc", [](int) { return true; },
                [](const Station& s, int h) { return observed(s, h) + 1; });
    write_model(run / "mod" / "exp2" / "exp2_20241220-20250110_go3.nc", exp2_file_hour,
                [](const Station& s, int h) { return exp2_holds(s, h) ? observed(s, h) + 2 : NAN; });
    zem_test::write_station_file(run / "stations.csv", kStations);
    const fs::path out = run / "out";
    Value config{{"experiments", "exp1,exp2"},
                 {"exp_labels", "Full,Partial"},
                 {"var_spec", "O3|go3|O3|ppb"},
                 {"obs_path", (run / "obs").string()},
                 {"obs_type", "ebas"},
                 {"obs_dataset_version", "latest"},
                 {"mod_path", (run / "mod").string()},
                 {"model", "ifs"},
                 {"start_date", kStart},
                 {"end_date", "2025-01-10"},
                 {"time_average", tavg},
                 {"plot_region", "EU"},
                 {"use_collocation", true},
                 {"use_uniform_time_grid", grid},
                 {"station_file", (run / "stations.csv").string()},
                 {"show_station_timeseries_obs", false},
                 {"show_station_timeseries_com", true},
                 {"show_station_map", false},
                 {"show_stations", true},
                 {"save_matched_data", true},
                 {"save_data_format", format},
                 {"processing_steps", "collocation_map,bias_map,taylor"},
                 {"dpi", 10},
                 {"output_base_name", (out / "run").string()}};
    zem_test::write_json(out / "run.json", config);
    RunResult r;
    static_cast<zem_test::ProgramRun&>(r.run) = zem_test::zem_py({(out / "run.json").string()}, r.closed);
    r.run.log = zem_test::read_file(out / "run.log");
    return r;
}

const FigureRecord* figure_named(const RunResult& r, const std::string& ending) {
    for (const auto& f : r.closed)
        for (const auto& file : f.files)
            if (fs::path(file.path).filename().string().ends_with(ending)) return &f;
    return nullptr;
}

const ArtistRecord* artist_labelled(const FigureRecord& f, const std::string& label) {
    for (const auto& a : f.axes.at(0).artists)
        if (a.label == label) return &a;
    return nullptr;
}

// Per station, the mean of a column's values over the table's rows.
std::map<std::string, double> station_means(const fs::path& file, const std::string& column) {
    auto c = zem_test::columns_of(file);
    std::map<std::string, std::pair<double, int>> sums;
    if (!c.contains(column)) {
        ADD_FAILURE() << file << " has no column " << column;
        return {};
    }
    for (std::size_t i = 0; i < c[column].size(); ++i) {
        const double v = zem_test::number(c[column][i]);
        if (std::isnan(v)) continue;
        sums[c["site_id"][i]].first += v;
        ++sums[c["site_id"][i]].second;
    }
    std::map<std::string, double> out;
    for (const auto& [id, sn] : sums) out[id] = sn.first / sn.second;
    return out;
}

// The values of `v` at the stations and periods `at` has a value of.
zem_test::Values where(const zem_test::Values& v, const zem_test::Values& at) {
    zem_test::Values out;
    for (const auto& [key, value] : v)
        if (at.contains(key)) out[key] = value;
    return out;
}

// The descriptive statistics of the values of every station and period
// pooled, as the statistics table gives them.
struct Summary {
    double mean, median, min, max, std_dev;
};
Summary pooled_summary(const zem_test::Values& v) {
    std::vector<double> x;
    for (const auto& [key, value] : v) x.push_back(value);
    std::sort(x.begin(), x.end());
    double sum = 0;
    for (double d : x) sum += d;
    const double mean = sum / static_cast<double>(x.size());
    double squares = 0;
    for (double d : x) squares += (d - mean) * (d - mean);
    const std::size_t n = x.size();
    const double median = n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
    return {mean, median, x.front(), x.back(), std::sqrt(squares / static_cast<double>(n))};
}

// The regional means (over the stations) of per-station period values.
std::pair<double, double> regional_range(const zem_test::Values& v) {
    std::map<std::string, std::pair<double, int>> by_period;
    for (const auto& [key, value] : v) {
        by_period[key.second].first += value;
        ++by_period[key.second].second;
    }
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& [p, sn] : by_period) {
        lo = std::min(lo, sn.first / sn.second);
        hi = std::max(hi, sn.first / sn.second);
    }
    return {lo, hi};
}

}  // namespace

// Under each average, exp1 (the observations + 1 at every hour) and exp2
// (+ 2 at every hour it holds) are scored MB 1 and 2 against the
// observations' means over the times each holds, their own means taken over
// the times the observations hold: in the collocated file (exp2 beside the
// observations it is paired with, O3_obs the observations' own means), the
// statistics table, the bias tables, the pair tables, the regional mean and
// bias charts, each station's chart, the Taylor statistics and the stations'
// points on each experiment's collocation map.
TEST(HeldObservationsRun, PeriodMeansAreComparedOverTheTimesEachExperimentHolds) {
    const fs::path dir = zem_test::scratch_dir("held_observations_run");
    const auto obs = [](const Station& s, int h) { return observed(s, h); };
    // (observations with gaps, uniform time grid, format of the tables):
    // on the grid the experiments' files are read whole, else file by file
    // as read ahead.
    for (const auto& [gaps, grid, format] : std::vector<std::tuple<bool, bool, std::string>>{
             {false, false, "csv"}, {true, false, "csv"}, {true, false, "nc"}, {true, true, "csv"}})
    for (const std::string tavg : {"daily", "weekly", "monthly", "annual", "mean"}) {
        const std::string name = tavg + (gaps ? "_gaps" : "") + (grid ? "_grid" : "") + "_" + format;
        SCOPED_TRACE(name);
        const fs::path run = dir / name;
        const RunResult r = run_average(run, tavg, gaps, grid, format);
        EXPECT_EQ(r.run.status, 0) << r.run.err << r.run.log;
        // No pair table is said to take its means over every time.
        EXPECT_EQ(r.run.log.find("takes its means over every time"), std::string::npos);
        const auto observations = [gaps](const Station& s, int h) { return obs_has(s, h, gaps); };
        const auto exp2_paired = [gaps](const Station& s, int h) { return exp2_holds(s, h) && obs_has(s, h, gaps); };
        const zem_test::Values obs_means = period_means(tavg, observations, obs);
        const zem_test::Values held = period_means(tavg, exp2_paired, obs);
        // each experiment's hours that its means are over
        zem_test::Values exp1 = period_means(tavg, paired_hours(tavg, [](const Station&, int) { return true; },
                                                                observations), obs);
        zem_test::Values exp2 = period_means(tavg, paired_hours(tavg, exp2_holds, observations), obs);
        for (auto& [key, v] : exp1) v += 1;
        for (auto& [key, v] : exp2) v += 2;
        // By hand: A's observations of the week 2024-12-30 .. 2025-01-05
        // with gaps hold the hours 240..311 and 360..407, 1000 + 318.7;
        // exp1's week is taken over the same hours; exp2 (without Dec 31 and
        // Jan 4) and the observations it holds over 240..263, 288..311 and
        // 384..407, 1000 + 315.5.
        if (gaps && tavg == "weekly") {
            EXPECT_DOUBLE_EQ(obs_means.at({"A", "2025-01-05"}), 1318.7);
            EXPECT_DOUBLE_EQ(exp1.at({"A", "2025-01-05"}), 1319.7);
            EXPECT_DOUBLE_EQ(held.at({"A", "2025-01-05"}), 1315.5);
            EXPECT_DOUBLE_EQ(exp2.at({"A", "2025-01-05"}), 1317.5);
        }
        // By hand: exp2's first week (Wed 06:00 to Sun 12-29) at A averages
        // the hours 126..239, 1000 + 182.5; the observations' week, hours
        // 72..239, 1000 + 155.5.
        if (tavg == "weekly" && !gaps) {
            EXPECT_DOUBLE_EQ(held.at({"A", "2024-12-29"}), 1182.5);
            EXPECT_DOUBLE_EQ(obs_means.at({"A", "2024-12-29"}), 1155.5);
        }
        const fs::path out = run / "out";
        // the pair tables: each experiment's records beside the observations
        // it holds, every period paired, and at a period without
        // observations (A's 2 and 3 January, daily) the experiment's own
        // mean; read file by file as on the grid
        const auto pair_table = [&](const std::string& exp, const std::string& column) {
            const auto found = zem_test::files_matching(out, "_" + tavg + "_obs_mod_" + exp, "." + format);
            EXPECT_EQ(found.size(), 1u) << exp;
            if (found.empty()) return zem_test::Values{};
            std::string base = found.front().string();
            base.resize(base.size() - format.size() - 1);
            const zem::io::ReadResult table = zem::io::read_data(base, format, true);
            return zem_test::by_station_day(table, column,
                                            table.table.has_column("station_id") ? "station_id" : "site_id");
        };
        for (const auto& [exp, want, paired] : std::vector<std::tuple<std::string, zem_test::Values, zem_test::Values>>{
                 {"exp1", exp1, obs_means}, {"exp2", exp2, held}}) {
            SCOPED_TRACE("pair table " + exp);
            zem_test::expect_values(pair_table(exp, "O3_obs"), paired, "O3_obs");
            const zem_test::Values got = pair_table(exp, "O3_mod");
            zem_test::expect_values(got, where(want, got), "O3_mod");
            for (const auto& [key, value] : paired) EXPECT_TRUE(got.contains(key)) << key.first << " " << key.second;
        }
        // By hand, read file by file: A's week 2024-12-30 .. 2025-01-05 in
        // the pair tables, exp1 1319.7 and exp2 1317.5 (above).
        if (gaps && tavg == "weekly") {
            EXPECT_NEAR(pair_table("exp1", "O3_mod").at({"A", "2025-01-05"}), 1319.7, 1e-9);
            EXPECT_NEAR(pair_table("exp2", "O3_mod").at({"A", "2025-01-05"}), 1317.5, 1e-9);
        }
        if (format != "csv") continue;  // the other tables as in CSV
        const fs::path collocated = zem_test::only_file(out, "_" + tavg + "_ebas_exp1_exp2.csv");
        const auto columns = zem_test::columns_of(collocated);
        EXPECT_FALSE(columns.contains("O3_obs_paired_exp1")) << "exp1 holds every observation";
        if (tavg == "mean") {
            // raw rows, each station's means over the period
            const auto means = [](const zem_test::Values& v) {
                std::map<std::string, double> m;
                for (const auto& [key, value] : v) m[key.first] = value;
                return m;
            };
            for (const auto& [column, want] : std::vector<std::pair<std::string, std::map<std::string, double>>>{
                     {"O3_obs", means(obs_means)},
                     {"O3_exp1", means(exp1)},
                     {"O3_exp2", means(exp2)},
                     {"O3_obs_paired_exp2", means(held)}}) {
                SCOPED_TRACE(column);
                const auto got = station_means(collocated, column);
                ASSERT_EQ(got.size(), want.size());
                for (const auto& [id, w] : want) EXPECT_NEAR(got.at(id), w, 1e-9) << id;
            }
        } else {
            zem_test::expect_values(zem_test::values_of(collocated, "O3_obs"), obs_means, "collocated O3_obs");
            zem_test::expect_values(zem_test::values_of(collocated, "O3_exp1"), exp1, "collocated O3_exp1");
            zem_test::expect_values(zem_test::values_of(collocated, "O3_exp2"), exp2, "collocated O3_exp2");
            zem_test::expect_values(zem_test::values_of(collocated, "O3_obs_paired_exp2"), held,
                                    "collocated O3_obs_paired_exp2");
            // the statistics table: the observations' own row, exp1 (which
            // holds all of them), and exp2 after the observations it is
            // paired with, so that its Mean less theirs is its MB
            const auto stats = zem_test::columns_of(zem_test::only_file(out, "_exp1_exp2_stats"));
            ASSERT_EQ(stats.at("Experiment"),
                      (std::vector<std::string>{"obs", "exp1", "obs_paired_exp2", "exp2"}));
            for (std::size_t i = 0; i < 4; ++i) {
                const std::string& e = stats.at("Experiment")[i];
                // an experiment's row: its means paired with an observation
                // (a period the observations lack keeps the experiment's own
                // mean, which pairs with nothing)
                const zem_test::Values pooled = i == 0   ? obs_means
                                                 : i == 1 ? where(exp1, obs_means)
                                                 : i == 2 ? held
                                                          : where(exp2, held);
                SCOPED_TRACE(e);
                EXPECT_EQ(stats.at("Count")[i], std::to_string(pooled.size()));
                EXPECT_NEAR(zem_test::number(stats.at("Mean")[i]), pooled_summary(pooled).mean, 1e-6);
                EXPECT_NEAR(zem_test::number(stats.at("Median")[i]), pooled_summary(pooled).median, 1e-6);
                EXPECT_NEAR(zem_test::number(stats.at("Min")[i]), pooled_summary(pooled).min, 1e-9);
                EXPECT_NEAR(zem_test::number(stats.at("Max")[i]), pooled_summary(pooled).max, 1e-9);
                if (i == 0 || i == 2) {
                    EXPECT_NEAR(zem_test::number(stats.at("STD_dev")[i]), pooled_summary(pooled).std_dev, 1e-6);
                    EXPECT_TRUE(std::isnan(zem_test::number(stats.at("MB")[i])));
                } else {
                    EXPECT_NEAR(zem_test::number(stats.at("MB")[i]), i == 1 ? 1.0 : 2.0, 1e-9);
                    EXPECT_NEAR(zem_test::number(stats.at("Mean")[i]) - zem_test::number(stats.at("Mean")[i - 1]),
                                zem_test::number(stats.at("MB")[i]), 1e-6);
                }
            }
            // exp2's pairs are not the observations' own periods (fewer
            // days and weeks, shorter months and years)
            EXPECT_GT(std::abs(pooled_summary(held).mean - pooled_summary(obs_means).mean), 1.0);
            // the regional mean chart: exp2 beside the observations it holds, 2 above them
            const FigureRecord* mean_chart = figure_named(r, "exp1_exp2_regional_mean_minmax.png");
            ASSERT_NE(mean_chart, nullptr) << r.run.log;
            const ArtistRecord* partial = artist_labelled(*mean_chart, "Partial");
            const ArtistRecord* paired = artist_labelled(*mean_chart, "Observation (paired with Partial)");
            ASSERT_NE(partial, nullptr);
            ASSERT_NE(paired, nullptr);
            const auto [held_lo, held_hi] = regional_range(held);
            EXPECT_NEAR(paired->props["y_range"][0].get<double>(), held_lo, 1e-6);
            EXPECT_NEAR(paired->props["y_range"][1].get<double>(), held_hi, 1e-6);
            const auto [exp2_lo, exp2_hi] = regional_range(where(exp2, held));
            EXPECT_NEAR(partial->props["y_range"][0].get<double>(), exp2_lo, 1e-6);
            EXPECT_NEAR(partial->props["y_range"][1].get<double>(), exp2_hi, 1e-6);
            EXPECT_EQ(artist_labelled(*mean_chart, "Observation (paired with Full)"), nullptr);
            // the regional bias chart: +1 and +2 throughout
            const FigureRecord* bias_chart = figure_named(r, "exp1_exp2_regional_bias.png");
            ASSERT_NE(bias_chart, nullptr) << r.run.log;
            for (const auto& [label, bias] : std::vector<std::pair<std::string, double>>{{"Full", 1}, {"Partial", 2}}) {
                const ArtistRecord* line = artist_labelled(*bias_chart, label);
                ASSERT_NE(line, nullptr) << label;
                EXPECT_NEAR(line->props["y_range"][0].get<double>(), bias, 1e-6) << label;
                EXPECT_NEAR(line->props["y_range"][1].get<double>(), bias, 1e-6) << label;
            }
            // each station's chart: exp2 beside the observations it holds
            // there (dotted), exp1 beside the station's own means alone
            for (const Station& s : kStations) {
                const std::string id = s.id;
                SCOPED_TRACE(id + "'s chart");
                const FigureRecord* chart = figure_named(r, "exp1_exp2_" + id + "_minmax.png");
                ASSERT_NE(chart, nullptr) << r.run.log;
                const ArtistRecord* paired = artist_labelled(*chart, "Observation (paired with Partial)");
                ASSERT_NE(paired, nullptr);
                double lo = INFINITY, hi = -INFINITY;
                for (const auto& [key, v] : held) {
                    if (key.first != id) continue;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                EXPECT_NEAR(paired->props["y_range"][0].get<double>(), lo, 1e-6);
                EXPECT_NEAR(paired->props["y_range"][1].get<double>(), hi, 1e-6);
                EXPECT_EQ(artist_labelled(*chart, "Observation (paired with Full)"), nullptr);
            }
        }
        // the bias tables: each station's bias over the periods paired
        for (const auto& [exp, bias] : std::vector<std::pair<std::string, double>>{{"exp1", 1}, {"exp2", 2}}) {
            const auto table = zem_test::columns_of(zem_test::only_file(out, "_" + tavg + "_bias_" + exp));
            ASSERT_EQ(table.at("bias").size(), kStations.size()) << exp;
            for (const std::string& b : table.at("bias")) EXPECT_NEAR(zem_test::number(b), bias, 1e-9) << exp;
        }
        // the Taylor statistics of the first average's collocated values
        EXPECT_NEAR(logged_number(r.run.log, "[exp1] Taylor statistics:", "Bias="), 1.0, 1e-4);
        EXPECT_NEAR(logged_number(r.run.log, "[exp2] Taylor statistics:", "Bias="), 2.0, 1e-4);
        EXPECT_NEAR(logged_number(r.run.log, "[exp2] Taylor statistics:", "Corr="), 1.0, 1e-4);
        // the collocation maps: over each experiment's field, each station's
        // mean of the observations it is compared with over the periods it
        // has a value in (exp2's: those it holds; A's the lower, B's the
        // higher), where exp2's map drew the observations' own means
        for (const auto& [exp, compared] : std::vector<std::pair<std::string, zem_test::Values>>{
                 {"exp1", obs_means}, {"exp2", held}}) {
            SCOPED_TRACE(exp + "'s collocation map");
            std::map<std::string, std::pair<double, int>> sums;
            for (const auto& [key, v] : compared) {
                sums[key.first].first += v;
                ++sums[key.first].second;
            }
            const FigureRecord* map =
                figure_named(r, exp + "_map_O3_EU_" + tavg + "_20241220-20250110_surface_collocation.png");
            ASSERT_NE(map, nullptr) << r.run.log;
            const ArtistRecord* points = nullptr;
            for (const auto& a : map->axes.at(0).artists)
                if (a.kind == "scatter") points = &a;
            ASSERT_NE(points, nullptr);
            EXPECT_EQ(points->props["n"].get<std::size_t>(), kStations.size());
            EXPECT_NEAR(points->props["value_range"][0].get<double>(), sums.at("A").first / sums.at("A").second, 1e-6);
            EXPECT_NEAR(points->props["value_range"][1].get<double>(), sums.at("B").first / sums.at("B").second, 1e-6);
        }
    }
}
