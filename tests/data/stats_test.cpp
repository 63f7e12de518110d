/*
 * Checks the reductions, percentiles, Pearson correlation and line fit of zem::data::stats against
 * fixed numbers. The small vectors can be worked by hand; a million-element vector, values near
 * 1e12 and constant series test how rounding is kept in check. A plain reduction answers NaN when
 * its input holds one, while its nan form reduces what is left. Mismatched lengths and percentages
 * outside 0 to 100 throw ValueError instead.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "zem/base/errors.hpp"
#include "zem/data/stats.hpp"

using namespace zem;
namespace st = zem::data::stats;

namespace {

// Inside the unnamed namespace this name is found before the nan() function that <cmath> may
// declare globally, so the tests that use it stay in here.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Stats, ReductionsAgreeWithTheReferenceValues) {
    const std::vector<double> x{1, 2, 3, 4.5};
    EXPECT_DOUBLE_EQ(st::sum(x), 10.5);
    EXPECT_DOUBLE_EQ(st::mean(x), 2.625);
    // The squared deviations from 2.625 sum to 6.6875; std_pop divides that by n = 4, std_sample
    // by n - 1 = 3, before the root.
    EXPECT_DOUBLE_EQ(st::std_pop(x), 1.2930100540985752);
    EXPECT_DOUBLE_EQ(st::std_sample(x), 1.4930394055974097);
    EXPECT_DOUBLE_EQ(st::median(x), 2.5);
    EXPECT_DOUBLE_EQ(st::min(x), 1.0);
    EXPECT_DOUBLE_EQ(st::max(x), 4.5);

    const std::vector<double> odd{5, 1, 3};
    EXPECT_DOUBLE_EQ(st::median(odd), 3.0);
}

TEST(Stats, PercentilesInterpolateBetweenClosestRanks) {
    const std::vector<double> x{4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(st::percentile(x, 0), 1.0);
    // The rank is p / 100 * (n - 1) in the sorted values: 25 gives 0.75, so 1 + 0.75 * (2 - 1) =
    // 1.75, and 90 gives 2.7, so 3.7.
    EXPECT_DOUBLE_EQ(st::percentile(x, 25), 1.75);
    EXPECT_DOUBLE_EQ(st::percentile(x, 90), 3.7);
    EXPECT_DOUBLE_EQ(st::percentile(x, 100), 4.0);
    EXPECT_THROW(st::percentile(x, 101), ValueError);
    EXPECT_THROW(st::percentile(x, -1), ValueError);
    // NaN compares false with both bounds, so two tests for p < 0 and p > 100 would let it
    // through.
    EXPECT_THROW(st::nanpercentile(x, nan), ValueError);
    std::vector<double> buffer{4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(st::percentile_inplace(buffer, 25), 1.75);
    std::vector<double> with_nan{4, nan, 3};
    EXPECT_TRUE(std::isnan(st::percentile_inplace(with_nan, 50)));
}

TEST(Stats, PlainReductionsPropagateNaNAndNanVariantsSkipIt) {
    const std::vector<double> x{1, nan, 3, 4.5};
    for (double v : {st::sum(x), st::mean(x), st::std_pop(x), st::std_sample(x), st::median(x), st::min(x),
                     st::max(x), st::percentile(x, 10)}) {
        EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_DOUBLE_EQ(st::nanmean(x), 2.8333333333333335);
    // Skipping the gap leaves 1, 3 and 4.5, and the divisor follows that count: squared deviations
    // summing to 6.1667 are divided by 3 here and by 2 in the sample form.
    EXPECT_DOUBLE_EQ(st::nanstd_pop(x), 1.4337208778404378);
    EXPECT_DOUBLE_EQ(st::nanstd_sample(x), 1.755942292142123);
    EXPECT_DOUBLE_EQ(st::nanmedian(x), 3.0);
    // Three values remain, so the rank is 0.1 * 2 = 0.2 and the result 1 + 0.2 * (3 - 1) = 1.4.
    EXPECT_DOUBLE_EQ(st::nanpercentile(x, 10), 1.4);
    // A NaN first or last is found as well.
    EXPECT_TRUE(std::isnan(st::min(std::vector<double>{nan, 1})));
    EXPECT_TRUE(std::isnan(st::max(std::vector<double>{1, nan})));
}

TEST(Stats, NothingToReduceGivesNaN) {
    const std::vector<double> none;
    const std::vector<double> all_nan{nan, nan};
    const std::vector<double> one{7};
    // The sample forms need two values, as n - 1 is 0 for one; {7, NaN} counts as one after
    // skipping.
    for (double v : {st::mean(none), st::std_pop(none), st::median(none), st::min(none), st::max(none),
                     st::nanmean(all_nan), st::nanstd_pop(all_nan), st::nanmedian(all_nan), st::std_sample(one),
                     st::nanstd_sample(std::vector<double>{7, nan})}) {
        EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_EQ(st::sum(none), 0.0);
    EXPECT_EQ(st::std_pop(one), 0.0);
}

TEST(Stats, PairwiseSumKeepsLongSumsAccurate) {
    // 0.1 a million times: a plain running sum drifts by about 1e-6.
    const std::vector<double> x(1'000'000, 0.1);
    EXPECT_NEAR(st::sum(x), 100000.0, 1e-8);
    EXPECT_NEAR(st::mean(x), 0.1, 1e-15);
    EXPECT_NEAR(st::std_pop(x), 0.0, 1e-12);
}

TEST(Stats, PearsonCorrelation) {
    // The products of deviations sum to 3 and their squares to 2 and 42/9, so r = 3 / sqrt(28/3).
    EXPECT_DOUBLE_EQ(st::pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{2, 3, 5}), 0.9819805060619657);
    EXPECT_DOUBLE_EQ(st::pearson_r(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1.5, 3.9, 6.2, 7.8}),
                     0.9960628897580721);
    // Perfect correlation lands within rounding of 1 / -1 (never beyond).
    EXPECT_DOUBLE_EQ(st::pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{2, 4, 6}), 1.0);
    EXPECT_DOUBLE_EQ(st::pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{6, 4, 2}), -1.0);
    EXPECT_LE(st::pearson_r(std::vector<double>{0.1, 0.2, 0.3}, std::vector<double>{0.3, 0.6, 0.9}), 1.0);
    // Two points: the sign of the slope.
    EXPECT_EQ(st::pearson_r(std::vector<double>{1, 2}, std::vector<double>{5, 3}), -1.0);
    EXPECT_EQ(st::pearson_r(std::vector<double>{1, 2}, std::vector<double>{3, 5}), 1.0);
    // No coefficient: constant input, too few values, a NaN.
    EXPECT_TRUE(std::isnan(st::pearson_r(std::vector<double>{1, 2}, std::vector<double>{3, 3})));
    EXPECT_TRUE(std::isnan(st::pearson_r(std::vector<double>{4, 4, 4}, std::vector<double>{1, 2, 3})));
    EXPECT_TRUE(std::isnan(st::pearson_r(std::vector<double>{1}, std::vector<double>{2})));
    EXPECT_TRUE(std::isnan(st::pearson_r(std::vector<double>{1, nan, 3}, std::vector<double>{1, 2, 3})));
    EXPECT_TRUE(std::isnan(st::pearson_r(std::vector<double>{nan, 1}, std::vector<double>{1, 2})));
    EXPECT_THROW(st::pearson_r(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}), ValueError);
}

TEST(Stats, LeastSquaresLine) {
    const auto fit = st::linear_fit(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1.5, 3.9, 6.2, 7.8});
    // The products of deviations sum to 10.6 and the squares in x to 5, giving 2.12. The intercept
    // is 4.85 - 2.12 * 2.5, a subtraction that cancels digits, hence its tolerance.
    EXPECT_DOUBLE_EQ(fit.slope, 2.12);
    EXPECT_NEAR(fit.intercept, -0.45, 1e-14);
    // With x constant its squared deviations sum to 0, so there is no slope, and no intercept to
    // derive from it.
    const auto flat = st::linear_fit(std::vector<double>{2, 2, 2}, std::vector<double>{1, 2, 3});
    EXPECT_TRUE(std::isnan(flat.slope));
    EXPECT_TRUE(std::isnan(flat.intercept));
    EXPECT_THROW(st::linear_fit(std::vector<double>{1, 2}, std::vector<double>{1}), ValueError);
}

// 35 values of 1e12 plus noise of about 1e-3: the spread and the
// correlation keep their digits. The expected values are exact arithmetic
// on these very doubles (rational sums, square roots to 50 digits).
TEST(Stats, SpreadAndCorrelationOnALargeOffsetAgreeWithExactArithmetic) {
    // Doubles near 1e12 lie 2^-13, about 1.2e-4, apart, so the literals are rounded to that grid.
    // Their squares lie about 1.3e8 apart, so a mean of squares minus a squared mean would lose
    // the spread entirely; deviations have to be taken first.
    const std::vector<double> x = {
        999999999999.999, 999999999999.9995, 999999999999.9999, 1000000000000.0001, 1000000000000.0004,
        1000000000000.0007, 999999999999.9991, 999999999999.9995, 1000000000000.0, 1000000000000.0002,
        1000000000000.0006, 1000000000000.0009, 999999999999.9991, 999999999999.9996, 1000000000000.0001,
        1000000000000.0005, 1000000000000.0007, 999999999999.9989, 999999999999.9993, 999999999999.9998,
        1000000000000.0002, 1000000000000.0006, 1000000000000.0009, 999999999999.999, 999999999999.9994,
        999999999999.9999, 1000000000000.0004, 1000000000000.0007, 1000000000000.001, 999999999999.9991,
        999999999999.9995, 1000000000000.0, 1000000000000.0005, 1000000000000.0009, 999999999999.999};
    const std::vector<double> y = {
        999999999999.9994, 999999999999.9993, 1000000000000.0001, 1000000000000.0, 1000000000000.0005,
        1000000000000.0005, 999999999999.9994, 999999999999.9995, 1000000000000.0001, 1000000000000.0002,
        1000000000000.0005, 1000000000000.0007, 999999999999.9994, 999999999999.9998, 1000000000000.0,
        1000000000000.0005, 1000000000000.0005, 999999999999.9993, 999999999999.9993, 999999999999.9999,
        999999999999.9999, 1000000000000.0007, 1000000000000.0005, 999999999999.9995, 999999999999.9993,
        1000000000000.0001, 1000000000000.0001, 1000000000000.0007, 1000000000000.0007, 999999999999.9995,
        999999999999.9995, 1000000000000.0001, 1000000000000.0004, 1000000000000.0007, 999999999999.9993};
    auto rel = [](double got, double want) { return std::fabs(got - want) / std::fabs(want); };
    EXPECT_LT(rel(st::std_pop(x), 0.00064316112657810016), 1e-12);
    EXPECT_LT(rel(st::std_sample(x), 0.00065255083678326606), 1e-12);
    EXPECT_LT(rel(st::nanstd_pop(x), 0.00064316112657810016), 1e-12);
    EXPECT_LT(rel(st::std_pop(y), 0.00051334736308521482), 1e-12);
    EXPECT_LT(rel(st::pearson_r(x, y), 0.95268172064347245), 1e-12);
    EXPECT_LT(rel(st::linear_fit(x, y).slope, 0.76039522437216966), 1e-12);
    // with a gap the NaN-skipping forms see the same values
    std::vector<double> gapped = x;
    // The vector now has 36 elements but 35 values, so the divisor must be 34, not 35.
    gapped.insert(gapped.begin() + 7, std::numeric_limits<double>::quiet_NaN());
    EXPECT_LT(rel(st::nanstd_sample(gapped), 0.00065255083678326606), 1e-12);
}

TEST(Stats, ConstantSeriesHaveNoSpreadAndNoCorrelation) {
    // A computed mean of 35 copies of 0.1 may miss 0.1 in the last bit. Such a residue would make
    // the spread tiny instead of 0, and the correlation and slope a ratio of rounding errors
    // instead of NaN.
    for (double c : {0.1, 1e12 + 0.3, -7.25}) {
        const std::vector<double> v(35, c);
        EXPECT_EQ(st::std_pop(v), 0.0) << c;
        EXPECT_EQ(st::std_sample(v), 0.0) << c;
        EXPECT_EQ(st::nanstd_pop(v), 0.0) << c;
        std::vector<double> other(35);
        for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<double>(i);
        EXPECT_TRUE(std::isnan(st::pearson_r(v, other))) << c;
        EXPECT_TRUE(std::isnan(st::linear_fit(v, other).slope)) << c;
    }
}

}  // namespace
