// Legend layout: the entries' texts and handles in columns, the legend's
// size from the style, its place (a named corner or side, outside the
// frame, at an anchor, or the "best" place covering the fewest data
// points), and the room an upper legend needs above the data.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "zem/plot/internal.hpp"
#include "zem/plot/layout_internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

struct LegendMetrics {
    double fs, borderpad, labelspacing, handlelength, handletextpad, borderaxespad, columnspacing, handleheight;
};

std::array<double, 2> loc_fractions(const std::string& loc) {
    // fraction of the parent box that the legend's matching corner touches
    if (loc == "upper right") return {1, 0};
    if (loc == "upper left") return {0, 0};
    if (loc == "lower left") return {0, 1};
    if (loc == "lower right") return {1, 1};
    if (loc == "right" || loc == "center right") return {1, 0.5};
    if (loc == "center left") return {0, 0.5};
    if (loc == "lower center") return {0.5, 1};
    if (loc == "upper center") return {0.5, 0};
    return {0.5, 0.5};
}

// Box of size w x h placed at `loc` inside `parent` with padding `pad`.
Box place_in(const Box& parent, const std::string& loc, double w, double h, double pad) {
    auto [fx, fy] = loc_fractions(loc);
    const double x0 = parent.x0 + pad + fx * (parent.width() - 2 * pad - w);
    const double y0 = parent.y0 + pad + fy * (parent.height() - 2 * pad - h);
    return {x0, y0, x0 + w, y0 + h};
}

int count_inside(const Box& b, const std::vector<std::array<double, 2>>& pts) {
    int n = 0;
    for (const auto& p : pts)
        if (p[0] >= b.x0 && p[0] <= b.x1 && p[1] >= b.y0 && p[1] <= b.y1) ++n;
    return n;
}

// Calls `use` with the data points of each artist in turn (one buffer,
// emptied between artists).
template <class Use>
void for_each_artist_points(const Axes::State& s, const Frame& f, Use&& use) {
    std::vector<std::array<double, 2>> pts;
    for (const auto& art : s.artists) {
        pts.clear();
        art->points(f, pts);
        if (!pts.empty()) use(pts);
    }
}

// The place inside the frame where a legend of w x h covers the fewest data
// points, the first of the candidates on a tie, and how many it covers.
struct BestPlace {
    Box box;
    const char* loc;
    int score;
};

BestPlace best_place(const Axes::State& s, const Frame& f, double w, double h, double pad) {
    static const char* const order[] = {"upper right",  "upper left",  "lower left",   "lower right", "right",
                                        "center left",  "center right", "lower center", "upper center", "center"};
    constexpr std::size_t kCandidates = std::size(order);
    std::array<Box, kCandidates> boxes;
    for (std::size_t c = 0; c < kCandidates; ++c) boxes[c] = place_in(f.box, order[c], w, h, pad);
    // The points of one artist at a time: a year of hourly bands is
    // millions of points, held together they took tens of MB a chart.
    std::array<int, kCandidates> scores{};
    for_each_artist_points(s, f, [&](const std::vector<std::array<double, 2>>& pts) {
        for (std::size_t c = 0; c < kCandidates; ++c) scores[c] += count_inside(boxes[c], pts);
    });
    BestPlace best{boxes[0], order[0], scores[0]};
    for (std::size_t c = 1; c < kCandidates; ++c) {
        if (scores[c] < best.score) best = {boxes[c], order[c], scores[c]};
    }
    return best;
}

}  // namespace

std::optional<LegendLayout> layout_legend(const Axes::State& s, const Frame& f, const Box& deco) {
    const legend_args& a = *s.legend;
    LegendLayout L;
    for (const auto& art : s.artists) {
        if (!art->in_legend()) continue;
        auto h = art->handle();
        if (!h) continue;
        L.entries.push_back({art->label, *h, std::nullopt});
    }
    if (L.entries.empty()) return std::nullopt;
    const double fs = a.fontsize.is_null() ? style_font_size("legend.fontsize") : font_size_points(a.fontsize);
    const LegendMetrics m{fs,
                          style_number("legend.borderpad") * fs,
                          style_number("legend.labelspacing") * fs,
                          style_number("legend.handlelength") * fs,
                          style_number("legend.handletextpad") * fs,
                          style_number("legend.borderaxespad") * fs,
                          style_number("legend.columnspacing") * fs,
                          0.7 * fs};
    L.fontsize = fs;
    L.handle_len = m.handlelength;
    L.frameon = a.frameon.value_or(style_bool("legend.frameon"));
    L.shadow = a.shadow.value_or(style_bool("legend.shadow"));
    const double framealpha = a.framealpha.value_or(style_number("legend.framealpha"));
    L.face = style_color("legend.facecolor");
    L.face.a *= framealpha;
    L.edge = a.edgecolor.empty() ? style_color("legend.edgecolor") : parse_color(a.edgecolor);
    L.edge.a *= framealpha;
    L.radius = a.fancybox.value_or(style_bool("legend.fancybox")) ? 0.2 * fs : 0;

    TextStyle ts;
    ts.size = fs;
    ts.va = "center";
    ts.color = style_color("text.color");
    double row_h = m.handleheight;
    for (auto& e : L.entries) {
        e.text.emplace(e.label, ts);
        row_h = std::max(row_h, e.text->height());
    }
    // entries fill the columns one after the other
    const int n = static_cast<int>(L.entries.size());
    const int ncol = std::min(a.ncol, n);
    const int rows = (n + ncol - 1) / ncol;
    std::vector<double> col_w(ncol, 0);
    for (int i = 0; i < n; ++i) {
        const int c = i / rows;
        col_w[c] = std::max(col_w[c], m.handlelength + m.handletextpad + L.entries[i].text->width());
    }
    double title_h = 0;
    if (!a.title.empty()) {
        TextStyle tts = ts;
        tts.va = "top";
        tts.ha = "center";
        L.title.emplace(a.title, tts);
        title_h = L.title->height() + m.labelspacing;
    }
    double w = 2 * m.borderpad + std::accumulate(col_w.begin(), col_w.end(), 0.0) + (ncol - 1) * m.columnspacing;
    if (L.title) w = std::max(w, L.title->width() + 2 * m.borderpad);
    const double h = 2 * m.borderpad + title_h + rows * row_h + (rows - 1) * m.labelspacing;

    // placement
    std::string loc = a.loc.empty() ? style_text("legend.loc") : a.loc;
    Box box;
    std::optional<BestPlace> best;
    if (loc == "best" && !a.bbox_to_anchor) {
        best = best_place(s, f, w, h, m.borderaxespad);
        // one that would hide data wherever it stood inside goes outside
        if (a.outside_if_hiding && best->score > 0) loc = "outside right";
    }
    if (loc.rfind("outside", 0) == 0) {
        L.outside = true;
        const double pad = m.borderaxespad;
        if (loc == "outside right") {
            const double x0 = std::max(f.box.x1, deco.x1) + pad;
            const double y0 = (f.box.y0 + f.box.y1) / 2 - h / 2;
            box = {x0, y0, x0 + w, y0 + h};
        } else if (loc == "outside left") {
            const double x1 = std::min(f.box.x0, deco.x0) - pad;
            const double y0 = (f.box.y0 + f.box.y1) / 2 - h / 2;
            box = {x1 - w, y0, x1, y0 + h};
        } else if (loc == "outside upper") {
            const double y1 = std::min(f.box.y0, deco.y0) - pad;
            const double x0 = (f.box.x0 + f.box.x1) / 2 - w / 2;
            box = {x0, y1 - h, x0 + w, y1};
        } else {
            const double y0 = std::max(f.box.y1, deco.y1) + pad;
            const double x0 = (f.box.x0 + f.box.x1) / 2 - w / 2;
            box = {x0, y0, x0 + w, y0 + h};
        }
        L.placed = loc;
    } else if (a.bbox_to_anchor) {
        const double ax = f.ax_x(a.bbox_to_anchor->first), ay = f.ax_y(a.bbox_to_anchor->second);
        if (loc == "best") loc = "upper right";
        box = place_in(Box{ax, ay, ax, ay}, loc, w, h, -m.borderaxespad);
        // a zero-size parent: the corner named by loc sits at the anchor, padded outwards
        auto [fx, fy] = loc_fractions(loc);
        const double x0 = ax - fx * w + (fx == 0 ? m.borderaxespad : fx == 1 ? -m.borderaxespad : 0);
        const double y0 = ay - fy * h + (fy == 0 ? m.borderaxespad : fy == 1 ? -m.borderaxespad : 0);
        box = {x0, y0, x0 + w, y0 + h};
        L.placed = loc;
        L.outside = box.x0 >= f.box.x1 || box.x1 <= f.box.x0 || box.y0 >= f.box.y1 || box.y1 <= f.box.y0;
    } else if (loc == "best") {
        box = best->box;
        L.placed = best->loc;
    } else {
        box = place_in(f.box, loc, w, h, m.borderaxespad);
        L.placed = loc;
    }
    L.box = box;
    // entry positions
    double y = box.y0 + m.borderpad;
    if (L.title) {
        L.title_pos = {(box.x0 + box.x1) / 2, y};
        y += title_h;
    }
    for (int i = 0; i < n; ++i) {
        const int c = i / rows, r = i % rows;
        double x = box.x0 + m.borderpad;
        for (int k = 0; k < c; ++k) x += col_w[k] + m.columnspacing;
        const double cy = y + r * (row_h + m.labelspacing) + row_h / 2;
        L.handle_pos.push_back({x, cy});
        L.text_pos.push_back({x + m.handlelength + m.handletextpad, cy});
    }
    return L;
}

// The top of the y range at which no data point inside the legend's
// columns lies behind the legend; none when nothing is behind it.
std::optional<double> legend_room(const Axes::State& s, const AxesLayout& L) {
    const Frame& f = L.frame;
    const Box& lb = L.legend->box;
    const double gap = 2;  // points between the legend and the data
    double top = INFINITY;
    for_each_artist_points(s, f, [&](const std::vector<std::array<double, 2>>& pts) {
        for (const auto& p : pts) {
            if (p[0] >= lb.x0 && p[0] <= lb.x1 && p[1] >= f.box.y0 && p[1] <= f.box.y1) top = std::min(top, p[1]);
        }
    });
    if (!(top < lb.y1 + gap)) return std::nullopt;
    // the data's top, and the fraction of the height it may reach
    const AxisMap& y = f.y;
    const double a = y.tv(y.v0), b = y.tv(y.v1);
    const double value = a + (f.box.y1 - top) / (f.box.y1 - f.box.y0) * (b - a);
    const double r = (f.box.y1 - (lb.y1 + gap)) / (f.box.y1 - f.box.y0);
    if (!(r > 0.2) || !(value > a)) return std::nullopt;  // a legend too tall to clear: leave the range
    const double hi = a + (value - a) / r;
    return y.log ? std::pow(10.0, hi) : hi;
}

}  // namespace zem::plot::detail
