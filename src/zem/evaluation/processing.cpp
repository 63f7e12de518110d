// The per-variable processing steps: map, scatter and Taylor steps with
// their skip rules (the matched records and pair tables are in
// processing_matched.cpp).
#include "zem/evaluation/processing.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/loading/model_reader.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::processing {

namespace fs = std::filesystem;

namespace testing {

// The one table of functions through which the steps draw and load, built on first use. It is
// handed out by reference, so a function put into it is the one the next step calls, and it stays
// there until reset_callees.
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

// Writes the same eight functions that callees starts with back into the same object, so
// references taken earlier stay valid. A member added to one list belongs in the other too, or a
// replaced function would outlive the reset.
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

// Keeps unset ("None") apart from false in the log lines; the steps themselves decide with `flag`,
// for which the two are the same.
std::string flag_text(const std::optional<bool>& v) { return v ? (*v ? "True" : "False") : "None"; }
bool flag(const std::optional<bool>& v) { return v.value_or(false); }

// Every step that goes on to look up experiments in the map asks this first, as the pointer may be
// null.
bool no_models(const DatasetsByExp* d) { return d == nullptr || d->empty(); }

std::string list_text(const Value& v) { return py_repr(v); }

// Wraps names as a Value so that the log lines print them in the same list form as the experiments
// handed in.
Value text_list_value(const std::vector<std::string>& names) {
    Value v = Value::array();
    for (const auto& n : names) v.push_back(n);
    return v;
}

// The text entries of an experiments value (map functions take names).
std::vector<std::string> names_of(const Value& experiments) {
    std::vector<std::string> out;
    // A value that is not an array, a single text such as "exp1" included, gives no names. Empty
    // texts inside an array are kept here, whereas cleaned_experiments drops them.
    if (!experiments.is_array()) return out;
    for (const auto& e : experiments) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

const Value& config_or_empty(const Value* config) {
    // Static, so that the reference returned for a null configuration stays valid after the call;
    // the steps hold on to it while they read their settings.
    static const Value empty = Value::object();
    return config ? *config : empty;
}

// The map functions take an unset date as std::monostate, not as an empty text.
map_plots::DateArg date_arg(const std::optional<std::string>& d) {
    if (!d) return std::monostate{};
    return *d;
}

// A "%Y-%m-%d" text as a Timestamp (none stays none); ValueError otherwise.
std::optional<Timestamp> run_date(const std::optional<std::string>& text, const char* name) {
    if (!text) return std::nullopt;
    const auto t = parse_timestamp(py_strip(*text), "%Y-%m-%d");
    // A text that does not parse raises an error naming the argument, so a mistyped date is never
    // taken for "no date".
    if (!t) throw ValueError(fmt::format("{} is not a date \"YYYY-MM-DD\": '{}'", name, *text));
    return t;
}

// Flattens the optional arguments for the gridded map functions: an unset text or list becomes an
// empty one. The experiments are all the names given at this point; level_map_step narrows them to
// those with levels before drawing.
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

// The first dataset of an experiment's datasets, or nullptr.
template <class List>
const Dataset* first_dataset(const List& list) {
    // The pointer returned points into the list itself, so it is good only while the caller's
    // datasets live.
    if (list.empty()) return nullptr;
    // The choice is made at compile time: a container of key and dataset pairs yields the dataset
    // of its first pair, a plain sequence its first element.
    if constexpr (requires { list.begin()->second; }) {
        return &list.begin()->second;
    } else {
        return &list.front();
    }
}

// Whether `variable` in `ds` has a vertical dimension (the level
// data::field_coordinates recognises, as every step reads it) longer
// than 1.
bool has_multiple_levels(const Dataset* ds, const std::string& variable, bool debug);

// Why an experiment's field, as held in `ds`, has no levels to draw a
// section or a burden from: a field read from a GRIB file holds its
// near-surface level alone, whatever levels the file has.
std::string no_levels_cause(const Dataset* ds) {
    // The source is optional and need not be a text, so both are checked before it is read. A null
    // dataset, or one with no usable source, falls through to the general cause below.
    if (ds && ds->encoding.contains("source") && ds->encoding["source"].is_string()) {
        const std::string source = ds->encoding["source"].get<std::string>();
        if (model_reader::is_grib_file(source)) {
            return fmt::format("GRIB files are read at their near-surface level alone, and its field comes from one "
                               "({})",
                               std::filesystem::path(source).filename().string());
        }
    }
    return "single-level or no vertical dimension found";
}

// The frame shared by the burden, zonal and meridional steps.
void level_map_step(const step_args& a, const char* step, const char* map,
                    const std::function<void(const map_plots::gridded_map_args&)>& draw) {
    // Holds the checks and the choice of experiments in one place, so that the three steps differ
    // only in their names and in `draw`. A missing input ends the step with a message, without an
    // exception.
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
    // Each experiment by its own data: those with levels are drawn, and
    // one without fails the step, named, whatever the order.
    const std::string variable = a.variable.value_or("");
    // Built once with every experiment, then cut down to the drawable ones; the other arguments
    // reach `draw` unchanged.
    map_plots::gridded_map_args args = gridded(a);
    std::vector<std::string> drawn;
    for (const auto& exp : args.experiments) {
        const auto found = a.datasets_mod_by_exp->find(exp);
        // An experiment without data gives a null pointer here. has_multiple_levels answers false
        // for it, so it is reported like one without levels and does not stop the others.
        const Dataset* ds = found == a.datasets_mod_by_exp->end() ? nullptr : first_dataset(found->second);
        if (has_multiple_levels(ds, variable, a.debug)) {
            drawn.push_back(exp);
        } else {
            log::error("Skipping {} of experiment {} for {}: {}", map, exp, variable, no_levels_cause(ds));
        }
    }
    // Nothing more to say here: each experiment left out has had its own error above. This is also
    // the way out when `experiments` held no text entries at all.
    if (drawn.empty()) return;
    // With experiments a, b and c of which b has a single level, b is logged as an error and one
    // call draws a and c, in the order given.
    args.experiments = std::move(drawn);
    draw(args);
    log::frame_end(a.debug, step);
}

// Experiment cleaning shared by the scatter and Taylor steps: the non-empty
// text entries, and the warning when entries were dropped.
std::vector<std::string> cleaned_experiments(const Value& experiments) {
    std::vector<std::string> clean;
    std::size_t total = 0;
    if (experiments.is_array()) {
        total = experiments.size();
        for (const auto& e : experiments) {
            if (e.is_string() && !e.get<std::string>().empty()) clean.push_back(e.get<std::string>());
        }
    }
    // Only array entries are counted, so a value that is no array returns an empty list without
    // this warning, and the caller then ends its step. For ["a", "", 3] the total is 3, one entry
    // is kept, and the warning tells of 2 invalid values.
    if (clean.size() < total) {
        log::warning("Filtered out {} invalid experiment values. Original: {}, Cleaned: {}", total - clean.size(),
                     list_text(experiments), list_text(text_list_value(clean)));
    }
    return clean;
}

// A size for any kind of value: null is 0, an array or object its number of entries, a text its
// length in bytes, and a single number or boolean 1. The scatter step compares it with 2 before
// the entries are cleaned.
std::size_t entry_count(const Value& v) {
    if (v.is_array() || v.is_object() || v.is_string()) return v.is_string() ? v.get<std::string>().size() : v.size();
    return v.is_null() ? 0 : 1;
}

// The items of a comma-separated text, trimmed, empty ones left out.
std::vector<std::string> text_items(const std::string& text) {
    std::vector<std::string> out;
    // " a, ,b" gives "a" and "b". The positions in the result are therefore those of the non-empty
    // items, and label_map pairs labels with names by these positions.
    for (const auto& piece : py_split(text, ",")) {
        const std::string t = py_strip(piece);
        if (!t.empty()) out.push_back(t);
    }
    return out;
}

// The label map of the configuration's exp_labels. The labels pair with the
// configuration's experiments, as in every other chart, so that an
// experiment keeps its label when one before it has no data; without
// configured experiments, with the step's.
Value label_map(const Value& config, const std::vector<std::string>& experiments) {
    const Value raw = get(config, "exp_labels");
    Value labels = Value::object();
    // With exp_labels "A,B,C", configured experiments "e1,e2,e3" and a step that has only e1 and
    // e3, the positions 0 and 2 give e1 the label "A" and e3 the label "C". Pairing with the
    // step's own list would have given e3 the label "B".
    if (raw.is_string() && !raw.get<std::string>().empty()) {
        const std::vector<std::string> label_list = text_items(raw.get<std::string>());
        const Value configured = get(config, "experiments");
        std::vector<std::string> names;
        if (configured.is_string()) names = text_items(configured.get<std::string>());
        // Taken when the configuration yields no names; the labels then follow the order of the
        // step's cleaned experiments.
        if (names.empty()) names = experiments;
        for (const auto& exp : experiments) {
            const auto at = std::find(names.begin(), names.end(), exp);
            const auto i = static_cast<std::size_t>(at - names.begin());
            // An experiment that is not among the names, or whose position lies beyond the last
            // label, gets no entry in the map at all. With two labels for three names, the third
            // stays without one.
            if (at != names.end() && i < label_list.size()) labels[exp] = label_list[i];
        }
        return labels;
    }
    // A non-empty object is taken as the finished map and returned whole, without a check that it
    // covers the step's experiments.
    if (raw.is_object() && !raw.empty()) return raw;
    // Without usable labels (none set, an empty text, an empty object or another type) each
    // experiment is labelled with its own name.
    for (const auto& e : experiments) labels[e] = e;
    return labels;
}

// Names a value's type the Python way for the label log. Integers are tested before numbers in
// general, as they would otherwise be told as "float".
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
    // The search is for substrings in one text, so a list works too once it is printed: ["map",
    // "burden"] contains both words and gives burden, then surface. "burden" alone gives only
    // burden, and "zonal" gives surface.
    const std::string text = plot_type.is_string() ? plot_type.get<std::string>() : py_str(plot_type);
    std::vector<std::string> out;
    if (text.find("burden") != std::string::npos) out.push_back("burden");
    if (text.find(surface_word) != std::string::npos || text.find("map") != std::string::npos) out.push_back("surface");
    if (out.empty()) out.push_back("surface");
    return out;
}

// Never leaves the list empty: ["burden"] becomes ["surface"], and ["burden", "surface"] keeps its
// surface pass without a second one being added.
void remove_burden(std::vector<std::string>& types) {
    types.erase(std::remove(types.begin(), types.end(), "burden"), types.end());
    if (types.empty()) types.push_back("surface");
}

// The collocated table: the one handed in, or the loader's (none when it
// has none).
std::optional<Table> load_collocated(const step_args& a, const std::vector<std::string>& experiments) {
    // The reference is never null, so the model name and the station suffix fall back to their
    // defaults when there is no configuration; the loader itself still gets the pointer as it was
    // handed in.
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
    std::vector<std::string> out;
    for (const auto& e : experiments) {
        // For variable "go3" and experiment "exp1" the column looked for is "go3_exp1". Each such
        // name is added to `wanted`, found or not, so that the caller can list what was searched
        // when nothing matches; callers pass `wanted` in empty.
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

// Judges by the first dataset of the first experiment in the map alone. The scatter and Taylor
// steps use it for one answer per variable, whereas level_map_step checks every experiment by its
// own data.
bool _check_has_multiple_levels(const DatasetsByExp* datasets_mod_by_exp, const std::string& variable, bool debug) {
    if (no_models(datasets_mod_by_exp)) return false;
    return has_multiple_levels(first_dataset(datasets_mod_by_exp->begin()->second), variable, debug);
}

namespace {

bool has_multiple_levels(const Dataset* ds, const std::string& variable, bool debug) {
    // Called with null for an experiment without data, and the variable may be absent from the
    // file; both count as having no levels.
    if (ds == nullptr || !ds->contains(variable)) return false;
    const Variable& field = (*ds)[variable];
    const std::string dim = data::field_coordinates(*ds, field).level;
    if (!dim.empty()) {
        const std::size_t n = field.dim_size(dim);
        if (debug) log::debug("Found vertical dimension '{}' with {} level(s)", dim, n);
        // A level dimension of length 1 is not enough: a section or a burden needs at least two
        // levels to run over.
        return n > 1;
    }
    if (debug) log::debug("No vertical dimension found in variable {}", variable);
    return false;
}

}  // namespace

void process_time_series(bool debug) {
    if (debug) log::debug("ToDO: ************************ process_time_series ************************");
}

void process_station_map(const step_args& a) {
    log::frame_start(a.debug, "process_station_map");
    log::info("Station map plots for {}, {} ({})", py_str(a.region), py_str(a.variable), py_str(a.time_avg));
    log::frame_end(a.debug, "process_station_map");
}

// Runs only with use_collocation set, the very case in which process_surface_map steps aside, so
// at most one of the two draws for the same arguments.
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
    // The station table is not among the checks above: its pointer is passed on as it stands, null
    // included.
    testing::callees().plot_surface_collocation_map({
        .datasets_mod_by_exp = a.datasets_mod_by_exp,
        .station_timeseries_obs = a.station_timeseries_obs,
        .station_unit = a.station_timeseries_unit,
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

// Draws model fields, observations or both. Each source that is switched on must have its data, so
// with both on, a lack of either one skips the whole map; a source that is off is not checked.
void process_surface_map(const step_args& a) {
    log::frame_start(a.debug, "process_surface_map");
    const bool use_mod = flag(a.use_mod), use_obs = flag(a.use_obs);
    // Comes before the other checks because collocated maps belong to
    // process_surface_collocation_map, whatever use_mod and use_obs say.
    if (flag(a.use_collocation)) {
        log::info("SKIP: surface_map (use_collocation={}, handled by process_surface_collocation_map)",
                  flag_text(a.use_collocation));
        return;
    }
    if (!use_mod && !use_obs) {
        log::info("SKIP: surface_map (use_mod={}, use_obs={})", flag_text(a.use_mod), flag_text(a.use_obs));
        return;
    }
    if (use_mod && no_models(a.datasets_mod_by_exp)) {
        log::info("SKIP: surface_map (use_mod=True but no model data available)");
        return;
    }
    if (use_mod && !truthy(a.experiments)) {
        log::info("SKIP: surface_map (use_mod=True but no experiments provided)");
        return;
    }
    // A null table and one without rows are the same here. The null test has to come first, as the
    // row count is read through the pointer.
    if (use_obs && (a.station_timeseries_obs == nullptr || a.station_timeseries_obs->num_rows() == 0)) {
        log::info("SKIP: surface_map (use_obs=True but no observation data available)");
        return;
    }
    log::info("CALLING: plot_surface_map (use_mod={}, use_obs={}, use_collocation={})", flag_text(a.use_mod),
              flag_text(a.use_obs), flag_text(a.use_collocation));
    testing::callees().plot_surface_map({
        .datasets_mod_by_exp = a.datasets_mod_by_exp,
        .station_timeseries_obs = a.station_timeseries_obs,
        .station_unit = a.station_timeseries_unit,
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

// The drawing function is looked up at each call, not once at start-up, so one replaced in
// callees() takes effect here and in the two steps below.
void process_burden_plot(const step_args& a) {
    level_map_step(a, "process_burden_plot", "burden_map", testing::callees().plot_burden_map);
}

void process_zonal_plot(const step_args& a) {
    level_map_step(a, "process_zonal_plot", "zonal_map", testing::callees().plot_zonal_map);
}

void process_meridional_plot(const step_args& a) {
    level_map_step(a, "process_meridional_plot", "meridional_map", testing::callees().plot_meridional_map);
}

// Can draw in two independent modes in one run: experiments against each other from the model
// datasets, then experiments against observations from the collocated table. The checks before the
// modes apply to both; within a mode, missing data gives a warning and leaves the other mode to
// run.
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
    // Log text only: it shows the flag that settled the answer, as Python's `and` would. With
    // use_collocation unset it reads "None"; with use_collocation true it shows use_obs.
    const std::string collocation_text =
        flag(a.use_collocation) ? flag_text(a.use_obs) : flag_text(a.use_collocation);
    const Value enable_diff_config = get(config, "enable_diff_plots", false);
    // Counted on the raw value, before cleaning. ["a", ""] counts 2 and switches the comparison
    // on, but only "a" survives the cleaning, and the comparison block then warns that it needs
    // two experiments.
    const bool has_multiple_experiments = !a.experiments.is_null() && entry_count(a.experiments) >= 2;
    const bool generate_comparison_scatter = truthy(enable_diff_config) || has_multiple_experiments;
    // The same for Python's `or`: the configured value when it is truthy, else whether there are
    // several experiments.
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
    // An array can be truthy and still hold nothing usable, such as [""], so the list is checked
    // again after cleaning.
    if (experiments.empty()) {
        log::warning("Skipping scatter plot: no valid experiments after filtering");
        return;
    }
    // Stage 6: labels.
    const Value labels = label_map(config, experiments);
    log::info("DEBUG: exp_labels = {}", py_repr(labels));
    std::vector<std::string> pairs;
    // The keys are printed with their value types because a label object taken from the
    // configuration may hold values that are not texts.
    for (const auto& [k, v] : labels.items()) pairs.push_back(fmt::format("({}, {})", k, type_text(v)));
    log::info("DEBUG: exp_labels types = [{}]", fmt::join(pairs, ", "));
    if (a.debug) log::debug("Experiment labels: {}", py_repr(labels));
    // Stage 7: plot types.
    const Value plot_type_str = get(config, "plot_type", "map");
    log::info("Plot types to process: plot_type_str='{}'", py_str(plot_type_str));
    // Without plot_type the default "map" gives the surface pass alone.
    std::vector<std::string> types = plot_types(plot_type_str, "scatter");
    const std::string variable = a.variable.value_or("");
    // Stage 8: burden level check.
    if (std::find(types.begin(), types.end(), "burden") != types.end() &&
        !_check_has_multiple_levels(a.datasets_mod_by_exp, variable, a.debug)) {
        log::info("Skipping burden scatter for {}: single-level or no vertical dimension found", variable);
        // If burden was the only type asked for, a surface pass takes its place, so the loop below
        // still has one plot to draw.
        remove_burden(types);
    }
    // One place for the arguments that both modes share; the modes differ in the experiments, the
    // reference, the table and the two switches. The dates are parsed at each call, so a bad date
    // throws from here and not at the start of the step.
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
            .values_units = a.collocated_units,
        });
    };
    // Stage 9: comparison mode.
    log::info("About to check generate_comparison_scatter={}", comparison_text);
    if (generate_comparison_scatter) {
        log::info("ENTERED comparison scatter block");
        std::vector<std::string> available_mod_exps;
        // Keeps only experiments that have at least one dataset. The order of the cleaned list is
        // kept, which matters for the choice of the reference below.
        for (const auto& e : experiments) {
            const auto it = a.datasets_mod_by_exp->find(e);
            if (it != a.datasets_mod_by_exp->end() && !it->second.empty()) available_mod_exps.push_back(e);
        }
        log::info("Found {} available experiments: {}", available_mod_exps.size(),
                  list_text(text_list_value(available_mod_exps)));
        // One experiment is the reference, so a second one is needed to compare with it.
        if (available_mod_exps.size() < 2) {
            log::warning("Need at least 2 experiments for comparison scatter, found {}", available_mod_exps.size());
        } else {
            // The last experiment with data is the reference: of a, b and c it is c, or b when c
            // has no datasets. It also stays in the list handed to the plot.
            const std::string ref_exp_str = available_mod_exps.back();
            if (a.debug) log::info("Generating COMPARISON scatter plots");
            try {
                for (const auto& scatter_type : types) {
                    // The null table and the false collocation switch mark this as model against
                    // model; burden is switched on only for its own pass.
                    call(available_mod_exps, ref_exp_str, nullptr, false, scatter_type == "burden");
                    log::info("COMPLETED plot_scatter_experiments for {}", scatter_type);
                }
            } catch (const std::exception& e) {
                log::error("ERROR in plot_scatter_experiments: {}", e.what());
                log::error("{}", trace_text(e));
                // Logged and passed on, so a failed comparison also ends the step before the
                // collocation mode is reached.
                throw;
            }
        }
    }
    // Stage 10: collocation mode.
    if (generate_collocation_scatter) {
        // Owns a table read here. It stands outside the branch because `table` points into it
        // until the plot has been drawn.
        std::optional<Table> loaded;
        const Table* table = a.station_timeseries_obs;
        // Only a null table is loaded from file. One that was handed in is used even if it lacks
        // the columns, which the check below then reports.
        if (table == nullptr) {
            loaded = load_collocated(a, experiments);
            if (loaded) table = &*loaded;
        }
        if (table == nullptr) {
            log::warning("Could not load observation data for collocation scatter plots");
        } else {
            std::vector<std::string> wanted;
            const auto available_exps = available_columns(*table, variable, experiments, a.debug, wanted);
            // Both lists are printed, the columns looked for and those the table has, so that a
            // mismatch in variable or experiment names can be seen from the log.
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
                // "OBS" stands in the place of a reference experiment. There is a single surface
                // pass whatever the plot types say, as the values come from the collocated table
                // and not from the model levels.
                call(available_exps, "OBS", table, true, false);
            }
        }
    }
    // Stage 11: end.
    log::frame_end(a.debug, "process_scatter_exp_plot");
}

// Follows the scatter step's checks, cleaning and labels, but has no comparison mode: without
// collocated observations there is nothing to draw. A table that cannot be had therefore ends the
// step here, where the scatter step only drops one mode.
void process_taylor_exp_plot(const step_args& a) {
    log::info("=== START process_taylor_exp_plot ===");
    log::info("use_mod={}, use_collocation={}, use_obs={}", flag_text(a.use_mod), flag_text(a.use_collocation),
              flag_text(a.use_obs));
    log::frame_start(a.debug, "process_taylor_exp_plot");
    if (!flag(a.use_mod)) {
        log::warning("EXIT: Skipping Taylor diagram (use_mod=False)");
        return;
    }
    // Both flags are needed, and an unset one counts as false.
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
        // This check only decides whether the log gives a reason; burden is taken out of the list
        // in either case.
        if (!_check_has_multiple_levels(a.datasets_mod_by_exp, variable, a.debug)) {
            log::info("Skipping burden Taylor for {}: single-level or no vertical dimension found", variable);
        }
        // The collocated table holds surface values only: a "burden" pass
        // would redraw the surface diagram under the same names.
        remove_burden(types);
    }
    // Holds a loaded table for as long as `table` points to it, through the drawing loop at the
    // end.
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
    // Experiments without a column were left out one by one; the step stops only when none
    // remains.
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
    // After the removal above, the list holds "surface" exactly once, so the loop makes one pass:
    // "burden" alone was replaced by it, and "burden" with "map" leaves it.
    for (const auto& taylor_type : types) {
        try {
            // The run dates are parsed while these arguments are built, inside the try, so an
            // exception from a bad date is handled like one from the plot itself.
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
                .values_units = a.collocated_units,
            });
            log::info("COMPLETED plot_taylor_experiments for {}", taylor_type);
        } catch (const std::exception& e) {
            // Logged but not thrown again, unlike in the scatter comparison: the step goes on to
            // its end, and the caller gets no sign of the failure other than the log.
            log::error("ERROR in plot_taylor_experiments: {}", e.what());
            log::error("{}", trace_text(e));
        }
    }
    log::frame_end(a.debug, "process_taylor_exp_plot");
}

}  // namespace zem::processing
