#pragma once
// Figures and axes. A Figure owns its panels (Axes) and everything drawn
// on them; nothing is rendered until it is saved, so limits, ticks, layout
// and legends are settled from the whole content. Saving renders through
// PLplot (extcairo) and Cairo/Pango onto a surface of the requested format.
//
// Drawing is process-wide state of PLplot: figures are laid out and saved
// under one lock, so two threads never draw at once.
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"
#include "zem/plot/colormap.hpp"
#include "zem/plot/colors.hpp"
#include "zem/plot/record.hpp"
#include "zem/plot/ticks.hpp"

namespace zem::plot {

class Figure;
class Artist;
struct AxesLayout;

// Where positions of texts and legend anchors are given.
enum class Coords { Data, Axes, Figure };

// Settings of a line. Empty texts and NaN numbers take the style's values
// (colour: the next colour of the axes' colour cycle).
struct line_args {
    std::string color{};
    double linewidth = std::numeric_limits<double>::quiet_NaN();
    std::string linestyle = "-";   // "-", "--", ":", "-.", "none"
    double alpha = 1.0;
    std::string marker{};            // "", "o", "s", "^", "v", "D", "d", "p", "*", "h", "+", "x", "."
    double markersize = std::numeric_limits<double>::quiet_NaN();  // points
    std::string markerfacecolor{};   // default: the line colour
    std::string markeredgecolor{};   // default: the line colour
    double markeredgewidth = std::numeric_limits<double>::quiet_NaN();
    std::string label{};             // legend text; empty or starting with "_": no entry
    double zorder = 2;
};

// Applies a map of line settings ("color", "linestyle" (also "ls"),
// "linewidth" (also "lw"), "alpha", "marker", "markersize" (also "ms"),
// "markerfacecolor", "markeredgecolor", "markeredgewidth", "label",
// "zorder") on top of `args`. An unknown key throws TypeError, a value of
// the wrong type TypeError, an unknown colour, line style or marker
// ValueError.
void apply_line_settings(line_args& args, const Value& settings);

// What a colour bar shows: the colour map and norm of a coloured item and,
// for filled contours, their levels.
struct Mappable {
    std::shared_ptr<const Colormap> cmap;
    std::shared_ptr<const Norm> norm;
    std::vector<double> levels{};      // filled contours: the level edges
    std::string extend = "neither";    // "neither", "min", "max", "both"
};

struct scatter_args {
    std::vector<double> sizes{};     // marker areas in points²; empty: the style's marker size squared; one value: all
    std::vector<double> values{};    // one value per point, coloured through cmap and norm
    std::optional<Colormap> cmap{};  // default "viridis"
    std::shared_ptr<const Norm> norm{};  // default: linear over vmin..vmax
    std::optional<double> vmin{}, vmax{};  // default: the values' range
    std::vector<std::string> colors{};  // one colour per point, or empty
    std::string color{};           // one colour for all (default: next cycle colour)
    double alpha = 1.0;
    std::string marker = "o";
    std::string edgecolor = "face";  // "face" (same as fill), "none" or a colour
    double linewidth = 1.0;          // edge width
    std::string label{};
    double zorder = 1;
};

struct fill_args {
    std::string color{};             // default: next cycle colour
    double alpha = 1.0;
    std::string edgecolor = "none";
    double linewidth = 0;
    std::string label{};
    double zorder = 1;
};

struct bar_args {
    double width = 0.8;
    std::vector<double> bottom{};    // empty: 0; one value: all
    std::string color{};             // default: next cycle colour
    std::vector<std::string> colors{};  // one per bar, or empty
    std::string edgecolor = "none";
    double linewidth = 0;
    double alpha = 1.0;
    std::string align = "center";  // "center" or "edge"
    std::string label{};
    double zorder = 1;
};

// A box drawn behind a text.
struct box_args {
    std::string boxstyle = "round";  // "round" or "square"
    std::string facecolor = "white";
    std::string edgecolor = "black";
    double alpha = 1.0;              // opacity of the face (the edge stays opaque)
    double linewidth = 1.0;
    double pad = 0.3;                // inner margin as a fraction of the font size
};

// Filled contours and contour lines over a rectangular mesh.
struct contour_args {
    std::vector<double> levels{};       // increasing level edges (at least two)
    std::optional<Colormap> cmap{};     // default "viridis"
    std::shared_ptr<const Norm> norm{}; // default: linear over the first..last level
    std::string extend = "neither";     // also fill below the first / above the last level
    // contour lines only:
    std::string color = "black";
    double linewidth = 1.0;
    std::string linestyle = "-";
    double alpha = 1.0;
    double zorder = 1;
    // contour lines only: one label on the longest line of each level,
    // upright, centred on the line
    bool labels = false;
    std::vector<std::string> label_texts{};  // one per level; empty: the level as "{:g}"
    // where along the line: a fraction of its span in x (the angle on polar
    // frames) from its low end; one per level, one for all, or empty (0.5)
    std::vector<double> label_positions{};
    Value label_fontsize = Value();          // null: "font.size"
    std::string label_color{};               // default: the line colour
    double label_alpha = 1.0;
    std::optional<box_args> label_bbox{};    // a box behind each label
};

struct colorbar_args {
    std::string orientation = "vertical";  // or "horizontal" (below the axes)
    std::string label{};
    double pad = std::numeric_limits<double>::quiet_NaN();  // gap, fraction of the axes size; default 0.05 / 0.1
    double aspect = 20;                    // length / thickness
    double shrink = 1.0;                   // length as a fraction of the axes side
    std::string extend{};                  // default: the mappable's
    Value labelsize = Value();             // default "axes.labelsize"
    Value ticklabelsize = Value();         // default the tick label size of the style
};

// A colour bar beside an axes; ticks and label can be changed after.
class Colorbar {
public:
    void set_label(const std::string& s, Value fontsize = Value());
    // Fixed ticks (values); labels empty: formatted as automatic ticks are.
    void set_ticks(std::vector<double> ticks, std::vector<std::string> labels = {});
    void set_minor_ticks(std::vector<double> ticks);
    void set_ticklabelsize(Value size);

    struct State;  // opaque: the drawing code's view of the colour bar
    explicit Colorbar(std::unique_ptr<State> s);
    ~Colorbar();

private:
    friend struct AxesAccess;
    std::unique_ptr<State> s_;
};

// A plate carree map frame: x is longitude, y latitude (degrees).
struct map_args {
    std::optional<std::array<double, 4>> extent{};  // lon0, lon1, lat0, lat1; default: the data, rounded to 5°
};

struct gridlines_args {
    bool draw_labels = true;         // °E/°N labels left and below the frame
    std::string color = "gray";
    std::string linestyle = ":";
    double linewidth = 0.5;
    double alpha = 0.8;
};

// A polar frame: x is the angle in radians (counter-clockwise from the
// right), y the radius. thetamin..thetamax in degrees: 0..180 for a
// half disc, 0..90 for a quarter. Grid lines (spokes at the angle ticks,
// arcs at the radius ticks) are drawn below the data by default
// ("polaraxes.grid"). Items are clipped to the sector; markers whose centre
// lies in it are drawn whole.
struct polar_args {
    double thetamin = 0;
    double thetamax = 360;
    // angle (degrees) along which the radius labels run; unset, a full
    // circle has them along 22.5 degrees and a sector outside its thetamin
    // edge, with ticks
    std::optional<double> rlabel_position{};
};

struct text_args {
    Coords coords = Coords::Data;
    std::string ha = "left";
    std::string va = "baseline";
    double rotation = 0;
    Value fontsize = Value();        // points or a relative size; null: "font.size"
    std::string weight = "normal";   // "normal" or "bold"
    std::string style = "normal";    // "normal" or "italic"
    std::string family{};              // default: "font.family"
    std::string color{};               // default: "text.color"
    double alpha = 1.0;
    double zorder = 3;
    std::optional<box_args> bbox{};
    std::array<double, 2> offset{};    // shift from (x, y) in points: right, up
};

struct title_args {
    Value fontsize = Value();        // null: "axes.titlesize" (figure titles: "figure.titlesize")
    std::optional<double> pad{};       // points between axes and title; default "axes.titlepad"
    std::string loc = "center";      // "center", "left", "right"
    std::string weight{};              // default: the style's title weight
    std::string family{};
    std::string color{};
    double alpha = 1.0;
};

struct label_args {
    Value fontsize = Value();        // null: "axes.labelsize"
    std::optional<double> labelpad{};  // default "axes.labelpad"
    std::string weight{};
    std::string family{};
    std::string color{};
    double alpha = 1.0;
};

struct grid_args {
    std::string which = "major";     // "major", "minor", "both"
    std::string axis = "both";       // "x", "y", "both"
    std::string color{};               // default "grid.color"
    std::string linestyle{};           // default "grid.linestyle"
    double linewidth = std::numeric_limits<double>::quiet_NaN();  // default "grid.linewidth"
    double alpha = std::numeric_limits<double>::quiet_NaN();      // default "grid.alpha"
};

struct tick_args {
    std::string axis = "both";       // "x", "y", "both"
    std::string which = "major";     // "major", "minor", "both"
    std::optional<Value> labelsize{};
    std::optional<double> pad{};
    std::optional<double> length{};
    std::optional<double> width{};
    std::optional<double> rotation{};  // of the tick labels, degrees
    std::optional<std::string> ha{};   // horizontal alignment of rotated x tick labels
    std::optional<std::string> direction{};  // "out", "in", "inout"
    std::optional<std::string> labelcolor{};
};

struct legend_args {
    std::string loc{};                 // "" = "legend.loc"; "best", "upper right", "upper left", "lower left",
                                     // "lower right", "right", "center left", "center right", "lower center",
                                     // "upper center", "center", or "outside right" / "outside left" /
                                     // "outside upper" / "outside lower"
    std::optional<std::pair<double, double>> bbox_to_anchor{};  // axes fractions; `loc` names the legend's corner
    Value fontsize = Value();        // null: "legend.fontsize"
    std::optional<bool> frameon{};     // default "legend.frameon"
    int ncol = 1;
    std::optional<double> framealpha{};
    std::string edgecolor{};           // default "legend.edgecolor"
    std::optional<bool> fancybox{};    // rounded frame; default "legend.fancybox"
    std::optional<bool> shadow{};
    std::string title{};
    // A legend inside the axes at an "upper" location: the top of an
    // automatic y range is raised until no data lies behind the legend.
    // Limits given with set_ylim stay as they are.
    bool make_room = false;
    // With loc "best": when every place inside the axes has data behind
    // the legend, it goes outside the axes on the right, as "outside right".
    bool outside_if_hiding = false;
};

// One panel of a figure.
class Axes {
public:
    Axes(const Axes&) = delete;
    Axes& operator=(const Axes&) = delete;
    ~Axes();

    // Lines. Missing values (NaN, or NaT times) break the line. A date x
    // makes the x axis a date axis. x and y must have the same length
    // (ValueError).
    void plot(std::span<const double> x, std::span<const double> y, const line_args& args = {});
    void plot(std::span<const Timestamp> x, std::span<const double> y, const line_args& args = {});
    void plot(std::span<const std::optional<Timestamp>> x, std::span<const double> y,
              const line_args& args = {});
    // A line across the whole axes at y (x), in axes fractions [xmin, xmax].
    void axhline(double y, const line_args& args = {}, double xmin = 0, double xmax = 1);
    void axvline(double x, const line_args& args = {}, double ymin = 0, double ymax = 1);

    // Markers at points; sizes are areas in points². With values, the
    // points are coloured through a colour map and a norm (returned for a
    // colour bar); values of NaN take the map's bad colour.
    Mappable scatter(std::span<const double> x, std::span<const double> y, const scatter_args& args = {});
    // The same, taking the points over instead of copying them (a chart of
    // millions of points).
    Mappable scatter(std::vector<double>&& x, std::vector<double>&& y, const scatter_args& args = {});

    // Filled contours of z over the mesh x (nx values) by y (ny values); z
    // holds ny rows of nx values (z[j * nx + i] at x[i], y[j]). Missing
    // values are drawn in the map's bad colour. Size mismatch: ValueError.
    Mappable contourf(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                      const contour_args& args);
    // Contour lines at args.levels, labelled when args.labels is set. On a
    // polar frame x is the angle and y the radius, as for lines.
    void contour(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                 const contour_args& args);

    // Makes this axes a polar frame (sector thetamin..thetamax). Radius
    // limits and ticks: set_ylim, set_yticks; angle grid: set_thetagrids.
    void set_polar(const polar_args& args = {});
    // Angular grid lines at these angles (degrees), labelled outside the
    // frame (labels empty: "<angle>°"; give empty texts for no labels).
    void set_thetagrids(std::vector<double> degrees, std::vector<std::string> labels = {});
    void set_rlabel_position(double degrees);

    // Makes this axes a plate carree map: equal degrees on both axes, the
    // extent given or taken from the data (rounded outwards to 5 degrees),
    // degree labels. Coastlines and borders come from GSHHG.
    void set_map(const map_args& args = {});
    // The sea shore; with `lakes`, also the shores of lakes and of islands
    // in them.
    void coastlines(const line_args& args = line_args{.color = "black", .linewidth = 0.6});
    void coastlines(const line_args& args, bool lakes);
    void borders(const line_args& args = line_args{.color = "black", .linewidth = 0.6, .linestyle = ":"});
    void gridlines(const gridlines_args& args = {});

    // A colour bar for a coloured item, taking room beside (vertical) or
    // below (horizontal) this axes.
    Colorbar& colorbar(const Mappable& m, const colorbar_args& args = {});

    // The band between two curves; points where a value is missing split it.
    void fill_between(std::span<const double> x, std::span<const double> y1, std::span<const double> y2,
                      const fill_args& args = {});
    void fill_between(std::span<const Timestamp> x, std::span<const double> y1, std::span<const double> y2,
                      const fill_args& args = {});

    // Bars at positions x (centred by default). Grouped bars are several
    // calls with shifted positions and a narrower width.
    void bar(std::span<const double> x, std::span<const double> heights, const bar_args& args = {});

    // Text at (x, y) in data, axes-fraction or figure-fraction coordinates.
    void text(double x, double y, const std::string& s, const text_args& args = {});

    void set_title(const std::string& s, const title_args& args = {});
    void set_xlabel(const std::string& s, const label_args& args = {});
    void set_ylabel(const std::string& s, const label_args& args = {});

    // "linear" or "log" (ValueError otherwise); dates come with date data.
    void set_xscale(const std::string& scale);
    void set_yscale(const std::string& scale);
    // Limits; a missing side stays automatic. Giving left > right inverts.
    void set_xlim(std::optional<double> left, std::optional<double> right);
    void set_ylim(std::optional<double> bottom, std::optional<double> top);
    void set_xlim(Timestamp left, Timestamp right);
    // Current limits (automatic ones are computed from the data now).
    std::pair<double, double> get_xlim();
    std::pair<double, double> get_ylim();
    void invert_xaxis();
    void invert_yaxis();
    // "equal" (one data unit the same length on both axes, by shrinking the
    // box) or "auto".
    void set_aspect(const std::string& aspect);

    // Grid lines; drawn with the axis (see set_axisbelow).
    void grid(bool on = true, const grid_args& args = {});
    // true: ticks and grid below everything; false: above the data;
    // default ("axes.axisbelow" "line"): below lines, above bands and bars.
    void set_axisbelow(bool below);
    void minorticks_on();
    void tick_params(const tick_args& args);
    // Fixed ticks; labels empty: formatted as automatic ticks are.
    void set_xticks(std::vector<double> ticks, std::vector<std::string> labels = {});
    void set_yticks(std::vector<double> ticks, std::vector<std::string> labels = {});

    // Legend of the labelled items, in drawing order. Nothing labelled: no
    // legend.
    void legend(const legend_args& args = {});

    Figure& figure() { return *figure_; }

    struct State;  // opaque: the drawing code's view of the panel

private:
    friend class Figure;
    friend struct AxesAccess;
    Axes(Figure* fig, int row, int col);
    Figure* figure_;
    std::unique_ptr<State> s_;
};

struct figure_args {
    std::optional<std::array<double, 2>> figsize{};  // inches; default "figure.figsize"
    std::optional<double> dpi{};                      // default "figure.dpi"
    int nrows = 1;
    int ncols = 1;
    std::string facecolor{};                          // default "figure.facecolor"
};

struct save_args {
    std::string format{};              // default: the file's extension
    std::optional<double> dpi{};     // default: "savefig.dpi" ("figure": the figure's dpi)
    bool bbox_tight = false;         // crop to the drawn content
    std::optional<double> pad_inches{};  // margin of a tight crop; default "savefig.pad_inches"
};

class Figure {
public:
    explicit Figure(const figure_args& args = {});
    ~Figure();
    Figure(const Figure&) = delete;
    Figure& operator=(const Figure&) = delete;

    // Panels, row by row; index out of range: ValueError.
    Axes& axes(int index = 0);
    Axes& axes(int row, int col);
    int naxes() const;
    int nrows() const;
    int ncols() const;

    // Title above all panels.
    void suptitle(const std::string& s, const title_args& args = {});
    // Text in figure fractions (0,0 lower left; 1,1 upper right).
    void text(double x, double y, const std::string& s, text_args args = {});

    // Saves the figure as png, pdf, svg, eps or jpg (from `args.format`, else
    // the path's extension; no extension: png). Another format throws
    // ValueError and writes nothing. The folder must exist (no folder is
    // made): FileNotFoundError otherwise.
    void save(const std::string& path, const save_args& args = {});

    // What the figure holds now, with limits, ticks and layout settled.
    FigureRecord record();

    std::array<double, 2> size_inches() const;
    double dpi() const;

    struct State;  // opaque: the drawing code's view of the figure

private:
    friend class Axes;
    friend struct AxesAccess;
    std::unique_ptr<State> s_;
};

// The formats Figure::save writes: "eps", "jpg", "pdf", "png", "svg".
const std::vector<std::string>& save_formats();
// True when `format` is exactly one of save_formats().
bool is_save_format(std::string_view format);

namespace testing {
// Hands the record of every figure to `observer` when the figure is closed
// (destroyed), on the closing thread, so that tests see the charts of
// functions that make, save and close their own figures. An empty function
// stops observing. A record that cannot be made, or an observer that
// throws, is ignored: closing a figure never fails.
void set_close_observer(std::function<void(const FigureRecord&)> observer);
}  // namespace testing

}  // namespace zem::plot
