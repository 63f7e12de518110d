// PNG files of a figure's pixels: the rows filtered ("up") and deflated with
// ISA-L in pieces side by side, joined into one zlib stream, with the chunks'
// CRCs; and the scratch memory the encoder keeps from one image to the next.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include <cairo.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/pool.hpp"
#include "zem/plot/image_encoders_internal.hpp"

namespace zem::plot::detail {
namespace {

// Charts are mostly flat colour: the "up" filter and ISA-L's deflate
// compress a 300 dpi chart several times as fast as zlib's fastest
// level. Level 0: its blocks depend only on the rows. At levels 1 and 2
// the blocks depend on more than the rows (the same rows came out as
// other bytes from one run to the next, about one chart in fifty, even
// with the compressor's state and buffers zeroed); level 3 gives the same
// bytes but takes four to six times as long as level 0 for files about an
// eighth smaller.
constexpr int kPngLevel = 0;

}  // namespace

// One piece of a PNG's rows deflated on its own: the compressor's state,
// kept from one image to the next.
struct DeflatePiece {
    std::unique_ptr<isal_zstream> stream;
    std::vector<unsigned char> lines;  // two rows of straight pixels
    memory::SmallPageBuffer out;  // the piece's deflate blocks
    std::size_t room = 0;  // for them
    uint32_t adler = 1;  // of the piece's input
    std::size_t size = 0;  // of its output
};

RasterScratch::RasterScratch() = default;
RasterScratch::~RasterScratch() = default;

void RasterScratch::prepare(const std::vector<std::size_t>& rows, std::size_t row) {
    if (pieces.size() < rows.size()) pieces.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        DeflatePiece& p = pieces[k];
        if (!p.stream) p.stream = std::make_unique<isal_zstream>();
        p.lines.resize(2 * row);
        // Deflate never grows data by more than a few bytes per 64 KiB block.
        const std::size_t n = rows[k] * row;
        p.room = n + n / 8 + 65536;
        p.out.reserve(p.room);
    }
}

void RasterScratch::deflate(std::size_t p, const unsigned char* in, std::size_t n, bool last) {
    DeflatePiece& piece = pieces[p];
    unsigned char* dst = piece.out.data();
    const std::size_t room = piece.room;
    isal_zstream& z = *piece.stream;
    // isal_deflate_init leaves the buffers of the last image: a clean slate
    // for every piece
    std::memset(&z, 0, sizeof z);
    isal_deflate_init(&z);
    z.level = kPngLevel;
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

void RasterScratch::trim() {
    for (memory::ByteBuffer* b : {&pixels, &filtered, &out})
        if (b->capacity() > kKeepBytes) b->release();
}

namespace {

void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Appends a PNG chunk whose data are the `n` bytes already at the end of
// `out` after room for the length and type was left before them.
void close_chunk(memory::ByteBuffer& out, std::size_t start, const char type[4]) {
    const std::size_t n = out.size() - start - 8;
    put_u32(out.data() + start, static_cast<uint32_t>(n));
    std::memcpy(out.data() + start + 4, type, 4);
    const uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, n + 4);
    out.resize(out.size() + 4);
    put_u32(out.data() + out.size() - 4, crc);
}

void add_chunk(memory::ByteBuffer& out, const char type[4], const unsigned char* data, std::size_t n) {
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

}  // namespace

std::string_view encode_png(cairo_surface_t* s, double dpi, bool alpha, RasterScratch& sc) {
    cairo_surface_flush(s);
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const std::size_t ch = alpha ? 4 : 3, row = static_cast<std::size_t>(w) * ch + 1;
    const std::size_t total = row * static_cast<std::size_t>(h);
    // The compressor looks at bytes before and past its input (as far as
    // its 16-bit match positions reach; seen as other bytes for the same
    // rows, depending on what an earlier image or allocation left there):
    // the rows lie between zeroed margins, so that what it reads is the
    // same in every run.
    constexpr std::size_t kSlack = std::size_t{128} << 10;
    sc.filtered.resize_discarding(kSlack + total + kSlack);
    std::memset(sc.filtered.data(), 0, kSlack);
    std::memset(sc.filtered.data() + kSlack + total, 0, kSlack);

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

    memory::ByteBuffer& out = sc.out;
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
    unsigned char* f = sc.filtered.data() + kSlack;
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

}  // namespace zem::plot::detail
