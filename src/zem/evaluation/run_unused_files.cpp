// The accounting of the files a loading found and did not use: each file
// found for the period that could not be used, reported by the step that
// read it and listed in the run's closing lines, and the error of a source
// that gave no dataset at all, saying how many files were read and why
// each kind was dropped.
#include "zem/evaluation/evaluation_run.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/support/utils.hpp"

namespace zem::driver::detail {

namespace fs = std::filesystem;

namespace {

// "<n> files read, ..." for a loading that kept no file: why the files were
// dropped, by cause, with the first file and its detail.
std::string dropped_text(const loading::DroppedFiles& d, const std::string& region,
                         const std::vector<double>& bounds) {
    const std::string read = fmt::format("{} file{} read", d.read, d.read == 1 ? "" : "s");
    const std::string box =
        bounds.size() == 4 ? fmt::format("{} [{}..{}, {}..{}]", region, bounds[0], bounds[1], bounds[2], bounds[3])
                           : region;
    auto cause_text = [&](const std::string& cause) {
        return cause == loading::kDroppedNoStationInRegion ? "no station inside " + box : cause;
    };
    if (d.causes.size() == 1 && d.causes[0].count == d.read && d.causes[0].cause == loading::kDroppedNoStationInRegion) {
        return fmt::format("{}, none has a station inside {}", read, box);
    }
    std::vector<std::string> counts;
    for (const auto& c : d.causes) counts.push_back(fmt::format("{} {}", c.count, cause_text(c.cause)));
    std::string out = fmt::format("{}, all dropped: {}", read, fmt::join(counts, ", "));
    if (!d.causes.empty()) {
        // The first file in path order, whatever its cause.
        const auto first = std::min_element(d.causes.begin(), d.causes.end(),
                                            [](const auto& a, const auto& b) { return a.first_file < b.first_file; });
        out += "; first: " + fs::path(first->first_file).filename().string();
        if (!first->first_detail.empty()) out += ": " + first->first_detail;
        else if (d.causes.size() > 1) out += " (" + cause_text(first->cause) + ")";
    }
    return out;
}

// Whether a file dropped for `cause` was found for the period and could not
// be used (damaged, or without the variable read), rather than passed over
// for holding nothing of the period or of the region.
bool unusable(const std::string& cause) {
    return cause == loading::kDroppedFailed || cause == loading::kDroppedTimeNotDecoded ||
           cause == loading::kDroppedNoDataVariable || cause == loading::kDroppedNoVariable ||
           cause == loading::kDroppedNoTimeStep;
}

// Why a file was not used, in the words of its cause and detail.
std::string unused_text(const loading::DroppedFiles::File& f) {
    if (f.detail.empty()) return f.cause;
    if (f.cause == loading::kDroppedNoVariable) return f.detail;
    return f.cause + ": " + f.detail;
}

// The first and last day of the month a file's folder is named after
// ("<YYYYMM>", as a GHOST station file's); none for another folder.
std::optional<std::pair<Timestamp, Timestamp>> month_of_folder(const std::string& path) {
    const std::string month = fs::path(path).parent_path().filename().string();
    if (month.size() != 6 || !std::all_of(month.begin(), month.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto first = make_timestamp(std::stoi(month.substr(0, 4)), std::stoi(month.substr(4, 2)), 1);
    if (!first) return std::nullopt;
    const auto next = add_months(*first, 1);
    if (!next) return std::nullopt;
    return std::pair<Timestamp, Timestamp>(*first, *next - std::chrono::days(1));
}

// The days of the period that a file's name says it covers ("2024-02-01 to
// 2024-02-04", or one day), or else its month folder, less the days `given`
// (the steps the source's other files gave) covers (TimesFound::covers: a
// step on the day, or a monthly mean of its month): their stretches, or "no
// day" when the other files give every one; none when neither the name nor
// the folder holds dates.
std::optional<std::string> days_of_file(const std::string& path, const Timestamp& start, const Timestamp& end,
                                        const TimesFound* given) {
    std::optional<std::pair<Timestamp, Timestamp>> dates;
    try {
        dates = utils::extract_date_from_filename(fs::path(path).filename().string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!dates) dates = month_of_folder(path);
    if (!dates) return std::nullopt;
    const auto day_of = [](const Timestamp& t) { return std::chrono::floor<std::chrono::days>(t); };
    const Timestamp first = day_of(std::max(dates->first, start)), last = day_of(std::min(dates->second, end));
    const auto range = [](const Timestamp& a, const Timestamp& b) {
        const std::string from = format_timestamp(a, "%Y-%m-%d"), to = format_timestamp(b, "%Y-%m-%d");
        return from == to ? from : from + " to " + to;
    };
    if (!given) return range(first, last);
    const std::optional<stations::SeriesSteps> step = given->step();
    std::vector<std::string> stretches;
    std::optional<Timestamp> open;
    for (Timestamp day = first; day <= last; day += std::chrono::days(1)) {
        const bool uncovered = !given->covers(day, day + std::chrono::days(1), step);
        if (uncovered && !open) open = day;
        if (!uncovered && open) {
            stretches.push_back(range(*open, day - std::chrono::days(1)));
            open.reset();
        }
    }
    if (open) stretches.push_back(range(*open, last));
    return stretches.empty() ? std::string("no day") : join(stretches, ", ");
}

}  // namespace

// Each file found for the period that could not be used (see unusable), in
// path order: an error line of the step that read it, naming it with its
// cause and the days it leaves uncovered, and a line of the run's closing
// report. `what` names the source's files ("Observation file").
void EvaluationRun::report_unused_files(const std::string& what, const loading::DroppedFiles& dropped,
                                       const TimesFound* given) {
    std::vector<loading::DroppedFiles::File> files;
    for (const auto& f : dropped.files) {
        if (unusable(f.cause)) files.push_back(f);
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
    for (const auto& f : files) {
        const auto days = days_of_file(f.file, s_.start_date, s_.end_date, given);
        const std::string line = fmt::format("{}: {}; {} uncovered", f.file, unused_text(f),
                                             days ? *days : std::string("its days (not in its name)"));
        log::error("{} not used: {}", what, line);
        unused_files_.push_back(line);
    }
}

FileNotFoundError EvaluationRun::no_observation_files(const loading::DroppedFiles& dropped) const {
    // Files that were there but all dropped are not "no files".
    std::string message = fmt::format("No {}observation files of '{}' (version '{}') for {} to {} under {}",
                                      dropped.read > 0 ? "usable " : "", s_.obs_type, s_.obs_version,
                                      format_timestamp(s_.start_date, "%Y-%m-%d"),
                                      format_timestamp(s_.end_date, "%Y-%m-%d"), s_.obs_path);
    if (dropped.read > 0) message += ": " + dropped_text(dropped, s_.region, s_.region_bounds);
    return FileNotFoundError(message);
}

FileNotFoundError EvaluationRun::no_model_files(const std::string& exp, const loading::DroppedFiles* dropped) const {
    const bool read = dropped && dropped->read > 0;
    std::string message = fmt::format("No {}model files of experiment '{}' for variable '{}' under {}",
                                      read ? "usable " : "", exp, s_.model_var,
                                      model_reader::find_experiment_folder(s_.mod_path, exp)
                                          .value_or((fs::path(s_.mod_path) / py_lower(exp)).string()));
    if (read) {
        message += ": " + dropped_text(*dropped, s_.region, s_.region_bounds);
    } else {
        // What the folder holds: the names looked for, and the files whose
        // names are not of that form (a centre's own names) or whose dates
        // miss the period.
        const model_reader::ModelFolderContents c = model_reader::model_folder_contents(model_args(exp, 1));
        const bool tavg = get_bool(config_, "use_tavg", false);
        message += fmt::format(
            ": the file names looked for match '{}'{} (a .nc, .netcdf, .grb, .grib, .grb2 or .csv file, "
            "with the dates it covers in its name, such as '{}_20240101-20240131_{}{}.nc')",
            c.pattern, tavg ? " (use_tavg is true: only time-averaged files are read)" : "", exp, s_.model_var,
            tavg ? "_tavg" : "");
        if (!c.unmatched.empty()) {
            message += fmt::format("; {} file{} there do{} not match, such as '{}'", c.unmatched.size(),
                                   c.unmatched.size() == 1 ? "" : "s", c.unmatched.size() == 1 ? "es" : "",
                                   c.unmatched.front());
        }
        if (!c.matching.empty()) {
            message += fmt::format("; {} file{} there match{} but {} {} to {} (by the dates in {} name{})",
                                   c.matching.size(), c.matching.size() == 1 ? "" : "s",
                                   c.matching.size() == 1 ? "es" : "", c.matching.size() == 1 ? "misses" : "miss",
                                   format_timestamp(s_.start_date, "%Y-%m-%d"),
                                   format_timestamp(s_.end_date, "%Y-%m-%d"), c.matching.size() == 1 ? "its" : "their",
                                   c.matching.size() == 1 ? "" : "s");
        }
    }
    return FileNotFoundError(message);
}

}  // namespace zem::driver::detail
