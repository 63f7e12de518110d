// Figures: panels, titles, saving in each format and the record.
#include "zem/plot/figure.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

const char* const kFormats[] = {"eps", "jpg", "pdf", "png", "svg"};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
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
            const uint32_t p = row[x];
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
            o += ch;
        }
    }
    return out;
}

void png_write_to_string(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_nothing(png_structp) {}
[[noreturn]] void png_fail(png_structp, png_const_charp msg) { throw RuntimeError(fmt::format("PNG: {}", msg)); }
void png_warn(png_structp, png_const_charp) {}

std::string encode_png(cairo_surface_t* s, double dpi, bool alpha) {
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    std::vector<unsigned char> pixels = unpremultiply(s, alpha);
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
    png_infop info = png_create_info_struct(png);
    try {
        png_set_write_fn(png, &out, png_write_to_string, png_flush_nothing);
        // Charts are mostly flat colour: the "up" filter alone at a low
        // level compresses them about as well as trying two filters per row
        // at level 3, in half the time.
        png_set_compression_level(png, 2);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
        png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        const auto ppm = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
        png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
        png_write_info(png, info);
        const std::size_t row = static_cast<std::size_t>(w) * (alpha ? 4 : 3);
        for (int y = 0; y < h; ++y) png_write_row(png, pixels.data() + row * y);
        png_write_end(png, info);
    } catch (...) {
        png_destroy_write_struct(&png, &info);
        throw;
    }
    png_destroy_write_struct(&png, &info);
    return out;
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

void write_file(const std::string& path, const std::string& bytes) {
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

    std::lock_guard lock(detail::draw_lock());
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
    {
        CairoSurface cs;
        if (raster) cs.s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, wpx, hpx);
        else if (format == "pdf") cs.s = cairo_pdf_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
        else if (format == "svg") cs.s = cairo_svg_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
        else {
            cs.s = cairo_ps_surface_create_for_stream(append_bytes, &bytes, area.width(), area.height());
            cairo_ps_surface_set_eps(cs.s, 1);
        }
        check_cairo(cairo_surface_status(cs.s));
        cs.cr = cairo_create(cs.s);
        // background
        Rgba bg = s_->facecolor;
        if (format == "jpg") bg.a = 1;
        cairo_set_source_rgba(cs.cr, bg.r, bg.g, bg.b, bg.a);
        cairo_paint(cs.cr);
        cairo_scale(cs.cr, scale, scale);
        cairo_translate(cs.cr, -area.x0, -area.y0);
        detail::render_figure(*s_, L, cs.cr, L.width, L.height);
        check_cairo(cairo_status(cs.cr));
        if (raster) {
            bytes = format == "png" ? encode_png(cs.s, dpi, bg.a < 1) : encode_jpeg(cs.s, dpi);
        } else {
            cairo_destroy(cs.cr);
            cs.cr = nullptr;
            cairo_surface_finish(cs.s);
            check_cairo(cairo_surface_status(cs.s));
        }
    }
    write_file(file, bytes);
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
    std::lock_guard lock(detail::draw_lock());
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
