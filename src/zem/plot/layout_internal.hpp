#pragma once
// Declarations shared by the layout's units: the axes and figure layout
// (layout.cpp) places the legend (layout_legend.cpp), the colour bars
// (layout_colorbar.cpp) and the decorations of polar frames
// (layout_polar.cpp). Not for use outside src/zem/plot.
#include <optional>

#include "zem/plot/internal.hpp"

namespace zem::plot::detail {

// How far ticks stand out of the frame, in points.
double out_length(const TickStyle& t);
// The text style of an axis label.
TextStyle label_text_style(const label_args& o);

// The legend of the axes in frame `f`, its decorations so far `deco` (for
// the places outside the frame); none when no item has a legend entry.
std::optional<LegendLayout> layout_legend(const Axes::State& s, const Frame& f, const Box& deco);
// The top of the y range at which no data point inside the legend's
// columns lies behind the legend; none when nothing is behind it.
std::optional<double> legend_room(const Axes::State& s, const AxesLayout& L);

// A colour bar beside the axes box `box` (vertical: right of `right_edge`;
// horizontal: below the decorations `deco`).
ColorbarLayout layout_colorbar(const Colorbar::State& cs, const Box& box, const Box& deco, double right_edge);

// The sector of a polar frame fitted into the cell box.
PolarGeometry polar_geometry(const Axes::State& s, Box& box);
// Angle labels around the arc, radius labels along one angle.
void layout_polar_axes(const Axes::State& s, const Frame& f, AxisLayout& X, AxisLayout& Y);

}  // namespace zem::plot::detail
