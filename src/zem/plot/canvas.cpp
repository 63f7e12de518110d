// The render canvas: PLplot's extcairo device on our Cairo context (the
// session, its lock and error handlers, polar frames and filled contours),
// the lines and fills drawn with Cairo directly on rectangular frames, the
// axes' decoration and grid lines (dashed grid lines blended into an
// image's pixels), and the names of line styles and markers.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <fmt/format.h>
#include <plplot/plplot.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/canvas_internal.hpp"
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
// Their clipping is in canvas_clip.cpp, their strips and bands in
// canvas_bands.cpp.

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
        for (std::size_t i = 0; i < n; ++i) pts[i] = f.path_dev(x[i], y[i]);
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
        for (std::size_t j = 0; j < m; ++j) pts[j] = f.path_dev((*x[i])[j], (*y[i])[j]);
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
            const Point p = f.path_dev(x[i], y[i]);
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

}  // namespace zem::plot::detail
