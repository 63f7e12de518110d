/*
 * Finds variable definitions across model parameter tables and observation network tables, both
 * for archive requests and for pairing a model field with an observed one. Construction reads the
 * table registry and the model name mapping, loads the observation tables and then applies the
 * configuration overrides; model tables are read when a lookup first needs them. Loaded tables
 * feed one master index keyed by lower-cased identifier, and its definitions are shared with the
 * tables, not copied. Lookups therefore change state: they may load tables, extend the index and
 * record which variables and tables were used, which the JSON export later reports.
 */
#include "zem/catalogue/var_crosswalk.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/catalogue/ghost_specs.hpp"
#include "zem/support/style.hpp"

namespace zem::var_crosswalk {

namespace fs = std::filesystem;

namespace {

// The slot is a function-local static, so it exists from the first call on, whichever of the
// accessors below makes it. They all work on this one pointer.
std::shared_ptr<VarCrosswalkManager>& global_slot() {
    static std::shared_ptr<VarCrosswalkManager> slot;
    return slot;
}

// Null and objects pass; other types throw. Both the constructor and get_var_crosswalk_manager()
// call this, so a wrong type is reported even when an existing manager is handed back and the
// overrides are not used.
void check_overrides(const Value& config_overrides) {
    if (!config_overrides.is_null() && !config_overrides.is_object()) {
        throw TypeError(fmt::format("config_overrides must be a dict or None, not {}", config_overrides.type_name()));
    }
}

// substr() clamps the length, so a text shorter than the prefix compares unequal and does not
// throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size test must come first: the sizes are unsigned, and the subtraction would wrap around for
// a text shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Glob "*" does not match a leading dot.
bool matches_suffix(const std::string& name, std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from sharing characters: with prefix "ab" and suffix
    // "bc", the name "abc" has 3 characters where 4 are needed and does not match.
    return !name.empty() && name[0] != '.' && name.size() >= prefix.size() + suffix.size() &&
           starts_with(name, prefix) && ends_with(name, suffix);
}

// Names of the entries of `dir` (sorted), empty when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw on a file system error. A failed open or a failed step
    // ends the loop, and names read before a failed step are kept.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified. Sorting fixes the order in which the observation tables are
    // loaded, and that order decides which table's definition enters the master index when two
    // share an identifier.
    std::sort(names.begin(), names.end());
    return names;
}

// Uses the error_code overload, so a path that cannot be examined counts as absent and raises
// nothing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// A registry "file" must stay inside the model folder.
bool is_contained_relative(const std::string& file) {
    const fs::path p(file);
    // Joining a folder with an absolute path drops the folder, so such names are refused here. The
    // root name and root directory tests cover Windows forms such as "C:x" or "\x", which have a
    // root but are not absolute.
    if (file.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
    // Compares whole components, so "a..b.csv" passes while "x/../y.csv" is refused, even though
    // the latter would end up inside the folder again.
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return file.find('\0') == std::string::npos;
}

// A name that becomes part of a file name in the observation folder.
bool is_safe_table_name(std::string_view name) {
    // The name has to be a single path component. Unlike the registry check above, ".." is refused
    // anywhere in the text, so "a..b" fails too.
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

Value coords(const char* time, const char* lat, const char* lon, const char* lev) {
    Value c = Value::object();
    c["time"] = time;
    c["lat"] = lat;
    c["lon"] = lon;
    c["lev"] = lev;
    return c;
}
const Value& model_coordinates() {
    static const Value c = coords("time", "latitude", "longitude", "plev");
    return c;
}
// Used for an observation definition that brings no coordinates of its own; the level name is then
// "unknown".
const Value& obs_default_coordinates() {
    static const Value c = coords("time", "latitude", "longitude", "unknown");
    return c;
}
// Used when an observation lookup ends without a definition, and for names that exist only as
// model coordinates.
const Value& short_coordinates() {
    static const Value c = coords("time", "lat", "lon", "plev");
    return c;
}

// A missing text and an empty one are treated alike.
bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// The text a lookup needs; a missing name is a type error.
const std::string& need_text(const std::optional<std::string>& s, const char* what) {
    // The result refers into the optional that was passed, so that optional must outlive it.
    // Callers pass local variables, not temporaries.
    if (!s) throw TypeError(fmt::format("{} must be a str, not None", what));
    return *s;
}

// `key` serves only to name the offending field in the error text.
std::optional<std::string> text_or_none(const Value& v, const char* key) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw TypeError(fmt::format("{} must be a str or None, not {}", key, v.type_name()));
    return v.get<std::string>();
}

// An override value as the definition keeps it: as text_or_none, and a
// number (a parameter id or a unit written as a number in a JSON
// configuration) as its text.
std::optional<std::string> override_text(const Value& v, const char* key) {
    // Numbers have to be taken out first, because text_or_none() throws for anything that is
    // neither null nor a string.
    if (v.is_number()) return py_str(v);
    return text_or_none(v, key);
}

// Makes a new definition, so that the one shared with the table and the master index keeps its own
// identifier and level type. The native name, coordinates, table file and metadata are not carried
// over and take their defaults.
VariableDefinitionPtr copy_as(const VariableDefinition& m, const std::string& var_id, const std::string& levtype) {
    return std::make_shared<VariableDefinition>(param_tables::VariableDefinition_args{
        .var_id = var_id,
        .display_name = m.display_name,
        .grib_param = m.grib_param,
        .netcdf_name = m.netcdf_name,
        .unit = m.unit,
        .levtype = levtype,
        .source_type = m.source_type,
        .data_source = m.data_source,
        .long_description = m.long_description,
    });
}

// An empty text is not a number, so codes such as ".5" or "5." are not split into two parts by
// for_each_grib_form().
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A text of zeros only, or an empty one, gives "0" and never an empty result: "0123" becomes "123"
// and "000" becomes "0".
std::string strip_zeros(std::string_view s) {
    const auto pos = s.find_first_not_of('0');
    return pos == std::string_view::npos ? "0" : std::string(s.substr(pos));
}

// Decimal text of x * 1000 + y for runs of digits of any length.
std::string times_thousand_plus(std::string_view x, std::string_view y) {
    std::string a = strip_zeros(x);
    // Appending three zeros multiplies by 1000. Zero is left as "0", so that no run of zeros
    // stands in for it.
    if (a != "0") a += "000";
    const std::string b = strip_zeros(y);
    std::string out;
    int carry = 0;
    // Adds digit by digit from the right, on text, so no integer type limits the length. The carry
    // keeps the loop going past the longer number: 9 and 1999 give 9000 + 1999, whose fourth digit
    // is 9 + 1 = 10, so 0 is written and a fifth round adds the 1, giving "10999".
    for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
        int d = carry;
        if (i < a.size()) d += a[a.size() - 1 - i] - '0';
        if (i < b.size()) d += b[b.size() - 1 - i] - '0';
        out.push_back(static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    // The digits were produced lowest first.
    std::reverse(out.begin(), out.end());
    return strip_zeros(out);
}

// Calls `f` with every written form of a GRIB code; stops when it returns true.
template <class F>
bool for_each_grib_form(const std::string& gp, F&& f) {
    // The code as given always comes first. Only a code with exactly one dot and digits on both
    // sides has further forms: "210.5" also gives "210005" (210 * 1000 + 5), "5210" (5 * 1000 +
    // 210) and "2105" (the parts joined).
    if (f(gp)) return true;
    const auto dot = gp.find('.');
    if (dot == std::string::npos || gp.find('.', dot + 1) != std::string::npos) return false;
    const std::string_view a = std::string_view(gp).substr(0, dot);
    const std::string_view b = std::string_view(gp).substr(dot + 1);
    if (!all_digits(a) || !all_digits(b)) return false;
    // The || operators stop at the first form that `f` accepts, so later forms are not even
    // computed.
    return f(times_thousand_plus(a, b)) || f(times_thousand_plus(b, a)) || f(std::string(a) + std::string(b));
}

std::string value_text(const Value& v) { return v.is_string() ? v.get<std::string>() : py_str(v); }

}  // namespace

// The callback returns false each time so that the walk visits every form. The set drops repeats:
// for "5.210" the first sum and the joined parts are both "5210", which leaves three entries.
std::set<std::string> _grib_candidates(const std::string& gp) {
    std::set<std::string> out;
    for_each_grib_form(gp, [&](const std::string& form) {
        out.insert(form);
        return false;
    });
    return out;
}

// ---------------------------------------------------------------------------
// Construction, master index, overrides

VarCrosswalkManager::VarCrosswalkManager(std::optional<fs::path> home, const Value& overrides) {
    // Checked before anything is read, so a wrong type fails without touching the file system.
    check_overrides(overrides);
    // An empty path counts as no path; both lead to "zem" in the home directory.
    zem_home = home && !home->empty() ? *home : fs::path(home_dir()) / "zem";
    config_overrides = overrides.is_object() && !overrides.empty() ? overrides : Value::object();
    tables_dir = zem_home / "config" / "tables";
    model_dir = tables_dir / "model_variables";
    obs_dir = tables_dir / "obs_database";

    // The registry comes first because _load_table_by_key() accepts only keys found in it. Neither
    // this step nor the name mapping reads a model table.
    _load_table_registry(model_dir);
    _load_model_name_mapping(model_dir);
    if (path_exists(obs_dir)) {
        // Generation has to precede loading, since _load_obs_tables() lists the folder once and
        // picks up what is there at that moment.
        _ensure_ghost_tables(obs_dir);
        _load_obs_tables(obs_dir);
    }
    // Runs after the observation tables are indexed, so that an override can change a definition
    // they supplied and does not create a second one beside it.
    _apply_config_overrides();
    log::debug("VarCrosswalkManager initialized with {} observation tables", obs_tables.size());
}

// A priority table replaces entries already in the master index; any other table only fills gaps.
// When two tables define "sfc_o3", the priority one supplies it if it comes later, while a plain
// one coming later leaves the entry alone. The same holds for a repeated identifier within one
// table: the last wins with priority, the first without.
void VarCrosswalkManager::_index_table(const ParameterTable& table, bool priority) {
    for (const auto& def : table.variables) {
        const std::string key = py_lower(def->var_id);
        if (priority) {
            _master_index[key] = def;
        } else {
            _master_index.try_emplace(key, def);
        }
    }
    // Marks the normalised-name index as stale; find_by_normalized_name() compares this number and
    // rebuilds when it differs. Code that changes `_master_index` has to raise it as well.
    ++index_version_;
}

void VarCrosswalkManager::_apply_config_overrides() {
    if (config_overrides.empty()) return;
    for (const auto& [var_id, spec] : config_overrides.items()) {
        if (!spec.is_object()) {
            throw TypeError(fmt::format("config_overrides['{}'] must be a dict, not {}", var_id, spec.type_name()));
        }
        const std::string key = py_lower(var_id);
        auto it = _master_index.find(key);
        if (it != _master_index.end()) {
            // Edits the shared definition in place, so the table it came from shows the new values
            // too. For an existing variable only the three keys below are read. A null
            // `grib_param` removes the code, while a null `unit` or `netcdf_name` becomes an empty
            // text.
            VariableDefinition& def = *it->second;
            if (spec.contains("grib_param")) def.grib_param = override_text(spec["grib_param"], "grib_param");
            if (spec.contains("unit")) {
                def.unit = override_text(spec["unit"], "unit").value_or("");
            }
            if (spec.contains("netcdf_name")) {
                def.netcdf_name = override_text(spec["netcdf_name"], "netcdf_name").value_or("");
            }
        } else {
            // An absent key and a null value both give nullopt here, so the fields with a default
            // test contains() themselves: no `unit` key gives "unknown", but a null `unit` gives
            // an empty text.
            auto get = [&](const char* k) { return spec.contains(k) ? override_text(spec[k], k) : std::nullopt; };
            // With no `netcdf_name`, the definition's constructor derives one from the identifier,
            // so an override for "sfc_X" is known by the NetCDF name "X".
            _master_index[key] = std::make_shared<VariableDefinition>(param_tables::VariableDefinition_args{
                .var_id = var_id,
                .display_name = spec.contains("display_name") ? get("display_name").value_or("") : var_id,
                .grib_param = get("grib_param"),
                .netcdf_name = get("netcdf_name"),
                .unit = spec.contains("unit") ? get("unit").value_or("") : "unknown",
                .levtype = spec.contains("levtype") ? get("levtype").value_or("") : "sfc",
                .source_type = "model",
                .data_source = "user-override",
            });
        }
    }
    // An override may have changed a NetCDF name or added a variable, and the normalised-name
    // index is built from both.
    ++index_version_;
}

std::shared_ptr<VarCrosswalkManager> get_var_crosswalk_manager(std::optional<fs::path> zem_home,
                                                               const Value& config_overrides, bool force_reload) {
    check_overrides(config_overrides);
    auto& slot = global_slot();
    // The home and the overrides take effect only when a manager is built; a later call with other
    // values gets the existing one unless `force_reload` is set. The new manager is complete
    // before it is assigned, so a constructor that throws leaves the old one in place. Holders of
    // the old pointer keep the old manager.
    if (force_reload || !slot) slot = std::make_shared<VarCrosswalkManager>(std::move(zem_home), config_overrides);
    return slot;
}

namespace testing {
void reset_global_manager() { global_slot().reset(); }
// Returns the slot as it is and builds nothing, so the result may be null.
std::shared_ptr<VarCrosswalkManager> global_manager() { return global_slot(); }
}  // namespace testing

// ---------------------------------------------------------------------------
// Table registry and model tables

void VarCrosswalkManager::_load_table_registry(const fs::path& dir) {
    const fs::path registry_file = dir / "table_registry.csv";
    // Without the file the registry stays empty, and _load_table_by_key() then returns null for a
    // key that is not loaded yet. Construction goes on.
    if (!path_exists(registry_file)) {
        log::error("Table registry file not found: {}", registry_file.string());
        log::error("Cannot proceed without table registry. System will use fallback loading.");
        return;
    }
    try {
        csv::Reader reader = csv::Reader::from_file(
            registry_file, csv::Dialect{.comments = csv::Comments::to_line_end, .skip_blank_lines = true});
        csv::Record header;
        if (!reader.next(header)) throw ValueError("No columns to parse from file");
        static const char* const required[] = {"table_key", "table_file", "table_class", "fallback_key",
                                               "description"};
        csv::Record row;
        while (reader.next(row)) {
            // Finds a column by its header name, so the order of columns in the file is free. A
            // missing column throws, which abandons the rest of the file; a row too short to reach
            // the column gives an empty text.
            auto cell = [&](const char* column) -> std::string {
                const auto& names = header.fields;
                const auto pos = std::find(names.begin(), names.end(), column);
                if (pos == names.end()) throw KeyError(py_repr(std::string(column)));
                const auto v = row.get(static_cast<std::size_t>(pos - names.begin()));
                return v ? py_strip(*v) : std::string();
            };
            std::string values[5];
            for (int i = 0; i < 5; ++i) values[i] = cell(required[i]);
            // Only the first three columns must be filled. The fallback key and the description
            // may be empty.
            for (int i = 0; i < 3; ++i) {
                if (values[i].empty()) {
                    throw ValueError(fmt::format("Empty {} in table registry line {}", required[i], row.line));
                }
            }
            // An empty fallback is stored as nullopt, not as an empty text. Whether a fallback is
            // present also decides if the table gets priority in the master index.
            RegistryEntry entry{
                .file = values[1],
                .class_name = values[2],
                .fallback = values[3].empty() ? std::nullopt : std::optional<std::string>(values[3]),
                .description = values[4],
            };
            // Rows go straight into the member, so a later row with the same key replaces the
            // earlier one, and rows read before a faulty row stay registered.
            table_registry[values[0]] = std::move(entry);
        }
        log::debug("Loaded table registry: {} table definitions", table_registry.size());
        if (log::enabled(log::Level::debug)) {
            std::vector<std::string> keys;
            for (const auto& [k, v] : table_registry) keys.push_back(k);
            log::debug("Available tables: {}", py_repr(keys));
        }
    } catch (const std::exception& e) {
        log::error("Failed to load table registry: {}", e.what());
        log::error("{}", trace_text(e));
    }
}

void VarCrosswalkManager::_load_model_name_mapping(const fs::path& dir) {
    const fs::path mapping_file = dir / "model_name_table.csv";
    if (!path_exists(mapping_file)) {
        log::warning("Model name mapping file not found: {}", mapping_file.string());
        log::info("Using default mapping: all models → 'ifs' table");
        return;
    }
    try {
        csv::Reader reader = csv::Reader::from_file(
            mapping_file, csv::Dialect{.comments = csv::Comments::to_line_end, .skip_blank_lines = true});
        csv::Record header;
        if (!reader.next(header)) throw ValueError("No columns to parse from file");
        // Columns are looked up once, before the rows, so a missing column is an error even for a
        // file that has only a header.
        auto column = [&](const char* name) {
            const auto pos = std::find(header.fields.begin(), header.fields.end(), name);
            if (pos == header.fields.end()) throw KeyError(py_repr(std::string(name)));
            return static_cast<std::size_t>(pos - header.fields.begin());
        };
        const std::size_t name_col = column("model_name");
        const std::size_t key_col = column("table_key");
        // Filled aside and moved into the member only after the last row. Unlike the registry, a
        // file that fails halfway leaves the mapping as it was.
        tsl::ordered_map<std::string, std::string> mapping;
        csv::Record row;
        while (reader.next(row)) {
            // A short row stores an empty text. An empty table key is harmless, as
            // get_model_table_name() reads it as "ifs"; a repeated model name takes its last row.
            mapping[std::string(row.get(name_col).value_or(""))] = std::string(row.get(key_col).value_or(""));
        }
        model_name_to_table = std::move(mapping);
        log::debug("Loaded model name mappings: {} entries", model_name_to_table.size());
        if (log::enabled(log::Level::debug)) {
            Value m = Value::object();
            for (const auto& [k, v] : model_name_to_table) m[k] = v;
            log::debug("Model mappings: {}", py_repr(m));
        }
    } catch (const std::exception& e) {
        log::error("Failed to load model name mapping: {}", e.what());
        log::info("Using default mapping: all models → 'ifs' table");
    }
}

// The name is matched exactly, upper and lower case included. A model that is not listed, or is
// listed without a table key, gets "ifs".
std::string VarCrosswalkManager::get_model_table_name(const std::string& model_name) {
    auto it = model_name_to_table.find(model_name);
    const std::string table_key = it == model_name_to_table.end() || it->second.empty() ? "ifs" : it->second;
    log::debug("Model '{}' → table '{}'", model_name, table_key);
    return table_key;
}

// Loads a table once and keeps it. An unknown key, a missing file, an unknown class and a failed
// read are logged and give null, so callers test the pointer and need no handler. Failures are not
// remembered, and the next request tries again.
ParameterTablePtr VarCrosswalkManager::_load_table_by_key(const std::string& table_key) {
    if (auto it = model_tables.find(table_key); it != model_tables.end()) {
        log::debug("Table '{}' already loaded", table_key);
        return it->second;
    }
    auto reg = table_registry.find(table_key);
    if (reg == table_registry.end()) {
        log::warning("Table key '{}' not found in registry", table_key);
        return nullptr;
    }
    const RegistryEntry entry = reg->second;
    const fs::path table_file = model_dir / entry.file;
    // The containment test stands first so that a refused name never reaches the file system; both
    // cases give the same warning.
    if (!is_contained_relative(entry.file) || !path_exists(table_file)) {
        log::warning("Table file not found: {}", table_file.string());
        return nullptr;
    }
    try {
        ParameterTablePtr table;
        // The class named in the registry chooses the reader, because the tables differ in
        // separator and headers. A new table class needs a branch here.
        if (entry.class_name == "IFSParameterTable") {
            table = std::make_shared<IFSParameterTable>(table_file);
        } else if (entry.class_name == "IFSCompoHAMM7Table") {
            table = std::make_shared<IFSCompoHAMM7Table>(table_file);
        } else if (entry.class_name == "IFSCompoAERTable") {
            table = std::make_shared<IFSCompoAERTable>(table_file);
        } else {
            log::error("Unknown table class: {}", entry.class_name);
            return nullptr;
        }
        // Stored before the fallback is followed. If two tables name each other as fallback, the
        // inner call finds this one already loaded and returns, where otherwise the two would call
        // each other without end.
        model_tables[table_key] = table;
        // A table with a fallback is the more specific of the pair, so it is indexed with
        // priority; a fallback that names none itself then only adds identifiers not indexed yet.
        _index_table(*table, entry.fallback.has_value());
        log::debug("Loaded {}: {} variables from {}", table_key, table->variables.size(), entry.file);
        if (entry.fallback) {
            log::debug("Table '{}' has fallback: '{}'", table_key, *entry.fallback);
            // The result is ignored on purpose of control flow: the table is returned and usable
            // even when its fallback cannot be loaded.
            _load_table_by_key(*entry.fallback);
        }
        return table;
    } catch (const std::exception& e) {
        log::error("Failed to load table '{}' from {}: {}", table_key, table_file.string(), e.what());
        log::error("{}", trace_text(e));
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Observation tables

void VarCrosswalkManager::_ensure_ghost_tables(const fs::path& dir) {
    // One matching file is enough to treat the tables as present; the set is not checked for
    // completeness.
    for (const auto& name : list_names(dir)) {
        if (starts_with(name, "ghost_") && ends_with(name, ".csv")) return;
    }
    // One attempt per folder and process: a manager made again (another
    // home, a reload) does not repeat the search and its report.
    {
        static std::mutex mutex;
        static std::set<fs::path> tried;
        // The lock covers only the check and the insertion and is released before the search
        // starts. A second thread with the same folder returns at once and does not wait for the
        // tables. The path is made absolute and normalised so that two spellings of one folder
        // count as one attempt.
        std::lock_guard lock(mutex);
        if (!tried.insert(fs::absolute(dir).lexically_normal()).second) return;
    }
    log::info("GHOST tables not found, attempting to generate from GHOST standards...");
    try {
        if (ghost_specs::integrate_ghost_with_zem(zem_home)) {
            log::info("GHOST tables generated successfully");
        } else {
            log::debug("GHOST generation skipped (GHOST software not available)");
        }
    } catch (const std::exception& e) {
        log::debug("Could not generate GHOST tables: {}", e.what());
    }
}

void VarCrosswalkManager::_load_obs_tables(const fs::path& dir) {
    if (_obs_tables_fully_loaded) return;
    std::vector<std::string> files;
    for (const auto& name : list_names(dir)) {
        if (matches_suffix(name, "", "_variables.csv")) files.push_back(name);
    }
    // The flag stays unset in this case, so a later call looks into the folder again.
    if (files.empty()) {
        log::warning("No observation variable tables found in {}", dir.string());
        return;
    }
    for (const auto& file_name : files) {
        // The network name comes from the file name: "ghost_abc_variables.csv" has the stem
        // "ghost_abc_variables", becomes "ghost_abc" and, by the next step, "ghost-abc". Position
        // 5 is the underscore right after "ghost".
        std::string network_name = replace_all(fs::path(file_name).stem().string(), "_variables", "");
        if (starts_with(network_name, "ghost_")) network_name[5] = '-';
        try {
            auto table = std::make_shared<ObservationTable>(dir / file_name, network_name);
            obs_tables[network_name] = table;
            // Indexed without priority, so an observation table never displaces a definition
            // already in the master index. Among these tables the first in sorted file order wins.
            _index_table(*table, false);
            log::debug("Loaded {} variables from {} obs table", table->variables.size(), network_name);
        } catch (const std::exception& e) {
            // A table that cannot be read is skipped and the others still load. The flag below is
            // set all the same, so this method does not try that table again.
            log::warning("Failed to load {} obs table from {}: {}", network_name, file_name, e.what());
        }
    }
    _obs_tables_fully_loaded = true;
}

ObservationTablePtr VarCrosswalkManager::_load_obs_table_on_demand(const std::string& table_name) {
    // "My Net" becomes "my_net", and this is also the key the table is stored under, whichever
    // file name matches below.
    const std::string normalized = replace_all(py_lower(table_name), " ", "_");
    if (auto it = obs_tables.find(normalized); it != obs_tables.end()) return it->second;
    if (!path_exists(obs_dir)) return nullptr;
    const std::string hyphenated = replace_all(normalized, "_", "-");
    // The order is the preference: for "my_net" it is "my_net_variables.csv", "my_net.csv",
    // "my-net_variables.csv" and then "my-net.csv". The first that exists is taken.
    const std::vector<std::string> patterns_to_try = {normalized + "_variables.csv", normalized + ".csv",
                                                      hyphenated + "_variables.csv", hyphenated + ".csv"};
    fs::path csv_file;
    // Tested before a path is built from the name. A refused name leaves `csv_file` empty and ends
    // as not found.
    if (is_safe_table_name(normalized)) {
        for (const auto& candidate : patterns_to_try) {
            if (path_exists(obs_dir / candidate)) {
                csv_file = obs_dir / candidate;
                break;
            }
        }
    }
    if (csv_file.empty()) {
        log::debug("Could not find obs table file for '{}' (tried patterns: {})", table_name, py_repr(patterns_to_try));
        return nullptr;
    }
    try {
        auto table = std::make_shared<ObservationTable>(csv_file, normalized);
        obs_tables[normalized] = table;
        // A table loaded on demand counts as used at once, and the JSON export lists it. Tables
        // loaded in bulk are recorded only when get_var_crosswalk() first uses them.
        _loaded_obs_tables.insert(normalized);
        _index_table(*table, false);
        log::debug("Loaded {} variables from {} obs table", table->variables.size(), normalized);
        return table;
    } catch (const std::exception& e) {
        log::warning("Failed to load obs table {} from {}: {}", table_name, csv_file.string(), e.what());
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Resolution for archive requests

std::pair<std::string, std::string> VarCrosswalkManager::_parse_user_input(const std::string& user_input,
                                                                           const std::string& levtype_default) {
    const std::string input = py_strip(user_input);
    // With a colon, whatever stands before it is the level type, known or not: "PL: O3" gives "pl"
    // and "O3". The level type is lower-cased, the name keeps its case.
    if (const auto colon = input.find(':'); colon != std::string::npos) {
        return {py_lower(py_strip(std::string_view(input).substr(0, colon))),
                py_strip(std::string_view(input).substr(colon + 1))};
    }
    // An underscore is ambiguous, so only three known prefixes are split off, at the first
    // underscore: "sfc_NH4_as" gives "sfc" and "NH4_as", while "NH4_as" stays whole and takes the
    // default level type.
    if (const auto us = input.find('_'); us != std::string::npos) {
        const std::string prefix = py_lower(std::string_view(input).substr(0, us));
        if (prefix == "sfc" || prefix == "pl" || prefix == "ml") return {prefix, input.substr(us + 1)};
    }
    return {py_lower(levtype_default), input};
}

// Rebuilds its index only when the master index has changed since the last build. It returns the
// shared definition, so a caller that needs another identifier or level type must copy it.
VariableDefinitionPtr VarCrosswalkManager::find_by_normalized_name(const std::string& normalized) {
    if (normalized_version_ != index_version_) {
        normalized_index_.clear();
        for (const auto& [key, def] : _master_index) {
            // Keyed by the NetCDF name, or by the identifier when that is empty. Different
            // variables may share a key, for example the same quantity on two level types; the
            // first in master index order is kept.
            normalized_index_.try_emplace(
                normalize_variable_name(def->netcdf_name.empty() ? def->var_id : def->netcdf_name), def);
        }
        normalized_version_ = index_version_;
    }
    auto it = normalized_index_.find(normalized);
    return it == normalized_index_.end() ? nullptr : it->second;
}

VariableDefinitionPtr VarCrosswalkManager::resolve_variable_for_mars(const std::string& user_input,
                                                                     const std::string& levtype_default) {
    // find_for_mars() does not warn when it finds nothing, so this method parses the input a
    // second time just to show in the warning how it was read.
    if (auto def = find_for_mars(user_input, levtype_default)) return def;
    const auto [levtype, varname] = _parse_user_input(user_input, levtype_default);
    log::warning("Variable not found: {} (searched as {}:{})", user_input, levtype, varname);
    return nullptr;
}

VariableDefinitionPtr VarCrosswalkManager::find_for_mars(const std::string& user_input,
                                                         const std::string& levtype_default) {
    // The search goes from cheap and exact to broad: names in the loaded tables, the same names
    // once the remaining registered tables are loaded, and last the GRIB codes. A hit at an early
    // stage avoids reading further files.
    const auto [levtype, varname] = _parse_user_input(user_input, levtype_default);
    const std::string full_var_id = levtype + "_" + varname;

    // By name, in the tables loaded so far.
    auto by_name = [&]() -> VariableDefinitionPtr {
        // For "O3" with level type "sfc" this tries "sfc_o3", then "o3", then the normalised name.
        // Only a hit on the full identifier returns the shared definition itself; the others
        // return a copy that carries the requested identifier and level type.
        if (auto it = _master_index.find(py_lower(full_var_id)); it != _master_index.end()) return it->second;
        if (auto it = _master_index.find(py_lower(varname)); it != _master_index.end()) {
            return copy_as(*it->second, full_var_id, levtype);
        }
        if (auto def = find_by_normalized_name(normalize_variable_name(varname))) {
            return copy_as(*def, full_var_id, levtype);
        }
        return nullptr;
    };
    if (auto def = by_name()) return def;

    std::vector<std::string> keys;
    for (const auto& [key, entry] : table_registry) keys.push_back(key);
    bool loaded = false;
    for (const auto& key : keys) {
        // Tested for each key inside the loop, because loading one table may already have brought
        // in a later one as its fallback.
        if (!model_tables.contains(key)) {
            _load_table_by_key(key);
            loaded = true;
        }
    }
    // A name of a table loaded just now is found as it is once loaded: the
    // first lookup of a name gives what every later one gives.
    if (loaded) {
        if (auto def = by_name()) return def;
    }

    // Both sides are expanded, so two codes match when they have one form in common. The input
    // "210123" has only itself, and a stored "210.123" expands to 210 * 1000 + 123 = "210123", so
    // they match. The first hit in table load order is taken.
    const std::set<std::string> input_forms = _grib_candidates(varname);
    for (const auto& [key, table] : model_tables) {
        for (const auto& def : table->variables) {
            // A definition without a code cannot match; an empty one is skipped too, so that empty
            // input does not select it.
            if (!def->grib_param || def->grib_param->empty()) continue;
            if (for_each_grib_form(*def->grib_param, [&](const std::string& f) { return input_forms.contains(f); })) {
                return copy_as(*def, full_var_id, levtype);
            }
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Variable strings

Value VarCrosswalkManager::parse_variable_spec(const std::string& variable_spec) const {
    const Value parsed = style::parse_variable_spec_extended(variable_spec);
    // A result that is no object, or that lacks one of the keys, is an error and not a null entry.
    // The key `target_unit` is renamed to `unit_to`, the name the mappings use.
    auto get = [&](const char* key) -> Value {
        if (!parsed.is_object() || !parsed.contains(key)) throw KeyError(py_repr(std::string(key)));
        return parsed[key];
    };
    Value out = Value::object();
    out["user_var"] = get("user_var");
    out["model_var"] = get("model_var");
    out["obs_var"] = get("obs_var");
    out["unit_to"] = get("target_unit");
    return out;
}

std::optional<std::string> VarCrosswalkManager::extract_model_var(const std::string& variable_spec) const {
    return style::extract_var_from_spec(variable_spec);
}

// ---------------------------------------------------------------------------
// Observation-model mapping

Value VarCrosswalkManager::get_var_crosswalk(const std::string& variable, const std::string& data_type,
                                             const std::optional<std::string>& region,
                                             const std::optional<std::string>& model_name) {
    const std::string type_lower = py_lower(data_type);
    // An empty name asks for the defaults of a data type, mainly its coordinates. A data type that
    // is neither model-like nor a loaded, non-empty observation table is not answered here and
    // goes on through the general path with the empty name.
    if (variable.empty()) {
        log::debug("get_var_crosswalk called without variable parameter for data_type '{}'", data_type);
        static const char* const model_like[] = {"mod",           "model",           "ifs",          "ifs-compo",
                                                 "ifs-compo-hamm7", "ifs-compo-aer", "aifs"};
        auto make_default = [](Value c) {
            Value m = Value::object();
            m["mapped_name"] = nullptr;
            m["variable"] = nullptr;
            m["unit"] = "unknown";
            m["levels"] = "unknown";
            m["coords"] = std::move(c);
            return m;
        };
        if (std::find(std::begin(model_like), std::end(model_like), type_lower) != std::end(model_like)) {
            return make_default(model_coordinates());
        }
        // The first definition's coordinates stand for the whole table.
        if (auto it = obs_tables.find(type_lower); it != obs_tables.end() && !it->second->variables.empty()) {
            const Value& c = it->second->variables.front()->coordinates;
            return make_default(c.empty() ? obs_default_coordinates() : c);
        }
    }

    // Without "|" the one name serves as user, model and observation name. In a specification each
    // part may be missing, and the branches below decide which of them they need.
    std::optional<std::string> user_var = variable, model_var = variable, explicit_obs = variable;
    std::optional<std::string> explicit_unit;
    const bool is_spec = variable.find('|') != std::string::npos;
    if (is_spec) {
        const Value parsed = parse_variable_spec(variable);
        user_var = text_or_none(parsed["user_var"], "user_var");
        model_var = text_or_none(parsed["model_var"], "model_var");
        explicit_obs = text_or_none(parsed["obs_var"], "obs_var");
        explicit_unit = text_or_none(parsed["unit_to"], "unit_to");
    }
    const Value user_value = opt(user_var);
    const std::string user_text = py_str(user_var);

    // Builds the answers of both branches, so they carry the same nine keys and a value that is
    // not known is null or "unknown" and never absent. The answers for an empty name above have
    // only five keys.
    auto mapping = [&](Value variable_v, Value unit, Value unit_model, Value unit_obs, Value obs_var,
                       Value levels, Value c) {
        Value m = Value::object();
        m["mapped_name"] = user_value;
        m["variable"] = std::move(variable_v);
        m["unit"] = std::move(unit);
        m["unit_model"] = std::move(unit_model);
        m["unit_obs"] = std::move(unit_obs);
        m["obs_var"] = std::move(obs_var);
        m["unit_to"] = opt(explicit_unit);
        m["levels"] = std::move(levels);
        m["coords"] = std::move(c);
        return m;
    };

    static const char* const model_data_types[] = {"mod", "model", "mod_tavg", "mod_ver0d"};
    if (std::find(std::begin(model_data_types), std::end(model_data_types), type_lower) !=
        std::end(model_data_types)) {
        std::string model_unit = "unknown";
        std::optional<std::string> obs_unit, obs_var_name;
        VariableDefinitionPtr found;
        // Without a model name no table is consulted, and unit and levels stay "unknown".
        if (!is_empty(model_name)) {
            const std::string table_key = get_model_table_name(*model_name);
            auto table = _load_table_by_key(table_key);
            if (!table) {
                log::error("Failed to load model table for key '{}'", table_key);
            } else if ((found = table->get_by_name(need_text(model_var, "model_var")))) {
                model_unit = found->unit;
                // Recorded for the JSON export, together with the table that really supplied the
                // variable: the fallback's key is noted below when the hit came from there.
                _used_variables.insert(found->var_id);
                _loaded_model_tables.insert(table_key);
                log::info("Model variable: {} [{}] from {}", *model_var, model_unit, table_key);
            } else {
                // One step of fallback only; a fallback named by the fallback table itself is not
                // searched.
                auto reg = table_registry.find(table_key);
                const std::optional<std::string> fallback_key =
                    reg == table_registry.end() ? std::nullopt : reg->second.fallback;
                if (is_empty(fallback_key)) {
                    log::warning("Variable '{}' not found in {} (no fallback defined)", *model_var, table_key);
                } else {
                    log::debug("Variable '{}' not found in {} table, trying fallback '{}'", *model_var, table_key,
                               *fallback_key);
                    if (auto fallback = _load_table_by_key(*fallback_key)) {
                        if ((found = fallback->get_by_name(*model_var))) {
                            model_unit = found->unit;
                            _used_variables.insert(found->var_id);
                            _loaded_model_tables.insert(*fallback_key);
                            log::info("Model variable: {} [{}] from {} (fallback)", *model_var, model_unit,
                                      *fallback_key);
                        } else {
                            log::warning("Variable '{}' not found in {} or fallback {}", *model_var, table_key,
                                         *fallback_key);
                        }
                    }
                }
            }
        }
        if (!is_empty(explicit_obs) && !is_empty(region)) {
            obs_var_name = explicit_obs;
            const std::string region_lower = py_lower(*region);
            for (const auto& [name, table] : obs_tables) {
                // Region and table name match when either contains the other, so "ebas-north" and
                // "eba" both reach a table "ebas". A matching table without the variable does not
                // end the search.
                if (region_lower.find(name) == std::string::npos && name.find(region_lower) == std::string::npos) {
                    continue;
                }
                if (auto def = table->get_by_name(*explicit_obs)) {
                    obs_unit = def->unit;
                    log::debug("Found obs variable '{}' in {} table: unit = {}", *explicit_obs, name, *obs_unit);
                    break;
                }
            }
            if (is_empty(obs_unit)) {
                log::debug("Could not find obs variable '{}' in obs tables, unit unknown", *explicit_obs);
            }
        } else if (!is_empty(explicit_obs)) {
            obs_var_name = explicit_obs;
            log::debug("Obs variable specified but no region provided, cannot look up obs unit");
        }
        // A unit given in the specification decides `unit`, while `unit_model` keeps what the
        // table says, so a caller can see both ends of a conversion.
        Value result = mapping(user_value, is_empty(explicit_unit) ? Value(model_unit) : Value(*explicit_unit),
                               model_unit, opt(obs_unit), opt(obs_var_name),
                               found ? Value(found->levtype) : Value("unknown"), model_coordinates());
        if (model_unit == "unknown") {
            log::debug("Model data type '{}' - using fallback (no model_name or table not found)", data_type);
        }
        return result;
    }

    // Observation branch.
    const std::string data_type_normalized =
        starts_with(type_lower, "ebas") ? "ebas" : starts_with(type_lower, "airbase") ? "airbase" : type_lower;
    // Data types that begin with "ebas" or "airbase" share one table, so "EBAS daily" looks in
    // "ebas". Other names have spaces replaced by underscores, the same form
    // _load_obs_table_on_demand() stores under, so the find() below sees a table loaded just now.
    const std::string obs_table_name = replace_all(data_type_normalized, " ", "_");
    if (!obs_tables.contains(obs_table_name)) _load_obs_table_on_demand(obs_table_name);
    auto table_it = obs_tables.find(obs_table_name);
    if (table_it == obs_tables.end()) {
        std::vector<std::string> available;
        if (path_exists(obs_dir)) {
            for (const auto& name : list_names(obs_dir)) {
                if (matches_suffix(name, "", ".csv")) available.push_back(fs::path(name).stem().string());
            }
        }
        log::warning("Variable mapping: data_type '{}' not found. Available obs tables: {}", data_type,
                     py_repr(available));
    } else {
        const ObservationTable& table = *table_it->second;
        // Makes the message appear once per table. A table loaded on demand is already recorded
        // and gives no message here.
        if (!_loaded_obs_tables.contains(obs_table_name)) {
            log::info("Using observation table: {} ({} variables)", obs_table_name, table.variables.size());
            _loaded_obs_tables.insert(obs_table_name);
        }
        static const char* const model_only[] = {"plev",          "mlev",         "lev",    "level",
                                                 "isobaricinhpa", "isobaricinpa", "hybrid", "hybridlayer"};
        // These names belong to the model side, so searching the table for them would end in a
        // misleading warning. The answer keeps the name with an unknown unit.
        if (!is_empty(explicit_obs) &&
            std::find(std::begin(model_only), std::end(model_only), py_lower(*explicit_obs)) != std::end(model_only)) {
            log::debug("Skipping coordinate lookup for '{}' in observation table (model-only coordinate)",
                       *explicit_obs);
            return mapping(user_value, "unknown", nullptr, nullptr, opt(explicit_obs), "unknown", short_coordinates());
        }
        // A specification without an observation part is a type error at this point, once the
        // table is known to exist.
        const std::string& search_variable = need_text(explicit_obs, "obs_var");
        const char* match_type = is_spec ? "explicit" : "auto";
        log::debug("Searching for obs variable '{}' (match type: {}) in {} table with {} variables", search_variable,
                   match_type, data_type_normalized, table.variables.size());
        VariableDefinitionPtr def = table.get_by_name(search_variable);
        if (!def) def = table.get_by_name(py_lower(search_variable));
        if (!def) {
            log::debug("Variable '{}' not found by name, trying varname search", search_variable);
            const auto matches = table.search_by_varname(search_variable);
            if (!matches.empty()) {
                // Several definitions may share a NetCDF name; the first one is used.
                def = matches.front();
                log::debug("Found variable '{}' via varname search: {}", search_variable, def->var_id);
            }
        }
        if (def) {
            _used_variables.insert(def->var_id);
            // The native name only goes into the log lines; the returned mapping carries the
            // identifier.
            const std::string mapped_to = is_empty(def->native_name) ? def->var_id : *def->native_name;
            if (is_spec) {
                log::info("Obs variable: {} -> {} (explicit) -> '{}' ({}) [unit: {}]", user_text, def->var_id,
                          mapped_to, data_type, def->unit);
            } else {
                log::info("Obs variable: {} -> '{}' ({}) [unit: {}]", user_text, mapped_to, data_type, def->unit);
            }
            // Here `variable` is the identifier found in the table, whereas the model branch
            // returns the user's own name. `unit_model` is null because no model table was
            // consulted.
            return mapping(def->var_id, is_empty(explicit_unit) ? Value(def->unit) : Value(*explicit_unit), nullptr,
                           def->unit, def->var_id, "unknown",
                           def->coordinates.empty() ? obs_default_coordinates() : def->coordinates);
        }
        log::warning("Variable mapping: '{}' not found in {} table (searched {} variables)", search_variable,
                     data_type_normalized, table.variables.size());
        if (log::enabled(log::Level::debug)) {
            std::vector<std::string> first;
            for (std::size_t i = 0; i < table.variables.size() && i < 10; ++i) first.push_back(table.variables[i]->var_id);
            log::debug("Available variables in {}: {}", data_type_normalized, py_repr(first));
        }
    }
    // Reached both when there is no table for the data type and when the table lacks the variable.
    // The caller still gets a usable mapping with the name unchanged.
    log::warning("Using fallback mapping for '{}' ({}): assuming variable name unchanged [unit: unknown]", user_text,
                 data_type);
    return mapping(user_value, "unknown", nullptr, nullptr, opt(explicit_obs), "unknown", short_coordinates());
}

// ---------------------------------------------------------------------------
// Queries

std::vector<ParameterTable*> VarCrosswalkManager::search_tables(const std::optional<std::string>& source_filter) {
    // The pointers do not own the tables; `model_tables` and `obs_tables` do. With a filter the
    // list holds at most one table and is empty for an unknown source.
    std::vector<ParameterTable*> tables;
    if (!is_empty(source_filter)) {
        const std::string s = py_lower(*source_filter);
        // A registered key is settled here: if its table cannot be loaded, the observation tables
        // are not tried under the same name.
        if (table_registry.contains(s)) {
            if (auto t = _load_table_by_key(s)) tables.push_back(t.get());
        } else if (auto m = model_tables.find(s); m != model_tables.end()) {
            tables.push_back(m->second.get());
        } else if (auto o = obs_tables.find(s); o != obs_tables.end()) {
            tables.push_back(o->second.get());
        } else if (auto t = _load_obs_table_on_demand(s)) {
            tables.push_back(t.get());
        }
        return tables;
    }
    std::vector<std::string> keys;
    for (const auto& [key, entry] : table_registry) keys.push_back(key);
    for (const auto& key : keys) {
        if (!model_tables.contains(key)) _load_table_by_key(key);
    }
    if (path_exists(obs_dir)) _load_obs_tables(obs_dir);
    // Pointers are collected only after all loading is done, because loading may replace a stored
    // table and free the one a pointer refers to.
    for (const auto& [key, table] : model_tables) tables.push_back(table.get());
    for (const auto& [key, table] : obs_tables) tables.push_back(table.get());
    return tables;
}

std::vector<VariableDefinitionPtr> VarCrosswalkManager::search_variables(const std::string& pattern,
                                                                         const std::optional<std::string>& source_filter) {
    std::vector<VariableDefinitionPtr> out;
    // Model tables come before observation tables. A variable described in two tables appears
    // twice, as nothing is merged.
    for (ParameterTable* table : search_tables(source_filter)) {
        auto found = table->search_fuzzy(pattern);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

std::vector<VariableDefinitionPtr> VarCrosswalkManager::search_variables_exact(
    const std::string& pattern, const std::optional<std::string>& source_filter) {
    std::vector<VariableDefinitionPtr> out;
    for (ParameterTable* table : search_tables(source_filter)) {
        // Compares whole NetCDF names in any case, where search_variables() also accepts a part of
        // the identifier, display name, description or code.
        auto found = table->search_by_varname(pattern);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

const std::vector<VariableDefinitionPtr>& VarCrosswalkManager::get_all_variables_for_source(const std::string& source) {
    // Returned by reference for an unknown source, so it has to outlive the call. Other results
    // refer into a table and hold only while the manager keeps that table.
    static const std::vector<VariableDefinitionPtr> none;
    const std::string s = py_lower(source);
    if (table_registry.contains(s)) {
        // Unlike search_tables(), a failed load falls through to the tables already present.
        // Observation tables are not loaded on demand here.
        if (auto t = _load_table_by_key(s)) return t->variables;
    }
    if (auto m = model_tables.find(s); m != model_tables.end()) return m->second->variables;
    if (auto o = obs_tables.find(s); o != obs_tables.end()) return o->second->variables;
    return none;
}

tsl::ordered_map<std::string, std::size_t> VarCrosswalkManager::list_available_sources() const {
    // Counts what is loaded now and loads nothing, so model tables are missing right after
    // construction. The prefixes keep a model and an observation table with the same key apart.
    tsl::ordered_map<std::string, std::size_t> out;
    for (const auto& [key, table] : model_tables) out["model:" + key] = table->variables.size();
    for (const auto& [key, table] : obs_tables) out["obs:" + key] = table->variables.size();
    return out;
}

// ---------------------------------------------------------------------------
// Exports

void VarCrosswalkManager::export_metadata_json(const fs::path& output_path,
                                               const std::optional<std::vector<std::string>>& variables,
                                               bool only_used) {
    std::vector<std::string> export_list;
    // An empty list means the same as none. The used variables are exported only if there are
    // some; otherwise the whole master index is.
    if (!variables || variables->empty()) {
        if (only_used && !_used_variables.empty()) {
            export_list.assign(_used_variables.begin(), _used_variables.end());
        } else {
            for (const auto& [key, def] : _master_index) export_list.push_back(key);
        }
    } else {
        export_list = *variables;
    }
    Value doc = Value::object();
    doc["zem_version"] = "1.0.2";
    doc["total_variables_in_database"] = _master_index.size();
    // Counts the identifiers asked for, including those not found below, so it can exceed the
    // number of entries under `variables`.
    doc["variables_used_in_analysis"] = export_list.size();
    doc["model_sources"] = Value::array();
    for (const auto& s : _loaded_model_tables) doc["model_sources"].push_back(s);
    doc["obs_sources_loaded"] = Value::array();
    for (const auto& s : _loaded_obs_tables) doc["obs_sources_loaded"].push_back(s);
    doc["variables"] = Value::object();
    log::debug("Exporting {} variables to JSON", export_list.size());
    for (const auto& id : export_list) {
        auto it = _master_index.find(py_lower(id));
        if (it != _master_index.end()) {
            // The lookup ignores case, but the entry is written under the identifier as the caller
            // spelled it.
            doc["variables"][id] = it->second->to_dict();
        } else {
            log::warning("Variable '{}' marked as used but not found in master index", id);
        }
    }
    try {
        log::debug("Writing JSON to: {}", output_path.string());
        // A bare file name has no parent, and there is then no folder to create.
        if (output_path.has_parent_path()) fs::create_directories(output_path.parent_path());
        write_file_atomically(output_path, doc.dump(2, ' ', true));
        log::info("Exported variable metadata to {}", output_path.string());
        log::info("  Variables in analysis: {} (out of {} total in database)", export_list.size(),
                  _master_index.size());
        const std::vector<std::string> loaded(_loaded_obs_tables.begin(), _loaded_obs_tables.end());
        log::info("  Obs tables loaded: {}", loaded.empty() ? std::string("none") : join(loaded, ", "));
    } catch (const std::exception& e) {
        log::error("Failed to write JSON to {}: {}", output_path.string(), e.what());
        log::error("{}", trace_text(e));
        // Passed on after logging, so the caller learns that no export was made.
        throw;
    }
}

void VarCrosswalkManager::save_mapping_documentation(const Value& mappings_used, const fs::path& output_file) {
    if (!mappings_used.is_object()) {
        throw TypeError(fmt::format("mappings_used must be a dict, not {}", mappings_used.type_name()));
    }
    static const char* const columns[] = {"model_var", "obs_var",     "unit_model", "unit_obs",
                                          "unit_to",   "match_type", "obs_dataset", "model_name"};
    std::string text;
    {
        std::vector<std::string> header(std::begin(columns), std::end(columns));
        text += csv::format_record(header);
    }
    for (const auto& [model_var, m] : mappings_used.items()) {
        // The first column is the key of the entry, so the loop starts at 1 and a `model_var`
        // field inside the entry is not used.
        std::vector<std::string> row{model_var};
        for (std::size_t i = 1; i < std::size(columns); ++i) {
            // An absent or null field becomes an empty cell, and an entry that is not an object
            // gives a row with only its name, so each row has as many cells as the header.
            const bool has = m.is_object() && m.contains(columns[i]) && !m[columns[i]].is_null();
            row.push_back(has ? value_text(m[columns[i]]) : std::string());
        }
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line += ',';
            csv::append_field(line, row[i]);
        }
        text += line + "\n";
    }
    if (output_file.has_parent_path()) fs::create_directories(output_file.parent_path());
    write_file_atomically(output_file, text);
    log::info("Saved variable mapping documentation: {}", output_file.string());
}

// ---------------------------------------------------------------------------
// Self-test

int run_var_crosswalk(int argc, char** argv, std::ostream& out, std::ostream& err) {
    static const char* const help =
        "usage: zem-var-crosswalk [-h] [--version]\n"
        "\n"
        "Self-test of the variable catalogue: builds it on the tool home ~/zem and\n"
        "prints its sources, a few resolutions for archive requests, observation-\n"
        "model mappings and an \"ozone\" search.\n"
        "\n"
        "options:\n"
        "  -h, --help    show this help and exit\n"
        "  --version     show the version and exit\n";
    std::vector<std::string> operands;
    // A status means the command line has settled the run, and the program ends with it before any
    // table is read.
    if (const auto status = read_command_line(argc, argv, "zem-var-crosswalk", help, operands, out, err)) return *status;
    if (!operands.empty()) return misuse(err, "zem-var-crosswalk", "unexpected argument '" + operands.front() + "'");
    // Opened before the manager is built, so that the log lines of loading reach `err` and stay
    // apart from the report on `out`.
    log::ConsoleScope console(err, log::Level::info);
    out << "Testing VarCrosswalkManager...\n";
    // A local manager, so the self-test leaves the shared one untouched.
    VarCrosswalkManager manager;

    out << "\nAvailable sources:\n";
    for (const auto& [source, count] : manager.list_available_sources()) {
        out << "  " << source << ": " << count << " variables\n";
    }

    out << "\nTesting MARS resolution:\n";
    // The inputs cover the written forms _parse_user_input() tells apart: a plain name, a colon
    // prefix, a name with a dot and an underscore prefix.
    for (const char* input : {"O3", "pl:O3", "PM2.5", "sfc_NH4_as"}) {
        if (auto def = manager.resolve_variable_for_mars(input)) {
            out << "  " << input << " -> " << def->var_id << " (GRIB: " << py_str(def->grib_param)
                << ", unit: " << def->unit << ")\n";
        } else {
            out << "  " << input << " -> NOT FOUND\n";
        }
    }

    out << "\nTesting obs-model mapping:\n";
    for (const auto& [var, type] : {std::pair{"O3", "ebas"}, {"PM2.5", "airnow"}, {"SO4", "castnet"}}) {
        const Value m = manager.get_var_crosswalk(var, type);
        out << "  " << var << " (" << type << "): " << py_str(m.at("variable")) << " [" << py_str(m.at("unit"))
            << "]\n";
    }

    out << "\nSearching for 'ozone':\n";
    const auto results = manager.search_variables("ozone");
    for (std::size_t i = 0; i < results.size() && i < 5; ++i) {
        const auto& d = *results[i];
        out << "  " << d.var_id << " (" << d.data_source << "): " << d.display_name << " [" << d.unit << "]\n";
    }
    // Lookups that find nothing are part of the report and do not change the status.
    return 0;
}

}  // namespace zem::var_crosswalk
