// zem-gather-stations: observation file discovery (regular archives and
// GHOST trees) and the builder's random draws.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/support/utils.hpp"
#include "zem/tools/gather_stations.hpp"

namespace fs = std::filesystem;

namespace zem::gather_stations {

// ---------------------------------------------------------------------------
// Random draws

std::mt19937_64& random_generator() {
    // Built on the first call from a random seed, then shared by both finders. A regular-archive
    // sample therefore differs from one process to the next unless seed_random ran before it.
    static std::mt19937_64 gen(std::random_device{}());
    return gen;
}

// Restarts the one shared sequence, so draws made afterwards by other callers of random_generator
// follow from this seed too, not just those of the caller that set it.
void seed_random(std::uint64_t seed) { random_generator().seed(seed); }

namespace {

// Uniform integer in [0, bound) by rejection, independent of the standard
// library's distributions (whose algorithms differ between libraries).
std::uint64_t bounded_draw(std::mt19937_64& gen, std::uint64_t bound) {
    // The largest multiple of bound that fits in 64 bits. For bound 10 the maximum ends in ...615
    // and the limit in ...610, so the six top values are redrawn; keeping them would favour the
    // remainders 0 to 5. A bound of 0 would divide by zero; sample_positions passes n - i, which
    // is at least 1.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % bound;
    while (true) {
        const std::uint64_t r = gen();
        if (r < limit) return r % bound;
    }
}

}  // namespace

std::vector<std::size_t> sample_positions(std::mt19937_64& gen, std::size_t n, std::int64_t k) {
    // The sign is tested first, because the cast would turn a negative k into a huge unsigned
    // number. k equal to n is allowed and gives a full permutation.
    if (k < 0 || static_cast<std::uint64_t>(k) > n) throw ValueError("Sample larger than population or is negative");
    std::vector<std::size_t> pool(n);
    for (std::size_t i = 0; i < n; ++i) pool[i] = i;
    const auto count = static_cast<std::size_t>(k);
    // A Fisher-Yates shuffle stopped after count steps: slot i swaps with a random slot at or
    // after it, so settled slots are not drawn again. With n = 5 and k = 2, the first step picks
    // from slots 0..4 and the second from 1..4. The other slots are then cut off.
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t j = i + static_cast<std::size_t>(bounded_draw(gen, n - i));
        std::swap(pool[i], pool[j]);
    }
    pool.resize(count);
    return pool;
}

// ---------------------------------------------------------------------------
// Discovery

namespace {

// A folder name that already names a dataset version: "v_...", "latest", or
// "v" followed by digits (underscores among them allowed).
bool names_version_folder(const std::string& name) {
    // "v_" alone passes here, since what follows the prefix is not looked at. The digit rule below
    // then covers names such as "v2024_01", while "v", "v2a" and "v1.2" fail it.
    if (name.rfind("v_", 0) == 0 || name == "latest") return true;
    if (name.size() < 2 || name[0] != 'v') return false;
    std::string rest;
    for (char c : name.substr(1)) {
        if (c != '_') rest += c;
    }
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The last component of a path, a trailing "/" ignored.
std::string last_component(const std::string& path) {
    // Trailing slashes go first because the filename of "obs/v_1/" is empty, which would hide the
    // version folder. A lone "/" is kept.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return fs::path(p).filename().string();
}

bool exists(const fs::path& p) {
    // The error_code form turns a failed lookup, such as a denied folder, into false instead of an
    // exception.
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Joins like the usual path join and drops empty and "." components and a
// trailing "/". ".." stays: collapsing it on the text would skip a symbolic
// link before it ("L/../target" is the parent of where L points, not
// "target").
std::string joined(const std::string& base, const std::string& rel) {
    const fs::path p = rel.empty() ? fs::path(base) : fs::path(base) / rel;
    fs::path out;
    // Iterating a path gives an empty part for a trailing "/", which is why "/data/./obs/" comes
    // out as "/data/obs". The leading "/" is a part of its own and keeps the path absolute.
    for (const fs::path& part : p) {
        if (!part.empty() && part != ".") out /= part;
    }
    return out.empty() && !p.empty() ? std::string(".") : out.string();
}

void require_component(const std::string& value, const char* argument) {
    // The finders run this before they look at the disk, and the message names the argument so
    // that the caller knows which option to correct.
    require_single_component(
        value, [&] { return fmt::format("{} must be a single path component, got {}", argument, py_repr(value)); });
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The last component of a path text.
std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> find_observation_files(const std::string& obs_path, const std::string& obs_type,
                                                const std::string& obs_version,
                                                const std::optional<std::vector<std::string>>& variables,
                                                std::optional<Timestamp> start_date, std::optional<Timestamp> end_date,
                                                std::optional<std::int64_t> sample_size) {
    require_component(obs_type, "obs_type");
    require_component(obs_version, "obs_version");

    // The files are those an evaluation run of the network reads: the
    // loader's version folder of the type and version (or the version
    // folder that obs_path names), the files in its folders that the
    // loader reads.
    std::string full_path;
    const bool is_complete_path = names_version_folder(last_component(obs_path));
    // A version-like name counts only if the path exists; otherwise obs_path is treated as the
    // archive root and the network lookup decides, throwing when it finds nothing.
    if (is_complete_path && exists(obs_path)) {
        full_path = joined(obs_path, "");
    } else {
        const obs_reader::NetworkFolderArgs folder{.obs_base_dir = obs_path, .obs_type = obs_type,
                                                   .obs_version = obs_version};
        const auto found = obs_reader::network_folder(folder);
        if (!found) throw FileNotFoundError(obs_reader::no_network_folder(folder));
        full_path = joined(*found, "");
    }
    log::info("Scanning for observation files in: {}", full_path);
    // A single date does not filter: both ends are needed, and the file selection below then
    // receives no dates at all.
    const bool date_filter = start_date.has_value() && end_date.has_value();
    if (date_filter) {
        log::info("  Filtering by date range: {} to {}", format_timestamp(*start_date, "%Y-%m-%d"),
                  format_timestamp(*end_date, "%Y-%m-%d"));
    }

    // The files a run over the period reads (every file without one), in
    // the order it reads them: a station's first file places it, as the
    // run places it.
    const std::vector<std::string> found = obs_reader::network_files(full_path);
    // Only the CSV files are counted, with the extension compared in lower case so that ".CSV"
    // matches; the NetCDF figure is the remainder.
    const auto csv_count = static_cast<std::size_t>(std::count_if(found.begin(), found.end(), [](const std::string& f) {
        return py_lower(fs::path(f).extension().string()) == ".csv";
    }));
    log::info("  Found {} NetCDF and {} CSV file(s) (before filtering)", found.size() - csv_count, csv_count);
    if (found.empty()) {
        log::warning("No observation files found in {}", full_path);
        std::vector<std::string> subdirs;
        std::error_code ec;
        // This listing is just a hint for the log, so an error while reading the folder ends the
        // loop quietly and the empty result is still returned.
        for (fs::directory_iterator it(full_path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (is_dir(it->path())) subdirs.push_back(it->path().filename().string());
        }
        if (!subdirs.empty()) {
            std::sort(subdirs.begin(), subdirs.end());
            std::string list;
            for (const auto& s : subdirs) list += (list.empty() ? "" : ", ") + s;
            log::info("  Available subdirectories: {}", list);
        }
        return {};
    }
    const obs_reader::PeriodFiles period_files =
        obs_reader::files_for_period(found, date_filter ? start_date : std::nullopt,
                                     date_filter ? end_date : std::nullopt,
                                     log::root().level() == log::Level::debug);
    std::vector<std::string> all_files;
    all_files.reserve(period_files.read_order.size());
    // read_order holds indices into files, so walking it, and not files itself, gives the order of
    // reading. Later steps keep that order.
    for (const std::size_t i : period_files.read_order) all_files.push_back(period_files.files[i].second);
    if (date_filter) {
        log::info("  After date filtering: {} file(s)", all_files.size());
        if (all_files.empty()) {
            // What the names give instead.
            std::optional<Timestamp> first, last;
            // Widens one span over the unfiltered list, skipping names without dates, so that the
            // log can set the dates on disk against those requested.
            for (const auto& f : found) {
                const auto span = utils::file_name_span(std::string(base_name(f)));
                if (!span) continue;
                if (!first || span->first < *first) first = span->first;
                if (!last || span->last > *last) last = span->last;
            }
            if (first) {
                log::info("  Dates the file names give: {} to {}", format_timestamp(*first, "%Y-%m-%d"),
                          format_timestamp(*last, "%Y-%m-%d"));
            }
            log::info("  Requested: {} to {}", format_timestamp(*start_date, "%Y-%m-%d"),
                      format_timestamp(*end_date, "%Y-%m-%d"));
        }
    }

    // The size is cast to signed so that a negative sample size passes this test and reaches the
    // ValueError in sample_positions; an unsigned comparison would read it as huge and skip the
    // draw. A sample size at or above the count keeps the whole list.
    if (sample_size && static_cast<std::int64_t>(all_files.size()) > *sample_size) {
        auto picks = sample_positions(random_generator(), all_files.size(), *sample_size);
        // The files drawn, in the order a run reads them.
        std::sort(picks.begin(), picks.end());
        std::vector<std::string> sampled_files;
        for (auto p : picks) sampled_files.push_back(all_files[p]);
        log::info("  Sampling {} of {} files (--sample-size specified)", *sample_size, all_files.size());
        all_files = std::move(sampled_files);
    }

    // Runs after the sampling, so the result can be smaller than the sample size: 10 files drawn
    // with 4 matching names give 4. A match is a lower-cased substring of the file name without
    // its folders, and one matching variable is enough.
    if (variables && !variables->empty()) {
        std::vector<std::string> lowered;
        for (const auto& v : *variables) lowered.push_back(py_lower(v));
        std::vector<std::string> filtered_files;
        for (const auto& file : all_files) {
            const std::string filename = py_lower(base_name(file));
            if (std::any_of(lowered.begin(), lowered.end(),
                            [&](const std::string& v) { return filename.find(v) != std::string::npos; })) {
                filtered_files.push_back(file);
            }
        }
        all_files = std::move(filtered_files);
    }

    log::info("  Found {} observation file(s)", all_files.size());
    if (log::root().level() == log::Level::debug) {
        for (std::size_t i = 0; i < all_files.size() && i < 5; ++i) {
            log::debug("    - {}", fs::path(all_files[i]).filename().string());
        }
        if (all_files.size() > 5) log::debug("    ... and {} more", all_files.size() - 5);
    }
    return all_files;
}

std::string ghost_version_folder(const std::string& obs_path, const std::string& network,
                                 const std::string& obs_version) {
    // A direct version folder is returned as given, and network and obs_version then play no part.
    // The joined path below is not checked for existence; find_ghost_observation_files does that.
    if (names_version_folder(last_component(obs_path)) && exists(obs_path)) return obs_path;
    return (fs::path(obs_path) / network / obs_version).string();
}

std::vector<std::string> find_ghost_observation_files(const find_ghost_observation_files_args& args) {
    require_component(args.network, "network");
    require_component(args.obs_version, "obs_version");
    require_component(args.frequency, "frequency");

    const std::string version_folder = ghost_version_folder(args.obs_path, args.network, args.obs_version);
    if (!exists(version_folder)) {
        log::warning("GHOST network path does not exist: {}", version_folder);
        log::info("Hint: Run 'zem-extract-ghost --network <NETWORK>' to extract GHOST data first");
        return {};
    }

    // The month folders a run over the period reads.
    const std::vector<std::string> months =
        obs_reader::ghost_month_folders(version_folder, args.start_date, args.end_date);
    log::info("Found {} GHOST month directories", months.size());
    if (months.empty()) return {};

    auto files_of = [](const fs::path& month_dir, const std::string& frequency) {
        // The leading underscore ties the match to a whole last word: "_daily.nc" accepts
        // "pm10_daily.nc" but not "pm10daily.nc".
        const std::string suffix = "_" + frequency + ".nc";
        std::vector<std::string> names;
        for (fs::directory_iterator it(month_dir); it != fs::directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (name.size() >= suffix.size() && ends_with(name, suffix)) names.push_back(name);
        }
        // Directory iteration has no defined order, so sorting is what makes the list, and the
        // seeded sample drawn from it, repeatable.
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> all_files;
    for (const auto& month : months) {
        const fs::path month_dir = fs::path(version_folder) / month;
        auto names = files_of(month_dir, args.frequency);
        if (names.empty()) {
            // The fallback is chosen for each month separately and the first frequency with files
            // wins, so one result can mix frequencies between months but not within one.
            for (const std::string fallback : {"daily", "hourly", "monthly"}) {
                names = files_of(month_dir, fallback);
                if (!names.empty()) {
                    log::debug("Found files with frequency: {}", fallback);
                    break;
                }
            }
        }
        for (const auto& n : names) all_files.push_back(version_folder + "/" + month + "/" + n);
    }
    log::info("Found {} total GHOST NetCDF files", all_files.size());

    if (args.sample_size && static_cast<std::int64_t>(all_files.size()) > *args.sample_size) {
        // Reseeding right before the draw gives the same picks for the same file list, whatever
        // was drawn earlier. It also resets the generator shared with find_observation_files.
        seed_random(42);
        const auto picks = sample_positions(random_generator(), all_files.size(), *args.sample_size);
        std::vector<std::string> sampled;
        for (auto p : picks) sampled.push_back(all_files[p]);
        log::info("Sampling {} of {} files (--sample-size specified)", *args.sample_size, all_files.size());
        // The draw order is random, so the picks are put back into path order, which groups them
        // by month folder again.
        std::sort(sampled.begin(), sampled.end());
        return sampled;
    }
    return all_files;
}

}  // namespace zem::gather_stations
