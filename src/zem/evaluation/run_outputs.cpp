// The closing lines of an evaluation run: the failed steps, if any, and
// the list of the files it wrote.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

namespace {

// The files the run wrote under the output base, for the closing summary.
void print_outputs(const RunSettings& s, std::ostream& out) {
    const fs::path base(s.output_base);
    const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    const std::string stem = base.filename().string();
    std::vector<std::string> stats, zonal_stats, collocated, tables, charts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(stem)) continue;
        const std::string ext = py_lower(entry.path().extension().string());
        const std::string path = entry.path().string();
        if (ext == ".png" || ext == ".pdf" || ext == ".svg" || ext == ".eps" || ext == ".jpg") {
            charts.push_back(path);
        } else if (name.find("_zonal_stats") != std::string::npos && (ext == ".csv" || ext == ".nc")) {
            zonal_stats.push_back(path);
        } else if (name.find("_stats") != std::string::npos && (ext == ".csv" || ext == ".nc")) {
            stats.push_back(path);
        } else if (ext == ".csv" || ext == ".nc") {
            const bool com = name.find("_" + s.obs_type + "_") != std::string::npos &&
                             name.find(s.model + "_") != std::string::npos && name.find("_mod_") == std::string::npos;
            (com ? collocated : tables).push_back(path);
        }
    }
    for (auto* v : {&stats, &zonal_stats, &collocated, &tables, &charts}) std::sort(v->begin(), v->end());
    out << "\nOutputs under " << fs::absolute(dir).lexically_normal().string() << ":\n";
    auto list = [&](const char* title, const std::vector<std::string>& files) {
        out << "  " << title << ": " << files.size() << "\n";
        for (const auto& f : files) out << "    " << f << "\n";
    };
    list("Statistics tables", stats);
    list("Collocated files", collocated);
    if (!zonal_stats.empty()) list("Zonal statistics", zonal_stats);
    list("Station and matched tables", tables);
    out << "  Charts: " << charts.size() << " image files (" << dir.string() << "/" << stem << "*)\n";
    out << "  Run log: " << s.log_file << "\n";
}

}  // namespace

int EvaluationRun::finish(std::ostream& out) {
    print_outputs(s_, out);
    if (!steps_.failed.empty()) {
        log::error("The run finished with {} failed step(s): {}", steps_.failed.size(),
                   fmt::join(steps_.failed, ", "));
        out << "\nThe run finished with failed steps (" << fmt::format("{}", fmt::join(steps_.failed, ", "))
            << "); see the log " << s_.log_file << "\n";
        return 1;
    }
    log::info("Evaluation finished: {}", s_.output_base);
    return 0;
}

}  // namespace zem::driver::detail
