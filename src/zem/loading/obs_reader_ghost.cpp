// Observation loading of GHOST networks: pre-averaged files of one station,
// variable and frequency each, in month folders below the network's version
// folder:
//     <ghost root>/<network>/<version>/<YYYYMM>/<variable>_<frequency>.nc
// Everything runs on the caller's thread, month after month and file after
// file.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/netcdf/netcdf.hpp"
#include "zem/loading/non_finite.hpp"
#include "zem/loading/repeated_stations.hpp"
#include "zem/loading/obs_reader.hpp"
#include "zem/loading/obs_reader_internal.hpp"
#include "zem/support/station_ids.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::obs_reader {

namespace fs = std::filesystem;

namespace {

using detail::base_name;
using detail::is_folder;

constexpr std::string_view kFrame = "load_ghost_observations";

// Files that lie beside the observations and are never loaded.
constexpr std::array<std::string_view, 5> kAuxiliaryPrefixes = {"ASTER_", "ETOPO1_", "EDGAR_", "GHSL_",
                                                                "station_number_"};

// Tried in this order when the variable name is taken from a file name.
constexpr std::array<std::string_view, 4> kFrequencySuffixes = {"_hourly_instantaneous", "_monthly", "_hourly",
                                                                "_daily"};

// ---------------------------------------------------------------------------
// The frequency rule

// The frequency as shown in the error report when it names more than one
// value (any list, or a text holding ","); none when it is a single value.
std::optional<std::string> multiple_frequencies(const std::variant<std::string, std::vector<std::string>>& frequency) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&frequency)) return join(*list, ",");
    const std::string& text = std::get<std::string>(frequency);
    if (text.find(',') != std::string::npos) return text;
    return std::nullopt;
}

void report_frequency_error(const std::string& freq_str) {
    const std::string rule(80, '=');
    log::error("{}", rule);
    log::error("GHOST NETWORK FREQUENCY ERROR");
    log::error("{}", rule);
    log::error("GHOST observations require a SINGLE frequency value, got: {}", freq_str);
    log::error("");
    log::error("GHOST networks have pre-averaged files in the same directory:");
    log::error("  - daily");
    log::error("  - hourly");
    log::error("  - hourly_instantaneous");
    log::error("  - monthly");
    log::error("");
    log::error("For normal observation networks, 'time_average' is used to calculate averages.");
    log::error("For GHOST networks, the data is already pre-averaged, requiring single selection.");
    log::error("");
    log::error("SOLUTION: In your config JSON, set time_average to ONE value:");
    log::error("  \"time_average\": \"daily\"     <- CORRECT");
    log::error("  \"time_average\": \"daily,monthly\"   <- ERROR (multiple values)");
    log::error("");
    log::error("To process multiple frequencies, run separate zem-py commands with different configs.");
    log::error("{}", rule);
}

// ---------------------------------------------------------------------------
// Folders

// The version folder: <root>/<network>/<version> in lower case, else the
// first folders whose lower-case names match, found on both levels at
// once. None when there is none, or when network or version is not a
// single folder name.
std::optional<fs::path> find_ghost_version_folder(const load_ghost_observations_args& args) {
    const std::string network_lower = py_lower(args.network);
    const std::string obs_version_lower = py_lower(args.obs_version);
    if (!is_single_component(network_lower) || !is_single_component(obs_version_lower)) return std::nullopt;

    const fs::path root(args.obs_base_dir);
    fs::path network_dir = root / network_lower / obs_version_lower;
    if (!is_folder(network_dir) && is_folder(root)) {
        if (const auto network_path = detail::find_folder_ignoring_case(root, network_lower)) {
            if (const auto version_dir = detail::find_folder_ignoring_case(*network_path, obs_version_lower)) {
                network_dir = *version_dir;
                if (args.debug) log::debug("Found case-insensitive match: {}", network_dir.string());
            }
        }
    }
    if (!is_folder(network_dir)) return std::nullopt;
    return network_dir;
}

bool is_month_name(const std::string& name) {
    return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The six-digit folder names in the version folder, ascending. A folder
// that cannot be listed throws.
std::vector<std::string> list_month_dirs(const fs::path& network_dir) {
    std::vector<std::string> months;
    for (const auto& entry : fs::directory_iterator(network_dir)) {
        const std::string name = entry.path().filename().string();
        if (is_month_name(name) && is_folder(entry.path())) months.push_back(name);
    }
    std::sort(months.begin(), months.end());
    return months;
}

// The paths in `month_dir` whose names are "<anything>_<frequency>.nc",
// sorted. The frequency is taken literally (no wildcards) and must be one
// file-name part; names beginning with a dot are passed over. Throws
// std::system_error when the folder cannot be listed.
std::vector<std::string> list_frequency_files(const fs::path& month_dir, const std::string& frequency) {
    std::vector<std::string> files;
    if (!is_single_component(frequency)) return files;
    const std::string suffix = "_" + frequency + ".nc";
    std::error_code ec;
    for (fs::directory_iterator it(month_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with('.') && name.ends_with(suffix)) files.push_back(it->path().string());
    }
    if (ec) throw std::system_error(ec);
    std::sort(files.begin(), files.end());
    return files;
}

bool is_auxiliary(const std::string& name) {
    return std::any_of(kAuxiliaryPrefixes.begin(), kAuxiliaryPrefixes.end(),
                       [&](std::string_view p) { return name.starts_with(p); });
}

bool is_requested(const std::string& name, const std::vector<std::string>& variables) {
    return std::any_of(variables.begin(), variables.end(), [&](const std::string& v) { return name.starts_with(v + "_"); });
}

void erase_all(std::string& text, std::string_view part) {
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p)) text.erase(p, part.size());
}

// The variable name of a file: its name without the first frequency suffix
// it ends with (and ".nc"), or without ".nc" when none fits.
std::string variable_of(const std::string& name) {
    std::string var_name = name;
    for (const std::string_view suffix : kFrequencySuffixes) {
        const std::string ending = std::string(suffix) + ".nc";
        if (name.ends_with(ending)) {
            erase_all(var_name, ending);
            return var_name;
        }
    }
    erase_all(var_name, ".nc");
    return var_name;
}

// ---------------------------------------------------------------------------
// Opening a file

bool names_a_monthly_axis(const std::string& text) {
    return text.find("months since") != std::string::npos || text.find("unable to decode time") != std::string::npos;
}

// `time` counted in "months since <date>" becomes dates: the reference
// plus the whole number of months of each value (truncated toward zero; a
// missing day of month becomes the month's last day). Any other `time` is
// left as stored.
void decode_month_axis(Dataset& ds) {
    if (!ds.contains("time")) return;
    const Variable& time_var = ds["time"];
    const std::optional<std::string> time_units = get_opt_string(time_var.attrs, "units");
    if (!time_units || time_units->find("months since") == std::string::npos) return;
    std::string ref_text = *time_units;
    erase_all(ref_text, "months since ");
    const std::optional<Timestamp> ref_date = parse_timestamp(ref_text);
    if (!ref_date) throw ValueError(fmt::format("unable to parse the reference date of time units '{}'", *time_units));
    std::vector<Timestamp> times;
    for (const double v : time_var.to_doubles()) {
        if (!std::isfinite(v)) throw ValueError(fmt::format("cannot convert time value {} to a whole number of months", py_str(v)));
        const std::optional<Timestamp> t =
            std::abs(v) < 1e9 ? add_months(*ref_date, static_cast<std::int64_t>(std::trunc(v))) : std::nullopt;
        if (!t) throw ValueError(fmt::format("{} months after {} is out of range", py_str(v), ref_text));
        times.push_back(*t);
    }
    if (time_var.dims() != std::vector<std::string>{"time"}) {
        throw ValueError(fmt::format("time in months has dimensions {}, not ('time',)", py_repr(time_var.dims())));
    }
    ds.set_coord("time", Variable("time", std::move(times)));
}

// What the loader and the station step read of a GHOST file: its
// variable, the station's position and ids, and the times. The bound on the
// values a file never wrote counts these first; another variable that does
// not fit is left out with a warning instead of the file refused.
NetcdfNarrowing ghost_fields(const std::string& var_name) {
    NetcdfNarrowing narrowing;
    narrowing.fields = {var_name, "time", "latitude", "longitude", "altitude", "station_name"};
    for (const auto& name : utils::station_id_names()) narrowing.fields.push_back(name);
    return narrowing;
}

// The whole file in memory, with CF times decoded; a time axis counted in
// months, which CF decoding refuses, is decoded here instead.
Dataset open_ghost_file(const std::string& nc_file, const std::string& var_name, bool debug) {
    const NetcdfNarrowing fields = ghost_fields(var_name);
    try {
        Dataset ds = open_netcdf(nc_file, /*decode_times=*/true, fields);
        if (ds.contains("time")) warn_time_axis("Observation file " + nc_file, ds["time"]);
        return ds;
    } catch (const ValueError& e) {
        if (!names_a_monthly_axis(e.what())) throw;
    } catch (const RuntimeError& e) {
        if (!names_a_monthly_axis(e.what())) throw;
    } catch (const FileNotFoundError& e) {
        if (!names_a_monthly_axis(e.what())) throw;
    }
    if (debug) log::debug("    Monthly time encoding detected, opening {} without time decoding", base_name(nc_file));
    Dataset ds = open_netcdf(nc_file, /*decode_times=*/false, fields);
    decode_month_axis(ds);
    return ds;
}

// ---------------------------------------------------------------------------
// Station filter and debug lines

// True when a one-station dataset of the network `data_type` may stay: no
// region, more than one station, a global box, or the station inside the
// box.
bool station_accepted(const Dataset& ds, const std::optional<RegionBounds>& region_bounds,
                      const std::string& data_type, bool debug) {
    if (!region_bounds || region_bounds->empty()) return true;
    if (ds.has_dim("station") && ds.dim_size("station") != 1) return true;
    const detail::RegionBox box(*region_bounds);
    if (box.is_global()) return true;
    const data::StationCoordinates names = utils::network_station_places(ds, data_type);
    const double lat = ds[names.lat].number_at(0);
    const double lon = ds[names.lon].number_at(0);
    if (box.contains(lat, lon)) return true;
    if (debug) log::debug("    Station outside region bounds (lat={:.2f}, lon={:.2f}), skipping", lat, lon);
    return false;
}

std::string time_text(const Variable& time, std::size_t i) {
    const std::string text = time.dtype() == VarType::time ? format_timestamp(time.values<OptTime>()[i])
                             : time.is_numeric()             ? py_str(time.number_at(i))
                                                             : time.string_at(i);
    return text.substr(0, 19);
}

void log_file_loaded(const Dataset& ds, const std::string& var_name, std::size_t file_idx, std::size_t num_files) {
    const bool first = file_idx == 0;
    const bool last = file_idx + 1 == num_files;
    if (first || last) {
        const std::size_t stations = ds.has_dim("station") ? ds.dim_size("station") : 1;
        const std::size_t steps = ds.has_dim("time") ? ds.dim_size("time") : 0;
        std::string line = fmt::format("    {} file: {}, {} station(s), {} time steps", first ? "first" : "last",
                                       var_name, stations, steps);
        if (ds.has_coord("time") && ds["time"].size() > 0) {
            const Variable& t = ds["time"];
            line += fmt::format(", {} to {}", time_text(t, 0), time_text(t, t.size() - 1));
        }
        log::debug("{}", line);
    } else if (num_files > 10 && (file_idx + 1) % 10 == 0) {
        log::debug("  ... processed {}/{} files ...", file_idx + 1, num_files);
    }
}

void log_failure(const std::string& nc_file, const std::exception& e, bool debug) {
    log::error("Failed to load {}: {}", nc_file, e.what());
    if (debug) std::fprintf(stderr, "%s\n", trace_text(e).c_str());
}

// ---------------------------------------------------------------------------
// Combination of the stations of one month and variable

// `ds` without its steps that have no time (NaN, a date the standard
// calendar lacks): they line up with no other file's steps, and the
// station step leaves them out in any case.
void leave_out_steps_without_a_time(Dataset& ds) {
    if (!ds.has_dim("time") || !ds.contains("time") || ds["time"].dtype() != VarType::time ||
        ds["time"].dims() != std::vector<std::string>{"time"}) {
        return;
    }
    const auto& times = ds["time"].values<OptTime>();
    std::vector<std::size_t> placed;
    placed.reserve(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (times[i]) placed.push_back(i);
    }
    if (placed.size() != times.size()) ds = std::move(ds).isel("time", placed);
}

// The stations of one month and variable along `station`, in file order,
// over the union of their times (a step without a time has none to join
// on and is left out first). Joined in one step; when that fails, file
// after file, so that a file that cannot be joined is reported and the
// stations before it are kept.
Dataset combine_stations(std::vector<Dataset>& parts, const std::vector<std::string>& files, bool debug,
                         DroppedFiles* dropped) {
    if (parts.size() == 1) return std::move(parts.front());
    for (Dataset& ds : parts) leave_out_steps_without_a_time(ds);
    try {
        return Dataset::concat(parts, "station");
    } catch (const std::exception&) {
        // Found out file by file below.
    }
    Dataset joined = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        try {
            joined = Dataset::concat({joined, parts[i]}, "station");
        } catch (const std::exception& e) {
            log_failure(files[i], e, debug);
            if (dropped) dropped->add(files[i], kDroppedFailed, e.what());
        }
    }
    return joined;
}

// ---------------------------------------------------------------------------
// Months

// The month folders of the version folder that the period covers, by
// year and month alone, ascending; empty (with a warning) when there is none.
std::vector<std::string> select_months(const fs::path& network_dir, const load_ghost_observations_args& args) {
    const std::string sdate = format_timestamp(args.start_date, "%Y%m");
    const std::string edate = format_timestamp(args.end_date, "%Y%m");
    if (args.debug) {
        log::debug("Found {} month folders in {}", list_month_dirs(network_dir).size(), network_dir.string());
        log::debug("Date range filter: {} to {}", sdate, edate);
    }
    std::vector<std::string> filtered_months = ghost_month_folders(network_dir.string(), args.start_date, args.end_date);
    if (filtered_months.empty()) {
        log::warning("No GHOST data found for {} in date range {}-{}", args.network, sdate, edate);
        return filtered_months;
    }
    if (args.debug) {
        if (filtered_months.size() == 1) {
            log::debug("1 month selected after date filtering: {}", filtered_months.front());
        } else {
            log::debug("{} months selected after date filtering: {} to {}", filtered_months.size(),
                       filtered_months.front(), filtered_months.back());
        }
        log::debug("Processing {} months of GHOST data...", filtered_months.size());
    }
    return filtered_months;
}

// The station files of one month that are to be read: files of the
// frequency, without auxiliary files, of the requested variables only.
// None when the folder cannot be listed (after a warning).
std::optional<std::vector<std::string>> month_files(const fs::path& month_dir, const std::string& yyyymm,
                                                    const std::string& frequency,
                                                    const load_ghost_observations_args& args) {
    if (args.debug) log::debug("  Looking for *_{}.nc in {}", frequency, yyyymm);
    std::vector<std::string> nc_files;
    try {
        nc_files = list_frequency_files(month_dir, frequency);
    } catch (const std::exception& e) {
        log::warning("Error globbing files in {}: {}", month_dir.string(), e.what());
        return std::nullopt;
    }
    if (nc_files.empty()) {
        if (args.debug) log::debug("  No {} files in {}", frequency, month_dir.string());
        return nc_files;
    }
    std::erase_if(nc_files, [](const std::string& f) { return is_auxiliary(base_name(f)); });
    if (args.variables && !args.variables->empty()) {
        std::erase_if(nc_files, [&](const std::string& f) { return !is_requested(base_name(f), *args.variables); });
    }
    if (args.debug) {
        if (nc_files.empty()) {
            log::debug("  No requested variable files in {}", yyyymm);
        } else {
            log::debug("  {} files to load for {}", nc_files.size(), yyyymm);
        }
    }
    return nc_files;
}

// The accepted station files of one key of a month, in file order.
struct KeyParts {
    std::vector<std::string> files;
    std::vector<Dataset> parts;
};

// Reads the station files of one month and stores one dataset per variable
// under "<yyyymm>_<variable>". A file that fails is logged and left out.
void read_month(ObsDatasets& datasets, const fs::path& network_dir, const std::string& yyyymm,
                const std::string& frequency, const load_ghost_observations_args& args) {
    const fs::path month_dir = network_dir / yyyymm;
    if (!is_folder(month_dir)) {
        if (args.debug) log::debug("  Skipping {}: not a folder", month_dir.string());
        return;
    }
    const std::optional<std::vector<std::string>> nc_files = month_files(month_dir, yyyymm, frequency, args);
    if (!nc_files) return;

    tsl::ordered_map<std::string, KeyParts> month;
    const std::size_t num_files = nc_files->size();
    for (std::size_t file_idx = 0; file_idx < num_files; ++file_idx) {
        const std::string& nc_file = (*nc_files)[file_idx];
        try {
            const std::string basename = base_name(nc_file);
            const std::string var_name = variable_of(basename);
            if (var_name.empty()) {
                log::warning("Could not extract variable name from {}, skipping", basename);
                continue;
            }
            if (args.dropped) ++args.dropped->read;
            Dataset ds = open_ghost_file(nc_file, var_name, args.debug);
            if (ds.contains("time") && ds["time"].size() == 0) {
                log::warning("Skipping {}: {}", nc_file, kDroppedNoTimeStep);
                if (args.dropped) args.dropped->add(nc_file, kDroppedNoTimeStep, "");
                continue;
            }
            if (const auto cause = ds.contains("time") ? no_time_placed(ds["time"]) : std::nullopt) {
                log::warning("Skipping {}: {}", nc_file, *cause);
                if (args.dropped) args.dropped->add(nc_file, kDroppedTimeNotDecoded, *cause);
                continue;
            }
            // A file none of whose stations can be placed fails, whatever
            // the region (the readers' one rule).
            detail::station_places_of(ds, "ghost-" + args.network);
            // Nor does one whose values are texts (a character array).
            for (const auto& n : ds.data_var_names()) {
                if (n.find(var_name) == std::string::npos && var_name.find(n) == std::string::npos) continue;
                if (!ds[n].is_numeric()) {
                    throw ValueError(fmt::format("its variable {} holds texts, not numbers", bounded_repr(n)));
                }
                break;
            }
            if (!station_accepted(ds, args.region_bounds, "ghost-" + args.network, args.debug)) {
                if (args.dropped) args.dropped->add(nc_file, kDroppedNoStationInRegion, "");
                continue;
            }
            // An infinity in its values is a missing value (the loaders' rule).
            if (const auto parts = loading::infinities_as_missing(ds); !parts.empty()) {
                log::warning("{}", loading::not_finite_text("Observation", nc_file, parts));
            }
            if (args.debug) log_file_loaded(ds, var_name, file_idx, num_files);
            KeyParts& key_parts = month[yyyymm + "_" + var_name];
            key_parts.files.push_back(nc_file);
            key_parts.parts.push_back(std::move(ds));
        } catch (const std::exception& e) {
            log_failure(nc_file, e, args.debug);
            if (args.dropped) args.dropped->add(nc_file, kDroppedFailed, e.what());
        }
    }
    for (auto it = month.begin(); it != month.end(); ++it) {
        Dataset joined = combine_stations(it.value().parts, it.value().files, args.debug, args.dropped);
        const std::string repeated = loading::repeated_stations_text(
            fmt::format("Observation files of {} ({})", month_dir.string(), it->first), joined);
        if (!repeated.empty()) log::warning("{}", repeated);
        datasets[ObsKey(it->first)] = std::move(joined);
    }
}

// ---------------------------------------------------------------------------
// The observation transformation

// Applies each variable's `obs_op` and `obs_fac` to the first data variable
// whose name holds the variable name (or is held in it), and labels its
// units; skipped when the context names a real target unit. Failures are
// not caught.
void transform_observations(ObsDatasets& datasets, const Value& variable_contexts, bool debug) {
    for (auto it = datasets.begin(); it != datasets.end(); ++it) {
        const std::string& key = std::get<std::string>(it->first);
        const auto sep = key.find('_');
        const std::string variable = sep == std::string::npos ? key : key.substr(sep + 1);
        if (!variable_contexts.contains(variable)) continue;
        const Value& ctx = variable_contexts[variable];
        const std::optional<std::string> obs_op = get_opt_string(ctx, "obs_op");
        const double obs_fac = get_double(ctx, "obs_fac", 1.0);
        const std::optional<std::string> target_unit = get_opt_string(ctx, "unit_to");
        const bool skip_transform =
            target_unit && !target_unit->empty() && !style::no_unit_conversion(Value(*target_unit));
        if (!obs_op || obs_op->empty() || skip_transform) continue;
        if (debug) log::debug("Applying transformation to {}: {} {:g}", variable, *obs_op, obs_fac);

        Dataset& ds = it.value();
        const std::vector<std::string> names = ds.data_var_names();
        const auto data_var = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
            return n.find(variable) != std::string::npos || variable.find(n) != std::string::npos;
        });
        if (data_var == names.end()) continue;
        ds.set_data_var(*data_var, utils::apply_data_transformation(ds[*data_var], *obs_op, obs_fac));
        Variable& var = ds[*data_var];
        const std::string original_unit = get_string(var.attrs, "units", "unknown");
        var.attrs["units"] =
            utils::get_transformed_unit_label(original_unit, *obs_op, obs_fac, get_opt_string(ctx, "variable_spec"));
        if (debug) log::debug("  Transformed {} in dataset {}", *data_var, key);
    }
}

void log_summary(const ObsDatasets& datasets) {
    log::debug("Loaded {} variable-month combinations", datasets.size());
    if (datasets.empty()) return;
    std::vector<std::string> sample;
    for (auto it = datasets.begin(); it != datasets.end() && sample.size() < 5; ++it) {
        sample.push_back(std::get<std::string>(it->first));
    }
    log::debug("  Sample variables: {}", join(sample, ", "));
    if (datasets.size() > 5) log::debug("  ... and {} more", datasets.size() - 5);
}

}  // namespace

std::vector<std::string> ghost_month_folders(const std::string& version_folder, std::optional<Timestamp> start_date,
                                             std::optional<Timestamp> end_date) {
    std::vector<std::string> months = list_month_dirs(version_folder);
    if (start_date && end_date) {
        const std::string first = format_timestamp(*start_date, "%Y%m");
        const std::string last = format_timestamp(*end_date, "%Y%m");
        std::erase_if(months, [&](const std::string& m) { return m < first || m > last; });
    }
    return months;
}

ObsDatasets load_ghost_observations(const load_ghost_observations_args& args) {
    log::frame_start(args.debug, kFrame);
    if (args.dropped) *args.dropped = DroppedFiles{};
    if (args.debug) {
        log::debug("  Network: {}", args.network);
        log::debug("  Frequency: {}", std::visit([](const auto& f) { return py_repr(f); }, args.frequency));
        if (args.variables && !args.variables->empty()) {
            log::debug("  Variables filter: {}", py_repr(*args.variables));
        } else {
            log::debug("  Variables filter: None (load all)");
        }
    }
    if (const std::optional<std::string> freq_str = multiple_frequencies(args.frequency)) {
        report_frequency_error(*freq_str);
        return {};
    }
    const std::string& frequency = std::get<std::string>(args.frequency);

    ObsDatasets datasets;
    const std::optional<fs::path> network_dir = find_ghost_version_folder(args);
    if (!network_dir) {
        log::error("GHOST network '{}' not found in {}.", args.network, args.obs_base_dir);
        log::info("Hint: Run 'zem-extract-ghost --network <NETWORK>' to extract GHOST data first.");
        return datasets;
    }
    const std::vector<std::string> filtered_months = select_months(*network_dir, args);
    if (filtered_months.empty()) return datasets;

    for (const auto& yyyymm : filtered_months) read_month(datasets, *network_dir, yyyymm, frequency, args);

    if (args.variable_contexts && truthy(*args.variable_contexts)) {
        transform_observations(datasets, *args.variable_contexts, args.debug);
    }
    if (args.debug) log_summary(datasets);
    log::frame_end(args.debug, kFrame);
    return datasets;
}

}  // namespace zem::obs_reader
