// Clipping geometry of the canvas: the parts of polylines (Liang-Barsky)
// and polygons (Sutherland-Hodgman) inside a rectangle, in device points,
// for the lines and fills drawn with Cairo directly.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "zem/plot/canvas_internal.hpp"

namespace zem::plot::detail {
namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace zem::plot::detail
