#pragma once
// The record of a figure: what was drawn, with the main properties of each
// item, so that a chart's content can be checked without looking at pixels.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zem/base/config.hpp"

namespace zem::plot {

// One drawn item. `kind` is "line", "scatter", "band", "bars", "hline",
// "vline", "text", "contourf", "contour" or "colorbar"; `props` holds its main properties (colour texts as
// "#rrggbb", counts, coordinates, fonts...). Where the figure was laid
// out, texts of an axes have "box" and lines with markers "marker_boxes"
// (one per marker drawn): left, bottom, right, top in figure fractions;
// lines and bands on a log axis have "off_log_axis", the number of their
// points whose value the axis cannot show (0 or below), where the path
// runs to the axis edge and is cut there.
struct ArtistRecord {
    std::string kind;
    std::string label;
    double zorder = 0;
    Value props = Value::object();
};

struct LegendRecord {
    std::vector<std::string> labels;  // entries, in drawing order
    std::vector<std::string> handles; // per entry: "line", "marker" or "patch"
    std::string loc;                  // the location asked for ("best", "upper right", ...)
    std::string placed;               // where it ended up ("upper right" for a "best" legend, ...)
    bool outside = false;             // anchored outside the axes
    int ncol = 1;
    bool frameon = true;
    double fontsize = 0;
};

struct AxisRecord {
    std::string scale;                // "linear", "log" or "date"
    std::pair<double, double> lim;    // view limits, first = left/bottom (dates in days)
    bool inverted = false;
    std::string label;
    Value label_props = Value::object();
    std::vector<double> ticks;
    std::vector<std::string> ticklabels;
    std::vector<double> minor_ticks;
    // each tick label's box: left, bottom, right, top in figure fractions
    std::vector<std::array<double, 4>> ticklabel_boxes;
    Value grid = Value::object();     // {"major": {...}} / {"minor": {...}} when drawn
};

struct AxesRecord {
    std::array<double, 4> position{};  // left, bottom, width, height in figure fractions
    std::string title;
    Value title_props = Value::object();
    AxisRecord x, y;
    std::string aspect = "auto";
    std::vector<ArtistRecord> artists;  // in drawing-call order
    std::optional<LegendRecord> legend;
    std::vector<ArtistRecord> colorbars;  // kind "colorbar"
    // polar frames: {"thetamin", "thetamax" (degrees), "spokes" (angles of
    // the drawn angle grid lines, radians), "arcs" (radii of the drawn
    // radius grid arcs), "rlabels" ("edge" or "angle")}; empty otherwise
    Value polar = Value::object();
};

struct FileRecord {
    std::string path;
    std::string format;
    double dpi = 0;        // resolution of raster images (0 for vector formats)
    int width_px = 0;      // raster size (vector formats: size in points)
    int height_px = 0;
    bool tight = false;
};

struct FigureRecord {
    double width_in = 0, height_in = 0;
    double dpi = 0;
    std::string suptitle;
    Value suptitle_props = Value::object();
    std::vector<ArtistRecord> texts;  // figure texts
    std::vector<AxesRecord> axes;
    std::vector<FileRecord> files;    // every file written, in order
};

}  // namespace zem::plot
