/*
 * Checks the path from a data value to a colour: a norm maps the value to a position, nominally 0
 * to 1, and a colormap turns that position into a colour, with separate colours below, above and
 * for NaN. The last test follows both into filled contours and their colour bar, read back through
 * the figure's record.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "plot_fixtures.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/figure.hpp"

namespace zem::plot {
namespace {

TEST(PlotColormap, NamesReversesAndSpecialColours) {
    for (const char* name : {"viridis", "plasma", "turbo", "jet", "RdBu", "RdBu_r", "coolwarm", "Spectral_r",
                             "RdYlBu_r", "YlOrRd", "Blues", "Reds", "bwr"})
        EXPECT_NO_THROW(Colormap::by_name(name)) << name;
    EXPECT_THROW(Colormap::by_name("rainbowish"), ValueError);
    // Only one "_r" is taken as the reversing suffix.
    EXPECT_THROW(Colormap::by_name("viridis_r_r"), ValueError);
    const Colormap v = Colormap::by_name("viridis"), vr = Colormap::by_name("viridis_r");
    EXPECT_EQ(vr.name(), "viridis_r");
    EXPECT_EQ(to_hex(v(0.0)), "#440154");
    EXPECT_EQ(to_hex(vr(1.0)), "#440154");
    EXPECT_EQ(to_hex(v(1.0)), "#fde725");
    // RdBu_r runs from blue (low) to red (high)
    const Colormap rb = Colormap::by_name("RdBu_r");
    EXPECT_GT(rb(0.0).b, rb(0.0).r);
    EXPECT_GT(rb(1.0).r, rb(1.0).b);
    // under/over default to the end colours; a copy can change them
    Colormap c = Colormap::by_name("turbo");
    // Positions outside 0 to 1 stand for values beyond the range.
    EXPECT_EQ(c(-0.1), c(0.0));
    EXPECT_EQ(c(1.5), c(1.0));
    c.set_under(parse_color("black"));
    c.set_over(parse_color("white"));
    c.set_bad(parse_color("gray"));
    EXPECT_EQ(to_hex(c(-0.1)), "#000000");
    EXPECT_EQ(to_hex(c(1.1)), "#ffffff");
    EXPECT_EQ(to_hex(c(std::nan(""))), "#808080");
    EXPECT_EQ(Colormap::by_name("turbo")(-0.1), Colormap::by_name("turbo")(0.0));  // the named map is untouched
}

TEST(PlotColormap, Norms) {
    // Each side of the centre is scaled on its own: 5 gives 0.5 + 0.5 * 5/10 = 0.75, and -1.5
    // gives 0.5 * 1.5/3 = 0.25. Values outside go past 0 and 1 rather than being clamped.
    auto ts = two_slope_norm(-3, 0, 10);
    EXPECT_DOUBLE_EQ((*ts)(-3), 0.0);
    EXPECT_DOUBLE_EQ((*ts)(0), 0.5);
    EXPECT_DOUBLE_EQ((*ts)(10), 1.0);
    EXPECT_DOUBLE_EQ((*ts)(5), 0.75);
    EXPECT_DOUBLE_EQ((*ts)(-1.5), 0.25);
    EXPECT_LT((*ts)(-4), 0);
    EXPECT_GT((*ts)(11), 1);
    EXPECT_DOUBLE_EQ(ts->inverse(0.75), 5.0);
    EXPECT_THROW(two_slope_norm(0, 0, 10), ValueError);

    auto lin = linear_norm(0, 50);
    EXPECT_DOUBLE_EQ((*lin)(25), 0.5);
    EXPECT_TRUE(std::isnan((*lin)(std::nan(""))));
    EXPECT_THROW(linear_norm(5, 5), ValueError);
    auto lg = log_norm(1, 100);
    // log10(10) / log10(100) = 1/2.
    EXPECT_DOUBLE_EQ((*lg)(10), 0.5);
    EXPECT_THROW(log_norm(0, 10), ValueError);

    // boundaries 0, 1, 2, 3 with extend "both": five bins over the whole map
    const Colormap cm = Colormap::by_name("viridis");
    // The five bins sit at 0, 0.25, 0.5, 0.75 and 1, so 0.5, in the second bin, gives 0.25; 3
    // itself already belongs to the bin above.
    auto b = boundary_norm({0, 1, 2, 3}, "both");
    EXPECT_DOUBLE_EQ((*b)(-5), 0.0);
    EXPECT_DOUBLE_EQ((*b)(0.5), 0.25);
    EXPECT_DOUBLE_EQ((*b)(2.5), 0.75);
    EXPECT_DOUBLE_EQ((*b)(3), 1.0);
    EXPECT_DOUBLE_EQ((*b)(99), 1.0);
    EXPECT_NE(cm((*b)(-5)), cm((*b)(0.5)));  // below the levels: its own colour
    // without extend, values outside take the map's under/over colours
    auto n = boundary_norm({0, 1, 2, 3});
    // Three bins now sit at 0, 0.5 and 1. The top level is exclusive: 2.9 is in the last bin, 3 is
    // over.
    EXPECT_LT((*n)(-1), 0);
    EXPECT_GT((*n)(3), 1);
    EXPECT_DOUBLE_EQ((*n)(0), 0.0);
    EXPECT_DOUBLE_EQ((*n)(2.9), 1.0);
    EXPECT_THROW(boundary_norm({0, 2, 1}), ValueError);
    EXPECT_THROW(boundary_norm({0, 1}, "sideways"), ValueError);
}

TEST(PlotContours, InputChecksAndColourBarTicks) {
    zem_test::StyleGuard guard;
    Figure fig;
    Axes& ax = fig.axes();
    std::vector<double> x = {0, 1, 2}, y = {0, 1}, z = {0, 1, 2, 3, 4, 5};
    // Three x by two y values need six z values; five are refused.
    EXPECT_THROW(ax.contourf(x, y, {z.data(), 5}, {.levels = {0, 5}}), ValueError);
    EXPECT_THROW(ax.contourf(x, y, z, {.levels = {0}}), ValueError);
    EXPECT_THROW(ax.contourf(x, y, z, {.levels = {0, 5, 4}}), ValueError);
    Mappable m = ax.contourf(x, y, z, {.levels = {0, 1, 2, 3, 4, 5}, .cmap = Colormap::by_name("RdBu_r")});
    Colorbar& cb = ax.colorbar(m, {.label = "value"});
    cb.set_ticks({0, 2.5, 5}, {"low", "mid", "high"});
    // The refused call must leave the earlier ticks in place, as the recorded labels below
    // confirm.
    EXPECT_THROW(cb.set_ticks({0, 1}, {"a"}), ValueError);
    // A default-made Mappable has nothing to draw a bar from.
    EXPECT_THROW(ax.colorbar(Mappable{}), ValueError);
    EXPECT_THROW(ax.colorbar(m, {.orientation = "diagonal"}), ValueError);
    const FigureRecord r = fig.record();
    const AxesRecord& a = r.axes[0];
    EXPECT_EQ(a.x.lim, std::make_pair(0.0, 2.0));  // the mesh fills the axes
    EXPECT_EQ(a.colorbars[0].props["ticklabels"], Value::array({"low", "mid", "high"}));
    EXPECT_EQ(a.colorbars[0].props["cmap"], "RdBu_r");
    EXPECT_EQ(a.colorbars[0].props["extend"], "neither");
}

}  // namespace
}  // namespace zem::plot
