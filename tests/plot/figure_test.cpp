#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <cairo.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <plplot/plplot.h>

#include "plot_fixtures.hpp"
#include "test_helpers.hpp"
#include "zem/base/errors.hpp"
#include "zem/plot/figure.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

namespace fs = std::filesystem;

std::string head(const fs::path& p, std::size_t n) {
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// Width and height from a PNG's header.
std::pair<int, int> png_size(const fs::path& p) {
    const std::string h = head(p, 24);
    auto be = [&](int off) {
        return (static_cast<unsigned char>(h[off]) << 24) | (static_cast<unsigned char>(h[off + 1]) << 16) |
               (static_cast<unsigned char>(h[off + 2]) << 8) | static_cast<unsigned char>(h[off + 3]);
    };
    return {be(16), be(20)};
}

void simple_plot(Figure& fig) {
    std::vector<double> x = {0, 1, 2, 3}, y = {1, 3, 2, 4};
    fig.axes().plot(x, y, {.label = "a"});
    fig.axes().set_title("title");
}

TEST(PlotSave, SavefigDpiGivesThePixelSizeAndEachFormatItsHeader) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_formats");
    set_style_param("savefig.dpi", 300);
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    simple_plot(fig);
    fig.save((dir / "f.png").string());
    EXPECT_EQ(png_size(dir / "f.png"), std::make_pair(3000, 1800));
    EXPECT_EQ(head(dir / "f.png", 8), "\x89PNG\r\n\x1a\n");

    struct Case {
        const char* name;
        std::string magic;
    };
    const Case cases[] = {{"f.pdf", "%PDF-"}, {"f.eps", "%!PS-Adobe-3.0 EPSF-3.0"}, {"f.svg", "<?xml"},
                          {"f.jpg", "\xff\xd8\xff"}};
    for (const auto& c : cases) {
        fig.save((dir / c.name).string());
        EXPECT_EQ(head(dir / c.name, c.magic.size()), c.magic) << c.name;
    }
    const std::string svg = head(dir / "f.svg", 400);
    EXPECT_NE(svg.find("<svg"), std::string::npos);

    // explicit dpi wins over the style; the figure's own dpi when the style says "figure"
    fig.save((dir / "g.png").string(), {.dpi = 50});
    EXPECT_EQ(png_size(dir / "g.png"), std::make_pair(500, 300));
    set_style_param("savefig.dpi", "figure");
    fig.save((dir / "h.png").string());
    EXPECT_EQ(png_size(dir / "h.png"), std::make_pair(1000, 600));

    const FigureRecord r = fig.record();
    ASSERT_EQ(r.files.size(), 7u);
    EXPECT_EQ(r.files[0].format, "png");
    EXPECT_EQ(r.files[0].width_px, 3000);
    EXPECT_EQ(r.files[1].format, "pdf");
    EXPECT_EQ(r.files[6].dpi, 100);
}

// An image larger than the drawing surfaces take is refused before it is
// drawn, with its size in pixels: at 1e9 dpi the size wrapped past the int
// range and the save passed a wrong size on (or, wrapped to a small one,
// drew at the full scale without end), and a side beyond 32767 pixels
// took gigabytes before the surface refused it.
TEST(PlotSave, AnImageTooLargeIsRefusedBeforeItIsDrawn) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_too_large");
    struct Case {
        double dpi;
        std::string size;
    };
    const Case cases[] = {
        {1e9, "10000000000 x 6000000000"},
        {429496729.7, "4294967297 x 2576980378"},  // 1 x 1 once cast to int
        {3300, "33000 x 19800"},  // 2.6 GB of pixels were taken before the surface refused them
    };
    for (const auto& c : cases) {
        for (const char* name : {"f.png", "f.jpg"}) {
            Figure fig({.figsize = std::array<double, 2>{10, 6}});
            simple_plot(fig);
            try {
                fig.save((dir / name).string(), {.dpi = c.dpi});
                ADD_FAILURE() << name << " at " << c.dpi << " dpi was saved";
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()), "image of " + c.size +
                                                     " pixels is too large (at most 32767 pixels a side; " +
                                                     fmt::format("{:g}", c.dpi) + " dpi)");
            }
            EXPECT_FALSE(fs::exists(dir / name)) << name;
        }
    }
    // A vector format has no pixels: the same figure is saved.
    Figure fig({.figsize = std::array<double, 2>{10, 6}});
    simple_plot(fig);
    fig.save((dir / "f.svg").string(), {.dpi = 1e9});
    EXPECT_TRUE(fs::exists(dir / "f.svg"));
}

// A PNG file as Cairo reads it back: pixels premultiplied ARGB, and
// whether the file kept an alpha channel.
struct Pixel {
    unsigned a, r, g, b;
    bool alpha_channel;
};
class PngImage {
public:
    explicit PngImage(const fs::path& p) : s_(cairo_image_surface_create_from_png(p.c_str())) {
        EXPECT_EQ(cairo_surface_status(s_), CAIRO_STATUS_SUCCESS) << p;
        cairo_surface_flush(s_);
    }
    ~PngImage() { cairo_surface_destroy(s_); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
    Pixel at(int x, int y) const {
        const uint32_t v = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s_) +
                                                             y * cairo_image_surface_get_stride(s_))[x];
        const bool alpha = cairo_image_surface_get_format(s_) == CAIRO_FORMAT_ARGB32;
        return {alpha ? v >> 24 : 255, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, alpha};
    }

private:
    cairo_surface_t* s_;
};

TEST(PlotSave, PngPixelsAndAlphaSurviveOneSaveAfterAnother) {
    // The pixel buffers are reused between saves: nothing of an earlier
    // image may show through a later one, of the same size or another.
    const fs::path dir = zem_test::scratch("save_png_pixels");
    struct Case {
        const char* face;
        double width;
        Pixel corner;
    };
    const Case cases[] = {{"black", 4, {255, 0, 0, 0, false}},
                          {"#0000ff80", 4, {128, 0, 0, 128, true}},
                          {"white", 5, {255, 255, 255, 255, false}},
                          {"#ff000000", 3, {0, 0, 0, 0, true}},
                          {"#336699", 4, {255, 0x33, 0x66, 0x99, false}}};
    int k = 0;
    for (const Case& c : cases) {
        Figure fig({.figsize = std::array<double, 2>{c.width, 3}, .facecolor = c.face});
        simple_plot(fig);
        const fs::path f = dir / fmt::format("p{}.png", k++);
        fig.save(f.string(), {.dpi = 100});
        EXPECT_EQ(png_size(f), std::make_pair(static_cast<int>(c.width * 100), 300)) << c.face;
        const Pixel p = PngImage(f).at(1, 1);
        EXPECT_EQ(p.alpha_channel, c.corner.alpha_channel) << c.face;
        EXPECT_NEAR(p.a, c.corner.a, 1) << c.face;
        EXPECT_NEAR(p.r, c.corner.r, 1) << c.face;
        EXPECT_NEAR(p.g, c.corner.g, 1) << c.face;
        EXPECT_NEAR(p.b, c.corner.b, 1) << c.face;
    }
}

TEST(PlotSave, LargeImagesCompressedInPiecesAreOneValidStream) {
    // Images of several megabytes are filtered and deflated in pieces of
    // rows side by side, joined into one zlib stream: it must inflate whole
    // with its checksum, and every row, the first of each piece included
    // (whose filter looks at the row above, in another piece), must come
    // back as drawn. The left and right margins hold only the face colour
    // (the last pixel of a row is filtered on its own).
    const fs::path dir = zem_test::scratch("save_png_pieces");
    struct Case {
        const char* face;
        Pixel margin;
    };
    const Case cases[] = {{"#336699", {255, 0x33, 0x66, 0x99, false}}, {"#33669980", {128, 0x1a, 0x33, 0x4d, true}}};
    for (const Case& c : cases) {
        Figure fig({.figsize = std::array<double, 2>{20, 14}, .facecolor = c.face});
        simple_plot(fig);
        const fs::path f = dir / "big.png";
        fig.save(f.string(), {.dpi = 100});
        ASSERT_EQ(png_size(f), std::make_pair(2000, 1400));

        std::ifstream in(f, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string stream;
        for (std::size_t p = 8; p + 12 <= file.size();) {
            const auto* b = reinterpret_cast<const unsigned char*>(file.data() + p);
            const std::size_t n = std::size_t{b[0]} << 24 | std::size_t{b[1]} << 16 | std::size_t{b[2]} << 8 | b[3];
            if (file.compare(p + 4, 4, "IDAT") == 0) stream += file.substr(p + 8, n);
            p += 12 + n;
        }
        const std::size_t row = 2000 * (c.margin.alpha_channel ? 4 : 3) + 1;
        std::string raw(row * 1400, '\0');
        std::size_t got = 0;
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        const auto rc = libdeflate_zlib_decompress(d, stream.data(), stream.size(), raw.data(), raw.size(), &got);
        libdeflate_free_decompressor(d);
        ASSERT_EQ(rc, LIBDEFLATE_SUCCESS) << c.face;
        EXPECT_EQ(got, raw.size()) << c.face;

        const PngImage img(f);
        int wrong = 0;
        for (int y = 0; y < 1400; ++y)
            for (const int x : {2, 1999}) {
                const Pixel p = img.at(x, y);
                wrong += std::abs(static_cast<int>(p.a) - static_cast<int>(c.margin.a)) > 1 ||
                         std::abs(static_cast<int>(p.r) - static_cast<int>(c.margin.r)) > 1 ||
                         std::abs(static_cast<int>(p.g) - static_cast<int>(c.margin.g)) > 1 ||
                         std::abs(static_cast<int>(p.b) - static_cast<int>(c.margin.b)) > 1;
            }
        EXPECT_EQ(wrong, 0) << c.face << ": rows whose margin is not the face colour";
    }
}

// A file's bytes depend only on what was drawn: the same busy figure (a
// noisy field, a cloud of markers), large enough to be compressed in
// pieces, saved again and again from threads running side by side (each
// save handed scratch memory, and a compressor's state, lying elsewhere)
// gives the same file every time.
TEST(PlotSave, TheSameFigureGivesTheSameBytesWhereverItsScratchLies) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_same_bytes");
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);  // the coastlines' cache
    auto draw_and_save = [&](const fs::path& file) {
        constexpr int nx = 90, ny = 60;
        std::vector<double> lon(nx), lat(ny), z(nx * ny), levels;
        for (int i = 0; i < nx; ++i) lon[i] = -25 + i * 0.5;
        for (int j = 0; j < ny; ++j) lat[j] = 35 + j * 0.5;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                z[j * nx + i] = std::sin(i * 0.37) * std::cos(j * 0.23) + 0.3 * std::sin(i * j * 0.051);
        for (int l = 0; l <= 12; ++l) levels.push_back(-1.3 + l * 2.6 / 12);
        Figure fig({.figsize = std::array<double, 2>{12, 8}});
        Axes& ax = fig.axes();
        ax.set_map({.extent = std::array<double, 4>{-25, 20, 35, 65}});
        const Mappable m = ax.contourf(lon, lat, z, {.levels = levels});
        ax.coastlines();
        ax.borders();
        ax.gridlines();
        fig.axes().colorbar(m);
        ax.set_title("noisy field");
        fig.save(file.string(), {.dpi = 200});
        return zem_test::read_file(file);
    };
    const std::string alone = draw_and_save(dir / "alone.png");
    ASSERT_EQ(png_size(dir / "alone.png"), std::make_pair(2400, 1600));  // 11 MB of rows: five pieces
    constexpr int kThreads = 6, kRounds = 3;
    std::vector<std::string> bytes(kThreads * kRounds), errors(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    for (int r = 0; r < kRounds; ++r) {
                        // memory of a size of its own taken between saves, so that
                        // each save's scratch lies at other addresses
                        std::vector<char> spacer(static_cast<std::size_t>(4096 * (t * kRounds + r) + 24 * t + 8), 1);
                        // and another figure saved first, through the scratch this one may take
                        Figure other({.figsize = std::array<double, 2>{4.0 + t + r, 3.0 + r}});
                        simple_plot(other);
                        other.save((dir / fmt::format("other_{}_{}.png", t, r)).string(), {.dpi = 150 + 50 * r});
                        bytes[t * kRounds + r] = draw_and_save(dir / fmt::format("thread_{}_{}.png", t, r));
                    }
                } catch (const std::exception& e) {
                    errors[t] = e.what();
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << "thread " << t;
        for (int r = 0; r < kRounds; ++r)
            EXPECT_TRUE(bytes[t * kRounds + r] == alone) << "thread " << t << ", round " << r;
    }
}

// Vector files hold neither the clock's time nor the numbers Cairo counts
// its surfaces by across the process: the same figure saved again, after
// other figures, gives the same bytes.
TEST(PlotSave, VectorFilesDependOnlyOnTheFigure) {
    const fs::path dir = zem_test::scratch("save_vector_same_bytes");
    for (const std::string format : {"pdf", "svg", "eps"}) {
        auto save = [&](const std::string& name) {
            Figure fig({.figsize = std::array<double, 2>{5, 4}});
            simple_plot(fig);
            fig.axes(0).fill_between(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 0},
                                     std::vector<double>{1, 2, 1}, {.alpha = 0.5});
            const fs::path file = dir / (name + "." + format);
            fig.save(file.string());
            return zem_test::read_file(file);
        };
        const std::string first = save("first");
        for (int k = 0; k < 3; ++k) {  // other figures between
            Figure other({.figsize = std::array<double, 2>{3, 2}});
            simple_plot(other);
            other.save((dir / fmt::format("other_{}.{}", k, format)).string());
        }
        const std::string again = save("again");
        EXPECT_TRUE(first == again) << format;
        EXPECT_EQ(first.find("CreationDate"), std::string::npos) << format;
    }
}

TEST(PlotSave, LongLinesAndFillsHaveNoSeamsAndStayInTheirFrame) {
    // Paths wider than a few strips of pixels are drawn strip by strip: a
    // translucent band and line must come out even across the strips, and
    // both are cut at the frame.
    const fs::path dir = zem_test::scratch("save_png_strips");
    Figure fig({.figsize = std::array<double, 2>{8, 3}, .dpi = 100});
    Axes& ax = fig.axes();
    const std::vector<double> x = {-1, 2}, lo = {-1, -1}, hi = {2, 2}, mid = {0.5, 0.5};
    ax.fill_between(x, lo, hi, {.color = "red", .alpha = 0.5});
    ax.plot(x, mid, {.color = "blue", .linewidth = 4, .alpha = 0.5});
    ax.set_xlim(0, 1);
    ax.set_ylim(0, 1);
    ax.grid(false);
    const fs::path f = dir / "strips.png";
    fig.save(f.string());
    const auto pos = fig.record().axes[0].position;
    const PngImage img(f);
    const int x0 = static_cast<int>(std::ceil(pos[0] * 800)) + 3, x1 = static_cast<int>((pos[0] + pos[2]) * 800) - 3;
    const int y_top = static_cast<int>(std::ceil((1 - pos[1] - pos[3]) * 300));
    const int y_line = static_cast<int>(std::lround((1 - pos[1] - pos[3] / 2) * 300));
    const int y_band = (y_top + y_line) / 2;
    ASSERT_GT(x1 - x0, 300);
    for (const int y : {y_band, y_line}) {
        const Pixel first = img.at(x0, y);
        for (int xx = x0; xx <= x1; ++xx) {
            const Pixel p = img.at(xx, y);
            ASSERT_TRUE(p.r == first.r && p.g == first.g && p.b == first.b) << "column " << xx << ", row " << y;
        }
    }
    const Pixel band = img.at(x0, y_band);
    EXPECT_NEAR(band.r, 255, 1);
    EXPECT_NEAR(band.g, 128, 2);
    const Pixel line = img.at(x0, y_line);
    EXPECT_LT(line.r, band.r);
    EXPECT_GT(line.b, band.b);
    // left of the frame's spine: the figure's white, untouched by band or line
    const int outside = static_cast<int>(pos[0] * 800) - 4;
    for (const int y : {y_band, y_line}) {
        const Pixel p = img.at(outside, y);
        EXPECT_TRUE(p.r == 255 && p.g == 255 && p.b == 255) << "row " << y;
    }
}

TEST(PlotSave, StampedMarkersMatchMarkersDrawnOneByOne) {
    // Points of one size are stamped from markers rasterised once per
    // quarter pixel; points of several sizes are drawn one by one. The same
    // points give the same picture either way, up to antialiasing.
    const fs::path dir = zem_test::scratch("save_png_stamps");
    std::vector<double> x, y;
    for (int i = 0; i < 60; ++i) {
        x.push_back(std::fmod(i * 0.618034, 1.0));
        y.push_back(std::fmod(i * 0.414214 + 0.1, 1.0));
    }
    struct Case {
        const char* marker;
        const char* edge;
    };
    for (const Case c : {Case{"o", "black"}, Case{"s", "face"}, Case{"+", "face"}, Case{"^", "none"}}) {
        fs::path files[2];
        for (int k = 0; k < 2; ++k) {
            Figure fig({.figsize = std::array<double, 2>{3, 3}, .dpi = 100});
            Axes& ax = fig.axes();
            ax.scatter(x, y, {.sizes = k == 0 ? std::vector<double>{64} : std::vector<double>(x.size(), 64),
                              .color = "tab:blue", .alpha = 0.7, .marker = c.marker, .edgecolor = c.edge});
            ax.set_xlim(-0.1, 1.1);
            ax.set_ylim(-0.1, 1.1);
            files[k] = dir / fmt::format("{}{}.png", k == 0 ? "stamped" : "paths", c.marker[0] == '+' ? 'p' : c.marker[0]);
            fig.save(files[k].string());
        }
        const PngImage a(files[0]), b(files[1]);
        int worst = 0;
        for (int yy = 0; yy < 300; ++yy)
            for (int xx = 0; xx < 300; ++xx) {
                const Pixel p = a.at(xx, yy), q = b.at(xx, yy);
                const int d = std::max({std::abs(static_cast<int>(p.r) - static_cast<int>(q.r)),
                                        std::abs(static_cast<int>(p.g) - static_cast<int>(q.g)),
                                        std::abs(static_cast<int>(p.b) - static_cast<int>(q.b))});
                worst = std::max(worst, d);
            }
        // at most an eighth of a pixel apart: edge pixels differ by a few tens
        // (half a pixel off, they would differ by about a hundred)
        EXPECT_LE(worst, 48) << c.marker;
    }
}

TEST(PlotSave, StampsBlendedIntoThePixelsEqualCairosCompositing) {
    // Stamps wholly inside a rectangular clip are blended into the pixels
    // directly, in bands of rows side by side; the result must be Cairo's
    // to the bit: opaque and translucent colours, outlines, a clip off the
    // pixel grid, points on and across its edges and the bands' edges,
    // over a background of varied colours.
    struct Case {
        const char* marker;
        Rgba face, edge;
    };
    const Case cases[] = {{"o", {0.12, 0.47, 0.71, 1}, {0, 0, 0, 1}},
                          {"s", {0.8, 0.3, 0.1, 0.55}, {0.8, 0.3, 0.1, 0.55}},
                          {"+", {0.2, 0.6, 0.2, 0.7}, {0.2, 0.6, 0.2, 0.7}},
                          {"^", {0.5, 0.5, 0.5, 0.33}, {0.9, 0.1, 0.7, 0.9}}};
    const int w = 160, h = 480;
    for (const Case& c : cases) {
        cairo_surface_t* surfaces[2];
        for (int k = 0; k < 2; ++k) {
            surfaces[k] = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t* cr = cairo_create(surfaces[k]);
            for (int band = 0; band < 8; ++band) {  // background: stripes, some translucent
                cairo_set_source_rgba(cr, band / 7.0, 1 - band / 7.0, 0.5, band % 2 ? 1.0 : 0.6);
                cairo_rectangle(cr, band * w / 8.0, 0, w / 8.0, h);
                cairo_fill(cr);
            }
            cairo_scale(cr, 1.7, 1.7);
            const Box clip{10.3, 8.6, 10.3 + 70.45, 8.6 + 250.2};
            cairo_rectangle(cr, clip.x0, clip.y0, clip.width(), clip.height());
            cairo_clip(cr);
            {
                detail::MarkerStamps stamps(cr, c.marker, 9, 1.2, k == 0 ? &clip : nullptr);
                for (int i = 0; i < 600; ++i) {
                    const double x = 5 + std::fmod(i * 7.3891, 85.0), y = 3 + std::fmod(i * 5.1327, 264.0);
                    stamps.draw(x, y, c.face, c.edge);
                }
            }
            cairo_destroy(cr);
            cairo_surface_flush(surfaces[k]);
        }
        const unsigned char* a = cairo_image_surface_get_data(surfaces[0]);
        const unsigned char* b = cairo_image_surface_get_data(surfaces[1]);
        const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(surfaces[0])) * h;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < bytes; ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u) << c.marker;
        for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
    }
}

TEST(PlotSave, DrawingInBandsGivesThePixelsOfDrawingAtOnce) {
    // Many paths stroked and filled band by band on several threads must
    // leave the pixels of the same paths drawn at once: thin and thick,
    // solid and dashed, opaque and translucent, crossing the bands' edges
    // at every angle, over a varied background, inside a clip.
    const int w = 300, h = 520;
    struct Case {
        const char* name;
        double clip[4];
        bool banded;  // the clip is one the bands can take over
    };
    const Case cases[] = {{"clip on the pixel grid", {12, 7, 270, 500}, true},
                          {"clip off the grid", {12.4, 7.7, 270.3, 500.2}, false}};
    for (const Case& c : cases) {
        cairo_surface_t* surfaces[2];
        std::atomic<int> bands_drawn = 0;  // counted on the bands' threads
        for (int k = 0; k < 2; ++k) {
            surfaces[k] = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t* cr = cairo_create(surfaces[k]);
            for (int stripe = 0; stripe < 10; ++stripe) {
                cairo_set_source_rgba(cr, stripe / 9.0, 1 - stripe / 9.0, 0.4, stripe % 3 ? 1.0 : 0.7);
                cairo_rectangle(cr, 0, stripe * h / 10.0, w, h / 10.0);
                cairo_fill(cr);
            }
            cairo_rectangle(cr, c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
            cairo_clip(cr);
            auto draw = [&](cairo_t* t, double, double) {
                for (int i = 0; i < 40; ++i) {
                    cairo_new_path(t);
                    const double x0 = std::fmod(i * 37.17, w), y0 = std::fmod(i * 53.71, h);
                    cairo_move_to(t, x0, y0);
                    for (int j = 1; j < 25; ++j)
                        cairo_line_to(t, x0 + 90 * std::sin(i + j * 0.9), y0 + j * 17.3 * std::cos(i * 0.3 + j));
                    cairo_set_source_rgba(t, 0.1 * (i % 10), 0.3, 1 - 0.1 * (i % 10), i % 2 ? 1.0 : 0.45);
                    cairo_set_line_width(t, 0.7 + (i % 4) * 1.9);
                    const double dashes[] = {2.1 + i % 3, 3.4};
                    cairo_set_dash(t, dashes, i % 3 == 1 ? 2 : 0, 0.3 * i);
                    cairo_set_line_cap(t, i % 2 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
                    if (i % 5 == 0) {
                        cairo_close_path(t);
                        cairo_fill(t);
                    } else {
                        cairo_stroke(t);
                    }
                }
            };
            if (k == 0) {
                draw(cr, -INFINITY, INFINITY);
            } else {
                cairo_set_source_rgba(cr, 0, 0, 0, 1);
                detail::draw_in_bands(cr, 0, h, [&](cairo_t* t, double y0, double y1) {
                    if (std::isfinite(y0) && std::isfinite(y1)) ++bands_drawn;
                    draw(t, y0, y1);
                });
            }
            cairo_destroy(cr);
            cairo_surface_flush(surfaces[k]);
        }
        if (c.banded) {
            EXPECT_GE(bands_drawn.load(), 2) << c.name;
        }
        const unsigned char* a = cairo_image_surface_get_data(surfaces[0]);
        const unsigned char* b = cairo_image_surface_get_data(surfaces[1]);
        const std::size_t bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(surfaces[0])) * h;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < bytes; ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u) << c.name;
        for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
    }
}

TEST(PlotSave, FilledContoursReachingPastTheFrameTakeTheirBandsColours) {
    // Smooth fields on a mesh a little larger than the frame, as a map's
    // field is: every pixel away from a level edge takes the colour of the
    // band its value lies in, also where a band's region leaves the frame
    // on several sides; the mesh may run either way. A band's sliver of a
    // polygon wholly beyond the frame (here a triangle of 0.013 x 0.004
    // degrees right of it) must paint nothing: PLplot's own clipping
    // filled the whole frame with it.
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_contourf_bands");
    struct Case {
        const char* name;
        double (*field)(double lon, double lat);
        bool descending;  // latitudes from north to south
    };
    const Case cases[] = {
        {"gradient and waves",
         [](double lon, double lat) {
             return 30 + 0.12 * (lon + 25) + 0.25 * (lat - 35) + 3 * std::sin(lon / 9) * std::cos(lat / 5);
         },
         false},
        {"rings around a point beyond the corner", [](double lon, double lat) { return 28 + 0.3 * std::hypot(lon + 35, lat - 25); },
         false},
        {"rings, north to south", [](double lon, double lat) { return 45 - 0.3 * std::hypot(lon - 10, lat - 50); }, true},
        {"a sliver of a band beyond the frame",
         [](double lon, double lat) { return 40 - 0.01 + 0.75 * (45.25 - lon) + 2.4326 * (39.5 - lat); }, false}};
    for (const Case& c : cases) {
        std::vector<double> lon, lat, z;
        for (int i = 0; i < 283; ++i) lon.push_back(-25.25 + 0.25 * i);
        for (int j = 0; j < 150; ++j) lat.push_back(34.75 + 0.25 * j);
        if (c.descending) std::reverse(lat.begin(), lat.end());
        for (double la : lat)
            for (double lo : lon) z.push_back(c.field(lo, la));
        std::vector<double> levels;
        for (double v = 20; v <= 50.01; v += 1.25) levels.push_back(v);
        Figure fig({.figsize = std::array<double, 2>{8, 5}, .dpi = 100});
        Axes& ax = fig.axes();
        const Mappable m = ax.contourf(lon, lat, z, {.levels = levels, .extend = "min"});
        ax.set_xlim(-25, 45);
        ax.set_ylim(35, 72);
        ax.grid(false);
        const fs::path f = dir / "bands.png";
        fig.save(f.string());
        const auto pos = fig.record().axes[0].position;
        const PngImage img(f);
        int checked = 0, wrong = 0;
        for (int py = 0; py < 500; py += 7)
            for (int px = 0; px < 800; px += 7) {
                const double fx = (px + 0.5) / 800, fy = 1 - (py + 0.5) / 500;  // figure fractions
                const double ax_x = (fx - pos[0]) / pos[2], ax_y = (fy - pos[1]) / pos[3];
                if (ax_x < 0.01 || ax_x > 0.99 || ax_y < 0.01 || ax_y > 0.99) continue;
                const double v = c.field(-25 + 70 * ax_x, 35 + 37 * ax_y), steps = (v - 20) / 1.25;
                if (v < 20 || v > 50 || std::fabs(steps - std::round(steps)) < 0.15) continue;  // near an edge
                const Rgba want = (*m.cmap)((*m.norm)(20 + 1.25 * (std::floor(steps) + 0.5)));
                const Pixel p = img.at(px, py);
                ++checked;
                wrong += std::abs(static_cast<int>(p.r) - static_cast<int>(std::lround(want.r * 255))) > 2 ||
                         std::abs(static_cast<int>(p.g) - static_cast<int>(std::lround(want.g * 255))) > 2 ||
                         std::abs(static_cast<int>(p.b) - static_cast<int>(std::lround(want.b * 255))) > 2;
            }
        EXPECT_GT(checked, 1500) << c.name;
        EXPECT_EQ(wrong, 0) << c.name << ": pixels in another band's colour";
    }
}

TEST(PlotSave, UnknownFormatThrowsAndWritesNothing) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_unknown");
    Figure fig;
    simple_plot(fig);
    for (const char* name : {"f.tiff", "f.webp", "f.PNGX"}) {
        EXPECT_THROW(fig.save((dir / name).string()), ValueError) << name;
        EXPECT_FALSE(fs::exists(dir / name));
    }
    EXPECT_THROW(fig.save((dir / "f.png").string(), {.format = "gif"}), ValueError);
    EXPECT_FALSE(fs::exists(dir / "f.png"));
    try {
        fig.save((dir / "f.bmp").string());
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Format 'bmp' is not supported (supported formats: eps, jpg, pdf, png, svg)");
    }
    EXPECT_TRUE(fig.record().files.empty());
}

TEST(PlotSave, MissingFolderIsNotCreated) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_missing_dir");
    Figure fig;
    simple_plot(fig);
    EXPECT_THROW(fig.save((dir / "no" / "f.png").string()), FileNotFoundError);
    EXPECT_FALSE(fs::exists(dir / "no"));
    // a path without extension gets the png extension
    fig.save((dir / "plain").string());
    EXPECT_TRUE(fs::exists(dir / "plain.png"));
}

TEST(PlotSave, AFailedSaveKeepsTheEarlierFile) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_replace");
    const fs::path png = dir / "f.png";
    {
        Figure small({.figsize = std::array<double, 2>{1, 1}, .dpi = 20});
        small.save(png.string());
    }
    const std::string before = zem_test::read_file(png);
    const int status = zem_test::run_with_file_size_limit(before.size() + 100, [&] {
        Figure big({.dpi = 200});
        simple_plot(big);
        try {
            big.save(png.string());
        } catch (const Error&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zem_test::read_file(png), before);
    EXPECT_TRUE(zem_test::temp_files_in(dir).empty());
}

TEST(PlotSave, TightCropShrinksToTheContent) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("save_tight");
    Figure fig({.figsize = std::array<double, 2>{8, 8}, .dpi = 100});
    std::vector<double> x = {0, 4}, y = {0, 1};
    fig.axes().plot(x, y);
    fig.axes().set_aspect("equal");
    fig.save((dir / "t.png").string(), {.bbox_tight = true});
    auto [w, h] = png_size(dir / "t.png");
    EXPECT_LE(w, 820);
    EXPECT_LT(h, 400);  // a wide, flat panel: the crop drops the empty space above and below
    const FigureRecord r = fig.record();
    EXPECT_TRUE(r.files[0].tight);
    EXPECT_EQ(r.files[0].height_px, h);
    // equal aspect: the box is four times as wide as high, like the data
    EXPECT_NEAR(r.axes[0].position[2] / r.axes[0].position[3], 4 * 4.4 / 1.1 / 4, 1e-6);
}

TEST(PlotFigure, GridsAndEmptyPanels) {
    zem_test::StyleGuard guard;
    Figure fig({.figsize = std::array<double, 2>{14, 10}, .nrows = 4, .ncols = 2});
    EXPECT_EQ(fig.naxes(), 8);
    for (int k = 0; k < 7; ++k) {
        std::vector<double> x = {0, 1, 2}, y = {1.0 * k, 2.0 * k, 1.0 * k};
        fig.axes(k).plot(x, y);
    }
    EXPECT_THROW(fig.axes(8), ValueError);
    EXPECT_THROW(fig.axes(4, 0), ValueError);
    EXPECT_THROW(Figure({.nrows = 0}), ValueError);
    const FigureRecord r = fig.record();
    ASSERT_EQ(r.axes.size(), 8u);
    EXPECT_TRUE(r.axes[7].artists.empty());
    EXPECT_EQ(r.axes[7].x.lim, std::make_pair(0.0, 1.0));
    // row by row: panel 1 is to the right of panel 0, panel 2 below it
    EXPECT_GT(r.axes[1].position[0], r.axes[0].position[0]);
    EXPECT_LT(r.axes[2].position[1], r.axes[0].position[1]);
    for (const auto& a : r.axes) {
        EXPECT_GE(a.position[0], 0);
        EXPECT_LE(a.position[0] + a.position[2], 1);
    }
}

// A tall grid of titled date panels (one panel per station, 2.5 inches a
// row) keeps every panel on the page: a panel below the page would lose
// its lines, which are clipped to the page while markers are not.
TEST(PlotFigure, TallGridsKeepEveryPanelOnThePage) {
    zem_test::StyleGuard guard;
    for (int rows : {3, 8, 15, 25}) {
        Figure fig({.figsize = std::array<double, 2>{14, rows * 2.5}, .nrows = rows, .ncols = 3});
        std::vector<Timestamp> t;
        for (int d = 0; d < 60; ++d)
            t.push_back(Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1} + std::chrono::days{d}});
        const std::vector<double> y(60, 1.0);
        for (int k = 0; k < fig.naxes(); ++k) {
            Axes& ax = fig.axes(k);
            ax.plot(t, y);
            ax.set_title("Station " + std::to_string(k));
            ax.set_xlabel("Time");
            ax.set_ylabel("O3 [ppb]");
            ax.tick_params({.axis = "x", .rotation = 45.0});
        }
        const FigureRecord r = fig.record();
        for (const auto& a : r.axes) {
            EXPECT_GT(a.position[1], 0) << rows << " rows";
            EXPECT_LT(a.position[1] + a.position[3], 1) << rows << " rows";
            EXPECT_GT(a.position[3], 0) << rows << " rows";
        }
        // rows stay in order, evenly spaced
        const double step = r.axes[0].position[1] - r.axes[3].position[1];
        EXPECT_GT(step, 0);
        EXPECT_NEAR(r.axes[3 * (rows - 2)].position[1] - r.axes[3 * (rows - 1)].position[1], step, 1e-9);
    }
}

TEST(PlotAxes, AutomaticLimitsMarginsStickyBarsAndInversion) {
    zem_test::StyleGuard guard;
    Figure fig({.nrows = 1, .ncols = 3});
    std::vector<double> x = {0, 10}, y = {2, 8};
    Axes& a = fig.axes(0);
    a.plot(x, y);
    EXPECT_EQ(a.get_xlim(), std::make_pair(-0.5, 10.5));
    EXPECT_DOUBLE_EQ(a.get_ylim().first, 1.7);
    a.set_ylim(std::nullopt, 20);
    EXPECT_EQ(a.get_ylim(), std::make_pair(1.7, 20.0));
    a.invert_yaxis();
    EXPECT_EQ(a.get_ylim(), std::make_pair(20.0, 1.7));
    a.set_xlim(5, 1);  // left > right inverts
    EXPECT_EQ(a.get_xlim(), std::make_pair(5.0, 1.0));
    EXPECT_THROW(a.set_xlim(std::nan(""), 1.0), ValueError);

    Axes& b = fig.axes(1);
    std::vector<double> pos = {0, 1}, h = {3, 5};
    b.bar(pos, h);
    EXPECT_EQ(b.get_ylim().first, 0.0);  // bars stand on the axis
    EXPECT_DOUBLE_EQ(b.get_ylim().second, 5.25);

    Axes& c = fig.axes(2);
    std::vector<double> ly = {1, 1000};
    c.plot(x, ly);
    c.set_yscale("log");
    auto [lo, hi] = c.get_ylim();
    EXPECT_NEAR(std::log10(lo), -0.15, 1e-9);
    EXPECT_NEAR(std::log10(hi), 3.15, 1e-9);
    EXPECT_THROW(c.set_yscale("symlog"), ValueError);

    const FigureRecord r = fig.record();
    EXPECT_TRUE(r.axes[0].y.inverted);
    EXPECT_TRUE(r.axes[0].x.inverted);
    EXPECT_EQ(r.axes[2].y.ticklabels, (std::vector<std::string>{"$10^{0}$", "$10^{1}$", "$10^{2}$", "$10^{3}$"}));
}

TEST(PlotAxes, LinesBreakAtMissingValuesAndCheckTheirInput) {
    zem_test::StyleGuard guard;
    Figure fig;
    Axes& ax = fig.axes();
    std::vector<double> x = {0, 1, 2, 3}, y = {1, std::nan(""), 3, 4}, short_y = {1, 2};
    EXPECT_THROW(ax.plot(x, short_y), ValueError);
    EXPECT_THROW(ax.plot(x, y, {.color = "notacolour"}), ValueError);
    EXPECT_THROW(ax.plot(x, y, {.linestyle = "~~"}), ValueError);
    EXPECT_THROW(ax.plot(x, y, {.marker = "Q"}), ValueError);
    ax.plot(x, y, {.marker = "o", .label = "with gap"});
    std::vector<std::optional<Timestamp>> t = {std::nullopt, num_to_date(19723), num_to_date(19724), std::nullopt};
    Figure fig2;
    fig2.axes().plot(t, x);
    const FigureRecord r = fig.record(), r2 = fig2.record();
    const ArtistRecord& line = r.axes[0].artists.at(0);
    EXPECT_EQ(line.props["n"], 4);
    EXPECT_EQ(line.props["n_valid"], 3);
    EXPECT_EQ(line.props["marker"], "o");
    EXPECT_EQ(line.props["color"], "#1f77b4");  // first colour of the cycle
    EXPECT_EQ(r2.axes[0].x.scale, "date");
    EXPECT_EQ(r2.axes[0].artists[0].props["x_range"], Value::array({19723.0, 19724.0}));
}

// A log axis cannot show 0 or below: a band whose lower edge is 0 at one
// point reaches down to the axis bottom there (the logarithm of 0 lies
// below any bottom), as a line through such a point runs down off the
// axis; neither drops the point and joins its neighbours across it.
TEST(PlotAxes, ValuesALogAxisCannotShowRunToItsBottom) {
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("log_axis_bottom");
    Figure fig({.figsize = std::array<double, 2>{4, 3}, .facecolor = "white"});
    Axes& ax = fig.axes();
    const std::vector<double> x = {0, 1, 2, 3, 4}, lo = {10, 10, 0, 10, 10}, hi = {100, 100, 100, 100, 100},
                              line = {20, 20, -5, 20, 20};
    ax.fill_between(x, lo, hi, {.color = "red", .alpha = 1.0, .label = "range"});
    ax.plot(x, line, {.color = "blue", .label = "line"});
    ax.set_yscale("log");
    ax.set_xlim(0, 4);
    ax.set_ylim(5, 200);
    const fs::path f = dir / "log.png";
    fig.save(f.string(), {.dpi = 100});
    const FigureRecord r = fig.record();
    EXPECT_EQ(r.axes[0].artists.at(0).props["off_log_axis"], 1);
    EXPECT_EQ(r.axes[0].artists.at(1).props["off_log_axis"], 1);
    // Three pixels above the axis bottom: inside the band right of x = 2,
    // where its edge runs to the bottom, and below its edge (at 10, above
    // the bottom at 5) at x = 0.5.
    const auto [left, bottom, width, height] = r.axes[0].position;
    const auto px = [&](double data_x) { return static_cast<int>((left + data_x / 4 * width) * 400); };
    const int py = static_cast<int>((1 - bottom) * 300) - 3;
    const PngImage png(f);
    const Pixel in = png.at(px(2.25), py), out = png.at(px(0.5), py);
    EXPECT_EQ(std::make_tuple(in.r, in.g, in.b), std::make_tuple(255u, 0u, 0u));
    EXPECT_EQ(std::make_tuple(out.r, out.g, out.b), std::make_tuple(255u, 255u, 255u));
}

TEST(PlotAxes, ColourCycleLineSettingsAndZOrder) {
    zem_test::StyleGuard guard;
    Figure fig;
    Axes& ax = fig.axes();
    std::vector<double> x = {0, 1}, y = {0, 1};
    line_args a{.label = "styled", .zorder = 3};
    apply_line_settings(a, Value{{"color", "#ff6b35"}, {"linestyle", "--"}, {"linewidth", 2.5}, {"marker", "s"}});
    ax.plot(x, y, a);
    ax.plot(x, y);
    ax.plot(x, y);
    line_args bad;
    EXPECT_THROW(apply_line_settings(bad, Value{{"colour", "red"}}), TypeError);
    EXPECT_THROW(apply_line_settings(bad, Value{{"linewidth", "thick"}}), TypeError);
    EXPECT_THROW(apply_line_settings(bad, Value{{"linestyle", "wavy"}}), ValueError);
    const auto arts = fig.record().axes[0].artists;
    EXPECT_EQ(arts[0].props["color"], "#ff6b35");
    EXPECT_EQ(arts[0].props["linestyle"], "--");
    EXPECT_EQ(arts[0].props["linewidth"], 2.5);
    EXPECT_EQ(arts[0].zorder, 3);
    // an explicit colour does not use up a colour of the cycle
    EXPECT_EQ(arts[1].props["color"], "#1f77b4");
    EXPECT_EQ(arts[2].props["color"], "#ff7f0e");
}

TEST(PlotLegend, EntriesInDrawingOrderBestAndOutsidePlacement) {
    zem_test::StyleGuard guard;
    Figure fig({.nrows = 1, .ncols = 2});
    std::vector<double> x, y;
    for (int i = 0; i <= 50; ++i) {
        x.push_back(i);
        y.push_back(i);  // a diagonal from lower left to upper right
    }
    Axes& a = fig.axes(0);
    a.plot(x, y, {.label = "rising"});
    a.plot(x, y, {.label = "_hidden"});
    std::vector<double> lo(x.size(), 0), hi = y;
    a.fill_between(x, lo, hi, {.alpha = 0.2, .label = "band"});
    a.scatter(x, y, {.label = "points"});
    a.legend({.loc = "best"});
    Axes& b = fig.axes(1);
    b.plot(x, y, {.label = "one"});
    b.legend({.loc = "outside right", .frameon = false, .ncol = 2});
    const FigureRecord r = fig.record();
    ASSERT_TRUE(r.axes[0].legend);
    EXPECT_EQ(r.axes[0].legend->labels, (std::vector<std::string>{"rising", "band", "points"}));
    EXPECT_EQ(r.axes[0].legend->handles, (std::vector<std::string>{"line", "patch", "marker"}));
    // the upper left corner is free of the diagonal and the band below it
    EXPECT_EQ(r.axes[0].legend->placed, "upper left");
    ASSERT_TRUE(r.axes[1].legend);
    EXPECT_TRUE(r.axes[1].legend->outside);
    EXPECT_FALSE(r.axes[1].legend->frameon);
    // the outside legend fits inside the figure: the panel was made narrower
    EXPECT_LT(r.axes[1].position[0] + r.axes[1].position[2], 0.95);
    EXPECT_THROW(b.legend({.loc = "somewhere"}), ValueError);
}

TEST(PlotText, CoordinatesBoxesAndTitles) {
    zem_test::StyleGuard guard;
    Figure fig;
    Axes& ax = fig.axes();
    ax.text(0.05, 0.95, "N = 3\nR = 0.912", {.coords = Coords::Axes, .va = "top", .fontsize = 12, .family = "serif",
                                              .bbox = box_args{.boxstyle = "round", .facecolor = "white",
                                                               .edgecolor = "gray", .alpha = 0.8}});
    ax.text(0.5, 0.25, "Standard Deviation", {.coords = Coords::Figure, .ha = "center", .va = "bottom",
                                               .fontsize = 13, .color = "#202020"});
    fig.text(0.5, 0.02, "figure note", {.ha = "center"});
    ax.set_title("O$_3$ — µg m$^{-3}$ at 5 °C", {.fontsize = 14, .pad = 6, .alpha = 0.8});
    ax.set_xlabel("Time", {.fontsize = 14});
    fig.suptitle("Figure title", {.fontsize = 16, .weight = "bold"});
    EXPECT_THROW(ax.text(0, 0, "x", {.weight = "heavy"}), ValueError);
    EXPECT_THROW(ax.text(0, 0, "x", {.fontsize = Value("huge")}), ValueError);
    const FigureRecord r = fig.record();
    const auto& arts = r.axes[0].artists;
    ASSERT_EQ(arts.size(), 2u);
    EXPECT_EQ(arts[0].props["coords"], "axes");
    EXPECT_EQ(arts[0].props["bbox"]["boxstyle"], "round");
    EXPECT_EQ(arts[0].props["fontsize"], 12);
    EXPECT_EQ(arts[1].props["coords"], "figure");
    EXPECT_EQ(r.axes[0].title, "O$_3$ — µg m$^{-3}$ at 5 °C");
    EXPECT_EQ(r.axes[0].title_props["fontsize"], 14);
    EXPECT_EQ(r.axes[0].title_props["alpha"], 0.8);
    EXPECT_EQ(r.axes[0].x.label, "Time");
    EXPECT_EQ(r.suptitle, "Figure title");
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0].props["text"], "figure note");
    // every text is measurable and drawable in every format
    const fs::path dir = zem_test::scratch("text_formats");
    for (const char* f : {"t.png", "t.pdf", "t.svg"}) EXPECT_NO_THROW(fig.save((dir / f).string()));
}

TEST(PlotText, MathMarkup) {
    EXPECT_EQ(text_to_markup("a < b & c"), "a &lt; b &amp; c");
    EXPECT_EQ(text_to_markup("costs $5"), "costs $5");  // one dollar: literal
    EXPECT_EQ(text_to_markup("\\$5 and \\$6"), "$5 and $6");
    EXPECT_EQ(text_to_markup("log$_{10}$ x", 10), "log<span size=\"7168\" rise=\"-1843\">10</span> x");
    EXPECT_EQ(text_to_markup("m$^{-3}$", 10), "m<span size=\"7168\" rise=\"3891\">\u22123</span>");
    EXPECT_EQ(text_to_markup("$\\mu$g"), "µg");
    EXPECT_EQ(text_to_markup("$x$"), "<i>x</i>");
    EXPECT_EQ(text_to_markup("$\\mathrm{ppb}$"), "ppb");
}

TEST(PlotText, MeasuresFollowEverythingThatShapesTheText) {
    // Measures are kept from one text to the next: a text measured again,
    // after others, has its first measures, and each of its size, weight,
    // family and wording gives measures of its own.
    zem_test::StyleGuard guard;
    auto style = [](double size, bool bold, const char* family) {
        TextStyle st;
        st.size = size;
        st.bold = bold;
        st.family = family;
        return st;
    };
    struct Case {
        const char* name;
        const char* text;
        TextStyle st;
    };
    const Case cases[] = {{"plain", "Wg 10°E", style(10, false, "sans-serif")},
                          {"larger", "Wg 10°E", style(12, false, "sans-serif")},
                          {"bold", "Wg 10°E", style(10, true, "sans-serif")},
                          {"serif", "Wg 10°E", style(10, false, "serif")},
                          {"other text", "Wg 10°W", style(10, false, "sans-serif")},
                          {"two lines", "Wg\n10°E", style(10, false, "sans-serif")}};
    auto measures = [](const Case& c) {
        const TextBlock b(c.text, c.st);
        return std::array<double, 3>{b.width(), b.height(), b.box_at(0, 0).y0};  // y0: minus the baseline
    };
    std::vector<std::array<double, 3>> first;
    for (const Case& c : cases) first.push_back(measures(c));
    for (std::size_t i = std::size(cases); i-- > 0;) EXPECT_EQ(measures(cases[i]), first[i]) << cases[i].name;
    for (std::size_t i = 1; i < std::size(cases); ++i) EXPECT_NE(first[i], first[0]) << cases[i].name;
}

TEST(PlotFonts, MissingFontIsAnError) {
    zem_test::StyleGuard guard;
    EXPECT_EQ(require_font_family("sans-serif"), "DejaVu Sans");
    EXPECT_EQ(require_font_family("serif"), "DejaVu Serif");
    EXPECT_THROW(require_font_family("No Such Font Family 12345"), RuntimeError);
    Figure fig;
    EXPECT_THROW(fig.axes().text(0, 0, "x", {.family = "No Such Font Family 12345"}), RuntimeError);
    set_style_param("font.family", "No Such Font Family 12345");
    EXPECT_THROW(Figure{}, RuntimeError);
}

// PLplot's own error entries (exported by the library, not in its public header).
extern "C" void plexit(const char* msg);

// A 400 x 200 pt figure whose axes box spans 0..100 on both axes, drawn at
// 4 pixels per point by the banded-drawing tests below.
detail::Frame banded_frame() {
    detail::Frame f;
    f.figure = {0, 0, 400, 200};
    f.box = {20, 10, 380, 190};
    f.x = {.v0 = 0, .v1 = 100, .p0 = 20, .p1 = 380};
    f.y = {.v0 = 0, .v1 = 100, .p0 = 190, .p1 = 10};
    return f;
}

TEST(PlotCanvas, DashedLinesKeepTheirPatternAlongTheLineAndAcrossBands) {
    // A dashed line's pattern goes on through its vertices, however they
    // are spaced, and starts afresh where the line breaks. Drawn in bands
    // of rows side by side, the lines leave the pixels of drawing them at
    // once (which happens on a target placed with a device offset: here one
    // row lower, on an image one row taller).
    const double scale = 4;  // pixels per point
    const int w = 1600, h = 800;
    const detail::Frame f = banded_frame();
    // along the middle row, vertices unevenly spaced, broken after x = 55
    std::vector<double> hx, hy;
    for (double x = 2; x < 55; x += 0.37 + 0.9 * std::fabs(std::sin(x))) hx.push_back(x);
    hx.push_back(kNaN);
    for (double x = 60; x < 98; x += 1.3) hx.push_back(x);
    hy.assign(hx.size(), 50);
    // zigzags through every band, left of the part measured
    std::vector<double> zx, zy;
    for (int k = 0; k < 40; ++k) {
        zx.push_back(3 + k * 0.37);
        zy.push_back(k % 2 ? 97 : 3 + k * 0.2);
    }
    const double lw = 1;
    cairo_surface_t* surfaces[2];
    for (int k = 0; k < 2; ++k) {
        surfaces[k] = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h + k);
        cairo_surface_set_device_offset(surfaces[k], 0, k);
        cairo_t* cr = cairo_create(surfaces[k]);
        for (int stripe = 0; stripe < 8; ++stripe) {  // background: stripes across the bands, some translucent
            cairo_set_source_rgba(cr, stripe / 7.0, 0.5, 1 - stripe / 7.0, stripe % 3 ? 1.0 : 0.6);
            cairo_rectangle(cr, stripe * w / 8.0, 0, w / 8.0, h);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 1, 1, 1);  // white around the row measured below
        cairo_rectangle(cr, 0, h / 2 - 40, w, 80);
        cairo_fill(cr);
        cairo_scale(cr, scale, scale);
        {
            detail::Canvas canvas(cr, 400, 200);
            canvas.polylines(f, {&zx, &hx}, {&zy, &hy}, {0.1, 0.2, 0.6, 0.7}, lw, "--");
            canvas.polylines(f, {&zy}, {&zx}, {0.9, 0.2, 0.1, 1}, 0.6, ":");
        }
        cairo_destroy(cr);
        cairo_surface_flush(surfaces[k]);
    }
    const int stride = cairo_image_surface_get_stride(surfaces[0]);
    const unsigned char* a = cairo_image_surface_get_data(surfaces[0]);
    const unsigned char* b = cairo_image_surface_get_data(surfaces[1]) + stride;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(stride) * h; ++i) differ += a[i] != b[i];
    EXPECT_EQ(differ, 0u) << "bytes differing between the bands and one stroke";

    // Dashes along the middle row (y = 100 points) as runs of pixels at
    // least about half covered: their centres one pattern apart, through
    // every vertex; after the break a whole dash starts at x = 60 (236
    // points), its round end reaching half the line width before it.
    const double mark = 3.7 * lw * scale, space = 1.6 * lw * scale;
    const int row = 100 * static_cast<int>(scale);
    auto ink = [&](int x) { return a[static_cast<std::size_t>(row) * stride + 4 * x + 2] < 175; };  // red
    std::vector<std::array<int, 2>> runs;  // first and last pixel of each dash
    for (int x = static_cast<int>(90 * scale); x < static_cast<int>(370 * scale); ++x) {
        if (ink(x) && !ink(x - 1)) runs.push_back({x, x});
        if (ink(x) && !runs.empty()) runs.back()[1] = x;
    }
    const double break_px = 236 * scale;
    std::size_t after = 0;
    while (after < runs.size() && runs[after][0] < break_px - lw * scale) ++after;
    ASSERT_GT(after, 10u);
    ASSERT_GT(runs.size(), after + 10);
    EXPECT_NEAR(runs[after][0], break_px - lw * scale / 2, 1);
    for (std::size_t i = 1; i + 2 < runs.size(); ++i) {
        if (i + 1 == after) continue;  // the line ends somewhere in this dash
        EXPECT_NEAR(runs[i][1] - runs[i][0] + 1, mark + lw * scale, 1.5) << "dash " << i;
        if (i == after) continue;
        const double centre = (runs[i][0] + runs[i][1]) / 2.0, next = (runs[i + 1][0] + runs[i + 1][1]) / 2.0;
        EXPECT_NEAR(next - centre, mark + space, 1) << "dash " << i;
    }
    for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
}

TEST(PlotCanvas, SolidLinesAndFillsInStripsSideBySideGiveThePixelsOfOneAfterTheOther) {
    // Long zig-zag solid lines and the filled bands between such lines
    // (each fill with its antialiased edge), opaque and translucent, are
    // drawn in strips of pixel columns; inside the frame's clip the strips
    // are drawn side by side on several threads and must leave the pixels
    // of drawing them one after the other (which happens on a target placed
    // with a device offset: here one row lower, on an image one row taller).
    const double scale = 4;  // pixels per point
    const int w = 1600, h = 800;
    const detail::Frame f = banded_frame();
    std::vector<double> x, line, lo, hi;
    for (int i = 0; i < 1440; ++i) {
        x.push_back(-1 + i * 102.0 / 1440);  // past the frame at both ends
        lo.push_back(45 + 30 * std::sin(i * 0.7) + 25 * std::sin(i * 0.011));
        hi.push_back(lo.back() + 4 + 9 * std::fabs(std::sin(i * 0.3)));
        line.push_back(i == 700 ? kNaN : 50 + 48 * std::sin(i * 1.3) * std::cos(i * 0.002));
    }
    std::vector<double> band_x(x), band_y(hi);  // the band between lo and hi: along hi, back along lo
    band_x.insert(band_x.end(), x.rbegin(), x.rend());
    band_y.insert(band_y.end(), lo.rbegin(), lo.rend());
    std::vector<double> low_y(band_y);
    for (double& v : low_y) v -= 30;
    std::vector<unsigned char> background;  // the pixels before the canvas draws
    cairo_surface_t* surfaces[2];
    for (int k = 0; k < 2; ++k) {
        surfaces[k] = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h + k);
        cairo_surface_set_device_offset(surfaces[k], 0, k);
        cairo_t* cr = cairo_create(surfaces[k]);
        for (int stripe = 0; stripe < 8; ++stripe) {  // background: stripes across the strips, some translucent
            cairo_set_source_rgba(cr, stripe / 7.0, 0.5, 1 - stripe / 7.0, stripe % 3 ? 1.0 : 0.6);
            cairo_rectangle(cr, 0, stripe * h / 8.0, w, h / 8.0);
            cairo_fill(cr);
        }
        if (k == 0) {
            cairo_surface_flush(surfaces[0]);
            const unsigned char* p = cairo_image_surface_get_data(surfaces[0]);
            background.assign(p, p + static_cast<std::size_t>(cairo_image_surface_get_stride(surfaces[0])) * h);
        }
        cairo_scale(cr, scale, scale);
        cairo_rectangle(cr, f.box.x0, f.box.y0, f.box.width(), f.box.height());  // on the pixel grid
        cairo_clip(cr);
        {
            detail::Canvas canvas(cr, 400, 200);
            canvas.fill(f, band_x, band_y, {0.2, 0.5, 0.8, 0.35});
            canvas.fill(f, band_x, low_y, {0.8, 0.4, 0.1, 1});
            canvas.polyline(f, x, line, {0.1, 0.1, 0.1, 1}, 1.5, "-");
            canvas.polyline(f, x, hi, {0.9, 0.2, 0.2, 0.6}, 0.8, "-");
        }
        cairo_destroy(cr);
        cairo_surface_flush(surfaces[k]);
    }
    const int stride = cairo_image_surface_get_stride(surfaces[0]);
    const unsigned char* a = cairo_image_surface_get_data(surfaces[0]);
    const unsigned char* b = cairo_image_surface_get_data(surfaces[1]) + stride;
    std::size_t differ = 0, drawn = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(stride) * h; ++i) {
        differ += a[i] != b[i];
        drawn += a[i] != background[i];
    }
    EXPECT_GT(drawn, static_cast<std::size_t>(stride) * h / 20);
    EXPECT_EQ(differ, 0u) << "bytes differing between the strips side by side and one after the other";
    for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
}

TEST(PlotCanvas, FaintShadingAlongLongPathsStaysWithinAFewLevelsOfFullAntialiasing) {
    // A long band and line (a month of hourly values) drawn at most a
    // quarter opaque are antialiased with fewer samples than the default:
    // over white no byte moves by more than about a tenth of the colour's
    // contrast from the full antialiasing (asked for as "good", which
    // draws as the default does). Anything more opaque keeps the full
    // antialiasing, byte for byte.
    const double scale = 4;  // pixels per point
    const int w = 1600, h = 800;
    const detail::Frame f = banded_frame();
    std::vector<double> x, lo, hi;
    for (int i = 0; i < 720; ++i) {
        x.push_back(i * 100.0 / 720);
        lo.push_back(40 + 30 * std::sin(i * 0.9) * std::cos(i * 0.013));
        hi.push_back(lo.back() + 5 + 10 * std::fabs(std::sin(i * 0.4)));
    }
    std::vector<double> band_x(x), band_y(hi);
    band_x.insert(band_x.end(), x.rbegin(), x.rend());
    band_y.insert(band_y.end(), lo.rbegin(), lo.rend());
    struct Case {
        double alpha;
        int most;  // levels a byte may move by
        bool moves;  // whether any does
    };
    for (const Case& c : {Case{0.2, 26, true}, Case{0.25, 32, true}, Case{0.26, 0, false}, Case{1, 0, false}}) {
        std::vector<unsigned char> pixels[2];
        for (int k = 0; k < 2; ++k) {
            cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t* cr = cairo_create(s);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            cairo_set_antialias(cr, k == 0 ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_GOOD);
            cairo_scale(cr, scale, scale);
            {
                detail::Canvas canvas(cr, 400, 200);
                canvas.fill(f, band_x, band_y, {0.1, 0.4, 0.7, c.alpha});
                canvas.polyline(f, x, hi, {0.8, 0.3, 0.1, c.alpha}, 1.5, "-");
            }
            cairo_destroy(cr);
            cairo_surface_flush(s);
            const unsigned char* p = cairo_image_surface_get_data(s);
            pixels[k].assign(p, p + static_cast<std::size_t>(cairo_image_surface_get_stride(s)) * h);
            cairo_surface_destroy(s);
        }
        int most = 0;
        for (std::size_t i = 0; i < pixels[0].size(); ++i) most = std::max(most, std::abs(pixels[0][i] - pixels[1][i]));
        EXPECT_LE(most, c.most) << "alpha " << c.alpha;
        EXPECT_EQ(most > 0, c.moves) << "alpha " << c.alpha;
    }
}

TEST(PlotCanvas, DashedGridLinesBlendedIntoThePixelsMatchCairo) {
    // Dashed lines along the pixel rows and columns, inside their clip, are
    // blended into the pixels by the area their dashes cover; Cairo strokes
    // the same lines to within its antialiasing steps, and as much ink in
    // all. Lines at the clip's edge are Cairo's own. Every pattern, both
    // directions, off the pixel grid, translucent, over a striped
    // background.
    struct Case {
        const char* ls;
        double lw, scale;
        Rgba color;
    };
    const Case cases[] = {{":", 0.5, 300 / 72.0, {0.5, 0.5, 0.5, 0.6}},
                          {"--", 0.8, 300 / 72.0, {0.1, 0.2, 0.7, 1}},
                          {"-.", 1.3, 100 / 72.0, {0.8, 0.1, 0.1, 0.45}},
                          {":", 0.35, 2.3, {0, 0, 0, 0.9}}};
    const Box clip{10.3, 7.7, 190.6, 131.2};
    std::vector<std::array<std::array<double, 2>, 2>> lines;
    for (int k = 0; k < 6; ++k) {
        const double x = 20.37 + 29.1 * k, y = 15.2 + 21.7 * k;
        lines.push_back(k % 2 ? std::array<std::array<double, 2>, 2>{{{x, clip.y1}, {x, clip.y0}}}
                              : std::array<std::array<double, 2>, 2>{{{x, clip.y0}, {x, clip.y1}}});
        lines.push_back(k % 2 ? std::array<std::array<double, 2>, 2>{{{clip.x1, y}, {clip.x0, y}}}
                              : std::array<std::array<double, 2>, 2>{{{clip.x0, y}, {clip.x1, y}}});
    }
    lines.push_back({{{clip.x0 + 0.05, clip.y0}, {clip.x0 + 0.05, clip.y1}}});  // at the edge: clipped by Cairo
    for (const Case& c : cases) {
        const int w = static_cast<int>(std::ceil(200 * c.scale)), h = static_cast<int>(std::ceil(140 * c.scale));
        cairo_surface_t* surfaces[2];
        for (int k = 0; k < 2; ++k) {
            surfaces[k] = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
            cairo_t* cr = cairo_create(surfaces[k]);
            for (int stripe = 0; stripe < 7; ++stripe) {
                cairo_set_source_rgba(cr, stripe / 6.0, 0.8, 1 - stripe / 6.0, stripe % 2 ? 1.0 : 0.7);
                cairo_rectangle(cr, 0, stripe * h / 7.0, w, h / 7.0);
                cairo_fill(cr);
            }
            cairo_scale(cr, c.scale, c.scale);
            if (k == 0) {
                detail::Canvas canvas(cr, 200, 140);
                canvas.axis_lines(lines, c.color, c.lw, c.ls, clip);
            } else {  // Cairo's own strokes
                cairo_rectangle(cr, clip.x0, clip.y0, clip.width(), clip.height());
                cairo_clip(cr);
                std::vector<double> d = detail::dash_pattern(c.ls, c.lw);
                cairo_set_dash(cr, d.data(), static_cast<int>(d.size()), 0);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
                cairo_set_line_width(cr, c.lw);
                cairo_set_source_rgba(cr, c.color.r, c.color.g, c.color.b, c.color.a);
                for (const auto& l : lines) {
                    cairo_move_to(cr, l[0][0], l[0][1]);
                    cairo_line_to(cr, l[1][0], l[1][1]);
                    cairo_stroke(cr);
                }
            }
            cairo_destroy(cr);
            cairo_surface_flush(surfaces[k]);
        }
        const int stride = cairo_image_surface_get_stride(surfaces[0]);
        const unsigned char* a = cairo_image_surface_get_data(surfaces[0]);
        const unsigned char* b = cairo_image_surface_get_data(surfaces[1]);
        int worst = 0;
        long ink_a = 0, ink_b = 0;  // how far the lines moved the pixels, in all
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 4 * w; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * stride + x;
                worst = std::max(worst, std::abs(a[i] - b[i]));
            }
        cairo_surface_t* plain = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* pc = cairo_create(plain);
        for (int stripe = 0; stripe < 7; ++stripe) {
            cairo_set_source_rgba(pc, stripe / 6.0, 0.8, 1 - stripe / 6.0, stripe % 2 ? 1.0 : 0.7);
            cairo_rectangle(pc, 0, stripe * h / 7.0, w, h / 7.0);
            cairo_fill(pc);
        }
        cairo_destroy(pc);
        cairo_surface_flush(plain);
        const unsigned char* bg = cairo_image_surface_get_data(plain);
        for (std::size_t i = 0; i < static_cast<std::size_t>(stride) * h; ++i) {
            ink_a += std::abs(a[i] - bg[i]);
            ink_b += std::abs(b[i] - bg[i]);
        }
        // Cairo's antialiasing steps by a fifteenth of a pixel across rows
        EXPECT_LE(worst, 255 * c.color.a / 15 + 2) << c.ls << " " << c.lw;
        EXPECT_NEAR(static_cast<double>(ink_a), static_cast<double>(ink_b), 0.01 * ink_b) << c.ls << " " << c.lw;
        EXPECT_GT(ink_b, 0) << c.ls;
        cairo_surface_destroy(plain);
        for (cairo_surface_t* s : surfaces) cairo_surface_destroy(s);
    }
}

TEST(PlotCanvas, PlplotErrorsBecomeExceptionsAndPlplotStaysUsable) {
    zem_test::StyleGuard guard;
    struct Case {
        const char* name;
        void (*trigger)();
    };
    const Case cases[] = {
        {"fatal exit", [] { plexit("simulated fatal error"); }},
        {"aborted call", [] { plvpor(0.5, 0.2, 0.0, 1.0); }},  // invalid viewport limits
    };
    for (const auto& c : cases) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 100);
        cairo_t* cr = cairo_create(s);
        try {
            detail::Canvas canvas(cr, 100, 100);
            canvas.plplot();
            c.trigger();
            ADD_FAILURE() << c.name << ": PLplot returned";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("PLplot: ", 0), 0u) << e.what();
        }
        cairo_destroy(cr);
        cairo_surface_destroy(s);
    }
    // the next figure draws normally
    const fs::path dir = zem_test::scratch("plplot_after_error");
    Figure fig;
    simple_plot(fig);
    EXPECT_NO_THROW(fig.save((dir / "after.png").string()));
    EXPECT_TRUE(fs::exists(dir / "after.png"));
}

// One of several kinds of figure, for drawing side by side: long dated
// lines (drawn in bands), dashed lines, bands and math text; coloured
// scatter markers with a colour bar; a polar frame and filled contours
// (both through PLplot); markers on a line with texts and a "best" legend.
void figure_of_kind(int kind, Figure& fig) {
    Axes& ax = fig.axes();
    switch (kind) {
        case 0: {
            const zem_test::HourlySeries h = zem_test::hourly_month(3);
            ax.fill_between(h.t, h.lo, h.hi, {.color = "gray", .alpha = 0.3, .label = "range"});
            ax.plot(h.t, h.obs, {.color = "black", .label = "obs"});
            ax.plot(h.t, h.mod_a, {.linestyle = "--", .label = "model A"});
            ax.plot(h.t, h.mod_b, {.linestyle = ":", .label = "model B"});
            ax.set_ylabel("O$_3$ [$\\mu$g m$^{-3}$]");
            ax.legend({.loc = "upper right", .ncol = 2});
            ax.grid(true, {.which = "major", .linestyle = "--"});
            break;
        }
        case 1: {
            std::vector<double> x, y, v;
            for (int i = 0; i < 4000; ++i) {
                x.push_back(std::sin(i * 0.37) * 10 + i * 0.001);
                y.push_back(std::cos(i * 0.11) * 8 + std::sin(i * 0.5));
                v.push_back(i % 97);
            }
            const Mappable m = ax.scatter(x, y, {.sizes = {20}, .values = v, .alpha = 0.6, .edgecolor = "none"});
            ax.colorbar(m, {.label = "density"});
            break;
        }
        case 2: {
            ax.set_polar({.thetamin = 0, .thetamax = 90});
            std::vector<double> t, r;
            for (int i = 0; i <= 60; ++i) {
                t.push_back(i * M_PI / 120);
                r.push_back(1 + 0.3 * std::sin(i * 0.3));
            }
            ax.plot(t, r, {.color = "red", .linestyle = "--", .marker = "o", .markersize = 4});
            ax.set_ylim(0, 1.5);
            break;
        }
        case 3: {
            std::vector<double> x, y, z;
            for (int i = 0; i < 40; ++i) x.push_back(i * 0.25);
            for (int j = 0; j < 30; ++j) y.push_back(j * 0.2);
            for (double b : y)
                for (double a : x) z.push_back(std::sin(a) * std::cos(b * 1.3));
            const Mappable m = ax.contourf(x, y, z, {.levels = {-1, -0.6, -0.2, 0.2, 0.6, 1}});
            ax.colorbar(m);
            ax.set_title("filled contours");
            break;
        }
        default: {
            std::vector<double> x, y;
            for (int i = 0; i < 50; ++i) {
                x.push_back(i);
                y.push_back(std::sqrt(i) * 3 - (i % 7));
            }
            ax.plot(x, y, {.marker = "s", .markersize = 5, .label = "steps"});
            ax.text(10, 15, "a note", {.fontsize = 14});
            fig.suptitle("Markers, text and a legend\nplaced best");
            ax.legend({.loc = "best"});
            break;
        }
    }
}

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a figure's layout decided: axes places, limits, ticks and legend
// placement.
std::string layout_summary(Figure& fig) {
    std::string out;
    for (const AxesRecord& a : fig.record().axes) {
        out += fmt::format("{} {} {} {} | {}\n", fmt::join(a.position, " "), a.x.lim.first, a.x.lim.second,
                           a.y.lim.first, a.y.lim.second);
        out += fmt::format("{} | {} | {}\n", fmt::join(a.x.ticklabels, " "), fmt::join(a.y.ticklabels, " "),
                           a.legend ? a.legend->placed : "-");
    }
    return out;
}

TEST(PlotFigure, FiguresDrawnOnSeveralThreadsAtOnceComeOutAsDrawnAlone) {
    // Figures are laid out, drawn and encoded on several threads at once
    // (each figure on one thread), those drawn through PLplot among them:
    // every file holds the bytes of the same figure saved alone, and every
    // layout is the same.
    zem_test::StyleGuard guard;
    const fs::path dir = zem_test::scratch("side_by_side");
    constexpr int kKinds = 5, kThreads = 6, kRounds = 5;
    std::vector<std::string> alone_bytes(kKinds), alone_layout(kKinds);
    for (int k = 0; k < kKinds; ++k) {
        Figure fig({.figsize = std::array<double, 2>{6, 4}});
        figure_of_kind(k, fig);
        const fs::path file = dir / fmt::format("alone_{}.png", k);
        fig.save(file.string(), {.dpi = 100});
        alone_bytes[k] = file_bytes(file);
        alone_layout[k] = layout_summary(fig);
        ASSERT_GT(alone_bytes[k].size(), 1000u) << k;
    }
    for (int k = 1; k < kKinds; ++k) EXPECT_NE(alone_bytes[k], alone_bytes[0]) << k;

    std::vector<std::string> bytes(kThreads * kRounds), layouts(kThreads * kRounds), errors(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                try {
                    for (int r = 0; r < kRounds; ++r) {  // each thread a different kind at a time
                        const int k = (t + r) % kKinds;
                        Figure fig({.figsize = std::array<double, 2>{6, 4}});
                        figure_of_kind(k, fig);
                        const fs::path file = dir / fmt::format("thread_{}_{}.png", t, r);
                        fig.save(file.string(), {.dpi = 100});
                        bytes[t * kRounds + r] = file_bytes(file);
                        layouts[t * kRounds + r] = layout_summary(fig);
                    }
                } catch (const std::exception& e) {
                    errors[t] = e.what();
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "") << "thread " << t;
        for (int r = 0; r < kRounds; ++r) {
            const int k = (t + r) % kKinds;
            EXPECT_TRUE(bytes[t * kRounds + r] == alone_bytes[k]) << "thread " << t << ", figure kind " << k;
            EXPECT_EQ(layouts[t * kRounds + r], alone_layout[k]) << "thread " << t << ", figure kind " << k;
        }
    }
}

TEST(PlotFigure, CloseObserverSeesEveryClosedFigure) {
    const fs::path dir = zem_test::scratch("close_observer");
    std::vector<FigureRecord> closed;
    testing::set_close_observer([&](const FigureRecord& r) { closed.push_back(r); });
    {
        Figure saved;
        simple_plot(saved);
        saved.axes().set_title("first");
        saved.save((dir / "first.png").string());
        Figure unsaved;
        unsaved.axes().set_title("second");
    }  // closed in reverse order of making
    {
        testing::set_close_observer([](const FigureRecord&) { throw std::runtime_error("observer failed"); });
        Figure throwing;  // closing still succeeds
    }
    testing::set_close_observer({});
    { Figure unobserved; }
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].axes[0].title, "second");
    EXPECT_TRUE(closed[0].files.empty());
    EXPECT_EQ(closed[1].axes[0].title, "first");
    ASSERT_EQ(closed[1].files.size(), 1u);
    EXPECT_EQ(closed[1].files[0].path, (dir / "first.png").string());
}

}  // namespace
}  // namespace zem::plot
