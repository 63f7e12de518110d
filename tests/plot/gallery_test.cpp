// Figures written to the build folder for a human look; the tests check
// their records.
#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

using zem_test::gallery;
using zem_test::hourly_month;

TEST(PlotGallery, TimeSeriesWithBandAndLegend) {
    zem_test::StyleGuard guard;
    // The defaults give seed 1 and 744 hours, all six vectors equally long, so any of them can be
    // plotted against s.t.
    auto s = hourly_month();
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    Axes& ax = fig.axes();
    ax.fill_between(s.t, s.lo, s.hi, {.color = "gray", .alpha = 0.2, .label = "Station range"});
    // The observations get a fixed colour and zorder; the two models name neither and take the
    // library's defaults.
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
        // Each comparison adds 0 or 1, so the loop counts artists by kind.
        lines += art.kind == "line";
        bands += art.kind == "band";
    }
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(bands, 1);
    ASSERT_TRUE(a.legend);
    // Entries follow the order of the calls, not the zorder: the band comes first because it was
    // drawn first. The handles below must line up with these labels one by one.
    EXPECT_EQ(a.legend->labels,
              (std::vector<std::string>{"Station range", "Observation (mean)", "Model A", "Model B"}));
    EXPECT_EQ(a.legend->handles, (std::vector<std::string>{"patch", "line", "line", "line"}));
    // Nothing asks for a date axis; it follows from the x values being timestamps.
    EXPECT_EQ(a.x.scale, "date");
    ASSERT_GE(a.x.ticks.size(), 3u);
    for (double t : a.x.ticks) {
        EXPECT_GE(t, a.x.lim.first);
        EXPECT_LE(t, a.x.lim.second);
    }
}

TEST(PlotGallery, GridOfNinePanelsWithLogAxis) {
    zem_test::StyleGuard guard;
    auto s = hourly_month(2);
    Figure fig({.figsize = std::array<double, 2>{14, 10}, .nrows = 3, .ncols = 3});
    fig.suptitle("NO$_2$ at nine stations — January 2024", {.fontsize = 16});
    const auto palette = colorblind_palette(9);
    for (int k = 0; k < 9; ++k) {
        // Panels are filled row by row: k = 5 is row 1, column 2.
        Axes& ax = fig.axes(k / 3, k % 3);
        std::vector<double> obs, mod;
        for (std::size_t i = 0; i < s.obs.size(); ++i) {
            // The scale grows from 0.3 for the first station to 3.5 for the ninth, and the slow
            // wave multiplies by 0.5 to 1.5. As the fixture keeps values at 1 or more, the result
            // stays at 0.15 or above, which the logarithmic axis needs.
            obs.push_back(s.obs[i] * (0.3 + 0.4 * k) * (1 + 0.5 * std::sin(i / 50.0)));
            mod.push_back(s.mod_a[i] * (0.3 + 0.4 * k));
        }
        ax.plot(s.t, obs, {.color = "black", .linewidth = 0.8, .label = "Observation"});
        ax.plot(s.t, mod, {.color = palette[k], .linewidth = 0.8, .alpha = 0.9, .label = "Model"});
        ax.set_yscale("log");
        ax.set_title("Station " + std::to_string(k + 1), {.fontsize = 12});
        // Only the left column and, on the next line, the bottom row are labelled, so inner panels
        // do not repeat the text.
        if (k % 3 == 0) ax.set_ylabel("NO₂ [µg m$^{-3}$]");
        if (k / 3 == 2) ax.set_xlabel("Time");
        ax.grid(true, {.which = "major", .color = "gray", .linewidth = 0.3, .alpha = 0.4});
        ax.grid(true, {.which = "minor", .color = "gray", .linestyle = ":", .linewidth = 0.2, .alpha = 0.3});
        ax.set_axisbelow(true);
        ax.legend({.loc = "upper right", .fontsize = 8, .frameon = false});
    }
    fig.save((gallery() / "grid_log.png").string(), {.dpi = 150, .bbox_tight = true});

    FigureRecord r = fig.record();
    ASSERT_EQ(r.axes.size(), 9u);
    for (const auto& a : r.axes) {
        EXPECT_EQ(a.y.scale, "log");
        EXPECT_FALSE(a.y.minor_ticks.empty());
        // A logarithm exists only for positive numbers, so a tick at zero or below could not be
        // placed.
        for (double t : a.y.ticks) EXPECT_GT(t, 0);
    }
    // panels of a column share their left edge, panels of a row their top
    EXPECT_DOUBLE_EQ(r.axes[0].position[0], r.axes[6].position[0]);
    // The position holds left, bottom, width and height, so the top edge is element 1 plus element
    // 3. Indices 0 and 2 are the ends of the first row; 0 and 6 are the ends of the first column.
    EXPECT_DOUBLE_EQ(r.axes[0].position[1] + r.axes[0].position[3], r.axes[2].position[1] + r.axes[2].position[3]);
}

TEST(PlotGallery, GroupedBarsWithRotatedLabelsAndCounts) {
    zem_test::StyleGuard guard;
    const std::vector<std::string> names = {"OBS", "Run A", "Run B", "exp3"};
    // One inner list for each metric, in the order of the metrics below, with one value for each
    // name. The loop indexes both lists with m, so they must stay in step.
    const std::vector<std::vector<double>> series = {
        {31.2, 28.4, 35.9, 30.1}, {30.5, 27.9, 34.2, 29.0}, {28.0, 25.1, 31.7, 27.3}, {2.1, 1.4, -3.2, 0.8},
        {61.0, 55.2, 70.3, 58.8}};
    const std::vector<std::string> metrics = {"Average", "Median", "Mean", "Min", "Max"};
    Figure fig({.figsize = std::array<double, 2>{12, 6}});
    Axes& ax = fig.axes();
    const double group = 0.5, width = group / metrics.size();
    for (std::size_t m = 0; m < metrics.size(); ++m) {
        std::vector<double> x;
        // The bars of a group are centred on the whole number i. With a width of 0.5 / 5 = 0.1,
        // the centres of group 0 run from -0.2 to 0.2. Subtracting the double turns i into one as
        // well, so group 0 does not wrap around.
        for (std::size_t i = 0; i < names.size(); ++i) x.push_back(i - group / 2 + width * (m + 0.5));
        ax.bar(x, series[m], {.width = width, .label = metrics[m]});
    }
    std::vector<double> pos;
    // Ticks sit at 0, 1, 2 and 3, the group centres, and the names replace the numbers.
    for (std::size_t i = 0; i < names.size(); ++i) pos.push_back(static_cast<double>(i));
    ax.set_xticks(pos, names);
    ax.tick_params({.axis = "x", .rotation = 45});
    ax.set_title("Descriptive Statistics across Model Experiments", {.fontsize = 14});
    ax.set_ylabel("Value", {.fontsize = 14});
    ax.set_xlabel("Model Experiment", {.fontsize = 14});
    ax.grid(true, {.axis = "y", .linestyle = "--", .alpha = 0.7});
    ax.legend();
    // Read after the bars are added, because the limits follow the data; the count texts are then
    // placed on the lower edge of the view.
    const double bottom = ax.get_ylim().first;
    for (std::size_t i = 0; i < names.size(); ++i)
        ax.text(static_cast<double>(i), bottom, std::to_string(8700 + 13 * i),
                {.ha = "center", .fontsize = 10, .color = "black"});
    fig.save((gallery() / "bars.png").string(), {.dpi = 150, .bbox_tight = true});

    FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    ASSERT_TRUE(a.legend);
    EXPECT_EQ(a.legend->labels, metrics);
    EXPECT_EQ(a.x.ticklabels, names);
    EXPECT_LT(a.y.lim.first, -3.2);  // the negative minimum is in view, below zero
    int texts = 0;
    for (const auto& art : a.artists) texts += art.kind == "text";
    // One text for each name; the title and axis labels are not counted among the artists.
    EXPECT_EQ(texts, 4);
}

}  // namespace
}  // namespace zem::plot
