/*
 * Tries the sources of a unit in a fixed order and stops at the first that names one: the model
 * crosswalk, the configuration, then the observations' own mapping.
 */
#include "zem/chart_data.hpp"

#include "zem/base/text.hpp"
#include "zem/support/style.hpp"

namespace zem::chart_data {

namespace {

// A unit text of a mapping or the configuration: empty for absent, null,
// blank or "unknown".
std::string named_unit(const Value& map, const char* key) {
    if (!map.is_object()) return "";
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return "";
    std::string unit = it->get<std::string>();
    // Blankness is judged on a stripped copy, but the unit goes back as stored: " K " keeps its
    // spaces.
    if (py_strip(unit).empty() || unit == "unknown") return "";
    return unit;
}

}  // namespace

std::string collocated_unit(const collocated_unit_args& args) {
    const Value& config = args.config;
    // Has to come first: named_unit treats null like an absent key, so a later test would let the
    // model mapping's unit win.
    if (config.is_object() && config.contains("unit_to") && config["unit_to"].is_null()) return "";
    const Value mod_mapping = style::get_var_crosswalk(
        {.data_type = std::string("mod"), .variable = args.var_spec, .region = args.region,
         .model_name = args.model_name});
    if (std::string unit = named_unit(mod_mapping, "unit_to"); !unit.empty()) return unit;
    if (std::string unit = named_unit(config, "unit_to"); !unit.empty()) return unit;
    if (!args.obs_type || args.obs_type->empty()) return "";
    const Value obs_mapping =
        style::get_var_crosswalk({.data_type = *args.obs_type, .variable = args.var_spec, .region = args.region});
    return style::get_unit_from_mapping(obs_mapping, *args.obs_type);
}

}  // namespace zem::chart_data
