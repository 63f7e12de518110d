// Plot helpers: image resolution, unit display texts, the spatial
// selection method.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/regex.hpp"
#include "zem/base/text.hpp"
#include "zem/data/coordinates.hpp"
#include "zem/data/grid_lines.hpp"
#include "zem/support/style.hpp"
#include "zem/support/style_internal.hpp"

namespace zem::style {

// Small helpers for charts and for the choice of a vertical level, which keep no state here beyond
// constant tables and patterns. Image resolution, unit texts, interpolation choice and axis ticks
// stand on their own. The level functions work together: level_coordinate and level_asked check
// the data and the request, level_target brings the request into the coordinate's unit, and
// get_surface_level_index turns it into a position. level_outside_warning calls that last
// function, so its message names the level that is read.
std::optional<int> get_plot_dpi(const Value* config, const std::string& fmt) {
    if (config && !get(*config, "dpi").is_null()) {
        const double dpi = get_double(*config, "dpi", 0.0);
        if (!(dpi > 0) || !std::isfinite(dpi)) {
            throw ValueError(fmt::format("Invalid dpi {}: must be a positive number", py_repr(get(*config, "dpi"))));
        }
        return static_cast<int>(std::lround(dpi));
    }
    std::string f = py_lower(py_strip(fmt));
    // Accepts a file extension as well as a format name: ".PNG" and "png" both give 300. Other
    // formats get no resolution.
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
    // The Greek mu and the micro sign are different characters that look alike. Both become "u"
    // first, so one table decides; a text that is not in the table comes back unchanged, with the
    // character it had.
    if (b.starts_with("μ")) b.replace(0, std::string_view("μ").size(), "u");
    if (b.starts_with("µ")) b.replace(0, std::string_view("µ").size(), "u");
    static const std::set<std::string> micro_units = {"ug", "um", "umol", "us", "uL", "ul", "uW", "uPa"};
    if (micro_units.count(b)) return "µ" + b.substr(1);
    return base;
}

}  // namespace

// Splits the text into terms, moves slashes into the sign of the exponent and joins the terms with
// spaces. "ug/m3" gives "µg m⁻³" and "kg/m2/s" gives "kg m⁻² s⁻¹". It is all or nothing: as soon
// as one term cannot be read, the stripped text is returned as it was written. Missing or blank
// input gives an empty text.
std::string format_unit_scientific(const std::optional<std::string>& unit) {
    if (!unit) return "";
    const std::string text = py_strip(*unit);
    if (text.empty()) return "";
    static const Regex celsius(R"(^(degC|deg_C|°C|celsius|Celsius|degree_Celsius|degrees_C|c)$)");
    if (celsius.fullmatch(text)) return "°C";

    static const Regex term(R"(^((?:[A-Za-z%°]|µ|μ)+?)\^?(-?[0-9]+)?$)");
    static const Regex number(R"(^(?:10\^([+-]?[0-9]+)|1(?:\.0*)?[eE]([+-]?[0-9]+)|[0-9]*\.?[0-9]+)$)");
    // Has to run before the split below: "m**2" must become "m^2" while the stars are still
    // together, as a single "*" separates terms.
    const std::string s = plain_exponents(text);
    std::vector<std::string> out;
    int sign = 1;
    std::string token;
    // Finishes the current token, and reports false when it cannot be read. An empty token is
    // accepted, so neighbouring separators as in "kg / m3" do no harm, and the sign is kept for
    // the next real term.
    auto flush = [&]() -> bool {
        if (token.empty()) return true;
        const std::string t = token;
        token.clear();
        const int this_sign = sign;
        // A slash applies to one term only, so the sign goes back to plus at once: in "W/m2 s" the
        // s stays positive.
        sign = 1;
        // A number is accepted only as the first term, as a scale factor. "1e-3" becomes "10⁻³",
        // while "1" matches without an exponent group and is kept as written.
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
    // A sign still at -1 means that the text ended in a slash with no term after it.
    if (!flush() || out.empty() || sign == -1) return text;
    return join(out, " ");
}

// Describes the selection as data: "interp" with "linear", or "sel" with "nearest". Nearest is the
// default and also the answer for an unknown name, which is logged once and does not raise an
// error.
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
        log::warning_once(fmt::format("Unknown {} interpolation method '{}'; using 'nearest'", method_type, method));
    }
    return Value{{"operation", "sel"}, {"method", "nearest"}, {"kwargs", Value::object()}};
}

namespace {

// Finite range of values; none when there is no finite value.
std::optional<std::pair<double, double>> finite_range(std::span<const double> values) {
    std::optional<std::pair<double, double>> r;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        if (!r) r = {v, v};
        r->first = std::min(r->first, v);
        r->second = std::max(r->second, v);
    }
    return r;
}

// Multiples of `step` inside [lo, hi]; none when there would be more than
// an axis can show (counted, so that values too large to step through
// still end the count).
std::vector<double> multiples(double lo, double hi, double step) {
    constexpr double kMostTicks = 1000;
    std::vector<double> out;
    // The small allowance keeps a bound that rounding has pushed just off a multiple. For 32.5 to
    // 61 in steps of 10, the first factor is 4 and the last 6, which gives 40, 50 and 60.
    const double first = std::ceil(lo / step - 1e-9), last = std::floor(hi / step + 1e-9);
    // Tested on the doubles before the cast below, as casting a value too large for long is
    // undefined. The negated form also ends here when the difference is not a number.
    if (!(last - first < kMostTicks)) return out;
    for (long k = 0; k <= static_cast<long>(last - first); ++k) out.push_back((first + static_cast<double>(k)) * step);
    return out;
}

std::string degree_label(double v, const char* negative, const char* positive) {
    // Zero has no hemisphere letter. Negative zero, which ceil gives for a small negative bound,
    // compares equal to 0 and lands here too.
    if (v == 0) return "0°";
    return fmt::format("{:g}°{}", std::abs(v), v < 0 ? negative : positive);
}

}  // namespace

void configure_cross_section_ticks(const configure_cross_section_ticks_args& args) {
    std::vector<double> x_ticks, y_ticks;
    if (const auto r = finite_range(args.coord_values); r && (args.coord_type == "lat" || args.coord_type == "lon")) {
        // From coarse to fine, stopping at the first step with at least three ticks; otherwise the
        // ticks of the last step stand. For 12 to 48, the step 30 gives only 30, and 10 gives 20,
        // 30 and 40.
        for (double step : {30.0, 10.0, 5.0}) {
            x_ticks = multiples(r->first, r->second, step);
            if (x_ticks.size() >= 3) break;
        }
        std::vector<std::string> labels;
        for (double t : x_ticks) {
            labels.push_back(args.coord_type == "lat" ? degree_label(t, "S", "N") : degree_label(t, "W", "E"));
        }
        args.ax.set_xticks(x_ticks, labels);
    }
    if (const auto r = finite_range(args.levels)) {
        std::vector<std::string> labels;
        if (args.level_type == "plev") {
            for (double p : {1000.0, 850.0, 700.0, 500.0, 300.0, 200.0, 100.0, 50.0, 10.0}) {
                // Only fixed values inside the range are kept: levels from 950 to 250 give 850,
                // 700, 500 and 300.
                if (p >= r->first && p <= r->second) y_ticks.push_back(p);
            }
        } else if (args.level_type == "height") {
            // a few round heights, whatever the span
            for (double step : {5000.0, 2000.0, 1000.0, 500.0, 200.0, 100.0, 50.0, 20.0, 10.0, 5.0, 2.0, 1.0}) {
                y_ticks = multiples(r->first, r->second, step);
                if (y_ticks.size() >= 3) break;
            }
        } else {
            // Levels 1 to 8 have no multiple of 10 and one of 5, so the step 2 is taken: 2, 4, 6
            // and 8.
            for (double step : {10.0, 5.0, 2.0, 1.0}) {
                y_ticks = multiples(r->first, r->second, step);
                if (y_ticks.size() >= 3) break;
            }
        }
        for (double t : y_ticks) labels.push_back(fmt::format("{:g}", t));
        if (!y_ticks.empty()) args.ax.set_yticks(y_ticks, labels);
    }
    if (args.debug) {
        zem::log::debug("Cross-section ticks: {} {} ticks, {} {} ticks", x_ticks.size(), args.coord_type,
                        y_ticks.size(), args.level_type);
    }
}

namespace {

// The level coordinate along `level_dim` (its positions when it has no
// values of its own), checked to hold numbers.
Variable level_coordinate(const Dataset& ds, const std::string& level_dim) {
    if (!ds.has_dim(level_dim) && !ds.contains(level_dim)) {
        throw ValueError(fmt::format("Level dimension '{}' not found in the dataset", level_dim));
    }
    Variable coord = ds.has_dim(level_dim) ? ds.index(level_dim) : ds[level_dim];
    if (!coord.is_numeric()) {
        throw ValueError(fmt::format("Level coordinate '{}' does not hold numbers", level_dim));
    }
    return coord;
}

// The level asked for: none for the surface.
std::optional<double> level_asked(const Value& user_level) {
    if (user_level.is_number()) return user_level.get<double>();
    if (user_level.is_string()) {
        const std::string text = py_strip(user_level.get<std::string>());
        const std::string lower = py_lower(text);
        if (lower == "surface" || lower == "sfc") return std::nullopt;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text has to be a finite number: "500" is accepted, but strtod stops early in
        // "500hPa" and the end check refuses it.
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v)) {
            throw ValueError(fmt::format("Invalid level {}: expected a number, 'surface' or 'sfc'",
                                         py_repr(user_level)));
        }
        return v;
    }
    if (!user_level.is_null()) {
        throw ValueError(fmt::format("Invalid level {}: expected a number, 'surface' or 'sfc'", py_repr(user_level)));
    }
    return std::nullopt;
}

// The level asked for in the coordinate's own unit: for pressures in Pa
// (data::level_kind: a unit that says Pa, or values above 10000 without
// one), a level up to 1100 is hPa.
double level_target(const Dataset& ds, const std::string& level_dim, double wanted) {
    const data::FieldCoordinates kind = data::level_kind(ds, level_dim);
    const bool pascal = !kind.model_levels && kind.pressure_in_pa;
    // With a coordinate in Pa, 850 becomes 85000 while 50000 is kept. Model level numbers are not
    // scaled.
    return pascal && wanted <= 1100 ? wanted * 100.0 : wanted;
}

}  // namespace

// Gives a text only when the level read differs from the one asked for, and none for the surface.
// With levels 1000, 850 and 500, asking for 700 reports that 850 is read although 700 lies inside
// the range; asking for 1050 reports that it lies outside and that 1000 is read.
std::optional<std::string> level_outside_warning(const Dataset& ds, const std::string& level_dim,
                                                 const Value& user_level) {
    const std::optional<double> wanted = level_asked(user_level);
    // A level dimension without values takes positions, which are checked.
    if (!wanted || !ds.contains(level_dim)) return std::nullopt;
    const Variable coord = level_coordinate(ds, level_dim);
    const std::vector<double> levels = coord.to_doubles();
    const auto range = finite_range(levels);
    if (!range) return std::nullopt;
    const double target = level_target(ds, level_dim, *wanted);
    const auto taken = static_cast<std::size_t>(get_surface_level_index(ds, level_dim, user_level));
    if (levels[taken] == target) return std::nullopt;
    const std::string units = get_string(coord.attrs, "units");
    const std::string unit = units.empty() ? "" : " " + units;
    if (target >= range->first && target <= range->second) {
        std::vector<std::string> held;
        for (const double l : levels) {
            if (std::isfinite(l)) held.push_back(fmt::format("{:g}", l));
        }
        return fmt::format("model_level {} is not one of the levels of '{}' ({}{}): the nearest level, {:g}{}, is "
                           "read in its place",
                           py_str(user_level), level_dim, join(held, ", "), unit, levels[taken], unit);
    }
    return fmt::format("model_level {} lies outside the levels of '{}' ({:g}{} to {:g}{}): the nearest level, {:g}{}, "
                       "is read in its place",
                       py_str(user_level), level_dim, range->first, unit, range->second, unit, levels[taken], unit);
}

// Picks the position of the level to read: the surface when none is asked for, otherwise the
// nearest level. Throws when the coordinate holds no finite value or the request is invalid.
std::int64_t get_surface_level_index(const Dataset& ds, const std::string& level_dim, const Value& user_level,
                                     bool debug) {
    const Variable coord = level_coordinate(ds, level_dim);
    std::vector<double> levels = coord.to_doubles();
    const auto range = finite_range(levels);
    if (!range) throw ValueError(fmt::format("Level coordinate '{}' has no values", level_dim));

    // The level asked for: none for the surface.
    const std::optional<double> wanted = level_asked(user_level);

    // A level dimension without values of its own ("plev" with no
    // coordinate) is counted by position: a level asked for must be one of
    // its positions, as a pressure or level number cannot be matched there.
    const bool by_position = ds.has_dim(level_dim) && !ds.contains(level_dim);
    // With five positions, the whole numbers 0 to 4 pass; 2.5 and 500 are refused.
    if (wanted && by_position &&
        !(*wanted >= 0 && *wanted < static_cast<double>(levels.size()) && *wanted == std::floor(*wanted))) {
        throw ValueError(fmt::format("Level {} cannot be found along '{}': the dimension has no coordinate values, so "
                                     "a level is given by its position (0 to {}) or as 'surface'",
                                     py_repr(user_level), level_dim, levels.size() - 1));
    }
    std::size_t best = 0;
    if (!wanted) {
        best = data::surface_position(data::level_kind(ds, level_dim), levels);
    } else {
        // The nearest level; of two as near by the levels' grid-line
        // tolerance (a level asked for halfway between two), the one
        // nearer the surface, whichever order the file stores them in.
        const double target = level_target(ds, level_dim, *wanted);
        const double tolerance = data::grid_line_tolerance(levels);
        double best_distance = std::numeric_limits<double>::infinity();
        // A first pass finds the smallest distance; the second can then accept each level that is
        // as near within the tolerance. A NaN level fails both comparisons and is passed over.
        for (const double l : levels) best_distance = std::min(best_distance, std::abs(l - target));
        const double surface = levels[data::surface_position(data::level_kind(ds, level_dim), levels)];
        std::optional<std::size_t> taken;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (!(std::abs(levels[i] - target) <= best_distance + tolerance)) continue;
            // Among equally near levels the one closer to the surface wins. For 950 between 1000
            // and 900, with the surface at 1000, 1000 is taken in either storage order. The
            // tolerance also stops rounding noise from replacing a level already taken.
            if (!taken || std::abs(levels[i] - surface) < std::abs(levels[*taken] - surface) - tolerance) taken = i;
        }
        best = taken.value_or(0);
    }
    if (debug) {
        zem::log::debug("Level index along '{}': {} (value {}, asked for {})", level_dim, best, py_str(levels[best]),
                        wanted ? py_str(*wanted) : std::string("the surface"));
    }
    return static_cast<std::int64_t>(best);
}

}  // namespace zem::style
