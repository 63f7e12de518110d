#pragma once
// Colours: parsing of colour texts, the default colour cycle and the
// colour-blind palette.
#include <string>
#include <string_view>
#include <vector>

namespace zem::plot {

// A colour with straight (not premultiplied) components in 0..1.
struct Rgba {
    double r = 0, g = 0, b = 0, a = 1;
    bool operator==(const Rgba&) const = default;
    // The same colour with another opacity.
    Rgba with_alpha(double alpha) const { return {r, g, b, alpha}; }
};

// Colour from its text: a name ("gray", "tab:blue", "steelblue", the one
// letter names "k", "r", ...), "#rgb", "#rrggbb", "#rrggbbaa", a grey level
// "0".."1" given as text, an entry of the colour cycle "C0".."C9", or
// "none" (fully transparent). Case does not matter. Unknown texts throw
// ValueError.
Rgba parse_color(std::string_view text);

// True when parse_color would accept the text.
bool is_color(std::string_view text);

// "#rrggbb", or "#rrggbbaa" when the colour is not opaque.
std::string to_hex(const Rgba& c);

// The ten colours of the default colour cycle, as "#rrggbb" texts.
const std::vector<std::string>& default_cycle();

// The colour-blind palette ("colorblind"): `n` colours taken in order from
// its ten, repeating after the tenth.
std::vector<std::string> colorblind_palette(int n = 10);

}  // namespace zem::plot
