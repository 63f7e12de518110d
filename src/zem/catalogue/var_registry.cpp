/*
 * Reads a configuration with variables, variable groups and request defaults, and produces
 * listings, shell arrays and archive request files from it. Construction parses the main file and
 * then an optional second file that overrides it, looking up the names of registry lines in the
 * shared catalogue as it goes. The variable listing, the shell export and the requests each start
 * from a selection string, which is split into items, expanded for "@" groups and resolved against
 * the configured variables first and the catalogue second. Requests are composed and checked as
 * text in full before the first file is written.
 */
#include "zem/catalogue/var_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include <fmt/format.h>

#include "zem/base/argparse.hpp"
#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/catalogue/workflow_config.hpp"

namespace zem::var_registry {

namespace fs = std::filesystem;

// The order in which optional keywords appear in a request, after the five fixed lines. Keys that
// also stand in skip_params are passed over here, and keys found in neither list are appended
// afterwards in sorted order.
const std::vector<std::string> mars_param_order = {
    "CLASS",   "TYPE",      "STREAM",   "EXPVER",  "GRID",    "RESOL",   "AREA",     "TIME",    "STEP",
    "FCMONTH", "LEVELIST",  "LEVTYPE",  "NUMBER",  "ORIGIN",  "SYSTEM",  "METHOD",   "QUANTILE", "FREQUENCY",
    "PRODUCT", "SECTION",   "ACCURACY", "PADDING", "BITMAP",  "FRAME",   "DATABASE", "EXPECT",  "FIELDSET"};

// Keys the general keyword loops must not write. CLASS, EXPVER, LEVTYPE, PARAM and DATE are
// already on the fixed lines, and the STEP_ and _LEVELIST forms only choose the value of STEP or
// LEVELIST for one level type, so they must not reach the request under their own names.
const std::set<std::string> skip_params = {"CLASS",   "EXPVER",  "LEVTYPE",     "PARAM",      "DATE",
                                           "STEP_SFC", "STEP_PL", "STEP_ML", "PL_LEVELIST", "ML_LEVELIST"};

namespace {

// Exact and case-sensitive: "PL" is no level word.
bool is_level(std::string_view s) { return s == "sfc" || s == "pl" || s == "ml"; }

std::string replace_char(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

// Head before the first "_" when it is a level word.
std::optional<std::string> level_head(const std::string& s) {
    // "pl_O3" gives "pl"; "PL_O3", "O3_pl" and a bare "pl" give nothing, the last because it has
    // no underscore.
    const auto us = s.find('_');
    if (us == std::string::npos) return std::nullopt;
    std::string head = s.substr(0, us);
    if (!is_level(head)) return std::nullopt;
    return head;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string definition_description(const VariableDefinition& d) {
    return d.long_description.empty() ? d.display_name : d.long_description;
}

// A code that is absent and one that is empty are treated alike. Callers that only want to know
// whether a code exists pass "" and test the result for emptiness.
std::string param_of(const VariableDefinition& d, const std::string& otherwise) {
    return d.grib_param && !d.grib_param->empty() ? *d.grib_param : otherwise;
}

// Pads to `width` characters (code points), never cuts.
std::string ljust(const std::string& s, std::size_t width) {
    // Counting bytes instead would misalign the columns of names with non-ASCII letters, as one
    // such letter takes several bytes in UTF-8.
    const std::size_t n = utf8_decode(s).size();
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string read_config_text(const fs::path& path) {
    // The error_code form keeps the directory test itself from throwing; when the test fails, the
    // read below goes ahead and meets the problem on its own.
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw RuntimeError(fmt::format("Is a directory: '{}'", path.string()));
    return csv::read_text_file(path);
}

// The folder as the request files name it: no repeated separators, no "."
// components, no trailing separator; ".." kept; "." for nothing.
std::string normal_folder(const std::string& folder) {
    // Remembered before splitting, because the leading slash only yields an empty part, which is
    // dropped. "/a//./b/" becomes "/a/b", "./requests" becomes "requests", and "/" stays "/".
    const bool absolute = !folder.empty() && folder[0] == '/';
    std::vector<std::string> parts;
    for (const auto& p : py_split(folder, "/")) {
        if (!p.empty() && p != ".") parts.push_back(p);
    }
    const std::string joined = join(parts, "/");
    if (absolute) return "/" + joined;
    return joined.empty() ? "." : joined;
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // Without the cast, the bytes of non-ASCII UTF-8 text would be negative where char is
        // signed, compare below 0x20 and be rejected as control characters.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Request files are line-based, so a line break inside a value would start a new line of the
// request. Values are refused rather than altered, since a changed value would ask for something
// else.
void require_plain(std::string_view what, const std::string& value) {
    if (has_control(value)) {
        throw ValueError(fmt::format("{} must not hold a control character: {}", what, py_repr(value)));
    }
}

// For the values that become parts of file names: a separator in one of them would move the file
// into another folder.
void require_component(std::string_view what, const std::string& value) {
    require_single_component(
        value, [&] { return fmt::format("{} must be a single path component: {}", what, py_repr(value)); });
}

// Free text in a comment line stays on that line.
std::string comment_text(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

// Backslash before the characters bash still reads inside double quotes.
std::string shell_quoted(const std::string& s) {
    // The surrounding quotes are part of the result: a$b comes out as "a\$b", so the shell does
    // not expand $b when the export is sourced.
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}


}  // namespace

// ---------------------------------------------------------------------------
// Variable

Variable::Variable(std::string id, std::string p, std::string d, VariableDefinitionPtr def)
    : var_id(replace_char(std::move(id), ':', '_')), param(std::move(p)), description(std::move(d)),
      _var_def(std::move(def)) {
    // Runs on the id with its colons already replaced, so "pl:O3" and "pl_O3" both give level "pl"
    // and name "O3". Without a level word the level is "sfc" and the whole id is the name; var_id
    // itself gets no prefix then, so "t2m" stays "t2m". The level is therefore one of sfc, pl and
    // ml after construction.
    const auto us = var_id.find('_');
    if (us != std::string::npos && is_level(std::string_view(var_id).substr(0, us))) {
        levtype = var_id.substr(0, us);
        myvar = var_id.substr(us + 1);
    } else {
        levtype = "sfc";
        myvar = var_id;
    }
}

std::string Variable::repr() const { return "Variable(" + var_id + ": " + param + ")"; }

// Builds one line of eight fields separated by "|", the same number with and without a definition,
// so a reader can split by position. Names and codes that hold the separator or a line break
// throw, because altering them would name something else; the description is only for people and
// gets blanks instead.
std::string workflow_variable_line(const Variable& v) {
    // Returns its argument by reference. The temporary made for "N/A" lives until the end of the
    // full expression, and the list has copied it into a string by then.
    auto field = [](const char* name, const std::string& value) -> const std::string& {
        if (value.find_first_of("|\n\r") != std::string::npos) {
            throw ValueError(fmt::format("Variable {} must not hold '|' or a line break: {}", name, py_repr(value)));
        }
        return value;
    };
    auto free_text = [](std::string s) {
        for (char& c : s) {
            if (c == '|' || c == '\n' || c == '\r') c = ' ';
        }
        return s;
    };
    std::vector<std::string> f;
    // With a definition, the code, unit and level type come from it and not from the variable, so
    // the code shown may be written differently from v.param, for instance after a rename pair
    // with a typed number.
    if (const auto& d = v._var_def) {
        f = {field("var_id", v.var_id),
             field("myvar", v.myvar),
             field("netcdf_name", d->netcdf_name),
             field("param", d->grib_param && !d->grib_param->empty() ? *d->grib_param : std::string("N/A")),
             field("unit", d->unit),
             field("levtype", d->levtype),
             field("data_source", d->data_source),
             free_text(!v.description.empty()        ? v.description
                       : !d->long_description.empty() ? d->long_description
                                                      : d->display_name)};
    } else {
        f = {field("var_id", v.var_id), field("myvar", v.myvar), field("myvar", v.myvar),
             field("param", v.param),   "unknown",                field("levtype", v.levtype),
             "unknown",                 free_text(v.description)};
    }
    return join(f, "|");
}

// Lines and ids are collected in the same order, so the n-th line and the n-th id belong to the
// same variable. The pointers must not be null.
WorkflowVariables workflow_variables(const std::vector<VariablePtr>& variables) {
    std::vector<std::string> lines, ids;
    for (const auto& v : variables) {
        lines.push_back(workflow_variable_line(*v));
        ids.push_back(v->var_id);
    }
    WorkflowVariables out{join(lines, "\n"), join(ids, ", ")};
    const std::string what = fmt::format("its {} variable(s)", variables.size());
    // Nothing is taken from these two calls. They stand before the return so that an exception
    // from them keeps the caller from getting the values.
    workflow_config::environment_value("ZEM_A1_MARS_VAR_INFO", out.lines, what);
    workflow_config::environment_value("ZEM_MARS_VARIABLES_DETAIL", out.ids, "the names of " + what);
    return out;
}

// ---------------------------------------------------------------------------
// Configuration

std::vector<SectionLine> configuration_lines(const std::string& text) {
    // The result keeps the file's order. A recognised header yields its section name with an empty
    // line, which is how a caller tells it from content; text outside the three sections is passed
    // on with an empty section name. "[MARS_DEFAULTS]" followed by "CLASS = rd" gives
    // {MARS_DEFAULTS, ""} and {MARS_DEFAULTS, "CLASS = rd"}.
    std::vector<SectionLine> out;
    std::string section;
    for (const std::string& raw : split_lines(text)) {
        const std::string line = py_strip(raw);
        if (line == "[VARIABLE_REGISTRY]" || line == "[VARIABLE_GROUPS]" || line == "[MARS_DEFAULTS]") {
            section = line.substr(1, line.size() - 2);
            out.push_back({section, ""});
            continue;
        }
        // Must come before the comment test below: the end markers may stand in lines that begin
        // with "#", and dropping those first would let the section run on into the text that
        // follows.
        if (!section.empty() &&
            (starts_with(line, "[") || line.find("END OF VARIABLE REGISTRY") != std::string::npos ||
             line.find("END OF VARIABLE GROUPS") != std::string::npos ||
             line.find("END OF MARS DEFAULTS") != std::string::npos)) {
            section.clear();
            if (line[0] == '[') out.push_back({section, line});  // the header of another section
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        out.push_back({section, line});
    }
    return out;
}

// Splits at the first "=", so a value may hold further ones. The value ends at its first "#":
// "STEP = 0/to/21 # hours" gives "STEP" and "0/to/21". A line without "=" gives nothing, and the
// parser skips it.
std::optional<std::pair<std::string, std::string>> keyword_line(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string value = line.substr(eq + 1);
    if (const auto hash = value.find('#'); hash != std::string::npos) value.resize(hash);
    return std::make_pair(py_strip(std::string_view(line).substr(0, eq)), py_strip(value));
}

// Reads "name, lookup, description". "sfc:O3, go3, Ozone # main" gives the name sfc_O3, the lookup
// go3 and the description Ozone. Cells after the third are ignored, so a description ends at its
// first comma. A missing second cell leaves lookup unset, which selects the other path in
// registry_variable.
RegistryLine registry_line(const std::string& line) {
    std::vector<std::string> parts;
    for (const auto& p : py_split(line, ",")) parts.push_back(py_strip(p));
    RegistryLine entry{replace_char(parts[0], ':', '_'), std::nullopt, ""};
    if (parts.size() >= 2) entry.lookup = parts[1];
    if (parts.size() >= 3) {
        entry.description = parts[2];
        if (const auto hash = entry.description.find('#'); hash != std::string::npos) {
            entry.description = py_strip(std::string_view(entry.description).substr(0, hash));
        }
    }
    return entry;
}

// A line with a lookup cell gives a variable whether or not the catalogue knows the lookup name. A
// line without one depends on the catalogue and gives null when the name is not found, which the
// parser reports and skips.
VariablePtr VariableRegistry::registry_variable(const RegistryLine& entry) const {
    if (entry.lookup) {
        const std::string& lookup_or_param = *entry.lookup;
        if (auto def = manager->resolve_variable_for_mars(lookup_or_param)) {
            // A level word in the entry's name wins; otherwise the definition's level is put in
            // front. "O3" with a surface definition becomes "sfc_O3", while "pl_O3" is kept as
            // written.
            const std::string var_id = level_head(entry.var_spec) ? entry.var_spec : def->levtype + "_" + entry.var_spec;
            return std::make_shared<Variable>(var_id, param_of(*def, lookup_or_param),
                                              entry.description.empty() ? definition_description(*def) : entry.description,
                                              def);
        }
        // The catalogue does not know the lookup text, so it is taken as the request's parameter
        // itself, and the variable carries no definition.
        return std::make_shared<Variable>(entry.var_spec, lookup_or_param, entry.description);
    }
    auto def = manager->resolve_variable_for_mars(entry.var_spec);
    if (!def) return nullptr;
    // Here the id comes from the catalogue's definition, so it can differ from the spelling in the
    // file.
    return std::make_shared<Variable>(def->var_id, param_of(*def, "unknown"), definition_description(*def), def);
}

// The warnings stream is kept as a pointer and written to while parsing. The catalogue must be in
// place before _parse_config runs, since registry lines are resolved as they are read.
VariableRegistry::VariableRegistry(const std::string& config, const std::optional<std::string>& workflow,
                                   std::ostream& warnings)
    : config_file(config.empty() ? fs::path(".") : fs::path(config)), warnings_(&warnings) {
    if (workflow && !workflow->empty()) workflow_config_file = fs::path(*workflow);
    // The tool home is two levels above the configuration file: "/x/config/zem.conf" gives "/x".
    // For a bare or one-level relative path the parent becomes empty, and "." takes its place. The
    // catalogue is shared by the process, so this folder only matters if no catalogue has been
    // built yet.
    fs::path home = config_file.parent_path();
    if (home.empty()) home = ".";
    home = home.parent_path();
    if (home.empty()) home = ".";
    manager = get_var_crosswalk_manager(home);
    _parse_config();
}

void VariableRegistry::_parse_config() {
    std::error_code ec;
    // The main file is required, but a workflow file that is named and does not exist is passed
    // over silently. The order matters as well: the override pass replaces entries that the first
    // pass stored.
    if (!fs::exists(config_file, ec)) throw FileNotFoundError("Config file not found: " + config_file.string());
    _parse_config_file(config_file, false);
    if (workflow_config_file && fs::exists(*workflow_config_file, ec)) _parse_config_file(*workflow_config_file, true);
}

void VariableRegistry::_parse_config_file(const fs::path& config_path, bool is_override) {
    // An override file is gathered here first and merged after its last line. For an id, group or
    // keyword it gives more than once, the last entry wins. The main file instead writes straight
    // into the members, and its variable list keeps repeated ids.
    tsl::ordered_map<std::string, VariablePtr> override_vars;
    StringMap override_groups;  // group name -> its member list as written
    StringMap override_mars;
    for (const auto& [section, line] : configuration_lines(read_config_text(config_path))) {
        if (line.empty()) continue;  // a header
        const bool in_registry = section == "VARIABLE_REGISTRY", in_groups = section == "VARIABLE_GROUPS",
                   in_mars = section == "MARS_DEFAULTS";
        if (in_registry) {
            const VariablePtr var_obj = registry_variable(registry_line(line));
            if (!var_obj) {
                *warnings_ << "Warning: Could not resolve variable: " << line << "\n";
                continue;
            }
            if (is_override) {
                override_vars[var_obj->var_id] = var_obj;
            } else {
                variables.push_back(var_obj);
            }
        } else if (in_groups || in_mars) {
            const auto keyword = keyword_line(line);
            if (!keyword) continue;
            const auto& [key, value] = *keyword;
            if (in_groups) {
                if (is_override) {
                    override_groups[key] = value;
                } else {
                    // The member list stays empty until the end of the pass; only the text is
                    // stored now, as splitting it depends on the variables known by then.
                    groups[key] = {};
                    group_texts_[key] = value;
                }
            } else {
                (is_override ? override_mars : mars_defaults)[key] = value;
            }
        }
    }

    if (is_override) {
        if (!override_vars.empty()) {
            // An identifier the main file gives twice is replaced where a
            // request finds it: at its first entry (_configured_variable).
            tsl::ordered_map<std::string, std::size_t> existing_vars_dict;
            for (std::size_t i = 0; i < variables.size(); ++i) existing_vars_dict.emplace(variables[i]->var_id, i);
            // Replacement keeps the position, and new ids go to the end. Main entries sfc_O3,
            // sfc_NO2 with overrides sfc_NO2, sfc_CO give sfc_O3, the new sfc_NO2, sfc_CO.
            for (const auto& [var_id, var] : override_vars) {
                if (auto it = existing_vars_dict.find(var_id); it != existing_vars_dict.end()) {
                    variables[it->second] = var;
                } else {
                    variables.push_back(var);
                }
            }
        }
        // An overriding group replaces the old member list as a whole. Groups the override does
        // not name keep their text but are split again below, because changed variables can change
        // where a comma separates two members.
        for (const auto& [name, text] : override_groups) {
            groups[name] = {};
            group_texts_[name] = text;
        }
        // Merged key by key: defaults the override file does not mention stay in force.
        for (const auto& [key, value] : override_mars) mars_defaults[key] = value;
    }
    // Members are split once the variables of the pass are known, wherever
    // the groups stand in the file: two names that name two variables stay
    // two members.
    for (auto it = groups.begin(); it != groups.end(); ++it) it.value() = _smart_split_variables(group_texts_.at(it->first));
}

// ---------------------------------------------------------------------------
// Selection

std::vector<std::string> VariableRegistry::_smart_split_variables(const std::string& var_filter) const {
    std::vector<std::string> result;
    // One semicolon anywhere makes semicolons the only separators, and commas inside a piece then
    // mark rename pairs without any guessing: "O3,go3;NO2" gives "O3,go3" and "NO2". Empty pieces
    // are dropped.
    if (var_filter.find(';') != std::string::npos) {
        for (const auto& piece : py_split(var_filter, ";")) {
            std::string item = py_strip(piece);
            if (!item.empty()) result.push_back(std::move(item));
        }
        return result;
    }
    // Gives exactly one item, even for blank text, which yields a single empty string rather than
    // an empty list.
    if (var_filter.find(',') == std::string::npos) return {py_strip(var_filter)};
    std::vector<std::string> tokens;
    for (const auto& t : py_split(var_filter, ",")) tokens.push_back(py_strip(t));
    std::size_t i = 0;
    // With commas alone, a comma may separate two variables or join a display name to its lookup
    // name, so neighbours are tested in pairs. "Ozone,203.210,NO2" gives "Ozone,203.210" and
    // "NO2": the number can only be a lookup name, the pair uses up two tokens, and the last token
    // stands alone.
    while (i < tokens.size()) {
        const std::string& current = tokens[i];
        if (i + 1 < tokens.size()) {
            const std::string& next_token = tokens[i + 1];
            // The token after the candidate is a hint as well: if it starts with a level prefix,
            // it begins a new item, which suggests that the two before it belong together.
            const std::optional<std::string> next_next =
                i + 2 < tokens.size() ? std::optional<std::string>(tokens[i + 2]) : std::nullopt;
            if (_is_lookup_name(next_token, next_next) && !_names_two_variables(current, next_token)) {
                result.push_back(current + "," + next_token);
                i += 2;
                continue;
            }
        }
        result.push_back(current);
        ++i;
    }
    return result;
}

// Joins separate elements into one selection that _smart_split_variables reads back unchanged.
// Semicolons fix the borders between items, so the comma guess is not made a second time on the
// joined text.
std::string VariableRegistry::selection_of_elements(const std::vector<std::string>& elements) const {
    std::vector<std::string> items;
    for (const auto& element : elements) {
        for (auto& item : _smart_split_variables(element)) {
            if (!item.empty()) items.push_back(std::move(item));
        }
    }
    std::string out = join(items, ";");
    // A single pair has no semicolon to show that its comma is a rename, so one is appended:
    // "O3,go3" becomes "O3,go3;". The empty piece after it is dropped when the text is split.
    if (items.size() == 1 && out.find(',') != std::string::npos) out += ";";
    return out;
}

// Three outcomes that callers must keep apart: no value when the name is unknown, an empty string
// when the variable is known but has no code, and otherwise the code. A configured variable goes
// before the catalogue, and the catalogue is asked through the search that does not warn, since
// this is only a probe.
std::optional<std::string> VariableRegistry::own_code(const std::string& name) const {
    if (const auto configured = _configured_variable(name)) return configured->param;
    if (const auto def = manager->find_for_mars(name)) return param_of(*def, "");
    return std::nullopt;
}

// Keeps two known variables from being read as a rename pair. It is true only when both names are
// known and their codes are not forms of one another. A number as lookup is never a second
// variable, and an unknown name on either side leaves the pair reading open.
bool VariableRegistry::_names_two_variables(const std::string& display, const std::string& lookup) const {
    if (display.empty() || lookup.empty() || all_digits_or(lookup, ".")) return false;
    const auto display_code = own_code(display);
    if (!display_code) return false;
    const auto lookup_code = own_code(lookup);
    if (!lookup_code) return false;
    // one code may be written in several forms (210203, 203.210); a
    // variable without a code is no other variable
    if (display_code->empty() || lookup_code->empty()) return true;
    // One shared form is enough to make them the same variable. "203.210" can also be written
    // 203210 or 210203, so it matches a code given as "210203" and the pair stays a rename.
    const auto display_forms = var_crosswalk::_grib_candidates(*display_code);
    for (const auto& form : var_crosswalk::_grib_candidates(*lookup_code)) {
        if (display_forms.contains(form)) return false;
    }
    return true;
}

// Decides whether a token can be the second half of a rename pair. The order of the tests matters:
// a number always qualifies, and a token with a colon, a level prefix or "@" is an item of its
// own, which is settled before the weaker hints from its neighbour and the catalogue are looked
// at.
bool VariableRegistry::_is_lookup_name(const std::string& token, const std::optional<std::string>& next_token) const {
    if (all_digits_or(token, ".")) return true;
    if (token.find(':') != std::string::npos) return false;
    if (level_head(token)) return false;
    if (starts_with(token, "@")) return false;
    const bool has_next = next_token && !next_token->empty();
    // In "O3,go3,pl_T" the token go3 is followed by an item with its own level, so go3 is taken as
    // the lookup name of O3.
    if (has_next && (next_token->find(':') != std::string::npos || starts_with(*next_token, "sfc_") ||
                     starts_with(*next_token, "pl_") || starts_with(*next_token, "ml_"))) {
        return true;
    }
    const bool short_token = utf8_decode(token).size() <= 8;
    // A short lower-case name qualifies when the master index lists it under one of these three
    // sources. Upper-case names such as "NO2" do not pass, so a list of them is not joined by this
    // test.
    if (short_token && py_islower(token)) {
        auto it = manager->_master_index.find(py_lower(token));
        if (it != manager->_master_index.end()) {
            const std::string& source = it->second->data_source;
            if (source == "ifs" || source == "ifs-compo-hamm7" || source == "ifs-compo-aer") return true;
        }
    }
    // Looser than the earlier neighbour test, as the level word needs no underscore after it, but
    // limited to tokens of at most eight characters.
    if (short_token && has_next &&
        (next_token->find(':') != std::string::npos || starts_with(*next_token, "sfc") ||
         starts_with(*next_token, "pl") || starts_with(*next_token, "ml"))) {
        return true;
    }
    return false;
}

// The lenient form: items that do not resolve are logged and left out.
std::vector<VariablePtr> VariableRegistry::get_variables(const std::optional<std::string>& var_filter) {
    return select(var_filter, nullptr, false);
}

// The strict form: throws ValueError when an item or a group member does not resolve, for output
// that must not silently lack a variable. No filter still gives an empty list, not an error.
std::vector<VariablePtr> VariableRegistry::require_variables(const std::optional<std::string>& var_filter) {
    return select(var_filter, nullptr, true);
}

namespace {

// An item of a selection that resolves to no variable, as a message names it.
std::string unresolved_item(const std::string& item) {
    // For a rename pair the message points at the part after the comma, since that is the name the
    // catalogue was asked for.
    const auto comma = item.find(',');
    if (comma == std::string::npos) return py_repr(item);
    return fmt::format("{} (its lookup name {} is not in the catalogue)", py_repr(item),
                       py_repr(py_strip(std::string_view(item).substr(comma + 1))));
}

}  // namespace

std::vector<VariablePtr> VariableRegistry::select(const std::optional<std::string>& var_filter,
                                                  std::vector<std::string>* notes, bool strict) {
    std::vector<VariablePtr> result_vars;
    // No filter selects nothing, not everything that is configured.
    if (!var_filter || var_filter->empty()) return result_vars;
    std::set<std::string> seen_var_ids;
    auto add = [&](const VariablePtr& v) {
        // Repeats are dropped by var_id and the first one keeps its place, so a variable named
        // directly and again through a group appears once. Request files rely on this, as their
        // names are built from the id.
        if (seen_var_ids.insert(v->var_id).second) result_vars.push_back(v);
    };
    const std::vector<std::string> items = _smart_split_variables(*var_filter);
    std::vector<std::string> unresolved;
    for (const auto& item : items) {
        if (starts_with(item, "@")) {
            for (const auto& v : expand_group(item.substr(1), &unresolved)) add(v);
            continue;
        }
        auto v = _resolve_variable(item);
        if (v) {
            add(v);
        } else {
            unresolved.push_back(unresolved_item(item));
        }
        // Only variables resolved without a lookup name can match: with a rename pair the lookup
        // text stands in for the missing code, so param is not the default "unknown". Members of
        // groups do not reach this line.
        if (notes && v && v->param == "unknown" && v->_var_def && param_of(*v->_var_def, "").empty()) {
            notes->push_back(no_code_note(item, *v));
        }
    }
    // Raised after the loop, so one message names all the items that failed and not just the
    // first.
    if (strict && !unresolved.empty()) {
        throw ValueError(fmt::format("The selection {} names what resolves to no variable: {}", py_repr(*var_filter),
                                     join(unresolved, ", ")));
    }
    return result_vars;
}

// What a request asks for a variable whose definition has no GRIB code,
// and the name that gives one, where the catalogue has such a name.
std::string VariableRegistry::no_code_note(const std::string& typed, const Variable& v) {
    std::string hint;
    std::string name = v.myvar;
    // The name may carry a level word in another case, which the constructor does not recognise.
    // Lower-casing is only for the test and the cut is made in the original text: "PL_T" becomes
    // "T".
    if (const auto head = level_head(py_lower(name))) name = name.substr(head->size() + 1);
    for (const std::string& candidate : {name, py_upper(name)}) {
        // Tries the name as written and then in upper case, at the variable's own level: for go3
        // on pressure levels that is "pl:go3", then "pl:GO3". The search without a warning is used
        // because a miss is expected here.
        const auto def = manager->find_for_mars(v.levtype + ":" + candidate);
        if (def && !param_of(*def, "").empty()) {
            hint = fmt::format("; '{}:{}' asks for GRIB code {}", v.levtype, candidate, param_of(*def, ""));
            break;
        }
    }
    if (hint.empty()) hint = "; name it by its GRIB code in a rename pair ('" + v.myvar + ",<code>')";
    return fmt::format("'{}' resolves to {}, a definition without a GRIB code: its request asks for PARAM = unknown{}",
                       typed, v.var_id, hint);
}

// Finds a variable of the configuration by id or by level and name, and returns the first match in
// list order, or null without a log line. "pl:O3" and "pl_O3" find the same entry.
VariablePtr VariableRegistry::_configured_variable(const std::string& var_spec) const {
    const std::string normalized = replace_char(var_spec, ':', '_');
    const bool has_colon = var_spec.find(':') != std::string::npos;
    const bool has_levtype = has_colon || level_head(normalized).has_value();
    std::string levtype_requested, myvar_requested;
    if (has_levtype) {
        const std::string& source = has_colon ? var_spec : normalized;
        const auto cut = source.find(has_colon ? ':' : '_');
        levtype_requested = source.substr(0, cut);
        myvar_requested = source.substr(cut + 1);
    }
    for (const auto& v : variables) {
        if (v->var_id == normalized) return v;
        if (has_levtype) {
            // With a level given, level and name must both match. A bare name only finds a surface
            // variable: "O3" finds sfc_O3 but never pl_O3.
            if (v->levtype == levtype_requested && v->myvar == myvar_requested) return v;
        } else if (v->myvar == var_spec && v->levtype == "sfc") {
            return v;
        }
    }
    return nullptr;
}

VariablePtr VariableRegistry::_resolve_variable(const std::string& var_spec) {
    // Configured variables come first, so what the files say about a name wins over the
    // catalogue's own definition. A rename pair is tried next and a plain catalogue name last.
    if (auto configured = _configured_variable(var_spec)) return configured;

    if (const auto comma = var_spec.find(','); comma != std::string::npos) {
        const std::string display_name = py_strip(std::string_view(var_spec).substr(0, comma));
        const std::string lookup_name = py_strip(std::string_view(var_spec).substr(comma + 1));
        // Only the lookup name is searched. If it fails, the pair is given up; there is no second
        // attempt with the display name.
        auto def = manager->resolve_variable_for_mars(lookup_name);
        if (!def) {
            log::warning("Lookup name not found in rename syntax: {}", lookup_name);
            return nullptr;
        }
        // The display name decides the id. A level in it, written with a colon or an underscore,
        // is kept; otherwise the definition's level is added. With a surface definition
        // "Ozone,go3" gives sfc_Ozone, and "pl:Ozone,go3" gives pl_Ozone.
        std::string var_id;
        if (const auto colon = display_name.find(':'); colon != std::string::npos) {
            var_id = display_name.substr(0, colon) + "_" + display_name.substr(colon + 1);
        } else if (level_head(display_name)) {
            var_id = display_name;
        } else {
            var_id = def->levtype + "_" + display_name;
        }
        // A number is requested exactly as typed, even where the definition writes the code in
        // another form: "Ozone,210203" asks for 210203 although the definition may say 203.210.
        const bool is_raw_grib = !lookup_name.empty() && all_digits_or(lookup_name, ".");
        const std::string param_value = is_raw_grib ? lookup_name : param_of(*def, lookup_name);
        return std::make_shared<Variable>(var_id, param_value, definition_description(*def), def);
    }

    if (auto def = manager->resolve_variable_for_mars(var_spec)) {
        return std::make_shared<Variable>(def->var_id, param_of(*def, "unknown"), definition_description(*def), def);
    }
    log::warning("Variable not found: {}", var_spec);
    return nullptr;
}

std::vector<VariablePtr> VariableRegistry::_get_group(const std::string& group_name) {
    return expand_group(group_name, nullptr);
}

// An unknown group throws, while a member that does not resolve is logged, added to `unresolved`
// if the caller passed a list, and left out. Members are resolved as variables, so an "@" name
// inside a group is not expanded as another group.
std::vector<VariablePtr> VariableRegistry::expand_group(const std::string& group_name,
                                                        std::vector<std::string>* unresolved) {
    auto it = groups.find(group_name);
    if (it == groups.end()) {
        std::vector<std::string> available;
        for (const auto& [name, members] : groups) available.push_back(name);
        std::sort(available.begin(), available.end());
        throw ValueError("Unknown group: @" + group_name + ". Available groups: " + join(available, ", "));
    }
    std::vector<VariablePtr> out;
    const std::vector<std::string> members = it->second;
    for (const auto& member : members) {
        if (auto v = _resolve_variable(member)) {
            out.push_back(v);
        } else {
            log::warning("Could not resolve variable in group @{}: {}", group_name, member);
            if (unresolved) unresolved->push_back(unresolved_item(member) + " of the group @" + group_name);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Listings and export

std::string VariableRegistry::list_groups() const {
    if (groups.empty()) return "No variable groups defined.\n";
    // The groups are held in a map with its own order, so the names are sorted to make the listing
    // independent of where they stand in the files.
    std::vector<std::string> names;
    for (const auto& [name, members] : groups) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string out = fmt::format("Available Variable Groups ({})\n", groups.size());
    out += std::string(70, '=') + "\n\n";
    for (const auto& name : names) {
        const auto& var_ids = groups.at(name);
        out += "@" + name + "\n";
        out += "  Variables: " + join(var_ids, ", ") + "\n";
        out += fmt::format("  Count: {}\n\n", var_ids.size());
    }
    return out;
}

std::string VariableRegistry::list_variables(const std::optional<std::string>& var_filter) {
    const auto selected = get_variables(var_filter);
    std::string out = fmt::format("ZEM Variable Registry ({} variables)\n", selected.size());
    out += std::string(70, '=') + "\n\n";
    // The Variable constructor sets one of these three levels, so the three tables together show
    // the whole selection. Within a table the order of the selection is kept.
    static const std::pair<const char*, const char*> levels[] = {
        {"sfc", "Surface"}, {"pl", "Pressure Levels"}, {"ml", "Model Levels"}};
    for (const auto& [levtype, levtype_name] : levels) {
        std::vector<VariablePtr> of_level;
        for (const auto& v : selected) {
            if (v->levtype == levtype) of_level.push_back(v);
        }
        if (of_level.empty()) continue;
        out += fmt::format("{} ({} variables)\n", levtype_name, of_level.size());
        out += std::string(70, '-') + "\n";
        for (const auto& v : of_level) {
            out += "  " + ljust(v->var_id, 20) + " " + ljust(v->param, 15) + " " + v->description + "\n";
        }
        out += "\n";
    }
    return out;
}

// The three arrays run in parallel: index n in each describes the same variable. For sfc_O3 with
// code 203.210 they hold "203.210", "sfc" and "O3". An empty selection sets only the count, so a
// script should test MARS_COUNT before it reads the arrays.
std::string VariableRegistry::export_shell_format(const std::optional<std::string>& var_filter) {
    const auto selected = require_variables(var_filter);
    if (selected.empty()) return "# No variables selected\nMARS_COUNT=0\n";
    std::vector<std::string> params, levtypes, myvars;
    for (const auto& v : selected) {
        params.push_back(shell_quoted(v->param));
        levtypes.push_back(shell_quoted(v->levtype));
        myvars.push_back(shell_quoted(v->myvar));
    }
    std::string out = "# Auto-generated by ZEM Variable Registry Parser\n";
    out += "# Source this file in bash scripts to get variable arrays\n";
    out += "MARS_PARAMS=(" + join(params, " ") + ")\n";
    out += "MARS_LEVTYPES=(" + join(levtypes, " ") + ")\n";
    out += "MARS_MYVARS=(" + join(myvars, " ") + ")\n";
    out += fmt::format("MARS_COUNT={}\n", selected.size());
    out += "export MARS_PARAMS MARS_LEVTYPES MARS_MYVARS MARS_COUNT\n";
    return out;
}

// ---------------------------------------------------------------------------
// Request files

std::vector<fs::path> VariableRegistry::generate_mars_requests(const generate_mars_requests_args& args) {
    // Composing comes first because it does all the checking: a bad name or value throws before a
    // folder or file exists.
    const MarsRequests composed = compose_mars_requests(args);
    for (const auto& note : composed.notes) log::warning_once(note);
    // The folder is made even when the selection is empty. Files are then written one after
    // another, and a failure midway leaves those already written in place.
    fs::create_directories(normal_folder(args.output_dir));
    std::vector<fs::path> written;
    for (const auto& [path, text] : composed.requests) {
        write_file_atomically(path, text);
        written.push_back(path);
    }
    return written;
}

MarsRequests VariableRegistry::compose_mars_requests(const generate_mars_requests_args& args) {
    std::vector<std::string> notes;
    // Strict, so one item that does not resolve stops the whole set of requests.
    const auto selected = select(args.var_filter, &notes, true);
    const std::string folder = normal_folder(args.output_dir);
    // Stands in for override maps that were not given, so the code below needs no null tests.
    const StringMap none;
    const StringMap& workflow = args.workflow_overrides ? *args.workflow_overrides : none;
    const StringMap& cmdline = args.cmdline_overrides ? *args.cmdline_overrides : none;

    auto remove_dashes = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
        return s;
    };
    // The compact dates serve file names only: "2003-07-01" becomes "20030701" there, while the
    // DATE keyword keeps the text as given.
    const std::string date_compact_start = remove_dashes(args.start_date);
    const std::string date_compact_end = remove_dashes(args.end_date);

    // Everything is checked and composed before the folder is made.
    require_plain("experiment", args.experiment);
    require_plain("start_date", args.start_date);
    require_plain("end_date", args.end_date);
    require_plain("output_dir", args.output_dir);
    // These values only matter once a file name is built from them, so an empty selection is
    // accepted even with the experiment or dates left blank.
    if (!selected.empty()) {
        require_component("experiment", args.experiment);
        require_component("start_date", date_compact_start);
        require_component("end_date", date_compact_end);
        // The target path is written between double quotes in the request, and a quote inside it
        // would end the path early.
        if (folder.find('"') != std::string::npos || args.experiment.find('"') != std::string::npos ||
            date_compact_start.find('"') != std::string::npos || date_compact_end.find('"') != std::string::npos) {
            throw ValueError(fmt::format("The request target must not hold a double quote: {}", py_repr(folder)));
        }
    }

    std::vector<std::pair<fs::path, std::string>> requests;
    for (const auto& var : selected) {
        require_component("var_id", var->var_id);
        require_plain("var_id", var->var_id);
        require_plain("param", var->param);
        if (var->var_id.find('"') != std::string::npos) {
            throw ValueError(fmt::format("The request target must not hold a double quote: {}", py_repr(var->var_id)));
        }

        // Later assignments win: defaults, then workflow, then command line. The map is copied
        // anew for each variable because STEP is set in it according to that variable's level.
        StringMap params = mars_defaults;
        for (const auto& [k, v] : workflow) params[k] = v;
        for (const auto& [k, v] : cmdline) params[k] = v;
        // Only a STEP from the command line outranks the key for the level. With STEP=0 and
        // STEP_PL=0/to/21/by/6 in the defaults, a pressure-level variable gets 0/to/21/by/6 and a
        // surface variable without STEP_SFC gets 0.
        if (!cmdline.contains("STEP")) {
            const std::string step_key = "STEP_" + py_upper(var->levtype);
            if (auto it = params.find(step_key); it != params.end()) {
                // The explicit copy is needed: params["STEP"] may insert, and if that moves the
                // stored elements, a reference to the old value would dangle before it is
                // assigned.
                params["STEP"] = std::string(it->second);
            } else if (!params.contains("STEP")) {
                params["STEP"] = is_level(var->levtype) ? "0/to/21/by/3" : "0";
            }
        }

        std::vector<std::pair<std::string, std::string>> lines;
        // These five lines always open the request. Experiment, level, parameter and dates come
        // from the arguments and the variable; entries with those keywords in the configuration or
        // the overrides have no effect, as skip_params keeps them out further down.
        lines.emplace_back("CLASS", params.contains("CLASS") ? params.at("CLASS") : "rd");
        lines.emplace_back("EXPVER", args.experiment);
        lines.emplace_back("LEVTYPE", var->levtype);
        lines.emplace_back("PARAM", var->param);
        lines.emplace_back("DATE", args.start_date + "/to/" + args.end_date);
        for (const auto& key : mars_param_order) {
            if (skip_params.contains(key)) continue;
            if (key == "LEVELIST") {
                // Surface requests carry no level list, even if one is configured.
                if (var->levtype != "pl" && var->levtype != "ml") continue;
                const std::string specific = var->levtype == "pl" ? "PL_LEVELIST" : "ML_LEVELIST";
                std::string levelist_value;
                // The key for the level type wins by being present, even when it is empty: an
                // empty PL_LEVELIST leaves the keyword out and does not fall back to LEVELIST.
                if (auto it = params.find(specific); it != params.end()) {
                    levelist_value = it->second;
                } else if (auto l = params.find("LEVELIST"); l != params.end()) {
                    levelist_value = l->second;
                }
                if (!levelist_value.empty()) lines.emplace_back("LEVELIST", levelist_value);
                // A level list typed on the command line that a level-type
                // default of the configuration overrides.
                const auto typed = cmdline.find("LEVELIST");
                // Tells the user when a typed list was displaced. With LEVELIST=500 on the command
                // line and PL_LEVELIST=850 in the defaults, a pressure-level request asks for 850
                // and the note says so. No note arises if the level's key was typed too, or if
                // both lists are equal.
                if (typed != cmdline.end() && !typed->second.empty() && !cmdline.contains(specific) &&
                    params.contains(specific) && levelist_value != typed->second) {
                    notes.push_back(fmt::format(
                        "The command line's LEVELIST {} is not requested for {}: the {} {} of the {} takes its "
                        "place and asks for {}; to ask for {}, set {}={} there",
                        typed->second, var->var_id, specific, py_repr(params.at(specific)),
                        workflow.contains(specific) ? "workflow configuration" : "[MARS_DEFAULTS] of the configuration",
                        levelist_value.empty() ? "no LEVELIST" : "LEVELIST " + levelist_value, typed->second, specific,
                        typed->second));
                }
                continue;
            }
            // An empty value drops the keyword, so an override can remove a default by setting it
            // to nothing.
            if (auto it = params.find(key); it != params.end() && !it->second.empty()) {
                lines.emplace_back(key, it->second);
            }
        }
        std::vector<std::pair<std::string, std::string>> further;
        for (const auto& [k, v] : params) {
            // Gathers the keywords the fixed order does not know, which lets a configuration pass
            // extra ones through. They are sorted so that the text does not depend on the order in
            // which the maps were filled.
            if (v.empty() || skip_params.contains(k) ||
                std::find(mars_param_order.begin(), mars_param_order.end(), k) != mars_param_order.end()) {
                continue;
            }
            further.emplace_back(k, v);
        }
        std::sort(further.begin(), further.end());
        lines.insert(lines.end(), further.begin(), further.end());
        // Done on the finished list, so keys and values from the configuration and both override
        // maps are covered by one check.
        for (const auto& [k, v] : lines) {
            require_plain("request keyword", k);
            require_plain("request value", v);
        }

        // For experiment ab12, July 2003 and sfc_O3 the request file is mars_ab12_sfc_O3.req and
        // its target is ab12_20030701-20030731_sfc_O3.grb. The dates are not in the request's own
        // name, so a run for other dates in the same folder replaces it.
        const std::string file_name = "mars_" + args.experiment + "_" + var->var_id + ".req";
        const std::string output_filename =
            args.experiment + "_" + date_compact_start + "-" + date_compact_end + "_" + var->var_id + ".grb";

        std::string text = "# MARS Request for " + var->var_id + "\n";
        text += "# Generated by ZEM Variable Registry Parser\n#\n";
        text += "# Experiment: " + args.experiment + "\n";
        text += "# Date range: " + args.start_date + " to " + args.end_date + "\n";
        text += "# Override priority: Command Line > Workflow > Defaults\n#\n";
        if (const auto& def = var->_var_def) {
            const std::string description_text =
                !var->description.empty() ? var->description : definition_description(*def);
            text += "# Variable Mapping Information:\n";
            text += "#   Display Name:    " + comment_text(var->myvar) + "\n";
            text += "#   NetCDF Name:     " + comment_text(def->netcdf_name) + "\n";
            // Shows the definition's code, which can differ in form from the PARAM line below;
            // that one holds var->param, for instance a number typed in a rename pair.
            text += "#   GRIB Parameter:  " + comment_text(param_of(*def, "N/A")) + "\n";
            text += "#   Unit:            " + comment_text(def->unit) + "\n";
            text += "#   Level Type:      " + comment_text(def->levtype) + "\n";
            text += "#   Source Type:     " + comment_text(def->source_type) + "\n";
            text += "#   Data Source:     " + comment_text(def->data_source) + "\n";
            if (!description_text.empty()) text += "#   Description:     " + comment_text(description_text) + "\n";
            text += "#\n";
        } else {
            text += "# Variable: " + var->var_id + " (" + comment_text(var->description) + ")\n#\n";
        }
        text += "RETRIEVE,\n";
        // Each keyword line ends in a comma that continues the request; TARGET is written last and
        // without one, which closes it. Anything added must go before TARGET.
        for (const auto& [k, v] : lines) text += "  " + ljust(k, 10) + "= " + v + ",\n";
        text += "  TARGET    = \"" + folder + "/" + output_filename + "\"\n";
        requests.emplace_back(fs::path(folder) / file_name, std::move(text));
    }

    return {std::move(requests), std::move(notes)};
}

// ---------------------------------------------------------------------------
// Command line

int run_var_registry(int argc, char** argv, std::ostream& out, std::ostream& err) {
    static const char* const epilog =
        "Examples:\n"
        "  # List all variables\n"
        "  zem-var-registry --list --config ~/zem/config/zem.conf\n"
        "  \n"
        "  # List all groups\n"
        "  zem-var-registry --list-groups --config ~/zem/config/zem.conf\n"
        "  \n"
        "  # Export variables for bash\n"
        "  zem-var-registry --export-vars --config ~/zem/config/zem.conf\n"
        "  \n"
        "  # Export filtered variables\n"
        "  zem-var-registry --export-vars --vars=sfc_O3,sfc_NO2\n"
        "  \n"
        "  # Export a group\n"
        "  zem-var-registry --export-vars --vars=@EAC5_SFC\n"
        "  \n"
        "  # Generate MARS requests\n"
        "  zem-var-registry --generate-mars --output-dir=./requests\n";
    argparse::Parser parser("zem-var-registry", "ZEM Variable Registry Parser", epilog);
    parser.add_version();
    parser.add_option({"--config"}, "Path to zem.conf (defaults to ~/zem/config/zem.conf)");
    parser.add_option({"--vars"}, "Comma-separated variable list or @GROUP_NAME");
    parser.add_flag({"--list"}, "List all variables");
    parser.add_flag({"--list-groups"}, "List all variable groups");
    parser.add_flag({"--export-vars"}, "Export variables as shell-sourceable format");
    parser.add_flag({"--generate-mars"}, "Generate MARS request files");
    parser.add_option({"--output-dir"}, "Output directory for MARS requests");

    // Skips the program name, and also copes with an argc of 0, where there is none to skip.
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const auto parsed = parser.parse(args, out, err);
    // A status set by the parser means the run is already decided, so the configuration is not
    // read.
    if (parsed.exit_status) return *parsed.exit_status;
    const Value& a = parsed.values;
    auto text = [&](const char* key) -> std::optional<std::string> {
        return a[key].is_string() ? std::optional<std::string>(a[key].get<std::string>()) : std::nullopt;
    };

    // Warnings of the selection go to the error stream as bare messages.
    log::ConsoleScope console(err, log::Level::warning, "%(message)s");
    const auto config = text("config");
    const std::string config_path = config && !config->empty() ? *config : expanduser("~/zem/config/zem.conf");
    // Held in an optional so that construction can have its own error message, while the object
    // outlives that try block.
    std::optional<VariableRegistry> registry;
    try {
        // No workflow file is passed, so the tool shows the main configuration alone. Registry
        // lines that do not resolve are reported on `err` and do not stop the run.
        registry.emplace(config_path, std::nullopt, err);
    } catch (const std::exception& e) {
        err << "ERROR: Failed to parse config: " << e.what() << "\n";
        return 1;
    }
    const auto vars = text("vars");
    try {
        // If several action flags are given, only the first in this order runs: list, list groups,
        // export, generate.
        if (a["list"] == true) {
            out << registry->list_variables(vars) << "\n";
        } else if (a["list_groups"] == true) {
            out << registry->list_groups() << "\n";
        } else if (a["export_vars"] == true) {
            out << registry->export_shell_format(vars) << "\n";
        } else if (a["generate_mars"] == true) {
            const auto output_dir = text("output_dir");
            if (!output_dir || output_dir->empty()) {
                err << "ERROR: --output-dir required for --generate-mars\n";
                return 1;
            }
            // Experiment, dates and overrides are not options of this tool, so they keep the
            // defaults of the argument struct.
            const auto paths = registry->generate_mars_requests({.output_dir = *output_dir, .var_filter = vars});
            out << "Generated " << paths.size() << " MARS request files in " << *output_dir << "\n";
            for (const auto& p : paths) out << "  " << p.string() << "\n";
        } else {
            // No action was chosen: the help goes to `out`, but the status is 1, so a calling
            // script does not take it for a successful run.
            out << parser.format_help();
            return 1;
        }
    } catch (const std::exception& e) {
        err << trace_text(e) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace zem::var_registry
