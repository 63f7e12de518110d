// Arithmetic transformations of values and the unit labels that go with them.
#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/support/utils.hpp"

namespace zem::utils {

namespace {

// The symbol of an operation name ("*", "/", "+", "-"), any letter case and
// surrounding blanks allowed; ValueError for anything else.
char operation_symbol(const std::string& op) {
    const std::string name = py_lower(py_strip(op));
    if (name == "*" || name == "mul" || name == "multiply") return '*';
    if (name == "/" || name == "div" || name == "divide") return '/';
    if (name == "+" || name == "add") return '+';
    if (name == "-" || name == "sub" || name == "subtract") return '-';
    throw ValueError(fmt::format("Unknown operation {} (expected '*', '/', '+' or '-')", py_repr(op)));
}

bool is_identity(char symbol, double factor) {
    return ((symbol == '*' || symbol == '/') && factor == 1.0) || ((symbol == '+' || symbol == '-') && factor == 0.0);
}

}  // namespace

Variable apply_data_transformation(const Variable& var, const std::string& op, double factor) {
    const char symbol = operation_symbol(op);
    std::vector<double> values = var.to_doubles();
    for (double& x : values) {
        switch (symbol) {
            case '*': x *= factor; break;
            case '/': x /= factor; break;
            case '+': x += factor; break;
            default: x -= factor; break;
        }
    }
    Variable out = var;
    out.set_data(std::move(values));
    // The stored form of the old values (packing, integer type) no longer fits.
    for (const char* key : {"dtype", "scale_factor", "add_offset"}) out.encoding.erase(key);
    return out;
}

std::string get_transformed_unit_label(const std::string& original_unit, const std::string& op, double factor,
                                       const std::optional<std::string>& /*variable_spec*/) {
    const char symbol = operation_symbol(op);
    if (is_identity(symbol, factor)) return original_unit;
    // After "-" a whole number would read as a power ("ppb-5" is ppb to the
    // power -5): it is written with its point ("ppb-5.0").
    std::string number = fmt::format("{:g}", factor);
    if (symbol == '-' && number.find_first_of(".e") == std::string::npos) number += ".0";
    return fmt::format("{}{}{}", original_unit, symbol, number);
}

}  // namespace zem::utils
