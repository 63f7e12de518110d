// Contour lines traced over a rectangular mesh (marching squares), joined
// into polylines so that they can be dashed, clipped and labelled.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "zem/plot/internal.hpp"

namespace zem::plot::detail {

// Works in three steps: each cell adds up to two segments between its edges, the segments are
// indexed by the edges they end on, and walks along shared edges turn them into polylines. z is
// indexed z[i][j] with i along x, so it needs x.size() rows of y.size() values.
std::vector<Path> trace_contour(const std::vector<double>& x, const std::vector<double>& y,
                                const std::vector<std::vector<double>>& z, double level) {
    const std::size_t nx = x.size(), ny = y.size();
    std::vector<Path> out;
    if (nx < 2 || ny < 2 || !std::isfinite(level)) return out;
    // An edge of the mesh: horizontal from node (i, j) to (i+1, j), or
    // vertical from (i, j) to (i, j+1).
    auto hkey = [&](std::size_t i, std::size_t j) { return static_cast<long long>(2 * (j * nx + i)); };
    // Horizontal edges get even keys and vertical ones odd, so they can't collide: with nx = 4,
    // node (1, 2) gives 18 and 19. Neighbouring cells work out the same key for a shared edge,
    // which is what lets segments join.
    auto vkey = [&](std::size_t i, std::size_t j) { return static_cast<long long>(2 * (j * nx + i) + 1); };
    std::unordered_map<long long, std::array<double, 2>> cross;  // where the level crosses an edge
    auto crossing = [&](long long key, std::size_t i0, std::size_t j0, std::size_t i1, std::size_t j1) {
        // The neighbouring cell may have placed this point already; both then use the same one.
        if (cross.count(key)) return;
        const double za = z[i0][j0], zb = z[i1][j1];
        // Linear interpolation along the edge: from 2 to 6 with level 3, t is 0.25. Equal ends
        // take the middle to avoid dividing by zero.
        const double t = za == zb ? 0.5 : std::clamp((level - za) / (zb - za), 0.0, 1.0);
        cross[key] = {x[i0] + t * (x[i1] - x[i0]), y[j0] + t * (y[j1] - y[j0])};
    };
    struct Segment {
        long long a, b;
    };
    std::vector<Segment> segs;
    for (std::size_t j = 0; j + 1 < ny; ++j)
        for (std::size_t i = 0; i + 1 < nx; ++i) {
            const double a = z[i][j], b = z[i + 1][j], c = z[i + 1][j + 1], d = z[i][j + 1];
            // A missing corner drops the whole cell, so lines end at the border of the gap.
            if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) continue;
            // One bit per corner, a = 1, b = 2, c = 4, d = 8, and a value equal to the level
            // counts as high. 0 and 15 mean that no edge is crossed.
            const int idx = (a >= level) | (b >= level) << 1 | (c >= level) << 2 | (d >= level) << 3;
            if (idx == 0 || idx == 15) continue;
            const long long B = hkey(i, j), R = vkey(i + 1, j), T = hkey(i, j + 1), L = vkey(i, j);
            auto need = [&](long long k) {
                if (k == B) crossing(k, i, j, i + 1, j);
                else if (k == R) crossing(k, i + 1, j, i + 1, j + 1);
                else if (k == T) crossing(k, i, j + 1, i + 1, j + 1);
                else crossing(k, i, j, i, j + 1);
            };
            auto seg = [&](long long p, long long q) {
                // Both crossing points are stored before the segment, so that walk can rely on
                // cross.at finding them.
                need(p);
                need(q);
                segs.push_back({p, q});
            };
            // Settles the saddles, where opposite corners are high. With a = c = 4, b = d = 0 and
            // level 1 the mean is 2, so the high corners are connected and the lines cut off b and
            // d.
            const bool centre_high = (a + b + c + d) / 4 >= level;
            switch (idx) {
                case 1: case 14: seg(L, B); break;
                case 2: case 13: seg(B, R); break;
                case 3: case 12: seg(L, R); break;
                case 4: case 11: seg(R, T); break;
                case 6: case 9: seg(B, T); break;
                case 7: case 8: seg(L, T); break;
                case 5:  // a and c high
                    if (centre_high) { seg(L, T); seg(B, R); } else { seg(L, B); seg(R, T); }
                    break;
                case 10:  // b and d high
                    if (centre_high) { seg(L, B); seg(R, T); } else { seg(L, T); seg(B, R); }
                    break;
                default: break;
            }
        }
    // join the segments through their shared edges
    std::unordered_map<long long, std::vector<std::size_t>> at;
    // An edge borders at most two cells and each uses it once at most, so a list holds one or two
    // segments.
    for (std::size_t s = 0; s < segs.size(); ++s) {
        at[segs[s].a].push_back(s);
        at[segs[s].b].push_back(s);
    }
    std::vector<bool> used(segs.size(), false);
    // Follows unused segments from the given edge until none continues. A loop comes back to its
    // first edge, so its first point is repeated at the end.
    auto walk = [&](std::size_t s0, long long start) {
        Path p;
        long long cur = start;
        std::size_t s = s0;
        auto put = [&](long long k) {
            const auto& pt = cross.at(k);
            p.x.push_back(pt[0]);
            p.y.push_back(pt[1]);
        };
        put(cur);
        while (true) {
            used[s] = true;
            cur = segs[s].a == cur ? segs[s].b : segs[s].a;
            put(cur);
            std::size_t next = segs.size();
            for (std::size_t t : at[cur])
                if (!used[t]) {
                    next = t;
                    break;
                }
            if (next == segs.size()) break;
            s = next;
        }
        // Open lines are made to run from left to right; a closed loop has equal ends and stays as
        // it is.
        if (p.x.size() >= 2 && p.x.front() > p.x.back()) {
            std::reverse(p.x.begin(), p.x.end());
            std::reverse(p.y.begin(), p.y.end());
        }
        out.push_back(std::move(p));
    };
    // open lines start at an edge of the mesh or of a gap, then the loops
    for (std::size_t s = 0; s < segs.size(); ++s) {
        // An edge with a single segment is the end of an open line. These must be walked before
        // the loops, or a walk could begin in the middle of a line and split it.
        if (used[s]) continue;
        if (at[segs[s].a].size() == 1) walk(s, segs[s].a);
        else if (at[segs[s].b].size() == 1) walk(s, segs[s].b);
    }
    // Segments still unused belong to closed loops, so either end will do as a start.
    for (std::size_t s = 0; s < segs.size(); ++s)
        if (!used[s]) walk(s, segs[s].a);
    return out;
}

}  // namespace zem::plot::detail
