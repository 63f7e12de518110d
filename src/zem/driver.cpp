// The evaluation driver: reads one run configuration and calls the steps of
// an evaluation run in order, keeping a failed step from stopping the steps
// that do not need its result.
#include "zem/driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/base/text.hpp"
#include "zem/log_setup.hpp"
#include "zem/model_reader.hpp"
#include "zem/obs_reader.hpp"
#include "zem/plugin_hooks.hpp"
#include "zem/processing.hpp"
#include "zem/bias_charts.hpp"
#include "zem/chart_data.hpp"
#include "zem/matched.hpp"
#include "zem/stations.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem/support/version.hpp"

namespace zem::driver {

namespace fs = std::filesystem;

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
        "diff_exp_name", "diff_ref_name", "diff_scale_factor", "save_data_format",
        // the driver's own
        "debug", "log_file", "plugins", "processing_steps", "save_matched_data", "use_tavg", "max_workers",
    };
    return keys;
}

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
// out. ValueError names the key for anything else.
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
            add(item.get<std::string>());
        }
        return out;
    }
    throw ValueError(fmt::format("Configuration key '{}' must be a text or a list of texts, got {}", key, v.dump()));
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

bool config_flag(const Value& config, const std::string& key, bool def) {
    const Value v = get(config, key, def);
    if (v.is_string()) {
        const std::string t = py_lower(py_strip(v.get<std::string>()));
        if (t == "true" || t == "yes" || t == "1") return true;
        if (t == "false" || t == "no" || t == "0" || t.empty()) return false;
        throw ValueError(fmt::format("Configuration key '{}' must be true or false, got '{}'", key, t));
    }
    return truthy(v);
}

std::string config_text(const Value& config, const std::string& key, const std::string& def) {
    const Value v = get(config, key, def);
    if (v.is_null()) return def;
    if (!v.is_string()) throw ValueError(fmt::format("Configuration key '{}' must be a text, got {}", key, v.dump()));
    return v.get<std::string>();
}

// A name that becomes part of a path must be one path component.
void check_component(const std::string& key, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw ValueError(fmt::format("Configuration key '{}' holds '{}', which is not a plain name", key, name));
    }
}

// Where the observation and model steps report a failure: the first line of
// the error log and the trace text.
struct StepLog {
    std::vector<std::string> failed;

    template <class F>
    bool run(const std::string& step, F&& f) {
        try {
            f();
            return true;
        } catch (const std::exception& e) {
            fail(step, e);
            return false;
        }
    }

    void fail(const std::string& step, const std::exception& e) {
        log::error("ERROR in {}: {}", step, e.what());
        log::error("{}", trace_text(e));
        failed.push_back(step);
    }

    void fail(const std::string& step, const std::string& message) {
        log::error("ERROR in {}: {}", step, message);
        failed.push_back(step);
    }
};

// Log records held back while work runs ahead on another thread, to be
// written when the run reaches the place where that work belongs; each
// keeps the time it was made.
struct HeldRecord {
    std::string name;
    log::Level level = log::Level::info;
    std::string message;
    std::chrono::system_clock::time_point time;
};
using HeldRecords = std::vector<HeldRecord>;

thread_local HeldRecords* t_held_records = nullptr;

// While alive, the records this thread logs are held in `records`.
class HoldRecords {
public:
    explicit HoldRecords(HeldRecords& records) : previous_(t_held_records) { t_held_records = &records; }
    ~HoldRecords() { t_held_records = previous_; }
    HoldRecords(const HoldRecords&) = delete;
    HoldRecords& operator=(const HoldRecords&) = delete;

private:
    HeldRecords* previous_;
};

// Stands in for the log's handlers while work runs ahead: a record of a
// thread holding its records (HoldRecords) is kept there, any other goes
// on to the handlers at once; release() hands held records on.
class HoldingHandler final : public log::Handler {
public:
    explicit HoldingHandler(std::vector<log::HandlerPtr> targets) : targets_(std::move(targets)) {}

    void emit(const log::Record& record) override {
        if (t_held_records != nullptr) {
            t_held_records->push_back(
                {std::string(record.name), record.level, std::string(record.message), record.time});
            return;
        }
        for (const auto& h : targets_) h->handle(record);
    }

    void flush() override {
        for (const auto& h : targets_) h->flush();
    }

    void release(const HeldRecords& records) const {
        for (const auto& held : records) {
            const log::Record record{.name = held.name, .level = held.level, .message = held.message, .time = held.time};
            for (const auto& h : targets_) h->handle(record);
        }
    }

    const std::vector<log::HandlerPtr>& targets() const { return targets_; }

private:
    std::vector<log::HandlerPtr> targets_;
};

// The loader's datasets in file-date order (it stores them as they finish),
// so that "the first dataset of an experiment" is the earliest file.
model_reader::ModelDatasets datasets_in_key_order(model_reader::ModelDatasets&& loaded) {
    std::vector<std::pair<Timestamp, Dataset>> items;
    for (auto it = loaded.begin(); it != loaded.end(); ++it) items.emplace_back(it->first, std::move(it.value()));
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    model_reader::ModelDatasets out;
    for (auto& [k, ds] : items) out.emplace(k, std::move(ds));
    return out;
}

std::vector<Dataset> obs_in_key_order(obs_reader::ObsDatasets&& loaded) {
    std::vector<std::pair<std::string, Dataset>> items;
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        const std::string key = std::holds_alternative<Timestamp>(it->first)
                                    ? format_timestamp(std::get<Timestamp>(it->first))
                                    : std::get<std::string>(it->first);
        items.emplace_back(key, std::move(it.value()));
    }
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Dataset> out;
    out.reserve(items.size());
    for (auto& [k, ds] : items) out.push_back(std::move(ds));
    return out;
}

bool is_ghost(const std::string& obs_type) {
    const std::string t = py_lower(obs_type);
    return t.starts_with("ghost-") || t.starts_with("ghost_");
}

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

Value read_run_config(const std::string& path, std::size_t task) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw FileNotFoundError(fmt::format("Cannot read the run configuration {}", path));
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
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
        if (task >= v.size()) {
            throw ValueError(fmt::format("{}: task {} is outside the task list (0..{})", path, task,
                                         v.empty() ? 0 : v.size() - 1));
        }
        v = v[task];
    }
    if (!v.is_object()) throw ValueError(fmt::format("{}: the run configuration must be a JSON object", path));
    return v;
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
    std::set<std::string> known(KNOWN_KEYS().begin(), KNOWN_KEYS().end());
    std::vector<std::string> unknown;
    for (const auto& [k, v] : config.items()) {
        if (!known.count(k)) unknown.push_back(k);
    }
    return unknown;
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
    }
    s.exp_labels = text_list(config, "exp_labels");
    s.obs_path = config_text(config, "obs_path", "");
    s.mod_path = config_text(config, "mod_path", "");
    s.obs_type = config_text(config, "obs_type", "");
    check_component("obs_type", s.obs_type);
    s.obs_version = config_text(config, "obs_dataset_version", "latest");
    check_component("obs_dataset_version", s.obs_version);
    s.mod_type = config_text(config, "mod_type", "mod");
    s.model = config_text(config, "model", "ifs");
    check_component("model", s.model);
    s.start_date = config_date(config, "start_date");
    s.end_date = config_date(config, "end_date");
    if (s.end_date < s.start_date) throw ValueError("Configuration key 'end_date' lies before 'start_date'");
    s.region = config_text(config, "plot_region", "Globe");
    const Value& regions = style::REGION_METADATA();
    if (!regions.contains(s.region)) {
        throw ValueError(fmt::format("Configuration key 'plot_region': unknown region code '{}'", s.region));
    }
    for (const auto& b : regions[s.region]["bounds"]) s.region_bounds.push_back(b.get<double>());
    s.readable_region = style::get_readable_region_name(s.region);
    s.output_base = config_text(config, "output_base_name", "");
    if (s.output_base.empty() || s.output_base.back() == '/') {
        throw ValueError("Configuration key 'output_base_name' must name a file base such as \"out/run\"");
    }
    s.log_file = config_text(config, "log_file", s.output_base + ".log");
    s.time_averages = text_list(config, "time_average");
    if (s.time_averages.empty()) s.time_averages = {"daily"};
    for (const auto& t : s.time_averages) check_component("time_average", t);
    s.save_plot_formats = text_list(config, "save_plot_format");
    if (s.save_plot_formats.empty()) s.save_plot_formats = {"png"};
    for (auto& f : s.save_plot_formats) {
        f = py_lower(f);
        static const std::set<std::string> ok = {"png", "pdf", "svg", "eps", "jpg"};
        if (!ok.count(f)) throw ValueError(fmt::format("Configuration key 'save_plot_format': unknown format '{}'", f));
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
    return s;
}

namespace {

// One evaluation run: the settings, the run configuration handed to the
// steps, the loaded datasets and the failures so far.
class EvaluationRun {
public:
    EvaluationRun(Value config, RunSettings settings) : config_(std::move(config)), s_(std::move(settings)) {
        variable_context_ = build_variable_context(s_.var_spec);
    }

    ~EvaluationRun() { stop_reading_ahead(); }

    int run(std::ostream& out) {
        const bool file_by_file = s_.use_mod && series_file_by_file();
        if (file_by_file) start_reading_ahead();
        load_observations();
        observation_station_step();
        // Nothing after the station step reads the observation datasets
        // (the collocation and the charts read the station files back).
        std::vector<Dataset>().swap(obs_datasets_);
        matched_observations();
        open_matched_gate();
        // One experiment at a time: its fields are loaded, their station
        // series and matched records taken out, and then all but the first
        // dataset released (the processing steps read only the first), so
        // that only one experiment's full period is held at any time.
        if (s_.use_mod) {
            for (std::size_t i = 0; i < s_.experiments.size(); ++i) {
                const std::string& exp = s_.experiments[i];
                if (file_by_file) {
                    model_file_by_file(exp, experiment_files(i));
                    continue;
                }
                if (!load_model(exp)) continue;
                model_station_step(exp);
                matched_model(exp);
                keep_first_dataset(exp);
            }
            stop_reading_ahead();
        } else {
            log::info("SKIP: model data (use_mod is false)");
        }
        summarise();
        collocation();
        pair_tables();
        name_model_variable();
        processing_steps();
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

private:
    void load_observations() {
        if (!s_.use_obs) {
            log::info("SKIP: observations (use_obs is false)");
            return;
        }
        steps_.run("load_observations", [&] {
            std::optional<std::vector<std::string>> variables;
            Value contexts = Value::object();
            if (is_ghost(s_.obs_type)) {
                const Value mapping = style::get_var_crosswalk({.data_type = s_.obs_type, .variable = s_.var_spec});
                const std::string ghost_var = mapping["variable"].is_string() ? mapping["variable"].get<std::string>()
                                                                              : s_.obs_var;
                variables = std::vector<std::string>{ghost_var};
                contexts[ghost_var] = variable_context_["obs"];
            }
            auto loaded = obs_reader::load_observations({
                .obs_base_dir = s_.obs_path,
                .start_date = s_.start_date,
                .end_date = s_.end_date,
                .obs_type = s_.obs_type,
                .obs_version = s_.obs_version,
                .region_bounds = s_.region_bounds,
                .debug = s_.debug,
                .max_workers = s_.max_workers,
                .time_average = config_text(config_, "obs_dataset_type", "daily"),
                .variables = variables,
                .variable_contexts = contexts,
            });
            obs_datasets_ = obs_in_key_order(std::move(loaded));
            if (obs_datasets_.empty()) {
                throw FileNotFoundError(fmt::format("No observation files of '{}' (version '{}') for {} to {} under {}",
                                                    s_.obs_type, s_.obs_version, format_timestamp(s_.start_date, "%Y-%m-%d"),
                                                    format_timestamp(s_.end_date, "%Y-%m-%d"), s_.obs_path));
            }
            log::info("Loaded {} observation dataset(s) of {}", obs_datasets_.size(), s_.obs_type);
            obs_loaded_ = true;
        });
    }

    // Loads the model datasets of one experiment; false when it failed.
    bool load_model(const std::string& exp) {
        const std::string step = "load_model_data (" + exp + ")";
        return steps_.run(step, [&] {
            model_folder(exp);
            auto loaded = model_reader::load_model_data(model_args(exp, s_.max_workers));
            if (loaded.empty()) throw no_model_files(exp);
            datasets_mod_by_exp_[exp] = datasets_in_key_order(std::move(loaded));
            log::info("Loaded {} model dataset(s) of experiment {}", datasets_mod_by_exp_[exp].size(), exp);
        });
    }

    model_reader::load_model_data_args model_args(const std::string& exp, int max_workers) const {
        return {
            .exp = exp,
            .var = s_.model_var,
            .mod_path = s_.mod_path,
            .start_date = s_.start_date,
            .end_date = s_.end_date,
            .region_bounds = s_.region_bounds,
            .debug = s_.debug,
            .max_workers = max_workers,
            .mod_type = s_.mod_type,
            .use_tavg = get_bool(config_, "use_tavg", false),
            .variable_context = variable_context_["model"],
        };
    }

    fs::path model_folder(const std::string& exp) const {
        const fs::path folder = fs::path(s_.mod_path) / py_lower(exp);
        if (!fs::is_directory(folder)) {
            throw FileNotFoundError(fmt::format("Model folder of experiment '{}' not found: {}", exp, folder.string()));
        }
        return folder;
    }

    FileNotFoundError no_model_files(const std::string& exp) const {
        return FileNotFoundError(fmt::format("No model files of experiment '{}' for variable '{}' under {}", exp,
                                             s_.model_var, (fs::path(s_.mod_path) / py_lower(exp)).string()));
    }

    // Whether an experiment's station series can be taken out file by file
    // while its files are read: the station list comes from a station file
    // (not from the model files), no uniform time grid is asked for (its
    // step comes from all files at once), the files hold series (not
    // time-averaged output), and the station step reads series at all.
    bool series_file_by_file() const {
        const std::string station_file = py_str(get(config_, "station_file", ""));
        std::error_code ec;
        const bool step_reads = truthy(get(config_, "show_station_map", false)) ||
                                truthy(get(config_, "use_station_file", false)) ||
                                (truthy(get(config_, "use_collocation", false)) &&
                                 truthy(get(config_, "show_station_timeseries_com", false)));
        return !station_file.empty() && fs::is_regular_file(station_file, ec) &&
               !truthy(get(config_, "use_uniform_time_grid", false)) && s_.mod_type != "mod_tavg" && step_reads;
    }

    // What reading one experiment's files one by one gave: the files found,
    // each file's station series (and matched records), the first file's
    // dataset (which the processing steps read), and the errors met on the
    // way, each kept for the step it belongs to.
    struct ExperimentFiles {
        std::vector<model_reader::FileDatePath> found;
        std::exception_ptr load_error;
        std::map<Timestamp, stations::StationPair> series;  // by file date, as the station step joins them
        std::map<Timestamp, std::vector<matched::MatchedRecord>> records;
        std::exception_ptr series_error, matched_error;
        std::optional<std::pair<Timestamp, Dataset>> first;
        std::optional<Variable> first_time_mean;  // of the first dataset's field, when worked out ahead
        std::size_t files = 0;
    };

    // The files of one experiment, or the error of the folder or the search.
    void find_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                               ExperimentFiles& r) const {
        try {
            model_folder(exp);
            auto found = model_reader::find_model_files(args);
            if (!found || found->empty()) throw no_model_files(exp);
            r.found = std::move(*found);
        } catch (...) {
            r.load_error = std::current_exception();
        }
    }

    // Reads one experiment's files found by find_experiment_files one at a
    // time, latest first, so that the first file, which is kept, is never
    // held beside another: as each file is read, its station series (and,
    // when `matched_wanted()` says so, its matched records) are taken out
    // and its fields let go. What the station step and the matched file get
    // is what they would get from all files at once. `config` is the
    // configuration the station reading gets (and may change).
    void read_experiment_files(const std::string& exp, const model_reader::load_model_data_args& args,
                               Value& config, const std::function<bool()>& matched_wanted,
                               ExperimentFiles& r) const {
        if (r.load_error) return;
        try {
            std::vector<model_reader::FileDatePath> order = r.found;
            const Timestamp first_date = order.front().first;
            std::reverse(order.begin(), order.end());
            std::set<Timestamp> seen;
            std::optional<bool> matched;
            model_reader::load_model_files(args, order, [&](const Timestamp& date, Dataset&& ds) {
                // A second file of one date is passed over, as the collected
                // datasets keep one per date.
                if (!seen.insert(date).second) {
                    log::debug("Passed over a second model file of {} for experiment {}", format_timestamp(date), exp);
                    return;
                }
                const stations::DatasetList one{&ds};
                if (!r.series_error) {
                    try {
                        r.series.emplace(date, stations::read_station_data(series_args(one, exp, config)));
                    } catch (...) {
                        r.series_error = std::current_exception();
                    }
                }
                if (!matched) matched = matched_wanted();
                if (*matched && !r.matched_error) {
                    try {
                        r.records.emplace(date, matched_records(ds, config));
                    } catch (...) {
                        r.matched_error = std::current_exception();
                    }
                }
                if (date == first_date) r.first.emplace(date, std::move(ds));
            });
            if (seen.empty()) throw no_model_files(exp);
            if (!r.first) {
                // The first file could not be read: the earliest file read
                // is read once more to be kept.
                const Timestamp earliest = *seen.begin();
                std::vector<model_reader::FileDatePath> again;
                for (const auto& f : order) {
                    if (f.first == earliest) again = {f};
                }
                model_reader::load_model_files(args, again, [&](const Timestamp& date, Dataset&& ds) {
                    if (!r.first) r.first.emplace(date, std::move(ds));
                });
                if (!r.first) throw no_model_files(exp);
            }
            r.files = seen.size();
            log::info("Loaded {} model dataset(s) of experiment {}", r.files, exp);
            if (r.files > 1) log::debug("Released {} later model dataset(s) of experiment {}", r.files - 1, exp);
        } catch (...) {
            r.load_error = std::current_exception();
            r.first.reset();
        }
    }

    // One experiment read file by file (read_experiment_files) and then its
    // steps: the loading's outcome, the station step on the joined series,
    // the matched file.
    void model_file_by_file(const std::string& exp, ExperimentFiles&& r) {
        const bool loaded = steps_.run("load_model_data (" + exp + ")", [&] {
            if (r.load_error) std::rethrow_exception(r.load_error);
            model_reader::ModelDatasets kept;
            kept.emplace(r.first->first, std::move(r.first->second));
            r.first.reset();
            datasets_mod_by_exp_[exp] = std::move(kept);
            if (r.first_time_mean) {
                const Dataset& first = datasets_mod_by_exp_[exp].begin()->second;
                chart_data::keep_time_mean(first[model_field_name()], std::move(*r.first_time_mean));
            }
        });
        if (!loaded) return;
        const bool ok = steps_.run("process_station_variable (" + exp + ")", [&] {
            if (r.series_error) std::rethrow_exception(r.series_error);
            std::vector<stations::StationPair> parts;
            for (auto& [date, part] : r.series) parts.push_back(std::move(part));
            r.series.clear();
            stations::StationPair joined =
                stations::merge_station_values(std::move(parts), s_.variable, format_timestamp(s_.start_date, "%Y-%m-%d"),
                                               format_timestamp(s_.end_date, "%Y-%m-%d"));
            const stations::DatasetList none;
            auto args = station_args(false, none, s_.mod_type, s_.model + "_" + model_suffix(), exp);
            args.station_data = &joined;
            stations::process_station_variable(args);
        });
        if (ok) collocated_exps_.push_back(exp);
        if (!(s_.save_matched_data && matched_obs_ok_)) return;
        steps_.run("save_matched_data (" + exp + ")", [&] {
            if (r.matched_error) std::rethrow_exception(r.matched_error);
            std::vector<matched::MatchedRecord> all;
            for (auto& [date, part] : r.records) {
                for (auto& rec : part) all.push_back(std::move(rec));
            }
            matched_model_files_.emplace_back(exp, save_matched_model(exp, all));
        });
    }

    // Reading ahead. With more than one reading thread (max_workers) and the
    // file-by-file path, the experiments' files are found and read, and
    // their station series and matched records taken out, on a thread of
    // its own from the start of the run, one experiment after the other,
    // while this thread loads the observations and runs their station step
    // (mostly charts); the steps themselves still run here, in the run's
    // order, on what was read. A GRIB file's tables are loaded beside that
    // on another thread. What the reading logs is held back and written
    // when the run reaches the experiment, so the log reads as if the
    // reading had been done there. The reading gets a copy of the
    // configuration (the station reading may change its copy). Not when
    // the station reading's interpolation warning may be due (it is given
    // once per process, by whichever reading comes first).
    void start_reading_ahead() {
        if (s_.max_workers < 2) return;
        if (has_key(config_, "spatial_interp_method") && config_["spatial_interp_method"] != "nearest") return;
        ahead_config_ = config_;
        ahead_field_ = model_field_name();
        ahead_time_means_ = std::any_of(s_.processing_steps.begin(), s_.processing_steps.end(),
                                        [](const auto& step) { return step == "scatter" || step == "taylor"; });
        ahead_.resize(s_.experiments.size());
        for (const auto& exp : s_.experiments) ahead_args_.push_back(model_args(exp, 1));
        holding_ = std::make_shared<HoldingHandler>(log::handlers());
        log::clear_handlers();
        log::add_handler(holding_);
        try {
            ahead_thread_ = std::thread([this] { read_ahead(); });
        } catch (const std::system_error&) {
            // no thread to be had: everything is read here, in order
            release_held_log();
            ahead_.clear();
            ahead_args_.clear();
        }
    }

    void read_ahead() {
        // One file's fields after another, each let go before the next is read.
        const RecycleLargeBlocks recycle;
        for (std::size_t i = 0; i < ahead_.size(); ++i) {
            HoldRecords hold(ahead_[i].log);
            find_experiment_files(s_.experiments[i], ahead_args_[i], ahead_[i].files);
        }
        // The reading of the first experiment with a GRIB file waits for its tables.
        std::vector<model_reader::FileDatePath> to_read;
        std::optional<std::size_t> grib_exp;
        for (std::size_t i = 0; i < ahead_.size(); ++i) {
            for (auto it = ahead_[i].files.found.rbegin(); it != ahead_[i].files.found.rend(); ++it) {
                to_read.push_back(*it);
                if (!grib_exp && model_reader::is_grib_file(it->second)) grib_exp = i;
            }
        }
        std::thread tables;
        if (grib_exp) {
            try {
                tables = std::thread([&to_read] {
                    advise_huge_pages_for_thread_heap();
                    model_reader::prepare_model_files(to_read);
                });
            } catch (const std::system_error&) {
                // the reading loads them itself
            }
        }
        // Only once the tables, which take longest, are on their way.
        advise_huge_pages_for_thread_heap();
        for (std::size_t i = 0; i < ahead_.size(); ++i) {
            {
                std::lock_guard lock(ahead_mutex_);
                if (ahead_stop_) break;
            }
            if (tables.joinable() && grib_exp == i) {
                // While the tables load, the pages of this experiment's
                // first field are mapped (its fields are likely as large as
                // the last experiment's).
                recycle.map_next_block();
                tables.join();
            }
            {
                HoldRecords hold(ahead_[i].log);
                read_experiment_files(s_.experiments[i], ahead_args_[i], ahead_config_,
                                      [this] { return s_.save_matched_data && matched_gate(); }, ahead_[i].files);
            }
            time_mean_ahead(i);
            {
                std::lock_guard lock(ahead_mutex_);
                ahead_[i].ready = true;
            }
            ahead_cv_.notify_all();
        }
        if (tables.joinable()) tables.join();
    }

    // The time mean of an experiment's first field, which the scatter and
    // Taylor charts would average again on the run's thread, worked out
    // here, unless the run waits for the experiment already.
    void time_mean_ahead(std::size_t i) {
        auto& e = ahead_[i];
        {
            std::lock_guard lock(ahead_mutex_);
            if (!ahead_time_means_ || e.waited_for) return;
        }
        const auto& first = e.files.first;
        if (!first || !first->second.contains(ahead_field_)) return;
        const Variable& field = first->second[ahead_field_];
        if (!field.has_dim("time") || !field.is_numeric()) return;
        try {
            e.files.first_time_mean = field.mean("time", true);
        } catch (...) {
            // the charts average the field themselves and meet the failure
        }
    }

    // Whether the observations' matched file was written (the matched
    // records of the model files need its stations); waits for it.
    bool matched_gate() {
        std::unique_lock lock(ahead_mutex_);
        ahead_cv_.wait(lock, [this] { return matched_gate_.has_value(); });
        return *matched_gate_;
    }

    void open_matched_gate() {
        {
            std::lock_guard lock(ahead_mutex_);
            if (!matched_gate_) matched_gate_ = matched_obs_ok_;
        }
        ahead_cv_.notify_all();
    }

    // Experiment i's files: as read ahead (its held log lines written now),
    // or read here.
    ExperimentFiles experiment_files(std::size_t i) {
        if (ahead_.empty()) {
            ExperimentFiles r;
            const std::string& exp = s_.experiments[i];
            const auto args = model_args(exp, 1);
            const RecycleLargeBlocks recycle;
            find_experiment_files(exp, args, r);
            read_experiment_files(exp, args, config_, [this] { return s_.save_matched_data && matched_obs_ok_; }, r);
            return r;
        }
        {
            std::unique_lock lock(ahead_mutex_);
            ahead_[i].waited_for = true;
            ahead_cv_.wait(lock, [&] { return ahead_[i].ready; });
        }
        holding_->release(ahead_[i].log);
        ahead_[i].log.clear();
        return std::move(ahead_[i].files);
    }

    // Waits for the reading ahead to end (at once, when it has not reached
    // every experiment) and puts the log's handlers back.
    void stop_reading_ahead() {
        if (ahead_thread_.joinable()) {
            {
                std::lock_guard lock(ahead_mutex_);
                ahead_stop_ = true;
                if (!matched_gate_) matched_gate_ = false;
            }
            ahead_cv_.notify_all();
            ahead_thread_.join();
        }
        release_held_log();
        ahead_.clear();
        ahead_args_.clear();
    }

    void release_held_log() {
        if (!holding_) return;
        log::clear_handlers();
        for (const auto& h : holding_->targets()) log::add_handler(h);
        holding_.reset();
    }

    // What the station step hands the station reading for one experiment.
    stations::read_station_data_args series_args(const stations::DatasetList& datasets, const std::string& exp,
                                                 Value& config) const {
        return {.config = config,
                .datasets = datasets,
                .start_date = format_timestamp(s_.start_date, "%Y-%m-%d"),
                .end_date = format_timestamp(s_.end_date, "%Y-%m-%d"),
                .region_bounds = s_.region_bounds,
                .data_type = s_.mod_type,
                .debug = s_.debug,
                .variable = s_.variable,
                .exp = exp};
    }

    // Once an experiment's station series and matched records are taken
    // out, only its first dataset is read again (by the processing steps):
    // the others are released.
    void keep_first_dataset(const std::string& exp) {
        auto found = datasets_mod_by_exp_.find(exp);
        if (found == datasets_mod_by_exp_.end() || found->second.size() < 2) return;
        auto& loaded = found.value();
        model_reader::ModelDatasets first;
        auto it = loaded.begin();
        first.emplace(it->first, std::move(it.value()));
        log::debug("Released {} later model dataset(s) of experiment {}", loaded.size() - 1, exp);
        loaded = std::move(first);
    }

    void summarise() {
        log::info("Experiments with model data: {}",
                  datasets_mod_by_exp_.empty() ? std::string("none") : fmt::format("{}", fmt::join(loaded_exps(), ", ")));
    }

    // The observation suffix and the model-side suffix of the station and
    // collocated file names (the collocation step rebuilds them the same way).
    std::string obs_suffix() const { return config_text(config_, "obs_suffix", s_.obs_type + "_" + s_.region); }

    std::string model_suffix() const {
        const std::string no_model = config_text(config_, "mod_suffix_no_model", "");
        if (!no_model.empty()) return no_model;
        const std::string basename = config_text(config_, "station_basename", "");
        std::string suffix = get_bool(config_, "use_tavg", false) ? "tavg_" + s_.region : s_.region;
        if (!basename.empty()) suffix += "_" + basename;
        return suffix;
    }

    // Dates in file names and titles.
    std::string compact(const Timestamp& t) const { return format_timestamp(t, "%Y%m%d"); }

    // The collocated file of one time average (without its ending).
    std::string collocated_base(const std::string& tavg) const {
        return fmt::format("{}_{}_{}_{}_{}-{}_{}_{}_{}", s_.output_base, s_.model, obs_suffix(), s_.variable,
                           compact(s_.start_date), compact(s_.end_date), tavg, s_.obs_type,
                           fmt::join(collocated_exps_, "_"));
    }

    stations::process_station_variable_args station_args(bool show_series, const stations::DatasetList& datasets,
                                                         const std::string& data_type, const std::string& suffix,
                                                         std::optional<std::string> exp) {
        return {
            .show_station_timeseries = show_series,
            .var = s_.variable,
            .config = config_,
            .datasets = datasets,
            .output_base = s_.output_base,
            .save_data_format = s_.save_data_format,
            .region = s_.region,
            .data_type = data_type,
            .region_bounds = s_.region_bounds,
            .readable_region = s_.readable_region,
            .suffix = suffix,
            .save_plot_formats = s_.save_plot_formats,
            .start_date = s_.start_date,
            .end_date = s_.end_date,
            .time_averages = s_.time_averages,
            .debug = s_.debug,
            .exp = std::move(exp),
        };
    }

    // The station step for the observations, and for every experiment with
    // model data. Only the experiments whose step succeeded go on to the
    // collocation (their station files exist).
    void observation_station_step() {
        if (!obs_loaded_) return;
        const stations::DatasetList datasets = pointers(obs_datasets_);
        obs_station_ok_ = steps_.run("process_station_variable (observations)", [&] {
            auto [series, means] = stations::process_station_variable(
                station_args(config_flag(config_, "show_station_timeseries_obs", true), datasets, s_.obs_type,
                             obs_suffix(), std::nullopt));
            if (means) obs_station_means_ = std::move(*means);
        });
    }

    void model_station_step(const std::string& exp) {
        const stations::DatasetList datasets = stations::dataset_list(datasets_mod_by_exp_.at(exp));
        const bool ok = steps_.run("process_station_variable (" + exp + ")", [&] {
            stations::process_station_variable(
                station_args(false, datasets, s_.mod_type, s_.model + "_" + model_suffix(), exp));
        });
        if (ok) collocated_exps_.push_back(exp);
    }

    // The collocated file of every time average, with its maps and
    // time-series charts (and through them the statistics table).
    void collocation() {
        if (!s_.use_collocation) {
            log::info("SKIP: collocation (use_collocation is false)");
            return;
        }
        if (!s_.use_obs || !s_.use_mod) {
            log::info("SKIP: collocation (it needs observations and model data: use_obs={}, use_mod={})",
                      s_.use_obs ? "True" : "False", s_.use_mod ? "True" : "False");
            return;
        }
        if (!obs_station_ok_ || collocated_exps_.empty()) {
            steps_.fail("collocate_datasets",
                        std::string("nothing to collocate: ") +
                            (!obs_station_ok_ ? "no observation station files" : "no experiment station files"));
            return;
        }
        collocation_ok_ = steps_.run("collocate_datasets", [&] {
            stations::collocate_datasets({
                .show_station_timeseries = config_flag(config_, "show_station_timeseries_com", false),
                .config = config_,
                .data_type = s_.obs_type,
                .output_base = s_.output_base,
                .suffix = obs_suffix(),
                .region = s_.region,
                .readable_region = s_.readable_region,
                .region_bounds = s_.region_bounds,
                .read_data_format = s_.save_data_format,
                .save_data_format = s_.save_data_format,
                .save_plot_formats = s_.save_plot_formats,
                .start_date = s_.start_date,
                .end_date = s_.end_date,
                .obs_type = s_.obs_type,
                .mod_type = s_.mod_type,
                .time_averages = s_.time_averages,
                .use_tavg = get_bool(config_, "use_tavg", false),
                .station_suffix = config_text(config_, "station_suffix", ""),
                .model = s_.model,
                .var = s_.variable,
                .experiments = collocated_exps_,
                .debug = s_.debug,
                .use_collocation = true,
            });
        });
        if (!collocation_ok_) return;
        // The processing steps work on the first average's collocated table.
        const std::string base = collocated_base(s_.time_averages.front());
        steps_.run("read collocated file", [&] {
            collocated_ = io::read_data(base, s_.save_data_format).table;
            log::info("Collocated file: {}.{} ({} rows)", base, s_.save_data_format, collocated_->num_rows());
        });
    }

    // The station extraction finds the model variable through the variable
    // string (go3 for "O3|go3|O3|ppb"); the processing steps and the charts
    // they call name it as the collocated columns do (O3): from here on the
    // model datasets hold it under the run's variable name.
    void name_model_variable() {
        const std::string mapped = model_field_name();
        if (mapped == s_.variable) return;
        for (auto exp_it = datasets_mod_by_exp_.begin(); exp_it != datasets_mod_by_exp_.end(); ++exp_it) {
            auto& loaded = exp_it.value();
            for (auto it = loaded.begin(); it != loaded.end(); ++it) {
                if (it.value().contains(mapped) && !it.value().contains(s_.variable)) {
                    it.value() = std::move(it.value()).rename({{mapped, s_.variable}});
                }
            }
        }
    }

    // The name the model datasets give the run's variable (go3 for
    // "O3|go3|O3|ppb").
    std::string model_field_name() const {
        const Value mapping = style::get_var_crosswalk({.data_type = s_.mod_type, .variable = s_.var_spec});
        const std::string mapped = mapping["variable"].is_string() ? mapping["variable"].get<std::string>() : "";
        return mapped.empty() ? s_.variable : mapped;
    }

    void processing_steps() {
        if (datasets_mod_by_exp_.empty()) {
            log::info("SKIP: processing steps (no model data)");
            return;
        }
        Value experiments = Value::array();
        for (const auto& [exp, list] : datasets_mod_by_exp_) experiments.push_back(exp);
        const std::string start = format_timestamp(s_.start_date, "%Y-%m-%d");
        const std::string end = format_timestamp(s_.end_date, "%Y-%m-%d");
        const processing::step_args args{
            .datasets_mod_by_exp = &datasets_mod_by_exp_,
            .station_timeseries_obs = collocated_ ? &*collocated_ : nullptr,
            .config = &config_,
            .region = s_.region,
            .variable = s_.variable,
            .time_avg = s_.time_averages.front(),
            .output_base = s_.output_base,
            .save_plot_formats = s_.save_plot_formats,
            .region_bounds = s_.region_bounds,
            .start_date = start,
            .end_date = end,
            .data_type = s_.obs_type,
            .obs_type = s_.obs_type,
            .mod_type = s_.mod_type,
            .use_mod = s_.use_mod,
            .use_obs = s_.use_obs && collocated_.has_value(),
            .use_collocation = s_.use_collocation && collocated_.has_value(),
            .experiments = experiments,
            .debug = s_.debug,
            .debug_extended = config_flag(config_, "debug_extended", false),
        };
        auto wanted = [&](const char* step) {
            return std::find(s_.processing_steps.begin(), s_.processing_steps.end(), step) !=
                   s_.processing_steps.end();
        };
        if (wanted("surface_map")) steps_.run("process_surface_map", [&] { processing::process_surface_map(args); });
        if (wanted("collocation_map")) {
            steps_.run("process_surface_collocation_map", [&] {
                processing::process_surface_collocation_map({
                    .datasets_mod_by_exp = args.datasets_mod_by_exp,
                    .station_timeseries_obs = args.station_timeseries_obs,
                    .config = args.config,
                    .region = args.region,
                    .variable = args.variable,
                    .time_avg = args.time_avg,
                    .output_base = args.output_base,
                    .save_plot_formats = args.save_plot_formats,
                    .region_bounds = args.region_bounds,
                    .start_date = args.start_date,
                    .end_date = args.end_date,
                    .data_type = args.data_type,
                    .obs_type = args.obs_type,
                    .mod_type = args.mod_type,
                    .use_mod = args.use_mod,
                    .use_obs = args.use_obs,
                    .use_collocation = args.use_collocation,
                    .experiments = args.experiments,
                    .debug = args.debug,
                    .debug_extended = args.debug_extended,
                });
            });
        }
        if (wanted("burden")) steps_.run("process_burden_plot", [&] { processing::process_burden_plot(args); });
        if (wanted("zonal")) steps_.run("process_zonal_plot", [&] { processing::process_zonal_plot(args); });
        if (wanted("meridional")) {
            steps_.run("process_meridional_plot", [&] { processing::process_meridional_plot(args); });
        }
        if (wanted("scatter")) {
            steps_.run("process_scatter_exp_plot", [&] { processing::process_scatter_exp_plot(args); });
        }
        if (wanted("taylor")) steps_.run("process_taylor_exp_plot", [&] { processing::process_taylor_exp_plot(args); });
        if (wanted("bias_map")) bias_maps();
    }

    // Per experiment, the mean bias (model minus observation over the pairs
    // of the collocated table) of every station as a bias table, and its map.
    void bias_maps() {
        if (!collocated_) {
            log::info("SKIP: bias map (no collocated table)");
            return;
        }
        const Table& t = *collocated_;
        const std::string obs_col = s_.variable + "_obs";
        if (!t.has_column(obs_col) || !t.has_column("site_id") || !t.has_column("lat") || !t.has_column("lon")) {
            log::info("SKIP: bias map (the collocated table has no {}, site_id, lat or lon column)", obs_col);
            return;
        }
        const std::string tavg = s_.time_averages.front();
        const std::string unit = config_text(config_, "unit_to", "");
        for (const auto& exp : collocated_exps_) {
            const std::string col = s_.variable + "_" + exp;
            if (!t.has_column(col)) {
                log::info("SKIP: bias map of {} (no column {})", exp, col);
                continue;
            }
            steps_.run("bias_map " + exp, [&] {
                const auto obs = t[obs_col].to_doubles();
                const auto mod = t[col].to_doubles();
                const auto lat = t["lat"].to_doubles();
                const auto lon = t["lon"].to_doubles();
                // Stations in the order of the table; each station's first position.
                std::vector<std::string> ids;
                std::map<std::string, std::size_t> index;
                std::vector<double> sum, station_lat, station_lon;
                std::vector<std::int64_t> count;
                for (std::size_t i = 0; i < t.num_rows(); ++i) {
                    const std::string id = t["site_id"].text(i);
                    auto [it, added] = index.try_emplace(id, ids.size());
                    if (added) {
                        ids.push_back(id);
                        sum.push_back(0.0);
                        count.push_back(0);
                        station_lat.push_back(lat[i]);
                        station_lon.push_back(lon[i]);
                    }
                    if (std::isfinite(obs[i]) && std::isfinite(mod[i])) {
                        sum[it->second] += mod[i] - obs[i];
                        ++count[it->second];
                    }
                }
                std::vector<double> bias(ids.size());
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    bias[k] = count[k] > 0 ? sum[k] / static_cast<double>(count[k]) : std::nan("");
                }
                const Table table({{"site_id", Column(ids)},
                                   {"lon_obs", Column(station_lon)},
                                   {"lat_obs", Column(station_lat)},
                                   {"bias", Column(bias)},
                                   {"n_pairs", Column(count)}});
                const std::string base =
                    fmt::format("{}_{}_{}_{}_bias_{}", s_.output_base, s_.region, s_.variable, tavg, exp);
                Value units = Value::object();
                if (!unit.empty()) units["bias"] = unit;
                io::save_data({.df = table, .output_file_base = base, .save_format = "csv", .variable_units = units});
                bias_charts::plot_bias_from_file(base + ".csv", s_.variable, s_.output_base + "_" + exp,
                                                 s_.save_plot_formats);
            });
        }
    }

    // The period start of a time for the matched records of one average.
    Timestamp period_of(const Timestamp& t, const std::string& tavg) const {
        if (tavg == "daily") return floor_day(t);
        if (tavg == "monthly") return floor_month(t);
        if (tavg == "annual") return floor_year(t);
        if (tavg == "weekly") return floor_week(t);
        if (tavg == "raw") return t;
        return s_.start_date;  // one mean over the run
    }

    std::vector<double> to_target(std::vector<double> values, const std::string& unit_from) const {
        return to_target(std::move(values), unit_from, config_);
    }

    std::vector<double> to_target(std::vector<double> values, const std::string& unit_from,
                                  const Value& config) const {
        const std::string unit_to = config_text(config, "unit_to", "");
        if (unit_to.empty()) return values;
        return style::convert_units(values, unit_from, unit_to, s_.variable, &config);
    }

    // The matched-data files (observations from their station time-series
    // file, experiments as station-box means of their fields per period, both
    // in the run's target unit) and the observation-model pair tables.
    void matched_observations() {
        if (!s_.save_matched_data) return;
        if (!s_.use_obs || !s_.use_mod) {
            log::info("SKIP: matched-data files (they need observations and model data)");
            return;
        }
        if (!obs_station_ok_) {
            steps_.fail("save_matched_data", "no observation station files");
            return;
        }
        const std::string tavg = s_.time_averages.front();
        const std::string var = s_.variable;
        const std::string base = matched_base();
        matched_obs_ok_ = steps_.run("save_matched_data (observations)", [&] {
            const std::string station_base = fmt::format("{}_{}_{}_{}-{}_{}", s_.output_base, obs_suffix(), var,
                                                         compact(s_.start_date), compact(s_.end_date), tavg);
            const io::ReadResult r = io::read_data(station_base, s_.save_data_format, true);
            const Table& t = r.table;
            const Value mapping = style::get_var_crosswalk({.data_type = s_.obs_type, .variable = s_.var_spec});
            const std::string unit = get_string(r.units, var, style::get_unit_from_mapping(mapping, s_.obs_type));
            const std::vector<double> values = to_target(t[var].to_doubles(), unit);
            const std::vector<double> lats = t["lat"].to_doubles(), lons = t["lon"].to_doubles();
            const std::vector<double> elevations =
                t.has_column("elevation_m") ? t["elevation_m"].to_doubles() : std::vector<double>{};
            std::vector<matched::MatchedRecord> records;
            std::set<std::string> seen;
            for (std::size_t i = 0; i < t.num_rows(); ++i) {
                const auto time = parse_timestamp(t["time"].text(i));
                if (!time || t["site_id"].is_missing(i)) continue;
                const std::string id = t["site_id"].text(i);
                if (seen.insert(id).second) {
                    stations::StationRecord st{.lat = lats[i], .lon = lons[i], .site_id = id};
                    if (t.has_column("site_name") && !t["site_name"].is_missing(i)) st.site_name = t["site_name"].text(i);
                    if (!elevations.empty() && !std::isnan(elevations[i])) st.elevation = elevations[i];
                    matched_coords_.push_back(std::move(st));
                }
                records.push_back({{"station_id", id},
                                   {"time", period_of(*time, tavg)},
                                   {var, values[i]},
                                   {"lat", lats[i]},
                                   {"lon", lons[i]},
                                   {"site_id", id}});
            }
            matched_obs_file_ = base + "_matched_obs";
            matched::save_matched_data(records, matched_obs_file_, s_.save_data_format);
            matched_obs_file_ += s_.save_data_format == "csv" ? ".csv" : ".nc";
        });
    }

    void matched_model(const std::string& exp) {
        if (!matched_obs_ok_) return;
        steps_.run("save_matched_data (" + exp + ")", [&] {
            std::vector<matched::MatchedRecord> records;
            for (const auto& [date, ds] : datasets_mod_by_exp_.at(exp)) {
                for (auto& r : matched_records(ds, config_)) records.push_back(std::move(r));
            }
            matched_model_files_.emplace_back(exp, save_matched_model(exp, records));
        });
    }

    void pair_tables() {
        if (!matched_obs_ok_) return;
        steps_.run("process_obs_mod", [&] {
            processing::process_obs_mod({
                .matched_obs_file = matched_obs_file_,
                .matched_model_files = matched_model_files_,
                .region = s_.region,
                .var = s_.variable,
                .time_avg = s_.time_averages.front(),
                .output_base = s_.output_base,
                .save_data_format = s_.save_data_format,
                .debug = s_.debug,
            });
        });
    }

    std::string matched_base() const {
        return fmt::format("{}_{}_{}_{}", s_.output_base, s_.region, s_.variable, s_.time_averages.front());
    }

    // The matched records of one model dataset: per station and period of
    // the first time average, the mean of the station's box of the field.
    // `config` is the run configuration (or the copy the reading ahead uses).
    std::vector<matched::MatchedRecord> matched_records(const Dataset& ds0, const Value& config) const {
        const std::string var = s_.variable;
        const std::string tavg = s_.time_averages.front();
        const stations::StationCoords& coords = matched_coords_;
        // The name of the variable in the model datasets and their unit.
        const Value mapping = style::get_var_crosswalk({.data_type = s_.mod_type, .variable = s_.var_spec});
        const std::string mapped = mapping["variable"].is_string() ? mapping["variable"].get<std::string>() : var;
        const std::string unit = style::get_unit_from_mapping(mapping, s_.mod_type);
        std::vector<matched::MatchedRecord> records;
        if (!ds0.contains(mapped) || !ds0.contains("time")) return records;
        // The horizontal coordinates as the matched records read them.
        std::vector<std::pair<std::string, std::string>> renames;
        for (const auto& [from, to] : {std::pair{"lat", "latitude"}, std::pair{"lon", "longitude"}}) {
            if (ds0.contains(from) && !ds0.contains(to)) renames.emplace_back(from, to);
        }
        // Station values are surface values: the near-surface level only.
        // The level and the names are taken per period slice, so the
        // field is never copied whole.
        std::optional<std::pair<std::string, std::int64_t>> level;
        for (const auto& dim : model_reader::LEVEL_DIM_NAMES) {
            if (!ds0[mapped].has_dim(dim) || !ds0.contains(dim)) continue;
            const std::vector<double> levels = ds0[dim].to_doubles();
            const std::int64_t idx = model_reader::surface_level_index(dim, levels);
            level.emplace(dim, idx >= 0 ? idx : static_cast<std::int64_t>(levels.size()) - 1);
            break;
        }
        // Half the grid spacing catches the nearest points of a station
        // unless the configuration sets a radius.
        const bool lat_renamed = std::any_of(renames.begin(), renames.end(), [](const auto& r) { return r.first == "lat"; });
        const std::vector<double> lats = ds0[lat_renamed ? "lat" : "latitude"].to_doubles();
        const double spacing = lats.size() > 1 ? std::abs(lats[1] - lats[0]) : 1.0;
        const double radius = get_double(config, "station_radius_deg", spacing / 2.0);
        // One record per station and period of the average.
        const Variable& tv = ds0["time"];
        std::vector<std::pair<Timestamp, std::vector<std::size_t>>> periods;
        for (std::size_t i = 0; i < tv.size(); ++i) {
            const auto& times = tv.values<OptTime>();
            if (!times[i]) continue;
            const Timestamp p = period_of(*times[i], tavg);
            if (periods.empty() || periods.back().first != p) periods.push_back({p, {}});
            periods.back().second.push_back(i);
        }
        for (const auto& [period, positions] : periods) {
            Dataset slice = ds0.isel("time", positions);
            if (level) slice = slice.isel(level->first, level->second);
            if (!renames.empty()) slice = std::move(slice).rename(renames);
            auto part = processing::process_single_variable({
                .ds = slice,
                .date = period,
                .station_coords = coords,
                .region_bounds = s_.region_bounds,
                .mapped_var_info = Value{{"mapped_name", mapped}, {"unit", unit}},
                .var_requested = var,
                .station_radius = radius,
                .debug = s_.debug,
            });
            for (auto& r : part) {
                // Keyed like the observations' records: station_id is the site_id.
                Cell id;
                for (auto& [k, c] : r) {
                    if (k == "site_id") id = c;
                    if (k == var && std::holds_alternative<double>(c)) {
                        c = to_target({std::get<double>(c)}, unit, config).front();
                    }
                }
                r.insert(r.begin(), {"station_id", id});
                records.push_back(std::move(r));
            }
        }
        return records;
    }

    std::string save_matched_model(const std::string& exp, const std::vector<matched::MatchedRecord>& records) const {
        const std::string file = matched_base() + "_matched_" + exp;
        matched::save_matched_data(records, file, s_.save_data_format);
        return file + (s_.save_data_format == "csv" ? ".csv" : ".nc");
    }

    static stations::DatasetList pointers(const std::vector<Dataset>& list) {
        stations::DatasetList out;
        for (const auto& ds : list) out.push_back(&ds);
        return out;
    }

    std::vector<std::string> loaded_exps() const {
        std::vector<std::string> out;
        for (const auto& [exp, list] : datasets_mod_by_exp_) out.push_back(exp);
        return out;
    }

    // One experiment read ahead: what the reading gave and logged.
    struct AheadExperiment {
        ExperimentFiles files;
        HeldRecords log;
        bool ready = false;       // guarded by ahead_mutex_
        bool waited_for = false;  // idem: the run waits for it
    };

    Value config_;
    RunSettings s_;
    Value variable_context_;
    StepLog steps_;
    std::vector<Dataset> obs_datasets_;
    bool obs_loaded_ = false;
    bool obs_station_ok_ = false;
    bool collocation_ok_ = false;
    bool matched_obs_ok_ = false;
    std::string matched_obs_file_;
    stations::StationCoords matched_coords_;
    std::vector<std::pair<std::string, std::string>> matched_model_files_;
    stations::StationList obs_station_means_;
    std::vector<std::string> collocated_exps_;
    std::optional<Table> collocated_;
    processing::DatasetsByExp datasets_mod_by_exp_;
    // The time means kept for the charts go before the fields they were made of.
    struct ForgetTimeMeans {
        ForgetTimeMeans() = default;
        ForgetTimeMeans(const ForgetTimeMeans&) = delete;
        ForgetTimeMeans& operator=(const ForgetTimeMeans&) = delete;
        ~ForgetTimeMeans() { chart_data::forget_time_means(); }
    } forget_time_means_;
    // Reading ahead: one entry per experiment while it is on.
    std::vector<AheadExperiment> ahead_;
    std::vector<model_reader::load_model_data_args> ahead_args_;
    Value ahead_config_;
    std::string ahead_field_;        // the model variable's name in the files
    bool ahead_time_means_ = false;  // whether charts will average the first fields
    std::shared_ptr<HoldingHandler> holding_;
    std::mutex ahead_mutex_;
    std::condition_variable ahead_cv_;
    std::optional<bool> matched_gate_;  // guarded by ahead_mutex_
    bool ahead_stop_ = false;           // idem
    std::thread ahead_thread_;
};

}  // namespace

namespace {

// The configuration handed to the steps: the file's keys plus the driver's
// defaults for the keys that the steps require or read with other defaults.
Value step_config(const Value& config, const RunSettings& s) {
    Value c = config;
    for (const char* key : {"load_station_timeseries_obs", "show_station_timeseries_obs", "show_station_map"}) {
        if (!has_key(c, key)) c[key] = true;
    }
    auto set_default = [&](const char* key, const Value& v) {
        if (!has_key(c, key)) c[key] = v;
    };
    set_default("use_obs", s.use_obs);
    set_default("use_mod", s.use_mod);
    set_default("save_data_format", s.save_data_format);
    set_default("model", s.model);
    set_default("mod_type", s.mod_type);
    set_default("plot_region", s.region);
    // The target unit of the variable string, for the steps that read it
    // from the configuration (the collocation's unit harmonisation).
    const Value parsed = style::parse_variable_spec_extended(s.var_spec);
    if (parsed["target_unit"].is_string()) set_default("unit_to", parsed["target_unit"]);
    return c;
}

}  // namespace

int run_evaluation(const Value& config, std::ostream& out, const std::vector<std::string>& unknown_keys) {
    RunSettings settings = run_settings(config);
    Value steps_config = step_config(config, settings);
    const fs::path base(settings.output_base);
    if (base.has_parent_path()) fs::create_directories(base.parent_path());
    if (const fs::path log_path(settings.log_file); log_path.has_parent_path()) {
        fs::create_directories(log_path.parent_path());
    }
    log_setup::setup_logging(settings.log_file, settings.debug);
    log_setup::log_zem_banner();
    for (const auto& key : unknown_keys) log::warning("Unknown configuration key '{}' (ignored)", key);
    log_setup::log_input_availability(steps_config);
    for (const auto& name : settings.plugins) plugin_hooks::try_import_plugin_module(name);
    EvaluationRun run(std::move(steps_config), std::move(settings));
    return run.run(out);
}

namespace {

const char* kUsage =
    "usage: zem-py [--debug] [--task N] CONFIG.json\n"
    "\n"
    "Runs one evaluation of model experiments against observations as the\n"
    "run configuration CONFIG.json says: loads the observations and the model\n"
    "output, extracts station series, collocates them, writes the statistics\n"
    "table and the collocated file, and draws the charts. Outputs and the run\n"
    "log go under the configuration's output_base_name.\n"
    "\n"
    "options:\n"
    "  --debug       log at debug level (as \"debug\": true in the configuration)\n"
    "  --task N      take task N (from 0) when CONFIG.json holds a task list\n"
    "  -h, --help    show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "exit status: 0 success, 1 the run failed (the log says which step), 2 misuse\n";

}  // namespace

int run_zem_py(int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::optional<std::string> path;
    bool debug = false;
    std::size_t task = 0;
    auto misuse = [&](const std::string& msg) {
        err << "zem-py: error: " << msg << "\nTry 'zem-py --help'.\n";
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            out << kUsage;
            return 0;
        }
        if (a == "--version") {
            out << "zem-py " << version::ZEM_VERSION << " (" << version::ZEM_RELEASE_DATE << ")\n";
            return 0;
        }
        if (a == "--debug") {
            debug = true;
        } else if (a == "--task") {
            if (i + 1 >= argc) return misuse("--task needs a number");
            const std::string v = argv[++i];
            if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return misuse("--task needs a whole number >= 0, got '" + v + "'");
            }
            task = std::stoul(v);
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return misuse("unknown option '" + a + "'");
        } else if (path) {
            return misuse("only one run configuration may be given");
        } else {
            path = a;
        }
    }
    if (!path) return misuse("the run configuration file is missing");

    Value config;
    std::vector<std::string> unknown;
    try {
        config = read_run_config(*path, task);
        unknown = check_run_config(config);
        if (debug) config["debug"] = true;
        run_settings(config);  // every value checked before anything runs
    } catch (const std::exception& e) {
        err << "zem-py: error: " << e.what() << "\n";
        return 1;
    }
    try {
        return run_evaluation(config, out, unknown);
    } catch (const std::exception& e) {
        // Only the set-up before the steps gets here (the log file, a plugin
        // check); the steps report their own failures.
        err << "zem-py: error: " << trace_text(e) << "\n";
        return 1;
    }
}

}  // namespace zem::driver
