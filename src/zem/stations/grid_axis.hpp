#pragma once
// Where a station lies on one axis of a model grid: its nearest grid point,
// how far that is, and the grid step there. A station no further than one
// step from its nearest point lies on the grid (its series is read there);
// half the step around it is the station's own grid cell.
#include <cstddef>
#include <optional>
#include <vector>

namespace zem::stations {

struct AxisPlace {
    std::size_t pos = 0;  // the nearest grid point, by storage position
    double distance = 0;  // of the value from it
    // The grid step there: the larger of the gaps to the nearest other
    // value on each side (0 on an axis of one value, which has no step).
    double step = 0;
    bool within_one_step() const { return distance <= step; }
};

// The latitudes or longitudes of a grid. Along longitudes (`circular`)
// distances and steps are taken on the circle: a station at -0.3 meets the
// point 0 of a grid that holds 0..45 and 335..359 rather than 359, and a
// station off a regional grid's ends is measured from the nearer end.
class GridAxis {
public:
    GridAxis(std::vector<double> values, bool circular);

    // The place of `value`: its nearest point; of two points equally near
    // by the grid-line tolerance (data::grid_line_tolerance: a value
    // halfway between two grid lines, whatever precision either is stored
    // in), the one north of it, or east round the circle, whichever order
    // the axis is stored in; of copies of one grid line, the first stored.
    // None when `value` or every value of the axis is not a number.
    std::optional<AxisPlace> place(double value) const;

    std::size_t size() const { return values_.size(); }

private:
    std::vector<double> values_;
    double tolerance_ = 0;  // data::grid_line_tolerance of the values
    // Along the circle: the storage positions west to east, starting east
    // of the widest gap (the outside of a regional grid; on a grid all
    // round, any one step), and their longitudes unrolled to rise from
    // there (a grid stored 0..45 and 335..359 becomes -25..45). Empty on a
    // latitude axis, or when a value is not a number.
    std::vector<std::size_t> order_;
    std::vector<double> unrolled_;
};

}  // namespace zem::stations
