// Runs that evaluate less than they were asked: each says what is missing
// and ends with status 1; a run that evaluated all it was asked ends with 0.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netcdf.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/file_lock.hpp"
#include "zem/base/interrupts.hpp"
#include "zem/base/log.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem_py_run.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/support/io.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::count_lines_with;

struct ProgramRun : zem_test::ProgramRun {
    std::string log;
};

// zem-py on this configuration, with the log it wrote.
ProgramRun zem_py(const fs::path& config_path) {
    const zem_test::ProgramRun r = zem_test::zem_py({config_path.string()});
    const Value config = Value::parse(zem_test::read_file(config_path));
    return {r, zem_test::read_file(config["output_base_name"].get<std::string>() + ".log")};
}

// The tiny sample archive with six stations over 35 days (its model output
// every 6 hours, or every `model_step_hours`); its run configuration, read,
// with few charts.
Value small_archive(const fs::path& dir, int model_step_hours = 0) {
    auto size = zem::sample_archive::archive_size("tiny");
    size.stations = 6;
    size.days = 35;
    if (model_step_hours > 0) size.model_step_hours = model_step_hours;
    const std::string path = zem::sample_archive::write_sample_archive({.dir = dir.string(), .size = size});
    Value config = Value::parse(zem_test::read_file(path));
    config["save_matched_data"] = false;
    config["processing_steps"] = "";
    config["show_station_map"] = false;
    config["show_station_timeseries_obs"] = false;
    config["show_stations"] = false;  // no chart per station
    return config;
}

// The driver itself on this configuration (without zem-py's checks of the
// inputs before the run starts), with the log it wrote.
ProgramRun driver_run(const fs::path& config_path) {
    const Value config = Value::parse(zem_test::read_file(config_path));
    std::ostringstream out;
    const int status = zem::driver::run_evaluation(config, out);
    zem::log::testing::reset();
    return {{status, out.str(), ""}, zem_test::read_file(config["output_base_name"].get<std::string>() + ".log")};
}

fs::path write_config(const fs::path& p, const Value& config) {
    std::ofstream(p) << config.dump(2);
    return p;
}

// Every model value of an experiment's NetCDF files missing.
void blank_experiment(const fs::path& archive, const std::string& exp) {
    for (const auto& entry : fs::directory_iterator(archive / "mod" / exp)) {
        if (entry.path().extension() != ".nc") continue;
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        const auto& v = ds["go3"];
        zem::Variable blank(v.dims(), v.shape(),
                            std::vector<float>(v.size(), std::numeric_limits<float>::quiet_NaN()), v.attrs);
        blank.encoding = v.encoding;
        ds.set_data_var("go3", std::move(blank));
        zem::write_netcdf(ds, entry.path().string());
    }
}

// A NetCDF file also defines a large variable that it never writes (no
// chunk stored): x * y values of fill.
void define_unwritten_variable(const fs::path& file, std::size_t x_size, std::size_t y_size) {
    const std::lock_guard<std::mutex> lock(zem::netcdf_mutex());
    int id = -1, x = -1, y = -1, v = -1;
    ASSERT_EQ(nc_open(file.c_str(), NC_WRITE, &id), NC_NOERR) << file;
    ASSERT_EQ(nc_redef(id), NC_NOERR);
    ASSERT_EQ(nc_def_dim(id, "spare_x", x_size, &x), NC_NOERR);
    ASSERT_EQ(nc_def_dim(id, "spare_y", y_size, &y), NC_NOERR);
    const int dims[2] = {x, y};
    ASSERT_EQ(nc_def_var(id, "spare", NC_FLOAT, 2, dims, &v), NC_NOERR);
    const std::size_t chunks[2] = {500, 500};
    ASSERT_EQ(nc_def_var_chunking(id, v, NC_CHUNKED, chunks), NC_NOERR);
    ASSERT_EQ(nc_close(id), NC_NOERR);
}

// Every NetCDF file of an experiment also defines a large variable that it
// never writes: 25,000,000 values of fill.
void add_unwritten_variable(const fs::path& archive, const std::string& exp) {
    for (const auto& entry : fs::directory_iterator(archive / "mod" / exp)) {
        if (entry.path().extension() == ".nc") define_unwritten_variable(entry.path(), 5000, 5000);
    }
}

// A file cut to half its length, as an interrupted copy leaves it.
void cut_to_half(const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
}

// A model file keeping only the time steps of `keep` (hours since the
// archive's start): with none, a file whose time dimension has no step, as
// a model run that died after creating its output leaves it.
void keep_model_steps(const fs::path& file, const std::function<bool(double hours)>& keep) {
    const zem::Dataset ds = zem::open_netcdf(file.string(), false);
    std::vector<std::size_t> kept;
    const auto hours = ds["time"].to_doubles();
    for (std::size_t i = 0; i < hours.size(); ++i) {
        if (keep(hours[i])) kept.push_back(i);
    }
    zem::write_netcdf(ds.isel("time", kept), file.string());
}

// A NetCDF file's variable under another name.
void rename_variable(const fs::path& file, const std::string& from, const std::string& to) {
    zem::Dataset ds = zem::open_netcdf(file.string(), false);
    zem::write_netcdf(std::move(ds).rename({{from, to}}), file.string());
}

// Whether one line of `text` holds every one of `parts`.
bool a_line_holds(const std::string& text, const std::vector<std::string>& parts) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (std::all_of(parts.begin(), parts.end(),
                        [&](const std::string& p) { return line.find(p) != std::string::npos; })) {
            return true;
        }
    }
    return false;
}

std::string output_dir(const Value& config) {
    return fs::path(config["output_base_name"].get<std::string>()).parent_path().string();
}

// The observations' files holding ozone as "O3" where the catalogue names it
// "ozone": no observation station gets a series.
void rename_observed_variable(const fs::path& archive) {
    for (const auto& entry : fs::recursive_directory_iterator(archive / "obs" / "ebas")) {
        if (entry.path().extension() != ".nc") continue;
        zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
        zem::write_netcdf(std::move(ds).rename({{"ozone", "O3"}}), entry.path().string());
    }
}

// How many rows of a collocated table have both an observed and a model value of `exp`.
std::size_t pairs_of(const zem::Table& t, const std::string& exp) {
    if (!t.has_column("O3_obs") || !t.has_column("O3_" + exp)) return 0;
    const auto obs = t["O3_obs"].to_doubles();
    const auto mod = t["O3_" + exp].to_doubles();
    std::size_t n = 0;
    for (std::size_t i = 0; i < obs.size(); ++i) n += !std::isnan(obs[i]) && !std::isnan(mod[i]);
    return n;
}

}  // namespace

// A second run into the output folder of a good run, whose station step
// writes no station file for one source: the collocation does not read the
// file the first run left under that name. The source is missing from the
// collocation, the closing lines name it and the run ends with status 1,
// as it does in a fresh folder.
TEST(RunOutcome, StationFilesOfAnEarlierRunAreNotCollocated) {
    const fs::path dir = zem_test::scratch_dir("outcome_earlier_station_files");
    const struct {
        const char* name;
        void (*change)(const fs::path& archive);
        const char* named;     // in the closing lines
        const char* exps_left;  // in the name of the collocated file, if any
    } cases[] = {
        {"observations_without_the_variable", rename_observed_variable,
         "No statistics table was written although collocation was asked; first cause: No observation file holds "
         "'ozone'",
         nullptr},
        {"experiment_all_missing", [](const fs::path& a) { blank_experiment(a, "exp1"); },
         "The run finished with failed steps (process_station_variable (exp1))", "exp2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name;
        const Value config = small_archive(archive);
        const fs::path config_path = write_config(dir / (std::string(c.name) + ".json"), config);
        const fs::path out = output_dir(config);
        const std::string com_base = (out / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_").string();

        const ProgramRun first = zem_py(config_path);
        ASSERT_EQ(first.status, 0) << first.log;
        ASSERT_TRUE(fs::exists(com_base + "exp1_exp2_stats.csv"));

        c.change(archive);
        for (const std::string folder : {"same", "fresh"}) {
            SCOPED_TRACE(folder);
            if (folder == "fresh") fs::remove_all(out);
            const std::size_t logged_before = fs::exists(out / "sample.log") ? fs::file_size(out / "sample.log") : 0;
            const ProgramRun again = zem_py(config_path);
            const std::string log = again.log.substr(logged_before);
            EXPECT_EQ(again.status, 1) << again.out;
            EXPECT_NE(again.out.find(c.named), std::string::npos) << again.out;
            EXPECT_EQ(count_lines_with(log, "Evaluation finished"), 0u);
            // The collocation reads only the station files of this run.
            EXPECT_EQ(count_lines_with(log, "Collocated file: " + com_base + "exp1_exp2.csv"), 0u) << log;
            if (c.exps_left) {
                const std::string left = com_base + c.exps_left;
                EXPECT_EQ(count_lines_with(log, "Collocated file: " + left + ".csv"), 1u) << log;
                const zem::Table com = zem::io::read_data(left, "csv").table;
                EXPECT_FALSE(com.has_column("O3_exp1"));
                EXPECT_EQ(pairs_of(com, c.exps_left), 6u * 35u);
            }
        }
    }
}

// A collocation whose table pairs no experiment with the observations has
// evaluated nothing: status 1, and the closing lines say so with the first
// cause. A station_basename of null is no station-list piece, for the
// collocation as for the station step that wrote the files. Run by the
// driver itself: zem-py refuses a station file that is not there before
// the run starts.
TEST(RunOutcome, CollocationWithoutAPairFailsNamingTheCause) {
    const fs::path dir = zem_test::scratch_dir("outcome_no_pair");
    const Value base = small_archive(dir / "archive");
    const std::string station_file = (dir / "archive" / "statoins.csv").string();
    const std::string no_pair = "No experiment has a pair of observed and model values although collocation was asked";
    // Without a station file the model's stations are its grid points.
    const std::string grid = "; the model stations came from the model grid and match no observation station\n";
    const std::string folder = (dir / "archive" / "mod").string();
    const struct {
        const char* name;
        const char* key;
        Value value;
        const char* closing;  // the closing lines' report, none when the run evaluated both experiments
        std::string cause;
    } cases[] = {
        {"station_file_typo", "station_file", station_file, no_pair.c_str(),
         "Station file not found: " + station_file + grid},
        {"station_file_folder", "station_file", folder, no_pair.c_str(),
         "Station file is a folder, not a file: " + folder + grid},
        {"station_basename_null", "station_basename", Value(), nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        config[c.key] = c.value;
        config["output_base_name"] = (dir / c.name / "sample").string();
        const ProgramRun r = driver_run(write_config(dir / (std::string(c.name) + ".json"), config));
        const fs::path com_base = dir / c.name / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2";
        const zem::Table com = fs::exists(com_base.string() + ".csv")
                                   ? zem::io::read_data(com_base.string(), "csv").table
                                   : zem::Table();
        if (!c.closing) {
            EXPECT_EQ(r.status, 0) << r.log;
            EXPECT_EQ(pairs_of(com, "exp1"), 6u * 35u);
            EXPECT_EQ(pairs_of(com, "exp2"), 6u * 35u);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(pairs_of(com, "exp1") + pairs_of(com, "exp2"), 0u);
        EXPECT_NE(r.out.find(std::string(c.closing)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("; first cause: " + c.cause), std::string::npos) << r.out;
        EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 0u);
    }
}

// The collocation's time-series charts, and with them the statistics
// table, are made for every time average but "mean", and for none with
// "mod_tavg" model data: a run is not failed for the table it does not
// make. (The station step extracts no model series for "mod_tavg", so such
// a run has no experiment to collocate, which its closing lines say.)
TEST(RunOutcome, StatisticsTableAskedOnlyOfTheAveragesThatMakeOne) {
    const fs::path dir = zem_test::scratch_dir("outcome_mean");
    const Value base = small_archive(dir / "archive");
    const std::string no_table = "No statistics table was written";
    const struct {
        const char* name;
        const char* time_average;
        const char* mod_type;
        int status;
        std::vector<std::string> tables;  // statistics tables, by time average
    } cases[] = {
        {"mean", "mean", "mod", 0, {}},
        {"daily_and_mean", "daily,mean", "mod", 0, {"daily"}},
        {"mod_tavg", "daily", "mod_tavg", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        config["time_average"] = c.time_average;
        config["mod_type"] = c.mod_type;
        config["output_base_name"] = (dir / c.name / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find(no_table), std::string::npos) << r.out;
        std::vector<std::string> tables;
        for (const char* tavg : {"daily", "mean"}) {
            const std::string com = (dir / c.name / "sample_ifs_ebas_EU_O3_20240101-20240204_").string() + tavg +
                                    "_ebas_exp1_exp2";
            if (fs::exists(com + "_stats.csv")) tables.push_back(tavg);
            if (c.status == 0 && std::string(c.time_average).find(tavg) != std::string::npos) {
                const zem::Table t = zem::io::read_data(com, "csv").table;
                EXPECT_GT(pairs_of(t, "exp1"), 0u) << tavg;
                EXPECT_GT(pairs_of(t, "exp2"), 0u) << tavg;
            }
        }
        EXPECT_EQ(tables, c.tables);
        if (c.status == 0) {
            EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 1u);
        }
    }
}

// An input that is not there is refused before the run starts, in one line
// naming the key and the path: before, it was a warning, and the run went
// on to fail later (a mistyped station file after a grid-point extraction
// of every model grid point). A CSV station file is read at the start: a
// missing column is named there, once, instead of failing every source's
// station step.
TEST(RunOutcome, MissingInputPathsAreRefusedAtTheStart) {
    const fs::path dir = zem_test::scratch_dir("outcome_missing_paths");
    const Value base = small_archive(dir / "archive");
    const std::string missing = (dir / "archive" / "nothing").string();
    const std::string folder = (dir / "archive" / "mod").string();
    const std::string file = base["station_file"].get<std::string>();
    const std::string no_latitude = (dir / "archive" / "no_latitude.csv").string();
    std::ofstream(no_latitude) << "Site ID,Site Name,Lat,Longitude,Altitude (m)\nA,a,45,10,1\n";
    const struct {
        const char* name;
        const char* key;
        std::string value;
        std::string refusal;
    } cases[] = {
        {"obs_path", "obs_path", missing, "Configuration key 'obs_path' names no folder: " + missing},
        {"mod_path", "mod_path", missing, "Configuration key 'mod_path' names no folder: " + missing},
        {"mod_path_file", "mod_path", file, "Configuration key 'mod_path' names a file, not a folder: " + file},
        {"station_file", "station_file", missing, "Configuration key 'station_file' names no file: " + missing},
        {"station_file_folder", "station_file", folder,
         "Configuration key 'station_file' names a folder, not a file: " + folder},
        {"station_file_column", "station_file", no_latitude,
         "Configuration key 'station_file': Station file " + no_latitude + " has no column 'Latitude' (a station "
         "file has the columns Site ID, Site Name, Latitude, Longitude, Altitude (m), in a header line such as "
         "\"# Site ID, Site Name, Latitude, Longitude, Altitude (m)\"; its header holds 'Site ID', 'Site Name', "
         "'Lat', 'Longitude', 'Altitude (m)')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        config[c.key] = c.value;
        config["output_base_name"] = (dir / c.name / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "zem-py: error: " + c.refusal + "\n");
        EXPECT_FALSE(fs::exists(dir / c.name)) << "the run started";
    }
    // Inputs a run does not read are not looked for.
    Value config = base;
    config["use_obs"] = false;
    config["use_collocation"] = false;
    config["processing_steps"] = "surface_map";
    config["obs_path"] = missing;
    config["output_base_name"] = (dir / "no_obs" / "sample").string();
    const ProgramRun r = zem_py(write_config(dir / "no_obs.json", config));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(dir / "no_obs" / "sample.log"));
}

// A second run into the output folder of a run that wrote its pair tables,
// which makes no model matched record of an experiment (a station radius
// that meets no grid point, an experiment whose values are all missing):
// the pair table of that experiment is not made again from the matched
// files the first run left. The log names the table with its cause, the
// closing list holds none of it, and the run ends with status 1. The same
// whether the model files are read file by file or all at once.
TEST(RunOutcome, PairTablesOfAnEarlierRunAreNotRebuilt) {
    const fs::path dir = zem_test::scratch_dir("outcome_earlier_pair_tables");
    const struct {
        const char* name;
        void (*change)(const fs::path& archive, Value& config);
        std::vector<std::string> unpaired;  // experiments without a pair table
    } cases[] = {
        {"radius_meets_no_grid_point", [](const fs::path&, Value& c) { c["station_radius_deg"] = 1e-6; },
         {"exp1", "exp2"}},
        {"experiment_all_missing", [](const fs::path& a, Value&) { blank_experiment(a, "exp1"); }, {"exp1"}},
    };
    for (const bool file_by_file : {true, false}) {
        for (const auto& c : cases) {
            const std::string name = std::string(c.name) + (file_by_file ? "_file_by_file" : "_at_once");
            SCOPED_TRACE(name);
            const fs::path archive = dir / name;
            Value config = small_archive(archive);
            config["save_matched_data"] = true;
            if (!file_by_file) config["use_uniform_time_grid"] = true;
            const fs::path out = output_dir(config);
            const auto pair_table = [&](const std::string& exp) {
                return (out / ("sample_EU_O3_daily_obs_mod_" + exp + ".csv")).string();
            };
            const ProgramRun first = zem_py(write_config(dir / (name + "_first.json"), config));
            ASSERT_EQ(first.status, 0) << first.log;
            for (const char* exp : {"exp1", "exp2"}) ASSERT_TRUE(fs::exists(pair_table(exp))) << exp;

            c.change(archive, config);
            const std::size_t logged_before = fs::file_size(out / "sample.log");
            std::vector<std::string> before;
            for (const auto& exp : c.unpaired) before.push_back(zem_test::read_file(pair_table(exp)));
            const ProgramRun again = zem_py(write_config(dir / (name + "_again.json"), config));
            const std::string log = again.log.substr(logged_before);
            EXPECT_EQ(again.status, 1) << again.out;
            EXPECT_EQ(count_lines_with(log, "Evaluation finished"), 0u);
            for (std::size_t i = 0; i < c.unpaired.size(); ++i) {
                const std::string table = pair_table(c.unpaired[i]);
                SCOPED_TRACE(table);
                EXPECT_EQ(count_lines_with(again.out, table), 0u) << again.out;
                EXPECT_EQ(count_lines_with(log, "Pair table " + table + " not written: "), 1u) << log;
                EXPECT_EQ(zem_test::read_file(table), before[i]);
            }
            if (c.unpaired.size() == 1) {  // the other experiment's table is this run's
                EXPECT_EQ(count_lines_with(again.out, pair_table("exp2")), 1u) << again.out;
            }
        }
    }
}

// While a run holds its output base, a second run into that base is refused
// at its start, in one line and with status 1, and writes nothing there (not
// even to the log); a run into another base goes on as usual. The base is
// free again when the holder has gone.
TEST(RunOutcome, ASecondRunIntoAHeldOutputBaseIsRefused) {
    const fs::path dir = zem_test::scratch_dir("outcome_held_output_base");
    const Value config = small_archive(dir / "archive");
    const fs::path out = output_dir(config);
    const std::string base = config["output_base_name"].get<std::string>();
    const fs::path config_path = write_config(dir / "run.json", config);
    Value other = config;
    other["output_base_name"] = (dir / "other" / "sample").string();
    const fs::path other_path = write_config(dir / "other.json", other);

    fs::create_directories(out);
    std::optional<zem::FileLock> holder = zem::FileLock::try_lock(base + ".lock");
    ASSERT_TRUE(holder);
    const zem_test::ProgramRun refused = zem_test::zem_py({config_path.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zem-py: error: RuntimeError: another run is writing to the output base " + base +
                               " (it holds " + base + ".lock); this run is refused: start it when that run has "
                               "ended, or give it another output_base_name\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "only the lock file";

    const ProgramRun elsewhere = zem_py(other_path);
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.out;
    EXPECT_FALSE(fs::exists(dir / "other" / "sample.lock")) << "the lock file goes with its run";

    holder.reset();
    const ProgramRun after = zem_py(config_path);
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_FALSE(fs::exists(base + ".lock"));
}

namespace {

// An output whose first write raises `signo` and never returns: the signal
// comes while the run lists its outputs, with its work done and the output
// base still held.
class SignalOnFirstWrite : public std::streambuf {
public:
    explicit SignalOnFirstWrite(int signo) : signo_(signo) {}

protected:
    int_type overflow(int_type c) override {
        interrupt();
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        interrupt();
        return n;
    }

private:
    [[noreturn]] void interrupt() {
        std::raise(signo_);
        for (;;) ::pause();
    }
    int signo_;
};

// zem-py on `config_path`, interrupted by `signo` as it lists its outputs.
[[noreturn]] void interrupted_run(const fs::path& config_path, int signo) {
    zem::interrupts::watch();
    SignalOnFirstWrite signal_on_write(signo);
    std::ostream out(&signal_on_write);
    std::ostringstream err;
    std::string program = "zem-py", arg = config_path.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    zem::driver::run_zem_py(2, argv, out, err);
    std::_Exit(0);
}

}  // namespace

// A run ended by SIGINT or SIGTERM leaves no lock file in its output folder,
// as a run that ends normally leaves none, and the next run into the base
// goes ahead.
TEST(RunOutcomeDeathTest, AnInterruptedRunRemovesItsLockFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signo);
        const fs::path dir = zem_test::scratch_dir(fmt::format("outcome_interrupted_lock_{}", signo));
        const Value config = small_archive(dir / "archive");
        const std::string base = config["output_base_name"].get<std::string>();
        const fs::path config_path = write_config(dir / "run.json", config);
        EXPECT_EXIT(interrupted_run(config_path, signo), ::testing::ExitedWithCode(128 + signo), "");
        EXPECT_NE(zem_test::read_file(base + ".log").find("Run interrupted by"), std::string::npos);
        EXPECT_FALSE(fs::exists(base + ".lock"));
        const ProgramRun next = zem_py(config_path);
        EXPECT_EQ(next.status, 0) << next.out;
    }
}

// A chart step that could not draw one experiment's chart has failed for
// that experiment: the other experiments' charts are drawn, the run ends
// with status 1, and the closing lines name the step and the experiment.
// More generally, no run that logs an error line ends with status 0.
TEST(RunOutcome, ChartRefusedForOneExperimentFailsItsStep) {
    const fs::path dir = zem_test::scratch_dir("outcome_chart_refused");
    const Value base = small_archive(dir / "archive");
    const struct {
        const char* name;
        const char* start;
        const char* end;
        const char* steps;
        void (*change)(const fs::path& archive);
        std::vector<std::string> closing;  // lines of the closing report
        std::vector<std::string> drawn;    // endings of charts of exp1 that are drawn all the same
    } cases[] = {
        // exp2's February comes as a GRIB file (of every level), read at its
        // near-surface level alone: no section or burden of it, and the
        // closing lines say why.
        {"single_level_month", "2024-02-01", "2024-02-04", "burden,zonal,meridional", nullptr,
         {"  process_burden_plot: Skipping burden_map of experiment exp2 for O3: GRIB files are read at their "
          "near-surface level alone, and its field comes from one (exp2_20240201-20240204_go3.grib)",
          "  process_zonal_plot: Skipping zonal_map of experiment exp2 for O3: GRIB files are read at their "
          "near-surface level alone, and its field comes from one (exp2_20240201-20240204_go3.grib)",
          "  process_meridional_plot: Skipping meridional_map of experiment exp2 for O3: GRIB files are read at "
          "their near-surface level alone, and its field comes from one (exp2_20240201-20240204_go3.grib)"},
         {"sample_exp1_map_O3_EU_daily_20240201-20240204_burden.png",
          "sample_exp1_zonal_O3_EU_daily_20240201-20240204.png",
          "sample_exp1_map_O3_EU_daily_20240201-20240204_meridional.png"}},
        // A fill value left in exp2's latitudes: its file is refused as
        // damaged where it is read, and so no map of its field is drawn.
        {"bad_latitude", "2024-01-01", "2024-01-31", "collocation_map",
         [](const fs::path& archive) {
             const fs::path file = archive / "mod" / "exp2" / "exp2_20240101-20240131_go3.nc";
             zem::Dataset ds = zem::open_netcdf(file.string(), false);
             std::vector<double> lat = ds.index("lat").to_doubles();
             lat.back() = 1e7;
             ds.set_coord("lat", zem::Variable("lat", lat, ds["lat"].attrs));
             zem::write_netcdf(ds, file.string());
         },
         {"  load_model_data (exp2): No usable model files of experiment 'exp2' for variable 'go3' under ",
          "1 file read, all dropped: 1 failed to load; first: exp2_20240101-20240131_go3.nc: its latitudes 'lat' "
          "hold 1e+07 at point 20 of 20, beyond a pole: a grid whose rows leave the globe is damaged"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / "archive";
        if (c.change) c.change(archive);
        Value config = base;
        config["start_date"] = c.start;
        config["end_date"] = c.end;
        config["processing_steps"] = c.steps;
        config["output_base_name"] = (dir / c.name / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("The run finished with failed steps ("), std::string::npos) << r.out;
        for (const auto& line : c.closing) EXPECT_EQ(count_lines_with(r.out, line), 1u) << r.out;
        for (const auto& chart : c.drawn) EXPECT_TRUE(fs::exists(dir / c.name / chart)) << chart;
        EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 0u);
    }
}

// A model file whose field is whole but which also defines a large
// variable it never wrote is read for its field: the variable no step reads
// is left out with a warning, and the experiment is evaluated.
TEST(RunOutcome, AnUnwrittenVariableNoStepReadsLosesNoExperiment) {
    const fs::path dir = zem_test::scratch_dir("outcome_unwritten_variable");
    const fs::path archive = dir / "archive";
    const Value config = small_archive(archive);
    add_unwritten_variable(archive, "exp1");
    const ProgramRun r = zem_py(write_config(dir / "run.json", config));
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string com = (fs::path(output_dir(config)) /
                             "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2").string();
    const zem::Table t = fs::exists(com + ".csv") ? zem::io::read_data(com, "csv").table : zem::Table();
    EXPECT_EQ(pairs_of(t, "exp1"), 6u * 35u);
    EXPECT_EQ(pairs_of(t, "exp2"), 6u * 35u);
    EXPECT_GT(count_lines_with(r.log, "a variable that is not read is left out: variable 'spare' stores 0 of its "
                                      "25000000 values"),
              0u)
        << r.log;
}

// A period that runs past the data is said once, naming the last time found
// in the observations and in each experiment; a period within the data
// says nothing of it.
TEST(RunOutcome, APeriodPastTheDataIsWarnedOnce) {
    const fs::path dir = zem_test::scratch_dir("outcome_period_past_data");
    const Value base = small_archive(dir / "archive");
    const struct {
        const char* end;
        bool warned;
    } cases[] = {{"2024-02-20", true}, {"2024-02-04", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        Value config = base;
        config["end_date"] = c.end;
        config["output_base_name"] = (dir / c.end / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.end) + ".json"), config));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string line = std::string("The period runs to ") + c.end + ", past the data read; the last time found: ";
        ASSERT_EQ(count_lines_with(r.log, line), c.warned ? 1u : 0u) << r.log;
        if (!c.warned) continue;
        std::string warning = r.log.substr(r.log.find(line));
        warning = warning.substr(0, warning.find('\n'));
        for (const char* source : {"observations 2024-02-04", "exp1 2024-02-04", "exp2 2024-02-04"}) {
            EXPECT_NE(warning.find(source), std::string::npos) << warning;
        }
    }
}

// A model or observation file found for the period that the run could not
// use (a model file without the run's variable, a file cut short) fails
// its source's step: the other files are read and the statistics table is
// made, the run ends with status 1, and the closing lines name the file,
// why it was not used and the days it leaves uncovered, whether the model
// files are read one by one or all at once. A file named by the period's
// dates, read in place of the month files, that cannot be used is
// followed by them: they give every value, and it leaves no day
// uncovered. An observation file whose
// ozone is whole beside a large variable it never wrote is read, and one
// that does not hold ozone (a station network day without it) is no error.
TEST(RunOutcome, AFileFoundAndNotUsedFailsItsSourceNamingIt) {
    const fs::path dir = zem_test::scratch_dir("outcome_file_not_used");
    const std::string exp1_february = "exp1_20240201-20240204_go3.nc";
    const std::string obs_day = "ebas_ozone_20240105.nc";
    const auto model_file = [&](const fs::path& a) { return a / "mod" / "exp1" / exp1_february; };
    // A copy of February's file named by the period's dates, spoilt.
    const std::string exp1_period = "exp1_20240101-20240204_go3.nc";
    const auto period_file = [&](const fs::path& a, void (*spoil)(const fs::path&)) {
        const fs::path file = a / "mod" / "exp1" / exp1_period;
        fs::copy_file(model_file(a), file);
        spoil(file);
    };
    const auto no_step = [](const fs::path& f) { keep_model_steps(f, [](double) { return false; }); };
    const auto obs_file = [&](const fs::path& a) { return a / "obs" / "ebas" / "latest" / "2024" / obs_day; };
    const struct {
        const char* name;
        std::function<void(const fs::path& archive)> change;
        bool at_once;                     // the model files read all at once
        std::vector<std::string> closing;  // parts of one closing line; none: the run ends with 0
        std::size_t exp1_pairs, exp2_pairs;
        const char* step = "load_model_data (exp1)";  // the failed step
    } cases[] = {
        {"model_file_without_the_variable", [&](const fs::path& a) { rename_variable(model_file(a), "go3", "xo3"); },
         false, {exp1_february, "does not hold the variable 'go3'", "2024-02-01 to 2024-02-04 uncovered"},
         6u * 31u, 6u * 35u},
        {"model_file_without_the_variable_at_once",
         [&](const fs::path& a) { rename_variable(model_file(a), "go3", "xo3"); }, true,
         {exp1_february, "does not hold the variable 'go3'", "2024-02-01 to 2024-02-04 uncovered"}, 6u * 31u,
         6u * 35u},
        {"model_file_cut_short", [&](const fs::path& a) { cut_to_half(model_file(a)); }, false,
         {exp1_february, "failed to load", "2024-02-01 to 2024-02-04 uncovered"}, 6u * 31u, 6u * 35u},
        {"model_file_cut_short_at_once", [&](const fs::path& a) { cut_to_half(model_file(a)); }, true,
         {exp1_february, "failed to load", "2024-02-01 to 2024-02-04 uncovered"}, 6u * 31u, 6u * 35u},
        {"model_file_with_no_time_step",
         [&](const fs::path& a) { keep_model_steps(model_file(a), [](double) { return false; }); }, false,
         {exp1_february, "holds no time step", "2024-02-01 to 2024-02-04 uncovered"}, 6u * 31u, 6u * 35u},
        {"model_file_with_no_time_step_at_once",
         [&](const fs::path& a) { keep_model_steps(model_file(a), [](double) { return false; }); }, true,
         {exp1_february, "holds no time step", "2024-02-01 to 2024-02-04 uncovered"}, 6u * 31u, 6u * 35u},
        // A file beside it gives 2 and 3 February: the days left are those no other file gives.
        {"model_file_cut_short_beside_a_file_of_two_of_its_days",
         [&](const fs::path& a) {
             const fs::path two_days = a / "mod" / "exp1" / "exp1_20240202-20240203_go3.nc";
             fs::copy_file(model_file(a), two_days);
             keep_model_steps(two_days, [](double h) { return h >= 32 * 24 && h < 34 * 24; });
             cut_to_half(model_file(a));
         },
         false, {exp1_february, "failed to load", "; 2024-02-01, 2024-02-04 uncovered"}, 6u * 33u, 6u * 35u},
        {"period_file_with_no_time_step", [&](const fs::path& a) { period_file(a, no_step); }, false,
         {exp1_period, "holds no time step; no day uncovered"}, 6u * 35u, 6u * 35u},
        {"period_file_with_no_time_step_at_once", [&](const fs::path& a) { period_file(a, no_step); }, true,
         {exp1_period, "holds no time step; no day uncovered"}, 6u * 35u, 6u * 35u},
        {"period_file_cut_short", [&](const fs::path& a) { period_file(a, cut_to_half); }, false,
         {exp1_period, "failed to load", "; no day uncovered"}, 6u * 35u, 6u * 35u},
        {"period_file_cut_short_at_once", [&](const fs::path& a) { period_file(a, cut_to_half); }, true,
         {exp1_period, "failed to load", "; no day uncovered"}, 6u * 35u, 6u * 35u},
        {"observation_file_cut_short", [&](const fs::path& a) { cut_to_half(obs_file(a)); }, false,
         {obs_day, "failed to load", "2024-01-05 uncovered"}, 6u * 34u, 6u * 34u, "load_observations"},
        {"observation_file_with_an_unwritten_variable",
         [&](const fs::path& a) { define_unwritten_variable(obs_file(a), 6000, 5000); }, false, {}, 6u * 35u,
         6u * 35u},
        {"observation_file_without_ozone", [&](const fs::path& a) { rename_variable(obs_file(a), "ozone", "no2"); },
         false, {}, 6u * 34u, 6u * 34u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        Value config = small_archive(archive);
        c.change(archive);
        config["use_uniform_time_grid"] = c.at_once;
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        const std::string com =
            (fs::path(output_dir(config)) / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2").string();
        const zem::Table t = fs::exists(com + ".csv") ? zem::io::read_data(com, "csv").table : zem::Table();
        EXPECT_EQ(pairs_of(t, "exp1"), c.exp1_pairs);
        EXPECT_EQ(pairs_of(t, "exp2"), c.exp2_pairs);
        EXPECT_TRUE(fs::exists(com + "_stats.csv"));
        if (c.closing.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 1u) << r.log;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("The run finished with failed steps (" + std::string(c.step) + ")"), std::string::npos)
            << r.out;
        const std::size_t listed = r.out.find("\nFiles found for the period and not used (1):\n");
        ASSERT_NE(listed, std::string::npos) << r.out;
        EXPECT_TRUE(a_line_holds(r.out.substr(listed), c.closing)) << r.out;
        EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 0u);
    }
}

// An experiment without data for days inside the period (three days of its
// January file missing) is scored on fewer days than the other: one warning
// says so, naming the first and last missing time and the number of days,
// whether its files are read one by one or all at once; the sources that
// cover the period say nothing.
TEST(RunOutcome, DaysAnExperimentLacksInsideThePeriodAreWarnedOnce) {
    const fs::path dir = zem_test::scratch_dir("outcome_days_missing");
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once);
        const fs::path archive = dir / (at_once ? "at_once" : "one_by_one") / "archive";
        Value config = small_archive(archive);
        config["use_uniform_time_grid"] = at_once;
        // 2024-01-10 00:00 to 2024-01-12 18:00 (the tiny archive's model step is 6 hours).
        keep_model_steps(archive / "mod" / "exp1" / "exp1_20240101-20240131_go3.nc",
                         [](double h) { return h < 9 * 24 || h >= 12 * 24; });
        const ProgramRun r = zem_py(write_config(archive.parent_path() / "run.json", config));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_lines_with(r.log, "No data of experiment exp1 for 3 days inside the period: "
                                          "2024-01-10 00:00 to 2024-01-12 18:00"),
                  1u)
            << r.log;
        EXPECT_EQ(count_lines_with(r.log, "inside the period"), 1u) << r.log;
        const std::string com =
            (fs::path(output_dir(config)) / "sample_ifs_ebas_EU_O3_20240101-20240204_daily_ebas_exp1_exp2").string();
        const zem::Table t = zem::io::read_data(com, "csv").table;
        EXPECT_EQ(pairs_of(t, "exp1"), 6u * 32u);
        EXPECT_EQ(pairs_of(t, "exp2"), 6u * 35u);
    }
}

// Hourly model times stored as float64 days since 1900 (as several models
// and archives write them) meet the observations' hours as the same times
// stored as whole hours do: every collocated row of exp1 at the raw times
// pairs as exp2's do, whether the files are read one by one or all at once
// on a uniform time grid.
TEST(RunOutcome, ModelTimesStoredAsFloatDaysMeetTheObservations) {
    const fs::path dir = zem_test::scratch_dir("outcome_float_days");
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once);
        const fs::path archive = dir / (at_once ? "at_once" : "one_by_one") / "archive";
        Value config = small_archive(archive, 1);
        config["time_average"] = "raw";
        config["use_uniform_time_grid"] = at_once;
        for (const auto& entry : fs::directory_iterator(archive / "mod" / "exp1")) {
            zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
            // Hours since 2024-01-01 as days since 1900-01-01 (45,290 days before).
            std::vector<double> days = ds["time"].to_doubles();
            for (double& d : days) d = (45290.0 * 24.0 + d) / 24.0;
            zem::Value attrs = ds["time"].attrs;
            attrs["units"] = "days since 1900-01-01 00:00:00";
            ds.set_coord("time", zem::Variable("time", days, attrs));
            zem::write_netcdf(ds, entry.path().string());
        }
        const ProgramRun r = zem_py(write_config(archive.parent_path() / "run.json", config));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string com =
            (fs::path(output_dir(config)) / "sample_ifs_ebas_EU_O3_20240101-20240204_raw_ebas_exp1_exp2").string();
        const zem::Table t = zem::io::read_data(com, "csv").table;
        EXPECT_GT(pairs_of(t, "exp2"), 0u);
        EXPECT_EQ(pairs_of(t, "exp1"), pairs_of(t, "exp2"));
        EXPECT_EQ(t.num_rows(), 6u * 35u * 24u);
    }
}

// An hourly "raw" run pairs the same hours whether the model's or the
// observations' times are stored as float32 days, as doubles printed with
// ten decimals (as model chains write them), as hours or as seconds, the
// other side keeping the archive's whole hours: two stations over two days,
// every observation hour meeting exp1's hourly step, 2 x 48 = 96 pairs, each
// at a whole hour and holding the value written for its station and hour.
TEST(RunOutcome, TimesStoredAsFloatDaysDecimalsHoursOrSecondsGiveTheSamePairs) {
    const fs::path dir = zem_test::scratch_dir("outcome_time_forms");
    const zem::Timestamp start = *zem::make_timestamp(2024, 1, 1, 0, 0, 0);
    struct Form {
        const char* name;
        const char* units;
        double per_hour;
        bool float32;
        bool ten_decimals;
    };
    const Form forms[] = {
        {"float32_days", "days since 2024-01-01", 1.0 / 24.0, true, false},
        {"decimal_days", "days since 2024-01-01 00:00:00", 1.0 / 24.0, false, true},
        {"hours", "hours since 2024-01-01", 1.0, false, false},
        {"seconds", "seconds since 2024-01-01 00:00:00", 3600.0, false, false},
    };
    for (const Form& form : forms) {
        for (const std::string side : {"obs", "model"}) {
            SCOPED_TRACE(std::string(form.name) + " " + side);
            const fs::path base = dir / form.name / side;
            const fs::path archive = base / "archive";
            auto size = zem::sample_archive::archive_size("tiny");
            size.stations = 2;
            size.days = 2;
            size.model_step_hours = 1;
            Value config = Value::parse(zem_test::read_file(
                zem::sample_archive::write_sample_archive({.dir = archive.string(), .size = size})));
            config["experiments"] = "exp1";
            config["exp_labels"] = "Base";
            config["time_average"] = "raw";
            config["save_matched_data"] = false;
            config["processing_steps"] = "";
            config["show_station_map"] = false;
            config["show_station_timeseries_obs"] = false;
            config["show_stations"] = false;
            std::vector<fs::path> files;
            for (const auto& e : fs::recursive_directory_iterator(archive)) {
                const std::string p = e.path().string();
                if (e.path().extension() == ".nc" &&
                    (p.find("/obs/ebas/") != std::string::npos || p.find("/exp1/") != std::string::npos))
                    files.push_back(e.path());
            }
            ASSERT_EQ(files.size(), 3u);  // two days of observations, one model file
            // The value written for each station and hour ("2024-01-01 05").
            std::map<std::pair<std::string, std::string>, double> written;
            for (const fs::path& f : files) {
                const bool obs = fs::relative(f, archive).string().rfind("obs/", 0) == 0;
                const zem::Dataset decoded = zem::open_netcdf(f.string(), true);
                zem::Dataset ds = zem::open_netcdf(f.string(), false);
                const auto& times = decoded["time"].values<zem::OptTime>();
                if (obs) {
                    zem::Variable o3 = ds["ozone"];
                    ASSERT_EQ(o3.dims(), (std::vector<std::string>{"station", "time"}));
                    std::vector<float> v(o3.size());
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        v[i] = 20.0f + static_cast<float>(i % 7);
                        const std::size_t s = i / times.size(), h = i % times.size();
                        written[{ds["site_id"].string_at(s), zem::format_timestamp(*times[h]).substr(0, 13)}] = v[i];
                    }
                    o3.set_data(std::move(v));
                    ds.set_data_var("ozone", std::move(o3));
                }
                if (obs != (side == "obs")) {
                    zem::write_netcdf(ds, f.string());
                    continue;
                }
                std::vector<double> values;
                for (const auto& t : times) {
                    const double h = static_cast<double>((*t - start) / std::chrono::hours(1));
                    values.push_back(form.ten_decimals ? std::stod(fmt::format("{:.10f}", h * form.per_hour))
                                                       : h * form.per_hour);
                }
                Value attrs = ds["time"].attrs;
                attrs["units"] = form.units;
                if (form.float32) {
                    ds.set_coord("time", zem::Variable("time", std::vector<float>(values.begin(), values.end()), attrs));
                } else {
                    ds.set_coord("time", zem::Variable("time", values, attrs));
                }
                zem::write_netcdf(ds, f.string());
            }
            ASSERT_EQ(written.size(), 96u);
            config["output_base_name"] = (base / "out" / "sample").string();
            fs::create_directories(base / "out");
            const ProgramRun r = zem_py(write_config(base / "run.json", config));
            EXPECT_EQ(r.status, 0) << r.out;
            std::optional<fs::path> com;
            for (const auto& e : fs::directory_iterator(base / "out")) {
                if (e.path().filename().string().ends_with("_raw_ebas_exp1.csv")) com = e.path();
            }
            ASSERT_TRUE(com) << r.log;
            const zem::Table t = zem::io::read_data((com->parent_path() / com->stem()).string(), "csv").table;
            EXPECT_EQ(pairs_of(t, "exp1"), 96u) << r.log;
            // The observations come in ppb: each pair's value is the one
            // written for its station and hour times one factor.
            const std::vector<double> obs = t["O3_obs"].to_doubles();
            std::size_t right = 0;
            std::optional<double> factor;
            for (std::size_t i = 0; i < t.num_rows(); ++i) {
                const std::string time = t["time"].text(i);
                const auto it = written.find({t["site_id"].text(i), time.substr(0, 13)});
                if (it == written.end() || time.substr(13) != ":00:00" || std::isnan(obs[i])) continue;
                if (!factor) factor = obs[i] / it->second;
                right += std::fabs(obs[i] - *factor * it->second) < 1e-9 * obs[i];
            }
            EXPECT_EQ(right, 96u);
            EXPECT_EQ(count_lines_with(r.log, "WARNING"), 0u) << r.log;
        }
    }
}

// A period that starts before the data is said once, naming the first time
// found in the observations and in each experiment; a period within the
// data says nothing of it.
TEST(RunOutcome, APeriodBeforeTheDataIsWarnedOnce) {
    const fs::path dir = zem_test::scratch_dir("outcome_period_before_data");
    const Value base = small_archive(dir / "archive");
    const struct {
        const char* start;
        bool warned;
    } cases[] = {{"2023-12-25", true}, {"2024-01-01", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        Value config = base;
        config["start_date"] = c.start;
        config["output_base_name"] = (dir / c.start / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.start) + ".json"), config));
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string line =
            std::string("The period starts on ") + c.start + ", before the data read; the first time found: ";
        ASSERT_EQ(count_lines_with(r.log, line), c.warned ? 1u : 0u) << r.log;
        if (!c.warned) continue;
        std::string warning = r.log.substr(r.log.find(line));
        warning = warning.substr(0, warning.find('\n'));
        for (const char* source : {"observations 2024-01-01", "exp1 2024-01-01", "exp2 2024-01-01"}) {
            EXPECT_NE(warning.find(source), std::string::npos) << warning;
        }
    }
}

// A station outside the experiments' regional grid (the sample grid starts
// at 34 N) in a run over the globe is no failure: it gets no model series,
// the others are read and collocated, and one warning per experiment names
// it; the run ends with 0, whether the experiment's files are read one by
// one or all at once. An experiment whose files lack the variable still
// fails its step.
TEST(RunOutcome, AStationOutsideTheModelGridIsWarnedNotFailed) {
    const fs::path dir = zem_test::scratch_dir("outcome_outside_grid");
    const fs::path archive = dir / "archive";
    Value base = small_archive(archive);
    // The first station of the station file moved to 20 N.
    std::string moved;
    {
        std::istringstream in(zem_test::read_file(archive / "stations.csv"));
        std::string text, line;
        for (int n = 0; std::getline(in, line); ++n) {
            if (n == 1) {
                std::vector<std::string> fields;
                std::istringstream cells(line);
                for (std::string f; std::getline(cells, f, ',');) fields.push_back(f);
                ASSERT_EQ(fields.size(), 5u) << line;
                moved = fields[0];
                fields[2] = "20.0";
                line = fields[0] + "," + fields[1] + "," + fields[2] + "," + fields[3] + "," + fields[4];
            }
            text += line + "\n";
        }
        std::ofstream(archive / "stations.csv") << text;
    }
    const struct {
        const char* name;
        bool uniform_grid;        // the experiments' files read all at once
        bool exp1_without_field;  // exp1's files hold no go3
    } cases[] = {{"file_by_file", false, false}, {"all_at_once", true, false}, {"field_missing", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exp1_without_field) {
            for (const auto& entry : fs::directory_iterator(archive / "mod" / "exp1")) {
                if (entry.path().extension() != ".nc") continue;
                zem::Dataset ds = zem::open_netcdf(entry.path().string(), false);
                zem::write_netcdf(std::move(ds).rename({{"go3", "gx3"}}), entry.path().string());
            }
        }
        Value config = base;
        config["use_uniform_time_grid"] = c.uniform_grid;
        config["plot_region"] = "Globe";
        config["output_base_name"] = (dir / c.name / "sample").string();
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        const std::string com = (dir / c.name / "sample_ifs_ebas_Globe_O3_20240101-20240204_daily_ebas_").string();
        for (const std::string exp : {"exp1", "exp2"}) {
            SCOPED_TRACE(exp);
            const bool fails = c.exp1_without_field && exp == "exp1";
            const std::string warning = "1 of 6 station(s) lie outside the model grid of experiment " + exp +
                                        " and get no model series: " + moved;
            EXPECT_EQ(count_lines_with(r.log, warning), fails ? 0u : 1u) << r.log;
            if (fails) continue;
            const std::string table = com + (c.exp1_without_field ? "exp2" : "exp1_exp2");
            const zem::Table t = fs::exists(table + ".csv") ? zem::io::read_data(table, "csv").table : zem::Table();
            EXPECT_EQ(pairs_of(t, exp), 5u * 35u);
        }
        EXPECT_EQ(count_lines_with(r.log, "lies more than one grid step"), 0u) << r.log;
        if (c.exp1_without_field) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("The run finished with failed steps ("), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("(exp1)"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("(exp2)"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count_lines_with(r.log, "ERROR"), 0u) << r.log;
        EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 1u) << r.log;
    }
}

namespace {

// The collocated file of a run (its path without ".csv"), found by its
// experiments; empty when the run wrote none.
std::string collocated_file(const Value& config) {
    const fs::path out = output_dir(config);
    if (!fs::exists(out)) return {};
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with("_daily_" + config["obs_type"].get<std::string>() + "_exp1_exp2.csv")) {
            return (out / e.path().stem()).string();
        }
    }
    return {};
}

// The data rows of a CSV observation file (1-based, after the header) with
// their last cell, the value, replaced.
void set_value_cells(const fs::path& file, const std::vector<std::pair<std::size_t, std::string>>& cells) {
    std::istringstream in(zem_test::read_file(file));
    std::string out;
    std::string line;
    for (std::size_t row = 0; std::getline(in, line); ++row) {
        for (const auto& [r, cell] : cells) {
            if (r == row) line = line.substr(0, line.rfind(',') + 1) + cell;
        }
        out += line + "\n";
    }
    std::ofstream(file, std::ios::binary) << out;
}

// A text file cut inside its last row, as an interrupted copy leaves it: the
// last value stops after its first digit.
void cut_inside_the_last_row(const fs::path& file) {
    const std::string text = zem_test::read_file(file);
    std::ofstream(file, std::ios::binary) << text.substr(0, text.size() - 6);
}

// Whether every observed value of the collocated table is a finite number
// or missing.
bool observations_finite_or_missing(const zem::Table& t) {
    if (!t.has_column("O3_obs")) return false;
    const auto obs = t["O3_obs"].to_doubles();
    return std::all_of(obs.begin(), obs.end(), [](double v) { return std::isnan(v) || std::isfinite(v); });
}

}  // namespace

// A CSV observation file as network exports hold it: value cells that are
// no numbers (a detection limit, a quoted decimal comma, a unit beside the
// number) or not finite cost only themselves, said in one warning naming
// the file, the column, the first such line and its text, whatever `debug`
// says (before, they cost the day of every station, and an exit status that
// depended on `debug`); a file cut inside its last row fails the
// observations' loading step, and the closing lines name it with the day
// it leaves uncovered.
TEST(RunOutcome, CsvObservationCellsWithoutANumberAndCutFiles) {
    const fs::path dir = zem_test::scratch_dir("outcome_csv_observations");
    const std::string day = "castnet_ozone_20240105.csv";
    const auto day_file = [&](const fs::path& a) { return a / "obs" / "castnet" / "latest" / "2024" / day; };
    const auto flags = [&](const fs::path& a) {
        set_value_cells(day_file(a), {{3, "<0.5"}, {30, "\"21,5\""}, {50, "21.5 ppb"}});
    };
    const struct {
        const char* name;
        std::function<void(const fs::path& archive)> change;
        bool debug;
        std::vector<std::string> warning;  // parts of one warning line; none: no such line
        std::vector<std::string> closing;  // parts of one closing line; none: the run ends with 0
        std::size_t pairs;                 // of each experiment
    } cases[] = {
        {"flagged_cells", flags, false, {day, "3 cells of column 'OZONE' (first on line 4: '<0.5')"}, {}, 6u * 35u},
        {"flagged_cells_debug", flags, true, {day, "3 cells of column 'OZONE' (first on line 4: '<0.5')"}, {},
         6u * 35u},
        {"non_finite_values", [&](const fs::path& a) { set_value_cells(day_file(a), {{3, "inf"}, {70, "1e400"}}); },
         false, {day, "2 cells of column 'OZONE' (first on line 4: 'inf')"}, {}, 6u * 35u},
        {"cut_inside_the_last_row", [&](const fs::path& a) { cut_inside_the_last_row(day_file(a)); }, false, {},
         {day, "failed to load: the file ends inside line 145 without a line end", "2024-01-05 uncovered"},
         6u * 34u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        Value config = small_archive(archive);
        config["obs_type"] = "castnet";
        config["debug"] = c.debug;
        c.change(archive);
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        const std::string com = collocated_file(config);
        ASSERT_FALSE(com.empty()) << r.out;
        const zem::Table t = zem::io::read_data(com, "csv").table;
        EXPECT_EQ(pairs_of(t, "exp1"), c.pairs);
        EXPECT_EQ(pairs_of(t, "exp2"), c.pairs);
        EXPECT_TRUE(observations_finite_or_missing(t));
        EXPECT_TRUE(fs::exists(com + "_stats.csv"));
        if (!c.warning.empty()) {
            std::vector<std::string> parts = c.warning;
            parts.push_back("WARNING");
            parts.push_back("values that are not finite numbers are read as missing");
            EXPECT_TRUE(a_line_holds(r.log, parts)) << r.log;
            EXPECT_EQ(count_lines_with(r.log, "values that are not finite numbers are read as missing"), 1u);
        }
        if (c.closing.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(count_lines_with(r.log, "Evaluation finished"), 1u) << r.log;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("The run finished with failed steps (load_observations)"), std::string::npos) << r.out;
        const std::size_t listed = r.out.find("\nFiles found for the period and not used (1):\n");
        ASSERT_NE(listed, std::string::npos) << r.out;
        EXPECT_TRUE(a_line_holds(r.out.substr(listed), c.closing)) << r.out;
    }
}

// An operation on the observation side of var_spec is applied by the GHOST
// loader only, and by it only without a target unit: a network of NetCDF or
// CSV files, or a target unit, leaves it, and one warning says which source
// leaves it and why; an operation applied, or none written, draws none.
TEST(RunOutcome, AnObservationOperationLeftIsNamed) {
    const fs::path dir = zem_test::scratch_dir("outcome_obs_operation");
    const std::string left = "WARNING: The operation '* 2' on O3 in var_spec '";
    const struct {
        const char* name;
        const char* obs_type;
        const char* var_spec;
        std::string warning;  // after "...var_spec '<spec>' is not applied: "; empty: none
    } cases[] = {
        {"netcdf", "ebas", "O3|go3|O3,*,2|ppb",
         "the observations of ebas are read as their files give them (only the loader of GHOST networks applies it)"},
        {"csv", "castnet", "O3|go3|O3,*,2",
         "the observations of castnet are read as their files give them (only the loader of GHOST networks applies "
         "it)"},
        {"ghost_target", "ghost-ebas", "O3|go3|O3,*,2|ppb",
         "with the target unit 'ppb' the observed values are converted from the unit they carry"},
        {"ghost_applied", "ghost-ebas", "O3|go3|O3,*,2", ""},
        {"none", "ebas", "O3|go3|O3|ppb", ""},
    };
    const fs::path archive = dir / "archive";
    const Value base = small_archive(archive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value config = base;
        config["output_base_name"] = (dir / c.name / "sample").string();
        config["obs_type"] = c.obs_type;
        config["var_spec"] = c.var_spec;
        config["end_date"] = "2024-01-31";  // the GHOST month
        const ProgramRun r = driver_run(write_config(dir / (std::string(c.name) + ".json"), config));
        const std::size_t warned = count_lines_with(r.log, left);
        if (c.warning.empty()) {
            EXPECT_EQ(warned, 0u) << r.log;
        } else {
            EXPECT_EQ(warned, 1u) << r.log;
            EXPECT_EQ(count_lines_with(r.log, left + c.var_spec + "' is not applied: " + c.warning), 1u) << r.log;
        }
    }
}

// A GHOST month whose variable is whole beside a large variable it never
// wrote is read for the variable, the other left out with a warning (before,
// the month was refused whole); a month that cannot be read at all fails
// the run with a closing cause that says which file was read and why it was
// not used, never that no observation file was found.
TEST(RunOutcome, AGhostMonthIsReadForItsVariable) {
    const fs::path dir = zem_test::scratch_dir("outcome_ghost_month");
    const auto month_file = [](const fs::path& a) {
        return a / "obs" / "ghost" / "ebas" / "latest" / "202401" / "sconco3_daily.nc";
    };
    const struct {
        const char* name;
        std::function<void(const fs::path& archive)> change;
        std::string said;  // in the log (a warning) or the closing lines
        int status;
    } cases[] = {
        {"unwritten_variable", [&](const fs::path& a) { define_unwritten_variable(month_file(a), 6000, 5000); },
         "a variable that is not read is left out: variable 'spare' stores 0 of its 30000000 values", 0},
        {"cut_short", [&](const fs::path& a) { cut_to_half(month_file(a)); },
         "No usable observation files of 'ghost-ebas' (version 'latest') for 2024-01-01 to 2024-01-31 under ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / c.name / "archive";
        Value config = small_archive(archive);
        config["obs_type"] = "ghost-ebas";
        config["obs_dataset_type"] = "daily";
        config["end_date"] = "2024-01-31";
        c.change(archive);
        const ProgramRun r = zem_py(write_config(dir / (std::string(c.name) + ".json"), config));
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.out.find("No observation files"), std::string::npos) << r.out;
        if (c.status == 0) {
            EXPECT_GT(count_lines_with(r.log, c.said), 0u) << r.log;
            const std::string com = collocated_file(config);
            ASSERT_FALSE(com.empty()) << r.out;
            const zem::Table t = zem::io::read_data(com, "csv").table;
            EXPECT_EQ(pairs_of(t, "exp1"), 6u * 31u);
            continue;
        }
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1 file read, all dropped: 1 failed to load; first: sconco3_daily.nc: "),
                  std::string::npos)
            << r.out;
        // Listed among the files not used with the days of its month.
        const std::size_t listed = r.out.find("\nFiles found for the period and not used (1):\n");
        ASSERT_NE(listed, std::string::npos) << r.out;
        EXPECT_TRUE(a_line_holds(r.out.substr(listed),
                                 {"202401/sconco3_daily.nc", "failed to load", "2024-01-01 to 2024-01-31 uncovered"}))
            << r.out;
    }
}
