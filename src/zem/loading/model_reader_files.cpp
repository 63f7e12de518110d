// Which model files a run reads: the experiment's folder below the model
// path, the file names that match the requested kind of output (the
// patterns at the top of model_reader.hpp), the candidates by the dates in
// their names, and the choice among them (select_files).
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/log.hpp"
#include "zem/base/period.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/loading/model_reader_internal.hpp"
#include "zem/support/utils.hpp"

namespace zem::model_reader {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// The `/` of std::filesystem drops `dir` when `name` is an absolute path, so
// find_experiment_folder checks an experiment name with is_single_component before it looks up the
// joined path.
std::string join_path(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The error_code overload makes a path that is missing or cannot be queried count as no folder,
// where the plain overload could throw.
bool is_dir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// ---- file-name patterns -------------------------------------------------------

// A wildcard pattern whose literal parts come from outside text: their
// characters never act as wildcards.
struct Pattern {
    // `text` and `literal` run in parallel, one flag per character, since wildcard_match looks up
    // `literal` by the position in `text`. Append through star() and lit() alone to keep their
    // lengths equal.
    std::string text;
    std::vector<bool> literal;

    Pattern& star() {
        text += '*';
        literal.push_back(false);
        return *this;
    }
    Pattern& lit(std::string_view s) {
        text += s;
        literal.insert(literal.end(), s.size(), true);
        return *this;
    }
};

// The file-name pattern of the requested kind of output.
Pattern file_pattern(const std::string& exp, const std::string& var, bool use_ver0d_mod, bool use_tavg) {
    // For exp1 and go3 the plain pattern is "*exp1_*_go3.*", the time-averaged one
    // "*exp1_*_go3_*.*" and the station one "*exp1_*.*". The plain one needs both underscores, so
    // exp1_go3.nc does not match. `exp` keeps its letter case here, unlike in the folder's name,
    // and matching is case-sensitive.
    Pattern p;
    p.star().lit(exp).lit("_").star();
    // Station output takes precedence over `use_tavg`, and its pattern leaves `var` out
    // altogether.
    if (use_ver0d_mod) {
        p.lit(".").star();
    } else if (use_tavg) {
        p.lit("_").lit(var).lit("_").star().lit(".").star();
    } else {
        p.lit("_").lit(var).lit(".").star();
    }
    return p;
}

// Entries of `dir` whose names match, joined with `dir`, sorted by plain
// character order. A folder that cannot be listed gives nothing.
std::vector<std::string> list_matching(const std::string& dir, const Pattern& pattern) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // An error while stepping ends the loop without an exception, and the names gathered until
    // then are kept.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (wildcard_match(name, pattern.text, pattern.literal)) out.push_back(join_path(dir, name));
    }
    // Directory iteration has no defined order. Sorting here makes the choice repeatable, as
    // select_files settles ties by the order of the candidates.
    std::sort(out.begin(), out.end());
    return out;
}

// Entries are in lower case with their dot, the form lower_extension returns.
const std::vector<std::string>& valid_extensions() {
    static const std::vector<std::string> exts = {".nc", ".netcdf", ".grb", ".grib", ".grb2", ".csv"};
    return exts;
}

// ---- the experiment folder -----------------------------------------------------

}  // namespace

std::optional<std::string> find_experiment_folder(const std::string& mod_path, const std::string& exp, bool debug) {
    const std::string exp_lower = py_lower(exp);
    // An experiment name is one folder name; anything else names no folder.
    if (!is_single_component(exp_lower)) return std::nullopt;
    const std::string mod_exp_dir = join_path(mod_path, exp_lower);
    // A folder spelled in lower case wins at once, without the others being listed.
    if (is_dir(mod_exp_dir)) return mod_exp_dir;
    if (!is_dir(mod_path)) return std::nullopt;
    // The first in name order, whatever order the folder lists them in.
    std::optional<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(mod_path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The entry's own error code keeps one unreadable entry from ending the loop, whose
        // condition tests `ec`.
        std::error_code ec2;
        // Plain character order puts capitals first: with folders Exp1 and EXP1 and no exp1, EXP1
        // is taken.
        if (it->is_directory(ec2) && py_lower(name) == exp_lower && (!found || name < *found)) found = name;
    }
    if (!found) return std::nullopt;
    if (debug) log::debug("Found case-insensitive match for experiment: {}", join_path(mod_path, *found));
    return join_path(mod_path, *found);
}

namespace {

// The experiment folder (find_experiment_folder); none when there is none
// (warned).
std::optional<std::string> experiment_folder(const std::string& mod_path, const std::string& exp, bool debug) {
    auto folder = find_experiment_folder(mod_path, exp, debug);
    if (!folder) log::warning("Directory {} does not exist.", join_path(mod_path, py_lower(exp)));
    return folder;
}

// ---- candidates ---------------------------------------------------------------------

std::int64_t whole_days(const Duration& d) { return floor_div(d.count(), kNanosecondsPerDay); }

// The candidates keep the order of `files`, on which the tie rules of select_files rest. A name
// that gives no dates, or whose handling throws, costs that file alone and a warning.
std::vector<Candidate> find_candidates(const std::vector<std::string>& files, const Timestamp& start_date,
                                       const Timestamp& end_date, bool debug) {
    std::vector<Candidate> out;
    for (const auto& f : files) {
        try {
            const auto [file_start, file_end] = utils::extract_date_range_from_filename(base_name(f), debug);
            const auto span = utils::file_name_span(base_name(f));
            if (!file_start || !file_end || !span) {
                log::warning("Could not extract valid date range from filename: {}", f);
                continue;
            }
            // Files outside the period are dropped silently here, before the choice, so they never
            // show up among the files left out.
            if (!utils::file_name_span_overlaps(*span, start_date, end_date)) continue;
            // What the name covers against the period, each to its last
            // instant: a file of the hour 00 does not cover its day.
            const RequestedPeriod period = requested_period(start_date, end_date);
            Candidate c{.file = f, .start = *file_start, .end = *file_end};
            // Both ends are inclusive, and an exact match therefore also counts as fully
            // containing.
            c.fully_contains = span->first <= period.first && span->last >= period.last;
            c.is_exact = span->first == period.first && span->last == period.last;
            if (c.fully_contains) {
                // Full containment makes both differences zero or more. Each side is rounded down
                // to whole days by itself, so 12 hours too many at both ends count as 0, not 1.
                // For a period of 10 to 12 March, a file of the whole of March has 19 days after
                // and 9 before, an overhang of 28.
                c.overhang_days = whole_days(span->last - period.last) + whole_days(period.first - span->first);
            }
            if (debug) {
                log::debug("Candidate: {} (covers {} to {}, exact={}, fully_contains={}, overhang={})", base_name(f),
                           format_timestamp(c.start), format_timestamp(c.end), py_str(c.is_exact),
                           py_str(c.fully_contains), c.overhang_days);
            }
            out.push_back(std::move(c));
        } catch (const std::exception& e) {
            log::warning("Skipping file {}: {}", f, e.what());
        }
    }
    return out;
}

}  // namespace

std::string lower_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    // The last dot counts: "a.tar.NC" gives ".nc". In "..nc" the last dot lies before the first
    // other character, so the result is empty.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return {};
    return py_lower(name.substr(dot));
}

// `literal` must be at least as long as `pattern`. The scan is greedy and goes back only to the
// latest star: `star` is its position and `mark` the place in the name where its run ends. With
// "*ab" against "aab", the star first takes nothing, "b" fails on the second "a", the star then
// takes one "a" and the rest matches.
bool wildcard_match(std::string_view name, std::string_view pattern, const std::vector<bool>& literal) {
    if (!name.empty() && name.front() == '.') return false;
    const auto is_star = [&](std::size_t p) { return pattern[p] == '*' && !literal[p]; };
    std::size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        // The star test comes before the character comparison, so that a "*" occurring in the name
        // is not taken as an equal character, which would use up the wildcard.
        if (p < pattern.size() && is_star(p)) {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++n;
            ++p;
        } else if (star != std::string_view::npos) {
            // Lengthen the latest star's run by one character and try the pattern after it again.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && is_star(p)) ++p;
    // Stars left over match an empty run; any other pattern character left over means the name
    // ended too early.
    return p == pattern.size();
}

std::vector<FileDatePath> select_files(std::vector<Candidate> candidates, bool debug,
                                       std::vector<LeftOutFile>* left_out) {
    std::vector<FileDatePath> out;
    // The other candidates, left out for `chosen`.
    const auto leave_out = [&](const Candidate& chosen, const std::string& why) {
        // Entries are appended; what the caller's list already holds stays.
        if (!left_out) return;
        for (const auto& c : candidates) {
            if (c.file != chosen.file) left_out->push_back({.file = c.file, .reason = why, .start = c.start});
        }
    };
    if (candidates.empty()) {
        // nothing to choose from
    } else if (auto exact = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.is_exact; });
               exact != candidates.end()) {
        out.emplace_back(exact->start, exact->file);
        if (debug) log::debug("Selected exact match: {}", base_name(exact->file));
        leave_out(*exact, fmt::format("{} is read alone, as it matches the period exactly", base_name(exact->file)));
    } else {
        const Candidate* best = nullptr;
        for (const auto& c : candidates) {
            // The strict comparison keeps the first of equals: overhangs of 28, 3 and 3 days give
            // the second file.
            if (c.fully_contains && (!best || c.overhang_days < best->overhang_days)) best = &c;
        }
        if (best) {
            out.emplace_back(best->start, best->file);
            if (debug) {
                log::debug("Selected minimal overhang file: {} (overhang: {} days)", base_name(best->file),
                           best->overhang_days);
            }
            leave_out(*best, fmt::format("{} is read alone, as it covers the period with the least overhang ({} "
                                         "day{})",
                                         base_name(best->file), best->overhang_days,
                                         best->overhang_days == 1 ? "" : "s"));
        } else {
            // Files with the same start keep their incoming order, which is by path when
            // find_model_files calls. Every candidate is read in this case, so nothing is reported
            // as left out.
            std::stable_sort(candidates.begin(), candidates.end(),
                             [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
            for (const auto& c : candidates) out.emplace_back(c.start, c.file);
            if (debug) log::debug("No single file covers range - using {} files", out.size());
        }
    }
    if (debug) log::debug("{} files selected after smart filtering.", out.size());
    return out;
}

// None means that there is no experiment folder; an empty list means that the folder exists but no
// file in it fits.
std::optional<std::vector<FileDatePath>> find_model_files(const load_model_data_args& args,
                                                          std::vector<LeftOutFile>* left_out) {
    const bool debug = args.debug;
    const auto mod_exp_dir = experiment_folder(args.mod_path, args.exp, debug);
    if (!mod_exp_dir) return std::nullopt;

    const bool use_tavg = args.use_tavg.value_or(false);
    std::vector<std::string> files;
    // A variable name is part of one file name; anything else names no file.
    if (args.use_ver0d_mod || is_single_component(args.var)) {
        for (auto& f : list_matching(*mod_exp_dir, file_pattern(args.exp, args.var, args.use_ver0d_mod, use_tavg))) {
            // The patterns end in a wildcard, so exp1_2003_go3.nc.tmp passes them and only this
            // test drops it.
            if (contains(valid_extensions(), lower_extension(f))) files.push_back(std::move(f));
        }
    }
    if (debug) log::debug("Found {} files in {}", files.size(), *mod_exp_dir);
    return select_files(find_candidates(files, args.start_date, args.end_date, debug), debug, left_out);
}

void log_left_out(const std::string& exp, const std::vector<LeftOutFile>& left_out) {
    if (left_out.empty()) return;
    std::vector<std::string> parts;
    for (const auto& f : left_out) parts.push_back(fmt::format("{} ({})", base_name(f.file), f.reason));
    log::info("Model files of experiment {} left out: {}", exp, join(parts, "; "));
}

ModelFolderContents model_folder_contents(const load_model_data_args& args) {
    const bool use_tavg = args.use_tavg.value_or(false);
    const Pattern pattern = file_pattern(args.exp, args.var, args.use_ver0d_mod, use_tavg);
    ModelFolderContents out;
    // Set before the folder is looked up, so that a message can name the pattern even when there
    // is no folder.
    out.pattern = pattern.text;
    const auto folder = experiment_folder(args.mod_path, args.exp, false);
    if (!folder) return out;
    // With a variable name that find_model_files would refuse, every file listed counts as
    // unmatched.
    const bool usable = args.use_ver0d_mod || is_single_component(args.var);
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ec2;
        if (name.starts_with('.') || it->is_directory(ec2)) continue;
        // These are the name tests of find_model_files without its dates. Files listed as matching
        // when that call found none therefore have names whose dates miss the period or could not
        // be read.
        const bool match = usable && wildcard_match(name, pattern.text, pattern.literal) &&
                           contains(valid_extensions(), lower_extension(name));
        (match ? out.matching : out.unmatched).push_back(name);
    }
    std::sort(out.matching.begin(), out.matching.end());
    std::sort(out.unmatched.begin(), out.unmatched.end());
    return out;
}

// These extensions also stand in valid_extensions(); a new one has to be added in both places, or
// its files are either not found or not taken as GRIB.
bool is_grib_file(const std::string& path) {
    const std::string ext = lower_extension(path);
    return ext == ".grb" || ext == ".grib" || ext == ".grb2";
}

}  // namespace zem::model_reader
