// What a run makes of each experiment's files whatever their order and
// overlap: the sections drawn for every experiment that has levels, the
// time mean built on the levels of the files that have them, one valid time
// counted once (the first file's values) on every path, and one pairing of
// experiments and labels for every chart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "figure_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/time.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::lines_with;
using zem_test::ProgramRun;
using zem_test::zem_py;

// A tiny sample archive of 4 stations over 35 days on 4 pressure levels:
// per experiment a January file (124 six-hourly steps) and a February one
// (16 steps; exp2's is GRIB, read at its near-surface level). Its run
// configuration, with `changes`, written to dir/run.json.
fs::path archive_run(const fs::path& dir, const Value& changes, Value* config_out = nullptr) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 4;
    size.days = 35;
    size.levels = 4;
    const std::string path = zem::sample_archive::write_sample_archive({.dir = (dir / "archive").string(), .size = size});
    Value config = Value::parse(zem_test::read_file(path));
    config["save_matched_data"] = false;
    config["show_station_map"] = false;
    config["show_station_timeseries_obs"] = false;
    config["show_stations"] = false;
    config["output_base_name"] = (dir / "out" / "sample").string();
    for (const auto& [key, value] : changes.items()) config[key] = value;
    if (config_out) *config_out = config;
    const fs::path run = dir / "run.json";
    std::ofstream(run) << config.dump(2);
    return run;
}

fs::path model_file(const fs::path& dir, const std::string& exp, const std::string& dates, const char* ext = ".nc") {
    return dir / "archive" / "mod" / exp / (exp + "_" + dates + "_go3" + ext);
}

// The field the zonal step was handed for each experiment: its levels
// (plev values) and values, [plev][lat][lon].
struct Held {
    std::vector<double> plev, lat, lon;
    std::vector<double> values;

    explicit Held(const zem::Dataset& ds, const std::string& variable)
        : plev(ds.contains("plev") ? ds["plev"].to_doubles() : std::vector<double>{}),
          lat(ds["lat"].to_doubles()),
          lon(ds["lon"].to_doubles()),
          values(ds[variable].to_doubles()) {}

    // Per cell of one level, its position in a file's level of these
    // latitudes and longitudes (the reading may cut and reorder them).
    std::vector<std::size_t> cells_in(const std::vector<double>& file_lat, const std::vector<double>& file_lon) const {
        std::vector<std::size_t> out;
        for (double la : lat)
            for (double lo : lon) {
                const auto y = std::find(file_lat.begin(), file_lat.end(), la);
                const auto x = std::find_if(file_lon.begin(), file_lon.end(), [&](double l) {
                    return zem::model_reader::lambda2(l) == zem::model_reader::lambda2(lo);
                });
                EXPECT_TRUE(y != file_lat.end() && x != file_lon.end()) << la << ", " << lo;
                out.push_back(static_cast<std::size_t>(y - file_lat.begin()) * file_lon.size() +
                              static_cast<std::size_t>(x - file_lon.begin()));
            }
        return out;
    }
};

double relative(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

}  // namespace

// The burden, zonal and meridional steps decide by each experiment's own
// data: every experiment with levels is drawn and one without fails the
// step, named in its closing lines, whichever of them comes first.
TEST(ExperimentFiles, SectionsAreDecidedPerExperiment) {
    const fs::path dir = zem_test::scratch_dir("experiment_files_sections");
    const std::string skipped = "Skipping zonal_map of experiment exp1 for O3: single-level or no vertical dimension "
                                "found";
    for (const std::string order : {"exp1,exp2", "exp2,exp1"}) {
        SCOPED_TRACE(order);
        const fs::path run_dir = dir / (order == "exp1,exp2" ? "forward" : "backward");
        const fs::path run = archive_run(run_dir, {{"experiments", order},
                                                   {"exp_labels", ""},
                                                   {"end_date", "2024-01-31"},
                                                   {"use_obs", false},
                                                   {"use_collocation", false},
                                                   {"processing_steps", "zonal"}});
        // exp1 on its near-surface level only.
        const fs::path jan = model_file(run_dir, "exp1", "20240101-20240131");
        zem::Dataset ds = zem::open_netcdf(jan.string(), false);
        ds = ds.isel("plev", std::vector<std::size_t>{ds.dim_size("plev") - 1});
        zem::write_netcdf(ds, jan.string());

        std::vector<std::vector<std::string>> drawn;
        auto& callees = zem::processing::testing::callees();
        const auto zonal = callees.plot_zonal_map;
        callees.plot_zonal_map = [&](const zem::map_plots::gridded_map_args& a) {
            drawn.push_back(a.experiments);
            zonal(a);
        };
        const ProgramRun r = zem_py({run.string()});
        zem::processing::testing::reset_callees();
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(run_dir / "out" / "sample.log");
        EXPECT_EQ(r.status, 1) << log;
        EXPECT_EQ(drawn, std::vector<std::vector<std::string>>{{"exp2"}}) << log;
        EXPECT_EQ(lines_with(log, "ERROR: Skipping zonal_map"), std::vector<std::string>{"ERROR: " + skipped}) << log;
        EXPECT_NE(r.out.find("  process_zonal_plot: " + skipped), std::string::npos) << r.out;
        std::size_t sections = 0;
        for (const auto& e : fs::directory_iterator(run_dir / "out")) {
            const std::string name = e.path().filename().string();
            sections += name.find("zonal") != std::string::npos && name.find("exp2") != std::string::npos &&
                        e.path().extension() == ".png";
        }
        EXPECT_EQ(sections, 1u) << log;
    }
}

// A time mean whose first file is a GRIB month read at its near-surface
// level and whose next file is a NetCDF month on four levels is held on the
// four levels: the upper ones are March's mean, the near-surface one the
// mean of both files' steps; the zonal section of the experiment is drawn.
TEST(ExperimentFiles, TimeMeanTakesItsLevelsFromTheFilesThatHaveThem) {
    const fs::path dir = zem_test::scratch_dir("experiment_files_levels");
    const fs::path run = archive_run(dir, {{"experiments", "exp2"},
                                           {"exp_labels", ""},
                                           {"start_date", "2024-02-01"},
                                           {"end_date", "2024-03-31"},
                                           {"use_obs", false},
                                           {"use_collocation", false},
                                           {"processing_steps", "zonal"}});
    // A March file on every level: exp2's January, 60 days later.
    const fs::path jan = model_file(dir, "exp2", "20240101-20240131");
    const fs::path mar = model_file(dir, "exp2", "20240301-20240331");
    zem::Dataset ds = zem::open_netcdf(jan.string(), false);
    std::vector<double> hours = ds["time"].to_doubles();
    for (double& h : hours) h += 60 * 24;
    ds.set_coord("time", zem::Variable("time", hours, ds["time"].attrs));
    zem::write_netcdf(ds, mar.string());
    fs::remove(jan);

    // The expected mean, summed here: March's every step, and on the
    // near-surface level (1000 hPa) also the February GRIB's steps.
    const zem::Variable& v = ds["go3"];
    const std::size_t nt = v.shape()[0], nl = v.shape()[1], layer = v.shape()[2] * v.shape()[3];
    const std::vector<double> plev = ds["plev"].to_doubles();
    const std::vector<double> march = v.to_doubles();
    std::vector<double> sum(nl * layer, 0.0), count(nl * layer, 0.0);
    for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t c = 0; c < nl * layer; ++c) {
            const double x = march[t * nl * layer + c];
            if (std::isnan(x)) continue;
            sum[c] += x;
            count[c] += 1;
        }
    const std::size_t surface = static_cast<std::size_t>(std::max_element(plev.begin(), plev.end()) - plev.begin());
    // The February GRIB file as a run reads it (its near-surface level),
    // laid onto March's cells by latitude and longitude.
    const fs::path grib = model_file(dir, "exp2", "20240201-20240204", ".grib");
    const auto feb = zem::model_reader::load_single_dataset(
        "go3", {*zem::make_timestamp(2024, 2, 1), grib.string()});
    ASSERT_TRUE(feb.has_value());
    const zem::Variable& g = feb->second["go3"];
    const std::vector<double> lat = ds["lat"].to_doubles(), lon = ds["lon"].to_doubles();
    const std::vector<double> glat = feb->second["lat"].to_doubles(), glon = feb->second["lon"].to_doubles();
    ASSERT_EQ(g.size() % (glat.size() * glon.size()), 0u);
    const std::size_t grib_steps = g.size() / (glat.size() * glon.size());
    const std::vector<double> gvalues = g.to_doubles();
    std::size_t laid = 0;
    for (std::size_t j = 0; j < glat.size(); ++j)
        for (std::size_t i = 0; i < glon.size(); ++i) {
            const auto y = std::find(lat.begin(), lat.end(), glat[j]);
            const auto x = std::find_if(lon.begin(), lon.end(), [&](double l) {
                return zem::model_reader::lambda2(l) == zem::model_reader::lambda2(glon[i]);
            });
            if (y == lat.end() || x == lon.end()) continue;
            ++laid;
            const std::size_t c = surface * layer + static_cast<std::size_t>(y - lat.begin()) * lon.size() +
                                  static_cast<std::size_t>(x - lon.begin());
            for (std::size_t t = 0; t < grib_steps; ++t) {
                const double v = gvalues[(t * glat.size() + j) * glon.size() + i];
                if (std::isnan(v)) continue;
                sum[c] += v;
                count[c] += 1;
            }
        }
    ASSERT_EQ(laid, layer);
    ASSERT_EQ(grib_steps, 16u);

    std::optional<Held> held;
    auto& callees = zem::processing::testing::callees();
    const auto zonal = callees.plot_zonal_map;
    callees.plot_zonal_map = [&](const zem::map_plots::gridded_map_args& a) {
        const zem::Dataset& mean = a.datasets_mod_by_exp->at("exp2").begin()->second;
        held.emplace(mean, a.variable);
        zonal(a);
    };
    const ProgramRun r = zem_py({run.string()});
    zem::processing::testing::reset_callees();
    zem::plot::testing::reset_style();
    const std::string log = zem_test::read_file(dir / "out" / "sample.log");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(lines_with(log, "Experiment exp2: the charts of its model field are drawn from"),
              std::vector<std::string>{"INFO: Experiment exp2: the charts of its model field are drawn from the time "
                                       "mean of go3 over 2 files, 140 time steps from 2024-02-01 00:00 to 2024-03-31 "
                                       "18:00"})
        << log;
    EXPECT_EQ(lines_with(log, "holds go3 on one level").size(), 1u) << log;
    ASSERT_TRUE(held.has_value()) << log;
    ASSERT_EQ(held->plev, plev);
    const std::vector<std::size_t> cells = held->cells_in(lat, lon);
    ASSERT_EQ(held->values.size(), nl * cells.size());
    for (std::size_t k = 0; k < nl; ++k)
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const std::size_t want = k * layer + cells[c];
            ASSERT_LE(relative(held->values[k * cells.size() + c], sum[want] / count[want]), 1e-12)
                << "plev " << plev[k] << " cell " << c;
        }
}

// Two files of an experiment that hold the same valid times (here February's
// file also holds January 31, with values far off): each time is taken
// once, with the first file's values, whether the files are read one by
// one or all at once on a uniform time grid; the charts' time mean counts
// it once; one warning names the files and the number of times.
TEST(ExperimentFiles, RepeatedValidTimesKeepTheFirstFilesValuesOnEveryPath) {
    const fs::path dir = zem_test::scratch_dir("experiment_files_repeats");
    constexpr double kFarOff = 5e-6;  // kg/kg: some 3,000 ppb
    for (const bool grid : {false, true}) {
        SCOPED_TRACE(grid ? "uniform time grid" : "file by file");
        const fs::path run_dir = dir / (grid ? "grid" : "files");
        const fs::path run = archive_run(run_dir, {{"experiments", "exp1"},
                                                   {"exp_labels", ""},
                                                   {"time_average", "raw"},
                                                   {"use_uniform_time_grid", grid},
                                                   {"processing_steps", "collocation_map"}});
        // February's file starts a day early: its first four steps are
        // January 31 00-18 h, which the January file holds too.
        const fs::path feb = model_file(run_dir, "exp1", "20240201-20240204");
        zem::Dataset ds = zem::open_netcdf(feb.string(), false);
        std::vector<double> hours = ds["time"].to_doubles();
        for (double& h : hours) h -= 24;
        ds.set_coord("time", zem::Variable("time", hours, ds["time"].attrs));
        zem::Variable& v = ds["go3"];
        std::vector<float> values(v.size());
        const std::vector<double> old = v.to_doubles();
        const std::size_t per_step = v.size() / v.shape()[0];
        for (std::size_t k = 0; k < values.size(); ++k) {
            values[k] = k < 4 * per_step ? static_cast<float>(kFarOff) : static_cast<float>(old[k]);
        }
        v.set_data(std::move(values));
        zem::write_netcdf(ds, feb.string());

        // The expected time mean at the near-surface level, summed here:
        // January's steps, then February's after January 31.
        const std::vector<double> plev = ds["plev"].to_doubles();
        const std::size_t nl = plev.size(), layer = per_step / nl;
        const std::size_t surface =
            static_cast<std::size_t>(std::max_element(plev.begin(), plev.end()) - plev.begin());
        std::vector<double> sum(layer, 0.0), count(layer, 0.0);
        auto add = [&](const zem::Variable& field, std::size_t from) {
            const std::vector<double> x = field.to_doubles();
            for (std::size_t t = from; t < field.shape()[0]; ++t)
                for (std::size_t c = 0; c < layer; ++c) {
                    const double value = x[(t * nl + surface) * layer + c];
                    if (std::isnan(value)) continue;
                    sum[c] += value;
                    count[c] += 1;
                }
        };
        add(zem::open_netcdf(model_file(run_dir, "exp1", "20240101-20240131").string(), false)["go3"], 0);
        add(ds["go3"], 4);

        std::optional<Held> held;
        auto& callees = zem::processing::testing::callees();
        const auto map = callees.plot_surface_collocation_map;
        callees.plot_surface_collocation_map = [&](const zem::map_plots::plot_surface_collocation_map_args& a) {
            held.emplace(a.datasets_mod_by_exp->at("exp1").begin()->second, a.variable);
            map(a);
        };
        const ProgramRun r = zem_py({run.string()});
        zem::processing::testing::reset_callees();
        zem::plot::testing::reset_style();
        const std::string log = zem_test::read_file(run_dir / "out" / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(lines_with(log, "given values by more than one file"),
                  std::vector<std::string>{
                      "WARNING: Experiment exp1: 4 valid times are given values by more than one file "
                      "(exp1_20240101-20240131_go3.nc and exp1_20240201-20240204_go3.nc); each grid cell takes the "
                      "value of the first file that gives one there, for the station series, the matched records and "
                      "the charts' time mean, so that a cell a file leaves without a value takes it from the next "
                      "file"})
            << log;
        // 124 January steps and the 12 of February's file after January 31.
        EXPECT_EQ(lines_with(log, "Experiment exp1: the charts of its model field are drawn from"),
                  std::vector<std::string>{"INFO: Experiment exp1: the charts of its model field are drawn from the "
                                           "time mean of go3 over 2 files, 136 time steps from 2024-01-01 00:00 to "
                                           "2024-02-03 18:00"})
            << log;
        ASSERT_TRUE(held.has_value()) << log;
        // The near-surface level alone, or every level.
        const std::vector<std::size_t> cells = held->cells_in(ds["lat"].to_doubles(), ds["lon"].to_doubles());
        ASSERT_TRUE(held->values.size() == cells.size() || held->values.size() == nl * cells.size())
            << held->values.size();
        const std::size_t at = held->values.size() == cells.size() ? 0 : surface * cells.size();
        for (std::size_t c = 0; c < cells.size(); ++c) {
            ASSERT_LE(relative(held->values[at + c], sum[cells[c]] / count[cells[c]]), 1e-12) << "cell " << c;
        }
        // The model values of the collocated table (ppb): none far off, and
        // some on January 31.
        const std::string base = (run_dir / "out" / "sample_ifs_ebas_EU_O3_20240101-20240204_raw_ebas_exp1").string();
        const zem::Table com = zem::io::read_data(base, "csv").table;
        const std::vector<double> model = com["O3_exp1"].to_doubles();
        std::size_t on_the_31st = 0;
        for (std::size_t row = 0; row < com.num_rows(); ++row) {
            EXPECT_FALSE(model[row] > 1000) << com["time"].text(row) << ": " << model[row];
            on_the_31st += com["time"].text(row).rfind("2024-01-31", 0) == 0 && !std::isnan(model[row]);
        }
        EXPECT_GT(on_the_31st, 0u);
    }
}

// The CSV tables a run wrote into `dir`, by name.
std::map<std::string, std::string> csv_tables(const fs::path& dir) {
    std::map<std::string, std::string> tables;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".csv") tables[e.path().filename().string()] = zem_test::read_file(e.path());
    }
    return tables;
}

void expect_same_tables(const std::map<std::string, std::string>& tables,
                        const std::map<std::string, std::string>& first) {
    EXPECT_EQ(tables.size(), first.size());
    for (const auto& [name, text] : first) {
        EXPECT_TRUE(tables.count(name) && tables.at(name) == text) << name;
    }
}

// An experiment's month in one file, in a file a day, in a file a step (as
// models write hourly output) and in files of two days begun every day:
// every table of the run is the same, byte for byte.
TEST(ExperimentFiles, AMonthInManyFilesGivesTheTablesOfOneFile) {
    const fs::path dir = zem_test::scratch_dir("experiment_files_many");
    const struct {
        const char* name;
        // The steps of each file, by the day (from 0) and hour of each step.
        std::function<std::string(int day, int hour)> file_of;
        bool overlapping;
    } layouts[] = {
        {"one file", nullptr, false},
        {"a file a day", [](int day, int) { return fmt::format("202401{:02d}", day + 1); }, false},
        {"a file a step", [](int day, int hour) { return fmt::format("202401{:02d}{:02d}", day + 1, hour); }, false},
        {"files of two days", [](int day, int) { return fmt::format("202401{:02d}-202401{:02d}", day + 1, day + 2); },
         true},
    };
    std::map<std::string, std::string> first;  // the tables of the first layout, by name
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path here = dir / std::string(layout.name);
        const fs::path run = archive_run(here, {{"experiments", "exp1"},
                                                {"exp_labels", ""},
                                                {"end_date", "2024-01-06"},
                                                {"time_average", "raw"},
                                                {"processing_steps", "taylor"}});
        if (layout.file_of) {
            const fs::path jan = model_file(here, "exp1", "20240101-20240131");
            const zem::Dataset raw = zem::open_netcdf(jan.string(), false);
            const zem::Dataset decoded = zem::open_netcdf(jan.string(), true);
            const auto& times = decoded["time"].values<zem::OptTime>();
            std::map<std::string, std::vector<std::size_t>> files;
            for (std::size_t i = 0; i < times.size(); ++i) {
                const auto since = *times[i] - *zem::make_timestamp(2024, 1, 1);
                const int hours = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(since).count());
                if (hours >= 7 * 24) break;
                files[layout.file_of(hours / 24, hours % 24)].push_back(i);
                // Each day in two files: the one begun the day before too.
                if (layout.overlapping && hours >= 24) files[layout.file_of(hours / 24 - 1, 0)].push_back(i);
            }
            fs::remove(jan);
            for (const auto& [dates, steps] : files) {
                zem::write_netcdf(raw.isel("time", steps), model_file(here, "exp1", dates).string());
            }
        }
        const ProgramRun r = zem_py({run.string()});
        const std::string log = zem_test::read_file(here / "out" / "sample.log");
        ASSERT_EQ(r.status, 0) << log;
        const std::map<std::string, std::string> tables = csv_tables(here / "out");
        EXPECT_GE(tables.size(), 4u);
        if (first.empty()) {
            first = tables;
            continue;
        }
        expect_same_tables(tables, first);
    }
}

// The observations' days in a file a day, and in a file per station and
// day (read one file at a time, each file's series joined as it comes and
// the file let go): every table of the run is the same, byte for byte, with
// the stations' own times and on the uniform time grid (whose step the
// whole list gives, so that those files are read together).
TEST(ObservationFiles, AFilePerStationAndDayGivesTheTablesOfDayFiles) {
    const fs::path dir = zem_test::scratch_dir("observation_files_many");
    for (const bool grid : {false, true}) {
        std::map<std::string, std::string> first;  // the tables of the day files, by name
        for (const bool per_station : {false, true}) {
            const std::string name = std::string(per_station ? "per_station" : "day_files") + (grid ? "_grid" : "");
            SCOPED_TRACE(name);
            const fs::path here = dir / name;
            const fs::path run = archive_run(here, {{"experiments", "exp1"},
                                                    {"exp_labels", ""},
                                                    {"end_date", "2024-01-04"},
                                                    {"time_average", "daily"},
                                                    {"use_uniform_time_grid", grid},
                                                    {"save_matched_data", true},
                                                    {"processing_steps", "taylor"}});
            std::size_t files = 0;
            if (per_station) {
                std::vector<fs::path> days;
                for (const auto& e : fs::recursive_directory_iterator(here / "archive" / "obs" / "ebas")) {
                    if (e.path().extension() == ".nc") days.push_back(e.path());
                }
                for (const auto& day : days) {
                    const zem::Dataset raw = zem::open_netcdf(day.string(), false);
                    for (std::size_t i = 0; i < raw["site_id"].size(); ++i) {
                        const std::string id = *raw["site_id"].values<zem::OptString>()[i];
                        const fs::path one = day.parent_path() / (day.stem().string() + "_" + id + ".nc");
                        zem::write_netcdf(raw.isel("station", std::vector<std::size_t>{i}), one.string());
                        ++files;
                    }
                    fs::remove(day);
                }
                ASSERT_GT(files, days.size());
            }
            const ProgramRun r = zem_py({run.string()});
            const std::string log = zem_test::read_file(here / "out" / "sample.log");
            ASSERT_EQ(r.status, 0) << log;
            if (per_station) {
                EXPECT_EQ(lines_with(log, "observation dataset(s) of ebas").size(), 1u) << log;
                // The period's 4 days of 4 stations.
                EXPECT_EQ(lines_with(log, "Loaded 16 observation dataset(s) of ebas").size(), 1u) << log;
            }
            const std::map<std::string, std::string> tables = csv_tables(here / "out");
            EXPECT_GE(tables.size(), 5u);
            if (first.empty()) {
                first = tables;
                continue;
            }
            expect_same_tables(tables, first);
        }
    }
}

// Labels of another count than the experiments, or an empty item among the
// experiments: the run goes on, one warning says what was left out or left
// without a label, and every chart and table shows the same pairing (the
// i-th label for the i-th experiment, empty items left out).
TEST(ExperimentFiles, LabelsPairOneWayInEveryChart) {
    const fs::path dir = zem_test::scratch_dir("experiment_files_labels");
    const struct {
        const char* name;
        const char* experiments;
        const char* labels;
        std::string warning;
        std::string exp1, exp2;  // the label each experiment is shown under
    } cases[] = {
        {"fewer_labels", "exp1,,exp2", "Base",
         "WARNING: Experiment labels: 'experiments' has 1 empty item, left out; 'exp_labels' names 1 label for 2 "
         "experiments, paired by position: exp2 shown under its own name",
         "Base", "exp2"},
        {"more_labels", "exp1,exp2", "Base,Test,Spare",
         "WARNING: Experiment labels: 'exp_labels' names 3 labels for 2 experiments, paired by position: the label "
         "'Spare' names no experiment and is dropped",
         "Base", "Test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path run_dir = dir / c.name;
        const fs::path run = archive_run(run_dir, {{"experiments", c.experiments},
                                                   {"exp_labels", c.labels},
                                                   {"show_station_timeseries_com", true},
                                                   {"processing_steps", "scatter,taylor"}});
        std::vector<zem::plot::FigureRecord> closed;
        const ProgramRun r = zem_py({run.string()}, closed);
        const std::string log = zem_test::read_file(run_dir / "out" / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(lines_with(log, "Experiment labels:"), std::vector<std::string>{c.warning}) << log;
        // Every name an experiment is shown under in a legend, a bar group
        // or a point label.
        std::map<std::string, std::size_t> shown;
        std::size_t charts = 0;
        for (const auto& f : closed) {
            if (f.files.empty()) continue;
            ++charts;
            for (const auto& ax : f.axes) {
                std::vector<std::string> names;
                if (ax.legend) names = ax.legend->labels;
                names.insert(names.end(), ax.x.ticklabels.begin(), ax.x.ticklabels.end());
                for (const auto& a : ax.artists) names.push_back(a.label);
                for (const auto& name : names) {
                    for (const std::string& e : {std::string("exp1"), std::string("exp2"), std::string("Base"),
                                                 std::string("Test"), std::string("Spare")}) {
                        if (name.find(e) != std::string::npos) ++shown[e];
                    }
                }
            }
        }
        EXPECT_GT(charts, 3u);
        for (const auto& [exp, label] : {std::pair{std::string("exp1"), c.exp1}, std::pair{std::string("exp2"), c.exp2}}) {
            EXPECT_GT(shown[label], 0u) << exp << " is never shown as " << label;
            if (label != exp) {
                EXPECT_EQ(shown[exp], 0u) << exp << " is shown under its name, not as " << label;
            }
        }
        EXPECT_EQ(shown["Spare"], 0u);
    }
}

namespace {

// What the process writes on standard error (the log's lines and the
// progress bars) while `run` runs.
std::string standard_error_of(const fs::path& file, const std::function<void()>& run) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int to = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(to, 0);
    ::dup2(to, STDERR_FILENO);
    ::close(to);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return zem_test::read_file(file);
}

}  // namespace

// The reading of each experiment's model files shows its progress on
// standard error, one step per file (a file that cannot be used counted
// too): off a terminal, its last state once, "Reading model files of exp1:
// 100%|...| 2/2", where the run reaches the experiment, after the reading's
// own log lines and before the next experiment's, however the files are
// read (one by one, ahead on a thread of their own, all at once).
TEST(ExperimentFiles, ReadingShowsItsProgressPerExperiment) {
    struct Case {
        std::string name;
        Value changes;
    };
    const std::vector<Case> cases = {
        {"one by one", Value{{"max_workers", 1}}},
        {"read ahead", Value{{"max_workers", 4}}},
        {"all at once", Value{{"max_workers", 4}, {"use_uniform_time_grid", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = zem_test::scratch_dir("experiment_files_progress_" + std::to_string(&c - cases.data()));
        const fs::path run = archive_run(dir, c.changes);
        // exp2's February file (GRIB) damaged: it is read, and not used.
        std::size_t damaged = 0;
        for (const auto& f : fs::directory_iterator(dir / "archive" / "mod" / "exp2")) {
            if (f.path().extension() != ".grib") continue;
            std::ofstream(f.path(), std::ios::trunc) << "not GRIB";
            ++damaged;
        }
        ASSERT_EQ(damaged, 1u);
        ProgramRun r{};
        const std::string err = standard_error_of(dir / "stderr.txt", [&] { r = zem_py({run.string()}); });
        EXPECT_EQ(r.status, 1) << err;
        for (const std::string exp : {"exp1", "exp2"}) {
            const auto bars = lines_with(err, "Reading model files of " + exp + ":");
            ASSERT_EQ(bars.size(), 1u) << err;
            EXPECT_NE(bars[0].find("100%|"), std::string::npos) << bars[0];
            EXPECT_NE(bars[0].find("| 2/2 ["), std::string::npos) << bars[0];
        }
        const auto bar1 = err.find("Reading model files of exp1:");
        if (c.name != "all at once") {
            EXPECT_LT(err.find("Loaded 2 model dataset(s) of experiment exp1"), bar1) << err;
        }
        EXPECT_LT(bar1, err.find("of experiment exp2")) << err;
        EXPECT_LT(bar1, err.find("Reading model files of exp2:")) << err;
    }
}

// An experiment whose folder holds files that the run does not take is
// failed with the form of name looked for, an example name, and what the
// folder holds: files named otherwise (a centre's own names, counted with
// one of them), or files of that form whose dates miss the period. Before,
// the line named neither the pattern nor the files that were there.
TEST(ExperimentFiles, NoFileOfAnExperimentNamesThePatternAndWhatIsThere) {
    const fs::path root = zem_test::scratch_dir("experiment_files_none");
    const struct {
        const char* name;
        std::vector<std::string> names;  // exp2's files renamed, in folder order
        std::string there;               // what the message says of them
    } cases[] = {
        {"centre_names",
         {"exp2_sfc_go3_20240101.nc", "exp2_sfc_go3_20240201.nc"},
         "; 2 files there do not match, such as 'exp2_sfc_go3_20240101.nc'"},
        {"other_period",
         {"exp2_20230101-20230131_go3.nc", "notes.txt"},
         "; 1 file there does not match, such as 'notes.txt'; 1 file there matches but misses 2024-01-01 to "
         "2024-02-04 (by the dates in its name)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root / c.name;
        const fs::path run = archive_run(dir, Value{{"processing_steps", "scatter"}});
        const fs::path folder = dir / "archive" / "mod" / "exp2";
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        ASSERT_EQ(files.size(), c.names.size());
        for (std::size_t i = 0; i < files.size(); ++i) fs::rename(files[i], folder / c.names[i]);
        const ProgramRun r = zem_py({run.string()});
        EXPECT_EQ(r.status, 1);
        const std::string expected =
            "No model files of experiment 'exp2' for variable 'go3' under " + folder.string() +
            ": the file names looked for match '*exp2_*_go3.*' (a .nc, .netcdf, .grb, .grib, .grb2 or .csv file, "
            "with the dates it covers in its name, such as 'exp2_20240101-20240131_go3.nc')" + c.there;
        const std::string log = zem_test::read_file(dir / "out" / "sample.log");
        EXPECT_FALSE(lines_with(log, expected).empty()) << log;
    }
}
