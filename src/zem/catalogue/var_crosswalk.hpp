#pragma once
// The catalogue of variables: one object gathers, under a tool home, the
// table registry, the model-name table, the model parameter tables (loaded
// on first use, with their fallback chains), the observation network tables
// and a master index from lower-cased variable id to definition. It resolves
// what users type for archive requests, maps a variable between an
// observation network and a model, answers searches and exports what it
// holds. One shared catalogue serves a process (get_var_crosswalk_manager);
// it is used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"
#include "zem/catalogue/param_tables.hpp"

namespace zem::var_crosswalk {

// The record and table types of the parameter tables, offered here too.
using param_tables::IFSCompoAERTable;
using param_tables::IFSCompoHAMM7Table;
using param_tables::IFSParameterTable;
using param_tables::normalize_variable_name;
using param_tables::ObservationTable;
using param_tables::ParameterTable;
using param_tables::ParameterTablePtr;
using param_tables::VariableDefinition;
using param_tables::VariableDefinitionPtr;

using ObservationTablePtr = std::shared_ptr<ObservationTable>;

// One line of the table registry, blanks around the cells removed.
struct RegistryEntry {
    std::string file;                     // relative to the model folder
    std::string class_name;               // the registry's "class": the table reader
    std::optional<std::string> fallback;  // none for an empty cell
    std::string description;

    bool operator==(const RegistryEntry&) const = default;
};

class VarCrosswalkManager {
public:
    // `zem_home`: none or empty -> ~/zem. `config_overrides`: null or an
    // object keyed by variable id (TypeError naming `config_overrides`
    // otherwise). Reads the registry, the model-name table and the
    // observation tables; no model table is read here.
    explicit VarCrosswalkManager(std::optional<std::filesystem::path> zem_home = std::nullopt,
                                 const Value& config_overrides = nullptr);

    VarCrosswalkManager(const VarCrosswalkManager&) = delete;
    VarCrosswalkManager& operator=(const VarCrosswalkManager&) = delete;

    std::filesystem::path zem_home;
    Value config_overrides;  // always an object
    tsl::ordered_map<std::string, ParameterTablePtr> model_tables;
    tsl::ordered_map<std::string, ObservationTablePtr> obs_tables;
    // Model name -> table key; an empty key counts as none ("ifs").
    tsl::ordered_map<std::string, std::string> model_name_to_table;
    tsl::ordered_map<std::string, RegistryEntry> table_registry;
    tsl::ordered_map<std::string, VariableDefinitionPtr> _master_index;
    // Usage records, read by the exports (kept sorted).
    std::set<std::string> _used_variables;
    std::set<std::string> _loaded_obs_tables;
    std::set<std::string> _loaded_model_tables;
    std::filesystem::path tables_dir;
    std::filesystem::path model_dir;
    std::filesystem::path obs_dir;
    bool _obs_tables_fully_loaded = false;

    // Observation table by a loosely written network name ("Brazil INMET"),
    // loaded from the observation folder when not held yet; null when none.
    ObservationTablePtr _load_obs_table_on_demand(const std::string& table_name);
    void _load_table_registry(const std::filesystem::path& model_dir);
    void _load_model_name_mapping(const std::filesystem::path& model_dir);
    // The registered table of `table_key`, loaded (with its fallback chain)
    // and indexed on first use; null when it cannot be had.
    ParameterTablePtr _load_table_by_key(const std::string& table_key);
    void _ensure_ghost_tables(const std::filesystem::path& obs_dir);
    void _load_obs_tables(const std::filesystem::path& obs_dir);
    void _index_table(const ParameterTable& table, bool priority = false);
    void _apply_config_overrides();

    // The definition behind "O3", "pl:O3", "sfc_PM2.5" or a GRIB code, with
    // the request's level type; null (and a warning) when nothing matches.
    VariableDefinitionPtr resolve_variable_for_mars(const std::string& user_input,
                                                    const std::string& levtype_default = "sfc");
    // The same search without the warning.
    VariableDefinitionPtr find_for_mars(const std::string& user_input, const std::string& levtype_default = "sfc");
    std::pair<std::string, std::string> _parse_user_input(const std::string& user_input,
                                                          const std::string& levtype_default);

    // {"user_var", "model_var", "obs_var", "unit_to"} of a variable string.
    Value parse_variable_spec(const std::string& variable_spec) const;
    std::optional<std::string> extract_model_var(const std::string& variable_spec) const;

    // One CSV row per mapping (model_var, obs_var, unit_model, unit_obs,
    // unit_to, match_type, obs_dataset, model_name); the folder is created.
    // `mappings_used` must be an object (TypeError otherwise).
    void save_mapping_documentation(const Value& mappings_used, const std::filesystem::path& output_file);

    std::string get_model_table_name(const std::string& model_name);

    // Name, unit, level type and coordinate names of `variable` in the
    // source `data_type` (a model type or an observation network type).
    Value get_var_crosswalk(const std::string& variable, const std::string& data_type,
                            const std::optional<std::string>& region = std::nullopt,
                            const std::optional<std::string>& model_name = std::nullopt);

    // The table's own list; an empty list when `source` names no table.
    const std::vector<VariableDefinitionPtr>& get_all_variables_for_source(const std::string& source);
    std::vector<VariableDefinitionPtr> search_variables(const std::string& pattern,
                                                        const std::optional<std::string>& source_filter = std::nullopt);
    std::vector<VariableDefinitionPtr> search_variables_exact(
        const std::string& pattern, const std::optional<std::string>& source_filter = std::nullopt);

    void export_metadata_json(const std::filesystem::path& output_path,
                              const std::optional<std::vector<std::string>>& variables = std::nullopt,
                              bool only_used = true);

    // "model:<key>" and "obs:<network>" -> number of definitions.
    tsl::ordered_map<std::string, std::size_t> list_available_sources() const;

private:
    std::vector<ParameterTable*> search_tables(const std::optional<std::string>& source_filter);
    VariableDefinitionPtr find_by_normalized_name(const std::string& normalized);

    // Bumped on every change of the master index; the index of normalised
    // names is rebuilt when it is stale.
    std::uint64_t index_version_ = 0;
    std::uint64_t normalized_version_ = ~std::uint64_t{0};
    tsl::ordered_map<std::string, VariableDefinitionPtr> normalized_index_;
};

// The written forms of one GRIB code: the code, and for "a.b" (two runs of
// decimal digits) also a*1000+b, b*1000+a and the digits without the dot.
std::set<std::string> _grib_candidates(const std::string& gp);

// The process's catalogue: built by the first call (or by every call with
// `force_reload`) from that call's arguments, then handed out unchanged.
std::shared_ptr<VarCrosswalkManager> get_var_crosswalk_manager(
    std::optional<std::filesystem::path> zem_home = std::nullopt, const Value& config_overrides = nullptr,
    bool force_reload = false);

// The self-test program: builds a catalogue on ~/zem and prints sources,
// resolutions, mappings and an "ozone" search on `out`; log lines on `err`.
int run_var_crosswalk(int argc, char** argv, std::ostream& out, std::ostream& err);

namespace testing {
// Forgets the shared catalogue.
void reset_global_manager();
// The shared catalogue, or null when none was built.
std::shared_ptr<VarCrosswalkManager> global_manager();
}  // namespace testing

}  // namespace zem::var_crosswalk
