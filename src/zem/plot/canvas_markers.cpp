// Markers: their shapes as Cairo paths, one marker drawn (draw_marker), and
// MarkerStamps, which draws a marker many times over by stamping coverage
// masks made once per position within a pixel, blended into an image's
// pixels with the arithmetic of Cairo's compositing (from the pixel of a
// solid colour, premultiplied_pixel), in bands of rows side by side.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zem/plot/canvas_internal.hpp"

namespace zem::plot::detail {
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

uint32_t premultiplied_pixel(const Rgba& c) {
    auto channel = [](double x) -> uint32_t { return static_cast<uint32_t>(std::clamp(x, 0.0, 1.0) * 65535.0 + 0.5) >> 8; };
    const double a = std::clamp(c.a, 0.0, 1.0);
    return channel(a) << 24 | channel(std::clamp(c.r, 0.0, 1.0) * a) << 16 | channel(std::clamp(c.g, 0.0, 1.0) * a) << 8 |
           channel(std::clamp(c.b, 0.0, 1.0) * a);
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
