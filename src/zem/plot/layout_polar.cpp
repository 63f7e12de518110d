// Polar frame layout: the sector fitted into its cell, the angle labels
// around the arc, the radius ticks and labels along one angle (or outside
// a sector's edge) and the axis labels below and left of the frame.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zem/plot/internal.hpp"
#include "zem/plot/layout_internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {

// The sector of a polar frame fitted into the cell box.
PolarGeometry polar_geometry(const Axes::State& s, Box& box) {
    PolarGeometry g;
    g.on = true;
    g.t0 = s.polar->thetamin * M_PI / 180;
    g.t1 = s.polar->thetamax * M_PI / 180;
    g.rlabel_angle = s.polar->rlabel_position.value_or(22.5) * M_PI / 180;
    auto [r0, r1] = resolve_limits(s, false);
    g.r0 = r0;
    g.r1 = r1;
    double ux0 = 0, ux1 = 0, uy0 = 0, uy1 = 0;
    auto add = [&](double t) {
        ux0 = std::min(ux0, std::cos(t));
        ux1 = std::max(ux1, std::cos(t));
        uy0 = std::min(uy0, std::sin(t));
        uy1 = std::max(uy1, std::sin(t));
    };
    add(g.t0);
    add(g.t1);
    for (int k = -8; k <= 8; ++k)
        if (k * M_PI / 2 > g.t0 && k * M_PI / 2 < g.t1) add(k * M_PI / 2);
    g.R = std::min(box.width() / (ux1 - ux0), box.height() / (uy1 - uy0));
    const double w = g.R * (ux1 - ux0), h = g.R * (uy1 - uy0);
    const double bx0 = (box.x0 + box.x1) / 2 - w / 2, by0 = (box.y0 + box.y1) / 2 - h / 2;
    box = {bx0, by0, bx0 + w, by0 + h};
    g.cx = bx0 - g.R * ux0;
    g.cy = by0 + g.R * uy1;
    g.window = {ux0, ux1, uy0, uy1};
    return g;
}

// Angle labels around the arc, radius labels along one angle.
void layout_polar_axes(const Axes::State& s, const Frame& f, AxisLayout& X, AxisLayout& Y) {
    const PolarGeometry& g = f.polar;
    const bool unicode_minus = style_bool("axes.unicode_minus");
    if (s.x.fixed_ticks) {
        X.ticks.major = *s.x.fixed_ticks;
        X.ticks.labels = s.x.fixed_labels;
    } else {
        for (int k = 0; k < 8; ++k) {
            const double t = k * M_PI / 4;
            for (double tt : {t, t - 2 * M_PI})
                if (tt >= g.t0 - 1e-9 && tt <= g.t1 + 1e-9) {
                    X.ticks.major.push_back(tt);
                    X.ticks.labels.push_back(fmt::format("{:g}°", k * 45.0));
                }
        }
    }
    const TickStyle tx = tick_style(s.x, true, false), ty = tick_style(s.y, false, false);
    for (std::size_t i = 0; i < X.ticks.major.size(); ++i) {
        const double t = X.ticks.major[i], c = std::cos(t), sn = std::sin(t);
        TextStyle st;
        st.size = tx.labelsize;
        st.color = tx.labelcolor;
        st.ha = c > 0.3 ? "left" : c < -0.3 ? "right" : "center";
        st.va = sn > 0.3 ? "bottom" : sn < -0.3 ? "top" : "center";
        const double rr = g.R + tx.pad + 2;
        X.labels.emplace_back(X.ticks.labels[i], st);
        X.label_pos.push_back({g.cx + rr * c, g.cy - rr * sn});
    }
    if (s.y.fixed_ticks) {
        for (std::size_t i = 0; i < s.y.fixed_ticks->size(); ++i) {
            const double v = (*s.y.fixed_ticks)[i];
            if (v < g.r0 - 1e-12 || v > g.r1 + 1e-12) continue;
            Y.ticks.major.push_back(v);
            Y.ticks.labels.push_back(s.y.fixed_labels.empty() ? format_tick_number(v, 0, unicode_minus)
                                                              : s.y.fixed_labels[i]);
        }
        if (s.y.fixed_labels.empty()) {
            TickSet t = linear_ticks(g.r0, g.r1, 5, unicode_minus);
            int dec = 0;
            for (double v : Y.ticks.major)
                for (int d = 0; d < 8; ++d)
                    if (std::fabs(v * std::pow(10, d) - std::round(v * std::pow(10, d))) < 1e-6 * std::pow(10, d)) {
                        dec = std::max(dec, d);
                        break;
                    }
            Y.ticks.labels.clear();
            for (double v : Y.ticks.major) Y.ticks.labels.push_back(format_tick_number(v, dec, unicode_minus));
        }
    } else {
        // as many as the radius has room for; a full circle leaves its centre
        // unlabelled, a sector labels its inner end too
        const bool whole = g.t1 - g.t0 >= 2 * M_PI - 1e-9;
        const int bins = std::clamp(static_cast<int>(std::floor(g.R / (ty.labelsize * 3.0))), 2, 9);
        Y.ticks = linear_ticks(g.r0, g.r1, bins, unicode_minus);
        const double tol = 1e-9 * (g.r1 - g.r0);
        TickSet in;
        for (std::size_t i = 0; i < Y.ticks.major.size(); ++i)
            if ((whole ? Y.ticks.major[i] > g.r0 + tol : Y.ticks.major[i] >= g.r0 - tol) &&
                Y.ticks.major[i] <= g.r1 + tol) {
                in.major.push_back(Y.ticks.major[i]);
                in.labels.push_back(Y.ticks.labels[i]);
            }
        Y.ticks = in;
    }
    // A full circle labels its radii along rlabel_position, and so does a
    // sector that was given one; other sectors label them outside their
    // thetamin edge, past the ticks, anchored by the direction they stand
    // out in.
    const bool full = g.t1 - g.t0 >= 2 * M_PI - 1e-9 || s.polar->rlabel_position.has_value();
    std::string ha = "center", va = "center";
    if (!full) {
        const double a = std::fmod(std::fmod(g.t0 * 180 / M_PI, 360) + 360, 360) - 90;  // outward normal, degrees
        static const struct { double below; const char* ha; const char* va; } anchors[] = {
            {-68.5, "center", "top"},  {-23.5, "left", "top"},    {22.5, "left", "center"},
            {67.5, "left", "bottom"},  {112.5, "center", "bottom"}, {157.5, "right", "bottom"},
            {202.5, "right", "center"}, {247.5, "right", "top"},   {1e9, "center", "top"}};
        for (const auto& an : anchors)
            if (a < an.below) {
                ha = an.ha;
                va = an.va;
                break;
            }
    }
    const double off = out_length(ty) + ty.pad;
    const double nx = std::sin(g.t0), ny = std::cos(g.t0);  // outward normal of the thetamin edge (device)
    for (std::size_t i = 0; i < Y.ticks.major.size(); ++i) {
        TextStyle st;
        st.size = ty.labelsize;
        st.color = ty.labelcolor;
        st.ha = ha;
        st.va = va;
        Y.labels.emplace_back(Y.ticks.labels[i], st);
        if (full) {
            const auto p = f.dev(g.rlabel_angle, Y.ticks.major[i]);
            Y.label_pos.push_back({p[0], p[1]});
        } else {
            const auto p = f.dev(g.t0, Y.ticks.major[i]);
            Y.label_pos.push_back({p[0] + off * nx, p[1] + off * ny});
        }
    }
    // axis labels as on other frames: below and left of the box
    if (!s.x.label.empty()) {
        TextStyle ls = label_text_style(s.x.label_opts);
        ls.ha = "center";
        ls.va = "top";
        double edge = f.box.y1;
        for (const AxisLayout* al : {&X, &Y})
            for (std::size_t i = 0; i < al->labels.size(); ++i)
                edge = std::max(edge, al->labels[i].box_at(al->label_pos[i][0], al->label_pos[i][1]).y1);
        X.axis_label.emplace(s.x.label, ls);
        X.axis_label_pos = {(f.box.x0 + f.box.x1) / 2, edge + s.x.label_opts.labelpad.value_or(style_number("axes.labelpad"))};
    }
    if (!s.y.label.empty()) {
        TextStyle ls = label_text_style(s.y.label_opts);
        ls.ha = "right";
        ls.va = "center";
        ls.rotation = 90;
        double edge = f.box.x0;
        for (std::size_t i = 0; i < X.labels.size(); ++i)
            edge = std::min(edge, X.labels[i].box_at(X.label_pos[i][0], X.label_pos[i][1]).x0);
        Y.axis_label.emplace(s.y.label, ls);
        Y.axis_label_pos = {edge - s.y.label_opts.labelpad.value_or(style_number("axes.labelpad")),
                            (f.box.y0 + f.box.y1) / 2};
    }
}

}  // namespace zem::plot::detail
