#pragma once
// The process-wide style registry: named drawing parameters ("figure.dpi",
// "savefig.dpi", "font.size", "axes.titlesize", "legend.frameon", ...) that
// figures, axes and legends read when they are made or drawn. Every name
// has a default; unknown names are refused.
#include <string>
#include <string_view>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/plot/colors.hpp"

namespace zem::plot {

// The current value of a parameter. Unknown name: KeyError.
Value style_param(std::string_view name);

// Sets one parameter. Unknown name: KeyError; a value of the wrong kind
// (a text for a number, an unknown colour, ...): ValueError. Whole numbers
// given for real parameters are kept as given.
void set_style_param(std::string_view name, const Value& value);

// Sets every entry of a map of parameters, in the map's order. All entries
// are checked first; when one is refused nothing changes.
void update_style(const Value& params);

// Plot themes: named sets of parameters applied together, leaving every
// other parameter (the colour cycle among them) as it is. "whitegrid": white
// axes with light grey frame and grid lines on, the grid below the data,
// dark grey texts and no tick marks. Another name: ValueError.
void set_theme(std::string_view style);
// The parameters a theme sets (ValueError for an unknown name).
Value theme_params(std::string_view style);

// Keeps the style as it is when made and puts every parameter back to that
// value when it goes, however the scope ends (a save that throws among
// them). Drawing code that changes the style for one figure holds one from
// before the figure is made until after it is saved, so that nothing drawn
// later depends on it. Scopes end in the reverse order of their making; the
// style is the process's, so figures that set a style of their own are made
// one at a time.
class StyleScope {
public:
    StyleScope();
    ~StyleScope();
    StyleScope(const StyleScope&) = delete;
    StyleScope& operator=(const StyleScope&) = delete;

private:
    Value kept_;
};

// The names of all parameters, in registry order.
std::vector<std::string> style_param_names();

// Typed readers used by the drawing code.
double style_number(std::string_view name);
bool style_bool(std::string_view name);
std::string style_text(std::string_view name);
Rgba style_color(std::string_view name);
// A font size parameter in points: a number, or one of the relative sizes
// "xx-small", "x-small", "small", "medium", "large", "x-large", "xx-large"
// scaled by "font.size".
double style_font_size(std::string_view name);
// A font size given by the caller (number or relative name) in points.
double font_size_points(const Value& size);

namespace testing {
// Restores every parameter to its default.
void reset_style();
}  // namespace testing

}  // namespace zem::plot
