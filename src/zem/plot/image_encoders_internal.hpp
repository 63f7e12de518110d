#pragma once
// The raster formats' side of saving a figure: its pixels encoded as a PNG
// file (png_encoder.cpp) or a JPEG file (jpeg_encoder.cpp), and the scratch
// memory those saves keep from one to the next. Not for use outside
// src/zem/plot.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cairo.h>

#include "zem/base/memory.hpp"

namespace zem::plot::detail {

// One of Cairo's premultiplied ARGB32 pixels as straight RGB(A) bytes.
inline void straight_pixel(uint32_t p, unsigned char* o, bool alpha) {
    const unsigned a = p >> 24;
    unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
    }
    o[0] = static_cast<unsigned char>(r);
    o[1] = static_cast<unsigned char>(g);
    o[2] = static_cast<unsigned char>(b);
    if (alpha) o[3] = static_cast<unsigned char>(a);
}

// One piece of a PNG's rows deflated on its own (png_encoder.cpp).
struct DeflatePiece;

// Scratch memory of the raster formats, kept from one save to the next
// (memory::ByteBuffer says why). Buffers grown past kKeepBytes are let go
// after the save.
struct RasterScratch {
    static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    memory::ByteBuffer pixels;    // the Cairo surface's ARGB32 pixels
    memory::ByteBuffer filtered;  // PNG rows, each with its filter byte
    memory::ByteBuffer out;       // the encoded file
    std::vector<DeflatePiece> pieces;

    RasterScratch();
    ~RasterScratch();
    RasterScratch(const RasterScratch&) = delete;
    RasterScratch& operator=(const RasterScratch&) = delete;

    // Room for `n` pieces, of `rows[k]` rows of `row` bytes each, made on
    // the calling thread (a thread allocating for itself would get a heap
    // of its own).
    void prepare(const std::vector<std::size_t>& rows, std::size_t row);
    // `n` bytes at `in` as raw deflate blocks into piece `p`'s output, with
    // its compressor. Unless `last`, the blocks end on a byte boundary
    // without closing the stream (a sync flush), so the next piece's
    // blocks can follow. ISA-L counts in 32 bits: the caller keeps pieces
    // under 4 GiB.
    void deflate(std::size_t p, const unsigned char* in, std::size_t n, bool last);
    void trim();
};

// The scratch memory of one save at a time. Figures saved on several
// threads at once each take a RasterScratch of their own; once none is in
// use, one is kept for the next save and the others are let go (several
// figure-sized buffers are worth keeping only while figures are saved side
// by side).
class ScratchLease {
public:
    ScratchLease() {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        ++p.in_use;
        if (p.idle.empty()) {
            scratch_ = std::make_unique<RasterScratch>();
        } else {
            scratch_ = std::move(p.idle.back());
            p.idle.pop_back();
        }
    }
    ~ScratchLease() {
        scratch_->trim();
        Pool& p = pool();
        std::vector<std::unique_ptr<RasterScratch>> spare;  // freed outside the lock
        std::lock_guard lock(p.mutex);
        p.idle.push_back(std::move(scratch_));
        if (--p.in_use == 0 && p.idle.size() > 1) {
            spare.assign(std::make_move_iterator(p.idle.begin() + 1), std::make_move_iterator(p.idle.end()));
            p.idle.resize(1);
        }
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    RasterScratch& operator*() const { return *scratch_; }

private:
    struct Pool {
        std::mutex mutex;
        std::size_t in_use = 0;
        std::vector<std::unique_ptr<RasterScratch>> idle;
    };
    static Pool& pool() {
        static Pool p;
        return p;
    }
    std::unique_ptr<RasterScratch> scratch_;
};

// The PNG file of Cairo's premultiplied ARGB32 pixels, as straight RGB (or
// RGBA with `alpha`), into `sc.out`. The rows are filtered and deflated in
// pieces shared out between up to four threads (a piece's blocks end
// byte-aligned, so the pieces join into one zlib stream); small images are
// one piece.
std::string_view encode_png(cairo_surface_t* s, double dpi, bool alpha, RasterScratch& sc);

// The JPEG file (quality 95) of the surface's pixels, its density `dpi`.
std::string encode_jpeg(cairo_surface_t* s, double dpi);

}  // namespace zem::plot::detail
