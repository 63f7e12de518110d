#include "zem/charts/taylor_charts.hpp"

#include "zem/stats/skill_stats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zem/base/errors.hpp"
#include "zem/base/log.hpp"
#include "zem/base/text.hpp"
#include "zem/charts/chart_data.hpp"
#include "zem/charts/chart_style.hpp"
#include "zem/data/stats.hpp"
#include "zem/charts/map_plots.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/record.hpp"
#include "zem/plot/style.hpp"
#include "zem/plot/text.hpp"
#include "zem/plot/ticks.hpp"
#include "zem/support/style.hpp"

namespace zem::taylor_charts {

using namespace chart_data;

namespace {

constexpr double kPi = std::numbers::pi;

// Correlations of the rays; the heavier ones; the angular grid; the angle labels.
constexpr std::array<double, 12> kCorrelations = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.99};
constexpr std::array<double, 8> kLabelCorrelations = {0.0, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 0.99};
constexpr std::array<double, 12> kThetaTicksCorr = {1.0, 0.9, 0.8, 0.7, 0.5, 0.3, 0.0, -0.3, -0.5, -0.7, -0.9, -1.0};
constexpr std::array<double, 12> kAllLabelCorrelations = {-1.0, -0.9, -0.7, -0.5, -0.3, 0.0,
                                                          0.3,  0.5,  0.7,  0.8,  0.9,  1.0};
// Where along its valid points each arc of equal centred RMS difference is labelled.
constexpr std::array<double, 4> kLabelPositions = {0.15, 0.35, 0.55, 0.75};

struct MarkerStyle {
    const char* color;
    const char* marker;
};
constexpr std::array<MarkerStyle, 8> kMarkerCycle = {{{"#e41a1c", "o"},
                                                      {"#377eb8", "s"},
                                                      {"#4daf4a", "^"},
                                                      {"#984ea3", "v"},
                                                      {"#ff7f00", "D"},
                                                      {"#ffff33", "p"},
                                                      {"#a65628", "*"},
                                                      {"#f781bf", "h"}}};

bool blank(const std::string& s) { return py_strip(s).empty(); }

}  // namespace

// ---------------------------------------------------------------------------
// Statistics

std::optional<TaylorStats> _calculate_taylor_statistics(const std::vector<double>& ref_data,
                                                        const std::vector<double>& exp_data,
                                                        const std::string& exp_name, bool debug) {
    try {
        if (ref_data.size() != exp_data.size()) {
            log::error("CRITICAL ERROR: Data arrays have different lengths: ref={}, exp={}", ref_data.size(),
                       exp_data.size());
            throw ValueError(fmt::format("Data length mismatch in collocation mode: ref={}, exp={}", ref_data.size(),
                                         exp_data.size()));
        }
        const double std_ref = data::stats::std_pop(ref_data);
        const double std_exp = data::stats::std_pop(exp_data);
        const double mean_ref = data::stats::mean(ref_data);
        const double mean_exp = data::stats::mean(exp_data);
        const double correlation =
            ref_data.size() >= 2 ? data::stats::pearson_r(ref_data, exp_data) : std::numeric_limits<double>::quiet_NaN();
        double sq = 0;
        for (std::size_t i = 0; i < ref_data.size(); ++i) {
            const double d = (exp_data[i] - mean_exp) - (ref_data[i] - mean_ref);
            sq += d * d;
        }
        const double crmse = std::sqrt(sq / static_cast<double>(ref_data.size()));
        const double bias = mean_exp - mean_ref;
        TaylorStats s{.std = std_exp,
                      .correlation = correlation,
                      .crmse = crmse,
                      .bias = bias,
                      .ref_std = std_ref,
                      .n_points = static_cast<std::int64_t>(ref_data.size()),
                      .label = {}};  // the driver adds the experiment's label
        log::info(
            "[{}] Taylor statistics: N={}, Corr={:.4f}, R2={:.4f}, STD_ref={:.4f}, STD_exp={:.4f}, Bias={:.4f}, "
            "CRMSE={:.4f}",
            exp_name, s.n_points, correlation, correlation * correlation, std_ref, std_exp, bias, crmse);
        return s;
    } catch (const std::exception& e) {
        log::error("Error calculating Taylor statistics for {}: {}", exp_name, e.what());
        if (debug) log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Drawing

std::vector<double> _radial_ticks(double plot_max_std) {
    if (!(plot_max_std > 0) || !std::isfinite(plot_max_std)) return {};
    // Steps of 1, 2 or 5 times a power of ten; of those, the one that puts
    // nearest five ticks on the radius (three to seven: each step is at
    // most 2.5 times the next smaller one), the larger step on a tie.
    struct Step {
        int digit;
        int power;
        double value() const { return power >= 0 ? digit * std::pow(10.0, power) : digit / std::pow(10.0, -power); }
    };
    auto count = [&](const Step& s) { return static_cast<int>(std::floor(plot_max_std / s.value() * (1 + 1e-12))); };
    const int top = static_cast<int>(std::floor(std::log10(plot_max_std)));
    std::optional<Step> best;
    for (int power = top - 2; power <= top; ++power)
        for (int digit : {1, 2, 5}) {
            const Step s{digit, power};
            if (!best || std::abs(count(s) - 5) <= std::abs(count(*best) - 5)) best = s;
        }
    std::vector<double> ticks;
    for (int k = 1; k <= count(*best); ++k)
        ticks.push_back(best->power >= 0 ? k * best->digit * std::pow(10.0, best->power)
                                         : k * best->digit / std::pow(10.0, -best->power));
    return ticks;
}

std::string _three_digits(double value) {
    if (!std::isfinite(value)) return py_str(value);
    if (value == 0) return "0";
    const int power = static_cast<int>(std::floor(std::log10(std::abs(value))));
    if (power >= 5 || power < -3) {
        // the mantissa rounded may reach 10: 9.996e11 reads 1.00 x 10^12
        double mantissa = value / std::pow(10.0, power);
        int shown_power = power;
        if (std::abs(std::round(mantissa * 100) / 100) >= 10) {
            mantissa /= 10;
            ++shown_power;
        }
        return fmt::format("{:.2f}$\\times10^{{{}}}$", mantissa, shown_power);
    }
    int decimals = std::max(0, 2 - power);
    // 9.996 rounds to 10.0, not 10.00
    if (std::abs(std::round(value * std::pow(10.0, decimals))) >= std::pow(10.0, power + 1 + decimals))
        decimals = std::max(0, decimals - 1);
    return fmt::format("{:.{}f}", value, decimals);
}

int _radial_exponent(double plot_max_std) {
    if (!(plot_max_std > 0) || !std::isfinite(plot_max_std)) return 0;
    if (plot_max_std >= 1e5 || plot_max_std < 1e-3) return static_cast<int>(std::floor(std::log10(plot_max_std)));
    return 0;
}

std::vector<double> _crmse_arc(double ref_std, double level, double plot_max_std, std::size_t n_angles) {
    std::vector<double> out(n_angles, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n_angles; ++i) {
        const double theta = kPi * static_cast<double>(i) / static_cast<double>(n_angles - 1);
        const double b = -2 * ref_std * std::cos(theta);
        const double c = ref_std * ref_std - level * level;
        const double d = b * b - 4 * c;
        if (d < 0) continue;
        const double s = (-b + std::sqrt(d)) / 2;
        if (s >= 0 && s <= plot_max_std) out[i] = s;
    }
    return out;
}

namespace {

// An arc of equal centred RMS difference that gets a label: its valid
// points in angle order, the one the label belongs at and the text.
struct ArcLabel {
    std::vector<double> th, r;
    std::size_t at = 0;
    std::string text;
};

// A line drawn on the disc (angles and radii) that the radius labels keep off.
struct DiscLine {
    std::vector<double> th, r;
};

struct place_labels_args {
    double outer;         // the diagram's outer radius
    double plot_max_std;  // the same, as the Centred RMSE label's position is given
    int exponent;         // the power of ten of the radius labels (0: none written)
    const std::vector<ArcLabel>& arcs;
    const std::vector<DiscLine>& lines;  // the arcs of equal centred difference
    double ref_std;                      // the radius of the reference arc
    bool scaled;          // whether the radius has a scale (else only the title of the angles)
};

// Points kept between a label and what it must not touch.
constexpr double kLabelGap = 1.5;
// The same for an arc's label (its white box): more, so that the arc's
// number and a label or marker beside it read apart, and about a radius
// label's height from the radius labels and their power of ten, which
// cross the arcs: a number on an arc beside one on the radius would read
// as one label.
constexpr double kArcLabelGap = 4.0;
constexpr double kArcRadiusGap = 10.0;
// The same for a radius label and the texts drawn before it (the angle
// labels): a radius number beside a correlation number reads as one.
constexpr double kRadiusTextGap = 10.0;

bool overlap(const plot::Box& a, const plot::Box& b, double gap) {
    return a.x0 < b.x1 + gap && b.x0 < a.x1 + gap && a.y0 < b.y1 + gap && b.y0 < a.y1 + gap;
}

// How many of `boxes` come nearer one of `taken` than `gap` points.
int collisions(const std::vector<plot::Box>& boxes, const std::vector<plot::Box>& taken, double gap = kLabelGap) {
    int n = 0;
    for (const auto& b : boxes)
        n += std::any_of(taken.begin(), taken.end(), [&](const plot::Box& t) { return overlap(b, t, gap); });
    return n;
}

plot::TextStyle arc_label_style(double size) {
    plot::TextStyle st;
    st.size = size;
    st.ha = "center";
    st.va = "center";
    return st;
}

// Places the labels whose place depends on where the markers fell or on
// the disc's size, clear of the markers and of each other: "Correlation
// Coefficient" above the angle labels, the radius labels along 22.5
// degrees (or the nearest direction where they touch no marker and leave
// the arcs' labels room), the power of ten they share at their outer end,
// each arc's label at its point of the arc (or the nearest point along it
// that keeps a wider gap from every other label; none where the arc has no
// such point) and "Centered RMSE" at its place in the upper left quarter
// (or the nearest free one).
void place_labels(plot::Figure& fig, plot::Axes& ax, const place_labels_args& a) {
    plot::FigureRecord rec = fig.record();
    const double page_w = rec.width_in * 72, page_h = rec.height_in * 72;
    // boxes of the record (figure fractions) in points from the top left
    auto page_box = [&](const Value& v) {
        return plot::Box{v[0].get<double>() * page_w, (1 - v[3].get<double>()) * page_h, v[2].get<double>() * page_w,
                         (1 - v[1].get<double>()) * page_h};
    };

    // "Correlation Coefficient" above the "0.0" label: at 1.2 of the radius,
    // or higher on a small disc (a wide legend beside it), where the gap
    // between the two in points is less than the texts' heights. It goes
    // first: standing out above the frame, it may take room from the disc,
    // whose final size places the other labels.
    {
        const auto& pos = rec.axes.at(0).position;
        const double R = pos[2] * page_w / 2, cy = (1 - pos[1]) * page_h;
        plot::TextStyle st;
        st.size = 13;
        st.bold = true;
        st.ha = "center";
        st.va = "center";
        const double half = plot::TextBlock("Correlation Coefficient", st).box_at(0, 0).height() / 2;
        double r = 1.2;
        for (const auto& art : rec.axes[0].artists)
            if (art.kind == "text" && art.props["text"] == "0.0" && art.props.contains("box")) {
                // its top, with a margin for the disc shrinking a little more
                const double top = page_box(art.props["box"]).y0;
                r = std::max(r, (cy - (top - 2 * kLabelGap - half)) / (0.97 * R));
            }
        ax.text(kPi / 2, r * a.outer, "Correlation Coefficient",
                plot::text_args{.ha = "center", .va = "center", .fontsize = 13, .weight = "bold", .color = "#202020"});
        rec = fig.record();
    }
    if (!a.scaled) return;
    const auto& pos = rec.axes.at(0).position;
    const double R = pos[2] * page_w / 2, cx = (pos[0] + pos[2] / 2) * page_w, cy = (1 - pos[1]) * page_h;
    auto at = [&](double th, double r) {
        return std::array<double, 2>{cx + R * r / a.outer * std::cos(th), cy - R * r / a.outer * std::sin(th)};
    };
    auto to_figure = [&](std::array<double, 2> p) { return std::array<double, 2>{p[0] / page_w, 1 - p[1] / page_h}; };

    // What every label keeps clear of: the markers and the texts drawn so
    // far (the angle labels, the axis text).
    std::vector<plot::Box> taken, markers, texts;
    for (const auto& art : rec.axes[0].artists) {
        if (art.props.contains("marker_boxes"))
            for (const auto& b : art.props["marker_boxes"]) markers.push_back(page_box(b));
        if (art.kind == "text" && art.props.contains("box")) texts.push_back(page_box(art.props["box"]));
    }
    taken = markers;
    taken.insert(taken.end(), texts.begin(), texts.end());
    // The radius labels against the markers and the texts; and how many of
    // them a line of the disc runs through.
    auto radius_collisions = [&](const std::vector<plot::Box>& ticks) {
        int n = 0;
        for (const auto& b : ticks)
            n += collisions({b}, markers) > 0 || collisions({b}, texts, kRadiusTextGap) > 0;
        return n;
    };
    auto on_a_line = [&](const plot::Box& b) {
        for (const DiscLine& line : a.lines)
            for (std::size_t k = 0; k + 1 < line.th.size(); ++k) {
                const auto p = at(line.th[k], line.r[k]), q = at(line.th[k + 1], line.r[k + 1]);
                // points at most half a point apart along the segment
                const int steps = 1 + static_cast<int>(std::hypot(q[0] - p[0], q[1] - p[1]) * 2);
                for (int j = 0; j <= steps; ++j) {
                    const double x = p[0] + (q[0] - p[0]) * j / steps, y = p[1] + (q[1] - p[1]) * j / steps;
                    if (x > b.x0 - 1 && x < b.x1 + 1 && y > b.y0 - 1 && y < b.y1 + 1) return true;
                }
            }
        return false;
    };
    auto crossings = [&](const std::vector<plot::Box>& ticks) {
        return static_cast<int>(std::count_if(ticks.begin(), ticks.end(), on_a_line));
    };

    // The power of ten and the arcs' labels, planned for the radius labels'
    // boxes `ticks` (at the values `values`) before anything is drawn, as
    // where the radius labels stand decides how much room the arcs' labels
    // find.
    struct Spot {
        std::array<double, 2> p;
        const char* ha;
        const char* va;
    };
    struct Plan {
        std::optional<Spot> exponent;
        std::vector<std::optional<std::size_t>> arc_points;  // each arc's point that carries its label (none: no room)
        int unplaced = 0;                                   // the arcs whose label has no room
        std::vector<plot::Box> taken;                       // what the labels after these keep clear of
    };
    const std::string exponent_text = fmt::format("$\\times10^{{{}}}$", a.exponent);
    const double exponent_size = plot::style_font_size("ytick.labelsize");
    constexpr double kArcLabelSize = 9, kArcLabelPad = 0.3;
    auto arc_label_box = [&](const plot::TextBlock& block, const ArcLabel& arc, std::size_t k) {
        const auto p = at(arc.th[k], arc.r[k]);
        plot::Box b = block.box_at(p[0], p[1]);
        const double pad = kArcLabelPad * kArcLabelSize;
        return plot::Box{b.x0 - pad, b.y0 - pad, b.x1 + pad, b.y1 + pad};
    };
    auto plan_labels = [&](const std::vector<double>& values, const std::vector<plot::Box>& ticks) {
        Plan plan;
        plan.taken = taken;
        plan.taken.insert(plan.taken.end(), ticks.begin(), ticks.end());
        std::vector<plot::Box> radius = ticks;  // the radius labels and their power of ten
        // The power of ten: where the next radius label would stand, else
        // above the outermost one, else beside it, else between the centre
        // and the first one (inside the frame, where it takes no room from
        // the disc).
        if (a.exponent != 0) {
            std::vector<Spot> spots;
            if (!values.empty() && !ticks.empty()) {
                const double step = values.size() > 1 ? values[1] - values[0] : values[0];
                const double angle = std::atan2(cy - (ticks.back().y0 + ticks.back().y1) / 2,
                                                (ticks.back().x0 + ticks.back().x1) / 2 - cx);
                if (values.back() + step <= a.outer)
                    spots.push_back({at(angle, values.back() + step), "center", "center"});
                spots.push_back({{(ticks.back().x0 + ticks.back().x1) / 2, ticks.back().y0 - 2}, "center", "bottom"});
                spots.push_back({{ticks.back().x1 + 3, (ticks.back().y0 + ticks.back().y1) / 2}, "left", "center"});
                spots.push_back({at(angle, values.front() / 2), "center", "center"});
            } else {
                spots.push_back({at(kPi / 4, a.outer / 2), "center", "center"});
            }
            plan.exponent = spots.front();
            for (const Spot& sp : spots) {
                plot::TextStyle st;
                st.size = exponent_size;
                st.ha = sp.ha;
                st.va = sp.va;
                const plot::Box b = plot::TextBlock(exponent_text, st).box_at(sp.p[0], sp.p[1]);
                if (collisions({b}, plan.taken) == 0) {
                    plan.exponent = sp;
                    plan.taken.push_back(b);
                    radius.push_back(b);
                    break;
                }
            }
        }
        // The arcs' labels: at their point of the arc, else the nearest
        // point along it where the label keeps its gaps from every label
        // and marker; an arc without such a point (a small arc around the
        // reference marker) keeps no label rather than one laid over a
        // marker or beside another number.
        for (const ArcLabel& arc : a.arcs) {
            const plot::TextBlock block(arc.text, arc_label_style(kArcLabelSize));
            std::optional<std::size_t> chosen;
            const std::size_t n = arc.th.size();
            for (std::size_t d = 0; d < n && !chosen; ++d)
                for (std::size_t j : {arc.at + d, arc.at - d})  // the second wraps past 0 when d > at
                    if (j < n && collisions({arc_label_box(block, arc, j)}, plan.taken, kArcLabelGap) == 0 &&
                        collisions({arc_label_box(block, arc, j)}, radius, kArcRadiusGap) == 0) {
                        chosen = j;
                        break;
                    }
            plan.arc_points.push_back(chosen);
            if (chosen) plan.taken.push_back(arc_label_box(block, arc, *chosen));
            else ++plan.unplaced;
        }
        return plan;
    };

    // Radius labels: along 22.5 degrees, else along the first direction
    // where they touch the fewest markers and texts, of those where the
    // fewest lie on a line of the disc and, of those, where the fewest
    // arcs' labels find no room.
    auto tick_boxes = [&](const plot::FigureRecord& r) {
        std::vector<plot::Box> out;
        for (const auto& b : r.axes.at(0).y.ticklabel_boxes) out.push_back(page_box(Value(b)));
        return out;
    };
    std::vector<plot::Box> ticks = tick_boxes(rec);
    Plan plan = plan_labels(rec.axes[0].y.ticks, ticks);
    constexpr std::tuple<int, int, int> kClear{0, 0, 0};
    if (std::tuple best{radius_collisions(ticks), crossings(ticks), plan.unplaced}; best != kClear) {
        double best_angle = 22.5;
        // the directions nearest 22.5 degrees first, in steps of 7.5, then
        // those between them
        std::vector<double> angles = {30.0, 15.0, 37.5, 45.0, 52.5, 60.0, 67.5, 75.0, 82.5, 7.5};
        for (double angle = 5.0; angle < 88.0; angle += 2.5)
            if (std::fmod(angle, 7.5) != 0) angles.push_back(angle);
        for (double angle : angles) {
            ax.set_rlabel_position(angle);
            plot::FigureRecord r = fig.record();
            std::vector<plot::Box> b = tick_boxes(r);
            const int n = radius_collisions(b);
            if (n > std::get<0>(best)) continue;
            const int crossed = crossings(b);
            if (std::pair{n, crossed} > std::pair{std::get<0>(best), std::get<1>(best)}) continue;
            Plan p = plan_labels(r.axes[0].y.ticks, b);
            if (std::tuple{n, crossed, p.unplaced} < best) {
                best = {n, crossed, p.unplaced};
                best_angle = angle;
                ticks = std::move(b);
                plan = std::move(p);
                if (best == kClear) break;
            }
        }
        ax.set_rlabel_position(best_angle);
    }
    // A radius label that a line still runs through is left out: where the
    // reference arc crosses it (a tick at the observations' standard
    // deviation, which the legend gives; every direction has it there), or
    // an arc of equal centred difference in the direction that has the
    // fewest such labels.
    {
        const plot::FigureRecord r = fig.record();
        const auto& y = r.axes.at(0).y;
        const double ref_radius = R * a.ref_std / a.outer;
        std::vector<std::string> labels = y.ticklabels;
        bool blanked = false;
        for (std::size_t i = 0; i < labels.size() && i < y.ticklabel_boxes.size(); ++i) {
            const plot::Box b = page_box(Value(y.ticklabel_boxes[i]));
            // nearest and farthest points of the box from the centre
            const double nx = std::clamp(cx, b.x0, b.x1) - cx, ny = std::clamp(cy, b.y0, b.y1) - cy;
            const double fx = std::max(std::abs(b.x0 - cx), std::abs(b.x1 - cx));
            const double fy = std::max(std::abs(b.y0 - cy), std::abs(b.y1 - cy));
            const bool on_reference = std::hypot(nx, ny) < ref_radius + 1 && std::hypot(fx, fy) > ref_radius - 1;
            if ((on_reference || on_a_line(b)) && !labels[i].empty()) {
                labels[i].clear();
                blanked = true;
            }
        }
        if (blanked) ax.set_yticks(y.ticks, labels);
    }
    taken = std::move(plan.taken);

    if (plan.exponent) {
        const auto f = to_figure(plan.exponent->p);
        ax.text(f[0], f[1], exponent_text,
                plot::text_args{.coords = plot::Coords::Figure, .ha = plan.exponent->ha, .va = plan.exponent->va,
                                .fontsize = exponent_size, .color = "#202020"});
    }
    for (std::size_t i = 0; i < a.arcs.size(); ++i) {
        const ArcLabel& arc = a.arcs[i];
        if (!plan.arc_points[i]) continue;
        const std::size_t k = *plan.arc_points[i];
        ax.text(arc.th[k], arc.r[k], arc.text,
                plot::text_args{.ha = "center",
                                .va = "center",
                                .fontsize = kArcLabelSize,
                                .color = "#0066cc",
                                .alpha = 0.8,
                                .zorder = 4,
                                .bbox = plot::box_args{.boxstyle = "round",
                                                       .facecolor = "white",
                                                       .edgecolor = "none",
                                                       .alpha = 0.7,
                                                       .linewidth = 0,
                                                       .pad = kArcLabelPad}});
    }

    // "Centered RMSE": at 0.62 pi and 0.52 of the radius, else the nearest
    // free place around it. The arcs' labels are written in units of the
    // radius labels' power of ten, which it names.
    {
        const std::string rmse_text =
            a.exponent == 0 ? std::string("Centered RMSE") : "Centered RMSE (" + exponent_text + ")";
        plot::TextStyle st;
        st.size = 11;
        st.italic = true;
        st.rotation = -35;
        st.ha = "center";
        st.va = "center";
        const plot::TextBlock block(rmse_text, st);
        std::vector<std::array<double, 2>> spots;  // angle / pi, radius / plot_max_std
        for (double dt : {0.0, -0.04, 0.04, -0.08, 0.08, -0.12, 0.12, -0.16, 0.16})
            for (double dr : {0.0, -0.06, 0.06, -0.12, 0.12, -0.18, 0.18}) spots.push_back({0.62 + dt, 0.52 + dr});
        std::stable_sort(spots.begin(), spots.end(), [](const auto& x, const auto& y) {
            return std::abs(x[0] - 0.62) / 0.04 + std::abs(x[1] - 0.52) / 0.06 <
                   std::abs(y[0] - 0.62) / 0.04 + std::abs(y[1] - 0.52) / 0.06;
        });
        std::array<double, 2> chosen = spots.front();
        for (const auto& sp : spots) {
            const auto p = at(sp[0] * kPi, sp[1] * a.plot_max_std);
            if (collisions({block.box_at(p[0], p[1])}, taken) == 0) {
                chosen = sp;
                break;
            }
        }
        ax.text(chosen[0] * kPi, chosen[1] * a.plot_max_std, rmse_text,
                plot::text_args{.ha = "center",
                                .va = "center",
                                .rotation = -35,
                                .fontsize = 11,
                                .style = "italic",
                                .color = "#0066cc",
                                .alpha = 0.7});
    }
}

}  // namespace

void _create_taylor_diagram(const _create_taylor_diagram_args& args) {
    const bool pub = args.publication_style;
    const double ref_std = args.ref_std;

    plot::Figure fig(plot::figure_args{.figsize = std::array<double, 2>{8, 8}});
    if (pub) {
        plot::update_style(Value{{"font.family", "serif"},
                                 {"font.size", 12},
                                 {"axes.labelsize", 14},
                                 {"axes.titlesize", 16},
                                 {"xtick.labelsize", 12},
                                 {"ytick.labelsize", 12},
                                 {"legend.fontsize", 12}});
    }
    plot::Axes& ax = fig.axes(0);
    ax.set_polar(plot::polar_args{.thetamin = 0, .thetamax = 180});

    double max_std = std::isfinite(ref_std) ? ref_std : 0.0;
    for (const auto& s : args.taylor_stats)
        if (std::isfinite(s.std)) max_std = std::max(max_std, s.std);
    const double plot_max_std = 1.4 * max_std;
    // Without any spread there is no radius scale: the frame is drawn on a
    // unit radius, without radial ticks and arcs.
    const bool scaled = plot_max_std > 0 && std::isfinite(plot_max_std);
    if (!scaled)
        log::warning("Taylor diagram: every standard deviation is 0 or not finite; drawn without radial ticks and "
                     "arcs");
    const double outer = scaled ? plot_max_std : 1.0;
    // Radii of 1e5 and more (or below 1e-3) are labelled in units of their
    // power of ten, written once beside the radius axis.
    const int exponent = scaled ? _radial_exponent(plot_max_std) : 0;
    const double unit_of_labels = std::pow(10.0, exponent);

    // Correlation rays.
    for (double c : kCorrelations) {
        const double theta = std::acos(c);
        const bool strong = std::find(kLabelCorrelations.begin(), kLabelCorrelations.end(), c) != kLabelCorrelations.end();
        const std::vector<double> th = {theta, theta}, r = {0.0, outer};
        ax.plot(th, r,
                plot::line_args{.color = "black",
                                .linewidth = strong ? 0.7 : 0.4,
                                .linestyle = "-",
                                .alpha = strong ? 0.4 : 0.25});
    }

    // Reference arc.
    std::vector<ArcLabel> arcs;  // the arcs of equal centred difference that get a label
    std::vector<DiscLine> lines;  // the arcs, which the radius labels keep off
    if (scaled) {
        std::vector<double> th(100), r(100, ref_std);
        for (int i = 0; i < 100; ++i) th[i] = kPi * i / 99.0;
        ax.plot(th, r,
                plot::line_args{.color = "#FF6B35",
                                .linewidth = 3.0,
                                .linestyle = "-",
                                .alpha = 0.8,
                                .label = args.normalised ? std::string("OBS STD=1 (each experiment's own)")
                                                         : "OBS STD=" + _three_digits(ref_std),
                                .zorder = 12});

        // Arcs of equal centred RMS difference; their labels are placed
        // once the frame is laid out (below).
        constexpr std::size_t kAngles = 200;
        for (std::size_t i = 0; i < 4; ++i) {
            const double level = ref_std * (0.3 + 0.5 * static_cast<double>(i));
            const auto vals = _crmse_arc(ref_std, level, plot_max_std, kAngles);
            ArcLabel arc;
            for (std::size_t k = 0; k < kAngles; ++k)
                if (!std::isnan(vals[k])) {
                    arc.th.push_back(kPi * static_cast<double>(k) / static_cast<double>(kAngles - 1));
                    arc.r.push_back(vals[k]);
                }
            if (arc.th.empty()) continue;
            lines.push_back({arc.th, arc.r});
            ax.plot(arc.th, arc.r,
                    plot::line_args{.color = "blue", .linewidth = 0.9, .linestyle = "--", .alpha = 0.5, .zorder = 1});
            if (arc.th.size() > 10 && i < kLabelPositions.size()) {
                arc.at = static_cast<std::size_t>(kLabelPositions[i] * static_cast<double>(arc.th.size()));
                // in fixed point, as the radius labels: two significant
                // digits, at least one decimal below 100
                const double shown = level / unit_of_labels;
                const int digits = static_cast<int>(std::floor(std::log10(shown)));
                arc.text = fmt::format("{:.{}f}", shown, std::max(digits < 2 ? 1 : 0, 1 - digits));
                arcs.push_back(std::move(arc));
            }
        }
    }

    // Reference point and experiment markers.
    if (std::isfinite(ref_std)) {
        const std::vector<double> th = {0.0}, r = {ref_std};
        ax.plot(th, r,
                plot::line_args{.linestyle = "none",
                                .marker = "o",
                                .markersize = 14,
                                .markerfacecolor = "white",
                                .markeredgecolor = "black",
                                .markeredgewidth = 1.5,
                                .label = "OBS (Reference)",
                                .zorder = 15});
    }
    for (std::size_t i = 0; i < args.taylor_stats.size(); ++i) {
        const auto& s = args.taylor_stats[i];
        if (std::isnan(s.correlation) || !std::isfinite(s.std)) {
            log::warning("Taylor diagram: {} has no defined correlation (constant values); it gets no marker",
                         s.label);
            continue;
        }
        const double theta = std::acos(std::clamp(s.correlation, -1.0, 1.0));
        const auto& style = kMarkerCycle[i % kMarkerCycle.size()];
        const std::vector<double> th = {theta}, r = {s.std};
        ax.plot(th, r,
                plot::line_args{.color = style.color,
                                .marker = style.marker,
                                .markersize = 12,
                                .markerfacecolor = style.color,
                                .markeredgecolor = "black",
                                .markeredgewidth = 1.0,
                                .label = s.label,
                                .zorder = 15});
        if (args.debug)
            log::debug("Plotting {}: theta={:.3f}, r={:.3e}, corr={:.3f}", s.label, theta, s.std, s.correlation);
    }

    // Frame.
    ax.set_ylim(0.0, outer);
    ax.grid(true, plot::grid_args{.color = "gray", .linestyle = "--", .linewidth = 0.7, .alpha = 0.5});
    if (scaled && exponent == 0) {
        ax.set_yticks(_radial_ticks(plot_max_std));
    } else if (scaled) {
        std::vector<double> ticks = _radial_ticks(plot_max_std / unit_of_labels);
        int decimals = 0;
        for (double t : ticks) {
            while (decimals < 6 && std::abs(t * std::pow(10.0, decimals) - std::round(t * std::pow(10.0, decimals))) >= 1e-6)
                ++decimals;
        }
        std::vector<std::string> labels;
        for (double& t : ticks) {
            labels.push_back(plot::format_tick_number(t, decimals, plot::style_bool("axes.unicode_minus")));
            t *= unit_of_labels;
        }
        ax.set_yticks(std::move(ticks), std::move(labels));
    } else {
        ax.set_yticks({}, {});
    }
    ax.set_rlabel_position(22.5);
    std::vector<double> degrees;
    for (double c : kThetaTicksCorr) degrees.push_back(std::acos(c) * 180 / kPi);
    ax.set_thetagrids(degrees, std::vector<std::string>(degrees.size(), ""));
    for (double c : kAllLabelCorrelations)
        ax.text(std::acos(c), 1.08 * outer, fmt::format("{:.1f}", c),
                plot::text_args{.ha = "center", .va = "bottom", .fontsize = 11, .color = "#202020"});
    ax.set_ylabel(args.normalised ? "Normalised Standard Deviation" : "Standard Deviation",
                  plot::label_args{.fontsize = 14, .labelpad = 35.0, .weight = "bold", .color = "#202020"});
    // Title, legend, unit label.
    const std::string var_formatted = map_plots::format_variable_name(args.variable);
    const std::string unit_formatted = args.unit.empty() ? std::string() : map_plots::format_unit_scientific(args.unit);
    const std::string region_label = style::get_readable_region_name(args.region);
    const std::string date_str = period_text(args.start_date, args.end_date);
    const std::string time_label = average_text(args.time_avg);
    const std::string plot_type_label = args.use_burden ? "Burden" : "Surface";
    const std::string title =
        region_label + ": " + plot_type_label + " Taylor Diagram\n(" + date_str + ", " + time_label + ")";
    ax.set_title(title, plot::title_args{.fontsize = 16, .pad = 30.0, .weight = "bold", .family = "serif"});
    // The legend sits beside the half disc's upper right corner, past the
    // "1.0" label, where it hides neither markers nor angle labels.
    ax.legend(plot::legend_args{.loc = "upper left",
                                .bbox_to_anchor = std::pair{1.1, 1.0},
                                .fontsize = 11,
                                .framealpha = 0.95,
                                .edgecolor = "gray",
                                .fancybox = true,
                                .shadow = true});
    place_labels(fig, ax, {.outer = outer, .plot_max_std = plot_max_std, .exponent = exponent, .arcs = arcs,
                           .lines = lines, .ref_std = ref_std, .scaled = scaled});
    const std::string var_unit_label =
        unit_formatted.empty() ? var_formatted : var_formatted + " [" + unit_formatted + "]";
    // Below the radius tick labels of the disc's diameter.
    const auto frame = fig.record().axes.at(0).position;
    // Normalised, each experiment's values are measured against the
    // observations it is paired with, not against one set of observations.
    const std::string radius_text =
        args.normalised ? "Standard deviation / that of the observations paired with each experiment"
                        : "Standard Deviation     " + var_unit_label;
    fig.text(0.5, frame[1] - 0.075, radius_text,
             plot::text_args{.ha = "center", .va = "bottom", .fontsize = 13, .color = "#202020"});

    if (!args.save_plot_formats.empty()) make_parent_folder(args.plot_file_base);
    for (const auto& fmt_name : args.save_plot_formats) {
        const std::string output_file = args.plot_file_base + (pub ? "_pub." : ".") + fmt_name;
        plot::save_args save{.bbox_tight = true};
        if (auto dpi = style::get_plot_dpi(args.config, fmt_name)) save.dpi = *dpi;
        fig.save(output_file, save);
        log::info("Saved Taylor diagram: {}", output_file);
    }
}

// ---------------------------------------------------------------------------
// The entry

void plot_taylor_experiments(const plot_taylor_experiments_args& args) {
    const chart_style::ChartTheme theme;
    const Value& config = args.config;
    const bool debug = args.debug;
    const std::string& variable = args.variable;

    log::info("=== START plot_taylor_experiments ===");
    log::info("Experiments: {}, ref_exp: {}, use_collocation: {}", py_repr(args.experiments),
              args.ref_exp ? *args.ref_exp : std::string("None"), bool_text(args.use_collocation));
    log::info("Variable: {}, region: {}, use_burden: {}", variable, args.region, bool_text(args.use_burden));
    const std::string var_spec = config_nonempty(config) ? config_text(config, "var_spec", variable) : variable;
    log::frame_start(debug, "plot_taylor_experiments");

    if (!args.use_collocation || !args.ref_exp || *args.ref_exp != "OBS") {
        log::warning("Taylor diagrams currently only support collocation mode (use_collocation=True, ref_exp='OBS')");
        return;
    }
    const Table* table = args.station_timeseries_obs;
    if (table)
        style::validate_collocation_units({.station_data = *table,
                                           .config = &config,
                                           .variable = variable,
                                           .experiments = args.experiments,
                                           .context = "Taylor diagram",
                                           .debug = debug});

    const std::vector<std::string> experiments = drop_empty_experiments(args.experiments, "Taylor plot");
    if (experiments.empty()) {
        log::error("EXIT: No valid experiments provided for Taylor plot");
        return;
    }

    const bool publication_style = config_flag(config, "publication_style");
    const std::vector<std::string> save_plot_formats = chart_data::save_plot_formats(config);

    if (!args.datasets_mod_by_exp || args.datasets_mod_by_exp->empty()) {
        log::error("EXIT: No model datasets available for Taylor plots");
        return;
    }
    log::info("Filtering collocated data by region bounds");
    if (!table) {
        log::error("EXIT: No observation data available for Taylor plots");
        return;
    }

    // Region filter of the collocated rows: the rows kept, whose values are
    // read from the table (a filtered copy of a large table would cost as
    // much memory again).
    std::optional<std::vector<bool>> in_region;
    if (const auto box = region_filter(*table, args.region_bounds)) {
        in_region = rows_in_box(*table, *box);
        log::info("Filtered by region: {} rows remain (from {} total)",
                  std::count(in_region->begin(), in_region->end(), true), table->num_rows());
    }
    const std::vector<bool>* rows = in_region ? &*in_region : nullptr;

    // Observations.
    log::info("Extracting observation data for Taylor diagram");
    const auto obs_column = observation_column(*table, variable);
    if (!obs_column) return;
    const std::vector<double> ref_data = column_values((*table)[*obs_column], rows);
    log::info("Extracted {} observation values (including {} NaNs)", ref_data.size(), count_nan(ref_data));
    if (ref_data.empty()) {
        log::error("EXIT: No observation data after region filtering");
        return;
    }

    // Unit: the one the collocation gave the table's values; when that
    // names none, the model crosswalk, "unit_to", the observation crosswalk.
    std::optional<std::string> model_name;
    if (config_nonempty(config)) model_name = get_opt_string(config, "model");
    const std::string obs_type_for_unit =
        config_nonempty(config) ? config_text(config, "obs_type", "ebas") : "ebas";
    std::string unit = chart_data::collocated_unit(
        {.config = config, .var_spec = var_spec, .region = args.region, .obs_type = obs_type_for_unit,
         .model_name = model_name});
    // Without a conversion ("n/a") the values keep the units they carry,
    // which no catalogue names: no unit is shown, as on the scatter chart.
    const bool as_read = has_key(config, "unit_to") && style::no_unit_conversion(config["unit_to"]);
    if (blank(unit) && !as_read) {
        Value mod_mapping = style::get_var_crosswalk(
            {.data_type = std::string("mod"), .variable = var_spec, .region = args.region, .model_name = model_name});
        unit = get_string(mod_mapping, "unit");
    }
    if (blank(unit) && !as_read) unit = config_nonempty(config) ? config_text(config, "unit_to") : std::string();
    if (blank(unit) && !as_read) {
        Value obs_mapping =
            style::get_var_crosswalk({.data_type = obs_type_for_unit, .variable = var_spec, .region = args.region});
        unit = get_string(obs_mapping, "unit");
    }

    // Statistics per experiment, and whether every experiment is paired
    // with the same observations (the same rows).
    std::vector<TaylorStats> taylor_stats;
    std::vector<std::string> drawn;  // the experiments of taylor_stats
    std::optional<std::vector<bool>> first_rows;
    bool same_pairs = true;
    for (const auto& exp : experiments) {
        log::info("Processing experiment {} for Taylor diagram", exp);
        std::vector<bool> paired;
        const auto pairs = pair_with_column(*table, ref_data, variable, exp, false, rows, &paired);
        if (!pairs) continue;
        if (debug) log::debug("[{}] Using pre-collocated model data (no unit conversion needed)", exp);
        auto stats = _calculate_taylor_statistics(pairs->ref, pairs->exp, exp, debug);
        if (!stats) continue;
        if (!first_rows) {
            first_rows = std::move(paired);
        } else if (paired != *first_rows) {
            same_pairs = false;
        }
        // Of period means, an experiment holding part of a period is paired
        // with the observations' mean over the times it holds.
        if (skill_stats::observation_column_for(*table, variable, variable + "_" + exp) != *obs_column) {
            same_pairs = false;
        }
        drawn.push_back(exp);
        stats->label = map_plots::_get_experiment_label(exp, &config);
        if (debug)
            log::debug("[{}] Taylor stats: std={:.3e}, corr={:.3f}, crmse={:.3e}", exp, stats->std, stats->correlation,
                       stats->crmse);
        taylor_stats.push_back(std::move(*stats));
    }
    if (taylor_stats.empty()) {
        log::error("EXIT: No valid experiment data for Taylor diagram");
        return;
    }
    // The unit the collocated file names for the columns drawn: the
    // observations' and each experiment's, the one they share (none where
    // they differ, as without a conversion with the model in kg/kg and the
    // observations in ppb).
    std::vector<std::string> drawn_columns = {*obs_column};
    for (const auto& exp : drawn) {
        drawn_columns.push_back(variable + "_" + exp);
        drawn_columns.push_back(skill_stats::observation_column_for(*table, variable, variable + "_" + exp));
    }
    const auto named = chart_data::drawn_columns_unit(args.values_units, drawn_columns);
    if (named) unit = *named;
    log::info("Taylor diagram unit: '{}' ({})", unit,
              named ? "as the collocated file names it" : "from variable spec or config");

    std::string obs_type = config_text(config, "obs_type");
    if (obs_type.empty()) obs_type = config_text(config, "obs_dataset_type");
    const std::string plot_file_base = map_plots::construct_map_filename({
        .output_base = args.output_base,
        .model = config_text(config, "model"),
        .region = args.region,
        .station_suffix = config_text(config, "station_suffix"),
        .variable = variable,
        .start_date = date_arg(args.start_date),
        .end_date = date_arg(args.end_date),
        .time_avg = args.time_avg.value_or(""),
        .obs_type = obs_type,
        .experiments = experiments,
        .plot_type = args.use_burden ? "burden_collocation_taylor" : "surface_collocation_taylor",
        .is_diff = false,
        .use_collocation = true,
        .use_log_scale = false,
        .use_normalized_scale = false,
        .config = &config,
    });

    // The reference and every marker on the same pairs: the observations
    // that every experiment is paired with; where the experiments are
    // paired with different observations, each marker is measured against
    // its own (divided by their standard deviation), the reference at 1.
    double ref_std_value = taylor_stats.front().ref_std;
    if (same_pairs) {
        log::info("Reference (OBS) standard deviation: {:.4f}", ref_std_value);
    } else {
        std::vector<std::string> counts;
        for (std::size_t i = 0; i < drawn.size(); ++i)
            counts.push_back(fmt::format("{}: {}", drawn[i], taylor_stats[i].n_points));
        log::info("Taylor diagram: the experiments are paired with different observations (pairs {}); each "
                  "experiment's standard deviation and centred RMS difference are divided by the standard "
                  "deviation of its own observations, the reference at 1",
                  fmt::join(counts, ", "));
        for (TaylorStats& s : taylor_stats) {
            const bool unit = s.ref_std > 0 && std::isfinite(s.ref_std);
            s.std = unit ? s.std / s.ref_std : std::numeric_limits<double>::quiet_NaN();
            s.crmse = unit ? s.crmse / s.ref_std : std::numeric_limits<double>::quiet_NaN();
        }
        ref_std_value = 1.0;
        log::info("Reference (OBS) standard deviation: 1.0000 (normalised)");
    }

    _create_taylor_diagram({.taylor_stats = std::move(taylor_stats),
                            .ref_std = ref_std_value,
                            .variable = variable,
                            .unit = unit,
                            .config = &config,
                            .plot_file_base = plot_file_base,
                            .save_plot_formats = save_plot_formats,
                            .publication_style = publication_style,
                            .use_burden = args.use_burden,
                            .region = args.region,
                            .start_date = args.start_date,
                            .end_date = args.end_date,
                            .time_avg = args.time_avg,
                            .debug = debug,
                            .normalised = !same_pairs});
    log::frame_end(debug, "plot_taylor_experiments");
}

// ---------------------------------------------------------------------------
// Extraction

std::optional<std::vector<double>> _extract_experiment_data(const _extract_experiment_data_args& args) {
    const chart_style::ChartTheme theme;
    const std::string& exp_name = args.exp_name;
    const std::string& variable = args.variable;
    try {
        std::optional<Dataset> layer = experiment_layer(args, false);
        if (!layer) return std::nullopt;
        Dataset field = std::move(*layer);
        if (args.region_bounds) {
            const RegionBox bounds = unpack_region_bounds(*args.region_bounds);
            const auto lat_lon = horizontal_coords(field, variable);
            if (lat_lon && !bounds.is_global()) {
                double lon_lo = std::numeric_limits<double>::infinity();
                for (double v : field[lat_lon->second].to_doubles())
                    if (!std::isnan(v)) lon_lo = std::min(lon_lo, v);
                // Longitudes on 0..360 take the box on 0..360 too.
                RegionBox box = bounds;
                if (lon_lo >= 0 && (bounds.lon_min < 0 || bounds.lon_max < 0)) {
                    box = bounds.on_0_360();
                    log::info("[{}] Converting lon bounds from [{}, {}] to [{}, {}] (data is 0-360)", exp_name,
                              bounds.lon_min, bounds.lon_max, box.lon_min, box.lon_max);
                }
                field = cut_to_box(field, *lat_lon, box);
            }
        }
        std::vector<double> out;
        for (double v : field[variable].to_doubles())
            if (!std::isnan(v)) out.push_back(v);
        log::info("Extracted {} valid data points for {}", out.size(), exp_name);
        return out;
    } catch (const std::exception& e) {
        log::error("Error extracting data for {}: {}", exp_name, e.what());
        log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

std::optional<std::vector<double>> _extract_observation_data(const Table* station_timeseries_obs,
                                                             const std::string& variable,
                                                             const std::optional<std::vector<double>>& region_bounds,
                                                             bool debug) {
    try {
        auto rows = observation_rows(station_timeseries_obs, variable, region_bounds);
        if (!rows) return std::nullopt;
        std::vector<double> out = std::move(rows->values);
        if (out.empty()) {
            log::warning("No observation values for {}", rows->column);
            return std::nullopt;
        }
        log::info("Extracted {} observation values (including {} NaNs)", out.size(), count_nan(out));
        return out;
    } catch (const std::exception& e) {
        log::error("Error extracting observation data: {}", e.what());
        if (debug) log::error("{}", trace_text(e));
        return std::nullopt;
    }
}

}  // namespace zem::taylor_charts
