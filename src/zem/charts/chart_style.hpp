#pragma once
// zem::chart_style: the style zem's charts are drawn in, and the house style
// for outside callers that want it before they draw.
#include "zem/plot/style.hpp"

namespace zem::chart_style {

// Held by every chart-drawing function of zem for the time it draws: the
// "whitegrid" theme over the style in force, and on the way out, however
// the function ends (a save that fails among them), the style as it was.
// A chart therefore looks the same whatever was drawn before it in the
// process, and leaves nothing for the charts after it.
class ChartTheme {
public:
    ChartTheme();

private:
    plot::StyleScope scope_;
};

// Sets twelve parameters of the process-wide plot style in one update:
// "figure.dpi" 150, "savefig.dpi" 300, "font.size" 12, "axes.titlesize" 14,
// "axes.labelsize" 12, "legend.fontsize" 10, "xtick.labelsize" 10,
// "ytick.labelsize" 10, "figure.facecolor" "white", "axes.edgecolor"
// "black", "axes.linewidth" 0.8, "legend.frameon" false. Every other
// parameter keeps its value; the settings hold for every figure made after
// the call (zem's own charts draw their theme's frame, grid and text colours
// over them). Calling it again changes nothing further.
void set_zem_plot_style();

}  // namespace zem::chart_style
