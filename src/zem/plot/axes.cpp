// The Axes interface: what is asked of a panel is recorded in its state;
// limits, ticks and layout are settled when the figure is laid out.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/internal.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

// Shared by the line, band, scatter and bar calls, which run it before they build anything, so a
// mismatch leaves the axes as they were. The third argument only names the second array in the
// message: "y1" and "y2" for bands, "height" for bars.
void check_lengths(std::size_t nx, std::size_t ny, const char* what = "y") {
    if (nx != ny)
        throw ValueError(fmt::format("x and {} must have same first dimension, but have shapes ({},) and ({},)", what,
                                     nx, ny));
}

// Dates become plain day numbers here, so the artists need only one numeric form of x. Callers
// must pass date = true along with the result, since the numbers alone no longer show that they
// were dates.
std::vector<double> to_days(std::span<const Timestamp> t) {
    std::vector<double> out;
    out.reserve(t.size());
    for (const auto& v : t) out.push_back(date_to_num(v));
    return out;
}

// The next colour of a cycle; the counter moves on only when the item is
// made (see Cycled), so a refused call does not use up a colour.
std::string cycle_color(int counter) {
    // The style is read on each call, so a changed cycle applies from the next item on. The
    // counter grows without bound and wraps here: with a cycle of ten colours, counter 12 gives
    // entry 2.
    Value cycle = style_param("axes.prop_cycle");
    return cycle[static_cast<std::size_t>(counter) % cycle.size()].get<std::string>();
}

// Splits choosing a colour from using it up. Callers take() a colour, build and store the artist,
// then commit(); if building throws, commit() is not reached and the next item gets the same
// colour. It holds a reference to a counter in the axes state, so it must not outlive that state.
struct Cycled {
    int& counter;
    bool used = false;
    std::string take(const std::string& given) {
        // An explicit colour is parsed only as a check and returned as written. Because used stays
        // false, commit() then leaves the counter alone: an item with its own colour does not
        // shift the colours of later ones.
        if (!given.empty()) {
            parse_color(given);
            return given;
        }
        used = true;
        return cycle_color(counter);
    }
    void commit() {
        if (used) ++counter;
    }
};

// Validates and hands back the text itself, not the parsed colour, so it can sit inside an
// assignment: if parsing throws, the target keeps its old value.
std::string checked_color(const std::string& c) {
    parse_color(c);
    return c;
}

void check_scale(const std::string& scale) {
    if (scale != "linear" && scale != "log")
        throw ValueError(
            fmt::format("{} is not a valid value for scale; supported values are 'linear', 'log'", py_repr(scale)));
}

// An absent limit passes, since it means that this end is not being set.
void check_limit(std::optional<double> v) {
    if (v && !std::isfinite(*v)) throw ValueError("Axis limits cannot be NaN or Inf");
}

// Stores limits in ascending order and keeps the direction apart in inverted. Both ends are
// checked before anything is written, so a refused call changes nothing.
void set_limits(detail::AxisState& ax, std::optional<double> a, std::optional<double> b) {
    check_limit(a);
    check_limit(b);
    // A descending pair is how a caller asks for a reversed axis: (10, 0) is stored as lim_lo = 0,
    // lim_hi = 10 with inverted set.
    if (a && b && *a > *b) {
        ax.lim_lo = *b;
        ax.lim_hi = *a;
        ax.inverted = true;
        return;
    }
    // Giving both ends in ascending order also states a direction, so it undoes an earlier
    // inversion. With just one end given the direction stays as it was.
    if (a && b) ax.inverted = false;
    // Here a is the left or bottom end, which on an inverted axis is the larger number. Setting
    // only left = 8 there moves 8 into b, so it lands in lim_hi and lim_lo is untouched.
    if (ax.inverted) std::swap(a, b);  // an inverted axis keeps its direction
    if (a) ax.lim_lo = a;
    if (b) ax.lim_hi = b;
}

// Lays one set of tick options over another: only the fields present in from are copied, so
// successive tick_params() calls add up, and a field set earlier stays until it is given again.
void merge_ticks(tick_args& into, const tick_args& from) {
    if (from.labelsize) {
        // Called for its check; the points it returns are dropped and the size is stored in the
        // form the caller gave.
        font_size_points(*from.labelsize);
        into.labelsize = from.labelsize;
    }
    if (from.pad) into.pad = from.pad;
    if (from.length) into.length = from.length;
    if (from.width) into.width = from.width;
    if (from.rotation) into.rotation = from.rotation;
    if (from.ha) into.ha = from.ha;
    if (from.direction) {
        if (*from.direction != "in" && *from.direction != "out" && *from.direction != "inout")
            throw ValueError(fmt::format("direction must be 'in', 'out' or 'inout', not {}", py_repr(*from.direction)));
        into.direction = from.direction;
    }
    if (from.labelcolor) into.labelcolor = checked_color(*from.labelcolor);
}

void check_which(const std::string& which) {
    if (which != "major" && which != "minor" && which != "both")
        throw ValueError(fmt::format("which must be 'major', 'minor' or 'both', not {}", py_repr(which)));
}

void check_axis(const std::string& axis) {
    if (axis != "x" && axis != "y" && axis != "both")
        throw ValueError(fmt::format("axis must be 'x', 'y' or 'both', not {}", py_repr(axis)));
}

// Legend positions accepted by legend(), compared as whole strings with case mattering, so "Upper
// Left" is refused. A new position has to be listed here before legend() lets it through.
const char* const kLegendLocs[] = {"best",         "upper right",  "upper left",    "lower left",
                                   "lower right",  "right",        "center left",   "center right",
                                   "lower center", "upper center", "center",        "outside right",
                                   "outside left", "outside upper", "outside lower"};

}  // namespace

// The figure is kept as a plain pointer and is not owned. The state is created at once, so the
// other methods use s_ without testing it.
Axes::Axes(Figure* fig, int row, int col) : figure_(fig), s_(std::make_unique<State>()) {
    s_->row = row;
    s_->col = col;
}

// Defined here rather than in the header because destroying the unique_ptr needs the complete
// State type.
Axes::~Axes() = default;

namespace {
// Common end of the three plot() overloads. x comes in by value so that converted dates can be
// moved on into the artist, and the length check has to come before that move.
void add_line(Axes::State& s, std::vector<double> x, std::span<const double> y, const line_args& args, bool date) {
    check_lengths(x.size(), y.size());
    Cycled cyc{s.line_cycle};
    s.artists.push_back(detail::make_line(std::move(x), {y.begin(), y.end()}, args, cyc.take(args.color), date));
    cyc.commit();
    // One dated item marks the whole x axis as a date axis; plain numbers added later do not clear
    // the flag. It is set last, so a failed call does not change the axis.
    if (date) s.x.date = true;
}

// Bands draw on patch_cycle, which they share with scatter points and bars, while lines have their
// own counter. A first line and a first band therefore both start at the first colour of the
// cycle.
void add_band(Axes::State& s, std::vector<double> x, std::span<const double> y1, std::span<const double> y2,
              const fill_args& args, bool date) {
    check_lengths(x.size(), y1.size(), "y1");
    check_lengths(x.size(), y2.size(), "y2");
    Cycled cyc{s.patch_cycle};
    s.artists.push_back(
        detail::make_band(std::move(x), {y1.begin(), y1.end()}, {y2.begin(), y2.end()}, args, cyc.take(args.color), date));
    cyc.commit();
    if (date) s.x.date = true;
}
}  // namespace

void Axes::plot(std::span<const double> x, std::span<const double> y, const line_args& args) {
    add_line(*s_, {x.begin(), x.end()}, y, args, false);
}

void Axes::plot(std::span<const Timestamp> x, std::span<const double> y, const line_args& args) {
    add_line(*s_, to_days(x), y, args, true);
}

void Axes::plot(std::span<const std::optional<Timestamp>> x, std::span<const double> y, const line_args& args) {
    std::vector<double> days;
    days.reserve(x.size());
    // A missing time becomes NaN instead of being dropped, so x keeps its length and each y stays
    // paired with its own x.
    for (const auto& t : x) days.push_back(t ? date_to_num(*t) : kNaN);
    add_line(*s_, std::move(days), y, args, true);
}

// The default colour is the fixed "C0", not the next one of the cycle, so adding a reference line
// does not change the colours of the data plotted after it. y is the position; xmin and xmax bound
// the extent along the other direction.
void Axes::axhline(double y, const line_args& args, double xmin, double xmax) {
    const std::string color = args.color.empty() ? std::string("C0") : checked_color(args.color);
    s_->artists.push_back(detail::make_span_line(true, y, xmin, xmax, args, color));
}

void Axes::axvline(double x, const line_args& args, double ymin, double ymax) {
    const std::string color = args.color.empty() ? std::string("C0") : checked_color(args.color);
    s_->artists.push_back(detail::make_span_line(false, x, ymin, ymax, args, color));
}

Mappable Axes::scatter(std::span<const double> x, std::span<const double> y, const scatter_args& args) {
    // Copies both spans and moves the copies into the overload below, where all the checks are.
    return scatter(std::vector<double>(x.begin(), x.end()), std::vector<double>(y.begin(), y.end()), args);
}

// Returns the Mappable that colorbar() takes. It is filled only when args.values is given; without
// values it has neither map nor norm, and colorbar() refuses it.
Mappable Axes::scatter(std::vector<double>&& x, std::vector<double>&& y, const scatter_args& args) {
    check_lengths(x.size(), y.size());
    Mappable m;
    if (!args.values.empty()) {
        m.cmap = std::make_shared<Colormap>(args.cmap ? *args.cmap : Colormap::by_name("viridis"));
        if (args.norm) {
            m.norm = args.norm;
        } else {
            // Starting from reversed infinities lets the first finite value set both ends, and NaN
            // or infinite values are left out. Values 2, NaN, 8 give 2 to 8.
            double lo = INFINITY, hi = -INFINITY;
            for (double v : args.values)
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            // An explicit vmin or vmax wins over the data. With no finite value at all, lo and hi
            // are still infinite, so the range falls back to 0 to 1.
            lo = args.vmin.value_or(std::isfinite(lo) ? lo : 0.0);
            hi = args.vmax.value_or(std::isfinite(hi) ? hi : 1.0);
            // Keeps the norm's range from being empty or reversed: if each value is 3, the range
            // becomes 3 to 4.
            if (!(hi > lo)) hi = lo + 1;  // one value: its colour is the map's lowest
            m.norm = linear_norm(lo, hi);
        }
    }
    Cycled cyc{s_->patch_cycle};
    // A single colour is chosen only when neither per-point colours nor values are given.
    // Otherwise the string stays empty, args.color is not looked at, and the cycle does not
    // advance.
    const std::string color = args.colors.empty() && args.values.empty() ? cyc.take(args.color) : std::string();
    s_->artists.push_back(detail::make_scatter(std::move(x), std::move(y), args, color, m));
    cyc.commit();
    return m;
}

namespace {
// Checks the levels and builds the colour mapping for both contour kinds. Filled contours need two
// levels because a band lies between neighbours: three levels bound two bands. A single line needs
// one level.
Mappable contour_mapping(const contour_args& args, bool filled) {
    if (args.levels.size() < (filled ? 2u : 1u))
        throw ValueError(filled ? "filled contours need at least two levels" : "contour lines need a level");
    // Written as a negated comparison so that equal neighbours and NaN are refused along with
    // falling ones.
    for (std::size_t i = 1; i < args.levels.size(); ++i)
        if (!(args.levels[i] > args.levels[i - 1])) throw ValueError("contour levels must be increasing");
    if (args.extend != "neither" && args.extend != "min" && args.extend != "max" && args.extend != "both")
        throw ValueError(fmt::format("extend must be 'neither', 'min', 'max' or 'both', not {}", py_repr(args.extend)));
    Mappable m;
    m.cmap = std::make_shared<Colormap>(args.cmap ? *args.cmap : Colormap::by_name("viridis"));
    // A given norm wins. Filled contours otherwise span the outer levels, so 0, 5, 10 gives a norm
    // from 0 to 10. Line contours without a given norm keep it empty.
    if (args.norm) m.norm = args.norm;
    else if (filled) m.norm = linear_norm(args.levels.front(), args.levels.back());
    m.levels = args.levels;
    m.extend = args.extend;
    return m;
}
}  // namespace

Mappable Axes::contourf(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                        const contour_args& args) {
    // The mapping is made first, so bad levels or a bad extend are refused before the grid data is
    // copied.
    Mappable m = contour_mapping(args, true);
    s_->artists.push_back(detail::make_contours({x.begin(), x.end()}, {y.begin(), y.end()}, {z.begin(), z.end()}, args,
                                                true, m));
    return m;
}

void Axes::contour(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                   const contour_args& args) {
    Mappable m = contour_mapping(args, false);
    checked_color(args.color);
    s_->artists.push_back(detail::make_contours({x.begin(), x.end()}, {y.begin(), y.end()}, {z.begin(), z.end()}, args,
                                                false, m));
}

void Axes::set_polar(const polar_args& args) {
    // A full turn is allowed, such as -180 to 180, while 0 to 400 is refused. The angles are in
    // degrees.
    if (!std::isfinite(args.thetamin) || !std::isfinite(args.thetamax) || !(args.thetamin < args.thetamax) ||
        args.thetamax - args.thetamin > 360)
        throw ValueError("polar frames need thetamin < thetamax, at most 360 degrees apart");
    // Replaces the earlier polar settings as a whole, including a label position from
    // set_rlabel_position(), so that method has to be called after this one.
    s_->polar = args;
    s_->aspect = "equal";
}

void Axes::set_thetagrids(std::vector<double> degrees, std::vector<std::string> labels) {
    if (!labels.empty() && labels.size() != degrees.size())
        throw ValueError(fmt::format("{} labels for {} angles", labels.size(), degrees.size()));
    // Labels are made from the degrees before the angles are converted, so 45 is labelled "45°"
    // while its tick is stored as about 0.785 radians.
    if (labels.empty())
        for (double d : degrees) labels.push_back(fmt::format("{:g}°", d));
    std::vector<double> rad;
    for (double d : degrees) rad.push_back(d * M_PI / 180);
    s_->x.fixed_ticks = std::move(rad);
    s_->x.fixed_labels = std::move(labels);
}

void Axes::set_rlabel_position(double degrees) {
    // The position lives inside the polar settings, which exist only once set_polar() has been
    // called.
    if (!s_->polar) throw ValueError("set_rlabel_position needs a polar frame");
    s_->polar->rlabel_position = degrees;
}

void Axes::set_map(const map_args& args) {
    if (args.extent) {
        // The order is lon0, lon1, lat0, lat1. Only latitudes have a fixed range; longitudes need
        // just be finite and ascending. Everything is checked before the first limit is set, and
        // the ascending pairs also clear an earlier inversion of either axis.
        const auto& e = *args.extent;
        for (double v : e)
            if (!std::isfinite(v)) throw ValueError("map extent values must be finite");
        if (!(e[0] < e[1]) || !(e[2] < e[3]) || e[2] < -90 || e[3] > 90)
            throw ValueError("map extent must be lon0 < lon1, lat0 < lat1 within -90..90");
        set_xlim(e[0], e[1]);
        set_ylim(e[2], e[3]);
    }
    s_->map = true;
    s_->aspect = "equal";
    s_->x.degrees = "lon";
    s_->y.degrees = "lat";
    // Tick marks are removed by setting their length to 0 in the overrides, so a later
    // tick_params() with a length brings them back. Calling set_map() after gridlines() hides the
    // labels again.
    for (detail::AxisState* ax : {&s_->x, &s_->y}) {
        ax->labels_hidden = true;  // until gridlines() asks for labels
        ax->major_over.length = 0.0;
        ax->minor_over.length = 0.0;
    }
}

void Axes::coastlines(const line_args& args) { coastlines(args, false); }

void Axes::coastlines(const line_args& args, bool lakes) {
    if (!args.color.empty()) checked_color(args.color);
    // The first argument tells the two kinds of map line apart: false for coastlines, true for
    // borders.
    s_->artists.push_back(detail::make_map_lines(false, args, lakes));
}

void Axes::borders(const line_args& args) {
    if (!args.color.empty()) checked_color(args.color);
    s_->artists.push_back(detail::make_map_lines(true, args));
}

void Axes::gridlines(const gridlines_args& args) {
    // Goes through grid(), which checks colour and line style before the lines below change the
    // drawing order and the labels.
    grid(true, {.which = "major", .color = args.color, .linestyle = args.linestyle, .linewidth = args.linewidth,
                .alpha = args.alpha});
    s_->axisbelow = false;  // grid lines over the map
    s_->x.labels_hidden = !args.draw_labels;
    s_->y.labels_hidden = !args.draw_labels;
}

// Adds a bar and returns a reference to it for further settings. Each bar is held through its own
// unique_ptr, so the reference stays valid when more bars are added, but it must not be used after
// the axes are gone.
Colorbar& Axes::colorbar(const Mappable& m, const colorbar_args& args) {
    if (!m.cmap || !m.norm) throw ValueError("a colour bar needs an item coloured through a colour map and a norm");
    if (args.orientation != "vertical" && args.orientation != "horizontal")
        throw ValueError(fmt::format("orientation must be 'vertical' or 'horizontal', not {}", py_repr(args.orientation)));
    // An empty extend is let through as "not given"; any other text must be one of the four names.
    if (!args.extend.empty() && args.extend != "neither" && args.extend != "min" && args.extend != "max" &&
        args.extend != "both")
        throw ValueError(fmt::format("extend must be 'neither', 'min', 'max' or 'both', not {}", py_repr(args.extend)));
    if (!(args.aspect > 0) || !(args.shrink > 0)) throw ValueError("aspect and shrink must be positive");
    if (!args.labelsize.is_null()) font_size_points(args.labelsize);
    if (!args.ticklabelsize.is_null()) font_size_points(args.ticklabelsize);
    auto st = std::make_unique<Colorbar::State>();
    st->m = m;
    st->a = args;
    // Label and label size are copied out of the arguments because set_label() changes them later;
    // the tick label size stays in the stored arguments, where set_ticklabelsize() updates it.
    st->label = args.label;
    st->labelsize = args.labelsize;
    s_->colorbars.push_back(std::make_unique<Colorbar>(std::move(st)));
    return *s_->colorbars.back();
}

Colorbar::Colorbar(std::unique_ptr<State> s) : s_(std::move(s)) {}
Colorbar::~Colorbar() = default;

void Colorbar::set_label(const std::string& s, Value fontsize) {
    // Checked before the label is replaced, so a refused size leaves the old text in place. A null
    // size keeps the earlier one.
    if (!fontsize.is_null()) font_size_points(fontsize);
    s_->label = s;
    if (!fontsize.is_null()) s_->labelsize = fontsize;
}

void Colorbar::set_ticks(std::vector<double> ticks, std::vector<std::string> labels) {
    // No labels at all is allowed; otherwise there must be one per tick. The same call without
    // labels also clears labels set before.
    if (!labels.empty() && labels.size() != ticks.size())
        throw ValueError(fmt::format("{} tick labels for {} ticks", labels.size(), ticks.size()));
    s_->ticks = std::move(ticks);
    s_->ticklabels = std::move(labels);
}

void Colorbar::set_minor_ticks(std::vector<double> ticks) { s_->minor = std::move(ticks); }

void Colorbar::set_ticklabelsize(Value size) {
    font_size_points(size);
    s_->a.ticklabelsize = size;
}

void Axes::fill_between(std::span<const double> x, std::span<const double> y1, std::span<const double> y2,
                        const fill_args& args) {
    add_band(*s_, {x.begin(), x.end()}, y1, y2, args, false);
}

void Axes::fill_between(std::span<const Timestamp> x, std::span<const double> y1, std::span<const double> y2,
                        const fill_args& args) {
    add_band(*s_, to_days(x), y1, y2, args, true);
}

void Axes::bar(std::span<const double> x, std::span<const double> heights, const bar_args& args) {
    check_lengths(x.size(), heights.size(), "height");
    Cycled cyc{s_->patch_cycle};
    // With per-bar colours the string stays empty and the patch cycle does not move on. These
    // colours are checked one by one before the bars are made.
    const std::string color = args.colors.empty() ? cyc.take(args.color) : std::string();
    for (const auto& c : args.colors) checked_color(c);
    s_->artists.push_back(detail::make_bars({x.begin(), x.end()}, {heights.begin(), heights.end()}, args, color));
    cyc.commit();
}

void Axes::text(double x, double y, const std::string& s, const text_args& args) {
    s_->artists.push_back(std::make_unique<detail::TextArtist>(x, y, s, args));
}

// There is one title with one set of options: a second call replaces both, even if it names
// another loc. The checks come first, so a refused call keeps the old title.
void Axes::set_title(const std::string& s, const title_args& args) {
    if (args.loc != "center" && args.loc != "left" && args.loc != "right")
        throw ValueError(fmt::format("loc must be 'center', 'left' or 'right', not {}", py_repr(args.loc)));
    if (!args.fontsize.is_null()) font_size_points(args.fontsize);
    if (!args.color.empty()) checked_color(args.color);
    if (!args.family.empty()) require_font_family(args.family);
    s_->title = s;
    s_->title_opts = args;
}

namespace {
void set_axis_label(detail::AxisState& ax, const std::string& s, const label_args& args) {
    if (!args.fontsize.is_null()) font_size_points(args.fontsize);
    if (!args.color.empty()) checked_color(args.color);
    if (!args.family.empty()) require_font_family(args.family);
    ax.label = s;
    ax.label_opts = args;
}
}  // namespace

void Axes::set_xlabel(const std::string& s, const label_args& args) { set_axis_label(s_->x, s, args); }
void Axes::set_ylabel(const std::string& s, const label_args& args) { set_axis_label(s_->y, s, args); }

void Axes::set_xscale(const std::string& scale) {
    check_scale(scale);
    s_->x.scale = scale;
}

void Axes::set_yscale(const std::string& scale) {
    check_scale(scale);
    s_->y.scale = scale;
}

void Axes::set_xlim(std::optional<double> left, std::optional<double> right) { set_limits(s_->x, left, right); }
void Axes::set_ylim(std::optional<double> bottom, std::optional<double> top) { set_limits(s_->y, bottom, top); }

void Axes::set_xlim(Timestamp left, Timestamp right) {
    // The date flag is set only after the limits are accepted. Like the numeric form, a later left
    // than right reverses the axis.
    set_limits(s_->x, date_to_num(left), date_to_num(right));
    s_->x.date = true;
}

std::pair<double, double> Axes::get_xlim() {
    // The second argument selects the axis: true for x, false for y.
    return detail::resolve_limits(*s_, true);
}

std::pair<double, double> Axes::get_ylim() {
    return detail::resolve_limits(*s_, false);
}

// Flips only the direction; the stored limits stay ascending. Two calls cancel out, and a later
// set_xlim() with both ends decides the direction anew.
void Axes::invert_xaxis() { s_->x.inverted = !s_->x.inverted; }
void Axes::invert_yaxis() { s_->y.inverted = !s_->y.inverted; }

void Axes::set_aspect(const std::string& aspect) {
    if (aspect != "equal" && aspect != "auto")
        throw ValueError(fmt::format("aspect must be 'equal' or 'auto', not {}", py_repr(aspect)));
    // Overrides the "equal" put there by set_polar() or set_map(), so the last of these calls
    // decides.
    s_->aspect = aspect;
}

void Axes::grid(bool on, const grid_args& args) {
    check_which(args.which);
    check_axis(args.axis);
    if (!args.color.empty()) checked_color(args.color);
    // Run only as a check: the normalized form is dropped and the style is stored as given. All
    // checks come before the loop, so one axis is not changed without the other.
    if (!args.linestyle.empty()) detail::normalize_linestyle(args.linestyle);
    for (detail::AxisState* ax : {&s_->x, &s_->y}) {
        if ((ax == &s_->x && args.axis == "y") || (ax == &s_->y && args.axis == "x")) continue;
        // Testing for the opposite name lets "both" pass this test and the one below. The options
        // are replaced as a whole, unlike those of tick_params(), so a colour from an earlier call
        // is not kept.
        if (args.which != "minor") {
            ax->grid_major = on ? 1 : 0;
            ax->grid_major_opts = args;
        }
        if (args.which != "major") {
            ax->grid_minor = on ? 1 : 0;
            ax->grid_minor_opts = args;
        }
    }
}

void Axes::set_axisbelow(bool below) { s_->axisbelow = below; }

void Axes::minorticks_on() {
    s_->x.minor_on = true;
    s_->y.minor_on = true;
}

void Axes::tick_params(const tick_args& args) {
    check_which(args.which);
    check_axis(args.axis);
    for (detail::AxisState* ax : {&s_->x, &s_->y}) {
        if ((ax == &s_->x && args.axis == "y") || (ax == &s_->y && args.axis == "x")) continue;
        // Major and minor ticks have separate overrides; "both" merges the same arguments into
        // each.
        if (args.which != "minor") merge_ticks(ax->major_over, args);
        if (args.which != "major") merge_ticks(ax->minor_over, args);
    }
}

namespace {
// Used for x and y. Labels are optional, but if given they must match the ticks one to one.
// Calling again without labels drops the earlier ones.
void set_fixed_ticks(detail::AxisState& ax, std::vector<double> ticks, std::vector<std::string> labels) {
    if (!labels.empty() && labels.size() != ticks.size())
        throw ValueError(fmt::format("The number of FixedLocator locations ({}), usually from a call to set_ticks, "
                                     "does not match the number of labels ({}).",
                                     ticks.size(), labels.size()));
    ax.fixed_ticks = std::move(ticks);
    ax.fixed_labels = std::move(labels);
}
}  // namespace

void Axes::set_xticks(std::vector<double> ticks, std::vector<std::string> labels) {
    set_fixed_ticks(s_->x, std::move(ticks), std::move(labels));
}

void Axes::set_yticks(std::vector<double> ticks, std::vector<std::string> labels) {
    set_fixed_ticks(s_->y, std::move(ticks), std::move(labels));
}

void Axes::legend(const legend_args& args) {
    // An empty loc skips the test and is stored as it is.
    if (!args.loc.empty()) {
        bool ok = false;
        for (const char* l : kLegendLocs) ok = ok || args.loc == l;
        if (!ok) throw ValueError(fmt::format("{} is not a valid value for loc", py_repr(args.loc)));
    }
    if (args.ncol < 1) throw ValueError("ncol must be at least 1");
    if (!args.fontsize.is_null()) font_size_points(args.fontsize);
    if (!args.edgecolor.empty()) checked_color(args.edgecolor);
    // Asking for a legend only stores its options; a second call replaces the first instead of
    // adding another legend.
    s_->legend = args;
}

// Applies a map of named settings on top of existing line arguments; keys that are not present
// leave their fields alone. Null means no settings, while any other non-map value is a type error.
void apply_line_settings(line_args& a, const Value& settings) {
    if (settings.is_null()) return;
    if (!settings.is_object()) throw TypeError("line settings must be a map");
    // These two helpers take the key as well as the value so that the error names the setting with
    // the wrong type.
    auto text = [](const std::string& k, const Value& v) {
        if (!v.is_string()) throw TypeError(fmt::format("line setting '{}' must be a text", k));
        return v.get<std::string>();
    };
    auto number = [](const std::string& k, const Value& v) {
        if (!v.is_number()) throw TypeError(fmt::format("line setting '{}' must be a number", k));
        return v.get<double>();
    };
    // Short and long names write to the same field, so if both "lw" and "linewidth" are present,
    // the one visited last wins. Unknown keys throw, so a misspelt setting is reported rather than
    // ignored.
    for (const auto& [k, v] : settings.items()) {
        if (k == "color" || k == "c") a.color = checked_color(text(k, v));
        else if (k == "linestyle" || k == "ls") a.linestyle = detail::normalize_linestyle(text(k, v));
        else if (k == "linewidth" || k == "lw") a.linewidth = number(k, v);
        else if (k == "alpha") a.alpha = number(k, v);
        else if (k == "marker") a.marker = detail::normalize_marker(text(k, v));
        else if (k == "markersize" || k == "ms") a.markersize = number(k, v);
        else if (k == "markerfacecolor" || k == "mfc") a.markerfacecolor = checked_color(text(k, v));
        else if (k == "markeredgecolor" || k == "mec") a.markeredgecolor = checked_color(text(k, v));
        else if (k == "markeredgewidth" || k == "mew") a.markeredgewidth = number(k, v);
        else if (k == "label") a.label = text(k, v);
        else if (k == "zorder") a.zorder = number(k, v);
        else throw TypeError(fmt::format("unknown line setting '{}'", k));
    }
}

}  // namespace zem::plot
