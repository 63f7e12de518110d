#pragma once
// Declarations shared by the canvas's units: the clipping geometry
// (canvas_clip.cpp), paths stroked and filled in strips and bands
// (canvas_bands.cpp), and the small pieces the canvas (canvas.cpp) and the
// marker stamps (canvas_markers.cpp) both use: a saved Cairo state and the
// pixel arithmetic of Cairo's compositing. Not for use outside src/zem/plot.
#include <array>
#include <cstdint>
#include <vector>

#include <cairo.h>

#include "zem/plot/internal.hpp"

namespace zem::plot::detail {

// Points in device pixels (or points), and a polyline of them.
using Point = std::array<double, 2>;
using Run = std::vector<Point>;

// The pieces of a polyline inside the box; missing points break it.
std::vector<Run> clip_polyline(const std::vector<Point>& pts, const Box& b);
// The polygon's part between x0 and x1 (Sutherland-Hodgman).
std::vector<Point> clip_polygon_x(const std::vector<Point>& poly, double x0, double x1);
// The polygon's part inside the box.
std::vector<Point> clip_polygon(const std::vector<Point>& poly, const Box& b);

// Strokes the runs (device pixels, the context's matrix the identity) with
// the line settings already on the context. A closed run also joins its
// last point to its first. Dashed runs are stroked whole: cut into strips,
// their pattern would start again at every piece.
void stroke_runs(cairo_t* cr, const std::vector<Run>& runs, bool closed, double lw);
// Each polyline's runs stroked in turn, in bands of rows side by side.
void stroke_many(cairo_t* cr, const std::vector<std::vector<Run>>& lines, double lw);
// Fills the polygon (device pixels, the context's matrix the identity)
// with the source on the context, by the nonzero rule.
void fill_polygon(cairo_t* cr, const Run& poly);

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

}  // namespace zem::plot::detail
