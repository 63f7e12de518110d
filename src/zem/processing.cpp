// The per-variable processing steps: map, scatter and Taylor steps with
// their skip rules, matched records of one dataset and the
// observation-model pair tables.
#include "zem/processing.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/netcdf.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::processing {

namespace fs = std::filesystem;

namespace testing {

// The table is built on the first call and then lives for the whole program. The steps reach their
// plotting functions and the collocation loader through this one mutable object, so a function
// assigned to a field here is used by later steps until reset_callees puts the default back.
Callees& callees() {
    static Callees c = [] {
        Callees d;
        d.plot_surface_collocation_map = map_plots::plot_surface_collocation_map;
        d.plot_surface_map = map_plots::plot_surface_map;
        d.plot_burden_map = map_plots::plot_burden_map;
        d.plot_zonal_map = map_plots::plot_zonal_map;
        d.plot_meridional_map = map_plots::plot_meridional_map;
        d.plot_scatter_experiments = scatter_charts::plot_scatter_experiments;
        d.plot_taylor_experiments = taylor_charts::plot_taylor_experiments;
        d._load_collocation_data_from_file = map_plots::_load_collocation_data_from_file;
        return d;
    }();
    return c;
}

// Assigns into the existing object, so references obtained earlier from callees() stay valid and
// see the defaults again. The list must match the one in callees(): a field added only there would
// keep a replaced function after a reset.
void reset_callees() {
    Callees& c = callees();
    c.plot_surface_collocation_map = map_plots::plot_surface_collocation_map;
    c.plot_surface_map = map_plots::plot_surface_map;
    c.plot_burden_map = map_plots::plot_burden_map;
    c.plot_zonal_map = map_plots::plot_zonal_map;
    c.plot_meridional_map = map_plots::plot_meridional_map;
    c.plot_scatter_experiments = scatter_charts::plot_scatter_experiments;
    c.plot_taylor_experiments = taylor_charts::plot_taylor_experiments;
    c._load_collocation_data_from_file = map_plots::_load_collocation_data_from_file;
}

}  // namespace testing

namespace {

// Keeps unset apart from false in the log: an unset flag prints as "None", although flag() below
// treats both as false when a step decides what to run.
std::string flag_text(const std::optional<bool>& v) { return v ? (*v ? "True" : "False") : "None"; }
bool flag(const std::optional<bool>& v) { return v.value_or(false); }

// A null pointer and an empty map count the same. The steps test this before they look into the
// map, so a false result is what makes dereferencing the pointer valid further on.
bool no_models(const DatasetsByExp* d) { return d == nullptr || d->empty(); }

std::string list_text(const Value& v) { return py_repr(v); }

// Wraps plain names in an array value so that list_text can print them in the same form as the raw
// experiments value they are logged beside.
Value text_list_value(const std::vector<std::string>& names) {
    Value v = Value::array();
    for (const auto& n : names) v.push_back(n);
    return v;
}

// The text entries of an experiments value (map functions take names).
std::vector<std::string> names_of(const Value& experiments) {
    std::vector<std::string> out;
    if (!experiments.is_array()) return out;
    for (const auto& e : experiments) {
        // Entries that are not text are dropped without a warning, and empty strings are kept.
        // That differs from cleaned_experiments, which drops both and logs how many went.
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// The result is a reference, so the fallback has to be a static object: a local one would be gone
// on return. With a config given, the reference is to the caller's object and is valid only as
// long as that is.
const Value& config_or_empty(const Value* config) {
    static const Value empty = Value::object();
    return config ? *config : empty;
}

// The text is passed on unparsed and an absent date becomes the empty alternative. Use run_date
// instead where the callee takes a Timestamp.
map_plots::DateArg date_arg(const std::optional<std::string>& d) {
    if (!d) return std::monostate{};
    return *d;
}

// A "%Y-%m-%d" text as a Timestamp (none stays none); ValueError otherwise.
std::optional<Timestamp> run_date(const std::optional<std::string>& text, const char* name) {
    if (!text) return std::nullopt;
    // Blanks around the date are stripped before parsing, while the error quotes the text as it
    // was given, so " 2020-01-05 " is accepted and a bad value can be recognised in the message.
    const auto t = parse_timestamp(py_strip(*text), "%Y-%m-%d");
    if (!t) throw ValueError(fmt::format("{} is not a date \"YYYY-MM-DD\": '{}'", name, *text));
    return t;
}

// Turns optional settings into the plain fields the map functions take: an unset text becomes ""
// and an unset list an empty one. It works for any argument struct with fields of these names; a
// missing field shows up as a compile error where the template is used.
template <class Args>
map_plots::gridded_map_args gridded(const Args& a) {
    return {
        .datasets_mod_by_exp = a.datasets_mod_by_exp,
        .config = a.config,
        .region = a.region.value_or(""),
        .variable = a.variable.value_or(""),
        .time_avg = a.time_avg.value_or(""),
        .output_base = a.output_base.value_or(""),
        .save_plot_formats = a.save_plot_formats.value_or(std::vector<std::string>{}),
        .region_bounds = a.region_bounds.value_or(std::vector<double>{}),
        .start_date = date_arg(a.start_date),
        .end_date = date_arg(a.end_date),
        .data_type = a.data_type,
        .obs_type = a.obs_type,
        .mod_type = a.mod_type,
        .experiments = names_of(a.experiments),
        .debug = a.debug,
    };
}

// The frame shared by the burden, zonal and meridional steps.
void level_map_step(const step_args& a, const char* step, const char* map,
                    const std::function<void(const map_plots::gridded_map_args&)>& draw) {
    log::frame_start(a.debug, step);
    if (!flag(a.use_mod)) {
        if (a.debug) log::debug("Skipping {} (use_mod=False)", map);
        return;
    }
    if (no_models(a.datasets_mod_by_exp)) {
        log::warning("Skipping {}: no model data available", map);
        return;
    }
    if (!truthy(a.experiments)) {
        log::warning("Skipping {}: no experiments provided", map);
        return;
    }
    const std::string variable = a.variable.value_or("");
    // This guard comes last because it is the only one that needs a dataset. Its answer is taken
    // from the first experiment and applies to the map as a whole, not to each experiment
    // separately.
    if (!_check_has_multiple_levels(a.datasets_mod_by_exp, variable, a.debug)) {
        log::info("Skipping {} for {}: single-level or no vertical dimension found", map, variable);
        return;
    }
    draw(gridded(a));
    log::frame_end(a.debug, step);
}

// The first dataset of an experiment's datasets, or nullptr.
template <class List>
const Dataset* first_dataset(const List& list) {
    // The pointer refers into the caller's container, so it is valid only while that container is
    // unchanged. An empty container gives nullptr, which the caller has to test.
    if (list.empty()) return nullptr;
    // Decided at compile time: if the elements have a member named second, the container is
    // treated as a map and the dataset is the value of its first entry; otherwise the elements are
    // the datasets themselves. The branch not chosen is never instantiated, so it need not compile
    // for that container.
    if constexpr (requires { list.begin()->second; }) {
        return &list.begin()->second;
    } else {
        return &list.front();
    }
}

// Experiment cleaning shared by the scatter and Taylor steps: the non-empty
// text entries, and the warning when entries were dropped.
std::vector<std::string> cleaned_experiments(const Value& experiments) {
    std::vector<std::string> clean;
    std::size_t total = 0;
    // Anything but an array leaves both counts at zero, so the result is empty and no warning is
    // logged here; the calling step then stops on the empty list. For ["a", "", null, "b"] the
    // total is 4, two names are kept and the warning reports 2 dropped.
    if (experiments.is_array()) {
        total = experiments.size();
        for (const auto& e : experiments) {
            if (e.is_string() && !e.get<std::string>().empty()) clean.push_back(e.get<std::string>());
        }
    }
    if (clean.size() < total) {
        log::warning("Filtered out {} invalid experiment values. Original: {}, Cleaned: {}", total - clean.size(),
                     list_text(experiments), list_text(text_list_value(clean)));
    }
    return clean;
}

// The size used to decide whether there are several experiments. Arrays and objects count their
// entries, a string its bytes ("ab" gives 2), null counts as 0 and any other single value as 1.
std::size_t entry_count(const Value& v) {
    if (v.is_array() || v.is_object() || v.is_string()) return v.is_string() ? v.get<std::string>().size() : v.size();
    return v.is_null() ? 0 : 1;
}

// The label map of the configuration's exp_labels.
Value label_map(const Value& config, const std::vector<std::string>& experiments) {
    // The setting may take three forms. A non-empty text is a comma list matched to the
    // experiments by position, a non-empty object is used as it stands, and anything else makes
    // each experiment its own label.
    const Value raw = get(config, "exp_labels");
    Value labels = Value::object();
    if (raw.is_string() && !raw.get<std::string>().empty()) {
        std::vector<std::string> label_list;
        for (const auto& piece : py_split(raw.get<std::string>(), ",")) {
            const std::string t = py_strip(piece);
            // Empty pieces are removed before the matching by position, so "A,,B" labels the first
            // experiment A and the second B; a gap cannot be used to skip an experiment.
            if (!t.empty()) label_list.push_back(t);
        }
        // Stops at the shorter list: surplus labels are ignored, and experiments beyond the last
        // label get no entry in the map.
        for (std::size_t i = 0; i < std::min(label_list.size(), experiments.size()); ++i) {
            labels[experiments[i]] = label_list[i];
        }
        return labels;
    }
    if (raw.is_object() && !raw.empty()) return raw;
    for (const auto& e : experiments) labels[e] = e;
    return labels;
}

// The integer test has to come before the general number test, which holds for integers too; in
// the other order "int" would never be returned.
std::string type_text(const Value& v) {
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    if (v.is_null()) return "NoneType";
    if (v.is_array()) return "list";
    return "dict";
}

// The plot-type list: "burden" when the text holds it, "surface" when it
// holds `surface_word` or "map"; "surface" alone when neither.
std::vector<std::string> plot_types(const Value& plot_type, const std::string& surface_word) {
    // These are substring searches, so separators do not matter: "map,burden" gives burden and
    // then surface. The result is never empty and holds each type at most once, which lets the
    // callers loop over it without a further check.
    const std::string text = plot_type.is_string() ? plot_type.get<std::string>() : py_str(plot_type);
    std::vector<std::string> out;
    if (text.find("burden") != std::string::npos) out.push_back("burden");
    if (text.find(surface_word) != std::string::npos || text.find("map") != std::string::npos) out.push_back("surface");
    if (out.empty()) out.push_back("surface");
    return out;
}

// Puts "surface" in when nothing is left, so a request for burden alone turns into a surface plot
// instead of no plot: ["burden"] becomes ["surface"], and ["burden", "surface"] becomes
// ["surface"] as well.
void remove_burden(std::vector<std::string>& types) {
    types.erase(std::remove(types.begin(), types.end(), "burden"), types.end());
    if (types.empty()) types.push_back("surface");
}

// The collocated table: the one handed in, or the loader's (none when it
// has none).
std::optional<Table> load_collocated(const step_args& a, const std::vector<std::string>& experiments) {
    const Value& config = config_or_empty(a.config);
    return testing::callees()._load_collocation_data_from_file({
        .output_base = a.output_base.value_or(""),
        .model = get_string(config, "model", "ifs"),
        .region = a.region.value_or(""),
        .station_suffix = get_string(config, "station_suffix", "_station-locations"),
        .variable = a.variable.value_or(""),
        .start_date = date_arg(a.start_date),
        .end_date = date_arg(a.end_date),
        .time_avg = a.time_avg.value_or(""),
        .obs_type = a.obs_type,
        .experiments = experiments,
        .config = a.config,
        .debug = a.debug,
    });
}

// The experiments whose column "<variable>_<exp>" the table has.
std::vector<std::string> available_columns(const Table& table, const std::string& variable,
                                           const std::vector<std::string>& experiments, bool debug,
                                           std::vector<std::string>& wanted) {
    // Gives two results: the experiments that were found, in the order given, and through wanted
    // every column name that was tried, for the caller's warning. Names are appended to wanted
    // without clearing it, so callers pass an empty list. Variable "o3" and experiment "a1" look
    // for "o3_a1".
    std::vector<std::string> out;
    for (const auto& e : experiments) {
        const std::string col = variable + "_" + e;
        wanted.push_back(col);
        if (table.has_column(col)) {
            out.push_back(e);
        } else if (debug) {
            log::debug("Experiment {} not found in collocated data (looking for column '{}')", e, col);
        }
    }
    return out;
}

}  // namespace

// Judges by the first dataset of the first experiment alone and takes it to stand for the others.
// No models, no dataset or a dataset without the variable all give false, so the callers treat
// these cases like a single-level field.
bool _check_has_multiple_levels(const DatasetsByExp* datasets_mod_by_exp, const std::string& variable, bool debug) {
    if (no_models(datasets_mod_by_exp)) return false;
    const auto& list = datasets_mod_by_exp->begin()->second;
    const Dataset* ds = first_dataset(list);
    if (ds == nullptr || !ds->contains(variable)) return false;
    const Variable& field = (*ds)[variable];
    // The order matters, because the first name the field has settles the answer. A field with
    // "level" of size 1 and "z" of size 10 gives false: "z" is never reached.
    for (const char* dim : {"level", "lev", "plev", "pressure", "height", "z"}) {
        if (field.has_dim(dim)) {
            const std::size_t n = field.dim_size(dim);
            if (debug) log::debug("Found vertical dimension '{}' with {} level(s)", dim, n);
            return n > 1;
        }
    }
    if (debug) log::debug("No vertical dimension found in variable {}", variable);
    return false;
}

void process_time_series(bool debug) {
    if (debug) log::debug("ToDO: ************************ process_time_series ************************");
}

void process_station_map(const step_args& a) {
    log::frame_start(a.debug, "process_station_map");
    log::info("Station map plots for {}, {} ({})", py_str(a.region), py_str(a.variable), py_str(a.time_avg));
    log::frame_end(a.debug, "process_station_map");
}

// The counterpart of process_surface_map: with use_collocation set this step draws and that one
// skips, and with it unset or false the reverse holds. Both can therefore be called for the same
// arguments without drawing the map twice.
void process_surface_collocation_map(const collocation_map_args& a) {
    log::frame_start(a.debug, "process_surface_collocation_map");
    if (!flag(a.use_collocation)) {
        log::info("SKIP: surface_collocation_map (use_collocation={})", flag_text(a.use_collocation));
        return;
    }
    if (no_models(a.datasets_mod_by_exp)) {
        log::info("SKIP: surface_collocation_map (datasets_mod_by_exp is None or empty)");
        return;
    }
    if (!truthy(a.experiments)) {
        log::info("SKIP: surface_collocation_map (experiments is None or empty: {})", list_text(a.experiments));
        return;
    }
    log::info("CALLING: plot_surface_collocation_map for experiments {}", list_text(a.experiments));
    testing::callees().plot_surface_collocation_map({
        .datasets_mod_by_exp = a.datasets_mod_by_exp,
        .station_timeseries_obs = a.station_timeseries_obs,
        .config = a.config,
        .region = a.region.value_or(""),
        .variable = a.variable.value_or(""),
        .time_avg = a.time_avg.value_or(""),
        .output_base = a.output_base.value_or(""),
        .save_plot_formats = a.save_plot_formats.value_or(std::vector<std::string>{}),
        .region_bounds = a.region_bounds.value_or(std::vector<double>{}),
        .start_date = date_arg(a.start_date),
        .end_date = date_arg(a.end_date),
        .data_type = a.data_type,
        .obs_type = a.obs_type,
        .mod_type = a.mod_type,
        .experiments = names_of(a.experiments),
        .debug = a.debug,
    });
    log::frame_end(a.debug, "process_surface_collocation_map");
}

void process_surface_map(const step_args& a) {
    log::frame_start(a.debug, "process_surface_map");
    const bool use_mod = flag(a.use_mod), use_obs = flag(a.use_obs);
    // Tested before the other flags, so collocation takes precedence whatever use_mod and use_obs
    // say.
    if (flag(a.use_collocation)) {
        log::info("SKIP: surface_map (use_collocation={}, handled by process_surface_collocation_map)",
                  flag_text(a.use_collocation));
        return;
    }
    if (!use_mod && !use_obs) {
        log::info("SKIP: surface_map (use_mod={}, use_obs={})", flag_text(a.use_mod), flag_text(a.use_obs));
        return;
    }
    // The model conditions apply only when model data was asked for, so a map of observations
    // alone needs neither datasets nor experiments.
    if (use_mod && no_models(a.datasets_mod_by_exp)) {
        log::info("SKIP: surface_map (use_mod=True but no model data available)");
        return;
    }
    if (use_mod && !truthy(a.experiments)) {
        log::info("SKIP: surface_map (use_mod=True but no experiments provided)");
        return;
    }
    // Each source that was asked for must be present. With both flags set and an empty observation
    // table nothing is drawn, even though the model data alone would be enough for a map.
    if (use_obs && (a.station_timeseries_obs == nullptr || a.station_timeseries_obs->num_rows() == 0)) {
        log::info("SKIP: surface_map (use_obs=True but no observation data available)");
        return;
    }
    log::info("CALLING: plot_surface_map (use_mod={}, use_obs={}, use_collocation={})", flag_text(a.use_mod),
              flag_text(a.use_obs), flag_text(a.use_collocation));
    testing::callees().plot_surface_map({
        .datasets_mod_by_exp = a.datasets_mod_by_exp,
        .station_timeseries_obs = a.station_timeseries_obs,
        .config = a.config,
        .region = a.region.value_or(""),
        .variable = a.variable.value_or(""),
        .time_avg = a.time_avg.value_or(""),
        .output_base = a.output_base.value_or(""),
        .save_plot_formats = a.save_plot_formats.value_or(std::vector<std::string>{}),
        .region_bounds = a.region_bounds.value_or(std::vector<double>{}),
        .start_date = date_arg(a.start_date),
        .end_date = date_arg(a.end_date),
        .data_type = a.data_type,
        .obs_type = a.obs_type,
        .mod_type = a.mod_type,
        .experiments = names_of(a.experiments),
        .use_mod = use_mod,
        .use_obs = use_obs,
        .plot_avg = "avg",
        .debug = a.debug,
    });
    log::frame_end(a.debug, "process_surface_map");
}

// The plotting function is looked up in the callee table at the moment of the call, so a
// replacement set beforehand takes effect. The zonal and meridional steps work the same way and
// differ only in that function and in the names they log.
void process_burden_plot(const step_args& a) {
    level_map_step(a, "process_burden_plot", "burden_map", testing::callees().plot_burden_map);
}

void process_zonal_plot(const step_args& a) {
    level_map_step(a, "process_zonal_plot", "zonal_map", testing::callees().plot_zonal_map);
}

void process_meridional_plot(const step_args& a) {
    level_map_step(a, "process_meridional_plot", "meridional_map", testing::callees().plot_meridional_map);
}

// Runs up to two independent modes on one set of cleaned names and labels. Comparison plots the
// experiments against the last available one, once per plot type; collocation plots them against
// the observations, once, from the collocated table. Both need use_mod, model data and at least
// one valid name, and both can run in the same call.
void process_scatter_exp_plot(const step_args& a) {
    // Stage 1: entry.
    log::info("=== START process_scatter_exp_plot ===");
    log::info("use_mod={}, use_collocation={}, use_obs={}", flag_text(a.use_mod), flag_text(a.use_collocation),
              flag_text(a.use_obs));
    log::frame_start(a.debug, "process_scatter_exp_plot");
    // Stage 2: model guard.
    if (!flag(a.use_mod)) {
        log::warning("EXIT: Skipping scatter_exp plot (use_mod=False)");
        return;
    }
    const Value& config = config_or_empty(a.config);
    // Stage 3: modes.
    const bool generate_collocation_scatter = flag(a.use_collocation) && flag(a.use_obs);
    // For the log only: the text of whichever flag decided the condition. With use_collocation
    // true and use_obs unset it reads "None", while the boolean above is simply false.
    // comparison_text below follows the same idea.
    const std::string collocation_text =
        flag(a.use_collocation) ? flag_text(a.use_obs) : flag_text(a.use_collocation);
    const Value enable_diff_config = get(config, "enable_diff_plots", false);
    // Counts the raw entries, before cleaning. A list such as ["a", ""] therefore switches
    // comparison mode on, and the later count of available experiments is what stops it from
    // plotting.
    const bool has_multiple_experiments = !a.experiments.is_null() && entry_count(a.experiments) >= 2;
    const bool generate_comparison_scatter = truthy(enable_diff_config) || has_multiple_experiments;
    const std::string comparison_text =
        truthy(enable_diff_config) ? py_str(enable_diff_config) : py_str(has_multiple_experiments);
    log::info("generate_collocation_scatter={}, generate_comparison_scatter={}", collocation_text, comparison_text);
    log::info("enable_diff_plots config={}, has_multiple_experiments={}", py_str(enable_diff_config),
              py_str(has_multiple_experiments));
    if (!generate_collocation_scatter && !generate_comparison_scatter) {
        log::warning("EXIT: Skipping scatter plot (no collocation or comparison mode enabled)");
        log::warning("  To enable: set enable_diff_plots=true OR use_collocation=true with observations");
        return;
    }
    if (a.debug) {
        std::vector<std::string> modes;
        if (generate_comparison_scatter) modes.push_back("COMPARISON (EXP vs EXP)");
        if (generate_collocation_scatter) modes.push_back("COLLOCATION (EXP vs OBS)");
        log::info("Scatter plot modes: {}", fmt::join(modes, ", "));
    }
    // Stage 4: input guards.
    if (no_models(a.datasets_mod_by_exp)) {
        log::warning("Skipping scatter plot: no model data available");
        return;
    }
    if (!truthy(a.experiments)) {
        log::warning("Skipping scatter plot: need at least 1 experiment");
        return;
    }
    // Stage 5: cleaning.
    const std::vector<std::string> experiments = cleaned_experiments(a.experiments);
    if (experiments.empty()) {
        log::warning("Skipping scatter plot: no valid experiments after filtering");
        return;
    }
    // Stage 6: labels.
    const Value labels = label_map(config, experiments);
    log::info("DEBUG: exp_labels = {}", py_repr(labels));
    // Labels taken from a configuration object are passed through with whatever value types they
    // have, so the type of each one is logged beside its key.
    std::vector<std::string> pairs;
    for (const auto& [k, v] : labels.items()) pairs.push_back(fmt::format("({}, {})", k, type_text(v)));
    log::info("DEBUG: exp_labels types = [{}]", fmt::join(pairs, ", "));
    if (a.debug) log::debug("Experiment labels: {}", py_repr(labels));
    // Stage 7: plot types.
    const Value plot_type_str = get(config, "plot_type", "map");
    log::info("Plot types to process: plot_type_str='{}'", py_str(plot_type_str));
    std::vector<std::string> types = plot_types(plot_type_str, "scatter");
    const std::string variable = a.variable.value_or("");
    // Stage 8: burden level check.
    if (std::find(types.begin(), types.end(), "burden") != types.end() &&
        !_check_has_multiple_levels(a.datasets_mod_by_exp, variable, a.debug)) {
        log::info("Skipping burden scatter for {}: single-level or no vertical dimension found", variable);
        // The list still holds "surface" after this, so the comparison plots go on without the
        // burden pass.
        remove_burden(types);
    }
    // Shared by both modes, so they differ only in these five arguments. The dates are parsed on
    // each call, which means a malformed start_date or end_date raises its ValueError here, after
    // the guards have passed and before the plotting function is entered.
    auto call = [&](const std::vector<std::string>& exps, const std::string& ref, const Table* table,
                    bool use_collocation, bool use_burden) {
        testing::callees().plot_scatter_experiments({
            .experiments = exps,
            .ref_exp = ref,
            .exp_labels = labels,
            .variable = variable,
            .config = config,
            .output_base = a.output_base.value_or(""),
            .region = a.region.value_or(""),
            .region_bounds = a.region_bounds,
            .start_date = run_date(a.start_date, "start_date"),
            .end_date = run_date(a.end_date, "end_date"),
            .time_avg = a.time_avg,
            .data_type = a.data_type,
            .datasets_mod_by_exp = a.datasets_mod_by_exp,
            .station_timeseries_obs = table,
            .use_collocation = use_collocation,
            .use_burden = use_burden,
            .debug = a.debug,
        });
    };
    // Stage 9: comparison mode.
    log::info("About to check generate_comparison_scatter={}", comparison_text);
    if (generate_comparison_scatter) {
        log::info("ENTERED comparison scatter block");
        // Filled in the order of the cleaned list, not in the order of the dataset map. That order
        // decides the reference experiment below, so it must not be sorted or taken from the map.
        std::vector<std::string> available_mod_exps;
        for (const auto& e : experiments) {
            const auto it = a.datasets_mod_by_exp->find(e);
            // An experiment that is in the map but has no datasets counts as unavailable. The
            // pointer can be dereferenced here because the step has already returned when there
            // are no models.
            if (it != a.datasets_mod_by_exp->end() && !it->second.empty()) available_mod_exps.push_back(e);
        }
        log::info("Found {} available experiments: {}", available_mod_exps.size(),
                  list_text(text_list_value(available_mod_exps)));
        if (available_mod_exps.size() < 2) {
            log::warning("Need at least 2 experiments for comparison scatter, found {}", available_mod_exps.size());
        } else {
            // The last available experiment is the reference and also stays in the list that is
            // passed on. With a, b and c requested and no data for c, the list is a, b and the
            // reference is b.
            const std::string ref_exp_str = available_mod_exps.back();
            if (a.debug) log::info("Generating COMPARISON scatter plots");
            try {
                for (const auto& scatter_type : types) {
                    call(available_mod_exps, ref_exp_str, nullptr, false, scatter_type == "burden");
                    log::info("COMPLETED plot_scatter_experiments for {}", scatter_type);
                }
            } catch (const std::exception& e) {
                log::error("ERROR in plot_scatter_experiments: {}", e.what());
                log::error("{}", trace_text(e));
                // Rethrown after logging, so a failed comparison plot ends the whole step and the
                // collocation mode below does not run. The Taylor step instead logs the error and
                // carries on.
                throw;
            }
        }
    }
    // Stage 10: collocation mode.
    if (generate_collocation_scatter) {
        // Owns a table read by the loader, while table only points at it. It is declared outside
        // the branch so that the table is still alive when the plotting function uses the pointer.
        std::optional<Table> loaded;
        const Table* table = a.station_timeseries_obs;
        if (table == nullptr) {
            loaded = load_collocated(a, experiments);
            if (loaded) table = &*loaded;
        }
        if (table == nullptr) {
            log::warning("Could not load observation data for collocation scatter plots");
        } else {
            // Collects the column names that were looked for, so that the warning can show them
            // next to the columns the table really has.
            std::vector<std::string> wanted;
            const auto available_exps = available_columns(*table, variable, experiments, a.debug, wanted);
            if (available_exps.empty()) {
                log::warning(
                    "No experiments found in collocated file for scatter plots. Looking for columns: {}. Available "
                    "columns: {}",
                    list_text(text_list_value(wanted)), list_text(text_list_value(table->columns())));
            } else {
                if (a.debug) {
                    log::info("Generating COLLOCATION scatter plots (EXP vs OBS) for {} experiments: {}",
                              available_exps.size(), list_text(text_list_value(available_exps)));
                }
                // Called once whatever the plot types are, with the burden flag off. There is no
                // try block around it, so an exception reaches the caller without being logged
                // here.
                call(available_exps, "OBS", table, true, false);
            }
        }
    }
    // Stage 11: end.
    log::frame_end(a.debug, "process_scatter_exp_plot");
}

// Works in collocation mode only, so it needs use_mod, use_collocation and use_obs together. The
// model datasets are checked and passed on, but which experiments are drawn is decided by the
// columns of the collocated table.
void process_taylor_exp_plot(const step_args& a) {
    log::info("=== START process_taylor_exp_plot ===");
    log::info("use_mod={}, use_collocation={}, use_obs={}", flag_text(a.use_mod), flag_text(a.use_collocation),
              flag_text(a.use_obs));
    log::frame_start(a.debug, "process_taylor_exp_plot");
    if (!flag(a.use_mod)) {
        log::warning("EXIT: Skipping Taylor diagram (use_mod=False)");
        return;
    }
    if (!(flag(a.use_collocation) && flag(a.use_obs))) {
        log::info("EXIT: Skipping Taylor diagram (requires use_collocation=True and use_obs=True)");
        return;
    }
    if (a.debug) log::info("Generating Taylor diagrams (COLLOCATION mode: EXP vs OBS)");
    if (no_models(a.datasets_mod_by_exp)) {
        log::warning("Skipping Taylor diagram: no model data available");
        return;
    }
    if (!truthy(a.experiments)) {
        log::warning("Skipping Taylor diagram: need at least 1 experiment");
        return;
    }
    const std::vector<std::string> experiments = cleaned_experiments(a.experiments);
    if (experiments.empty()) {
        log::warning("Skipping Taylor diagram: no valid experiments after filtering");
        return;
    }
    const Value& config = config_or_empty(a.config);
    const Value labels = label_map(config, experiments);
    if (a.debug) log::debug("Experiment labels: {}", py_repr(labels));
    const std::string variable = a.variable.value_or("");
    std::vector<std::string> types = plot_types(get(config, "plot_type", "map"), "taylor");
    if (std::find(types.begin(), types.end(), "burden") != types.end()) {
        // The level check decides only whether this message is logged; the burden type is removed
        // below in either case.
        if (!_check_has_multiple_levels(a.datasets_mod_by_exp, variable, a.debug)) {
            log::info("Skipping burden Taylor for {}: single-level or no vertical dimension found", variable);
        }
        // The collocated table holds surface values only: a "burden" pass
        // would redraw the surface diagram under the same names.
        remove_burden(types);
    }
    // Has to outlive the loop at the end, because table points into it when the data came from the
    // loader.
    std::optional<Table> loaded;
    const Table* table = a.station_timeseries_obs;
    if (table == nullptr) {
        loaded = load_collocated(a, experiments);
        if (!loaded) {
            log::warning("Could not load observation data for Taylor diagrams");
            return;
        }
        table = &*loaded;
    }
    std::vector<std::string> wanted;
    const auto available_exps = available_columns(*table, variable, experiments, a.debug, wanted);
    if (available_exps.empty()) {
        log::warning("No experiments found in collocated file for Taylor diagrams. Looking for columns: {}. Available "
                     "columns: {}",
                     list_text(text_list_value(wanted)), list_text(text_list_value(table->columns())));
        return;
    }
    if (a.debug) {
        log::info("Generating Taylor diagrams (EXP vs OBS) for {} experiments: {}", available_exps.size(),
                  list_text(text_list_value(available_exps)));
    }
    for (const auto& taylor_type : types) {
        // The try block is inside the loop and also covers the building of the arguments, so a
        // malformed date is logged here like a plotting error and the step still reaches its end.
        // Since burden has been removed, the list holds just "surface" and the loop runs once.
        try {
            testing::callees().plot_taylor_experiments({
                .experiments = available_exps,
                .ref_exp = "OBS",
                .exp_labels = labels,
                .variable = variable,
                .config = config,
                .output_base = a.output_base.value_or(""),
                .region = a.region.value_or(""),
                .region_bounds = a.region_bounds,
                .start_date = run_date(a.start_date, "start_date"),
                .end_date = run_date(a.end_date, "end_date"),
                .time_avg = a.time_avg,
                .data_type = a.data_type,
                .datasets_mod_by_exp = a.datasets_mod_by_exp,
                .station_timeseries_obs = table,
                .use_collocation = true,
                .use_burden = false,
                .debug = a.debug,
            });
            log::info("COMPLETED plot_taylor_experiments for {}", taylor_type);
        } catch (const std::exception& e) {
            log::error("ERROR in plot_taylor_experiments: {}", e.what());
            log::error("{}", trace_text(e));
        }
    }
    log::frame_end(a.debug, "process_taylor_exp_plot");
}

// ---------------------------------------------------------------------------
// Matched records

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Divides by the number of values that are not NaN: {1, NaN, 3} gives 4 / 2 = 2. An empty list, or
// one with nothing but NaN, gives NaN instead of a division by zero.
double nan_mean(const std::vector<double>& v) {
    double sum = 0;
    std::size_t n = 0;
    for (double x : v) {
        if (!std::isnan(x)) sum += x, ++n;
    }
    return n ? sum / static_cast<double>(n) : kNaN;
}

// Integers are tested before numbers in general, so that they stay int64 and are not turned into
// doubles. Arrays and objects have no cell type of their own and are kept as the value itself.
Cell cell_of(const Value& v) {
    if (v.is_null()) return std::monostate{};
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number()) return v.get<double>();
    return v;
}

// The values of `field` at the given latitude and longitude positions (all
// positions of every other dimension), in storage order.
std::vector<double> values_at(const Variable& field, const std::vector<double>& flat, std::size_t lat_axis,
                              std::size_t lon_axis, const std::vector<std::size_t>& lat_pos,
                              const std::vector<std::size_t>& lon_pos) {
    const auto& shape = field.shape();
    std::vector<std::size_t> strides(shape.size(), 1);
    // Row-major strides, built from the last axis backwards: each is the product of all the
    // lengths after it. Shape (2, 3, 4) gives (12, 4, 1).
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * shape[i];
    std::vector<double> out;
    // Every position of the other dimensions.
    std::vector<std::size_t> other_axes;
    for (std::size_t ax = 0; ax < shape.size(); ++ax) {
        if (ax != lat_axis && ax != lon_axis) other_axes.push_back(ax);
    }
    // Starts at 1 so that a field with only latitude and longitude still gets one pass, with base
    // 0. A dimension of length zero makes the product 0 and the result empty.
    std::size_t n_other = 1;
    for (auto ax : other_axes) n_other *= shape[ax];
    out.reserve(n_other * lat_pos.size() * lon_pos.size());
    std::vector<std::size_t> idx(other_axes.size(), 0);
    for (std::size_t k = 0; k < n_other; ++k) {
        std::size_t base = 0;
        for (std::size_t j = 0; j < other_axes.size(); ++j) base += idx[j] * strides[other_axes[j]];
        for (auto y : lat_pos) {
            // With shape (2, 3, 4) ordered time, latitude, longitude, the entry at time 1,
            // latitude 2, longitude 3 is at 12 + 2 * 4 + 3 * 1 = 23, the last of the 24 values.
            // Taking the strides by axis makes this work for any order of the dimensions.
            for (auto x : lon_pos) out.push_back(flat[base + y * strides[lat_axis] + x * strides[lon_axis]]);
        }
        // Counts idx up like an odometer, with the last axis moving fastest: an axis that reaches
        // its length goes back to 0 and carries into the one before. For lengths (2, 3) the
        // position after (0, 2) is (1, 0). The number of passes is limited by k, not by idx.
        for (std::size_t j = other_axes.size(); j-- > 0;) {
            if (++idx[j] < shape[other_axes[j]]) break;
            idx[j] = 0;
        }
    }
    return out;
}

}  // namespace

// Chooses one of three ways. Stations on a dataset with coordinates give one record for each
// station that has data nearby; stations without coordinates give one record from the whole field;
// no stations give one record averaged over the region, or over the whole field when there are no
// coordinates.
std::vector<matched::MatchedRecord> process_single_variable(const process_single_variable_args& a) {
    log::frame_start(a.debug, "process_single_variable");
    std::vector<matched::MatchedRecord> results;
    // Both keys are checked before anything is read from them, so a missing one ends in a KeyError
    // that names it.
    if (!a.mapped_var_info.contains("mapped_name")) throw KeyError("'mapped_name'");
    if (!a.mapped_var_info.contains("unit")) throw KeyError("'unit'");
    const std::string mapped_name = py_str(a.mapped_var_info["mapped_name"]);
    const Value& unit_value = a.mapped_var_info["unit"];
    const std::string unit_from = unit_value.is_string() ? unit_value.get<std::string>() : py_str(unit_value);
    const std::string unit_to = "unknown";
    utils::check_variable_exists(a.ds, mapped_name, a.var_requested, a.debug);

    const bool has_coords = a.ds.contains("latitude") && a.ds.contains("longitude");
    // Units are converted value by value before averaging, and nan_mean then leaves missing values
    // out.
    auto convert_mean = [&](const std::vector<double>& values) {
        return nan_mean(style::convert_units(values, unit_from, unit_to, a.var_requested));
    };
    // The four leading fields of a record. Each branch below appends site_id, site_name and
    // elevation in that order, so records from every branch have the same seven fields in the same
    // positions; a new field has to be added to all three.
    auto record = [&](double value, double lat, double lon) {
        matched::MatchedRecord r;
        r.emplace_back("time", a.date);
        r.emplace_back(a.var_requested, value);
        r.emplace_back("lat", lat);
        r.emplace_back("lon", lon);
        return r;
    };

    if (!a.station_coords.empty() && has_coords) {
        const Variable& field = a.ds[mapped_name];
        const Variable& lat_var = a.ds["latitude"];
        const Variable& lon_var = a.ds["longitude"];
        // The search below picks rows and columns separately, which works only when each
        // coordinate runs along a single dimension of the field. Curvilinear grids with
        // two-dimensional coordinates are rejected here.
        if (lat_var.ndim() != 1 || lon_var.ndim() != 1 || !field.has_dim(lat_var.dims()[0]) ||
            !field.has_dim(lon_var.dims()[0])) {
            throw ValueError(fmt::format("{}: latitude and longitude must be one-dimensional coordinates of the field",
                                         mapped_name));
        }
        const std::vector<double> lats = lat_var.to_doubles();
        const std::vector<double> lons = lon_var.to_doubles();
        // Read once and shared by all stations, so the whole field is not converted again for each
        // of them.
        const std::vector<double> flat = field.to_doubles();
        const std::size_t lat_axis = field.axis(lat_var.dims()[0]);
        const std::size_t lon_axis = field.axis(lon_var.dims()[0]);
        // The smallest longitude shows which convention the grid uses. NaN entries do not disturb
        // it, since std::min keeps its first argument when the comparison with the second is
        // false.
        double lon_min = std::numeric_limits<double>::infinity();
        for (double x : lons) lon_min = std::min(lon_min, x);
        for (const auto& st : a.station_coords) {
            if (std::isnan(st.lat) || std::isnan(st.lon)) continue;
            double slon = st.lon;
            // A grid without negative longitudes is taken to run from 0 to 360, so a station at
            // -75.5 is looked up at 284.5. The record gets this shifted longitude too, not the one
            // the station was given with.
            if (lon_min >= 0 && slon < 0) slon += 360.0;
            std::vector<std::size_t> lat_pos, lon_pos;
            for (std::size_t i = 0; i < lats.size(); ++i) {
                // The radius is applied to each axis by itself, in the units of the coordinates,
                // so the cells form a box and not a circle. Radius 0.5 around latitude 10 takes
                // rows from 9.5 to 10.5, both ends included.
                if (std::abs(lats[i] - st.lat) <= a.station_radius) lat_pos.push_back(i);
            }
            for (std::size_t i = 0; i < lons.size(); ++i) {
                if (std::abs(lons[i] - slon) <= a.station_radius) lon_pos.push_back(i);
            }
            // A station with no grid point in reach gets no record at all, so the result can be
            // shorter than the station list and must not be matched to it by position.
            if (lat_pos.empty() || lon_pos.empty()) continue;
            const std::vector<double> values = values_at(field, flat, lat_axis, lon_axis, lat_pos, lon_pos);
            // Stations whose cells are all missing are left out as well, instead of giving a NaN
            // record. The test also holds for an empty list, which happens when another dimension
            // of the field has length zero.
            if (std::all_of(values.begin(), values.end(), [](double x) { return std::isnan(x); })) continue;
            auto r = record(convert_mean(values), st.lat, slon);
            r.emplace_back("site_id", cell_of(st.site_id));
            r.emplace_back("site_name", cell_of(st.site_name));
            r.emplace_back("elevation", cell_of(st.elevation));
            results.push_back(std::move(r));
        }
    } else if (!a.station_coords.empty()) {
        if (a.debug) log::warning("Dataset has no lat/lon — using full dataset for {}", mapped_name);
        // One record stands for all the stations: without coordinates they cannot be told apart,
        // so position is NaN and the site cells are empty.
        auto r = record(convert_mean(a.ds[mapped_name].to_doubles()), kNaN, kNaN);
        r.emplace_back("site_id", std::monostate{});
        r.emplace_back("site_name", std::monostate{});
        r.emplace_back("elevation", std::monostate{});
        results.push_back(std::move(r));
    } else {
        std::vector<double> values;
        if (has_coords) {
            // The order is south, north, west, east. The bounds are needed only when the dataset
            // has coordinates; without them they are neither checked nor used.
            if (a.region_bounds.size() != 4) throw ValueError("region_bounds must hold four numbers");
            const Variable& field = a.ds[mapped_name];
            const Variable& lat_var = a.ds["latitude"];
            const Variable& lon_var = a.ds["longitude"];
            const std::vector<double> lats = lat_var.to_doubles();
            const std::vector<double> lons = lon_var.to_doubles();
            const double lat_lo = a.region_bounds[0], lat_hi = a.region_bounds[1];
            double west = a.region_bounds[2], east = a.region_bounds[3];
            // Has to be worked out before the longitudes are shifted. Bounds of -180 to 180 on a
            // grid from 0 to 360 become 180 to 180 below, which would keep a single meridian; the
            // flag makes such a region take every cell instead.
            const bool global = lat_hi - lat_lo >= 170 && east - west >= 340;
            double lon_min = std::numeric_limits<double>::infinity();
            for (double x : lons) lon_min = std::min(lon_min, x);
            // Brings the bounds to the convention of the grid, each on its own. A region from -10
            // to 20 becomes 350 to 20, so west may now be larger than east.
            if (lon_min >= 0) {
                if (west < 0) west += 360;
                if (east < 0) east += 360;
            }
            std::vector<std::size_t> lat_pos, lon_pos;
            for (std::size_t i = 0; i < lats.size(); ++i) {
                if (global || (lats[i] >= lat_lo && lats[i] <= lat_hi)) lat_pos.push_back(i);
            }
            for (std::size_t i = 0; i < lons.size(); ++i) {
                const double x = lons[i];
                // When west is larger than east the region runs across the zero meridian, and a
                // longitude is inside if it lies on either side of the seam: for 350 to 20 both
                // 355 and 5 pass, while 180 does not.
                const bool inside = west <= east ? (x >= west && x <= east) : (x >= west || x <= east);
                if (global || inside) lon_pos.push_back(i);
            }
            values = values_at(field, field.to_doubles(), field.axis(lat_var.dims()[0]), field.axis(lon_var.dims()[0]),
                               lat_pos, lon_pos);
        } else {
            values = a.ds[mapped_name].to_doubles();
        }
        // An empty selection still gives a record, with a NaN value, and the unit conversion is
        // not called for it. The station branch differs here: it leaves such cases out.
        auto r = record(values.empty() ? kNaN : convert_mean(values), kNaN, kNaN);
        r.emplace_back("site_id", std::monostate{});
        r.emplace_back("site_name", std::monostate{});
        r.emplace_back("elevation", std::monostate{});
        results.push_back(std::move(r));
    }
    log::frame_end(a.debug, "process_single_variable");
    return results;
}

// ---------------------------------------------------------------------------
// Observation-model pair tables

namespace {

// A column as a variable along "time".
Variable along_time(const Column& c) {
    switch (c.dtype()) {
        case DType::float64:
            return Variable("time", c.floats());
        case DType::int64:
            return Variable("time", c.ints());
        case DType::string:
            return Variable("time", c.strings());
        case DType::timestamp:
            return Variable("time", c.times());
        default: {
            // Column types without a case of their own are written as text, and missing cells stay
            // missing instead of becoming an empty string.
            std::vector<OptString> texts;
            for (std::size_t i = 0; i < c.size(); ++i) {
                texts.push_back(c.is_missing(i) ? OptString{} : OptString{c.text(i)});
            }
            return Variable("time", texts);
        }
    }
}

// Text times that all read as times become a time column.
Column times_if_texts(const Column& c) {
    // All or nothing: one text that does not read as a time returns the original column unchanged,
    // so a column never ends up half converted. Missing entries do not prevent the conversion and
    // stay missing.
    if (c.dtype() != DType::string) return c;
    std::vector<std::optional<Timestamp>> out;
    for (const auto& s : c.strings()) {
        if (!s) {
            out.emplace_back();
            continue;
        }
        const auto t = parse_timestamp(*s);
        if (!t) return c;
        out.push_back(t);
    }
    return Column(std::move(out));
}

// Each table row becomes one position along "time", the only dimension, so all variables have the
// same length and belong together by index. The time values may repeat, since several stations can
// have a pair at the same time.
void write_pairs_netcdf(const Table& t, const std::string& path) {
    Dataset ds;
    ds.set_coord("time", along_time(times_if_texts(t["time"])));
    for (const auto& name : t.columns()) {
        if (name != "time") ds.set_data_var(name, along_time(t[name]));
    }
    write_netcdf(ds, path);
}

}  // namespace

// Joins the observations with each experiment's model table on station and time and writes one
// file per experiment. The inner join keeps only the pairs present in both tables. The
// observations are loaded once and reused for every experiment.
void process_obs_mod(const process_obs_mod_args& a) {
    log::frame_start(a.debug, "process_obs_mod");
    // Each experiment's file is read on another thread ahead of its use:
    // the first one's while this thread reads the observations, each next
    // one while the one before is joined and written. One file at a time
    // beside this thread: files read side by side in one process slow each
    // other down (their fresh memory is handed out under one lock), and the
    // first join needs only the first two.
    const auto& files = a.matched_model_files;
    // The greatest number of reads waiting in the queue. It must be at least 1: with 0 nothing
    // would be queued and the loop would take the front of an empty queue.
    constexpr std::size_t read_ahead = 1;
    std::deque<matched::ReadAhead> reads;
    // Index of the next file to start. Files enter the queue in list order and leave it at the
    // front, which is why the front always belongs to files[k] in the loop below.
    std::size_t started = 0;
    auto start_reads = [&] {
        while (started < files.size() && reads.size() < read_ahead) reads.emplace_back(files[started++].second);
    };
    start_reads();
    const auto df_obs = matched::load_matched_data(a.matched_obs_file, a.debug);
    if (!df_obs) {
        log::warning("No matched obs data for {} {}", a.var, a.region);
        return;
    }
    // The comparison ignores case, and "CSV" also ends up with the extension "csv". Any other
    // format goes to the netCDF writer, with the setting's own text as the extension.
    const bool as_csv = py_lower(a.save_data_format) == "csv";
    const std::string ext = as_csv ? "csv" : a.save_data_format;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string& exp = files[k].first;
        const auto df_mod = matched::load_matched_data(reads.front(), a.debug);
        // The finished read must leave the queue before start_reads runs, because a full queue
        // starts nothing. Both steps come before the test for a missing table, so an experiment
        // without data still uses up its place and the next file stays matched to its name.
        reads.pop_front();
        start_reads();
        if (!df_mod) continue;
        // station_id is used only when both tables have it; otherwise the join falls back to
        // site_id. The choice is made anew for each experiment, so files of one run may be joined
        // on different keys.
        const std::string key =
            df_obs->has_column("station_id") && df_mod->has_column("station_id") ? "station_id" : "site_id";
        // For example, base "out/run", region "EU", variable "o3", average "daily" and experiment
        // "a1" give "out/run_EU_o3_daily_obs_mod_a1.csv". The experiment name is what keeps the
        // files of one run apart.
        const std::string out =
            fmt::format("{}_{}_{}_{}_obs_mod_{}.{}", a.output_base, a.region, a.var, a.time_avg, exp, ext);
        // A bare file name has an empty parent path, and there is then no directory to create.
        // Directories that already exist are not an error.
        if (const fs::path parent = fs::path(out).parent_path(); !parent.empty()) fs::create_directories(parent);
        if (as_csv) {
            // Written as it is joined: the joined table is never held in memory.
            df_obs->merge_to_csv(*df_mod, {key, "time"}, Join::inner, {"_obs", "_mod"}, fs::path(out));
        } else {
            // Uses the same keys, join and suffixes as the CSV branch, and the two must stay alike
            // so that the pairs do not depend on the format. Here the joined table is held in
            // memory until it is written.
            write_pairs_netcdf(df_obs->merge(*df_mod, {key, "time"}, Join::inner, {"_obs", "_mod"}), out);
        }
        if (a.debug) log::debug("Saved scatter data: {}", out);
    }
    log::frame_end(a.debug, "process_obs_mod");
}

}  // namespace zem::processing
