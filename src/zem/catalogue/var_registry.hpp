#pragma once
// The variable registry: the variables, groups and archive request defaults
// of a tool home's variable configuration (zem.conf, overridden by the
// sections of a workflow configuration), the selection language ("O3,NH3",
// "pl:O3,go3", "O3,203.210;NH3,19.217", "@GROUP"), listings, one archive
// (MARS) request file per variable and a bash-sourceable export.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/catalogue/var_crosswalk.hpp"

namespace zem::var_registry {

using var_crosswalk::get_var_crosswalk_manager;
using var_crosswalk::VarCrosswalkManager;
using var_crosswalk::VariableDefinition;
using var_crosswalk::VariableDefinitionPtr;

using StringMap = tsl::ordered_map<std::string, std::string>;

// One retrievable variable. ":" in the identifier becomes "_"; the level
// type and the name without it come from the identifier alone
// ("pl_O3" -> "pl", "O3"; anything else -> "sfc" and the whole identifier).
class Variable {
public:
    Variable(std::string var_id, std::string param, std::string description = "",
             VariableDefinitionPtr var_def = nullptr);

    std::string var_id;
    std::string param;
    std::string description;
    VariableDefinitionPtr _var_def;  // null: configured without a catalogue match
    std::string levtype;
    std::string myvar;

    // "Variable(pl_O3: go3)".
    std::string repr() const;
};

using VariablePtr = std::shared_ptr<Variable>;

// A variable as the launcher hands it to its workflow, one line of
// ZEM_A1_MARS_VAR_INFO: the identifier, the name, the NetCDF name, the GRIB
// code ("N/A" for none), the unit, the level type, the data source (the
// catalogue's; "unknown" without a definition) and the description, joined
// by "|". ValueError when one of the fields but the description holds "|"
// or a line break, which would end the field or the line (the
// description's are made spaces).
std::string workflow_variable_line(const Variable& v);

// The variables as the launcher hands them to its workflow in its
// environment: `lines`, the value of ZEM_A1_MARS_VAR_INFO (the
// workflow_variable_line of each, one a line), and `ids`, that of
// ZEM_MARS_VARIABLES_DETAIL and ZEM_VARIABLES (the identifiers, ", "
// between). ValueError when a line is refused, or when a value would not fit
// in the workflow's environment (workflow_config::environment_value).
struct WorkflowVariables {
    std::string lines;
    std::string ids;
};
WorkflowVariables workflow_variables(const std::vector<VariablePtr>& variables);

struct generate_mars_requests_args {
    std::string output_dir;
    std::optional<std::string> var_filter = std::nullopt;
    std::optional<StringMap> workflow_overrides = std::nullopt;
    std::optional<StringMap> cmdline_overrides = std::nullopt;
    std::string experiment = "EXP";
    std::string start_date = "SDATE";
    std::string end_date = "EDATE";
};

// A line of a configuration as the registry reads it: stripped, with the
// section it stands in ("VARIABLE_REGISTRY", "VARIABLE_GROUPS",
// "MARS_DEFAULTS"; empty outside them). A header line has an empty `line`.
struct SectionLine {
    std::string section;
    std::string line;
};

// Every line of `text` that is not empty and no "#" comment, by the one
// reading of a configuration's sections that the registry, the launcher and
// the validation share: a section runs from its header to the next line
// beginning with "[" or holding an END OF ... marker (neither of which is
// its own), wherever it stands; whatever stands outside the sections (the
// shell part of a workflow configuration, however it ends) is none of them.
std::vector<SectionLine> configuration_lines(const std::string& text);

// A group or defaults line as the registry reads it: the name before its
// first "=", stripped, and the value after it, cut before its first "#"
// and stripped; none for a line without "=", which the registry ignores.
std::optional<std::pair<std::string, std::string>> keyword_line(const std::string& line);

// A [VARIABLE_REGISTRY] line as the registry reads it: cut at every ",",
// each field stripped; the first the identifier (":" made "_"), the second
// the name or GRIB code the catalogue is asked for (none on a line of one
// field, whose identifier is asked instead), the third the description, cut
// before its first "#"; further fields are none of it. Nothing else in the
// line has a meaning of its own ("%", "=", ";", ":" after the first field,
// the case of the letters).
struct RegistryLine {
    std::string var_spec;
    std::optional<std::string> lookup;
    std::string description;
};
RegistryLine registry_line(const std::string& line);

// The request files of a selection as they are to be written: each file's
// path and text, and the selection's surprises for a request, one line each.
struct MarsRequests {
    std::vector<std::pair<std::filesystem::path, std::string>> requests;
    std::vector<std::string> notes;
};

// Keywords of a request body, in order, and those never copied from the
// merged keyword map.
extern const std::vector<std::string> mars_param_order;
extern const std::set<std::string> skip_params;

class VariableRegistry {
public:
    // Reads `config_file` (FileNotFoundError "Config file not found: ..."
    // when missing), then the workflow configuration when given and present.
    // The shared catalogue is obtained first, with the home two folders above
    // `config_file`. Entries the catalogue cannot resolve are reported on
    // `warnings`.
    explicit VariableRegistry(const std::string& config_file,
                              const std::optional<std::string>& workflow_config_file = std::nullopt,
                              std::ostream& warnings = std::cerr);

    std::filesystem::path config_file;
    std::optional<std::filesystem::path> workflow_config_file;
    std::vector<VariablePtr> variables;
    tsl::ordered_map<std::string, std::vector<std::string>> groups;
    StringMap mars_defaults;
    std::shared_ptr<VarCrosswalkManager> manager;

    void _parse_config();
    void _parse_config_file(const std::filesystem::path& config_path, bool is_override = false);
    // The variable a registry line configures: with a lookup the catalogue
    // knows, the identifier on the level type of the definition found (unless
    // it names its own) and the definition's GRIB code; with one it does
    // not know, the identifier and the lookup as written, without a
    // definition; a line of one field is the catalogue's variable of that
    // name, and null when the catalogue has none (the registry drops it).
    VariablePtr registry_variable(const RegistryLine& entry) const;

    // The selection's variables, groups expanded, first occurrence of each
    // var_id kept; empty for no selection. ValueError for an unknown group.
    // In a comma list two names that name two variables are two items,
    // never a rename pair (_names_two_variables).
    std::vector<VariablePtr> get_variables(const std::optional<std::string>& var_filter = std::nullopt);
    // get_variables, or ValueError naming every item (and group member) of
    // the selection that resolves to no variable: what is asked for is
    // resolved whole or not at all.
    std::vector<VariablePtr> require_variables(const std::optional<std::string>& var_filter);
    std::vector<std::string> _smart_split_variables(const std::string& var_filter) const;
    // The selection that the elements of a workflow's MARS_RETRIEVALS make,
    // as the launcher requests it: each element read as a list of its own
    // (_smart_split_variables: two names of two variables are two items, a
    // rename pair one), no two elements ever one pair; the items joined by
    // ";" (a lone item that holds a comma is followed by one, so that it
    // stays the one item it is). "" when no element names anything.
    std::string selection_of_elements(const std::vector<std::string>& elements) const;
    bool _is_lookup_name(const std::string& token, const std::optional<std::string>& next_token = std::nullopt) const;
    // Whether `display` and `lookup`, a name of a list and the name after
    // it, name two variables: each names one of its own (a configured
    // variable, else the catalogue's definition) and their GRIB codes are
    // not one code (a variable without a code is no other). Such names are
    // two items of the list wherever a list is read, never a rename pair;
    // a GRIB code as `lookup` is a rename meant as such.
    bool _names_two_variables(const std::string& display, const std::string& lookup) const;
    VariablePtr _resolve_variable(const std::string& var_spec);
    // The configured ([VARIABLE_REGISTRY]) variable that `var_spec` names
    // (by identifier, level type and name, or surface name); null for none.
    VariablePtr _configured_variable(const std::string& var_spec) const;
    std::vector<VariablePtr> _get_group(const std::string& group_name);

    std::string list_groups() const;
    // The selection (every item resolved, as require_variables) as bash arrays.
    std::string export_shell_format(const std::optional<std::string>& var_filter = std::nullopt);
    // One request file per selected variable (every item resolved, as
    // require_variables); the paths written. Names that
    // become file names must be single path components and no written value
    // may hold a control character (ValueError before anything is created).
    std::vector<std::filesystem::path> generate_mars_requests(const generate_mars_requests_args& args);
    // What generate_mars_requests writes, checked and composed as it is,
    // without writing anything; the same errors.
    MarsRequests compose_mars_requests(const generate_mars_requests_args& args);
    std::string list_variables(const std::optional<std::string>& var_filter = std::nullopt);

private:
    // get_variables; with `notes`, the selection's surprises for a request
    // (a variable without a GRIB code), one line each.
    // `strict`: require_variables.
    std::vector<VariablePtr> select(const std::optional<std::string>& var_filter, std::vector<std::string>* notes,
                                    bool strict);
    // _get_group; the members that resolve to nothing added to `unresolved`.
    std::vector<VariablePtr> expand_group(const std::string& group_name, std::vector<std::string>* unresolved);
    // The GRIB code of the variable `name` names on its own (configured,
    // else the catalogue's; "" for none); no value when it names none.
    std::optional<std::string> own_code(const std::string& name) const;
    std::string no_code_note(const std::string& typed, const Variable& v);

    std::ostream* warnings_;
    StringMap group_texts_;  // group name -> its member list as written
};

// The registry command-line tool.
int run_var_registry(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zem::var_registry
