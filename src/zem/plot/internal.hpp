#pragma once
// Internal pieces shared by the figure code: coordinate maps, the render
// canvas (PLplot on a Cairo context, plus direct Cairo drawing), drawn
// items and the state of axes and figures. Not for use outside src/zem/plot.
#include <array>
#include <functional>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "zem/base/numeric.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/record.hpp"
#include "zem/plot/text.hpp"
#include "zem/plot/ticks.hpp"

namespace zem::plot::detail {

// Data values of one axis to device points (y grows downwards).
struct AxisMap {
    bool log = false;
    double v0 = 0, v1 = 1;  // view limits, left/bottom first
    double p0 = 0, p1 = 1;  // device coordinates of v0 and v1
    double tv(double v) const { return log ? (v > 0 ? std::log10(v) : kNaN) : v; }
    double operator()(double v) const {
        const double a = tv(v0), b = tv(v1);
        return p0 + (tv(v) - a) / (b - a) * (p1 - p0);
    }
    // Whether a log axis cannot show `v` (0 or below).
    bool off_log(double v) const { return log && v <= 0; }
    // The device coordinate of a point of a line's or a band's path: as
    // operator(), but a value a log axis cannot show lies a thousand axis
    // lengths beyond its low end, so that the path runs off the axis there
    // and is cut at its edge (the logarithm of 0 is minus infinity) rather
    // than joining the values on either side.
    double path(double v) const {
        if (!off_log(v)) return (*this)(v);
        const double a = tv(v0), b = tv(v1);
        return p0 + (std::min(a, b) - 1000 * std::fabs(b - a) - a) / (b - a) * (p1 - p0);
    }
};

// A polar frame: x is the angle (radians, counter-clockwise from the
// right), y the radius; the centre and radius in device points.
struct PolarGeometry {
    bool on = false;
    double cx = 0, cy = 0, R = 1;
    double t0 = 0, t1 = 2 * M_PI;             // angle range
    double r0 = 0, r1 = 1;                    // radius range
    std::array<double, 4> window{-1, 1, -1, 1};  // the sector's box in unit coordinates
    double rlabel_angle = 22.5 * M_PI / 180;
};

struct Frame {
    Box box;     // the axes rectangle
    Box figure;  // the whole figure
    AxisMap x, y;
    PolarGeometry polar;
    // device point of a data point
    std::array<double, 2> dev(double u, double v) const {
        if (polar.on) {
            const double rf = (v - polar.r0) / (polar.r1 - polar.r0);
            return {polar.cx + polar.R * rf * std::cos(u), polar.cy - polar.R * rf * std::sin(u)};
        }
        return {x(u), y(v)};
    }
    // device point of a point of a line's or band's path (AxisMap::path)
    std::array<double, 2> path_dev(double u, double v) const {
        if (polar.on) return dev(u, v);
        return {x.path(u), y.path(v)};
    }
    // PLplot's world coordinates of a data point, and its window
    std::array<double, 2> world(double u, double v) const {
        if (polar.on) {
            const double rf = (v - polar.r0) / (polar.r1 - polar.r0);
            return {rf * std::cos(u), rf * std::sin(u)};
        }
        return {x.tv(u), y.tv(v)};
    }
    // Whether a data point lies inside the frame (a polar frame's sector,
    // with a small tolerance so that points on its edges count).
    bool contains(double u, double v) const {
        if (!std::isfinite(u) || !std::isfinite(v)) return false;
        if (polar.on) {
            const double tol_r = 1e-9 * std::fabs(polar.r1 - polar.r0);
            if (v < std::min(polar.r0, polar.r1) - tol_r || v > std::max(polar.r0, polar.r1) + tol_r) return false;
            if (polar.t1 - polar.t0 >= 2 * M_PI - 1e-9) return true;
            const double t = polar.t0 + std::remainder(u - polar.t0 - M_PI, 2 * M_PI) + M_PI;
            return t >= polar.t0 - 1e-9 && t <= polar.t1 + 1e-9;
        }
        const auto [px, py] = dev(u, v);
        const double e = 1e-6;
        return px >= box.x0 - e && px <= box.x1 + e && py >= box.y0 - e && py <= box.y1 + e;
    }
    std::array<double, 4> window() const {
        if (polar.on) return polar.window;
        return {x.tv(x.v0), x.tv(x.v1), y.tv(y.v0), y.tv(y.v1)};
    }
    // device point of an axes fraction
    double ax_x(double f) const { return box.x0 + f * box.width(); }
    double ax_y(double f) const { return box.y1 - f * box.height(); }
    double fig_x(double f) const { return figure.x0 + f * figure.width(); }
    double fig_y(double f) const { return figure.y1 - f * figure.height(); }
};

// Line styles: "-", "--", ":", "-." or "none" from their names and short forms
// (ValueError for others); dash lengths in points for a line width.
std::string normalize_linestyle(const std::string& ls);
std::vector<double> dash_pattern(const std::string& ls, double lw);
// "" for no marker; ValueError for unknown markers.
std::string normalize_marker(const std::string& m);

// One render pass on a Cairo context for a page of page_w x page_h
// points. Most of a figure is drawn with Cairo directly; PLplot (polar
// frames, filled contours) keeps process-wide state, so its session is
// started on the context only when a figure first needs it, and the
// canvas then holds PLplot's lock until it ends the session: figures
// without PLplot are drawn on several threads at once, those with it one
// at a time. PLplot's fatal errors become RuntimeError; the session is
// ended in every case.
class Canvas {
public:
    Canvas(cairo_t* cr, double page_w, double page_h);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    cairo_t* cr() const { return cr_; }

    // PLplot, once started, keeps its own (flipped) transformation on the
    // context. Direct Cairo drawing happens inside a Direct scope, which
    // puts our device point transformation back and restores the context's
    // afterwards. PLplot is never started inside one.
    class Direct {
    public:
        explicit Direct(Canvas& c);
        ~Direct();
        Direct(const Direct&) = delete;
        Direct& operator=(const Direct&) = delete;

    private:
        cairo_t* cr_;
    };
    // Polyline clipped to the frame; NaN points break it. Drawn with Cairo
    // as PLplot's Cairo device would draw it (dashes with round ends, the
    // pattern going on through the vertices), through PLplot on polar frames.
    void polyline(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const Rgba& color,
                  double lw, const std::string& ls);
    // Many polylines, one after the other, as polyline() draws each. On an
    // image they are drawn in bands of rows side by side (see
    // draw_in_bands), the same pixels as one by one.
    void polylines(const Frame& f, const std::vector<const std::vector<double>*>& x,
                   const std::vector<const std::vector<double>*>& y, const Rgba& color, double lw, const std::string& ls);
    // Filled polygon through PLplot, clipped to the frame.
    void fill(const Frame& f, const std::vector<double>& x, const std::vector<double>& y, const Rgba& color);
    // Filled bands between levels (clevels[k]..clevels[k+1] in colors[k]) of
    // z over the mesh, z[i][j] at (x[i], y[j]); cells that are NaN are left out.
    void shades(const Frame& f, const std::vector<double>& x, const std::vector<double>& y,
                const std::vector<std::vector<double>>& z, const std::vector<double>& clevels,
                const std::vector<Rgba>& colors);
    // Polyline in device points drawn with Cairo (axes decorations).
    void device_line(const std::vector<std::array<double, 2>>& pts, const Rgba& color, double lw,
                     const std::string& ls, bool butt_caps = true);
    // Straight lines in device points (grid lines), each as device_line
    // draws it, clipped to the rectangle `clip`. Dashed lines along the
    // pixel rows or columns of an image, wholly inside the clip, are
    // blended into the pixels here, each pixel by the exact area its dashes
    // cover (Cairo takes a microsecond a dash, thousands a chart): the same
    // as Cairo's strokes up to its antialiasing steps.
    void axis_lines(const std::vector<std::array<std::array<double, 2>, 2>>& lines, const Rgba& color, double lw,
                    const std::string& ls, const Box& clip);

    // Starts the PLplot session on the context unless it runs already
    // (taking PLplot's lock); every PLplot call comes after it, outside
    // Direct scopes and saved states.
    void plplot();

private:
    friend class SectorClip;
    void use_frame(const Frame& f);
    cairo_t* cr_;
    std::unique_lock<std::mutex> plplot_lock_;
    bool plplot_on_ = false;
    std::array<double, 6> ours_{};  // our transformation (xx, yx, xy, yy, x0, y0)
    double page_w_, page_h_;
    bool frame_set_ = false;
    Box current_;
};

// Runs draw(cr, y0, y1) for horizontal bands [y0, y1) of the target's
// pixel rows that together cover rows y_lo..y_hi, shared out between the
// calling thread and threads kept for drawing in pieces, each band on a
// context of its own whose target is the band's rows of the same pixels, clipped to the band (device pixels as
// user space, the identity matrix). What `draw` does to a pixel must not
// depend on the other bands: paths stroked or filled across a band's edge
// give the same pixels as drawn at once, for a clip on whole pixel rows.
// Only when the context draws with OVER straight into an ARGB32 image
// (no group, no device offset or scale) under a clip of rectangles and the
// identity matrix; otherwise, or for few rows, draw(cr, -inf, inf) runs
// once on the context itself. The first error of a band is rethrown once
// all are done.
// `clip_rect` (device pixels: x, y, width, height) is the context's clip
// as the caller knows it, for when Cairo cannot list it (a rectangle off
// the pixel grid): the bands are clipped to the same rectangle.
void draw_in_bands(cairo_t* cr, double y_lo, double y_hi, const std::function<void(cairo_t*, double, double)>& draw,
                   const cairo_rectangle_t* clip_rect = nullptr);

// Outline of a polar frame's sector out to radius r (data units) as a
// Cairo path in device points.
void sector_path(cairo_t* cr, const Frame& f, double r);

// Clips what is drawn in its scope (through PLplot or Cairo) to a polar
// frame's sector; does nothing on other frames. PLplot clips to the
// rectangle of the frame by itself.
class SectorClip {
public:
    SectorClip(Canvas& c, const Frame& f);
    ~SectorClip();
    SectorClip(const SectorClip&) = delete;
    SectorClip& operator=(const SectorClip&) = delete;

private:
    cairo_t* cr_ = nullptr;
};

// A polyline in data coordinates.
struct Path {
    std::vector<double> x, y;
};
// The contour lines of z (z[i][j] at x[i], y[j]) at one level; cells with
// a missing corner are left out. Open lines run from their smaller x.
std::vector<Path> trace_contour(const std::vector<double>& x, const std::vector<double>& y,
                                const std::vector<std::vector<double>>& z, double level);

// A solid colour as Cairo stores it in an ARGB32 pixel: the channels
// clamped to 0..1, times alpha, as 16-bit values rounded from the double,
// then their high bytes (as Cairo hands a solid colour to pixman).
uint32_t premultiplied_pixel(const Rgba& c);

// Marker of size `size` points (diameter-like) centred at (x, y).
void draw_marker(cairo_t* cr, const std::string& marker, double x, double y, double size, const Rgba& face,
                 const Rgba& edge, double edge_width);
// A marker drawn many times over (thousands of scatter points): on image
// surfaces it is rasterised once for each of kPhases x kPhases positions
// within a pixel, as coverage masks of its face and outline, and each
// point stamps the nearest of them in its colours. Elsewhere (vector
// output, rotated transformations) each point is drawn as a path.
// `box_clip`: the rectangle (user space) the context is clipped to, its
// only clip within the image; stamps wholly inside it are then blended
// into the pixels here, with the arithmetic of Cairo's compositing,
// instead of one Cairo call each, in bands of rows side by side.
class MarkerStamps {
public:
    MarkerStamps(cairo_t* cr, std::string marker, double size, double edge_width, const Box* box_clip = nullptr);
    ~MarkerStamps();
    MarkerStamps(const MarkerStamps&) = delete;
    MarkerStamps& operator=(const MarkerStamps&) = delete;
    // As draw_marker at (x, y) in the context's user space.
    void draw(double x, double y, const Rgba& face, const Rgba& edge);
    // Draws what is still pending (see Pending); errors are thrown here.
    // The stamps go on being usable.
    void finish();

private:
    static constexpr int kPhases = 4;
    struct Stamp {
        bool made = false;
        cairo_surface_t* face = nullptr;
        cairo_surface_t* edge = nullptr;
        std::vector<std::array<int, 2>> face_spans, edge_spans;  // for blending
    };
    const Stamp& stamp(int phase_x, int phase_y, bool want_face, bool want_edge);
    static std::vector<std::array<int, 2>> covered_spans(cairo_surface_t* mask);
    // Blends `color` through `mask` (its covered `spans`) with its top left
    // pixel at (x, y), on the pixel rows from y_lo to before y_hi.
    void blend(cairo_surface_t* mask, const std::vector<std::array<int, 2>>& spans, const Rgba& color, int x, int y,
               int y_lo, int y_hi);
    // A stamp to be drawn with its top left pixel at (left, top): when
    // blending into the pixels is possible, the points are kept and drawn
    // together, in bands of rows side by side, when the stamps go away.
    struct Pending {
        const Stamp* stamp;
        Rgba face, edge;
        bool want_face, want_edge;
        int left, top;
    };
    void draw_pending();
    std::vector<Pending> pending_;
    cairo_rectangle_t clip_device_{};  // the clip rectangle in device pixels (set with pixels_)
    cairo_t* cr_;
    // The target's pixels, and the pixels wholly inside the clip.
    unsigned char* pixels_ = nullptr;
    int stride_ = 0;
    int inside_x0_ = 0, inside_y0_ = 0, inside_x1_ = 0, inside_y1_ = 0;
    bool blended_ = false;
    std::string marker_;
    double size_, ew_;
    bool on_ = false, shape_known_ = false, filled_ = true;
    double scale_ = 1;
    int half_ = 0;
    std::array<Stamp, kPhases * kPhases> stamps_{};
};
// Rectangle with optionally rounded corners as a Cairo path.
void rounded_rect_path(cairo_t* cr, const Box& b, double radius);

struct DataLimits {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    double xminpos = INFINITY, yminpos = INFINITY;
    std::vector<double> sticky_x, sticky_y;
    void add_x(double v) {
        if (!std::isfinite(v)) return;
        x0 = std::min(x0, v);
        x1 = std::max(x1, v);
        if (v > 0) xminpos = std::min(xminpos, v);
    }
    void add_y(double v) {
        if (!std::isfinite(v)) return;
        y0 = std::min(y0, v);
        y1 = std::max(y1, v);
        if (v > 0) yminpos = std::min(yminpos, v);
    }
};

// What a legend shows for an item.
struct LegendHandle {
    std::string kind;  // "line", "marker", "patch"
    Rgba color;
    double linewidth = 1.5;
    std::string linestyle = "-";
    std::string marker;
    double markersize = 6;
    Rgba marker_face, marker_edge;
    double marker_edge_width = 1;
    Rgba face, edge;
    double edge_width = 0;

    // The handle of a plain line.
    static LegendHandle line(const Rgba& color, double linewidth, const std::string& linestyle) {
        LegendHandle h;
        h.kind = "line";
        h.color = color;
        h.linewidth = linewidth;
        h.linestyle = linestyle;
        return h;
    }
};

class Artist {
public:
    virtual ~Artist() = default;
    std::string label;
    double zorder = 2;
    virtual void draw(Canvas& c, const Frame& f) const = 0;
    virtual void limits(DataLimits&) const {}
    virtual std::optional<LegendHandle> handle() const { return std::nullopt; }
    virtual ArtistRecord record() const = 0;
    // Device points covered by the item (for placing a "best" legend).
    virtual void points(const Frame&, std::vector<std::array<double, 2>>&) const {}
    // Region drawn outside the axes clip (texts), for the tight crop.
    virtual Box extent(const Frame&) const { return {}; }
    // The boxes of the markers drawn, one per marker (for the record).
    virtual std::vector<Box> marker_boxes(const Frame&) const { return {}; }
    // The points of the item's path whose value a log axis of the frame
    // cannot show, drawn beyond its edge (for the record).
    virtual std::size_t off_log_axis(const Frame&) const { return 0; }
    bool in_legend() const { return !label.empty() && label[0] != '_'; }
};

std::unique_ptr<Artist> make_line(std::vector<double> x, std::vector<double> y, const line_args& a,
                                  const std::string& color, bool x_date);
std::unique_ptr<Artist> make_span_line(bool horizontal, double value, double from, double to, const line_args& a,
                                       const std::string& color);
std::unique_ptr<Artist> make_scatter(std::vector<double> x, std::vector<double> y, const scatter_args& a,
                                     const std::string& color, const Mappable& m);
std::unique_ptr<Artist> make_band(std::vector<double> x, std::vector<double> y1, std::vector<double> y2,
                                  const fill_args& a, const std::string& color, bool x_date);
std::unique_ptr<Artist> make_contours(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                                      const contour_args& a, bool filled, const Mappable& m);
std::unique_ptr<Artist> make_map_lines(bool borders, const line_args& a, bool lakes = false);
std::unique_ptr<Artist> make_bars(std::vector<double> x, std::vector<double> h, const bar_args& a,
                                  const std::string& color);

// A text placed in data, axes or figure coordinates.
class TextArtist : public Artist {
public:
    TextArtist(double x, double y, std::string s, const text_args& a);
    void draw(Canvas& c, const Frame& f) const override;
    ArtistRecord record() const override;
    Box extent(const Frame& f) const override;
    void points(const Frame& f, std::vector<std::array<double, 2>>& out) const override;

private:
    std::array<double, 2> anchor(const Frame& f) const;
    TextStyle style() const;
    double x_, y_;
    std::string s_;
    text_args a_;
};

// Resolved style of grid lines.
struct GridStyle {
    Rgba color;
    std::string linestyle = "-";
    double linewidth = 0.8;
};

struct TickStyle {
    double labelsize = 10;
    double pad = 3.5;
    double length = 3.5;
    double width = 0.8;
    double rotation = 0;
    std::string ha;  // empty: by rotation
    std::string direction = "out";
    Rgba color, labelcolor;
};

struct AxisState {
    std::string scale = "linear";  // linear, log
    bool date = false;
    std::optional<double> lim_lo, lim_hi;
    std::optional<double> room_hi;  // top raised by the layout to clear a legend (automatic limits only)
    bool inverted = false;
    std::optional<std::vector<double>> fixed_ticks;
    std::vector<std::string> fixed_labels;
    bool minor_on = false;
    std::string label;
    label_args label_opts;
    int grid_major = -1, grid_minor = -1;  // -1: by the style ("axes.grid", major only), 0 off, 1 on
    grid_args grid_major_opts, grid_minor_opts;
    tick_args major_over, minor_over;      // tick settings given by tick_params
    std::string degrees;                   // map axes: "lon" or "lat" labels in degrees
    bool labels_hidden = false;            // map axes without labelled grid lines
};

// Tick settings of an axis: the style's, with tick_params on top.
TickStyle tick_style(const AxisState& ax, bool x_axis, bool minor);
// Grid settings, or none when that grid is off.
// Polar frames follow "polaraxes.grid" unless grid() was called.
std::optional<GridStyle> grid_style(const AxisState& ax, bool minor, bool polar = false);

}  // namespace zem::plot::detail

namespace zem::plot {

struct Axes::State {
    int row = 0, col = 0;
    detail::AxisState x, y;
    std::vector<std::unique_ptr<detail::Artist>> artists;
    std::string title;
    title_args title_opts;
    std::string aspect = "auto";
    std::optional<bool> axisbelow;  // none: "axes.axisbelow"
    std::optional<legend_args> legend;
    std::vector<std::unique_ptr<Colorbar>> colorbars;
    bool map = false;
    std::optional<polar_args> polar;
    int line_cycle = 0, patch_cycle = 0;
};

struct Colorbar::State {
    Mappable m;
    colorbar_args a;
    std::string label;
    Value labelsize;
    std::optional<std::vector<double>> ticks;
    std::vector<std::string> ticklabels;
    std::vector<double> minor;
};

struct Figure::State {
    double width_in = 6.4, height_in = 4.8, dpi = 100;
    int nrows = 1, ncols = 1;
    Rgba facecolor{1, 1, 1, 1};
    std::vector<std::unique_ptr<Axes>> axes;
    std::string suptitle;
    title_args suptitle_opts;
    std::vector<std::unique_ptr<detail::TextArtist>> texts;
    std::vector<FileRecord> files;
};

// Access to private state for the layout and render code.
struct AxesAccess {
    static Axes::State& state(Axes& a) { return *a.s_; }
    static Figure::State& state(Figure& f) { return *f.s_; }
    static Colorbar::State& state(Colorbar& c) { return *c.s_; }
};

}  // namespace zem::plot

namespace zem::plot::detail {

// Layout of one axes: its box, maps, ticks and decorations, all in device
// points of the figure (origin top left).
struct AxisLayout {
    TickSet ticks;
    std::vector<TextBlock> labels;        // one per major tick
    std::vector<std::array<double, 2>> label_pos;
    std::optional<TextBlock> offset;
    std::array<double, 2> offset_pos{};
    std::optional<TextBlock> axis_label;
    std::array<double, 2> axis_label_pos{};
};

struct LegendEntry {
    std::string label;
    LegendHandle handle;
    std::optional<TextBlock> text;
};

struct LegendLayout {
    Box box;
    std::vector<LegendEntry> entries;
    std::vector<std::array<double, 2>> handle_pos;  // left end of the handle area, vertical centre
    std::vector<std::array<double, 2>> text_pos;
    double handle_len = 20, fontsize = 10, radius = 0;
    bool frameon = true, shadow = false;
    Rgba face, edge;
    std::optional<TextBlock> title;
    std::array<double, 2> title_pos{};
    std::string placed;
    bool outside = false;
};

struct ColorbarLayout {
    const Colorbar::State* cb = nullptr;
    bool vertical = true;
    Box bar;                  // the coloured strip, extensions excluded
    double ext_len = 0;       // length of each extension triangle
    bool ext_lo = false, ext_hi = false;
    std::vector<double> ticks, minor;  // values
    std::vector<TextBlock> labels;
    std::vector<std::array<double, 2>> label_pos;
    std::optional<TextBlock> label;
    std::array<double, 2> label_at{};
    std::vector<std::string> ticktexts;
    double pos(double v) const;  // 0..1 along the bar (from the low end)
    Box extent() const;
};

struct AxesLayout {
    Frame frame;
    AxisLayout x, y;
    std::optional<TextBlock> title;
    std::array<double, 2> title_pos{};
    std::optional<LegendLayout> legend;
    std::vector<ColorbarLayout> colorbars;
    Box deco;  // everything drawn for this axes, decorations included
};

struct FigureLayout {
    double width = 0, height = 0;  // points
    std::vector<AxesLayout> axes;
    std::optional<TextBlock> suptitle;
    std::array<double, 2> suptitle_pos{};
    Box content;  // union of everything drawn
};

// Limits of an axis from its state and the data (margins, stickiness,
// inversion); first = left/bottom.
std::pair<double, double> resolve_limits(const Axes::State& s, bool x_axis);
FigureLayout layout_figure(Figure::State& fs);
void render_figure(Figure::State& fs, const FigureLayout& L, cairo_t* cr, double page_w, double page_h);

}  // namespace zem::plot::detail
