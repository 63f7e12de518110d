// Plot helpers: image resolution, unit display texts, the spatial
// selection method.
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/regex.hpp"
#include "zem/base/text.hpp"
#include "zem/support/style.hpp"
#include "zem/support/style_detail.hpp"

namespace zem::style {

std::optional<int> get_plot_dpi(const Value* config, const std::string& fmt) {
    if (config && !get(*config, "dpi").is_null()) {
        const double dpi = get_double(*config, "dpi", 0.0);
        if (!(dpi > 0) || !std::isfinite(dpi)) {
            throw ValueError(fmt::format("Invalid dpi {}: must be a positive number", py_repr(get(*config, "dpi"))));
        }
        return static_cast<int>(std::lround(dpi));
    }
    std::string f = py_lower(py_strip(fmt));
    if (f.starts_with(".")) f.erase(0, 1);
    if (f == "png" || f == "jpg" || f == "jpeg") return 300;
    return std::nullopt;
}

namespace {

std::string superscript(long exponent) {
    static const char* const digits[] = {"⁰", "¹", "²", "³", "⁴", "⁵", "⁶", "⁷", "⁸", "⁹"};
    const std::string text = std::to_string(exponent);
    std::string out;
    for (char c : text) out += c == '-' ? "⁻" : digits[c - '0'];
    return out;
}

// Superscript characters written in a unit text, back to plain ones.
std::string plain_exponents(std::string s) {
    static const std::pair<const char*, const char*> table[] = {
        {"⁻", "-"}, {"⁰", "0"}, {"¹", "1"}, {"²", "2"}, {"³", "3"}, {"⁴", "4"},
        {"⁵", "5"}, {"⁶", "6"}, {"⁷", "7"}, {"⁸", "8"}, {"⁹", "9"}, {"**", "^"}};
    for (const auto& [from, to] : table) {
        for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos)) {
            s.replace(pos, std::string_view(from).size(), to);
        }
    }
    return s;
}

// Unit symbols that take an exponent ("m3", "s-1"); other words ("ppb",
// "ppb-5" from a transformed label) are left as they are.
bool takes_exponent(const std::string& base) {
    static const std::set<std::string> symbols = {
        "m", "cm", "mm", "km", "um", "nm", "s", "h", "min", "d", "g", "kg", "mg", "ug", "ng",
        "mol", "mmol", "umol", "nmol", "Pa", "hPa", "K", "L", "l", "W", "J", "N", "molec",
        "molecules", "DU", "sr"};
    return symbols.count(base) > 0;
}

// "u" as the micro prefix of a unit symbol, and the Greek mu, become "µ".
std::string micro(const std::string& base) {
    std::string b = base;
    if (b.starts_with("μ")) b.replace(0, std::string_view("μ").size(), "u");
    if (b.starts_with("µ")) b.replace(0, std::string_view("µ").size(), "u");
    static const std::set<std::string> micro_units = {"ug", "um", "umol", "us", "uL", "ul", "uW", "uPa"};
    if (micro_units.count(b)) return "µ" + b.substr(1);
    return base;
}

}  // namespace

std::string format_unit_scientific(const std::optional<std::string>& unit) {
    if (!unit) return "";
    const std::string text = py_strip(*unit);
    if (text.empty()) return "";
    static const Regex celsius(R"(^(degC|deg_C|°C|celsius|Celsius|degree_Celsius|degrees_C|c)$)");
    if (celsius.fullmatch(text)) return "°C";

    static const Regex term(R"(^((?:[A-Za-z%°]|µ|μ)+?)\^?(-?[0-9]+)?$)");
    static const Regex number(R"(^(?:10\^([+-]?[0-9]+)|1(?:\.0*)?[eE]([+-]?[0-9]+)|[0-9]*\.?[0-9]+)$)");
    const std::string s = plain_exponents(text);
    std::vector<std::string> out;
    int sign = 1;
    std::string token;
    auto flush = [&]() -> bool {
        if (token.empty()) return true;
        const std::string t = token;
        token.clear();
        const int this_sign = sign;
        sign = 1;
        if (out.empty()) {
            if (const auto m = number.fullmatch(t)) {
                const auto& exp = m->groups[1] ? m->groups[1] : m->groups[2];
                out.push_back(exp ? "10" + superscript(std::stol(*exp)) : t);
                return true;
            }
        }
        const auto m = term.fullmatch(t);
        if (!m) return false;
        const std::string base = m->str(1);
        long exponent = 1;
        if (m->groups[2]) {
            if (!takes_exponent(base)) return false;
            exponent = std::stol(*m->groups[2]);
        }
        exponent *= this_sign;
        out.push_back(micro(base) + (exponent == 1 ? "" : superscript(exponent)));
        return true;
    };
    for (char c : s) {
        if (c == ' ' || c == '*' || c == '.' || c == '/') {
            // "." and "*" only separate terms when they are not part of a number.
            if (c == '.' && !token.empty() && std::isdigit(static_cast<unsigned char>(token.back()))) {
                token += c;
                continue;
            }
            if (!flush()) return text;
            if (c == '/') {
                if (out.empty()) return text;
                sign = -1;
            }
            continue;
        }
        token += c;
    }
    if (!flush() || out.empty() || sign == -1) return text;
    return join(out, " ");
}

Value get_interpolation_method(const Value* config, const std::string& method_type) {
    const std::string key = method_type + "_interp_method";
    std::string method = "nearest";
    if (config) {
        const Value v = get(*config, key);
        if (!v.is_null()) method = py_lower(py_strip(get_string(*config, key)));
    }
    if (method == "linear") {
        return Value{{"operation", "interp"}, {"method", "linear"}, {"kwargs", Value::object()}};
    }
    if (method != "nearest") {
        detail::warn_once(fmt::format("Unknown {} interpolation method '{}'; using 'nearest'", method_type, method));
    }
    return Value{{"operation", "sel"}, {"method", "nearest"}, {"kwargs", Value::object()}};
}

}  // namespace zem::style
