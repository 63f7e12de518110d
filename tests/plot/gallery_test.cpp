// Figures written to the build folder for a human look; the tests check
// their records.
#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

using test::gallery;
using test::hourly_month;

TEST(PlotGallery, TimeSeriesWithBandAndLegend) {
    test::StyleGuard guard;
    auto s = hourly_month();
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.fill_between(s.t, s.lo, s.hi, {.color = "gray", .alpha = 0.2, .label = "Station range"});
    ax.plot(s.t, s.obs, {.color = "black", .linewidth = 1.5, .label = "Observation (mean)", .zorder = 3});
    ax.plot(s.t, s.mod_a, {.linewidth = 1.5, .label = "Model A"});
    ax.plot(s.t, s.mod_b, {.linewidth = 1.5, .label = "Model B"});
    ax.set_title("Europe: O$_3$ — 2024-01-01 to 2024-01-31 (hourly)", {.fontsize = 14, .pad = 6, .alpha = 0.8});
    ax.set_xlabel("Time", {.fontsize = 14});
    ax.set_ylabel("O₃ [µg m$^{-3}$]", {.fontsize = 14});
    ax.grid(true, {.which = "major", .color = "gray", .linestyle = "-", .linewidth = 0.3, .alpha = 0.4});
    ax.grid(true, {.which = "minor", .color = "gray", .linestyle = ":", .linewidth = 0.2, .alpha = 0.3});
    ax.set_axisbelow(true);
    ax.legend({.loc = "upper right", .fontsize = 12, .frameon = false, .ncol = 2});
    ax.tick_params({.axis = "both", .labelsize = Value(12), .pad = 6});
    fig.save((gallery() / "timeseries.png").string(), {.dpi = 150, .bbox_tight = true});

    FigureRecord r = fig.record();
    ASSERT_EQ(r.axes.size(), 1u);
    const AxesRecord& a = r.axes[0];
    int lines = 0, bands = 0;
    for (const auto& art : a.artists) {
        lines += art.kind == "line";
        bands += art.kind == "band";
    }
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(bands, 1);
    ASSERT_TRUE(a.legend);
    EXPECT_EQ(a.legend->labels,
              (std::vector<std::string>{"Station range", "Observation (mean)", "Model A", "Model B"}));
    EXPECT_EQ(a.legend->handles, (std::vector<std::string>{"patch", "line", "line", "line"}));
    EXPECT_EQ(a.x.scale, "date");
    ASSERT_GE(a.x.ticks.size(), 3u);
    for (double t : a.x.ticks) {
        EXPECT_GE(t, a.x.lim.first);
        EXPECT_LE(t, a.x.lim.second);
    }
}

}  // namespace
}  // namespace zem::plot
