/*
 * Keeps one process-wide table of drawing parameters behind a mutex and hands out copies of its
 * values. A fixed list names each parameter with its default and its kind. Setters look the name
 * up there and check the value against the kind before they take the lock, so a refused value
 * leaves the table untouched. Typed readers copy a value under the lock and convert it afterwards.
 * Themes go through the same checked update, while scopes save and put back the whole table.
 */
#include "zem/plot/style.hpp"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::plot {
namespace {

// Selects the test that check_value applies. FontSize and Dpi take either a number or certain
// texts, so a reader of such a parameter has to allow for both forms.
enum class Kind { Number, NonNegative, FontSize, Color, Bool, Text, Dpi, ColorList, LineStyle };

// One row of the fixed list. The default goes into the registry without passing through
// check_value, so a new row must itself give a default that fits its kind.
struct Param {
    std::string name;
    Kind kind;
    Value def;
    std::vector<std::string> choices = {};  // for Kind::Text: allowed values (empty = any)
};

// Built on the first call and constant from then on, so pointers and references to its rows stay
// valid. The order of the rows is the order in which style_param_names lists them.
const std::vector<Param>& params() {
    static const std::vector<Param> table = [] {
        Value cycle = Value::array();
        for (const auto& c : default_cycle()) cycle.push_back(c);
        return std::vector<Param>{
            {"figure.figsize", Kind::Text, Value::array({6.4, 4.8})},
            {"figure.dpi", Kind::Dpi, 100},
            {"figure.facecolor", Kind::Color, "white"},
            {"figure.titlesize", Kind::FontSize, "large"},
            {"figure.titleweight", Kind::Text, "normal", {"normal", "bold"}},
            {"savefig.dpi", Kind::Dpi, "figure"},
            {"savefig.pad_inches", Kind::NonNegative, 0.1},
            {"font.family", Kind::Text, "sans-serif"},
            {"font.size", Kind::NonNegative, 10.0},
            {"text.color", Kind::Color, "black"},
            {"axes.facecolor", Kind::Color, "white"},
            {"axes.edgecolor", Kind::Color, "black"},
            {"axes.linewidth", Kind::NonNegative, 0.8},
            {"axes.titlesize", Kind::FontSize, "large"},
            {"axes.titleweight", Kind::Text, "normal", {"normal", "bold"}},
            {"axes.titlepad", Kind::Number, 6.0},
            {"axes.labelsize", Kind::FontSize, "medium"},
            {"axes.labelpad", Kind::Number, 4.0},
            {"axes.labelcolor", Kind::Color, "black"},
            {"axes.labelweight", Kind::Text, "normal", {"normal", "bold"}},
            {"axes.grid", Kind::Bool, false},
            {"axes.axisbelow", Kind::Text, "line", {"line", "true", "false"}},
            {"axes.xmargin", Kind::NonNegative, 0.05},
            {"axes.ymargin", Kind::NonNegative, 0.05},
            {"axes.unicode_minus", Kind::Bool, true},
            {"axes.prop_cycle", Kind::ColorList, cycle},
            {"polaraxes.grid", Kind::Bool, true},
            {"grid.color", Kind::Color, "#b0b0b0"},
            {"grid.linestyle", Kind::LineStyle, "-"},
            {"grid.linewidth", Kind::NonNegative, 0.8},
            {"grid.alpha", Kind::NonNegative, 1.0},
            {"lines.linewidth", Kind::NonNegative, 1.5},
            {"lines.markersize", Kind::NonNegative, 6.0},
            {"lines.markeredgewidth", Kind::NonNegative, 1.0},
            {"patch.linewidth", Kind::NonNegative, 1.0},
            {"xtick.labelsize", Kind::FontSize, "medium"},
            {"ytick.labelsize", Kind::FontSize, "medium"},
            {"xtick.color", Kind::Color, "black"},
            {"ytick.color", Kind::Color, "black"},
            {"xtick.direction", Kind::Text, "out", {"out", "in", "inout"}},
            {"ytick.direction", Kind::Text, "out", {"out", "in", "inout"}},
            {"xtick.major.size", Kind::NonNegative, 3.5},
            {"ytick.major.size", Kind::NonNegative, 3.5},
            {"xtick.minor.size", Kind::NonNegative, 2.0},
            {"ytick.minor.size", Kind::NonNegative, 2.0},
            {"xtick.major.width", Kind::NonNegative, 0.8},
            {"ytick.major.width", Kind::NonNegative, 0.8},
            {"xtick.minor.width", Kind::NonNegative, 0.6},
            {"ytick.minor.width", Kind::NonNegative, 0.6},
            {"xtick.major.pad", Kind::Number, 3.5},
            {"ytick.major.pad", Kind::Number, 3.5},
            {"legend.loc", Kind::Text, "best"},
            {"legend.fontsize", Kind::FontSize, "medium"},
            {"legend.frameon", Kind::Bool, true},
            {"legend.framealpha", Kind::NonNegative, 0.8},
            {"legend.edgecolor", Kind::Color, "0.8"},
            {"legend.facecolor", Kind::Color, "white"},
            {"legend.fancybox", Kind::Bool, true},
            {"legend.shadow", Kind::Bool, false},
            {"legend.borderpad", Kind::NonNegative, 0.4},
            {"legend.labelspacing", Kind::NonNegative, 0.5},
            {"legend.handlelength", Kind::NonNegative, 2.0},
            {"legend.handletextpad", Kind::NonNegative, 0.8},
            {"legend.borderaxespad", Kind::NonNegative, 0.5},
            {"legend.columnspacing", Kind::NonNegative, 2.0},
        };
    }();
    return table;
}

// Names must match exactly, including case. Returns null for an unknown name, which require_param
// turns into a KeyError.
const Param* find_param(std::string_view name) {
    for (const auto& p : params())
        if (p.name == name) return &p;
    return nullptr;
}

// Readers and setters pass their names through here before indexing the registry, which is why
// operator[] there finds an existing key and does not add one.
const Param& require_param(std::string_view name) {
    if (const Param* p = find_param(name)) return *p;
    throw KeyError(fmt::format("{} is not a valid style parameter", py_repr(name)));
}

// Factor to apply to "font.size", or -1 for a name not in the table; callers test the sign.
// "smaller" and "larger" have the same factors as "small" and "large", so they do not depend on
// any surrounding text size.
double relative_font_scale(const std::string& s) {
    static const std::pair<const char*, double> sizes[] = {
        {"xx-small", 0.579}, {"x-small", 0.694}, {"small", 0.833}, {"medium", 1.0},
        {"large", 1.2},      {"x-large", 1.44},  {"xx-large", 1.728}, {"smaller", 0.833}, {"larger", 1.2}};
    for (const auto& [n, f] : sizes)
        if (s == n) return f;
    return -1;
}

// Accepts the symbols and the written names, with case significant: "None" and "none" are both
// listed, but "Solid" is refused.
bool is_line_style(const std::string& s) {
    return s == "-" || s == "--" || s == ":" || s == "-." || s == "solid" || s == "dashed" || s == "dotted" ||
           s == "dashdot" || s == "None" || s == "none" || s == "";
}

// Throws ValueError when the value does not fit the kind and otherwise returns without changing
// anything.
void check_value(const Param& p, const Value& v) {
    // This always throws, so code after a failed test is not reached. The cases rely on that when
    // they read a string right after checking that the value is one.
    auto bad = [&] {
        throw ValueError(fmt::format("Key {}: {} is not a valid value", p.name, py_repr(v)));
    };
    switch (p.kind) {
        case Kind::Number:
            if (!v.is_number()) bad();
            break;
        case Kind::NonNegative:
            // Written as a negated comparison because NaN fails every comparison and is refused
            // this way; a plain "< 0" would let it through. Zero is allowed, which is how a theme
            // removes tick marks.
            if (!v.is_number() || !(v.get<double>() >= 0)) bad();
            break;
        case Kind::FontSize:
            if (v.is_number()) {
                if (!(v.get<double>() > 0)) bad();
            } else if (!v.is_string() || relative_font_scale(v.get<std::string>()) < 0) {
                bad();
            }
            break;
        case Kind::Color:
            if (!v.is_string() || !is_color(v.get<std::string>())) bad();
            break;
        case Kind::Bool:
            if (!v.is_boolean()) bad();
            break;
        case Kind::Dpi:
            if (v.is_number()) {
                if (!(v.get<double>() > 0)) bad();
            } else if (!(v.is_string() && v.get<std::string>() == "figure")) {
                bad();
            }
            break;
        case Kind::Text:
            // The figure size is listed as Text but holds a pair of numbers, so it must be dealt
            // with before the string test below. {6.4, 4.8} passes; {6.4, 0} and a list of three
            // do not.
            if (p.name == "figure.figsize") {
                if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number() ||
                    !(v[0].get<double>() > 0) || !(v[1].get<double>() > 0))
                    bad();
                break;
            }
            // Only texts get past this point, even where the choices look like booleans:
            // "axes.axisbelow" takes "true" but not a boolean true.
            if (!v.is_string()) bad();
            if (!p.choices.empty()) {
                bool ok = false;
                for (const auto& c : p.choices) ok = ok || c == v.get<std::string>();
                if (!ok) bad();
            }
            break;
        case Kind::ColorList:
            // An empty list is refused, so a stored cycle has at least one colour. One bad entry
            // rejects the whole list.
            if (!v.is_array() || v.empty()) bad();
            for (const auto& e : v)
                if (!e.is_string() || !is_color(e.get<std::string>())) bad();
            break;
        case Kind::LineStyle:
            if (!v.is_string() || !is_line_style(v.get<std::string>())) bad();
            break;
    }
}

// The mutex guards values, and each access to values takes it first. It is not recursive, so no
// function that reads a style parameter may be called while it is held.
struct Registry {
    std::mutex mutex;
    Value values = defaults();
    static Value defaults() {
        Value v = Value::object();
        for (const auto& p : params()) v[p.name] = p.def;
        return v;
    }
};

// Made on first use, so code that runs during static initialisation elsewhere can already read the
// style.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

// The returned copy is made before the guard releases the lock, so later changes by other threads
// do not affect it.
Value style_param(std::string_view name) {
    const Param& p = require_param(name);
    std::lock_guard lock(registry().mutex);
    return registry().values[p.name];
}

void set_style_param(std::string_view name, const Value& value) {
    const Param& p = require_param(name);
    check_value(p, value);
    std::lock_guard lock(registry().mutex);
    registry().values[p.name] = value;
}

void update_style(const Value& params_map) {
    if (!params_map.is_object()) throw TypeError("style parameters must be given as a map");
    // A first pass over the map that only checks. It covers names as well as values, so an unknown
    // name in the last entry also stops the update before anything is written.
    for (const auto& [k, v] : params_map.items()) check_value(require_param(k), v);
    // One lock spans all the writes, so another thread cannot read a value while the map is half
    // applied.
    std::lock_guard lock(registry().mutex);
    for (const auto& [k, v] : params_map.items()) registry().values[k] = v;
}

std::vector<std::string> style_param_names() {
    std::vector<std::string> out;
    for (const auto& p : params()) out.push_back(p.name);
    return out;
}

// The check matters for parameters that may also hold a text: "savefig.dpi" is "figure" by
// default, and reading it here throws TypeError.
double style_number(std::string_view name) {
    Value v = style_param(name);
    if (!v.is_number()) throw TypeError(fmt::format("style parameter {} is not a number", py_repr(name)));
    return v.get<double>();
}

bool style_bool(std::string_view name) {
    Value v = style_param(name);
    if (!v.is_boolean()) throw TypeError(fmt::format("style parameter {} is not a boolean", py_repr(name)));
    return v.get<bool>();
}

std::string style_text(std::string_view name) {
    Value v = style_param(name);
    if (!v.is_string()) throw TypeError(fmt::format("style parameter {} is not a text", py_repr(name)));
    return v.get<std::string>();
}

// Colours are stored as the text they were given and parsed anew at each read.
Rgba style_color(std::string_view name) { return parse_color(style_text(name)); }

// A number is taken as points already. A relative name is scaled by the current "font.size": with
// 10, "x-large" gives 14.4. That second read takes the registry lock, so the caller must not hold
// it.
double font_size_points(const Value& size) {
    if (size.is_number()) {
        double v = size.get<double>();
        if (!(v > 0)) throw ValueError(fmt::format("font size {} is not positive", py_str(v)));
        return v;
    }
    if (size.is_string()) {
        double f = relative_font_scale(size.get<std::string>());
        if (f > 0) return f * style_number("font.size");
    }
    throw ValueError(fmt::format("{} is not a valid font size", py_repr(size)));
}

double style_font_size(std::string_view name) { return font_size_points(style_param(name)); }

// Only builds the map and leaves the registry alone. The entries must satisfy check_value, because
// set_theme sends them through update_style; hence "axes.axisbelow" is the text "true" while
// "axes.grid" is a boolean.
Value theme_params(std::string_view style) {
    if (style == "whitegrid") {
        return Value{{"axes.facecolor", "white"},   {"figure.facecolor", "white"}, {"axes.edgecolor", "#cccccc"},
                     {"axes.linewidth", 1.25},      {"axes.grid", true},           {"axes.axisbelow", "true"},
                     {"grid.color", "#cccccc"},     {"grid.linestyle", "-"},       {"grid.linewidth", 0.8},
                     {"grid.alpha", 1.0},           {"text.color", "#262626"},     {"axes.labelcolor", "#262626"},
                     {"xtick.color", "#262626"},    {"ytick.color", "#262626"},    {"xtick.major.size", 0.0},
                     {"ytick.major.size", 0.0},     {"xtick.minor.size", 0.0},     {"ytick.minor.size", 0.0}};
    }
    throw ValueError(fmt::format("Unknown plot theme {} (known themes: 'whitegrid')", py_repr(style)));
}

// An unknown theme throws while the map is being built, before the style is touched.
void set_theme(std::string_view style) { update_style(theme_params(style)); }

// Copies the whole table, including changes made under an enclosing scope, so an inner scope
// returns to the outer scope's style and not to the defaults.
StyleScope::StyleScope() {
    std::lock_guard lock(registry().mutex);
    kept_ = registry().values;
}

StyleScope::~StyleScope() {
    std::lock_guard lock(registry().mutex);
    // The whole table is replaced, so anything set while the scope was alive is dropped, including
    // changes made by other threads.
    registry().values = std::move(kept_);
}

namespace testing {
void reset_style() {
    std::lock_guard lock(registry().mutex);
    // Rebuilds the table from the defaults. A StyleScope still alive at this point will put its
    // own saved values back when it ends.
    registry().values = Registry::defaults();
}
}  // namespace testing

}  // namespace zem::plot
