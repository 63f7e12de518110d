// Figures: panels, titles, saving in each format and the record.
#include "zem/plot/figure.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/dataset.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

const char* const kFormats[] = {"eps", "jpg", "pdf", "png", "svg"};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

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

// Straight RGB(A) rows from Cairo's premultiplied ARGB32 pixels.
std::vector<unsigned char> unpremultiply(cairo_surface_t* s, bool alpha) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int ch = alpha ? 4 : 3;
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * ch);
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = reinterpret_cast<const uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        unsigned char* o = out.data() + static_cast<std::size_t>(y) * w * ch;
        for (int x = 0; x < w; ++x) {
            straight_pixel(row[x], o, alpha);
            o += ch;
        }
    }
    return out;
}

// Scratch memory of the raster formats, kept from one save to the next:
// first touches of fresh memory cost a page fault per
// 4 KiB, which for a figure-sized buffer takes longer than drawing the
// figure. Buffers grown past kKeepBytes are let go after the save.
// Bytes whose new room is left uninitialised (a vector would clear it on
// every growth of its size, even within its capacity); large blocks get
// transparent huge pages, so a figure's pixels cost a few page faults.
class ByteBuffer {
public:
    unsigned char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Keeps the first min(size(), n) bytes.
    void resize(std::size_t n) {
        if (n > capacity_) grow(n, true);
        size_ = n;
    }
    // Room for `n` bytes whose values do not matter (nothing is copied
    // when the buffer grows).
    void resize_discarding(std::size_t n) {
        if (n > capacity_) grow(n, false);
        size_ = n;
    }
    void release() {
        data_.reset();
        size_ = capacity_ = 0;
    }

private:
    void grow(std::size_t n, bool keep) {
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[n]);
        zem::detail::advise_huge_pages(bigger.get(), n);
        if (keep && size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = n;
    }

    std::unique_ptr<unsigned char[]> data_;
    std::size_t size_ = 0, capacity_ = 0;
};

// Memory for a piece's compressed bytes, mapped with small pages: only
// the pages written to are taken (the output is far smaller than the room
// it is given).
class SmallPageBuffer {
public:
    SmallPageBuffer() = default;
    SmallPageBuffer(const SmallPageBuffer&) = delete;
    SmallPageBuffer& operator=(const SmallPageBuffer&) = delete;
    SmallPageBuffer(SmallPageBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    SmallPageBuffer& operator=(SmallPageBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~SmallPageBuffer() { release(); }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    // Room for `n` bytes; what it held is not kept.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        release();
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        madvise(p, n, MADV_NOHUGEPAGE);
        data_ = static_cast<unsigned char*>(p);
        capacity_ = n;
    }
    void release() {
        if (data_) munmap(data_, capacity_);
        data_ = nullptr;
        capacity_ = 0;
    }

private:
    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// One piece of a PNG's rows deflated on its own: the compressor's state,
// kept from one image to the next.
struct DeflatePiece {
    std::vector<unsigned char> level_buf;  // the compressor's hash tables
    std::unique_ptr<isal_zstream> stream;
    std::vector<unsigned char> lines;  // two rows of straight pixels
    SmallPageBuffer out;  // the piece's deflate blocks
    std::size_t room = 0;  // for them
    uint32_t adler = 1;  // of the piece's input
    std::size_t size = 0;  // of its output
};

struct RasterScratch {
    static constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
    ByteBuffer pixels;    // the Cairo surface's ARGB32 pixels
    ByteBuffer filtered;  // PNG rows, each with its filter byte
    ByteBuffer out;       // the encoded file
    std::vector<DeflatePiece> pieces;

    // Room for `n` pieces, of `rows[k]` rows of `row` bytes each, made on
    // the calling thread (a thread allocating for itself would get a heap
    // of its own).
    void prepare(const std::vector<std::size_t>& rows, std::size_t row) {
        if (pieces.size() < rows.size()) pieces.resize(rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            DeflatePiece& p = pieces[k];
            if (!p.stream) p.stream = std::make_unique<isal_zstream>();
            if (p.level_buf.empty()) p.level_buf.resize(kPngLevelBytes);
            p.lines.resize(2 * row);
            // Deflate never grows data by more than a few bytes per 64 KiB block.
            const std::size_t n = rows[k] * row;
            p.room = n + n / 8 + 65536;
            p.out.reserve(p.room);
        }
    }

    // `n` bytes at `in` as raw deflate blocks into piece `p`'s output, with
    // its compressor. Unless `last`, the blocks end on a byte boundary
    // without closing the stream (a sync flush), so the next piece's
    // blocks can follow. ISA-L counts in 32 bits: the caller keeps pieces
    // under 4 GiB.
    void deflate(std::size_t p, const unsigned char* in, std::size_t n, bool last) {
        DeflatePiece& piece = pieces[p];
        unsigned char* dst = piece.out.data();
        const std::size_t room = piece.room;
        isal_zstream& z = *piece.stream;
        isal_deflate_init(&z);  // which leaves the buffers of the last image
        z.level = kPngLevel;
        z.level_buf = piece.level_buf.data();
        z.level_buf_size = static_cast<uint32_t>(piece.level_buf.size());
        z.gzip_flag = IGZIP_DEFLATE;
        z.flush = last ? NO_FLUSH : SYNC_FLUSH;
        z.end_of_stream = last;
        z.next_in = const_cast<unsigned char*>(in);
        z.avail_in = static_cast<uint32_t>(n);
        z.next_out = dst;
        z.avail_out = static_cast<uint32_t>(std::min<std::size_t>(room, UINT32_MAX));
        for (;;) {
            if (isal_deflate(&z) != COMP_OK) throw RuntimeError("PNG: the image could not be compressed");
            const bool done = last ? z.internal_state.state == ZSTATE_END
                                   : z.avail_in == 0 && z.internal_state.state == ZSTATE_NEW_HDR;
            if (done) break;
            if (z.avail_out == 0) throw RuntimeError("PNG: the image does not fit its compression bound");
        }
        piece.adler = isal_adler32(1, in, n);
        piece.size = static_cast<std::size_t>(z.next_out - dst);
    }

    void trim() {
        for (ByteBuffer* b : {&pixels, &filtered, &out})
            if (b->capacity() > kKeepBytes) b->release();
    }
    // Charts are mostly flat colour: the "up" filter and ISA-L's deflate
    // compress a 300 dpi chart several times as fast as zlib's fastest
    // level. Level 3, not the faster 1 or 2: at those, the blocks ISA-L
    // writes depend on the state its stream held before (the same rows
    // came out as other bytes from one run to the next, about one chart
    // in fifty), while a file must depend only on what was drawn.
    static constexpr int kPngLevel = 3;
    static constexpr std::size_t kPngLevelBytes = ISAL_DEF_LVL3_DEFAULT;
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

void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Appends a PNG chunk whose data are the `n` bytes already at the end of
// `out` after room for the length and type was left before them.
void close_chunk(ByteBuffer& out, std::size_t start, const char type[4]) {
    const std::size_t n = out.size() - start - 8;
    put_u32(out.data() + start, static_cast<uint32_t>(n));
    std::memcpy(out.data() + start + 4, type, 4);
    const uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, n + 4);
    out.resize(out.size() + 4);
    put_u32(out.data() + out.size() - 4, crc);
}

void add_chunk(ByteBuffer& out, const char type[4], const unsigned char* data, std::size_t n) {
    const std::size_t start = out.size();
    out.resize(start + 8 + n);
    if (n) std::memcpy(out.data() + start + 8, data, n);
    close_chunk(out, start, type);
}

// The Adler-32 of two pieces of data joined, from theirs and the length
// of the second.
uint32_t adler32_join(uint32_t first, uint32_t second, std::size_t second_len) {
    constexpr uint32_t kBase = 65521;
    const uint32_t rem = static_cast<uint32_t>(second_len % kBase);
    const uint32_t a1 = first & 0xffff, b1 = first >> 16, a2 = second & 0xffff, b2 = second >> 16;
    const uint32_t a = (a1 + a2 + kBase - 1) % kBase;
    const uint32_t b = static_cast<uint32_t>((static_cast<uint64_t>(rem) * a1 + b1 + b2 + kBase - rem) % kBase);
    return a | b << 16;
}

// The filtered bytes of a row of opaque pixels (whose straight colours
// are their bytes) under a row of opaque pixels (`above`; null for none:
// zeros): red, green and blue of each pixel less those of the one above.
// Returns all the row's pixels ANDed, to tell whether it was opaque.
uint32_t filter_opaque_row_plain(const uint32_t* row, const uint32_t* above, int w, unsigned char* o) {
    uint32_t all = 0xffffffffu;
    for (int x = 0; x < w; ++x, o += 3) {
        const uint32_t p = row[x], q = above ? above[x] : 0;
        all &= p;
        const uint32_t d = ((p | 0x80808080u) - (q & 0x7f7f7f7fu)) ^ ((p ^ ~q) & 0x80808080u);  // byte by byte
        o[0] = static_cast<unsigned char>(d >> 16);
        o[1] = static_cast<unsigned char>(d >> 8);
        o[2] = static_cast<unsigned char>(d);
    }
    return all;
}

#if defined(__x86_64__) || defined(__i386__)
// The same, four pixels at a time (SSSE3).
__attribute__((target("ssse3"))) uint32_t filter_opaque_row_ssse3(const uint32_t* row, const uint32_t* above, int w,
                                                                 unsigned char* o) {
    // blue, green, red, alpha in memory (little-endian pixels) to red, green, blue
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    __m128i all = _mm_set1_epi32(-1);
    int x = 0;
    for (; x + 6 <= w; x += 4, o += 12) {  // 16 bytes stored, the last 4 rewritten next: the row has room
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i q = above ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + x)) : _mm_setzero_si128();
        all = _mm_and_si128(all, p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(_mm_sub_epi8(p, q), order));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), all);
    return lanes[0] & lanes[1] & lanes[2] & lanes[3] & filter_opaque_row_plain(row + x, above ? above + x : nullptr, w - x, o);
}
#endif

uint32_t filter_opaque_row(const uint32_t* row, const uint32_t* above, int w, unsigned char* o) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3 && std::endian::native == std::endian::little) return filter_opaque_row_ssse3(row, above, w, o);
#endif
    return filter_opaque_row_plain(row, above, w, o);
}

// Rows [y0, y1) of the image as PNG rows with the "up" filter (each byte
// less the byte above it), into `filtered`; `lines` has room for two rows
// of straight pixels.
void filter_rows(const unsigned char* data, int stride, int w, bool alpha, int y0, int y1, unsigned char* filtered,
                 unsigned char* lines) {
    const std::size_t ch = alpha ? 4 : 3, row = static_cast<std::size_t>(w) * ch;
    auto pixels = [&](int y) { return reinterpret_cast<const uint32_t*>(data + static_cast<std::size_t>(y) * stride); };
    auto opaque = [&](int y) {
        const uint32_t* px = pixels(y);
        uint32_t all = 0xffffffffu;
        for (int x = 0; x < w; ++x) all &= px[x];
        return (all >> 24) == 255;
    };
    auto straight_row = [&](int y, unsigned char* o) {
        if (y < 0) {
            std::memset(o, 0, row);
            return;
        }
        const uint32_t* px = pixels(y);
        for (int x = 0; x < w; ++x, o += ch) straight_pixel(px[x], o, alpha);
    };
    unsigned char* prev = lines;
    unsigned char* cur = lines + row;
    bool prev_opaque = !alpha && (y0 == 0 || opaque(y0 - 1));  // the row above (none: zeros, as good as opaque)
    bool prev_straight = false;  // whether `prev` holds the row above
    for (int y = y0; y < y1; ++y) {
        unsigned char* f = filtered + static_cast<std::size_t>(y) * (row + 1);
        f[0] = 2;
        // Charts are opaque: a row is filtered as opaque first, and again
        // through its straight colours if it was not.
        bool cur_opaque = false;
        if (prev_opaque) cur_opaque = (filter_opaque_row(pixels(y), y > 0 ? pixels(y - 1) : nullptr, w, f + 1) >> 24) == 255;
        else cur_opaque = !alpha && opaque(y);
        if (cur_opaque && prev_opaque) {
            prev_straight = false;
        } else {
            if (!prev_straight) straight_row(y - 1, prev);
            straight_row(y, cur);
            for (std::size_t i = 0; i < row; ++i) f[1 + i] = static_cast<unsigned char>(cur[i] - prev[i]);
            std::swap(prev, cur);
            prev_straight = true;
        }
        prev_opaque = cur_opaque;
    }
}

// The PNG file of Cairo's premultiplied ARGB32 pixels, as straight RGB (or
// RGBA with `alpha`), into `sc.out`. The rows are filtered and deflated in
// pieces shared out between up to four threads (a piece's blocks end
// byte-aligned, so the pieces join into one zlib stream); small images are
// one piece.
std::string_view encode_png(cairo_surface_t* s, double dpi, bool alpha, RasterScratch& sc) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const std::size_t ch = alpha ? 4 : 3, row = static_cast<std::size_t>(w) * ch + 1;
    const std::size_t total = row * static_cast<std::size_t>(h);
    // The compressor may look a few bytes past the end of its input: the
    // bytes after the last row are zeroed, so that what it compresses never
    // depends on what an earlier image left there.
    constexpr std::size_t kSlack = 64;
    sc.filtered.resize_discarding(total + kSlack);
    std::memset(sc.filtered.data() + total, 0, kSlack);

    // Pieces of whole rows: at least 2 MiB each, at most 1 GiB (ISA-L's
    // counts are 32-bit), shared out between up to four threads.
    constexpr std::size_t kMinPiece = std::size_t{2} << 20, kMaxPiece = std::size_t{1} << 30;
    constexpr std::size_t kThreads = 4, kPieces = 8;
    const std::size_t rows_per_max = std::max<std::size_t>(1, kMaxPiece / row);
    std::size_t n_pieces = std::max<std::size_t>({1, std::min(kPieces, total / kMinPiece),
                                                  (static_cast<std::size_t>(h) + rows_per_max - 1) / rows_per_max});
    n_pieces = std::min(n_pieces, static_cast<std::size_t>(h));
    auto first_row = [&](std::size_t k) { return static_cast<int>(static_cast<std::size_t>(h) * k / n_pieces); };
    std::vector<std::size_t> rows(n_pieces);
    for (std::size_t k = 0; k < n_pieces; ++k) rows[k] = static_cast<std::size_t>(first_row(k + 1) - first_row(k));
    sc.prepare(rows, row);

    ByteBuffer& out = sc.out;
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out.resize_discarding(total + total / 8 + 65536 * n_pieces + 128);  // room for the whole file, kept from one image to the next
    out.resize(sizeof signature);
    std::memcpy(out.data(), signature, sizeof signature);
    unsigned char ihdr[13];
    put_u32(ihdr, static_cast<uint32_t>(w));
    put_u32(ihdr + 4, static_cast<uint32_t>(h));
    ihdr[8] = 8;                  // bits per channel
    ihdr[9] = alpha ? 6 : 2;      // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, no interlace
    add_chunk(out, "IHDR", ihdr, sizeof ihdr);
    unsigned char phys[9];
    const auto ppm = static_cast<uint32_t>(std::lround(dpi / 0.0254));
    put_u32(phys, ppm);
    put_u32(phys + 4, ppm);
    phys[8] = 1;  // per metre
    add_chunk(out, "pHYs", phys, sizeof phys);
    const std::size_t idat = out.size();
    const std::size_t stream = idat + 8;            // the zlib stream
    const std::size_t blocks = stream + 2;          // its deflate blocks
    out.resize(blocks);
    out.data()[stream] = 0x78;  // deflate with a 32 KiB window
    out.data()[stream + 1] = 0x01;  // fastest compression, no dictionary

    // Every row is filtered before any piece is compressed: a piece's
    // compressor may read the first bytes of the next piece, which must
    // then be its final ones (the same bytes in every run).
    unsigned char* f = sc.filtered.data();
    pool::share_out(n_pieces, kThreads, [&](std::size_t k) {
        filter_rows(data, stride, w, alpha, first_row(k), first_row(k + 1), f, sc.pieces[k].lines.data());
    });
    pool::share_out(n_pieces, kThreads, [&](std::size_t k) {
        sc.deflate(k, f + row * static_cast<std::size_t>(first_row(k)), row * rows[k], k + 1 == n_pieces);
    });
    // the pieces' blocks one after the other, then the stream's checksum
    std::size_t n = 0;
    uint32_t adler = 1;
    for (std::size_t k = 0; k < n_pieces; ++k) {
        const DeflatePiece& p = sc.pieces[k];
        std::memcpy(out.data() + blocks + n, p.out.data(), p.size);
        n += p.size;
        adler = k == 0 ? p.adler : adler32_join(adler, p.adler, row * rows[k]);
    }
    put_u32(out.data() + blocks + n, adler);
    n += 2 + 4;  // with the stream's header and checksum

    // One IDAT chunk holds at most 2^31 - 1 bytes: split the stream.
    const std::size_t kMaxChunk = std::size_t{1} << 30;
    if (n <= kMaxChunk) {
        out.resize(stream + n);
        close_chunk(out, idat, "IDAT");
    } else {
        std::vector<unsigned char> bytes(out.data() + stream, out.data() + stream + n);
        out.resize(idat);
        for (std::size_t k = 0; k < n; k += kMaxChunk)
            add_chunk(out, "IDAT", bytes.data() + k, std::min(kMaxChunk, n - k));
    }
    add_chunk(out, "IEND", nullptr, 0);
    return {reinterpret_cast<const char*>(out.data()), out.size()};
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    char msg[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, msg);
    throw RuntimeError(fmt::format("JPEG: {}", msg));
}

std::string encode_jpeg(cairo_surface_t* s, double dpi) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    std::vector<unsigned char> pixels = unpremultiply(s, false);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = jpeg_fail;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::string out;
    jpeg_create_compress(&cinfo);
    try {
        jpeg_mem_dest(&cinfo, &buf, &size);
        cinfo.image_width = static_cast<JDIMENSION>(w);
        cinfo.image_height = static_cast<JDIMENSION>(h);
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 95, TRUE);
        cinfo.density_unit = 1;
        cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(std::lround(dpi));
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * w * 3;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        out.assign(reinterpret_cast<const char*>(buf), size);
    } catch (...) {
        jpeg_destroy_compress(&cinfo);
        free(buf);
        throw;
    }
    jpeg_destroy_compress(&cinfo);
    free(buf);
    return out;
}

// Cairo names an SVG document's groups after its surfaces' serial numbers,
// which count every surface the process has made (on every thread): the
// same figure would come out as other bytes from run to run. The numbers
// are made those of the groups' first appearance in the document.
std::string renumber_svg_surfaces(std::string_view svg) {
    static constexpr std::string_view kName = "surface";
    std::string out;
    out.reserve(svg.size());
    std::vector<std::pair<std::string_view, std::size_t>> seen;  // serial number, new number
    std::size_t pos = 0;
    for (std::size_t at; (at = svg.find(kName, pos)) != std::string_view::npos;) {
        const std::size_t digits = at + kName.size();
        std::size_t end = digits;
        while (end < svg.size() && svg[end] >= '0' && svg[end] <= '9') ++end;
        const bool named = end > digits && at > 0 && (svg[at - 1] == '"' || svg[at - 1] == '#');
        out.append(svg.substr(pos, digits - pos));
        if (named) {
            const std::string_view serial = svg.substr(digits, end - digits);
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == serial; });
            if (it == seen.end()) it = seen.insert(seen.end(), {serial, seen.size() + 1});
            out += std::to_string(it->second);
        } else {
            out.append(svg.substr(digits, end - digits));
        }
        pos = end;
    }
    out.append(svg.substr(pos));
    return out;
}

// An EPS file's "%%CreationDate:" comment (the clock's time) left out.
std::string without_creation_date(std::string_view ps) {
    static constexpr std::string_view kLine = "\n%%CreationDate:";
    const std::size_t at = ps.find(kLine);
    if (at == std::string_view::npos) return std::string(ps);
    const std::size_t end = ps.find('\n', at + 1);
    std::string out(ps.substr(0, at));
    if (end != std::string_view::npos) out.append(ps.substr(end));
    return out;
}

void write_file(const std::string& path, std::string_view bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw FileNotFoundError(fmt::format("No such file or directory: {}", py_repr(path)));
    }
    write_file_atomically(path, bytes);
}

struct CairoSurface {
    cairo_surface_t* s = nullptr;
    cairo_t* cr = nullptr;
    ~CairoSurface() {
        if (cr) cairo_destroy(cr);
        if (s) cairo_surface_destroy(s);
    }
};

void check_cairo(cairo_status_t st) {
    if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(st)));
}

}  // namespace

Figure::Figure(const figure_args& args) : s_(std::make_unique<State>()) {
    std::array<double, 2> size;
    if (args.figsize) {
        size = *args.figsize;
    } else {
        Value v = style_param("figure.figsize");
        size = {v[0].get<double>(), v[1].get<double>()};
    }
    if (!(size[0] > 0) || !(size[1] > 0) || !std::isfinite(size[0]) || !std::isfinite(size[1]))
        throw ValueError("figure size must be positive");
    s_->width_in = size[0];
    s_->height_in = size[1];
    if (args.dpi) {
        if (!(*args.dpi > 0)) throw ValueError("dpi must be positive");
        s_->dpi = *args.dpi;
    } else {
        s_->dpi = style_number("figure.dpi");
    }
    if (args.nrows < 1 || args.ncols < 1)
        throw ValueError(fmt::format("Number of rows and columns must be positive, not {} and {}", args.nrows, args.ncols));
    s_->nrows = args.nrows;
    s_->ncols = args.ncols;
    s_->facecolor = args.facecolor.empty() ? style_color("figure.facecolor") : parse_color(args.facecolor);
    require_font_family(style_text("font.family"));
    for (int r = 0; r < args.nrows; ++r)
        for (int c = 0; c < args.ncols; ++c) s_->axes.push_back(std::unique_ptr<Axes>(new Axes(this, r, c)));
}

namespace {
struct CloseObserver {
    std::mutex mutex;
    std::function<void(const FigureRecord&)> observer;
};
CloseObserver& close_observer() {
    static CloseObserver o;
    return o;
}
}  // namespace

const std::vector<std::string>& save_formats() {
    static const std::vector<std::string> formats(std::begin(kFormats), std::end(kFormats));
    return formats;
}

bool is_save_format(std::string_view format) {
    for (const char* f : kFormats) {
        if (format == f) return true;
    }
    return false;
}

namespace testing {
void set_close_observer(std::function<void(const FigureRecord&)> observer) {
    CloseObserver& o = close_observer();
    std::lock_guard lock(o.mutex);
    o.observer = std::move(observer);
}
}  // namespace testing

Figure::~Figure() {
    std::function<void(const FigureRecord&)> observer;
    {
        CloseObserver& o = close_observer();
        std::lock_guard lock(o.mutex);
        observer = o.observer;
    }
    if (!observer) return;
    try {
        observer(record());
    } catch (const std::exception&) {
        // closing goes on whatever the observer does
    }
}

Axes& Figure::axes(int index) {
    if (index < 0 || index >= naxes())
        throw ValueError(fmt::format("panel index {} is out of range (the figure has {})", index, naxes()));
    return *s_->axes[static_cast<std::size_t>(index)];
}

Axes& Figure::axes(int row, int col) {
    if (row < 0 || row >= s_->nrows || col < 0 || col >= s_->ncols)
        throw ValueError(fmt::format("panel ({}, {}) is outside the {} x {} grid", row, col, s_->nrows, s_->ncols));
    return axes(row * s_->ncols + col);
}

int Figure::naxes() const { return static_cast<int>(s_->axes.size()); }
int Figure::nrows() const { return s_->nrows; }
int Figure::ncols() const { return s_->ncols; }
std::array<double, 2> Figure::size_inches() const { return {s_->width_in, s_->height_in}; }
double Figure::dpi() const { return s_->dpi; }

void Figure::suptitle(const std::string& s, const title_args& args) {
    if (!args.fontsize.is_null()) font_size_points(args.fontsize);
    if (!args.color.empty()) parse_color(args.color);
    if (!args.family.empty()) require_font_family(args.family);
    s_->suptitle = s;
    s_->suptitle_opts = args;
}

void Figure::text(double x, double y, const std::string& s, text_args args) {
    args.coords = Coords::Figure;
    s_->texts.push_back(std::make_unique<detail::TextArtist>(x, y, s, args));
}

void Figure::save(const std::string& path, const save_args& args) {
    std::string file = path;
    std::string format = args.format;
    if (format.empty()) {
        const std::filesystem::path p(path);
        std::string ext = p.extension().string();
        if (ext.empty() || ext == ".") {
            format = "png";
            file += ".png";
        } else {
            format = py_lower(ext.substr(1));
        }
    }
    if (!is_save_format(format))
        throw ValueError(fmt::format("Format {} is not supported (supported formats: eps, jpg, pdf, png, svg)",
                                     py_repr(format)));
    double dpi = s_->dpi;
    if (args.dpi) {
        dpi = *args.dpi;
    } else {
        Value v = style_param("savefig.dpi");
        if (v.is_number()) dpi = v.get<double>();
    }
    if (!(dpi > 0)) throw ValueError("dpi must be positive");

    detail::FigureLayout L = detail::layout_figure(*s_);
    Box area{0, 0, L.width, L.height};
    if (args.bbox_tight) {
        const double pad = args.pad_inches.value_or(style_number("savefig.pad_inches")) * 72;
        area = L.content;
        area = {area.x0 - pad, area.y0 - pad, area.x1 + pad, area.y1 + pad};
    }
    const bool raster = format == "png" || format == "jpg";
    const double scale = raster ? dpi / 72.0 : 1.0;
    const int wpx = std::max(1, static_cast<int>(std::lround(area.width() * scale)));
    const int hpx = std::max(1, static_cast<int>(std::lround(area.height() * scale)));

    std::string bytes;
    std::string_view encoded;
    const ScratchLease lease;  // trimmed when given back
    RasterScratch& scratch = *lease;
    {
        CairoSurface cs;
        if (raster) {
            const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, wpx);
            if (stride <= 0) throw ValueError(fmt::format("image of {} x {} pixels is too large", wpx, hpx));
            scratch.pixels.resize_discarding(static_cast<std::size_t>(stride) * static_cast<std::size_t>(hpx));
            cs.s = cairo_image_surface_create_for_data(scratch.pixels.data(), CAIRO_FORMAT_ARGB32, wpx, hpx, stride);
        }
        else if (format == "pdf") {
            cs.s = cairo_pdf_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
            // no creation date (the clock's time): the same figure, the same file
            cairo_pdf_surface_set_metadata(cs.s, CAIRO_PDF_METADATA_CREATE_DATE, "");
        }
        else if (format == "svg") cs.s = cairo_svg_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
        else {
            cs.s = cairo_ps_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
            cairo_ps_surface_set_eps(cs.s, 1);
        }
        check_cairo(cairo_surface_status(cs.s));
        cs.cr = cairo_create(cs.s);
        // background, replacing whatever the reused pixels held
        Rgba bg = s_->facecolor;
        if (format == "jpg") bg.a = 1;
        if (raster) {
            // The pixel Cairo's paint would store, set straight (several
            // times faster than painting a figure-sized surface), in parts
            // side by side.
            cairo_surface_flush(cs.s);
            auto* px = reinterpret_cast<uint32_t*>(scratch.pixels.data());
            const std::size_t n = scratch.pixels.size() / 4, parts = std::clamp<std::size_t>(n >> 20, 1, 8);
            const uint32_t value = detail::premultiplied_pixel(bg);
            pool::share_out(parts, 4, [&](std::size_t k) { std::fill(px + n * k / parts, px + n * (k + 1) / parts, value); });
            cairo_surface_mark_dirty(cs.s);
        } else {
            cairo_set_source_rgba(cs.cr, bg.r, bg.g, bg.b, bg.a);
            cairo_set_operator(cs.cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cs.cr);
            cairo_set_operator(cs.cr, CAIRO_OPERATOR_OVER);
        }
        cairo_scale(cs.cr, scale, scale);
        cairo_translate(cs.cr, -area.x0, -area.y0);
        detail::render_figure(*s_, L, cs.cr, L.width, L.height);
        check_cairo(cairo_status(cs.cr));
        if (raster) {
            if (format == "png") {
                encoded = encode_png(cs.s, dpi, bg.a < 1, scratch);
            } else {
                bytes = encode_jpeg(cs.s, dpi);
                encoded = bytes;
            }
        } else {
            cairo_destroy(cs.cr);
            cs.cr = nullptr;
            cairo_surface_finish(cs.s);
            check_cairo(cairo_surface_status(cs.s));
            if (format == "svg") bytes = renumber_svg_surfaces(bytes);
            else if (format == "eps") bytes = without_creation_date(bytes);
            encoded = bytes;
        }
    }
    write_file(file, encoded);
    FileRecord fr;
    fr.path = file;
    fr.format = format;
    fr.dpi = raster ? dpi : 0;
    fr.width_px = raster ? wpx : static_cast<int>(std::lround(area.width()));
    fr.height_px = raster ? hpx : static_cast<int>(std::lround(area.height()));
    fr.tight = args.bbox_tight;
    s_->files.push_back(fr);
}

FigureRecord Figure::record() {
    detail::FigureLayout L = detail::layout_figure(*s_);
    FigureRecord r;
    r.width_in = s_->width_in;
    r.height_in = s_->height_in;
    r.dpi = s_->dpi;
    r.suptitle = s_->suptitle;
    if (L.suptitle) r.suptitle_props = {{"fontsize", s_->suptitle_opts.fontsize.is_null()
                                                         ? style_font_size("figure.titlesize")
                                                         : font_size_points(s_->suptitle_opts.fontsize)}};
    for (const auto& t : s_->texts) r.texts.push_back(t->record());
    for (std::size_t i = 0; i < s_->axes.size(); ++i) {
        const Axes::State& s = AxesAccess::state(*s_->axes[i]);
        const detail::AxesLayout& al = L.axes[i];
        AxesRecord ar;
        const Box& b = al.frame.box;
        ar.position = {b.x0 / L.width, 1 - b.y1 / L.height, b.width() / L.width, b.height() / L.height};
        ar.title = s.title;
        if (al.title) {
            ar.title_props = {{"fontsize", s.title_opts.fontsize.is_null() ? style_font_size("axes.titlesize")
                                                                            : font_size_points(s.title_opts.fontsize)},
                              {"pad", s.title_opts.pad.value_or(style_number("axes.titlepad"))},
                              {"loc", s.title_opts.loc},
                              {"alpha", s.title_opts.alpha}};
        }
        ar.aspect = s.aspect;
        for (bool x_axis : {true, false}) {
            const detail::AxisState& ax = x_axis ? s.x : s.y;
            const detail::AxisLayout& lay = x_axis ? al.x : al.y;
            const detail::AxisMap& m = x_axis ? al.frame.x : al.frame.y;
            AxisRecord& rec = x_axis ? ar.x : ar.y;
            rec.scale = ax.date ? "date" : ax.scale;
            if (s.polar) rec.scale = x_axis ? "theta" : "radius";
            rec.lim = {m.v0, m.v1};
            rec.inverted = m.v0 > m.v1;
            rec.label = ax.label;
            if (!ax.label.empty()) {
                rec.label_props = {{"fontsize", ax.label_opts.fontsize.is_null()
                                                    ? style_font_size("axes.labelsize")
                                                    : font_size_points(ax.label_opts.fontsize)}};
            }
            rec.ticks = lay.ticks.major;
            rec.ticklabels = lay.ticks.labels;
            rec.minor_ticks = lay.ticks.minor;
            const detail::TickStyle ts = detail::tick_style(ax, x_axis, false);
            rec.grid = Value::object();
            for (bool minor : {false, true}) {
                auto g = detail::grid_style(ax, minor, s.polar.has_value());
                if (!g) continue;
                rec.grid[minor ? "minor" : "major"] = {{"color", to_hex(g->color.with_alpha(1))},
                                                        {"alpha", g->color.a},
                                                        {"linestyle", g->linestyle},
                                                        {"linewidth", g->linewidth}};
            }
            rec.label_props["ticklabelsize"] = ts.labelsize;
            rec.label_props["tickpad"] = ts.pad;
            rec.label_props["tickrotation"] = ts.rotation;
        }
        if (s.polar) {
            const detail::PolarGeometry& g = al.frame.polar;
            Value spokes = Value::array(), arcs = Value::array();
            if (detail::grid_style(s.x, false, true))
                for (double t : al.x.ticks.major) spokes.push_back(t);
            if (detail::grid_style(s.y, false, true))
                for (double r : al.y.ticks.major)
                    if (std::fabs(r - g.r0) > 1e-9 * std::fabs(g.r1 - g.r0)) arcs.push_back(r);
            ar.polar = {{"thetamin", s.polar->thetamin},
                        {"thetamax", s.polar->thetamax},
                        {"spokes", spokes},
                        {"arcs", arcs},
                        {"rlabels", g.t1 - g.t0 >= 2 * M_PI - 1e-9 ? "angle" : "edge"}};
        }
        for (const auto& a : s.artists) ar.artists.push_back(a->record());
        for (const auto& cbl : al.colorbars) {
            const Colorbar::State& cs = *cbl.cb;
            ArtistRecord cr{"colorbar", cs.label, 0, Value::object()};
            cr.props["orientation"] = cs.a.orientation;
            cr.props["label"] = cs.label;
            cr.props["ticks"] = cbl.ticks;
            cr.props["ticklabels"] = cbl.ticktexts;
            cr.props["minor_ticks"] = cbl.minor;
            cr.props["extend"] = cbl.ext_lo ? (cbl.ext_hi ? "both" : "min") : (cbl.ext_hi ? "max" : "neither");
            cr.props["cmap"] = cs.m.cmap->name();
            cr.props["norm"] = cs.m.norm->kind();
            cr.props["vmin"] = cs.m.norm->vmin();
            cr.props["vmax"] = cs.m.norm->vmax();
            ar.colorbars.push_back(std::move(cr));
        }
        if (s.legend) {
            LegendRecord lr;
            const legend_args& la = *s.legend;
            lr.loc = la.loc.empty() ? style_text("legend.loc") : la.loc;
            lr.ncol = la.ncol;
            lr.frameon = la.frameon.value_or(style_bool("legend.frameon"));
            lr.fontsize = la.fontsize.is_null() ? style_font_size("legend.fontsize") : font_size_points(la.fontsize);
            if (al.legend) {
                for (const auto& e : al.legend->entries) {
                    lr.labels.push_back(e.label);
                    lr.handles.push_back(e.handle.kind);
                }
                lr.placed = al.legend->placed;
                lr.outside = al.legend->outside;
            }
            ar.legend = lr;
        }
        r.axes.push_back(std::move(ar));
    }
    r.files = s_->files;
    return r;
}

}  // namespace zem::plot
