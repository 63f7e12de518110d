#pragma once
// Internals shared by the style units (variable strings, the quantity
// table, the warning log). Not part of the interface.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem::style::detail {

// The fields of a variable string split at "|", each split at "," with its
// items trimmed. Empty for a plain name (a text without "|").
std::vector<std::vector<std::string>> split_spec_fields(std::string_view spec);

// Item `item` of field `field`, none when missing or empty.
std::optional<std::string> spec_item(const std::vector<std::vector<std::string>>& fields,
                                     std::size_t field, std::size_t item);

// The names in a variable string, leniently read (extra fields and items
// ignored). A plain name fills user, model and obs with the text unchanged.
struct SpecNames {
    std::optional<std::string> user;
    std::optional<std::string> model;
    std::optional<std::string> obs;
    std::optional<std::string> target;  // none for "n/a", "none" or "-"
    bool full = false;                  // the text held "|"
};
SpecNames spec_names(const std::string& spec);

// A physical quantity that the tables know, under its canonical name.
struct Quantity {
    const char* name;          // canonical user name ("O3", "PM25", "T2M")
    double molar_mass;         // g/mol; 0 for aerosols and non-gases
    std::vector<const char*> aliases;  // lower-case spellings besides the name
};

// The quantity a variable name stands for (case-insensitive; names, aliases,
// the GHOST "sconc" prefix); nullptr when unknown.
const Quantity* find_quantity(std::string_view name);

}  // namespace zem::style::detail
