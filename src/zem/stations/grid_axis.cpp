// Where a value lies on a grid axis: its nearest point, the distance to it
// and the grid step there, on a line or along the circle.
#include "zem/stations/grid_axis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zem/data/grid_lines.hpp"
#include "zem/stations/stations_internal.hpp"

namespace zem::stations {

GridAxis::GridAxis(std::vector<double> values, bool circular)
    : values_(std::move(values)), tolerance_(data::grid_line_tolerance(values_)) {
    const std::size_t n = values_.size();
    if (!circular || n == 0 ||
        std::any_of(values_.begin(), values_.end(), [](double v) { return !std::isfinite(v); })) {
        return;
    }
    std::vector<double> angle(n);
    for (std::size_t i = 0; i < n; ++i) angle[i] = detail::lon_0_360(values_[i]);
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return angle[a] < angle[b]; });
    // the widest gap, the one across 0 included
    std::size_t first = 0;
    double widest = angle[order_[0]] + 360.0 - angle[order_[n - 1]];
    for (std::size_t k = 1; k < n; ++k) {
        const double gap = angle[order_[k]] - angle[order_[k - 1]];
        if (gap > widest) {
            widest = gap;
            first = k;
        }
    }
    std::rotate(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(first), order_.end());
    const double west = angle[order_[0]];
    unrolled_.reserve(n);
    for (std::size_t i : order_) unrolled_.push_back(angle[i] < west ? angle[i] + 360.0 : angle[i]);
}

std::optional<AxisPlace> GridAxis::place(double value) const {
    const std::size_t n = values_.size();
    const bool circle = !unrolled_.empty() && std::isfinite(value);
    // How far a point lies from `value`, and how far north (east, round
    // the circle) of it.
    const auto gap = [&](std::size_t i) {
        return circle ? detail::lon_gap(values_[i], value) : std::fabs(values_[i] - value);
    };
    const auto ahead = [&](std::size_t i) {
        return circle ? std::remainder(values_[i] - value, 360.0) : values_[i] - value;
    };
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) best = std::min(best, gap(i));  // NaN is never smaller
    if (!std::isfinite(best)) return std::nullopt;
    // Of the points as near as the nearest by the grid-line tolerance (a
    // value halfway between two grid lines, however either is stored), the
    // one to the north or east; of copies of one grid line, the first.
    std::size_t pos = n;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(gap(i) <= best + tolerance_)) continue;
        if (pos == n || ahead(i) > ahead(pos) + tolerance_) pos = i;
    }
    AxisPlace p{.pos = pos, .distance = gap(pos), .step = 0.0};
    if (circle) {
        std::size_t k = 0;
        for (std::size_t j = 0; j < n; ++j) {
            if (order_[j] == p.pos) k = j;
        }
        // the step to the nearest other longitude on each side: a point
        // stored twice (0 and 360 on a grid all round) has none between its
        // copies
        for (std::size_t j = k; j-- > 0;) {
            if (unrolled_[j] < unrolled_[k]) {
                p.step = std::max(p.step, unrolled_[k] - unrolled_[j]);
                break;
            }
        }
        for (std::size_t j = k + 1; j < n; ++j) {
            if (unrolled_[j] > unrolled_[k]) {
                p.step = std::max(p.step, unrolled_[j] - unrolled_[k]);
                break;
            }
        }
        return p;
    }
    if (pos > 0) p.step = std::max(p.step, std::fabs(values_[pos] - values_[pos - 1]));
    if (pos + 1 < n) p.step = std::max(p.step, std::fabs(values_[pos + 1] - values_[pos]));
    return p;
}

}  // namespace zem::stations
