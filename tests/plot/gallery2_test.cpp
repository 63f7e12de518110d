// Colour-mapped figures written to the build folder for a human look; the
// tests check their records.
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

using zem_test::gallery;

TEST(PlotGallery, ZonalCrossSectionWithBoundaryNormAndHorizontalColourBar) {
    // The guard resets the library's style on entry and again on exit, so a style set by an
    // earlier test in the same process cannot change this figure.
    zem_test::StyleGuard guard;
    std::vector<double> lat, plev;
    // Latitudes run from pole to pole: index 0 gives -90, index 36 the equator and index 72 gives
    // -90 + 180 = 90.
    for (int i = 0; i < 73; ++i) lat.push_back(-90 + 2.5 * i);
    for (double p : {1000., 925., 850., 700., 600., 500., 400., 300., 250., 200., 150., 100., 70., 50., 30., 20., 10.})
        plev.push_back(p);
    // The grid is flat with the level as the outer loop, so the value of level j and latitude i
    // lies at j * 73 + i. Swapping the loops would transpose the field. The 17 levels give 17 * 73
    // = 1241 values.
    std::vector<double> z;  // rows of levels, columns of latitudes
    for (double p : plev)
        for (double la : lat) {
            const double lp = std::log10(p);
            // Two bell curves in log10 of pressure. The positive one peaks at lp = 1.3, about 20
            // hPa, with 11 at the equator; its factor 0.8 keeps the cosine above zero at the poles
            // (cos 72° is about 0.31). The negative one is deepest at 20°N and lp = 2.4, about 250
            // hPa.
            double v = 11 * std::exp(-std::pow((lp - 1.3) / 0.45, 2)) * std::cos(la * M_PI / 180 * 0.8) -
                       3.5 * std::exp(-std::pow((la - 20) / 25.0, 2)) * std::exp(-std::pow((lp - 2.4) / 0.35, 2));
            // Comparing with == is exact here because p is the literal 1000 itself. The latitudes
            // -90 to -72.5 meet the condition, which makes eight missing values, the number the
            // record is checked for below.
            if (p == 1000 && la < -70) v = std::nan("");  // below the ground: missing
            z.push_back(v);
        }
    Figure fig({.figsize = std::array<double, 2>{12, 7}});
    Axes& ax = fig.axes();
    Colormap cmap = Colormap::by_name("turbo");
    // Values beyond the levels take the end colours of the map itself, and missing ones are white,
    // so the gap near the ground looks like bare paper.
    cmap.set_under(cmap(0.0));
    cmap.set_over(cmap(1.0));
    cmap.set_bad(parse_color("white"));
    const std::vector<double> levels = {-3, -2, -1, -0.5, 0, 0.5, 1, 2, 4, 6, 8, 10};
    // The fill and the norm must get the same levels and the same extension, or the colours would
    // not change at the edges of the bands. Twelve levels bound 11 bands, and "both" adds one at
    // each end.
    Mappable m = ax.contourf(lat, plev, z,
                             {.levels = levels, .cmap = cmap, .norm = boundary_norm(levels, "both"), .extend = "both"});
    // A single level at zero marks where the change turns from loss to gain.
    ax.contour(lat, plev, z, {.levels = {0}, .color = "black", .linewidth = 0.8});
    ax.set_xlim(-90, 90);
    ax.set_ylim(10, 1000);
    // Inverting swaps the limits just set, so 1000 hPa lies at the bottom and 10 at the top. The
    // record then holds the pair as (1000, 10).
    ax.invert_yaxis();
    ax.set_xticks({-90, -60, -30, 0, 30, 60, 90}, {"90°S", "60°S", "30°S", "0°", "30°N", "60°N", "90°N"});
    ax.set_yticks({1000, 850, 700, 500, 300, 200, 100, 50, 10});
    ax.grid(true, {.which = "major", .color = "#808080", .linewidth = 0.25, .alpha = 0.4});
    // The filled bands cover the plot area, so grid lines kept beneath them would not show.
    ax.set_axisbelow(false);
    ax.set_xlabel("Latitude", {.fontsize = 14, .family = "serif", .color = "#404040"});
    ax.set_ylabel("Pressure (hPa)", {.fontsize = 14, .family = "serif", .color = "#404040"});
    ax.set_title("Europe: Zonal mean O$_3$ change — EXP-A\n(2024-01-01 to 2024-12-31, monthly average)",
                 {.fontsize = 14});
    // In axes coordinates y = -0.16 is below the lower edge, and the top alignment lets the box
    // hang down from there. The text is fixed and not computed from z.
    ax.text(0.5, -0.16, "Model stats: Min=-3.50e+00  Max=1.10e+01  Mean=1.23e+00  Std=2.34e+00  N=1241",
            {.coords = Coords::Axes, .ha = "center", .va = "top", .fontsize = 10,
             .bbox = box_args{.facecolor = "white", .edgecolor = "gray", .alpha = 0.8}});
    ax.colorbar(m, {.orientation = "horizontal", .label = "ΔO$_3$ [ppb]", .pad = 0.1, .aspect = 40});
    fig.save((gallery() / "zonal.png").string(), {.dpi = 150, .bbox_tight = true});

    const FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    EXPECT_TRUE(a.y.inverted);
    EXPECT_EQ(a.y.lim, std::make_pair(1000.0, 10.0));
    // This must stop the test on failure, since elements 0 and 1 are read next. Their order is
    // that of the calls: the fill first, then the zero line.
    ASSERT_GE(a.artists.size(), 2u);
    EXPECT_EQ(a.artists[0].kind, "contourf");
    EXPECT_EQ(a.artists[0].props["extend"], "both");
    EXPECT_EQ(a.artists[0].props["norm"], "boundary");
    EXPECT_EQ(a.artists[0].props["bad"], 8);
    EXPECT_EQ(a.artists[1].kind, "contour");
    ASSERT_EQ(a.colorbars.size(), 1u);
    EXPECT_EQ(a.colorbars[0].props["orientation"], "horizontal");
    EXPECT_EQ(a.colorbars[0].props["extend"], "both");
    EXPECT_EQ(a.colorbars[0].props["ticks"].size(), levels.size());
}

TEST(PlotGallery, DensityScatterWithColourBarAndStatisticsBox) {
    zem_test::StyleGuard guard;
    // These settings hold for the library as a whole, not for one figure; the guard above undoes
    // them when the test ends, even if an assertion returns early.
    update_style(Value{{"font.family", "serif"}, {"font.size", 14}, {"axes.labelsize", 16}, {"axes.titlesize", 18},
                       {"xtick.labelsize", 14}, {"ytick.labelsize", 14}, {"legend.fontsize", 12}});
    std::mt19937 rng(2);
    std::normal_distribution<double> n(0, 1);
    std::vector<double> obs, mod, dens;
    for (int i = 0; i < 3000; ++i) {
        // Log-normal values with a median of exp(3), about 20. The model value is 0.85 times that
        // with a random factor of median 1, plus 2, so the points scatter around the fit line
        // drawn below.
        const double o = std::exp(3.0 + 0.6 * n(rng));
        obs.push_back(o);
        mod.push_back(0.85 * o * std::exp(0.3 * n(rng)) + 2);
    }
    // The colour value is a smooth function of the observation, not a count of neighbours: 1 at 20
    // and exp(-1), about 0.37, at 5 and 35. It needs one entry for each point.
    for (std::size_t i = 0; i < obs.size(); ++i) dens.push_back(std::exp(-std::pow((obs[i] - 20) / 15, 2)));
    Figure fig({.figsize = std::array<double, 2>{8, 8}});
    Axes& ax = fig.axes();
    Mappable m = ax.scatter(obs, mod, {.sizes = {20}, .values = dens, .cmap = Colormap::by_name("viridis"),
                                       .alpha = 0.6, .edgecolor = "none", .linewidth = 0});
    const double lo = -5, hi = 105;
    std::vector<double> one = {lo, hi};
    ax.plot(one, one, {.color = "black", .linewidth = 2, .linestyle = "--", .label = "1:1 line", .zorder = 5});
    // Two end points are enough for a straight line: -5 gives -2.25 and 105 gives 91.25.
    std::vector<double> fit = {0.85 * lo + 2, 0.85 * hi + 2};
    ax.plot(one, fit, {.color = "red", .linewidth = 2, .label = "Fit: y=0.85x+2.00", .zorder = 6});
    ax.set_xlim(lo, hi);
    ax.set_ylim(lo, hi);
    // With the same limits on both axes, equal scaling makes the 1:1 line a true diagonal.
    ax.set_aspect("equal");
    ax.set_xlabel("OBS PM$_{2.5}$ [µg m$^{-3}$]", {.fontsize = 16, .family = "serif", .color = "#404040"});
    ax.set_ylabel("EXP-A PM$_{2.5}$ [µg m$^{-3}$]", {.fontsize = 16, .family = "serif", .color = "#404040"});
    ax.set_title("Europe: Surface Scatter EXP-A vs OBS\nPM$_{2.5}$ (2024-01-01 to 2024-12-31, daily average)",
                 {.fontsize = 16, .pad = 15, .family = "serif"});
    ax.text(0.05, 0.95, "N = 3000\nR = 0.912\nSlope = 0.850\nRMSE = 5.000e-01\nBias = -1.234e+00",
            {.coords = Coords::Axes, .va = "top", .fontsize = 12, .family = "serif",
             .bbox = box_args{.boxstyle = "round", .facecolor = "white", .edgecolor = "gray", .alpha = 0.8}});
    ax.grid(true, {.which = "both", .color = "gray", .linestyle = "--", .linewidth = 0.5, .alpha = 0.3});
    ax.minorticks_on();
    ax.legend({.loc = "lower right", .fontsize = 12, .framealpha = 0.9});
    ax.colorbar(m, {.label = "Point Density", .pad = 0.02, .extend = "both", .labelsize = 12, .ticklabelsize = 10});
    fig.save((gallery() / "scatter_density.png").string(), {.dpi = 150, .bbox_tight = true});

    const FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    EXPECT_EQ(a.artists[0].kind, "scatter");
    EXPECT_EQ(a.artists[0].props["cmap"], "viridis");
    EXPECT_EQ(a.colorbars.at(0).props["label"], "Point Density");
    // The scatter has no label and so no entry; the two lines follow in the order they were
    // plotted.
    EXPECT_EQ(a.legend->labels, (std::vector<std::string>{"1:1 line", "Fit: y=0.85x+2.00"}));
    EXPECT_FALSE(a.x.minor_ticks.empty());
}

}  // namespace
}  // namespace zem::plot

namespace zem::plot {
namespace {

TEST(PlotGallery, TaylorStyleHalfDiscPolarChart) {
    zem_test::StyleGuard guard;
    const double ref = 1.0, rmax = 1.4 * 1.35;
    Figure fig({.figsize = std::array<double, 2>{8, 8}});
    Axes& ax = fig.axes();
    ax.set_polar({.thetamin = 0, .thetamax = 180});
    // On this chart a correlation c is the angle acos(c), so each spoke is a ray with two equal
    // angles and radii 0 and rmax. 0.0 stands upright at 90° and 0.99 lies at about 8°.
    for (double c : {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99}) {
        std::vector<double> t = {std::acos(c), std::acos(c)}, r = {0, rmax};
        ax.plot(t, r, {.color = "black", .linewidth = 0.4, .alpha = 0.25});
    }
    std::vector<double> th, rr;
    for (int k = 0; k < 100; ++k) {
        // Dividing by 99 rather than 100 makes the last of the 100 points fall exactly on π, so
        // the arc closes at both ends.
        th.push_back(M_PI * k / 99);
        rr.push_back(ref);
    }
    ax.plot(th, rr, {.color = "#FF6B35", .linewidth = 3, .alpha = 0.8, .label = "OBS STD=1.000", .zorder = 12});
    for (double e : {0.3, 0.8, 1.3, 1.8}) {
        std::vector<double> t, r;
        for (int k = 0; k < 200; ++k) {
            // Points at distance e from the reference (angle 0, radius ref) satisfy s² -
            // 2·ref·s·cos(a) + ref² - e² = 0, solved here for the radius s. For e = 0.3 and a = 0:
            // b = -2, c = 0.91, d = 0.36, so s = (2 + 0.6) / 2 = 1.3.
            const double a = M_PI * k / 199, b = -2 * ref * std::cos(a), c = ref * ref - e * e, d = b * b - 4 * c;
            // A negative discriminant means the ray at this angle does not meet the circle.
            if (d < 0) continue;
            const double s = (-b + std::sqrt(d)) / 2;
            // Negative radii lie on the opposite ray, and those above rmax = 1.89 fall outside the
            // disc. For e = 1.3 the ray at angle 0 gives 2.3 and is dropped.
            if (s < 0 || s > rmax) continue;
            t.push_back(a);
            r.push_back(s);
        }
        ax.plot(t, r, {.color = "blue", .linewidth = 0.9, .linestyle = "--", .alpha = 0.5, .zorder = 1});
        if (t.size() > 10)
            ax.text(t[t.size() / 3], r[r.size() / 3], fmt::format("{:.2f}", e),
                    {.fontsize = 9, .color = "#0066cc", .alpha = 0.8,
                     .bbox = box_args{.facecolor = "white", .edgecolor = "none", .alpha = 0.7}});
    }
    std::vector<double> t0 = {0}, r0 = {ref};
    ax.plot(t0, r0, {.linestyle = "none", .marker = "o", .markersize = 14, .markerfacecolor = "white",
                     .markeredgecolor = "black", .markeredgewidth = 1.5, .label = "OBS (Reference)", .zorder = 15});
    const char* colors[] = {"#e41a1c", "#377eb8", "#4daf4a", "#984ea3", "#ff7f00"};
    const char* markers[] = {"o", "s", "^", "v", "D"};
    const double stds[] = {0.8, 1.2, 0.95, 1.35, 0.6}, cors[] = {0.91, 0.76, 0.6, 0.86, 0.45};
    for (int i = 0; i < 5; ++i) {
        std::vector<double> t = {std::acos(cors[i])}, r = {stds[i]};
        // Adding i to 'A' gives an int, so the cast is needed to print a letter instead of a
        // number: 0 gives EXP-A and 4 gives EXP-E.
        ax.plot(t, r, {.color = colors[i], .marker = markers[i], .markersize = 12, .markeredgecolor = "black",
                       .markeredgewidth = 1, .label = fmt::format("EXP-{}", static_cast<char>('A' + i)), .zorder = 15});
    }
    ax.set_ylim(0, rmax);
    ax.grid(true, {.color = "gray", .linestyle = "--", .linewidth = 0.7, .alpha = 0.5});
    ax.set_yticks({0.4, 0.8, 1.2, 1.6});
    std::vector<double> deg;
    // The angular grid takes degrees, while the plot and text calls take radians; 0.5 becomes 60.
    for (double c : {1.0, 0.9, 0.8, 0.7, 0.5, 0.3, 0.0, -0.3, -0.5, -0.7, -0.9, -1.0}) deg.push_back(std::acos(c) * 180 / M_PI);
    // The labels are blank, one for each angle, because the texts below write the correlations
    // there instead of degrees.
    ax.set_thetagrids(deg, std::vector<std::string>(deg.size(), ""));
    for (double c : {-1.0, -0.9, -0.7, -0.5, -0.3, 0.0, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0})
        ax.text(std::acos(c), 1.08 * rmax, fmt::format("{:.1f}", c),
                {.ha = "center", .va = "bottom", .fontsize = 11, .color = "#202020"});
    ax.text(M_PI / 2, 1.2 * rmax, "Correlation Coefficient",
            {.ha = "center", .va = "center", .fontsize = 13, .weight = "bold", .color = "#202020"});
    ax.set_title("Europe: Surface Taylor Diagram\n(2024-01-01 to 2024-12-31, daily average)",
                 {.fontsize = 16, .pad = 30, .weight = "bold", .family = "serif"});
    ax.legend({.loc = "upper right", .fontsize = 11, .framealpha = 0.95, .edgecolor = "gray", .shadow = true});
    fig.text(0.5, 0.25, "Standard Deviation     O$_3$ [µg m$^{-3}$]",
             {.ha = "center", .va = "bottom", .fontsize = 13, .color = "#202020"});
    fig.save((gallery() / "taylor.png").string(), {.dpi = 150, .bbox_tight = true});

    const FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    EXPECT_EQ(a.x.scale, "theta");
    EXPECT_EQ(a.y.scale, "radius");
    EXPECT_EQ(a.y.ticks, (std::vector<double>{0.4, 0.8, 1.2, 1.6}));
    EXPECT_EQ(a.x.ticks.size(), 12u);
    ASSERT_TRUE(a.legend);
    // One arc, one reference marker and five experiments carry labels; the spokes and distance
    // curves have none and stay out.
    EXPECT_EQ(a.legend->labels.size(), 7u);
    EXPECT_EQ(a.legend->labels[1], "OBS (Reference)");
    EXPECT_EQ(a.legend->handles[1], "marker");
    // the half disc is twice as wide as high
    EXPECT_NEAR(a.position[2] * 8 / (a.position[3] * 8), 2.0, 1e-9);
}

}  // namespace
}  // namespace zem::plot
