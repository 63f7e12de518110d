#pragma once
// When two values of a grid's coordinate are one grid line: the rule every
// step that cuts a grid to a region or compares two grids reads, so that
// one grid written in two formats or precisions is cut and paired the same
// way wherever it is read.
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// Where each value of `axis` lies on `reference` by that rule: the
// position of the reference's value within grid_line_tolerance(reference)
// of it, each position taken once (the nearest of those left, the first of
// equally near ones), or kNoGridLine where the reference has no such line
// left. Along longitudes (`circular`) values are compared round the
// circle, so that one grid stored from -10 and from 350, or in 0..360 and
// in -180..180, is one grid: 350 and -10 are one line, as 0 and 360 are.
// The order of either axis is free: a grid stored north to south, or from
// 0 and on to 359.8 and then from -10, pairs with itself point by point.
inline constexpr std::size_t kNoGridLine = std::numeric_limits<std::size_t>::max();
std::vector<std::size_t> grid_line_positions(std::span<const double> axis, std::span<const double> reference,
                                             bool circular);

// Two positions of `axis` that are one grid line by grid_line_tolerance
// (compared as stored, not round the circle: 0 and 360 are two lines),
// the pair of the smallest such value; none when each value is a line of
// its own. A grid whose latitudes or longitudes repeat a line puts two of
// its rows or columns at one place: its file is damaged.
std::optional<std::pair<std::size_t, std::size_t>> repeated_grid_line(std::span<const double> axis);

// Where a grid's latitudes leave the globe: the first position of
// `latitudes` past 90 or -90 by more than grid_line_tolerance(latitudes);
// none when each lies on the globe. A latitude past a pole by no more than
// that (-90.00001, as 32 bits may store the South Pole) is the pole's grid
// line, and onto_poles puts it there. A row beyond a pole holds values of
// no place: every reader of a grid refuses it by this rule.
std::optional<std::size_t> latitude_beyond_pole(std::span<const double> latitudes);

// Each latitude past a pole by no more than `tolerance` (the axis's
// grid_line_tolerance, by which latitude_beyond_pole found none beyond
// it) set to the pole itself.
template <class T>
void onto_poles(std::span<T> latitudes, double tolerance) {
    for (T& x : latitudes) {
        if (x > T(90) && x <= 90 + tolerance) x = T(90);
        if (x < T(-90) && x >= -90 - tolerance) x = T(-90);
    }
}

// The positions of `longitudes` that hold a meridian an earlier position
// holds already, compared round the circle by grid_line_tolerance: the
// second copy of the meridian a grid stores at both its ends (0 and 360,
// -180 and 180, or 180 twice once moved into 0..360), rising. Each
// meridian is one column of the grid; a copy would count it twice in
// every mean, box and pairing. Empty when each longitude is a meridian of
// its own.
std::vector<std::size_t> repeated_meridians(std::span<const double> longitudes);

// The same, each position with the position of the copy of its meridian
// that is kept (the one stored first), rising by the first.
std::vector<std::pair<std::size_t, std::size_t>> meridian_copies(std::span<const double> longitudes);

}  // namespace zem::data
