// What a run makes of each experiment's files whatever their order and
// overlap: the sections drawn for every experiment that has levels, the
// time mean built on the levels of the files that have them, one valid time
// counted once (the first file's values) on every path, and one pairing of
// experiments and labels for every chart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "figure_checks.hpp"
#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/evaluation/processing.hpp"
#include "zem/evaluation/sample_archive.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/support/io.hpp"
#include "zem_py_run.hpp"

namespace fs = std::filesystem;
using zem::Value;

namespace {

using zem_test::ProgramRun;
using zem_test::zem_py;

// The lines of `text` holding `part`, without their time stamps.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) == std::string::npos) continue;
        const auto end = line.find("] ");
        out.push_back(line.rfind("[", 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
    }
    return out;
}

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
        zem::plot::testing::set_close_observer([&](const zem::plot::FigureRecord& f) { closed.push_back(f); });
        const ProgramRun r = zem_py({run.string()});
        zem::plot::testing::set_close_observer({});
        zem::plot::testing::reset_style();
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
