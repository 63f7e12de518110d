#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "plot_fixtures.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/plot/ticks.hpp"

namespace zem::plot {
namespace {

TEST(PlotStyle, RegistryDefaultsUpdatesAndRefusals) {
    zem_test::StyleGuard guard;
    EXPECT_EQ(style_param("figure.dpi"), 100);
    EXPECT_EQ(style_param("savefig.dpi"), "figure");
    EXPECT_EQ(style_param("legend.frameon"), true);
    EXPECT_DOUBLE_EQ(style_font_size("axes.titlesize"), 12.0);  // "large" of 10 points

    // the house style of the charts, applied as one update
    update_style(Value{{"figure.dpi", 150},         {"savefig.dpi", 300},          {"font.size", 12},
                       {"axes.titlesize", 14},      {"axes.labelsize", 12},        {"legend.fontsize", 10},
                       {"xtick.labelsize", 10},     {"ytick.labelsize", 10},       {"figure.facecolor", "white"},
                       {"axes.edgecolor", "black"}, {"axes.linewidth", 0.8},       {"legend.frameon", false}});
    EXPECT_EQ(style_param("savefig.dpi"), 300);
    EXPECT_FALSE(style_bool("legend.frameon"));
    EXPECT_DOUBLE_EQ(style_number("lines.linewidth"), 1.5);  // untouched
    EXPECT_DOUBLE_EQ(style_font_size("figure.titlesize"), 14.4);  // "large" follows font.size
    EXPECT_EQ(Figure().dpi(), 150);

    // a refused entry leaves everything as it was
    EXPECT_THROW(update_style(Value{{"font.size", 20}, {"no.such.key", 1}}), KeyError);
    EXPECT_THROW(update_style(Value{{"font.size", 20}, {"axes.edgecolor", "nocolour"}}), ValueError);
    EXPECT_EQ(style_param("font.size"), 12);
    EXPECT_THROW(set_style_param("legend.frameon", "no"), ValueError);
    EXPECT_THROW(set_style_param("savefig.dpi", "high"), ValueError);
    EXPECT_THROW(style_param("figure.dpl"), KeyError);

    testing::reset_style();
    EXPECT_EQ(style_param("figure.dpi"), 100);
}

// A style scope puts back every parameter it found, whether its block ends
// normally or by an exception, and scopes inside scopes each put back their
// own.
TEST(PlotStyle, AStyleScopePutsTheStyleBackHoweverItEnds) {
    zem_test::StyleGuard guard;
    set_style_param("font.size", 13);
    const auto everything = [] {
        Value all = Value::object();
        for (const std::string& name : style_param_names()) all[name] = style_param(name);
        return all;
    };
    const Value before = everything();
    {
        StyleScope outer;
        set_theme("whitegrid");
        const Value themed = everything();
        try {
            StyleScope inner;
            update_style(Value{{"font.family", "serif"}, {"font.size", 20}});
            throw std::runtime_error("the save failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(everything(), themed);
    }
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(style_param("font.size"), 13);
}

TEST(PlotStyle, WhitegridThemeKeepsTheColourCycle) {
    zem_test::StyleGuard guard;
    set_style_param("font.size", 12);
    const Value cycle = style_param("axes.prop_cycle");
    set_theme("whitegrid");
    EXPECT_TRUE(style_bool("axes.grid"));
    EXPECT_EQ(style_text("axes.axisbelow"), "true");
    EXPECT_EQ(to_hex(style_color("grid.color")), "#cccccc");
    EXPECT_EQ(to_hex(style_color("axes.facecolor")), "#ffffff");
    EXPECT_EQ(style_param("axes.prop_cycle"), cycle);
    EXPECT_EQ(style_param("font.size"), 12);  // not part of the theme

    // a chart drawn under the theme has the grid without asking for it
    Figure fig;
    const std::vector<double> x{0, 1, 2}, y{1, 3, 2};
    fig.axes().plot(x, y);
    const FigureRecord r = fig.record();
    EXPECT_TRUE(r.axes[0].x.grid.contains("major"));
    EXPECT_EQ(r.axes[0].artists[0].props.value("color", ""), default_cycle()[0]);

    EXPECT_THROW(set_theme("darkgridx"), ValueError);
    EXPECT_TRUE(style_bool("axes.grid"));
}

TEST(PlotLegend, MakeRoomRaisesAnAutomaticTop) {
    zem_test::StyleGuard guard;
    std::vector<double> x, y;
    for (int i = 0; i <= 100; ++i) {
        x.push_back(i);
        y.push_back(i % 2 ? 10.0 : 0.0);  // data up to the top all along
    }
    const auto top_of = [&](bool room, std::optional<double> fixed) {
        Figure fig({.figsize = std::array<double, 2>{8, 4}});
        Axes& ax = fig.axes();
        ax.plot(x, y, {.label = "a line"});
        ax.plot(x, y, {.label = "another line"});
        if (fixed) ax.set_ylim(0.0, *fixed);
        ax.legend({.loc = "upper right", .frameon = false, .make_room = room});
        return fig.record().axes[0].y.lim.second;
    };
    const double plain = top_of(false, std::nullopt);
    const double raised = top_of(true, std::nullopt);
    EXPECT_NEAR(plain, 10.5, 1e-9);
    EXPECT_GT(raised, 11.0);   // room for two entries above the data
    EXPECT_LT(raised, 20.0);
    EXPECT_EQ(top_of(true, 10.0), 10.0);  // given limits stay
}

TEST(PlotFigure, SaveFormatsAreExact) {
    EXPECT_EQ(save_formats(), (std::vector<std::string>{"eps", "jpg", "pdf", "png", "svg"}));
    EXPECT_TRUE(is_save_format("png"));
    EXPECT_FALSE(is_save_format("PNG"));
    EXPECT_FALSE(is_save_format("jpeg"));
    EXPECT_FALSE(is_save_format(""));
}

TEST(PlotColors, Parsing) {
    struct Case {
        const char* text;
        const char* hex;
    };
    const Case cases[] = {{"gray", "#808080"},   {"Black", "#000000"},     {"#FF6B35", "#ff6b35"},
                          {"#abc", "#aabbcc"},    {"0.8", "#cccccc"},       {"C1", "#ff7f0e"},
                          {"tab:blue", "#1f77b4"}, {"#00000080", "#00000080"}, {"k", "#000000"}};
    for (const auto& c : cases) EXPECT_EQ(to_hex(parse_color(c.text)), c.hex) << c.text;
    EXPECT_EQ(parse_color("none").a, 0);
    for (const char* bad : {"", "grey50", "#12345", "1.5", "C12"}) EXPECT_THROW(parse_color(bad), ValueError) << bad;
    const auto p = colorblind_palette(12);
    EXPECT_EQ(p.size(), 12u);
    EXPECT_EQ(p[10], p[0]);  // ten colours, then again
    EXPECT_EQ(default_cycle().size(), 10u);
}

TEST(PlotTicks, LinearSteps) {
    struct Case {
        double lo, hi;
        int bins;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {0, 10, 5, {"0", "2", "4", "6", "8", "10"}},
        {-0.5, 10.5, 9, {"0", "2", "4", "6", "8", "10"}},
        {0, 1, 4, {"0.00", "0.25", "0.50", "0.75", "1.00"}},
        {-3, 3, 6, {"\u22123", "\u22122", "\u22121", "0", "1", "2", "3"}},
        {0.37, 8.62, 9, {"1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linear_ticks(c.lo, c.hi, c.bins).labels, c.labels) << c.lo << ".." << c.hi;
    const TickSet big = linear_ticks(0, 3e6, 6);
    EXPECT_EQ(big.offset_text, "$\\times10^{6}$");
    EXPECT_EQ(big.labels.back(), "3.0");
    EXPECT_EQ(linear_minor_ticks({0, 1, 2}, 0, 2).size(), 8u);  // 5 per unit step
}

TEST(PlotTicks, LogDecadesAndShortSpans) {
    const TickSet t = log_ticks(0.5, 2000, 9);
    EXPECT_EQ(t.major, (std::vector<double>{1, 10, 100, 1000}));
    EXPECT_EQ(t.labels.front(), "$10^{0}$");
    EXPECT_FALSE(t.minor.empty());
    const TickSet s = log_ticks(3, 70, 9);
    EXPECT_EQ(s.labels, (std::vector<std::string>{"5", "10", "20", "50"}));
    // up to two decades: plain numbers at 1-2-5 steps, as a pressure axis needs
    const TickSet p = log_ticks(1000, 100, 9);
    EXPECT_EQ(p.major, (std::vector<double>{100, 200, 500, 1000}));
    EXPECT_EQ(p.labels, (std::vector<std::string>{"100", "200", "500", "1000"}));
    EXPECT_EQ(log_ticks(10, 1000, 9).labels, (std::vector<std::string>{"10", "20", "50", "100", "200", "500", "1000"}));
    // no room for seven: decades
    EXPECT_EQ(log_ticks(10, 1000, 4).labels, (std::vector<std::string>{"$10^{1}$", "$10^{2}$", "$10^{3}$"}));
    EXPECT_EQ(log_ticks(1, 1000, 9).labels.front(), "$10^{0}$");  // three decades
}

TEST(PlotTicks, DatesFromHoursToYears) {
    const double jan1 = date_to_num(Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}});
    struct Case {
        double span_days;
        int max_ticks;
        std::string first;
    };
    const Case cases[] = {
        {0.5, 8, "00:00"},              // hours within a day
        {1.5, 8, "01-01 00:00"},        // hours over two days
        {31, 6, "2024-01-01"},          // days in a month
        {365, 8, "2024-01"},            // months in a year
        {3650, 8, "2024"},              // years
    };
    for (const auto& c : cases) {
        const TickSet t = date_ticks(jan1, jan1 + c.span_days, c.max_ticks);
        ASSERT_FALSE(t.major.empty()) << c.span_days;
        EXPECT_EQ(t.labels.front(), c.first) << c.span_days;
        EXPECT_LE(static_cast<int>(t.major.size()), c.max_ticks) << c.span_days;
        EXPECT_GE(t.major.size(), 2u) << c.span_days;
        for (double v : t.major) {
            EXPECT_GE(v, jan1 - 1e-9);
            EXPECT_LE(v, jan1 + c.span_days + 1e-9);
        }
    }
    // weekly ticks of January: no tick on the 29th next to February's first
    const TickSet jan = date_ticks(jan1, jan1 + 31, 6);
    EXPECT_EQ(jan.labels, (std::vector<std::string>{"2024-01-01", "2024-01-08", "2024-01-15", "2024-01-22",
                                                    "2024-02-01"}));
    EXPECT_EQ(num_to_date(jan1), Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}});
}

// A time series chart as the series charts draw them (10 x 6 inches, tick
// labels of 12 points) over periods from hours to decades: the date axis
// gets about five to ten ticks, as a date locator gives, at whole units of
// the calendar, and their labels never touch. A week has room for four
// labels of a whole date only ("2024-01-03" at 12 points), so it gets four.
TEST(PlotTicks, DateAxesOfAnyPeriodGetAReadableNumberOfTicks) {
    zem_test::StyleGuard guard;
    const Timestamp start{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
    struct Case {
        const char* period;
        double days;
        std::size_t fewest, most;
        double unit_days;  // every tick lies on a whole one of these
    };
    const Case cases[] = {
        {"six hours", 0.25, 5, 10, 1.0 / 24},   {"a day", 1, 5, 10, 1.0 / 24},     {"a week", 7, 4, 10, 1},
        {"a month", 31, 5, 10, 1},              {"90 days", 90, 5, 10, 1},         {"a year", 366, 5, 10, 1},
        {"five years", 5 * 365.25, 5, 10, 1},   {"twenty years", 20 * 365.25, 5, 10, 1},
    };
    for (const Case& c : cases) {
        // hourly values (at most about 5,000 points)
        const double step_h = std::max(1.0, std::floor(c.days * 24 / 5000));
        std::vector<Timestamp> t;
        std::vector<double> v;
        for (double h = 0; h <= c.days * 24 + 1e-9; h += step_h) {
            t.push_back(start + std::chrono::seconds(static_cast<long long>(h * 3600)));
            v.push_back(std::sin(h / 24));
        }
        Figure fig({.figsize = std::array<double, 2>{10, 6}});
        Axes& ax = fig.axes();
        ax.plot(t, v);
        ax.tick_params({.axis = "both", .labelsize = Value(12), .pad = 6});
        const AxisRecord x = fig.record().axes.at(0).x;
        ASSERT_EQ(x.scale, "date") << c.period;
        EXPECT_GE(x.ticks.size(), c.fewest) << c.period << ": " << fmt::format("{}", fmt::join(x.ticklabels, ", "));
        EXPECT_LE(x.ticks.size(), c.most) << c.period << ": " << fmt::format("{}", fmt::join(x.ticklabels, ", "));
        for (double tick : x.ticks)
            EXPECT_NEAR(tick / c.unit_days, std::round(tick / c.unit_days), 1e-6) << c.period;
        if (c.days >= 366) {  // months and years: on the first of a month
            for (const std::string& label : x.ticklabels) EXPECT_LE(label.size(), 7u) << c.period << ": " << label;
        }
        for (std::size_t i = 1; i < x.ticklabel_boxes.size(); ++i)
            EXPECT_LT(x.ticklabel_boxes[i - 1][2], x.ticklabel_boxes[i][0]) << c.period << ": labels " << i - 1 << ", " << i;
    }
}

}  // namespace
}  // namespace zem::plot
