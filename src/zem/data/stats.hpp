#pragma once
// Small numeric helpers shared by the analysis modules.
//
// Missing values are NaN. Plain reductions propagate NaN (one NaN in, NaN
// out); the "nan" variants skip NaN. A reduction over no values gives NaN.
// Sums are pairwise (the accuracy of a careful sum at the speed of a plain
// loop), so results agree closely with the usual array libraries.
#include <span>

namespace zem::data::stats {

double sum(std::span<const double> x);
double mean(std::span<const double> x);
// The mean of the values that are not NaN (their pairwise sum over their
// count); NaN when every value is NaN. The one NaN-skipping mean of zem:
// the same values give the same bits in every module.
double nanmean(std::span<const double> x);

// Standard deviation with divisor n (population form) or n - 1 (sample
// form; NaN for fewer than 2 values).
double std_pop(std::span<const double> x);
double std_sample(std::span<const double> x);
double nanstd_pop(std::span<const double> x);
double nanstd_sample(std::span<const double> x);

double min(std::span<const double> x);
double max(std::span<const double> x);

// Percentile `q` (0..100, ValueError outside) by linear interpolation
// between the closest ranks; the median is the 50th percentile (the mean
// of the two middle values for an even count).
double percentile(std::span<const double> x, double q);
double nanpercentile(std::span<const double> x, double q);
double median(std::span<const double> x);
double nanmedian(std::span<const double> x);
// The same without a copy, for a buffer the caller can spare: `x` is reordered.
double percentile_inplace(std::span<double> x, double q);

// Pearson correlation coefficient of x and y: the sum of the products of the
// deviations from the means divided by the square root of the product of the
// sums of squared deviations, clipped to [-1, 1]. NaN for fewer than 2
// values or when either input is constant; two values give -1 or 1.
// ValueError when the lengths differ.
double pearson_r(std::span<const double> x, std::span<const double> y);

// Least-squares line y = slope * x + intercept. NaN for fewer than 2 values
// or a constant x; ValueError when the lengths differ.
struct LinearFit {
    double slope;
    double intercept;
};
LinearFit linear_fit(std::span<const double> x, std::span<const double> y);

}  // namespace zem::data::stats
