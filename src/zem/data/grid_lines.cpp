// When two values of a grid's coordinate are one grid line (see
// grid_lines.hpp).
#include "zem/data/grid_lines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zem::data {

double grid_line_tolerance(std::span<const double> axis) {
    double step = std::numeric_limits<double>::infinity(), size = 1;
    for (std::size_t k = 0; k < axis.size(); ++k) {
        if (!std::isfinite(axis[k])) continue;
        size = std::max(size, std::abs(axis[k]));
        if (k == 0 || !std::isfinite(axis[k - 1])) continue;
        const double gap = std::abs(axis[k] - axis[k - 1]);
        if (gap > 0) step = std::min(step, gap);
    }
    return std::isfinite(step) ? step / 100 : size * 1e-6;
}

bool same_grid_lines(std::span<const double> axis, std::span<const double> reference) {
    if (axis.size() != reference.size()) return false;
    const double tolerance = grid_line_tolerance(reference);
    for (std::size_t k = 0; k < axis.size(); ++k) {
        if (!(std::abs(axis[k] - reference[k]) <= tolerance)) return false;
    }
    return true;
}

}  // namespace zem::data
