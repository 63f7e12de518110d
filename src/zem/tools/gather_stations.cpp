// zem-gather-stations: the command line, the task list and the run.
#include "zem/tools/gather_stations.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "zem/base/argparse.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/json_depth.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/evaluation/driver.hpp"
#include "zem/support/style.hpp"

namespace fs = std::filesystem;

namespace zem::gather_stations {

namespace {

// Shared by the region listing and by the banners that run() logs, so both outputs keep the same
// width.
const std::string kRule80(80, '=');

// Handed to the parser as its epilog text. Each source line carries its own "\n", and a doubled
// backslash prints as a single one, so the printed examples stay valid shell line continuations.
const char* const kEpilog =
    "\n"
    "################################################################################\n"
    "# ZEM Station Extractor\n"
    "#\n"
    "# Purpose: Extract station metadata from observation datasets and create \n"
    "#          station listing files with optional metadata enrichment\n"
    "#\n"
    "# Usage:\n"
    "#   zem-gather-stations --obs-path <path> --obs-type <type> --output <file>\n"
    "#\n"
    "# Examples:\n"
    "#   # Extract from Ver0d network\n"
    "#   zem-gather-stations --obs-path ~/zem/obs/data/ver0d/ebas_daily \\\n"
    "#                        --obs-type ebas_daily \\\n"
    "#                        --obs-version latest \\\n"
    "#                        --output ~/zem/config/station_locations/ebas_daily_stations-all.csv\n"
    "#\n"
    "#   # Extract from GHOST network with metadata\n"
    "#   zem-gather-stations --obs-path ~/zem/obs/data/ghost/ebas \\\n"
    "#                        --obs-type ghost_ebas \\\n"
    "#                        --obs-version v_20251206 \\\n"
    "#                        --metadata-file ~/zem/config/station_locations/metadata/ghost_ebas_metadata.csv \\\n"
    "#                        --output ~/zem/config/station_locations/ghost_ebas_stations-all.csv\n"
    "#\n"
    "################################################################################\n";

// Takes the last component of argv[0], so "/opt/zem/bin/gather" gives "gather". The fixed name
// covers an argc of 0, a null argv[0] and an empty one, each of which a caller may legally pass.
std::string prog_name(int argc, char** argv) {
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') return fs::path(argv[0]).filename().string();
    return "zem-gather-stations";
}

// The parser of the seventeen options, in the order of the help text.
argparse::Parser make_parser(const std::string& prog) {
    argparse::Parser p(prog, "Extract station metadata from observation datasets", kEpilog);
    p.add_version();
    p.add_option({"--config"}, "Path to zem_config.json file");
    // The trailing true goes with the options that parse_arguments() reads as std::int64_t:
    // --task, --max-stations and --sample-size. Keep the two sides in step. The default named in
    // the help text is not set here; parse_arguments() fills it in when the value is null.
    p.add_option({"--task"}, "Task index in config file (default: 0)", true);
    p.add_option({"--obs-path"}, "Path to observation data directory");
    p.add_option({"--obs-type"}, "Observation dataset type (ebas_daily, ebas_hourly, airbase, etc.)");
    p.add_option({"--obs-version"}, "Observation dataset version (default: latest)");
    p.add_option({"--output"}, "Output station file path (required unless using --list-regions)");
    p.add_option({"--variables"}, "Comma-separated list of variables to scan (default: all)");
    p.add_option({"--start-date"}, "Start date (YYYY-MM-DD) for filtering observation files");
    p.add_option({"--end-date"}, "End date (YYYY-MM-DD) for filtering observation files");
    // run() compares the value with "urban" and "rural" literally and passes it on to
    // filter_stations_by_type(), so a new choice here needs handling there too.
    p.add_choice_option({"--station-type"},
                        "Filter stations by type: all, urban (near cities >100k), or rural (default: all)",
                        {"all", "urban", "rural"});
    p.add_real_option({"--urban-radius-km"}, "Radius in km for urban classification (default: 50.0)");
    p.add_option({"--region"},
                 "Filter stations by geographic region code (e.g., US, EU, Globe, CA-US, DE). Use --list-regions to "
                 "see all available regions");
    p.add_flag({"--list-regions"}, "List all available region codes and exit");
    p.add_option({"--max-stations"},
                 "Limit number of stations to extract (useful for testing). Stations are randomly sampled from the "
                 "full dataset",
                 true);
    p.add_option({"--metadata-file"},
                 "Path to CSV metadata file with station names and additional info (site_id must match)");
    p.add_option({"--sample-size"},
                 "Limit number of files to process (default: process all files). Station locations change over "
                 "time, so using all files is recommended for complete station coverage",
                 true);
    p.add_flag({"--debug"}, "Enable debug logging");
    return p;
}

// Splits at each comma and keeps what lies between as it stands: "o3,,no2" gives "o3", "" and
// "no2", and "o3, no2" keeps the blank before "no2". An empty text gives one empty item, not an
// empty list, so callers that mean "no list" have to test for that first.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(',', start);
        // Without a further comma the count is npos, which makes substr run to the end of the
        // text. This last piece is pushed before the loop ends, so the text after the final comma
        // is kept even when it is empty.
        parts.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return parts;
}

// A string is returned bare, while other kinds go through py_str(). This lets the log lines and
// the region listing show a value of whatever type without a type check.
std::string text_form(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return py_str(v);
}

// Installs the builder's console logging for one run unless the process
// already has a handler; the earlier state comes back afterwards.
class RunLogging {
public:
    // The stream cannot be copied, so the handler refers to the caller's one: err has to outlive
    // this object. When a handler exists already, neither the handler list nor the level is
    // touched here.
    explicit RunLogging(std::ostream& err) {
        if (log::handlers().empty()) {
            handler_ = std::make_shared<log::OstreamHandler>(err);
            handler_->set_formatter(log::Formatter("[%(levelname)s] %(message)s"));
            // Saved before set_level() below overwrites it, as the destructor has no other source
            // for the old level.
            previous_level_ = log::level();
            log::add_handler(handler_);
            log::set_level(log::Level::info);
        }
    }
    ~RunLogging() {
        // A set handler_ doubles as the sign that the constructor changed something. Without it
        // previous_level_ holds just its initial value and must not be written back.
        if (handler_) {
            log::remove_handler(handler_);
            log::set_level(previous_level_);
        }
    }
    // A copy would share the handler, and the first of the two to be destroyed would remove it and
    // reset the level while the other still relied on them.
    RunLogging(const RunLogging&) = delete;
    RunLogging& operator=(const RunLogging&) = delete;

private:
    log::HandlerPtr handler_;
    log::Level previous_level_ = log::Level::warning;
};

}  // namespace

// ---------------------------------------------------------------------------
// Command line

std::vector<std::pair<std::string, std::vector<std::string>>> categories() {
    // Fixes the grouping and the print order of the listing, hence a vector of pairs and not a
    // map, which would sort the headings. A code here that the region metadata lacks is skipped by
    // print_region_listing(), so the table may name more codes than are available.
    return {
        {"Global/Continental", {"Globe", "ASIA", "AFRICA", "EU", "NA", "SA", "OC", "ANT", "NP"}},
        {"Major Oceans", {"PAC", "ATLA", "INDO", "ARC", "SOU"}},
        {"Desert Regions", {"SAH", "ARA", "GOBI", "OUTBACK", "ATACAMA"}},
        {"Countries", {"GB", "US", "CN", "JP", "SA", "IR", "EG", "MA", "NG", "KE", "ZA", "IS", "DE",
                       "FR", "IT", "ES", "PL", "SE", "FI", "NO", "NL", "BE", "AT", "CH", "CZ", "GR"}},
        {"US States", {"CA-US", "NY-US", "TX-US", "FL-US", "IL-US", "WA-US", "CO-US", "AZ-US"}},
        {"Regional Groups", {"MENA", "SSA"}},
        {"Major Cities", {"LA-US", "NYC-US", "SHA-CN", "BEI-CN", "TOK-JP", "FR-PAR", "DE-MUC", "DE-FRA",
                          "IT-ROM", "ES-MAD", "PL-WAW", "NL-AMS"}},
    };
}

// Walks categories() for the order and looks each code up in regions for the name and bounds. A
// region without a "name" is shown under its code. The listing goes to out, not to the log, so it
// can be piped.
void print_region_listing(const Value& regions, std::ostream& out) {
    out << "\nAvailable Region Codes:\n" << kRule80 << "\n";
    for (const auto& [category, codes] : categories()) {
        out << "\n" << category << ":\n";
        for (const auto& code : codes) {
            if (!regions.is_object() || !regions.contains(code)) continue;
            const Value& info = regions.at(code);
            std::string name = code;
            if (info.is_object() && info.contains("name")) name = text_form(info.at("name"));
            // The empty array stands for missing bounds: it passes the type check below and then
            // leads to the short line without coordinates.
            Value bounds = Value::array();
            if (info.is_object() && info.contains("bounds")) bounds = info.at("bounds");
            // Bounds must be of a kind that has a length. A null, a boolean or a number is refused
            // with the wording Python uses for len() on such a value, where null appears as
            // NoneType.
            if (!bounds.is_array() && !bounds.is_string() && !bounds.is_object()) {
                // Sends out the lines already listed before the exception leaves, so they are not
                // held back in the buffer while the error is reported on another stream.
                out.flush();
                throw TypeError(fmt::format("object of type '{}' has no len()",
                                            bounds.is_null() ? "NoneType" : bounds.is_boolean() ? "bool"
                                                                        : bounds.is_number_float() ? "float"
                                                                                                   : "int"));
            }
            // Exactly four entries are read as two latitudes followed by two longitudes. An array
            // of another size, a string or an object is no error and gives the short line.
            if (bounds.is_array() && bounds.size() == 4) {
                for (const auto& b : bounds) {
                    if (!b.is_number()) throw ValueError("Unknown format code 'f' for object of type 'str'");
                }
                // The widths keep the columns aligned: "-90.0" fits the 6 characters of a latitude
                // and "-180.0" the 7 of a longitude. A code shorter than 12 or a name shorter than
                // 30 characters is padded, and a longer one is printed whole and shifts the rest
                // of its line.
                out << fmt::format("  {:<12} - {:<30} [lat: {:6.1f} to {:6.1f}, lon: {:7.1f} to {:7.1f}]\n", code,
                                   name, bounds[0].get<double>(), bounds[1].get<double>(), bounds[2].get<double>(),
                                   bounds[3].get<double>());
            } else {
                out << fmt::format("  {:<12} - {}\n", code, name);
            }
        }
    }
    // The total is the number of entries in regions, not of lines printed above, so it also counts
    // regions that no category names. If regions is not an object, no code is listed and the total
    // is 0.
    out << "\nTotal: " << (regions.is_object() ? regions.size() : 0) << " regions available\n" << kRule80 << "\n";
    out.flush();
}

// Turns the command line into Options with defaults filled in and the cross-option rules checked.
// It leaves by throwing ExitRequest when the program should end without a run: status 0 after the
// region listing, 2 for a usage error, or the status the parser asks for. run_gather_stations()
// turns that into the return value.
Options parse_arguments(int argc, char** argv, std::ostream& out, std::ostream& err) {
    const argparse::Parser parser = make_parser(prog_name(argc, argv));
    // Drops the program name. With an argc of 0 the offset is 0 as well, so the range is empty
    // instead of ending before it begins.
    const auto parsed = parser.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), out, err);
    if (parsed.exit_status) throw ExitRequest{*parsed.exit_status};
    const Value& v = parsed.values;
    // An option that was not given is null in the parsed values and becomes nullopt, which keeps
    // it distinct from one given as an empty text. The key must belong to an option declared in
    // make_parser(), because a lookup on a const Value cannot add a missing one.
    auto text = [&](const char* key) -> std::optional<std::string> {
        return v[key].is_null() ? std::nullopt : std::optional<std::string>(v[key].get<std::string>());
    };
    auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        return v[key].is_null() ? std::nullopt : std::optional<std::int64_t>(v[key].get<std::int64_t>());
    };
    Options o;
    o.config = text("config");
    // The defaults for the task, version, station type and radius are applied in this block. They
    // have to agree with the numbers and words quoted in the help text of make_parser().
    o.task = integer("task").value_or(0);
    o.obs_path = text("obs_path");
    o.obs_type = text("obs_type");
    o.obs_version = text("obs_version").value_or("latest");
    o.output = text("output");
    o.variables = text("variables");
    o.start_date = text("start_date");
    o.end_date = text("end_date");
    o.station_type = text("station_type").value_or("all");
    o.urban_radius_km = v["urban_radius_km"].is_null() ? 50.0 : v["urban_radius_km"].get<double>();
    o.region = text("region");
    o.list_regions = v["list_regions"].get<bool>();
    o.max_stations = integer("max_stations");
    o.metadata_file = text("metadata_file");
    o.sample_size = integer("sample_size");
    o.debug = v["debug"].get<bool>();

    // Comes before the checks below, so --list-regions works without --output or an observation
    // path. The exception ends the command even if other options ask for a run.
    if (o.list_regions) {
        print_region_listing(style::REGION_METADATA(), out);
        throw ExitRequest{0};
    }
    // Overrides the info level that RunLogging may have set. run() also reads the root level to
    // decide whether to log each file's progress.
    if (o.debug) log::set_level(log::Level::debug);
    // Does not return: it prints the parser's formatted message and throws with status 2. The code
    // after each call can therefore rely on the condition having been met.
    auto usage_error = [&](const std::string& message) {
        err << parser.format_error(message);
        err.flush();
        throw ExitRequest{2};
    };
    // A radius that is no distance ("nan", "inf", "-5") would make every
    // station rural, or none: refused like a value that is no number.
    if (!std::isfinite(o.urban_radius_km) || o.urban_radius_km < 0) {
        // The finiteness test is needed beside the comparison because NaN < 0 is false, so a NaN
        // would pass a check for negative values alone. A radius of exactly 0 is accepted.
        usage_error(fmt::format("argument --urban-radius-km URBAN_RADIUS_KM: not a distance of 0 km or more: '{}'",
                                v["urban_radius_km"].is_null() ? "" : py_str(o.urban_radius_km)));
    }
    // An option given as an empty text, as an unset shell variable in quotes produces, counts as
    // not given.
    auto blank = [](const std::optional<std::string>& s) { return !s || s->empty(); };
    if (blank(o.output)) usage_error("--output is required (unless using --list-regions)");
    // A configuration file is enough by itself; without one both the path and the type are needed.
    // For example, --config "" with just --obs-path is refused.
    if (blank(o.config) && (blank(o.obs_path) || blank(o.obs_type))) {
        usage_error("Either --config or both --obs-path and --obs-type must be provided");
    }
    return o;
}

// ---------------------------------------------------------------------------
// Task list

std::string expand_path(std::string_view path) {
    // Variables are replaced first and the home folder second, so a variable whose value starts
    // with "~" is expanded as well.
    const std::string expanded = expanduser(expandvars(path));
    // An empty path means the current folder. The return also guards expanded[0] on the next line
    // of code.
    if (expanded.empty()) return ".";
    // Normal text form: no empty or "." components, no trailing separator.
    const bool absolute = expanded[0] == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes size() because a trailing slash leaves start exactly there. That last
    // piece is empty and is dropped like the ones between doubled slashes, so "/data//obs/./x/"
    // becomes "/data/obs/x". A ".." is kept, as removing it could change the meaning of a path
    // that goes through a symbolic link.
    while (start <= expanded.size()) {
        const auto pos = expanded.find('/', start);
        const std::string part = expanded.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    // Starting with the slash keeps the root itself intact: "/" has no parts and comes out as "/",
    // while "./" ends up empty and is returned as ".".
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    if (out.empty()) return ".";
    return out;
}

// Reads a file holding either one task or an array of tasks and returns the chosen one, with its
// path entries expanded. Each failure is thrown as an exception, which run_gather_stations()
// prints before returning 1.
Value load_config_from_json(const std::string& config_file, std::int64_t task_index) {
    log::info("Loading configuration from: {}", config_file);
    const std::string config_path = expand_path(config_file);
    // With an error_code the file system queries do not throw. A path that cannot be examined
    // counts as not existing and gets the message below.
    std::error_code ec;
    if (!fs::exists(config_path, ec)) throw FileNotFoundError("Config file not found: " + config_path);
    if (fs::is_directory(config_path, ec)) throw Error("[Errno 21] Is a directory: '" + config_path + "'");
    // A file, or a pipe read to its end (--config <(make-config)), within
    // the bound of a run configuration.
    const std::optional<std::string> text = read_whole_text(config_path, driver::kMaxRunConfigBytes);
    if (!text) throw Error("Cannot read config file: " + config_path);
    // Size and nesting are both checked before Value::parse() builds anything from the text, so an
    // oversized or very deep file ends in a clear message rather than in heavy memory or stack
    // use.
    if (text->size() > driver::kMaxRunConfigBytes) {
        throw ValueError(fmt::format("Invalid JSON in {}: more than {} bytes, more than a configuration holds: not read",
                                     config_path, grouped_digits(driver::kMaxRunConfigBytes)));
    }
    if (json_too_deep(*text)) {
        throw ValueError(fmt::format("Invalid JSON in {}: nested deeper than {} levels (no key of a configuration "
                                     "needs more than a few)",
                                     config_path, kMaxJsonDepth));
    }
    Value configs;
    try {
        configs = Value::parse(*text);
    } catch (const nlohmann::json::parse_error& e) {
        // Replaces the parser's exception with one that names the file, and keeps its message,
        // which tells where in the text the error lies.
        throw ValueError(fmt::format("Invalid JSON in {}: {}", config_path, e.what()));
    }
    // A file with a single task is treated as a list of one, so the index checks below serve both
    // forms and the default index 0 finds it.
    if (!configs.is_array()) configs = Value::array({std::move(configs)});
    const auto count = static_cast<std::int64_t>(configs.size());
    if (task_index >= count) {
        throw IndexError(fmt::format("Task index {} out of range (config has {} tasks)", task_index, count));
    }
    // Negative indexes count from the end, as in Python. With 3 tasks the valid range is -3 to 2:
    // -1 becomes -1 + 3 = 2, the last task, and -4 is refused here. Both bounds must be checked
    // before the cast to an unsigned position below.
    if (task_index < -count) throw IndexError("list index out of range");
    Value task = std::move(configs[static_cast<std::size_t>(task_index < 0 ? task_index + count : task_index)]);
    if (!task.is_object()) {
        throw TypeError(fmt::format("Task {} is not an object", task_index));
    }
    // Replaces these entries in place, and just when they are strings. A value of another type is
    // left alone here; for "obs_path" task_text() reports it later.
    for (const char* key : {"obs_path", "station_file", "output_base_name"}) {
        if (task.contains(key) && task[key].is_string()) task[key] = expand_path(task[key].get<std::string>());
    }
    // Goes through text_form() so that a number or a list in one of these entries can still be
    // logged. The strict type check comes later, in task_text().
    auto shown = [&](const char* key, const char* fallback) {
        return task.contains(key) ? text_form(task[key]) : std::string(fallback);
    };
    log::info("  Task: {}", shown("name", "Unnamed"));
    log::info("  Obs path: {}", shown("obs_path", "N/A"));
    log::info("  Obs type: {}", shown("obs_dataset_type", "N/A"));
    log::info("  Variables: {}", shown("variable", "N/A"));
    return task;
}

// ---------------------------------------------------------------------------
// The run

namespace {

// A missing key and a null are the same to the caller, who picks a default or refuses. A value of
// another type throws instead of being converted, so a number given as a version is reported and
// not silently turned into text.
std::optional<std::string> task_text(const Value& task, const char* key) {
    if (!task.contains(key) || task[key].is_null()) return std::nullopt;
    if (!task[key].is_string()) throw TypeError(fmt::format("Task value '{}' must be a text, got {}", key, py_str(task[key])));
    return task[key].get<std::string>();
}

// True when the station file named exists already (a run that writes
// nothing says it is kept).
bool output_exists(const std::optional<std::string>& output) {
    std::error_code ec;
    return output && !output->empty() && fs::exists(*output, ec);
}

// Why a station file cannot be written at `output` whatever it holds: the
// name is that of a folder, or a file stands where one of its folders is.
std::optional<std::string> unwritable_output(const std::string& output) {
    // Climbs from the parent folder to the nearest ancestor that exists, and that one alone
    // decides. For "out/a/list.csv" with no "out/a", a plain file named "out" gives "out is not a
    // folder", whereas a folder "out" raises no objection although "a" is still missing.
    std::error_code ec;
    if (output.ends_with('/') || fs::is_directory(output, ec)) return "it names a folder";
    for (fs::path up = fs::path(output).parent_path(); !up.empty(); up = up.parent_path()) {
        if (fs::exists(up, ec)) {
            if (!fs::is_directory(up, ec)) return up.string() + " is not a folder";
            // The ancestors of an existing folder must be folders themselves, so there is nothing
            // left to check further up.
            break;
        }
        // The parent of the root is the root itself, so without this test the loop might not end
        // for an absolute path.
        if (up == up.parent_path()) break;
    }
    return std::nullopt;
}

// Works from cheap to costly: settle the inputs, check the output, metadata file and region, then
// read the observation files, merge, enrich, filter, sample and write. Returns 0 on success and 1
// on a reported failure. The early returns of 1 come before write_station_file(), so they leave an
// earlier station file as it was.
int run(const Options& args) {
    log::info("{}", kRule80);
    log::info("ZEM Station Extractor");
    log::info("{}", kRule80);

    std::string obs_path;
    std::string obs_type;
    std::string obs_version;
    std::optional<std::vector<std::string>> variables;
    std::string start_date_str;
    std::string end_date_str;
    // An empty --config counts as absent, the same rule parse_arguments() applied when it then
    // insisted on --obs-path and --obs-type.
    const bool config_mode = args.config && !args.config->empty();
    if (config_mode) {
        // With a configuration, the path, type, version and variables come from the task, and the
        // matching command line options are not consulted. The dates are the exception below.
        const Value config = load_config_from_json(*args.config, args.task);
        const auto path = task_text(config, "obs_path");
        const auto type = task_text(config, "obs_dataset_type");
        if (!path) throw KeyError("The task has no 'obs_path'");
        if (!type) throw KeyError("The task has no 'obs_dataset_type'");
        obs_path = *path;
        obs_type = *type;
        obs_version = task_text(config, "obs_dataset_version").value_or("latest");
        if (config.contains("variable")) {
            variables = split_commas(task_text(config, "variable").value_or(""));
        }
        // Each date is decided by itself: a start date from the command line may be paired with
        // the task's end date. An empty option falls back to the task.
        start_date_str = args.start_date && !args.start_date->empty()
                             ? *args.start_date
                             : task_text(config, "start_date").value_or("");
        end_date_str =
            args.end_date && !args.end_date->empty() ? *args.end_date : task_text(config, "end_date").value_or("");
    } else {
        obs_path = args.obs_path.value_or("");
        obs_type = args.obs_type.value_or("");
        obs_version = args.obs_version;
        if (args.variables && !args.variables->empty()) variables = split_commas(*args.variables);
        start_date_str = args.start_date.value_or("");
        end_date_str = args.end_date.value_or("");
    }

    std::optional<Timestamp> start_date;
    std::optional<Timestamp> end_date;
    // A range needs both ends. With one date alone neither is parsed, and the run goes on without
    // a date limit.
    if (!start_date_str.empty() && !end_date_str.empty()) {
        // Looping over pointers lets one body handle both texts; comparing the address then tells
        // which of the two dates to set. The first text that does not parse ends the run.
        for (const auto* text : {&start_date_str, &end_date_str}) {
            const auto t = parse_timestamp(*text, "%Y-%m-%d");
            if (!t) {
                log::error("Error parsing dates: time data '{}' does not match format '%Y-%m-%d'", *text);
                log::error("Expected format: YYYY-MM-DD");
                return 1;
            }
            (text == &start_date_str ? start_date : end_date) = floor_day(*t);
        }
    }

    // Needed for a path from the command line; one from a task has been expanded already. The
    // normal form has no trailing slash, which matters below: filename() of a path ending in a
    // slash is empty, and the GHOST folder name would not be recognised.
    obs_path = expand_path(obs_path);

    log::info("Configuration:");
    log::info("  Observation path: {}", obs_path);
    log::info("  Observation type: {}", obs_type);
    log::info("  Version: {}", obs_version);
    if (variables && !variables->empty()) {
        std::string joined;
        for (std::size_t i = 0; i < variables->size(); ++i) joined += (i ? ", " : "") + (*variables)[i];
        log::info("  Variables: {}", joined);
    }
    if (start_date && end_date) {
        log::info("  Date range: {} to {}", format_timestamp(*start_date, "%Y-%m-%d"),
                  format_timestamp(*end_date, "%Y-%m-%d"));
    }
    log::info("  Station type: {}", args.station_type);
    if (args.station_type == "urban" || args.station_type == "rural") {
        std::string radius = py_str(args.urban_radius_km);
        log::info("  Urban radius: {} km", radius);
    }
    if (args.region && !args.region->empty()) {
        const Value& regions = style::REGION_METADATA();
        std::string name = *args.region;
        // A code without metadata is logged under its own name. This is display only; whether the
        // code is acceptable is decided further down.
        if (regions.contains(*args.region)) {
            const Value& info = regions.at(*args.region);
            if (info.is_object() && info.contains("name")) name = text_form(info.at("name"));
        }
        log::info("  Region filter: {} ({})", name, *args.region);
    }
    log::info("  Output file: {}", args.output.value_or(""));
    log::info("");

    // The station file's name is looked at before the archive is scanned:
    // a folder there, or a file where one of its folders should be, failed
    // the writing only after every observation file was read.
    if (const auto why = unwritable_output(args.output.value_or(""))) {
        log::error("The station file {} cannot be written: {}. Cannot extract stations.", args.output.value_or(""),
                   *why);
        return 1;
    }
    // So is the metadata file.
    if (args.metadata_file && !args.metadata_file->empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(*args.metadata_file, ec)) {
            log::error("Metadata file not found: {}. Cannot extract stations.", *args.metadata_file);
            return 1;
        }
    }

    std::vector<std::string> nc_files;
    // For GHOST observations, the folder searched and what it should hold.
    std::string ghost_searched;
    // The lower-case copy serves the detection and the GHOST network name. The file search for
    // other types and the reading of the files receive obs_type as it was given.
    const std::string obs_type_lower = py_lower(obs_type);
    // rfind() with position 0 can match just at the start, which makes it a prefix test.
    if (obs_type_lower.rfind("ghost-", 0) == 0 || obs_type_lower.rfind("ghost_", 0) == 0) {
        std::string network = obs_type_lower;
        for (const std::string prefix : {"ghost-", "ghost_"}) {
            // Removes each occurrence, not just the leading one: "ghost_ebas" gives "ebas", and so
            // does "ghost-ghost_ebas". The search starts over after each erase because the erased
            // text shifts the positions behind it.
            for (auto pos = network.find(prefix); pos != std::string::npos; pos = network.find(prefix)) {
                network.erase(pos, prefix.size());
            }
        }
        const std::string frequency = "monthly";
        log::info("Detected GHOST observation type: network={}, frequency={}", network, frequency);
        const fs::path obs_path_obj(obs_path);
        const std::string last = obs_path_obj.filename().string();
        std::string ghost_base_path;
        std::error_code ec;
        // The path names a version folder itself. From ".../ghost/ebas/v_20251206" come the base
        // ".../ghost", the network "ebas" and the version "v_20251206", which replaces the one
        // requested. The folder must exist; otherwise the layouts below are tried.
        if (last.rfind("v_", 0) == 0 && fs::is_directory(obs_path_obj, ec)) {
            ghost_base_path = obs_path_obj.parent_path().parent_path().string();
            network = obs_path_obj.parent_path().filename().string();
            obs_version = last;
            log::info("Using complete GHOST path: base={}, network={}, version={}", ghost_base_path, network,
                      obs_version);
        } else {
            // Without a version folder, the path is either the network's folder, with or without
            // the prefix, or the base above it. In the first case the network takes the folder's
            // own name, so that the path built from base and network leads back to the same
            // folder.
            const std::string full_network_with_prefix = "ghost_" + network;
            if (last == network || last == full_network_with_prefix) {
                ghost_base_path = obs_path_obj.parent_path().string();
                network = last;
            } else if (fs::exists(obs_path_obj / full_network_with_prefix, ec)) {
                ghost_base_path = obs_path;
                network = full_network_with_prefix;
            } else {
                // Neither form of the network name was recognised, so the path is taken as the
                // base and the network keeps its bare name without the prefix.
                ghost_base_path = obs_path;
            }
        }
        // Built from the same base, network and version as the search that follows, so the error
        // for an empty result can name the folder concerned. For other types the text stays empty
        // and the message simply omits it.
        ghost_searched = fmt::format(" in {} (GHOST month folders YYYYMM of <variable>_{}.nc files, or else daily "
                                     "or hourly ones)",
                                     ghost_version_folder(ghost_base_path, network, obs_version), frequency);
        nc_files = find_ghost_observation_files({.obs_path = ghost_base_path,
                                                 .network = network,
                                                 .obs_version = obs_version,
                                                 .frequency = frequency,
                                                 .start_date = start_date,
                                                 .end_date = end_date,
                                                 .sample_size = args.sample_size});
    } else {
        try {
            nc_files = find_observation_files(obs_path, obs_type, obs_version, variables, start_date, end_date,
                                              args.sample_size);
        } catch (const FileNotFoundError& e) {
            // The network has no folder of its own: nothing of another
            // network's folders stands in for it.
            log::error("{} Cannot extract stations.", e.what());
            return 1;
        }
    }
    if (nc_files.empty()) {
        log::error("No observation files found{}. Cannot extract stations.", ghost_searched);
        return 1;
    }

    // The region, checked before any file is read.
    std::optional<std::string> region;
    if (args.region && !args.region->empty()) {
        region = *args.region;
        // Called with an empty table and its result dropped: the purpose is the ValueError for a
        // region that cannot be used, which would otherwise surface only once files had been read.
        try {
            (void)stations_in_region(StationTable{}, *region);
        } catch (const ValueError& e) {
            log::error("{}", e.what());
            return 1;
        }
    }
    // The stations read before the region cut, for the refusal when it
    // leaves none.
    std::set<std::string> seen_before_region;
    log::info("\nExtracting station metadata from {} file(s)...", nc_files.size());
    std::vector<StationTable> station_dataframes;
    // The files that could not be read (damaged, cut short, gone): the
    // stations they hold are missing from the station file, so the run
    // names them and fails, as an evaluation run does for such a file.
    std::size_t unreadable = 0;
    std::string first_unreadable;
    for (std::size_t i = 1; i <= nc_files.size(); ++i) {
        const std::string& file = nc_files[i - 1];
        // Progress is logged for each tenth file, or for each one at debug level. The loop counts
        // from 1 so that the message can show i as it is.
        if (log::root().level() == log::Level::debug || i % 10 == 0) {
            log::info("  Processing file {}/{}: {}", i, nc_files.size(), fs::path(file).filename().string());
        }
        StationTable stations_df =
            gather_stations_from_netcdf(file, {.obs_type = obs_type, .start_date = start_date, .end_date = end_date});
        // Counts each unreadable file but keeps the cause of the first. The increment returns the
        // old value, so the test holds for the first (0) and fails for the second (1). A readable
        // file does not reach the increment.
        if (!stations_df.unreadable.empty() && unreadable++ == 0) {
            // The cause, naming the file once.
            const std::string& why = stations_df.unreadable;
            first_unreadable = why.starts_with(file + ": ") ? why : fmt::format("{}: {}", file, why);
        }
        // A run places a station at its first place inside the region: its
        // places outside it are left out before the files are merged, so
        // that a station whose first file puts it outside and a later one
        // inside is listed where the run evaluates it.
        if (region && !stations_df.empty()) {
            for (std::size_t r = 0; r < stations_df.size(); ++r) {
                // Stations are remembered by site id, or by coordinates when there is none. The
                // prefixes keep the two kinds apart, and the set counts a station found in several
                // files once.
                const auto& id = stations_df.site_id[r];
                seen_before_region.insert(id ? "id:" + *id
                                             : fmt::format("at:{},{}", stations_df.latitude[r].value_or(NAN),
                                                           stations_df.longitude[r].value_or(NAN)));
            }
            // Must follow the loop above, which needs the rows that this cut removes in order to
            // report how many stations the region refused.
            stations_df = stations_in_region(stations_df, *region);
        }
        if (!stations_df.empty()) station_dataframes.push_back(std::move(stations_df));
    }
    // Tells a region that excluded everything from files that gave no stations at all; the latter
    // case is handled further down. Without a region the set stays empty and this branch is not
    // taken.
    if (station_dataframes.empty() && !seen_before_region.empty()) {
        log::error("No station to write: the region filter ({}) kept none of {} stations. The station file {} is not "
                   "written{}.",
                   *region, seen_before_region.size(), args.output.value_or(""),
                   output_exists(args.output) ? "; the earlier file there is kept" : "");
        return 1;
    }
    // Made once for two uses: the refusal when no station was found, and the closing error when
    // the file was written from the readable files alone.
    const std::string unreadable_note =
        unreadable == 0 ? std::string()
                        : fmt::format("{} of {} observation file(s) could not be read, the first: {}", unreadable,
                                      nc_files.size(), first_unreadable);
    if (station_dataframes.empty()) {
        log::error("No station metadata could be extracted from observation files.{}",
                   unreadable_note.empty() ? "" : " " + unreadable_note);
        return 1;
    }

    log::info("\nMerging station metadata...");
    StationTable merged_stations = merge_station_metadata(station_dataframes);
    // The per-file tables are not used again, so their memory is released before the remaining
    // steps.
    station_dataframes.clear();
    log::info("  Unique stations found: {}", merged_stations.size());
    if (args.metadata_file && !args.metadata_file->empty()) {
        log::info("\nEnriching with metadata file: {}", *args.metadata_file);
        std::string failure;
        // Problems with the metadata file come back through failure and not through the return
        // value, so failure has to be checked before the merged stations are used.
        merged_stations = enrich_with_metadata(merged_stations, *args.metadata_file, &failure);
        // The names and altitudes asked for are not there: nothing is
        // written, and an earlier station file stays.
        if (!failure.empty()) {
            log::error("The metadata file {} cannot be used: {}. The station file {} is not written{}.",
                       *args.metadata_file, failure, args.output.value_or(""),
                       output_exists(args.output) ? "; the earlier file there is kept" : "");
            return 1;
        }
    }

    StationTable filtered_stations = filter_stations_by_type(merged_stations, args.station_type, args.urban_radius_km);
    // The filter that left no station, for the refusal below.
    std::string emptied_by;
    // Goes with emptied_by in the refusal below. Suppose 120 stations are merged, 30 pass the type
    // filter and the region keeps none: the message must then blame the region filter and say 30,
    // not 120, which is why the region step overwrites this count.
    std::size_t before_filter = merged_stations.size();
    if (filtered_stations.empty()) emptied_by = "the station type filter (" + args.station_type + ")";
    if (args.region && !args.region->empty()) {
        const std::size_t before_region = filtered_stations.size();
        try {
            filtered_stations = filter_stations_by_region(filtered_stations, *args.region);
        } catch (const ValueError& e) {
            log::error("{}", e.what());
            return 1;
        }
        // A table that the type filter had already emptied stays attributed to that filter,
        // although it is empty after this step too.
        if (emptied_by.empty() && filtered_stations.empty()) {
            emptied_by = "the region filter (" + *args.region + ")";
            before_filter = before_region;
        }
    }
    // A station file without stations is of no use to a run, and writing it
    // would replace an earlier good one: nothing is written.
    if (filtered_stations.empty()) {
        log::error("No station to write: {} kept none of {} stations. The station file {} is not written{}.",
                   emptied_by.empty() ? std::string("the filters") : emptied_by, before_filter,
                   args.output.value_or(""), output_exists(args.output) ? "; the earlier file there is kept" : "");
        return 1;
    }

    // A limit of 0 means no limit, and a table that already fits is left in its order. Negative
    // limits were refused in run_gather_stations(), so the comparison is made between signed
    // values that are not negative.
    if (args.max_stations && *args.max_stations != 0 &&
        static_cast<std::int64_t>(filtered_stations.size()) > *args.max_stations) {
        log::info("\n  Sampling {} stations from {} available (random selection)", *args.max_stations,
                  filtered_stations.size());
        // The fixed seed starts the generator in the same state on each run, so a repeated run
        // with the same input draws from the same number sequence.
        std::mt19937_64 gen(42);
        const auto picks = sample_positions(gen, filtered_stations.size(), *args.max_stations);
        StationTable sampled;
        // Copies the picked rows into a fresh table; filtered_stations must stay unchanged until
        // the loop is done, since the picks are positions in it. The renumbering follows once all
        // rows are in place.
        for (auto p : picks) sampled.push_row(filtered_stations, p);
        sampled.renumber();
        filtered_stations = std::move(sampled);
    }

    write_station_file(filtered_stations, args.output.value_or(""));

    // The one failure reported after writing: status 1 here comes with a new station file that
    // lacks the stations of the unreadable files. A caller must not conclude from the status that
    // nothing was written.
    if (unreadable > 0) {
        log::error("{}; the station file holds the stations of the others only.", unreadable_note);
        return 1;
    }
    log::info("");
    log::info("{}", kRule80);
    log::info("Station extraction complete");
    log::info("{}", kRule80);
    return 0;
}

}  // namespace

// Entry point that turns each outcome into a process status. The logging object is created outside
// the try block, so the handler is still installed while an exception is being handled and is
// removed on the way out of the function.
int run_gather_stations(int argc, char** argv, std::ostream& out, std::ostream& err) {
    RunLogging logging(err);
    try {
        const Options args = parse_arguments(argc, argv, out, err);
        // Checked here, before any work starts, because run() relies on it when it compares the
        // limit with the number of stations.
        if (args.max_stations && *args.max_stations < 0) {
            log::error("--max-stations must not be negative");
            return 1;
        }
        if (args.sample_size && *args.sample_size < 0) {
            log::error("--sample-size must not be negative");
            return 1;
        }
        return run(args);
    } catch (const ExitRequest& e) {
        // The planned way out of parse_arguments(), with nothing more to print: the listing, help
        // or usage message has been written by then.
        return e.code;
    } catch (const std::exception& e) {
        // Goes straight to err and not through the log, so the text appears whatever handlers and
        // level the process has set.
        err << trace_text(e) << "\n";
        err.flush();
        return 1;
    }
}

}  // namespace zem::gather_stations
