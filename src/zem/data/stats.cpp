#include "zem/data/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/numeric.hpp"

namespace zem::data::stats {

namespace {

// Pairwise sum of term(i) for i in [begin, end): blocks of up to 128 terms
// are summed with eight running partial sums, larger ranges are halved.
// The rounding error grows with log n instead of n.
template <class Term>
double pairwise(std::size_t begin, std::size_t end, const Term& term) {
    const std::size_t n = end - begin;
    if (n < 8) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += term(i);
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = term(begin + j);
        const std::size_t stop = begin + n - n % 8;
        for (std::size_t i = begin + 8; i < stop; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += term(i + j);
        }
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (std::size_t i = stop; i < end; ++i) s += term(i);
        return s;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise(begin, begin + half, term) + pairwise(begin + half, end, term);
}

template <class Term>
double pairwise(std::size_t n, const Term& term) {
    return pairwise(0, n, term);
}

std::size_t count_present(std::span<const double> x) {
    std::size_t k = 0;
    for (double v : x) k += !std::isnan(v);
    return k;
}

// Sum of squared deviations from the mean, in the corrected two-pass form:
// the deviations are taken from the computed mean `centre`, and the square
// of their own sum over n takes out what the rounding of that mean left in,
// so that values on a large offset keep their digits. Over all values, or
// the non-NaN ones (n counts the values used).
double corrected_squares(std::span<const double> x, double centre, std::size_t n, bool skip_nan) {
    const double s2 = pairwise(x.size(), [&](std::size_t i) {
        const double d = x[i] - centre;
        return skip_nan && std::isnan(d) ? 0.0 : d * d;
    });
    const double s1 = pairwise(x.size(), [&](std::size_t i) {
        const double d = x[i] - centre;
        return skip_nan && std::isnan(d) ? 0.0 : d;
    });
    return std::max(0.0, s2 - s1 * s1 / static_cast<double>(n));
}

// Whether every value (every non-NaN one) is the same: such a series has
// exactly no spread, whatever the rounding of its mean.
bool constant_series(std::span<const double> x, bool skip_nan) {
    double first = kNaN;
    for (double v : x) {
        if (std::isnan(v)) {
            if (skip_nan) continue;
            return false;
        }
        if (std::isnan(first)) first = v;
        else if (v != first) return false;
    }
    return true;
}

double std_with(std::span<const double> x, std::size_t ddof) {
    if (x.size() <= ddof) return kNaN;
    const double m = mean(x);
    if (std::isnan(m)) return kNaN;
    if (constant_series(x, false)) return 0.0;
    return std::sqrt(corrected_squares(x, m, x.size(), false) / static_cast<double>(x.size() - ddof));
}

double nanstd_with(std::span<const double> x, std::size_t ddof) {
    const std::size_t n = count_present(x);
    if (n <= ddof) return kNaN;
    const double m = nanmean(x);
    if (constant_series(x, true)) return 0.0;
    return std::sqrt(corrected_squares(x, m, n, true) / static_cast<double>(n - ddof));
}

// Sums of the centred products and squares of x and y, corrected as above.
struct CentredSums {
    double sxx, syy, sxy;
};
CentredSums centred_sums(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    const double mx = mean(x), my = mean(y);
    const double nn = static_cast<double>(n);
    const double dx = pairwise(n, [&](std::size_t i) { return x[i] - mx; });
    const double dy = pairwise(n, [&](std::size_t i) { return y[i] - my; });
    const double xy = pairwise(n, [&](std::size_t i) { return (x[i] - mx) * (y[i] - my); });
    return {corrected_squares(x, mx, n, false), corrected_squares(y, my, n, false), xy - dx * dy / nn};
}

// a + (b - a) * t, computed from the nearer end so that t = 1 gives b exactly.
double lerp(double a, double b, double t) {
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

void check_percentile(double q) {
    if (!(q >= 0.0 && q <= 100.0)) throw ValueError("Percentiles must be in the range [0, 100]");
}

bool has_nan(std::span<const double> x) {
    return std::any_of(x.begin(), x.end(), [](double d) { return std::isnan(d); });
}

// Percentile of values that hold no NaN; `v` is reordered.
double percentile_of(std::span<double> v, double q) {
    check_percentile(q);
    if (v.empty()) return kNaN;
    const double pos = q / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    auto nth = v.begin() + static_cast<std::ptrdiff_t>(lo);
    std::nth_element(v.begin(), nth, v.end());
    const double a = *nth;
    if (hi == lo) return a;
    const double b = *std::min_element(nth + 1, v.end());
    return lerp(a, b, pos - static_cast<double>(lo));
}

void check_lengths(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size()) {
        throw ValueError(fmt::format("x and y must have the same length ({} and {})", x.size(), y.size()));
    }
}

}  // namespace

double sum(std::span<const double> x) {
    return pairwise(x.size(), [&](std::size_t i) { return x[i]; });
}

double mean(std::span<const double> x) {
    if (x.empty()) return kNaN;
    return sum(x) / static_cast<double>(x.size());
}

double nanmean(std::span<const double> x) {
    const std::size_t n = count_present(x);
    if (n == 0) return kNaN;
    const double s = pairwise(x.size(), [&](std::size_t i) { return std::isnan(x[i]) ? 0.0 : x[i]; });
    return s / static_cast<double>(n);
}

double std_pop(std::span<const double> x) { return std_with(x, 0); }
double std_sample(std::span<const double> x) { return std_with(x, 1); }
double nanstd_pop(std::span<const double> x) { return nanstd_with(x, 0); }
double nanstd_sample(std::span<const double> x) { return nanstd_with(x, 1); }

double min(std::span<const double> x) {
    if (x.empty()) return kNaN;
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v)) return kNaN;
        if (v < m) m = v;
    }
    return m;
}

double max(std::span<const double> x) {
    if (x.empty()) return kNaN;
    double m = x[0];
    for (double v : x) {
        if (std::isnan(v)) return kNaN;
        if (v > m) m = v;
    }
    return m;
}

double percentile(std::span<const double> x, double q) {
    std::vector<double> v(x.begin(), x.end());
    return percentile_inplace(v, q);
}

double percentile_inplace(std::span<double> x, double q) {
    if (has_nan(x)) {
        check_percentile(q);
        return kNaN;
    }
    return percentile_of(x, q);
}

double nanpercentile(std::span<const double> x, double q) {
    std::vector<double> v;
    v.reserve(x.size());
    for (double d : x) {
        if (!std::isnan(d)) v.push_back(d);
    }
    return percentile_of(v, q);
}

double median(std::span<const double> x) { return percentile(x, 50.0); }
double nanmedian(std::span<const double> x) { return nanpercentile(x, 50.0); }

double pearson_r(std::span<const double> x, std::span<const double> y) {
    check_lengths(x, y);
    const std::size_t n = x.size();
    if (n < 2) return kNaN;
    // A constant input has no correlation (compared as the values are, so a
    // NaN makes an input non-constant and the NaN reaches the result).
    const auto constant = [](std::span<const double> v) {
        return std::all_of(v.begin(), v.end(), [&](double d) { return d == v[0]; });
    };
    if (constant(x) || constant(y)) return kNaN;
    if (n == 2) {
        const auto sign = [](double d) { return std::isnan(d) ? kNaN : (d > 0) - (d < 0) + 0.0; };
        return sign(x[1] - x[0]) * sign(y[1] - y[0]);
    }
    const CentredSums c = centred_sums(x, y);
    const double r = c.sxy / (std::sqrt(c.sxx) * std::sqrt(c.syy));
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

LinearFit linear_fit(std::span<const double> x, std::span<const double> y) {
    check_lengths(x, y);
    const std::size_t n = x.size();
    if (n < 2) return {kNaN, kNaN};
    const double mx = mean(x);
    const double my = mean(y);
    const CentredSums c = centred_sums(x, y);
    if (c.sxx == 0.0 || constant_series(x, false)) return {kNaN, kNaN};
    const double slope = c.sxy / c.sxx;
    return {slope, my - slope * mx};
}

}  // namespace zem::data::stats
