// Polar frames: angle and radius grids, radius labels, markers on the
// frame's edge, clipping and labelled contour lines.
#include <cmath>

#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

using zem_test::gallery;
using zem_test::StyleGuard;

// The angle whose cosine is the given correlation, in degrees: 1 gives 0, 0.5 gives 60, 0 gives 90
// and -1 gives 180. Values must lie in [-1, 1], as acos gives NaN outside it. The order is kept,
// so labels can be paired with the result by index.
std::vector<double> corr_degrees(std::initializer_list<double> corr) {
    std::vector<double> d;
    for (double c : corr) d.push_back(std::acos(c) * 180 / M_PI);
    return d;
}

TEST(PlotPolar, QuarterDiscShowsSpokesArcsAndEdgeLabels) {
    StyleGuard guard;
    Figure fig({.figsize = std::array<double, 2>{6, 6}});
    Axes& ax = fig.axes();
    ax.set_polar({.thetamin = 0, .thetamax = 90});
    // Rising correlations give falling angles, from about 78.5 degrees for 0.2 down to about 8.1
    // for 0.99, so this also covers a grid handed over in descending order.
    const std::vector<double> deg = corr_degrees({0.2, 0.4, 0.6, 0.8, 0.9, 0.95, 0.99});
    ax.set_thetagrids(deg, {"0.2", "0.4", "0.6", "0.8", "0.9", "0.95", "0.99"});
    ax.set_ylim(0, 1.5);
    // the reference point on the frame's edge, and a point outside the sector
    std::vector<double> t = {0, 0.5, 2.0}, r = {1.0, 0.8, 1.0};
    // Angles of plotted data are in radians, unlike the degrees of set_polar and set_thetagrids.
    // The third point, at 2.0 or about 114.6 degrees, lies past the 90 degree side; its clipping
    // shows only in the saved picture, since no check below reads it.
    ax.plot(t, r, {.linestyle = "none", .marker = "o", .markersize = 14, .markerfacecolor = "white",
                   .markeredgecolor = "black", .markeredgewidth = 1.5});
    fig.save((gallery() / "polar_quarter.png").string(), {.dpi = 150});

    const AxesRecord a = fig.record().axes.at(0);
    ASSERT_EQ(a.polar["spokes"].size(), 7u);
    // The record holds spokes in radians and in the order they were given, hence the conversion
    // before comparing.
    for (std::size_t i = 0; i < deg.size(); ++i)
        EXPECT_NEAR(a.polar["spokes"][i].get<double>(), deg[i] * M_PI / 180, 1e-12);
    // The radius limit 1.5 is no multiple of the 0.2 step, so the last arc is 1.4. Radius 0 has a
    // label but no arc, which makes eight labels for seven arcs.
    const std::vector<double> arcs = {0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4};
    ASSERT_EQ(a.polar["arcs"].size(), arcs.size());
    for (std::size_t i = 0; i < arcs.size(); ++i) EXPECT_NEAR(a.polar["arcs"][i].get<double>(), arcs[i], 1e-12);
    EXPECT_EQ(a.y.ticklabels, (std::vector<std::string>{"0.0", "0.2", "0.4", "0.6", "0.8", "1.0", "1.2", "1.4"}));
    EXPECT_EQ(a.polar["rlabels"], "edge");
    EXPECT_EQ(a.x.grid["major"]["color"], "#b0b0b0");  // the style's grid, on by default
}

TEST(PlotPolar, GridFollowsStyleAndCallsAndFullCircleLabelsAlongAnAngle) {
    StyleGuard guard;
    {
        Figure fig;
        Axes& ax = fig.axes();
        ax.set_polar();
        ax.grid(false);
        const AxesRecord a = fig.record().axes.at(0);
        EXPECT_TRUE(a.polar["spokes"].empty());
        EXPECT_TRUE(a.polar["arcs"].empty());
        EXPECT_EQ(a.polar["rlabels"], "angle");
    }
    // Set before the second figure is made, and the first record is read before any grid call, so
    // the missing spokes there come from the style alone.
    set_style_param("polaraxes.grid", false);
    Figure fig;
    Axes& ax = fig.axes();
    ax.set_polar({.thetamin = 0, .thetamax = 180});
    EXPECT_TRUE(fig.record().axes.at(0).polar["spokes"].empty());
    // On polar axes "x" is the angle, so this turns on the spokes and leaves the arcs off.
    ax.grid(true, {.axis = "x"});
    const AxesRecord a = fig.record().axes.at(0);
    EXPECT_EQ(a.polar["spokes"].size(), 5u);  // every 45 degrees over the half disc
    EXPECT_TRUE(a.polar["arcs"].empty());
}

// The centred distance from a reference point at angle 0, radius ref.
std::vector<double> distance_mesh(const std::vector<double>& th, const std::vector<double>& rr, double ref) {
    std::vector<double> z;
    // Law of cosines, with radius as the outer loop: the value for rr[i] and th[j] sits at i *
    // th.size() + j, the layout handed to contour.
    for (double r : rr)
        for (double t : th) z.push_back(std::sqrt(ref * ref + r * r - 2 * ref * r * std::cos(t)));
    return z;
}

TEST(PlotPolar, LabelledContourArcsAroundAPointAreClippedToTheFrame) {
    StyleGuard guard;
    const double ref = 1.0, rmax = 1.4;
    std::vector<double> th, rr;
    // One degree and 0.01 in radius per cell, both ends included, so the mesh reaches the frame
    // exactly.
    for (int k = 0; k <= 180; ++k) th.push_back(M_PI * k / 180);
    for (int k = 0; k <= 140; ++k) rr.push_back(rmax * k / 140);
    Figure fig({.figsize = std::array<double, 2>{8, 8}});
    Axes& ax = fig.axes();
    ax.set_polar({.thetamin = 0, .thetamax = 180});
    ax.set_ylim(0, rmax);
    ax.set_thetagrids(corr_degrees({1.0, 0.9, 0.8, 0.7, 0.5, 0.3, 0.0, -0.3, -0.5, -0.7, -0.9, -1.0}),
                      std::vector<std::string>(12, ""));
    ax.grid(true, {.color = "gray", .linestyle = "--", .linewidth = 0.7, .alpha = 0.5});
    ax.contour(th, rr, distance_mesh(th, rr, ref),
               {.levels = {0.3, 0.8, 1.3, 1.8}, .color = "blue", .linewidth = 0.9, .linestyle = "--", .alpha = 0.5,
                .labels = true, .label_texts = {"0.30", "0.80", "1.3", "1.8"},
                .label_positions = {0.15, 0.35, 0.55, 0.75}, .label_fontsize = 9, .label_color = "#0066cc",
                .label_alpha = 0.8,
                .label_bbox = box_args{.facecolor = "white", .edgecolor = "none", .alpha = 0.7}});
    std::vector<double> t0 = {0}, r0 = {ref};
    ax.plot(t0, r0, {.linestyle = "none", .marker = "o", .markersize = 14, .markerfacecolor = "white",
                     .markeredgecolor = "black", .markeredgewidth = 1.5, .zorder = 15});
    fig.save((gallery() / "polar_contour_arcs.png").string(), {.dpi = 150, .bbox_tight = true});

    const AxesRecord a = fig.record().axes.at(0);
    const Value& c = a.artists.at(0).props;
    EXPECT_EQ(a.artists.at(0).kind, "contour");
    EXPECT_EQ(c["lines"], Value::array({1, 1, 1, 1}));  // one arc per level
    ASSERT_EQ(c["labels"].size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
        const Value& l = c["labels"][k];
        // Putting the label's own angle and radius back into the distance formula must return its
        // level. The tolerance leaves room for a line interpolated between mesh points.
        const double t = l["x"].get<double>(), r = l["y"].get<double>(), e = l["level"].get<double>();
        // on its arc, inside the frame
        EXPECT_NEAR(std::sqrt(ref * ref + r * r - 2 * ref * r * std::cos(t)), e, 2e-3) << k;
        EXPECT_LE(r, rmax);
    }
    EXPECT_EQ(c["labels"][2]["text"], "1.3");
    // E = 1.8 runs from the outer arc (cos t = -0.1) to angle pi: its label
    // at 75% of that span
    const double t_start = std::acos(-0.1);
    // At r = 1.4, (1 + 1.96 - 3.24) / 2.8 = -0.1, so the arc starts near 1.671 and the label
    // belongs near 2.774.
    EXPECT_NEAR(c["labels"][3]["x"].get<double>(), t_start + 0.75 * (M_PI - t_start), 1e-3);
}

}  // namespace
}  // namespace zem::plot
