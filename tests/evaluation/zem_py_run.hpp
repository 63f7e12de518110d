#pragma once
// The evaluation driver run in the test's own process, as the zem-py
// program would run it: a whole run of a configuration, the configuration
// of a run on an archive a test writes itself, and the lines of what a run
// logged.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_helpers.hpp"
#include "zem/base/config.hpp"
#include "zem/base/log.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"

namespace zem_test {

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// zem-py with these arguments; the log is reset afterwards.
inline ProgramRun zem_py(std::vector<std::string> args) {
    args.insert(args.begin(), "zem-py");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const int status = zem::driver::run_zem_py(static_cast<int>(argv.size()), argv.data(), out, err);
    zem::log::testing::reset();
    return {status, out.str(), err.str()};
}

// zem-py as above, with the record of every figure it closes added to
// `closed`; the process-wide plot style is reset afterwards.
inline ProgramRun zem_py(std::vector<std::string> args, std::vector<zem::plot::FigureRecord>& closed) {
    zem::plot::testing::set_close_observer([&](const zem::plot::FigureRecord& f) { closed.push_back(f); });
    ProgramRun r = zem_py(std::move(args));
    zem::plot::testing::set_close_observer({});
    zem::plot::testing::reset_style();
    return r;
}

// The lines of `text` holding `part`, without their time stamps.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(part) == std::string::npos) continue;
        const auto end = line.find("] ");
        out.push_back(line.rfind("[", 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line);
    }
    return out;
}

// How many lines of `text` hold `part`.
inline std::size_t count_lines_with(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

// The number written after `key` in the first line of the log holding
// `line` (a test failure, and NaN, where no such line is).
inline double logged_number(const std::string& log, const std::string& line, const std::string& key) {
    for (const std::string& l : lines_with(log, line)) {
        const auto at = l.find(key);
        if (at != std::string::npos) return std::stod(l.substr(at + key.size()));
    }
    ADD_FAILURE() << "no line with " << line << " and " << key;
    return NAN;
}

// A run configuration (or any JSON file) read and written.
inline zem::Value read_json(const std::filesystem::path& p) { return zem::Value::parse(read_file(p)); }

inline void write_json(const std::filesystem::path& p, const zem::Value& v) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << v.dump(2);
}

// The files of `dir` whose name holds `part` and ends in `ext`, sorted.
inline std::vector<std::filesystem::path> files_matching(const std::filesystem::path& dir, const std::string& part,
                                                         const std::string& ext) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(part) != std::string::npos && e.path().extension() == ext) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A whole run: what zem-py gave, and the run's log.
struct WholeRun : ProgramRun {
    std::string log;
};

// zem-py on `config`, its outputs under `out` (output_base_name
// <out>/<base>, the configuration written beside them as <base>.json).
inline WholeRun whole_run(const std::filesystem::path& out, zem::Value config, const std::string& base = "run") {
    config["output_base_name"] = (out / base).string();
    const std::filesystem::path path = out / (base + ".json");
    write_json(path, config);
    ProgramRun r = zem_py({path.string()});
    return {std::move(r), read_file(out / (base + ".log"))};
}

// The configuration of a run on an archive a test writes itself: the
// observations under <archive>/obs, the experiments under <archive>/mod,
// the stations in <archive>/stations.csv. Experiment exp1 ("Base") of
// model ifs against the ebas network's ozone, compared in ppb as daily
// means over Europe; collocated, drawing the stations' series of the
// comparison alone, with no processing step; tables in CSV, figures at 10
// dpi. `changes` are set over it: the period (start_date and end_date),
// which every run names, and whatever else the run differs in.
inline zem::Value archive_config(const std::filesystem::path& archive, const zem::Value& changes) {
    zem::Value config{{"experiments", "exp1"},
                      {"exp_labels", "Base"},
                      {"var_spec", "O3|go3|O3|ppb"},
                      {"obs_path", (archive / "obs").string()},
                      {"obs_type", "ebas"},
                      {"obs_dataset_version", "latest"},
                      {"mod_path", (archive / "mod").string()},
                      {"model", "ifs"},
                      {"station_file", (archive / "stations.csv").string()},
                      {"plot_region", "EU"},
                      {"time_average", "daily"},
                      {"use_collocation", true},
                      {"show_station_timeseries_com", true},
                      {"show_station_timeseries_obs", false},
                      {"show_station_map", false},
                      {"save_data_format", "csv"},
                      {"processing_steps", ""},
                      {"dpi", 10}};
    for (const auto& [key, value] : changes.items()) config[key] = value;
    return config;
}

}  // namespace zem_test
