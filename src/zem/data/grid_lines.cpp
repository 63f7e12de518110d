// When two values of a grid's coordinate are one grid line (see
// grid_lines.hpp).
#include "zem/data/grid_lines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace zem::data {

// One pass gathers both the smallest step and the largest magnitude, the latter for an axis
// without steps. Values 0, 0.25, 0.5 give 0.0025; the single value 500 gives 0.0005.
double grid_line_tolerance(std::span<const double> axis) {
    double step = std::numeric_limits<double>::infinity(), size = 1;
    for (std::size_t k = 0; k < axis.size(); ++k) {
        if (!std::isfinite(axis[k])) continue;
        size = std::max(size, std::abs(axis[k]));
        if (k == 0 || !std::isfinite(axis[k - 1])) continue;
        const double gap = std::abs(axis[k] - axis[k - 1]);
        // A repeated value has a gap of 0. Counting it would make the tolerance 0, and near copies
        // of a line would no longer be recognised.
        if (gap > 0) step = std::min(step, gap);
    }
    return std::isfinite(step) ? step / 100 : size * 1e-6;
}

// The tolerance comes from `reference` alone, so swapping the arguments can change the answer when
// the steps differ.
bool same_grid_lines(std::span<const double> axis, std::span<const double> reference) {
    if (axis.size() != reference.size()) return false;
    const double tolerance = grid_line_tolerance(reference);
    for (std::size_t k = 0; k < axis.size(); ++k) {
        // Written as a negated <= so that a NaN on either side makes the axes differ.
        if (!(std::abs(axis[k] - reference[k]) <= tolerance)) return false;
    }
    return true;
}

namespace {

// A longitude in 0..360.
double on_circle(double lon) {
    double r = std::fmod(lon, 360.0);
    if (r < 0) r += 360.0;
    // fmod keeps the sign, so -10 becomes 350 above. A tiny negative value plus 360 can round to
    // exactly 360, which is brought back to 0 here.
    return r >= 360.0 ? r - 360.0 : r;
}

}  // namespace

// Sorts the reference by key once, then finds each value's candidates by binary search. Values are
// served in the order of `axis`, so an earlier one takes a position before a later one can. Values
// that are not finite stay kNoGridLine.
std::vector<std::size_t> grid_line_positions(std::span<const double> axis, std::span<const double> reference,
                                             bool circular) {
    const double tolerance = grid_line_tolerance(reference);
    const auto key = [&](double x) { return circular ? on_circle(x) : x; };
    // The reference's finite values in the order of their keys.
    std::vector<std::size_t> order;
    order.reserve(reference.size());
    for (std::size_t k = 0; k < reference.size(); ++k) {
        if (std::isfinite(reference[k])) order.push_back(k);
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return key(reference[a]) < key(reference[b]); });
    std::vector<double> keys(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) keys[k] = key(reference[order[k]]);
    std::vector<bool> taken(reference.size(), false);
    std::vector<std::size_t> out(axis.size(), kNoGridLine);
    for (std::size_t i = 0; i < axis.size(); ++i) {
        const double x = axis[i];
        if (!std::isfinite(x)) continue;
        std::size_t best = kNoGridLine;
        double nearest = std::numeric_limits<double>::infinity(), as_stored = nearest;
        // The free positions whose key lies within the tolerance of `at`:
        // the nearest, and of those equally near round the circle the one
        // nearest as stored (0 rather than 360 for 0).
        const auto look = [&](double at) {
            auto it = std::lower_bound(keys.begin(), keys.end(), at - tolerance);
            for (; it != keys.end() && *it <= at + tolerance; ++it) {
                const std::size_t p = order[static_cast<std::size_t>(it - keys.begin())];
                if (taken[p]) continue;
                const double gap = std::abs(*it - at), raw = std::abs(x - reference[p]);
                if (gap < nearest || (gap == nearest && raw < as_stored)) {
                    nearest = gap;
                    as_stored = raw;
                    best = p;
                }
            }
        };
        const double k = key(x);
        look(k);
        // Keys near 0 and near 360 lie at opposite ends of the sorted list. With a tolerance of
        // 0.0025, 359.999 finds a reference line at 0 through the second look, at -0.001.
        if (circular) {
            look(k + 360.0);
            look(k - 360.0);
        }
        if (best == kNoGridLine) continue;
        taken[best] = true;
        out[i] = best;
    }
    return out;
}

std::optional<std::pair<std::size_t, std::size_t>> repeated_grid_line(std::span<const double> axis) {
    const double tolerance = grid_line_tolerance(axis);
    std::vector<std::size_t> order;
    order.reserve(axis.size());
    for (std::size_t k = 0; k < axis.size(); ++k) {
        if (std::isfinite(axis[k])) order.push_back(k);
    }
    // Once sorted, the closest values stand side by side, so comparing neighbours is enough to
    // find a repeat stored far apart.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return axis[a] < axis[b]; });
    for (std::size_t k = 1; k < order.size(); ++k) {
        if (axis[order[k]] - axis[order[k - 1]] <= tolerance) {
            return std::pair{std::min(order[k - 1], order[k]), std::max(order[k - 1], order[k])};
        }
    }
    return std::nullopt;
}

// With steps of 1 the tolerance is 0.01: 90.005 passes and 90.02 is reported. A NaN compares false
// and is passed over, while an infinite value is reported.
std::optional<std::size_t> latitude_beyond_pole(std::span<const double> latitudes) {
    const double tolerance = grid_line_tolerance(latitudes);
    for (std::size_t k = 0; k < latitudes.size(); ++k) {
        if (std::abs(latitudes[k]) > 90 + tolerance) return k;
    }
    return std::nullopt;
}

std::vector<std::size_t> repeated_meridians(std::span<const double> longitudes) {
    std::vector<std::size_t> out;
    for (const auto& [copy, kept] : meridian_copies(longitudes)) out.push_back(copy);
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> meridian_copies(std::span<const double> longitudes) {
    const double tolerance = grid_line_tolerance(longitudes);
    std::vector<std::size_t> order;
    order.reserve(longitudes.size());
    for (std::size_t k = 0; k < longitudes.size(); ++k) {
        if (std::isfinite(longitudes[k])) order.push_back(k);
    }
    if (order.size() < 2) return {};
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return on_circle(longitudes[a]) < on_circle(longitudes[b]);
    });
    // Runs of one meridian along the circle; the run that reaches 360 goes
    // on with the first (359.99998 as 32 bits store 360, beside 0).
    const auto gap = [&](std::size_t a, std::size_t b) {
        // The shorter way round: 359.9 and 0.1 are 359.8 apart as numbers but 0.2 on the circle.
        const double d = std::abs(on_circle(longitudes[a]) - on_circle(longitudes[b]));
        return std::min(d, 360.0 - d);
    };
    std::vector<std::size_t> run_of(order.size());
    std::size_t runs = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Each value is compared with the one before it, not with the start of the run, so a run
        // may span more than one tolerance.
        if (k == 0 || !(gap(order[k - 1], order[k]) <= tolerance)) ++runs;
        run_of[k] = runs - 1;
    }
    if (runs > 1 && gap(order.back(), order.front()) <= tolerance) {
        // The last run joins run 0. Its old number keeps no members, so its entry in `first` stays
        // kNoGridLine and is not read.
        for (std::size_t k = order.size(); k-- > 0 && run_of[k] == runs - 1;) run_of[k] = 0;
    }
    // Of each run, the position stored first holds the meridian.
    std::vector<std::size_t> first(runs, kNoGridLine);
    // Longitudes 0, 90, 180, 270, 360 sort as positions 0, 4, 1, 2, 3. Positions 0 and 4 form one
    // run whose smallest position is 0, so the result is the single pair (4, 0).
    for (std::size_t k = 0; k < order.size(); ++k) first[run_of[k]] = std::min(first[run_of[k]], order[k]);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] != first[run_of[k]]) out.emplace_back(order[k], first[run_of[k]]);
    }
    // The pairs were gathered in order round the circle; callers are promised them by position.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace zem::data
