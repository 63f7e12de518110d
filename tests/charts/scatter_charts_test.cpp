/*
 * Checks the scatter charts from the smallest helpers up to the whole call: unit and range rules,
 * the drawing of one figure, the extraction of values from datasets and tables, and the entry that
 * joins these steps. Drawn figures are read back as records in `closed` and messages through
 * `logs`, so results are judged by artists, labels, limits, file names and log texts, not by
 * pixels. Both records grow from call to call within a test, which is why tests that draw
 * repeatedly clear them or read the last figure. The entry tests keep their inputs in fixture
 * fields, change a field and call `run` or `compare` again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "figure_checks.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/scatter_charts.hpp"

using namespace zem;
using namespace zem::scatter_charts;
using log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The result of make_timestamp is dereferenced without a check, so pass real calendar dates only.
Timestamp day(int y, int m, int d) { return *make_timestamp(y, m, d); }

// Base of the renderer and extraction tests, and through ScatterEntryTest of the entry tests too.
// The accessors below read the most recent figure, so call them after a draw that is expected to
// succeed.
class ScatterTest : public zem_test::FigureCheckedTest {
protected:
    ScatterTest() : FigureCheckedTest("scatter_") {}

    // A renderer call with the usual arguments; `edit` changes what a test needs.
    _create_scatter_plot_args plot_args(std::vector<double> ref, std::vector<double> exp) {
        // The file base lies in a subfolder "out" that no test here creates: a skipped plot can
        // then be recognised by the folder's absence, and a drawn one shows that the renderer
        // makes it. `debug` is on because several tests match debug lines. `use_collocation` is
        // not set here, so a test that needs that mode sets it itself.
        return _create_scatter_plot_args{.ref_data = std::move(ref),
                                         .exp_data = std::move(exp),
                                         .ref_label = "OBS",
                                         .exp_label = "exp1",
                                         .variable = "O3",
                                         .unit = "ug/m3",
                                         .config = nullptr,
                                         .plot_file_base = (dir / "out" / "x").string(),
                                         .save_plot_formats = {"png"},
                                         .publication_style = false,
                                         .use_log_scale = false,
                                         .use_normalized_scale = false,
                                         .use_burden = false,
                                         .region = "EU",
                                         .start_date = day(2018, 1, 1),
                                         .end_date = day(2018, 12, 31),
                                         .time_avg = std::string("daily"),
                                         .debug = true};
    }

    // Needs at least one closed figure, since back() on an empty vector is undefined; at(0) throws
    // if that figure has no axes. The reference points into `closed`, so a later draw or a clear
    // can leave it dangling.
    const plot::AxesRecord& last_axes() const { return closed.back().axes.at(0); }
    std::string stats_text() const {
        // The statistics box is found as the first artist of kind "text". A figure without one
        // gives "", which is how a test sees that the box was switched off.
        for (const auto& a : last_axes().artists)
            if (a.kind == "text") return a.props["text"].get<std::string>();
        return "";
    }
    // Returns the first artist with exactly this label, or nullptr, so a test can also assert that
    // a line was not drawn. The pointer lives only as long as the record in `closed`.
    const plot::ArtistRecord* artist(const std::string& label) const {
        for (const auto& a : last_axes().artists)
            if (a.label == label) return &a;
        return nullptr;
    }
};

// ---------------------------------------------------------------------------
// Constants and helpers

TEST(ScatterUnits, AdditivePairsAreExactTexts) {
    struct Case {
        const char* from;
        const char* to;
        bool additive;
    };
    // Matching is by spelling and case: "K" with "c" is a pair while "K" with "C" or "Celsius" is
    // not. The first two rows cover both directions of the same pair, and the last a conversion
    // between two concentration units, which is no additive pair.
    for (const Case& c : std::vector<Case>{{"K", "degC", true},
                                           {"degC", "K", true},
                                           {"°C", "K", true},
                                           {"K", "c", true},
                                           {"K", "C", false},
                                           {"K", "Celsius", false},
                                           {"ppb", "ug/m3", false}})
        EXPECT_EQ(is_additive_unit_pair(c.from, c.to), c.additive) << c.from << "->" << c.to;
}

TEST(ScatterRange, RoundedPercentileRuleMatchesWorkedExamples) {
    // Two values a, b have the percentiles a + 0.01 (b - a) and a + 0.99 (b - a).
    auto values_for = [](double p1, double p99) {
        // Solves the two percentile equations for a and b. With p1 = 3.7 and p99 = 58.2, d is 54.5
        // / 0.98 = 55.61, so the values are about 3.14 and 58.76, and their percentiles fall back
        // on 3.7 and 58.2.
        const double d = (p99 - p1) / 0.98;
        return std::vector<double>{p1 - 0.01 * d, p1 - 0.01 * d + d};
    };
    struct Case {
        double p1, p99, lo, hi;
    };
    // The expected limits come from rounding outward to the decade step of the span, then adding 5
    // % on each side. For 3.7 to 58.2 the span 54.5 gives step 10, so 0 to 60, and 5 % of 60 is 3:
    // -3 to 63. For -1.3 to 2.2 the step is 1, so -2 to 3, and a margin of 0.25 gives -2.25 to
    // 3.25; the lower end rounds away from zero.
    for (const Case& c : std::vector<Case>{{3.7, 58.2, -3, 63},
                                           {0.0123, 0.0456, 0.008, 0.052},
                                           {0.37, 8.62, -0.45, 9.45},
                                           {-1.3, 2.2, -2.25, 3.25}}) {
        auto [lo, hi] = _rounded_axis_range(values_for(c.p1, c.p99));
        EXPECT_NEAR(lo, c.lo, 1e-9) << c.p1;
        EXPECT_NEAR(hi, c.hi, 1e-9) << c.p99;
    }
    // Equal values have no span, so the limits come back equal and unpadded. Whoever draws with
    // them has to widen them first; ConstantValuesStillGiveAFigure checks that this happens.
    auto [lo, hi] = _rounded_axis_range({4.0, 4.0, 4.0});
    EXPECT_EQ(lo, 4.0);
    EXPECT_EQ(hi, 4.0);
}

// The result is parallel to the input: entry i is the number of pairs in the bin that pair i falls
// in. The clusters therefore begin at indexes 0, 5 and 25, and the lone pair is last.
TEST(ScatterDensity, EachPairCountsItsOwnBin) {
    std::vector<double> x, y;
    auto cluster = [&](double cx, double cy, int n) {
        for (int i = 0; i < n; ++i) {
            // Steps of 0.001 keep a cluster within 0.02 of its start, tiny beside the axis span of
            // about 99 that the pair at 100 creates, so each cluster stays in one bin.
            x.push_back(cx + 0.001 * i);
            y.push_back(cy + 0.001 * i);
        }
    };
    cluster(1, 1, 5);
    cluster(5, 5, 20);
    cluster(3, 8, 10);
    x.push_back(100);  // a lone extreme pair in the top bins of both axes
    y.push_back(100);
    const auto dens = _density_of_pairs(x, y);
    ASSERT_EQ(dens.size(), x.size());
    EXPECT_EQ(dens[0], 5);
    EXPECT_EQ(dens[5], 20);
    EXPECT_EQ(dens[25], 10);
    // The pair at the maximum of both axes must count itself. If the top edge did not belong to
    // the last bin, it would index past the grid or get 0.
    EXPECT_EQ(dens.back(), 1);
    EXPECT_EQ(*std::max_element(dens.begin(), dens.end()), 20);
}

// ---------------------------------------------------------------------------
// The renderer: checks, guards and statistics

TEST_F(ScatterTest, LengthMismatchRaisesWithTheModesLines) {
    // In collocation mode a mismatch logs three error lines before it throws, because both columns
    // come from one file and should have equal length. In the other mode only the first line is
    // logged.
    auto a = plot_args({1, 2, 3}, {1, 2});
    a.use_collocation = true;
    try {
        _create_scatter_plot(a);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Data length mismatch in collocation mode: ref=3, exp=2");
    }
    EXPECT_THAT(messages_at(Level::error),
                ElementsAre("CRITICAL ERROR: Data arrays have different lengths: ref=3, exp=2",
                            "This should NEVER happen with collocated data - indicates incorrect data extraction!",
                            "For use_collocation=True, both obs and model should come from the SAME collocated file."));
    // Cleared so the exact ElementsAre below sees the second call's line alone.
    logs->clear();
    // An empty array beside a full one is a mismatch and throws; it is not treated as too little
    // data. The length check therefore has to come before the skip for empty input, which applies
    // when both are empty.
    a = plot_args({1, 2, 3}, {});
    try {
        _create_scatter_plot(a);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("ref=3, exp=0"));
    }
    EXPECT_THAT(messages_at(Level::error), ElementsAre("CRITICAL ERROR: Data arrays have different lengths: ref=3, exp=0"));
    EXPECT_TRUE(closed.empty());
}

TEST_F(ScatterTest, EmptyArraysAndNoPositivePairSkipThePlot) {
    _create_scatter_plot(plot_args({}, {}));
    EXPECT_TRUE(logged(Level::warning, "Skipping scatter plot: insufficient data (ref=0, exp=0 points)"));
    // Each pair fails on a different side: (0, 1) has a reference that is not positive and (1, -2)
    // such an experiment value. A pair needs both values above zero to have a logarithm, so none
    // is left.
    auto a = plot_args({0, 1}, {1, -2});
    a.use_log_scale = true;
    _create_scatter_plot(a);
    EXPECT_TRUE(logged(Level::warning, "No positive values for log scale, skipping plot"));
    EXPECT_TRUE(closed.empty());
    // Both skips return before the output folder is made, so a skipped plot leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(ScatterTest, KelvinGuardsDecideOnTheReferenceMean) {
    struct Case {
        std::string unit;
        bool log;
        std::vector<double> ref;
        std::string line;  // expected guard line ("" for none)
        std::string label_unit;
    };
    // For "degC" and "°C" on a log scale, a mean up to and including 100 counts as Celsius and the
    // values are shifted, while a mean of 290 counts as kelvin and just the label changes. On a
    // linear scale values are not shifted: a mean of 290 relabels to K, and 100 stays in °C. The
    // last row has "c", which the log guard does not take up, so the unit stays °C with no guard
    // line.
    const std::vector<Case> cases = {
        {"degC", true, {10, 20}, "Log scatter K-guard: converted degC→K for log-safe scatter (mean_before=15.0°C)", "K"},
        {"°C", true, {280, 300}, "Log scatter K-guard: data is in K (mean=290.0), updating unit label to K", "K"},
        {"degC", true, {50, 150}, "Log scatter K-guard: converted degC→K for log-safe scatter (mean_before=100.0°C)", "K"},
        {"degC", false, {50, 150}, "", "°C"},
        {"Celsius", false, {280, 300}, "Linear scatter: data in K (mean=290.0), updating unit label from 'Celsius' to 'K'", "K"},
        {"Celsius", false, {10, 20}, "", "°C"},
        {"c", true, {10, 20}, "", "°C"},
    };
    for (const auto& c : cases) {
        // Without these clears a guard line from an earlier row would satisfy a later one, and the
        // figure count of one would fail from the second row on.
        logs->clear();
        closed.clear();
        auto a = plot_args(c.ref, c.ref);
        a.unit = c.unit;
        a.use_log_scale = c.log;
        _create_scatter_plot(a);
        bool found = false;
        // Looks for either guard by a fragment of its text, so a row with an empty `line` fails if
        // any guard spoke, whatever its wording.
        for (const auto& m : logs->messages()) found |= m.find("K-guard") != std::string::npos || m.find("Linear scatter") != std::string::npos;
        if (c.line.empty()) EXPECT_FALSE(found) << c.unit;
        else EXPECT_TRUE(logs->has_message(c.line)) << c.line;
        ASSERT_EQ(closed.size(), 1u) << c.unit;
        EXPECT_THAT(last_axes().x.label, HasSubstr("[" + c.label_unit + "]")) << c.unit;
    }
    // The shift lands before the logarithm: 10 degC + 273.15 K.
    auto a = plot_args({10, 20}, {10, 20});
    a.unit = "degC";
    a.use_log_scale = true;
    closed.clear();
    _create_scatter_plot(a);
    // Artist 0 holds the points, and its `x_range` starts at the smallest plotted x. Taking the
    // logarithm first and adding 273.15 afterwards would give 274.15 here instead of about 2.452.
    EXPECT_NEAR(last_axes().artists.at(0).props["x_range"][0].get<double>(), std::log10(283.15), 1e-12);
}

TEST_F(ScatterTest, NormalisedCelsiusValuesKeepTheirUnit) {
    // Scaled by 100 the mean would pass 100; the guard looks at the values as given.
    auto a = plot_args({10, 20}, {11, 19});
    a.unit = "degC";
    a.use_normalized_scale = true;
    // The mean as given is 15, and 1500 after scaling. A guard that ran after the scaling would
    // take the data for kelvin and label them K; the expected label shows °C next to the factor's
    // power of ten.
    a.unified_scale_factor = 100.0;
    _create_scatter_plot(a);
    EXPECT_EQ(last_axes().x.label, "OBS $10^{2}$ O$_3$ [°C]");
}

TEST_F(ScatterTest, StatisticsOfLinearAndLogPasses) {
    // The differences exp - ref are 1, 2 and 3: the bias is their mean, 2, and the RMSE is sqrt(14
    // / 3) = 2.160. The slope is of the experiment on the reference, 2 here; with the axes swapped
    // it would be 0.5.
    _create_scatter_plot(plot_args({1, 2, 3}, {2, 4, 6}));
    EXPECT_TRUE(logged(Level::debug, "Scatter plot statistics: R=1.000, RMSE=2.160e+00, Bias=2.000e+00"));
    EXPECT_EQ(stats_text(), "N = 3\nR = 1.000\nSlope = 2.000\nRMSE = 2.160e+00\nBias = 2.000e+00");
    // Each experiment value is ten times its reference, so after log10 the differences are all 1.
    // Bias, RMSE and slope come out as 1, which shows that the statistics are taken from the
    // logarithms and not from the raw values.
    auto a = plot_args({1, 10, 100}, {10, 100, 1000});
    a.use_log_scale = true;
    _create_scatter_plot(a);
    EXPECT_TRUE(logged(Level::debug, "Scatter plot statistics: R=1.000, RMSE=1.000e+00, Bias=1.000e+00"));
    EXPECT_EQ(stats_text(), "N = 3\nR = 1.000\nSlope = 1.000\nRMSE = 1.000e+00\nBias = 1.000e+00");
    // Positive filter: only (2, 4) is left of (5, 0), (-1, 3), (2, 4).
    a = plot_args({5, -1, 2}, {0, 3, 4});
    a.use_log_scale = true;
    _create_scatter_plot(a);
    // One point has no variance, so correlation and slope are undefined and print as nan. The
    // figure is still drawn, unlike the case with no positive pair at all.
    EXPECT_THAT(stats_text(), HasSubstr("N = 1\nR = nan\nSlope = nan\n"));
}

TEST_F(ScatterTest, PlainStyleFigure) {
    // The pooled values run from 0 to 10, and 5 % of that span, 0.5, is added at each end. Both
    // axes take the same limits with an equal aspect, so the 1:1 line is a true diagonal.
    auto a = plot_args({0, 5, 10}, {2, 5, 8});
    a.save_plot_formats = {"png", "pdf"};
    _create_scatter_plot(a);
    ASSERT_EQ(closed.size(), 1u);
    const auto& fig = closed.back();
    const auto& ax = last_axes();
    EXPECT_DOUBLE_EQ(ax.x.lim.first, -0.5);
    EXPECT_DOUBLE_EQ(ax.x.lim.second, 10.5);
    EXPECT_EQ(ax.y.lim, ax.x.lim);
    EXPECT_EQ(ax.aspect, "equal");
    EXPECT_EQ(ax.title, "Europe: Surface Scatter exp1 vs OBS\nO$_3$ (2018-01-01 to 2018-12-31, daily average)");
    EXPECT_EQ(ax.x.label, "OBS O$_3$ [µg m⁻³]");
    EXPECT_EQ(ax.y.label, "exp1 O$_3$ [µg m⁻³]");
    EXPECT_TRUE(ax.colorbars.empty());
    EXPECT_FALSE(ax.legend.has_value());
    ASSERT_NE(artist("1:1 line"), nullptr);
    // The 1:1 line must lie above the points, or a dense cloud would hide it. Artist 0 being the
    // points is relied on throughout these tests, so drawing something before them would break the
    // index-based checks.
    EXPECT_GT(artist("1:1 line")->zorder, ax.artists.at(0).zorder);
    // One figure is saved once per format, in the order of the list, and each extension is added
    // to the same base.
    ASSERT_EQ(fig.files.size(), 2u);
    EXPECT_EQ(fig.files[0].path, (dir / "out" / "x.png").string());
    EXPECT_EQ(fig.files[1].path, (dir / "out" / "x.pdf").string());
    EXPECT_TRUE(logged(Level::info, "Saved scatter plot: " + (dir / "out" / "x.png").string()));
    EXPECT_TRUE(fs::exists(dir / "out" / "x.pdf"));
}

TEST_F(ScatterTest, PublicationStyleFigure) {
    std::vector<double> x, y;
    for (int i = 0; i <= 9; ++i) {
        x.push_back(i);
        // An exact line, so the fit must return these coefficients. They are rounded to two
        // decimals in the legend, and the plus sign is part of the fixed text, which is why the
        // negative intercept reads "+-0.35".
        y.push_back(1.0234 * i - 0.3456);
    }
    auto a = plot_args(x, y);
    a.publication_style = true;
    a.save_plot_formats = {"png", "pdf"};
    _create_scatter_plot(a);
    const auto& ax = last_axes();
    ASSERT_TRUE(ax.legend.has_value());
    EXPECT_THAT(ax.legend->labels, ElementsAre("1:1 line", "Fit: y=1.02x+-0.35"));
    // The drawing order is points, then the 1:1 line, then the fit on top, so the fit stays
    // visible where the two lines nearly coincide, as they do here.
    EXPECT_GT(artist("Fit: y=1.02x+-0.35")->zorder, artist("1:1 line")->zorder);
    ASSERT_EQ(ax.colorbars.size(), 1u);
    EXPECT_EQ(ax.colorbars[0].label, "Point Density");
    EXPECT_EQ(ax.artists.at(0).props["cmap"], "viridis");
    EXPECT_FALSE(ax.x.minor_ticks.empty());
    // The style adds "_pub" before the extension, so a publication figure does not overwrite the
    // plain figure of the same base.
    EXPECT_EQ(closed.back().files.at(0).path, (dir / "out" / "x_pub.png").string());
    EXPECT_EQ(closed.back().files.at(1).path, (dir / "out" / "x_pub.pdf").string());
    // Style settings are global, so code that runs after this in the same process sees the serif
    // font unless it sets its own.
    EXPECT_EQ(plot::style_param("font.family"), "serif");  // left set for the process
}

TEST_F(ScatterTest, LabelsAndTitlesOfTheScaleModes) {
    struct Case {
        bool log, norm;
        std::optional<double> factor;
        std::string xlabel, title_end;
    };
    // When both scales are on, the axis label follows the log scale and shows no factor, while the
    // title names the normalised scale. A factor of 1000 appears as its power of ten when the log
    // scale is off.
    for (const Case& c : std::vector<Case>{
             {true, false, std::nullopt, "OBS log$_{10}$ O$_3$ [µg m⁻³]", " (Log Scale)"},
             {true, true, 1000.0, "OBS log$_{10}$ O$_3$ [µg m⁻³]", " (Normalized Scale)"},
             {false, true, 1000.0, "OBS $10^{3}$ O$_3$ [µg m⁻³]", " (Normalized Scale)"},
         }) {
        closed.clear();
        auto a = plot_args({1, 2, 3}, {2, 3, 4});
        a.use_log_scale = c.log;
        a.use_normalized_scale = c.norm;
        a.unified_scale_factor = c.factor;
        // Without an averaging name the title ends in plain "average", where PlainStyleFigure has
        // "daily average".
        a.time_avg = std::nullopt;
        _create_scatter_plot(a);
        EXPECT_EQ(last_axes().x.label, c.xlabel);
        EXPECT_EQ(last_axes().title, "Europe: Surface Scatter exp1 vs OBS" + c.title_end +
                                         "\nO$_3$ (2018-01-01 to 2018-12-31, average)");
    }
    closed.clear();
    auto a = plot_args({1, 2, 3}, {2, 3, 4});
    a.unit = "";
    // A given range is used exactly as it is, with no margin added, so plots that share it have
    // identical axes although these values only span 1 to 4.
    a.unified_axis_range = std::pair{1.0, 50.0};
    Value config = {{"map_show_stats", false}};
    // The arguments hold a pointer, so `config` has to outlive the call.
    a.config = &config;
    _create_scatter_plot(a);
    // Values of no one unit name none: no empty brackets.
    EXPECT_EQ(last_axes().x.label, "OBS O$_3$");
    EXPECT_EQ(last_axes().x.lim, (std::pair{1.0, 50.0}));
    EXPECT_TRUE(logged(Level::debug, "Using unified axis range: [1.00e+00, 5.00e+01]"));
    EXPECT_EQ(stats_text(), "");
}

TEST_F(ScatterTest, ConstantValuesStillGiveAFigure) {
    // With no spread in either array the range is a single point and correlation and slope are
    // nan. The axes must be widened so that the figure has an extent, and the fit has to be left
    // out of both drawing and legend, not shown with nan in its text.
    auto a = plot_args({4, 4, 4}, {4, 4, 4});
    a.publication_style = true;
    _create_scatter_plot(a);
    const auto& ax = last_axes();
    EXPECT_LT(ax.x.lim.first, 4.0);
    EXPECT_GT(ax.x.lim.second, 4.0);
    EXPECT_EQ(artist("Fit: y=nanx+nan"), nullptr);
    EXPECT_THAT(ax.legend->labels, ElementsAre("1:1 line"));
    // the 1:1 line runs across the widened axes, not from 4 to 4
    const auto* diag = artist("1:1 line");
    ASSERT_NE(diag, nullptr);
    EXPECT_EQ(diag->props["x_range"][0].get<double>(), ax.x.lim.first);
    EXPECT_EQ(diag->props["x_range"][1].get<double>(), ax.x.lim.second);
    EXPECT_THAT(stats_text(), HasSubstr("R = nan\nSlope = nan"));
}

// ---------------------------------------------------------------------------
// Extraction

Dataset grid_dataset(const std::string& var, std::vector<double> lats, std::vector<double> lons,
                     const std::vector<double>& values, std::vector<std::string> extra_dims = {},
                     std::vector<std::size_t> extra_shape = {}) {
    // The extra dimensions come first and lat and lon last, so `values` runs with lon fastest,
    // then lat, then the extra ones. Its length must be the product of all sizes, and
    // `extra_shape` needs one entry per name in `extra_dims`, as the loop indexes both together.
    Dataset ds;
    std::vector<std::string> dims = extra_dims;
    std::vector<std::size_t> shape = extra_shape;
    dims.push_back("lat");
    dims.push_back("lon");
    shape.push_back(lats.size());
    shape.push_back(lons.size());
    ds.set_coord("lat", Variable("lat", lats));
    ds.set_coord("lon", Variable("lon", lons));
    for (std::size_t i = 0; i < extra_dims.size(); ++i) {
        std::vector<double> labels;
        // Labels count 1, 2, 3 and so on, so the last entry of an extra dimension always has the
        // largest coordinate. The "plev" case relies on that; a test that needs real pressures
        // sets the coordinate again afterwards.
        for (std::size_t k = 0; k < extra_shape[i]; ++k) labels.push_back(static_cast<double>(k + 1));
        ds.set_coord(extra_dims[i], Variable(extra_dims[i], labels));
    }
    ds.set_data_var(var, Variable(dims, shape, values));
    return ds;
}

// Wraps the dataset as the only file of one experiment. Files are keyed by date and name, and the
// dataset is taken by value and moved in.
DatasetsByExp one_experiment(const std::string& exp, Dataset ds) {
    DatasetsByExp out;
    out[exp][{day(2018, 1, 1), "model.nc"}] = std::move(ds);
    return out;
}

TEST_F(ScatterTest, ExperimentExtractionReducesLevelsAndTime) {
    // (time 2, level 2, lat 1, lon 2): the surface, level 2 (numbered from
    // the top without attributes), at times 1 and 2 -> (3+7)/2, (4+8)/2.
    auto by_exp = one_experiment(
        "exp1", grid_dataset("O3", {45}, {10, 20}, {1, 2, 3, 4, 5, 6, 7, 8}, {"time", "level"}, {2, 2}));
    // At time 1 level 2 holds 3 and 4, at time 2 it holds 7 and 8. Averaging over the levels as
    // well would give 4 and 5 instead of 5 and 6.
    auto out = _extract_experiment_data({&by_exp, "exp1", "O3", false, std::nullopt});
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, ElementsAre(5, 6));
    // Burden: sum over the levels, then the time mean.
    out = _extract_experiment_data({&by_exp, "exp1", "O3", true, std::nullopt});
    EXPECT_THAT(*out, ElementsAre((1 + 3 + 5 + 7) / 2.0, (2 + 4 + 6 + 8) / 2.0));
    // "plev": the largest pressure, here the last level.
    by_exp = one_experiment("exp1", grid_dataset("O3", {45}, {10, 20}, {1, 2, 3, 4}, {"plev"}, {2}));
    // The labels are 1 and 2, so the second level has the larger pressure and counts as the
    // surface; its values are 3 and 4.
    out = _extract_experiment_data({&by_exp, "exp1", "O3", false, std::nullopt});
    EXPECT_THAT(*out, ElementsAre(3, 4));
    // A burden column without any value stays missing.
    by_exp = one_experiment("exp1", grid_dataset("O3", {45}, {10, 20}, {kNaN, 2, kNaN, 4}, {"level"}, {2}));
    out = _extract_experiment_data({&by_exp, "exp1", "O3", true, std::nullopt});
    // The first column is missing on both levels. A sum that skips NaN would turn it into 0, a
    // false data point; it has to stay missing so that it is dropped, and only 2 + 4 = 6 remains.
    EXPECT_THAT(*out, ElementsAre(6));
    EXPECT_TRUE(logged(Level::info, "Extracted 1 valid data points for exp1"));
}

TEST_F(ScatterTest, ExperimentExtractionRegionBoxes) {
    const std::vector<double> lons = {0, 10, 40, 100, 170, 180, 190, 350};
    std::vector<double> values;
    // Each cell's value is its own longitude, so the kept values name the kept columns directly.
    for (double l : lons) values.push_back(l);
    auto by_exp = one_experiment("exp1", grid_dataset("O3", {45}, lons, values));
    struct Case {
        std::vector<double> box;
        std::vector<double> kept;
    };
    // A box is lat min, lat max, lon min, lon max, with the edges included. The grid is in 0..360,
    // so a west edge of -10 means 350, and the box runs over 0 to 40. From 170 to -170 is the
    // short way over 180, and from -170 to 170 the long way, which loses only 180. Boxes 360
    // degrees wide keep all columns. The last row misses latitude 45 and gives an empty vector,
    // not an absent result.
    for (const Case& c : std::vector<Case>{{{30, 60, -10, 40}, {0, 10, 40, 350}},
                                           {{30, 60, 170, -170}, {170, 180, 190}},
                                           {{30, 60, -170, 170}, {0, 10, 40, 100, 170, 190, 350}},
                                           {{-90, 90, -180, 180}, lons},
                                           {{-85, 85, 0, 360}, lons},
                                           {{50, 60, 0, 360}, {}}}) {
        auto out = _extract_experiment_data({&by_exp, "exp1", "O3", false, c.box});
        ASSERT_TRUE(out) << py_repr(c.box);
        EXPECT_EQ(*out, c.kept) << py_repr(c.box);
    }
    // These three failures give no result instead of throwing. A box without four numbers is
    // logged as an error, while an unknown experiment or variable is a warning.
    EXPECT_FALSE(_extract_experiment_data({&by_exp, "exp1", "O3", false, std::vector<double>{1, 2, 3}}));
    EXPECT_TRUE(logged_prefix(Level::error, "Error extracting data for exp1: "));
    EXPECT_FALSE(_extract_experiment_data({&by_exp, "exp9", "O3", false, std::nullopt}));
    EXPECT_TRUE(logged(Level::warning, "Experiment exp9 not found in datasets_mod_by_exp"));
    EXPECT_FALSE(_extract_experiment_data({&by_exp, "exp1", "NO2", false, std::nullopt}));
    EXPECT_TRUE(logged(Level::warning, "Variable NO2 not found in dataset for exp1"));
}

TEST_F(ScatterTest, ObservationExtraction) {
    // Both column names are present with different values, so the result shows that "O3_obs" is
    // preferred over plain "O3". The last row lies at latitude 10, outside the European box used
    // below.
    Table t{{"O3_obs", Column(std::vector<double>{1, kNaN, 3, 4})},
            {"O3", Column(std::vector<double>{9, 9, 9, 9})},
            {"lat", Column(std::vector<double>{45, 45, 45, 10})},
            {"lon", Column(std::vector<double>{350, 5, 10, 10})}};
    auto out = _extract_observation_data(&t, "O3", std::nullopt);
    EXPECT_THAT(*out, ElementsAre(1, 3, 4));
    // The west edge -25 becomes 335, so longitude 350 is inside although it is larger than the
    // east edge 45. The box keeps rows 0, 1 and 2, and the count in the log still includes the NaN
    // in row 1; dropping that leaves 1 and 3.
    out = _extract_observation_data(&t, "O3", std::vector<double>{35, 72, -25, 45}, true);
    EXPECT_THAT(*out, ElementsAre(1, 3));
    EXPECT_TRUE(logged(Level::debug, "[OBS] Applied region bounds: lat=[35.0, 72.0], lon=[335.0, 45.0] (0-360)"));
    EXPECT_TRUE(logged(Level::debug, "[OBS] Filtered from 4 to 3 observations"));
    // No row lies in this box. Observations then give no result and a warning, whereas the
    // experiment extraction returns an empty vector for an empty box.
    EXPECT_FALSE(_extract_observation_data(&t, "O3", std::vector<double>{0, 5, 0, 5}));
    EXPECT_TRUE(logged(Level::warning, "No valid observation values for O3"));
    Table only_var = t.drop({"O3_obs"});
    // Without the "_obs" column the plain variable name serves as the fallback.
    EXPECT_THAT(*_extract_observation_data(&only_var, "O3", std::nullopt), ElementsAre(9, 9, 9, 9));
    EXPECT_FALSE(_extract_observation_data(nullptr, "O3", std::nullopt));
    EXPECT_TRUE(logged(Level::warning, "No observation data available"));
}

// ---------------------------------------------------------------------------
// The entry

class ScatterEntryTest : public ScatterTest {
protected:
    void SetUp() override {
        ScatterTest::SetUp();
        datasets["exp1"];  // the entry needs an entry even in collocation mode
        // Rows 0, 1 and 4 have both an observation and an exp1 value, so exp1 has three pairs.
        // exp2 has its single value where the observation is missing, so it has none. Tests may
        // also name an experiment with no column here at all.
        table = Table{{"O3_obs", Column(std::vector<double>{10, 20, kNaN, 40, 50})},
                      {"O3_exp1", Column(std::vector<double>{12, 18, 30, kNaN, 55})},
                      {"O3_exp2", Column(std::vector<double>{kNaN, kNaN, 3, kNaN, kNaN})},
                      {"lat", Column(std::vector<double>{45, 46, 47, 48, 49})},
                      {"lon", Column(std::vector<double>{5, 6, 7, 8, 9})}};
        config = {{"obs_type", "ebas"}, {"unit_to", "ug/m3"}};
    }
    void run(std::vector<std::string> experiments, std::optional<std::string> ref_exp = "OBS",
             bool use_collocation = true) {
        // The box holds all the stations of the default table, so the pair counts in the tests
        // depend on missing values alone. `datasets` and `table` are passed by address, and a
        // change to either field takes effect at the next run.
        plot_scatter_experiments({.experiments = std::move(experiments),
                                  .ref_exp = std::move(ref_exp),
                                  .exp_labels = nullptr,
                                  .variable = "O3",
                                  .config = config,
                                  .output_base = (dir / "plots" / "run").string(),
                                  .region = "EU",
                                  .region_bounds = std::vector<double>{35, 72, -25, 45},
                                  .start_date = day(2018, 1, 1),
                                  .end_date = day(2018, 12, 31),
                                  .time_avg = std::string("daily"),
                                  .datasets_mod_by_exp = &datasets,
                                  .station_timeseries_obs = &table,
                                  .use_collocation = use_collocation,
                                  .debug = true});
    }
    // A comparison-mode call of the temperature fields in `datasets`
    // against `ref_exp`, without a table or a region box.
    void compare(std::vector<std::string> experiments, std::string ref_exp, bool debug = false) {
        plot_scatter_experiments({.experiments = std::move(experiments),
                                  .ref_exp = std::move(ref_exp),
                                  .exp_labels = nullptr,
                                  .variable = "T",
                                  .config = config,
                                  .output_base = (dir / "plots" / "run").string(),
                                  .region = "EU",
                                  .start_date = day(2018, 1, 1),
                                  .end_date = day(2018, 12, 31),
                                  .datasets_mod_by_exp = &datasets,
                                  .debug = debug});
    }
    std::vector<std::string> written() const {
        std::vector<std::string> out;
        // Names follow the order in which figures were closed and, within a figure, the order of
        // the formats. Only files recorded as written are listed, so a chart that failed to save
        // contributes no name.
        for (const auto& f : closed)
            for (const auto& file : f.files) out.push_back(fs::path(file.path).filename().string());
        return out;
    }

    DatasetsByExp datasets;
    Table table;
    Value config;
};

TEST_F(ScatterEntryTest, CollocationPlotsEveryPairableExperiment) {
    config["use_log_scale"] = true;
    // The list is split at the commas, blanks around a name are trimmed and empty parts dropped,
    // so this means png and pdf.
    config["save_plot_format"] = "png, pdf ,,";
    run({"exp1", "", "exp2", "exp3"});
    EXPECT_TRUE(logged(Level::warning,
                       "Filtered out 1 invalid experiment values from scatter plot. Original: ['exp1', '', 'exp2', "
                       "'exp3'], Cleaned: ['exp1', 'exp2', 'exp3']"));
    // The count is taken before the joint filter and includes the missing value: five rows, of
    // which four have an observation.
    EXPECT_TRUE(logged(Level::info, "Extracted 5 observation values (including 1 NaNs)"));
    EXPECT_TRUE(logged(Level::info, "After joint NaN filtering: 3 valid paired data points for exp1"));
    // An experiment without pairs or without a column is reported and passed over, and the loop
    // goes on. Only exp1 reaches the renderer.
    EXPECT_TRUE(logged(Level::error, "No valid paired data points for exp2 (all contain NaN in obs or model)"));
    EXPECT_TRUE(logged(Level::error, "This suggests the collocated file doesn't have model data for exp3."));
    // exp1: linear and log, each as png then pdf.
    ASSERT_EQ(closed.size(), 2u);
    const auto files = written();
    ASSERT_EQ(files.size(), 4u);
    // The linear and log passes must differ in name, or the second would overwrite the first.
    // Index 0 and 1 are the linear png and pdf, 2 and 3 the log ones.
    EXPECT_NE(files[0], files[2]);
    EXPECT_THAT(files[0], HasSubstr("surface_collocation_scatter_exp1"));
    EXPECT_THAT(files[2], HasSubstr("_log"));
    EXPECT_EQ(fs::path(files[0]).extension(), ".png");
    EXPECT_EQ(fs::path(files[1]).extension(), ".pdf");
    EXPECT_EQ(closed[0].axes[0].artists[0].props["n"], 3);
    EXPECT_TRUE(logged(Level::debug, "End:   ************************ plot_scatter_experiments ************************"));
}

// Each scatter chart is drawn apart: one whose image cannot be saved is its
// own error line, and the other scale and the next experiment's charts are
// still made.
TEST_F(ScatterEntryTest, EachChartIsDrawnApart) {
    config["use_log_scale"] = true;
    config["save_plot_format"] = "png";
    // exp3 lacks no value, so its pairs are limited only by the missing observation and it is
    // drawn in both scales.
    table.set("O3_exp3", Column(std::vector<double>{11, 22, 33, 41, 48}));
    run({"exp1", "exp3"});
    const std::vector<std::string> all = written();
    ASSERT_EQ(all.size(), 4u);  // exp1 and exp3, each linear and log
    // The first run serves to learn the file names. Its files must go, both so that a folder can
    // take the place of one and so that the later is_regular_file checks prove the second run
    // wrote the others.
    for (const auto& f : all) fs::remove(dir / "plots" / f);

    logs->clear();
    closed.clear();
    const fs::path blocked = dir / "plots" / all[0];  // exp1's linear chart
    // A folder under the image's own name makes the save fail while the rest of the chart is in
    // order. This avoids permissions, which a privileged user would not be bound by.
    fs::create_directories(blocked);
    run({"exp1", "exp3"});
    const auto errors = messages_at(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    // The message names the chart by its path without the extension, since stem() removes ".png".
    EXPECT_THAT(errors[0], StartsWith("Scatter chart " + (dir / "plots" / fs::path(all[0]).stem()).string() +
                                      " not drawn: "));
    // What remains is the first run's list without its first name, in the same order: exp1's log
    // chart, then both charts of exp3.
    EXPECT_EQ(written(), std::vector<std::string>(all.begin() + 1, all.end()));
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_TRUE(fs::is_regular_file(dir / "plots" / all[i])) << all[i];
    EXPECT_TRUE(logged(Level::debug, "End:   ************************ plot_scatter_experiments ************************"));
}

TEST_F(ScatterEntryTest, EarlyEnds) {
    // The cases below end one step later each: no experiment names, no datasets, no observation
    // column, an empty column, and last no unit. The messages differ, so most cases can share one
    // log without a clear.
    run({"", ""});
    EXPECT_TRUE(logged(Level::error, "EXIT: No valid experiments provided for scatter plot"));
    EXPECT_FALSE(logged_prefix(Level::debug, "End:"));
    EXPECT_FALSE(logged_prefix(Level::warning, "Invalid ref_exp value"));  // ended before the reference
    // No model datasets, in a collocation call with a complete table: the
    // unified factor is worked out first, then the call ends.
    logs->clear();
    datasets.clear();
    config["use_normalized_scale"] = true;
    config["publication_style"] = true;
    run({"exp1"});
    const auto infos = messages_at(Level::info);
    const auto factor = std::find(infos.begin(), infos.end(),
                                  "Calculating unified scaling factor from experiments + observations");
    const auto check = std::find(infos.begin(), infos.end(), "Checking datasets_mod_by_exp: dict, len=0");
    // Comparing positions in the info lines proves the order of the two steps. If the first line
    // were missing, `factor` would be the end iterator and the comparison would fail.
    EXPECT_TRUE(factor < check && check != infos.end());
    EXPECT_TRUE(logged(Level::error, "EXIT: No model datasets available for scatter plots"));
    EXPECT_FALSE(logged_prefix(Level::info, "Loading reference data"));
    EXPECT_FALSE(logged_prefix(Level::debug, "End:"));
    // Back to the plain settings, so the remaining cases run without the factor step, and the
    // experiment entry is restored to get past the dataset check.
    config.erase("use_normalized_scale");
    config.erase("publication_style");
    datasets["exp1"];
    // The columns are tried as "O3_obs" and then "O3". With neither present the error lists the
    // columns that do exist.
    table = Table{{"O3_exp1", Column(std::vector<double>{1.0})}};
    run({"exp1"});
    EXPECT_TRUE(logged(Level::error, "Neither 'O3_obs' nor 'O3' found in observation data"));
    EXPECT_TRUE(logged(Level::error, "Available columns: ['O3_exp1']"));
    // The observation column exists but has no rows, which is a separate error from a missing
    // column.
    table = Table{{"O3_obs", Column(std::vector<double>{})}, {"O3_exp1", Column(std::vector<double>{})}};
    run({"exp1"});
    EXPECT_TRUE(logged(Level::error, "EXIT: No observation data in collocated file"));
    // With an empty config there is neither a target unit nor an `obs_type` to look one up from,
    // so the experiment is not drawn although its data pair up.
    config = Value::object();
    table = Table{{"O3_obs", Column(std::vector<double>{1, 2})}, {"O3_exp1", Column(std::vector<double>{1, 2})}};
    run({"exp1"});
    EXPECT_TRUE(logged(Level::error, "[exp1] Cannot determine unit for collocation scatter: obs_type not set in config"));
    // Checked once at the end: none of the runs above closed a figure.
    EXPECT_TRUE(closed.empty());
}

TEST_F(ScatterEntryTest, UnifiedScalingFactorIsSharedByThePlotsOfACall) {
    // exp2 is a hundred times exp1 and the observations: on its own exp1's
    // plot would take the factor 1; the unified factor, worked out from the
    // observations and every experiment, is the same for both plots.
    table = Table{{"O3_obs", Column(std::vector<double>{10, 20, 30, 40, 50})},
                  {"O3_exp1", Column(std::vector<double>{12, 18, 33, 41, 55})},
                  {"O3_exp2", Column(std::vector<double>{1100, 1900, 3100, 3900, 5200})}};
    config["use_normalized_scale"] = true;
    // Collects the x labels of the figures closed since the last clear; the power of ten in them
    // shows the factor a plot was drawn with.
    auto x_labels = [&] {
        std::vector<std::string> out;
        for (const auto& f : closed) out.push_back(f.axes.at(0).x.label);
        return out;
    };
    // The normalised scale without the publication style: no factor at all.
    run({"exp1", "exp2"});
    EXPECT_FALSE(logged_prefix(Level::info, "Calculating unified scaling factor"));
    auto labels = x_labels();
    ASSERT_EQ(labels.size(), 2u);
    for (const auto& l : labels) EXPECT_EQ(l.find("10^{"), std::string::npos) << l;
    // With the publication style: one factor for both plots, and each
    // plot says it uses it.
    closed.clear();
    logs->clear();
    config["publication_style"] = true;
    run({"exp1", "exp2"});
    EXPECT_TRUE(logged(Level::info, "Calculating unified scaling factor from experiments + observations"));
    const auto debug_lines = messages_at(Level::debug);
    // The line must come exactly twice, once per plot. A factor of 0.01 brings exp2's 1100 to 5200
    // down to 11 to 52, while exp1 alone, in the tens, would have needed none.
    EXPECT_EQ(std::count(debug_lines.begin(), debug_lines.end(), "Using unified scaling factor: 1.00e-02"), 2);
    labels = x_labels();
    ASSERT_EQ(labels.size(), 2u);
    // The x axis shows the same observations in both plots, so equal labels mean that the two can
    // be compared directly.
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_NE(labels[0].find("10^{-2}"), std::string::npos) << labels[0];
    // Collocation without a table: the factor from the experiments only,
    // then the call ends for want of observations.
    logs->clear();
    // Called directly because `run` always passes the fixture's table. Here the pointer is null,
    // which is a different end from a table with an empty column.
    plot_scatter_experiments({.experiments = {"exp1"},
                              .ref_exp = "OBS",
                              .exp_labels = nullptr,
                              .variable = "O3",
                              .config = config,
                              .output_base = (dir / "plots" / "run").string(),
                              .region = "EU",
                              .datasets_mod_by_exp = &datasets,
                              .station_timeseries_obs = nullptr,
                              .use_collocation = true});
    EXPECT_TRUE(logged(Level::info, "Calculating unified scaling factor from experiments only (comparison mode)"));
    EXPECT_TRUE(logged(Level::error, "EXIT: No observation data available for scatter plots"));
}

TEST_F(ScatterEntryTest, CollocationUnitIsThatOfTheCollocatedValues) {
    // The collocation converts to the variable string's target before
    // "unit_to", and without either to the observations' own unit.
    struct Case {
        Value config;
        std::string unit;
    };
    // The rows drop one source at a time. The fourth field of `var_spec`, "ppb", wins over
    // `unit_to`; without it `unit_to` decides; with neither, the unit comes from `obs_type`.
    for (const Case& c : std::vector<Case>{
             {{{"obs_type", "aqs"}, {"unit_to", "ug/m3"}, {"var_spec", "O3|go3|O3|ppb"}}, "ppb"},
             {{{"obs_type", "aqs"}, {"unit_to", "ug/m3"}}, "ug/m3"},
             {{{"obs_type", "aqs"}}, "ppb"},
         }) {
        config = c.config;
        // Rows one and three expect the same text, so an uncleared log would let the third pass on
        // the first row's line.
        logs->clear();
        run({"exp1"});
        EXPECT_TRUE(logged_prefix(Level::debug, "[exp1] Unit for scatter: '" + c.unit + "'")) << py_repr(c.config);
    }
}

TEST_F(ScatterEntryTest, ReferenceRules) {
    // Comparison mode with an invalid or unknown reference takes the last experiment.
    run({"a", "b"}, std::nullopt, false);
    // Neither "a" nor "b" has a dataset. That does not matter here, since the choice of the
    // reference is logged before its data are looked up.
    EXPECT_TRUE(logged(Level::warning,
                       "Invalid ref_exp value: None (type: NoneType), defaulting to 'OBS' or last experiment"));
    EXPECT_TRUE(logged(Level::info, "Extracting reference experiment data for b"));
    logs->clear();
    // The name is compared as given, not trimmed, so " a" does not match "a". The blank shows up
    // as the second space in the message.
    run({"a", "b"}, " a", false);
    EXPECT_TRUE(logged(Level::warning, "Reference experiment  a not in experiment list, using last experiment"));
    logs->clear();
    // A reference of blanks only counts as invalid, just like none at all. In collocation mode the
    // fallback is the observations, not the last experiment.
    run({"exp1"}, "   ", true);
    EXPECT_TRUE(logged_prefix(Level::warning, "Invalid ref_exp value: '   ' (type: str)"));
    EXPECT_TRUE(logged(Level::info, "Loading reference data: use_collocation=True, ref_exp=OBS"));
}

TEST_F(ScatterEntryTest, ComparisonPairsCellsOfOneGrid) {
    // Reference b misses cell 0, experiment a misses cell 1: three cells pair.
    datasets.clear();
    datasets["a"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {0, 10}, {kNaN, 282, 283, 284});
    datasets["b"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {0, 10}, {280, kNaN, 281, 285});
    datasets["c"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50, 60}, {0, 10}, {1, 2, 3, 4, 5, 6});
    config = {{"unit_to", "degC"}, {"var_spec", "T|2t|T|degC"}, {"use_log_scale", true}};
    compare({"a", "c", "b"}, "b", true);
    // Shapes are printed as (lat, lon): c has three latitudes and b two. c is left out with an
    // error, and the call still draws a.
    EXPECT_TRUE(logged_prefix(Level::error, "[c] Field grid (3, 2) differs from the reference b grid (2, 2)"));
    EXPECT_TRUE(logged(Level::info, "Skipping reference experiment: b"));
    ASSERT_EQ(closed.size(), 2u);  // a: linear and log
    // Cell 0 is missing in a and cell 1 in b, so cells 2 and 3 are left: 281 with 283 and 285 with
    // 284.
    EXPECT_EQ(closed[0].axes[0].artists[0].props["n"], 2);
    // The linear pass converts K to degC; the log pass keeps kelvin and says so.
    EXPECT_TRUE(logged(Level::info, "[a] Unit conversion applied: K→degC (log=False)"));
    // A temperature below 273.15 K would be negative in Celsius and have no logarithm. The
    // additive shift is therefore skipped in the log pass, and its axis label must say K to match
    // the values drawn.
    EXPECT_TRUE(logged(Level::info, "[a] Log scale: skipping additive conversion K→degC (would produce negative values)"));
    EXPECT_NEAR(closed[0].axes[0].artists[0].props["x_range"][0].get<double>(), 281 - 273.15, 1e-9);  // reference cells 2 and 3: 281 K, 285 K
    EXPECT_EQ(closed[0].axes[0].x.label, "b T [°C]");
    EXPECT_EQ(closed[1].axes[0].x.label, "b log$_{10}$ T [K]");
}

TEST_F(ScatterEntryTest, ComparisonTurnsAReversedGridAndNamesRealDifferences) {
    // The same field stored north to south and west to east beside one
    // stored the other way round on either axis: the cells pair one to one.
    datasets.clear();
    // The cell at latitude 60, longitude 10 holds 6 in all three fields, but at index 5 in `ref`,
    // index 1 in `north_first` and index 0 in `both_turned`.
    datasets["ref"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50, 60}, {0, 10}, {1, 2, 3, 4, 5, 6});
    datasets["north_first"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {60, 50, 40}, {0, 10}, {5, 6, 3, 4, 1, 2});
    datasets["both_turned"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {60, 50, 40}, {10, 0}, {6, 5, 4, 3, 2, 1});
    config = Value::object();
    compare({"north_first", "both_turned", "ref"}, "ref");
    ASSERT_EQ(closed.size(), 2u);
    for (const auto& f : closed) {
        std::string stats;
        for (const auto& a : f.axes[0].artists)
            if (a.kind == "text") stats = a.props["text"].get<std::string>();
        // All six cells pair and the error is exactly zero, which holds only if the fields were
        // brought into one order first. Pairing by raw index would set 1 against 5.
        EXPECT_THAT(stats, HasSubstr("N = 6\nR = 1.000\nSlope = 1.000\nRMSE = 0.000e+00"));
    }
    EXPECT_FALSE(logged_prefix(Level::error, "[north_first] Field grid"));

    // Grids that differ after turning: the message says how, and what to do.
    const std::string kOneGrid =
        " (the scatter of the experiments' fields against each other needs them on one grid: give them one grid, "
        "or leave \"scatter\" out of processing_steps)";
    struct Case {
        Dataset field;
        std::string message;
    };
    // The message names the first real difference and counts points from 1. In the last row the
    // latitudes are merely reversed, so they are turned first and only longitude 12.5 is reported;
    // otherwise the message would blame latitude 60 against 40.
    const std::vector<Case> cases = {
        {grid_dataset("T", {40, 50, 60, 70}, {0, 10}, {1, 2, 3, 4, 5, 6, 7, 8}),
         "[x] Field grid (4, 2) differs from the reference ref grid (3, 2): lat has 4 points, the reference 3; "
         "skipping this experiment" + kOneGrid},
        {grid_dataset("T", {40, 50, 60}, {0, 10, 20}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
         "[x] Field grid (3, 3) differs from the reference ref grid (3, 2): lon has 3 points, the reference 2; "
         "skipping this experiment" + kOneGrid},
        {grid_dataset("T", {41, 50, 60}, {0, 10}, {1, 2, 3, 4, 5, 6}),
         "[x] Field grid (3, 2) differs from the reference ref grid (3, 2): lat 41 where the reference has 40 "
         "(point 1 of 3); skipping this experiment" + kOneGrid},
        {grid_dataset("T", {60, 50, 40}, {0, 12.5}, {1, 2, 3, 4, 5, 6}),
         "[x] Field grid (3, 2) differs from the reference ref grid (3, 2): lon 12.5 where the reference has 10 "
         "(point 2 of 2); skipping this experiment" + kOneGrid},
    };
    for (const auto& c : cases) {
        datasets.erase("x");
        datasets["x"][{day(2018, 1, 1), "model.nc"}] = c.field;
        closed.clear();
        compare({"x", "ref"}, "ref");
        EXPECT_TRUE(logged(Level::error, c.message)) << c.message;
        // x is the only experiment besides the reference, so refusing it leaves no figure.
        EXPECT_TRUE(closed.empty());
    }
}

TEST_F(ScatterEntryTest, ComparisonPairsOneGridInAnyLongitudeFormAndOrder) {
    // The reference from -10 to 10 east; the same field with its
    // longitudes in 0..360 from 350 on (as a cut across 0 writes them),
    // rising in 0..360 (0, 10, 350), falling, and north to south beside
    // that: the cells pair one to one, where the 0..360 forms were refused
    // ("lon 350 where the reference has -10").
    datasets.clear();
    // The value 1 belongs to latitude 40, longitude -10, stored elsewhere in most of the fields:
    // at index 0 in `ref` and `from_350`, 2 in `rising_0_360` and `falling`, and 5 in
    // `north_first_0_360`. The order 0, 10, 350 is a rotation of the reference's, not a reversal,
    // so turning an axis round is not enough; columns have to be matched by longitude.
    datasets["ref"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {-10, 0, 10}, {1, 2, 3, 4, 5, 6});
    datasets["from_350"][{day(2018, 1, 1), "model.nc"}] =
        grid_dataset("T", {40, 50}, {350, 0, 10}, {1, 2, 3, 4, 5, 6});
    datasets["rising_0_360"][{day(2018, 1, 1), "model.nc"}] =
        grid_dataset("T", {40, 50}, {0, 10, 350}, {2, 3, 1, 5, 6, 4});
    datasets["falling"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {10, 0, -10}, {3, 2, 1, 6, 5, 4});
    datasets["north_first_0_360"][{day(2018, 1, 1), "model.nc"}] =
        grid_dataset("T", {50, 40}, {0, 10, 350}, {5, 6, 4, 2, 3, 1});
    config = Value::object();
    compare({"from_350", "rising_0_360", "falling", "north_first_0_360", "ref"}, "ref");
    // Four figures for five names, as the reference is not plotted against itself.
    ASSERT_EQ(closed.size(), 4u);
    for (const auto& f : closed) {
        std::string stats;
        for (const auto& a : f.axes[0].artists)
            if (a.kind == "text") stats = a.props["text"].get<std::string>();
        EXPECT_THAT(stats, HasSubstr("N = 6\nR = 1.000\nSlope = 1.000\nRMSE = 0.000e+00"));
    }
}

TEST_F(ScatterEntryTest, BurdensPairOnlyWhereTheySumTheSameLevels) {
    // (plev 4, lat 3, lon 2): the reference on 1000/850/500/250 hPa with
    // values 1..24, each cell's burden the sum over its column: cell k sums
    // k+1, k+7, k+13, k+19.
    const auto field = [](std::vector<double> levels, std::vector<double> values) {
        Dataset ds = grid_dataset("T", {40, 50, 60}, {0, 10}, values, {"plev"}, {levels.size()});
        // Replaces the labels 1, 2, 3 and so on from grid_dataset with real pressures. These are
        // what the burden comparison reads.
        ds.set_coord("plev", Variable("plev", levels));
        return ds;
    };
    std::vector<double> ref_values(24);
    for (std::size_t i = 0; i < ref_values.size(); ++i) ref_values[i] = static_cast<double>(i + 1);
    // The same field with its levels stored the other way round.
    std::vector<double> rising;
    // Copies blocks of 6 values, one level of 3 x 2 cells each, from the last level to the first.
    // The decrement sits in the condition because an unsigned k could never fail a test for k >=
    // 0.
    for (std::size_t k = 4; k-- > 0;) rising.insert(rising.end(), ref_values.begin() + 6 * k, ref_values.begin() + 6 * (k + 1));
    const std::string kOneGrid =
        "; skipping this experiment (the scatter of the experiments' fields against each other needs them on one "
        "grid: give them one grid, or leave \"scatter\" out of processing_steps)";
    struct Case {
        std::string what;
        Dataset exp;
        std::string message;  // empty: paired, cell by cell equal
    };
    // Levels are compared as a set of pressures: neither their order nor hPa against Pa matters,
    // as 25000 Pa is 250 hPa. The third row has the same cells, level count and values as the
    // reference, so only the pressures can tell the two apart. The message lists both sets from
    // low to high.
    const std::vector<Case> cases = {
        {"same levels stored rising", field({250, 500, 850, 1000}, rising), ""},
        {"same levels stored rising in Pa", field({25000, 50000, 85000, 100000}, rising), ""},
        {"other levels of the same number", field({1000, 700, 400, 100}, ref_values),
         "[x] Field grid (3, 2) differs from the reference ref grid (3, 2): its burden sums levels 100, 400, 700, "
         "1000 where the reference sums levels 250, 500, 850, 1000" + kOneGrid},
        {"fewer levels", field({1000, 850, 500}, std::vector<double>(ref_values.begin(), ref_values.begin() + 18)),
         "[x] Field grid (3, 2) differs from the reference ref grid (3, 2): its burden sums levels 500, 850, 1000 "
         "where the reference sums levels 250, 500, 850, 1000" + kOneGrid},
    };
    config = Value::object();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        datasets.clear();
        datasets["ref"][{day(2018, 1, 1), "model.nc"}] = field({1000, 850, 500, 250}, ref_values);
        datasets["x"][{day(2018, 1, 1), "model.nc"}] = c.exp;
        closed.clear();
        // Called directly because `compare` has no parameter for the burden.
        plot_scatter_experiments({.experiments = {"x", "ref"},
                                  .ref_exp = "ref",
                                  .exp_labels = nullptr,
                                  .variable = "T",
                                  .config = config,
                                  .output_base = (dir / "plots" / "run").string(),
                                  .region = "EU",
                                  .start_date = day(2018, 1, 1),
                                  .end_date = day(2018, 12, 31),
                                  .datasets_mod_by_exp = &datasets,
                                  .use_burden = true});
        if (c.message.empty()) {
            ASSERT_EQ(closed.size(), 1u);
            std::string stats;
            for (const auto& a : closed[0].axes[0].artists)
                if (a.kind == "text") stats = a.props["text"].get<std::string>();
            // Cell 0 sums to 1 + 7 + 13 + 19 = 40 in either storage order, and likewise for the
            // others, hence zero error over six cells.
            EXPECT_THAT(stats, HasSubstr("N = 6\nR = 1.000\nSlope = 1.000\nRMSE = 0.000e+00"));
        } else {
            EXPECT_TRUE(logged(Level::error, c.message)) << c.message;
            EXPECT_TRUE(closed.empty());
        }
    }
}

TEST_F(ScatterEntryTest, UnifiedRangeFollowsTheConversion) {
    datasets.clear();
    datasets["a"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {0, 10}, {283.15, 293.15, 303.15, 288.15});
    datasets["b"][{day(2018, 1, 1), "model.nc"}] = grid_dataset("T", {40, 50}, {0, 10}, {284.15, 292.15, 301.15, 287.15});
    config = {{"unit_to", "degC"}, {"var_spec", "T|2t|T|degC"}, {"publication_style", true}};
    compare({"a", "b"}, "b");
    ASSERT_EQ(closed.size(), 1u);
    // The two fields cover 10 to 30 °C, or 283.15 to 303.15 K. A range taken before the conversion
    // would start near 283 and leave the converted points off the axes. The bounds below are loose
    // so that the exact margin does not matter.
    const auto [lo, hi] = closed[0].axes[0].x.lim;
    EXPECT_LT(lo, 10.0);  // degrees Celsius, where the points are drawn
    EXPECT_GT(lo, 0.0);
    EXPECT_LT(hi, 35.0);
    EXPECT_GT(hi, 30.0);
}

TEST_F(ScatterEntryTest, PlotFromPairFile) {
    const fs::path csv = dir / "pairs.csv";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is read.
    std::ofstream(csv) << "time,O3_obs,O3_mod\n2018-01-01,-3,-1\n2018-01-02,-2,-5\n";
    const std::string base = (dir / "out" / "x").string();
    plot_scatter_from_file(csv.string(), "O3", base);
    ASSERT_EQ(closed.size(), 1u);
    // With no further arguments the name is filled from defaults for region, averaging and
    // experiment, and both png and pdf are written.
    EXPECT_EQ(closed[0].files.at(0).path, base + "_region_O3_time_avg_SCATTER_exp.png");
    EXPECT_EQ(closed[0].files.at(1).path, base + "_region_O3_time_avg_SCATTER_exp.pdf");
    EXPECT_THAT(messages_at(Level::info),
                ElementsAre("Saved scatter plot: " + base + "_region_O3_time_avg_SCATTER_exp.png",
                            "Saved scatter plot: " + base + "_region_O3_time_avg_SCATTER_exp.pdf"));
    const auto& line = closed[0].axes[0].artists.at(1);
    // The values run from -5 to -1, yet the line is expected from -1 to 0, so it is not simply
    // drawn over the span of the data.
    EXPECT_EQ(line.props["x_range"], Value::array({-1.0, 0.0}));
    EXPECT_EQ(closed[0].axes[0].title, "Scatter Plot O3");

    // A variable name never leads the file out of its folder.
    std::ofstream(dir / "odd.csv") << "../up_obs,../up_mod\n1,2\n";
    // The slash becomes an underscore in the file name only; the columns are still looked up under
    // the name as given, "../up_obs" and "../up_mod".
    plot_scatter_from_file((dir / "odd.csv").string(), "../up", base, {"png"});
    EXPECT_EQ(closed.back().files.at(0).path, base + "_region_.._up_time_avg_SCATTER_exp.png");

    // This failure is printed to standard output, not logged, so the stream's buffer is swapped to
    // catch it. The old buffer must be put back while `out` still exists, or std::cout would keep
    // a dangling pointer.
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    plot_scatter_from_file((dir / "pairs.CSV").string(), "O3", base);
    std::cout.rdbuf(old);
    EXPECT_EQ(out.str(), "[ERROR] Could not load scatter file: " + (dir / "pairs.CSV").string() + "\n");
    // The two figures are those of the earlier calls; the failed load adds none and does not
    // throw.
    EXPECT_EQ(closed.size(), 2u);
}

}  // namespace
