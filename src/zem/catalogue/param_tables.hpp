#pragma once
// Parameter tables: the variable definition record, the table base with its
// lookup indices and searches, the readers of the model parameter database,
// the composition aerosol tables and the observation network tables, and
// the cached table factory.
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "zem/base/config.hpp"

namespace zem::param_tables {

struct VariableDefinition_args {
    std::string var_id;
    std::string display_name;
    std::optional<std::string> grib_param = std::nullopt;
    std::optional<std::string> netcdf_name = std::nullopt;
    std::string unit = "unknown";
    std::string levtype = "sfc";
    std::string source_type = "model";
    std::string data_source = "unknown";
    std::optional<std::string> native_name = std::nullopt;
    Value coordinates = Value::object();  // role ("time", "lat", "lon", "lev") -> name
    std::string long_description = "";
    std::optional<std::string> table_file = std::nullopt;
    Value metadata = Value::object();
};

// One variable as a table describes it. Construction trims `var_id` and
// `unit`, writes micro signs in `unit` as "u" and derives `netcdf_name`
// from `var_id` when none is given ("sfc_O3" -> "O3"). Fields may be
// changed afterwards; nothing is normalised again.
struct VariableDefinition {
    explicit VariableDefinition(VariableDefinition_args args);

    std::string var_id;
    std::string display_name;
    std::optional<std::string> grib_param;
    std::string netcdf_name;
    std::string unit;
    std::string levtype;
    std::string source_type;
    std::string data_source;
    std::optional<std::string> native_name;
    Value coordinates;
    std::string long_description;
    std::optional<std::string> table_file;
    Value metadata;

    // The thirteen fields by name, in field order (none as null).
    Value to_dict() const;
    // "VariableDefinition(var_id='sfc_O3', display_name=..., ...)".
    std::string str() const;

    bool operator==(const VariableDefinition&) const = default;
};

using VariableDefinitionPtr = std::shared_ptr<VariableDefinition>;

// The comparison key of a variable name: lower case, subscript digits 2-4
// as plain digits, every "p" as ".", surrounding white space removed
// ("PM2p5" and "PM2.5" both give ".m2.5").
std::string normalize_variable_name(std::string_view name);

// Base of every parameter table: the file, the kind's label, the
// definitions in file order and three lookup indices. Definitions are
// shared with whoever looks them up.
class ParameterTable {
public:
    // Builds the table: a missing file gives one warning and an empty table;
    // an existing file is read by load() and indexed. The base cannot read
    // any file: for an existing one its load() throws NotImplementedError.
    explicit ParameterTable(std::filesystem::path table_path, std::string table_type = "generic");
    virtual ~ParameterTable() = default;
    ParameterTable(const ParameterTable&) = delete;
    ParameterTable& operator=(const ParameterTable&) = delete;

    std::filesystem::path table_path;
    std::string table_type;
    std::vector<VariableDefinitionPtr> variables;
    tsl::ordered_map<std::string, VariableDefinitionPtr> _index_by_name;
    tsl::ordered_map<std::string, VariableDefinitionPtr> _index_by_grib;
    tsl::ordered_map<std::string, std::vector<VariableDefinitionPtr>> _index_by_varname;

    // Appends the file's definitions to `variables`.
    virtual void load();
    // Rebuilds the three indices from `variables`.
    void _build_indices();

    // By lower-cased identifier; null when absent (names are not trimmed).
    VariableDefinitionPtr get_by_name(std::string_view name) const;
    // By GRIB code exactly as stored; null when absent.
    VariableDefinitionPtr get_by_grib(std::string_view grib_code) const;
    // Every definition whose NetCDF name (else identifier) matches, any case.
    std::vector<VariableDefinitionPtr> search_by_varname(std::string_view varname) const;
    // Definitions whose identifier, display name, description or GRIB code
    // contains `pattern` (any case), in table order, each once.
    std::vector<VariableDefinitionPtr> search_fuzzy(std::string_view pattern) const;

protected:
    // For the table kinds: sets the fields only; the kind's constructor
    // calls _construct() once its own fields are set, so that its load()
    // is the one that runs.
    struct deferred_t {};
    ParameterTable(deferred_t, std::filesystem::path table_path, std::string table_type);
    void _construct();
    // The last component of `table_path`.
    std::string table_file_name() const;
};

// The parameter database (";"-separated: Name, Short name, Units, ID).
class IFSParameterTable : public ParameterTable {
public:
    explicit IFSParameterTable(std::filesystem::path table_path);
    void load() override;
};

// The HAMM7 aerosol bin table (","-separated, trimmed headers and values).
class IFSCompoHAMM7Table : public ParameterTable {
public:
    explicit IFSCompoHAMM7Table(std::filesystem::path table_path);
    void load() override;
};

// The AER aerosol type table (","-separated, exact headers).
class IFSCompoAERTable : public ParameterTable {
public:
    explicit IFSCompoAERTable(std::filesystem::path table_path);
    void load() override;
};

// The variable table of one observation network ("#" comment lines).
class ObservationTable : public ParameterTable {
public:
    ObservationTable(std::filesystem::path table_path, std::string network_name);
    void load() override;

    std::string network_name;
};

using ParameterTablePtr = std::shared_ptr<ParameterTable>;

// The table of `table_path`, of the kind `table_type` names ("auto": chosen
// from the file name). The last 32 tables made are kept and handed out
// again for the same two texts.
ParameterTablePtr load_table(const std::string& table_path, const std::string& table_type = "auto");

// The self-test program: reads the parameter database and the HAMM7 table
// of the user's tool home and prints what it found. Log lines go to `err`.
int run_param_tables(int argc, char** argv, std::ostream& out, std::ostream& err);

namespace testing {
void reset_table_cache();
}

}  // namespace zem::param_tables
