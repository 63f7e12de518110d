// The items drawn on axes: lines, span lines, scatter markers, bands, bars
// and texts.
#include <algorithm>
#include <cmath>

#include <cairo.h>
#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/plot/coastlines.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot::detail {
namespace {

// The alpha of the colour itself is multiplied, not replaced: a colour that parses to alpha 0.5,
// asked for with alpha 0.4, is drawn at 0.2.
Rgba color_with_alpha(const std::string& spec, double alpha) {
    Rgba c = parse_color(spec);
    c.a *= alpha;
    return c;
}

// The smallest and largest finite value as a pair, with NaN and infinities passed over. Without a
// finite value lo stays above hi, and a default Value is returned instead of a pair of infinities.
Value range_of(const std::vector<double>& v) {
    double lo = INFINITY, hi = -INFINITY;
    for (double d : v)
        if (std::isfinite(d)) {
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    if (lo > hi) return Value();
    return Value::array({lo, hi});
}

std::size_t count_finite(const std::vector<double>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double d) { return std::isfinite(d); }));
}

// Limits of the points where both coordinates are present.
void add_pairs(DataLimits& d, const std::vector<double>& x, const std::vector<double>& y) {
    // A point counts whole or not at all: with x = 500 and y = NaN nothing is drawn, so 500 must
    // not stretch the x axis either.
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (std::isfinite(x[i]) && std::isfinite(y[i])) {
            d.add_x(x[i]);
            d.add_y(y[i]);
        }
}

// cairo intersects a new clip with the current one, so the area can only shrink until the cairo
// state is restored. The callers here open a Canvas::Direct first and clip inside it.
void clip_to(cairo_t* cr, const Box& b) {
    cairo_rectangle(cr, b.x0, b.y0, b.width(), b.height());
    cairo_clip(cr);
}

// Device points along a polyline, with extra points on long segments so a
// legend placed over a sparse line is noticed.
void sample_polyline(const Frame& f, const std::vector<double>& x, const std::vector<double>& y,
                     std::vector<std::array<double, 2>>& out) {
    // Set while the previous point could be placed. A point without a finite device position
    // clears it, so no samples are laid across a gap where no line is drawn.
    bool have_prev = false;
    double px = 0, py = 0;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        const auto [dx, dy] = f.dev(x[i], y[i]);
        if (!std::isfinite(dx) || !std::isfinite(dy)) {
            have_prev = false;
            continue;
        }
        if (have_prev) {
            const double len = std::hypot(dx - px, dy - py);
            // One step per 5 device units, at most 200. A segment 42 long gets 8 steps, hence 7
            // extra points 5.25 apart; one shorter than 10 gets none, as its two ends are enough.
            const int steps = std::min(200, static_cast<int>(len / 5.0));
            for (int k = 1; k < steps; ++k) {
                const double t = static_cast<double>(k) / steps;
                out.push_back({px + t * (dx - px), py + t * (dy - py)});
            }
        }
        // The end of the segment is added here and not in the loop above, which stops at steps -
        // 1, so a joint between two segments appears once.
        out.push_back({dx, dy});
        px = dx;
        py = dy;
        have_prev = true;
    }
}

// ---------------------------------------------------------------- lines
class LineArtist : public Artist {
public:
    // Turns the arguments into final values once, so that drawing, legend and record agree. NaN
    // for a width or size means "take the style's value", and an empty marker colour means "take
    // the line's colour".
    LineArtist(std::vector<double> x, std::vector<double> y, const line_args& a, const std::string& color,
               bool x_date)
        : x_(std::move(x)), y_(std::move(y)), x_date_(x_date) {
        label = a.label;
        zorder = a.zorder;
        color_text_ = color;
        color_ = color_with_alpha(color, a.alpha);
        alpha_ = a.alpha;
        lw_ = std::isnan(a.linewidth) ? style_number("lines.linewidth") : a.linewidth;
        ls_ = normalize_linestyle(a.linestyle);
        marker_ = normalize_marker(a.marker);
        ms_ = std::isnan(a.markersize) ? style_number("lines.markersize") : a.markersize;
        // color_ already carries the alpha, so it is taken over as it is; only a colour given for
        // the marker itself still needs the alpha applied.
        mface_ = a.markerfacecolor.empty() ? color_ : color_with_alpha(a.markerfacecolor, a.alpha);
        medge_ = a.markeredgecolor.empty() ? color_ : color_with_alpha(a.markeredgecolor, a.alpha);
        mew_ = std::isnan(a.markeredgewidth) ? style_number("lines.markeredgewidth") : a.markeredgewidth;
    }

    // The line goes first and the markers over it. The line is handed over in data coordinates
    // with the frame, while the markers are placed here in device coordinates, which is why they
    // need their own clipping.
    void draw(Canvas& c, const Frame& f) const override {
        c.polyline(f, x_, y_, color_, lw_, ls_);
        if (marker_.empty()) return;
        Canvas::Direct direct(c);
        if (!f.polar.on) clip_to(c.cr(), f.box);
        MarkerStamps stamps(c.cr(), marker_, ms_, mew_, f.polar.on ? nullptr : &f.box);
        // Counted by x_ alone, so y_ has to be at least as long as x_.
        for (std::size_t i = 0; i < x_.size(); ++i) {
            // a polar frame shows a marker whole when its centre is in the sector
            if (f.polar.on && !f.contains(x_[i], y_[i])) continue;
            const auto [px, py] = f.dev(x_[i], y_[i]);
            if (std::isfinite(px) && std::isfinite(py)) stamps.draw(px, py, mface_, medge_);
        }
        stamps.finish();
    }

    void limits(DataLimits& d) const override { add_pairs(d, x_, y_); }

    // The number of points that are present but have no place on a log axis. A point that is off
    // both axes counts once, because the condition adds 0 or 1. Without a line, or in a polar
    // frame, the answer is 0.
    std::size_t off_log_axis(const Frame& f) const override {
        if (f.polar.on || ls_ == "none") return 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < x_.size() && i < y_.size(); ++i)
            n += std::isfinite(x_[i]) && std::isfinite(y_[i]) && (f.x.off_log(x_[i]) || f.y.off_log(y_[i]));
        return n;
    }

    std::optional<LegendHandle> handle() const override {
        LegendHandle h;
        // A series without a line is shown in the legend by its marker alone. The marker's fields
        // are filled in both cases, so a line entry carries its markers too.
        h.kind = ls_ == "none" ? "marker" : "line";
        h.color = color_;
        h.linewidth = lw_;
        h.linestyle = ls_;
        h.marker = marker_;
        h.markersize = ms_;
        h.marker_face = mface_;
        h.marker_edge = medge_;
        h.marker_edge_width = mew_;
        return h;
    }

    ArtistRecord record() const override {
        ArtistRecord r{"line", label, zorder, Value::object()};
        // The colour is parsed again from its text and written opaque, with the alpha as a
        // separate entry, so the two can be checked independently of each other.
        r.props["color"] = to_hex(parse_color(color_text_).with_alpha(1));
        r.props["alpha"] = alpha_;
        r.props["linewidth"] = lw_;
        r.props["linestyle"] = ls_;
        r.props["marker"] = marker_;
        r.props["markersize"] = ms_;
        r.props["n"] = x_.size();
        // Counts y values only: a point with a finite y but a NaN x is included here although it
        // is not drawn.
        r.props["n_valid"] = count_finite(y_);
        r.props["x_date"] = x_date_;
        r.props["x_range"] = range_of(x_);
        r.props["y_range"] = range_of(y_);
        return r;
    }

    void points(const Frame& f, std::vector<std::array<double, 2>>& out) const override {
        sample_polyline(f, x_, y_, out);
    }

    // One square per marker that is drawn, by the same tests as in draw(): centre in the sector of
    // a polar frame and a finite device position. With size 6 and outline width 1 the reach is
    // 3.5, so each box is 7 wide.
    std::vector<Box> marker_boxes(const Frame& f) const override {
        std::vector<Box> out;
        if (marker_.empty()) return out;
        const double reach = ms_ / 2 + mew_ / 2;  // the marker's radius and half its outline
        for (std::size_t i = 0; i < x_.size(); ++i) {
            if (f.polar.on && !f.contains(x_[i], y_[i])) continue;
            const auto [px, py] = f.dev(x_[i], y_[i]);
            if (std::isfinite(px) && std::isfinite(py)) out.push_back({px - reach, py - reach, px + reach, py + reach});
        }
        return out;
    }

private:
    std::vector<double> x_, y_;
    bool x_date_;
    // The colour as given, without the alpha that color_ has taken in; record() reads it.
    std::string color_text_;
    Rgba color_, mface_, medge_;
    double alpha_, lw_, ms_, mew_;
    std::string ls_, marker_;
};

// ------------------------------------------------------- axhline/axvline
class SpanLineArtist : public Artist {
public:
    // `value` is in data units along one axis; `from` and `to` are axes coordinates along the
    // other. The line therefore keeps its extent across the axes when the data limits change.
    SpanLineArtist(bool horizontal, double value, double from, double to, const line_args& a,
                   const std::string& color)
        : horizontal_(horizontal), value_(value), from_(from), to_(to) {
        label = a.label;
        zorder = a.zorder;
        color_text_ = color;
        alpha_ = a.alpha;
        color_ = color_with_alpha(color, a.alpha);
        lw_ = std::isnan(a.linewidth) ? style_number("lines.linewidth") : a.linewidth;
        ls_ = normalize_linestyle(a.linestyle);
    }

    void draw(Canvas& c, const Frame& f) const override {
        std::vector<std::array<double, 2>> pts;
        if (horizontal_) {
            const double y = f.y(value_);
            // A value that the axis cannot place gives no line at all, and the function returns
            // before any canvas state is touched.
            if (!std::isfinite(y)) return;
            pts = {{f.ax_x(from_), y}, {f.ax_x(to_), y}};
        } else {
            const double x = f.x(value_);
            if (!std::isfinite(x)) return;
            pts = {{x, f.ax_y(from_)}, {x, f.ax_y(to_)}};
        }
        Canvas::Direct direct(c);
        clip_to(c.cr(), f.box);
        c.device_line(pts, color_, lw_, ls_);
    }

    // Only the axis that holds the value is widened. from_ and to_ are not data and would distort
    // the limits of the other axis.
    void limits(DataLimits& d) const override {
        if (horizontal_) d.add_y(value_);
        else d.add_x(value_);
    }

    std::optional<LegendHandle> handle() const override { return LegendHandle::line(color_, lw_, ls_); }

    ArtistRecord record() const override {
        ArtistRecord r{horizontal_ ? "hline" : "vline", label, zorder, Value::object()};
        r.props["value"] = value_;
        r.props["color"] = to_hex(parse_color(color_text_).with_alpha(1));
        r.props["alpha"] = alpha_;
        r.props["linewidth"] = lw_;
        r.props["linestyle"] = ls_;
        return r;
    }

private:
    bool horizontal_;
    double value_, from_, to_;
    std::string color_text_;
    Rgba color_;
    double alpha_, lw_;
    std::string ls_;
};

// --------------------------------------------------------------- scatter
class ScatterArtist : public Artist {
public:
    // Checks that the lists match and works out one fill colour per point or one for all. `sizes`
    // and `colors` are indexed by point later, so a wrong length has to be refused here.
    ScatterArtist(std::vector<double> x, std::vector<double> y, const scatter_args& a, const std::string& color,
                  const Mappable& m)
        : x_(std::move(x)), y_(std::move(y)), a_(a), color_text_(color), mapping_(m) {
        label = a.label;
        zorder = a.zorder;
        marker_ = normalize_marker(a.marker);
        // With no marker a scatter would show nothing, so it falls back to a circle.
        if (marker_.empty()) marker_.assign(1, 'o');
        const double def = style_number("lines.markersize");
        // Scatter sizes are squares of the marker size. A style size of 6 is stored as 36, and
        // draw() takes the root to get 6 back.
        if (a.sizes.empty()) sizes_ = {def * def};
        else sizes_ = a.sizes;
        if (sizes_.size() != 1 && sizes_.size() != x_.size())
            throw ValueError("s must be a scalar, or the same size as x and y");
        if (!a.colors.empty() && a.colors.size() != x_.size())
            throw ValueError(fmt::format("'c' argument has {} elements, which is inconsistent with 'x' and 'y' with "
                                         "size {}.",
                                         a.colors.size(), x_.size()));
        if (!a.values.empty()) {
            if (a.values.size() != x_.size())
                throw ValueError(fmt::format("'c' argument has {} elements, which is inconsistent with 'x' and 'y' "
                                             "with size {}.",
                                             a.values.size(), x_.size()));
            for (double v : a.values) {
                // Each value goes through the norm and then the colour map, so `m` must hold both
                // whenever values are given. They are not touched when `values` is empty.
                Rgba c = (*mapping_.cmap)((*mapping_.norm)(v));
                c.a *= a.alpha;
                faces_.push_back(c);
            }
        }
        for (const auto& c : a.colors) faces_.push_back(color_with_alpha(c, a.alpha));
        // Guarantees at least one entry: the legend handle reads faces_[0] without a test, even
        // for a scatter with no points.
        if (faces_.empty()) faces_.push_back(color_with_alpha(color, a.alpha));
        // "face" is not a colour but a rule: each outline takes the fill of its own point, so it
        // is settled at drawing time and edge_ stays unused.
        edge_face_ = a.edgecolor == "face";
        if (!edge_face_) edge_ = color_with_alpha(a.edgecolor, a.alpha);
    }

    void draw(Canvas& c, const Frame& f) const override {
        Canvas::Direct direct(c);
        if (!f.polar.on) clip_to(c.cr(), f.box);
        std::optional<MarkerStamps> stamps;  // all points of one size
        // With one size for all points the marker's shape is the same each time and only place and
        // colours vary, so one MarkerStamps serves them all. The max keeps a negative size from
        // giving the root NaN.
        if (sizes_.size() == 1)
            stamps.emplace(c.cr(), marker_, std::sqrt(std::max(sizes_[0], 0.0)), a_.linewidth,
                           f.polar.on ? nullptr : &f.box);
        for (std::size_t i = 0; i < x_.size(); ++i) {
            if (f.polar.on && !f.contains(x_[i], y_[i])) continue;
            const auto [px, py] = f.dev(x_[i], y_[i]);
            if (!std::isfinite(px) || !std::isfinite(py)) continue;
            // A single entry is shared by all points; otherwise the colour has the point's own
            // index, which stays right although some points are skipped.
            const Rgba& face = faces_.size() == 1 ? faces_[0] : faces_[i];
            if (stamps) {
                stamps->draw(px, py, face, edge_face_ ? face : edge_);
                continue;
            }
            // Reached only when there is more than one size, or none because there are no points,
            // so after the constructor's check sizes_ has an entry for each i.
            const double s = sizes_[i];
            draw_marker(c.cr(), marker_, px, py, std::sqrt(std::max(s, 0.0)), face, edge_face_ ? face : edge_,
                        a_.linewidth);
        }
        if (stamps) stamps->finish();
    }

    void limits(DataLimits& d) const override { add_pairs(d, x_, y_); }

    // The legend shows one marker for the whole series, made from the first size and the first
    // fill. With mapped values that is the colour of the first value.
    std::optional<LegendHandle> handle() const override {
        LegendHandle h;
        h.kind = "marker";
        h.marker = marker_;
        h.markersize = std::sqrt(sizes_[0]);
        h.marker_face = faces_[0];
        h.marker_edge = edge_face_ ? faces_[0] : edge_;
        h.marker_edge_width = a_.linewidth;
        h.color = faces_[0];
        return h;
    }

    ArtistRecord record() const override {
        ArtistRecord r{"scatter", label, zorder, Value::object()};
        r.props["n"] = x_.size();
        r.props["marker"] = marker_;
        r.props["alpha"] = a_.alpha;
        // Three forms of colouring give three forms of record: the map and the resulting colours
        // for values, the opaque colour for a single one, and just the number for a list of
        // colours.
        if (!a_.values.empty()) {
            r.props["cmap"] = mapping_.cmap->name();
            r.props["norm"] = mapping_.norm->kind();
            r.props["vmin"] = mapping_.norm->vmin();
            r.props["vmax"] = mapping_.norm->vmax();
            r.props["value_range"] = range_of(a_.values);
            Value faces = Value::array();  // the colour each value took
            for (const Rgba& f : faces_) faces.push_back(to_hex(f.with_alpha(1)));
            r.props["facecolors"] = faces;
        } else if (a_.colors.empty()) {
            r.props["color"] = to_hex(parse_color(color_text_).with_alpha(1));
        } else {
            r.props["colors"] = a_.colors.size();
        }
        r.props["size_range"] = range_of(sizes_);
        r.props["edgecolor"] = a_.edgecolor;
        r.props["linewidth"] = a_.linewidth;
        r.props["x_range"] = range_of(x_);
        r.props["y_range"] = range_of(y_);
        return r;
    }

    // Only the centres are given, whatever the marker size; a point without a finite device
    // position is left out.
    void points(const Frame& f, std::vector<std::array<double, 2>>& out) const override {
        for (std::size_t i = 0; i < x_.size(); ++i) {
            const auto [px, py] = f.dev(x_[i], y_[i]);
            if (std::isfinite(px) && std::isfinite(py)) out.push_back({px, py});
        }
    }

private:
    std::vector<double> x_, y_;
    scatter_args a_;
    std::string color_text_, marker_;
    Mappable mapping_;
    std::vector<double> sizes_;
    std::vector<Rgba> faces_;
    Rgba edge_;
    bool edge_face_ = true;
};

// ------------------------------------------------------------------ band
class BandArtist : public Artist {
public:
    // Besides the colours this cuts the band into runs, which all later steps work on. y1 and y2
    // must have at least as many values as x.
    BandArtist(std::vector<double> x, std::vector<double> y1, std::vector<double> y2, const fill_args& a,
               const std::string& color, bool x_date)
        : x_(std::move(x)), y1_(std::move(y1)), y2_(std::move(y2)), a_(a), color_text_(color), x_date_(x_date) {
        label = a.label;
        zorder = a.zorder;
        face_ = color_with_alpha(color, a.alpha);
        edge_ = a.edgecolor == "none" ? Rgba{0, 0, 0, 0} : color_with_alpha(a.edgecolor, a.alpha);
        // Runs of points where all three values are present.
        std::size_t start = 0;
        // The loop goes one step past the end so that a run reaching the last point is closed as
        // well. Five points with a gap at index 2 give the runs {0, 2} and {3, 5}, each with its
        // end excluded. Two gaps in a row leave i equal to start, so no empty run is stored.
        for (std::size_t i = 0; i <= x_.size(); ++i) {
            const bool ok = i < x_.size() && std::isfinite(x_[i]) && std::isfinite(y1_[i]) && std::isfinite(y2_[i]);
            if (!ok) {
                if (i > start) runs_.push_back({start, i});
                start = i + 1;
            }
        }
    }

    // Each run becomes one closed shape: forward along y2, then back along y1. A run of 3 points
    // has 6 corners. Runs are filled separately, so a gap in the data stays open and is not
    // bridged.
    void draw(Canvas& c, const Frame& f) const override {
        for (const auto& [b, e] : runs_) {
            std::vector<double> px, py;
            for (std::size_t i = b; i < e; ++i) {
                px.push_back(x_[i]);
                py.push_back(y2_[i]);
            }
            // Tests before it decrements, so i takes the values e - 1 down to b and the unsigned
            // index does not wrap when b is 0.
            for (std::size_t i = e; i-- > b;) {
                px.push_back(x_[i]);
                py.push_back(y1_[i]);
            }
            if (px.size() == 2) {  // a single point: a vertical segment, nothing to fill
                continue;
            }
            c.fill(f, px, py, face_);
            // The first corner is repeated to close the outline. An edge colour of "none" was
            // stored with alpha 0 and so ends up here without an outline.
            if (a_.linewidth > 0 && edge_.a > 0) {
                px.push_back(px.front());
                py.push_back(py.front());
                c.polyline(f, px, py, edge_, a_.linewidth, "-");
            }
        }
    }

    // Taken from the runs, so a point that lacks one of its three values does not stretch the axes
    // with the other two.
    void limits(DataLimits& d) const override {
        for (const auto& [b, e] : runs_)
            for (std::size_t i = b; i < e; ++i) {
                d.add_x(x_[i]);
                d.add_y(y1_[i]);
                d.add_y(y2_[i]);
            }
    }

    // A point counts once however many of its three values are off their axis. Gaps are not
    // counted, as they lie outside the runs.
    std::size_t off_log_axis(const Frame& f) const override {
        if (f.polar.on) return 0;
        std::size_t n = 0;
        for (const auto& [b, e] : runs_)
            for (std::size_t i = b; i < e; ++i) n += f.x.off_log(x_[i]) || f.y.off_log(y1_[i]) || f.y.off_log(y2_[i]);
        return n;
    }

    std::optional<LegendHandle> handle() const override {
        LegendHandle h;
        h.kind = "patch";
        h.face = face_;
        h.edge = edge_;
        h.edge_width = a_.linewidth;
        h.color = face_;
        return h;
    }

    ArtistRecord record() const override {
        ArtistRecord r{"band", label, zorder, Value::object()};
        r.props["color"] = to_hex(parse_color(color_text_).with_alpha(1));
        r.props["alpha"] = a_.alpha;
        // Counts all points, gaps included, whereas "segments" counts the unbroken runs, also
        // those of a single point that are not filled. The ranges below are each taken from their
        // whole list too, so they can be wider than the limits.
        r.props["n"] = x_.size();
        r.props["segments"] = runs_.size();
        r.props["x_date"] = x_date_;
        r.props["x_range"] = range_of(x_);
        Value lo = range_of(y1_), hi = range_of(y2_);
        r.props["y1_range"] = lo;
        r.props["y2_range"] = hi;
        return r;
    }

    void points(const Frame& f, std::vector<std::array<double, 2>>& out) const override {
        for (const auto& [b, e] : runs_)
            for (std::size_t i = b; i < e; ++i) {
                // an edge a log axis cannot show lies at the axis edge
                const auto [px, ya_path] = f.path_dev(x_[i], y1_[i]);
                const double yb_path = f.path_dev(x_[i], y2_[i])[1];
                if (!std::isfinite(px) || !std::isfinite(ya_path) || !std::isfinite(yb_path)) continue;
                // Only the part within the axes matters, so both edges are pulled into the box. A
                // stretch wholly above or below it shrinks to a single point on the box's edge.
                const double ya = std::clamp(ya_path, f.box.y0, f.box.y1), yb = std::clamp(yb_path, f.box.y0, f.box.y1);
                // the band's area, sampled every few points vertically
                const int steps = std::min(50, static_cast<int>(std::fabs(yb - ya) / 8.0));
                // Edges at 100 and 180 give 10 steps, hence 11 points 8 apart. With less than 8
                // between the edges steps is 0, and the max avoids dividing by zero and leaves one
                // point at ya.
                for (int k = 0; k <= steps; ++k) out.push_back({px, ya + (yb - ya) * k / std::max(steps, 1)});
            }
    }

private:
    std::vector<double> x_, y1_, y2_;
    fill_args a_;
    std::string color_text_;
    bool x_date_;
    Rgba face_, edge_;
    std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

// ------------------------------------------------------------------ bars
class BarsArtist : public Artist {
public:
    // Refuses lists that do not fit the bars, since bottom() and draw() index them by bar. Errors
    // therefore come when the bars are made and not when the figure is drawn.
    BarsArtist(std::vector<double> x, std::vector<double> h, const bar_args& a, const std::string& color)
        : x_(std::move(x)), h_(std::move(h)), a_(a), color_text_(color) {
        label = a.label;
        zorder = a.zorder;
        if (!a.bottom.empty() && a.bottom.size() != 1 && a.bottom.size() != x_.size())
            throw ValueError("bottom must be a scalar or have one value per bar");
        if (!a.colors.empty() && a.colors.size() != x_.size())
            throw ValueError("colors must have one value per bar");
        for (const auto& c : a.colors) faces_.push_back(color_with_alpha(c, a.alpha));
        // At least one colour is kept in all cases, which the legend handle relies on.
        if (faces_.empty()) faces_.push_back(color_with_alpha(color, a.alpha));
        // "none" is stored as a fully transparent colour, which draw() recognises by its alpha and
        // then leaves the outline out.
        edge_ = a.edgecolor == "none" ? Rgba{0, 0, 0, 0} : color_with_alpha(a.edgecolor, a.alpha);
        if (a.align != "center" && a.align != "edge")
            throw ValueError(fmt::format("align must be 'center' or 'edge', not '{}'", a.align));
    }

    // The base of bar i: zero when none was given, one shared value, or the bar's own.
    double bottom(std::size_t i) const {
        if (a_.bottom.empty()) return 0;
        return a_.bottom.size() == 1 ? a_.bottom[0] : a_.bottom[i];
    }
    // With x = 3 and width 0.8 a centred bar runs from 2.6 to 3.4 and an "edge" bar from 3 to 3.8.
    // A negative width puts an "edge" bar to the left of x.
    double left(std::size_t i) const { return a_.align == "center" ? x_[i] - a_.width / 2 : x_[i]; }

    void draw(Canvas& c, const Frame& f) const override {
        for (std::size_t i = 0; i < x_.size(); ++i) {
            if (!std::isfinite(x_[i]) || !std::isfinite(h_[i])) continue;
            // The height is added to the base, so a negative height gives a bar that hangs down
            // from it.
            double y0 = bottom(i), y1 = bottom(i) + h_[i];
            if (f.y.log) {  // a bar from zero on a log axis starts below the view
                // Zero has no logarithm, so the base is raised to a thousandth of the lower view
                // limit. On an axis from 0.01 to 100 a bar from 0 to 5 is drawn from 0.00001 to 5,
                // and its lower edge stays out of sight. The min allows for an axis that runs
                // downwards.
                const double floor_v = std::min(f.y.v0, f.y.v1) * 1e-3;
                y0 = std::max(y0, floor_v);
                y1 = std::max(y1, floor_v);
            }
            const double x0 = left(i), x1 = left(i) + a_.width;
            std::vector<double> px = {x0, x1, x1, x0}, py = {y0, y0, y1, y1};
            c.fill(f, px, py, faces_.size() == 1 ? faces_[0] : faces_[i]);
            if (a_.linewidth > 0 && edge_.a > 0) {
                px.push_back(x0);
                py.push_back(y0);
                c.polyline(f, px, py, edge_, a_.linewidth, "-");
            }
        }
    }

    // Both sides and both ends of each bar count, not just its x and its top, so the outer bars
    // are not cut in half. Bars with a missing x or height add nothing.
    void limits(DataLimits& d) const override {
        for (std::size_t i = 0; i < x_.size(); ++i) {
            if (!std::isfinite(x_[i]) || !std::isfinite(h_[i])) continue;
            d.add_x(left(i));
            d.add_x(left(i) + a_.width);
            d.add_y(bottom(i));
            d.add_y(bottom(i) + h_[i]);
            // Marks the base as a limit that gets no margin, so bars that start at the lowest
            // value stand on the axis.
            d.sticky_y.push_back(bottom(i));
        }
    }

    std::optional<LegendHandle> handle() const override {
        LegendHandle h;
        h.kind = "patch";
        h.face = faces_[0];
        h.edge = edge_;
        h.edge_width = a_.linewidth;
        h.color = faces_[0];
        return h;
    }

    ArtistRecord record() const override {
        ArtistRecord r{"bars", label, zorder, Value::object()};
        r.props["n"] = x_.size();
        r.props["x"] = x_;
        r.props["heights"] = h_;
        r.props["width"] = a_.width;
        r.props["alpha"] = a_.alpha;
        // One colour is recorded as opaque hex, a list of colours exactly as it was given.
        if (a_.colors.empty()) r.props["color"] = to_hex(parse_color(color_text_).with_alpha(1));
        else r.props["colors"] = a_.colors;
        return r;
    }

    void points(const Frame& f, std::vector<std::array<double, 2>>& out) const override {
        for (std::size_t i = 0; i < x_.size(); ++i) {
            if (!std::isfinite(x_[i]) || !std::isfinite(h_[i])) continue;
            const double xa = f.x(left(i)), xb = f.x(left(i) + a_.width);
            const double ya = f.y(bottom(i)), yb = f.y(bottom(i) + h_[i]);
            if (!std::isfinite(xa) || !std::isfinite(xb) || !std::isfinite(ya) || !std::isfinite(yb)) continue;
            // A grid of 5 by 9 points, the outline included, stands for the body of the bar. Its
            // corners alone would let a legend be placed over the middle of a tall bar unnoticed.
            for (int u = 0; u <= 4; ++u)
                for (int v = 0; v <= 8; ++v) out.push_back({xa + (xb - xa) * u / 4, ya + (yb - ya) * v / 8});
        }
    }

private:
    std::vector<double> x_, h_;
    bar_args a_;
    std::string color_text_;
    std::vector<Rgba> faces_;
    Rgba edge_;
};

// ------------------------------------------------------------- contours
class ContourArtist : public Artist {
public:
    // Checks and rearranges the mesh and, for line contours, traces the lines at once. Bad label
    // lists are thus reported here as well, and draw() has only to paint.
    ContourArtist(std::vector<double> x, std::vector<double> y, std::vector<double> z, const contour_args& a,
                  bool filled, const Mappable& m)
        : x_(std::move(x)), y_(std::move(y)), a_(a), filled_(filled), m_(m) {
        zorder = a.zorder;
        const std::size_t nx = x_.size(), ny = y_.size();
        // Must come before the copy below, which computes its index into z from nx and ny.
        if (z.size() != nx * ny)
            throw ValueError(fmt::format("z has {} values, not the {} x {} of the mesh (rows of y, columns of x)",
                                         z.size(), ny, nx));
        // Contours are found within cells, and a cell needs two neighbouring points in each
        // direction.
        if (nx < 2 || ny < 2) throw ValueError("contours need at least 2 x 2 mesh points");
        z_.assign(nx, std::vector<double>(ny));
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                // The input holds one row after another, while z_ is indexed by column first. With
                // 3 columns, the value at i = 2, j = 1 is z[5] and goes to z_[2][1].
                double v = z[j * nx + i];
                // Infinities become NaN so that there is one form of absent value, which the count
                // here and the test in draw_bad() both recognise.
                if (!std::isfinite(v)) v = kNaN;
                z_[i][j] = v;
                bad_ += std::isnan(v);
            }
        line_color_ = color_with_alpha(a.color, a.alpha);
        ls_ = normalize_linestyle(a.linestyle);
        // Has to follow the filling of z_, which it reads. Filled contours skip it, so their
        // paths_ and label_texts_ stay empty.
        if (!filled_) trace_lines();
    }

    void draw(Canvas& c, const Frame& f) const override {
        if (!filled_) {
            for (const auto& level : paths_)
                for (const Path& p : level) c.polyline(f, p.x, p.y, line_color_, a_.linewidth, ls_);
            // Labels come after the lines of all levels, so no line crosses over a text.
            for (const auto& t : label_texts_) t.draw(c, f);
            return;
        }
        // Painted first, so that where a bad cell reaches into a shaded area the shading lies on
        // top.
        if (bad_ > 0) draw_bad(c, f);
        const std::vector<double>& lv = a_.levels;
        // `extend` says which open-ended ranges get a colour. The code for them takes the distance
        // between two neighbouring levels, so it needs at least two levels.
        const bool lo = a_.extend == "min" || a_.extend == "both", hi = a_.extend == "max" || a_.extend == "both";
        std::vector<double> edges;
        std::vector<Rgba> colors;
        // Each band takes the colour of one value, its middle. Levels 0, 10, 20 extended on both
        // sides give the edges -1e250, 0, 10, 20, 1e250 and the colours of -5, 5, 15 and 25: one
        // more edge than colours, an order that shades() depends on.
        auto color_of = [&](double v) { return (*m_.cmap)((*m_.norm)(v)); };
        if (lo) {
            // A huge finite number stands in for minus infinity, so the lowest band has an
            // ordinary number as its bound.
            edges.push_back(-1e250);
            colors.push_back(color_of(lv[0] - 0.5 * (lv[1] - lv[0])));
        }
        for (std::size_t k = 0; k + 1 < lv.size(); ++k) {
            edges.push_back(lv[k]);
            colors.push_back(color_of(0.5 * (lv[k] + lv[k + 1])));
        }
        edges.push_back(lv.back());
        if (hi) {
            const std::size_t n = lv.size();
            edges.push_back(1e250);
            colors.push_back(color_of(lv[n - 1] + 0.5 * (lv[n - 1] - lv[n - 2])));
        }
        // Applied at the end to all bands alike, and multiplied, so a partly transparent colour of
        // the map keeps its own share.
        for (Rgba& col : colors) col.a *= a_.alpha;
        c.shades(f, x_, y_, z_, edges, colors);
    }

    // The limits come from the mesh and not from the values, so an area of absent values still
    // keeps its place on the axes.
    void limits(DataLimits& d) const override {
        for (double v : x_) d.add_x(v);
        for (double v : y_) d.add_y(v);
        // the mesh fills the axes: no margins
        d.sticky_x.push_back(*std::min_element(x_.begin(), x_.end()));
        d.sticky_x.push_back(*std::max_element(x_.begin(), x_.end()));
        d.sticky_y.push_back(*std::min_element(y_.begin(), y_.end()));
        d.sticky_y.push_back(*std::max_element(y_.begin(), y_.end()));
    }

    ArtistRecord record() const override {
        ArtistRecord r{filled_ ? "contourf" : "contour", label, zorder, Value::object()};
        r.props["levels"] = a_.levels;
        // Rows first, as in the z that was passed in, although z_ is stored the other way round.
        r.props["shape"] = Value::array({y_.size(), x_.size()});
        r.props["bad"] = bad_;
        std::vector<double> all;
        for (const auto& column : z_) all.insert(all.end(), column.begin(), column.end());
        r.props["value_range"] = range_of(all);
        if (filled_) {
            r.props["extend"] = a_.extend;
            r.props["cmap"] = m_.cmap->name();
            r.props["norm"] = m_.norm->kind();
            r.props["vmin"] = m_.norm->vmin();
            r.props["vmax"] = m_.norm->vmax();
        } else {
            r.props["color"] = to_hex(line_color_.with_alpha(1));
            r.props["linewidth"] = a_.linewidth;
            r.props["linestyle"] = ls_;
            Value lines = Value::array();
            // Levels without a line are recorded as 0, so the list lines up with "levels".
            for (const auto& level : paths_) lines.push_back(level.size());
            r.props["lines"] = lines;  // number of lines per level
            r.props["labels"] = labels_;
        }
        return r;
    }

    // Covers the labels only. Without labels the box stays as it was constructed.
    Box extent(const Frame& f) const override {
        Box b;
        for (const auto& t : label_texts_) b.add(t.extent(f));
        return b;
    }

private:
    // The lines of each level and, when asked, one label per level.
    void trace_lines() {
        const auto& a = a_;
        // Texts must be absent or one per level; positions may also be a single one shared by all
        // levels. The loop below indexes both by level.
        if (!a.label_texts.empty() && a.label_texts.size() != a.levels.size())
            throw ValueError(fmt::format("{} label texts for {} levels", a.label_texts.size(), a.levels.size()));
        if (a.label_positions.size() > 1 && a.label_positions.size() != a.levels.size())
            throw ValueError(fmt::format("{} label positions for {} levels", a.label_positions.size(), a.levels.size()));
        labels_ = Value::array();
        for (std::size_t k = 0; k < a.levels.size(); ++k) {
            // An entry is added even for a level without lines, before the test that skips the
            // label. That keeps the index in paths_ equal to the index of the level.
            paths_.push_back(trace_contour(x_, y_, z_, a.levels[k]));
            if (!a.labels || paths_.back().empty()) continue;
            // A level can break up into several lines, and only one is labelled. The longest is
            // judged by its number of points, not its drawn length, and the earlier one wins a
            // tie.
            const Path* longest = &paths_.back().front();
            for (const Path& p : paths_.back())
                if (p.x.size() > longest->x.size()) longest = &p;
            const double frac = a.label_positions.empty()       ? 0.5
                                : a.label_positions.size() == 1 ? a.label_positions[0]
                                                                : a.label_positions[k];
            const auto [lx, ly] = point_along(*longest, frac);
            const std::string text = a.label_texts.empty() ? fmt::format("{:g}", a.levels[k]) : a.label_texts[k];
            // Without a colour of its own the label looks like its line and fades with it: line
            // alpha 0.5 and label alpha 0.8 give 0.4. With its own colour only the label alpha
            // counts, here 0.8.
            text_args ta{.ha = "center", .va = "center", .fontsize = a.label_fontsize,
                         .color = a.label_color.empty() ? a.color : a.label_color,
                         .alpha = a.label_color.empty() ? a.alpha * a.label_alpha : a.label_alpha,
                         .zorder = a.zorder, .bbox = a.label_bbox};
            label_texts_.emplace_back(lx, ly, text, ta);
            labels_.push_back({{"level", a.levels[k]}, {"text", text}, {"x", lx}, {"y", ly}});
        }
    }

    // The point of a line at a fraction of its span in x (along the line
    // from its start), or of its points when it spans no x.
    static std::array<double, 2> point_along(const Path& p, double frac) {
        const double x0 = p.x.front(), x1 = p.x.back();
        // A closed line ends at the x where it began, so a fraction of its span in x would mean
        // nothing; such a line is handled by counting points below. The tolerance grows with the
        // size of x0 to allow for rounding.
        if (std::fabs(x1 - x0) > 1e-12 * (1 + std::fabs(x0))) {
            const double target = x0 + std::clamp(frac, 0.0, 1.0) * (x1 - x0);
            for (std::size_t i = 0; i + 1 < p.x.size(); ++i) {
                const double a = p.x[i], b = p.x[i + 1];
                // The product is zero or negative when the target lies between the two ends,
                // whichever way the line runs. With a = 2, b = 4 and a target of 2.5, t is 0.25.
                // The test for a != b keeps a vertical piece from dividing by zero. On a line that
                // doubles back the first crossing is taken.
                if ((target - a) * (target - b) <= 0 && a != b) {
                    const double t = (target - a) / (b - a);
                    return {a + t * (b - a), p.y[i] + t * (p.y[i + 1] - p.y[i])};
                }
            }
        }
        // With 8 points a fraction of 0.5 picks index 4. A fraction of 1 would give 8, one past
        // the end, hence the min.
        const std::size_t i = std::min(p.x.size() - 1, static_cast<std::size_t>(std::clamp(frac, 0.0, 1.0) * p.x.size()));
        return {p.x[i], p.y[i]};
    }

    // Cells around missing mesh points, in the map's bad colour.
    void draw_bad(Canvas& c, const Frame& f) const {
        const Rgba bad = m_.cmap->bad();
        // A colour map whose bad colour is transparent leaves the background showing, so there is
        // nothing to paint.
        if (bad.a <= 0) return;
        // The stretch that belongs to point i, from halfway to the previous point to halfway to
        // the next. For mesh values 0, 1, 3 the middle point takes 0.5 to 2. The first and last
        // points stop at themselves, so nothing reaches beyond the mesh.
        auto half = [](const std::vector<double>& v, std::size_t i) {
            const double lo = i > 0 ? 0.5 * (v[i - 1] + v[i]) : v[i];
            const double hi = i + 1 < v.size() ? 0.5 * (v[i] + v[i + 1]) : v[i];
            return std::pair{lo, hi};
        };
        Canvas::Direct direct(c);
        cairo_t* cr = c.cr();
        clip_to(cr, f.box);
        for (std::size_t i = 0; i < x_.size(); ++i)
            for (std::size_t j = 0; j < y_.size(); ++j) {
                if (!std::isnan(z_[i][j])) continue;
                auto [xa, xb] = half(x_, i);
                auto [ya, yb] = half(y_, j);
                const double px0 = f.x(xa), px1 = f.x(xb), py0 = f.y(ya), py1 = f.y(yb);
                // Device coordinates can run against the data, so the corner is the smaller of
                // each pair and the size is an absolute value. The rectangles only gather in one
                // path here; the single fill below paints them together.
                cairo_rectangle(cr, std::min(px0, px1), std::min(py0, py1), std::fabs(px1 - px0), std::fabs(py1 - py0));
            }
        cairo_set_source_rgba(cr, bad.r, bad.g, bad.b, bad.a * a_.alpha);
        cairo_fill(cr);
    }

    std::vector<double> x_, y_;
    std::vector<std::vector<double>> z_;  // z_[i][j] at x_[i], y_[j]
    contour_args a_;
    bool filled_;
    Mappable m_;
    // How many mesh values are absent; draw() skips the bad cells when it is zero.
    std::size_t bad_ = 0;
    Rgba line_color_;
    std::string ls_;
    // Kept as mesh coordinates, so one tracing serves whatever frame the lines are drawn in.
    std::vector<std::vector<Path>> paths_;  // contour lines, per level
    std::vector<TextArtist> label_texts_;
    Value labels_ = Value::array();
};

// ------------------------------------------------------ map coastlines
class MapLinesArtist : public Artist {
public:
    // A width of NaN means 0.6 here and not the style's line width as for plotted lines, and an
    // empty colour means black.
    MapLinesArtist(bool borders, const line_args& a, bool lakes) : borders_(borders), lakes_(lakes), a_(a) {
        zorder = a.zorder;
        label = a.label;
        color_ = color_with_alpha(a.color.empty() ? "black" : a.color, a.alpha);
        lw_ = std::isnan(a.linewidth) ? 0.6 : a.linewidth;
        ls_ = normalize_linestyle(a.linestyle);
    }

    void draw(Canvas& c, const Frame& f) const override {
        // The lines are fetched when drawing, because the view is known only from the frame. The
        // min and max put each range in rising order, also for an axis that runs backwards.
        const CoastLines& cl = coast_lines(std::min(f.x.v0, f.x.v1), std::max(f.x.v0, f.x.v1),
                                           std::min(f.y.v0, f.y.v1), std::max(f.y.v0, f.y.v1), lakes_);
        // Only pointers are collected, so the coordinates are not copied. They point into `cl` and
        // must not be kept beyond this call.
        std::vector<const std::vector<double>*> x, y;
        for (const Polyline& p : borders_ ? cl.borders : cl.coast) {
            x.push_back(&p.lon);
            y.push_back(&p.lat);
        }
        c.polylines(f, x, y, color_, lw_, ls_);
    }

    std::optional<LegendHandle> handle() const override { return LegendHandle::line(color_, lw_, ls_); }

    ArtistRecord record() const override {
        ArtistRecord r{borders_ ? "borders" : "coastlines", label, zorder, Value::object()};
        r.props["color"] = to_hex(color_.with_alpha(1));
        r.props["linewidth"] = lw_;
        r.props["linestyle"] = ls_;
        // The setting is recorded only for coastlines, since borders are drawn from a list of
        // their own.
        if (!borders_) r.props["lakes"] = lakes_;
        return r;
    }

private:
    bool borders_, lakes_;
    line_args a_;
    Rgba color_;
    double lw_;
    std::string ls_;
};

}  // namespace

// ------------------------------------------------------------------ text
TextArtist::TextArtist(double x, double y, std::string s, const text_args& a) : x_(x), y_(y), s_(std::move(s)), a_(a) {
    zorder = a.zorder;
    // Checked here because style() merely compares with "bold" and "italic"; a misspelt word would
    // otherwise pass silently as normal.
    if (a.weight != "normal" && a.weight != "bold")
        throw ValueError(fmt::format("weight must be 'normal' or 'bold', not '{}'", a.weight));
    if (a.style != "normal" && a.style != "italic")
        throw ValueError(fmt::format("style must be 'normal' or 'italic', not '{}'", a.style));
    if (!a.family.empty()) require_font_family(a.family);
    style();  // checks the colour and size now
}

// Worked out anew on each call and used by the constructor, extent(), draw() and record() alike.
// Size and colour fall back to the current style when they are not given, so a style changed in
// between takes effect here.
TextStyle TextArtist::style() const {
    TextStyle st;
    st.family = a_.family;
    st.size = a_.fontsize.is_null() ? style_number("font.size") : font_size_points(a_.fontsize);
    st.bold = a_.weight == "bold";
    st.italic = a_.style == "italic";
    st.color = (a_.color.empty() ? style_color("text.color") : parse_color(a_.color));
    // Multiplied, so a text colour that is itself partly transparent is not made stronger.
    st.color.a *= a_.alpha;
    st.ha = a_.ha;
    st.va = a_.va;
    st.rotation = a_.rotation;
    return st;
}

// Where the text is tied to, in device coordinates. Axes and figure coordinates are independent of
// the data; any other setting is read as data coordinates, which can give a position that is not
// finite, so the callers test for that.
std::array<double, 2> TextArtist::anchor(const Frame& f) const {
    std::array<double, 2> p;
    switch (a_.coords) {
        case Coords::Axes: p = {f.ax_x(x_), f.ax_y(y_)}; break;
        case Coords::Figure: p = {f.fig_x(x_), f.fig_y(y_)}; break;
        default: p = f.dev(x_, y_);
    }
    // Device y grows downwards, hence the minus: an offset of {0, 5} moves the text up by 5.
    return {p[0] + a_.offset[0], p[1] - a_.offset[1]};
}

// The space the text takes, with its frame if it has one. A text that cannot be placed gives an
// empty box, which points() tests for.
Box TextArtist::extent(const Frame& f) const {
    auto [x, y] = anchor(f);
    if (!std::isfinite(x) || !std::isfinite(y)) return {};
    TextStyle st = style();
    Box b = TextBlock(s_, st).box_at(x, y);
    if (a_.bbox) {
        // The padding is a multiple of the font size: 0.3 at size 10 adds 3 on each side. draw()
        // computes the same box, so a change here must be made there too, or the measured and the
        // drawn frame will differ.
        const double p = a_.bbox->pad * st.size;
        b = {b.x0 - p, b.y0 - p, b.x1 + p, b.y1 + p};
    }
    return b;
}

void TextArtist::points(const Frame& f, std::vector<std::array<double, 2>>& out) const {
    Box b = extent(f);
    if (b.empty()) return;
    // Spreads 5 by 3 points over the box, its border included, so the whole text counts as
    // occupied and not just its anchor.
    for (int u = 0; u <= 4; ++u)
        for (int v = 0; v <= 2; ++v) out.push_back({b.x0 + b.width() * u / 4, b.y0 + b.height() * v / 2});
}

// The order is background, outline, then text, so that the frame does not cover the letters.
void TextArtist::draw(Canvas& c, const Frame& f) const {
    auto [x, y] = anchor(f);
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    TextStyle st = style();
    TextBlock block(s_, st);
    Canvas::Direct direct(c);
    if (a_.bbox) {
        const box_args& bx = *a_.bbox;
        const double p = bx.pad * st.size;
        Box b = block.box_at(x, y);
        b = {b.x0 - p, b.y0 - p, b.x1 + p, b.y1 + p};
        // Rounded corners use the padding as their radius, so they grow with the font; any other
        // box style gets square corners.
        rounded_rect_path(c.cr(), b, bx.boxstyle == "round" ? p : 0);
        Rgba face = parse_color(bx.facecolor), edge = parse_color(bx.edgecolor);
        face.a *= bx.alpha;
        edge.a *= bx.alpha;
        cairo_set_source_rgba(c.cr(), face.r, face.g, face.b, face.a);
        // Keeps the path after filling, because the outline below is stroked along the same path.
        cairo_fill_preserve(c.cr());
        if (bx.linewidth > 0 && edge.a > 0) {
            cairo_set_source_rgba(c.cr(), edge.r, edge.g, edge.b, edge.a);
            cairo_set_line_width(c.cr(), bx.linewidth);
            cairo_stroke(c.cr());
        }
        // When no outline is stroked the path is still there, and it would be joined to whatever
        // is drawn next.
        cairo_new_path(c.cr());
    }
    block.draw(c.cr(), x, y);
}

// Size and colour are recorded as resolved by style(), so defaults show up as real values. The
// colour is written opaque, as the alpha has its own entry, and the label is left empty.
ArtistRecord TextArtist::record() const {
    ArtistRecord r{"text", "", zorder, Value::object()};
    TextStyle st = style();
    r.props["text"] = s_;
    r.props["x"] = x_;
    r.props["y"] = y_;
    r.props["coords"] = a_.coords == Coords::Data ? "data" : a_.coords == Coords::Axes ? "axes" : "figure";
    r.props["fontsize"] = st.size;
    r.props["ha"] = a_.ha;
    r.props["va"] = a_.va;
    r.props["rotation"] = a_.rotation;
    r.props["weight"] = a_.weight;
    r.props["style"] = a_.style;
    r.props["color"] = to_hex(st.color.with_alpha(1));
    r.props["alpha"] = a_.alpha;
    // Written only when the text is really shifted, so a record without this entry means no
    // offset.
    if (a_.offset[0] != 0 || a_.offset[1] != 0) r.props["offset"] = a_.offset;
    if (a_.bbox) {
        r.props["bbox"] = {{"boxstyle", a_.bbox->boxstyle}, {"facecolor", a_.bbox->facecolor},
                           {"edgecolor", a_.bbox->edgecolor}, {"alpha", a_.bbox->alpha},
                           {"linewidth", a_.bbox->linewidth}};
    }
    return r;
}

// The way in to the artist classes of the unnamed namespace: callers receive them as plain Artist
// and own the result. The data vectors are moved along into the artist, so a caller that has no
// more use for its own can move them in without a copy.
std::unique_ptr<Artist> make_line(std::vector<double> x, std::vector<double> y, const line_args& a,
                                  const std::string& color, bool x_date) {
    return std::make_unique<LineArtist>(std::move(x), std::move(y), a, color, x_date);
}

std::unique_ptr<Artist> make_span_line(bool horizontal, double value, double from, double to, const line_args& a,
                                       const std::string& color) {
    return std::make_unique<SpanLineArtist>(horizontal, value, from, to, a, color);
}

// Throws ValueError when sizes, colours or values do not match the points. The mapping is used
// only when values are given.
std::unique_ptr<Artist> make_scatter(std::vector<double> x, std::vector<double> y, const scatter_args& a,
                                     const std::string& color, const Mappable& m) {
    return std::make_unique<ScatterArtist>(std::move(x), std::move(y), a, color, m);
}

// z has one row per y and one column per x. Throws ValueError for a mesh that is too small or does
// not fit and, for line contours, for label lists that do not fit the levels.
std::unique_ptr<Artist> make_contours(std::vector<double> x, std::vector<double> y, std::vector<double> z,
                                      const contour_args& a, bool filled, const Mappable& m) {
    return std::make_unique<ContourArtist>(std::move(x), std::move(y), std::move(z), a, filled, m);
}

std::unique_ptr<Artist> make_band(std::vector<double> x, std::vector<double> y1, std::vector<double> y2,
                                  const fill_args& a, const std::string& color, bool x_date) {
    return std::make_unique<BandArtist>(std::move(x), std::move(y1), std::move(y2), a, color, x_date);
}

std::unique_ptr<Artist> make_map_lines(bool borders, const line_args& a, bool lakes) {
    return std::make_unique<MapLinesArtist>(borders, a, lakes);
}

// Throws ValueError when bottoms or colours do not match the number of bars, or when the alignment
// is unknown.
std::unique_ptr<Artist> make_bars(std::vector<double> x, std::vector<double> h, const bar_args& a,
                                  const std::string& color) {
    return std::make_unique<BarsArtist>(std::move(x), std::move(h), a, color);
}

}  // namespace zem::plot::detail
