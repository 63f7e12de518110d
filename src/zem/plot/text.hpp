#pragma once
// Text: font checks, the small math markup ("$10^{3}$", "log$_{10}$",
// "µg m$^{-3}$"), measuring and drawing with Pango on Cairo.
// Coordinates here are device points (1/72 inch), y growing downwards.
#include <memory>
#include <string>
#include <string_view>

#include "zem/plot/colors.hpp"

typedef struct _cairo cairo_t;

namespace zem::plot {

// The installed family behind a family name: "sans-serif" (also "sans")
// is "DejaVu Sans", "serif" "DejaVu Serif", "monospace" "DejaVu Sans Mono";
// other names stand for themselves. Throws RuntimeError when fontconfig
// does not find the family, so that text never comes out as empty boxes.
std::string require_font_family(std::string_view family);

// Pango markup of a text set in `size` points: plain parts are escaped;
// parts between two "$" are read as math: ^{..} and _{..} (or one
// character) become superscripts and subscripts, "-" the minus sign, \mu, \circ, \cdot, \times, \pm, \,
// and a few Greek letters their characters, \mathrm{..} plain text, and
// letters are set in italics. "\$" is a literal dollar; a text with an odd
// number of "$" is taken literally.
std::string text_to_markup(std::string_view text, double size = 10);

struct TextStyle {
    std::string family;  // empty: the style's "font.family"
    double size = 10;    // points
    bool bold = false;
    bool italic = false;
    Rgba color{0, 0, 0, 1};
    std::string ha = "left";      // left, center, right
    std::string va = "baseline";  // top, center, baseline, bottom
    double rotation = 0;          // degrees, counter-clockwise
    double linespacing = 1.2;     // multiple of the font size between lines
};

// An axis-aligned box in device points.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    bool empty() const { return !(x1 > x0) || !(y1 > y0); }
    void add(const Box& b);
};

// A laid-out text. Its box is that of the rotated text, placed by `ha` and
// `va` at the anchor point (the whole rotated box is aligned).
class TextBlock {
public:
    TextBlock(std::string_view text, const TextStyle& style);
    ~TextBlock();
    TextBlock(TextBlock&&) noexcept;
    TextBlock& operator=(TextBlock&&) noexcept;

    double width() const;   // unrotated width
    double height() const;  // unrotated height
    Box box_at(double x, double y) const;
    void draw(cairo_t* cr, double x, double y) const;
    bool empty() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zem::plot
