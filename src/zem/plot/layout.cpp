// Layout: limits from the data, ticks, tick labels, axis labels, titles and
// legends, and the placement of the panels so that their decorations fit
// in the figure.
#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

double out_length(const TickStyle& t) {
    if (t.direction == "in") return 0;
    if (t.direction == "inout") return t.length / 2;
    return t.length;
}

// Limits that are not a single point (a range around it).
std::pair<double, double> nonsingular(double lo, double hi, bool date, bool log) {
    if (hi - lo > std::max(std::fabs(lo), std::fabs(hi)) * 1e-12) return {lo, hi};
    if (date) return {lo - 2, hi + 2};
    if (log) return {lo / 10, hi * 10};
    if (lo == 0) return {-0.05, 0.05};
    return {lo - 0.05 * std::fabs(lo), hi + 0.05 * std::fabs(hi)};
}

std::string label_family(const std::string& family) { return family; }

TextStyle label_text_style(const label_args& o) {
    TextStyle st;
    st.family = label_family(o.family);
    st.size = o.fontsize.is_null() ? style_font_size("axes.labelsize") : font_size_points(o.fontsize);
    const std::string weight = o.weight.empty() ? style_text("axes.labelweight") : o.weight;
    st.bold = weight == "bold";
    st.color = o.color.empty() ? style_color("axes.labelcolor") : parse_color(o.color);
    st.color.a *= o.alpha;
    return st;
}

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
    if (lon) d = std::remainder(d, 360.0);  // -180..180
    const double a = std::fabs(d);
    const std::string num = format_tick_number(a, std::fabs(a - std::round(a)) < 1e-9 ? 0 : 1, false);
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
    const int max_ticks = std::clamp(static_cast<int>(std::floor(length / per)), 1, 12) + 1;
    TickSet out;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const double step = steps[k];
        TickSet t;
        for (double v = std::ceil(lo / step - 1e-9) * step; v <= hi + 1e-9 * std::max(1.0, span); v += step) {
            const double vv = std::fabs(v) < 1e-9 ? 0.0 : v;
            t.major.push_back(vv);
            t.labels.push_back(degree_label(vv, ax.degrees == "lon"));
        }
        out = std::move(t);
        if (k + 1 == steps.size()) break;
        if (static_cast<int>(out.major.size()) > max_ticks) continue;
        // room between neighbouring labels, in points
        double need = 0;
        for (const auto& l : out.labels) {
            TextBlock b(l, st);
            need = std::max(need, x_axis ? b.width() + 0.5 * ts.labelsize : 1.4 * b.height());
        }
        const double room = span > 0 ? step * length / span : 0;
        if (room >= need) break;
    }
    return out;
}

TickSet make_ticks(const AxisState& ax, bool x_axis, double v0, double v1, double length, const TickStyle& ts) {
    const bool unicode_minus = style_bool("axes.unicode_minus");
    const double lo = std::min(v0, v1), hi = std::max(v0, v1);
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
                    TickSet one = date_ticks(v, v + 1, 2);
                    labels.push_back(one.labels.empty() ? "" : one.labels.front());
                } else {
                    labels.push_back(format_tick_number(v, 0, unicode_minus));
                }
            }
            if (!ax.date && ax.fixed_ticks->size() >= 1) {
                // one number of decimals for all
                int dec = 0;
                for (double v : *ax.fixed_ticks)
                    for (int d = 0; d < 10; ++d)
                        if (std::fabs(v * std::pow(10, d) - std::round(v * std::pow(10, d))) < 1e-6) {
                            dec = std::max(dec, d);
                            break;
                        }
                labels.clear();
                for (double v : *ax.fixed_ticks) labels.push_back(format_tick_number(v, dec, unicode_minus));
            }
        } else {
            labels = ax.fixed_labels;
        }
        for (std::size_t i = 0; i < ax.fixed_ticks->size(); ++i) {
            const double v = (*ax.fixed_ticks)[i];
            if (v >= lo - tol && v <= hi + tol) {
                out.major.push_back(v);
                out.labels.push_back(labels[i]);
            }
        }
        return out;
    }
    if (ax.date) {
        // as many ticks as there is room for their labels
        TextStyle st;
        st.size = ts.labelsize;
        st.rotation = ts.rotation;
        TextBlock sample("2000-00-00", st);
        const double th = ts.rotation * M_PI / 180;
        double extent = x_axis ? sample.width() * std::fabs(std::cos(th)) + sample.height() * std::fabs(std::sin(th))
                               : sample.height() * std::fabs(std::cos(th)) + sample.width() * std::fabs(std::sin(th));
        extent = std::max(extent, sample.height());
        const int max_ticks = std::clamp(static_cast<int>(length / (extent * 1.5)), 2, 12);
        out = date_ticks(lo, hi, max_ticks);
    } else if (!ax.degrees.empty()) {
        out = degree_ticks(ax, x_axis, lo, hi, length, ts);
    } else {
        const double per = ts.labelsize * (x_axis ? 3.0 : 2.0);
        const int bins = std::clamp(static_cast<int>(std::floor(length / per)), 1, 9);
        out = ax.scale == "log" ? log_ticks(lo, hi, bins, unicode_minus) : linear_ticks(lo, hi, bins, unicode_minus);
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
    for (std::size_t i = 0; i < L.ticks.major.size() && !ax.labels_hidden; ++i) {
        const double p = m(L.ticks.major[i]);
        L.labels.emplace_back(L.ticks.labels[i], st);
        if (x_axis) L.label_pos.push_back({p, f.box.y1 + out + ts.pad});
        else L.label_pos.push_back({f.box.x0 - out - ts.pad, p});
    }
    // where the tick labels end
    double edge = x_axis ? f.box.y1 + out : f.box.x0 - out;
    for (std::size_t i = 0; i < L.labels.size(); ++i) {
        Box b = L.labels[i].box_at(L.label_pos[i][0], L.label_pos[i][1]);
        if (b.empty()) continue;
        edge = x_axis ? std::max(edge, b.y1) : std::min(edge, b.x0);
    }
    if (!L.ticks.offset_text.empty()) {
        TextStyle os = st;
        os.rotation = 0;
        if (x_axis) {
            os.ha = "right";
            os.va = "top";
            L.offset.emplace(L.ticks.offset_text, os);
            L.offset_pos = {f.box.x1, edge + 1};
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
            ls.rotation = 90;
            L.axis_label.emplace(ax.label, ls);
            L.axis_label_pos = {edge - pad, (f.box.y0 + f.box.y1) / 2};
        }
    }
}

// ---------------------------------------------------------------- legend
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
        std::vector<std::array<double, 2>> pts;
        for (const auto& art : s.artists) art->points(f, pts);
        static const char* const order[] = {"upper right",  "upper left",  "lower left",   "lower right", "right",
                                            "center left",  "center right", "lower center", "upper center", "center"};
        int best = -1;
        for (const char* cand : order) {
            Box b = place_in(f.box, cand, w, h, m.borderaxespad);
            const int score = count_inside(b, pts);
            if (best < 0 || score < best) {
                best = score;
                box = b;
                L.placed = cand;
            }
        }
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

// Ticks of a colour bar: the fixed ones, the boundaries of a boundary
// norm, or nice steps over the norm's range.
void colorbar_ticks(const Colorbar::State& cs, double length, double labelsize, bool vertical, ColorbarLayout& L) {
    const Norm& n = *cs.m.norm;
    const bool unicode_minus = style_bool("axes.unicode_minus");
    const double lo = n.vmin(), hi = n.vmax(), tol = (hi - lo) * 1e-9;
    std::vector<double> ticks;
    std::vector<std::string> texts;
    if (cs.ticks) {
        for (std::size_t i = 0; i < cs.ticks->size(); ++i) {
            const double v = (*cs.ticks)[i];
            if (v < lo - tol || v > hi + tol) continue;
            ticks.push_back(v);
            if (!cs.ticklabels.empty()) texts.push_back(cs.ticklabels[i]);
        }
    } else if (auto bi = boundary_info(n)) {
        const std::size_t stride = (bi->boundaries.size() + 12) / 13;
        for (std::size_t i = 0; i < bi->boundaries.size(); i += stride) ticks.push_back(bi->boundaries[i]);
    } else {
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

ColorbarLayout layout_colorbar(const Colorbar::State& cs, const Box& box, const Box& deco, double right_edge) {
    ColorbarLayout L;
    L.cb = &cs;
    const colorbar_args& a = cs.a;
    L.vertical = a.orientation == "vertical";
    const std::string extend = a.extend.empty() ? cs.m.extend : a.extend;
    L.ext_lo = extend == "min" || extend == "both";
    L.ext_hi = extend == "max" || extend == "both";
    const double pad = std::isnan(a.pad) ? (L.vertical ? 0.05 : 0.1) : a.pad;
    const double len = (L.vertical ? box.height() : box.width()) * a.shrink;
    const double thick = len / a.aspect;
    L.ext_len = 0.05 * len;
    const double inner = len - (L.ext_lo + L.ext_hi) * L.ext_len;
    if (L.vertical) {
        const double x0 = right_edge + pad * box.width();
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
    colorbar_ticks(cs, inner, labelsize, L.vertical, L);
    const double ticklen = style_number("ytick.major.size"), tickpad = style_number("ytick.major.pad");
    TextStyle ts;
    ts.size = labelsize;
    ts.color = style_color(L.vertical ? "ytick.color" : "xtick.color");
    ts.ha = L.vertical ? "left" : "center";
    ts.va = L.vertical ? "center" : "top";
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

// The sector of a polar frame fitted into the cell box.
PolarGeometry polar_geometry(const Axes::State& s, Box& box) {
    PolarGeometry g;
    g.on = true;
    g.t0 = s.polar->thetamin * M_PI / 180;
    g.t1 = s.polar->thetamax * M_PI / 180;
    g.rlabel_angle = s.polar->rlabel_position * M_PI / 180;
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
    // A full circle labels its radii along rlabel_position; a sector labels
    // them outside its thetamin edge, past the ticks, anchored by the
    // direction they stand out in.
    const bool full = g.t1 - g.t0 >= 2 * M_PI - 1e-9;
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

// The top of the y range at which no data point inside the legend's
// columns lies behind the legend; none when nothing is behind it.
std::optional<double> legend_room(const Axes::State& s, const AxesLayout& L) {
    const Frame& f = L.frame;
    const Box& lb = L.legend->box;
    std::vector<std::array<double, 2>> pts;
    for (const auto& art : s.artists) art->points(f, pts);
    const double gap = 2;  // points between the legend and the data
    double top = INFINITY;
    for (const auto& p : pts) {
        if (p[0] >= lb.x0 && p[0] <= lb.x1 && p[1] >= f.box.y0 && p[1] <= f.box.y1) top = std::min(top, p[1]);
    }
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

AxesLayout layout_axes(Axes::State& s, const Box& cell, const Box& figure, bool room_pass = false) {
    if (!room_pass) s.y.room_hi.reset();
    AxesLayout L;
    Box box = cell;
    if (s.polar) L.frame.polar = polar_geometry(s, box);
    L.frame.box = box;
    L.frame.figure = figure;
    auto [x0, x1] = resolve_limits(s, true);
    auto [y0, y1] = resolve_limits(s, false);
    L.frame.x = AxisMap{s.x.scale == "log", x0, x1, box.x0, box.x1};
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
            for (std::size_t i = L.x.labels.size(); i-- > 0;) {
                const Box b = L.x.labels[i].box_at(L.x.label_pos[i][0], L.x.label_pos[i][1]);
                const bool hit = std::any_of(ys.begin(), ys.end(), [&](const Box& y) {
                    return b.x0 < y.x1 && y.x0 < b.x1 && b.y0 < y.y1 && y.y0 < b.y1;
                });
                if (!hit) continue;
                L.x.labels.erase(L.x.labels.begin() + static_cast<std::ptrdiff_t>(i));
                L.x.label_pos.erase(L.x.label_pos.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    Box deco = box;
    if (!s.polar) {
        const double xo = out_length(tick_style(s.x, true, false)), yo = out_length(tick_style(s.y, false, false));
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
        if (L.y.offset) top = std::min(top, L.y.offset->box_at(L.y.offset_pos[0], L.y.offset_pos[1]).y0);
        // above angle labels and texts that stand out over the frame
        for (std::size_t i = 0; s.polar && i < L.x.labels.size(); ++i)
            top = std::min(top, L.x.labels[i].box_at(L.x.label_pos[i][0], L.x.label_pos[i][1]).y0);
        for (const auto& art : s.artists) {
            const Box e = art->extent(L.frame);
            if (!e.empty() && e.y0 < box.y0 && e.x1 > box.x0 && e.x0 < box.x1) top = std::min(top, e.y0);
        }
        const double x = s.title_opts.loc == "left" ? box.x0 : s.title_opts.loc == "right" ? box.x1 : (box.x0 + box.x1) / 2;
        L.title.emplace(s.title, ts);
        L.title_pos = {x, top - pad};
        deco.add(L.title->box_at(L.title_pos[0], L.title_pos[1]));
    }
    for (const auto& art : s.artists) deco.add(art->extent(L.frame));
    if (s.legend) {
        L.legend = layout_legend(s, L.frame, deco);
        if (L.legend && s.legend->make_room && !room_pass && !L.legend->outside && L.legend->placed.starts_with("upper") &&
            !s.polar && !s.map && !s.y.lim_hi && !s.y.inverted) {
            if (const auto hi = legend_room(s, L)) {
                s.y.room_hi = hi;
                return layout_axes(s, cell, figure, true);
            }
        }
        if (L.legend) deco.add(L.legend->box);
    }
    double right_edge = box.x1;
    if (L.legend && L.legend->outside && L.legend->box.x0 >= box.x1) right_edge = L.legend->box.x1;
    for (const auto& cb : s.colorbars) {
        const Colorbar::State& cs = AxesAccess::state(*cb);
        L.colorbars.push_back(layout_colorbar(cs, box, deco, right_edge));
        const Box e = L.colorbars.back().extent();
        if (L.colorbars.back().vertical) right_edge = e.x1;
        deco.add(e);
    }
    L.deco = deco;
    return L;
}

}  // namespace

double ColorbarLayout::pos(double v) const {
    const Norm& n = *cb->m.norm;
    if (auto bi = boundary_info(n)) {
        const auto& b = bi->boundaries;
        if (v <= b.front()) return 0;
        if (v >= b.back()) return 1;
        const std::size_t i = static_cast<std::size_t>(std::upper_bound(b.begin(), b.end(), v) - b.begin()) - 1;
        return (static_cast<double>(i) + (v - b[i]) / (b[i + 1] - b[i])) / (static_cast<double>(b.size()) - 1);
    }
    const double p = n(v);
    return std::isnan(p) ? 0 : std::clamp(p, 0.0, 1.0);
}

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

TickStyle tick_style(const AxisState& ax, bool x_axis, bool minor) {
    const std::string p = x_axis ? "xtick." : "ytick.";
    TickStyle t;
    t.labelsize = style_font_size(p + "labelsize");
    t.pad = style_number(p + "major.pad");
    t.length = style_number(p + (minor ? "minor.size" : "major.size"));
    t.width = style_number(p + (minor ? "minor.width" : "major.width"));
    t.direction = style_text(p + "direction");
    t.color = style_color(p + "color");
    t.labelcolor = t.color;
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
    const bool on = state < 0 ? (!minor && style_bool(polar ? "polaraxes.grid" : "axes.grid")) : state == 1;
    if (!on) return std::nullopt;
    const grid_args& o = minor ? ax.grid_minor_opts : ax.grid_major_opts;
    GridStyle g;
    g.color = o.color.empty() ? style_color("grid.color") : parse_color(o.color);
    g.color.a *= std::isnan(o.alpha) ? style_number("grid.alpha") : o.alpha;
    g.linestyle = normalize_linestyle(o.linestyle.empty() ? style_text("grid.linestyle") : o.linestyle);
    g.linewidth = std::isnan(o.linewidth) ? style_number("grid.linewidth") : o.linewidth;
    return g;
}

std::pair<double, double> resolve_limits(const Axes::State& s, bool x_axis) {
    const AxisState& ax = x_axis ? s.x : s.y;
    if (s.polar) {
        if (x_axis) return {s.polar->thetamin * M_PI / 180, s.polar->thetamax * M_PI / 180};
        DataLimits d;
        for (const auto& a : s.artists) a->limits(d);
        double lo = ax.lim_lo.value_or(std::isfinite(d.y0) ? std::min(0.0, d.y0) : 0.0);
        double hi = ax.lim_hi.value_or(std::isfinite(d.y1) ? d.y1 * 1.05 : 1.0);
        if (!(hi > lo)) hi = lo + 1;
        return {lo, hi};
    }
    const bool log = ax.scale == "log";
    double lo, hi;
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
            if (!std::isfinite(minpos)) {
                dlo = 1;
                dhi = 10;
            } else {
                dlo = std::max(dlo, minpos);
                if (!(dhi >= dlo)) dhi = dlo;
            }
        }
        if (s.map) {
            // the data's region with a margin, rounded outwards to 5 degrees
            const double full_lo = x_axis ? -180 : -90, full_hi = x_axis ? 180 : 90;
            if (!(dlo <= dhi)) {
                lo = full_lo;
                hi = full_hi;
            } else {
                const double m = std::max(0.05 * (dhi - dlo), 1.0);
                lo = std::floor((dlo - m) / 5) * 5;
                hi = std::ceil((dhi + m) / 5) * 5;
                if (!x_axis) {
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
            auto [a, b] = nonsingular(dlo, dhi, ax.date, log);
            const double margin = style_number(x_axis ? "axes.xmargin" : "axes.ymargin");
            if (log) {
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
                if (st <= dlo) lo_b = std::max(lo_b, st);
                if (st >= dhi) hi_b = std::min(hi_b, st);
            }
            if (std::isfinite(lo_b) && lo < lo_b && !(log && lo_b <= 0)) lo = lo_b;
            if (std::isfinite(hi_b) && hi > hi_b) hi = hi_b;
        }
        if (ax.room_hi && !ax.lim_hi) hi = std::max(hi, *ax.room_hi);
        if (ax.lim_lo) lo = *ax.lim_lo;
        if (ax.lim_hi) hi = *ax.lim_hi;
    }
    if (log && !(lo > 0)) lo = hi > 0 ? hi / 1000 : 1;
    if (log && !(hi > 0)) hi = lo * 10;
    auto [a, b] = nonsingular(lo, hi, ax.date, log);
    return ax.inverted ? std::pair{b, a} : std::pair{a, b};
}

FigureLayout layout_figure(Figure::State& fs) {
    FigureLayout L;
    L.width = fs.width_in * 72;
    L.height = fs.height_in * 72;
    const double W = L.width, H = L.height;
    const Box figure{0, 0, W, H};
    // The space between panels is a share of the figure spread over the
    // gaps, and a panel's least size a share spread over the panels, so
    // that a grid of many rows or columns still fits on the page.
    const int nr = fs.nrows, nc = fs.ncols;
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
    std::vector<double> colL(nc, 0.08 * W), colR(nc, 0.03 * W), rowT(nr, 0.05 * H), rowB(nr, 0.08 * H);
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
        std::fill(colL.begin(), colL.end(), 0);
        std::fill(colR.begin(), colR.end(), 0);
        std::fill(rowT.begin(), rowT.end(), 0);
        std::fill(rowB.begin(), rowB.end(), 0);
        for (std::size_t i = 0; i < fs.axes.size(); ++i) {
            Axes::State& s = AxesAccess::state(*fs.axes[i]);
            L.axes.push_back(layout_axes(s, boxes[i], figure));
            const Box& d = L.axes.back().deco;
            colL[s.col] = std::max(colL[s.col], boxes[i].x0 - d.x0);
            colR[s.col] = std::max(colR[s.col], d.x1 - boxes[i].x1);
            rowT[s.row] = std::max(rowT[s.row], boxes[i].y0 - d.y0);
            rowB[s.row] = std::max(rowB[s.row], d.y1 - boxes[i].y1);
        }
        place();
    }
    // A lone polar frame sits where the usual subplot box puts it (left
    // 0.125, right 0.9, bottom 0.11, top 0.88 of the figure) when its
    // decorations fit in the figure there, so that texts placed in figure
    // fractions around it land where such charts expect them.
    if (fs.axes.size() == 1 && nr == 1 && nc == 1 && fs.suptitle.empty()) {
        Axes::State& s = AxesAccess::state(*fs.axes[0]);
        if (s.polar) {
            const Box usual{0.125 * W, 0.12 * H, 0.9 * W, 0.89 * H};
            const Box d = layout_axes(s, usual, figure).deco;
            if (d.x0 >= 0 && d.y0 >= 0 && d.x1 <= W && d.y1 <= H) boxes[0] = usual;
        }
    }
    // equal aspect: shrink the box around its centre
    for (std::size_t i = 0; i < fs.axes.size(); ++i) {
        Axes::State& s = AxesAccess::state(*fs.axes[i]);
        if (s.aspect != "equal" || s.polar) continue;
        auto [x0, x1] = resolve_limits(s, true);
        auto [y0, y1] = resolve_limits(s, false);
        auto t = [](double v, bool log) { return log ? std::log10(v) : v; };
        const double dx = std::fabs(t(x1, s.x.scale == "log") - t(x0, s.x.scale == "log"));
        const double dy = std::fabs(t(y1, s.y.scale == "log") - t(y0, s.y.scale == "log"));
        if (!(dx > 0) || !(dy > 0)) continue;
        Box& b = boxes[i];
        const double want = dy / dx;  // height / width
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
    L.axes.clear();
    for (std::size_t i = 0; i < fs.axes.size(); ++i)
        L.axes.push_back(layout_axes(AxesAccess::state(*fs.axes[i]), boxes[i], figure));

    for (const auto& a : L.axes) L.content.add(a.deco);
    if (L.suptitle) L.content.add(L.suptitle->box_at(L.suptitle_pos[0], L.suptitle_pos[1]));
    Frame ff;
    ff.box = figure;
    ff.figure = figure;
    for (const auto& t : fs.texts) L.content.add(t->extent(ff));
    return L;
}

}  // namespace zem::plot::detail
