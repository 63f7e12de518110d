// The "validate" subcommand: checks a variable or workflow configuration as
// the launcher reads it (the shell part by bash, the sections and groups as
// the variable registry reads them) against the catalogue and prints a
// report.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <tsl/ordered_map.h>

#include "zem/base/errors.hpp"
#include "zem/base/paths.hpp"
#include "zem/base/text.hpp"
#include "zem/data/csv.hpp"
#include "zem/catalogue/var_crosswalk.hpp"
#include "zem/catalogue/var_registry.hpp"
#include "zem/catalogue/workflow_config.hpp"
#include "zem/catalogue/zem_vars.hpp"

namespace zem::zem_vars {

const std::vector<std::string> valid_mars_params = {
    "class",       "expver",      "stream",       "type",      "levtype",   "grid",          "area",
    "format",      "target",      "step",         "time",      "level",     "date",          "levelist",
    "param",       "expect",      "database",     "dataset",   "number",    "quantile",      "iteration",
    "frequency",   "direction",   "product",      "section",   "channel",   "ident",         "instrument",
    "obstype",     "reportype",   "origin",       "obsgroup",  "platform",  "reference",     "fcmonth",
    "fcperiod",    "hdate",       "method",       "system",    "accuracy",  "bitmap",        "frame",
    "gaussian",    "intgrid",     "interpolation", "packing",  "padding",   "resol",         "rotation",
    "specification", "style",     "truncation",   "pl_levelist", "ml_levelist", "sfc_levelist", "step_sfc",
    "step_pl",     "step_ml",     "pl_step",      "ml_step",   "sfc_step"};

namespace {

namespace fs = std::filesystem;

const char* const kCheck = "✓";
const char* const kCross = "✗";
const char* const kWarn = "⚠";

// The file's text, read as UTF-8.
// The file's bytes as the registry reads them: a description or a comment
// in another encoding than UTF-8 is no fault of the configuration.
std::string read_configuration(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw RuntimeError("Is a directory: " + py_repr(path.string()));
    return csv::read_text_file(path);
}

// A line of a section: whether the registry reads it (a line after the end
// of its section is not read, though it stands there).
struct SectionEntry {
    std::string line;
    bool read = true;
};

// The sections as the variable registry reads them (the launcher's reading:
// var_registry::configuration_lines): the lines of the registry, of the
// groups and of the defaults, each checked as the registry reads it; and
// whether a shell part stands before them (a workflow configuration). A
// line after the end of a section, which the registry does not read, stays
// with the section it ends, so that the checks can say it is not read.
struct Sections {
    bool shell_part = false;
    bool has_registry = false, has_groups = false, has_defaults = false;
    std::vector<SectionEntry> registry, groups, defaults;
};

Sections configuration_sections(const std::string& raw) {
    Sections out;
    auto add = [&](const std::string& section, const std::string& line, bool read) {
        if (section == "VARIABLE_REGISTRY") {
            out.registry.push_back({line, read});
        } else if (section == "VARIABLE_GROUPS") {
            out.groups.push_back({line, read});
        } else if (section == "MARS_DEFAULTS") {
            out.defaults.push_back({line, read});
        }
    };
    std::optional<std::string> last;  // the section a line outside them follows
    for (const auto& [section, line] : var_registry::configuration_lines(raw)) {
        if (section.empty()) {
            if (!last) {
                if (line[0] != ';') out.shell_part = true;  // ";" begins a comment line of a variable configuration
            } else if (line[0] == '[') {
                last = "";  // a section of no reader
            } else if (!last->empty()) {
                add(*last, line, false);
            }
            continue;
        }
        last = section;
        out.has_registry = out.has_registry || section == "VARIABLE_REGISTRY";
        out.has_groups = out.has_groups || section == "VARIABLE_GROUPS";
        out.has_defaults = out.has_defaults || section == "MARS_DEFAULTS";
        if (!line.empty()) add(section, line, true);  // else a header
    }
    return out;
}

// What the launcher reads a file as, by where it stands (zem_wrapper.cpp: a
// tool home's config/zem.conf for the variable registry, and
// config/workflows/<name>/zem_<name>.conf for each workflow): a workflow's
// configuration, which bash sources whatever stands before its sections
// (comments alone, or nothing); the variable configuration, whose sections
// alone are read (bash never reads it, so nothing before them fails); or
// neither, a file of the user's own, read by what it holds.
enum class Place { workflow, variables, other };

// The place a path names, by its folders and name alone.
Place place_named(const fs::path& full) {
    const fs::path folder = full.parent_path();
    if (folder.parent_path().filename() == "workflows" && full.filename() == "zem_" + folder.filename().string() + ".conf") {
        return Place::workflow;
    }
    if (folder.filename() == "config" && full.filename() == "zem.conf") return Place::variables;
    return Place::other;
}

// The place of `path`: the one its name gives, else the one the links it
// goes through lead to, else the place in the tool home `home` (the
// launcher's) that is the same file (a workflow's folder, or the
// workflows' folder, that is a link to where the file is).
Place launcher_place(const fs::path& path, const fs::path& home) {
    std::error_code ec;
    if (const Place p = place_named(fs::absolute(path, ec).lexically_normal()); !ec && p != Place::other) return p;
    if (const fs::path real = fs::canonical(path, ec); !ec) {
        if (const Place p = place_named(real); p != Place::other) return p;
    }
    const auto same = [&](const fs::path& place) {
        std::error_code same_error;
        return fs::equivalent(path, place, same_error) && !same_error;
    };
    const fs::path config = home / "config";
    if (same(config / "zem.conf")) return Place::variables;
    for (fs::directory_iterator it(config / "workflows", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (same(it->path() / ("zem_" + name + ".conf"))) return Place::workflow;
    }
    return Place::other;
}

// Whether a request for `a`'s identifier takes the variable `b` configures.
bool same_variable(const var_registry::Variable& a, const var_registry::Variable& b) {
    const bool same_definition = a._var_def && b._var_def ? a._var_def->var_id == b._var_def->var_id
                                                          : !a._var_def && !b._var_def;
    return a.var_id == b.var_id && a.param == b.param && a.description == b.description && same_definition;
}

// The bash the launcher reads a workflow configuration with: the active
// environment's own, else the system's.
std::string launcher_bash() {
    const char* venv = std::getenv("VIRTUAL_ENV");
    if (venv && fs::path(venv).is_absolute()) {
        const fs::path bash = fs::path(venv) / "bin" / "bash";
        if (::access(bash.c_str(), X_OK) == 0) return bash.string();
    }
    return "/bin/bash";
}

std::vector<std::string> split_stripped(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    for (const auto& p : py_split(s, sep)) out.push_back(py_strip(p));
    return out;
}

}  // namespace

int cmd_validate(const Value& args, std::ostream& out, std::ostream& err) {
    const std::string config =
        args.is_object() && args.contains("config") && args["config"].is_string() ? args["config"].get<std::string>() : "";
    const fs::path path(expanduser(config));
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        err << "ERROR: Configuration file not found: " << path.string() << "\n";
        return 1;
    }
    out << "Validating configuration: " << path.string() << "\n" << std::string(70, '=') << "\n";

    // The tool home the launcher runs with: its catalogue, the zem.conf
    // that a workflow configuration's sections extend, its places.
    std::error_code self_error;
    const fs::path self = fs::read_symlink("/proc/self/exe", self_error);
    const std::string home = tool_home(self_error ? "" : self.parent_path().string()).first;

    Sections sections;
    try {
        sections = configuration_sections(read_configuration(path));
    } catch (const std::exception& e) {
        out.flush();
        err << "ERROR: Failed to parse configuration file: " << e.what() << "\n";
        return 1;
    }
    // The shell part of a workflow configuration, read by bash as the
    // launcher reads it: what stops the launcher fails here, what bash
    // says while it reads the file is a warning.
    // A file at a workflow's place, or one of the user's own with a shell
    // part, is a workflow configuration: the launcher reads it so.
    const Place place = launcher_place(path, home.empty() ? fs::path(expanduser("~/zem")) : fs::path(home));
    const bool workflow = place == Place::workflow || (place == Place::other && sections.shell_part);
    std::optional<workflow_config::ShellPart> shell_part;
    if (workflow) {
        try {
            shell_part = workflow_config::read_shell_part(path, launcher_bash());
        } catch (const std::exception& e) {
            out.flush();
            err << "ERROR: Failed to read the shell part: " << e.what() << "\n";
            return 1;
        }
    }
    std::shared_ptr<var_crosswalk::VarCrosswalkManager> manager;
    try {
        manager = var_crosswalk::get_var_crosswalk_manager(home.empty() ? std::nullopt : std::optional<fs::path>(home));
    } catch (const std::exception& e) {
        out.flush();
        err << "ERROR: Failed to initialize variable manager: " << e.what() << "\n";
        return 1;
    }

    std::size_t total_vars = 0, valid_vars = 0, invalid_vars = 0;
    std::vector<std::string> errors, warnings;
    if (shell_part) {
        for (const auto& line : shell_part->messages) warnings.push_back("Shell part: " + line);
    }
    // The variable registry as the launcher builds it: a workflow
    // configuration over the variable configuration of the tool home, whose
    // registered names its groups and its selection may name.
    std::optional<var_registry::VariableRegistry> registry;
    std::ostringstream registry_warnings;  // the registry check reports the entries
    auto read_registry = [&]() -> bool {
        if (registry) return true;
        const fs::path home_config = manager->zem_home / "config" / "zem.conf";
        try {
            std::error_code exists_error;
            if (workflow && fs::is_regular_file(home_config, exists_error)) {
                registry.emplace(home_config.string(), path.string(), registry_warnings);
            } else {
                registry.emplace(path.string(), std::nullopt, registry_warnings);
            }
        } catch (const std::exception& e) {
            out.flush();
            err << "ERROR: Failed to parse configuration file: " << e.what() << "\n";
            return false;
        }
        return true;
    };
    const std::string rule(70, '-');

    // A line of a section that the variable registry drops or does not
    // read: a run that asks for what it names is refused (a default not read
    // is left out of every request). In a file of sections alone that is an
    // error; in a workflow configuration, whose shell part says what the
    // launcher requests, it is a warning, and the check of its selection
    // (below) fails what the launcher refuses.
    const bool selection_decides = shell_part.has_value();
    auto lost_line = [&](const std::string& text) -> const char* {
        if (selection_decides) {
            warnings.push_back(text);
            return kWarn;
        }
        errors.push_back(text);
        return kCross;
    };

    if (sections.has_registry) {
        // Each line as the variable registry reads it (var_registry::
        // registry_line, registry_variable): the variable it configures and
        // the name the catalogue is asked for. A lookup the catalogue does
        // not know is requested as written (a warning); a line of one field
        // it does not know is dropped by the registry, and every run that
        // asks for it is refused (see lost_line). A line whose identifier a
        // request finds elsewhere (another line of it, or an entry the
        // identifier names first) is not what its requests carry.
        if (!read_registry()) return 1;
        out << "\nValidating [VARIABLE_REGISTRY]:\n" << rule << "\n";
        for (const auto& entry : sections.registry) {
            ++total_vars;
            const var_registry::RegistryLine fields = var_registry::registry_line(entry.line);
            const std::string& asked = fields.lookup ? *fields.lookup : fields.var_spec;
            if (!entry.read) {
                ++invalid_vars;
                const char* mark = lost_line("'" + entry.line + "': not read by the variable registry (it stands after a "
                                             "line that ends the section)");
                out << "  " << mark << " " << entry.line << " (not read)\n";
                continue;
            }
            var_registry::VariablePtr v;
            try {
                v = registry->registry_variable(fields);
            } catch (const std::exception& e) {
                ++invalid_vars;
                const char* mark = lost_line("'" + entry.line + "': " + e.what());
                out << "  " << mark << " " << entry.line << " (ERROR: " << e.what() << ")\n";
                continue;
            }
            if (!v) {
                ++invalid_vars;
                const char* mark =
                    lost_line("'" + entry.line + "': Could not resolve '" + asked + "': the variable registry drops the line");
                out << "  " << mark << " " << entry.line << " (NOT FOUND)\n";
                continue;
            }
            ++valid_vars;
            if (const auto& def = v->_var_def) {
                out << "  " << kCheck << " " << v->var_id << ": " << asked << " -> " << def->netcdf_name
                    << " (GRIB: " << py_str(def->grib_param) << ")\n";
            } else {
                warnings.push_back(v->var_id + ": '" + asked + "' is not in the catalogue: its requests ask for PARAM = " +
                                   v->param + " as written");
                out << "  " << kWarn << " " << v->var_id << ": " << asked << " (not in the catalogue: PARAM = " << v->param
                    << ")\n";
            }
            const auto requested = registry->_configured_variable(v->var_id);
            if (!requested || !same_variable(*requested, *v)) {
                const std::string instead =
                    requested ? requested->var_id + ", PARAM = " + requested->param : std::string("nothing");
                warnings.push_back("'" + entry.line + "': a request for " + v->var_id + " takes another entry (" +
                                   instead + ")");
                out << "    " << kWarn << " not requested: a request for " << v->var_id << " takes " << instead << "\n";
            }
        }
    }

    if (sections.has_groups) {
        // The groups as the variable registry reads them: its lines, its
        // members (two names of two variables are two members, a rename
        // pair stays one) and what each resolves to. A member that resolves
        // to no variable is lost to every run that asks for the group: an
        // error. A group's name is shown in lower case; a later line of the
        // same name replaces the group, as in the registry.
        if (!read_registry()) return 1;
        out << "\nValidating [VARIABLE_GROUPS]:\n" << rule << "\n";
        std::set<std::string> shown;
        for (const auto& entry : sections.groups) {
            const auto keyword = var_registry::keyword_line(entry.line);
            if (!keyword) {
                warnings.push_back("VARIABLE_GROUPS: '" + entry.line + "' holds no '=': the variable registry ignores it");
                out << "  " << kWarn << " " << entry.line << " (no '=': ignored)\n";
                continue;
            }
            const std::string& name = keyword->first;
            const std::string group_name = py_lower(name);
            const auto read = entry.read ? registry->groups.find(name) : registry->groups.end();
            if (read == registry->groups.end()) {
                out << "\n  Group: @" << group_name << " (not read)\n";
                const char* mark = lost_line("@" + group_name + ": not read by the variable registry (it stands after a "
                                             "line that ends the section)");
                out << "    " << mark << " the variable registry does not read this group\n";
                continue;
            }
            if (!shown.insert(name).second) continue;
            std::vector<std::string> members;
            for (const auto& m : read->second) {
                if (!py_strip(m).empty()) members.push_back(m);
            }
            out << "\n  Group: @" << group_name << " (" << members.size() << " variables)\n";
            std::size_t group_valid = 0, group_invalid = 0;
            for (const auto& var : members) {
                const std::vector<std::string> parts = split_stripped(var, ",");
                const std::string& var_spec = parts[0];
                std::optional<std::string> rename_to;
                if (parts.size() >= 2 && !parts[1].empty()) rename_to = parts[1];
                try {
                    const auto v = registry->_resolve_variable(var);
                    if (v && v == registry->_configured_variable(var)) {
                        ++group_valid;
                        out << "    " << kCheck << " " << var_spec << (rename_to ? " -> " + *rename_to : "")
                            << " (defined in VARIABLE_REGISTRY)\n";
                    } else if (v && v->_var_def) {
                        ++group_valid;
                        out << "    " << kCheck << " " << var_spec << " -> " << v->_var_def->netcdf_name
                            << " (GRIB: " << py_str(v->_var_def->grib_param) << ")"
                            << (rename_to ? " (rename: " + var_spec + " -> " + *rename_to + ")" : "") << "\n";
                    } else {
                        ++group_invalid;
                        const char* mark = lost_line("@" + group_name + ": Variable '" + var + "' not found");
                        out << "    " << mark << " " << var << " (NOT FOUND)\n";
                    }
                } catch (const std::exception& e) {
                    ++group_invalid;
                    const char* mark = lost_line("@" + group_name + ": Variable '" + var + "' error: " + e.what());
                    out << "    " << mark << " " << var << " (ERROR: " << e.what() << ")\n";
                }
            }
            if (group_invalid > 0) {
                out << "    Summary: " << group_valid << " valid, " << group_invalid << " issues\n";
            }
        }
    }

    if (sections.has_defaults) {
        // The defaults as the variable registry reads them (its value, which
        // the requests carry, without a comment after it); a keyword is
        // shown in lower case.
        out << "\nValidating [MARS_DEFAULTS]:\n" << rule << "\n";
        for (const auto& entry : sections.defaults) {
            const auto keyword = var_registry::keyword_line(entry.line);
            if (!keyword) {
                warnings.push_back("MARS_DEFAULTS: '" + entry.line + "' holds no '=': the variable registry ignores it");
                out << "  " << kWarn << " " << entry.line << " (no '=': ignored)\n";
                continue;
            }
            const std::string key = py_lower(keyword->first);
            const std::string& value = keyword->second;
            if (!entry.read) {
                const char* mark = lost_line("MARS_DEFAULTS: " + key + " not read by the variable registry (it stands "
                                             "after a line that ends the section)");
                out << "  " << mark << " " << key << " = " << value << " (not read)\n";
            } else if (std::find(valid_mars_params.begin(), valid_mars_params.end(), key) != valid_mars_params.end()) {
                out << "  " << kCheck << " " << key << " = " << value << "\n";
            } else {
                warnings.push_back("MARS_DEFAULTS: Unknown parameter '" + key + "'");
                out << "  " << kWarn << " " << key << " = " << value << " (unknown parameter)\n";
            }
        }
    }

    // The archive keywords the shell part of a workflow whose steps request
    // sets, as the launcher hands them to the workflow
    // (workflow_config::overrides_text).
    const auto& steps = shell_part ? shell_part->steps : std::vector<std::string>{};
    const bool requests = shell_part && std::find(steps.begin(), steps.end(), "A1-MARS") != steps.end();
    if (requests && !shell_part->overrides.empty()) {
        out << "\nValidating the workflow's request keywords:\n" << rule << "\n";
        for (const auto& [key, value] : shell_part->overrides) {
            try {
                workflow_config::overrides_text({{key, value}});
                out << "  " << kCheck << " " << key << " = " << value << "\n";
            } catch (const std::exception& e) {
                errors.push_back(e.what());
                out << "  " << kCross << " " << key << " (ERROR: " << e.what() << ")\n";
            }
        }
    }

    // The selection of a workflow whose steps request it, as the launcher
    // requests it when the command line names none: each element read as
    // a list of its own (VariableRegistry::selection_of_elements),
    // every variable it names resolved. A selection that names nothing
    // (none given, empty elements, variables that are not set) stops the
    // launcher before any request ("No variable to request") unless its
    // command line names the variables (--myvar=), which such a workflow
    // is meant for: a warning.
    if (requests) {
        if (!read_registry()) return 1;
        out << "\nValidating MARS_RETRIEVALS:\n" << rule << "\n";
        for (const auto& item : shell_part->retrievals) {
            try {
                std::vector<std::string> ids;
                const std::string selection = registry->selection_of_elements({item});
                if (selection.empty()) {
                    warnings.push_back("MARS_RETRIEVALS: '" + item + "' names no variable");
                    out << "  " << kWarn << " '" << item << "' (names no variable)\n";
                    continue;
                }
                // The requests as the launcher writes them, and each
                // variable as it hands it to the workflow (what it refuses,
                // a name that is no file name or a field that would end
                // its line, is refused here).
                registry->compose_mars_requests({.output_dir = ".", .var_filter = selection,
                                                 .workflow_overrides = var_registry::StringMap(
                                                     shell_part->overrides.begin(), shell_part->overrides.end())});
                const auto variables = registry->require_variables(selection);
                var_registry::workflow_variables(variables);
                for (const auto& v : variables) ids.push_back(v->var_id + " (GRIB: " + v->param + ")");
                out << "  " << kCheck << " " << item << " -> " << join(ids, ", ") << "\n";
            } catch (const std::exception& e) {
                errors.push_back("MARS_RETRIEVALS: " + std::string(e.what()));
                out << "  " << kCross << " " << item << " (ERROR: " << e.what() << ")\n";
            }
        }
        const std::string selection = registry->selection_of_elements(shell_part->retrievals);
        if (selection.empty()) {
            const std::string nothing = "No variable to request: the launcher runs the workflow only with --myvar=";
            warnings.push_back("MARS_RETRIEVALS: " + nothing);
            out << "  " << kWarn << " " << nothing << "\n";
        } else if (errors.empty()) {
            // The whole selection as the launcher hands it to the workflow.
            try {
                workflow_config::environment_value("ZEM_VARIABLES", selection, "the selection");
                var_registry::workflow_variables(registry->require_variables(selection));
            } catch (const std::exception& e) {
                errors.push_back("MARS_RETRIEVALS: " + std::string(e.what()));
                out << "  " << kCross << " the whole selection (ERROR: " << e.what() << ")\n";
            }
        }
    }

    const std::string double_rule(70, '=');
    out << "\n" << double_rule << "\nVALIDATION SUMMARY\n" << double_rule << "\n";
    if (total_vars > 0) {
        out << "Variables checked: " << total_vars << "\n  Valid: " << valid_vars << "\n  Invalid: " << invalid_vars
            << "\n";
        if (invalid_vars == 0) {
            out << "  Status: " << kCheck << " ALL VARIABLES VALID\n";
        } else {
            out << "  Status: " << (selection_decides ? kWarn : kCross) << " " << invalid_vars
                << (selection_decides ? " NOT REQUESTABLE\n" : " ERRORS FOUND\n");
        }
    }
    auto list = [&](const std::vector<std::string>& items, const char* title, const char* mark, const char* noun) {
        if (items.empty()) return;
        out << "\n" << title << ": " << items.size() << "\n";
        for (std::size_t i = 0; i < items.size() && i < 10; ++i) out << "  " << mark << " " << items[i] << "\n";
        if (items.size() > 10) out << "  ... and " << items.size() - 10 << " more " << noun << "\n";
    };
    list(warnings, "Warnings", kWarn, "warnings");
    list(errors, "Errors", kCross, "errors");
    out << double_rule << "\n";

    if (!errors.empty()) {
        out << "\n" << kCross << " Validation FAILED with " << errors.size() << " error(s)\n";
        return 1;
    }
    if (!warnings.empty()) {
        out << "\n" << kWarn << " Validation completed with " << warnings.size() << " warning(s)\n";
        return 0;
    }
    out << "\n" << kCheck << " Validation PASSED - All checks successful!\n";
    return 0;
}

}  // namespace zem::zem_vars
