// Variable strings: "user_var|model_var[,op,val]|obs_var[,op,val][|unit_to[,unitFAC]]".
#include <cerrno>
#include <cstdlib>
#include <cmath>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"
#include "zem/support/style_internal.hpp"

namespace zem::style {

namespace detail {

// Breaks a variable string into its parts, either as bare names or as a Value object that also
// holds operators, factors and the target unit. Both routes start by cutting the text at '|' and
// each field at ','; a text without '|' yields no fields, which the callers take as the sign of a
// plain name. Single entries are then read through spec_item, where an absent field and a blank
// item look the same. The route to bare names ignores surplus or incomplete items, while
// parse_variable_spec_extended rejects them with ValueError.
std::vector<std::vector<std::string>> split_spec_fields(std::string_view spec) {
    std::vector<std::vector<std::string>> fields;
    if (spec.find('|') == std::string_view::npos) return fields;
    for (const auto& part : py_split(spec, "|")) {
        std::vector<std::string> items;
        for (const auto& item : py_split(part, ",")) items.push_back(py_strip(item));
        fields.push_back(std::move(items));
    }
    return fields;
}

std::optional<std::string> spec_item(const std::vector<std::vector<std::string>>& fields,
                                     std::size_t field, std::size_t item) {
    // The bounds tests must come before the indexing; they let callers ask for field 3 of a
    // two-field string.
    if (field >= fields.size() || item >= fields[field].size() || fields[field][item].empty()) {
        return std::nullopt;
    }
    return fields[field][item];
}

SpecNames spec_names(const std::string& spec) {
    SpecNames names;
    const auto fields = split_spec_fields(spec);
    if (fields.empty()) {
        // Without '|' the whole text, commas included, serves as all three names.
        names.user = names.model = names.obs = spec;
        return names;
    }
    names.full = true;
    names.user = spec_item(fields, 0, 0);
    names.model = spec_item(fields, 1, 0);
    names.obs = spec_item(fields, 2, 0);
    names.target = spec_item(fields, 3, 0);
    if (names.target) {
        // In any letter case these words mean no target unit here; parse_variable_spec_extended
        // keeps them as written.
        const std::string t = py_lower(*names.target);
        if (t == "n/a" || t == "none" || t == "-") names.target.reset();
    }
    return names;
}

}  // namespace detail

std::string extract_var_from_spec(const std::string& spec) {
    const auto names = detail::spec_names(spec);
    if (!names.full) return spec;
    // The first name present wins, so "|O3|ozone" gives "O3"; when all three are blank the spec
    // itself is returned.
    for (const auto* name : {&names.user, &names.model, &names.obs}) {
        if (*name) return **name;
    }
    return spec;
}

namespace {

double parse_factor(const std::string& text, const std::string& spec) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so a stale ERANGE would reject a
    // good number.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // A value that is not a finite number cannot give finite values.
    if (text.empty() || end != begin + text.size() || errno == ERANGE || !std::isfinite(v)) {
        throw ValueError(fmt::format("Invalid factor '{}' in variable string '{}'", text, spec));
    }
    return v;
}

// "name[,op,val]": the name, the operator (null) and the factor (1.0).
void parse_operand_field(const std::vector<std::vector<std::string>>& fields, std::size_t field,
                         const std::string& spec, const char* name_key, const char* op_key,
                         const char* fac_key, Value& out) {
    // A missing field counts as size 0 and passes, ending as a null name, a null operator and
    // factor 1.0.
    const auto size = field < fields.size() ? fields[field].size() : 0;
    if (size == 2 || size > 3) {
        throw ValueError(fmt::format(
            "Invalid variable string '{}': '{}' must be a name, optionally followed by ',op,value'",
            spec, join(fields[field], ",")));
    }
    const auto name = detail::spec_item(fields, field, 0);
    const auto op = detail::spec_item(fields, field, 1);
    const auto fac = detail::spec_item(fields, field, 2);
    // The count alone does not settle this: "O3,*," has three items, but the last is blank.
    if (op.has_value() != fac.has_value()) {
        throw ValueError(fmt::format(
            "Invalid variable string '{}': an operator needs a value and a value an operator", spec));
    }
    const double factor = fac ? parse_factor(*fac, spec) : 1.0;
    // Only division is refused a zero; "O3,*,0" passes.
    if (op && factor == 0.0) {
        const std::string name_of_op = py_lower(py_strip(*op));
        if (name_of_op == "/" || name_of_op == "div" || name_of_op == "divide") {
            throw ValueError(fmt::format(
                "Invalid variable string '{}': '{}' divides by 0, which gives no finite value", spec,
                join(fields[field], ",")));
        }
    }
    out[name_key] = name ? Value(*name) : Value();
    out[op_key] = op ? Value(*op) : Value();
    out[fac_key] = factor;
}

}  // namespace

Value parse_variable_spec_extended(const std::string& spec) {
    Value out = Value::object();
    const auto fields = detail::split_spec_fields(spec);
    if (fields.empty()) {
        // Sets the same keys as the full form, so callers can read either result alike.
        out["user_var"] = spec;
        out["model_var"] = spec;
        out["obs_var"] = spec;
        out["target_unit"] = nullptr;
        out["model_op"] = nullptr;
        out["model_fac"] = 1.0;
        out["obs_op"] = nullptr;
        out["obs_fac"] = 1.0;
        out["unit_fac"] = 1.0;
        return out;
    }
    if (fields.size() > 4) {
        throw ValueError(fmt::format(
            "Invalid variable string '{}': at most four fields separated by '|' are allowed", spec));
    }
    if (fields[0].size() > 1) {
        throw ValueError(fmt::format(
            "Invalid variable string '{}': the user variable takes no operator", spec));
    }
    if (fields.size() > 3 && fields[3].size() > 2) {
        throw ValueError(fmt::format(
            "Invalid variable string '{}': the unit field is 'unit' or 'unit,factor'", spec));
    }
    const auto user = detail::spec_item(fields, 0, 0);
    out["user_var"] = user ? Value(*user) : Value();
    Value model = Value::object();
    Value obs = Value::object();
    // For "O3|O3,*,2|o3|ppb,1000" the model gets "*" and 2.0, the observation a null operator and
    // 1.0, and the unit "ppb" with 1000.
    parse_operand_field(fields, 1, spec, "model_var", "model_op", "model_fac", model);
    parse_operand_field(fields, 2, spec, "obs_var", "obs_op", "obs_fac", obs);
    const auto unit = detail::spec_item(fields, 3, 0);
    const auto unit_fac = detail::spec_item(fields, 3, 1);
    out["model_var"] = model["model_var"];
    out["obs_var"] = obs["obs_var"];
    out["target_unit"] = unit ? Value(*unit) : Value();
    out["model_op"] = model["model_op"];
    out["model_fac"] = model["model_fac"];
    out["obs_op"] = obs["obs_op"];
    out["obs_fac"] = obs["obs_fac"];
    out["unit_fac"] = unit_fac ? parse_factor(*unit_fac, spec) : 1.0;
    return out;
}

}  // namespace zem::style
