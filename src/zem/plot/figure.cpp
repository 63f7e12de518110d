// Figures: panels, titles, saving in each format (the raster formats encoded
// by png_encoder.cpp and jpeg_encoder.cpp) and the record.
#include "zem/plot/figure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fmt/format.h>

#include "zem/base/atomic_file.hpp"
#include "zem/base/errors.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/image_encoders_internal.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

// The largest side of a raster image (PNG, JPEG) in pixels: the most the
// drawing surfaces take. A larger image is refused before it is drawn.
constexpr double kMaxImageSide = 32767;

// The formats save accepts. A new entry also needs its own branch in Figure::save, where whatever
// is not png, jpg, pdf or svg is written as PostScript, and a place in the error text there.
const char* const kFormats[] = {"eps", "jpg", "pdf", "png", "svg"};

// Stream callback for Cairo: closure is the std::string that collects the output, and it must live
// until the surface is finished or destroyed.
cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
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
    // Each round copies the text up to and including the word "surface", then the digits after it,
    // either renumbered or as they were.
    for (std::size_t at; (at = svg.find(kName, pos)) != std::string_view::npos;) {
        const std::size_t digits = at + kName.size();
        std::size_t end = digits;
        while (end < svg.size() && svg[end] >= '0' && svg[end] <= '9') ++end;
        // Only a name with digits directly after a quote or '#' counts, as in "surface12" or
        // #surface12. The word in other places is copied unchanged.
        const bool named = end > digits && at > 0 && (svg[at - 1] == '"' || svg[at - 1] == '#');
        out.append(svg.substr(pos, digits - pos));
        if (named) {
            // The serials are kept as views into svg, which isn't changed while the new text is
            // built.
            const std::string_view serial = svg.substr(digits, end - digits);
            auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == serial; });
            // New numbers start at 1 in order of first appearance: surface17, surface12, surface17
            // become surface1, surface2, surface1, so references still meet their groups.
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
    // The leading newline ties the match to the start of a line.
    static constexpr std::string_view kLine = "\n%%CreationDate:";
    const std::size_t at = ps.find(kLine);
    if (at == std::string_view::npos) return std::string(ps);
    // The search starts behind the matched newline. The cut takes that newline and leaves the one
    // ending the comment, so the lines before and after stay separate. If no newline follows, the
    // rest of the text is dropped.
    const std::size_t end = ps.find('\n', at + 1);
    std::string out(ps.substr(0, at));
    if (end != std::string_view::npos) out.append(ps.substr(end));
    return out;
}

// A path without a directory part skips the check. The error_code overload keeps is_directory from
// throwing, so a directory that can't be examined is reported as missing too.
void write_file(const std::string& path, std::string_view bytes) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        throw FileNotFoundError(fmt::format("No such file or directory: {}", py_repr(path)));
    }
    write_file_atomically(path, bytes);
}

// Owns a surface and its context and releases the context first. Null members are skipped, so an
// exception thrown before both exist is handled, and so is a context that save has already
// destroyed and set to null.
struct CairoSurface {
    cairo_surface_t* s = nullptr;
    cairo_t* cr = nullptr;
    ~CairoSurface() {
        if (cr) cairo_destroy(cr);
        if (s) cairo_surface_destroy(s);
    }
};

// Cairo objects keep their first error and turn later calls into no-ops, so one check after a run
// of calls is enough.
void check_cairo(cairo_status_t st) {
    if (st != CAIRO_STATUS_SUCCESS) throw RuntimeError(fmt::format("cairo: {}", cairo_status_to_string(st)));
}

}  // namespace

// Explicit arguments win over the style settings. The panels are created last, row by row, and
// axes(row, col) depends on that order.
Figure::Figure(const figure_args& args) : s_(std::make_unique<State>()) {
    std::array<double, 2> size;
    if (args.figsize) {
        size = *args.figsize;
    } else {
        Value v = style_param("figure.figsize");
        size = {v[0].get<double>(), v[1].get<double>()};
    }
    // Written as negated comparisons so that NaN is refused along with zero and negative sizes;
    // infinity needs the isfinite tests.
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
// The mutex guards observer, which can be replaced on one thread while a figure is being closed on
// another.
struct CloseObserver {
    std::mutex mutex;
    std::function<void(const FigureRecord&)> observer;
};
CloseObserver& close_observer() {
    static CloseObserver o;
    return o;
}
}  // namespace

// Built from kFormats on the first call, in the same order; callers share the one list.
const std::vector<std::string>& save_formats() {
    static const std::vector<std::string> formats(std::begin(kFormats), std::end(kFormats));
    return formats;
}

// The comparison is exact, so "PNG" is not a format here. Figure::save lowers a file extension
// before asking but passes an explicit format on as given.
bool is_save_format(std::string_view format) {
    for (const char* f : kFormats) {
        if (format == f) return true;
    }
    return false;
}

namespace testing {
// An empty function turns the observing off, as the destructor tests for it.
void set_close_observer(std::function<void(const FigureRecord&)> observer) {
    CloseObserver& o = close_observer();
    std::lock_guard lock(o.mutex);
    o.observer = std::move(observer);
}
}  // namespace testing

// The observer is copied under the lock and called after its release, so it may itself set another
// observer or close another figure without a deadlock.
Figure::~Figure() {
    std::function<void(const FigureRecord&)> observer;
    {
        CloseObserver& o = close_observer();
        std::lock_guard lock(o.mutex);
        observer = o.observer;
    }
    // Leaves before record(), which would lay out the whole figure for nobody.
    if (!observer) return;
    // A destructor must not let an exception out, as that would end the program. record() is
    // inside the try as well, since the layout can fail too.
    try {
        observer(record());
    } catch (const std::exception&) {
        // closing goes on whatever the observer does
    }
}

// Panels count from 0, row by row from the first row.
Axes& Figure::axes(int index) {
    if (index < 0 || index >= naxes())
        throw ValueError(fmt::format("panel index {} is out of range (the figure has {})", index, naxes()));
    return *s_->axes[static_cast<std::size_t>(index)];
}

// In a 2 x 3 grid, (1, 2) is index 1 * 3 + 2 = 5. Row and column are checked separately because
// (0, 3) would otherwise pass as index 3, which is panel (1, 0).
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

// The calls are made for their checks only and their results dropped. They come before the
// assignments, so a refused option leaves the earlier title in place.
void Figure::suptitle(const std::string& s, const title_args& args) {
    if (!args.fontsize.is_null()) font_size_points(args.fontsize);
    if (!args.color.empty()) parse_color(args.color);
    if (!args.family.empty()) require_font_family(args.family);
    s_->suptitle = s;
    s_->suptitle_opts = args;
}

// args is taken by value because its coords are overwritten: text added through the figure is
// placed in figure coordinates whatever the caller set.
void Figure::text(double x, double y, const std::string& s, text_args args) {
    args.coords = Coords::Figure;
    s_->texts.push_back(std::make_unique<detail::TextArtist>(x, y, s, args));
}

// Settles format, resolution and area first, then draws to memory, and writes the file only when
// the bytes are complete. A failure before that leaves an existing file alone.
void Figure::save(const std::string& path, const save_args& args) {
    std::string file = path;
    std::string format = args.format;
    if (format.empty()) {
        // Without an explicit format the extension decides: "out/plot" is saved as PNG under
        // "out/plot.png", while "plot.SVG" means svg and keeps its name. With an explicit format
        // the path is used as it stands.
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
    // The resolution comes from the argument, else from savefig.dpi when that is a number, else
    // from the figure.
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
    // The tight area is the box of the drawn content, widened on each side by the padding, which
    // is converted from inches to points: 0.1 inch is 7.2 points. It need not start at 0, which
    // the translation below makes up for.
    if (args.bbox_tight) {
        const double pad = args.pad_inches.value_or(style_number("savefig.pad_inches")) * 72;
        area = L.content;
        area = {area.x0 - pad, area.y0 - pad, area.x1 + pad, area.y1 + pad};
    }
    const bool raster = format == "png" || format == "jpg";
    // The layout is in points, 72 to the inch, so 144 dpi gives 2 pixels a point. Vector formats
    // stay in points and take no scale from dpi.
    const double scale = raster ? dpi / 72.0 : 1.0;
    // The size in pixels is checked as a real number: a cast of a size
    // beyond the int range wraps to some small size, which the drawing at
    // the full scale then fills strip by strip without end.
    const double wide = std::round(area.width() * scale), high = std::round(area.height() * scale);
    // A NaN size makes both comparisons false and so counts as not fitting. Vector formats have no
    // such limit, hence the extra test on raster below.
    const bool fits = wide <= kMaxImageSide && high <= kMaxImageSide;
    if (raster && !fits) {
        throw ValueError(fmt::format("image of {:.0f} x {:.0f} pixels is too large (at most {:.0f} pixels a side; "
                                     "{:g} dpi)",
                                     wide, high, kMaxImageSide, dpi));
    }
    // A very small area can round to 0 pixels; a raster image gets at least one each way.
    const int wpx = fits ? std::max(1, static_cast<int>(wide)) : 1;  // read for raster images only
    const int hpx = fits ? std::max(1, static_cast<int>(high)) : 1;

    std::string bytes;
    // Only a view of the finished file. What it points into, bytes or the leased scratch memory,
    // is therefore declared outside the block below and lives until write_file.
    std::string_view encoded;
    const detail::ScratchLease lease;  // trimmed when given back
    detail::RasterScratch& scratch = *lease;
    {
        // Declared after bytes and the lease, so it is destroyed before them, also when an
        // exception passes: Cairo may still write to the stream or use the pixels until then.
        CairoSurface cs;
        if (raster) {
            // Bytes per row as Cairo wants them; it answers -1 for a width it can't take.
            const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, wpx);
            if (stride <= 0) throw ValueError(fmt::format("image of {} x {} pixels is too large", wpx, hpx));
            scratch.pixels.resize_discarding(static_cast<std::size_t>(stride) * static_cast<std::size_t>(hpx));
            // Cairo draws straight into this memory without copying it, so scratch.pixels must not
            // be resized while the surface exists.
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
            // Has to come before the first drawing on the page.
            cairo_ps_surface_set_eps(cs.s, 1);
        }
        // Cairo's create functions return an object in an error state instead of null, so the
        // status is the thing to test.
        check_cairo(cairo_surface_status(cs.s));
        cs.cr = cairo_create(cs.s);
        // background, replacing whatever the reused pixels held
        Rgba bg = s_->facecolor;
        // JPEG has no opacity. The colour components are kept as they are and only the alpha is
        // raised.
        if (format == "jpg") bg.a = 1;
        if (raster) {
            // The pixel Cairo's paint would store, set straight (several
            // times faster than painting a figure-sized surface), in parts
            // side by side.
            cairo_surface_flush(cs.s);
            // Writing to the pixels directly needs the flush before and the mark_dirty after, so
            // that Cairo neither holds back drawing nor relies on old contents.
            auto* px = reinterpret_cast<uint32_t*>(scratch.pixels.data());
            // About one part for each 2^20 pixels, from 1 to 8: 3000 x 2000 pixels make 5 parts.
            const std::size_t n = scratch.pixels.size() / 4, parts = std::clamp<std::size_t>(n >> 20, 1, 8);
            const uint32_t value = detail::premultiplied_pixel(bg);
            // Each part ends where the next begins, so no pixel is missed or written twice, even
            // if n doesn't divide evenly. With 3,000,000 pixels there are two parts, meeting at
            // 1,500,000.
            pool::share_out(parts, 4, [&](std::size_t k) { std::fill(px + n * k / parts, px + n * (k + 1) / parts, value); });
            cairo_surface_mark_dirty(cs.s);
        } else {
            // The source operator stores the background with its own opacity instead of blending
            // it. It must be set back to over, or later drawing would replace what lies beneath
            // it.
            cairo_set_source_rgba(cs.cr, bg.r, bg.g, bg.b, bg.a);
            cairo_set_operator(cs.cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cs.cr);
            cairo_set_operator(cs.cr, CAIRO_OPERATOR_OVER);
        }
        // Scale first, then translate: the shift is then counted in points, and the corner
        // (area.x0, area.y0) lands on the origin of the image.
        cairo_scale(cs.cr, scale, scale);
        cairo_translate(cs.cr, -area.x0, -area.y0);
        detail::render_figure(*s_, L, cs.cr, L.width, L.height);
        // Catches an error from any drawing call since the context was made, before the result is
        // encoded.
        check_cairo(cairo_status(cs.cr));
        if (raster) {
            if (format == "png") {
                // The third argument tells the encoder whether the background is see-through.
                encoded = detail::encode_png(cs.s, dpi, bg.a < 1, scratch);
            } else {
                // The returned bytes are stored in the outer string first, since encoded is only a
                // view.
                bytes = detail::encode_jpeg(cs.s, dpi);
                encoded = bytes;
            }
        } else {
            // Vector output is complete only after the surface is finished, so bytes must not be
            // read before that. The context goes first and is set to null so that the destructor
            // of cs doesn't destroy it again. The status check then reports errors from the final
            // writing.
            cairo_destroy(cs.cr);
            cs.cr = nullptr;
            cairo_surface_finish(cs.s);
            check_cairo(cairo_surface_status(cs.s));
            // Works on the whole document, to give the same bytes for the same figure; for PDF the
            // date was already cleared when the surface was made.
            if (format == "svg") bytes = renumber_svg_surfaces(bytes);
            else if (format == "eps") bytes = without_creation_date(bytes);
            encoded = bytes;
        }
    }
    // Comes before the record is added, so a failed write leaves no entry in files.
    write_file(file, encoded);
    FileRecord fr;
    fr.path = file;
    fr.format = format;
    // Vector files are recorded with dpi 0, and their width_px and height_px hold the size in
    // points, rounded.
    fr.dpi = raster ? dpi : 0;
    fr.width_px = raster ? wpx : static_cast<int>(std::lround(area.width()));
    fr.height_px = raster ? hpx : static_cast<int>(std::lround(area.height()));
    fr.tight = args.bbox_tight;
    s_->files.push_back(fr);
}

// Lays the figure out afresh and reads limits, ticks and boxes from that layout, so the record
// shows the figure's present state and needs no earlier save.
FigureRecord Figure::record() {
    detail::FigureLayout L = detail::layout_figure(*s_);
    // a box of device points in figure fractions, y growing upwards
    auto fractions = [&](const Box& b) {
        // Device y grows downwards, so the lower edge comes from y1: with a height of 400, a box
        // from y 100 to 200 gives 0.5 at the bottom and 0.75 at the top.
        return std::array<double, 4>{b.x0 / L.width, 1 - b.y1 / L.height, b.x1 / L.width, 1 - b.y0 / L.height};
    };
    FigureRecord r;
    r.width_in = s_->width_in;
    r.height_in = s_->height_in;
    r.dpi = s_->dpi;
    r.suptitle = s_->suptitle;
    // An unset font size is reported as the style's size; otherwise the given size is converted to
    // points.
    if (L.suptitle) r.suptitle_props = {{"fontsize", s_->suptitle_opts.fontsize.is_null()
                                                         ? style_font_size("figure.titlesize")
                                                         : font_size_points(s_->suptitle_opts.fontsize)}};
    for (const auto& t : s_->texts) r.texts.push_back(t->record());
    for (std::size_t i = 0; i < s_->axes.size(); ++i) {
        const Axes::State& s = AxesAccess::state(*s_->axes[i]);
        // The layout lists its panels in the same order as the figure, so one index serves both.
        const detail::AxesLayout& al = L.axes[i];
        AxesRecord ar;
        const Box& b = al.frame.box;
        // Left, bottom, width and height, unlike the boxes made by fractions, which hold two
        // opposite corners.
        ar.position = {b.x0 / L.width, 1 - b.y1 / L.height, b.width() / L.width, b.height() / L.height};
        ar.title = s.title;
        // The text is recorded in any case, its properties only when the layout has a title.
        if (al.title) {
            ar.title_props = {{"fontsize", s.title_opts.fontsize.is_null() ? style_font_size("axes.titlesize")
                                                                            : font_size_points(s.title_opts.fontsize)},
                              {"pad", s.title_opts.pad.value_or(style_number("axes.titlepad"))},
                              {"loc", s.title_opts.loc},
                              {"alpha", s.title_opts.alpha}};
        }
        ar.aspect = s.aspect;
        // The same steps for both axes; each reference picks the x or the y member, so the two
        // records can't drift apart.
        for (bool x_axis : {true, false}) {
            const detail::AxisState& ax = x_axis ? s.x : s.y;
            const detail::AxisLayout& lay = x_axis ? al.x : al.y;
            const detail::AxisMap& m = x_axis ? al.frame.x : al.frame.y;
            AxisRecord& rec = x_axis ? ar.x : ar.y;
            // A date axis is reported as "date" whatever its scale. In a polar panel the next line
            // overrides both: x is the angle and y the radius.
            rec.scale = ax.date ? "date" : ax.scale;
            if (s.polar) rec.scale = x_axis ? "theta" : "radius";
            // The limits come from the axis map used for drawing, in drawing order, so a map from
            // 10 to 0 is reported as inverted.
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
            // labels and label_pos run in parallel: each label's box is worked out at its own
            // position. This i hides the panel index of the outer loop.
            for (std::size_t i = 0; i < lay.labels.size(); ++i)
                rec.ticklabel_boxes.push_back(fractions(lay.labels[i].box_at(lay.label_pos[i][0], lay.label_pos[i][1])));
            const detail::TickStyle ts = detail::tick_style(ax, x_axis, false);
            rec.grid = Value::object();
            // A grid that is off leaves its key out, so an axis without grids records an empty
            // object. Colour and opacity are stored apart, hence the opaque copy for the hex text.
            for (bool minor : {false, true}) {
                auto g = detail::grid_style(ax, minor, s.polar.has_value());
                if (!g) continue;
                rec.grid[minor ? "minor" : "major"] = {{"color", to_hex(g->color.with_alpha(1))},
                                                        {"alpha", g->color.a},
                                                        {"linestyle", g->linestyle},
                                                        {"linewidth", g->linewidth}};
            }
            // Set after the label's font size, whose assignment replaces the whole of label_props
            // and would wipe out these three. They are recorded even for an axis without a label.
            rec.label_props["ticklabelsize"] = ts.labelsize;
            rec.label_props["tickpad"] = ts.pad;
            rec.label_props["tickrotation"] = ts.rotation;
        }
        if (s.polar) {
            const detail::PolarGeometry& g = al.frame.polar;
            Value spokes = Value::array(), arcs = Value::array();
            // Spokes and arcs are listed only when the major grid of their axis is on, at the
            // major ticks.
            if (detail::grid_style(s.x, false, true))
                for (double t : al.x.ticks.major) spokes.push_back(t);
            if (detail::grid_style(s.y, false, true))
                for (double r : al.y.ticks.major)
                    if (std::fabs(r - g.r0) > 1e-9 * std::fabs(g.r1 - g.r0)) arcs.push_back(r);
            // rlabels is "angle" for a full circle, allowing for rounding, or when a label
            // position was set. A half circle without one gives "edge".
            ar.polar = {{"thetamin", s.polar->thetamin},
                        {"thetamax", s.polar->thetamax},
                        {"spokes", spokes},
                        {"arcs", arcs},
                        {"rlabels", g.t1 - g.t0 >= 2 * M_PI - 1e-9 || s.polar->rlabel_position ? "angle" : "edge"}};
        }
        for (const auto& a : s.artists) {
            ar.artists.push_back(a->record());
            // A reference into the last element of ar.artists; it is good until the next
            // push_back, which comes only with the next artist.
            Value& props = ar.artists.back().props;
            // An empty extent records no box, so a missing "box" means there was nothing to
            // measure, not a box of size zero.
            if (const Box e = a->extent(al.frame); !e.empty()) {
                const auto b = fractions(e);
                props["box"] = Value::array({b[0], b[1], b[2], b[3]});
            }
            // Recorded only when above zero; a missing key stands for none.
            if (const std::size_t off = a->off_log_axis(al.frame); off > 0) props["off_log_axis"] = off;
            if (const auto m = a->marker_boxes(al.frame); !m.empty()) {
                Value boxes = Value::array();
                for (const Box& e : m) {
                    const auto b = fractions(e);
                    boxes.push_back(Value::array({b[0], b[1], b[2], b[3]}));
                }
                props["marker_boxes"] = boxes;
            }
        }
        for (const auto& cbl : al.colorbars) {
            const Colorbar::State& cs = *cbl.cb;
            ArtistRecord cr{"colorbar", cs.label, 0, Value::object()};
            cr.props["orientation"] = cs.a.orientation;
            cr.props["label"] = cs.label;
            cr.props["ticks"] = cbl.ticks;
            cr.props["ticklabels"] = cbl.ticktexts;
            cr.props["minor_ticks"] = cbl.minor;
            // The two end flags make one word: both, only the low end "min", only the high end
            // "max", neither.
            cr.props["extend"] = cbl.ext_lo ? (cbl.ext_hi ? "both" : "min") : (cbl.ext_hi ? "max" : "neither");
            cr.props["cmap"] = cs.m.cmap->name();
            cr.props["norm"] = cs.m.norm->kind();
            cr.props["vmin"] = cs.m.norm->vmin();
            cr.props["vmax"] = cs.m.norm->vmax();
            ar.colorbars.push_back(std::move(cr));
        }
        // Options left unset are recorded with the style's values, so the record tells what is in
        // force and not just what the caller gave.
        if (s.legend) {
            LegendRecord lr;
            const legend_args& la = *s.legend;
            lr.loc = la.loc.empty() ? style_text("legend.loc") : la.loc;
            lr.ncol = la.ncol;
            lr.frameon = la.frameon.value_or(style_bool("legend.frameon"));
            lr.fontsize = la.fontsize.is_null() ? style_font_size("legend.fontsize") : font_size_points(la.fontsize);
            // Without a laid-out legend the labels and handles stay empty, though the options
            // above are still recorded.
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
    // One entry for each successful save, in the order of saving.
    r.files = s_->files;
    return r;
}

}  // namespace zem::plot
