// Datasets and variables: reductions over a dimension, linear interpolation.
#include "zem/data/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset_internal.hpp"

namespace zem {

using namespace dataset_internal;

namespace {

// Both kinds share the same accumulation and differ only in the final pass over the cells.
enum class Reduction { mean, sum };

// Sums, counts and NaN marks of each output cell, the values taken in
// their order along the reduced axis. Large reductions split the inner
// cells between up to four threads: each cell is still summed by one
// thread in the same order, so the results do not depend on the split.
Array<double> reduce_values(const ArrayData& data, const AxisSplit& s, Reduction how, bool skipna,
                                  std::size_t min_count) {
    // One cell per (outer, inner) pair, as the reduced axis disappears. Starting at 0 means that
    // an axis of length zero sums to 0 unless min_count asks for more, while its mean is NaN.
    Array<double> sum(s.outer * s.inner, 0.0);
    std::vector<std::size_t> count(sum.size(), 0);
    // Bytes rather than vector<bool>, whose packed bits would make threads working on neighbouring
    // cells write to the same memory.
    std::vector<std::uint8_t> nan_seen(sum.size(), 0);
    std::visit(
        [&](const auto& vals) {
            using T = typename std::decay_t<decltype(vals)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                // cells [i0, i1) of every outer block
                auto cells = [&](std::size_t i0, std::size_t i1) {
                    // Goes along the axis one row at a time, so memory is read in contiguous runs
                    // while each cell still receives its values in axis order.
                    for (std::size_t o = 0; o < s.outer; ++o) {
                        double* sp = sum.data() + o * s.inner;
                        std::size_t* cp = count.data() + o * s.inner;
                        std::uint8_t* np = nan_seen.data() + o * s.inner;
                        for (std::size_t k = 0; k < s.n; ++k) {
                            const T* row = vals.data() + (o * s.n + k) * s.inner;
                            for (std::size_t i = i0; i < i1; ++i) {
                                const double x = static_cast<double>(row[i]);
                                const bool nan = std::isnan(x);
                                np[i] |= static_cast<std::uint8_t>(nan);
                                sp[i] += nan ? -0.0 : x;  // adding -0.0 leaves every sum as it is
                                // Counts only the values that are not NaN. It is the divisor of
                                // the mean and the number held against min_count.
                                cp[i] += !nan;
                            }
                        }
                    }
                };
                constexpr std::size_t kMinValues = std::size_t{1} << 22, kMinCells = 4096, kThreads = 4, kParts = 8;
                const std::size_t values = s.outer * s.n * s.inner;
                // Fewer than 4194304 values, or fewer than 8192 inner cells, stay on the calling
                // thread. Reducing the last axis has inner 1 and is therefore never split. All 8
                // parts are reached from 32768 inner cells.
                const std::size_t parts = values >= kMinValues ? std::min(kParts, s.inner / kMinCells) : 1;
                if (parts <= 1) {
                    cells(0, s.inner);
                    return;
                }
                pool::share_out(parts, kThreads, [&](std::size_t p) {
                    // whole cache lines of sums per part
                    auto edge = [&](std::size_t q) { return q == parts ? s.inner : s.inner * q / parts / 8 * 8; };
                    cells(edge(p), edge(p + 1));
                });
            } else {
                throw TypeError(fmt::format("cannot reduce {} values", var_type_name(detail::dtype_of<T>())));
            }
        },
        data);
    for (std::size_t i = 0; i < sum.size(); ++i) {
        // The NaN mark is tested first and overrides the other rules. For 1, NaN, 3 the result is
        // NaN without skipna. With it the mean is 4 / 2 = 2, and the sum is 4 for min_count 2 but
        // NaN for min_count 3.
        if (!skipna && nan_seen[i]) {
            sum[i] = kNaN;
        } else if (how == Reduction::mean) {
            sum[i] = count[i] ? sum[i] / static_cast<double>(count[i]) : kNaN;
        } else if (count[i] < min_count) {
            sum[i] = kNaN;
        }
    }
    return sum;
}

}  // namespace

// The result carries neither attributes nor encoding. The min_count of 0 passed on has no effect,
// as only sums look at it.
Variable Variable::mean(const std::string& dim, bool skipna) const {
    const std::size_t ax = axis(dim);
    auto vals = reduce_values(data_, split_at(shape_, ax), Reduction::mean, skipna, 0);
    auto dims = dims_;
    auto shape = shape_;
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(vals));
}

// Reducing the only dimension leaves empty dims and shape, hence a scalar. A cell with fewer than
// min_count values that are not NaN becomes NaN.
Variable Variable::sum(const std::string& dim, bool skipna, std::size_t min_count) const {
    const std::size_t ax = axis(dim);
    auto vals = reduce_values(data_, split_at(shape_, ax), Reduction::sum, skipna, min_count);
    auto dims = dims_;
    auto shape = shape_;
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(vals));
}

double Variable::mean_all(bool skipna) const {
    // Treats the whole array as one axis with outer and inner 1, whatever its real shape. That
    // makes exactly one output cell, so at(0) also exists for an empty variable, where the mean is
    // NaN.
    return reduce_values(data_, AxisSplit{1, size(), 1}, Reduction::mean, skipna, 0).at(0);
}

double Variable::sum_all(bool skipna, std::size_t min_count) const {
    return reduce_values(data_, AxisSplit{1, size(), 1}, Reduction::sum, skipna, min_count).at(0);
}

// ============================================================================
// Dataset: reductions
// ============================================================================

static Dataset reduce_dataset(const Dataset& ds, const std::string& dim, bool is_mean, bool skipna,
                              std::size_t min_count) {
    // Without this check an unknown name would match no variable and the dataset would come back
    // unreduced.
    if (!ds.has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
    Dataset out;
    out.attrs = ds.attrs;
    out.encoding = ds.encoding;
    for (const auto& name : ds.variable_names()) {
        const Variable& v = ds[name];
        const bool coord = ds.has_coord(name);
        // Variables that do not span the dimension are carried over as they are, in their role as
        // coordinate or data variable.
        if (!v.has_dim(dim)) {
            if (coord) {
                out.set_coord(name, v);
            } else {
                out.set_data_var(name, v);
            }
            continue;
        }
        // A coordinate along the reduced dimension has no single label left to keep, and other
        // types cannot be reduced, so both are dropped from the result without an error.
        if (coord || !v.is_numeric()) continue;
        Variable r = is_mean ? v.mean(dim, skipna) : v.sum(dim, skipna, min_count);
        // The reductions return a variable without attributes, so those of the source are put back
        // here. Its encoding is not.
        r.attrs = v.attrs;
        out.set_data_var(name, std::move(r));
    }
    return out;
}

Dataset Dataset::mean(const std::string& dim, bool skipna) const { return reduce_dataset(*this, dim, true, skipna, 0); }

Dataset Dataset::sum(const std::string& dim, bool skipna, std::size_t min_count) const {
    return reduce_dataset(*this, dim, false, skipna, min_count);
}

namespace {

// The defaults pick position 0 with full weight, which is what a coordinate of length one needs.
// When `outside` is set the other fields are not used by blend.
struct Bracket {
    std::size_t i0 = 0, i1 = 0;
    double w0 = 1, w1 = 0;
    bool outside = false;
};

Bracket bracket_linear(const std::vector<double>& c, double x, const std::string& dim) {
    Bracket b;
    const std::size_t n = c.size();
    if (std::isnan(x) || n == 0) return b.outside = true, b;
    // A single point spans no interval, so only an exact match counts as inside.
    if (n == 1) {
        b.outside = c[0] != x;
        return b;
    }
    bool asc = true, desc = true;
    // Every neighbouring pair is checked, so a repeated label or a NaN anywhere clears both flags
    // and leads to the error.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        asc = asc && c[i] < c[i + 1];
        desc = desc && c[i] > c[i + 1];
    }
    if (!asc && !desc) {
        throw ValueError(fmt::format("interpolation needs a strictly monotonic coordinate {}", py_repr(dim)));
    }
    const double lo = asc ? c.front() : c.back();
    const double hi = asc ? c.back() : c.front();
    // There is no extrapolation: a target beyond either end yields NaN values later on, not an
    // exception.
    if (x < lo || x > hi) return b.outside = true, b;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double a = c[i], z = c[i + 1];
        if ((asc && a <= x && x <= z) || (desc && z <= x && x <= a)) {
            b.i0 = i;
            b.i1 = i + 1;
            // The formula serves both directions, as the signs cancel. For x = 12, labels 10, 20
            // give w1 = 0.2, and labels 20, 10 give (12 - 20) / (10 - 20) = 0.8. A target on an
            // inner label matches the earlier interval first, with w1 = 1.
            b.w1 = (x - a) / (z - a);
            b.w0 = 1.0 - b.w1;
            return b;
        }
    }
    return b.outside = true, b;
}

// Blends positions i0 and i1 along `dim` with weights w0 and w1; a zero
// weight leaves its neighbour out (so a grid point gives its own value even
// beside a missing one).
Variable blend(const Variable& v, const std::string& dim, const Bracket& b) {
    const std::size_t ax = v.axis(dim);
    const AxisSplit s = split_at(v.shape(), ax);
    // Filled with NaN in advance, so a target outside the coordinate needs no further work and
    // still gets the right shape.
    Array<double> out(s.outer * s.inner, kNaN);
    if (!b.outside) {
        for (std::size_t o = 0; o < s.outer; ++o) {
            for (std::size_t i = 0; i < s.inner; ++i) {
                const double a = v.number_at((o * s.n + b.i0) * s.inner + i);
                const double z = v.number_at((o * s.n + b.i1) * s.inner + i);
                double r;
                // Zero times NaN is NaN, so the weighted sum alone would let an unused neighbour
                // spoil the value.
                if (b.w1 == 0) {
                    r = a;
                } else if (b.w0 == 0) {
                    r = z;
                } else {
                    r = b.w0 * a + b.w1 * z;
                }
                out[o * s.inner + i] = r;
            }
        }
    }
    auto dims = v.dims();
    auto shape = v.shape();
    dims.erase(dims.begin() + static_cast<std::ptrdiff_t>(ax));
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
    return Variable(std::move(dims), std::move(shape), std::move(out), v.attrs);
}

}  // namespace

Dataset Dataset::interp(const std::vector<std::pair<std::string, double>>& points, const std::string& method) const {
    if (method != "linear" && method != "nearest") {
        throw ValueError(fmt::format("unknown interpolation method {}; expected \"linear\" or \"nearest\"", py_repr(method)));
    }
    // Each point is applied to the result of the one before, so linear interpolation over two
    // dimensions comes out bilinear. An empty list returns a plain copy.
    Dataset cur = *this;
    for (const auto& [dim, x] : points) {
        const auto* ce = cur.find(dim);
        if (!cur.has_dim(dim)) throw ValueError(fmt::format("Dimension {} does not exist", py_repr(dim)));
        if (!ce || ce->var.dims() != std::vector<std::string>{dim} || !ce->var.is_numeric()) {
            throw ValueError(fmt::format("interpolation along {} needs a numeric coordinate", py_repr(dim)));
        }
        const auto c = ce->var.to_doubles();
        Bracket b = bracket_linear(c, x, dim);
        if (method == "nearest" && !b.outside) {
            // A tie goes to the earlier position, not to the smaller label: x = 15 picks 10 from
            // labels 10, 20 but 20 from labels 20, 10.
            const bool to_upper = b.w1 > 0.5;
            b.i0 = to_upper ? b.i1 : b.i0;
            // Both ends now name the chosen position and w1 is 0, so blend copies that value
            // without mixing.
            b.i1 = b.i0;
            b.w0 = 1;
            b.w1 = 0;
        }
        Dataset next;
        next.attrs = cur.attrs;
        next.encoding = cur.encoding;
        // Other coordinates along the dimension, and data variables that are not numeric, match no
        // branch and are left out.
        for (const auto& e : cur.vars_) {
            if (!e.var.has_dim(dim)) {
                next.put(e.name, e.var, e.coord);
            } else if (e.name == dim) {
                // The scalar coordinate holds the requested x, even when the nearest method took
                // its values from another label or x lies outside the range.
                Variable sc = Variable::scalar(x, e.var.attrs);
                next.put(e.name, std::move(sc), true);
            } else if (!e.coord && e.var.is_numeric()) {
                next.put(e.name, blend(e.var, dim, b), false);
            }
        }
        cur = std::move(next);
    }
    return cur;
}

}  // namespace zem
