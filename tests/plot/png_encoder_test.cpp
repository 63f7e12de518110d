// The PNG encoder on its own: the bytes of a file depend only on the pixels
// (not on what the compressor held from earlier images, nor on the thread),
// and an independent decoder (libpng) gives the pixels back.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <cairo.h>
#include <png.h>

#include "zem/plot/image_encoders_internal.hpp"

namespace zem::plot::detail {
namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// A small deterministic generator, so that the images are the same on
// every machine.
struct Mix {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s >> 33);
    }
};

// An image of chart-like content: blocks of flat colour from a small
// palette, stripes, gradients, noise and blocks repeated from elsewhere in
// the image (long and short matches, literals), different for each seed.
// With `alpha`, some blocks are translucent (premultiplied, as Cairo keeps
// them).
Surface chart_like(int w, int h, uint32_t seed, bool alpha) {
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    cairo_surface_flush(s.get());
    unsigned char* data = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    Mix mix{seed * 2654435761ULL + 1};
    static const uint32_t palette[] = {0xffffffff, 0xff1f77b4, 0xffff7f0e, 0xff2ca02c, 0xffd62728, 0xff000000,
                                       0xffe0e0e0};
    constexpr int kBlock = 16;
    auto px = [&](int x, int y) -> uint32_t& {
        return *reinterpret_cast<uint32_t*>(data + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x));
    };
    for (int by = 0; by < h; by += kBlock)
        for (int bx = 0; bx < w; bx += kBlock) {
            const uint32_t kind = mix.next() % 10;
            const uint32_t colour = palette[mix.next() % 7], other = palette[mix.next() % 7];
            const int sx = static_cast<int>(mix.next() % static_cast<uint32_t>(std::max(1, bx + 1)));
            const uint32_t a = alpha && mix.next() % 4 == 0 ? 1 + mix.next() % 254 : 255;
            for (int y = by; y < std::min(h, by + kBlock); ++y)
                for (int x = bx; x < std::min(w, bx + kBlock); ++x) {
                    uint32_t p;
                    switch (kind) {
                        case 0: p = 0xff000000u | (mix.next() & 0xffffffu); break;                      // noise
                        case 1: p = ((x + y) % 5 == 0) ? other : colour; break;                          // stripes
                        case 2: p = 0xff000000u | static_cast<uint32_t>((x * 3 + y) & 0xff) << 8; break;  // gradient
                        case 3: p = px(sx - bx + x < bx ? sx - bx + x : x, y > 0 ? y - 1 : y); break;    // repeats
                        default: p = colour;
                    }
                    if (a != 255) {  // premultiplied
                        const uint32_t r = ((p >> 16) & 0xff) * a / 255, g = ((p >> 8) & 0xff) * a / 255,
                                       b = (p & 0xff) * a / 255;
                        p = a << 24 | r << 16 | g << 8 | b;
                    }
                    px(x, y) = p;
                }
        }
    cairo_surface_mark_dirty(s.get());
    return s;
}

struct Image {
    Surface surface;
    bool alpha;
};

// Sizes from one piece to several (pieces are at least 2 MiB of rows).
std::vector<Image> images() {
    struct Size {
        int w, h;
        bool alpha;
    };
    const Size sizes[] = {{640, 480, false}, {1500, 1300, false}, {2400, 1600, false}, {333, 1001, true},
                          {1800, 1250, true}, {97, 13, false},    {3000, 1800, false}, {1024, 2900, false}};
    std::vector<Image> out;
    uint32_t seed = 1;
    for (const Size& s : sizes) out.push_back({chart_like(s.w, s.h, seed++, s.alpha), s.alpha});
    return out;
}

std::string encode(const Image& im, RasterScratch& sc) {
    return std::string(encode_png(im.surface.get(), 100, im.alpha, sc));
}

TEST(PngEncoder, BytesDependOnlyOnThePixelsWhateverTheCompressorHeldBefore) {
    const std::vector<Image> ims = images();
    // Each image encoded by a compressor that never saw another.
    std::vector<std::string> alone;
    for (const Image& im : ims) {
        RasterScratch fresh;
        alone.push_back(encode(im, fresh));
    }
    // The same images again and again through one compressor, in orders
    // that put each after every other, and on threads side by side, each
    // with its own order.
    auto run = [&](int start, int step, int rounds, std::vector<std::string>& errors) {
        RasterScratch sc;
        const int n = static_cast<int>(ims.size());
        for (int k = 0; k < rounds * n; ++k) {
            const int i = ((start + k * step) % n + n) % n;
            if (encode(ims[i], sc) != alone[i])
                errors.push_back("image " + std::to_string(i) + " after " + std::to_string(k) + " others");
        }
    };
    std::vector<std::string> errors;
    run(0, 1, 2, errors);
    run(5, 3, 2, errors);
    run(7, -1, 2, errors);
    std::vector<std::vector<std::string>> thread_errors(4);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { run(t, 2 * t + 1, 2, thread_errors[t]); });
    }
    for (const auto& e : thread_errors) errors.insert(errors.end(), e.begin(), e.end());
    EXPECT_TRUE(errors.empty()) << errors.size() << " encodings differ from the image encoded alone, first: "
                                << errors.front();
}

TEST(PngEncoder, LibpngReadsBackThePixels) {
    const std::vector<Image> ims = images();
    RasterScratch sc;
    for (std::size_t i = 0; i < ims.size(); ++i) {
        const Image& im = ims[i];
        const std::string file = encode(im, sc);
        png_image img;
        std::memset(&img, 0, sizeof img);
        img.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&img, file.data(), file.size())) << i << ": " << img.message;
        img.format = PNG_FORMAT_RGBA;
        std::vector<unsigned char> rgba(PNG_IMAGE_SIZE(img));
        ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) << i << ": " << img.message;
        const int w = cairo_image_surface_get_width(im.surface.get()), h = cairo_image_surface_get_height(im.surface.get());
        ASSERT_EQ(static_cast<int>(img.width), w);
        ASSERT_EQ(static_cast<int>(img.height), h);
        const unsigned char* data = cairo_image_surface_get_data(im.surface.get());
        const int stride = cairo_image_surface_get_stride(im.surface.get());
        long wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t p;
                std::memcpy(&p, data + static_cast<std::size_t>(y) * stride + 4 * static_cast<std::size_t>(x), 4);
                unsigned char want[4] = {0, 0, 0, 255};
                straight_pixel(p, want, im.alpha);
                const unsigned char* got = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                wrong += !std::equal(want, want + 4, got);
            }
        EXPECT_EQ(wrong, 0) << "image " << i << " (" << w << " x " << h << "): pixels that come back otherwise";
    }
}

}  // namespace
}  // namespace zem::plot::detail
