// Colour bar layout: the bar beside or below its axes, its extension
// triangles, ticks and tick labels (fixed, a boundary norm's boundaries,
// or nice steps over the norm's range) and its label.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "zem/plot/internal.hpp"
#include "zem/plot/layout_internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

// Ticks of a colour bar: the fixed ones, the boundaries of a boundary
// norm, or nice steps over the norm's range.
void colorbar_ticks(const Colorbar::State& cs, double length, double labelsize, bool vertical, ColorbarLayout& L) {
    const Norm& n = *cs.m.norm;
    const bool unicode_minus = style_bool("axes.unicode_minus");
    // The tolerance scales with the range, so a tick on either end survives rounding: for 0 to 10
    // it is 1e-8.
    const double lo = n.vmin(), hi = n.vmax(), tol = (hi - lo) * 1e-9;
    std::vector<double> ticks;
    std::vector<std::string> texts;
    if (cs.ticks) {
        for (std::size_t i = 0; i < cs.ticks->size(); ++i) {
            const double v = (*cs.ticks)[i];
            if (v < lo - tol || v > hi + tol) continue;
            ticks.push_back(v);
            // Labels are read by the index in the full tick list, so each kept tick keeps its own
            // label when others fall out of range. This needs a label for every fixed tick.
            if (!cs.ticklabels.empty()) texts.push_back(cs.ticklabels[i]);
        }
    } else if (auto bi = boundary_info(n)) {
        // Rounding up the division by 13 caps the ticks at 13: 13 boundaries give stride 1, while
        // 14 give stride 2 and 7 ticks, the last boundary going unmarked. No texts are added here,
        // so the shared formatting below supplies them.
        const std::size_t stride = (bi->boundaries.size() + 12) / 13;
        for (std::size_t i = 0; i < bi->boundaries.size(); i += stride) ticks.push_back(bi->boundaries[i]);
    } else {
        // Horizontal labels get more room per bin because they sit side by side. With length 200
        // and size 10, a horizontal bar gets 6 bins and a vertical one 10, clamped to 9.
        const int bins = std::clamp(static_cast<int>(length / (labelsize * (vertical ? 2.0 : 3.0))), 2, 9);
        TickSet t = n.kind() == "log" ? log_ticks(lo, hi, bins, unicode_minus) : linear_ticks(lo, hi, bins, unicode_minus);
        for (std::size_t i = 0; i < t.major.size(); ++i)
            if (t.major[i] >= lo - tol && t.major[i] <= hi + tol) {
                ticks.push_back(t.major[i]);
                texts.push_back(t.labels[i]);
            }
    }
    if (texts.size() != ticks.size()) {
        // one number of decimals for all
        int dec = 0;
        // Finds the fewest decimals that show each tick to within 1e-6 and keeps the largest: 0.5
        // needs 1 and 0.25 needs 2, so both use 2. At d = 6 the tolerance exceeds any rounding
        // error, so finite values never need more.
        for (double v : ticks)
            for (int d = 0; d < 8; ++d)
                if (std::fabs(v * std::pow(10, d) - std::round(v * std::pow(10, d))) < 1e-6 * std::pow(10, d)) {
                    dec = std::max(dec, d);
                    break;
                }
        texts.clear();
        for (double v : ticks) texts.push_back(format_tick_number(v, dec, unicode_minus));
    }
    L.ticks = ticks;
    L.ticktexts = texts;
    for (double v : cs.minor)
        if (v >= lo - tol && v <= hi + tol) L.minor.push_back(v);
}

}  // namespace

ColorbarLayout layout_colorbar(const Colorbar::State& cs, const Box& box, const Box& deco, double right_edge) {
    ColorbarLayout L;
    // The layout keeps a pointer to the state, which pos() reads later, so `cs` must outlive the
    // result.
    L.cb = &cs;
    const colorbar_args& a = cs.a;
    L.vertical = a.orientation == "vertical";
    // The bar's own setting wins; an empty one falls back to that of the mapped data.
    const std::string extend = a.extend.empty() ? cs.m.extend : a.extend;
    L.ext_lo = extend == "min" || extend == "both";
    L.ext_hi = extend == "max" || extend == "both";
    const double pad = std::isnan(a.pad) ? (L.vertical ? 0.05 : 0.1) : a.pad;
    const double len = (L.vertical ? box.height() : box.width()) * a.shrink;
    const double thick = len / a.aspect;
    L.ext_len = 0.05 * len;
    // The triangles take their space from the total length: with len 200 and both ends extended,
    // each gets 10 and the bar 180.
    const double inner = len - (L.ext_lo + L.ext_hi) * L.ext_len;
    if (L.vertical) {
        const double x0 = right_edge + pad * box.width();
        // y grows downwards, so the triangle for high values lies above the bar and pushes its top
        // down.
        const double y_top = (box.y0 + box.y1) / 2 - len / 2 + (L.ext_hi ? L.ext_len : 0);
        L.bar = {x0, y_top, x0 + thick, y_top + inner};
    } else {
        const double y0 = deco.y1 + std::max(6.0, 0.5 * pad * box.height());
        const double x_left = (box.x0 + box.x1) / 2 - len / 2 + (L.ext_lo ? L.ext_len : 0);
        L.bar = {x_left, y0, x_left + inner, y0 + thick};
    }
    const double labelsize =
        a.ticklabelsize.is_null() ? style_font_size(L.vertical ? "ytick.labelsize" : "xtick.labelsize")
                                  : font_size_points(a.ticklabelsize);
    // Must follow the bar's geometry, since the tick count depends on the inner length and the
    // loop below places the ticks with it.
    colorbar_ticks(cs, inner, labelsize, L.vertical, L);
    const double ticklen = style_number("ytick.major.size"), tickpad = style_number("ytick.major.pad");
    TextStyle ts;
    ts.size = labelsize;
    ts.color = style_color(L.vertical ? "ytick.color" : "xtick.color");
    ts.ha = L.vertical ? "left" : "center";
    ts.va = L.vertical ? "center" : "top";
    // Starts at the tick ends, so the bar's label clears them even without tick labels; the loop
    // then pushes it past the outermost label.
    double edge = L.vertical ? L.bar.x1 + ticklen : L.bar.y1 + ticklen;
    for (std::size_t i = 0; i < L.ticks.size(); ++i) {
        const double p = L.pos(L.ticks[i]);
        L.labels.emplace_back(L.ticktexts[i], ts);
        if (L.vertical) L.label_pos.push_back({L.bar.x1 + ticklen + tickpad, L.bar.y1 - p * L.bar.height()});
        else L.label_pos.push_back({L.bar.x0 + p * L.bar.width(), L.bar.y1 + ticklen + tickpad});
        Box b = L.labels.back().box_at(L.label_pos.back()[0], L.label_pos.back()[1]);
        edge = L.vertical ? std::max(edge, b.x1) : std::max(edge, b.y1);
    }
    if (!cs.label.empty()) {
        TextStyle ls;
        ls.size = cs.labelsize.is_null() ? style_font_size("axes.labelsize") : font_size_points(cs.labelsize);
        ls.color = style_color("axes.labelcolor");
        const double lp = style_number("axes.labelpad");
        if (L.vertical) {
            ls.rotation = 90;
            ls.ha = "left";
            ls.va = "center";
            L.label.emplace(cs.label, ls);
            L.label_at = {edge + lp, (L.bar.y0 + L.bar.y1) / 2};
        } else {
            ls.ha = "center";
            ls.va = "top";
            L.label.emplace(cs.label, ls);
            L.label_at = {(L.bar.x0 + L.bar.x1) / 2, edge + lp};
        }
    }
    return L;
}

// Fraction along the bar from the low end, 0 to 1. Boundary intervals get equal lengths whatever
// their widths: with boundaries 0, 1, 10, the value 5.5 is halfway through the second, giving (1 +
// 0.5) / 2 = 0.75.
double ColorbarLayout::pos(double v) const {
    const Norm& n = *cb->m.norm;
    if (auto bi = boundary_info(n)) {
        const auto& b = bi->boundaries;
        if (v <= b.front()) return 0;
        if (v >= b.back()) return 1;
        // The early returns keep v strictly inside the boundaries, so both b[i] and b[i + 1]
        // exist.
        const std::size_t i = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) - 1;
        return (static_cast<double>(i) + (v - b[i]) / (b[i + 1] - b[i])) / (static_cast<double>(b.size()) - 1);
    }
    const double p = n(v);
    return std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
}

// Covers the bar, triangles, ticks and all text, so the labels and their positions must already be
// filled in.
Box ColorbarLayout::extent() const {
    Box e = bar;
    if (vertical) e = {bar.x0, bar.y0 - (ext_hi ? ext_len : 0), bar.x1 + style_number("ytick.major.size"),
                       bar.y1 + (ext_lo ? ext_len : 0)};
    else e = {bar.x0 - (ext_lo ? ext_len : 0), bar.y0, bar.x1 + (ext_hi ? ext_len : 0),
              bar.y1 + style_number("xtick.major.size")};
    for (std::size_t i = 0; i < labels.size(); ++i) e.add(labels[i].box_at(label_pos[i][0], label_pos[i][1]));
    if (label) e.add(label->box_at(label_at[0], label_at[1]));
    return e;
}

}  // namespace zem::plot::detail
