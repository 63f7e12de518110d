// Drawing a laid-out figure on a Cairo context.
#include <algorithm>
#include <functional>

#include <cairo.h>

#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

// Length of a tick that sticks out of the frame. Together with in_part it splits t.length between
// the two sides: an "inout" tick of length 3.5 gets 1.75 on each, "out" puts all of it here and
// "in" none.
double out_part(const TickStyle& t) { return t.direction == "in" ? 0 : t.direction == "inout" ? t.length / 2 : t.length; }
double in_part(const TickStyle& t) { return t.direction == "out" ? 0 : t.direction == "inout" ? t.length / 2 : t.length; }

// Here the x axis carries the angles and the y axis the radii. An angle tick becomes one straight
// spoke from r0 to r1, a radius tick an arc from t0 to t1.
void draw_polar_grid(Canvas& c, const AxesLayout& L, const Axes::State& s) {
    const Frame& f = L.frame;
    const PolarGeometry& g = f.polar;
    Canvas::Direct direct(c);
    for (bool x_axis : {true, false}) {
        auto gs = grid_style(x_axis ? s.x : s.y, false, true);
        if (!gs) continue;
        const AxisLayout& al = x_axis ? L.x : L.y;
        for (double t : al.ticks.major) {
            // The tolerance scales with the radial span, so a tick that misses r0 only by rounding
            // is still taken as r0. With r0 = 0 and r1 = 10, radii up to 1e-8 are skipped.
            if (!x_axis && std::fabs(t - g.r0) <= 1e-9 * std::fabs(g.r1 - g.r0)) continue;  // no arc at the centre
            std::vector<std::array<double, 2>> pts;
            if (x_axis) {
                pts = {f.dev(t, g.r0), f.dev(t, g.r1)};
            } else {
                // The arc is approximated by 180 chords through 181 points, both ends included. On
                // a full turn that is one point every 2 degrees; a narrower sector gets finer
                // steps.
                for (int k = 0; k <= 180; ++k) pts.push_back(f.dev(g.t0 + (g.t1 - g.t0) * k / 180.0, t));
            }
            c.device_line(pts, gs->color, gs->linewidth, gs->linestyle);
        }
    }
}

// Polar frames are handed over whole. Otherwise minor lines go first, so that major lines cover
// them where they cross, and an axis whose grid_style is empty is passed over.
void draw_grid(Canvas& c, const AxesLayout& L, const Axes::State& s) {
    const Frame& f = L.frame;
    if (f.polar.on) {
        draw_polar_grid(c, L, s);
        return;
    }
    for (bool minor : {true, false}) {
        for (bool x_axis : {true, false}) {
            const AxisState& ax = x_axis ? s.x : s.y;
            auto g = grid_style(ax, minor);
            if (!g) continue;
            const AxisLayout& al = x_axis ? L.x : L.y;
            const std::vector<double>& ticks = minor ? al.ticks.minor : al.ticks.major;
            std::vector<std::array<std::array<double, 2>, 2>> lines;
            for (double t : ticks) {
                const double p = x_axis ? f.x(t) : f.y(t);
                // A tick can map to an infinite or NaN position, which has no place on the page,
                // so it gets no line. draw_ticks makes the same test, which keeps marks and grid
                // lines in step.
                if (!std::isfinite(p)) continue;
                if (x_axis) lines.push_back({{{p, f.box.y0}, {p, f.box.y1}}});
                else lines.push_back({{{f.box.x0, p}, {f.box.x1, p}}});
            }
            // The lines of one axis and one level share a style and are passed on in a single
            // call, together with the frame box.
            c.axis_lines(lines, g->color, g->linewidth, g->linestyle, f.box);
        }
    }
}

// Draws tick marks, their labels and the offset text from positions the layout has already worked
// out. Device y grows downwards, so the bottom edge is box.y1 and outward means +y for x ticks,
// but -x for y ticks on the left edge.
void draw_ticks(Canvas& c, const AxesLayout& L, const Axes::State& s) {
    const Frame& f = L.frame;
    Canvas::Direct direct(c);
    if (f.polar.on) {  // labels, and radius ticks on the thetamin edge of a sector
        const PolarGeometry& g = f.polar;
        // A full circle has no straight edge to put radius ticks on. The 1e-9 margin keeps a turn
        // that falls short of 2 pi only by rounding from being treated as a sector.
        if (g.t1 - g.t0 < 2 * M_PI - 1e-9) {
            const TickStyle ts = tick_style(s.y, false, false);
            // (nx, ny) is the unit vector across the t0 edge, so the tick stands square on it. For
            // t0 = 0 it is (0, 1), down the page: the outer part then runs below the edge and the
            // inner part above it.
            const double out = out_part(ts), in = in_part(ts), nx = std::sin(g.t0), ny = std::cos(g.t0);
            for (double r : L.y.ticks.major) {
                const auto p = f.dev(g.t0, r);
                c.device_line({{p[0] - in * nx, p[1] - in * ny}, {p[0] + out * nx, p[1] + out * ny}}, ts.color,
                              ts.width, "-");
            }
        }
        // Labels are drawn for full circles as well as sectors. label_pos must hold an entry for
        // each label, since both are read with the same index.
        for (const AxisLayout* al : {&L.x, &L.y})
            for (std::size_t i = 0; i < al->labels.size(); ++i)
                al->labels[i].draw(c.cr(), al->label_pos[i][0], al->label_pos[i][1]);
        return;
    }
    for (bool x_axis : {true, false}) {
        const AxisState& ax = x_axis ? s.x : s.y;
        const AxisLayout& al = x_axis ? L.x : L.y;
        for (bool minor : {true, false}) {
            const TickStyle ts = tick_style(ax, x_axis, minor);
            const std::vector<double>& ticks = minor ? al.ticks.minor : al.ticks.major;
            const double out = out_part(ts), in = in_part(ts);
            for (double t : ticks) {
                const double p = x_axis ? f.x(t) : f.y(t);
                if (!std::isfinite(p)) continue;
                if (x_axis) c.device_line({{p, f.box.y1 - in}, {p, f.box.y1 + out}}, ts.color, ts.width, "-");
                else c.device_line({{f.box.x0 - out, p}, {f.box.x0 + in, p}}, ts.color, ts.width, "-");
            }
        }
        for (std::size_t i = 0; i < al.labels.size(); ++i) al.labels[i].draw(c.cr(), al.label_pos[i][0], al.label_pos[i][1]);
        if (al.offset) al.offset->draw(c.cr(), al.offset_pos[0], al.offset_pos[1]);
    }
}

// Strokes the frame outline with one pen, along the sector out to r1 for polar axes and along the
// box otherwise. A zero line width or a fully transparent edge colour ends the call before a path
// is begun, so nothing is left on the context.
void draw_spines(Canvas& c, const AxesLayout& L) {
    Canvas::Direct direct(c);
    const Box& b = L.frame.box;
    const Rgba e = style_color("axes.edgecolor");
    const double lw = style_number("axes.linewidth");
    if (lw <= 0 || e.a <= 0) return;
    cairo_t* cr = c.cr();
    if (L.frame.polar.on) sector_path(cr, L.frame, L.frame.polar.r1);
    else cairo_rectangle(cr, b.x0, b.y0, b.width(), b.height());
    cairo_set_source_rgba(cr, e.r, e.g, e.b, e.a);
    cairo_set_line_width(cr, lw);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
}

// Paints from back to front: shadow, box, title, then the entries. The layout must supply a handle
// position and a text position for each entry, as all three are read with the same index.
void draw_legend(Canvas& c, const LegendLayout& L) {
    Canvas::Direct direct(c);
    cairo_t* cr = c.cr();
    if (L.frameon) {
        if (L.shadow) {
            // The shadow is the same rounded box moved 2 units right and down, in black at 30
            // percent. It has to come before the box, which then covers all but the shifted rim.
            Box sb{L.box.x0 + 2, L.box.y0 + 2, L.box.x1 + 2, L.box.y1 + 2};
            rounded_rect_path(cr, sb, L.radius);
            cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
            cairo_fill(cr);
        }
        rounded_rect_path(cr, L.box, L.radius);
        cairo_set_source_rgba(cr, L.face.r, L.face.g, L.face.b, L.face.a);
        // The fill keeps the path so that the stroke can follow the same outline. The stroke is
        // centred on it, so 0.4 of the 0.8 width lies outside the box.
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, L.edge.r, L.edge.g, L.edge.b, L.edge.a);
        cairo_set_line_width(cr, 0.8);
        cairo_stroke(cr);
    }
    if (L.title) L.title->draw(cr, L.title_pos[0], L.title_pos[1]);
    for (std::size_t i = 0; i < L.entries.size(); ++i) {
        const LegendHandle& h = L.entries[i].handle;
        const double x = L.handle_pos[i][0], y = L.handle_pos[i][1], len = L.handle_len;
        if (h.kind == "patch") {
            // The swatch is centred on y: at font size 10 it is 7 high, 3.5 above and 3.5 below.
            const double hh = 0.7 * L.fontsize;
            cairo_rectangle(cr, x, y - hh / 2, len, hh);
            cairo_set_source_rgba(cr, h.face.r, h.face.g, h.face.b, h.face.a);
            cairo_fill_preserve(cr);
            if (h.edge_width > 0 && h.edge.a > 0) {
                cairo_set_source_rgba(cr, h.edge.r, h.edge.g, h.edge.b, h.edge.a);
                cairo_set_line_width(cr, h.edge_width);
                cairo_stroke(cr);
            }
            // When the edge is not stroked, the preserved rectangle is still the current path.
            // Dropping it here keeps it out of whatever is drawn next.
            cairo_new_path(cr);
        } else {
            // A line entry may also have a marker, which is drawn after the line and sits on its
            // middle. Other kinds that reach this branch show the marker alone.
            if (h.kind == "line") c.device_line({{x, y}, {x + len, y}}, h.color, h.linewidth, h.linestyle);
            if (!h.marker.empty())
                draw_marker(cr, h.marker, x + len / 2, y, h.markersize, h.marker_face, h.marker_edge,
                            h.marker_edge_width);
        }
        L.entries[i].text->draw(cr, L.text_pos[i][0], L.text_pos[i][1]);
    }
}

// Works in bar fractions: pt turns them into device points, band fills a slice between two of
// them, and L.pos gives the fraction for a data value. Colours go down first, then the outline
// over their borders, then ticks and texts.
void draw_colorbar(Canvas& c, const ColorbarLayout& L) {
    Canvas::Direct direct(c);
    cairo_t* cr = c.cr();
    const Colorbar::State& cs = *L.cb;
    const Colormap& cmap = *cs.m.cmap;
    const Norm& norm = *cs.m.norm;
    // a point of the bar at position p (0 = low end) across fraction q
    auto pt = [&](double p, double q) -> std::array<double, 2> {
        // The low end of a vertical bar is at the bottom, where device y is largest. With y0 = 100
        // and y1 = 300, p = 0.25 gives y = 250.
        if (L.vertical) return {L.bar.x0 + q * L.bar.width(), L.bar.y1 - p * L.bar.height()};
        return {L.bar.x0 + p * L.bar.width(), L.bar.y0 + q * L.bar.height()};
    };
    auto band = [&](double p0, double p1, const Rgba& col) {
        auto a = pt(p0, 0), b = pt(p1, 1);
        cairo_rectangle(cr, std::min(a[0], b[0]), std::min(a[1], b[1]), std::fabs(b[0] - a[0]), std::fabs(b[1] - a[1]));
        cairo_set_source_rgba(cr, col.r, col.g, col.b, col.a);
        cairo_fill(cr);
    };
    cairo_save(cr);
    // Neighbouring bands share an edge. With antialiasing on, both would cover the pixels there
    // only partly and a faint seam would show. It is switched back on for the slanted sides of the
    // triangles.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    std::vector<double> edges;
    // The norm's own boundaries take precedence over contour levels. With neither, edges stays
    // empty and the bar is drawn as a smooth gradient.
    if (auto bi = boundary_info(norm)) edges = bi->boundaries;
    else if (!cs.m.levels.empty()) edges = cs.m.levels;
    if (!edges.empty()) {
        for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
            const double p0 = L.pos(edges[k]), p1 = L.pos(edges[k + 1]);
            if (p1 <= p0) continue;
            // The band takes the colour of the value halfway between its edges, which belongs
            // clearly to this band and not to a neighbour: edges 1 and 3 are coloured as 2.
            band(p0, p1, cmap(norm(0.5 * (edges[k] + edges[k + 1]))));
        }
    } else {
        const int n = 256;
        // The gradient skips the norm, because the bar fraction is used directly as the colour map
        // position. Each slice is coloured at its centre, so slice 0 uses 0.5 / 256.
        for (int k = 0; k < n; ++k) band(static_cast<double>(k) / n, static_cast<double>(k + 1) / n, cmap((k + 0.5) / n));
    }
    // extension triangles in the colours of values beyond the ends
    const double span = norm.vmax() - norm.vmin();
    auto triangle = [&](bool low, const Rgba& col, bool fill) {
        const double e = L.ext_len;
        cairo_new_path(cr);
        if (L.vertical) {
            const double y = low ? L.bar.y1 : L.bar.y0, tip = low ? y + e : y - e;
            cairo_move_to(cr, L.bar.x0, y);
            cairo_line_to(cr, L.bar.x1, y);
            cairo_line_to(cr, (L.bar.x0 + L.bar.x1) / 2, tip);
        } else {
            const double x = low ? L.bar.x0 : L.bar.x1, tip = low ? x - e : x + e;
            cairo_move_to(cr, x, L.bar.y0);
            cairo_line_to(cr, x, L.bar.y1);
            cairo_line_to(cr, tip, (L.bar.y0 + L.bar.y1) / 2);
        }
        cairo_close_path(cr);
        if (fill) {
            cairo_set_source_rgba(cr, col.r, col.g, col.b, col.a);
            cairo_fill(cr);
        }
    };
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    // The value is moved just past the end to get the out-of-range colour: for a norm from 0 to 10
    // it is about -1e-8. The 1e-300 keeps the shift from being zero when vmin and the span are
    // both 0.
    if (L.ext_lo) triangle(true, cmap(norm(norm.vmin() - 1e-9 * std::fabs(span) - 1e-300)), true);
    if (L.ext_hi) triangle(false, cmap(norm(norm.vmax() + 1e-9 * std::fabs(span) + 1e-300)), true);
    cairo_restore(cr);
    // outline
    const Rgba edge = style_color("axes.edgecolor");
    cairo_set_source_rgba(cr, edge.r, edge.g, edge.b, edge.a);
    cairo_set_line_width(cr, style_number("axes.linewidth"));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_new_path(cr);
    {
        // The outline is one closed polygon, with a tip inserted between two bar corners wherever
        // there is an extension. It therefore has 4 to 6 points, and no line separates the bar
        // from its triangles.
        const double e = L.ext_len;
        std::vector<std::array<double, 2>> poly;
        if (L.vertical) {
            const double xm = (L.bar.x0 + L.bar.x1) / 2;
            poly = {{L.bar.x0, L.bar.y1}};
            if (L.ext_lo) poly.push_back({xm, L.bar.y1 + e});
            poly.push_back({L.bar.x1, L.bar.y1});
            poly.push_back({L.bar.x1, L.bar.y0});
            if (L.ext_hi) poly.push_back({xm, L.bar.y0 - e});
            poly.push_back({L.bar.x0, L.bar.y0});
        } else {
            const double ym = (L.bar.y0 + L.bar.y1) / 2;
            poly = {{L.bar.x0, L.bar.y0}};
            if (L.ext_lo) poly.push_back({L.bar.x0 - e, ym});
            poly.push_back({L.bar.x0, L.bar.y1});
            poly.push_back({L.bar.x1, L.bar.y1});
            if (L.ext_hi) poly.push_back({L.bar.x1 + e, ym});
            poly.push_back({L.bar.x1, L.bar.y0});
        }
        cairo_move_to(cr, poly[0][0], poly[0][1]);
        for (std::size_t i = 1; i < poly.size(); ++i) cairo_line_to(cr, poly[i][0], poly[i][1]);
        cairo_close_path(cr);
        cairo_stroke(cr);
    }
    // ticks
    const double major_len = style_number("ytick.major.size"), major_w = style_number("ytick.major.width");
    const double minor_len = style_number("ytick.minor.size"), minor_w = style_number("ytick.minor.width");
    const Rgba tc = style_color(L.vertical ? "ytick.color" : "xtick.color");
    auto tick = [&](double v, double len, double w) {
        const double p = L.pos(v);
        // Fraction 1 across the bar is the right side of a vertical bar and the bottom of a
        // horizontal one, so ticks grow outwards from there.
        auto a = pt(p, 1);
        if (L.vertical) c.device_line({{a[0], a[1]}, {a[0] + len, a[1]}}, tc, w, "-");
        else c.device_line({{a[0], a[1]}, {a[0], a[1] + len}}, tc, w, "-");
    };
    for (double v : L.minor) tick(v, minor_len, minor_w);
    for (double v : L.ticks) tick(v, major_len, major_w);
    for (std::size_t i = 0; i < L.labels.size(); ++i) L.labels[i].draw(cr, L.label_pos[i][0], L.label_pos[i][1]);
    if (L.label) L.label->draw(cr, L.label_at[0], L.label_at[1]);
}

// Fills the background, then queues artists, grid, ticks, spines, legend and colorbars with a z
// value each and runs them in that order. The queued calls hold references to s, L and c, so they
// must run before this function returns.
void render_axes(Canvas& c, const Axes::State& s, const AxesLayout& L) {
    {
        // This guard ends with the block, before the queued items run. Items that draw straight on
        // the context make their own.
        Canvas::Direct direct(c);
        const Rgba face = style_color("axes.facecolor");
        if (L.frame.polar.on) sector_path(c.cr(), L.frame, L.frame.polar.r1);
        else cairo_rectangle(c.cr(), L.frame.box.x0, L.frame.box.y0, L.frame.box.width(), L.frame.box.height());
        cairo_set_source_rgba(c.cr(), face.r, face.g, face.b, face.a);
        cairo_fill(c.cr());
    }
    struct Item {
        double z;
        std::function<void()> draw;
    };
    std::vector<Item> items;
    for (const auto& a : s.artists) items.push_back({a->zorder, [&c, &a, &L] { a->draw(c, L.frame); }});
    // Grid and ticks share one level: 0.5, 1.5 or 2.5. At 1.5 they lie over an artist of zorder 1
    // and under one of zorder 2. The axes' own setting wins over the polar rule, and the style
    // parameter is read last.
    double axis_z = 1.5;
    if (s.axisbelow) axis_z = *s.axisbelow ? 0.5 : 2.5;
    else if (s.polar) axis_z = 0.5;  // polar grids lie below everything drawn
    else {
        const std::string below = style_text("axes.axisbelow");
        axis_z = below == "true" ? 0.5 : below == "false" ? 2.5 : 1.5;
    }
    items.push_back({axis_z, [&] { draw_grid(c, L, s); }});
    items.push_back({axis_z, [&] { draw_ticks(c, L, s); }});
    items.push_back({2.5, [&] { draw_spines(c, L); }});
    if (L.legend) items.push_back({5, [&] { draw_legend(c, *L.legend); }});
    for (const auto& cb : L.colorbars) items.push_back({2.5, [&c, &cb] { draw_colorbar(c, cb); }});
    // The sort must be stable, since equal z values keep the order of queuing. An artist of zorder
    // 5 is thus still drawn before the legend and ends up beneath it, while one of zorder 6 covers
    // it.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.z < b.z; });
    for (auto& it : items) it.draw();

    // Axis labels and the title are left out of the sort, so no zorder can put an artist of these
    // axes over them.
    Canvas::Direct direct(c);
    for (const AxisLayout* al : {&L.x, &L.y})
        if (al->axis_label) al->axis_label->draw(c.cr(), al->axis_label_pos[0], al->axis_label_pos[1]);
    if (L.title) L.title->draw(c.cr(), L.title_pos[0], L.title_pos[1]);
}

}  // namespace

// Axes are painted one after another, so later ones cover earlier ones where they overlap. L must
// come from the same figure: L.axes is indexed in step with fs.axes.
void render_figure(Figure::State& fs, const FigureLayout& L, cairo_t* cr, double page_w, double page_h) {
    Canvas canvas(cr, page_w, page_h);
    for (std::size_t i = 0; i < fs.axes.size(); ++i) render_axes(canvas, AxesAccess::state(*fs.axes[i]), L.axes[i]);
    // Figure texts are drawn against a frame whose box is the whole page instead of one axes.
    Frame ff;
    ff.box = {0, 0, L.width, L.height};
    ff.figure = ff.box;
    if (L.suptitle) {
        Canvas::Direct direct(canvas);
        L.suptitle->draw(cr, L.suptitle_pos[0], L.suptitle_pos[1]);
    }
    // Sorting a list of plain pointers leaves fs.texts, which owns the texts, in its own order.
    // Texts of equal zorder are drawn in that order.
    std::vector<const TextArtist*> texts;
    for (const auto& t : fs.texts) texts.push_back(t.get());
    std::stable_sort(texts.begin(), texts.end(), [](const TextArtist* a, const TextArtist* b) { return a->zorder < b->zorder; });
    for (const TextArtist* t : texts) t->draw(canvas, ff);
}

}  // namespace zem::plot::detail
