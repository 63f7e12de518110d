/*
 * Reads colour texts into Rgba values, writes them back as hex texts, and holds the default cycle
 * and the colour-blind palette. Parsing runs through one function that reports success as a bool:
 * parse_color turns a failure into ValueError, while is_color only passes the answer on, so the
 * two can't disagree. Names and cycle entries are stored as hex texts and take the same last step
 * as a hex text from the caller. The tables are built on first use and not changed afterwards.
 */
#include "zem/plot/colors.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::plot {
namespace {

// Named colours: the one-letter base colours, the tab: palette and the
// usual web colour names.
const std::unordered_map<std::string, std::string>& named_colors() {
    // A function-local static: the lambda runs once, on the first call, and later calls get the
    // same table.
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t = {
            {"b", "#0000ff"}, {"g", "#008000"}, {"r", "#ff0000"}, {"c", "#00bfbf"},
            {"m", "#bf00bf"}, {"y", "#bfbf00"}, {"k", "#000000"}, {"w", "#ffffff"},
            {"tab:blue", "#1f77b4"}, {"tab:orange", "#ff7f0e"}, {"tab:green", "#2ca02c"},
            {"tab:red", "#d62728"}, {"tab:purple", "#9467bd"}, {"tab:brown", "#8c564b"},
            {"tab:pink", "#e377c2"}, {"tab:gray", "#7f7f7f"}, {"tab:grey", "#7f7f7f"},
            {"tab:olive", "#bcbd22"}, {"tab:cyan", "#17becf"},
        };
        // A flat run of name, value, name, value. A new entry needs both texts, with the name in
        // lower case, because try_parse lowers its text before the lookup; an upper-case key would
        // never be found.
        static const char* const web[] = {
            "aliceblue", "#f0f8ff", "antiquewhite", "#faebd7", "aqua", "#00ffff",
            "aquamarine", "#7fffd4", "azure", "#f0ffff", "beige", "#f5f5dc", "bisque", "#ffe4c4",
            "black", "#000000", "blanchedalmond", "#ffebcd", "blue", "#0000ff",
            "blueviolet", "#8a2be2", "brown", "#a52a2a", "burlywood", "#deb887",
            "cadetblue", "#5f9ea0", "chartreuse", "#7fff00", "chocolate", "#d2691e",
            "coral", "#ff7f50", "cornflowerblue", "#6495ed", "cornsilk", "#fff8dc",
            "crimson", "#dc143c", "cyan", "#00ffff", "darkblue", "#00008b", "darkcyan", "#008b8b",
            "darkgoldenrod", "#b8860b", "darkgray", "#a9a9a9", "darkgreen", "#006400",
            "darkgrey", "#a9a9a9", "darkkhaki", "#bdb76b", "darkmagenta", "#8b008b",
            "darkolivegreen", "#556b2f", "darkorange", "#ff8c00", "darkorchid", "#9932cc",
            "darkred", "#8b0000", "darksalmon", "#e9967a", "darkseagreen", "#8fbc8f",
            "darkslateblue", "#483d8b", "darkslategray", "#2f4f4f", "darkslategrey", "#2f4f4f",
            "darkturquoise", "#00ced1", "darkviolet", "#9400d3", "deeppink", "#ff1493",
            "deepskyblue", "#00bfff", "dimgray", "#696969", "dimgrey", "#696969",
            "dodgerblue", "#1e90ff", "firebrick", "#b22222", "floralwhite", "#fffaf0",
            "forestgreen", "#228b22", "fuchsia", "#ff00ff", "gainsboro", "#dcdcdc",
            "ghostwhite", "#f8f8ff", "gold", "#ffd700", "goldenrod", "#daa520", "gray", "#808080",
            "green", "#008000", "greenyellow", "#adff2f", "grey", "#808080", "honeydew", "#f0fff0",
            "hotpink", "#ff69b4", "indianred", "#cd5c5c", "indigo", "#4b0082", "ivory", "#fffff0",
            "khaki", "#f0e68c", "lavender", "#e6e6fa", "lavenderblush", "#fff0f5",
            "lawngreen", "#7cfc00", "lemonchiffon", "#fffacd", "lightblue", "#add8e6",
            "lightcoral", "#f08080", "lightcyan", "#e0ffff", "lightgoldenrodyellow", "#fafad2",
            "lightgray", "#d3d3d3", "lightgreen", "#90ee90", "lightgrey", "#d3d3d3",
            "lightpink", "#ffb6c1", "lightsalmon", "#ffa07a", "lightseagreen", "#20b2aa",
            "lightskyblue", "#87cefa", "lightslategray", "#778899", "lightslategrey", "#778899",
            "lightsteelblue", "#b0c4de", "lightyellow", "#ffffe0", "lime", "#00ff00",
            "limegreen", "#32cd32", "linen", "#faf0e6", "magenta", "#ff00ff", "maroon", "#800000",
            "mediumaquamarine", "#66cdaa", "mediumblue", "#0000cd", "mediumorchid", "#ba55d3",
            "mediumpurple", "#9370db", "mediumseagreen", "#3cb371", "mediumslateblue", "#7b68ee",
            "mediumspringgreen", "#00fa9a", "mediumturquoise", "#48d1cc",
            "mediumvioletred", "#c71585", "midnightblue", "#191970", "mintcream", "#f5fffa",
            "mistyrose", "#ffe4e1", "moccasin", "#ffe4b5", "navajowhite", "#ffdead",
            "navy", "#000080", "oldlace", "#fdf5e6", "olive", "#808000", "olivedrab", "#6b8e23",
            "orange", "#ffa500", "orangered", "#ff4500", "orchid", "#da70d6",
            "palegoldenrod", "#eee8aa", "palegreen", "#98fb98", "paleturquoise", "#afeeee",
            "palevioletred", "#db7093", "papayawhip", "#ffefd5", "peachpuff", "#ffdab9",
            "peru", "#cd853f", "pink", "#ffc0cb", "plum", "#dda0dd", "powderblue", "#b0e0e6",
            "purple", "#800080", "rebeccapurple", "#663399", "red", "#ff0000",
            "rosybrown", "#bc8f8f", "royalblue", "#4169e1", "saddlebrown", "#8b4513",
            "salmon", "#fa8072", "sandybrown", "#f4a460", "seagreen", "#2e8b57",
            "seashell", "#fff5ee", "sienna", "#a0522d", "silver", "#c0c0c0", "skyblue", "#87ceeb",
            "slateblue", "#6a5acd", "slategray", "#708090", "slategrey", "#708090",
            "snow", "#fffafa", "springgreen", "#00ff7f", "steelblue", "#4682b4", "tan", "#d2b48c",
            "teal", "#008080", "thistle", "#d8bfd8", "tomato", "#ff6347", "turquoise", "#40e0d0",
            "violet", "#ee82ee", "wheat", "#f5deb3", "white", "#ffffff", "whitesmoke", "#f5f5f5",
            "yellow", "#ffff00", "yellowgreen", "#9acd32",
        };
        // Steps over pairs; the i + 1 bound keeps the read of the value inside the array. emplace
        // leaves an existing key as it is, so the entries listed above would win over a web name
        // of the same spelling.
        for (std::size_t i = 0; i + 1 < std::size(web); i += 2) t.emplace(web[i], web[i + 1]);
        return t;
    }();
    return table;
}

// Value 0 to 15 of a hex digit, or -1 for other characters. Capitals give -1 too, which is why the
// callers hand over lower-case text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Accepts 3, 4, 6 or 8 digits after the '#'; the forms with 4 and 8 carry the opacity. out is
// written only on success. s must not be empty, since the length is taken as size minus one.
bool parse_hex(const std::string& s, Rgba& out) {
    // s is lower case and starts with '#'
    const std::size_t n = s.size() - 1;
    if (n != 3 && n != 4 && n != 6 && n != 8) return false;
    // Every digit is checked before the arithmetic below, so the -1 of hex_digit can't reach a
    // component.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (hex_digit(s[i]) < 0) return false;
    // Opacity starts at 1 and stays there when the text has only three components.
    double comp[4] = {0, 0, 0, 1};
    if (n == 3 || n == 4) {
        // Times 17 doubles the digit, as the short form means: 8 becomes 136, which is 0x88, and f
        // becomes 255.
        for (std::size_t k = 0; k < n; ++k) comp[k] = hex_digit(s[1 + k]) * 17 / 255.0;
    } else {
        // Two digits make one component: in "#1f77b4" the red is 1 * 16 + 15 = 31, so 31 / 255,
        // about 0.12.
        for (std::size_t k = 0; k < n / 2; ++k)
            comp[k] = (hex_digit(s[1 + 2 * k]) * 16 + hex_digit(s[2 + 2 * k])) / 255.0;
    }
    out = {comp[0], comp[1], comp[2], comp[3]};
    return true;
}

// Tries the forms in turn: "none", hex, cycle entry, name, grey level. Surrounding blanks and case
// are dropped first. Returns false without touching out when no form fits.
bool try_parse(std::string_view text, Rgba& out) {
    std::string s = py_lower(py_strip(std::string(text)));
    if (s.empty()) return false;
    if (s == "none") {
        out = {0, 0, 0, 0};
        return true;
    }
    if (s[0] == '#') return parse_hex(s, out);
    // The text is lower case by now, so "C3" arrives as "c3" and picks entry 3, "#d62728". The
    // length test leaves a plain "c" to the name table, where it is cyan, and "c10" matches no
    // form. The cast is needed because isdigit is undefined for negative char values.
    if (s.size() == 2 && s[0] == 'c' && std::isdigit(static_cast<unsigned char>(s[1]))) {
        return parse_hex(default_cycle()[s[1] - '0'], out);
    }
    if (auto it = named_colors().find(s); it != named_colors().end()) return parse_hex(it->second, out);
    // A grey level written as a number between 0 and 1.
    double v = 0;
    // The number must use up the whole text, so "0.5x" is refused. NaN fails both range
    // comparisons and is refused as well.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && v >= 0 && v <= 1) {
        out = {v, v, v, 1};
        return true;
    }
    return false;
}

}  // namespace

// The message quotes the text as the caller wrote it, before blanks and case were dropped.
Rgba parse_color(std::string_view text) {
    Rgba c;
    if (!try_parse(text, c)) throw ValueError(fmt::format("{} is not a valid color value", py_repr(text)));
    return c;
}

bool is_color(std::string_view text) {
    Rgba c;
    return try_parse(text, c);
}

// Components are clamped to 0..1 and rounded to the nearest byte: 0.5 gives 127.5, rounded to 128,
// written 80. An opacity just below 1, such as 0.999, still yields the eight-digit form, ending in
// ff.
std::string to_hex(const Rgba& c) {
    auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    if (c.a >= 1.0) return fmt::format("#{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b));
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
}

// try_parse indexes this list with a single digit, so it must keep at least ten entries, each a
// '#' text in lower case.
const std::vector<std::string>& default_cycle() {
    static const std::vector<std::string> cycle = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
                                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    return cycle;
}

// The index wraps round: n = 12 gives the ten colours and then the first two again. Zero or a
// negative n gives an empty list.
std::vector<std::string> colorblind_palette(int n) {
    static const std::vector<std::string> base = {"#0173b2", "#de8f05", "#029e73", "#d55e00", "#cc78bc",
                                                  "#ca9161", "#fbafe4", "#949494", "#ece133", "#56b4e9"};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(base[static_cast<std::size_t>(i) % base.size()]);
    return out;
}

}  // namespace zem::plot
