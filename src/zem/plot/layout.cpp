// Layout of axes and figures: limits from the data, ticks, tick labels,
// axis labels and titles, and the placement of the panels so that their
// decorations fit in the figure. Legends, colour bars and polar frames are
// laid out in layout_legend.cpp, layout_colorbar.cpp and layout_polar.cpp.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "zem/base/errors.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/layout_internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

// Limits that are not a single point (a range around it).
std::pair<double, double> nonsingular(double lo, double hi, bool date, bool log) {
    // The width is judged relative to the larger magnitude, so rounding noise between equal values
    // counts as a single point. For 5 and 5 the test is 0 > 5e-12, which fails, and the last line
    // gives 4.75 to 5.25.
    if (hi - lo > std::max(std::fabs(lo), std::fabs(hi)) * 1e-12) return {lo, hi};
    if (date) return {lo - 2, hi + 2};
    // A decade on either side, which keeps both limits positive: 3 becomes 0.3 to 30.
    if (log) return {lo / 10, hi * 10};
    if (lo == 0) return {-0.05, 0.05};
    return {lo - 0.05 * std::fabs(lo), hi + 0.05 * std::fabs(hi)};
}

std::string label_family(const std::string& family) { return family; }

}  // namespace

// The part of a tick that stands outside the frame, which is what labels have to clear. An "inout"
// tick is centred on the frame's edge, so half of it counts.
double out_length(const TickStyle& t) {
    if (t.direction == "in") return 0;
    if (t.direction == "inout") return t.length / 2;
    return t.length;
}

TextStyle label_text_style(const label_args& o) {
    TextStyle st;
    st.family = label_family(o.family);
    // A null size or an empty string means "not given" and falls back to the style; the same holds
    // for weight and colour below.
    st.size = o.fontsize.is_null() ? style_font_size("axes.labelsize") : font_size_points(o.fontsize);
    const std::string weight = o.weight.empty() ? style_text("axes.labelweight") : o.weight;
    st.bold = weight == "bold";
    st.color = o.color.empty() ? style_color("axes.labelcolor") : parse_color(o.color);
    // Multiplied rather than assigned, so that a colour with its own transparency keeps it.
    st.color.a *= o.alpha;
    return st;
}

namespace {

// Alignment is left at its default here: the callers set `ha` and `va` after this returns, since
// figure and axes titles are anchored differently.
TextStyle title_text_style(const title_args& o, bool figure_title) {
    TextStyle st;
    st.family = o.family;
    st.size = o.fontsize.is_null() ? style_font_size(figure_title ? "figure.titlesize" : "axes.titlesize")
                                   : font_size_points(o.fontsize);
    const std::string weight =
        o.weight.empty() ? style_text(figure_title ? "figure.titleweight" : "axes.titleweight") : o.weight;
    st.bold = weight == "bold";
    st.color = o.color.empty() ? style_color("text.color") : parse_color(o.color);
    st.color.a *= o.alpha;
    return st;
}

// Ticks of one axis for the view [v0, v1] over `length` points.
// Text of a degree tick: 10°E, 10°W, 40°N, 0°, 180°.
std::string degree_label(double v, bool lon) {
    double d = v;
    // Longitudes past the date line are folded back: 190 becomes -170 and reads 170°W. Latitudes
    // are not folded.
    if (lon) d = std::remainder(d, 360.0);  // -180..180
    const double a = std::fabs(d);
    // Whole degrees get no decimals, others one: 10 and 12.5.
    const std::string num = format_tick_number(a, std::fabs(a - std::round(a)) < 1e-9 ? 0 : 1, false);
    // 0° belongs to both hemispheres, and so does 180° of longitude, so neither takes a letter.
    const bool plain = a < 1e-9 || (lon && std::fabs(a - 180) < 1e-9);
    const char* hemi = plain ? "" : lon ? (d < 0 ? "W" : "E") : (d < 0 ? "S" : "N");
    return num + "°" + hemi;
}

// Degree ticks of a map axis: the finest step of 1, 2, 5, 10, 15, 30, 45,
// 60 or 90 degrees whose labels fit without touching (and not more than
// about one per three label heights); maps spanning half the globe or more
// take 30 or 60 degrees, which keeps the 180° line.
TickSet degree_ticks(const AxisState& ax, bool x_axis, double lo, double hi, double length, const TickStyle& ts) {
    const double span = hi - lo;
    std::vector<double> steps = {1, 2, 5, 10, 15, 30, 45, 60, 90};
    if (span >= 180) steps = {30, 60, 90};
    TextStyle st;
    st.size = ts.labelsize;
    st.rotation = ts.rotation;
    const double per = ts.labelsize * (x_axis ? 3.0 : 2.0);
    // The clamp keeps the count between 2 and 13. An x axis of 300 points with 10 point labels
    // gives 300 / 30 = 10, so up to 11 ticks.
    const int max_ticks = std::clamp(static_cast<int>(std::floor(length / per)), 1, 12) + 1;
    TickSet out;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const double step = steps[k];
        TickSet t;
        // Starts at the first multiple of the step inside the view: for lo = -23 and a step of 10,
        // ceil(-2.3) * 10 = -20. The slack at both ends keeps a tick that lies exactly on a limit
        // despite rounding.
        for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * std::max(1.0, span); v += step) {
            // Repeated addition can leave a tiny residue, and ceil a negative zero, where 0 is
            // meant.
            const double vv = std::fabs(v) < 1e-9 ? 0.0 : v;
            t.major.push_back(vv);
            t.labels.push_back(degree_label(vv, ax.degrees == "lon"));
        }
        // `out` holds the latest step tried, so the coarsest one is returned even if its labels do
        // not fit.
        out = std::move(t);
        if (k + 1 == steps.size()) break;
        // The count is tested first because measuring the labels below builds a text block for
        // each of them.
        if (static_cast<int>(out.major.size()) > max_ticks) continue;
        // room between neighbouring labels, in points
        double need = 0;
        for (const auto& l : out.labels) {
            TextBlock b(l, st);
            // Along x the widest label counts, plus half a font size of space; along y the
            // tallest, with 40% added.
            need = std::max(need, x_axis ? b.width() + 0.5 * ts.labelsize : 1.4 * b.height());
        }
        // The distance between neighbouring ticks in points: 10 degrees on an axis of 300 points
        // spanning 60 degrees give 50.
        const double room = span > 0 ? step * length / span : 0;
        if (room >= need) break;
    }
    return out;
}

// Picks the source of the ticks in order of precedence: fixed ticks, dates, map degrees, then the
// log or linear scale. The limits are sorted first, so an inverted axis gets the same ticks as an
// upright one.
TickSet make_ticks(const AxisState& ax, bool x_axis, double v0, double v1, double length, const TickStyle& ts) {
    const bool unicode_minus = style_bool("axes.unicode_minus");
    const double lo = std::min(v0, v1), hi = std::max(v0, v1);
    // A tolerance relative to the view, so that ticks on its edges survive rounding at any
    // magnitude.
    const double tol = (hi - lo) * 1e-9;
    TickSet out;
    if (ax.fixed_ticks) {
        std::vector<double> inside;
        std::vector<std::string> labels;
        TickSet fmt_ref;
        if (ax.fixed_labels.empty()) {
            // formatted as automatic ticks of the same spacing would be
            for (std::size_t i = 0; i < ax.fixed_ticks->size(); ++i) {
                const double v = (*ax.fixed_ticks)[i];
                if (ax.date) {
                    // A date's label is borrowed from the first tick of a short view starting at
                    // that date; without such a tick it stays empty.
                    TickSet one = date_ticks(v, v + 1, 2);
                    labels.push_back(one.labels.empty() ? "" : one.labels.front());
                } else {
                    labels.push_back(format_tick_number(v, 0, unicode_minus));
                }
            }
            if (!ax.date && ax.fixed_ticks->size() >= 1) {
                // one number of decimals for all
                int dec = 0;
                // Takes the smallest number of decimals that makes a value whole, then the largest
                // of these: 0.5 needs 1 and 0.25 needs 2, so both are written with 2. A value that
                // no count below 10 makes whole does not raise the number.
                for (double v : *ax.fixed_ticks)
                    for (int d = 0; d < 10; ++d)
                        if (std::fabs(v * std::pow(10, d) - std::round(v * std::pow(10, d))) < 1e-6) {
                            dec = std::max(dec, d);
                            break;
                        }
                // These labels replace the ones made without decimals in the loop above.
                labels.clear();
                for (double v : *ax.fixed_ticks) labels.push_back(format_tick_number(v, dec, unicode_minus));
            }
        } else {
            labels = ax.fixed_labels;
        }
        // Labels are looked up by the tick's place in the full list, before ticks outside the view
        // are dropped. Given labels must therefore be at least as many as the fixed ticks.
        for (std::size_t i = 0; i < ax.fixed_ticks->size(); ++i) {
            const double v = (*ax.fixed_ticks)[i];
            if (v >= lo - tol && v <= hi + tol) {
                out.major.push_back(v);
                out.labels.push_back(labels[i]);
            }
        }
        // Fixed ticks leave here, so they get neither minor ticks nor degree labels.
        return out;
    }
    if (ax.date) {
        // as many ticks as there is room for their labels
        TextStyle st;
        st.size = ts.labelsize;
        st.rotation = ts.rotation;
        // One sample date stands for the size of the labels, since the ticks cannot be chosen
        // before their number is known.
        TextBlock sample("2000-00-00", st);
        const double th = ts.rotation * M_PI / 180;
        // The room a turned label takes along the axis: on x its width at 0 degrees and its height
        // at 90, on y the other way round.
        double extent = x_axis ? sample.width() * std::fabs(std::cos(th)) + sample.height() * std::fabs(std::sin(th))
                               : sample.height() * std::fabs(std::cos(th)) + sample.width() * std::fabs(std::sin(th));
        extent = std::max(extent, sample.height());
        // a fifth of a label's width between two labels
        const int max_ticks = std::clamp(static_cast<int>(length / (extent * 1.2)), 2, 12);
        out = date_ticks(lo, hi, max_ticks);
    } else if (!ax.degrees.empty()) {
        out = degree_ticks(ax, x_axis, lo, hi, length, ts);
    } else {
        const double per = ts.labelsize * (x_axis ? 3.0 : 2.0);
        // A y axis of 100 points with 10 point labels gets 100 / 20 = 5 bins; long axes stop at 9.
        const int bins = std::clamp(static_cast<int>(std::floor(length / per)), 1, 9);
        out = ax.scale == "log" ? log_ticks(lo, hi, bins, unicode_minus) : linear_ticks(lo, hi, bins, unicode_minus);
        // Computed from the major ticks before those outside the view are removed below, so the
        // gaps at the ends of the axis can be filled too.
        if (ax.scale != "log" && ax.minor_on) out.minor = linear_minor_ticks(out.major, lo, hi);
    }
    if (!ax.degrees.empty()) {
        // degree labels: 10°E, 10°W, 40°N, 0°
        std::vector<std::string> deg;
        for (double v : out.major) deg.push_back(degree_label(v, ax.degrees == "lon"));
        out.labels = deg;
        out.offset_text.clear();
    }
    // keep only ticks inside the view
    TickSet in;
    // Majors and labels are filtered together because layout_axis pairs them by index.
    in.offset_text = out.offset_text;
    for (std::size_t i = 0; i < out.major.size(); ++i)
        if (out.major[i] >= lo - tol && out.major[i] <= hi + tol) {
            in.major.push_back(out.major[i]);
            in.labels.push_back(out.labels[i]);
        }
    for (double v : out.minor)
        if (v >= lo - tol && v <= hi + tol) in.minor.push_back(v);
    return in;
}

// Works outwards from the frame: ticks, tick labels, offset text, axis label, each placed beyond
// the one before. The frame's box and maps must be final, and `L` must be empty, since labels are
// appended to it.
void layout_axis(const AxisState& ax, bool x_axis, const Frame& f, AxisLayout& L) {
    const TickStyle ts = tick_style(ax, x_axis, false);
    const AxisMap& m = x_axis ? f.x : f.y;
    const double length = x_axis ? f.box.width() : f.box.height();
    L.ticks = make_ticks(ax, x_axis, m.v0, m.v1, length, ts);
    const double out = out_length(ts);
    TextStyle st;
    st.size = ts.labelsize;
    st.color = ts.labelcolor;
    st.rotation = ts.rotation;
    if (x_axis) {
        st.ha = ts.ha.empty() ? "center" : ts.ha;
        st.va = "top";
    } else {
        st.ha = ts.ha.empty() ? "right" : ts.ha;
        st.va = "center";
    }
    // With hidden labels the ticks are still kept in `L.ticks`, so `labels` can be shorter than
    // the list of major ticks.
    for (std::size_t i = 0; i < L.ticks.major.size() && !ax.labels_hidden; ++i) {
        const double p = m(L.ticks.major[i]);
        L.labels.emplace_back(L.ticks.labels[i], st);
        // Device y grows downwards, so below the frame means adding to y1.
        if (x_axis) L.label_pos.push_back({p, f.box.y1 + out + ts.pad});
        else L.label_pos.push_back({f.box.x0 - out - ts.pad, p});
    }
    // where the tick labels end
    double edge = x_axis ? f.box.y1 + out : f.box.x0 - out;
    // `edge` starts at the tips of the ticks, so an axis without labels still keeps its axis label
    // clear of them.
    for (std::size_t i = 0; i < L.labels.size(); ++i) {
        Box b = L.labels[i].box_at(L.label_pos[i][0], L.label_pos[i][1]);
        if (b.empty()) continue;
        edge = x_axis ? std::max(edge, b.y1) : std::min(edge, b.x0);
    }
    if (!L.ticks.offset_text.empty()) {
        TextStyle os = st;
        // The offset text stays upright even when the tick labels are turned.
        os.rotation = 0;
        if (x_axis) {
            os.ha = "right";
            os.va = "top";
            L.offset.emplace(L.ticks.offset_text, os);
            L.offset_pos = {f.box.x1, edge + 1};
            // On the x axis the offset text lies under the tick labels, so the axis label has to
            // move down past it. On the y axis it stands above the frame and leaves `edge` alone.
            edge = L.offset->box_at(L.offset_pos[0], L.offset_pos[1]).y1;
        } else {
            os.ha = "left";
            os.va = "bottom";
            L.offset.emplace(L.ticks.offset_text, os);
            L.offset_pos = {f.box.x0, f.box.y0 - 2};
        }
    }
    if (!ax.label.empty()) {
        TextStyle ls = label_text_style(ax.label_opts);
        const double pad = ax.label_opts.labelpad.value_or(style_number("axes.labelpad"));
        if (x_axis) {
            ls.ha = "center";
            ls.va = "top";
            L.axis_label.emplace(ax.label, ls);
            L.axis_label_pos = {(f.box.x0 + f.box.x1) / 2, edge + pad};
        } else {
            ls.ha = "right";
            ls.va = "center";
            // Turned to read upwards; with right alignment the text ends `pad` points left of the
            // tick labels.
            ls.rotation = 90;
            L.axis_label.emplace(ax.label, ls);
            L.axis_label_pos = {edge - pad, (f.box.y0 + f.box.y1) / 2};
        }
    }
}
// Lays out one axes in its cell, growing `deco` as decorations are added so that later ones can be
// placed outside the earlier ones. `room_pass` marks the second run, made when the y axis is
// raised to clear a legend.
AxesLayout layout_axes(Axes::State& s, const Box& cell, const Box& figure, bool room_pass = false) {
    // The raised top is kept in the axes' state, so one left by an earlier layout must be cleared
    // before the limits are resolved. The second run has to keep it.
    if (!room_pass) s.y.room_hi.reset();
    AxesLayout L;
    Box box = cell;
    if (s.polar) L.frame.polar = polar_geometry(s, box);
    L.frame.box = box;
    L.frame.figure = figure;
    auto [x0, x1] = resolve_limits(s, true);
    auto [y0, y1] = resolve_limits(s, false);
    L.frame.x = AxisMap{s.x.scale == "log", x0, x1, box.x0, box.x1};
    // The y map runs from the bottom of the box to its top, which puts the first limit at the
    // bottom although device y grows downwards.
    L.frame.y = AxisMap{s.y.scale == "log", y0, y1, box.y1, box.y0};
    if (s.polar) {
        layout_polar_axes(s, L.frame, L.x, L.y);
    } else {
        layout_axis(s.x, true, L.frame, L.x);
        layout_axis(s.y, false, L.frame, L.y);
        if (s.map) {
            // degree labels meeting at a corner: the longitude label gives way
            std::vector<Box> ys;
            for (std::size_t i = 0; i < L.y.labels.size(); ++i)
                ys.push_back(L.y.labels[i].box_at(L.y.label_pos[i][0], L.y.label_pos[i][1]));
            // Runs backwards so that an erased label does not shift those still to be visited.
            for (std::size_t i = L.x.labels.size(); i-- > 0;) {
                const Box b = L.x.labels[i].box_at(L.x.label_pos[i][0], L.x.label_pos[i][1]);
                const bool hit = std::any_of(ys.begin(), ys.end(), [&](const Box& y) {
                    // The comparisons are strict: boxes that merely share an edge do not collide.
                    return b.x0 < y.x1 && y.x0 < b.x1 && b.y0 < y.y1 && y.y0 < b.y1;
                });
                if (!hit) continue;
                // Label and position go together to keep their indices matched. The tick itself
                // stays in `L.x.ticks`.
                L.x.labels.erase(L.x.labels.begin() + static_cast<std::ptrdiff_t>(i));
                L.x.label_pos.erase(L.x.label_pos.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    Box deco = box;
    if (!s.polar) {
        const double xo = out_length(tick_style(s.x, true, false)), yo = out_length(tick_style(s.y, false, false));
        // Ticks stand out on the left and at the bottom even where no label covers them.
        deco.add(Box{box.x0 - yo, box.y0, box.x1, box.y1 + xo});
    }
    for (AxisLayout* al : {&L.x, &L.y}) {
        for (std::size_t i = 0; i < al->labels.size(); ++i)
            deco.add(al->labels[i].box_at(al->label_pos[i][0], al->label_pos[i][1]));
        if (al->offset) deco.add(al->offset->box_at(al->offset_pos[0], al->offset_pos[1]));
        if (al->axis_label) deco.add(al->axis_label->box_at(al->axis_label_pos[0], al->axis_label_pos[1]));
    }
    if (!s.title.empty()) {
        TextStyle ts = title_text_style(s.title_opts, false);
        ts.va = "bottom";
        ts.ha = s.title_opts.loc;
        const double pad = s.title_opts.pad.value_or(style_number("axes.titlepad"));
        double top = box.y0;
        // The y axis's offset text sits above the frame's top left corner, so the title is lifted
        // over it.
        if (L.y.offset) top = std::min(top, L.y.offset->box_at(L.y.offset_pos[0], L.y.offset_pos[1]).y0);
        // above angle labels and texts that stand out over the frame
        for (std::size_t i = 0; s.polar && i < L.x.labels.size(); ++i)
            top = std::min(top, L.x.labels[i].box_at(L.x.label_pos[i][0], L.x.label_pos[i][1]).y0);
        for (const auto& art : s.artists) {
            const Box e = art->extent(L.frame);
            // An item counts if it rises above the frame and overlaps it sideways; a text wholly
            // to one side does not lift the title.
            if (!e.empty() && e.y0 < box.y0 && e.x1 > box.x0 && e.x0 < box.x1) top = std::min(top, e.y0);
        }
        const double x = s.title_opts.loc == "left" ? box.x0 : s.title_opts.loc == "right" ? box.x1 : (box.x0 + box.x1) / 2;
        L.title.emplace(s.title, ts);
        L.title_pos = {x, top - pad};
        deco.add(L.title->box_at(L.title_pos[0], L.title_pos[1]));
    }
    for (const auto& art : s.artists) deco.add(art->extent(L.frame));
    if (s.legend) {
        // `deco` already holds labels, title and texts at this point, so the legend can be placed
        // with regard to them.
        L.legend = layout_legend(s, L.frame, deco);
        // Room is made for a legend in the upper part of the frame, and only where the top of the
        // y axis is automatic. A top given by the user, an inverted axis, a map or a polar frame
        // keeps its limits.
        if (L.legend && s.legend->make_room && !room_pass && !L.legend->outside && L.legend->placed.starts_with("upper") &&
            !s.polar && !s.map && !s.y.lim_hi && !s.y.inverted) {
            if (const auto hi = legend_room(s, L)) {
                s.y.room_hi = hi;
                // A new top changes the map, the ticks and the width of their labels, so the whole
                // axes is laid out again. Passing true limits this to one repetition.
                return layout_axes(s, cell, figure, true);
            }
        }
        if (L.legend) deco.add(L.legend->box);
    }
    double right_edge = box.x1;
    // Colour bars start to the right of a legend that stands outside on that side, rather than
    // over it.
    if (L.legend && L.legend->outside && L.legend->box.x0 >= box.x1) right_edge = L.legend->box.x1;
    for (const auto& cb : s.colorbars) {
        const Colorbar::State& cs = AxesAccess::state(*cb);
        L.colorbars.push_back(layout_colorbar(cs, box, deco, right_edge));
        const Box e = L.colorbars.back().extent();
        // Vertical bars are stacked towards the right, each starting from the end of the one
        // before. Horizontal bars do not move the edge.
        if (L.colorbars.back().vertical) right_edge = e.x1;
        deco.add(e);
    }
    L.deco = deco;
    return L;
}

}  // namespace

TickStyle tick_style(const AxisState& ax, bool x_axis, bool minor) {
    const std::string p = x_axis ? "xtick." : "ytick.";
    TickStyle t;
    t.labelsize = style_font_size(p + "labelsize");
    // The padding comes from the major setting for minor ticks as well; length and width have a
    // setting of their own.
    t.pad = style_number(p + "major.pad");
    t.length = style_number(p + (minor ? "minor.size" : "major.size"));
    t.width = style_number(p + (minor ? "minor.width" : "major.width"));
    t.direction = style_text(p + "direction");
    t.color = style_color(p + "color");
    // Labels take the colour of the ticks unless tick_params gives a label colour below.
    t.labelcolor = t.color;
    // What was given for this kind of tick is laid over the style, field by field, so an unset
    // field keeps the style's value.
    const tick_args& o = minor ? ax.minor_over : ax.major_over;
    if (o.labelsize) t.labelsize = font_size_points(*o.labelsize);
    if (o.pad) t.pad = *o.pad;
    if (o.length) t.length = *o.length;
    if (o.width) t.width = *o.width;
    if (o.rotation) t.rotation = *o.rotation;
    if (o.ha) t.ha = *o.ha;
    if (o.direction) t.direction = *o.direction;
    if (o.labelcolor) t.labelcolor = parse_color(*o.labelcolor);
    return t;
}

std::optional<GridStyle> grid_style(const AxisState& ax, bool minor, bool polar) {
    const int state = minor ? ax.grid_minor : ax.grid_major;
    // A negative state means grid() has not decided: a minor grid is then off, and a major one
    // follows the style. Otherwise 1 turns the grid on.
    const bool on = state < 0 ? (!minor && style_bool(polar ? "polaraxes.grid" : "axes.grid")) : state == 1;
    if (!on) return std::nullopt;
    const grid_args& o = minor ? ax.grid_minor_opts : ax.grid_major_opts;
    GridStyle g;
    g.color = o.color.empty() ? style_color("grid.color") : parse_color(o.color);
    // NaN means "not given", which leaves 0 usable as a real value for alpha and, below, for the
    // width.
    g.color.a *= std::isnan(o.alpha) ? style_number("grid.alpha") : o.alpha;
    g.linestyle = normalize_linestyle(o.linestyle.empty() ? style_text("grid.linestyle") : o.linestyle);
    g.linewidth = std::isnan(o.linewidth) ? style_number("grid.linewidth") : o.linewidth;
    return g;
}

// Limits come from one of three paths: a polar frame's angle or radius range, two given limits, or
// the data with margins. The last two share the log and single-point repairs at the end.
std::pair<double, double> resolve_limits(const Axes::State& s, bool x_axis) {
    const AxisState& ax = x_axis ? s.x : s.y;
    if (s.polar) {
        if (x_axis) return {s.polar->thetamin * M_PI / 180, s.polar->thetamax * M_PI / 180};
        DataLimits d;
        for (const auto& a : s.artists) a->limits(d);
        // The radius starts at 0 unless the data go below it, and ends 5% beyond the largest
        // value: data up to 10 give 0 to 10.5.
        double lo = ax.lim_lo.value_or(std::isfinite(d.y0) ? std::min(0.0, d.y0) : 0.0);
        double hi = ax.lim_hi.value_or(std::isfinite(d.y1) ? d.y1 * 1.05 : 1.0);
        // Written as a negation so that NaN is caught along with an empty or reversed range.
        if (!(hi > lo)) hi = lo + 1;
        return {lo, hi};
    }
    const bool log = ax.scale == "log";
    double lo, hi;
    // With both limits given the data are not looked at.
    if (ax.lim_lo && ax.lim_hi) {
        lo = *ax.lim_lo;
        hi = *ax.lim_hi;
    } else {
        DataLimits d;
        for (const auto& a : s.artists) a->limits(d);
        double dlo = x_axis ? d.x0 : d.y0, dhi = x_axis ? d.x1 : d.y1;
        const double minpos = x_axis ? d.xminpos : d.yminpos;
        const std::vector<double>& sticky = x_axis ? d.sticky_x : d.sticky_y;
        if (log) {
            // Without a positive value a log axis has nothing to show, so it takes one decade from
            // 1 to 10.
            if (!std::isfinite(minpos)) {
                dlo = 1;
                dhi = 10;
            } else {
                // Zero and negative values cannot set the low end: for data 0, 0.1 and 10 it
                // becomes 0.1.
                dlo = std::max(dlo, minpos);
                if (!(dhi >= dlo)) dhi = dlo;
            }
        }
        if (s.map) {
            // the data's region with a margin, rounded outwards to 5 degrees
            const double full_lo = x_axis ? -180 : -90, full_hi = x_axis ? 180 : 90;
            // Without data the limits are still +inf and -inf, which fail this comparison, and the
            // whole globe is shown.
            if (!(dlo <= dhi)) {
                lo = full_lo;
                hi = full_hi;
            } else {
                // At least one degree of margin: data from 3 to 17 get 1 degree, so 2 and 18 are
                // rounded outwards to 0 and 20.
                const double m = std::max(0.05 * (dhi - dlo), 1.0);
                lo = std::floor((dlo - m) / 5) * 5;
                hi = std::ceil((dhi + m) / 5) * 5;
                if (!x_axis) {
                    // Latitudes stop at the poles after rounding; longitudes are not clamped.
                    lo = std::max(lo, -90.0);
                    hi = std::min(hi, 90.0);
                }
            }
        } else if (!(dlo <= dhi)) {
            dlo = log ? 1 : 0;
            dhi = log ? 10 : 1;
            lo = dlo;
            hi = dhi;
        } else {
            // A single value is widened first, because a margin taken as a share of a zero range
            // would be zero.
            auto [a, b] = nonsingular(dlo, dhi, ax.date, log);
            const double margin = style_number(x_axis ? "axes.xmargin" : "axes.ymargin");
            if (log) {
                // On a log axis the margin is a share of the decades: 1 to 100 with a margin of
                // 0.05 gains 0.1 decade at each end, about 0.79 to 126.
                const double la = std::log10(a), lb = std::log10(b), mm = (lb - la) * margin;
                lo = std::pow(10.0, la - mm);
                hi = std::pow(10.0, lb + mm);
            } else {
                const double mm = (b - a) * margin;
                lo = a - mm;
                hi = b + mm;
            }
            // sticky edges (bar bottoms): no margin beyond them
            double lo_b = -INFINITY, hi_b = INFINITY;
            for (double st : sticky) {
                // A sticky value counts when it lies at or beyond the data's end, and the nearest
                // one wins. Data from 0 to 8 with a sticky 0 and a margin of 0.05 would start at
                // -0.4 and start at 0 instead, while the top stays at 8.4.
                if (st <= dlo) lo_b = std::max(lo_b, st);
                if (st >= dhi) hi_b = std::min(hi_b, st);
            }
            // A sticky 0, as under bars, cannot be the low end of a log axis and is passed over
            // there.
            if (std::isfinite(lo_b) && lo < lo_b && !(log && lo_b <= 0)) lo = lo_b;
            if (std::isfinite(hi_b) && hi > hi_b) hi = hi_b;
        }
        // Room for a legend can raise the top but never lower it. Limits given by the user come
        // after it and override whatever was computed.
        if (ax.room_hi && !ax.lim_hi) hi = std::max(hi, *ax.room_hi);
        if (ax.lim_lo) lo = *ax.lim_lo;
        if (ax.lim_hi) hi = *ax.lim_hi;
    }
    // A log axis needs positive limits: given 0 to 100, the low end becomes 0.1, three decades
    // below the top. A top that is not positive is then set a decade above the low end.
    if (log && !(lo > 0)) lo = hi > 0 ? hi / 1000 : 1;
    if (log && !(hi > 0)) hi = lo * 10;
    // Checked again because given limits may coincide with each other or with the data's end.
    auto [a, b] = nonsingular(lo, hi, ax.date, log);
    // Swapped last, so that the steps above can rely on lo being the smaller end.
    return ax.inverted ? std::pair{b, a} : std::pair{a, b};
}

// Panel sizes depend on the room their decorations need, and the decorations depend on the panel
// sizes, so the layout is repeated a few times and then done once more with the final boxes.
FigureLayout layout_figure(Figure::State& fs) {
    FigureLayout L;
    // 72 points to the inch: a width of 6.4 inches is 460.8 points.
    L.width = fs.width_in * 72;
    L.height = fs.height_in * 72;
    const double W = L.width, H = L.height;
    const Box figure{0, 0, W, H};
    // The space between panels is a share of the figure spread over the
    // gaps, and a panel's least size a share spread over the panels, so
    // that a grid of many rows or columns still fits on the page.
    const int nr = fs.nrows, nc = fs.ncols;
    // With 5 columns the 4 gaps share 2% of the width. The lower bound of 1 avoids a division by
    // zero for a single row or column.
    const double pad = 4, wsp = 0.02 * W / std::max(nc - 1, 1), hsp = 0.02 * H / std::max(nr - 1, 1);
    double top_extra = 0;
    if (!fs.suptitle.empty()) {
        TextStyle ts = title_text_style(fs.suptitle_opts, true);
        ts.ha = "center";
        ts.va = "top";
        L.suptitle.emplace(fs.suptitle, ts);
        L.suptitle_pos = {W / 2, pad};
        top_extra = L.suptitle->height() + pad;
    }
    std::vector<Box> boxes(fs.axes.size());
    // Starting guesses for the margins around the panels; the first pass replaces them with
    // measured ones.
    std::vector<double> colL(nc, 0.08 * W), colR(nc, 0.03 * W), rowT(nr, 0.05 * H), rowB(nr, 0.08 * H);
    // Turns the current margins into boxes. Panels share one size, what is left of the page
    // divided by the number of columns or rows, while each column and row has its own margins, so
    // frames line up across the grid.
    auto place = [&] {
        const double aw = std::max(
            (W - 2 * pad - std::accumulate(colL.begin(), colL.end(), 0.0) - std::accumulate(colR.begin(), colR.end(), 0.0) -
             (nc - 1) * wsp) / nc,
            0.05 * W / nc);
        const double ah = std::max((H - 2 * pad - top_extra - std::accumulate(rowT.begin(), rowT.end(), 0.0) -
                                    std::accumulate(rowB.begin(), rowB.end(), 0.0) - (nr - 1) * hsp) / nr,
                                   0.05 * H / nr);
        for (std::size_t i = 0; i < fs.axes.size(); ++i) {
            const Axes::State& s = AxesAccess::state(*fs.axes[i]);
            double x = pad;
            for (int c = 0; c < s.col; ++c) x += colL[c] + aw + colR[c] + wsp;
            x += colL[s.col];
            double y = pad + top_extra;
            for (int r = 0; r < s.row; ++r) y += rowT[r] + ah + rowB[r] + hsp;
            y += rowT[s.row];
            boxes[i] = {x, y, x + aw, y + ah};
        }
    };
    place();
    for (int iter = 0; iter < 3; ++iter) {
        L.axes.clear();
        // The margins are measured afresh in each pass, so they can shrink as well as grow.
        std::fill(colL.begin(), colL.end(), 0);
        std::fill(colR.begin(), colR.end(), 0);
        std::fill(rowT.begin(), rowT.end(), 0);
        std::fill(rowB.begin(), rowB.end(), 0);
        for (std::size_t i = 0; i < fs.axes.size(); ++i) {
            Axes::State& s = AxesAccess::state(*fs.axes[i]);
            L.axes.push_back(layout_axes(s, boxes[i], figure));
            const Box& d = L.axes.back().deco;
            // A column's margin is the largest overhang among its panels. Starting from 0, a panel
            // whose decorations stay inside its box adds nothing.
            colL[s.col] = std::max(colL[s.col], boxes[i].x0 - d.x0);
            colR[s.col] = std::max(colR[s.col], d.x1 - boxes[i].x1);
            rowT[s.row] = std::max(rowT[s.row], boxes[i].y0 - d.y0);
            rowB[s.row] = std::max(rowB[s.row], d.y1 - boxes[i].y1);
        }
        // The boxes now differ from those `L.axes` was laid out with; the last loop below brings
        // the two together again.
        place();
    }
    // A lone polar frame sits where the usual subplot box puts it (left
    // 0.125, right 0.9, bottom 0.11, top 0.88 of the figure) when its
    // decorations fit in the figure there, so that texts placed in figure
    // fractions around it land where such charts expect them.
    if (fs.axes.size() == 1 && nr == 1 && nc == 1 && fs.suptitle.empty()) {
        Axes::State& s = AxesAccess::state(*fs.axes[0]);
        if (s.polar) {
            // Fractions counted from the bottom are turned over for device y: the top is 1 - 0.88
            // = 0.12 and the bottom 1 - 0.11 = 0.89.
            const Box usual{0.125 * W, 0.12 * H, 0.9 * W, 0.89 * H};
            // A trial layout, of which just the extent of the decorations is used.
            const Box d = layout_axes(s, usual, figure).deco;
            if (d.x0 >= 0 && d.y0 >= 0 && d.x1 <= W && d.y1 <= H) boxes[0] = usual;
        }
    }
    // equal aspect: shrink the box around its centre
    for (std::size_t i = 0; i < fs.axes.size(); ++i) {
        Axes::State& s = AxesAccess::state(*fs.axes[i]);
        if (s.aspect != "equal" || s.polar) continue;
        // Uses the limits as left by the latest layout, including a top raised for a legend.
        auto [x0, x1] = resolve_limits(s, true);
        auto [y0, y1] = resolve_limits(s, false);
        auto t = [](double v, bool log) { return log ? std::log10(v) : v; };
        // Spans are measured in decades on a log axis, so equal aspect there means equal lengths
        // per decade.
        const double dx = std::fabs(t(x1, s.x.scale == "log") - t(x0, s.x.scale == "log"));
        const double dy = std::fabs(t(y1, s.y.scale == "log") - t(y0, s.y.scale == "log"));
        if (!(dx > 0) || !(dy > 0)) continue;
        Box& b = boxes[i];
        const double want = dy / dx;  // height / width
        // A view 20 wide and 10 high wants a ratio of 0.5: a box of 200 by 200 is too tall and
        // becomes 200 by 100 around the same centre. A box that is too flat loses width instead.
        if (b.height() / b.width() > want) {
            const double h = b.width() * want, cy = (b.y0 + b.y1) / 2;
            b.y0 = cy - h / 2;
            b.y1 = cy + h / 2;
        } else {
            const double w = b.height() / want, cx = (b.x0 + b.x1) / 2;
            b.x0 = cx - w / 2;
            b.x1 = cx + w / 2;
        }
    }
    // The boxes may have moved or shrunk since the last pass, so ticks, labels and legends are
    // made anew for the final ones.
    L.axes.clear();
    for (std::size_t i = 0; i < fs.axes.size(); ++i)
        L.axes.push_back(layout_axes(AxesAccess::state(*fs.axes[i]), boxes[i], figure));

    for (const auto& a : L.axes) L.content.add(a.deco);
    if (L.suptitle) L.content.add(L.suptitle->box_at(L.suptitle_pos[0], L.suptitle_pos[1]));
    // Figure texts belong to no axes, so they are measured in a frame whose box is the whole
    // figure. Its axis maps keep their defaults.
    Frame ff;
    ff.box = figure;
    ff.figure = figure;
    for (const auto& t : fs.texts) L.content.add(t->extent(ff));
    return L;
}

}  // namespace zem::plot::detail
