// The checks made before a run starts, beside the reading of its
// configuration (run_config.cpp): each key the steps read holds a value that
// can serve, the switches go together, the inputs named are there, and,
// once the observations are read and before anything is compared, their
// values have a unit.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/evaluation/evaluation_run.hpp"
#include "zem/evaluation/run_config_internal.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/colors.hpp"
#include "zem/stations/stations.hpp"
#include "zem/support/style.hpp"

namespace zem::driver {

namespace {

// Keys that become part of a file name: no '/' and no NUL character.
const std::vector<std::string>& file_name_piece_keys() {
    static const std::vector<std::string> keys = {"user_var", "obs_suffix", "mod_suffix_no_model",
                                                  "station_basename"};
    return keys;
}

bool finite_number(const Value& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The number a level names: the number itself or a text holding one; none
// for anything else ("surface", null).
std::optional<double> level_number(const Value& v) {
    if (finite_number(v)) return v.get<double>();
    if (!v.is_string()) return std::nullopt;
    const std::string text = py_strip(v.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A level as the model readers take it: a number, a text holding one, or
// "surface"/"sfc" (any case); null asks for the surface level.
bool is_level(const Value& v) {
    if (v.is_null() || level_number(v)) return true;
    if (!v.is_string()) return false;
    const std::string lower = py_lower(py_strip(v.get<std::string>()));
    return lower == "surface" || lower == "sfc";
}

// Every key the steps read that run_settings does not work out itself: a
// value that cannot serve is refused here, before the run starts, naming the
// key and what it may hold.
}  // namespace

namespace detail {

void check_step_keys(const Value& config) {
    for (const auto& key : flag_keys()) {
        if (has_key(config, key)) detail::config_flag(config, key, false);
    }
    for (const auto& key : text_keys()) {
        const Value v = get(config, key);
        if (!v.is_null() && !v.is_string()) {
            throw ValueError(fmt::format("Configuration key '{}' must be a text, got {}", key, shown(v)));
        }
    }
    for (const auto& key : file_name_piece_keys()) {
        if (const Value v = get(config, key); v.is_string()) check_name_part(key, v.get<std::string>());
    }
    for (const auto& [key, least, most] : number_keys()) {
        const Value v = get(config, key);
        if (v.is_null()) continue;
        if (!finite_number(v) || (least && v.get<double>() < *least) || (most && v.get<double>() > *most)) {
            throw ValueError(most    ? fmt::format("Configuration key '{}' must be a number from {:g} to {:g}, got {}",
                                                   key, least.value_or(0), *most, shown(v))
                             : least ? fmt::format("Configuration key '{}' must be a number >= {:g}, got {}", key,
                                                   *least, shown(v))
                                     : fmt::format("Configuration key '{}' must be a number, got {}", key, shown(v)));
        }
    }
    if (!is_level(get(config, "model_level"))) {
        throw ValueError(fmt::format(
            "Configuration key 'model_level' must be a level (a number such as 850, or \"surface\"), got {}",
            shown(get(config, "model_level"))));
    }
    // A pressure, a level number or a position along a level dimension
    // without values: none is below 0, and the nearest level to a negative
    // one would be read in its place.
    if (const auto level = level_number(get(config, "model_level")); level && *level < 0) {
        throw ValueError(fmt::format("Configuration key 'model_level' must not be negative, got {}",
                                     shown(get(config, "model_level"))));
    }
    if (const Value v = get(config, "plot_mode"); v.is_string() && v != "grouped" && v != "subplots") {
        throw ValueError(
            fmt::format("Configuration key 'plot_mode' must be \"grouped\" or \"subplots\", got {}", shown(v)));
    }
    if (const Value v = get(config, "station_plot_group_size"); !v.is_null()) {
        const bool whole = finite_number(v) && v.get<double>() >= 1 && v.get<double>() < 1e9 &&
                           v.get<double>() == std::floor(v.get<double>());
        if (!whole) {
            throw ValueError(fmt::format(
                "Configuration key 'station_plot_group_size' must be a whole number >= 1, got {}", shown(v)));
        }
    }
    if (const Value v = get(config, "plot_type"); !v.is_null() && !v.is_string()) {
        const bool texts =
            v.is_array() && std::all_of(v.begin(), v.end(), [](const Value& x) { return x.is_string(); });
        if (!texts) {
            throw ValueError(
                fmt::format("Configuration key 'plot_type' must be a text or a list of texts, got {}", shown(v)));
        }
    }
    if (const Value v = get(config, "map_colormap"); v.is_string()) {
        try {
            (void)plot::Colormap::by_name(v.get<std::string>());
        } catch (const std::exception&) {
            throw ValueError(fmt::format("Configuration key 'map_colormap': '{}' is not a known colour map (known: {}, "
                                         "and each with \"_r\" for its reverse)",
                                         v.get<std::string>(), fmt::join(plot::Colormap::names(), ", ")));
        }
    }
    if (const Value v = get(config, "map_grid_color"); v.is_string() && !plot::is_color(v.get<std::string>())) {
        throw ValueError(fmt::format(
            "Configuration key 'map_grid_color': '{}' is not a colour (a name such as \"gray\", or \"#rrggbb\")",
            v.get<std::string>()));
    }
}

// Switches that only make sense together: a combination under which the
// run could not do what it was asked is refused here, in one line naming
// the keys, instead of failing after the start with a cause far from them.
// The station step's switches are read with the driver's defaults (see
// step_config).
void check_key_combinations(const Value& config, const RunSettings& s) {
    const auto flag_or = [&](const char* key, bool def) { return detail::config_flag(config, key, def); };
    const Value station_file = get(config, "station_file");
    const bool station_file_set = station_file.is_string() && !py_strip(station_file.get<std::string>()).empty();
    if (flag_or("use_station_file", false) && !station_file_set) {
        throw ValueError(fmt::format("Configuration key 'use_station_file' is true but 'station_file' is {}",
                                     station_file.is_string() ? "empty" : "not set"));
    }
    // Data switched off that the collocation, or a step that reads the
    // collocated table, cannot do without.
    std::vector<std::string> off;
    if (!s.use_obs) off.push_back("'use_obs'");
    if (!s.use_mod) off.push_back("'use_mod'");
    const std::string off_text =
        fmt::format("{} {} false", fmt::join(off, " and "), off.size() == 1 ? "is" : "are");
    if (off.size() == 2) {
        throw ValueError("Configuration keys 'use_obs' and 'use_mod' are both false: the run would read no data");
    }
    if (s.use_collocation && !off.empty()) {
        throw ValueError(fmt::format("Configuration key 'use_collocation' is true but {}: the collocation pairs the "
                                     "observations with the experiments' model values",
                                     off_text));
    }
    if (has_key(config, "processing_steps") && !off.empty()) {
        for (const char* step : {"collocation_map", "taylor", "bias_map"}) {
            if (std::find(s.processing_steps.begin(), s.processing_steps.end(), step) != s.processing_steps.end()) {
                throw ValueError(fmt::format("Configuration key 'processing_steps' asks for '{}' but {}: that step "
                                             "draws the collocated observations and model values",
                                             step, off_text));
            }
        }
    }
    // obs_fac scales the observations as they are converted into the
    // compared unit, of a network whose values are read as its files give
    // them; a GHOST network's values are transformed by its loader, by the
    // observation side of var_spec, and nothing would apply the factor.
    if (const Value fac = get(config, "obs_fac");
        s.use_obs && fac.is_number() && fac.get<double>() != 1.0 && py_lower(s.obs_type).starts_with("ghost")) {
        throw ValueError(fmt::format(
            "Configuration key 'obs_fac' is {} but obs_type '{}' is a GHOST network, whose values its loader "
            "transforms by the observation side of var_spec: write the factor there (\"{}|{}|{},*,{}\", applied "
            "without a target unit)",
            py_str(fac), s.obs_type, s.variable, s.model_var, s.obs_var, py_str(fac)));
    }
    if (!(s.use_collocation && s.use_obs && s.use_mod)) return;
    if (!flag_or("load_station_timeseries_obs", true)) {
        throw ValueError(
            "Configuration key 'use_collocation' is true but 'load_station_timeseries_obs' is false: the "
            "collocation compares the observations' station series, which are read only when "
            "load_station_timeseries_obs is true");
    }
    if (!flag_or("show_station_timeseries_com", false) && !flag_or("show_station_map", true)) {
        throw ValueError(
            "Configuration key 'use_collocation' is true but 'show_station_timeseries_com' and 'show_station_map' "
            "are false: the station steps write the station series that the collocation compares only when one "
            "of them is true (set show_station_timeseries_com to true)");
    }
    // The stations of gridded model output, without a station file, are its
    // grid points: their ids never meet the observation stations' ids.
    if (!station_file_set && s.mod_type != "mod_ver0d") {
        throw ValueError(fmt::format(
            "Configuration key 'use_collocation' is true but 'station_file' is {}: without a station file the "
            "model's stations are its grid points, which pair with no observation station",
            station_file.is_string() ? "empty" : "not set"));
    }
}

}  // namespace detail

void check_input_paths(const Value& config, const RunSettings& s) {
    namespace fs = std::filesystem;
    // A folder or a file named by a key, or the refusal naming the key.
    const auto require = [](const char* key, const std::string& path, bool folder) {
        if (py_strip(path).empty()) throw ValueError(fmt::format("Configuration key '{}' is empty", key));
        std::error_code ec;
        const fs::file_status st = fs::status(path, ec);
        if (!fs::exists(st)) {
            throw FileNotFoundError(
                fmt::format("Configuration key '{}' names no {}: {}", key, folder ? "folder" : "file", path));
        }
        if (folder && !fs::is_directory(st)) {
            throw FileNotFoundError(fmt::format("Configuration key '{}' names a file, not a folder: {}", key, path));
        }
        if (!folder && fs::is_directory(st)) {
            throw FileNotFoundError(fmt::format("Configuration key '{}' names a folder, not a file: {}", key, path));
        }
    };
    if (s.use_obs) require("obs_path", s.obs_path, true);
    if (s.use_mod) require("mod_path", s.mod_path, true);
    if (const Value v = get(config, "station_file"); v.is_string() && !py_strip(v.get<std::string>()).empty()) {
        require("station_file", v.get<std::string>(), false);
        // Read once here: every source's station step reads it, and a fault
        // in it would fail each of them with the same cause.
        try {
            stations::check_station_file(v.get<std::string>());
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("Configuration key 'station_file': {}", e.what()));
        }
    }
}

namespace detail {

void EvaluationRun::decide_observation_unit() {
    // A target unit the collocation reads otherwise than its text says (a
    // plain number read as the ratio the catalogue's unit says, see
    // stations::collocation_target_unit) is the one the charts take too
    // (decide_compared_unit).
    if (const Value asked = get(config_, "unit_to"); asked.is_string() && !style::no_unit_conversion(asked)) {
        const std::string read = stations::collocation_target_unit(&config_, s_.variable, s_.mod_type, s_.obs_type);
        if (!read.empty() && read != "unknown" && read != py_strip(asked.get<std::string>())) {
            log::info("Target unit of {}: '{}' is read as '{}', the kind of ratio the catalogue's unit of {} for "
                      "'{}' says",
                      s_.variable, asked.get<std::string>(), read, s_.variable, s_.mod_type);
        }
    }
    if (!obs_loaded_ || !s_.use_mod) return;
    // Values kept as read ("n/a") need no unit to be compared in.
    if (has_key(config_, "unit_to") && style::no_unit_conversion(config_["unit_to"])) return;
    std::string unit;
    try {
        unit = stations::decided_values_unit({.config = config_, .datasets = obs_unit_datasets(),
                                              .variable = s_.variable, .mod_type = s_.obs_type, .exp = "OBS",
                                              .observations = true, .compared = compared_unit()});
    } catch (const std::exception&) {
        return;  // files in several units: the observations' station step says so
    }
    if (!unit.empty()) {
        // Without a target unit from var_spec, the configuration or the
        // catalogue, the observations' unit is the target (the unit before
        // the operation of var_spec that relabelled it): the collocation
        // and the matched records take it from the observations' station
        // files, the processing steps and charts from here.
        if (stations::collocation_target_unit(&config_, s_.variable, s_.mod_type, s_.obs_type) == "unknown") {
            unit = style::unit_before_operation(unit);
            log::info("Target unit of {}: '{}', the observations' (neither var_spec nor the catalogue gives one)",
                      s_.variable, unit);
        }
        return;
    }
    // A target unit says what to convert to, never what the files hold: it
    // decides no unit of theirs.
    const std::string target = stations::collocation_target_unit(&config_, s_.variable, s_.mod_type, s_.obs_type);
    throw ValueError(fmt::format(
        "no unit of {} can be decided for the observations: their files give {} no units attribute and zem's "
        "catalogue gives no unit of {} for the type '{}'; write a units attribute into the observation files{}",
        s_.variable, s_.obs_var, s_.variable, s_.obs_type,
        target.empty() || target == "unknown"
            ? std::string()
            : fmt::format(" (the target unit '{}' is the unit the values are converted to, not the unit they are in)",
                          target)));
}

void EvaluationRun::decide_compared_unit() {
    // Without observations nothing is compared, and the maps, sections and
    // the scatter of the experiments draw the fields in the target unit
    // asked, read as a run with observations reads it (a plain number as
    // the ratio the catalogue's unit says), or in their own unit.
    const std::string unit =
        s_.use_obs ? compared_unit() : stations::asked_unit(&config_, s_.variable, s_.mod_type);
    if (unit.empty() || unit == "unknown") return;
    processing_config_ = config_;
    (*processing_config_)["unit_to"] = unit;
}

}  // namespace detail

}  // namespace zem::driver
