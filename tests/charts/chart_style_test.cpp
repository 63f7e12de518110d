/*
 * Checks that set_zem_plot_style changes its twelve style parameters and leaves the others alone,
 * and that figures made afterwards pick them up. The parameters are global to the process, so the
 * fixture restores the defaults before and after each test.
 */
#include <gtest/gtest.h>

#include "zem/charts/chart_style.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"

using namespace zem;

namespace {

struct ChartStyle : ::testing::Test {
    void SetUp() override { plot::testing::reset_style(); }
    void TearDown() override { plot::testing::reset_style(); }
};

TEST_F(ChartStyle, SetsTheTwelveParametersAndNothingElse) {
    // One parameter outside the twelve and one among them start from unusual values: the width of
    // 2.5 must survive the call, the red must be overwritten with white.
    plot::set_style_param("lines.linewidth", 2.5);
    plot::set_style_param("figure.facecolor", "red");
    const Value before_grid = plot::style_param("grid.color");
    chart_style::set_zem_plot_style();
    const Value want = {{"figure.dpi", 150},      {"savefig.dpi", 300},         {"font.size", 12},
                        {"axes.titlesize", 14},   {"axes.labelsize", 12},       {"legend.fontsize", 10},
                        {"xtick.labelsize", 10},  {"ytick.labelsize", 10},      {"figure.facecolor", "white"},
                        {"axes.edgecolor", "black"}, {"axes.linewidth", 0.8},   {"legend.frameon", false}};
    for (const auto& [key, value] : want.items()) {
        const Value got = plot::style_param(key);
        EXPECT_EQ(got, value) << key;
        // The type is compared too, so that 150 turned into 150.0 is noticed.
        EXPECT_EQ(got.type(), value.type()) << key;  // integers stay integers, the width a real number
    }
    EXPECT_EQ(plot::style_param("lines.linewidth"), 2.5);
    EXPECT_EQ(plot::style_param("grid.color"), before_grid);
    // a second call changes nothing further
    std::vector<Value> all;
    for (const auto& n : plot::style_param_names()) all.push_back(plot::style_param(n));
    chart_style::set_zem_plot_style();
    // Both passes walk style_param_names() in the same order, so `i` pairs a name with its value
    // from before the second call.
    std::size_t i = 0;
    for (const auto& n : plot::style_param_names()) EXPECT_EQ(plot::style_param(n), all[i++]) << n;
}

TEST_F(ChartStyle, FiguresAfterwardsAreWhite150DpiSavedAt300WithoutLegendFrames) {
    chart_style::set_zem_plot_style();
    plot::Figure fig({.figsize = std::array<double, 2>{10, 6}});
    EXPECT_EQ(fig.dpi(), 150);
    plot::Axes& ax = fig.axes();
    const std::vector<double> x = {0, 1}, y = {1, 2};
    ax.plot(x, y, {.label = "line"});
    ax.legend();
    const std::string path = ::testing::TempDir() + "chart_style_10x6.png";
    fig.save(path);
    const plot::FigureRecord r = fig.record();
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].dpi, 300);
    // 10 x 6 inches at 300 dpi give 3000 x 1800 pixels; the figure's own 150 dpi does not enter
    // the saved size.
    EXPECT_EQ(r.files[0].width_px, 3000);
    EXPECT_EQ(r.files[0].height_px, 1800);
    ASSERT_TRUE(r.axes.at(0).legend);
    EXPECT_FALSE(r.axes[0].legend->frameon);
    EXPECT_EQ(plot::style_color("figure.facecolor").r, 1.0);
    EXPECT_EQ(r.axes[0].artists.at(0).props["linewidth"], 1.5);  // lines keep the default width
}

}  // namespace
