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

std::string get_transformed_unit_label(const std::string& original_unit, const std::string& op, double factor,
                                       const std::optional<std::string>& /*variable_spec*/) {
    const char symbol = operation_symbol(op);
    if (is_identity(symbol, factor)) return original_unit;
    return fmt::format("{}{}{:g}", original_unit, symbol, factor);
}

}  // namespace zem::utils
