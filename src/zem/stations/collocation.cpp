// The collocation: the station time-series files of the observations and
// of each experiment read back and joined on (site_id, time) into one
// collocated file (merge_obs_mod), with its maps and series chart
// (collocate_datasets); the unit an experiment's model values carry
// (model_values_unit) and the word on model units that differ from the
// catalogue's (warn_model_units).
#include <algorithm>
#include <exception>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/series_charts.hpp"
#include "zem/data/stats.hpp"
#include "zem/data/table_join.hpp"
#include "zem/stations/stations.hpp"
#include "zem/stations/stations_internal.hpp"
#include "zem/stations/unmet_times.hpp"
#include "zem/support/io.hpp"
#include "zem/support/style.hpp"
#include "zem/support/utils.hpp"

namespace zem::stations {

namespace {

bool config_present(const Value* config) { return config && config->is_object() && !config->empty(); }

// What the collocation asks the catalogue with: the configuration's
// var_spec (default: the variable) and model (default: none).
struct CatalogueQuery {
    std::string var_spec;
    std::optional<std::string> model_name;
};

CatalogueQuery catalogue_query(const Value* config, const std::string& variable) {
    CatalogueQuery q{variable, std::nullopt};
    if (config_present(config)) {
        q.var_spec = py_str(get(*config, "var_spec", variable));
        if (has_key(*config, "model") && !(*config)["model"].is_null()) q.model_name = py_str((*config)["model"]);
    }
    return q;
}

bool is_model_data_type(const std::string& data_type) {
    return data_type == "mod" || data_type == "model" || data_type == "mod_tavg" || data_type == "mod_ver0d";
}

// The unit the collocation takes a source's values to be in: the mapping's
// unit_model for model data, unit_obs for anything else (empty when none).
std::string catalogue_unit(const Value& data_mapping, const std::string& data_type) {
    const Value v = get(data_mapping, is_model_data_type(data_type) ? "unit_model" : "unit_obs", "");
    return v.is_null() ? std::string() : py_str(v);
}

// The unit a source's dimensionless label (see style::ratio_unit) stands
// for, by the rule the target unit is read by too: the ratio the file's
// standard_name or the catalogue's unit for the source's type says, or, for
// a quantity the catalogue gives in a plain number (for its type, else for
// the model type where its type gives none), that plain number.
style::RatioUnit files_ratio_unit(const std::string& label, const std::string& standard_name,
                                  const std::string& catalogue, const CatalogueQuery& query) {
    try {
        return style::ratio_unit(label, standard_name, catalogue);
    } catch (const ValueError&) {
        const std::string own = py_strip(catalogue);
        if (!own.empty() && own != "unknown") throw;
        const Value model = style::get_var_crosswalk(
            {.data_type = std::string("mod"), .variable = query.var_spec, .model_name = query.model_name});
        return style::ratio_unit(label, standard_name, catalogue, catalogue_unit(model, "mod"));
    }
}

}  // namespace

// merge_obs_mod of files that this run wrote (`own_files`: the station
// files handed to the collocation), of which one that is gone is an error
// naming it, or of files that may be missing.
void merge_station_files(const merge_obs_mod_args& a, bool own_files);

// ---------------------------------------------------------------------------
// Collocation

Value observation_conversion_config(const Value* config, const std::string& obs_type) {
    if (!config_present(config)) return config ? *config : Value();
    const bool ghost = py_lower(obs_type).rfind("ghost", 0) == 0;
    const Value fac = get(*config, "obs_fac", 1.0);
    if (ghost || !fac.is_number() || fac.get<double>() == 1.0) return *config;
    Value copy = *config;
    copy["unit_fac"] = fac;
    return copy;
}

std::vector<double> observations_in_unit(const std::vector<double>& values, const std::string& unit_from,
                                         const std::string& unit_to, const std::string& variable,
                                         const Value* config, const std::string& obs_type) {
    const Value conversion = observation_conversion_config(config, obs_type);
    // convert_units scales by the factor before it converts, and into an
    // "unknown" target it converts nothing.
    const std::string to = py_strip(unit_to).empty() ? std::string("unknown") : unit_to;
    return style::convert_units(values, unit_from, to, variable, &conversion);
}

std::vector<std::string> collocate_datasets(const collocate_datasets_args& a) {
    const bool debug = a.debug;
    const Value& config = a.config;
    const std::string var = a.var.value_or("None");
    const std::string model = a.model.value_or("None");
    if (!a.experiments || a.experiments->empty()) {
        throw ValueError("collocate_datasets needs at least one experiment");
    }
    const auto& experiments = *a.experiments;
    if (debug) {
        log::frame_start(debug, "collocate_datasets");
        log::debug("Collocate datasets: {} for variable {} and experiment {} ...", a.data_type, var,
                   py_repr(experiments));
    }
    detail::check_piece("var", var);
    detail::check_piece("model", model);
    detail::check_piece("data_type", a.data_type);
    detail::check_piece("obs_type", a.obs_type);
    detail::check_piece("region", a.region);
    for (const auto& e : experiments) detail::check_piece("experiment", e);
    for (const auto& t : a.time_averages) detail::check_piece("time average", t);
    const std::string sdate = detail::yyyymmdd(a.start_date);
    const std::string edate = detail::yyyymmdd(a.end_date);
    const std::string fmt_ext = "." + a.save_data_format;
    if (!a.series_files.empty()) {
        if (a.series_files.size() != a.time_averages.size()) {
            throw ValueError(fmt::format("collocate_datasets: {} lists of station files for {} time averages",
                                         a.series_files.size(), a.time_averages.size()));
        }
        for (const auto& files : a.series_files) {
            if (files.size() != experiments.size() + 1) {
                throw ValueError(fmt::format("collocate_datasets: {} station files for the observations and {} "
                                             "experiment(s)",
                                             files.size(), experiments.size()));
            }
        }
    }

    std::vector<std::string> collocated;
    for (std::size_t k = 0; k < a.time_averages.size(); ++k) {
        const std::string& tavg = a.time_averages[k];
        const bool generate_maps = k == 0;
        const std::string obs_suffix =
            has_key(config, "obs_suffix") ? py_str(config["obs_suffix"]) : a.obs_type + "_" + a.region;
        detail::check_piece("obs_suffix", obs_suffix);
        const std::string obs_suffix2 =
            series_suffix({.suffix = obs_suffix, .var = var, .sdate = sdate, .edate = edate, .tavg = tavg});
        // The files handed over, else those named after the sources.
        const bool handed = !a.series_files.empty();
        std::vector<std::string> input_file_list{
            handed ? a.series_files[k].front() : series_file_base(a.output_base, obs_suffix2, std::nullopt) + fmt_ext};
        if (debug) log::debug("[COLLOCATE] Obs file: {}", input_file_list.front());
        std::string model_side;
        const Value no_model = get(config, "mod_suffix_no_model", Value());
        if (truthy(no_model)) {
            model_side = py_str(no_model);
        } else {
            // Set only when true by its truth value: none, false or empty is no piece.
            const Value basename = get(config, "station_basename", "");
            const std::string station_basename = truthy(basename) ? py_str(basename) : "";
            const bool use_tavg = a.use_tavg.value_or(false);
            if (!station_basename.empty()) {
                model_side = (use_tavg ? "tavg_" : "") + a.region + "_" + station_basename;
            } else {
                model_side = (use_tavg ? "tavg_" : "") + a.region;
            }
        }
        detail::check_piece("model-side suffix", model_side);
        const std::string suffix2 =
            series_suffix({.suffix = model_side, .var = var, .sdate = sdate, .edate = edate, .tavg = tavg});
        const std::string model_suffix2 = model + "_" + suffix2;
        std::string mode;
        for (std::size_t e = 0; e < experiments.size(); ++e) {
            const std::string& exp = experiments[e];
            input_file_list.push_back(handed ? a.series_files[k][e + 1]
                                             : series_file_base(a.output_base, model_suffix2, exp) + fmt_ext);
            mode = exp + " " + tavg;
            if (debug) log::debug("[COLLOCATE] Mod file ({}): {}", exp, input_file_list.back());
        }
        // The observations an experiment holds, where they change a period
        // mean it is compared with, after the experiments' files.
        std::vector<std::string> held_by, held_by_none;
        if (k < a.held_observation_files.size()) {
            for (const auto& [exp, file] : a.held_observation_files[k]) {
                if (file.empty()) {
                    held_by_none.push_back(exp);
                    continue;
                }
                held_by.push_back(exp);
                input_file_list.push_back(file);
                if (debug) log::debug("[COLLOCATE] Observations held by {}: {}", exp, file);
            }
        }
        std::string mode_label;
        for (std::size_t i = 0; i < experiments.size(); ++i) mode_label += (i ? "_" : "") + experiments[i];
        const std::string com_basename =
            a.output_base + "_" + model + "_" + obs_suffix2 + "_" + a.data_type + "_" + mode_label;
        if (debug) {
            log::debug("[COLLOCATE] \u2192 mode_label: {}", mode_label);
            log::debug("[COLLOCATE] \u2192 com_basename: {}", com_basename);
        }
        auto [file_title, unused_attrs] =
            get_plot_title_and_attrs({.config = config, .readable_region = a.readable_region,
                                      .data_type = a.data_type, .sdate = sdate, .edate = edate, .var = var,
                                      .tavg = mode});
        Value global_attributes = utils::get_global_attributes(config, file_title);
        merge_station_files({.input_file_list = input_file_list, .output_file_base = com_basename,
                       .read_data_format = a.read_data_format, .save_data_format = a.save_data_format,
                       .global_attributes = global_attributes, .variable = var, .obs_type = a.obs_type,
                       .mod_type = a.mod_type, .experiments = experiments, .suffix = suffix2, .debug = debug,
                       .config = &config, .held_by = std::move(held_by),
                       .held_by_none = std::move(held_by_none)},
                            handed);
        if (generate_maps) {
            const std::string title = "Station Locations (collocated): " + var + " - " + a.readable_region + " [" +
                                      sdate + " to " + edate + "]";
            detail::call_location_map({.data_file_base = com_basename, .data_format = a.save_data_format,
                               .region = a.region, .obs_type = a.data_type, .region_bounds = a.region_bounds,
                               .plot_file_base = com_basename, .save_plot_formats = a.save_plot_formats,
                               .plot_title = title, .start_date = sdate, .end_date = edate, .variable = var,
                               .debug = debug, .exp = "com", .config = config});
            detail::call_value_map({.data_file_base = com_basename, .data_format = a.save_data_format, .region = a.region,
                            .obs_type = a.data_type, .time_avg = tavg, .region_bounds = a.region_bounds,
                            .plot_file_base = com_basename, .save_plot_formats = a.save_plot_formats,
                            .plot_title = "", .start_date = sdate, .end_date = edate, .variable = var,
                            .exp = "com", .debug = debug, .config = config});
        } else if (debug) {
            log::debug("Skipping collocation maps for tavg={} (only generated for first time_avg)", tavg);
        }
        if (tavg != "mean" && a.mod_type != "mod_tavg") {
            detail::call_time_series_plot({.data_file_base = com_basename, .data_format = a.save_data_format,
                                   .model_files_dict = "", .plot_file_base = com_basename,
                                   .save_plot_formats = a.save_plot_formats, .config = config, .plot_title = "",
                                   .variable = var, .tavg = tavg, .debug = debug,
                                   .use_collocation = a.use_collocation});
        }
        collocated.push_back(com_basename);
    }
    log::frame_end(debug, "collocate_datasets");
    return collocated;
}

namespace {

// The units the "units" attribute of a source's field gives in its files
// (an experiment's model field, or the observations' variable), each unit
// once (style::same_unit), in the order of the files, with the catalogue's
// unit of the variable for the source's data type and the field's name.
// A label that names a ratio without saying by mass or by mole ("1",
// "1e-9") is read as the ratio its standard_name or else the catalogue's
// unit says (style::ratio_unit); ValueError naming the label when neither
// does. A file that gives no unit, of the observations or of an
// experiment, holds the catalogue's (an entry with an empty label when other
// files give another unit: the source's files disagree).
struct FileUnit {
    std::string label;      // as the files give it (the loader's label on "unknown" completed)
    std::string unit;       // the unit the values are in
    std::string kind_from;  // what made a dimensionless label a mass or mole ratio; empty: nothing had to
};

struct FileUnits {
    std::string catalogue;
    std::string field;
    std::vector<FileUnit> units;
    std::size_t unlabelled = 0;     // files whose field gives no unit
    std::string first_unlabelled;   // the first of them as its dataset names it ("" when it does not)
};

std::string files_word(const warn_model_units_args& a) { return a.observations ? "observation" : "model"; }

// Who a unit of the files that no conversion can take leaves out of the run,
// as its message ends.
std::string not_evaluated(const warn_model_units_args& a) {
    return a.observations ? std::string("the observations are not evaluated") : a.exp + " is not evaluated";
}

// The loader's entry of a CSV network's layout for the column `name`: its
// "variables" are keyed by quantity, each naming its column ({"O3": {"name":
// "OZONE", "unit": "ppb"}}). Null when the layout has none.
Value layout_entry(const Value& metadata, const std::string& name) {
    if (!metadata.is_object() || !metadata.contains("variables") || !metadata["variables"].is_object()) return {};
    for (const auto& [quantity, entry] : metadata["variables"].items()) {
        const bool named = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                               ? entry["name"].get<std::string>() == name
                               : quantity == name;
        if (named) return entry;
    }
    return {};
}

FileUnits file_units(const warn_model_units_args& a) {
    const CatalogueQuery query = catalogue_query(&a.config, a.variable);
    const Value mapping = a.observations
                              ? style::get_var_crosswalk({.data_type = a.mod_type, .variable = query.var_spec})
                              : style::get_var_crosswalk({.data_type = a.mod_type, .variable = query.var_spec,
                                                          .model_name = query.model_name});
    FileUnits found;
    found.catalogue = py_strip(catalogue_unit(mapping, a.mod_type));
    const Value mapped = get(mapping, "variable", "");
    const std::string field = mapped.is_string() && !mapped.get<std::string>().empty() ? mapped.get<std::string>()
                                                                                      : a.variable;
    // The field as the station extraction finds it: the catalogue's
    // name, the variable's, or a dataset's only data variable.
    found.field = field;
    for (const Dataset* ds : a.datasets) {
        if (!ds) continue;
        std::string name = ds->has_data_var(field) ? field : ds->has_data_var(a.variable) ? a.variable : "";
        if (name.empty() && ds->data_var_names().size() == 1) name = ds->data_var_names().front();
        if (name.empty()) continue;
        const Value& attrs = (*ds)[name].attrs;
        const bool labelled = attrs.is_object() && attrs.contains("units") && attrs["units"].is_string();
        const std::string label =
            labelled ? style::label_on_unit(py_strip(attrs["units"].get<std::string>()), found.catalogue) : "";
        if (label.empty() || label == "unknown") {
            // A file without a unit holds the catalogue's: beside files in
            // another unit, the source's files disagree.
            // A CSV network's unit is its layout's (the loader's metadata),
            // not a guess: the file gives none and needs none.
            const Value& metadata = ds->attrs.is_object() && ds->attrs.contains("metadata")
                                        ? ds->attrs["metadata"]
                                        : Value();
            const Value entry = layout_entry(metadata, name);
            const std::string given = entry.is_object() && entry.contains("unit") && entry["unit"].is_string()
                                          ? py_strip(entry["unit"].get<std::string>())
                                          : "";
            const bool layout_unit = !given.empty() && given != "unknown";
            if (!layout_unit && found.unlabelled++ == 0) found.first_unlabelled = detail::dataset_source(*ds, "");
            continue;
        }
        const Value standard_name = get(attrs, "standard_name", "");
        style::RatioUnit ratio;
        try {
            ratio = files_ratio_unit(label, standard_name.is_string() ? standard_name.get<std::string>() : "",
                                     found.catalogue, query);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("[{}] The {} files give {} in '{}': {}; {}", a.exp, files_word(a), name,
                                         label, e.what(), not_evaluated(a)));
        }
        // A unit that cannot be read is never replaced by another: values
        // taken in the catalogue's unit would be off by its ratio to theirs.
        if (!style::readable_unit(ratio.unit)) {
            const std::string file = detail::dataset_source(*ds, "");
            throw ValueError(fmt::format("[{}] The {} file{} gives {} in '{}', {}; {}", a.exp, files_word(a),
                                         file.empty() ? "" : " " + file, name, label, style::unread_unit(label),
                                         not_evaluated(a)));
        }
        if (std::any_of(found.units.begin(), found.units.end(),
                        [&](const FileUnit& u) { return style::same_unit(u.unit, ratio.unit); })) {
            continue;
        }
        found.units.push_back({label, ratio.unit, ratio.kind_from});
        found.field = name;
    }
    const bool catalogue_unit = !found.catalogue.empty() && found.catalogue != "unknown";
    if (found.unlabelled > 0 && catalogue_unit && !found.units.empty() &&
        std::none_of(found.units.begin(), found.units.end(),
                     [&](const FileUnit& u) { return style::same_unit(u.unit, found.catalogue); })) {
        found.units.push_back({"", found.catalogue, ""});
    }
    return found;
}

std::string quoted_units(const std::vector<FileUnit>& units) {
    std::vector<std::string> quoted;
    for (const auto& u : units) {
        quoted.push_back(u.label.empty() ? "no unit (the catalogue's '" + u.unit + "')" : "'" + u.label + "'");
    }
    return join(quoted, " and ");
}

// How the files' label came to name the unit the values are taken in:
// nothing (the label is that unit), the standard_name or the catalogue
// that made a dimensionless label a ratio, or the operation of the
// variable string that the model loader wrote into the label.
std::string label_note(const FileUnit& u) {
    if (!u.kind_from.empty()) {
        return fmt::format(", a ratio by {} as {}{} says", u.unit.find("kg/kg") != std::string::npos ? "mass" : "mole",
                           u.kind_from.starts_with("standard_name") ? "their " : "", u.kind_from);
    }
    if (style::relabelled_by_operation(u.label)) return ", their unit as the var_spec operation relabelled it";
    return "";
}

// The unit the values of a file that gives none are taken in: the
// catalogue's for the source's type. Empty when it gives none: the target
// unit of var_spec says what to convert to, never what a file holds.
std::string assumed_unit(const FileUnits& found) {
    if (!found.catalogue.empty() && found.catalogue != "unknown") return found.catalogue;
    return {};
}

}  // namespace

std::string decided_values_unit(const warn_model_units_args& a) {
    if (const std::optional<std::string> given = model_values_unit(a)) return *given;
    const FileUnits found = file_units(a);
    // The files' one unit is the catalogue's.
    if (!found.units.empty()) return found.catalogue == "unknown" ? std::string() : found.catalogue;
    // No file gives a unit: a CSV network's layout states it, which is the
    // catalogue's; else what a file without one is taken to hold.
    return assumed_unit(found);
}

std::optional<std::string> model_values_unit(const warn_model_units_args& a) {
    const FileUnits found = file_units(a);
    if (found.units.size() > 1) {
        throw ValueError(fmt::format("[{}] The {} files give {} in {}: one series cannot hold values in several "
                                     "units",
                                     a.exp, files_word(a), found.field, quoted_units(found.units)));
    }
    if (found.units.empty() || style::same_unit(found.units.front().unit, found.catalogue)) return std::nullopt;
    // An operation taken as the user's own conversion leaves the values in
    // the unit they are compared in.
    if (style::operation_as_conversion(found.units.front().unit, a.compared, a.variable)) return a.compared;
    return found.units.front().unit;
}

bool warn_model_units(const warn_model_units_args& a) {
    try {
        if (has_key(a.config, "unit_to") && style::no_unit_conversion(a.config["unit_to"])) return false;
        const FileUnits found = file_units(a);
        // Several units fail the source's station step, which says so.
        if (found.units.size() > 1) return false;
        const bool no_catalogue = found.catalogue.empty() || found.catalogue == "unknown";
        // A file without a unit is taken to hold the catalogue's: a guess
        // that halves or doubles every value when it is wrong, so a warning
        // names the file. Without the catalogue's, the values have no unit
        // (the start checks and the collocation refuse them).
        bool warned = false;
        if (found.unlabelled > 0 && !no_catalogue) {
            const std::string others = found.unlabelled > 1 ? ", nor do other files" : "";
            const std::string file = found.first_unlabelled.empty()
                                         ? fmt::format("A {} file", files_word(a))
                                         : fmt::format("The {} file {}", files_word(a), found.first_unlabelled);
            log::warning("[{}] {} gives {} no unit{}: its values are taken to be in the catalogue's '{}' for {}",
                         a.exp, file, found.field, others, found.catalogue, a.variable);
            warned = true;
        }
        // Without a unit on either side the collocation says so.
        if (found.units.empty()) return warned;
        const FileUnit& unit = found.units.front();
        if (const auto operation = style::operation_as_conversion(unit.unit, a.compared, a.variable)) {
            const std::string before = style::unit_before_operation(unit.unit);
            log::warning("[{}] The {} files give {} in '{}' and the var_spec operation '{}' on them is taken as "
                         "their conversion into '{}', the unit they are compared in: they are compared as the "
                         "operation leaves them, not converted from '{}' on top of it (for zem to convert them, "
                         "give var_spec a target unit, which leaves the operation out, or write the operation on "
                         "values already in '{}')",
                         a.exp, files_word(a), found.field, before, *operation, a.compared, before, a.compared);
            return true;
        }
        if (!no_catalogue && style::same_unit(unit.unit, found.catalogue)) {
            log::info("[{}] The {} files give {} in '{}'{}, the catalogue's unit for {}: the values are taken to be "
                      "in '{}'",
                      a.exp, files_word(a), found.field, unit.label, label_note(unit), a.variable, found.catalogue);
            return warned;
        }
        log::info("[{}] The {} files give {} in '{}'{} (the catalogue gives {} for {}): the values are taken to be "
                  "in '{}'",
                  a.exp, files_word(a), found.field, unit.label, label_note(unit),
                  no_catalogue ? std::string("no unit") : "'" + found.catalogue + "'", a.variable, unit.unit);
        return warned;
    } catch (const std::exception& e) {
        log::debug("[{}] Units of the {} files not compared with the catalogue: {}", a.exp, files_word(a), e.what());
        return false;
    }
}

namespace {

// The table with one column renamed, the columns moved, not copied.
Table renamed_column(Table t, const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Column>> cols;
    const auto names = t.columns();
    for (const auto& c : names) cols.emplace_back(c == from ? to : c, std::move(t[c]));
    return Table(std::move(cols));
}

bool debug_extended(const Value* config) {
    return config_present(config) && truthy(get(*config, "debug_extended", false));
}

// --- units ---

// The units of the collocated file: the target unit of every value column
// (none when the configuration sets unit_to to null: the values are kept as
// they are) and the unit each value column ends in.
struct Units {
    bool na_mode = false;
    std::string unit_to;
    Value variable_units = Value::object();
};

bool na_mode_of(const Value* config) {
    return config && config->is_object() && has_key(*config, "unit_to") &&
           style::no_unit_conversion((*config)["unit_to"]);
}

// The catalogue's unit_to for the model type, else the configuration's
// (empty when neither gives one). A target that names a ratio without
// saying by mass or by mole ("1e-9", "1", "%") is the ratio the catalogue's
// unit of the variable for the model type says, by the rule a file's such
// unit takes (style::ratio_unit: "1e-09 kg/kg"): the values of every source
// are converted into a ratio of one kind. Where the catalogue's unit is no
// ratio (a plain number of its own, such as an optical depth's "1"), it
// stays a plain number, into which no ratio by mass or by mole converts.
std::string asked_target_unit(const Value* config, const CatalogueQuery& query, const std::string& mod_type) {
    Value mapping =
        style::get_var_crosswalk({.data_type = mod_type, .variable = query.var_spec, .model_name = query.model_name});
    auto text_of = [](const Value& m, const char* key) {
        Value v = get(m, key, "");
        return v.is_null() ? std::string() : py_str(v);
    };
    std::string unit_to = text_of(mapping, "unit_to");
    if (unit_to.empty() || unit_to == "unknown") unit_to = config_present(config) ? text_of(*config, "unit_to") : "";
    if (!style::dimensionless_scale(unit_to)) return unit_to;
    try {
        return style::ratio_unit(unit_to, "", catalogue_unit(mapping, mod_type)).unit;
    } catch (const ValueError&) {
        return unit_to;  // no kind to take: a plain number
    }
}

// The observations' unit, the target unit where neither the configuration
// nor the catalogue gives one: the catalogue's for their type, else the unit
// their values are in as read (`observed`, the unit their station series
// file gives them), before the operation of var_spec that relabelled it
// (the model's values are never in "ppb*3"); "unknown" when neither gives
// one.
std::string observations_target_unit(const CatalogueQuery& query, const std::string& obs_type,
                                     const std::string& observed) {
    Value obs_mapping = style::get_var_crosswalk({.data_type = obs_type, .variable = query.var_spec});
    std::string unit_to = style::get_unit_from_mapping(obs_mapping, obs_type);
    if (unit_to.empty()) {
        const std::string given = style::label_on_unit(py_strip(observed), "");
        if (!given.empty() && given != "unknown" && style::readable_unit(given)) {
            unit_to = style::unit_before_operation(given);
        }
    }
    return unit_to.empty() ? "unknown" : unit_to;
}

// The target unit: the catalogue's unit_to for the model type, else the
// configuration's (the observations' unit comes last, see
// fall_back_to_obs_unit).
Units target_units(const merge_obs_mod_args& a, const CatalogueQuery& query) {
    Units units;
    units.na_mode = na_mode_of(a.config);
    if (units.na_mode) {
        log::info("Variable '{}': target unit is N/A \u2014 skipping unit conversion in merge_obs_mod", a.variable);
    } else {
        units.unit_to = asked_target_unit(a.config, query, a.mod_type);
    }
    if (a.debug && !units.unit_to.empty()) log::debug("Target unit for collocation: {}", units.unit_to);
    return units;
}

// Without a target unit from the catalogue or the configuration, the
// observations' unit (asked when the observation file has been read, whose
// unit `observed` is). A run stops before its collocation when its
// observations have no unit (the driver's start checks); a collocation
// called without one compares the values as they are.
void fall_back_to_obs_unit(Units& units, const merge_obs_mod_args& a, const CatalogueQuery& query,
                           const std::string& observed) {
    if (!units.unit_to.empty() || units.na_mode) return;
    units.unit_to = observations_target_unit(query, a.obs_type, observed);
    if (units.unit_to == "unknown") {
        log::warning("Could not determine target unit from variable spec, config, or obs mapping - unit_to set to 'unknown'");
    } else {
        log::debug("Using obs unit as final fallback: {}", units.unit_to);
    }
}

// Which source an input file holds: "OBS" (the observations, or those an
// experiment holds) or its experiment, the name its value column takes in
// the join, and its data type.
struct Source {
    std::string exp_id;
    std::string var_label;
    std::string data_type;
    bool is_model = false;  // an experiment's file (not the observations')
};

Source source_of(const merge_obs_mod_args& a, std::size_t idx) {
    Source s;
    s.exp_id = "OBS";
    s.var_label = a.variable + "_obs";
    s.data_type = a.obs_type;
    const std::size_t models = a.input_file_list.size() - std::min(a.held_by.size(), a.input_file_list.size() - 1) - 1;
    if (idx > models) {
        s.var_label = series_charts::paired_observation_column(a.variable, a.held_by.at(idx - models - 1));
    } else if (idx > 0) {
        s.exp_id = idx - 1 < a.experiments.size() ? a.experiments[idx - 1] : fmt::format("exp{}", idx - 1);
        s.var_label = a.variable + "_" + s.exp_id;
        s.data_type = a.mod_type;
        s.is_model = true;
    }
    return s;
}

// The unit a source's values are converted from: the unit their station
// file gives them (the files' units attribute: an experiment's model
// files', as the loader's operation relabelled it, or the observations')
// when that is a unit the conversion reads, a dimensionless label read as
// the ratio the catalogue's unit says; the catalogue's unit serves where
// the file gives none, never in place of one it cannot read (a ValueError
// naming it). "unknown" when neither gives one.
std::string source_unit(const Source& source, const std::string& file_unit, const std::string& catalogue,
                        const merge_obs_mod_args& a) {
    const std::string given = style::label_on_unit(py_strip(file_unit), catalogue);
    const char* values = source.is_model ? "model values" : "observed values";
    if (!given.empty() && given != "unknown") {
        std::string unit;
        try {
            unit = files_ratio_unit(given, "", catalogue, catalogue_query(a.config, a.variable)).unit;
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("[{}] The {} of {} are in '{}': {}; the collocation fails", source.exp_id,
                                         values, a.variable, given, e.what()));
        }
        if (style::readable_unit(unit)) return unit;
    }
    // A unit that cannot be read is never replaced by the catalogue's.
    if (!given.empty() && given != "unknown") {
        throw ValueError(fmt::format("[{}] The {} of {} are in '{}', {}: the collocation fails", source.exp_id,
                                     values, a.variable, given, style::unread_unit(given)));
    }
    if (py_strip(catalogue).empty()) {
        log::warning("[{}] Source unit not found in mapping for {}/{} - unit_from set to 'unknown'", source.exp_id,
                     source.data_type, a.variable);
        return "unknown";
    }
    return catalogue;
}

// The value column `raw_col` of a file renamed to its source's label and
// converted to the target unit (kept in its source unit, with a warning,
// when that fails); the unit it ends in goes into `units`. `file_unit` is
// the unit the file gives the column (empty when none). A source whose
// unit cannot be converted to the target unit is a ValueError that names
// both: its values are never taken in another unit.
void convert_values(Table& table, const std::string& raw_col, const std::string& file_unit, const Source& source,
                    const merge_obs_mod_args& a, const CatalogueQuery& query, Units& units) {
    const bool debug = a.debug;
    const Value* config = a.config;
    const std::string& exp_id = source.exp_id;
    const std::string& var_label = source.var_label;
    Value data_mapping = style::get_var_crosswalk(
        {.data_type = source.data_type, .variable = query.var_spec, .model_name = query.model_name});
    const std::string catalogue = catalogue_unit(data_mapping, source.data_type);
    table = renamed_column(std::move(table), raw_col, var_label);
    if (units.na_mode) {
        // No conversion: the column keeps the unit its values carry, the
        // observations scaled by their obs_fac as in every other run.
        if (!source.is_model) {
            table.set(var_label, Column(observations_in_unit(table[var_label].to_doubles(), "", "", a.variable,
                                                             config, a.obs_type)));
        }
        const std::string given = style::label_on_unit(py_strip(file_unit), catalogue);
        units.variable_units[var_label] = !given.empty() && given != "unknown" ? given
                                          : py_strip(catalogue).empty() ? std::string("unknown")
                                                                        : catalogue;
        if (debug_extended(config)) table.to_csv(a.output_file_base + "_" + var_label + ".csv");
        return;
    }
    const std::string unit_from = source_unit(source, file_unit, catalogue, a);
    const std::string target = py_strip(units.unit_to);
    const bool known_target = !target.empty() && target != "unknown";
    // Values whose unit neither their files nor the catalogue give cannot be
    // taken into the target unit, whichever gave it (var_spec, the catalogue
    // or the observations): compared as they stand, kg/kg numbers would
    // stand beside ug/m3. The target unit says what to convert to, never what
    // the values are in. (Without a unit anywhere, the target is unknown and
    // nothing is converted, as the warning of the target unit says.)
    if (known_target && unit_from == "unknown") {
        const std::string files = source.is_model ? "model" : "observation";
        const std::string label = style::label_on_unit(py_strip(file_unit), catalogue);
        const std::string given = label.empty() || label == "unknown"
                                      ? fmt::format("the {} files give it no units attribute", files)
                                      : fmt::format("the {} files give '{}', which is not a unit zem reads", files,
                                                    label);
        throw ValueError(fmt::format(
            "[{}] No unit of {} can be decided for the {}: {} and zem's catalogue gives no unit of {}{}; write a "
            "units attribute into the {} files{}: the collocation of {} fails",
            exp_id, a.variable, source.is_model ? "model values" : "observed values", given, a.variable,
            source.is_model ? std::string() : fmt::format(" for the type '{}'", a.obs_type), files,
            asked_target_unit(a.config, query, a.mod_type).empty()
                ? std::string()
                : fmt::format(" (the target unit '{}' is the unit the values are converted to, not the unit they "
                              "are in)",
                              target),
            source.is_model ? exp_id : std::string("the observations")));
    }
    if (known_target && unit_from != "unknown" &&
        !style::convertible_units(unit_from, units.unit_to, a.variable)) {
        auto shown = [](const std::string& u) {
            const std::string t = py_strip(u);
            return t.empty() || t == "unknown" ? std::string("no unit") : "'" + t + "'";
        };
        throw ValueError(fmt::format("[{}] The {} of {} cannot be converted from '{}' to the target unit '{}' (the "
                                     "{} files give {}, the catalogue gives {}): the collocation of {} fails",
                                     exp_id, source.is_model ? "model values" : "observed values", a.variable,
                                     unit_from, units.unit_to, source.is_model ? "model" : "observation",
                                     shown(file_unit), shown(catalogue),
                                     source.is_model ? exp_id : std::string("the observations")));
    }
    try {
        if (debug) {
            log::debug("[{}] Data BEFORE conversion: mean={:.6e}, unit={}", exp_id,
                       data::stats::nanmean(table[var_label].to_doubles()), unit_from);
        }
        Column converted =
            !source.is_model ? Column(observations_in_unit(table[var_label].to_doubles(), unit_from, units.unit_to,
                                                           a.variable, config, a.obs_type))
                             : style::convert_units(table[var_label], unit_from, units.unit_to, a.variable, config);
        table.set(var_label, std::move(converted));
        units.variable_units[var_label] = units.unit_to;
        log::info("[{}] Converted unit of {}: {} \u2192 {}", exp_id, var_label, unit_from, units.unit_to);
        if (debug) {
            log::debug("[{}] Data AFTER conversion: mean={:.6e}, unit={}", exp_id,
                       data::stats::nanmean(table[var_label].to_doubles()), units.unit_to);
        }
        if (debug_extended(config)) table.to_csv(a.output_file_base + "_" + var_label + ".csv");
    } catch (const std::exception& e) {
        log::warning("[{}] Unit conversion failed for {}: {}", exp_id, var_label, e.what());
        log::warning("[{}] Continuing with original units: {}", exp_id, unit_from);
        units.variable_units[var_label] = unit_from;
    }
}

// --- reading the files ---

// One input file as read: its table, its path without the extension and
// the columns left unread.
struct ReadFile {
    Table table;
    Value units = Value::object();  // {column: unit} as the file gives them
    std::string base;
    std::vector<std::string> left_out;
};

// The keys of a file, and whether they are the first file's, row for row.
struct FileKeys {
    keyed_join::TableKeys keys;
    bool rows_of_first = false;
};

// The files' tables as the join takes them, with what it needs to know of
// each: its keys, its columns as read (the order of the join's columns), its
// file, the (site_id, time) pairs it repeats; the frames left with fewer
// columns, and those whose key texts were let go (with their rows).
struct Frames {
    std::vector<Table> tables;
    std::vector<keyed_join::TableKeys> keys;
    std::vector<std::vector<std::string>> columns;
    std::vector<std::string> bases;
    std::vector<std::size_t> repeats;
    std::vector<std::size_t> trimmed;
    std::vector<std::pair<std::size_t, std::size_t>> key_texts_dropped;

    // Whether the first frame's column `name` has every cell (looked at once).
    bool complete_in_first(const std::string& name) { return complete_in_first_of(tables.front(), name); }

    // A file's table taken in, with the columns it needs no more let go.
    void add(Table table, FileKeys k, std::string base, const std::string& var_label) {
        if (k.rows_of_first) keep_values_only(table, var_label);
        columns.push_back(table.columns());
        bases.push_back(std::move(base));
        repeats.push_back(keyed_join::repeated_keys(k.keys));
        if (repeats.back() == 0) let_go_of_key_texts(table);
        keys.push_back(std::move(k.keys));
        tables.push_back(std::move(table));
    }

private:
    std::map<std::string, bool> first_complete_;

    bool complete_in_first_of(const Table& first, const std::string& name) {
        auto it = first_complete_.find(name);
        if (it != first_complete_.end()) return it->second;
        if (!first.has_column(name)) return false;
        return first_complete_.emplace(name, first[name].count_missing() == 0).first->second;
    }

    // A file holding the rows of the first one, key for key, needs no more
    // than its values where the first file's columns have every cell: the
    // join would take none of its other cells. They are let go now (the keys
    // come back from the first file if the join must be built from the key
    // columns).
    void keep_values_only(Table& table, const std::string& var_label) {
        std::vector<std::string> kept;
        for (const auto& c : table.columns()) {
            if (c == var_label || !complete_in_first(c)) kept.push_back(c);
        }
        if (kept.size() < table.num_columns()) {
            std::vector<std::pair<std::string, Column>> cols;
            for (const auto& c : kept) cols.emplace_back(c, std::move(table[c]));
            table = Table(std::move(cols));
            trimmed.push_back(tables.size());
        }
    }

    // Unless the file repeats a (site_id, time) pair, which needs the
    // general join, the keys stand for its time texts and, after the first
    // file, for its station texts: those columns are let go now (they are
    // read again if another file needs the general join).
    void let_go_of_key_texts(Table& table) {
        if (tables.empty()) {
            // The trimming of later files asks for these (as it did when they were held).
            complete_in_first_of(table, "time");
            complete_in_first_of(table, "site_id");
        }
        std::vector<std::string> drop;
        for (const char* key : {"time", "site_id"}) {
            if (table.has_column(key) && (!tables.empty() || std::string_view(key) == "time")) {
                drop.emplace_back(key);
            }
        }
        if (!drop.empty()) {
            std::vector<std::pair<std::string, Column>> cols;
            for (const auto& c : table.columns()) {
                if (std::find(drop.begin(), drop.end(), c) == drop.end()) cols.emplace_back(c, std::move(table[c]));
            }
            const std::size_t rows = table.num_rows();
            table = cols.empty() ? Table() : Table(std::move(cols));
            key_texts_dropped.push_back({tables.size(), rows});
        }
    }
};

// Columns left unread: "n_valid", which the merge drops, and, after the
// first file, the station columns the first file holds without a missing
// cell. A file whose keyed rows all have their key among the first file's
// rows needs none of them: the join takes those cells from the first file.
// Another file is read again in full (see keys_of_file).
std::vector<std::string> columns_to_leave_out(Frames& frames, const std::string& variable) {
    std::vector<std::string> leave_out{"n_valid"};
    if (!frames.tables.empty()) {
        for (std::string_view c : series_charts::station_columns) {
            const std::string name(c);
            if (name != "site_id" && name != "time" && name != "n_valid" && name != variable &&
                frames.complete_in_first(name)) {
                leave_out.push_back(name);
            }
        }
    }
    return leave_out;
}

// Input file `idx` read with columns left out; none (said in the log) for
// an unknown format or a file that is empty, unreadable or missing. Files
// this run wrote (`own_files`) are there: one that is gone is an error
// naming it.
std::optional<ReadFile> read_file(const merge_obs_mod_args& a, std::size_t idx, Frames& frames, bool own_files) {
    const std::string& file_path = a.input_file_list[idx];
    if (a.debug) log::debug("Reading file {}/{}: {}", idx + 1, a.input_file_list.size(), file_path);
    if (a.save_data_format != "csv" && a.save_data_format != "nc") {
        log::error("save_data_format [{}] unknown!", a.save_data_format);
        return std::nullopt;
    }
    ReadFile file;
    file.base = file_path;
    const std::string ext = "." + a.save_data_format;
    if (file.base.size() >= ext.size() && file.base.compare(file.base.size() - ext.size(), ext.size(), ext) == 0) {
        file.base.resize(file.base.size() - ext.size());
    }
    file.left_out = columns_to_leave_out(frames, a.variable);
    try {
        io::ReadResult r = io::read_data_without(file.base, a.save_data_format, file.left_out, true, a.debug);
        file.table = std::move(r.table);
        file.units = std::move(r.units);
    } catch (const FileNotFoundError&) {
        // A station file that was never written (no data for that source)
        // is passed over like an empty one; one this run wrote has gone
        // since (its folder removed while the run went on, say).
        if (own_files) {
            throw RuntimeError(fmt::format("the station file {} that this run wrote is gone: the collocation "
                                           "cannot read it",
                                           file_path));
        }
    }
    if (file.table.empty()) {
        log::warning("{} is empty or unreadable.", file_path);
        return std::nullopt;
    }
    return file;
}

// The name of a file's value column: the variable's or, in a station file
// written under another name of the variable (the station step names its
// files after `user_var` and its column after the variable), its one value
// column; none (said in the log) otherwise.
std::optional<std::string> value_column(const Table& table, const merge_obs_mod_args& a, const Source& source,
                                        const std::string& file_path) {
    if (table.has_column(a.variable)) return a.variable;
    std::vector<std::string> others;
    for (const auto& c : table.columns()) {
        if (std::find(series_charts::station_columns.begin(), series_charts::station_columns.end(), c) ==
            series_charts::station_columns.end()) {
            others.push_back(c);
        }
    }
    if (others.size() != 1) {
        log::warning("Expected column '{}' not found in file: {}", a.variable, file_path);
        return std::nullopt;
    }
    if (a.debug) log::debug("[{}] Value column '{}' read as '{}'", source.exp_id, others.front(), a.variable);
    return others.front();
}

// The keys of a file. A file read with columns left out whose keyed rows
// are not all among the first file's is read again in full: the join needs
// its own cells of those columns.
FileKeys keys_of_file(ReadFile& file, const Frames& frames, const merge_obs_mod_args& a) {
    FileKeys k{keyed_join::table_keys(file.table["site_id"], file.table["time"])};
    k.rows_of_first = !frames.keys.empty() && k.keys == frames.keys.front();
    if (file.left_out.size() > 1 && !k.rows_of_first && !keyed_join::keys_within(k.keys, frames.keys.front())) {
        file.table = io::read_data_without(file.base, a.save_data_format, {"n_valid"}, true, a.debug).table;
    }
    return k;
}

// Every input file read, its values converted to the target unit, and
// taken in for the join. ValueError when no file gives a frame.
Frames read_frames(const merge_obs_mod_args& a, const CatalogueQuery& query, Units& units, bool own_files) {
    Frames frames;
    for (std::size_t idx = 0; idx < a.input_file_list.size(); ++idx) {
        std::optional<ReadFile> file = read_file(a, idx, frames, own_files);
        if (!file) continue;
        const Source source = source_of(a, idx);
        const std::optional<std::string> raw_col = value_column(file->table, a, source, a.input_file_list[idx]);
        const Value file_unit = raw_col ? get(file->units, *raw_col, "") : Value("");
        if (idx == 0) {
            fall_back_to_obs_unit(units, a, query, file_unit.is_string() ? file_unit.get<std::string>() : "");
        }
        if (!raw_col) continue;
        FileKeys keys = keys_of_file(*file, frames, a);
        convert_values(file->table, *raw_col, file_unit.is_string() ? file_unit.get<std::string>() : std::string(),
                       source, a, query, units);
        frames.add(std::move(file->table), std::move(keys), std::move(file->base), source.var_label);
    }
    if (frames.tables.empty()) throw ValueError("No valid input frames to merge.");
    return frames;
}

// --- the join ---

// A temporal interpolation asked for is not done yet: said once per process.
void note_temporal_interpolation(const Value* cfg, bool debug) {
    const bool interp_requested = config_present(cfg) && has_key(*cfg, "temporal_interp_method") &&
                                  !((*cfg)["temporal_interp_method"].is_null() ||
                                    (*cfg)["temporal_interp_method"] == "" || (*cfg)["temporal_interp_method"] == "None");
    if (interp_requested) {
        if (!detail::temporal_flag()) {
            const std::string rule(80, '=');
            log::warning("{}", rule);
            log::warning("TEMPORAL INTERPOLATION FEATURE IS CURRENTLY UNDER DEVELOPMENT");
            log::warning("Requested method: '{}'", py_str((*cfg)["temporal_interp_method"]));
            log::warning("Falling back to default behavior: exact time matching (no interpolation)");
            log::warning("{}", rule);
            detail::temporal_flag() = true;
        }
    } else if (debug) {
        log::debug("Temporal interpolation DISABLED: using exact time matching (default)");
    }
}

// The key texts the general join reads, put back: read again from the files
// that had them let go, and copied from the first frame into the frames
// trimmed of them.
void restore_key_columns(Frames& frames, const std::string& format) {
    for (const auto& [k, rows] : frames.key_texts_dropped) {
        Table again = io::read_data_without(frames.bases[k], format, {"n_valid"}, false, false).table;
        if (again.num_rows() != rows) {
            throw ValueError(fmt::format("{}.{} changed while it was collocated", frames.bases[k], format));
        }
        std::vector<std::pair<std::string, Column>> cols;
        for (const auto& c : frames.columns[k]) {
            cols.emplace_back(c, frames.tables[k].has_column(c) ? std::move(frames.tables[k][c]) : std::move(again[c]));
        }
        frames.tables[k] = Table(std::move(cols));
    }
    for (std::size_t k : frames.trimmed) {
        for (const char* key : {"site_id", "time"}) {
            if (!frames.tables[k].has_column(key)) frames.tables[k].set(key, frames.tables.front()[key]);
        }
    }
}

// The collocated table, and the (site_id, time) pairs repeated within the
// files (the table is then in Table::merge's order).
struct Joined {
    Table table;
    std::size_t repeats = 0;
};

// The frames joined on (site_id, time) the quickest way their keys allow;
// the frames are let go on return.
Joined join_frames(Frames frames, const merge_obs_mod_args& a) {
    note_temporal_interpolation(a.config, a.debug);
    std::vector<std::string> site_names;
    std::vector<keyed_join::JoinKeys> keys = keyed_join::numbered_keys(std::move(frames.keys), site_names);
    std::size_t without_key = 0;
    for (const auto& k : keys) without_key += static_cast<std::size_t>(std::count(k.sid.begin(), k.sid.end(), -1));
    const bool aligned = keyed_join::aligned_in_join_order(keys, site_names);
    Joined joined;
    joined.repeats = aligned ? 0 : std::accumulate(frames.repeats.begin(), frames.repeats.end(), std::size_t{0});
    if (aligned) {
        // The tables' rows are the join's rows: their columns are moved
        // over as they stand.
        joined.table = keyed_join::join_aligned(std::move(frames.tables), keyed_join::joined_columns(frames.columns),
                                                keys.front(), site_names);
    } else if (joined.repeats == 0) {
        // Every table holds each (site_id, time) once: the join is a merge of
        // the tables' rows, station by station, already in the file's order.
        joined.table = keyed_join::join_ordered(std::move(frames.tables), keyed_join::joined_columns(frames.columns),
                                                std::move(keys), site_names);
    } else {
        // The general join reads the key texts.
        restore_key_columns(frames, a.save_data_format);
        joined.table = keyed_join::join_general(std::move(frames.tables));
    }
    if (without_key > 0) {
        log::warning("{} collocated rows without a readable time or station were left out.", without_key);
    }
    if (joined.repeats > 0) {
        log::warning("{} (site_id, time) pairs repeat within their input file; the join pairs each of them with "
                     "every matching row of the other files.",
                     joined.repeats);
    }
    return joined;
}

// --- counting and writing ---

// The stations with at least one value in a value column of the variable.
std::size_t count_valid_stations(const Table& merged, const std::string& variable) {
    std::set<std::string> valid;
    std::vector<const Column*> value_cols;
    for (const auto& c : merged.columns()) {
        if (series_charts::is_value_column(c, variable)) value_cols.push_back(&merged[c]);
    }
    const auto& ids = merged["site_id"];
    const auto* id_texts = ids.dtype() == DType::string ? &ids.strings() : nullptr;
    std::string other;
    auto id_of = [&](std::size_t r) -> std::string_view {
        if (id_texts) return *(*id_texts)[r];
        other = ids.text(r);
        return other;
    };
    // The rows of a station mostly follow each other: further rows of
    // the station last found valid are passed over.
    std::string last_valid;
    bool any = false;
    for (std::size_t r = 0; r < merged.num_rows(); ++r) {
        if (any && id_of(r) == last_valid) continue;
        for (const Column* c : value_cols) {
            if (!c->is_missing(r)) {
                last_valid = id_of(r);
                any = true;
                valid.insert(last_valid);
                break;
            }
        }
    }
    return valid.size();
}

// Whether the collocated rows are raw values (their average_type "raw"):
// each source's own times, paired only where they are equal.
bool raw_comparison(const Table& merged) {
    if (!merged.has_column("average_type")) return false;
    const Column& c = merged["average_type"];
    for (std::size_t r = 0; r < c.size(); ++r) {
        if (!c.is_missing(r)) return c.text(r) == "raw";
    }
    return false;
}

// In a raw comparison, one warning naming per experiment the stations whose
// observations meet none of its times (a network stamping its hours at
// hh:30 beside an hourly model), and by how much.
void warn_unmet_times(const Table& merged, const merge_obs_mod_args& a) {
    if (!raw_comparison(merged)) return;
    const std::string obs_column = source_of(a, 0).var_label;
    std::vector<std::pair<std::string, std::vector<UnmetStation>>> by_exp;
    std::set<std::string> columns;
    for (std::size_t idx = 1; idx < a.input_file_list.size(); ++idx) {
        const Source source = source_of(a, idx);
        if (!source.is_model || !columns.insert(source.var_label).second) continue;
        by_exp.emplace_back(source.exp_id, stations_meeting_no_model_time(merged, obs_column, source.var_label));
    }
    const std::string text =
        unmet_times_warning(fmt::format("Collocated file {}.{}", a.output_file_base, a.save_data_format), by_exp);
    if (!text.empty()) log::warning("{}", text);
}

// The collocated file, sorted by site_id and time, with the station count
// and target unit in its attributes; the table is let go on return.
void write_collocated(Joined joined, std::size_t stations, const Units& units, const merge_obs_mod_args& a) {
    if (a.global_attributes.is_object()) {
        a.global_attributes["valid_station_count"] = fmt::format("{} Sites", stations);
        a.global_attributes["unit_to"] = units.unit_to;
        log::info("Stored unit_to='{}' in collocated file metadata", units.unit_to);
    }
    const Table sorted = joined.repeats == 0 ? std::move(joined.table) : joined.table.sort_by({"site_id", "time"});
    io::save_data({.df = sorted, .output_file_base = a.output_file_base, .save_format = a.save_data_format,
                   .debug = a.debug, .variable_units = units.variable_units,
                   .global_attributes = a.global_attributes.is_null() ? std::nullopt
                                                                      : std::optional<Value>(a.global_attributes)});
}

}  // namespace

std::string collocation_target_unit(const Value* config, const std::string& variable, const std::string& mod_type,
                                    const std::string& obs_type, const std::string& observed) {
    if (na_mode_of(config)) return "";
    const CatalogueQuery query = catalogue_query(config, variable);
    const std::string unit_to = asked_target_unit(config, query, mod_type);
    return unit_to.empty() ? observations_target_unit(query, obs_type, observed) : unit_to;
}

std::string asked_unit(const Value* config, const std::string& variable, const std::string& mod_type) {
    if (na_mode_of(config)) return "";
    const std::string unit = asked_target_unit(config, catalogue_query(config, variable), mod_type);
    return unit == "unknown" ? std::string() : unit;
}

void merge_obs_mod(const merge_obs_mod_args& a) { merge_station_files(a, false); }

void merge_station_files(const merge_obs_mod_args& a, bool own_files) {
    const bool debug = a.debug;
    if (debug) {
        log::frame_start(debug, "merge_obs_mod");
        log::debug("Files to merge: {}", py_repr(a.input_file_list));
        log::debug("Experiments: {}", py_repr(a.experiments));
        log::debug("Suffix: {}", a.suffix);
    }
    if (a.input_file_list.empty()) throw ValueError("At least one input file (obs) is required");
    const CatalogueQuery query = catalogue_query(a.config, a.variable);
    Units units = target_units(a, query);
    Joined joined = join_frames(read_frames(a, query, units, own_files), a);
    for (const std::string& exp : a.held_by_none) {
        const std::string column = series_charts::paired_observation_column(a.variable, exp);
        joined.table.set(column, Column::missing(DType::float64, joined.table.num_rows()));
        // Observations, in their unit: without a conversion ("n/a") the one
        // the observations' column carries.
        const Value obs = get(units.variable_units, a.variable + "_obs");
        units.variable_units[column] = units.na_mode && obs.is_string() ? obs : Value(units.unit_to);
    }
    memory::release_free_memory();  // the files' tables, let go with the join, before the file is written
    if (debug_extended(a.config)) joined.table.to_csv(a.output_file_base + "_" + a.variable + "_collocated_debug.csv");
    const std::size_t stations = count_valid_stations(joined.table, a.variable);
    log::info("valid stations after collocation: {}", stations);
    warn_unmet_times(joined.table, a);
    write_collocated(std::move(joined), stations, units, a);
    // The collocated table, let go once written, and whatever the reading
    // of the model files left free: the station charts come next.
    memory::release_all_free_memory();
    log::frame_end(debug, "merge_obs_mod");
}

}  // namespace zem::stations
