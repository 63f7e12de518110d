/*
 * Delimited text tables of model and observation variables are read here into shared
 * VariableDefinition records, which are then found by name, GRIB code or netCDF name. load_table
 * chooses a table class from the requested type or the file name and keeps the result in a small
 * process-wide cache. A table does its work while it is constructed: _construct checks that the
 * file exists, load fills `variables`, and _build_indices derives the lookup maps from them. The
 * format-specific loaders log a failure instead of throwing, so a table may hold just the rows
 * read before the bad one. Changing `variables` afterwards leaves the maps stale until
 * _build_indices runs again.
 */
#include "zem/catalogue/param_tables.hpp"

#include <list>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/program.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"

namespace zem::param_tables {

namespace {

// An unset optional becomes a null value, so its key still appears in to_dict().
Value opt_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

// Builds a fresh object per call, so definitions do not share one coordinate map.
Value standard_model_coordinates() {
    Value c = Value::object();
    c["time"] = "time";
    c["lat"] = "lat";
    c["lon"] = "lon";
    c["lev"] = "level";
    return c;
}

// A composition table's definition: aerosol mixing ratios in kg/kg.
VariableDefinitionPtr composition_definition(const std::string& name, const std::string& long_name,
                                             const std::string& grib, const std::string& data_source,
                                             std::string long_description, std::string file, Value metadata) {
    // The name is also passed as netcdf_name, which keeps the constructor from stripping a level
    // prefix: a row named "pl_x" stays "pl_x". An empty long name falls back to the name for
    // display.
    return std::make_shared<VariableDefinition>(VariableDefinition_args{
        .var_id = name,
        .display_name = long_name.empty() ? name : long_name,
        .grib_param = grib,
        .netcdf_name = name,
        .unit = "kg/kg",
        .levtype = "sfc",
        .source_type = "model",
        .data_source = data_source,
        .coordinates = standard_model_coordinates(),
        .long_description = std::move(long_description),
        .table_file = std::move(file),
        .metadata = std::move(metadata),
    });
}

// Column positions by header name; a name given twice maps to its later
// column.
class Header {
public:
    // A header without columns: find() fails for any name, so cell() returns its `missing` text.
    Header() = default;
    explicit Header(const std::vector<std::string>& names, bool trim = false) {
        for (std::size_t i = 0; i < names.size(); ++i) index_[trim ? py_strip(names[i]) : names[i]] = i;
        // Counts the columns as read, not the distinct names. For "name,grib,name" size() is 3
        // although the map holds two entries, and the row width check of the HAMM7 loader relies
        // on the 3.
        size_ = names.size();
    }
    std::optional<std::size_t> find(const std::string& name) const {
        auto it = index_.find(name);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return size_; }

private:
    tsl::ordered_map<std::string, std::size_t> index_;
    std::size_t size_ = 0;
};

// The value of column `name` in `record`, trimmed: `missing` when the
// header lacks the column; ValueError when the record is too short to hold
// it.
std::string cell(const csv::Record& record, const Header& header, const std::string& name,
                 const std::string& missing = "") {
    const auto idx = header.find(name);
    // The substitute stands in for an absent column, not for a blank cell. With a "unit" column
    // present but empty in a row, the result is "" and not "unknown".
    if (!idx) return missing;
    const auto v = record.get(*idx);
    if (!v) {
        throw ValueError(fmt::format("line {}: row has {} fields, no value for column '{}'", record.line,
                                     record.size(), name));
    }
    return py_strip(*v);
}

// Reads a table file's records: the whole text, checked to be UTF-8.
csv::Reader open_records(const std::filesystem::path& path, const csv::Dialect& dialect) {
    std::string text = csv::read_text_file(path);
    // Must come before the next line, which moves the text into the reader.
    csv::check_utf8(text);
    return csv::Reader(std::move(text), dialect);
}

}  // namespace

// ---------------------------------------------------------------------------
// VariableDefinition

VariableDefinition::VariableDefinition(VariableDefinition_args a)
    : var_id(py_strip(a.var_id)),
      display_name(std::move(a.display_name)),
      grib_param(std::move(a.grib_param)),
      unit(py_strip(a.unit)),
      levtype(std::move(a.levtype)),
      source_type(std::move(a.source_type)),
      data_source(std::move(a.data_source)),
      native_name(std::move(a.native_name)),
      coordinates(a.coordinates.is_null() ? Value::object() : std::move(a.coordinates)),
      long_description(std::move(a.long_description)),
      table_file(std::move(a.table_file)),
      metadata(a.metadata.is_null() ? Value::object() : std::move(a.metadata)) {
    // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but differ in bytes.
    // Both become "u", so either spelling of "µg/m3" is stored as "ug/m3" and units can be
    // compared as text.
    unit = replace_all(replace_all(unit, "\xc2\xb5", "u"), "\xce\xbc", "u");
    // A name given explicitly is taken as it is, neither trimmed nor stripped of a prefix.
    if (a.netcdf_name && !a.netcdf_name->empty()) {
        netcdf_name = std::move(*a.netcdf_name);
    } else {
        // Only a known level prefix before the first underscore is removed: "sfc_o3" gives "o3"
        // and "ml_no_x" gives "no_x", while "pm10_total" is kept whole. An id of just "pl_" leaves
        // an empty name, for which _build_indices falls back to var_id.
        const auto us = var_id.find('_');
        const std::string_view prefix = us == std::string::npos ? std::string_view() : std::string_view(var_id).substr(0, us);
        if (us != std::string::npos && (prefix == "sfc" || prefix == "pl" || prefix == "ml")) {
            netcdf_name = var_id.substr(us + 1);
        } else {
            netcdf_name = var_id;
        }
    }
}

// str() prints from this object, so a key added here also shows up in its output.
Value VariableDefinition::to_dict() const {
    Value d = Value::object();
    d["var_id"] = var_id;
    d["display_name"] = display_name;
    d["grib_param"] = opt_value(grib_param);
    d["netcdf_name"] = netcdf_name;
    d["unit"] = unit;
    d["levtype"] = levtype;
    d["source_type"] = source_type;
    d["data_source"] = data_source;
    d["native_name"] = opt_value(native_name);
    d["coordinates"] = coordinates;
    d["long_description"] = long_description;
    d["table_file"] = opt_value(table_file);
    d["metadata"] = metadata;
    return d;
}

std::string VariableDefinition::str() const {
    std::string out = "VariableDefinition(";
    bool first = true;
    // Held in a local so that it outlives the loop; a temporary inside the range expression could
    // be destroyed before the first pass.
    const Value fields = to_dict();
    for (const auto& [k, v] : fields.items()) {
        if (!first) out += ", ";
        first = false;
        out += k + "=" + py_repr(v);
    }
    return out + ")";
}

// Lower-casing comes first so that the loop below also catches a capital "P". Subscript two, three
// and four become plain digits, so "O₃" gives "o3".
std::string normalize_variable_name(std::string_view name) {
    std::string s = py_lower(name);
    s = replace_all(s, "\xe2\x82\x82", "2");
    s = replace_all(s, "\xe2\x82\x83", "3");
    s = replace_all(s, "\xe2\x82\x84", "4");
    for (char& c : s) {
        // Applies to each "p" in the name, the leading one included: "PM2p5" and "PM2.5" both end
        // up as ".m2.5". The result serves for comparing names, not for display.
        if (c == 'p') c = '.';
    }
    return py_strip(s);
}

// ---------------------------------------------------------------------------
// ParameterTable

ParameterTable::ParameterTable(std::filesystem::path path, std::string type)
    : table_path(std::move(path)), table_type(std::move(type)) {
    // While this constructor runs the object is still a plain ParameterTable, so the call reaches
    // the base load() and not an override.
    _construct();
}

// Stores the fields and reads nothing. A derived class uses this form and calls _construct() in
// its own constructor body, where its load() override is already in effect.
ParameterTable::ParameterTable(deferred_t, std::filesystem::path path, std::string type)
    : table_path(std::move(path)), table_type(std::move(type)) {}

void ParameterTable::_construct() {
    std::error_code ec;
    // The error code form does not throw; a path that cannot be examined counts as missing. The
    // table then stays empty but usable, and lookups find nothing.
    if (!std::filesystem::exists(table_path, ec)) {
        log::warning("Table file not found: {}", table_path.string());
        return;
    }
    load();
    // Has to follow load(). It also runs after a load that logged an error and returned, so the
    // rows read up to that point can still be looked up.
    _build_indices();
}

// The base class knows no file format. A plain ParameterTable therefore throws for a file that
// exists and stays empty, with a warning, for one that does not.
void ParameterTable::load() { throw NotImplementedError("Subclasses must implement load()"); }

std::string ParameterTable::table_file_name() const { return table_path.filename().string(); }

// Clearing first makes a repeated call rebuild the maps instead of doubling the netCDF name lists.
// On duplicates the name and GRIB maps keep the later row, while the netCDF name map keeps all
// rows in table order: with two rows named "go3", get_by_name returns the second and
// search_by_varname returns both.
void ParameterTable::_build_indices() {
    _index_by_name.clear();
    _index_by_grib.clear();
    _index_by_varname.clear();
    for (const auto& def : variables) {
        _index_by_name[py_lower(def->var_id)] = def;
        // GRIB codes are stored exactly as read. Observation rows have none and stay out of this
        // map.
        if (def->grib_param && !def->grib_param->empty()) _index_by_grib[*def->grib_param] = def;
        const std::string key = py_lower(def->netcdf_name.empty() ? def->var_id : def->netcdf_name);
        _index_by_varname[key].push_back(def);
    }
    log::debug("Built indices for {} variables from {}", variables.size(), table_file_name());
    log::debug("  _index_by_name has {} entries", _index_by_name.size());
    log::debug("  _index_by_varname has {} entries", _index_by_varname.size());
}

// Ignores case, because the keys were lower-cased when the map was built. Returns null for an
// unknown name, so test the result before use.
VariableDefinitionPtr ParameterTable::get_by_name(std::string_view name) const {
    auto it = _index_by_name.find(py_lower(name));
    return it == _index_by_name.end() ? nullptr : it->second;
}

// Compares the code as text, without trimming or number conversion: "0203" does not find "203".
// Null when there is no match.
VariableDefinitionPtr ParameterTable::get_by_grib(std::string_view grib_code) const {
    auto it = _index_by_grib.find(std::string(grib_code));
    return it == _index_by_grib.end() ? nullptr : it->second;
}

// Hands back a copy of the list, empty for an unknown name; the definitions in it are shared with
// the table.
std::vector<VariableDefinitionPtr> ParameterTable::search_by_varname(std::string_view varname) const {
    auto it = _index_by_varname.find(py_lower(varname));
    return it == _index_by_varname.end() ? std::vector<VariableDefinitionPtr>{} : it->second;
}

// Scans `variables` directly instead of using the maps. The pattern is a literal, case-insensitive
// substring, and an empty one matches the whole table.
std::vector<VariableDefinitionPtr> ParameterTable::search_fuzzy(std::string_view pattern) const {
    const std::string p = py_lower(pattern);
    std::vector<VariableDefinitionPtr> out;
    auto has = [&](const std::string& text) { return py_lower(text).find(p) != std::string::npos; };
    for (const auto& def : variables) {
        if (has(def->var_id) || has(def->display_name) || has(def->long_description) ||
            (def->grib_param && !def->grib_param->empty() && has(*def->grib_param))) {
            out.push_back(def);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// IFSParameterTable

IFSParameterTable::IFSParameterTable(std::filesystem::path path)
    : ParameterTable(deferred_t{}, std::move(path), "ifs-param-db") {
    // Called here and not from the base constructor, so that load() below is the one that runs.
    _construct();
}

void IFSParameterTable::load() {
    try {
        auto reader = open_records(table_path, csv::Dialect{.delimiter = ';'});
        csv::Record rec;
        // A file without any record has no header either; that counts as an empty table, not an
        // error.
        if (!reader.next(rec)) {
            log::debug("Loaded {} variables from IFS parameter database", variables.size());
            return;
        }
        // Header names are matched untrimmed here. If "Short name" or "ID" is not found, cell()
        // gives "" and the rows are all skipped without an error.
        const Header header(rec.fields);
        const std::string file = table_file_name();
        while (reader.next(rec)) {
            const std::string name = cell(rec, header, "Name");
            const std::string short_name = cell(rec, header, "Short name");
            const std::string units = cell(rec, header, "Units");
            // The four cells are read before the skip test, so a row too short for one of them
            // throws and ends the loading, even if it would have been skipped.
            const std::string id = cell(rec, header, "ID");
            if (short_name.empty() || id.empty()) continue;
            // A blank "Name" is replaced by the short name for display but leaves the long
            // description empty. Passing the short name as netcdf_name keeps any level prefix in
            // it.
            variables.push_back(std::make_shared<VariableDefinition>(VariableDefinition_args{
                .var_id = short_name,
                .display_name = name.empty() ? short_name : name,
                .grib_param = id,
                .netcdf_name = short_name,
                .unit = units.empty() ? "unknown" : units,
                .levtype = "sfc",
                .source_type = "model",
                .data_source = "ifs",
                .coordinates = standard_model_coordinates(),
                .long_description = name,
                .table_file = file,
            }));
        }
        log::debug("Loaded {} variables from IFS parameter database", variables.size());
    } catch (const std::exception& e) {
        // Not rethrown: the rows already added stay in `variables`, and _construct goes on to
        // index them.
        log::error("Error loading IFS parameter table: {}", e.what());
    }
}

// ---------------------------------------------------------------------------
// Composition aerosol tables

IFSCompoHAMM7Table::IFSCompoHAMM7Table(std::filesystem::path path)
    : ParameterTable(deferred_t{}, std::move(path), "ifs-compo-hamm7") {
    _construct();
}

void IFSCompoHAMM7Table::load() {
    try {
        auto reader = open_records(table_path, csv::Dialect{});
        csv::Record rec;
        if (reader.next(rec)) {
            // Trimmed so that padded column titles such as " grib" still match the names looked up
            // below.
            const Header header(rec.fields, /*trim=*/true);
            const std::string file = table_file_name();
            const bool has_descriptive = header.find("descriptive_name").has_value();
            while (reader.next(rec)) {
                // cell() notices a row that is too short, but not one with too many fields. An
                // extra comma would shift values into the wrong columns, so any difference in
                // width stops the loading here.
                if (rec.size() != header.size()) {
                    throw ValueError(fmt::format("line {}: row has {} fields, header has {}", rec.line, rec.size(),
                                                 header.size()));
                }
                const std::string name = cell(rec, header, "name");
                const std::string long_name = cell(rec, header, "long_name");
                const std::string grib = cell(rec, header, "grib");
                if (name.empty() || grib.empty()) continue;
                Value meta = Value::object();
                for (const char* key : {"number", "type", "gribsrc", "gribod"}) {
                    // Tells an absent column (null) from a blank cell (empty text).
                    meta[key] = header.find(key) ? Value(cell(rec, header, key)) : Value();
                }
                // The long name serves as description only when the "descriptive_name" column is
                // absent; a blank cell in that column gives a blank description. The table type
                // doubles as the data source.
                variables.push_back(composition_definition(
                    name, long_name, grib, table_type,
                    has_descriptive ? cell(rec, header, "descriptive_name") : long_name, file, std::move(meta)));
            }
        }
        log::debug("Loaded {} variables from IFS-COMPO HAMM7 table", variables.size());
    } catch (const std::exception& e) {
        log::error("Error loading IFS-COMPO HAMM7 table: {}", e.what());
    }
}

IFSCompoAERTable::IFSCompoAERTable(std::filesystem::path path)
    : ParameterTable(deferred_t{}, std::move(path), "ifs-compo-aer") {
    _construct();
}

// Less strict than the HAMM7 loader: header names are not trimmed, and a row with extra fields is
// accepted. The GRIB code is taken from the "gribod550" column.
void IFSCompoAERTable::load() {
    try {
        auto reader = open_records(table_path, csv::Dialect{});
        csv::Record rec;
        if (reader.next(rec)) {
            const Header header(rec.fields);
            const std::string file = table_file_name();
            const auto number_col = header.find("number");
            while (reader.next(rec)) {
                const std::string name = cell(rec, header, "name");
                const std::string long_name = cell(rec, header, "long_name");
                const std::string grib = cell(rec, header, "gribod550");
                if (name.empty() || grib.empty()) continue;
                Value meta = Value::object();
                // Read directly and not through cell(), so a row that ends before this column
                // gives null instead of an error. The text is kept untrimmed.
                const auto number = number_col ? rec.get(*number_col) : std::nullopt;
                meta["number"] = number ? Value(std::string(*number)) : Value();
                variables.push_back(
                    composition_definition(name, long_name, grib, table_type, long_name, file, std::move(meta)));
            }
        }
        log::debug("Loaded {} aerosol types from IFS-COMPO AER table", variables.size());
    } catch (const std::exception& e) {
        log::error("Error loading IFS-COMPO AER table: {}", e.what());
    }
}

// ---------------------------------------------------------------------------
// ObservationTable

ObservationTable::ObservationTable(std::filesystem::path path, std::string network)
    : ParameterTable(deferred_t{}, std::move(path), "obs-" + network), network_name(std::move(network)) {
    // network_name must be set by now, since load() reads it. Moving `network` into it is fine
    // because the base class, which builds the "obs-" type from it, is initialised first.
    _construct();
}

void ObservationTable::load() {
    try {
        std::string text = csv::read_text_file(table_path);
        csv::check_utf8(text);
        // An empty first line (after the comments) is a header without
        // columns: every row is then skipped. The record reader would pass
        // over that line, so it is told apart here.
        const std::string first = csv::drop_comment_lines(text);
        // Worked out while `text` is still whole; the reader below takes it over.
        const bool empty_header = !first.empty() && (first[0] == '\n' || first[0] == '\r');
        // The reader drops the comment lines itself, so errors name the
        // file's own line numbers.
        csv::Reader reader(std::move(text), csv::Dialect{.comments = csv::Comments::whole_lines});
        csv::Record rec;
        // Stays without columns when the header line is empty. cell() then returns "" for
        // "variable", and the test in the loop drops the row.
        Header header;
        if (!empty_header && reader.next(rec)) header = Header(rec.fields);
        const std::string file = table_file_name();
        // Lower-cased for data_source only; network_name and table_type keep the spelling given.
        const std::string source = py_lower(network_name);
        while (reader.next(rec)) {
            const std::string variable = cell(rec, header, "variable");
            const std::string native = cell(rec, header, "native_name");
            const std::string unit = cell(rec, header, "unit", "unknown");
            if (variable.empty()) continue;
            // The defaults apply column by column, so a table may name just its time coordinate
            // and still get "latitude" and "longitude". These differ from the "lat" and "lon" of
            // the model tables.
            Value coords = Value::object();
            coords["time"] = cell(rec, header, "coordinate_time", "time");
            coords["lat"] = cell(rec, header, "coordinate_lat", "latitude");
            coords["lon"] = cell(rec, header, "coordinate_lon", "longitude");
            coords["lev"] = cell(rec, header, "coordinate_lev", "unknown");
            const std::string description = cell(rec, header, "description");
            // No netcdf_name is passed, so the constructor derives it from the variable: "sfc_o3"
            // is also found by search_by_varname("o3"). A blank native name falls back to the
            // variable name.
            variables.push_back(std::make_shared<VariableDefinition>(VariableDefinition_args{
                .var_id = variable,
                .display_name = variable,
                .unit = unit,
                .levtype = "unknown",
                .source_type = "obs",
                .data_source = source,
                .native_name = native.empty() ? variable : native,
                .coordinates = std::move(coords),
                .long_description = description,
                .table_file = file,
            }));
        }
        log::debug("Loaded {} variables from {} obs table", variables.size(), network_name);
    } catch (const std::exception& e) {
        log::error("Error loading {} obs table: {}", network_name, e.what());
    }
}

// ---------------------------------------------------------------------------
// Factory

namespace {

// Keeps the most recently used tables, keyed by path text and requested type. The search is
// linear, which the small capacity keeps short. A hit reorders the list, so even find() changes
// shared state.
struct TableCache {
    static constexpr std::size_t capacity = 32;
    using Key = std::pair<std::string, std::string>;
    std::list<std::pair<Key, ParameterTablePtr>> entries;  // most recent first

    ParameterTablePtr find(const Key& key) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first == key) {
                // Relinks the entry at the front without copying it. Returning at once matters, as
                // the iterator now stands at the front and the loop must not go on from there.
                entries.splice(entries.begin(), entries, it);
                return entries.front().second;
            }
        }
        return nullptr;
    }
    void add(Key key, ParameterTablePtr table) {
        // Does not look for an existing entry with the same key; load_table calls this only after
        // find() has missed.
        entries.emplace_front(std::move(key), std::move(table));
        // Drops the least recently used entry. A caller still holding that table keeps it alive
        // through its shared pointer.
        if (entries.size() > capacity) entries.pop_back();
    }
};

// Created on first use and shared by load_table and reset_table_cache.
TableCache& table_cache() {
    static TableCache cache;
    return cache;
}

}  // namespace

// The key is the text as passed: "t.csv" and "./t.csv" are cached as two tables, and so are "auto"
// and an explicit type for the same file. A constructor that throws leaves the cache unchanged.
ParameterTablePtr load_table(const std::string& table_path, const std::string& table_type) {
    TableCache::Key key{table_path, table_type};
    if (auto hit = table_cache().find(key)) return hit;

    const std::filesystem::path path(table_path);
    std::string type = table_type;
    if (type == "auto") {
        // Looks at the file name alone, so folder names have no influence. The first match below
        // wins: "hamm7_types.csv" is read as a HAMM7 table although it also contains "types".
        const std::string file = py_lower(path.filename().string());
        if (file.find("ifs-param-db") != std::string::npos) {
            type = "ifs-param-db";
        } else if (file.find("hamm7") != std::string::npos) {
            type = "ifs-compo-hamm7";
        } else if (file.find("aerver8") != std::string::npos || file.find("types") != std::string::npos) {
            type = "ifs-compo-aer";
        } else {
            type = "generic";
        }
    }
    ParameterTablePtr table;
    if (type == "ifs-param-db") {
        table = std::make_shared<IFSParameterTable>(path);
    } else if (type == "ifs-compo-hamm7") {
        table = std::make_shared<IFSCompoHAMM7Table>(path);
    } else if (type == "ifs-compo-aer") {
        table = std::make_shared<IFSCompoAERTable>(path);
    } else {
        // Reached for "generic" and for any type not named above; the base class then throws if
        // the file exists.
        table = std::make_shared<ParameterTable>(path, type);
    }
    // Stored under the requested type, not the one detected. Tables left empty or partial by a
    // missing file or a logged error are kept too, so a file corrected later is not read again
    // until its entry is pushed out or the cache is reset.
    table_cache().add(std::move(key), table);
    return table;
}

namespace testing {
// Makes later calls read their files again; tables already handed out are unaffected.
void reset_table_cache() { table_cache().entries.clear(); }
}  // namespace testing

// ---------------------------------------------------------------------------
// Self-test program

int run_param_tables(int argc, char** argv, std::ostream& out, std::ostream& err) {
    static const char* const help =
        "usage: zem-param-tables [-h] [--version]\n"
        "\n"
        "Self-test of the parameter tables: reads the parameter database and the\n"
        "HAMM7 table of the tool home ~/zem (config/tables/model_variables) and\n"
        "prints what it found.\n"
        "\n"
        "options:\n"
        "  -h, --help    show this help and exit\n"
        "  --version     show the version and exit\n";
    std::vector<std::string> operands;
    // A returned status means the program ends here with that code.
    if (const auto status = read_command_line(argc, argv, "zem-param-tables", help, operands, out, err)) return *status;
    if (!operands.empty()) return misuse(err, "zem-param-tables", "unexpected argument '" + operands.front() + "'");
    // Set up before any table is built, because the loaders report their failures through the log
    // and not to the caller.
    log::ConsoleScope console(err, log::Level::info);

    const std::string home = home_dir();
    if (home.empty()) {
        err << "RuntimeError: the user's home folder cannot be determined\n";
        return 1;
    }
    const std::filesystem::path tables = std::filesystem::path(home) / "zem" / "config" / "tables" / "model_variables";

    out << "Testing IFS Parameter Database loader...\n";
    // Built directly and not through load_table, so the cache plays no part in this test.
    IFSParameterTable ifs(tables / "ifs-param-db.csv");
    out << "Loaded " << ifs.variables.size() << " variables\n";
    if (auto go3 = ifs.get_by_name("go3")) out << "Found O3: " << py_repr(go3->to_dict()) << "\n";

    out << "\nTesting IFS-COMPO HAMM7 loader...\n";
    IFSCompoHAMM7Table hamm7(tables / "ifs-bins_hamm7ver1.1.csv");
    out << "Loaded " << hamm7.variables.size() << " variables\n";
    // Reached with missing or faulty tables as well; those show in the printed counts and the log,
    // not in the exit code.
    return 0;
}

}  // namespace zem::param_tables
