// Variable mappings per data type: the built-in network and model tables
// and the lookups the loaders, the station extraction and the charts use.
#include <algorithm>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"
#include "zem/support/style_internal.hpp"

namespace zem::style {

namespace detail {

namespace {

// Turns a variable string and a data type into a mapping that holds the variable's name in the
// data, its units, its coordinate names and its time rules. The data type is classified first,
// then the names in the variable string are matched against constant tables through the quantity
// they stand for. base_mapping fills every key with generic content and model_mapping or
// network_mapping overwrites what the tables know, so a failed lookup still yields a complete
// mapping plus a logged warning. The molar mass and unit lookups use the same quantities or read a
// finished mapping back.
const std::vector<Quantity>& quantities() {
    // Built once on first use and constant afterwards, so the addresses that find_exact returns
    // stay valid until the program ends. A molar mass of 0 makes species_molar_mass pass the entry
    // over.
    static const std::vector<Quantity> table = {
        {"O3", 47.9982, {"ozone", "go3"}},
        {"NO2", 46.0055, {"nitrogen_dioxide"}},
        {"NO", 30.0061, {"nitrogen_monoxide", "nitric_oxide"}},
        {"NOX", 46.0055, {}},  // as NO2
        {"CO", 28.0101, {"carbon_monoxide"}},
        {"SO2", 64.0638, {"sulphur_dioxide", "sulfur_dioxide"}},
        {"NH3", 17.0305, {"ammonia"}},
        {"HNO3", 63.0128, {"nitric_acid"}},
        {"HCHO", 30.0260, {"formaldehyde", "ch2o"}},
        {"CH4", 16.0425, {"methane"}},
        {"CO2", 44.0095, {"carbon_dioxide"}},
        {"C5H8", 68.1170, {"isoprene"}},
        {"C6H6", 78.1118, {"benzene"}},
        {"PM10", 0.0, {}},
        {"PM25", 0.0, {"pm2.5", "pm2p5", "pm2_5"}},
        {"T2M", 0.0, {"2t", "t2m", "temp", "temperature"}},
        {"T", 0.0, {"ta", "air_temperature"}},
        {"SP", 0.0, {"surface_pressure"}},
        {"MSL", 0.0, {"mean_sea_level_pressure"}},
        {"AOD550", 0.0, {"aod"}},
    };
    return table;
}

// Expects text that is already lower case. Names are lowered here for the comparison but aliases
// are compared as written, so an alias with a capital letter in the table would never match. The
// first entry that fits wins.
const Quantity* find_exact(const std::string& lower) {
    for (const auto& q : quantities()) {
        if (py_lower(q.name) == lower) return &q;
        for (const char* alias : q.aliases) {
            if (lower == alias) return &q;
        }
    }
    return nullptr;
}

}  // namespace

// The whole name is tried before the prefix is cut: "sconcno2" fits no entry, loses five
// characters and is found as "no2". A bare "sconc" leaves an empty text, which no entry has, so it
// gives nullptr.
const Quantity* find_quantity(std::string_view name) {
    const std::string lower = py_lower(py_strip(name));
    if (lower.empty()) return nullptr;
    if (const auto* q = find_exact(lower)) return q;
    // GHOST species names: "sconco3", "sconcno2", ...
    if (lower.starts_with("sconc")) return find_exact(lower.substr(5));
    return nullptr;
}

}  // namespace detail

// Collects the user, model and observation names, then their parts before the first underscore,
// and takes the first that leads to a quantity with a molar mass. "O3_obs" is unknown as a whole,
// but its part "O3" gives 47.9982. The result is none when nothing fits, as for "PM10".
std::optional<double> species_molar_mass(const std::string& variable) {
    const auto names = detail::spec_names(variable);
    std::vector<std::string> candidates;
    for (const auto* n : {&names.user, &names.model, &names.obs}) {
        if (*n) candidates.push_back(**n);
    }
    // Column names such as "O3_obs" or "sconco3_prefiltered".
    const std::size_t direct = candidates.size();
    // The bound is the count before the loop, so the shortened names appended here are not
    // shortened again. Access goes by index because push_back may move the elements.
    for (std::size_t i = 0; i < direct; ++i) {
        const auto pos = candidates[i].find('_');
        if (pos != std::string::npos && pos > 0) candidates.push_back(candidates[i].substr(0, pos));
    }
    // Full names come first in the list, so "carbon_monoxide" is found through its alias before
    // the bare "carbon" is tried.
    for (const auto& c : candidates) {
        const auto* q = detail::find_quantity(c);
        if (q && q->molar_mass > 0) return q->molar_mass;
    }
    return std::nullopt;
}

namespace {

// --- Built-in tables --------------------------------------------------------

// A variable of an observation network: the quantity, the name in the
// network's files and its native unit.
struct NetworkVar {
    const char* quantity;
    // Also a way to find the entry, ignoring case, when the name asked for stands for no known
    // quantity, as with "pm10_mass".
    const char* file_name;
    const char* unit;
};

struct Network {
    const char* name;  // lower case; a data type that begins with it uses it
    bool csv;          // CSV tables (with "variables" and time rules) or NetCDF
    const char* time;
    const char* lat;
    const char* lon;
    const char* lev;
    const char* time_format;  // nullptr: none
    std::vector<NetworkVar> vars;
};

// Order matters to classify_type, which takes the first entry whose name begins the data type. No
// name here is the beginning of another; an entry "air" placed ahead of "airnow" would catch both
// "airnow" and "airbase".
const std::vector<Network>& networks() {
    static const std::vector<Network> table = {
        {"ebas", false, "time", "latitude", "longitude", "level", nullptr,
         {{"O3", "ozone", "ug/m3"},
          {"NO2", "nitrogen_dioxide", "ug/m3"},
          {"NO", "nitrogen_monoxide", "ug/m3"},
          {"CO", "carbon_monoxide", "nmol/mol"},
          {"SO2", "sulphur_dioxide", "ug/m3"},
          {"NH3", "ammonia", "ug/m3"},
          {"PM10", "pm10_mass", "ug/m3"},
          {"PM25", "pm25_mass", "ug/m3"}}},
        {"airnow", true, "DATEON", "LATITUDE", "LONGITUDE", "lev", nullptr,
         {{"O3", "OZONE", "ppb"},
          {"NO2", "NO2", "ppb"},
          {"CO", "CO", "ppm"},
          {"SO2", "SO2", "ppb"},
          {"PM10", "PM10", "ug/m3"},
          {"PM25", "PM2.5", "ug/m3"}}},
        {"castnet", true, "DATEON", "LATITUDE", "LONGITUDE", "lev", "%m/%d/%Y %H:%M:%S",
         {{"O3", "OZONE", "ppb"}, {"SO2", "TSO2", "ug/m3"}, {"HNO3", "NHNO3", "ug/m3"}}},
        {"aqs", false, "time", "latitude", "longitude", "level", nullptr,
         {{"O3", "O3", "ppb"},
          {"NO2", "NO2", "ppb"},
          {"NO", "NO", "ppb"},
          {"CO", "CO", "ppm"},
          {"SO2", "SO2", "ppb"},
          {"PM10", "PM10", "ug/m3"},
          {"PM25", "PM25", "ug/m3"}}},
        {"airbase", false, "time", "latitude", "longitude", "level", nullptr,
         {{"O3", "O3", "ug/m3"},
          {"NO2", "NO2", "ug/m3"},
          {"NO", "NO", "ug/m3"},
          {"CO", "CO", "mg/m3"},
          {"SO2", "SO2", "ug/m3"},
          {"PM10", "PM10", "ug/m3"},
          {"PM25", "PM2.5", "ug/m3"}}},
        {"naps", false, "time", "latitude", "longitude", "level", nullptr,
         {{"O3", "O3", "ppb"},
          {"NO2", "NO2", "ppb"},
          {"NO", "NO", "ppb"},
          {"CO", "CO", "ppm"},
          {"SO2", "SO2", "ppb"},
          {"PM25", "PM2.5", "ug/m3"}}},
        {"amon", true, "startDate", "LATITUDE", "LONGITUDE", "lev", "%Y-%m-%d %H:%M",
         {{"NH3", "NH3", "ug/m3"}}},
        {"nndmn", true, "Date", "LATITUDE", "LONGITUDE", "lev", "%Y-%m-%d",
         {{"NH3", "NH3", "ug/m3"}, {"NO2", "NO2", "ug/m3"}, {"HNO3", "HNO3", "ug/m3"}}},
    };
    return table;
}

// GHOST files name species the same way for every network.
const Network& ghost_network() {
    // Not an entry of networks(): classify_type picks it for a type that starts with "ghost-" and
    // has more text after it, so "ghost-ebas" uses these names and not the ebas ones.
    static const Network ghost = {
        "ghost", false, "time", "latitude", "longitude", "level", nullptr,
        {{"O3", "sconco3", "nmol mol-1"},
         {"NO2", "sconcno2", "nmol mol-1"},
         {"NO", "sconcno", "nmol mol-1"},
         {"CO", "sconcco", "nmol mol-1"},
         {"SO2", "sconcso2", "nmol mol-1"},
         {"NH3", "sconcnh3", "nmol mol-1"},
         {"HNO3", "sconchno3", "nmol mol-1"},
         {"PM10", "pm10", "ug m-3"},
         {"PM25", "pm2p5", "ug m-3"}}};
    return ghost;
}

// A model variable: the quantity, its name in model files, native unit and
// level type. One table serves every model.
struct ModelVar {
    const char* quantity;
    const char* model_name;
    const char* unit;
    const char* levels;
};

const std::vector<ModelVar>& model_vars() {
    static const std::vector<ModelVar> table = {
        {"O3", "go3", "kg/kg", "ml"},      {"NO2", "no2", "kg/kg", "ml"},
        {"NO", "no", "kg/kg", "ml"},       {"CO", "co", "kg/kg", "ml"},
        {"SO2", "so2", "kg/kg", "ml"},     {"NH3", "nh3", "kg/kg", "ml"},
        {"HNO3", "hno3", "kg/kg", "ml"},   {"HCHO", "hcho", "kg/kg", "ml"},
        {"CH4", "ch4", "kg/kg", "ml"},     {"CO2", "co2", "kg/kg", "ml"},
        {"C5H8", "c5h8", "kg/kg", "ml"},   {"PM10", "pm10", "kg/m3", "sfc"},
        {"PM25", "pm2p5", "kg/m3", "sfc"}, {"T2M", "2t", "K", "sfc"},
        {"T", "t", "K", "ml"},             {"SP", "sp", "Pa", "sfc"},
        {"MSL", "msl", "Pa", "sfc"},       {"AOD550", "aod550", "1", "sfc"},
    };
    return table;
}

bool same_name(std::string_view a, std::string_view b) { return py_lower(a) == py_lower(b); }

// --- Data types -------------------------------------------------------------

enum class Kind { none, model, network, unknown };

struct TypeInfo {
    Kind kind = Kind::none;
    const Network* network = nullptr;
};

std::string normalize_type(const std::string& data_type) {
    std::string t = py_lower(py_strip(data_type));
    // Both spellings lead to one form: "GHOST_EBAS" becomes "ghost-ebas". Only the separator at
    // position 5 changes, later underscores stay.
    if (t.starts_with("ghost_")) t[5] = '-';
    return t;
}

bool is_model_type(const std::string& normalized) {
    return normalized == "mod" || normalized == "model" || normalized == "mod_tavg" ||
           normalized == "mod_ver0d";
}

// Missing and blank types give none, which brings no warning later, while a text that fits nothing
// gives unknown, which does.
TypeInfo classify_type(const std::optional<std::string>& data_type) {
    if (!data_type) return {};
    const std::string t = normalize_type(*data_type);
    if (t.empty()) return {};
    if (is_model_type(t)) return {Kind::model, nullptr};
    if (t.starts_with("ghost-") && t.size() > 6) return {Kind::network, &ghost_network()};
    for (const auto& n : networks()) {
        if (t.starts_with(n.name)) return {Kind::network, &n};
    }
    return {Kind::unknown, nullptr};
}

// --- Lookups ----------------------------------------------------------------

template <class Entry, class NameOf>
const Entry* lookup(const std::vector<Entry>& entries, NameOf name_of,
                    std::initializer_list<const std::optional<std::string>*> candidates) {
    // Each candidate is tried by quantity and then by file or model name before the next one is
    // looked at, so the order of the candidates is their priority. For the ebas table "O3" matches
    // through the quantity and "pm10_mass" only through the file name.
    for (const auto* c : candidates) {
        if (!*c) continue;
        if (const auto* q = detail::find_quantity(**c)) {
            for (const auto& e : entries) {
                if (q->name == std::string_view(e.quantity)) return &e;
            }
        }
        for (const auto& e : entries) {
            if (same_name(name_of(e), **c)) return &e;
        }
    }
    return nullptr;
}

const ModelVar* find_model_var(const std::optional<std::string>& model,
                               const std::optional<std::string>& user) {
    return lookup(model_vars(), [](const ModelVar& v) { return v.model_name; }, {&model, &user});
}

const NetworkVar* find_network_var(const Network& network, const std::optional<std::string>& obs,
                                   const std::optional<std::string>& user) {
    return lookup(network.vars, [](const NetworkVar& v) { return v.file_name; }, {&obs, &user});
}

// --- Building mappings ------------------------------------------------------

Value text_or_null(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }
Value text_or_null(const char* s) { return s ? Value(s) : Value(); }

Value coords_of(const char* time, const char* lat, const char* lon, const char* lev) {
    return Value{{"time", time}, {"lat", lat}, {"lon", lon}, {"lev", lev}};
}

// The observation factor of a variable string, 1.0 when it has none or
// when it does not read as a number.
double spec_obs_fac(const std::optional<std::string>& variable) {
    if (!variable) return 1.0;
    try {
        return parse_variable_spec_extended(*variable)["obs_fac"].get<double>();
    } catch (const ValueError&) {
        return 1.0;
    }
}

// Every key of the mapping shape, in order, with the generic content.
Value base_mapping(const std::optional<std::string>& variable, const detail::SpecNames& names) {
    const std::optional<std::string> name =
        variable ? std::optional<std::string>(extract_var_from_spec(*variable)) : std::nullopt;
    Value m = Value::object();
    m["mapped_name"] = text_or_null(name);
    m["variable"] = text_or_null(name);
    // A target unit in the variable string is the reported unit from the start; the later steps
    // put a native unit here only when there is no target.
    m["unit"] = names.target ? *names.target : std::string("unknown");
    m["unit_model"] = "unknown";
    m["unit_obs"] = "unknown";
    m["unit_to"] = text_or_null(names.target);
    m["levels"] = "unknown";
    m["coords"] = coords_of("time", "lat", "lon", "lev");
    m["time_format"] = nullptr;
    m["time_units"] = nullptr;
    m["calendar"] = nullptr;
    m["variables"] = Value::object();
    m["obs_var"] = text_or_null(names.obs);
    m["obs_fac"] = spec_obs_fac(variable);
    return m;
}

// Overwrites a mapping from base_mapping for model data. The variable keeps the name that was
// asked for: a plain "O3" stays "O3" although the table calls it "go3", and the entry supplies
// only "kg/kg" and "ml".
void model_mapping(Value& m, const std::optional<std::string>& variable, const detail::SpecNames& names,
                   const std::string& data_type) {
    m["unit_obs"] = nullptr;
    m["coords"] = coords_of("time", "lat", "lon", "plev");
    if (!variable) return;
    const auto model_var = names.model ? names.model : names.user;
    m["mapped_name"] = text_or_null(model_var);
    m["variable"] = text_or_null(model_var);
    const auto* mv = find_model_var(names.model, names.user);
    if (!mv) {
        log::warning_once(fmt::format(
            "Variable '{}' is not in the model variable table (data type '{}'); its unit is 'unknown'",
            *variable, data_type));
        return;
    }
    m["unit_model"] = mv->unit;
    if (!names.target) m["unit"] = mv->unit;
    m["levels"] = mv->levels;
}

void network_mapping(Value& m, const Network& network, const std::optional<std::string>& variable,
                     const detail::SpecNames& names, const std::string& data_type) {
    m["unit_model"] = nullptr;
    m["coords"] = coords_of(network.time, network.lat, network.lon, network.lev);
    m["time_format"] = text_or_null(network.time_format);
    const NetworkVar* nv = variable ? find_network_var(network, names.obs, names.user) : nullptr;
    if (network.csv) {
        Value vars = Value::object();
        for (const auto& v : network.vars) {
            // Compares addresses, which works because nv points into this same network.vars and
            // the loop variable is a reference. The requested column is renamed to the mapped
            // name, the others to their quantity: for "O3" from airnow, the "NO2" column still
            // gets "NO2" with "ppb".
            const bool requested = &v == nv;
            vars[v.file_name] = Value::array({requested ? m["mapped_name"] : Value(v.quantity), v.unit});
        }
        m["variables"] = std::move(vars);
    }
    // Comes after the column table, so a CSV network without a variable still gets all its
    // columns.
    if (!variable) return;
    if (!nv) {
        if (names.obs) m["variable"] = *names.obs;
        log::warning_once(fmt::format(
            "Variable '{}' is not in the variable table of '{}' (data type '{}'); its unit is 'unknown'",
            *variable, network.name, data_type));
        return;
    }
    // Unlike the model case, the file's own name replaces the one asked for: "O3" from airnow
    // gives "OZONE" in "ppb".
    m["variable"] = nv->file_name;
    m["unit_obs"] = nv->unit;
    if (!names.target) m["unit"] = nv->unit;
    m["levels"] = "sfc";
    if (!names.obs) m["obs_var"] = nv->file_name;
}

}  // namespace

// Order matters: base_mapping creates the full set of keys, then the branch for the data type
// overwrites some of them. Each branch ends in the full mapping, and names or types that no table
// knows show up as warnings and "unknown" entries.
Value get_var_crosswalk(const get_var_crosswalk_args& args) {
    std::optional<std::string> variable = args.variable;
    if (variable && variable->empty()) variable.reset();
    const detail::SpecNames names = variable ? detail::spec_names(*variable) : detail::SpecNames{};
    const TypeInfo info = classify_type(args.data_type);
    Value m = base_mapping(variable, names);
    switch (info.kind) {
        case Kind::model:
            model_mapping(m, variable, names, *args.data_type);
            break;
        case Kind::network:
            network_mapping(m, *info.network, variable, names, *args.data_type);
            break;
        case Kind::unknown:
            log::warning_once(fmt::format(
                "Unknown data type '{}' for the variable mapping; using the fallback mapping", *args.data_type));
            break;
        case Kind::none:
            break;
    }
    return m;
}

Value resolve_variable(const resolve_variable_args& args) {
    return get_var_crosswalk({.data_type = args.data_type, .variable = args.variable, .region = args.region});
}

// Gives the name in the model file and its native unit. The data type has no influence because one
// table serves every model. "O3" gives "O3" and "kg/kg"; a name outside the table keeps its text
// with the unit "unknown".
std::pair<std::string, std::string> resolve_variable_ver0d(const std::optional<std::string>& /*data_type*/,
                                                           const std::string& variable) {
    const auto names = detail::spec_names(variable);
    const auto name = names.model ? names.model : names.user;
    const std::string file_name = name ? *name : variable;
    const auto* mv = find_model_var(names.model, names.user);
    return {file_name, mv ? mv->unit : "unknown"};
}

// Reads the native unit out of a finished mapping, first from the key for the side the data type
// belongs to, then from the generic "unit". A type that is not a model type reads "unit_obs". An
// empty result means that no native unit is known.
std::string get_unit_from_mapping(const Value& mapping, const std::string& data_type) {
    if (!mapping.is_object()) return "";
    const bool model = is_model_type(normalize_type(data_type));
    const Value target = get(mapping, "unit_to");
    for (const char* key : {model ? "unit_model" : "unit_obs", "unit"}) {
        const Value v = get(mapping, key);
        if (v.is_null()) continue;
        if (!v.is_string()) {
            throw TypeError(fmt::format("Unit '{}' of the variable mapping is not a text: {}", key, py_repr(v)));
        }
        const auto& unit = v.get_ref<const std::string&>();
        // A mapping's `unit` is its target unit where a variable string gives one.
        if (std::string_view(key) == "unit" && target.is_string() && target.get_ref<const std::string&>() == unit) {
            // With "unit_to" and "unit" both "ppb", that text is only the unit wanted, and
            // returning it would pass it off as the unit of the data.
            continue;
        }
        if (!unit.empty() && unit != "unknown") return unit;
    }
    return "";
}

namespace testing {

void reset_warnings() { log::testing::forget_warnings_once(); }

}  // namespace testing

}  // namespace zem::style
