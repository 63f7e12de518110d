// Whole runs over February and March 2023 of a model written in the 360_day
// calendar, against observations in 360_day (a NetCDF network and GHOST
// files) and in the standard calendar (GHOST files). 29 and 30 February
// of the 360_day files have no date of the standard calendar: those steps
// are left out, with a warning for each file; 1-28 February and March
// compare day by day, each side's value at its own date. Every expected
// number is worked out here from the files' values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/dataset.hpp"
#include "zem/base/period.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/read_plan.hpp"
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
// Each on a grid point of the model.
const std::vector<Station> kStations = {{"AA001", 45, 5}, {"BB002", 50, 10}, {"CC003", 45, 15}};
const std::vector<double> kLat = {40, 45, 50, 55}, kLon = {0, 5, 10, 15, 20};

// A date by its month and day in 2023 (30 February in 360_day).
struct Day {
    int month, day;
};

// The days of February and March 2023 in a calendar: 30 each in 360_day,
// 28 and 31 in the standard calendar.
std::vector<Day> days_of(bool day360) {
    std::vector<Day> out;
    for (int d = 1; d <= (day360 ? 30 : 28); ++d) out.push_back({2, d});
    for (int d = 1; d <= (day360 ? 30 : 31); ++d) out.push_back({3, d});
    return out;
}

// Whether the standard calendar has the date.
bool placed(const Day& d) { return !(d.month == 2 && d.day > 28); }

std::string text(const Day& d) { return fmt::format("2023-{:02d}-{:02d}", d.month, d.day); }

// Days since 2023-01-01 in each calendar: 360_day months have 30 days;
// January has 31 days in the standard one, February 28.
double days_since_new_year(const Day& d, bool day360) {
    if (day360) return 30.0 * (d.month - 1) + d.day - 1;
    return (d.month == 2 ? 31.0 : 59.0) + d.day - 1;
}

// The model (ppb), one step a day at 00:00: 20 + lon / 5 + the day of the
// month, 30 more in March. 29 and 30 February hold 49 and 50 + lon / 5,
// which a step moved onto March would show.
double model_at(double lon, const Day& d) { return 20 + lon / 5 + d.day + (d.month == 3 ? 30 : 0); }

// The observations (ppb), one a day at 00:00 (on the uniform time grid): 10 * k + 2 * the day of the
// month, 100 more in March, for the k-th station.
double obs_at(std::size_t k, const Day& d) {
    return 10.0 * static_cast<double>(k) + 2.0 * d.day + (d.month == 3 ? 100 : 0);
}

// exp1: one step a day on `time`, in days since 2023-01-01 of 360_day.
// exp2: the same values as forecast steps of a day each (hours) from the
// reference time 2023-02-01 00:00 of 360_day (day 30).
void write_model(const fs::path& dir, bool steps) {
    const std::vector<Day> days = days_of(true);
    std::vector<double> time;
    std::vector<float> values;
    for (const Day& d : days) {
        time.push_back(steps ? (days_since_new_year(d, true) - 30) * 24 : days_since_new_year(d, true));
        for (std::size_t j = 0; j < kLat.size(); ++j) {
            for (const double lon : kLon) values.push_back(static_cast<float>(model_at(lon, d)));
        }
    }
    const Value since{{"units", "days since 2023-01-01 00:00:00"}, {"calendar", "360_day"}};
    const std::string axis = steps ? "step" : "time";
    Dataset ds;
    if (steps) {
        ds.set_coord("step", Variable("step", time, Value{{"units", "hours"}}));
        ds.set_coord("time", Variable::scalar(30.0, since));
    } else {
        ds.set_coord("time", Variable("time", time, since));
    }
    ds.set_coord("lat", Variable("lat", kLat, Value{{"units", "degrees_north"}}));
    ds.set_coord("lon", Variable("lon", kLon, Value{{"units", "degrees_east"}}));
    ds.set_data_var("go3", Variable({axis, "lat", "lon"}, {days.size(), kLat.size(), kLon.size()}, values,
                                    Value{{"units", "ppb"}}));
    const std::string exp = steps ? "exp2" : "exp1";
    fs::create_directories(dir / "mod" / exp);
    zem::write_netcdf(ds, (dir / "mod" / exp / (exp + "_20230201-20230331_go3.nc")).string());
}

// One month of daily observations, in hours since 2023-01-01 of the
// calendar (none: the standard one).
Value obs_time_attrs(const char* calendar) {
    Value a{{"units", "hours since 2023-01-01 00:00:00"}};
    if (calendar) a["calendar"] = calendar;
    return a;
}

std::vector<double> obs_hours(const std::vector<Day>& month, bool day360) {
    std::vector<double> out;
    for (const Day& d : month) out.push_back(days_since_new_year(d, day360) * 24);
    return out;
}

std::vector<Day> month_of(const std::vector<Day>& days, int month) {
    std::vector<Day> out;
    for (const Day& d : days) {
        if (d.month == month) out.push_back(d);
    }
    return out;
}

// A GHOST month file of every station, in the calendar given.
void write_ghost_month(const fs::path& file, const std::vector<Day>& month, const char* calendar) {
    const bool day360 = calendar != nullptr;
    Dataset ds;
    Value attrs = obs_time_attrs(calendar);
    attrs["standard_name"] = "time";
    ds.set_coord("time", Variable("time", obs_hours(month, day360), attrs));
    std::vector<zem::OptString> refs;
    std::vector<double> lats, lons, values;
    for (std::size_t k = 0; k < kStations.size(); ++k) {
        refs.emplace_back(kStations[k].id);
        lats.push_back(kStations[k].lat);
        lons.push_back(kStations[k].lon);
        for (const Day& d : month) values.push_back(obs_at(k, d));
    }
    ds.set_coord("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_coord("station_reference", Variable("station", refs));
    ds.set_coord("station_name", Variable("station", refs));
    ds.set_data_var("sconco3", Variable({"station", "time"}, {kStations.size(), month.size()}, values,
                                        Value{{"units", "nmol mol-1"}}));
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

// A month file of the NetCDF network ("ebas"), 360_day.
void write_network_month(const fs::path& file, const std::vector<Day>& month) {
    std::vector<zem::OptString> ids;
    std::vector<double> lats, lons;
    std::vector<float> values;
    for (std::size_t k = 0; k < kStations.size(); ++k) {
        ids.emplace_back(kStations[k].id);
        lats.push_back(kStations[k].lat);
        lons.push_back(kStations[k].lon);
        for (const Day& d : month) values.push_back(static_cast<float>(obs_at(k, d)));
    }
    Dataset ds;
    ds.set_coord("time", Variable("time", obs_hours(month, true), obs_time_attrs("360_day")));
    ds.set_data_var("site_id", Variable("station", ids));
    ds.set_data_var("latitude", Variable("station", lats, Value{{"units", "degrees_north"}}));
    ds.set_data_var("longitude", Variable("station", lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("ozone", Variable({"station", "time"}, {ids.size(), month.size()}, values, Value{{"units", "ppb"}}));
    ds.set_coords({"latitude", "longitude"});
    fs::create_directories(file.parent_path());
    zem::write_netcdf(ds, file.string());
}

void write_archive(const fs::path& dir) {
    write_model(dir, false);
    write_model(dir, true);
    const std::vector<Day> d360 = days_of(true), standard = days_of(false);
    const fs::path network = dir / "obs" / "ebas" / "latest" / "2023";
    write_network_month(network / "ebas_ozone_20230201.nc", month_of(d360, 2));
    write_network_month(network / "ebas_ozone_20230301.nc", month_of(d360, 3));
    // GHOST files in 360_day, and beside them (obs_standard) in the
    // standard calendar.
    for (const auto& [obs, calendar, days] : {std::tuple{"obs", "360_day", d360},
                                              std::tuple{"obs_standard", static_cast<const char*>(nullptr), standard}}) {
        const fs::path root = dir / obs / "ghost" / "ebas" / "latest";
        write_ghost_month(root / "202302" / "sconco3_daily.nc", month_of(days, 2), calendar);
        write_ghost_month(root / "202303" / "sconco3_daily.nc", month_of(days, 3), calendar);
    }
    std::ofstream st(dir / "stations.csv");
    st << "Site ID,Site Name,Latitude,Longitude,Altitude (m)\n";
    for (const auto& s : kStations) st << fmt::format("{},{},{},{},100\n", s.id, s.id, s.lat, s.lon);
}



double mean(const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

double std_pop(const std::vector<double>& v) {
    const double m = mean(v);
    double sum = 0;
    for (const double x : v) sum += (x - m) * (x - m);
    return std::sqrt(sum / static_cast<double>(v.size()));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    const double mx = mean(x), my = mean(y);
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    return sxy / std::sqrt(sxx * syy);
}

struct RunCase {
    std::string name;
    std::string exp;
    std::string obs_type;
    std::string ghost_frequency;  // GHOST: which files
    std::string obs_dir;          // the observation archive
    bool obs_day360;              // the observations' calendar
    // The files whose 29 and 30 February are left out, and the first such
    // step of each.
    std::vector<std::pair<std::string, std::string>> left_out;
};

}  // namespace

TEST(CalendarRuns, DatesTheStandardCalendarLacksAreLeftOutAndTheOthersCompare) {
    const fs::path dir = zem_test::scratch_dir("calendar_runs");
    write_archive(dir);
    const std::string kMidnight = "2023-02-29 00:00:00";
    const auto model_file = [&](const std::string& exp) {
        return std::pair{exp + "_20230201-20230331_go3.nc", kMidnight};
    };
    const std::pair<std::string, std::string> network_file{"ebas_ozone_20230201.nc", kMidnight};
    const std::pair<std::string, std::string> ghost_file{"202302/sconco3_daily.nc", kMidnight};
    const std::vector<RunCase> cases = {
        {"360_day NetCDF network", "exp1", "ebas", "", "obs", true, {model_file("exp1"), network_file}},
        {"360_day GHOST", "exp1", "ghost-ebas", "daily", "obs", true, {model_file("exp1"), ghost_file}},
        {"standard-calendar GHOST", "exp1", "ghost-ebas", "daily", "obs_standard", false, {model_file("exp1")}},
        {"360_day forecast steps, 360_day GHOST", "exp2", "ghost-ebas", "daily", "obs", true,
         {model_file("exp2"), ghost_file}},
    };
    std::size_t n = 0;
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool grid : {false, true}) {
            SCOPED_TRACE(grid ? "uniform time grid" : "the data's times");
            const fs::path out = dir / fmt::format("run{}", n++);
            Value config{{"experiments", c.exp},
                         {"exp_labels", "Base"},
                         {"var_spec", "O3|go3|O3|ppb"},
                         {"obs_path", (dir / c.obs_dir).string()},
                         {"obs_type", c.obs_type},
                         {"obs_dataset_version", "latest"},
                         {"mod_path", (dir / "mod").string()},
                         {"model", "ifs"},
                         {"station_file", (dir / "stations.csv").string()},
                         {"start_date", "2023-02-01"},
                         {"end_date", "2023-03-31"},
                         {"plot_region", "EU"},
                         {"time_average", "daily"},
                         {"use_uniform_time_grid", grid},
                         {"use_collocation", true},
                         {"show_station_timeseries_com", true},
                         {"show_station_timeseries_obs", false},
                         {"show_station_map", false},
                         {"save_matched_data", true},
                         {"save_data_format", "csv"},
                         {"processing_steps", "bias_map"},
                         {"dpi", 10},
                         {"output_base_name", (out / "run").string()}};
            if (!c.ghost_frequency.empty()) config["obs_dataset_type"] = c.ghost_frequency;
            zem_test::write_json(out / "run.json", config);
            const zem_test::ProgramRun r = zem_test::zem_py({(out / "run.json").string()});
            const std::string log = zem_test::read_file(out / "run.log");
            ASSERT_EQ(r.status, 0) << r.err << log;
            // One warning for each file whose 29 and 30 February are left out.
            for (const auto& [f, first] : c.left_out) {
                EXPECT_EQ(zem_test::count_lines_with(
                              log, fmt::format("{}: 2 time steps at dates that do not exist in the standard calendar "
                                               "(first: {}) are left out",
                                               f, first)),
                          1u)
                    << f << "\n"
                    << log;
            }

            // What each side holds, by station and day: the model 1-28
            // February and 1-30 March (its calendar's March has no 31st),
            // the observations the days of their calendar that the standard
            // one has too.
            Values model, obs;
            for (std::size_t k = 0; k < kStations.size(); ++k) {
                for (const Day& d : days_of(true)) {
                    if (placed(d)) model[{kStations[k].id, text(d)}] = model_at(kStations[k].lon, d);
                }
                for (const Day& d : days_of(c.obs_day360)) {
                    if (placed(d)) obs[{kStations[k].id, text(d)}] = obs_at(k, d);
                }
            }
            Values paired_obs, paired_model;
            for (const auto& [key, v] : obs) {
                if (!model.contains(key)) continue;
                paired_obs[key] = v;
                paired_model[key] = model.at(key);
            }
            // The standard calendar's 31 March has an observation and no model value.
            EXPECT_EQ(paired_obs.size(), obs.size() - (c.obs_day360 ? 0 : kStations.size()));

            expect_values(values_of(only_file(out, "run_" + c.obs_type + "_EU_O3_"), "O3"), obs,
                          "observations' station series");
            expect_values(values_of(only_file(out, "_daily_mod_" + c.exp), "O3"), model, "model's station series");
            const fs::path collocated = only_file(out, "_" + c.obs_type + "_" + c.exp + ".csv");
            expect_values(values_of(collocated, "O3_obs"), obs, "collocated observations");
            expect_values(values_of(collocated, "O3_" + c.exp), paired_model, "collocated model values");
            expect_values(values_of(only_file(out, "_matched_obs"), "O3"), obs, "matched observations");
            const fs::path pairs = only_file(out, "_obs_mod_" + c.exp);
            expect_values(values_of(pairs, "O3_obs"), paired_obs, "pair table, observations");
            expect_values(values_of(pairs, "O3_mod"), paired_model, "pair table, model");

            // The bias table: each station's mean of model minus
            // observation over its paired days.
            {
                SCOPED_TRACE("bias table");
                std::map<std::string, std::pair<double, long>> bias;
                for (const auto& [key, o] : paired_obs) {
                    auto& [sum, count] = bias[key.first];
                    sum += paired_model.at(key) - o;
                    ++count;
                }
                auto b = zem_test::columns_of(only_file(out, "_daily_bias_" + c.exp));
                ASSERT_EQ(b["site_id"].size(), kStations.size());
                for (std::size_t i = 0; i < b["site_id"].size(); ++i) {
                    const std::string& id = b["site_id"][i];
                    SCOPED_TRACE(id);
                    ASSERT_TRUE(bias.contains(id));
                    const auto [sum, count] = bias.at(id);
                    EXPECT_NEAR(number(b["bias"][i]), sum / static_cast<double>(count), 1e-4);
                    EXPECT_EQ(b["n_pairs"][i], std::to_string(count));
                }
            }
            // The statistics: the observations' row of every observation,
            // the model's of the paired days, and, where the model misses
            // a day the observations have (31 March), a row of the
            // observations of the paired days just before the model's.
            {
                SCOPED_TRACE("statistics");
                auto st = zem_test::columns_of(only_file(out, "_stats"));
                const bool all_paired = paired_obs.size() == obs.size();
                std::vector<std::string> rows = {"obs", "obs_paired_" + c.exp, c.exp};
                if (all_paired) rows.erase(rows.begin() + 1);
                ASSERT_EQ(st["Experiment"], rows);
                std::vector<double> all_obs, po, pm, diff;
                for (const auto& [key, v] : obs) all_obs.push_back(v);
                for (const auto& [key, v] : paired_obs) {
                    po.push_back(v);
                    pm.push_back(paired_model.at(key));
                    diff.push_back(paired_model.at(key) - v);
                }
                const auto expect_row = [&](std::size_t row, const std::map<std::string, double>& want) {
                    for (const auto& [column, w] : want) {
                        SCOPED_TRACE(st["Experiment"][row] + " " + column);
                        ASSERT_TRUE(st.contains(column));
                        EXPECT_NEAR(number(st[column][row]), w, 1e-9 * std::max(1.0, std::fabs(w)));
                    }
                };
                std::vector<std::string> counts = {std::to_string(all_obs.size()), std::to_string(po.size()),
                                                   std::to_string(pm.size())};
                if (all_paired) counts.erase(counts.begin() + 1);
                EXPECT_EQ(st["Count"], counts);
                const std::size_t model_row = all_paired ? 1 : 2;
                if (!all_paired)
                    expect_row(1, {{"Mean", mean(po)},
                                   {"Min", *std::min_element(po.begin(), po.end())},
                                   {"Max", *std::max_element(po.begin(), po.end())},
                                   {"Median", median(po)},
                                   {"STD_dev", std_pop(po)}});
                expect_row(0, {{"Mean", mean(all_obs)},
                               {"Min", *std::min_element(all_obs.begin(), all_obs.end())},
                               {"Max", *std::max_element(all_obs.begin(), all_obs.end())},
                               {"Median", median(all_obs)},
                               {"STD_dev", std_pop(all_obs)}});
                std::vector<double> squares;
                for (const double d : diff) squares.push_back(d * d);
                expect_row(model_row, {{"Mean", mean(pm)},
                               {"Min", *std::min_element(pm.begin(), pm.end())},
                               {"Max", *std::max_element(pm.begin(), pm.end())},
                               {"Median", median(pm)},
                               {"MB", mean(diff)},
                               {"Bias", -mean(diff)},
                               {"RMSE", std::sqrt(mean(squares))},
                               {"STD_dev", std_pop(diff)},
                               {"R", pearson(po, pm)}});
            }
        }
    }
}

// A file read in parts (every level read) is read on the steps inside the
// period, its first alone, then the rest a few at a time; a part of steps
// that all lack a time would give nothing to join. A time axis with such
// steps (29 and 30 February of 360_day) is read at once, every step, and
// the cut to the period leaves them out; an axis whose every step has a
// time is read in parts as before (2023-02-01 is day 30 of 2023 in
// 360_day, 31 in the standard calendar).
TEST(CalendarRuns, AnAxisWithStepsWithoutATimeIsReadAtOnce) {
    struct Case {
        const char* calendar;
        double first;  // 1 February in days since 2023-01-01
        bool in_parts;
    };
    for (const Case& c : {Case{"360_day", 30, false}, Case{"standard", 31, true}}) {
        SCOPED_TRACE(c.calendar);
        std::vector<double> days;
        for (int d = 0; d < 30; ++d) days.push_back(c.first + d);
        zem::FileHeader header;
        header.coordinates.set_coord(
            "time", Variable("time", days, Value{{"units", "days since 2023-01-01"}, {"calendar", c.calendar}}));
        header.variables = {{"go3", {"time"}}};
        const zem::RequestedPeriod period = zem::requested_period(*zem::make_timestamp(2023, 2, 1, 0, 0, 0),
                                                                  *zem::make_timestamp(2023, 3, 31, 0, 0, 0));
        const zem::ReadPlan plan = zem::driver::detail::plan_reading(
            header, {.field = "go3", .period = period, .config = nullptr, .surface_only = false, .in_parts = true});
        EXPECT_EQ(plan.steps.has_value(), c.in_parts);
        if (c.in_parts) {
            EXPECT_EQ(*plan.steps, (std::pair<std::size_t, std::size_t>{0, 30}));
        }
    }
}
