// The evaluation driver end to end on a small sample archive, and its
// command line and configuration checks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/support/io.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem_py_run.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/plot/style.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::count_lines_with;
using zem_test::ProgramRun;
using zem_test::zem_py;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A small archive: few stations, but two months so that exp2 gets its GRIB
// month.
std::string small_archive(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    return zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
}

Value read_json(const fs::path& p) { return Value::parse(zem_test::read_file(p)); }

// The small archive with fields on three pressure levels, exp1's stored
// surface first (1000, 850, 700 hPa), so that the level the scatter charts
// take (the last) is not the surface maps' and the station series' (the
// highest pressure). Returns the run configuration's path.
std::string three_level_archive(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    size.levels = 3;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    for (const auto& entry : fs::directory_iterator(dir / "mod" / "exp1")) {
        if (entry.path().extension() != ".nc") continue;
        const zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        EXPECT_EQ(ds["plev"].to_doubles(), (std::vector<double>{70000, 85000, 100000}));
        zem::write_netcdf(ds.isel("plev", std::vector<std::size_t>{2, 1, 0}), entry.path().string());
    }
    return config_path;
}

void write_json(const fs::path& p, const Value& v) { write(p, v.dump(2)); }

}  // namespace

TEST(DriverCommandLine, HelpVersionAndMisuse) {
    const ProgramRun help = zem_py({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: zem-py"), std::string::npos);
    const ProgramRun version = zem_py({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("zem-py ", 0), 0u);

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> misuse = {
        {{}, "the run configuration file is missing"},
        {{"--bogus", "a.json"}, "unknown option '--bogus'"},
        {{"a.json", "b.json"}, "only one run configuration may be given"},
        {{"--task"}, "--task needs a number"},
        {{"--task", "x", "a.json"}, "--task needs a whole number"},
    };
    for (const auto& c : misuse) {
        const ProgramRun r = zem_py(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(DriverConfiguration, BadFilesAndValuesNameTheirPlace) {
    const fs::path dir = zem_test::scratch_dir("driver_config_errors");
    const Value good = {{"experiments", "exp1"},     {"var_spec", "O3"},          {"obs_path", "/nowhere"},
                        {"mod_path", "/nowhere"},    {"obs_type", "ebas"},        {"start_date", "2024-01-01"},
                        {"end_date", "2024-01-31"},  {"plot_region", "EU"},       {"output_base_name", (dir / "o/run").string()}};
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    auto without = [&](const std::string& key) {
        Value v = good;
        v.erase(key);
        return v.dump();
    };
    auto with = [&](const std::string& key, const Value& x) {
        Value v = good;
        v[key] = x;
        return v.dump();
    };
    const std::vector<Case> cases = {
        {"bad_json", "{\n  \"experiments\": \"exp1\",\n  \"var_spec\" \"O3\"\n}\n", "bad_json.json:3:"},
        {"not_object", "[1, 2]", "must be a JSON object"},
        {"empty_task_list", "[]", "empty_task_list.json: the task list is empty"},
        {"missing_var_spec", without("var_spec"), "Missing required configuration key 'var_spec'"},
        {"missing_mod_path", without("mod_path"), "Missing required configuration key 'mod_path'"},
        {"bad_date", with("start_date", "2024-13-01"), "'start_date' is not a date"},
        {"reversed_dates", with("end_date", "2023-12-31"), "'end_date' lies before 'start_date'"},
        {"unknown_region", with("plot_region", "Atlantis"), "unknown region code 'Atlantis'"},
        {"path_in_experiment", with("experiments", "exp1,../x"), "'experiments' holds '../x'"},
        {"comma_in_listed_label", with("exp_labels", Value::array({"Run A, v2", "Run B"})),
         "'exp_labels' lists \"Run A, v2\", which holds a comma"},
        {"bad_format", with("save_data_format", "xlsx"), "'save_data_format' must be"},
        {"no_workers", with("max_workers", 0), "'max_workers' must be a whole number"},
        {"bad_var_spec", with("var_spec", "a|b|c|d|e"), "Configuration key 'var_spec': Invalid variable string"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / (c.name + ".json");
        write(p, c.text);
        const ProgramRun r = zem_py({p.string()});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "o")) << c.name << ": nothing is written before the configuration is sound";
    }
    const ProgramRun missing = zem_py({(dir / "absent.json").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent.json"), std::string::npos);
}

namespace {

// R, RMSE and MB of one experiment over the rows where both values exist.
struct Scores {
    double r, rmse, mb;
    std::size_t n;
};

Scores scores(const zem::Table& t, const std::string& obs_col, const std::string& mod_col) {
    std::vector<double> o, m;
    const auto obs = t[obs_col].to_doubles();
    const auto mod = t[mod_col].to_doubles();
    for (std::size_t i = 0; i < obs.size(); ++i) {
        if (std::isnan(obs[i]) || std::isnan(mod[i])) continue;
        o.push_back(obs[i]);
        m.push_back(mod[i]);
    }
    const double n = static_cast<double>(o.size());
    double mo = 0, mm = 0;
    for (std::size_t i = 0; i < o.size(); ++i) mo += o[i] / n, mm += m[i] / n;
    double sxy = 0, sxx = 0, syy = 0, se = 0, sd = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
        sxy += (o[i] - mo) * (m[i] - mm);
        sxx += (o[i] - mo) * (o[i] - mo);
        syy += (m[i] - mm) * (m[i] - mm);
        se += (m[i] - o[i]) * (m[i] - o[i]);
        sd += m[i] - o[i];
    }
    return {sxy / std::sqrt(sxx * syy), std::sqrt(se / n), sd / n, o.size()};
}

std::vector<std::string> files_matching(const fs::path& dir, const std::string& part, const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(part) != std::string::npos && e.path().extension() == ext) out.push_back(name);
    }
    return out;
}

}  // namespace

TEST(DriverRun, SampleArchiveEndToEnd) {
    const fs::path dir = zem_test::scratch_dir("driver_e2e");
    const std::string config_path = small_archive(dir / "archive");
    // A typo in a key is reported once, in the log.
    Value config = read_json(config_path);
    config["show_statoin_map"] = true;
    write_json(config_path, config);
    // What an earlier run left in the output folder is not this run's.
    const fs::path out_dir = fs::path(config["output_base_name"].get<std::string>()).parent_path();
    for (const char* stale : {"sample_earlier_chart.png", "sample_earlier_stats.csv", "sample_earlier_table.csv",
                              "sample_earlier_zonal_stats_O3.csv"}) {
        write(out_dir / stale, "x\n");
    }

    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(count_lines_with(log, "ERROR in "), 0u) << log;
    EXPECT_EQ(count_lines_with(log, "Unknown configuration key 'show_statoin_map' (ignored; is 'show_station_map' "
                                    "meant?)"),
              1u);
    // and again in the closing lines, where it is seen
    EXPECT_NE(r.out.find("\nConfiguration keys ignored, unknown to zem (1): 'show_statoin_map' (is "
                         "'show_station_map' meant?)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(log.find("Loaded 35 observation dataset(s) of ebas"), std::string::npos);
    EXPECT_NE(log.find("Loaded 2 model dataset(s) of experiment exp2"), std::string::npos);
    EXPECT_NE(r.out.find("Outputs under "), std::string::npos);
    EXPECT_EQ(r.out.find("earlier"), std::string::npos) << r.out;
    const std::size_t charts = files_matching(out_dir, "sample", ".png").size() - 1;
    EXPECT_NE(r.out.find(fmt::format("  Charts: {} image files (", charts)), std::string::npos) << r.out;

    // The collocated file: one row per station and day, the observation and
    // both experiments side by side.
    const std::string base = (out_dir / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2").string();
    const zem::Table com = zem::io::read_data(base, "csv").table;
    for (const char* col : {"time", "site_id", "lat", "lon", "O3_obs", "O3_exp1", "O3_exp2"}) {
        EXPECT_TRUE(com.has_column(col)) << col;
    }
    EXPECT_EQ(com.num_rows(), 6u * 35u);
    EXPECT_NE(r.out.find(base + ".csv"), std::string::npos) << "the summary names the collocated file";

    // The statistics table agrees with the collocated file.
    const zem::Table stats = zem::io::read_data(base + "_stats", "csv").table;
    const auto& names = stats["Experiment"];
    std::size_t checked = 0;
    for (std::size_t i = 0; i < stats.num_rows(); ++i) {
        const std::string exp = names.text(i);
        if (exp != "exp1" && exp != "exp2") continue;
        const Scores expected = scores(com, "O3_obs", "O3_" + exp);
        EXPECT_NEAR(stats["R"].to_doubles()[i], expected.r, 1e-9 * std::abs(expected.r)) << exp;
        EXPECT_NEAR(stats["RMSE"].to_doubles()[i], expected.rmse, 1e-9 * expected.rmse) << exp;
        EXPECT_NEAR(stats["MB"].to_doubles()[i], expected.mb, 1e-9 * std::abs(expected.mb)) << exp;
        ++checked;
    }
    EXPECT_EQ(checked, 2u);

    // A chart of every kind the configuration enables.
    for (const char* kind : {"_regional_mean", "_regional_bias", "_stats_plot_Error_Metrics", "_station_locations",
                             "_station_values", "_surface_collocation_scatter_exp1", "_surface_collocation_taylor",
                             "exp1_map_O3_EU_daily_20240101-20240204_surface_collocation",
                             "exp1_zonal_O3_EU_daily_20240101-20240204", "sample_exp1_map_O3_EU_daily_20240101-20240204_bias",
                             "sample_exp2_map_O3_EU_daily_20240101-20240204_bias"}) {
        EXPECT_FALSE(files_matching(out_dir, kind, ".png").empty()) << kind;
    }
    // The bias table of the map: per station, the mean of model minus
    // observation over the pairs of the collocated file.
    const zem::Table bias = zem::io::read_data((out_dir / "sample_EU_O3_daily_bias_exp1").string(), "csv").table;
    ASSERT_EQ(bias.num_rows(), 6u);
    const auto obs = com["O3_obs"].to_doubles();
    const auto mod = com["O3_exp1"].to_doubles();
    for (std::size_t k = 0; k < bias.num_rows(); ++k) {
        double sum = 0;
        int n = 0;
        for (std::size_t i = 0; i < com.num_rows(); ++i) {
            if (com["site_id"].text(i) != bias["site_id"].text(k) || std::isnan(obs[i]) || std::isnan(mod[i])) continue;
            sum += mod[i] - obs[i];
            ++n;
        }
        ASSERT_GT(n, 0);
        EXPECT_NEAR(bias["bias"].to_doubles()[k], sum / n, 1e-9 * std::abs(sum / n) + 1e-12) << k;
    }
    // The matched-data files and the pair tables.
    for (const char* f : {"sample_EU_O3_daily_matched_obs.csv", "sample_EU_O3_daily_obs_mod_exp1.csv",
                          "sample_EU_O3_daily_obs_mod_exp2.csv"}) {
        EXPECT_TRUE(fs::exists(out_dir / f)) << f;
    }
}

// Every observation file of the network is dropped: the run's error says
// how many files were read and why they were dropped, not that there are
// no files.
TEST(DriverRun, ObservationFilesAllDroppedNameTheirCause) {
    const fs::path dir = zem_test::scratch_dir("driver_obs_all_dropped");
    struct Case {
        std::string name;
        std::function<void(zem::Dataset&, const std::string& name)> edit;  // of every observation file
        std::string plot_region;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"region", nullptr, "US", "4 files read, none has a station inside US [24.5..49.5, -125..-66.9]"},
        {"time_units", [](zem::Dataset& ds, const std::string&) { ds["time"].attrs["units"] = "hours since 2024-13-45"; }, "EU",
         "4 files read, all dropped: 4 time not decoded; first: ebas_ozone_20240101.nc: unable to decode time units "
         "'hours since 2024-13-45'"},
        {"no_latitude", [](zem::Dataset& ds, const std::string&) { ds.drop_vars({"latitude"}); }, "EU",
         "4 files read, all dropped: 4 failed to load; first: ebas_ozone_20240101.nc: the file gives no latitude of "
         "the stations (lat, latitude, Latitude or LATITUDE, or a coordinate with standard_name 'latitude', units "
         "'degrees_north' or axis 'Y')"},
        {"no_station", [](zem::Dataset& ds, const std::string&) { ds = ds.isel("station", std::vector<std::size_t>{}); }, "EU",
         "4 files read, all dropped: 4 no station in the file; first: ebas_ozone_20240101.nc\n"},
        {"mixed",
         [](zem::Dataset& ds, const std::string& name) {
             if (name.find("0102") != std::string::npos || name.find("0104") != std::string::npos) {
                 ds["time"].attrs["units"] = "hours since 2024-13-45";
             }
         },
         "US",
         "4 files read, all dropped: 2 no station inside US [24.5..49.5, -125..-66.9], 2 time not decoded; first: "
         "ebas_ozone_20240101.nc (no station inside US [24.5..49.5, -125..-66.9])\n"},
    };
    for (const auto& c : cases) {
        auto size = zem::sample_archive::archive_size("tiny");
        size.stations = 2;
        size.days = 4;
        const std::string config_path =
            zem::sample_archive::write_sample_archive({.dir = (dir / c.name).string(), .size = size});
        if (c.edit) {
            for (const auto& entry : fs::recursive_directory_iterator(dir / c.name / "obs" / "ebas")) {
                if (entry.path().extension() != ".nc") continue;
                zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
                c.edit(ds, entry.path().filename().string());
                zem::write_netcdf(std::move(ds), entry.path().string());
            }
        }
        Value config = read_json(config_path);
        config["plot_region"] = c.plot_region;
        write_json(config_path, config);
        const ProgramRun r = zem_py({config_path});
        const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(log.find("ERROR in load_observations: No usable observation files of 'ebas' (version 'latest') for "
                           "2024-01-01 to 2024-01-04 under " + config["obs_path"].get<std::string>() + ": " + c.message),
                  std::string::npos)
            << c.name << "\n" << log.substr(0, 6000);
    }
}

// Every model file of an experiment is dropped (here: none holds a data
// variable): the experiment's error says so, not that there are no files.
TEST(DriverRun, ModelFilesAllDroppedNameTheirCause) {
    const fs::path dir = zem_test::scratch_dir("driver_model_all_dropped");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 4;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "mod" / "exp1")) {
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        ds.drop_vars(ds.data_var_names());
        zem::write_netcdf(std::move(ds), entry.path().string());
        names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    const Value config = read_json(config_path);
    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(log.find("No usable model files of experiment 'exp1' for variable 'go3' under " + (dir / "mod" / "exp1").string() +
                       ": 1 file read, all dropped: 1 no data variable; first: " + names[0] + "\n"),
              std::string::npos)
        << log.substr(0, 8000);
}

TEST(DriverRun, MissingExperimentFolderFailsOnlyThatExperiment) {
    const fs::path dir = zem_test::scratch_dir("driver_missing_exp");
    const std::string config_path = small_archive(dir / "archive");
    fs::remove_all(dir / "archive" / "mod" / "exp2");
    const Value config = read_json(config_path);

    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(log.find("ERROR in load_model_data (exp2): Model folder of experiment 'exp2' not found"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Loaded 2 model dataset(s) of experiment exp1"), std::string::npos);
    EXPECT_NE(r.out.find("The run finished with failed steps (load_model_data (exp2)"), std::string::npos) << r.out;
    // The other experiment and the observation products are still made.
    const fs::path out_dir = fs::path(config["output_base_name"].get<std::string>()).parent_path();
    EXPECT_TRUE(fs::exists(out_dir / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1.csv"));
    EXPECT_TRUE(fs::exists(out_dir / "sample_ebas_EU_O3_20240101-20240204_daily.csv"));
}

// An experiment whose files give no station any value (a field along
// dimensions that neither their names nor their attributes make latitude
// and longitude, or a field of missing values) is not left out of the statistics quietly: its
// station step fails naming the experiment and the first cause, the other
// experiment is still collocated, and the run exits 1. So whether its files
// are read one at a time or all at once (a uniform time grid).
TEST(DriverRun, ExperimentWithoutSeriesFailsItsStationStepNamingTheCause) {
    const fs::path dir = zem_test::scratch_dir("driver_experiment_no_series");
    struct Case {
        const char* name;
        std::function<zem::Dataset(zem::Dataset)> change;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"dimension names",
         [](zem::Dataset ds) {
             // named otherwise, and without the units that would say what they are
             ds = std::move(ds).rename({{"lat", "y"}, {"lon", "x"}});
             for (const char* name : {"y", "x"}) {
                 zem::Variable coord = ds[name];
                 coord.attrs = Value::object();
                 ds.set_coord(name, std::move(coord));
             }
             return ds;
         },
         "the field go3 has the dimensions (time, plev, y, x) and no latitude dimension (lat, latitude, Latitude or "
         "LATITUDE, or a coordinate with standard_name 'latitude', units 'degrees_north' or axis 'Y') and no "
         "longitude dimension (lon, longitude, Longitude or LONGITUDE, or a coordinate with standard_name "
         "'longitude', units 'degrees_east' or axis 'X')"},
        {"missing values",
         [](zem::Dataset ds) {
             const zem::Variable& v = ds["go3"];
             ds.set_data_var("go3", zem::Variable(v.dims(), v.shape(), std::vector<double>(v.size(), NAN), v.attrs));
             return ds;
         },
         "every value of 'go3' read at the 6 station(s) is missing"},
    };
    for (const auto& c : cases) {
        const std::string config_path = small_archive(dir / c.name / "archive");
        for (const auto& entry : fs::directory_iterator(dir / c.name / "archive" / "mod" / "exp1")) {
            if (entry.path().extension() != ".nc") continue;
            zem::write_netcdf(c.change(zem::open_netcdf(entry.path().string(), false)), entry.path().string());
        }
        for (const bool at_once : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (at_once ? ", all files at once" : ", file by file"));
            Value config = read_json(config_path);
            const fs::path out = dir / c.name / (at_once ? "at_once" : "file_by_file");
            config["output_base_name"] = (out / "sample").string();
            config["use_uniform_time_grid"] = at_once;
            config["save_matched_data"] = false;
            config["processing_steps"] = "taylor";
            write_json(out / "run.json", config);
            const ProgramRun r = zem_py({(out / "run.json").string()});
            const std::string log = zem_test::read_file(out / "sample.log");
            EXPECT_EQ(r.status, 1) << log;
            const std::string failure = "ERROR in process_station_variable (exp1): experiment exp1 gives no value "
                                        "of O3 at any of the 6 station(s): ";
            EXPECT_EQ(count_lines_with(log, failure), 1u) << log;
            const auto at = log.find(failure);
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(c.cause), std::string::npos) << log;
            EXPECT_NE(r.out.find("The run finished with failed steps (process_station_variable (exp1))"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(fs::exists(out / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp2.csv"));
            EXPECT_FALSE(fs::exists(out / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2.csv"));
        }
    }
}

// Column-model station output (a station CSV file with mod_type
// "mod_ver0d") is read, but the station step takes gridded fields only: the
// run fails, and the cause names the file that could not serve.
TEST(DriverRun, ColumnModelStationOutputFailsNamingTheFile) {
    const fs::path dir = zem_test::scratch_dir("driver_station_output");
    const std::string config_path = small_archive(dir / "archive");
    const fs::path exp1 = dir / "archive" / "mod" / "exp1";
    fs::remove_all(exp1);
    std::string csv = "SITE_ID,DATEON,LATITUDE,LONGITUDE,go3\n";
    for (int d = 1; d <= 9; ++d) csv += fmt::format("ZS0001,2024-01-0{} 00:00:00,48.2,16.4,4.1e-08\n", d);
    write(exp1 / "exp1_20240101-20240204_go3.csv", csv);
    Value config = read_json(config_path);
    const fs::path out = dir / "out";
    config["output_base_name"] = (out / "sample").string();
    config["experiments"] = "exp1";
    config["exp_labels"] = "Base";
    config["mod_type"] = "mod_ver0d";
    config["processing_steps"] = "taylor";
    write_json(out / "run.json", config);
    const ProgramRun r = zem_py({(out / "run.json").string()});
    const std::string log = zem_test::read_file(out / "sample.log");
    EXPECT_EQ(r.status, 1) << log;
    const std::string failure = "ERROR in process_station_variable (exp1): experiment exp1 gives no value of O3";
    const auto at = log.find(failure);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("exp1_20240101-20240204_go3.csv: the field go3 has the dimensions (DATEON)"),
              std::string::npos)
        << line;
}

// The network's files hold ozone as "O3" where the catalogue names it
// "ozone": every station comes out without a series, which the extraction
// says once, naming what the files hold; the run then has nothing to
// evaluate, and its closing lines say so with that cause and the status is
// 1 (a statistics table left from an earlier run does not count).
TEST(DriverRun, ObservationFilesWithoutTheVariableFailTheRunNamingTheCause) {
    const fs::path dir = zem_test::scratch_dir("driver_obs_variable_missing");
    const std::string config_path = small_archive(dir / "archive");
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "archive" / "obs" / "ebas")) {
        if (entry.path().extension() != ".nc") continue;
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        zem::write_netcdf(std::move(ds).rename({{"ozone", "O3"}}), entry.path().string());
        ++files;
    }
    ASSERT_EQ(files, 35u);
    Value config = read_json(config_path);
    config["save_matched_data"] = false;
    write_json(config_path, config);
    const fs::path out_dir = fs::path(config["output_base_name"].get<std::string>()).parent_path();
    write(out_dir / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2_stats.csv", "Experiment,R\nexp1,0.9\n");

    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string cause =
        "No observation file holds 'ozone' (the name of O3 for network ebas): 35 files read, their data variables: O3";
    EXPECT_EQ(count_lines_with(log, "WARNING: " + cause), 1u) << log;
    EXPECT_NE(r.out.find("No statistics table was written although collocation was asked; first cause: " + cause),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_lines_with(log, "Evaluation finished"), 0u);
}

// Series on a uniform time grid take their step from all of an
// experiment's files at once: the run reads them together (the other runs
// take each file's series as it is read) and still completes.
TEST(DriverRun, UniformTimeGridRunReadsAnExperimentsFilesTogether) {
    const fs::path dir = zem_test::scratch_dir("driver_time_grid");
    const std::string config_path = small_archive(dir / "archive");
    Value config = read_json(config_path);
    config["use_uniform_time_grid"] = true;
    config["processing_steps"] = "taylor";
    config["save_matched_data"] = false;
    config["show_station_map"] = false;
    config["show_station_timeseries_obs"] = false;
    write_json(config_path, config);

    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(count_lines_with(log, "ERROR in "), 0u) << log;
    EXPECT_NE(log.find("Loaded 2 model dataset(s) of experiment exp2"), std::string::npos);
    const fs::path out_dir = fs::path(config["output_base_name"].get<std::string>()).parent_path();
    const zem::Table com =
        zem::io::read_data((out_dir / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2").string(), "csv")
            .table;
    EXPECT_EQ(com.num_rows(), 6u * 35u);
}

namespace {

// exp1's go3 rewritten file by file: values times the factor, labelled with the unit.
void relabel_exp1(const fs::path& archive, const std::vector<std::pair<std::string, double>>& per_file) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(archive / "mod" / "exp1")) {
        if (entry.path().extension() == ".nc") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), per_file.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        zem::Dataset ds = zem::open_netcdf(files[i].string(), false);
        std::vector<double> v = ds["go3"].to_doubles();
        for (double& x : v) x *= per_file[i].second;
        zem::Variable go3(ds["go3"].dims(), ds["go3"].shape(), std::move(v), ds["go3"].attrs);
        go3.attrs.erase("units");  // "": the file gives no unit
        if (!per_file[i].first.empty()) go3.attrs["units"] = per_file[i].first;
        ds.set_data_var("go3", std::move(go3));
        zem::write_netcdf(ds, files[i].string());
    }
}

}  // namespace

// An experiment's values are taken in the unit its model files give them
// (their units attribute, as the loader's operation relabelled it), not in
// the catalogue's (kg/kg for go3): in the collocation and in the matched
// records, whether its files are read one at a time (the sample run) or
// all at once (a uniform time grid). The numbers are checked against the
// sample's own run (go3 in kg kg**-1, the catalogue's unit) and the
// conversion factors computed here. A target unit of "n/a" converts
// nothing anywhere; an operation that a target unit leaves out is named
// once; files that give one experiment two units fail that experiment.
TEST(DriverRun, ModelValuesAreTakenInTheUnitTheyCarry) {
    const fs::path dir = zem_test::scratch_dir("driver_model_units");
    // Dry air at 20 degrees C and 1013.25 hPa (kg/m3) and moles of air per m3.
    const double air = 101325.0 * 28.9647e-3 / (8.314462618 * 293.15);
    const double air_mol = 101325.0 / (8.314462618 * 293.15);
    const double ppb_per_kg_kg = 1e9 * 28.9647 / 47.9982;  // O3
    const double ug_m3_per_ppb = 47.9982 * air_mol * 1e-3;

    const std::string sample = small_archive(dir / "sample");
    const std::string in_ug = small_archive(dir / "in_ug");
    relabel_exp1(dir / "in_ug", {{"ug/m3", air * 1e9}, {"ug/m3", air * 1e9}});
    const std::string mixed = small_archive(dir / "mixed");
    relabel_exp1(dir / "mixed", {{"ug/m3", air * 1e9}, {"ppb", ppb_per_kg_kg}});
    // January without a unit (the catalogue's kg/kg), February in mol/mol.
    const std::string unlabelled = small_archive(dir / "unlabelled");
    relabel_exp1(dir / "unlabelled", {{"", 1.0}, {"mol mol-1", 28.9647 / 47.9982}});

    const std::string collocated = "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2";
    struct Outcome {
        int status;
        std::string log;
        zem::io::ReadResult table;
        std::vector<double> matched;
    };
    auto run = [&](const std::string& name, const std::string& config_path, Value changes) {
        Value config = read_json(config_path);
        config["output_base_name"] = (dir / name / "sample").string();
        config["processing_steps"] = "taylor";
        config["show_station_map"] = false;
        config["show_station_timeseries_obs"] = false;
        for (const auto& [k, v] : changes.items()) config[k] = v;
        write_json(dir / (name + ".json"), config);
        const ProgramRun r = zem_py({(dir / (name + ".json")).string()});
        Outcome o{r.status, zem_test::read_file(dir / name / "sample.log"), {}, {}};
        if (fs::exists(dir / name / (collocated + ".csv"))) {
            o.table = zem::io::read_data((dir / name / collocated).string(), "csv", true);
        }
        if (fs::exists(dir / name / "sample_EU_O3_daily_matched_exp1.csv")) {
            o.matched = zem::io::read_data((dir / name / "sample_EU_O3_daily_matched_exp1").string(), "csv")
                            .table["O3"]
                            .to_doubles();
        }
        return o;
    };
    // Each value of `got` is `factor` times the one of `want` (the relabelled
    // files hold float32 values).
    auto expect_scaled = [](const std::vector<double>& got, const std::vector<double>& want, double factor) {
        ASSERT_EQ(got.size(), want.size());
        std::size_t compared = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
                continue;
            }
            EXPECT_NEAR(got[i], want[i] * factor, 1e-6 * std::abs(want[i] * factor)) << i;
            ++compared;
        }
        EXPECT_GT(compared, 0u);
    };

    const Outcome baseline = run("baseline", sample, Value::object());  // target unit ppb
    ASSERT_EQ(baseline.status, 0) << baseline.log;
    const std::vector<double> exp1 = baseline.table.table["O3_exp1"].to_doubles();
    EXPECT_EQ(baseline.table.units["O3_exp1"], "ppb");

    for (const bool uniform : {false, true}) {
        SCOPED_TRACE(uniform ? "all files at once" : "file by file");
        const Outcome o = run(uniform ? "in_ug_at_once" : "in_ug", in_ug, {{"use_uniform_time_grid", uniform}});
        EXPECT_EQ(o.status, 0) << o.log;
        expect_scaled(o.table.table["O3_exp1"].to_doubles(), exp1, 1.0);
        expect_scaled(o.matched, baseline.matched, 1.0);
        EXPECT_EQ(count_lines_with(o.log, "[exp1] The model files give go3 in 'ug/m3' (the catalogue gives 'kg/kg' "
                                          "for O3): the values are taken to be in 'ug/m3'"),
                  1u)
            << o.log;
        EXPECT_EQ(count_lines_with(o.log, "WARNING: [exp1]"), 0u) << o.log;
    }

    // The loader multiplies by 1e9 and labels the unit "kg kg**-1*1e+09";
    // the target unit is then the observations' (ug/m3), into which kg/kg
    // converts with a factor: the operation is taken as the user's own
    // conversion, and the values, 1e9 times the files', are compared as they
    // stand, never converted from kg/kg on top of it; a warning says so.
    const Outcome scaled = run("scaled", sample, {{"var_spec", "O3|go3,*,1e9|O3"}});
    EXPECT_EQ(scaled.status, 0) << scaled.log;
    EXPECT_EQ(scaled.table.units["O3_exp1"], "ug/m3");
    expect_scaled(scaled.table.table["O3_exp1"].to_doubles(), exp1, 1e9 / ppb_per_kg_kg);
    expect_scaled(scaled.matched, baseline.matched, 1e9 / ppb_per_kg_kg);
    EXPECT_EQ(count_lines_with(scaled.log, "WARNING: [exp1] The model files give go3 in 'kg kg**-1' and the var_spec "
                                           "operation '*1e+09' on them is taken as their conversion into 'ug/m3'"),
              1u)
        << scaled.log;

    // With a target unit the operation is not applied, and the log says so once.
    const Outcome dropped = run("dropped", sample, {{"var_spec", "O3|go3,*,1e9|O3|ppb"}});
    EXPECT_EQ(dropped.status, 0) << dropped.log;
    expect_scaled(dropped.table.table["O3_exp1"].to_doubles(), exp1, 1.0);
    EXPECT_EQ(count_lines_with(dropped.log, "WARNING: The operation '* 1e+09' on go3 in var_spec 'O3|go3,*,1e9|O3|ppb' "
                                            "is not applied: with the target unit 'ppb' the model values are "
                                            "converted from the unit they carry"),
              1u)
        << dropped.log;

    // "n/a": nothing converted, each column labelled with the unit of its values.
    const Outcome as_read = run("as_read", sample,
                                {{"var_spec", "O3|go3,*,1e9|O3|n/a"},
                                 {"processing_steps", "surface_map,collocation_map,scatter,taylor,bias_map"}});
    EXPECT_EQ(as_read.status, 0) << as_read.log;
    EXPECT_EQ(as_read.table.units["O3_exp1"], "kg kg**-1*1e+09");
    EXPECT_EQ(as_read.table.units["O3_obs"], "ug/m3");
    expect_scaled(as_read.table.table["O3_exp1"].to_doubles(), exp1, 1e9 / ppb_per_kg_kg);
    expect_scaled(as_read.table.table["O3_obs"].to_doubles(), baseline.table.table["O3_obs"].to_doubles(),
                  ug_m3_per_ppb);
    expect_scaled(as_read.matched, baseline.matched, 1e9 / ppb_per_kg_kg);
    for (const char* word : {"Cannot convert", "conversion failed", "original units", " kept in "}) {
        EXPECT_EQ(count_lines_with(as_read.log, word), 0u) << word << "\n" << as_read.log;
    }

    // One series cannot hold two units: exp1 fails, the run exits 1, and
    // nothing is drawn or tabulated from exp1's mean of values in two units.
    for (const bool uniform : {false, true}) {
        SCOPED_TRACE(uniform ? "all files at once" : "file by file");
        const std::string name = uniform ? "two_units_at_once" : "two_units";
        const Outcome two_units =
            run(name, mixed, {{"use_uniform_time_grid", uniform}, {"processing_steps", "taylor,zonal,scatter"}});
        EXPECT_EQ(two_units.status, 1) << two_units.log;
        EXPECT_GE(count_lines_with(two_units.log, "[exp1] The model files give go3 in 'ug/m3' and 'ppb': one series "
                                                  "cannot hold values in several units"),
                  1u)
            << two_units.log;
        EXPECT_EQ(count_lines_with(two_units.log, "ERROR in time mean (exp1): [exp1] The model files give go3 in "
                                                  "'ug/m3' and 'ppb': one series cannot hold values in several "
                                                  "units; no map, section, zonal table or scatter of exp1 is drawn "
                                                  "from its model field"),
                  1u)
            << two_units.log;
        // Nor is a matched file or pair table made of them.
        EXPECT_EQ(count_lines_with(two_units.log, "ERROR in save_matched_data (exp1): [exp1] The model files give go3 "
                                                  "in 'ug/m3' and 'ppb'"),
                  1u)
            << two_units.log;
        EXPECT_FALSE(fs::exists(dir / name / "sample_EU_O3_daily_matched_exp1.csv"));
        EXPECT_FALSE(fs::exists(dir / name / "sample_EU_O3_daily_obs_mod_exp1.csv"));
        EXPECT_TRUE(fs::exists(dir / name / "sample_EU_O3_daily_obs_mod_exp2.csv"));
        EXPECT_FALSE(fs::exists(dir / name / "sample_exp1_zonal_stats_O3_EU_daily_20240101-20240204.csv"));
        EXPECT_TRUE(fs::exists(dir / name / "sample_exp2_zonal_stats_O3_EU_daily_20240101-20240204.csv"));
        EXPECT_EQ(count_lines_with(two_units.log, "Zonal statistics [exp1]"), 0u) << two_units.log;
    }
    // A file without a unit beside one in another unit is no less mixed:
    // its values are the catalogue's, never taken in the other's unit.
    const Outcome no_unit = run("no_unit", unlabelled, {{"processing_steps", "taylor"}});
    EXPECT_EQ(no_unit.status, 1) << no_unit.log;
    EXPECT_GE(count_lines_with(no_unit.log, "[exp1] The model files give go3 in 'mol mol-1' and no unit (the "
                                            "catalogue's 'kg/kg'): one series cannot hold values in several units"),
              1u)
        << no_unit.log;
    EXPECT_FALSE(fs::exists(dir / "no_unit" / "sample_EU_O3_daily_obs_mod_exp1.csv"));
}

namespace {

// Every value of `var` in the NetCDF files under `folder` multiplied by
// `factor`, its units attribute set to `units` (none: taken away) and its
// standard_name to `standard_name` (empty: taken away).
// `first_only`: the first file by name (the earliest) alone.
void relabel_files(const fs::path& folder, const std::string& var, double factor,
                   const std::optional<std::string>& units, const std::string& standard_name,
                   bool first_only = false) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".nc") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    if (first_only && !paths.empty()) paths.resize(1);
    std::size_t files = 0;
    for (const fs::path& path : paths) {
        zem::Dataset ds = zem::open_netcdf(path.string(), false);
        std::vector<double> v = ds[var].to_doubles();
        for (double& x : v) x *= factor;
        zem::Value attrs = ds[var].attrs;
        attrs.erase("units");
        attrs.erase("standard_name");
        if (units) attrs["units"] = *units;
        if (!standard_name.empty()) attrs["standard_name"] = standard_name;
        zem::Variable relabelled(ds[var].dims(), ds[var].shape(), std::move(v), attrs);
        ds.set_data_var(var, std::move(relabelled));
        zem::write_netcdf(ds, path.string());
        ++files;
    }
    ASSERT_GT(files, 0u) << folder;
}

// The statistics table of a run's collocation: its numbers by row and column.
std::map<std::string, double> statistics_of(const fs::path& out_dir) {
    std::map<std::string, double> numbers;
    for (const auto& entry : fs::directory_iterator(out_dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with("_stats.csv") || name.find("zonal") != std::string::npos) continue;
        const std::string base = entry.path().string().substr(0, entry.path().string().size() - 4);
        const zem::Table t = zem::io::read_data(base, "csv").table;
        for (std::size_t r = 0; r < t.num_rows(); ++r) {
            for (const auto& c : t.columns()) {
                if (t[c].dtype() == zem::DType::float64 || t[c].dtype() == zem::DType::int64) {
                    numbers[name + " " + std::to_string(r) + " " + c] = t[c].to_doubles()[r];
                }
            }
        }
    }
    return numbers;
}

// What a run drew from the model fields, by file: the numbers of every
// zonal statistics table and every number in the texts of the scatter
// charts (their statistics box), the limits of every colour bar and of the
// scatter charts' axes; `labels` the colour bars' labels.
struct Products {
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> labels;
};

Products products_of(const fs::path& out_dir, const std::vector<zem::plot::FigureRecord>& figures) {
    Products p;
    if (!fs::exists(out_dir)) return p;
    for (const auto& entry : fs::directory_iterator(out_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find("_zonal_stats") == std::string::npos || !name.ends_with(".csv")) continue;
        const std::string base = entry.path().string().substr(0, entry.path().string().size() - 4);
        const zem::Table t = zem::io::read_data(base, "csv").table;
        for (const char* c : {"Min", "Max", "Mean", "Std", "N"}) p.numbers[name + " " + c] = t[c].to_doubles().at(0);
    }
    static const std::regex number(R"([-+]?\d+\.?\d*(?:e[-+]?\d+)?)");
    for (const auto& f : figures) {
        if (f.files.empty()) continue;
        const std::string name = fs::path(f.files.front().path).filename().string();
        const bool scatter = name.find("scatter") != std::string::npos;
        for (std::size_t a = 0; a < f.axes.size(); ++a) {
            const zem::plot::AxesRecord& ax = f.axes[a];
            const std::string key = fmt::format("{} axes {}", name, a);
            for (std::size_t c = 0; c < ax.colorbars.size(); ++c) {
                const Value& props = ax.colorbars[c].props;
                p.numbers[fmt::format("{} colorbar {} vmin", key, c)] = props["vmin"].get<double>();
                p.numbers[fmt::format("{} colorbar {} vmax", key, c)] = props["vmax"].get<double>();
                p.labels[fmt::format("{} colorbar {}", key, c)] = props["label"].get<std::string>();
            }
            if (!scatter) continue;
            p.numbers[key + " x from"] = ax.x.lim.first;
            p.numbers[key + " x to"] = ax.x.lim.second;
            p.numbers[key + " y from"] = ax.y.lim.first;
            p.numbers[key + " y to"] = ax.y.lim.second;
            for (std::size_t t = 0; t < ax.artists.size(); ++t) {
                if (ax.artists[t].kind != "text") continue;
                const std::string text = ax.artists[t].props["text"].get<std::string>();
                std::size_t k = 0;
                for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it, ++k) {
                    p.numbers[fmt::format("{} text {} number {}", key, t, k)] = std::stod(it->str());
                }
            }
        }
    }
    return p;
}

}  // namespace

// The same values stored in every unit spelling zem reads give the
// statistics, collocated values and matched records of the values stored
// in the catalogue's unit (go3 in kg kg**-1, ebas ozone in ug/m3), and the
// same zonal tables, scatter statistics and colour scales of the maps and
// sections drawn from the model field: a dimensionless "1", "1e-6" or
// "fraction" read as the ratio its standard_name or the catalogue's unit
// says, "1e-9", "mol mol-1", a field without a units attribute (or with an
// empty one, or in the first file only, beside files in the catalogue's
// unit), observations in ppb (converted from ppb, not "ug/m3 -> ppb" once
// more) or without a units attribute (each file without a unit warned about).
// MB, RMSE and R of the sample's run were checked against a computation
// from the station files' values outside zem.
TEST(DriverRun, EveryUnitSpellingGivesTheStatisticsOfTheCataloguesUnit) {
    const fs::path dir = zem_test::scratch_dir("driver_unit_spellings");
    const double mole_per_mass = 28.9647 / 47.9982;  // mol/mol of O3 per kg/kg
    const double ug_m3_per_ppb = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3;
    struct Spelling {
        const char* name;
        const char* folder;  // "mod/exp1" or "obs/ebas"
        const char* var;
        double factor;
        std::optional<std::string> units;
        std::string standard_name;
        bool first_only = false;  // the experiment's first file alone
    };
    const Spelling spellings[] = {
        {"one_mass", "mod/exp1", "go3", 1.0, "1", "mass_fraction_of_ozone_in_air"},
        {"micro_mass", "mod/exp1", "go3", 1e6, "1e-6", "mass_fraction_of_ozone_in_air"},
        {"one_mole", "mod/exp1", "go3", mole_per_mass, "1", "mole_fraction_of_ozone_in_air"},
        {"one_catalogue", "mod/exp1", "go3", 1.0, "1", ""},
        {"fraction", "mod/exp1", "go3", 1.0, "fraction", ""},
        {"nano", "mod/exp1", "go3", 1e9, "1e-9", ""},
        {"percent_mole", "mod/exp1", "go3", 100.0 * mole_per_mass, "%", "mole_fraction_of_ozone_in_air"},
        {"mol_mol", "mod/exp1", "go3", mole_per_mass, "mol mol-1", ""},
        {"no_units", "mod/exp1", "go3", 1.0, std::nullopt, ""},
        {"empty_units", "mod/exp1", "go3", 1.0, "", ""},
        {"first_no_units", "mod/exp1", "go3", 1.0, std::nullopt, "", true},
        {"obs_ppb", "obs/ebas", "ozone", 1.0 / ug_m3_per_ppb, "ppb", ""},
        {"obs_nmol", "obs/ebas", "ozone", 1.0 / ug_m3_per_ppb, "nmol mol-1", ""},
        {"obs_no_units", "obs/ebas", "ozone", 1.0, std::nullopt, ""},
    };
    const std::string collocated = "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2";
    std::map<std::string, std::string> configs;  // run -> configuration
    struct Outcome {
        int status;
        std::string log;
        std::map<std::string, double> statistics;
        zem::Table table;
        std::vector<double> matched;
        zem::io::ReadResult pairs;  // of exp1
        Products products;
    };
    auto run = [&](const std::string& name) {
        const std::string config_path = configs.at(name);
        Value config = read_json(config_path);
        config["output_base_name"] = (dir / name / "out" / "sample").string();
        config["processing_steps"] = "taylor,scatter,zonal,meridional,collocation_map,surface_map,burden";
        config["show_station_map"] = false;
        config["show_station_timeseries_obs"] = false;
        write_json(config_path, config);
        std::vector<zem::plot::FigureRecord> figures;
        const ProgramRun r = zem_py({config_path}, figures);
        Outcome o{r.status, zem_test::read_file(dir / name / "out" / "sample.log"), statistics_of(dir / name / "out"),
                  {}, {}, {}, products_of(dir / name / "out", figures)};
        if (fs::exists(dir / name / "out" / (collocated + ".csv"))) {
            o.table = zem::io::read_data((dir / name / "out" / collocated).string(), "csv").table;
        }
        if (fs::exists(dir / name / "out" / "sample_EU_O3_daily_matched_exp1.csv")) {
            o.matched = zem::io::read_data((dir / name / "out" / "sample_EU_O3_daily_matched_exp1").string(), "csv")
                            .table["O3"]
                            .to_doubles();
        }
        const fs::path pairs = dir / name / "out" / "sample_EU_O3_daily_obs_mod_exp1";
        if (fs::exists(pairs.string() + ".csv")) o.pairs = zem::io::read_data(pairs.string(), "csv", true);
        return o;
    };
    auto expect_same = [](const std::vector<double>& got, const std::vector<double>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
            } else {
                EXPECT_NEAR(got[i], want[i], 1e-6 * std::abs(want[i])) << i;
            }
        }
    };

    configs["baseline"] = small_archive(dir / "baseline");
    const Outcome baseline = run("baseline");
    ASSERT_EQ(baseline.status, 0) << baseline.log;
    ASSERT_FALSE(baseline.statistics.empty());
    ASSERT_FALSE(baseline.products.numbers.empty());
    ASSERT_FALSE(baseline.matched.empty());
    ASSERT_GT(baseline.pairs.table.num_rows(), 0u);
    for (const char* drawn : {"zonal_stats", "zonal", "meridional", "scatter", "burden"}) {
        EXPECT_TRUE(std::any_of(baseline.products.numbers.begin(), baseline.products.numbers.end(),
                                [&](const auto& n) { return n.first.find(drawn) != std::string::npos; }))
            << drawn;
    }
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.name);
        configs[s.name] = small_archive(dir / s.name);
        relabel_files(dir / s.name / s.folder, s.var, s.factor, s.units, s.standard_name, s.first_only);
        const Outcome o = run(s.name);
        EXPECT_EQ(o.status, 0) << o.log;
        ASSERT_EQ(o.statistics.size(), baseline.statistics.size());
        for (const auto& [key, want] : baseline.statistics) {
            SCOPED_TRACE(key);
            ASSERT_TRUE(o.statistics.contains(key));
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(o.statistics.at(key)));
            } else {
                EXPECT_NEAR(o.statistics.at(key), want, 1e-6 * std::abs(want) + 1e-9);
            }
        }
        for (const char* column : {"O3_obs", "O3_exp1", "O3_exp2"}) {
            SCOPED_TRACE(column);
            expect_same(o.table[column].to_doubles(), baseline.table[column].to_doubles());
        }
        expect_same(o.matched, baseline.matched);
        EXPECT_EQ(o.pairs.units, baseline.pairs.units);
        for (const char* column : {"O3_obs", "O3_mod"}) {
            SCOPED_TRACE(column);
            expect_same(o.pairs.table[column].to_doubles(), baseline.pairs.table[column].to_doubles());
        }
        // The zonal tables, the scatter charts' statistics and axes and every
        // colour scale drawn from the model fields: the field's (float32
        // values, statistics printed to four digits).
        EXPECT_EQ(o.products.labels, baseline.products.labels);
        ASSERT_EQ(o.products.numbers.size(), baseline.products.numbers.size());
        for (const auto& [key, want] : baseline.products.numbers) {
            ASSERT_TRUE(o.products.numbers.contains(key)) << key;
            EXPECT_NEAR(o.products.numbers.at(key), want, 1e-3 * std::abs(want) + 1e-9) << key;
        }
        // A file without a unit is taken in the catalogue's, and one warning
        // says so, naming the file.
        const bool assumed = !s.units || s.units->empty();
        // The warnings, less that of a slow file, which depends on the
        // machine's load, not on the run.
        const auto warnings = [](const std::string& log) {
            return count_lines_with(log, "WARNING") - count_lines_with(log, " seconds!");
        };
        EXPECT_EQ(warnings(o.log), warnings(baseline.log) + (assumed ? 1 : 0)) << o.log;
        EXPECT_EQ(count_lines_with(o.log, "ERROR"), count_lines_with(baseline.log, "ERROR")) << o.log;
        if (assumed) {
            EXPECT_EQ(count_lines_with(o.log, fmt::format("gives {} no unit", s.var)), 1u) << o.log;
        }
    }

    // A network whose files disagree, the first in ppb and the others
    // without a unit (so in the catalogue's ug/m3), is not evaluated: its
    // values are never all taken in ppb.
    configs["obs_mixed"] = small_archive(dir / "obs_mixed");
    relabel_files(dir / "obs_mixed" / "obs/ebas", "ozone", 1.0, std::nullopt, "");
    relabel_files(dir / "obs_mixed" / "obs/ebas", "ozone", 1.0 / ug_m3_per_ppb, "ppb", "", true);
    const Outcome obs_mixed = run("obs_mixed");
    EXPECT_EQ(obs_mixed.status, 1) << obs_mixed.log;
    EXPECT_GE(count_lines_with(obs_mixed.log, "[OBS] The observation files give ozone in 'ppb' and no unit (the "
                                              "catalogue's 'ug/m3'): one series cannot hold values in several units"),
              1u)
        << obs_mixed.log;
    EXPECT_TRUE(obs_mixed.statistics.empty());
}

// Without a target unit in var_spec or the configuration the collocated
// file takes the observations' unit (ug/m3 for ebas ozone); the matched
// records of the observations and of each experiment, and both value
// columns of every pair table, are in that unit too (not the model's kg/kg
// beside observed ug/m3), and the pair tables name it. Without a
// conversion ("n/a") each column is named in its own unit.
TEST(DriverRun, MatchedRecordsAndPairTablesAreInTheCollocatedFilesUnit) {
    const fs::path dir = zem_test::scratch_dir("driver_pair_units");
    const double ug_m3_per_ppb = 47.9982 * 101325.0 / (8.314462618 * 293.15) * 1e-3;
    const std::string config_path = small_archive(dir / "archive");
    struct Outcome {
        int status;
        std::string log;
        std::map<std::string, std::vector<double>> matched;  // file -> O3
        zem::io::ReadResult pairs;                           // of exp1
        zem::Value collocated_units;
    };
    auto run = [&](const std::string& name, const std::string& var_spec) {
        Value config = read_json(config_path);
        config["output_base_name"] = (dir / name / "sample").string();
        config["var_spec"] = var_spec;
        config["processing_steps"] = "taylor";
        config["show_station_map"] = false;
        config["show_station_timeseries_obs"] = false;
        write_json(dir / (name + ".json"), config);
        const ProgramRun r = zem_py({(dir / (name + ".json")).string()});
        Outcome o{r.status, zem_test::read_file(dir / name / "sample.log"), {}, {}, {}};
        for (const char* source : {"obs", "exp1", "exp2"}) {
            const fs::path base = dir / name / (std::string("sample_EU_O3_daily_matched_") + source);
            if (fs::exists(base.string() + ".csv")) {
                o.matched[source] = zem::io::read_data(base.string(), "csv").table["O3"].to_doubles();
            }
        }
        const fs::path pairs = dir / name / "sample_EU_O3_daily_obs_mod_exp1";
        if (fs::exists(pairs.string() + ".csv")) o.pairs = zem::io::read_data(pairs.string(), "csv", true);
        const fs::path collocated = dir / name / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2";
        if (fs::exists(collocated.string() + ".csv")) {
            o.collocated_units = zem::io::read_data(collocated.string(), "csv", true).units;
        }
        return o;
    };
    const Outcome in_ppb = run("ppb", "O3|go3|O3|ppb");
    ASSERT_EQ(in_ppb.status, 0) << in_ppb.log;
    EXPECT_EQ(in_ppb.pairs.units, (Value{{"O3_obs", "ppb"}, {"O3_mod", "ppb"}}));

    const Outcome no_target = run("no_target", "O3|go3|O3");
    ASSERT_EQ(no_target.status, 0) << no_target.log;
    EXPECT_EQ(no_target.collocated_units, (Value{{"O3_obs", "ug/m3"}, {"O3_exp1", "ug/m3"}, {"O3_exp2", "ug/m3"}}));
    EXPECT_EQ(no_target.pairs.units, (Value{{"O3_obs", "ug/m3"}, {"O3_mod", "ug/m3"}}));
    for (const char* source : {"obs", "exp1", "exp2"}) {
        SCOPED_TRACE(source);
        const auto& got = no_target.matched.at(source);
        const auto& want = in_ppb.matched.at(source);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (!std::isnan(want[i])) {
                EXPECT_NEAR(got[i], want[i] * ug_m3_per_ppb, 1e-6 * want[i] * ug_m3_per_ppb) << i;
            }
        }
    }
    // The pair table's columns are the matched records'.
    const auto& pair_mod = no_target.pairs.table["O3_mod"].to_doubles();
    const auto& pair_obs = no_target.pairs.table["O3_obs"].to_doubles();
    ASSERT_FALSE(pair_mod.empty());
    double mean_mod = 0, mean_obs = 0;
    for (std::size_t i = 0; i < pair_mod.size(); ++i) mean_mod += pair_mod[i] / pair_mod.size();
    for (std::size_t i = 0; i < pair_obs.size(); ++i) mean_obs += pair_obs[i] / pair_obs.size();
    EXPECT_GT(mean_mod, 0.3 * mean_obs);  // both in ug/m3: tens, not 1e-8
    EXPECT_LT(mean_mod, 3.0 * mean_obs);

    const Outcome as_read = run("as_read", "O3|go3|O3|n/a");
    ASSERT_EQ(as_read.status, 0) << as_read.log;
    EXPECT_EQ(as_read.pairs.units, (Value{{"O3_obs", "ug/m3"}, {"O3_mod", "kg/kg"}}));
}

namespace {

// The messages of a run's log in order, without their times, the run's
// output folder written as "OUT", and without the observation files'
// lines (the observation loader's threads log them as they start).
std::vector<std::string> log_messages(const std::string& log, const std::string& out_dir) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("Observation file available") != std::string::npos) continue;
        // The warning of a slow file depends on the machine's load, not on the run.
        if (line.find("WARNING: Loading ") != std::string::npos && line.find(" seconds!") != std::string::npos) continue;
        if (const auto end = line.find("] "); line.rfind("[", 0) == 0 && end != std::string::npos) {
            line.erase(0, end + 2);
        }
        for (std::size_t at; (at = line.find(out_dir)) != std::string::npos;) line.replace(at, out_dir.size(), "OUT");
        out.push_back(line);
    }
    return out;
}

}  // namespace

// With several reading threads the experiments' files are read ahead while
// the observations' steps run; the run must be the one made reading them in
// order: the same tables, charts and log lines in the same order (matched
// files and a GRIB month included).
TEST(DriverRun, ReadingAheadMakesTheSameRunAsReadingInOrder) {
    const fs::path dir = zem_test::scratch_dir("driver_read_ahead");
    const std::string config_path = small_archive(dir / "archive");
    const Value config = read_json(config_path);
    ASSERT_TRUE(config["save_matched_data"].get<bool>());
    std::map<std::string, std::vector<std::string>> logs;
    for (const std::string run : {"in_order", "ahead"}) {
        Value c = config;
        c["output_base_name"] = (dir / run / "sample").string();
        c["max_workers"] = run == "in_order" ? 1 : 4;
        write_json(dir / (run + ".json"), c);
        const ProgramRun r = zem_py({(dir / (run + ".json")).string()});
        const std::string log = zem_test::read_file(dir / run / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        logs[run] = log_messages(log, (dir / run).string());
    }
    EXPECT_EQ(logs["ahead"], logs["in_order"]);
    std::size_t tables = 0, charts = 0;
    for (const auto& entry : fs::directory_iterator(dir / "in_order")) {
        const std::string name = entry.path().filename().string();
        const fs::path other = dir / "ahead" / name;
        ASSERT_TRUE(fs::exists(other)) << name;
        if (entry.path().extension() == ".csv") {
            EXPECT_EQ(zem_test::read_file(other), zem_test::read_file(entry.path())) << name;
            ++tables;
        }
        charts += entry.path().extension() == ".png";
    }
    EXPECT_GT(tables, 5u);
    EXPECT_GT(charts, 5u);
}

// "experiments" and "exp_labels" may be comma-separated texts or JSON lists;
// every step sees the same experiments and labels either way: the
// statistics chart, scatter and Taylor, the collocation and difference
// maps, the zonal sections (the difference section reads the labels), the
// bias charts and the experiments' station files (their subtitle carries
// the label).
TEST(DriverRun, ExperimentsAndLabelsAsTextOrListMakeTheSameRun) {
    const fs::path dir = zem_test::scratch_dir("driver_experiment_lists");
    const std::string config_path = small_archive(dir / "archive");
    Value config = read_json(config_path);
    config["enable_diff_plots"] = true;
    config["diff_exp_name"] = "exp2";
    config["diff_ref_name"] = "exp1";
    config["save_matched_data"] = false;
    struct Form {
        std::string name;
        Value experiments, labels;
    };
    const std::vector<Form> forms = {{"text", "exp1, exp2", " Base,Test "},
                                     {"list", Value::array({"exp1", " exp2"}), Value::array({"Base", "Test "})}};
    std::map<std::string, std::vector<std::string>> logs;
    for (const auto& form : forms) {
        Value c = config;
        c["experiments"] = form.experiments;
        c["exp_labels"] = form.labels;
        const fs::path out_dir = dir / form.name;
        c["output_base_name"] = (out_dir / "sample").string();
        write_json(dir / (form.name + ".json"), c);
        const ProgramRun r = zem_py({(dir / (form.name + ".json")).string()});
        const std::string log = zem_test::read_file(out_dir / "sample.log");
        EXPECT_EQ(r.status, 0) << form.name << "\n" << log;
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << form.name << "\n" << log;
        EXPECT_NE(log.find("DEBUG: exp_labels = {'exp1': 'Base', 'exp2': 'Test'}"), std::string::npos) << form.name;
        for (const auto& [exp, label] : std::vector<std::pair<std::string, std::string>>{{"exp1", "Base"}, {"exp2", "Test"}}) {
            const zem::io::ReadResult station_file = zem::io::read_data(
                (out_dir / ("sample_ifs_EU_O3_20240101-20240204_daily_mod_" + exp)).string(), "csv");
            const std::string subtitle = station_file.attributes.value("subtitle", "");
            EXPECT_NE(subtitle.find("(" + label + " daily)"), std::string::npos) << form.name << ": " << subtitle;
        }
        for (const char* kind : {"_stats_plot_Error_Metrics", "_surface_collocation_scatter_exp2",
                                 "_surface_collocation_taylor", "exp1_map_O3_EU_daily_20240101-20240204_surface_collocation",
                                 "exp2_minus_exp1_map_O3_EU_daily_20240101-20240204_surface_collocation_diff",
                                 "exp2_minus_exp1_zonal_O3_EU_daily_20240101-20240204",
                                 "sample_exp2_map_O3_EU_daily_20240101-20240204_bias"}) {
            EXPECT_FALSE(files_matching(out_dir, kind, ".png").empty()) << form.name << ": " << kind;
        }
        logs[form.name] = log_messages(log, out_dir.string());
    }
    EXPECT_EQ(logs["list"], logs["text"]);
    auto count_files = [](const fs::path& d) { return std::distance(fs::directory_iterator(d), fs::directory_iterator()); };
    EXPECT_EQ(count_files(dir / "list"), count_files(dir / "text"));
    std::size_t tables = 0;
    for (const auto& entry : fs::directory_iterator(dir / "text")) {
        const std::string name = entry.path().filename().string();
        const fs::path other = dir / "list" / name;
        ASSERT_TRUE(fs::exists(other)) << name;
        if (entry.path().extension() == ".csv") {
            EXPECT_EQ(zem_test::read_file(other), zem_test::read_file(entry.path())) << name;
            ++tables;
        }
    }
    EXPECT_GT(tables, 5u);
}

// `model_level` applies to an experiment's NetCDF files, while its GRIB
// files are read at their near-surface level: the log names the GRIB files
// once for that experiment (exp2's February file), whichever way its files
// are read, and says nothing of exp1, whose files are all NetCDF.
TEST(DriverRun, LevelAskedOfGribFilesIsNamedOnce) {
    const fs::path dir = zem_test::scratch_dir("driver_grib_level");
    const std::string config_path = small_archive(dir / "archive");
    std::vector<std::string> grib;
    for (const auto& entry : fs::directory_iterator(dir / "archive" / "mod" / "exp2")) {
        if (entry.path().extension() == ".grib") grib.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(grib.size(), 1u);
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "all files at once" : "file by file");
        Value config = read_json(config_path);
        const fs::path out = dir / (at_once ? "at_once" : "file_by_file");
        config["output_base_name"] = (out / "sample").string();
        config["use_uniform_time_grid"] = at_once;
        config["model_level"] = 500;
        config["save_matched_data"] = false;
        config["processing_steps"] = "taylor";
        write_json(out / "run.json", config);
        const ProgramRun r = zem_py({(out / "run.json").string()});
        const std::string log = zem_test::read_file(out / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(count_lines_with(log, "WARNING: [exp2] model_level 500 is not applied to GRIB files, which are read "
                                        "at their near-surface level: " + grib.front()),
                  1u)
            << log;
        EXPECT_EQ(count_lines_with(log, "is not applied to GRIB files"), 1u) << log;
    }
}

// An experiment's files whose level dimension has no coordinate values
// (a bare "plev"): the station series and the matched records both take
// the surface, its last position, so the run makes the same collocated and
// matched files as with the pressures given (not a mean of every level in
// the matched records).
TEST(DriverRun, LevelDimensionWithoutValuesReadAtTheSurfaceLevel) {
    const fs::path dir = zem_test::scratch_dir("driver_bare_level");
    const std::string with_values = small_archive(dir / "with_values");
    const std::string bare = small_archive(dir / "bare");
    for (const auto& entry : fs::directory_iterator(dir / "bare" / "mod" / "exp1")) {
        if (entry.path().extension() != ".nc") continue;
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        ds.drop_vars({"plev"});
        ASSERT_TRUE(ds.has_dim("plev"));
        zem::write_netcdf(ds, entry.path().string());
    }
    std::map<std::string, std::string> files;
    for (const auto& [name, config_path] : {std::pair{"with_values", with_values}, std::pair{"bare", bare}}) {
        Value config = read_json(config_path);
        config["output_base_name"] = (dir / name / "out" / "sample").string();
        config["processing_steps"] = "taylor";
        config["show_station_map"] = false;
        write_json(config_path, config);
        const ProgramRun r = zem_py({config_path});
        const std::string log = zem_test::read_file(dir / name / "out" / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        for (const char* file : {"sample_EU_O3_daily_matched_exp1.csv",
                                 "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2.csv"}) {
            const fs::path p = dir / name / "out" / file;
            ASSERT_TRUE(fs::exists(p)) << p;
            if (files.count(file)) {
                EXPECT_EQ(zem_test::read_file(p), files[file]) << file;
            } else {
                files[file] = zem_test::read_file(p);
            }
        }
    }
}

// An experiment's first field on several pressure levels is held through
// the run on only the levels its steps read when the processing steps read
// it near the surface (maps, scatter, Taylor): the run must be the one made
// holding the whole field, as it does when a step reads every level (here
// a meridional section): the same tables, the same charts, and its log
// lines in the same order among the other run's.
TEST(DriverRun, FieldsHeldNearTheSurfaceMakeTheSameCharts) {
    const fs::path dir = zem_test::scratch_dir("driver_surface_levels");
    // 850 hPa alone is let go.
    Value config = read_json(three_level_archive(dir / "archive"));
    config["save_matched_data"] = false;
    std::map<std::string, std::vector<std::string>> logs;
    for (const std::string run : {"surface", "every_level"}) {
        Value c = config;
        c["processing_steps"] = run == "surface" ? "collocation_map,scatter,taylor"
                                                 : "collocation_map,meridional,scatter,taylor";
        c["output_base_name"] = (dir / run / "sample").string();
        write_json(dir / (run + ".json"), c);
        const ProgramRun r = zem_py({(dir / (run + ".json")).string()});
        const std::string log = zem_test::read_file(dir / run / "sample.log");
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
        logs[run] = log_messages(log, (dir / run).string());
    }
    EXPECT_FALSE(files_matching(dir / "every_level", "meridional", ".png").empty());
    std::size_t tables = 0, charts = 0;
    for (const auto& entry : fs::directory_iterator(dir / "surface")) {
        const std::string name = entry.path().filename().string();
        if (name == "sample.log") continue;
        const fs::path other = dir / "every_level" / name;
        ASSERT_TRUE(fs::exists(other)) << name;
        EXPECT_TRUE(zem_test::read_file(other) == zem_test::read_file(entry.path())) << name;
        tables += entry.path().extension() == ".csv";
        charts += entry.path().extension() == ".png";
    }
    EXPECT_GT(tables, 5u);
    EXPECT_GT(charts, 10u);
    // Every line of the surface run, in its order, among the other run's.
    auto line = logs["every_level"].begin();
    for (const auto& wanted : logs["surface"]) {
        line = std::find(line, logs["every_level"].end(), wanted);
        ASSERT_NE(line, logs["every_level"].end()) << wanted;
        ++line;
    }
}

// A chart looks the same whatever the run drew before it: in a run that
// draws it and few others first, and in a run that draws every chart, the
// station series charts before it. Where one chart cannot be saved (its
// path taken by a folder), every other chart is the undisturbed run's. The
// runs share the process, as runs of one program do, and nothing is reset
// between them.
TEST(DriverRun, AChartDoesNotDependOnTheChartsDrawnBeforeIt) {
    const fs::path dir = zem_test::scratch_dir("driver_chart_order");
    const Value config = read_json(three_level_archive(dir / "archive"));
    const auto run = [&](const std::string& name, const std::function<void(Value&)>& adjust) {
        Value c = config;
        c["output_base_name"] = (dir / name / "sample").string();
        adjust(c);
        write_json(dir / (name + ".json"), c);
        return zem_py({(dir / (name + ".json")).string()});
    };
    const auto charts = [&](const std::string& name) {
        std::map<std::string, std::string> out;
        for (const std::string& f : files_matching(dir / name, "sample", ".png"))
            if (fs::is_regular_file(dir / name / f)) out[f] = zem_test::read_file(dir / name / f);
        return out;
    };

    zem::plot::testing::reset_style();
    const ProgramRun few = run("few", [](Value& c) {
        c["show_station_timeseries_obs"] = false;
        c["show_station_timeseries_com"] = false;
        c["processing_steps"] = "zonal,taylor";
    });
    ASSERT_EQ(few.status, 0) << zem_test::read_file(dir / "few" / "sample.log");
    const ProgramRun every = run("every", [](Value&) {});
    ASSERT_EQ(every.status, 0) << zem_test::read_file(dir / "every" / "sample.log");

    const auto few_charts = charts("few"), every_chart = charts("every");
    std::size_t zonal = 0;
    for (const auto& [name, bytes] : few_charts) {
        ASSERT_TRUE(every_chart.contains(name)) << name;
        EXPECT_TRUE(bytes == every_chart.at(name)) << name << " differs after the charts drawn before it";
        zonal += name.find("_zonal_") != std::string::npos;
    }
    EXPECT_EQ(zonal, 2u);
    EXPECT_GT(few_charts.size(), 4u);

    // The first chart of the processing steps cannot be saved.
    std::string blocked;
    for (const auto& [name, bytes] : every_chart)
        if (name.starts_with("sample_exp1_map_") && name.ends_with("_surface_collocation.png")) blocked = name;
    ASSERT_FALSE(blocked.empty());
    fs::create_directories(dir / "failed" / blocked);
    const ProgramRun failed = run("failed", [](Value&) {});
    EXPECT_NE(failed.status, 0);
    const auto failed_charts = charts("failed");
    EXPECT_EQ(failed_charts.size(), every_chart.size() - 1);
    for (const auto& [name, bytes] : failed_charts) {
        ASSERT_TRUE(every_chart.contains(name)) << name;
        EXPECT_TRUE(bytes == every_chart.at(name)) << name << " differs after a chart that could not be saved";
    }
}

// A chart of a station step or of the collocation that cannot be saved (its
// path taken by a folder) fails as that chart: the run ends with status 1
// and its closing lines name the step, the chart and the cause, but the
// station series files still go on to the collocation and the matched
// files, and every other file of the undisturbed run (the collocated file,
// the statistics table, the pair tables, the charts drawn after it) is
// there and the same.
TEST(DriverRun, AStationChartThatCannotBeSavedFailsAlone) {
    const fs::path dir = zem_test::scratch_dir("driver_station_chart_refused");
    const Value config = read_json(small_archive(dir / "archive"));
    const auto run = [&](const std::string& name, const std::string& blocked) {
        Value c = config;
        c["output_base_name"] = (dir / name / "sample").string();
        if (!blocked.empty()) fs::create_directories(dir / name / blocked);
        write_json(dir / (name + ".json"), c);
        return zem_py({(dir / (name + ".json")).string()});
    };
    // The files of a run but its log, by name.
    const auto outputs = [&](const std::string& name) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir / name)) {
            const std::string file = e.path().filename().string();
            if (e.is_regular_file() && file != "sample.log") out[file] = zem_test::read_file(e.path());
        }
        return out;
    };
    const ProgramRun undisturbed = run("undisturbed", "");
    ASSERT_EQ(undisturbed.status, 0) << undisturbed.out;
    const std::map<std::string, std::string> every = outputs("undisturbed");
    // The file of the undisturbed run that starts and ends so.
    const auto named = [&](const std::string& start, const std::string& end) {
        for (const auto& [file, bytes] : every)
            if (file.starts_with(start) && file.ends_with(end)) return file;
        ADD_FAILURE() << "no chart " << start << "*" << end;
        return std::string();
    };
    const std::string collocated = named("sample_ifs_ebas_", "_exp1_exp2.csv");
    const std::string statistics = named("sample_ifs_ebas_", "_stats.csv");
    const struct {
        std::string chart;
        std::vector<std::string> steps;  // the steps it fails
    } cases[] = {
        {named("sample_ebas_EU_O3_", "_daily_regional_mean.png"), {"process_station_variable (observations)"}},
        {named("sample_ebas_EU_O3_", "_avg_station_values.png"), {"process_station_variable (observations)"}},
        // Each experiment's station step draws its stations into a map of its own.
        {named("sample_ifs_EU_exp1", "_station_locations.png"), {"process_station_variable (exp1)"}},
        {named("sample_ifs_ebas_", "_station_locations.png"), {"collocate_datasets"}},
        {named("sample_ifs_ebas_", "_regional_mean_minmax.png"), {"collocate_datasets"}},
        {named("sample_ifs_ebas_", "_Sample_station_2_minmax.png"), {"collocate_datasets"}},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.chart);
        const std::string name = "blocked_" + std::to_string(k);
        const ProgramRun r = run(name, c.chart);
        const std::string log = zem_test::read_file(dir / name / "sample.log");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("The run finished with failed steps (" + fmt::format("{}", fmt::join(c.steps, ", ")) +
                             ")"),
                  std::string::npos)
            << r.out;
        const std::string cause =
            fmt::format(" not drawn: cannot write '{}': Is a directory", (dir / name / c.chart).string());
        for (const std::string& step : c.steps) {
            EXPECT_EQ(count_lines_with(r.out, "  " + step + ": "), 1u) << r.out;
            EXPECT_NE(r.out.find(cause + "\n", r.out.find("  " + step + ": ")), std::string::npos) << r.out;
        }
        EXPECT_EQ(count_lines_with(r.out, "No statistics table"), 0u) << r.out;
        EXPECT_EQ(count_lines_with(log, "ERROR: ERROR in "), c.steps.size()) << log;
        // Every other file, the same.
        std::map<std::string, std::string> expected = every;
        expected.erase(c.chart);
        const std::map<std::string, std::string> written = outputs(name);
        EXPECT_TRUE(written.contains(collocated) && written.contains(statistics));
        EXPECT_EQ(written.size(), expected.size());
        for (const auto& [file, bytes] : expected) {
            ASSERT_TRUE(written.contains(file)) << file << " missing";
            EXPECT_TRUE(written.at(file) == bytes) << file << " differs from the undisturbed run's";
        }
    }
}

// Each model file is read on the levels its steps read, the others left
// unread: the station series, the matched records and the processing
// steps at the surface or at `model_level`, files after the first as well
// as the first. The tables are those of a run reading every level (a run
// with debug output does), its charts the same ones, and the files'
// metadata is logged as the files hold it.
TEST(DriverRun, FilesReadOnTheLevelsTheirStepsReadWriteTheSameTables) {
    const fs::path dir = zem_test::scratch_dir("driver_levels_read");
    Value config = read_json(three_level_archive(dir / "archive"));  // two files per experiment
    config["save_matched_data"] = true;
    config["processing_steps"] = "collocation_map,scatter,taylor";
    for (const Value& level : {Value(), Value(850), Value("700")}) {
        SCOPED_TRACE(level.dump());
        const fs::path out = dir / ("level_" + (level.is_null() ? std::string("surface") : level.dump()));
        for (const std::string run : {"levels_read", "every_level"}) {
            Value c = config;
            if (!level.is_null()) c["model_level"] = level;
            c["debug"] = run == "every_level";
            c["output_base_name"] = (out / run / "sample").string();
            write_json(out / (run + ".json"), c);
            zem::plot::testing::reset_style();
            const ProgramRun r = zem_py({(out / (run + ".json")).string()});
            const std::string log = zem_test::read_file(out / run / "sample.log");
            EXPECT_EQ(r.status, 0) << log;
            EXPECT_EQ(count_lines_with(log, "ERROR"), 0u) << log;
            // Each experiment's first file read (its January file) is
            // reported with every level it holds.
            EXPECT_EQ(count_lines_with(log, "dimensions {time: 124, plev: 3, lat: 20, lon: 37}"), 2u) << log;
        }
        std::size_t tables = 0, charts = 0;
        for (const auto& entry : fs::directory_iterator(out / "levels_read")) {
            const std::string name = entry.path().filename().string();
            const std::string ext = entry.path().extension().string();
            if (ext != ".csv" && ext != ".nc" && ext != ".png") continue;
            const fs::path other = out / "every_level" / name;
            ASSERT_TRUE(fs::exists(other)) << name;
            if (ext != ".png") {
                EXPECT_TRUE(zem_test::read_file(other) == zem_test::read_file(entry.path())) << name;
            }
            tables += ext == ".csv";
            charts += ext == ".png";
        }
        EXPECT_FALSE(files_matching(out / "levels_read", "matched_exp1", ".csv").empty());
        EXPECT_GT(tables, 5u);
        EXPECT_GT(charts, 10u);
    }
}

TEST(SampleArchive, SameSeedSameFiles) {
    const fs::path dir = zem_test::scratch_dir("sample_archive_seed");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 3;
    size.days = 2;
    zem::sample_archive::write_sample_archive({.dir = (dir / "a").string(), .size = size});
    zem::sample_archive::write_sample_archive({.dir = (dir / "b").string(), .size = size});
    for (const char* f : {"stations.csv", "obs/castnet/latest/2024/castnet_ozone_20240102.csv"}) {
        EXPECT_EQ(zem_test::read_file(dir / "a" / f), zem_test::read_file(dir / "b" / f)) << f;
    }
    EXPECT_THROW(zem::sample_archive::archive_size("huge"), zem::ValueError);
}

// Under a file-size limit the archive's writers fail as on a full disk: the
// error names the file and the cause, no temporary file stays, and every
// file written is whole (the daily CSV files and the GRIB month included).
TEST(SampleArchive, AFileSizeLimitLeavesNoCutFile) {
    const fs::path dir = zem_test::scratch_dir("sample_archive_size_limit");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 12;         // a daily CSV file larger than the day's NetCDF file
    size.days = 60;
    size.grid_step_deg = 12.0;  // few grid points: the GRIB month is the largest file
    const fs::path reference = dir / "reference";
    zem::sample_archive::write_sample_archive({.dir = reference.string(), .size = size});
    const fs::path grib = "mod/exp2/exp2_20240201-20240229_go3.grib";
    const fs::path csv = "obs/castnet/latest/2024/castnet_ozone_20240101.csv";
    const fs::path obs_nc = "obs/ebas/latest/2024/ebas_ozone_20240101.nc";
    std::uintmax_t largest_other = 0;
    for (const auto& e : fs::recursive_directory_iterator(reference)) {
        if (e.is_regular_file() && e.path() != reference / grib) largest_other = std::max(largest_other, e.file_size());
    }
    const std::uintmax_t grib_size = fs::file_size(reference / grib);
    ASSERT_GT(grib_size, largest_other);
    const std::uintmax_t csv_size = fs::file_size(reference / csv), nc_size = fs::file_size(reference / obs_nc);
    ASSERT_GT(csv_size, nc_size);
    const struct {
        const char* name;
        std::uintmax_t limit;
        fs::path failing;
    } cases[] = {
        {"csv", (nc_size + csv_size) / 2, csv},
        {"grib", (largest_other + grib_size) / 2, grib},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / c.name;
        const fs::path message_file = dir / (std::string(c.name) + ".message");
        const int status = zem_test::run_with_file_size_limit(c.limit, [&] {
            try {
                zem::sample_archive::write_sample_archive({.dir = out.string(), .size = size});
            } catch (const std::exception& e) {
                std::ofstream(message_file) << e.what();
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(status, 1);
        const std::string message = zem_test::read_file(message_file);
        EXPECT_NE(message.find((out / c.failing).string()), std::string::npos) << message;
        EXPECT_NE(message.find("File too large"), std::string::npos) << message;
        EXPECT_FALSE(fs::exists(out / c.failing));
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            if (!e.is_regular_file()) continue;
            EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left: " << e.path();
            EXPECT_EQ(zem_test::read_file(e.path()), zem_test::read_file(reference / fs::relative(e.path(), out)))
                << "cut file: " << e.path();
        }
    }
}

// The program's size options: the stations, days and pressure levels asked
// for reach the files; values out of range are misuse and write nothing.
// Each size's run configuration runs as written (here on two stations and
// two days): a section is asked for only where the fields have levels.
TEST(SampleArchive, EachSizesConfigurationRuns) {
    const fs::path dir = zem_test::scratch_dir("sample_archive_configurations");
    const struct {
        std::vector<std::string> options;
        bool zonal;
    } cases[] = {
        {{"--size", "tiny"}, true},
        {{"--size", "small"}, true},
        {{"--size", "bench"}, false},
        {{"--size", "large"}, false},
        {{"--size", "bench", "--levels", "2"}, true},
    };
    for (const auto& c : cases) {
        const std::string name = zem::join(c.options, "_");
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"zem-sample-archive"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const std::string a : {"--stations", "2", "--days", "2"}) args.push_back(a);
        args.push_back((dir / name).string());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream out, err;
        ASSERT_EQ(zem::sample_archive::run_zem_sample_archive(static_cast<int>(argv.size()), argv.data(), out, err), 0)
            << err.str();
        const fs::path config_path = dir / name / "run.json";
        const Value config = read_json(config_path);
        EXPECT_EQ(config["processing_steps"].get<std::string>().find("zonal") != std::string::npos, c.zonal);
        const ProgramRun r = zem_py({config_path.string()});
        EXPECT_EQ(r.status, 0) << zem_test::read_file(config["output_base_name"].get<std::string>() + ".log");
    }
}

TEST(SampleArchive, CommandLineSizesTheArchive) {
    const fs::path dir = zem_test::scratch_dir("sample_archive_options");
    auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), "zem-sample-archive");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::ostringstream out, err;
        const int status =
            zem::sample_archive::run_zem_sample_archive(static_cast<int>(argv.size()), argv.data(), out, err);
        return ProgramRun{status, out.str(), err.str()};
    };
    const fs::path model = "mod/exp1/exp1_20240101-20240101_go3.nc";

    ASSERT_EQ(run({"--stations", "2", "--days", "1", "--levels", "3", (dir / "three").string()}).status, 0);
    const zem::Dataset three = zem::open_netcdf((dir / "three" / model).string());
    EXPECT_EQ(three["plev"].to_doubles(), (std::vector<double>{70000, 85000, 100000}));
    EXPECT_EQ(three["go3"].shape().at(1), 3u);
    EXPECT_EQ(count_lines_with(zem_test::read_file(dir / "three" / "stations.csv"), ",Sample station "), 2u);

    // The named size's one level unless --levels says otherwise.
    ASSERT_EQ(run({"--size", "bench", "--stations", "1", "--days", "1", (dir / "bench").string()}).status, 0);
    EXPECT_EQ(zem::open_netcdf((dir / "bench" / model).string())["plev"].to_doubles(),
              (std::vector<double>{100000}));

    for (const char* bad : {"0", "7", "two", "-1"}) {
        const ProgramRun r = run({"--levels", bad, (dir / bad).string()});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--levels needs a whole number from 1 to 6"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / bad)) << bad;
    }
}

namespace {

// A sample archive of two stations over four days in `dir`: its run
// configuration's path and output base.
std::pair<std::string, std::string> two_station_archive(const fs::path& dir) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 4;
    std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    std::string base = read_json(config_path)["output_base_name"].get<std::string>();
    return {std::move(config_path), std::move(base)};
}

}  // namespace

// A model file that is a named pipe is a file found and not used ("not a
// regular file"): the run neither opens it for reading nor waits on it, and
// fails that experiment's model reading naming it. A run into a base removes
// the temporary files that a run killed in a write left for it (recorded in
// the base's lock file), and only those.
TEST(DriverRun, ANamedPipeModelFileIsNotUsedAndLeftTemporaryFilesGo) {
    const fs::path dir = zem_test::scratch_dir("driver_fifo_model");
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 4;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "mod" / "exp1")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    fs::remove(files[0]);
    ASSERT_EQ(::mkfifo(files[0].c_str(), 0644), 0);
    const Value config = read_json(config_path);
    const std::string base = config["output_base_name"].get<std::string>();
    const fs::path out_dir = fs::path(base).parent_path();
    fs::create_directories(out_dir);
    const pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stem = fs::path(base).filename().string();
    const fs::path left = out_dir / fmt::format(".{}_EU_O3_daily_matched_obs.csv.{}.4.tmp", stem, gone);
    const fs::path other = out_dir / fmt::format(".other_EU.csv.{}.4.tmp", gone);
    write(left, "half a file");
    write(other, "not this base's");
    write(base + ".lock", fs::absolute(left).string() + std::string(1, '\0'));  // as the killed run left it
    auto run = std::async(std::launch::async, [&] { return zem_py({config_path}); });
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the run waits on the named pipe";
        do {  // each open of the pipe let go, however often it is opened
            const int w = ::open(files[0].c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        } while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    const ProgramRun r = run.get();
    const std::string log = zem_test::read_file(base + ".log");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(log.find(files[0].string() + ": not a regular file (a named pipe)"), std::string::npos)
        << log.substr(0, 8000);
    // The run's end says it: the failed step in the log's last line and in
    // the closing lines, and the file among those found and not used.
    EXPECT_NE(log.find("ERROR: The run finished with 1 failed step(s): load_model_data (exp1)\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("The run finished with failed steps (load_model_data (exp1))"), std::string::npos) << r.out;
    const std::size_t not_used = r.out.find("Files found for the period and not used (1):\n  " + files[0].string());
    ASSERT_NE(not_used, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": not a regular file (a named pipe)", not_used), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(count_lines_with(log, "Removed 1 temporary file(s) of the output base " + base), 1u) << log.substr(0, 3000);
}

// The temporary files that a run of the base killed in a write left are
// removed by the next run of the base, as the records in the base's lock
// file name them; nothing else is: not the file of a run of another base
// whose name begins with this one's ("sample2", its writer alive in another
// process namespace, where its number names no process of this one), nor a
// hidden file of the user named like a temporary file of the base.
TEST(DriverRun, OnlyTheTemporaryFilesTheBasesLockRecordedAreRemoved) {
    const auto [config_path, base] = two_station_archive(fs::absolute(zem_test::scratch_dir("driver_left_behind")));
    const fs::path out_dir = fs::path(base).parent_path();
    ASSERT_EQ(fs::path(base).filename(), "sample");
    fs::create_directories(out_dir);
    const pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    struct Left {
        std::string name;
        bool recorded;  // in sample.lock, by the killed run of the base
    };
    const std::vector<Left> files = {
        {fmt::format(".sample_EU_O3_daily_matched_obs.csv.{}.4.tmp", gone), true},
        {fmt::format(".sample_ifs_EU_exp1.csv.{}.2.tmp", gone), true},
        {fmt::format(".sample2_ifs_EU_exp1.csv.{}.1.tmp", gone), false},
        {".sample_notes.txt.4000000.1.tmp", false},
    };
    std::string records;
    for (const Left& f : files) {
        write(out_dir / f.name, "a file of " + f.name);
        if (f.recorded) records += (out_dir / f.name).string() + std::string(1, '\0');
    }
    write(base + ".lock", records);
    const ProgramRun r = zem_py({config_path});
    const std::string log = zem_test::read_file(base + ".log");
    EXPECT_EQ(r.status, 0) << log.substr(0, 4000);
    for (const Left& f : files) {
        EXPECT_EQ(fs::exists(out_dir / f.name), !f.recorded) << f.name;
        if (!f.recorded) {
            EXPECT_EQ(zem_test::read_file(out_dir / f.name), "a file of " + f.name);
        }
    }
    EXPECT_EQ(count_lines_with(log, "Removed 2 temporary file(s) of the output base " + base +
                                        " that runs ended in a write left behind"),
              1u)
        << log.substr(0, 3000);
    EXPECT_FALSE(fs::exists(base + ".lock"));
    EXPECT_EQ(zem_test::temp_files_in(out_dir).size(), 2u);
}

// A run touches no file outside its output folder through its lock file,
// and removes from its folder only the temporary files of its base's own
// that its lock recorded. Each case is a whole run into a folder where a
// killed run of the base left two temporary files, recorded in the lock,
// beside a crafted lock file or crafted records: a lock file that is a link
// (to a file, dangling) or a hard link is refused before anything is
// written, naming the reason; a record that names a file elsewhere (an
// absolute path in another folder, as a folder copied with its lock has,
// a path through ".." or a linked folder), a link or a hard link named as a
// temporary file, another base's temporary file, binary junk or a very long
// line is left alone and said once. The files outside the folder stay
// byte for byte, nothing is made there, and the base's own leftovers go.
TEST(DriverRun, ALockAndItsRecordsReachOnlyTheBasesOwnTemporaryFiles) {
    const fs::path dir = fs::absolute(zem_test::scratch_dir("driver_crafted_locks"));
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 4;
    const std::string config_path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    const std::string base = read_json(config_path)["output_base_name"].get<std::string>();
    const fs::path out_dir = fs::path(base).parent_path();
    const fs::path lock_path = base + ".lock";
    ASSERT_EQ(fs::path(base).filename(), "sample");
    const fs::path outside = dir / "outside";
    const pid_t gone = ::fork();
    if (gone == 0) _exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto record = [](const fs::path& p) { return p.string() + std::string(1, '\0'); };
    // The files outside the output folder, and what each holds: a note of
    // the user's, and a temporary file named as this base's (an original
    // folder's, whose copy holds its lock).
    const std::string elsewhere_tmp = fmt::format(".sample_EU_O3_daily_matched_obs.csv.{}.3.tmp", gone);
    const std::map<std::string, std::string> outside_files = {
        {"note.txt", "a note of the user's, kept elsewhere"},
        {elsewhere_tmp, "the original folder's temporary file"},
    };
    // What the killed run of the base left in its folder, and its records.
    const std::vector<std::string> own = {fmt::format(".sample_ifs_EU_exp1.csv.{}.4.tmp", gone),
                                          fmt::format(".sample_EU_O3_daily_matched_obs.csv.{}.5.tmp", gone)};
    std::string own_records;
    for (const auto& name : own) own_records += record(out_dir / name);
    struct Case {
        std::string name;
        std::function<void()> make;  // the lock file and what it names
        std::string refused;         // the run's refusal on standard error; empty: it runs
        int left_alone = 0;          // records said left alone; -1: one or more
    };
    std::string junk(4096, '\0');
    std::uint32_t x = 12345;
    for (char& c : junk) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    const std::vector<Case> cases = {
        {"lock file: a link to a file", [&] { fs::create_symlink(outside / "note.txt", lock_path); },
         "Cannot lock " + lock_path.string() + ": not a regular file (a symbolic link to '" +
             (outside / "note.txt").string() + "')"},
        {"lock file: a dangling link", [&] { fs::create_symlink(outside / "made.lock", lock_path); },
         "Cannot lock " + lock_path.string() + ": not a regular file (a symbolic link to '"},
        {"lock file: a hard link",
         [&] {
             write(outside / "held.lock", own_records);
             fs::create_hard_link(outside / "held.lock", lock_path);
         },
         "Cannot lock " + lock_path.string() + ": the file has 1 other hard link(s)"},
        {"records: absolute paths elsewhere",
         [&] { write(lock_path, own_records + record(outside / elsewhere_tmp) + record(outside / "note.txt")); }, "",
         2},
        {"records: through ..",
         [&] { write(lock_path, record(out_dir / ".." / "outside" / elsewhere_tmp) + own_records); }, "", 1},
        {"records: through a linked folder",
         [&] {
             fs::create_directory_symlink(outside, out_dir / "linked");
             write(lock_path, own_records + record(out_dir / "linked" / elsewhere_tmp));
         },
         "", 1},
        {"records: a link and a hard link named as temporary files",
         [&] {
             const std::string link = fmt::format(".sample_EU_map.png.{}.6.tmp", gone);
             const std::string hard = fmt::format(".sample_EU_bias.png.{}.7.tmp", gone);
             fs::create_symlink(outside / "note.txt", out_dir / link);
             fs::create_hard_link(outside / elsewhere_tmp, out_dir / hard);
             write(lock_path, own_records + record(out_dir / link) + record(out_dir / hard));
         },
         "", 2},
        {"records: another base's temporary file",
         [&] {
             const std::string other = fmt::format(".sample2_ifs_EU_exp1.csv.{}.1.tmp", gone);
             write(out_dir / other, "another base's");
             write(lock_path, own_records + record(out_dir / other));
         },
         "", 1},
        {"records: binary junk", [&] { write(lock_path, junk + std::string(1, '\0') + own_records); }, "", -1},
        {"records: a very long line", [&] { write(lock_path, own_records + std::string(1 << 20, '/')); }, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_dir);
        fs::remove_all(outside);
        fs::create_directories(out_dir);
        for (const auto& [name, text] : outside_files) write(outside / name, text);
        for (const auto& name : own) write(out_dir / name, "half a file of " + name);
        // What else is in the folder before the run, and stays there.
        std::map<std::string, std::string> kept;
        c.make();
        for (const auto& e : fs::directory_iterator(out_dir)) {
            const std::string name = e.path().filename().string();
            if (name != "sample.lock" && std::find(own.begin(), own.end(), name) == own.end()) kept[name] = "";
        }
        const ProgramRun r = zem_py({config_path});
        std::map<std::string, std::string> now;
        for (const auto& e : fs::directory_iterator(outside)) {
            now[e.path().filename().string()] = zem_test::read_file(e.path());
        }
        if (c.name == "lock file: a hard link") now.erase("held.lock");
        EXPECT_EQ(now, outside_files);
        for (const auto& [name, text] : kept) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(out_dir / name))) << name;
        }
        if (!c.refused.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
            EXPECT_TRUE(fs::exists(fs::symlink_status(lock_path)));
            EXPECT_FALSE(fs::exists(base + ".log"));
            continue;
        }
        const std::string log = zem_test::read_file(base + ".log");
        EXPECT_EQ(r.status, 0) << log.substr(0, 4000);
        for (const auto& name : own) EXPECT_FALSE(fs::exists(out_dir / name)) << name;
        EXPECT_EQ(count_lines_with(log, "Removed 2 temporary file(s) of the output base " + base +
                                            " that runs ended in a write left behind"),
                  1u)
            << log.substr(0, 3000);
        const std::string said = "WARNING: The lock file " + lock_path.string() + " held ";
        EXPECT_EQ(count_lines_with(log, said), 1u) << log.substr(0, 3000);
        if (c.left_alone > 0) {
            EXPECT_EQ(count_lines_with(log, fmt::format("{}{} record(s) that name no temporary file of the output "
                                                        "base {}",
                                                        said, c.left_alone, base)),
                      1u)
                << log.substr(0, 3000);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock_path)));
    }
}

// A log file that is a named pipe with a reader (`cat pipe > copy`, which
// ends at the first end of its input) is opened once and written: every run
// of a loop ends, exit 0, and the reader's copy holds the run's whole log,
// from its first line to its closing one. A run that starts before the
// reader is there is refused at once, and is started again.
TEST(DriverRun, ALogFileThatIsANamedPipeWithAReaderEndsEveryRun) {
    const fs::path dir = fs::absolute(zem_test::scratch_dir("driver_log_fifo"));
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 2;
    size.days = 4;
    const std::string archive_config = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    Value config = read_json(archive_config);
    const fs::path pipe = dir / "run.log";
    config["log_file"] = pipe.string();
    const fs::path config_path = dir / "fifo_run.json";
    write_json(config_path, config);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    const fs::path copy = dir / "copy.log";
    // A log whose reader went gets EPIPE, not the end of the tests.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const pid_t cat = ::fork();
        if (cat == 0) {
            const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(126);
            ::execlp("cat", "cat", pipe.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(cat, 0);
        auto run = std::async(std::launch::async, [&] {
            for (;;) {
                ProgramRun r = zem_py({config_path.string()});
                if (r.status != 1 || r.err.find("nothing reads it") == std::string::npos) return r;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // cat is not reading yet
            }
        });
        if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "the run waits on the log's named pipe";
            // A reader for the run, however often it opens the pipe.
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            char buffer[65536];
            do {
                while (::read(reader, buffer, sizeof buffer) > 0) {
                }
            } while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
            ::close(reader);
        }
        const ProgramRun r = run.get();
        int status = 0;
        ::waitpid(cat, &status, 0);
        const std::string log = zem_test::read_file(copy);
        EXPECT_EQ(r.status, 0) << r.err << log.substr(0, 3000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(log.find("INFO: Logging initialized: " + pipe.string()), log.find("INFO: ")) << log.substr(0, 3000);
        EXPECT_EQ(count_lines_with(log, "INFO: Evaluation finished: "), 1u) << log.substr(0, 3000);
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
    ::sigaction(SIGPIPE, &before, nullptr);
}

// An output that is a named pipe (or a link to one) that nothing reads is
// refused at once, naming it, and never waited on: the station series file
// fails the step that writes it (the run goes on and exits 1, the failed
// step in its last line), a log file or a lock file refuses the run before
// it starts. The pipe stays as it was.
TEST(DriverRun, AnOutputThatIsANamedPipeIsRefusedWithoutWaiting) {
    const fs::path dir = fs::absolute(zem_test::scratch_dir("driver_fifo_output"));
    const auto [config_path, base] = two_station_archive(dir);
    const fs::path out_dir = fs::path(base).parent_path();
    const std::string series = base + "_ifs_EU_exp1.csv";
    const std::string refused = ": not a regular file (a named pipe) and nothing reads it";
    struct Case {
        std::string name;
        std::string output;  // the path that is a pipe, or a link to one
        bool link;
        int status;
        std::string message;    // in the log, or on standard error when the run is refused
        std::string last_line;  // the log's; empty: no log
    };
    const std::vector<Case> cases = {
        {"station series file", series, false, 1, "cannot write '" + series + "'" + refused,
         "ERROR: The run finished with 1 failed step(s): process_station_variable (exp1)"},
        {"link to a pipe", series, true, 1, "cannot write '" + series + "'" + refused,
         "ERROR: The run finished with 1 failed step(s): process_station_variable (exp1)"},
        {"log file", base + ".log", false, 1, "cannot write the log file '" + base + ".log'" + refused, ""},
        {"lock file", base + ".lock", false, 1, "Cannot lock " + base + ".lock: not a regular file (a named pipe)",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out_dir);
        fs::create_directories(out_dir);
        const fs::path pipe = c.link ? dir / "pipe" : fs::path(c.output);
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        if (c.link) fs::create_symlink(pipe, c.output);
        auto run = std::async(std::launch::async, [&] { return zem_py({config_path}); });
        if (run.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the run waits on the named pipe";
            // A reader for the writer, however often it opens the pipe, that
            // reads all it writes.
            const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
            char buffer[65536];
            do {
                while (::read(reader, buffer, sizeof buffer) > 0) {
                }
            } while (run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
            ::close(reader);
        }
        const ProgramRun r = run.get();
        EXPECT_EQ(r.status, c.status);
        const fs::path log_path = base + ".log";
        if (c.last_line.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_TRUE(!fs::exists(log_path) || fs::is_fifo(log_path));
            EXPECT_FALSE(fs::exists(out_dir / "sample_ifs_EU_exp1.csv"));
        } else {
            const std::string log = zem_test::read_file(log_path);
            EXPECT_NE(log.find(c.message), std::string::npos) << log.substr(0, 6000);
            const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
            EXPECT_NE(last.find(c.last_line), std::string::npos) << last;
            EXPECT_EQ(files_matching(out_dir, "_exp1_exp2_stats", ".csv").size(), 1u);
            EXPECT_FALSE(fs::exists(base + ".lock"));
        }
        EXPECT_TRUE(fs::is_fifo(pipe));
        if (c.link) {
            EXPECT_TRUE(fs::is_symlink(c.output));
        }
        EXPECT_TRUE(zem_test::temp_files_in(out_dir).empty());
    }
}

// The run configuration is read whole, when it is of a configuration's
// size: a larger file is refused with its size. It may come through a pipe
// (zem-py <(make-config), a named pipe, /dev/stdin fed by `cat`), read to
// its end within the same bound: a pipe that goes past it is refused as
// soon as it does.
TEST(DriverConfiguration, OnlyAConfigurationFileOfAConfigurationsSizeIsRead) {
    const fs::path dir = zem_test::scratch_dir("driver_config_bounds");
    const fs::path large = dir / "large.json";
    write(large, "{\"x\": \"" + std::string(zem::driver::kMaxRunConfigBytes, 'a') + "\"}");
    const std::size_t large_size = zem::driver::kMaxRunConfigBytes + 9;
    std::string digits = std::to_string(large_size);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    const ProgramRun r = zem_py({large.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(large.string() + ": " + digits +
                         " bytes, more than a run configuration holds (16,777,216 bytes at most): not read"),
              std::string::npos)
        << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size(), 2000u);

    // Through pipes: a run of the sample archive, and a pipe past the bound.
    const auto [config_path, base] = two_station_archive(dir / "archive");
    const std::string config = zem_test::read_file(config_path);
    // Writes `text` into the writing end of a pipe on a thread of its own,
    // then closes it; a reader that goes first leaves the rest unwritten.
    const auto feed = [](int fd, std::string text) {
        return std::async(std::launch::async, [fd, text = std::move(text)] {
            for (std::size_t at = 0; at < text.size();) {
                const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    };
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);  // the writer of the pipe past the bound meets a reader gone
    struct Case {
        std::string name;
        bool named;  // a named pipe, else a pipe reached as /dev/fd/N (a process substitution)
        std::string text;
        int status;
        std::string message;  // on standard error
    };
    const std::vector<Case> cases = {
        {"named pipe", true, config, 0, ""},
        {"process substitution", false, config, 0, ""},
        {"past the bound", false, "{\"x\": \"" + std::string(zem::driver::kMaxRunConfigBytes, 'a') + "\"}", 1,
         ": over 16,777,216 bytes, more than a run configuration holds (16,777,216 bytes at most): not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fs::path(base).parent_path());
        std::string path;
        std::future<void> writer;
        std::atomic<bool> ended{false};
        int fds[2] = {-1, -1};
        if (c.named) {
            path = (dir / "fifo.json").string();
            fs::remove(path);
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
            writer = std::async(std::launch::async, [&] {
                // Waits for the reader, as a writer of a pipe does, but not
                // past the run's end.
                int w = -1;
                while (w < 0 && !ended) {
                    w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                    if (w < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (w < 0) return;
                ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) & ~O_NONBLOCK);
                feed(w, c.text).wait();
            });
        } else {
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            path = "/dev/fd/" + std::to_string(fds[0]);
            writer = feed(fds[1], c.text);
        }
        auto run = std::async(std::launch::async, [&] { return zem_py({path}); });
        ASSERT_EQ(run.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the reading waits";
        const ProgramRun p = run.get();
        ended = true;
        if (fds[0] >= 0) ::close(fds[0]);
        writer.wait();
        EXPECT_EQ(p.status, c.status) << p.err;
        if (c.message.empty()) {
            EXPECT_TRUE(p.err.empty()) << p.err;
            const fs::path out_dir = fs::path(base).parent_path();
            EXPECT_EQ(fs::exists(out_dir) ? files_matching(out_dir, "_exp1_exp2_stats", ".csv").size() : 0u, 1u);
        } else {
            EXPECT_NE(p.err.find(path + c.message), std::string::npos) << p.err.substr(0, 2000);
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}
