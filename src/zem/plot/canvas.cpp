// The render canvas: PLplot's extcairo device on our Cairo context, and the
// few shapes drawn with Cairo directly.
#include <algorithm>
#include <cmath>
#include <exception>

#include <cairo.h>
#include <fmt/format.h>
#include <plplot/plplot.h>

#include "zem/base/errors.hpp"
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

}  // namespace

std::recursive_mutex& draw_lock() {
    static std::recursive_mutex m;
    return m;
}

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
    install_handlers();
    cairo_matrix_t m;
    cairo_get_matrix(cr_, &m);
    ours_ = {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0};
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
}

Canvas::~Canvas() {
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

void Canvas::fill(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const Rgba& color) {
    if (color.a <= 0 || x.size() < 3) return;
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
        plshades(m.ptrs.data(), nx, ny, nullptr, *x0, *x1, *y0, *y1, lev.data(), static_cast<PLINT>(lev.size()), 0, 0,
                 0, plfill, 1, pltr1, &grid);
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

void draw_marker(cairo_t* cr, const std::string& m, double x, double y, double size, const Rgba& face,
                 const Rgba& edge, double ew) {
    if (m.empty() || size <= 0) return;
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
    if (filled && face.a > 0) {
        cairo_set_source_rgba(cr, face.r, face.g, face.b, face.a);
        if (ew > 0 && edge.a > 0) cairo_fill_preserve(cr);
        else cairo_fill(cr);
    }
    if ((ew > 0 && edge.a > 0) || !filled) {
        const Rgba& c = filled ? edge : (edge.a > 0 ? edge : face);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
        cairo_set_line_width(cr, std::max(ew, filled ? 0.0 : 1.0));
        cairo_stroke(cr);
    }
    cairo_new_path(cr);
}

}  // namespace zem::plot::detail
