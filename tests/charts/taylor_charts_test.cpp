#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "figure_checks.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/numeric.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/style.hpp"
#include "zem/charts/taylor_charts.hpp"

using namespace zem;
using namespace zem::taylor_charts;
using log::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = std::numbers::pi;

Timestamp day(int y, int m, int d) { return *make_timestamp(y, m, d); }

class TaylorTest : public zem_test::FigureCheckedTest {
protected:
    TaylorTest() : FigureCheckedTest("taylor_") {}

    _create_taylor_diagram_args diagram_args(std::vector<TaylorStats> stats, double ref_std = 1.0) {
        return _create_taylor_diagram_args{.taylor_stats = std::move(stats),
                                           .ref_std = ref_std,
                                           .variable = "O3",
                                           .unit = "ug/m3",
                                           .config = nullptr,
                                           .plot_file_base = (dir / "out" / "t").string(),
                                           .save_plot_formats = {"png"},
                                           .publication_style = false,
                                           .use_burden = false,
                                           .region = "EU",
                                           .start_date = day(2018, 1, 1),
                                           .end_date = day(2018, 12, 31),
                                           .time_avg = std::string("daily"),
                                           .debug = true};
    }
    // Draws a diagram without writing a file; its record is closed.back().
    void draw(std::vector<TaylorStats> stats, double ref_std) {
        closed.clear();
        auto a = diagram_args(std::move(stats), ref_std);
        a.save_plot_formats = {};
        _create_taylor_diagram(a);
    }
    const plot::AxesRecord& last_axes() const { return closed.back().axes.at(0); }
    std::vector<const plot::ArtistRecord*> texts() const {
        std::vector<const plot::ArtistRecord*> out;
        for (const auto& a : last_axes().artists)
            if (a.kind == "text") out.push_back(&a);
        return out;
    }
    const plot::ArtistRecord* text(const std::string& s) const {
        for (const auto* a : texts())
            if (a->props["text"] == s) return a;
        return nullptr;
    }
};

TaylorStats stats(double std, double corr, std::string label) {
    return TaylorStats{.std = std, .correlation = corr, .crmse = 0, .bias = 0, .n_points = 10, .label = std::move(label)};
}

// ---------------------------------------------------------------------------
// Statistics

TEST_F(TaylorTest, StatisticsOfTheWorkedExample) {
    auto s = _calculate_taylor_statistics({1, 2, 3, 4}, {2, 4, 6, 8}, "exp1");
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->std, 2.2361, 1e-4);
    EXPECT_DOUBLE_EQ(s->correlation, 1.0);
    EXPECT_NEAR(s->crmse, 1.1180, 1e-4);
    EXPECT_DOUBLE_EQ(s->bias, 2.5);
    EXPECT_EQ(s->n_points, 4);
    EXPECT_TRUE(logged(Level::info,
                       "[exp1] Taylor statistics: N=4, Corr=1.0000, R2=1.0000, STD_ref=1.1180, STD_exp=2.2361, "
                       "Bias=2.5000, CRMSE=1.1180"));
}

TEST_F(TaylorTest, StatisticsEdgeCases) {
    const std::vector<double> ref = {1, 3, 2, 5, 4};
    auto same = _calculate_taylor_statistics(ref, ref, "same");
    EXPECT_DOUBLE_EQ(same->correlation, 1.0);
    EXPECT_NEAR(same->crmse, 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(same->bias, 0.0);
    std::vector<double> shifted;
    for (double v : ref) shifted.push_back(v + 7);
    auto shift = _calculate_taylor_statistics(ref, shifted, "shift");
    EXPECT_NEAR(shift->correlation, 1.0, 1e-12);
    EXPECT_NEAR(shift->crmse, 0.0, 1e-12);
    EXPECT_NEAR(shift->bias, 7.0, 1e-12);
    // A series without spread: std 0 and a NaN correlation, still a record.
    auto flat = _calculate_taylor_statistics(ref, {2, 2, 2, 2, 2}, "flat");
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->std, 0.0);
    EXPECT_TRUE(std::isnan(flat->correlation));
    EXPECT_TRUE(logged_prefix(Level::info, "[flat] Taylor statistics: N=5, Corr=nan, R2=nan, "));
    // Ten against nine values: two error lines and no record.
    logs->clear();
    EXPECT_FALSE(_calculate_taylor_statistics(std::vector<double>(10, 1.0), std::vector<double>(9, 1.0), "exp1"));
    EXPECT_THAT(messages_at(Level::error),
                ElementsAre("CRITICAL ERROR: Data arrays have different lengths: ref=10, exp=9",
                            "Error calculating Taylor statistics for exp1: Data length mismatch in collocation mode: "
                            "ref=10, exp=9"));
}

// ---------------------------------------------------------------------------
// Drawing

TEST(TaylorFrame, RadialTicks) {
    struct Case {
        double max;
        std::vector<double> ticks;
    };
    // Steps of 1, 2 or 5 times a power of ten, nearest five ticks on the
    // radius (7 ticks of 1 and 3 of 2 tie: the larger step).
    for (const Case& c : std::vector<Case>{{7, {2, 4, 6}},
                                           {1.4, {0.2, 0.4, 0.6, 0.8, 1.0, 1.2, 1.4}},
                                           {0.14, {0.02, 0.04, 0.06, 0.08, 0.10, 0.12, 0.14}},
                                           {14, {2, 4, 6, 8, 10, 12, 14}},
                                           {0.036, {0.01, 0.02, 0.03}},
                                           {0.02, {0.005, 0.010, 0.015, 0.020}},
                                           {0.0094, {0.002, 0.004, 0.006, 0.008}},
                                           {10385, {2000, 4000, 6000, 8000, 10000}},
                                           {46200, {10000, 20000, 30000, 40000}},
                                           {0, {}},
                                           {kNaN, {}}}) {
        const auto ticks = _radial_ticks(c.max);
        ASSERT_EQ(ticks.size(), c.ticks.size()) << c.max;
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12 * c.max) << c.max;
    }
    // Over twenty-four orders of magnitude: three to seven ticks, all
    // inside the radius, at multiples of 1, 2 or 5 times a power of ten.
    for (double max = 1e-12; max < 1e12; max *= 1.07) {
        const auto ticks = _radial_ticks(max);
        ASSERT_GE(ticks.size(), 3u) << max;
        ASSERT_LE(ticks.size(), 7u) << max;
        EXPECT_LE(ticks.back(), max * (1 + 1e-9)) << max;
        const double power = std::pow(10.0, std::floor(std::log10(ticks[0]) + 1e-9));
        const double digit = std::round(ticks[0] / power);
        EXPECT_TRUE(digit == 1 || digit == 2 || digit == 5) << max << ": step " << ticks[0];
        EXPECT_NEAR(ticks[0] / power, digit, 1e-9) << max;
        for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_NEAR(ticks[k], (k + 1) * ticks[0], 1e-9 * max) << max;
    }
}

TEST(TaylorFrame, ValuesWithThreeSignificantDigits) {
    const std::vector<std::pair<double, std::string>> cases = {
        {4.8288362942842165, "4.83"}, {3.3e11, "3.30$\\times10^{11}$"}, {4.1e-9, "4.10$\\times10^{-9}$"},
        {0.0123456, "0.0123"},        {123.456, "123"},                 {33000.4, "33000"},
        {9.996, "10.0"},              {0.0, "0"},                       {-2.345, "-2.35"},
        {9.996e11, "1.00$\\times10^{12}$"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(_three_digits(value), text) << value;
}

TEST_F(TaylorTest, ArcsOfEqualCentredDifference) {
    _create_taylor_diagram(diagram_args({stats(0.9, 0.8, "exp1")}));
    ASSERT_EQ(closed.size(), 1u);
    std::vector<int> counts;
    for (const auto& a : last_axes().artists)
        if (a.kind == "line" && a.props["linestyle"] == "--") counts.push_back(a.props["n"].get<int>());
    EXPECT_THAT(counts, ElementsAre(20, 21, 130, 94));
    // each label stands on a point of its arc
    const std::vector<std::pair<std::string, double>> labels = {{"0.30", 0.3}, {"0.80", 0.8}, {"1.3", 1.3}, {"1.8", 1.8}};
    for (const auto& [label, level] : labels) {
        const auto* t = text(label);
        ASSERT_NE(t, nullptr) << label;
        const double x = t->props["x"].get<double>();
        const long index = std::lround(x * 199.0 / kPi);
        EXPECT_NEAR(x, kPi * index / 199.0, 1e-12) << label;
        EXPECT_NEAR(t->props["y"].get<double>(), _crmse_arc(1.0, level, 1.4, 200).at(index), 1e-12) << label;
    }
    EXPECT_DOUBLE_EQ(last_axes().y.lim.second, 1.4);
    ASSERT_EQ(last_axes().y.ticks.size(), 7u);
    EXPECT_NEAR(last_axes().y.ticks.back(), 1.4, 1e-12);
}

TEST_F(TaylorTest, EveryRangeHasARadiusScale) {
    // Standard deviations of thousandths drew no radius label at all (the
    // step rounded up to 0.01, past the outer radius).
    for (double ref : {0.0008, 0.0045, 0.03, 0.7, 40.0, 3e5}) {
        draw({stats(0.9 * ref, 0.8, "exp1")}, ref);
        ASSERT_EQ(closed.size(), 1u) << ref;
        EXPECT_GE(last_axes().y.ticklabels.size(), 3u) << ref;
    }
}

TEST_F(TaylorTest, LargeStandardDeviationsShareAPowerOfTen) {
    // Standard deviations of order 1e11 (and 1e-9): the radius labels and
    // the arcs' labels are written in units of the power of ten, which
    // stands once at the outer end of the radius labels, as on the scatter
    // charts (where exactly: LabelsStandWhereTheyBelongClearOfMarkersAndOfEachOther).
    struct Case {
        double scale;
        std::string multiplier;
    };
    for (const Case& c : {Case{1e11, "$\\times10^{11}$"}, Case{1e-9, "$\\times10^{-9}$"}}) {
        closed.clear();
        auto a = diagram_args({stats(2.9 * c.scale, 0.8, "exp1"), stats(4.1 * c.scale, 0.6, "exp2")}, 3.3 * c.scale);
        a.plot_file_base = (dir / "out" / (c.scale > 1 ? "large" : "small")).string();
        _create_taylor_diagram(a);
        ASSERT_EQ(closed.size(), 1u);
        const auto& y = last_axes().y;
        EXPECT_THAT(y.ticklabels, ElementsAre("1", "2", "3", "4", "5")) << c.multiplier;
        ASSERT_EQ(y.ticks.size(), 5u);
        EXPECT_DOUBLE_EQ(y.ticks[1], 2 * c.scale);
        const auto* multiplier = text(c.multiplier);
        ASSERT_NE(multiplier, nullptr) << c.multiplier;
        // The arcs at 0.3, 0.8, 1.3 and 1.8 times the reference's 3.3, in
        // the same power of ten, which their title names.
        for (const char* label : {"0.99", "2.6", "4.3", "5.9"}) EXPECT_NE(text(label), nullptr) << label;
        EXPECT_NE(text("Centered RMSE (" + c.multiplier + ")"), nullptr) << c.multiplier;
        // The legend's value with three significant digits and the power of ten.
        EXPECT_EQ(last_axes().legend->labels.at(0), "OBS STD=3.30" + c.multiplier);
    }
    // Ordinary values keep their numbers in full and get no multiplier.
    closed.clear();
    _create_taylor_diagram(diagram_args({stats(29000, 0.8, "exp1")}, 33000));
    // 30000 lies on the reference arc (33000) and is left out
    EXPECT_THAT(last_axes().y.ticks, ElementsAre(10000, 20000, 30000, 40000));
    EXPECT_THAT(last_axes().y.ticklabels, ElementsAre("10000", "20000", "", "40000"));
    for (const auto* t : texts()) EXPECT_EQ(t->props["text"].get<std::string>().find("times"), std::string::npos);
    EXPECT_NE(text("Centered RMSE"), nullptr);
    EXPECT_EQ(last_axes().legend->labels.at(0), "OBS STD=33000");
}

// Boxes of the record: left, bottom, right, top in figure fractions.
using Box4 = std::array<double, 4>;
Box4 box_of(const Value& v) { return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()}; }
bool touch(const Box4& a, const Box4& b) { return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]; }

TEST_F(TaylorTest, LabelsStandWhereTheyBelongClearOfMarkersAndOfEachOther) {
    // The radius labels run along one direction, away from markers (off
    // 22.5 degrees where markers lie there), off the reference arc and the
    // arcs of equal centred difference, and apart from the angle labels;
    // no label (radius labels, their power of ten, the arcs' labels,
    // "Centered RMSE", the angle labels) touches a marker or another label.
    const double on_ray = std::cos(22.5 * kPi / 180);
    // a marker where "Centered RMSE" stands (0.62 pi, 0.52 of the outer
    // radius 1.4) and one on the label of the arc at 1.3 (its point 141 of
    // 200 angles)
    const double arc_th = kPi * 141 / 199, arc_r = _crmse_arc(1.0, 1.3, 1.4, 200)[141];
    struct Case {
        std::string name;
        double ref;
        std::vector<TaylorStats> stats;
    };
    const std::vector<Case> cases = {
        {"hourly", 1.0, {stats(0.82, 0.62, "exp1"), stats(0.95, 0.55, "exp2")}},
        {"near the reference", 1.0, {stats(1.0, 0.97, "exp1"), stats(0.9, 0.99, "exp2")}},
        {"on the radius labels", 1.0, {stats(0.6, on_ray, "exp1"), stats(0.9, on_ray, "exp2")}},
        {"large values", 3.3e11, {stats(2.9e11, 0.8, "exp1"), stats(4.1e11, 0.6, "exp2")}},
        {"small values", 3.3e-9, {stats(2.9e-9, 0.8, "exp1"), stats(4.1e-9, 0.6, "exp2")}},
        {"under Centered RMSE", 1.0, {stats(0.52 * 1.4, std::cos(0.62 * kPi), "exp1")}},
        {"on an arc label", 1.0, {stats(arc_r, std::cos(arc_th), "exp1")}},
    };
    for (const Case& c : cases) {
        draw(c.stats, c.ref);
        ASSERT_EQ(closed.size(), 1u) << c.name;
        const auto& ax = last_axes();
        EXPECT_EQ(ax.polar["rlabels"], "angle") << c.name;
        // the radius labels on one ray from the centre of the half disc
        const double cx = ax.position[0] + ax.position[2] / 2, cy = ax.position[1];
        ASSERT_FALSE(ax.y.ticklabel_boxes.empty()) << c.name;
        std::vector<double> angles;
        for (const auto& b : ax.y.ticklabel_boxes)
            angles.push_back(std::atan2((b[1] + b[3]) / 2 - cy, (b[0] + b[2]) / 2 - cx) * 180 / kPi);
        for (double d : angles) EXPECT_NEAR(d, angles.front(), 0.5) << c.name;
        if (c.name == "on the radius labels") {
            EXPECT_GT(std::abs(angles.front() - 22.5), 2.0);
        }
        // labels against markers and against each other
        std::vector<std::pair<std::string, Box4>> labels, markers;
        for (std::size_t i = 0; i < ax.y.ticklabel_boxes.size(); ++i)
            labels.emplace_back("radius label " + ax.y.ticklabels[i], ax.y.ticklabel_boxes[i]);
        for (const auto& art : ax.artists) {
            if (art.kind == "text") {
                ASSERT_TRUE(art.props.contains("box")) << c.name;
                labels.emplace_back(art.props["text"].get<std::string>(), box_of(art.props["box"]));
            }
            if (art.props.contains("marker_boxes"))
                for (const auto& b : art.props["marker_boxes"]) markers.emplace_back("marker " + art.label, box_of(b));
        }
        EXPECT_EQ(markers.size(), c.stats.size() + 1) << c.name;
        // no radius label lies on the reference arc or an arc of equal
        // centred difference (the arcs in points, from the frame's place)
        const double w = closed.back().width_in * 72, h = closed.back().height_in * 72;
        const double outer = ax.y.lim.second, radius = ax.position[2] * w / 2;
        std::vector<std::vector<double>> arcs = {std::vector<double>(200, c.ref)};
        for (double level : {0.3, 0.8, 1.3, 1.8}) arcs.push_back(_crmse_arc(c.ref, level * c.ref, outer, 200));
        for (std::size_t i = 0; i < ax.y.ticklabel_boxes.size(); ++i) {
            const Box4& b = ax.y.ticklabel_boxes[i];
            for (std::size_t n = 0; n < arcs.size(); ++n)
                for (std::size_t k = 0; k + 1 < 200; ++k) {
                    if (std::isnan(arcs[n][k]) || std::isnan(arcs[n][k + 1])) continue;
                    for (int j = 0; j <= 20; ++j) {
                        const double th = kPi * (k + j / 20.0) / 199.0;
                        const double r = (arcs[n][k] * (20 - j) + arcs[n][k + 1] * j) / 20.0;
                        const double x = cx * w + radius * r / outer * std::cos(th);
                        const double y = cy * h + radius * r / outer * std::sin(th);
                        ASSERT_FALSE(x > b[0] * w + 0.5 && x < b[2] * w - 0.5 && y > b[1] * h + 0.5 && y < b[3] * h - 0.5)
                            << c.name << ": radius label " << ax.y.ticklabels[i] << " on "
                            << (n == 0 ? "the reference arc" : "an arc of equal centred difference");
                    }
                }
        }
        // nor stands beside an angle label, where the two would read as one
        // number
        for (std::size_t i = 0; i < ax.y.ticklabel_boxes.size(); ++i) {
            const Box4& b = ax.y.ticklabel_boxes[i];
            for (const auto& art : ax.artists) {
                // the arcs' labels (on a white box) and the radius labels'
                // own power of ten are checked elsewhere
                if (art.kind != "text" || art.props.contains("bbox") ||
                    art.props["text"].get<std::string>().starts_with("$\\times10"))
                    continue;
                const Box4 t = box_of(art.props["box"]);
                const double dx = std::max({0.0, t[0] - b[2], b[0] - t[2]}) * w;
                const double dy = std::max({0.0, t[1] - b[3], b[1] - t[3]}) * h;
                EXPECT_GE(std::hypot(dx, dy), 8.0)
                    << c.name << ": radius label " << ax.y.ticklabels[i] << " beside " << art.props["text"];
            }
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            for (const auto& m : markers)
                EXPECT_FALSE(touch(labels[i].second, m.second)) << c.name << ": " << labels[i].first << " on " << m.first;
            for (std::size_t j = i + 1; j < labels.size(); ++j)
                EXPECT_FALSE(touch(labels[i].second, labels[j].second))
                    << c.name << ": " << labels[i].first << " on " << labels[j].first;
        }
    }
}

TEST_F(TaylorTest, ArcLabelsStandApartFromTheRadiusLabels) {
    // No arc's label comes nearer a radius label than a reader needs to
    // tell the two numbers apart (8 points between their boxes, the arc
    // label's white box included, about the height of a radius label),
    // whatever the range of the values and wherever the markers push the
    // radius labels; nor does it touch a marker or another text. Each arc
    // keeps its label where it has room for one.
    constexpr double kApart = 8.0;
    struct Case {
        std::string name;
        double ref;
        std::vector<TaylorStats> stats;
        std::vector<std::string> arc_labels;
    };
    const std::vector<Case> cases = {
        {"sample archive", 4.8288, {stats(4.842, 0.9543, "Base"), stats(3.8505, 0.9117, "Test")},
         {"1.4", "3.9", "6.3", "8.7"}},
        {"thousands, radius labels moved off the markers", 7757.78,
         {stats(7016.0, 0.74796, "a"), stats(11721.74, 0.85114, "b")}, {"2327", "6206", "10085", "13964"}},
        // the arc at 0.3 of the reference, narrower than its label around
        // the reference marker, keeps no label
        {"wide spread", 2.0, {stats(4.5, 0.3, "a"), stats(1.0, 0.9, "b")}, {"1.6", "2.6", "3.6"}},
        {"poor correlations", 12.0, {stats(25.0, 0.2, "a"), stats(5.0, 0.4, "b"), stats(14.0, -0.2, "c")},
         {"9.6", "15.6", "21.6"}},
        {"hundredths", 0.037, {stats(0.03, 0.8, "a"), stats(0.05, 0.7, "b")}, {"0.011", "0.030", "0.048", "0.067"}},
        {"hundreds", 123.0, {stats(150.0, 0.85, "a"), stats(90.0, 0.75, "b")}, {"36.9", "98.4", "160", "221"}},
        {"a power of ten", 3.3e11, {stats(2.9e11, 0.8, "a"), stats(4.1e11, 0.6, "b")}, {"0.99", "2.6", "4.3", "5.9"}},
    };
    for (const Case& c : cases) {
        draw(c.stats, c.ref);
        ASSERT_EQ(closed.size(), 1u) << c.name;
        const double w = closed.back().width_in * 72, h = closed.back().height_in * 72;
        // points between two boxes of the record (0 where they meet)
        auto apart = [&](const Box4& p, const Box4& q) {
            const double dx = std::max({0.0, q[0] - p[2], p[0] - q[2]}) * w;
            const double dy = std::max({0.0, q[1] - p[3], p[1] - q[3]}) * h;
            return std::hypot(dx, dy);
        };
        const auto& ax = last_axes();
        ASSERT_FALSE(ax.y.ticklabel_boxes.empty()) << c.name;
        // the arcs' labels are the texts on a white box
        std::vector<std::pair<std::string, Box4>> arcs, others, markers;
        for (const auto& art : ax.artists) {
            if (art.kind == "text") {
                auto& to = art.props.contains("bbox") ? arcs : others;
                to.emplace_back(art.props["text"].get<std::string>(), box_of(art.props["box"]));
            }
            if (art.props.contains("marker_boxes"))
                for (const auto& b : art.props["marker_boxes"]) markers.emplace_back("marker " + art.label, box_of(b));
        }
        std::vector<std::string> texts;
        for (const auto& [text, box] : arcs) texts.push_back(text);
        EXPECT_EQ(texts, c.arc_labels) << c.name;
        // the radius labels and their power of ten
        std::vector<std::pair<std::string, Box4>> radius;
        for (std::size_t i = 0; i < ax.y.ticklabel_boxes.size(); ++i)
            radius.emplace_back("radius label " + ax.y.ticklabels[i], ax.y.ticklabel_boxes[i]);
        for (const auto& [text, box] : others)
            if (text.starts_with("$\\times10")) radius.emplace_back(text, box);
        for (const auto& [text, box] : arcs) {
            for (const auto& [what, other] : radius)
                EXPECT_GE(apart(box, other), kApart) << c.name << ": arc label " << text << " beside " << what;
            for (const auto& [what, other] : markers)
                EXPECT_FALSE(touch(box, other)) << c.name << ": arc label " << text << " on " << what;
            for (const auto& [what, other] : others)
                EXPECT_FALSE(touch(box, other)) << c.name << ": arc label " << text << " on " << what;
            for (const auto& [what, other] : arcs)
                if (what != text) {
                    EXPECT_FALSE(touch(box, other)) << c.name << ": arc label " << text << " on " << what;
                }
        }
    }
}

TEST_F(TaylorTest, MarkersTitleLegendAndFiles) {
    std::vector<TaylorStats> list;
    for (int i = 0; i < 9; ++i) list.push_back(stats(0.5 + 0.05 * i, 0.5 + 0.05 * i, "e" + std::to_string(i)));
    list[1].correlation = 1.2;
    list[2].correlation = -1.3;
    auto a = diagram_args(list);
    a.save_plot_formats = {"png", "pdf"};
    a.publication_style = true;
    _create_taylor_diagram(a);
    const auto& ax = last_axes();
    auto marker = [&](const std::string& label) -> const plot::ArtistRecord& {
        for (const auto& r : ax.artists)
            if (r.label == label) return r;
        throw std::runtime_error("no " + label);
    };
    EXPECT_EQ(marker("e8").props["color"], "#e41a1c");
    EXPECT_EQ(marker("e8").props["marker"], "o");
    EXPECT_EQ(marker("e1").props["marker"], "s");
    EXPECT_DOUBLE_EQ(marker("e1").props["x_range"][0].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(marker("e2").props["x_range"][0].get<double>(), kPi);
    EXPECT_TRUE(logged(Level::debug, "Plotting e1: theta=0.000, r=5.500e-01, corr=1.200"));
    EXPECT_TRUE(logged(Level::debug, "Plotting e2: theta=3.142, r=6.000e-01, corr=-1.300"));
    EXPECT_EQ(ax.title, "Europe: Surface Taylor Diagram\n(2018-01-01 to 2018-12-31, daily average)");
    ASSERT_TRUE(ax.legend);
    EXPECT_EQ(ax.legend->labels.at(0), "OBS STD=1.00");
    EXPECT_EQ(ax.legend->labels.at(1), "OBS (Reference)");
    EXPECT_EQ(ax.legend->labels.at(2), "e0");
    EXPECT_EQ(ax.legend->labels.size(), 11u);
    EXPECT_EQ(closed.back().texts.at(0).props["text"], "Standard Deviation     O$_3$ [µg m⁻³]");
    ASSERT_EQ(closed.back().files.size(), 2u);
    EXPECT_EQ(closed.back().files[0].path, (dir / "out" / "t_pub.png").string());
    EXPECT_EQ(closed.back().files[1].path, (dir / "out" / "t_pub.pdf").string());
    EXPECT_TRUE(logged(Level::info, "Saved Taylor diagram: " + (dir / "out" / "t_pub.pdf").string()));
    EXPECT_EQ(plot::style_param("font.size"), 12);
}

TEST_F(TaylorTest, DegenerateSeriesStillGiveADiagram) {
    // A constant experiment: no marker, no legend entry, a warning.
    _create_taylor_diagram(diagram_args({stats(0.8, 0.9, "good"), stats(0.0, kNaN, "flat")}));
    EXPECT_TRUE(logged_prefix(Level::warning, "Taylor diagram: flat has no defined correlation"));
    EXPECT_THAT(last_axes().legend->labels, ElementsAre("OBS STD=1.00", "OBS (Reference)", "good"));
    // Nothing has spread: drawn without radial ticks and arcs.
    closed.clear();
    auto a = diagram_args({stats(0.0, kNaN, "flat")}, 0.0);
    a.unit = "";
    a.time_avg = std::nullopt;
    _create_taylor_diagram(a);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(last_axes().y.ticks.empty());
    EXPECT_TRUE(logged_prefix(Level::warning, "Taylor diagram: every standard deviation is 0"));
    EXPECT_EQ(closed.back().texts.at(0).props["text"], "Standard Deviation     O$_3$");
    EXPECT_THAT(last_axes().title, HasSubstr(", average)"));
}

// ---------------------------------------------------------------------------
// The entry

class TaylorEntryTest : public TaylorTest {
protected:
    void SetUp() override {
        TaylorTest::SetUp();
        datasets["exp1"];
        table = Table{{"O3_obs", Column(std::vector<double>{1, kNaN, 2, kNaN, 3, 50})},
                      {"O3_exp1", Column(std::vector<double>{1.5, 2, kNaN, 3, 3.5, 60})},
                      {"O3_exp2", Column(std::vector<double>{kNaN, 1, kNaN, 1, kNaN, 1})},
                      {"lat", Column(std::vector<double>{45, 45, 45, 45, 45, kNaN})},
                      {"lon", Column(std::vector<double>{350, 10, 20, 30, 40, 10})}};
        config = {{"obs_type", "ebas"}, {"unit_to", "ug/m3"}, {"save_plot_format", " png , pdf ,,"}};
    }
    void run(std::vector<std::string> experiments, std::optional<std::string> ref_exp = "OBS",
             bool use_collocation = true, std::optional<std::vector<double>> bounds = std::vector<double>{30, 72, -25, 45}) {
        plot_taylor_experiments({.experiments = std::move(experiments),
                                 .ref_exp = std::move(ref_exp),
                                 .exp_labels = nullptr,
                                 .variable = "O3",
                                 .config = config,
                                 .output_base = (dir / "plots" / "run").string(),
                                 .region = "EU",
                                 .region_bounds = std::move(bounds),
                                 .start_date = day(2018, 1, 1),
                                 .end_date = day(2018, 12, 31),
                                 .time_avg = std::string("daily"),
                                 .datasets_mod_by_exp = &datasets,
                                 .station_timeseries_obs = &table,
                                 .use_collocation = use_collocation,
                                 .debug = true});
    }
    DatasetsByExp datasets;
    Table table;
    Value config;
};

TEST_F(TaylorEntryTest, OneDiagramOfThePairableExperiments) {
    run({"exp1", "", "exp2", "exp3"});
    EXPECT_TRUE(logged(Level::info, "Filtered by region: 5 rows remain (from 6 total)"));
    EXPECT_TRUE(logged(Level::info, "Extracted 5 observation values (including 2 NaNs)"));
    // Rows 1, 3, 5 have observations; exp1 misses row 3.
    EXPECT_TRUE(logged(Level::info, "After joint NaN filtering: 2 valid paired data points for exp1"));
    EXPECT_TRUE(logged(Level::error, "No valid paired data points for exp2 (all contain NaN in obs or model)"));
    EXPECT_TRUE(logged(Level::error, "This suggests the collocated file doesn't have model data for exp3."));
    // The reference is taken over the observations exp1 is paired with (1
    // and 3), not over every observation (1, 2 and 3: 0.8165).
    EXPECT_TRUE(logged(Level::info, "Reference (OBS) standard deviation: 1.0000"));
    // The values are in "unit_to", not in the model's own "kg/kg".
    EXPECT_TRUE(logged(Level::info, "Taylor diagram unit: 'ug/m3' (from variable spec or config)"));
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_EQ(closed[0].files.size(), 2u);
    const std::string png = fs::path(closed[0].files[0].path).filename().string();
    EXPECT_THAT(png, HasSubstr("surface_collocation_taylor_exp1"));
    EXPECT_EQ(fs::path(closed[0].files[1].path).extension(), ".pdf");
    EXPECT_TRUE(logged(Level::debug, "End:   ************************ plot_taylor_experiments ************************"));
}

// Experiments paired with different observations: each marker is measured
// against its own (its standard deviation divided by theirs), the
// reference at 1, and the chart and one log line say so.
TEST_F(TaylorEntryTest, ExperimentsOfDifferentCoverageAreEachNormalisedByTheirOwnObservations) {
    // exp1 pairs rows 1 and 5 (observations 1, 3; values 1.5, 3.5), exp2
    // rows 1, 3 and 5 (observations 1, 2, 3; values 2, 4, 1).
    table.set("O3_exp2", Column(std::vector<double>{2, kNaN, 4, kNaN, 1, 1}));
    run({"exp1", "exp2"});
    EXPECT_TRUE(logged(Level::info,
                       "Taylor diagram: the experiments are paired with different observations (pairs exp1: 2, "
                       "exp2: 3); each experiment's standard deviation and centred RMS difference are divided by "
                       "the standard deviation of its own observations, the reference at 1"));
    EXPECT_TRUE(logged(Level::info, "Reference (OBS) standard deviation: 1.0000 (normalised)"));
    ASSERT_EQ(closed.size(), 1u);
    const auto& ax = closed[0].axes.at(0);
    EXPECT_EQ(ax.y.label, "Normalised Standard Deviation");
    const auto r_of = [&](const std::string& label) {
        for (const auto& a : ax.artists)
            if (a.label == label) return a.props["y_range"][0].get<double>();
        ADD_FAILURE() << label;
        return kNaN;
    };
    EXPECT_DOUBLE_EQ(r_of("exp1"), 1.0);                                   // 1 / 1
    EXPECT_NEAR(r_of("exp2"), std::sqrt(14.0 / 9) / std::sqrt(2.0 / 3), 1e-12);  // 1.2472 / 0.8165
    EXPECT_DOUBLE_EQ(r_of("OBS (Reference)"), 1.0);
    EXPECT_EQ(closed[0].texts.back().props["text"], "Standard deviation / that of the observations paired with each experiment");
}

TEST_F(TaylorEntryTest, ModeGateAndEarlyEnds) {
    for (auto ref : std::vector<std::optional<std::string>>{"obs", "", " OBS", std::nullopt}) {
        logs->clear();
        run({"exp1"}, ref);
        EXPECT_TRUE(logged(Level::warning,
                           "Taylor diagrams currently only support collocation mode (use_collocation=True, "
                           "ref_exp='OBS')"));
        EXPECT_EQ(count_at_least(Level::warning), 1u);
    }
    run({"exp1"}, "OBS", false);
    run({"", ""});
    EXPECT_TRUE(logged(Level::error, "EXIT: No valid experiments provided for Taylor plot"));
    run({"exp1"}, "OBS", true, std::vector<double>{0, 10, 100, 110});
    EXPECT_TRUE(logged(Level::info, "Extracted 0 observation values (including 0 NaNs)"));
    EXPECT_TRUE(logged(Level::error, "EXIT: No observation data after region filtering"));
    EXPECT_THROW(run({"exp1"}, "OBS", true, std::vector<double>{0, 10, 100}), ValueError);
    table = table.drop({"O3_obs"});
    run({"exp1"});
    EXPECT_TRUE(logged(Level::error, "Neither 'O3_obs' nor 'O3' found in observation data"));
    datasets.clear();
    run({"exp1"});
    EXPECT_TRUE(logged(Level::error, "EXIT: No model datasets available for Taylor plots"));
    EXPECT_TRUE(closed.empty());
}

TEST_F(TaylorEntryTest, UnitFromTheVariableString) {
    config["var_spec"] = "O3|go3|O3|ug/m3";
    run({"exp1"});
    EXPECT_TRUE(logged(Level::info, "Taylor diagram unit: 'ug/m3' (from variable spec or config)"));
    EXPECT_EQ(closed.at(0).texts.at(0).props["text"], "Standard Deviation     O$_3$ [µg m⁻³]");
}

TEST_F(TaylorEntryTest, UnitOfTheCollocatedValues) {
    // The unit the collocation converted the values to: the variable
    // string's target, else "unit_to", else the observations' own unit.
    // A null "unit_to" converts nothing: the values keep the units they
    // carry, which no catalogue names, and none is shown.
    struct Case {
        Value config;
        std::string unit;
    };
    for (const Case& c : std::vector<Case>{
             {{{"obs_type", "aqs"}, {"unit_to", "ug/m3"}, {"var_spec", "O3|go3|O3|ppb"}}, "ppb"},
             {{{"obs_type", "aqs"}, {"unit_to", "ug/m3"}}, "ug/m3"},
             {{{"obs_type", "aqs"}}, "ppb"},
             {Value::object(), "ug/m3"},  // observation type "ebas"
             {{{"obs_type", "aqs"}, {"unit_to", nullptr}}, ""},
             {{{"obs_type", "aqs"}, {"unit_to", "n/a"}}, ""},
         }) {
        config = c.config;
        logs->clear();
        run({"exp1"});
        EXPECT_TRUE(logged(Level::info, "Taylor diagram unit: '" + c.unit + "' (from variable spec or config)"))
            << py_repr(c.config);
    }
}

TEST_F(TaylorEntryTest, RegionBoxes) {
    struct Case {
        std::optional<std::vector<double>> box;
        std::string line;  // "" when nothing is filtered
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, ""},
                                           {std::vector<double>{-90, 90, -180, 180}, ""},
                                           {std::vector<double>{-80, 90, 0, 340}, ""},
                                           {std::vector<double>{-80, 89, 0, 340}, "Filtered by region: 4 rows remain (from 6 total)"},
                                           {std::vector<double>{30, 72, 10, 40}, "Filtered by region: 4 rows remain (from 6 total)"}}) {
        logs->clear();
        run({"exp1"}, "OBS", true, c.box);
        bool filtered = false;
        for (const auto& m : logs->messages()) filtered |= m.rfind("Filtered by region", 0) == 0;
        if (c.line.empty()) EXPECT_FALSE(filtered);
        else EXPECT_TRUE(logged(Level::info, c.line)) << c.line;
    }
    // Without a lat column nothing is filtered.
    logs->clear();
    table = table.drop({"lat"});
    run({"exp1"});
    EXPECT_TRUE(logged(Level::info, "Extracted 6 observation values (including 2 NaNs)"));
}

TEST_F(TaylorEntryTest, ModuleExtraction) {
    Dataset ds;
    ds.set_coord("lat", Variable("lat", std::vector<double>{45}));
    ds.set_coord("lon", Variable("lon", std::vector<double>{0, 340, 350, 355, 359}));
    ds.set_data_var("O3", Variable(std::vector<std::string>{"lat", "lon"}, std::vector<std::size_t>{1, 5},
                                   std::vector<double>{1, 2, 3, 4, 5}));
    DatasetsByExp by_exp;
    by_exp["exp1"][{day(2018, 1, 1), "model.nc"}] = ds;
    auto out = _extract_experiment_data({&by_exp, "exp1", "O3", false, std::vector<double>{30, 60, -20, -5}});
    ASSERT_TRUE(out);
    EXPECT_THAT(*out, ElementsAre(2, 3, 4));
    EXPECT_TRUE(logged(Level::info, "[exp1] Converting lon bounds from [-20, -5] to [340, 355] (data is 0-360)"));
    // A box across the zero meridian wraps.
    out = _extract_experiment_data({&by_exp, "exp1", "O3", false, std::vector<double>{30, 60, -10, 5}});
    EXPECT_THAT(*out, ElementsAre(1, 3, 4, 5));
    EXPECT_FALSE(_extract_experiment_data({&by_exp, "exp1", "O3", false, std::vector<double>{1, 2, 3}}));
    EXPECT_TRUE(logged_prefix(Level::error, "Error extracting data for exp1: "));

    auto obs = _extract_observation_data(&table, "O3", std::nullopt);
    ASSERT_TRUE(obs);
    EXPECT_EQ(obs->size(), 6u);
    EXPECT_TRUE(logged(Level::info, "Extracted 6 observation values (including 2 NaNs)"));
    EXPECT_FALSE(_extract_observation_data(&table, "O3", std::vector<double>{0, 10, 0, 10}));
    EXPECT_TRUE(logged(Level::warning, "No observation values for O3_obs"));
}

}  // namespace
