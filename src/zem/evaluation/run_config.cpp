// The run configuration of an evaluation: reading it, checking its keys,
// the variable contexts of the variable string, the settings worked out
// once, and the configuration handed to the steps. The checks of the keys'
// values, of the switches that go together and of the inputs are in
// run_checks.cpp.
#include "zem/evaluation/evaluation_run.hpp"
#include "zem/evaluation/run_config_internal.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/json_depth.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"

namespace zem::driver {

const std::vector<std::string>& KNOWN_KEYS() {
    static const std::vector<std::string> keys = {
        // experiments and variables
        "experiments", "exp_labels", "var_spec", "user_var", "model", "mod_type", "obs_type", "obs_dataset_type",
        "obs_dataset_version", "unit_to", "obs_fac", "variable", "name", "time_average",
        // inputs
        "obs_path", "mod_path", "use_obs", "use_mod", "output_base_name", "start_date", "end_date",
        // stations
        "use_station_file", "station_file", "station_network", "station_suffix", "station_type", "station_radius_deg",
        "model_level", "use_uniform_time_grid", "spatial_interp_method", "plot_region",
        // station step and collocation
        "load_station_timeseries_obs", "show_station_timeseries_obs", "show_station_map",
        "show_station_timeseries_com", "use_collocation", "obs_suffix", "mod_suffix_no_model", "station_basename",
        "temporal_interp_method", "debug_extended",
        // time-series plots
        "show_stations", "plot_mode", "station_plot_group_size", "fix_y_axis", "show_min_max", "force_full_year",
        "log_y_axis", "use_log_scale",
        // scatter, Taylor and maps
        "publication_style", "use_normalized_scale", "save_plot_format", "map_show_stats", "enable_diff_plots",
        "plot_type", "map_colormap", "map_grid_color", "map_grid_major_width", "map_grid_minor_width",
        "diff_exp_name", "diff_ref_name", "diff_scale_factor", "save_data_format", "dpi",
        // the driver's own
        "debug", "log_file", "plugins", "processing_steps", "save_matched_data", "use_tavg", "max_workers",
    };
    return keys;
}

namespace detail {

std::string not_plain_name(const std::string& key, const std::string& name) {
    return fmt::format("Configuration key '{}' holds '{}', which is not a plain name", key, name);
}

// A text that becomes part of a file name holds no '/' and no NUL character.
void check_name_part(const std::string& key, const std::string& name) {
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        throw ValueError(not_plain_name(key, name));
    }
}

// The switches of the run. Each is true or false: JSON true/false, 1/0, or
// the texts "true"/"false"/"1"/"0" (any case); the steps are handed plain
// true or false, so that every step reads a switch the same way.
const std::vector<std::string>& flag_keys() {
    static const std::vector<std::string> keys = {
        "use_obs", "use_mod", "use_station_file", "use_uniform_time_grid", "load_station_timeseries_obs",
        "show_station_timeseries_obs", "show_station_map", "show_station_timeseries_com", "use_collocation",
        "debug_extended", "show_stations", "fix_y_axis", "show_min_max", "force_full_year", "log_y_axis",
        "use_log_scale", "publication_style", "use_normalized_scale", "map_show_stats", "enable_diff_plots", "debug",
        "save_matched_data", "use_tavg",
    };
    return keys;
}

// Keys that hold a text; null leaves the key unset (the steps take their
// defaults), except for unit_to, where null asks for no unit conversion.
const std::vector<std::string>& text_keys() {
    static const std::vector<std::string> keys = {
        "user_var", "model", "mod_type", "obs_type", "obs_dataset_type", "obs_dataset_version", "unit_to",
        "variable", "name", "obs_path", "mod_path", "output_base_name", "station_file", "station_network",
        "station_suffix", "station_type", "spatial_interp_method", "obs_suffix", "mod_suffix_no_model",
        "station_basename", "temporal_interp_method", "plot_mode", "plot_region", "map_colormap", "map_grid_color",
        "diff_exp_name", "diff_ref_name", "save_data_format", "log_file",
    };
    return keys;
}

// The highest resolution the charts are saved at, in dots per inch. At 1200
// dpi a chart of 12 x 8 in (the largest of the run's charts of fixed size)
// is 14,400 x 9,600 pixels, over 500 MB while it is drawn, and several are
// drawn at once; a map of nine experiments' panels (about 16 x 27 in) stays
// within the 32,767 pixels a side that an image may have (a larger figure
// is refused when it is saved). A slipped zero (3000) took gigabytes, and
// 1e9 gave sizes beyond the int range.
constexpr double kMaxDpi = 1200;

const std::vector<NumberKey>& number_keys() {
    static const std::vector<NumberKey> keys = {
        {"station_radius_deg", 0.0, {}},
        {"map_grid_major_width", 0.0, {}},
        {"map_grid_minor_width", 0.0, {}},
        {"diff_scale_factor", {}, {}},
        {"obs_fac", {}, {}},
        {"dpi", 1.0, kMaxDpi},
    };
    return keys;
}

// A value as the one-line refusals show it, cut when long.
std::string shown(const Value& v) {
    std::string text = v.dump();
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return text;
}

}  // namespace detail

using detail::check_key_combinations;
using detail::check_name_part;
using detail::check_step_keys;
using detail::flag_keys;
using detail::not_plain_name;
using detail::number_keys;
using detail::shown;
using detail::text_keys;

namespace {

// The processing steps a configuration may ask for, in the order they run.
const std::vector<std::string>& processing_step_names() {
    static const std::vector<std::string> names = {"surface_map", "collocation_map", "burden", "zonal",
                                                    "meridional",  "scatter",         "taylor", "bias_map"};
    return names;
}

const std::vector<std::string> kDefaultProcessingSteps = {"surface_map", "collocation_map", "scatter", "taylor",
                                                           "bias_map"};

// Line and column of a byte offset in a text (both from 1).
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, std::size_t offset) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < std::min(offset, text.size()); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return {line, col};
}

// A comma-separated text or a JSON list of texts, trimmed, empty items left
// out. ValueError names the key for anything else, and for a list item
// holding a comma (the steps read these keys as comma-separated texts, where
// it would make two items).
std::vector<std::string> text_list(const Value& config, const std::string& key) {
    const Value v = get(config, key);
    std::vector<std::string> out;
    auto add = [&](const std::string& item) {
        const std::string t = py_strip(item);
        if (!t.empty()) out.push_back(t);
    };
    if (v.is_null()) return out;
    if (v.is_string()) {
        for (const auto& part : py_split(v.get<std::string>(), ",")) add(part);
        return out;
    }
    if (v.is_array()) {
        for (const auto& item : v) {
            if (!item.is_string()) {
                throw ValueError(fmt::format("Configuration key '{}' must list texts, got {}", key, item.dump()));
            }
            if (item.get<std::string>().find(',') != std::string::npos) {
                throw ValueError(fmt::format("Configuration key '{}' lists {}, which holds a comma", key, item.dump()));
            }
            add(item.get<std::string>());
        }
        return out;
    }
    throw ValueError(fmt::format("Configuration key '{}' must be a text or a list of texts, got {}", key, v.dump()));
}

// How many items of a comma-separated text or a JSON list are empty (or
// blank): the places text_list leaves out. A blank text has no items.
std::size_t empty_items(const Value& config, const std::string& key) {
    const Value v = get(config, key);
    std::size_t n = 0;
    if (v.is_string()) {
        if (py_strip(v.get<std::string>()).empty()) return 0;  // no item at all
        for (const auto& part : py_split(v.get<std::string>(), ",")) n += py_strip(part).empty();
    } else if (v.is_array()) {
        for (const auto& item : v) n += item.is_string() && py_strip(item.get<std::string>()).empty();
    }
    return n;
}

Timestamp config_date(const Value& config, const std::string& key) {
    const Value v = get(config, key);
    if (!v.is_string()) throw ValueError(fmt::format("Configuration key '{}' must be a date \"YYYY-MM-DD\"", key));
    const std::string text = py_strip(v.get<std::string>());
    const auto t = parse_timestamp(text, "%Y-%m-%d");
    if (!t || format_timestamp(*t, "%Y-%m-%d") != text) {
        throw ValueError(fmt::format("Configuration key '{}' is not a date \"YYYY-MM-DD\": '{}'", key, text));
    }
    return *t;
}

// A name that becomes part of a path must be one path component.
void check_component(const std::string& key, const std::string& name) {
    require_single_component(name, [&] { return not_plain_name(key, name); });
}

// The averages a run can make of its station series.
const std::vector<std::string>& time_average_names() {
    static const std::vector<std::string> names = {"raw", "daily", "weekly", "monthly", "annual", "mean"};
    return names;
}

std::optional<bool> flag_value(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        const double d = v.get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
        return std::nullopt;
    }
    if (v.is_string()) {
        const std::string t = py_lower(py_strip(v.get<std::string>()));
        if (t == "true" || t == "1") return true;
        if (t == "false" || t == "0") return false;
    }
    return std::nullopt;
}

// The one pairing of experiments and labels that every chart and table
// shows: empty items of both lists left out, then the i-th label for the
// i-th experiment. An experiment beyond the last label keeps its own name
// (its name stands in its place, so that every reader finds as many labels
// as experiments), and labels beyond the last experiment are dropped. The
// warning that says what was left out or paired short, if anything was.
std::optional<std::string> pair_labels(const Value& config, RunSettings& s) {
    std::vector<std::string> notes;
    for (const char* key : {"experiments", "exp_labels"}) {
        if (const std::size_t n = empty_items(config, key); n > 0) {
            notes.push_back(fmt::format("'{}' has {} empty item{}, left out", key, n, n == 1 ? "" : "s"));
        }
    }
    if (!s.exp_labels.empty() && s.exp_labels.size() != s.experiments.size()) {
        std::string note = fmt::format("'exp_labels' names {} label{} for {} experiment{}, paired by position",
                                       s.exp_labels.size(), s.exp_labels.size() == 1 ? "" : "s",
                                       s.experiments.size(), s.experiments.size() == 1 ? "" : "s");
        if (s.exp_labels.size() < s.experiments.size()) {
            const std::vector<std::string> unlabelled(s.experiments.begin() + s.exp_labels.size(), s.experiments.end());
            note += fmt::format(": {} shown under {} own name{}", fmt::join(unlabelled, ", "),
                                unlabelled.size() == 1 ? "its" : "their", unlabelled.size() == 1 ? "" : "s");
            s.exp_labels.insert(s.exp_labels.end(), unlabelled.begin(), unlabelled.end());
        } else {
            std::vector<std::string> dropped;
            for (std::size_t i = s.experiments.size(); i < s.exp_labels.size(); ++i) {
                dropped.push_back("'" + s.exp_labels[i] + "'");
            }
            note += fmt::format(": the label{} {} name{} no experiment and {} dropped", dropped.size() == 1 ? "" : "s",
                                fmt::join(dropped, ", "), dropped.size() == 1 ? "s" : "",
                                dropped.size() == 1 ? "is" : "are");
            s.exp_labels.resize(s.experiments.size());
        }
        notes.push_back(note);
    }
    if (notes.empty()) return std::nullopt;
    return fmt::format("Experiment labels: {}", fmt::join(notes, "; "));
}

}  // namespace

namespace detail {

bool config_flag(const Value& config, const std::string& key, bool def) {
    if (!has_key(config, key)) return def;
    const Value v = get(config, key);
    const std::optional<bool> flag = flag_value(v);
    if (!flag) {
        throw ValueError(
            fmt::format("Configuration key '{}' must be true or false (or 1 or 0), got {}", key, shown(v)));
    }
    return *flag;
}

std::string config_text(const Value& config, const std::string& key, const std::string& def) {
    const Value v = get(config, key, def);
    if (v.is_null()) return def;
    if (!v.is_string()) throw ValueError(fmt::format("Configuration key '{}' must be a text, got {}", key, v.dump()));
    return v.get<std::string>();
}

// The configuration handed to the steps: the file's keys plus the driver's
// defaults for the keys that the steps require or read with other defaults;
// "experiments", "exp_labels" and "save_plot_format" as comma-separated texts.
Value step_config(const Value& config, const RunSettings& s) {
    Value c = config;
    // One reading of every switch and unset text for all the steps.
    for (const auto& key : flag_keys()) {
        if (has_key(c, key)) c[key] = config_flag(config, key, false);
    }
    for (const auto& key : text_keys()) {
        if (key != "unit_to" && has_key(c, key) && c[key].is_null()) c.erase(key);
    }
    for (const auto& number : number_keys()) {
        if (has_key(c, number.key) && c[number.key].is_null()) c.erase(number.key);
    }
    if (has_key(c, "station_plot_group_size") && c["station_plot_group_size"].is_null()) {
        c.erase("station_plot_group_size");
    }
    // The experiments and their labels in the one form every step reads: a
    // comma-separated text, whether the file gave a text or a list.
    if (has_key(c, "experiments")) c["experiments"] = fmt::format("{}", fmt::join(s.experiments, ","));
    if (has_key(c, "exp_labels")) c["exp_labels"] = fmt::format("{}", fmt::join(s.exp_labels, ","));
    // The image formats and the table format as the check read them: the
    // formats in lower case as one comma-separated text (the file may give
    // a list), the table format in lower case.
    if (has_key(c, "save_plot_format")) c["save_plot_format"] = fmt::format("{}", fmt::join(s.save_plot_formats, ","));
    c["save_data_format"] = s.save_data_format;
    for (const char* key : {"load_station_timeseries_obs", "show_station_timeseries_obs", "show_station_map"}) {
        if (!has_key(c, key)) c[key] = true;
    }
    auto set_default = [&](const char* key, const Value& v) {
        if (!has_key(c, key)) c[key] = v;
    };
    set_default("use_obs", s.use_obs);
    set_default("use_mod", s.use_mod);
    set_default("model", s.model);
    set_default("mod_type", s.mod_type);
    set_default("plot_region", s.region);
    // The target unit of the variable string, for the steps that read it
    // from the configuration (the collocation's unit harmonisation).
    const Value parsed = style::parse_variable_spec_extended(s.var_spec);
    if (parsed["target_unit"].is_string()) set_default("unit_to", parsed["target_unit"]);
    return c;
}

}  // namespace detail

using detail::config_flag;
using detail::config_text;

Value read_run_config(const std::string& path, std::size_t task) {
    // A file, or a pipe read to its end (zem-py <(make-config)); at most one
    // byte past the bound is read: a file that grew since it was looked at,
    // or a pipe that goes on, is refused all the same.
    std::optional<std::string> read = read_whole_text(path, kMaxRunConfigBytes);
    if (!read) throw FileNotFoundError(fmt::format("Cannot read the run configuration {}", path));
    std::string text = std::move(*read);
    if (text.size() > kMaxRunConfigBytes) {
        // A pipe's size is not known: only that it goes past the bound.
        std::error_code ec;
        std::uintmax_t size = 0;
        if (std::filesystem::is_regular_file(path, ec)) size = std::filesystem::file_size(path, ec);
        if (ec) size = 0;
        throw ValueError(fmt::format("{}: {} bytes, more than a run configuration holds ({} bytes at most): not read",
                                     path,
                                     size > kMaxRunConfigBytes ? grouped_digits(static_cast<std::size_t>(size))
                                                               : "over " + grouped_digits(kMaxRunConfigBytes),
                                     grouped_digits(kMaxRunConfigBytes)));
    }
    if (const auto at = json_too_deep(text)) {
        const auto [line, col] = line_and_column(text, *at);
        throw ValueError(fmt::format("{}:{}:{}: JSON nested deeper than {} levels (no key of a run configuration "
                                     "needs more than a few)",
                                     path, line, col, kMaxJsonDepth));
    }
    Value v;
    try {
        v = Value::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        const auto [line, col] = line_and_column(text, e.byte > 0 ? e.byte - 1 : 0);
        std::string what = e.what();
        // Keep the parser's own reason, without its error-id prefix.
        if (const auto p = what.find("parse error"); p != std::string::npos) what = what.substr(p);
        throw ValueError(fmt::format("{}:{}:{}: invalid JSON: {}", path, line, col, what));
    }
    if (v.is_array()) {
        if (v.empty()) throw ValueError(fmt::format("{}: the task list is empty", path));
        if (task >= v.size()) {
            throw ValueError(fmt::format("{}: task {} is outside the task list (0..{})", path, task, v.size() - 1));
        }
        v = v[task];
    }
    if (!v.is_object()) throw ValueError(fmt::format("{}: the run configuration must be a JSON object", path));
    return v;
}

namespace {

// Edits (a letter put in, left out, changed, or two neighbours swapped)
// that make `a` into `b`.
std::size_t edits_between(const std::string& a, const std::string& b) {
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

}  // namespace

std::vector<std::string> unknown_config_keys(const Value& config) {
    std::set<std::string> known(KNOWN_KEYS().begin(), KNOWN_KEYS().end());
    std::vector<std::string> unknown;
    for (const auto& [k, v] : config.items()) {
        if (!known.count(k)) unknown.push_back(k);
    }
    return unknown;
}

std::optional<std::string> known_key_close_to(const std::string& key) {
    // Two edits at most, and fewer than a third of the key: "plot_regoin"
    // for "plot_region", never "dpi" for "dir".
    const std::string lower = py_lower(key);
    std::optional<std::string> best;
    std::size_t best_edits = 3;
    for (const auto& k : KNOWN_KEYS()) {
        const std::size_t e = edits_between(lower, k);
        if (e < best_edits && 3 * e < k.size()) {
            best = k;
            best_edits = e;
        }
    }
    return best;
}

std::string unknown_key_text(const std::string& key) {
    const std::optional<std::string> close = known_key_close_to(key);
    return close ? fmt::format("'{}' (is '{}' meant?)", key, *close) : fmt::format("'{}'", key);
}

std::vector<std::string> check_run_config(const Value& config) {
    // Always required; the inputs only when they are used.
    for (const char* key : {"var_spec", "start_date", "end_date", "output_base_name", "obs_type"}) {
        if (!has_key(config, key)) throw KeyError(fmt::format("Missing required configuration key '{}'", key));
    }
    if (config_flag(config, "use_obs", true) && !has_key(config, "obs_path")) {
        throw KeyError("Missing required configuration key 'obs_path' (use_obs is true)");
    }
    if (config_flag(config, "use_mod", true)) {
        for (const char* key : {"mod_path", "experiments"}) {
            if (!has_key(config, key)) {
                throw KeyError(fmt::format("Missing required configuration key '{}' (use_mod is true)", key));
            }
        }
    }
    return unknown_config_keys(config);
}

Value build_variable_context(const std::string& var_spec) {
    const Value parsed = style::parse_variable_spec_extended(var_spec);
    auto text_or_null = [&](const char* k) -> Value { return get(parsed, k); };
    Value unit_to = text_or_null("target_unit");
    Value obs = Value::object();
    obs["obs_op"] = text_or_null("obs_op");
    obs["obs_fac"] = get(parsed, "obs_fac", 1.0);
    obs["unit_to"] = unit_to;
    obs["variable_spec"] = var_spec;
    Value model = Value::object();
    model["model_op"] = text_or_null("model_op");
    model["model_fac"] = get(parsed, "model_fac", 1.0);
    model["unit_to"] = unit_to;
    model["model_var"] = text_or_null("model_var");
    model["variable_spec"] = var_spec;
    Value ctx = Value::object();
    ctx["user_var"] = text_or_null("user_var");
    ctx["model_var"] = text_or_null("model_var");
    ctx["obs_var"] = text_or_null("obs_var");
    ctx["obs"] = obs;
    ctx["model"] = model;
    return ctx;
}

RunSettings run_settings(const Value& config) {
    check_step_keys(config);
    RunSettings s;
    s.debug = config_flag(config, "debug", false);
    s.use_obs = config_flag(config, "use_obs", true);
    s.use_mod = config_flag(config, "use_mod", true);
    s.use_collocation = config_flag(config, "use_collocation", false);
    s.var_spec = config_text(config, "var_spec", "");
    if (py_strip(s.var_spec).empty()) throw ValueError("Configuration key 'var_spec' is empty");
    Value ctx;
    try {
        ctx = build_variable_context(s.var_spec);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("Configuration key 'var_spec': {}", e.what()));
    }
    s.variable = style::extract_var_from_spec(s.var_spec);
    s.model_var = ctx["model_var"].is_string() ? ctx["model_var"].get<std::string>() : s.variable;
    s.obs_var = ctx["obs_var"].is_string() ? ctx["obs_var"].get<std::string>() : s.variable;
    check_component("var_spec", s.variable);
    check_component("var_spec", s.model_var);
    s.experiments = text_list(config, "experiments");
    if (s.use_mod && s.experiments.empty()) throw ValueError("Configuration key 'experiments' names no experiment");
    std::set<std::string> seen;
    for (const auto& e : s.experiments) {
        check_component("experiments", e);
        if (!seen.insert(e).second) throw ValueError(fmt::format("Configuration key 'experiments' names '{}' twice", e));
        // The run's outputs name the observations "obs" (the column
        // "<var>_obs", the matched file "_matched_obs", the statistics row);
        // an experiment of that name would take their place in each.
        if (py_lower(e) == "obs") {
            throw ValueError(fmt::format("Configuration key 'experiments' names '{}', the name the run gives the "
                                         "observations (column \"{}_obs\", file \"_matched_obs\", statistics row "
                                         "\"obs\"): name the experiment otherwise",
                                         e, s.variable));
        }
    }
    s.exp_labels = text_list(config, "exp_labels");
    s.label_warning = pair_labels(config, s);
    s.obs_path = config_text(config, "obs_path", "");
    s.mod_path = config_text(config, "mod_path", "");
    s.obs_type = config_text(config, "obs_type", "");
    check_component("obs_type", s.obs_type);
    s.obs_version = config_text(config, "obs_dataset_version", "latest");
    check_component("obs_dataset_version", s.obs_version);
    s.mod_type = config_text(config, "mod_type", "mod");
    if (s.mod_type != "mod" && s.mod_type != "mod_tavg" && s.mod_type != "mod_ver0d") {
        throw ValueError(fmt::format(
            "Configuration key 'mod_type': unknown model data type '{}' (known: mod, mod_tavg, mod_ver0d)",
            s.mod_type));
    }
    s.model = config_text(config, "model", "ifs");
    check_component("model", s.model);
    s.start_date = config_date(config, "start_date");
    s.end_date = config_date(config, "end_date");
    if (s.end_date < s.start_date) throw ValueError("Configuration key 'end_date' lies before 'start_date'");
    s.region = config_text(config, "plot_region", "Globe");
    const Value& regions = style::REGION_METADATA();
    if (!regions.contains(s.region)) {
        std::vector<std::string> codes;
        std::string same_but_case;
        for (const auto& [code, region] : regions.items()) {
            codes.push_back(code);
            if (py_lower(code) == py_lower(s.region)) same_but_case = code;
        }
        throw ValueError(fmt::format(
            "Configuration key 'plot_region': unknown region code '{}' ({}known codes: {})", s.region,
            same_but_case.empty() ? ""
                                  : fmt::format("codes are written as listed: '{}' is {}; ", same_but_case,
                                                style::get_readable_region_name(same_but_case)),
            fmt::join(codes, ", ")));
    }
    for (const auto& b : regions[s.region]["bounds"]) s.region_bounds.push_back(b.get<double>());
    s.readable_region = style::get_readable_region_name(s.region);
    s.output_base = config_text(config, "output_base_name", "");
    if (s.output_base.empty() || s.output_base.back() == '/') {
        throw ValueError("Configuration key 'output_base_name' must name a file base such as \"out/run\"");
    }
    s.log_file = config_text(config, "log_file", s.output_base + ".log");
    s.time_averages = text_list(config, "time_average");
    if (s.time_averages.empty()) {
        if (!get(config, "time_average").is_null()) {
            throw ValueError(fmt::format("Configuration key 'time_average' names no average, got {}",
                                         shown(get(config, "time_average"))));
        }
        s.time_averages = {"daily"};
    }
    std::set<std::string> averages;
    for (const auto& t : s.time_averages) {
        if (!averages.insert(t).second) {
            throw ValueError(fmt::format("Configuration key 'time_average' names '{}' twice", t));
        }
        const auto& names = time_average_names();
        if (std::find(names.begin(), names.end(), t) == names.end()) {
            throw ValueError(fmt::format("Configuration key 'time_average': unknown average '{}' (known: {})", t,
                                         fmt::join(names, ", ")));
        }
    }
    s.save_plot_formats = text_list(config, "save_plot_format");
    if (s.save_plot_formats.empty()) s.save_plot_formats = {"png"};
    for (auto& f : s.save_plot_formats) {
        f = py_lower(f);
        static const std::set<std::string> ok = {"png", "pdf", "svg", "eps", "jpg"};
        if (!ok.count(f)) {
            throw ValueError(fmt::format("Configuration key 'save_plot_format': unknown format '{}' (known: {})", f,
                                         fmt::join(ok, ", ")));
        }
    }
    s.save_data_format = py_lower(config_text(config, "save_data_format", "csv"));
    if (s.save_data_format != "csv" && s.save_data_format != "nc") {
        throw ValueError(fmt::format("Configuration key 'save_data_format' must be \"csv\" or \"nc\", got '{}'",
                                     s.save_data_format));
    }
    s.processing_steps = has_key(config, "processing_steps") ? text_list(config, "processing_steps")
                                                              : kDefaultProcessingSteps;
    for (const auto& step : s.processing_steps) {
        const auto& names = processing_step_names();
        if (std::find(names.begin(), names.end(), step) == names.end()) {
            throw ValueError(fmt::format("Configuration key 'processing_steps': unknown step '{}' (known: {})", step,
                                         fmt::join(names, ", ")));
        }
    }
    s.save_matched_data = config_flag(config, "save_matched_data", false);
    s.plugins = text_list(config, "plugins");
    const Value workers = get(config, "max_workers", 8);
    if (!workers.is_number_integer() || workers.get<std::int64_t>() < 1 || workers.get<std::int64_t>() > 1024) {
        throw ValueError(fmt::format("Configuration key 'max_workers' must be a whole number from 1 to 1024, got {}",
                                     workers.dump()));
    }
    s.max_workers = static_cast<int>(workers.get<std::int64_t>());
    check_key_combinations(config, s);
    return s;
}

}  // namespace zem::driver
