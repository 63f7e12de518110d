#pragma once
// When two values of a grid's coordinate are one grid line: the rule every
// step that cuts a grid to a region or compares two grids reads, so that
// one grid written in two formats or precisions is cut and paired the same
// way wherever it is read.
#include <span>

namespace zem::data {

// How near two values of a grid's coordinate lie and are still one grid
// line: a hundredth of the axis's smallest step (the smallest gap between
// two of its neighbouring values; for a coordinate of several dimensions,
// between neighbours in storage). Far below any step, so no two points of
// the grid are taken for one, and far above what writing the grid in
// another precision moves its points by (2e-5 degrees at 360 for
// coordinates stored in 32 bits, 1e-13 for a point summed step by step).
// For an axis without a step (one value, or all equal) a millionth of its
// largest value, at least of 1. A region cut keeps a point that lies
// outside its edge by no more than this (a grid line on the edge, stored a
// little outside), and two grids are one where their points agree by this
// much.
double grid_line_tolerance(std::span<const double> axis);

// Whether `axis` is the axis `reference`: as many values, each within
// grid_line_tolerance(reference) of the reference's at its place.
bool same_grid_lines(std::span<const double> axis, std::span<const double> reference);

}  // namespace zem::data
