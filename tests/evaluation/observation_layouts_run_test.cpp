// Where an observation file holds its stations and its times, through a
// whole run: a variable along a station dimension and a time dimension is
// read by what each dimension holds (the dimension of the stations' places,
// the dimension of the time coordinate), whatever their names, order and
// sizes; a file that no station's value can be read from (a time without
// units or without a reference date, a variable along time alone beside its
// stations, a time of each station's own) fails the loading, is named in
// the closing lines, and the stations of the file beside it are still
// evaluated. Every expected value is worked out here from the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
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

// Station k (JQ01, JQ02, ...) lies at 45 + k N, 5 + k E and measures
// 10 (k + 1) + t on day t of January 2024: one value a day, so that each
// daily value of the run is the value measured that day.
std::string station_id(std::size_t k) { return fmt::format("JQ{:02d}", k + 1); }
double measured(std::size_t k, std::size_t t) { return 10.0 * static_cast<double>(k + 1) + static_cast<double>(t); }

// How a file lays out stations `first` .. `first + n - 1` over `steps` days.
struct Layout {
    std::string station_dim = "station", time_dim = "time";
    bool time_first = false;  // the variable along (time, station) rather than (station, time)
    std::size_t first = 0, n = 2, steps = 4;
};

// The file's stations (ids, places) along `l.station_dim`, its time "time"
// along `l.time_dim` in days since 2024-01-01, and ozone along both.
Dataset station_file(const Layout& l) {
    Dataset ds;
    std::vector<double> days;
    for (std::size_t t = 0; t < l.steps; ++t) days.push_back(static_cast<double>(t));
    ds.set_coord("time", Variable(l.time_dim, days, Value{{"units", "days since 2024-01-01"}}));
    std::vector<double> lats, lons;
    std::vector<zem::OptString> ids;
    for (std::size_t k = l.first; k < l.first + l.n; ++k) {
        lats.push_back(45.0 + static_cast<double>(k));
        lons.push_back(5.0 + static_cast<double>(k));
        ids.emplace_back(station_id(k));
    }
    ds.set_coord("latitude", Variable(l.station_dim, lats, Value{{"units", "degrees_north"}}));
    ds.set_coord("longitude", Variable(l.station_dim, lons, Value{{"units", "degrees_east"}}));
    ds.set_data_var("station_id", Variable(l.station_dim, ids));
    std::vector<double> values;
    if (l.time_first) {
        for (std::size_t t = 0; t < l.steps; ++t)
            for (std::size_t k = l.first; k < l.first + l.n; ++k) values.push_back(measured(k, t));
        ds.set_data_var("ozone", Variable({l.time_dim, l.station_dim}, {l.steps, l.n}, values, Value{{"units", "ppb"}}));
    } else {
        for (std::size_t k = l.first; k < l.first + l.n; ++k)
            for (std::size_t t = 0; t < l.steps; ++t) values.push_back(measured(k, t));
        ds.set_data_var("ozone", Variable({l.station_dim, l.time_dim}, {l.n, l.steps}, values, Value{{"units", "ppb"}}));
    }
    return ds;
}

void write(const fs::path& file, Dataset ds) {
    fs::create_directories(file.parent_path());
    zem::write_netcdf(std::move(ds), file.string());
}

// An obs-only run of O3 over 2024-01-01 .. 2024-01-04, daily, in Europe,
// its station series written as CSV; its status, standard output and log.
struct RunResult {
    zem_test::ProgramRun program;
    std::string log;
};
RunResult run_zem_py(const fs::path& run) {
    const Value config{{"var_spec", "O3|go3|O3|ppb"},
                       {"obs_type", "ebas"},
                       {"obs_dataset_version", "latest"},
                       {"obs_path", (run / "obs").string()},
                       {"use_mod", false},
                       {"start_date", "2024-01-01"},
                       {"end_date", "2024-01-04"},
                       {"time_average", "daily"},
                       {"plot_region", "EU"},
                       {"show_station_timeseries_obs", true},
                       {"show_station_timeseries_com", false},
                       {"show_station_map", false},
                       {"use_collocation", false},
                       {"save_data_format", "csv"},
                       {"processing_steps", ""},
                       {"dpi", 10},
                       {"output_base_name", (run / "out" / "run").string()}};
    zem_test::write_json(run / "out" / "run.json", config);
    RunResult r{zem_test::zem_py({(run / "out" / "run.json").string()}), {}};
    r.log = zem_test::read_file(run / "out" / "run.log");
    return r;
}

// The run's observation series: station -> its values by day (0 for
// 2024-01-01), the days without a value left out.
std::map<std::string, std::map<int, double>> series_of(const fs::path& out) {
    std::map<std::string, std::map<int, double>> got;
    const auto files = zem_test::files_matching(out, "run_ebas_EU_O3_", ".csv");
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " station series files under " << out;
        return got;
    }
    const auto c = zem_test::columns_of(files.front());
    const auto& ids = c.at(zem_test::id_column(c));
    const auto& times = c.at("time");
    const auto& values = c.at("O3");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (values[i].empty() || values[i] == "nan") continue;
        // "2024-01-0D..." -> day D - 1
        got[ids[i]][std::stoi(times[i].substr(8, 2)) - 1] = std::stod(values[i]);
    }
    return got;
}

// What stations first .. first + n - 1 measured over `steps` days.
void expect_measured(std::map<std::string, std::map<int, double>>& want, std::size_t first, std::size_t n,
                     std::size_t steps) {
    for (std::size_t k = first; k < first + n; ++k)
        for (std::size_t t = 0; t < steps; ++t) want[station_id(k)][static_cast<int>(t)] = measured(k, t);
}

}  // namespace

// A variable along a station dimension and a time dimension, named as the
// file names them and in either order, with as many stations as steps or
// not: every station reads what it measured on each day, and nothing fails.
TEST(ObservationLayoutsRun, StationAndTimeDimensionsAreFoundByWhatTheyHold) {
    const fs::path dir = zem_test::scratch_dir("observation_layouts_run");
    const struct {
        const char* name;
        Layout layout;
    } cases[] = {
        {"station, obs_time, 4 stations, 4 days", {.time_dim = "obs_time", .n = 4, .steps = 4}},
        {"obs_time, station, 4 stations, 4 days", {.time_dim = "obs_time", .time_first = true, .n = 4, .steps = 4}},
        {"station, obs_time, 3 stations, 4 days", {.time_dim = "obs_time", .n = 3, .steps = 4}},
        {"obs_time, station, 3 stations, 4 days", {.time_dim = "obs_time", .time_first = true, .n = 3, .steps = 4}},
        {"station, obs_time, 4 stations, 3 days", {.time_dim = "obs_time", .n = 4, .steps = 3}},
        {"stn, t, 4 stations, 3 days", {.station_dim = "stn", .time_dim = "t", .n = 4, .steps = 3}},
        {"t, stn, 3 stations, 4 days", {.station_dim = "stn", .time_dim = "t", .time_first = true, .n = 3, .steps = 4}},
        {"station, time, 3 stations, 4 days", {.n = 3, .steps = 4}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path run = dir / fmt::format("run{}", i);
        write(run / "obs" / "ebas" / "latest" / "2024" / "ebas_ozone_20240101.nc", station_file(c.layout));
        const RunResult r = run_zem_py(run);
        EXPECT_EQ(r.program.status, 0) << r.program.out << r.log;
        std::map<std::string, std::map<int, double>> want;
        expect_measured(want, 0, c.layout.n, c.layout.steps);
        EXPECT_EQ(series_of(run / "out"), want) << r.log;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "Could not read"), 0u) << r.log;
    }
}

// A file no station's value can be read from, beside a good file: the run
// ends 1, the file is named in the closing lines with why, none of its
// stations has a series, and the good file's stations read what they
// measured.
TEST(ObservationLayoutsRun, AFileNoStationCanBeReadFromFailsTheLoadingAndIsNamed) {
    const fs::path dir = zem_test::scratch_dir("observation_layouts_unreadable");
    const Layout good{.first = 0, .n = 2, .steps = 4};
    const Layout other{.first = 2, .n = 2, .steps = 4};
    const struct {
        const char* name;
        std::function<Dataset()> file;
        std::string why;  // in the file's closing line
    } cases[] = {
        {"time without units",
         [&] {
             Dataset ds = station_file(other);
             ds["time"].attrs = Value::object();
             return ds;
         },
         "time not decoded: the time has no units"},
        {"time in hours without a reference date",
         [&] {
             Dataset ds = station_file(other);
             ds["time"].attrs["units"] = "hours";
             return ds;
         },
         "time not decoded: the time units 'hours' give no reference date"},
        {"time in fortnights",
         [&] {
             Dataset ds = station_file(other);
             ds["time"].attrs["units"] = "fortnights since 2024-01-01";
             return ds;
         },
         "time not decoded: "},
        {"the variable along time alone beside the stations",
         [&] {
             Dataset ds = station_file(other);
             std::vector<double> first;
             for (std::size_t t = 0; t < other.steps; ++t) first.push_back(measured(other.first, t));
             ds.drop_vars({"ozone"});
             ds.set_data_var("ozone", Variable("time", first, Value{{"units", "ppb"}}));
             return ds;
         },
         "failed to load: its variable 'ozone' lies along 'time' (4), where the file holds its stations along "
         "'station'"},
        {"a time of each station's own",
         [&] {
             Dataset ds = station_file({.time_dim = "obs", .first = 2, .n = 2, .steps = 4});
             std::vector<double> days;
             for (std::size_t k = 0; k < 2; ++k)
                 for (std::size_t t = 0; t < 4; ++t) days.push_back(static_cast<double>(t));
             ds.drop_vars({"time"});
             ds.set_coord("time", Variable({"station", "obs"}, {2, 4}, days,
                                           Value{{"units", "days since 2024-01-01"}}));
             return ds;
         },
         "failed to load: its time 'time' lies along 'station' (2), 'obs' (4)"},
        {"a station's place changing along the time",
         [&] {
             Dataset ds = station_file(other);
             std::vector<double> lats;
             for (std::size_t k = 0; k < other.n; ++k)
                 for (std::size_t t = 0; t < other.steps; ++t) lats.push_back(45.0 + static_cast<double>(k) + 0.5 * t);
             ds.drop_vars({"latitude"});
             ds.set_coord("latitude", Variable({"station", "time"}, {other.n, other.steps}, lats,
                                               Value{{"units", "degrees_north"}}));
             return ds;
         },
         "failed to load: the place of its station at position 0 changes within the file ('latitude' gives 45.0 and "
         "45.5)"},
        {"a station's place along another dimension than the stations'",
         [&] {
             Dataset ds = station_file(other);
             ds.drop_vars({"latitude"});
             ds.set_coord("latitude", Variable("time", std::vector<double>{47, 47, 47, 47},
                                               Value{{"units", "degrees_north"}}));
             return ds;
         },
         "failed to load: its stations' places 'latitude' lie along 'time' (4), where its 2 stations lie along "
         "'station'"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path run = dir / fmt::format("run{}", i);
        const fs::path folder = run / "obs" / "ebas" / "latest" / "2024";
        write(folder / "ebas_ozone_20240101.nc", station_file(good));
        const fs::path bad = folder / "ebas_ozone_20240101_b.nc";
        write(bad, c.file());
        const RunResult r = run_zem_py(run);
        EXPECT_EQ(r.program.status, 1) << r.program.out << r.log;
        const std::size_t listed = r.program.out.find("\nFiles found for the period and not used (1):\n  " +
                                                      bad.string() + ": " + c.why);
        EXPECT_NE(listed, std::string::npos) << r.program.out;
        std::map<std::string, std::map<int, double>> want;
        expect_measured(want, good.first, good.n, good.steps);
        EXPECT_EQ(series_of(run / "out"), want) << r.log;
        EXPECT_EQ(zem_test::count_lines_with(r.log, "Could not read"), 0u) << r.log;
    }
}
