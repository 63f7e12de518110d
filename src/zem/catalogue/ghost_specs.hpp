#pragma once
// Observation tables of the GHOST networks, generated from the species
// definitions of the GHOST standards file. The file is read as plain text
// and scanned; nothing of the GHOST software is run or loaded.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"

namespace zem::ghost_specs {

// GHOST networks in generation order, with the key of a species record
// that holds each network's own name for the species.
extern const std::vector<std::pair<std::string, std::string>> networks;

// The species of a standards file as an ordered object: species name ->
// record (key -> text, or array of texts). A missing file gives an empty
// object and a warning; a file that cannot be read or is not UTF-8 throws.
Value parse_ghost_standards_file(const std::filesystem::path& ghost_standards_path);

// The species map of a standards text (what parse_ghost_standards_file
// scans once the file is read).
Value parse_ghost_standards_text(std::string_view text);

// The name zem lists a GHOST species under: "NO3-" -> "NO3_ion",
// "PM10_PM10_X" -> "PM10_X"; `matrix` does not change the result.
std::string map_ghost_to_zem_variable(const std::string& ghost_species, const std::string& matrix);

// Writes "ghost_<network_name>_variables.csv" in `output_dir` from the
// species that have a name in the network; none (and no file) when no
// species does. The table is written to a temporary file and renamed, so a
// failure leaves no partial table.
std::optional<std::filesystem::path> generate_ghost_network_table(const Value& species_dict,
                                                                   const std::string& network_name,
                                                                   const std::string& network_mapping_key,
                                                                   const std::filesystem::path& output_dir);

// Parses "processing_modules/GHOST_standards.py" of the GHOST software once
// and writes the table of every network; the paths written, in network
// order. The networks whose table failed (each logged) are added to
// `failed` when it is given.
std::vector<std::filesystem::path> generate_all_ghost_tables(const std::filesystem::path& ghost_software_dir,
                                                             const std::filesystem::path& output_dir,
                                                             std::vector<std::string>* failed = nullptr);

// Finds the GHOST software (when not given) under the user's home or next
// to the tool home and writes the tables into the home's observation table
// folder. True when at least one table was written; never throws for a
// failed generation. The networks whose table failed are added to `failed`
// when it is given.
bool integrate_ghost_with_zem(const std::filesystem::path& zem_home,
                              const std::optional<std::filesystem::path>& ghost_software_dir = std::nullopt,
                              std::vector<std::string>* failed = nullptr);

// The generator program: optional tool home as first argument; "-h" or
// "--help" prints the usage and returns 0.
int run_ghost_specs(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace zem::ghost_specs
