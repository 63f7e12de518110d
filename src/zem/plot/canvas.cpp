// The render canvas: PLplot's extcairo device on our Cairo context, and the
// few shapes drawn with Cairo directly.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <cairo.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>
#include <plplot/plplot.h>

#include "zem/base/errors.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/internal.hpp"

namespace zem::plot::detail {
namespace {

// PLplot calls this instead of exit() on a fatal error, and on the errors
// it would otherwise only print. Throwing unwinds back to the Canvas, which
// ends the PLplot session before the error leaves the figure code.
int plplot_exit_handler(const char* msg) { throw RuntimeError(fmt::format("PLplot: {}", msg ? msg : "")); }
void plplot_abort_handler(const char* msg) { throw RuntimeError(fmt::format("PLplot: {}", msg ? msg : "")); }

void install_handlers() {
    static const bool done = [] {
        plsexit(plplot_exit_handler);
        plsabort(plplot_abort_handler);
        return true;
    }();
    (void)done;
}

// The colour slot used for every PLplot drawing call.
constexpr PLINT kSlot = 15;

void set_color(const Rgba& c) {
    auto byte = [](double v) { return static_cast<PLINT>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    plscol0a(kSlot, byte(c.r), byte(c.g), byte(c.b), std::clamp(c.a, 0.0, 1.0));
    plcol0(kSlot);
}

void set_line_style(const std::string& ls, double lw) {
    std::vector<double> d = dash_pattern(ls, lw);
    if (d.empty()) {
        pllsty(1);
        return;
    }
    // PLplot takes mark/space lengths in micrometres.
    std::vector<PLINT> mark, space;
    for (std::size_t k = 0; k + 1 < d.size(); k += 2) {
        mark.push_back(static_cast<PLINT>(std::lround(d[k] * 25400.0 / 72.0)));
        space.push_back(static_cast<PLINT>(std::lround(d[k + 1] * 25400.0 / 72.0)));
    }
    plstyl(static_cast<PLINT>(mark.size()), mark.data(), space.data());
}


// Solid lines and filled polygons on rectangular frames are drawn with
// Cairo directly, in device pixels, the way PLplot's Cairo device draws
// them: clipped to the frame geometrically, bevel joins and butt caps, a
// polygon's fill followed by an outline of 1 point in its colour (which
// closes the seams antialiasing leaves between neighbouring polygons).
//
// Cairo's scan converter slows down with the number of edges that cross
// each pixel row of a path's extent; a month of hourly values makes a
// zig-zag line with hundreds of them. On image surfaces such paths are
// therefore drawn strip by strip (kStrip pixels wide, on whole pixel
// columns): each strip gets only the pieces of the path that reach into
// it, under a clip to the strip. The pixels are the same as from one
// pass, for a fraction of the time.
using Point = std::array<double, 2>;
using Run = std::vector<Point>;

constexpr double kStrip = 64;

// The part of segment p-q inside the box, as parameters t0 <= t1 along it
// (Liang-Barsky); false when none is inside.
bool clip_segment(const Box& b, const Point& p, const Point& q, double& t0, double& t1) {
    t0 = 0;
    t1 = 1;
    const double dx = q[0] - p[0], dy = q[1] - p[1];
    const double pk[4] = {-dx, dx, -dy, dy};
    const double qk[4] = {p[0] - b.x0, b.x1 - p[0], p[1] - b.y0, b.y1 - p[1]};
    for (int k = 0; k < 4; ++k) {
        if (pk[k] == 0) {
            if (qk[k] < 0) return false;
            continue;
        }
        const double t = qk[k] / pk[k];
        if (pk[k] < 0) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
    }
    return t0 <= t1;
}

// The pieces of a polyline inside the box; missing points break it.
std::vector<Run> clip_polyline(const std::vector<Point>& pts, const Box& b) {
    std::vector<Run> runs;
    Run cur;
    auto finish = [&] {
        if (cur.size() >= 2) runs.push_back(std::move(cur));
        cur.clear();
    };
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const Point &p = pts[i], &q = pts[i + 1];
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(q[0]) || !std::isfinite(q[1])) {
            finish();
            continue;
        }
        double t0, t1;
        if (!clip_segment(b, p, q, t0, t1)) {
            finish();
            continue;
        }
        const double dx = q[0] - p[0], dy = q[1] - p[1];
        if (t0 > 0 || cur.empty()) {
            finish();
            cur.push_back(t0 > 0 ? Point{p[0] + t0 * dx, p[1] + t0 * dy} : p);
        }
        cur.push_back(t1 < 1 ? Point{p[0] + t1 * dx, p[1] + t1 * dy} : q);
        if (t1 < 1) finish();
    }
    finish();
    return runs;
}

// The polygon's part on the inner side of one edge (Sutherland-Hodgman):
// `inside` says whether a point is kept, `cut` where an edge crosses.
template <class Inside, class Cut>
std::vector<Point> clip_polygon_edge(const std::vector<Point>& poly, Inside inside, Cut cut) {
    std::vector<Point> out;
    if (poly.empty()) return out;
    out.reserve(poly.size() + 4);
    Point prev = poly.back();
    bool prev_in = inside(prev);
    for (const Point& p : poly) {
        const bool in = inside(p);
        if (in != prev_in) out.push_back(cut(prev, p));
        if (in) out.push_back(p);
        prev = p;
        prev_in = in;
    }
    return out;
}

Point cut_at_x(const Point& a, const Point& b, double x) {
    const double t = (x - a[0]) / (b[0] - a[0]);
    return {x, a[1] + t * (b[1] - a[1])};
}
Point cut_at_y(const Point& a, const Point& b, double y) {
    const double t = (y - a[1]) / (b[1] - a[1]);
    return {a[0] + t * (b[0] - a[0]), y};
}

std::vector<Point> clip_polygon_x(const std::vector<Point>& poly, double x0, double x1) {
    auto lo = clip_polygon_edge(poly, [x0](const Point& p) { return p[0] >= x0; },
                                [x0](const Point& a, const Point& b) { return cut_at_x(a, b, x0); });
    return clip_polygon_edge(lo, [x1](const Point& p) { return p[0] <= x1; },
                             [x1](const Point& a, const Point& b) { return cut_at_x(a, b, x1); });
}

std::vector<Point> clip_polygon(const std::vector<Point>& poly, const Box& b) {
    auto out = clip_polygon_x(poly, b.x0, b.x1);
    out = clip_polygon_edge(out, [&b](const Point& p) { return p[1] >= b.y0; },
                            [&b](const Point& a, const Point& c) { return cut_at_y(a, c, b.y0); });
    return clip_polygon_edge(out, [&b](const Point& p) { return p[1] <= b.y1; },
                             [&b](const Point& a, const Point& c) { return cut_at_y(a, c, b.y1); });
}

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

// Strokes the runs (device pixels, the context's matrix the identity) with
// the line settings already on the context. A closed run also joins its
// last point to its first. Dashed runs are stroked whole: cut into strips,
// their pattern would start again at every piece.
void stroke_runs(cairo_t* cr, const std::vector<Run>& runs, bool closed, double lw) {
    // a segment reaches this far beyond its ends across a bevel join
    const double reach = lw / 2 + 1;
    const auto [x0, x1] = x_range(runs);
    const bool dashed = cairo_get_dash_count(cr) > 0;
    for (const auto& strip : dashed ? std::vector<std::array<double, 2>>{{-INFINITY, INFINITY}}
                                    : strips(cr, x0 - reach, x1 + reach)) {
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
    }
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
    for (const auto& strip : strips(cr, x0, x1)) {
        // a polygon cut to a strip has the winding numbers of the whole in it
        const Run part = std::isfinite(strip[0]) ? clip_polygon_x(poly, strip[0], strip[1]) : poly;
        if (part.size() < 3) continue;
        cairo_save(cr);
        clip_to_strip(cr, strip);
        cairo_new_path(cr);
        cairo_move_to(cr, part[0][0], part[0][1]);
        for (std::size_t i = 1; i < part.size(); ++i) cairo_line_to(cr, part[i][0], part[i][1]);
        cairo_close_path(cr);
        cairo_fill(cr);
        cairo_restore(cr);
    }
}

// Our device points to the surface's pixels: Direct's transformation
// (a scale and a shift) applied by hand.
struct ToPixels {
    double sx, sy, tx, ty;
    void operator()(Run& r) const {
        for (Point& p : r) p = {p[0] * sx + tx, p[1] * sy + ty};
    }
};

void set_source(cairo_t* cr, const Rgba& c) {
    cairo_set_source_rgba(cr, std::clamp(c.r, 0.0, 1.0), std::clamp(c.g, 0.0, 1.0), std::clamp(c.b, 0.0, 1.0),
                          std::clamp(c.a, 0.0, 1.0));
}

// The context's state saved, and put back when this goes (also on an error).
class SavedState {
public:
    explicit SavedState(cairo_t* cr) : cr_(cr) { cairo_save(cr_); }
    ~SavedState() { cairo_restore(cr_); }
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

private:
    cairo_t* cr_;
};

// Line settings of PLplot's Cairo device.
void set_plplot_line(cairo_t* cr, double width) {
    cairo_set_line_width(cr, width);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_dash(cr, nullptr, 0, 0);
}

// Dashed lines as PLplot draws them (each dash a segment of its own with
// round ends, the pattern going on along the line and starting afresh
// where the line breaks), but as one dashed stroke: `scale` pixels per
// point.
void set_dashed_line(cairo_t* cr, const std::string& ls, double lw, double scale) {
    std::vector<double> d = dash_pattern(ls, lw);
    for (double& v : d) v *= scale;
    cairo_set_line_width(cr, lw * scale);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0);
}

}  // namespace

void draw_in_bands(cairo_t* cr, double y_lo, double y_hi, const std::function<void(cairo_t*, double, double)>& draw,
                   const cairo_rectangle_t* clip_rect) {
    constexpr int kBands = 8, kThreads = 4, kMinRows = 96;  // thinner bands are not worth a context
    cairo_surface_t* target = cairo_get_target(cr);
    auto at_once = [&] { draw(cr, -INFINITY, INFINITY); };
    if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE || cairo_get_group_target(cr) != target ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 || cairo_get_operator(cr) != CAIRO_OPERATOR_OVER)
        return at_once();
    double ox = 0, oy = 0, sx = 1, sy = 1;
    cairo_surface_get_device_offset(target, &ox, &oy);
    cairo_surface_get_device_scale(target, &sx, &sy);
    cairo_matrix_t m;
    cairo_get_matrix(cr, &m);
    if (ox != 0 || oy != 0 || sx != 1 || sy != 1 || m.xx != 1 || m.yy != 1 || m.xy != 0 || m.yx != 0 || m.x0 != 0 ||
        m.y0 != 0)
        return at_once();
    const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    const int row0 = static_cast<int>(std::clamp(std::floor(y_lo), 0.0, static_cast<double>(h)));
    const int row1 = static_cast<int>(std::clamp(std::ceil(y_hi) + 1, 0.0, static_cast<double>(h)));
    const int bands = std::min(kBands, (row1 - row0) / kMinRows);
    if (bands < 2) return at_once();
    cairo_rectangle_list_t* clip = cairo_copy_clip_rectangle_list(cr);
    struct ClipList {
        cairo_rectangle_list_t* l;
        ~ClipList() { cairo_rectangle_list_destroy(l); }
    } clip_list{clip};
    std::vector<cairo_rectangle_t> clip_boxes;
    if (clip->status == CAIRO_STATUS_SUCCESS) {
        clip_boxes.assign(clip->rectangles, clip->rectangles + clip->num_rectangles);
    } else if (clip_rect) {
        clip_boxes.push_back(*clip_rect);
    } else {
        return at_once();
    }

    cairo_surface_flush(target);
    unsigned char* pixels = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    const cairo_antialias_t antialias = cairo_get_antialias(cr);
    const double tolerance = cairo_get_tolerance(cr);
    double r, g, b, a;
    if (cairo_pattern_get_rgba(cairo_get_source(cr), &r, &g, &b, &a) != CAIRO_STATUS_SUCCESS) return at_once();
    cairo_line_cap_t cap = cairo_get_line_cap(cr);
    cairo_line_join_t join = cairo_get_line_join(cr);
    const double line_width = cairo_get_line_width(cr), miter = cairo_get_miter_limit(cr);
    const cairo_fill_rule_t fill_rule = cairo_get_fill_rule(cr);
    const int n_dashes = cairo_get_dash_count(cr);
    std::vector<double> dashes(static_cast<std::size_t>(n_dashes));
    double dash_offset = 0;
    if (n_dashes > 0) cairo_get_dash(cr, dashes.data(), &dash_offset);
    struct Done {
        cairo_surface_t* t;
        ~Done() { cairo_surface_mark_dirty(t); }
    } done{target};
    pool::share_out(static_cast<std::size_t>(bands), kThreads, [&](std::size_t k) {
        const int y0 = row0 + (row1 - row0) * static_cast<int>(k) / bands;
        const int y1 = row0 + (row1 - row0) * static_cast<int>(k + 1) / bands;
        cairo_surface_t* s = cairo_image_surface_create_for_data(pixels + static_cast<std::size_t>(y0) * stride,
                                                                 CAIRO_FORMAT_ARGB32, w, y1 - y0, stride);
        cairo_surface_set_device_offset(s, 0, -y0);
        cairo_t* c = cairo_create(s);
        struct Free {
            cairo_surface_t* s;
            cairo_t* c;
            ~Free() {
                cairo_destroy(c);
                cairo_surface_finish(s);
                cairo_surface_destroy(s);
            }
        } free_them{s, c};
        for (const cairo_rectangle_t& cl : clip_boxes) cairo_rectangle(c, cl.x, cl.y, cl.width, cl.height);
        if (!clip_boxes.empty()) cairo_clip(c);
        cairo_rectangle(c, 0, y0, w, y1 - y0);
        cairo_clip(c);
        cairo_set_antialias(c, antialias);
        cairo_set_tolerance(c, tolerance);
        cairo_set_source_rgba(c, r, g, b, a);
        cairo_set_line_cap(c, cap);
        cairo_set_line_join(c, join);
        cairo_set_line_width(c, line_width);
        cairo_set_miter_limit(c, miter);
        cairo_set_fill_rule(c, fill_rule);
        if (n_dashes > 0) cairo_set_dash(c, dashes.data(), n_dashes, dash_offset);
        draw(c, y0, y1);
        const cairo_status_t st = cairo_status(c);
        if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(st)));
    });
}

namespace {
// Held from the start of a PLplot session to its end: PLplot's streams and
// its current stream are process-wide.
std::mutex& plplot_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

std::string normalize_linestyle(const std::string& ls) {
    if (ls == "-" || ls == "solid") return "-";
    if (ls == "--" || ls == "dashed") return "--";
    if (ls == ":" || ls == "dotted") return ":";
    if (ls == "-." || ls == "dashdot") return "-.";
    if (ls == "none" || ls == "None" || ls == "" || ls == " ") return "none";
    throw ValueError(fmt::format("{} is not a valid value for linestyle", py_repr(ls)));
}

std::vector<double> dash_pattern(const std::string& ls, double lw) {
    const double s = std::max(lw, 0.1);
    if (ls == "--") return {3.7 * s, 1.6 * s};
    if (ls == ":") return {1.0 * s, 1.65 * s};
    if (ls == "-.") return {6.4 * s, 1.6 * s, 1.0 * s, 1.6 * s};
    return {};
}

std::string normalize_marker(const std::string& m) {
    static const char* const known[] = {"o", "s", "^", "v", "<", ">", "D", "d", "p", "*", "h", "H", "+", "x", ".", ","};
    if (m.empty() || m == "None" || m == "none" || m == " ") return "";
    for (const char* k : known)
        if (m == k) return m;
    throw ValueError(fmt::format("Unrecognized marker style {}", py_repr(m)));
}

Canvas::Canvas(cairo_t* cr, double page_w, double page_h)
    : cr_(cr), page_w_(std::ceil(page_w)), page_h_(std::ceil(page_h)) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    ours_ = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
}

void Canvas::plplot() {
    if (plplot_on_) return;
    std::unique_lock lock(plplot_mutex());
    install_handlers();
    // The context has our transformation here (no Direct scope or saved
    // state is open): PLplot's goes on top of it, and comes off again when
    // the session ends.
    bool saved = false;
    try {
        plsdev("extcairo");
        plsetopt("drvopt", "set_background=0");
        plspage(72, 72, static_cast<PLINT>(page_w_), static_cast<PLINT>(page_h_), 0, 0);
        plinit();
        cairo_save(cr_);
        saved = true;
        pl_cmd(PLESC_DEVINIT, cr_);
        pladv(0);
    } catch (...) {
        plend();
        if (saved) cairo_restore(cr_);
        throw;
    }
    plplot_lock_ = std::move(lock);
    plplot_on_ = true;
}

Canvas::~Canvas() {
    if (!plplot_on_) return;
    // After an error PLplot's state is unknown: end it completely, so that
    // the next figure starts afresh.
    const bool failing = std::uncaught_exceptions() > 0;
    try {
        if (failing) plend();
        else plend1();
    } catch (const std::exception&) {
        // already failing or nothing left to end; the context is restored below
    }
    cairo_restore(cr_);
}

Canvas::Direct::Direct(Canvas& c) : cr_(c.cr_) {
    cairo_save(cr_);
    cairo_matrix_t m;
    cairo_matrix_init(&m, c.ours_[0], c.ours_[1], c.ours_[2], c.ours_[3], c.ours_[4], c.ours_[5]);
    cairo_set_matrix(cr_, &m);
}

Canvas::Direct::~Direct() { cairo_restore(cr_); }

void Canvas::use_frame(const Frame& f) {
    plplot();
    if (frame_set_ && current_.x0 == f.box.x0 && current_.x1 == f.box.x1 && current_.y0 == f.box.y0 &&
        current_.y1 == f.box.y1)
        return;
    // PLplot's page has its origin at the bottom left.
    plvpor(f.box.x0 / page_w_, f.box.x1 / page_w_, (page_h_ - f.box.y1) / page_h_, (page_h_ - f.box.y0) / page_h_);
    const auto w = f.window();
    plwind(w[0], w[1], w[2], w[3]);
    current_ = f.box;
    frame_set_ = true;
}

void sector_path(cairo_t* cr, const Frame& f, double r) {
    const PolarGeometry& g = f.polar;
    const double rr = g.R * (r - g.r0) / (g.r1 - g.r0);
    cairo_new_path(cr);
    const bool full = g.t1 - g.t0 >= 2 * M_PI - 1e-9;
    if (!full) cairo_move_to(cr, g.cx, g.cy);
    // Cairo's angles run clockwise on the page: negate ours
    cairo_arc_negative(cr, g.cx, g.cy, rr, -g.t0, -g.t1);
    if (!full) cairo_close_path(cr);
}

SectorClip::SectorClip(Canvas& c, const Frame& f) {
    if (!f.polar.on) return;
    cr_ = c.cr_;
    cairo_save(cr_);
    // the path in our device points, the clip kept under PLplot's transformation
    cairo_matrix_t theirs, ours;
    cairo_get_matrix(cr_, &theirs);
    cairo_matrix_init(&ours, c.ours_[0], c.ours_[1], c.ours_[2], c.ours_[3], c.ours_[4], c.ours_[5]);
    cairo_set_matrix(cr_, &ours);
    sector_path(cr_, f, f.polar.r1);
    cairo_clip(cr_);
    cairo_set_matrix(cr_, &theirs);
}

SectorClip::~SectorClip() {
    if (cr_) cairo_restore(cr_);
}

void Canvas::polyline(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const Rgba& color,
                      double lw, const std::string& ls) {
    if (ls == "none" || lw <= 0 || color.a <= 0) return;
    if (!f.polar.on && ls != "-") {
        polylines(f, {&x}, {&y}, color, lw, ls);
        return;
    }
    if (!f.polar.on) {
        const std::size_t n = std::min(x.size(), y.size());
        std::vector<Point> pts(n);
        for (std::size_t i = 0; i < n; ++i) pts[i] = f.dev(x[i], y[i]);
        std::vector<Run> runs = clip_polyline(pts, f.box);
        if (runs.empty()) return;
        const ToPixels to_pixels{ours_[0], ours_[3], ours_[4], ours_[5]};
        for (Run& r : runs) to_pixels(r);
        const SavedState saved(cr_);
        cairo_identity_matrix(cr_);
        set_source(cr_, color);
        set_plplot_line(cr_, lw * ours_[0]);
        stroke_runs(cr_, runs, false, lw * ours_[0]);
        return;
    }
    plplot();
    SectorClip clip(*this, f);
    use_frame(f);
    set_color(color);
    plwidth(lw);
    set_line_style(ls, lw);
    std::vector<PLFLT> px, py;
    auto flush = [&] {
        if (px.size() >= 2) plline(static_cast<PLINT>(px.size()), px.data(), py.data());
        px.clear();
        py.clear();
    };
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto [tx, ty] = f.world(x[i], y[i]);
        if (!std::isfinite(tx) || !std::isfinite(ty)) {
            flush();
            continue;
        }
        px.push_back(tx);
        py.push_back(ty);
    }
    flush();
    pllsty(1);
}

void Canvas::polylines(const Frame& f, const std::vector<const std::vector<double>*>& x,
                       const std::vector<const std::vector<double>*>& y, const Rgba& color, double lw,
                       const std::string& ls) {
    const std::size_t n = std::min(x.size(), y.size());
    if (ls == "none" || lw <= 0 || color.a <= 0) return;
    if (f.polar.on) {
        for (std::size_t i = 0; i < n; ++i) polyline(f, *x[i], *y[i], color, lw, ls);
        return;
    }
    const ToPixels to_pixels{ours_[0], ours_[3], ours_[4], ours_[5]};
    std::vector<std::vector<Run>> lines(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t m = std::min(x[i]->size(), y[i]->size());
        std::vector<Point> pts(m);
        for (std::size_t j = 0; j < m; ++j) pts[j] = f.dev((*x[i])[j], (*y[i])[j]);
        lines[i] = clip_polyline(pts, f.box);
        for (Run& r : lines[i]) to_pixels(r);
    }
    const SavedState saved(cr_);
    cairo_identity_matrix(cr_);
    set_source(cr_, color);
    if (ls == "-") set_plplot_line(cr_, lw * ours_[0]);
    else set_dashed_line(cr_, ls, lw, ours_[0]);
    stroke_many(cr_, lines, lw * ours_[0]);
}

void Canvas::fill(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const Rgba& color) {
    if (color.a <= 0 || x.size() < 3) return;
    if (!f.polar.on) {
        Run poly;
        for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
            const Point p = f.dev(x[i], y[i]);
            if (std::isfinite(p[0]) && std::isfinite(p[1])) poly.push_back(p);
        }
        poly = clip_polygon(poly, f.box);
        if (poly.size() < 3) return;
        const ToPixels to_pixels{ours_[0], ours_[3], ours_[4], ours_[5]};
        to_pixels(poly);
        const SavedState saved(cr_);
        cairo_identity_matrix(cr_);
        set_source(cr_, color);
        fill_polygon(cr_, poly);
        if (cairo_get_antialias(cr_) != CAIRO_ANTIALIAS_NONE) {
            set_plplot_line(cr_, 1.0 * ours_[0]);
            stroke_runs(cr_, {poly}, true, 1.0 * ours_[0]);
        }
        return;
    }
    plplot();
    SectorClip clip(*this, f);
    use_frame(f);
    set_color(color);
    std::vector<PLFLT> px, py;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const auto [tx, ty] = f.world(x[i], y[i]);
        if (!std::isfinite(tx) || !std::isfinite(ty)) continue;
        px.push_back(tx);
        py.push_back(ty);
    }
    if (px.size() >= 3) plfill(static_cast<PLINT>(px.size()), px.data(), py.data());
}

namespace {
// PLplot wants a matrix as rows of pointers, x-major.
struct Matrix {
    std::vector<std::vector<PLFLT>> rows;
    std::vector<PLFLT*> ptrs;
    explicit Matrix(const std::vector<std::vector<double>>& z, double nan_as) : rows(z) {
        for (auto& r : rows) {
            for (double& v : r)
                if (std::isnan(v)) v = nan_as;
            ptrs.push_back(r.data());
        }
    }
};
}  // namespace

void Canvas::shades(const Frame& f, const std::vector<double>& x, const std::vector<double>& y,
                    const std::vector<std::vector<double>>& z, const std::vector<double>& clevels,
                    const std::vector<Rgba>& colors) {
    if (x.size() < 2 || y.size() < 2 || clevels.size() < 2) return;
    use_frame(f);
    std::vector<double> lev = clevels;
    std::vector<Rgba> col = colors;
    if (col.size() == 1) {  // PLplot needs two bands to pick band colours
        lev.push_back(1e280);
        col.push_back(colors[0]);
    }
    std::vector<PLINT> r, g, b;
    std::vector<PLFLT> a;
    for (const Rgba& c : col) {
        r.push_back(static_cast<PLINT>(std::lround(c.r * 255)));
        g.push_back(static_cast<PLINT>(std::lround(c.g * 255)));
        b.push_back(static_cast<PLINT>(std::lround(c.b * 255)));
        a.push_back(c.a);
    }
    plscmap1a(r.data(), g.data(), b.data(), a.data(), static_cast<PLINT>(col.size()));
    SectorClip clip(*this, f);
    Matrix m(z, -1e300);  // below every level: left unfilled
    // Neighbouring bands share their edges: without antialiasing no seams show.
    const cairo_antialias_t old = cairo_get_antialias(cr_);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    const PLINT nx = static_cast<PLINT>(x.size()), ny = static_cast<PLINT>(y.size());
    if (f.polar.on) {
        // the mesh's nodes placed in the plane; cells are drawn as their chords
        std::vector<std::vector<double>> wx(x.size(), std::vector<double>(y.size()));
        std::vector<std::vector<double>> wy = wx;
        for (std::size_t i = 0; i < x.size(); ++i)
            for (std::size_t j = 0; j < y.size(); ++j) {
                const auto w = f.world(x[i], y[j]);
                wx[i][j] = w[0];
                wy[i][j] = w[1];
            }
        Matrix mx(wx, 0), my(wy, 0);
        PLcGrid2 grid{mx.ptrs.data(), my.ptrs.data(), nullptr, nx, ny};
        plshades(m.ptrs.data(), nx, ny, nullptr, 0, 1, 0, 1, lev.data(), static_cast<PLINT>(lev.size()), 0, 0, 0,
                 plfill, 1, pltr2, &grid);
    } else {
        std::vector<PLFLT> xg, yg;
        for (double v : x) xg.push_back(f.x.tv(v));
        for (double v : y) yg.push_back(f.y.tv(v));
        PLcGrid grid{xg.data(), yg.data(), nullptr, nx, ny, 0};
        const auto [x0, x1] = std::minmax_element(xg.begin(), xg.end());
        const auto [y0, y1] = std::minmax_element(yg.begin(), yg.end());
        // PLplot works out each band's polygons, band by band as plshades
        // does; they are filled here, a band's all at once, in the band's
        // colour as PLplot's Cairo device sets it from the colour map's
        // bytes above (one Cairo fill per band instead of one per polygon:
        // thousands on a map).
        static std::vector<Run>* collected = nullptr;  // PLplot is used under its lock only
        std::vector<Run> polygons;
        collected = &polygons;
        struct Reset {
            ~Reset() { collected = nullptr; }
        } reset;
        const auto wx0 = f.x.tv(f.x.v0), wx1 = f.x.tv(f.x.v1), wy0 = f.y.tv(f.y.v0), wy1 = f.y.tv(f.y.v1);
        const ToPixels to_pixels{ours_[0], ours_[3], ours_[4], ours_[5]};
        const SavedState saved(cr_);  // also when PLplot fails
        cairo_identity_matrix(cr_);
        for (std::size_t k = 0; k + 1 < lev.size(); ++k) {
            polygons.clear();
            plshade(m.ptrs.data(), nx, ny, nullptr, *x0, *x1, *y0, *y1, lev[k], lev[k + 1], 1,
                    static_cast<PLFLT>(k) / static_cast<PLFLT>(lev.size() - 2), 0, 0, 0, 0, 0,
                    [](PLINT n, PLFLT_VECTOR px, PLFLT_VECTOR py) {
                        Run& r = collected->emplace_back(static_cast<std::size_t>(n));
                        for (PLINT i = 0; i < n; ++i) r[static_cast<std::size_t>(i)] = {px[i], py[i]};
                    },
                    1, pltr1, &grid);
            cairo_new_path(cr_);
            bool any = false;
            for (Run& poly : polygons) {
                for (Point& p : poly)
                    p = {f.x.p0 + (p[0] - wx0) / (wx1 - wx0) * (f.x.p1 - f.x.p0),
                         f.y.p0 + (p[1] - wy0) / (wy1 - wy0) * (f.y.p1 - f.y.p0)};
                Run part = clip_polygon(poly, f.box);
                if (part.size() < 3) continue;
                to_pixels(part);
                // all one way round: filled at once by the nonzero rule, the
                // polygons cover what they cover filled one by one
                double area = 0;
                for (std::size_t i = 0; i < part.size(); ++i) {
                    const Point& a = part[i];
                    const Point& b = part[(i + 1) % part.size()];
                    area += a[0] * b[1] - b[0] * a[1];
                }
                if (area < 0) std::reverse(part.begin(), part.end());
                cairo_move_to(cr_, part[0][0], part[0][1]);
                for (std::size_t i = 1; i < part.size(); ++i) cairo_line_to(cr_, part[i][0], part[i][1]);
                cairo_close_path(cr_);
                any = true;
            }
            if (!any) continue;
            cairo_set_source_rgba(cr_, r[k] / 255.0, g[k] / 255.0, b[k] / 255.0, a[k]);
            cairo_fill(cr_);
        }
    }
    cairo_set_antialias(cr_, old);
}

void Canvas::device_line(const std::vector<std::array<double, 2>>& pts, const Rgba& color, double lw,
                         const std::string& ls, bool butt_caps) {
    if (pts.size() < 2 || lw <= 0 || ls == "none" || color.a <= 0) return;
    Direct direct(*this);
    cairo_new_path(cr_);
    cairo_move_to(cr_, pts[0][0], pts[0][1]);
    for (std::size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr_, pts[i][0], pts[i][1]);
    cairo_set_source_rgba(cr_, color.r, color.g, color.b, color.a);
    cairo_set_line_width(cr_, lw);
    cairo_set_line_cap(cr_, butt_caps ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND);
    std::vector<double> d = dash_pattern(ls, lw);
    if (!d.empty()) cairo_set_dash(cr_, d.data(), static_cast<int>(d.size()), 0);
    cairo_stroke(cr_);
}

void rounded_rect_path(cairo_t* cr, const Box& b, double r) {
    cairo_new_sub_path(cr);
    r = std::min({r, b.width() / 2, b.height() / 2});
    if (r <= 0) {
        cairo_rectangle(cr, b.x0, b.y0, b.width(), b.height());
        return;
    }
    cairo_arc(cr, b.x1 - r, b.y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, b.x1 - r, b.y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, b.x0 + r, b.y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, b.x0 + r, b.y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

namespace {

// The outline of a marker as the current path; false for the markers that
// are only stroked ("+", "x").
bool marker_path(cairo_t* cr, const std::string& m, double x, double y, double size) {
    const double r = size / 2;
    bool filled = true;
    cairo_new_path(cr);
    auto polygon = [&](int n, double r0, double rot, double inner = 0) {
        for (int k = 0; k < (inner > 0 ? 2 * n : n); ++k) {
            const double rr = (inner > 0 && k % 2 == 1) ? inner : r0;
            const double a = rot + k * (inner > 0 ? M_PI / n : 2 * M_PI / n);
            const double px = x + rr * std::sin(a), py = y - rr * std::cos(a);
            if (k == 0) cairo_move_to(cr, px, py);
            else cairo_line_to(cr, px, py);
        }
        cairo_close_path(cr);
    };
    if (m == "o") cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    else if (m == ".") cairo_arc(cr, x, y, r / 2, 0, 2 * M_PI);
    else if (m == ",") cairo_rectangle(cr, x - 0.5, y - 0.5, 1, 1);
    else if (m == "s") cairo_rectangle(cr, x - r * 0.886, y - r * 0.886, r * 1.772, r * 1.772);
    else if (m == "^") polygon(3, r, 0);
    else if (m == "v") polygon(3, r, M_PI);
    else if (m == "<") polygon(3, r, -M_PI / 2);
    else if (m == ">") polygon(3, r, M_PI / 2);
    else if (m == "D") polygon(4, r, 0);
    else if (m == "d") {
        cairo_move_to(cr, x, y - r);
        cairo_line_to(cr, x + r * 0.6, y);
        cairo_line_to(cr, x, y + r);
        cairo_line_to(cr, x - r * 0.6, y);
        cairo_close_path(cr);
    } else if (m == "p") polygon(5, r, 0);
    else if (m == "h") polygon(6, r, 0);
    else if (m == "H") polygon(6, r, M_PI / 6);
    else if (m == "*") polygon(5, r, 0, r * 0.382);
    else if (m == "+" || m == "x") {
        filled = false;
        const double a = m == "x" ? M_PI / 4 : 0;
        for (int k = 0; k < 2; ++k) {
            const double t = a + k * M_PI / 2;
            cairo_move_to(cr, x - r * std::cos(t), y - r * std::sin(t));
            cairo_line_to(cr, x + r * std::cos(t), y + r * std::sin(t));
        }
    }
    return filled;
}

// The colour and width a marker's outline is stroked with, if it has one.
std::optional<std::pair<Rgba, double>> marker_outline(bool filled, const Rgba& face, const Rgba& edge, double ew) {
    if (!((ew > 0 && edge.a > 0) || !filled)) return std::nullopt;
    return std::make_pair(filled ? edge : (edge.a > 0 ? edge : face), std::max(ew, filled ? 0.0 : 1.0));
}

}  // namespace

void draw_marker(cairo_t* cr, const std::string& m, double x, double y, double size, const Rgba& face,
                 const Rgba& edge, double ew) {
    if (m.empty() || size <= 0) return;
    const bool filled = marker_path(cr, m, x, y, size);
    const auto outline = marker_outline(filled, face, edge, ew);
    if (filled && face.a > 0) {
        cairo_set_source_rgba(cr, face.r, face.g, face.b, face.a);
        if (outline) cairo_fill_preserve(cr);
        else cairo_fill(cr);
    }
    if (outline) {
        const Rgba& c = outline->first;
        cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
        cairo_set_line_width(cr, outline->second);
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
}

namespace {

// Each 8-bit channel of x times a / 255, rounded as pixman rounds it (two
// channels at a time, as pixman does).
inline uint32_t mul_un8x4(uint32_t x, uint32_t a) {
    uint32_t rb = (x & 0xff00ffu) * a + 0x800080u;
    rb = ((rb + ((rb >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
    uint32_t ag = ((x >> 8) & 0xff00ffu) * a + 0x800080u;
    ag = ((ag + ((ag >> 8) & 0xff00ffu)) >> 8) & 0xff00ffu;
    return rb | ag << 8;
}

// Channel by channel x + y, saturating at 255.
inline uint32_t add_un8x4(uint32_t x, uint32_t y) {
    uint32_t rb = (x & 0xff00ffu) + (y & 0xff00ffu);
    rb = (rb | (0x1000100u - ((rb >> 8) & 0xff00ffu))) & 0xff00ffu;
    uint32_t ag = ((x >> 8) & 0xff00ffu) + ((y >> 8) & 0xff00ffu);
    ag = (ag | (0x1000100u - ((ag >> 8) & 0xff00ffu))) & 0xff00ffu;
    return rb | ag << 8;
}

}  // namespace

uint32_t premultiplied_pixel(const Rgba& c) {
    auto channel = [](double x) -> uint32_t { return static_cast<uint32_t>(std::clamp(x, 0.0, 1.0) * 65535.0 + 0.5) >> 8; };
    const double a = std::clamp(c.a, 0.0, 1.0);
    return channel(a) << 24 | channel(std::clamp(c.r, 0.0, 1.0) * a) << 16 | channel(std::clamp(c.g, 0.0, 1.0) * a) << 8 |
           channel(std::clamp(c.b, 0.0, 1.0) * a);
}

namespace {

// The part of [a, b) inside [lo, hi).
inline double overlap(double a, double b, double lo, double hi) { return std::max(0.0, std::min(b, hi) - std::max(a, lo)); }

}  // namespace

void Canvas::axis_lines(const std::vector<std::array<std::array<double, 2>, 2>>& lines, const Rgba& color, double lw,
                        const std::string& ls, const Box& clip) {
    if (lines.empty() || lw <= 0 || ls == "none" || color.a <= 0) return;
    Direct direct(*this);
    cairo_rectangle(cr_, clip.x0, clip.y0, clip.width(), clip.height());
    cairo_clip(cr_);
    // Straight into the pixels: dashed lines on an image drawn into
    // directly, under a scale and a shift, with no clip but the one above.
    std::vector<double> pattern = dash_pattern(ls, lw);  // points; pixels below
    cairo_surface_t* target = cairo_get_target(cr_);
    double ox = 0, oy = 0, dsx = 1, dsy = 1;
    cairo_surface_get_device_offset(target, &ox, &oy);
    cairo_surface_get_device_scale(target, &dsx, &dsy);
    const double sx = ours_[0], sy = ours_[3];
    bool straight = !pattern.empty() && cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
                    cairo_get_group_target(cr_) == target &&
                    cairo_image_surface_get_format(target) == CAIRO_FORMAT_ARGB32 &&
                    cairo_get_operator(cr_) == CAIRO_OPERATOR_OVER && ox == 0 && oy == 0 && dsx == 1 && dsy == 1 &&
                    ours_[1] == 0 && ours_[2] == 0 && sx > 0 && sx == sy;
    if (straight) {
        // the clip must be the rectangle placed above and nothing else
        double cx0, cy0, cx1, cy1;
        cairo_clip_extents(cr_, &cx0, &cy0, &cx1, &cy1);
        cairo_save(cr_);
        cairo_reset_clip(cr_);
        cairo_rectangle(cr_, clip.x0, clip.y0, clip.width(), clip.height());
        cairo_clip(cr_);
        double rx0, ry0, rx1, ry1;
        cairo_clip_extents(cr_, &rx0, &ry0, &rx1, &ry1);
        cairo_restore(cr_);
        straight = cx0 == rx0 && cy0 == ry0 && cx1 == rx1 && cy1 == ry1;
    }
    if (!straight) {
        for (const auto& l : lines) device_line({l[0], l[1]}, color, lw, ls);
        return;
    }
    const int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    // pixels a line may reach
    const Box allowed{std::max(clip.x0 * sx + ours_[4], 0.0), std::max(clip.y0 * sy + ours_[5], 0.0),
                      std::min(clip.x1 * sx + ours_[4], static_cast<double>(w)),
                      std::min(clip.y1 * sy + ours_[5], static_cast<double>(h))};
    const uint32_t src = premultiplied_pixel(color);
    const double width = lw * sx;
    double period = 0;
    for (double& d : pattern) period += d *= sx;
    std::vector<double> along;
    cairo_surface_flush(target);
    unsigned char* pixels = cairo_image_surface_get_data(target);
    const int stride = cairo_image_surface_get_stride(target);
    bool blended = false;
    for (const auto& l : lines) {
        const double x0 = l[0][0] * sx + ours_[4], y0 = l[0][1] * sy + ours_[5];
        const double x1 = l[1][0] * sx + ours_[4], y1 = l[1][1] * sy + ours_[5];
        const bool vertical = x0 == x1, horizontal = y0 == y1;
        const double c = vertical ? x0 : y0;                            // across
        const double a0 = vertical ? y0 : x0, a1 = vertical ? y1 : x1;  // along, from the first point
        const double lo = std::min(a0, a1), hi = std::max(a0, a1);
        const Box reach = vertical ? Box{c - width / 2, lo, c + width / 2, hi} : Box{lo, c - width / 2, hi, c + width / 2};
        if (vertical == horizontal || !(period > 0) || !(reach.x0 >= allowed.x0) || !(reach.x1 <= allowed.x1) ||
            !(reach.y0 >= allowed.y0) || !(reach.y1 <= allowed.y1)) {
            if (blended) cairo_surface_mark_dirty(target);
            blended = false;
            device_line({l[0], l[1]}, color, lw, ls);
            cairo_surface_flush(target);
            continue;
        }
        // How much of each pixel along the line its dashes cover: each
        // dash's length shared out between the pixels it crosses.
        const int first = static_cast<int>(std::floor(lo)), last = static_cast<int>(std::ceil(hi));
        along.assign(static_cast<std::size_t>(std::max(last - first, 0)), 0.0);
        const double length = hi - lo;
        for (double start = 0; start < length; start += period) {
            double u = start;
            for (std::size_t k = 0; k < pattern.size() && u < length; k += 2) {
                const double u0 = u, u1 = std::min(u + pattern[k], length);
                u += pattern[k] + pattern[k + 1];
                // the dash from a0 + u0 to a0 + u1 in the line's direction
                const double p0 = a1 >= a0 ? a0 + u0 : a0 - u1, p1 = a1 >= a0 ? a0 + u1 : a0 - u0;
                for (int j = static_cast<int>(std::floor(p0)); j < p1; ++j)
                    along[static_cast<std::size_t>(j - first)] += overlap(p0, p1, j, j + 1.0);
            }
        }
        const int across0 = static_cast<int>(std::floor(c - width / 2));
        const int across1 = static_cast<int>(std::ceil(c + width / 2));
        auto blend = [&](int i, int j, double cross) {  // i across, j along
            const double cov = std::min(1.0, cross * along[static_cast<std::size_t>(j - first)]);
            const auto cover = static_cast<uint32_t>(cov * 255 + 0.5);
            if (cover == 0) return;
            const int px = vertical ? i : j, py = vertical ? j : i;
            auto* d = reinterpret_cast<uint32_t*>(pixels + static_cast<std::size_t>(py) * stride) + px;
            const uint32_t s = mul_un8x4(src, cover);
            *d = add_un8x4(mul_un8x4(*d, 255 - (s >> 24)), s);
        };
        // row by row through the pixels
        if (vertical) {
            for (int j = first; j < last; ++j)
                for (int i = across0; i < across1; ++i) blend(i, j, overlap(c - width / 2, c + width / 2, i, i + 1.0));
        } else {
            for (int i = across0; i < across1; ++i) {
                const double cross = overlap(c - width / 2, c + width / 2, i, i + 1.0);
                for (int j = first; j < last; ++j) blend(i, j, cross);
            }
        }
        blended = true;
    }
    if (blended) cairo_surface_mark_dirty(target);
}

// The columns of each row of an A8 mask from its first to its last
// covered pixel (empty rows: an empty span).
std::vector<std::array<int, 2>> MarkerStamps::covered_spans(cairo_surface_t* mask) {
    const int n = cairo_image_surface_get_width(mask), rows = cairo_image_surface_get_height(mask);
    const int stride = cairo_image_surface_get_stride(mask);
    const unsigned char* m = cairo_image_surface_get_data(mask);
    std::vector<std::array<int, 2>> spans(static_cast<std::size_t>(rows), {0, 0});
    for (int j = 0; j < rows; ++j) {
        const unsigned char* row = m + static_cast<std::size_t>(j) * stride;
        int first = 0, last = n;
        while (first < n && row[first] == 0) ++first;
        while (last > first && row[last - 1] == 0) --last;
        spans[static_cast<std::size_t>(j)] = {first, last};
    }
    return spans;
}

// OVER with a solid source through an A8 mask, pixel by pixel as pixman
// composites it: the source scaled by the mask's coverage, then added to
// the destination scaled by what the result leaves uncovered.
void MarkerStamps::blend(cairo_surface_t* mask, const std::vector<std::array<int, 2>>& spans, const Rgba& color,
                         int x, int y, int y_lo, int y_hi) {
    const uint32_t src = premultiplied_pixel(color);
    if (src == 0) return;
    const int mask_stride = cairo_image_surface_get_stride(mask);
    const unsigned char* m = cairo_image_surface_get_data(mask);
#if defined(__SSE2__)
    // Four pixels at a time in 16-bit lanes, as pixman's SSE2 code does
    // (x * a / 255 as ((x * a + 0x80) * 0x101) >> 16, the same rounding).
    // Coverage 0 and 255 need no cases of their own: x * 255 / 255 is x.
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(0x80), unit = _mm_set1_epi16(0x101);
    const __m128i alpha_mask = _mm_set1_epi16(0xff);
    const __m128i src16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(src)), zero);
    const __m128i src2 = _mm_unpacklo_epi64(src16, src16);
    auto mul = [&](__m128i v, __m128i a) { return _mm_mulhi_epu16(_mm_adds_epu16(_mm_mullo_epi16(v, a), half), unit); };
    auto alpha_of = [](__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xff), 0xff); };
#endif
    const auto rows = static_cast<long long>(spans.size());
    const auto j0 = static_cast<std::size_t>(std::clamp(static_cast<long long>(y_lo) - y, 0LL, rows));
    const auto j1 = static_cast<std::size_t>(std::clamp(static_cast<long long>(y_hi) - y, 0LL, rows));
    for (std::size_t j = j0; j < j1; ++j) {
        const unsigned char* mrow = m + j * static_cast<std::size_t>(mask_stride);
        auto* drow = reinterpret_cast<uint32_t*>(pixels_ + (static_cast<std::size_t>(y) + j) * stride_) + x;
        int i = spans[j][0];
        const int end = spans[j][1];
#if defined(__SSE2__)
        for (; i + 4 <= end; i += 4) {
            uint32_t covers;
            std::memcpy(&covers, mrow + i, 4);
            if (covers == 0) continue;
            const __m128i c16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(covers)), zero);
            const __m128i c_pairs = _mm_unpacklo_epi16(c16, c16);
            const __m128i s_lo = mul(src2, _mm_unpacklo_epi32(c_pairs, c_pairs));
            const __m128i s_hi = mul(src2, _mm_unpackhi_epi32(c_pairs, c_pairs));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(drow + i));
            const __m128i r_lo = mul(_mm_unpacklo_epi8(d, zero), _mm_xor_si128(alpha_of(s_lo), alpha_mask));
            const __m128i r_hi = mul(_mm_unpackhi_epi8(d, zero), _mm_xor_si128(alpha_of(s_hi), alpha_mask));
            const __m128i out = _mm_adds_epu8(_mm_packus_epi16(r_lo, r_hi), _mm_packus_epi16(s_lo, s_hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(drow + i), out);
        }
#endif
        for (; i < end; ++i) {
            const uint32_t cover = mrow[i];
            if (cover == 0) continue;
            const uint32_t s = mul_un8x4(src, cover);
            drow[i] = add_un8x4(mul_un8x4(drow[i], 255 - (s >> 24)), s);
        }
    }
}

MarkerStamps::MarkerStamps(cairo_t* cr, std::string marker, double size, double edge_width, const Box* box_clip)
    : cr_(cr), marker_(std::move(marker)), size_(size), ew_(edge_width) {
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    // only on images, under a transformation without rotation
    on_ = !marker_.empty() && size_ > 0 && cairo_surface_get_type(cairo_get_target(cr_)) == CAIRO_SURFACE_TYPE_IMAGE &&
          m.xy == 0 && m.yx == 0 && m.xx > 0 && m.yy > 0 && std::fabs(m.xx - m.yy) <= 1e-9 * m.xx;
    if (!on_) return;
    scale_ = m.xx;
    // room for the marker, half its outline and a pixel of antialiasing on every side
    const double reach = (size_ / 2 + std::max(ew_, 1.0) / 2) * scale_ * 1.5 + 2;
    half_ = static_cast<int>(std::ceil(reach));

    // Blending here: into the drawing's own ARGB32 pixels (no group pushed,
    // no device offset or scale), with Cairo's default operator, inside a
    // clip of rectangles (whose extents then are the clip).
    cairo_surface_t* target = cairo_get_group_target(cr_);
    double ox = 0, oy = 0, sx = 1, sy = 1;
    cairo_surface_get_device_offset(target, &ox, &oy);
    cairo_surface_get_device_scale(target, &sx, &sy);
    if (!box_clip || target != cairo_get_target(cr_) || cairo_get_operator(cr_) != CAIRO_OPERATOR_OVER ||
        cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32 || ox != 0 || oy != 0 || sx != 1 || sy != 1)
        return;
    // the rectangle as Cairo placed it: its corner, then its sides
    double x0 = box_clip->x0, y0 = box_clip->y0, dx = box_clip->width(), dy = box_clip->height();
    cairo_user_to_device(cr_, &x0, &y0);
    cairo_user_to_device_distance(cr_, &dx, &dy);
    clip_device_ = cairo_rectangle_t{x0, y0, dx, dy};
    const double x1 = x0 + dx, y1 = y0 + dy;
    const double w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
    inside_x0_ = static_cast<int>(std::clamp(std::ceil(std::min(x0, x1)), 0.0, w));
    inside_y0_ = static_cast<int>(std::clamp(std::ceil(std::min(y0, y1)), 0.0, h));
    inside_x1_ = static_cast<int>(std::clamp(std::floor(std::max(x0, x1)), 0.0, w));
    inside_y1_ = static_cast<int>(std::clamp(std::floor(std::max(y0, y1)), 0.0, h));
    cairo_surface_flush(target);
    pixels_ = cairo_image_surface_get_data(target);
    stride_ = cairo_image_surface_get_stride(target);
}

MarkerStamps::~MarkerStamps() {
    try {
        draw_pending();  // when finish() was not reached (an error on the way)
    } catch (const std::exception&) {
        // the error on the way is the one reported
    }
    if (blended_) cairo_surface_mark_dirty(cairo_get_target(cr_));
    for (Stamp& s : stamps_) {
        if (s.face) cairo_surface_destroy(s.face);
        if (s.edge) cairo_surface_destroy(s.edge);
    }
}

void MarkerStamps::finish() { draw_pending(); }

void MarkerStamps::draw_pending() {
    if (pending_.empty()) return;
    std::vector<Pending> points;
    points.swap(pending_);
    const int n = 2 * half_ + 1;
    double y_lo = INFINITY, y_hi = -INFINITY;
    for (const Pending& p : points) {
        y_lo = std::min(y_lo, static_cast<double>(p.top));
        y_hi = std::max(y_hi, static_cast<double>(p.top + n));
    }
    blended_ = true;
    const SavedState saved(cr_);
    cairo_identity_matrix(cr_);
    draw_in_bands(
        cr_, y_lo, y_hi,
        [&](cairo_t* band, double y0, double y1) {
            const int row0 = std::isfinite(y0) ? static_cast<int>(y0) : INT_MIN;
            const int row1 = std::isfinite(y1) ? static_cast<int>(y1) : INT_MAX;
            // Masks drawn through Cairo are copies of the band's own: no
            // Cairo object is shared between the bands' threads.
            std::vector<std::pair<cairo_surface_t*, cairo_surface_t*>> copies;
            struct Copies {
                std::vector<std::pair<cairo_surface_t*, cairo_surface_t*>>& c;
                ~Copies() {
                    for (auto& [from, to] : c) cairo_surface_destroy(to);
                }
            } free_copies{copies};
            auto own = [&](cairo_surface_t* mask) {
                if (band == cr_) return mask;
                for (auto& [from, to] : copies)
                    if (from == mask) return to;
                const int w = cairo_image_surface_get_width(mask), h = cairo_image_surface_get_height(mask);
                cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
                copies.emplace_back(mask, copy);
                cairo_surface_flush(copy);
                std::memcpy(cairo_image_surface_get_data(copy), cairo_image_surface_get_data(mask),
                            static_cast<std::size_t>(cairo_image_surface_get_stride(mask)) * h);
                cairo_surface_mark_dirty(copy);
                return copy;
            };
            for (const Pending& p : points) {
                if (p.top + n <= row0 || p.top >= row1) continue;
                const Stamp& s = *p.stamp;
                if (p.left >= inside_x0_ && p.top >= inside_y0_ && p.left + n <= inside_x1_ && p.top + n <= inside_y1_) {
                    if (p.want_face) blend(s.face, s.face_spans, p.face, p.left, p.top, row0, row1);
                    if (p.want_edge) blend(s.edge, s.edge_spans, p.edge, p.left, p.top, row0, row1);
                    continue;
                }
                if (p.want_face) {
                    cairo_set_source_rgba(band, p.face.r, p.face.g, p.face.b, p.face.a);
                    cairo_mask_surface(band, own(s.face), p.left, p.top);
                }
                if (p.want_edge) {
                    cairo_set_source_rgba(band, p.edge.r, p.edge.g, p.edge.b, p.edge.a);
                    cairo_mask_surface(band, own(s.edge), p.left, p.top);
                }
            }
        },
        &clip_device_);
    // the room is kept for the next points
    points.clear();
    pending_.swap(points);
}

const MarkerStamps::Stamp& MarkerStamps::stamp(int phase_x, int phase_y, bool want_face, bool want_edge) {
    Stamp& s = stamps_[static_cast<std::size_t>(phase_y * kPhases + phase_x)];
    if (s.made) return s;
    s.made = true;
    const int n = 2 * half_ + 1;
    const double cx = half_ + 0.5 + static_cast<double>(phase_x) / kPhases - 0.5;
    const double cy = half_ + 0.5 + static_cast<double>(phase_y) / kPhases - 0.5;
    auto mask = [&](bool fill) {
        cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_A8, n, n);
        cairo_t* mc = cairo_create(surf);
        cairo_set_antialias(mc, cairo_get_antialias(cr_));
        cairo_set_line_cap(mc, cairo_get_line_cap(cr_));
        cairo_set_line_join(mc, cairo_get_line_join(cr_));
        cairo_set_miter_limit(mc, cairo_get_miter_limit(cr_));
        cairo_set_tolerance(mc, cairo_get_tolerance(cr_));
        cairo_scale(mc, scale_, scale_);
        marker_path(mc, marker_, cx / scale_, cy / scale_, size_);
        if (fill) {
            cairo_fill(mc);
        } else {
            cairo_set_line_width(mc, std::max(ew_, filled_ ? 0.0 : 1.0));
            cairo_stroke(mc);
        }
        cairo_destroy(mc);
        cairo_surface_flush(surf);
        return surf;
    };
    if (want_face) s.face = mask(true);
    if (want_edge) s.edge = mask(false);
    if (pixels_) {
        if (s.face) s.face_spans = covered_spans(s.face);
        if (s.edge) s.edge_spans = covered_spans(s.edge);
    }
    return s;
}

void MarkerStamps::draw(double x, double y, const Rgba& face, const Rgba& edge) {
    if (!on_) {
        draw_marker(cr_, marker_, x, y, size_, face, edge, ew_);
        return;
    }
    if (!shape_known_) {
        cairo_save(cr_);
        filled_ = marker_path(cr_, marker_, 0, 0, size_);
        cairo_new_path(cr_);
        cairo_restore(cr_);
        shape_known_ = true;
    }
    double dx = x, dy = y;
    cairo_user_to_device(cr_, &dx, &dy);
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 1e8 || std::fabs(dy) > 1e8) return;
    // the nearest of kPhases positions per pixel
    const double qx = std::round(dx * kPhases), qy = std::round(dy * kPhases);
    const double ix = std::floor(qx / kPhases), iy = std::floor(qy / kPhases);
    const int px = static_cast<int>(qx - ix * kPhases), py = static_cast<int>(qy - iy * kPhases);
    const auto outline = marker_outline(filled_, face, edge, ew_);
    const bool want_face = filled_ && face.a > 0;
    if (!want_face && !outline) return;
    const Stamp& s = stamp(px, py, filled_, static_cast<bool>(outline));
    const int left = static_cast<int>(ix) - half_, top = static_cast<int>(iy) - half_;
    if (pixels_) {
        // Each pixel gets its points' blends in the points' order however
        // they are split: a few hundred thousand points are drawn at a time,
        // not millions held (each point's colours take about 90 bytes).
        constexpr std::size_t kPendingPoints = std::size_t{1} << 18;
        if (pending_.size() >= kPendingPoints) draw_pending();
        pending_.push_back({&s, face, outline ? outline->first : Rgba{}, want_face && s.face, outline && s.edge, left, top});
        return;
    }
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    if (want_face && s.face) {
        cairo_set_source_rgba(cr_, face.r, face.g, face.b, face.a);
        cairo_mask_surface(cr_, s.face, ix - half_, iy - half_);
    }
    if (outline && s.edge) {
        const Rgba& c = outline->first;
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
        cairo_mask_surface(cr_, s.edge, ix - half_, iy - half_);
    }
    cairo_restore(cr_);
}

}  // namespace zem::plot::detail
