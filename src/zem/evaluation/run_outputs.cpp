// The closing lines of an evaluation run: the failed steps, if any, and
// the list of the files it wrote.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/text.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

namespace {

// The files the run wrote under the output base, for the closing summary:
// those of this run only, not what earlier runs left in the folder.
void print_outputs(const RunSettings& s, const std::vector<fs::path>& written, std::ostream& out) {
    const fs::path base(s.output_base);
    const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
    const fs::path folder = fs::absolute(dir).lexically_normal();
    const std::string stem = base.filename().string();
    std::vector<std::string> stats, zonal_stats, collocated, tables, charts;
    std::set<std::string> names;
    for (const auto& target : written) {
        std::error_code ec;
        if (fs::absolute(target).lexically_normal().parent_path() != folder) continue;
        if (!fs::is_regular_file(target, ec)) continue;
        const std::string name = target.filename().string();
        if (!name.starts_with(stem) || !names.insert(name).second) continue;
        const std::string ext = py_lower(target.extension().string());
        const std::string path = (dir / name).string();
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
    out << "\nOutputs under " << folder.string() << ":\n";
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

class FirstWarning::Watch final : public log::Handler {
public:
    Watch() : log::Handler(log::Level::warning), thread_(std::this_thread::get_id()) {}

    // Rules and other lines without a word are not a message of their own.
    void emit(const log::Record& record) override {
        if (std::this_thread::get_id() != thread_ || first_) return;
        const auto& m = record.message;
        if (std::any_of(m.begin(), m.end(), [](unsigned char c) { return std::isalpha(c) != 0; })) {
            first_ = std::string(m);
        }
    }

    std::optional<std::string> first() {
        // emit() runs under the handler's lock; reading after the watched
        // work on the same thread needs none.
        return first_;
    }

private:
    std::thread::id thread_;
    std::optional<std::string> first_;
};

FirstWarning::FirstWarning() : watch_(std::make_shared<Watch>()) {
    log::add_handler(watch_);
}

FirstWarning::~FirstWarning() {
    log::remove_handler(watch_);
}

std::optional<std::string> FirstWarning::message() const {
    return watch_->first();
}

// What the closing lines name as the cause of a run that evaluated nothing:
// a warning of the run's start (an input not found, a model type the
// station step does not read as model data), else the first failure or
// empty step so far, else the collocation's first warning, else the run's
// first warning, else `otherwise`.
std::string EvaluationRun::first_cause(const std::string& otherwise) const {
    if (start_warning_) return *start_warning_;
    if (!steps_.reasons.empty()) return steps_.reasons.front();
    if (collocation_note_) return *collocation_note_;
    return run_warning_->message().value_or(otherwise);
}

int EvaluationRun::finish(std::ostream& out) {
    print_outputs(s_, written_.paths(), out);
    // Keys the run ignored, said again where they are seen: a misspelt key
    // leaves its setting at its default, which the outputs show only
    // quietly.
    if (!s_.unknown_keys.empty()) {
        std::vector<std::string> named;
        for (const auto& key : s_.unknown_keys) named.push_back(unknown_key_text(key));
        out << "\nConfiguration keys ignored, unknown to zem (" << named.size() << "): " << join(named, ", ")
            << "\n";
    }
    int status = 0;
    if (!steps_.failed.empty()) {
        log::error("The run finished with {} failed step(s): {}", steps_.failed.size(),
                   fmt::join(steps_.failed, ", "));
        out << "\nThe run finished with failed steps (" << fmt::format("{}", fmt::join(steps_.failed, ", "))
            << "); see the log " << s_.log_file << "\n";
        for (std::size_t i = 0; i < steps_.failed.size() && i < steps_.causes.size(); ++i) {
            out << "  " << steps_.failed[i] << ": " << steps_.causes[i] << "\n";
        }
        status = 1;
    }
    // The files found for the period that the loading steps could not use
    // (those steps have failed): each with its cause and the days it
    // leaves uncovered.
    if (!unused_files_.empty()) {
        out << "\nFiles found for the period and not used (" << unused_files_.size() << "):\n";
        for (const auto& line : unused_files_) out << "  " << line << "\n";
        status = 1;
    }
    // A collocation that was asked for and made no statistics table (for
    // the averages that make one), or no collocated file, or whose
    // collocated file pairs no experiment with the observations, has not
    // evaluated anything, whatever the steps reported.
    if (collocation_asked()) {
        std::optional<std::string> what;
        std::string cause;
        if (statistics_expected() && !statistics_written_) {
            what = "No statistics table was written although collocation was asked";
            cause = first_cause("the collocation wrote no statistics table");
        } else if (!collocated_) {
            what = "No collocated file was written although collocation was asked";
            cause = first_cause("the collocation wrote no collocated file");
        } else if (unpaired_) {
            what = fmt::format("No experiment has a pair of observed and model values although collocation was "
                               "asked ({})",
                               unpaired_->first);
            cause = unpaired_->second;
        }
        if (what) {
            log::error("{}; first cause: {}", *what, cause);
            out << "\n" << *what << "; first cause: " << cause << "\nSee the log " << s_.log_file << "\n";
            status = 1;
        }
    }
    // An error line logged outside the steps (by the reading of a file
    // ahead of the run, say) still means that the run did less than it was
    // asked: no run that logged an error ends with 0.
    if (status == 0 && error_lines_->count() > 0) {
        const std::string first = error_lines_->first_since(0).value_or("an error line");
        log::error("The run logged {} error line(s); the first: {}", error_lines_->count(), first);
        out << "\nThe run logged " << error_lines_->count() << " error line(s); the first: " << first
            << "\nSee the log " << s_.log_file << "\n";
        status = 1;
    }
    if (status == 0) log::info("Evaluation finished: {}", s_.output_base);
    return status;
}

}  // namespace zem::driver::detail
