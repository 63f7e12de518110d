// Paths drawn in pieces on image surfaces, the pixels of one pass (up to
// Cairo's rounding at the cuts) in a fraction of the time: strips of
// pixel columns for lines and polygons with many edges per row, and bands
// of pixel rows drawn side by side on several threads (draw_in_bands).
//
// Cairo's scan converter slows down with the number of edges that cross
// each pixel row of a path's extent; a month of hourly values makes a
// zig-zag line with hundreds of them. On image surfaces such paths are
// therefore drawn strip by strip (kStrip pixels wide, on whole pixel
// columns): each strip gets only the pieces of the path that reach into
// it, under a clip to the strip. The pixels are those of one pass but
// for Cairo's rounding of a few edge pixels, which depends on where the
// strips are cut (so the strip width is part of the output's bytes), for
// a fraction of the time. Where the context allows it
// (PieceDrawing), the strips of a long path are drawn side by side on
// several threads, in groups each on a context of its own pixel columns:
// a month of hourly values and its min-max band, stroked and filled strip
// by strip on one thread, took half the CPU of a run drawing 100 station
// charts and kept four station workers from using more than about one
// core each.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/pool.hpp"
#include "zem/plot/canvas_internal.hpp"

namespace zem::plot::detail {
namespace {

constexpr double kStrip = 64;

// The smallest and largest x of the runs' points.
std::array<double, 2> x_range(const std::vector<Run>& runs) {
    std::array<double, 2> v{INFINITY, -INFINITY};
    for (const Run& r : runs)
        for (const Point& p : r) {
            v[0] = std::min(v[0], p[0]);
            v[1] = std::max(v[1], p[0]);
        }
    return v;
}

// Strips of whole pixel columns covering [x0, x1], or one strip spanning
// everything when the surface is not an image.
std::vector<std::array<double, 2>> strips(cairo_t* cr, double x0, double x1) {
    if (cairo_surface_get_type(cairo_get_target(cr)) != CAIRO_SURFACE_TYPE_IMAGE || !(x1 - x0 > 2 * kStrip))
        return {{-INFINITY, INFINITY}};
    std::vector<std::array<double, 2>> out;
    for (double a = std::floor(x0 / kStrip) * kStrip; a <= x1; a += kStrip) out.push_back({a, a + kStrip});
    return out;
}

void clip_to_strip(cairo_t* cr, const std::array<double, 2>& s) {
    if (!std::isfinite(s[0])) return;
    double y0, y1, dummy0, dummy1;
    cairo_clip_extents(cr, &dummy0, &y0, &dummy1, &y1);
    cairo_rectangle(cr, s[0], y0, s[1] - s[0], y1 - y0);
    cairo_clip(cr);
}

// What a context draws with, taken over by contexts of its own for pieces
// of its target's pixels (rectangles of whole pixels), drawn side by side
// on the kept threads (pool::share_out_kept): each piece's context has the piece's pixels
// as its target, placed so that user space is still the target's device
// pixels, the same clip and the same source and line settings. Only when
// the context draws with OVER straight into an ARGB32 image (no group, no
// device offset or scale) under a clip of rectangles (or `clip_rect`, the
// clip as the caller knows it, when Cairo cannot list it) and the identity
// matrix, with a solid colour.
struct PieceDrawing {
    cairo_surface_t* target = nullptr;
    int w = 0, h = 0, stride = 0;
    std::vector<cairo_rectangle_t> clip_boxes;
    cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
    double tolerance = 0.1;
    double r = 0, g = 0, b = 0, a = 0;
    cairo_line_cap_t cap = CAIRO_LINE_CAP_BUTT;
    cairo_line_join_t join = CAIRO_LINE_JOIN_MITER;
    double line_width = 1, miter = 10;
    cairo_fill_rule_t fill_rule = CAIRO_FILL_RULE_WINDING;
    std::vector<double> dashes;
    double dash_offset = 0;

    // Whether pieces can take over from `cr`.
    bool take(cairo_t* cr, const cairo_rectangle_t* clip_rect) {
        target = cairo_get_target(cr);
        if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || cairo_get_group_target(cr) != target ||
            cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 ||
            cairo_get_operator(cr) != CAIRO_OPERATOR_OVER)
            return false;
        double ox = 0, oy = 0, sx = 1, sy = 1;
        cairo_surface_get_device_offset(target, &ox, &oy);
        cairo_surface_get_device_scale(target, &sx, &sy);
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        if (ox != 0 || oy != 0 || sx != 1 || sy != 1 || m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 ||
            m.x0 != 0 || m.y0 != 0)
            return false;
        cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
        struct ClipList {
            cairo_rectangle_list_t* l;
            ~ClipList() { cairo_rectangle_list_destroy(l); }
        } clip_list{clip};
        if (clip->status == CAIRO_STATUS_SUCCESS) {
            clip_boxes.assign(clip->rectangles, clip->rectangles + clip->num_rectangles);
        } else if (clip_rect) {
            clip_boxes.assign(1, *clip_rect);
        } else {
            return false;
        }
        if (cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS) return false;
        w = cairo_image_surface_get_width(target);
        h = cairo_image_surface_get_height(target);
        stride = cairo_image_surface_get_stride(target);
        antialias = cairo_get_antialias(cr);
        tolerance = cairo_get_tolerance(cr);
        cap = cairo_get_line_cap(cr);
        join = cairo_get_line_join(cr);
        line_width = cairo_get_line_width(cr);
        miter = cairo_get_miter_limit(cr);
        fill_rule = cairo_get_fill_rule(cr);
        dashes.assign(static_cast<std::size_t>(cairo_get_dash_count(cr)), 0.0);
        if (!dashes.empty()) cairo_get_dash(cr, dashes.data(), &dash_offset);
        return true;
    }

    // fn(k) for every piece k < count, side by side; the target's pixels
    // are handed over to the pieces meanwhile.
    template <class Fn>
    void share_out(std::size_t count, Fn&& fn) const {
        cairo_surface_flush(target);
        struct Done {
            cairo_surface_t* t;
            ~Done() { cairo_surface_mark_dirty(t); }
        } done{target};
        pool::share_out_kept(count, fn);
    }

    // draw(c) on a context of the pixels [x0, x1) x [y0, y1), clipped to them.
    void draw(int x0, int y0, int x1, int y1, const std::function<void(cairo_t*)>& fn) const {
        const Pixels s(*this, x0, y0, x1, y1);
        draw_on(s.surface, x0, y0, x1, y1, a, fn);
    }

    // The pixels of draw(x0, y0, x1, y1, fn), where fn only strokes and
    // fills with the context's source, with less work for a translucent
    // source: fn draws opaque into a mask of its own (which then holds
    // each pixel's coverage, as Cairo would have used it), and the colour
    // is laid through the mask in one composite. Drawn straight, a
    // translucent colour is composited run by run, row by row, each
    // composite set up anew: a chart of 90 days of hourly values at 300
    // dpi, three lines and a translucent band, takes about a tenth less
    // CPU this way. The pixels are the same: coverage times colour over
    // the pixel below, either way.
    void draw_coverage(int x0, int y0, int x1, int y1, const std::function<void(cairo_t*)>& fn) const {
        if (a >= 1) return draw(x0, y0, x1, y1, fn);
        // only the pixels the clip leaves, if any
        if (!clip_boxes.empty()) {
            double cx0 = INFINITY, cy0 = INFINITY, cx1 = -INFINITY, cy1 = -INFINITY;
            for (const cairo_rectangle_t& cl : clip_boxes) {
                cx0 = std::min(cx0, cl.x);
                cy0 = std::min(cy0, cl.y);
                cx1 = std::max(cx1, cl.x + cl.width);
                cy1 = std::max(cy1, cl.y + cl.height);
            }
            auto px = [](double v, int n) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(n))); };
            x0 = std::max(x0, px(std::floor(cx0), w));
            y0 = std::max(y0, px(std::floor(cy0), h));
            x1 = std::min(x1, px(std::ceil(cx1), w));
            y1 = std::min(y1, px(std::ceil(cy1), h));
        }
        if (x1 <= x0 || y1 <= y0) return;
        cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A8, x1 - x0, y1 - y0);  // zeroed
        struct FreeMask {
            cairo_surface_t* m;
            ~FreeMask() { cairo_surface_destroy(m); }
        } free_mask{m};
        const cairo_status_t st = cairo_surface_status(m);
        if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(st)));
        cairo_surface_set_device_offset(m, -x0, -y0);
        draw_on(m, x0, y0, x1, y1, 1.0, fn);
        cairo_surface_flush(m);
        const Pixels s(*this, x0, y0, x1, y1);
        cairo_t* c = cairo_create(s.surface);
        cairo_set_source_rgba(c, r, g, b, a);
        cairo_mask_surface(c, m, 0, 0);
        const cairo_status_t cst = cairo_status(c);
        cairo_destroy(c);
        if (cst != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(cst)));
    }

private:
    // fn(c) on a context of `s`, whose user space is the target's device
    // pixels, clipped to [x0, x1) x [y0, y1), with the settings taken and
    // the source's alpha `alpha`.
    void draw_on(cairo_surface_t* s, int x0, int y0, int x1, int y1, double alpha,
                 const std::function<void(cairo_t*)>& fn) const {
        cairo_t* c = cairo_create(s);
        struct Free {
            cairo_t* c;
            ~Free() { cairo_destroy(c); }
        } free_it{c};
        for (const cairo_rectangle_t& cl : clip_boxes) cairo_rectangle(c, cl.x, cl.y, cl.width, cl.height);
        if (!clip_boxes.empty()) cairo_clip(c);
        cairo_rectangle(c, x0, y0, x1 - x0, y1 - y0);
        cairo_clip(c);
        cairo_set_antialias(c, antialias);
        cairo_set_tolerance(c, tolerance);
        cairo_set_source_rgba(c, r, g, b, alpha);
        cairo_set_line_cap(c, cap);
        cairo_set_line_join(c, join);
        cairo_set_line_width(c, line_width);
        cairo_set_miter_limit(c, miter);
        cairo_set_fill_rule(c, fill_rule);
        if (!dashes.empty()) cairo_set_dash(c, dashes.data(), static_cast<int>(dashes.size()), dash_offset);
        fn(c);
        const cairo_status_t st = cairo_status(c);
        if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(st)));
    }

    // A surface on the target's pixels [x0, x1) x [y0, y1), placed so that
    // its user space is the target's device pixels; finished when it goes.
    struct Pixels {
        cairo_surface_t* surface;
        Pixels(const PieceDrawing& d, int x0, int y0, int x1, int y1)
            : surface(cairo_image_surface_create_for_data(
                  cairo_image_surface_get_data(d.target) +
                      static_cast<std::size_t>(y0) * static_cast<std::size_t>(d.stride) + 4 * static_cast<std::size_t>(x0),
                  CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0, d.stride)) {
            cairo_surface_set_device_offset(surface, -x0, -y0);
        }
        ~Pixels() {
            cairo_surface_finish(surface);
            cairo_surface_destroy(surface);
        }
        Pixels(const Pixels&) = delete;
        Pixels& operator=(const Pixels&) = delete;
    };
};

// Whether a long path in the context's source is faint shading: a solid
// colour at most a quarter opaque, drawn with Cairo's default
// antialiasing. Such a path (the translucent band of a station's hourly
// values, 0.2 opaque, and its edge) is antialiased with 4 x 4 samples a
// pixel instead of the default 256 x 15: drawn with the default, the two
// bands of each bias chart took about a third of the CPU of the hourly
// 1,000-station benchmark run. Only the shading's edge pixels move, each
// by at most a tenth of the colour's contrast with what lies below (25 of
// 255 levels where a band's edge crosses a dark line, a few over white),
// which cannot be told apart on the chart; everything more opaque keeps
// the default.
bool faint_shading(cairo_t* cr) {
    constexpr double kFaint = 0.25;
    double r, g, b, a;
    return cairo_get_antialias(cr) == CAIRO_ANTIALIAS_DEFAULT &&
           cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) == CAIRO_STATUS_SUCCESS && a <= kFaint;
}

// draw(c, strip) for each strip: on `cr` one after the other, or, where
// pieces can take over (PieceDrawing), for a path of `points` points or
// more over several strips, in groups of neighbouring strips side by side,
// each group on a context of its own strips' pixel columns. Every strip is
// drawn clipped to its columns (clip_to_strip), so what it does to a pixel
// does not depend on the other strips. Paths of fewer points are not
// worth the contexts and threads. Such long paths of faint shading
// (faint_shading) are antialiased with fewer samples, whichever way they
// are drawn.
void draw_strips(cairo_t* cr, const std::vector<std::array<double, 2>>& strips, std::size_t points,
                 const std::function<void(cairo_t*, const std::array<double, 2>&)>& draw) {
    constexpr std::size_t kSideBySidePoints = 256, kGroups = 8;
    const bool long_path = strips.size() >= 2 && points >= kSideBySidePoints && std::isfinite(strips.front()[0]);
    struct Antialias {
        cairo_t* cr;
        cairo_antialias_t was;
        ~Antialias() { cairo_set_antialias(cr, was); }
    } antialias{cr, cairo_get_antialias(cr)};
    if (long_path && faint_shading(cr)) cairo_set_antialias(cr, CAIRO_ANTIALIAS_FAST);
    PieceDrawing pieces;
    if (!long_path || !pieces.take(cr, nullptr)) {
        for (const auto& strip : strips) draw(cr, strip);
        return;
    }
    const std::size_t groups = std::min(kGroups, strips.size());
    pieces.share_out(groups, [&](std::size_t g) {
        const std::size_t first = strips.size() * g / groups, end = strips.size() * (g + 1) / groups;
        const int x0 = static_cast<int>(std::clamp(strips[first][0], 0.0, static_cast<double>(pieces.w)));
        const int x1 = static_cast<int>(std::clamp(strips[end - 1][1], 0.0, static_cast<double>(pieces.w)));
        if (x1 <= x0 || pieces.h <= 0) return;  // off the image
        pieces.draw_coverage(x0, 0, x1, pieces.h, [&](cairo_t* c) {
            for (std::size_t k = first; k < end; ++k) draw(c, strips[k]);
        });
    });
}

}  // namespace

// Strokes the runs (device pixels, the context's matrix the identity) with
// the line settings already on the context. A closed run also joins its
// last point to its first. Dashed runs are stroked whole: cut into strips,
// their pattern would start again at every piece.
void stroke_runs(cairo_t* cr, const std::vector<Run>& runs, bool closed, double lw) {
    // a segment reaches this far beyond its ends across a bevel join
    const double reach = lw / 2 + 1;
    const auto [x0, x1] = x_range(runs);
    const bool dashed = cairo_get_dash_count(cr) > 0;
    const auto pieces = dashed ? std::vector<std::array<double, 2>>{{-INFINITY, INFINITY}}
                               : strips(cr, x0 - reach, x1 + reach);
    std::size_t points = 0;
    for (const Run& r : runs) points += r.size();
    draw_strips(cr, pieces, points, [&](cairo_t* cr, const std::array<double, 2>& strip) {
        cairo_save(cr);
        clip_to_strip(cr, strip);
        cairo_new_path(cr);
        bool any = false;
        for (const Run& r : runs) {
            const std::size_t n = r.size();
            const std::size_t nseg = closed ? n : n - 1;
            std::size_t last = SIZE_MAX;  // last segment added to the current piece
            for (std::size_t s = 0; s < nseg; ++s) {
                const Point& p = r[s];
                const Point& q = r[(s + 1) % n];
                if (std::max(p[0], q[0]) + reach < strip[0] || std::min(p[0], q[0]) - reach > strip[1]) continue;
                if (last == SIZE_MAX || s != last + 1) cairo_move_to(cr, p[0], p[1]);
                cairo_line_to(cr, q[0], q[1]);
                last = s;
                any = true;
            }
            // the join at the first point of a closed run
            if (closed && last == nseg - 1) cairo_line_to(cr, r[1 % n][0], r[1 % n][1]);
        }
        if (any) cairo_stroke(cr);
        cairo_new_path(cr);
        cairo_restore(cr);
    });
}

// Each polyline's runs stroked in turn, in bands of rows side by side.
void stroke_many(cairo_t* cr, const std::vector<std::vector<Run>>& lines, double lw) {
    const double reach = lw / 2 + 1;
    double y_lo = INFINITY, y_hi = -INFINITY;
    std::vector<std::array<double, 2>> y_range(lines.size(), {INFINITY, -INFINITY});
    for (std::size_t i = 0; i < lines.size(); ++i) {
        for (const Run& r : lines[i])
            for (const Point& p : r) {
                y_range[i][0] = std::min(y_range[i][0], p[1]);
                y_range[i][1] = std::max(y_range[i][1], p[1]);
            }
        y_lo = std::min(y_lo, y_range[i][0] - reach);
        y_hi = std::max(y_hi, y_range[i][1] + reach);
    }
    if (!(y_lo <= y_hi)) return;
    draw_in_bands(cr, y_lo, y_hi, [&](cairo_t* band, double y0, double y1) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty() || y_range[i][1] + reach < y0 || y_range[i][0] - reach > y1) continue;
            stroke_runs(band, lines[i], false, lw);
        }
    });
}

// Fills the polygon (device pixels, the context's matrix the identity)
// with the source on the context, by the nonzero rule.
void fill_polygon(cairo_t* cr, const Run& poly) {
    const auto [x0, x1] = x_range({poly});
    draw_strips(cr, strips(cr, x0, x1), poly.size(), [&](cairo_t* cr, const std::array<double, 2>& strip) {
        // a polygon cut to a strip has the winding numbers of the whole in it
        const Run part = std::isfinite(strip[0]) ? clip_polygon_x(poly, strip[0], strip[1]) : poly;
        if (part.size() < 3) return;
        cairo_save(cr);
        clip_to_strip(cr, strip);
        cairo_new_path(cr);
        cairo_move_to(cr, part[0][0], part[0][1]);
        for (std::size_t i = 1; i < part.size(); ++i) cairo_line_to(cr, part[i][0], part[i][1]);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_restore(cr);
    });
}

void draw_in_bands(cairo_t* cr, double y_lo, double y_hi, const std::function<void(cairo_t*, double, double)>& draw,
                   const cairo_rectangle_t* clip_rect) {
    constexpr int kBands = 8, kMinRows = 96;  // thinner bands are not worth a context
    auto at_once = [&] { draw(cr, -INFINITY, INFINITY); };
    PieceDrawing pieces;
    if (!pieces.take(cr, clip_rect)) return at_once();
    const int row0 = static_cast<int>(std::clamp(std::floor(y_lo), 0.0, static_cast<double>(pieces.h)));
    const int row1 = static_cast<int>(std::clamp(std::ceil(y_hi) + 1, 0.0, static_cast<double>(pieces.h)));
    const int bands = std::min(kBands, (row1 - row0) / kMinRows);
    if (bands < 2) return at_once();
    pieces.share_out(static_cast<std::size_t>(bands), [&](std::size_t k) {
        const int y0 = row0 + (row1 - row0) * static_cast<int>(k) / bands;
        const int y1 = row0 + (row1 - row0) * static_cast<int>(k + 1) / bands;
        pieces.draw(0, y0, pieces.w, y1, [&](cairo_t* c) { draw(c, y0, y1); });
    });
}

}  // namespace zem::plot::detail
